/*
 * Describes the INFO and FORMAT keys of the standard annotators and ties ten of the key tables to
 * their annotator classes through static builder objects. The builders are constructed at program
 * start, before any record is annotated, each with a table and a rank. Apart from that, the
 * makeRawData functions choose for a key the object that combines its values across inputs: sums
 * for counts, histograms or per-allele sums for allele-specific raw data, and a median in the
 * remaining cases. A table row and the matching makeRawData branch must agree on the shape of a
 * value, so they have to be changed together.
 */
#include "algo/annotator/StandardAnnotators.h"

#include <cstring>
#include <string>

#include "algo/annotator/rawdata.h"
#include "readdata/vcf/variantcontext.h"

namespace standard_annotators {

// In each row 1 stands for INFO and 2 for FORMAT, followed by the key and the VCF Number, Type and
// Description. Number A means one value per ALT, R one per allele with the reference, and G one
// per genotype. The inner quotes belong to the text, as VCF wants descriptions quoted. A row of
// null pointers closes the table.
const AnnotationKey kAlleleCountKeys[] = {
    {1, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {1, "AC", "A", "Integer", "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {1, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {1, "MLEAC", "A", "Integer", "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as listed\""},
    {1, "MLEAF", "A", "Float", "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// MIN_DP is the only per-sample key here. RAW_MQandDP carries two integers in one entry, while
// AS_RAW_MQ is declared as a single String because its per-allele parts are packed into one text.
const AnnotationKey kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "RAW_MQandDP", "2", "Integer", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationKey kGQStatKeys[] = {
    {1, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {1, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {1, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {1, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationKey kInbreedingKeys[] = {
    {1, "InbreedingCoeff", "1", "Float", "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the Hardy-Weinberg expectation\""},
    {1, "AS_InbreedingCoeff", "A", "Float", "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the Hardy-Weinberg expectation\""},
    {1, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// MQZeroAnnotator leaves this key out when it counted no read, so a missing value differs from 0.
const AnnotationKey kMQZeroKeys[] = {
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Lists both the finished and the raw form of the allele-specific scores.
// RankSumAnnotator::addHeader switches the requested keys to the form of the current mode, so a
// new pair needs a row for each form here as well as an entry in kKinds.
const AnnotationKey kRankSumKeys[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float", "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float", "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float", "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String", "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// SAC holds two counts for each allele, a number that VCF has no code for, hence the dot: three
// alleles give six values. SB has a fixed four, one for each cell of its 2x2 table.
const AnnotationKey kStrandBiasKeys[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float", "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float", "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer", "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer", "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// RPA has Number R because the annotator writes the reference count first and then one count per
// kept ALT. STR is a Flag, which VCF requires to have Number 0.
const AnnotationKey kTandemRepeatKeys[] = {
    {1, "RPA", "R", "Integer", "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationKey kGCContentKeys[] = {
    {1, "GC", "1", "Float", "\"GC content around the variant\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// MFRL alone has Number R: fragment lengths are gathered for reference reads too, while the other
// three medians are written from the first ALT on.
const AnnotationKey kMedianMetricsKeys[] = {
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationKey kPhaserKeys[] = {
    {2, "PGT", "1", "String", "\"Physical phasing haplotype information, describing how the alternate alleles are phased in relation to one another\""},
    {2, "PID", "1", "String", "\"Physical phasing ID information, where each unique ID within a given sample (but not across samples) connects records within a phasing group\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationKey kEntropyKeys[] = {
    {1, "Entropy", "1", "Float", "\"Haplotype entropy\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Holds the same keys and texts as the table beside the hybrid depth annotator, which is the one
// its builder takes. Keep the two alike when either is edited.
const AnnotationKey kHybridADKeys[] = {
    {2, "LAD", "R", "Integer", "\"Long read allele depth\""},
    {2, "SAD", "R", "Integer", "\"Short read allele depth\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Also a twin of the table in the hybrid annotators' own source, and to be kept in step with it.
const AnnotationKey kHybridPLKeys[] = {
    {2, "LPL", "G", "Integer", "\"Long read phred-scaled genotype likelihoods rounded to the closest integer\""},
    {2, "SPL", "G", "Integer", "\"Short read phred-scaled genotype likelihoods rounded to the closest integer\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace standard_annotators

namespace {

using namespace standard_annotators;

// One translation unit, in row order: registration order and ranks agree.
TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountKeys, kAlleleCount);
// C++ constructs the namespace-scope objects of one translation unit in the order of their
// definition, but leaves the order between units open. Moving a builder elsewhere, or changing its
// place in this list, would break the agreement with the ranks.
TemplateAnnotatorBuilder<CoverageAnnotator> coverageBuilder(kCoverageKeys, kCoverage);
TemplateAnnotatorBuilder<GQStatAnnotator> gQStatBuilder(kGQStatKeys, kGQStat);
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingKeys, kInbreeding);
TemplateAnnotatorBuilder<MQZeroAnnotator> mQZeroBuilder(kMQZeroKeys, kMQZero);
TemplateAnnotatorBuilder<RankSumAnnotator> rankSumBuilder(kRankSumKeys, kRankSum);
TemplateAnnotatorBuilder<StrandBiasAnnotator> strandBiasBuilder(kStrandBiasKeys, kStrandBias);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatKeys, kTandemRepeat);
TemplateAnnotatorBuilder<GCContentAnnotator> gCContentBuilder(kGCContentKeys, kGCContent);
TemplateAnnotatorBuilder<MedianMetricsAnnotator> medianMetricsBuilder(kMedianMetricsKeys, kMedianMetrics);

}  // namespace

// Raw data of the builders that combine values across inputs.
Annotator::RawData* MQZeroAnnotator::makeRawData(const char* key) { return new SumRawData(key); }
Annotator::RawData* MedianMetricsAnnotator::makeRawData(const char* key) { return MedianRawData::create(key); }

// Chooses by the meaning of the key. The result is a new object or nullptr, so the caller has to
// be ready for both.
Annotator::RawData* CoverageAnnotator::makeRawData(const char* key) {
  // Copied into a string so that == compares the text; on two char pointers it would compare
  // addresses.
  const std::string k = key;
  // Depths of separate inputs add up, so these two are summed.
  if (k == "DP" || k == "UDP") return new SumRawData(key);
  // These keys get no combining object at all, in contrast to AS_MQ and MIN_DP, which reach the
  // median at the end.
  if (k == "MQ" || k == "RAW_MQ" || k == "QD" || k == "AS_QD") return nullptr;
  if (k == "RAW_MQandDP") return new RMSRawData<long>(key);
  // One number per allele, against two for the strand table below.
  if (k == "AS_RAW_MQ") return new ASSumRawData<double>(key, 1);
  return MedianRawData::create(key);
}

Annotator::RawData* StrandBiasAnnotator::makeRawData(const char* key) {
  // The 2 fits the forward and reverse counts that the table keeps for each allele. The other
  // strand bias keys, SB and SAC included, take the median.
  if (strcmp(key, "AS_SB_TABLE") == 0) return new ASSumRawData<int>(key, 2);
  return MedianRawData::create(key);
}

Annotator::RawData* RankSumAnnotator::makeRawData(const char* key) {
  // Compares the first 7 characters, the length of the prefix, so the three raw keys match and a
  // finished score such as AS_MQRankSum does not. The type is the one RankSumAnnotator::annotate
  // uses to parse and write these histograms, and both places must keep the same template
  // arguments.
  if (strncmp(key, "AS_RAW_", 7) == 0) return new ASKVRawData<int, int>(key);
  return MedianRawData::create(key);
}

