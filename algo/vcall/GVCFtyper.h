// Joint genotyping of many gVCF files into one multi-sample VCF: the
// algorithm "GVCFtyper".
//
// Built so far: the command line (options, output, the list of input gVCFs,
// read from standard input after a trailing "-", the --merge action of
// partial files) and the merging of the input headers: every input opened as
// a region cache, checked to be a gVCF over the reference's contigs, its
// samples appended to the output header, the per-sample ploidy taken from the
// first record, the model-likelihood kind of the inputs and the output's
// annotation selection. Inputs are loaded in contiguous groups on the task
// pool, each group into a private header; the group headers are then merged
// in order on the calling thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo/VariantCallAlgo.h"
#include "readdata/locus.h"
#include "readdata/vcf/GenomeIndex.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

class GVCFtyper : public VariantCallAlgo {
 public:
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

  Algo::Engine* newEngine(const AlgoContext& ctx) override;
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

 private:
  std::vector<std::string> partials;  // --merge: the partial files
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

// Splits a GT text at '/' or '|' into allele numbers ("." reads as 0) and
// returns the last separator met (0 with one allele); "." alone gives no
// allele.
char parseGT(const char* text, int length, std::vector<int>& alleles);
