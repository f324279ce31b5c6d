// Per-site statistics of Tolvane's small-variant detector (see the header).
#include "algo/onco/TNnovo/TNSiteStats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/MathUtil.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfcache.h"

namespace tnnovo {

namespace {

// Turns one site's read-by-allele log10 likelihoods into genotype, count, fraction and log-odds
// values. removeOverlap sets or clears a bit in the shared status vector, and the other routines
// test that vector against a mask, so where the mask holds that bit removeOverlap has to run
// first. Inside computeTNInfo the steps feed one another: the normal's best pair decides how tumor
// reads are counted, the counts give the fractions, and the fractions weight the log-odds.
// calcAltRefCnt then takes a genotype pair as besti and bestj. Bit 0x100 of debug sends the
// intermediate values to stderr.
constexpr double kLowest = -std::numeric_limits<double>::max();

// log10(f * 10^a + (1 - f) * 10^u) - u.
double mixGain(double f, double a, double u) {
  // The gain is how much better a read is explained when a share f comes from the allele (a) than
  // by the background u alone. With f = 0.5, a = -1 and u = -3 the mixture is 0.0505, so the gain
  // is about -1.297 + 3 = 1.703; it is about 0 when a equals u.
  return MathUtil::approx_log10_sum_pow10(std::log10(f) + a, std::log10(1 - f) + u) - u;
}

// A read needs all bits of the mask, not just one: status 0x40 fails mask 0x50. A mask of 0
// accepts any read.
bool inClass(uint32_t status, uint32_t mask) { return (status & mask) == mask; }

// Triangular index of the pair i <= j among n alleles.
size_t pairIndex(int i, int j, int n) { return size_t(i * n - i * (i - 1) / 2 + (j - i)); }

// Best and runner-up columns of a row: a later value replaces the best only
// when it exceeds it by more than eps; -1 for no runner-up.
void bestTwo(const double* row, int columns, double eps, int& best, int& second) {
  // For the row -5, -4, -4.5 and a small eps, column 1 displaces column 0, which becomes the
  // runner-up, and then column 2 takes over as runner-up: best 1, second 2. Values within eps of
  // each other leave the earlier column in place.
  best = 0;
  second = -1;
  for (int c = 1; c < columns; ++c) {
    if (row[c] > row[best] + eps) {
      second = best;
      best = c;
    } else if (second < 0 || row[c] > row[second] + eps) {
      second = c;
    }
  }
}

void printRow(const double* row, int columns) {
  for (int c = 0; c < columns; ++c) fprintf(stderr, "\t%f", row[c]);
  fputc('\n', stderr);
}

void printValues(const char* title, const std::vector<double>& v) {
  fprintf(stderr, "%s", title);
  for (double x : v) fprintf(stderr, "\t%.6f", x);
  fputc('\n', stderr);
}

}  // namespace

// Subtracting log10 2 from each term gives each allele of a pair half the weight, so equal inputs
// come back unchanged up to the approximation: halfSum(-2, -2) is about -2.
double halfSum(double x, double y) { return MathUtil::approx_log10_sum_pow10(x - kLog10Two, y - kLog10Two); }

size_t SiteReads::size() const { return clips->size(); }

// computeTNInfo adds to these vectors and to tumor_afdp without clearing them, so a reused record
// must pass through here before each site. assign overwrites old values even when the size stays
// the same. normalLODs is one longer because its slot 0 belongs to REF.
void TNInfo::resize(int nAlt) {
  besti = bestj = -1;
  tumor_afdp = 0;
  allelicFraction.assign(size_t(nAlt), 0.0);
  refCounts.assign(size_t(nAlt), 0);
  altCounts.assign(size_t(nAlt), 0);
  tumorLODs.assign(size_t(nAlt), 0.0);
  normalLODs.assign(size_t(nAlt) + 1, 0.0);
  normalLODFs.assign(size_t(nAlt), 0.0);
}

void printWindow(const ReadClip& c, bool tumor) {
  fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", c.read->name, unsigned(c.sloc) + 1, c.eoff - c.soff,
          c.read->getCigarString().c_str(), tumor ? 'T' : 'N');
}

