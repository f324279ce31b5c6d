/*
 * Measures how well a hybrid-selection capture worked, from reads compared with bait and target
 * intervals, and writes a summary row and a histogram. HsMetricAlgo loads the two interval lists,
 * derives territory and GC content, and sets up a builder and a run-wide HsMetric. handleRead
 * collects raw counts and per-target depth in an accumulator, and merge adds these to another one,
 * folding a contig's depth into histograms once the next contig arrives. finalize then turns the
 * counts into ratios, the library size and the penalties, and getTextOutputs prints them. Coverage
 * is keyed by the address of an interval entry, so accumulators that are merged must work on the
 * same interval maps.
 */
#include "algo/metrics/HsMetrics.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/saturate.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace {

// Element l belongs to levels[l], pctTargetBases[l] and the PCT_TARGET_BASES columns in getTitles,
// so a change here has to be made in those places too. kPenaltyGoals is tied to hsPenalty and the
// HS_PENALTY columns in the same way.
constexpr int kLevels[8] = {1, 2, 10, 20, 30, 40, 50, 100};
constexpr int kPenaltyGoals[6] = {10, 20, 30, 40, 50, 100};

// The position of an entry is the case number in the constructor's option switch, so entries can't
// be reordered or inserted without renumbering the cases. The null entry ends the table.
const OptionSet::Entry kOptions[] = {
    {"targets_list", 1, 0, "Targets location interval list file"},
    {"baits_list", 1, 0, "Baits location interval list file"},
    {"clip_overlapping_reads", 1, 0, "Clip overlapping reads (default: true)"},
    {"min_map_qual", 1, 0, "Minimum read mapping quality (default: 20)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"coverage_cap", 1, 0, "Maximum coverage limit for histogram"},
    {nullptr, 0, 0, nullptr},
};

// Depths are stored in 16 bits, so they stick at 32767 and don't wrap to negative values that
// would later be used as histogram indexes. The sum is formed in 32 bits: 32767 + 1 gives 32768
// and is cut back to 32767.
int16_t saturatingAdd(int32_t a, int32_t b) { return static_cast<int16_t>(std::min(a + b, 32767)); }

// A real value as a text stream writes it by default: 6 significant digits.
std::string real(double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.6g", unsignedNan(v));
  return buf;
}

}  // namespace

// ---------------------------------------------------------------- accumulator

TargetMetric::TargetMetric(const TargetMetricOptions& options, const BaitSetInfo& baitSet,
                           const ContigIntervalMap& targets, int64_t targetCount, const ContigIntervalMap& baits,
                           int64_t baitCount)
    : baseQual(static_cast<size_t>(options.coverageCap) + 1, 0),
      depth(static_cast<size_t>(options.coverageCap) + 1, 0),
      options(options),
      baitSet(baitSet),
      targets(targets),
      targetCount(targetCount),
      baits(baits),
      baitCount(baitCount),
      fullDepth(1024, 0) {}

// Clears the counters handleRead fills and the ratios derived from them. The histograms and sums
// built by flushContigCoverage are not touched. The interval cursors return to zero here, while
// handleRead doesn't rewind them when the contig changes, so a reset has to come between reads of
// different contigs. Clearing lookedUp makes the next named contig be looked up afresh.
void TargetMetric::reset() {
  totalReads = pfReads = pfBases = pfUniqueReads = pfSelectedPairs = pfSelectedUniquePairs = pfUqReadsAligned =
      pfUqBasesAligned = onBaitBases = nearBaitBases = offBaitBases = onTargetBases = onTargetFromPairBases = 0;
  pctPfReads = pctPfUqReads = pctPfUqReadsAligned = pctSelectedBases = pctOffBait = onBaitVsSelected =
      meanBaitCoverage = foldEnrichment = meanTargetCoverage = zeroCvgTargetsPct = 0;
  pfBasesAligned = 0;
  excDupe = excMapq = excBaseq = excOverlap = excOffTarget = 0;
  fold80 = 0;
  std::fill(std::begin(pctTargetBases), std::end(pctTargetBases), 0.0);
  atDropout = gcDropout = 0;
  coverage.clear();
  std::fill(baseQual.begin(), baseQual.end(), 0);
  targetCursor = baitCursor = 0;
  lookedUp = nullptr;
}

