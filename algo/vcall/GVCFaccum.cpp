/*
 * Turns VCF or gVCF inputs into site-level records: a single input has its variant records
 * rewritten with final annotations, while several inputs are added up into segments whose INFO
 * carries intermediate sums. Those sums can be read back, so the output of a summing run can be
 * the input of another summing run or of the finalizing one. The algorithm opens and checks the
 * inputs and the output, then gives each engine its own copies of the input caches and a cloned
 * writer. An engine writes the lines of its steps to a temporary part file, which merge() adds to
 * the output. Positions are 0-based and half-open inside the code and become 1-based when printed.
 */
#include "algo/vcall/GVCFaccum.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "algo/algo/OptionSet.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/MathUtil.h"
#include "base/cmdline.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "base/strandbias.h"
#include "readdata/fahandle.h"
#include "readdata/filehandle.h"
#include "readdata/interval.h"
#include "readdata/iohandle.h"

namespace {

TemplateAlgoBuilder<GVCFaccum> builder("GVCFaccum");

const OptionSet::Entry kOptions[] = {
    {"vcf", 1, 'v', "Input VCF or gVCF file"},
    {nullptr, 0, 0, nullptr},
};

// The short keys here are the ones Event::set() reads back. init() looks for the GTC entry to
// recognize a file without NON_REF as an intermediate result, so removing it would make this
// output unusable as input.
const char kAccumulateHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Cumulative depth\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##INFO=<ID=GDP,Number=1,Type=Integer,Description=\"Cumulative GD depth\">\n"
    "##INFO=<ID=GTC,Number=3,Type=Float,Description=\"Cumulative genotype count\">\n"
    "##INFO=<ID=MQRS,Number=1,Type=Float,Description=\"Cumulative MQRankSum\">\n"
    "##INFO=<ID=MQSQ,Number=2,Type=Float,Description=\"Cumulative MQ squared\">\n"
    "##INFO=<ID=RPRS,Number=1,Type=Float,Description=\"Cumulative ReadPosRankSum\">\n"
    "##INFO=<ID=SB,Number=4,Type=Integer,Description=\"Cumulative strand bias\">\n";

// Has no GTC entry, so init() rejects a finalized file that is given as input again.
const char kFinalizeHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Cumulative depth\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"Variant Confidence/Quality by Depth\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"Phred-scaled p-value using Fisher's exact test to detect strand "
    "bias\">\n"
    "##INFO=<ID=InbreedingCoeff,Number=1,Type=Float,Description=\"Inbreeding coefficient as estimated from the "
    "genotype likelihoods per-sample when compared against the Hardy-Weinberg expectation\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS mapping quality\">\n"
    "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read "
    "mapping qualities\">\n"
    "##INFO=<ID=ReadPosRankSum,Number=1,Type=Float,Description=\"Z-score from Wilcoxon rank sum test of Alt vs. Ref "
    "read position bias\">\n"
    "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"Symmetric Odds Ratio of 2x2 contingency table to detect strand "
    "bias\">\n";


// The key is not taken to be NUL-ended, so the lengths are compared first; this also keeps "DP"
// from matching a longer key that starts with it.
bool keyIs(const char* key, int len, const char* name) {
  return static_cast<size_t>(len) == strlen(name) && memcmp(key, name, static_cast<size_t>(len)) == 0;
}

// A value of at most 127 characters as a NUL-ended text.
struct Number {
  char text[128];
  Number(const char* p, int n) {
    // A negative length counts as empty, and longer text is cut to 127 characters to leave room
    // for the NUL.
    const size_t k = std::min<size_t>(n > 0 ? static_cast<size_t>(n) : 0, sizeof text - 1);
    memcpy(text, p, k);
    text[k] = 0;
  }
};

long toLong(const char* p, int n) { return strtol(Number(p, n).text, nullptr, 10); }
double toDouble(const char* p, int n) { return strtod(Number(p, n).text, nullptr); }

// Splits p[0, m) at sep and converts each piece with a strtol-like function. A lone "." gives an
// empty list and success. An empty piece converts to 0, so "1,,3" becomes 1, 0, 3. On failure
// values holds what was read so far, so callers must not use it.
template <class T, class F>
bool parseList(const char* p, int m, std::vector<T>& values, int sep, F convert) {
  values.clear();
  if (m == 1 && p[0] == '.') return true;
  const char* end = p + m;
  for (;;) {
    const char* stop = static_cast<const char*>(memchr(p, sep, static_cast<size_t>(end - p)));
    const char* pieceEnd = stop ? stop : end;
    // Number would cut a longer piece silently and the rest of its digits would be lost, so it is
    // refused instead.
    if (pieceEnd - p >= 127) return false;
    Number piece(p, static_cast<int>(pieceEnd - p));
    char* e = nullptr;
    values.push_back(convert(piece.text, &e));
    if (*e != 0) return false;  // something other than the separator after the number
    if (!stop) return true;
    p = stop + 1;
  }
}

// The attribute has the compiler check the arguments against the format: 2 is the position of fmt,
// 3 that of the first variable argument.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  // The text did not fit the stack buffer, but n is now its exact length. The arguments are
  // started anew because the first vsnprintf used them up. The extra byte holds the NUL, which the
  // last resize drops again.
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  out.resize(at + static_cast<size_t>(n));
}

