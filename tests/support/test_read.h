// A read built field by field for annotator and caller tests: CIGAR text,
// bases (all 'A', or given), one base quality for every base; and seeded
// reference bases without repeats of their own to lay reads on.
#pragma once

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/read.h"

namespace testutil {

// n random bases with no base twice in a row and no dinucleotide twice in a
// row, from the seed.
inline std::string repeatFreeBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  const char* acgt = "ACGT";
  while (s.size() < n) {
    const char b = acgt[rng() % 4];
    if (!s.empty() && s.back() == b) continue;
    if (s.size() >= 3 && s[s.size() - 2] == b && s[s.size() - 3] == s.back()) continue;
    s += b;
  }
  return s;
}

struct TestRead {
  std::vector<uint32_t> cigar;
  std::string bases;
  std::vector<uint8_t> quals;
  Read read;
  TestRead(Locus pos, const std::string& cig, int len, uint8_t mapq = 60, uint16_t flag = 0, uint8_t qual = 30,
           const ReadGroup* rg = nullptr) {
    place(pos, cig, std::string(static_cast<size_t>(len), 'A'), qual, rg);
    read.mapq = mapq;
    read.flag = flag;
  }
  // A read named "r" with the given bases, mapping quality 60.
  TestRead(Locus pos, const std::string& cig, const std::string& b, uint8_t qual, const ReadGroup* rg) {
    place(pos, cig, b, qual, rg);
    read.name = "r";
    read.mapq = 60;
  }
  TestRead(const TestRead&) = delete;

 private:
  void place(Locus pos, const std::string& cig, const std::string& b, uint8_t qual, const ReadGroup* rg) {
    Locus ref = 0;
    for (size_t i = 0; i < cig.size();) {
      size_t j = i;
      while (isdigit(static_cast<unsigned char>(cig[j]))) ++j;
      const uint32_t n = static_cast<uint32_t>(std::stoul(cig.substr(i, j - i)));
      const char* ops = "MIDNSHP=X";
      const uint32_t op = static_cast<uint32_t>(strchr(ops, cig[j]) - ops);
      cigar.push_back(n << 4 | op);
      if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) ref += n;
      i = j + 1;
    }
    bases = b;
    quals.assign(bases.size(), qual);
    read.pos = pos;
    read.end = pos + ref;
    read.len = static_cast<int32_t>(bases.size());
    read.cigar = cigar.data();
    read.ncigar = static_cast<int32_t>(cigar.size());
    read.rg = rg;
    read.bases = reinterpret_cast<const uint8_t*>(bases.data());
    read.quals = quals.data();
  }
};

}  // namespace testutil
