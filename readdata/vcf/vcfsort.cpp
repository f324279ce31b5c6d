/*
 * Turns lines that arrive unsorted into sorted runs in temporary files, and merges such runs into
 * one indexed VCF output. addLine() copies lines into memory blocks, spill() sorts them and
 * appends them as a run, and the run table is complete only after finish(). mergeVcfTempFiles()
 * reads the runs in groups, each merged by a background thread, while the calling thread merges
 * the groups and alone drives the writer. A record goes to the file first and to the index cache
 * right after.
 */
#include "readdata/vcf/vcfsort.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>

#include "base/exception.h"
#include "base/profiler.h"
#include "base/tempfile.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

// Unset means true. Set text is read as a number, so "0" gives false, and so does "no", which
// strtol reads as 0.
bool vcfMergeOneFilePerWorker() {
  static const bool value = [] {
    const char* v = getenv("vcf_merge_one_file_per_worker");
    return !v || strtol(v, nullptr, 10) != 0;
  }();
  return value;
}

bool vcfMergeSkipWrite() {
  static const bool value = getenv("VcfMergeSkipWrite") != nullptr;
  return value;
}

VcfLineRecordHelper::VcfLineRecordHelper(const std::string& ownerName, const std::string& outputPath,
                                         const std::string& tempDir, int64_t thresholdBytes)
    : name(ownerName), outPath(outputPath), tmpDir(tempDir), threshold(thresholdBytes) {}

VcfLineRecordHelper::~VcfLineRecordHelper() {
  for (char* b : blocks) free(b);
  delete handle;
}

// The line is copied into a block that never moves, so the pointers in records stay valid while
// more lines arrive. With capacity 1048576 and used 1048570, a line of 5 bytes fits exactly with
// its NUL, and one of 6 bytes starts a new block.
void VcfLineRecordHelper::addLine(int contig, int pos, const char* line, int len) {
  if (!block || used + len + 1 > capacity) {
    capacity = std::max(len + 1, 1048576);
    block = static_cast<char*>(malloc(static_cast<size_t>(capacity)));
    if (!block) throw std::bad_alloc();
    blocks.push_back(block);
    used = 0;
  }
  char* copy = block + used;
  memcpy(copy, line, static_cast<size_t>(len) + 1);
  VcfLineRecord rec;
  rec.contig = contig;
  rec.pos = pos;
  rec.len = len;
  rec.line = copy;
  records.push_back(rec);
  total += len + 1;
  used += len + 1;
  if (total >= threshold) spill();
}

void VcfLineRecordHelper::closeFile() {
  if (!handle) return;
  // Ownership leaves the member before close() can fail, so a throw neither leaks the handle nor
  // lets the destructor delete it again.
  std::unique_ptr<IOHandle> h(handle);
  handle = nullptr;
  if (h->close() < 0 || h->error())
    throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), currentPath.c_str(), h->error_text()));
}

void VcfLineRecordHelper::spill() {
  // No lines, no run: a helper that got nothing creates no file and leaves its table empty.
  if (records.empty()) return;
  if (!handle) {
    // A new file of its own: never the output, never an existing file.
    currentPath = make_temp_file(tmpDir, outPath, 0);
    handle = IOHandle::open_maybe_bgzf(currentPath.c_str(), "w");
    if (!handle)
      throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), currentPath.c_str(), strerror(errno)));
    runStart = 0;
  }
  {
    static ResourceProfiler::Counter* timer = ResourceProfiler::counter("VcfLineRecordHelper::sort");
    ResourceProfiler::Timer t(timer);
    std::sort(records.begin(), records.end(), vcfRecordLess);
  }
  for (const VcfLineRecord& r : records) handle->write(r.line, static_cast<size_t>(r.len));
  handle->flush();
  // The position after the flush ends this run and starts the next, so runs of one file adjoin:
  // where positions are plain byte counts, runs of 100 and 50 bytes become {0, 100} and {100,
  // 150}.
  int64_t position = handle->seek(0, SEEK_CUR);
  runs[currentPath].push_back({runStart, position});
  runStart = position;
  if (!vcfMergeOneFilePerWorker()) {
    closeFile();
    runStart = 0;
  }
  for (char* b : blocks) free(b);
  blocks.clear();
  records.clear();
  total = 0;
  block = nullptr;
  used = capacity = 0;
}

void VcfLineRecordHelper::finish() {
  spill();
  closeFile();
}

void readVcfHeaderFile(const std::string& path, VCFHeader& header) {
  std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(path.c_str(), "r"));
  if (!in) throw RuntimeError(err_msg("Failed to open file %s: %s", path.c_str(), strerror(errno)));
  header.read(in.get());
  if (in->error()) throw RuntimeError(err_msg("Failed to read file %s: %s", path.c_str(), in->error_text()));
  in->close();
}

