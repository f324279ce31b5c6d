// CollectVCMetrics: call-set metrics against dbSNP. Every call record of the
// run's intervals is counted once (by the step in which it starts) into a
// summary row and one row per sample: PASS SNPs and indels, their dbSNP
// share, Ti/Tv and insertion/deletion ratios, multiallelic SNPs, complex
// indels, filtered calls, singletons, genotype counts and the reference
// share of the allele depths at heterozygous SNPs.
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

// One row of the output. The plain counters and sums are filled per record and added across
// shards; the derived fields mean nothing until derive has run, which must come after the last
// add, because ratios cannot be summed.
struct VCMetricCounts {
  int64_t totalSnps = 0, numInDbSnp = 0, filteredSnps = 0, totalIndels = 0, filteredIndels = 0,
          numInDbSnpIndels = 0;
  // Kept as double, which changes how they print: a stream shows six significant digits by
  // default, so 1234567 appears as 1.23457e+06, while the integer counters print in full.
  double totalMultiallelicSnps = 0, numInDbSnpMultiallelic = 0, totalComplexIndels = 0,
         numInDbSnpComplexIndels = 0;
  int64_t numSingletons = 0;
  // Derived.
  int64_t novelSnps = 0;
  // A share from 0 to 1, not a percentage.
  float pctDbSnp = 0;
  double dbSnpTitv = 0, novelTitv = 0;
  int64_t novelIndels = 0;
  float pctDbSnpIndels = 0;
  double dbSnpInsDel = 0, novelInsDel = 0, snpReferenceBias = 0;
  // Sums behind the ratios.
  int64_t refDepth = 0, altDepth = 0, novelDel = 0, novelIns = 0, novelTi = 0, novelTv = 0, dbDel = 0, dbIns = 0,
          dbTi = 0, dbTv = 0;

  // Leaves the derived fields alone. A new counter has to be added here as well, or its shard
  // values are lost in the merge.
  void add(const VCMetricCounts& o) {
    totalSnps += o.totalSnps;
    numInDbSnp += o.numInDbSnp;
    filteredSnps += o.filteredSnps;
    totalIndels += o.totalIndels;
    filteredIndels += o.filteredIndels;
    numInDbSnpIndels += o.numInDbSnpIndels;
    totalMultiallelicSnps += o.totalMultiallelicSnps;
    numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
    totalComplexIndels += o.totalComplexIndels;
    numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
    numSingletons += o.numSingletons;
    refDepth += o.refDepth;
    altDepth += o.altDepth;
    novelDel += o.novelDel;
    novelIns += o.novelIns;
    novelTi += o.novelTi;
    novelTv += o.novelTv;
    dbDel += o.dbDel;
    dbIns += o.dbIns;
    dbTi += o.dbTi;
    dbTv += o.dbTv;
  }

  // A zero denominator gives 0, so five transitions without a transversion show a ratio of 0, not
  // infinity.
  static double ratio(int64_t a, int64_t b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0; }

  void derive() {
    novelSnps = totalSnps - numInDbSnp;
    novelIndels = totalIndels - numInDbSnpIndels;
    // Both counts are rounded to float before dividing, whereas the indel share below is divided
    // in double and rounded afterwards; very large counts can differ in the last digits.
    pctDbSnp = totalSnps > 0 ? static_cast<float>(numInDbSnp) / static_cast<float>(totalSnps) : 0.0f;
    pctDbSnpIndels = static_cast<float>(ratio(numInDbSnpIndels, totalIndels));
    dbSnpTitv = ratio(dbTi, dbTv);
    novelTitv = ratio(novelTi, novelTv);
    dbSnpInsDel = ratio(dbIns, dbDel);
    novelInsDel = ratio(novelIns, novelDel);
    // Reference share of all summed depth: 30 reference and 70 alternate reads give 0.3, and an
    // even balance gives 0.5.
    snpReferenceBias = ratio(refDepth, refDepth + altDepth);
  }

