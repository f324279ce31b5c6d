// Chunk files: temporary BAM files whose records come in chunks, each chunk a
// run of records already sorted in the order of the merge that reads it
// back. A chunk is addressed by the BGZF virtual offsets of its first record
// and of the record after its last, so one file holds many chunks and needs
// no index.
//
//   MultiChunkFileInfo   one chunk file: its path and k >= 2 offsets; chunk i
//                        is [offsets[i], offsets[i + 1])
//   BamChunkImpl         a BAM reader that stops at the end of its chunk
//   MultiChunkStream     all chunks of one file merged into one stream
//   chunk lists          text form of a list of chunk files (".chunks.idx")
//   merge_chunkfiles     many chunk files merged by coordinate into one BAM
//                        (or CRAM) output with its index
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/ReadFileHeader.h"
#include "readdata/bamimpl.h"
#include "readdata/readstream.h"

class thread_coop;

typedef std::pair<std::string, std::vector<unsigned long>> MultiChunkFileInfo;

// End offset of a whole-file entry of a chunk list.
constexpr unsigned long kChunkToEnd = 0x7fffffffffffffffUL;
// Longest path field a chunk list line may hold.
constexpr size_t kChunkListPathMax = 1023;

class BamChunkImpl : public BAMImpl {
 public:
  explicit BamChunkImpl(const char* path);
  ~BamChunkImpl() override;

  // Limits reading to [begin, end) and moves the stream to begin. Throws
  // "Failed to read %s: %s\n" (corrupted or truncated) when the seek fails.
  void seekChunk(uint64_t begin, uint64_t end);
  // A second handle on the same file over a clone of this handle's stream,
  // sharing its header and index, positioned on [begin, end); its read
  // statistics go to this handle. Null when this handle has no stream.
  // Throws "Failed to re-open %s: %s\n".
  BamChunkImpl* reopen(uint64_t begin, uint64_t end);
  // The next record while the position lies below the chunk's end, else 0.
  int bam_read1(bam1_t*& b) override;

  uint64_t chunk_begin;  // 0 until positioned
  uint64_t chunk_end;    // all ones (no bound) until positioned
};

// A handle on path, opened for reading, header read, not yet positioned.
// Throws "Failed to read %s: %s\n" when the header cannot be read.
BamChunkImpl* openChunkFile(const std::string& path);

// The chunks of one chunk file merged in the bam_less order. Records report
// source 0.
template <class bam_less>
class MultiChunkStream : public ReadStream {
 public:
  MultiChunkStream(const MultiChunkFileInfo& info, thread_coop* pool) : mergedHeader(nullptr), stream(nullptr) {
    const std::vector<unsigned long>& offsets = info.second;
    assert(offsets.size() >= 2);
    try {
      BamChunkImpl* h0 = openChunkFile(info.first);
      handles.push_back(h0);
      h0->seekChunk(offsets[0], offsets[1]);
      for (size_t i = 1; i + 1 < offsets.size(); ++i) {
        BamChunkImpl* h = h0->reopen(offsets[i], offsets[i + 1]);
        if (h) handles.push_back(h);
      }
      std::vector<BAMHandle*> first(1, h0);
      mergedHeader = new ReadFileHeader(first, nullptr, 1);
      stream = new HierarchicalReadStream<bam_less>(mergedHeader, handles, pool);
    } catch (...) {
      release();
      throw;
    }
  }
  ~MultiChunkStream() override { release(); }

  void close() override { stream->close(); }
  int readHeader() override { return 0; }
  const bam_header_t* header() override { return handles.empty() ? nullptr : handles[0]->header; }
  int read(bam1_t*& b) override { return stream->read(b); }
  int read(bam1_t*& b, int& source) override {
    source = 0;
    return read(b);
  }

  std::vector<BAMHandle*> handles;              // one per chunk, owned
  ReadFileHeader* mergedHeader;                 // owned
  HierarchicalReadStream<bam_less>* stream;     // owned

 private:
  void release() {
    delete stream;
    stream = nullptr;
    delete mergedHeader;
    mergedHeader = nullptr;
    for (size_t i = handles.size(); i-- > 0;) delete handles[i];
    handles.clear();
  }
};

// One line per chunk: "%s[%d] %ld %ld\n". True on success; failures are
// printed on standard error.
bool writeChunkList(const std::vector<MultiChunkFileInfo>& chunks, const std::string& path);
// Reads a chunk list back, joining the consecutive chunks of one file into
// one entry; a line holding only a path stands for that whole BAM file. A
// path field longer than kChunkListPathMax characters rejects the list.
// True on success; failures are printed on standard error.
bool readChunkList(std::vector<MultiChunkFileInfo>& chunks, const char* path);

// Merges the chunks of every entry by coordinate into output (format "bam"
// in any case: BAM with BAI; anything else: CRAM) with header written and
// the index built, on a private pool of threads (>= 1) workers. With remove
// (and "debug_multichunk" unset) the file of every entry, whole-file and
// skipped entries included, is deleted after a successful merge. Returns the number of records written.
int64_t merge_chunkfiles(const std::string& reference, const std::vector<MultiChunkFileInfo>& chunks,
                         const std::string& output, const bam_header_t* header,
                         const std::map<std::string, std::string>& options, const std::string& format, int threads,
                         bool remove);
