/*
 * Turns depth histograms and alt sites into twelve state priors per canonical three-base context,
 * and turns those priors into posteriors for single sites. init() sets starting priors and the
 * beta distributions, learn() refines the priors by expectation maximisation, writeTable() expands
 * them to all 64 contexts, and readTable() with posterior() applies a stored table. The static
 * lookup tables fix the order of contexts and keys that the histograms, the binary format and the
 * text table share. States 0 to 3 are F1R2 artifacts by alternate base, 4 to 7 the F2R1 ones, and
 * 8 to 11 the four states without orientation bias. Priors and likelihoods are held as natural
 * logs; normalisation works in log10.
 */
#include "algo/onco/OrientationModel.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "base/MathUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/outputfile.h"

namespace {

constexpr double kLog10E = 0.4342944819032518;
// A finite natural-log penalty: beside a real term it becomes a probability of 0 once normalised,
// yet it brings no infinity into the sums.
constexpr double kImpossible = -1000000.0;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
const char kBases[] = "ACGT";
// Indexed like baseIndex, so both N and D complement to N.
const char kComplements[] = "TGCANN";

// lgamma_r returns the sign through its argument, whereas lgamma writes the global signgam, which
// contexts learning side by side would share.
double lnGamma(double x) {
  int sign;
  return lgamma_r(x, &sign);
}

// Built during static initialisation, before the driver parses anything.
const OrientationTables& kTablesAtStartup = orientationTables();

}  // namespace

// ---- tables ------------------------------------------------------------

OrientationTables::OrientationTables() {
  // Any value above 5 marks an unknown byte: callers test for below 4 (a real base) or below 6 (a
  // letter with a complement).
  for (int i = 0; i < 256; ++i) baseIndex[i] = 78;
  const char* letters = "ACGTND";
  for (int i = 0; i < 6; ++i) {
    baseIndex[static_cast<uint8_t>(letters[i])] = static_cast<uint8_t>(i);
    baseIndex[static_cast<uint8_t>(letters[i] - 'A' + 'a')] = static_cast<uint8_t>(i);
  }
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int c = 0; c < 4; ++c) referenceContexts.push_back({kBases[a], kBases[b], kBases[c]});
  // Repeats reverseComplement() on the member table on purpose: that function calls
  // orientationTables(), whose static object is still being constructed here, and re-entering its
  // initialisation is undefined.
  auto rc = [this](const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& ch : out) {
      const uint8_t i = baseIndex[static_cast<uint8_t>(ch)];
      ch = i < 6 ? kComplements[i] : 'N';
    }
    return out;
  };
  for (const std::string& ctx : referenceContexts) {
    const std::string r = rc(ctx);
    // The alphabetically smaller of a context and its reverse complement is canonical, so TTT maps
    // to AAA while ACG (against CGT) stays. A tie cannot happen, as no middle base is its own
    // complement; 64 contexts therefore give 32 canonical ones.
    if (r < ctx) {
      canonicalContextOf[ctx] = r;
    } else {
      canonicalContexts.push_back(ctx);
      canonicalContextOf[ctx] = ctx;
    }
  }
  auto names = [](const std::vector<std::string>& ctxs, std::vector<std::string>& out) {
    for (const std::string& ctx : ctxs)
      for (int a = 0; a < 4; ++a) {
        if (kBases[a] == ctx[1]) continue;
        // Keys look like ACG_T_F1R2, and learn() reads them by position: 0 to 2 the context, 4 the
        // alternate base, 7 the digit that tells F1R2 from F2R1. A change of format has to be made
        // there too.
        const std::string stem = ctx + "_" + kBases[a];
        out.push_back(stem + "_F1R2");
        out.push_back(stem + "_F2R1");
      }
  };
  names(referenceContexts, contextStateNames);
  names(canonicalContexts, canonicalStateNames);
}

// The function-local static makes the tables available to whichever caller comes first, also
// during static initialisation of other sources.
const OrientationTables& orientationTables() {
  static const OrientationTables tables;
  return tables;
}

