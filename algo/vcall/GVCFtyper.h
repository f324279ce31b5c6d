// Joint genotyping of many gVCF files into one multi-sample VCF: the
// algorithm "GVCFtyper".
//
// The command line (options, output, the list of input gVCFs, read from
// standard input after a trailing "-", the --merge action of partial files)
// and the merging of the input headers: every input opened as a region
// cache, checked to be a gVCF over the reference's contigs, its samples
// appended to the output header, the per-sample ploidy taken from the first
// record, the model-likelihood kind of the inputs and the output's
// annotation selection. Inputs are loaded in contiguous groups on the task
// pool, each group into a private header; the group headers are then merged
// in order on the calling thread.
//
// The per-site work is GVCFtyper::Engine's (GVCFtyperSite.cpp: the site
// merge and the per-sample remapping; GVCFtyperEngine.cpp: joint genotyping
// of a site and the sharded engine). GTFixer.h is the annotator that applies
// the per-sample flags the remapping leaves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/annotator/rawdata.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "readdata/locus.h"
#include "readdata/vcf/GenomeIndex.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

class GTFixer;

// Kinds of an input allele in joint genotyping.
namespace gvcfallele {
inline bool isStar(const Allele& a) { return a.bases == Allele::SPAN_DEL.bases; }
// A one-byte symbolic code, or a "<...>" text kept as it is.
inline bool isSymbolic(const Allele& a) {
  if (a.length == 1 && static_cast<unsigned char>(a.bases[0]) < 32) return true;
  return a.length >= 3 && a.bases[0] == '<' && a.bases[a.length - 1] == '>';
}
inline bool isBreakend(const Allele& a) {
  return a.length > 0 && !isStar(a) && !isSymbolic(a) && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
}
}  // namespace gvcfallele

class GVCFtyper : public VariantCallAlgo {
 public:
  class Engine;
  class ShardEngine;
  // Streamed execution (GVCFStreamer.h).
  class Streamer;
  class StreamEngine;
  class StreamHandler;
  class StreamResult;
  struct StreamTask;
  struct StreamerDeleter {
    void operator()(Streamer* s) const;
  };
  struct InputRecord;
  struct GenotypeAttr;

  // Run parameters every engine reads; fixed after init.
  struct Param {
    int max_alt_alleles = 100;
    int bndMinMatch = 20;           // shortest shared breakend haplotype
    bool uniquify_samples = false;
    bool modelLikelihoods = false;  // every input carries model likelihoods
  };

  // argv[0] is the algorithm name. Throws InvalidArgument on bad options.
  GVCFtyper(const AlgoContext& ctx, int argc, char** argv);
  ~GVCFtyper() override;

  // Opens every input, checks and merges the headers into `header`, fills
  // sampleIndexes, caches and ploidies, and selects the annotations.
  void mergeVCFHeaders();
  // 0 when no input carries model likelihoods (or there is none), 1 when
  // all do; InvalidArgument "<name>: Mixed input file types" otherwise.
  static int checkInputModels(const std::vector<char>& models, const std::string& name);
  // Appends the non-empty lines of a list of paths (any length, trailing
  // CR and LF removed).
  static void readInputList(FILE* in, std::vector<std::string>& paths);

  // Header merging, the GTFixer, then the base init (header, output).
  void init() override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  // Without a Streamer the base merge; with one, the shard's steps go to it.
  void merge(const Shard& shard, Algo::Result* result) override;
  // Drains and stops the Streamer (a write error is a RuntimeError), then
  // the base done.
  void done() override;
  // "input file size": the size of each input, -1 when it cannot be opened.
  void report(std::map<std::string, std::vector<std::string>>& stats) override;

  Param param;
  int32_t io_threads = 0, io_qdepth = 0, io_winsize = 0, io_minskip = 0;
  std::vector<std::string> inputs;
  std::vector<std::string> annotationRequests;
  std::vector<std::vector<int32_t>> sampleIndexes;   // per input: merged index of each column
  std::vector<std::unique_ptr<VCFCache>> caches;     // per input
  std::vector<int32_t> ploidies;                     // per merged sample
  bool mergeMode = false;
  // Present in streamed execution between init and done.
  std::unique_ptr<Streamer, StreamerDeleter> streamer;
  void startStreamer();
  Algo::Engine* newStreamEngine(const AlgoContext& ctx);

 private:
};

// Loads inputs [first, end): opens each as caches[i], checks its contigs
// against the reference and that it is a gVCF, merges its header into target
// (sampleIndexes[i] its samples' indexes there), stores models[i] and sets
// the ploidy of its samples in ploidies from its first record's GT.
void loadInputHeaders(const std::vector<std::string>& paths, size_t first, size_t end, const GenomeIndex::Param& param,
                      std::vector<std::unique_ptr<VCFCache>>& caches, VCFHeader& target,
                      std::vector<std::vector<int32_t>>& sampleIndexes, std::vector<int32_t>& ploidies,
                      std::vector<char>& models, const std::vector<Contig>& contigs,
                      const std::map<std::string, int>& byName);