// Gathers the intervals that overlap [start, end) after moving both of their ends inwards by pad;
// a negative pad widens them. With pad -250 a bait [1000, 1100) is tested as [750, 1350). The
// cursor skips intervals that end before the read and never moves back, so reads must arrive by
// ascending start, the list must be sorted, and a cursor must stay with one list and one pad.
void TargetMetric::collectOverlaps(Locus start, Locus end, const std::vector<IntervalListEntry>& list, int32_t& cursor,
                                   int32_t pad, std::vector<const IntervalListEntry*>& out) const {
  out.clear();
  // The arithmetic is in signed 64 bits because a widened interval near the contig start goes
  // below zero: start 100 with pad -250 gives -150, which an unsigned position can't hold.
  const int64_t s = start, e = end;
  const int32_t n = static_cast<int32_t>(list.size());
  while (cursor < n && static_cast<int64_t>(list[static_cast<size_t>(cursor)].end) - pad < s) ++cursor;
  for (int32_t i = cursor; i < n; ++i) {
    const IntervalListEntry& iv = list[static_cast<size_t>(i)];
    const int64_t ps = static_cast<int64_t>(iv.start) + pad, pe = static_cast<int64_t>(iv.end) - pad;
    if (ps > e) break;
    // The cursor stops at the first interval that isn't behind the read, so a shorter one after it
    // may still end too early. This test drops those, along with intervals that a positive pad has
    // emptied.
    if (std::max(ps, s) < std::min(pe, e)) out.push_back(&iv);
  }
}

// Adds one to the depth of position p. The vector begins at the first position seen and not at the
// target start, with offset as the distance between them. For target [1000, 1300) and a first base
// at 1050, offset is 50 and 250 zeros are allocated; the 2048 limit keeps long targets from taking
// their full size at once.
void TargetMetric::addDepth(const IntervalListEntry* target, const std::string* contig, Locus p) {
  const int32_t pos = static_cast<int32_t>(p - target->start);
  auto [it, added] = coverage.try_emplace(target);
  TargetCoverage& c = it->second;
  if (added || c.depth.empty()) {
    c.contig = contig;
    c.offset = pos;
    c.depth.assign(std::min<size_t>(target->end - p, 2048), 0);
  }
  int32_t k = pos - c.offset;
  // A position can precede the first one stored even with sorted reads, for instance when an
  // earlier read had a low-quality base there that was skipped. With offset 50, position 40 gives
  // k = -10, so ten zeros go in front and offset becomes 40.
  if (k < 0) {
    c.depth.insert(c.depth.begin(), static_cast<size_t>(-k), 0);
    c.offset = pos;
    k = 0;
  }
  if (static_cast<size_t>(k) >= c.depth.size()) c.depth.resize(static_cast<size_t>(k) + 1, 0);
  c.depth[static_cast<size_t>(k)] = saturatingAdd(c.depth[static_cast<size_t>(k)], 1);
}

