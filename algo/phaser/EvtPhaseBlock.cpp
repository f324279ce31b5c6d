/*
 * Splits reads between two haplotypes and calls each haplotype's alleles from the reads' weighted
 * votes. scoreRead compares a read with the current alleles in haps, tally turns read margins into
 * votes, and callEvidence turns votes back into alleles. extend comes first: it fills haps and
 * grows the range hc_s to hc_e, over which update scores the reads before it recalls the events
 * and sets the final phases. chainBlock joins neighbouring blocks through reads phased in both,
 * and generatePhaseBlock writes the results. Phase 1 means haps[0], 2 means haps[1], 0 unphased;
 * allele -1 means no call.
 */
#include "algo/phaser/EvtPhaseBlock.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <string>

#include "base/errfmt.h"
#include "base/saturate.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace PHASER {

namespace {

// The base of allele a of an event: ref for 0, else alts[a - 1]; 0 for an
// allele the event does not have.
char alleleBase(const SNPEvent& ev, int a) {
  if (a == 0) return ev.ref;
  if (a > 0 && static_cast<size_t>(a) <= ev.alts.size()) return ev.alts[static_cast<size_t>(a) - 1];
  return 0;
}

int level() { return VariantPhaser::phaseLogLevel; }


constexpr double kPoorShare = 0.1;  // dissenting weight share of a poor event
constexpr double kPoorReads = 3.0;  // dissenting reads tolerated at low depth
constexpr double kPoorShareMax = 0.3;  // ... while they stay a small minority

}  // namespace

// Builds one haplotype string per allele (REF first, then the ALTs in order) over a window wide
// enough for any placement of the alleles. On false the window must not be used, as haps, begin
// and end may be stale or half filled.
bool AlleleWindow::make(FAHandle* reference, const char* contig, Locus pos, const std::string& refAllele,
                        const std::vector<std::string>& altAlleles) {
  const size_t n = refAllele.size();
  // plain also refuses empty strings, so a symbolic ALT in angle brackets or a lower-case allele
  // makes the whole event unusable rather than just that allele.
  if (n == 0 || n > kMaxAllele || !plain(refAllele) || altAlleles.empty()) return false;
  for (const std::string& a : altAlleles)
    if (a.size() > kMaxAllele || !plain(a)) return false;
  from = pos > kReach ? pos - kReach : 0;
  const Locus to = pos + static_cast<Locus>(n) + kReach;
  ref.resize(to - from);
  const int got = reference->getSequence(contig, from, to, ref.data());
  // Near a contig's end fewer bases than asked for can come back. That is accepted as long as they
  // cover the REF allele; the resize below then drops the unfilled rest.
  if (got < static_cast<int>(pos - from + n)) return false;
  ref.resize(static_cast<size_t>(got));
  for (char& c : ref) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The haplotypes are made by replacing n bases at pos, so a REF allele that disagrees with the
  // reference would give strings no read matches. The upper-casing above keeps soft-masked
  // reference bases from failing here.
  if (ref.compare(pos - from, n, refAllele) != 0) return false;
  const size_t at = pos - from;
  size_t lo = ref.size(), hi = 0;
  haps.resize(altAlleles.size() + 1);
  haps[0] = ref;
  for (size_t k = 0; k < altAlleles.size(); ++k) {
    std::string& hk = haps[k + 1];
    hk.assign(ref, 0, at);
    hk += altAlleles[k];
    hk.append(ref, at + n, std::string::npos);
    // The first difference from the left and from the right: in a repeat
    // they lie at its two ends, the stretch between them is where the
    // allele can sit.
    const size_t common = std::min(hk.size(), ref.size());
    size_t p = 0;
    while (p < common && hk[p] == ref[p]) ++p;
    size_t q = 0;
    while (q < common && hk[hk.size() - 1 - q] == ref[ref.size() - 1 - q]) ++q;
    if (p == common && q == common) continue;  // an ALT equal to REF
    // r is the right-hand difference as a reference offset. Adding one A to GAAAC gives GAAAAC:
    // four bases match from the left (p = 4) and four from the right (r = 5 - 4 = 1), so the
    // stretch from 1 to 4 is the whole run of A. For a plain substitution it is just the changed
    // base.
    const size_t r = ref.size() - q;
    lo = std::min({lo, p, r});
    hi = std::max({hi, p, r});
  }
  // lo still exceeds hi only when no ALT differed from the reference, as lo starts at the window's
  // size and hi at 0.
  if (lo > hi) return false;
  const size_t w0 = lo > kFlank ? lo - kFlank : 0, w1 = std::min(ref.size(), hi + kFlank);
  begin = from + static_cast<Locus>(w0);
  end = from + static_cast<Locus>(w1);
  // Each haplotype cut to the window: the same flanks, its own middle.
  const size_t tail = ref.size() - w1;
  for (std::string& h : haps) h = h.substr(w0, h.size() - w0 - tail);
  return true;
}

// Index of the haplotype with the smallest edit distance to the read's bases over the window, or
// -1 when the read does not span the window, cannot be clipped to it or is equally near to two
// haplotypes.
int AlleleWindow::nearest(const Read& rd) {
  // A read ending inside the window would be charged an edit for each base it lacks, which favours
  // the shorter alleles whatever the read shows.
  if (rd.getAlignmentStart() > begin || rd.getAlignmentEnd() < end) return -1;
  ReadClip clip;
  if (!rd.getClip(begin, end, &clip)) return -1;
  const char* b = reinterpret_cast<const char*>(rd.getBases()) + clip.soff;
  const size_t len = static_cast<size_t>(clip.eoff - clip.soff);
  int best = -1;
  size_t bestDist = 0;
  bool tie = false;
  for (size_t k = 0; k < haps.size(); ++k) {
    const size_t dist = levenshtein(b, len, haps[k].data(), haps[k].size(), work);
    // A strictly smaller distance clears an earlier tie: distances 2, 2, 1 give allele 2, while 2,
    // 1, 1 give -1.
    if (best < 0 || dist < bestDist) {
      best = static_cast<int>(k);
      bestDist = dist;
      tie = false;
    } else if (dist == bestDist) {
      tie = true;
    }
  }
  return tie ? -1 : best;
}

bool AlleleWindow::plain(const std::string& s) {
  for (char c : s)
    if (!strchr("ACGTN", c)) return false;
  return !s.empty();
}

