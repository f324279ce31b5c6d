/*
 * Sorts alignment records by coordinate or by name, using part files for what doesn't fit in
 * memory. Each pipe copies its blocks into the buffer of one part; a full buffer is sorted and
 * written as one segment of that part's file. Then merge sorts what is left, keeps it in memory,
 * and joins all segments through two levels of MergeIO into blocks for the next stage. The file
 * readers and mergers fill a back buffer on the pool while their caller uses the front one. Sort
 * keys and comparisons must agree: a smaller key has to mean an earlier record.
 */
#include "driver/braxil/sorter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "base/exitcleanup.h"
#include "base/profiler.h"
#include "base/tempfile.h"
#include "driver/braxil/bamreader.h"
#include "readdata/bgzfhandle.h"

namespace braxil {

namespace {

constexpr uint32_t kMaxRecord = uint32_t(1) << 30;

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

int64_t qname_budget(void* user, int key) {
  return key == 0 ? static_cast<QNameIndexer*>(user)->budget : 0;
}

[[noreturn]] void write_failed(const std::string& path, IOHandle* h) {
  throw RuntimeError(err_msg("Error writing to file %s: %s\n", path.c_str(), h->error_text()));
}

[[noreturn]] void read_failed(const std::string& path, IOHandle* h) {
  throw RuntimeError(err_msg("Error reading from file %s: %s\n", path.c_str(), h->error_text()));
}

[[noreturn]] void read_truncated(const std::string& path) {
  throw RuntimeError(err_msg("Error reading from file %s: truncated\n", path.c_str()));
}

}  // namespace

// Reference ids compare as unsigned, so that -1 comes last, and forward strand goes before
// reverse. The tests go down to the bytes themselves: 0 means identical records, so an unstable
// sort still gives a fixed order.
int compare_coord(const char* a, const char* b) {
  const Core x = load_core(a), y = load_core(b);
  if (x.refID != y.refID) return static_cast<uint32_t>(x.refID) < static_cast<uint32_t>(y.refID) ? -1 : 1;
  if (x.pos != y.pos) return x.pos < y.pos ? -1 : 1;
  if ((x.flag ^ y.flag) & 0x10) return (x.flag & 0x10) ? 1 : -1;
  int c = strcmp(rec_name(a), rec_name(b));
  if (c) return sign(c);
  if (x.flag != y.flag) return x.flag < y.flag ? -1 : 1;
  if (x.mapq != y.mapq) return x.mapq < y.mapq ? -1 : 1;
  if (x.next_refID != y.next_refID)
    return static_cast<uint32_t>(x.next_refID) < static_cast<uint32_t>(y.next_refID) ? -1 : 1;
  if (x.next_pos != y.next_pos) return x.next_pos < y.next_pos ? -1 : 1;
  uint32_t sa = rec_size(a), sb = rec_size(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  return sign(memcmp(a, b, sa));
}

int compare_qname(const char* a, const char* b) {
  int c = strcmp(rec_name(a), rec_name(b));
  if (c) return sign(c);
  int fa = rec_flag(a), fb = rec_flag(b);
  // 0x40 marks the first read of a pair and 0x80 the second: 64 - 128 is negative, so the first
  // read leads, and records with neither bit come before both.
  int ka = fa & 0xC0, kb = fb & 0xC0;
  if (ka != kb) return ka - kb;
  if (fa != fb) return fa - fb;
  return compare_coord(a, b);
}

// Gives the same order as the first two tests of compare_coord. Flipping the top bit maps signed
// positions to unsigned order: -1 becomes 0x7FFFFFFF and 0 becomes 0x80000000.
uint64_t coord_sort_key(const char* body) {
  // refID unsigned, then pos signed.
  return uint64_t(rd_u32(body)) << 32 | (rd_u32(body + 4) ^ 0x80000000u);
}

// The name ab gives 0x6162000000000000. A low byte other than zero means that all eight bytes
// belong to the name, which sort_by_name uses to tell whether to go on. skip must not pass the
// terminator.
uint64_t qname_sort_key(const char* body, size_t skip) {
  // Eight name bytes, big-endian, zero after the terminator.
  const unsigned char* name = reinterpret_cast<const unsigned char*>(rec_name(body)) + skip;
  uint64_t k = 0;
  int i = 0;
  for (; i < 8 && name[i]; ++i) k = k << 8 | name[i];
  return i == 0 ? 0 : k << (8 * (8 - i));
}

void QNameIndexer::start(const std::string&, IOHandle* out, const Header&, thread_coop& pool) {
  budget = static_cast<int64_t>(pool.workers.size()) << 20;
  out->set_async(&pool, nullptr, this, qname_budget);
}

// ---- read-ahead handles ----

ReadAheadIO::ReadAheadIO(thread_coop* p, size_t buffer_size)
    : BufferIOHandle(0, buffer_size), pool(p), back_cap(buffer_size) {}

ReadAheadIO::~ReadAheadIO() {
  wait_task();
  ::free(back);
}

void ReadAheadIO::wait_task() { running.wait(); }

// Called from the subclass constructors and not from the base one, since task() is virtual and
// uses subclass members.
void ReadAheadIO::submit_task() {
  running.submit(*pool, [this] { guarded([this] { task(); }); });
}

void ReadAheadIO::reserve_back(size_t n) {
  if (back && n <= back_cap) return;
  size_t want = std::max(n, back_cap);
  unsigned char* grown = static_cast<unsigned char*>(realloc(back, want));
  if (!grown) throw std::bad_alloc();
  back = grown;
  back_cap = want;
}

// The front buffer is used up, so the two change places and the next task refills the old one,
// which ends the life of record pointers given out before. back_len goes to 0 so that, when no
// task follows, the next call finds nothing.
int ReadAheadIO::fill() {
  wait_task();
  std::swap(buffer, back);
  std::swap(capacity, back_cap);
  cursor = buffer;
  available = back_len;
  back_len = 0;
  if (more()) submit_task();
  return 0;
}

// The returned pointer is past the length word and holds until a later call has to refill; null
// means the end.
const char* ReadAheadIO::next_record() {
  if (available == 0) {
    fill();  // a failing task ends the run with its message
    if (available == 0) return nullptr;
  }
  size_t n = size_t(rd_u32(cursor)) + 4;
  assert(n <= available && "whole records in every buffer");
  const char* body = reinterpret_cast<const char*>(cursor) + 4;
  cursor += n;
  available -= n;
  return body;
}

AsyncIO::AsyncIO(IOHandle* s, int64_t f, int64_t e, thread_coop* p, const std::string& name, size_t buffer_size)
    : ReadAheadIO(p, buffer_size), src(s), first(f), end(e), cur(f), path(name) {
  src->set_buffer_size(1048576);
  if (src->seek(first, SEEK_SET) < 0) read_failed(path, src);
  submit_task();
}

// The task reads through src, so it must be over before src goes; waiting in the base destructor
// alone would be too late.
AsyncIO::~AsyncIO() {
  wait_task();
  delete src;
}

int AsyncIO::close() { return src->close(); }

// Packs whole records into back, starting at cur, until the buffer is full or end is reached. An
// end of INT64_MAX means to read up to the end of the file.
void AsyncIO::task() {
  reserve_back(back_cap);
  size_t w = 0;
  while (cur < end) {
    uint32_t len;
    ssize_t r = read_full(src, &len, 4);
    if (r < 0) read_failed(path, src);
    if (r == 0) {
      // A bounded range must reach its end offset.
      if (end != INT64_MAX) read_truncated(path);
      cur = end;
      break;
    }
    if (r < 4) read_truncated(path);
    if (len > kMaxRecord)
      throw RuntimeError(err_msg("Error reading from file %s: corrupt BAM record\n", path.c_str()));
    size_t n = size_t(len) + 4;
    if (n > back_cap - w) {
      if (w > 0) {
        // The length word has been read already: going back to cur lets the next task start with
        // the whole record.
        if (src->seek(cur, SEEK_SET) < 0) read_failed(path, src);
        break;
      }
      // A record larger than the buffer: the buffer grows to hold it.
      reserve_back(n);
    }
    memcpy(back + w, &len, 4);
    ssize_t got = read_full(src, back + w + 4, len);
    if (got < 0) read_failed(path, src);
    if (static_cast<size_t>(got) != len) read_truncated(path);
    w += n;
    // Asked from the handle instead of adding n, because offsets in a compressed file don't
    // advance by the number of unpacked bytes.
    cur = src->seek(0, SEEK_CUR);
    if (w == back_cap) break;
  }
  back_len = w;
}

MergeIO::MergeIO(std::vector<ReadAheadIO*> in, thread_coop* p, size_t buffer_size, const Indexer* c,
                 const std::string& name)
    : ReadAheadIO(p, buffer_size), inputs(std::move(in)), cmp(c), path(name) {
  submit_task();
}

MergeIO::~MergeIO() {
  wait_task();
  for (ReadAheadIO* h : inputs) delete h;
}

int MergeIO::close() {
  int r = 0;
  for (ReadAheadIO* h : inputs)
    if (h->close() < 0) r = -1;
  return r;
}

// Equal records leave in input order, so ties don't depend on the heap's layout.
bool MergeIO::before(const Entry& x, const Entry& y) const {
  int c = cmp->compare(x.body, y.body);
  return c < 0 || (c == 0 && x.input < y.input);
}

// Replaces the root, so the heap must not be empty. With children 3 and 5 and e = 7, 3 moves to
// the root and 7 takes its slot. The layout matches the std heap functions, which task also uses.
void MergeIO::sift_down(Entry e) {
  // A min-heap by before(): the smaller child moves up until e fits.
  const size_t n = heap.size();
  size_t i = 0;
  for (;;) {
    size_t c = 2 * i + 1;
    if (c >= n) break;
    if (c + 1 < n && before(heap[c + 1], heap[c])) ++c;
    if (!before(heap[c], e)) break;
    heap[i] = heap[c];
    i = c;
  }
  heap[i] = e;
}

void MergeIO::task() {
  auto later = [this](const Entry& x, const Entry& y) { return before(y, x); };
  reserve_back(back_cap);
  // The first task, not the constructor, takes one record from each input, so waiting for the
  // inputs happens on the pool. Empty inputs never enter the heap.
  if (!started) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (const char* body = inputs[i]->next_record()) {
        heap.push_back({body, i});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
    started = true;
  }
  size_t w = 0;
  while (!heap.empty()) {
    Entry top = heap.front();
    size_t n = size_t(rec_size(top.body)) + 4;
    if (n > back_cap - w) {
      // The record stays on top for the next task; its input hasn't moved on, so the body pointer
      // still holds.
      if (w > 0) break;
      reserve_back(n);
    }
    // The copy has to come before next_record below, which may refill the buffer that top.body
    // points into.
    memcpy(back + w, top.body - 4, n);
    w += n;
    if (const char* body = inputs[top.input]->next_record()) {
      // The input's next record takes the top's place and sinks to its own.
      sift_down({body, top.input});
    } else {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
  }
  back_len = w;
}

// Makes at least four groups if n allows, the larger ones last. For n = 10 and num_parts = 4, gs
// and rem are both 2: at i = 4, 4 + 2 * 3 reaches 10, gs becomes 3, and the sizes are 2, 2, 3, 3.
std::vector<size_t> segment_groups(size_t n, size_t num_parts) {
  std::vector<size_t> sizes;
  if (n == 0) return sizes;
  size_t ng = std::min(n, std::max<size_t>(4, num_parts));
  size_t gs = n / ng, rem = n % ng;
  bool grown = false;
  for (size_t i = 0; i < n;) {
    if (!grown && i + rem * (gs + 1) == n) {
      gs += 1;
      grown = true;
    }
    assert(i + gs <= n && "i+gs <= vfh.size()");
    sizes.push_back(gs);
    i += gs;
  }
  return sizes;
}

// ---- Sorter ----

std::string temp_folder() {
  for (const char* var : {"PELMORIX_TMPDIR", "TMPDIR"}) {
    const char* v = getenv(var);
    if (v && *v) return v;
  }
  return "";
}

// Gives only a stem, to which the constructor's call adds a unique ending. Without a temporary
// folder the files go next to the output: out/a.bam gives out/.a.bam.parts and a.bam gives
// ./.a.bam.parts.
std::string part_file_folder(const std::string& output) {
  const std::string job = "/job" + std::to_string(getpid());
  const std::string tmp = temp_folder();
  if (!tmp.empty()) return tmp + job;
  if (output.empty() || output == "-") return "/tmp" + job;
  const size_t slash = output.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "" : output.substr(0, slash);
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  return folder + "/." + name + ".parts";
}

// A part's buffer is made at least as large as a block, because write flushes at most once and
// then copies the whole block.
Sorter::Sorter(Indexer* ix, thread_coop& pool, size_t block_size, size_t num_blocks, size_t num_parts,
               size_t psize, const std::string& output)
    : PipeStage(pool, block_size, num_blocks, num_parts ? num_parts : 1),
      indexer(ix),
      parts(num_parts ? num_parts : 1),
      part_size(std::max(psize, block_size)) {
  write_counter = ResourceProfiler::counter("part_write");
  merge_counter = ResourceProfiler::counter("merge");
  {
    // A folder of this sort alone, made exclusively: sorts that share a
    // temporary folder (with equal process ids in other PID namespaces or on
    // other hosts) never write into or remove each other's part files.
    const std::string stem = part_file_folder(output);
    ExitCleanup::Section section;
    int err = makeRunTempDir(stem, dir);
    if (err)
      throw RuntimeError(err_msg("Failed to create a temporary directory %s: %s\n", (stem + "_XXXXXX").c_str(),
                                 strerror(err)));
    dir_cleanup_id = ExitCleanup::add(dir.c_str(), ExitCleanup::Directory);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    Part& part = parts[i];
    std::string name = std::string(ix->sort_order()) + std::to_string(i);
    {
      ExitCleanup::Section section;
      try {
        part.path = make_temp_file(dir, name, 0);
      } catch (const RuntimeError&) {
        int e = errno;
        throw RuntimeError(
            err_msg("Failed to create temp file %s: %s\n", (dir + "/" + name).c_str(), strerror(e)));
      }
      part.cleanup_id = ExitCleanup::add(part.path.c_str(), ExitCleanup::File);
    }
    IOHandle* raw = IOHandle::open(part.path.c_str(), "w");
    if (!raw) throw RuntimeError(err_msg("Failed to create temp file %s: %s\n", part.path.c_str(), strerror(errno)));
    auto* bgzf = new BGZFHandle(raw, 1);
    part.out = bgzf;
    // Only the merge reads the part files back: the faster level-1 deflate.
    if (bgzf->use_scratch_codec() < 0) throw std::bad_alloc();
    part.out->set_async(&pool, nullptr, nullptr, nullptr);
    // segments holds borders: segment k runs from entry k to entry k + 1, so the list has one
    // entry more than the file has segments.
    part.segments.push_back(0);
    part.buf = static_cast<char*>(calloc(1, part_size));
    if (!part.buf) throw std::bad_alloc();
  }
}

Sorter::~Sorter() {
  // Pipes may still be writing into the parts, so they come to rest first. Files are unlinked
  // before rmdir, which removes only empty folders.
  quiesce();
  for (Part& part : parts) {
    delete part.out;
    ::free(part.buf);
    if (!part.path.empty()) unlink(part.path.c_str());
    ExitCleanup::drop(part.cleanup_id);
  }
  if (!dir.empty()) {
    rmdir(dir.c_str());
    ExitCleanup::drop(dir_cleanup_id);
  }
}

namespace {

// Sorts [b, e), keyed by the eight name bytes from skip on, into the name
// order of ix: by key, then each run of equal keys by the next eight bytes,
// until the names end; records of one name by ix->compare.
void sort_by_name(Sorter::Part::Rec* b, Sorter::Part::Rec* e, size_t skip, const Indexer* ix) {
  using Rec = Sorter::Part::Rec;
  std::sort(b, e, [](const Rec& x, const Rec& y) { return x.key < y.key; });
  for (Rec* r = b; r < e;) {
    Rec* q = r + 1;
    while (q < e && q->key == r->key) ++q;
    if (q - r > 1) {
      if (r->key & 0xff) {
        // No terminator in these bytes: the names go on.
        for (Rec* t = r; t < q; ++t) t->key = qname_sort_key(t->body, skip + 8);
        sort_by_name(r, q, skip + 8, ix);
      } else {
        std::sort(r, q, [ix](const Rec& x, const Rec& y) { return ix->compare(x.body, y.body) < 0; });
      }
    }
    // Keys in the run may have been overwritten for the deeper sort, so the next run starts at q,
    // found before that.
    r = q;
  }
}

}  // namespace

namespace {

// Sorts one run of records whose keys are the name bytes from skip on (name
// order) or the coordinate keys.
void sort_run(Sorter::Part::Rec* b, Sorter::Part::Rec* e, size_t skip, const Indexer* ix) {
  using Rec = Sorter::Part::Rec;
  if (ix->name_key()) {
    sort_by_name(b, e, skip, ix);
    return;
  }
  std::sort(b, e, [ix](const Rec& x, const Rec& y) {
    return x.key != y.key ? x.key < y.key : ix->compare(x.body, y.body) < 0;
  });
}

}  // namespace

void Sorter::Part::sort(const Indexer* ix, thread_coop* pool) {
  size_t common = 0;
  if (ix->name_key() && recs.size() > 1) {
    // Names often share a long prefix (instrument, run, or reference
    // name): the keys then start after the prefix common to the segment,
    // which orders them as the whole names do.
    const char* first = rec_name(recs[0].body);
    common = strlen(first);
    for (size_t k = 1; k < recs.size() && common > 0; ++k) {
      const char* name = rec_name(recs[k].body);
      // A shorter name stops the loop below at its terminator, which differs from the character of
      // first. The names run1:A and run1:B leave common at 5.
      size_t i = 0;
      while (i < common && name[i] == first[i]) ++i;
      common = i;
    }
    if (common > 0)
      for (Rec& r : recs) r.key = qname_sort_key(r.body, common);
  }
  const size_t n = recs.size();
  size_t nb = pool ? std::min<size_t>(pool->workers.size(), 16) : 1;
  if (nb < 2 || n < split_min || n < 64 * nb) {
    sort_run(recs.data(), recs.data() + n, common, ix);
    return;
  }
  // Buckets by key ranges from an even sample of the keys: a key's bucket
  // is the number of splitters at or below it, so equal keys share one and
  // every key of a bucket is below every key of the next. Sorting the
  // buckets one by one then gives the order of sorting the whole.
  std::vector<uint64_t> sample;
  const size_t ns = 64 * nb;  // at most n
  sample.reserve(ns);
  for (size_t i = 0; i < ns; ++i) sample.push_back(recs[i * (n / ns)].key);
  std::sort(sample.begin(), sample.end());
  std::vector<uint64_t> splitters;
  for (size_t b = 1; b < nb; ++b) {
    uint64_t k = sample[b * ns / nb];
    // A repeated splitter would only add an empty bucket, so nb may shrink below.
    if (splitters.empty() || k > splitters.back()) splitters.push_back(k);
  }
  nb = splitters.size() + 1;
  std::vector<size_t> start(nb + 1, 0);
  std::vector<uint8_t> bucket(n);
  for (size_t i = 0; i < n; ++i) {
    // With splitters 10 and 20, key 9 goes to bucket 0, 10 to bucket 1 and 20 to bucket 2.
    size_t b = static_cast<size_t>(std::upper_bound(splitters.begin(), splitters.end(), recs[i].key) - splitters.begin());
    bucket[i] = static_cast<uint8_t>(b);
    ++start[b + 1];
  }
  // Counts become start positions: bucket sizes 3, 0 and 2 give 0, 3, 3, 5.
  for (size_t b = 0; b < nb; ++b) start[b + 1] += start[b];
  scratch.resize(n);
  std::vector<size_t> at(start.begin(), start.end() - 1);
  for (size_t i = 0; i < n; ++i) scratch[at[bucket[i]]++] = recs[i];
  // The buckets are disjoint ranges of scratch, so they can be sorted at the same time without a
  // lock.
  run_claimed(*pool, nb, [&](size_t b) { sort_run(scratch.data() + start[b], scratch.data() + start[b + 1], common, ix); });
  recs.swap(scratch);
}

// last points into buf, which must stay until the merge is over. Swapping with empty vectors gives
// their memory back; clear would keep it.
void Sorter::Part::keep_last(const Indexer* ix, thread_coop* pool) {
  sort(ix, pool);
  last.resize(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) last[i] = recs[i].body;
  std::vector<Rec>().swap(recs);
  std::vector<Rec>().swap(scratch);
}

void Sorter::Part::write(Block* b, const Indexer* ix, size_t cap, thread_coop* pool) {
  // A null block forces the flush. Otherwise a segment ends when the block doesn't fit: with cap
  // 100, len 80 and 30 bytes used, 20 < 30 writes the 80 bytes out first.
  if (!b || cap - len < b->used) {
    sort(ix, pool);
    const size_t nrec = recs.size();
    for (size_t i = 0; i < nrec; ++i) {
      // The sorted records lie all over the buffer: fetch ahead.
      if (i + 8 < nrec) {
        __builtin_prefetch(recs[i + 8].body - 4);
        __builtin_prefetch(recs[i + 8].body + 60);
      }
      const char* body = recs[i].body;
      size_t n = size_t(rec_size(body)) + 4;
      if (out->write(body - 4, n) != static_cast<ssize_t>(n)) write_failed(path, out);
    }
    recs.clear();
    len = 0;
    // The offset after the last record is the end of this segment and the start of the next.
    off_t voff = out->seek(0, SEEK_CUR);
    if (voff < 0) write_failed(path, out);
    segments.push_back(voff);
  }
  if (!b) return;
  const char* p = b->data();
  const char* stop = p + b->used;
  while (p < stop) {
    size_t n = size_t(rd_u32(p)) + 4;
    assert(p + n <= stop && "n == 0");
    memcpy(buf + len, p, n);
    // Key and pointer are taken from the copy in buf, because the block is given back after write
    // returns.
    recs.push_back({ix->sort_key(buf + len + 4), buf + len + 4});
    len += n;
    p += n;
  }
}

void Sorter::operator()(Block* b, size_t pipe) {
  {
    ResourceProfiler::Timer timer(write_counter);
    parts[pipe].write(b, indexer, part_size, coop);
  }
  free(b);
}

void Sorter::merge(BlockStage& next, thread_coop& pool) {
  if (parts.empty()) {
    next.finish();
    return;
  }
  std::vector<ReadAheadIO*> vfh;
  // Every part sorts its last segment on its own pipe, at once, and keeps it
  // in its buffer: the merge reads it from there after the part's file
  // segments, so it never goes through the file.
  for (size_t i = 0; i < parts.size(); ++i)
    pipes[i]->submit([this, i] {
      ResourceProfiler::Timer timer(write_counter);
      parts[i].keep_last(indexer, coop);
    });
  for (size_t i = 0; i < parts.size(); ++i) wait_pipe(i);
  for (size_t i = 0; i < parts.size(); ++i) {
    Part& part = parts[i];
    // Closed before the file is opened for reading, and checked, since writing out buffered data
    // may fail only here.
    if (part.out->close() < 0) write_failed(part.path, part.out);
    delete part.out;
    part.out = nullptr;
    if (part.segments.size() > 1) {
      IOHandle* raw = IOHandle::open(part.path.c_str(), "r");
      if (!raw) throw RuntimeError(err_msg("Failed to open file %s: %s\n", part.path.c_str(), strerror(errno)));
      part.out = new BGZFHandle(raw, -1);
      for (size_t k = 0; k + 1 < part.segments.size(); ++k) {
        // Each segment has its own handle, as the readers run ahead at different places of the
        // file at the same time.
        IOHandle* c = part.out->clone();
        if (!c) throw RuntimeError(err_msg("Failed to open file %s: %s\n", part.path.c_str(), strerror(errno)));
        vfh.push_back(new AsyncIO(c, part.segments[k], part.segments[k + 1], &pool, part.path));
      }
    }
    vfh.push_back(new MemorySegmentIO(&part.last));
  }
  fprintf(stderr, "Merging %zu segs\n", vfh.size());
  std::vector<ReadAheadIO*> groups;
  size_t i = 0;
  // The group merges run as tasks on the pool, each with its own heap, so the top merge has only
  // one input per group to compare.
  for (size_t gs : segment_groups(vfh.size(), parts.size())) {
    std::vector<ReadAheadIO*> members(vfh.begin() + static_cast<long>(i), vfh.begin() + static_cast<long>(i + gs));
    groups.push_back(new MergeIO(std::move(members), &pool, size_t(1) << 24, indexer, "merge"));
    i += gs;
  }
  MergeIO* top = new MergeIO(std::move(groups), &pool, size_t(1) << 24, indexer, "merge");
  {
    ResourceProfiler::Timer timer(merge_counter);
    BlockPacker packer(next);
    while (const char* body = top->next_record()) packer.put(body - 4, size_t(rec_size(body)) + 4);
    packer.flush();
  }
  // Deletes the whole tree of readers through the MergeIO destructors. This must precede the loop
  // below, which frees the buffers that the memory segments read from.
  delete top;
  for (Part& part : parts) {
    ::free(part.buf);
    part.buf = nullptr;
    part.len = 0;
    std::vector<const char*>().swap(part.last);
  }
  next.finish();
}

}  // namespace braxil
