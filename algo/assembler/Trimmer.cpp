/*
 * Cuts assembled haplotypes down to the stretch of reference around the events that overlap a
 * region. Both entry points, trim() and trimToEvents(), pool those events, turn them into an
 * active and an extended region in reference coordinates, and pass the result to finish(). The two
 * differ in padding: trim() uses one value for the whole event span, trimToEvents() asks
 * eventPadding() for each event. finish() may widen the extended region, then cuts each haplotype
 * through trimCigar() and appends the survivors. Without an overlapping event both return early
 * and leave their outputs as they were.
 */
#include "algo/assembler/Trimmer.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/AssemblyResultSet.h"

namespace {

// The events that count: the extra ones and every haplotype's, overlapping
// the region.
std::vector<Event> overlapping_events(const GenomeLoc& region, const Haplotype& ref,
                                      const std::vector<const Haplotype*>& haps, const std::vector<Event>& extra) {
  std::vector<Event> all(extra);
  for (const Haplotype* h : haps) h->getEvents(ref, all, 0);
  std::vector<Event> out;
  // Spans are half-open, so touching is not overlapping: for region [100, 200) an event [90, 100)
  // is dropped and [90, 101) is kept.
  for (const Event& e : all)
    if (e.loc.start < region.stop && e.loc.stop > region.start) out.push_back(e);
  return out;
}

// Lowest start that padding may reach: maxExtension before the region, but not below zero or the
// reference haplotype's start.
int32_t min_start(const Trimmer& t, const GenomeLoc& region, const Haplotype& ref) {
  return std::max(ref.loc.start, std::max(0, region.start - t.maxExtension));
}

int32_t max_stop(const Trimmer& t, const GenomeLoc& region, const Haplotype& ref) {
  return std::min(ref.loc.stop, region.stop + t.maxExtension);
}

// Cuts cigar to the reference window [alnStart, alnEnd) and gives the read
// span [readStart, readEnd) of the cut.
void trimCigar(const Cigar& cigar, int alnStart, int alnEnd, Cigar& out, int& readStart, int& readEnd) {
  // Window positions count from the haplotype's own start, not the contig's. For 10M2D10M and
  // window [5, 15) the cut is 5M2D3M and the read span [5, 13).
  out.clear();
  readStart = readEnd = -1;
  int refPos = 0, readPos = 0;
  for (size_t i = 0; i < cigar.size(); ++i) {
    uint32_t op = cigar.op(i);
    int len = int(cigar.len(i));
    // At refPos == alnEnd only a soft clip is still taken, so an insertion right at the window's
    // end stays out, while one right at its start goes in.
    if (!(refPos < alnEnd || (refPos == alnEnd && op == BAM_CSOFT_CLIP))) break;
    bool stop = false;
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
      case BAM_CDEL: {
        bool moves = op != BAM_CDEL;
        if (alnStart < refPos + len) {
          int inside = std::min(refPos + len, alnEnd) - std::max(refPos, alnStart);
          if (inside > 0) out.add(op, uint32_t(inside));
        }
        // Set once, by the operation holding alnStart. A deletion consumes no read bases, so the
        // span then starts at the next read base.
        if (readStart < 0 && alnStart >= refPos && alnStart < refPos + len)
          readStart = moves ? readPos + std::max(0, alnStart - refPos) : readPos;
        if (refPos + len >= alnEnd) readEnd = moves ? readPos + len - (refPos + len - alnEnd) : readPos;
        if (moves) readPos += len;
        refPos += len;
        break;
      }
      case BAM_CINS:
        if (refPos >= alnStart) out.append(op, uint32_t(len));
        readPos += len;
        break;
      case BAM_CSOFT_CLIP:
        if (i == 0) {
          // A leading clip belongs to the cut only when the window begins at the haplotype's
          // start. Setting readStart here keeps the first match from moving it past the clip.
          if (alnStart == 0) {
            out.append(op, uint32_t(len));
            readStart = 0;
          }
          readPos += len;
        } else {
          out.append(op, uint32_t(len));
          readEnd = readPos + len;
          // The break below leaves only the switch; this flag ends the loop.
          stop = true;
        }
        break;
      default:
        ASM_CHECK(0);
    }
    if (stop) break;
  }
  if (out.empty() || readStart < 0 || readEnd < 0)
    asm_check_failed("alnStart >= 0 && alnEnd >= 0", __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

inline bool is_indel(uint32_t op) { return op == BAM_CINS || op == BAM_CDEL; }

}  // namespace

void Trimmer::trim(const GenomeLoc& region, int maxPad, const Haplotype& ref,
                   const std::vector<const Haplotype*>& haps, const std::vector<Event>& extraEvents,
                   GenomeLoc& activeOut, GenomeLoc& extendedOut, std::vector<Haplotype*>& out, FILE* debug) const {
  std::vector<Event> events = overlapping_events(region, ref, haps, extraEvents);
  if (events.empty()) return;
  int32_t lo = events[0].loc.start, hi = events[0].loc.stop;
  bool indel = false;
  for (const Event& e : events) {
    // A single event that is not a substitution switches the padding of the whole span to
    // indelPadding.
    lo = std::min(lo, e.loc.start);
    hi = std::max(hi, e.loc.stop);
    if (e.type != Event::SUBSTITUTION) indel = true;
  }
  const int32_t eventStart = std::max(lo, ref.loc.start);
  const int32_t eventStop = std::min(hi, ref.loc.stop);
  const int32_t padding = indel ? indelPadding : snpPadding;
  // The outer min keeps the first event inside even when it starts before the extension limit.
  // With region start 1000, maxExtension 25 and a reference starting at 900, an indel at 1100
  // padded by 150 gives 975, not 950; an event starting at 960 gives 960.
  const int32_t paddedStart =
      std::min(eventStart, std::max(0, std::max(min_start(*this, region, ref), eventStart - padding)));
  const int32_t paddedStop = std::max(eventStop, std::min(eventStop + padding, max_stop(*this, region, ref)));

  GenomeLoc active = useEventSpan ? GenomeLoc(eventStart, eventStop, region.contigName)
                                  : GenomeLoc(paddedStart, paddedStop, region.contigName);
  active.start = std::max(active.start, region.start);
  active.stop = std::min(active.stop, region.stop);
  // The larger shortfall of the two sides is applied to both, capped by maxPad. Padded [975, 1251)
  // with active [1000, 1251) gives 25, so extended becomes [975, 1276).
  int32_t d = std::max({active.start - paddedStart, paddedStop - active.stop, 0});
  int32_t a = std::min(maxPad, d);
  GenomeLoc extended(std::max(0, active.start - a), active.stop + a, region.contigName);
  extended.start = std::max(extended.start, ref.loc.start);
  extended.stop = std::min(extended.stop, ref.loc.stop);
  activeOut = active;
  extendedOut = extended;
  finish(region, ref, haps, events, activeOut, extendedOut, out, debug);
}

int32_t Trimmer::eventPadding(const Event& e, const Haplotype& ref) const {
  if (e.type == Event::SUBSTITUTION) return snpPadding;
  // Positions outside the stored reference bases give a zero character, which ends a repeat run
  // instead of reading out of bounds.
  auto refBase = [&](long i) -> char {
    long k = i - ref.loc.start;
    return k >= 0 && size_t(k) < ref.length ? ref.bases[k] : '\0';
  };
  std::string refAllele, altAllele = e.altBases();
  for (long i = e.loc.start; i < e.loc.stop; ++i) refAllele += refBase(i);
  const std::string& longer = altAllele.size() >= refAllele.size() ? altAllele : refAllele;
  if (longer.size() < 2) return indelPadding;
  // Drops the first base as the anchor; the rest is the inserted or deleted sequence, whose repeat
  // unit is sought.
  const std::string P = longer.substr(1);
  const size_t W = P.size();
  // u becomes the shortest unit that divides P evenly, or all of P if none repeats: ATAT gives 2,
  // ATG gives 3.
  size_t u = W;
  for (size_t c = 1; c <= W / 2; ++c) {
    if (W % c) continue;
    bool periodic = true;
    for (size_t k = 0; k + c < W && periodic; ++k) periodic = P[k] == P[k + c];
    if (periodic) {
      u = c;
      break;
    }
  }
  // Bases of one allele after its anchor that follow P cyclically, going on
  // into the reference after the event when the whole allele matches.
  auto run = [&](const std::string& allele) {
    size_t d = allele.empty() ? 0 : allele.size() - 1;
    size_t n = 0;
    while (n < d && allele[n + 1] == P[n % u]) ++n;
    if (n == d) {
      for (long i = e.loc.stop; i < long(ref.loc.stop); ++i) {
        char b = refBase(i);
        if (b != P[(d + size_t(i - e.loc.stop)) % u]) break;
        ++n;
      }
    }
    return n;
  };
  size_t refRun = run(refAllele), altRun = run(altAllele);
  // Rounds down to whole units. Inserting AT after G, with event span just G and ATATATC
  // following, gives runs 6 and 8, hence strPadding + 8. If either allele lacks one whole unit,
  // the event counts as an ordinary indel.
  size_t uRef = refRun - refRun % u, uAlt = altRun - altRun % u;
  if (uRef && uAlt) return strPadding + int32_t(std::max(uRef, uAlt));
  return indelPadding;
}

void Trimmer::trimToEvents(const GenomeLoc& region, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                           const std::vector<Event>& extraEvents, GenomeLoc& activeOut, GenomeLoc& extendedOut,
                           std::vector<Haplotype*>& out, FILE* debug) const {
  std::vector<Event> events = overlapping_events(region, ref, haps, extraEvents);
  if (events.empty()) return;
  int32_t lo = events[0].loc.start, hi = events[0].loc.stop;
  // 64-bit, so that adding or subtracting the padding cannot overflow before the limits are
  // applied.
  int64_t padLo = int64_t(lo), padHi = int64_t(hi);
  for (const Event& e : events) {
    int32_t pad = eventPadding(e, ref);
    lo = std::min(lo, e.loc.start);
    hi = std::max(hi, e.loc.stop);
    // Each event carries its own padding, so a substitution near the edge is not widened by an
    // indel's larger value elsewhere.
    padLo = std::min(padLo, int64_t(e.loc.start) - pad);
    padHi = std::max(padHi, int64_t(e.loc.stop) + pad);
  }
  activeOut = GenomeLoc(std::max(region.start, lo), std::min(hi, region.stop), region.contigName);
  extendedOut = GenomeLoc(int32_t(std::max<int64_t>(min_start(*this, region, ref), padLo)),
                          int32_t(std::min<int64_t>(padHi, max_stop(*this, region, ref))), region.contigName);
  finish(region, ref, haps, events, activeOut, extendedOut, out, debug);
}

void Trimmer::finish(const GenomeLoc& region, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                     const std::vector<Event>& events, const GenomeLoc& activeOut, GenomeLoc& extendedOut,
                     std::vector<Haplotype*>& out, FILE* debug) const {
  GenomeLoc hapRegion = extendedOut;
  if (extendOverIndels || padByDeletions) {
    const int32_t r0 = ref.loc.start, r1 = ref.loc.stop;
    std::vector<bool> marked(size_t(std::max(0, r1 - r0)), false);
    if (extendOverIndels)
      for (const Event& e : events) {
        if (e.type == Event::SUBSTITUTION) continue;
        // Marks one base before the indel through its stop position, inclusive, so that a region
        // edge beside the indel also moves.
        for (int32_t p = std::max(e.loc.start - 1, r0); p <= e.loc.stop && p < r1; ++p) marked[size_t(p - r0)] = true;
      }
    auto isMarked = [&](int32_t p) { return p >= r0 && p < r1 && marked[size_t(p - r0)]; };
    // Moves both edges outward off marked bases; stop is exclusive, hence the test of stop - 1
    // too. A deletion [100, 103) marks 99 to 103, so a start of 101 becomes 98 and a stop of 102
    // becomes 105. Nothing moves when extendOverIndels is off.
    auto widen = [&](GenomeLoc& g) {
      while (isMarked(g.start) && g.start > r0) --g.start;
      while ((isMarked(g.stop) || isMarked(g.stop - 1)) && g.stop < r1) ++g.stop;
    };
    widen(extendedOut);
    hapRegion = extendedOut;
    if (padByDeletions) {
      int32_t m = 0;
      // Events are fetched again per haplotype because the pooled list no longer tells which
      // haplotype an event came from.
      for (const Haplotype* h : haps) {
        std::vector<Event> ev;
        h->getEvents(ref, ev, 0);
        int32_t sum = 0;
        for (const Event& e : ev)
          if (e.type == Event::DELETION)
            sum += std::min(e.loc.stop, region.stop) - std::max(e.loc.start, region.start);
        m = std::max(m, sum);
      }
      // Only the haplotype region grows by m; the extended region reported to the caller does not.
      // The new edges may land on another indel, so widen() runs again.
      hapRegion.start = std::max(hapRegion.start - m, r0);
      hapRegion.stop = std::min(hapRegion.stop + m, r1);
      widen(hapRegion);
    }
  }

  // The set both removes duplicates and fixes the output order. Of equal cuts the first in haps
  // stays, with its score and isRef flag.
  std::set<Haplotype*, HaplotypeLess> kept;
  for (const Haplotype* h : haps) {
    int32_t s = std::max(hapRegion.start, h->loc.start);
    int32_t e = std::min(hapRegion.stop, h->loc.stop);
    // Must come before trimCigar(), whose closing check fails for a window the haplotype does not
    // cover.
    if (s >= e) continue;
    Cigar cut;
    int readStart, readEnd;
    trimCigar(h->cigar, s - h->loc.start, e - h->loc.start, cut, readStart, readEnd);
    // Also discards cuts with an insertion right at the window's start, where readStart can
    // already lie past the inserted bases.
    if (is_indel(cut.op(0)) || is_indel(cut.op(cut.size() - 1))) continue;
    ASM_CHECK(readStart <= readEnd && size_t(readEnd) <= h->length);
    std::unique_ptr<Haplotype> t(Haplotype::makeOwned(h->bases + readStart, size_t(readEnd - readStart),
                                                      GenomeLoc(s, e, region.contigName), h->isRef, h->score, cut));
    // Ownership leaves the unique_ptr only on insertion, so a duplicate is freed here and the
    // caller owns what reaches out.
    if (kept.insert(t.get()).second) t.release();
  }
  // out may already hold haplotypes; the dump below covers only those added by this call.
  size_t first = out.size();
  out.insert(out.end(), kept.begin(), kept.end());

  if (debug && out.size() - first >= 2) {
    fprintf(debug, "after trim :\n");
    fprintf(debug, "active region %s\n", activeOut.toString().c_str());
    fprintf(debug, "extended active region %s\n", extendedOut.toString().c_str());
    fprintf(debug, "haplotype region %s\n", hapRegion.toString().c_str());
    for (size_t i = first; i < out.size(); ++i)
      if (out[i]->isRef) {
        fputs("refHaplotype : ", debug);
        out[i]->printEvents(debug, ref, false);
        fputc('\n', debug);
      }
    for (size_t i = first; i < out.size(); ++i) {
      fprintf(debug, "%d : ", int(i - first));
      out[i]->printEvents(debug, ref, false);
      fputc('\n', debug);
    }
  }
}
