// Germline model features: hand-built VCF records to their feature records,
// 82 feature values and model rows; categorical codes; mirrored records;
// neighbour features; strand-bias statistics against scipy.
#include "algo/vmodel/DNAModelData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <random>
#include <sstream>

#include "base/exception.h"
#include "base/strandbias.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_util.h"

using Record = DNAModelData::Record;

namespace {

// Turns hand-written VCF lines into DNAModelData records and compares each later stage with exact
// numbers. The fixture configures a model and its header for one version; a test then fills
// records, adds batch-wide values such as neighbour windows, encodes the categories and reads the
// feature vector, the model row or the text. The stages write into the same Record, so a value
// read before its stage has run is still a default. The version number chooses between behaviours,
// and this constant and kOld are the two used most. The last tests turn to event ordering and
// strand-bias scores.
constexpr uint64_t kNew = 20250630;
// One below 20240331, at which an expression feature is accepted; with this version the Features
// constructor throws InvalidArgument for one. It also selects the old choice of ALT alleles.
constexpr uint64_t kOld = 20240330;

// One model configured for one version, with the header its records are read against. Registration
// and filling share this header object, since getEval takes the address of the header and of the
// expression list.
struct Features {
  VCFHeader header;
  DNAModelData data;

  explicit Features(uint64_t version, std::map<std::string, std::string> params = {},
                    std::vector<std::string> snp = {}, std::vector<std::string> indel = {}) {
    header.addSample("S");
    header.addInfo("DP", "1", "Integer", "\"Depth\"");
    header.addInfo("AF", "A", "Float", "\"Allele frequency\"");
    // An empty list stands for the default one, so a test cannot ask for a model without features.
    // The shared names come first, which puts the two SNP-only names at columns 69 and 70.
    if (snp.empty()) {
      snp = DNAModelData::baseFeatures;
      snp.insert(snp.end(), DNAModelData::snpFeatures.begin(), DNAModelData::snpFeatures.end());
    }
    if (indel.empty()) {
      indel = DNAModelData::baseFeatures;
      indel.insert(indel.end(), DNAModelData::indelFeatures.begin(), DNAModelData::indelFeatures.end());
    }
    // configure() must come first: it extracts the expressions from the feature lists, and
    // registerExpressions() then prepares them for this header.
    data.configure(version, params, snp, indel);
    data.registerExpressions(&header);
  }

  // Parses one line and returns its plain record. Neighbour values, category codes and DB presence
  // are not filled in here; tests that need them run those steps themselves.
  Record fill(const std::string& line) {
    // parse() takes a writable buffer, so it gets a copy of the line. The copy is declared before
    // the event and therefore outlives it.
    std::string text = line;
    VCFCache::Event e;
    EXPECT_EQ(e.parse(text.data()), 0) << line;
    VariantContext vc;
    VariantGetter g(&e, &header, &vc);
    Record r;
    data.fillRecord(g, header, r);
    return r;
  }

