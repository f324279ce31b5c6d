// The shared vocabulary of both duplicate-marking passes: the option block,
// the read measures, the library table, the records that carry a duplicate
// key (DupInfo, PairInfo, SingleInfo) with their sort orders and key
// equality, and the read clusters that sorted records are grouped into.
//
// Within a run of equal keys the record that sorts last is the one that
// duplicate marking keeps.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/ReadCluster.h"
#include "algo/umi/UmiUtil.h"

class Read;
class ReadFileHeader;
class thread_coop;

// The option block of duplicate marking; both passes fill their own copy.
struct DedupParams {
  int32_t pairStartDistThr = 600;
  int32_t pairStartTol = 0;
  int32_t readBehind = 0;
  int32_t readAhead = 0;
  int32_t useUnclipped = 1;
  int32_t scoreInfoReduce = -1;
  int32_t dupReadNameMode = 0;
  int32_t rna = 0;
  int32_t singleEnded = 0;
  int32_t coordTol = 0;
  int32_t coordEnd5Only = 0;
};

// Unclipped 5' position: forward reads start - leading soft clip, reverse
// reads end + trailing soft clip - 1 (clips ignored when clips is false).
int32_t getUnclipped5Prime(const Read& read, bool clips);
// Sum of the base qualities of at least 15.
int32_t readScore(const Read& read);

// Library index per read-group index; names in first-seen order, read
// groups without LB share the library of the empty name.
void buildLibraryTable(const ReadFileHeader& header, std::vector<std::string>& names,
                       std::vector<int32_t>& rgLibrary);
// The library of a read: its read group's, or noGroup for a read without one.
int32_t libraryOf(const Read& read, const std::vector<int32_t>& rgLibrary, int32_t noGroup);

struct DupInfo {
  int32_t pos5;
  int32_t mateContig;
  int32_t orient;
  int32_t ordinal;
};
using DupEntry = std::pair<Read*, DupInfo>;
bool dupInfoLess(const DupEntry& a, const DupEntry& b);

struct PairInfo {
  int32_t library = 0;
  int32_t mateContig = 0;
  int32_t pos1 = 0;
  int32_t pos2 = 0;
  int32_t score = 0;
  int32_t ordinal = 0;
  JunctionList junctions;
  Read* read1 = nullptr;
  Read* read2 = nullptr;
  const char* umiText = nullptr;
  uint64_t nameKey = 0;  // see setNameKeys
  uint8_t orient = 0;
  uint8_t umiMapped = 0;
  uint8_t umiStrand = 0;
  uint8_t spare = 0;
  uint8_t isDup = 0;
  uint8_t noMatch = 0;

  uint32_t word() const {
    return static_cast<uint32_t>(orient) | static_cast<uint32_t>(umiMapped) << 8 |
           static_cast<uint32_t>(umiStrand) << 16 | static_cast<uint32_t>(spare) << 24;
  }
};

struct SingleInfo {
  int32_t library = 0;
  int32_t pos = 0;
  int32_t pos2 = 0;
  int32_t score = 0;
  int32_t ordinal = 0;
  uint8_t strand = 0;
  uint8_t mapped = 0;
  uint8_t flagBits = 0;
  uint8_t mateMapped = 0;
  JunctionList junctions;
  Read* read = nullptr;
  const char* umiText = nullptr;
  uint64_t nameKey = 0;  // see setNameKeys
  int32_t clusterId = -1;
  int32_t repIndex = -1;
  uint8_t isDup = 0;

  uint32_t word() const {
    return static_cast<uint32_t>(strand) | static_cast<uint32_t>(mapped) << 8 |
           static_cast<uint32_t>(flagBits) << 16 | static_cast<uint32_t>(mateMapped) << 24;
  }
};

// keyed: the records' nameKey fields were set by setNameKeys, so names
// are compared by their keys first (the order is the same).
struct PairInfoCmp {
  bool byName = false;
  bool ignoreScore = false;
  bool keyed = false;
  bool operator()(const PairInfo& a, const PairInfo& b) const;
};
struct SingleInfoCmp {
  bool byName = false;
  bool ignoreScore = false;
  bool keyed = false;
  bool operator()(const SingleInfo& a, const SingleInfo& b) const;
};

// Sorts records (parallel_sort) into the order of cmp. The order is found
// on compact copies of the leading fields, which answer every comparison
// as cmp does (cmp itself decides where they tie), so the permutation is
// the one of sorting the records themselves; each record is then moved
// once.
void sortPairRecords(thread_coop* pool, std::vector<PairInfo>& records, const PairInfoCmp& cmp);

// Order keys of names that share their first prefix bytes: the 8 bytes
// after the prefix, big-endian, zero after the terminator. A larger key
// means a larger name by strcmp; equal keys leave the order to strcmp.
uint64_t namePrefixKey(const char* name, size_t prefix);
// The length of the prefix that all names[0..n) share.
size_t commonNamePrefix(const char* const* names, size_t n);
// Sets the nameKey of every record (the name of a pair record is that of
// its first read present), over the records' common name prefix.
void setNameKeys(std::vector<PairInfo>& records);
void setNameKeys(std::vector<SingleInfo>& records);

bool samePairKey(const PairInfo& a, const PairInfo& b);
// b is the later record.
bool sameSingleKey(const SingleInfo& a, const SingleInfo& b);
// Lexicographic order of junction lists (unsigned values, a prefix first):
// <0, 0, >0.
int compareJunctions(const JunctionList& a, const JunctionList& b);

// Cluster keys: 8 hexadecimal digits of a CRC-32, lowest nibble first.
std::string pairKey(const PairInfo& p);
std::string singleKey(const SingleInfo& s);

// Groups sorted records into clusters (pairs first, then singles; one
// counter numbers both). A run whose pairs lack first ends in some and
// second ends in others becomes two single-read clusters.
void classify(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
              PairedReadClusterArray& paired, SingleReadClusterArray& single);
// 0: pc stays a paired cluster; 1: its pairs went into sc; -1: they went into
// sc, which is unsafe. pc must not mix missing first and second ends.
int reclassify_pc(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& last);
