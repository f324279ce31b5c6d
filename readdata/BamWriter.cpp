// BAM output: whole files and pieces with the BAI built on the fly, and the
// ordered appending of pieces behind one header.
#include "readdata/BamWriter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/runfiles.h"
#include "readdata/bamimpl.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/filehandle.h"

namespace {

// Without the option the result is -1, which openBamOutput() turns into a mode without a level.
// Text that is not a number gives 0.
int32_t compression_option(const WriterOptions& options) {
  auto it = options.find("bam_compression");
  return it == options.end() ? -1 : static_cast<int32_t>(strtol(it->second.c_str(), nullptr, 10));
}

// Write-only stream that appends to a caller's string (the header bytes of
// the parallel writer never touch the disk).
class StringSink : public IOHandle {
 public:
  // The string is borrowed and must outlive the sink.
  explicit StringSink(std::string* out) : out(out) { rw_mode = 1; }
  IOHandle* clone() override { return nullptr; }
  IOHandle* open_same_kind(const char*, const char*) override { return nullptr; }
  int close() override { return 0; }
  ssize_t read(void*, size_t) override { return fail(EBADF); }
  ssize_t write(const void* buf, size_t n) override {
    out->append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
  }
  // The one request answered is the query for the current position, which is the length of the
  // string as bytes are only ever appended.
  off_t seek(off_t offset, int whence) override {
    if (offset == 0 && whence == SEEK_CUR) return static_cast<off_t>(out->size());
    return fail(EINVAL);
  }
  ssize_t read_until(void*, size_t, char) override { return fail(EBADF); }
  int flush() override { return 0; }
  off_t size() override { return static_cast<off_t>(out->size()); }

 private:
  std::string* out;
};

// Saves a finished whole-file index at its temporary name (errors name the
// index the user asked for); one that could not be built (close reports it
// under the index's own name) is left out.
void saveIndex(BamIndex& idx, OutputFile& output, const std::string& tempPath, const std::string& indexPath) {
  // The flag is copied and cleared first, so that close() does not write the index under its own
  // name; it is saved below at the temporary one.
  const int32_t save = idx.saveOnClose;
  idx.saveOnClose = 0;
  idx.close();
  if (save && idx.status == 0)
    idx.save(tempPath.c_str(), indexPath.c_str());
  else
    output.skipIndex(tempPath);
}

}  // namespace

// ---------------------------------------------------------------- ReadWriter

ReadWriter::ReadWriter(const std::string& p, const WriterOptions& opts)
    : path(p), compression(compression_option(opts)), options(opts) {}

// Side data that takePieceResult() has not taken over is still owned here.
ReadWriter::~ReadWriter() {
  delete data;
  data = nullptr;
}

void ReadWriter::open(const char*, const bam_header_t*, int, int mi) { makeIndex = mi; }

// ---------------------------------------------------------------- openBamOutput

