// Short tandem repeats of the reference and how long reads report them.
//
// Code: one repeat context packed into 64 bits (copy count, unit, flank
// length and both flanks). Stat: per context, how many reads showed each
// number of unit copies; its fit turns the counts into a Model, the
// distribution of the observed copy number given the reference count, which
// travels as the tab-separated repeat model file (write / load). Loading
// completes missing copy counts and tail values, and lookups back off to
// shorter flanks.
//
// The scanning half finds the repeats of a step's reference window
// (findRepeats), counts per position how many reads disagree with the
// reference (countErrors) and judges one read over one repeat (measureRead):
// good with its length change, or bad.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/locus.h"
#include "readdata/read.h"

class IOHandle;

namespace RepeatUtils {

// 'A'/'a' 0, 'C'/'c' 1, 'G'/'g' 2, 'T'/'t' 3, anything else 4.
extern uint8_t baseCode[256];
// Fills baseCode once (thread-safe); the algorithms call it while they are
// being built.
void fillBaseCode();

inline constexpr int kMaxUnit = 4;
inline constexpr int kMaxCount = 1023;
inline constexpr int kMaxFlank = 10;

// Bits 0-9 copy count, 10-11 unit length - 1, 12-19 unit bases, 20-23 flank
// length E, 24-43 right flank (complemented, outermost first), 44-63 left
// flank (outermost first).
struct Code {
  uint64_t v = 0;

  constexpr Code() = default;
  constexpr explicit Code(uint64_t value) : v(value) {}

  int count() const { return static_cast<int>(v & 0x3FF); }
  int unitLength() const { return static_cast<int>((v >> 10) & 3) + 1; }
  int unitBase(int k) const { return static_cast<int>((v >> (12 + 2 * k)) & 3); }
  int flank() const { return static_cast<int>((v >> 20) & 0xF); }
  uint32_t unitKey() const { return static_cast<uint32_t>((v >> 10) & 0x3FF); }
  uint32_t leftField() const { return static_cast<uint32_t>(v >> 44); }
  uint32_t rightField() const { return static_cast<uint32_t>((v >> 24) & 0xFFFFF); }
  Code withCount(int c) const { return Code((v & ~uint64_t{0x3FF}) | static_cast<uint64_t>(c & 0x3FF)); }

  // The context of the repeat at window offset u (unit L, span S bases,
  // flank E) of the bases seq[0, n); false when a unit or flank base is not
  // A, C, G or T, or the flanks leave the bases.
  static bool make(const char* seq, int64_t n, int64_t u, int L, int S, int E, Code& out);
  // Outermost base of each flank dropped, flank length E - 1 (E >= 1).
  Code parent() const;
  // Left flank lower case, unit upper case, right flank lower case.
  std::string text() const;

  bool operator==(const Code& o) const { return v == o.v; }
};

// The order of the repeat model file: unit length, unit bases, count,
// flank length, left flank, right flank.
struct CodeFileLess {
  bool operator()(const Code& a, const Code& b) const;
};

struct CodeHash {
  size_t operator()(const Code& c) const {
    uint64_t x = c.v * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(x ^ (x >> 29));
  }
};

class Model;

// A small ordered map from a count to a number of reads, kept as a sorted
// vector so that a site costs no allocation once the engine is warm.
class CountMap {
 public:
  using Item = std::pair<int, int>;
  void clear() { items.clear(); }
  void add(int key, int n) {
    auto it = std::lower_bound(items.begin(), items.end(), key,
                               [](const Item& x, int k) { return x.first < k; });
    if (it != items.end() && it->first == key) it->second += n;
    else items.insert(it, Item(key, n));
  }
  bool empty() const { return items.empty(); }
  size_t size() const { return items.size(); }
  std::vector<Item>::const_iterator begin() const { return items.begin(); }
  std::vector<Item>::const_iterator end() const { return items.end(); }
  const Item& front() const { return items.front(); }
  const Item& back() const { return items.back(); }
  // Every key that is not a multiple of m merged into m * floor(key / m).
  void roundDown(int m) {
    scratch.swap(items);
    items.clear();
    for (const Item& x : scratch) add(m * (x.first / m), x.second);
  }

 private:
  std::vector<Item> items, scratch;
};

class Stat {
 public:
  using Hist = std::vector<uint32_t>;
  std::unordered_map<Code, Hist, CodeHash> hist;