void computeTNInfo(const SiteReads& site, const std::vector<uint32_t>& status, uint32_t mask, TNInfo& info,
                   bool triallelic, int debug) {
  const int n = site.nAlt + 1;
  const size_t reads = site.size();
  // Both hold one sum per unordered allele pair. With two ALTs n is 3 and there are 6 slots in the
  // order 0/0, 0/1, 0/2, 1/1, 1/2, 2/2, so pairIndex(1, 2, 3) is 4.
  std::vector<double> N(size_t(n * (n + 1) / 2), 0.0), M(N.size(), 0.0);
  auto usable = [&](size_t r) { return inClass(status[r], mask) && !std::isnan(site.row(r)[0]); };
  // 1, 7. The normal's genotype sums: all reads of the class, and those of
  // mapping quality above 0.
  for (size_t r = 0; r < reads; ++r) {
    if (site.isTumor(r) || !usable(r) || (status[r] & CLIP_PAIR_MERGED)) continue;
    const double* L = site.row(r);
    // N picks the genotype in step 2, while M, without the reads of mapping quality 0, feeds just
    // the normal LODs of step 7.
    const bool mapped = (*site.clips)[r].read->mapq > 0;
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) {
        const double h = halfSum(L[i], L[j]);
        N[pairIndex(i, j, n)] += h;
        if (mapped) M[pairIndex(i, j, n)] += h;
      }
  }
  // 2. The best pair; only a strictly greater one replaces it.
  int bi = 0, bj = 0;
  // The search starts from 0/0 and needs a strictly greater sum, so a site without usable normal
  // reads, where all sums are 0, ends as homozygous REF.
  double bestL = N[0];
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j)
      if (N[pairIndex(i, j, n)] > bestL) {
        bestL = N[pairIndex(i, j, n)];
        bi = i;
        bj = j;
      }
  info.besti = bi;
  info.bestj = bj;
  if (debug & 0x100) {
    fprintf(stderr, "normalL : ");
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) fprintf(stderr, "%d:%d:%f ", i, j, N[pairIndex(i, j, n)]);
    fprintf(stderr, "\nbesti=%d bestj=%d bestL=%f\n", bi, bj, bestL);
  }
  // 4. Tumor counts.
  const bool informative = triallelic || bi != 0 || bj != 0;
  for (size_t r = 0; r < reads; ++r) {
    if (!site.isTumor(r) || !usable(r)) continue;
    const double* L = site.row(r);
    if (informative) {
      int best, second;
      bestTwo(L, n, 1e-6, best, second);
      // A read whose top two columns lie within 0.2 counts for nothing. One that clearly favors
      // REF raises the depth but no ALT count, which lowers all the fractions; refCounts stays 0
      // on this path.
      if (second >= 0 && L[best] - L[second] > 0.2) {
        ++info.tumor_afdp;
        if (best > 0) ++info.altCounts[size_t(best - 1)];
      }
    } else {
      // The ALTs are judged independently, so a row of -4, -1, -1.05 counts for both ALTs here,
      // while the branch above would skip it for its margin of 0.05. tumor_afdp stays 0, which
      // sends step 5 to the ref plus alt denominator.
      for (int k = 1; k < n; ++k)
        if (std::fabs(L[0] - L[k]) >= 0.1) ++(L[0] > L[k] ? info.refCounts : info.altCounts)[size_t(k - 1)];
    }
  }
  // 5. Fractions.
  for (int k = 0; k < site.nAlt; ++k) {
    const size_t i = size_t(k);
    // The shared depth is used when the first branch counted reads: 3 ALT reads of 12 give 0.25.
    // Without any counted read the fraction keeps the 0 set by resize, and the floors of step 6
    // take over.
    if (info.tumor_afdp > 0) {
      info.allelicFraction[i] = double(info.altCounts[i]) / info.tumor_afdp;
    } else if (info.altCounts[i] + info.refCounts[i] > 0) {
      info.allelicFraction[i] = double(info.altCounts[i]) / (info.altCounts[i] + info.refCounts[i]);
    }
  }
  // 6. Tumor and floored normal log-odds.
  for (size_t r = 0; r < reads; ++r) {
    if (!usable(r) || (status[r] & CLIP_PAIR_MERGED)) continue;
    const double* L = site.row(r);
    const bool tumor = site.isTumor(r);
    for (int a = 1; a < n; ++a) {
      const double F = info.allelicFraction[size_t(a - 1)];
      // u is the read's likelihood under the normal's genotype with allele a taken out. For a
      // normal of 0/1, allele 1 is measured against L[0] and allele 2 against halfSum(L[0], L[1]);
      // for a normal of 1/1, allele 1 falls back to REF.
      double u;
      if (bi == bj) u = bi == a ? L[0] : L[bi];
      else if (bi == a) u = L[bj];
      else if (bj == a) u = L[bi];
      else u = halfSum(L[bi], L[bj]);
      // Both scores use the tumor's fraction, but with their own floors: at F = 0.05 and a normal
      // floor of 0.2 the normal is scored at 0.2. The normal's gain is subtracted, so normal reads
      // that support the allele push normalLODFs down and a high value speaks for its absence.
      if (tumor) info.tumorLODs[size_t(a - 1)] += mixGain(std::max(site.tlodMinAf, F), L[a], u);
      else info.normalLODFs[size_t(a - 1)] -= mixGain(std::max(site.nlodMinAf, F), L[a], u);
    }
  }
  // 7. The normal LOD of each allele.
  std::vector<double> includeL(size_t(n), kLowest), excludeL(size_t(n), kLowest);
  for (int x = 0; x < n; ++x)
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) {
        double& slot = (i == x || j == x) ? includeL[size_t(x)] : excludeL[size_t(x)];
        slot = std::max(slot, M[pairIndex(i, j, n)]);
      }
  for (int x = 0; x < n; ++x) info.normalLODs[size_t(x)] = excludeL[size_t(x)] - includeL[size_t(x)];
  if (debug & 0x100) {
    fprintf(stderr, "normalAlleleL : ");
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) fprintf(stderr, "%d:%d:%f ", i, j, M[pairIndex(i, j, n)]);
    fprintf(stderr, "\nexcludeAlleleL/includeAlleleL : ");
    for (int x = 0; x < n; ++x) fprintf(stderr, "%d:%f/%f ", x, excludeL[size_t(x)], includeL[size_t(x)]);
    fprintf(stderr, "\n%s tumor_afdp %d ", triallelic ? "triallelic" : "", info.tumor_afdp);
    for (int k = 0; k < site.nAlt; ++k)
      fprintf(stderr, "IA%d TumorRefAltCnt %d %d AF %f ", k, info.refCounts[size_t(k)], info.altCounts[size_t(k)],
              info.allelicFraction[size_t(k)]);
    fputc('\n', stderr);
    printValues("Calculated allelic fraction :", info.allelicFraction);
    printValues("Calculated tumorLODs :", info.tumorLODs);
    printValues("Calculated normalLODs :", info.normalLODs);
    printValues("Calculated normalLODFs :", info.normalLODFs);
  }
}