char contextComplement(char b) {
  const uint8_t i = orientationTables().baseIndex[static_cast<uint8_t>(b)];
  return i < 6 ? kComplements[i] : 'N';
}

std::string reverseComplement(const std::string& s) {
  std::string out(s.rbegin(), s.rend());
  for (char& ch : out) ch = contextComplement(ch);
  return out;
}

// ---- histograms ----------------------------------------------------------

DepthBinning::DepthBinning(int lo_, int hi_, int count_) : lo(lo_), hi(hi_), count(count_) {
  double step = (static_cast<double>(hi) - lo) / count;
  // With fewer integers than bins, each integer gets its own bin and count shrinks, so callers
  // must size by b.count and not by the number they asked for.
  if (step < 1) {
    count = hi - lo;
    step = 1;
  }
  starts.resize(static_cast<size_t>(count));
  // Starts are rounded, so bins may differ in width. With lo 0, hi 200 and 80 bins the step is 2.5
  // and, in the default rounding mode, the starts run 0, 2, 5, 8, 10.
  for (int i = 0; i < count; ++i) starts[static_cast<size_t>(i)] = static_cast<int32_t>(lo + std::nearbyint(i * step));
}

// Values outside [lo, hi) are clamped to the first or last bin. Inside, starts[0] equals lo, so
// upper_bound is past the beginning and the result is at least 0. With starts 0, 2, 5, a value of
// 4 finds 5 at index 2 and gives bin 1.
int DepthBinning::bin(int64_t v) const {
  if (v < lo) return 0;
  if (v >= hi) return count - 1;
  // The last start not above v.
  auto it = std::upper_bound(starts.begin(), starts.end(), v);
  return static_cast<int>(it - starts.begin()) - 1;
}

// Sums go through uint32_t so that an overflow wraps instead of being undefined for signed values.
// The histogram grows to the longer of the two and is not shortened.
void DepthHistogram::add(const DepthHistogram& o) {
  if (counts.size() < o.counts.size()) counts.resize(o.counts.size(), 0);
  for (size_t i = 0; i < o.counts.size(); ++i)
    counts[i] = static_cast<int32_t>(static_cast<uint32_t>(counts[i]) + static_cast<uint32_t>(o.counts[i]));
  total = static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(o.total));
}

void DepthHistogram::add(const DepthBinning& b, const std::map<int, int>& depthCounts) {
  if (counts.size() < static_cast<size_t>(b.count)) counts.resize(static_cast<size_t>(b.count), 0);
  for (const auto& [depth, n] : depthCounts) {
    int32_t& cell = counts[static_cast<size_t>(b.bin(depth))];
    cell = static_cast<int32_t>(static_cast<uint32_t>(cell) + static_cast<uint32_t>(n));
    total = static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(n));
  }
}

// Every key gets a zeroed histogram of full length, which readBinary() relies on to know how many
// bytes to take. The binning is kept by pointer and read again in learn(), so it must outlive the
// set.
HistogramSet::HistogramSet(const std::vector<std::string>& k, const DepthBinning* b) : keys(k), binning(b) {
  for (const std::string& key : keys) hists[key].counts.assign(static_cast<size_t>(b->count), 0);
}

DepthHistogram* HistogramSet::find(const std::string& key) {
  auto it = hists.find(key);
  return it == hists.end() ? nullptr : &it->second;
}

const DepthHistogram* HistogramSet::find(const std::string& key) const {
  auto it = hists.find(key);
  return it == hists.end() ? nullptr : &it->second;
}

// Writes bare 32-bit little-endian counts in key order, with no key names, lengths or totals. The
// reader must hold a set built with the same keys and binning.
bool HistogramSet::writeBinary(FILE* f) const {
  std::vector<uint8_t> buf;
  for (const std::string& key : keys) {
    const DepthHistogram& h = hists.at(key);
    buf.resize(h.counts.size() * 4);
    for (size_t i = 0; i < h.counts.size(); ++i) {
      const uint32_t v = static_cast<uint32_t>(h.counts[i]);
      for (int j = 0; j < 4; ++j) buf[i * 4 + static_cast<size_t>(j)] = static_cast<uint8_t>(v >> (8 * j));
    }
    if (fwrite(buf.data(), 1, buf.size(), f) != buf.size()) return false;
  }
  return true;
}

