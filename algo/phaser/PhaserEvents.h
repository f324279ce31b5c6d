// Variant events of the phasing code, one read's bases at the events it
// covers, the engines' sliding window of pileup counts, and the base and
// quality tables the phasing code shares.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "readdata/locus.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfcache.h"

namespace PHASER {

// 'A' 'C' 'G' 'T' -> 0..3, every other byte -> 4 (built at start-up).
struct BaseIndexTable {
  uint8_t v[256];
  BaseIndexTable();
  uint8_t operator[](uint8_t c) const { return v[c]; }
};
extern const BaseIndexTable baseIndex;
extern const char BASE_LETTERS[5];
// Entry q: 10^(min(q, 40) / 10) for q < 255; entry 255: 0 (built at start-up).
struct QualInvErrorTable {
  double v[256];
  QualInvErrorTable();
  double operator[](uint8_t q) const { return v[q]; }
};
extern const QualInvErrorTable qualInvError;

// The pieces of a genotype text cut at every character of seps: a piece
// that begins with '.' is a missing allele (-1, and *missing is set), any
// other reads as a decimal number (0 when it is none).
std::vector<int> splitGenotype(const char* text, size_t len, const char* seps, bool* missing = nullptr);
// The value of the first sample's FORMAT key (empty when the record has
// none, or no sample column); *found tells whether the key was there.
std::string sampleValue(const VCFCache::Event* e, const char* key, bool* found = nullptr);

struct SNPEvent {
  static constexpr uint8_t SOURCE_PILEUP = 1;
  static constexpr uint8_t SOURCE_VCF = 2;
  static constexpr uint8_t SOURCE_BOTH = 3;

  std::string chr;
  Locus pos = 0;
  char ref = 0;
  uint8_t source = 0;
  std::vector<char> alts;

  // A single-base record (REF one letter, every ALT one letter or ".").
  bool assignFromVcf(const VCFCache::Event* e);
};

struct INDELEvent {
  std::string chr;
  Locus pos = 0;
  std::string ref;
  std::vector<std::string> alts;

  // True for a record that is no single-base substitution (indel, multi-base
  // substitution, symbolic allele).
  bool assignFromVcf(const VCFCache::Event* e);
  std::string describe() const;
};

// True when the record's GT (cut at '/') holds exactly two different called
// alleles and the event has at most two alternatives.
bool isHetGenotype(const SNPEvent& ev, const VCFCache::Event* e);

struct ReadEvtThread {
  const Read* read = nullptr;
  const char* name = nullptr;
  Locus start = 0, end = 0;
  int32_t length = 0;
  int64_t iEvt_s = 0, iEvt_e = 0;
  std::vector<std::pair<char, uint8_t>> basequals;
};

// Fills t for read r over the ascending loci of a random-access list: the
// index range of the loci in [start, end) and one (base, quality) per locus
// of that range, ('N', 10) where the read has a deletion or skip (also at
// its end).
template <class Loci>
void fillReadEvtThread(const Read* r, const Loci& loci, ReadEvtThread& t) {
  t.read = r;
  t.name = r->name;
  t.start = r->getAlignmentStart();
  t.end = r->getAlignmentEnd();
  t.length = r->getLength();
  auto lb = [&](Locus x) {
    size_t lo = 0, hi = loci.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (static_cast<Locus>(loci[mid]) < x) lo = mid + 1; else hi = mid;
    }
    return static_cast<int64_t>(lo);
  };
  t.iEvt_s = lb(t.start);
  t.iEvt_e = lb(t.end);
  t.basequals.clear();
  if (t.iEvt_s >= t.iEvt_e) return;
  const uint8_t* bases = r->getBases();
  const uint8_t* quals = r->getQuals();
  int64_t k = t.iEvt_s;
  Read::Alignment a;
  r->beginAlignment(a, t.start, t.end, Read::SNP);
  while (k < t.iEvt_e && r->nextAlignment(a)) {
    while (k < t.iEvt_e && static_cast<Locus>(loci[k]) < a.sloc) {
      t.basequals.emplace_back('N', 10);
      ++k;
    }
    while (k < t.iEvt_e && static_cast<Locus>(loci[k]) < a.eloc) {
      const int32_t off = a.soff + static_cast<int32_t>(static_cast<Locus>(loci[k]) - a.sloc);
      if (off >= 0 && off < t.length)
        t.basequals.emplace_back(static_cast<char>(bases[off]), quals[off]);
      else
        t.basequals.emplace_back('N', 10);
      ++k;
    }
  }
  // Loci under a trailing deletion or skip.
  for (; k < t.iEvt_e; ++k) t.basequals.emplace_back('N', 10);
}

struct ReadSpan {
  Locus start = 0, end = 0;
  int32_t length = 0;
};

class ReadVariantTracker {
 public:
  ReadVariantTracker() = default;
  ReadVariantTracker(const ReadVariantTracker&) = delete;
  ReadVariantTracker& operator=(const ReadVariantTracker&) = delete;
  ~ReadVariantTracker() { clear(); }

  Locus getStart() const { return start; }
  // One past the last locus held.
  Locus getEnd() const { return start + static_cast<Locus>(depth.size()); }
  // Array k: 0..5 the counts, 6 the depth.
  void setCounts(Locus begin, Locus end, int k, const int* values);
  void advance(Locus newStart);
  void clear();

  Locus start = 0;
  std::deque<int> depth;
  std::deque<int> counts[6];
  std::deque<SNPEvent> snps;
  std::deque<INDELEvent> indels;
  std::deque<ReadSpan*> reads;
};

}  // namespace PHASER
