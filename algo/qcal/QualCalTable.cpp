/*
 * Counts bases and estimated errors by read group, quality, context and cycle, and writes them as
 * a text table or a binary partial file. getRGId gives each read-group key one index into records
 * and tables. countReads trims reads through readExtents and hands them to countRead, which marks
 * errors, spreads doubtful ones with BAQ and adds the counts. Sets made by copyForThread share the
 * indexes, so addTables can sum them cell by cell; readPartialTable returns tables for the same
 * sum. The sizes set by resize fix the cell layout and must not change once tables exist.
 */
#include "algo/qcal/QualCalTable.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algo/qcal/Baq.h"
#include "base/MathUtil.h"
#include "base/exception.h"
#include "base/saturate.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"

namespace qcal {

// Indexed by event number: 0 mismatch, 1 insertion, 2 deletion. The same numbers select the table
// block and the marks array.
const char kEventLetters[3] = {'M', 'I', 'D'};
// Indexed by base codes 0 to 3; writeText uses it to turn a context key back into letters.
const char kBaseLetters[4] = {'A', 'C', 'G', 'T'};

namespace {

// Code 4 means no usable base; '*' is coded 0 like A. The order makes 3 - code the complement (A 0
// with T 3, C 1 with G 2), which contextKeys relies on.
constexpr std::array<uint8_t, 256> makeCodes() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = 4;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  t['*'] = 0;
  return t;
}

// Lower-case bases give an upper-case complement, and a byte that is not one of the four bases
// maps to itself.
constexpr std::array<uint8_t, 256> makeComplement() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
  t['A'] = t['a'] = 'T';
  t['C'] = t['c'] = 'G';
  t['G'] = t['g'] = 'C';
  t['T'] = t['t'] = 'A';
  return t;
}

// Log10 prior by distance d between a candidate quality and the reported one: about -0.046 for d =
// 0 and -0.914 for d = 1. From d = 20 on the exponential underflows to zero and its logarithm is
// minus infinity; the lowest finite double stands in for it.
std::array<double, 41> makePrior() {
  std::array<double, 41> t{};
  for (int d = 0; d <= 40; ++d) {
    double v = std::log10(0.9 * std::exp(-2.0 * d * d));
    t[d] = std::isfinite(v) ? v : -std::numeric_limits<double>::max();
  }
  return t;
}

// Log10 of the error probability of each quality, so quality 30 gives -3.
std::array<double, 61> makeLogErr() {
  std::array<double, 61> t{};
  for (int q = 0; q <= 60; ++q) t[q] = -q / 10.0;
  return t;
}

// Log10 of the probability of a correct base. Entry 0 is minus infinity, since quality 0 means
// certain error; empiricalQuality handles the non-finite products that come from it.
std::array<double, 61> makeLogCorrect() {
  std::array<double, 61> t{};
  for (int q = 0; q <= 60; ++q) t[q] = std::log10(1.0 - std::pow(10.0, -q / 10.0));
  return t;
}

struct PlatformName {
  const char* name;
  int index;
};
// Byte order of the names: the first one found in a text decides.
const PlatformName kPlatforms[] = {
    {"454", 5},     {"CAPILLARY", 8}, {"COMPLETE", 3}, {"DNBSEQ", 3}, {"ELEMENT", 0},
    {"HELICOS", 9}, {"ILLUMINA", 0},  {"IONTORRENT", 6}, {"LS454", 5}, {"PACBIO", 2},
    {"SLX", 0},     {"SOLEXA", 0},    {"SOLID", 1},
};

}  // namespace

const std::array<uint8_t, 256> kBaseCode = makeCodes();
const std::array<uint8_t, 256> kComplement = makeComplement();
const std::array<double, 41> kQualDiffPrior = makePrior();
const std::array<double, 61> kLogErr = makeLogErr();
const std::array<double, 61> kLogCorrect = makeLogCorrect();

// Finds a platform name anywhere in the text, ignoring case, so "my illumina run" gives 0. Returns
// -1 for null or when no name occurs.
int matchPlatform(const char* text) {
  if (!text) return -1;
  std::string up(text);
  for (char& c : up) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (const PlatformName& p : kPlatforms)
    if (up.find(p.name) != std::string::npos) return p.index;
  return -1;
}

// Picks the quality from 0 to 60 with the highest posterior: the prior around the reported quality
// plus the binomial likelihood of k errors in n bases, all in log10. One is added to the errors
// and two to the observations, so empty counts still work. The prior is strong: 1000 bases with 10
// errors reported as 30 give k = 11 and n = 1002, and 29 wins although the raw rate is that of
// quality 20.
double empiricalQuality(int64_t observations, int maxQual, double reported, double errors) {
  // Saturating: the counts may come from a table file.
  int64_t k = sat_cast<int64_t>(errors + 0.5);
  if (k < INT64_MAX) k += 1;
  int64_t n = observations < INT64_MAX - 2 ? observations + 2 : INT64_MAX;
  // One below the largest 32-bit int, so that n + 1, the upper bound of the clamp below, still
  // fits the int casts.
  constexpr int64_t kLimit = 2147483646;
  if (n > kLimit) {
    // k shrinks by the same factor as n, which keeps the error rate.
    k = sat_cast<int64_t>(static_cast<double>(k) * (static_cast<double>(kLimit) / static_cast<double>(n)) + 0.5);
    n = kLimit;
  }
  // A k outside 0..n has no binomial coefficient (NaN) wherever it lies:
  // kept just outside, so that the terms below stay in range.
  k = std::clamp<int64_t>(k, -1, n + 1);
  const double c = MathUtil::log10_binomial_coefficient(static_cast<int>(n), static_cast<int>(k));
  int best = 0;
  double bestPost = 0;
  for (int q = 0; q <= 60; ++q) {
    int d = sat_cast<int>(std::fabs(q - reported));
    // The prior table ends at 40; larger distances, and any that come out negative, use its last
    // entry.
    if (d > 40 || d < 0) d = 40;
    double prior = kQualDiffPrior[d];
    double like = c + static_cast<double>(k) * kLogErr[q] + static_cast<double>(n - k) * kLogCorrect[q];
    // At q = 0 the correct-base term is minus infinity, or NaN when n equals k. The lowest finite
    // value lets the comparison go on and makes such a quality lose to one with a real likelihood.
    if (!std::isfinite(like)) like = -std::numeric_limits<double>::max();
    double post = prior + like;
    // The first candidate seeds the search. The strict comparison then gives a tie to the lower
    // quality.
    if (q == 0 || post > bestPost) {
      bestPost = post;
      best = q;
    }
  }
  if (best > maxQual) best = maxQual;
  return best;
}

