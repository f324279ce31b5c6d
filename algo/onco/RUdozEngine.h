// The per-thread engine of RUdoz: window stages, pileups, site calling and
// the shard's temporary parts. Internal to algo/onco.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/onco/RUdoz.h"

class Read;

// Flag bits of a pileup element.
constexpr uint32_t PILEUP_TUMOR = 0x1;
constexpr uint32_t PILEUP_FORWARD = 0x2;
constexpr uint32_t PILEUP_REVERSE = 0x4;
constexpr uint32_t PILEUP_KEPT = 0x8;
constexpr uint32_t PILEUP_GOOD_QUAL = 0x10;
constexpr uint32_t PILEUP_MAPPED = 0x20;
constexpr uint32_t PILEUP_CLEAN_READ = 0x40;
constexpr uint32_t PILEUP_BASE = 0x80;
constexpr uint32_t PILEUP_NEAR_DELETION = 0x100;
constexpr uint32_t PILEUP_NEAR_INSERTION = 0x200;

struct PileupElement {
  uint32_t flags;
  double errorProb;
  const Read* read;
  uint8_t base;
  uint8_t qual;
};

struct LocusState {
  Locus locus;
  int32_t debugLevel;
  char refBase;
  uint64_t tumorCount[4];
  const char* dbsnpId;
  const VCFCache::Event* ponRecord;
  uint64_t normalDepth;
  uint64_t tumorDepth;
  uint64_t tumorQ20, normalQ20;
  double tumorFrac[4];
  double initLod[4];
  int32_t status[4];
  uint8_t siteFlags;
};

enum SiteFlag : uint8_t { kSiteDbsnp = 1, kSiteCosmic = 2, kSitePon = 4, kSiteCovered = 8, kSiteTouched = 16 };

struct CandidateAllele {
  uint32_t status, reasons;
  double tumor_f, init_t_lod, t_lod_fstar, tumorMargin, contaminant_lod;
  uint64_t t2Depth, t_alt_count, t_ref_count, t_alt_sum, t_ref_sum;
  double fwdMedian, fwdMad, revMedian, revMad;
  uint8_t t_ref_max_mapq, t_alt_max_mapq;
  char altLetter;
  double fwdFrac, t_lod_fstar_forward, revFrac, t_lod_fstar_reverse;
  double powerPositive, powerNegative;
  uint64_t fwdRef, revRef, fwdAlt, revAlt;
  uint64_t n_alt_count, n_ref_count, n_alt_sum, n_ref_sum;
  double normal_f, init_n_lod, normalMargin;
  uint64_t bestNormalGenotype;
};

struct SampleCounts {
  uint64_t noOverlap, qualFiltered, mapq0, notClean, finalDepth, q20;
  uint32_t count[4];
  uint32_t qsum[4];
};

struct CandidateSite {
  LocusState st;
  uint32_t t_ins_count, t_del_count;
  SampleCounts tumor, normal;
  uint64_t total_reads, map_Q0_reads;
  double normal_power, normal_power_nsp, normal_power_wsp, tumor_power, power;
  CandidateAllele allele[4];
};

class RUdoz::Engine : public Algo::Engine, public RUdoz::ShardOutput {
 public:
  Engine(const AlgoContext& ctx, RUdoz* algo);
  ~Engine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

  // Mate-overlap resolution of one pileup.
  void resolveOverlaps(std::vector<PileupElement>& pile, int refIndex, bool preferNonRef);
  double tumorLod(const std::vector<PileupElement>& pile, uint32_t mask, int r, int a, double f) const;
  void callSites();

 private:
  bool isTumor(const Read* r) const;
  // The fragment-clipped span [s, e) of a read's walks.
  void clipToFragment(const Read* r, Locus& s, Locus& e) const;
  // That span within the window; false when nothing of it is left.
  bool windowSpan(const Read* r, Locus& s, Locus& e) const;
  char refAt(Locus l) const;
  void countBase(LocusState& ls, bool tumor, const Read* r, int off);
  // One base (index 0-3) of quality q into the tumor or the normal counts.
  void countObservation(LocusState& ls, bool tumor, uint8_t b, uint8_t q);
  void countSingleReads(const std::list<Read*>& singles);
  void countOverlappingPairs(const std::list<Read*>& pairs);
  void selectCoveredLoci();
  void writeCoverage(LocusState& ls);
  void addLodBase(LocusState& ls, const Read* r, int off);
  // One base (index 0-3, above: none) of quality q from a read of mapping
  // quality mapq into the initial tumor LODs of a locus.
  void addLodObservation(LocusState& ls, uint8_t b, uint8_t q, int mapq);
  void accumulateLodSingleReads(const std::list<Read*>& singles);
  void accumulateLodPairs(const std::list<Read*>& pairs);
  void selectCandidates();
  void buildPileups();
  void markNearIndel(const Read* r);
  bool isNoisyRead(const Read* r) const;
  // Fills the per-locus views of both mates of a pair over the window.
  void loadPair(const Read* m1, const Read* m2, Locus& lo, Locus& hi);
  // The mate (0 or 1) whose base counts at window offset i, or -1.
  int choosePairBase(Locus i, bool resolve) const;
  void evaluateAllele(CandidateSite& site, int r, int a, Locus locus, std::vector<PileupElement>& tp,
                      std::vector<PileupElement>& np);
  void setReasons(CandidateSite& site, CandidateAllele& al);
  void emitCall(Locus locus, CandidateSite& site, CandidateAllele& al);
  void writeCallStats(FILE* f, Locus locus, const CandidateSite& site, const CandidateAllele& al);
  void dumpPileup(FILE* f, const std::vector<PileupElement>& pile, uint32_t mask);
  void dumpRead(FILE* f, const Read* r, const char* contig);

  RUdoz* a;
  FILE* files[kSlots] = {};
  std::unique_ptr<VCFWriter> writer;
  std::unique_ptr<VCFCache> dbsnpCache;
  std::vector<std::unique_ptr<VCFCache>> cosmicCaches, ponCaches;

  Locus wStart = 0, wEnd = 0, shardEnd = 0;
  std::vector<const VCFCache::Event*> dbsnpRecs, cosmicRecs, ponRecs;
  Locus refStart = 0;
  std::vector<char> ref;
  std::vector<LocusState> loci;
  std::vector<int32_t> skip;
  std::vector<uint32_t> prefix1, cand1, prefix2, cand2;
  std::vector<std::vector<PileupElement>> tumorPile, normalPile;
  std::list<Read*> reads;
  std::vector<uint8_t> marks;
  // Per-locus views of the two mates of a pair (window offsets).
  struct MateView {
    std::vector<int16_t> base;  // letter, -1 none
    std::vector<uint8_t> qual;
    std::vector<uint8_t> del;
  } mate[2];
  const Read* pairMate[2] = {};
  std::vector<const char*> ponInfo;
  std::vector<uint64_t> offsets[2];
  // Memo of the private contamination model's terms within one call.
  std::vector<double> ownTerms;
  std::vector<uint32_t> ownStamp;
  uint32_t ownGeneration = 0;
};
