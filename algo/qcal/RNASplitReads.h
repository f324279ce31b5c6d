// RNA read splitting ("RNASplitReadsAtJunction"): every read whose CIGAR
// holds N operations is written as one read per aligned segment (the other
// segments folded into hard clips), the few bases of a segment that reach
// across a splice junction seen in the same neighbourhood are hard-clipped
// when they disagree with the reference, and one mapping quality can be
// mapped to another. Reads without N pass through unchanged unless clipped
// or remapped; no record keeps its "PG" tag.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/ReadWriterAlgo.h"
#include "algo/assembler/Cigar.h"
#include "readdata/read.h"

struct Splice {
  int start;
  int end;
  bool operator<(const Splice& o) const { return start != o.start ? start < o.start : end < o.end; }
  bool operator==(const Splice& o) const { return start == o.start && end == o.end; }
};

struct SplitPiece {
  Read* read = nullptr;
  int unclippedStart = 0;
  int unclippedEnd = 0;
  int clipStart = 0;
  int clipEnd = 0;
  int ownsRead = 0;
  int readLength = 0;
};

// Soft-clip lengths as the splitter counts them (H skipped; a CIGAR of clips
// only has no trailing length).
void splitSoftClipLengths(const Read& r, int& lead, int& trail);
// A piece standing for the read (not owned) with its clip range set.
SplitPiece pieceOf(Read* r, int owns);
// Folds D and N next to end hard clips into them; returns what went into a
// leading one.
int cleanHardClips(Cigar& c);
// Applies the piece's pending clip (a new read when anything is cut).
void applyPieceClip(SplitPiece& p);

class OverhangFixer {
 public:
  void clear();
  void setLimits(int maxBases, int maxMismatches) {
    maxBasesInOverhang = maxBases;
    maxMismatchesInOverhang = maxMismatches;
  }
  void setReference(const char* bases, int start, int end) {
    refBases = bases;
    refStart = start;
    refEnd = end;
  }
  void addPiece(const SplitPiece& p);
  void addSplice(const Splice& s);
  size_t spliceCount() const;

  int maxBasesInOverhang = 40;
  int maxMismatchesInOverhang = 1;
  const char* refBases = nullptr;
  int refStart = 0;
  int refEnd = 0;
  std::map<int, std::set<Splice>> splicesByStart;
  std::map<int, std::set<Splice>> splicesByEnd;
  std::deque<SplitPiece> pieces;

 private:
  void test(SplitPiece& p, const Splice& s);
};

// Cuts a read at its N operations into pieces over [wStart, wEnd), into the
// fixer (splices registered) or, without one, into plain.
void splitRead(Read* r, int wStart, int wEnd, OverhangFixer* fixer, std::deque<SplitPiece>* plain);

// Histogram lines: "<lower bound> <count>" per bin.
std::string histogramText(const std::map<int, int>& h);

class RNASplitReadsAtJunction : public ReadWriterAlgo {
 public:
  class Engine;
  class Result;

  RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv);
  ~RNASplitReadsAtJunction() override = default;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  int readbehind = 600;
  int readahead = 300;
  bool ignoreOverhang = false;
  int overhangMaxBases = 40;
  int overhangMaxMismatches = 1;
  int reassignFrom = -1;
  int reassignTo = -1;
  std::string splicesHistPath;
  std::string readsHistPath;
  std::map<int, int> readsPerStep;
  std::map<int, int> splicesPerStep;
};

class RNASplitReadsAtJunction::Result : public ReadWriterAlgo::Result {
 public:
  Result(std::string path, WriterDataImpl* data) : ReadWriterAlgo::Result(std::move(path), data) {}
  std::map<int, int> readsPerStep;
  std::map<int, int> splicesPerStep;
};

class RNASplitReadsAtJunction::Engine : public ReadWriterAlgo::Engine {
 public:
  Engine(const AlgoContext& ctx, RNASplitReadsAtJunction* algo, ReadWriter* partWriter);
  void init() override;
  void exec(Locus start, Locus end) override;
  Algo::Result* done() override;
  virtual void splitReads(Locus from, Locus to, std::list<Read*>& reads, std::vector<std::pair<Read*, int>>& out,
                          bool fixOverhangs);

  int refStart = 0;
  int refEnd = 0;
  std::string refBases;
  OverhangFixer fixer;
  std::map<int, int> readsPerStep;
  std::map<int, int> splicesPerStep;

 private:
  RNASplitReadsAtJunction* rs() const { return static_cast<RNASplitReadsAtJunction*>(algo); }
  void writeStep(Locus from, Locus to, std::list<Read*>& reads, bool fixOverhangs);
  std::deque<SplitPiece> plain;
  std::vector<bam1_t*> sortRecords;
  // False while writing the records past the contig's end, which are no
  // step of the histograms.
  bool countStep = true;
};
