// The gVCF site merge (input records, breakend merging, REF choice, ALT
// union, spanning deletions, pruning by support) and the per-sample
// remapping of FORMAT values into the merged allele order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/assembler/Cigar.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/exception.h"
#include "base/saturate.h"

namespace {

using Piece = std::pair<const char*, int>;

// The allele is held as a single code byte, so the length test comes first and an allele with no
// text is not read.
bool isNonRef(const Allele& a) { return a.length == 1 && static_cast<unsigned char>(a.bases[0]) == Allele::kNonRef; }
using gvcfallele::isBreakend;
using gvcfallele::isStar;
using gvcfallele::isSymbolic;
bool sameText(const Allele& a, const char* b, int n) {
  return a.length == n && memcmp(a.bases, b, static_cast<size_t>(n)) == 0;
}
bool equals(const char* p, int n, const char* key) {
  return static_cast<size_t>(n) == strlen(key) && memcmp(p, key, static_cast<size_t>(n)) == 0;
}

// Splits [p, end) at sep (an empty text gives one empty piece).
void split(const char* p, const char* end, char sep, std::vector<Piece>& out) {
  // The pieces point into the input text, so they are usable just as long as that text is. "a,,b"
  // gives three pieces, the middle one empty.
  out.clear();
  const char* from = p;
  for (const char* q = p;; ++q) {
    // The end test comes before the read of *q, so the byte at end is not looked at; reaching end
    // closes the last piece just as a separator would.
    if (q == end || *q == sep) {
      out.emplace_back(from, static_cast<int>(q - from));
      if (q == end) break;
      from = q + 1;
    }
  }
}

// The FORMAT keys of an event (none without a FORMAT column).
void readFormatKeys(const VCFCache::Event* ev, std::vector<Piece>& keys) {
  keys.clear();
  // With fewer than 8 columns the list stays empty, and every later findKey gives -1.
  if (ev->columnCount < 8) return;
  const char* f = ev->column(VCFCache::Event::kFormat);
  split(f, f + strlen(f), ':', keys);
}

// Gives the index of the first match, which is also the index of the value in each sample column,
// because the two are split at the same separator.
int findKey(const std::vector<Piece>& keys, const char* key) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (equals(keys[i].first, keys[i].second, key)) return static_cast<int>(i);
  return -1;
}

// Walks the tab-separated sample columns of an event.
struct SampleColumns {
  // Start of the next column, or null once the last one was handed out. After a trailing tab p
  // equals end, which still yields one empty column.
  const char* p;
  const char* end;
  explicit SampleColumns(const VCFCache::Event* ev) {
    if (ev->columnCount < 8) {
      p = end = nullptr;
    } else {
      p = ev->column(VCFCache::Event::kSamples);
      // The offset just after the samples minus one is where their text stops, the same arithmetic
      // that set() uses to get the REF length.
      end = ev->line + ev->columns[VCFCache::Event::kEnd] - 1;
    }
  }
  bool next(const char*& b, const char*& e) {
    if (!p) return false;
    b = p;
    const char* t = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
    e = t ? t : end;
    p = t ? t + 1 : nullptr;
    return true;
  }
};

bool isDot(const Piece& v) { return v.second == 1 && v.first[0] == '.'; }

// A decimal integer at the start of a piece (0 when there is none).
int toInt(const Piece& v) {
  long x = 0;
  int i = 0;
  const bool neg = v.second > 0 && v.first[0] == '-';
  if (neg) i = 1;
  // Stops at the first character that is not a digit, so "35.7" gives 35.
  for (; i < v.second && v.first[i] >= '0' && v.first[i] <= '9'; ++i)
    if (x < 1000000000L) x = x * 10 + (v.first[i] - '0');
  return static_cast<int>(neg ? -x : x);
}

// Per-thread working vectors of the remapping (no allocation per site).
struct Scratch {
  // These hold pointers into an event line. remapSamples and annotateGenotypes share the one
  // object of their thread, so each must refill a vector before reading it and may not count on
  // what the other left there.
  std::vector<Piece> keys, values, parts;
  std::vector<int> stars, gt, ints, conv, nums, kept, winner;
  std::vector<std::pair<int, char>> other;
  std::vector<double> probs;
  GenotypeIndex gi;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

bool parseInts(const Piece& v, std::vector<int>& out, char sep) {
  parseIntList(v.first, v.second, out, sep);
  return true;
}

// A per-sample failure at a 0-based position.
#define SAMPLE_ERROR(fmt, contig, pos, sample) \
  throw RuntimeError(err_msg(fmt, contig, static_cast<unsigned>((pos) + 1), (sample).c_str()))

[[noreturn]] void fatal(const char* what) {
  fprintf(stderr, "GVCFtyper: internal assertion failed: %s\n", what);
  abort();
}

// Index of the genotype with every copy on allele a.
int64_t homIndex(int a, int ploidy) { return GenotypeIndex::numGenotypes(ploidy, a + 1) - 1; }

// The value of the INFO key in an event, or null.
const char* infoValue(const VCFCache::Event* ev, const char* key, int& len) {
  // A key that is present but has no value is passed over, so the caller gets null just as for an
  // absent key. The returned text ends after len characters, not at a terminator.
  VCFFieldIterator it;
  it.init(ev, -1);
  for (; it.index >= 0; it.next())
    if (equals(it.key, it.keyLength, key) && it.value) {
      len = it.valueLength;
      return it.value;
    }
  return nullptr;
}

}  // namespace

// "." and an empty text give an empty list, which callers must allow for before indexing. Inside a
// longer list a missing element still takes its place as 0: "3,.,5" becomes 3, 0, 5, so the
// positions keep their meaning.
void parseIntList(const char* text, int length, std::vector<int>& out, char sep) {
  out.clear();
  if (length == 1 && text[0] == '.') return;
  if (length <= 0) return;
  long v = 0;
  bool neg = false;
  for (int i = 0; i <= length; ++i) {
    // The position one past the text acts as a final separator and pushes the last number; the
    // length test must come first so that text[length] is not read.
    if (i == length || text[i] == sep) {
      out.push_back(static_cast<int>(neg ? -v : v));
      v = 0;
      neg = false;
    } else if (text[i] == '-') {
      neg = true;
    } else if (text[i] >= '0' && text[i] <= '9') {
      if (v < 1000000000L) v = v * 10 + (text[i] - '0');
    }
  }
}

// ------------------------------------------------------------ input records

