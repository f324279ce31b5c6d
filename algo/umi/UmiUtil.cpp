#include "algo/umi/UmiUtil.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "readdata/read.h"

bool read_has_junction(const Read& read) {
  for (int i = 0; i < read.ncigar; ++i)
    if (bam_cigar_op(read.cigar[i]) == BAM_CREF_SKIP) return true;
  return false;
}

void cigar_junctions(const bam_cigar_t* cigar, int count, int64_t start, JunctionList& out) {
  out.clear();
  int64_t pos = start;
  for (int i = 0; i < count; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    const uint32_t len = bam_cigar_oplen(cigar[i]);
    if (op == BAM_CREF_SKIP && len > 0)
      out.push_back({static_cast<int32_t>(pos), static_cast<int32_t>(pos + len)});
    if (bam_cigar_type(op) & 2) pos += len;
  }
}

void get_read_junctions(const Read& read, JunctionList& out) {
  cigar_junctions(read.cigar, read.ncigar, read.pos, out);
}

namespace {
bool junctionLess(const Junction& a, const Junction& b) {
  if (a.start != b.start) return static_cast<uint32_t>(a.start) < static_cast<uint32_t>(b.start);
  return static_cast<uint32_t>(a.end) < static_cast<uint32_t>(b.end);
}
}  // namespace

void merge_junction_lists(JunctionList& list, const JunctionList& more) {
  if (more.empty()) return;
  JunctionList a = list, b = more;
  std::sort(a.begin(), a.end(), junctionLess);
  std::sort(b.begin(), b.end(), junctionLess);
  JunctionList out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), junctionLess);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  list.swap(out);
}

void merge_read_junctions(const Read& read, JunctionList& list) {
  if (list.empty()) {
    get_read_junctions(read, list);
    return;
  }
  JunctionList mine;
  get_read_junctions(read, mine);
  merge_junction_lists(list, mine);
}

void get_pair_junctions(const Read& a, const Read& b, JunctionList& out) {
  get_read_junctions(a, out);
  merge_read_junctions(b, out);
}

std::vector<std::vector<int32_t>> connected_components(const std::vector<std::pair<int32_t, int32_t>>& links) {
  // Union-find over the items that occur, by dense renumbering.
  std::map<int32_t, int32_t> dense;
  for (const auto& [a, b] : links) {
    dense.emplace(a, 0);
    dense.emplace(b, 0);
  }
  std::vector<int32_t> items;
  items.reserve(dense.size());
  for (auto& [item, idx] : dense) {
    idx = static_cast<int32_t>(items.size());
    items.push_back(item);
  }
  std::vector<int32_t> parent(items.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const auto& [a, b] : links) {
    int32_t ra = find(dense[a]), rb = find(dense[b]);
    if (ra == rb) continue;
    if (ra < rb)
      parent[rb] = ra;
    else
      parent[ra] = rb;
  }
  // Roots are the smallest member (union keeps the smaller root), so walking
  // items in ascending order meets each component at its smallest item.
  std::vector<int32_t> compOf(items.size(), -1);
  std::vector<std::vector<int32_t>> out;
  for (size_t i = 0; i < items.size(); ++i) {
    int32_t r = find(static_cast<int32_t>(i));
    if (compOf[r] < 0) {
      compOf[r] = static_cast<int32_t>(out.size());
      out.emplace_back();
    }
    out[compOf[r]].push_back(items[i]);
  }
  return out;
}