// A fixed-point number the way printf writes it, a non-number as "nan".
void appendFixed(std::string& out, const char* fmt, double v) {
  if (std::isnan(v))
    out += "nan";
  else
    appendf(out, fmt, v);
}

// A single byte below 32 is the internal code of a symbolic allele and is written as its text;
// other alleles, and codes without a text, are written as they are.
void appendAllele(std::string& out, const char* bases, size_t n) {
  if (n == 1 && static_cast<unsigned char>(bases[0]) < 32) {
    const char* t = Allele::symbolicText(static_cast<unsigned char>(bases[0]));
    if (t) {
      out += t;
      return;
    }
  }
  out.append(bases, n);
}

// Opens the INFO item key: ';' between items.
void infoKey(std::string& out, size_t infoStart, const char* key) {
  // infoStart is the length of the line before its first INFO item, so the first item gets no
  // separator even though the line already holds other columns.
  if (out.size() > infoStart) out += ';';
  out += key;
  out += '=';
}

// Adds genotype probabilities in VCF order, where genotype k/j is at j(j+1)/2 + k, to three
// counts: no alternate allele, one reference allele, no reference allele. With two alternates,
// p[0] goes to the first, p[1] and p[3] to the second, and p[2], p[4] and p[5] to the third. p
// must hold (alts+1)(alts+2)/2 values.
void addGtc(double gtc[3], const std::vector<double>& p, int alts) {
  gtc[0] += p[0];
  for (int j = 1; j <= alts; ++j) {
    const size_t base = static_cast<size_t>(j) * static_cast<size_t>(j + 1) / 2;
    gtc[1] += p[base];
    for (int k = 1; k <= j; ++k) gtc[2] += p[base + static_cast<size_t>(k)];
  }
}

// Does not return, so the code after a failed length check may index the list freely.
[[noreturn]] void malformed(const GVCFaccum::Source& from, const char* key, int keyLength,
                            const VCFCache::Event* record) {
  const std::string k(key, static_cast<size_t>(keyLength));
  throw RuntimeError(err_msg("%s: malformed %s list at %s:%u in %s\n", from.algo, k.c_str(), record->line,
                             static_cast<unsigned>(record->start + 1), from.path));
}

}  // namespace

// ---------------------------------------------------------------- lists

bool GVCFaccum::parse(const char* p, int m, std::vector<long>& values, int sep) {
  return parseList(p, m, values, sep, [](const char* t, char** e) { return strtol(t, e, 10); });
}

bool GVCFaccum::parse(const char* p, int m, std::vector<double>& values, int sep) {
  return parseList(p, m, values, sep, [](const char* t, char** e) { return strtod(t, e); });
}

// ---------------------------------------------------------------- events

GVCFaccum::Event::Event()
    : qual(positive_nan<double>()),
      mqSquareSum(positive_nan<double>()),
      mqDepth(positive_nan<double>()),
      mqRankSum(positive_nan<double>()),
      readPosRankSum(positive_nan<double>()) {}

// Must run before set() when an Event is used again: set() aborts if a record is still attached,
// and it adds to sb and gtc instead of assigning them.
void GVCFaccum::Event::reset() {
  event = nullptr;
  ref = Allele();
  alts.clear();
  kind = 0;
  dp = gdp = -1;
  for (int64_t& s : sb) s = 0;
  qual = mqSquareSum = mqDepth = mqRankSum = readPosRankSum = positive_nan<double>();
  gtc[0] = gtc[1] = gtc[2] = 0;
}