void GVCFtyper::InputRecord::set(const VCFCache::Event* ev) {
  // The same event seen at a further position keeps its parsed ALTs, and just the codes are
  // cleared, because they belong to one site and mergeSite sets them anew.
  if (ev && ev == event && !rebased) {
    std::fill(codes.begin(), codes.end(), 0);
    return;
  }
  // A rebased ALT points into another input's line, which may be gone by
  // the next position: such a record is parsed again.
  rebased = false;
  event = ev;
  alts.clear();
  codes.clear();
  ref = nullptr;
  refLen = 0;
  if (!ev) return;
  ref = ev->column(VCFCache::Event::kRef);
  // REF runs up to the tab before ALT, so the difference of the two column offsets is one more
  // than its length.
  refLen = static_cast<int32_t>(ev->columns[VCFCache::Event::kAlt] - ev->columns[VCFCache::Event::kRef]) - 1;
  if (refLen < 0) refLen = 0;
  if (ev->columnCount < 3) return;
  const char* alt = ev->column(VCFCache::Event::kAlt);
  const size_t n = strlen(alt);
  if (n == 0 || (n == 1 && alt[0] == '.')) return;
  const char* from = alt;
  for (const char* q = alt;; ++q) {
    if (*q == ',' || *q == 0) {
      const int len = static_cast<int>(q - from);
      // The text form "*" and the one-byte code both become SPAN_DEL, so later steps need to test
      // for a single form.
      if (len == 1 && (from[0] == '*' || static_cast<unsigned char>(from[0]) == Allele::kStarDel)) {
        alts.push_back(Allele::SPAN_DEL);
      } else if (len >= 3 && from[0] == '<' && from[len - 1] == '>') {
        // A symbolic allele that has a code is stored as that one byte; one without a code keeps
        // its full text, angle brackets included.
        const char* code = Allele::encodeSymbolic(from, len);
        if (code[0] != 0) alts.emplace_back(code, 1);
        else alts.emplace_back(from, len);
      } else if (len > 0) {
        alts.emplace_back(from, len);
      }
      if (*q == 0) break;
      from = q + 1;
    }
  }
  // One code per ALT, in step with alts. After mergeSite a code above 0 is the number of a merged
  // ALT, 0 stands for NON_REF, -1 for the spanning deletion and -2 for an ALT with no place in the
  // merged record.
  codes.assign(alts.size(), 0);
}

bool GVCFtyper::InputRecord::isRefBlock() const {
  // Compares the whole ALT column, so a record with NON_REF next to a further ALT does not count
  // as a block.
  return event && event->columnCount >= 3 && strcmp(event->column(VCFCache::Event::kAlt), "<NON_REF>") == 0;
}

int GVCFtyper::InputRecord::nonRefAllele() const {
  for (size_t j = 0; j < alts.size(); ++j)
    if (isNonRef(alts[j])) return static_cast<int>(j) + 1;
  // The result is a VCF allele number, where 0 is REF. Used as the default in the allele map, 0
  // therefore sends alleles that the input does not have to REF.
  return 0;
}

// Adds up the support for each merged ALT over the samples of this record; a lower score means
// more support. For each sample it takes the genotype with the lowest PL below that of hom-ref and
// credits the difference to every ALT in it. PL 50,0,60 gives the ALT -50; a sample with no
// genotype better than hom-ref adds nothing. It needs the final codes of the ALT union, from
// before the renumbering.
void GVCFtyper::InputRecord::scoreAlleles(const char* contig, const std::vector<int32_t>& sampleMap,
                                          std::vector<int64_t>& scores, int nMerged,
                                          const std::vector<std::string>& sampleNames) const {
  if (!event) return;
  const int A = static_cast<int>(alts.size());
  std::vector<char> has(static_cast<size_t>(nMerged) + 1, 0);  // only while pruning
  std::vector<int> stars;
  for (int j = 0; j < A; ++j) {
    if (codes[j] > 0 && codes[j] <= nMerged) has[static_cast<size_t>(codes[j])] = 1;
    if (codes[j] == -1) stars.push_back(j + 1);
  }
  // The first merged ALT that no ALT of this record maps to. Support for NON_REF is credited to
  // it, as NON_REF stands for alleles the record does not list. 0 means there is none.
  int lack = 0;
  for (int k = 1; k <= nMerged; ++k)
    if (!has[static_cast<size_t>(k)]) {
      lack = k;
      break;
    }
  std::vector<Piece> keys, values;
  readFormatKeys(event, keys);
  const int gtAt = findKey(keys, "GT"), plAt = findKey(keys, "PL");
  // Without both GT and PL there is nothing to score: GT gives the ploidy that the PL order
  // depends on.
  if (gtAt < 0 || plAt < 0) return;
  SampleColumns cols(event);
  const char *b, *e;
  std::vector<int> gt, pl;
  GenotypeIndex gi;
  std::vector<int> winner;
  for (size_t s = 0; s < sampleMap.size() && cols.next(b, e); ++s) {
    if (sampleMap[s] < 0) continue;
    split(b, e, ':', values);
    if (static_cast<size_t>(gtAt) >= values.size() || static_cast<size_t>(plAt) >= values.size()) continue;
    if (isDot(values[static_cast<size_t>(plAt)])) continue;
    parseGT(values[static_cast<size_t>(gtAt)].first, values[static_cast<size_t>(gtAt)].second, gt);
    const int ploidy = gt.empty() ? 1 : static_cast<int>(gt.size());
    parseInts(values[static_cast<size_t>(plAt)], pl, ',');
    const int64_t G = GenotypeIndex::numGenotypes(ploidy, A + 1);
    // The PL list is indexed by genotype number from here on, so a length that does not fit the
    // ploidy and the ALT count must stop the run first.
    if (static_cast<int64_t>(pl.size()) != G)
      SAMPLE_ERROR("Inconsistent PL length at %s:%u for sample %s\n", contig, event->start,
                  sampleNames[static_cast<size_t>(sampleMap[s])]);
    // Several ALTs of a record can stand for the spanning deletion. The one with the lowest
    // homozygous PL represents them in this sample, and the others earn no credit.
    int rep = stars.empty() ? 0 : stars[0];
    if (stars.size() > 1) {
      int best = pl[static_cast<size_t>(homIndex(rep, ploidy))];
      for (int x : stars) {
        const int v = pl[static_cast<size_t>(homIndex(x, ploidy))];
        if (v < best) best = v, rep = x;
      }
    }
    // The size of counts tells the index how many alleles there are, so it is set before reset.
    // next() then steps through the genotypes in PL order, in parallel with g.
    gi.counts.assign(static_cast<size_t>(A) + 1, 0);
    gi.reset(ploidy);
    int bestG = -1;
    for (int64_t g = 0; g < G; ++g) {
      if (g > 0) gi.next();
      bool counts = false, nonRef = false;
      for (int x = 1; x <= A; ++x) {
        if (gi.counts[static_cast<size_t>(x)] == 0) continue;
        const int c = codes[static_cast<size_t>(x - 1)];
        if (c > 0) counts = true;
        else if (c == 0) {
          nonRef = true;
          if (lack) counts = true;
        } else if (x == rep) {
          counts = true;
        }
      }
      // With every merged ALT already matched, NON_REF has no target, so a genotype that contains
      // it cannot win.
      if (lack == 0 && nonRef) continue;
      if (counts && pl[static_cast<size_t>(g)] < pl[0] &&
          (bestG < 0 || pl[static_cast<size_t>(g)] < pl[static_cast<size_t>(bestG)])) {
        bestG = static_cast<int>(g);
        winner = gi.counts;
      }
    }
    if (bestG < 0) continue;
    // Negative, because the winner had to be below pl[0]. An ALT gets the amount once, whether the
    // genotype carries one copy or more.
    const int64_t add = static_cast<int64_t>(pl[static_cast<size_t>(bestG)]) - pl[0];
    for (int x = 1; x <= A; ++x) {
      if (winner[static_cast<size_t>(x)] == 0) continue;
      const int c = codes[static_cast<size_t>(x - 1)];
      int target = 0;
      if (c > 0) target = c;
      else if (c == 0) target = lack;
      else if (x == rep) target = nMerged;
      if (target > 0 && target <= nMerged) scores[static_cast<size_t>(target)] += add;
    }
  }
}