// Takes a read through a fixed series of exits, and the place of each counter between them defines
// what it includes. Secondary alignments count nowhere, and supplementary ones add bases but no
// reads. Bait counts include duplicates, while target depth needs a non-duplicate read with enough
// mapping quality. Bases lost on the way go to the exc counters, which stay raw base counts until
// computeCoverageStatistics divides them.
void TargetMetric::handleRead(const Read& r, const std::string&, Locus) {
  const uint16_t flag = r.flag;
  if (flag & 0x100) return;
  const bool supplementary = flag & 0x800, duplicate = flag & 0x400;
  if (!supplementary) {
    ++totalReads;
    if (!(flag & 0x200)) {
      ++pfReads;
      pfBases += r.len;
      if (!duplicate) ++pfUniqueReads;
    }
  }
  // Unmapped reads (0x4) and those failing quality checks (0x200) have been counted in the totals
  // above, but add no bases to what follows.
  if (flag & 0x204) return;
  // The interval vectors of the read's contig.
  const char* contig = r.getContigName();
  // Pointers are compared, not text, to keep the test cheap for each read. An equal name at
  // another address merely costs one more lookup.
  if (contig != lookedUp) {
    lookedUp = contig;
    readContig = nullptr;
    readTargets = readBaits = nullptr;
    if (contig) {
      auto ti = targets.find(contig);
      if (ti != targets.end()) {
        readTargets = &ti->second;
        readContig = &ti->first;
      }
      auto bi = baits.find(contig);
      if (bi != baits.end()) readBaits = &bi->second;
    }
  }
  const Locus start = r.getAlignmentStart(), end = r.getAlignmentEnd();
  t.clear();
  b.clear();
  if (readTargets) collectOverlaps(start, end, *readTargets, targetCursor, 0, t);
  if (readBaits) collectOverlaps(start, end, *readBaits, baitCursor, -options.nearDistance, b);
  // The mask keeps paired, mapped, mate-mapped and first-in-pair, so a pair is counted once,
  // through its first read. Flag 99 gives 0x41 and passes; its mate with flag 147 gives 0x01 and
  // doesn't.
  if (!supplementary && (flag & 0x4D) == 0x41 && !b.empty()) {
    ++pfSelectedPairs;
    if (!duplicate) ++pfSelectedUniquePairs;
  }
  Read::Alignment a;
  int64_t aligned = 0;
  r.beginAlignment(a, start, end, Read::SNP);
  while (r.nextAlignment(a)) {
    if (a.type != Read::SNP) continue;
    const int64_t n = a.eloc - a.sloc;
    aligned += n;
    if (duplicate)
      excDupe += static_cast<double>(n);
    else
      pfUqBasesAligned += n;
  }
  pfBasesAligned += aligned;
  // The list b was collected with widened baits, so an empty b means the read is farther away than
  // nearDistance. Otherwise bases inside a true bait are on-bait and the remainder is near-bait,
  // which may be the whole read.
  if (b.empty()) {
    offBaitBases += aligned;
  } else {
    int64_t g = 0;
    // The unwidened limits are checked again here, and the break relies on baits in start order.
    // Each bait adds its own overlap, so overlapping baits would count a base twice and push the
    // near-bait share down.
    for (const IntervalListEntry* bait : b) {
      if (bait->end <= start) continue;
      if (bait->start >= end) break;
      r.beginAlignment(a, start, end, Read::SNP);
      while (r.nextAlignment(a)) {
        if (a.type != Read::SNP) continue;
        const Locus s = std::max(a.sloc, bait->start), e = std::min(a.eloc, bait->end);
        if (s < e) g += e - s;
      }
    }
    onBaitBases += g;
    nearBaitBases += aligned - g;
  }
  // Duplicates leave only now, after their bases have entered the bait counts and excDupe. Moving
  // this exit up would change the selected and off-bait percentages.
  if (duplicate) return;
  if (!supplementary) ++pfUqReadsAligned;
  if (static_cast<int32_t>(r.mapq) < options.minMapQual) {
    excMapq += static_cast<double>(aligned);
    return;
  }
  // Overlap with a mate on the same contig.
  Locus e = end;
  const Locus mpos = r.mpos;
  // Bases also covered by the mate are taken off the read that starts first, from the mate's start
  // onwards. If both start at the same position, the read flagged as first of the pair is passed
  // over, so the overlap is not counted for both. A position of 0xFFFFFFFF means no mate position.
  if (options.clipOverlappingReads && (flag & 0x1) && !(flag & 0x8) && r.mtid == r.tid && mpos != 0xFFFFFFFFu &&
      mpos >= start && (mpos != start || !(flag & 0x40))) {
    int64_t overlap = 0;
    r.beginAlignment(a, start, end, Read::SNP | Read::INS | Read::DEL);
    while (r.nextAlignment(a)) {
      if (a.eloc < mpos) continue;
      if (a.type == Read::SNP)
        overlap += static_cast<int64_t>(a.eloc) - std::max(a.sloc, mpos);
      else if (a.type == Read::DEL)
        overlap += a.eloc - a.sloc;
    }
    if (overlap < 0) fputs("Error in counting overlapping bases!\n", stderr);
    excOverlap += static_cast<double>(overlap);
    // Pulls in the end of the usable range. A read aligned without gaps to [100, 200) with its
    // mate at 150 has an overlap of 50, so e becomes 150 and the loop below stops there.
    if (overlap > 0 && start < mpos) e = static_cast<Locus>(static_cast<int64_t>(end) - overlap);
  }
  if (e <= start) return;
  const uint8_t* quals = r.getQuals();
  const bool pairBases = (flag & 0x9) == 0x1;
  const int32_t cap = options.coverageCap;
  r.beginAlignment(a, start, end, Read::SNP);
  while (r.nextAlignment(a)) {
    if (a.type != Read::SNP) continue;
    for (Locus p = a.sloc; p < a.eloc && p < e; ++p) {
      const int o = a.soff + static_cast<int>(p - a.sloc);
      if (o >= r.len) break;  // no stored quality there
      const int32_t q = quals[o];
      // Qualities of 2 and less are dropped before the target test, so they count as excBaseq
      // wherever they lie and don't reach the quality histogram.
      if (q <= 2) {
        ++excBaseq;
        continue;
      }
      if (t.empty()) {
        ++excOffTarget;
        continue;
      }
      bool inside = false;
      for (const IntervalListEntry* target : t) {
        if (p < target->start || p >= target->end) continue;
        inside = true;
        // A base under the quality limit still enters baseQual below. With a limit of 20, a base
        // of quality 15 inside a target raises excBaseq and baseQual[15], but adds no depth.
        if (q < options.minBaseQual) {
          ++excBaseq;
        } else {
          ++onTargetBases;
          if (pairBases) ++onTargetFromPairBases;
          addDepth(target, readContig, p);
        }
        // baseQual has coverageCap + 1 elements, so this test keeps the index in bounds; with a
        // cap below the highest quality, the better bases are missing from the histogram.
        if (q <= cap) ++baseQual[static_cast<size_t>(q)];
      }
      if (!inside) ++excOffTarget;
    }
  }
}