// Reads one record in two passes, first sample then INFO, and afterwards brings depths and mapping
// quality to one form for each kind of record. ivals and fvals are scratch lists of the caller.
// The record pointer is kept, so the record must outlive the use of this Event. A null record
// leaves the Event as it was.
void GVCFaccum::Event::set(const VCFCache::Event* record, std::vector<long>& ivals, std::vector<double>& fvals,
                           const Source& from) {
  if (!record) return;
  if (event) {
    fprintf(stderr, "GVCFaccum: internal assertion failed: event == 0\n");
    abort();
  }
  using E = VCFCache::Event;
  event = record;
  // The columns are offsets into the record's text, so the REF length is their difference less the
  // separator: offsets 10 and 14 give three bases.
  const uint32_t refAt = record->columns[E::kRef], altAt = record->columns[E::kAlt];
  ref = Allele(record->column(E::kRef), altAt > refAt ? static_cast<int32_t>(altAt - refAt - 1) : 0);

  const char* alt = record->column(E::kAlt);
  const size_t altLength = strlen(alt);
  if (!(altLength == 1 && alt[0] == '.') && record->columnCount >= 3) {
    const char* p = alt;
    const char* end = alt + altLength;
    for (;;) {
      const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
      const char* pieceEnd = comma ? comma : end;
      const int n = static_cast<int>(pieceEnd - p);
      // A symbolic allele with a known code shrinks to that one code, which is what the kind test
      // below, AlleleUnion::add() and appendAllele() look for.
      const char* code = n > 2 && p[0] == '<' && pieceEnd[-1] == '>' ? Allele::encodeSymbolic(p, n) : nullptr;
      if (code && code[0] != 0)
        alts.emplace_back(code, 1);
      else
        alts.emplace_back(p, n);  // bases, or a symbolic allele without a code of its own
      if (!comma) break;
      p = comma + 1;
    }
  }
  // The kind decides how the record is counted: 1 is a block whose sole alternate is NON_REF, 2 a
  // record without alternates, and 0 a variant, which may list NON_REF beside its real alleles.
  const int nalt = static_cast<int>(alts.size());
  if (nalt == 1 && alts[0].length == 1 && alts[0].bases[0] == Allele::NON_REF.bases[0])
    kind = 1;
  else if (nalt == 0)
    kind = 2;
  else
    kind = 0;

  // Sample pass: the first sample only.
  int64_t minDp = -1, gq = -1;
  const int sampleText = static_cast<int>(record->columns[E::kEnd]) - static_cast<int>(record->columns[E::kSamples]) - 1;
  if (record->columnCount >= 8 && sampleText >= 2) {
    VCFFieldIterator it;
    for (it.init(record, 0); it.index >= 0; it.next()) {
      const char* v = it.value ? it.value : "";
      const int vn = it.value ? it.valueLength : 0;
      // A missing value leaves the default in place, so later steps can tell "absent" (-1 or NaN)
      // from a real 0.
      if (vn == 1 && v[0] == '.') continue;
      if (keyIs(it.key, it.keyLength, "DP")) {
        gdp = toLong(v, vn);
      } else if (keyIs(it.key, it.keyLength, "MIN_DP")) {
        minDp = toLong(v, vn);
      } else if (keyIs(it.key, it.keyLength, "GQ")) {
        gq = toLong(v, vn);
      } else if (keyIs(it.key, it.keyLength, "PL")) {
        if (vn == 0) continue;
        if (!parse(v, vn, ivals, ',')) malformed(from, it.key, it.keyLength, record);
        // The genotype count for two chromosomes: two alternates need 3*4/2 = 6 values. A list of
        // another length, or one that is zero throughout and so favours no genotype, adds nothing
        // to the counts.
        const size_t want = static_cast<size_t>(nalt + 1) * static_cast<size_t>(nalt + 2) / 2;
        uint32_t sum = 0;
        for (long x : ivals) sum += static_cast<uint32_t>(x);
        if (ivals.size() != want || want == 0 || sum == 0) continue;
        fvals.resize(ivals.size());
        // From Phred scale to log10: a PL of 0,30,300 becomes 0,-3,-30 before it is normalized and
        // added.
        for (size_t k = 0; k < ivals.size(); ++k) fvals[k] = static_cast<double>(ivals[k]) * -0.1;
        MathUtil::normalize_log10(fvals, false, false);
        addGtc(gtc, fvals, nalt);
      } else if (keyIs(it.key, it.keyLength, "SB")) {
        if (kind != 0 || vn == 0) continue;
        if (!parse(v, vn, ivals, ',') || ivals.size() != 4) malformed(from, it.key, it.keyLength, record);
        for (int k = 0; k < 4; ++k) sb[k] += ivals[static_cast<size_t>(k)];
      }
    }
  }

  // INFO pass.
  double mq = positive_nan<double>();
  // INFO is read after the sample, so its GDP replaces a depth taken from the sample's DP. GTC and
  // SB are added to what the sample gave.
  VCFFieldIterator it;
  for (it.init(record, -1); it.index >= 0; it.next()) {
    if (!it.value) continue;
    const char* v = it.value;
    const int vn = it.valueLength;
    if (vn == 1 && v[0] == '.') continue;
    const char* k = it.key;
    const int kn = it.keyLength;
    if (keyIs(k, kn, "DP")) {
      dp = toLong(v, vn);
    } else if (keyIs(k, kn, "GDP")) {
      gdp = toLong(v, vn);
    } else if (keyIs(k, kn, "GTC")) {
      if (!parse(v, vn, fvals, ',') || fvals.size() != 3) malformed(from, k, kn, record);
      for (int j = 0; j < 3; ++j) gtc[j] += fvals[static_cast<size_t>(j)];
    } else if (kind != 0) {
      continue;
    } else if (keyIs(k, kn, "MQ")) {
      mq = toDouble(v, vn);
    } else if (keyIs(k, kn, "RAW_MQ")) {
      mqSquareSum = toDouble(v, vn);
    } else if (keyIs(k, kn, "RAW_MQandDP") || keyIs(k, kn, "MQSQ")) {
      // Sum of squares and depth come as a pair here, so the fallbacks that derive the depth from
      // DP are skipped later.
      if (!parse(v, vn, fvals, ',') || fvals.size() != 2) malformed(from, k, kn, record);
      mqSquareSum = fvals[0];
      mqDepth = fvals[1];
    } else if (keyIs(k, kn, "MQRankSum") || keyIs(k, kn, "MQRS")) {
      mqRankSum = toDouble(v, vn);
    } else if (keyIs(k, kn, "ReadPosRankSum") || keyIs(k, kn, "RPRS")) {
      readPosRankSum = toDouble(v, vn);
    } else if (keyIs(k, kn, "SB")) {
      if (!parse(v, vn, ivals, ',') || ivals.size() != 4) malformed(from, k, kn, record);
      for (int j = 0; j < 4; ++j) sb[j] += ivals[static_cast<size_t>(j)];
    }
  }

  // A record without alternates has its INFO depth moved to gdp, the field that accumulate() adds
  // for records that are not variants. This is how DP=30 on a block line from an earlier summing
  // run counts as 30 again.
  if (kind == 2) {
    const int64_t d = std::max<int64_t>(dp, 0);
    dp = 0;
    gdp = d;
  } else if (kind == 0) {
    dp = std::max<int64_t>(dp, 0);
    // A variant without a sample depth or GDP falls back on its INFO depth, so that QD still has a
    // divisor.
    if (gdp < 0) gdp = dp;
    const char* q = record->column(E::kQual);
    if (record->columnCount >= 4 && !(q[0] == '.' && q[1] == 0)) qual = strtod(q, nullptr);
    // Brings the three ways to state mapping quality to a sum of squares with its depth, because
    // such sums can be added across inputs and a root mean square cannot. MQ=60 at depth 30
    // becomes 60*60*30 = 108000 over 30. With no mapping quality at all both stay NaN and are left
    // out of later sums.
    if (std::isnan(mqDepth)) {
      if (std::isnan(mqSquareSum)) {
        if (!std::isnan(mq)) {
          mqSquareSum = mq * mq * static_cast<double>(dp);
          mqDepth = static_cast<double>(dp);
        }
      } else {
        if (dp == 0) mqSquareSum = 0;
        mqDepth = static_cast<double>(dp);
      }
    }
  } else {
    // MIN_DP, the lowest depth within the block, is preferred over its DP; with neither, the depth
    // is 0.
    gdp = minDp >= 0 ? minDp : std::max<int64_t>(gdp, 0);
    dp = 0;
    // Without PL or GTC the genotype counts are estimated from GQ: 30 gives log10 values 0, -3 and
    // -30 for the three genotypes of one alternate. A GQ of 0 or none leaves the counts at zero.
    if (gq > 0 && gtc[0] + gtc[1] + gtc[2] == 0) {
      fvals.assign({0.0, static_cast<double>(gq) / -10.0, -static_cast<double>(gq)});
      MathUtil::normalize_log10(fvals, false, false);
      addGtc(gtc, fvals, 1);
    }
  }
}

