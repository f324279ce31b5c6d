// The UMI consensus caller: one consensus alignment record per UMI group,
// with a base and a quality per column and the insertion and deletion
// qualities in BI and BD. Groups whose reads share one alignment are
// called column by read offset; others through the pileup layout of the
// family; a single read passes as its own consensus. Pairs are called as
// one merged record when their ends overlap, else one record per end.
//
// A caller is immutable after construction and is shared by all threads
// without locks; each thread keeps its own workspace.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/ConsensusStat.h"
#include "algo/umi/UMIParam.h"

struct bam1_t;
class Read;
struct ConsensusWorkspace;

namespace UMI_MODEL {
class ErrorModel;
class BaseErrorModel;
class IndelErrorModel;
class SimpleBaseErrorModelWithLookupTable;
class UMIBaseErrorModel;
class UMIIndelErrorModel;
}  // namespace UMI_MODEL

// Likelihoods of one consensus (or, per read, of one read's offsets): 4 per
// column in A, C, G, T order, and one per indel length class per column.
struct ConsensusTraining {
  std::vector<double> base;
  std::vector<double> indel;
};
using PerReadData = ConsensusTraining;

class UMIConsensusCaller {
 public:
  using Window = std::pair<int64_t, int64_t>;  // [lo, hi]; INT64_MIN, INT64_MAX: none
  using ReadPairs = std::vector<std::pair<Read*, Read*>>;

  // Raw quality -> consensus quality, per base error model.
  class BQLookupMap {
   public:
    // The model's table (nothing when present or when model is null).
    void add(const UMI_MODEL::ErrorModel* model, int cap);
    void lookup(const UMI_MODEL::ErrorModel* model, const uint8_t* in, uint8_t* out, int n) const;
    std::map<const UMI_MODEL::ErrorModel*, std::array<uint8_t, 256>> data;
  };

  // The settings must have been through UMIParam::init and outlive the
  // caller, as must the model groups (either may be null). Throws
  // InvalidArgument for max_rep_unit_len above 0.
  UMIConsensusCaller(const UMIParam& param, const UMI_MODEL::UMIBaseErrorModel* baseModel,
                     const UMI_MODEL::UMIIndelErrorModel* indelModel);
  virtual ~UMIConsensusCaller();
  UMIConsensusCaller(const UMIConsensusCaller&) = delete;
  UMIConsensusCaller& operator=(const UMIConsensusCaller&) = delete;

  // Appends the consensus of reads (named name) to out, which owns it from
  // then on. perReadData: per read, likelihoods that replace the reads'
  // own observations (pileup consensus). Returns the number of records
  // appended: 0 for an empty group, else 1.
  virtual int callConsensus(const std::string& name, Window window, const std::vector<Read*>& reads,
                            const std::vector<const PerReadData*>* perReadData, std::deque<bam1_t*>& out,
                            ConsensusStat& stat, ConsensusTraining* training) const;
  // overlapMode < 0: merge the ends when any pair's ends overlap; 0 never;
  // > 0 always (the environment switch skip_overlap_consensus forces 0).
  // training, when given, is resized to one record per call made. Returns
  // the number of records appended.
  virtual int callPairConsensus(const std::string& name, Window window, const ReadPairs& pairs, int overlapMode,
                                std::deque<bam1_t*>& out, ConsensusStat& stat,
                                std::vector<ConsensusTraining>* training) const;

  // Model choice for a group of size reads in row (0, 1 first, 2 second
  // of pair): the trained substitution model or the built-in one; the
  // trained indel model or null.
  const UMI_MODEL::BaseErrorModel* getBaseErrorModel(int size, int row) const;
  const UMI_MODEL::IndelErrorModel* getIndelErrorModel(int size, int row) const;

  int32_t baseQualCap = 93;
  // The base quality of a consensus error probability, min(cap,
  // rint(-10 log10(err))) and at least 0, by its cap - 1 thresholds: the
  // largest error of each quality 1..cap. Errors close to a threshold, or
  // outside [0, 2], take the logarithm.
  // The lookup goes by the error's top 16 bits (a sixteenth of an octave,
  // less than one quality step), each span holding at most one threshold.
  struct ErrorQualities {
    int32_t cap = -1;
    std::vector<double> upper;  // upper[k - 1]: the largest error of quality k or more
    struct Span {
      double threshold;  // errors up to it take quality + 1; -1 for none
      int32_t quality;   // -1: the span takes the logarithm
    };
    std::vector<Span> spans;  // by top bits, from kFirstSpan on
    static constexpr uint64_t kFirstSpan = (1023 - 100) << 4;  // 2^-100
    void build(int32_t c);
    static int direct(double err, int32_t c);
    // Quality by the thresholds alone (binary search).
    int counted(double err) const;
    int quality(double err) const;
  };
  ErrorQualities errorQualities;
  int32_t insQualCap = 93;
  int32_t delQualCap = 93;
  const UMIParam* param;
  const UMI_MODEL::UMIBaseErrorModel* baseModel;
  const UMI_MODEL::UMIIndelErrorModel* indelModel;
  BQLookupMap bqLookup;
  std::unique_ptr<UMI_MODEL::SimpleBaseErrorModelWithLookupTable> builtinModel;

  // Steps of the consensus (public for their tests).
  int callSingleRead(const std::string& name, const Read& tmpl, int size, int row, std::deque<bam1_t*>& out,
                     ConsensusTraining* training) const;
  int callSameAlignment(const std::string& name, const std::vector<Read*>& reads, std::deque<bam1_t*>& out,
                        ConsensusStat& stat, ConsensusTraining* training) const;
  int callByPileup(const std::string& name, Window window, const std::vector<Read*>& reads,
                   const std::vector<const PerReadData*>* perReadData, std::deque<bam1_t*>& out, ConsensusStat& stat,
                   ConsensusTraining* training) const;
  // Bases (NUL-terminated, L + 1 bytes) and qualities of L columns of 4
  // likelihoods and 4 counts; the statistics grow by the factor's share.
  void callBases(const double* lik, const int32_t* counts, int L, double factor, char* bases, uint8_t* quals,
                 ConsensusStat& stat) const;
  // BI and BD (L characters each, Phred + 33). blocks/counts: K values per
  // column, or null for the model's priors at every column.
  void callIndelQuals(const UMI_MODEL::IndelErrorModel& model, const double* blocks, const int32_t* counts, int L,
                      char* bi, char* bd, ConsensusStat& stat) const;
  // Rebuilds the clipped ends of the last record of out from the reads'
  // clips; 1 when it ran.
  int callSoftClipConsensus(const std::vector<Read*>& reads, std::deque<bam1_t*>& out) const;

 private:
  // callBases over the workspace's likelihoods and counts into its bases
  // and qualities; the likelihoods to the training output.
  void basesFromWorkspace(ConsensusWorkspace& ws, int L, int n, ConsensusStat& stat,
                          ConsensusTraining* training) const;
};

// 1 when the read is the first of a pair, 2 the second, else 0.
int umi_group_row(const Read& first);
