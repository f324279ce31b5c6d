/*
 * Fits a model of allele counts at pileup sites, segments the sites by minor-allele fraction and
 * combines the result with copy-ratio segments. groupSitesByContig orders the sites read by
 * readTumorPileup, and prepare derives the per-site values. segmentSnps then alternates
 * segmentation with fit, whose bias estimate feeds the next segmentation. unionSegments overlays
 * both segmentations, and mergeSmallSegments absorbs pieces with few targets. sites,
 * siteIntervals, siteSignal and siteOutlierTerm share one index, so they have to change together.
 * One optimiser and one random generator serve all objects.
 */
#include "algo/cnv/AllelicFraction.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include <boost/math/special_functions/beta.hpp>

#include "algo/algo/Algo.h"
#include "base/MathUtil.h"
#include "base/exception.h"

namespace cnv {

// Any value other than 0 turns on the dump files and the segment listings on stderr.
int32_t allelicDebugLevel = 0;

// Shared by the likelihood maximisers and the per-site estimates, so a changed tolerance affects
// both; prepare sets the values again.
BrentOptimizer& alleleOptimizer() {
  static BrentOptimizer optimizer(1000, 0.001, 0.001);
  return optimizer;
}

// Breaks ties between equally good neighbours when segments are merged. prepare seeds it, which
// makes the merges repeatable.
JavaUtil::Random& alleleRandom() {
  static JavaUtil::Random generator = JavaUtil::Random::fromState(0);
  return generator;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// k * ln(x), with a zero count contributing nothing (0 * ln 0 = 0).
inline double countLog(int32_t k, double x) { return k == 0 ? 0.0 : k * std::log(x); }

// ln(y!) = lnG(y + 1) for y >= 10 by its asymptotic series, given ln y:
// (y + 1/2) ln y - y + ln sqrt(2 pi) + sum B_2k / (2k (2k - 1) y^(2k - 1)).
// Seven terms leave an error below 1e-16 from y = 10 on.
inline double logFactorialLarge(double y, double lnY) {
  // For y = 10 the parts are 24.17714 - 10 + 0.91894 + 0.00833 = 15.10441, which is ln(10!).
  const double z = 1 / y, z2 = z * z;
  const double series =
      z * (1.0 / 12 +
           z2 * (-1.0 / 360 +
                 z2 * (1.0 / 1260 +
                       z2 * (-1.0 / 1680 + z2 * (1.0 / 1188 + z2 * (-691.0 / 360360 + z2 * (1.0 / 156)))))));
  return (y + 0.5) * lnY - y + 0.9189385332046727 + series;
}

// logLikelihoodOverBias with alpha * ln(beta) - lnG(alpha), ln f and
// ln(1 - f) given (the same values it would compute). With y = rho * bHat
// (kappa = 1 + y) of 10 or more, lnG(kappa) and ln rho come from one
// logarithm, ln y (ln rho = ln y - ln bHat); elsewhere, and for every value
// that is not a positive number, the terms are taken as they stand.
inline double overBias(int32_t alt, int32_t ref, double alpha, double beta, double prior, double f, double lnF,
                       double lnG) {
  const int32_t n = alt + ref;
  const double g = 1 - f;
  // The bias b is integrated out under a gamma prior. Setting the derivative of the log integrand
  // to zero gives a quadratic in b, and bHat is its positive root, the peak of the integrand. With
  // alt = ref = 10, alpha = beta = 10 and f = 0.5: q = 5.5, D = 220.25 and bHat = 0.934.
  const double q = g * (alt - alpha + 1) + beta * f;
  const double D = q * q + 4 * beta * f * g * (alpha + ref - 1);
  const double bHat = (std::sqrt(D) - q) / (2 * beta * g);
  const double s = f + g * bHat;
  const double gs = g / s;
  // rho and kappa describe the gamma curve that has the same peak and curvature as the integrand
  // at bHat, so the integral has a closed form. In the example above rho = 15.35 and y = 14.3,
  // which takes the branch with the series.
  const double rho = (alpha + ref - 1) / bHat - bHat * n * (gs * gs);
  const double y = rho * bHat;
  const double kappa = 1 + y;
  const double lnB = std::log(bHat);
  const double common = prior + alt * lnF + ref * lnG + (alpha + ref - kappa) * lnB + (rho - beta) * bHat - n * std::log(s);
  if (y >= 10 && bHat > 0 && y < 1e300) {
    const double lnY = std::log(y);
    return common + logFactorialLarge(y, lnY) - kappa * (lnY - lnB);
  }
  return common + MathUtil::lnGamma(kappa) - kappa * std::log(rho);
}

// exp(x - m), which is exactly 1 for the largest term.
inline double expFrom(double x, double m) { return x == m ? 1.0 : std::exp(x - m); }

// Factoring out the largest term keeps the exponentials from underflowing together: for -1000,
// -1001 and -1050 the result is -1000 + ln(1 + 0.368 + 0), about -999.69, although exp(-1000)
// itself is 0 in a double.
inline double logSumExp3(double a, double b, double c) {
  const double m = std::max(a, std::max(b, c));
  return m + std::log(expFrom(a, m) + expFrom(b, m) + expFrom(c, m));
}

// The 1-based index and bounds of each joint segment, one per line.
void printJointList(const std::vector<JointSegment>& list) {
  for (size_t i = 0; i < list.size(); ++i)
    fprintf(stderr, "%zu: %s %u -> %u\n", i + 1, list[i].contig.c_str(), list[i].start, list[i].end);
}

}  // namespace

AllelicFraction::~AllelicFraction() = default;

double AllelicFraction::logLikelihoodGivenBias(int32_t alt, int32_t ref, double bias, double f) {
  const int32_t n = alt + ref;
  // hAlt takes the alternate allele as the minor one, hRef the reference allele; bias multiplies
  // the weight of reference reads. For alt = 3, ref = 7, bias = 1 and f = 0.3 they are -6.109 and
  // -9.498, and their sum as likelihoods gives -6.076. The equal prior weight of both cases is
  // left out because it does not move the maximum.
  const double hAlt = countLog(alt, f) + countLog(ref, 1 - f) + countLog(ref, bias) - countLog(n, f + (1 - f) * bias);
  const double hRef = countLog(ref, f) + countLog(ref, bias) + countLog(alt, 1 - f) - countLog(n, 1 - f + f * bias);
  const double hi = std::max(hAlt, hRef), lo = std::min(hAlt, hRef);
  return hi + std::log(1 + std::exp(lo - hi));
}

double AllelicFraction::logLikelihoodOverBias(int32_t alt, int32_t ref, double alpha, double beta, double f) {
  return overBias(alt, ref, alpha, beta, alpha * std::log(beta) - MathUtil::lnGamma(alpha), f, std::log(f), std::log(1 - f));
}

double AllelicFraction::segmentLogLikelihood(int32_t segment, double mean, double variance, double outlier,
                                             double f) const {
  // segment indexes snpSegments, which must be set by a segmentation or setSegments before any
  // likelihood is asked for.
  const Segment& seg = *snpSegments->segments[static_cast<size_t>(segment)];
  // A segment without sites adds nothing to the total, whatever its fraction, even NaN.
  if (seg.start < 0 || seg.end <= seg.start) return 0;
  const size_t k = static_cast<size_t>(segment);
  if (recentValues.size() <= k) recentValues.resize(snpSegments->segments.size());
  RecentValues& recent = recentValues[k];
  // Optimisers and samplers often ask again for a point just computed, so the latest values are
  // kept per segment. The key holds the site range, which keeps a value from being reused after a
  // new segmentation changed the bounds. It does not cover the counts themselves, hence prepare
  // clears the store.
  for (const SegmentValue& e : recent.entry)
    if (e.start == seg.start && e.end == seg.end && e.fraction == f && e.mean == mean && e.variance == variance &&
        e.outlier == outlier)
      return e.value;
  const double value = sumSegmentSites(seg.start, seg.end, mean, variance, outlier, f);
  recent.entry[recent.next] = {seg.start, seg.end, mean, variance, outlier, f, value};
  // The entries form a ring: the oldest one is overwritten next.
  recent.next = (recent.next + 1) % kRecentValues;
  return value;
}

double AllelicFraction::sumSegmentSites(int32_t start, int32_t end, double mean, double variance, double outlier,
                                        double f) const {
  // Shape and rate of the gamma distribution with the given mean and variance; mean 1 and variance
  // 0.1 give alpha = beta = 10.
  const double alpha = mean * mean / variance, beta = mean / variance;
  const double prior = alpha * std::log(beta) - MathUtil::lnGamma(alpha);
  // A site is an outlier with probability outlier; the rest is split evenly between the alternate
  // and the reference allele being the minor one.
  const double lnP = std::log(outlier), lnHalf = std::log((1 - outlier) / 2);
  // ln f and ln(1 - f) of the alternate-minor term; the reference-minor one
  // (at 1 - f) takes them the other way round.
  const double g = 1 - f, lnF = std::log(f), lnG = std::log(g), lnGG = std::log(1 - g);
  double sum = 0;
  for (int32_t i = start; i < end; ++i) {
    const HetPileup& s = sites[static_cast<size_t>(i)];
    const double lOut = lnP + siteOutlierTerm[static_cast<size_t>(i)];
    const double lAlt = lnHalf + overBias(s.altCount, s.refCount, alpha, beta, prior, f, lnF, lnG);
    // The reference-minor case is the same formula at 1 - f. lnGG is taken from 1 - g and not
    // copied from lnF, because rounding can make 1 - (1 - f) differ from f.
    const double lRef = lnHalf + overBias(s.altCount, s.refCount, alpha, beta, prior, g, lnG, lnGG);
    sum += logSumExp3(lOut, lAlt, lRef);
  }
  return sum;
}

double AllelicFraction::totalLogLikelihood(double mean, double variance, double outlier) const {
  double sum = 0;
  const int32_t n = segmentCount();
  // Needs one fraction per segment in minorAlleleFractions, in the same order as the segments.
  for (int32_t i = 0; i < n; ++i)
    sum += segmentLogLikelihood(i, mean, variance, outlier, minorAlleleFractions[static_cast<size_t>(i)]);
  return sum;
}

std::pair<double, double> AllelicFraction::altFraction(int32_t ref, int32_t alt) {
  // A site without reads has no fraction. groupSitesByContig drops such sites, so the callers here
  // do not run into this error. For ref = 30 and alt = 10 the result is 0.25 with depth 40.
  if (ref + alt == 0) throw RuntimeError("Failed to estimate Alt allele fraction.");
  const double n = static_cast<double>(ref + alt);
  return {alt / n, n};
}

std::vector<double> AllelicFraction::siteMinorFractions(double bias) const {
  // siteSignal belongs to the bias in signalBias, so it can be returned when the requested bias is
  // practically the same; otherwise each site is optimised anew.
  if (!siteSignal.empty() && std::fabs(bias - signalBias) < 1e-8) return siteSignal;
  std::vector<double> out(sites.size());
  const BrentOptimizer& brent = alleleOptimizer();
  for (size_t i = 0; i < sites.size(); ++i) {
    const HetPileup& s = sites[i];
    const int32_t n = s.altCount + s.refCount;
    const double c = n > 0 ? static_cast<double>(s.altCount) / n : 0.5;
    // Folds the alternate fraction into 0 to 0.5 as the starting point: 0.7 becomes 0.3.
    const double start = c < 0.5 ? c : 1 - c;
    const int32_t alt = s.altCount, ref = s.refCount;
    // Captured by value: small enough for the function object's own buffer.
    const double f =
        brent.optimize([alt, ref, bias](double x) { return logLikelihoodGivenBias(alt, ref, bias, x); }, 0, 0, 0.5, start)
            .first;
    // Values below the optimiser's absolute threshold would leave the log2
    // series of the segmentation.
    out[i] = std::max(f, 0.001);
  }
  return out;
}

void AllelicFraction::initMinorFractions() {
  minorAlleleFractions.clear();
  const int32_t n = segmentCount();
  for (int32_t k = 0; k < n; ++k) {
    const Segment& seg = *snpSegments->segments[static_cast<size_t>(k)];
    if (seg.start < 0 || seg.end <= seg.start) {
      // A placeholder for a segment without sites keeps the vector aligned with the segments.
      minorAlleleFractions.push_back(0.5);
      continue;
    }
    double minor = 0, depth = 0;
    for (int32_t i = seg.start; i < seg.end; ++i) {
      const HetPileup& s = sites[static_cast<size_t>(i)];
      // w is the probability that the alternate allele is the minor one: the chance that its
      // fraction is below 0.5 given the counts and a uniform prior. The cases with a zero count
      // are the closed forms of the same beta integral, for example 1 - 0.5^4 = 0.9375 for no
      // alternate and 3 reference reads.
      double w;
      if (s.altCount == 0 && s.refCount == 0)
        w = 0.5;
      else if (s.altCount == 0)
        w = 1 - std::pow(0.5, s.refCount + 1);
      else if (s.refCount == 0)
        w = std::pow(0.5, s.altCount + 1);
      else
        w = boost::math::ibeta(static_cast<double>(s.altCount + 1), static_cast<double>(s.refCount + 1), 0.5);
      // Adds the expected number of minor-allele reads: the site with counts 0 and 3 contributes 3
      // * 0.0625 = 0.1875.
      minor += s.altCount * w + s.refCount * (1 - w);
      depth += s.altCount + s.refCount;
    }
    // One extra minor read and one extra major read keep the estimate off 0 and 1, where the
    // logarithms would be infinite. The site above alone gives 1.1875 / 5 = 0.2375.
    minorAlleleFractions.push_back((minor + 1) / (depth + 2));
  }
}

// Like the next two, returns the best value with the other parameters held and leaves the object
// unchanged; fit decides when to store it.
double AllelicFraction::maximizeMeanBias() const {
  return alleleOptimizer()
      .optimize([&](double x) { return totalLogLikelihood(x, biasVariance, outlierProbability); }, 0, 0, 5, meanBias)
      .first;
}

double AllelicFraction::maximizeBiasVariance() const {
  return alleleOptimizer()
      .optimize([&](double x) { return totalLogLikelihood(meanBias, x, outlierProbability); }, 0, 0, 1, biasVariance)
      .first;
}

double AllelicFraction::maximizeOutlierProbability() const {
  return alleleOptimizer()
      .optimize([&](double x) { return totalLogLikelihood(meanBias, biasVariance, x); }, 0, 0, 0.1,
                outlierProbability)
      .first;
}

// The total is a sum over segments and each fraction enters one term, so the segments can be
// maximised one at a time.
std::vector<double> AllelicFraction::maximizeMinorFractions() const {
  std::vector<double> out;
  const int32_t n = segmentCount();
  for (int32_t i = 0; i < n; ++i)
    out.push_back(alleleOptimizer()
                      .optimize([&](double f) { return segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, f); },
                                0, 0, 0.5, minorAlleleFractions[static_cast<size_t>(i)])
                      .first);
  return out;
}