// Reduces the qualities 0 to maxQual to at most levels groups and returns the new value of each
// quality. It starts with one interval per quality and keeps merging the neighbouring pair whose
// merged interval costs least. h needs at least maxQual + 1 entries; levels is forced into 1 to
// maxQual + 1.
std::vector<int> quantizeQualities(const std::vector<int64_t>& h, int maxQual, int floor, int levels) {
  const int n = maxQual + 1;
  if (levels < 1) levels = 1;
  if (levels > n) levels = n;
  struct Interval {
    int start, end;
    int64_t obs, errs;
    double rate;
  };
  std::vector<double> single(n);
  std::vector<Interval> iv(n);
  for (int q = 0; q < n; ++q) {
    double p = std::pow(10.0, -q / 10.0);
    single[q] = std::log10(p);
    // The expected errors are the count times the error probability of that quality, cut to an
    // integer.
    iv[q] = {q, q, h[q], sat_cast<int64_t>(static_cast<double>(h[q]) * p), single[q]};
  }
  auto merged = [&](const Interval& a, const Interval& b) {
    Interval m{a.start, b.end, a.obs + b.obs, a.errs + b.errs, 0.0};
    // The added ones keep the logarithm finite when the interval has no errors.
    m.rate = m.obs == 0 ? 0.0 : std::log10((static_cast<double>(m.errs) + 1) / (static_cast<double>(m.obs) + 1));
    return m;
  };
  auto penalty = [&](const Interval& m) {
    // Empty intervals merge at no cost, so unused qualities are joined before used ones.
    if (m.obs == 0) return 0.0;
    double p = 0;
    // Qualities up to floor add nothing to the cost, however far the merged rate moves from
    // theirs.
    for (int q = std::max(m.start, floor + 1); q <= m.end; ++q)
      p += static_cast<double>(h[q]) * std::fabs(single[q] - m.rate);
    return p;
  };
  while (static_cast<int>(iv.size()) > levels) {
    size_t bestAt = 0;
    double bestPen = 0;
    Interval bestIv{};
    for (size_t i = 0; i + 1 < iv.size(); ++i) {
      Interval m = merged(iv[i], iv[i + 1]);
      double p = penalty(m);
      // Equal costs keep the leftmost pair, which makes the result repeatable.
      if (i == 0 || p < bestPen) {
        bestPen = p;
        bestAt = i;
        bestIv = m;
      }
    }
    iv[bestAt] = bestIv;
    // bestIv already covers the right neighbour, so that one is dropped and the intervals stay
    // adjacent and without overlap.
    iv.erase(iv.begin() + static_cast<ptrdiff_t>(bestAt) + 1);
  }
  std::vector<int> out(n);
  for (const Interval& v : iv) {
    int value;
    if (v.start == v.end)
      value = v.start;
    else if (v.obs == 0)
      value = std::max(maxQual, 1);
    else {
      // Quality 30 with 10000 bases merged with an empty 31 has 10 errors: -10 * log10(11 / 10001)
      // is 29.6, so both become 30. The result is held between 1 and maxQual.
      value = sat_cast<int>(std::round(-10.0 * v.rate));
      value = std::min(std::max(value, 1), maxQual);
    }
    for (int q = v.start; q <= v.end; ++q) out[q] = v.start == v.end ? q : value;
  }
  return out;
}

// keys[i] describes the k bases that end at base i in sequencing order; a reverse read is walked
// from its end with complemented codes. The oldest base sits in the lowest two bits: with k = 2,
// GT gives 2 + 3 * 4 = 14, and a reverse read stored as AC gives the same 14 at its first base.
// Bases outside the kept part, or with fewer than k usable bases up to them, get missing.
void contextKeys(int len, int k, int32_t* keys, int32_t missing, const uint8_t* bases, int keptStart, int keptLen,
                 bool reverse) {
  for (int i = 0; i < len; ++i) keys[i] = missing;
  if (keptLen < k || k <= 0) return;
  const int shift = 2 * (k - 1);
  // Shifting a 32-bit value by 32 is undefined, so 16 or more bases take the full mask directly.
  const uint32_t mask = k >= 16 ? 0xFFFFFFFFu : (1u << (2 * k)) - 1;
  uint32_t key = 0;
  int run = 0;
  for (int j = 0; j < keptLen; ++j) {
    int i = reverse ? keptStart + keptLen - 1 - j : keptStart + j;
    uint8_t c = kBaseCode[bases[i]];
    if (c > 3) {
      // An unusable base restarts the run, so it and the next k - 1 bases have no context.
      run = 0;
      key = 0;
      continue;
    }
    if (reverse) c = static_cast<uint8_t>(3 - c);
    key = ((key >> 2) | (static_cast<uint32_t>(c) << shift)) & mask;
    if (++run >= k) keys[i] = static_cast<int32_t>(key);
  }
}

// Gives each base its sequencing cycle as a key, counted from 1 in the direction of sequencing and
// negative for the second read of a pair. Platforms 0 to 3 count one cycle per base and copy a
// prepared row; 5 to 9 count flows. Reads longer than cmax throw, because their cycles have no
// cell.
void cycleKeys(const uint8_t* bases, int len, int platform, bool second, bool reverse, int lowest, int highest,
               int32_t* indelKeys, int32_t missing, int cmax, const int32_t* row, int32_t* subKeys) {
  if (platform == 4 || platform > 9 || platform < 0)
    throw InvalidArgument(err_msg("the specified platform index %d is not supported", platform));
  if (len > cmax)
    throw InvalidArgument(err_msg("cycle %d exceeding the maximum allowed: %d, please use the "
                                  "--cycle_val_max argument to increase the maximum allowed value, which will "
                                  "increase the memory consumption",
                                  len, cmax));
  if (platform <= 3) {
    // The reverse row falls from cmax to 1, so starting at cmax - len makes the first stored base
    // cycle len. With cmax 500 and 100 bases it starts at entry 400, key 600, cycle 100, and ends
    // at key 501, cycle 1.
    const int32_t* r = reverse ? row + (cmax - len) : row;
    for (int i = 0; i < len; ++i) subKeys[i] = indelKeys[i] = r[i];
    if (len <= 8) {
      for (int i = 0; i < len; ++i) indelKeys[i] = missing;
    } else {
      // Indel events have no cycle in the first and last four bases; a read of eight bases or
      // fewer has none at all.
      for (int i = 0; i < 4; ++i) indelKeys[i] = indelKeys[len - 1 - i] = missing;
    }
    return;
  }
  const int step = second ? -1 : 1;
  int cycle = step;
  // Cycle minus lowest matches the cycle + cmax coding of the prepared rows, as countRead passes
  // -cmax for lowest.
  auto keyOf = [&](int c) { return c >= lowest && c <= highest ? c - lowest : missing; };
  static const char kFlow[4] = {'T', 'A', 'C', 'G'};
  int j = 0;
  auto baseAt = [&](int n) { return reverse ? bases[len - 1 - n] : bases[n]; };
  auto put = [&](int n, int32_t v) { subKeys[reverse ? len - 1 - n : n] = indelKeys[reverse ? len - 1 - n : n] = v; };
  while (j < len) {
    // One cycle is a pass through T, A, C, G, and each flow takes a whole run of its base. On a
    // forward first read, TTAGT has TTAG in cycle 1 and the last T in cycle 2.
    for (char f : kFlow)
      while (j < len && toupper(baseAt(j)) == f) put(j++, keyOf(cycle));
    if (j < len) {
      cycle += step;
      // A base of code 4 matches no flow, so it is given the new cycle here and the walk moves on.
      if (kBaseCode[baseAt(j)] > 3) put(j++, keyOf(cycle));
    }
  }
}

}  // namespace qcal

using namespace qcal;

struct AlignQualBase::BaqWork {
  BaqAligner aligner;
};

AlignQualBase::AlignQualBase() : baq(new BaqWork) { resize(); }
AlignQualBase::~AlignQualBase() = default;

// Recomputes everything that depends on the context sizes and the cycle limit. Each context count
// has one slot more than the 4^k contexts, for bases without one: 17 for k = 2. A block holds the
// total cell, then one cell per quality, then the context and cycle cells. Existing tables are not
// touched and would no longer fit the layout.
void AlignQualBase::resize() {
  ctxM = (1 << (2 * args.mismatchesContextSize)) + 1;
  ctxI = (1 << (2 * args.indelsContextSize)) + 1;
  const int64_t cyc = cycleValues();
  blockM = 1 + kQualRows + static_cast<int64_t>(kQualRows) * ctxM + kQualRows * cyc;
  blockI = 1 + kQualRows + static_cast<int64_t>(kQualRows) * ctxI + kQualRows * cyc;
  const int cmax = args.maximumCycleValue;
  // Four rows of cmax keys, one for each strand and read of the pair. Cycle 0 does not occur, so
  // key cmax stays unused by them.
  cycleRows.assign(static_cast<size_t>(cmax) * 4, 0);
  for (int i = 0; i < cmax; ++i) {
    cycleRows[i] = (i + 1) + cmax;                      // forward 1..Cmax
    cycleRows[cmax + i] = (cmax - i) + cmax;            // reverse Cmax..1
    cycleRows[2 * cmax + i] = -(i + 1) + cmax;          // forward second -1..-Cmax
    cycleRows[3 * cmax + i] = -(cmax - i) + cmax;       // reverse second -Cmax..-1
  }
}

void AlignQualBase::setMaximumCycle(int cmax) {
  if (cmax == args.maximumCycleValue) return;
  if (cmax < 1) throw InvalidArgument("QualCal: cycle_val_max must be at least 1");
  args.maximumCycleValue = cmax;
  resize();
}

