// Read streams: cursor, orders, BamStream and the read-ahead stream.

#include "readdata/readstream.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "base/coop.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"

// ---------------------------------------------------------------------------
// Cursor and hand-over

bool read_stream_hand_over(bam1_t*& to, bam1_t& from) {
  // A null target gets a zeroed record, which then swaps into the source. False means that
  // allocation failed, and the source is then unchanged.
  if (!to) {
    to = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    if (!to) return false;
  }
  // Swapping exchanges the data blocks without copying, and the source inherits the target's old
  // block for later reuse.
  std::swap(*to, from);
  return true;
}

ReadStream::FetchState::FetchState(ReadStream* s) : stream(s), rec(nullptr), source(-2) {
  // The first record is read on construction, so the cursor is already positioned. A null stream
  // marks the end, which an empty input reaches right here.
  if (!fetch()) clear();
}

ReadStream::FetchState::~FetchState() { bam1_free(rec); }

void ReadStream::FetchState::clear() {
  bam1_free(rec);
  rec = nullptr;
  stream = nullptr;
}

bool ReadStream::FetchState::fetch() {
  if (!stream) return false;
  return stream->read(rec, source) != 0;
}

void ReadStream::FetchState::next() {
  // Calling this after the end does nothing, since clear has dropped the stream.
  if (stream && !fetch()) clear();
}

// ---------------------------------------------------------------------------
// Orders

namespace {

// The tag is shared by the whole process, so it must be set before a sort and left alone until
// that sort ends.
std::atomic<uint16_t> g_tag_less_tag{0};

// strcmp over a value that must end inside its record's data block: the
// block's end counts as the terminator.
int bounded_strcmp(const uint8_t* a, const uint8_t* a_end, const uint8_t* b, const uint8_t* b_end) {
  for (;;) {
    int ca = a < a_end ? *a : 0;
    int cb = b < b_end ? *b : 0;
    if (ca != cb) return ca - cb;
    if (ca == 0) return 0;
    ++a;
    ++b;
  }
}

}  // namespace

void BamTagLess::setTag(const char tag[2]) {
  // Both characters go into one 16-bit value, so a reader never sees half of a new tag: "NM" is
  // stored as 0x4D4E.
  uint16_t v = static_cast<uint16_t>(static_cast<uint8_t>(tag[0]) | static_cast<uint8_t>(tag[1]) << 8);
  g_tag_less_tag.store(v, std::memory_order_release);
}

void BamTagLess::getTag(char out[2]) {
  uint16_t v = g_tag_less_tag.load(std::memory_order_acquire);
  out[0] = static_cast<char>(v & 0xff);
  out[1] = static_cast<char>(v >> 8);
}

bool BamTagLess::operator()(const bam1_t* a, const bam1_t* b) const {
  char tag[2];
  getTag(tag);
  const uint8_t* ta = bam1_aux_find(a, tag);
  const uint8_t* tb = bam1_aux_find(b, tag);
  // Records with the tag come before those without it, and two records that both lack it compare
  // as equal.
  if (!ta || !tb) return ta && !tb;
  // The added 1 steps over the type byte; the rest is compared as text whatever that type is.
  int r = bounded_strcmp(ta + 1, a->data + a->data_len, tb + 1, b->data + b->data_len);
  if (r != 0) return r > 0;
  int n = strcmp(bam1_qname(a), bam1_qname(b));
  bool a_first = n < 0 || (n == 0 && (a->core.flag & BAM_FREAD1));
  return !a_first;
}

// ---------------------------------------------------------------------------
// BamStream

int BamStream::readHeader() { return handle->readHeader(); }

const bam_header_t* BamStream::header() { return handle->header; }

int BamStream::read(bam1_t*& b) {
  int r = handle->bam_read1(b);
  // Errors leave as exceptions, so callers see only 1 for a record and 0 for the end.
  if (r < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s off %ld\n", handle->path.c_str(), handle->errorText(),
                               static_cast<long>(handle->tell())));
  if (r == 0) return 0;
  bam1_remove_pg(b);
  return 1;
}

// ---------------------------------------------------------------------------
// AsyncReadStream

