// A read built field by field for annotator and caller tests: CIGAR text,
// bases (all 'A'), one base quality for every base.
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "readdata/read.h"

namespace testutil {

struct TestRead {
  std::vector<bam_cigar_t> cigar;
  std::string bases;
  std::vector<uint8_t> quals;
  Read read;
  TestRead(Locus pos, const std::string& cig, int len, uint8_t mapq = 60, uint16_t flag = 0, uint8_t qual = 30,
           const ReadGroup* rg = nullptr) {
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
    bases.assign(static_cast<size_t>(len), 'A');
    quals.assign(static_cast<size_t>(len), qual);
    read.pos = pos;
    read.end = pos + ref;
    read.len = len;
    read.cigar = cigar.data();
    read.ncigar = static_cast<int32_t>(cigar.size());
    read.mapq = mapq;
    read.flag = flag;
    read.rg = rg;
    read.bases = reinterpret_cast<const uint8_t*>(bases.data());
    read.quals = quals.data();
  }
  TestRead(const TestRead&) = delete;
};

}  // namespace testutil