  // The record and, when mirrored, its copy.
  std::vector<Record> fillMirrored(const std::string& line) {
    std::string text = line;
    VCFCache::Event e;
    EXPECT_EQ(e.parse(text.data()), 0);
    VariantContext vc;
    VariantGetter g(&e, &header, &vc);
    std::vector<Record> out(1);
    data.fillRecord(g, header, out[0]);
    // mirrorRecord() changes its argument in place, so it works on a copy and the plain record
    // stays available for comparison. When it returns false the copy is dropped and the result has
    // one element.
    Record copy = out[0];
    if (data.mirrorRecord(g, header, copy)) out.push_back(copy);
    return out;
  }
};

// Joins the columns of a line with a single sample, matching the one sample in the fixture's
// header. The default QUAL of 50 reappears in expected values, such as 50/8 for QD.
std::string rec(const std::string& pos, const std::string& ref, const std::string& alt, const std::string& info,
                const std::string& format, const std::string& sample, const std::string& qual = "50") {
  return "chr1\t" + pos + "\t.\t" + ref + "\t" + alt + "\t" + qual + "\t.\t" + info + "\t" + format + "\t" + sample;
}

TEST(DNAModelFeatures, FeatureTableAndDefaultLists) {
  DNAModelData d;
  ASSERT_EQ(d.names.size(), 82u);
  EXPECT_EQ(d.names[0], "QUAL");
  EXPECT_EQ(d.names[49], "NB_20");
  EXPECT_EQ(d.names[81], "DB_present");
  EXPECT_EQ(d.nameIndex.at("RU"), 77);
  EXPECT_EQ(DNAModelData::baseFeatures.size(), 69u);
  EXPECT_EQ(DNAModelData::baseFeatures.front(), "QUAL");
  EXPECT_EQ(DNAModelData::baseFeatures.back(), "NB_AD_diff_DP_MEAN_1000");
  for (const char* left : {"MQ0", "GC", "RU", "RPA_0", "DB_present"})
    EXPECT_EQ(std::count(DNAModelData::baseFeatures.begin(), DNAModelData::baseFeatures.end(), left), 0) << left;
  Features f(kNew);
  // SNP: base + REF_ALT_inter, AC_MLEAF_inter; categorical AC, DB, REF, ALT and the two.
  EXPECT_EQ(f.data.snp.selected.size(), 71u);
  // Columns are positions in the selected list, not in the 82-name table: MQ0 is not selected, so
  // AC is column 11 here but value 12 in the full vector.
  EXPECT_EQ(f.data.snp.categoricalColumns(), (std::vector<int>{11, 12, 13, 14, 69, 70}));
  // The four RU fractions take columns 69 to 72 as plain numbers, which leaves RU itself, a
  // category, at 73.
  EXPECT_EQ(f.data.indel.categoricalColumns(), (std::vector<int>{11, 12, 13, 14, 73}));
  EXPECT_EQ(f.data.mirror, 2u);
  EXPECT_EQ(Features(20220111).data.mirror, 0u);
  // A mirror setting that is not a number leaves the version's default in place.
  EXPECT_EQ(Features(20220111, {{"mirror", "x"}}).data.mirror, 0u);
}

// A biallelic het SNP alone in its batch: every one of the 82 values.
TEST(DNAModelFeatures, BiallelicHetAllValues) {
  Features f(kNew);
  std::vector<Record> batch = {f.fill(rec("100", "A", "C", "DP=20;MQ=60;MLEAF=0.5;RPA=3,4", "GT:AD:DP:GQ:PL",
                                          "0/1:12,8:20:99:500,0,400"))};
  Record& r = batch[0];
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.ploidy, 2);
  // Positions are 0-based, so POS 100 becomes 99.
  EXPECT_EQ(r.position, 99);
  EXPECT_EQ(r.allele1, 1);
  EXPECT_EQ(r.allele2, 2);  // one past the last allele: no second allele
  EXPECT_EQ(r.altCount, 1);
  EXPECT_EQ(r.acText, "1");
  EXPECT_EQ(r.mleafText, "[0.5]");  // MLEAF[0] - 0
  EXPECT_EQ(r.refText, "A");
  EXPECT_EQ(r.altText, "C");
  EXPECT_EQ(r.rpaB, 0);
  // The batch steps and the encoding fill the fields that featureVector() reads below. With one
  // record in the batch, each neighbour lookup comes back empty.
  f.data.setDbPresent(batch, false);
  f.data.addNeighborFeatures(batch);
  f.data.encodeRecord(r);
  // Marks a missing value. It is not skipped in arithmetic: MQ_by_NBQ with MQ 60 and no NBQ is (60
  // + 1) / (-999 + 1) = 61 / -998.
  const double M = -999;
  // Several ratios add one to both sides: AD_1_r is (8 + 1) / (12 + 1) and GQ_by_DP is (99 + 1) /
  // (20 + 1). Others divide plainly, as AD_diff_DP does with (8 - 12) / 20 = -0.2. Window means
  // with no neighbour fall back to the record's own value, while the counts stay 0. RPA=3,4 gives
  // 3, then 4 - 3 = 1, and 0 - 3 = -3 for the absent second allele.
  const std::vector<double> want = {
      50, M, M, 60, M, M, 20, M, M, 99, M, M,  // QUAL .. ReadPosEndDist
      1, 0, 0, 4,                              // AC "1", DB, REF A, ALT C
      12, 0, 0, 400, M,                        // AD_0, AD_2, PL_1..3
      0.0 / 500, M / 500, 400.0 / 21, 0, 9.0 / 13, 1.0 / 13, -0.2, -0.8, 8, -20.0, 61.0 / -998, -998.0 / 21,
      20.0 / M, 100.0 / 21, 0, 0, -500, -100, (400 - M) / 20, (0 - M) / 20,  // .. PL_13_diff_DP
      M / 60, M / 60, M, M, M / 50, M / 50,                                 // neighbour differences
      M - 20, M,                                                           // UDP_diff, GC
      0, 0, 0, 0,                                                          // NB_*
      50, 50, 50, 60, 60, 60, M, M, M, 99, 99, 99, M, M, M, -0.2, -0.2, -0.2,  // window means
      0, 1,                                                                // REF_ALT_inter "A_C", AC_MLEAF "1_[0.5]"
      0, 0, 0, 0, 0,                                                       // RU fractions, RU: untouched
      3, 1, -3, 0};
  const std::vector<double> got = f.data.featureVector(r);
  ASSERT_EQ(got.size(), 82u);
  for (size_t i = 0; i < 82; ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i << " " << f.data.names[i];
  std::vector<double> row;
  f.data.appendModelRow(r, row);
  ASSERT_EQ(row.size(), 71u);
  // The row must hold the same values in the order of the selected list; each entry's index points
  // back into the full table.
  for (size_t i = 0; i < row.size(); ++i)
    EXPECT_EQ(row[i], got[static_cast<size_t>(f.data.snp.selected[i].index)]) << i;
  EXPECT_EQ(f.data.recordText(r).substr(0, 26), "0,QUAL=50,MQRankSum=-999,F");
}

// One input line and the allele choice expected from it. kind is 0 for a SNP, 1 for an indel and
// -1 for a record that is not scored; allele numbers count REF as 0. allele2 equals the number of
// alleles when there is no second one, so A with C,<NON_REF> gives 3.
struct PairCase {
  const char* what;
  uint64_t version;
  std::string line;
  int kind, allele1, allele2, altCount;
  const char* ac;
  const char* ref;
  const char* alt;
};

// Up to two ALTs are kept. With more real ALTs than that, the new selection ranks genotypes by PL,
// lowest first, and the GT does not decide the pair. Shared trailing bases are trimmed only when
// the pair is cut down from a longer list, which can turn an apparent indel into a SNP: AT with
// GT,TT becomes A with G,T. The old selection follows the GT and takes the AC text from INFO when
// it is there.
TEST(DNAModelFeatures, AllelePairTrimmingAndKind) {
  // Diploid PL lists j/k at k(k+1)/2 + j. In the second row the 0 is at index 4, which is 1/2, so
  // alleles 1 and 2 win. In the NON_REF row 0/4 has PL 0 but offers no usable ALT, 1/4 at PL 1
  // gives allele 1, and 3/4 at PL 3 gives allele 3. Four alleles need ten diploid values, so a
  // list of three leaves the record unscored. Haploid PL has one value per allele: 50,30,0,10
  // gives alleles 2 and 3.
  const PairCase cases[] = {
      {"GT 1/2 with two ALTs", kNew, rec("10", "A", "C,G", "DP=5", "GT:PL", "1/2:900,500,400,300,0,350"), 0, 1, 2, 2,
       "1,1", "A", "C,G"},
      {"PL scan picks 1/2 then trims", kNew,
       rec("10", "AT", "GT,TT,AG", "DP=5", "GT:PL", "1/2:90,80,70,60,0,50,40,30,20,10"), 0, 1, 2, 2, "1,1", "A", "G,T"},
      {"PL scan: 0/3, 3/3 and 1/1 choose once, 0/2 the second", kNew,
       rec("10", "A", "C,G,T", "DP=5", "GT:PL", "0/3:90,80,2,3,70,60,0,50,40,1"), 0, 2, 3, 2, "1,1", "A", "G,T"},
      {"PL scan never takes NON_REF", kNew,
       rec("10", "A", "C,G,T,<NON_REF>", "DP=5", "GT:PL", "0/1:90,80,70,60,50,2,40,30,20,10,0,1,89,3,88"), 0, 1, 3, 2,
       "1,1", "A", "C,T"},
      {"haploid PL scan", kNew, rec("10", "A", "C,G,T", "DP=5", "GT:PL", "2:50,30,0,10"), 0, 2, 3, 2, "1,1", "A",
       "G,T"},
      {"haploid pair with NON_REF keeps one ALT", kNew,
       rec("10", "A", "C,G,T,<NON_REF>", "DP=5", "GT:PL", "1:100,0,80,90,5"), 0, 1, 4, 2, "1,1", "A", "C"},
      {"REF AT, ALT GT untrimmed indel", kNew, rec("10", "AT", "GT", "DP=5", "GT", "0/1"), 1, 1, 2, 1, "1", "AT",
       "GT"},
      {"insertion", kNew, rec("10", "A", "AT", "DP=5", "GT", "1/1"), 1, 1, 2, 1, "2", "A", "AT"},
      {"hom-alt with NON_REF", kNew, rec("10", "A", "C,<NON_REF>", "DP=5", "GT", "1/1"), 0, 1, 3, 1, "2", "A", "C"},
      {"PL count wrong for three ALTs", kNew, rec("10", "A", "C,G,T", "DP=5", "GT:PL", "0/1:1,2,3"), -1, 0, 0, 0, "",
       "A", ""},
      {"only NON_REF", kNew, rec("10", "A", "<NON_REF>", "DP=5", "GT", "0/0"), -1, 0, 0, 0, "", "A", ""},
      {"all-REF with NON_REF", kOld, rec("10", "A", "C,<NON_REF>", "DP=5", "GT", "0/0"), -1, 0, 0, 0, "", "A", ""},
      {"all-REF, new selection", kNew, rec("10", "A", "C", "DP=5", "GT", "0/0"), -1, 0, 0, 0, "", "A", ""},
      {"all-REF, old selection scores with INFO AC", kOld, rec("10", "A", "C", "DP=5;AC=0", "GT", "0/0"), 0, 1, 2, 1,
       "0", "A", "C"},
      {"old selection skips uncalled ALTs with NON_REF", kOld,
       rec("10", "A", "C,G,<NON_REF>", "DP=5", "GT", "0/2"), 0, 2, 4, 1, "1", "A", "G"},
      {"old selection never trims", kOld, rec("10", "AT", "GT,TT,AG", "DP=5;AC=1,1,0", "GT", "1/2"), 1, 1, 2, 2,
       "1,1,0", "AT", "GT,TT"},
      {"GT index beyond the alleles is ignored", kNew, rec("10", "A", "C", "DP=5", "GT", "0/7"), 0, 1, 2, 1, "1", "A",
       "C"},
      {"triploid with three ALTs is not scored", kNew, rec("10", "A", "C,G,T", "DP=5", "GT", "0/1/2"), -1, 0, 0, 0, "",
       "A", ""},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.what);
    Features f(c.version);
    Record r = f.fill(c.line);
    EXPECT_EQ(r.kind, c.kind);
    // For an unscored record only the kind is compared; the zeros and empty texts in those rows
    // are placeholders.
    if (c.kind < 0) continue;
    EXPECT_EQ(r.allele1, c.allele1);
    EXPECT_EQ(r.allele2, c.allele2);
    EXPECT_EQ(r.altCount, c.altCount);
    EXPECT_EQ(r.acText, c.ac);
    EXPECT_EQ(r.refText, c.ref);
    EXPECT_EQ(r.altText, c.alt);
  }
}