// An aligner can place an indel so that a neighbouring SNV column shows the wrong base. For reads
// with an insertion or deletion within kSnvIndelReach of an event, the base in basequals is
// replaced by that of the nearest allele; the other reads stay as aligned. The threads are changed
// in place, so this only helps phasing that runs afterwards.
void realignSnvsNearIndels(FAHandle* reference, const char* contig, const std::deque<SNPEvent>& evts,
                           std::vector<ReadEvtThread>& threads) {
  // Per read, the loci of its insertions and deletions (one flat list).
  std::vector<Locus> loci;
  std::vector<size_t> first(threads.size() + 1, 0);
  for (size_t r = 0; r < threads.size(); ++r) {
    // Read r owns the loci from first[r] up to first[r + 1]. The offset is stored before the skip
    // below, so a read without events gets an empty range instead of a wrong one.
    first[r] = loci.size();
    const ReadEvtThread& t = threads[r];
    if (!t.read || t.iEvt_s >= t.iEvt_e) continue;
    Read::Alignment a;
    t.read->beginAlignment(a, t.start, t.end, Read::INS | Read::DEL);
    while (t.read->nextAlignment(a)) loci.push_back(a.sloc);
  }
  first[threads.size()] = loci.size();
  AlleleWindow window;
  std::vector<std::string> alts;
  std::string refAllele;
  for (size_t k = 0; k < evts.size(); ++k) {
    const SNPEvent& ev = evts[k];
    const Locus lo = ev.pos > kSnvIndelReach ? ev.pos - kSnvIndelReach : 0, hi = ev.pos + kSnvIndelReach;
    bool made = false, usable = true;
    for (size_t r = 0; r < threads.size() && usable; ++r) {
      ReadEvtThread& t = threads[r];
      if (static_cast<int64_t>(k) < t.iEvt_s || static_cast<int64_t>(k) >= t.iEvt_e) continue;
      // The binary search relies on each read's loci being in ascending order, as the alignment
      // walk delivers them. Both ends of the reach count as near.
      auto it = std::lower_bound(loci.begin() + static_cast<std::ptrdiff_t>(first[r]),
                                 loci.begin() + static_cast<std::ptrdiff_t>(first[r + 1]), lo);
      if (it == loci.begin() + static_cast<std::ptrdiff_t>(first[r + 1]) || *it > hi) continue;
      // The window is built only once a read with a nearby indel turns up, then shared by the
      // remaining reads of the event. If it cannot be built, the event keeps its aligned bases in
      // all reads.
      if (!made) {
        made = true;
        refAllele.assign(1, ev.ref);
        alts.clear();
        for (char c : ev.alts) alts.emplace_back(1, c);
        usable = window.make(reference, contig, ev.pos, refAllele, alts);
        if (!usable) break;
      }
      auto& bq = t.basequals[static_cast<size_t>(k - t.iEvt_s)];
      // A read that realigns as near to two alleles carries none here: its
      // base counts neither for nor against a haplotype (quality 0), as in
      // a noisy read the errors beside the site, not its allele, make the
      // tie.
      const int a = window.nearest(*t.read);
      if (a < 0)
        bq = {'N', 0};
      else
        bq.first = a == 0 ? ev.ref : ev.alts[static_cast<size_t>(a) - 1];
    }
  }
}

// Calls the allele of each haplotype as the base with the most weight among its reads and judges
// how far the call can be relied on. EVT_BIAS means one haplotype has too little of the weight,
// EVT_POOR that the reads of a haplotype disagree; both can be set together.
Evidence callEvidence(const SNPEvent& ev, const std::array<std::array<double, 5>, 2>& baseWt,
                      const std::pair<double, double>& totWt, const std::pair<int, int>& depth) {
  // Maps a base index to the event's allele number. Bases that are no allele of the event stay at
  // -1.
  int slot[5] = {-1, -1, -1, -1, -1};
  slot[baseIndex[static_cast<uint8_t>(ev.ref)]] = 0;
  for (size_t i = 1; i <= ev.alts.size(); ++i) slot[baseIndex[static_cast<uint8_t>(ev.alts[i - 1])]] = static_cast<int>(i);
  double w[2];
  int a[2];
  for (int h = 0; h < 2; ++h) {
    // On equal weights the lower base index wins. A haplotype without reads ends at index 0 with
    // weight 0, which the bias test below catches whenever the other haplotype has weight.
    int best = 0;
    for (int b = 1; b < 5; ++b)
      if (baseWt[h][b] > baseWt[h][best]) best = b;
    w[h] = baseWt[h][best];
    a[h] = slot[best];
  }
  // A winning base that is no allele of the event is replaced by the other haplotype's allele, or
  // by the reference when both are foreign. Its weight is kept, so it still enters the bias and
  // dissent tests.
  if (a[0] == -1 && a[1] == -1) {
    a[0] = a[1] = 0;
  } else if (a[0] == -1) {
    a[0] = a[1];
  } else if (a[1] == -1) {
    a[1] = a[0];
  }
  Evidence r;
  r.a0 = a[0];
  r.a1 = a[1];
  r.w0 = w[0];
  r.w1 = w[1];
  const double sum = w[0] + w[1];
  // A read's weight is its phasing margin over the whole range, so long
  // reads weigh ten times more than short ones: where few reads reach (a
  // contig's end), one haplotype's one or two clean reads fall below a
  // fifth of the weight although they show the other allele. With the
  // phased depth known, a weaker side that has reads there, no dissent
  // among them and an allele of its own is no bias.
  const int weak = w[0] < w[1] ? 0 : 1;
  const int weakDepth = weak == 0 ? depth.first : depth.second;
  const double weakTot = weak == 0 ? totWt.first : totWt.second;
  const bool cleanMinority = weakDepth > 0 && a[0] != a[1] && w[weak] > 0 && weakTot - w[weak] <= 0;
  // With weights 10 and 50 a fifth of the sum is 12, so the side with 10 is biased unless it is a
  // clean minority.
  if (!(w[0] >= 0.2 * sum && w[1] >= 0.2 * sum) && !cleanMinority) r.flags |= EVT_BIAS;
  // A haplotype's reads disagree when more than a tenth of their weight
  // shows another base, and more than a few reads' worth at low depth: at
  // ten reads a haplotype, long reads with a deletion in a homopolymer next
  // to the site are aligned over it with the reference base, and one to
  // three such reads do not make a site that the others phase unreliable
  // (up to 30% of the weight: a site that two or three reads phase keeps the
  // strict test).
  auto share = [](int n) { return n > 0 ? std::clamp(kPoorReads / n, kPoorShare, kPoorShareMax) : kPoorShare; };
  // At 5 reads the share 3/5 is cut to 0.3, at 15 reads it is 0.2, and from 30 reads on it stays
  // at 0.1. A haplotype without weight compares 0 with 0 and passes.
  if (totWt.first - w[0] > share(depth.first) * totWt.first || totWt.second - w[1] > share(depth.second) * totWt.second)
    r.flags |= EVT_POOR;
  return r;
}

