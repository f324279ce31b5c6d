// Minimizer aligner: minimizer sketches of DNA sequences, an index of the
// sketches of reference sequences (with its file), and the searches that place
// a query (or a pair of queries) on the indexed sequences through their
// minimizers, plus the near-perfect pairing of two nearly identical sequences.
//
// A minimizer is two 64-bit words: x = canonical k-mer code << 8 | span, and
// y = rid << 32 | pos << 1 | strand (pos of the k-mer's last base). A value
// laid out like y (chain id, a position or diagonal, a strand) is what the
// index stores and what the candidate searches return ("cid_loc_strand").
//
// Everything is static functions over plain records. An index is filled by
// addSequence, made ready by build and then only read, by any number of
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class MinimizerAligner {
 public:
  struct Param {
    Param() = default;
    int32_t w = 11;                     // k-mers per window
    int32_t k = 23;                     // k-mer length, 1 to 28
    bool is_hpc = false;                // k-mers of the homopolymer-compressed sequence
    int32_t max_dist = 10;              // largest diagonal distance joining a cluster
    double best_ratio = 0.8;            // survivors need best support x this
    int32_t max_candidates = 30;        // most candidates a search returns
    int32_t low_qual_minimizer_cnt = 1000;  // more occurrences: low quality
    double hq_cover_ratio = 0.4;
    double min_cover_ratio = 0.7;
    uint64_t multi_minimizer_num = 8;   // L: minimizers in one multi key
    double multi_lq_ratio = 0.25;
    int32_t debug = 0;                  // >1 summary lines, >2 full dumps (stderr)
  };

  struct Minimizer {
    uint64_t x = 0;
    uint64_t y = 0;
    uint64_t code() const { return x >> 8; }
    uint32_t span() const { return uint32_t(x & 0xff); }
    uint32_t rid() const { return uint32_t(y >> 32); }
    uint32_t pos() const { return uint32_t(y) >> 1; }
    uint32_t strand() const { return uint32_t(y & 1); }
    std::string toString() const;
    bool operator==(const Minimizer& o) const { return x == o.x && y == o.y; }
  };

  struct CidRange {
    uint32_t cid;
    uint32_t begin;
    uint32_t end;
    bool operator==(const CidRange& o) const {
      return cid == o.cid && begin == o.begin && end == o.end;
    }
  };

  // A read-only view of entries held in the index's pooled arrays.
  template <typename T>
  struct Span {
    const T* ptr = nullptr;
    size_t n = 0;
    const T* begin() const { return ptr; }
    const T* end() const { return ptr + n; }
    const T* data() const { return ptr; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    const T& operator[](size_t i) const { return ptr[i]; }
    const T& back() const { return ptr[n - 1]; }
    std::vector<T> vec() const { return std::vector<T>(begin(), end()); }
  };

  struct MinimerIndexItem {
    Span<uint64_t> locs;         // y values of the occurrences, ascending after build
    Span<CidRange> cid_ranges;   // one range of locs per chain, in locs order
  };

  struct RefChain {
    const char* name = "unknown";  // not owned
    uint64_t len = 0;
    std::vector<Minimizer> chain;
  };

  // Open-addressing map from a minimizer code to its item. Entries keep their
  // insertion order for iteration.
  class CodeMap {
   public:
    const MinimerIndexItem* find(uint64_t code) const {
      if (slots_.empty()) return nullptr;
      size_t mask = slots_.size() - 1;
      for (size_t s = slotOf(hash(code));; s = (s + 1) & mask) {
        uint32_t v = slots_[s];
        if (v == 0) return nullptr;
        if (keys_[v - 1] == code) return &items_[v - 1];
      }
    }
    size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }
    uint64_t code(size_t i) const { return keys_[i]; }
    const MinimerIndexItem& item(size_t i) const { return items_[i]; }
    // A bijection of 64-bit values: equal hashes mean equal codes.
    static uint64_t hash(uint64_t v) {
      v ^= v >> 33;
      v *= 0xff51afd7ed558ccdULL;
      v ^= v >> 33;
      v *= 0xc4ceb9fe1a85ec53ULL;
      v ^= v >> 33;
      return v;
    }
    // Home slot: the top bits of the hash, so codes taken in hash order
    // fill the table front to back.
    size_t slotOf(uint64_t h) const { return size_t(h >> shift_); }

   private:
    friend class MinimizerAligner;
    uint32_t insert(uint64_t code, bool* created);  // entry index
    // Adds a code known to be absent (no comparisons while probing).
    uint32_t insertNew(uint64_t code) {
      size_t mask = slots_.size() - 1;
      size_t s = slotOf(hash(code));
      while (slots_[s] != 0) s = (s + 1) & mask;
      keys_.push_back(code);
      slots_[s] = uint32_t(keys_.size());
      return uint32_t(keys_.size() - 1);
    }
    int64_t indexOf(uint64_t code) const;
    void prefetch(uint64_t code) const {
      if (!slots_.empty()) __builtin_prefetch(&slots_[slotOf(hash(code))]);
    }
    void clear() { keys_.clear(); items_.clear(); slots_.clear(); shift_ = 64; }
    // Room for n entries without growing.
    void reserve(size_t n) {
      size_t cap = 16;
      while (cap < n + n / 4 + 2) cap *= 2;
      keys_.reserve(n);
      items_.reserve(n);
      if (cap > slots_.size()) rehash(cap);
    }
    void rehash(size_t cap);
    std::vector<uint64_t> keys_;
    std::vector<MinimerIndexItem> items_;
    std::vector<uint32_t> slots_;  // entry index + 1, 0 when free
    int shift_ = 64;               // 64 - log2 of the number of slots
  };

  // Open-addressing map from a multi key (L codes) to its item.
  class MultiKeyMap {
   public:
    const MinimerIndexItem* find(const uint64_t* key) const {
      if (slots_.empty()) return nullptr;
      size_t mask = slots_.size() - 1;
      for (size_t s = hash(key) & mask;; s = (s + 1) & mask) {
        uint32_t v = slots_[s];
        if (v == 0) return nullptr;
        if (same(v - 1, key)) return &items_[v - 1];
      }
    }
    const MinimerIndexItem* find(const std::vector<uint64_t>& key) const {
      return key.size() == L_ ? find(key.data()) : nullptr;
    }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    size_t keyLength() const { return L_; }
    std::vector<uint64_t> key(size_t i) const {
      return std::vector<uint64_t>(keys_.begin() + i * L_, keys_.begin() + (i + 1) * L_);
    }
    const MinimerIndexItem& item(size_t i) const { return items_[i]; }

   private:
    friend class MinimizerAligner;
    uint64_t hash(const uint64_t* key) const {
      uint64_t h = 0x9e3779b97f4a7c15ULL ^ L_;
      for (size_t i = 0; i < L_; ++i) h = CodeMap::hash(h ^ key[i]) + i;
      return h;
    }
    bool same(size_t e, const uint64_t* key) const {
      const uint64_t* k = keys_.data() + e * L_;
      for (size_t i = 0; i < L_; ++i)
        if (k[i] != key[i]) return false;
      return true;
    }
    uint32_t insert(const uint64_t* key);
    void clear() { keys_.clear(); items_.clear(); slots_.clear(); }
    void rehash(size_t cap);
    size_t L_ = 0;
    std::vector<uint64_t> keys_;  // L codes per entry
    std::vector<MinimerIndexItem> items_;
    std::vector<uint32_t> slots_;
  };

  struct MinimerIndex {
    MinimerIndex() = default;
    MinimerIndex(const MinimerIndex&) = delete;
    MinimerIndex& operator=(const MinimerIndex&) = delete;
    MinimerIndex(MinimerIndex&&) = default;
    MinimerIndex& operator=(MinimerIndex&&) = default;

    std::map<uint32_t, RefChain> ref_chains;
    CodeMap single_idx;
    MultiKeyMap multi_idx;
    bool model_ready = false;

    void addSequence(uint32_t rid, const char* name, uint64_t len, const std::vector<Minimizer>& chain);
    // Fills single_idx from the chains (or, after loadIndex, keeps the
    // occurrences read from the file), sorts them, derives the chain ranges
    // and multi_idx, and sets model_ready. Running it again rebuilds.
    void build(const Param& p);
    void pruneFrequent(size_t max_occ);

    void lableIndex(const std::vector<Minimizer>& query, const Param& p,
                    std::vector<const MinimerIndexItem*>& singles,
                    std::vector<std::pair<bool, const MinimerIndexItem*>>& multis) const;
    bool lableIndexPerfect(const std::vector<Minimizer>& query, const Param& p,
                           std::vector<const MinimerIndexItem*>& singles,
                           std::vector<std::pair<bool, const MinimerIndexItem*>>& multis) const;
    void selectIndexSeeds(const Param& p, const std::vector<Minimizer>& query,
                          std::vector<std::pair<uint64_t, uint64_t>>& seeds) const;
    void indexSel(const Param& p, const std::vector<Minimizer>& query_fwd,
                  const std::vector<Minimizer>& query_rev,
                  std::vector<std::pair<uint64_t, uint64_t>> seeds[2]) const;
    void initSeed(const Param& p, const std::vector<Minimizer>& query_fwd,
                  const std::vector<Minimizer>& query_rev, std::vector<unsigned long>& cand_fwd,
                  std::vector<unsigned long>& cand_rev, int tolerance) const;
    void getDiagonals(const Param& p, uint64_t x, uint64_t y, std::vector<uint64_t>& pos_keys,
                      std::vector<uint64_t>& neg_keys) const;

    const char* chainName(uint32_t cid) const;

    // single_idx holds the occurrences of an index file (loadIndex).
    bool singles_from_file = false;
    // Pooled storage behind the items' views.
    std::vector<uint64_t> single_pool;
    std::vector<CidRange> single_range_pool;
    std::vector<uint64_t> multi_pool;
    std::vector<CidRange> multi_range_pool;
  };

  struct MatchCandidateInfo {
    uint32_t state = 0;
    uint64_t anchor = 0;
    int32_t est_err = 0;
    uint64_t ref_begin = 0;
    uint64_t ref_end = 0;
    std::vector<std::vector<uint64_t>> matches;
  };

  struct ExactMatch {
    uint64_t begin = 0;
    uint64_t end = 0;
    std::vector<uint64_t> pos_keys;
    std::vector<uint64_t> neg_keys;
  };

  struct CidCount {
    uint64_t cnt0 = 0;
    uint64_t cnt1 = 0;
    uint64_t mask0 = 0;
    uint64_t mask1 = 0;
  };

  using Labels = std::vector<const MinimerIndexItem*>;
  using MultiLabels = std::vector<std::pair<bool, const MinimerIndexItem*>>;

  // Sketch.
  static bool computeMinimizers(const char* seq, int len, const Param& p, uint32_t rid,
                                std::vector<Minimizer>& out);
  static std::string keyToString(const std::vector<uint64_t>& key);

  // Index operations.
  static void getRefMinimizers(const MinimerIndex& idx, uint32_t rid, uint32_t start, uint32_t end,
                               std::vector<Minimizer>& out);
  static bool saveIndex(const char* path, const MinimerIndex& idx);
  static bool loadIndex(const char* path, MinimerIndex& idx);

  // Labels and seeds.
  static void lableIndex(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p,
                         Labels& single_hq, Labels& single_lq, MultiLabels& multi_hq,
                         MultiLabels& multi_lq);
  static int selectSeedLabels(const Param& p, const Labels& singles, const MultiLabels& multis,
                              std::vector<int>& flags);

  // Hough searches.
  static uint64_t diagonalKey(uint64_t q, uint64_t o, const Param& p);
  static void getAlignCandidateByHough(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                       const Param& p, std::vector<unsigned long>& candidates);
  static void getAlignCandidateByHough2(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                        const Param& p, std::vector<unsigned long>& candidates,
                                        std::vector<unsigned long>& keys);
  static void getAlignPerfectCandidateByHough(const MinimerIndex& idx, const Param& p,
                                              const std::vector<Minimizer>& query,
                                              std::vector<unsigned long>& cand_pos,
                                              std::vector<unsigned long>& cand_neg);
  static void mergeNeighbourDiagonals(std::map<uint64_t, uint64_t>& diagonals, unsigned min_support);

  // Chain selection.
  static void getCidCandidateByHough(const MinimerIndex& idx, const Param& p,
                                     const std::vector<Minimizer>& query,
                                     std::unordered_set<unsigned int>& cids);
  static void selectCids(const Param& p, const std::unordered_map<unsigned int, int>& counts,
                         std::unordered_set<unsigned int>& cids);
  static void selectPairCids(const Param& p, int cover0, int cover1,
                             const std::unordered_map<unsigned int, CidCount>& tally,
                             std::unordered_set<unsigned int>& cids);
  static void keepCommonCids(const Param& p, std::vector<unsigned long>& cand0,
                             std::vector<unsigned long>& cand1);

  // High-quality and multi-minimizer searches.
  static void getAlignCandidateByHoughHighQual(const MinimerIndex& idx, const std::vector<Minimizer>& query,
                                               const Param& p, std::vector<unsigned long>& candidates,
                                               std::vector<unsigned long>& keys);
  static void getAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx,
                                                     const std::vector<Minimizer>& query, const Param& p,
                                                     const std::unordered_set<unsigned int>& cids,
                                                     std::vector<unsigned long>& candidates,
                                                     std::vector<unsigned long>& keys);
  static void getAlignCandidateByHoughHighQualMulti(const MinimerIndex& idx,
                                                    const std::vector<Minimizer>& query, const Param& p,
                                                    std::vector<unsigned long>& candidates);
  static void getAlignCandidateByHoughCidAndHighQualMutli(const MinimerIndex& idx,
                                                          const std::vector<Minimizer>& query,
                                                          const Param& p,
                                                          const std::unordered_set<unsigned int>& cids,
                                                          std::vector<unsigned long>& candidates);
  static void getAlignCandidateByHoughCidAndHighQualMutliSel(
      const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p,
      const std::unordered_set<unsigned int>& cids, const Labels& singles, const MultiLabels& multis,
      const std::vector<int>& flags, std::vector<unsigned long>& candidates);

  // Paired searches and the dispatcher.
  static void getPairAlignCandidateByHoughCidAndHighQual(const MinimerIndex& idx, const Param& p,
                                                         const std::vector<Minimizer>& q0,
                                                         const std::vector<Minimizer>& q1,
                                                         std::vector<unsigned long>& cand0,
                                                         std::vector<unsigned long>& cand1);
  static void getPairAlignCandidateByHoughCidAndHighQualMulti(const MinimerIndex& idx, const Param& p,
                                                              const std::vector<Minimizer>& q0,
                                                              const std::vector<Minimizer>& q1,
                                                              std::vector<unsigned long>& cand0,
                                                              std::vector<unsigned long>& cand1);
  static void getPairAlignCandidateByHoughCidAndHighQualMultiSel(const MinimerIndex& idx, const Param& p,
                                                                 const std::vector<Minimizer>& q0,
                                                                 const std::vector<Minimizer>& q1,
                                                                 std::vector<unsigned long>& cand0,
                                                                 std::vector<unsigned long>& cand1);
  static void getPairAlignCandidate(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& q0,
                                    const std::vector<Minimizer>& q1, std::vector<unsigned long>& cand0,
                                    std::vector<unsigned long>& cand1, int mode);

  // Near-perfect alignment and exact-match runs.
  static bool getNearPerfectAlign(const Param& p, const char* ref, int ref_len, const char* alt, int alt_len,
                                  std::vector<Minimizer>& matched_ref_chain,
                                  std::vector<Minimizer>& matched_alt_chain);
  static void initAlignMatchInfo(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& query,
                                 uint64_t anchor, MatchCandidateInfo& info, int band);
  static void estimateErr(const MinimerIndex& idx, const Param& p, const std::vector<Minimizer>& query,
                          MatchCandidateInfo& info, unsigned tolerance);
  static void findMaxExactMatch(const MinimerIndex& idx, const std::vector<Minimizer>& query, const Param& p,
                                std::vector<ExactMatch>& out);

  // Index statistics report on standard error.
  static void printIndexStat(const MinimerIndex& idx, const Param& p, int verbosity);

  // Helpers shared by the parts of the aligner.
  static void hugeAdvise(const void* p, size_t bytes);
  // The multi key of the L codes of chain[i..i+L-1], oriented; false for a
  // palindrome. reversed tells whether the key is the reverse of the window.
  static bool multiKey(const Minimizer* window, size_t L, uint64_t* key, bool* reversed);
  static uint64_t multiMask(uint64_t L) {
    uint32_t w = L >= 32 ? 0xffffffffu : (uint32_t(1) << L) - 1;
    return w;
  }
  // Text of a cid_loc_strand value: name, '+' or '-', loc.
  static void printCidLocStrand(const MinimerIndex& idx, uint64_t v, const char* fmt_end);
};
