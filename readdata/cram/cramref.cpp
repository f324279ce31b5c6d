/*
 * Hands out pointers to reference bases read through an FAHandle and keeps the bases cached.
 * CramRef::get finds or reads a range entry in ranges_, or, for whole references and under
 * preload, goes to get_full, where loaders fill one full-length buffer per contig and callers wait
 * until their part is in. Clones have their own reader and ranges but send whole-reference
 * requests to their parent. cache_mutex_ guards the entries and queue_mutex_ the loaders' queue. A
 * range pointer is held until unref, and eviction passes over entries whose refCount is not zero.
 */
#include "readdata/cram/cramref.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/fahandle.h"

namespace {

// Process-wide registries; never destroyed, so the exit lines can read them.
std::mutex& instance_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<FAHandle*, CramRef*>& instances() {
  static auto* m = new std::map<FAHandle*, CramRef*>;
  return *m;
}
std::mutex& stats_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, CramRef::Stats>& stats_map() {
  static auto* m = new std::map<std::string, CramRef::Stats>;
  return *m;
}
thread_coop* g_pool = nullptr;

// An unset or empty variable gives def. Other text is read as decimal up to the first character
// that does not fit, so "12k" gives 12 and "abc" gives 0, not def.
int64_t env_int(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : def;
}

// Totals reach stats_map only from the destructor, so a cache still alive at exit adds nothing to
// these lines.
void print_stats() {
  if (!CramRef::settings().dumpstat) return;
  std::lock_guard<std::mutex> lk(stats_mutex());
  for (auto& [path, s] : stats_map())
    std::fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n",
                 static_cast<long>(s.gets), static_cast<long>(s.get_len), static_cast<long>(s.reads),
                 static_cast<long>(s.read_len), static_cast<long>(s.purges), path.c_str());
}

// Read at start; the exit lines registered once.
const struct Startup {
  Startup() {
    CramRef::settings();
    stats_mutex();
    stats_map();
    std::atexit(print_stats);
  }
} startup;

}  // namespace

CramRef::Settings& CramRef::settings() {
  static Settings s = [] {
    Settings x;
    x.cache_size = env_int("cram_ref_cache_size", 16);
    x.len_min = env_int("cram_ref_cache_len_min", Settings::kLenMin);
    x.total_len_max = env_int("cram_ref_cache_total_len_max", Settings::kTotalLenMax);
    const char* order = std::getenv("cram_ref_cache_evict");
    x.evict_by_position = order && std::strcmp(order, "position") == 0;
    x.preload = static_cast<int>(env_int("cram_ref_preload", 0));
    x.dumpstat = static_cast<int>(env_int("cram_dumpstat", 0));
    return x;
  }();
  return s;
}

CramRef::Stats CramRef::stats_of(const std::string& path) {
  std::lock_guard<std::mutex> lk(stats_mutex());
  auto it = stats_map().find(path);
  return it == stats_map().end() ? Stats{} : it->second;
}

// The lock is held through construction, so two threads asking for the same reader get one cache.
// r refers to the map's own slot, and assigning it registers the new cache.
CramRef* CramRef::instance(FAHandle* reader) {
  std::lock_guard<std::mutex> lk(instance_mutex());
  CramRef*& r = instances()[reader];
  if (!r) r = new CramRef(reader);
  return r;
}

void CramRef::release(FAHandle* reader) {
  CramRef* r = nullptr;
  {
    std::lock_guard<std::mutex> lk(instance_mutex());
    auto it = instances().find(reader);
    if (it == instances().end()) return;
    r = it->second;
    instances().erase(it);
  }
  // Outside the lock: the clones' own readers release theirs on the way.
  delete r;
}

// The pool is looked up when loaders start, so a cache whose slots_ are already filled keeps the
// loaders it has.
void CramRef::set_preload(thread_coop* pool) {
  g_pool = pool;
  settings().preload = pool ? 1 : 0;
}

// The contig vectors and contig_index_ share one numbering, the order getContigs returned, and
// slots_ uses it too. With a null reader they stay empty and lookup throws.
CramRef::CramRef(FAHandle* reader, bool own) : reader_(reader), own_(own) {
  if (reader_) {
    name_ = reader_->getPath();
    std::vector<Contig> contigs;
    std::map<std::string, int> by_name;
    reader_->getContigs(contigs, by_name);
    for (size_t i = 0; i < contigs.size(); ++i) {
      contig_names_.push_back(contigs[i].name);
      contig_lengths_.push_back(contigs[i].length);
      contig_index_[contigs[i].name] = static_cast<int>(i);
    }
  }
}