// ---------------------------------------------------------------- site merge

bool GVCFtyper::Engine::mergeSite(const char* contig, int pos, std::vector<InputRecord>& records) {
  // Builds the merged REF and ALT list of one position and writes into each record the codes that
  // scoreAlleles and remapSamples read later. The steps depend on their order: breakends enter the
  // list first, REF must be fixed before other ALTs can be extended to it, the spanning deletion
  // goes last, and pruning renumbers the finished list. Returns false when the position gives no
  // record.
  const int N = static_cast<int>(records.size());
  mergedAlts.clear();
  bndHaps.clear();
  refOnly = substitution = false;

  // 1.-3. Breakend alleles, longest first, merged through their haplotypes.
  std::multimap<int, int> bnds;
  for (int i = 0; i < N; ++i) {
    InputRecord& r = records[static_cast<size_t>(i)];
    if (!r.startsAt(pos)) continue;
    for (size_t j = 0; j < r.alts.size(); ++j)
      if (isBreakend(r.alts[j])) {
        // Packs record and ALT index into one number until the breakends are sorted. With N = 3,
        // ALT 2 of record 1 gives 1 + 2*3 = 7, and 7 % 3 = 1 and 7 / 3 = 2 give them back.
        r.codes[j] = i + static_cast<int>(j) * N;
        bnds.emplace(r.alts[j].length, r.codes[j]);
      }
  }
  std::string hap;
  // Going backwards visits the longest texts first, so an allele already merged is never shorter
  // than the one being tested. The suffix comparison below relies on that to stay inside m.bases.
  for (auto it = bnds.rbegin(); it != bnds.rend(); ++it) {
    const int i = it->second % N, j = it->second / N;
    InputRecord& r = records[static_cast<size_t>(i)];
    Allele& a = r.alts[static_cast<size_t>(j)];
    hap.clear();
    int vlen = 0;
    // BNDHAP holds one comma-separated entry per ALT. A missing key or a short list leaves hap
    // empty, and the allele is then matched by its text alone.
    if (const char* v = infoValue(r.event, "BNDHAP", vlen)) {
      std::vector<Piece> parts;
      split(v, v + vlen, ',', parts);
      if (static_cast<size_t>(j) < parts.size()) hap.assign(parts[static_cast<size_t>(j)].first,
                                                            static_cast<size_t>(parts[static_cast<size_t>(j)].second));
    }
    bool merged = false;
    // The part before the bar is the haplotype sequence and the part after it a CIGAR. Without a
    // bar in both entries the pair cannot be compared.
    const size_t aBar = hap.find('|');
    for (size_t k = 0; k < mergedAlts.size() && !hap.empty(); ++k) {
      Allele& m = mergedAlts[k];
      std::string& mh = bndHaps[k];
      if (mh.empty()) continue;
      if (a.length > m.length) fatal("a.len <= b.len");
      const size_t mBar = mh.find('|');
      if (aBar == std::string::npos || mBar == std::string::npos) continue;
      const int al = a.length;
      int L = 0;
      bool right = false;
      // Both alleles end in a dot, so their bases must agree from the left: "AC." fits "ACGT.".
      // The haplotypes are then compared backwards from the bar, and L counts the equal bases.
      if (a.bases[al - 1] == '.' && m.bases[m.length - 1] == '.' &&
          memcmp(a.bases, m.bases, static_cast<size_t>(al - 1)) == 0) {
        right = true;
        while (static_cast<size_t>(L) < aBar && static_cast<size_t>(L) < mBar &&
               hap[aBar - 1 - static_cast<size_t>(L)] == mh[mBar - 1 - static_cast<size_t>(L)])
          ++L;
      } else if (a.bases[0] == '.' && m.bases[0] == '.' &&
                 memcmp(a.bases + 1, m.bases + m.length - (al - 1), static_cast<size_t>(al - 1)) == 0) {
        // Here the dot leads, so the bases were matched from the right end, and the haplotypes are
        // compared from their first base.
        while (static_cast<size_t>(L) < aBar && static_cast<size_t>(L) < mBar &&
               hap[static_cast<size_t>(L)] == mh[static_cast<size_t>(L)])
          ++L;
      } else {
        continue;
      }
      // Too short a shared stretch is not taken as the same event; the search goes on with the
      // next merged allele.
      if (L < param.bndMinMatch) continue;
      const int seqLen = static_cast<int>(mBar);
      // The merged haplotype shrinks to the part both share, so that it holds for all breakends
      // merged so far. The CIGAR has to be read from the old text before mh is overwritten.
      if (L < seqLen) {
        Cigar cig(mh.substr(mBar + 1));
        std::string seq;
        int from, to;
        if (right) {
          seq = mh.substr(static_cast<size_t>(seqLen - L), static_cast<size_t>(L));
          from = seqLen - L;
          // The allele has m.length - 1 bases besides its dot, so the last index is one less than
          // sequence plus bases. With seqLen = 10, L = 6 and m.length = 4 the range is 4 to 12.
          to = m.length + seqLen - 2;
        } else {
          seq = mh.substr(0, static_cast<size_t>(L));
          from = 0;
          to = L + m.length - 2;
        }
        cig.clipQuery(from, to);
        mh = seq + "|" + cig.toString();
      }
      // The record takes over the longer text, which lies in another record's line. The rebased
      // flag makes set() parse the event again instead of keeping that pointer.
      a = m;
      r.rebased = true;
      // Breakend codes are 0-based indexes into mergedAlts at this stage; the ALT union adds one.
      // Nothing may be removed from or put in front of the list in between.
      r.codes[static_cast<size_t>(j)] = static_cast<int>(k);
      merged = true;
      break;
    }
    if (merged) continue;
    // Unmerged: a new merged allele (one without a haplotype is a plain ALT,
    // shared by equal texts without haplotypes).
    int at = -1;
    if (hap.empty())
      for (size_t k = 0; k < mergedAlts.size(); ++k)
        if (bndHaps[k].empty() && sameText(mergedAlts[k], a.bases, a.length)) at = static_cast<int>(k);
    if (at < 0) {
      at = static_cast<int>(mergedAlts.size());
      mergedAlts.push_back(a);
      bndHaps.push_back(hap);
    }
    r.codes[static_cast<size_t>(j)] = at;
  }

  // 4. REF: the longest REF of a variant record starting here.
  int maxRef = 0, maxAny = 0;
  const InputRecord* chosen = nullptr;
  // NON_REF and the spanning deletion say nothing about a variant that starts here, so they must
  // not decide the length of REF.
  auto hasRealAlt = [](const InputRecord& r) {
    for (const Allele& a : r.alts)
      if (!isNonRef(a) && !isStar(a)) return true;
    return false;
  };
  for (const InputRecord& r : records) {
    if (!r.startsAt(pos)) continue;
    maxAny = std::max(maxAny, r.refLen);
    if (hasRealAlt(r)) maxRef = std::max(maxRef, r.refLen);
  }
  if (maxRef == 0) maxRef = maxAny;
  // There is no break, so among records with equally long REFs the last one supplies the text.
  for (const InputRecord& r : records)
    if (r.startsAt(pos) && r.refLen == maxRef && hasRealAlt(r)) chosen = &r;
  if (chosen) {
    mergedRef = Allele(chosen->ref, chosen->refLen);
  } else {
    // No variant starts here, so REF is a single base from the loaded reference window. A position
    // outside that window gives no record.
    const int64_t off = static_cast<int64_t>(pos) - refStart;
    if (off < 0 || off >= static_cast<int64_t>(refBases.size())) return false;
    mergedRef = Allele(refBases.data() + off, 1);
    maxRef = std::max(maxRef, 1);
  }
  // Keeps the target length within the text that mergedRef really has, because the extension below
  // copies from it. Blocks with a long REF come down to 1 here.
  if (maxRef > mergedRef.length) maxRef = mergedRef.length;

  // 5. ALT union. Extended texts go into one buffer sized first.
  size_t need = 0;
  for (const InputRecord& r : records) {
    if (!r.startsAt(pos)) continue;
    for (const Allele& a : r.alts)
      if (!isNonRef(a) && !isStar(a) && !isBreakend(a) && !isSymbolic(a))
        need += static_cast<size_t>(a.length) + static_cast<size_t>(std::max(0, maxRef - r.refLen));
  }
  extBuffer.resize(need);
  size_t used = 0;
  bool needStar = false;
  for (InputRecord& r : records) {
    if (r.empty()) continue;
    const bool starts = r.startsAt(pos);
    for (size_t j = 0; j < r.alts.size(); ++j) {
      Allele& a = r.alts[j];
      int& code = r.codes[j];
      if (isNonRef(a)) {
        code = 0;
      } else if (!starts) {
        // A record that began earlier covers this position. Its ALT counts as a spanning deletion
        // if it is shorter than the record's REF, and has no place here otherwise.
        if (a.length < r.refLen) {
          code = -1;
          needStar = true;
        } else {
          code = -2;
        }
      } else if (isStar(a)) {
        code = -1;
        needStar = true;
      } else if (isBreakend(a)) {
        // From the 0-based index to the allele number, in which 0 is REF.
        code += 1;
      } else {
        const char* text = a.bases;
        int len = a.length;
        // An ALT written against a shorter REF gets the missing REF bases appended, so that it
        // means the same against the merged one. With merged REF ACGT, a record with AC to A
        // becomes ACGT to AGT.
        if (!isSymbolic(a) && r.refLen < maxRef) {
          char* dst = extBuffer.data() + used;
          memcpy(dst, a.bases, static_cast<size_t>(a.length));
          const int ext = maxRef - r.refLen;
          memcpy(dst + a.length, mergedRef.bases + r.refLen, static_cast<size_t>(ext));
          text = dst;
          len = a.length + ext;
          used += static_cast<size_t>(len);
        }
        int k = -1;
        // Equal texts share one merged ALT. Breakends with a haplotype are left out, since the
        // text alone does not identify them.
        for (size_t m = 0; m < mergedAlts.size(); ++m)
          if (bndHaps[m].empty() && sameText(mergedAlts[m], text, len)) {
            k = static_cast<int>(m);
            break;
          }
        if (k < 0) {
          k = static_cast<int>(mergedAlts.size());
          mergedAlts.emplace_back(text, len);
          bndHaps.emplace_back();
          // An ALT as long as REF replaces bases without changing the length, which marks the site
          // as a substitution.
          if (len == maxRef) substitution = true;
        }
        code = k + 1;
      }
    }
  }
  // The spanning deletion is appended after all other ALTs, so code -1 can mean "the last merged
  // ALT" without a number of its own. The pruning below and remapSamples rely on that position.
  if (needStar) {
    mergedAlts.push_back(Allele::SPAN_DEL);
    bndHaps.emplace_back();
    if (!substitution) substitution = maxRef == 1;
  }
  if (mergedAlts.empty()) {
    // No ALT besides NON_REF was found. In variant mode the position is skipped; otherwise it is
    // written with NON_REF as its one ALT.
    if (emitMode == VariantCallAlgo::kEmitVariant) return false;
    mergedAlts.push_back(Allele::NON_REF);
    bndHaps.emplace_back();
    refOnly = true;
  }

  // 6. Pruning by support.
  const int cap = param.max_alt_alleles;
  const int n = static_cast<int>(mergedAlts.size());
  // A cap of 0 or less turns pruning off. The scoring goes over every sample, so it is run just
  // for sites that exceed the cap.
  if (cap > 0 && n > cap) {
    scores_.assign(static_cast<size_t>(n) + 1, 0);
    for (size_t i = 0; i < records.size(); ++i)
      records[i].scoreAlleles(contig, sampleIndexes[i], scores_, n, *samples);
    std::vector<int64_t> copy(scores_.begin() + 1, scores_.end());
    // Works on a copy because the original order ties each score to its allele. The value at index
    // cap - 1 is the weakest score that can still be kept.
    std::nth_element(copy.begin(), copy.begin() + (cap - 1), copy.end());
    const int64_t thr = copy[static_cast<size_t>(cap - 1)];
    int below = 0;
    for (int k = 1; k <= n; ++k) below += scores_[static_cast<size_t>(k)] < thr;
    // Places left for alleles exactly at the threshold, filled in allele order. Scores -50, -30,
    // 0, 0 with cap 3 give threshold 0, two below it and one tie, so ALT 3 stays and ALT 4 goes.
    int ties = cap - below;
    // Old number to new number, with -2 for a dropped allele so that the value can be written
    // straight into the codes.
    std::vector<int> renum(static_cast<size_t>(n) + 1, -2);
    int next = 0;
    for (int k = 1; k <= n; ++k) {
      const int64_t v = scores_[static_cast<size_t>(k)];
      bool keep = v < thr;
      if (v == thr) {
        keep = ties > 0;
        if (ties > 0) --ties;
      }
      if (keep) renum[static_cast<size_t>(k)] = ++next;
    }
    // Codes of -1 refer to the last ALT. If that one is dropped they must turn into -2, or they
    // would point to whichever allele is last afterwards.
    const bool lastDropped = renum[static_cast<size_t>(n)] < 0;
    for (InputRecord& r : records)
      for (int& c : r.codes) {
        if (c > 0) c = renum[static_cast<size_t>(c)];
        else if (c < 0 && lastDropped) c = -2;
      }
    size_t w = 0;
    for (int k = 1; k <= n; ++k)
      if (renum[static_cast<size_t>(k)] > 0) {
        mergedAlts[w] = mergedAlts[static_cast<size_t>(k - 1)];
        bndHaps[w] = std::move(bndHaps[static_cast<size_t>(k - 1)]);
        ++w;
      }
    mergedAlts.resize(w);
    bndHaps.resize(w);
  }
  return true;
}

