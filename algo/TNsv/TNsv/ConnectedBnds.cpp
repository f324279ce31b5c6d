#include "algo/TNsv/TNsv/ConnectedBnds.h"

#include <algorithm>
#include <cstdlib>

#include "readdata/fahandle.h"

namespace tnsv {

namespace {

constexpr uint32_t kMargin = 100;  // extra reach of side-'R' windows
constexpr double kCalled = 30;     // score of a called position and the lines' threshold

int sideIndex(const PointMtStruct& p) { return p.side == 'L' ? 0 : 1; }

double meanMapq(const PointMtStruct& p) {
  return static_cast<double>(p.mapqSum) / static_cast<double>(p.support);
}

// The reference base at 1-based position pos, or fallback.
char refBase(FAHandle* ref, const char* contig, uint32_t pos, char fallback) {
  if (!ref || pos == 0) return fallback;
  char b = 0;
  if (ref->getSequence(contig, pos - 1, pos, &b) <= 0) return fallback;
  return b;
}

void raise(uint32_t& widest, const Window& w) { widest = std::max(widest, w.upper - w.lower); }

}  // namespace

Window breakendWindow(char side, uint32_t p) {
  if (side == 'L') return {p <= 20 ? 0 : p - 21, p + 499};
  const uint32_t back = 501 + kMargin;
  return {p <= back - 1 ? 0 : p - back, p + 19};
}

Window insertionWindow(char side, uint32_t p) {
  if (side == 'L') return {p <= 20 ? 0 : p - 21, p + 499};
  const uint32_t back = 500 + kMargin;
  return {p <= back - 1 ? 0 : p - back, p + 20};
}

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
        if (!available(A, groups) || !available(B, groups)) continue;
        if (pairendMode != 0) {
          const Window wa = breakendWindow(A.side, A.pos), wb = breakendWindow(B.side, B.pos);
          const int row = (A.side == 'L') != (B.side == 'R') ? 1 : 0;
          ranges.rows[row][sideIndex(A)][f->contigA][wa.lower].push_back({wa.upper, wb.lower, wb.upper, f});
          raise(widest, wa);
          continue;
        }
        consume(A, groups);
        consume(B, groups);
        BndFeatures ft;
        ft.meanMapq[0] = meanMapq(A), ft.meanMapq[1] = meanMapq(B);
        ft.anchorLen[0] = A.anchorLen, ft.anchorLen[1] = B.anchorLen;
        ft.flankA = static_cast<int32_t>(f->flankA), ft.flankB = static_cast<int32_t>(f->flankB);
        ft.normalReads = 0;
        ft.tumorReads = 2147483647;
        ft.calledDistance = kNoDistance;
        ft.pairDistance = f->contigA == f->contigB
                              ? -std::llabs(static_cast<int64_t>(f->posA) - static_cast<int64_t>(f->posB))
                              : kNoDistance;
        ft.support[0] = static_cast<int32_t>(A.support), ft.support[1] = static_cast<int32_t>(B.support);
        ft.shift = f->shift;
        const double s = bndScore(score, ft, false);
        const char* cA = contigs[f->contigA]->name;
        const char* cB = contigs[f->contigB]->name;
        if (reaches(s, kCalled)) {
          ++called.side[sideIndex(A)][cA][f->posA];
          ++called.side[sideIndex(B)][cB][static_cast<uint32_t>(f->posB)];
        }
        const char r1 = refBase(ref, cA, f->posA, ownBase(A));
        const char r2 = refBase(ref, cB, static_cast<uint32_t>(f->posB), ownBase(B));
        bndCounter = writeBreakendPair(out, A.side == 'L', B.side == 'R', f->gapSeqA, f->gapSeqB, cA, cB,
                                       static_cast<int>(f->posA), s, kCalled, f->posB, r1, r2,
                                       static_cast<int>(A.support), static_cast<int>(A.depth),
                                       static_cast<int>(B.support), static_cast<int>(B.depth), bndCounter);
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
          const Window wa = insertionWindow(A.side, P), wb = insertionWindow(B.side, P);
          ranges.rows[2][sideIndex(A)][f.contigA][wa.lower].push_back({wa.upper, wb.lower, wb.upper, &f});
          ranges.rows[2][sideIndex(B)][f.contigA][wb.lower].push_back({wb.upper, wa.lower, wa.upper, &f});
          raise(widest, wa);
          raise(widest, wb);
          continue;
        }
        consume(A, groups);
        consume(B, groups);
        InsFeatures ft;
        ft.meanMapq[0] = meanMapq(A), ft.meanMapq[1] = meanMapq(B);
        ft.anchorLen[0] = A.anchorLen, ft.anchorLen[1] = B.anchorLen;
        ft.clipLen[0] = A.clipLen, ft.clipLen[1] = B.clipLen;
        ft.support[0] = static_cast<int32_t>(A.support), ft.support[1] = static_cast<int32_t>(B.support);
        ft.tumorReads[0] = ft.tumorReads[1] = 2147483647;
        ft.leftCalled = ft.rightCalled = kNoDistance;
        ft.positionDistance = std::llabs(static_cast<int64_t>(A.pos) - static_cast<int64_t>(B.pos));
        const double s = insScore(score, ft);
        const int qual = s > 0 ? qualOf(s) : 0;
        const char* contig = contigs[f.contigA]->name;
        if (qual >= kCalled) {
          ++called.side[sideIndex(A)][contig][P];
          ++called.side[sideIndex(B)][contig][P];
        }
        const char rb = refBase(ref, contig, P, ownBase(A));
        const int refCount = static_cast<int>(static_cast<int64_t>(A.depth) + B.depth - A.support - B.support);
        insCounter = writeInsertionRecord(out, contig, static_cast<int>(P), rb, qual, kCalled, std::max(0, refCount),
                                          static_cast<int>(A.support + B.support), insCounter);
      }
}

}  // namespace tnsv
