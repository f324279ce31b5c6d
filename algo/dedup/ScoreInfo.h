// The score-info file between the two passes of duplicate marking: its
// collection in the first pass (one record per read whose mate lies
// elsewhere, filed at the mate's position) and its loading in the second
// pass, where a read whose mate is not in memory finds the mate's 5'
// position, score, flags, ordinal and CIGAR.
//
// Record line: CHROM = mate contig, POS = mate start + 1, five "*" columns,
// INFO = "pos5;score;flags;ordinal;cigar;name" (flags: extended byte << 16
// | SAM flag).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/dedup/DupRecords.h"
#include "readdata/locus.h"
#include "readdata/vcf/vcfcache.h"

class Read;
class ReadFileHeader;
class VcfLineRecordHelper;
class thread_coop;

// Writes the score-info records of one window [start, end) of reads on
// contig `contig` (reads in coordinate order). fixmate non-zero writes
// every qualifying read (no reduction).
void collectScoreInfo(const ReadFileHeader& header, thread_coop* pool, Locus start, Locus end,
                      const std::list<Read*>& reads, uint32_t flagMask, const DedupParams& params,
                      VcfLineRecordHelper& out, int fixmate);

struct MateInfo {
  int32_t pos5 = 0;
  int32_t score = 0;
  int32_t flags = 0;
  int32_t ordinal = 0;
  int32_t mateEnd = 0;  // 0 until first needed
  std::vector<uint32_t> cigar;
};

class MateInfoBase {
 public:
  virtual ~MateInfoBase() = default;
  virtual MateInfo* find(const Read& read) = 0;
};

struct MateInfoKey {
  uint32_t position;
  int32_t nameKey;
  const char* name;
  bool operator<(const MateInfoKey& o) const;
};

// The name hash of the score-info keys: h = h * 131 + byte.
uint32_t scoreInfoNameHash(const char* name);
// nameHash << 1 | (flags lacks 0x40), kept to 32 bits.
int32_t scoreInfoNameKey(const char* name, uint32_t flags);

class MateInfoByVcf : public MateInfoBase {
 public:
  MateInfoByVcf() = default;
  ~MateInfoByVcf() override;
  MateInfoByVcf(const MateInfoByVcf&) = delete;
  MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

  // Replaces the content with the records of the events; RuntimeError
  // "Dedup: score info fie is in incorrect format or corrupted" on a
  // malformed record.
  void load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool);
  MateInfo* find(const Read& read) override;
  size_t size() const { return infos.size(); }
  // Adds the records at a position in [from, to) to records, and those of
  // them that are the mate record of one of the reads (a mapped read of a
  // mapped pair starting there) to matched. A record without its read is the
  // mate of a read the input lacks, or comes from another input.
  void countMatches(const std::list<Read*>& reads, Locus from, Locus to, uint64_t& records, uint64_t& matched);

  std::map<MateInfoKey, MateInfo> infos;
  std::vector<char*> nameBlocks;
  bool formatError = false;

 private:
  void freeBlocks();
};

// (info, looked): looked is false when the mate is near and expected in
// memory; info is the mate's record (its mateEnd filled) or null.
std::pair<MateInfo*, bool> lookupMateInfo(const DedupParams& params, MateInfoBase& provider, const Read& read);

// Parses "MIDNSHP=XB" CIGAR text; an unknown operation gives 0xFFFFFFFF.
void parseScoreInfoCigar(const char* text, const char* end, std::vector<uint32_t>& out);
