/*
 * Decides which candidate breakends and insertions become output records, and scores and writes
 * them. The settle functions either write candidates at once or, in pair-end mode, turn them into
 * position ranges for the read-pair counting. The resolve and recheck functions later go through
 * the candidates with the counters filled. Both ways share one protocol: a candidate is used only
 * while both its breakpoints are available, and taking it consumes them, so the first candidate in
 * map and list order wins. Called positions recorded on the way feed the distance tests of the
 * recheck passes.
 */
#include "algo/TNsv/TNsv/ConnectedBnds.h"

#include <algorithm>
#include <cstdlib>

#include "readdata/fahandle.h"

namespace tnsv {

namespace {

constexpr uint32_t kMargin = 100;  // extra reach of side-'R' windows
constexpr double kCalled = 30;     // score of a called position and the lines' threshold

int sideIndex(const PointMtStruct& p) { return p.side == 'L' ? 0 : 1; }

// The support must be above zero, since it is the divisor.
double meanMapq(const PointMtStruct& p) {
  return static_cast<double>(p.mapqSum) / static_cast<double>(p.support);
}

// The reference base at 1-based position pos, or fallback.
char refBase(FAHandle* ref, const char* contig, uint32_t pos, char fallback) {
  // Without a reference, at position 0, or when the lookup yields nothing, the caller's base is
  // used. The lookup takes a 0-based half-open interval, so position 5 is read as [4, 5).
  if (!ref || pos == 0) return fallback;
  char b = 0;
  if (ref->getSequence(contig, pos - 1, pos, &b) <= 0) return fallback;
  return b;
}

// The widest window tells how far before a read a range that covers it can start.
void raise(uint32_t& widest, const Window& w) { widest = std::max(widest, w.upper - w.lower); }

BndFeatures breakendFeatures(const BNDIndex& f, int32_t tumorReads, int32_t normalReads, int64_t calledDistance) {
  const PointMtStruct& A = *f.bpA;
  const PointMtStruct& B = *f.bpB;
  BndFeatures ft;
  ft.meanMapq[0] = meanMapq(A), ft.meanMapq[1] = meanMapq(B);
  ft.anchorLen[0] = A.anchorLen, ft.anchorLen[1] = B.anchorLen;
  ft.flankA = static_cast<int32_t>(f.flankA), ft.flankB = static_cast<int32_t>(f.flankB);
  ft.normalReads = normalReads;
  ft.tumorReads = tumorReads;
  ft.calledDistance = calledDistance;
  // Distances enter negated, so nearer ends give the larger value: positions 5000 and 5300 give
  // -300. Ends on different contigs have no distance.
  ft.pairDistance = f.contigA == f.contigB ? -std::llabs(static_cast<int64_t>(f.posA) - static_cast<int64_t>(f.posB))
                                           : kNoDistance;
  ft.support[0] = static_cast<int32_t>(A.support), ft.support[1] = static_cast<int32_t>(B.support);
  ft.shift = f.shift;
  return ft;
}

InsFeatures insertionFeatures(const BNDIndex& f, const int32_t tumorReads[2], const int32_t normalReads[2],
                              int64_t leftCalled, int64_t rightCalled) {
  const PointMtStruct& A = *f.bpA;
  const PointMtStruct& B = *f.bpB;
  InsFeatures ft;
  ft.meanMapq[0] = meanMapq(A), ft.meanMapq[1] = meanMapq(B);
  ft.anchorLen[0] = A.anchorLen, ft.anchorLen[1] = B.anchorLen;
  ft.clipLen[0] = A.clipLen, ft.clipLen[1] = B.clipLen;
  ft.support[0] = static_cast<int32_t>(A.support), ft.support[1] = static_cast<int32_t>(B.support);
  ft.tumorReads[0] = tumorReads[0], ft.tumorReads[1] = tumorReads[1];
  ft.normalReads[0] = normalReads[0], ft.normalReads[1] = normalReads[1];
  ft.leftCalled = leftCalled, ft.rightCalled = rightCalled;
  // Unlike the breakend's pairDistance, this one is not negated.
  ft.positionDistance = std::llabs(static_cast<int64_t>(A.pos) - static_cast<int64_t>(B.pos));
  return ft;
}

// The REF fallback of an insertion: bpA's base at clipLen for side 'L', the
// complement of its last base otherwise.
char insertionOwnBase(const PointMtStruct& p) {
  if (p.side == 'L') return ownBase(p);
  // Indexing "TGCA" with the 2-bit base gives the complement directly, so code 0 (A) becomes T.
  return "TGCA"[baseAt(p.bases, static_cast<int64_t>(p.clipLen) + p.anchorLen - 1)];
}

// The line of a taken insertion; its position becomes a called position of
// both sides when record.
void writeInsertion(const BNDIndex& f, double s, double passScore, bool record, CalledPositions& called,
                    const SvOutput& out, FAHandle* ref, const std::vector<const Contig*>& contigs, int& insCounter) {
  const PointMtStruct& A = *f.bpA;
  const PointMtStruct& B = *f.bpB;
  const uint32_t P = f.posA;
  const char* contig = contigs[f.contigA]->name;
  if (record) {
    ++called.side[sideIndex(A)][contig][P];
    ++called.side[sideIndex(B)][contig][P];
  }
  const char rb = refBase(ref, contig, P, insertionOwnBase(A));
  // Reads that do not support the insertion, summed over both breakpoints: depths 30 and 28 with
  // supports 10 and 12 give 36. The sum is widened to signed 64 bits so it can go below zero, and
  // is then cut off at 0 when written.
  const int refCount = static_cast<int>(static_cast<int64_t>(A.depth) + B.depth - A.support - B.support);
  // A negative score is written as 0. The writer returns the next counter value, which must be
  // stored for the following record.
  insCounter = writeInsertionRecord(out, contig, static_cast<int>(P), rb, s > 0 ? s : 0, passScore,
                                    std::max(0, refCount), static_cast<int>(A.support + B.support), insCounter);
}

// The two lines of a taken pair; its ends become called positions when record.
void writeBreakend(const BNDIndex& f, double s, double passScore, bool record, CalledPositions& called,
                   const SvOutput& out, FAHandle* ref, const std::vector<const Contig*>& contigs, uint32_t& bndCounter) {
  const PointMtStruct& A = *f.bpA;
  const PointMtStruct& B = *f.bpB;
  const char* cA = contigs[f.contigA]->name;
  const char* cB = contigs[f.contigB]->name;
  // The ends are recorded under their own sides, because calledDistance looks for the opposite
  // side only.
  if (record) {
    ++called.side[sideIndex(A)][cA][f.posA];
    ++called.side[sideIndex(B)][cB][static_cast<uint32_t>(f.posB)];
  }
  const char r1 = refBase(ref, cA, f.posA, ownBase(A));
  const char r2 = refBase(ref, cB, static_cast<uint32_t>(f.posB), ownBase(B));
  bndCounter = writeBreakendPair(out, A.side == 'L', B.side == 'R', f.gapSeqA, f.gapSeqB, cA, cB,
                                 static_cast<int>(f.posA), s, passScore, f.posB, r1, r2, static_cast<int>(A.support),
                                 static_cast<int>(A.depth), static_cast<int>(B.support), static_cast<int>(B.depth),
                                 bndCounter);
}

}  // namespace

// Half-open reach of a breakpoint: p = 1000 gives [979, 1499) for 'L' and [399, 1019) for 'R'.
// Small p is set to 0 first, since the unsigned subtraction would wrap.
Window breakendWindow(char side, uint32_t p) {
  if (side == 'L') return {p <= 20 ? 0 : p - 21, p + 499};
  const uint32_t back = 501 + kMargin;
  return {p <= back - 1 ? 0 : p - back, p + 19};
}

// Differs from the breakend window on side 'R' by one position: p = 1000 gives [400, 1020). The
// width is still 620.
Window insertionWindow(char side, uint32_t p) {
  if (side == 'L') return {p <= 20 ? 0 : p - 21, p + 499};
  const uint32_t back = 500 + kMargin;
  return {p <= back - 1 ? 0 : p - back, p + 20};
}

// The base at the junction, complemented for side 'R'; T falls under the default case.
char ownBase(const PointMtStruct& p) {
  const char b = "ACGT"[baseAt(p.bases, p.clipLen)];
  if (p.side == 'L') return b;
  switch (b) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'A';
  }
}