AsyncReadStream::BamBuffer::BamBuffer()
    : capacity(kSlots), count(0), cursor(0), budget(kBudget), bytes(0), records(kSlots), sources(kSlots, 0) {
  // Zeroed records have null data pointers, which lets the destructor free each slot whether or
  // not it was ever filled.
  for (bam1_t& r : records) memset(&r, 0, sizeof(r));
}

AsyncReadStream::BamBuffer::~BamBuffer() {
  for (bam1_t& r : records) {
    free(r.data);
    r.data = nullptr;
  }
}

namespace {

int32_t round_up_pow2(int32_t n) {
  // Subtracting 1 first keeps exact powers as they are: 1000 becomes 1024 and 1024 stays 1024.
  // Values of 1 or less give 1.
  uint32_t v = n > 1 ? static_cast<uint32_t>(n) - 1 : 0;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return static_cast<int32_t>(v + 1);
}

}  // namespace

AsyncReadStream::AsyncReadStream(ReadStream* in, thread_coop* p)
    : pool(p), current(nullptr), closing(false), inner(in) {
  // With two buffers, one can be filled while the reader drains the other.
  spare.push_back(new BamBuffer());
  spare.push_back(new BamBuffer());
  // Without a pool the first fill runs inside this constructor and may throw. The destructor
  // doesn't run for an object that failed to construct, so the buffers are freed here.
  try {
    prefetch();
  } catch (...) {
    for (BamBuffer* b : spare) delete b;
    throw;
  }
}

AsyncReadStream::~AsyncReadStream() {
  // A fill that failed after the reader gave up (it reads to the end or
  // closes first otherwise, and then sees the failure) has no one to tell:
  // the reader is leaving for a failure of its own.
  if (pending.valid()) pending.wait();
  assert(closing || data.empty());
  // Once no fill is running, each buffer belongs to exactly one of spare, data and current, so
  // nothing is deleted twice.
  for (BamBuffer* b : spare) delete b;
  for (BamBuffer* b : data) delete b;
  spare.clear();
  data.clear();
  delete current;
  current = nullptr;
}

int AsyncReadStream::readHeader() { return inner->readHeader(); }

const bam_header_t* AsyncReadStream::header() { return inner->header(); }

void AsyncReadStream::waitPending() {
  if (!pending.valid()) return;
  // The future is moved out before get, so a failure is raised once and pending is already empty
  // if it throws.
  std::future<void> f = std::move(pending);
  f.get();  // rethrows what the fill raised
}

void AsyncReadStream::prefetch() {
  if (pool) {
    // Waiting for the previous fill keeps at most one running, so the inner stream is never read
    // by two threads at once.
    waitPending();
    pending = pool->submit([this] { run(); });
  } else {
    run();
  }
}

void AsyncReadStream::close() {
  // The fill under way reads the inner stream, which in a merge tree is a
  // lower read-ahead stream: it ends before the inner stream is closed.
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A running fill sees this flag after finishing its present buffer and stops there; read then
    // returns 0.
    closing = true;
  }
  // The failure is held back so that the inner stream is closed in any case, and is raised
  // afterwards.
  std::exception_ptr failure;
  try {
    waitPending();
  } catch (...) {
    failure = std::current_exception();
  }
  inner->close();
  if (failure) std::rethrow_exception(failure);
}

