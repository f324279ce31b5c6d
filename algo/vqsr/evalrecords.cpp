// Record views, genotype classes, match grades and the four stratifiers of
// VariantEvaluator.
#include <cstring>

#include "algo/vqsr/VariantEvaluator.h"

using RecordView = VariantEvaluator::RecordView;
using GenotypeClass = VariantEvaluator::GenotypeClass;

namespace {

// The text of column k of an event, "" when the line lacks it.
const char* columnText(const VCFCache::Event* e, int k) {
  // Casting k to unsigned lets one comparison reject a negative index as well as one past the last
  // column.
  return static_cast<uint32_t>(k) < e->columnCount ? e->column(k) : "";
}

// The length test runs first, so an empty text is never indexed, and "<>" alone does not count:
// "<DEL>" does, a plain base string does not.
bool isSymbolicText(const char* p, size_t n) { return n > 2 && p[0] == '<' && p[n - 1] == '>'; }

// A symbolic allele becomes a one-byte allele holding its code, so sameAllele compares codes and
// the length is 1 whatever the length of the text.
Allele codeOf(const char* p, size_t n) {
  return Allele(Allele::encodeSymbolic(p, static_cast<int>(n)), 1);
}

// Equal lengths of zero or less compare equal without touching the bases pointers.
bool sameAllele(const Allele& a, const Allele& b) {
  return a.length == b.length && (a.length <= 0 || memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0);
}

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "%d" from [p, end): optional white space, sign, digits.
bool readInt(const char*& p, const char* end, long& out) {
  // The scan runs on a copy; p and out are written only on success, so a failed read leaves the
  // caller's position unchanged.
  const char* q = p;
  while (q < end && isSpace(*q)) ++q;
  bool negative = false;
  if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
  if (q >= end || !isDigit(*q)) return false;
  long v = 0;
  while (q < end && isDigit(*q)) {
    // Once v reaches 1000000000 further digits are skipped rather than added, which stops v from
    // growing while q still moves to the end of the number.
    if (v < 1000000000L) v = v * 10 + (*q - '0');
    ++q;
  }
  out = negative ? -v : v;
  p = q;
  return true;
}

// Only the start of the sample field is read, so subfields after the genotype do not matter:
// "0/1:35" gives HET, "1|1" HOM_VAR, "0/0" HOM_REF and "1/2" HET, since the two indices differ.
GenotypeClass classOf(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
  // Tested before the numbers are read, because readInt fails on a dot. A half call such as "./1"
  // passes this line and ends as UNKNOWN.
  if (n >= 3 && p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') return VariantEvaluator::NO_CALL;
  long a = 0, b = 0;
  const char* q = p;
  // A number that fills the whole field, such as the haploid "1", has no separator to follow and
  // is UNKNOWN.
  if (!readInt(q, end, a) || q >= end) return VariantEvaluator::UNKNOWN;
  const char s = *q++;
  // The separator is checked together with the second number: in "1:23" both numbers parse, but
  // ':' makes the result UNKNOWN.
  if (!readInt(q, end, b) || (s != '/' && s != '|')) return VariantEvaluator::UNKNOWN;
  if (a != b) return VariantEvaluator::HET;
  return a != 0 ? VariantEvaluator::HOM_VAR : VariantEvaluator::HOM_REF;
}

}  // namespace

// Splits ALT once and derives alt, alleleCount and type from its entries. With REF "A" and ALT
// "G,AT" the type is SNP | INDEL = 3, alleleCount is 2 and alt is "G".
RecordView RecordView::parse(const VCFCache::Event* record, int track) {
  RecordView v;
  v.record = record;
  v.track = track;
  // The track is set before this return, so the track stratifiers can still place a pair whose
  // record is missing on one side; type and alleleCount stay 0.
  if (!record) return v;
  const char* ref = columnText(record, VCFCache::Event::kRef);
  const size_t refLen = strlen(ref);
  const char* alt = columnText(record, VCFCache::Event::kAlt);
  const size_t altLen = strlen(alt);
  v.ref = isSymbolicText(ref, refLen) ? codeOf(ref, refLen) : Allele(ref, static_cast<int32_t>(refLen));
  const char* end = alt + altLen;
  // The bound is p <= end, so a trailing comma yields one last empty entry: "T," counts two
  // alleles, and the empty one sets no type bit.
  for (const char* p = alt; altLen > 0 && p <= end;) {
    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = comma ? comma : end;
    const size_t len = static_cast<size_t>(stop - p);
    const bool dot = len == 1 && p[0] == '.';
    // Only the first entry is stored as alt; later entries act through type and alleleCount alone.
    if (p == alt) {
      if (dot || len == 0)
        v.alt = Allele(p, static_cast<int32_t>(end - p));
      else if (isSymbolicText(p, len))
        v.alt = codeOf(p, len);
      else
        v.alt = Allele(p, static_cast<int32_t>(len));
    }
    if (!dot) {
      ++v.alleleCount;
      if (len > 0) {
        const bool symbolic = isSymbolicText(p, len);
        // With equal lengths an entry identical to REF sets no bit; one differing base is a SNP,
        // several are an MNP. Any difference in length is an INDEL unless the entry is symbolic.
        if (len == refLen) {
          if (memcmp(p, ref, len) != 0) v.type |= symbolic ? SYMBOLIC : len == 1 ? SNP : MNP;
        } else {
          v.type |= symbolic ? SYMBOLIC : INDEL;
        }
      }
    }
    if (!comma) break;
    p = comma + 1;
  }
  return v;
}

// The list is cleared first, so callers can reuse one buffer across records; it stays empty for a
// null record. A "." entry is kept here although parse leaves it out of alleleCount.
void RecordView::alleleList(std::vector<Allele>& out) const {
  out.clear();
  if (!record) return;
  out.push_back(ref);
  const char* alt = columnText(record, VCFCache::Event::kAlt);
  const size_t altLen = strlen(alt);
  const char* end = alt + altLen;
  for (const char* p = alt; altLen > 0 && p <= end;) {
    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = comma ? comma : end;
    const size_t len = static_cast<size_t>(stop - p);
    if (len == 0)
      out.emplace_back(p, static_cast<int32_t>(end - p));
    else if (isSymbolicText(p, len))
      out.push_back(codeOf(p, len));
    else
      out.emplace_back(p, static_cast<int32_t>(len));
    if (!comma) break;
    p = comma + 1;
  }
}

std::vector<Allele> RecordView::alleleList() const {
  std::vector<Allele> out;
  alleleList(out);
  return out;
}

// The test is one-sided: eval A to T against comp A to T,G is concordant, while the same records
// with the sides exchanged are not, because G is then unmatched.
bool RecordView::concordant(const RecordView& comp) const {
  // With one alternate on each side the stored alleles suffice, and no list has to be built.
  if (alleleCount == 1 && comp.alleleCount == 1)
    return (sameAllele(ref, comp.ref) || sameAllele(ref, comp.alt)) &&
           (sameAllele(alt, comp.ref) || sameAllele(alt, comp.alt));
  // The buffers are kept per thread to avoid an allocation on each call, and there are two because
  // both lists are needed at once.
  thread_local std::vector<Allele> mine, theirs;
  alleleList(mine);
  comp.alleleList(theirs);
  // An empty list means that there is no comp record. An empty list on the eval side would pass
  // the loop below, so callers check the eval record first, as CompOverlap does.
  if (theirs.empty()) return false;
  for (const Allele& a : mine) {
    bool found = false;
    for (const Allele& b : theirs)
      if (sameAllele(a, b)) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

int RecordView::matchGrade(const RecordView& eval, const RecordView& comp) {
  // A record without a type bit, for example one with ALT ".", pairs with a record of any type,
  // but never at grade 2.
  if (eval.type == 0 || comp.type == 0) return 1;
  // A record that mixes real and symbolic alleles ("T C,<DEL>,<*>", as
  // merged by bcftools norm -m+) matches by its real alleles.
  auto real = [](unsigned t) { return (t & ~SYMBOLIC) != 0 ? t & ~SYMBOLIC : t; };
  // A type of SNP | SYMBOLIC = 9 reduces to 1 and pairs with a plain SNP; a purely symbolic 8
  // stays 8 and pairs with its own kind.
  if (real(eval.type) != real(comp.type)) return 0;
  return sameAllele(eval.alt, comp.alt) && sameAllele(eval.ref, comp.ref) ? 2 : 1;
}

// An empty column, "." and "PASS" count as not filtered, as does a missing record; any other text
// is a filter name.
bool RecordView::isFiltered() const {
  if (!record) return false;
  const char* f = columnText(record, VCFCache::Event::kFilter);
  const size_t n = strlen(f);
  if (n == 0) return false;
  if (n == 1) return f[0] != '.';
  if (n == 4) return memcmp(f, "PASS", 4) != 0;
  return true;
}

// The samples column holds the rest of the line, tabs included, and is split here into one class
// per sample, in file order. VariantSummary relies on that order for its groups.
void RecordView::genotypeClasses(std::vector<GenotypeClass>& out) const {
  out.clear();
  if (!record) return;
  // A line without sample columns yields one UNKNOWN rather than an empty list, so VariantSummary
  // counts it as one sample.
  if (record->columnCount <= static_cast<uint32_t>(VCFCache::Event::kSamples)) {
    out.push_back(UNKNOWN);
    return;
  }
  const char* p = record->column(VCFCache::Event::kSamples);
  const char* end = p + strlen(p);
  for (;;) {
    const char* tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
    const char* stop = tab ? tab : end;
    out.push_back(classOf(p, stop));
    if (!tab) break;
    p = tab + 1;
  }
}

std::vector<GenotypeClass> RecordView::genotypeClasses() const {
  std::vector<GenotypeClass> out;
  genotypeClasses(out);
  return out;
}

// A missing record or a missing samples column also answers true, which keeps the column access
// below in range.
bool RecordView::sitesOnly() const {
  if (!record || record->columnCount <= static_cast<uint32_t>(VCFCache::Event::kSamples)) return true;
  const char* s = record->column(VCFCache::Event::kSamples);
  return s[0] == '\0' || s[0] == '\t';
}

// ---------------------------------------------------------------- stratifiers

namespace vareval {

// The list must end with a null pointer, which stops the loop.
std::vector<std::string> makeStringList(const char* const* list) {
  std::vector<std::string> out;
  for (; *list; ++list) out.emplace_back(*list);
  return out;
}

namespace {

const char* const kNoneStates[] = {"none", nullptr};
const char* const kNoveltyStates[] = {"all", "known", "novel", nullptr};
const std::vector<std::string> kNone = makeStringList(kNoneStates);
const std::vector<std::string> kNovelty = makeStringList(kNoveltyStates);

void setOnly(std::vector<bool>& bits, size_t n, int state) {
  bits.assign(n, false);
  // A state out of range, such as track -1, leaves all bits clear; forEachCell then visits no cell
  // and the pair is not counted.
  if (state >= 0 && static_cast<size_t>(state) < n) bits[static_cast<size_t>(state)] = true;
}

// Holds a pointer to the caller's name list, which must outlive it; the comp track number is the
// index into that list.
class CompRod : public VariantEvaluator::Stratifier {
 public:
  explicit CompRod(const std::vector<std::string>* names) : names(names) {}
  const char* name() const override { return "CompRod"; }
  const std::vector<std::string>& states() const override { return *names; }
  void stratify(const VariantEvaluator::RecordPair& pair, std::vector<bool>& bits) const override {
    setOnly(bits, names->size(), pair.comp.track);
  }

 private:
  const std::vector<std::string>* names;
};

class EvalRod : public VariantEvaluator::Stratifier {
 public:
  explicit EvalRod(const std::vector<std::string>* names) : names(names) {}
  const char* name() const override { return "EvalRod"; }
  const std::vector<std::string>& states() const override { return *names; }
  void stratify(const VariantEvaluator::RecordPair& pair, std::vector<bool>& bits) const override {
    setOnly(bits, names->size(), pair.eval.track);
  }

 private:
  const std::vector<std::string>* names;
};

// Its single state is always set, so it adds a column to the report without multiplying the number
// of cells.
class JexlExpression : public VariantEvaluator::Stratifier {
 public:
  const char* name() const override { return "JexlExpression"; }
  const std::vector<std::string>& states() const override { return kNone; }
  void stratify(const VariantEvaluator::RecordPair&, std::vector<bool>& bits) const override {
    bits.assign(1, true);
  }
};

// Sets two of the three states for each pair, "all" and either "known" or "novel", so one pair is
// counted in two cells.
class Novelty : public VariantEvaluator::Stratifier {
 public:
  explicit Novelty(const std::set<int>* known) : known(known) {}
  const char* name() const override { return "Novelty"; }
  const std::vector<std::string>& states() const override { return kNovelty; }
  void stratify(const VariantEvaluator::RecordPair& pair, std::vector<bool>& bits) const override {
    bits.assign(3, true);
    const bool isKnown = pair.eval.record && pair.comp.record && known->count(pair.comp.track) != 0;
    // The indices follow kNoveltyStates: clearing 2 drops "novel", clearing 1 drops "known". A
    // pair without an eval record falls under "novel".
    bits[isKnown ? 2 : 1] = false;
  }

 private:
  const std::set<int>* known;
};

}  // namespace

std::unique_ptr<VariantEvaluator::Stratifier> makeCompRod(const std::vector<std::string>* names) {
  return std::make_unique<CompRod>(names);
}
std::unique_ptr<VariantEvaluator::Stratifier> makeEvalRod(const std::vector<std::string>* names) {
  return std::make_unique<EvalRod>(names);
}
std::unique_ptr<VariantEvaluator::Stratifier> makeJexlExpression() { return std::make_unique<JexlExpression>(); }
std::unique_ptr<VariantEvaluator::Stratifier> makeNovelty(const std::set<int>* known) {
  return std::make_unique<Novelty>(known);
}

}  // namespace vareval
