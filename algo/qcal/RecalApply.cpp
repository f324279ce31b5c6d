/*
 * Loads a recalibration table from a text file and turns its counts into flat byte tables, so that
 * rewriting the qualities of a read needs one lookup per base. Loading parses the rows into
 * arguments, the quantization map and per-read-group cells. Preparation, run at once or later by
 * delayed_init, turns the cells into lookup tables and then drops them. Read groups are known by
 * the index given out at load time. A platform must be bound to that index through getRGIndex
 * before recalibrateRead accepts its reads. After preparation, lookup and recalibrateRead just
 * read the shared tables.
 */
#include "algo/qcal/RecalApply.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"

using namespace qcal;

// ---------------------------------------------------------------- quantization map

void QuantizationMap::resize(int n) {
  // A negative n gives empty vectors; the cast alone would turn it into a huge size.
  quantized.assign(static_cast<size_t>(n > 0 ? n : 0), 0);
  counts.assign(static_cast<size_t>(n > 0 ? n : 0), 0);
}

void QuantizationMap::setIdentity(int n) {
  resize(n);
  for (int q = 0; q < n; ++q) quantized[q] = static_cast<uint8_t>(q);
}

// Remaps the values already in quantized, so the map must be filled first. Qualities from 6 up go
// to the level below when rounding down, otherwise to the level nearer in probability of a correct
// base, not in quality units. With levels 10 and 20, 8 goes to 10 because 0.9 - 0.842 is less than
// 0.842 - 0.749, 12 goes to 10, and 13 already goes to 20. Values from the highest level up take
// that level. An empty list changes nothing.
void QuantizationMap::setStaticLevels(const std::vector<int32_t>& given, bool roundingDown) {
  if (given.empty()) return;
  if (given.size() == 1) {
    for (uint8_t& m : quantized)
      if (m > 5) m = static_cast<uint8_t>(given[0]);
    return;
  }
  std::vector<int32_t> lv(given);
  std::sort(lv.begin(), lv.end());
  uint8_t T[254];
  for (int i = 0; i < 254; ++i) T[i] = static_cast<uint8_t>(i < 6 ? i : 0);
  // The lower neighbour of the first level is 6, so with a first level of 10 the qualities 6 and 7
  // stay at 6 instead of falling to 0.
  int b = 6;
  double pb = 1 - std::pow(10.0, -0.6);
  for (int32_t L : lv) {
    double pL = 1 - std::pow(10.0, -L / 10.0);
    for (int i = b; i < L && i < 254; ++i) {
      if (roundingDown) {
        T[i] = static_cast<uint8_t>(b);
      } else {
        double pi = 1 - std::pow(10.0, -i / 10.0);
        T[i] = static_cast<uint8_t>(pL - pi < pi - pb ? L : b);
      }
    }
    b = L;
    pb = pL;
  }
  for (int i = lv.back(); i < 254; ++i)
    if (i >= 0) T[i] = static_cast<uint8_t>(b);
  for (uint8_t& m : quantized) m = m < 254 ? T[m] : static_cast<uint8_t>(b);
}

// ---------------------------------------------------------------- object

ReadQualCal::ReadQualCal(const std::string& path, bool raw)
    : path(path), raw(raw), lowestCycle(INT32_MAX), highestCycle(INT32_MIN + 1) {}

ReadQualCal::~ReadQualCal() = default;

// pending has to be set before the table is read, because readRecalTable looks at it to decide
// whether to build the lookup tables itself.
void ReadQualCal::init(bool delay) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("ReadQualCal::init");
  ResourceProfiler::Timer timer(counter);
  pending = delay;
  if (!readRecalTable(path, ":", raw)) throw InvalidArgument("Error: QualCal failed to load table file " + path);
}

// Builds the tables that init left pending, with p sharing out the work by read group. Calling it
// for a raw table, or after the tables are built, just stores the pool.
void ReadQualCal::delayed_init(thread_coop* p) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("ReadQualCal::delayed_init");
  ResourceProfiler::Timer timer(counter);
  pool = p;
  if (raw || !pending) return;
  prepareTables();
  pending = false;
}

// prepareTables reads the levels, so they must be set before it runs; later calls leave the built
// tables as they are. An empty list draws the warning and keeps the identity map.
void ReadQualCal::setQuantizingLevels(const std::vector<int32_t>& lv) {
  levels = lv;
  levelsGiven = true;
  if (lv.empty()) fprintf(stderr, "Warning: the static quantization level is 0!\n");
}

