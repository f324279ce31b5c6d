#include "algo/cnv/Segments.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/SegmentRandom.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "base/saturate.h"

namespace cnv {

Segment::Segment(Segments* o, const std::string& c, int32_t s, int32_t e)
    : contig(c),
      owner(o),
      start(s),
      end(e),
      n(e - s),
      values(o->values.begin() + s, o->values.begin() + e),
      min_width(o->min_width),
      alpha(o->alpha),
      nperm(o->nperm),
      p_method(o->p_method),
      kmax(o->kmax),
      nmin(o->nmin),
      eta(o->eta),
      trim(o->trim),
      undo_prune(o->undo_prune),
      undo_SD(o->undo_SD) {}

void Segment::center() {
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = n > 0 ? sum / n : 0;
  tss = 0;
  for (double& v : values) {
    v -= mean;
    tss += v * v;
  }
  hybrid = p_method == "hybrid" && nmin < n;
  delta = hybrid ? (kmax + 1.0) / n : 0;
}

double Segment::tSquare(double bss) const {
  return tss > bss + 1e-4 ? bss / ((tss - bss) / (n - 2)) : bss * (n - 2);
}

std::unique_ptr<Segment> Segment::maxArc() const {
  const int32_t N = n;
  const double dn = N;
  const int32_t nb = N >= 50 ? static_cast<int32_t>(std::round(std::sqrt(static_cast<float>(N)))) : 1;
  std::vector<int32_t> ends(static_cast<size_t>(nb));
  for (int32_t l = 0; l < nb; ++l)
    ends[static_cast<size_t>(l)] = static_cast<int32_t>(std::round(static_cast<double>(l + 1) * N / nb)) - 1;
  std::vector<double> K(static_cast<size_t>(N));
  struct Block {
    int32_t first, last;
    double mn, mx;
    int32_t imn, imx;
  };
  std::vector<Block> blocks(static_cast<size_t>(nb));
  double acc = 0;
  double mn = 0, mx = 0;
  int32_t c = N - 1, d = N - 1;
  for (int32_t l = 0, k = 0; l < nb; ++l) {
    Block& b = blocks[static_cast<size_t>(l)];
    b.first = k;
    b.last = ends[static_cast<size_t>(l)];
    for (; k <= b.last; ++k) {
      acc += values[static_cast<size_t>(k)];
      K[static_cast<size_t>(k)] = acc;
      if (k == b.first || acc < b.mn) b.mn = acc, b.imn = k;
      if (k == b.first || acc > b.mx) b.mx = acc, b.imx = k;
      if (acc < mn) mn = acc, c = k;
      if (acc > mx) mx = acc, d = k;
    }
  }
  int32_t bi = N - 1, bj = N - 1;
  double best = 0;
  if (mx - mn > 0) {
    bi = std::min(c, d);
    bj = std::max(c, d);
    const double lam = bj - bi;
    best = dn * (mx - mn) * (mx - mn) / (lam * (dn - lam));
    struct Pair {
      double key, bound;
      int32_t l, o, alenlo, alenhi, alen;
    };
    std::vector<Pair> pairs;
    for (int32_t l = 0; l < nb; ++l)
      for (int32_t o = l; o < nb; ++o) {
        const Block &bl = blocks[static_cast<size_t>(l)], &bo = blocks[static_cast<size_t>(o)];
        const int32_t alenhi = std::min(N - min_width, bo.last - bl.first);
        const int32_t alenlo = std::max(l == o ? 1 : bo.first - bl.last, min_width);
        const double s1 = std::fabs(bo.mx - bl.mn), s2 = std::fabs(bl.mx - bo.mn);
        const double sm = std::max(s1, s2);
        const double bound = dn / std::min(static_cast<double>(alenlo) * (N - alenlo),
                                           static_cast<double>(alenhi) * (N - alenhi)) * sm * sm;
        if (!(bound >= best)) continue;
        const int32_t alen = s1 > s2 ? std::abs(bo.imx - bl.imn) : std::abs(bo.imn - bl.imx);
        const double key = dn / (static_cast<double>(alen) * (N - alen)) * sm * sm;
        pairs.push_back({key, bound, l, o, alenlo, alenhi, alen});
      }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.key < b.key; });
    auto scan = [&](const Block& bl, const Block& bo, int32_t lam) {
      const int32_t from = std::max(bl.first, bo.first - lam), to = std::min(bl.last, bo.last - lam);
      double top = 0;
      int32_t at = -1;
      for (int32_t i = from; i <= to; ++i) {
        const double diff = std::fabs(K[static_cast<size_t>(i + lam)] - K[static_cast<size_t>(i)]);
        if (diff > top) top = diff, at = i;
      }
      if (at < 0) return;
      const double bss = dn * top * top / (static_cast<double>(lam) * (N - lam));
      if (bss > best) {
        best = bss;
        bi = at;
        bj = at + lam;
      }
    };
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      if (!(it->bound >= best)) continue;
      const Block &bl = blocks[static_cast<size_t>(it->l)], &bo = blocks[static_cast<size_t>(it->o)];
      if (it->alenlo <= N / 2)
        for (int32_t lam = it->alenlo; lam <= std::min(it->alen, N - it->alen); ++lam) scan(bl, bo, lam);
      if (it->alenhi >= N / 2)
        for (int32_t lam = it->alenhi; lam >= std::max(it->alen, N - it->alen); --lam) scan(bl, bo, lam);
    }
  }
  auto arc = std::make_unique<Segment>(owner, contig, start + bi + 1, start + bj + 1);
  arc->values.assign(values.begin() + bi + 1, values.begin() + bj + 1);
  arc->statistic = tSquare(best);
  return arc;
}

