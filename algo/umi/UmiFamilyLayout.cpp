/*
 * Lays a read family over a reference window and reduces it to a consensus kind per position, a
 * CIGAR and a repeat mask. count_read_events sums read weights into counts and ins, make_raw_cigar
 * votes on them, and the later steps only translate its result. Everything passes between steps
 * through reference arguments. make_raw_cigar may move wstart and wend inward, so the later steps
 * need the moved values: rawCigar is indexed from the new start, while counts stays indexed from
 * the old one.
 */
#include "algo/umi/UmiFamilyLayout.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/startupswitches.h"
#include "readdata/filter/BarcodeDistance.h"
#include "readdata/read.h"

// A text tag is read up to its first non-digit, so "12x" gives 12 and text without a number gives
// 0, which is raised to 1. Tags of other than text or integer type keep the weight 1.
int read_family_weight(const BAMRead& read, const char* tag) {
  const uint8_t* p = bam1_aux_find(&read.bam, tag);
  if (!p) return 1;
  long v = 1;
  if (const char* text = bam1_aux_string(p)) {
    v = strtol(text, nullptr, 10);
  } else if (*p == 'c' || *p == 'C' || *p == 's' || *p == 'S' || *p == 'i' || *p == 'I') {
    v = bam1_aux_int(p);
  }
  // strtol can return more than an int holds, so the value is cut before the cast.
  return v < 1 ? 1 : v > INT32_MAX ? INT32_MAX : static_cast<int>(v);
}

int read_family_weight(const BAMRead& read) { return read_family_weight(read, startupSwitches().gsTag.c_str()); }

namespace {
int weightOf(const Read& r) {
  const BAMRead* b = r.asBAMRead();
  return b ? read_family_weight(*b) : 1;
}
}  // namespace

void count_read_events(const ReadArray& reads, const ClipList& clips, int64_t wstart, int64_t wend,
                       std::vector<EventCounts>& counts, InsertionTable& ins) {
  // counts starts afresh on each call, whereas ins keeps what it already held and is only added
  // to.
  counts.assign(wend > wstart ? static_cast<size_t>(wend - wstart) : 0, EventCounts{});
  for (size_t j = 0; j < reads.size(); ++j) {
    const Read& r = *reads[j];
    const uint32_t d = static_cast<uint32_t>(weightOf(r));
    // Cuts the half-open range to the window before indexing; a range wholly outside leaves from
    // >= to and adds nothing.
    auto addRange = [&](int64_t from, int64_t to, uint32_t EventCounts::*field) {
      from = std::max(from, wstart);
      to = std::min(to, wend);
      for (int64_t p = from; p < to; ++p) counts[static_cast<size_t>(p - wstart)].*field += d;
    };
    if (wend > static_cast<int64_t>(r.pos)) {
      Read::Alignment a;
      r.beginAlignment(a, r.pos, static_cast<Locus>(std::min<int64_t>(wend, UINT32_MAX)),
                       Read::SNP | Read::INS | Read::DEL);
      while (r.nextAlignment(a)) {
        if (a.type == Read::SNP) {
          addRange(a.sloc, a.eloc, &EventCounts::aligned);
        } else if (a.type == Read::DEL) {
          addRange(a.sloc, a.eloc, &EventCounts::deleted);
        } else if (a.type == Read::INS) {
          // Insertions are entered without a window test; make_raw_cigar drops those outside
          // before it looks up their totals.
          InsertionWeights& w = ins[{static_cast<int32_t>(a.sloc), a.eoff - a.soff}];
          if (r.flag & BAM_FREAD1)
            w.firstOfPair += d;
          else
            w.other += d;
        }
      }
    }
    // Clipped bases are laid as if they continued the alignment without gaps: pos 100 with a left
    // clip of 5 fills 95 to 99. The 64-bit start may fall below zero, and addRange cuts it.
    if (j < clips.size()) {
      const auto [left, right] = clips[j];
      addRange(static_cast<int64_t>(r.pos) - left, r.pos, &EventCounts::clipped);
      addRange(r.end, static_cast<int64_t>(r.end) + right, &EventCounts::clipped);
    }
  }
}

