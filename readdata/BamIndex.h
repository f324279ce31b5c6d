// The BAI index of a coordinate-sorted BAM file: per reference a binning
// index (bin -> chunks of BGZF virtual offsets) and a linear index of
// 16384-base windows, plus the count of records without coordinates.
//
// BamIndexBase is the interface the read handles query; BamIndex is the BAI
// form, loaded from "<bam>.bai" (or "<stem>.bai") or filled by a builder
// while a BAM file is written and saved on close.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam.h"

// A range of BGZF virtual offsets, end exclusive.
struct BamChunk {
  uint64_t beg;
  uint64_t end;
  bool operator<(const BamChunk& o) const { return beg < o.beg || (beg == o.beg && end < o.end); }
  bool operator==(const BamChunk& o) const { return beg == o.beg && end == o.end; }
};
static_assert(sizeof(BamChunk) == 16, "a chunk is two 64-bit offsets");

// Chunks of every bin of one reference, ordered by bin number.
using BamBinMap = std::map<uint32_t, std::vector<BamChunk>>;
// Linear index of one reference: one virtual offset per 16384-base window.
using BamLinearIndex = std::vector<uint64_t>;

// A region query that carries its own chunk list (the second query form).
struct BamIndexRegion {
  int32_t tid = -1;
  uint32_t beg = 0;
  uint32_t end = 0;
  std::vector<BamChunk> chunks;
};

constexpr uint32_t BAM_MAX_BIN = 37450;      // pseudo-bin: offset range and counts of a reference
constexpr uint32_t BAM_INDEX_MAX_POS = 1u << 29;  // positions indexable: [0, 2^29)
constexpr int BAM_LIDX_SHIFT = 14;                // linear-index window: 16384 bases

class BamIndexBase {
 public:
  // mode: decimal text; 0 load only, 1 load or build, 2+ always build.
  BamIndexBase(const char* fileName, int saveOnClose, const char* mode);
  BamIndexBase(const BamIndexBase&) = delete;
  BamIndexBase& operator=(const BamIndexBase&) = delete;

  virtual int close() = 0;
  virtual ~BamIndexBase();
  // Appends to region.chunks by the rules of the vector form.
  virtual int query(BamIndexRegion& region) = 0;
  // Appends the chunks that can hold records overlapping [beg, end) of tid
  // and normalises out (sorted, contained chunks dropped, overlaps joined).
  // 0, or 1 when tid < 0 or end < beg (out untouched).
  virtual int query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>* out) = 0;

  std::string fileName;
  int32_t saveOnClose;
  int32_t mode;
};

class BamIndex : public BamIndexBase {
 public:
  // For reading: fileName = the BAM path; call load() next.
  BamIndex(const char* bamPath, const char* mode);
  // For writing: fileName = the index path, nRef empty references; saved by close().
  BamIndex(const char* indexPath, int32_t nRef);
  ~BamIndex() override;

  int close() override;
  int query(BamIndexRegion& region) override;
  int query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>* out) override;

  // Loads "<bamPath>.bai", else "<stem>.bai" for a ".bam" path (or builds, as
  // the mode says). 0; failures throw.
  int load(const char* bamPath);
  // Writes the BAI file. 0; failures throw, naming shownPath when given (the
  // output an index saved under a temporary name is for), else indexPath.
  int save(const char* indexPath, const char* shownPath = nullptr) const;
  // Builds the tables by reading the whole BAM file. 0, or 1 without header.
  int build(const char* bamPath);
  // Where the records of the last data end (whichEnd 0) or the last chunk
  // begins (whichEnd != 0): {offset, exact}; {all ones, true} when no chunk.
  std::pair<uint64_t, bool> maxOffset(int whichEnd) const;
  uint64_t countRecords() const;
  // Debug dump; only when bam_index_print is set in the environment.
  void print(FILE* out) const;

  int32_t status = 0;
  int32_t n_ref = 0;
  uint64_t n_no_coor = 0;
  std::vector<BamBinMap> imap;
  std::vector<BamLinearIndex> lmap;

  // References that have tables (n_ref unless the tables were resized apart).
  int32_t tables() const {
    size_t n = std::min(imap.size(), lmap.size());
    return n_ref < 0 ? 0 : static_cast<int32_t>(std::min<size_t>(n, static_cast<size_t>(n_ref)));
  }

 private:
  std::atomic<bool> warnedRefCount{false};
};

// Debug comparison of two indexes of the same data (offsets may differ by a
// constant). 1 when equal.
int compareBamIndex(const BamIndex& a, const BamIndex& b, FILE* out);
// 1 when every contig of the header can be indexed; else 0 after one warning
// per contig longer than 2^29 - 1.
int checkBamIndexContigs(const bam_header_t* header);
// The first contig longer than a BAI index holds (BAM_INDEX_MAX_POS - 1
// bases), or null.
const char* contigPastBai(const bam_header_t* header);
// True when a BAI index can hold every contig; otherwise one warning line
// naming the contig and the output ("no index written"), and false: the
// output is written without its index, as samtools and braxil do.
bool baiHoldsOutput(const bam_header_t* header, const std::string& output);