// Turns a biased call into a heterozygous one when one haplotype has no reads at all and the other
// is unanimous. It needs a called event with a single ALT, since only then does one allele
// determine the other. r must be the result of callEvidence for the same arguments.
void oneSided(const SNPEvent& ev, const std::array<std::array<double, 5>, 2>& baseWt,
              const std::pair<double, double>& totWt, const std::pair<int, int>& depth, Evidence& r) {
  if (!(r.flags & EVT_BIAS) || (r.flags & EVT_POOR) || !(ev.source & SNPEvent::SOURCE_VCF) || ev.alts.size() != 1)
    return;
  const int strong = depth.first > 0 ? 0 : 1;
  const int n = strong == 0 ? depth.first : depth.second;
  const double tot = strong == 0 ? totWt.first : totWt.second;
  // Strictly one-sided: a single read on the other haplotype rules this out, and so does having
  // just one read on the strong side.
  if ((strong == 0 ? depth.second : depth.first) != 0 || n < 2) return;
  // Every phased read over the event lies on one haplotype and shows one
  // allele of the heterozygous call: the other haplotype has the other one.
  const int a = strong == 0 ? r.a0 : r.a1;
  const double w = strong == 0 ? r.w0 : r.w1;
  // callEvidence may have borrowed the allele because the winning base was foreign. Comparing the
  // weight of the allele's own base with w excludes that; the exact comparison works because w was
  // copied from this same array.
  if (a < 0 || a > 1 || w <= 0 || tot - w > 0 || baseWt[strong][baseIndex[static_cast<uint8_t>(alleleBase(ev, a))]] != w)
    return;
  (strong == 0 ? r.a1 : r.a0) = 1 - a;
  r.flags &= static_cast<uint8_t>(~EVT_BIAS);
}

// Phase of a read from its mismatch weights: 1 when it fits haps[0] better, 2 for haps[1], 0 when
// undecided. With m0 = 100 and m1 = 5000 the margin 4900 exceeds 3 * 100 and 1000, so the phase is
// 1. A read without any mismatch is unphased but not poor, as 0 < 0 is false.
int strictPhase(double m0, double m1, bool* poor, double top) {
  const double d = std::fabs(m0 - m1), m = std::min(m0, m1);
  *poor = m > 10000 || d < 3 * m;
  // The margin needed is 1000, or less when even the best base that separates the haplotypes is
  // weak, so that a few agreeing low-quality sites can still phase a read.
  return d <= 0 || d < std::min(1000.0, kLowQualSites * top) ? 0 : (m0 < m1 ? 1 : 2);
}

// The tolerant counterpart of strictPhase for the last pass: the mismatches a read may have grow
// with its length and its number of events, and either limit is enough. A read of length 10000
// with a smaller sum of 15000 passes, as that is below 20000.
int finalPhase(double m0, double m1, int length, int64_t events, bool* poor) {
  const double d = std::fabs(m0 - m1), m = std::min(m0, m1);
  const bool ok = sat_cast<int64_t>(m) < 2 * static_cast<int64_t>(length) ||
                  m < 0.3 * qualInvError[40] * static_cast<double>(events);
  *poor = !ok;
  return d < 100 ? 0 : (m0 < m1 ? 1 : 2);
}

// Adds up, for events a to b, the weight of the bases that disagree with each haplotype. The
// indexes count in evts, and the range must lie within the read's own events because basequals
// starts at t.iEvt_s.
void EvtPhaseBlock::mismatches(const std::deque<SNPEvent>& evts, const ReadEvtThread& t, int64_t a, int64_t b,
                               bool skipMasked, double& m0, double& m1, double* top) const {
  m0 = m1 = 0;
  if (top) *top = 0;
  for (int64_t k = a; k < b; ++k) {
    if (skipMasked && (evt_flags[k] & EVT_MASK)) continue;
    const int h0 = haps[0][k], h1 = haps[1][k];
    if (h0 == -1 && h1 == -1) continue;
    // With one haplotype uncalled both sides use the called allele. The event then cannot favour a
    // haplotype, but a mismatch there still raises both sums and can make the read poor.
    const char b0 = alleleBase(evts[k], h0 == -1 ? h1 : h0), b1 = alleleBase(evts[k], h1 == -1 ? h0 : h1);
    const auto [base, q] = t.basequals[k - t.iEvt_s];
    if (q <= 9) continue;
    // The weight of the best base that tells the two haplotypes apart.
    if (top && b0 != b1 && (base == b0 || base == b1)) *top = std::max(*top, qualInvError[q]);
    // A base that fits neither haplotype counts against both: the margin stays the same while the
    // smaller sum grows, which pushes the read towards poor.
    if (base != b0) m0 += qualInvError[q];
    if (base != b1) m1 += qualInvError[q];
    if (level() >= 8 && base != b0 && base != b1) fprintf(stderr, "%d/%d ", static_cast<int>(k), static_cast<int>(evts[k].pos));
  }
}

void EvtPhaseBlock::scoreRead(const std::deque<SNPEvent>& evts, const ReadEvtThread& t, size_t r, int64_t a,
                              int64_t b, bool final) {
  double m0, m1, top;
  // The final pass leaves out masked events; the strict one uses all events of the range that have
  // a call.
  mismatches(evts, t, a, b, final, m0, m1, &top);
  bool poor = false;
  const int phase =
      final ? finalPhase(m0, m1, t.length, t.iEvt_e - t.iEvt_s, &poor) : strictPhase(m0, m1, &poor, top);
  if (level() >= 4) {
    fprintf(stderr, " R%d %s mismatch %f %f", static_cast<int>(r), t.name ? t.name : "", m0, m1);
    fprintf(stderr, final ? "final phase_ret %d %s \n" : " phase_ret %d %s \n", phase, poor ? "POOR_READ_POST" : "");
  }
  // A poor read loses its phase and so its vote in tally. The flag is set here but not cleared, so
  // callers reset read_flags before scoring afresh.
  if (poor) {
    read_flags[r] |= READ_POOR;
    read_phase[r] = 0;
  } else {
    read_phase[r] = phase;
  }
  read_weight[r] = std::fabs(m0 - m1);
}