// Puts alleles of records that start at the same base on the longest REF seen so far. Both REFs
// are taken to agree over their common length. After A>G, adding ACT>A turns G into GCT and yields
// REF ACT with alternates A and GCT. The set drops duplicates and fixes the order, whatever the
// order of the inputs; NON_REF is left out.
void GVCFaccum::AlleleUnion::add(const Allele& r, const std::vector<Allele>& a) {
  const size_t L = ref.size();
  const size_t R = r.length > 0 ? static_cast<size_t>(r.length) : 0;
  auto symbolic = [](const std::string& s) { return s.size() == 1 && static_cast<unsigned char>(s[0]) < 32; };
  auto isNonRef = [](const Allele& x) { return x.length == 1 && x.bases[0] == Allele::NON_REF.bases[0]; };
  if (R > L) {
    const std::string suffix(r.bases + L, R - L);
    std::set<std::string> grown;
    // Set elements cannot be changed in place, so a new set is built. Symbolic alleles have no
    // bases and are not extended.
    for (const std::string& s : alts) grown.insert(symbolic(s) ? s : s + suffix);
    alts.swap(grown);
    ref.assign(r.bases, R);
    for (const Allele& x : a)
      if (!isNonRef(x)) alts.emplace(x.bases, static_cast<size_t>(std::max(x.length, 0)));
  } else {
    // The new record has the shorter REF, so its own alleles grow instead: with REF ACT, adding
    // A>T inserts TCT.
    const std::string suffix = R < L ? ref.substr(R) : std::string();
    for (const Allele& x : a) {
      if (isNonRef(x)) continue;
      std::string s(x.bases, static_cast<size_t>(std::max(x.length, 0)));
      if (!symbolic(s)) s += suffix;
      alts.insert(std::move(s));
    }
  }
}

// ---------------------------------------------------------------- final annotations

bool GVCFaccum::strandBias(const int64_t sb[4], double& sor, double& fs) {
  // Returns false, leaving sor and fs untouched, if there are no counts; finalInfo() then omits FS
  // and SOR.
  const int64_t sum = sb[0] + sb[1] + sb[2] + sb[3];
  if (sum <= 0) return false;
  int cell[4];
  for (int k = 0; k < 4; ++k) {
    // Large tables are scaled to a total of about 200 before the test, keeping their proportions:
    // 300,300,100,100 becomes 75,75,25,25. Totals up to 400 are used unscaled.
    if (sum > 400)
      cell[k] = sat_cast<int>(std::round(static_cast<double>(sb[k]) * 200.0 / static_cast<double>(sum)));
    else
      cell[k] = static_cast<int>(sb[k]);
    if (cell[k] < 0) return false;  // no table of counts
  }
  sor = symmetric_odds_ratio(cell[0], cell[1], cell[2], cell[3]);
  fs = fisher_strand_phred(cell[0], cell[1], cell[2], cell[3], FisherScaling::kRoundHalfAway);
  return true;
}

