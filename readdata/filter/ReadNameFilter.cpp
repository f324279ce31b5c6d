/*
 * Judges reads by looking up their names in sets kept in a hash table or in an LMDB database, both
 * reached through the same virtual contains. Option parsing first decides which side, include or
 * exclude, each group of options belongs to, then fills that side's sets. Applying the filter asks
 * the exclude sets before the include sets, so an excluded name wins. Per-thread copies hold the
 * same set pointers as the filter they came from, which therefore has to outlive them. The LMDB
 * set can be closed and reopened while it grows, so writers must not run beside readers.
 */
#include "readdata/filter/ReadNameFilter.h"

#include <lmdb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string_view>

#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/filter/readtags.h"
#include "readdata/iohandle.h"

namespace {

// The source name printed in the failure lines of the LMDB calls.
constexpr const char* kSource = "readdata/ReadNameFilter";

// The LMDB text goes to standard error and the exception carries a fixed message. Because this
// does not return, callers need no code after it, but they must release an open transaction before
// calling it.
[[noreturn]] void mdbFail(int line, const char* call, int rc) {
  fprintf(stderr, "%s:%d: %s: %s\n", kSource, line, call, mdb_strerror(rc));
  throw RuntimeError("mdb failed");
}

// Runs one LMDB call; on failure prints its text with this line and throws.
#define MDB_CHECK(call, text)                  \
  do {                                         \
    int mdb_rc_ = (call);                      \
    if (mdb_rc_) mdbFail(__LINE__, text, mdb_rc_); \
  } while (0)

// The argument is unsigned so that bytes above 127 compare as themselves. The result does not
// depend on the process locale.
bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// ---------------------------------------------------------------- StringSetBase

bool StringSetBase::load(const char* path) {
  IOHandle* h = IOHandle::open(path, "r");
  if (!h) return false;
  std::unique_ptr<IOHandle> handle(h);
  std::unique_ptr<char[]> buf(new char[65536]);
  for (;;) {
    // One byte less than the buffer is requested, which leaves room for the terminator written at
    // e when nothing is trimmed from the end.
    ssize_t n = handle->read_until(buf.get(), 65535, '\n');
    if (n <= 0) break;
    char* s = buf.get();
    // Tested before the blanks are trimmed, so a '#' that follows a blank starts an ordinary name.
    if (s[0] == '#') continue;
    char* e = s + n;
    while (s < e && isBlank(static_cast<unsigned char>(*s))) ++s;
    while (e > s && isBlank(static_cast<unsigned char>(e[-1]))) --e;
    *e = 0;
    // A line of blanks arrives here as the empty name, which StringHashSet stores and StringMdbSet
    // ignores.
    add(s);
  }
  handle->close();
  return true;
}

// ---------------------------------------------------------------- StringHashSet

namespace {

// The probe start of a hash in a table of mask + 1 slots; the multiplier
// spreads the low-entropy hashes of similar names.
size_t probeStart(uint64_t h, size_t mask) { return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 17) & mask; }

}  // namespace

// The slot count must be a power of two, because the probes wrap with a mask of size minus one.
// Doubling in grow keeps that true.
StringHashSet::StringHashSet() : blockSize(1048576), hashes(1024, 0), names(1024, nullptr) {}

StringHashSet::~StringHashSet() {
  for (char* b : blocks) free(b);
}

size_t StringHashSet::slot(const char* name, uint64_t h) const {
  const size_t mask = names.size() - 1;
  // The search ends because add keeps at least half of the slots empty. With 1024 slots the mask
  // is 1023, so the slot after 1023 is (1023 + 1) & 1023 = 0.
  for (size_t i = probeStart(h, mask);; i = (i + 1) & mask) {
    // Emptiness is read from the name pointer, as 0 is also a possible hash. Comparing the hashes
    // first spares most string comparisons.
    if (!names[i] || (hashes[i] == h && strcmp(names[i], name) == 0)) return i;
  }
}

void StringHashSet::grow() {
  std::vector<uint64_t> oldHashes(names.size() * 2, 0);
  std::vector<const char*> oldNames(names.size() * 2, nullptr);
  // After the two swaps the members are the empty, doubled arrays and the locals hold the former
  // contents.
  oldHashes.swap(hashes);
  oldNames.swap(names);
  const size_t mask = names.size() - 1;
  for (size_t k = 0; k < oldNames.size(); ++k) {
    if (!oldNames[k]) continue;
    // The names are known to be distinct, so the first empty slot will do without comparing. Only
    // pointers move; the copied text stays where it is.
    size_t i = probeStart(oldHashes[k], mask);
    while (names[i]) i = (i + 1) & mask;
    names[i] = oldNames[k];
    hashes[i] = oldHashes[k];
  }
}