  // The twenty columns of the summary, in its order.
  void row(std::ostringstream& s) const {
    // The order must stay that of kSummaryTitle. No tab or newline follows the last column; the
    // caller ends the line.
    s << totalSnps << '\t' << numInDbSnp << '\t' << novelSnps << '\t' << filteredSnps << '\t'
      << static_cast<double>(pctDbSnp) << '\t' << dbSnpTitv << '\t' << novelTitv << '\t' << totalIndels << '\t'
      << novelIndels << '\t' << filteredIndels << '\t' << static_cast<double>(pctDbSnpIndels) << '\t'
      << numInDbSnpIndels << '\t' << dbSnpInsDel << '\t' << novelInsDel << '\t' << totalMultiallelicSnps << '\t'
      << numInDbSnpMultiallelic << '\t' << totalComplexIndels << '\t' << numInDbSnpComplexIndels << '\t'
      << snpReferenceBias << '\t' << numSingletons;
  }
};

// A sample's row with its genotype counts. add and derive hide the base versions and are not
// virtual, so they must be called on this type; through a base reference het, homvar and their
// ratio would be missed.
struct VCSampleMetricCounts : VCMetricCounts {
  double hetHomvarRatio = 0;
  int64_t het = 0, homvar = 0;

  void add(const VCSampleMetricCounts& o) {
    VCMetricCounts::add(o);
    het += o.het;
    homvar += o.homvar;
  }
  void derive() {
    VCMetricCounts::derive();
    hetHomvarRatio = ratio(het, homvar);
  }
};

// Zero is the state of a sample until a usable GT value is read.
enum GenotypeClass : uint8_t { kNoCall = 0, kHomRef = 1, kHomVar = 2, kHet = 3 };

// Bits, so that the alleles of a record can be joined by OR. Comparing the result with == asks
// whether all of them are of one type: a SNP beside an indel gives 1 | 2 = 3, which equals
// neither, and such a record enters no SNP or indel counter.
enum AlleleType : int { kSnp = 1, kIndel = 2, kMnp = 4, kOther = 8 };

// Column names for both files; the detail file puts two more in front.
const char kSummaryTitle[] =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS";

// One allele piece of a comma-separated column: [begin, end).
struct Piece {
  // Points into the record's own text, which is not terminated at size and must outlive the piece.
  const char* begin;
  size_t size;
  bool is(const char* text) const { return size == strlen(text) && memcmp(begin, text, size) == 0; }
};

// Gives at least one piece, even for empty text, and keeps empty pieces: "A,,T" yields three.
// Position i therefore stays allele number i + 1 of a GT value.
void splitAlleles(const char* alt, std::vector<Piece>& out) {
  out.clear();
  const char* p = alt;
  for (;;) {
    const char* c = strchr(p, ',');
    out.push_back({p, c ? static_cast<size_t>(c - p) : strlen(p)});
    if (!c) break;
    p = c + 1;
  }
}

// The type bits of one allele against REF (0 for a skipped allele).
int alleleType(const Piece& a, size_t refLength, const char* ref) {
  // A missing allele or one equal to REF adds no type bit.
  if (a.is(".") || (a.size == refLength && memcmp(a.begin, ref, refLength) == 0)) return 0;
  // An empty allele gets zero characters here instead of a read outside its text.
  const char first = a.size ? a.begin[0] : 0, last = a.size ? a.begin[a.size - 1] : 0;
  // Alleles written in angle brackets, such as <DEL>, name an event instead of spelling bases, so
  // their length must not be compared with REF.
  if (a.size > 2 && ((first == '<' && last == '>') || (first == '.' && last == '.'))) return kOther;
  if (memchr(a.begin, '[', a.size) && memchr(a.begin, ']', a.size)) return kOther;
  // By length from here on: A to G is a SNP, AC to GT an MNP, and AC to A an indel.
  if (a.size == refLength) return refLength == 1 ? kSnp : kMnp;
  return kIndel;
}

// With used given, alleles not marked in it are ignored; it must have as many entries as alts.
// Null takes all of them.
int allelesType(const std::vector<Piece>& alts, const char* ref, const std::vector<bool>* used) {
  const size_t refLength = strlen(ref);
  int type = 0;
  for (size_t i = 0; i < alts.size(); ++i)
    if (!used || (*used)[i]) type |= alleleType(alts[i], refLength, ref);
  return type;
}