// Compares the heterozygote count with its Hardy-Weinberg expectation 2np(1-p), p being the
// reference allele frequency. Counts 4,4,2 give n = 10, p = 0.6, an expectation of 4.8 and f = 1 -
// 4/4.8, about 0.167. Fewer than 10 genotypes are too few and give false.
bool GVCFaccum::inbreedingCoeff(const double gtc[3], double& f) {
  const double n = gtc[0] + gtc[1] + gtc[2];
  // Written as a negation so that a NaN total is rejected as well.
  if (!(n >= 10)) return false;
  const double p = (gtc[0] + gtc[1] / 2) / n;
  f = 1 - gtc[1] / (2 * n * p * (1 - p));
  // With just one allele present both the count and its expectation are 0, and 0/0 is reported as
  // no inbreeding.
  if (std::isnan(f)) f = 0;
  return true;
}

// Appends the items in alphabetical order of their keys and omits those without data. DP is
// written unconditionally, so the INFO column is not left empty.
void GVCFaccum::finalInfo(const Event& e, std::string& out) {
  const size_t start = out.size();
  infoKey(out, start, "DP");
  appendf(out, "%ld", static_cast<long>(e.dp));
  double sor = 0, fs = 0;
  const bool sb = strandBias(e.sb, sor, fs);
  if (sb) {
    infoKey(out, start, "FS");
    appendFixed(out, "%.3f", fs);
  }
  double ic = 0;
  if (inbreedingCoeff(e.gtc, ic)) {
    infoKey(out, start, "InbreedingCoeff");
    appendFixed(out, "%.4f", ic);
  }
  if (!std::isnan(e.mqSquareSum) && !std::isnan(e.mqDepth) && e.mqDepth > 0) {
    infoKey(out, start, "MQ");
    // Undoes the sum of squares: 108000 over a depth of 30 gives 60.000.
    appendFixed(out, "%.3f", std::sqrt(e.mqSquareSum / e.mqDepth));
  }
  if (!std::isnan(e.mqRankSum)) {
    infoKey(out, start, "MQRankSum");
    appendFixed(out, "%.3f", e.mqRankSum);
  }
  // Divides by gdp, not by DP: in summed input DP also includes the depth of inputs that are
  // reference at the site. QUAL 300 over a gdp of 30 gives 10.000.
  if (e.gdp > 0 && !std::isnan(e.qual)) {
    infoKey(out, start, "QD");
    appendFixed(out, "%.3f", e.qual / static_cast<double>(e.gdp));
  }
  if (!std::isnan(e.readPosRankSum)) {
    infoKey(out, start, "ReadPosRankSum");
    appendFixed(out, "%.3f", e.readPosRankSum);
  }
  if (sb) {
    infoKey(out, start, "SOR");
    appendFixed(out, "%.3f", sor);
  }
}

// ---------------------------------------------------------------- algorithm

GVCFaccum::GVCFaccum(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  commandLine = algoCommandLine(ctx.commandLine, argc, argv, CommandLineForm::Quoted);
  OptionSet opts;
  opts.addTable(kOptions);
  // After printing help the object stays without inputs or output; init() returns early in that
  // mode.
  if (printHelp(opts, "Usage for " + name + ":\n  driver -r reference.fasta [driver_options] \\\n         --algo " + name +
                          " -v input[.g].vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n  driver -r reference.fasta "
                          "[driver_options] \\\n         --algo " + name + " [algo_options] output.vcf[.gz] input[.g].vcf[.gz] ...\n\n"))
    return;
  int index = 0;
  int c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c == 'v') {
      inputs.emplace_back(optarg);
      continue;
    }
    opts.reset();
    throw InvalidArgument(name + ": unknown option");
  }
  int pos = optind;
  opts.reset();
  if (pos >= argc) throw InvalidArgument(name + ": missing output file");
  // The first positional argument is the output and the others are inputs, placed after those
  // given with -v. A final "-" is replaced by the list read from standard input.
  output = argv[pos++];
  for (; pos < argc; ++pos) inputs.emplace_back(argv[pos]);
  if (!inputs.empty() && inputs.back() == "-") {
    inputs.pop_back();
    GVCFtyper::readInputList(stdin, inputs);
  }
  if (inputs.empty()) throw InvalidArgument(name + ": missing input vcf files");
  // The count after expanding a list picks the mode. A file named twice counts as two inputs: it
  // gives a warning, switches to summing and has its records added twice.
  mode = inputs.size() == 1 ? kFinalize : kAccumulate;
  std::map<std::string, int> seen;
  for (const std::string& p : inputs) ++seen[p];
  for (const auto& [path, count] : seen)
    if (count > 1)
      fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), path.c_str());
  if (!ctx.reference) throw InvalidArgument(name + ": Missing reference");
}

GVCFaccum::~GVCFaccum() {
  writer.reset();  // discards an output left open by a failed run
  caches.clear();
}

