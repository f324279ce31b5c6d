// Phasers of the haplotype-based callers: link the called sites of one
// active region through the candidate haplotypes they share and write PID,
// PGT (and, when asked, PS) FORMAT values into the region's buffered records.
//
//   BuggyPhaser p(numHaps, refHap, &records, 2, writePS);
//   for each called site: records.push_back(rec); p.add(rec.alts, allelehaps);
//   p.phase(sample);   // then write the records in order
//
// allelehaps[a] lists the haplotypes carrying allele a (0 = REF). Kept
// alleles: REF, and each ALT that is neither empty nor <NON_REF>.
#pragma once

#include <string>
#include <vector>

#include "readdata/vcf/variantcontext.h"

class Phaser {
 public:
  Phaser(int numHaps, int refHap, std::vector<VariantContext>* records)
      : numHaps(numHaps), refHap(refHap), records(records) {}
  Phaser(const Phaser&) = delete;
  Phaser& operator=(const Phaser&) = delete;
  virtual ~Phaser() = default;

  virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) = 0;
  virtual void phase(const char* sample) = 0;

  // ALT alleles that take an allele index.
  static bool isKept(const Allele& a);
  // "<pos + 1>_<allele a>_<allele b>" of a record (allele 0 REF, others ALT
  // a - 1, empty beyond the ALTs).
  static std::string groupId(const VariantContext& record, int a, int b);

  int numHaps;
  int refHap;  // first reference candidate, -1 when none
  std::vector<VariantContext>* records;
  int phaseSpan = 0;  // sum of (last - first position) of the groups written
};

// Links bi-allelic sites whose ALT is on the same (or complementary)
// haplotypes, compared as bit signatures against a pivot haplotype.
class BuggyPhaser : public Phaser {
 public:
  BuggyPhaser(int numHaps, int refHap, std::vector<VariantContext>* records, int mode, bool writePS);
  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
  // Mode 1 phaseGroups, mode 2 phasePairs, others nothing.
  void phase(const char* sample) override;
  virtual void setWritePS(bool on) { writePS = on; }

  void phaseGroups(const char* sample);
  void phasePairs(const char* sample);

  int mode;
  std::vector<bool> scratch;
  std::vector<std::vector<bool>> signatures;
  std::vector<int> sites;  // +-(1-based record index): + when the pivot carries the ALT
  bool writePS;
};

// Explains the sample's genotypes as a non-negative integer combination of
// whole candidate haplotypes and reads the phased genotypes off them.
class GraphPhaser : public Phaser {
 public:
  GraphPhaser(int numHaps, int refHap, std::vector<VariantContext>* records, int mode);
  void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
  // Mode 0 phase0, 1 phase1, others phase2.
  void phase(const char* sample) override;

  void phase0(const char* sample);
  void phase1(const char* sample);
  void phase2(const char* sample);

  // Non-negative integer x with sum x[i] paths[i] == b: 1 found, 0 singular
  // system, 2 no exact non-negative integer solution.
  static int solve(const std::vector<std::vector<int>>& paths, const std::vector<int>& b, std::vector<int>& x);

  std::vector<int> vars;          // 1-based record index per site
  std::vector<int> altCounts;     // alts.size() per site
  std::vector<int> alleleCounts;  // kept alleles per site, REF included
  std::vector<std::vector<int>> hap_var_allele;  // [hap][site]: allele index, alts.size() + 1 when missing
  int mode;

 private:
  void columns(std::vector<int>& locusIndex, std::vector<std::vector<int>>& rows) const;
  void genotypeCounts(const char* sample, const std::vector<int>& locusIndex, std::vector<int>& b) const;
  // Distinct indicator rows over columns [c0, c1), sorted.
  static std::vector<std::vector<int>> paths(const std::vector<std::vector<int>>& rows, int c0, int c1);
  void writeWindow(const char* sample, int s0, int s1, const std::vector<int>& locusIndex,
                   const std::vector<std::vector<int>>& paths, const std::vector<int>& x);
};