CramRef::~CramRef() {
  if (reader_) {
    std::lock_guard<std::mutex> lk(stats_mutex());
    // A clone carries its parent's name_, so its counts are added under the same path.
    Stats& s = stats_map()[name_];
    s.gets += stats_.gets;
    s.get_len += stats_.get_len;
    s.reads += stats_.reads;
    s.read_len += stats_.read_len;
    s.purges += stats_.purges;
  }
  if (parent_) {
    std::lock_guard<std::mutex> lk(parent_->cache_mutex_);
    parent_->clones_.erase(this);
  }
  // The set is moved out first so that no lock is held while clones are deleted. Clearing parent_
  // keeps a clone's destructor from locking this object and editing its set.
  std::set<CramRef*> clones;
  {
    std::lock_guard<std::mutex> lk(cache_mutex_);
    clones.swap(clones_);
  }
  for (CramRef* c : clones) {
    c->parent_ = nullptr;
    delete c;
  }
  for (auto& [key, e] : ranges_) {
    if (e->refCount)
      std::fprintf(stderr, "ref %d:%d-%d refcnt %d\n", e->refIndex, static_cast<int>(e->start),
                   static_cast<int>(e->end), e->refCount);
    delete[] e->bases;
    delete e;
  }
  // Loaders write into the buffers of slots_ and copy reader_, so they must have ended before
  // either is freed.
  stop_loaders();
  for (CramRefEntry* e : slots_) {
    if (e) delete[] e->bases;
    delete e;
  }
  if (own_) delete reader_;
}

// The clone owns its copy of the reader, and its range reads take its own reader_mutex_. The
// parent deletes clones that are still registered when it goes.
CramRef* CramRef::clone() {
  auto* c = new CramRef(new FAHandle(*reader_), true);
  c->name_ = name_;
  c->parent_ = this;
  std::lock_guard<std::mutex> lk(cache_mutex_);
  clones_.insert(c);
  return c;
}

void CramRef::lookup(const char* name, int* index, int64_t* length) {
  if (!reader_) throw RuntimeError(err_fmt("CramRef: Missing reference\n"));
  auto it = contig_index_.find(name);
  if (it == contig_index_.end()) throw RuntimeError(err_msg("CramRef: Unknow reference %s\n", name));
  *index = it->second;
  *length = contig_lengths_[static_cast<size_t>(it->second)];
}

