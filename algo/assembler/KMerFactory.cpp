/*
 * Turns k-mer content into dense ids through a hash index and walks a sequence to give the id at
 * each position. A lookup writes its key into the next free slot of the current block, and a new
 * k-mer simply keeps that slot, so ids, records and slots advance together. Blocks are never
 * moved, which keeps the key pointers held by the index valid.
 */
#include "algo/assembler/KMerFactory.h"

#include <cstring>

#include "algo/assembler/Haplotype.h"

bool KMerFactory::KeyEqual::operator()(const KMer* a, const KMer* b) const {
  if (a->hash != b->hash || a->length != b->length) return false;
  return a->bases == b->bases || memcmp(a->bases, b->bases, a->length) == 0;
}

KMerFactory::KMerFactory() {
  kmerIndex.max_load_factor(1.0);
  kmerIndex.rehash(1024);
  currentBlock = new KMer[kBlockSize];
  kmerBlocks.push_back(currentBlock);
  blockFill = 0;
  scratch = currentBlock;
  kmerRecords.reserve(1024);
}

KMerFactory::~KMerFactory() {
  for (KMer* b : kmerBlocks) delete[] b;
  for (std::string* s : ownedStrings) delete s;
}

int64_t KMerFactory::getOrAddKmerId(const char* bases, int k, uint64_t hash) {
  scratch->length = size_t(k);
  scratch->bases = bases;
  scratch->hash = hash;
  // A known k-mer leaves the slot unclaimed for the next call, and its entry keeps the bases
  // pointer of the first occurrence.
  auto [it, inserted] = kmerIndex.try_emplace(scratch, kmerCount);
  if (!inserted) return it->second;
  KmerRecord r;
  r.kmer = scratch;
  kmerRecords.push_back(r);
  ++kmerCount;
  if (++blockFill == kBlockSize) {
    currentBlock = new KMer[kBlockSize];
    kmerBlocks.push_back(currentBlock);
    blockFill = 0;
  }
  scratch = currentBlock + blockFill;
  return it->second;
}

int64_t KMerFactory::findKmerId(const char* bases, int k, uint64_t hash) const {
  KMer probe;
  probe.length = size_t(k);
  probe.bases = bases;
  probe.hash = hash;
  auto it = kmerIndex.find(&probe);
  return it == kmerIndex.end() ? -1 : it->second;
}

void KMerFactory::sequenceKmerIds(const char* bases, int n, int k, bool isRef, std::vector<uint64_t>& out) {
  out.clear();
  if (k < 1 || n < k) return;
  out.reserve(size_t(n - k + 1));
  uint64_t top = 1;
  for (int i = 1; i < k; ++i) top *= 33;
  uint64_t hash = kmerHash(bases, k);
  int64_t id = getOrAddKmerId(bases, k, hash);
  out.push_back(uint64_t(id));
  for (int p = 1; p + k <= n; ++p) {
    const uint8_t leaving = static_cast<uint8_t>(bases[p - 1]);
    const uint8_t entering = static_cast<uint8_t>(bases[p + k - 1]);
    const int code = baseCode(char(entering));
    // The reference looks up each step, yet it still fills the cache that later sequences follow.
    if (!isRef && code != 4) {
      int32_t cached = kmerRecords[size_t(id)].next[code];
      if (cached >= 0) {
        id = cached;
        hash = kmerRecords[size_t(id)].kmer->hash;
        out.push_back(uint64_t(id));
        continue;
      }
    }
    // Drops the leaving byte and appends the entering one. With k = 2, AC hashes to 65 * 33 + 67 =
    // 2212, and moving on to CG gives (2212 - 33 * 65) * 33 + 71 = 2282.
    hash = (kmerRecords[size_t(id)].kmer->hash - top * leaving) * 33 + entering;
    int64_t nid = getOrAddKmerId(bases + p, k, hash);
    if (code != 4) kmerRecords[size_t(id)].next[code] = int32_t(nid);
    id = nid;
    out.push_back(uint64_t(id));
  }
}
