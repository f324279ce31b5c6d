// Normalisation of given alleles (see the header).
#include "algo/vcall/videdirozu/GivenAlleles.h"

#include <algorithm>
#include <cstring>

#include "readdata/vcf/variantcontext.h"

unsigned normalize_given_alleles(Locus& pos, std::string& ref, std::vector<std::string>& alts) {
  auto bad = [](const std::string& a) {
    if (a.empty()) return true;
    // strchr also finds the terminating zero of its string, so a zero byte has to be refused
    // before the lookup.
    for (char ch : a)
      if (ch == 0 || !strchr("ACGTNacgtn", ch)) return true;
    return false;
  };
  alts.erase(std::remove_if(alts.begin(), alts.end(), bad), alts.end());
  if (alts.empty()) {
    if (ref.size() > 1) ref.resize(1);
    return 0;
  }
  // Suffix before prefix keeps an indel at its left anchor: at pos 100, CAGT/CGT loses GT and ends
  // as CA/C, still at 100, while ACG/ATG ends as C/T at 101. One allele down to a single base
  // stops the trimming for all.
  for (;;) {
    if (ref.size() <= 1) break;
    bool same = true;
    for (const std::string& a : alts)
      if (a.size() <= 1 || a.back() != ref.back()) same = false;
    if (!same) break;
    ref.pop_back();
    for (std::string& a : alts) a.pop_back();
  }
  for (;;) {
    if (ref.size() <= 1) break;
    bool same = true;
    for (const std::string& a : alts)
      if (a.size() <= 1 || a[0] != ref[0]) same = false;
    if (!same) break;
    ref.erase(0, 1);
    ++pos;
    for (std::string& a : alts) a.erase(0, 1);
  }
  std::vector<Allele> as;
  for (const std::string& a : alts) as.emplace_back(a.data(), int32_t(a.size()));
  return Allele::variantType(Allele(ref.data(), int32_t(ref.size())), as);
}
