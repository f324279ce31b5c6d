// The tumor/normal phaser of Tolvane's small-variant detector.
//
// Per region: selectHaplotypes picks the haplotypes the reads support; one
// BuggyTNPhaser is fed every record site calling appends (add) and at the
// end writes FORMAT PID and PGT of each phase group for a sample (phase).
// Relative to an anchor haplotype (the lowest selected one other than
// haplotype 0) every call splits the selected haplotypes into those that
// carry its ALT as the anchor does and the others; calls with the same split
// share a group, germline-risk calls apart from the others, and a group of
// other calls joins the germline group whose split nests with it most
// closely.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/variantcontext.h"

namespace tnnovo {

// Greedy cover of the reads by haplotypes. M: reads x haplotypes log10
// likelihoods (a NaN first cell: not scored); selected: one flag per
// haplotype, zeroed by the caller.
void selectHaplotypes(size_t reads, size_t haplotypes, const double* M, std::vector<int>& selected, int minSupport);

class TNPhaser {
 public:
  virtual ~TNPhaser() = default;
  virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                   bool germline) = 0;
  virtual void phase(const std::string& sample) = 0;
};

class BuggyTNPhaser : public TNPhaser {
 public:
  BuggyTNPhaser(size_t haplotypes, std::vector<VariantContext>* records, const std::vector<int>* selected)
      : numHaps(haplotypes), records(records), selected(selected) {}
  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
           bool germline) override;
  void phase(const std::string& sample) override;

  size_t numHaps;
  std::vector<VariantContext>* records;  // not owned
  const std::vector<int>* selected;      // not owned
  int phaseSpan = 0;
  int excludedAnchor = 0;
  std::vector<bool> scratch;
  std::vector<std::vector<bool>> keys;
  std::vector<int> orders;  // +-(1-based record position): - when the anchor lacks the ALT
  std::vector<bool> germline;
};

}  // namespace tnnovo
