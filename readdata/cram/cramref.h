// The reference cache of the CRAM codec: one per reference reader (clones
// for other threads). Ranges are served from a reference-counted range cache
// with configurable limits; whole references are read in the background by
// loaders and served as soon as the requested prefix is in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "readdata/locus.h"

class FAHandle;
class thread_coop;

struct CramRefEntry {
  std::string name;
  int refIndex = 0;
  bool whole = false;
  int refCount = 0;
  int64_t start = 0;
  int64_t end = 0;  // range: exclusive end; whole reference: bases loaded
  int64_t length = 0;
  char* bases = nullptr;
  std::exception_ptr error;  // whole reference: why its loader gave up (cache mutex)
  bool claimed = false;      // whole reference: a thread has begun loading it (cache mutex)
  // Range entries: neighbours in the order of last use (least recent first).
  CramRefEntry* older = nullptr;
  CramRefEntry* newer = nullptr;
};

class CramRef {
 public:
  // Process-wide settings, read once from the environment.
  struct Settings {
    // Defaults: a slice asks for its whole reference span, so the minimum
    // only pads short requests (a larger one triples the cost of random
    // short windows); a thread's cache keeps up to 1 MB unused, several
    // slice spans, for requests that return to a recent stretch.
    static constexpr int64_t kLenMin = 16384;
    static constexpr int64_t kTotalLenMax = 1048576;
    int64_t cache_size = 16;
    int64_t len_min = kLenMin;
    int64_t total_len_max = kTotalLenMax;
    // Which unused entries an over-full cache drops first: the least
    // recently used (default), or with cram_ref_cache_evict=position those
    // first in reference and position order.
    bool evict_by_position = false;
    int preload = 0;
    int dumpstat = 0;
    // Not from the environment: bases per loader read, and a call made by
    // a loader after each piece it has published (bases loaded so far), for
    // tests that watch a whole reference arrive.
    int64_t piece = 16777216;
    void (*after_piece)(int64_t loaded) = nullptr;
  };
  static Settings& settings();

  struct Stats {
    int64_t gets = 0, get_len = 0, reads = 0, read_len = 0, purges = 0;
  };

  // The reader's shared cache, created on first use.
  static CramRef* instance(FAHandle* reader);
  // Destroys the reader's shared cache, if any. Called before a reader dies.
  static void release(FAHandle* reader);
  // A pool switches preloading on with loaders as tasks of the pool; null
  // switches it off.
  static void set_preload(thread_coop* pool);
  // The accumulated statistics of a path (for the exit lines).
  static Stats stats_of(const std::string& path);

  explicit CramRef(FAHandle* reader, bool own = false);
  ~CramRef();
  CramRef(const CramRef&) = delete;
  CramRef& operator=(const CramRef&) = delete;

  // A cache over a copy of the reader, for another thread.
  CramRef* clone();
  // The reference path of the reader.
  const std::string& path() const { return name_; }
  // Bases from 0-based start (to end, at most the contig's length), *len
  // the number held from the returned pointer on; give them back with
  // unref.
  const char* get(const char* name, int64_t start, int64_t end, bool whole, int64_t* len = nullptr);
  // Whole-reference bases; *len = bases loaded (at least end).
  const char* get_full(const char* name, int64_t start, int64_t end, int64_t* len = nullptr);
  void unref(const char* p);

  // Read-only views for tests.
  const Stats& stats() const { return stats_; }
  size_t entries() const { return ranges_.size(); }
  int64_t cached_length() const { return cachedLength_; }

 private:
  using Key = std::tuple<int, int64_t, int64_t>;
  void lookup(const char* name, int* index, int64_t* length);
  void evict();
  // The order of last use: e becomes the most recent; drop unlinks it.
  void touch(CramRefEntry* e);
  void drop(CramRefEntry* e);
  // Frees an unused range entry (its map node at it).
  std::map<Key, CramRefEntry*>::iterator remove(std::map<Key, CramRefEntry*>::iterator it);
  // Starts the loaders: pool tasks only when every reference is queued at
  // once (on_pool), so that no loader task waits for work; else threads.
  void start_loaders(bool on_pool);
  void preload_all();
  // Loads entry e (claimed by the caller) on the calling thread; a failure
  // is kept in the entry for every waiter.
  void load_claimed(FAHandle& reader, CramRefEntry* e);
  CramRefEntry* new_entry(int index);
  // Loads queued references until the queue closes. A reference that
  // cannot be read keeps the failure in its entry, which the waiters for
  // its bases rethrow; the loader goes on with the next one.
  void loader_task();
  void load(FAHandle& reader, CramRefEntry* e);
  void queue_push(CramRefEntry* e);
  CramRefEntry* queue_pop();
  void stop_loaders();

  std::string name_;
  FAHandle* reader_;
  bool own_;
  Stats stats_;
  std::mutex cache_mutex_, reader_mutex_;
  int64_t cachedLength_ = 0;
  std::map<Key, CramRefEntry*> ranges_;
  CramRefEntry* oldest_ = nullptr;  // order of last use
  CramRefEntry* newest_ = nullptr;
  int64_t longest_ = 0;  // the longest range entry made: bounds the lookup
  std::multimap<const char*, CramRefEntry*> handed_;
  CramRef* parent_ = nullptr;
  std::set<CramRef*> clones_;
  // Preloading.
  bool loaders_started_ = false;
  std::vector<CramRefEntry*> slots_;
  std::deque<CramRefEntry*> queue_;
  std::mutex queue_mutex_;
  std::condition_variable not_empty_, not_full_;
  bool closed_ = false;
  std::condition_variable loaded_;
  size_t fully_loaded_ = 0;
  std::vector<std::future<void>> futures_;
  thread_coop* pool_ = nullptr;  // the pool the loader tasks went to
  std::vector<std::thread> threads_;
  std::vector<std::string> contig_names_;
  std::vector<int64_t> contig_lengths_;
  std::map<std::string, int> contig_index_;
};

// Codec-layer entries: 1-based start; without a cache both throw
// InvalidArgument "cram needs reference".
const char* cram_ref_get(CramRef* cache, const char* name, int64_t start, int64_t end, bool whole, int64_t* len);
void cram_ref_unref(CramRef* cache, const char* p);
