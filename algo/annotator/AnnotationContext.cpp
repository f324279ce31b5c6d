/*
 * Turns the likelihoods, alleles and reads gathered for one site into the columns of a VCF record.
 * fillSite writes the site columns, fillGenotypes picks a genotype per sample and then counts its
 * depths, and annotateDbsnp takes an ID from known events. Alleles of length 0 are left out of the
 * record, so allele numbers written there count the kept alleles, while the working arrays stay
 * indexed by the full list. An empty entry in genotypes means the sample was not called, and it
 * then gets no depths.
 */
#include "algo/annotator/AnnotationContext.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "algo/annotator/AnnotationStats.h"
#include "base/saturate.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace {

// Ploidy 2 gives "./."; ploidy 1 or less gives ".".
std::string noCall(int ploidy) {
  std::string s = ".";
  for (int i = 1; i < ploidy; ++i) s += "/.";
  return s;
}

// The read's base at locus inside its adaptor-trimmed span, 0 when it has
// none there (a deletion, a skip, outside the span).
uint8_t baseAt(const Read& read, Locus locus) {
  Locus b = read.getAlignmentStart(), e = read.getAlignmentEnd();
  adaptorTrimmedSpan(read, b, e);
  if (locus < b || locus >= e) return 0;
  Read::Alignment a;
  read.beginAlignment(a, locus, locus + 1, Read::SNP);
  while (read.nextAlignment(a)) {
    // The offset into the aligned block carries over to the read: with sloc 100 and soff 5, locus
    // 103 is base 8 of the read.
    if (a.sloc <= locus && locus < a.eloc) return read.getBases()[a.soff + static_cast<int32_t>(locus - a.sloc)];
    if (a.sloc > locus) break;
  }
  return 0;
}

bool isACGT(uint8_t c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The event allele and the site allele describe the same change: the one
// with the shorter REF, extended by the longer REF's extra tail, equals the
// other.
bool sameChange(const char* r1, size_t n1, const char* a1, size_t m1, const char* r2, size_t n2, const char* a2,
                size_t m2) {
  // Equal length changes are required first, in signed arithmetic since a deletion makes the
  // difference negative. Example: CA to C and CAA to CA both lose one base; the extra tail is "A",
  // and C followed by A equals CA, so they match. The REFs are not compared with each other, so
  // both pairs must start at the same position.
  if (static_cast<int64_t>(m1) - static_cast<int64_t>(n1) != static_cast<int64_t>(m2) - static_cast<int64_t>(n2))
    return false;
  if (n1 > n2) {
    std::swap(r1, r2), std::swap(n1, n2);
    std::swap(a1, a2), std::swap(m1, m2);
  }
  // Now REF 1 is the shorter: A2 must be A1 followed by R2[n1:].
  const size_t extra = n2 - n1;
  if (m2 != m1 + extra) return false;
  return memcmp(a1, a2, m1) == 0 && memcmp(a2 + m1, r2 + n1, extra) == 0;
}

}  // namespace

int AnnotationContext::sampleOf(const Read& read) { return read.rg ? read.rg->sampleIndex : -1; }

char AnnotationContext::refBase(unsigned locus) const {
  // The window's end and the string's real length are both checked, so a string shorter than the
  // window yields 0 and no read past its end.
  if (!refBases || locus < refStart || locus >= refEnd || locus - refStart >= refBases->size()) return 0;
  return (*refBases)[locus - refStart];
}

void AnnotationContext::fillSite(VariantContext& record) const {
  record.chrom = contig ? contig : "";
  record.pos = static_cast<uint32_t>(pos);
  // The end is exclusive: position 100 with a REF of three bases ends at 103.
  record.end = static_cast<uint32_t>(pos + ref->length);
  record.ref = *ref;
  record.alts.clear();
  for (const Allele& a : *alts)
    if (a.length > 0) record.alts.push_back(a);
  record.qual = qual;
  if (variantKinds & 8) record.setInfo("SVTYPE", "%s", "BND");
}

