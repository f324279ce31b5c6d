// Per-site filters, quality and region completion (see the header).
#include "algo/onco/TNnovo/TNSiteCall.h"

#include <cmath>
#include <cstring>

#include "algo/annotator/AnnotationStats.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "base/saturate.h"

namespace tnnovo {

namespace {

// The comma-separated texts of a column ("." alone: none).
void splitAlts(const char* text, std::vector<std::string>& out) {
  // An empty text is not the same as ".": it gives one empty entry, and so does the gap between
  // two adjacent commas.
  out.clear();
  if (strcmp(text, ".") == 0) return;
  for (const char* a = text;;) {
    const char* comma = strchr(a, ',');
    out.emplace_back(a, comma ? size_t(comma - a) : strlen(a));
    if (!comma) break;
    a = comma + 1;
  }
}

// A symbolic allele's text as its one-byte code.
std::string encoded(const std::string& text) {
  // Alleles hold a symbolic ALT as a code, so text from a cache has to be converted before the two
  // can compare equal. A text for which encodeSymbolic gives an empty code is kept as it stands.
  if (text.size() > 2 && text.front() == '<' && text.back() == '>') {
    const char* code = Allele::encodeSymbolic(text.data(), int(text.size()));
    if (code[0]) return std::string(code, 1);
  }
  return text;
}

// The lengths are compared first, which keeps memcmp within both buffers.
bool sameBases(const std::string& a, const Allele& b) {
  return a.size() == size_t(b.length) && memcmp(a.data(), b.bases, a.size()) == 0;
}

// Halves go away from zero: a depth of 10 at a fraction of 0.25 is 2.5 and counts as 3 reads.
int roundHalfAway(double v) { return sat_cast<int>(std::round(v)); }

bool isChrX(const std::string& contig) {
  return contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
}

// Column indexes of SynThresholds.
enum {
  // The values count up from 0 and index a row of cell directly, so their order has to follow the
  // table's columns; a name put in the middle shifts all later ones.
  kMinTlodLowmq,
  kMinTafLowmq,
  kMinNlodfLowmq,
  kMinNlodLowmqDb,
  kMaxPv,
  kMaxPv2,
  kAltInNormalQss,
  kAltInNormalNafhcLowmq,
  kAltInNormalNhcLowmq,
  kClusterEcnt,
  kClusterMinEd,
  kHomologuousEcnt,
  kMultieventsEcnt,
  kMultieventsNhcLowmq,
};

// Adds at most one filter, that of the first test to fail, so the order of the tests decides which
// reason is reported. It needs ecnt and minEd, which completeRegion fills in beforehand.
void classThresholds(const FilterSetup& setup, const VariantContext& rec, SiteCall& c) {
  const bool snv = !rec.alts.empty() && rec.ref.length == rec.alts[0].length;
  // Rows 0 and 1 serve ALTs as long as the REF, rows 2 and 3 those that change the length; the odd
  // row is for X. An insertion on chrX reads row 3.
  const double* t = setup.syn->cell[(snv ? 0 : 2) + (isChrX(rec.chrom) ? 1 : 0)];
  if (c.tlodLowmq < t[kMinTlodLowmq] || c.afLowmq < t[kMinTafLowmq]) {
    c.filters.insert("t_lod_fstar");
    return;
  }
  if (setup.hasNormal) {
    if (c.germlineAtRisk && c.nlodfLowmq < t[kMinNlodLowmqDb]) {
      c.filters.insert("germline_risk");
      return;
    }
    if (!c.germlineAtRisk && c.nlodfLowmq < t[kMinNlodfLowmq]) {
      c.filters.insert("germline_risk");
      return;
    }
    // pv and pv2 are set by now: with a normal, completeRegion keeps no record in modes 3 and up
    // without running pValues on it.
    if (c.pv > t[kMaxPv] || c.pv2 > t[kMaxPv2]) {
      c.filters.insert("germline_risk");
      return;
    }
    // The quality sum must exceed its limit together with either the share or the plain count.
    // Taking the depth as at least 1 keeps the share limit from falling to 0 where the normal has
    // no reads.
    if (c.normalAltQss > t[kAltInNormalQss] &&
        (c.normalAltHcLowmq > std::max(1, c.normalDepthLowmq) * t[kAltInNormalNafhcLowmq] ||
         c.normalAltHcLowmq > t[kAltInNormalNhcLowmq])) {
      c.filters.insert("alt_allele_in_normal");
      return;
    }
  }
  // minEd is 0 for a lone record and for records at the same position, so the test against 0 keeps
  // both out of the distance rule.
  if (c.ecnt > t[kClusterEcnt] && c.minEd != 0 && c.minEd < t[kClusterMinEd]) {
    c.filters.insert("clustered_events");
  } else if (c.ecnt >= t[kHomologuousEcnt]) {
    c.filters.insert("homologous_mapping_event");
  } else if (setup.hasNormal && c.ecnt > t[kMultieventsEcnt] && c.normalAltHcLowmq > t[kMultieventsNhcLowmq]) {
    c.filters.insert("multi_event_alt_allele_in_normal");
  }
}

// The first value of each pair takes its ALT counts as depth times allele fraction, the second the
// counts from calcAltRefCnt; the same pair is then made for the LOWMQ class.
void pValues(SiteCall& c) {
  c.pv = fisherPValue(c.tumorDepth, c.normalDepth, roundHalfAway(c.tumorDepth * c.af),
                      roundHalfAway(c.normalDepth * c.normalAf));
  c.pv2 = fisherPValue(c.tumorDepth, c.normalDepth, c.tumorAltHc, c.normalAltHc);
  c.pvLowmq = fisherPValue(c.tumorDepthLowmq, c.normalDepthLowmq, roundHalfAway(c.tumorDepthLowmq * c.afLowmq),
                           roundHalfAway(c.normalDepthLowmq * c.normalAfLowmq));
  c.pvLowmq2 = fisherPValue(c.tumorDepthLowmq, c.normalDepthLowmq, c.tumorAltHcLowmq, c.normalAltHcLowmq);
}

}  // namespace

double callQuality(double tlodMargin, double nlodMargin, bool hasNormal) {
  const double Q = std::pow(10.0, -tlodMargin);
  const double N = hasNormal ? std::pow(10.0, -nlodMargin) : 0.0;
  // An infinite Q or N would make X infinity over infinity, which is NaN.
  if (std::isinf(Q) || std::isinf(N)) return 0.0;
  // The smaller margin dominates. Margins of 2 and 3 give Q = 0.01, N = 0.001 and X = 0.011 /
  // 1.011, a quality of about 19.6; without a normal, Q alone gives about 20.04.
  const double X = hasNormal ? (Q + N) / (Q + 1 + N) : Q / (Q + 1);
  if (X == 0) return 10 * tlodMargin;
  return -10 * std::log10(X);
}

bool ponMatches(const std::vector<const VCFCache::Event*>& events, Locus L, const Allele& ref, const Allele& alt) {
  const bool snv = ref.length == 1 && alt.length == 1;
  std::vector<std::string> texts, one(1);
  for (const VCFCache::Event* e : events) {
    // Events are in file order, so the first one past L ends the search. A negative start is kept
    // out of this comparison and taken as 0 below.
    if (e->start >= 0 && Locus(e->start) > L) break;
    const char* filter = e->column(VCFCache::Event::kFilter);
    if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
    splitAlts(e->column(VCFCache::Event::kAlt), texts);
    const std::string recordRef = encoded(e->column(VCFCache::Event::kRef));
    for (const std::string& text : texts) {
      // Position and alleles are handed to normalizeGivenAlleles, so each ALT begins with fresh
      // copies of them.
      int64_t p = std::max(e->start, 0);
      std::string r = recordRef;
      one.assign(1, encoded(text));
      if (!ActiveRegionEngine::normalizeGivenAlleles(p, r, one) || one.empty()) continue;
      const std::string& a = one[0];
      const unsigned kinds = Allele::variantType(Allele(r.data(), int32_t(r.size())),
                                                 {Allele(a.data(), int32_t(a.size()))});
      const int64_t d = int64_t(L) - p;
      // A single-base call can match inside a longer record of type 4. With the record at 100, REF
      // ACG and ALT TTT, a call C to T at 101 has d = 1 and compares the second bases. The bounds
      // on d come before the indexing.
      if (snv && kinds == 4 && d >= 0 && size_t(d) < r.size() && size_t(d) < a.size() &&
          r[size_t(d)] == ref.bases[0] && a[size_t(d)] == alt.bases[0])
        return true;
      if (d == 0 && sameBases(r, ref) && sameBases(a, alt)) return true;
    }
  }
  return false;
}

bool dbsnpMatch(const std::vector<const VCFCache::Event*>& events, Locus L, const std::string& siteRef,
                const std::string& siteAlt, std::string& id) {
  std::vector<std::string> texts;
  for (const VCFCache::Event* e : events) {
    const Locus start = Locus(std::max(e->start, 0));
    if (start > L) break;
    // Records that start before L are passed over without ending the loop, as one at L may still
    // follow.
    if (start < L || e->start < 0) continue;
    if (encoded(e->column(VCFCache::Event::kRef)) != siteRef) continue;
    splitAlts(e->column(VCFCache::Event::kAlt), texts);
    for (const std::string& t : texts)
      if (t == siteAlt) {
        const char* idText = e->column(VCFCache::Event::kId);
        // The ID ends at the first tab of the column text. When nothing matches, id is left as the
        // caller gave it.
        id.assign(idText, strcspn(idText, "\t"));
        return true;
      }
  }
  return false;
}

void siteFilters(const FilterSetup& setup, VariantContext& rec, SiteCall& call, Locus L, const std::string& siteRef,
                 const std::string& siteAlt, VCFCache* dbsnp, const std::vector<VCFCache*>& pons) {
  const VAzuvuvivozaNovoBase::Param& P = *setup.param;
  // callQuality reads this margin at the end, along with nlodMargin, which the caller must have
  // set before.
  call.tlodMargin = call.tlod - double(P.min_tumor_lod);
  if (call.tlod < double(P.min_tumor_lod)) call.filters.insert("t_lod_fstar");
  if (call.af < P.filter_t_alt_frac) call.filters.insert("low_t_alt_frac");
  std::vector<const VCFCache::Event*> events;
  for (VCFCache* pon : pons) {
    if (!pon || rec.alts.empty()) continue;
    events.clear();
    pon->fetch(L, L + 1, events);
    if (ponMatches(events, L, rec.ref, rec.alts[0])) {
      call.filters.insert("panel_of_normals");
      break;
    }
  }
  // Either the ALT count or the ALT fraction may reach its limit, but the quality sum must also
  // lie above its own; a few weak bases in the normal do not filter the call.
  if (setup.hasNormal && (call.normalAltCount >= P.max_normal_alt_cnt || call.normalAf >= P.max_normal_alt_frac) &&
      call.normalAltQss > P.max_normal_alt_qsum)
    call.filters.insert("alt_allele_in_normal");
  // Fires on the loss of exactly one unit, as from 7 repeats to 6, and not for units of a single
  // base. The repeat fields come from the annotators, which therefore run before this function.
  if ((P.filter_bits & 4) && call.repeatUnit.size() > 1 && call.refRepeats - call.altRepeats == 1)
    call.filters.insert("str_contraction");
  if (dbsnp) {
    events.clear();
    dbsnp->fetch(L, L + 1, events);
    std::string id;
    if (dbsnpMatch(events, L, siteRef, siteAlt, id)) {
      rec.id = id;
      rec.setInfoFlag("DB", true);
    }
  }
  rec.qual = callQuality(call.tlodMargin, call.nlodMargin, setup.hasNormal);
}

double fisherPValue(int d1, int d2, int a1, int a2) {
  MathUtil::Table2x2 table;
  // The first row holds whole depths and the second ALT counts, each as tumor then normal.
  table.a = d1;
  table.b = d2;
  table.c = a1;
  table.d = a2;
  return StrandBiasTests::fisherExactTest(2000, table, false);
}

void completeRegion(const FilterSetup& setup, std::vector<VariantContext>& records, std::vector<SiteCall>& calls,
                    const std::function<void(VariantContext&)>& write) {
  const int mode = setup.param->syn_mode_word;
  if (mode >= 2) {
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      SiteCall& c = calls[i];
      // A call is weak only if both read classes fall short on the same measure: tlod 3 with
      // tlodLowmq 5 passes that half of the test.
      const bool weak = (c.tlod < 4 && c.tlodLowmq < 4) || (c.af < 0.04 && c.afLowmq < 0.04);
      const bool normalEvidence =
          setup.hasNormal && (c.nlodf < 0.5 || c.nlodfLowmq < 0.5 || c.normalAltHc > 2 || c.normalAf > 0.05);
      bool keep, test = false;
      // Evidence in the normal drops the record unless alleles were given; then mode 2 keeps it
      // untested and higher modes send it through the p-values.
      if (normalEvidence) {
        keep = setup.hasGiven && mode == 2;
        test = setup.hasGiven && mode >= 3;
      } else if (weak && !setup.hasGiven) {
        keep = false;
      } else {
        keep = mode == 2 || !setup.hasNormal;
        test = !keep;
      }
      if (test) {
        pValues(c);
        // With given alleles the p-values are computed for the INFO fields and cannot drop the
        // record.
        keep = (c.pv <= 0.2 && c.pv2 <= 0.2) || setup.hasGiven;
        if (keep) {
          records[i].setInfo("PV", "%.2f", c.pv);
          records[i].setInfo("PV2", "%.2f", c.pv2);
          records[i].setInfo("PVLOWMQ", "%.2f", c.pvLowmq);
          records[i].setInfo("PVLOWMQ2", "%.2f", c.pvLowmq2);
        }
      }
      if (!keep) continue;
      // The filters collected per site are dropped in these modes. Those already in the record
      // itself, such as triallelic_site, stay.
      c.filters.clear();
      // Kept entries move down over dropped ones in both lists, so equal indexes still belong
      // together. The test avoids moving an entry onto itself.
      if (kept != i) {
        records[kept] = std::move(records[i]);
        calls[kept] = std::move(calls[i]);
      }
      ++kept;
    }
    records.resize(kept);
    calls.resize(kept);
  } else if (setup.hasNormal) {
    for (size_t i = 0; i < records.size(); ++i) {
      pValues(calls[i]);
      records[i].setInfo("PV", "%.4f", calls[i].pv);
      records[i].setInfo("PV2", "%.4f", calls[i].pv2);
    }
  }
  // Counted after the selection, so dropped records affect neither ECNT nor the distances.
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    SiteCall& c = calls[i];
    VariantContext& r = records[i];
    c.ecnt = int(n);
    r.setInfoInt("ECNT", int(n));
    if (n == 1) {
      r.setInfo("MIN_ED", ".");
      r.setInfo("MAX_ED", ".");
    } else {
      c.maxEd = int(records.back().pos) - int(records.front().pos);
      int d = INT32_MAX;
      // In locus order the nearest record is a direct neighbour. Positions 100, 104 and 150 give
      // MIN_ED 4, 4 and 46, and MAX_ED 50 for all three.
      if (i > 0) d = std::min(d, int(r.pos) - int(records[i - 1].pos));
      if (i + 1 < n) d = std::min(d, int(records[i + 1].pos) - int(r.pos));
      c.minEd = d;
      r.setInfoInt("MIN_ED", c.minEd);
      r.setInfoInt("MAX_ED", c.maxEd);
    }
  }
  // A second pass, because write may change a record and the distances above read the neighbours'
  // positions.
  for (size_t i = 0; i < n; ++i) {
    SiteCall& c = calls[i];
    VariantContext& r = records[i];
    if (mode == 4 && setup.syn) classThresholds(setup, r, c);
    r.filters.insert(c.filters.begin(), c.filters.end());
    if (r.filters.empty()) r.filters.insert("PASS");
    write(r);
  }
  records.clear();
  calls.clear();
}

}  // namespace tnnovo