AlignQualBase::Table AlignQualBase::newTable() const {
  const int64_t n = tableSize();
  Table t(new QCalDataUnit[static_cast<size_t>(n)]);
  return t;
}

// Remembers accepted texts in platforms, which the const getRGId needs to recognise platform 2.
// Index 1 is refused like an unknown name; a null text gives -1 without a warning.
int AlignQualBase::platformIndex(const char* text) {
  if (!text) return -1;
  int p = matchPlatform(text);
  if (p < 0 || p == 1) {
    fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", text);
    return -1;
  }
  platforms[text] = p;
  return p;
}

// The prefixes keep a platform unit and a read-group id with the same text apart.
static std::string readGroupKey(const char* id, const char* unit) {
  return unit ? std::string("PU") + unit : std::string("RG") + id;
}

// Returns the table index for a read group, adding one if its key is new. Groups with the same
// platform unit share a table, and keyLists remembers their ids so that writeText can print the
// rows for each. Call it once per read group, since every call adds the id to the list again.
// Platform 2 is keyed by the plain id and has no list.
int AlignQualBase::getRGId(const char* id, const char* unit, const char* platform) {
  int p = platformIndex(platform);
  std::string key;
  if (p != 2) {
    key = readGroupKey(id, unit);
    keyLists[key].push_back(id);
  } else {
    key = id;
  }
  auto it = keyIds.find(key);
  if (it != keyIds.end()) return it->second;
  int n = static_cast<int>(records.size());
  keyIds[key] = n;
  // records and tables grow together, so one index serves both. A group with platform -1 gets an
  // index too, but countReads skips its reads.
  records.push_back({p, key});
  tables.emplace_back();
  return n;
}

// Lookup only: it must build the key just as the other overload did, and gives -1 for a group that
// was not added.
int AlignQualBase::getRGId(const char* id, const char* unit, const char* platform) const {
  std::string key;
  auto pit = platform ? platforms.find(platform) : platforms.end();
  if (pit != platforms.end() && pit->second == 2)
    key = id;
  else
    key = readGroupKey(id, unit);
  auto it = keyIds.find(key);
  return it == keyIds.end() ? -1 : it->second;
}

// Takes over the index assignment but no counts. The tables start null and countRead allocates
// them on first use, so a thread pays only for the groups it meets.
void AlignQualBase::copyForThread(const AlignQualBase& main) {
  setMaximumCycle(main.args.maximumCycleValue);
  keyIds = main.keyIds;
  records = main.records;
  keyLists = main.keyLists;
  platforms = main.platforms;
  tables.clear();
  tables.resize(main.records.size());
}

// Adds the tables of in, index by index, and leaves its entries null. Both sides must have the
// same layout and the same key per index. Where this object has no table yet, the incoming one is
// taken over without a copy.
void AlignQualBase::addTables(std::vector<Table>& in) {
  if (tables.size() < in.size()) tables.resize(in.size());
  const int64_t n = tableSize();
  for (size_t id = 0; id < in.size(); ++id) {
    if (!in[id]) continue;
    if (!tables[id]) {
      tables[id] = std::move(in[id]);
      continue;
    }
    QCalDataUnit* a = tables[id].get();
    const QCalDataUnit* b = in[id].get();
    for (int64_t i = 0; i < n; ++i) {
      a[i].observations += b[i].observations;
      a[i].errors += b[i].errors;
    }
    in[id].reset();
  }
}

// ---------------------------------------------------------------- extents

void AlignQualBase::readExtents(const Read& read, Locus contigLength, Extents& ext, std::vector<Op>& ops) {
  // Builds the operation list of a read: 1 aligned, 2 inserted, 4 deleted, 16 clipped, -1 an
  // uncovered reference gap. On the way it trims bases beyond the fragment and works out the
  // reference window for BAQ.
  ext = Extents();
  ops.clear();
  Locus ws = read.pos, we = read.end;
  const bool reverse = read.flag & BAM_FREVERSE;
  // Only a pair with both reads mapped to opposite strands tells where the fragment ends.
  if ((read.flag & BAM_FPAIRED) && !(read.flag & BAM_FUNMAP) && !(read.flag & BAM_FMUNMAP) && read.isize != 0 &&
      reverse != static_cast<bool>(read.flag & BAM_FMREVERSE) && read.mpos != 0xFFFFFFFFu) {
    const int64_t mstart = read.mpos;
    const int64_t absIns = read.isize < 0 ? -static_cast<int64_t>(read.isize) : read.isize;
    if (!reverse) {
      if (mstart + read.isize >= static_cast<int64_t>(read.pos)) {
        // A forward read covering 1000 to 1100 with an insert size of 80 is cut at 1080, as later
        // bases lie past the fragment.
        int64_t e = static_cast<int64_t>(read.pos) + absIns;
        if (e < static_cast<int64_t>(we)) we = static_cast<Locus>(e);
      }
    } else if (static_cast<int64_t>(read.end) > mstart + 1) {
      // A reverse read is cut on its left, at the start of the mate.
      if (mstart > static_cast<int64_t>(ws)) ws = static_cast<Locus>(mstart);
    }
  }
  Read::Alignment a;
  read.beginAlignment(a, ws, we, Read::SNP | Read::INS | Read::DEL);
  bool first = true;
  Locus prevEnd = 0;
  int covered = 0;
  Locus lastEnd = 0;
  int lastType = 0;
  while (read.nextAlignment(a)) {
    if (first) {
      first = false;
      ext.effStart = a.sloc;
      if (a.soff > 0) {
        // Bases before an alignment that begins at the read's own start are a clip and stay in the
        // list. Otherwise the window cut them off; they are counted in removed, and countReads
        // moves its base and quality pointers past them.
        if (a.sloc == read.pos && a.lcut == 0) {
          ops.push_back({16, a.soff});
          covered += a.soff;
        } else {
          ext.removed = a.soff;
        }
        ext.clippedStart = true;
      }
    } else if (a.sloc > prevEnd) {
      ops.push_back({-1, static_cast<int32_t>(a.sloc - prevEnd)});
      ext.gap = true;
    }
    int type = a.type == Read::SNP ? 1 : a.type == Read::INS ? 2 : 4;
    int length = type == 2 ? a.eoff - a.soff : static_cast<int>(a.eloc - a.sloc);
    ops.push_back({type, length});
    // covered counts read bases, and a deletion has none.
    if (type != 4) covered += length;
    prevEnd = a.eloc;
    lastEnd = a.eloc;
    lastType = type;
  }
  (void)lastType;
  ext.effEnd = lastEnd;
  const int readLen = read.len - ext.removed;
  ext.length = readLen;
  if (!first && covered != readLen) {
    // The walk ended before the read's end, so the right side was trimmed: the length shrinks to
    // what was walked, and one deletion or gap left at the end is dropped with its reference span.
    // Otherwise the missing bases are a trailing clip.
    if (lastEnd < read.end) {
      ext.length = covered;
      while (!ops.empty() && (ops.back().type == 4 || ops.back().type == -1)) {
        ext.effEnd -= static_cast<Locus>(ops.back().length);
        ops.pop_back();
        break;
      }
    } else if (covered < readLen) {
      ops.push_back({16, readLen - covered});
    }
    ext.clippedEnd = true;
  }
  ext.firstOp = 0;
  // A deletion at the front has no base before it to carry the event, so it is skipped and the
  // start moves past it.
  if (!ops.empty() && (ops[0].type == 4 || ops[0].type == -1)) {
    ext.effStart += static_cast<Locus>(ops[0].length);
    ext.firstOp = 1;
  }
  ext.opCount = static_cast<int>(ops.size());
  // BAQ window.
  int64_t bs = static_cast<int64_t>(ext.effStart) - BaqAligner::kBandWidth / 2;
  if (!ext.clippedStart && ext.firstOp < ext.opCount && ops[ext.firstOp].type == 2) bs -= ops[ext.firstOp].length;
  if (bs < 0) bs = 0;
  int64_t be = static_cast<int64_t>(ext.effEnd) + BaqAligner::kBandWidth / 2;
  if (!ext.clippedEnd && ext.opCount > 0 && ops.back().type == 2) be += ops.back().length;
  if (be > static_cast<int64_t>(contigLength)) be = contigLength;
  ext.baqStart = static_cast<Locus>(bs);
  ext.baqEnd = static_cast<Locus>(be < bs ? bs : be);
}

