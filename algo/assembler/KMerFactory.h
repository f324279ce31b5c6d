// KMerFactory: interns the k-mers of the sequences of one assembly, giving
// every distinct content a dense id; k-mer bases are not copied (they point
// into the sequences, which must outlive the factory). Each id's record
// caches the ids of its successors by the code of the appended base.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <vector>

struct KMer {
  size_t length = 0;
  const char* bases = nullptr;
  uint64_t hash = 0;
};

struct KmerRecord {
  KMer* kmer = nullptr;
  int32_t next[6] = {-1, -1, -1, -1, -1, -1};
};

// Base-33 polynomial of the bytes, modulo 2^64.
inline uint64_t kmerHash(const char* b, int k) {
  uint64_t h = 0;
  for (int i = 0; i < k; ++i) h = h * 33 + static_cast<uint8_t>(b[i]);
  return h;
}

class KMerFactory {
 public:
  KMerFactory();
  ~KMerFactory();
  KMerFactory(const KMerFactory&) = delete;
  KMerFactory& operator=(const KMerFactory&) = delete;

  int64_t getOrAddKmerId(const char* bases, int k, uint64_t hash);
  int64_t findKmerId(const char* bases, int k, uint64_t hash) const;

  // Ids of the k-mers at positions 0 .. n - k of bases. The reference hashes
  // every k-mer; other sequences step through the successor cache where a
  // transition has been seen. Bytes other than A/C/G/T/Z never use the cache.
  void sequenceKmerIds(const char* bases, int n, int k, bool isRef, std::vector<uint64_t>& out);

  const KmerRecord& record(int64_t id) const { return kmerRecords[size_t(id)]; }
  int64_t size() const { return kmerCount; }

  struct KeyHash {
    size_t operator()(const KMer* k) const { return size_t(k->hash); }
  };
  struct KeyEqual {
    bool operator()(const KMer* a, const KMer* b) const;
  };

  std::vector<KMer*> kmerBlocks;
  int64_t blockFill = 0;
  KMer* currentBlock = nullptr;
  // The index nodes live as long as the factory: they come from one arena
  // that is released whole.
  std::pmr::monotonic_buffer_resource indexArena;
  std::pmr::unordered_map<const KMer*, int64_t, KeyHash, KeyEqual> kmerIndex{&indexArena};
  KMer* scratch = nullptr;
  std::vector<KmerRecord> kmerRecords;
  int64_t kmerCount = 0;
  std::vector<std::string*> ownedStrings;

  static constexpr int64_t kBlockSize = 256;
};
