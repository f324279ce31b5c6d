/*
 * Stores a haplotype's bases, location and CIGAR, and translates the CIGAR into variant events
 * against a reference. Bases are either borrowed from the caller or owned, and ownsBases decides
 * whether copying duplicates them and whether they are freed. Events point back to their haplotype
 * and read their alternate bases from it on demand, so the haplotype must outlive them. Both event
 * getters and the printing code go through one CIGAR walk that tracks a haplotype and a reference
 * position side by side.
 */
#include "algo/assembler/Haplotype.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <new>

#include "base/saturate.h"

namespace {

// Uses malloc because releaseBases() calls free. The copy is null-terminated, and with n = 0 the
// source pointer is not read.
char* dup_bases(const char* b, size_t n) {
  char* p = static_cast<char*>(malloc(n + 1));
  if (!p) throw std::bad_alloc();
  if (n) memcpy(p, b, n);
  p[n] = 0;
  return p;
}

// Base i of h, or a non-base outside h.
inline char base_at(const Haplotype& h, long i) {
  return i >= 0 && size_t(i) < h.length ? h.bases[i] : 'N';
}

}  // namespace

// Returns an empty string when there is no haplotype or the range does not fit inside it.
std::string Event::altBases() const {
  if (!haplotype || length <= 0 || offset < 0 || size_t(offset) + size_t(length) > haplotype->length) return "";
  return std::string(haplotype->bases + offset, size_t(length));
}

// Borrows b without copying, so the buffer must live as long as this object and any copy of it.
// The const is cast away only to fit the field shared with owned bases.
Haplotype::Haplotype(const char* b, size_t n, const GenomeLoc& l, bool ref, double s, Cigar c)
    : bases(const_cast<char*>(b)), length(n), loc(l), isRef(ref), ownsBases(false), score(s), cigar(std::move(c)) {}

Haplotype::~Haplotype() { releaseBases(); }

void Haplotype::releaseBases() {
  if (ownsBases) free(bases);
  bases = nullptr;
  ownsBases = false;
}

// Owned bases are duplicated, borrowed ones share the pointer, so a copy of a borrowing haplotype
// depends on the same buffer.
Haplotype::Haplotype(const Haplotype& o)
    : bases(o.ownsBases ? dup_bases(o.bases, o.length) : o.bases),
      length(o.length),
      loc(o.loc),
      isRef(o.isRef),
      ownsBases(o.ownsBases),
      score(o.score),
      cigar(o.cigar) {}

Haplotype& Haplotype::operator=(const Haplotype& o) {
  if (this == &o) return *this;
  // Duplicated before the old bases are released, so a failed allocation leaves this object
  // unchanged.
  char* b = o.ownsBases ? dup_bases(o.bases, o.length) : o.bases;
  releaseBases();
  bases = b;
  ownsBases = o.ownsBases;
  length = o.length;
  loc = o.loc;
  isRef = o.isRef;
  score = o.score;
  cigar = o.cigar;
  return *this;
}

// b must hold stop - start bases. An empty or reversed location gives length 0.
Haplotype Haplotype::reference(const char* b, const GenomeLoc& l) {
  Cigar c;
  c.append(BAM_CMATCH, l.stop > l.start ? uint32_t(l.stop - l.start) : 0);
  return Haplotype(b, l.stop > l.start ? size_t(l.stop - l.start) : 0, l, true, 0, std::move(c));
}

