// DNAModelApply: applies a germline model bundle to the calls of a
// single-sample VCF and writes the scored VCF.
//
// A bundle (a model data file whose JSON payload holds two LightGBM models,
// SNP and INDEL, their feature lists, parameters and optionally a native
// scoring library per architecture) scores every candidate record: a record
// the model rejects gets FILTER "MLrejected" and INFO "ML_PROB"; otherwise
// its genotype may be rewritten; gVCF input gets per-genotype probabilities
// in FORMAT "ML".
//
// Traversal (default): each worker's Engine reads the records of its step
// from a region cache with a 1000-base margin on each side, scores them
// through its Predictor and writes them to a per-shard part that the merge
// thread appends. Non-traversal (--passthru): a Streamer reads the input (a
// file or standard input) in file order, scores chunks on the pool and
// writes them in input order.
//
// A native library is used only when the sealed payload's "native" object
// carries "sha256", the hex SHA-256 of the library's bytes, and the bytes
// found match it; it is loaded from a private temporary copy of those bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/VcfPart.h"
#include "readdata/interval.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class IOHandle;
class MallocIOHandle;
class thread_coop;

class DNAModelApply : public Algo {
 public:
  // The optional native scorer of a bundle.
  class NativeLib {
   public:
    using EntryFn = void (*)(int selection, const double* rows, double* results, int flag, size_t count);
    NativeLib() = default;
    ~NativeLib();
    NativeLib(const NativeLib&) = delete;
    NativeLib& operator=(const NativeLib&) = delete;
    // dlopen with RTLD_NOW and the symbol "entry"; messages on standard error.
    bool load(const std::string& path, int snpSelection, int indelSelection);
    // rows: count rows of the model's selected values; results: 4 per row.
    void predict(int model, const std::vector<double>& rows, std::vector<double>& results, size_t count) const;
    bool native(int model) const { return selection[model] >= 0; }

    void* library = nullptr;
    int selection[2] = {-1, -1};
    EntryFn entry = nullptr;
  };

  struct Bundle {
    std::string modelId;
    DNAModelData data;
    std::string snpModel;
    std::string indelModel;
    std::map<std::string, std::string> params;
    NativeLib native;
    int dbPresent = 0;
    uint64_t version = 0;
    int ploidy = 0;
    int gvcf = 0;
    int debugLevel = 0;
    std::vector<Interval> debugLoci;
    std::deque<std::string> debugTexts;  // the loci's contig names point here

    // Fills the bundle from the model file for input with this header;
    // messages start with name.
    void load(const std::string& path, const VCFHeader& header, const std::string& name, const std::string& tempDir);
    bool usesNative() const { return native.native(0) || native.native(1); }
    const std::string& modelText(int kind) const { return kind == 0 ? snpModel : indelModel; }

   private:
    void loadNative(const std::string& path, const void* payload, const std::string& name, const std::string& tempDir);
  };

  struct Prediction {
    int event = 0;
    int pairCode = -1;
    int flags = 0;
    int16_t count = 0;
    int16_t best = 0;
    double p[6] = {};
    static constexpr int kDebug = static_cast<int>(0x80000000u);  // print scoring details
  };

  class Predictor {
   public:
    // Creates the boosters of the LightGBM-scored models; RuntimeError when
    // a model text does not load.
    Predictor(const std::string& name, const VCFHeader& header, const Bundle& bundle);
    ~Predictor();
    Predictor(const Predictor&) = delete;
    Predictor& operator=(const Predictor&) = delete;

    // Scores the window's records that start in [begin, end).
    void predict(const std::string& contig, int64_t begin, int64_t end,
                 const std::vector<const VCFCache::Event*>& events, std::vector<Prediction>& out);
    // Writes one line per prediction.
    void write(VCFWriter* writer, const std::vector<const VCFCache::Event*>& events,
               const std::vector<Prediction>& preds);
    // The end offset in the text and the indexed span of one formatted line.
    struct LineSpan {
      uint32_t begin, end;
      int64_t stop;
    };
    // write() in two halves: the lines formatted into memory (any thread),
    // then copied to the writer and indexed in order.
    void format(const std::vector<const VCFCache::Event*>& events, const std::vector<Prediction>& preds,
                MallocIOHandle& out, std::vector<LineSpan>& spans) const;
    static void emit(VCFWriter* writer, const MallocIOHandle& text, const std::vector<LineSpan>& spans);
    void combine(const std::vector<double>& result, const std::vector<int>& rows, std::vector<Prediction>& preds) const;

    const std::string& name;
    const VCFHeader& header;
    const Bundle& bundle;
    void* booster[2] = {nullptr, nullptr};
    int iterations[2] = {0, 0};

   private:
    // Reused per call.
    std::vector<DNAModelData::Record> records;
    std::vector<double> matrix[2];
    std::vector<int> rows[2];
    std::vector<double> result;
    VariantContext vc;
    std::vector<double> features;
    std::unique_ptr<MallocIOHandle> sink;
    std::vector<LineSpan> sinkSpans;
  };

  using Result = VcfPart::Result;

  class Engine : public Algo::Engine, public Predictor {
   public:
    Engine(const AlgoContext& ctx, DNAModelApply* algo);
    ~Engine() override;
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

   private:
    std::string inputPath;
    std::unique_ptr<VCFCache> cache;
    std::unique_ptr<VCFWriter> writer;
    VcfPart part;
    std::vector<const VCFCache::Event*> window;
    std::vector<Prediction> preds;
  };

  // Scores a VCF read as one stream in file order.
  class Streamer {
   public:
    // input: a path, "" for standard input; with fromDescriptor, "&" and a
    // descriptor number (a ".gz" ending: BGZF text).
    Streamer(const AlgoContext* ctx, const std::string& name, const std::string& input, const std::string& output,
             const std::string& modelPath, const std::string& commandLine, bool fromDescriptor = false);
    ~Streamer();
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;
    void run(thread_coop* pool, int slots);
    // Closes the output (flush, index saved, file put in place).
    void close();

    const AlgoContext* ctx;
    std::string name;
    VCFHeader header;
    IOHandle* input = nullptr;
    VCFWriter* writer = nullptr;
    Bundle bundle;
    std::vector<Predictor*> predictors;
  };

  DNAModelApply(const AlgoContext& ctx, int argc, char** argv);
  ~DNAModelApply() override;

  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  static void addHeaderLines(const Bundle& bundle, VCFHeader& header, const std::string& name,
                             const std::string& commandLine);
  static int detectPloidy(const VCFCache::Event* event, const VCFHeader& header, const DNAModelData& data,
                          const std::string& name);
  // The provenance text: quoted, '\' and '"' escaped.
  static std::string buildCommandLine(const std::string& driverCommandLine, int argc, char** argv);

  std::string vcfPath;
  std::string outputPath;
  std::string modelFile;
  VCFHeader header;
  std::unique_ptr<VCFCache> cache;
  std::unique_ptr<VCFWriter> writer;
  std::string commandLine;
  Bundle bundle;
  std::unique_ptr<Streamer> streamer;
};
