// SVSolver: pairs the single breakends of a call set into adjacencies by
// matching their haplotypes, and writes the call set again with each paired
// breakend allele rewritten as a mated breakend in bracket notation, with
// the junction's uncertainty (INFO CIPOS) and the matched length (INFO
// BNDOVL).
//
// The engines do nothing: done() loads the breakends (allele, BNDHAP
// haplotype and CIGAR, AD support), matches them in chunks on the task pool,
// keeps for every breakend the longest match whose partner is still free,
// and writes the output in input order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo/Algo.h"

class VCFCache;

class SVSolver : public Algo {
 public:
  class Engine;

  // One single-breakend allele with its haplotype.
  struct Breakend {
    std::string chrom;
    uint32_t pos = 0;  // 0-based start of the record
    uint32_t end = 0;  // 0-based exclusive end of the record
    std::string alt;   // the allele as written, with its '.'
    // The inserted bases followed by the haplotype entry; both reverse
    // complemented for orientation 1.
    std::string hap;
    std::string cigar;     // of the haplotype against the reference, may be empty
    int altIndex = 0;      // 0-based place in the record's ALT list
    int orientation = 0;   // 1 ('R'): bases then '.'; 0 ('L'): '.' then bases
    int support = -1;

    // Inserted bases between the anchor base and the '.'.
    int ins() const { return static_cast<int>(alt.size()) - 2; }
    // The reference offset of n haplotype bases past the junction: positive
    // for orientation 0, negative for orientation 1; 0 for n <= 0 and for an
    // empty or malformed CIGAR.
    int refOffset(int n) const;
    // Key order: chrom (byte-wise), pos, end, altIndex.
    bool operator<(const Breakend& o) const;
  };

  // A candidate pairing of two breakends.
  struct Adjacency {
    int overlap = 0;   // verified matched length
    int homology = 0;  // > 0: bases both sides share; < 0: bases inserted between
    int offset1 = 0;   // reference offset of the homology for b1
    int offset2 = 0;   // the same for b2
    const Breakend* b1 = nullptr;  // whose seed was searched
    const Breakend* b2 = nullptr;  // in whose haplotype it was found
  };

  using BreakendMap = std::map<Breakend, const Adjacency*>;

  SVSolver(const AlgoContext& ctx, int argc, char** argv);
  ~SVSolver() override;

  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Reads the breakends of the input into the map.
  void load();
  // Matches every breakend against the ones after it, sorts the matches and
  // gives each breakend at most one mate.
  void solve();
  // Writes the output.
  void save();

  // Appends every adjacency found with b1 in [first, last).
  void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                  BreakendMap::const_iterator last) const;
  // The low-complexity test: the text begins with enough copies of a short
  // unit.
  bool isRepeatPrefix(const char* text, int64_t len) const;
  // The bracket-notation allele of breakend e in adjacency a.
  static std::string mateAlt(const Breakend& e, const Adjacency& a);

  static char complement(char c);
  static std::string reverseComplement(std::string_view s);

  // Fixed settings and options.
  int64_t repeatMinCopies = 3;
  int64_t repeatMinSpan = 20;
  int64_t repeatMaxUnit = 6;
  int64_t min_support = 2;
  int64_t min_match = 20;
  int64_t seedLenMax = 20;
  int64_t max_insertion = 30;
  int64_t max_overlap = 50;
  int64_t chunkSize = 100;
  bool dump_matches = false;
  std::string input;
  std::string output;

  BreakendMap breakends;
  std::vector<Adjacency> adjacencies;

 private:
  // The breakends of a stretch of the map, in map order, with their
  // haplotypes copied into one buffer.
  struct Haplotypes;
  // Appends the adjacencies whose b1 is entry [begin, end) of h (b2 runs from
  // b1 to h's last entry).
  void matchRange(std::vector<Adjacency>& out, const Haplotypes& h, size_t begin, size_t end) const;
  // Steps through the records of every contig of the input's index.
  template <class OnContig, class OnRecord, class OnContigEnd>
  void walk(VCFCache& cache, OnContig onContig, OnRecord onRecord, OnContigEnd onContigEnd);
  // The length a contig of the input is walked over.
  uint32_t walkLength(const char* contig, uint32_t indexed) const;

  std::map<std::string, uint32_t> referenceLengths;
};

class SVSolver::Engine : public Algo::Engine {
 public:
  Engine(const AlgoContext& ctx, SVSolver* algo) : Algo::Engine(ctx, algo), solver(algo) {}
  void exec(Locus start, Locus end) override { regionEnd = end; }
  Algo::Result* done() override;

  SVSolver* solver;
};