TEST(DNAModelFeatures, PloidyAndPlSlots) {
  Features f(kNew);
  // A missing allele still counts towards ploidy, so ./1 is diploid.
  Record r = f.fill(rec("10", "A", "C", "DP=5", "GT:PL", "./1:30,0,20"));
  EXPECT_EQ(r.ploidy, 2);
  r = f.fill(rec("10", "A", "C", "DP=5", "GT:PL", "1:30,0"));
  EXPECT_EQ(r.ploidy, 1);
  EXPECT_EQ(r.pl[0], 30);
  EXPECT_EQ(r.pl[1], 0);
  EXPECT_EQ(r.pl[2], -999);  // index 2 beyond the two PL values
  EXPECT_EQ(r.pl[3], -999);
  r = f.fill(rec("10", "A", "C", "DP=5", "GT:PL", "0/1:0,10,20"));
  EXPECT_TRUE(std::isnan(r.plRatio[0]) || std::isinf(r.plRatio[0]));  // pl[0] = 0 passed on
  EXPECT_TRUE(std::isinf(r.plRatio[1]));
  // Without a GT in FORMAT the ploidy is 0 and the record is not scored.
  r = f.fill(rec("10", "A", "C", "DP=5", "AD", "3,4"));
  EXPECT_EQ(r.ploidy, 0);
  EXPECT_EQ(r.kind, -1);
}

