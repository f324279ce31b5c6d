/*
 * Turns breakpoints whose texts agree into structural-variant lines or realignment candidates. An
 * inversion is checked from two sets of one or two breakpoints; a deletion, duplication or fusion
 * from one 'R' and one 'L' breakpoint. Both checks reject before changing any state; on agreement
 * they consume the breakpoints, append to ctx.used, and then write a line or, at low mapping
 * quality, queue a candidate. Breakpoints still available can have their clips dumped as FASTQ,
 * and the hit records must stay index for index with the selection until they are resolved.
 */
#include "algo/TNsv/TNsv/JunctionPairing.h"

#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/TNsv/BreakpointGroups.h"

namespace tnsv {

namespace {

// Y is laid with its first character under X[a]; a may be negative. Only the verdict is kept, not
// the overlap's extent.
bool differs(const std::string& X, const std::string& Y, int a) {
  int p, q, n;
  return overlapDiffers(X, Y, a, p, q, n);
}

// An absent breakpoint gives 0, so it falls below the limit of 5 used by the callers, like a
// poorly mapped one.
double meanMapq(const PointMtStruct* p) {
  return p ? static_cast<double>(p->mapqSum) / static_cast<double>(p->support) : 0.0;
}

// s from character b on (empty past its end).
std::string from(const std::string& s, int64_t b) {
  return b >= static_cast<int64_t>(s.size()) ? std::string() : s.substr(static_cast<size_t>(std::max<int64_t>(b, 0)));
}
// The first n characters of s (n clamped to [0, |s|]).
std::string head(const std::string& s, int64_t n) {
  return s.substr(0, static_cast<size_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(s.size()))));
}

// X equals Y over the shorter of the two lengths.
bool prefixAgrees(const std::string& X, const std::string& Y) {
  // An empty string agrees with everything, so a missing clip never rejects a pair.
  const size_t n = std::min(X.size(), Y.size());
  return X.compare(0, n, Y, 0, n) == 0;
}

std::string fullText(const PointMtStruct* p) {
  if (!p) return std::string();
  // An 'L' breakpoint has its clip before the anchored bases, an 'R' breakpoint after them; both
  // texts read left to right on the reference.
  return p->side == 'L' ? clippedText(*p) + anchoredText(*p) : anchoredText(*p) + clippedText(*p);
}

// The split in X lies after the 'R' anchor, the split in Y after the 'L' clip, hence the two
// different lengths.
JunctionSet junctionSet(const PointMtStruct* L, const PointMtStruct* R) {
  JunctionSet s;
  s.X = fullText(R);
  s.Y = fullText(L);
  s.a = R ? R->anchorLen : 0;
  s.c = L ? L->clipLen : 0;
  return s;
}

// d is the 'R' position minus the 'L' position within one set, so 0 to 10 means that the two
// anchored parts overlap slightly. An absent gap is never close.
struct Gap {
  bool present = false;
  int64_t d = 0;
  bool close() const { return present && d >= 0 && d <= 10; }
};

}  // namespace

