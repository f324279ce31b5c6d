// Base classes of every algorithm that driver runs, their run-wide context,
// the unit of work, and the name-ordered registry of algorithm builders.
//
// An algorithm X derives from Algo, keeps its per-worker state in an
// X::Engine (an Algo::Engine) and its per-shard output in an X::Result (an
// Algo::Result). One static TemplateAlgoBuilder<X> enters X into the
// registry under its name before main runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/locus.h"

class FAHandle;
class OptionSet;
class ReadCache;
class IntervalList;
class thread_coop;
struct Interval;

// Run modes; also the bit numbers of an algorithm's supported-mode mask.
enum RunMode : int32_t {
  Traversal = 0,         // whole genome or interval list
  ShardedTraversal = 1,  // only the regions of the shard options
  NonTraversal = 2,      // no shards; work happens in init() and done()
  Help = 31,             // print usage only
};

// One unit of work; copied by value.
struct Shard {
  const char* contig = nullptr;    // points into the run's contig list
  Locus start = 0;                 // first position, 0-based
  Locus end = 0;                   // exclusive end
  int32_t group = 0;               // index of the flat interval it was cut from
  int32_t serial = 0;              // number given when the shard is cut
  const Interval* source = nullptr;  // the flat interval it came from
  // The piece of the contig it was cut from, at pieceStart + k * cutLength
  // (cutLength 0: not known), so that an engine can tell its neighbours' ends.
  Locus pieceStart = 0;
  Locus pieceEnd = 0;
  Locus cutLength = 0;
};

// Run-wide context handed to every algorithm and engine. It owns nothing
// but its two strings; the walkers make per-worker copies holding clones.
struct AlgoContext {
  int32_t mode = Traversal;
  Shard shard;                      // set only in per-worker copies
  const Contig* contig = nullptr;   // contig of the current shard (per-worker copies)
  FAHandle* reference = nullptr;
  ReadCache* reads = nullptr;
  IntervalList* intervals = nullptr;
  std::string commandLine;          // argv[0] and the global arguments
  std::string tempDir;              // per-run temporary directory, "" when none
  thread_coop* pool = nullptr;
  // traverse_param's step: the walker's steps end on whole multiples of it
  // from the contig start (streaming walks make them longer), whatever the
  // shard start.
  uint32_t step = 1000;
};

class Algo {
 public:
  class Engine;
  class Result;

  Algo(const AlgoContext& ctx, const std::string& name) : ctx(&ctx), name(name) {}
  virtual ~Algo() = default;
  Algo(const Algo&) = delete;
  Algo& operator=(const Algo&) = delete;

  // Called once after all algorithms are built; the default checks that the
  // run mode is among the supported ones and throws RuntimeError otherwise.
  virtual void init();
  // Called once after the last merge.
  virtual void done() {}
  // Called on the merge thread for every shard in genome order; takes
  // ownership of the result, which may be null.
  virtual void merge(const Shard& shard, Result* result) = 0;
  // A new engine bound to a per-worker context.
  virtual Engine* newEngine(const AlgoContext& ctx) = 0;
  virtual void deleteEngine(Engine* engine);
  // False: the walker also hands batches of unmapped reads to exec_no_coor().
  virtual bool ignoreNoCoor() const { return true; }
  // How the pass takes its reads from the walker.
  enum class ReadAccess : int32_t {
    // Steps of traverse_param's step, with the reads of the neighbouring
    // loci at hand in the read window.
    Windowed,
    // Each read once, or the pileup only through per-locus counts: the
    // output is the same for any step length, so when every pass of the run
    // streams, the walker hands out steps sized to the read density (a few
    // thousand reads each) instead of one step per traverse_param's step.
    Streaming,
  };
  virtual ReadAccess readAccess() const { return ReadAccess::Windowed; }
  // True when the algorithm changes reads (duplicate marks) only in its own
  // output: the other algorithms of the same pass see them unchanged.
  virtual bool marksReadsInOwnOutput() const { return false; }
  // Appends the algorithm's statistics, printed at the end of the run.
  virtual void report(std::map<std::string, std::vector<std::string>>& stats) {}
  // Receives the payload of an applied model bundle.
  virtual bool loadModel(const std::string& payload) { return true; }

  // A new, empty, uniquely named file in dir, named after the last path
  // component of path with its last slen characters kept as the suffix:
  // dir/<base without suffix>_XXXXXX<suffix>. With an empty dir the file is
  // made in a private temporary directory of the process instead. Throws
  // RuntimeError when no file can be made; never hands back path itself.
  static std::string tempfile(const std::string& dir, const std::string& path, int slen);

  // The common usage text: "Usage for <name>:", the driver line with
  // driverArgs, the continuation line "--algo <name> <algoArgs>", a blank line.
  std::string usageText(const char* driverArgs, const char* algoArgs) const;
  // In help mode: marks the algorithm as help-only, prints usage and then the
  // option table under "Options for <name>:" to standard error, and answers
  // true; otherwise answers false and prints nothing.
  bool printHelp(OptionSet& opts, const std::string& usage);

