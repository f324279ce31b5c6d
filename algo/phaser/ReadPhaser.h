// ReadPhaser: the haplotype of one read against a phased VCF. The phase set
// is the one most of the read's covered records share; the read's bases are
// scored against the two alleles of each record's phased genotype. Reads
// come in coordinate order within a contig, so only a window of records
// around the current read is held.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "algo/phaser/PhaserEvents.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"

class FAHandle;
class Read;

struct ReadPhaseEvt {
  Locus pos = 0;
  // REF, then each ALT; bases point into the cached line, a symbolic allele
  // is its one-byte code.
  std::vector<Allele> alleles;
  std::vector<int> gt;  // -1 for a missing allele
  int ps = -1;          // -1: no phase set

  void assignFromVcf(const VCFCache::Event* e);
};

class ReadPhaser {
 public:
  ReadPhaser(uint32_t mask, const char tag[2], FAHandle* reference, VCFCache* vcf, bool dbg);
  ReadPhaser(const ReadPhaser&) = delete;
  ReadPhaser& operator=(const ReadPhaser&) = delete;
  ~ReadPhaser();

  // The read to pass on: the same read, a new read, or null.
  Read* phaseRead(Read* read);
  void loadEvents(const Read* read);
  void getPhase(const Read* read, int& ps, int& hap);

  uint32_t mask;
  char tag[2];
  FAHandle* reference;
  VCFCache* vcf;
  bool dbg;
  const char* contig = nullptr;
  Locus win_start = 0, win_end = 0;
  std::deque<ReadPhaseEvt*> events;
  std::deque<Locus> positions;

 private:
  void clearEvents();
  std::vector<const VCFCache::Event*> fetched;
  PHASER::ReadEvtThread thread;
};