// Adds each phased read's vote to the events it covers. Every event gets the read's whole margin,
// whatever the quality of the base there. Since it only adds, update and recallWithCappedReads
// hand it zeroed arrays.
void EvtPhaseBlock::tally(const std::vector<ReadEvtThread>& reads) {
  for (size_t r = 0; r < reads.size(); ++r) {
    const int p = read_phase[r];
    if (p == 0) continue;
    const ReadEvtThread& t = reads[r];
    for (int64_t k = t.iEvt_s; k < t.iEvt_e; ++k) {
      const uint8_t b = static_cast<uint8_t>(t.basequals[k - t.iEvt_s].first);
      // A read without a base at the event (a deletion or skip over it, an
      // N) carries no allele there: counted as evidence against the call,
      // one deleted base among a haplotype's reads made a clean site poor.
      if (baseIndex[b] == 4) continue;
      evt_base_wt[k][p - 1][baseIndex[b]] += read_weight[r];
      (p == 1 ? evt_wt[k].first : evt_wt[k].second) += read_weight[r];
      (p == 1 ? evt_depth[k].first : evt_depth[k].second) += 1;
    }
  }
}

// Grows the confident range from the given alleles of events s to e outwards, at most to ext_s and
// ext_e. Each step phases the reads that overlap the range, then calls events on both sides from
// their votes; newly reached events let more reads be phased in the next step. The range only
// grows within fixed limits, so the loop ends.
void EvtPhaseBlock::extend(const std::deque<SNPEvent>& evts, const std::vector<ReadEvtThread>& reads,
                           const std::vector<std::vector<int>>& given) {
  const int N = static_cast<int>(evts.size());
  const size_t R = reads.size();
  haps.assign(2, std::vector<int>(N, -1));
  for (int k = s; k < e; ++k) {
    haps[0][k] = given[0][k];
    haps[1][k] = given[1][k];
  }
  evt_flags.resize(N, 0);
  hc_s = s;
  hc_e = e;
  read_phase.assign(R, 0);
  read_flags.resize(R, 0);
  read_weight.resize(R, 0);
  if (level() >= 4 && s < e)
    fprintf(stderr, "HighConfEvtRange %d/%d-%d/%d ext_range %d/%d-%d/%d\n", s, static_cast<int>(evts[s].pos), e,
            static_cast<int>(evts[e - 1].pos + 1), ext_s, ext_s < N ? static_cast<int>(evts[ext_s].pos) : 0, ext_e,
            ext_e > 0 ? static_cast<int>(evts[ext_e - 1].pos + 1) : 0);
  for (int step = 0;; ++step) {
    if (hc_s >= hc_e) break;
    const Locus S = evts[hc_s].pos, E = evts[hc_e - 1].pos;
    if (level() >= 4)
      fprintf(stderr, "Step %d highconf evt (%d-%d) range (%d-%d)\n", step, hc_s, hc_e, static_cast<int>(S),
              static_cast<int>(E + 1));
    for (size_t r = 0; r < R; ++r) {
      const ReadEvtThread& t = reads[r];
      // The second half of the test also rejects reads without events, whose event range is empty.
      if (!(t.iEvt_s < hc_e && std::max<int64_t>(hc_s, t.iEvt_s) < t.iEvt_e)) continue;
      if (read_flags[r] & (READ_POOR | READ_DONE)) continue;
      // A read wholly inside the range is scored this one last time: the walks change alleles
      // outside the range only, so its result would not change.
      if (hc_s <= t.iEvt_s && t.iEvt_e <= hc_e) read_flags[r] |= READ_DONE;
      scoreRead(evts, t, r, std::max<int64_t>(hc_s, t.iEvt_s), std::min<int64_t>(hc_e, t.iEvt_e), false);
    }
    evt_depth.resize(N);
    evt_wt.resize(N);
    evt_base_wt.resize(N, {});
    tally(reads);
    bool headMoved = false, tailMoved = false;
    auto call = [&](int k, bool moved, bool far, bool& stop) -> Evidence* {
      // The returned pointer refers to this single object, which the next call overwrites.
      static thread_local Evidence ev;
      const int n = evt_depth[k].first + evt_depth[k].second;
      // Once a walk has moved the border, events more than about 4000 bp from where the step began
      // need a depth of 10 instead of 2. Fewer of the reads scored in this step reach that far,
      // and after a move another step follows anyway.
      stop = (moved && far) ? n < 10 : n < 2;
      if (stop) return nullptr;
      ev = callEvidence(evts[k], evt_base_wt[k], evt_wt[k], evt_depth[k]);
      return &ev;
    };
    // One event of the head or tail walk: false stops the walk.
    auto walk = [&](int k, bool& moved, bool far, bool head) {
      bool stop = false;
      Evidence* ev = call(k, moved, far, stop);
      if (stop) return false;
      // Poor is tested before biased, so an event with both flags is stepped over instead of
      // ending the walk. A poor event gets no allele from this step.
      if (ev->flags & EVT_POOR) return true;
      if (ev->flags & EVT_BIAS) return false;
      haps[0][k] = ev->a0;
      haps[1][k] = ev->a1;
      // Only a heterozygous event moves the border, so a new end of the range always lies on an
      // event that tells the haplotypes apart. Homozygous calls are recorded but do not extend it.
      if (ev->a0 != ev->a1) {
        (head ? hc_s : hc_e) = head ? k : k + 1;
        moved = true;
        if (level() >= 4) fprintf(stderr, head ? "ext_head to %d\n" : "ext_tail to %d\n", k);
      }
      return true;
    };
    for (int k = hc_s - 1; k >= ext_s; --k)
      if (!walk(k, headMoved, S - evts[k].pos > 4000, true)) break;
    for (int k = hc_e; k < ext_e; ++k)
      if (!walk(k, tailMoved, evts[k].pos - E > 4001, false)) break;
    if (!headMoved && !tailMoved) break;
  }
  if (level() >= 4 && hc_s < hc_e) {
    fprintf(stderr, "Final highConf_evt (%d-%d) range (%d-%d)\n", hc_s, hc_e, static_cast<int>(evts[hc_s].pos),
            static_cast<int>(evts[hc_e - 1].pos + 1));
    for (size_t r = 0; r < R; ++r)
      if (read_phase[r])
        fprintf(stderr, "R%d phase_ret %d wt %f %s\n", static_cast<int>(r), read_phase[r], read_weight[r],
                (read_flags[r] & READ_DONE) ? "" : "*");
  }
}