int32_t AllelicFraction::fit() {
  // Restarting from fixed values makes the result independent of an earlier fit.
  meanBias = 1.0;
  biasVariance = 0.1;
  outlierProbability = 0.01;
  signalBias = 1.0;
  initMinorFractions();
  double previous = totalLogLikelihood(meanBias, biasVariance, outlierProbability);
  for (int32_t k = 1;; ++k) {
    // The three optima are found against the same old values and stored together afterwards, so
    // their order does not matter. The fractions are then maximised against the new values.
    const double m = maximizeMeanBias(), v = maximizeBiasVariance(), p = maximizeOutlierProbability();
    meanBias = m;
    biasVariance = v;
    outlierProbability = p;
    minorAlleleFractions = maximizeMinorFractions();
    const double current = totalLogLikelihood(meanBias, biasVariance, outlierProbability);
    // The first round cannot end the loop, so at least two are made. It stops when the log
    // likelihood changes by less than 0.5, or after 50 rounds, and returns the number of rounds.
    if (k > 1 && (std::fabs(current - previous) < 0.5 || k == 50)) return k;
    previous = current;
  }
}

// ---------------------------------------------------------------- SNP segmentation

std::vector<HetPileup> readTumorPileup(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("Failed to open tumor pileup file.");
  // Closes the file on each way out, including the exceptions below.
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
  std::vector<HetPileup> out;
  char buf[1000];
  std::vector<std::string> fields;
  while (fgets(buf, sizeof buf, f)) {
    if (strncmp(buf, "CONTIG", 6) == 0 || buf[0] == '#') continue;
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') --len;
    fields.clear();
    size_t from = 0;
    // Running up to i == len lets the end of the line close the last field the way a tab closes
    // the others.
    for (size_t i = 0; i <= len; ++i)
      if (i == len || buf[i] == '\t') {
        fields.emplace_back(buf + from, i - from);
        from = i + 1;
      }
    if (fields.size() < 4) throw RuntimeError("Ill-formed tumor pileup file.");
    HetPileup p;
    p.contig = fields[0];
    // std::stoul's own error ("stoul") stops the run for a bad position.
    p.position = static_cast<uint32_t>(std::stoul(fields[1], nullptr, 0) - 1);
    p.refCount = static_cast<int32_t>(strtol(fields[2].c_str(), nullptr, 10));
    p.altCount = static_cast<int32_t>(strtol(fields[3].c_str(), nullptr, 10));
    out.push_back(std::move(p));
  }
  return out;
}