// count asks this only for a single-base REF with one single-base alternate, and books false as a
// transversion.
bool isTransition(const char* ref, const Piece& alt) {
  if (strlen(ref) != 1 || alt.size != 1) return false;
  const char r = ref[0], a = alt.begin[0];
  return (r == 'A' && a == 'G') || (r == 'G' && a == 'A') || (r == 'C' && a == 'T') || (r == 'T' && a == 'C');
}

// A decimal integer at p ('.' reads as 0); p moves past it.
long readAllele(const char*& p, const char* end) {
  if (p < end && *p == '.') {
    ++p;
    return 0;
  }
  // Without a digit the result is 0 and p stays where it is, so the caller has to move on to the
  // next separator itself.
  long v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The leading decimal integer of [p, end), with an optional sign; 0 when
// there is none.
int64_t readInteger(const char* p, const char* end) {
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  // The loop's bound on v stops before another digit could overflow int64_t; further digits are
  // left unread, as is any trailing text.
  int64_t v = 0;
  while (p < end && isDigit(*p) && v < (INT64_MAX - 9) / 10) v = v * 10 + (*p++ - '0');
  return negative ? -v : v;
}

// The genotype class of a GT value [p, end).
GenotypeClass genotypeClass(const char* p, const char* end) {
  // Reads two alleles split by '/' or '|'. "0/0" is kHomRef, "1|1" kHomVar, and both "0/1" and
  // "1/2" are kHet. A lone "1" and a half call such as "1/." are kNoCall, and anything after the
  // second number is ignored.
  const size_t n = end - p;
  if (n >= 3 && p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') return kNoCall;
  if (p == end || !isDigit(*p)) return kNoCall;
  const char* q = p;
  long a = 0;
  while (q < end && isDigit(*q)) a = a * 10 + (*q++ - '0');
  if (q == end || (*q != '/' && *q != '|')) return kNoCall;
  ++q;
  if (q == end || !isDigit(*q)) return kNoCall;
  long b = 0;
  while (q < end && isDigit(*q)) b = b * 10 + (*q++ - '0');
  if (a == b) return a == 0 ? kHomRef : kHomVar;
  return kHet;
}

// The per-record scratch of one engine: no allocation per record once the
// vectors have grown.
struct RecordScratch {
  // Shared by two users: exec splits dbSNP alleles into it before it turns to the calls, and count
  // then refills it for each call.
  std::vector<Piece> alts;
  // Runs parallel to alts; the vectors below have one entry per sample.
  std::vector<bool> used;
  std::vector<GenotypeClass> classes;
  std::vector<int64_t> ad0, ad1;  // first and second AD value per sample
  std::vector<int> adCount;       // AD values per sample
};

// Owns the two loaded caches, the output files and the run totals. Engines copy the caches, count
// one shard each and return a Result, which merge adds to counts and samples; done derives the
// ratios and writes both tables.
class CollectVCMetrics : public Algo {
 public:
  class Engine;
  class Result;

  CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv);
  void init() override;
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;
  // Each call is counted by the step in which it starts, with the dbSNP
  // events that overlap the step: the tables are the same for any step.
  ReadAccess readAccess() const override { return ReadAccess::Streaming; }

  std::string vcfPath, dbsnpPath, prefix;
  MetricFile summary, detail;
  VCMetricCounts counts;
  // Filled by the constructor and copied by each engine, so they have to live until the last
  // engine is made.
  std::unique_ptr<VCFCache> vcf, dbsnp;
  // Entry s belongs to sampleNames[s], here, in the engines and in Result.
  std::vector<VCSampleMetricCounts> samples;
  std::vector<std::string> sampleNames;
};

class CollectVCMetrics::Result : public Algo::Result {
 public:
  VCMetricCounts counts;
  std::vector<VCSampleMetricCounts> samples;
};

class CollectVCMetrics::Engine : public Algo::Engine {
 public:
  // Each engine gets its own copies, because it sets the contig and advances through them for its
  // own shard. Both of the algorithm's caches must be loaded by now.
  Engine(const AlgoContext& ctx, CollectVCMetrics* algo)
      : Algo::Engine(ctx, algo), vcf(new VCFCache(*algo->vcf)), dbsnp(new VCFCache(*algo->dbsnp)) {}

  void init() override {
    Algo::Engine::init();
    vcf->setContig(ctx->shard.contig);
    dbsnp->setContig(ctx->shard.contig);
    // Totals restart with each shard, since done hands them over whole and merge adds them up.
    counts = VCMetricCounts();
    samples.assign(static_cast<CollectVCMetrics*>(algo)->sampleNames.size(), VCSampleMetricCounts());
  }

  void exec(Locus start, Locus end) override {
    regionStart = end;
    calls.clear();
    known.clear();
    vcf->advance(start, end);
    vcf->fetch(start, end, calls);
    // No call means nothing to count, so the dbSNP lookup is skipped.
    if (calls.empty()) return;
    dbsnp->advance(start, end);
    dbsnp->fetch(start, end, known);
    const Locus lower = stepLowerBound(start);
    // The type of every dbSNP event of the step, once.
    knownTypes.clear();
    for (const VCFCache::Event* d : known) {
      splitAlleles(d->column(VCFCache::Event::kAlt), scratch.alts);
      // Parallel to known. All alternates of an event count towards its type, so an event mixing
      // SNP and indel alleles equals neither kSnp nor kIndel and sets no flag below.
      knownTypes.push_back(allelesType(scratch.alts, d->column(VCFCache::Event::kRef), nullptr));
    }
    // Calls come in position order: the dbSNP events that start before a
    // call are passed once, the indels among them kept while they span.
    size_t next = 0;
    spanning.clear();
    for (const VCFCache::Event* e : calls) {
      if (e->start < 0) continue;
      const int32_t c = e->start;
      while (next < known.size() && known[next]->start < c) {
        if (knownTypes[next] == kIndel) spanning.push_back(known[next]);
        ++next;
      }
      // A call that starts below lower was counted by an earlier step.
      if (static_cast<Locus>(c) < lower) continue;
      bool snpFlag = false, indelFlag = false;
      // Looks ahead with j and leaves next in place, so a second call at the same position sees
      // the same events. Only type and start are compared, not the alleles.
      for (size_t j = next; j < known.size() && known[j]->start == c; ++j) {
        if (knownTypes[j] == kSnp) snpFlag = true;
        if (knownTypes[j] == kIndel) indelFlag = true;
      }
      // Compacts the list in place. Later calls start at c or beyond, so an indel dropped here is
      // never needed again: one that starts at 100 with end 105 still covers a call at 104, but
      // not one at 105.
      size_t kept = 0;
      for (const VCFCache::Event* d : spanning)
        if (d->end > c) spanning[kept++] = d;
      spanning.resize(kept);
      if (!spanning.empty()) indelFlag = true;
      count(*e, snpFlag, indelFlag);
    }
  }

  Algo::Result* done() override {
    auto* r = new Result;
    r->counts = counts;
    r->samples = samples;
    return r;
  }

 private:
  void count(const VCFCache::Event& e, bool snpFlag, bool indelFlag);

  std::unique_ptr<VCFCache> vcf, dbsnp;
  VCMetricCounts counts;
  std::vector<VCSampleMetricCounts> samples;
  std::vector<const VCFCache::Event*> calls, known, spanning;
  std::vector<int> knownTypes;
  RecordScratch scratch;
};

// Adds one call to the summary row and to the rows of the samples that carry it. The genotypes are
// read first, because they decide which alternates give the record its type; after that, filtered
// calls leave early and passing ones go to one branch by type. The flags say whether exec found a
// dbSNP SNP or indel there.
void CollectVCMetrics::Engine::count(const VCFCache::Event& e, bool snpFlag, bool indelFlag) {
  const char* ref = e.column(VCFCache::Event::kRef);
  splitAlleles(e.column(VCFCache::Event::kAlt), scratch.alts);
  const size_t nAlt = scratch.alts.size();
  const size_t nSamples = samples.size();
  const bool hasSamples = e.columnCount >= 8 && nSamples > 0;
  scratch.classes.assign(nSamples, kNoCall);
  scratch.ad0.assign(nSamples, 0);
  scratch.ad1.assign(nSamples, 0);
  // One value is below the two that the depth sums require, so a sample without an AD field stays
  // out of them.
  scratch.adCount.assign(nSamples, 1);
  scratch.used.assign(nAlt, false);
  bool firstHasGt = false;
  if (hasSamples) {
    for (size_t s = 0; s < nSamples; ++s) {
      VCFFieldIterator it;
      for (it.init(&e, static_cast<int>(s)); it.index >= 0; it.next()) {
        if (!it.value) continue;
        const char* v = it.value;
        const char* vend = v + it.valueLength;
        if (it.keyLength == 2 && memcmp(it.key, "GT", 2) == 0) {
          // The first sample answers for the record, as a VCF line has one FORMAT column for all
          // its samples.
          if (s == 0) firstHasGt = true;
          for (const char* p = v; p < vend;) {
            const long a = readAllele(p, vend);
            // Allele numbers start at 1 for the first alternate. REF and '.' both read as 0 and
            // mark nothing, and a number beyond the ALT list is ignored.
            if (a >= 1 && static_cast<size_t>(a) <= nAlt) scratch.used[a - 1] = true;
            while (p < vend && *p != '/' && *p != '|') ++p;
            if (p < vend) ++p;
          }
          scratch.classes[s] = genotypeClass(v, vend);
        } else if (it.keyLength == 2 && memcmp(it.key, "AD", 2) == 0) {
          int n = 0;
          // Going on while p equals vend counts an empty last value: "10,20" gives n = 2, and so
          // does "10,", whose second depth is 0. The step past vend ends the loop.
          for (const char* p = v; p <= vend; ++n) {
            const char* c = static_cast<const char*>(memchr(p, ',', vend - p));
            if (!c) c = vend;
            const int64_t d = readInteger(p, c);
            if (n == 0) scratch.ad0[s] = d;
            if (n == 1) scratch.ad1[s] = d;
            p = c + 1;
          }
          scratch.adCount[s] = n;
        }
      }
    }
  }
  // Without genotypes every alternate allele counts as used.
  const int type =
      allelesType(scratch.alts, ref, hasSamples && firstHasGt ? &scratch.used : nullptr);
  // Drops records without a real alternate in use, and records without samples, which do not reach
  // the summary row either.
  if (type == 0 || !hasSamples) return;
  bool variant = false;
  int64_t ac = 0;
  for (GenotypeClass c : scratch.classes) {
    // A sample without a call also passes this test, so only a record whose samples are all
    // kHomRef is dropped here.
    if (c != kHomRef) variant = true;
    // A kHet sample adds one even for "1/2". The sum serves only the singleton test, where one
    // "0/1" among "0/0" samples gives 1 and a lone "1/1" gives 2.
    if (c == kHet) ac += 1;
    if (c == kHomVar) ac += 2;
  }
  if (!variant) return;
  // Counts the ALT column as written, not the alleles in use. With ALT "G,AT" and only "0/1"
  // genotypes the type is kSnp but this is 3, so the call goes to the multiallelic counters.
  const size_t alleleCount = nAlt + 1;
  const char* filter = e.column(VCFCache::Event::kFilter);
  // A '.' means that no filter was applied, and is taken as passed.
  const bool pass = strcmp(filter, "PASS") == 0 || strcmp(filter, ".") == 0;
  // Applies f to the row of each sample with an alternate allele; kHomRef and kNoCall samples are
  // passed over.
  auto carriers = [&](auto&& f) {
    for (size_t s = 0; s < nSamples; ++s)
      if (scratch.classes[s] == kHet || scratch.classes[s] == kHomVar) f(samples[s]);
  };
  // A filtered call adds to these counters only, not to genotype counts, singletons or depths.
  if (!pass) {
    if (type == kSnp) {
      ++counts.filteredSnps;
      carriers([](VCSampleMetricCounts& m) { ++m.filteredSnps; });
    } else if (type == kIndel) {
      ++counts.filteredIndels;
      carriers([](VCSampleMetricCounts& m) { ++m.filteredIndels; });
    }
    return;
  }
  // Covers passing calls of any type, including the mixed and MNP ones that no branch below takes.
  for (size_t s = 0; s < nSamples; ++s) {
    if (scratch.classes[s] == kHet) ++samples[s].het;
    if (scratch.classes[s] == kHomVar) ++samples[s].homvar;
  }
  // A sum of 1 means a single kHet sample and no kHomVar one, so the loop credits one sample.
  if (ac == 1) {
    ++counts.numSingletons;
    for (size_t s = 0; s < nSamples; ++s)
      if (scratch.classes[s] == kHet) ++samples[s].numSingletons;
  }
  const Piece& alt = scratch.alts[0];
  if (type == kSnp && alleleCount == 2) {
    const bool ti = isTransition(ref, alt);
    // Takes the base type, so the same code updates the summary row and, through carriers, the
    // sample rows.
    auto snp = [&](VCMetricCounts& m) {
      ++m.totalSnps;
      if (snpFlag) {
        ++m.numInDbSnp;
        ++(ti ? m.dbTi : m.dbTv);
      } else {
        ++(ti ? m.novelTi : m.novelTv);
      }
    };
    snp(counts);
    carriers(snp);
    for (size_t s = 0; s < nSamples; ++s) {
      // Only heterozygous samples show a reference bias. The summary adds up raw depths, so deeper
      // samples weigh more: 12,8 and 10,10 give 22 / 40 = 0.55.
      if (scratch.classes[s] != kHet || scratch.adCount[s] < 2) continue;
      samples[s].refDepth += scratch.ad0[s];
      samples[s].altDepth += scratch.ad1[s];
      counts.refDepth += scratch.ad0[s];
      counts.altDepth += scratch.ad1[s];
    }
  } else if (type == kIndel) {
    const size_t refLength = strlen(ref);
    // A simple indel shares its first base and has one side of length 1: A to ATG is an insertion
    // and ATG to A a deletion, while ATG to AT is complex, as is any indel call with several
    // alternates.
    const bool simple = alleleCount == 2 && refLength > 0 && alt.size > 0 && ref[0] == alt.begin[0] &&
                        (refLength == 1 || alt.size == 1);
    // Read only for simple indels; their lengths differ, so a one-base REF means that the
    // alternate is longer.
    const bool insertion = refLength == 1;
    auto indel = [&](VCMetricCounts& m) {
      if (simple) {
        ++m.totalIndels;
        if (indelFlag) {
          ++m.numInDbSnpIndels;
          ++(insertion ? m.dbIns : m.dbDel);
        } else {
          ++(insertion ? m.novelIns : m.novelDel);
        }
      } else {
        // Complex indels stay out of totalIndels and of the insertion and deletion sums.
        m.totalComplexIndels += 1;
        if (indelFlag) m.numInDbSnpComplexIndels += 1;
      }
    };
    indel(counts);
    carriers(indel);
  } else if (type == kSnp && alleleCount > 2) {
    // Multiallelic SNPs are counted apart: they add neither to totalSnps nor to the transition and
    // transversion sums.
    auto multi = [&](VCMetricCounts& m) {
      m.totalMultiallelicSnps += 1;
      if (snpFlag) m.numInDbSnpMultiallelic += 1;
    };
    multi(counts);
    carriers(multi);
  }
}

const OptionSet::Entry kVCMetricsOptions[] = {
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"vcf", 1, 'v', "Input VCF file for analysis"},
    {nullptr, 0, 0, nullptr},
};