// Replaces the counts rather than adding to them and rebuilds each total from its bins. On a short
// read it returns false with the earlier keys already overwritten, so the set should not be used
// then.
bool HistogramSet::readBinary(FILE* f) {
  std::vector<uint8_t> buf;
  for (const std::string& key : keys) {
    DepthHistogram& h = hists[key];
    buf.resize(h.counts.size() * 4);
    if (fread(buf.data(), 1, buf.size(), f) != buf.size()) return false;
    uint32_t total = 0;
    for (size_t i = 0; i < h.counts.size(); ++i) {
      uint32_t v = 0;
      for (int j = 0; j < 4; ++j) v |= static_cast<uint32_t>(buf[i * 4 + static_cast<size_t>(j)]) << (8 * j);
      h.counts[i] = static_cast<int32_t>(v);
      total += v;
    }
    h.total = static_cast<int32_t>(total);
  }
  return true;
}

// ---- beta-binomial ---------------------------------------------------------

void BetaDist::set(double a, double b) {
  alpha = a;
  beta = b;
  // The log of the beta function B(a, b) depends on the parameters alone, so it is worked out once
  // here and subtracted in each likelihood.
  logBeta = lnGamma(a) + lnGamma(b) - lnGamma(a + b);
}

// Natural log of the chance of k successes in n draws: ln C(n, k) + ln B(k + alpha, n - k + beta)
// - ln B(alpha, beta). Dividing by kLog10E turns the log10 coefficient into a natural log. For n =
// 1, k = 0 it comes to ln(beta / (alpha + beta)).
double BetaDist::logBetaBinomial(int n, int k) const {
  return lnGamma(k + alpha) + lnGamma(n - k + beta) - lnGamma(n + alpha + beta) +
         MathUtil::log10_binomial_coefficient(n, k) / kLog10E - logBeta;
}

// ---- model -------------------------------------------------------------------

void OrientationPriorModel::buildDistributions() {
  // Adds one state's pair: the allele fraction distribution and the F1R2 fraction distribution
  // among alternate reads. The position in both lists is the state number, so the order of the
  // calls below must match the table columns.
  auto add = [this](double aa, double ab, double fa, double fb) {
    afDists.emplace_back();
    afDists.back().set(aa, ab);
    f1r2Dists.emplace_back();
    f1r2Dists.back().set(fa, fb);
  };
  for (int s = 0; s < 4; ++s) add(artifactAfAlpha, artifactAfBeta, artifactF1r2Strong, artifactF1r2Weak);
  // The F2R1 artifacts use the same F1R2 parameters swapped, which puts the weight on a low F1R2
  // fraction; likewise hom var below is hom ref with its allele fraction parameters swapped.
  for (int s = 0; s < 4; ++s) add(artifactAfAlpha, artifactAfBeta, artifactF1r2Weak, artifactF1r2Strong);
  add(homRefAfAlpha, homRefAfBeta, balancedF1r2, balancedF1r2);
  add(germlineHetAf, germlineHetAf, balancedF1r2, balancedF1r2);
  add(somaticHetAfAlpha, somaticHetAfBeta, balancedF1r2, balancedF1r2);
  add(homRefAfBeta, homRefAfAlpha, balancedF1r2, balancedF1r2);
}

void OrientationPriorModel::initPriors() {
  const OrientationTables& t = orientationTables();
  for (const std::string& c : contexts) {
    const int r = t.baseIndex[static_cast<uint8_t>(c[1])];
    StateValues p(kOrientationStates, 0.1), lp(kOrientationStates, std::log(0.1));
    // An artifact cannot produce the reference base, so its two states get 0. The other ten at 0.1
    // sum to 1. The same values serve as pseudocounts, which keep the two at 0 and the others
    // above 0 in each round of learn().
    if (r < 4) {
      p[static_cast<size_t>(r)] = p[static_cast<size_t>(r) + 4] = 0;
      lp[static_cast<size_t>(r)] = lp[static_cast<size_t>(r) + 4] = kImpossible;
    }
    pseudoCounts[c] = p;
    priors[c] = p;
    logPriors[c] = lp;
  }
}

