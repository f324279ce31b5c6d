// The standard annotator classes and their key tables.
//
// Each class's builder is registered, with the rank of its first table
// row, from StandardAnnotators.cpp in the order of the rows, so that the
// annotators of an algorithm always run in this order. The key tables hold
// each key's header line (Number, Type, Description).
//
// Each class's values come from its own unit: GenotypeSummaryAnnotators
// (allele counts, GQ statistics, inbreeding), CoverageAnnotator,
// StrandBiasAnnotator, RankSumAnnotator, MedianMetricsAnnotator and
// ReadAndReferenceAnnotators (MQ0, GC, tandem repeats). Annotators whose
// keys depend on the emit mode swap final and raw keys in addHeader.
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

// Classes whose values are written by the annotator's own unit.
class AlleleCountAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

class CoverageAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  void addHeader(VCFHeader& header) override;
  static Annotator::RawData* makeRawData(const char* key);
};

class GQStatAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

class InbreedingAnnotator : public Annotator, public InbreedingTests {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

class MQZeroAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  static Annotator::RawData* makeRawData(const char* key);
};

class RankSumAnnotator : public Annotator, public RankSumTests {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  void addHeader(VCFHeader& header) override;
  static Annotator::RawData* makeRawData(const char* key);
};

class StrandBiasAnnotator : public Annotator, public StrandBiasTests {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  void addHeader(VCFHeader& header) override;
  static Annotator::RawData* makeRawData(const char* key);
};

class TandemRepeatAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

class GCContentAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
};

class MedianMetricsAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  static Annotator::RawData* makeRawData(const char* key);
};
