// The annotators of the read-depth copy-number caller: depth, mapping
// quality and GC content of a span (CNVCoverageAnnotator), and read
// orientation, insert-size balance and soft-clip counts per sample
// (CNVAnnotator). Their builders prefer only Crestvol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"

class Read;

namespace crestvol {

// The annotation site of one target: the span's reads (each with a read
// group that names a sample) besides the common context.
struct TargetSite : AnnotationContext {
  const std::vector<const Read*>* reads = nullptr;
  // Output column of each sample number of the read header.
  const std::vector<int32_t>* sampleColumn = nullptr;
};

// Raw data of either key set: a median accumulator (Crestvol never asks).
Annotator::RawData* medianRawData(const char* key);

class CNVCoverageAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  static Annotator::RawData* makeRawData(const char* key) { return medianRawData(key); }
};

class CNVAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  void annotate(VariantContext& record, const AnnotationContext& ctx) const override;
  static Annotator::RawData* makeRawData(const char* key) { return medianRawData(key); }
};

}  // namespace crestvol

namespace crestvol {
// The key tables of the two annotators (ending with a zero row).
extern const AnnotationKey kCoverageKeys[];
extern const AnnotationKey kFeatureKeys[];
}  // namespace crestvol
