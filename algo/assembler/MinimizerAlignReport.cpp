// Statistics report of a minimizer index on standard error.
#include <algorithm>
#include <cstdio>

#include "algo/assembler/MinimizerAlign.h"
#include "algo/assembler/MinimizerAlignInternal.h"

using MA = MinimizerAligner;

namespace {

uint64_t totalRange(const MA::MinimerIndex& idx) {
  uint64_t t = 0;
  for (auto& [rid, rc] : idx.ref_chains) t += rc.len;
  return t;
}

// Count lines and the two quantile rows of one table's occurrence counts.
void countStats(const MA::MinimerIndex& idx, std::vector<uint64_t>& cnt) {
  // The order stays in the caller's vector, and printIndexStat relies on it when it reads the
  // tenth largest count.
  std::sort(cnt.begin(), cnt.end());
  const uint64_t n = cnt.size();
  uint64_t total = 0;
  for (uint64_t c : cnt) total += c;
  uint64_t median = n ? cnt[n / 2] : 0, mx = n ? cnt.back() : 0;
  fprintf(stderr, "Total range %d, total items in index : %d , average %d item per minimizer, median %d max %d\n",
          int(totalRange(idx)), int(total), int(n ? total / n : 0), int(median), int(mx));
  // Quantile over distinct minimizers: with 50 counts, 0.9 reads index 45. An empty table gives 0
  // before n - 1 could wrap.
  auto at = [&](uint64_t i) { return n ? cnt[std::min(i, n - 1)] : 0; };
  fprintf(stderr, "Hist of minimizer cnt:\t");
  for (int m = 1; m <= 9; ++m) fprintf(stderr, "0.%d %d ", m, int(at(n * m / 10)));
  for (int i = 1; i <= 9; ++i) fprintf(stderr, "0.9%d %d ", i, int(at(n * (90 + i) / 100)));
  for (int i = 1; i <= 9; ++i) fprintf(stderr, "0.99%d %d ", i, int(at(n * (990 + i) / 1000)));
  fprintf(stderr, "\n");
  // Occurrence count at which the running total first reaches a target.
  auto reach = [&](uint64_t target) {
    // Quantile over occurrences instead of distinct minimizers, so frequent ones weigh more. For
    // counts 1, 1, 2, 6 the 0.5 target is 5 and the running total 1, 2, 4, 10 reaches it at 6,
    // while the row above gives 2.
    uint64_t acc = 0;
    for (uint64_t i = 0; i < n; ++i) {
      acc += cnt[i];
      if (acc >= target) return cnt[i];
    }
    return mx;
  };
  fprintf(stderr, "Hist of iterms cnt:\t");
  for (int m = 1; m <= 9; ++m) fprintf(stderr, "0.%d %d ", m, int(reach(total * m / 10)));
  for (int i = 1; i <= 9; ++i) fprintf(stderr, "0.9%d %d ", i, int(reach(total * (90 + i) / 100)));
  for (int i = 1; i <= 9; ++i) fprintf(stderr, "0.99%d %d ", i, int(reach(total * (990 + i) / 1000)));
  fprintf(stderr, "\n");
}

// The uncovered-length measures of one chain from its covered positions.
void coverMeasures(const std::vector<uint32_t>& covered, uint64_t len, uint64_t& m150, uint64_t& m75) {
  // Counts the bases farther than 150, or 75, from the nearest covered position, which have to be
  // ascending. For positions 200 and 600 and length 700, the head adds 50 and 125, the gap of 400
  // adds 100 and 250, and the tail adds 0 and 25, so m150 is 150 and m75 is 400. The printed spans
  // are those that add to m75.
  m150 = m75 = 0;
  if (covered.empty()) {
    m150 = m75 = len;
    return;
  }
  uint64_t f = covered.front(), l = covered.back();
  if (f > 150) m150 += f - 150;
  if (f > 75) {
    m75 += f - 75;
    fprintf(stderr, " %d-%d", 0, int(f));
  }
  for (size_t i = 1; i < covered.size(); ++i) {
    uint64_t a = covered[i - 1], b = covered[i], g = b - a;
    // A gap between two covered positions is reached from both sides, so twice the distance is
    // taken off, against once at the head and tail.
    if (g > 300) m150 += g - 300;
    if (g > 150) {
      m75 += g - 150;
      fprintf(stderr, " %d-%d", int(a), int(b));
    }
  }
  // A last covered position at or beyond len leaves no tail; the unsigned difference would wrap
  // otherwise.
  uint64_t g = len > l ? len - l : 0;
  if (g > 150) m150 += g - 150;
  if (g > 75) {
    m75 += g - 75;
    fprintf(stderr, " %d-%d", int(l), int(len));
  }
}

}  // namespace