// When <NON_REF> is among the ALTs, missing MQ, QD, SOR and FS are derived from raw annotations.
// MQ is the square root of sum over depth, sqrt(2500 / 4) = 25, and QD divides QUAL by the
// sample's DP of 8, not by the INFO DP of 4.
TEST(DNAModelFeatures, NonRefFixUps) {
  Features f(kNew);
  Record r = f.fill(rec("10", "A", "C,<NON_REF>", "DP=4;RAW_MQandDP=2500,4", "GT:DP:SB", "0/1:8:10,10,0,0"));
  EXPECT_DOUBLE_EQ(r.mq, 25);
  EXPECT_DOUBLE_EQ(r.qd, 50.0 / 8);
  // SOR adds one to each cell: 10,10,0,0 becomes 11,11,1,1, whose odds ratio plus its inverse is 2
  // and whose two balance terms are both log 1 = 0.
  EXPECT_DOUBLE_EQ(r.sor, std::log(2.0));
  EXPECT_DOUBLE_EQ(r.fs, 0);  // computed: total 20 > 2
  r = f.fill(rec("10", "A", "C,<NON_REF>", "DP=4;RAW_MQ=400", "GT:SB", "0/1:1,0,1,0"));
  EXPECT_DOUBLE_EQ(r.mq, 10);  // sqrt(400 / 4)
  EXPECT_DOUBLE_EQ(r.sor, std::log(2.0));
  EXPECT_EQ(r.fs, -999);  // total 2: no Fisher test
  // A negative count leaves SOR missing, and with no raw MQ annotation MQ stays missing too.
  r = f.fill(rec("10", "A", "C,<NON_REF>", "DP=4", "GT:SB", "0/1:1,-1,1,0"));
  EXPECT_EQ(r.sor, -999);
  EXPECT_EQ(r.mq, -999);
  // No fix-up without NON_REF.
  r = f.fill(rec("10", "A", "C", "DP=4;RAW_MQandDP=2500,4", "GT:SB", "0/1:10,10,0,0"));
  EXPECT_EQ(r.mq, -999);
  EXPECT_EQ(r.sor, -999);
}

// The text follows the gap between the two frequencies: 0 gives "[0.5, 0.5]", 0.5 gives "[0.5]"
// and 0.95 gives "[1.0]". A gap of 0.05 is where the versions part, the new one treating it as
// equal. The exact spelling matters because the text becomes part of the AC_MLEAF_inter category.
TEST(DNAModelFeatures, MleafBucketsBySelection) {
  struct {
    std::string mleaf;
    const char* newText;
    const char* oldText;
  } cases[] = {{"0.5,0.45", "[0.5, 0.5]", "[1.0]"},
               {"0.5,0.5", "[0.5, 0.5]", "[0.5, 0.5]"},
               {"1.0,0.5", "[0.5]", "[0.5]"},
               {"1.0,0.05", "[1.0]", "[1.0]"}};
  for (const auto& c : cases) {
    const std::string line = rec("10", "A", "C,G", "MLEAF=" + c.mleaf, "GT", "1/2");
    EXPECT_EQ(Features(kNew).fill(line).mleafText, c.newText) << c.mleaf;
    EXPECT_EQ(Features(kOld).fill(line).mleafText, c.oldText) << c.mleaf;
  }
}