// ---------------------------------------------------------------- counting

namespace {

// Read offset of a reference position along the operation list.
int offsetOf(const std::vector<AlignQualBase::Op>& ops, int from, int to, Locus effStart, Locus target) {
  int p = 0;
  Locus ref = effStart;
  // The skipped entries still hold read bases, so their lengths count towards the offset.
  for (int i = 0; i < from; ++i)
    if (ops[i].type == 16 || ops[i].type == 2 || ops[i].type == 1) p += ops[i].length;
  for (int i = from; i < to; ++i) {
    const AlignQualBase::Op& o = ops[i];
    switch (o.type) {
      case 1:
        if (target < ref + static_cast<Locus>(o.length)) return p + static_cast<int>(target - ref);
        p += o.length;
        ref += static_cast<Locus>(o.length);
        break;
      case 2:
      case 16:
        p += o.length;
        break;
      case 4:
        // A deleted position has no base of its own and gives the one before it. With 10 aligned,
        // 2 deleted and 10 aligned from 100, position 105 gives 5, 111 gives 9 and 112 gives 10.
        // The result can be -1, which the caller corrects.
        if (target < ref + static_cast<Locus>(o.length)) return p - 1;
        ref += static_cast<Locus>(o.length);
        break;
      default:
        fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", o.type);
        break;
    }
  }
  // Positions past the end give the last base.
  return p - 1;
}

}  // namespace

// Filters and trims each read, then passes its unclipped part to countRead. rgMap turns the read's
// group index into a table index, with a negative value for groups to leave out. sites holds pairs
// of start and end offsets from regionStart, the end excluded. The buffers are members reused
// between reads, so one object must serve one thread at a time.
int AlignQualBase::countReads(Locus regionStart, Locus regionEnd, unsigned refOffset, const char* ref,
                              const int32_t* sites, int siteCount, Read* const* first, Read* const* last, int maxOps,
                              Locus contigLength, const std::vector<int>& rgMap) {
  (void)regionEnd;
  const size_t want = static_cast<size_t>(2 * maxOps + 4);
  if (ops.capacity() < want) ops.reserve(want);
  Extents ext;
  // Genome position of ref[0]; refOffset is how many bases before the region the buffer begins.
  const int64_t bufStart = static_cast<int64_t>(regionStart) - refOffset;
  for (Read* const* it = first; it != last; ++it) {
    const Read& r = **it;
    if (!r.rg || r.rg->index < 0 || static_cast<size_t>(r.rg->index) >= rgMap.size()) continue;
    const int id = rgMap[r.rg->index];
    if (id < 0 || static_cast<size_t>(id) >= records.size() || records[id].platform < 0) continue;
    readExtents(r, contigLength, ext, ops);
    // Reads with an uncovered gap, or with nothing aligned, are not counted at all.
    if (ext.gap || ext.opCount == 0) continue;
    int len = ext.length;
    if (len <= 0) continue;
    const uint8_t* bases = r.getBases() + ext.removed;
    const uint8_t* quals = r.getQuals() + ext.removed;
    const char* bi = r.getBI();
    const char* bd = r.getBD();
    if (bi) bi += ext.removed;
    if (bd) bd += ext.removed;
    // Known sites.
    if (known.size() < static_cast<size_t>(len)) known.resize(static_cast<size_t>(len));
    std::fill(known.begin(), known.begin() + len, 0);
    for (int s = 0; s < siteCount; ++s) {
      const int64_t ss = static_cast<int64_t>(regionStart) + sites[2 * s];
      const int64_t se = static_cast<int64_t>(regionStart) + sites[2 * s + 1];
      if (se <= r.pos || ss >= r.end || se <= ext.effStart || ss >= ext.effEnd) continue;
      // Offsets count the clipped bases too, so this has to run before the clip entries leave the
      // list. A site that starts before the aligned part also marks the leading clip.
      int from = ss < ext.effStart ? 0 : offsetOf(ops, ext.firstOp, ext.opCount, ext.effStart, static_cast<Locus>(ss));
      int to = se > ext.effEnd ? len - 1
                               : offsetOf(ops, ext.firstOp, ext.opCount, ext.effStart, static_cast<Locus>(se - 1));
      if (from < 0) from = 0;
      if (to >= len) to = len - 1;
      for (int i = from; i <= to; ++i) known[i] = 1;
    }
    // Soft clips.
    int lead = 0, trail = 0, begin = ext.firstOp, end = ext.opCount;
    bool anyCore = false;
    for (int i = begin; i < end; ++i) {
      int t = ops[i].type;
      if (t == 16) {
        // Clips before the first real operation are leading, those after it trailing.
        if (!anyCore) {
          lead += ops[i].length;
        } else {
          trail += ops[i].length;
        }
      } else if (t == 1 || t == 2 || t == 4) {
        anyCore = true;
      } else {
        fprintf(stderr, "Error: unrecognized CIGAR operator0 %d\n", t);
        break;
      }
    }
    if (lead || trail) ext.clippedStart = ext.clippedStart || lead > 0, ext.clippedEnd = ext.clippedEnd || trail > 0;
    // Drop the clip entries from the list.
    {
      int w = 0;
      for (int i = 0; i < end; ++i) {
        // This also drops the leading deletion that readExtents skipped, so the list starts at
        // entry 0 from here on.
        if (i < begin) continue;
        if (ops[i].type == 16) continue;
        ops[w++] = ops[i];
      }
      ops.resize(static_cast<size_t>(w));
      ext.firstOp = 0;
      ext.opCount = w;
    }
    const int L = len - lead - trail;
    if (L <= 0) continue;
    const int64_t winOff = static_cast<int64_t>(ext.baqStart) - bufStart;
    if (winOff < 0) throw RuntimeError("QualCal: reference window outside the fetched bases");
    // All per-base pointers move by the leading clip, which keeps bases, qualities, tags and
    // known-site flags in step.
    countRead(id, r, ext, bases + lead, quals + lead, bi ? bi + lead : nullptr, bd ? bd + lead : nullptr, L,
              ref + winOff, static_cast<int>(ext.baqEnd - ext.baqStart), known.data() + lead, contigLength);
  }
  return 1;
}