// Adds raw counts, so it has to run before computeCoverageStatistics turns the exc fields of
// either side into fractions. The histograms of the other side (depth, fullDepth, levels) are not
// added, as they are built by flushContigCoverage in the object that receives the merges. An
// accumulator of another type makes the cast throw.
void TargetMetric::merge(const ReadMetrics& base) {
  const auto& o = dynamic_cast<const TargetMetric&>(base);
  totalReads += o.totalReads;
  pfReads += o.pfReads;
  pfBases += o.pfBases;
  pfUniqueReads += o.pfUniqueReads;
  pfSelectedPairs += o.pfSelectedPairs;
  pfSelectedUniquePairs += o.pfSelectedUniquePairs;
  pfUqReadsAligned += o.pfUqReadsAligned;
  pfUqBasesAligned += o.pfUqBasesAligned;
  onBaitBases += o.onBaitBases;
  nearBaitBases += o.nearBaitBases;
  offBaitBases += o.offBaitBases;
  onTargetBases += o.onTargetBases;
  onTargetFromPairBases += o.onTargetFromPairBases;
  for (const auto& [target, from] : o.coverage) {
    TargetCoverage& into = coverage[target];
    if (!from.depth.empty()) {
      if (into.depth.empty()) {
        into = from;
      } else {
        // The two vectors may start at different offsets, so the sum spans both. With offset 50
        // and length 100 against offset 120 and length 100, lo is 50, hi is 220, the result has
        // 170 elements and the second vector starts at index 70.
        const int32_t lo = std::min(into.offset, from.offset);
        const int32_t hi = std::max(into.offset + static_cast<int32_t>(into.depth.size()),
                                    from.offset + static_cast<int32_t>(from.depth.size()));
        std::vector<int16_t> sum(static_cast<size_t>(hi - lo), 0);
        for (size_t k = 0; k < into.depth.size(); ++k) sum[static_cast<size_t>(into.offset - lo) + k] = into.depth[k];
        for (size_t k = 0; k < from.depth.size(); ++k) {
          int16_t& d = sum[static_cast<size_t>(from.offset - lo) + k];
          d = saturatingAdd(d, from.depth[k]);
        }
        into.depth.swap(sum);
        into.offset = lo;
      }
    }
    if (!into.contig) into.contig = from.contig;
    // A new contig flushes the one before, so depth vectors needn't be kept for the whole genome.
    // The merges of one contig must therefore be adjacent: a flush assigns a target's sum and
    // doesn't add to it, so coverage arriving later would replace it. The flush erases entries of
    // the old contig only, which leaves the current one valid.
    if (currentContig && from.contig && *currentContig != *from.contig) flushContigCoverage(*currentContig);
    if (from.contig) currentContig = from.contig;
  }
  for (size_t i = 0; i < baseQual.size() && i < o.baseQual.size(); ++i) baseQual[i] += o.baseQual[i];
  pfBasesAligned += o.pfBasesAligned;
  excDupe += o.excDupe;
  excMapq += o.excMapq;
  excBaseq += o.excBaseq;
  excOverlap += o.excOverlap;
  excOffTarget += o.excOffTarget;
}

// Folds the depth vectors of one contig into the run histograms, then erases them. depth gathers
// everything at or above the cap in its last bin, whereas fullDepth is uncapped because the
// fold-80 search needs true depths. levels is cumulative: a depth of 25 raises the counters for 1,
// 2, 10 and 20.
void TargetMetric::flushContigCoverage(const std::string& contig) {
  const size_t cap = static_cast<size_t>(options.coverageCap);
  for (auto it = coverage.begin(); it != coverage.end();) {
    const TargetCoverage& c = it->second;
    if (!c.contig || *c.contig != contig) {
      ++it;
      continue;
    }
    // The lookup creates the entry even when no depth was stored. That marks the target as seen,
    // so computeCoverageStatistics doesn't count it a second time as a target without coverage.
    int64_t& sum = targetSums[it->first];
    bool positive = false;
    if (!c.depth.empty()) {
      int64_t s = 0;
      for (int16_t d : c.depth) {
        s += d;
        positive = positive || d > 0;
      }
      sum = s;
    }
    if (positive) {
      countedPositions += static_cast<int64_t>(c.depth.size());
      for (int16_t d16 : c.depth) {
        const size_t d = static_cast<size_t>(d16);
        if (d >= fullDepth.size()) fullDepth.resize(d + 1, 0);
        ++fullDepth[d];
        ++depth[std::min(d, cap)];
        depthSum += d16;
        for (int l = 0; l < 8; ++l)
          if (static_cast<int>(d) >= kLevels[l]) ++levels[l];
      }
    } else {
      // Without a covered position the target's full length goes to depth zero. It is left out of
      // fullDepth, so the fold-80 percentile is taken over targets that have coverage.
      ++zeroCoverageTargets;
      depth[0] += it->first->end - it->first->start;
    }
    it = coverage.erase(it);
  }
}

