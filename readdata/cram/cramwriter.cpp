// The CRAM writers, their index builder and the CRAM output opener.

#include "readdata/cram/cramwriter.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <system_error>

#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/runfiles.h"
#include "readdata/BamIndex.h"
#include "readdata/BamIndexHelper.h"
#include "readdata/cram/cram.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/fahandle.h"
#include "readdata/filehandle.h"
#include "readdata/outputfile.h"

namespace {

// Takes a base-10 number option out of the map; def when absent.
int64_t take_number(WriterOptions& options, const char* key, int64_t def) {
  auto it = options.find(key);
  if (it == options.end()) return def;
  int64_t v = strtoll(it->second.c_str(), nullptr, 10);
  options.erase(it);
  return v;
}

// Drops an output that is not finished: its index builder and the files
// under its temporary names.
void drop_output(CramIndexHelper*& indexBuilder, OutputFile*& output) {
  delete indexBuilder;
  indexBuilder = nullptr;
  if (output) output->discard();
  delete output;
  output = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CramData

void CramData::clear() {
  for (cram_container* c : containers) cramf_free_container(c);
  containers.clear();
  entries.clear();
}

// ---------------------------------------------------------------------------
// CramIndexHelper

CramIndexFormat cram_index_output_format(const char* value) {
  CramIndexFormat f;
  if (!value || !strcasecmp(value, "BOTH")) return f;
  if (!strcasecmp(value, "CRAI")) {
    f.bai = false;
  } else if (!strcasecmp(value, "BAI")) {
    f.crai = false;
  } else if (!strcasecmp(value, "NONE")) {
    f.crai = f.bai = false;
  } else {
    throw InvalidArgument(err_msg("Unknown env %s val %s\n", "CRAM_INDEX_OUTPUT_FORMAT", value));
  }
  return f;
}

namespace {

const CramIndexFormat& env_index_format() {
  static const CramIndexFormat f = cram_index_output_format(std::getenv("CRAM_INDEX_OUTPUT_FORMAT"));
  return f;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

CramIndexHelper::CramIndexHelper(const std::string& cramPath, int32_t refs, const char* indexName, OutputFile* out)
    : path(cramPath), nRef(refs), output_(out) {
  if (indexName) {
    const std::string name = indexName;
    if (ends_with(name, ".bai")) {
      baiPath = name;
    } else if (ends_with(name, ".crai")) {
      craiPath = name;
    } else if (!name.empty()) {
      throw InvalidArgument(err_msg("Invalid cram index file name %s\n", indexName));
    }
  } else {
    const CramIndexFormat& f = env_index_format();
    if (f.crai) craiPath = path + ".crai";
    if (f.bai) baiPath = path + ".bai";
  }
  if (!craiPath.empty()) {
    errno = 0;
    const std::string at = output_ ? output_->addIndex(craiPath) : craiPath;
    crai_ = iohc_open_gzip(at.c_str(), "wb");
    if (!crai_)
      throw RuntimeError(err_msg("Failed to open file %s, %s\n", craiPath.c_str(),
                                 errno ? std::strerror(errno) : " Out of memory"));
  }
  if (!baiPath.empty()) {
    baiTemp_ = output_ ? output_->addIndex(baiPath) : baiPath;
    bai_ = new BamIndex(baiPath.c_str(), nRef);
    baiBuilder_ = new CraiBaiBuilder(bai_);
  }
}

CramIndexHelper::~CramIndexHelper() {
  if (crai_) iohc_close(crai_);
  delete baiBuilder_;
  delete bai_;
}

void CramIndexHelper::merge(const BamIndexBaseHelper&, int32_t, uint64_t, int) {
  throw RuntimeError("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::mergeAll(const BamIndexBaseHelper&, uint64_t) {
  throw RuntimeError("CramIndexHelper::merge not implemented");
}

int CramIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t, uint64_t offset, const char*) {
  addEntry({tid, static_cast<int64_t>(beg), static_cast<int64_t>(end - beg), static_cast<int64_t>(offset >> 16), 0, 0});
  return 0;
}

void CramIndexHelper::addEntry(const CraiEntry& e) {
  entries.push_back(e);
  if (entries.size() >= 1024) flushEntries();
}

void CramIndexHelper::dropBai() {
  delete baiBuilder_;
  baiBuilder_ = nullptr;
  bai_->status = -2;
  bai_->saveOnClose = 0;
  bai_->close();
  delete bai_;
  bai_ = nullptr;
  if (output_) output_->skipIndex(baiTemp_);
}

void CramIndexHelper::flushEntries() {
  for (const CraiEntry& e : entries) {
    if (crai_) {
      char line[128];
      int n = std::snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.ref_id, static_cast<int>(e.start + 1), static_cast<int>(e.span),
                            static_cast<long>(e.container_offset), static_cast<int>(e.slice_offset),
                            static_cast<int>(e.slice_size));
      errno = 0;
      if (iohc_write(line, 1, static_cast<size_t>(n), crai_) != n)
        throw RuntimeError(err_msg("Failed to write to file %s, %s\n", craiPath.c_str(),
                                   std::strerror(errno ? errno : EIO)));
    }
    if (baiBuilder_) {
      if (e.container_offset != lastContainer_) {
        ordinal_ = 0;
        lastContainer_ = e.container_offset;
        lastSlice_ = e.slice_offset;
      } else if (e.slice_offset != lastSlice_) {
        ++ordinal_;
        lastSlice_ = e.slice_offset;
      }
      lastVoffset_ = (static_cast<uint64_t>(e.container_offset) << 16) + static_cast<uint64_t>(ordinal_);
      uint32_t beg = static_cast<uint32_t>(e.start);
      if (baiBuilder_->add(e.ref_id, beg, beg + static_cast<uint32_t>(e.span), lastVoffset_) == -2)
        dropBai();
    }
  }
  entries.clear();
}

void CramIndexHelper::finish(uint64_t, int) {
  flushEntries();
  if (crai_) {
    IOHandle* h = crai_;
    crai_ = nullptr;
    errno = 0;
    if (iohc_close(h) != 0)
      throw RuntimeError(err_msg("Failed to write to file %s, %s\n", craiPath.c_str(),
                                 std::strerror(errno ? errno : EIO)));
  }
  if (baiBuilder_) {
    baiBuilder_->finish(lastVoffset_ + 1);
    delete baiBuilder_;
    baiBuilder_ = nullptr;
    std::unique_ptr<BamIndex> idx(bai_);
    bai_ = nullptr;
    if (output_) {
      // Saved at the temporary name; errors name the index itself.
      idx->saveOnClose = 0;
      idx->close();
      idx->save(baiTemp_.c_str(), baiPath.c_str());
    } else {
      idx->close();
    }
  }
}

// ---------------------------------------------------------------------------
// Opening

namespace {

// The CRAM write options of a writer's option map as option text.
std::string option_text(const WriterOptions& options) {
  std::string text;
  for (auto& [k, v] : options) {
    if (!text.empty()) text += ',';
    text += k + "=" + v;
  }
  return text;
}

}  // namespace

CRAMImpl* openCramOutput(const std::string& path, FAHandle* reference, const WriterOptions& options,
                         const bam_header_t* header, bool writeHeader, IOHandle* stream) {
  // CRAM keeps the header text up to its first NUL: one with more text
  // after a NUL would not read back (NULs that only pad its end are fine).
  if (header && header->text) {
    size_t n = header->l_text;
    while (n > 0 && header->text[n - 1] == '\0') --n;
    if (std::memchr(header->text, '\0', n)) {
      delete stream;
      throw RuntimeError(err_msg("Failed to write to %s: %s\n", path.c_str(),
                                 "the SAM header text has a NUL byte inside a line"));
    }
  }
  if (!stream && path == "-") stream = new POSIXIOHandle(1, 1);
  std::unique_ptr<CRAMImpl> out(stream ? new CRAMImpl(stream, path.c_str()) : new CRAMImpl(path.c_str()));
  out->open("w");
  if (reference) out->setReference(reference);
  const std::string text = option_text(options);
  if (!text.empty()) out->setOptions(text.c_str());
  if (!header) return out.release();
  out->setHeader(const_cast<bam_header_t*>(header));
  if (writeHeader && out->writeHeader() < 0)
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", out->path.c_str(), out->errorText()));
  out->header = nullptr;
  return out.release();
}

namespace {

// Opens a writer's whole output: with `immediate`, the file under its
// temporary name (standard output for "-") and, with `index`, its index
// builder (indexFile names the index; empty: beside the file); then the CRAM
// stream, writing the header when `writeHeader`. On failure nothing stays
// open, the file is discarded and output and indexBuilder are null.
CRAMImpl* openWriterOutput(const std::string& path, FAHandle* reference, const WriterOptions& options,
                           const bam_header_t* header, bool immediate, bool writeHeader, bool index,
                           const std::string& indexFile, OutputFile*& output, CramIndexHelper*& indexBuilder) {
  IOHandle* stream = nullptr;
  try {
    if (immediate && path != "-") {
      output = new OutputFile(path);
      stream = IOHandle::open(output->path().c_str(), "w");
      if (!stream) throw RuntimeError(err_msg("Failed to open %s: %s\n", path.c_str(), strerror(errno)));
    }
    if (index) {
      // A stream has no index unless one is named.
      const char* given = !indexFile.empty() ? indexFile.c_str() : runfiles::isStream(path) ? "" : nullptr;
      indexBuilder = new CramIndexHelper(path, header ? header->n_targets : 0, given, output);
    }
    IOHandle* s = stream;
    stream = nullptr;
    return openCramOutput(path, reference, options, header, writeHeader, s);
  } catch (...) {
    delete stream;
    drop_output(indexBuilder, output);
    throw;
  }
}

}  // namespace

namespace {

// The reason an encoding task failed, as the writer's failure text: the
// exception's message without its "Error: " and its newline.
std::string encodeFailure(const Exception& e) {
  std::string s = e.what();
  if (s.compare(0, 7, "Error: ") == 0) s.erase(0, 7);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// CramWriter's encoding ring

// One container on its way through the pool.
struct CramWriter::Block {
  std::future<void> future;
  cram_file* fd = nullptr;
  cram_container* c = nullptr;
  // 0 good; the encoder's negative result; -2 when writing failed.
  std::atomic<int32_t> status{0};
  std::atomic<bool> finished{false};  // the encoding task has ended
  int64_t bidx = 0;
  int sysErrno = 0;        // errno of a failed write
  std::string writeError;  // or the message of the exception it raised
  std::string encodeError;  // why the encoding failed (empty: the encoder's status)
};

// A trial container on the pool.
struct CramWriter::Trial {
  cram_container* c = nullptr;
  bool sizeLimit = false;
  int32_t status = 0;
  std::string error;  // why the encoding failed (empty: the encoder's status)
  std::atomic<bool> claimed{false};  // a thread has started the encoding
  std::atomic<bool> finished{false};
  cram_file* fd = nullptr;
  thread_coop* pool = nullptr;

  // Encodes the container unless another thread has started; true when
  // this call ran it.
  bool run() {
    if (claimed.exchange(true)) return false;
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("cram::encode_container");
    int32_t st;
    {
      ResourceProfiler::Timer timer(ctr);
      // A failure goes to the thread that settles the trial.
      try {
        st = cramf_encode_container(fd, c);
      } catch (const Exception& e) {
        error = encodeFailure(e);
        st = -1;
      } catch (...) {
        st = -1;
      }
    }
    status = st;
    finished = true;
    pool->wake();
    return true;
  }
};

// Up to `size` containers encode at once; a finished one waits in slot
// (number mod size) until every container before it is written. Whoever
// finishes the container that is next writes it and every finished one
// after it: a slot is emptied before its block is written and `next`
// moves only after the write, so one thread writes at a time and the
// containers reach the file in the order they were cut.
class CramWriter::thread_coop_data {
 public:
  thread_coop_data(thread_coop* p, const Sink& s)
      : pool(p), sink(s), size(std::max<int>(1, std::min<int>(static_cast<int>(p->workers.size()), 32))),
        blocks(new Block[static_cast<size_t>(size)]), slots(new std::atomic<Block*>[static_cast<size_t>(size)]) {
    for (int i = 0; i < size; ++i) {
      slots[i].store(nullptr);
      freeList.push_back(&blocks[i]);
    }
  }

  // Sends container c (its metrics already set) to the pool.
  void dispatch(Block* b, cram_file* fd, cram_container* c, int64_t bidx) {
    b->fd = fd;
    b->c = c;
    b->status = 0;
    b->finished = false;
    b->bidx = bidx;
    b->sysErrno = 0;
    b->writeError.clear();
    b->encodeError.clear();
    b->future = pool->submit([this, b] { encode(b); });
    pending.push_back(b);
  }

  // The encoding task.
  void encode(Block* b) {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("cram::encode_container");
    int st;
    {
      ResourceProfiler::Timer timer(ctr);
      // A failure goes to the writer's thread, which settles the block.
      try {
        st = cramf_encode_container(b->fd, b->c);
      } catch (const Exception& e) {
        b->encodeError = encodeFailure(e);
        st = -1;
      } catch (...) {
        st = -1;
      }
    }
    if (st < 0) {
      b->status = st;
    } else {
      slots[b->bidx % size].store(b);
      write();
    }
    b->finished = true;
    pool->wake();
  }

  // Writes finished containers while the next one is there.
  void write() {
    for (;;) {
      const int64_t n = next.load();
      const int slot = static_cast<int>(n % size);
      Block* b = slots[slot].exchange(nullptr);
      if (!b) return;
      if (b->bidx != n) {
        assert(b->bidx > n && "b->bidx > bidx");
        assert(b->bidx % size == slot && "b->bidx % size == slot");
        slots[slot].store(b);
        // The writer of container n may have looked at this slot while the
        // block was out of it: look again once it has moved on.
        if (next.load() == n) return;
        continue;
      }
      if (b->status < 0) return;
      errno = 0;
      int r;
      try {
        r = CramWriter::writeContainer(sink, b->c);
      } catch (const Exception& e) {
        // An index write failed: the writer's thread reports it.
        b->writeError = e.what();
        r = -1;
      }
      b->c = nullptr;  // freed or kept by the writer
      if (r < 0) {
        b->sysErrno = errno;
        b->status = -2;
        return;
      }
      // Once next moves on, the block may be reused: it is not read again.
      const int64_t old = next.fetch_add(1);
      assert(old == n && "oidx == bidx");
      (void)old;
      pool->wake();
    }
  }

  // Waits until b's task has ended and b is written or failed. Returns b's
  // status; with skipWrite a block that could not be written (an earlier one
  // failed) is only waited for.
  int32_t settle(Block* b, bool skipWrite) {
    // Waiting, the caller runs queued tasks: its own containers among them.
    pool->help_until([b] { return b->finished.load(); });
    b->future.get();
    if (b->status < 0 || skipWrite) return b->status;
    write();
    pool->help_until([this, b] { return next.load() > b->bidx || b->status.load() < 0; });
    return b->status;
  }

  // The oldest pending block, settled, for reuse (null: none pending).
  Block* retire() {
    if (pending.empty()) return nullptr;
    Block* b = pending.front();
    pending.pop_front();
    settle(b, broken);
    return b;
  }

  // Settles every pending block, whatever failed, and frees what was not
  // written. False when a container failed or the ring was broken; code
  // and text then describe the first failure seen here (text empty: the
  // writer reported it before).
  bool drain(int& code, std::string& text) {
    bool failed = false;
    while (!pending.empty()) {
      Block* b = pending.front();
      pending.pop_front();
      if (settle(b, broken || failed) < 0 && !failed) {
        failed = true;
        block_error(b, code, text);
      }
      if (b->c) cramf_free_container(b->c);
      b->c = nullptr;
    }
    return !failed && !broken;
  }

  // The error code and text of a block that failed.
  static void block_error(const Block* b, int& code, std::string& text) {
    if (b->status != -2) {
      code = 512;
      text = b->encodeError.empty() ? "Failed to encode container" : b->encodeError;
    } else if (!b->writeError.empty()) {
      code = EIO;
      text = b->writeError;
    } else if (b->sysErrno) {
      code = b->sysErrno;
      text = strerror(b->sysErrno);
    } else {
      code = 256;
      text = "Failed to flush container";
    }
  }

  thread_coop* pool;
  const Sink sink;
  const int size;
  std::unique_ptr<Block[]> blocks;
  std::deque<Block*> pending;
  std::vector<Block*> freeList;
  std::unique_ptr<std::atomic<Block*>[]> slots;
  std::atomic<int64_t> next{0};
  bool broken = false;  // a container failed: later ones are not written
};

// ---------------------------------------------------------------------------
// CramData

struct CramData::Tail {
  std::unique_ptr<CramWriter::thread_coop_data> ring;
  std::unique_ptr<CRAMImpl> out;
  std::shared_ptr<FAHandle> reference;  // the reference the encoding tasks read
};

CramData::~CramData() {
  try {
    complete();
  } catch (const Exception&) {
  }
  clear();
}

void CramData::complete() {
  if (!tail) return;
  std::unique_ptr<Tail> t(tail);
  tail = nullptr;
  int code = 0;
  std::string text;
  const bool good = t->ring->drain(code, text);
  t->ring.reset();
  const bool closed = t->out->close() == 0;
  if (good && !closed) text = t->out->errorText();
  const std::string path = t->out->path;
  t->out.reset();
  t->reference.reset();
  if (!good || !closed)
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", path.c_str(),
                               text.empty() ? "Failed to encode container" : text.c_str()));
}

// ---------------------------------------------------------------------------
// CramWriter

CramWriter::CramWriter(const std::string& p, FAHandle* ref, const WriterOptions& opts) : ReadWriter(p, opts) {
  if (ref) {
    reference = new FAHandle(*ref);
    referenceHold_.reset(reference, [](FAHandle* r) {
      CramRef::release(r);
      delete r;
    });
  }
  basesPerContainer = take_number(options, "bases_per_container", basesPerContainer);
  rawBytesPerContainer = take_number(options, "raw_bytes_per_container", rawBytesPerContainer);
  auto it = options.find("output_index_file");
  if (it != options.end()) {
    indexFile = it->second;
    options.erase(it);
  }
  auto m = options.find("multi_ref_per_slice");
  if (m != options.end()) multiRefPerSlice = static_cast<int32_t>(strtol(m->second.c_str(), nullptr, 10));
  // The codec always gets the writer's value, so its automatic mode runs
  // only when asked for.
  options["multi_ref_per_slice"] = std::to_string(multiRefPerSlice);
}

CramWriter::~CramWriter() {
  // Encoding tasks still running use the output: they end first.
  try {
    dropRing();
  } catch (const Exception&) {
  }
  if (out) {
    // Not finished by done(): nothing is put in place.
    out->close();
    delete out;
  }
  drop_output(indexBuilder, output);
  referenceHold_.reset();
  reference = nullptr;
}

void CramWriter::open(const char* p, const bam_header_t* h, int wh, int mi) {
  writeHeader = wh;
  makeIndex = mi;
  header = h;
  immediate = wh != 0;
  outputPath = p ? p : path;
  lastRef = -2;
  adopted = 0;
  blockCounter = 0;
  hookResult = 0;
  bases = rawBytes = 0;
  // A fresh ring: container numbers start again at 0.
  dropRing();
  pending.reset(new CramData());
  delete data;
  data = nullptr;
  out = openWriterOutput(outputPath, reference, options, h, immediate, immediate, immediate && mi, indexFile, output,
                         indexBuilder);
  cramf_set_container_hook(out->codecFile(), &CramWriter::containerHook, this);
  startRing();
}

CramWriter::Sink CramWriter::sink() const {
  Sink s;
  s.out = out;
  s.store = pending.get();
  s.index = indexBuilder;
  s.immediate = immediate;
  s.keepEntries = makeIndex || !immediate;
  return s;
}

void CramWriter::startRing() {
  if (!pool || pool->workers.empty()) return;
  ring = new thread_coop_data(pool, sink());
  // Every container on the pool, trial or not, compresses the blocks of a
  // slice that share no block or trial record at once on the pool: threads
  // with nothing else to do (while the first containers of a piece wait
  // for its trial, and at the end of the run) take them up. The pointer
  // stays the same while any container encodes.
  out->codecFile()->pool = pool;
}

int CramWriter::fail(int code, const char* text) {
  errorCode = code;
  errorMessage = text;
  return -1;
}

int CramWriter::failErrno(int err) {
  if (err) return fail(err, strerror(err));
  return fail(256, "Failed to flush container");
}

int CramWriter::write(bam1_t* b) {
  if (!out) return fail(EBADF, strerror(EBADF));
  if (b->core.tid != lastRef) {
    if (!multiRefPerSlice) {
      int r = flush();
      if (r < 0) return r;
    }
    lastRef = b->core.tid;
  }
  hookResult = 0;
  const int r = out->write(b);
  bases += b->core.l_qseq;
  rawBytes += b->data_len + 56;
  if (hookResult < 0) return hookResult;
  if (r < 0) return fail(out->error(), out->errorText());
  cram_container* c = cramf_current_container(out->codecFile());
  if (bases >= basesPerContainer || rawBytes >= rawBytesPerContainer || (c && cramf_container_full(c)))
    return flush();
  return r;
}

int CramWriter::containerHook(void* self, cram_container* c) {
  auto* w = static_cast<CramWriter*>(self);
  w->hookResult = w->flushContainer(c);
  return w->hookResult;
}

int CramWriter::flush() {
  cram_file* fd = out->codecFile();
  cram_container* c = cramf_current_container(fd);
  if (!c) return 0;
  cramf_detach_container(fd);
  return flushContainer(c);
}

int CramWriter::flushContainer(cram_container* c) {
  static ResourceProfiler::Counter* flushCtr = ResourceProfiler::counter("CramWriter::flush");
  static ResourceProfiler::Counter* encodeCtr = ResourceProfiler::counter("cram::encode_container");
  ResourceProfiler::Timer timer(flushCtr);
  cram_file* fd = out->codecFile();
  const bool sizeLimit = bases >= basesPerContainer || rawBytes >= rawBytesPerContainer;
  bases = rawBytes = 0;
  if (trial && (trial->finished.load() || held.size() >= static_cast<size_t>(ring->size))) {
    const int r = settleTrial();
    if (r < 0) {
      cramf_free_container(c);
      return r;
    }
  }
  if (ring && adopted == 0) {
    if (trial) {
      held.emplace_back(c, sizeLimit);
      return 0;
    }
    return startTrial(c, sizeLimit);
  }
  if (ring) return toRing(c);
  // Without a pool each container is encoded here; once a container's
  // compression choices were adopted, each starts from a copy of them.
  if (adopted > 0) cramf_share_metrics(fd, c);
  {
    ResourceProfiler::Timer encodeTimer(encodeCtr);
    if (cramf_encode_container(fd, c) < 0) {
      cramf_free_container(c);
      return fail(512, "Failed to encode container");
    }
  }
  if (adopted == 0 && cramf_adopt_metrics(fd, c, sizeLimit) == 0) ++adopted;
  errno = 0;
  if (writeContainer(sink(), c) < 0) return failErrno(errno);
  return 0;
}

int CramWriter::toRing(cram_container* c) {
  cram_file* fd = out->codecFile();
  if (ring->broken) {
    cramf_free_container(c);
    return -1;
  }
  Block* b = nullptr;
  if (!ring->freeList.empty()) {
    b = ring->freeList.back();
    ring->freeList.pop_back();
  } else {
    b = ring->retire();
    const int32_t st = b->status;
    if (st < 0) {
      ring->broken = true;
      if (b->c) cramf_free_container(b->c);
      b->c = nullptr;
      ring->freeList.push_back(b);
      failBlock(b);
      cramf_free_container(c);
      return st;
    }
  }
  // Each container on the pool starts from a copy of the adopted choices.
  cramf_share_metrics(fd, c);
  ring->dispatch(b, fd, c, blockCounter++);
  return 0;
}

int CramWriter::startTrial(cram_container* c, bool sizeLimit) {
  auto t = std::make_shared<Trial>();
  t->c = c;
  t->sizeLimit = sizeLimit;
  t->fd = out->codecFile();
  t->pool = pool;
  try {
    // The task holds the trial: it may run after the writer has done it.
    pool->submit([t] { t->run(); });
  } catch (...) {
    cramf_free_container(c);
    throw;
  }
  trial = std::move(t);
  return 0;
}

int CramWriter::settleTrial() {
  std::shared_ptr<Trial> t = std::move(trial);
  trial.reset();
  // A trial no thread has taken yet runs here; one that runs elsewhere is
  // waited for running queued tasks (its block compressions among them).
  if (!t->run()) pool->help_until([&t] { return t->finished.load(); });
  cram_file* fd = out->codecFile();
  int r = 0;
  if (t->status < 0) {
    cramf_free_container(t->c);
    r = fail(512, t->error.empty() ? "Failed to encode container" : t->error.c_str());
  } else {
    if (cramf_adopt_metrics(fd, t->c, t->sizeLimit) == 0) ++adopted;
    errno = 0;
    if (writeContainer(sink(), t->c) < 0) r = failErrno(errno);
  }
  std::deque<std::pair<cram_container*, bool>> later;
  later.swap(held);
  while (!later.empty()) {
    auto [c, limit] = later.front();
    later.pop_front();
    if (r < 0) {
      cramf_free_container(c);
    } else if (adopted > 0) {
      r = toRing(c);
    } else if (!trial) {
      r = startTrial(c, limit);
    } else {
      held.emplace_back(c, limit);
    }
  }
  return r;
}

void CramWriter::dropTrial() {
  if (trial) {
    std::shared_ptr<Trial> t = std::move(trial);
    trial.reset();
    // Not started: it never will be. Started: it ends first.
    if (t->claimed.exchange(true)) pool->help_until([&t] { return t->finished.load(); });
    cramf_free_container(t->c);
  }
  for (auto& h : held) cramf_free_container(h.first);
  held.clear();
}

int CramWriter::writeContainer(const Sink& sink, cram_container* c) {
  CramData& store = *sink.store;
  cram_file* fd = sink.out->codecFile();
  // Pieces always keep their entries: the final file's index is made of them.
  if (sink.keepEntries) sink.out->queueIndexEntries(c, store.entries);
  errno = 0;
  if (cramf_write_container(fd, c, !sink.immediate) < 0) {
    const int e = errno;
    if (sink.immediate) cramf_free_container(c);
    else store.containers.push_back(c);
    errno = e;
    return -1;
  }
  if (sink.immediate) {
    cramf_free_container(c);
    if (sink.index) {
      for (const CraiEntry& e : store.entries) sink.index->addEntry(e);
      store.entries.clear();
    }
  } else {
    store.containers.push_back(c);
  }
  return 0;
}

int CramWriter::failBlock(const Block* b) {
  int code = 0;
  std::string text;
  thread_coop_data::block_error(b, code, text);
  return fail(code, text.c_str());
}

void CramWriter::dropRing() {
  dropTrial();
  if (!ring) return;
  std::unique_ptr<thread_coop_data> r(ring);
  ring = nullptr;
  // Every task ends before the ring goes, whatever failed.
  int code = 0;
  std::string text;
  const bool drained = r->drain(code, text);
  if (out) out->codecFile()->pool = nullptr;
  if (!drained) {
    if (!text.empty()) fail(code, text.c_str());
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", out ? out->path.c_str() : outputPath.c_str(),
                               errorText()));
  }
}

void CramWriter::setAsync(thread_coop* p) {
  // A trial under way is written first.
  int r = 0;
  while (trial && r == 0) r = settleTrial();
  dropRing();
  if (r < 0)
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", out ? out->path.c_str() : outputPath.c_str(),
                               errorText()));
  pool = p;
  startRing();
}