void AllelicFraction::groupSitesByContig() {
  contigNames.clear();
  // Holds the start of a contig's first run, as emplace does not replace an entry. The sites of a
  // contig therefore need to be consecutive in the input; a later separate run is not copied to
  // sites.
  std::map<std::string, size_t> firstIndex;
  for (size_t i = 0; i < inputSites.size(); ++i)
    if (i == 0 || inputSites[i].contig != inputSites[i - 1].contig) {
      contigNames.push_back(inputSites[i].contig);
      firstIndex.emplace(inputSites[i].contig, i);
    }
  sortedContigNames = contigNames;
  // Plain string order, so chr10 comes before chr2. boundaryLess sorts the segment boundaries by
  // the same rule.
  std::sort(sortedContigNames.begin(), sortedContigNames.end());
  sortedContigNames.erase(std::unique(sortedContigNames.begin(), sortedContigNames.end()), sortedContigNames.end());
  sites.clear();
  for (const std::string& name : sortedContigNames)
    for (size_t i = firstIndex[name]; i < inputSites.size() && inputSites[i].contig == name; ++i)
      // A site without reads has no allele fraction; kept, it would leave
      // the probe series of the segmentation and shift every later index.
      if (inputSites[i].altCount + inputSites[i].refCount > 0) sites.push_back(inputSites[i]);
}