TEST(DNAModelFeatures, BadNumberNamesItsKey) {
  Features f(kNew);
  try {
    f.fill(rec("10", "A", "C", "DP=abc", "GT", "0/1"));
    // Reached only if nothing was thrown; the catch below accepts InvalidValue alone, so another
    // exception type fails the test as well.
    FAIL();
  } catch (const DNAModelData::InvalidValue& e) {
    EXPECT_EQ(e.key, "DP");
  }
  // Sample fields and GT indexes are checked like INFO values.
  EXPECT_THROW(f.fill(rec("10", "A", "C", "DP=3", "GT:GQ", "0/1:x")), DNAModelData::InvalidValue);
  EXPECT_THROW(f.fill(rec("10", "A", "C", "DP=3", "GT", "0/x")), DNAModelData::InvalidValue);
}

// A code is the text's place in its category list, and an unlisted text gets the list's size: REF
// "N" is 4 beside four bases, and an unlisted REF_ALT pair is 36.
TEST(DNAModelFeatures, EncoderCodes) {
  DNAModelData d;
  EXPECT_EQ(d.indelEncoders.ru.categories.size(), 89u);
  EXPECT_EQ(d.indelEncoders.ref.categories.size(), 65u);
  // Each base heads four entries, alone and then followed by each other base, so there are 4 * 4 =
  // 16. C starts at 4 and "C,G" is two further on, at 6.
  EXPECT_EQ(d.snpEncoders.alt.categories.size(), 16u);
  // For each of the four REF bases there are three single ALTs and six ordered pairs, so 4 * 9 =
  // 36.
  EXPECT_EQ(d.snpEncoders.refAlt.categories.size(), 36u);
  EXPECT_EQ(d.snpEncoders.refAlt.categories[1], "A_C,G");
  EXPECT_EQ(d.snpEncoders.refAlt.categories.back(), "T_G,C");
  // Sets just the fields that the SNP encoding depends on; the rest keep their defaults.
  auto snp = [&](const char* ac, const char* mleaf, const char* ref, const char* alt, bool db) {
    Record r;
    r.kind = 0;
    r.acText = ac;
    r.mleafText = mleaf;
    r.refText = ref;
    r.altText = alt;
    r.db = db;
    d.encodeRecord(r);
    return r;
  };
  Record r = snp("1", "[0.5]", "A", "C", false);
  EXPECT_EQ(r.codes[DNAModelData::kCodeAcMleaf], 1);
  EXPECT_EQ(r.codes[DNAModelData::kCodeDB], 0);
  EXPECT_EQ(r.codes[DNAModelData::kCodeRefAlt], 0);
  r = snp("1,1", "[1.0]", "N", "C,G", true);
  EXPECT_EQ(r.codes[DNAModelData::kCodeAcMleaf], 4);
  EXPECT_EQ(r.codes[DNAModelData::kCodeREF], 4);
  EXPECT_EQ(r.codes[DNAModelData::kCodeDB], 1);
  EXPECT_EQ(r.codes[DNAModelData::kCodeALT], 6);  // "C,G"
  EXPECT_EQ(r.refAltText, "N_C,G");
  EXPECT_EQ(r.codes[DNAModelData::kCodeRefAlt], 36);
  auto indel = [&](const char* ru, const char* ref, const char* alt) {
    Record x;
    x.kind = 1;
    x.acText = "1";
    x.ruText = ru;
    x.refText = ref;
    x.altText = alt;
    d.encodeRecord(x);
    return x;
  };
  r = indel("ACGTA", "A", "AT");
  EXPECT_EQ(r.codes[DNAModelData::kCodeRU], 7);
  EXPECT_EQ(r.ruLength, 5u);
  // A fraction is (count + 0.25) / (length + 1): ACGTA has two A's among five bases. An empty
  // repeat unit gives 0.25 / 1 for each base, so no division by zero arises.
  EXPECT_DOUBLE_EQ(r.ruFraction[0], 2.25 / 6);
  // Fifteen bases land on the last of the 89 codes.
  EXPECT_EQ(indel("ACGTACGTACGTACG", "A", "AT").codes[DNAModelData::kCodeRU], 88);
  r = indel("", "AA", "A,AT");
  EXPECT_EQ(r.codes[DNAModelData::kCodeRU], 0);
  for (double v : r.ruFraction) EXPECT_DOUBLE_EQ(v, 0.25);
  EXPECT_EQ(r.codes[DNAModelData::kCodeREF], 65);  // AA not listed
  EXPECT_EQ(r.codes[DNAModelData::kCodeALT], 64);  // "multi"
  r = indel("ACA", "ACA", "A");
  EXPECT_EQ(r.codes[DNAModelData::kCodeREF], 65);
  EXPECT_EQ(r.codes[DNAModelData::kCodeRU], 12 + 5);  // ACA is the sixth sequence word
  EXPECT_EQ(r.codes[DNAModelData::kCodeAcMleaf], 0);  // untouched for indels
}

