// Read-name sets and the read-name filter.
//
// StringSetBase answers whether a name is in a set. StringHashSet keeps the
// names in memory (copied into 1 MiB blocks, a hash set of pointers into
// them); StringMdbSet keeps them as the keys of an LMDB database in one
// data file (no subdirectory, no lock file), for lists too large for memory.
// A name file whose name ends in ".db" is such a database; any other name
// file is text, one name a line.
//
// Threads: any number of threads may call contains and size at once on a
// set that is only read. A StringMdbSet is opened without LMDB's lock file,
// so writing (add, load, and the map growth inside add, which closes and
// reopens the environment) is the caller's to serialise: one writer at a
// time and no reader meanwhile.
//
// ReadNameFilter keeps, drops or marks reads by name: include lists (a read
// must be in one of them when there is any) and exclude lists (a read in
// any of them is dropped, or with mark_dup kept and flagged duplicate).
// Options: groups separated by ';', each "key=value,..." with include=BOOL,
// exclude=BOOL, mark_dup, read_name=N1|N2..., read_name_file=F1|F2....
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "readdata/ReadFilter.h"
#include "readdata/read.h"

typedef struct MDB_env MDB_env;

class StringSetBase {
 public:
  StringSetBase() = default;
  StringSetBase(const StringSetBase&) = delete;
  StringSetBase& operator=(const StringSetBase&) = delete;
  virtual ~StringSetBase() = default;

  virtual bool contains(const char* name) = 0;
  virtual uint64_t size() = 0;
  // Always true (a name already present leaves the set as it is).
  virtual bool add(const char* name) = 0;
  // Adds every line of a text file (local path or URL), blanks trimmed at
  // both ends, lines beginning with '#' skipped. False, silently, when the
  // file cannot be opened (errno tells why).
  virtual bool load(const char* path);
};

class StringHashSet : public StringSetBase {
 public:
  StringHashSet();
  ~StringHashSet() override;

  bool contains(const char* name) override;
  uint64_t size() override { return count; }
  bool add(const char* name) override;

 private:
  // The slot of name (hash h): where it is, or the empty slot that ends
  // its probe.
  size_t slot(const char* name, uint64_t h) const;
  void grow();

  int32_t blockSize;
  int32_t used = 0;
  char* current = nullptr;
  std::deque<char*> blocks;
  // Open addressing with linear probing, at most half full: the hash and
  // the arena copy of each name (null for an empty slot).
  std::vector<uint64_t> hashes;
  std::vector<const char*> names;
  uint64_t count = 0;
};

class StringMdbSet : public StringSetBase {
 public:
  // A closed set.
  StringMdbSet();
  // mode "r" (read only; the map size of the file applies) or "w" (read and
  // write, created when missing). Throws RuntimeError "mdb failed" when the
  // database cannot be opened, after printing the failing call.
  StringMdbSet(const std::string& path, const std::string& mode, uint64_t mapsize);
  ~StringMdbSet() override;

  bool contains(const char* name) override;
  uint64_t size() override;
  // The empty name is not stored (LMDB has no empty keys). Grows the map
  // when it is full; throws on any other failure.
  bool add(const char* name) override;

  void open();
  void close();
  void reopen(const std::string& path, const std::string& mode, uint64_t mapsize);
  // Every name in one write transaction, the whole list again after a growth.
  bool addAll(const std::vector<std::string>& names);
  // 0 when present, else LMDB's code of the lookup.
  int find(const char* name);
  // 0 after deleting the name, -1 when it was not stored.
  int remove(const char* name);
  uint64_t mapSize();

 private:
  void grow();
  // Stores every non-empty key in one write transaction, again from the
  // start after each growth of the map.
  template <class Keys>
  bool putAll(const Keys& keys);

  MDB_env* env = nullptr;
  uint32_t dbi = 0;
  std::string filename;
  std::string rw_mode;
  uint64_t mapsize = 0;
};

class ReadNameFilter : public ReadFilter {
 public:
  explicit ReadNameFilter(const std::string& name) : ReadFilter(name) {}
  ~ReadNameFilter() override;

  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name) {}

  std::vector<StringSetBase*> includeSets;
  std::vector<StringSetBase*> excludeSets;
  uint32_t markFlags = 0;
  // Set in per-thread copies, which use the sets of the filter they came
  // from and do not delete them.
  int32_t sharesSets = 0;

 private:
  ReadNameFilter(const ReadNameFilter&) = default;
};
