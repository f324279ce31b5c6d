// Hand-built path graphs and read windows for the tests of the read-guided
// routes of the multi-k-mer assembler.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "readdata/read.h"

namespace routefix {

inline std::string randomBases(std::mt19937& g, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("ACGT"[g() % 4]);
  return s;
}

inline char otherBase(char c) { return c == 'A' ? 'C' : 'A'; }

// A path graph built path by path.
struct PathGraph {
  GRAPH::KmerPathGraph g;
  explicit PathGraph(int k, int kmers) {
    g.k = k;
    for (int i = 0; i < kmers; ++i) g.addKmer();
  }
  size_t path(int from, int to, std::string seq, bool isRef = false) {
    g.addPath(from, to, seq, isRef);
    return g.paths.size() - 1;
  }
};

// Whole reads as read windows; the clips point into the reads.
struct Windows {
  std::deque<std::string> bases, names;
  std::deque<Read> reads;
  std::vector<ReadClip> clips;
  size_t add(const std::string& name, const std::string& b, uint16_t flag = 0) {
    bases.push_back(b);
    names.push_back(name);
    Read& r = reads.emplace_back();
    r.name = names.back().c_str();
    r.bases = reinterpret_cast<const uint8_t*>(bases.back().data());
    r.len = int32_t(b.size());
    r.flag = flag;
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    clips.push_back(c);
    return clips.size() - 1;
  }
};

}  // namespace routefix