// Counts the bases at the right end that REF shares with every plain ALT and that can be cut off.
// It starts at REF length minus one and can only go down, so at least one base remains in each.
// REF ACGT with ALT AGT gives 2, which leaves AC and A.
int GVCFtyper::Engine::finalTrim() const {
  int T = mergedRef.length - 1;
  for (size_t k = 0; k < mergedAlts.size() && T > 0; ++k) {
    const Allele& a = mergedAlts[k];
    // An allele without text has been removed from the site, and a spanning deletion has no bases
    // to compare; neither may limit the cut.
    if (a.length == 0 || isStar(a)) continue;
    if (isSymbolic(a) || !bndHaps[k].empty()) continue;
    // A single base cannot be shortened, so nothing can be cut from the site.
    if (a.length == 1) {
      T = 0;
      break;
    }
    T = std::min(T, a.length - 1);
    int shared = 0;
    while (shared < T && a.bases[a.length - 1 - shared] == mergedRef.bases[mergedRef.length - 1 - shared]) ++shared;
    T = shared;
  }
  return std::max(T, 0);
}

// ------------------------------------------------------------------ remapping

void remapLikelihoods(const std::vector<int>& amap, const std::vector<int>& pl, int ploidy, int inputAlleles,
                      std::vector<double>& out) {
  // Entry k of amap is the input allele that stands for merged allele k. Each merged genotype is
  // translated through it, its PL looked up, and PL turned into a log10 likelihood with the factor
  // -0.1. pl must not be empty, because its last value is the fallback for an index beyond the
  // list.
  out.clear();
  const int n = static_cast<int>(amap.size());
  if (ploidy == 2) {
    out.reserve(static_cast<size_t>(n) * (static_cast<size_t>(n) + 1) / 2);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) {
        const int a = amap[static_cast<size_t>(j)], b = amap[static_cast<size_t>(i)];
        const int lo = std::min(a, b), hi = std::max(a, b);
        // The VCF index of a diploid genotype needs the smaller allele first, and the map may
        // reverse the order. With amap 0,2,1 merged genotype 0/1 becomes input 0/2, index 0 +
        // 2*3/2 = 3.
        const size_t idx = static_cast<size_t>(lo) + static_cast<size_t>(hi) * (static_cast<size_t>(hi) + 1) / 2;
        out.push_back(idx < pl.size() ? -0.1 * pl[idx] : -0.1 * pl.back());
      }
    return;
  }
  GenotypeIndex merged, input;
  merged.counts.assign(static_cast<size_t>(n), 0);
  merged.reset(ploidy);
  input.counts.assign(static_cast<size_t>(inputAlleles), 0);
  const int64_t G = GenotypeIndex::numGenotypes(ploidy, n);
  out.reserve(static_cast<size_t>(G));
  for (int64_t g = 0; g < G; ++g) {
    if (g > 0) merged.next();
    // Cleared for every genotype, since the counts below are added up.
    std::fill(input.counts.begin(), input.counts.end(), 0);
    for (int m = 0; m < n; ++m) {
      const int c = merged.counts[static_cast<size_t>(m)];
      // Several merged alleles can map to one input allele, often NON_REF, so their copies are
      // summed rather than set.
      if (c) input.set(static_cast<size_t>(amap[static_cast<size_t>(m)]),
                       input.counts[static_cast<size_t>(amap[static_cast<size_t>(m)])] + c);
    }
    // The index is worked out once all counts are in place; reading it earlier would give a
    // different genotype.
    input.recalc();
    const size_t idx = static_cast<size_t>(std::max(input.index, 0));
    out.push_back(idx < pl.size() ? -0.1 * pl[idx] : -0.1 * pl.back());
  }
}