// flag1 and flag2 say that a set consists of B[i] or B[j] alone; otherwise the next element joins
// it. False means nothing was consumed; true means the breakpoints are used up, even if no line or
// candidate came out. Availability is not tested here, unlike in pairRLBreakpoints.
bool checkInversionPair(PairingContext& ctx, std::vector<PointMtStruct>& B, size_t i, size_t j,
                        const std::string& contig, const char* type, bool flag1, bool flag2,
                        std::vector<SplitReadCandidate>& single, std::vector<SplitReadCandidate>& dbl, int64_t bound) {
  // 1. the two junction sets, each slot by side
  PointMtStruct *LA = nullptr, *RA = nullptr, *LB = nullptr, *RB = nullptr;
  // Each set holds at most one breakpoint per side, so two of the same side reject the pair.
  auto fill = [](PointMtStruct* p, PointMtStruct*& L, PointMtStruct*& R) {
    if (p->side == 'L') {
      if (L) return false;
      L = p;
    } else {
      if (R) return false;
      R = p;
    }
    return true;
  };
  if (!fill(&B[i], LA, RA)) return false;
  if (!flag1 && (i + 1 >= B.size() || !fill(&B[i + 1], LA, RA))) return false;
  if (!fill(&B[j], LB, RB)) return false;
  if (!flag2 && (j + 1 >= B.size() || !fill(&B[j + 1], LB, RB))) return false;
  if (flag1 && flag2 && B[i].side != B[j].side) return false;
  // 2. gaps
  Gap gA, gB;
  if (LA && RA) gA = {true, static_cast<int64_t>(RA->pos) - static_cast<int64_t>(LA->pos)};
  if (LB && RB) gB = {true, static_cast<int64_t>(RB->pos) - static_cast<int64_t>(LB->pos)};
  if ((gA.present && std::llabs(gA.d) > bound) || (gB.present && std::llabs(gB.d) > bound)) return false;
  // 3./4. junction texts
  std::string Q, R;
  int q = 0, r = 0;
  if (gA.close() && gB.close()) {
    const int64_t dA = gA.d, dB = gB.d;
    const std::string aLA = anchoredText(*LA), aLB = anchoredText(*LB), aRA = anchoredText(*RA),
                      aRB = anchoredText(*RB);
    const std::string cRA = clippedText(*RA), cRB = clippedText(*RB);
    // Past the inverted start's clip comes the right flank, so the reversed clip must match the
    // other set's 'L' anchor once its dB shared bases are skipped. The next check is the mirror
    // image.
    if (!prefixAgrees(revCompBases(clippedText(*LA)), from(aLB, dB))) return false;
    if (!prefixAgrees(revCompBases(clippedText(*LB)), from(aLA, dA))) return false;
    // The reversed clip must end where the shared bases begin. With an anchor of 60, dB = 4 and a
    // clip of 20, it is laid at 36 and ends at 56.
    if (differs(aRB, revCompBases(cRA), static_cast<int>((RB->anchorLen - dB) - static_cast<int64_t>(cRA.size()))))
      return false;
    if (differs(aRA, revCompBases(cRB), static_cast<int>((RA->anchorLen - dA) - static_cast<int64_t>(cRB.size()))))
      return false;
    // The dA shared bases are cut from the left flank and again from the inverted start below, so
    // both junctions split at the same trimmed points. An anchor of 100 with dA = 4 gives q = 96.
    q = static_cast<int>(RA->anchorLen - dA);
    Q = head(aRA, q) + revCompBases(head(aRB, RB->anchorLen - dB));
    r = static_cast<int>(LA->anchorLen - dA);
    R = revCompBases(from(aLA, dA)) + from(aLB, dB);
  } else {
    // Two full sets need at least one close gap; a set with a single breakpoint has no gap to
    // judge and is left to the text join.
    if (!gA.close() && !gB.close() && !flag1 && !flag2) return false;
    if (!joinInversionJunctions(junctionSet(LA, RA), junctionSet(LB, RB), Q, q, R, r)) return false;
  }
  // 5. used junctions
  ctx.used.push_back({Q, static_cast<uint32_t>(q)});
  ctx.used.push_back({R, static_cast<uint32_t>(r)});
  // 6. positions and mapping qualities
  const int64_t P1 = LA ? LA->pos : RA->pos;
  const int64_t P2 = (LB ? LB->endPos : RB->endPos) - int64_t(1);
  // A set is weak only if both its sides are below 5, so one well-mapped breakpoint is enough to
  // place that end.
  const double mA = meanMapq(LA), mA2 = meanMapq(RA), mB = meanMapq(LB), mB2 = meanMapq(RB);
  const bool weak1 = mA < 5 && mA2 < 5, weak2 = mB < 5 && mB2 < 5;
  // 7. consume
  for (PointMtStruct* p : {LA, RA, LB, RB})
    if (p) consume(*p, ctx.groups);
  // 8. support, coverage, REF base
  const uint32_t s = combinedSupport(ctx.groups, ctx.points, {LA, RA, LB, RB});
  // 50 loci on either side; near the contig start the window is cut at 0, so P = 30 gives [0, 80).
  auto window = [&](int64_t P) { return pileupMeans(ctx.pileups, ctx.tags, P < 50 ? 0 : P - 50, P + 50, contig); };
  const std::vector<float> cov1 = window(P1), cov2 = window(P2);
  const float c1 = coverageRatio(cov1), c2 = coverageRatio(cov2);
  char ref = 'N';
  if (LA) {
    const std::string a = anchoredText(*LA);
    if (!a.empty()) ref = a[0];
  } else {
    // LB is present here: without any 'L' breakpoint the join above has already failed. Its clip
    // is the inverted start reversed, so the complement of its last base is the first inverted
    // base.
    const std::string c = clippedText(*LB);
    if (!c.empty()) ref = complementBase(c.back());
  }
  // 9. a line
  if (!weak1 && !weak2) {
    const int64_t size = std::llabs(P2 - P1 + 1);
    if (size >= ctx.minSize && size <= ctx.maxSize)
      ctx.svCounter = writeImpreciseRecord(ctx.out, type, contig.c_str(), static_cast<int>(P1), static_cast<int>(P2),
                                           ctx.svCounter, ref, ctx.report, "=");
    // Also reached when the size is out of range: no line is written, but the breakpoints are
    // already consumed.
    return true;
  }
  // 10. a candidate for realignment
  SplitReadCandidate cand;
  cand.contig = contig;
  cand.groupReadCount = static_cast<int32_t>(s);
  cand.meanMapqA = mA, cand.meanMapqA2 = mA2, cand.meanMapqB = mB, cand.meanMapqB2 = mB2;
  cand.coverage1 = cov1, cand.coverage2 = cov2;
  cand.refBase = ref;
  // Undoes the inversion: each text joins a flank to its neighbouring inverted end in reference
  // orientation, firstJ around P1 with its split at q, secondJ around P2 with its split at restQ.
  const std::string firstJ = head(Q, q) + revCompBases(head(R, r));
  const std::string secondJ = revCompBases(from(Q, q)) + from(R, r);
  const int32_t restQ = static_cast<int32_t>(Q.size()) - q;
  if (weak1 && weak2) {
    cand.seq1 = firstJ, cand.seq2 = secondJ;
    cand.pos1 = static_cast<int32_t>(P1), cand.pos2 = static_cast<int32_t>(P2);
    cand.offset = q, cand.offset2 = restQ, cand.orient = 0;
    cand.covRatio1 = c1, cand.covRatio2 = c2;
    dbl.push_back(std::move(cand));
  } else if (weak2) {
    // Only the second end is weak, so its text, position and coverage ratio take the first slots
    // of the record.
    cand.seq1 = secondJ;
    cand.pos1 = static_cast<int32_t>(P2), cand.pos2 = static_cast<int32_t>(P1);
    cand.offset = restQ, cand.orient = 1, cand.covRatio1 = c2;
    single.push_back(std::move(cand));
  } else {
    cand.seq1 = firstJ;
    cand.pos1 = static_cast<int32_t>(P1), cand.pos2 = static_cast<int32_t>(P2);
    cand.offset = q, cand.orient = -1, cand.covRatio1 = c1;
    single.push_back(std::move(cand));
  }
  return true;
}

