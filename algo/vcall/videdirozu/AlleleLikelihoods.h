// Per-allele read likelihoods of one candidate position of a region: the
// position's VarMap entries brought onto one reference allele, the
// haplotypes carrying each allele, the alleles ordered by text, and each
// read's (and each fragment's) likelihood for an allele as the maximum of its
// haplotype likelihoods over the haplotypes carrying the allele. Used by the
// site calling of the tumor/normal callers; the germline callers marginalise
// inside RegionCaller::callHaplotypes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/videdirozu/ActiveRegionEngine.h"

// Bits of the per-read status words of region calling.
enum : uint32_t {
  CLIP_PASS_BASE_FILTER = 1,   // passed the read prefilter, has a likelihood row
  CLIP_PASS_MODEL_FILTER = 2,  // some haplotype explains the read
  CLIP_OVERLAP_SITE = 4,       // covers the current site
  CLIP_KEPT = 8,               // kept by contamination downsampling
  CLIP_ANNOTATED = 0x80,       // seen by the annotators at the site
  CLIP_PAIR_MERGED = 0x100,    // counted through its overlapping mate (rows summed)
};

struct AlleleLikelihoods {
  using Order = std::vector<std::pair<std::string, int>>;

  // Inputs of one position (all borrowed).
  struct Input {
    int32_t position = 0;
    const std::vector<ReadClip>* clips = nullptr;
    size_t H = 0;                                 // haplotypes
    std::vector<VarEntry>* entries = nullptr;     // rewritten in place
    const std::vector<VarEntry>* given = nullptr; // given alleles here, or null
    const char* ref = nullptr;                    // reference bases at position
    const double* M = nullptr;                    // clips x H log10 likelihoods
    const std::vector<const double*>* fragmentRows = nullptr;        // per read, null: none
    const std::vector<std::pair<int, int>>* fragmentWindows = nullptr;
    bool independentMates = false;
    int debug = 0;          // bit 0x100: the debug lines
    int tumorSample = -1;   // for the debug dump
    // The rules of the composite caller's small-variant detector (all off:
    // the rules above). With `span`: the REF span is the first strictly
    // longest REF of any entry, an entry with an empty ALT is skipped (its
    // haplotype carries REF), the status words keep only bits 1 and 2
    // before the coverage bit is set, a cell needs bits 1, 2 and 4 and a
    // scored row, and the result says whether any read covers the site.
    // With `givenOnly` (entries hold the given alleles, hap < 0) a
    // haplotype's ALT joins only an allele that a given entry brought.
    // With `mates` (per read, its overlapping mate's index or -1) the rows
    // of two covering mates are summed and the weaker mate (lower mapping
    // quality; the later one on ties) is marked CLIP_PAIR_MERGED.
    bool span = false;
    bool givenOnly = false;
    const std::vector<int>* mates = nullptr;
    // The dump of the reads whose status holds the base, model and site
    // bits, in clip order, numbered by clip index, 'N' for the normal
    // sample's; no summary line.
    bool dumpByClip = false;
    int normalSample = -1;
  };

  // The text buffer of one region: sized once, never grown, so the alleles
  // of the region's sites may point into it.
  void resetBuffer(size_t bytes) {
    buffer.assign(bytes + 1, 0);
    cursor = 0;
  }
  // The bytes the normalised alleles of the entries of [from, to) of map
  // (and of given) can take.
  static size_t bufferSize(const VarMap& map, const VarMap& given, int32_t from, int32_t to);

  // Fills the outputs for one position; false when the position has no
  // alternate allele (or only one of length 0) and is not called. status:
  // the region's status words (CLIP_OVERLAP_SITE owned here); marks: H
  // entries, all 0 on entry and on return.
  bool compute(const Input& in, std::vector<uint32_t>& status, std::vector<char>& marks);

  // The overlap test of a read with the site [p, p + L): its unclipped span
  // widened by 2 bases at each end.
  static bool overlaps(const ReadClip& c, int64_t p, int64_t L) {
    return int64_t(c.sloc) - c.soff < p + L + 2 && int64_t(c.eloc) + (c.read->len - c.eoff) + 2 > p;
  }

  // Outputs.
  int32_t refLen = 0;
  std::vector<Allele> siteAlleles;  // flags: the pad count
  std::vector<int> givenAlleleFlags;
  std::vector<std::vector<int>> alleleHaplotypes;
  Order alleleOrder;
  std::vector<double> readLikelihoods;      // reads x (1 + alleles), NaN first cell: absent
  std::vector<double> fragmentLikelihoods;  // same shape, empty with independent mates

  std::vector<char> buffer;
  size_t cursor = 0;

 private:
  void debugDump(const Input& in, const std::vector<uint32_t>& status) const;
  bool computeSpan(const Input& in, std::vector<uint32_t>& status, std::vector<char>& marks);
  // Pads an entry's ALT to the span L in the buffer (see the callers).
  void padEntry(VarEntry& v, int32_t L, const char* ref);
  void orderAlleles(const char* ref);
  void maxOverHaplotypes(const double* row, double* out) const;
};