const char* CramRef::get(const char* name, int64_t start, int64_t end, bool whole, int64_t* len) {
  int index;
  int64_t length;
  lookup(name, &index, &length);
  // An empty or reversed request becomes one base: start 100 and end 100 ask for [100, 101). The
  // end is then cut to the contig length.
  if (start >= end) end = start + 1;
  end = std::min(end, length);
  if (whole || loaders_started_ || settings().preload) {
    // get_full counts loaded bases from the contig start: with 1000 loaded and start 100, it
    // reports 1000 and the caller gets 900.
    const char* p = get_full(name, start, end, len);
    if (len && p) *len -= start;  // the bases from p on
    return p;
  }
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("CramRef::get");
  // Called per read: timed at every 100th call, as the per-record timers are.
  ResourceProfiler::Timer timer(ctr, ResourceProfiler::kSampled);
  std::lock_guard<std::mutex> lk(cache_mutex_);
  stats_.gets++;
  stats_.get_len += end - start;
  CramRefEntry* hit = nullptr;
  CramRefEntry* partial = nullptr;
  // Entries that start more than the longest entry before the request end
  // before it: neither a hit nor a partial entry, so the search starts after
  // them.
  for (auto it = ranges_.lower_bound(Key{index, start - longest_, INT64_MIN});
       it != ranges_.end() && std::get<0>(it->first) == index && it->second->start <= start; ++it) {
    CramRefEntry* e = it->second;
    if (e->end >= end) {
      hit = e;
      break;
    }
    // Among entries that cover start but not end, the one reaching furthest leaves the least to
    // read.
    if (start < e->end && (!partial || e->end > partial->end)) partial = e;
  }
  CramRefEntry* entry = hit;
  if (!entry) {
    // The extra reference keeps evict from freeing partial before its bases are copied below.
    if (partial) partial->refCount++;
    if (static_cast<int64_t>(ranges_.size()) > settings().cache_size || cachedLength_ > settings().total_len_max)
      evict();
    // Reads at least len_min bases so that later requests nearby can hit, but never past the
    // contig. With length 1000, len_min 300 and a request for [900, 950), the maximum is 300 and
    // the cut leaves e = 100.
    int64_t e = std::min(std::max(settings().len_min, end - start), std::max<int64_t>(length - start, 0));
    char* buf = new char[static_cast<size_t>(std::max<int64_t>(e, 1))];
    int64_t from = start;
    // Only the part partial lacks is read. If it holds [100, 400) and the new range is [350, 650),
    // 50 bases are copied and reading starts at 400, into buf + 50.
    if (partial) {
      std::memcpy(buf, partial->bases + (start - partial->start), static_cast<size_t>(partial->end - start));
      from = partial->end;
      partial->refCount--;
    }
    if (from < start + e) {
      int got;
      {
        std::lock_guard<std::mutex> rl(reader_mutex_);
        got = reader_->getSequence(name, static_cast<Locus>(from), static_cast<Locus>(start + e),
                                   buf + (from - start));
      }
      if (got <= 0) {
        delete[] buf;
        return nullptr;
      }
      stats_.reads++;
      stats_.read_len += got;
    }
    entry = new CramRefEntry;
    entry->refIndex = index;
    entry->start = start;
    entry->end = start + e;
    entry->whole = e == length;
    entry->length = length;
    entry->bases = buf;
    // The key cannot be taken yet: an entry with this start and end would have reached the
    // requested end and been a hit.
    ranges_[Key{index, entry->start, entry->end}] = entry;
    cachedLength_ += e;
    // The search above relies on no entry being longer than longest_. It is not lowered on
    // removal; too large a value only starts the search earlier.
    longest_ = std::max(longest_, e);
  }
  touch(entry);
  entry->refCount++;
  const char* p = entry->bases + (start - entry->start);
  // Callers give back only the pointer, so this records which entry it belongs to.
  handed_.insert({p, entry});
  if (len) *len = entry->end - start;
  return p;
}

// Pointers not found in handed_, such as those from get_full, are ignored.
void CramRef::unref(const char* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lk(cache_mutex_);
  auto it = handed_.find(p);
  if (it == handed_.end()) return;
  CramRefEntry* e = it->second;
  handed_.erase(it);
  // An entry holding a whole contig is freed on its last return; shorter ones stay for reuse until
  // evicted.
  if (--e->refCount == 0 && e->whole) {
    ranges_.erase(Key{e->refIndex, e->start, e->end});
    drop(e);
    cachedLength_ -= e->end - e->start;
    delete[] e->bases;
    delete e;
  }
  if (static_cast<int64_t>(ranges_.size()) > settings().cache_size) evict();
}

// Moves an entry to the newest end of the use list. A fresh entry has no links, so the drop
// changes nothing for it.
void CramRef::touch(CramRefEntry* e) {
  if (e == newest_) return;
  drop(e);
  e->older = newest_;
  if (newest_) newest_->newer = e;
  else oldest_ = e;
  newest_ = e;
}

void CramRef::drop(CramRefEntry* e) {
  if (e->older) e->older->newer = e->newer;
  else if (oldest_ == e) oldest_ = e->newer;
  if (e->newer) e->newer->older = e->older;
  else if (newest_ == e) newest_ = e->older;
  e->older = e->newer = nullptr;
}

// Callers must have checked that refCount is zero, since the bases are freed here. Returns the
// following iterator so that a loop over ranges_ can go on.
std::map<CramRef::Key, CramRefEntry*>::iterator CramRef::remove(std::map<Key, CramRefEntry*>::iterator it) {
  CramRefEntry* e = it->second;
  cachedLength_ -= e->end - e->start;
  stats_.purges++;
  drop(e);
  delete[] e->bases;
  delete e;
  return ranges_.erase(it);
}