// Turns raw counts into ratios and must run once per run, after the last merge: it divides the exc
// fields in place and adds to running totals, so a second call would distort both. With no reads
// it returns at once and the ratios keep their values. Each ratio is guarded by its denominator
// and otherwise stays as it was.
void TargetMetric::computeCoverageStatistics() {
  if (totalReads == 0) return;
  const double total = static_cast<double>(totalReads);
  pctPfReads = static_cast<double>(pfReads) / total;
  pctPfUqReads = static_cast<double>(pfUniqueReads) / total;
  if (pfUniqueReads > 0) pctPfUqReadsAligned = static_cast<double>(pfUqReadsAligned) / static_cast<double>(pfUniqueReads);
  const int64_t S = onBaitBases + nearBaitBases, U = S + offBaitBases;
  if (U > 0) {
    pctSelectedBases = static_cast<double>(S) / static_cast<double>(U);
    pctOffBait = static_cast<double>(offBaitBases) / static_cast<double>(U);
  }
  if (S > 0) onBaitVsSelected = static_cast<double>(onBaitBases) / static_cast<double>(S);
  if (baitSet.baitTerritory > 0) {
    meanBaitCoverage = static_cast<double>(onBaitBases) / static_cast<double>(baitSet.baitTerritory);
    // Compares the share of bases on baits with the share of the genome the baits take up. If half
    // the bases are on baits covering 1% of the genome, the result is 0.5 / 0.01 = 50.
    if (baitSet.genomeSize > 0 && U > 0)
      foldEnrichment = (static_cast<double>(onBaitBases) / static_cast<double>(U)) /
                       (static_cast<double>(baitSet.baitTerritory) / static_cast<double>(baitSet.genomeSize));
  }
  // The dump has to precede the flush below, which erases the depth vectors it prints. Starts are
  // printed one higher because the stored ones count from zero.
  if (getenv("debugDump")) {
    for (const auto& [target, c] : coverage) {
      int64_t sum = 0;
      for (int16_t d : c.depth) sum += d;
      if (c.depth.empty() || sum <= 0) continue;
      std::string line = (c.contig ? *c.contig : std::string()) + ":" + std::to_string(target->start + 1) + "-" +
                         std::to_string(target->end) + ":" + std::to_string(sum) + ":";
      for (size_t k = 0; k < c.depth.size(); ++k) line += (k ? ", " : "") + std::to_string(c.depth[k]);
      line += '\n';
      fputs(line.c_str(), stderr);
    }
  }
  if (pfBasesAligned > 0) {
    const double a = static_cast<double>(pfBasesAligned);
    excDupe /= a;
    excMapq /= a;
    excBaseq /= a;
    excOverlap /= a;
    excOffTarget /= a;
  }
  // The last contig has no successor whose arrival in merge would flush it, so its depth is folded
  // in here.
  if (currentContig) {
    flushContigCoverage(*currentContig);
    currentContig = nullptr;
  }
  // Targets that no merged read reached have no entry in targetSums. They are added here as
  // uncovered, so the percentages rest on the full target list.
  for (const auto& [name, list] : targets)
    for (const IntervalListEntry& target : list) {
      ++targetTotal;
      territoryCounted += target.end - target.start;
      if (!targetSums.count(&target)) {
        ++zeroCoverageTargets;
        depth[0] += target.end - target.start;
      }
    }
  if (countedPositions > 0 && baitSet.targetTerritory > 0)
    meanTargetCoverage = static_cast<double>(depthSum) / static_cast<double>(baitSet.targetTerritory);
  if (!fullDepth.empty()) {
    int64_t all = 0;
    for (int64_t c : fullDepth) all += c;
    // Finds the lowest depth at which at least 20% of the counted positions have been passed, and
    // divides the mean by it. With 1000 positions the threshold is 200; if the running count
    // reaches that at depth 15 and the mean is 30, the penalty is 2. A percentile at depth zero
    // leaves fold80 unchanged, which avoids dividing by zero.
    const int64_t threshold = std::max<int64_t>(0, static_cast<int64_t>(std::floor(0.2 * static_cast<double>(all))));
    int64_t run = 0;
    for (size_t i = 0; i < fullDepth.size(); ++i) {
      run += fullDepth[i];
      if (run >= threshold) {
        if (i > 0) fold80 = meanTargetCoverage / static_cast<double>(i);
        break;
      }
    }
  }
  if (targetCount > 0 && targetTotal > 0)
    zeroCvgTargetsPct = static_cast<double>(zeroCoverageTargets) / static_cast<double>(targetTotal);
  if (territoryCounted > 0)
    for (int l = 0; l < 8; ++l) pctTargetBases[l] = static_cast<double>(levels[l]) / static_cast<double>(territoryCounted);
  // Sorts target length and summed depth into bins of whole GC percent, so a fraction of 0.416
  // falls into bin 42. A target without a GC value is treated as 50%.
  int64_t territory[101] = {}, covered[101] = {};
  for (const auto& [name, list] : targets) {
    auto gc = baitSet.gc.find(name);
    for (size_t i = 0; i < list.size(); ++i) {
      const double f = gc != baitSet.gc.end() && i < gc->second.size() ? gc->second[i] : 0.5;
      const size_t bin = static_cast<size_t>(std::clamp(std::round(f * 100), 0.0, 100.0));
      territory[bin] += list[i].end > list[i].start ? list[i].end - list[i].start : 0;
      auto s = targetSums.find(&list[i]);
      if (s != targetSums.end()) covered[bin] += s->second;
    }
  }
  double T = 0, V = 0;
  for (int i = 0; i <= 100; ++i) {
    T += static_cast<double>(territory[i]);
    V += static_cast<double>(covered[i]);
  }
  for (int i = 0; i <= 100; ++i) {
    // Compares a bin's share of coverage with its share of territory. A bin with 4% of the
    // territory but 1% of the coverage gives d = -3 and adds 3 to the dropout; bin 50 counts on
    // both sides.
    const double d = (static_cast<double>(covered[i]) / V - static_cast<double>(territory[i]) / T) * 100;
    // Written as a negation so that NaN is skipped too. It arises from 0 / 0 when nothing is
    // covered, and would otherwise spoil both sums.
    if (!(d < 0)) continue;
    if (i <= 50) atDropout += -d;
    if (i >= 50) gcDropout += -d;
  }
}

