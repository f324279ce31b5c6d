/*
 * Phases the variant sites of a region by comparing which haplotypes carry each site's alternate
 * allele, and writes the result as PID and PGT, plus PS on request in the pairwise mode. Each site
 * goes through add(), which reduces it to a haplotype signature and a signed record index; phase()
 * then links sites whose signatures match, either by whole groups or pair by pair. Equal signs
 * mean the same phase and unequal signs the opposite one. All sites must be added before phase()
 * is called.
 */
#include <cstdio>
#include <cstring>
#include <map>

#include "algo/annotator/Annotator.h"
#include "algo/annotator/StandardAnnotators.h"
#include "algo/annotator/phaser/Phaser.h"
#include "algo/annotator/rawdata.h"
#include "algo/assembler/AsmCheck.h"

bool Phaser::isKept(const Allele& a) {
  if (a.length <= 0) return false;
  if (a.length == 1 && static_cast<unsigned char>(a.bases[0]) == Allele::kNonRef) return false;
  return !(a.length == 9 && memcmp(a.bases, "<NON_REF>", 9) == 0);
}

std::string Phaser::groupId(const VariantContext& r, int a, int b) {
  auto bases = [&r](int k) -> std::string {
    if (k == 0) return std::string(r.ref.bases, size_t(std::max(r.ref.length, 0)));
    if (k > 0 && size_t(k) <= r.alts.size()) {
      const Allele& x = r.alts[size_t(k - 1)];
      return std::string(x.bases, size_t(std::max(x.length, 0)));
    }
    return std::string();
  };
  // Twelve bytes hold the longest case: ten digits, the underscore and the terminator. A pos of 99
  // with alleles A and G gives "100_A_G".
  char head[12];
  snprintf(head, sizeof head, "%u_", r.pos + 1);
  return head + bases(a) + "_" + bases(b);
}

BuggyPhaser::BuggyPhaser(int n, int ref, std::vector<VariantContext>* recs, int m, bool ps)
    : Phaser(n, ref, recs), mode(m), writePS(ps) {}

void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) {
  if (alts.empty()) return;
  int kept = -1, nKept = 0;
  for (size_t k = 0; k < alts.size(); ++k)
    if (isKept(alts[k])) {
      if (nKept++ == 0) kept = int(k);
    }
  if (nKept != 1) return;
  ASM_CHECK(size_t(kept) + 1 < allelehaps.size());
  const std::vector<int>& hs = allelehaps[size_t(kept) + 1];
  // The pivot is a fixed non-reference haplotype. A set containing it is stored as its complement,
  // so alternates on complementary haplotypes share a signature and the sign in sites tells them
  // apart. With four haplotypes and reference 0, the sets {1,2} and {3} both give 0001, the first
  // with a plus and the second with a minus.
  const int pivot = refHap == 0 ? 1 : 0;
  bool pivotIn = false;
  for (int h : hs) pivotIn |= h == pivot;
  std::vector<bool> sig(size_t(numHaps), pivotIn);
  for (int h : hs) {
    ASM_CHECK(h >= 0 && h < numHaps);
    sig[size_t(h)] = !pivotIn;
  }
  if (refHap >= 0 && refHap < numHaps) sig[size_t(refHap)] = false;
  signatures.push_back(std::move(sig));
  // Counting from 1 leaves room for the sign. The index is that of the last record, so the site's
  // record must be appended before this call.
  const int idx = int(records->size());
  sites.push_back(pivotIn ? idx : -idx);
}

void BuggyPhaser::phase(const char* sample) {
  if (mode == 1)
    phaseGroups(sample);
  else if (mode == 2)
    phasePairs(sample);
}

namespace {
int siteIndex(int s) { return (s < 0 ? -s : s) - 1; }
}  // namespace

