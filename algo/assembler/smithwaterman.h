// Pairwise Smith-Waterman alignment: the front end every caller uses, the
// scoring parameters, the result record, the overhang strategies and the
// engines behind them (one per thread, chosen by the environment variable
// swimpl).
//
// Rows of the dynamic programme are reference positions and columns
// alternate positions. Ties go to the diagonal, then to the insertion, then
// to the deletion, and an equal-scoring gap extension is kept rather than a
// new opening. Every engine gives the reference engine's (SWEngineOrig)
// score, end cell, offset and CIGAR, apart from the byte-comparison rules
// of the fast engines described at SWEngineBase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <vector>

#include "algo/assembler/Cigar.h"

namespace SMITHWATERMAN {

// Scores of a match, a mismatch, a gap of length 1 (opening included) and
// each further base of a gap; the last three must be <= 0. With a matrix
// (alphabet_size x alphabet_size, row-major, not owned) the alphabet must be
// set too, and a byte outside it takes the last row and column.
struct Parameters {
  int32_t w_match;
  int32_t w_mismatch;
  int32_t w_open;
  int32_t w_extend;
  const int32_t* w_matrix;
  const char* alphabet;
  uint8_t* alphabet_index;  // owned, 256 entries, null without an alphabet
  int32_t alphabet_size;

  Parameters(int32_t match, int32_t mismatch, int32_t open, int32_t extend);
  Parameters(const Parameters& o);
  Parameters& operator=(const Parameters& o);
  ~Parameters();

  // Sets (or, with null, clears) the alphabet: upper and lower case of its
  // letters map to their position, everything else to its length.
  void setAlphabet(const char* alphabet);

  // The largest absolute weight (matrix entries included).
  int32_t maxAbsWeight() const;
};

struct SWPairwiseAlignmentResult {
  Cigar* cigar;
  int32_t score;
  int32_t offset;
  int32_t ref_end;
  int32_t alt_end;
  bool reserved_flag;
  bool gap_mark_flag;
  bool alt_path_flag;
  bool shiftable_flag;

  // The state every caller starts from (and the no-alignment state).
  explicit SWPairwiseAlignmentResult(Cigar* c)
      : cigar(c), score(0), offset(-1), ref_end(-1), alt_end(-1), reserved_flag(false),
        gap_mark_flag(false), alt_path_flag(false), shiftable_flag(false) {}
  // Clears the CIGAR and returns to the starting state.
  void reset() {
    cigar->clear();
    score = 0;
    offset = -1;
    ref_end = alt_end = -1;
    reserved_flag = gap_mark_flag = alt_path_flag = shiftable_flag = false;
  }
};

enum OVERHANG_STRATEGY : int {
  CLIP_OVERHANGS = 0,
  END_TO_END = 1,
  OPEN_REF_END = 2,
  COUNT_OVERHANGS = 3,
  LOCAL = 4,
};

// −2^30, the minus infinity of the dynamic programmes.
constexpr int32_t kMinusInf = -(1 << 30);

// Weights at or beyond this make the vector engines run their scalar code:
// their 16-bit lanes hold differences of neighbouring scores.
constexpr int32_t kVectorWeightLimit = 1024;
// Except in anchored alignments: the weights of one anchor symbol up to
// kAnchorWeightLimit, every other weight below kAnchorOtherLimit, the anchor
// at the same end of both sequences and nowhere else (a hard anchor of one
// end, as the padded aligners of short windows use).
constexpr int32_t kAnchorWeightLimit = 12000;
constexpr int32_t kAnchorOtherLimit = 64;

class SWEngine {
 public:
  virtual ~SWEngine() = default;
  // A fresh, empty engine of the same class.
  virtual SWEngine* newInstance() const = 0;
  virtual void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                     int alt_len, const Parameters& param, OVERHANG_STRATEGY strategy) = 0;
  // Keeps a reference for the alignments of the next form; it and param must
  // stay alive and unchanged until the last of them.
  virtual void reset(const char* ref, int ref_len, int max_len, const Parameters& param,
                     OVERHANG_STRATEGY strategy) = 0;
  virtual void align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int hint) = 0;
  // band 0: no band.
  virtual void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                     int alt_len, int band, const Parameters& param, OVERHANG_STRATEGY strategy) = 0;

  // Frees scratch memory beyond keep bytes (the next alignment that needs
  // it allocates it again).
  virtual void trimScratch(size_t keep) { (void)keep; }

  // The engine swimpl names: unset or "neon-ar" the vector AR engine,
  // "neon-ra", "base-ra", "base-ar", "orig"; anything else stops the process.
  static SWEngine* create();
  // The calling thread's engine, created on first use, deleted at thread exit.
  static SWEngine* threadInstance();
};

