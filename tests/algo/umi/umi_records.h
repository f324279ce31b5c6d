// Raw records and BAMReads built from SAM-like fields for the UMI tests.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <sstream>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/read.h"
#include "support/test_util.h"

namespace umitest {

// Digits build up num until a letter closes the operation, so "30M2I" gives two words, 30 M and 2
// I. Digits with no letter after them are dropped, and an empty text gives an empty vector.
inline std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> out;
  uint32_t num = 0;
  for (char c : text) {
    if (isdigit(static_cast<unsigned char>(c))) {
      num = num * 10 + static_cast<uint32_t>(c - '0');
      continue;
    }
    // The place of a letter in this string is its BAM operation code (M is 0, D is 2), so the
    // order must not change and each letter in text has to be one of these.
    const char* ops = "MIDNSHP=XB";
    out.push_back(bam_cigar_gen(num, static_cast<uint32_t>(strchr(ops, c) - ops)));
    num = 0;
  }
  return out;
}

// The bases of ref under a CIGAR of M and N operations from pos.
inline std::string splicedBases(const std::string& ref, int pos, const std::string& cigar) {
  std::string out;
  size_t p = static_cast<size_t>(pos);
  for (uint32_t w : parseCigar(cigar)) {
    if (bam_cigar_op(w) == BAM_CMATCH) out += ref.substr(p, bam_cigar_oplen(w));
    // p moves on for every operation, which is right only for those that consume the reference,
    // hence the M and N limit. With pos 10, 5M100N5M joins [10, 15) and [115, 120).
    p += bam_cigar_oplen(w);
  }
  return out;
}

// One aux field: tag, type and the value's bytes.
struct Aux {
  std::string tag;
  char type;
  // Record joins these bytes with no separator, so they must be complete as BAM stores them,
  // including the end mark of a text value.
  std::string value;
};
// A Z value ends with a NUL. It is added as a one-character string because appending the literal
// "\0" would add nothing.
inline Aux textTag(const std::string& tag, const std::string& v) { return {tag, 'Z', v + std::string(1, '\0')}; }

// An owned raw record.
struct Record {
  bam1_t* b = bam1_init();
  Record(const std::string& name, int flag, int tid, int pos, const std::string& cigar, const std::string& bases,
         int qual = 30, const std::vector<Aux>& aux = {}, int mapq = 60) {
    std::vector<uint32_t> c = parseCigar(cigar);
    std::vector<uint8_t> q(bases.size(), static_cast<uint8_t>(qual));
    std::string block;
    for (const Aux& a : aux) block += a.tag + a.type + a.value;
    // Reference bases covered: bit 2 of the operation type marks those that consume the reference,
    // so 10M2I5D3M gives 18. With none, the end passed below is pos + 1.
    int64_t ref = 0;
    for (uint32_t w : c)
      if (bam_cigar_type(bam_cigar_op(w)) & 2) ref += bam_cigar_oplen(w);
    bam1_setup(b, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), tid, pos,
               static_cast<int32_t>(pos + (ref ? ref : 1)), static_cast<uint8_t>(mapq), static_cast<int>(c.size()),
               c.data(), -1, -1, 0, static_cast<int32_t>(bases.size()), bases.c_str(), q.data(),
               static_cast<int32_t>(block.size()), reinterpret_cast<const uint8_t*>(block.data()));
  }
  ~Record() { bam1_free(b); }
  // The destructor frees b, so a copy would free the same record twice.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

inline std::unique_ptr<BAMRead> makeRead(const std::string& name, int flag, int tid, int pos, const std::string& cigar,
                                         const std::string& bases, const std::vector<Aux>& aux = {}) {
  // r and its bam1_t live only until the return; the BAMRead is built from them before that.
  Record r(name, flag, tid, pos, cigar, bases, 30, aux);
  return std::make_unique<BAMRead>(r.b, nullptr, 0);
}

}  // namespace umitest

