// DNAModelData: feature table, model feature selections, feature records,
// categorical codes, mirrored records and neighbour features.
#include "algo/vmodel/DNAModelData.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/exception.h"
#include "base/saturate.h"
#include "base/strandbias.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantexpression.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfheader.h"

namespace {

// A name's position here is the slot that featureVector fills, so QUAL is slot 0 and DB_present,
// the last, is slot 81. Inserting or moving a name without the same change in featureVector feeds
// a model the wrong column and raises no error.
const char* const kTable[DNAModelData::kFeatureCount] = {
    "QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist", "AC",
    "DB", "REF", "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP", "DPdiffratio",
    "AD_1_r", "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP", "MQ_by_NBQ", "MQRS_by_DP",
    "UDP_r", "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff", "PL_02_diff", "PL_23_diff_DP",
    "PL_13_diff_DP", "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean", "mq_diff_mean", "qual_prev_diff_r",
    "qual_after_diff_r", "UDP_diff", "GC", "NB_20", "NB_100", "NB_200", "NB_1000", "NB_QUAL_MEAN_100",
    "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000", "NB_MQ_MEAN_100", "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000",
    "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200", "NB_NBQ_MEAN_1000", "NB_GQ_MEAN_100", "NB_GQ_MEAN_200",
    "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100", "NB_ReadPosEndDist_MEAN_200", "NB_ReadPosEndDist_MEAN_1000",
    "NB_AD_diff_DP_MEAN_100", "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000", "REF_ALT_inter",
    "AC_MLEAF_inter", "RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU", "RPA_0", "RPA_1_d", "RPA_2_d", "DB_present"};

std::vector<std::string> make_base_features() {
  static const std::set<std::string> left = {"MQ0",    "GC",     "REF_ALT_inter", "AC_MLEAF_inter", "RU_A_r",
                                             "RU_C_r", "RU_G_r", "RU_T_r",        "RU",             "RPA_0",
                                             "RPA_1_d", "RPA_2_d", "DB_present"};
  std::vector<std::string> v;
  // Names found in left are dropped and the others keep their table order.
  for (const char* n : kTable)
    if (!left.count(n)) v.push_back(n);
  return v;
}

const char kBases[4] = {'A', 'C', 'G', 'T'};

// Words of one to three bases that are not one base repeated, in text order.
std::vector<std::string> sequence_words() {
  std::vector<std::string> all;
  for (char x : kBases) {
    all.push_back(std::string(1, x));
    for (char y : kBases) {
      all.push_back(std::string{x, y});
      for (char z : kBases) all.push_back(std::string{x, y, z});
    }
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  for (const std::string& w : all) {
    bool same = true;
    for (char c : w) same = same && c == w[0];
    // Drops words such as AA and AAA but keeps A: of the 4 + 16 + 64 = 84 words built, 76 stay.
    if (w.size() > 1 && same) continue;
    out.push_back(w);
  }
  return out;
}

std::vector<std::string> ref_alt_words() {
  std::vector<std::string> out;
  // Also leaves out the 12 words shaped like ACA, whose outer bases are equal and whose middle
  // base differs; 64 words and "multi" remain.
  for (const std::string& w : sequence_words())
    if (!(w.size() == 3 && w[0] == w[2] && w[1] != w[0])) out.push_back(w);
  out.push_back("multi");
  return out;
}

std::vector<std::string> ru_words() {
  // The numbers are repeat unit lengths 4 to 14 as text, in text order ("10" before "4"). With the
  // empty unit, the words of up to three bases and "multi", they mirror the categories that
  // encodeRecord builds for RU, so both must change together.
  std::vector<std::string> out = {"", "10", "11", "12", "13", "14", "4", "5", "6", "7", "8", "9"};
  for (const std::string& w : sequence_words()) out.push_back(w);
  out.push_back("multi");
  return out;
}

std::vector<std::string> snp_alt_words() {
  std::vector<std::string> out;
  for (char x : kBases) {
    out.push_back(std::string(1, x));
    // Both orders of a pair are listed ("C,T" and "T,C"), because mirrorRecord swaps the two ALT
    // alleles of a record. This gives 4 single bases and 12 pairs.
    for (char y : kBases)
      if (y != x) out.push_back(std::string{x, ',', y});
  }
  return out;
}

std::vector<std::string> snp_ref_alt_words() {
  std::vector<std::string> out;
  for (char x : kBases)
    for (char y : kBases) {
      // Yields 12 entries like "A_C" and 24 like "A_C,G", the form that encodeRecord joins from
      // REF and ALT; the REF base does not occur among the ALT bases.
      if (y == x) continue;
      out.push_back(std::string{x, '_', y});
      for (char z : kBases)
        if (z != x && z != y) out.push_back(std::string{x, '_', y, ',', z});
    }
  return out;
}

const std::vector<std::string> kAcList = {"1,1", "1", "2"};

std::string join(const VariantContext::ValueList& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += v[i];
  }
  return s;
}

// 32-bit wrapping int arithmetic on values read as 32-bit ints.
int wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// std::stod reads a leading number and ignores what follows, so "3.5x" gives 3.5. Text without a
// number, such as ".", or a number out of range becomes an InvalidValue that carries the key.
double parse_double(const std::string& key, const std::string& text) {
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    throw DNAModelData::InvalidValue(key);
  }
}

int parse_int(const std::string& key, const std::string& text) {
  try {
    // Where long has 64 bits, a larger number keeps its low 32 bits: 4294967297 becomes 1. A
    // fraction is cut at the point, so "12.7" gives 12.
    return wrap32(std::stol(text));
  } catch (const std::exception&) {
    throw DNAModelData::InvalidValue(key);
  }
}

// The pointer refers into vc.info and is valid as long as that entry is; nullptr means the key is
// absent.
const VariantContext::ValueList* info_list(const VariantContext& vc, const char* key) {
  auto it = vc.info.find(key);
  return it == vc.info.end() ? nullptr : &it->second;
}

double info_double(const VariantContext& vc, const char* key) {
  const auto* l = info_list(vc, key);
  // An absent key and an empty list both count as missing; from a longer list the first value is
  // taken.
  if (!l || l->empty()) return DNAModelData::kMissing;
  return parse_double(key, (*l)[0]);
}