// Must run before learn(), which adds to the alt example counts and shrinks the context list. It
// must also come before readTable(), since it resets the priors of the canonical contexts, and the
// distribution parameters have to be set by then.
void OrientationPriorModel::init() {
  contexts = orientationTables().canonicalContexts;
  initPriors();
  buildDistributions();
  for (const std::string& c : contexts) refExamples[c] = altExamples[c] = totalExamples[c] = 0;
}

// Fills out with unnormalised log10 values from natural-log priors lp. r and x are the reference
// and alternate base indexes, n the depth, k the alternate reads and f those of them in F1R2. When
// x is no base or equals r, just states 8 to 11 can apply.
void OrientationPriorModel::stateProbabilities(const StateValues& lp, int r, int x, int n, int k, int f,
                                               double* out) const {
  for (int s = 0; s < kOrientationStates; ++s) out[s] = kImpossible;
  auto like = [&](int s) {
    const size_t i = static_cast<size_t>(s);
    // The F1R2 count is drawn from the k alternate reads, not from the depth, so orientation says
    // nothing when k is 0.
    return lp[i] + afDists[i].logBetaBinomial(n, k) + f1r2Dists[i].logBetaBinomial(k, f);
  };
  if (x >= 0 && x < 4 && x != r) {
    out[x] = like(x);
    out[x + 4] = like(x + 4);
  }
  for (int s = 8; s < kOrientationStates; ++s) out[s] = like(s);
  for (int s = 0; s < kOrientationStates; ++s) out[s] *= kLog10E;
}