Ranges settleBreakendPairs(const PartnerMap& partners, GroupList& groups, int32_t pairendMode, const QualScore& score,
                           CalledPositions& called, const SvOutput& out, FAHandle* ref, uint32_t& widest,
                           const std::vector<const Contig*>& contigs, uint32_t& bndCounter) {
  Ranges ranges;
  widest = 0;
  for (const auto& [name, inner] : partners)
    for (const auto& [key, list] : inner)
      for (const BNDIndex* f : list) {
        PointMtStruct& A = *f->bpA;
        PointMtStruct& B = *f->bpB;
        // Checked at each candidate's turn, because one handled earlier may have consumed a
        // breakpoint or its group.
        if (!available(A, groups) || !available(B, groups)) continue;
        if (pairendMode != 0) {
          const Window wa = breakendWindow(A.side, A.pos), wb = breakendWindow(B.side, B.pos);
          // Breakpoints of different sides go to row 0, where the mates lie on opposite strands;
          // two of the same side go to row 1.
          const int row = (A.side == 'L') != (B.side == 'R') ? 1 : 0;
          // Only A's window is indexed, and B's window travels along as the range the mate must
          // fall in. The entry keeps the pointer f, so the partners must outlive the ranges.
          ranges.rows[row][sideIndex(A)][f->contigA][wa.lower].push_back({wa.upper, wb.lower, wb.upper, f});
          raise(widest, wa);
          continue;
        }
        // Without pair-end mode no counting follows, so the candidate is taken at once.
        consume(A, groups);
        consume(B, groups);
        // No pairs were counted, so the largest int stands for the tumor reads and 0 for the
        // normal ones.
        const BndFeatures ft = breakendFeatures(*f, 2147483647, 0, kNoDistance);
        const double s = bndScore(score, ft, false);
        writeBreakend(*f, s, kCalled, reaches(s, kCalled), called, out, ref, contigs, bndCounter);
      }
  return ranges;
}