void AnnotationContext::fillGenotypes(VariantContext& record) {
  const size_t columns = sampleGLs->size();
  const int nAlleles = static_cast<int>(alts->size()) + 1;
  genotypes.assign(columns, {});
  // With alternate alleles of length 1, 0 and 1 this becomes 0, 1, -1, 2, so the third alternate
  // is written as allele 2.
  std::vector<int> kept(static_cast<size_t>(nAlleles), -1);  // allele -> index among the kept ones
  int nKept = 0;
  for (int a = 0; a < nAlleles; ++a)
    if (a == 0 || (*alts)[static_cast<size_t>(a - 1)].length > 0) kept[static_cast<size_t>(a)] = nKept++;
  std::vector<int64_t> diffs;
  std::vector<int> cnt(static_cast<size_t>(nAlleles));
  std::vector<int64_t> pls;
  std::string text;
  for (size_t c = 0; c < columns; ++c) {
    const GenotypeLikelihoods& L = (*sampleGLs)[c];
    const std::string& name = (*samples)[c];
    const int P = L.ploidy;
    if (L.gl.empty()) {
      record.setFormat(name, "GT", "%s", noCall(P).c_str());
      continue;
    }
    // cnt holds how many copies of each allele the current genotype has. The walk starts at all
    // reference and must move in step with the order of L.gl.
    std::fill(cnt.begin(), cnt.end(), 0);
    cnt[0] = P;
    pls.clear();
    int64_t best = INT64_MAX, second = INT_MAX, sum = 0;
    bool haveBest = false, skipped = false;
    std::vector<int> bestCounts;
    for (size_t g = 0; g < L.gl.size(); ++g) {
      // A genotype that uses a dropped allele is passed over, yet cnt still advances. The
      // remaining ones keep their VCF order.
      bool usesDropped = false;
      for (int a = 1; a < nAlleles; ++a)
        if (cnt[static_cast<size_t>(a)] > 0 && kept[static_cast<size_t>(a)] < 0) usesDropped = true;
      if (usesDropped) {
        skipped = true;
      } else {
        // A likelihood of -2.5 becomes PL 25. Minus infinity or NaN ends as INT_MAX, which can
        // never become the best.
        const double v = std::round(-10 * L.gl[g]);
        const int64_t pl = v < static_cast<double>(INT_MAX) ? sat_cast<int>(v) : INT_MAX;
        pls.push_back(pl);
        sum += pl;
        // For PLs 30, 0, 45 the 30 is best first and moves to second when 0 arrives, so the
        // quality is 30. On a tie the earlier genotype stays best and the quality is 0.
        if (pl < INT_MAX && (!haveBest || pl < best)) {
          if (haveBest) second = std::min(second, best);
          best = pl;
          bestCounts = cnt;
          haveBest = true;
        } else if (pl < second) {
          second = pl;
        }
      }
      // The next genotype in VCF order.
      if (nAlleles < 2) break;
      // One copy moves from the reference to allele 1; when no reference copy is left, the lowest
      // allele present passes one copy up and returns the rest to the reference. Diploid with
      // three alleles: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
      if (cnt[0] > 0) {
        --cnt[0];
        ++cnt[1];
      } else {
        int m = 1;
        while (m < nAlleles && cnt[static_cast<size_t>(m)] == 0) ++m;
        if (m + 1 >= nAlleles) break;
        cnt[0] = cnt[static_cast<size_t>(m)] - 1;
        cnt[static_cast<size_t>(m)] = 0;
        ++cnt[static_cast<size_t>(m + 1)];
      }
    }
    const int64_t k = static_cast<int64_t>(pls.size());
    // Leaving genotypes out can remove the one with PL 0, so the sum is taken relative to the best
    // that remains. Three kept PLs of 20 give 60 - 3 * 20 = 0: nothing tells them apart, and a
    // variant site gets a no-call.
    if (skipped && haveBest) sum -= k * best;
    // The returned pointer refers to the shared text buffer and holds only until the next call.
    auto gtText = [&](const std::vector<int>& counts) {
      text.clear();
      for (int a = 0; a < nAlleles; ++a)
        for (int j = 0; j < counts[static_cast<size_t>(a)]; ++j) {
          if (!text.empty()) text += '/';
          text += std::to_string(kept[static_cast<size_t>(a)]);
        }
      if (text.empty()) text = ".";
      return text.c_str();
    };
    // With no variant kind set, the best genotype is written even when all are equal, without PL
    // or GQ.
    if (variantKinds == 0) {
      if (haveBest) {
        genotypes[c] = bestCounts;
        record.setFormat(name, "GT", "%s", gtText(bestCounts));
      } else {
        record.setFormat(name, "GT", "%s", noCall(P).c_str());
      }
    } else if (!haveBest || sum == 0) {
      record.setFormat(name, "GT", "%s", noCall(P).c_str());
    } else {
      genotypes[c] = bestCounts;
      // More than 100 kept genotypes suppress PL, except for a diploid sample with a pileup or
      // read clips. Six alleles at ploidy 4 make 126 genotypes and get none.
      if (!(k > 100 && !(P == 2 && (pileup || readClips)))) {
        // A genotype without any support (likelihood 0) is written with the
        // largest finite PL of the sample, at least the GQ cap above the
        // best: PL stays finite and GQ is what it would be.
        int64_t unsupported = best + 99;
        for (int64_t pl : pls)
          if (pl < INT_MAX) unsupported = std::max(unsupported, pl);
        for (int64_t pl : pls)
          record.setFormat(name, "PL", "%lld", static_cast<long long>((pl < INT_MAX ? pl : unsupported) - best));
      }
      record.setFormat(name, "GT", "%s", gtText(bestCounts));
      // GQ is capped at 99, while diffs keeps the uncapped distance for the site's mean and
      // deviation.
      record.setFormat(name, "GQ", "%lld", static_cast<long long>(std::min<int64_t>(second - best, 99)));
      diffs.push_back(second - best);
    }
  }
  // The mean stays NaN without a called sample, the deviation with fewer than two. Distances 10
  // and 30 give mean 20 and, dividing by n - 1, a deviation of about 14.1.
  gqMean = gqStdDev = positive_nan<double>();
  if (!diffs.empty()) {
    double s = 0;
    for (int64_t d : diffs) s += static_cast<double>(d);
    gqMean = s / static_cast<double>(diffs.size());
    if (diffs.size() >= 2) {
      double q = 0;
      for (int64_t d : diffs) q += (static_cast<double>(d) - gqMean) * (static_cast<double>(d) - gqMean);
      gqStdDev = std::sqrt(q / static_cast<double>(diffs.size() - 1));
    }
  }

  // Depths of the called samples.
  int8_t table[256];
  // Maps a base to its allele by first byte, -1 for none. It is filled under just the condition in
  // which the pileup branch below reads it.
  if (!readClips && pileup) {
    memset(table, -1, sizeof table);
    if (ref->length > 0) table[static_cast<uint8_t>(ref->bases[0])] = 0;
    for (size_t a = 0; a < alts->size(); ++a) {
      const Allele& al = (*alts)[a];
      if (al.bases) table[static_cast<uint8_t>(al.bases[0])] = static_cast<int8_t>(a + 1);
    }
  }
  const Locus site = static_cast<Locus>(pos);
  std::vector<int> ad(static_cast<size_t>(nAlleles));
  for (size_t c = 0; c < columns; ++c) {
    if (genotypes[c].empty()) continue;
    const std::string& name = (*samples)[c];
    const int P = (*sampleGLs)[c].ploidy;
    const int sample = (*columnToSample)[c];
    std::fill(ad.begin(), ad.end(), 0);
    int dp = 0;
    if (readClips) {
      int supported = 0;
      for (size_t r = 0; r < readClips->size(); ++r) {
        const Read* read = (*readClips)[r].read;
        if (!read || sampleOf(*read) != sample) continue;
        // Other ploidies count reads with a plain base at the site. For diploid samples the depth
        // is set further down to the number of the sample's pileup reads, whatever their base.
        if (pileup && P != 2 && isACGT(baseAt(*read, site))) ++dp;
        const double* row = readAlleleLL ? readAlleleLL + r * static_cast<size_t>(nAlleles) : nullptr;
        // A read without likelihoods adds no allele depth but may already have counted in dp, so
        // the AD values can sum to less than DP.
        if (!row || std::isnan(row[0])) continue;
        int a = supportedAllele(row, *alts, true);
        if (a >= 0) {
          ++ad[static_cast<size_t>(a)];
          ++supported;
        }
      }
      if (pileup && P == 2) {
        dp = 0;
        for (const Read* read : *pileup)
          if (sampleOf(*read) == sample) ++dp;
      } else if (!pileup) {
        dp = supported;
      }
    } else if (pileup) {
      for (const Read* read : *pileup) {
        // Stopping here relies on the pileup being ordered by alignment start.
        if (read->getAlignmentStart() > site) break;
        if (read->getAlignmentEnd() <= site || sampleOf(*read) != sample) continue;
        uint8_t b = baseAt(*read, site);
        if (!b) continue;
        if (table[b] >= 0) ++ad[static_cast<size_t>(table[b])];
        if (isACGT(b)) ++dp;
      }
    } else {
      const VariantContext::ValueList& pgt = record.formatValues(name, "PGT");
      // With neither clips nor pileup no depths are written; only an existing PGT is brought in
      // line with a genotype of two copies of one alternate. Counts 0, 0, 2 with the first
      // alternate dropped give "1|1".
      if (!pgt.empty() && P == 2 && genotypes[c][0] == 0) {
        for (int a = 1; a < nAlleles; ++a)
          if (kept[static_cast<size_t>(a)] >= 0 && genotypes[c][static_cast<size_t>(a)] == 2) {
            unsigned k = static_cast<unsigned>(kept[static_cast<size_t>(a)]);
            record.eraseFormat(name, "PGT");
            record.setFormat(name, "PGT", "%u|%u", k, k);
            break;
          }
      }
      continue;
    }
    if (variantKinds != 0)
      for (int a = 0; a < nAlleles; ++a)
        if (kept[static_cast<size_t>(a)] >= 0) record.setFormatInt(name, "AD", ad[static_cast<size_t>(a)]);
    record.setFormatInt(name, "DP", dp);
  }
}