void OrientationPriorModel::learn(const HistogramSet& ref, const HistogramSet& alt, const AltSiteMap& sites,
                                 thread_coop* pool) {
  const OrientationTables& t = orientationTables();
  // Learning below looks up canonical contexts alone, so both histogram sets must already be
  // folded: sites left under a non-canonical key would not reach the priors.
  for (const std::string& k : ref.keys)
    if (const DepthHistogram* h = ref.find(k)) refExamples[k] = h->total;
  // The six keys of a context (three alternate bases, two orientations) add up in one count, and
  // the alt sites join them.
  for (const std::string& k : alt.keys)
    if (const DepthHistogram* h = alt.find(k)) altExamples[k.substr(0, 3)] += h->total;
  for (const auto& [c, list] : sites) altExamples[c] += static_cast<int32_t>(list.size());
  for (const std::string& c : contexts) totalExamples[c] = altExamples[c] + refExamples[c];

  // The beta-binomial terms of an observation do not change between
  // iterations: they are computed once per observation (bins without sites
  // add nothing and are left out).
  struct Obs {
    double w;
    int x;
    double bb[kOrientationStates];
  };
  auto terms = [this](int r, int x, int n, int k, int f, double w) {
    Obs o{w, x, {}};
    for (int s = 0; s < kOrientationStates; ++s) {
      // NaN marks a state that the observation rules out; the iterations replace it by kImpossible
      // whatever the prior is. For reference C and alternate T, states 3, 7 and 8 to 11 are used.
      const bool used = s >= 8 || (x >= 0 && x < 4 && x != r && (s == x || s == x + 4));
      o.bb[s] = used ? afDists[static_cast<size_t>(s)].logBetaBinomial(n, k) +
                           f1r2Dists[static_cast<size_t>(s)].logBetaBinomial(k, f)
                     : std::numeric_limits<double>::quiet_NaN();
    }
    return o;
  };
  // Used for both sets, so ref and alt must share one binning. A bin's start stands for the depth
  // of all its sites.
  const std::vector<int32_t>& starts = ref.binning->starts;
  // Each context learns on its own (its observations, its priors), so the
  // contexts are worked out side by side; the lists of contexts keep their
  // order.
  std::vector<int32_t> rounds(contexts.size(), 0);  // iterations after which the context was still active
  // Writes just this context's priors and its own slot of rounds, so tasks do not touch each
  // other's values.
  auto learnContext = [&](size_t ci) {
    const std::string& c = contexts[ci];
    const int r = t.baseIndex[static_cast<uint8_t>(c[1])];
    std::array<std::vector<Obs>, 3> groups;
    if (const DepthHistogram* h = ref.find(c))
      for (size_t b = 0; b < h->counts.size() && b < starts.size(); ++b)
        if (h->counts[b] != 0) groups[0].push_back(terms(r, -1, starts[b], 0, 0, h->counts[b]));
    for (const std::string& key : alt.keys) {
      if (key.compare(0, 3, c) != 0 || key[4] == c[1]) continue;
      const DepthHistogram* h = alt.find(key);
      if (!h) continue;
      const int x = t.baseIndex[static_cast<uint8_t>(key[4])];
      const int f = key[7] == '1' ? 1 : 0;
      for (size_t b = 0; b < h->counts.size() && b < starts.size(); ++b)
        if (h->counts[b] != 0) groups[1].push_back(terms(r, x, starts[b], 1, f, h->counts[b]));
    }
    // Alt sites of equal counts are one observation: its state
    // probabilities are worked out once per iteration and added once per
    // site, in site order.
    std::vector<int32_t> siteObs;
    auto sit = sites.find(c);
    if (sit != sites.end()) {
      std::map<std::array<int32_t, 4>, int32_t> seen;
      for (const AltSite& a : sit->second) {
        const int x = t.baseIndex[static_cast<uint8_t>(a.alt)];
        // The index stored for a new combination is the place where the next line appends its
        // terms; a repeat gets the earlier index. Two equal sites thus give one entry in groups[2]
        // and two in siteObs.
        auto [it, added] = seen.try_emplace({x, a.depth, a.altCount, a.altF1R2}, static_cast<int32_t>(groups[2].size()));
        if (added) groups[2].push_back(terms(r, x, a.depth, a.altCount, a.altF1R2, 1.0));
        siteObs.push_back(it->second);
      }
    }
    std::vector<double> siteP(groups[2].size() * kOrientationStates);
    // at() inserts nothing, so the maps that the tasks share keep their structure while contexts
    // are learned side by side.
    const StateValues& pc = pseudoCounts.at(c);
    StateValues& pr = priors.at(c);
    StateValues& lpr = logPriors.at(c);
    double p[kOrientationStates];
    for (int it = 0; it < maxIterations; ++it) {
      double sums[3][kOrientationStates] = {};
      // The expectation step: posterior probabilities of the twelve states for one observation
      // under the current priors.
      auto probabilities = [&](const Obs& o, double* out) {
        for (int s = 0; s < kOrientationStates; ++s)
          out[s] = (std::isnan(o.bb[s]) ? kImpossible : lpr[static_cast<size_t>(s)] + o.bb[s]) * kLog10E;
        MathUtil::normalize_log10(out, out + kOrientationStates, false, false);
      };
      for (int g = 0; g < 2; ++g)
        for (const Obs& o : groups[static_cast<size_t>(g)]) {
          probabilities(o, p);
          for (int s = 0; s < kOrientationStates; ++s) sums[g][s] += o.w * p[s];
        }
      for (size_t k = 0; k < groups[2].size(); ++k) probabilities(groups[2][k], siteP.data() + k * kOrientationStates);
      // Adding once per site instead of multiplying by a repeat count keeps the rounding of a
      // plain pass over the sites.
      for (int32_t k : siteObs) {
        const double* q = siteP.data() + static_cast<size_t>(k) * kOrientationStates;
        for (int s = 0; s < kOrientationStates; ++s) sums[2][s] += groups[2][static_cast<size_t>(k)].w * q[s];
      }
      const double* refSum = sums[0];
      const double* oneSum = sums[1];
      const double* siteSum = sums[2];
      double S[kOrientationStates], total = 0;
      // The maximisation step: new prior = (summed posteriors + pseudocount) / total. With 99
      // sites all surely hom ref, that state gets 99.1 / 100 = 0.991 and the other possible ones
      // 0.001 each. Without any sites the priors stay at their start.
      for (int s = 0; s < kOrientationStates; ++s) {
        S[s] = refSum[s] + oneSum[s] + siteSum[s] + pc[static_cast<size_t>(s)];
        total += S[s];
      }
      double dist = 0;
      for (int s = 0; s < kOrientationStates; ++s) {
        const double v = S[s] / total;
        const double d = v - pr[static_cast<size_t>(s)];
        dist += d * d;
        pr[static_cast<size_t>(s)] = v;
        lpr[static_cast<size_t>(s)] = v == 0 ? kNegInf : std::log(v);
      }
      // The new priors are already stored, so a context that stops keeps its latest values. The
      // negated test also ends the loop when the distance is NaN.
      if (!(std::sqrt(dist) > tolerance)) break;
      rounds[ci] = it + 1;
    }
  };
  run_each(pool, contexts.size(), learnContext);
  unconverged.clear();
  std::vector<std::string> active;
  // rounds reaches maxIterations when even the last step moved more than the tolerance. From here
  // on, contexts holds just these, so learning all of them again needs init() first.
  for (size_t ci = 0; ci < contexts.size(); ++ci)
    if (rounds[ci] >= maxIterations) active.push_back(contexts[ci]);
  contexts.swap(active);
  unconverged = contexts;
}

