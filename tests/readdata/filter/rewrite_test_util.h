// Shared by the tests of the reference-aware transforms: a small reference
// on disk with its index, reads placed on it with a read group whose header
// knows the contigs, and the reverse complement.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <vector>

#include "readdata/ReadFileHeader.h"
#include "readdata/filter_test_util.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"
#include "readdata/read_test_util.h"
#include "support/test_util.h"

namespace rewritetest {

inline std::string revcomp(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
  return r;
}

// chr1 (1000 random bases with the given pieces written over them) in a
// FASTA with its .fai; reads on chr1 and chr2 (which the FASTA lacks).
struct Reference {
  explicit Reference(const std::vector<std::pair<int, std::string>>& pieces = {}, unsigned seed = 7)
      : header(std::vector<BAMHandle*>{}, nullptr, 1) {
    chr1 = testutil::random_text(1000, seed);
    for (char& c : chr1) c = "ACGT"[static_cast<unsigned char>(c) % 4];
    for (const auto& [at, bases] : pieces) chr1.replace(static_cast<size_t>(at), bases.size(), bases);
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < chr1.size(); i += 60) fa += chr1.substr(i, 60) + "\n";
    path = dir.file("ref.fa");
    testutil::write_file(path, fa);
    testutil::write_file(path + ".fai", "chr1\t1000\t6\t60\t61\n");
    fasta = std::make_unique<FAHandle>(path.c_str());
    header.contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    group.id = "g1";
    group.header = &header;
    other.id = "g2";
    other.header = &header;
  }

  // A read from the parts of a SAM line, in group g1 unless told otherwise.
  std::unique_ptr<BAMRead> read(const std::string& line, const ReadGroup* rg = nullptr, int extra = 0) {
    return readtest::bam_read(line, rg ? rg : &group, extra);
  }

  testutil::TempDir dir;
  std::string chr1;
  std::string path;
  std::unique_ptr<FAHandle> fasta;
  ReadFileHeader header;
  ReadGroup group;
  ReadGroup other;
};

inline std::string basesOf(const Read& r) {
  return std::string(reinterpret_cast<const char*>(r.getBases()), static_cast<size_t>(r.getLength()));
}

inline std::string qualsOf(const Read& r) {
  std::string q;
  for (int i = 0; i < r.getLength(); ++i) q += static_cast<char>(r.getQuals()[i] + 33);
  return q;
}

inline std::string tagText(const BAMRead& r, const char* tag) {
  const uint8_t* p = bam1_aux_find(&r.bam, tag);
  if (!p) return "";
  char buf[512];
  bam1_aux_to_text(buf, sizeof buf, p - 2);
  return buf;
}

// Option texts that must be refused, each with the messages it prints.
struct Refusal {
  const char* text;
  const char* messages;
};
inline void expectRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    std::string err;
    EXPECT_EQ(filtertest::make(c.text, &err), nullptr) << c.text;
    EXPECT_EQ(err, c.messages) << c.text;
  }
}

}  // namespace rewritetest
