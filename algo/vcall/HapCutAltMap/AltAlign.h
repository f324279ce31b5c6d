// The alternate-alignment record of the second hybrid stage and the writer
// that spills sorted chunks of them into part files.
//
// An AltAlign ties an interval of a run contig to an interval of a target
// haplotype, with an orientation: 28 bytes, little-endian, zero padding,
// the same in memory and in the part files. A RecordPartWriter (one per
// engine) buffers records up to a byte threshold, sorts each full buffer and
// appends it as one chunk to its part file; chunk boundaries exist only in
// the writer's chunk index (part path -> (begin, end) offsets in spill
// order). With the environment variable record_merge_one_file_per_worker
// set to 0 every spill goes to a part file of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class IOHandle;

struct AltAlign {
  int32_t tid = 0;   // contig of the first interval in the run's contig list
  uint32_t rs = 0;   // first interval
  uint32_t re = 0;
  int32_t hid = 0;   // target haplotype
  uint32_t hs = 0;   // interval on the target haplotype
  uint32_t he = 0;
  uint8_t reverse = 0;  // 1: the read lies on the reverse strand
  uint8_t pad[3] = {0, 0, 0};

  // Order: tid, rs, re, reverse, hid, hs, he.
  bool operator<(const AltAlign& o) const { return compare(*this, o) < 0; }
  // Three-way form: the difference of the first differing field.
  static int64_t compare(const AltAlign& a, const AltAlign& b);
  // "tid:rs-re<+|->hid:hs-he".
  std::string toString() const;
};
static_assert(sizeof(AltAlign) == 28, "AltAlign is a 28-byte record");
static_assert(std::is_trivially_copyable_v<AltAlign>, "AltAlign is copied as bytes");

class RecordPartWriter {
 public:
  using ChunkIndex = std::map<std::string, std::vector<std::pair<int64_t, int64_t>>>;

  // base: the name part files are made from; dir: where they are made.
  RecordPartWriter(const std::string& name, const std::string& base, const std::string& dir, int64_t threshold);
  ~RecordPartWriter();
  RecordPartWriter(const RecordPartWriter&) = delete;
  RecordPartWriter& operator=(const RecordPartWriter&) = delete;

  void add(const AltAlign& record);
  // Writes the buffer as one sorted chunk (nothing when it is empty).
  void spill();
  // Spills and closes the part file; RuntimeError when the close fails.
  void finish();

  const ChunkIndex& chunks() const { return index; }
  // Whether spills share one part file (record_merge_one_file_per_worker,
  // read once per process; 1 when unset).
  static bool oneFilePerWorkerDefault();

  bool oneFilePerWorker;

 private:
  void closePart();

  std::string name, base, dir;
  std::string partPath;
  int64_t threshold;
  std::deque<AltAlign> buffer;
  int count = 0;
  int64_t bytes = 0;
  IOHandle* part = nullptr;
  int64_t chunkStart = 0;
  ChunkIndex index;
  std::vector<AltAlign> sorted;
};
