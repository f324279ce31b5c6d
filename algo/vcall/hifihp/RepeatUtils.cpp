/*
 * Packs short tandem repeats and their flanking bases into 64-bit codes, learns from observed copy
 * counts how likely each misread count is, and measures repeats in reads. On the read side,
 * findRepeats locates repeats in a reference window, countErrors tallies disagreements per
 * position, and measureRead uses that tally to decide whether a read's alignment over one repeat
 * can be used. On the model side, Stat gathers histograms and fit turns them into a Model, which
 * is written as phred text, loaded back as log10 values, completed and searched. Code::make and
 * Model::loadLine read the shared table baseCode, so fillBaseCode has to run before them; until
 * then every character would pass as A.
 */
#include "algo/vcall/hifihp/RepeatUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "readdata/bam.h"
#include "readdata/iohandle.h"

namespace RepeatUtils {

uint8_t baseCode[256];

namespace {

// The order makes 3 - code the complement: A (0) pairs with T (3), C (1) with G (2). Code relies
// on this for right flanks.
const char kDecode[] = "ACGT";

std::once_flag baseCodeOnce;

// Applies to log10 values only, where a probability gives at most 0, so the filler 2.0 cannot be
// mistaken for one. Phred values before loading mark a gap with -1 instead.
inline bool isMissing(double v) { return v > 1.0; }

}  // namespace

// Maps both letter cases to 0..3 and everything else to 4, which callers reject with a > 3 test.
// The once flag lets several threads call this without racing on the table.
void fillBaseCode() {
  std::call_once(baseCodeOnce, [] {
    std::memset(baseCode, 4, sizeof baseCode);
    for (int k = 0; k < 4; ++k) {
      baseCode[static_cast<uint8_t>(kDecode[k])] = static_cast<uint8_t>(k);
      baseCode[static_cast<uint8_t>(kDecode[k] | 0x20)] = static_cast<uint8_t>(k);
    }
  });
}

// ---------------------------------------------------------------- Code

bool Code::make(const char* seq, int64_t n, int64_t u, int L, int S, int E, Code& out) {
  if (L < 1 || L > kMaxUnit || E < 0 || E > kMaxFlank || S < L) return false;
  // Leftover bases are dropped from the count: S = 7 with L = 2 gives 3 copies, though the right
  // flank still starts after all 7 bases.
  const int count = S / L;
  if (count > kMaxCount) return false;
  if (u - E < 0 || u + S + E > n) return false;
  // Layout from the low end: count in bits 0-9, L - 1 in 10-11, unit bases from 12, flank length
  // in 20-23, right flank from 24, left flank from 44. parent(), text(), the file order and
  // loadLine() all depend on these positions.
  uint64_t v = static_cast<uint64_t>(count) | static_cast<uint64_t>(L - 1) << 10 | static_cast<uint64_t>(E) << 20;
  for (int k = 0; k < L; ++k) {
    const uint8_t c = baseCode[static_cast<uint8_t>(seq[u + k])];
    if (c > 3) return false;
    v |= static_cast<uint64_t>(c) << (12 + 2 * k);
  }
  // Both flanks are stored outermost base first, in the lowest bits, so that parent() can drop one
  // base per side with a single shift. The right flank is kept as complements, which text()
  // undoes.
  for (int k = 0; k < E; ++k) {
    const uint8_t l = baseCode[static_cast<uint8_t>(seq[u - E + k])];
    const uint8_t r = baseCode[static_cast<uint8_t>(seq[u + S - 1 + E - k])];
    if (l > 3 || r > 3) return false;
    v |= static_cast<uint64_t>(l) << (44 + 2 * k);
    v |= static_cast<uint64_t>(3 - r) << (24 + 2 * k);
  }
  out = Code(v);
  return true;
}

// Shortens the context by the outermost base on each side, keeping count and unit, so acTgg
// becomes cTg. A context without flanks returns itself, so loops over parents must test flank() to
// end.
Code Code::parent() const {
  const int E = flank();
  if (E < 1) return *this;
  const uint64_t left = static_cast<uint64_t>(leftField() >> 2);
  const uint64_t right = static_cast<uint64_t>(rightField() >> 2);
  return Code((v & 0xFFFFF) | static_cast<uint64_t>(E - 1) << 20 | right << 24 | left << 44);
}

// Flanks are lower case and the unit upper case, which is how loadLine() finds the borders. The
// right flank is read from its highest index down because its innermost base is stored last.
std::string Code::text() const {
  const int E = flank(), L = unitLength();
  std::string s;
  s.reserve(static_cast<size_t>(2 * E + L));
  for (int k = 0; k < E; ++k) s += static_cast<char>(kDecode[(v >> (44 + 2 * k)) & 3] | 0x20);
  for (int k = 0; k < L; ++k) s += kDecode[unitBase(k)];
  for (int k = E - 1; k >= 0; --k) s += static_cast<char>(kDecode[3 - ((v >> (24 + 2 * k)) & 3)] | 0x20);
  return s;
}

// Sorts by unit length, unit, count, flank length, then flanks, so different flanks of one unit
// and count stay together.
bool CodeFileLess::operator()(const Code& a, const Code& b) const {
  auto key = [](const Code& c) {
    return std::make_tuple((c.v >> 10) & 3, (c.v >> 12) & 0xFF, c.v & 0x3FF, (c.v >> 20) & 0xF, c.leftField(),
                           c.rightField());
  };
  return key(a) < key(b);
}

// ---------------------------------------------------------------- Stat

void Stat::add(Code code, Hist& h) {
  Hist& mine = hist[code];
  // An empty entry takes over the caller's histogram by swapping, which leaves h empty; otherwise
  // h is added and stays as it was. Callers must treat h as used up in both cases.
  if (mine.empty()) {
    mine.swap(h);
    return;
  }
  const size_t n = std::min(mine.size(), h.size());
  for (size_t k = 0; k < n; ++k) mine[k] += h[k];
}

// A histogram for t copies has 3t slots, for observed counts 0 to 3t - 1; anything outside is
// dropped. With t = 5, a read showing 15 copies is not counted.
void Stat::addCounts(Code code, const std::map<int, int>& counts) {
  const int t = code.count();
  Hist& h = hist[code];
  if (h.empty()) h.assign(static_cast<size_t>(3 * t), 0);
  for (const auto& [k, n] : counts)
    if (k >= 0 && k < 3 * t) h[static_cast<size_t>(k)] += static_cast<uint32_t>(n);
}

void Stat::addCounts(Code code, const CountMap& counts) {
  const int t = code.count();
  Hist& h = hist[code];
  if (h.empty()) h.assign(static_cast<size_t>(3 * t), 0);
  for (const auto& [k, n] : counts)
    if (k >= 0 && k < 3 * t) h[static_cast<size_t>(k)] += static_cast<uint32_t>(n);
}

// Empties other, since add() may have taken its histograms.
void Stat::merge(Stat& other) {
  for (auto& [code, h] : other.hist) add(code, h);
  other.hist.clear();
}

void Stat::writeDetail(FILE* out) const {
  std::vector<Code> codes;
  codes.reserve(hist.size());
  for (const auto& e : hist) codes.push_back(e.first);
  std::sort(codes.begin(), codes.end(), CodeFileLess());
  for (const Code& c : codes) {
    const Hist& h = hist.at(c);
    std::fprintf(out, "%s\t%d", c.text().c_str(), c.count());
    bool first = true;
    for (size_t k = 0; k < h.size(); ++k) {
      if (!h[k]) continue;
      std::fprintf(out, "%c%d:%u", first ? '\t' : ',', static_cast<int>(k), h[k]);
      first = false;
    }
    std::fputc('\n', out);
  }
}

// Fits every context of the current level, then pools the histograms into contexts one flank base
// shorter and repeats until none is left. Contexts too rare to pass by themselves can thus still
// contribute to a shorter one. The histograms are consumed: hist is empty afterwards.
void Stat::fit(Model& model, uint32_t minGroupCount, double minDecay) {
  while (!hist.empty()) {
    Stat next;
    // A fixed order keeps the pooled sums (and any later tie) independent
    // of the map's history.
    std::vector<Code> codes;
    codes.reserve(hist.size());
    for (const auto& e : hist) codes.push_back(e.first);
    std::sort(codes.begin(), codes.end(), CodeFileLess());
    for (const Code& code : codes) {
      Hist& h = hist[code];
      const int t = code.count();
      // A histogram of unexpected size is skipped entirely, so it does not reach the parent
      // either.
      if (t < 1 || h.size() != static_cast<size_t>(3 * t)) continue;
      uint64_t total = h[static_cast<size_t>(t)];
      int low = t, high = t;
      for (int k = t - 1; k >= 0; --k) {
        // Moving away from t, a count is kept while it is at least 10 and its neighbour nearer t
        // is at least minDecay times larger. With t = 5, decay 1.5 and counts 8, 100, 1000, 50, 40
        // for 3 to 7 copies, 3 fails the minimum and 7 fails the decay (60 > 50), leaving 4 to 6
        // and a total of 1150.
        if (h[k] <= 9 || h[k] * minDecay > h[k + 1]) break;
        total += h[k];
        low = k;
      }
      for (int k = t + 1; k < 3 * t; ++k) {
        if (h[k] <= 9 || h[k] * minDecay > h[k - 1]) break;
        total += h[k];
        high = k;
      }
      // At least one accepted count is needed on both sides of t, besides enough observations;
      // otherwise the context gets no entry and find() falls back to a shorter flank.
      if (low < t && t < high && total >= minGroupCount) {
        std::vector<double> v(static_cast<size_t>(3 * t), -1.0);
        // Only the accepted range is normalised; the rest stays -1. In the example above, 4 copies
        // get -10 log10(100 / 1150), about 10.6.
        for (int k = low; k <= high; ++k)
          v[k] = -10 * std::log10(static_cast<double>(h[k]) / static_cast<double>(total));
        model.values[code] = std::move(v);
      }
      // Must come after the fit of this context, because add() may swap h away. The parent has the
      // same count, so the histogram sizes agree.
      if (code.flank() >= 1) next.add(code.parent(), h);
    }
    hist.swap(next.hist);
  }
}

// ---------------------------------------------------------------- Model

bool Model::write(IOHandle* out) const {
  std::vector<Code> codes;
  codes.reserve(values.size());
  for (const auto& e : values) codes.push_back(e.first);
  std::sort(codes.begin(), codes.end(), CodeFileLess());
  std::string line;
  char item[512];  // "%f" of the largest double fits
  for (const Code& c : codes) {
    const std::vector<double>& v = values.at(c);
    line = c.text();
    std::snprintf(item, sizeof item, "\t%d\t%d\t%d", c.count(), 10, 10);
    line += item;
    // The tab ends the numbers even when no value follows, so that the
    // entry is read back.
    line += '\t';
    bool first = true;
    for (size_t k = 0; k < v.size(); ++k) {
      // A fitted model holds phred values with negative gaps, a loaded one log10 values with gaps
      // above 1. Both are written as phred, and gaps are left out.
      if (logScale ? isMissing(v[k]) : v[k] < 0) continue;
      const double phred = logScale ? -10 * v[k] : v[k];
      std::snprintf(item, sizeof item, "%s%d:%f", first ? "" : ",", static_cast<int>(k), phred);
      line += item;
      first = false;
    }
    line += '\n';
    if (out->write(line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  }
  return out->error() == 0;
}

bool Model::loadLine(const char* line, size_t len) {
  (void)len;
  int tokenEnd = 0, numbersEnd = 0;
  unsigned count = 0, f1 = 0, f2 = 0;
  // The %n positions are not counted by sscanf, so 3 means that all three numbers were read. The
  // second and third numbers are required but not used.
  if (std::sscanf(line, "%*s%n%u%u%u%n", &tokenEnd, &count, &f1, &f2, &numbersEnd) != 3) return false;
  if (line[numbersEnd] != '\t') return false;
  // A context needs at least one copy: its values are indexed by copy count.
  if (count < 1 || count > static_cast<unsigned>(kMaxCount)) return false;
  int start = 0;
  while (start < tokenEnd && (line[start] == ' ' || line[start] == '\t' || line[start] == '\n' ||
                              line[start] == '\r' || line[start] == '\v' || line[start] == '\f'))
    ++start;
  const char* tok = line + start;
  const int T = tokenEnd - start;
  int j = 0;
  // Bit 0x20 marks a lower-case letter. Only the left flank is measured; the right one is taken to
  // be as long, so acTgg has j = 2 and L = 5 - 4 = 1.
  if (T > 0 && (static_cast<uint8_t>(tok[0]) & 0x20)) {
    while (j < T && (static_cast<uint8_t>(tok[j]) & 0x20)) ++j;
  }
  if (j > kMaxFlank) return false;
  const int L = T - 2 * j;
  if (L < 1 || L > kMaxUnit) return false;
  for (int i = 0; i < T; ++i)
    if (baseCode[static_cast<uint8_t>(tok[i])] > 3) return false;
  uint64_t v = static_cast<uint64_t>(count) | static_cast<uint64_t>(L - 1) << 10 | static_cast<uint64_t>(j) << 20;
  for (int k = 0; k < L; ++k) v |= static_cast<uint64_t>(baseCode[static_cast<uint8_t>(tok[j + k])]) << (12 + 2 * k);
  for (int k = 0; k < j; ++k) {
    v |= static_cast<uint64_t>(baseCode[static_cast<uint8_t>(tok[k])]) << (44 + 2 * k);
    // Last character outermost (k = 0).
    v |= static_cast<uint64_t>(3 - baseCode[static_cast<uint8_t>(tok[T - 1 - k])]) << (24 + 2 * k);
  }
  const Code code(v);
  logScale = true;
  const int n = 3 * static_cast<int>(count);
  std::vector<double>& vals = values[code];
  // A repeated context keeps its earlier values, and the new line replaces just the counts it
  // lists.
  if (vals.empty()) vals.assign(static_cast<size_t>(n), 2.0);
  const char* p = line + numbersEnd + 1;
  // Reads items of the form count:phred, with an optional third number that is skipped. A
  // malformed item ends the list, but the items before it stay and the line still counts as
  // loaded.
  for (;;) {
    char* e = nullptr;
    const long idx = std::strtol(p, &e, 0);
    if (e == p || *e != ':') break;
    p = e + 1;
    const double val = std::strtod(p, &e);
    if (e == p) break;
    p = e;
    if (*p == ':') {
      ++p;
      std::strtol(p, &e, 0);
      p = e;
    }
    // The end of the text ends an item like a newline.
    if (*p != ',' && *p != '\n' && *p != 0) break;
    // Phred becomes log10 here: 10.6 is stored as -1.06. Counts outside 0 to 3 * count - 1 are
    // ignored.
    if (idx >= 0 && idx < n) vals[static_cast<size_t>(idx)] = -0.1 * val;
    if (*p != ',') break;
    ++p;
  }
  if (j > 0) {
    maxFlank = std::max(maxFlank, j);
  } else {
    // Only contexts without flanks set the range of known counts per unit, so find() fails for a
    // unit that has flanked entries alone.
    auto [it, fresh] = ranges.try_emplace(code.unitKey(), static_cast<int>(count), static_cast<int>(count));
    if (!fresh) {
      it->second.first = std::min(it->second.first, static_cast<int>(count));
      it->second.second = std::max(it->second.second, static_cast<int>(count));
    }
  }
  return true;
}

// Fills the gaps of a loaded model in two stages: first whole missing counts, then missing values
// within each entry. It has to follow the last loadLine(), since it needs the final ranges and all
// parents.
void Model::complete() {
  if (maxFlank >= 1) {
    for (const auto& [key, range] : ranges) {
      // Going upwards lets a filled count serve as the source for the next, so a gap of several
      // counts closes step by step.
      for (int l = range.first + 1; l <= range.second; ++l) {
        const Code c(static_cast<uint64_t>(key) << 10 | static_cast<uint64_t>(l));
        if (values.count(c)) continue;
        const auto prev = values.find(c.withCount(l - 1));
        std::vector<double> v(static_cast<size_t>(3 * l), 2.0);
        if (prev != values.end()) {
          const std::vector<double>& o = prev->second;
          // Moves the previous count's curve up by one, so that its value for l - 1 copies lands
          // on l. Slots left at 2.0 are filled by the second stage.
          for (size_t k = 0; k < o.size() && k + 1 < v.size(); ++k) v[k + 1] = o[k];
        }
        values.emplace(c, std::move(v));
      }
    }
  }
  int top = 0;
  for (const auto& e : values) top = std::max(top, e.first.flank());
  std::vector<Code> level;
  // Shorter flanks go first because a longer context borrows the shape of its parent, which must
  // already be filled.
  for (int E = 0; E <= top; ++E) {
    level.clear();
    for (const auto& e : values)
      if (e.first.flank() == E) level.push_back(e.first);
    for (const Code& c : level) {
      std::vector<double>& v = values[c];
      const int t = c.count();
      const int n = static_cast<int>(v.size());
      if (t < 1 || n != 3 * t) continue;
      const std::vector<double>* parent = nullptr;
      if (E >= 1) {
        auto it = values.find(c.parent());
        if (it != values.end() && it->second.size() == v.size()) parent = &it->second;
      }
      // Below t.
      int a = t;
      for (int x = t - 1; x >= 0; --x) {
        if (isMissing(v[x])) continue;
        // Values between two known ones lie on a straight line: -0.06 at 5 and -2.06 at 3 give
        // -1.06 at 4.
        if (a - x > 1) {
          const double step = (v[x] - v[a]) / (a - x);
          for (int y = a - 1; y > x; --y) v[y] = v[y + 1] + step;
        }
        a = x;
      }
      // Past the lowest known value the parent's differences are followed, not its values, so the
      // curve joins on without a jump.
      int x = a - 1;
      if (parent)
        for (; x >= 0 && !isMissing((*parent)[x]); --x) v[x] = v[x + 1] + (*parent)[x] - (*parent)[x + 1];
      // Without a usable parent the last slope continues: -0.06 at 5 and -1.06 at 4 give -2.06 at
      // 3.
      for (; x >= 0; --x) v[x] = v[x + 1] + (v[x + 1] - v[x + 2]);
      // Above t.
      a = t;
      for (int y = t + 1; y < n; ++y) {
        if (isMissing(v[y])) continue;
        if (y - a > 1) {
          const double step = (v[y] - v[a]) / (y - a);
          for (int z = a + 1; z < y; ++z) v[z] = v[z - 1] + step;
        }
        a = y;
      }
      x = a + 1;
      if (parent)
        for (; x < n && !isMissing((*parent)[x]); ++x) v[x] = v[x - 1] + (*parent)[x] - (*parent)[x - 1];
      // For x = t + 1 this reads v[t - 1], which is why the side below t is filled first.
      for (; x < n; ++x) v[x] = v[x - 1] + (v[x - 1] - v[x - 2]);
    }
  }
}

bool Model::load(IOHandle* in) {
  char* buf = nullptr;
  size_t cap = 0;
  for (;;) {
    const int n = in->getline(&buf, &cap, '\n');
    if (n < 0) {
      std::free(buf);
      return false;
    }
    if (n == 0) break;
    // The result is ignored, so lines that do not parse are skipped and do not fail the load.
    loadLine(buf, static_cast<size_t>(n));
  }
  std::free(buf);
  if (in->error()) return false;
  complete();
  return true;
}

// Clamps the count to the unit's known range, then drops flank bases until an entry is found. With
// a range of 4 to 20, a count of 23 uses the entry for 20 with shift -3 and last = 59. The
// returned pointer refers to the model's own storage, so the model must outlive the lookup and
// stay unchanged.
bool Model::find(Code code, int count, Lookup& out) const {
  const auto r = ranges.find(code.unitKey());
  if (r == ranges.end()) return false;
  int g = count, shift = 0;
  if (count < r->second.first) {
    g = r->second.first;
    shift = g - count;
  } else if (count > r->second.second) {
    g = r->second.second;
    shift = g - count;
  }
  // A model with no flanked context answers only for counts inside its range.
  if (shift != 0 && maxFlank == 0) return false;
  Code c = code.withCount(g);
  for (;;) {
    const auto it = values.find(c);
    if (it != values.end() && it->second.size() == static_cast<size_t>(3 * g) && g > 0) {
      out.last = 3 * g - 1;
      out.shift = shift;
      out.values = it->second.data();
      return true;
    }
    if (c.flank() < 1) return false;
    c = c.parent();
  }
}

// ---------------------------------------------------------------- scanning

void findRepeats(const Window& w, Locus a, Locus b, int U, int Cmin, int E, std::vector<Repeat>& out) {
  // Slot i belongs to a repeat starting at a + 1 + i, so starts run from a + 1 to b.
  out.assign(b > a ? b - a : 0, Repeat());
  const int64_t ws = w.ws, we = w.we;
  // Starts at the window, not at a, so that a repeat beginning before a is met at its true start
  // and its tail is not reported as a repeat of its own.
  int64_t u = ws;
  while (u <= static_cast<int64_t>(b) && u < we) {
    if (w.bases[u - ws] == 'N') {
      ++u;
      continue;
    }
    bool jumped = false;
    // Shorter units are tried first, so AAAA is found as four A and not as two AA.
    for (int L = 1; L <= U && u + static_cast<int64_t>(Cmin) * L <= we; ++L) {
      if (u + 2 * L > we) continue;
      const char* unit = w.bases + (u - ws);
      int64_t c = 1;
      while (u + (c + 1) * L <= we && std::memcmp(unit, unit + c * L, static_cast<size_t>(L)) == 0) ++c;
      // Also guarantees progress when Cmin is 1: a single copy would otherwise advance u by 0 and
      // the loop would never end.
      if (c < 2) continue;
      if (c >= Cmin) {
        // A repeat that starts outside the range, lacks E flanking bases in the window or has too
        // many copies is not recorded, but the scan still jumps over it.
        if (static_cast<int64_t>(a) < u && u >= ws + E && u + E + c * L <= we && c <= kMaxCount) {
          Repeat& r = out[static_cast<size_t>(u - a - 1)];
          std::memcpy(r.unit, unit, static_cast<size_t>(L));
          r.length = static_cast<int8_t>(L);
          r.count = static_cast<int>(c);
        }
        // Resumes on the last copy, which may begin the next repeat: in AAAACACACA the fourth A
        // also starts the AC repeat.
        u += (c - 1) * L;
        jumped = true;
        break;
      }
    }
    if (!jumped) ++u;
  }
}

// Gives 0 for reads that are not BAM reads, have no HP tag or carry it as a non-integer, so these
// cannot be told from a tag value of 0.
int haplotypeOf(const Read& r) {
  const BAMRead* b = dynamic_cast<const BAMRead*>(&r);
  if (!b) return 0;
  const uint8_t* p = bam1_aux_find(&b->bam, "HP");
  if (!p) return 0;
  switch (p[0]) {
    case 'c':
    case 'C':
    case 's':
    case 'S':
    case 'i':
    case 'I':
      return bam1_aux_int(p);
    default:
      return 0;
  }
}

void countErrors(const std::vector<const Read*>& reads, const std::vector<int>* haps, int hap, const Window& w,
                 int MQmin, std::vector<int>& errs) {
  errs.assign(w.we - w.ws, 0);
  for (size_t i = 0; i < reads.size(); ++i) {
    const Read& r = *reads[i];
    if (r.mapq < MQmin) continue;
    // A negative hap or a null haps counts reads of every haplotype.
    if (hap >= 0 && haps && (*haps)[i] != hap) continue;
    const uint8_t* bases = r.getBases();
    Read::Alignment a;
    r.beginAlignment(a, w.ws, w.we, Read::SNP | Read::INS | Read::DEL);
    while (r.nextAlignment(a)) {
      if (a.type == Read::SNP) {
        for (Locus p = a.sloc; p < a.eloc; ++p) {
          const uint8_t rb = bases[a.soff + static_cast<int32_t>(p - a.sloc)];
          // An equals sign in the read already means a match with the reference. The window's base
          // has to be compared as well, since these blocks also contain matching bases.
          if (rb != '=' && rb != static_cast<uint8_t>(w.at(p))) ++errs[p - w.ws];
        }
      } else if (a.type == Read::INS) {
        // An insertion adds one error whatever its length, at the position it precedes; one at the
        // window's end has no slot.
        if (a.sloc < w.we && a.sloc >= w.ws) ++errs[a.sloc - w.ws];
      } else if (a.type == Read::DEL) {
        for (Locus p = a.sloc; p < a.eloc; ++p) ++errs[p - w.ws];
      }
    }
  }
}

// Sums the inserted and deleted bases over the repeat into res.delta, which is in bases, not
// copies, so the read shows S + delta bases. errs must come from countErrors() on the same window,
// as it is indexed from w.ws.
Measure measureRead(const Read& r, Locus u, const char* unit, int L, int S, const Window& w,
                    const std::vector<int>& errs, int MQmin, MeasureResult& res, WalkCursor* cursor,
                    bool unitEvents) {
  const Locus stop = u + static_cast<Locus>(S);
  // The read has to start before the repeat and extend past its end; otherwise its repeat length
  // could be cut short.
  if (r.mapq < MQmin || r.pos >= u || r.end <= stop) return kNoPart;
  Read::Alignment a;
  r.beginAlignment(a, u, stop, Read::SNP | Read::INS | Read::DEL);
  // Resumes the CIGAR walk where the previous site left off, so a read is not rescanned per
  // repeat. The cursor only moves forward, so u must not decrease between calls until it is reset.
  if (cursor) {
    while (cursor->index < r.ncigar) {
      const uint32_t c = r.cigar[cursor->index];
      const uint32_t op = bam_cigar_op(c), len = bam_cigar_oplen(c);
      const int t = bam_cigar_type(op);
      const Locus next = cursor->eloc + ((t & 2) ? len : 0);
      // An operation ending exactly at u is left for the walk below, which needs to know what
      // precedes the repeat.
      if (next >= u) break;
      cursor->eloc = next;
      if (t & 1) cursor->eoff += static_cast<int32_t>(len);
      cursor->type = Read::opType(op);
      ++cursor->index;
    }
    a.index = cursor->index;
    a.eloc = cursor->eloc;
    a.eoff = cursor->eoff;
    a.type = cursor->type;
  }
  const uint8_t* bases = r.getBases();
  auto wholeUnits = [&](Locus at, int len) { return len % L == 0 && (at - u) % static_cast<Locus>(L) == 0; };
  auto insertsUnits = [&](const Read::Alignment& ins, int len) {
    if (!wholeUnits(ins.sloc, len)) return false;
    for (int k = 0; k < len; ++k)
      if (bases[ins.soff + k] != static_cast<uint8_t>(unit[k % L])) return false;
    return true;
  };
  // With unitEvents, whole unit copies inserted at a unit boundary of the
  // repeat (or right after it), or deleted from one, lengthen or shorten the
  // repeat wherever the aligner put them: the same read aligned with the
  // event at u reads the same. An insertion of whole copies and one more
  // base counts its copies, the extra base being one error of the read
  // (as a mismatch of one read is). The bases such an insertion adds to the
  // repeat, or -1 when it is not of that kind.
  auto unitCopies = [&](const Read::Alignment& ins, int len) {
    if (!unitEvents || (ins.sloc - u) % static_cast<Locus>(L) != 0) return -1;
    int k = 0;
    while (k < len && bases[ins.soff + k] == static_cast<uint8_t>(unit[k % L])) ++k;
    if (k == len && len % L == 0) return len;
    // For the unit CA, both CACAG and CACAC give 4. Without k >= L, a single foreign base would
    // return 0 and be accepted without the error check.
    if (len - (k - k % L) == 1 && k >= L) return k - k % L;  // one extra base after whole copies
    return -1;
  };
  int D = 0;
  int32_t soff = r.len, eoff = 0;
  while (r.nextAlignment(a)) {
    if (a.type == Read::SNP) {
      for (Locus p = a.sloc; p < a.eloc; ++p) {
        const uint8_t rb = bases[a.soff + static_cast<int32_t>(p - a.sloc)];
        // One error at a position can be this read's own and is tolerated; more than one means the
        // disagreement is shared, so the read is not used.
        if (rb != '=' && rb != static_cast<uint8_t>(w.at(p)) && errs[p - w.ws] > 1) return kBad;
      }
    } else if (a.type == Read::INS) {
      const int len = a.eoff - a.soff;
      const int copies = unitCopies(a, len);
      if (copies >= 0) {
        // An insertion right after the repeat that is not made of unit copies belongs to the
        // sequence behind it and changes neither the length nor the offsets.
        D += copies;
      } else if (a.sloc == stop) {
        continue;
      } else {
        if (a.sloc == u) {
          // At the start an insertion must consist of whole unit copies. Further in, only one
          // shorter than a unit and not shared with other errors is accepted, so with L = 1 none
          // passes here.
          if (!insertsUnits(a, len)) return kBad;
        } else if (len >= L || errs[a.sloc - w.ws] > 1) {
          return kBad;
        }
        D += len;
      }
    } else if (a.type == Read::DEL) {
      const int len = static_cast<int>(a.eloc - a.sloc);
      // A deletion with another deletion beyond the repeat's edge, here or at u below, is not
      // confined to the repeat, so its length cannot be credited to it.
      if (a.eloc == stop && a.ntype == Read::DEL) return kBad;
      if (a.sloc == u) {
        if (a.ptype == Read::DEL) return kBad;
      } else if (!(unitEvents && wholeUnits(a.sloc, len) && a.eloc <= stop)) {
        // Reached by deletions that neither start at u nor remove whole copies under unitEvents;
        // they follow the same limits as stray insertions.
        if (len >= L) return kBad;
        for (Locus p = a.sloc; p < a.eloc; ++p)
          if (errs[p - w.ws] > 1) return kBad;
      }
      D -= len;
    } else {
      continue;
    }
    // Tracks the span of read bases covered by the accepted blocks, starting from r.len and 0 so
    // that the first block sets both ends.
    soff = std::min(soff, a.soff);
    eoff = std::max(eoff, a.eoff);
  }
  res.delta = D;
  res.soff = soff;
  res.eoff = eoff;
  return kGood;
}

}  // namespace RepeatUtils