void GVCFaccum::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  {
    // The column line ends at INFO, so the output has no FORMAT or sample columns.
    std::string text = mode == kFinalize ? kFinalizeHeader : kAccumulateHeader;
    text += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    MemoryIOHandle in(text.data(), text.size());
    header.read(&in);
  }
  header.addCommandLine(name, commandLine);
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  // The output takes its contigs from the reference, and each input is checked against the same
  // list below.
  ctx->reference->getContigs(contigs, byName);
  header.setContigs(contigs, ctx->reference->build.empty() ? nullptr : ctx->reference->build.c_str());

  GenomeIndex::Param indexParam;
  indexParam.preset = "vcf";
  caches.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& path = inputs[i];
    caches[i] = std::make_unique<VCFCache>(path.c_str(), indexParam);
    VCFHeader h;
    caches[i]->readHeader(h);
    if (!compareVcfContigs(*caches[i], h, contigs, byName, true))
      throw InvalidArgument(name + ": contigs in vcf " + path + " are not compatible with the reference");
    int k = 0;
    // A NON_REF entry marks a gVCF, which has to be summed first. It may hold just one sample,
    // because Event::set() reads the first sample and would ignore the rest. Other files must
    // declare GTC.
    if (h.findEntry("ALT", "NON_REF", k)) {
      if (mode == kFinalize) throw InvalidArgument(name + ": direct finalization on " + path + " is not supported");
      if (h.samples.size() != 1) throw InvalidArgument(name + ": multi-sample input vcf " + path + " is not supported");
    } else {
      k = 0;
      if (!h.findEntry("INFO", "GTC", k))
        throw InvalidArgument(name + ": input vcf " + path + " is not an intermediate aggregation");
    }
  }

  writer = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
  writer->open(output.c_str());
  const auto groups = header.getContigs();
  if (!groups.empty()) writer->index->setContigs(groups.begin()->second);
  if (ctx->pool && ctx->pool->workers.size() >= 2) writer->setThreadCoop(ctx->pool);
  writer->writeHeader(header);
}

void GVCFaccum::done() {
  if (writer) {
    // Closing completes the output. The writer is dropped afterwards so that the destructor finds
    // nothing left to discard.
    writer->close();
    writer.reset();
  }
  caches.clear();
}

void GVCFaccum::merge(const Shard&, Algo::Result* result) {
  VCFPartResult::mergeInto(*writer, result);
}

Algo::Engine* GVCFaccum::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ---------------------------------------------------------------- engine

GVCFaccum::Engine::Engine(const AlgoContext& c, GVCFaccum* a)
    : Algo::Engine(c, a), mode(&a->mode), header(&a->header), outputPath(a->output) {
  // The algorithm's writer and caches exist after its init(), so engines have to be made later
  // than that. Each engine gets copies because it moves its caches to its own shard.
  if (a->writer) {
    writer.reset(a->writer->clone());
    if (c.pool && c.pool->workers.size() >= 2) writer->setThreadCoop(c.pool);
  }
  caches.resize(a->caches.size());
  sources.resize(a->caches.size());
  for (size_t i = 0; i < a->caches.size(); ++i) {
    if (a->caches[i]) caches[i] = std::make_unique<VCFCache>(*a->caches[i]);
    // These point into the algorithm's strings, so its name and inputs must stay unchanged while
    // the engine lives.
    sources[i].algo = a->name.c_str();
    sources[i].path = a->inputs[i].c_str();
  }
  events.resize(caches.size());
  used.resize(caches.size());
  cursor.resize(caches.size());
}

GVCFaccum::Engine::~Engine() {
  // The writer goes first, so the part file is no longer in use by it when it is unlinked.
  writer.reset();
  if (!partPath.empty()) unlink(partPath.c_str());
}

void GVCFaccum::Engine::init() {
  Algo::Engine::init();
  if (writer) {
    // Each shard has its own temporary file, which lets engines write at the same time and merge()
    // combine the parts afterwards.
    partPath = tempfile(outputPath, 0);
    writer->open(partPath.c_str());
    writer->beginContig(ctx->shard.contig);
  }
  for (auto& c : caches)
    if (c) c->setContig(ctx->shard.contig);
}

void GVCFaccum::Engine::exec(Locus begin, Locus end) {
  regionStart = end;
  if (*mode == kFinalize)
    finalize(begin, end);
  else
    accumulate(begin, end);
}

Algo::Result* GVCFaccum::Engine::done() {
  if (!writer) return nullptr;
  return VCFPartResult::finish(*writer, partPath);
}

void GVCFaccum::Engine::writeLine(uint32_t begin, uint32_t end) {
  if (!writer) return;
  if (!writer->appendRecord(line.data(), line.size(), begin, end))
    throw RuntimeError(algo->name + ": failed to write to temp file " + partPath + ", " + writer->fp->error_text());
}

// Returns the first record start in [end, limit) over the inputs, or limit if there is none. It
// looks ahead in growing ranges instead of loading everything up to a distant limit: after a step
// of 1000 bases it tries 4096 past the end, then 16384, then 65536.
Locus GVCFaccum::Engine::nextStart(Locus begin, Locus end, Locus limit) {
  uint64_t span = std::max<uint64_t>(uint64_t{end} - begin, 4096);
  for (;;) {
    // Added in 64 bits, because end + span could overflow a Locus before the limit caps it.
    const Locus hi = static_cast<Locus>(std::min<uint64_t>(uint64_t{end} + span, limit));
    Locus best = limit;
    for (auto& c : caches) {
      if (!c) continue;
      c->advance(begin, hi);
      auto at = std::partition_point(c->events.begin(), c->events.end(),
                                     [&](const VCFCache::Event& e) { return e.first() < end; });
      if (at != c->events.end() && at->first() < best) best = at->first();
    }
    // A start below hi is final, since each cache has been loaded up to hi; otherwise the search
    // goes on until it reaches the limit.
    if (best < hi || hi >= limit) return std::min(best, limit);
    span *= 4;
  }
}

