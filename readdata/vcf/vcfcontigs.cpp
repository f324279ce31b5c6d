// Contig checks of a VCF against the reference, and the cache's contig list
// with lengths from the header.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "readdata/fahandle.h"
#include "base/http/url.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

// Picks the group that shares the most names with the given list. A tie goes to the group that
// comes first in the map, as does the case where no name matches; a single group is taken without
// comparing. The result points into groups, which must outlive it.
const std::vector<Contig>* chooseContigGroup(const std::vector<Contig>& names,
                                             const std::map<std::string, std::vector<Contig>>& groups) {
  if (groups.empty()) return nullptr;
  if (groups.size() == 1) return &groups.begin()->second;
  std::set<std::string> wanted;
  for (const Contig& c : names) wanted.insert(c.name);
  const std::vector<Contig>* best = &groups.begin()->second;
  size_t bestCount = 0;
  for (const auto& [assembly, group] : groups) {
    size_t n = 0;
    for (const Contig& c : group) n += wanted.count(c.name);
    if (n > bestCount) {
      bestCount = n;
      best = &group;
    }
  }
  return best;
}

namespace {

// The lenient check's one warning line: the contigs of the header (given)
// and of the index (the contigs holding records) that the reference lacks.
void warnMissingContigs(VCFCache& cache, const std::map<std::string, int>& byName, std::vector<std::string> missing) {
  // Contigs of the index are added to those the caller found in the header, and the search keeps a
  // name found in both from appearing twice.
  for (const Contig& c : cache.index->contigs())
    if (!byName.count(c.name) && std::find(missing.begin(), missing.end(), c.name) == missing.end())
      missing.emplace_back(c.name);
  if (missing.empty()) return;
  constexpr size_t kNamed = 20;
  std::string names;
  for (size_t i = 0; i < missing.size() && i < kNamed; ++i) names += (i ? "," : "") + missing[i];
  // With 23 missing contigs the line names 20 and ends in " and 3 more".
  if (missing.size() > kNamed) names += " and " + std::to_string(missing.size() - kNamed) + " more";
  fprintf(stderr, "Warning: Contigs %s from the vcf file %s are not present in the reference\n", names.c_str(),
          shown_url(cache.path).c_str());
}

}  // namespace

// A contig absent from the reference fails the check only in strict mode, while a differing start
// or length fails it in both. Without contig lines to compare, the result is true.
bool compareVcfContigs(VCFCache& cache, const VCFHeader& header, const std::vector<Contig>& reference,
                       const std::map<std::string, int>& byName, bool strict) {
  const auto groups = header.getContigs();
  const std::vector<Contig>* group = chooseContigGroup(cache.index->contigs(), groups);
  if (!group || group->empty()) {
    if (!strict) warnMissingContigs(cache, byName, {});
    return true;
  }
  bool failed = false;
  int matched = 0;
  std::vector<std::string> missing;
  for (const Contig& c : *group) {
    auto it = byName.find(c.name);
    if (it == byName.end()) {
      if (strict) {
        fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                shown_url(cache.path).c_str());
        failed = true;
      } else {
        missing.emplace_back(c.name);
      }
      continue;
    }
    const Contig& r = reference[static_cast<size_t>(it->second)];
    // A header length of 0xFFFFFFFF exempts the contig from the size test, and it still counts as
    // matched.
    if (c.length != 0xFFFFFFFFu && (c.start != r.start || c.length != r.length)) {
      fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", c.name,
              shown_url(cache.path).c_str());
      failed = true;
      continue;
    }
    ++matched;
  }
  if (!strict) warnMissingContigs(cache, byName, missing);
  // Having no match at all prints a warning but does not change the result, which depends on
  // failed alone.
  if (matched == 0)
    fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
            cache.path.c_str());
  return !failed;
}

bool VCFCache::checkContigs(const std::vector<Contig>& reference, const std::map<std::string, int>& byName,
                            bool strict) {
  VCFHeader header;
  readHeader(header);
  return compareVcfContigs(*this, header, reference, byName, strict);
}

// Opens a temporary cache with default index parameters, so a file or index that cannot be opened
// raises RuntimeError instead of returning false.
bool checkVcfAgainstReference(const FAHandle* reference, const char* path, bool strict) {
  if (!reference) return true;
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  reference->getContigs(contigs, byName);
  VCFCache cache(path, GenomeIndex::Param());
  return cache.checkContigs(contigs, byName, strict);
}

const std::vector<Contig>* VCFCache::getContigs() {
  const std::vector<Contig>& list = index->contigs();
  // The first length stands for the whole list: when it is not 0, nothing is completed. A clone
  // returns the list as it is, because its index is shared and must not be changed from a worker.
  if (isClone || list.empty() || list[0].length != 0) return &index->contigs();
  VCFHeader header;
  readHeader(header);
  const auto groups = header.getContigs();
  const std::vector<Contig>* group = chooseContigGroup(list, groups);
  if (!group) return &index->contigs();
  std::map<std::string, uint32_t> lengths;
  for (const Contig& c : *group) lengths[c.name] = c.length;
  std::vector<Contig> copy = list;
  // Contigs that the chosen header group lacks keep the length they had.
  for (Contig& c : copy)
    if (auto it = lengths.find(c.name); it != lengths.end()) c.length = it->second;
  index->setContigs(copy);
  return &index->contigs();
}
