// CIGARs of the candidate haplotypes of a multi-k-mer assembly: each is
// placed over the whole reference window and added to the result set.
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/smithwaterman.h"
#include "base/logger.h"

namespace {

using SMITHWATERMAN::Parameters;
using SMITHWATERMAN::SWPairwiseAlignment;
using SMITHWATERMAN::SWPairwiseAlignmentResult;

// Scoring for the first placement of a haplotype that lacks an anchor at one or both ends. The
// object is built once, on the first call, and shared by reference afterwards.
const Parameters& localParams() {
  static const Parameters p(1, -4, -6, -1);
  return p;
}
// Scoring for alignments expected to span a given stretch from its start: the refit of a dangling
// haplotype inside its placed range, and haplotypes anchored at both ends.
const Parameters& refitParams() {
  static const Parameters p(200, -150, -260, -11);
  return p;
}

// One alignment of alt against ref with the given strategy; result.offset
// below 0 when there is none.
void alignWith(SMITHWATERMAN::OVERHANG_STRATEGY s, const Parameters& p, const char* ref, int refLen, const char* alt,
               int altLen, SWPairwiseAlignmentResult& result) {
  // The result is cleared first so that an offset or CIGAR from an earlier alignment can't be
  // taken for this one.
  result.reset();
  SWPairwiseAlignment sw(s);
  sw.align(result, ref, refLen, alt, altLen, p);
}

// Clipped bases at the front, 0 for an empty CIGAR or one that starts with another operation.
int leadingClip(const Cigar& c) { return !c.empty() && c.op(0) == BAM_CSOFT_CLIP ? int(c.len(0)) : 0; }
// The size test keeps a CIGAR made of a single soft clip from being counted at both ends:
// leadingClip() reports it, this returns 0.
int trailingClip(const Cigar& c) {
  return c.size() > 1 && c.op(c.size() - 1) == BAM_CSOFT_CLIP ? int(c.len(c.size() - 1)) : 0;
}

// The k-mers of [s, s + n) found among the soft-clip k-mers: (distinct
// k-mers of the window, how many are found).
std::pair<size_t, size_t> windowCover(const std::string& b, size_t s, size_t n, int k,
                                      const std::set<long unsigned int>& sc) {
  // A set, so a k-mer repeated in the window counts once. Callers test the two numbers for
  // equality: 10 distinct and 10 found means the window is fully covered, 10 and 9 means it is
  // not.
  std::set<long unsigned int> w;
  AssemblerBase::getKmerHashs(b.data() + s, int(n), k, w);
  size_t found = 0;
  for (long unsigned int h : w) found += sc.count(h);
  return {w.size(), found};
}

// A record without a name counts as a read; the name is tested for null before strcmp sees it.
bool isReadSegment(const GRAPH::ReadSequence& r) {
  return !r.isRef && !(r.name && strcmp(r.name, "activeAllele") == 0);
}

}  // namespace

// A function-local static, so the logger exists from its first use on, whatever the order in which
// other statics are set up.
Logger& hcAssemblerLogger() {
  static Logger logger("HCAssembler");
  return logger;
}