// Redoes the phasing from the range extend found: strict read phases against the old alleles, new
// calls for all events of the region, then final read phases against the new alleles. The order
// matters, since the calls overwrite the haps that the strict phases are taken from.
void EvtPhaseBlock::update(const std::deque<SNPEvent>& evts, const std::vector<ReadEvtThread>& reads) {
  const int N = static_cast<int>(evts.size());
  const size_t R = reads.size();
  read_phase.assign(R, 0);
  read_flags.assign(R, 0);
  read_weight.assign(R, 0);
  evt_flags.assign(N, 0);
  strict_outcome.clear();
  // The strict rules make a read poor past one Q40 mismatch whatever its
  // length: a long read over thirty sites with two errors among them is
  // left out, and where few reads reach, a site keeps the reads of one
  // haplotype only. Those with the strict rule's margins (without the cap)
  // are kept aside for the sites the strict calls leave without two alleles.
  std::vector<std::pair<size_t, double>> capped;
  for (size_t r = 0; r < R; ++r) {
    const ReadEvtThread& t = reads[r];
    if (!(t.iEvt_s < hc_e && std::max<int64_t>(hc_s, t.iEvt_s) < t.iEvt_e)) continue;
    const int64_t a = std::max<int64_t>(hc_s, t.iEvt_s), b = std::min<int64_t>(hc_e, t.iEvt_e);
    scoreRead(evts, t, r, a, b, false);
    // Kept only when bit 2 of the log level is set. Reads outside the range stay at STRICT_NONE,
    // which traceUnphased also assumes for an empty vector.
    if (level() & 2) {
      if (strict_outcome.size() != R) strict_outcome.assign(R, STRICT_NONE);
      strict_outcome[r] = read_phase[r] ? STRICT_PHASED : STRICT_MARGIN;
    }
    if (!(read_flags[r] & READ_POOR)) continue;
    double m0, m1;
    mismatches(evts, t, a, b, false, m0, m1);
    const double d = std::fabs(m0 - m1);
    if (level() & 2) strict_outcome[r] = std::min(m0, m1) > 10000 ? STRICT_CAP : STRICT_MIXED;
    // These reads are poor through the cap alone. Sums of 20000 and 90000 leave a margin of 70000,
    // above 3 * 20000, so the read is kept with +70000; the sign carries the phase, positive for
    // haps[0].
    if (d >= 1000 && d >= 3 * std::min(m0, m1)) capped.emplace_back(r, m0 < m1 ? d : -d);
  }
  evt_depth.assign(N, {0, 0});
  evt_wt.assign(N, {0, 0});
  evt_base_wt.assign(N, {});
  tally(reads);
  // The reads with a base at each event, phased or not.
  std::vector<int> cover(N, 0);
  for (const ReadEvtThread& t : reads)
    for (int64_t k = t.iEvt_s; k < t.iEvt_e; ++k)
      if (baseIndex[static_cast<uint8_t>(t.basequals[k - t.iEvt_s].first)] != 4) ++cover[k];
  for (int k = 0; k < N; ++k) {
    // A single phased read is no basis for a call. Both alleles are cleared, including any that
    // extend had set.
    if (evt_depth[k].first + evt_depth[k].second < 2) {
      evt_flags[k] = EVT_NODEPTH | EVT_POOR;
      haps[0][k] = haps[1][k] = -1;
      continue;
    }
    Evidence ev = callEvidence(evts[k], evt_base_wt[k], evt_wt[k], evt_depth[k]);
    // Equal counts mean that no unphased read shows a base here; such a read could belong to the
    // empty haplotype and contradict the deduced allele.
    if (cover[k] == evt_depth[k].first + evt_depth[k].second)
      oneSided(evts[k], evt_base_wt[k], evt_wt[k], evt_depth[k], ev);
    if (level() >= 4)
      fprintf(stderr, "E%d %d exp %d/%d depth %d evidence %f/%f err %f/%f tot_wt  %s %s called %d/%d %s %s %s\n", k,
              static_cast<int>(evts[k].pos), haps[0][k], haps[1][k], evt_depth[k].first + evt_depth[k].second, ev.w0, ev.w1,
              evt_wt[k].first - ev.w0, evt_wt[k].second - ev.w1, (ev.flags & EVT_POOR) ? "P" : "", (ev.flags & EVT_BIAS) ? "B" : "", ev.a0, ev.a1,
              (ev.flags & EVT_POOR) ? "POOR" : "", (ev.flags & EVT_BIAS) ? "BIAS" : "",
              ((haps[0][k] >= 0 && haps[0][k] != ev.a0) || (haps[1][k] >= 0 && haps[1][k] != ev.a1)) ? "MISMATCH" : "");
    evt_flags[k] |= ev.flags;
    haps[0][k] = ev.a0;
    haps[1][k] = ev.a1;
  }
  // Has to run before the final scoring, which uses the alleles and flags it repairs. The phases
  // it lends to capped reads are wiped by the resets that follow.
  recallWithCappedReads(evts, reads, capped);
  read_phase.assign(R, 0);
  read_flags.assign(R, 0);
  read_weight.assign(R, 0);
  for (size_t r = 0; r < R; ++r) {
    const ReadEvtThread& t = reads[r];
    if (t.iEvt_s < t.iEvt_e) scoreRead(evts, t, r, t.iEvt_s, t.iEvt_e, true);
  }
  // Both ends of the range are drawn in to clean heterozygous events. If there are none, hc_s ends
  // at or past hc_e and the range is empty.
  auto bad = [&](int k) { return (evt_flags[k] & EVT_MASK) || haps[0][k] == haps[1][k]; };
  while (hc_s < N && bad(hc_s)) ++hc_s;
  while (hc_e > 0 && bad(hc_e - 1)) --hc_e;
}

// Second chance for events that were biased or lacked depth: the capped reads vote along with the
// strictly phased ones still held in read_phase. Events that are merely poor are not retried, as
// their trouble is dissent and not missing reads.
void EvtPhaseBlock::recallWithCappedReads(const std::deque<SNPEvent>& evts, const std::vector<ReadEvtThread>& reads,
                                          const std::vector<std::pair<size_t, double>>& capped) {
  const int N = static_cast<int>(evts.size());
  std::vector<int> open;
  for (int k = 0; k < N; ++k)
    if (evt_flags[k] & (EVT_BIAS | EVT_NODEPTH)) open.push_back(k);
  if (open.empty() || capped.empty()) return;
  for (const auto& [r, w] : capped) {
    read_phase[r] = w > 0 ? 1 : 2;
    read_weight[r] = std::fabs(w);
  }
  std::vector<std::pair<int, int>> depth(N, {0, 0});
  std::vector<std::pair<double, double>> wt(N, {0, 0});
  std::vector<std::array<std::array<double, 5>, 2>> baseWt(N, std::array<std::array<double, 5>, 2>{});
  // tally writes to the member arrays, so zeroed ones are swapped in for the recall and the strict
  // evidence is swapped back at the end.
  evt_depth.swap(depth);
  evt_wt.swap(wt);
  evt_base_wt.swap(baseWt);
  tally(reads);
  // Only a clean call with two alleles replaces the strict one.
  for (int k : open) {
    if (evt_depth[k].first + evt_depth[k].second < 2) continue;
    const Evidence ev = callEvidence(evts[k], evt_base_wt[k], evt_wt[k], evt_depth[k]);
    if ((ev.flags & (EVT_POOR | EVT_BIAS)) || ev.a0 == ev.a1) continue;
    if (level() >= 4)
      fprintf(stderr, "E%d %d recalled depth %d/%d evidence %f/%f called %d/%d\n", k, static_cast<int>(evts[k].pos),
              evt_depth[k].first, evt_depth[k].second, ev.w0, ev.w1, ev.a0, ev.a1);
    // Assigned and not or-ed, so that the old bias and depth flags disappear along with the old
    // call.
    evt_flags[k] = ev.flags;
    haps[0][k] = ev.a0;
    haps[1][k] = ev.a1;
  }
  evt_depth.swap(depth);
  evt_wt.swap(wt);
  evt_base_wt.swap(baseWt);
}