// Keeps rawCigar.size() equal to wend - wstart. With value 2, {2,2,0,2} from 100 to 104 becomes
// {0} from 102 to 103.
void trim_raw_cigar(int64_t& wstart, int64_t& wend, std::vector<uint8_t>& rawCigar, uint8_t value) {
  const size_t n = rawCigar.size();
  size_t j = 0, k = 0;
  while (j < n && rawCigar[j] == value) ++j;
  while (k < n - j && rawCigar[n - 1 - k] == value) ++k;
  if (j == 0 && k == 0) return;
  // Every entry equals value: the window collapses to an empty one at wstart.
  if (j + k >= n) {
    rawCigar.clear();
    wend = wstart;
    return;
  }
  rawCigar.erase(rawCigar.end() - static_cast<std::ptrdiff_t>(k), rawCigar.end());
  rawCigar.erase(rawCigar.begin(), rawCigar.begin() + static_cast<std::ptrdiff_t>(j));
  wstart += static_cast<int64_t>(j);
  wend -= static_cast<int64_t>(k);
}

void make_raw_cigar(const ReadArray& reads, const std::vector<EventCounts>& counts, InsertionTable& ins,
                    int64_t& wstart, int64_t& wend, std::vector<uint8_t>& rawCigar, ChosenInsertions& chosen,
                    int trimEnds) {
  const int n = static_cast<int>(reads.size());
  // Mates share a name, so equal names on the first two reads mark a paired family. This relies on
  // mates standing next to each other at the front of reads.
  const bool paired = n >= 2 && strcmp(reads[0]->name, reads[1]->name) == 0;
  const double half = n / 2.0;
  // Mates may cover different parts of the window, so a paired family needs half the coverage: 8
  // reads need a total of 2 when paired, 4 when not.
  const double threshold = paired ? n / 4.0 : n / 2.0;
  const int64_t w0 = wstart;  // the untrimmed window start
  const int64_t L = wend - wstart;
  rawCigar.assign(L > 0 ? static_cast<size_t>(L) : 0, kRawUncovered);
  auto total = [&](int64_t off) {
    const EventCounts& c = counts[static_cast<size_t>(off)];
    return static_cast<uint64_t>(c.aligned) + c.deleted + c.clipped;
  };
  if (trimEnds) {
    for (int64_t i = 0; i < L; ++i) {
      const EventCounts& c = counts[static_cast<size_t>(i)];
      // Positions below the threshold stay kRawUncovered for the trim that follows.
      if (static_cast<double>(total(i)) < threshold) continue;
      uint8_t kind = kRawBase;
      uint32_t best = c.aligned;
      if (c.deleted > best) kind = kRawDeleted, best = c.deleted;
      // Both comparisons are strict, so a tie goes to the base first, then to the deletion.
      if (c.clipped > best) kind = kRawClipped;
      rawCigar[static_cast<size_t>(i)] = kind;
    }
    // Uncovered ends must go first, since they can hide deletions that the second trim then finds
    // at the ends.
    trim_raw_cigar(wstart, wend, rawCigar, kRawUncovered);
    trim_raw_cigar(wstart, wend, rawCigar, kRawDeleted);
  } else {
    for (int64_t i = 0; i < L; ++i) {
      const EventCounts& c = counts[static_cast<size_t>(i)];
      rawCigar[static_cast<size_t>(i)] = c.clipped > c.aligned && c.clipped > c.deleted ? kRawClipped
                                         : c.deleted > c.aligned                          ? kRawDeleted
                                                                                          : kRawBase;
    }
  }
  // 255 is no CIGAR operation and must not reach raw_cigar_to_cigar, so uncovered positions left
  // inside the window count as bases.
  for (uint8_t& k : rawCigar)
    if (k == kRawUncovered) k = kRawBase;
  // Soft-clip kinds survive only at the two ends.
  size_t lead = 0, trail = rawCigar.size();
  while (lead < rawCigar.size() && rawCigar[lead] == kRawClipped) ++lead;
  while (trail > lead && rawCigar[trail - 1] == kRawClipped) --trail;
  for (size_t i = lead; i < trail; ++i) {
    if (rawCigar[i] != kRawClipped) continue;
    // i counts from the trimmed start, counts from the untrimmed one, hence the shift.
    const EventCounts& c = counts[static_cast<size_t>(wstart - w0) + i];
    rawCigar[i] = c.deleted > c.aligned ? kRawDeleted : kRawBase;
  }
  // Insertions, longest keys first so shorter ones receive the weights of
  // rejected longer ones before their own test.
  for (auto it = ins.rbegin(); it != ins.rend(); ++it) {
    const int32_t p = it->first.first, len = it->first.second;
    InsertionWeights& wt = it->second;
    const int64_t off = p - w0;
    // Drops insertions at or beyond the first and last position of the untrimmed window, which
    // also keeps total(off) within counts.
    if (!(off > 0 && off < L - 1)) continue;
    const bool inside = p >= wstart && p < wend;
    // An insertion before a deleted or clipped position is dropped, and its weight is not handed
    // on. One outside the trimmed window can still be chosen, but raw_cigar_to_cigar never reaches
    // it.
    if (inside && rawCigar[static_cast<size_t>(p - wstart)] != kRawBase) continue;
    const uint64_t t = total(off);
    const uint64_t w1 = wt.firstOfPair, w2 = wt.other, w = w1 + w2;
    // Rounds down, so an exact match with w also accepts just under half: t = 5 and w = 2 passes,
    // while t = 2 and w = 1 fails the minimum of 2.
    const uint64_t halfTotal = t / 2;
    bool accept;
    // The last paired rule accepts an insertion seen on one side of the pairs only: with n = 6, t
    // = 6, w1 = 2 and w2 = 0 it passes, as 2 >= 6 / 3, though 2 is below half.
    if (paired && static_cast<double>(t) > half)
      accept = half < static_cast<double>(w) || (w == halfTotal && w >= 2) ||
               (std::min(w1, w2) == 0 && std::max(w1, w2) >= 2 && static_cast<double>(w) >= n / 3.0);
    else
      accept = static_cast<double>(t) / 2.0 < static_cast<double>(w) || (w == halfTotal && w >= 2);
    if (accept) {
      chosen.emplace(p, len);
      continue;
    }
    // With t = 6 unpaired, length 3 of weight 1 fails and raises length 1 from 2 to 3, which then
    // passes.
    for (int32_t shorter = len - 1; shorter >= 1; --shorter) {
      auto s = ins.find({p, shorter});
      if (s == ins.end()) continue;
      s->second.firstOfPair += wt.firstOfPair;
      s->second.other += wt.other;
      // Cleared so that the weight counts in one entry only.
      wt = InsertionWeights{};
      break;
    }
  }
}