// Removal stops once cachedLength_ is within total_len_max, so the number of entries decides only
// when this is called, not how much goes. Entries in use are skipped, and the total may therefore
// stay above the limit.
void CramRef::evict() {
  const int64_t keep = settings().total_len_max;
  if (settings().evict_by_position) {
    for (auto it = ranges_.begin(); it != ranges_.end() && cachedLength_ > keep;)
      it = it->second->refCount ? std::next(it) : remove(it);
    return;
  }
  for (CramRefEntry* e = oldest_; e && cachedLength_ > keep;) {
    // Taken before remove, which frees e.
    CramRefEntry* next = e->newer;
    if (!e->refCount) remove(ranges_.find(Key{e->refIndex, e->start, e->end}));
    e = next;
  }
}

// The buffer has the full contig length from the start, so pointers given out during loading stay
// valid as more arrives. end is the number of bases loaded so far.
CramRefEntry* CramRef::new_entry(int index) {
  auto* e = new CramRefEntry;
  e->name = contig_names_[static_cast<size_t>(index)];
  e->refIndex = index;
  e->length = contig_lengths_[static_cast<size_t>(index)];
  e->bases = new char[static_cast<size_t>(std::max<int64_t>(e->length, 1))];
  e->end = 0;
  return e;
}

void CramRef::queue_push(CramRefEntry* e) {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    if (closed_) return;
    queue_.push_back(e);
  }
  not_empty_.notify_one();
}

// Closing does not discard queued entries: null comes only when the queue is both closed and
// empty.
CramRefEntry* CramRef::queue_pop() {
  std::unique_lock<std::mutex> lk(queue_mutex_);
  not_empty_.wait(lk, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return nullptr;
  CramRefEntry* e = queue_.front();
  queue_.pop_front();
  not_full_.notify_one();
  return e;
}

void CramRef::start_loaders(bool on_pool) {
  slots_.assign(contig_names_.size(), nullptr);
  if (on_pool && g_pool) {
    // Every reference is queued before any of these tasks can run and the
    // queue is closed, so a loader task ends once the queue is empty. A
    // waiter on a pool thread never relies on them: it loads an entry no
    // loader has begun itself (get_full), so a task queued behind the work
    // that needs it cannot hold that work up.
    pool_ = g_pool;
    // Half the workers, at least one: 8 workers give 4 tasks, 1 gives 1.
    size_t n = std::max<size_t>(1, g_pool->workers.size() / 2);
    for (size_t i = 0; i < n; ++i) futures_.push_back(g_pool->submit([this] { loader_task(); }));
  } else {
    int n = std::max(1, settings().preload);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { loader_task(); });
  }
  loaders_started_ = true;
}

// Does nothing once slots_ is filled. get_full calls it with cache_mutex_ held, so a loader that
// pops an entry early waits at its claim until all are queued.
void CramRef::preload_all() {
  if (!slots_.empty()) return;
  std::fprintf(stderr, "CramRef preloads all references\n");
  start_loaders(true);
  for (size_t i = 0; i < slots_.size(); ++i) {
    slots_[i] = new_entry(static_cast<int>(i));
    queue_push(slots_[i]);
  }
  {
    // Closed only after the last push, because queue_push drops entries once closed_ is set.
    std::lock_guard<std::mutex> lk(queue_mutex_);
    closed_ = true;
  }
  not_empty_.notify_all();
}

void CramRef::loader_task() {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("CramRef::get");
  ResourceProfiler::Timer timer(ctr);
  // Each task reads through its own copy, so loaders do not contend for reader_mutex_.
  FAHandle reader(*reader_);
  while (CramRefEntry* e = queue_pop()) {
    {
      // Testing and setting claimed under one lock leaves each entry to a single thread, either a
      // loader or a waiter in get_full.
      std::lock_guard<std::mutex> lk(cache_mutex_);
      if (e->claimed) continue;  // a waiter loads it
      e->claimed = true;
    }
    load_claimed(reader, e);
  }
}

// A failure is stored in the entry and waiters are woken; otherwise they would wait for bases that
// never come.
void CramRef::load_claimed(FAHandle& reader, CramRefEntry* e) {
  try {
    load(reader, e);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lk(cache_mutex_);
      e->error = std::current_exception();
    }
    loaded_.notify_all();
  }
}