// Prints the count statistics of both tables at any verbosity, adds the most frequent single
// minimizers when it is nonzero, and from 3 on dumps the chains and the multi index and measures
// coverage twice.
void MA::printIndexStat(const MinimerIndex& idx, const Param& p, int verbosity) {
  {
    MA_PHASE(t, "buildMinimizerIndex_stat::single_idx");
    fprintf(stderr, "Total minimizer in single index : %d\n", int(idx.single_idx.size()));
    std::vector<uint64_t> cnt;
    cnt.reserve(idx.single_idx.size());
    for (size_t e = 0; e < idx.single_idx.size(); ++e) cnt.push_back(idx.single_idx.item(e).locs.size());
    countStats(idx, cnt);
    const size_t n = cnt.size();
    if (verbosity != 0 && n > 10) {
      // countStats has sorted cnt by now, so this is the tenth largest count. Entries equal to it
      // are listed too, which can give more than ten lines, in index order and not by count.
      uint64_t t10 = cnt[n - 10];
      for (size_t e = 0; e < idx.single_idx.size(); ++e) {
        const MinimerIndexItem& it = idx.single_idx.item(e);
        if (it.locs.size() < t10) continue;
        std::vector<std::pair<uint32_t, uint32_t>> per;
        for (const CidRange& r : it.cid_ranges) per.emplace_back(r.cid, r.end - r.begin);
        // Largest share first; chains with equal shares keep the order of cid_ranges, and only the
        // first ten are printed.
        std::stable_sort(per.begin(), per.end(), [](auto& a, auto& b) { return a.second > b.second; });
        fprintf(stderr, "Minimizer %x\t%u\t%u\t", uint32_t(idx.single_idx.code(e)), unsigned(it.locs.size()),
                unsigned(it.cid_ranges.size()));
        for (size_t i = 0; i < per.size() && i < 10; ++i) fprintf(stderr, "%d:%d ", int(per[i].first), int(per[i].second));
        fprintf(stderr, "\n");
      }
    }
  }
  {
    MA_PHASE(t, "buildMinimizerIndex_stat::multi_idx");
    fprintf(stderr, "Total minimizer in multi index : %d\n", int(idx.multi_idx.size()));
    if (idx.multi_idx.size() != 0) {
      std::vector<uint64_t> cnt;
      for (size_t e = 0; e < idx.multi_idx.size(); ++e) cnt.push_back(idx.multi_idx.item(e).locs.size());
      countStats(idx, cnt);
    }
  }
  if (verbosity < 3) return;
  for (auto& [rid, rc] : idx.ref_chains) {
    fprintf(stderr, "C%d %s %d: ", int(rid), rc.name, int(rc.len));
    for (const Minimizer& m : rc.chain) fprintf(stderr, " %s", m.toString().c_str());
    fprintf(stderr, "\n");
  }
  fprintf(stderr, "multi idx %d\n", int(idx.multi_idx.size()));
  for (size_t e = 0; e < idx.multi_idx.size(); ++e) {
    const MinimerIndexItem& it = idx.multi_idx.item(e);
    fprintf(stderr, "%s %d: ", keyToString(idx.multi_idx.key(e)).c_str(), int(it.locs.size()));
    for (uint64_t o : it.locs)
      fprintf(stderr, " %s:%d%c", idx.chainName(uint32_t(o >> 32)), int(uint32_t(o) >> 1), (o & 1) ? '-' : '+');
    fprintf(stderr, "\n");
  }
  const size_t L = p.multi_minimizer_num;
  const int64_t lqc = p.low_qual_minimizer_cnt;
  // The first pass counts single minimizers alone and the second adds multi-minimizer windows, so
  // the difference between the two totals is what the multi index contributes.
  for (int pass = 0; pass < 2; ++pass) {
    fprintf(stderr, pass == 0 ? "Check highqual coverage with single index\n"
                              : "Check highqual coverage with single and multi index\n");
    uint64_t tot_len = 0, tot150 = 0, tot75 = 0;
    std::vector<uint64_t> key(L);
    for (auto& [rid, rc] : idx.ref_chains) {
      const std::vector<Minimizer>& ch = rc.chain;
      const size_t n = ch.size();
      fprintf(stderr, "C%d %s %d %d : ", int(rid), rc.name, int(rc.len), int(n));
      std::vector<char> cov(n, 0);
      {
        MA_PHASE(t, "buildMinimizerIndex_stat::coverage_single");
        for (size_t j = 0; j < n; ++j) {
          const MinimerIndexItem* it = idx.single_idx.find(ch[j].code());
          // Covered means indexed and occurring at most lqc times; a minimizer absent from the
          // index counts as uncovered, just like one that is too frequent.
          cov[j] = it && int64_t(it->locs.size()) <= lqc;
        }
      }
      if (pass == 1 && L > 0) {
        MA_PHASE(t, "buildMinimizerIndex_stat::coverage_multi");
        // Runs are bounded by the single-index result kept in base, while the marks from the multi
        // index go to cov.
        std::vector<char> base(cov);
        for (size_t s = 0; s < n;) {
          if (base[s]) {
            ++s;
            continue;
          }
          size_t e = s;
          while (e < n && !base[e]) ++e;
          bool trailing = e == n;
          if (e - s > L) {
            for (size_t q = s; q + L < e;) {
              bool rev = false;
              const MinimerIndexItem* it = nullptr;
              // The key buffer is refilled for each window. If multiKey returns false the lookup
              // is skipped, it stays null, and the scan moves on by one.
              if (multiKey(ch.data() + q, L, key.data(), &rev)) it = idx.multi_idx.find(key);
              if (it && int64_t(it->locs.size()) <= lqc)
                for (size_t j = q; j < q + L; ++j) cov[j] = 1;
              // A window found in the multi index moves the scan past all its L minimizers, even
              // when it was too frequent to mark them: with L = 3, from 10 to 13. A run that
              // reaches the end of the chain is scanned one by one.
              q += (it && !trailing) ? L : 1;
            }
          }
          s = e;
        }
      }
      std::vector<uint32_t> covered;
      for (size_t j = 0; j < n; ++j) {
        // A # after a minimizer marks it as uncovered in this pass.
        fprintf(stderr, "%s%s ", ch[j].toString().c_str(), cov[j] ? "" : "#");
        if (cov[j]) covered.push_back(ch[j].pos());
      }
      uint64_t m150, m75;
      coverMeasures(covered, rc.len, m150, m75);
      fprintf(stderr, " no_highqual_cover_len_150 %d no_highqual_cover_len_75 %d\n", int(m150), int(m75));
      tot_len += rc.len;
      tot150 += m150;
      tot75 += m75;
    }
    fprintf(stderr,
            "Tot hap %d, tot range %d, low_qual_minimizer_cnt %d, no_highqual_cover_len_150 %d, "
            "no_highqual_cover_len_75 %d\n",
            int(idx.ref_chains.size()), int(tot_len), int(p.low_qual_minimizer_cnt), int(tot150), int(tot75));
  }
}