void AsyncReadStream::run() {
  // A failure of the inner stream leaves the fill (the reader's wait for it
  // rethrows it); the buffers it held go back to the spare list.
  std::deque<BamBuffer*> taken;
  BamBuffer* held = nullptr;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The fill takes all spare buffers in one step and works on them without the lock, which is
      // held again only to queue each result.
      taken.swap(spare);
    }
    while (!taken.empty()) {
      BamBuffer* buf = taken.front();
      taken.pop_front();
      held = buf;
      buf->count = 0;
      buf->bytes = 0;
      if (buf->budget > 0) {
        while (buf->count < buf->capacity) {
          bam1_t* slot = &buf->records[buf->count];
          int src = 0;
          if (inner->read(slot, src) <= 0) break;
          buf->sources[buf->count] = src;
          // A slot keeps a block up to twice its data, or up to 1023 bytes for small records. With
          // 600 bytes of data in a 4096-byte block the limit is 1200, so it shrinks to 1024. If
          // realloc fails, the larger block remains valid and in use.
          int32_t keep = slot->data_len > 511 ? 2 * slot->data_len : 1023;
          if (slot->m_data > keep) {
            int32_t cap = round_up_pow2(slot->data_len);
            void* p = realloc(slot->data, static_cast<size_t>(cap));
            if (p) {
              slot->data = static_cast<uint8_t*>(p);
              slot->m_data = cap;
            }
          }
          buf->count += 1;
          buf->bytes += 32 + slot->data_len;
          if (buf->bytes >= buf->budget) break;
        }
      }
      // Slots beyond the filled ones give up their data blocks, so a short fill doesn't hold on to
      // memory from earlier records.
      for (int i = buf->count; i < buf->capacity; ++i) {
        bam1_t& r = buf->records[i];
        if (!r.data) break;
        free(r.data);
        r.data = nullptr;
        r.data_len = 0;
        r.m_data = 0;
      }
      // Stopping with both free slots and unused budget means the inner stream had no more
      // records.
      const bool ended = buf->count < buf->capacity && buf->bytes < buf->budget;
      // Empty buffers are never queued, so any buffer the reader takes has at least one record.
      if (buf->count == 0) {
        held = nullptr;
        delete buf;
        buf = nullptr;
      }
      bool stop;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (buf) data.push_back(buf);
        held = nullptr;
        stop = ended || closing;
      }
      if (stop) {
        for (BamBuffer* b : taken) delete b;
        taken.clear();
        break;
      }
    }
  } catch (...) {
    // A buffer already queued has been cleared from held, so only those this fill still owns
    // return to the spare list.
    std::lock_guard<std::mutex> lock(mutex);
    if (held) spare.push_back(held);
    for (BamBuffer* b : taken) spare.push_back(b);
    throw;
  }
}

int AsyncReadStream::read(bam1_t*& b, int& source) {
  for (;;) {
    if (current && current->cursor < current->count) {
      bam1_t& slot = current->records[current->cursor];
      // The slot receives the caller's previous record in exchange, whose data block a later fill
      // can reuse.
      if (!read_stream_hand_over(b, slot)) throw std::bad_alloc();
      source = current->sources[current->cursor];
      current->cursor += 1;
      return 1;
    }
    if (current) {
      std::lock_guard<std::mutex> lock(mutex);
      // The drained buffer goes back before another fill is scheduled, so that fill has something
      // to work with.
      spare.push_back(current);
      current = nullptr;
    }
    if (pending.valid()) {
      bool empty;
      {
        std::lock_guard<std::mutex> lock(mutex);
        empty = data.empty();
      }
      // The reader blocks only when no filled buffer is queued. If the queue is still empty after
      // the wait, the input has ended.
      if (empty) {
        if (pool) pool->help(0);
        waitPending();
      }
    }
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (data.empty() || closing) {
        current = nullptr;
        return 0;
      }
      current = data.front();
      data.pop_front();
      current->cursor = 0;
      // Taking the last queued buffer starts the next fill while this one is being read. This can
      // also happen after the end, so the inner stream must keep returning 0 once it has done so.
      schedule = data.empty();
    }
    if (schedule) prefetch();
  }
}

// ---------------------------------------------------------------------------
// Hierarchy shape

void read_stream_groups(const char* rs_grp, int workers, int& groups, int& fanin) {
  if (rs_grp) {
    // "8/4" gives 8 groups with fan-in 4, and "8" alone gives fan-in 2. Text that isn't a number
    // parses as 0, which becomes 1 group; a fan-in of 0 is passed on as it is.
    long g = strtol(rs_grp, nullptr, 10);
    groups = g < 1 ? 1 : (g > (1 << 20) ? (1 << 20) : static_cast<int>(g));
    const char* slash = strchr(rs_grp, '/');
    if (slash) {
      long s = strtol(slash + 1, nullptr, 10);
      fanin = s < 0 ? 0 : (s > (1 << 20) ? (1 << 20) : static_cast<int>(s));
    } else {
      fanin = 2;
    }
  } else {
    // Without a setting there is one group per worker, and one group when there are no workers.
    groups = workers < 1 ? 1 : workers;
    fanin = 2;
  }
}

const char* read_stream_rs_grp_first() {
  const char* v = getenv("rs_grp");
  // A copy of its own for each caller, kept for the life of the process.
  return v ? strdup(v) : nullptr;
}

size_t read_stream_pool_workers(thread_coop* pool) { return pool ? pool->workers.size() : 0; }