// Loads in pieces so that waiters can go on before the whole contig is in. With length 2500 and a
// piece of 1000, end becomes 1000, 2000, then 2500.
void CramRef::load(FAHandle& reader, CramRefEntry* e) {
  const int64_t piece = std::max<int64_t>(1, settings().piece);
  for (int64_t at = 0; at < e->length; at += piece) {
    int64_t to = std::min(at + piece, e->length);
    int got = reader.getSequence(e->name.c_str(), static_cast<Locus>(at), static_cast<Locus>(to), e->bases + at);
    if (got <= 0) throw RuntimeError("Failed to fetch reference " + e->name + ":1-" + std::to_string(e->length));
    {
      std::lock_guard<std::mutex> lk(cache_mutex_);
      stats_.reads++;
      // Raised under the lock and only after the bases are written, so a thread that sees end may
      // read everything below it.
      e->end = to;
      if (to == e->length) fully_loaded_++;
    }
    loaded_.notify_all();
    if (auto* hook = settings().after_piece) hook(to);
  }
  // The loop does not run for an empty contig, yet it must count, or fully_loaded_ could not reach
  // the number of slots.
  if (e->length == 0) {
    std::lock_guard<std::mutex> lk(cache_mutex_);
    fully_loaded_++;
    loaded_.notify_all();
  }
}

void CramRef::stop_loaders() {
  {
    std::lock_guard<std::mutex> lk(queue_mutex_);
    closed_ = true;
  }
  not_empty_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Loader tasks still queued hold this cache: help the pool until each
  // has run (the pool is touched only then: once it has joined, every task
  // has run). Their failures reached the waiters through the entries.
  bool pending = false;
  for (auto& f : futures_) pending = pending || f.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  try {
    wait_each(pending ? pool_ : nullptr, futures_);
  } catch (...) {
  }
  futures_.clear();
}

// Returns as soon as the bases up to end are loaded, even if the rest of the contig is still
// coming. *len is the count loaded from the contig start, not from start.
const char* CramRef::get_full(const char* name, int64_t start, int64_t end, int64_t* len) {
  if (parent_) return parent_->get_full(name, start, end, len);
  int index;
  int64_t length;
  lookup(name, &index, &length);
  end = std::min(end, length);
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("CramRef::get_full");
  ResourceProfiler::Timer timer(ctr, ResourceProfiler::kSampled);
  std::unique_lock<std::mutex> lk(cache_mutex_);
  stats_.gets++;
  stats_.get_len += end - start;
  if (settings().preload) preload_all();
  else if (slots_.empty()) start_loaders(false);
  CramRefEntry*& slot = slots_[static_cast<size_t>(index)];
  if (!slot) {
    slot = new_entry(index);
    queue_push(slot);
  }
  CramRefEntry* e = slot;
  if (fully_loaded_ == slots_.size() && !futures_.empty()) {
    // Every reference is in: collect the loader tasks that have ended (a
    // task still queued is left to stop_loaders; waiting for it here could
    // wait for the very task this thread is running).
    std::vector<std::future<void>> ended;
    for (size_t i = 0; i < futures_.size();) {
      if (futures_[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        ended.push_back(std::move(futures_[i]));
        futures_.erase(futures_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    lk.unlock();
    for (auto& f : ended) f.get();
    lk.lock();
  } else if (pool_ && e->end < end && !e->error && !e->claimed) {
    // No loader task has begun this reference, and one may never run while
    // this thread waits (it may be the pool's only free thread): load it here.
    e->claimed = true;
    // The lock must be released here because load takes cache_mutex_ for each piece.
    lk.unlock();
    {
      FAHandle reader(*reader_);
      load_claimed(reader, e);
    }
    lk.lock();
  } else {
    loaded_.wait(lk, [&] { return e->end >= end || e->error; });
  }
  // A failed load matters only to requests beyond the last good piece; those within the loaded
  // part are still served.
  if (e->end < end && e->error) std::rethrow_exception(e->error);
  if (len) *len = e->end;
  e->refCount++;
  return e->bases + start;
}

const char* cram_ref_get(CramRef* cache, const char* name, int64_t start, int64_t end, bool whole, int64_t* len) {
  if (!cache) throw InvalidArgument(err_fmt("cram needs reference"));
  // Callers pass 1-based inclusive positions and the cache uses 0-based half-open ones, so only
  // start moves: 1 to 10 becomes [0, 10).
  return cache->get(name, start - 1, end, whole, len);
}

void cram_ref_unref(CramRef* cache, const char* p) {
  if (!cache) throw InvalidArgument(err_fmt("cram needs reference"));
  cache->unref(p);
}