// ---------------------------------------------------------------- library size and penalties

int64_t librarySizeFromPairs(int64_t n, int64_t c) {
  // Estimates the number of distinct molecules X from n pairs of which c are unique, by solving c
  // / X = 1 - exp(-n / X). Without duplicates (n equal to c) the equation has no finite solution,
  // so 0 is returned for "no estimate". For n = 1000 and c = 800 the result is about 2150.
  if (n - c <= 0 || n <= 0) return 0;
  const double N = static_cast<double>(n), C = static_cast<double>(c);
  auto f = [&](double x) { return C / x - 1 + std::exp(-N / x); };
  double m = 1, M = 100;
  // The search works on multiples of C. At 1 the function is positive, and the upper bound grows
  // tenfold until it turns negative, so that the root lies between the two.
  while (f(C * M) >= 0) {
    M *= 10;
    if (!std::isfinite(M)) return 0;
  }
  // Halving the interval 40 times narrows it well beyond what the result needs. A positive value
  // means the guess is still too small.
  for (int i = 0; i < 40; ++i) {
    const double r = (m + M) / 2, u = f(C * r);
    if (u == 0) break;
    if (u > 0)
      m = r;
    else
      M = r;
  }
  return sat_cast<int64_t>(C * (m + M) / 2);
}

// Estimates how many aligned bases must be sequenced per base of target coverage to reach the goal
// depth. It returns 0 when there is no library size and -1 when the goal can't be met or computed.
// It reads fold80, so computeCoverageStatistics must have run before.
double hsPenaltyForCoverage(int64_t librarySize, const BaitSetInfo& baitSet, const TargetMetric& m, double goal) {
  if (librarySize <= 0) return 0;
  const double L = static_cast<double>(librarySize);
  const double mean = baitSet.targetTerritory > 0 ? static_cast<double>(m.onTargetFromPairBases) /
                                                        static_cast<double>(baitSet.targetTerritory)
                                                  : 0.0;
  const double onTarget = m.pfUqBasesAligned > 0 ? static_cast<double>(m.onTargetBases) / static_cast<double>(m.pfUqBasesAligned)
                                                 : 0.0;
  const double F = m.fold80, P = static_cast<double>(m.pfSelectedPairs), Q = static_cast<double>(m.pfSelectedUniquePairs);
  // G is how many times the present unique coverage is needed, raised by the fold-80 factor for
  // uneven depth. A goal of 20 at a mean of 10 with a factor of 1.5 gives 3.
  const double G = mean > 0 ? goal / mean * F : 0.0;
  // Duplicates become more frequent with more sequencing, so starting at x = G yields too little
  // when G is above 1 and too much when it is below. This sets the first direction of the search.
  bool up = mean > 0 && G >= 1;
  double step = 1, x = G, N = 0;
  bool converged = false;
  for (int i = 0; i < 10000; ++i) {
    N = P * x;
    // v is the growth in unique pairs expected from x times the present sequencing. It can't
    // exceed L / Q, so a small library never comes near a high G; the loop then runs out and the
    // result is -1.
    const double v = (1 - std::exp(-N / L)) * L / Q;
    if (std::fabs(v - G) <= 0.001 * G) {
      converged = true;
      break;
    }
    // Each overshoot reverses the direction and halves the step, which closes in on the solution
    // without bounds being known beforehand.
    if ((v > G && up) || (v < G && !up)) {
      step /= 2;
      up = !up;
    }
    x = up ? x + step : x - step;
  }
  if (!converged) return -1;
  // The share of unique pairs at the sequencing depth found. With 0.8 unique, a fold-80 factor of
  // 1.5 and half the bases on target, the penalty is 1.25 * 1.5 * 2 = 3.75.
  const double unique = G * Q / N;
  if (x == -1 || N <= 0 || !(unique > 0) || onTarget <= 0) return -1;
  return (1 / unique) * F * (1 / onTarget);
}