// Reads each sample column of this record and stores likelihoods and attributes under the merged
// allele numbers. It needs the codes from mergeSite and the same number of merged ALTs. amap is
// filled here and handed on to annotateGenotypes. The return value adds up, over the samples, the
// phred-scaled evidence against hom-ref.
double GVCFtyper::InputRecord::remapSamples(const char* contig, const std::vector<int32_t>& sampleMap,
                                            std::vector<int>& amap, int nMergedAlts,
                                            std::vector<GenotypeLikelihoods>& gls, std::vector<GenotypeAttr>& attrs,
                                            const std::vector<std::string>& sampleNames) const {
  const int A = static_cast<int>(alts.size());
  const int nM = nMergedAlts;
  const int nonRef = nonRefAllele();
  // 1. The allele map.
  Scratch& sc = scratch();
  // Merged ALTs that this record does not have start out as NON_REF, or as REF if the record has
  // no NON_REF. Its own ALTs then replace the default.
  amap.assign(static_cast<size_t>(nM) + 1, nonRef);
  amap[0] = 0;
  std::vector<int>& stars = sc.stars;
  stars.clear();
  for (int j = 0; j < A; ++j) {
    const int c = codes[static_cast<size_t>(j)];
    if (c > 0 && c <= nM) amap[static_cast<size_t>(c)] = j + 1;
    else if (c == -1) {
      // Code -1 means the last merged ALT. The first such ALT is the default, and a sample with PL
      // values may choose a better one below.
      if (stars.empty() && nM > 0) amap[static_cast<size_t>(nM)] = j + 1;
      stars.push_back(j + 1);
    }
  }
  const bool onlyNonRef = A == 1 && nonRef == 1;
  // 2. FORMAT keys.
  std::vector<Piece>& keys = sc.keys;
  std::vector<Piece>& values = sc.values;
  readFormatKeys(event, keys);
  int plAt = -1, adAt = -1, dpAt = -1, gtAt = -1, sacAt = -1, gqAt = -1, minDpAt = -1, mlAt = -1;
  std::vector<std::pair<int, char>>& other = sc.other;  // key index, type
  other.clear();
  for (size_t k = 0; k < keys.size(); ++k) {
    const char* p = keys[k].first;
    const int n = keys[k].second;
    const int ki = static_cast<int>(k);
    if (equals(p, n, "PL")) plAt = ki;
    else if (equals(p, n, "AD")) adAt = ki;
    else if (equals(p, n, "DP")) dpAt = ki;
    else if (equals(p, n, "GT")) gtAt = ki;
    else if (equals(p, n, "SAC")) sacAt = ki;
    else if (equals(p, n, "GQ")) gqAt = ki;
    else {
      if (equals(p, n, "MIN_DP")) minDpAt = ki;
      if (equals(p, n, "ML")) mlAt = ki;
      // Type 'G' marks a field with one value per genotype, which has to be reordered when
      // written. ML and MIN_DP are used here and also passed on as fields.
      other.emplace_back(ki, equals(p, n, "ML") ? 'G' : 0);
    }
  }
  auto value = [&](int at) -> const Piece* {
    // A sample may leave out trailing fields, so a key can exist without a value in this column.
    return at >= 0 && static_cast<size_t>(at) < values.size() ? &values[static_cast<size_t>(at)] : nullptr;
  };
  double total = 0;
  SampleColumns cols(event);
  const char *b, *e;
  std::vector<int>& gt = sc.gt;
  std::vector<int>& ints = sc.ints;
  std::vector<int>& conv = sc.conv;
  for (size_t s = 0; s < sampleMap.size() && cols.next(b, e); ++s) {
    const int m = sampleMap[s];
    if (m < 0) continue;
    GenotypeLikelihoods& L = gls[static_cast<size_t>(m)];
    GenotypeAttr& at = attrs[static_cast<size_t>(m)];
    const std::string& name = sampleNames[static_cast<size_t>(m)];
    L.gl.clear();
    if (e - b == 1 && b[0] == '.') {
      // Ploidy 0 marks a sample without a call, and its attributes are left untouched.
      L.ploidy = 0;
      continue;
    }
    split(b, e, ':', values);
    // Fewer values than keys are allowed, more are not: an extra value would have no key.
    if (values.size() > keys.size()) SAMPLE_ERROR("FORMAT column corrupted at %s:%u for sample %s\n", contig, event->start, name);
    // GT.
    const Piece* g = value(gtAt);
    int ploidy = 0;
    if (g) {
      const char sep = parseGT(g->first, g->second, gt);
      ploidy = gt.empty() ? 1 : static_cast<int>(gt.size());
      if (g->second > 0 && g->first[0] != '.') {
        at.counts.assign(static_cast<size_t>(nM) + 1, 0);
        conv.clear();
        for (int x : gt) {
          if (x < 0 || x > A) SAMPLE_ERROR("FORMAT column corrupted at %s:%u for sample %s\n", contig, event->start, name);
          int c = 0;
          if (x > 0) {
            const int code = codes[static_cast<size_t>(x - 1)];
            // Input alleles without a merged ALT of their own, NON_REF and dropped ones, are
            // counted as REF.
            c = code > 0 ? code : code == -1 ? nM : 0;
          }
          conv.push_back(c);
          ++at.counts[static_cast<size_t>(c)];
        }
        // The counts lose the order of the two copies, so phase keeps it: 0|1 gives 0 and 1|0
        // gives 1, judged by the merged numbers.
        if (sep == '|' && conv.size() == 2) at.phase = conv[1] < conv[0] ? 1 : 0;
      }
    }
    L.ploidy = ploidy;
    double evidence = 0;
    bool haveEvidence = false;
    // PL.
    const Piece* plv = value(plAt);
    if (plv && ploidy > 0 && !isDot(*plv)) {
      parseIntList(plv->first, plv->second, ints, ',');
      if (static_cast<int64_t>(ints.size()) != GenotypeIndex::numGenotypes(ploidy, A + 1))
        SAMPLE_ERROR("Inconsistent PL length at %s:%u for sample %s\n", contig, event->start, name);
      // With several ALTs for the spanning deletion, each sample uses the one with the lowest
      // homozygous PL. It is written into amap, so the AD and SAC lookups below read the same ALT.
      if (stars.size() > 1) {
        int best = stars[0];
        for (int x : stars)
          if (ints[static_cast<size_t>(homIndex(x, ploidy))] < ints[static_cast<size_t>(homIndex(best, ploidy))])
            best = x;
        amap[static_cast<size_t>(nM)] = best;
      }
      remapLikelihoods(amap, ints, ploidy, A + 1, L.gl);
      // The first PL belongs to hom-ref, so it is the evidence against it.
      evidence = ints[0];
      haveEvidence = true;
    }
    // GQ and the flags for GTFixer.
    const Piece* gqv = value(gqAt);
    const bool haveGQ = gqv && !isDot(*gqv);
    const int gqRead = haveGQ ? toInt(*gqv) : 30;
    if (haveGQ) at.gq = gqRead;
    // Negative values of gq are flags, not qualities. -1 and -2 mean that PL values were read or
    // that the sample is not diploid, -2 for records with NON_REF alone.
    if (!L.gl.empty() || ploidy != 2) {
      at.gq = onlyNonRef ? -2 : -1;
    } else {
      const int q = gqRead;
      if (onlyNonRef) {
        // A diploid sample without PL: -6 with a GQ and -8 without one. The likelihoods are made
        // up from GQ, with 30 if it is missing; 30 gives PL 0, 30, 300.
        at.gq = haveGQ ? -6 : -8;
        ints.assign({0, q, 10 * q});
        remapLikelihoods(amap, ints, 2, 2, L.gl);
        evidence = 0;
        haveEvidence = true;
      } else {
        // The same pair of flags for records with real ALTs, -5 with a GQ and -7 without one.
        at.gq = haveGQ ? -5 : -7;
        if (!at.counts.empty()) {
          const int n = nM + 1;
          L.gl.reserve(static_cast<size_t>(n) * (static_cast<size_t>(n) + 1) / 2);
          for (int i = 0; i < n; ++i)
            for (int j = 0; j <= i; ++j) {
              int v;
              // The called genotype gets 0, one that shares an allele with it gets q and all
              // others 10 * q. For a 0/1 call with q = 20 and two ALTs, 0/0 and 1/2 get 20 while
              // 2/2 gets 200.
              const bool same = (i == j && at.counts[static_cast<size_t>(i)] == 2) ||
                                (i != j && at.counts[static_cast<size_t>(i)] == 1 && at.counts[static_cast<size_t>(j)] == 1);
              if (same) v = 0;
              else if (at.counts[static_cast<size_t>(i)] > 0 || at.counts[static_cast<size_t>(j)] > 0) v = q;
              else v = 10 * q;
              if (i == 0 && j == 0) {
                evidence = v;
                haveEvidence = true;
              }
              L.gl.push_back(-0.1 * v);
            }
        }
      }
    }
    // ML: genotype probabilities of model inputs.
    const Piece* mlv = value(mlAt);
    if (mlv && ploidy > 0 && !isDot(*mlv)) {
      split(mlv->first, mlv->first + mlv->second, ',', sc.parts);
      const int64_t G = GenotypeIndex::numGenotypes(ploidy, A + 1);
      // One probability per genotype of the input alleles, in PL order; the walk below indexes the
      // list by that number.
      if (static_cast<int64_t>(sc.parts.size()) != G)
        SAMPLE_ERROR("Inconsistent ML length at %s:%u for sample %s\n", contig, event->start, name);
      GenotypeIndex& gi = sc.gi;
      gi.counts.assign(static_cast<size_t>(A) + 1, 0);
      gi.reset(ploidy);
      double R = 0, bestP = -1;
      int64_t bestG = -1;
      for (int64_t gg = 0; gg < G; ++gg) {
        if (gg > 0) gi.next();
        const Piece& pp = sc.parts[static_cast<size_t>(gg)];
        const double p = strtod(std::string(pp.first, static_cast<size_t>(pp.second)).c_str(), nullptr);
        if (gg == 0) R = p;
        bool dropped = false;
        // A genotype with an ALT that has no place at this site cannot be called. Its probability
        // is added to R, the share of hom-ref.
        for (int x = 1; x <= A; ++x)
          if (gi.counts[static_cast<size_t>(x)] && codes[static_cast<size_t>(x - 1)] == -2) dropped = true;
        if (dropped) {
          if (gg != 0) R += p;
          continue;
        }
        if (p > bestP) {
          bestP = p;
          bestG = gg;
          sc.winner = gi.counts;
        }
      }
      // If hom-ref wins, the probability gathered from dropped genotypes counts for it too. With
      // 0.2, 0.5, 0.3 and the ALT dropped, R = 1.
      const double P = bestG == 0 ? R : bestP;
      // The floor of 0.0001 avoids the logarithm of zero and limits GQ to 40. This replaces the
      // flag set above with a real quality.
      at.gq = sat_cast<int>(std::round(-10 * std::log10(std::max(1 - P, 0.0001))));
      // Without a GT the most probable genotype becomes the call, translated to merged numbers in
      // the same way as GT alleles.
      if (at.counts.empty() && bestG >= 0) {
        at.counts.assign(static_cast<size_t>(nM) + 1, 0);
        for (int x = 0; x <= A; ++x) {
          const int c = sc.winner[static_cast<size_t>(x)];
          if (!c) continue;
          int m = 0;
          if (x > 0) {
            const int code = codes[static_cast<size_t>(x - 1)];
            m = code > 0 ? code : code == -1 ? nM : 0;
          }
          at.counts[static_cast<size_t>(m)] += c;
        }
      }
      // A call from genotype probabilities carries no order of its copies.
      at.phase = -1;
      evidence = -10 * std::log10(std::max(R, 0.0001));
      haveEvidence = true;
    }
    // DP, then MIN_DP.
    for (int k : {dpAt, minDpAt}) {
      const Piece* v = value(k);
      if (v && !isDot(*v)) at.dp = toInt(*v);
    }
    // AD and SAC in merged order.
    const Piece* adv = value(adAt);
    if (adv && !isDot(*adv)) {
      parseIntList(adv->first, adv->second, ints, ',');
      if (static_cast<int>(ints.size()) != A + 1)
        SAMPLE_ERROR("Inconsistent AD length at %s:%u for sample %s\n", contig, event->start, name);
      at.ad.resize(static_cast<size_t>(nM) + 1);
      // Read through amap, so each merged ALT that maps to NON_REF repeats the depth of NON_REF.
      for (int k = 0; k <= nM; ++k) at.ad[static_cast<size_t>(k)] = ints[static_cast<size_t>(amap[static_cast<size_t>(k)])];
    }
    const Piece* sacv = value(sacAt);
    if (sacv && !isDot(*sacv)) {
      parseIntList(sacv->first, sacv->second, ints, ',');
      if (static_cast<int>(ints.size()) != 2 * (A + 1))
        SAMPLE_ERROR("Inconsistent SAC length at %s:%u for sample %s\n", contig, event->start, name);
      // Two values per allele, kept next to each other at 2k and 2k + 1.
      at.sac.resize(2 * (static_cast<size_t>(nM) + 1));
      for (int k = 0; k <= nM; ++k) {
        const size_t src = 2 * static_cast<size_t>(amap[static_cast<size_t>(k)]);
        at.sac[2 * static_cast<size_t>(k)] = ints[src];
        at.sac[2 * static_cast<size_t>(k) + 1] = ints[src + 1];
      }
    }
    // Every other field, for annotateGenotypes.
    for (const auto& [k, type] : other) {
      const Piece* v = value(k);
      if (!v || isDot(*v)) continue;
      // Keeps pointers to key and value, so the event's line must stay in place until
      // annotateGenotypes has run.
      at.others.push_back({keys[static_cast<size_t>(k)].first, keys[static_cast<size_t>(k)].second, type, v->first,
                           v->second});
    }
    if (haveEvidence) total += evidence;
  }
  return total;
}

