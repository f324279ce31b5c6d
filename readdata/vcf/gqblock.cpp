/*
 * Holds the life of a reference block: filling it from a record, joining it with its neighbour,
 * writing it out. fill_block sizes the per-position arrays from the range the caller set, and
 * mergeGQBlock moves positions between two consecutive blocks according to merge_case. A block
 * then ends as a VariantContext record or travels as a text line through writeGQBlock and
 * readGQBlock, which must agree on run lengths and escapes. The integer readers hand on the
 * character that ended each number, and their callers check it as the delimiter.
 */
#include "readdata/vcf/gqblock.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/saturate.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// The byte is read as unsigned so that 0xFF stays apart from -1, which stands for both end of
// stream and a failed read.
int next_char(IOHandle* in) {
  unsigned char c;
  return in->read(&c, 1) == 1 ? c : -1;
}

// Broken invariants of in-process blocks stop the process, as an assertion
// does, in every build.
[[noreturn]] void invariant_failed(const char* what) {
  fprintf(stderr, "gVCF block: Assertion `%s' failed.\n", what);
  abort();
}

void split_colon(const char* text, std::vector<std::string>& out) {
  out.clear();
  const char* p = text;
  for (;;) {
    const char* c = strchr(p, ':');
    if (!c) {
      out.emplace_back(p);
      return;
    }
    out.emplace_back(p, static_cast<size_t>(c - p));
    p = c + 1;
  }
}

// Text without digits, such as ".", becomes 0; numbers beyond 32 bits stick at the nearest limit.
int32_t to_int(const std::string& s) {
  return static_cast<int32_t>(std::clamp<long>(strtol(s.c_str(), nullptr, 10), INT32_MIN, INT32_MAX));
}

// 0 on success, else the text of the broken rule.
const char* fill_block(GQBlock& block, const char* keys, const char* values) {
  std::vector<std::string> k, v;
  split_colon(keys, k);
  split_colon(values, v);
  if (k.size() != v.size()) return "keys.size() == vals.size()";
  // Start and end must be set before this point. With an empty range the DP value is assigned zero
  // times, and the check below reports DPs as empty.
  const uint32_t n = block.length();
  // Everything comes from this record, nothing from the block's past.
  block.DPs.clear();
  block.GQs.clear();
  block.minPL.clear();
  for (size_t i = 0; i < k.size(); i++) {
    if (k[i] == "DP") {
      block.DPs.assign(n, to_int(v[i]));
    } else if (k[i] == "GQ") {
      block.GQs.assign(n, to_int(v[i]));
    } else if (k[i] == "PL") {
      block.minPL.clear();
      const char* p = v[i].c_str();
      for (;;) {
        char* e;
        long x = strtol(p, &e, 10);
        // "0,30,400" gives three entries. A lone "." gives a single 0, because strtol consumes
        // nothing and the character it stops at is not a comma.
        block.minPL.push_back(static_cast<int32_t>(std::clamp<long>(x, INT32_MIN, INT32_MAX)));
        if (*e != ',') break;
        p = e + 1;
      }
    }
  }
  if (block.DPs.empty()) return "!gqblk.DPs.empty()";
  if (block.GQs.empty()) return "!gqblk.GQs.empty()";
  block.bases.assign(n, '.');
  block.gqLow = block.gqHigh = block.GQs[0];
  return nullptr;
}

// What mergeGQBlock will do with a pair.
enum class MergeCase { kTakeFirst, kNothing, kCutSecond, kJoin };

// With first at [100,200): second [150,180) gives kTakeFirst, second [250,300) gives kNothing
// because of the gap, and second [150,300) gives kJoin when gqLow is equal, else kCutSecond.
// Blocks that merely touch are joined or cut with an overlap of 0.
MergeCase merge_case(const GQBlock& first, const GQBlock& second) {
  if (second.empty()) {
    // An empty second block (a piece border, a reset block, a covered mark)
    // at or before first's end takes first whole.
    return second.start <= first.end ? MergeCase::kTakeFirst : MergeCase::kNothing;
  }
  if (first.empty()) return MergeCase::kNothing;  // covers nothing: no cut
  if (first.start >= second.end || first.end >= second.end) return MergeCase::kTakeFirst;
  if (first.end < second.start) return MergeCase::kNothing;
  return first.gqLow != second.gqLow ? MergeCase::kCutSecond : MergeCase::kJoin;
}

}  // namespace

