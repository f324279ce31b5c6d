// Streams of VCF-format records: sorted runs of text lines (whole files or
// byte ranges of one file) read record by record and merged in record order,
// a group of runs at a time on a background thread.
//
// Record order: contig index, then POS, then the whole line text bytewise.
// Only CHROM, POS, REF and INFO END are parsed; lines starting with "#" and
// lines whose CHROM is not in the caller's contig list are skipped.
//
// VCF_MAX_LEN (default 1 MiB; K, M, G suffixes) bounds a line: longer lines
// are reported as corrupted. Read once per process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "readdata/locus.h"

class IOHandle;

struct VcfLineRecord {
  int32_t contig = 0;
  int32_t pos = 0;      // 1-based POS
  int32_t len = 0;      // bytes of the line, newline included
  int32_t ref_len = 1;  // reference span: to INFO END when valid, else REF
  char* line = nullptr;
};

bool vcfRecordLess(const VcfLineRecord& a, const VcfLineRecord& b);

// The VCF_MAX_LEN setting.
int32_t vcfMaxLen();
// What a VCF_MAX_LEN text (null: unset) gives.
int32_t parseVcfMaxLen(const char* text);

// One run file (or a byte range of it) with the caller's contig list.
class VcfHandle {
 public:
  VcfHandle(const std::string& ownerName, const std::vector<Contig>* contigList, const std::string& filePath);
  virtual ~VcfHandle();
  VcfHandle(const VcfHandle&) = delete;
  VcfHandle& operator=(const VcfHandle&) = delete;

  // Another reader of the same file with its own position.
  VcfHandle* clone() const;
  // Reads only [start, end) from now on (end < 1: to the end of the file).
  void setRange(int64_t from, int64_t to);
  bool atEnd();

  // A cursor over the records of the handle's range, in batches.
  class FetchState {
   public:
    explicit FetchState(VcfHandle* h) : handle(h) {}
    ~FetchState();
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;
    // Reads the next batch; true when a record is current.
    bool fill();
    // Steps to the next record; false at the end of the run.
    bool next();
    void release();
    // Fills rec from the n bytes of line (NUL included); false when its
    // contig is not in the list.
    bool parse(const char* line, int n, VcfLineRecord& rec);

    VcfHandle* handle;
    VcfLineRecord* current = nullptr;

   private:
    char* lineBuf = nullptr;
    int64_t lineCap = 0;
    char* pending = nullptr;
    int32_t pendingLen = 0;
    std::unique_ptr<char[]> text;
    std::deque<VcfLineRecord> batch;
    int32_t total = 0;
    int32_t index = 0;
  };
  using iterator = std::shared_ptr<FetchState>;

  std::string name;
  const std::vector<Contig>* contigs;
  std::map<std::string, int> contigIndex;
  IOHandle* handle = nullptr;
  std::string path;
  int64_t start = 0;
  int64_t end = -1;

 private:
  VcfHandle() = default;
};

// True when a's current record comes after b's: a max-heap of cursors keeps
// the smallest record on top.
bool operator<(const VcfHandle::iterator& a, const VcfHandle::iterator& b);

class VcfRecordStream {
 public:
  virtual ~VcfRecordStream() = default;
  // 1 with the next record in *out (allocated when null; the caller owns it
  // and its line), 0 at the end.
  virtual int next(VcfLineRecord** out) = 0;

  // A cursor over a stream for the top-level merge.
  class FetchState {
   public:
    explicit FetchState(VcfRecordStream* s) : stream(s) {
      if (!fetch()) clear();
    }
    virtual ~FetchState() { clear(); }
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;
    virtual void clear();
    virtual bool fetch() { return stream && stream->next(&current) == 1; }
    virtual bool next() {
      if (fetch()) return true;
      clear();
      return false;
    }
    VcfRecordStream* stream;
    VcfLineRecord* current = nullptr;
  };
  using iterator = std::shared_ptr<FetchState>;
};

// True when b holds a record and a holds none or a later one.
bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a, const VcfRecordStream::iterator& b);

// The merge of several cursors that each hold a record.
class AggregateVcfRecordStream : public VcfRecordStream {
 public:
  explicit AggregateVcfRecordStream(const std::vector<VcfHandle::iterator>& cursors);
  int next(VcfLineRecord** out) override;

 private:
  std::shared_ptr<std::priority_queue<VcfHandle::iterator>> heap;
};

// Runs a source stream on a background thread, handing records over in
// buffers. An error of the background thread is raised again, with its
// text, by next().
class AsyncAggregateVcfRecordStream : public VcfRecordStream {
 public:
  AsyncAggregateVcfRecordStream(VcfRecordStream* src, bool ownsSource);
  ~AsyncAggregateVcfRecordStream() override;
  void start();
  int next(VcfLineRecord** out) override;

  struct RecordBuffer {
    static constexpr int32_t kCapacity = 5120;
    static constexpr int64_t kBudget = 20971520;
    int32_t count = 0;
    int32_t read = 0;
    int64_t bytes = 0;
    std::vector<VcfLineRecord> records = std::vector<VcfLineRecord>(kCapacity);
    virtual ~RecordBuffer();
  };

  class BufferQueue {
   public:
    // 0 when closed, else 1; null closes the queue.
    int push(RecordBuffer* b);
    // Waits for a buffer; null when closed and empty.
    RecordBuffer* pop();
    std::deque<RecordBuffer*> items;

   private:
    std::mutex mutex;
    std::condition_variable notEmpty;
    bool closed = false;
  };

 private:
  void produce();

  RecordBuffer* current = nullptr;
  BufferQueue filled, spare;
  VcfRecordStream* source;
  bool ownsSource;
  std::thread producer;
  std::exception_ptr error;
};
