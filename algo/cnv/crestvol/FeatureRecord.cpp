/*
 * Works on one list of feature records per contig. Outlier removal and GC normalisation delete
 * records in place, so columnOf has to run after them: signals, breakpoints and buildSegments all
 * address records by index within a contig. buildSegments folds each run of records between
 * breakpoints into one new record laid out by the column map it fills, and writeTable prints such
 * lists under a map's names.
 */
#include "algo/cnv/crestvol/FeatureRecord.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/cnv/crestvol/Breakpoints.h"
#include "base/saturate.h"

namespace crestvol {

namespace {

constexpr double kNaN = positive_nan<double>();
constexpr int32_t kWindow = 10;     // records per outlier window
constexpr double kGcBinCut = 5.0;   // a GC bin above this multiple of the mean is dropped

double meanOf(const double* v, size_t n) {
  if (n == 0) return kNaN;
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += v[i];
  return s / static_cast<double>(n);
}

// Sample deviation; NaN for fewer than two values.
double sdOf(const double* v, size_t n, double mean) {
  if (n < 2) return kNaN;
  double q = 0;
  for (size_t i = 0; i < n; ++i) q += (v[i] - mean) * (v[i] - mean);
  return std::sqrt(q / static_cast<double>(n - 1));
}

// Every record counts once, whatever its length or contig; NaN when there are no records.
double meanDepth(const RecordLists& lists, int32_t dp) {
  double sum = 0;
  size_t n = 0;
  for (const auto& list : lists)
    for (const FeatureRecord& r : list) {
      sum += r.values[static_cast<size_t>(dp)];
      ++n;
    }
  return n ? sum / static_cast<double>(n) : kNaN;
}

}  // namespace

// Grows to exactly n. The old values are copied before release() frees their block, and capacity
// is set last because release() puts it back to kInline.
void RecordValues::reserve(size_t n) {
  if (n <= capacity) return;
  double* grown = new double[n];
  if (count) std::memcpy(grown, data(), count * sizeof(double));
  release();
  heap = grown;
  capacity = static_cast<uint32_t>(n);
}

void RecordValues::assign(size_t n, double v) {
  // With count at zero, reserve() does not copy values that are about to be overwritten.
  count = 0;
  reserve(n);
  std::fill(data(), data() + n, v);
  count = static_cast<uint32_t>(n);
}

void RecordValues::release() {
  if (onHeap()) delete[] heap;
  capacity = kInline;
}

// Overwrites count and capacity without freeing anything, so a heap block held by this object must
// be released first. The same holds for takeFrom().
void RecordValues::copyFrom(const RecordValues& o) {
  count = 0;
  capacity = kInline;
  reserve(o.count);
  if (o.count) std::memcpy(data(), o.data(), o.count * sizeof(double));
  count = o.count;
}

void RecordValues::takeFrom(RecordValues& o) {
  count = o.count;
  capacity = o.capacity;
  if (o.onHeap())
    heap = o.heap;
  else if (o.count)
    std::memcpy(local, o.local, o.count * sizeof(double));
  // The source gives up the heap block here, so that only the new owner frees it.
  o.count = 0;
  o.capacity = kInline;
}

char recordBase(char base) {
  switch (base) {
    case 'A': case 'a': return 'A';
    case 'C': case 'c': return 'C';
    case 'G': case 'g': return 'G';
    case 'T': case 't': return 'T';
    default: return 'N';
  }
}

namespace {

// Keeps the records whose flag is set, in order, in place.
void keepFlagged(std::vector<FeatureRecord>& list, const std::vector<char>& keep) {
  size_t w = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (keep[i]) {
      if (w != i) list[w] = std::move(list[i]);
      ++w;
    }
  list.resize(w);
}

}  // namespace

// A record stays if its depth is below a multiple of the mean over all contigs and within the
// sigma bounds of nearby windows of its contig. Records failing the first test are left out of the
// windows, so extreme depths cannot widen the bounds.
void removeOutliers(RecordLists& lists, int32_t dpColumn, double maxSigma, double maxDepthMultiple) {
  // At 1 or less, or NaN, the sigma test is skipped too.
  if (!(maxDepthMultiple > 1)) return;
  const double cut = meanDepth(lists, dpColumn) * maxDepthMultiple;
  const size_t dp = static_cast<size_t>(dpColumn);
  std::vector<double> v, low, high;
  std::vector<uint32_t> at;  // record of each candidate
  std::vector<char> keep;
  for (auto& list : lists) {
    v.clear();
    at.clear();
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].values[dp] < cut) {
        v.push_back(list[i].values[dp]);
        at.push_back(static_cast<uint32_t>(i));
      }
    const int64_t n = static_cast<int64_t>(v.size());
    // Window m covers candidates m+1 to m+10, so 30 candidates give windows 0 to 19, the last
    // covering 20 to 29. With ten candidates or fewer there is no window, no candidate can pass,
    // and the contig's list ends up empty.
    const int64_t windows = n > kWindow ? n - kWindow : 0;
    low.assign(static_cast<size_t>(windows), 0);
    high.assign(static_cast<size_t>(windows), 0);
    for (int64_t m = 0; m < windows; ++m) {
      const double* w = v.data() + m + 1;
      const double u = meanOf(w, kWindow), s = sdOf(w, kWindow, u);
      low[static_cast<size_t>(m)] = std::max(u - maxSigma * s, 0.0);
      high[static_cast<size_t>(m)] = u + maxSigma * s;
    }
    // A window out of range yields 1e9 or 0, which lose in the min and max below, so the other
    // window of the pair decides alone.
    auto lo = [&](int64_t m) { return m >= 0 && m < windows ? low[static_cast<size_t>(m)] : 1e9; };
    auto hi = [&](int64_t m) { return m >= 0 && m < windows ? high[static_cast<size_t>(m)] : 0.0; };
    keep.assign(list.size(), 0);
    for (int64_t k = 0; k < n; ++k) {
      const double x = v[static_cast<size_t>(k)];
      // For k = 20, p1 covers candidates 11 to 20, p2 10 to 19, n1 22 to 31 and n2 23 to 32. Each
      // pair takes the lower low and the higher high, so a record at a depth step can pass by
      // fitting one side. With maxSigma 3, a window of mean 20 and deviation 2 admits 14 to 26.
      const int64_t p1 = k - kWindow, p2 = k - kWindow - 1, n1 = k + 1, n2 = k + 2;
      if (x >= std::min(lo(p1), lo(n1)) && x >= std::min(lo(p2), lo(n2)) && x <= std::max(hi(p1), hi(n1)) &&
          x <= std::max(hi(p2), hi(n2)))
        keep[at[static_cast<size_t>(k)]] = 1;
    }
    keepFlagged(list, keep);
  }
}