void settleInsertions(const InsertionMap& insertions, int32_t pairendMode, const SvOutput& out, GroupList& groups,
                      CalledPositions& called, Ranges& ranges, const QualScore& score, int& insCounter,
                      FAHandle* ref, uint32_t& widest, const std::vector<const Contig*>& contigs) {
  for (const auto& [name, inner] : insertions)
    for (const auto& [key, list] : inner)
      for (const BNDIndex& f : list) {
        PointMtStruct& A = *f.bpA;  // side 'L'
        PointMtStruct& B = *f.bpB;  // side 'R'
        if (!available(A, groups) || !available(B, groups)) continue;
        const uint32_t P = f.posA;
        if (pairendMode != 0) {
          // Both windows are laid around the insertion's own position, not around the positions of
          // the two breakpoints.
          const Window wa = insertionWindow(A.side, P), wb = insertionWindow(B.side, P);
          // Each side is indexed, so reads from either flank find the same candidate. The address
          // of f is stored, so the insertion lists must not be changed while the ranges are in
          // use.
          ranges.rows[2][sideIndex(A)][f.contigA][wa.lower].push_back({wa.upper, wb.lower, wb.upper, &f});
          ranges.rows[2][sideIndex(B)][f.contigA][wb.lower].push_back({wb.upper, wa.lower, wa.upper, &f});
          raise(widest, wa);
          raise(widest, wb);
          continue;
        }
        consume(A, groups);
        consume(B, groups);
        const int32_t all[2] = {2147483647, 2147483647}, none[2] = {0, 0};
        const double sc = insScore(score, insertionFeatures(f, all, none, kNoDistance, kNoDistance));
        writeInsertion(f, sc, kCalled, reaches(sc, kCalled), called, out, ref, contigs, insCounter);
      }
}

// Looks for the nearest called position of the opposite side: for 'L' a called 'R' at or after
// pos, otherwise a called 'L' at or before it. With pos 700, a called 'R' at 900 gives 200 for
// 'L', and a called 'L' at 500 gives 200 for 'R'. Finding none gives 2147483647, which callers
// must tell apart from a real distance.
int64_t calledDistance(const CalledPositions& called, char side, const std::string& contig, uint32_t pos) {
  constexpr int64_t kNone = 2147483647;
  const auto& m = called.side[side == 'L' ? 1 : 0];
  auto it = m.find(contig);
  if (it == m.end()) return kNone;
  const std::map<uint32_t, uint32_t>& at = it->second;
  if (side == 'L') {
    auto q = at.lower_bound(pos);
    return q == at.end() ? kNone : static_cast<int64_t>(q->first) - pos;
  }
  // upper_bound finds the first position beyond pos, so the entry before it is the last one at or
  // before pos; at begin there is none.
  auto q = at.upper_bound(pos);
  if (q == at.begin()) return kNone;
  return static_cast<int64_t>(pos) - std::prev(q)->first;
}

