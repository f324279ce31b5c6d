// merge_chunkfiles: the chunks of many chunk files merged by coordinate into
// one output file with its index.

#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/coop.h"
#include "base/exception.h"
#include "readdata/BamChunkImpl.h"
#include "readdata/BamWriter.h"
#include "readdata/blockstream.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"
#include "readdata/readstream.h"

namespace {

// Everything a merge holds, released in the required order whether the merge
// finished or failed.
struct MergeState {
  std::unique_ptr<FAHandle> reference;
  thread_coop pool;
  bool poolStarted = false;
  bool preload = false;
  std::vector<std::vector<BAMHandle*>> files;  // per file: first handle, then its reopened ones
  std::vector<BAMHandle*> all;                 // every chunk handle, in merge order
  ReadFileHeader* merged = nullptr;
  HierarchicalReadStream<BamCoordLess>* stream = nullptr;
  ReadWriter* writer = nullptr;

  // The stream and the writer were both given the pool, so they go first, while its workers still
  // run.
  void releaseStreamAndWriter(bool failed) {
    if (stream && failed) {
      // Stop the read-ahead before the streams go away.
      try {
        // An error from this close is dropped because the caller is about to rethrow the failure
        // that ended the merge.
        stream->close();
      } catch (const std::exception&) {
      }
    }
    delete stream;
    stream = nullptr;
    delete writer;
    writer = nullptr;
  }

  // Must follow releaseStreamAndWriter. Preloading is switched off before the pool it uses is
  // joined, and the handles are deleted after the join. Each file's handles go in reverse, so the
  // reopened ones go before the handle they came from. The reference is released last.
  void releaseRest() {
    if (preload) {
      CramRef::set_preload(nullptr);
      preload = false;
    }
    if (poolStarted) {
      pool.join();
      poolStarted = false;
    }
    for (std::vector<BAMHandle*>& f : files)
      for (size_t i = f.size(); i-- > 0;) delete f[i];
    files.clear();
    all.clear();
    delete merged;
    merged = nullptr;
    if (reference) {
      CramRef::release(reference.get());
      reference.reset();
    }
  }
};

}  // namespace

int64_t merge_chunkfiles(const std::string& reference, const std::vector<MultiChunkFileInfo>& chunks,
                         const std::string& output, const bam_header_t* header,
                         const std::map<std::string, std::string>& options, const std::string& format, int threads,
                         bool remove) {
  const bool debug = getenv("debug_multichunk") != nullptr;
  if (debug) writeChunkList(chunks, output + ".chunks.idx");

  // The read-ahead of the merge runs only on the pool's workers.
  if (threads < 1) threads = 1;

  MergeState st;
  int64_t records = 0;
  try {
    if (!reference.empty()) st.reference.reset(new FAHandle(reference.c_str()));
    for (int i = 0; i < threads; ++i) st.pool.start([] {});
    st.poolStarted = true;

    std::vector<BAMHandle*> vbamh0;
    for (const MultiChunkFileInfo& e : chunks) {
      const std::vector<unsigned long>& off = e.second;
      // n offsets bound n - 1 chunks, so a file with fewer than two offsets has nothing to merge
      // and is not opened.
      if (off.size() < 2) continue;
      st.files.emplace_back();
      BamChunkImpl* h = openChunkFile(e.first);
      st.files.back().push_back(h);
      h->seekChunk(off[0], off[1]);
      st.all.push_back(h);
      vbamh0.push_back(h);
      // Offsets {a, b, c} give two handles: the first one covers a to b and a reopened one covers
      // b to c.
      for (size_t i = 1; i + 1 < off.size(); ++i) {
        BamChunkImpl* r = h->reopen(off[i], off[i + 1]);
        st.files.back().push_back(r);
        st.all.push_back(r);
      }
    }
    // Stops a debug build here; with NDEBUG the same condition raises the error below.
    assert(!vbamh0.empty());
    if (vbamh0.empty()) throw RuntimeError(err_fmt("No chunk file to merge\n"));
    // The merged header is built from the first chunk file alone.
    vbamh0.resize(1);

    st.merged = new ReadFileHeader(vbamh0, nullptr, 1);
    st.stream = new HierarchicalReadStream<BamCoordLess>(st.merged, st.all, &st.pool);

    std::map<std::string, std::string> opts = options;
    // A caller's own value wins. Otherwise the budget grows with the workers: 8 threads give
    // 33554432.
    if (opts.find("async_pool_mem") == opts.end()) {
      char buf[32];
      snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(threads) * 4194304UL);
      opts["async_pool_mem"] = buf;
    }
    st.writer = makeReadWriter(output, st.reference.get(), opts, format.c_str());

    if (!dynamic_cast<BamWriter*>(st.writer)) {
      const char* pre = getenv("cram_ref_preload");
      // The variable decides when it is set, and only a positive number turns preloading on. When
      // it is unset, 16 or more chunks do.
      bool on = pre ? strtol(pre, nullptr, 10) > 0 : st.all.size() > 15;
      if (on) {
        CramRef::set_preload(&st.pool);
        st.preload = true;
      }
    }

    st.writer->open(nullptr, header, 1, 1);
    st.writer->setAsync(&st.pool);

    // No filters or transforms, and -1 selects the default number of blocks in flight. Whether the
    // copy is pipelined depends on the pool's size, so a small `threads` copies on this thread.
    BlockStream copy(st.merged, st.stream, st.writer, {}, {}, BlockStream::kDefaultBlockBytes, -1, &st.pool);
    copy.run();
    records = copy.recordCount();
  } catch (...) {
    st.releaseStreamAndWriter(true);
    st.releaseRest();
    throw;
  }
  st.releaseStreamAndWriter(false);
  st.releaseRest();

  // Inputs are removed only after the copy succeeded and every handle on them is gone; a failure
  // rethrows above and keeps them. Debug mode keeps them too, since the chunk list it wrote refers
  // to them.
  if (!debug && remove)
    for (const MultiChunkFileInfo& e : chunks) unlink(e.first.c_str());
  return records;
}