void openBamOutput(const char* path, const bam_header_t* header, int writeHeader, int compression, BAMImpl** out,
                   const char* indexPath, BamIndex** index, BamIndexHelper** builder, int makeIndex,
                   IOHandle* sink) {
  // A negative level gives plain "w"; a level of 6 gives "w6".
  char mode[16];
  if (compression < 0)
    snprintf(mode, sizeof(mode), "w");
  else
    snprintf(mode, sizeof(mode), "w%d", compression);
  // h owns the handle until the end. *out is set early but is only a borrowed pointer until
  // release(), so the failing paths below reset it to null before h deletes the handle.
  std::unique_ptr<BAMImpl> h;
  if (sink) {
    h.reset(new BAMImpl(sink, path));
  } else if (strcmp(path, "-") == 0) {
    // A descriptor of our own, so that closing the output leaves stdout open.
    int fd = dup(STDOUT_FILENO);
    if (fd < 0) throw RuntimeError(err_msg("Failed to open %s: %s\n", path, strerror(errno)));
    h.reset(new BAMImpl(new POSIXIOHandle(fd, 1), path));
  } else {
    h.reset(new BAMImpl(path));
  }
  if (h->open(mode) < 0) throw RuntimeError(err_msg("Failed to open %s: %s\n", path, h->errorText()));
  *out = h.get();
  // Without a header no index or builder is made, even if makeIndex is set. BamWriter relies on
  // this: a null indexBuilder tells it that it is writing a piece.
  if (!writeHeader || !header) {
    h.release();
    return;
  }
  // The caller's header is lent for this one write and detached again before the result is looked
  // at, so that the handle does not keep it on either path.
  h->setHeader(const_cast<bam_header_t*>(header));
  int r = h->writeHeader();
  h->setHeader(nullptr);
  if (r < 0) {
    *out = nullptr;
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", h->path.c_str(), h->errorText()));
  }
  if (makeIndex) {
    if (!checkBamIndexContigs(header)) {
      *out = nullptr;
      throw RuntimeError(err_fmt("Failed to create bam index, contig length out of range\n"));
    }
    // The position right after the header is the start of the first record and becomes the
    // builder's first offset.
    int64_t start = h->tell();
    if (start < 0) {
      *out = nullptr;
      throw RuntimeError(err_msg("Failed to write to %s: %s\n", h->path.c_str(), h->getStream()->error_text()));
    }
    *index = new BamIndex(indexPath, header->n_targets);
    *builder = new BamIndexHelper(*index, static_cast<uint64_t>(start), true);
  }
  h.release();
}

// ---------------------------------------------------------------- BamWriter

BamWriter::BamWriter(const std::string& p, const WriterOptions& opts) : ReadWriter(p, opts) {}

BamWriter::~BamWriter() { dropOutput(); }

// The builder goes before the index, because its destructor stores a count into it.
void BamWriter::dropOutput() {
  delete indexBuilder;
  indexBuilder = nullptr;
  delete index;
  index = nullptr;
  delete out;
  out = nullptr;
}

void BamWriter::open(const char* p, const bam_header_t* h, int wh, int mi) {
  // Start over: nothing of an earlier output survives.
  dropOutput();
  pool = nullptr;
  pieceData.clear();
  asyncBIData.clear();
  delete data;
  data = nullptr;

  writeHeader = wh;
  makeIndex = mi;
  header = h;
  outputPath = p ? p : path;
  std::string indexPath = outputPath + ".bai";
  // Contigs past what a BAI holds: the file is written without index (said
  // once, by the whole output; its pieces just make none).
  if (mi && h && contigPastBai(h)) {
    if (wh && !inPlace) baiHoldsOutput(h, outputPath);
    // Clearing the member as well keeps write() from collecting entries that no builder would
    // take.
    mi = makeIndex = 0;
  }
  if (!wh || inPlace) {
    // A piece (or a whole intermediate file the run reads back) lives in the
    // temporary directory and is written in place.
    output.discard();
    openBamOutput(outputPath.c_str(), h, wh, compression, &out, indexPath.c_str(), &index, &indexBuilder, mi);
    return;
  }
  auto named = options.find("output_index_file");
  // A stream (standard output, a pipe, a device) has no file beside it to
  // hold an index.
  if (runfiles::isStream(outputPath) && named == options.end()) mi = makeIndex = 0;
  if (mi && named != options.end()) indexPath = named->second;
  output.open(outputPath);
  // The index is written under the temporary name, while indexTarget keeps the name used in error
  // messages.
  indexTemp = mi ? output.addIndex(indexPath) : std::string();
  indexTarget = indexPath;
  IOHandle* sink = nullptr;
  // Unless the output is direct, the bytes go to its temporary path through a stream opened here,
  // and outputPath is still passed on so that errors name the file the user asked for.
  if (!output.direct()) {
    sink = IOHandle::open(output.path().c_str(), "w");
    if (!sink) throw RuntimeError(err_msg("Failed to open %s: %s\n", outputPath.c_str(), strerror(errno)));
  }
  try {
    openBamOutput(outputPath.c_str(), h, wh, compression, &out, indexPath.c_str(), &index, &indexBuilder, mi, sink);
  } catch (...) {
    // A failed opening gives up the temporary output at once instead of leaving it to a later
    // call.
    output.discard();
    throw;
  }
}