// Divides depth by the overall mean or, with normGc, by the mean of the record's GC bin, then
// derives dp0 from the new depth. Only the GC path can drop records.
void normalizeDepth(RecordLists& lists, const NormalizeColumns& cols, bool normGc, int32_t gcBins) {
  const size_t dp = static_cast<size_t>(cols.dp), dp0 = static_cast<size_t>(cols.dp0),
               ratio = static_cast<size_t>(cols.ratio), gc = static_cast<size_t>(cols.gc);
  const double mean = meanDepth(lists, cols.dp);
  if (!normGc) {
    for (auto& list : lists)
      for (FeatureRecord& r : list) {
        r.values[dp] /= mean;
        r.values[dp0] = r.values[dp] * r.values[ratio];
      }
    return;
  }
  const int32_t bins = std::max(gcBins, 1);
  auto binOf = [&](const FeatureRecord& r) {
    // GC is in percent: with 50 bins, 41.7 gives floor(20.85) = 20, and 100 gives 50, which the
    // clamp brings back to 49. Depth plays no part, so the second pass finds the same bin while
    // rewriting depths.
    const int32_t b = sat_cast<int32_t>(std::floor(static_cast<double>(bins) * r.values[gc] / 100));
    return static_cast<size_t>(std::clamp(b, 0, bins - 1));
  };
  std::vector<double> sum(static_cast<size_t>(bins), 0), binMean(static_cast<size_t>(bins), 0);
  std::vector<int64_t> count(static_cast<size_t>(bins), 0);
  for (const auto& list : lists)
    for (const FeatureRecord& r : list) {
      const size_t b = binOf(r);
      sum[b] += r.values[dp];
      ++count[b];
    }
  for (size_t b = 0; b < sum.size(); ++b) {
    if (count[b] == 0) continue;
    // At an overall mean of 30, a bin averaging 160 exceeds 150 and gets 0, which makes the next
    // pass drop its records.
    binMean[b] = sum[b] > kGcBinCut * static_cast<double>(count[b]) * mean ? 0 : sum[b] / static_cast<double>(count[b]);
  }
  std::vector<char> keep;
  for (auto& list : lists) {
    keep.assign(list.size(), 0);
    for (size_t i = 0; i < list.size(); ++i) {
      FeatureRecord& r = list[i];
      const double m = binMean[binOf(r)];
      // Bins of zero depth end here as well, which avoids a division by zero.
      if (m < 0.00001) continue;
      r.values[dp] /= m;
      r.values[dp0] = r.values[dp] * r.values[ratio];
      keep[i] = 1;
    }
    keepFlagged(list, keep);
  }
}

