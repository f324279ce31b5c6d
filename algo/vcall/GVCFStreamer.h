// Streamed execution of GVCFtyper (option io_threads of 1 or more).
//
// The driver's walkers run GVCFtyper::StreamEngines that only record the
// step boundaries of each shard and hand them, through an admission gate,
// to the merge thread, which feeds them shard by shard to the
// GVCFtyper::Streamer. The Streamer cuts the contig into windows
// (GVCFtyper::StreamTask), has a private I/O pool read every input's records
// of a window and mark the positions that need work, has a private handler
// pool genotype each window with one GVCFtyper::StreamHandler per thread,
// and writes the finished windows from the front of its queue, in genome
// order, with their index entries. A window never ends inside a variant
// record: when one crosses the end, the next window starts at its first
// base.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyper.h"
#include "base/coop.h"
#include "readdata/fahandle.h"
#include "readdata/filehandle.h"

// Holds walkers back so that shard results reach the merge thread in the
// order it merges them (shard serial order for the shards with coordinates),
// with at most kMaxPending results admitted and not yet taken.
class StreamAdmission {
 public:
  static constexpr int32_t kMaxPending = 6;
  // Walker, at the end of a shard: waits for the shard's turn. Returns how
  // many results were admitted before this one.
  int64_t admit(int32_t serial);
  // Merge thread: one admitted result was taken.
  void release();
  int32_t pending();

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int32_t next_ = 1;
  int32_t pending_ = 0;
  int64_t admitted_ = 0;
};

// One window of streamed joint genotyping.
struct GVCFtyper::StreamTask {
  struct Line {
    uint32_t start, end;
    std::string text;
  };
  // Flag bits per position.
  static constexpr uint8_t kVariantStart = 1, kInVariant = 2, kReference = 4;

  const char* contig = nullptr;  // null: free
  uint32_t start = 0, end = 0;
  std::atomic<uint32_t> lo{0}, hi{0};  // the range to genotype
  unsigned refStart = 0, refEnd = 0;
  std::string refBases;
  std::vector<const VCFCache::Event*> dbsnp;
  std::vector<std::vector<const VCFCache::Event*>> inputs;
  std::vector<uint8_t> flags;
  std::vector<Line> lines;
  std::vector<std::future<void>> futures;
  std::atomic<int> busy{0};
  // The window starts a stretch (a contig or the first shard after a gap):
  // variant records that begin before it and reach into it are called
  // again, unwritten, before its positions.
  bool replay = false;

  // Back to free, keeping the storage.
  void release();
};

// Records of one streamed shard: the shard start, then every step end.
class GVCFtyper::StreamResult : public Algo::Result {
 public:
  std::vector<unsigned int> steps;
  bool noCoor = false;  // the unmapped-read shard: never admitted
};

// A walker's engine in streamed execution: records the steps of its shards.
class GVCFtyper::StreamEngine : public Algo::Engine {
 public:
  StreamEngine(const AlgoContext& ctx, GVCFtyper& algo, Streamer& streamer);
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

 private:
  Streamer& streamer_;
  std::vector<unsigned int> steps_;
};

// A joint-genotyping engine of the handler pool; its records are kept in
// memory as the lines of the window it genotypes.
class GVCFtyper::StreamHandler : public GVCFtyper::Engine {
 public:
  StreamHandler(Streamer& streamer, std::unique_ptr<AlgoContext> ctx);
  ~StreamHandler() override;
  // Never called: the handler has no shards.
  void exec(Locus start, Locus end) override;
  void writeRecord(VariantContext& r) override;
  // Genotypes the positions [lo, hi) of a loaded window.
  void callWindow(StreamTask& task);

 private:
  void replayStart(StreamTask& task);

  Streamer& streamer_;
  std::unique_ptr<AlgoContext> ownCtx_;
  std::unique_ptr<FAHandle> reference_;  // this thread's copy
  std::vector<std::unique_ptr<VCFCache>> replayCaches_;  // made on first use
  std::vector<std::vector<const VCFCache::Event*>> replayEvents_;
  MallocIOHandle buffer_;
  std::vector<StreamTask::Line>* lines_ = nullptr;
  std::vector<InputRecord> records_;
  std::vector<std::vector<const VCFCache::Event*>> active_;
  std::vector<size_t> cursor_;
};

class GVCFtyper::Streamer {
 public:
  // Takes the algorithm's writer and dbSNP and given-alleles caches until
  // it ends, and starts both pools.
  Streamer(const AlgoContext& ctx, GVCFtyper& algo);
  // Stops and joins the pools and gives the writer and caches back; call
  // finish() first for a complete output.
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Merge thread: one shard's step boundaries, the shard start first.
  void submit(const Shard& shard, const std::vector<unsigned int>& steps);
  // Loads what is left, writes every window and ends the current contig.
  // RuntimeError "<name>: failed to write to output file <path>, <error>".
  void finish();

  StreamAdmission admission;

 private:
  friend class StreamHandler;
  std::unique_ptr<StreamTask> takeTask();
  void load(Locus end);
  void submitLoading();
  void flush(StreamTask& task);
  void flushFront();
  void scan(StreamTask& task, size_t input) const;
  void drainContig();
  static void waitAllQuietly(std::vector<std::future<void>>& futures);

  const AlgoContext& ctx_;
  GVCFtyper& algo_;
  GVCFWriter* writer_ = nullptr;
  VCFCache* dbsnp_ = nullptr;
  VCFCache* given_ = nullptr;
  int32_t ioThreads_, qdepth_, winsize_, minskip_;
  bool variantOnly_;
  std::map<std::string, std::vector<std::pair<Locus, Locus>>> intervals_;
  bool hasIntervals_ = false;
  const char* contig_ = nullptr;
  Locus loaded_ = 0, target_ = 0;
  // End of the last step handed in on the contig, and the bound of the
  // window being loaded: positions from there on belong to no shard.
  Locus covered_ = 0, limit_ = 0;
  // Start of the current stretch of windows.
  Locus stretch_ = 0;
  std::unique_ptr<StreamTask> loading_;
  std::deque<std::unique_ptr<StreamTask>> queue_;
  std::vector<std::unique_ptr<StreamTask>> free_;
  std::vector<std::unique_ptr<StreamHandler>> handlers_;
  std::unique_ptr<thread_coop> handlerPool_, ioPool_;
};
