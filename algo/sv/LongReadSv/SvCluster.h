// SvCluster: the clustering context of the cluster stage of LongReadSV:
// groups of signatures, their candidates, the merging passes, coverage
// annotation and the candidates recovered from breakend links.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <vector>

#include "algo/sv/LongReadSv/LongReadSv.h"

class thread_coop;

struct SvCluster {
  const std::vector<Contig>* contigs = nullptr;
  const ReadNameBuffer* names = nullptr;
  const LongReadSVParam* param = nullptr;
  const std::vector<std::vector<uint64_t>>* contig_coverage = nullptr;
  uint64_t meanReadLen = 0;
  thread_coop* pool = nullptr;
  int debug = 0;

  void cluster(const std::deque<SvEdgeSignature>& signatures, std::deque<SVCandidate>& candidates);
  // The groups [start, end) of a signature list in list order.
  std::deque<std::pair<int, int>> groups(const std::deque<SvEdgeSignature>& signatures) const;
  void cluster_fine(int group, const std::deque<SvEdgeSignature>& signatures, int start, int end,
                    std::deque<SVCandidate>& out);
  void cluster_scan(std::deque<SVCandidate>& in, std::deque<SVCandidate>& out);
  void cluster_tree(std::deque<SVCandidate>& candidates, std::deque<SVCandidate>& out);
  double distance(const SVCandidate& a, const SVCandidate& b) const;
  void annotate(SVCandidate& c) const;
  void generate_sv(std::deque<SVCandidate>& candidates);

  // Breakend index of generate_sv: per contig, position -> (candidate, breakend).
  using BndIndex = std::vector<std::map<uint32_t, std::vector<std::pair<int32_t, int32_t>>>>;
  void query_bnds(const BndIndex& index, const std::deque<SVCandidate>& candidates, int32_t tid, uint32_t lo,
                  uint32_t hi, bool strand, std::set<int>& out) const;

 private:
  void printLine(const SVCandidate& c) const;
  void printSignature(const SvEdgeSignature& s) const;
};