// Expects groupSitesByContig to have filled sites. Call it once per object: siteIntervals and
// siteSignal are appended to, not rebuilt.
void AllelicFraction::prepare() {
  for (const HetPileup& s : sites) {
    auto e = std::make_unique<IntervalListEntry>();
    e->contig = s.contig.c_str();
    e->start = s.position;
    e->end = s.position + 1;
    e->strand = 0;
    e->name = s.contig + "_" + std::to_string(s.position);
    siteIntervals.push_back(std::move(e));
  }
  siteOutlierTerm.clear();
  recentValues.clear();
  // ln(alt! ref! / (alt + ref + 1)!) is the log likelihood of the reads when the alternate
  // fraction is uniform on 0 to 1, the model of an outlier site. One read of each kind gives ln(1
  // / 6). It depends on the counts alone, so it is computed once.
  for (const HetPileup& s : sites)
    siteOutlierTerm.push_back(MathUtil::lnGamma(s.altCount + 1.0) + MathUtil::lnGamma(s.refCount + 1.0) -
                              MathUtil::lnGamma(s.altCount + s.refCount + 2.0));
  BrentOptimizer& brent = alleleOptimizer();
  brent.maxEvaluations = 1000;
  brent.relative = 0.001;
  brent.absolute = 0.001;
  const std::vector<double> signal = siteMinorFractions(signalBias);
  siteSignal.insert(siteSignal.end(), signal.begin(), signal.end());
  alleleRandom().setSeed(42);
}

