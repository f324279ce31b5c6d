#include "algo/TNsv/TNsv/InversionCheck.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "base/exception.h"

namespace tnsv {

bool joinInversionJunctions(const JunctionSet& s1, const JunctionSet& s2, int d, std::string& Q, int& q,
                            std::string& R, int& r) {
  const std::string& X1 = s1.X;
  const std::string& Y1 = s1.Y;
  const std::string& X2 = s2.X;
  const std::string& Y2 = s2.Y;
  const int a1 = static_cast<int>(s1.a), c1 = static_cast<int>(s1.c);
  const int a2 = static_cast<int>(s2.a), c2 = static_cast<int>(s2.c);
  const int nx1 = static_cast<int>(X1.size()), ny1 = static_cast<int>(Y1.size());
  const int nx2 = static_cast<int>(X2.size()), ny2 = static_cast<int>(Y2.size());
  const int t = !X1.empty() && !Y1.empty() ? longestOverlap(revCompBases(X1), Y1, nx1 - a1) : nx1 - a1;
  if (t < 0) return false;
  const int u = !X2.empty() && !Y2.empty() ? longestOverlap(revCompBases(X2), Y2, nx2 - a2) : nx2 - a2;
  if (u < 0) return false;
  if (X1.empty()) {
    Q = d == 0 ? Y1 : revCompBases(Y1);
    q = d == 0 ? c1 : ny1 - c1;
  } else if (!Y1.empty()) {
    if (d == 0) {
      Q = Y1.substr(0, static_cast<size_t>(t)) + revCompBases(X1.substr(0, static_cast<size_t>(a1)));
      q = t;
    } else {
      Q = X1.substr(0, static_cast<size_t>(a1)) + revCompBases(Y1.substr(0, static_cast<size_t>(t)));
      q = a1;
    }
  } else {
    Q = d == 0 ? revCompBases(X1) : X1;
    q = d == 0 ? nx1 - a1 : a1;
  }
  if (!X2.empty() && !Y2.empty()) {
    if (d == 0) {
      R = revCompBases(Y2.substr(static_cast<size_t>(u))) + X2.substr(static_cast<size_t>(a2));
      r = ny2 - u;
    } else {
      R = revCompBases(X2.substr(static_cast<size_t>(a2))) + Y2.substr(static_cast<size_t>(u));
      r = nx2 - a2;
    }
  } else if (Y2.empty()) {
    R = d == 0 ? X2 : revCompBases(X2);
    r = d == 0 ? a2 : nx2 - a2;
  } else {
    R = d == 0 ? revCompBases(Y2) : Y2;
    r = d == 0 ? ny2 - c2 : c2;
  }
  return true;
}

uint32_t combinedSupport(const GroupList& groups, const std::map<std::string, std::vector<PointMtStruct>>& points,
                         const std::vector<const PointMtStruct*>& pts) {
  uint32_t sum = 0;
  std::set<int> seen;
  for (const PointMtStruct* p : pts) {
    if (!p) continue;
    if (p->group < 0) {
      sum += p->support;
      continue;
    }
    if (!seen.insert(p->group).second) continue;
    for (const PMUGroup::Member& m : groups[static_cast<size_t>(p->group)].members) {
      auto it = points.find(m.contig);
      if (it != points.end() && m.index < it->second.size()) sum += it->second[m.index].support;
    }
  }
  return sum;
}

char complementBase(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    case 'G': return 'C';
    case 'N': return 'N';
    default:
      fprintf(stderr, "unrecognized base %c\n", c);
      return 'N';
  }
}

PileupFileSet::~PileupFileSet() { close(); }

void PileupFileSet::close() {
  for (auto& kv : files)
    if (kv.second.file) fclose(kv.second.file);
  files.clear();
}

void PileupFileSet::allowOnly(const std::vector<std::string>& contigs) {
  restricted = true;
  allowed.insert(contigs.begin(), contigs.end());
}

float PileupFileSet::meanCoverage(const std::string& tag, int64_t a, int64_t b, const std::string& contig) {
  auto it = files.find(contig);
  if (it == files.end()) {
    Entry e;
    e.path = tag + "_" + contig + ".bpu";
    // Only names of the run's reference contigs become file names, and
    // never one that leaves the tag's folder.
    const bool known = !restricted || allowed.count(contig) != 0;
    const bool safe = contig != "." && contig != ".." && contig.find('/') == std::string::npos;
    if (known && !safe) fprintf(stderr, "Warning: no coverage file for the contig name %s\n", contig.c_str());
    e.file = known && safe ? fopen(e.path.c_str(), "rb") : nullptr;
    if (e.file) {
      if (fseek(e.file, 0, SEEK_END) != 0) {
        const int err = errno;
        fclose(e.file);
        throw RuntimeError(err_msg("Failed to process coverage file %s: %s\n", e.path.c_str(), strerror(err)));
      }
      e.count = ftell(e.file) / 4;
    }
    it = files.emplace(contig, std::move(e)).first;
  }
  Entry& e = it->second;
  if (!e.file || a >= e.count || a >= b) return 0;
  // A window at the contig start may begin at 0: locus 1 is the first entry.
  const int64_t first = std::max<int64_t>(a, 1);
  const int64_t n = std::min(b, e.count) - first;
  if (n <= 0) return 0;
  if (fseek(e.file, 4 * (first - 1), SEEK_SET) != 0)
    throw RuntimeError(err_msg("Failed to process coverage file %s: %s\n", e.path.c_str(), strerror(errno)));
  std::vector<uint8_t> buf(static_cast<size_t>(n) * 4);
  if (fread(buf.data(), 1, buf.size(), e.file) != buf.size())
    throw RuntimeError(err_msg("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                               e.path.c_str(), static_cast<long>(ftell(e.file))));
  uint32_t sum = 0;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = buf.data() + 4 * i;
    sum += static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  return static_cast<float>(sum) / static_cast<float>(b - a);
}

std::vector<float> pileupMeans(std::vector<PileupFileSet>& sets, const std::vector<std::string>& tags, int64_t x,
                               int64_t y, const std::string& contig) {
  std::vector<float> means(tags.size(), -1.0f);
  if (sets.size() < tags.size()) sets.resize(tags.size());
  for (size_t i = 0; i < tags.size(); ++i) means[i] = sets[i].meanCoverage(tags[i], std::min(x, y), std::max(x, y), contig);
  return means;
}

float coverageRatio(const std::vector<float>& means) { return means.size() == 2 ? means[1] / means[0] : -1.0f; }

}  // namespace tnsv
