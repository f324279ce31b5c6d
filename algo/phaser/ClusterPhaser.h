// Read clustering of one phasing window: rows of a window's allele matrix
// (one per read: 0 the reference, k the k-th alternative, -1 no allele) are
// grouped around up to four centers, each a candidate local haplotype.
#pragma once

#include <vector>

namespace PHASER {

struct ClusterSettings {
  int maxCenters = 4;
  int maxIter = 10;
};

// The center of a row (-1 on a tie of distances) and its distance: the
// columns where both have an allele and they differ.
void assignRead(const std::vector<int>& row, const std::vector<std::vector<int>>& centers, int& assign, int& dist);
void assignReads(const std::vector<std::vector<int>>& m, const std::vector<std::vector<int>>& centers,
                 std::vector<int>& assign, std::vector<int>& dist);
// Each center's column becomes the most frequent value of its rows (the
// smallest on ties; 0 without values).
void updateCenters(const std::vector<std::vector<int>>& m, const std::vector<int>& assign,
                   std::vector<std::vector<int>>& centers);
void clusterReads(const ClusterSettings& st, const std::vector<std::vector<int>>& m,
                  std::vector<std::vector<int>>& centers, std::vector<int>& assign, std::vector<int>& dist);

}  // namespace PHASER