// Prints a line for each called event that was left without a phase, with the reason and the
// strict outcomes of the reads over it. A rule given by the caller replaces the block's own
// reason, and the block's flags are then not consulted. A negative to means up to the last event.
void EvtPhaseBlock::traceUnphased(const char* contig, const std::deque<SNPEvent>& evts,
                                  const std::vector<ReadEvtThread>& reads, const char* rule, int from,
                                  int to) const {
  const int N = to < 0 ? static_cast<int>(evts.size()) : to;
  for (int k = from; k < N; ++k) {
    if (!(evts[k].source & SNPEvent::SOURCE_VCF)) continue;
    const bool inBlock = !rule && k >= hc_s && k < hc_e;
    const uint8_t f = inBlock || (!rule && k < static_cast<int>(evt_flags.size())) ? evt_flags[k] : 0;
    const char* why = rule;
    if (!why) {
      if (inBlock && !(f & EVT_MASK) && haps[0][k] != haps[1][k]) continue;
      // Depth is tested before dissent because update sets EVT_NODEPTH and EVT_POOR together; the
      // other way round, missing depth would be reported as dissent.
      why = (f & EVT_NODEPTH) ? "depth" : (f & EVT_POOR) ? "dissent" : (f & EVT_BIAS) ? "bias"
            : !inBlock ? "outside" : "one-allele";
    }
    // The strict outcome of the reads over the event.
    int n[5] = {0, 0, 0, 0, 0};
    for (size_t r = 0; r < reads.size(); ++r) {
      if (k < reads[r].iEvt_s || k >= reads[r].iEvt_e) continue;
      ++n[r < strict_outcome.size() ? strict_outcome[r] : static_cast<uint8_t>(STRICT_NONE)];
    }
    fprintf(stderr, "Unphased %s:%d %s reads %d phased %d margin %d cap %d mixed %d\n", contig,
            static_cast<int>(evts[k].pos) + 1, why, n[0] + n[1] + n[2] + n[3] + n[4], n[STRICT_PHASED],
            n[STRICT_MARGIN], n[STRICT_CAP], n[STRICT_MIXED]);
  }
}

// Whether a read belongs to this block's extended range; a block that is not a part takes all
// reads. At either end of the event list the test is dropped on that side, so reads lying beyond
// the first or last event still count.
bool EvtPhaseBlock::reaches(const ReadEvtThread& t, int n) const {
  return !part || ((ext_s == 0 || t.iEvt_e > ext_s) && (ext_e == n || t.iEvt_s < ext_e));
}

void EvtPhaseBlock::trimToHc() {
  for (size_t k = 0; k < haps[0].size(); ++k)
    if (static_cast<int>(k) < hc_s || static_cast<int>(k) >= hc_e) haps[0][k] = haps[1][k] = -1;
}

void EvtPhaseBlock::dump(FILE* out) const {
  fprintf(out, "PhaseBlock %d-%d ext %d-%d hc %d-%d\n", s, e, ext_s, ext_e, hc_s, hc_e);
  fputs("Evts: ", stderr);
  for (int k = hc_s; k < hc_e; ++k)
    fprintf(out, "%d:%d/%d%s%s ", k, haps[0][k], haps[1][k], (evt_flags[k] & EVT_POOR) ? "P" : "",
            (evt_flags[k] & EVT_BIAS) ? "B" : "");
  fputc('\n', out);
  fputs("Reads: ", out);
  for (size_t r = 0; r < read_phase.size(); ++r)
    if (read_phase[r]) fprintf(out, "%d:%d ", static_cast<int>(r), read_phase[r]);
  fputc('\n', out);
}