// Without a platform this is a plain name lookup. With one it also records the matched platform
// for the index, which recalibrateRead requires. That write takes no lock, so bind the read groups
// before threads start recalibrating. An unknown name or platform gives -1.
int ReadQualCal::getRGIndex(const std::string& name, const char* platform) {
  if (platform && platformOf.size() != nameIndex.size()) platformOf.assign(nameIndex.size(), -1);
  auto it = nameIndex.find(name);
  if (it == nameIndex.end()) return -1;
  if (!platform) return it->second;
  int p = matchPlatform(platform);
  if (p < 0) return -1;
  platformOf[static_cast<size_t>(it->second)] = p;
  return it->second;
}

// ---------------------------------------------------------------- reading

namespace {

// One line into buf (4096 bytes): null at the end of the stream.
char* readTableLine(IOHandle* h, char* buf) {
  ssize_t n = h->read_until(buf, 4095, '\n');
  if (n <= 0) return nullptr;
  // A count of 4095 means the buffer filled up, so the rest of the line may still be in the
  // stream. A blank line comes back as an empty string, not null, which keeps it apart from the
  // end of the file.
  if (n >= 4095) throw RuntimeError(err_fmt("Recal table line is too long\n"));
  if (buf[n - 1] == '\n') --n;
  buf[n] = 0;
  return buf;
}

// The tokens are pieces of line itself, which is why the row parsers copy the row into text first
// and use that copy in their messages.
void splitTabs(char* line, std::vector<char*>& out) {
  out.clear();
  split_in_place(line, "\t", out);
}

// These numbers index the cells, dimensions and lookup tables: three slots per read group, in the
// order M, I, D.
int eventOf(const char* s) {
  if (!strcmp(s, "M")) return 0;
  if (!strcmp(s, "I")) return 1;
  if (!strcmp(s, "D")) return 2;
  return -1;
}

// The base-10 integer at the start of text, read as strtoll reads it; false
// when it does not fit 64 bits or lies outside lo..hi.
bool boundedInt(const char* text, int64_t lo, int64_t hi, int64_t& out) {
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // refuse a good number.
  errno = 0;
  const long long v = strtoll(text, nullptr, 10);
  if (errno == ERANGE || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The table's format error naming the row; false.
bool wrongRow(const std::string& line) {
  fprintf(stderr, "Error: wrong format for quality table in this line: %s\n", line.c_str());
  return false;
}

bool tokenCount(const std::vector<char*>& t, size_t want, const std::string& line) {
  if (t.size() == want) return true;
  fprintf(stderr, "Error: there should be %zu tokens in this line: %s\n", want, line.c_str());
  return false;
}

}  // namespace

// A value of "null" keeps the default, and a name that matches none of the branches is accepted
// and ignored.
bool ReadQualCal::parseArgumentRow(char* line) {
  std::string text(line);
  std::vector<char*> t;
  splitTabs(line, t);
  if (!tokenCount(t, 2, text)) return false;
  const std::string name = t[0];
  const char* v = t[1];
  if (!strcmp(v, "null")) return true;
  auto byte = [&](uint8_t& out) { out = static_cast<uint8_t>(strtol(v, nullptr, 10)); };
  // An integer that does not fit is refused, not cut to 32 bits.
  auto integer = [&](int32_t& out) {
    int64_t n;
    if (!boundedInt(v, INT32_MIN, INT32_MAX, n)) return wrongRow(text);
    out = static_cast<int32_t>(n);
    return true;
  };
  auto boolean = [&](bool& out) {
    // The comma stores the value and then returns true for success, so a stored false is still a
    // row that parsed.
    if (!strcmp(v, "true")) return out = true, true;
    if (!strcmp(v, "false")) return out = false, true;
    return false;
  };
  if (name == "binary_tag_name") args.binaryTagName = v;
  else if (name == "default_platform") args.defaultPlatform = v;
  else if (name == "force_platform") args.forcePlatform = v;
  else if (name == "covariate") split_by_string(v, ",", args.covariates);
  else if (name == "deletions_default_quality") byte(args.deletionsDefaultQuality);
  else if (name == "insertions_default_quality") byte(args.insertionsDefaultQuality);
  else if (name == "low_quality_tail") byte(args.lowQualityTail);
  else if (name == "mismatches_default_quality") byte(args.mismatchesDefaultQuality);
  else if (name == "indels_context_size") return integer(args.indelsContextSize);
  else if (name == "maximum_cycle_value") return integer(args.maximumCycleValue);
  else if (name == "mismatches_context_size") return integer(args.mismatchesContextSize);
  else if (name == "quantizing_levels") return integer(args.quantizingLevels);
  else if (name == "no_standard_covs") return boolean(args.noStandardCovs);
  else if (name == "run_without_dbsnp") return boolean(args.runWithoutDbsnp);
  return true;
}

// The tokens are the quality, its count and the quality it maps to. A quality outside the map is
// reported and the row skipped, but loading goes on.
bool ReadQualCal::parseQuantizedRow(char* line) {
  std::string text(line);
  std::vector<char*> t;
  splitTabs(line, t);
  if (!tokenCount(t, 3, text)) return false;
  long q = strtol(t[0], nullptr, 10);
  if (q >= 0 && q < static_cast<long>(quantization.quantized.size())) {
    int64_t count;
    if (!boundedInt(t[1], INT64_MIN, INT64_MAX, count)) return wrongRow(text);
    quantization.quantized[static_cast<size_t>(q)] = static_cast<uint8_t>(strtol(t[2], nullptr, 10));
    quantization.counts[static_cast<size_t>(q)] = count;
  } else {
    fprintf(stderr, "Error: the quantization level %ld exceeds the maximum %zu in this line: %s\n", q,
            quantization.quantized.size(), text.c_str());
  }
  return true;
}

namespace {

// Largest maximum_cycle_value taken, as in the binary table form.
constexpr int32_t kMaxCycleValue = 100000000;

// Observations a cell may hold: a count, with room left for the estimate's
// pseudo-counts.
constexpr int64_t kMaxObservations = INT64_MAX - 2;

// One cell from its reported quality, observations and errors; false (with
// the table's format error naming the row) when the quality or the errors
// are not finite, the scaled errors do not fit 64 bits or the observations
// are negative or past kMaxObservations.
bool cellOf(const char* reported, const char* obs, const char* errs, const std::string& line, QCalDataUnit& c) {
  c = QCalDataUnit();
  c.reported = strtod(reported, nullptr);
  c.empirical = -1.0;
  // Errors are kept as integers in units of 1 / kErrorScale; clearEPSVecOne divides by the same
  // constant to get them back.
  const double scaled = std::rint(strtod(errs, nullptr) * kErrorScale);
  // These tests have to come before the cast below, since converting a double outside the int64_t
  // range is undefined. 0x1p63 is itself one past the largest value, hence the strict comparison.
  if (!std::isfinite(c.reported) || !std::isfinite(scaled) || !(std::fabs(scaled) < 0x1p63) ||
      !boundedInt(obs, 0, kMaxObservations, c.observations))
    return wrongRow(line);
  c.errors = static_cast<int64_t>(scaled);
  return true;
}

}  // namespace

// This is where a read group gets its entry in cells; the later tables look names up and refuse
// those not found here. hasTotal decides which events get a lookup table. A repeated row replaces
// the earlier one.
bool ReadQualCal::parseRecalTable0Row(char* line) {
  std::string text(line);
  std::vector<char*> t;
  splitTabs(line, t);
  if (!tokenCount(t, 6, text)) return false;
  int e = eventOf(t[1]);
  if (e < 0) {
    fprintf(stderr, "Error: invalid operation %s\n", t[1]);
    return false;
  }
  NameCells& nc = cells[t[0]];
  if (!cellOf(t[3], t[4], t[5], text, nc.total[e])) return false;
  nc.hasTotal[e] = true;
  return true;
}

// Does the checks shared by the two quality tables. Status 1 lets the caller store the row, and 0
// makes it skip the row and still report success.
ReadQualCal::RowStart ReadQualCal::startQualityRow(const std::vector<char*>& t, int eventColumn,
                                                   const std::string& text) {
  RowStart r;
  r.event = eventOf(t[eventColumn]);
  if (r.event < 0) {
    fprintf(stderr, "Error: invalid operation %s\n", t[eventColumn]);
    return r;
  }
  int64_t q;
  if (!boundedInt(t[1], INT64_MIN, INT64_MAX, q)) {
    wrongRow(text);
    return r;
  }
  if (q < 0) {
    fprintf(stderr, "Error: negative quality %s in this line: %s\n", t[1], text.c_str());
    return r;
  }
  // Past 255 the index is too large whatever the event adds.
  r.index = static_cast<long>(std::min<int64_t>(q, 256)) + (r.event == 0 ? 0 : 33);
  if (r.index > std::min(args.maxQuality, 255)) {
    fprintf(stderr, "Warning: skip this large score %s in this line: %s\n", t[1], text.c_str());
    r.status = 0;
    return r;
  }
  auto it = cells.find(t[0]);
  if (it == cells.end()) {
    fprintf(stderr, "Error: read group %s is not in RecalTable0 in this line: %s\n", t[0], text.c_str());
    return r;
  }
  r.cells = &it->second;
  r.status = 1;
  return r;
}

bool ReadQualCal::parseRecalTable1Row(char* line) {
  std::string text(line);
  std::vector<char*> t;
  splitTabs(line, t);
  if (!tokenCount(t, 6, text)) return false;
  RowStart r = startQualityRow(t, 2, text);
  if (r.status <= 0) return r.status == 0;
  const int e = r.event;
  const long index = r.index;
  // clearEPSVecOne computes offsets as q - lo without a check, so the range must cover each index
  // that is stored.
  r.cells->dim[e].widen(static_cast<int>(index));
  QCalDataUnit cell;
  if (!cellOf(t[1], t[4], t[5], text, cell)) return false;
  r.cells->quality[{e, static_cast<int>(index)}] = cell;
  return true;
}

bool ReadQualCal::parseRecalTable2Row(char* line) {
  std::string text(line);
  std::vector<char*> t;
  splitTabs(line, t);
  if (!tokenCount(t, 8, text)) return false;
  RowStart r = startQualityRow(t, 4, text);
  if (r.status <= 0) return r.status == 0;
  const int e = r.event;
  const long index = r.index;
  NameCells& nc = *r.cells;
  const bool isCycle = !strcmp(t[3], "Cycle");
  if (!isCycle && strcmp(t[3], "Context") != 0) {
    fprintf(stderr, "Error: unknown covariate %s in this line: %s\n", t[3], text.c_str());
    return false;
  }
  // Widened here too, because a quality may have context or cycle rows but no row in RecalTable1.
  // Its estimate then starts from the read group's value.
  nc.dim[e].widen(static_cast<int>(index));
  if (isCycle) {
    int64_t cycle;
    if (!boundedInt(t[2], INT64_MIN, INT64_MAX, cycle)) return wrongRow(text);
    // The limit is negated in 64 bits because maximumCycleValue is not range-checked until the
    // whole file is read, and negating INT32_MIN would overflow.
    if (cycle > args.maximumCycleValue || cycle < -int64_t(args.maximumCycleValue)) {
      fprintf(stderr, "Warning: skip this large cycle %lld in this line: %s\n", static_cast<long long>(cycle),
              text.c_str());
      return true;
    }
    // One cycle range serves every read group and event, so a single extreme cycle widens all the
    // lookup tables.
    if (cycle < lowestCycle) lowestCycle = static_cast<int32_t>(cycle);
    if (cycle > highestCycle) highestCycle = static_cast<int32_t>(cycle);
    QCalDataUnit cell;
    if (!cellOf(t[1], t[6], t[7], text, cell)) return false;
    nc.cycle[{e, static_cast<int>(index), t[2]}] = cell;
  } else {
    const int k = e == 0 ? args.mismatchesContextSize : args.indelsContextSize;
    // The lookup key holds two bits per letter for exactly k letters; another length would land on
    // the wrong key or past the row.
    if (static_cast<int>(strlen(t[2])) != k) {
      fprintf(stderr, "Error: length of context %s does not meet the requirement in this line: %s\n", t[2],
              text.c_str());
      return false;
    }
    for (const char* p = t[2]; *p; ++p)
      if (!strchr("ACGT", *p)) {
        fprintf(stderr, "Error: context %s holds a letter other than A, C, G and T in this line: %s\n", t[2],
                text.c_str());
        return false;
      }
    QCalDataUnit cell;
    if (!cellOf(t[1], t[6], t[7], text, cell)) return false;
    nc.context[{e, static_cast<int>(index), t[2]}] = cell;
  }
  return true;
}

// The first line gives the number of tables. Each table then has a line with its column and row
// counts, a line with its name, a line of column titles that is read and not checked, its rows,
// and one closing line. Any failure returns false with the object partly filled.
bool ReadQualCal::readRecalTable(const std::string& file, const char* sep, bool rawOnly) {
  std::unique_ptr<IOHandle> h(IOHandle::open(file.c_str(), "r"));
  if (!h) {
    fputs(err_msg("Failed to open file %s: %s\n", file.c_str(), strerror(errno)), stderr);
    return false;
  }
  char buf[4096];
  auto failRead = [&]() {
    fprintf(stderr, "Error: failed to read table file %s\n", file.c_str());
    return false;
  };
  auto wrongFormat = [&]() {
    fprintf(stderr, "Error: wrong format for quality table\n");
    return false;
  };
  char* line = readTableLine(h.get(), buf);
  if (!line) return failRead();
  std::vector<std::string> pieces;
  split_by_string(line, sep, pieces);
  if (pieces.size() < 3) return wrongFormat();
  const long T = strtol(pieces[2].c_str(), nullptr, 10);
  static const char* const kNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
  static const long kColumns[5] = {2, 3, 6, 6, 8};
  for (long t = 0; t < T; ++t) {
    if (!(line = readTableLine(h.get(), buf))) return failRead();
    pieces.clear();
    split_by_string(line, sep, pieces);
    if (pieces.size() < 4) return wrongFormat();
    const long columns = strtol(pieces[2].c_str(), nullptr, 10);
    const long rows = strtol(pieces[3].c_str(), nullptr, 10);
    if (!(line = readTableLine(h.get(), buf))) return failRead();
    pieces.clear();
    split_by_string(line, sep, pieces);
    if (pieces.size() < 3) return wrongFormat();
    const std::string name = pieces[2];
    // The order of tables is fixed because rows depend on earlier ones: context lengths and cycle
    // limits come from Arguments, and read groups from RecalTable0.
    if (t < 5 && name != kNames[t]) {
      fprintf(stderr, "Error: expecting %ld-th table %s but got %s\n", t, kNames[t], name.c_str());
      return false;
    }
    if (!(line = readTableLine(h.get(), buf))) return failRead();
    if (t >= 5) {
      fprintf(stderr, "Error: unsupported table %s\n", name.c_str());
      return false;
    }
    if (columns != kColumns[t]) {
      fprintf(stderr, "Error: there should be %ld columns but got %ld in this table: %s\n", kColumns[t], columns,
              name.c_str());
      return false;
    }
    // The cap keeps a huge row count in the file from sizing the map; qualities past it take the
    // warning path of parseQuantizedRow.
    if (t == 1) quantization.resize(static_cast<int>(std::min(rows, 4096L)));
    for (long r = 0; r < rows; ++r) {
      if (!(line = readTableLine(h.get(), buf))) {
        fprintf(stderr, "Error: table file terminates prematurely: %s\n", file.c_str());
        return false;
      }
      bool ok = false;
      switch (t) {
        case 0: ok = parseArgumentRow(line); break;
        case 1: ok = parseQuantizedRow(line); break;
        case 2: ok = parseRecalTable0Row(line); break;
        case 3: ok = parseRecalTable1Row(line); break;
        default: ok = parseRecalTable2Row(line); break;
      }
      if (!ok) return false;
    }
    // The closing line is needed after the last table as well; without it the load fails.
    if (!readTableLine(h.get(), buf)) return failRead();
  }
  // The cycle range sizes the lookup tables: held to the same limit as the
  // binary table form.
  if (args.maximumCycleValue < 1 || args.maximumCycleValue > kMaxCycleValue || args.mismatchesContextSize < 1 ||
      args.mismatchesContextSize > 8 || args.indelsContextSize < 1 || args.indelsContextSize > 8) {
    fprintf(stderr, "Error: wrong format for quality table\n");
    return false;
  }
  if (!rawOnly) {
    // Numbers the read groups that have at least one total densely from 0, since the index is used
    // directly as a position in luts and platformOf. A raw load skips this, so getRGIndex finds no
    // names.
    int n = 0;
    for (auto& [name, c] : cells)
      if (c.hasTotal[0] || c.hasTotal[1] || c.hasTotal[2]) nameIndex[name] = n++;
    // Checked before any lookup table is allocated, and also when preparation is delayed, so an
    // oversized table fails in init.
    const uint64_t bytes = lookupTableBytes();
    if (bytes > kMaxLookupTableBytes) {
      fprintf(stderr,
              "Error: the quality table %s asks for %llu MB of lookup tables (cycles %d to %d, "
              "maximum_cycle_value %d), more than %llu MB\n",
              file.c_str(), static_cast<unsigned long long>(bytes >> 20), lowestCycle, highestCycle,
              args.maximumCycleValue, static_cast<unsigned long long>(kMaxLookupTableBytes >> 20));
      return false;
    }
    if (!pending) prepareTables();
  }
  h->close();
  return true;
}

// ---------------------------------------------------------------- preparation

uint64_t ReadQualCal::lookupTableBytes() const {
  // Adds up the sizes that prepareTables and clearEPSVecOne will allocate; a change to the layout
  // there must be made here too. For a context size of 2, qualities 2 to 40 and 202 cycle slots,
  // one event takes 40 * 17 * 202 + 1 = 137361 bytes. Sums and products stick at the maximum
  // instead of wrapping to a small value that would pass the limit.
  constexpr uint64_t kMax = UINT64_MAX;
  auto add = [](uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; };
  // Every factor is below 2^32: one product of two fits, a third is checked.
  auto mul = [](uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  const uint64_t nc = static_cast<uint64_t>(cycleSlots());
  uint64_t total = mul(static_cast<uint64_t>(std::max(args.maximumCycleValue, 0)) * 4, sizeof(int32_t));
  for (const auto& [name, index] : nameIndex) {
    auto found = cells.find(name);
    if (found == cells.end()) continue;  // prepared already
    const NameCells& c = found->second;
    for (int e = 0; e < 3; ++e) {
      if (!c.hasTotal[e]) continue;
      const int k = e == 0 ? args.mismatchesContextSize : args.indelsContextSize;
      const uint64_t K = (uint64_t{1} << (2 * std::clamp(k, 0, 16))) + 1;
      const DimensionIndex& d = c.dim[e];
      const uint64_t rows = d.hi < d.lo ? 0 : static_cast<uint64_t>(d.hi - d.lo + 2);
      total = add(total, add(mul(mul(rows, K), nc), 1));
    }
  }
  return total;
}

// Runs once per load: it empties cells at the end, so a second run would find no totals and leave
// every table absent.
void ReadQualCal::prepareTables() {
  const int M = args.maxQuality;
  // This replaces the mapping and counts parsed from the Quantized table; from here on, static
  // levels are what merges qualities.
  quantization.setIdentity(M + 1);
  if (levelsGiven) quantization.setStaticLevels(levels, roundingDown);
  const int cmax = args.maximumCycleValue;
  const int nc = cycleSlots();
  cycleRows.assign(static_cast<size_t>(cmax) * 4, 0);
  // Cycles outside the observed range share the last slot, whose cells keep the value found
  // without a cycle.
  auto slotOf = [&](int c) { return c >= lowestCycle && c <= highestCycle ? c - lowestCycle : nc - 1; };
  for (int i = 0; i < cmax; ++i) {
    // The four rows are first or unpaired read forward, the same reversed, second read forward and
    // second read reversed, the order recalibrateRead selects by. Second reads use negative
    // cycles, and reversed rows run backwards: with a maximum of 500 they begin at cycles 1, 500,
    // -1 and -500.
    cycleRows[i] = slotOf(i + 1);
    cycleRows[cmax + i] = slotOf(cmax - i);
    cycleRows[2 * cmax + i] = slotOf(-(i + 1));
    cycleRows[3 * cmax + i] = slotOf(-(cmax - i));
  }
  const size_t names = nameIndex.size();
  luts.assign(names * 3, {});
  lutPresent.assign(names * 3, false);
  preparedDim.assign(names * 3, DimensionIndex());
  // Platforms bound between init and delayed_init are kept.
  if (platformOf.size() != names) platformOf.resize(names, -1);
  std::vector<std::pair<const std::string*, NameCells*>> order(names);
  // cells is searched here, on one thread, because operator[] may insert; the tasks get plain
  // pointers.
  for (auto& [name, idx] : nameIndex) order[static_cast<size_t>(idx)] = {&name, &cells[name]};
  if (pool && names > 1) {
    std::vector<std::future<void>> futs;
    futs.reserve(names);
    for (size_t i = 0; i < names; ++i) {
      const std::string* name = order[i].first;
      NameCells* c = order[i].second;
      futs.push_back(pool->submit([this, name, c, i] { clearEPSVecOne(*name, *c, static_cast<int>(i)); }));
    }
    // The tasks hold pointers into cells, so all must be finished before it is cleared below.
    wait_each(pool, futs);
  } else {
    for (size_t i = 0; i < names; ++i) clearEPSVecOne(*order[i].first, *order[i].second, static_cast<int>(i));
  }
  cells.clear();
  prepared = true;
}

// Fills the three event tables of one read group. Cell 0 is the fallback for qualities outside the
// range. After it comes a block per quality, holding a run per context key, holding a byte per
// cycle slot. The passes go from coarse to fine, each overwriting part of the one before, so a
// cell ends with the most detailed estimate that has data. Their order must stay.
void ReadQualCal::clearEPSVecOne(const std::string&, NameCells& c, int index) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("ReadQualCal::clearEPSVecOne");
  ResourceProfiler::Timer timer(counter);
  const int M = args.maxQuality;
  const int nc = cycleSlots();
  auto est = [&](const QCalDataUnit& cell, double p) {
    return empiricalQuality(cell.observations, M, p, static_cast<double>(cell.errors) / kErrorScale);
  };
  auto Qz = [&](double x) -> int {
    double r = std::round(x);
    // The saturating cast deals with values too large for int, and the clamp to 1..M keeps the
    // index inside the M + 1 entries of quantized.
    int v = sat_cast<int>(r);
    if (v < 1) v = 1;
    if (v > M) v = M;
    return quantization.quantized[static_cast<size_t>(v)];
  };
  for (int e = 0; e < 3; ++e) {
    if (!c.hasTotal[e]) continue;
    const int o = e == 0 ? 0 : 33;
    const int k = e == 0 ? args.mismatchesContextSize : args.indelsContextSize;
    // One key more than the 4^k contexts, for bases without a full context: k = 2 gives keys 0 to
    // 15 and 16 for missing.
    const int K = (1 << (2 * k)) + 1;
    const size_t slot = static_cast<size_t>(index) * 3 + static_cast<size_t>(e);
    DimensionIndex dim = c.dim[e];
    preparedDim[slot] = dim;
    std::vector<uint8_t>& lut = luts[slot];
    const int lo = dim.lo, hi = dim.hi;
    const size_t stride = static_cast<size_t>(K) * static_cast<size_t>(nc);
    // With no quality rows the table is just cell 0, which still serves each quality through the
    // fallback.
    lut.assign(hi < lo ? 1 : static_cast<size_t>(hi - lo + 2) * stride + 1, 0);
    lutPresent[slot] = true;
    const double P = args.globalQualityPrior > 0 && e == 0 ? args.globalQualityPrior : c.total[e].reported;
    const double V = P + (est(c.total[e], P) - P);
    std::fill(lut.begin(), lut.end(), static_cast<uint8_t>(o + Qz(V)));
    if (hi < lo) continue;
    std::map<int, double> Eq;
    // Keys sort by event first and indices are not negative, so {e, 0} is where the event starts
    // and the loop stops at the next one.
    for (auto it = c.quality.lower_bound({e, 0}); it != c.quality.end() && it->first.first == e; ++it) {
      const int q = it->first.second;
      const double E = est(it->second, V);
      Eq[q] = E;
      const size_t at = 1 + static_cast<size_t>(q - lo) * stride;
      std::fill(lut.begin() + static_cast<ptrdiff_t>(at), lut.begin() + static_cast<ptrdiff_t>(at + stride),
                static_cast<uint8_t>(o + Qz(V + (E - V))));
    }
    auto Pq = [&](int q) {
      auto f = Eq.find(q);
      return f != Eq.end() ? f->second : V;
    };
    std::map<std::pair<int, int>, double> Dc;
    for (auto it = c.context.lower_bound({e, 0, std::string()}); it != c.context.end() && std::get<0>(it->first) == e;
         ++it) {
      const int q = std::get<1>(it->first);
      const std::string& text = std::get<2>(it->first);
      int key = 0;
      // The first letter takes the lowest two bits: codes a and b give a + 4 * b. contextKeys has
      // to number contexts the same way.
      for (size_t j = 0; j < text.size(); ++j) key += kBaseCode[static_cast<uint8_t>(text[j])] << (2 * j);
      const double p = Pq(q);
      const double d = est(it->second, p) - p;
      // The context shift is kept for the cycle pass, which adds its own shift to it; this loop
      // must therefore finish first.
      Dc[{q, key}] = d;
      const size_t at = 1 + static_cast<size_t>(q - lo) * stride + static_cast<size_t>(key) * nc;
      std::fill(lut.begin() + static_cast<ptrdiff_t>(at), lut.begin() + static_cast<ptrdiff_t>(at + nc),
                static_cast<uint8_t>(o + Qz(p + d)));
    }
    for (auto it = c.cycle.lower_bound({e, 0, std::string()}); it != c.cycle.end() && std::get<0>(it->first) == e;
         ++it) {
      const int q = std::get<1>(it->first);
      const long v = strtol(std::get<2>(it->first).c_str(), nullptr, 10);
      const int y = v >= lowestCycle && v <= highestCycle ? static_cast<int>(v - lowestCycle) : nc - 1;
      const double p = Pq(q);
      const double dy = est(it->second, p) - p;
      for (int key = 0; key < K; ++key) {
        auto f = Dc.find({q, key});
        const size_t at = 1 + static_cast<size_t>(q - lo) * stride + static_cast<size_t>(key) * nc + y;
        // Both shifts are measured from the same quality estimate p. With p = 30, a context shift
        // of -2.4 and a cycle shift of 0.7 the result is 28.3, rounded to 28; without a context
        // row it is 30.7, rounded to 31. The missing key has no context row and takes the second
        // form.
        lut[at] = static_cast<uint8_t>(o + (f != Dc.end() ? Qz((p + f->second) + dy) : Qz(dy + p)));
      }
    }
  }
}

// Reads one cell by the layout of clearEPSVecOne, with q including the 33 for indel events. It
// gives -1 when there is no table; an index of -1 wraps to a huge slot and ends there too. c and y
// are not checked, so they must be at most 4^k and below the number of cycle slots.
int ReadQualCal::lookup(int index, int event, int q, int c, int y) const {
  const size_t slot = static_cast<size_t>(index) * 3 + static_cast<size_t>(event);
  if (slot >= luts.size() || !lutPresent[slot]) return -1;
  const DimensionIndex& d = preparedDim[slot];
  if (q < d.lo || q > d.hi) return luts[slot][0];
  const int k = event == 0 ? args.mismatchesContextSize : args.indelsContextSize;
  const size_t K = (static_cast<size_t>(1) << (2 * k)) + 1, nc = static_cast<size_t>(cycleSlots());
  return luts[slot][1 + static_cast<size_t>(q - d.lo) * K * nc + static_cast<size_t>(c) * nc + static_cast<size_t>(y)];
}

// ---------------------------------------------------------------- applying

bool ReadQualCal::recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd, int index) const {
  // False means the read was left untouched, because it has no read group, its index has no
  // platform or the tables are not prepared. An empty read counts as done.
  if (!read.rg || index < 0 || static_cast<size_t>(index) >= platformOf.size()) return false;
  const int platform = platformOf[static_cast<size_t>(index)];
  if (platform < 0 || !prepared) return false;
  const int L = read.len;
  if (L <= 0) return true;
  const uint8_t* bases = read.getBases();
  const bool reverse = read.flag & BAM_FREVERSE;
  const bool second = (read.flag & BAM_FPAIRED) && (read.flag & BAM_FREAD2);
  const int nc = cycleSlots();
  const int cmax = args.maximumCycleValue;
  thread_local std::vector<int32_t> sub, indel, ctxM, ctxI;
  // The scratch vectors are per thread, so reads can be processed in parallel. They grow together,
  // which lets the size of sub stand for all four.
  if (sub.size() < static_cast<size_t>(L)) {
    sub.resize(static_cast<size_t>(L));
    indel.resize(static_cast<size_t>(L));
    ctxM.resize(static_cast<size_t>(L));
    ctxI.resize(static_cast<size_t>(L));
  }
  const int32_t* row = cycleRows.data() + static_cast<size_t>(cmax) * ((second ? 2 : 0) + (reverse ? 1 : 0));
  cycleKeys(bases, L, platform, second, reverse, lowestCycle, highestCycle, indel.data(), nc - 1,
            cmax, row, sub.data());
  // The low-quality ends must be found before the loop below, whose first pass overwrites quals.
  // With a threshold of 2, qualities 2 2 30 31 2 keep positions 2 and 3. If all are low, the kept
  // length is 0.
  int keptStart = 0, keptEnd = L;
  while (keptStart < L && quals[keptStart] <= args.lowQualityTailThreshold) ++keptStart;
  while (keptEnd > keptStart && quals[keptEnd - 1] <= args.lowQualityTailThreshold) --keptEnd;
  bool indelCtx = false;
  for (int e = 0; e < 3; ++e) {
    uint8_t* A = e == 0 ? quals : reinterpret_cast<uint8_t*>(e == 1 ? bi : bd);
    const size_t slot = static_cast<size_t>(index) * 3 + static_cast<size_t>(e);
    if (!A || !lutPresent[slot]) continue;
    const int k = e == 0 ? args.mismatchesContextSize : args.indelsContextSize;
    const int32_t missing = 1 << (2 * k);
    int32_t* ctx = e == 0 ? ctxM.data() : ctxI.data();
    if (e == 0) {
      contextKeys(L, k, ctx, missing, bases, keptStart, keptEnd - keptStart, reverse);
    } else if (!indelCtx) {
      contextKeys(L, k, ctx, missing, bases, keptStart, keptEnd - keptStart, reverse);
      indelCtx = true;
    }
    const int32_t* cyc = e == 0 ? sub.data() : indel.data();
    const uint8_t* lut = luts[slot].data();
    const DimensionIndex d = preparedDim[slot];
    const size_t stride = static_cast<size_t>(missing + 1) * static_cast<size_t>(nc);
    const int preserve = args.preserveBelow;
    for (int i = 0; i < L; ++i) {
      const int v = A[i];
      if (v < preserve) continue;
      // The cell is found as in lookup, with v as the stored byte. Qualities are replaced in
      // place, so a second call on the same read would recalibrate values that are already
      // recalibrated.
      if (v >= d.lo && v <= d.hi)
        A[i] = lut[1 + static_cast<size_t>(v - d.lo) * stride + static_cast<size_t>(ctx[i]) * nc +
                   static_cast<size_t>(cyc[i])];
      else
        A[i] = lut[0];
    }
  }
  return true;
}
