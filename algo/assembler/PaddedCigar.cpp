// CIGARs of assembled haplotypes against their reference: both sequences
// flanked by a run of N so that the alignment is anchored at both ends, the
// pads cut off again afterwards.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/smithwaterman.h"

namespace {

constexpr int kPad = 10;

const SMITHWATERMAN::Parameters& padParams() {
  static const SMITHWATERMAN::Parameters p(200, -150, -260, -11);
  return p;
}

// s flanked by kPad N on each side, in a reusable per-thread buffer (one
// for references, one for alternates).
const char* padded(std::vector<char>& buf, const char* s, int len) {
  buf.resize(size_t(len) + 2 * kPad);
  memset(buf.data(), 'N', kPad);
  if (len > 0) memcpy(buf.data() + kPad, s, size_t(len));
  memset(buf.data() + kPad + len, 'N', kPad);
  return buf.data();
}

std::vector<char>& refBuffer() {
  thread_local std::vector<char> b;
  return b;
}
std::vector<char>& altBuffer() {
  thread_local std::vector<char> b;
  return b;
}

// Whether every byte is one of A, C, G, T, N (upper case): where the fast
// engines compare bytes as the reference engine does.
bool plainBases(const char* s, int len) {
  for (int i = 0; i < len; ++i) {
    const char c = s[i];
    if (c != 'A' && c != 'C' && c != 'G' && c != 'T' && c != 'N') return false;
  }
  return true;
}

bool hasClip(const Cigar& c) {
  for (size_t i = 0; i < c.size(); ++i)
    if (c.op(i) == BAM_CSOFT_CLIP) return true;
  return false;
}

// Cuts the pads off a padded alignment and completes it to the whole
// reference.
void unpad(Cigar& out, const char* ref, int refLen, const char* alt, int altLen) {
  trimCigar(out, kPad, altLen + kPad);
  const int have = out.getReferenceLength();
  if (out.empty()) {
    out.add(BAM_CDEL, uint32_t(refLen));
  } else if (have < refLen) {
    out.add(BAM_CDEL, uint32_t(refLen - have));
  }
  CigarUtils::leftAlignCigarSequentially(out, ref, refLen, alt, altLen, 0, 0, out, false);
}

}  // namespace

bool CigarUtils::computePaddedCigar(const char* ref, int refLen, const char* alt, int altLen, Cigar& out) {
  using namespace SMITHWATERMAN;
  out.clear();
  if (altLen == 0) {
    out.add(BAM_CDEL, uint32_t(refLen));
    return true;
  }
  const char* pref = padded(refBuffer(), ref, refLen);
  const char* palt = padded(altBuffer(), alt, altLen);
  const int R = refLen + 2 * kPad, A = altLen + 2 * kPad;
  SWPairwiseAlignmentResult result(&out);
  SWPairwiseAlignmentPrefix prefix(CLIP_OVERHANGS);
  // Only the CIGAR is read here, not the tie marks, so on bases the fast
  // engines compare alike the middle goes to the calling thread's engine
  // (the same CIGAR as the reference engine's, in vector rows).
  if (plainBases(ref, refLen) && plainBases(alt, altLen))
    prefix.alt_path_options[0] = prefix.alt_path_options[1] = prefix.alt_path_options[2] = 0;
  prefix.align(result, pref, R, palt, A, padParams());
  if (result.offset > 0 || hasClip(out)) return false;
  if (out.size() > 3) {
    result.reset();
    SWPairwiseAlignment(CLIP_OVERHANGS).alignNearDiagonal(result, pref, R, palt, A, padParams());
    if (result.offset > 0 || hasClip(out)) return false;
  }
  unpad(out, ref, refLen, alt, altLen);
  return true;
}

std::vector<Cigar> CigarUtils::computePaddedCigars(const char* ref, int refLen,
                                                   const std::vector<std::pair<const char*, int>>& alts) {
  using namespace SMITHWATERMAN;
  std::vector<Cigar> out(alts.size());
  if (alts.size() < 16) {
    for (size_t k = 0; k < alts.size(); ++k)
      if (!computePaddedCigar(ref, refLen, alts[k].first, alts[k].second, out[k])) out[k].clear();
    return out;
  }
  int longest = 0;
  for (const auto& a : alts) longest = std::max(longest, a.second);
  const char* pref = padded(refBuffer(), ref, refLen);
  SWPairwiseAlignment sw(CLIP_OVERHANGS);
  sw.reset(pref, refLen + 2 * kPad, longest + 2 * kPad, padParams());

  std::vector<size_t> order(alts.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const int lx = alts[x].second, ly = alts[y].second;
    const int c = memcmp(alts[x].first, alts[y].first, size_t(std::min(lx, ly)));
    return c != 0 ? c < 0 : lx < ly;
  });
  for (size_t k = 0; k < order.size(); ++k) {
    const char* alt = alts[order[k]].first;
    const int altLen = alts[order[k]].second;
    int hint = -1;
    if (k + 1 < order.size()) {
      const char* next = alts[order[k + 1]].first;
      const int nextLen = alts[order[k + 1]].second;
      const int shorter = std::min(altLen, nextLen);
      int at = altLen - shorter;
      for (int d = 1; d <= shorter; ++d)
        if (alt[altLen - d] != next[nextLen - d]) {
          at = altLen - d;
          break;
        }
      hint = at + kPad + 1;
    }
    Cigar& cigar = out[order[k]];
    cigar.clear();
    SWPairwiseAlignmentResult result(&cigar);
    sw.align(padded(altBuffer(), alt, altLen), altLen + 2 * kPad, result, hint);
    if (result.offset > 0 || hasClip(cigar)) {
      cigar.clear();
      continue;
    }
    unpad(cigar, ref, refLen, alt, altLen);
  }
  return out;
}