void AnnotationContext::annotateDbsnp(VariantContext& record, const std::vector<const VCFCache::Event*>& events) const {
  const VCFCache::Event* chosen = nullptr;
  int bestMatches = 0, bestUnmatched = 0;
  const size_t refLen = static_cast<size_t>(ref->length);
  for (const VCFCache::Event* e : events) {
    // The events must be sorted by start, or a matching one after a later start would be missed.
    if (e->start > pos) break;
    if (e->start != pos) continue;
    const char* eref = e->column(VCFCache::Event::kRef);
    const size_t erefLen = strlen(eref);
    const char* alt = e->column(VCFCache::Event::kAlt);
    int matches = 0, count = 0;
    for (const char* p = alt;;) {
      const char* comma = strchr(p, ',');
      size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
      const char* text = p;
      // A symbolic allele such as <DEL> is compared in its encoded form, which has length 1.
      if (len > 2 && p[0] == '<' && p[len - 1] == '>') {
        text = Allele::encodeSymbolic(p, static_cast<int>(len));
        len = 1;
      }
      ++count;
      for (const Allele& a : *alts)
        if (a.length > 0 &&
            sameChange(eref, erefLen, text, len, ref->bases, refLen, a.bases, static_cast<size_t>(a.length)))
          ++matches;
      if (!comma) break;
      p = comma + 1;
    }
    const int unmatched = count - matches;
    // Most matching alleles win, then fewest unmatched, then the earlier event. At a site with
    // only G as alternate, an event listing G beats one listing G,T.
    if (matches > 0 && (!chosen || matches > bestMatches || (matches == bestMatches && unmatched < bestUnmatched))) {
      chosen = e;
      bestMatches = matches;
      bestUnmatched = unmatched;
    }
  }
  // Without a match the record's ID is left as it was.
  if (!chosen) return;
  record.id = chosen->column(VCFCache::Event::kId);
  record.setInfoFlag("DB", true);
}