// Writes the attributes gathered by remapSamples into the output record, in the order of the
// alleles still present. mergedAlts must have the positions that amap was built with: a removed
// ALT stays in the list with length 0, so indexes do not shift. Returns the sum of the known
// sample depths.
int GVCFtyper::InputRecord::annotateGenotypes(VariantContext& record, const std::vector<std::string>& sampleNames,
                                              const std::vector<int32_t>& sampleMap,
                                              const std::vector<Allele>& mergedAlts, const std::vector<int>& amap,
                                              const std::vector<GenotypeLikelihoods>& gls,
                                              std::vector<GenotypeAttr>& attrs) const {
  const size_t n = mergedAlts.size() + 1;
  Scratch& sc = scratch();
  std::vector<int>& kept = sc.kept;
  // Output number of each merged allele, with REF at 0 and -1 for a removed ALT. If ALT 1 of three
  // is removed, the others become 1 and 2.
  kept.assign(n, -1);
  int nKept = 0;
  for (size_t k = 0; k < n; ++k)
    if (k == 0 || mergedAlts[k - 1].length > 0) kept[k] = nKept++;
  int sum = 0;
  std::vector<Piece>& parts = sc.parts;
  std::string text, key;
  std::vector<int>& nums = sc.nums;
  for (size_t s = 0; s < sampleMap.size(); ++s) {
    const int m = sampleMap[s];
    if (m < 0) continue;
    GenotypeAttr& at = attrs[static_cast<size_t>(m)];
    const std::string& name = sampleNames[static_cast<size_t>(m)];
    const int ploidy = gls[static_cast<size_t>(m)].ploidy;
    if (at.dp >= 0) {
      record.setFormatInt(name, "DP", at.dp);
      // A sample with depth but no AD, as in a block, gets its whole depth on REF.
      if (at.ad.empty()) {
        at.ad.assign(n, 0);
        at.ad[0] = at.dp;
      }
      sum += at.dp;
    }
    for (size_t k = 0; k < n; ++k) {
      if (kept[k] < 0) continue;
      if (k < at.ad.size()) record.setFormatInt(name, "AD", at.ad[k]);
      if (2 * k + 1 < at.sac.size()) {
        record.setFormatInt(name, "SAC", at.sac[2 * k]);
        record.setFormatInt(name, "SAC", at.sac[2 * k + 1]);
      }
    }
    // A PGT that does not match the ploidy is left out, with its PID.
    bool dropPhase = false;
    for (const GenotypeAttr::Field& f : at.others)
      if (equals(f.key, f.keyLen, "PGT")) {
        parseIntList(f.value, f.valueLen, nums, '|');
        if (static_cast<int>(nums.size()) != ploidy) dropPhase = true;
      }
    for (const GenotypeAttr::Field& f : at.others) {
      key.assign(f.key, static_cast<size_t>(f.keyLen));
      if (f.type == 'G') {
        split(f.value, f.value + f.valueLen, ',', parts);
        if (ploidy == 2) {
          for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j <= i; ++j) {
              // Genotypes with a removed ALT are skipped, so the values left are in genotype order
              // for the alleles that remain.
              if (kept[i] < 0 || kept[j] < 0) continue;
              const int a = amap[j], b = amap[i];
              const size_t idx = static_cast<size_t>(std::min(a, b)) +
                                 static_cast<size_t>(std::max(a, b)) * (static_cast<size_t>(std::max(a, b)) + 1) / 2;
              if (idx < parts.size()) record.setFormat(name, key, "%.*s", parts[idx].second, parts[idx].first);
              else record.setFormat(name, key, "%s", ".");
            }
        } else if (ploidy == 1) {
          for (size_t k = 0; k < n; ++k) {
            if (kept[k] < 0) continue;
            const size_t idx = static_cast<size_t>(amap[k]);
            if (idx < parts.size()) record.setFormat(name, key, "%.*s", parts[idx].second, parts[idx].first);
            else record.setFormat(name, key, "%s", ".");
          }
        }
      } else if (key == "PGT" || key == "PID") {
        if (dropPhase) continue;
        if (key == "PID") {
          record.setFormat(name, key, "%.*s", f.valueLen, f.value);
          continue;
        }
        parseIntList(f.value, f.valueLen, nums, '|');
        text.clear();
        for (int v : nums) {
          // amap leads from merged to input alleles, so it is searched for the input number. With
          // amap 0,2,1 and nothing removed, PGT 0|1 becomes 0|2. An allele that is not found or
          // was removed is written as 0.
          int out = 0;
          for (size_t k = 0; k < n; ++k)
            if (amap[k] == v) {
              out = kept[k] < 0 ? 0 : kept[k];
              break;
            }
          if (!text.empty()) text += '|';
          text += std::to_string(out);
        }
        record.setFormat(name, key, "%s", text.c_str());
      } else {
        record.setFormat(name, key, "%.*s", f.valueLen, f.value);
      }
    }
  }
  return sum;
}