int BamWriter::captureError() {
  if (out) {
    errorCode = out->error();
    errorMessage = out->errorText();
  } else {
    errorCode = EBADF;
    errorMessage = strerror(EBADF);
  }
  return -1;
}

int BamWriter::write(bam1_t* b) {
  if (!out) return captureError();
  // First make room, so that the offset taken next is where the record lands.
  out->ensureRoom(static_cast<size_t>(b->data_len) + 36);
  // The entry is made before the write, as the position afterwards would be the end of the record.
  if (makeIndex) {
    const bam1_core_t& c = b->core;
    // A cached end of 0 stands for one not computed yet.
    int32_t end = b->cached_end;
    if (end == 0) end = bam1_end(b);
    addIndexEntry(c.tid, c.pos, end, c.flag);
  }
  if (out->write(b) < 0) return captureError();
  return 0;
}

void BamWriter::addIndexEntry(int32_t tid, int32_t beg, int32_t end, int32_t flags) {
  // With a pool, blocks are compressed out of step with this thread, so the real offset is not
  // known yet. The entry waits under a provisional offset until the block callback translates it.
  if (pool) {
    uint64_t provisional = static_cast<uint64_t>(out->getStream()->virtual_offset());
    asyncBIData.push_back({tid, beg, end, flags, provisional});
  } else {
    pieceData.entries.push_back({tid, beg, end, flags, static_cast<uint64_t>(out->tell())});
  }
  // Entries translated by the block callback are given to the builder here,
  // outside the stream's own calls.
  if (pieceData.entries.size() >= 1024) flushIndex(-1);
}

void BamWriter::blockCallback(void* user, int64_t provisional, int64_t real) {
  BamWriter* w = static_cast<BamWriter*>(user);
  if (w->makeIndex) w->onBlockWritten(provisional, real);
}

// Entries up to a are moved by b - a and passed on. With a = 1000 and b = 1400, entries at 900 and
// 1000 become 1300 and 1400, while one at 1001 waits for a later call. Stopping at the first
// larger offset relies on the queue being in write order.
void BamWriter::onBlockWritten(int64_t a, int64_t b) {
  int64_t delta = b - a;
  while (!asyncBIData.empty() && static_cast<int64_t>(asyncBIData.front().offset) <= a) {
    BamIndexEntry e = asyncBIData.front();
    asyncBIData.pop_front();
    e.offset = static_cast<uint64_t>(static_cast<int64_t>(e.offset) + delta);
    pieceData.entries.push_back(e);
  }
}

int64_t BamWriter::budgetQuery(void* user, int key) {
  // Key 0 asks for the memory budget; other keys get 0.
  if (key != 0) return 0;
  return static_cast<BamWriter*>(user)->memBudget;
}

// Call this after open(), which clears the pool, and before the first record, so that all entries
// go through the provisional queue in order. Without an open output just the budget is stored.
void BamWriter::setAsync(thread_coop* p) {
  auto it = options.find("async_pool_mem");
  memBudget = it == options.end() ? 0 : std::stol(it->second);
  if (!out) return;
  out->setBlockCallback(p, &BamWriter::blockCallback, this, &BamWriter::budgetQuery);
  pool = p;
}