// The reference engine: full score and move matrices, affine gaps.
class SWEngineOrig : public SWEngine {
 public:
  SWEngine* newInstance() const override { return new SWEngineOrig; }
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param, OVERHANG_STRATEGY strategy) override;
  void reset(const char* ref, int ref_len, int max_len, const Parameters& param,
             OVERHANG_STRATEGY strategy) override;
  void align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int hint) override;
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             int band, const Parameters& param, OVERHANG_STRATEGY strategy) override;

 private:
  void alignAndDump(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                    int alt_len, int band, const Parameters& param, OVERHANG_STRATEGY strategy, bool stored);
  const char* ref_ = nullptr;
  int ref_len_ = 0;
  const Parameters* param_ = nullptr;
  OVERHANG_STRATEGY strategy_ = CLIP_OVERHANGS;
};

// The fast engines keep one row of scores, a score profile and one
// direction byte per cell (the vector rows: half a byte, but for LOCAL,
// whose codes hold a fifth bit). They compare bytes differently from the
// reference engine: one side's byte is mapped to a symbol (its position in
// the alphabet, or in "ACGTN" without one, other bytes taking the last
// symbol) and that symbol's letter is compared with the other side's raw
// byte. RA engines map the reference byte, AR engines the alternate byte;
// with a matrix, AR engines take the transposed entry.
class SWEngineBase : public SWEngine {
 public:
  void reset(const char* ref, int ref_len, int max_len, const Parameters& param,
             OVERHANG_STRATEGY strategy) override;
  void align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int hint) override;
  using SWEngine::align;
  void trimScratch(size_t keep) override {
    if (buf_.capacity() > keep) std::vector<uint8_t>().swap(buf_);
  }

 protected:
  const char* ref_ = nullptr;
  int ref_len_ = 0;
  const Parameters* param_ = nullptr;
  OVERHANG_STRATEGY strategy_ = CLIP_OVERHANGS;
  std::vector<uint8_t> buf_;  // scratch, grows until trimmed
};

class SWEngineRA : public SWEngineBase {
 public:
  SWEngine* newInstance() const override { return new SWEngineRA; }
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param, OVERHANG_STRATEGY strategy) override;
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             int band, const Parameters& param, OVERHANG_STRATEGY strategy) override;
  using SWEngineBase::align;

  // Walks back from the end cell (0-based row and column of the code matrix,
  // rows reference bases), appending the CIGAR in reverse; returns offset.
  // Row r's codes start at column max(0, r - band + 1) and hold stride bytes.
  static int backtrack(const uint8_t* codes, int rows, int cols, int end_row, int end_col, int band,
                       OVERHANG_STRATEGY strategy, Cigar& cigar, size_t stride = 0);
};

class SWEngineAR : public SWEngineBase {
 public:
  SWEngineAR();
  ~SWEngineAR() override;
  SWEngine* newInstance() const override { return new SWEngineAR; }
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param, OVERHANG_STRATEGY strategy) override;
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             int band, const Parameters& param, OVERHANG_STRATEGY strategy) override;
  void reset(const char* ref, int ref_len, int max_len, const Parameters& param,
             OVERHANG_STRATEGY strategy) override;
  void align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int hint) override;

  // As SWEngineRA::backtrack, rows being alternate bases.
  static int backtrack(const uint8_t* codes, int rows, int cols, int end_row, int end_col, int band,
                       OVERHANG_STRATEGY strategy, Cigar& cigar, size_t stride = 0);

  // Look-ahead over the backward rows below a split (stitched alignment).
  // ties: per cell position (alternate position i in split..alt_len, row
  // offset (alt_len - i) * (ref_len + 1), reference position 0..ref_len) the
  // tie bits of the backward rows; marks (same layout, cleared by the caller)
  // receive the moves of the walk-back, per walk state in two bits (".MID").
  // candidates: the optimal joins as (row, column, state); state 0 M, 1
  // vertical gap, 2 horizontal gap. Returns the ends reached: the largest
  // reference position in the last alternate row and the alternate position
  // closest to the diagonal in the last reference column (-1: none).
  struct LookaheadEnds {
    int last_row_col = -1;
    int last_col_row = -1;
  };
  static LookaheadEnds lookahead(uint8_t* marks, const uint8_t* ties, int alt_len, int ref_len, int split,
                                 std::vector<std::tuple<int, int, int> >& candidates);

  // Rows the last stitched alignment computed (the others were reused).
  int rowsComputed() const;

  // Strategy CLIP_OVERHANGS or END_TO_END over the window of diagonals
  // lo..hi (reference position minus alternate position) with the vector
  // rows: the best of the paths inside the window, with direction codes for
  // its blocks only. False, and nothing done, without vector rows, for
  // other strategies, a matrix or weights the rows cannot hold.
  bool alignWindow(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
                   int lo, int hi, const Parameters& param, OVERHANG_STRATEGY strategy = CLIP_OVERHANGS);

  struct Stitch;

 protected:
  // True for the vector engine: its stitched rows run on the vector kernel.
  virtual bool vectorRows() const { return false; }
  std::unique_ptr<Stitch> stitch_;
};