// Counts one trimmed read in four steps: mark the events, run BAQ if there are any, compute the
// keys, add the counts. A return before the counting step leaves the read out completely,
// observations included.
void AlignQualBase::countRead(int id, const Read& read, const Extents& ext, const uint8_t* bases,
                              const uint8_t* quals, const char* bi, const char* bd, int L, const char* refWindow,
                              int refLen, const uint8_t* knownMask, Locus contigLength) {
  const int platform = records[id].platform;
  if (platform < 0) return;
  const bool reverse = read.flag & BAM_FREVERSE;
  const bool second = (read.flag & BAM_FPAIRED) && (read.flag & BAM_FREAD2);
  for (auto& m : marks)
    if (m.size() < static_cast<size_t>(L)) m.resize(static_cast<size_t>(L));
  for (auto& m : marks) std::fill(m.begin(), m.begin() + L, 0);
  int counts[3] = {0, 0, 0};
  {
    int p = 0;
    int64_t roff = static_cast<int64_t>(ext.effStart) - ext.baqStart;
    for (int i = 0; i < ext.opCount; ++i) {
      const Op& o = ops[i];
      switch (o.type) {
        case 1:
          for (int j = 0; j < o.length; ++j) {
            int64_t rp = roff + j;
            // Positions outside the window get code 4 and so differ from any real base, while an
            // unusable base on both sides counts as equal.
            uint8_t rc = rp >= 0 && rp < refLen ? kBaseCode[static_cast<uint8_t>(refWindow[rp])] : 4;
            if (p + j < L && kBaseCode[bases[p + j]] != rc) marks[0][p + j] = 1;
          }
          p += o.length;
          roff += o.length;
          break;
        case 2:
          // An insertion is charged to the base sequenced just before it. With 10 aligned and 2
          // inserted bases that is base 9 on a forward read and base 12 on a reverse one. If that
          // base is not in the read, no mark is set.
          if (!reverse) {
            if (p > 0 && p - 1 < L) marks[1][p - 1] = 1;
          } else if (p + o.length < L) {
            marks[1][p + o.length] = 1;
          }
          p += o.length;
          break;
        case 4:
          if (i > 0) {
            // For a deletion the base sequenced before it is p - 1 on a forward read and p on a
            // reverse one.
            int at = reverse ? p : p - 1;
            if (at >= 0 && at < L) marks[2][at] = 1;
          }
          roff += o.length;
          break;
        case 16:
          p += o.length;
          break;
        default:
          fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", o.type);
          break;
      }
    }
    for (int t = 0; t < 3; ++t)
      for (int i = 0; i < L; ++i) counts[t] += marks[t][i];
  }
  // Query of the BAQ: first to last aligned-or-inserted base.
  int qStart = -1, qEnd = 0;
  {
    int p = 0;
    for (int i = 0; i < ext.opCount; ++i) {
      const Op& o = ops[i];
      if (o.type == 1 || o.type == 2) {
        if (qStart < 0) qStart = p;
        qEnd = p + o.length;
      }
      if (o.type == 1 || o.type == 2 || o.type == 16) p += o.length;
    }
    if (qStart < 0) qStart = qEnd = 0;
    if (qEnd > L) qEnd = L;
  }
  const bool anyMark = counts[0] + counts[1] + counts[2] > 0;
  // Without a mark all errors are zero, so the costly alignment is skipped and addCounts gets null
  // error arrays.
  if (anyMark) {
    const int qLen = qEnd - qStart;
    int64_t need = static_cast<int64_t>(ext.effEnd) + 3;
    if (!ext.clippedEnd && ext.opCount > 0 && ops[ext.opCount - 1].type == 2) need += ops[ext.opCount - 1].length;
    // A read with events is dropped if it has nothing to align or ends within three bases of the
    // contig end, with a trailing insertion counted as well.
    if (qLen <= 0 || static_cast<int64_t>(contigLength) < need) return;
    if (qLen == 1) {
      fprintf(stderr, "Warning: query length is 1. Skip this read\n");
      return;
    }
    if (refCodes.size() < static_cast<size_t>(refLen)) refCodes.resize(static_cast<size_t>(refLen));
    for (int i = 0; i < refLen; ++i) refCodes[i] = kBaseCode[static_cast<uint8_t>(refWindow[i])];
    if (queryCodes.size() < static_cast<size_t>(qLen)) {
      queryCodes.resize(static_cast<size_t>(qLen));
      queryQuals.resize(static_cast<size_t>(qLen));
      baqState.resize(static_cast<size_t>(qLen));
      baqQual.resize(static_cast<size_t>(qLen));
    }
    for (int i = 0; i < qLen; ++i) {
      queryCodes[i] = kBaseCode[bases[qStart + i]];
      // Qualities above kMaxQual are capped for the aligner only; the counts use the original
      // ones.
      queryQuals[i] = quals[qStart + i] > kMaxQual ? kMaxQual : quals[qStart + i];
    }
    if (!baq->aligner.align(refCodes.data(), refLen, queryCodes.data(), qLen, queryQuals.data(), baqState.data(),
                            baqQual.data()))
      return;
    // Uncertain bases: those whose quality BAQ would lower.
    if (skip.size() < static_cast<size_t>(L)) skip.resize(static_cast<size_t>(L));
    // Borrows the skip buffer, which is filled anew with the real skip flags before counting, so
    // uncertain must not be read after that.
    uint8_t* uncertain = skip.data();
    std::fill(uncertain, uncertain + L, 0);
    int p = 0;
    int64_t rpos = static_cast<int64_t>(ext.effStart) - ext.baqStart;
    for (int i = 0; i < ext.opCount; ++i) {
      const Op& o = ops[i];
      if (o.type == 1) {
        for (int j = 0; j < o.length && p + j < L; ++j) {
          int qi = p + j - qStart;
          uint8_t qual = quals[p + j];
          uint8_t capped;
          if (qi < 0 || qi >= qLen) {
            capped = qual;
          } else {
            int st = baqState[qi];
            // The low two bits must be zero for a match and the rest is the position in the
            // window. A base that BAQ places elsewhere falls to the minimum quality, others to the
            // BAQ quality if it is lower.
            if ((st & 3) != 0 || (st >> 2) != rpos + j)
              capped = qual < BaqAligner::kMinQual ? qual : BaqAligner::kMinQual;
            else
              capped = qual < baqQual[qi] ? qual : baqQual[qi];
          }
          if (capped != qual) uncertain[p + j] = 1;
        }
        p += o.length;
        rpos += o.length;
      } else if (o.type == 2 || o.type == 16) {
        p += o.length;
      } else if (o.type == 4) {
        rpos += o.length;
      } else {
        fprintf(stderr, "Error: unrecognized CIGAR operator2 %d\n", o.type);
        return;
      }
    }
    // If the operations do not add up to the read length, the positions cannot be relied on and
    // every base is taken as certain.
    if (p != L) std::fill(uncertain, uncertain + L, 0);
    for (int t = 0; t < 3; ++t) {
      if (!counts[t]) continue;
      if (frac[t].size() < static_cast<size_t>(L)) frac[t].resize(static_cast<size_t>(L));
      double* f = frac[t].data();
      const int* m = marks[t].data();
      int i = 0;
      while (i < L) {
        // A certain base keeps its own mark, 0 or 1.
        if (!uncertain[i]) {
          f[i] = m[i];
          ++i;
          continue;
        }
        int s = i;
        while (i < L && uncertain[i]) ++i;
        // The events of an uncertain run are shared evenly over the run and one neighbour on each
        // side. With marks 0 0 1 0 0 and bases 2 and 3 uncertain, bases 1 to 4 each get 1 / 4.
        int from = s > 0 ? s - 1 : 0;
        int to = i < L ? i : L - 1;
        double sum = 0;
        for (int x = from; x <= to; ++x) sum += m[x];
        double mean = sum / (to - from + 1);
        for (int x = from; x <= to; ++x) f[x] = mean;
        // The base after the run already has its share, so it is stepped over.
        ++i;
      }
    }
  }
  // Allocated only once a read gets this far, so a group without one stays null and is left out of
  // the output.
  if (!tables[id]) tables[id] = newTable();
  QCalDataUnit* table = tables[id].get();
  // Keys.
  if (subCyc.size() < static_cast<size_t>(L)) {
    subCyc.resize(static_cast<size_t>(L));
    indelCyc.resize(static_cast<size_t>(L));
    ctxKeysM.resize(static_cast<size_t>(L));
    ctxKeysI.resize(static_cast<size_t>(L));
    qidx.resize(static_cast<size_t>(L));
  }
  const int cmax = args.maximumCycleValue;
  // 2 * cmax + 1 is the key for no cycle, one past the largest real key of 2 * cmax.
  cycleKeys(bases, L, platform, second, reverse, -cmax, cmax, indelCyc.data(), 2 * cmax + 1, cmax,
            cycleRow(reverse, second), subCyc.data());
  // Low-quality ends are cut only for the context. Their bases can still be counted, with a
  // missing context.
  int keptStart = 0, keptEnd = L;
  while (keptStart < L && quals[keptStart] <= args.lowQualityTailThreshold) ++keptStart;
  while (keptEnd > keptStart && quals[keptEnd - 1] <= args.lowQualityTailThreshold) --keptEnd;
  if (skip.size() < static_cast<size_t>(L)) skip.resize(static_cast<size_t>(L));
  for (int i = 0; i < L; ++i)
    skip[i] = knownMask[i] || quals[i] < kMinCountedQual || kBaseCode[bases[i]] == 4;
  contextKeys(L, args.mismatchesContextSize, ctxKeysM.data(), ctxM - 1, bases, keptStart, keptEnd - keptStart,
              reverse);
  for (int i = 0; i < L; ++i) qidx[i] = quals[i];
  addCounts(table, 0, L, ctxKeysM.data(), qidx.data(), subCyc.data(), counts[0] ? frac[0].data() : nullptr);
  contextKeys(L, args.indelsContextSize, ctxKeysI.data(), ctxI - 1, bases, keptStart, keptEnd - keptStart, reverse);
  for (int e = 1; e <= 2; ++e) {
    const char* tag = e == 1 ? bi : bd;
    // The raw tag character is the row, so insertion and deletion qualities are stored 33 higher
    // than their value. writeText subtracts it again.
    for (int i = 0; i < L; ++i) qidx[i] = tag ? static_cast<uint8_t>(tag[i]) : kDefaultIndelIndex;
    addCounts(table + blockOffset(e), e, L, ctxKeysI.data(), qidx.data(), indelCyc.data(),
              counts[e] ? frac[e].data() : nullptr);
  }
}