Signals columnOf(const RecordLists& lists, int32_t position) {
  Signals out(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    out[i].reserve(lists[i].size());
    for (const FeatureRecord& r : lists[i]) out[i].push_back(r.values[static_cast<size_t>(position)]);
  }
  return out;
}

// A contig's breakpoints must be ascending record indexes strictly between 0 and its record count.
// A contig without records keeps an empty list in the result.
RecordLists buildSegments(const std::vector<std::string>& annotations, const std::vector<const Signals*>& signals,
                          const std::vector<std::vector<int32_t>>& breakpoints, const RecordLists& targets,
                          const SegmentLayout& layout, ColumnMap* segmentColumns) {
  auto kindOf = [&](const std::string& x) {
    auto it = layout.kinds.find(x);
    return it == layout.kinds.end() ? 0 : it->second;
  };
  auto columnsOf = [&](const std::string& x) {
    auto it = layout.multiplicity.find(x);
    return it == layout.multiplicity.end() ? 1 : it->second;
  };
  // Positions are assigned in the order in which values are pushed below, so both parts must
  // change together. With annotations DP and DP0, and summaries ISIZE (kind 1) and OB (kind 0) of
  // one column each, DP takes 0 to 3, DP0 4 to 7, ISIZE1 8, ISIZE2 9, OB 10 and CNT 11.
  ColumnMap names;
  int32_t P = 0;
  for (const std::string& a : annotations) {
    names[a + "_mean"] = P;
    names[a + "_std"] = P + 1;
    names[a + "_pv1"] = P + 2;
    names[a + "_pv2"] = P + 3;
    P += 4;
  }
  for (const std::string& x : layout.summaries) {
    const int32_t m = columnsOf(x);
    if (kindOf(x) == 1) {
      names[x + "1"] = P;
      names[x + "2"] = P + 1;
      P += 2 * m;
    } else {
      names[x] = P;
      P += m;
    }
  }
  names["CNT"] = P;
  if (segmentColumns) *segmentColumns = names;

  RecordLists out(targets.size());
  const size_t q = annotations.size();
  std::vector<std::vector<double>> cur(q);
  for (size_t c = 0; c < targets.size(); ++c) {
    const std::vector<FeatureRecord>& r = targets[c];
    const int64_t n = static_cast<int64_t>(r.size());
    if (n == 0) continue;
    // 100 records with breakpoints 40 and 70 give [0, 40), [40, 70) and [70, 100).
    std::vector<int64_t> bounds{0};
    if (c < breakpoints.size())
      for (int32_t b : breakpoints[c]) bounds.push_back(b);
    bounds.push_back(n);
    double carried = 1;
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
      const int64_t s = bounds[k], e = bounds[k + 1];
      FeatureRecord seg;
      seg.contig = r[static_cast<size_t>(s)].contig;
      seg.start = r[static_cast<size_t>(s)].start;
      // A segment reaches to the start of the next one, which covers any gap between their
      // records; the last ends with its own last record.
      seg.end = e == n ? r[static_cast<size_t>(n - 1)].end : static_cast<uint32_t>(r[static_cast<size_t>(e)].start);
      seg.ref = r[static_cast<size_t>(s)].ref;
      seg.values.reserve(static_cast<size_t>(P) + 1);
      double lastPv2 = carried;
      for (size_t a = 0; a < q; ++a) {
        const std::vector<double>& x = (*signals[a])[c];
        // Mean and deviation use a fixed one-sigma filter, while the test between segments filters
        // by layout.outlierNsigma.
        const std::vector<double> vals = valuesWithinSigma(x.data() + s, static_cast<size_t>(e - s), 1.0);
        const double mean = meanOf(vals.data(), vals.size());
        seg.values.push_back(mean);
        seg.values.push_back(sdOf(vals.data(), vals.size(), mean));
        // Needed for the first segment only; afterwards the swap below hands on the next segment's
        // filtered values.
        if (k == 0) cur[a] = valuesWithinSigma(x.data() + s, static_cast<size_t>(e - s), layout.outlierNsigma);
        double pv2 = 1;
        if (e != n) {
          const int64_t e2 = bounds[k + 2];
          std::vector<double> nxt = valuesWithinSigma(x.data() + e, static_cast<size_t>(e2 - e), layout.outlierNsigma);
          pv2 = welchPhred(cur[a], nxt);
          cur[a].swap(nxt);
        }
        // carried is the previous segment's pv2 for the last annotation, and it fills the pv1
        // column of every annotation. It is 1 for a contig's first segment, as pv2 is for its
        // last.
        seg.values.push_back(carried);
        seg.values.push_back(pv2);
        lastPv2 = pv2;
      }
      carried = lastPv2;
      const int64_t E = layout.edgeMeanRange, mid = (s + e) / 2;
      for (const std::string& x : layout.summaries) {
        auto it = layout.columns.find(x);
        if (it == layout.columns.end()) continue;
        const int32_t first = it->second, m = columnsOf(x), kind = kindOf(x);
        for (int32_t j = 0; j < m; ++j) {
          const size_t col = static_cast<size_t>(first + j);
          auto sum = [&](int64_t from, int64_t to) {
            double t = 0;
            for (int64_t i = from; i < to; ++i) t += r[static_cast<size_t>(i)].values[col];
            return t;
          };
          if (kind == 1) {
            // Sums up to E records on both sides of each segment edge; mid keeps the two sums from
            // sharing a record. With E = 3, segment [40, 70) sums 37 to 42 and 67 to 72, while the
            // short [40, 44) sums 37 to 41 and 42 to 46.
            seg.values.push_back(sum(std::max<int64_t>(s - E, 0), std::min(s + E, mid)));
            seg.values.push_back(sum(std::max(e - E, mid), std::min(e + E, n)));
          } else if (kind == 0) {
            seg.values.push_back(sum(s, e));
          } else {
            seg.values.push_back(sum(s, e) / static_cast<double>(e - s));
          }
        }
      }
      seg.values.push_back(static_cast<double>(e - s));
      out[c].push_back(std::move(seg));
    }
  }
  return out;
}

