// ContaminationModel: cross-sample contamination of a tumor sample.
//
// Each engine counts the tumor's (and the matched normal's) reads at common
// biallelic SNP sites of a population VCF carrying INFO AF. At the end the
// per-sample lists are depth filtered, the tumor's heterozygous sites are cut
// into allele-fraction segments, one minor allele fraction per segment and
// one contamination fraction are fitted by likelihood, and the final estimate
// with its standard error comes from homozygous sites. Outputs: the
// contamination table, optionally the segmentation table and the pileup
// tables. A sharded run writes a binary partial pileup file instead; a run
// with --merge reads such files and estimates from them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/KernelSegmentation.h"
#include "algo/onco/TableOutput.h"
#include "readdata/vcf/vcfcache.h"

class OutputFile;
class thread_coop;
class Read;

class ContaminationModel : public Algo {
 public:
  class Engine;
  class Result;
  class SampleModel;
  class ContaminationSegmentation;

  // One population site seen in one sample.
  struct PileupRecord {
    std::string contig;
    uint32_t position = 0;  // 0-based
    double allele_frequency = 0;
    int32_t ref_count = 0;
    int32_t alt_count = 0;
    int32_t other_alt_count = 0;
    int32_t depth = 0;  // set by the depth filter
    int32_t filtered_count = 0;
    bool empty() const { return ref_count == 0 && alt_count == 0 && other_alt_count == 0 && filtered_count == 0; }
  };
  using RecordList = std::vector<PileupRecord>;

  static constexpr uint32_t kDefaultFlagMask = 0x7F0F04;
  static constexpr uint32_t kFixedFlagMask = 0x7F0204;

  ContaminationModel(const AlgoContext& ctx, int argc, char** argv);
  ~ContaminationModel() override;

  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // ---- pieces callable on their own ------------------------------------
  // Narrows a read's window [ws, we) to its fragment when the pair's
  // template length is non-zero and at most 100 and the mates lie on
  // opposite strands (the read runs past its fragment's end).
  static void clipShortFragment(const Read& r, Locus& ws, Locus& we);
  // The value of the INFO key "AF" (the key at the start of INFO or after a
  // ';'), leading number only; false when there is none.
  static bool infoAlleleFrequency(const char* info, double* value);
  // Sets every depth, then keeps the records deeper than max(minDepth,
  // minFactor x median) and shallower than maxFactor x mean of the depths
  // above minDepth.
  static void depthFilter(RecordList& records, int minDepth, double minFactor = 0.5, double maxFactor = 3.0);
  static void writePileupTable(FILE* f, const std::string& sample, const RecordList& records, bool skipEmpty);
  static bool writeRecordBlock(FILE* f, const RecordList& records);
  // Reads one block appended to list; false on a short read or a length or
  // count that the rest of the file (remaining bytes) cannot hold.
  static bool readRecordBlock(FILE* f, uint64_t& remaining, RecordList& list);
  void writePartialFile(FILE* f);
  void readPartialFiles(const std::vector<std::string>& paths);
  static void writeSegmentationTable(FILE* f, const std::string& sample, const SampleModel& model);

  // ---- options ---------------------------------------------------------
  int minBaseQual = 0, minMapQual = 50, minDepth = 10;
  double minAf = 0.01, maxAf = 0.2;
  std::string tumorSample, normalSample, vcfPath, tumorPileupPath, normalPileupPath, segmentsPath;
  uint32_t readFlagMask = kDefaultFlagMask;
  bool merging = false;
  const double maxDepthFactor = 3.0, minDepthFactor = 0.5;

  // ---- state -----------------------------------------------------------
  std::string outputPath;
  int32_t tumorSampleIndex = -1, normalSampleIndex = -1;
  RecordList tumorList, normalList;
  TableOutput output, segmentsOut;
  std::unique_ptr<VCFCache> vcf;
};

class ContaminationModel::Result : public Algo::Result {
 public:
  RecordList tumor, normal;
};

class ContaminationModel::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, ContaminationModel* model);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

 private:
  struct Site {
    uint32_t position;
    char ref, alt;
    size_t record;  // index into the shard lists
  };
  void countRead(const Read& r, Locus start, Locus end);

  ContaminationModel* cm;
  std::unique_ptr<VCFCache> vcf;
  int samples = 1;
  std::vector<char> ref;
  std::vector<const VCFCache::Event*> events;
  std::vector<Site> sites;
  std::unique_ptr<Result> result;
};