void GQBlock::reset() {
  gqLow = gqHigh = -1;
  start = end;
  minPL.clear();
  GQs.clear();
  DPs.clear();
  bases.clear();
}

void parseGQBlock(GQBlock& block, const char* keys, const char* values) {
  if (const char* broken = fill_block(block, keys, values)) invariant_failed(broken);
}

// On false the block may be partly filled, since its vectors are changed before the later checks.
bool parseGQBlockChecked(GQBlock& block, const char* keys, const char* values) {
  return fill_block(block, keys, values) == nullptr;
}

// Only a join combines minPL entry by entry. Callers with file data ask here first, because
// mergeGQBlock stops the process on a mismatch.
bool canMergeGQBlock(const GQBlock& first, const GQBlock& second) {
  return merge_case(first, second) != MergeCase::kJoin || first.minPL.size() == second.minPL.size();
}

void mergeGQBlock(GQBlock& first, GQBlock& second) {
  switch (merge_case(first, second)) {
    case MergeCase::kNothing:
      return;
    case MergeCase::kTakeFirst: {
      // With first [100,200) and second [150,180), keep is 80 and the result is [100,180) with
      // first's values. The size tests below stop resize from lengthening a shorter vector with
      // zeros.
      if (!second.empty() && first.end > second.end) {
        // Cut first back to end where second ends.
        uint32_t keep = second.end > first.start ? second.end - first.start : 0;
        if (first.DPs.size() > keep) first.DPs.resize(keep);
        if (first.GQs.size() > keep) first.GQs.resize(keep);
        if (first.bases.size() > keep) first.bases.resize(keep);
        first.end = second.end;
      }
      second = std::move(first);
      first = GQBlock();
      first.start = first.end = second.end;
      return;
    }
    case MergeCase::kCutSecond: {
      // With first [100,200) and second [150,300), drop is 50 and second becomes [200,300). The
      // subtraction cannot wrap, as merge_case has already ruled out a gap.
      uint32_t drop = first.end - second.start;
      auto cut = [drop](auto& v) { v.erase(v.begin(), v.begin() + std::min<size_t>(drop, v.size())); };
      cut(second.DPs);
      cut(second.GQs);
      cut(second.bases);
      second.start = first.end;
      return;
    }
    case MergeCase::kJoin: {
      if (first.minPL.size() != second.minPL.size()) invariant_failed("b1.minPL.size() == b2.minPL.size()");
      // First's values win in the overlap: for [100,200) and [150,300), 50 of second's values are
      // skipped and 100 appended, giving 200 for [100,300).
      size_t skip = first.end - second.start;
      auto append = [skip](auto& to, const auto& from) {
        if (from.size() > skip) to.insert(to.end(), from.begin() + static_cast<long>(skip), from.end());
      };
      append(first.DPs, second.DPs);
      append(first.GQs, second.GQs);
      append(first.bases, second.bases);
      for (size_t i = 0; i < first.minPL.size(); i++) first.minPL[i] = std::min(first.minPL[i], second.minPL[i]);
      first.end = second.end;
      second = std::move(first);
      first = GQBlock();
      first.start = first.end = second.end;
      return;
    }
  }
}

VariantContext::VariantContext(GQBlock& block, const std::string& chromName, const std::string& sample)
    : VariantContext() {
  setGQBlock(block, chromName, sample);
}

