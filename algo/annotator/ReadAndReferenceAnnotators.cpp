// Reads of mapping quality zero, GC content of the reference window and
// short tandem repeats of indel alleles.
#include <cmath>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/AnnotationStats.h"
#include "algo/annotator/StandardAnnotators.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"

void MQZeroAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  const Locus site = static_cast<Locus>(ctx.pos);
  int counted = 0, zero = 0;
  // Variant kinds other than 0 and 1 use the read clips even when a pileup is present.
  if ((ctx.variantKinds == 0 || ctx.variantKinds == 1) && ctx.pileup) {
    for (const Read* r : *ctx.pileup) {
      // The pileup must be sorted by start for this early exit to be right.
      if (r->getAlignmentStart() > site) break;
      if (r->getAlignmentEnd() <= site) continue;
      Locus b = r->getAlignmentStart(), e = r->getAlignmentEnd();
      adaptorTrimmedSpan(*r, b, e);
      if (site < b || site >= e) continue;
      ++counted;
      zero += r->mapq == 0;
    }
  } else if (ctx.readClips) {
    const size_t width = ctx.alts->size() + 1;
    for (size_t i = 0; i < ctx.readClips->size(); ++i) {
      if (ctx.readAlleleLL) {
        const double v = ctx.readAlleleLL[i * width];
        // The sign of the NaN matters: with the sign bit set, the read has no usable likelihood
        // but is still counted.
        if (std::isnan(v) && !std::signbit(v)) continue;  // does not cover the site
      }
      ++counted;
      zero += (*ctx.readClips)[i].read->mapq == 0;
    }
  } else {
    return;
  }
  // No counted reads leave the key out, whereas counted reads of nonzero quality give 0.
  if (counted) setInfo(record, "MQ0", "%d", zero);
}

void GCContentAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  if (!ctx.readClips || ctx.pileup || !ctx.refBases) return;
  long at = 0, gc = 0;
  for (char c : *ctx.refBases) {
    at += c == 'A' || c == 'T';
    gc += c == 'C' || c == 'G';
  }
  // Letters other than upper-case A, C, G and T affect neither sum, so GGAN gives 66.67. The test
  // for zero also avoids dividing 0 by 0.
  setInfo(record, "GC", "%.2f", gc == 0 ? 0.0 : static_cast<double>(gc) * 100 / static_cast<double>(gc + at));
}

void TandemRepeatAnnotator::annotate(VariantContext& record, const AnnotationContext& ctx) const {
  const char* r = ctx.ref->bases;
  const int R = ctx.ref->length;
  std::string unit;
  int refCount = 0;
  std::vector<int> counts;
  // Reference bases from pos + 1 that continue the unit from a phase.
  auto continuing = [&](const std::string& u, int phase) {
    const int f = static_cast<int>(u.size());
    int c = 0;
    for (unsigned l = static_cast<unsigned>(ctx.pos) + 1; l < ctx.refEnd; ++l, ++c) {
      const char base = ctx.refBase(l);
      // The phase is the place in the unit where the run resumes: with unit AT and phase 1 the
      // first base must be T. A zero base ends the run.
      if (!base || base != u[static_cast<size_t>((phase + c) % f)]) break;
    }
    return c;
  };
  for (const Allele& x : *ctx.alts) {
    if (x.length == 0) continue;
    const int X = x.length;
    // A kept ALT as long as the reference is no indel, and it ends the annotation for the whole
    // record.
    if (X == R) return;
    // The longer allele less its first base holds the inserted or deleted sequence.
    const char* s = (R > X ? r : x.bases) + 1;
    const int e = std::max(R, X) - 1;
    if (e <= 0) return;
    int f = e;
    // Finds the shortest unit that fills the sequence exactly: ATAT fails at length 1, passes at 2
    // and gives AT. If none fits, the whole sequence is the unit.
    for (int cand = 1; cand <= e / 2; ++cand) {
      if (e % cand) continue;
      bool periodic = true;
      for (int u = 0; u + cand < e && periodic; ++u) periodic = s[u] == s[u + cand];
      if (periodic) {
        f = cand;
        break;
      }
    }
    unit.assign(s, static_cast<size_t>(f));
    int g = 0, h = 0;
    while (1 + g < R && r[1 + g] == unit[static_cast<size_t>(g % f)]) ++g;
    while (1 + h < X && x.bases[1 + h] == unit[static_cast<size_t>(h % f)]) ++h;
    // The run counted from pos + 1 includes the reference allele's own tail, so these b units are
    // taken off again. For CAT to C with ATATAT from pos + 1, b is 1, the reference count (2 + 6)
    // / 2 - 1 = 3 and the ALT count 6 / 2 - 1 = 2.
    const int b = g / f;
    bool repeat = false;
    refCount = 0;
    if (g == R - 1) {
      const int c = continuing(unit, g - b * f);
      refCount = (g + c) / f - b;
      repeat = refCount != 0;
    }
    const int rpa = h == X - 1 ? (h + continuing(unit, h % f)) / f - b : h / f - b;
    // One allele that does not fit drops the annotation for all of them.
    if (rpa == 0 || !repeat) return;
    counts.push_back(rpa);
  }
  if (counts.empty()) return;
  setInfo(record, "RU", "%s", unit.c_str());
  if (isRequested("STR")) record.setInfoFlag("STR", true);
  setInfo(record, "RPA", "%d", refCount);
  for (int v : counts) setInfo(record, "RPA", "%d", v);
}
