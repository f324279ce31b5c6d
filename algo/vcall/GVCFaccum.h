// Site annotations of many gVCFs without genotyping: the algorithm
// "GVCFaccum".
//
// With two or more inputs (single-sample gVCFs or aggregations written
// earlier by this algorithm, in any mix) it accumulates: per position the
// raw, additive annotation values of every input are summed into a
// sites-only intermediate aggregation (cumulative DP, GDP, genotype counts,
// mapping-quality sums, strand-bias counts, rank-sum medians), which can be
// an input of a later run, so a cohort is aggregated in batches. With one
// input (an aggregation) it finalizes: every variant record is written again
// with DP, QD, MQ, MQRankSum, ReadPosRankSum, SOR, FS and InbreedingCoeff.
//
// The genome is cut into segments at every start and end of any input's
// record; a segment that some record covers is written whole by the step in
// which it starts, so the output does not depend on steps or shards.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vcalgo/VCFPartResult.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class GVCFaccum : public Algo {
 public:
  enum Mode { kAccumulate = 0, kFinalize = 1 };

  // Where a record comes from, for error messages.
  struct Source {
    const char* algo = "";
    const char* path = "";
  };

  // The summable values of one cached record of a single-sample gVCF or of
  // an aggregation. Points into the cached line; owns only its alleles.
  struct Event {
    const VCFCache::Event* event = nullptr;
    Allele ref;
    std::vector<Allele> alts;
    int32_t kind = 0;  // 0 variant, 1 reference block (<NON_REF> only), 2 no ALT
    int64_t dp = -1;
    int64_t gdp = -1;
    int64_t sb[4] = {0, 0, 0, 0};
    double qual;
    double mqSquareSum;
    double mqDepth;
    double mqRankSum;
    double readPosRankSum;
    double gtc[3] = {0, 0, 0};

    Event();
    // Fills a fresh (or reset) event from a record; null leaves it alone.
    // RuntimeError "<algo>: malformed <key> list at <contig>:<pos> in
    // <path>" for a list of the wrong length or with a stray character.
    void set(const VCFCache::Event* record, std::vector<long>& ivals, std::vector<double>& fvals,
             const Source& from);
    // Back to the default values, keeping the allele vector's capacity.
    void reset();
  };

  // The alternate alleles of the variant records starting at one position,
  // extended to the longest REF among them; alleles in byte order.
  struct AlleleUnion {
    std::string ref;
    std::set<std::string> alts;
    void add(const Allele& r, const std::vector<Allele>& a);
    void reset() {
      ref.clear();
      alts.clear();
    }
  };

  // Reads the m characters at p as numbers separated by sep ("." alone: no
  // numbers; an empty piece reads as 0). False when a number is followed by
  // anything but sep.
  static bool parse(const char* p, int m, std::vector<long>& values, int sep);
  static bool parse(const char* p, int m, std::vector<double>& values, int sep);

  // Final annotations from a strand-bias table (scaled to about 200 when it
  // sums to more than 400): the symmetric odds ratio and the Phred-scaled
  // Fisher exact test. False when the table is empty.
  static bool strandBias(const int64_t sb[4], double& sor, double& fs);
  // Inbreeding coefficient from genotype counts; false when they sum to
  // less than 10; a non-number gives 0.
  static bool inbreedingCoeff(const double gtc[3], double& f);
  // The INFO text of a finalized record ("." when empty).
  static void finalInfo(const Event& e, std::string& out);


  class Engine : public Algo::Engine {
   public:
    Engine(const AlgoContext& ctx, GVCFaccum* algo);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

   private:
    void accumulate(Locus begin, Locus end);
    void finalize(Locus begin, Locus end);
    // The smallest start in [end, limit) of any input's record (limit when
    // none), reading ahead as far as needed; the caches keep what they hold
    // from begin on.
    Locus nextStart(Locus begin, Locus end, Locus limit);
    void writeLine(uint32_t begin, uint32_t end);

    const Mode* mode;
    const VCFHeader* header;
    std::string outputPath;
    std::string partPath;
    std::unique_ptr<VCFWriter> writer;
    std::vector<std::unique_ptr<VCFCache>> caches;
    std::vector<Source> sources;
    std::vector<long> ivals;
    std::vector<double> fvals;
    // Working data of a step, reused.
    std::vector<const VCFCache::Event*> fetched;
    std::vector<std::vector<Event>> events;  // per input
    std::vector<size_t> used;                // events in use per input
    std::vector<size_t> cursor;
    std::vector<uint32_t> bounds;
    std::vector<double> mqrs, rprs;
    AlleleUnion u;
    std::string line;
  };

  GVCFaccum(const AlgoContext& ctx, int argc, char** argv);
  ~GVCFaccum() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  Mode mode = kAccumulate;
  VCFHeader header;
  std::string commandLine;  // quoted provenance text
  std::string output;
  std::unique_ptr<VCFWriter> writer;
  std::vector<std::string> inputs;
  std::vector<std::unique_ptr<VCFCache>> caches;
};