bool StringHashSet::add(const char* name) {
  const uint64_t h = ReadNameHash{}(name);
  size_t i = slot(name, h);
  if (names[i]) return true;  // already present
  const size_t n = strlen(name) + 1;
  char* at;
  if (n > static_cast<size_t>(blockSize)) {
    // A name longer than a block gets a block of its own.
    at = static_cast<char*>(malloc(n));
    if (!at) throw std::bad_alloc();
    // current is left alone, so later short names go on filling the block already begun.
    blocks.push_front(at);
  } else {
    // A name is not split over two blocks. With used at 1048570, a name of 5 characters takes 6
    // bytes and just fits, while one of 6 characters needs 7 and starts a new block.
    if (!current || used + n > static_cast<size_t>(blockSize)) {
      char* b = static_cast<char*>(malloc(static_cast<size_t>(blockSize)));
      if (!b) throw std::bad_alloc();
      blocks.push_back(b);
      current = b;
      used = 0;
    }
    at = current + used;
    used += static_cast<int32_t>(n);
  }
  // The text must be copied because load passes the same line buffer for each name.
  memcpy(at, name, n);
  names[i] = at;
  hashes[i] = h;
  // From 1024 slots the 513th name triggers the growth (1026 > 1024). It comes last because i
  // means nothing once the table is rebuilt.
  if (++count * 2 > names.size()) grow();
  return true;
}

bool StringHashSet::contains(const char* name) {
  const uint64_t h = ReadNameHash{}(name);
  return names[slot(name, h)] != nullptr;
}

// ---------------------------------------------------------------- StringMdbSet

StringMdbSet::StringMdbSet() = default;

StringMdbSet::StringMdbSet(const std::string& path, const std::string& mode, uint64_t size)
    : filename(path), rw_mode(mode), mapsize(size) {
  open();
}

StringMdbSet::~StringMdbSet() { close(); }

// The old environment is closed before the new settings are stored.
void StringMdbSet::reopen(const std::string& path, const std::string& mode, uint64_t size) {
  close();
  filename = path;
  rw_mode = mode;
  mapsize = size;
  open();
}

void StringMdbSet::open() {
  const bool ro = rw_mode == "r";
  const unsigned flag = ro ? MDB_RDONLY : MDB_WRITEMAP;
  MDB_CHECK(mdb_env_create(&env), "mdb_env_create(&env)");
  // A set whose open fails is closed again, so that nothing leaks.
  try {
    MDB_CHECK(mdb_env_set_maxreaders(env, 256 + 1), "mdb_env_set_maxreaders(env, 256+1)");
    if (!ro) MDB_CHECK(mdb_env_set_mapsize(env, mapsize), "mdb_env_set_mapsize(env, mapsize)");
    MDB_CHECK(mdb_env_set_maxdbs(env, 4), "mdb_env_set_maxdbs(env, 4)");
    // The size and count limits above must be set before this call to take effect.
    MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC | flag | MDB_NOSUBDIR | MDB_NOLOCK, 0664),
              "mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664)");
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, nullptr, ro ? MDB_RDONLY : 0, &txn),
              "mdb_txn_begin(env, NULL, (rw_mode == \"r\") ? MDB_RDONLY : 0, &txn)");
    // The handle becomes usable by later transactions through the commit below, which is why the
    // read-only case commits too.
    int rc = mdb_dbi_open(txn, nullptr, ro ? 0 : MDB_CREATE, &dbi);
    if (rc) {
      mdb_txn_abort(txn);
      mdbFail(__LINE__, "mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)", rc);
    }
    MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
  } catch (...) {
    mdb_env_close(env);
    env = nullptr;
    throw;
  }
}

// Clearing env makes a second close harmless, which the destructor relies on after an explicit
// close.
void StringMdbSet::close() {
  if (!env) return;
  mdb_dbi_close(env, dbi);
  mdb_env_close(env);
  env = nullptr;
}

bool StringMdbSet::contains(const char* name) {
  const size_t n = strlen(name);
  // LMDB rejects a key of length zero, so the empty name is answered here.
  if (n == 0) return false;
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)");
  MDB_val key{n, const_cast<char*>(name)};
  MDB_val data{0, nullptr};
  // The value would point into the map and be valid during the transaction alone; just the result
  // code is kept.
  const bool found = mdb_get(txn, dbi, &key, &data) == 0;
  MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
  return found;
}