class SWEngineRANEON : public SWEngineRA {
 public:
  SWEngine* newInstance() const override { return new SWEngineRANEON; }
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param, OVERHANG_STRATEGY strategy) override;
  using SWEngineRA::align;
};

class SWEngineARNEON : public SWEngineAR {
 public:
  SWEngine* newInstance() const override { return new SWEngineARNEON; }
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param, OVERHANG_STRATEGY strategy) override;
  using SWEngineAR::align;

 protected:
  bool vectorRows() const override { return true; }
};

// The front end: an overhang strategy and the calling thread's engine.
class SWPairwiseAlignment {
 public:
  explicit SWPairwiseAlignment(OVERHANG_STRATEGY strategy)
      : strategy(strategy), engine(SWEngine::threadInstance()) {}
  virtual ~SWPairwiseAlignment() {}

  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param);
  // A band applies to END_TO_END and OPEN_REF_END only; 0 means none.
  // END_TO_END on the vector AR engine runs the vector rows over the band's
  // diagonals first and keeps their result when its path stays a diagonal
  // inside the band (then it is the band's own); else the banded rows run.
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             int band, const Parameters& param);
  // The full matrix's result (score, end cell, offset and CIGAR) of
  // CLIP_OVERHANGS or END_TO_END, computed over a window of diagonals
  // around those the two lengths imply when the engine is the vector AR
  // engine. A path through a cell outside the window scores at most a
  // bound of its diagonal (clipped ends: as many matches as the diagonal
  // has cells; end to end: the gaps it needs to get there and back), so a
  // window whose best score beats the bound of the diagonals next to it
  // holds every path the full matrix could choose, ties included;
  // otherwise the window is widened to the narrowest width whose bound this
  // score beats and the alignment redone, or the full matrix runs when the
  // window would cost as much. Other strategies and engines: the plain
  // alignment.
  void alignNearDiagonal(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                         int alt_len, const Parameters& param);
  // CLIP_OVERHANGS on the vector AR engine with the default bases and
  // weights of match above mismatch and gaps below 0: the full matrix's
  // result from windows around the diagonals where segments of the
  // alternate sequence pair exactly with the reference, when the score of a
  // first narrow window proves that every path that could score as high
  // keeps near one of them (and the window is narrow enough to pay). False
  // otherwise, with the result undefined.
  bool alignFromSeeds(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
                      const Parameters& param);
  void reset(const char* ref, int ref_len, int max_len, const Parameters& param);
  // Aligns against the reference of the last reset. hint: the alternate row
  // where a stitched alignment may split its work; negative: no hint.
  void align(const char* alt, int alt_len, SWPairwiseAlignmentResult& result, int hint);

  OVERHANG_STRATEGY strategy;
  SWEngine* engine;
};

// Aligns sequences that share long identical ends (such as a haplotype and
// its reference, both padded with N) by aligning only their differing
// middle; reports in shiftable_flag whether an indel next to a stripped end
// could have been placed differently.
class SWPairwiseAlignmentPrefix {
 public:
  explicit SWPairwiseAlignmentPrefix(OVERHANG_STRATEGY strategy)
      : strategy(strategy), alt_path_options{1, 1, 1}, retry(0), indel_margin(1) {}
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param);

  OVERHANG_STRATEGY strategy;
  uint8_t alt_path_options[3];
  uint8_t retry;
  uint8_t indel_margin;

 private:
  void stripped(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
                const Parameters& param);
  void middle(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
              const Parameters& param, OVERHANG_STRATEGY strategy);
};

// The reference engine's alignment with move codes that mark ties: the
// result tells whether the walk-back passed a place where another path of
// equal score existed (alt_path_flag) or a gap of 1000 or more bases
// (gap_mark_flag). Runs without an engine.
class SWPairwiseAlignmentWithAlterPath {
 public:
  explicit SWPairwiseAlignmentWithAlterPath(OVERHANG_STRATEGY strategy) : strategy(strategy) {}
  void align(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt, int alt_len,
             const Parameters& param);

  OVERHANG_STRATEGY strategy;
};

// Process-wide switches, read once at start-up: swdbg (trace lines of the
// fast engines) and stitch (0 off, 1 stitched alignment with row reuse,
// other values stitched without reuse). Tests may change them before any
// alignment runs.
struct Switches {
  int swdbg;
  int stitch;
};
Switches& switches();

// The 256-entry base index of the fast engines without an alphabet.
extern const uint8_t defaultBaseIndex[256];

}  // namespace SMITHWATERMAN