namespace {

// The twelve table values of context p: its canonical context's priors, seen
// from the other strand when p is not canonical.
StateValues tableRow(const std::string& p, const std::string& c, const std::map<std::string, StateValues>& priors) {
  // A canonical context without priors gives a row of zeros.
  StateValues v(kOrientationStates, 0.0);
  auto it = priors.find(c);
  if (it == priors.end()) return v;
  const StateValues& q = it->second;
  if (p == c) return q;
  for (int x = 0; x < 4; ++x) {
    // complement index: A<->T, C<->G
    const int y = 3 - x;
    // Seen from the other strand, the base is complemented and F1R2 and F2R1 change places. For
    // TTT, whose canonical context is AAA, f1r2_c (1) takes f2r1_g (6). The states from 8 on have
    // no strand and are copied as they are.
    v[static_cast<size_t>(x)] = q[static_cast<size_t>(y) + 4];
    v[static_cast<size_t>(x) + 4] = q[static_cast<size_t>(y)];
  }
  for (int s = 8; s < kOrientationStates; ++s) v[static_cast<size_t>(s)] = q[static_cast<size_t>(s)];
  return v;
}

// A lookup that inserts nothing, so it works on the const maps; an absent context counts 0.
int32_t countOf(const std::map<std::string, int32_t>& m, const std::string& c) {
  auto it = m.find(c);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

void OrientationPriorModel::writeTable(const std::string& path, const std::string& sample,
                                       const std::string& algo) const {
  const OrientationTables& t = orientationTables();
  std::unique_ptr<OutputFile> out;
  FILE* f = nullptr;
  try {
    out = std::make_unique<OutputFile>(path);
    f = fopen(out->path().c_str(), "w");
  } catch (const Exception&) {
  }
  // A failure to create the output and a failure of fopen both end here with f null.
  if (!f) throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno ? errno : EIO));
  fprintf(f, "#<METADATA>SAMPLE=%s\n", sample.c_str());
  fputs("context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\tgermline_het\t"
        "somatic_het\thom_var\tnum_examples\tnum_alt_examples\n",
        f);
  for (const std::string& p : t.referenceContexts) {
    const std::string& c = t.canonicalContextOf.at(p);
    fprintf(f, "%s\t%s", p.c_str(), reverseComplement(p).c_str());
    for (double v : tableRow(p, c, priors)) fprintf(f, "\t%g", v);
    // Both strands' rows carry the counts of their shared canonical context, so adding up this
    // column would count each site twice.
    fprintf(f, "\t%d\t%d\n", countOf(totalExamples, c), countOf(altExamples, c));
  }
  // The stream error is taken before fclose, which may change errno. finish() comes after a
  // successful close, because buffered data may still fail to be written at that point.
  int err = ferror(f) ? (errno ? errno : EIO) : 0;
  if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
  if (err) {
    out->discard();
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", path.c_str(), strerror(err)));
  }
  out->finish();
}