// ---------------------------------------------------------------- hybrid-selection tables

void HsMetric::finalize() {
  // The order matters: the penalties read fold80, which is set here, and the library size, which
  // is computed just before them.
  computeCoverageStatistics();
  if (baitSet.baitTerritory > 0)
    baitDesignEfficiency = static_cast<double>(baitSet.targetTerritory) / static_cast<double>(baitSet.baitTerritory);
  if (pfBases > 0) {
    pctUsableBasesOnBait = static_cast<double>(onBaitBases) / static_cast<double>(pfBases);
    pctUsableBasesOnTarget = static_cast<double>(onTargetBases) / static_cast<double>(pfBases);
  }
  hsLibrarySize = librarySizeFromPairs(pfSelectedPairs, pfSelectedUniquePairs);
  for (int i = 0; i < 6; ++i) hsPenalty[i] = hsPenaltyForCoverage(hsLibrarySize, baitSet, *this, kPenaltyGoals[i]);
}

// The column order must match the order of the values appended in getTextOutputs, as nothing else
// links them. The trailing tab corresponds to the one written after each value in the row.
void HsMetric::getTitles(std::vector<std::string>& titles) const {
  titles.assign(
      {"BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
       "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\tPF_BASES_ALIGNED\t"
       "PF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\tPCT_SELECTED_BASES\t"
       "PCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\tPCT_USABLE_BASES_ON_BAIT\t"
       "PCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\tPCT_EXC_DUPE\tPCT_EXC_MAPQ\tPCT_EXC_BASEQ\t"
       "PCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\tPCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\t"
       "PCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\tPCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\t"
       "PCT_TARGET_BASES_100X\tHS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\t"
       "HS_PENALTY_50X\tHS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t",
       "coverage\tcount\tbaseq_count"});
}

void HsMetric::getTextOutputs(std::vector<std::vector<std::string>>& lines) const {
  std::string row = baitSet.name + "\t";
  auto integer = [&](int64_t v) { row += std::to_string(v) + "\t"; };
  auto value = [&](double v) { row += real(v) + "\t"; };
  integer(baitSet.genomeSize);
  integer(baitSet.baitTerritory);
  integer(baitSet.targetTerritory);
  value(baitDesignEfficiency);
  integer(totalReads);
  integer(pfReads);
  integer(pfUniqueReads);
  value(pctPfReads);
  value(pctPfUqReads);
  integer(pfUqReadsAligned);
  value(pctPfUqReadsAligned);
  integer(pfBasesAligned);
  integer(pfUqBasesAligned);
  integer(onBaitBases);
  integer(nearBaitBases);
  integer(offBaitBases);
  integer(onTargetBases);
  for (double v : {pctSelectedBases, pctOffBait, onBaitVsSelected, meanBaitCoverage, meanTargetCoverage,
                   pctUsableBasesOnBait, pctUsableBasesOnTarget, foldEnrichment, zeroCvgTargetsPct, excDupe, excMapq,
                   excBaseq, excOverlap, excOffTarget, fold80})
    value(v);
  for (double v : pctTargetBases) value(v);
  integer(hsLibrarySize);
  for (double v : hsPenalty) value(v);
  value(atDropout);
  value(gcDropout);
  // A row pairs two independent histograms: the positions with depth d, and the bases with quality
  // d. Both vectors have coverageCap + 1 elements, so one index serves both.
  std::vector<std::string> table2;
  for (size_t d = 0; d < depth.size(); ++d)
    table2.push_back(std::to_string(d) + "\t" + std::to_string(depth[d]) + "\t" + std::to_string(baseQual[d]));
  lines.assign({{row}, table2});
}

ReadMetrics* HsMetricBuilder::create() const {
  return new HsMetric(options, baitSet, targets, targetCount, baits, baitCount);
}

// ---------------------------------------------------------------- algorithm

