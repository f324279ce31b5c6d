// The read clips of Ferrovar's region calling: the pre-processed set the
// pair-HMM scores (P) and the genotyping set (G) with its long-read and
// chimeric marks and repeat runs; the merge of the likelihood rows of split
// pieces back into one row per read; the rule that keeps long reads out of
// sites inside repeats they cover; the supporting haplotype of a breakend
// allele and its BNDHAP text.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/AsmCheck.h"
#include "algo/vcall/PairHMM.h"
#include "algo/assembler/ClipCut.h"
#include "algo/vcall/ferrovar/Ferrovar.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"

namespace {

// Whether the read's group has a positive LR value.
bool longReadGroup(const Read& r, const std::vector<int32_t>& lr) {
  if (!r.rg || r.rg->index < 0) return false;
  const size_t g = size_t(r.rg->index);
  return g < lr.size() && lr[g] > 0;
}

// How far the other part of a read may lie beyond either end of its
// alignment before the read counts as chimeric.
constexpr int64_t kXrSlack = 300;

// Values of a clip's key in the split-row merge: per G row, H sums, then the
// count of usable pieces and the excluded-piece flag.
constexpr size_t kCountColumn = 0;  // after the H sums
constexpr size_t kFlagColumn = 1;

}  // namespace

bool Ferrovar::xrChimeric(const Read& r) {
  const BAMRead* b = dynamic_cast<const BAMRead*>(&r);
  if (!b) return false;
  const char* s = bam1_aux_string(bam1_aux_find(&b->bam, "XR"));
  if (!s) return false;
  const char* comma1 = strchr(s, ',');
  if (!comma1) return false;
  const char* comma2 = strchr(comma1 + 1, ',');
  if (!comma2) return false;
  // The position: a base-10 number filling the field.
  char* endp = nullptr;
  errno = 0;
  const long long pos = strtoll(comma1 + 1, &endp, 10);
  if (endp == comma1 + 1 || endp != comma2 || errno == ERANGE) return false;
  const char strand = comma2[1];
  const char* name = r.getContigName();
  const size_t len = size_t(comma1 - s);
  const bool sameContig = name && strlen(name) == len && memcmp(name, s, len) == 0;
  const bool sameStrand = (strand == '-') == ((r.flag & 0x10) != 0);
  const bool near = int64_t(r.pos) <= pos + kXrSlack && pos <= int64_t(r.end) + kXrSlack;
  return !(sameContig && sameStrand && near);
}

bool Ferrovar::prepareRegionClips(const Param& p, const Interval& E, const std::list<Read*>& reads, const char* ref,
                                  Locus refStart, Locus refEnd, const VarMap& map, std::vector<ReadClip>& P,
                                  std::vector<ReadClip>& G, std::vector<Run>& runs) {
  runs.clear();
  getReadClips(E.start, E.end, uint8_t(std::clamp(p.minBaseQual, 0, 255)), reads, P, int(p.readClipFlags));
  if (p.trimStrErrors > 1)
    clipStrErrors(P, 5, p.minBaseQual, reinterpret_cast<const unsigned char*>(ref),
                  refEnd > refStart ? size_t(refEnd - refStart) : 0, refStart, &map);
  linkOverlappingMates(P, 20, 0, 255);
  if (p.trimLargeIndel > 0) clipLargeIndel(P, E.start, E.end, (p.trimLargeIndel + 1) / 2);

  // The genotyping set: P as it is now, its mate links moved into G. An
  // unlinked clip of P remembers its G clip; G's own clips start without runs.
  G.assign(P.begin(), P.end());
  const ReadClip* base = P.data();
  const size_t n = P.size();
  for (size_t i = 0; i < n; ++i) {
    ReadClip& g = G[i];
    if (g.mate) {
      if (g.mate >= base && g.mate < base + n) g.mate = &G[size_t(g.mate - base)];
      continue;
    }
    g.moff = g.mlen = 0;
    P[i].moff = int32_t(i);
  }

  // Repeat pieces of long reads (each piece keeps the G index of its clip;
  // the runs name their clip by the same index).
  bool split = false;
  if (!p.repeatSpans.empty() && !p.lrReadGroups.empty())
    split = splitLongStr(P, E.start, E.end, runs, p.repeatSpans, p.lrReadGroups);
  if (p.anchorThresh > 0 && p.anchorLength > 0) extendReadClips(E.start, E.end, P, p.anchorThresh, p.anchorLength);

  if (!p.lrReadGroups.empty()) {
    for (ReadClip& c : G) {
      c.marks &= uint16_t(~(ReadClip::kLongRead | ReadClip::kChimeric));
      if (longReadGroup(*c.read, p.lrReadGroups))
        c.marks |= ReadClip::kLongRead;
      else if (xrChimeric(*c.read))
        c.marks |= ReadClip::kChimeric;
    }
  }

  // Each G clip with runs: its first run and their number.
  for (size_t k = 0; k < runs.size(); ++k) {
    const Run& run = runs[k];
    ASM_CHECK(run.id >= 0 && size_t(run.id) < G.size());
    ReadClip& c = G[size_t(run.id)];
    if (k == 0 || run.id != runs[k - 1].id) {
      ASM_CHECK(!c.mate);
      c.moff = int32_t(k);
      c.mlen = 1;
    } else {
      ++c.mlen;
    }
  }
  return split;
}

