// Test harness of the UMI grouping: reads a coordinate-sorted BAM, makes one
// cluster per (contig, strand, unclipped 5' position, and the mate's for
// pairs), runs a barcode model on every cluster of two or more members and
// gives every read name its group. Also the measures the tests judge the
// groups by. Used by the simulated-data tests and bench/umi_group_tool.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/UmiUtil.h"
#include "readdata/BamHandle.h"
#include "readdata/read.h"

namespace umigroup {

// Every record of a BAM as a BAMRead, in file order.
inline std::vector<std::unique_ptr<BAMRead>> loadReads(const std::string& path) {
  std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), nullptr, false));
  if (!h || h->readHeader() < 0) throw std::runtime_error("cannot read " + path);
  std::vector<std::unique_ptr<BAMRead>> reads;
  bam1_t* b = nullptr;
  int r;
  while ((r = h->bam_read1(b)) > 0) reads.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
  if (b) bam1_free(b);
  if (r < 0) throw std::runtime_error("cannot read " + path);
  return reads;
}

struct Grouping {
  std::unordered_map<std::string, int> groupOf;  // read name -> group
  std::vector<int> positionOf;                   // group -> cluster index
  std::vector<std::string> umiOf;                // group -> UMI text
  int clusters = 0;
  ReadAndEdLog log;
};

using Key = std::tuple<int32_t, int, int64_t, int64_t>;

// The cluster key of every read (of the first read of every pair).
inline std::map<Key, std::vector<size_t>> clusterReads(const std::vector<std::unique_ptr<BAMRead>>& reads,
                                                       bool paired,
                                                       std::vector<std::pair<size_t, size_t>>* pairs) {
  std::map<Key, std::vector<size_t>> clusters;
  if (!paired) {
    for (size_t i = 0; i < reads.size(); ++i) {
      const Read& r = *reads[i];
      clusters[Key(r.tid, (r.flag & 0x10) ? 1 : 0, unclipped_position(r, true), 0)].push_back(i);
    }
    return clusters;
  }
  std::unordered_map<std::string, size_t> open;
  for (size_t i = 0; i < reads.size(); ++i) {
    auto [it, inserted] = open.try_emplace(reads[i]->name, i);
    if (inserted) continue;
    size_t a = it->second, b = i;
    open.erase(it);
    if (reads[b]->flag & 0x40) std::swap(a, b);
    const Read& r = *reads[a];
    const Read& m = *reads[b];
    pairs->emplace_back(a, b);
    clusters[Key(r.tid, (r.flag & 0x10) ? 1 : 0, unclipped_position(r, true), unclipped_position(m, true))].push_back(
        pairs->size() - 1);
  }
  return clusters;
}

inline Grouping groupReads(const std::vector<std::unique_ptr<BAMRead>>& reads, BarcodeECCModelBase& model,
                           bool paired, thread_coop* pool) {
  Grouping g;
  std::vector<Read*> all;
  for (const auto& r : reads) all.push_back(r.get());
  model.checkTagSuffix(all, "Dedup");
  std::vector<std::pair<size_t, size_t>> pairs;
  const auto clusters = clusterReads(reads, paired, &pairs);
  auto take = [&](const char* name) { g.groupOf[name] = static_cast<int>(g.positionOf.size()) - 1; };
  for (const auto& [key, members] : clusters) {
    const int position = g.clusters++;
    auto open = [&](const std::string& umi) {
      g.positionOf.push_back(position);
      g.umiOf.push_back(umi);
    };
    if (!paired) {
      SingleReadCluster c;
      c.id = position;
      for (size_t i : members) c.reads.push_back(reads[i].get());
      SingleReadClusterArray out;
      if (c.reads.size() >= 2)
        model.correctSingleCluster(c, out, &g.log, pool);
      else
        out.push_back(c);
      for (const auto& o : out) {
        open(o.text);
        for (Read* r : o.reads) take(r->name);
      }
    } else {
      PairedReadCluster c;
      c.id = position;
      for (size_t p : members) c.reads.emplace_back(reads[pairs[p].first].get(), reads[pairs[p].second].get());
      PairedReadClusterArray out;
      if (c.reads.size() >= 2)
        model.correctPairedCluster(c, out, &g.log, pool);
      else
        out.push_back(c);
      for (const auto& o : out) {
        open(o.text);
        for (const auto& pr : o.reads) take(pr.first->name);
      }
    }
  }
  return g;
}