// Gives the waiting entries to the whole-file builder or, for a piece, to a builder of its own. A
// negative end adds entries without closing anything, as addIndexEntry() does after 1024 of them.
void BamWriter::flushIndex(int64_t end) {
  if (!makeIndex) return;
  BamIndexHelper* target = indexBuilder;
  if (!target) {
    // The piece's builder is made late because its reference and first window come from the first
    // record. A piece without records gets none, and one that starts without coordinates gets id
    // -1, for which merge() takes over the count alone.
    if (!pieceData.builder && !pieceData.entries.empty()) {
      const BamIndexEntry& first = pieceData.entries.front();
      pieceData.builder = new BamIndexHelper(first.tid, first.beg);
    }
    target = pieceData.builder;
  }
  if (target) {
    for (const BamIndexEntry& e : pieceData.entries) {
      if (target->bi_add(e.tid, static_cast<uint32_t>(e.beg), static_cast<uint32_t>(e.end), e.flags, e.offset,
                         nullptr) == -2)
        throw RuntimeError(err_fmt("Failed to add read to bam index\n"));
    }
    pieceData.entries.clear();
  }
  // A piece is finished raw, so that its offsets can still be shifted and merged. The whole-file
  // builder is left to doneBam(), which uses another end.
  if (end >= 1 && target && target == pieceData.builder) target->finish(static_cast<uint64_t>(end), 1);
}

int BamWriter::doneBam() {
  if (!out) return 0;
  if (out->flush() < 0) return captureError();
  // The end is taken after the flush, when all records are in blocks, and before close() adds the
  // end-of-file block.
  int64_t end = out->tell();
  if (end < 0) {
    errorCode = out->getStream()->error();
    errorMessage = out->getStream()->error_text();
    return -1;
  }
  if (out->close() < 0) return captureError();
  delete out;
  out = nullptr;
  pool = nullptr;
  // An entry left here would still have a provisional offset; the flush must have brought the
  // callbacks for all blocks.
  assert(asyncBIData.empty() && "asyncBIData.empty()");
  flushIndex(end);
  if (!makeIndex) {
    output.finish();
    return 0;
  }
  if (!indexBuilder) {
    // A piece: its index material goes to the owner.
    BamIndexData* d = new BamIndexData();
    // The owner shifts and merges this material in ParallelBamWriter::append(). The builder
    // pointer is cleared here because the new object now deletes it.
    d->entries.swap(pieceData.entries);
    d->builder = pieceData.builder;
    pieceData.builder = nullptr;
    delete data;
    data = d;
    return 0;
  }
  indexBuilder->applyIndexData(&pieceData, 0);
  pieceData.clear();
  // The whole file ends just past its end-of-file block.
  indexBuilder->finish(((static_cast<uint64_t>(end) >> 16) + BGZFHandle::kEofBlockSize) << 16, 0);
  indexBuilder->done();
  // Deleting the builder stores the number of records without coordinates in the index, so this
  // has to come before saveIndex().
  delete indexBuilder;
  indexBuilder = nullptr;
  std::unique_ptr<BamIndex> idx(index);
  index = nullptr;
  saveIndex(*idx, output, indexTemp, indexTarget);
  output.finish();
  return 0;
}

ReadWriter* makeReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                           const char* format) {
  // The comparison ignores case; a null format, or any other than bam, gives a CRAM writer.
  if (format && strcasecmp(format, "bam") == 0) return new BamWriter(path, options);
  return new CramWriter(path, reference, options);
}

// Moves the side data out of the writer. The pointer must be cleared, or the writer's destructor
// would delete what the result now owns.
ParallelReadWriter::Result* takePieceResult(ReadWriter* w) {
  auto* r = new ParallelReadWriter::Result(w->outputPath, w->data);
  w->data = nullptr;
  return r;
}

// ---------------------------------------------------------------- AsyncFileWriter

AsyncFileWriter::AsyncFileWriter(FILE* f, const std::string& p) : file(f), path(p) {
  // The vector owns the buffers, and the two queues pass plain pointers around. They are all
  // queued as free before the thread starts.
  for (int i = 0; i < kBuffers; ++i) {
    auto b = std::make_unique<Buffer>();
    b->data.reset(new unsigned char[kCapacity]);
    b->capacity = kCapacity;
    freeBuffers.push(b.get());
    buffers.push_back(std::move(b));
  }
  pool.start([this] { run(); });
  running = true;
}

AsyncFileWriter::~AsyncFileWriter() { stop(); }