// Adds each base that is not skipped to the total, quality, context and cycle cells of one event
// block. Null errs means no errors. Errors are kept as integers scaled by kErrorScale, so that
// sums do not depend on the order in which they are added.
void AlignQualBase::addCounts(QCalDataUnit* block, int event, int len, const int32_t* ctx, const uint8_t* q,
                              const int32_t* cyc, const double* errs) {
  double total = 0;
  for (int i = 0; i < len; ++i) {
    if (skip[i]) continue;
    block[0].observations++;
    const int qi = q[i];
    // A quality without a row still counts in the total cell; indel rows begin at 33.
    const bool inRows = event == 0 ? qi <= kMaxQual : qi >= 33 && qi <= kMaxQual;
    int64_t e = 0;
    if (errs) {
      total += errs[i];
      e = std::llround(errs[i] * kErrorScale);
    }
    if (!inRows) continue;
    QCalDataUnit& qc = block[qualityCell(qi)];
    QCalDataUnit& cc = block[contextCell(event, qi, ctx[i])];
    QCalDataUnit& yc = block[cycleCell(event, qi, cyc[i])];
    qc.observations++;
    cc.observations++;
    yc.observations++;
    qc.errors += e;
    cc.errors += e;
    yc.errors += e;
  }
  // Rounded once per read rather than per base, so the total can differ slightly from the sum of
  // its quality cells.
  if (errs) block[0].errors += std::llround(total * kErrorScale);
}

// ---------------------------------------------------------------- writing

void AlignQualBase::printMaxError() const {
  int64_t maxErr = 0;
  const int64_t n = tableSize();
  for (const Table& t : tables) {
    if (!t) continue;
    for (int64_t i = 0; i < n; ++i) maxErr = std::max(maxErr, t[i].errors);
  }
  int bits = 0;
  // Counts the bits needed for the largest error sum; 5 gives 3.
  for (uint64_t v = static_cast<uint64_t>(maxErr); v; v >>= 1) ++bits;
  fprintf(stderr, "maxError = %ld, %d bits\n", static_cast<long>(maxErr), bits);
}

// An empty path writes nothing. The environment variable only adds a diagnostic line to stderr.
void AlignQualBase::writeRecalTable(const std::string& path, bool partial) {
  if (path.empty()) return;
  if (getenv("QualCal_print_max_error")) printMaxError();
  if (partial)
    writePartial(path);
  else
    writeText(path);
}

namespace {

// A FILE on the temporary name of an OutputFile; checked flush and close.
struct TableOut {
  OutputFile out;
  FILE* fp = nullptr;
  std::string target;

  TableOut(const std::string& path, bool binary, bool invalidArg) : target(path) {
    try {
      out.open(path);
    } catch (const Exception&) {
      // errno is saved first, since building the message could change it.
      int err = errno;
      if (invalidArg) throw InvalidArgument(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(err)));
      throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(err)));
    }
    fp = fopen(out.path().c_str(), binary ? "wb" : "w");
    if (!fp) {
      int err = errno;
      if (invalidArg) throw InvalidArgument(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(err)));
      throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(err)));
    }
  }
  ~TableOut() {
    // Runs when an exception skipped finish(), which otherwise sets fp to null.
    if (fp) fclose(fp);
  }
  void finish() {
    // Write errors are collected here, once for the whole file, because the many writes before do
    // not test their results. Any failure discards the output and throws.
    bool bad = ferror(fp) != 0;
    int err = errno;
    if (fflush(fp) != 0) bad = true, err = errno;
    if (fclose(fp) != 0) bad = true, err = errno;
    fp = nullptr;
    if (bad) {
      out.discard();
      throw RuntimeError(err_msg("Failed to write to file %s: %s\n", target.c_str(), strerror(err ? err : EIO)));
    }
    out.finish();
  }
};

const char* nullIfEmpty(const std::string& s) { return s.empty() ? "null" : s.c_str(); }

}  // namespace

