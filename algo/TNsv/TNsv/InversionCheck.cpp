#include "algo/TNsv/TNsv/InversionCheck.h"

#include <cerrno>
#include <cstring>
#include <set>

#include "base/exception.h"

namespace tnsv {

namespace {

// How far two readings of one junction may sit from the place their splits
// imply (homology at the junction moves the clip of each reading).
constexpr int kMaxJunctionShift = 10;

// Joins two readings of one junction in the same orientation: `first` has
// the junction at `split`, `second` at `split2`. The second is placed where
// the splits put it, shifted by 0, -1, 1, ... up to the bound, at the first
// offset where both agree over an overlap that covers the junction; the text
// is first's part before its split and second's part after the same point.
bool joinReadings(const std::string& first, int split, const std::string& second, int split2, std::string& J) {
  const int n1 = static_cast<int>(first.size()), n2 = static_cast<int>(second.size());
  for (int k = 0; k <= 2 * kMaxJunctionShift; ++k) {
    const int shift = k % 2 ? -(k + 1) / 2 : k / 2;
    const int o = split - split2 + shift;  // second[i] lies under first[o + i]
    const int rest = split - o;            // second's index under first's split
    if (rest < 0 || rest > n2) continue;
    int p, q, len;
    if (overlapDiffers(first, second, o, p, q, len)) continue;
    if (p >= split || p + len <= split || split > n1) continue;
    J = first.substr(0, static_cast<size_t>(split)) + second.substr(static_cast<size_t>(rest));
    return true;
  }
  return false;
}

}  // namespace

bool joinInversionJunctions(const JunctionSet& sA, const JunctionSet& sB, std::string& Q, int& q, std::string& R,
                            int& r) {
  // The first junction (left flank, then the inverted end) is read by the
  // 'R' breakpoints of both sets; the second (the inverted start, then the
  // right flank) by their 'L' breakpoints.
  const std::string &XA = sA.X, &XB = sB.X, &YA = sA.Y, &YB = sB.Y;
  const int aA = static_cast<int>(sA.a), aB = static_cast<int>(sB.a);
  const int cA = static_cast<int>(sA.c), cB = static_cast<int>(sB.c);
  if (!XA.empty() && !XB.empty()) {
    q = aA;
    if (!joinReadings(XA, aA, revCompBases(XB), static_cast<int>(XB.size()) - aB, Q)) return false;
  } else if (!XA.empty()) {
    Q = XA, q = aA;
  } else if (!XB.empty()) {
    Q = revCompBases(XB), q = static_cast<int>(XB.size()) - aB;
  } else {
    return false;
  }
  if (!YA.empty() && !YB.empty()) {
    r = static_cast<int>(YA.size()) - cA;
    if (!joinReadings(revCompBases(YA), r, YB, cB, R)) return false;
  } else if (!YA.empty()) {
    R = revCompBases(YA), r = static_cast<int>(YA.size()) - cA;
  } else if (!YB.empty()) {
    R = YB, r = cB;
  } else {
    return false;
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