// Setting 0 mirrors nothing, 1 only indels and 2 also SNPs. The mirrored record exchanges the
// roles of the two ALTs, and values derived from them must follow.
TEST(DNAModelFeatures, MirroringBySetting) {
  const std::string snp = rec("10", "A", "C,G", "DP=10;RPA=1,2,3", "GT:AD:PL", "1/2:1,5,7:90,80,70,60,0,50");
  const std::string indel = rec("10", "A", "AT,ATT", "DP=10;RU=T;RPA=1,2,3", "GT:AD:PL", "1/2:1,5,7:90,80,70,60,0,50");
  EXPECT_EQ(Features(kNew, {{"mirror", "1"}}).fillMirrored(snp).size(), 1u);
  EXPECT_EQ(Features(kNew, {{"mirror", "1"}}).fillMirrored(indel).size(), 2u);
  EXPECT_EQ(Features(kNew, {{"mirror", "0"}}).fillMirrored(indel).size(), 1u);
  std::vector<Record> v = Features(kNew, {{"mirror", "2"}}).fillMirrored(snp);
  ASSERT_EQ(v.size(), 2u);
  const Record &a = v[0], &m = v[1];
  EXPECT_EQ(m.allele1, 2);
  EXPECT_EQ(m.allele2, 1);
  EXPECT_EQ(m.altText, "G,C");
  EXPECT_EQ(m.adA, 7);
  EXPECT_EQ(m.adB, 5);
  EXPECT_DOUBLE_EQ(m.ad1Ratio, a.ad2Ratio);
  EXPECT_EQ(m.rpaDiffA, a.rpaDiffB);
  // PL (0/0 .. 2/2) = 90,80,70,60,0,50: pl = 90,80,70,60,0,50 -> 90,60,50,80,0,70.
  EXPECT_EQ(std::vector<int>(m.pl, m.pl + 6), (std::vector<int>{90, 60, 50, 80, 0, 70}));
  EXPECT_DOUBLE_EQ(m.plRatio[0], a.plRatio[2]);
  EXPECT_DOUBLE_EQ(m.plRatio[3], a.plRatio[3]);
  EXPECT_EQ(m.pl01Diff, -30);
  EXPECT_EQ(m.adDiff, 2);
  // The mirrored list holds the same six numbers, so its median is unchanged. Sorted they are 0,
  // 50, 60, 70, 80, 90, and the lower middle value is taken.
  EXPECT_DOUBLE_EQ(m.plMedian, 60);
  EXPECT_EQ(m.acText, a.acText);
  // Haploid with NON_REF in the pair: one ALT in altText, not mirrored.
  EXPECT_EQ(Features(kNew).fillMirrored(rec("10", "A", "C,G,T,<NON_REF>", "DP=5", "GT:PL", "1:100,0,80,90,5")).size(),
            1u);
  // Haploid mirroring exchanges pl[1], pl[2].
  v = Features(kNew).fillMirrored(rec("10", "A", "C,G", "DP=5", "GT:PL", "1:30,0,10"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].pl[1], 10);
  EXPECT_EQ(v[1].pl[2], 0);
}

// Builds a plain SNP record without parsing. allele1 below allele2 marks it as plain; a mirrored
// copy has them the other way round.
Record at(int pos, double qual = 100, double mq = 60) {
  Record r;
  r.kind = 0;
  r.position = pos;
  r.allele1 = 1;
  r.allele2 = 2;
  r.qual = qual;
  r.mq = mq;
  return r;
}