AsyncFileWriter::Buffer* AsyncFileWriter::acquire() {
  // Waits for a free buffer, which bounds the memory used when reading is faster than writing.
  // Null comes after stop().
  Buffer* b = freeBuffers.pop();
  if (!b) throw RuntimeError(err_msg("Failed to write to file %s, %s\n", path.c_str(), strerror(EPIPE)));
  // A short count is a write that failed in the writer thread, so the error shows up in a later
  // call than the one that submitted the data. The buffer is reset and returned before the throw,
  // which means that finish() will not report it again; append() remembers it in failed.
  if (b->written != b->length) {
    int err = b->error;
    b->length = b->written = 0;
    freeBuffers.push(b);
    throw RuntimeError(err_msg("Failed to write to file %s, %s\n", path.c_str(), strerror(err)));
  }
  return b;
}

void AsyncFileWriter::submit(Buffer* b) { fullBuffers.push(b); }

// Hands back a buffer that was not submitted. Equal lengths keep it from looking like a failed
// write.
void AsyncFileWriter::release(Buffer* b) {
  b->length = b->written = 0;
  freeBuffers.push(b);
}

void AsyncFileWriter::run() {
  while (Buffer* b = fullBuffers.pop()) {
    size_t n = fwrite(b->data.get(), 1, static_cast<size_t>(b->length), file);
    b->written = static_cast<int32_t>(n);
    // A short write need not set errno, so EIO stands in for 0. The loop goes on after a failure,
    // and the buffer carries the error back to the caller.
    if (n != static_cast<size_t>(b->length)) b->error = errno ? errno : EIO;
    freeBuffers.push(b);
  }
}

void AsyncFileWriter::stop() {
  if (!running) return;
  running = false;
  // The null comes behind the buffers already submitted, so these are written before the thread
  // ends.
  fullBuffers.push(nullptr);
  pool.join();
  // This second null ends the loop in finish() and makes a later acquire() throw instead of
  // waiting forever.
  freeBuffers.push(nullptr);
}

void AsyncFileWriter::finish() {
  stop();
  int err = 0;
  // Looks through the returned buffers for failed writes and keeps the first error. It can run to
  // the null because stop() has joined the thread, so no buffer is still on its way.
  while (Buffer* b = freeBuffers.pop())
    if (b->written != b->length && err == 0) err = b->error ? b->error : EIO;
  buffers.clear();
  if (err) throw RuntimeError(err_msg("Failed to write to file %s, %s\n", path.c_str(), strerror(err)));
}

// ---------------------------------------------------------------- ParallelBamWriter

ParallelBamWriter::ParallelBamWriter(const std::string& p, int32_t c, const WriterOptions& opts)
    : ParallelReadWriter(p, c, opts) {}

// Errors of close() are swallowed here, as a destructor must not throw them. A caller that wants
// to know whether the output is complete has to call close() itself.
ParallelBamWriter::~ParallelBamWriter() {
  try {
    close();
  } catch (const Exception&) {
  }
}

void ParallelBamWriter::open(const bam_header_t* header) {
  std::string indexPath = path + ".bai";
  auto it = options.find("output_index_file");
  if (it != options.end()) indexPath = it->second;

  try {
    output.open(path);
    // An empty name tells openHeader() to build no index.
    indexTemp.clear();
    // A stream (standard output, a pipe, a device) has no file beside it to
    // hold an index.
    if ((!runfiles::isStream(path) || it != options.end()) && baiHoldsOutput(header, path))
      indexTemp = output.addIndex(indexPath);
    indexTarget = indexPath;
    openHeader(header, indexPath);
  } catch (...) {
    abandon();
    throw;
  }
}

