/*
 * Formats structural variants as VCF text and prints them to the stream held in SvOutput.
 * writeSvHeader has to come first: it stores whether there is a normal sample, and the record
 * writers read that flag to decide if their lines end in a second sample column. The candidate
 * writers filter by size and pass the rest to writeImpreciseRecord, while insertions and breakend
 * pairs are printed directly. The record writers take a running counter and return it advanced;
 * the caller carries it into the next call, as the ins_ and bnd_ identifiers are built from it.
 */
#include "algo/TNsv/TNsv/SVVcfOutput.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "algo/TNsv/TNsv/InversionCheck.h"

namespace tnsv {

namespace {

const char* const kInfoLines =
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order "
    "listed\">\n"
    "##FILTER=<ID=q30,Description=\"Quality below 30\">\n";

const char* const kSynAlts =
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";

// The imprecise types are declared here too: type choices and realignment
// write imprecise lines in this variant as well.
const char* const kAlts =
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n"
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n";

// The normal sample's missing genotype with its leading tab, or nothing. It fits lines whose
// FORMAT is GT; lines with GT:AD need normalGtAd, so that the column has as many fields as FORMAT
// names.
const char* normalGt(const SvOutput& out) { return out.normalColumn ? "\t./." : ""; }
const char* normalGtAd(const SvOutput& out) { return out.normalColumn ? "\t./.:." : ""; }

}  // namespace

// The tumor column precedes the normal one, which is why the record writers append the normal
// genotype at the very end of a line. With an empty normal name the header has a single sample
// column.
void writeSvHeader(SvOutput& out, bool synMode, const std::string& tumorSample, const std::string& normalSample,
                   const std::vector<Contig>& contigs) {
  out.normalColumn = !normalSample.empty();
  std::string block = "##fileformat=VCFv4.1\n";
  block += kInfoLines;
  block += synMode ? kSynAlts : kAlts;
  for (const Contig& c : contigs)
    block += std::string("##contig=<ID=") + c.name + ",length=" + std::to_string(c.length) + ">\n";
  block += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  if (out.normalColumn)
    fprintf(out.file, "%s\t%s\t%s\n", block.c_str(), tumorSample.c_str(), normalSample.c_str());
  else
    fprintf(out.file, "%s\t%s\n", block.c_str(), tumorSample.c_str());
}

// Adds 0.5 and cuts the fraction, so 29.5 gives 30 and 29.4 gives 29. The cast cuts towards zero,
// so -0.7 gives 0.
int svQual(double score) { return static_cast<int>(score + 0.5); }

// Score and threshold are both rounded before they are compared, so FILTER agrees with the printed
// QUAL: a score of 29.6 passes a threshold of 30 because its QUAL reads 30, while 29.4 gets "q30".
std::string svFilter(double score, double threshold) {
  const int t = static_cast<int>(threshold + 0.5);
  if (svQual(score) >= t) return "PASS";
  char buf[24];
  snprintf(buf, sizeof buf, "q%d", t);
  return buf;
}

// The two positions may come in either order. With a = 200 and b = 100 the line has POS 100, END
// 201 and SVLEN 101, so SVLEN counts both end positions. QUAL 100, PASS and the 100-base
// confidence intervals are constants here, not measurements.
int writeImpreciseRecord(const SvOutput& out, const char* type, const char* contig, int a, int b, int counter,
                         char refBase, bool report, const char* mateContig) {
  const int lo = std::min(a, b), end = std::max(a, b) + 1;
  if (!strcmp(mateContig, "=") || !strcmp(mateContig, contig)) {
    fprintf(out.file,
            "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t"
            "./.%s\n",
            contig, lo, refBase, type, 100, -100, 100, type, end - lo, -100, 100, end, normalGt(out));
  } else if (report) {
    fprintf(stderr,
            "%s\t%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\t"
            "GT\t./.%s\n",
            contig, mateContig, lo, refBase, type, 100, -100, 100, type, end - lo, -100, 100, end, normalGt(out));
  }
  // The counter moves on even when no line was written, so it counts calls rather than lines in
  // the file. These records carry "." as ID, so a skipped one leaves no visible gap.
  return counter + 1;
}

// The identifier uses the counter as passed in, before it is advanced. Only the reference count is
// held at 0 or above; altCount is printed as given.
int writeInsertionRecord(const SvOutput& out, const char* contig, int pos, char refBase, double score,
                         double threshold, int refCount, int altCount, int counter) {
  fprintf(out.file, "%s\t%d\tins_%d\t%c\t<%s>\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n", contig, pos, counter,
          refBase, "INS", svQual(score), svFilter(score, threshold).c_str(), "INS", std::max(refCount, 0), altCount,
          normalGtAd(out));
  return counter + 1;
}

// Prints one junction from both of its ends, each line naming the other in MATEID. joinBefore says
// on which side of REF the first line puts its mate text, and bracketRight picks ']' or '[' for
// it. Both lines share one QUAL and FILTER, since they describe the same event.
uint32_t writeBreakendPair(const SvOutput& out, bool joinBefore, bool bracketRight, const std::string& ins1,
                           const std::string& ins2, const char* contig1, const char* contig2, int pos1, double score,
                           double threshold, int pos2, char ref1, char ref2, int alt1, int depth1, int alt2,
                           int depth2, uint32_t counter) {
  // "<bracket><contig>:<pos><bracket>" joined before or after the inserted
  // text and the REF base.
  auto mate = [](char b, const char* contig, int pos) {
    return std::string(1, b) + contig + ":" + std::to_string(pos) + std::string(1, b);
  };
  const char b1 = bracketRight ? ']' : '[';
  const std::string altA = joinBefore ? mate(b1, contig2, pos2) + ins1 + ref1 : ref1 + ins1 + mate(b1, contig2, pos2);
  // The second line mirrors the first: its bracket follows from the first line's join side, and
  // its join side from the first line's bracket. With both flags set, c1:100 (REF A) and c2:500
  // (REF G) give "]c2:500]A" and "G[c1:100["; with both clear, "A[c2:500[" and "]c1:100]G".
  // Changing one of the two ALT texts alone makes the pair contradict itself.
  const char b2 = joinBefore ? '[' : ']';
  const std::string altB = bracketRight ? ref2 + ins2 + mate(b2, contig1, pos1) : mate(b2, contig1, pos1) + ins2 + ref2;
  const int qual = svQual(score);
  const std::string filter = svFilter(score, threshold);
  const char* fmt = "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=BND;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n";
  // The reference count is the depth left after the alternate reads, held at 0 because the
  // alternate count may exceed the depth.
  fprintf(out.file, fmt, contig1, pos1, counter, ref1, altA.c_str(), qual, filter.c_str(), counter + 1,
          std::max(0, depth1 - alt1), alt1, normalGtAd(out));
  fprintf(out.file, fmt, contig2, pos2, counter + 1, ref2, altB.c_str(), qual, filter.c_str(), counter,
          std::max(0, depth2 - alt2), alt2, normalGtAd(out));
  return counter + 2;
}

int writeInversionCandidates(const std::vector<SplitReadCandidate>& list, const SvOutput& out, const char* type,
                             int counter, int minSize, int maxSize, bool report) {
  for (const SplitReadCandidate& c : list) {
    const int lo = std::min(c.pos1, c.pos2), hi = std::max(c.pos1, c.pos2);
    // Counts both ends, so 100 and 200 give 101, the same value writeImpreciseRecord prints as
    // SVLEN. Both size bounds are inclusive.
    const int size = std::abs(hi - lo + 1);
    if (minSize <= size && size <= maxSize)
      counter = writeImpreciseRecord(out, type, c.contig.c_str(), lo, hi, counter, c.refBase, report, "=");
  }
  return counter;
}

// Orders each pair by orientation, shortens it by the overlap offset and writes what is within the
// size bounds. The type comes from x and y before the offset is applied, so the offset moves the
// end but never turns a DEL into a DUP.
int writeDelDupCandidates(const std::vector<SplitReadCandidate>& list, const SvOutput& out, int counter, int minSize,
                          int maxSize) {
  for (const SplitReadCandidate& c : list) {
    const int x = c.orient == 1 ? c.pos1 : c.pos2, y = c.orient == 1 ? c.pos2 : c.pos1;
    // For x = 1000, y = 1500 and offset 5, f is 1496 and the size 496. The 1 taken off the larger
    // position below cancels the 1 that writeImpreciseRecord adds, so the line reads POS 1000, END
    // 1496, SVLEN 496.
    const int f = y - c.offset + 1;
    const int size = std::abs(f - x);
    if (minSize <= size && size <= maxSize)
      counter = writeImpreciseRecord(out, x >= y ? "DUP" : "DEL", c.contig.c_str(), std::min(x, f),
                                     std::max(x, f) - 1, counter, c.refBase, true, "=");
  }
  return counter;
}

}  // namespace tnsv