void AllelicFraction::dump(const char* base, const std::vector<std::string>& lines) const {
  const std::string shown = dumpDirectory + "/" + base;
  std::string path;
  try {
    path = Algo::tempfile(dumpDirectory, base, 0);
  } catch (const Exception&) {
    // Reports the plain name under dumpDirectory, since no temporary path exists yet. ENOENT
    // stands in when the failure left errno at 0.
    throw RuntimeError(err_msg("Failed to open file %s: %s\n", shown.c_str(), strerror(errno ? errno : ENOENT)));
  }
  FILE* f = fopen(path.c_str(), "w");
  if (!f) throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
  for (const std::string& l : lines) fputs(l.c_str(), f);
  // The error flag has to be read before fclose ends the stream. Both checks are needed because
  // buffered text may fail to reach the disk only when the file is closed.
  const bool bad = ferror(f) != 0;
  if (fclose(f) != 0 || bad)
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", path.c_str(), strerror(errno ? errno : EIO)));
}

void AllelicFraction::segmentSites() {
  // Uses the current meanBias, so each fit can shift the signal and with it the breakpoints. The
  // values are kept in a member because Segments is given a pointer to them.
  segmentSignal = siteMinorFractions(meanBias);
  char line[512];
  if (allelicDebugLevel != 0) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < sites.size(); ++i) {
      snprintf(line, sizeof line, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, segmentSignal[i]);
      lines.emplace_back(line);
    }
    dump("segmentation_signal", lines);
  }
  std::vector<const Interval*> probes;
  probes.reserve(siteIntervals.size());
  for (const auto& e : siteIntervals) probes.push_back(e.get());
  // Replaces the old segments. minorAlleleFractions still refers to those until fit rebuilds it.
  snpSegments = std::make_unique<Segments>(probes, segmentSignal.data());
  snpSegments->prepare(true, true);
  snpSegments->segment();
  if (allelicDebugLevel != 0) {
    std::vector<std::string> lines;
    for (const auto& s : snpSegments->segments) {
      // Segment bounds are half-open indexes into sites, so the last site is at end - 1.
      snprintf(line, sizeof line, "%s\t%u\t%u\t%d\n", s->contig.c_str(), sites[static_cast<size_t>(s->start)].position,
               sites[static_cast<size_t>(s->end - 1)].position, s->n);
      lines.emplace_back(line);
    }
    dump("segments", lines);
  }
}

void AllelicFraction::segmentSnps(int32_t maxIterations) {
  if (maxIterations >= 1) {
    // Breakpoints of all earlier rounds, not just the last one: a repeat means the rounds have
    // settled or started to cycle, and ends the loop either way.
    std::vector<std::vector<int32_t>> seen;
    for (int32_t k = 1;; ++k) {
      segmentSites();
      std::vector<int32_t> breaks;
      const auto& segs = snpSegments->segments;
      // The end of the last segment is left out because it is not a break between two segments.
      for (size_t i = 0; i + 1 < segs.size(); ++i) breaks.push_back(segs[i]->end);
      if (std::find(seen.begin(), seen.end(), breaks) != seen.end()) {
        segmentSites();
        break;
      }
      seen.push_back(std::move(breaks));
      // The last round stops before another fit, so the parameters come from the round before it.
      // With maxIterations = 1 the sites are segmented once and not fitted here.
      if (k == maxIterations) break;
      fit();
    }
  }
  if (allelicDebugLevel != 0) {
    fputs("SNP segmentation result:\n", stderr);
    if (snpSegments)
      for (size_t i = 0; i < snpSegments->segments.size(); ++i) {
        const Segment& s = *snpSegments->segments[i];
        fprintf(stderr, "%zu: %s %u -> %u\n", i, s.contig.c_str(), snpSegments->targets[static_cast<size_t>(s.start)]->start,
                snpSegments->targets[static_cast<size_t>(s.end - 1)]->end);
      }
  }
}

// ---------------------------------------------------------------- joint segments

