// Strand bias of the reads supporting each allele: per-sample tables (SB,
// SAC), Fisher's strand test (FS) and the symmetric odds ratio (SOR), site
// wide and per alternate allele, with the raw table of gVCF mode.
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationStats.h"
#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/rawdata.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace {

constexpr int kMaxTableSize = 200;

// One strand table in the order ref forward, ref reverse, alt forward, alt reverse. The counting
// code relies on this order when it indexes with strand for the reference and 2 + strand for an
// alternate.
struct Cells {
  int c[4] = {0, 0, 0, 0};
  int sum() const { return c[0] + c[1] + c[2] + c[3]; }
  void add(const Cells& o) {
    for (int i = 0; i < 4; ++i) c[i] += o.c[i];
  }
  MathUtil::Table2x2 table() const { return {c[0], c[1], c[2], c[3]}; }
};

// The read offset of the site inside the read's adaptor-trimmed span, -1
// when no match event covers it.
int siteOffset(const Read& r, Locus site) {
  // Ends are exclusive, and the trimming adjusts b and e in place, so a site inside the alignment
  // can still be rejected here.
  Locus b = r.getAlignmentStart(), e = r.getAlignmentEnd();
  adaptorTrimmedSpan(r, b, e);
  if (site < b || site >= e) return -1;
  Read::Alignment a;
  r.beginAlignment(a, site, site + 1, Read::SNP);
  while (r.nextAlignment(a))
    if (a.sloc <= site && site < a.eloc) return a.soff + static_cast<int>(site - a.sloc);
  return -1;
}

double phredP(double p) {
  // A p of 0.001 gives 30. The comparison turns negative zero, which comes from a p of exactly 1,
  // and the small negatives of a p rounded above 1 into plain 0.
  const double v = -10 * std::log10(p);
  return v > 0 ? v : 0.0;
}

}  // namespace

void StrandBiasAnnotator::addHeader(VCFHeader& header) {
  if (gvcf) {
    // The sum, unlike ||, evaluates both erasures, so neither final key stays behind; having
    // either one requested is enough to bring in the raw table.
    if (infoKeys.erase("FS") + infoKeys.erase("SOR")) formatKeys.insert("SB");
    if (infoKeys.erase("AS_FS") + infoKeys.erase("AS_SOR")) infoKeys.insert("AS_SB_TABLE");
  } else {
    if (formatKeys.erase("SB")) infoKeys.insert({"FS", "SOR"});
    if (infoKeys.erase("AS_SB_TABLE")) infoKeys.insert({"AS_FS", "AS_SOR"});
  }
  Annotator::addHeader(header);
}