// The text value of a read's RX tag ("" without one).
inline std::string rxOf(const BAMRead& r) {
  const uint8_t* p = bam1_aux_find(&r.bam, "RX");
  const char* v = p ? bam1_aux_string(p) : nullptr;
  return v ? v : "";
}

// The truth molecule of a simulated read name m<molecule>_<copy>.
inline int moleculeOf(const std::string& name) { return std::atoi(name.c_str() + 1); }

// Reads whose group's majority molecule is their own, as a share.
inline double purity(const Grouping& g) {
  std::vector<std::map<int, int>> per(g.positionOf.size());
  for (const auto& [name, grp] : g.groupOf) ++per[static_cast<size_t>(grp)][moleculeOf(name)];
  int64_t good = 0, all = 0;
  for (const auto& m : per) {
    int best = 0, sum = 0;
    for (const auto& [mol, n] : m) {
      best = std::max(best, n);
      sum += n;
    }
    good += best;
    all += sum;
  }
  return all ? static_cast<double>(good) / static_cast<double>(all) : 0.0;
}

inline int molecules(const Grouping& g) {
  std::map<int, int> m;
  for (const auto& [name, grp] : g.groupOf) m[moleculeOf(name)] = 1;
  return static_cast<int>(m.size());
}

// Share of reads placed alike under a and b: a read counts when its group
// under b is where most of its group under a went, and the other way round
// (so a read moved between groups costs itself only).
inline double sameGroups(const Grouping& a, const Grouping& b) {
  std::map<int, std::map<int, int>> ab, ba;
  for (const auto& [name, grp] : a.groupOf) {
    auto it = b.groupOf.find(name);
    if (it == b.groupOf.end()) continue;
    ++ab[grp][it->second];
    ++ba[it->second][grp];
  }
  auto major = [](const std::map<int, int>& m) {
    int best = -1, at = -1;
    for (const auto& [k, n] : m)
      if (n > best) best = n, at = k;
    return at;
  };
  std::map<int, int> ma, mb;
  for (const auto& [g, m] : ab) ma[g] = major(m);
  for (const auto& [g, m] : ba) mb[g] = major(m);
  int64_t same = 0;
  for (const auto& [name, grp] : a.groupOf) {
    auto it = b.groupOf.find(name);
    if (it != b.groupOf.end() && ma[grp] == it->second && mb[it->second] == grp) ++same;
  }
  return a.groupOf.empty() ? 0.0 : static_cast<double>(same) / static_cast<double>(a.groupOf.size());
}

// Share of the reads of a whose group lies inside one group of b.
inline double refinedShare(const Grouping& a, const Grouping& b) {
  std::map<int, std::map<int, int>> to;
  for (const auto& [name, grp] : a.groupOf) {
    auto it = b.groupOf.find(name);
    ++to[grp][it == b.groupOf.end() ? -1 : it->second];
  }
  int64_t inside = 0;
  for (const auto& [grp, targets] : to)
    if (targets.size() == 1 && targets.begin()->first >= 0) inside += targets.begin()->second;
  return a.groupOf.empty() ? 0.0 : static_cast<double>(inside) / static_cast<double>(a.groupOf.size());
}

// Reads whose tag lies at distance 2 or more from the majority tag of their
// molecule: no correction at distance 1 can place them.
inline int unreachable(const std::vector<std::unique_ptr<BAMRead>>& reads) {
  std::map<int, std::map<std::string, int>> tags;
  std::vector<std::pair<int, std::string>> of;
  for (const auto& r : reads) {
    if ((r->flag & 0x1) && !(r->flag & 0x40)) continue;  // one read per pair
    of.emplace_back(moleculeOf(r->name), rxOf(*r));
    ++tags[of.back().first][of.back().second];
  }
  std::map<int, std::string> major;
  for (const auto& [mol, m] : tags) {
    int best = -1;
    for (const auto& [t, n] : m)
      if (n > best) best = n, major[mol] = t;
  }
  int far = 0;
  for (const auto& [mol, t] : of) {
    const std::string& M = major[mol];
    int d = t.size() == M.size() ? 0 : 2;
    for (size_t i = 0; i < t.size() && i < M.size(); ++i) d += t[i] != M[i];
    far += d >= 2;
  }
  return far;
}

}  // namespace umigroup
