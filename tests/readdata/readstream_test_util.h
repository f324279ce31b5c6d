// Fixtures for the read-stream and chunk-file tests: seeded SAM text turned
// into BAM files by samtools, record keys for comparing orders, and an
// in-memory stream.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/bamimpl.h"
#include "readdata/readstream.h"
#include "support/test_util.h"

namespace streamtest {

struct SamRec {
  std::string name;
  int flag = 0;
  std::string contig = "*";  // "*": unplaced
  int pos = 0;               // 1-based, 0 when unplaced
  std::string aux;           // tab-separated aux fields, may be empty
};

inline std::string sam_header() {
  return "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:200000\n@SQ\tSN:c2\tLN:150000\n@RG\tID:g1\tSM:s1\n";
}

inline std::string sam_line(const SamRec& r, unsigned salt) {
  static const char bases[] = "ACGT";
  std::mt19937 rng(salt);
  int len = 20 + static_cast<int>(rng() % 60);
  std::string seq, qual;
  for (int i = 0; i < len; ++i) {
    seq.push_back(bases[rng() % 4]);
    qual.push_back(static_cast<char>('#' + rng() % 40));
  }
  bool placed = r.contig != "*";
  std::string cigar = placed && !(r.flag & 4) ? std::to_string(len) + "M" : "*";
  std::string line = r.name + "\t" + std::to_string(r.flag) + "\t" + r.contig + "\t" + std::to_string(r.pos) +
                     "\t" + std::to_string(placed ? 30 : 0) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual +
                     "\tRG:Z:g1";
  if (!r.aux.empty()) line += "\t" + r.aux;
  return line + "\n";
}

inline std::string sam_text(const std::vector<SamRec>& recs, unsigned seed) {
  std::string s = sam_header();
  for (size_t i = 0; i < recs.size(); ++i) s += sam_line(recs[i], seed * 7919u + static_cast<unsigned>(i));
  return s;
}

// Writes SAM text and turns it into a BAM with "samtools <cmd> <args>".
inline void sam_to_bam(const std::string& sam, const std::string& bam, const std::string& sort_args) {
  testutil::write_file(bam + ".sam", sam);
  std::string cmd = "samtools sort --no-PG " + sort_args + " -o '" + bam + "' '" + bam + ".sam' 2>&1";
  int st = 0;
  std::string out = testutil::run_output(cmd, &st);
  if (st != 0) throw std::runtime_error("samtools sort failed: " + out);
}

// Random coordinate data spread over `inputs` inputs: unique (contig, pos)
// everywhere, unique names; unplaced reads only in input 0, named in
// ascending order (so every order agrees on them). Some records carry a PG
// aux field.
inline std::vector<std::vector<SamRec>> coord_inputs(int inputs, int per_input, int unplaced, unsigned seed) {
  std::mt19937 rng(seed);
  std::set<std::pair<int, int>> used;
  std::vector<std::vector<SamRec>> out(inputs);
  int serial = 0;
  for (int k = 0; k < inputs; ++k) {
    for (int i = 0; i < per_input; ++i) {
      int tid, pos;
      do {
        tid = static_cast<int>(rng() % 2);
        pos = 1 + static_cast<int>(rng() % 100000);
      } while (!used.insert({tid, pos}).second);
      SamRec r;
      char name[32];
      snprintf(name, sizeof name, "r%06d", serial++);
      r.name = name;
      r.flag = rng() % 2 ? 16 : 0;
      r.contig = tid ? "c2" : "c1";
      r.pos = pos;
      if (rng() % 5 == 0) r.aux = "PG:Z:prog" + std::to_string(k);
      if (rng() % 3 == 0) r.aux += std::string(r.aux.empty() ? "" : "\t") + "NM:i:" + std::to_string(rng() % 4);
      out[k].push_back(r);
    }
  }
  for (int i = 0; i < unplaced && inputs > 0; ++i) {
    SamRec r;
    char name[32];
    snprintf(name, sizeof name, "u%06d", i);
    r.name = name;
    r.flag = 4;
    out[0].push_back(r);
  }
  return out;
}

// Key of a record for order comparisons.
inline std::string key(const bam1_t* b) {
  char buf[96];
  snprintf(buf, sizeof buf, "%s/%u/%d/%d", bam1_qname(b), static_cast<unsigned>(b->core.flag), b->core.tid,
           b->core.pos);
  return buf;
}

// Keys of every record of a BAM file, in file order, through our reader.
inline std::vector<std::string> file_keys(const std::string& path) {
  std::vector<std::string> keys;
  BAMImpl h(path.c_str());
  if (h.open("r") < 0 || h.readHeader() < 0) throw std::runtime_error("cannot read " + path);
  bam1_t* b = nullptr;
  while (h.bam_read1(b) > 0) keys.push_back(key(b));
  bam1_free(b);
  return keys;
}

// Keys of everything a stream yields; pg counts records carrying PG.
inline std::vector<std::string> stream_keys(ReadStream& s, int* pg = nullptr, std::vector<int>* sources = nullptr) {
  std::vector<std::string> keys;
  bam1_t* b = nullptr;
  int src = -9;
  while (s.read(b, src) > 0) {
    keys.push_back(key(b));
    if (pg && bam1_aux_find(b, "PG")) ++*pg;
    if (sources) sources->push_back(src);
  }
  bam1_free(b);
  return keys;
}

// A stream over records made in memory: record i is named "v%07d", has
// `extra` aux bytes and source i % 3.
class VectorStream : public ReadStream {
 public:
  VectorStream(int n, int extra) : n(n), extra(extra) {}
  void close() override { closed = true; }
  int readHeader() override { return 0; }
  const bam_header_t* header() override { return nullptr; }
  int read(bam1_t*& b) override {
    int s;
    return read(b, s);
  }
  int read(bam1_t*& b, int& source) override {
    if (i >= n) return 0;
    if (!b) b = bam1_init();
    char name[16];
    snprintf(name, sizeof name, "v%07d", i);
    std::string aux;
    if (extra > 0) {
      aux = "XZZ";
      aux += std::string(static_cast<size_t>(extra), 'q');
      aux.push_back('\0');
    }
    bam1_setup(b, name, 8, 0, 0, i, i + 1, 30, 0, nullptr, -1, -1, 0, 0, nullptr, nullptr,
               static_cast<int32_t>(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
    source = i % 3;
    ++i;
    return 1;
  }
  int n, extra;
  int i = 0;
  bool closed = false;
};

}  // namespace streamtest
