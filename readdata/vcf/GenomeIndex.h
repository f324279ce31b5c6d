// GenomeIndex: the index of a position-sorted text file with one record per
// line (VCF, gVCF), kept per contig, that tells which byte ranges of the file
// can hold the records overlapping a region.
//
// Two kinds exist: Tabix (TBI or CSI files, for BGZF-compressed data) and
// LinearIndex (".idx" files, for plain data). Writers build an index while
// they write the data file and save it beside it; readers load it and query
// it region by region.
//
// Offsets are positions as the data file's IOHandle reports them: BGZF
// virtual offsets for BGZF files, byte offsets for plain files. Nothing here
// converts between the two.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/locus.h"

// Piece-file offset -> output offset, filled by IOHandle::copy_from while a
// worker's piece is appended to the output.
using BlockMap = std::map<int64_t, int64_t>;

class GenomeIndex {
 public:
  // A contiguous range of the data file, end exclusive; empty when
  // first >= second.
  using Chunk = std::pair<off_t, off_t>;
  using ChunkList = std::vector<Chunk>;

  struct Param {
    std::string preset;       // data format name ("vcf"); empty for readers
    bool noOptimize = false;  // intermediate file: saved without optimising
    bool coarse = false;      // coarser granularity
    bool onDemand = false;    // contig data loaded only while in use (Tabix)
  };

  class ContigIndex {
   public:
    explicit ContigIndex(const std::string& contigName) : name(contigName) {}
    ContigIndex(const ContigIndex&) = delete;
    ContigIndex& operator=(const ContigIndex&) = delete;
    virtual ~ContigIndex() = default;

    // Appends the chunks that can hold records overlapping [begin, end);
    // true when chunks is non-empty afterwards.
    virtual bool query(uint32_t begin, uint32_t end, ChunkList& chunks) const = 0;
    // The contig starts at this file offset.
    virtual void setStart(off_t offset) { begin = end = offset; }
    // Called after the contig's last record.
    virtual void done() {}
    // Indexes one record covering [begin, end) whose line ends at offset
    // (its line starts at the current end). Records come in file order with
    // non-decreasing begin; a record that goes back throws RuntimeError and
    // one with end <= begin counts as [begin, begin + 1). Returns count.
    virtual int32_t add(uint32_t begin, uint32_t end, off_t offset) = 0;
    // Appends the records of a finished piece of the same kind whose bytes
    // were appended to this file; its offsets are translated through blocks.
    virtual void add(const ContigIndex& piece, const BlockMap& blocks) = 0;
    // The first `records` records are gone; the contig now begins at offset.
    virtual void dropLeading(uint32_t records, off_t offset) = 0;

    std::string name;
    off_t begin = 0;    // offset of the first record line
    off_t end = 0;      // offset after the last record line
    uint32_t pos = 0;   // begin position of the last record added
    int32_t count = 0;  // records indexed

   protected:
    // Throws when begin goes back behind pos; returns the end to index.
    uint32_t checkRecord(uint32_t recBegin, uint32_t recEnd) const;
  };

  explicit GenomeIndex(const Param& param);
  GenomeIndex(const GenomeIndex&) = delete;
  GenomeIndex& operator=(const GenomeIndex&) = delete;
  virtual ~GenomeIndex();

  // A new index of the same kind and settings with the same contig list and
  // no contig indexes.
  virtual GenomeIndex* newEmpty() const = 0;
  // A new, empty, unregistered contig index of this kind.
  virtual ContigIndex* newContigIndex(const char* name) = 0;
  // Reads the index file(s) of the data file; false after a message.
  virtual bool load(const char* dataPath) = 0;
  // Writes the index file of the data file; false after a message.
  virtual bool save(const char* dataPath) = 0;
  // The contig index of a contig, null when there is none. Each non-null
  // result is given back with releaseContigIndex.
  virtual ContigIndex* getContigIndex(const char* name);
  virtual void releaseContigIndex(ContigIndex* ci) {}
  virtual const std::vector<Contig>& contigs() const { return contigList; }
  // Replaces the contig list; known contig indexes stay.
  virtual void setContigs(const std::vector<Contig>& list);

  // The kind that suits the data file (an existing index file decides, else
  // the name); not loaded. Owned by the caller.
  static GenomeIndex* create(const char* dataPath, const Param& param);
  // Deletes the ".idx", ".tbi" and ".csi" files of a data file.
  static void removeFiles(const char* dataPath);
  // Registers a finished contig index and takes ownership of it. A contig
  // that already has one throws RuntimeError (ci is deleted).
  void addContigIndex(ContigIndex* ci);
  // True when the contig has a registered contig index.
  bool hasContigIndex(const std::string& name) const;

  std::string preset;
  bool noOptimize;
  bool coarse;
  bool onDemand;
  std::vector<Contig> contigList;
  std::map<std::string, ContigIndex*> contigMap;
  uint32_t recordCount = 0;
};

// Sorts chunks and joins those whose begin (>> shift) is at or before the
// current end (>> shift); empty chunks are dropped.
void mergeChunks(GenomeIndex::ChunkList& chunks, int shift);

// The process-wide reading of VCF_INDEX_TYPE ("type[:min_shift[:depth]]"),
// taken once.
struct IndexTypeSetting {
  int type = 0;        // 0, 1, 2 or 3; 0 when unset
  bool csi = false;    // type 2
  int minShift = 14;   // CSI values (14 and 5 unless given)
  int depth = 5;
  std::string error;   // the one-line refusal of a text not accepted
};
IndexTypeSetting parseIndexType(const char* text);
// Throws RuntimeError naming the variable and its accepted forms when its
// text is not accepted.
const IndexTypeSetting& indexTypeSetting();

// Translation of a merged piece's offsets into output offsets: with an empty
// map a plain shift (x - piece begin + output end), otherwise through the
// entry with the greatest key at or below x.
class PieceOffsetMap {
 public:
  PieceOffsetMap(const BlockMap& blocks, off_t pieceBegin, off_t pieceEnd, off_t outputEnd);
  off_t operator()(off_t x);

 private:
  const BlockMap& blocks;
  off_t shift;
  off_t pieceEnd;
  off_t lo = 1, hi = 0;  // remembered key range [lo, hi) ...
  off_t delta = 0;       // ... and its translation
};
