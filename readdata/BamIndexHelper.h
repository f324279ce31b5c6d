// Builders of BAI tables.
//
// BamIndexHelper fills the bin maps and linear indexes of a BamIndex from
// (reference, start, end, flag, virtual offset) tuples given in file order,
// while a BAM file is written or read for indexing. A piece of a larger
// output (one shard) gets its own one-reference builder with offsets relative
// to the piece; the builder of the whole output merges the pieces with their
// offsets shifted by the piece's position (merge, applyIndexData).
//
// WriterDataImpl is the side data a writer hands to its owner when a piece is
// done; BamIndexData carries a BAM piece's index material.
#pragma once

#include <cstdint>
#include <deque>

#include "readdata/BamIndex.h"

// Linear-index entry not set yet.
constexpr uint64_t BAM_LIDX_UNSET = ~uint64_t(0);
// The last leaf bin of a BAI.
constexpr uint32_t BAM_MAX_LEAF_BIN = 37449;
// Smallest BAI bin holding [beg, e] (e inclusive), on unsigned 32-bit
// values; the leaf level is kept to 16 bits.
uint32_t bai_bin_of(uint32_t beg, uint32_t e);

// One record as the index sees it; end exclusive.
struct BamIndexEntry {
  int32_t tid;
  int32_t beg;
  int32_t end;
  int32_t flags;
  uint64_t offset;
};

// Side data a writer produces for its owner.
class WriterDataImpl {
 public:
  virtual ~WriterDataImpl() = default;
};

class BamIndexHelper;

// Index material of one BAM piece: entries not yet given to a builder and
// the piece's builder (either may be empty).
class BamIndexData : public WriterDataImpl {
 public:
  BamIndexData() = default;
  ~BamIndexData() override;
  BamIndexData(const BamIndexData&) = delete;
  BamIndexData& operator=(const BamIndexData&) = delete;
  // Drops the entries and deletes the builder.
  void clear();

  std::deque<BamIndexEntry> entries;
  BamIndexHelper* builder = nullptr;
};

// Interface of index builders (BAI here, CRAI in the CRAM layer).
class BamIndexBaseHelper {
 public:
  virtual ~BamIndexBaseHelper() = default;
  virtual void merge(const BamIndexBaseHelper& other, int32_t tid, uint64_t shift, int rawLinear) = 0;
  virtual void mergeAll(const BamIndexBaseHelper& other, uint64_t shift) = 0;
  virtual void done() = 0;
  virtual void finish(uint64_t end, int raw) = 0;
  virtual int bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flags, uint64_t offset, const char* name) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
 public:
  static constexpr uint32_t kNone = ~uint32_t(0);

  // Whole-file builder over index's tables. start: the virtual offset right
  // after the header. With storeNoCoor the destructor stores the count of
  // records without coordinates into index->n_no_coor.
  BamIndexHelper(BamIndex* index, uint64_t start, bool storeNoCoor);
  // Piece builder for one reference: tables of its own, offsets from 0, the
  // linear index starting at the 16384-base window of firstBeg.
  BamIndexHelper(int32_t tid, int32_t firstBeg);
  ~BamIndexHelper() override;
  BamIndexHelper(const BamIndexHelper&) = delete;
  BamIndexHelper& operator=(const BamIndexHelper&) = delete;

  // Merges the one reference of other (its table 0) into reference tid,
  // adding shift to every offset; tid < 0 merges the no-coordinate part only.
  void merge(const BamIndexBaseHelper& other, int32_t tid, uint64_t shift, int rawLinear) override;
  // Merges every reference of a finished builder.
  void mergeAll(const BamIndexBaseHelper& other, uint64_t shift) override;
  void done() override {}
  // Closes the open chunk and pseudo-bin at end; with raw 0 also joins
  // chunks within one compressed block and fills the linear index.
  void finish(uint64_t end, int raw) override;
  // Adds one record at offset. 0; -1 for the first record without
  // coordinates; -2 when the position cannot be indexed. Throws on records
  // out of order.
  int bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flags, uint64_t offset, const char* name) override;

  // Adds a piece's index material with its offsets shifted; null does nothing.
  void applyIndexData(BamIndexData* data, uint64_t shift);

  // Tables, indexed by reference id - tidBase.
  BamBinMap& bins(int32_t i) { return imap[i]; }
  BamLinearIndex& linear(int32_t i) { return lmap[i]; }
  const BamBinMap& bins(int32_t i) const { return imap[i]; }
  const BamLinearIndex& linear(int32_t i) const { return lmap[i]; }

  int32_t tidBase;
  int32_t nRef;
  uint32_t lastBin;
  int32_t saveBin;
  uint32_t firstBin;
  int32_t lastCoor;
  int32_t lastTid;
  int32_t saveTid;
  uint64_t saveOff;
  uint64_t lastOff;
  uint64_t n_mapped;
  uint64_t n_unmapped;
  uint64_t off_beg;
  uint64_t off_end;
  uint64_t nNoCoor;
  uint64_t firstNoCoorOff;
  int32_t posBase;
  uint64_t* noCoorOut;
  BamBinMap* imap;
  BamLinearIndex* lmap;
  int32_t ownsTables;

 private:
  // A one-reference builder holding copies of another's tables (mergeAll).
  BamIndexHelper(int32_t tid, int32_t lastCoor, const BamBinMap& bins, const BamLinearIndex& lin);
  void appendPseudoBin(int32_t tid, uint64_t beg, uint64_t end);
  // Throws unless tid has a table here.
  int32_t table(int32_t tid, const char* name) const;
};