namespace {

bool bothAvailable(const BNDIndex& f, const GroupList& groups) {
  return available(*f.bpA, groups) && available(*f.bpB, groups);
}

// Taking either breakpoint also blocks the other members of its group, because they share one
// availability byte.
void take(const BNDIndex& f, GroupList& groups) {
  consume(*f.bpA, groups);
  consume(*f.bpB, groups);
}

// A same-contig pair of one 'L' and one 'R' breakpoint within the insert
// size reach.
bool shortEvent(const ResolveContext& c, const BNDIndex& f) {
  if (f.contigA != f.contigB) return false;
  const PointMtStruct& A = *f.bpA;
  const PointMtStruct& B = *f.bpB;
  const bool lr = A.side == 'L' && B.side == 'R';
  const bool rl = A.side != 'L' && B.side != 'R';
  if (!lr && !rl) return false;
  // Lp and Rp are the positions of the 'L' and the 'R' breakpoint, whichever of A and B holds
  // them.
  const int64_t Lp = lr ? A.pos : B.pos, Rp = lr ? B.pos : A.pos;
  // The limit depends on the order of the two. With isizeMargin 500, minGap 0 and maxGap 1000, an
  // 'R' at or before the 'L' may be up to 1500 away, an 'R' after it up to 500.
  if (Rp <= Lp) return Lp - Rp <= static_cast<int64_t>(c.isizeMargin) + c.maxGap;
  return Rp - Lp <= static_cast<int64_t>(c.isizeMargin) - c.minGap;
}

// Passes 1 and 5: counters used, no called distance.
double pairScore(const ResolveContext& c, const BNDIndex& f) {
  return bndScore(c.score,
                  breakendFeatures(f, static_cast<int32_t>(f.readCounts[0]), static_cast<int32_t>(f.readCounts[1]),
                                   kNoDistance),
                  c.fullShiftWeight);
}

}  // namespace

// Short events are taken even without tumor pairs but are not recorded as called positions. Others
// need at least one tumor pair, and those without stay available for the recheck.
void resolveBreakends(ResolveContext& c, const PartnerMap& partners) {
  for (const auto& [name, inner] : partners)
    for (const auto& [key, list] : inner)
      for (const BNDIndex* f : list) {
        if (!bothAvailable(*f, c.groups)) continue;
        bool record = true;
        if (shortEvent(c, *f))
          record = false;
        else if (f->readCounts[0] == 0)
          continue;  // for pass 3
        take(*f, c.groups);
        const double s = pairScore(c, *f);
        // Writing does not depend on minScore here; the minimum decides only whether the ends
        // become called positions.
        writeBreakend(*f, s, c.passScore, record && reaches(s, c.minScore), c.called, c.out, c.ref, c.contigs,
                      c.bndCounter);
      }
}

// Gives breakends without tumor pairs a second chance when one end lies near a called position of
// the opposite side. It must run after the passes that record those positions.
void recheckBreakends(ResolveContext& c, const PartnerMap& partners) {
  for (const auto& [name, inner] : partners)
    for (const auto& [key, list] : inner)
      for (const BNDIndex* f : list) {
        if (!bothAvailable(*f, c.groups) || f->readCounts[0] != 0) continue;
        int64_t d = calledDistance(c.called, f->bpA->side, c.contigs[f->contigA]->name, f->posA);
        // End A is tried first, and B only when A is too far away. d ends up as the distance that
        // passed, so the score uses the end that qualified.
        if (d >= c.recheckDistance) {
          d = calledDistance(c.called, f->bpB->side, c.contigs[f->contigB]->name, static_cast<uint32_t>(f->posB));
          if (d >= c.recheckDistance) continue;
        }
        take(*f, c.groups);
        const double s = bndScore(c.score, breakendFeatures(*f, 0, 0, -d), c.fullShiftWeight);
        // Not recorded, so a breakend taken here cannot bring in further ones by its own position.
        writeBreakend(*f, s, c.passScore, false, c.called, c.out, c.ref, c.contigs, c.bndCounter);
      }
}

