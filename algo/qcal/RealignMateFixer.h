// The mate fixer between the realigner engine and its part writer.
//
// Every read of a shard is added in coordinate order (the reads of one
// cleaned target as a sorted batch); the fixer pairs reads by name, rewrites
// the mate fields of pairs it sees complete (mate position, template length,
// "MC", "MQ"), keeps reads in a coordinate-ordered queue until no later read
// can move in front of them and writes those whose position lies in the
// current shard. With a maximal insert size of 0 nothing is paired but the
// queue still orders the reads, so a read moved left of queued reads is
// written in its place rather than lost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/bam.h"
#include "readdata/read.h"

struct AlgoContext;
class ReadWriter;

struct MateFixRead {
  bam1_t* record = nullptr;  // owned
  uint32_t pos = 0;
  int32_t matePos = 0;
  int32_t insertSize = 0;
  uint16_t bin = 0;
  uint8_t mateMapq = 0;
  bool mateInfoSet = false;
  bool noMateMapq = false;
  bool isModified = false;
  bool inQueue = false;  // in the output queue
  bool parked = false;   // written, still named by the mate map
  std::string mateCigar;
};

// Coordinate order of the output queue.
struct MateFixLess {
  bool operator()(const MateFixRead* a, const MateFixRead* b) const;
};

class RealignMateFixer {
 public:
  RealignMateFixer(const AlgoContext* ctx, ReadWriter* writer, int maxInsertSize, int maxMove, int maxRecords,
                   const char* algoName = "Realigner");
  virtual ~RealignMateFixer();
  RealignMateFixer(const RealignMateFixer&) = delete;
  RealignMateFixer& operator=(const RealignMateFixer&) = delete;

  // An entry holding a copy of the read's record (the fixer keeps a free
  // list of entries and records).
  MateFixRead* newEntry(const Read* read);
  // An entry taking over a rewritten record.
  MateFixRead* newEntry(bam1_t* record, bool modified);

  int reset(uint32_t startLoc);
  void addRead(MateFixRead* entry, bool canFlush);
  void setMateInfo(MateFixRead* a, MateFixRead* b);
  void writeOut(MateFixRead* entry);
  void flushAtShardEnd();
  void printMateFixEntry(FILE* out, const MateFixRead* e, bool withTags);

  const AlgoContext* context;
  int lastFlushedLoc = -1;
  int maxInsertSize;
  int maxMove;
  int maxRecords;
  FILE* trace = nullptr;
  std::multiset<MateFixRead*, MateFixLess> bamOutputBuff;
  std::unordered_map<const char*, MateFixRead*, ReadNameHash, ReadNameEqual> forMateMatching;
  uint32_t lastMateFixLoc = 0;
  int addCount = 0;
  ReadWriter* writer;
  std::string algoName;
  uint64_t written = 0;  // records handed to the writer

 private:
  bool movable(const bam1_t* b) const;
  void freeEntry(MateFixRead* e);
  void eraseMate(const char* name, const char* label);
  void dequeue(MateFixRead* e);
  std::vector<MateFixRead*> pool;
};