// The window sizes are 20, 100, 200 and 1000, in the order of nbCount; nbMean[0] is the QUAL mean
// over 100. Versions 20250629 and 20250630 lie on either side of a change in the arithmetic, so
// both run on equal batches.
TEST(DNAModelFeatures, NeighbourWindows) {
  Features oldF(20250629), newF(kNew);
  std::vector<Record> b = {at(5), at(10), at(100), at(105)};
  oldF.data.addNeighborFeatures(b);
  EXPECT_EQ(b[0].nbCount[0], 1);  // 5 counts 10
  EXPECT_EQ(b[1].nbCount[0], 0);  // the lower bound of 10 wraps
  EXPECT_EQ(b[2].nbCount[0], 1);
  EXPECT_EQ(b[3].nbCount[0], 1);
  // addNeighborFeatures() writes into the records, so a fresh batch keeps the first run's results
  // out of this one.
  b = {at(5), at(10), at(100), at(105)};
  newF.data.addNeighborFeatures(b);
  EXPECT_EQ(b[1].nbCount[0], 1);  // signed bound from 20250630
  // Within 100 of position 100 lie 5, 10 and 105.
  EXPECT_EQ(b[2].nbCount[1], 3);

  // 25 records of QUAL 100: the 32-bit fixed-point sum wraps before 20250630.
  std::vector<Record> q;
  for (int i = 0; i < 25; ++i) q.push_back(at(2000 + i));
  std::vector<Record> q2 = q;
  oldF.data.addNeighborFeatures(q);
  newF.data.addNeighborFeatures(q2);
  // The sum 25 * 100 is held in millionths as 2500000000, beyond the 32-bit signed maximum. It
  // becomes 2500000000 - 4294967296 = -1794967296, a mean of about -71.8.
  const double wrapped = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(2500000000u))) * 1e-6 / 25;
  EXPECT_DOUBLE_EQ(q[12].nbMean[0], wrapped);
  EXPECT_EQ(q2[12].nbMean[0], 100);
  // The count leaves the record itself out, giving 24, whereas the mean includes it and divides by
  // 25.
  EXPECT_EQ(q2[12].nbCount[3], 24);

  // A lone record and a neighbour at the "none" position 9999.
  std::vector<Record> lone = {at(50000, 40, 30)};
  newF.data.addNeighborFeatures(lone);
  EXPECT_EQ(lone[0].nbDiff[2], -999);
  EXPECT_DOUBLE_EQ(lone[0].nbDiff[0], -999.0 / 30);
  std::vector<Record> marker = {at(9999, 30.7, 20.9), at(10500, 40, 30)};
  newF.data.addNeighborFeatures(marker);
  EXPECT_DOUBLE_EQ(marker[1].nbDiff[0], (30 - 20) / 30.0);  // MQ truncated
  EXPECT_DOUBLE_EQ(marker[1].nbDiff[4], (40 - 30) / 40.0);
  EXPECT_DOUBLE_EQ(marker[1].nbDiff[2], -999);  // (-999 + -999) / 2
  // A neighbour 1001 away is absent.
  std::vector<Record> far = {at(100), at(1101), at(1150)};
  newF.data.addNeighborFeatures(far);
  // The next record is 49 away and the previous side counts as -999, so the mean distance is -475.
  EXPECT_DOUBLE_EQ(far[1].nbDiff[2], (-999 + 49) / 2.0);
  EXPECT_DOUBLE_EQ(far[1].nbDiff[0], -999.0 / 60);
  EXPECT_DOUBLE_EQ(far[1].nbDiff[1], 0);

  // A mirrored copy gets its plain record's values and is no neighbour.
  Record copy = at(105);
  copy.allele1 = 2;
  copy.allele2 = 1;
  std::vector<Record> withCopy = {at(100), at(105), copy, at(110)};
  newF.data.addNeighborFeatures(withCopy);
  EXPECT_EQ(withCopy[1].nbCount[0], 2);
  EXPECT_EQ(withCopy[2].nbCount[0], 2);
  EXPECT_EQ(withCopy[2].nbDiff[2], withCopy[1].nbDiff[2]);
  EXPECT_EQ(withCopy[3].nbCount[0], 2);
}

// A leading "=" makes a list entry an expression, evaluated while the record is filled; its value
// takes the entry's own column in the row.
TEST(DNAModelFeatures, ExpressionFeaturesByVersion) {
  std::vector<std::string> snp = {"QUAL", "AC", "=QUAL/DP"};
  {
    Features f(20240331, {}, snp);
    EXPECT_EQ(f.data.snp.expressions, std::vector<std::string>{"QUAL/DP"});
    Record r = f.fill(rec("10", "A", "C", "DP=20", "GT", "0/1"));
    ASSERT_EQ(r.exprValues.size(), 1u);
    EXPECT_DOUBLE_EQ(r.exprValues[0], 2.5);
    std::vector<double> row;
    f.data.appendModelRow(r, row);
    EXPECT_EQ(row.size(), 3u);
    EXPECT_DOUBLE_EQ(row[2], 2.5);
    // AC prints as 0 because encodeRecord() has not run here, so its code is still the default.
    EXPECT_EQ(f.data.recordText(r), "0,QUAL=50,AC=0,QUAL/DP=2.5");
  }
  EXPECT_THROW(Features(kOld, {}, snp), InvalidArgument);
  std::vector<std::string> at = {"QUAL", "=@AF"};
  {
    Features f(kNew, {}, at);
    EXPECT_EQ(f.data.snp.expressions, std::vector<std::string>{"AF"});
    // This counts among the expressions, giving 0, while categoricalColumns() counts list columns,
    // giving 1 after QUAL. The "@" is what makes the expression categorical.
    EXPECT_EQ(f.data.snp.atPositions, std::vector<int>{0});
    EXPECT_EQ(f.data.snp.categoricalColumns(), std::vector<int>{1});
    Record r = f.fill(rec("10", "A", "C,G", "DP=20;AF=0.25,0.5", "GT", "1/2"));
    ASSERT_EQ(r.exprValues.size(), 1u);
  }
  DNAModelData d;
  d.configure(20250629, {}, at, {"QUAL"});
  // One version earlier the "@" has no special meaning and stays in the expression text.
  EXPECT_EQ(d.snp.expressions, std::vector<std::string>{"@AF"});
  EXPECT_TRUE(d.snp.atPositions.empty());
}