void mergeVcfTempFiles(const std::string& name, const std::vector<Contig>& contigs, const VcfRunTable& runs,
                       const char* outputPath, VCFHeader* header, int threads, thread_coop* pool,
                       bool intermediate) {
  // Segments: one clone of each file's handle per range.
  std::vector<std::unique_ptr<VcfHandle>> files, segments;
  for (const auto& [path, ranges] : runs) {
    files.emplace_back(new VcfHandle(name, &contigs, path));
    for (const auto& [from, to] : ranges) {
      // Runs of one file are read at the same time, so every range needs a reader with its own
      // position.
      segments.emplace_back(files.back()->clone());
      segments.back()->setRange(from, to);
    }
  }
  VCFWriter w(name);
  w.intermediate = intermediate;
  w.open(outputPath);
  if (pool) w.setThreadCoop(pool);
  w.index->setContigs(contigs);
  if (header) {
    w.writeHeader(*header);
  } else if (!runs.empty()) {
    VCFHeader h;
    readVcfHeaderFile(runs.begin()->first, h);
    w.writeHeader(h);
  }

  const int groups = threads > 3 ? threads / 2 : 1;
  const int n = static_cast<int>(segments.size());
  // Rounds up, so all runs are covered: 10 runs in 4 groups give size 3, hence 3, 3, 3 and 1. With
  // 5 runs the size is 2, and the fourth group stays empty and is skipped.
  const int size = (n - 1) / groups + 1;
  std::vector<std::unique_ptr<AsyncAggregateVcfRecordStream>> streams;
  std::vector<VcfRecordStream::iterator> tops;
  for (int g = 0; g < groups; g++) {
    std::vector<VcfHandle::iterator> cursors;
    for (int i = g * size; i < std::min((g + 1) * size, n); i++) {
      auto c = std::make_shared<VcfHandle::FetchState>(segments[static_cast<size_t>(i)].get());
      // AggregateVcfRecordStream needs cursors that hold a record, so empty runs are left out.
      if (c->fill())
        cursors.push_back(c);
      else
        c->release();
    }
    if (g * size >= n) continue;
    streams.emplace_back(new AsyncAggregateVcfRecordStream(new AggregateVcfRecordStream(cursors), true));
    streams.back()->start();
    // Made after start(), since its constructor already fetches the first record.
    tops.push_back(std::make_shared<VcfRecordStream::FetchState>(streams.back().get()));
  }
  const bool skip = vcfMergeSkipWrite();
  std::priority_queue<VcfRecordStream::iterator, std::deque<VcfRecordStream::iterator>,
                      decltype(&vcf_record_stream_iterator_cmp)>
      heap(&vcf_record_stream_iterator_cmp);
  for (auto& t : tops)
    if (t->current) heap.push(t);
  int current = -1;
  auto end_contig = [&] {
    VCFWriter::Result r;
    w.endContig(&r);
    GenomeIndex::ContigIndex* ci = r.ci;
    r.ci = nullptr;
    w.index->addContigIndex(ci);
  };
  while (!heap.empty()) {
    VcfRecordStream::iterator top = heap.top();
    const VcfLineRecord& rec = *top->current;
    if (rec.contig != current) {
      if (current >= 0) end_contig();
      w.beginContig(contigs[static_cast<size_t>(rec.contig)].name);
      current = rec.contig;
    }
    if (!skip) {
      if (w.fp->write(rec.line, static_cast<size_t>(rec.len)) != rec.len)
        throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath, strerror(errno)));
      // A POS 0 record is indexed from position 0.
      uint32_t begin = rec.pos > 0 ? static_cast<uint32_t>(rec.pos - 1) : 0u;
      // Half-open and 0-based: POS 100 with ref_len 3 is added as 99 to 102.
      w.cache.add(begin, begin + static_cast<uint32_t>(std::max(rec.ref_len, 1)));
    }
    // The cursor leaves the heap before it advances, because advancing changes the record by which
    // the heap orders it.
    heap.pop();
    if (top->next()) heap.push(top);
  }
  tops.clear();
  streams.clear();
  if (current >= 0) end_contig();
  w.close();
}

void mergeVcfTempFileList(const std::string& name, const std::vector<Contig>& contigs,
                          const std::vector<std::string>& paths, const char* outputPath, VCFHeader* header,
                          int threads, thread_coop* pool, bool intermediate) {
  VcfRunTable runs;
  // The range {0, -1} is the whole file. A path listed twice gets two ranges, and its records come
  // out twice.
  for (const std::string& p : paths) runs[p].push_back({0, -1});
  mergeVcfTempFiles(name, contigs, runs, outputPath, header, threads, pool, intermediate);
}
