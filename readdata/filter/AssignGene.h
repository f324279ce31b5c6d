// Gene assignment: AssignGeneReadTransform writes into every mapped read a
// GN tag naming the gene (from a GTF annotation) that its aligned blocks
// overlap most. A read below min_mapq, one that overlaps no gene and one
// whose largest overlap is shared by two genes get the name of a position
// bin instead: "contig_low_high", the multiples of ref_interval around the
// middle base of the (last) block, or "NA" without a contig or a positive
// ref_interval. Reads are never dropped.
//
// AssignGene is the engine: its options (gtf, type, min_mapq, ref_interval,
// split_on_N, debug), the GTF reader and the interval index, built once by
// setup and shared read-only by the per-thread copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/filter/enginetransform.h"

struct bam1_t;

class AssignGene {
 public:
  struct Gene {
    std::string gene_id;
    std::string gene_type;
    std::string gene_name;
  };
  // (contig index, 0-based start, exclusive end) -> gene.
  using Key = std::tuple<int32_t, uint32_t, uint32_t>;

  explicit AssignGene(const std::string& name) : name(name) {}
  virtual ~AssignGene();
  virtual AssignGene* clone();
  virtual bool parseOptions(const char* options);
  virtual bool setup(FAHandle* reference);
  // The read to pass on (the argument, or a replacement that owns a record).
  virtual Read* apply(Read* read);
  // Sets GN on a plain record (any room it needs is allocated).
  virtual bam1_t* annotate(bam1_t* record);

  // The GN value of a mapped record.
  const std::string& geneTag(const bam1_t* record);
  // The bin name of [s, e) on contig tid.
  void binName(int32_t tid, uint32_t s, uint32_t e, std::string& out) const;

  std::string name;
  bool isCopy = false;
  std::vector<std::string> contigs;
  std::vector<int32_t> maxSpan;
  std::shared_ptr<const std::map<Key, const Gene*>> index;
  std::vector<Gene*> genes;
  std::string gtf;
  std::string type = "gene";
  int32_t min_mapq = 60;
  int32_t split_on_N = 0;
  int32_t ref_interval = 1000;
  int32_t debug = 0;

 private:
  AssignGene(const AssignGene&) = default;
  bool readGtf(FAHandle* reference);
  void collect(int32_t tid, uint32_t d, uint32_t c);

  // Per-thread scratch of one read: totals per gene, the tag value.
  std::vector<std::pair<const Gene*, int64_t>> totals;
  std::string value;
};

class AssignGeneReadTransform : public EngineReadTransform<AssignGene, AssignGeneReadTransform> {
 public:
  using EngineReadTransform::EngineReadTransform;
  static void printHelp(const char* name);
};