HsMetricAlgo::HsMetricAlgo(const AlgoContext& ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
  // Parses the options, loads the intervals, then fills the builder before an accumulator is
  // created from it. When help is requested it returns early, with no output opened and no metric
  // registered.
  OptionSet opts;
  opts.addTable(kOptions);
  if (metricHelp(opts, metricUsage("--targets_list targets --baits_list baits \\\n         hs_metrics.txt"))) return;
  auto builder = std::make_unique<HsMetricBuilder>();
  TargetMetricOptions& o = builder->options;
  const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
  std::string targetsPath, baitsPath;
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, static_cast<char>(c)));
    const char* v = optarg ? optarg : "";
    switch (index) {
      case 0: targetsPath = v; break;
      case 1: baitsPath = v; break;
      case 2:
        if (strcasecmp(v, "true") == 0)
          o.clipOverlappingReads = true;
        else if (strcasecmp(v, "false") == 0)
          o.clipOverlappingReads = false;
        else
          throw InvalidArgument(name + ": clip_overlapping_reads possible values: {true, false} ");
        break;
      case 3: o.minMapQual = optionInt(name, "min_map_qual", v, 0, 255); break;
      case 4: o.minBaseQual = optionInt(name, "min_base_qual", v, 0, 255); break;
      case 5:
        try {
          o.coverageCap = static_cast<int16_t>(optionInt(name, "coverage_cap", v, 0, 32767));
        } catch (const InvalidArgument&) {
          throw InvalidArgument(name + ": coverage_cap should be between 0 and 32767");
        }
        break;
    }
  }
  checkOutputArgs(argc, argv, optind);
  if (targetsPath.empty() && baitsPath.empty())
    throw InvalidArgument(name + ": missing options --targets_list and --baits_list");
  // A single list serves as both baits and targets. The bait set name below then comes from that
  // same file.
  if (targetsPath.empty()) targetsPath = baitsPath;
  if (baitsPath.empty()) baitsPath = targetsPath;
  output.open(outputPath, name + ": ");
  fputs(line.c_str(), output.stream());
  fputc('\n', output.stream());
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ctx.reference->getContigs(contigs, byName);
  auto load = [&](const std::string& path, std::unique_ptr<IntervalList>& list, ContigIntervalMap& map) {
    list = std::make_unique<IntervalList>();
    // A line naming a contig the reference lacks is refused at that line.
    list->knownContigs = &byName;
    if (!list->open(path.c_str())) throw InvalidArgument(name + ": cannot open interval list file " + path);
    // byName is local to this constructor while the list is kept by the algorithm, so the pointer
    // is cleared before it can dangle.
    list->knownContigs = nullptr;
    list->normalize();
    if (!list->getEntries(map) || map.empty()) throw InvalidArgument(name + ": invalid interval list file " + path);
  };
  load(targetsPath, targetList, builder->targets);
  load(baitsPath, baitList, builder->baits);
  builder->targetCount = static_cast<int64_t>(targetList->entryCount);
  builder->baitCount = static_cast<int64_t>(baitList->entryCount);
  if (targetList->checkContigs(contigs) != 1)
    throw RuntimeError(name + ": the contigs in target list don't match the reference");
  if (baitList->checkContigs(contigs) != 1)
    throw RuntimeError(name + ": the contigs in baits list don't match the reference");
  BaitSetInfo& info = builder->baitSet;
  info.name = baitsPath;
  // The name is the file name without its last extension: "lists/exome.v2.txt" first becomes
  // "lists/exome.v2" and then "exome.v2".
  if (const size_t dot = info.name.rfind('.'); dot != std::string::npos) info.name.resize(dot);
  if (const size_t slash = info.name.rfind('/'); slash != std::string::npos) info.name = info.name.substr(slash + 1);
  for (const Contig& contig : contigs) info.genomeSize += contig.length;
  for (const auto& [contig, list] : builder->targets)
    for (const IntervalListEntry& e : list) info.targetTerritory += e.end - e.start;
  for (const auto& [contig, list] : builder->baits)
    for (const IntervalListEntry& e : list) info.baitTerritory += e.end - e.start;
  std::string bases;
  for (const auto& [contig, list] : builder->targets) {
    if (list.empty()) continue;
    std::vector<double>& gc = info.gc[contig];
    // The vector runs parallel to the interval list, and computeCoverageStatistics reads it by the
    // same index. Intervals that are empty or lie beyond the contig end keep 0.5 and so fall into
    // the middle bin.
    gc.assign(list.size(), 0.5);
    auto it = byName.find(contig);
    const Locus length = it == byName.end() ? 0 : contigs[static_cast<size_t>(it->second)].length;
    for (size_t i = 0; i < list.size(); ++i) {
      const Locus s = std::min(list[i].start, length), e = std::min(list[i].end, length);
      if (s >= e) continue;
      bases.assign(e - s, '\0');
      const int got = ctx.reference->getSequence(contig.c_str(), s, e, bases.data());
      if (got < 0) throw RuntimeError("cannot fetch ref in contig " + contig);
      int64_t n = 0;
      for (char base : bases) n += base == 'G' || base == 'C' || base == 'g' || base == 'c';
      // The divisor is the length after clipping to the contig, and bases other than G and C,
      // including N, count in it: 54 of 120 bases give 0.45.
      gc[i] = static_cast<double>(n) / static_cast<double>(e - s);
    }
  }
  // The run-wide accumulator must be created before the builder pointer is moved away, which
  // leaves it null. The move doesn't relocate the builder itself, so the addresses of its maps
  // stay the same.
  auto* run = new HsMetric(builder->options, builder->baitSet, builder->targets, builder->targetCount, builder->baits,
                           builder->baitCount);
  factories.push_back(std::move(builder));
  metrics.emplace_back(run);
}

namespace {
TemplateAlgoBuilder<HsMetricAlgo> hsMetricBuilder("HsMetricAlgo", "HsMetricAlgo");
}  // namespace