// The order of the checks decides which error a bad command line reports.
CollectVCMetrics::CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kVCMetricsOptions);
  // Returns with no file opened, which later makes done return at once.
  if (printHelp(opts, usageText("-r reference.fasta [driver_options]",
                                "[algo_options] --vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix")))
    return;
  // Built before parsing, since a getopt-style parser may reorder argv.
  const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
  int index = 0;
  int c;
  GenomeIndex::Param param;
  std::vector<Contig> refContigs;
  std::map<std::string, int> refByName;
  if (ctx.reference) ctx.reference->getContigs(refContigs, refByName);
  // The caches that check the contigs are the ones the run reads (each
  // index is loaded once), loaded side by side; the checks then go in the
  // order of the options.
  struct Load {
    int option;
    std::string path;
    std::future<std::unique_ptr<VCFCache>> cache;
  };
  std::vector<Load> loads;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 'd' && c != 'v') throw InvalidArgument(name + ": unknown option");
    const std::string path = optarg ? optarg : "";
    loads.push_back({c, path, {}});
    // Without a reference nothing is loaded, and the missing reference is reported further down.
    // The task captures path by value because the local string ends with this pass of the loop.
    if (ctx.reference)
      loads.back().cache = std::async(std::launch::async, [path, param] {
        return std::unique_ptr<VCFCache>(new VCFCache(path.c_str(), param));
      });
  }
  // get waits for the load and rethrows its error here, so errors appear in option order whichever
  // load ends first. When an option is repeated each file is still checked, and the last one
  // stays.
  for (Load& l : loads) {
    std::unique_ptr<VCFCache>& cache = l.option == 'd' ? dbsnp : vcf;
    cache.reset();
    if (l.cache.valid()) {
      cache = l.cache.get();
      if (!cache->checkContigs(refContigs, refByName, true))
        throw InvalidArgument(name + ": Contigs in vcf " + l.path + " are not compatible with reference");
    }
    (l.option == 'd' ? dbsnpPath : vcfPath) = l.path;
  }
  // After parsing, optind is the index of the first argument that is not an option.
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (argc - optind > 1) throw InvalidArgument(name + ": extra argument after output");
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  prefix = argv[optind];
  // Throwing after this point leaves no output behind: the destructors of the two files discard
  // their temporaries.
  summary.open(prefix + ".variant_calling_summary_metrics", name + ": ");
  detail.open(prefix + ".variant_calling_detail_metrics", name + ": ");
  for (MetricFile* f : {&summary, &detail}) {
    fputs(line.c_str(), f->stream());
    fputc('\n', f->stream());
  }
  if (dbsnpPath.empty()) throw InvalidArgument(name + ": no reference dbSNP file");
  if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
  VCFHeader header;
  // vcf is set by now: a path was given and a reference is present, so the loop above loaded it.
  vcf->readHeader(header);
  // The order of the names is the sample index that count passes to the field iterator.
  sampleNames = header.samples;
}