  std::string modelPath;                 // model bundle applied, or empty
  std::string modelId;                   // identifier from the bundle
  std::vector<std::string> modelParams;  // parameters stored in the bundle
  std::vector<char*> modelArgv;          // arguments with the stored parameters spliced in
  const AlgoContext* ctx;                // run-wide context, not owned
  std::string name;                      // as written after --algo
  int32_t modes = 1;                     // bit n set: run mode n supported
  // A status that done() records for the process: the driver still finishes
  // every algorithm's done(), puts the outputs in place and cleans up, then
  // exits with the first non-zero one in command-line order.
  int32_t exitStatus = 0;
};

class Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, Algo* algo) : ctx(&ctx), algo(algo) {}
  virtual ~Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Start of a shard; the default takes the region from the context's shard.
  virtual void init();
  // One step [start, end) of the current shard; steps come in increasing order.
  virtual void exec(Locus start, Locus end) = 0;
  // One batch of unmapped reads; only for algorithms whose ignoreNoCoor()
  // answers false.
  virtual void exec_no_coor();
  // End of a shard: the shard's output (owned by the caller) or null.
  virtual Result* done() = 0;

  // Algo::tempfile in the run's temporary directory for a name that carries
  // the current shard's serial: <file without suffix>_<serial><suffix>.
  std::string tempfile(const std::string& file, int slen) const;

  // The lowest read start that the step beginning at start still handles,
  // so that every read is handled once by the step in which it starts: start
  // itself, except for the first step of an interval of the run's list,
  // which also takes the reads that start before the interval but after the
  // end of the preceding interval on the same contig (from 0 when there is
  // none).
  Locus stepLowerBound(Locus start) const;

  const AlgoContext* ctx;   // per-worker context, not owned
  Algo* algo;               // owning algorithm, not owned
  Locus regionStart = 0;
  Locus regionEnd = 0;
};

class Algo::Result {
 public:
  virtual ~Result() = default;
  // Bytes held, counted against the scheduler's memory budget.
  virtual int64_t estimatedSize() const { return 1024; }
};

class AlgoBuilder {
 public:
  virtual ~AlgoBuilder() = default;
  // Constructs the algorithm (owned by the caller); exceptions of the
  // constructor pass through.
  virtual Algo* create(const AlgoContext& ctx, int argc, char** argv) = 0;
  // Whether the help listing shows the algorithm.
  virtual bool listed() const { return true; }
};

// Algorithm name -> builder (not owned), in byte-wise name order. Created on
// first use, so it exists before the first builder registers.
using AlgoRegistry = std::map<std::string, AlgoBuilder*>;
AlgoRegistry& algoRegistry();

// Enters a builder under a name; a later registration of the name wins.
void registerAlgoBuilder(const char* name, AlgoBuilder* builder);
// Removes the entry of the name when it still points to the builder.
void unregisterAlgoBuilder(const char* name, AlgoBuilder* builder);
// Exact-name lookup; null when the name is not registered.
AlgoBuilder* findAlgoBuilder(const std::string& name);

template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
 public:
  // A tag beginning with '_' hides the algorithm from the help listing.
  TemplateAlgoBuilder(const char* name, const char* tag = nullptr)
      : tag(tag ? tag : ""), regName(name) {
    registerAlgoBuilder(name, this);
  }
  ~TemplateAlgoBuilder() override { unregisterAlgoBuilder(regName.c_str(), this); }
  TemplateAlgoBuilder(const TemplateAlgoBuilder&) = delete;
  TemplateAlgoBuilder& operator=(const TemplateAlgoBuilder&) = delete;

  Algo* create(const AlgoContext& ctx, int argc, char** argv) override { return new X(ctx, argc, argv); }
  bool listed() const override { return tag.empty() || tag[0] != '_'; }

  std::string tag;

 private:
  std::string regName;
};

// Handler of the help topic "algo": argv[0] is the topic. Without further
// words lists the listed algorithms; otherwise prints the usage of each named
// algorithm ("Unknown algo %s\n" for names not registered). Writes to
// standard error.
int printAlgoHelp(int argc, char** argv);

// How an output records an algorithm's command line.
enum class CommandLineForm {
  Plain,         // cmd, " --algo" and the algorithm's arguments
  Quoted,        // the plain text in double quotes, '\\' and '"' escaped
  ShardNeutral,  // plain, without cmd's "--shard <region>" options; the last
                 // argument (the output) "PELMORIX_SHARDED_BAM_OUTPUT" when
                 // cmd held one
};

// The one builder of every provenance line of an algorithm (VCF command-line
// header, @PG CL, metric, table and score-info headers): cmd is the driver's
// global part, argv the algorithm's own arguments; the secrets of URLs in
// either are masked (redactCommandLine).
std::string algoCommandLine(const std::string& cmd, int argc, char** argv,
                            CommandLineForm form = CommandLineForm::Plain);