// Segments of homogeneous allele fraction over each contig's heterozygous
// records (kernel change points on the folded fractions).
class ContaminationModel::ContaminationSegmentation : public KernelSegmentation<ContaminationModel::PileupRecord> {
 public:
  // Folded ALT fraction (at most 0.5) of a record.
  static double folded(const PileupRecord& r);
  static bool heterozygous(const PileupRecord& r, double low = 0.1, double high = 0.9);
  double kernel(const PileupRecord& a, const PileupRecord& b) override;
  // Fills recordSegments from the genome-ordered records. Each contig is
  // searched on its own copy of these settings (the search is reseeded per
  // contig), so run (a Runner) may take the contigs side by side, and each
  // contig's search uses it too; the segments are joined in contig order.
  void segment(const RecordList& records, const Runner& run = {});

  double hetLow = 0.1, hetHigh = 0.9, variance = 0.025;
  std::vector<RecordList> recordSegments;
};

class ContaminationModel::SampleModel {
 public:
  // pool (may be null) runs the independent fits side by side; the results
  // do not depend on it.
  explicit SampleModel(const RecordList& records, thread_coop* pool = nullptr);

  void fit();
  // Runs f(0), ..., f(count - 1), on the pool when there is one (the first
  // failure is rethrown after every task has ended).
  void forEach(size_t count, const std::function<void(size_t)>& f) const;
  // On the genotype source, with the measured (tumor) model.
  void estimateFromHomozygousSites(const SampleModel& measured);

  std::array<double, 4> genotypeLikelihoods(const PileupRecord& r, double c, double m) const;
  double segmentLogLikelihood(const RecordList& segment, double c, double m) const;
  // The same over segment j from the terms of its records that depend on
  // neither c nor m (kept by fit()); a long segment is summed in chunks.
  double segmentLogLikelihood(size_t j, double c, double m) const;
  // The threshold of the segment selection from the minor allele fractions.
  static double selectionThreshold(const std::vector<double>& fractions);
  double optimizeContamination() const;
  // Per segment, the indices of the records whose posterior of genotype g
  // exceeds 0.5 (segments with a fraction above a only).
  std::vector<std::vector<int>> homozygousSites(int g, double a) const;
  // Indices into measured.records of the listed records.
  std::vector<size_t> matchSites(const std::vector<std::vector<int>>& lists, const SampleModel& measured) const;

  // log10 of a positive normal x within 2.2e-7, without the library (for
  // bounds only).
  static double approxLog10(double x);

  RecordList records;
  double errorRate = 0;
  int rounds = 3;
  std::vector<double> starts{0.02, 0.05, 0.1, 0.2};
  ContaminationSegmentation segmentation;
  std::vector<double> minorFractions;
  double contamination = 0;
  double error = 1.0;

 private:
  // Per record: n, k, the log10 binomial coefficient, the log10 priors and
  // the priors themselves. bounded: the terms allow the bounds that leave out
  // negligible genotypes; direct: the likelihoods may be taken as products
  // (see termsLogLikelihood).
  struct Terms {
    int n, k;
    double coef, prior[4], p;
    bool bounded;
    bool direct;
    double w[4];
  };
  // Segments longer than this are summed chunk by chunk.
  // Per record, the hom-ref and hom-alt likelihoods at one c (they do not
  // depend on m), without the binomial coefficient; direct: they were taken
  // as products (otherwise the record takes the full formula).
  struct FixedTerms {
    double homRef, homAlt;
    bool direct;
  };
  static constexpr size_t kLikelihoodChunk = 4096;
  // log of a record's four genotype likelihoods at the probabilities q of an
  // ALT read, with the terms that cannot change the sum left out.
  static double siteLogLikelihood(const Terms& t, const double q[4]);
  double termsLogLikelihood(const Terms* first, size_t count, double c, double m) const;
  double termsLogLikelihood(const Terms* first, const FixedTerms* fixed, size_t count, double c, double m) const;
  // Fills fixed[j] for contamination c.
  void fixTerms(size_t j, double c);
  thread_coop* pool = nullptr;
  std::vector<std::vector<Terms>> terms;  // per segment
  std::vector<std::vector<FixedTerms>> fixed;  // per segment, for fixedFor[j]
  std::vector<double> fixedFor;
};