// Sorts the block's DPs and GQs in place, so their position order is lost and the block must not
// be merged afterwards.
void VariantContext::setGQBlock(GQBlock& block, const std::string& chromName, const std::string& sample) {
  clear();
  if (block.DPs.empty() || block.bases.empty()) invariant_failed("!gqblk.DPs.empty()");
  chrom = chromName;
  pos = block.start;
  end = block.end;
  ref = Allele(block.bases.data(), 1, 0);
  alts.push_back(Allele::NON_REF);
  // A 0-based exclusive end equals the 1-based last position, so it is written unchanged: start 99
  // and end 200 cover 100 to 200.
  setInfo("END", "%u", block.end);
  std::sort(block.DPs.begin(), block.DPs.end());
  std::sort(block.GQs.begin(), block.GQs.end());
  setFormatInt(sample, "MIN_DP", block.DPs.front());
  // The median; for an even count it is the upper middle value, so {10,12,14,20} gives 14.
  setFormatInt(sample, "DP", block.DPs[block.DPs.size() / 2]);
  for (int32_t pl : block.minPL) setFormatInt(sample, "PL", pl);
  // With one alternate allele there is one more likelihood than chromosome copies: three entries
  // give "0/0", two give "0".
  if (block.minPL.size() < 2) {
    setFormat(sample, "GT", ".");
  } else {
    std::string gt = "0";
    for (size_t i = 2; i < block.minPL.size(); i++) gt += "/0";
    setFormat(sample, "GT", "%s", gt.c_str());
  }
  // GQ is the gap between the two smallest likelihoods, capped at 99: {0,30,400} gives 30 and
  // {0,120,1800} gives 99. A single entry leaves lo2 at its start value and normally ends at the
  // cap, while an empty list gives 0. The 64-bit type keeps the subtraction from overflowing when
  // a likelihood is negative.
  int64_t lo = INT32_MAX, lo2 = INT32_MAX;
  for (int32_t pl : block.minPL) {
    if (pl < lo) {
      lo2 = lo;
      lo = pl;
    } else if (pl < lo2) {
      lo2 = pl;
    }
  }
  setFormatInt(sample, "GQ", static_cast<int>(std::min<int64_t>(lo2 - lo, 99)));
}

// The values 12, 12, 12, 15 become "12x3+15" and a tab.
void writeRunLengthInts(IOHandle* out, const std::vector<int32_t>& values) {
  if (values.empty()) {
    out->write("\t", 1);
    return;
  }
  char text[48];
  for (size_t i = 0; i < values.size();) {
    size_t j = i + 1;
    while (j < values.size() && values[j] == values[i]) j++;
    char sep = j < values.size() ? '+' : '\t';
    int n = j - i > 1 ? snprintf(text, sizeof(text), "%dx%zu%c", values[i], j - i, sep)
                      : snprintf(text, sizeof(text), "%d%c", values[i], sep);
    out->write(text, static_cast<size_t>(n));
    i = j;
  }
}

bool writeGQBlock(GQBlock& block, IOHandle* out, const char* contig) {
  const uint32_t len = block.length();
  // A covered mark is written with length 0, so it reads back as an empty block whose end equals
  // its start.
  out->printf("#FGQB\t%d\t%d\t%d\t%s\t%u\t", static_cast<int>(std::min<uint32_t>(len, INT32_MAX)), block.gqLow,
              block.gqHigh, contig, block.start + 1);
  static const std::vector<int32_t> kNone;
  if (len) {
    std::string runs;
    for (size_t i = 0; i < block.bases.size();) {
      size_t j = i + 1;
      while (j < block.bases.size() && block.bases[j] == block.bases[i]) j++;
      // A base that is itself a digit or NUL gets a NUL in front, or the reader would take it for
      // a count or an escape. Plain runs such as AAAAC become "A3C".
      if (block.bases[i] == '\0' || (block.bases[i] >= '0' && block.bases[i] <= '9')) runs += '\0';
      runs += block.bases[i];
      if (j - i > 1) runs += std::to_string(j - i - 1);
      i = j;
    }
    runs += '\t';
    out->write(runs.data(), runs.size());
  } else {
    out->write("\t", 1);
  }
  writeRunLengthInts(out, len ? block.DPs : kNone);
  writeRunLengthInts(out, len ? block.GQs : kNone);
  std::string pl;
  for (size_t i = 0; i < block.minPL.size(); i++) {
    if (i) pl += ',';
    pl += std::to_string(block.minPL[i]);
  }
  pl += '\n';
  out->write(pl.data(), pl.size());
  return out->error() == 0;
}

