// The per-target metrics of the gene-editing evaluator and the checked
// table file they (and the summary) write through.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/genoediting/GEDetector.h"
#include "readdata/outputfile.h"

// A text table written under a temporary name and put in place by close.
// Opening failures raise RuntimeError "<algo>: Failed to open output file
// <path>, <system error>"; write failures "<algo>: Failed to write output
// file <path>, <system error>" (nothing is put in place).
class TableFile {
 public:
  TableFile(const std::string& algoName, const std::string& path);
  ~TableFile();
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;
  void printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void close();

 private:
  [[noreturn]] void fail(int err);
  std::string algoName, target;
  OutputFile out;
  FILE* fp = nullptr;
};

namespace geneedit {

using EditedSets = std::array<ReadHashSet, 2>;

// The site view of one written locus: the fetched reads with their output
// samples and read hashes, and the read-by-allele support in sparse form
// (per ALT the rows that support it; altMark[row] == token for a row that
// supports any ALT of this locus). ids numbers the distinct hashes of the
// rows densely; seen is the caller's scratch of samples x ids entries for
// counting distinct REF hashes without sorting.
struct GEAnnotationContext : AnnotationContext {
  const std::vector<std::pair<const Read*, int>>* rows = nullptr;
  const std::vector<uint64_t>* keys = nullptr;
  const std::vector<uint32_t>* ids = nullptr;
  size_t idCount = 0;
  const std::vector<std::vector<uint32_t>>* altRows = nullptr;
  const std::vector<uint32_t>* altMark = nullptr;
  uint32_t token = 0;
  std::vector<uint32_t>* seen = nullptr;
};

// What every metric of one target shares.
struct MetricContext {
  const IntervalListEntry* region;  // [start, end + 1)
  const std::string* prefix;
  const std::string* algoName;
  const GeneEditEvaluator::Params* params;
  const char* contig;
  int samples;  // output samples, 1 or 2
  std::string path(const char* suffix) const { return *prefix + "_" + region->name + suffix; }
};

class GERegionMetric {
 public:
  explicit GERegionMetric(const MetricContext& mc) : mc(mc) {}
  virtual ~GERegionMetric() = default;
  virtual void processVariant(Locus locus, const GeneEditEvaluator::Variant& v,
                              const GeneEditEvaluator::CandidateInfo& c, const EditedSets& edited) = 0;
  virtual void done() = 0;

 protected:
  MetricContext mc;
};

class GERegionMetric_Mutations : public GERegionMetric {
 public:
  explicit GERegionMetric_Mutations(const MetricContext& mc);
  void processVariant(Locus locus, const GeneEditEvaluator::Variant& v, const GeneEditEvaluator::CandidateInfo& c,
                      const EditedSets& edited) override;
  void done() override;

 private:
  TableFile mutations, nonRef;
};

class GERegionMetric_IndelSize : public GERegionMetric {
 public:
  using GERegionMetric::GERegionMetric;
  void processVariant(Locus locus, const GeneEditEvaluator::Variant& v, const GeneEditEvaluator::CandidateInfo& c,
                      const EditedSets& edited) override;
  void done() override;

 private:
  std::array<std::map<int, ReadHashSet>, 2> sizes;
};

class GERegionMetric_MutationFreq : public GERegionMetric {
 public:
  GERegionMetric_MutationFreq(const MetricContext& mc, const EditedSets* regionReads,
                              std::array<std::array<int, 8>, 2>* summary);
  void processVariant(Locus locus, const GeneEditEvaluator::Variant& v, const GeneEditEvaluator::CandidateInfo& c,
                      const EditedSets& edited) override;
  void done() override;

 private:
  const EditedSets* regionReads;
  std::array<std::array<int, 8>, 2>* summary;
  // Per sample and position: substitutions, insertions, deletions, NON_REF.
  std::array<std::vector<std::array<ReadHashSet, 4>>, 2> support;
};

class GERegionMetric_Nucleotide : public GERegionMetric {
 public:
  GERegionMetric_Nucleotide(const MetricContext& mc, const EditedSets* regionReads, const std::string& refBases);
  void processVariant(Locus locus, const GeneEditEvaluator::Variant& v, const GeneEditEvaluator::CandidateInfo& c,
                      const EditedSets& edited) override;
  void done() override;

 private:
  const EditedSets* regionReads;
  std::string ref;  // the region's bases; 'N' past the contig end
  // Per sample and position: A, C, G, T, deletion.
  std::array<std::vector<std::array<ReadHashSet, 5>>, 2> support;
};

// The span rule shared by the pass and the metrics: a deletion's positions
// within the region, relative to its start.
inline void deletionSpan(const IntervalListEntry& r, const GeneEditEvaluator::CandidateInfo& c, Locus& from,
                         Locus& to) {
  from = std::max(c.adjStart, r.start) - r.start;
  const Locus e = std::min(c.adjEnd, r.end);
  to = e > r.start ? e - r.start : 0;
}

}  // namespace geneedit