// The header is compressed in memory; its bytes are those a BAM file of this
// header alone would start with.
void ParallelBamWriter::openHeader(const bam_header_t* header, const std::string& indexPath) {
  std::string bytes;
  BAMImpl* h = nullptr;
  openBamOutput(path.c_str(), header, 1, compression, &h, indexPath.c_str(), &index, &indexBuilder,
                !indexTemp.empty(), new StringSink(&bytes));
  std::unique_ptr<BAMImpl> guard(h);
  if (h->close() < 0) throw RuntimeError(err_msg("Failed to write to %s: %s\n", h->path.c_str(), h->errorText()));
  guard.reset();
  if (bytes.size() < sizeof(eofBlock))
    throw RuntimeError(err_msg("Failed to read file %s, corrupted/truncated file at offset %ld\n", path.c_str(),
                               static_cast<long>(bytes.size())));
  // Closing the in-memory file added an end-of-file block behind the header. It is cut off and
  // kept for close(), and bytesWritten starts at the header's end, where the first piece will lie.
  bytesWritten = static_cast<int64_t>(bytes.size() - sizeof(eofBlock));
  memcpy(eofBlock, bytes.data() + bytesWritten, sizeof(eofBlock));

  if (path == "-") {
    file = stdout;
  } else {
    file = ExitCleanup::fopenForWriting(output.path().c_str());
    if (!file) throw InvalidArgument(err_msg("Failed to open file %s, %s\n", path.c_str(), strerror(errno)));
  }
  for (int64_t done = 0; done < bytesWritten;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(16384, bytesWritten - done));
    if (fwrite(bytes.data() + done, 1, n, file) != n) {
      int err = errno;
      throw InvalidArgument(err_msg("Failed to write to file %s, %s\n", path.c_str(), strerror(err)));
    }
    done += static_cast<int64_t>(n);
  }
  // The thread starts after the header is written, so the two never use the file at the same time
  // and the pieces follow the header.
  writer = new AsyncFileWriter(file, path);
}