// Writes the report in the order its sections appear. Empirical qualities are computed on the way
// and stored in the cells, so the quality pass has to run first: it feeds the quantization section
// and supplies the values RecalTable1 prints.
void AlignQualBase::writeText(const std::string& path) {
  TableOut t(path, false, true);
  FILE* fp = t.fp;
  const int M = args.maxQuality;
  fprintf(fp, "#:PELMORIX_QCAL_TABLE.V1:5\n");
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:2:17;\n");
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:Arguments:Recalibration argument collection values used in this run\n");
  fprintf(fp, "Argument\tValue\n");
  fprintf(fp, "binary_tag_name\t%s\n", nullIfEmpty(args.binaryTagName));
  fprintf(fp, "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n");
  fprintf(fp, "default_platform\t%s\n", nullIfEmpty(args.defaultPlatform));
  fprintf(fp, "deletions_default_quality\t%d\n", static_cast<int8_t>(args.deletionsDefaultQuality));
  fprintf(fp, "force_platform\t%s\n", nullIfEmpty(args.forcePlatform));
  fprintf(fp, "indels_context_size\t%d\n", args.indelsContextSize);
  fprintf(fp, "insertions_default_quality\t%d\n", static_cast<int8_t>(args.insertionsDefaultQuality));
  fprintf(fp, "low_quality_tail\t%d\n", static_cast<int8_t>(args.lowQualityTail));
  fprintf(fp, "maximum_cycle_value\t%d\n", args.maximumCycleValue);
  fprintf(fp, "mismatches_context_size\t%d\n", args.mismatchesContextSize);
  fprintf(fp, "mismatches_default_quality\t%d\n", static_cast<int8_t>(args.mismatchesDefaultQuality));
  fprintf(fp, "no_standard_covs\t%s\n", args.noStandardCovs ? "true" : "false");
  fprintf(fp, "quantizing_levels\t%d\n", args.quantizingLevels);
  fprintf(fp, "recalibration_report\tnull\n");
  fprintf(fp, "run_without_dbsnp\t%s\n", args.runWithoutDbsnp ? "true" : "false");
  fprintf(fp, "solid_nocall_strategy\tTHROW_EXCEPTION\n");
  fprintf(fp, "solid_recal_mode\tSET_Q_ZERO\n");
  fprintf(fp, "\n");

  // Quality pass.
  const size_t ids = tables.size();
  std::vector<double> estQ(ids * 3, 0.0);
  std::vector<int64_t> hist(static_cast<size_t>(M) + 1, 0);
  const double defaults[3] = {45.0, static_cast<double>(args.insertionsDefaultQuality),
                              static_cast<double>(args.deletionsDefaultQuality)};
  for (size_t id = 0; id < ids; ++id) {
    if (!tables[id]) continue;
    for (int e = 0; e < 3; ++e) {
      QCalDataUnit* block = tables[id].get() + blockOffset(e);
      double S = 0;
      int64_t N = 0;
      for (int q = 0; q < kQualRows; ++q) {
        QCalDataUnit& c = block[qualityCell(q)];
        if (!c.observations) continue;
        const int R = e == 0 ? q : q - 33;
        c.empirical = empiricalQuality(c.observations, M, R, static_cast<double>(c.errors) / kErrorScale);
        long h = std::lround(c.empirical);
        // The histogram counts bases by their empirical quality, not the reported one.
        if (h >= 0 && h <= M) hist[static_cast<size_t>(h)] += c.observations;
        const int pi = R < 0 ? 0 : R;
        S += MathUtil::error_prob_table[static_cast<size_t>(pi)] * static_cast<double>(c.observations);
        N += c.observations;
      }
      // The estimated reported quality is the mean error probability turned back into a quality.
      // 100 bases at 0.01 and 100 at 0.001 average 0.0055, which is 22.6. A group without bases in
      // any row takes the default.
      estQ[id * 3 + e] = N > 0 ? -10.0 * std::log10(S / static_cast<double>(N)) : defaults[e];
    }
  }
  const std::vector<int> quant = quantizeQualities(hist, M, kMinCountedQual, args.quantizingLevels);
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:3:%d\n", M + 1);
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:Quantized:Quality quantization map\n");
  fprintf(fp, "QualityScore\tCount\tQuantizedScore\n");
  for (int q = 0; q <= M; ++q) fprintf(fp, "%d\t%ld\t%d\n", q, static_cast<long>(hist[q]), quant[q]);
  fprintf(fp, "\n");

  // A group keyed by its plain id has no list, so the key itself is its name.
  auto namesOf = [&](size_t id) -> std::vector<std::string> {
    const std::string& key = records[id].key;
    auto it = keyLists.find(key);
    if (it != keyLists.end() && !it->second.empty()) return it->second;
    return {key};
  };
  std::vector<std::vector<std::string>> names(ids);
  for (size_t id = 0; id < ids; ++id)
    if (tables[id]) names[id] = namesOf(id);

  // RecalTable0.
  int64_t rows = 0;
  for (size_t id = 0; id < ids; ++id) {
    if (!tables[id]) continue;
    for (int e = 0; e < 3; ++e)
      if (tables[id][blockOffset(e)].observations) rows += static_cast<int64_t>(names[id].size());
  }
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:6:%ld\n", static_cast<long>(rows));
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:RecalTable0:\n");
  fprintf(fp, "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n");
  char buf[512];
  for (size_t id = 0; id < ids; ++id) {
    if (!tables[id]) continue;
    for (int e = 0; e < 3; ++e) {
      QCalDataUnit& c = tables[id][blockOffset(e)];
      if (!c.observations) continue;
      const double est = estQ[id * 3 + e];
      // The group total takes the estimated quality as the centre of the prior, as it has no
      // single reported one.
      c.empirical = empiricalQuality(c.observations, M, est, static_cast<double>(c.errors) / kErrorScale);
      snprintf(buf, sizeof buf, "\t%c\t%.4f\t%.4f\t%ld\t%.2f\n", kEventLetters[e], c.empirical, unsigned_nan(est),
               static_cast<long>(c.observations), static_cast<double>(c.errors) / kErrorScale);
      for (const std::string& n : names[id]) fprintf(fp, "%s%s", n.c_str(), buf);
    }
  }
  fprintf(fp, "\n");

  // RecalTable1.
  rows = 0;
  for (size_t id = 0; id < ids; ++id) {
    if (!tables[id]) continue;
    for (int e = 0; e < 3; ++e)
      for (int q = 0; q < kQualRows; ++q)
        if (tables[id][blockOffset(e) + qualityCell(q)].observations) rows += static_cast<int64_t>(names[id].size());
  }
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:6:%ld\n", static_cast<long>(rows));
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:RecalTable1:\n");
  fprintf(fp, "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n");
  for (size_t id = 0; id < ids; ++id) {
    if (!tables[id]) continue;
    for (int e = 0; e < 3; ++e)
      for (int q = 0; q < kQualRows; ++q) {
        const QCalDataUnit& c = tables[id][blockOffset(e) + qualityCell(q)];
        if (!c.observations) continue;
        snprintf(buf, sizeof buf, "\t%d\t%c\t%.2f\t%ld\t%.2f\n", e == 0 ? q : q - 33, kEventLetters[e], c.empirical,
                 static_cast<long>(c.observations), static_cast<double>(c.errors) / kErrorScale);
        for (const std::string& n : names[id]) fprintf(fp, "%s%s", n.c_str(), buf);
      }
  }
  fprintf(fp, "\n");

  // RecalTable2: context cells, then cycle cells.
  const int cmax = args.maximumCycleValue;
  rows = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (size_t id = 0; id < ids; ++id) {
      if (!tables[id]) continue;
      for (int e = 0; e < 3; ++e) {
        // The last slot of each row collects bases without a context or cycle and is neither
        // counted nor printed.
        const int values = pass == 0 ? contextValues(e) - 1 : 2 * cmax + 1;
        for (int q = 0; q < kQualRows; ++q)
          for (int v = 0; v < values; ++v) {
            int64_t cell = blockOffset(e) + (pass == 0 ? contextCell(e, q, v) : cycleCell(e, q, v));
            if (tables[id][cell].observations) rows += static_cast<int64_t>(names[id].size());
          }
      }
    }
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:8:%ld\n", static_cast<long>(rows));
  fprintf(fp, "#:PELMORIX_QCAL_TABLE:RecalTable2:\n");
  fprintf(fp, "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\tObservations\tErrors\n");
  char value[64];
  for (int pass = 0; pass < 2; ++pass)
    for (size_t id = 0; id < ids; ++id) {
      if (!tables[id]) continue;
      for (int e = 0; e < 3; ++e) {
        const int k = e == 0 ? args.mismatchesContextSize : args.indelsContextSize;
        const int values = pass == 0 ? contextValues(e) - 1 : 2 * cmax + 1;
        for (int q = 0; q < kQualRows; ++q) {
          const int R = e == 0 ? q : q - 33;
          for (int v = 0; v < values; ++v) {
            int64_t cell = blockOffset(e) + (pass == 0 ? contextCell(e, q, v) : cycleCell(e, q, v));
            QCalDataUnit& c = tables[id][cell];
            if (!c.observations) continue;
            c.empirical = empiricalQuality(c.observations, M, R, static_cast<double>(c.errors) / kErrorScale);
            if (pass == 0) {
              int x = v;
              // Lowest two bits first, which is the oldest base: 14 with k = 2 becomes GT.
              for (int j = 0; j < k; ++j, x >>= 2) value[j] = kBaseLetters[x & 3];
              value[k] = 0;
            } else {
              snprintf(value, sizeof value, "%d", v - cmax);
            }
            snprintf(buf, sizeof buf, "\t%d\t%s\t%s\t%c\t%.2f\t%ld\t%.2f\n", R, value, pass == 0 ? "Context" : "Cycle",
                     kEventLetters[e], c.empirical, static_cast<long>(c.observations),
                     static_cast<double>(c.errors) / kErrorScale);
            for (const std::string& n : names[id]) fprintf(fp, "%s%s", n.c_str(), buf);
          }
        }
      }
    }
  fprintf(fp, "\n");
  t.finish();
}

// ---------------------------------------------------------------- partial files

namespace {

// Writes values in the machine's own byte order, without padding. Failed writes show up in
// TableOut::finish.
struct BinOut {
  FILE* fp;
  void raw(const void* p, size_t n) { fwrite(p, 1, n, fp); }
  void i32(int32_t v) { raw(&v, 4); }
  void u32(uint32_t v) { raw(&v, 4); }
  void u8(uint8_t v) { raw(&v, 1); }
  void f64(double v) { raw(&v, 8); }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    raw(s.data(), s.size());
  }
};

// Once a read runs past the end, ok stays false and later reads return zero or empty values.
// Callers can read many fields and test ok once, but must do so before using a count.
struct BinIn {
  const char* p;
  const char* end;
  bool ok = true;
  bool take(void* out, size_t n) {
    if (!ok || static_cast<size_t>(end - p) < n) return ok = false;
    memcpy(out, p, n);
    p += n;
    return true;
  }
  int32_t i32() {
    int32_t v = 0;
    take(&v, 4);
    return v;
  }
  uint32_t u32() {
    uint32_t v = 0;
    take(&v, 4);
    return v;
  }
  uint8_t u8() {
    uint8_t v = 0;
    take(&v, 1);
    return v;
  }
  double f64() {
    double v = 0;
    take(&v, 8);
    return v;
  }
  std::string str() {
    uint32_t n = u32();
    if (!ok || static_cast<size_t>(end - p) < n) {
      ok = false;
      return {};
    }
    std::string s(p, n);
    p += n;
    return s;
  }
};

}  // namespace

