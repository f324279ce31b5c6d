// Per-sample medians of the reads supporting each allele: fragment length,
// and for the alternate alleles base quality, distance from the read end and
// mapping quality.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationStats.h"
#include "algo/annotator/StandardAnnotators.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// Upper and lower middle averaged, rounding up; 0 for no values.
int median(std::vector<int>& v) {
  if (v.empty()) return 0;
  // Sorts the caller's vector in place. For 10 and 13 the result is (13 + 10 + 1) / 2 = 12.
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2] + v[n / 2 - 1] + 1) / 2;
}

// CIGAR operation codes as BAM stores them. Skips, hard clips and padding (3, 5 and 6) are absent,
// so the walks below pass over them without effect.
enum Op { kM = 0, kI = 1, kD = 2, kS = 4, kEq = 7, kX = 8 };

// The read offset of site p, or -1 when the read is left out.
int siteOffset(const Read& r, Locus p) {
  const Locus start = r.getAlignmentStart(), end = r.getAlignmentEnd();
  Read::Alignment a;
  // Clamping both ends keeps the window touching the alignment even when the site lies outside it,
  // as for a site within the bases of a leading soft clip.
  r.beginAlignment(a, std::min(p, end - 1), std::max(start + 1, p + 1), Read::SNP | Read::DEL | Read::SCL);
  while (r.nextAlignment(a)) {
    const int len = a.eoff - a.soff;
    if (a.sloc <= p) {
      // A deletion holds no read base at the site, so the offset where it sits in the read is
      // returned.
      if (p < a.eloc) return a.type == Read::DEL ? a.soff : a.soff + static_cast<int>(p - a.sloc);
      if (a.type == Read::SCL) {
        const Locus d = p - a.eloc;
        return d <= static_cast<Locus>(len) ? a.soff + static_cast<int>(d) : -1;
      }
      continue;
    }
    if (a.type != Read::SCL) return -1;
    // Projects the site back into a leading soft clip as if its bases were aligned. A clip ending
    // at read offset 10 and locus 100 puts site 97 at offset 7, provided the clip is at least 3
    // bases long.
    const Locus d = a.sloc - p;
    return d <= static_cast<Locus>(len) ? a.eoff - static_cast<int>(d) : -1;
  }
  return -1;
}

}  // namespace

void MedianMetricsAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  if (!ctx.readClips) return;
  const size_t width = ctx.alts->size() + 1;
  const Locus p = static_cast<Locus>(ctx.pos);
  auto kept = [&](size_t a) { return a == 0 || (*ctx.alts)[a - 1].length > 0; };
  // One list per allele and metric, declared outside the sample loop and emptied at its end, so
  // that no values pass from one sample to the next.
  std::vector<std::vector<int>> fragment(width), baseQual(width), endDist(width), mapQual(width);
  for (size_t s = 0; s < ctx.genotypes.size(); ++s) {
    const int sample = (*ctx.columnToSample)[s];
    for (size_t i = 0; i < ctx.readClips->size(); ++i) {
      const Read& r = *(*ctx.readClips)[i].read;
      if (AnnotationContext::sampleOf(r) != sample || !ctx.readAlleleLL) continue;
      const double* row = ctx.readAlleleLL + i * width;
      // Mapping quality 0 is left out, and so is 255, which SAM reserves for an unknown quality.
      if (std::isnan(row[0]) || r.mapq < 1 || r.mapq > 254) continue;
      const int a = supportedAllele(row, *ctx.alts, true);
      if (a < 0) continue;
      const size_t al = static_cast<size_t>(a);
      // The insert size is signed by the read's direction, so its absolute value is taken.
      // Reference reads contribute this metric only.
      fragment[al].push_back(std::abs(r.isize));
      if (a == 0) continue;
      // Stored before the site is looked up, so this median can rest on more reads than those of
      // base quality and end distance.
      mapQual[al].push_back(r.mapq);
      if (p >= r.getAlignmentEnd()) continue;
      const int o = siteOffset(r, p);
      if (o < 0) continue;
      // Deletion check over the whole CIGAR.
      bool deleted = false;
      int rem = o;
      for (int k = 0; k < r.ncigar; ++k) {
        const int op = static_cast<int>(r.cigar[k] & 0xf), len = static_cast<int>(r.cigar[k] >> 4);
        if (op != kM && op != kEq && op != kX && op != kI && op != kD && op != kS) continue;
        if (rem <= len) {
          deleted = op == kD;
          break;
        }
        rem -= len;
      }
      if (deleted || o >= r.getLength()) continue;
      baseQual[al].push_back(r.getQuals()[o]);
      int left = 0, v = 0, total = 0;
      bool walking = true;
      for (int k = 0; k < r.ncigar; ++k) {
        const int op = static_cast<int>(r.cigar[k] & 0xf), len = static_cast<int>(r.cigar[k] >> 4);
        const bool match = op == kM || op == kEq || op == kX;
        if (match || op == kS) total += len;
        // The loop runs on after the site is found because total needs the whole CIGAR.
        if (!walking) continue;
        if (op == kI || op == kS) {
          v += len;
          if (v >= o) walking = false;
        } else if (op == kD) {
          left += len;
        } else if (match) {
          // Here v is the read offset reached so far. For a read of 100M with o at 30 the block is
          // not used up, left becomes 30, and the stored distance is min(30, 69) = 30.
          if (v + len <= o) {
            left += len;
            v += len;
          } else {
            left += o - v;
            walking = false;
          }
        }
      }
      endDist[al].push_back(std::min(left, total - left - 1));
    }
    const std::string& name = (*ctx.samples)[s];
    for (size_t al = 0; al < width; ++al) {
      if (!kept(al)) continue;
      // An allele without reads is written as 0, which keeps the number of values in step with the
      // kept alleles.
      if (formatKeys.count("MFRL")) record.setFormat(name, "MFRL", "%d", median(fragment[al]));
      if (al > 0) {
        if (formatKeys.count("MBQ")) record.setFormat(name, "MBQ", "%d", median(baseQual[al]));
        if (formatKeys.count("MPOS")) record.setFormat(name, "MPOS", "%d", median(endDist[al]));
        if (formatKeys.count("MMQ")) record.setFormat(name, "MMQ", "%d", median(mapQual[al]));
      }
    }
    for (size_t al = 0; al < width; ++al) {
      fragment[al].clear();
      baseQual[al].clear();
      endDist[al].clear();
      mapQual[al].clear();
    }
  }
}