void ParallelBamWriter::append(Result* result) {
  // The result is owned from here on and is freed on each way out, including the throws.
  std::unique_ptr<Result> r(result);
  if (!file || failed)
    throw RuntimeError(err_msg("Failed to write to file %s, %s\n", path.c_str(), strerror(EBADF)));
  try {
    // The piece's offsets count from its own start, so they are shifted by the bytes before it,
    // put in the upper 48 bits. With 5000 bytes written, offset 20 becomes 5000 * 65536 + 20 =
    // 327680020. This must happen before bytesWritten grows by the piece.
    if (indexBuilder)
      indexBuilder->applyIndexData(dynamic_cast<BamIndexData*>(r->data), static_cast<uint64_t>(bytesWritten) << 16);

    const char* piece = r->path.c_str();
    int fd = ::open(piece, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw RuntimeError(err_msg("Failed to open file %s: %s\n", piece, strerror(errno)));
    struct FdGuard {
      int fd;
      ~FdGuard() { ::close(fd); }
    } fdGuard{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) throw RuntimeError(err_msg("Failed to get stat for file %s: %s\n", piece, strerror(errno)));
    constexpr off_t kEof = BGZFHandle::kEofBlockSize;
    if (st.st_size < kEof) throw RuntimeError(err_msg("Corrupted file %s\n", piece));
    // A piece whose writer did not finish has no end-of-file block.
    unsigned char tail[kEof];
    if (pread(fd, tail, kEof, st.st_size - kEof) != kEof || memcmp(tail, BGZFHandle::kEofBlock, kEof) != 0)
      throw RuntimeError(err_msg("Corrupted file %s\n", piece));
    // The piece's end-of-file block is left out, since it would otherwise stand in the middle of
    // the output; close() writes a single one.
    int64_t n = st.st_size - kEof;
    bytesWritten += n;
    posix_fadvise(fd, 0, n, POSIX_FADV_SEQUENTIAL);
    int64_t copied = 0;
    while (copied < n) {
      AsyncFileWriter::Buffer* b = writer->acquire();
      int32_t want = static_cast<int32_t>(std::min<int64_t>(b->capacity, n - copied));
      int32_t got = 0;
      while (got < want) {
        ssize_t k = ::read(fd, b->data.get() + got, static_cast<size_t>(want - got));
        if (k < 0 && errno == EINTR) continue;
        // A result of 0 means that the file is now shorter than fstat() said.
        if (k <= 0) {
          // The buffer has to go back to the queue, or the writer would have one fewer from then
          // on.
          writer->release(b);
          throw RuntimeError(err_msg("Failed to read file %s, corrupted/truncated file at offset %ld\n", piece,
                                     static_cast<long>(copied + got)));
        }
        got += static_cast<int32_t>(k);
      }
      b->length = got;
      b->written = 0;
      b->error = 0;
      writer->submit(b);
      copied += got;
    }
    // By now all bytes of the piece are in submitted buffers, so its file is no longer read. After
    // a failure above it stays in place.
    unlink(piece);
  } catch (...) {
    // The index and bytesWritten may already include a piece that was copied in part. Later calls
    // are therefore refused, and close() gives up the output.
    failed = true;
    throw;
  }
}

void ParallelBamWriter::abandon() {
  // The writer goes first: its destructor joins the thread, which may still be using the file
  // closed below. Standard output is flushed but left open.
  if (writer) {
    delete writer;
    writer = nullptr;
  }
  if (file) {
    if (file == stdout)
      fflush(file);
    else
      fclose(file);
    file = nullptr;
  }
  delete indexBuilder;
  indexBuilder = nullptr;
  delete index;
  index = nullptr;
  output.discard();
}

void ParallelBamWriter::close() {
  if (failed) {
    // An incomplete output must not look finished: no end-of-file block,
    // no index.
    bool had = file != nullptr;
    abandon();
    // abandon() has cleared the state, and with the flag down the destructor's own close() does
    // not throw a second time.
    failed = false;
    if (had)
      throw RuntimeError(
          err_msg("Failed to write to file %s, %s\n", path.c_str(), "output incomplete after an earlier failure"));
    return;
  }
  try {
    if (writer) {
      std::unique_ptr<AsyncFileWriter> w(writer);
      writer = nullptr;
      // Waits until the queued pieces are on the stream and throws if one failed; the end-of-file
      // block must come after them.
      w->finish();
    }
    if (file) {
      // Closes the last chunk where the records end, just before the end-of-file block.
      // bytesWritten is a file position, so it is shifted to form a virtual offset.
      if (indexBuilder) indexBuilder->finish(static_cast<uint64_t>(bytesWritten) << 16, 0);
      if (fwrite(eofBlock, 1, sizeof(eofBlock), file) != sizeof(eofBlock))
        throw InvalidArgument(err_msg("Failed to write to file %s, %s\n", path.c_str(), strerror(errno)));
      FILE* f = file;
      // Cleared before closing, so that abandon() does not close the same stream again if this
      // step throws.
      file = nullptr;
      int rc = f == stdout ? fflush(f) : fclose(f);
      // A flush can succeed after an earlier write has failed, so the error flag of standard
      // output is looked at too.
      if (rc != 0 || (f == stdout && ferror(f)))
        throw RuntimeError(err_msg("Failed to close file %s: %s\n", path.c_str(), strerror(errno ? errno : EIO)));
    }
    if (indexBuilder) {
      indexBuilder->done();
      // As in doneBam(), the builder's destructor completes the index, so it runs before the index
      // is saved.
      delete indexBuilder;
      indexBuilder = nullptr;
    }
    if (index) {
      std::unique_ptr<BamIndex> idx(index);
      index = nullptr;
      saveIndex(*idx, output, indexTemp, indexTarget);
    }
    output.finish();
  } catch (...) {
    // A failure at any step gives up the file and its index together, so neither is left without
    // the other.
    abandon();
    throw;
  }
}

// Chooses by the same rule as makeReadWriter(), so that the pieces and the writer that joins them
// agree on the format. The caller owns the result.
ParallelReadWriter* createReadWriter(const std::string& path, FAHandle* reference, const WriterOptions& options,
                                     const std::string& format) {
  if (strcasecmp(format.c_str(), "bam") == 0) return new ParallelBamWriter(path, compression_option(options), options);
  return new ParallelCramWriter(path, reference, compression_option(options), options);
}