int info_int(const VariantContext& vc, const char* key) {
  const auto* l = info_list(vc, key);
  if (!l || l->empty()) return DNAModelData::kMissing;
  return parse_int(key, (*l)[0]);
}

int list_int(const char* key, const VariantContext::ValueList* l, size_t i, int dflt) {
  // An index past the end is an expected case, not an error: fillRecord uses allele number N, one
  // past the last allele, for "no second allele" and relies on getting dflt here.
  if (!l || i >= l->size()) return dflt;
  return parse_int(key, (*l)[i]);
}

double list_double(const char* key, const VariantContext::ValueList* l, size_t i, double dflt) {
  if (!l || i >= l->size()) return dflt;
  return parse_double(key, (*l)[i]);
}

// The middle value without a sort: for 30, 0, 45 the inner terms are min 0 and min(30, 45) = 30,
// and their max is 30.
double median3(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Fixed-point sums of the neighbour window means.
struct WindowSum {
  // Selects the arithmetic: true sums in 64 bits with rounding, false in 32 bits with truncation
  // and wrap. Integer sums let a value that leaves the window cancel exactly what it added, where
  // floating point sums would keep a residue.
  bool exact;
  int64_t s64 = 0;
  uint32_t s32 = 0;
  static int64_t exactValue(double v) {
    // NaN adds nothing, though its record still counts in the divisor of the mean.
    if (v != v) return 0;
    double x = v * 1e6;
    // The clamp bounds infinities and huge values, so that llround has a valid input and some 9000
    // values at the limit still fit in 64 bits.
    x = std::min(std::max(x, -1e15), 1e15);
    return std::llround(x);
  }
  static int32_t oldValue(double v) {
    if (v != v) return 0;
    const double x = v * 1e6;
    // Converting an out-of-range double to int32_t is undefined in C++, so the result is fixed
    // here: 3000 scales to 3e9, does not fit and counts as INT32_MIN.
    if (x >= 2147483648.0 || x < -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(x);
  }
  // The 32-bit sum is kept unsigned because unsigned overflow is defined to wrap; a later sub of
  // the same value undoes the add even after a wrap.
  void add(double v) {
    if (exact)
      s64 += exactValue(v);
    else
      s32 += static_cast<uint32_t>(oldValue(v));
  }
  void sub(double v) {
    if (exact)
      s64 -= exactValue(v);
    else
      s32 -= static_cast<uint32_t>(oldValue(v));
  }
  // Integers go in unscaled, so a sum filled through addInt must not be multiplied by 1e-6 when it
  // is read.
  void addInt(int v) {
    if (exact)
      s64 += v;
    else
      s32 += static_cast<uint32_t>(v);
  }
  void subInt(int v) {
    if (exact)
      s64 -= v;
    else
      s32 -= static_cast<uint32_t>(v);
  }
  // The 32-bit sum is read back as signed: two values of 1500 add up to 3000000000, which reads as
  // -1294967296.
  double value() const { return exact ? static_cast<double>(s64) : static_cast<double>(static_cast<int32_t>(s32)); }
};

}  // namespace

const std::vector<std::string> DNAModelData::baseFeatures = make_base_features();
const std::string DNAModelData::rejectedFilter = "MLrejected";
const std::vector<std::string> DNAModelData::snpFeatures = {"REF_ALT_inter", "AC_MLEAF_inter"};
const std::vector<std::string> DNAModelData::indelFeatures = {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"};
// Membership marks a selected feature as categorical for the model. These slots hold an encoder
// code or, for DB_present, a 0/1 flag, not a measured quantity.
const std::set<std::string> DNAModelData::categoricalFeatures = {"AC",           "DB",           "REF",
                                                                 "ALT",          "REF_ALT_inter", "AC_MLEAF_inter",
                                                                 "RU",           "DB_present"};

// The acMleaf keys are acText, "_" and mleafText exactly as encodeRecord joins them, including the
// space in "[0.5, 0.5]"; a change to either text in fillRecord has to be made here too.
DNAModelData::SnpEncoders::SnpEncoders()
    : ac(kAcList),
      ref({"A", "C", "G", "T"}),
      alt(snp_alt_words()),
      refAlt(snp_ref_alt_words()),
      acMleaf({"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}),
      db({false, true}) {}

DNAModelData::IndelEncoders::IndelEncoders()
    : ac(kAcList), ref(ref_alt_words()), alt(ref_alt_words()), ru(ru_words()), db({false, true}) {}

DNAModelData::DNAModelData() { initFeatureNames(); }

DNAModelData::~DNAModelData() = default;

void DNAModelData::initFeatureNames() {
  names.assign(std::begin(kTable), std::end(kTable));
  nameIndex.clear();
  // parseFeatures passes on the character pointer of a key in this map, so the entries must
  // outlive the feature lists made from them.
  for (size_t i = 0; i < names.size(); ++i) nameIndex[names[i]] = static_cast<int>(i);
}

void DNAModelData::configure(uint64_t v, const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& snpNames, const std::vector<std::string>& indelNames) {
  // Has to be set first: the mirror default and parseFeatures, which decides by version what a
  // leading '=' means, both read it.
  version = v;
  // An explicit parameter overrides the default of the version. 0 turns mirroring off, 1 limits it
  // to INDEL records with a repeat unit, 2 allows it for both kinds. Text that is not a number
  // gives 0.
  auto it = params.find("mirror");
  if (it != params.end())
    mirror = static_cast<unsigned>(strtol(it->second.c_str(), nullptr, 10));
  else
    mirror = version < kMirrorDefaultVersion ? 0 : 2;
  // registerExpressions builds evaluators from these lists as they stand, so it belongs after this
  // call.
  snp = parseFeatures(snpNames);
  indel = parseFeatures(indelNames);
}

// Splits a model's list into table features and expressions. For QD, =X, =@Y, DP in a version that
// knows both prefixes, selected is QD, DP, expressions is X, Y and atPositions is {1}. The
// original interleaving is lost: expression columns follow all the table columns.
DNAModelData::FeatureSpec DNAModelData::parseFeatures(const std::vector<std::string>& list) const {
  FeatureSpec s;
  for (const std::string& n : list) {
    if (!n.empty() && n[0] == '=' && version > kNewSelectionAfter) {
      if (n.size() > 1 && n[1] == '@' && version > kAtExpressionsAfter) {
        // The position is taken before the push, so it is the index of the expression added next.
        s.atPositions.push_back(static_cast<int>(s.expressions.size()));
        s.expressions.push_back(n.substr(2));
      } else {
        s.expressions.push_back(n.substr(1));
      }
      continue;
    }
    // An unknown name stops the load, since leaving it out would shift the later columns of the
    // model. An '=' name in a version too old for expressions ends up here as well.
    auto it = nameIndex.find(n);
    if (it == nameIndex.end())
      throw InvalidArgument(
          "DNAModel: model file does not match the software version. You may want to use a newer software "
          "version.");
    s.selected.push_back({it->first.c_str(), it->second, categoricalFeatures.count(n) > 0});
  }
  return s;
}

// Column numbers in the row that appendModelRow builds. With two selected features and atPositions
// {1}, the expression column is 2 + 1 = 3.
std::vector<int> DNAModelData::FeatureSpec::categoricalColumns() const {
  std::vector<int> c;
  for (size_t i = 0; i < selected.size(); ++i)
    if (selected[i].categorical) c.push_back(static_cast<int>(i));
  for (int p : atPositions) c.push_back(static_cast<int>(selected.size()) + p);
  return c;
}

void DNAModelData::registerExpressions(const VCFHeader* header) {
  for (const FeatureSpec* s : {&snp, &indel}) {
    if (s->expressions.empty()) continue;
    // The key is a pair of addresses, so neither the header nor this object may move between
    // registration and evaluation. A pair already present keeps its evaluator.
    auto key = std::make_pair(header, &s->expressions);
    if (evals.count(key)) continue;
    evals[key] = std::make_unique<VariantExpression>(header, s->expressions);
  }
}

// Only looks up and does not build an evaluator on demand. A pair that was not registered is a
// programming error and ends the process, whether or not assertions are compiled in.
const VariantExpression* DNAModelData::getEval(const VCFHeader* header, const std::vector<std::string>* list) const {
  auto it = evals.find(std::make_pair(header, list));
  if (it == evals.end()) {
    fprintf(stderr, "%s:%d: Assertion `it != evals.end()' failed.\n", __FILE__, __LINE__);
    abort();
  }
  return it->second.get();
}

void DNAModelData::evalExpressions(const VariantContext& vc, const VCFHeader& header, Record& r) const {
  const FeatureSpec& s = spec(r.kind);
  if (s.expressions.empty()) return;
  const VariantExpression* e = getEval(&header, &s.expressions);
  // The pair goes in the record's current order, which is why mirrorRecord evaluates again after
  // swapping the alleles.
  const int alleles[2] = {r.allele1, r.allele2};
  e->evaluate(vc, r.exprValues, alleles, 2);
}

// Builds the feature record of one VCF line: count the GT alleles, choose up to two ALT alleles,
// trim and classify as SNP (0) or INDEL (1), then read the annotations of the chosen pair. Later
// steps index by the pair, so the order matters. Malformed numbers throw InvalidValue.
void DNAModelData::fillRecord(VariantGetter& getter, const VCFHeader& header, Record& r) const {
  const VariantContext& vc = *getter.vc;
  const bool newSel = newSelection();
  r.refText.assign(vc.ref.bases, static_cast<size_t>(std::max(vc.ref.length, 0)));
  // Stays -1 on each early return below, which marks the record as not to be scored; the fields
  // after that point are then not filled.
  r.kind = -1;
  std::vector<std::string> alts;
  alts.reserve(vc.alts.size());
  for (const Allele& a : vc.alts) alts.push_back(a.str());
  // Number of alleles including REF and a trailing <NON_REF>. Allele numbers run from 0 to N - 1,
  // so N itself serves as "none".
  const int N = static_cast<int>(alts.size()) + 1;
  std::vector<int> counts(static_cast<size_t>(N), 0);

  const VariantContext::SampleMap* sample = nullptr;
  // Only the header's first sample is read; without it, every FORMAT lookup below counts as
  // absent.
  if (!header.samples.empty()) {
    auto f = vc.format.find(header.samples[0]);
    if (f != vc.format.end()) sample = &f->second;
  }
  auto fmt = [&](const char* key) -> const VariantContext::ValueList* {
    if (!sample) return nullptr;
    auto it = sample->find(key);
    return it == sample->end() ? nullptr : &it->second;
  };

  // GT scan.
  r.ploidy = 0;
  {
    const auto* g = fmt("GT");
    const std::string gt = g ? join(*g) : std::string();
    // Each allele is followed by one separator, whichever character it is. For "0/12" the scan
    // reads 0 at offset 0, moves by 1 + 1 to offset 2 and reads 12. A '.' raises the ploidy but no
    // count, so "./." has ploidy 2 and refCount 0.
    size_t i = 0;
    while (i < gt.size()) {
      ++r.ploidy;
      if (gt[i] == '.') {
        i += 2;
        continue;
      }
      size_t used = 0;
      int idx;
      try {
        idx = std::stoi(gt.substr(i), &used);
      } catch (const std::exception&) {
        throw InvalidValue("GT");
      }
      // An index beyond the allele list still counts towards the ploidy but must not write outside
      // counts.
      if (idx >= 0 && idx < N) ++counts[static_cast<size_t>(idx)];
      i += used + 1;
    }
  }
  const int refCount = counts[0];

  r.altCount = 0;
  r.nonRef = !alts.empty() && alts.back() == "<NON_REF>";
  const int n = static_cast<int>(alts.size()) - (r.nonRef ? 1 : 0);
  if (n == 0) return;
  // Skips homozygous reference gVCF records. Without a GT both numbers are 0, so those are skipped
  // too.
  if (r.nonRef && refCount == r.ploidy) return;

  // The allele pair.
  int first = N, second = N;
  const VariantContext::ValueList* plList = fmt("PL");
  if (!newSel) {
    for (int i = 1; i <= n && r.altCount < 2; ++i) {
      // In gVCF input just the alleles present in GT qualify; otherwise the first two ALT alleles
      // are taken in file order.
      if (r.nonRef && counts[static_cast<size_t>(i)] == 0) continue;
      (r.altCount == 0 ? first : second) = i;
      ++r.altCount;
    }
    if (!r.nonRef) {
      const auto* ac = info_list(vc, "AC");
      r.acText = ac ? join(*ac) : std::string();
    } else if (r.altCount == 2) {
      r.acText = "1,1";
    } else if (r.altCount == 1) {
      // With a single called ALT allele, a reference allele in GT means one copy, otherwise two.
      r.acText = refCount != 0 ? "1" : "2";
    } else {
      r.acText.clear();
    }
  } else {
    if (!r.nonRef && refCount == r.ploidy) return;
    if (n == 1) {
      first = 1;
      r.altCount = 1;
    } else if (n == 2) {
      first = 1;
      second = 2;
      r.altCount = 2;
    } else if (r.ploidy == 1) {
      // From here on there are at least three ALT alleles. A haploid PL has one entry per allele;
      // any other length leaves the record unscored.
      if (!plList || static_cast<int>(plList->size()) != N) return;
      std::vector<std::pair<int, int>> v;  // (PL, index)
      for (int i = 1; i < N; ++i) v.emplace_back(list_int("PL", plList, static_cast<size_t>(i), 0), i);
      // The stable sort settles equal PL values in favour of the lower allele number.
      std::stable_sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      first = v[0].second;
      second = v[1].second;
      r.altCount = 2;
    } else if (r.ploidy == 2) {
      // A diploid PL lists genotype j/k (j <= k) at k(k+1)/2 + j: four alleles need 10 entries,
      // and 1/2 is at 3 + 1 = 4.
      if (!plList || static_cast<int64_t>(plList->size()) != static_cast<int64_t>(N) * (N + 1) / 2) return;
      struct G {
        int pl, j, k;
      };
      std::vector<G> gs;
      for (int k = 0; k < N; ++k)
        for (int j = 0; j <= k; ++j)
          gs.push_back({list_int("PL", plList, static_cast<size_t>(k * (k + 1) / 2 + j), 0), j, k});
      std::stable_sort(gs.begin(), gs.end(), [](const G& x, const G& y) { return x.pl < y.pl; });
      auto isAlt = [&](int x) { return x >= 1 && x <= n; };
      int f = -1, s = -1;
      // Walks the genotypes from the lowest PL up. The first ALT allele met becomes f, the next
      // different one s. With 0/2, 2/2, 1/2 in front, f is 2 and s becomes 1.
      for (const G& g : gs) {
        if (f < 0) {
          if (isAlt(g.j)) {
            f = g.j;
            if (isAlt(g.k) && g.k != g.j) s = g.k;
          } else if (isAlt(g.k)) {
            f = g.k;
          }
        } else if (isAlt(g.j) && g.j != f) {
          // A genotype with two new ALT alleles, such as 2/3 when f is 1, does not tell which of
          // them ranks higher, so it is passed over.
          if (!(isAlt(g.k) && g.k != f)) s = g.j;
        } else if (isAlt(g.k) && g.k != f) {
          s = g.k;
        }
        if (s >= 0) break;
      }
      if (f >= 0) {
        first = f;
        r.altCount = 1;
      }
      if (s >= 0) {
        second = s;
        r.altCount = 2;
      }
    } else {
      // For other ploidies with more than two ALT alleles no pair is chosen.
      return;
    }
    if (r.altCount == 2)
      r.acText = "1,1";
    else if (r.altCount == 1)
      r.acText = r.ploidy == 2 ? (refCount != 0 ? "1" : "2") : "1";
    if (r.altCount == 0) return;
  }
  // A plain record has allele1 <= allele2, and addNeighborFeatures recognises mirrored copies by
  // the opposite order. With one ALT allele, a2 is N and every per-allele lookup for it falls back
  // to its default.
  const int a1 = std::min(first, second), a2 = std::max(first, second);

  // Trimming of the common suffix.
  const std::string ref = r.refText;
  std::vector<int> chosen;
  for (int a : {a1, a2})
    if (a >= 1 && a <= n) chosen.push_back(a);
  size_t suffix = 0;
  // Dropped ALT alleles may be the reason for a long REF. With REF CTT, ALT C,GTT,ATT and the last
  // two chosen, two bases are trimmed, leaving C and "G,A", which is then classified as a SNP.
  if (newSel && r.altCount < n) {
    size_t shortest = ref.size();
    for (int a : chosen) shortest = std::min(shortest, alts[static_cast<size_t>(a - 1)].size());
    // Keeps at least one base in REF and in each chosen allele.
    const size_t limit = shortest > 0 ? shortest - 1 : 0;
    while (suffix < limit) {
      const char c = ref[ref.size() - 1 - suffix];
      bool same = true;
      for (int a : chosen) {
        const std::string& t = alts[static_cast<size_t>(a - 1)];
        same = same && t[t.size() - 1 - suffix] == c;
      }
      if (!same) break;
      ++suffix;
    }
  }
  r.kind = ref.size() - suffix > 1 ? 1 : 0;
  r.altText.clear();
  for (size_t i = 0; i < chosen.size(); ++i) {
    const std::string& t = alts[static_cast<size_t>(chosen[i] - 1)];
    // Untrimmed lengths can be compared because the same suffix is cut from both; any length
    // difference makes the record an INDEL.
    if (t.size() != ref.size()) r.kind = 1;
    if (i) r.altText += ',';
    r.altText.append(t, 0, t.size() - suffix);
  }
  r.refText = ref.substr(0, ref.size() - suffix);

  r.allele1 = a1;
  r.allele2 = a2;
  r.position = static_cast<int>(vc.pos);
  r.qual = vc.qual;

  // Scalars.
  r.mqRankSum = info_double(vc, "MQRankSum");
  // Absent annotations become kMissing; the tests for < 0 further down depend on it being
  // negative.
  r.fs = info_double(vc, "FS");
  r.mq = info_double(vc, "MQ");
  r.mq0 = info_int(vc, "MQ0");
  r.sor = info_double(vc, "SOR");
  r.dp = info_int(vc, "DP");
  r.qd = info_double(vc, "QD");
  r.nbq = info_double(vc, "NBQ");
  {
    const auto* l = fmt("GQ");
    r.gq = l && !l->empty() ? parse_int("GQ", (*l)[0]) : kMissing;
  }
  r.gc = info_double(vc, "GC");
  {
    const auto* l = fmt("DP");
    r.formatDp = l && !l->empty() ? parse_int("DP", (*l)[0]) : kMissing;
  }
  r.udp = info_int(vc, "UDP");
  r.readPosEndDist = info_double(vc, "ReadPosEndDist");
  r.entropy = info_double(vc, "Entropy");
  r.db = vc.info.count("DB") > 0;

  // gVCF records may lack the final annotations, so MQ, QD, SOR and FS are rebuilt from raw values
  // where they are missing. Values already present are kept.
  if (r.nonRef) {
    if (r.mq < 0) {
      const auto* raw = info_list(vc, "RAW_MQandDP");
      if (raw && raw->size() >= 2) {
        // The pair holds a sum of squared mapping qualities and a depth: 360000,100 gives
        // sqrt(3600) = 60.
        const int s = parse_int("RAW_MQandDP", (*raw)[0]), d = parse_int("RAW_MQandDP", (*raw)[1]);
        if (s >= 0 && d > 0) r.mq = std::sqrt(static_cast<double>(s) / d);
      }
      if (r.mq < 0 && r.dp > 0) {
        const double rawMq = info_double(vc, "RAW_MQ");
        if (rawMq >= 0) r.mq = std::sqrt(rawMq / r.dp);
      }
    }
    if (r.qd < 0 && r.formatDp > 0) r.qd = r.qual / r.formatDp;
    // Needs all four SB counts; one that is absent or negative leaves both values missing.
    if (r.fs < 0 && r.sor < 0) {
      const auto* sb = fmt("SB");
      int t[4];
      bool ok = true;
      for (size_t i = 0; i < 4 && ok; ++i) {
        t[i] = list_int("SB", sb, i, kMissing);
        ok = t[i] >= 0;
      }
      if (ok) {
        r.sor = symmetric_odds_ratio(t[0], t[1], t[2], t[3]);
        // With two reads or fewer FS stays missing while SOR is set. The sum is taken in 64 bits
        // so that large counts cannot overflow.
        if (static_cast<int64_t>(t[0]) + t[1] + t[2] + t[3] > 2)
          r.fs = fisher_strand_phred(t[0], t[1], t[2], t[3], FisherScaling::kTruncate);
      }
    }
  }

  // MLEAF bucket.
  {
    const auto* ml = info_list(vc, "MLEAF");
    const double x = a1 >= 1 ? list_double("MLEAF", ml, static_cast<size_t>(a1 - 1), 0) : 0;
    const double y = a2 >= 1 ? list_double("MLEAF", ml, static_cast<size_t>(a2 - 1), 0) : 0;
    if (newSel) {
      // Tolerates rounded frequencies: 0.52 and 0.48 differ by 0.04 and fall in "[0.5, 0.5]". A
      // single allele is compared with 0, so 0.5 gives "[0.5]" and 1 gives "[1.0]".
      const double d = std::fabs(x - y);
      r.mleafText = d < 0.1 ? "[0.5, 0.5]" : d < 0.9 ? "[0.5]" : "[1.0]";
    } else {
      const double d = x - y;
      // Exact and signed comparison: 0.5 and 1.0 give -0.5 and so "[1.0]".
      r.mleafText = d == 0 ? "[0.5, 0.5]" : d == 0.5 ? "[0.5]" : "[1.0]";
    }
  }
  {
    const auto* ru = info_list(vc, "RU");
    r.ruText = ru ? join(*ru) : std::string();
  }
  {
    const auto* rpa = info_list(vc, "RPA");
    // Entry 0 belongs to REF and the others follow the allele numbers. For RPA 10,9 with one ALT
    // allele, rpaDiffA is -1, and rpaB falls back to 0, so rpaDiffB is -10.
    r.rpa0 = list_int("RPA", rpa, 0, 0);
    r.rpaA = list_int("RPA", rpa, static_cast<size_t>(a1), 0);
    r.rpaB = list_int("RPA", rpa, static_cast<size_t>(a2), 0);
    r.rpaDiffA = wrap32(static_cast<int64_t>(r.rpaA) - r.rpa0);
    r.rpaDiffB = wrap32(static_cast<int64_t>(r.rpaB) - r.rpa0);
  }
  {
    const auto* ad = fmt("AD");
    r.ad0 = list_int("AD", ad, 0, 0);
    r.adA = list_int("AD", ad, static_cast<size_t>(a1), 0);
    r.adB = list_int("AD", ad, static_cast<size_t>(a2), 0);
  }
  if (r.ploidy == 2 || !newSel) {
    const size_t a = static_cast<size_t>(a1), b = static_cast<size_t>(a2);
    // The six entries are 0/0, 0/a, a/a, 0/b, a/b, b/b. For a = 1 and b = 3 they come from
    // positions 0, 1, 2, 6, 7 and 9. Without a second allele, b is N and its three positions lie
    // past the list, giving kMissing.
    r.pl[0] = list_int("PL", plList, 0, kMissing);
    r.pl[1] = list_int("PL", plList, a * (a + 1) / 2, kMissing);
    r.pl[2] = list_int("PL", plList, a * (a + 1) / 2 + a, kMissing);
    r.pl[3] = list_int("PL", plList, b * (b + 1) / 2, kMissing);
    r.pl[4] = list_int("PL", plList, b * (b + 1) / 2 + a, kMissing);
    r.pl[5] = list_int("PL", plList, b * (b + 1) / 2 + b, kMissing);
  } else if (r.ploidy == 1) {
    r.pl[0] = list_int("PL", plList, 0, kMissing);
    r.pl[1] = list_int("PL", plList, static_cast<size_t>(a1), kMissing);
    r.pl[2] = list_int("PL", plList, static_cast<size_t>(a2), kMissing);
    r.pl[3] = r.pl[4] = r.pl[5] = kMissing;
  }
  // Reads pl, dp and the AD values, so it has to follow them.
  derive(r);
  const double DP = r.dp;
  // These divisions are done in double, so a zero depth yields infinity or NaN instead of a trap;
  // the window sums handle both. The added 1 keeps the AD ratios finite at zero reference reads: 9
  // against 0 gives 10.
  r.dpDiffRatio = (DP - r.formatDp) * 100 / (DP + 1);
  r.ad1Ratio = (r.adA + 1.0) / (r.ad0 + 1.0);
  r.ad2Ratio = (r.adB + 1.0) / (r.ad0 + 1.0);
  r.adDiffDp = (static_cast<double>(std::max(r.adA, r.adB)) - r.ad0) / DP;
  r.mqByNbq = (r.mq + 1) / (r.nbq + 1);
  r.mqrsByDp = (r.mqRankSum + 1) / (DP + 1);
  r.udpRatio = DP / r.udp;
  r.gqByDp = (r.gq + 1.0) / (DP + 1);
  r.udpDiff = wrap32(static_cast<int64_t>(r.udp) - r.dp);

  // Comes last because the evaluator is picked by kind and gets the chosen alleles.
  evalExpressions(vc, header, r);
}

// The values that mirroring recomputes.
void DNAModelData::derive(Record& r) const {
  const double DP = r.dp;
  // plRatio[i] belongs to pl[i + 1]; this shift by one matters when mirrorRecord swaps ratios. A
  // zero pl[0] gives infinity or NaN.
  for (int i = 0; i < 5; ++i) r.plRatio[i] = static_cast<double>(r.pl[i + 1]) / r.pl[0];
  r.plMedian = median3(r.pl[0], r.pl[1], r.pl[2]);
  r.plDiffOverDp = r.plMedian / (DP + 1);
  r.pl12DiffRatio = r.plRatio[0] - r.plRatio[1];
  r.pl12DiffDp = (static_cast<double>(r.pl[1]) - r.pl[2]) / DP;
  r.pl23DiffDp = (static_cast<double>(r.pl[2]) - r.pl[3]) / DP;
  r.pl13DiffDp = (static_cast<double>(r.pl[1]) - r.pl[3]) / DP;
  r.adDiff = wrap32(static_cast<int64_t>(r.adA) - r.adB);
  r.pl34DiffRatio = r.plRatio[2] - r.plRatio[3];
  r.pl35DiffRatio = r.plRatio[2] - r.plRatio[4];
  r.pl01Diff = wrap32(static_cast<int64_t>(r.pl[1]) - r.pl[0]);
  r.pl02Diff = wrap32(static_cast<int64_t>(r.pl[2]) - r.pl[0]);
}

// Turns a filled record into its twin with the two ALT alleles exchanged, so the caller passes a
// copy if it still needs the plain one. All checks come before the first change: on false the
// record is untouched.
bool DNAModelData::mirrorRecord(VariantGetter& getter, const VCFHeader& header, Record& r) const {
  if (mirror == 0 || r.ploidy > 2 || r.altCount != 2) return false;
  if (mirror == 1 && (r.kind != 1 || r.ruText.empty())) return false;
  // altText joins exactly two alleles with a comma, so the first comma is the border between them.
  const size_t comma = r.altText.find(',');
  if (comma == std::string::npos) return false;
  std::swap(r.allele1, r.allele2);
  r.altText = r.altText.substr(comma + 1) + "," + r.altText.substr(0, comma);
  std::swap(r.adA, r.adB);
  std::swap(r.ad1Ratio, r.ad2Ratio);
  std::swap(r.rpaA, r.rpaB);
  std::swap(r.rpaDiffA, r.rpaDiffB);
  if (r.ploidy == 1) {
    std::swap(r.pl[1], r.pl[2]);
    std::swap(r.plRatio[0], r.plRatio[1]);
  } else {
    // Exchanging a and b swaps 0/a with 0/b and a/a with b/b, while 0/0 and a/b stay. PL
    // 90,40,50,60,0,70 becomes 90,60,70,40,0,50.
    const int p1 = r.pl[1], p2 = r.pl[2], p3 = r.pl[3], p5 = r.pl[5];
    r.pl[1] = p3;
    r.pl[2] = p5;
    r.pl[3] = p1;
    r.pl[5] = p2;
    const double q0 = r.plRatio[0], q1 = r.plRatio[1], q2 = r.plRatio[2], q4 = r.plRatio[4];
    r.plRatio[0] = q2;
    r.plRatio[1] = q4;
    r.plRatio[2] = q0;
    r.plRatio[4] = q1;
  }
  // Recompute from pl and AD, keeping the exchanged ratios.
  const double DP = r.dp;
  // These formulas repeat those of derive and must be kept equal to them. adDiffDp needs no
  // update, since it uses the larger of the two ALT depths.
  r.adDiff = wrap32(static_cast<int64_t>(r.adA) - r.adB);
  r.pl01Diff = wrap32(static_cast<int64_t>(r.pl[1]) - r.pl[0]);
  r.pl02Diff = wrap32(static_cast<int64_t>(r.pl[2]) - r.pl[0]);
  r.pl12DiffRatio = r.plRatio[0] - r.plRatio[1];
  r.pl34DiffRatio = r.plRatio[2] - r.plRatio[3];
  r.pl35DiffRatio = r.plRatio[2] - r.plRatio[4];
  r.pl12DiffDp = (static_cast<double>(r.pl[1]) - r.pl[2]) / DP;
  r.plMedian = median3(r.pl[0], r.pl[1], r.pl[2]);
  r.plDiffOverDp = r.plMedian / (DP + 1);
  r.pl23DiffDp = (static_cast<double>(r.pl[2]) - r.pl[3]) / DP;
  r.pl13DiffDp = (static_cast<double>(r.pl[1]) - r.pl[3]) / DP;
  if (!spec(r.kind).expressions.empty()) evalExpressions(*getter.vc, header, r);
  return true;
}

void DNAModelData::setDbPresent(std::vector<Record>& records, bool flag) const {
  for (Record& r : records) r.dbPresent = flag ? 1 : 0;
}

// Fills distances to the adjacent records, then counts and means over four windows, and finally
// the mirrored copies. Expects records sorted by position, with each copy directly behind its
// plain record.
void DNAModelData::addNeighborFeatures(std::vector<Record>& records) const {
  // Plain records in stored order.
  std::vector<size_t> plain;
  plain.reserve(records.size());
  // Mirrored copies are left out, otherwise a variant would be counted twice and be its own
  // nearest neighbour.
  for (size_t i = 0; i < records.size(); ++i)
    if (static_cast<unsigned>(records[i].allele1) <= static_cast<unsigned>(records[i].allele2)) plain.push_back(i);
  const size_t m = plain.size();
  auto at = [&](size_t k) -> Record& { return records[plain[k]]; };

  for (size_t k = 0; k < m; ++k) {
    Record& r = at(k);
    // A side keeps kMissing when there is no neighbour or it lies more than 1000 bases away, and
    // kMissing still enters the averages below.
    double dist[2] = {kMissing, kMissing}, mqD[2] = {kMissing, kMissing}, qualD[2] = {kMissing, kMissing};
    for (int side = 0; side < 2; ++side) {
      const bool exists = side == 0 ? k > 0 : k + 1 < m;
      if (!exists) continue;
      const Record& o = side == 0 ? at(k - 1) : at(k + 1);
      if (o.position != 9999) {
        const int64_t d = side == 0 ? static_cast<int64_t>(r.position) - o.position
                                    : static_cast<int64_t>(o.position) - r.position;
        if (d > 1000) continue;
        dist[side] = static_cast<double>(d);
      }
      // The neighbour's value is reduced to an int while the record's own keeps its fraction, so
      // equal fractional values can still show a difference.
      const int tm = sat_cast<int>(o.mq);
      mqD[side] = tm == kMissing ? kMissing : r.mq - tm;
      const int tq = sat_cast<int>(o.qual);
      qualD[side] = tq == kMissing ? kMissing : r.qual - tq;
    }
    r.nbDiff[0] = mqD[0] / r.mq;
    r.nbDiff[1] = mqD[1] / r.mq;
    r.nbDiff[2] = (dist[0] + dist[1]) / 2;
    r.nbDiff[3] = (mqD[0] + mqD[1]) / 2;
    r.nbDiff[4] = qualD[0] / r.qual;
    r.nbDiff[5] = qualD[1] / r.qual;
  }

  // Older versions need the old arithmetic and lower bound, because the model's inputs would
  // otherwise change.
  const bool exact = version >= kExactSumsFrom;
  static const uint32_t kWindows[4] = {20, 100, 200, 1000};
  for (int w = 0; w < 4; ++w) {
    const uint32_t span = kWindows[w];
    WindowSum sums[6] = {{exact}, {exact}, {exact}, {exact}, {exact}, {exact}};
    auto addRec = [&](const Record& x, bool add) {
      // The 20-base window supplies a count and no means, so nothing is summed for it.
      if (w == 0) return;
      const double v[6] = {x.qual, x.mq, x.nbq, 0, x.readPosEndDist, x.adDiffDp};
      for (int q = 0; q < 6; ++q) {
        if (q == 3)
          add ? sums[q].addInt(x.gq) : sums[q].subInt(x.gq);
        else
          add ? sums[q].add(v[q]) : sums[q].sub(v[q]);
      }
    };
    // Both ends only move forward, so each record enters once and leaves at most once. For
    // positions 100, 150, 400 and span 100 the neighbour counts are 1, 1 and 0.
    size_t lo = 0, hi = 0;  // window = plain[lo, hi)
    for (size_t k = 0; k < m; ++k) {
      Record& r = at(k);
      const uint32_t p = static_cast<uint32_t>(r.position);
      // Added in 64 bits so that a position near the 32-bit limit does not wrap.
      const uint64_t upper = static_cast<uint64_t>(p) + span;
      while (hi < m && static_cast<uint64_t>(static_cast<uint32_t>(at(hi).position)) <= upper) addRec(at(hi++), true);
      uint32_t lower;
      if (exact)
        lower = p > span ? p - span : 0;
      else
        lower = p - span;  // wraps when p < span
      while (lo < k && static_cast<uint32_t>(at(lo).position) < lower) addRec(at(lo++), false);
      // The record itself is in its window, so count is at least 1 and the division is defined;
      // the means include it and nbCount subtracts it.
      const size_t count = hi - lo;
      r.nbCount[w] = static_cast<int>(count) - 1;
      if (w == 0) continue;
      for (int q = 0; q < 6; ++q) {
        const double s = sums[q].value();
        // GQ (q 3) was summed unscaled, the others in millionths. Its mean over 200 bases (w 2)
        // goes to index 10, which featureVector puts in slot 63.
        r.nbMean[q * 3 + (w - 1)] = q == 3 ? s / static_cast<double>(count) : s * 1e-6 / static_cast<double>(count);
      }
    }
  }

  // Copies take their plain record's values.
  for (size_t i = 1; i < records.size(); ++i) {
    Record& c = records[i];
    if (static_cast<unsigned>(c.allele1) <= static_cast<unsigned>(c.allele2)) continue;
    const Record& p = records[i - 1];
    std::copy(std::begin(p.nbDiff), std::end(p.nbDiff), c.nbDiff);
    std::copy(std::begin(p.nbCount), std::end(p.nbCount), c.nbCount);
    std::copy(std::begin(p.nbMean), std::end(p.nbMean), c.nbMean);
  }
}

// Turns the texts from fillRecord into categorical codes and must run before featureVector, for a
// mirrored record after the swap. SNP and INDEL records use different encoders, so a code has
// meaning only together with kind.
void DNAModelData::encodeRecord(Record& r) const {
  if (r.kind == 0) {
    const SnpEncoders& e = snpEncoders;
    r.refAltText = r.refText + "_" + r.altText;
    r.acMleafText = r.acText + "_" + r.mleafText;
    r.codes[kCodeAC] = e.ac.encode(r.acText);
    r.codes[kCodeDB] = e.db.encode(r.db);
    r.codes[kCodeREF] = e.ref.encode(r.refText);
    r.codes[kCodeALT] = e.alt.encode(r.altText);
    r.codes[kCodeAcMleaf] = e.acMleaf.encode(r.acMleafText);
    r.codes[kCodeRefAlt] = e.refAlt.encode(r.refAltText);
    return;
  }
  const IndelEncoders& e = indelEncoders;
  const size_t n = r.ruText.size();
  r.ruLength = n;
  const char letters[4] = {'A', 'C', 'G', 'T'};
  for (int i = 0; i < 4; ++i) {
    const double c = static_cast<double>(std::count(r.ruText.begin(), r.ruText.end(), letters[i]));
    // The added quarter spreads one extra base over the four letters: unit AC gives A 1.25 / 3 and
    // G 0.25 / 3, and an empty unit gives 0.25 for each letter.
    r.ruFraction[i] = (c + 0.25) / (static_cast<double>(n) + 1);
  }
  // Units up to three bases stand for themselves, 4 to 14 bases for their length, longer ones for
  // "multi": ACGT becomes "4".
  const std::string ruCat = n < 4 ? r.ruText : n > 14 ? std::string("multi") : std::to_string(n);
  const std::string refCat = r.refText.size() <= 3 ? r.refText : std::string("multi");
  // The length includes the comma of a two-allele text, so "A,AT" has 4 characters and becomes
  // "multi".
  const std::string altCat = r.altText.size() <= 3 ? r.altText : std::string("multi");
  r.codes[kCodeAC] = e.ac.encode(r.acText);
  r.codes[kCodeDB] = e.db.encode(r.db);
  r.codes[kCodeREF] = e.ref.encode(refCat);
  r.codes[kCodeALT] = e.alt.encode(altCat);
  r.codes[kCodeRU] = e.ru.encode(ruCat);
}

// Writes all slots in kTable order whatever the kind; choosing the model's columns is left to
// appendModelRow and recordText.
void DNAModelData::featureVector(const Record& r, std::vector<double>& v) const {
  v.resize(kFeatureCount);
  double* o = v.data();
  o[0] = r.qual;
  o[1] = r.mqRankSum;
  o[2] = r.fs;
  o[3] = r.mq;
  o[4] = r.mq0;
  o[5] = r.sor;
  o[6] = r.dp;
  o[7] = r.qd;
  o[8] = r.nbq;
  o[9] = r.gq;
  o[10] = r.entropy;
  o[11] = r.readPosEndDist;
  o[12] = r.codes[kCodeAC];
  o[13] = r.codes[kCodeDB];
  o[14] = r.codes[kCodeREF];
  o[15] = r.codes[kCodeALT];
  o[16] = r.ad0;
  o[17] = r.adB;
  o[18] = r.pl[1];
  o[19] = r.pl[2];
  o[20] = r.pl[3];
  o[21] = r.plRatio[0];
  o[22] = r.plRatio[4];
  o[23] = r.plDiffOverDp;
  o[24] = r.dpDiffRatio;
  o[25] = r.ad1Ratio;
  o[26] = r.ad2Ratio;
  o[27] = r.adDiffDp;
  o[28] = r.pl12DiffRatio;
  o[29] = r.adDiff;
  o[30] = r.pl12DiffDp;
  o[31] = r.mqByNbq;
  o[32] = r.mqrsByDp;
  o[33] = r.udpRatio;
  o[34] = r.gqByDp;
  o[35] = r.pl34DiffRatio;
  o[36] = r.pl35DiffRatio;
  o[37] = r.pl01Diff;
  o[38] = r.pl02Diff;
  o[39] = r.pl23DiffDp;
  o[40] = r.pl13DiffDp;
  for (int i = 0; i < 6; ++i) o[41 + i] = r.nbDiff[i];
  o[47] = r.udpDiff;
  o[48] = r.gc;
  // The counts take slots 49 to 52, and the means 53 to 70, three windows for each of six
  // quantities.
  for (int i = 0; i < 4; ++i) o[49 + i] = r.nbCount[i];
  for (int i = 0; i < 18; ++i) o[53 + i] = r.nbMean[i];
  o[71] = r.codes[kCodeRefAlt];
  o[72] = r.codes[kCodeAcMleaf];
  for (int i = 0; i < 4; ++i) o[73 + i] = r.ruFraction[i];
  o[77] = r.codes[kCodeRU];
  o[78] = r.rpa0;
  o[79] = r.rpaDiffA;
  o[80] = r.rpaDiffB;
  o[81] = r.dbPresent;
}

void DNAModelData::appendModelRow(const Record& r, std::vector<double>& row) const {
  double all[kFeatureCount];
  std::vector<double> v;
  featureVector(r, v);
  std::copy(v.begin(), v.end(), all);
  const FeatureSpec& s = spec(r.kind);
  // Appends without clearing, so the rows of several records can be laid end to end. The order,
  // selected features and then expressions, is the one categoricalColumns numbers; an expression
  // without a value gives NaN.
  for (const FeatureRef& f : s.selected) row.push_back(all[f.index]);
  for (size_t i = 0; i < s.expressions.size(); ++i)
    row.push_back(i < r.exprValues.size() ? r.exprValues[i] : positive_nan<double>());
}

// Lists the same columns in the same order as appendModelRow, with names, so the text shows what
// the model receives.
std::string DNAModelData::recordText(const Record& r) const {
  std::ostringstream o;
  o << r.label;
  const std::vector<double> v = featureVector(r);
  const FeatureSpec& s = spec(r.kind);
  for (const FeatureRef& f : s.selected) o << ',' << f.name << '=' << unsigned_nan(v[static_cast<size_t>(f.index)]);
  for (size_t i = 0; i < s.expressions.size(); ++i)
    o << ',' << s.expressions[i] << '=' << unsigned_nan(i < r.exprValues.size() ? r.exprValues[i] : positive_nan<double>());
  return o.str();
}

// Orders by start, end, the number passed with each event and finally the ALT text. Two events
// equal in all four compare false both ways, as a sort requires. Being compared as unsigned, a
// negative coordinate sorts last.
bool eventOrderLess(int a, const VCFCache::Event* ea, int b, const VCFCache::Event* eb) {
  const uint32_t sa = static_cast<uint32_t>(ea->start), sb = static_cast<uint32_t>(eb->start);
  if (sa != sb) return sa < sb;
  const uint32_t na = static_cast<uint32_t>(ea->end), nb = static_cast<uint32_t>(eb->end);
  if (na != nb) return na < nb;
  if (a != b) return a < b;
  return strcmp(ea->column(VCFCache::Event::kAlt), eb->column(VCFCache::Event::kAlt)) < 0;
}