int readInt(IOHandle* in, int& lookahead) {
  int c = lookahead ? lookahead : next_char(in);
  bool negative = false;
  if (c == '-') {
    negative = true;
    c = next_char(in);
  } else if (c == '+' || c == 0) {
    c = next_char(in);
  }
  int64_t v = 0;
  while (c >= '0' && c <= '9') {
    // Digits are still consumed once v has passed INT32_MAX, but no longer added, so v cannot
    // overflow and the final clamp returns the limit.
    if (v <= INT32_MAX) v = v * 10 + (c - '0');
    c = next_char(in);
  }
  lookahead = c;
  if (negative) v = -v;
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

bool readRunLengthInts(IOHandle* in, std::vector<int32_t>& values) {
  size_t n = 0;
  int c = next_char(in);
  if (c == '\t') return values.empty();  // an empty field
  for (;;) {
    int v = readInt(in, c);
    int64_t count = 1;
    if (c == 'x') {
      // Zero makes readInt fetch a new character instead of starting on the 'x'.
      c = 0;
      count = readInt(in, c);
      if (count < 0) return false;
    }
    // n never exceeds the vector's size, so the subtraction cannot wrap, and a count too large is
    // refused before fill_n writes.
    if (static_cast<uint64_t>(count) > values.size() - n) return false;
    std::fill_n(values.begin() + static_cast<long>(n), count, v);
    n += static_cast<size_t>(count);
    if (c == '\t') return n == values.size();
    if (c != '+') return false;
    c = 0;
  }
}

int readGQBlock(GQBlock& block, IOHandle* in, char* contig, int capacity,
                const std::function<uint32_t(const char*)>& contigLength) {
  off_t here = in->seek(0, SEEK_CUR);
  char tag[6];
  ssize_t got = in->read_until(tag, sizeof(tag), '\t');
  // Another tag or a short read means no block is next, which is not an error; the empty contig
  // name tells the caller so.
  if (got != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
    if (here >= 0) in->seek(here, SEEK_SET);
    block.reset();
    if (capacity > 0) contig[0] = 0;
    return 1;
  }
  int c = 0;
  int length = readInt(in, c);
  if (c != '\t' || length < 0) return 0;
  c = 0;
  block.gqLow = readInt(in, c);
  if (c != '\t') return 0;
  c = 0;
  block.gqHigh = readInt(in, c);
  if (c != '\t') return 0;
  int k = 0;
  for (;;) {
    int ch = next_char(in);
    if (ch < 0 || k >= capacity - 1) return 0;
    if (ch == '\t') break;
    contig[k++] = static_cast<char>(ch);
  }
  contig[k] = 0;
  c = 0;
  int start1 = readInt(in, c);
  if (c != '\t' || start1 <= 0) return 0;
  block.start = static_cast<uint32_t>(start1 - 1);
  // The sum is taken in 64 bits, since start plus length could wrap in 32 and slip under the
  // limit.
  if (static_cast<uint64_t>(block.start) + static_cast<uint32_t>(length) > UINT32_MAX) return 0;
  if (contigLength && static_cast<uint64_t>(block.start) + static_cast<uint32_t>(length) > contigLength(contig))
    return 0;
  block.end = block.start + static_cast<uint32_t>(length);
  const size_t n = static_cast<size_t>(length);
  block.bases.assign(n, 0);
  block.DPs.assign(n, 0);
  block.GQs.assign(n, 0);

  size_t nb = 0;
  int ch = next_char(in);
  while (ch != '\t') {
    if (ch < 0) return 0;
    // The byte after a NUL is the base itself, even when it is a digit.
    if (ch == 0) {
      ch = next_char(in);
      if (ch < 0) return 0;
    }
    char base = static_cast<char>(ch);
    ch = next_char(in);
    int64_t copies = 1;
    if (ch >= '0' && ch <= '9') {
      int64_t extra = 0;
      while (ch >= '0' && ch <= '9') {
        if (extra <= INT32_MAX) extra = extra * 10 + (ch - '0');
        ch = next_char(in);
      }
      copies += extra;
    }
    if (static_cast<uint64_t>(copies) > n - nb) return 0;
    std::fill_n(block.bases.begin() + static_cast<long>(nb), copies, base);
    nb += static_cast<size_t>(copies);
  }
  if (nb != n) return 0;
  if (!readRunLengthInts(in, block.DPs) || !readRunLengthInts(in, block.GQs)) return 0;
  ch = next_char(in);
  if (ch == '\n') return 1;
  if (ch < 0) return 0;
  block.minPL.clear();
  // The first character of the likelihoods is already read, so it goes in as the lookahead.
  c = ch;
  for (;;) {
    block.minPL.push_back(readInt(in, c));
    if (c == '\n') return 1;
    if (c != ',') return 0;
    c = 0;
  }
}