int CramWriter::done() {
  int r = 0;
  if (out && ring) {
    // The last container may start a trial; the containers held behind a
    // trial need its choices. Both are settled before the piece goes.
    r = flush();
    while (trial) {
      const int s = settleTrial();
      if (r == 0) r = s;
    }
  }
  if (out && !immediate && ring) {
    // A piece: its last containers are encoded and written on the pool
    // while the caller goes on; the join completes it.
    if (r == 0) r = flush();
    if (r == 0 && !ring->broken) {
      auto* d = pending.release();
      pending.reset(new CramData());
      d->tail = new CramData::Tail;
      d->tail->ring.reset(ring);
      ring = nullptr;
      d->tail->out.reset(out);
      out = nullptr;
      d->tail->reference = referenceHold_;
      data = d;
      return 0;
    }
  }
  if (out) {
    if (r == 0) r = flush();
    try {
      dropRing();
    } catch (const Exception&) {
      // The container that failed reported it; the output is dropped.
      out->close();
      delete out;
      out = nullptr;
      drop_output(indexBuilder, output);
      throw;
    }
    if (indexBuilder) {
      for (const CraiEntry& e : pending->entries) indexBuilder->addEntry(e);
      pending->entries.clear();
    }
    if (r == 0 && out->close() < 0) r = fail(out->error(), out->errorText());
    delete out;
    out = nullptr;
  }
  if (r < 0) {
    drop_output(indexBuilder, output);
    return r;
  }
  if (indexBuilder) {
    std::unique_ptr<CramIndexHelper> b(indexBuilder);
    indexBuilder = nullptr;
    b->finish();
  }
  if (output) {
    std::unique_ptr<OutputFile> o(output);
    output = nullptr;
    o->finish();
  }
  if (!immediate) {
    data = pending.release();
    pending.reset(new CramData());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// PartRemover

void PartRemover::remove(const std::string& path) {
  if (!started && !stopped) {
    try {
      worker = std::thread([this] { run(); });
      started = true;
    } catch (const std::system_error&) {
      stopped = true;
    }
  }
  if (!started) {
    unlink(path.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(path);
  }
  ready.notify_one();
}

void PartRemover::finish() {
  if (started) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    ready.notify_one();
    worker.join();
    started = false;
    stopped = true;
  }
  if (writeBackFd >= 0) ::close(writeBackFd);
  writeBackFd = -1;
  writingBack = false;
  if (dropCacheFd >= 0) ::close(dropCacheFd);
  dropCacheFd = -1;
}

void PartRemover::dropCache(int fd) {
  // Only before the thread runs: it uses the descriptor without the lock.
  if (started || stopped) {
    if (fd >= 0) ::close(fd);
    return;
  }
  if (dropCacheFd >= 0) ::close(dropCacheFd);
  dropCacheFd = fd;
}

void PartRemover::writeBack(int fd, int64_t stride, int64_t lag) {
  // Only before the thread runs: it uses the descriptor without the lock.
  if (started || stopped) {
    if (fd >= 0) ::close(fd);
    return;
  }
  if (writeBackFd >= 0) ::close(writeBackFd);
  writeBackFd = fd;
  writingBack = fd >= 0;
  writeBackStride = std::max<int64_t>(stride, 1);
  writeBackLag = std::max<int64_t>(lag, 0);
}

void PartRemover::stopWriteBack() {
  std::lock_guard<std::mutex> lock(mutex);
  writingBack = false;
}

namespace {

// Asks for the write-out of the whole pages from *done up to lag bytes
// before the end of the file open at fd, once that is stride bytes or more.
void request_write_back(int fd, int64_t stride, int64_t lag, int64_t* done) {
#ifdef __linux__
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  const int64_t page = 4096;
  const int64_t to = (static_cast<int64_t>(st.st_size) - lag) / page * page;
  if (to - *done < stride) return;
  (void)sync_file_range(fd, *done, to - *done, SYNC_FILE_RANGE_WRITE);
  *done = to;
#else
  (void)fd;
  (void)stride;
  (void)lag;
  (void)done;
#endif
}

}  // namespace

void PartRemover::run() {
  if (dropCacheFd >= 0) {
#ifdef __linux__
    (void)posix_fadvise(dropCacheFd, 0, 0, POSIX_FADV_DONTNEED);
#endif
    ::close(dropCacheFd);
    dropCacheFd = -1;
  }
  int64_t done = 0;  // of the file to write out, asked for so far
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    ready.wait(lock, [this] { return stopping || !queue.empty(); });
    if (queue.empty()) return;
    std::string path = std::move(queue.front());
    queue.pop_front();
    const int fd = writingBack && !stopping ? writeBackFd : -1;
    const int64_t stride = writeBackStride, lag = writeBackLag;
    lock.unlock();
    unlink(path.c_str());
    // Only finish closes the descriptor, once this thread has ended.
    if (fd >= 0) request_write_back(fd, stride, lag, &done);
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& p, FAHandle* ref, int32_t level, const WriterOptions& opts)
    : ParallelReadWriter(p, level, opts), reference(ref) {
  options.erase("bases_per_container");
  options.erase("raw_bytes_per_container");
  auto it = options.find("output_index_file");
  if (it != options.end()) {
    indexFile = it->second;
    options.erase(it);
  }
  auto m = options.find("multi_ref_per_slice");
  if (m == options.end()) options["multi_ref_per_slice"] = "0";
}

ParallelCramWriter::~ParallelCramWriter() {
  try {
    close();
  } catch (const Exception&) {
  }
  if (headerWriter_.joinable()) headerWriter_.join();
  drop_output(indexBuilder, output);
  remover.finish();
}

void ParallelCramWriter::open(const bam_header_t* header) {
  if (headerWriter_.joinable()) headerWriter_.join();
  out = openWriterOutput(path, reference, options, header, true, false, true, indexFile, output, indexBuilder);
  // Putting the joined file in place over an existing one makes the file
  // system write out the whole new file first, while the run waits. When
  // that will happen, the pages go out during the run instead, in strides
  // and behind the appends. Over a new name nothing is asked: there the
  // write-out would only compete with the appends for the file. The
  // replaced file's cached pages are dropped during the run too, so that
  // freeing it does not hold up putting the output in place.
  struct stat st;
  if (output && !output->direct() && lstat(output->target().c_str(), &st) == 0) {
    const int fd = ::open(output->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) remover.writeBack(fd, kWriteBackStride, kWriteBackLag);
    if (S_ISREG(st.st_mode)) {
      const int old = ::open(output->target().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (old >= 0) remover.dropCache(old);
    }
  }
  // The digests of the header's references take a pass over the whole
  // reference; the pieces need neither the digests nor the written header,
  // so the header is written while they are made.
  CRAMImpl* o = out;
  auto writeHeader = [o]() -> std::exception_ptr {
    try {
      if (o->writeHeader() < 0)
        throw RuntimeError(err_msg("Failed to write to %s: %s\n", o->path.c_str(), o->errorText()));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  try {
    headerWriter_ = std::thread([this, writeHeader] { headerError_ = writeHeader(); });
  } catch (const std::system_error&) {
    headerError_ = writeHeader();
    waitHeader();
  }
}

void ParallelCramWriter::waitHeader() {
  if (headerWriter_.joinable()) headerWriter_.join();
  if (!headerError_) return;
  std::exception_ptr e = headerError_;
  headerError_ = nullptr;
  delete out;
  out = nullptr;
  drop_output(indexBuilder, output);
  std::rethrow_exception(e);
}

void ParallelCramWriter::append(Result* result) {
  std::unique_ptr<Result> part(result);
  waitHeader();
  auto* d = dynamic_cast<CramData*>(part->data);
  // The piece file is read only once its last container is in it.
  if (d) d->complete();
  errno = 0;
  std::unique_ptr<IOHandle, int (*)(IOHandle*)> in(iohc_open(part->path.c_str(), "r"), iohc_close);
  if (!in) throw InvalidArgument(err_msg("Failed to open file %s, %s\n", part->path.c_str(), strerror(errno)));
  if (d && out) {
    size_t position = 0;
    for (cram_container* c : d->containers) {
      const int64_t offset = position < d->entries.size() ? d->entries[position].container_offset : -1;
      errno = 0;
      if (out->writeDeferredContainer(c, offset, in.get(), d->entries, position) < 0)
        throw InvalidArgument(err_msg("Failed to merge tmp file %s, %s\n", part->path.c_str(),
                                      strerror(errno ? errno : EIO)));
    }
    for (const CraiEntry& e : d->entries) indexBuilder->addEntry(e);
  }
  in.reset();
  remover.remove(part->path);
}

void ParallelCramWriter::close() {
  // However the close ends, every appended piece is gone when it returns.
  struct Drain {
    PartRemover& r;
    ~Drain() { r.finish(); }
  } drain{remover};
  // The rename writes out the rest; a request now would only race it.
  remover.stopWriteBack();
  waitHeader();
  if (!out) return;
  std::unique_ptr<CRAMImpl> o(out);
  out = nullptr;
  std::unique_ptr<CramIndexHelper> b(indexBuilder);
  indexBuilder = nullptr;
  // The file is closed before its indexes are written: readers warn about
  // an index older than its file.
  if (o->close() < 0) {
    if (output) output->discard();
    delete output;
    output = nullptr;
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", path.c_str(), o->errorText()));
  }
  if (b) b->finish();
  if (output) {
    std::unique_ptr<OutputFile> f(output);
    output = nullptr;
    f->finish();
  }
}