void removeOverlap(const SiteReads& site, Locus locus, std::vector<int> mates, std::vector<uint32_t>& status,
                   int debug) {
  const size_t reads = site.size();
  const std::vector<ReadClip>& clips = *site.clips;
  const int n = site.nAlt + 1;
  // 1. Only the later window of a pair points to the earlier one.
  for (size_t j = 0; j < reads; ++j)
    if (mates[j] >= int(j)) mates[j] = -1;
  // Windows are half-open: a read whose eloc equals the locus does not cover it.
  auto inside = [&](size_t r) { return clips[r].sloc <= locus && locus < clips[r].eloc; };
  auto bestOf = [&](size_t r) {
    const double* L = site.row(r);
    // The margin keeps nearly equal columns on the lower index, so REF wins a near tie against an
    // ALT.
    int b = 0;
    for (int c = 1; c < n; ++c)
      if (L[c] > L[b] + 2e-6) b = c;
    return b;
  };
  // 2. Eligible reads join the class; a pair of eligible mates keeps one.
  for (size_t j = 0; j < reads; ++j) {
    if (!(status[j] & CLIP_PASS_DOWNSAMPLE)) continue;
    const double* t = site.row(j);
    if (std::isnan(*t)) {
      // An eligible read always has a reference likelihood.
      fprintf(stderr, "Tolvane: removeOverlap: Assertion `!isnan(*t)' failed.\n");
      abort();
    }
    // The bit is granted first and taken back by drop if the pair loses this read, so reads
    // without an eligible mate keep it.
    status[j] |= CLIP_ALLELE_PASS_OVERLAP;
    const int m = mates[j];
    if (m < 0) {
      // After step 1 an unpaired or earlier window holds -1. Its own index now marks it as an
      // eligible read already visited, which the later mate checks through mates[e].
      mates[j] = int(j);
      continue;
    }
    const size_t e = size_t(m);
    // The earlier mate was never marked, so it was not eligible and there is no pair to resolve;
    // the later read stays.
    if (mates[e] < 0) {
      mates[e] = int(j);
      continue;
    }
    // Mates overlap at this site only if both windows cover the locus; otherwise both keep their
    // bit.
    if (!inside(j) || !inside(e)) continue;
    const double* Le = site.row(e);
    const double* Lj = site.row(j);
    auto drop = [&](size_t r) { status[r] &= ~uint32_t(CLIP_ALLELE_PASS_OVERLAP); };
    if (site.nAlt >= 1) {
      const int be = bestOf(e), bj = bestOf(j);
      // Agreeing mates keep the one with the higher likelihood. When they disagree, a tumor pair
      // is dropped altogether, while a normal pair keeps the read that favors an ALT, so evidence
      // against a somatic call is not lost. If both favor different ALTs, the earlier one stays.
      if (be == bj) {
        drop(Lj[bj] >= Le[be] ? e : j);  // a tie costs the earlier mate
      } else if (site.isTumor(j)) {
        drop(e);
        drop(j);
      } else if (be > 0) {
        drop(j);
      } else {
        drop(e);
      }
    } else {
      drop(Lj[0] >= Le[0] ? e : j);
    }
  }
  if (debug & 0x100) {
    for (int pass = 0; pass < 2; ++pass) {
      fprintf(stderr, pass == 0 ? "tumor read filtered by overlapping reads\n"
                                : "normal read filtered by overlapping reads\n");
      for (size_t r = 0; r < reads; ++r) {
        if (site.isTumor(r) != (pass == 0)) continue;
        if (!(status[r] & CLIP_PASS_DOWNSAMPLE) || (status[r] & CLIP_ALLELE_PASS_OVERLAP)) continue;
        fprintf(stderr, "R%d ", int(r));
        printWindow(clips[r], pass == 0);
      }
    }
  }
}

