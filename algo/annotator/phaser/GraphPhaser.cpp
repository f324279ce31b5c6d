/*
 * Phases neighbouring variant sites by working out which haplotype patterns explain them, and
 * writes PID and PGT for each window found. add() keeps one row per haplotype with one allele
 * number per site; it stores the index of the last record, so the site's record must be appended
 * first. phase() then picks a strategy: phase0 looks at the patterns alone, while phase1 and
 * phase2 solve for the number of copies of each pattern that reproduces the sample's GT, over
 * growing windows or all sites at once. Those two need exactly one GT value in every record used.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

// uBLAS's debug self-check of the factorisation builds temporaries with its
// own array type, which C++20's allocator no longer supports; the result
// does not depend on it.
#define BOOST_UBLAS_TYPE_CHECK 0
#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "algo/annotator/phaser/Phaser.h"
#include "algo/assembler/AsmCheck.h"

GraphPhaser::GraphPhaser(int n, int ref, std::vector<VariantContext>* recs, int m)
    : Phaser(n, ref, recs), hap_var_allele(size_t(std::max(n, 0))), mode(m) {}

void GraphPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
  ASM_CHECK((alts.size() + 1) >= allelehaps.size());
  altCounts.push_back(int(alts.size()));
  vars.push_back(int(records->size()));
  int index = 0;
  for (size_t a = 0; a < allelehaps.size(); ++a) {
    // Dropped alternates take no number: with alternates G, <NON_REF>, T, all listed, the
    // haplotype rows hold 1 for G and 2 for T.
    if (a > 0 && !isKept(alts[a - 1])) continue;
    for (int hidx : allelehaps[a]) {
      ASM_CHECK((hidx >= 0) && (hidx < (int)hap_var_allele.size()));
      hap_var_allele[size_t(hidx)].push_back(index);
    }
    ++index;
  }
  // Kept alleles of the site, also those beyond the listed entries.
  int kept = 1;
  for (const Allele& a : alts) kept += isKept(a);
  alleleCounts.push_back(kept);
  for (std::vector<int>& row : hap_var_allele) {
    // A haplotype listed under no kept allele gets a mark one above the alternate count, which
    // falls outside the allele ranges tested later. One listed under several alleles keeps the
    // first.
    if (row.size() + 1 == vars.size()) row.push_back(int(alts.size()) + 1);
    if (row.size() > vars.size()) row.resize(vars.size());
    ASM_CHECK(row.size() == vars.size());
  }
}

void GraphPhaser::phase(const char* sample) {
  if (mode == 0)
    phase0(sample);
  else if (mode == 1)
    phase1(sample);
  else
    phase2(sample);
}

void GraphPhaser::columns(std::vector<int>& locusIndex, std::vector<std::vector<int>>& rows) const {
  // Allele counts of 2 and 3 give offsets 0, 2, 5: site s owns the columns from its offset up to
  // the next, and the last entry is the total width.
  locusIndex.assign(1, 0);
  for (int c : alleleCounts) locusIndex.push_back(locusIndex.back() + c);
  const size_t n = size_t(locusIndex.back());
  rows.assign(hap_var_allele.size(), std::vector<int>(n, 0));
  for (size_t h = 0; h < hap_var_allele.size(); ++h)
    for (size_t s = 0; s < vars.size(); ++s) {
      const int k = hap_var_allele[h][s];
      if (k >= 0 && k < alleleCounts[s]) rows[h][size_t(locusIndex[s] + k)] = 1;
    }
}

void GraphPhaser::genotypeCounts(const char* sample, const std::vector<int>& locusIndex, std::vector<int>& b) const {
  b.assign(size_t(locusIndex.back()), 0);
  size_t idx = 0;
  for (size_t iL = 0; iL < vars.size(); ++iL) {
    const VariantContext& r = (*records)[size_t(vars[iL] - 1)];
    const VariantContext::ValueList& gts = r.formatValues(sample, "GT");
    ASM_CHECK(gts.size() == 1);
    const std::string& gt = gts[0];
    size_t p = 0;
    // A GT of "0/1" at a site with two alleles adds 1 to each of its two columns; numbers outside
    // the site's range are ignored.
    while (p <= gt.size()) {
      size_t q = gt.find_first_of("|/", p);
      if (q == std::string::npos) q = gt.size();
      const long v = strtol(gt.substr(p, q - p).c_str(), nullptr, 10);
      if (v >= 0 && v < alleleCounts[iL]) ++b[size_t(locusIndex[iL] + v)];
      p = q + 1;
    }
    idx += size_t(alleleCounts[iL]);
    ASM_CHECK((int)idx == locusIndex[iL + 1]);
  }
}

// Haplotypes that agree within the window collapse into one path; left in, they would be identical
// columns of the matrix in solve() and make it singular. The paths come back in ascending order,
// which writeWindow() relies on.
std::vector<std::vector<int>> GraphPhaser::paths(const std::vector<std::vector<int>>& rows, int c0, int c1) {
  std::set<std::vector<int>> distinct;
  for (const std::vector<int>& r : rows) distinct.insert(std::vector<int>(r.begin() + c0, r.begin() + c1));
  return std::vector<std::vector<int>>(distinct.begin(), distinct.end());
}

// Looks for how many copies of each path add up to the allele counts b, by least squares on the
// normal equations. Returns 1 with the copies in x, 0 when the factorisation reports a singular
// matrix, and 2 when no non-negative whole-number answer holds.
int GraphPhaser::solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& b, std::vector<int>& x) {
  namespace ublas = boost::numeric::ublas;
  x.clear();
  if (b.empty()) return 1;
  const size_t m = b.size(), n = paths.size();
  // std::vector storage: uBLAS's own arrays use allocator members that
  // C++20 removed.
  using Matrix = ublas::matrix<double, ublas::row_major, std::vector<double>>;
  using Vector = ublas::vector<double, std::vector<double>>;
  Matrix A(m, n);
  Vector rhs(m);
  for (size_t j = 0; j < m; ++j) {
    rhs(j) = b[j];
    for (size_t i = 0; i < n; ++i) A(j, i) = paths[i][j];
  }
  Matrix AtA = ublas::prod(ublas::trans(A), A);
  Vector sol = ublas::prod(ublas::trans(A), rhs);
  ublas::permutation_matrix<size_t, std::vector<size_t>> pm(AtA.size1());
  try {
    if (ublas::lu_factorize(AtA, pm) != 0) return 0;
    ublas::lu_substitute(AtA, pm, sol);
  } catch (const std::exception&) {  // singular triangle or failed bound check
    return 2;
  }
  ASM_CHECK(sol.size() == paths.size());
  x.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = std::floor(sol(i) + 0.5);
    // Written as a negation so that NaN is rejected along with negative values.
    if (!(v >= 0)) return 2;
    x[i] = v > 1e9 ? 1000000000 : int(v);
  }
  // Least squares yields a best fit even when none is exact. Paths 1010 and 0101 with b of 1, 1,
  // 2, 0 give 1.5 and 0.5, rounded to 2 and 1; these miss b, so the result is 2.
  for (size_t j = 0; j < m; ++j) {
    long s = 0;
    for (size_t i = 0; i < n; ++i) s += long(x[i]) * paths[i][j];
    if (s != b[j]) return 2;
  }
  return 1;
}

void GraphPhaser::writeWindow(const char* sample, int s0, int s1, const std::vector<int>& locusIndex,
                              const std::vector<std::vector<int>>& ps, const std::vector<int>& x) {
  std::vector<const std::vector<int>*> chosen;
  for (size_t i = 0; i < x.size(); ++i)
    for (int k = 0; k < x[i]; ++k) chosen.push_back(&ps[i]);
  // In ascending order a path that starts with the reference allele comes last, because its 1 is
  // in the first column. Reversing puts it in front: one copy each of 0101 and 1010 gives 0|1 at
  // both sites.
  std::reverse(chosen.begin(), chosen.end());
  VariantContext& first = (*records)[size_t(vars[size_t(s0)] - 1)];
  VariantContext& last = (*records)[size_t(vars[size_t(s1 - 1)] - 1)];
  char id[26];
  snprintf(id, sizeof id, "%u_%u", first.pos + 1, last.pos + 1);
  phaseSpan += int(last.pos) - int(first.pos);
  const int c0 = locusIndex[size_t(s0)];
  for (int s = s0; s < s1; ++s) {
    std::string gt;
    const int off = locusIndex[size_t(s)] - c0;
    for (const std::vector<int>* p : chosen)
      for (int k = 0; k < alleleCounts[size_t(s)]; ++k)
        if ((*p)[size_t(off + k)] == 1) {
          gt += "|" + std::to_string(k);
          break;
        }
    VariantContext& r = (*records)[size_t(vars[size_t(s)] - 1)];
    r.setFormat(sample, "PID", "%s", id);
    r.setFormat(sample, "PGT", "%s", gt.empty() ? "" : gt.c_str() + 1);
  }
}

void GraphPhaser::phase2(const char* sample) {
  if (vars.size() < 2) return;
  std::vector<int> locusIndex, b, x;
  std::vector<std::vector<int>> rows;
  columns(locusIndex, rows);
  genotypeCounts(sample, locusIndex, b);
  const std::vector<std::vector<int>> ps = paths(rows, 0, locusIndex.back());
  if (solve(ps, b, x) != 1) return;
  writeWindow(sample, 0, int(vars.size()), locusIndex, ps, x);
}

void GraphPhaser::phase1(const char* sample) {
  std::vector<int> locusIndex, b;
  std::vector<std::vector<int>> rows;
  columns(locusIndex, rows);
  genotypeCounts(sample, locusIndex, b);
  const int n = int(vars.size());
  int start = 0;
  while (start < n - 1) {
    int end = start + 2;
    std::vector<std::vector<int>> keptPaths;
    std::vector<int> keptX;
    int keptResult = 0;
    for (;;) {
      const int c0 = locusIndex[size_t(start)], c1 = locusIndex[size_t(end)];
      std::vector<std::vector<int>> ps = paths(rows, c0, c1);
      std::vector<int> wb(b.begin() + c0, b.begin() + c1), x;
      const int res = solve(ps, wb, x);
      // Just a contradiction stops the growth. After a singular result the window still grows,
      // since further sites may tell the paths apart.
      if (res == 2) {
        --end;  // back to the previous window and its outcome
        break;
      }
      keptPaths = std::move(ps);
      keptX = std::move(x);
      keptResult = res;
      if (end >= n) break;
      ++end;
    }
    if (keptResult == 1 && end - start >= 2) writeWindow(sample, start, end, locusIndex, keptPaths, keptX);
    // Windows do not overlap; when not even two sites fit together, the search moves on by one
    // site.
    start = std::max(end, start + 1);
  }
}

void GraphPhaser::phase0(const char* sample) {
  const int n = int(vars.size());
  int start = 0;
  while (start < n - 1) {
    int end = start + 2;
    std::set<std::vector<int>> kept;
    for (;;) {
      std::set<std::vector<int>> pats;
      for (const std::vector<int>& row : hap_var_allele) {
        // A row with the missing mark in the window, or with the reference allele throughout, says
        // nothing about linked alternates and is left out of the patterns.
        bool missing = false, allZero = true;
        for (int s = start; s < end; ++s) {
          missing |= row[size_t(s)] > altCounts[size_t(s)];
          allZero &= row[size_t(s)] == 0;
        }
        if (missing || allZero) continue;
        pats.insert(std::vector<int>(row.begin() + start, row.begin() + end));
      }
      if (pats.empty() || pats.size() >= 3) {
        --end;
        break;
      }
      kept = std::move(pats);
      if (end >= n) break;
      ++end;
    }
    if (end - start >= 2 && !kept.empty()) {
      // A lone pattern is paired with the all-reference one, which sorts first, so sites with
      // allele 1 get 0|1.
      if (kept.size() == 1) kept.insert(std::vector<int>(size_t(end - start), 0));
      ASM_CHECK(kept.size() > 1);
      auto it1 = kept.begin();
      auto it2 = std::next(it1);
      ASM_CHECK(it2 != kept.end());
      const std::vector<int>& p1 = *it1;
      const std::vector<int>& p2 = *it2;
      // The group is named after the first site where the two patterns differ. For 1,0,1 and 1,1,0
      // that is the second site, and the PGT values are 1|1, 0|1 and 1|0.
      size_t k = 0;
      while (k + 1 < p1.size() && p1[k] == p2[k]) ++k;
      const std::string id = groupId((*records)[size_t(vars[size_t(start + int(k))] - 1)], p1[k], p2[k]);
      for (int s = start; s < end; ++s) {
        VariantContext& r = (*records)[size_t(vars[size_t(s)] - 1)];
        r.setFormat(sample, "PID", "%s", id.c_str());
        r.setFormat(sample, "PGT", "%d|%d", p1[size_t(s - start)], p2[size_t(s - start)]);
      }
      phaseSpan += int((*records)[size_t(vars[size_t(end - 1)] - 1)].pos) -
                   int((*records)[size_t(vars[size_t(start)] - 1)].pos);
    }
    start = std::max(end, start + 1);
  }
}