// The key of a clip is its read when it has a mate link (a read has at most
// one linked clip: only unlinked clips are ever cut in pieces), else its G
// clip. Rows of summed are indexed by the G clip that holds the key.
void Ferrovar::mergeSplitRows(const std::vector<ReadClip>& P, const std::vector<ReadClip>& G, size_t H,
                              std::vector<double>& M, std::vector<double>& summed) {
  const size_t n = G.size();
  if (H == 0) {
    M.clear();
    return;
  }
  const size_t W = H + 2;
  summed.assign(n * W, 0.0);
  size_t cursor = 0;
  // The G clip of a linked read, searched from where the last one was found
  // (the linked clips of P and G come in the same order); n when none.
  auto linkedClip = [&](const Read* read) {
    for (size_t k = 0; k < n; ++k) {
      const size_t j = cursor + k < n ? cursor + k : cursor + k - n;
      if (G[j].mate && G[j].read == read) {
        cursor = j + 1 < n ? j + 1 : 0;
        return j;
      }
    }
    return n;
  };
  for (size_t r = 0; r < P.size(); ++r) {
    const ReadClip& c = P[r];
    size_t k = n;
    if (c.mate)
      k = linkedClip(c.read);
    else if (c.moff >= 0 && size_t(c.moff) < n && !G[size_t(c.moff)].mate)
      k = size_t(c.moff);
    if (k == n) continue;  // no such key
    const double* row = &M[r * H];
    double* s = &summed[k * W];
    if (std::isnan(row[0])) {
      if (std::signbit(row[0])) s[H + kFlagColumn] = 1;
      continue;
    }
    s[H + kCountColumn] += 1;
    for (size_t h = 0; h < H; ++h) s[h] += row[h];
  }
  M.resize(n * H);
  for (size_t i = 0; i < n; ++i) {
    const double* s = &summed[i * W];
    double* out = &M[i * H];
    if (s[H + kCountColumn] > 0) {
      for (size_t h = 0; h < H; ++h) out[h] = s[h];
      continue;
    }
    const double mark = s[H + kFlagColumn] != 0 ? kExcludedRow : kUnscoredRow;
    for (size_t h = 0; h < H; ++h) out[h] = mark;
  }
}

bool Ferrovar::repeatCoveredSite(const std::vector<ReadClip>& G, const std::vector<Run>& runs, Locus p, int u) {
  size_t count = 0, covered = 0;
  for (const ReadClip& c : G) {
    if (!(c.marks & ReadClip::kLongRead) || !c.readReaches(p, u, 2)) continue;
    ++count;
    if (c.mate || c.mlen <= 0 || c.moff < 0) continue;  // linked clips have no runs
    const size_t last = std::min(runs.size(), size_t(c.moff) + size_t(c.mlen));
    for (size_t k = size_t(c.moff); k < last; ++k) {
      const Run& run = runs[k];
      if (int64_t(run.sloc) <= int64_t(p) + 1 && int64_t(run.eloc) > int64_t(p) + u) {
        ++covered;
        break;
      }
    }
  }
  return count > 0 && count <= 2 * covered;
}

int Ferrovar::breakendHaplotype(const double* alleleLL, size_t A, size_t a, const double* M, size_t H, size_t nClips,
                                const std::vector<int>& haps) {
  // A clip supports allele a when no other allele comes within 0.2 of it.
  auto supports = [&](size_t r) {
    const double* L = alleleLL + r * A;
    if (std::isnan(L[0]) || std::isnan(L[a])) return false;
    const double bar = L[a] - 0.2;
    for (size_t b = 0; b < A; ++b)
      if (b != a && L[b] > bar) return false;
    return true;
  };
  int best = -1;
  double bestSum = 0;
  for (int h : haps) {
    if (h < 0 || size_t(h) >= H) continue;
    double sum = 0;
    for (size_t r = 0; r < nClips; ++r)
      if (supports(r)) sum += M[r * H + size_t(h)];
    if (best < 0 || sum > bestSum) {
      best = h;
      bestSum = sum;
    }
  }
  return best;
}

void Ferrovar::breakendHapText(const Haplotype& h, int altLength, bool leadingDot, std::string& out) {
  out.clear();
  const size_t skip = altLength > 2 ? size_t(altLength - 2) : 0;
  const size_t keep = h.length > skip ? h.length - skip : 0;
  if (h.bases) out.append(leadingDot ? h.bases + (h.length - keep) : h.bases, keep);
  out += '|';
  char buf[16];
  for (uint32_t c : h.cigar) {
    const int k = snprintf(buf, sizeof buf, "%u%c", Cigar::lenOf(c), bam_cigar_opchr(Cigar::opOf(c)));
    out.append(buf, size_t(k));
  }
}