TEST(DNAModelFeaturesDeathTest, MissingExpressionRegistration) {
  DNAModelData d;
  d.configure(kNew, {}, {"=QUAL"}, {"QUAL"});
  VCFHeader h;
  // The pattern matches the text of the failed assertion, so renaming the variables in it, or
  // building without assertions, breaks this test.
  EXPECT_DEATH(d.getEval(&h, &d.snp.expressions), "it != evals.end\\(\\)");
}

// The number beside each event is its input index. At equal start the earlier end wins, then the
// lower input index, and only then the ALT text.
TEST(DNAModelFeatures, EventOrder) {
  std::string l1 = "c\t10\t.\tA\tC\t.\t.\t.", l2 = "c\t10\t.\tA\tG\t.\t.\t.", l3 = "c\t10\t.\tAT\tA\t.\t.\t.";
  VCFCache::Event a, b, c;
  ASSERT_EQ(a.parse(l1.data()), 0);
  ASSERT_EQ(b.parse(l2.data()), 0);
  ASSERT_EQ(c.parse(l3.data()), 0);
  EXPECT_TRUE(eventOrderLess(0, &a, 0, &b));
  EXPECT_FALSE(eventOrderLess(0, &b, 0, &a));
  EXPECT_TRUE(eventOrderLess(1, &b, 0, &c));  // shorter end first
  EXPECT_TRUE(eventOrderLess(0, &b, 1, &a));  // input order before ALT text
}

// FS and SOR against scipy.stats.fisher_exact and an SOR written in Python,
// on random tables below and above 400 (truncating scaling).
TEST(StrandBias, AgainstScipy) {
  ASSERT_TRUE(testutil::file_exists("/usr/bin/python3"));
  // A fixed seed with plain modulo, not a library distribution, gives the same tables on each
  // platform.
  std::mt19937 rng(7);
  std::ostringstream tables;
  std::vector<std::array<int, 4>> ts;
  for (int i = 0; i < 60; ++i) {
    // Cells below 90 total at most 4 * 89 = 356, so these tables stay unscaled; cells below 600
    // usually pass 400.
    const int top = i < 30 ? 90 : 600;
    std::array<int, 4> t;
    for (int& v : t) v = static_cast<int>(rng() % static_cast<unsigned>(top));
    ts.push_back(t);
    tables << t[0] << ' ' << t[1] << ' ' << t[2] << ' ' << t[3] << '\n';
  }
  testutil::TempDir dir;
  testutil::write_file(dir.file("t.txt"), tables.str());
  testutil::write_file(dir.file("f.py"),
                       "import sys, math\n"
                       "from scipy.stats import fisher_exact\n"
                       "for line in open(sys.argv[1]):\n"
                       "    a, b, c, d = map(int, line.split())\n"
                       "    A, B, C, D = a + 1.0, b + 1.0, c + 1.0, d + 1.0\n"
                       "    ratio = A * D / (B * C) + B * C / (A * D)\n"
                       "    sor = math.log(ratio) + math.log(min(A, B) / max(A, B)) - math.log(min(C, D) / max(C, D))\n"
                       "    n = a + b + c + d\n"
                       "    if n > 400:\n"
                       "        a, b, c, d = (int(x * 200.0 / n) for x in (a, b, c, d))\n"
                       "    p = fisher_exact([[a, b], [c, d]], alternative='two-sided')[1]\n"
                       "    fs = 0.0 if p > 1 else max(0.0, -10 * math.log10(p))\n"
                       "    print('%.12g %.12g' % (fs, sor))\n");
  int status = 0;
  const std::string out =
      testutil::run_output("/usr/bin/python3 " + dir.file("f.py") + " " + dir.file("t.txt"), &status);
  ASSERT_EQ(status, 0);
  std::istringstream in(out);
  // The script prints one pair per input line, so results are matched to tables by order alone.
  for (const auto& t : ts) {
    double fs, sor;
    ASSERT_TRUE(in >> fs >> sor);
    EXPECT_NEAR(fisher_strand_phred(t[0], t[1], t[2], t[3], FisherScaling::kTruncate), fs, 1e-6 * (1 + fs))
        << t[0] << "," << t[1] << "," << t[2] << "," << t[3];
    EXPECT_NEAR(symmetric_odds_ratio(t[0], t[1], t[2], t[3]), sor, 1e-9 * (1 + std::fabs(sor)));
  }
  // Rounding halves away from zero is the other scaling: 401 * 200 / 401 cells.
  EXPECT_NE(fisher_strand_phred(301, 100, 3, 30, FisherScaling::kTruncate),
            fisher_strand_phred(301, 100, 3, 30, FisherScaling::kRoundHalfAway));
}

}  // namespace