// The first source that applies decides: pileup bases when variantKinds is 1, then read
// likelihoods, then the SB and AS_SB_TABLE text already in the record. The first two paths return
// early, so they never read the record's raw fields.
void StrandBiasAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  const size_t nAlts = ctx.alts->size();
  const size_t width = nAlts + 1;
  const Locus site = static_cast<Locus>(ctx.pos);
  auto kept = [&](size_t a) { return a == 0 || (*ctx.alts)[a - 1].length > 0; };
  const bool wantAS = isRequested("AS_FS") || isRequested("AS_SOR");
  auto writeAS = [&](const std::vector<int>& t) {
    for (size_t a = 1; a < width; ++a) {
      // Tables hold forward and reverse counts in pairs, allele a at 2a and 2a + 1. A merged table
      // may be shorter than the allele list needs, and the bound skips the alternates it does not
      // reach.
      if (!kept(a) || 2 * a + 1 >= t.size()) continue;
      MathUtil::Table2x2 tab{t[0], t[1], t[2 * a], t[2 * a + 1]};
      setInfo(record, "AS_SOR", "%.3f", symmetricOddsRatio(tab));
      setInfo(record, "AS_FS", "%.3f", phredP(fisherExactTest(kMaxTableSize, tab, false)));
    }
  };
  auto writeFinal = [&](double p, double sor) {
    setInfo(record, "FS", "%.3f", phredP(p));
    setInfo(record, "SOR", "%.3f", sor);
  };

  if (ctx.variantKinds == 1 && ctx.pileup) {
    Cells all1, big1, big2;
    int total = 0;
    for (size_t s = 0; s < ctx.genotypes.size(); ++s) {
      const int sample = (*ctx.columnToSample)[s];
      Cells t1, t2;
      for (const Read* r : *ctx.pileup) {
        // Stopping here needs the pileup sorted by alignment start; in an unsorted one, later
        // reads that cover the site would be lost.
        if (r->getAlignmentStart() > site) break;
        if (r->getAlignmentEnd() <= site || AnnotationContext::sampleOf(*r) != sample) continue;
        // Counted before the quality filters, so a site whose reads all fail them still gets
        // values from empty tables, whereas one without covering reads gets none.
        ++total;
        if (r->mapq == 0 || r->mapq == 255) continue;
        const int o = siteOffset(*r, site);
        if (o < 0) continue;
        const int q = r->getQuals()[o];
        if (q <= 5) continue;
        const char base = static_cast<char>(r->getBases()[o]);
        const int strand = (r->flag >> 4) & 1;
        int cell = -1;
        if (ctx.ref->length > 0 && base == ctx.ref->bases[0]) {
          cell = strand;
        } else {
          for (const Allele& x : *ctx.alts)
            if (x.length > 0 && base == x.bases[0]) {
              cell = 2 + strand;
              break;
            }
        }
        if (cell < 0) continue;
        ++t1.c[cell];
        // With mapping quality 60 and base quality 12 a read counts in t1 but not in t2, which
        // needs both above 16.
        if (std::min<int>(r->mapq, q) > 16) ++t2.c[cell];
      }
      if (t1.sum() > 0) all1.add(t1);
      // A sample with one or two counted reads adds to the odds ratio through all1 but is left out
      // of Fisher's test.
      if (t1.sum() > 2) big1.add(t1);
      if (t2.sum() > 2) big2.add(t2);
    }
    if (total == 0) return;
    MathUtil::Table2x2 b1 = big1.table(), b2 = big2.table();
    // The larger p is the weaker evidence: p values of 0.01 and 0.1 give an FS of 10, not 20.
    const double p = std::max(fisherExactTest(kMaxTableSize, b1, false), fisherExactTest(kMaxTableSize, b2, false));
    writeFinal(p, symmetricOddsRatio(all1.table()));
    return;
  }

  if (ctx.readClips) {
    Cells all, big;
    std::vector<int> alleleTable(2 * width, 0), K(2 * width), L(2 * width);
    int total = 0;
    for (size_t s = 0; s < ctx.genotypes.size(); ++s) {
      const int sample = (*ctx.columnToSample)[s];
      const std::string& name = (*ctx.samples)[s];
      Cells T;
      std::fill(K.begin(), K.end(), 0);
      std::fill(L.begin(), L.end(), 0);
      for (size_t i = 0; i < ctx.readClips->size(); ++i) {
        const Read& r = *(*ctx.readClips)[i].read;
        if (AnnotationContext::sampleOf(r) != sample) continue;
        ++total;
        if (!ctx.readAlleleLL) continue;
        const double* row = ctx.readAlleleLL + i * width;
        if (std::isnan(row[0])) continue;
        const int strand = (r.flag >> 4) & 1;
        const int k = supportedAllele(row, *ctx.alts, true);
        if (k >= 0) ++K[2 * static_cast<size_t>(k) + strand];
        const int a = supportedAllele(row, *ctx.alts, false);
        if (a == 0) {
          ++T.c[strand];
          ++L[static_cast<size_t>(strand)];
        } else if (a > 0) {
          ++T.c[2 + strand];
          ++L[2 * static_cast<size_t>(a) + strand];
        }
      }
      if (formatKeys.count("SAC"))
        for (size_t a = 0; a < width; ++a)
          if (kept(a)) {
            record.setFormatInt(name, "SAC", K[2 * a]);
            record.setFormatInt(name, "SAC", K[2 * a + 1]);
          }
      if (formatKeys.count("SB"))
        for (int c : T.c) record.setFormatInt(name, "SB", c);
      if (T.sum() > 0) all.add(T);
      if (T.sum() > 2) big.add(T);
      int lsum = 0;
      for (int v : L) lsum += v;
      // L has the same sum as T, so the allele-specific table takes in a sample under the same
      // more-than-two rule as big.
      if (lsum > 2)
        for (size_t j = 0; j < L.size(); ++j) alleleTable[j] += L[j];
    }
    if (total == 0) return;
    MathUtil::Table2x2 b = big.table();
    const double p = fisherExactTest(kMaxTableSize, b, false);
    const double sor = symmetricOddsRatio(all.table());
    if (!gvcf && wantAS) writeAS(alleleTable);
    if (gvcf && isRequested("AS_SB_TABLE")) {
      ASSumRawData<int> raw("AS_SB_TABLE", 2);
      // Skipped alleles leave no gap, so a position in the raw table follows the order of the kept
      // alleles, not the allele index.
      for (size_t a = 0; a < width; ++a)
        if (kept(a)) {
          raw.values.push_back(alleleTable[2 * a]);
          raw.values.push_back(alleleTable[2 * a + 1]);
        }
      std::string k, text;
      if (raw.get(k, text)) setInfo(record, "AS_SB_TABLE", "%s", text.c_str());
    }
    writeFinal(p, sor);
    return;
  }

  // Record path: the raw tables of merged inputs.
  const VariantContext::ValueList& raw = record.infoValues("AS_SB_TABLE");
  if (wantAS && !raw.empty()) {
    ASSumRawData<int> sums("AS_SB_TABLE", 2);
    std::vector<int> identity(width);
    for (size_t a = 0; a < width; ++a) identity[a] = static_cast<int>(a);
    sums.accumulate(identity, raw[0].data(), raw[0].size());
    record.eraseInfo("AS_FS");
    record.eraseInfo("AS_SOR");
    if (!sums.values.empty()) writeAS(sums.values);
  }
  record.eraseInfo("AS_SB_TABLE");
  Cells all, big;
  int counted = 0;
  for (size_t s = 0; s < ctx.genotypes.size(); ++s) {
    const std::string& name = (*ctx.samples)[s];
    const VariantContext::ValueList& sb = record.formatValues(name, "SB");
    if (!ctx.genotypes[s].empty() && !sb.empty()) {
      Cells t;
      const char* p = sb[0].c_str();
      // Reads up to four comma-separated counts: "12,9,0,3" fills the cells in order, and a
      // shorter list leaves the rest at 0.
      for (int i = 0; i < 4 && *p; ++i) {
        char* end;
        t.c[i] = static_cast<int>(strtol(p, &end, 10));
        p = end;
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
      if (t.sum() > 0) all.add(t);
      if (t.sum() > 2) big.add(t);
      ++counted;
    }
    record.eraseFormat(name, "SB");
  }
  // When no sample had an SB table to read, the FS and SOR already in the record stay, although
  // the raw fields have been erased.
  if (!counted) return;
  record.eraseInfo("FS");
  record.eraseInfo("SOR");
  MathUtil::Table2x2 b = big.table();
  const double p = fisherExactTest(kMaxTableSize, b, false);
  writeFinal(p, symmetricOddsRatio(all.table()));
}