// One input's current record at a site: the record, its REF and its ALT
// alleles with their merged-allele codes (codes[j] for alts[j]):
//   0   the input's <NON_REF>
//   k>0 merged ALT k (1-based)
//   -1  a spanning deletion: "*" in a record that starts here, or an ALT
//       shorter than its REF in a record that started earlier
//   -2  an allele of an earlier record that does not delete this position,
//       or an allele dropped by pruning
// ALT texts point into the cached line, except breakend alleles merged into
// another input's allele (they point at that allele's bases). "*" is the
// shared Allele::SPAN_DEL; a "<...>" text with a symbolic code is that
// one-byte code, any other "<...>" text stays as it is.
struct GVCFtyper::InputRecord {
  const VCFCache::Event* event = nullptr;
  const char* ref = nullptr;
  int32_t refLen = 0;
  std::vector<Allele> alts;
  std::vector<int> codes;
  bool rebased = false;  // an ALT took another input's merged breakend allele

  // Makes ev current (null: empty); the same event again only resets the
  // codes to 0 (and parses the ALTs again when one of them was rebased).
  void set(const VCFCache::Event* ev);
  bool empty() const { return event == nullptr; }
  bool startsAt(int pos) const { return event && event->start == pos; }
  // ALT column exactly "<NON_REF>": a reference block.
  bool isRefBlock() const;
  // 1-based number of the first <NON_REF> ALT, 0 when there is none.
  int nonRefAllele() const;

  // Adds this input's support to scores (index 0 REF, 1..n the merged
  // ALTs); lower is more support. sampleMap: the merged index of each of the
  // input's sample columns. RuntimeError on a PL of the wrong length.
  void scoreAlleles(const char* contig, const std::vector<int32_t>& sampleMap, std::vector<int64_t>& scores,
                    int nMerged, const std::vector<std::string>& sampleNames) const;

  // Fills amap (one entry per merged allele, REF first: the input allele
  // that stands for it) and, for every sample column mapping to a merged
  // sample, its likelihoods and attributes in merged allele order. Returns
  // the sum of the samples' reference evidence. RuntimeError on
  // inconsistent FORMAT values.
  double remapSamples(const char* contig, const std::vector<int32_t>& sampleMap, std::vector<int>& amap,
                      int nMergedAlts, std::vector<GenotypeLikelihoods>& gls, std::vector<GenotypeAttr>& attrs,
                      const std::vector<std::string>& sampleNames) const;
  // Writes the input's per-sample FORMAT values (DP, AD, SAC, the other
  // fields) over the kept merged alleles; returns the sum of their DP.
  int annotateGenotypes(VariantContext& record, const std::vector<std::string>& sampleNames,
                        const std::vector<int32_t>& sampleMap, const std::vector<Allele>& mergedAlts,
                        const std::vector<int>& amap, const std::vector<GenotypeLikelihoods>& gls,
                        std::vector<GenotypeAttr>& attrs) const;
};

// Input PL values (over the input's alleles) into log10 likelihoods over the
// merged alleles through amap; out is replaced.
void remapLikelihoods(const std::vector<int>& amap, const std::vector<int>& pl, int ploidy, int inputAlleles,
                      std::vector<double>& out);

// Per merged sample at one site: what the remapping read from its input, in
// merged allele order.
struct GVCFtyper::GenotypeAttr {
  // gq < 0 is a set of flags read as ~gq: 4 remove PL, 2 remove GQ, 1 leave
  // GT alone; -1 no flags.
  static constexpr int kNoFlags = -1;
  struct Field {
    const char* key;
    int keyLen;
    char type;  // 'G' per-genotype, else 0
    const char* value;
    int valueLen;
  };
  int dp = -1;
  int gq = -1;
  int phase = -1;           // -1 unphased, 0 phased as written, 1 higher allele first
  std::vector<int> counts;  // the input genotype's copies per merged allele
  std::vector<int> ad;      // per merged allele
  std::vector<int> sac;     // two per merged allele
  std::vector<Field> others;
  void reset() {
    dp = gq = phase = -1;
    counts.clear();
    ad.clear();
    sac.clear();
    others.clear();
  }
};

// The engine base of joint genotyping (sharded engines and stream handlers).
//
// Per position: processSite(contig, pos, records) with records[i] the
// current record of input i (InputRecord::set) merges the site, remaps every
// sample, genotypes, merges INFO and FORMAT values and writes the record
// through writeRecord (virtual: the sharded engine's goes to its temporary
// part). Before calling it the caller fills the reference window of the base
// (refStart, refEnd, refBases; fetchReferenceWindow) and the known variants
// (knownVariants). The record's CHROM is the engine context's shard contig.
// The called-deletion list carries deletions to later positions: a caller
// empties it (clearDeletions) where a run of positions ends (a window) and
// keeps it along a shard.
class GVCFtyper::Engine : public VariantCallAlgo::Engine {
 public:
  struct Deletion {
    const char* contig;
    int start, end;
  };

  Engine(const AlgoContext& ctx, GVCFtyper& algo);
  ~Engine() override;