// Needs a non-empty range hc_s to hc_e, as both ends index evts. reads and threads must run in
// parallel: entry r of one, of the other and of read_flags and read_phase is the same read.
void EvtPhaseBlock::generatePhaseBlock(const VariantPhaser::Param& param, const char* contig,
                                       const std::list<Read*>& reads, const std::deque<SNPEvent>& evts,
                                       const std::deque<INDELEvent>& indels, const std::vector<ReadEvtThread>& threads,
                                       const ReadVariantTracker& tracker, VariantPhaser::PhaseBlock& pb,
                                       VariantPhaser::RegionList& regions, FAHandle* reference) const {
  const int N = static_cast<int>(evts.size());
  regions.clear();
  pb.chr = contig;
  pb.s = evts[hc_s].pos;
  pb.e = evts[hc_e - 1].pos + 1;
  // Reads without READ_POOR: their span and event range.
  Locus rs = 0, re = 0;
  int64_t i0 = 0, i1 = 0;
  bool any = false;
  for (size_t r = 0; r < threads.size(); ++r) {
    if ((read_flags[r] & READ_POOR) || !reaches(threads[r], N)) continue;
    const ReadEvtThread& t = threads[r];
    if (!any) {
      rs = t.start;
      re = t.end;
      i0 = t.iEvt_s;
      i1 = t.iEvt_e;
      any = true;
    } else {
      rs = std::min(rs, t.start);
      re = std::max(re, t.end);
      i0 = std::min(i0, t.iEvt_s);
      i1 = std::max(i1, t.iEvt_e);
    }
  }
  while (i0 < N && i0 < i1 && (evt_flags[i0] & EVT_MASK)) ++i0;
  while (i1 > 0 && i1 > i0 && (evt_flags[i1 - 1] & EVT_MASK)) --i1;
  pb.rs = rs;
  pb.re = re;
  // From here on ext_s and ext_e are positions and hide the block's event indexes of the same
  // names; reaches still uses the indexes. The span stops just short of the next event left out:
  // with an excluded event at 500 and reads from 200 on, it begins at 501.
  Locus ext_s = i0 > 0 ? evts[i0 - 1].pos + 1 : rs;
  ext_s = std::max(ext_s, rs);
  Locus ext_e = i1 == N ? re : std::min(re, evts[i1].pos);
  if (!any) ext_s = ext_e = 0;
  pb.ext_s = ext_s;
  pb.ext_e = ext_e;
  pb.s = std::max(pb.s, ext_s);
  pb.e = std::min(pb.e, ext_e);
  // Phase coverage over the extended span only: the regions need no more.
  const Locus span = ext_e > ext_s ? ext_e - ext_s : 0;
  // cov is indexed by read_phase, so slot 0 collects the unphased reads. Poor reads are counted
  // apart from all three.
  std::vector<int> cov[3], poorCov(span, 0);
  for (auto& c : cov) c.assign(span, 0);
  size_t r = 0;
  for (const Read* rd : reads) {
    const ReadEvtThread& t = threads[r];
    const bool poor = read_flags[r] & READ_POOR;
    const int phase = read_phase[r];
    assert(phase >= 0 && phase <= 2 && "read_phase in 0..2");
    ++r;
    if (span == 0 || t.end <= ext_s || t.start >= ext_e) continue;
    Read::Alignment a;
    rd->beginAlignment(a, std::max(t.start, ext_s), std::min(t.end, ext_e), Read::SNP | Read::DEL);
    while (rd->nextAlignment(a)) {
      // A long deletion is not counted as coverage. Its length includes lcut and rcut, so clipping
      // to the span does not make it look short; a negative limit switches the test off.
      if (a.type == Read::DEL && param.ignore_del_len >= 0 &&
          static_cast<int64_t>(a.eloc - a.sloc + a.lcut + a.rcut) > param.ignore_del_len)
        continue;
      for (Locus L = a.sloc; L < a.eloc; ++L) {
        if (L < ext_s || L >= ext_e) continue;
        if (poor)
          ++poorCov[L - ext_s];
        else
          ++cov[phase][L - ext_s];
      }
    }
  }
  const Locus tStart = tracker.getStart(), tEnd = tracker.getEnd();
  for (Locus L = ext_s; L < ext_e; ++L) {
    const int c1 = cov[1][L - ext_s], c2 = cov[2][L - ext_s], bad = poorCov[L - ext_s];
    uint8_t flags = 0;
    if (c1 + c2 > 0) flags |= VariantPhaser::PHASED;
    // With a ratio of 0.2, 30 reads against 5 are biased because 6 > 5, while 30 against 7 are
    // not.
    if (c2 * param.min_phase_relative_ratio > c1 || c1 * param.min_phase_relative_ratio > c2)
      flags |= VariantPhaser::PHASEBIAS;
    // tracker.depth is indexed from tStart, so the depth ratios can only be tested inside the
    // tracker's range.
    if (L >= tStart && L < tEnd) {
      const int d = tracker.depth[L - tStart];
      if (c1 < d * param.min_phase_depth_ratio || c2 < d * param.min_phase_depth_ratio ||
          std::min(c1, c2) < param.min_phase_depth)
        flags |= VariantPhaser::LOWCOV;
      if (bad > d * param.max_poor_depth_ratio) flags |= VariantPhaser::POOR;
    } else {
      flags |= VariantPhaser::EXT_LOWCOV;
    }
    VariantPhaser::appendPhaseRegion(regions, VariantPhaser::PhaseRegion{contig, L + 1, L + 2, flags});
  }
  pb.haps.assign(2, {});
  pb.variants.clear();
  pb.variant_tags.clear();
  for (int64_t k = i0; k < i1; ++k) {
    SNPEvent v = evts[k];
    // The event flags share one bit field with the source here, so the EVT_ and SOURCE_ bits must
    // not overlap.
    v.source |= evt_flags[k];
    pb.variants.push_back(std::move(v));
    pb.haps[0].push_back(haps[0][k]);
    pb.haps[1].push_back(haps[1][k]);
    pb.variant_tags.push_back(evt_flags[k]);
  }
  for (size_t q = 0; q < threads.size(); ++q) {
    if ((read_flags[q] & READ_POOR) || !reaches(threads[q], N)) continue;
    const ReadEvtThread& t = threads[q];
    VariantPhaser::ReadScore& sc = pb.read_scores[t.name];
    sc.start = t.start;
    sc.end = t.end;
    // resize leaves existing scores alone, so the mismatches of two mates with one name add up,
    // while start and end are those of the later mate.
    sc.scores.resize(2, 0.0);
    for (int64_t k = t.iEvt_s; k < t.iEvt_e; ++k) {
      if (evt_flags[k] & EVT_MASK) continue;
      int h0 = haps[0][k], h1 = haps[1][k];
      // An event without a call is compared with the reference on both sides, so it lowers both
      // scores alike or neither.
      if (h0 == -1 && h1 == -1) {
        h0 = h1 = 0;
      } else {
        if (h0 == -1) h0 = h1;
        if (h1 == -1) h1 = h0;
      }
      const auto [base, qual] = t.basequals[k - t.iEvt_s];
      if (qual <= 9) continue;
      if (base != alleleBase(evts[k], h0)) sc.scores[0] -= 1.0;
      if (base != alleleBase(evts[k], h1)) sc.scores[1] -= 1.0;
    }
  }
  pb.indels.clear();
  for (const INDELEvent& d : indels) {
    if (d.pos < ext_s) continue;
    // Stopping here relies on the indels being in ascending position.
    if (d.pos >= ext_e) break;
    pb.indels.push_back(d);
  }
  pb.indel_tags.assign(pb.indels.size(), 2);
  pb.indel_haps.assign(pb.haps.size(), std::vector<int32_t>(pb.indels.size(), 0));
  // Only reads starting at most the longest read span before an indel can
  // cover it: the reads come in start order (the whole list otherwise).
  std::vector<const Read*> byStart(reads.begin(), reads.end());
  std::vector<Locus> starts;
  starts.reserve(byStart.size());
  Locus maxSpan = 0;
  bool sorted = true;
  for (const Read* rd : byStart) {
    const Locus st = rd->getAlignmentStart();
    if (!starts.empty() && st < starts.back()) sorted = false;
    starts.push_back(st);
    maxSpan = std::max(maxSpan, rd->getAlignmentEnd() > st ? rd->getAlignmentEnd() - st : 0);
  }
  AlleleWindow window;
  for (size_t i = 0; i < pb.indels.size(); ++i) {
    const INDELEvent& d = pb.indels[i];
    const Locus n = static_cast<Locus>(d.ref.size());
    if (level() >= 2) fprintf(stderr, "Phase indel %s :", d.describe().c_str());
    size_t first = 0, past = byStart.size();
    if (sorted) {
      // With a longest span of 10000 and an indel at 50000, only reads starting from 40000 to
      // 50000 are looked at. Starts out of order would break the binary search, hence the fallback
      // to the whole list.
      first = static_cast<size_t>(
          std::lower_bound(starts.begin(), starts.end(), d.pos > maxSpan ? d.pos - maxSpan : 0) - starts.begin());
      past = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), d.pos) - starts.begin());
    }
    // Without a reference, or when no window can be built, the reads' own strings over the REF
    // allele are compared instead, and then only an exact match finds an allele.
    const bool realign = reference && window.make(reference, contig, d.pos, d.ref, d.alts);
    bool empty[2] = {false, false}, clean[2] = {false, false};
    for (int h = 1; h <= 2; ++h) {
      // Allele string -> reads that show it (exact strings), or allele
      // index -> reads nearest to it (realigned).
      std::map<std::string, int> tallies;
      for (size_t idx = first; idx < past; ++idx) {
        const Read* rd = byStart[idx];
        if ((read_flags[idx] & READ_POOR) || read_phase[idx] != h) continue;
        if (realign) {
          const int a = window.nearest(*rd);
          // Realigned reads are tallied under the allele's string, so both ways share the vote
          // below.
          if (a >= 0) ++tallies[a == 0 ? d.ref : d.alts[static_cast<size_t>(a) - 1]];
          continue;
        }
        if (rd->getAlignmentStart() > d.pos || rd->getAlignmentEnd() < d.pos + n) continue;
        ReadClip clip;
        if (!rd->getClip(d.pos, d.pos + n, &clip)) continue;
        const uint8_t* b = rd->getBases();
        ++tallies[std::string(reinterpret_cast<const char*>(b) + clip.soff, static_cast<size_t>(clip.eoff - clip.soff))];
      }
      std::string win;
      int best = 0, all = 0;
      for (const auto& [str, cnt] : tallies) {
        all += cnt;
        // The map is ordered by string and the test is strict, so on equal counts the
        // alphabetically first string wins.
        if (cnt > best) {
          best = cnt;
          win = str;
        }
      }
      empty[h - 1] = all == 0;
      clean[h - 1] = best >= 2 && best == all;
      if (level() >= 2) {
        fprintf(stderr, " ih:%d ", h - 1);
        for (const auto& [str, cnt] : tallies) fprintf(stderr, "%s:%d ", str.c_str(), cnt);
      }
      // Stays -1 when the haplotype has no reads here or when its most frequent string is none of
      // the event's alleles.
      int value = -1;
      if (best > 0 && win == d.ref) {
        value = 0;
      } else if (best > 0) {
        for (size_t k = 0; k < d.alts.size(); ++k)
          if (win == d.alts[k]) {
            value = static_cast<int>(k) + 1;
            break;
          }
      }
      pb.indel_haps[h - 1][i] = value;
      if (value < 0) pb.indel_tags[i] |= 8;
    }
    // One haplotype's reads all show one allele and the other's show none
    // (cut or clipped at an SV beside the indel, none over the whole
    // window): the writer gives that haplotype the call's other allele.
    for (int h = 0; h < 2; ++h)
      if (empty[h] && clean[1 - h] && pb.indel_haps[1 - h][i] >= 0)
        pb.indel_tags[i] = static_cast<uint8_t>((pb.indel_tags[i] & ~8) | VariantPhaser::PhaseBlock::kIndelOneSided);
    if (level() >= 2) fputc('\n', stderr);
  }
}