int StringMdbSet::find(const char* name) {
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)");
  MDB_val key{strlen(name), const_cast<char*>(name)};
  MDB_val data{0, nullptr};
  int rc = mdb_get(txn, dbi, &key, &data);
  MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
  return rc;
}

uint64_t StringMdbSet::size() {
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)");
  MDB_stat mst;
  int rc = mdb_stat(txn, dbi, &mst);
  // The transaction is ended before mdbFail throws, since nothing else would end it.
  if (rc) {
    mdb_txn_abort(txn);
    mdbFail(__LINE__, "mdb_stat(txn, dbi, &mst)", rc);
  }
  MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
  return mst.ms_entries;
}

uint64_t StringMdbSet::mapSize() {
  MDB_envinfo info;
  MDB_CHECK(mdb_env_info(env, &info), "mdb_env_info(env, &info)");
  return info.me_mapsize;
}

void StringMdbSet::grow() {
  // Read from the open environment, so it must precede the close. A map of 10485760 bytes becomes
  // 20971520.
  mapsize = 2 * static_cast<uint64_t>(mapSize());
  close();
  open();
}

// A pass stores the whole list or nothing, so repeating it after a growth cannot leave a partial
// result. The keys must be something that can be walked more than once.
template <class Keys>
bool StringMdbSet::putAll(const Keys& keys) {
  for (;;) {
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin(env, NULL, 0, &txn)");
    int rc = 0;
    for (const auto& k : keys) {
      const std::string_view s(k);
      if (s.empty()) continue;
      MDB_val key{s.size(), const_cast<char*>(s.data())};
      MDB_val data{0, nullptr};
      rc = mdb_put(txn, dbi, &key, &data, MDB_NODUPDATA);
      if (rc) break;
    }
    if (rc) {
      // The abort has to come before grow, which closes the environment the transaction belongs
      // to.
      mdb_txn_abort(txn);
      if (rc == MDB_MAP_FULL) {
        grow();
        continue;
      }
      mdbFail(__LINE__, "mdb_put(txn, dbi, &key, &data, MDB_NODUPDATA)", rc);
    }
    // A failed commit has already freed the transaction.
    rc = mdb_txn_commit(txn);
    // Committing can itself need new pages for LMDB's bookkeeping, so a full map may show up first
    // here.
    if (rc == MDB_MAP_FULL) {
      grow();
      continue;
    }
    if (rc) mdbFail(__LINE__, "mdb_txn_commit(txn)", rc);
    return true;
  }
}

bool StringMdbSet::add(const char* name) {
  const std::string_view one[1] = {name};
  if (one[0].empty()) return true;  // LMDB stores no empty key; no read has an empty name
  // Each call is a transaction of its own; addAll spares that cost for a long list.
  return putAll(one);
}

bool StringMdbSet::addAll(const std::vector<std::string>& list) { return putAll(list); }

int StringMdbSet::remove(const char* name) {
  MDB_txn* txn = nullptr;
  MDB_CHECK(mdb_txn_begin(env, nullptr, 0, &txn), "mdb_txn_begin(env, NULL, 0, &txn)");
  MDB_val key{strlen(name), const_cast<char*>(name)};
  // An empty name is reported as not stored, without handing LMDB a key it refuses.
  int rc = key.mv_size ? mdb_del(txn, dbi, &key, nullptr) : MDB_NOTFOUND;
  if (rc) {
    mdb_txn_abort(txn);
    if (rc == MDB_NOTFOUND) return -1;
    mdbFail(__LINE__, "mdb_del(txn, dbi, &key, NULL)", rc);
  }
  MDB_CHECK(mdb_txn_commit(txn), "mdb_txn_commit(txn)");
  return 0;
}

// ---------------------------------------------------------------- ReadNameFilter

ReadNameFilter::~ReadNameFilter() {
  if (sharesSets) return;
  for (StringSetBase* s : includeSets) delete s;
  for (StringSetBase* s : excludeSets) delete s;
}

ReadTransform* ReadNameFilter::clone(FAHandle*) const {
  // The copy constructor copies the set pointers and markFlags, not the sets. Setting sharesSets
  // keeps the copy's destructor from deleting them.
  ReadNameFilter* copy = new ReadNameFilter(*this);
  copy->sharesSets = 1;
  return copy;
}