// Builds one full-window haplotype per allele by replacing refLength reference bases at pos with
// the alternate bases. The results borrow from buffer, so it must outlive them and keep its size.
std::vector<Haplotype> Haplotype::givenAlleles(const Haplotype& ref, const std::vector<GivenAllele>& alleles,
                                               std::vector<char>& buffer) {
  const int64_t s = ref.loc.start, e = ref.loc.stop;
  ASM_CHECK(e - s == int64_t(ref.length));
  size_t total = 0;
  for (const GivenAllele& a : alleles) {
    ASM_CHECK(a.altLength > 0 && a.alt != nullptr);
    ASM_CHECK(a.pos >= s && int64_t(a.pos) + a.refLength <= e);
    total += a.altLength + size_t(e - s) - a.refLength;
  }
  // Sized once for all haplotypes, because growing it later would invalidate the pointers already
  // handed out.
  buffer.resize(total);
  std::vector<Haplotype> out;
  out.reserve(alleles.size());
  char* w = buffer.data();
  for (const GivenAllele& a : alleles) {
    const size_t before = size_t(a.pos - s), after = size_t(e - a.pos - a.refLength);
    const size_t n = a.altLength, r = a.refLength;
    char* b = w;
    if (before) memcpy(w, ref.bases, before);
    w += before;
    memcpy(w, a.alt, n);
    w += n;
    if (after) memcpy(w, ref.bases + before + r, after);
    w += after;
    Cigar c;
    if (n == r) {
      c.append(BAM_CMATCH, uint32_t(e - s));
    } else {
      // The shared length is matched and the difference follows as one gap. In a 100-base window,
      // replacing 3 bases at position 40 by 1 gives 41M2D57M and 98 bases.
      c.append(BAM_CMATCH, uint32_t(before + std::min(n, r)));
      if (n > r)
        c.append(BAM_CINS, uint32_t(n - r));
      else
        c.append(BAM_CDEL, uint32_t(r - n));
      c.append(BAM_CMATCH, uint32_t(after));
    }
    out.emplace_back(b, n + size_t(e - s) - r, ref.loc, false, 0, std::move(c));
  }
  return out;
}

// The caller owns the returned object, which keeps its own copy of b.
Haplotype* Haplotype::makeOwned(const char* b, size_t n, const GenomeLoc& l, bool ref, double s, const Cigar& c) {
  Haplotype* h = new Haplotype(nullptr, n, l, ref, s, c);
  h->bases = dup_bases(b, n);
  h->ownsBases = true;
  return h;
}