std::vector<std::string> tableColumnNames(const ColumnMap& columns) {
  // Only the first column, or first pair, of a multi-column summary has a name, so positions can
  // exceed the number of names; the gaps stay NA.
  std::vector<std::string> names(columns.size(), "NA");
  for (const auto& [name, pos] : columns) {
    if (pos < 0) continue;
    if (static_cast<size_t>(pos) >= names.size()) names.resize(static_cast<size_t>(pos) + 1, "NA");
    names[static_cast<size_t>(pos)] = name;
  }
  return names;
}

void writeTable(FILE* out, const RecordLists& lists, const ColumnMap& columns) {
  const std::vector<std::string> names = tableColumnNames(columns);
  fputs("contig\tstart\tend", out);
  for (const std::string& n : names) fprintf(out, "\t%s", n.c_str());
  fputc('\n', out);
  for (const auto& list : lists)
    for (const FeatureRecord& r : list) {
      fprintf(out, "%s\t%u\t%u", r.contig, static_cast<unsigned>(r.start), r.end);
      for (double v : r.values) {
        // printf may put a sign before a NaN, so the text is fixed here.
        if (std::isnan(v)) fputs("\tnan", out);
        else fprintf(out, "\t%g", v);
      }
      fputc('\n', out);
    }
}

}  // namespace crestvol