  // A new context takes over h (h is left empty); an existing one adds h
  // bin by bin (same size).
  void add(Code code, Hist& h);
  // 3t zero bins for a new context, then n added to bin k for k < 3t.
  void addCounts(Code code, const std::map<int, int>& counts);
  void addCounts(Code code, const CountMap& counts);
  void merge(Stat& other);
  // The detail file, one line per context in the file order.
  void writeDetail(FILE* out) const;
  // Fits the contexts of every flank level into model (phred values, -1.0
  // outside each fitted window). Consumes the statistics.
  void fit(Model& model, uint32_t minGroupCount, double minDecay);
  bool empty() const { return hist.empty(); }
};

class Model {
 public:
  struct Lookup {
    int last = 0;   // last valid index
    int shift = 0;  // added to the observed count before clamping
    const double* values = nullptr;
    double value(int k) const {
      int i = k + shift;
      if (i < 0) i = 0;
      if (i > last) i = last;
      return values[i];
    }
  };

  std::unordered_map<Code, std::vector<double>, CodeHash> values;
  std::unordered_map<uint32_t, std::pair<int, int>> ranges;  // unit key -> flank-0 count range
  int maxFlank = 0;
  // How values are held: phred values, -1.0 where none, as the fit gives
  // them (false); log10 values, above 1.0 where none, as loading gives
  // them (true). The file holds phred values either way.
  bool logScale = false;

  // The repeat model file; true when the handle reports no error. Loading
  // what it writes gives the model back (in log10 values).
  bool write(IOHandle* out) const;
  // Reads a repeat model file and completes it; false on a read error.
  bool load(IOHandle* in);
  // Parses one line (without its newline or with it); false when skipped.
  bool loadLine(const char* line, size_t len);
  // Completion after the last line.
  void complete();
  bool find(Code code, int count, Lookup& out) const;
};

// ---------------------------------------------------------------- scanning

struct Repeat {
  char unit[kMaxUnit] = {0, 0, 0, 0};
  int8_t length = 0;  // unit length, 0: no repeat
  int count = 0;
  bool empty() const { return length == 0; }
  void clear() { length = 0; count = 0; }
};

// The reference window of a step: bases of [ws, we), upper case.
struct Window {
  const char* bases = nullptr;
  Locus ws = 0;
  Locus we = 0;
  char at(Locus p) const { return bases[p - ws]; }
};

// Repeats starting at a < u <= b into out[u - a - 1] (out holds b - a).
// Units of 1 to U bases (U at most kMaxUnit), at least Cmin copies, E flank
// bases inside the window; counts above kMaxCount are not recorded.
void findRepeats(const Window& w, Locus a, Locus b, int U, int Cmin, int E, std::vector<Repeat>& out);

// The HP tag of a read (0 for none).
int haplotypeOf(const Read& r);

// Error counts of the window from the reads of mapping quality >= MQmin
// (and, when hap >= 0, haplotype tag hap, given per read in haps).
void countErrors(const std::vector<const Read*>& reads, const std::vector<int>* haps, int hap, const Window& w,
                 int MQmin, std::vector<int>& errs);

// Where a read's CIGAR walk may resume: the first word that does not end
// before the current site. Sites come in increasing order.
struct WalkCursor {
  int32_t index = 0;
  Locus eloc = 0;
  int32_t eoff = 0;
  int32_t type = 0;
  void reset(const Read& r) {
    index = 0;
    eloc = r.pos;
    eoff = 0;
    type = 0;
  }
};

enum Measure { kNoPart = -1, kBad = 0, kGood = 1 };

struct MeasureResult {
  int delta = 0;     // length change in bases
  int32_t soff = 0;  // smallest start offset of the accepted events
  int32_t eoff = 0;  // largest end offset
};

// One read over the repeat at u (unit of L bases, span S). cursor (may be
// null) lets the walk start near u; it only moves forward. unitEvents (the
// caller's reading) also takes unit copies inserted or deleted anywhere on
// a unit boundary of the repeat, or inserted right after it, as a change of
// its length, and an insertion of whole copies plus one extra base as those
// copies; without it (the modeler's reading) only events at u change the
// length and the others make the read bad, as described above.
Measure measureRead(const Read& r, Locus u, const char* unit, int L, int S, const Window& w,
                    const std::vector<int>& errs, int MQmin, MeasureResult& res, WalkCursor* cursor,
                    bool unitEvents = false);

}  // namespace RepeatUtils