double Segment::flankPValue(int32_t a, int32_t c, const double* z) const {
  if (a == 1 || c == 1) return 1;
  const int32_t N = a + c;
  double sum = 0, sq = 0;
  for (int32_t i = 0; i < N; ++i) sum += z[i], sq += z[i] * z[i];
  const double zbar = sum / N;
  const double tssz = sq - N * zbar * zbar;
  const bool firstSmaller = a <= c;
  const int32_t m = firstSmaller ? a : c, o = firstSmaller ? c : a;
  double gs = 0;
  for (int32_t i = firstSmaller ? 0 : a, e = firstSmaller ? a : N; i < e; ++i) gs += z[i];
  const double ostat = 0.99999 * std::fabs(gs / m - zbar);
  const double q = ostat * ostat * m * N / o;
  if (q / ((tssz - q) / (N - 2)) > 25 && m >= 10) return 0;
  std::vector<double> w(z, z + N);
  int32_t rejections = 0;
  for (int32_t k = 0; k < nperm; ++k) {
    double s = 0;
    for (int32_t i = N - 1; i >= N - m; --i) {
      const int32_t j = static_cast<int32_t>((i + 1) * Segments::rng.unif());
      std::swap(w[static_cast<size_t>(i)], w[static_cast<size_t>(j)]);
      s += w[static_cast<size_t>(i)];
    }
    if (ostat <= std::fabs(s / m - zbar)) ++rejections;
  }
  return static_cast<double>(rejections) / nperm;
}

namespace {

double erfcOf(double v) {
  if (std::isinf(v)) return v > 0 ? 0.0 : 2.0;
  return boost::math::erfc(v);
}

}  // namespace

double tailNu(double x, double tol) {
  if (x <= 0.01) return std::exp(-0.583 * x);
  const double lambda0 = M_LN2 - 2 * std::log(x);
  auto terms = [&](int64_t from, int64_t to) {
    double t = 0;
    for (int64_t m = from; m <= to; ++m) t += erfcOf(x * std::sqrt(static_cast<double>(m)) / (2 * M_SQRT2)) / m;
    return t;
  };
  double old = lambda0;
  double cur = lambda0 - terms(1, 2);
  int64_t lo = 3, hi = 4;
  while (std::fabs((cur - old) / cur) > tol) {
    old = cur;
    cur -= terms(lo, hi);
    lo = hi + 1;
    hi *= 2;
  }
  return std::exp(cur);
}