bool isGermlineAtRisk(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmic, Locus locus, int debug) {
  std::vector<const VCFCache::Event*> events;
  auto atSite = [&](VCFCache* cache) {
    events.clear();
    cache->fetch(locus, locus + 1, events);
    // Being returned by fetch is not enough: the event must start exactly at the locus, so a known
    // deletion that begins earlier does not count.
    for (const VCFCache::Event* e : events)
      if (e->start >= 0 && Locus(e->start) == locus) return true;
    return false;
  };
  const bool inDbsnp = dbsnp && atSite(dbsnp);
  bool inCosmic = false;
  // COSMIC can only overturn a dbSNP hit, so it is not searched without one unless the diagnostics
  // need its value. A null dbsnp gives false.
  if (inDbsnp || (debug & 0x100))
    for (VCFCache* c : cosmic)
      if (!inCosmic && c) inCosmic = atSite(c);
  const bool risk = inDbsnp && !inCosmic;
  if (debug & 0x100)
    fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
            risk ? 't' : 'f');
  return risk;
}

void calcAltRefCnt(const SiteReads& site, const std::vector<uint32_t>& status, uint32_t mask, int besti, int bestj,
                   int k, HcCounts& out, int debug, bool multi, double sigFactor) {
  // Slots 0, 1 and 6 hold the tumor's ALT, genotype-allele and depth counts at the threshold. For
  // the normal, 2, 3 and 7 hold the same at a fixed low margin, and 4, 5 and 8 at the threshold.
  out.fill(0);
  const int n = site.nAlt + 1, A = k + 1;
  const size_t reads = site.size();
  const std::vector<ReadClip>& clips = *site.clips;
  auto genotypeAllele = [&](int c) { return c == besti || c == bestj; };
  // The margin of a row and its best column (multi) for the called ALT.
  auto margin = [&](const double* L, int& best) {
    if (multi) {
      int second;
      bestTwo(L, n, 1e-6, best, second);
      return second < 0 ? 0.0 : L[best] - L[second];
    }
    // The margin is signed here: the called ALT minus the best allele of the normal's genotype
    // other than the ALT itself. With genotype 0/0 and a row of -6, -2 the margin for ALT 1 is 4.
    // If no genotype allele remains, as for a normal of 1/1, REF is the comparison.
    best = -1;
    double comp = 0;
    bool have = false;
    for (int c : {besti, bestj}) {
      if (c < 0 || c >= n || c == A || !(L[c] > kLowest)) continue;
      if (!have || L[c] > comp) comp = L[c];
      have = true;
    }
    if (!have) comp = L[0];
    return L[A] - comp;
  };
  auto isTumorRead = [&](size_t r) { return site.isTumor(r) && !std::isnan(site.row(r)[0]); };
  auto isNormalRead = [&](size_t r) {
    return site.hasNormal && !site.isTumor(r) && inClass(status[r], mask) && !std::isnan(site.row(r)[0]);
  };
  // 1, 2. The threshold from the supporting tumor reads.
  double sum = 0;
  int count = 0;
  for (size_t r = 0; r < reads; ++r) {
    if (!isTumorRead(r)) continue;
    int best;
    const double m = margin(site.row(r), best);
    if (multi ? (best == A && m > 0.2) : m >= 0.1) {
      sum += m;
      ++count;
    }
  }
  // The bar adapts to how decisive the supporting reads are: margins of 3 and 5 average 4, and a
  // factor of 0.5 sets the threshold to 2. It never falls below 0.1, which also applies when no
  // read supports the ALT.
  const double thresh = std::max(sigFactor * (count ? sum / count : 0.0), 0.1);
  const bool dbg = debug & 0x100;
  if (dbg) fprintf(stderr, "call_alt_idx = %d sig_thresh = %f\n", k, thresh);
  auto dump = [&](const char* what, size_t r) {
    fprintf(stderr, "%s ", what);
    printWindow(clips[r], site.isTumor(r));
    printRow(site.row(r), n);
  };
  // 3. Tumor.
  for (size_t r = 0; r < reads; ++r) {
    if (!isTumorRead(r)) continue;
    int best;
    const double m = margin(site.row(r), best);
    if ((multi ? m : std::fabs(m)) < thresh) continue;
    ++out[6];
    const bool alt = multi ? best == A : m > 0;
    if (alt) {
      ++out[0];
      if (dbg) dump("tumorAlt", r);
    } else if (!multi || genotypeAllele(best)) {
      // With multi set, a read that best fits a third allele outside the genotype counts in the
      // depth but neither as ALT nor here.
      ++out[1];
    }
  }
  if (dbg) fprintf(stderr, "high confidence tumor alt cnt = %d, depth = %d\n", out[0], out[6]);
  // 4. Normal.
  for (size_t r = 0; r < reads; ++r) {
    if (!isNormalRead(r)) continue;
    int best;
    const double m = margin(site.row(r), best);
    // With a threshold of 2, a normal read of margin 0.5 for the ALT raises slots 7 and 2 but not
    // 8 and 4. low marks a read for the ALT at the low margin, so the dump also lists those below
    // the threshold.
    bool low = false;
    if (!multi) {
      const double a = std::fabs(m);
      if (a >= 0.1) {
        ++out[7];
        ++out[m > 0 ? 2 : 3];
        low = m > 0;
      }
      if (a >= thresh) {
        ++out[8];
        ++out[m > 0 ? 4 : 5];
      }
    } else if (m > 0.2) {
      ++out[7];
      if (best == A) {
        ++out[2];
        low = true;
        if (m >= thresh) {
          ++out[4];
          ++out[8];
        }
      } else {
        if (genotypeAllele(best)) ++out[3];
        if (m >= thresh) {
          ++out[8];
          if (genotypeAllele(best)) ++out[5];
        }
      }
    }
    if (low && dbg) dump("normalAlt", r);
  }
  if (dbg) fprintf(stderr, "high confidence normal alt cnt = %d, depth = %d\n", out[4], out[4] + out[5]);
}

}  // namespace tnnovo