namespace {

// One event of the sweep in unionSegments. source is 0 for copy ratio and 1 for SNPs; segment is
// the one in force from this position on, or null where that series ends.
struct SegmentBoundary {
  std::string contig;
  uint32_t position;
  uint32_t source;
  bool startFlag;
  const Segment* segment;
};

bool boundaryLess(const SegmentBoundary& a, const SegmentBoundary& b) {
  const int c = a.contig.compare(b.contig);
  // Equal positions compare as equal, and the stable sort then keeps copy-ratio events before SNP
  // events.
  return c != 0 ? c < 0 : a.position < b.position;
}

std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end) {
  return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

void appendEvents(const Segments& series, uint32_t source, std::vector<SegmentBoundary>& events,
                  std::set<std::string>* keys) {
  const Segment* previous = nullptr;
  for (const auto& sp : series.segments) {
    const Segment& s = *sp;
    if (s.start < 0 || s.end <= s.start) continue;
    const uint32_t start = series.targets[static_cast<size_t>(s.start)]->start;
    const uint32_t end = series.targets[static_cast<size_t>(s.end - 1)]->end;
    // Segments that touch share one event: the end just written is turned into the start of the
    // next segment. Segments 100-200 and 200-300 give a start at 100, a start at 200 and an end at
    // 300.
    if (previous && previous->contig == s.contig && !events.empty() && events.back().position == start &&
        events.back().source == source) {
      events.back().startFlag = true;
      events.back().segment = &s;
    } else {
      events.push_back({s.contig, start, source, true, &s});
    }
    events.push_back({s.contig, end, source, false, nullptr});
    // Remembers the bounds of the whole input segments, so that unionSegments can tell them from
    // fragments it cut itself.
    if (keys) keys->insert(segmentKey(s.contig, start, end));
    previous = &s;
  }
}

// The shift rule of two location differences.
std::pair<double, double> shiftScores(double b, double c) {
  // b is the shift from left to middle, c from middle to right; the result scores joining left and
  // joining right. With opposite signs the middle is a peak or a dip and the closer side takes it
  // all. With equal signs the smaller shift gets the larger share: b = 0.1 and c = 0.3 give 0.75
  // and 0.25.
  if (b == 0 && c == 0) return {0.5, 0.5};
  if (b * c < 0) return std::fabs(b) < std::fabs(c) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
  return {std::fabs(c / (b + c)), std::fabs(b / (b + c))};
}

// Java's ordering of doubles for the bisection: values, then bit patterns.
int compareDouble(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  // Equal values are told apart by their bits, so -0.0 comes before 0.0. ksDistance sorts with the
  // same rule, which the bisection depends on.
  int64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x == y ? 0 : (x < y ? -1 : 1);
}

// The empirical distribution of sorted z at v by bisection.
double empiricalAt(const std::vector<double>& z, double v) {
  // A hit returns its rank over n, a miss the share of values below v. In {0.1, 0.2, 0.4, 0.8}, v
  // = 0.4 gives 3/4 and v = 0.3 gives 2/4. Among equal values the rank is that of the copy the
  // bisection meets first.
  int64_t low = 0, high = static_cast<int64_t>(z.size()) - 1;
  while (low <= high) {
    const int64_t mid = (low + high) / 2;
    const int c = compareDouble(z[static_cast<size_t>(mid)], v);
    if (c < 0)
      low = mid + 1;
    else if (c > 0)
      high = mid - 1;
    else
      return static_cast<double>(mid + 1) / static_cast<double>(z.size());
  }
  return static_cast<double>(low) / static_cast<double>(z.size());
}

// Order-preserving integer key of a finite double (both zeros at 0).
int64_t orderKey(double v) {
  int64_t k;
  std::memcpy(&k, &v, 8);
  // Read as signed integers, negative doubles run backwards; subtracting from the minimum turns
  // them round, so that keys compare like the values.
  return k < 0 ? std::numeric_limits<int64_t>::min() - k : k;
}
double fromKey(int64_t k) {
  if (k < 0) k = std::numeric_limits<int64_t>::min() - k;
  double v;
  std::memcpy(&v, &k, 8);
  return v;
}

// The k-th smallest (0-based) of the differences x_i - y_j of sorted x, y,
// without forming them: the least difference value t with at least k + 1
// differences at or below it, by bisection over the doubles' order.
double kthDifference(const std::vector<double>& x, const std::vector<double>& y, uint64_t k) {
  // Both inputs must be sorted and not empty, and k below the number of pairs. For x = {1, 3} and
  // y = {0, 2} the differences are -1, 1, 1, 3, so k = 1 gives 1.
  auto countAtMost = [&](double t) {
    // Going down x, the j with x_i - y_j <= t only grow in number.
    uint64_t count = 0;
    // first is carried over from one x to the next and moves down, so a count costs a single pass
    // over x and y instead of a look at each pair.
    size_t first = y.size();
    for (size_t i = x.size(); i-- > 0;) {
      while (first > 0 && x[i] - y[first - 1] <= t) --first;
      count += y.size() - first;
    }
    return count;
  };
  int64_t lo = orderKey(x.front() - y.back()), hi = orderKey(x.back() - y.front());
  while (lo < hi) {
    // The distance is taken in unsigned arithmetic because the keys of a large negative and a
    // large positive value lie further apart than a signed 64-bit integer can hold.
    const int64_t mid = lo + static_cast<int64_t>((static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
    if (countAtMost(fromKey(mid)) >= k + 1)
      hi = mid;
    else
      lo = mid + 1;
  }
  return fromKey(lo);
}

}  // namespace

double AllelicFraction::ksDistance(std::vector<double>& x, std::vector<double>& y) {
  // Sorts the caller's vectors in place; empiricalAt needs that order.
  std::sort(x.begin(), x.end(), [](double a, double b) { return compareDouble(a, b) < 0; });
  std::sort(y.begin(), y.end(), [](double a, double b) { return compareDouble(a, b) < 0; });
  double d = 0;
  // The largest gap between two step functions occurs at a sample, so it is enough to test the
  // values of x and then those of y.
  for (size_t k = 0; k < x.size(); ++k)
    d = std::max(d, std::fabs(static_cast<double>(k + 1) / static_cast<double>(x.size()) - empiricalAt(y, x[k])));
  for (size_t k = 0; k < y.size(); ++k)
    d = std::max(d, std::fabs(empiricalAt(x, y[k]) - static_cast<double>(k + 1) / static_cast<double>(y.size())));
  return d;
}

double AllelicFraction::hodgesLehmann(std::vector<double> x, std::vector<double> y) {
  if (x.empty() || y.empty()) return kNaN;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  // Median of the differences between each x and each y, a shift estimate that a few extreme
  // values hardly move. An even number of pairs averages the two middle ones.
  const uint64_t n = static_cast<uint64_t>(x.size()) * y.size();
  if (n % 2 == 1) return kthDifference(x, y, n / 2);
  return (kthDifference(x, y, n / 2 - 1) + kthDifference(x, y, n / 2)) / 2;
}

std::pair<double, double> AllelicFraction::snpNeighbourScores(const JointSegment& left, const JointSegment& middle,
                                                              const JointSegment& right) const {
  // A pair of -1 says that this data type cannot decide, and neighbourScores moves on to the next
  // criterion.
  if (left.afCount == 0 || middle.afCount == 0 || right.afCount == 0) return {-1, -1};
  std::vector<double> A[3], R[3];
  const JointSegment* three[3] = {&left, &middle, &right};
  for (int k = 0; k < 3; ++k)
    for (int32_t i = three[k]->afFirst; i < three[k]->afEnd; ++i) {
      const HetPileup& s = sites[static_cast<size_t>(i)];
      A[k].push_back(altFraction(s.refCount, s.altCount).first);
      R[k].push_back(1 / siteSignal[static_cast<size_t>(i)]);
    }
  // The distribution distance is used when each segment has at least two sites; with fewer, the
  // shift of the inverse minor fractions decides.
  if (A[0].size() >= 2 && A[1].size() >= 2 && A[2].size() >= 2) {
    const double nL = static_cast<double>(A[0].size()), nM = static_cast<double>(A[1].size()),
                 nR = static_cast<double>(A[2].size());
    const double b = ksDistance(A[0], A[1]);
    const double c = ksDistance(A[1], A[2]);
    if (std::fabs(b) < 1e-8 && std::fabs(c) < 1e-8) return {0.5, 0.5};
    // The distances count if they differ clearly and are not both near their maximum of 1, where
    // they no longer tell which side is closer.
    if (std::fabs(b - c) > 0.05 && (b < 0.95 || c < 0.95)) {
      // Each distance is weighted by the sizes of its two samples, then the larger one favours the
      // opposite side. Sizes 10, 10 and 30 with b = 0.2 and c = 0.6 give products 0.447 and 1.643,
      // hence 0.79 for left and 0.21 for right.
      const double wL = std::sqrt(nL * nM / (nL + nM)), wR = std::sqrt(nR * nM / (nR + nM));
      const double o = c * wR + b * wL;
      return {c * wR / o, b * wL / o};
    }
  }
  return shiftScores(hodgesLehmann(R[0], R[1]), hodgesLehmann(R[1], R[2]));
}

std::pair<double, double> AllelicFraction::copyRatioNeighbourScores(const JointSegment& left, const JointSegment& middle,
                                                                    const JointSegment& right) const {
  if (left.crCount == 0 || middle.crCount == 0 || right.crCount == 0) return {-1, -1};
  auto valuesOf = [](const JointSegment& j) {
    return std::vector<double>(j.crSeries->values.begin() + j.crFirst, j.crSeries->values.begin() + j.crEnd);
  };
  const std::vector<double> l = valuesOf(left), m = valuesOf(middle), r = valuesOf(right);
  return shiftScores(hodgesLehmann(l, m), hodgesLehmann(m, r));
}

std::pair<double, double> AllelicFraction::neighbourScores(const JointSegment& left, const JointSegment& middle,
                                                           const JointSegment& right) const {
  std::pair<double, double> s = snpNeighbourScores(left, middle, right);
  // A score above 0.55 counts as a decision. The order of criteria is allele counts, copy ratio
  // and finally distance.
  if (std::max(s.first, s.second) > 0.55) return s;
  s = copyRatioNeighbourScores(left, middle, right);
  if (std::max(s.first, s.second) > 0.55) return s;
  // The closer neighbour gets the higher score. Adding 1 keeps the sum above zero when both sides
  // touch: a gap of 0 on the left and 100 on the right gives 101/102 and 1/102.
  const double dLeft = static_cast<double>(static_cast<uint32_t>(middle.start - left.end + 1));
  const double dRight = static_cast<double>(static_cast<uint32_t>(right.start - middle.end + 1));
  return {dRight / (dLeft + dRight), dLeft / (dLeft + dRight)};
}

void AllelicFraction::printSegments(const char* title, const std::vector<JointSegment>& list) const {
  if (allelicDebugLevel == 0) return;
  fputs(title, stderr);
  printJointList(list);
}

// Sweeps over the sorted boundaries of both series with cr and snp as the segments in force, and
// makes a piece between each two neighbouring positions. Copy ratio 100-500 with SNPs 200-400 has
// events at 100, 200, 400 and 500: the first two pieces are joined by the look-ahead, the tail
// 400-500 is added to them, and one joint segment remains, provided the pieces hold targets.
std::vector<JointSegment> AllelicFraction::unionSegments(const Segments& copyRatio) const {
  std::vector<SegmentBoundary> events;
  std::set<std::string> keys;
  appendEvents(copyRatio, 0, events, &keys);
  if (snpSegments) appendEvents(*snpSegments, 1, events, nullptr);
  std::stable_sort(events.begin(), events.end(), boundaryLess);
  std::vector<JointSegment> out;
  const Segment* cr = nullptr;
  const Segment* snp = nullptr;
  auto apply = [&](const SegmentBoundary& b) { (b.source == 0 ? cr : snp) = b.segment; };
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const SegmentBoundary& e = events[i];
    const SegmentBoundary& x = events[i + 1];
    // Nothing reaches across contigs, so the state is cleared and the last event of the old contig
    // starts no piece.
    if (e.contig != x.contig) {
      cr = snp = nullptr;
      continue;
    }
    apply(e);
    // Events at one position are applied together, so that no piece of zero length arises.
    if (x.position == e.position) {
      apply(x);
      continue;
    }
    if (!cr && !snp) continue;
    JointSegment piece(e.contig, e.position, x.position, cr, snp);
    if (piece.crCount == 0 && piece.afCount == 0) continue;
    if (snp || !cr) {
      out.push_back(piece);
      continue;
    }
    // A stretch of copy ratio left over after the SNP segment ended, up to the end of its
    // copy-ratio segment, joins the piece before it.
    if (e.source == 1 && x.source == 0 && !x.startFlag && !out.empty() && out.back().contig == piece.contig) {
      out.back() = JointSegment::merge(out.back(), piece);
    } else if (e.source == 0 && x.source == 1 && x.segment && i + 2 < events.size() &&
               events[i + 2].contig == x.contig && events[i + 2].position != x.position) {
      // A stretch of copy ratio ahead of an SNP segment is joined with the following piece at
      // once. That piece is finished here, so snp is set by hand and its event skipped.
      const JointSegment second(e.contig, x.position, events[i + 2].position, cr, x.segment);
      out.push_back(JointSegment::merge(piece, second));
      snp = x.segment;
      ++i;  // x has been used
    } else {
      out.push_back(piece);
    }
  }
  printSegments("Merged segments:", out);
  // Removes middle pieces without sites that were cut out by the overlay; one whose bounds match a
  // whole copy-ratio segment is in keys and stays. Each merge shortens the list, so the loop ends.
  for (size_t h = 1; out.size() >= 3 && h < out.size() - 1;) {
    const JointSegment& l = out[h - 1];
    const JointSegment& m = out[h];
    const JointSegment& r = out[h + 1];
    if (!(l.contig == m.contig && m.contig == r.contig && m.afCount == 0 &&
          keys.count(segmentKey(m.contig, m.start, m.end)) == 0)) {
      ++h;
      continue;
    }
    const auto [sl, sr] = neighbourScores(l, m, r);
    const bool left = sl > sr ? true : sl < sr ? false : alleleRandom().nextBoolean();
    if (left) {
      out[h - 1] = JointSegment::merge(out[h - 1], out[h]);
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(h));
      // Steps back because the grown left piece may now be such a middle itself; index 1 is the
      // first that has a left neighbour.
      h = std::max<size_t>(h - 1, 1);
    } else {
      out[h + 1] = JointSegment::merge(out[h], out[h + 1]);
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(h));
    }
  }
  printSegments("Merged segments after removing spurious middles:", out);
  return out;
}