bool pairRLBreakpoints(PairingContext& ctx, PointMtStruct& A, PointMtStruct& B, const std::string& contig,
                       const std::string& partner, std::vector<SplitReadCandidate>& single,
                       std::vector<SplitReadCandidate>& dbl) {
  if (!available(A, ctx.groups) || !available(B, ctx.groups) || A.side != 'R' || B.side != 'L') return false;
  const std::string aA = anchoredText(A), aB = anchoredText(B);
  const std::string X = aA + clippedText(A), Y = clippedText(B) + aB;
  int n = 0;
  // Shared bases at the junction can let B's text slide left by up to 10. With anchorLen 60,
  // clipLen 20 and n = -3, Y is laid at 37, so B's anchor starts at 57.
  for (; n >= -10; --n)
    if (!differs(X, Y, static_cast<int>(A.anchorLen) - static_cast<int>(B.clipLen) + n)) break;
  if (n < -10) return false;
  consume(A, ctx.groups);
  consume(B, ctx.groups);
  ctx.used.push_back({aA + aB, A.anchorLen});
  const double meanA = meanMapq(&A), meanB = meanMapq(&B);
  const uint32_t s = groupSupport(ctx.groups, ctx.points, A);
  const char ref = aB.empty() ? 'N' : aB[0];
  if (meanA >= 5 && meanB >= 5) {
    // Moves past the bases that both anchors cover: B.pos = 500 with n = -3 gives 504.
    const int64_t e = static_cast<int64_t>(B.pos) + 1 - n;
    const char* t;
    // "=" as partner also stands for the same contig. A fusion skips the size limits, as its
    // positions lie on different contigs.
    if (partner != contig && partner != "=") {
      t = "FUS";
    } else {
      const int64_t size = std::llabs(e - static_cast<int64_t>(A.pos));
      if (size < ctx.minSize || size > ctx.maxSize) return true;
      // With n = 0, A at 100 and B at 200 give a DEL from 100 to 200; A at 1000 and B at 500 give
      // a DUP from 501 to 999.
      t = A.pos < B.pos ? "DEL" : "DUP";
    }
    const int64_t a = A.pos;
    ctx.svCounter = writeImpreciseRecord(ctx.out, t, contig.c_str(), static_cast<int>(std::min(a, e)),
                                         static_cast<int>(std::max(a, e) - 1), ctx.svCounter, ref, ctx.report, "=");
    return true;
  }
  SplitReadCandidate c;
  c.contig = contig;
  c.groupReadCount = static_cast<int32_t>(s);
  c.offset = n;
  c.meanMapqA = meanA, c.meanMapqB = meanB;
  c.refBase = ref;
  // seq1 is the anchor of the poorly mapped side and pos1 the position of the well-mapped one; in
  // checkInversionPair pos1 belongs to the weak end instead.
  if (meanA >= 5) {
    c.seq1 = aB, c.pos1 = static_cast<int32_t>(A.pos), c.pos2 = static_cast<int32_t>(B.pos), c.orient = 1;
    single.push_back(std::move(c));
  } else if (meanB >= 5) {
    c.seq1 = aA, c.pos1 = static_cast<int32_t>(B.pos), c.pos2 = static_cast<int32_t>(A.pos), c.orient = -1;
    single.push_back(std::move(c));
  } else {
    c.seq1 = aA, c.seq2 = aB, c.pos1 = static_cast<int32_t>(A.pos), c.pos2 = static_cast<int32_t>(B.pos), c.orient = 1;
    dbl.push_back(std::move(c));
  }
  return true;
}

