// The simulated long-read structural-variant set of the LongReadSV tests:
// made once per build tree under a file lock and reused while its recipe
// (tests/driver/longreadsv_sim.py, longreadsv_set.sh) is unchanged.
// Contigs "20", "21", "22", "chrA", "chrB" of 120 kb with tandem repeats;
// two haplotypes with deletions and insertions of 50 bp - 10 kb, tandem
// duplications, inversions and a balanced translocation, about 40%
// homozygous, at least 8 kb apart; truth.vcf(.gz) and the confident regions
// truth.bed; pbsim HiFi-like reads (8-20 kb, Q20-40) at 10x per haplotype,
// aligned by minimap2 -ax map-hifi in reads.bam. The rows of contigs 20-22
// form the test tables, the others the training and validation tables.
#pragma once

#include <string>

#include "driver/driver_test_util.h"

namespace lrsvset {

inline std::string make() {
  const std::string src = PELMORIX_SOURCE_DIR "/tests/driver";
  return drivertest::makeSetOnce("longreadsv_11", src, {"longreadsv_sim.py", "longreadsv_set.sh"},
                                 "longreadsv_set.sh 11 120000 10");
}

}  // namespace lrsvset