void CollectVCMetrics::init() {
  Algo::init();
  if (ctx->mode != Help) samples.assign(sampleNames.size(), VCSampleMetricCounts());
}

void CollectVCMetrics::merge(const Shard&, Algo::Result* result) {
  // Frees the result on each way out, also when it is of another type.
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  counts.add(r->counts);
  for (size_t s = 0; s < samples.size() && s < r->samples.size(); ++s) samples[s].add(r->samples[s]);
}

Algo::Engine* CollectVCMetrics::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

void CollectVCMetrics::done() {
  // Nothing was opened in help mode, and nothing is open after a finished run.
  if (!summary.isOpen()) return;
  // Must follow the last merge, as the ratios are taken from the complete sums.
  counts.derive();
  for (auto& s : samples) s.derive();
  std::ostringstream sum;
  sum << kSummaryTitle << '\n';
  counts.row(sum);
  // Ends the row and adds the empty line that closes a table.
  sum << "\n\n";
  std::ostringstream det;
  det << "SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t" << kSummaryTitle << '\n';
  for (size_t s = 0; s < samples.size(); ++s) {
    // These two values match the two extra titles in front of kSummaryTitle.
    det << sampleNames[s] << '\t' << samples[s].hetHomvarRatio << '\t';
    samples[s].row(det);
    det << '\n';
  }
  det << '\n';
  fputs(sum.str().c_str(), summary.stream());
  // A failed close throws, so the detail table is written only after the summary has closed
  // cleanly.
  summary.close(name);
  fputs(det.str().c_str(), detail.stream());
  detail.close(name);
  vcf.reset();
  dbsnp.reset();
}

TemplateAlgoBuilder<CollectVCMetrics> collectVCMetricsBuilder("CollectVCMetrics", "CollectVCMetrics");

}  // namespace
