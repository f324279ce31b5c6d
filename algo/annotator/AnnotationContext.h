// The per-site view that every annotator reads, and the record assembly
// steps that fill the core columns, genotypes, depths and known-variant ID.
//
// Pointers are borrowed from the engine or the algorithm for one call.
// readAlleleLL row r (for readClips[r]) holds alts->size() + 1 log10
// likelihoods, column 0 REF; a NaN in column 0 with the sign bit clear marks
// a read that does not cover the site, with the sign bit set one that covers
// it but was left out of genotyping.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "algo/vcall/AlleleCount.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfcache.h"

class Read;
class VCFHeader;
struct ReadClip;

struct AnnotationContext {
  AnnotationContext() = default;
  AnnotationContext(const AnnotationContext&) = delete;
  AnnotationContext& operator=(const AnnotationContext&) = delete;
  virtual ~AnnotationContext() = default;

  const char* contig = nullptr;
  int pos = 0;                                       // 0-based start of REF
  const Allele* ref = nullptr;
  const std::vector<Allele>* alts = nullptr;         // length 0: dropped
  double qual = 0;                                   // phred; NaN = missing
  const std::vector<GenotypeLikelihoods>* sampleGLs = nullptr;  // per output column
  const std::list<Read*>* pileup = nullptr;          // reads over the site, start order
  const std::vector<ReadClip>* readClips = nullptr;  // reads of the active region
  const double* readAlleleLL = nullptr;              // rows of alts->size() + 1
  const AlleleCountResult* acResult = nullptr;
  unsigned refStart = 0, refEnd = 0;                 // reference window [refStart, refEnd)
  const std::string* refBases = nullptr;             // its bases
  const std::vector<std::string>* samples = nullptr;
  const std::vector<int>* columnToSample = nullptr;
  const std::vector<int>* sampleToColumn = nullptr;
  unsigned variantKinds = 0;                         // 1 SNP, 2 indel, 4 MNP, 8 breakend
  std::vector<std::vector<int>> genotypes;           // per column: allele copies; empty = no-call
  double gqMean = 0;                                 // NaN when no sample got a GQ
  double gqStdDev = 0;                               // NaN when fewer than two did
  const VCFHeader* header = nullptr;

  // Sample index (read-file header) of a read, -1 when it has none.
  static int sampleOf(const Read& read);
  // The reference base at locus, or 0 outside the window.
  char refBase(unsigned locus) const;

  // CHROM, POS, end, REF, the kept ALTs, QUAL (and SVTYPE for breakends).
  void fillSite(VariantContext& record) const;
  // GT, PL, GQ per sample, then AD and DP; sets genotypes, gqMean, gqStdDev.
  void fillGenotypes(VariantContext& record);
  // ID and the DB flag from the known variant at pos that best matches.
  void annotateDbsnp(VariantContext& record, const std::vector<const VCFCache::Event*>& events) const;
};