double tailProbability(double b, int32_t n, double delta, int32_t ngrid, double tol) {
  const double dincr = (0.5 - delta) / ngrid;
  auto F = [](double y) { return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y)); };
  double t = 0.5 - 0.5 * dincr, ya = 0.5 - dincr, sum = 0;
  for (int32_t i = 1; i <= ngrid; ++i) {
    t += dincr;
    ya += dincr;
    const double x = (b / std::sqrt(static_cast<double>(n))) / std::sqrt(t * (1 - t));
    const double y = ya - 0.5;
    const double nu = tailNu(x, tol);
    sum += nu * nu * (F(y + dincr) - F(y));
  }
  return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

MTRandom Segments::rng(25);

Segments::Segments(const std::vector<const Interval*>& t, const double* v)
    : probeCount(static_cast<int32_t>(t.size())), targets(t), source(v) {
  if (v) values.assign(v, v + t.size());
  buildContigRuns();
}

void Segments::buildContigRuns() {
  contigs.clear();
  for (int32_t i = 0; i < probeCount; ++i) {
    const char* c = targets[static_cast<size_t>(i)]->contig;
    if (contigs.empty() || contigs.back().name != c) contigs.push_back({c, 0});
    ++contigs.back().count;
  }
}

void Segments::setParams(int32_t minWidth, int32_t permutations, int32_t kMax, int32_t nMin,
                         const std::string& undoSplits, double a, double e, double t, double undoPrune,
                         double undoSD) {
  min_width = minWidth;
  nperm = permutations;
  kmax = kMax;
  nmin = nMin;
  undo_splits = undoSplits;
  alpha = a;
  eta = e;
  trim = t;
  undo_prune = undoPrune;
  undo_SD = sat_cast<int32_t>(undoSD);
}

void Segments::toLog2() {
  bool allPositive = true;
  for (double v : values)
    if (!(v > 0)) allPositive = false;
  if (allPositive) {
    for (double& v : values) v = std::log2(v);
    return;
  }
  std::vector<double> kept;
  std::vector<const Interval*> keptTargets;
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i] > 0) {
      kept.push_back(std::log2(values[i]));
      keptTargets.push_back(targets[i]);
    }
  values = std::move(kept);
  targets = std::move(keptTargets);
  probeCount = static_cast<int32_t>(values.size());
}

double Segments::trimmedSD(double trimFraction) const {
  const double t = trimFraction < 0 ? trim : trimFraction;
  const size_t n = values.size();
  if (n < 2) return 0;
  std::vector<double> q(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) q[i] = std::fabs(values[i + 1] - values[i]);
  std::sort(q.begin(), q.end());
  const size_t keep = static_cast<size_t>(std::round(static_cast<double>(n - 1) * (1 - 2 * t)));
  const boost::math::normal_distribution<double> normal;
  const double a = boost::math::quantile(normal, 1 - t);
  const double step = 2 * a / 10000;
  double S = 0;
  for (int k = 0; k < 10000; ++k) {
    const double m = -a + a / 10000 + k * step;
    S += m * m * boost::math::pdf(normal, m) / (1 - 2 * t) * step;
  }
  double sq = 0;
  for (size_t j = 0; j < keep && j < q.size(); ++j) sq += q[j] * q[j] * 0.5 / static_cast<double>(keep);
  return std::sqrt((1 / S) * sq);
}

void Segments::smoothOutliers() {
  const double s = trimmedSD(0.025);
  const double o = outlierSDScale * s, m = smoothSDScale * s;
  std::vector<double> out = values;
  std::vector<double> window;
  int32_t runStart = 0;
  for (const ContigRun& run : contigs) {
    const int32_t first = runStart, last = runStart + run.count - 1;
    for (int32_t i = first; i <= last; ++i) {
      const int32_t lo = std::max(i - smoothRegion, first), hi = std::min(i + smoothRegion, last);
      double g = 100 * o, h = 100 * o;
      bool close = false;
      for (int32_t j = lo; j <= hi && !close; ++j) {
        if (j == i) continue;
        const double d = values[static_cast<size_t>(i)] - values[static_cast<size_t>(j)];
        if (std::fabs(d) <= o) {
          close = true;
        } else {
          g = std::min(g, d);
          h = std::min(h, -d);
        }
      }
      if (close || (g <= 0 && h <= 0)) continue;
      window.assign(values.begin() + lo, values.begin() + hi + 1);
      const double M = median(window);
      double v = values[static_cast<size_t>(i)];
      if (g > 0) v = M + m;
      if (h > 0) v = M - m;
      out[static_cast<size_t>(i)] = v;
    }
    runStart += run.count;
  }
  values = std::move(out);
}