// Walks the CIGAR and emits events in its order. gap controls merging of mismatches, check drops
// events that touch invalid bases, and func is the name reported when a check fails.
void Haplotype::events(const Haplotype& ref, std::vector<Event>& out, int gap, bool check, const char* func) const {
  auto valid = [check](char c) { return !check || isValidBase(c); };
  long hapPos = 0;
  // Relative to the start of ref, as the haplotype may begin elsewhere in the window.
  long refPos = long(loc.start) - long(ref.loc.start);
  auto emit = [&](int32_t type, long s, long e, long off, long len) {
    Event ev;
    ev.type = type;
    ev.loc = GenomeLoc(int32_t(ref.loc.start + s), int32_t(ref.loc.start + e), ref.loc.contigName);
    ev.haplotype = this;
    ev.offset = int32_t(off);
    ev.length = int32_t(len);
    out.push_back(ev);
  };
  const size_t nops = cigar.size();
  for (size_t iC = 0; iC < nops; ++iC) {
    uint32_t op = cigar.op(iC);
    long n = long(cigar.len(iC));
    if (n == 0) continue;
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF: {
        long first = -1, last = -1;
        for (long j = 0; j < n; ++j) {
          char r = base_at(ref, refPos + j), h = base_at(*this, hapPos + j);
          // Out of range counts as no base even without the base check.
          bool inRange = refPos + j >= 0 && size_t(refPos + j) < ref.length && size_t(hapPos + j) < length;
          bool mismatch = inRange && r != h && valid(r) && valid(h);
          if (gap <= 0) {
            if (mismatch) emit(Event::SUBSTITUTION, refPos + j, refPos + j + 1, hapPos + j, 1);
            continue;
          }
          if (mismatch) {
            if (first < 0) first = j;
            // A region stays open while mismatches are at most gap apart. With gap 2, mismatches
            // at 3 and 5 form one event over 3-6, while 3 and 6 give two. Merging does not cross
            // into the next operation.
            last = j;
          } else if (first >= 0 && j - last == gap) {
            emit(Event::SUBSTITUTION, refPos + first, refPos + last + 1, hapPos + first, last - first + 1);
            first = -1;
          }
        }
        if (first >= 0)
          emit(Event::SUBSTITUTION, refPos + first, refPos + last + 1, hapPos + first, last - first + 1);
        hapPos += n;
        refPos += n;
        break;
      }
      case BAM_CINS: {
        // An insertion is reported with the reference base before it, so it needs one, and it is
        // ignored as first or last operation. In 10M2I10M the event covers reference 9-10 and
        // haplotype offset 9, length 3.
        bool ok = iC != 0 && iC != nops - 1 && refPos >= 1 && valid(base_at(ref, refPos - 1));
        for (long j = 0; ok && j < n; ++j) ok = valid(base_at(*this, hapPos + j));
        if (ok) emit(Event::INSERTION, refPos - 1, refPos, hapPos - 1, n + 1);
        hapPos += n;
        break;
      }
      case BAM_CDEL: {
        bool ok = refPos >= 1 && valid(base_at(ref, refPos - 1));
        for (long j = 0; ok && j < n; ++j) ok = valid(base_at(ref, refPos + j));
        // Anchored the same way: 10M2D10M gives reference 9-12 and one haplotype base at offset 9.
        if (ok) emit(Event::DELETION, refPos - 1, refPos + n, hapPos - 1, 1);
        refPos += n;
        break;
      }
      case BAM_CSOFT_CLIP: {
        ASM_CHECK_IN(iC == 0 || iC == cigar.size() - 1, func);
        bool leading = iC == 0;
        // The anchor is the aligned base next to the clip: the one after a leading clip, the one
        // before a trailing clip. A leading 5S at reference position 40 gives 40-41, offset 0,
        // length 6.
        long delta = leading ? 0 : -1;
        ASM_CHECK_IN(refPos + delta >= 0, func);
        bool ok = valid(base_at(ref, refPos + delta));
        for (long j = 0; ok && j < n; ++j) ok = valid(base_at(*this, hapPos + j));
        if (ok) emit(Event::END_CLIP, refPos + delta, leading ? refPos + 1 : refPos, hapPos + delta, n + 1);
        hapPos += n;
        break;
      }
      default:
        if (Cigar::consumesRead(op)) hapPos += n;
        if (Cigar::consumesRef(op)) refPos += n;
        break;
    }
  }
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& out, int gap) const {
  events(ref, out, gap, true, __PRETTY_FUNCTION__);
}

void Haplotype::getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& out, int gap) const {
  events(ref, out, gap, false, __PRETTY_FUNCTION__);
}

std::string Haplotype::toString(bool withScore) const {
  std::string s = "bases=";
  if (bases) s.append(bases, length);
  int scaled = 0;
  // Scaled to thousandths to match the printed suffix: 1.234 is shown as 1234*.001. Without
  // withScore the field reads 0.
  if (withScore) scaled = sat_cast<int>(std::round(score * 1000));
  char buf[1024];
  snprintf(buf, sizeof buf, ",len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", length, loc.toString().c_str(),
           isRef ? 't' : 'f', scaled, cigar.toString().c_str());
  s += buf;
  return s;
}

void Haplotype::printEvents(FILE* out, const Haplotype& ref, bool withScore) const {
  std::vector<Event> ev;
  // A gap of 0 lists each mismatch as its own event.
  getEvents(ref, ev, 0);
  std::string s = toString(withScore);
  s += ",events=EventMap{";
  for (const Event& e : ev) {
    s += e.loc.toString();
    s += '/';
    s += e.altBases();
    s += ',';
  }
  s += '}';
  fputs(s.c_str(), out);
}

std::string HaplotypeInfo::toString() const {
  char buf[64];
  // The score is printed as a whole number of hundred-millionths, so 0.5 appears as
  // 50000000*.00000001.
  snprintf(buf, sizeof buf, "%d", sat_cast<int>(std::round(score * 1e8)));
  std::string s = "bases=" + bases + ",";
  if (isRef) s += 'R';
  if (is_start) s += 'S';
  if (is_end) s += 'E';
  s += ",score=";
  s += buf;
  s += "*.00000001";
  return s;
}