// Replaces all priors by those of the table; a repeated context keeps its last line. The
// distributions are not stored in it, so posterior() also needs buildDistributions() to have run,
// as init() does.
void OrientationPriorModel::readTable(const std::string& path, const std::string& sample) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f)
    throw InvalidArgument("Cannot open orientation bias prior table file " + path + ", " + strerror(errno));
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
  priors.clear();
  logPriors.clear();
  bool header = false;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    if (line[0] == '#') {
      // Any line starting with # counts as the header, and the sample name is compared only where
      // SAMPLE= occurs.
      header = true;
      if (const char* s = strstr(line, "SAMPLE=")) {
        std::string name = s + 7;
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (name != sample)
          throw InvalidArgument("Sample name in orientation bias prior table file " + path +
                                " does not match tumor sample name.");
      }
      continue;
    }
    if (strstr(line, "context")) continue;
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    const std::string context(line, static_cast<size_t>(tab - line));
    StateValues v;
    auto convert = [&](const char* text) {
      errno = 0;
      char* end = nullptr;
      const double d = strtod(text, &end);
      // Overflow to infinity is refused, while a tiny value that underflows also sets ERANGE but
      // is accepted.
      if (end == text || (errno == ERANGE && std::isinf(d)))
        throw InvalidArgument("Invalid value in orientation bias prior table file " + path);
      v.push_back(d);
    };
    char* field = tab + 1;
    int index = 1;  // the field starting at `field`
    for (;;) {
      char* next = strchr(field, '\t');
      if (!next) {
        // Handles the last field of a line, which has no tab after it; fields 0 and 1 are the
        // context and its reverse complement and hold no values.
        if (index >= 2 && v.size() < kOrientationStates && *field != '\0') convert(field);
        break;
      }
      if (index >= 2) convert(field);
      // Stops after the twelve values, leaving the example counts unread.
      if (v.size() == kOrientationStates) break;
      field = next + 1;
      ++index;
    }
    if (v.size() < kOrientationStates)
      throw InvalidArgument("Incomplete line in orientation bias prior table file " + path);
    StateValues lv(kOrientationStates);
    for (size_t s = 0; s < kOrientationStates; ++s) lv[s] = v[s] == 0 ? kNegInf : std::log(v[s]);
    priors[context] = v;
    logPriors[context] = lv;
  }
  if (!header) throw RuntimeError("Empty orientation bias prior table file " + path);
  // Gives up the guard so that the close below can be checked without closing the file twice.
  guard.release();
  if (fclose(f) != 0) throw RuntimeError(err_msg("Failed to close file %s: %s\n", path.c_str(), strerror(errno)));
}

// Looks the context up as given, without canonicalising it: a table from writeTable() has all 64,
// whereas priors straight from init() and learn() cover the canonical ones.
StateValues OrientationPriorModel::posterior(const std::string& context, char alt, int altCount, int altF1R2,
                                             int depth, bool excludeHomRef) const {
  auto it = logPriors.find(context);
  if (it == logPriors.end()) throw RuntimeError("Un-recognized reference encountered.");
  const OrientationTables& t = orientationTables();
  const int x = t.baseIndex[static_cast<uint8_t>(alt)];
  const int r = context.size() > 1 ? t.baseIndex[static_cast<uint8_t>(context[1])] : 78;
  StateValues out(kOrientationStates);
  stateProbabilities(it->second, r, x, depth, altCount, altF1R2, out.data());
  // Excluded before normalising, so the other states share the whole probability.
  if (excludeHomRef) out[kHomRef] = kNegInf;
  MathUtil::normalize_log10(out, false, false);
  return out;
}

// 13 lies past the twelve states and means no such state, so callers must test for it before
// indexing. Lower-case letters get it too, unlike in baseIndex.
int OrientationPriorModel::f1r2StateIndex(char base) {
  switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 13;
  }
}

int OrientationPriorModel::f2r1StateIndex(char base) {
  const int i = f1r2StateIndex(base);
  // 13 is passed on unchanged so that both functions report a non-base the same way.
  return i == 13 ? 13 : i + 4;
}