// Gathers the k-mers around the places where reads leave their anchored part [anchorStart,
// anchorEnd). computeCigar() uses them to judge whether the ends of a dangling haplotype are
// backed by clipped read sequence. The set is added to, not cleared.
void AssemblerBase::collectSoftClipKmers(const GRAPH::ReadSequenceList& reads, int k, std::set<long unsigned int>& out,
                                         uint32_t debugFlags) {
  const bool dbg = debugFlags & 4;
  for (const GRAPH::ReadSequence& r : reads.sequences) {
    // A record of k bases or fewer is skipped, so one of exactly k bases adds nothing.
    if (r.stop - r.start <= k) continue;
    if (r.start < r.anchorStart) {
      // The window reaches k bases into the anchored part so that k-mers crossing the clip border
      // are included. With start 0, anchorStart 10, stop 100 and k 25 it is 0-35.
      int s = r.start, e = std::min(r.stop, r.anchorStart + k);
      if (e - s >= k) AssemblerBase::getKmerHashs(r.bases + s, e - s, k, out);
      if (dbg)
        fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d head soft clip seq : %.*s\n", r.name, r.start, r.stop,
                r.anchorStart, r.anchorEnd, k, std::max(0, e - s), r.bases + s);
    }
    if (r.anchorEnd < r.stop) {
      // Mirror image of the head: the window begins k bases before anchorEnd, but not before the
      // record itself.
      int s = std::max(r.start, r.anchorEnd - k), e = r.stop;
      if (e - s >= k) AssemblerBase::getKmerHashs(r.bases + s, e - s, k, out);
      if (dbg)
        fprintf(stderr, "seq %s (%d-%d) sc(%d-%d) K %d tail soft clip seq : %.*s\n", r.name, r.start, r.stop,
                r.anchorStart, r.anchorEnd, k, std::max(0, e - s), r.bases + s);
    }
  }
}

// Turns a soft clip at either end into a match when at least half of its bases, rounded down,
// agree with the reference right beside the alignment. On entry offset is the reference position
// of the first aligned base, clip excluded. cigar and offset are changed together, and the return
// value tells whether either end was converted.
bool AssemblerBase::recoverDanglingEnds(const char* ref, int refLen, const std::string& bases, Cigar& cigar,
                                        int& offset, bool debug) {
  bool changed = false;
  const int L0 = leadingClip(cigar);
  // The clipped bases need L0 reference bases in front of the alignment; without that room the
  // clip stays.
  if (L0 > 0 && L0 <= offset) {
    int match = 0;
    for (int j = 0; j < L0; ++j) match += ref[offset - L0 + j] == bases[size_t(j)];
    if (debug) fprintf(stderr, "recover dangling_head sc len %d match %d \n", L0, match);
    // Integer division: a clip of 5 bases needs 2 agreeing ones.
    if (match >= L0 / 2) {
      Cigar c;
      c.add(BAM_CMATCH, uint32_t(L0));
      for (size_t i = 1; i < cigar.size(); ++i) c.add(cigar[i]);
      cigar.swap(c);
      // The match now begins L0 bases earlier. With offset 40 and 5S60M the result is offset 35
      // and 65 matched bases, so the end stays at 100 and the tail step below works on the same
      // stop either way.
      offset -= L0;
      changed = true;
    }
  }
  const int L1 = trailingClip(cigar);
  if (L1 > 0) {
    const int stop = offset + cigar.getReferenceLength();
    ASM_CHECK(stop <= refLen);
    // Same room test at the other end: a clip that would run past the reference is left alone.
    if (stop + L1 <= refLen) {
      int match = 0;
      for (int j = 0; j < L1; ++j) match += ref[stop + j] == bases[bases.size() - size_t(L1) + size_t(j)];
      if (debug) fprintf(stderr, "recover dangling_tail sc len %d match %d \n", L1, match);
      if (match >= L1 / 2) {
        Cigar c;
        for (size_t i = 0; i + 1 < cigar.size(); ++i) c.add(cigar[i]);
        c.add(BAM_CMATCH, uint32_t(L1));
        cigar.swap(c);
        changed = true;
      }
    }
  }
  return changed;
}