// Cuts the step at the start and end of each record and sums the inputs for the segments between.
// Blocks [100,200) and [150,250) from two inputs give 100-150 with one, 150-200 with both and
// 200-250 with the other. A segment belongs to the step in which it starts, even if it ends in a
// later one.
void GVCFaccum::Engine::accumulate(Locus begin, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* accumulateCounter = ResourceProfiler::counter("accumulate");
  const size_t n = caches.size();
  bounds.clear();
  // Records that end right at begin are read too: their ends can start a
  // segment of this step.
  const Locus lo = begin > 0 ? begin - 1 : 0;
  {
    ResourceProfiler::Timer timer(fetchCounter);
    for (size_t i = 0; i < n; ++i) {
      used[i] = 0;
      cursor[i] = 0;
      if (!caches[i]) continue;
      caches[i]->advance(lo, end);
      fetched.clear();
      caches[i]->fetch(lo, end, fetched);
      std::vector<Event>& ev = events[i];
      // The list grows but is not shrunk, to reuse its storage; used[i] tells how many entries
      // belong to this step.
      if (ev.size() < fetched.size()) ev.resize(fetched.size());
      for (size_t k = 0; k < fetched.size(); ++k) {
        ev[k].reset();
        ev[k].set(fetched[k], ivals, fvals, sources[i]);
        bounds.push_back(fetched[k]->first());
        bounds.push_back(fetched[k]->last());
      }
      used[i] = fetched.size();
    }
  }
  ResourceProfiler::Timer timer(accumulateCounter);
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  const char* contig = ctx->shard.contig;

  // Bounds before begin come from records reaching in from the left; their segments were written
  // by an earlier step.
  for (size_t b = std::lower_bound(bounds.begin(), bounds.end(), begin) - bounds.begin();
       b < bounds.size() && bounds[b] < end; ++b) {
    const Locus loc = bounds[b];
    // Sums of the segment that starts here.
    int64_t vDp = 0, vGdp = 0, bDp = 0, vSb[4] = {0, 0, 0, 0};
    double vQual = 0, vGtc[3] = {0, 0, 0}, bGtc[3] = {0, 0, 0}, mqSum = 0, mqDepth = 0;
    bool covered = false;
    mqrs.clear();
    rprs.clear();
    u.reset();
    for (size_t i = 0; i < n; ++i) {
      const std::vector<Event>& ev = events[i];
      // Skips records that have ended. Since loc rises from segment to segment, the cursor has no
      // need to go back.
      size_t& k0 = cursor[i];
      while (k0 < used[i] && ev[k0].event->last() <= loc) ++k0;
      for (size_t k = k0; k < used[i]; ++k) {
        const Event& e = ev[k];
        // Records are ordered by start, so the later ones start after loc too. Ends have no such
        // order, which is why the next line still tests them.
        if (e.event->first() > loc) break;
        if (e.event->last() <= loc) continue;
        covered = true;
        if (e.kind == 0) {
          if (e.event->first() != loc) continue;  // started earlier: nothing
          vDp += e.dp;
          vGdp += e.gdp;
          if (!std::isnan(e.qual)) vQual += e.qual;
          for (int j = 0; j < 3; ++j) vGtc[j] += e.gtc[j];
          if (!std::isnan(e.mqDepth)) {
            mqDepth += e.mqDepth;
            if (!std::isnan(e.mqSquareSum)) mqSum += e.mqSquareSum;
          }
          if (!std::isnan(e.mqRankSum)) mqrs.push_back(e.mqRankSum);
          if (!std::isnan(e.readPosRankSum)) rprs.push_back(e.readPosRankSum);
          for (int j = 0; j < 4; ++j) vSb[j] += e.sb[j];
          u.add(e.ref, e.alts);
        } else {
          // An input that is reference here counts towards both the variant line and the block:
          // its genotype and depth are part of the cohort at a variant site too. It is kept out of
          // vGdp, so that QD divides by the depth of inputs with a variant record.
          for (int j = 0; j < 3; ++j) {
            vGtc[j] += e.gtc[j];
            bGtc[j] += e.gtc[j];
          }
          vDp += e.gdp;
          bDp += e.gdp;
        }
      }
    }
    // No record covers this stretch, so the gap stays without a line instead of appearing as a
    // block of depth 0.
    if (!covered) continue;
    Locus segEnd = b + 1 < bounds.size() ? bounds[b + 1] : kLocusMax;
    // Records that start at or after the step's end may cut the segment.
    if (segEnd > end) segEnd = nextStart(lo, end, segEnd);

    Locus blockStart = loc;
    // A REF was collected, so at least one variant starts at loc and gets a line of its own.
    if (!u.ref.empty()) {
      line.clear();
      line += contig;
      appendf(line, "\t%u\t.\t", loc + 1);
      line += u.ref;
      line += '\t';
      if (u.alts.empty()) line += '.';
      bool firstAlt = true;
      for (const std::string& a : u.alts) {
        if (!firstAlt) line += ',';
        firstAlt = false;
        appendAllele(line, a.data(), a.size());
      }
      line += '\t';
      appendFixed(line, "%4.2f", vQual);
      line += "\t.\t";
      const size_t info = line.size();
      if (vDp > 0) {
        infoKey(line, info, "DP");
        appendf(line, "%ld", static_cast<long>(vDp));
      }
      if (vGdp > 0) {
        infoKey(line, info, "GDP");
        appendf(line, "%ld", static_cast<long>(vGdp));
      }
      if (vGtc[0] + vGtc[1] + vGtc[2] > 0) {
        infoKey(line, info, "GTC");
        appendf(line, "%.3f,%.3f,%.3f", vGtc[0], vGtc[1], vGtc[2]);
      }
      if (!mqrs.empty()) {
        std::sort(mqrs.begin(), mqrs.end());
        infoKey(line, info, "MQRS");
        // The median, or the upper of the two middle values for an even count: of -1, 0.5, 2 and 3
        // it is 2. The list must be sorted first.
        appendFixed(line, "%.3f", mqrs[mqrs.size() / 2]);
      }
      if (mqDepth > 0) {
        infoKey(line, info, "MQSQ");
        appendFixed(line, "%.3f", mqSum);
        line += ',';
        appendFixed(line, "%.3f", mqDepth);
      }
      if (!rprs.empty()) {
        std::sort(rprs.begin(), rprs.end());
        infoKey(line, info, "RPRS");
        appendFixed(line, "%.3f", rprs[rprs.size() / 2]);
      }
      if (vSb[0] + vSb[1] + vSb[2] + vSb[3] > 0) {
        infoKey(line, info, "SB");
        appendf(line, "%ld,%ld,%ld,%ld", static_cast<long>(vSb[0]), static_cast<long>(vSb[1]),
                static_cast<long>(vSb[2]), static_cast<long>(vSb[3]));
      }
      if (line.size() == info) line += '.';
      line += '\n';
      // The merged REF is the longest one, so this end covers each variant merged into the line.
      const Locus vEnd = static_cast<Locus>(std::min<uint64_t>(uint64_t{loc} + u.ref.size(), kLocusMax));
      writeLine(loc, vEnd);
      segEnd = std::min(segEnd, vEnd);
      // The first base is taken by the variant line and the block covers the rest. A REF of three
      // bases at 100 leaves [101,103), if no other record cuts it; a single-base REF leaves
      // nothing.
      blockStart = loc + 1;
    }
    if (blockStart < segEnd) {
      line.clear();
      line += contig;
      // [100,150) is printed as position 101 with END=150, since a half-open 0-based end equals
      // the inclusive 1-based one. The "." as ALT makes Event::set() treat the line as kind 2 when
      // it is read back.
      appendf(line, "\t%u\t.\t.\t.\t.\t.\tEND=%u", blockStart + 1, segEnd);
      if (bDp > 0) appendf(line, ";DP=%ld", static_cast<long>(bDp));
      if (bGtc[0] + bGtc[1] + bGtc[2] > 0) appendf(line, ";GTC=%.3f,%.3f,%.3f", bGtc[0], bGtc[1], bGtc[2]);
      line += '\n';
      writeLine(blockStart, segEnd);
    }
  }
}