// Field order and widths must match readPartialTable exactly, as the file carries no field names.
// A group without a table is written as a zero count, without its key, so the table indexes are
// kept.
void AlignQualBase::writePartial(const std::string& path) {
  TableOut t(path, true, false);
  BinOut o{t.fp};
  const RecalArgs& a = args;
  o.i32(a.maxQuality);
  o.str(a.binaryTagName);
  o.u32(static_cast<uint32_t>(a.covariates.size()));
  for (const std::string& c : a.covariates) o.str(c);
  o.str(a.defaultPlatform);
  o.u8(a.deletionsDefaultQuality);
  o.str(a.forcePlatform);
  o.i32(a.indelsContextSize);
  o.u8(a.insertionsDefaultQuality);
  o.u8(a.lowQualityTail);
  o.i32(a.maximumCycleValue);
  o.i32(a.mismatchesContextSize);
  o.u8(a.mismatchesDefaultQuality);
  o.u8(a.noStandardCovs ? 1 : 0);
  o.i32(a.quantizingLevels);
  o.f64(a.globalQualityPrior);
  o.u8(a.runWithoutDbsnp ? 1 : 0);
  o.i32(a.preserveBelow);
  o.i32(a.tableQuantization);
  o.u8(a.lowQualityTailThreshold);
  // Derived sizes.
  o.i32(kQualRows);
  o.i32(static_cast<int32_t>(blockM));
  // Written twice, once for the insertion block and once for the deletion block.
  o.i32(static_cast<int32_t>(blockI));
  o.i32(static_cast<int32_t>(blockI));
  o.i32(kMinCountedQual);
  o.i32(kQualRows * ctxM);
  o.i32(kQualRows * ctxI);
  o.i32(-a.maximumCycleValue);
  o.i32(a.maximumCycleValue);
  o.u32(static_cast<uint32_t>(tables.size()));
  const int64_t n = tableSize();
  for (size_t id = 0; id < tables.size(); ++id) {
    if (!tables[id]) {
      o.u32(0);
      continue;
    }
    o.u32(static_cast<uint32_t>(n));
    o.str(records[id].key);
    o.raw(tables[id].get(), static_cast<size_t>(n) * sizeof(QCalDataUnit));
  }
  o.u32(static_cast<uint32_t>(keyLists.size()));
  for (const auto& [key, list] : keyLists) {
    o.str(key);
    o.u32(static_cast<uint32_t>(list.size()));
    for (const std::string& id : list) o.str(id);
  }
  t.finish();
}

// Loads the whole file, checks it against this object's layout and returns its tables without
// adding them, which is left to addTables. Read groups, id lists and arguments of the file are
// entered into this object. Anything that does not fit throws InvalidArgument.
std::vector<AlignQualBase::Table> AlignQualBase::readPartialTable(const std::string& path, const std::string& name) {
  const std::string refused = name + ": cannot read partial file " + path;
  FILE* fp = fopen(path.c_str(), "rb");
  if (!fp) {
    fputs(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)), stderr);
    throw InvalidArgument(refused);
  }
  std::vector<char> data;
  {
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, fp)) > 0) data.insert(data.end(), chunk, chunk + got);
    bool bad = ferror(fp) != 0;
    fclose(fp);
    if (bad) {
      fprintf(stderr, "File %s terminated unexpectedly\n", path.c_str());
      throw InvalidArgument(refused);
    }
  }
  BinIn in{data.data(), data.data() + data.size()};
  auto truncated = [&]() {
    fprintf(stderr, "File %s terminated unexpectedly\n", path.c_str());
    return InvalidArgument(refused);
  };
  // Taken before the file's arguments are installed, so a file whose context sizes or cycle limit
  // give another table size is refused.
  const int64_t expected = tableSize();
  RecalArgs a;
  a.maxQuality = in.i32();
  a.binaryTagName = in.str();
  uint32_t nc = in.u32();
  // A count larger than the file itself cannot be right, and stopping here avoids a long loop.
  if (!in.ok || nc > data.size()) throw truncated();
  for (uint32_t i = 0; i < nc && in.ok; ++i) a.covariates.push_back(in.str());
  a.defaultPlatform = in.str();
  a.deletionsDefaultQuality = in.u8();
  a.forcePlatform = in.str();
  a.indelsContextSize = in.i32();
  a.insertionsDefaultQuality = in.u8();
  a.lowQualityTail = in.u8();
  a.maximumCycleValue = in.i32();
  a.mismatchesContextSize = in.i32();
  a.mismatchesDefaultQuality = in.u8();
  a.noStandardCovs = in.u8() != 0;
  a.quantizingLevels = in.i32();
  a.globalQualityPrior = in.f64();
  a.runWithoutDbsnp = in.u8() != 0;
  a.preserveBelow = in.i32();
  a.tableQuantization = in.i32();
  a.lowQualityTailThreshold = in.u8();
  int32_t sizes[9];
  for (int32_t& s : sizes) s = in.i32();
  if (!in.ok) throw truncated();
  // Checked before resize, which shifts by the context sizes and allocates by the cycle limit.
  if (a.mismatchesContextSize < 1 || a.mismatchesContextSize > 8 || a.indelsContextSize < 1 ||
      a.indelsContextSize > 8 || a.maximumCycleValue < 1 || a.maximumCycleValue > 100000000)
    throw InvalidArgument(refused);
  args = a;
  resize();
  // The sizes stored in the file must equal those worked out from its own arguments.
  const int32_t want[9] = {kQualRows, static_cast<int32_t>(blockM), static_cast<int32_t>(blockI),
                           static_cast<int32_t>(blockI), kMinCountedQual, kQualRows * ctxM, kQualRows * ctxI,
                           -a.maximumCycleValue, a.maximumCycleValue};
  if (memcmp(sizes, want, sizeof want) != 0 || tableSize() != expected) throw InvalidArgument(refused);
  uint32_t N = in.u32();
  if (!in.ok) throw truncated();
  if (N > data.size()) throw InvalidArgument(refused);
  std::vector<Table> out(N);
  if (records.size() < N) {
    records.resize(N);
    tables.resize(N);
  }
  const size_t bytes = static_cast<size_t>(expected) * sizeof(QCalDataUnit);
  for (uint32_t id = 0; id < N; ++id) {
    uint32_t count = in.u32();
    if (!in.ok) throw truncated();
    if (count == 0) continue;
    if (count != static_cast<uint64_t>(expected)) throw InvalidArgument(refused);
    std::string key = in.str();
    if (!in.ok) throw truncated();
    // Tables are summed by index, so the same index must mean the same read group in every partial
    // file.
    if (!records[id].key.empty() && records[id].key != key)
      throw InvalidArgument(name + ": partial file " + path + " holds read group " + key + " as table " +
                            std::to_string(id) + " where another file holds " + records[id].key +
                            " (the partial runs read inputs with another read-group order)");
    if (static_cast<size_t>(in.end - in.p) < bytes) throw truncated();
    Table t = newTable();
    // Copied as bytes, since the position in the file buffer need not be aligned for the cell
    // type.
    memcpy(static_cast<void*>(t.get()), in.p, bytes);
    in.p += bytes;
    records[id].key = key;
    // The file does not hold the platform, and -1 makes countReads skip the group.
    records[id].platform = -1;
    keyIds[key] = static_cast<int>(id);
    out[id] = std::move(t);
  }
  uint32_t K = in.u32();
  if (!in.ok) throw truncated();
  for (uint32_t i = 0; i < K; ++i) {
    std::string key = in.str();
    uint32_t count = in.u32();
    if (!in.ok) throw truncated();
    // Each string takes at least its 4 length bytes, so this bounds the count before the vector is
    // allocated.
    if (count > static_cast<size_t>(in.end - in.p) / 4) throw truncated();
    std::vector<std::string> ids(count);
    for (uint32_t j = 0; j < count; ++j) ids[j] = in.str();
    if (!in.ok) throw truncated();
    // Replaces the list rather than extending it, so reading several files does not repeat the
    // ids.
    keyLists[key] = std::move(ids);
  }
  return out;
}
