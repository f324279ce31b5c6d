// Tabix: the GenomeIndex of BGZF-compressed text files, saved and loaded as
// the published TBI and CSI index files, so that htslib's tools read our
// indexes and we read theirs.
//
// TBI or CSI is chosen once per process from VCF_INDEX_TYPE ("2" or
// "2:min_shift[:depth]" gives CSI, anything else TBI with 14/5); an index
// whose contigs are too long for its levels is raised to CSI by setContigs.
// In on-demand mode a contig's bins are read from the index file when the
// contig is looked up and freed when its last user gives it back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/vcf/GenomeIndex.h"

class IOHandle;

class Tabix : public GenomeIndex {
 public:
  static constexpr int32_t kMagicTBI = 0x01494254;  // "TBI\1"
  static constexpr int32_t kMagicCSI = 0x01495343;  // "CSI\1"

  struct Header {
    int32_t magic = 0;
    int32_t min_shift = 14;
    int32_t depth = 5;
    int32_t n_ref = 0;
    int32_t format = 2;
    int32_t col_seq = 1;
    int32_t col_beg = 2;
    int32_t col_end = 2;
    int32_t meta = '#';
    int32_t skip = 0;
    int32_t l_nm = 0;
  };

  // The contig part: hierarchical bins with their chunks, and for TBI-style
  // building the linear index of one offset per 2^min_shift window.
  class Index : public GenomeIndex::ContigIndex {
   public:
    struct Bin {
      off_t loffset = 0;
      ChunkList chunks;
      bool changed = false;  // chunk list rewritten during optimize
    };
    using BinMap = std::map<uint32_t, Bin>;

    Index(const std::string& name, int minShift, int depth);
    ~Index() override;

    bool query(uint32_t begin, uint32_t end, ChunkList& chunks) const override;
    int32_t add(uint32_t begin, uint32_t end, off_t offset) override;
    void add(const GenomeIndex::ContigIndex& piece, const BlockMap& blocks) override;
    void dropLeading(uint32_t records, off_t offset) override;
    // Folds small bins into their parents and joins chunks. flags bit 0:
    // offsets are BGZF virtual offsets; bit 1: skip the join across bins
    // when chunks of different bins overlap.
    void optimize(off_t minDistance, int flags);

    // Bin of [s, e) in this index's levels.
    uint32_t binOf(uint32_t s, uint32_t e) const;
    // First bin number of level l.
    static uint32_t levelStart(int l) { return ((1u << (3 * l)) - 1) / 7; }
    // The pseudo-bin of other writers' metadata: first number past the levels.
    uint32_t pseudoBin() const { return levelStart(depth() + 1) + 1; }
    int depth() const { return (topShift - min_shift) / 3; }

    int32_t refcnt = 0;
    int32_t firstWindow = 0;  // -1: bins not in memory
    int32_t min_shift;
    int32_t topShift;
    off_t fileOffset = -1;
    std::vector<off_t> intvs;
    BinMap bins;
    BinMap::iterator lastBin;

   private:
    std::vector<off_t> linearFromBins(int64_t* first) const;
  };

  explicit Tabix(const Param& param);
  ~Tabix() override;

  GenomeIndex* newEmpty() const override;
  GenomeIndex::ContigIndex* newContigIndex(const char* name) override;
  bool load(const char* dataPath) override;
  bool save(const char* dataPath) override;
  GenomeIndex::ContigIndex* getContigIndex(const char* name) override;
  void releaseContigIndex(GenomeIndex::ContigIndex* ci) override;
  void setContigs(const std::vector<Contig>& list) override;

  // The process default header (TBI or CSI from VCF_INDEX_TYPE).
  static const Header& defaultHeader();

  Header header;
  uint64_t n_no_coor = 0;
  off_t mergeDistance;
  std::mutex refMutex;
  std::string indexPath;
  IOHandle* reloadHandle = nullptr;

 private:
  // Reads the contig names of the loaded header; "" or the fault.
  std::string loadIndices(const std::string& names, std::vector<Index*>& order);
};

// Reads one contig's bins (and for TBI its linear offsets) from the index
// handle; "" on success, else the fault ("file truncated", ...).
std::string loadBins(IOHandle* in, Tabix::Index* ci, int32_t magic);
