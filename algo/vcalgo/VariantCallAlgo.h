// Base of every algorithm that writes VCF or gVCF, and its engine base.
//
// VariantCallAlgo holds what the callers share: the output header with its
// sample columns, the selected annotators, thresholds and emit mode, gVCF
// GQ bands, prior settings and caches, the known-variant and given-allele
// caches, the output writer, split groups and the stored --merge action. It
// parses no options: a caller's constructor calls the base constructor,
// setCommandLine, then fills the fields with the routines here.
//
// VariantCallAlgo::Engine writes each shard's records into a temporary part
// through a clone of the writer, turns per-position reference confidence
// into GQ-band blocks in gvcf mode and hands the part with its two border
// blocks to the merge thread (VariantCallAlgo::Result).
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionSet.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/vcall/AlleleCount.h"
#include "readdata/vcf/GenomeIndex.h"
#include "readdata/vcf/gqblock.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

class Read;
struct ReadClip;

class VariantCallAlgo : public Algo {
 public:
  class Engine;
  class Result;

  enum EmitMode { kEmitVariant = 0, kEmitConfident = 1, kEmitAll = 2, kEmitGVCF = 3 };
  enum GenotypeModel { kCoalescent = 0, kMultinomial = 1 };
  enum VariantKind : unsigned { kSNP = 1, kIndel = 2, kMNP = 4, kBreakend = 8 };

  VariantCallAlgo(const AlgoContext& ctx, const char* name);
  ~VariantCallAlgo() override;

  // The provenance line from the run's command line and the algorithm's own
  // arguments (argv[0] is the algorithm name); secrets masked, '\' and '"'
  // escaped.
  void setCommandLine(int argc, char** argv);
  void addCommandLineHeader(const std::string& value);

  // Annotation selection (usable builder for this algorithm required).
  bool addInfoAnnotation(const char* key);
  bool addFormatAnnotation(const char* key);
  bool removeInfoAnnotation(const char* key);
  bool removeFormatAnnotation(const char* key);
  // A user list: "none", "!KEY" removes, "KEY" adds; unknown keys are
  // printed and end with InvalidArgument "<name>: unknown annotations".
  void setAnnotations(const std::vector<std::string>& items);
  // One annotator per chosen builder, in rank order; each adds its header.
  void initAnnotators();

  // GQ band text "a-b/step,..." into boundaries ending with INT_MAX.
  static bool parseGQBands(std::vector<int>& bands, const char* text);
  // Tab-separated group file: group name, then sample names.
  void loadSplitConfig(const char* path);
  // The --merge action over partial files.
  void mergePartialFiles(int count, char** paths);
  // The output file at argv[rest], the first word after the options: "<name>:
  // missing output file" when there is none, "<name>: extra argument after
  // output" when more follow and the run takes no more words (it does when it
  // merges or when inputs follow the output).
  void takeOutput(int rest, int argc, char** argv, bool moreWords);
  // A --merge run: the words after the output are the partial files ("<name>:
  // no partial files for merge" when there are none), a run with reference or
  // reads is refused; mergeAction merges copies of them.
  void takeMergeParts(int rest, int argc, char** argv);
  // After the last option (opts reset here): takeOutput, then with merging
  // takeMergeParts; returns merging.
  bool takeOutputOrMerge(OptionSet& opts, int argc, char** argv, bool merging);
  // A GVCFWriter, or a VCFSplitWriter for split groups (unsharded runs).
  GVCFWriter* createWriter(const std::string& algoName, const std::string& outPath,
                           const std::map<std::string, std::vector<std::string>>& groups, VCFHeader& hdr,
                           const GenomeIndex::Param& options);
  // Keeps only the named input samples, in the order named: samples,
  // columnToSample and sampleToColumn follow. A name given twice or not
  // among the inputs is printed, and the list ends with InvalidArgument
  // "<name>: invalid sample list".
  void selectSamples(const std::vector<std::string>& names);
  // Opens the given-alleles VCF at path as givenCache; with a reference, its
  // contigs must agree with the reference's (checkContigs with strict), else
  // InvalidArgument "<name>: contigs in vcf <path> are not compatible with
  // the reference".
  void openGivenVcf(const std::string& path, bool strict);
  // A given-alleles record whose REF is not the reference's bases: counted,
  // and the first in genome order kept for the one warning line of done.
  void noteGivenRefMismatch(const char* contig, const VCFCache::Event* ev);
  // Text of an emit mode, and its parse (case-insensitive); -1 when unknown.
  static int parseEmitMode(const char* text);
  // Option rows of the germline callers' tables: annotation and dbsnp;
  // call_conf, emit_conf and emit_mode with the caller's help (null: hidden).
  static OptionSet::Rows annotationRows();
  static OptionSet::Rows confidenceRows(const char* emitModeHelp);
  // The help of emit_mode of the callers that also write gVCF, and of those
  // that do not.
  static constexpr const char* kEmitModeGvcfHelp = "Emit mode: variant, confident, all or gvcf\n(default: variant)";
  static constexpr const char* kEmitModeHelp = "Emit mode: variant, confident or all (default: variant)";
  // The emit_mode row (every mode parseEmitMode knows) and the
  // genotype_model row (coalescent or multinomial, any case); "<name>:
  // unknown emit mode X", "<name>: unknown genotype model X" otherwise.
  void takeEmitMode(const char* arg);
  void takeGenotypeModel(const char* arg);