// Works in three stages: find dangling haplotypes whose ends lack soft-clip support, place each
// dangling haplotype on the reference, then align what is left in one batch against the full
// window. The bases in haps serve as working state: they are padded to full length, or cleared to
// take a haplotype out of the batch, so callers must not expect them unchanged.
void AssemblerBase::computeCigar(const GRAPH::ReadSequenceList& reads, std::vector<HaplotypeInfo>& haps,
                                 AssemblyResultSet& out, const Haplotype& ref, int k, bool recoverMiddleSc,
                                 int maxDangling, int minUniqueSupport, int debugFlags) {
  const bool dbg = debugFlags & 4;
  const int refLen = int(ref.length);
  const size_t n = haps.size();
  auto anchored = [](const HaplotypeInfo& h) { return h.is_start && h.is_end; };
  // The k-mer work below is needed only for haplotypes missing a start or end anchor, so it is
  // skipped when there are none.
  bool anyDangling = false;
  for (const HaplotypeInfo& h : haps) anyDangling |= !anchored(h);

  std::set<long unsigned int> softClipKmers;
  std::vector<bool> unsupported(n, false);
  std::vector<int> uniqueSupport(n, 0);
  if (anyDangling && maxDangling >= 1) {
    collectSoftClipKmers(reads, k, softClipKmers, uint32_t(debugFlags));
    bool marked = false;
    for (size_t i = 0; i < n; ++i) {
      const HaplotypeInfo& h = haps[i];
      if (h.isRef || anchored(h)) continue;
      const int len = int(h.bases.size());
      // U is the number of k-mer positions examined at each end, and U + k - 1 bases hold that
      // many. With maxDangling 10, k 25 and 100 bases, U is 10 and the window 34 bases. As U is at
      // most len - k, the window is shorter than the haplotype and both substrings stay in range.
      const int U = std::min(maxDangling, len - k);
      // With k bases or fewer there is no window to test, so the haplotype is marked without one.
      if (U < 1) {
        unsupported[i] = marked = true;
        continue;
      }
      const size_t w = size_t(U + k - 1);
      auto head = windowCover(h.bases, 0, w, k, softClipKmers);
      auto tail = windowCover(h.bases, h.bases.size() - w, w, k, softClipKmers);
      // Both ends must miss at least one k-mer; full cover at a single end is enough to stay
      // unmarked.
      if (head.first != head.second && tail.first != tail.second) unsupported[i] = marked = true;
    }
    // Counts, for marked haplotypes, the reads that no other candidate explains. A read counts
    // only if its segment lies in exactly one marked haplotype and in no unmarked one, with the
    // reference and anchored haplotypes among the unmarked.
    if (marked) {
      for (const GRAPH::ReadSequence& r : reads.sequences) {
        if (!isReadSegment(r)) continue;
        std::string_view seg(r.bases + r.start, size_t(std::max(0, r.stop - r.start)));
        int inMarked = 0, inOther = 0;
        size_t which = 0;
        // The scan stops as soon as the read can't be unique: at the first unmarked haplotype or
        // the second marked one.
        for (size_t i = 0; i < n && inOther == 0 && inMarked < 2; ++i) {
          if (haps[i].bases.find(seg) == std::string::npos) continue;
          if (unsupported[i]) {
            ++inMarked;
            which = i;
          } else {
            ++inOther;
          }
        }
        if (inMarked == 1 && inOther == 0) ++uniqueSupport[which];
      }
    }
  }

  std::vector<std::pair<const char*, int>> batch;
  for (size_t i = 0; i < n; ++i) {
    HaplotypeInfo& hi = haps[i];
    if (hi.isRef) {
      // The reference haplotype gets a single match over the window, which holds only if its
      // length equals that of ref.
      if (ref.length != hi.bases.size()) {
        fprintf(stderr, "refHaplotype.length() %d != hi.bases.size() %d\n", int(ref.length), int(hi.bases.size()));
        fprintf(stderr, "%.*s\n%s\n", refLen, ref.bases, hi.bases.c_str());
        asm_check_failed("refHaplotype.length() == hi.bases.size()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
      }
      Cigar c;
      c.add(BAM_CMATCH, uint32_t(ref.length));
      Haplotype h(hi.bases.data(), hi.bases.size(), ref.loc, true, hi.score, c);
      out.add(&h);
      continue;
    }
    // Anchored haplotypes need no placement and go to the batch with their bases as they are.
    if (anchored(hi)) continue;
    // A dangling haplotype: place it on the reference first.
    const int len = int(hi.bases.size());
    // These stay false when maxDangling is below 1, which leads to the plain local alignment
    // further down.
    bool useClip = false, headCov = false, tailCov = false;
    if (maxDangling >= 1) {
      const int U = std::min(maxDangling, len - k);
      if (U < 1) {
        unsupported[i] = true;
      } else {
        const size_t w = size_t(U + k - 1);
        auto head = windowCover(hi.bases, 0, w, k, softClipKmers);
        auto tail = windowCover(hi.bases, hi.bases.size() - w, w, k, softClipKmers);
        headCov = head.first == head.second;
        tailCov = tail.first == tail.second;
        if (dbg) {
          fprintf(stderr, "dangling_hashs %d join_hash_cnt %d head_sc %c\n", int(head.first), int(head.second),
                  headCov ? 't' : 'f');
          fprintf(stderr, "dangling_hashs %d join_hash_cnt %d tail_sc %c\n", int(tail.first), int(tail.second),
                  tailCov ? 't' : 'f');
        }
      }
      // Clipped overhangs are chosen only for a haplotype with neither end covered but enough
      // reads of its own. One too short for a window keeps both cover flags false, so its read
      // count alone decides.
      useClip = !headCov && !tailCov && unsupported[i] && uniqueSupport[i] >= minUniqueSupport;
    }
    Cigar cigar;
    SWPairwiseAlignmentResult res(&cigar);
    // With overhangs kept as clips, recoverDanglingEnds() gets a chance to turn them back into
    // matches. It may lower res.offset, so the position is read only after this block.
    if (useClip) {
      alignWith(SMITHWATERMAN::CLIP_OVERHANGS, localParams(), ref.bases, refLen, hi.bases.data(), len, res);
      if (res.offset >= 0) recoverDanglingEnds(ref.bases, refLen, hi.bases, cigar, res.offset, dbg);
    } else {
      alignWith(SMITHWATERMAN::LOCAL, localParams(), ref.bases, refLen, hi.bases.data(), len, res);
    }
    int P = res.offset;
    if (dbg)
      fprintf(stderr, "DanglingHap %s (%c,%c)(%c,%d) align to ref at %d, cigar %s, matching score (%d)\n",
              hi.bases.c_str(), headCov ? 't' : 'f', tailCov ? 't' : 'f', unsupported[i] ? 't' : 'f',
              uniqueSupport[i], P, cigar.toString().c_str(), res.score);
    if (P < 0 || cigar.empty()) {
      if (dbg) fprintf(stderr, "DanglingHap %s failed to aligned to ref has negtive start (%d)\n", hi.bases.c_str(), P);
      // Empty bases are the mark by which the batch stage leaves a haplotype out.
      hi.bases.clear();
      continue;
    }
    // The haplotype is placed on the half-open reference range [P, e).
    const int e = P + cigar.getReferenceLength();
    ASM_CHECK(e <= refLen);
    // A soft clip away from the reference ends.
    bool middleClip = false;
    for (size_t j = 0; j < cigar.size(); ++j) {
      // A clip that touches a reference end is not a middle clip: a leading one counts only if
      // reference bases lie before P, a trailing one only if some lie after e. So 5S at P = 0 is
      // ignored, while 5S at P = 40 counts.
      if (j == 0 && !(P > 0)) continue;
      if (j + 1 == cigar.size() && !(e < refLen)) continue;
      if (cigar.op(j) == BAM_CSOFT_CLIP) {
        middleClip = true;
        break;
      }
    }
    const int a = leadingClip(cigar), b = trailingClip(cigar);
    // Keeps the clipped bases instead of dropping them: the unclipped part is aligned again inside
    // [P, e), and the haplotype is added here rather than through the batch.
    if (middleClip && recoverMiddleSc) {
      Cigar refit;
      SWPairwiseAlignmentResult r2(&refit);
      alignWith(SMITHWATERMAN::OPEN_REF_END, refitParams(), ref.bases + P, e - P, hi.bases.data() + a, len - a - b, r2);
      // The refit must start at P and use up the whole range, or the clips and padding put around
      // it would no longer line up with the reference.
      if (r2.offset == 0 && refit.getReferenceLength() == e - P) {
        std::string nb;
        Cigar nc;
        // A side with a clip ends there, a side without one is padded with reference. With P 40, e
        // 240, refLen 300, a 5 and b 0 the CIGAR is 5S, the refit, then 60M.
        if (a > 0) {
          nc.add(BAM_CSOFT_CLIP, uint32_t(a));
        } else {
          nb.append(ref.bases, size_t(P));
          if (P > 0) nc.add(BAM_CMATCH, uint32_t(P));
        }
        // All bases go in, clipped ones included, because a soft clip still consumes haplotype
        // bases.
        nb.append(hi.bases, 0, size_t(len));
        for (uint32_t c : refit) nc.add(c);
        if (b > 0) {
          nc.add(BAM_CSOFT_CLIP, uint32_t(b));
        } else {
          nb.append(ref.bases + e, size_t(refLen - e));
          if (refLen > e) nc.add(BAM_CMATCH, uint32_t(refLen - e));
        }
        // The location covers only reference the CIGAR consumes: on a clipped side it stops at P
        // or e, on a padded side at the window border.
        GenomeLoc loc(ref.loc.start + (a > 0 ? P : 0), b > 0 ? ref.loc.start + e : ref.loc.stop, ref.loc.contigName);
        Haplotype h(nb.data(), nb.size(), loc, false, hi.score, nc);
        out.add(&h);
        if (dbg)
          fprintf(stderr, "DanglingHap %s realign to ref at range (%d, %d) and got %s\n", hi.bases.c_str(), P, e,
                  refit.toString().c_str());
      } else if (dbg) {
        fprintf(stderr, "DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                hi.bases.c_str(), P, e, r2.offset + P, r2.offset + P + refit.getReferenceLength());
      }
      // Cleared after success, since the haplotype is already in the result set, and also after a
      // failed refit, which drops it.
      hi.bases.clear();
      continue;
    }
    // Drop the clipped bases and pad with the reference to full length.
    std::string nb(ref.bases, size_t(P));
    // Together with the reference on both sides this gives a sequence running from window start to
    // window end, as the batch requires. With P 40, e 240, refLen 300 and 205 bases of which 5 are
    // clipped, the length is 40 + 200 + 60 = 300.
    nb.append(hi.bases, size_t(a), size_t(len - a - b));
    nb.append(ref.bases + e, size_t(refLen - e));
    hi.bases.swap(nb);
  }

  // batchOf[j] is the index in haps of batch entry j; it is needed because skipped haplotypes make
  // the two numberings differ.
  std::vector<size_t> batchOf;
  for (size_t i = 0; i < n; ++i) {
    if (haps[i].isRef || haps[i].bases.empty()) continue;
    // The batch holds bare pointers into the strings of haps, so those strings must not change
    // until the loop below is done.
    batch.push_back({haps[i].bases.data(), int(haps[i].bases.size())});
    batchOf.push_back(i);
  }
  if (batch.empty()) return;
  std::vector<Cigar> cigars = CigarUtils::computePaddedCigars(ref.bases, refLen, batch);
  if (batch.size() != cigars.size())
    asm_check_failed("altSeqs.size() == cigars.size()", __FILE__, __LINE__, __PRETTY_FUNCTION__);
  for (size_t j = 0; j < batch.size(); ++j) {
    const Cigar& c = cigars[j];
    const int rl = c.getReferenceLength();
    // Only CIGARs that consume the whole window are accepted, which is what makes ref.loc the
    // right location for the new haplotype.
    if (c.empty() || c.hasN() || rl < 30 || rl != refLen) continue;
    const HaplotypeInfo& hi = haps[batchOf[j]];
    Haplotype h(hi.bases.data(), hi.bases.size(), ref.loc, false, hi.score, c);
    out.add(&h);
    if (dbg) hcAssemblerLogger().write(Logger::kInfo, "Adding haplotype %s from graph with kmer %d", c.toString().c_str(), k);
  }
}

// Rebuilds the CIGAR from the bases themselves. Matching runs are kept, and everything between two
// matching bases is merged into one region, written as a match block plus a single insertion or
// deletion for the length difference. A region at either end becomes a soft clip. start is in the
// same coordinates as ref.loc.start, and both h.cigar and h.loc are replaced.
void AssemblerBase::normalizeHapCigar(const Haplotype& ref, Haplotype& h, int start) {
  const Cigar q = h.cigar;
  Cigar out;
  int r = start, hp = 0;
  int run = 0;
  // While a region is open, h0 and r0 hold its first haplotype and reference position; -1 means
  // none is open.
  int h0 = -1, r0 = -1;  // open difference region
  auto flushRun = [&]() {
    if (run > 0) out.add(BAM_CMATCH, uint32_t(run));
    run = 0;
  };
  // Does nothing if a region is already open, so neighbouring mismatches and gaps join it. The
  // pending run is written first to keep the operations in order.
  auto open = [&]() {
    if (h0 >= 0) return;
    flushRun();
    h0 = hp;
    r0 = r;
  };
  // Returns 0 outside the reference, which the comparison below treats as a mismatch.
  auto refBase = [&](int pos) -> char {
    long i = long(pos) - ref.loc.start;
    return i >= 0 && size_t(i) < ref.length ? ref.bases[i] : 0;
  };
  for (size_t i = 0; i < q.size(); ++i) {
    const uint32_t op = q.op(i);
    const int n = int(q.len(i));
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        for (int j = 0; j < n; ++j, ++r, ++hp) {
          const bool eq = size_t(hp) < h.length && refBase(r) == h.bases[hp] && refBase(r) != 0;
          if (!eq) {
            open();
            continue;
          }
          if (h0 < 0) {
            ++run;
            continue;
          }
          // Close the region [h0, hp) x [r0, r).
          if (h0 == 0) {
            if (hp > 0) out.add(BAM_CSOFT_CLIP, uint32_t(hp));
            start = r;
          } else {
            // For 10M2D10M with a mismatch right after the deletion, lr is 3 and lh is 1, so the
            // region becomes 1M2D and a match run of 9 follows. A lone mismatch has lr = lh = 1
            // and stays a match block.
            const int lr = r - r0, lh = hp - h0;
            const int m = std::min(lr, lh);
            if (m > 0) out.add(BAM_CMATCH, uint32_t(m));
            if (lh < lr) out.add(BAM_CDEL, uint32_t(lr - lh));
            if (lh > lr) out.add(BAM_CINS, uint32_t(lh - lr));
          }
          h0 = r0 = -1;
          // The base that closed the region is itself a match and opens the next run.
          run = 1;
        }
        flushRun();
        break;
      case BAM_CINS:
      case BAM_CSOFT_CLIP:
        if (n > 0) open();
        hp += n;
        break;
      case BAM_CDEL:
        if (n > 0) open();
        r += n;
        break;
      default:
        fprintf(stderr, "invalid orgCigar op %d in haplotype\n", int(op));
        asm_check_failed("false", __FILE__, __LINE__, __PRETTY_FUNCTION__);
    }
  }
  // A region still open at the end has no match after it. Its haplotype bases are clipped and its
  // reference bases dropped, so a trailing deletion disappears.
  if (h0 >= 0 && hp > h0) out.add(BAM_CSOFT_CLIP, uint32_t(hp - h0));
  h.cigar.swap(out);
  // Must follow the swap and the possible move of start, as the stop comes from the new CIGAR.
  h.loc = GenomeLoc(start, start + h.cigar.getReferenceLength(), ref.loc.contigName);
}

namespace {

// Best alignment found so far for one haplotype, over all targets tried. target is not owned; it
// points to the first haplotype of the result set or to one held in created. placed and givenUp
// both take the haplotype out of later rounds.
struct HapAlignState {
  const Haplotype* target = nullptr;
  Cigar cigar;
  int32_t score = 0, offset = -1, ref_end = -1, alt_end = -1;
  bool placed = false;
  bool givenUp = false;
};

}  // namespace

// Adds haplotypes one per round. Each round aligns the open ones to the current target, picks the
// one with the best score, writes it in reference coordinates and makes it the next target, so
// later haplotypes can align to a close relative instead of the reference. The result set must
// hold exactly one haplotype on entry.
void AssemblerBase::computeCigarIterative(std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out,
                                          const Haplotype& ref, int debugFlags) {
  const bool dbg = debugFlags & 4;
  ASM_CHECK_IN(out.haplotypes.size() == 1, "assemblyResultSet.getHaplotypeCount() == 1");
  const Haplotype* target = out.haplotypes[0];
  const size_t n = haps.size();
  std::vector<HapAlignState> st(n);
  for (size_t i = 0; i < n; ++i) st[i].placed = haps[i].isRef;
  std::vector<std::unique_ptr<Haplotype>> created;
  std::vector<bool> accepted(n);

  // Each round that gets past the choice of best marks one haplotype as placed or given up, so the
  // loop ends. It returns when no open haplotype aligns to the current target; those remaining are
  // not added.
  for (;;) {
    if (dbg) {
      fputs("Align to hap :", stderr);
      target->printEvents(stderr, ref, false);
      fputc('\n', stderr);
    }
    accepted.assign(n, false);
    for (size_t i = 0; i < n; ++i) {
      HapAlignState& s = st[i];
      if (s.placed || s.givenUp) continue;
      const HaplotypeInfo& hi = haps[i];
      const bool anchored = hi.is_start && hi.is_end;
      Cigar c;
      SWPairwiseAlignmentResult res(&c);
      if (anchored)
        alignWith(SMITHWATERMAN::OPEN_REF_END, refitParams(), target->bases, int(target->length), hi.bases.data(),
                  int(hi.bases.size()), res);
      else
        alignWith(SMITHWATERMAN::LOCAL, localParams(), target->bases, int(target->length), hi.bases.data(),
                  int(hi.bases.size()), res);
      if (dbg)
        fprintf(stderr, "%s %lu %s align at %d, cigar %s, matching score (%d)\n", anchored ? "Hap" : "Dangling Hap",
                (unsigned long)i, hi.bases.c_str(), res.offset, c.toString().c_str(), res.score);
      if (res.offset < 0 || res.score < 0) {
        if (dbg)
          fprintf(stderr, "Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                  (unsigned long)i, hi.bases.c_str(), res.offset, res.score);
        continue;
      }
      if (c.empty()) continue;
      if (c.getReferenceLength() < 30) {
        if (dbg)
          fprintf(stderr, "Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                  (unsigned long)i, hi.bases.c_str(), c.toString().c_str(), c.getReferenceLength());
        continue;
      }
      // Puts dangling haplotypes behind anchored ones: a score of 250 becomes -999750, while an
      // accepted anchored score is at least 0.
      if (!anchored) res.score -= 1000000;
      // Set even when an older target keeps the better score, since the choice below is among
      // haplotypes that aligned in this round.
      accepted[i] = true;
      // Strictly greater, so on a tie the earlier target is kept.
      if (!s.target || res.score > s.score) {
        s.target = target;
        s.cigar = c;
        s.score = res.score;
        s.offset = res.offset;
        s.ref_end = res.ref_end;
        s.alt_end = res.alt_end;
      }
    }
    size_t best = n;
    for (size_t i = 0; i < n; ++i)
      if (accepted[i] && (best == n || st[i].score > st[best].score)) best = i;
    if (best == n) return;

    HapAlignState& s = st[best];
    const HaplotypeInfo& hi = haps[best];
    // The target that gave the best score, which need not be the one of this round.
    const Haplotype& T = *s.target;
    Cigar q = s.cigar;
    const int W = s.offset;
    const int qRef = q.getReferenceLength();
    const int a = leadingClip(q), b = trailingClip(q);
    if (!(hi.is_start && hi.is_end)) {
      Cigar refit;
      SWPairwiseAlignmentResult r2(&refit);
      const int len = int(hi.bases.size());
      // The unclipped part is aligned again within the target range [W, W + qRef), and must cover
      // all of it to be used.
      alignWith(SMITHWATERMAN::OPEN_REF_END, refitParams(), T.bases + W, qRef, hi.bases.data() + a, len - a - b, r2);
      if (r2.offset != 0 || refit.getReferenceLength() != qRef) {
        if (dbg)
          fprintf(stderr,
                  "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range (%d,%d)\n",
                  int(best), hi.bases.c_str(), T.loc.contigName ? T.loc.contigName : "", T.loc.start, T.loc.stop,
                  T.cigar.toString().c_str(), W, W + qRef, r2.offset + W, r2.offset + W + refit.getReferenceLength());
        // The target is unchanged here, so the next round repeats the alignments without this
        // haplotype.
        s.givenUp = true;
        continue;
      }
      if (dbg)
        fprintf(stderr,
                "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                int(best), hi.bases.c_str(), T.loc.contigName ? T.loc.contigName : "", T.loc.start, T.loc.stop,
                T.cigar.toString().c_str(), W, W + qRef, refit.toString().c_str(), a, b);
      Cigar nq;
      if (a > 0) nq.add(BAM_CSOFT_CLIP, uint32_t(a));
      for (uint32_t c : refit) nq.add(c);
      if (b > 0) nq.add(BAM_CSOFT_CLIP, uint32_t(b));
      q.swap(nq);
    }
    // Bases and CIGAR against the target, spanning it where not clipped.
    std::string bases;
    Cigar c;
    // With no leading clip the target's own bases fill the front. For W 30, qRef 200 and a target
    // of 300 bases without clips, the CIGAR is 30M, q, then 70M.
    if (a == 0) {
      bases.append(T.bases, size_t(W));
      if (W > 0) c.add(BAM_CMATCH, uint32_t(W));
    }
    bases += hi.bases;
    for (uint32_t op : q) c.add(op);
    if (b == 0) {
      const int restStart = W + qRef;
      const int rest = int(T.length) - restStart;
      if (rest > 0) {
        bases.append(T.bases + restStart, size_t(rest));
        c.add(BAM_CMATCH, uint32_t(rest));
      }
    }
    int start;
    Cigar onRef;
    // Against the reference the CIGAR is already in reference terms. Otherwise it describes the
    // haplotype relative to T and has to be combined with T's own CIGAR.
    if (&T == out.haplotypes[0] || T.isRef) {
      onRef = c;
      start = ref.loc.start + (a > 0 ? W : 0);
    } else {
      start = T.loc.start + CigarUtils::projectCigar(c, T.cigar, a > 0 ? W : 0, onRef);
    }
    // The bases are copied because the local string ends with this round. Start and stop are equal
    // for now; normalizeHapCigar() sets the real range, so it has to run before the haplotype is
    // added.
    std::unique_ptr<Haplotype> h(Haplotype::makeOwned(
        bases.data(), bases.size(), GenomeLoc(start, start, ref.loc.contigName), false, s.score * 0.001, onRef));
    normalizeHapCigar(ref, *h, start);
    out.add(h.get());
    s.placed = true;
    if (dbg) {
      fprintf(stderr, "Add haplotype %d : ", int(best));
      h->printEvents(stderr, ref, false);
      fputc('\n', stderr);
    }
    target = h.get();
    // Moving the pointer does not move the haplotype, so target and the target fields in st stay
    // valid until the function returns.
    created.push_back(std::move(h));
  }
}