// The candidates proposed by read pairs need no support or distance test here, only two
// breakpoints that are still available.
void resolveBreakendsPass2(ResolveContext& c, const PartnerMap& pairBnd) {
  for (const auto& [name, inner] : pairBnd)
    for (const auto& [key, list] : inner)
      for (const BNDIndex* f : list) {
        if (!bothAvailable(*f, c.groups)) continue;
        take(*f, c.groups);
        writeBreakend(*f, pairScore(c, *f), c.passScore, false, c.called, c.out, c.ref, c.contigs, c.bndCounter);
      }
}

namespace {

// Passes 2 and 6: taken, scored with both counters, recorded when it
// reaches the minimum.
void takeInsertion(ResolveContext& c, const BNDIndex& f) {
  take(f, c.groups);
  const int32_t tumor[2] = {static_cast<int32_t>(f.flankA), static_cast<int32_t>(f.flankB)};
  const int32_t normal[2] = {static_cast<int32_t>(f.readCounts[0]), static_cast<int32_t>(f.readCounts[1])};
  const double s = insScore(c.score, insertionFeatures(f, tumor, normal, kNoDistance, kNoDistance));
  writeInsertion(f, s, c.passScore, reaches(s, c.minScore), c.called, c.out, c.ref, c.contigs, c.insCounter);
}

}  // namespace

void resolveInsertions(ResolveContext& c, const InsertionMap& insertions) {
  for (const auto& [name, inner] : insertions)
    for (const auto& [key, list] : inner)
      for (const BNDIndex& f : list) {
        if (!bothAvailable(f, c.groups)) continue;
        // Two or more normal reads over both strands, or too few tumor reads on either flank,
        // leave the insertion for the recheck. The sum is made in 64 bits so that it cannot wrap.
        if (static_cast<uint64_t>(f.readCounts[0]) + f.readCounts[1] >= 2 || f.flankA < c.minPairSupport ||
            f.flankB < c.minPairSupport)
          continue;
        takeInsertion(c, f);
      }
}

// Accepts insertions that resolveInsertions passed over when a called position makes up for
// missing reads. Normal reads neither block them nor enter the score, which is given zeros.
void recheckInsertions(ResolveContext& c, const InsertionMap& insertions) {
  for (const auto& [name, inner] : insertions)
    for (const auto& [key, list] : inner)
      for (const BNDIndex& f : list) {
        if (!bothAvailable(f, c.groups)) continue;
        const std::string contig = c.contigs[f.contigA]->name;
        // left: the nearest called 'L' at or before, right: the nearest called 'R' at or after
        const int64_t left = calledDistance(c.called, 'R', contig, f.posA);
        const int64_t right = calledDistance(c.called, 'L', contig, f.posA);
        // Each flank must qualify by itself, by reads or by distance. With a minimum of 10 and a
        // reach of 300, flankA = 12 passes on its reads and flankB = 3 passes if a called 'R' lies
        // 150 away.
        if (!((f.flankA >= c.minPairSupport || left < c.recheckDistance) &&
              (f.flankB >= c.minPairSupport || right < c.recheckDistance)))
          continue;
        take(f, c.groups);
        const int32_t tumor[2] = {static_cast<int32_t>(f.flankA), static_cast<int32_t>(f.flankB)};
        const int32_t none[2] = {0, 0};
        // A missing neighbor becomes kNoDistance; negating it like a real distance would turn it
        // into a very remote one.
        const auto dist = [](int64_t d) { return d == 2147483647 ? kNoDistance : -d; };
        const double s = insScore(c.score, insertionFeatures(f, tumor, none, dist(left), dist(right)));
        writeInsertion(f, s, c.passScore, false, c.called, c.out, c.ref, c.contigs, c.insCounter);
      }
}

// No support is tested here, because the minimum was already handed to pairInsertions when these
// candidates were formed.
void resolveInsertionsPass2(ResolveContext& c, const InsertionMap& pairIns) {
  for (const auto& [name, inner] : pairIns)
    for (const auto& [key, list] : inner)
      for (const BNDIndex& f : list)
        if (bothAvailable(f, c.groups)) takeInsertion(c, f);
}

}  // namespace tnsv
