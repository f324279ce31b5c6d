/*
 * Orders alternate-alignment records and writes them to temporary part files as sorted runs. add()
 * collects records until their byte count passes the threshold; spill() then sorts a copy, appends
 * it to the open part and notes the begin and end offsets in the index, the sole record of where
 * one run ends and the next begins. finish() must be called to write the last partial buffer and
 * to learn of a failed close, since the destructor drops buffered records.
 */
#include "algo/vcall/HapCutAltMap/AltAlign.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/Algo.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/iohandle.h"

// Fields are widened to 64 bits before subtracting, because the unsigned coordinates can differ by
// more than an int32 holds: rs 0 against 4000000000 gives -4000000000, not a wrapped value.
int64_t AltAlign::compare(const AltAlign& a, const AltAlign& b) {
  if (a.tid != b.tid) return int64_t(a.tid) - b.tid;
  if (a.rs != b.rs) return int64_t(a.rs) - b.rs;
  if (a.re != b.re) return int64_t(a.re) - b.re;
  if (a.reverse != b.reverse) return int64_t(a.reverse) - b.reverse;
  if (a.hid != b.hid) return int64_t(a.hid) - b.hid;
  if (a.hs != b.hs) return int64_t(a.hs) - b.hs;
  return int64_t(a.he) - b.he;
}

std::string AltAlign::toString() const {
  char buf[4096];
  snprintf(buf, sizeof buf, "%d:%d-%d<%c>%d:%d-%d", tid, int(rs), int(re), reverse ? '-' : '+', hid, int(hs),
           int(he));
  return buf;
}

bool RecordPartWriter::oneFilePerWorkerDefault() {
  static const bool one = [] {
    const char* v = getenv("record_merge_one_file_per_worker");
    return !v || strtol(v, nullptr, 10) != 0;
  }();
  return one;
}

RecordPartWriter::RecordPartWriter(const std::string& n, const std::string& b, const std::string& d, int64_t t)
    : oneFilePerWorker(oneFilePerWorkerDefault()), name(n), base(b), dir(d), threshold(t) {}

RecordPartWriter::~RecordPartWriter() {
  if (part) {
    part->close();
    delete part;
  }
}

void RecordPartWriter::add(const AltAlign& r) {
  buffer.push_back(r);
  ++count;
  bytes += int64_t(sizeof(AltAlign));
  // With a threshold of 56 the third 28-byte record (84 bytes) triggers the spill, not the second.
  if (bytes > threshold) spill();
}

void RecordPartWriter::closePart() {
  IOHandle* h = part;
  // Cleared before anything can throw, so the destructor does not close the handle again.
  part = nullptr;
  const int rc = h->close();
  const std::string text = h->error_text() ? h->error_text() : "";
  delete h;
  if (rc != 0)
    throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), partPath.c_str(), text.c_str()));
}

void RecordPartWriter::spill() {
  static ResourceProfiler::Counter* sortCounter = ResourceProfiler::counter("RecordHelperHelper::sort");
  if (buffer.empty()) return;
  if (!part) {
    try {
      partPath = Algo::tempfile(dir, base, 0);
    } catch (const RuntimeError&) {
      const int e = errno;
      partPath = dir + "/" + base;
      throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), partPath.c_str(), strerror(e)));
    }
    part = IOHandle::open_maybe_bgzf(partPath.c_str(), "w");
    if (!part)
      throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), partPath.c_str(), strerror(errno)));
    chunkStart = 0;
  }
  // The deque is copied to a vector because write needs one contiguous block.
  sorted.assign(buffer.begin(), buffer.end());
  {
    ResourceProfiler::Timer timer(sortCounter);
    std::sort(sorted.begin(), sorted.end());
  }
  part->write(sorted.data(), sorted.size() * sizeof(AltAlign));
  part->flush();
  const int64_t end = int64_t(part->seek(0, SEEK_CUR));
  index[partPath].emplace_back(chunkStart, end);
  chunkStart = end;
  if (!oneFilePerWorker) {
    closePart();
    chunkStart = 0;
  }
  buffer.clear();
  sorted.clear();
  count = 0;
  bytes = 0;
}

void RecordPartWriter::finish() {
  spill();
  if (part) closePart();
}