bool ReadNameFilter::parseOptions(const char* options) {
  if (!options) return true;
  std::vector<std::string> groups;
  split_by_string(options, ";", groups);
  bool error = false;
  // Owned here until they join the filter, also when a ".db" set throws.
  std::vector<std::unique_ptr<StringSetBase>> lists[2];  // 0 include, 1 exclude
  for (const std::string& group : groups) {
    std::map<std::string, std::string> items;
    split_map(group.c_str(), ",", "=", items);
    int choice = 0;
    // A first pass settles the side, because the map is ordered by key and not by the order typed.
    // When both keys are given, include is visited last and decides.
    for (const auto& [key, value] : items) {
      if (key == "include" || key == "exclude") {
        bool v = false;
        if (parse_bool(value.c_str(), &v) != 0) {
          fprintf(stderr, err_fmt("%s: Invalid %s value %s\n"), name.c_str(), key.c_str(), value.c_str());
          error = true;
          continue;
        }
        // include=true gives 0 and include=false gives 1; exclude=true gives 1 and exclude=false
        // gives 0.
        choice = (key == "exclude") == v ? 1 : 0;
      } else if (key == "mark_dup") {
        // The value is ignored, and the flag holds for the whole filter, not just for this group.
        markFlags |= BAM_FDUP;
      }
    }
    std::vector<std::unique_ptr<StringSetBase>>& target = lists[choice];
    StringHashSet* memory = nullptr;
    // An in-memory set made by an earlier group for the same side is used again, so plain names
    // cost one lookup per side.
    for (auto& s : target)
      if ((memory = dynamic_cast<StringHashSet*>(s.get()))) break;
    // Created on first need: an empty include set would still count as an include list and drop
    // every read.
    auto memorySet = [&]() {
      if (!memory) {
        memory = new StringHashSet;
        target.emplace_back(memory);
      }
      return memory;
    };
    for (const auto& [key, value] : items) {
      if (key == "include" || key == "exclude" || key == "mark_dup") continue;
      if (key == "read_name" || key == "read_name_file") {
        std::vector<std::string> pieces;
        split_by_string(value.c_str(), "|", pieces);
        if (pieces.empty()) {
          fprintf(stderr, err_fmt("%s: Empty %s param\n"), name.c_str(), key.c_str());
          error = true;
        }
        if (key == "read_name") {
          StringHashSet* set = memorySet();
          for (const std::string& p : pieces) set->add(p.c_str());
          continue;
        }
        for (const std::string& file : pieces) {
          if (file.size() >= 3 && file.compare(file.size() - 3, 3, ".db") == 0) {
            target.emplace_back(new StringMdbSet(file, "r", 10485760));
            continue;
          }
          if (!memorySet()->load(file.c_str())) {
            fprintf(stderr, err_fmt("%s: Failed to open file %s, %s\n"), name.c_str(), file.c_str(), strerror(errno));
            error = true;
            break;
          }
        }
      } else {
        fprintf(stderr, err_fmt("%s: Unknown option %s\n"), name.c_str(), key.c_str());
        error = true;
      }
    }
  }
  // The sets join the filter even after an error, and its destructor then frees them.
  for (auto& s : lists[0]) includeSets.push_back(s.release());
  for (auto& s : lists[1]) excludeSets.push_back(s.release());
  return !error;
}

Read* ReadNameFilter::apply(Read* read) {
  const char* nm = read->name ? read->name : "";
  for (StringSetBase* s : excludeSets) {
    if (!s->contains(nm)) continue;
    // With marking on, the read passes from here without being checked against the include sets.
    if (!markFlags) return nullptr;
    if (BAMRead* br = dynamic_cast<BAMRead*>(read)) {
      // The record and the read's own view of it (whose contig numbers the
      // read cache may have changed) take the same flag.
      br->bam.core.flag |= static_cast<uint16_t>(markFlags);
      br->flag |= static_cast<uint16_t>(markFlags);
      return br;
    }
    return rebuiltRead(read, [this](bam1_t* b) {
      b->core.flag |= static_cast<uint16_t>(markFlags);
      return true;
    });
  }
  if (includeSets.empty()) return read;
  for (StringSetBase* s : includeSets)
    if (s->contains(nm)) return read;
  return nullptr;
}

namespace {
TemplateReadFilterBuilder<ReadNameFilter> readNameBuilder("ReadNameFilter", "__INTERNAL__");
}  // namespace
