// Raw records and BAMReads built from SAM-like fields for the UMI tests.
#pragma once

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/read.h"

namespace umitest {

inline std::vector<uint32_t> parseCigar(const std::string& text) {
  std::vector<uint32_t> out;
  uint32_t num = 0;
  for (char c : text) {
    if (isdigit(static_cast<unsigned char>(c))) {
      num = num * 10 + static_cast<uint32_t>(c - '0');
      continue;
    }
    const char* ops = "MIDNSHP=XB";
    out.push_back(bam_cigar_gen(num, static_cast<uint32_t>(strchr(ops, c) - ops)));
    num = 0;
  }
  return out;
}

// One aux field: tag, type and the value's bytes.
struct Aux {
  std::string tag;
  char type;
  std::string value;
};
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
    int64_t ref = 0;
    for (uint32_t w : c)
      if (bam_cigar_type(bam_cigar_op(w)) & 2) ref += bam_cigar_oplen(w);
    bam1_setup(b, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), tid, pos,
               static_cast<int32_t>(pos + (ref ? ref : 1)), static_cast<uint8_t>(mapq), static_cast<int>(c.size()),
               c.data(), -1, -1, 0, static_cast<int32_t>(bases.size()), bases.c_str(), q.data(),
               static_cast<int32_t>(block.size()), reinterpret_cast<const uint8_t*>(block.data()));
  }
  ~Record() { bam1_free(b); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

inline std::unique_ptr<BAMRead> makeRead(const std::string& name, int flag, int tid, int pos, const std::string& cigar,
                                         const std::string& bases, const std::vector<Aux>& aux = {}) {
  Record r(name, flag, tid, pos, cigar, bases, 30, aux);
  return std::make_unique<BAMRead>(r.b, nullptr, 0);
}

}  // namespace umitest
