// The pileup germline caller "Genotyper".
//
// Each position of a step is genotyped from the aligned bases of the reads
// over it: the precomputed per-base genotype likelihoods of
// BaseLikelihoodTable are summed per sample and position (the two mates of
// an overlapping pair jointly), and callSnp turns a position's sums into
// alleles, genotype likelihoods over them, QUAL and a record written through
// the variant-calling base. With --given the caller genotypes the alleles
// of a VCF instead of discovering them.
//
// Options: --annotation, --dbsnp/-d, --var_type (snp, indel, both/all),
// --call_conf, --emit_conf, --emit_mode (variant, confident, all),
// --genotype_model (coalescent, multinomial), --min_base_qual, --ploidy,
// --given, --sample and the unlisted --cap_base_qual, --phmm_param,
// --read_flag_mask, --merge; the output path last.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/AlleleCount.h"
#include "algo/vcall/BaseLikelihoodTable.h"
#include "algo/vcall/PileupAdd.h"
#include "readdata/read.h"

class PairHMM;

class Genotyper : public VariantCallAlgo {
 public:
  class Engine;

  enum VarType : unsigned { kCallSnp = 1, kCallIndel = 2 };

  // What every engine reads (through a pointer).
  struct Params {
    unsigned varType = kCallSnp;
    int minBaseQual = 17;  // also the minimum mapping quality of reads used for indels
    int capBaseQual = 1;   // base qualities capped at the read's mapping quality
    int ploidy = 2;
    std::string phmmParam;
    uint32_t readFlagMask = 0x370704;
    uint32_t fixedFlagBits = 0x360204;
  };

  // A reference allele and one alternate. The top bit of alt.flags marks an
  // allele found in the reads: its bases follow the site's anchor base.
  // Without it the alternate replaces the reference from the site on.
  struct AllelePair {
    Allele ref;
    Allele alt;
  };
  static constexpr uint32_t kFoundInReads = 0x80000000u;

  Genotyper(const AlgoContext& ctx, int argc, char** argv);
  ~Genotyper() override;

  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  Params params;
  std::unique_ptr<PairHMM> hmm;  // null in merge and help mode
  BaseLikelihoodTable table;

  // A genotype value d below the best one, truncated toward zero to tenths
  // of its phred scale: -0.1 x trunc(-10 x d) (-2.37 gives -2.3, -0.05 gives 0).
  static double truncateToTenths(double d) { return -0.1 * std::trunc(-10 * d); }
};

class Genotyper::Engine : public VariantCallAlgo::Engine {
 public:
  Engine(const AlgoContext& ctx, Genotyper* algo);
  ~Engine() override;

  void exec(Locus start, Locus end) override;

  // The likelihood block for n positions, zeroed; it only grows.
  void resizeBuffers(uint32_t n);
  // The given records of [start, end) into the three site maps; narrows the
  // range to the span of the records used. False when no site was found.
  bool loadGivenSites(Locus& start, Locus& end);

  void addReadLikelihoods(const std::list<Read*>& reads, Locus start, Locus end);
  void addPairLikelihoods(const std::list<Read*>& pairs, Locus start, Locus end);
  void addSegmentLikelihoods(const Read& read, const uint8_t* bases, const uint8_t* quals, Locus start,
                             Locus segStart, Locus segEnd, Locus alignStart, int32_t alignOffset, double* rows);
  void callSnp(Locus p, Locus start, const std::list<Read*>& reads);
  // Insertions and deletions of the reads' CIGARs, per sample, into the
  // indel sites: an anchor needs 5 events over all samples and a quarter of
  // a sample's coverage, a candidate 5 reads.
  void findIndels(const std::list<Read*>& reads, Locus start, Locus end);
  // Scores the reads over the indel site at p against one haplotype per
  // allele and writes the site when it qualifies.
  void callIndel(Locus p, Locus start, Locus end, const std::list<Read*>& reads);

  // The G values of sample slot s at shard offset i; the counters of i.
  double* row(int s, uint32_t i) const {
    return block + (static_cast<size_t>(s) * capacity + i) * static_cast<size_t>(G);
  }
  int32_t& depth(uint32_t i) const { return counters[2 * static_cast<size_t>(i)]; }
  int32_t& deletions(uint32_t i) const { return counters[2 * static_cast<size_t>(i) + 1]; }

  const Params* prm;
  const PairHMM* hmm;
  const BaseLikelihoodTable* tbl;
  GenotypeIndex baseIndex;  // over A, C, G, T
  int G;                    // base genotypes of the ploidy
  uint32_t capacity = 0;
  double* block = nullptr;  // owned, 16-byte aligned
  int32_t* counters = nullptr;  // inside block: depth, deletions per position
  const char* shardRef = nullptr;  // reference base at the step start
  Locus stepStart = 0;
  std::map<Locus, std::vector<AllelePair>> indelSites;
  std::map<Locus, std::vector<AllelePair>> givenSnpSites;
  std::map<Locus, std::vector<AllelePair>> otherGivenSites;
  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<char> hapBases;
  std::vector<double> readLikelihoods;

 private:
  // The calls of one step (exec without the read-window bookkeeping).
  void callStep(Locus start, Locus end);
  int slotOf(const Read& r) const;
  // Begins a walk over [start, end) and applies the adaptor read-through
  // cut; false when nothing of the read remains.
  static bool beginUsable(const Read& r, Read::Alignment& a, Locus start, Locus end, int mask);
  void countDeletion(const Read::Alignment& a, Locus start);
  void writeEmpty(Locus p, const std::vector<Allele>& alleles);

  // The table entries of a run of n positions, filled before the additions;
  // it only grows.
  const double** lookups(uint32_t n) {
    if (lookup_.size() < n) lookup_.resize(n);
    return lookup_.data();
  }

  pileup::AddRowsFn addRows_;
  std::vector<const double*> lookup_;
  std::list<Read*> reads, single, pairs, siteReads;
  std::vector<int32_t> coverage, events, shardIns, shardDel;
  std::vector<ReadClip> clips;
  std::vector<Allele> windows;
  std::vector<uint32_t> hapOffsets;
  std::vector<const VCFCache::Event*> givenRecords;
  std::deque<std::string> givenText;  // alleles of split given records carried to the longest REF
  std::string givenRef;               // reference bases under a given record
  GenotypeIndex siteIndex;
  std::vector<unsigned> siteCodes_;
};