void dumpRealignReads(const std::vector<PointMtStruct*>& pts, const std::string& contig, const GroupList& groups,
                      const PointMap& points, std::vector<HitRecord>& hits, FILE* fastq, int minClip1,
                      int minSupport1, int minClip2, int minSupport2) {
  // hits runs parallel to pts, and i is also part of the read name. Entries that get no hit keep
  // kNoHit, which resolveRealignHits skips.
  hits.resize(pts.size());
  for (HitRecord& h : hits) h.pos = HitRecord::kNoHit;
  for (size_t i = 0; i < pts.size(); ++i) {
    const PointMtStruct& p = *pts[i];
    if (!available(p, groups)) continue;
    const int64_t s = groupSupport(groups, points, p);
    const double mean = meanMapq(&p);
    const int64_t clip = p.clipLen;
    // Either pair of limits suffices; the clip must exceed its minimum, while the support may
    // equal its own.
    if (mean >= 5 && ((minClip1 < clip && s >= minSupport1) || (minClip2 < clip && s >= minSupport2))) {
      const std::string seq = clippedText(p);
      // The bases are repeated as the quality line only to give it the length FASTQ requires; they
      // carry no quality.
      fprintf(fastq, "@%s\n%s\n+\n%s\n", ("RS_" + contig + "_" + std::to_string(i)).c_str(), seq.c_str(), seq.c_str());
      hits[i].groupReadCount = static_cast<int32_t>(s);
      hits[i].meanMapq = mean;
    }
  }
}

void resolveRealignHits(PairingContext& ctx, const std::map<std::string, std::vector<PointMtStruct*>>& selection,
                        const std::map<std::string, std::vector<HitRecord>>& hits) {
  for (const auto& [contig, pts] : selection) {
    auto it = hits.find(contig);
    if (it == hits.end()) {
      fprintf(stderr, "Unable to find hit record for %s\n", contig.c_str());
      continue;
    }
    const std::vector<HitRecord>& h = it->second;
    for (size_t i = 0; i < pts.size() && i < h.size(); ++i) {
      PointMtStruct& P = *pts[i];
      // A grouped breakpoint follows its group's state, read afresh for each hit because a consume
      // earlier in this loop can have changed it.
      const uint8_t flag = P.group >= 0 ? ctx.groups[static_cast<size_t>(P.group)].active : P.active;
      if (flag != 1 || h[i].pos == HitRecord::kNoHit) continue;
      const int64_t t = P.pos, c = P.clipLen;
      const std::string clip = clippedText(P);
      if (h[i].contig == contig) {
        // u is where the right part starts and v where the left part ends. An 'R' at 1000 with its
        // clip at 1500 gives u = 1500, v = 1000; an 'L' at 1500 with a 100-base clip at 900 gives
        // the same, a DEL from 1000 to 1499.
        const int64_t u = P.side == 'R' ? h[i].pos : t;
        const int64_t v = P.side == 'R' ? t : h[i].pos + c;
        const int64_t size = std::llabs(u - v);
        if (size >= ctx.minSize && size <= ctx.maxSize)
          ctx.svCounter = writeImpreciseRecord(ctx.out, u - 1 > v ? "DEL" : "DUP", contig.c_str(),
                                               static_cast<int>(std::min(u, v)), static_cast<int>(std::max(u, v) - 1),
                                               ctx.svCounter, clip.empty() ? 'N' : clip[0], ctx.report, "=");
      }
      // A clip mapped on another contig has no interval on this one.
      ctx.used.push_back({anchoredText(P) + clip, P.anchorLen});
      consume(P, ctx.groups);
    }
  }
}

}  // namespace tnsv