namespace umitest {

// The record as one SAM line (no newline); names are the contig names.
inline std::string samLine(const bam1_t* b, const std::vector<std::string>& names) {
  auto contig = [&](int32_t tid) { return tid >= 0 && tid < static_cast<int32_t>(names.size()) ? names[tid] : "*"; };
  std::string cigar;
  for (uint32_t i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t c = bam1_cigar_get(b, static_cast<int>(i));
    cigar += std::to_string(bam_cigar_oplen(c)) + bam_cigar_opchr(bam_cigar_op(c));
  }
  std::string seq(static_cast<size_t>(b->core.l_qseq), 'N'), qual(static_cast<size_t>(b->core.l_qseq), '!');
  bam1_decode_seq(b->core.l_qseq, bam1_seq(b), seq.data(), false);
  const uint8_t* q = bam1_qual(b);
  // Phred+33 text: quality 30 becomes '?'.
  for (int i = 0; i < b->core.l_qseq; ++i) qual[static_cast<size_t>(i)] = static_cast<char>(q[i] + 33);
  // Positions go from 0-based to 1-based, so an unset -1 prints as 0. The mate contig is tested
  // for a negative id before "=", otherwise a record with both ids -1 would print "=" instead of
  // "*".
  std::string out = std::string(bam1_qname(b)) + "\t" + std::to_string(b->core.flag) + "\t" + contig(b->core.tid) +
                    "\t" + std::to_string(b->core.pos + 1) + "\t" + std::to_string(b->core.qual) + "\t" +
                    (cigar.empty() ? "*" : cigar) + "\t" +
                    (b->core.mtid < 0 ? "*" : b->core.mtid == b->core.tid ? "=" : contig(b->core.mtid)) + "\t" +
                    std::to_string(b->core.mpos + 1) + "\t" + std::to_string(b->core.isize) + "\t" +
                    (seq.empty() ? "*" : seq) + "\t" + (qual.empty() ? "*" : qual);
  std::vector<uint8_t*> fields;
  bam1_aux_fields(b, fields);
  for (const uint8_t* f : fields) {
    char buf[4096];
    const int n = bam1_aux_to_text(buf, sizeof buf, f);
    // The length is capped at 4095, so a longer reported length cannot read past buf.
    out += "\t" + std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
  }
  return out;
}

}  // namespace umitest

namespace umitest {

// Runs a numpy oracle on a query file; one value per output line.
inline std::vector<double> askNumpy(const char* oracle, const std::string& queries) {
  // This failure is not fatal: the oracle is still run, and its own status is checked below.
  if (testutil::run("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0)
    ADD_FAILURE() << "python3-numpy is needed (Debian package python3-numpy)";
  testutil::TempDir dir;
  testutil::write_file(dir.file("o.py"), oracle);
  testutil::write_file(dir.file("q.txt"), queries);
  int st = 0;
  const std::string out = testutil::run_output("/usr/bin/python3 " + dir.file("o.py") + " " + dir.file("q.txt"), &st);
  EXPECT_EQ(st, 0) << out;
  std::vector<double> v;
  std::istringstream is(out);
  // std::stod also reads "inf" and "nan", but throws on a line that doesn't start with a number,
  // blank ones included.
  for (std::string l; std::getline(is, l);) v.push_back(std::stod(l));
  return v;
}

// Equal to 1e-12 relative (exactly equal for 0 and infinities).
inline void expectClose(double got, double want, const std::string& what) {
  // Infinities need the exact test because inf - inf is NaN, which fails any comparison. In the
  // relative branch a want of 2.5 allows a difference of 2.5e-12, and a NaN on either side fails.
  if (want == 0 || std::isinf(want))
    EXPECT_EQ(got, want) << what;
  else
    EXPECT_LE(std::fabs(got - want), 1e-12 * std::fabs(want)) << what << " got " << got << " want " << want;
}

}  // namespace umitest