  void init() override;
  // The first step of init that every caller shares: run modes, the help
  // and merge runs (false: init has nothing more to do), the header's
  // samples and the log tables for them.
  bool initCommon();
  // The output writer on `output` as init makes it (sharded parts, gVCF
  // indexing, the reference, the header's contigs for the index, the pool
  // when it has two or more workers), with the header written.
  void startWriter();
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  void report(std::map<std::string, std::vector<std::string>>& stats) override;
  bool loadModel(const std::string& payload) override;

  VCFHeader header;
  std::vector<Annotator*> annotators;  // owned, rank order
  std::set<std::string> infoKeys;
  std::set<std::string> formatKeys;
  std::vector<std::string> samples;
  std::vector<int> columnToSample;
  std::vector<int> sampleToColumn;
  double callConf = 30;
  double emitConf = 30;
  int emitMode = kEmitVariant;
  int genotypeModel = kCoalescent;
  unsigned variantKinds = kSNP | kIndel;
  GVCFWriter* writer = nullptr;  // owned
  std::vector<int> gqBands;
  std::vector<std::string> mergedInputs;
  std::string output;
  std::string dbsnp;
  std::map<std::string, std::vector<std::string>> splitGroups;
  VCFCache* dbsnpCache = nullptr;  // owned
  VCFCache* givenCache = nullptr;  // owned
  double snpHeterozygosity = 0.001;
  double indelHeterozygosity = 0.000125;
  double heterozygosityStdDev = 0.01;
  double refPseudocount = 0, snpPseudocount = 0, indelPseudocount = 0;
  std::map<int, std::vector<double>> snpPriorCache, indelPriorCache;
  std::function<void()> mergeAction;
  std::map<std::string, int> contigOrder;  // reference contigs by name, with a given-alleles VCF
  struct GivenRefMismatches {
    std::mutex mutex;
    uint64_t count = 0;
    int contig = INT_MAX;
    int64_t pos = 0;
    std::string record;
  } givenRefMismatches;
};

class VariantCallAlgo::Result : public Algo::Result, public GVCFWriter::Result {
 public:
  // 1024 plus 16 bytes per position of the pending border blocks.
  int64_t estimatedSize() const override;
  int64_t size() const { return estimatedSize(); }
  GQBlock& first() { return head; }
  GQBlock& last() { return tail; }
  std::string tempPath;
};