std::vector<JointSegment> AllelicFraction::mergeSmallSegments(std::vector<JointSegment>& segs, int32_t minTargets) const {
  for (size_t e = 0; e < segs.size();) {
    // Works on the caller's list in place and returns a copy of it. Segments with enough targets
    // are left alone unless a small neighbour is merged into them.
    if (segs[e].crCount >= minTargets) {
      ++e;
      continue;
    }
    const bool hasRight = e + 1 < segs.size() && segs[e + 1].contig == segs[e].contig;
    const bool first = e == 0 || segs[e - 1].contig != segs[e].contig;
    // The first segment of a contig can go to the right alone. If it is also the only one there,
    // it stays, however few targets it has.
    if (first) {
      if (hasRight) {
        segs[e + 1] = JointSegment::merge(segs[e], segs[e + 1]);
        segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(e));
      } else {
        ++e;
      }
      continue;
    }
    if (hasRight) {
      const auto [sl, sr] = neighbourScores(segs[e - 1], segs[e], segs[e + 1]);
      const bool left = sr < sl ? true : sr > sl ? false : alleleRandom().nextBoolean();
      if (left) {
        segs[e - 1] = JointSegment::merge(segs[e - 1], segs[e]);
        segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(e));
        // Goes back to the merged segment to test its target count again; in the branch below, the
        // merged segment already sits at index e.
        --e;
      } else {
        segs[e + 1] = JointSegment::merge(segs[e], segs[e + 1]);
        segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(e));
      }
    } else {
      // The last segment of a contig can go to the left alone; index e then holds the first
      // segment of the next contig, if there is one.
      segs[e - 1] = JointSegment::merge(segs[e - 1], segs[e]);
      segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(e));
    }
  }
  printSegments("After merging small segments:", segs);
  return segs;
}

}  // namespace cnv