void Segments::prepare(bool smooth, bool log2) {
  if (log2) toLog2();
  buildContigRuns();
  if (smooth) smoothOutliers();
  trimmedSDValue = trimmedSD(trim);
  stopBoundary(nperm, alpha, eta);
}

Segments::~Segments() = default;

void Segments::write(const std::string& path, const std::string& sample, const std::vector<std::string>& contigOrder) const {
  MetricFile file;
  if (const int err = file.tryOpen(path))
    throw RuntimeError(err_msg("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), strerror(err)));
  FILE* fp = file.stream();
  fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", fp);
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < segments.size(); ++i) first.emplace(segments[i]->contig, i);
  for (const std::string& c : contigOrder) {
    auto it = first.find(c);
    if (it == first.end()) continue;
    for (size_t i = it->second; i < segments.size() && segments[i]->contig == c; ++i) {
      const Segment& s = *segments[i];
      const Interval& a = *targets[static_cast<size_t>(s.start)];
      const Interval& b = *targets[static_cast<size_t>(s.end - 1)];
      fprintf(fp, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), s.contig.c_str(), static_cast<int>(a.start + 1),
              static_cast<int>(b.end), s.n, s.mean, s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
    }
  }
  file.close(name);
}

std::unique_ptr<Segments> Segments::read(const std::string& sample, const std::string& path,
                                         const std::vector<const Interval*>& targets, const double* values) {
  const int32_t n = static_cast<int32_t>(targets.size());
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument("Failed to open file segment file.");
  auto out = std::make_unique<Segments>(targets, values);
  int32_t b = 0;
  char buf[1000];
  std::vector<std::string> fields;
  auto fail = [&](const char* message) {
    fclose(f);
    throw RuntimeError(message);
  };
  while (fgets(buf, sizeof buf, f)) {
    if (buf[0] == '#' || strncmp(buf, "Sample", 6) == 0) continue;
    size_t s = 0, e = strlen(buf);
    while (s < e && isspace(static_cast<unsigned char>(buf[s]))) ++s;
    while (e > s && isspace(static_cast<unsigned char>(buf[e - 1]))) --e;
    fields.clear();
    const std::string line(buf + s, e - s);
    size_t from = 0;
    for (size_t i = 0; i <= line.size(); ++i)
      if (i == line.size() || line[i] == '\t') {
        fields.push_back(line.substr(from, i - from));
        from = i + 1;
      }
    if (fields.size() != 7) fail("CNV result file  is ill-formed.");
    if (fields[0] != sample) fail("Sample name of the CNV result file does not match.");
    const std::string& contig = fields[1];
    const unsigned long start = strtoul(fields[2].c_str(), nullptr, 0);
    const unsigned long end = strtoul(fields[3].c_str(), nullptr, 0);
    const long count = strtol(fields[4].c_str(), nullptr, 10);
    const float mean = strtof(fields[5].c_str(), nullptr);
    const int32_t call = fields[6] == "+" ? 1 : fields[6] == "-" ? -1 : 0;
    const bool fits = count >= 1 && b + count <= n && static_cast<size_t>(b + count) <= targets.size() &&
                      contig == targets[static_cast<size_t>(b)]->contig &&
                      static_cast<unsigned long>(targets[static_cast<size_t>(b)]->start) + 1 == start &&
                      static_cast<unsigned long>(targets[static_cast<size_t>(b + count - 1)]->end) == end;
    if (!fits) fail("Interval list contig/start/end locus does not match those in the CNV result file.");
    auto seg = std::make_unique<Segment>(out.get(), contig, b, b + static_cast<int32_t>(count));
    seg->call = call;
    seg->mean = mean;
    out->segments.push_back(std::move(seg));
    b += static_cast<int32_t>(count);
  }
  fclose(f);
  return out;
}

}  // namespace cnv