class VariantCallAlgo::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, VariantCallAlgo* algo);
  ~Engine() override;

  void init() override;
  Algo::Result* done() override;

  // Writes one record into the part and indexes it.
  virtual void writeRecord(VariantContext& r);
  // Positions [from, to) into the reference blocks: their bases, depths and
  // n + 1 log10 genotype likelihoods each (reference genotype first).
  void addRefConfidence(Locus from, Locus to, const char* bases, const int* depths, const double* logLikelihoods,
                        int n);
  // Ends the current block (set aside as the shard's first or written).
  void flushBlock();

  // One called site: record assembly, annotators, LowQual, blocks, write.
  void outputVariant(int pos, const Allele& ref, const std::vector<Allele>& alts,
                     const std::vector<GenotypeLikelihoods>& sampleGLs, const std::list<Read*>* pileup,
                     const std::vector<ReadClip>* readClips, const double* readAlleleLL, double qual);
  // outputVariant with a context prepared by the caller (a subclass of
  // AnnotationContext with extra fields); the site fields are filled here.
  void annotateAndWrite(AnnotationContext& ctx, int pos, const Allele& ref, const std::vector<Allele>& alts,
                        const std::vector<GenotypeLikelihoods>& sampleGLs, const std::list<Read*>* pileup,
                        const std::vector<ReadClip>* readClips, const double* readAlleleLL, double qual);

  // The site fields of an annotation context and the engine's shared views
  // (reference window, samples, header); sampleGLs may be null.
  void prepareContext(AnnotationContext& c, int pos, const Allele& ref, const std::vector<Allele>& alts,
                      const std::vector<GenotypeLikelihoods>* sampleGLs, const std::list<Read*>* pileup,
                      const std::vector<ReadClip>* readClips, const double* readAlleleLL, double qual);
  // A called site's record into the part: the pending block before it
  // ended, the record written, and the last written site remembered with
  // the reference base after it (nextBase, 0 past the reference window).
  void writeSite(VariantContext& r, char nextBase);
  // log10 priors of the total allele count 0..n, built once per n.
  const std::vector<double>& priors(int n, bool snp);
  // Alleles to emit and the site QUAL: > 0 the number kept (write), 0 write
  // nothing, -1 a confident reference call. Failing alleles get length 0.
  int computeQual(const Allele& ref, std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& gls,
                  double* qual, int emitMode, bool multinomial, bool snp, double callConf, double emitConf);
  // True when the REF of a given-alleles record is the reference at its
  // position: refAt holds the reference from there, avail bases of it (a
  // REF reaching beyond them is not judged). Bases compare in upper case,
  // any other letter as N. A record that differs is noted for the warning.
  bool givenRefMatches(const VCFCache::Event* ev, const char* refAt, size_t avail);

  VariantCallAlgo* vc() const { return static_cast<VariantCallAlgo*>(algo); }

  const VCFHeader* header;
  const std::vector<Annotator*>* annotators;
  const std::vector<std::string>* samples;
  const std::vector<int>* columnToSample;
  const std::vector<int>* sampleToColumn;
  std::string output;
  std::string tempPath;
  double callConf, emitConf;
  int emitMode, genotypeModel;
  unsigned variantKinds;
  VCFWriter* writer = nullptr;  // owned clone
  const std::vector<int>* gqBands;
  GQBlock current;
  GQBlock first;
  double snpHeterozygosity, indelHeterozygosity, heterozygosityStdDev;
  double refPseudocount, snpPseudocount, indelPseudocount;
  std::map<int, std::vector<double>> snpPriorCache, indelPriorCache;
  AlleleCountResult acResult;
  VariantContext record;
  VariantContext blockRecord;  // reference-block records, beside a site being assembled
  VCFCache* dbsnpCache = nullptr;  // owned clones
  VCFCache* givenCache = nullptr;
  std::vector<const VCFCache::Event*> knownVariants;  // of the current window, filled by the caller
  unsigned refStart = 0, refEnd = 0;
  std::string refBases;

 protected:
  static constexpr uint32_t kNotSet = 0xFFFFFFFFu;
  bool firstSet() const { return !(first.start == kNotSet && first.end == kNotSet); }
  bool shardEndsContig() const;
};