  // Joint genotyping of one position; writes at most one record. With
  // replay set it stops after calling the site (only the called-deletion
  // list changes).
  void processSite(const char* contig, int pos, std::vector<InputRecord>& records, bool replay = false);

  // The site merge (alleles, codes, pruning); false when the site ends.
  bool mergeSite(const char* contig, int pos, std::vector<InputRecord>& records);
  // QUAL and the called ALTs (> 0 called, 0 not emitted, < 0 no ALT but
  // emitted), with the spanning-deletion rule and the called-deletion list.
  int callSite(const char* contig, int pos, double* qual);
  // The trim of the common suffix of REF and the kept ALTs (before writing).
  int finalTrim() const;
  void clearDeletions() { deletions.clear(); }

  // Reference window of a step [start, end): 10 bases before to 110 after,
  // upper-cased; end is lowered to the contig end. Empty bases: nothing.
  static void fetchReferenceWindow(FAHandle* reference, const char* contig, Locus& start, Locus& end,
                                   std::string& bases, unsigned& winStart, unsigned& winEnd);
  // The record of one input at position q of a shard-start replay, from
  // its events in order: the one starting at q, else the first one spanning
  // q (null: none).
  static const VCFCache::Event* replayEvent(const std::vector<const VCFCache::Event*>& events, Locus q);
  // The record of one input at position k of a walk in position order: its
  // events (in start order, cursor the next one) that begin at or before k
  // join active, those that end at or before k leave it; the one starting at
  // k, else the first one still active (null: none). starts: whether one
  // starts at k.
  static const VCFCache::Event* advanceEvent(std::vector<const VCFCache::Event*>& active,
                                             const std::vector<const VCFCache::Event*>& events, size_t& cursor,
                                             Locus k, bool& starts);
  // The record of input i that starts at a position (first: the first one
  // of events that does): itself, or, when more records of the input start
  // there (split multi-allelic records, as bcftools norm -m- writes them),
  // the one record they were split from: the ALTs of all over the longest
  // REF; GT with the ALT each record calls at each copy; AD mapped; PL of
  // every genotype that one of them holds, a genotype of two ALTs of
  // different records 0 when it is the joined GT, else estimated from the
  // others; other values from the record that calls an ALT (else the
  // first). Records it cannot join (reference blocks, other FORMAT keys,
  // values of the wrong count, ploidy above 2) leave the first one.
  const VCFCache::Event* joinSplitRecords(size_t input, const std::vector<const VCFCache::Event*>& events,
                                          const VCFCache::Event* first);

  GVCFtyper& gt;
  const Param& param;
  const std::vector<std::vector<int32_t>>& sampleIndexes;
  const std::vector<int32_t>& ploidies;

  // Per site, rebuilt at every position.
  Allele mergedRef;
  std::vector<Allele> mergedAlts;
  std::vector<std::string> bndHaps;  // parallel to mergedAlts; "" without one
  bool refOnly = false;
  bool substitution = false;
  std::vector<GenotypeLikelihoods> gls;  // per merged sample
  std::vector<GenotypeAttr> attrs;       // per merged sample
  std::vector<std::vector<int>> alleleMaps;  // per input
  std::vector<Deletion> deletions;
  std::vector<char> extBuffer;  // extended ALT texts of the site
  std::map<std::string, std::unique_ptr<Annotator::RawData>, std::less<>> infoData;

 private:
  void mergeInfo(const InputRecord& rec, int pos, int sampleDP, const std::vector<int>& amap);
  Annotator::RawData* rawData(std::string_view key);
  std::vector<int64_t> scores_;
  // Joined split records: two slots per input, used in turn (a new record
  // is a new pointer for InputRecord::set).
  std::vector<std::string> joinedText_;
  std::vector<VCFCache::Event> joinedEvent_;
  std::vector<uint8_t> joinedSlot_;
};

// The engine of sharded execution: one region cache clone per input; each
// step genotypes the positions of the step and writes the shard's part. At
// the first step of a shard it replays, without writing, the sites of the
// non-reference records that start before the shard and reach into it, so
// that the called-deletion list is the one a single-shard run has there.
class GVCFtyper::ShardEngine : public GVCFtyper::Engine {
 public:
  ShardEngine(const AlgoContext& ctx, GVCFtyper& algo);
  ~ShardEngine() override;
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;

 private:
  void replayShardStart(Locus shardStart);
  std::vector<std::unique_ptr<VCFCache>> caches_;
  std::vector<InputRecord> records_;
  std::vector<std::vector<const VCFCache::Event*>> fetched_;
  std::vector<std::vector<const VCFCache::Event*>> active_;
  std::vector<size_t> cursor_;
  std::vector<Locus> positions_;
  bool started_ = false;
};

// Splits a GT text at '/' or '|' into allele numbers ("." reads as 0) and
// returns the last separator met (0 with one allele); "." alone gives no
// allele.
char parseGT(const char* text, int length, std::vector<int>& alleles);

// Splits at sep into integers; "." alone gives none.
void parseIntList(const char* text, int length, std::vector<int>& out, char sep = ',');