void raw_cigar_to_cigar(const std::vector<uint8_t>& rawCigar, const ChosenInsertions& chosen, int64_t wstart,
                        int64_t wend, std::vector<uint32_t>& cigar) {
  uint32_t runLen = 0;
  uint8_t runKind = 0;
  // Does nothing on an empty run, so it can be called before the first position and after an
  // insertion.
  auto close = [&] {
    if (runLen) cigar.push_back(bam_cigar_gen(runLen, runKind));
    runLen = 0;
  };
  auto next = chosen.begin();
  for (int64_t p = wstart; p < wend; ++p) {
    const uint8_t kind = rawCigar[static_cast<size_t>(p - wstart)];
    while (next != chosen.end() && next->first < p) ++next;
    // An insertion splits a run even when the kind stays the same: ten bases with 2 inserted
    // before the fifth give 4M2I6M. Longer choices at the same position are passed over by the
    // next step of p.
    if (next != chosen.end() && next->first == p) {
      close();
      cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(next->second), BAM_CINS));
      runKind = kind;
      runLen = 1;
      continue;
    }
    if (runLen && runKind == kind) {
      ++runLen;
    } else {
      close();
      runKind = kind;
      runLen = 1;
    }
  }
  close();
}

int mark_reads_common_repeating(const ReadArray& reads, const ClipList& clips, int64_t wstart, int64_t wend,
                                int consLen, const std::vector<unsigned char>& rawCigar,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& repMask,
                                int minLen, int maxUnit) {
  if (wend < wstart) {
    repMask.clear();
    return 0;
  }
  const size_t W = static_cast<size_t>(wend - wstart);
  // Consensus offset of every window position, and of every insertion.
  std::vector<int32_t> offsetAt(W, INT32_MAX);
  // A consensus insertion: pos is the reference position after it, offset its first base in the
  // consensus.
  struct Insertion {
    int64_t pos;
    int32_t len, offset;
  };
  std::vector<Insertion> insertions;
  int64_t ref = wstart;
  int32_t offset = 0;
  for (uint32_t c : cigar) {
    const uint32_t op = bam_cigar_op(c);
    const int32_t len = static_cast<int32_t>(bam_cigar_oplen(c));
    if (op == BAM_CINS) {
      insertions.push_back({ref, len, offset});
      offset += len;
      continue;
    }
    if (op == BAM_CHARD_CLIP || op == BAM_CPAD) continue;
    // Soft clips advance ref here, unlike in plain BAM, because each clipped kind occupies a
    // window position. A deleted position takes the offset of the next consensus base: 2M1D2M
    // gives 0, 1, 2, 2, 3.
    const bool query = bam_cigar_type(op) & 1;
    for (int32_t k = 0; k < len; ++k, ++ref)
      if (ref >= wstart && ref < wend) offsetAt[static_cast<size_t>(ref - wstart)] = query ? offset + k : offset;
    if (query) offset += len;
  }
  repMask.assign(consLen > 0 ? static_cast<size_t>(consLen) : 0, 0);
  // The bounds test also discards INT32_MAX, the mark of positions the CIGAR did not reach.
  auto mergeAt = [&](int64_t idx, uint8_t value) {
    if (idx >= 0 && idx < consLen) repMask[static_cast<size_t>(idx)] = merge_repeat_category(repMask[idx], value);
  };
  std::vector<uint8_t> mask;
  for (size_t j = 0; j < reads.size(); ++j) {
    const Read& r = *reads[j];
    const char* b = reinterpret_cast<const char*>(r.getBases());
    const int nj = r.getLength();
    mask.assign(static_cast<size_t>(nj), 0);
    int marked = 0;
    // All unit lengths write into the same mask, which is cleared for each read.
    for (int u = 1; u <= maxUnit; ++u) marked += mark_repeats_unit(b, nj, mask.data(), minLen, u);
    if (marked == 0) continue;
    auto called = [&](int q) { return base_code[static_cast<uint8_t>(b[q])] <= 3; };
    if (wend > static_cast<int64_t>(r.pos)) {
      Read::Alignment a;
      // Deletions are not requested: they have no read base, and the else branch would treat them
      // as aligned.
      r.beginAlignment(a, r.pos, static_cast<Locus>(std::min<int64_t>(wend, UINT32_MAX)), Read::SNP | Read::INS);
      while (r.nextAlignment(a)) {
        if (a.type == Read::INS) {
          const int32_t len = a.eoff - a.soff;
          for (const Insertion& in : insertions) {
            // Only an insertion with the same position and length as a consensus one has matching
            // offsets; others add nothing.
            if (in.pos != static_cast<int64_t>(a.sloc) || in.len != len) continue;
            for (int32_t l = 0; l < len; ++l)
              if (called(a.soff + l)) mergeAt(in.offset + l, mask[static_cast<size_t>(a.soff + l)]);
            break;
          }
        } else {
          const int64_t from = std::max<int64_t>(a.sloc, wstart), to = std::min<int64_t>(a.eloc, wend);
          for (int64_t p = from; p < to; ++p) {
            // A block at sloc 100 and soff 5 puts position 103 on read base 8.
            const int q = a.soff + static_cast<int>(p - a.sloc);
            if (called(q)) mergeAt(offsetAt[static_cast<size_t>(p - wstart)], mask[static_cast<size_t>(q)]);
          }
        }
      }
    }
    if (j < clips.size()) {
      const auto [left, right] = clips[j];
      auto clipColumns = [&](int64_t from, int firstRead, int count) {
        for (int k = 0; k < count; ++k) {
          const int64_t p = from + k;
          // Clipped bases count only where the consensus itself is soft-clipped, not where it has
          // a base or deletion.
          if (p < wstart || p >= wend || static_cast<size_t>(p - wstart) >= rawCigar.size() ||
              rawCigar[static_cast<size_t>(p - wstart)] != kRawClipped)
            continue;
          const int q = firstRead + k;
          if (q >= 0 && q < nj && called(q)) mergeAt(offsetAt[static_cast<size_t>(p - wstart)], mask[q]);
        }
      };
      clipColumns(static_cast<int64_t>(r.pos) - left, 0, left);
      // The right clip is the read's last bases: length 100 with 10 clipped starts at base 90.
      clipColumns(r.end, nj - right, right);
    }
  }
  int nonZero = 0;
  for (unsigned char m : repMask) nonZero += m != 0;
  return nonZero;
}
