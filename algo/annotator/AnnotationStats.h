// Statistics and read rules shared by the standard annotators.
//
// The annotator classes take their static tests from the bases here:
//   class StrandBiasAnnotator : public Annotator, public StrandBiasTests
// so callers write StrandBiasAnnotator::fisherExactTest(...). Everything is
// a pure function of its arguments and may run on any thread; the only state
// written is the caller's table or counts.
#pragma once

#include <vector>

#include "base/MathUtil.h"
#include "readdata/locus.h"
#include "readdata/vcf/variantcontext.h"

class Read;

// Genotype counts of one bi-allelic comparison.
struct HetCounts {
  int homFirst = 0;   // homozygous first allele (REF)
  int het = 0;        // heterozygous
  int homSecond = 0;  // homozygous second allele (ALT)
};

struct StrandBiasTests {
  // Fisher's exact test of a 2x2 table. A table of more than 2 x maxTableSize
  // reads is first scaled to about maxTableSize reads, in place (callers that
  // need the counts pass a copy). Two-sided sums every table no more likely
  // than the observed one; one-sided only the tail that allows it.
  static double fisherExactTest(const int& maxTableSize, MathUtil::Table2x2& table, bool oneSided);
  // Natural log of the symmetric odds ratio of a strand table (REF forward,
  // REF reverse, ALT forward, ALT reverse), each cell counted plus one.
  static double symmetricOddsRatio(const MathUtil::Table2x2& table);
};

struct InbreedingTests {
  // Hardy-Weinberg exact test of excess heterozygosity, half weight on the
  // observed table. Swaps the homozygous counts so that homFirst is the
  // rarer allele's.
  static double excessHetPValue(HetCounts& counts);
};

struct RankSumTests {
  // Mann-Whitney z of the ALT values against the REF values (positive: ALT
  // ranks higher); NaN when either group is empty.
  static double rankSumTest(const int& direction, const std::vector<int>& altValues,
                            const std::vector<int>& refValues);
};

// Narrows [begin, end) to the read's aligned span and, for a short fragment
// of an inward-facing mapped pair, to the part that is not adaptor: a
// forward read ends |insert size| after its start, a reverse read begins at
// its mate's position.
void adaptorTrimmedSpan(const Read& read, Locus& begin, Locus& end);

// The allele a read supports from its row of read-versus-allele log10
// likelihoods (column 0 REF, column k alts[k-1]), or -1 when it supports
// none: the best column must exceed every other one by more than 0.2, a tie
// counting as second. keptOnly compares REF and the kept alternates only
// (alleles of length 0 are dropped); otherwise every column takes part and a
// read whose best column is a dropped allele gives -1. A row whose column 0
// is NaN gives -1.
int supportedAllele(const double* row, const std::vector<Allele>& alts, bool keptOnly);