void BuggyPhaser::phasePairs(const char* sample) {
  scratch.assign(size_t(numHaps), false);
  const size_t n = signatures.size();
  std::vector<int> group(n, 0);
  int counter = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      // An all-false signature, as when every non-reference haplotype carries the alternate,
      // counts as in phase with any other site.
      const bool either = signatures[i] == scratch || signatures[j] == scratch;
      int link = 0;  // 1 in phase, -1 opposite
      if (signatures[i] == signatures[j])
        link = ((sites[i] > 0) == (sites[j] > 0) || either) ? 1 : -1;
      else if (either)
        link = 1;
      if (link == 0) continue;
      if (group[i] != 0) {
        if (group[j] == 0) group[j] = link * group[i];
      } else if (group[j] != 0) {
        return;  // a site without a group would join one: abandon the region
      } else {
        // Nothing is written until all pairs are done. Three sites with one shared signature and
        // signs +, -, + get groups 1, -1, 1 and so PGT 0|1, 1|0, 0|1.
        ++counter;
        group[i] = counter;
        group[j] = link * counter;
      }
    }
  if (counter == 0) return;
  for (int g = 1; g <= counter; ++g) {
    std::string id;
    uint32_t first = 0, last = 0;
    bool seen = false;
    for (size_t i = 0; i < n; ++i) {
      if (group[i] != g && group[i] != -g) continue;
      VariantContext& r = (*records)[size_t(siteIndex(sites[i]))];
      if (!seen) {
        id = groupId(r, 0, 1);
        first = r.pos;
        seen = true;
      }
      last = r.pos;
      r.setFormat(sample, "PID", "%s", id.c_str());
      r.setFormat(sample, "PGT", "%s", group[i] > 0 ? "0|1" : "1|0");
      if (writePS) r.setFormat(sample, "PS", "%u", first + 1);
    }
    if (seen) phaseSpan += int(last) - int(first);
  }
}

void BuggyPhaser::phaseGroups(const char* sample) {
  scratch.assign(size_t(numHaps), false);
  std::map<std::vector<bool>, std::vector<size_t>> bySig;
  for (size_t i = 0; i < signatures.size(); ++i) bySig[signatures[i]].push_back(i);
  auto e = bySig.find(scratch);
  const bool hasE = e != bySig.end();
  // With an all-false site and two or more other signatures it would be unclear which group that
  // site joins, so nothing is phased.
  if (hasE && bySig.size() > 2) return;
  for (auto it = bySig.begin(); it != bySig.end(); ++it) {
    if (it == e) continue;
    const std::vector<size_t>& g = it->second;
    if (g.size() < 2 && !hasE) continue;
    int idx = siteIndex(sites[g[0]]);
    if (hasE) idx = std::min(idx, siteIndex(sites[e->second[0]]));
    const std::string id = groupId((*records)[size_t(idx)], 0, 1);
    // PGT is relative to the group's first site, which gets 0|1 whatever its own sign.
    const bool sign0 = sites[g[0]] > 0;
    for (size_t i : g) {
      VariantContext& r = (*records)[size_t(siteIndex(sites[i]))];
      r.setFormat(sample, "PID", "%s", id.c_str());
      r.setFormat(sample, "PGT", "%s", (sites[i] > 0) == sign0 ? "0|1" : "1|0");
    }
    if (hasE)
      for (size_t i : e->second) {
        VariantContext& r = (*records)[size_t(siteIndex(sites[i]))];
        r.setFormat(sample, "PID", "%s", id.c_str());
        r.setFormat(sample, "PGT", "%s", "1|1");
      }
  }
}

namespace {

// Puts the PGT and PID header lines of the requested keys in the header;
// the phasers write the values.
class PhaserAnnotator : public Annotator {
 public:
  using Annotator::Annotator;
  static Annotator::RawData* makeRawData(const char* key) { return MedianRawData::create(key); }
  void annotate(VariantContext&, const AnnotationContext&) const override {}
};

TemplateAnnotatorBuilder<PhaserAnnotator> phaserBuilder(standard_annotators::kPhaserKeys,
                                                        standard_annotators::kPhaser);

}  // namespace
