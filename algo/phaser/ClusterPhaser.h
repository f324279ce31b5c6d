// Read clustering of one phasing window: rows of a window's allele matrix
// (one per read: 0 the reference, k the k-th alternative, -1 no allele) are
// grouped around up to four centers, each a candidate local haplotype.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/locus.h"

namespace PHASER {

// The clustering windows of a region's ascending event positions: event
// index ranges [a, b) holding every event at most 2000 bp past the first.
std::vector<std::pair<int, int>> cutWindows(const std::vector<Locus>& pos);

// The alternative bases of a pileup candidate at one locus from its counts
// (bases of quality above 9: good, those other than the reference: mismatch,
// reads with an indel there: indel; per base A, C, G, T; the reference's
// base index): empty when the locus is no candidate (fewer than 10 good
// bases, indels above 15%, mismatches below 15%, or one base at 85% or more).
std::vector<char> pileupAlts(int good, int mismatch, int indel, const int base[4], uint8_t refIndex);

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

// A clustered window is poor with more than three centers, or when at least
// a tenth of its valid reads lie more than one event from their center (so
// always without valid reads); *far gets the number of those reads.
bool poorWindow(size_t centers, const std::vector<int>& dist, size_t valid, int* far);

// One score per center for each row of a window (named by names[row]):
// minus the events where row and center both have an allele and differ.
// Rows of one name, the two mates of a pair, share one entry, and the
// later row's scores replace the earlier ones.
template <class ScoreMap, class Name>
void scoreWindowRows(ScoreMap& scores, const std::vector<Name>& names, const std::vector<std::vector<int>>& m,
                     const std::vector<std::vector<int>>& centers) {
  for (size_t v = 0; v < m.size(); ++v) {
    auto& sc = scores[names[v]];
    sc.scores.assign(centers.size(), 0.0);
    for (size_t c = 0; c < centers.size(); ++c) {
      int d = 0;
      for (size_t k = 0; k < m[v].size(); ++k)
        if (m[v][k] != -1 && centers[c][k] != -1 && m[v][k] != centers[c][k]) ++d;
      sc.scores[c] = -d;
    }
  }
}

}  // namespace PHASER