void GVCFaccum::Engine::finalize(Locus begin, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* finalizeCounter = ResourceProfiler::counter("finalize");
  if (caches.empty() || !caches[0]) return;
  VCFCache& cache = *caches[0];
  {
    ResourceProfiler::Timer timer(fetchCounter);
    cache.advance(begin, end);
    fetched.clear();
    cache.fetch(begin, end, fetched);
  }
  ResourceProfiler::Timer timer(finalizeCounter);
  // One Event serves all records of the step in turn, hence the reset before each set().
  if (events[0].empty()) events[0].resize(1);
  Event& e = events[0][0];
  using E = VCFCache::Event;
  for (const VCFCache::Event* r : fetched) {
    // A record reaching in from the left was written by the step in which it starts; taking it
    // here would write it twice.
    if (r->first() < begin) continue;
    const char* alt = r->column(E::kAlt);
    // Records without an alternate, such as the blocks of a summing run, do not reach the final
    // output.
    if (r->columnCount < 3 || (alt[0] == '.' && alt[1] == 0)) continue;
    e.reset();
    e.set(r, ivals, fvals, sources[0]);
    line.clear();
    line += ctx->shard.contig;
    appendf(line, "\t%u\t.\t", r->first() + 1);
    line.append(e.ref.bases, static_cast<size_t>(std::max(e.ref.length, 0)));
    line += '\t';
    for (size_t k = 0; k < e.alts.size(); ++k) {
      if (k) line += ',';
      appendAllele(line, e.alts[k].bases, static_cast<size_t>(std::max(e.alts[k].length, 0)));
    }
    line += '\t';
    // A missing quality stays "." here, whereas accumulate() writes the sum 0.00 if no input had
    // one.
    if (std::isnan(e.qual))
      line += '.';
    else
      appendf(line, "%4.2f", e.qual);
    line += "\t.\t";
    finalInfo(e, line);
    line += '\n';
    writeLine(r->first(), r->last());
  }
}
