// The standard annotator classes and their key tables.
//
// Each class's builder is registered, with the rank of its first table
// row, from StandardAnnotators.cpp in the order of the rows, so that the
// annotators of an algorithm always run in this order. The key tables hold
// each key's header line (Number, Type, Description).
//
// The classes' annotate bodies live in the annotators' own units; a class
// whose unit is not there yet writes no values (its header lines still
// follow the selection).
#pragma once

#include "algo/annotator/AnnotationStats.h"
#include "algo/annotator/Annotator.h"

namespace standard_annotators {

// Ranks of the standard builders (row order); the phasing, entropy and
// hybrid rows keep theirs for the classes that register them.
enum Rank {
  kAlleleCount = 0,
  kCoverage,
  kGQStat,
  kInbreeding,
  kMQZero,
  kRankSum,
  kStrandBias,
  kTandemRepeat,
  kGCContent,
  kMedianMetrics,
  kPhaser,
  kEntropy,
  kHybridAD,
  kHybridPL,
};

extern const AnnotationKey kAlleleCountKeys[];
extern const AnnotationKey kCoverageKeys[];
extern const AnnotationKey kGQStatKeys[];
extern const AnnotationKey kInbreedingKeys[];
extern const AnnotationKey kMQZeroKeys[];
extern const AnnotationKey kRankSumKeys[];
extern const AnnotationKey kStrandBiasKeys[];
extern const AnnotationKey kTandemRepeatKeys[];
extern const AnnotationKey kGCContentKeys[];
extern const AnnotationKey kMedianMetricsKeys[];
extern const AnnotationKey kPhaserKeys[];
extern const AnnotationKey kEntropyKeys[];
extern const AnnotationKey kHybridADKeys[];
extern const AnnotationKey kHybridPLKeys[];

}  // namespace standard_annotators

#define PELMORIX_STANDARD_ANNOTATOR(Name, ...)                                    \
  class Name : public Annotator __VA_OPT__(, ) __VA_ARGS__ {                      \
   public:                                                                        \
    using Annotator::Annotator;                                                   \
    void annotate(VariantContext& record, const AnnotationContext& ctx) const override; \
  };

PELMORIX_STANDARD_ANNOTATOR(AlleleCountAnnotator)
PELMORIX_STANDARD_ANNOTATOR(CoverageAnnotator)
PELMORIX_STANDARD_ANNOTATOR(GQStatAnnotator)
PELMORIX_STANDARD_ANNOTATOR(InbreedingAnnotator, public InbreedingTests)
PELMORIX_STANDARD_ANNOTATOR(MQZeroAnnotator)
PELMORIX_STANDARD_ANNOTATOR(RankSumAnnotator, public RankSumTests)
PELMORIX_STANDARD_ANNOTATOR(StrandBiasAnnotator, public StrandBiasTests)
PELMORIX_STANDARD_ANNOTATOR(TandemRepeatAnnotator)
PELMORIX_STANDARD_ANNOTATOR(GCContentAnnotator)
PELMORIX_STANDARD_ANNOTATOR(MedianMetricsAnnotator)

#undef PELMORIX_STANDARD_ANNOTATOR