// Compares how two blocks phased the same reads: k_wt gathers the reads with equal phase numbers,
// f_wt those with swapped ones. Reads unphased in either block say nothing about the link.
BlockLink linkWeights(const EvtPhaseBlock& C, const EvtPhaseBlock& B) {
  BlockLink link;
  const size_t R = std::min(C.read_phase.size(), B.read_phase.size());
  for (size_t r = 0; r < R; ++r) {
    if (C.read_phase[r] == 0 || B.read_phase[r] == 0) continue;
    // A read links the blocks only as firmly as its weaker phasing.
    const double w = std::min(C.read_weight[r], B.read_weight[r]);
    (C.read_phase[r] == B.read_phase[r] ? link.k_wt : link.f_wt) += w;
  }
  return link;
}

// Merges B, the block to the right, into C. When the shared reads speak for swapped haplotypes it
// is C that is turned round, so the result uses B's numbering. Both haps must be indexed by the
// same events. B is changed too when the link is poor.
BlockLink chainBlock(EvtPhaseBlock& C, EvtPhaseBlock& B) {
  BlockLink link = linkWeights(C, B);
  const size_t R = std::min(C.read_phase.size(), B.read_phase.size());
  link.flip = link.f_wt > link.k_wt;
  if (link.flip) {
    std::swap(C.haps[0], C.haps[1]);
    for (int& p : C.read_phase)
      if (p) p = 3 - p;
  }
  const double minority = link.flip ? link.k_wt : link.f_wt;
  // Weights of 1000 and 40 make a good link, 1000 and 60 a poor one. Without shared reads both are
  // 0, and 0 >= 0 makes the link poor as well.
  link.poor = minority >= 0.05 * std::max(link.k_wt, link.f_wt);
  if (link.poor) {
    // Over a poor link the blocks do not share calls: C is cut at its own end and B at its own
    // start, and trimToHc clears the alleles beyond.
    C.hc_e = C.e;
    B.hc_s = B.s;
    C.trimToHc();
    B.trimToHc();
  }
  for (int i = B.hc_s; i < B.hc_e; ++i) {
    if (B.haps[0][i] == -1) continue;
    if (C.haps[0][i] == -1) {
      C.haps[0][i] = B.haps[0][i];
      C.haps[1][i] = B.haps[1][i];
    } else if (C.haps[0][i] != B.haps[0][i] || C.haps[1][i] != B.haps[1][i]) {
      // Where the blocks disagree neither is preferred, and the event loses its call on both
      // haplotypes.
      C.haps[0][i] = C.haps[1][i] = -1;
    }
  }
  for (size_t r = 0; r < R; ++r) {
    if (B.read_phase[r] == 0) continue;
    if (C.read_phase[r] == 0) {
      C.read_phase[r] = B.read_phase[r];
      C.read_weight[r] = B.read_weight[r];
    } else if (C.read_phase[r] == B.read_phase[r]) {
      C.read_weight[r] = std::max(C.read_weight[r], B.read_weight[r]);
    } else {
      // A read the blocks place on different haplotypes becomes unphased and so has no say in a
      // later link.
      C.read_phase[r] = 0;
    }
  }
  // C keeps its own left ends and takes over B's right ends.
  C.e = B.e;
  C.ext_e = B.ext_e;
  C.hc_e = B.hc_e;
  return link;
}

}  // namespace PHASER
