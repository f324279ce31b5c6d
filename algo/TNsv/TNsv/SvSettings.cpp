/*
 * Turns the raw option record into the values detection works with, and applies the per-breakpoint
 * tests that depend on them. effectiveSettings picks defaults by syn_mode wherever the user gave
 * nothing. The k passed to seedBreakpoint should come from kmerSize, whose limit of 20 keeps the
 * seed window inside the bases.
 */
#include "algo/TNsv/TNsv/SvSettings.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace tnsv {

uint32_t svTypeBit(const std::string& word) {
  if (word == "INV") return kSvInv;
  if (word == "DEL") return kSvDel;
  if (word == "DUP") return kSvDup;
  if (word == "FUS") return kSvFus;
  if (word == "ALL") return kSvAll;
  fprintf(stderr, "Error: unrecognized SV Type: %s\n", word.c_str());
  return 0;
}

// "ALL,-DUP" gives 15 without bit 4, that is 11, and word order does not matter. An empty word, as
// after a trailing comma, is reported as unrecognized and adds nothing.
uint32_t parseSvTypes(const std::string& text) {
  uint32_t plain = 0, removed = 0;
  bool all = false;
  size_t b = 0;
  while (b <= text.size()) {
    size_t e = text.find(',', b);
    if (e == std::string::npos) e = text.size();
    std::string w = text.substr(b, e - b);
    for (char& c : w) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const bool minus = !w.empty() && w[0] == '-';
    if (minus) w.erase(0, 1);
    if (w == "ALL") {
      all = true;
    } else {
      const uint32_t bit = svTypeBit(w);
      (minus ? removed : plain) |= bit;
    }
    b = e + 1;
  }
  return all ? kSvAll & ~removed : plain;
}

EffectiveSettings effectiveSettings(const TNsv::OncoSVAlgoParam& p) {
  EffectiveSettings s;
  if (p.sv_type.empty())
    s.types = p.syn_mode != 0 ? kSvDel | kSvInv | kSvDup : kSvFus;
  else
    s.types = parseSvTypes(p.sv_type);
  s.maxSvSize = p.MaxSVSize_given ? p.MaxSVSize : p.syn_mode != 0 ? 1000000 : 2147483647;
  // A mean quality cannot be negative, so -1 lets every breakpoint with support through.
  s.mapqThreshold = p.min_map_qual_given ? static_cast<float>(p.min_maq_sv) : p.syn_mode != 0 ? -1.0f : 6.0f;
  return s;
}

// The more strong breakpoints, the stricter the minimum: 1000000 gives 5 and 1000001 gives 7.
int32_t minReadSupportFor(uint64_t strong, int32_t override) {
  if (override > -1000) return override;
  if (strong >= 1800001) return 12;
  if (strong >= 1500001) return 10;
  if (strong >= 1000001) return 7;
  if (strong >= 100001) return 5;
  return 3;
}

uint32_t kmerSize(uint32_t minMatchLen) {
  const uint32_t k = std::min<uint32_t>(minMatchLen, 20);
  return (k + 3) / 4 * 4;
}

bool seedBreakpoint(PointMtStruct& p, uint32_t k, uint32_t minMatchLen, int32_t minSupport) {
  const uint32_t a = p.anchorLen, c = p.clipLen;
  if (a + c < minMatchLen || c < 10 || a < 10) {
    p.seedOffset = -1;
    return false;
  }
  // Centres the k-mer on the clip boundary: clip 35 and k 20 give offset 25, covering bases 25 to
  // 44. The 10-base minimum on both parts keeps this window within clip plus anchor. The offset
  // stays set even if support is too low for a seed.
  p.seedOffset = static_cast<int16_t>(static_cast<int32_t>(c) - static_cast<int32_t>(k / 2));
  if (static_cast<int64_t>(p.support) <= minSupport) return false;
  uint64_t v = 0;
  // Two bits per base, the first base lowest, so a k of 20 fills 40 bits.
  for (uint32_t i = 0; i < k; ++i) v |= static_cast<uint64_t>(baseAt(p.bases, p.seedOffset + i)) << (2 * i);
  p.seedKmer = v;
  return true;
}

bool passesMapq(uint32_t mapqSum, uint32_t support, float threshold) {
  const float mean = static_cast<float>(mapqSum) / static_cast<float>(support);
  return mean > threshold;  // NaN fails
}

}  // namespace tnsv
