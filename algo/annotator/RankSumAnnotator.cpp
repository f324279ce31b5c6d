// Rank sums of ALT against REF reads (base quality, clipping, mapping
// quality, read position), the mean end distance and neighbourhood base
// quality, with allele-specific histograms as raw data in gVCF mode.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationStats.h"
#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/rawdata.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// Both rankSumTest calls get this value, so the pooled and the allele-specific scores are computed
// in the same sense.
constexpr int kDirection = -1;

// A pair of keys for one statistic: as names the finished score, raw the histogram text written in
// gVCF mode.
struct Kind {
  const char* as;
  const char* raw;
};
// Order of the raw-data maps: mapping quality, read position, base quality.
const Kind kKinds[3] = {{"AS_MQRankSum", "AS_RAW_MQRankSum"},
                        {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"},
                        {"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"}};
// Indexes into both kKinds and the maps of annotate, so the order must match the table above.
enum { kMQ = 0, kReadPos = 1, kBaseQ = 2 };

// Values pooled over all ALT alleles, for the scores that are not allele-specific.
struct Groups {
  std::vector<int> alt, ref;
  void push(bool isAlt, int v) { (isAlt ? alt : ref).push_back(v); }
};

// Distance to the nearer read end, counted from 0: in a read of 100 bases, offset 30 gives 30 and
// offset 70 gives 29.
int readPosition(int o, int n) { return o < n / 2 ? o : n - o - 1; }

// The read offset of the site from the events of the given types in the
// read's adaptor-trimmed span; a deletion gives its end offset. -1: none.
int siteOffset(const Read& r, Locus site, int mask) {
  Locus b = r.getAlignmentStart(), e = r.getAlignmentEnd();
  adaptorTrimmedSpan(r, b, e);
  // The trimmed span can be shorter than the alignment, so a site the read aligns to may still be
  // turned down.
  if (site < b || site >= e) return -1;
  Read::Alignment a;
  r.beginAlignment(a, site, site + 1, mask);
  while (r.nextAlignment(a)) {
    if (a.sloc <= site && site < a.eloc)
      return a.soff == a.eoff ? a.eoff : a.soff + static_cast<int>(site - a.sloc);
  }
  return -1;
}

}  // namespace

// Swaps the requested allele-specific keys for the form that fits the mode: raw histograms for
// gVCF, scores otherwise. It must come before the base class call so that the header sees the
// swapped set. A key is inserted only if its counterpart was requested.
void RankSumAnnotator::addHeader(VCFHeader& header) {
  for (const Kind& k : kKinds) {
    const char* from = gvcf ? k.as : k.raw;
    const char* to = gvcf ? k.raw : k.as;
    if (infoKeys.erase(from)) infoKeys.insert(to);
  }
  Annotator::addHeader(header);
}

void RankSumAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  // With no variant there is nothing to compare. When neither reads nor a pileup are at hand,
  // values already on the record are removed as well.
  if (ctx.variantKinds == 0) {
    if (!ctx.readClips && !ctx.pileup)
      for (const char* k : {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                            "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
        record.eraseInfo(k);
    return;
  }
  const size_t width = ctx.alts->size() + 1;
  const Locus site = static_cast<Locus>(ctx.pos);
  // present lists the kept alleles and presentIndex maps an allele to its place in that list. ALT
  // lengths 1, 0, 2 give present = 0, 1, 3 and presentIndex = 0, 1, -1, 2.
  std::vector<int> present = {0}, presentIndex(width, -1);
  presentIndex[0] = 0;
  for (size_t a = 1; a < width; ++a)
    if ((*ctx.alts)[a - 1].length > 0) {
      presentIndex[a] = static_cast<int>(present.size());
      present.push_back(static_cast<int>(a));
    }
  // A kind that was not requested keeps a null pointer, which the later steps test before use.
  std::vector<std::unique_ptr<ASKVRawData<int, int>>> maps(3);
  for (int k = 0; k < 3; ++k)
    if (isRequested(kKinds[k].as) || isRequested(kKinds[k].raw)) {
      maps[static_cast<size_t>(k)] = std::make_unique<ASKVRawData<int, int>>(kKinds[k].raw);
    }
  Groups bq, mq, pos, clip;
  double endDistSum = 0, nbqSum = 0;
  long endDistCount = 0, nbqCount = 0;
  auto count = [&](int kind, int allele, int value) {
    ASKVRawData<int, int>* m = maps[static_cast<size_t>(kind)].get();
    if (!m) return;
    // Makes a row for every kept allele at once, so those without reads have an empty histogram.
    // The allele passed in must be a kept one, as the others map to -1.
    if (m->counts.size() < present.size()) m->counts.resize(present.size());
    ++m->counts[static_cast<size_t>(presentIndex[static_cast<size_t>(allele)])][value];
  };
  auto neighbourhood = [&](int o, int n, const auto& qualAt) {
    // Up to 11 bases with the site in the middle, cut off at the read ends: offset 2 in a long
    // read covers offsets 0 to 7, 8 bases.
    for (int i = std::max(0, o - 5); i <= std::min(n - 1, o + 5); ++i) {
      nbqSum += qualAt(i);
      ++nbqCount;
    }
  };

  if (ctx.readClips) {
    for (size_t i = 0; i < ctx.readClips->size(); ++i) {
      const ReadClip& c = (*ctx.readClips)[i];
      const Read& r = *c.read;
      const int q = r.mapq;
      if (q < 1 || q > 254 || !ctx.readAlleleLL) continue;
      const double* row = ctx.readAlleleLL + i * width;
      if (std::isnan(row[0])) continue;
      const int a = supportedAllele(row, *ctx.alts, false);
      if (a < 0) continue;
      const bool isAlt = a > 0;
      const int n = r.getLength();
      auto qualAt = [&](int o) { return c.mate ? Read::clipGetQual(c, o) : r.getQuals()[o]; };
      const int o = siteOffset(r, site, Read::SNP | Read::DEL);
      // A read without a usable offset still adds its clipping and mapping quality below, so the
      // groups may differ in size.
      if (o >= 0 && o < n) {
        const int b = qualAt(o), rp = readPosition(o, n);
        bq.push(isAlt, b);
        pos.push(isAlt, rp);
        count(kBaseQ, a, b);
        count(kReadPos, a, rp);
        if (isAlt) neighbourhood(o, n, qualAt);
        endDistSum += rp;
        ++endDistCount;
      }
      // Counts the read's bases outside the clip: 150 bases with a clip from 10 to 140 give 20.
      if (!ctx.pileup) clip.push(isAlt, n - (c.eoff - c.soff));
      mq.push(isAlt, q);
      count(kMQ, a, q);
    }
  } else if (ctx.pileup) {
    for (const Read* r : *ctx.pileup) {
      // Stopping here relies on the pileup being sorted by alignment start.
      if (r->getAlignmentStart() > site) break;
      if (r->getAlignmentEnd() <= site) continue;
      const int q = r->mapq;
      if (q < 1 || q > 254) continue;
      // Deletions are left out of the mask, since this branch classifies a read by its base at the
      // site.
      const int o = siteOffset(*r, site, Read::SNP);
      if (o < 0) continue;
      const uint8_t* quals = r->getQuals();
      const int b = quals[o];
      if (b < 6) continue;
      const char base = static_cast<char>(r->getBases()[o]);
      bool isAlt;
      if (ctx.ref->length > 0 && base == ctx.ref->bases[0]) {
        isAlt = false;
      } else {
        isAlt = false;
        bool found = false;
        // Only single-base ALTs can match; a read whose base is neither the reference nor one of
        // these is skipped.
        for (const Allele& x : *ctx.alts)
          if (x.length == 1 && base == x.bases[0]) found = true;
        if (!found) continue;
        isAlt = true;
      }
      const int n = r->getLength(), rp = readPosition(o, n);
      bq.push(isAlt, b);
      mq.push(isAlt, q);
      pos.push(isAlt, rp);
      if (isAlt) neighbourhood(o, n, [&](int k) { return quals[k]; });
      endDistSum += rp;
      ++endDistCount;
    }
  } else {
    // Without reads, the histograms already on the record are the input. All three are parsed
    // before any is erased, and what follows writes them again or turns them into scores.
    for (int k = 0; k < 3; ++k) {
      ASKVRawData<int, int>* m = maps[static_cast<size_t>(k)].get();
      const VariantContext::ValueList& v = record.infoValues(kKinds[k].raw);
      if (m && !v.empty()) m->accumulate(present, v[0].data(), v[0].size());
    }
    for (int k = 0; k < 3; ++k) record.eraseInfo(kKinds[k].raw);
  }

  auto z = [&](const char* key, const Groups& g) {
    const double v = rankSumTest(kDirection, g.alt, g.ref);
    // NaN means that no score could be computed, and the key is then left out.
    if (!std::isnan(v)) setInfo(record, key, "%.3f", v);
  };
  z("BaseQRankSum", bq);
  z("ClippingRankSum", clip);
  z("MQRankSum", mq);
  z("ReadPosRankSum", pos);
  if (endDistCount > 0) setInfo(record, "ReadPosEndDist", "%.3f", endDistSum / static_cast<double>(endDistCount));
  if (nbqCount > 0) setInfo(record, "NBQ", "%.3f", nbqSum / static_cast<double>(nbqCount));
  std::string key, text;
  for (int k = 0; k < 3; ++k) {
    ASKVRawData<int, int>* m = maps[static_cast<size_t>(k)].get();
    if (!m) continue;
    if (gvcf) {
      if (m->get(key, text)) setInfo(record, key.c_str(), "%s", text.c_str());
      continue;
    }
    if (m->counts.empty()) continue;
    std::vector<int> ref, alt;
    // Unfolds the histogram into single values for the test: 30 seen twice and 35 once become 30,
    // 30, 35.
    for (const auto& [v, n] : m->counts[0]) ref.insert(ref.end(), static_cast<size_t>(n), v);
    for (size_t p = 1; p < present.size(); ++p) {
      alt.clear();
      if (p < m->counts.size())
        for (const auto& [v, n] : m->counts[p]) alt.insert(alt.end(), static_cast<size_t>(n), v);
      // NaN is written here rather than skipped, because each kept ALT needs a value in its place.
      setInfo(record, kKinds[k].as, "%.3f", unsigned_nan(rankSumTest(kDirection, alt, ref)));
    }
  }
}
