// The variant models below the algorithms: the registry, the somatic and
// copy-number payloads, the trainers' option handling, the row split, the
// somatic training rows on hand-written VCFs, and the copy-number model
// (rows, configuration, training against the Python lightgbm package,
// scoring of fixed class probabilities read back by bcftools).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <nlohmann/json.hpp>
#include <sstream>

#include "algo/algo/OptionSet.h"
#include "algo/vmodel/BoostedTrees.h"
#include "algo/vmodel/CNVModel.h"
#include "algo/vmodel/ModelTraining.h"
#include "algo/vmodel/TNModelGB.h"
#include "algo/vmodel/VariantModel.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/vcf/variantstreamset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/test_util.h"
#include "support/variant_model.h"

using testutil::read_file;
using testutil::run;
using testutil::run_output;
using testutil::TempDir;
using testutil::write_file;
using nlohmann::json;

namespace {

// The closing NUL has to come from std::string(1, '\0'); adding the literal "\0" would append an
// empty C string and so nothing. The payload tests rely on this byte surviving the trip through
// JSON.
const std::string kStump = variantmodeltest::binary_stump(1, 0, 0.5, -1, 1) + std::string(1, '\0');

// Leaves out "ModelType" and "ModelVersion", so a case sees the defaults unless it adds them
// itself, for instance through versioned().
json tn(const json& snp, const json& indel) { return json{{"Models", {{"SNP", snp}, {"INDEL", indel}}}}; }

json versioned(json j, uint64_t version) {
  j["ModelVersion"] = version;
  return j;
}

// Null means either that no class accepted the payload or that the accepting class is not M. In
// the second case the object is still owned by `any` and is deleted on return.
template <class M>
std::unique_ptr<M> selected(const std::string& payload, VariantStreamSet* s) {
  std::unique_ptr<VariantModel> any(selectVariantModel(payload, s));
  M* m = dynamic_cast<M*>(any.get());
  // Ownership moves to the returned pointer. Without the release both smart pointers would delete
  // the same model.
  if (m) any.release();
  return std::unique_ptr<M>(m);
}

TEST(VariantModelRegistry, PayloadsFindTheirClass) {
  VariantStreamSet none;
  const json somatic = {{"ModelType", "TNModelGB"}, {"Models", {{"SNP", {{"Features", {"DP"}}}}, {"INDEL", {{"Features", {"DP"}}}}}}};
  std::unique_ptr<VariantModel> cnv(createVariantModel("CNVModel", &none));
  ASSERT_TRUE(cnv);
  // The copy-number class turns the payload down because "ModelType" names the other class; this
  // is a refusal, not an invalid model, which deserialize would report with true.
  EXPECT_FALSE(cnv->deserialize(somatic.dump()));
  EXPECT_TRUE(selected<TNModelGB>(somatic.dump(), &none));
  // Without "ModelType" the copy-number model accepts it too, but only
  // the somatic model reads it as valid.
  json untyped = somatic;
  untyped.erase("ModelType");
  auto m = selected<TNModelGB>(untyped.dump(), &none);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->valid);
  // A payload that is valid for neither still goes to the first accepting one.
  EXPECT_TRUE(selected<CNVModel>(json{{"Models", json::object()}}.dump(), &none));
  // A "ModelType" that neither class answers to gives a null pointer, not an exception.
  EXPECT_FALSE(selectVariantModel(json{{"ModelType", "Other"}}.dump(), &none));

  TemplateVariantModelBuilder<TNModelGB> first;
  TemplateVariantModelBuilder<CNVModel> second;
  registerVariantModel("ZZTest", &first);
  // Registering a name twice replaces the earlier builder, so the object made under "ZZTest" is a
  // CNVModel.
  registerVariantModel("ZZTest", &second);
  std::unique_ptr<VariantModel> z(createVariantModel("ZZTest", &none));
  EXPECT_TRUE(dynamic_cast<CNVModel*>(z.get()));
  // Removing the second builder does not bring the first one back: the name is unknown afterwards.
  // Both builders are locals of this test, so the name must be gone from the registry before they
  // are destroyed.
  unregisterVariantModel("ZZTest", &second);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(createVariantModel("ZZTest", &none));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown variant model ZZTest\n");
}

TEST(VariantModelPayload, SomaticAndCopyNumberCases) {
  VariantStreamSet none;
  // Expected state after deserialize. A complete payload without model texts and without
  // "ModelVersion" takes its class's newest version (20230201 somatic, 20240615 copy-number). With
  // loaded texts the version must be given, otherwise it stays 0 and the model is invalid. One
  // text that fails to load is enough to make the model untrained, and the missing version is then
  // filled in again.
  struct Case {
    const char* what;
    json payload;
    bool cnv;
    bool valid, untrained;
    uint64_t version;
    std::vector<std::string> features;  // of the first class
    const char* message;
  } cases[] = {
      {"array", tn({{"Features", {"A", "B"}}}, {{"Features", {"C"}}}), false, true, true, 20230201, {"A", "B"}, ""},
      {"trailing comma", tn({{"Features", "A,B,"}}, {{"Features", "C"}}), false, true, true, 20230201, {"A", "B"}, ""},
      {"two commas", tn({{"Features", "A,,B"}}, {{"Features", "C"}}), false, true, true, 20230201, {"A", "", "B"}, ""},
      {"one comma", tn({{"Features", ","}}, {{"Features", "C"}}), false, true, true, 20230201, {""}, ""},
      {"empty string", tn({{"Features", ""}}, {{"Features", "C"}}), false, false, true, 0, {}, "The model is incomplete\n"},
      {"no INDEL", json{{"Models", {{"SNP", {{"Features", {"A"}}}}}}}, false, false, true, 0, {"A"},
       "The model is incomplete\n"},
      {"too new", versioned(tn({{"Features", {"A"}}}, {{"Features", {"C"}}}), 20230202), false, false, true,
       20230202, {"A"}, "Model version 20230202 is not supported\n"},
      {"newest", versioned(tn({{"Features", {"A"}}, {"LGBM", kStump}}, {{"Features", {"C"}}, {"LGBM", kStump}}), 20230201),
       false, true, false, 20230201, {"A"}, ""},
      {"trained, no version", tn({{"Features", {"A"}}, {"LGBM", kStump}}, {{"Features", {"C"}}, {"LGBM", kStump}}), false,
       false, false, 0, {"A"}, "The model is not correctly formatted\n"},
      {"one text does not load", tn({{"Features", {"A"}}, {"LGBM", "tree\nbroken"}}, {{"Features", {"C"}}, {"LGBM", kStump}}),
       false, true, true, 20230201, {"A"}, ""},
      {"cnv stencil", json{{"Models", {{"diploid", {{"Features", "A,B,"}}}}}}, true, true, true, 20240615, {"A", "B"}, ""},
      {"cnv too new", json{{"ModelVersion", 20240616}, {"Models", {{"diploid", {{"Features", {"A"}}}}}}}, true, false, true,
       20240616, {"A"}, "Model version 20240616 is not supported\n"},
      {"cnv newest", json{{"ModelVersion", 20240615}, {"Models", {{"diploid", {{"Features", {"A"}}, {"LGBM", kStump}}}}}},
       true, true, false, 20240615, {"A"}, ""},
      {"cnv trained, no version", json{{"Models", {{"diploid", {{"Features", {"A"}}, {"LGBM", kStump}}}}}}, true, false,
       false, 0, {"A"}, "The model is not correctly formatted\n"},
      {"cnv empty features", json{{"Models", {{"diploid", {{"Features", json::array()}}}}}}, true, false, true, 0, {},
       "The model is incomplete\n"},
  };
  for (const Case& c : cases) {
    // The class is created by name instead of being selected from the payload, since many cases
    // are invalid and only the flags of this one class matter. deserialize is expected to return
    // true for them too: true means the payload was accepted, `valid` says whether it can be used.
    std::unique_ptr<VariantModel> m(createVariantModel(c.cnv ? "CNVModel" : "TNModelGB", &none));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m->deserialize(c.payload.dump())) << c.what;
    const std::string said = testing::internal::GetCapturedStderr();
    // An empty message stands for silence about the model. The text is then searched for "model"
    // and not compared with "", as the library may print lines of its own.
    if (*c.message)
      EXPECT_EQ(said, c.message) << c.what;
    else
      EXPECT_EQ(said.find("model"), std::string::npos) << c.what << ": " << said;  // LightGBM's own lines aside
    EXPECT_EQ(m->valid, c.valid) << c.what;
    EXPECT_EQ(m->untrained, c.untrained) << c.what;
    EXPECT_EQ(m->modelVersion, c.version) << c.what;
    if (c.cnv)
      EXPECT_EQ(dynamic_cast<CNVModel&>(*m).classes[0].features, c.features) << c.what;
    else
      EXPECT_EQ(dynamic_cast<TNModelGB&>(*m).classes[0].features, c.features) << c.what;
  }
  // JSON errors leave as the library's exceptions.
  TNModelGB m(&none);
  EXPECT_THROW(m.deserialize("{"), json::parse_error);
  TNModelGB t(&none);
  // A feature name given as a number is a type error; it is not converted to text.
  EXPECT_THROW(t.deserialize(tn({{"Features", {1}}}, {{"Features", {"C"}}}).dump()), json::type_error);
}

TEST(VariantModelPayload, WritesCompactlyAndReadsBackTheSame) {
  TempDir dir;
  VariantStreamSet none;
  const json somatic = {{"ModelType", "TNModelGB"}, {"StencilID", "id-1"}, {"ModelVersion", 20230201},
                        {"AlgoName", "Tolvane"}, {"AlgoParams", "--min_tumor_af 0.1"},
                        {"Models", {{"SNP", {{"Features", {"TLOD", "DP<T>"}}, {"LGBM", kStump}}},
                                    {"INDEL", {{"Features", {"TLOD"}}, {"LGBM", kStump}}}}}};
  const json copyNumber = {{"ModelType", "CNVModel"}, {"StencilID", "c"}, {"ModelVersion", 20240615}, {"ambit", 500},
                           {"Models", {{"diploid", {{"Features", {"LR"}}, {"Features_prev", {"LR", "BAF"}},
                                                    {"Features_next", json::array()}, {"Neutral_CN", 3},
                                                    {"LGBM", kStump}}}}}};
  // The library keeps object keys sorted, so j.dump() is already in the order that serialize must
  // produce, whatever order the literals above use. Comparing whole strings therefore also checks
  // that no field is lost, added or moved, including the empty "Features_next" array.
  for (const json& j : {somatic, copyNumber}) {
    std::unique_ptr<VariantModel> m(selectVariantModel(j.dump(), &none));
    ASSERT_TRUE(m && m->valid);
    m->is_train = true;
    std::string out;
    ASSERT_TRUE(m->serialize(out));
    EXPECT_EQ(out, j.dump());  // the library's compact, byte-ordered form
    write_file(dir.file("p.json"), out);
    // A second JSON implementation reads the file. The three values printed say that the top-level
    // keys are sorted, that the model texts still end in NUL after parsing, and that dumping again
    // without spaces and with sorted keys gives the same text. ensure_ascii is off because the C++
    // dump leaves non-ASCII characters as they are.
    EXPECT_EQ(run_output(std::string(testutil::test_python()) +
                         " -c \"import json,sys; t=open(sys.argv[1]).read(); j=json.loads(t);"
                         " ms=j['Models']; print(sorted(j)==list(j), all(m['LGBM'].endswith(chr(0)) for m in ms.values()),"
                         " json.dumps(j, separators=(',', ':'), sort_keys=True, ensure_ascii=False)==t)\" '" +
                         dir.file("p.json") + "'"),
              "True True True\n");
    EXPECT_NE(out.find("\\u0000\""), std::string::npos);
  }
  CNVModel c(&none);
  ASSERT_TRUE(c.deserialize(json{{"Models", {{"diploid", {{"Features", {"LR"}}}}}}}.dump()));
  // Defaults for fields the payload leaves out: ambit 0, neutral copy number 2. The counts that
  // follow are those of the record's own, the previous record's and the next record's features.
  EXPECT_EQ(c.getAmbit(), 0);
  EXPECT_EQ(c.classes[0].neutralCN, 2);
  EXPECT_EQ(c.featureCounts, (std::vector<int>{1, 0, 0}));
}

TEST(VariantModelTraining, OptionsAndRowSplit) {
  const char* args[] = {"TNModelTrain", "--verbose", "--verbose", "-w", "2", "--weight", "0.5", "--holdout", "chr20",
                        "out.model"};
  OptionSet set;
  set.addTable(ModelTrainOptions::kTable);
  ModelTrainOptions o;
  int index = 0, c;
  // getopt keeps its position in a global, so it is set back to the first argument in case an
  // earlier parse in the same process moved it.
  optind = 1;
  char* argv[10];
  // getopt may reorder the pointers in argv, hence the separate array; the literals behind them
  // must not be written to, despite the const_cast.
  for (int i = 0; i < 10; ++i) argv[i] = const_cast<char*>(args[i]);
  while ((c = set.parse(10, argv, &index)) != -1) ASSERT_TRUE(o.take("T", c, index, optarg));
  EXPECT_EQ(o.verbose, 2);
  EXPECT_EQ(o.weights, (std::vector<double>{2, 0.5}));
  EXPECT_EQ(o.holdout, "chr20");
  EXPECT_TRUE(o.take("T", 0, 6, "3"));  // --verbose=3
  EXPECT_EQ(o.verbose, 3);
  // Zero is an allowed weight. Trailing characters ("1x") and negative values are refused.
  EXPECT_TRUE(o.take("T", 'w', 0, "0"));
  EXPECT_THROW(o.take("T", 'w', 0, "1x"), InvalidArgument);
  EXPECT_THROW(o.take("T", 'w', 0, "-1"), InvalidArgument);

  // The bound works on 1001 residues, 0 to 1000. A share of 0.8 gives 801, so starts 0 to 800 go
  // to set 0 and 801 to 1000 to set 1; a share of 1 gives 1001, which no residue reaches.
  EXPECT_EQ(splitBound(0.8f), 801);
  EXPECT_EQ(splitBound(1.0f), 1001);
  EXPECT_EQ(splitBound(0.0f), 0);
  // A row ends with its key and its weight. The key packs the start and the label as start * 256 +
  // label, so the split must drop the low byte (3 here) before it looks at the position. Even a
  // 32-bit start times 256 stays below 2^53, so a double holds it exactly.
  auto row = [](uint64_t start, double w) { return ModelRow{0.5, static_cast<double>(start * 256 + 3), w}; };
  EXPECT_EQ(rowSet(row(800, 1), 801), 0);
  EXPECT_EQ(rowSet(row(801, 1), 801), 1);
  EXPECT_EQ(rowSet(row(1000, 1), 801), 1);
  // The numbering wraps: 1001 counts as residue 0 and falls back into set 0, although 1000 is in
  // set 1.
  EXPECT_EQ(rowSet(row(1001, 1), 801), 0);
  // The weight is looked at before the position: start 5 would be in set 0, but weight 0 takes the
  // row out (-1) and a negative weight marks it as held out (2).
  EXPECT_EQ(rowSet(row(5, 0), 801), -1);
  EXPECT_EQ(rowSet(row(5, -0.5), 801), 2);
}

// An indexed VCF from its text.
std::string indexed(const TempDir& dir, const std::string& name, const std::string& text) {
  // Several tests build a file of the same name twice in one directory. The -f options let bgzip
  // and tabix replace the earlier .gz and index, which they would otherwise decline to overwrite.
  write_file(dir.file(name), text);
  EXPECT_EQ(run("cd '" + dir.path() + "' && bgzip -f " + name + " && tabix -f -p vcf " + name + ".gz"), 0);
  return dir.file(name + ".gz");
}

const char kSomaticHead[] =
    "##fileformat=VCFv4.2\n##contig=<ID=c1,length=20000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
    "##INFO=<ID=LABEL,Number=1,Type=String,Description=\"l\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// The rows of a training pass over calls (and truth) with one clone, in
// two steps split at 5000, the second on the hold-out contig when asked.
std::vector<RowStore> somatic_rows(const TempDir& dir, const std::string& calls, const std::string& truth,
                                   bool holdout) {
  VCFCache callCache(indexed(dir, "calls.vcf", std::string(kSomaticHead) + calls).c_str(), GenomeIndex::Param{});
  std::unique_ptr<VCFCache> truthCache;
  if (!truth.empty())
    truthCache = std::make_unique<VCFCache>(indexed(dir, "truth.vcf", std::string(kSomaticHead) + truth).c_str(),
                                            GenomeIndex::Param{});
  VCFHeader h;
  callCache.readHeader(h);
  VariantStreamSet proto;
  proto.entries.push_back({&h, &callCache, truthCache.get(), nullptr, 0.5});
  // The two classes get different feature lists so that their rows differ in width: SNP rows are
  // DP, key, weight, and INDEL rows DP, QUAL, key, weight. A row filed under the wrong class shows
  // up at once.
  auto model = selected<TNModelGB>(tn({{"Features", {"DP"}}}, {{"Features", {"DP", "QUAL"}}}).dump(), &proto);
  EXPECT_TRUE(model && model->valid);
  model->configure("0");
  // The clone walks its own copies of the caches. The prototype's caches are not moved to a contig
  // and only serve as the source of the copies.
  VCFCache callCopy(callCache);
  std::unique_ptr<VCFCache> truthCopy;
  if (truthCache) truthCopy = std::make_unique<VCFCache>(*truthCache);
  VariantStreamSet s;
  s.entries.push_back({&h, &callCopy, truthCopy.get(), nullptr, 0.5});
  s.holdOut = holdout;
  std::unique_ptr<VariantModel> clone(model->clone(&s));
  callCopy.setContig("c1");
  if (truthCopy) truthCopy->setContig("c1");
  clone->init();
  // Two adjoining windows, [0, 5000) and [5000, 10000). A deletion starting at 4994 with a 12-base
  // REF reaches into the second window, and must be counted by the step that holds its start only.
  for (Locus b : {0u, 5000u}) {
    s.advance(b, b + 5000);
    clone->accumulate(b, b + 5000);
  }
  std::unique_ptr<VariantModel::Result> r(clone->done());
  // done() hands over a result that the caller owns, while merge only reads it. Merging a null
  // result must change nothing, so the call after it leaves the rows as they are.
  model->merge(r.get());
  model->merge(nullptr);
  return model->rows;
}

TEST(SomaticRows, LabelsClassesKeysAndWeights) {
  TempDir dir;
  // POS, REF, ALT, DP; truth records below.
  const std::string calls =
      "c1\t1001\t.\tA\tC\t30\t.\tDP=11\n"        // truth identical: 1
      "c1\t2001\t.\tG\tA\t30\t.\tDP=12\n"        // truth ALT A,C: 0
      "c1\t3001\t.\tTT\tT\t30\t.\tDP=13\n"       // earlier overlapping truth, same texts: 1
      "c1\t4001\t.\tA\tG\t30\t.\tDP=14\n"        // two truth records here, the last A>C: 0
      "c1\t4100\t.\tA\tAT\t30\t.\tDP=15\n"       // no truth: 0
      "c1\t4200\t.\tA\tC,G\t30\t.\tDP=16\n"      // multi-allelic: INDEL
      "c1\t4995\t.\tACGTACGTACGT\tA\t.\t.\tDP=17\n";  // across the step border: one row
  const std::string truth =
      "c1\t1001\t.\tA\tC\t.\t.\t.\n"
      "c1\t2001\t.\tG\tA,C\t.\t.\t.\n"
      "c1\t3000\t.\tTT\tT\t.\t.\t.\n"
      "c1\t4001\t.\tA\tG\t.\t.\t.\n"
      "c1\t4001\t.\tA\tC\t.\t.\t.\n";
  std::vector<RowStore> rows = somatic_rows(dir, calls, truth, false);
  ASSERT_EQ(rows.size(), 2u);
  auto key = [](double start, int label) { return start * 256 + label; };
  // Keys use 0-based starts: POS 1001 with label 1 is 1000 * 256 + 1 = 256001. DP 13 is missing
  // here because TT>T is an INDEL, and the weight 0.5 is the one given with the stream entry.
  const RowStore snp{{11, key(1000, 1), 0.5}, {12, key(2000, 0), 0.5}, {14, key(4000, 0), 0.5}};
  EXPECT_EQ(rows[0], snp);
  ASSERT_EQ(rows[1].size(), 4u);
  const double nan = std::nan("");
  (void)nan;
  EXPECT_EQ(rows[1][0], (ModelRow{13, 30, key(3000, 1), 0.5}));
  EXPECT_EQ(rows[1][1], (ModelRow{15, 30, key(4099, 0), 0.5}));
  EXPECT_EQ(rows[1][2], (ModelRow{16, 30, key(4199, 0), 0.5}));
  EXPECT_EQ(rows[1][3][0], 17);
  EXPECT_EQ(rows[1][3][1], 0);  // QUAL "." on the raw line reads as 0
  EXPECT_EQ(rows[1][3][2], key(4994, 0));

  // Without truth set: the LABEL values; hold-out rows weigh negatively.
  rows = somatic_rows(dir,
                      "c1\t101\t.\tA\tC\t30\t.\tDP=1;LABEL=0\n"
                      "c1\t201\t.\tA\tC\t30\t.\tDP=2;LABEL=1\n"
                      "c1\t301\t.\tA\tC\t30\t.\tDP=3;LABEL=yes\n"
                      "c1\t401\t.\tA\tC\t30\t.\tDP=4;LABEL\n"
                      "c1\t501\t.\tA\tC\t30\t.\tDP=5\n",
                      "", true);
  // Only the text "0" gives label 0; "1", "yes" and a LABEL without a value give 1. The fifth
  // record has no LABEL and yields no row. The sign of the weight carries the hold-out mark, its
  // size stays 0.5.
  const RowStore labelled{{1, key(100, 0), -0.5}, {2, key(200, 1), -0.5}, {3, key(300, 1), -0.5}, {4, key(400, 1), -0.5}};
  EXPECT_EQ(rows[0], labelled);
  EXPECT_TRUE(rows[1].empty());
}

const char kCnvHead[] =
    "##fileformat=VCFv4.2\n##contig=<ID=c1,length=200000>\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
    "##INFO=<ID=LR,Number=1,Type=Float,Description=\"r\">\n"
    "##INFO=<ID=BAF,Number=1,Type=Float,Description=\"b\">\n"
    "##INFO=<ID=LABEL,Number=1,Type=String,Description=\"l\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// `label` is appended to INFO as it stands, so it must bring its own leading semicolon; an empty
// string leaves the record unlabelled. pos is 1-based and end inclusive, as in VCF. The stream
// prints doubles with six significant digits, so the model sees rounded values.
std::string cnv_record(int pos, int end, double lr, double baf, const std::string& label) {
  std::ostringstream s;
  s << "c1\t" << pos << "\t.\tN\t.\t.\t.\tEND=" << end << ";LR=" << lr << ";BAF=" << baf << label << "\tDP\t10\n";
  return s.str();
}

// A copy-number prototype on one input, configured for training, with an
// engine clone on its own cache copy.
struct CnvSet {
  // The stream sets keep the addresses of `header` and of the caches, so a CnvSet must stay where
  // it was built. Passing "-" as hp skips configure, which the scoring tests use; the default "0"
  // configures without any settings for the class.
  CnvSet(const TempDir& dir, const std::string& records, const json& models, const std::string& hp = "0") {
    cache = std::make_unique<VCFCache>(indexed(dir, "cnv.vcf", std::string(kCnvHead) + records).c_str(),
                                       GenomeIndex::Param{});
    cache->readHeader(header);
    proto.entries.push_back({&header, cache.get(), nullptr, nullptr, 1.0});
    // The version is written out because the same constructor also takes models with an "LGBM"
    // text, and those are invalid without one.
    model = selected<CNVModel>(json{{"ModelType", "CNVModel"}, {"ModelVersion", 20240615}, {"Models", {{"diploid", models}}}}.dump(), &proto);
    EXPECT_TRUE(model && model->valid);
    if (hp != "-") model->configure(hp);
    copy = std::make_unique<VCFCache>(*cache);
    engine.entries.push_back({&header, copy.get(), nullptr, nullptr, 1.0});
    copy->setContig("c1");
  }
  // The rows of [begin, end) in steps of `step`; held out when asked.
  RowStore collect(Locus begin, Locus end, Locus step, bool holdout = false) {
    std::unique_ptr<VariantModel> clone(model->clone(&engine));
    // Set after cloning but before init: the clone works on `engine` itself, so the flag still
    // reaches its rows.
    engine.holdOut = holdout;
    clone->init();
    // The last window may run past `end` when step does not divide the range, so records just
    // after `end` can be included.
    for (Locus b = begin; b < end; b += step) {
      engine.advance(b, b + step);
      clone->accumulate(b, b + step);
    }
    std::unique_ptr<VariantModel::Result> r(clone->done());
    auto* cr = dynamic_cast<CNVModel::Result*>(r.get());
    return cr ? cr->rows[0] : RowStore{};
  }
  VCFHeader header;
  std::unique_ptr<VCFCache> cache, copy;
  VariantStreamSet proto, engine;
  std::unique_ptr<CNVModel> model;
};

// The rows' neighbour values equal those of the whole fetched list of each
// step (the records of the widened window in file order), also where
// records overlap, one spans many others, and neighbours lie outside the
// margin or beyond the step.
TEST(CopyNumberModel, NeighboursAsInTheWholeFetchedList) {
  TempDir dir;
  const std::string records =
      cnv_record(1, 100, 0.5, 0.1, ";LABEL=2") + cnv_record(50, 4000, 0.6, 0.2, ";LABEL=0") +
      cnv_record(101, 200, 0.7, 0.3, ";LABEL=1") + cnv_record(201, 250, 0.8, 0.4, ";LABEL=3") +
      cnv_record(201, 300, 0.9, 0.5, ";LABEL=3") + cnv_record(301, 4000, 1.0, 0.6, ";LABEL=4") +
      cnv_record(1500, 1600, 1.1, 0.7, ";LABEL=1") + cnv_record(4001, 4100, 1.2, 0.8, ";LABEL=2") +
      cnv_record(4101, 9000, 1.3, 0.9, ";LABEL=0") + cnv_record(9001, 9050, 1.4, 1.0, "");
  CnvSet set(dir, records, {{"Features", {"LR"}}, {"Features_prev", {"LR", "BAF"}}, {"Features_next", {"BAF"}}});
  // The margins run from none to wider than most records, and the steps from windows shorter than
  // a record to one window over everything, so that neighbours fall inside the window, inside the
  // margin and beyond both.
  for (int32_t margin : {0, 30, 200, 5000}) {
    for (Locus step : {37u, 150u, 1000u, 20000u}) {
      set.engine.margin = margin;
      const RowStore got = set.collect(0, 20000, step);
      // The same steps, each row built on the whole fetched list.
      RowStore want;
      // collect has just walked this cache copy to the end. Dropping the contig and setting it
      // again lets the reference pass start over at the first record; the same is done after the
      // pass for the next collect.
      set.copy->setContig(nullptr);
      set.copy->setContig("c1");
      for (Locus b = 0; b < 20000; b += step) {
        set.engine.advance(b, b + step);
        std::vector<const VCFCache::Event*> list;
        ASSERT_TRUE(set.engine.fetch(0, list));
        for (size_t j = 0; j < list.size(); ++j) {
          // The fetched list also holds records that the margin brought in. They serve as
          // neighbours, but a row belongs to the step in which its record starts; as the list is
          // in file order, the first start at or after the window's end finishes the loop.
          if (list[j]->first() < b) continue;
          if (list[j]->first() >= b + step) break;
          if (strstr(list[j]->column(VCFCache::Event::kInfo), "LABEL=") == nullptr) continue;
          ModelRow row;
          // featureRow fills in the feature values only. accumulate adds key and weight behind
          // them, which is why the sizes below differ by two.
          set.model->featureRow(0, list, j, row);
          want.push_back(row);
        }
      }
      set.copy->setContig(nullptr);
      set.copy->setContig("c1");
      ASSERT_EQ(got.size(), want.size()) << margin << " " << step;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].size(), want[i].size() + 2) << margin << " " << step << " row " << i;
        for (size_t k = 0; k < want[i].size(); ++k) {
          // A missing neighbour is stored as NaN, and NaN is not equal to itself, so EXPECT_EQ
          // would fail on matching rows.
          if (std::isnan(want[i][k]))
            EXPECT_TRUE(std::isnan(got[i][k])) << margin << " " << step << " row " << i << " value " << k;
          else
            EXPECT_EQ(got[i][k], want[i][k]) << margin << " " << step << " row " << i << " value " << k;
        }
      }
    }
  }
}

TEST(CopyNumberModel, RowsWithNeighbours) {
  TempDir dir;
  // Label 7 is expected as class 4 and "3abc" as class 3. The records with LABEL=-1 and without
  // LABEL give no row of their own.
  const std::string records = cnv_record(101, 200, -1, 0.1, ";LABEL=1") + cnv_record(201, 300, 0, 0.2, ";LABEL=7") +
                              cnv_record(302, 400, 0.5, 0.3, ";LABEL=-1") + cnv_record(401, 500, 0.25, 0.4, ";LABEL=3abc") +
                              cnv_record(1001, 1100, 0.1, 0.5, ";LABEL=2") + cnv_record(1201, 1300, 0.2, 0.6, "");
  const json models = {{"Features", {"LR"}}, {"Features_prev", {"LR", "BAF"}}, {"Features_next", "LR"}};
  CnvSet set(dir, records, models);
  set.engine.margin = 0;
  const double nan = std::nan("");
  auto key = [](double start, int cls) { return start * 256 + cls; };
  // Columns: LR, previous LR and BAF, next LR, key, weight. Neighbours count here only when they
  // adjoin: 201-300 follows 101-200 directly, but the record at 302 leaves one base free, so the
  // second row has no next value. The record labelled -1 still serves as the previous neighbour of
  // the third row. Class 2 weighs 0.05, held as a float, hence the cast from 0.05f for an exact
  // comparison.
  const RowStore want{{-1, nan, nan, 0, key(100, 1), 1},
                      {0, -1, 0.1, nan, key(200, 4), 1},
                      {0.25, 0.5, 0.3, nan, key(400, 3), 1},
                      {0.1, nan, nan, nan, key(1000, 2), static_cast<double>(0.05f)}};
  // One window, and small steps with a margin that keeps the neighbours.
  set.engine.margin = 200;
  // With steps of 150 the first record (start 100) lies in window [0, 150) and its next neighbour
  // starts at 200, past the end. Only the margin of 200 makes it visible, so both steps must give
  // the same rows.
  for (Locus step : {100000u, 150u}) {
    RowStore got = set.collect(0, 150000, step);
    ASSERT_EQ(got.size(), want.size()) << step;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].size(), want[i].size());
      for (size_t k = 0; k < want[i].size(); ++k) {
        if (std::isnan(want[i][k]))
          EXPECT_TRUE(std::isnan(got[i][k])) << step << " row " << i << " value " << k;
        else
          EXPECT_EQ(got[i][k], want[i][k]) << step << " row " << i << " value " << k;
      }
    }
  }
  RowStore held = set.collect(0, 150000, 100000, true);
  EXPECT_EQ(held[0].back(), -1);
  EXPECT_EQ(held[3].back(), static_cast<double>(-0.05f));

  // A document without "diploid" keeps the defaults; neutral_weight and
  // gain_weight change the weights.
  set.model->configure(R"({"other": {"neutral_weight": 0.5}})");
  EXPECT_EQ(set.collect(0, 150000, 100000)[3].back(), static_cast<double>(0.05f));
  // neutral_weight applies to class 2 (fourth row) and gain_weight to class 4 (second row); the
  // loss in the first row keeps weight 1.
  set.model->configure(R"({"diploid": {"neutral_weight": 0.5, "gain_weight": 2}})");
  held = set.collect(0, 150000, 100000);
  EXPECT_EQ(held[1].back(), 2);
  EXPECT_EQ(held[3].back(), 0.5);
  EXPECT_EQ(held[0].back(), 1);
  // Both ends of the range, 0 and 1, are allowed values for train_percent.
  for (const char* ok : {R"({"diploid": {"train_percent": 0}})", R"({"diploid": {"train_percent": 1}})"})
    EXPECT_TRUE(set.model->configure(ok));
  EXPECT_THROW(set.model->configure(R"({"diploid": {"train_percent": -0.1}})"), InvalidArgument);
  // Settings such as num_trees must be JSON strings, as in the training test below; a plain number
  // is refused. The weights and train_percent are numbers.
  EXPECT_THROW(set.model->configure(R"({"diploid": {"num_trees": 5}})"), json::type_error);
  // A somatic result adds nothing.
  TNModel::Result other;
  // A result of the other model class, with a row in place. merge must recognise the type and
  // ignore it, since its columns do not fit.
  other.rows.resize(1);
  other.rows[0].push_back({1, 2, 3});
  set.model->configure("0");
  set.model->merge(&other);
  EXPECT_TRUE(set.model->rows[0].empty());

  // Without previous-record features the rows are shorter; a bare LABEL
  // ends the pass with the library's "stoi".
  CnvSet shorter(dir, records, {{"Features", {"LR"}}, {"Features_next", {"LR"}}});
  shorter.engine.margin = 200;
  // Own LR, next LR, key and weight make four values.
  EXPECT_EQ(shorter.collect(0, 150000, 100000)[0].size(), 4u);
  CnvSet bare(dir, cnv_record(101, 200, 0, 0, ";LABEL"), {{"Features", {"LR"}}});
  EXPECT_THROW(bare.collect(0, 150000, 100000), std::invalid_argument);
}

TEST(CopyNumberModel, TrainsLikeThePythonPackage) {
  TempDir dir;
  std::mt19937 rng(7);
  // The seed is fixed, but normal_distribution may give other numbers with another standard
  // library. That does not matter, since both sides train on the rows dumped below and no expected
  // value is written down here.
  std::normal_distribution<double> noise(0, 0.15);
  std::string records;
  const double means[5] = {-3, -1, 0, 0.58, 1};
  // The 1500 records of 100 bases adjoin without gaps and fill [0, 150000), so only the first and
  // the last one lack a neighbour.
  for (int k = 0; k < 1500; ++k) {
    const int cls = static_cast<int>(rng() % 5);
    records += cnv_record(k * 100 + 1, k * 100 + 100, means[cls] + noise(rng), 0.5 + noise(rng) / 3,
                          ";LABEL=" + std::to_string(cls));
  }
  const std::string hp =
      R"({"diploid": {"num_trees": "300", "early_stopping_round": "10", "num_threads": "1", "learning_rate": "0.1",)"
      R"( "bagging_freq": "0", "metric": "multi_logloss", "min_data_in_leaf": "10"}})";
  CnvSet set(dir, records, {{"Features", {"LR", "BAF"}}, {"Features_prev", {"LR"}}, {"Features_next", {"LR"}}}, hp);
  set.engine.margin = 200;
  set.model->verbose = 1;
  // Declared outside the block so that the clone is destroyed before the merge; the result must
  // not depend on it.
  std::unique_ptr<VariantModel::Result> r;
  {
    std::unique_ptr<VariantModel> clone(set.model->clone(&set.engine));
    clone->init();
    for (Locus b = 0; b < 150000; b += 10000) {
      set.engine.advance(b, b + 10000);
      clone->accumulate(b, b + 10000);
    }
    r.reset(clone->done());
  }
  set.model->merge(r.get());
  ASSERT_EQ(set.model->rows[0].size(), 1500u);
  thread_coop pool;
  set.model->calibrate(&pool);
  const std::string text = set.model->boosters[0].modelText;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');
  EXPECT_NE(set.model->report().find("Early stopping at iteration "), std::string::npos);
  std::ofstream rows(dir.file("rows.tsv"));
  // Seventeen significant digits bring a double back unchanged, so the Python side trains on
  // exactly these values, keys and weights included.
  rows.precision(17);
  for (const ModelRow& row : set.model->rows[0]) {
    for (size_t k = 0; k < row.size(); ++k) rows << (k ? "\t" : "") << row[k];
    rows << "\n";
  }
  // Closing flushes the rows to disk before the script opens the file.
  rows.close();
  write_file(dir.file("hp.json"), hp);
  // The closing NUL belongs to the payload format and is cut off for the Python package.
  write_file(dir.file("ours.txt"), text.substr(0, text.size() - 1));
  const std::string out = run_output(std::string(testutil::test_python()) + " " PELMORIX_SOURCE_DIR
                                     "/tests/algo/vmodel/cnv_oracle.py '" + dir.file("rows.tsv") + "' '" +
                                     dir.file("hp.json") + "' '" + dir.file("ours.txt") + "'");
  json j = json::parse(out);
  // Both trainings must stop early after the same number of iterations, and the largest difference
  // reported must stay below 1e-9, which leaves room for rounding only.
  EXPECT_EQ(j["ours"], j["iterations"]);
  EXPECT_TRUE(j["stopped"].get<bool>());
  EXPECT_LT(j["max_diff"].get<double>(), 1e-9);

  // Written and read back: the same payload.
  std::string payload, again;
  ASSERT_TRUE(set.model->serialize(payload));
  VariantStreamSet none;
  CNVModel back(&none);
  ASSERT_TRUE(back.deserialize(payload));
  EXPECT_TRUE(back.valid);
  EXPECT_FALSE(back.untrained);
  back.is_train = true;
  ASSERT_TRUE(back.serialize(again));
  EXPECT_EQ(again, payload);
}

TEST(CopyNumberModel, ScoresFixedProbabilities) {
  TempDir dir;
  // Probabilities of copy numbers 0 to 4. ML_PROB is one minus the largest, and QUAL is -10 log10
  // of the probability of the neutral copy number 2: 0.15 gives 8.24, and 0 gives inf. With five
  // equal values the lowest copy number wins. A neutral call of 0.6 is left out at threshold 0.5,
  // but written as MLrejected at 0.7.
  struct Case {
    std::vector<double> p;
    double threshold;
    const char* expect;  // ALT, QUAL, FILTER, INFO CN/ML_PROB and GT as bcftools prints them; "" not written
    const char* written;  // QUAL and INFO as written
  } cases[] = {
      {{0.05, 0.7, 0.15, 0.05, 0.05}, 0.5, "<DEL> 8.24 PASS 1 0.3 0/1",
       "8.24\tPASS\tBAF=0.5;CN=1;END=200;LR=0.3;ML_PROB=0.30;PROBS=0.05,0.70,0.15,0.05,0.05;SVTYPE=CNV\tGT:DP\t0/1:10"},
      {{0.1, 0.1, 0.6, 0.1, 0.1}, 0.5, "", ""},
      {{0.1, 0.1, 0.6, 0.1, 0.1}, 0.7, ". 2.22 MLrejected 2 0.4 0/0", "2.22\tMLrejected\tBAF=0.5;CN=2;"},
      {{0.2, 0.2, 0.2, 0.2, 0.2}, 0.5, "<DEL> 6.99 PASS 0 0.8 1/1", "6.99\tPASS\tBAF=0.5;CN=0;"},
      {{0.05, 0.05, 0.1, 0.7, 0.1}, 0.5, "<DUP> 10 PASS 3 0.3 0/1", "10.00\tPASS\tBAF=0.5;CN=3;"},
      {{0.6, 0.4, 0, 0, 0}, 0.5, "<DEL> inf PASS 0 0.4 1/1", "inf\tPASS\tBAF=0.5;CN=0;"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string textModel = variantmodeltest::fixed_classes(1, c.p) + std::string(1, '\0');
    CnvSet set(dir, cnv_record(101, 200, 0.3, 0.5, "") + cnv_record(301, 400, 0.3, 0.5, ""),
               {{"Features", {"LR"}}, {"LGBM", textModel}}, "-");
    set.proto.entries[0].cache = set.cache.get();
    ASSERT_TRUE(set.model && set.model->valid && !set.model->untrained);
    const std::string out = dir.file("scored" + std::to_string(n++) + ".vcf");
    VCFWriter w("Test");
    w.open(out.c_str());
    w.beginContig("c1");
    set.engine.entries[0].writer = &w;
    // The lines the copy-number applier adds.
    set.header.addInfo("ML_PROB", "1", "Float", "\"p\"");
    set.header.addInfo("CN", "1", "Integer", "\"c\"");
    set.header.addInfo("PROBS", "5", "Float", "\"p\"");
    set.header.addInfo("SVTYPE", "1", "String", "\"t\"");
    set.header.addFormat("GT", "1", "String", "\"g\"");
    set.header.addEntry("FILTER", "MLrejected", "Description", "\"r\"", nullptr);
    // The header goes out after the additions above, because bcftools query stops at a tag that
    // the header does not define.
    w.writeHeader(set.header);
    std::unique_ptr<VariantModel> clone(set.model->clone(&set.engine));
    // The threshold is set on the clone, as this is the object that scores; it is not part of the
    // payload given here.
    dynamic_cast<CNVModel&>(*clone).threshold = c.threshold;
    set.engine.advance(0, 300);  // the second record is a neighbour only
    clone->predict(0, 300);
    VCFWriter::Result r;
    w.endContig(&r);
    w.close();
    const std::string got =
        run_output("bcftools query -f '%ALT %QUAL %FILTER %CN %ML_PROB [%GT]\\n' '" + out + "' 2>&1");
    // An empty expectation means that no record was written. As stderr is joined to the output, a
    // complaint from bcftools about the file also fails the comparison.
    EXPECT_EQ(got, std::string(c.expect) + (*c.expect ? "\n" : "")) << c.threshold;
    // bcftools reformats numbers (10.00 is printed as 10), so the digits and the order of the INFO
    // keys are checked in the raw file.
    if (*c.written) { EXPECT_NE(read_file(out).find(c.written), std::string::npos) << read_file(out); }
  }
  // A model text expecting more features than the payload lists: the
  // library's error, no record written.
  CnvSet wrong(dir, cnv_record(101, 200, 0.3, 0.5, ""),
               {{"Features", {"LR"}}, {"LGBM", variantmodeltest::fixed_classes(3, {0.2, 0.2, 0.2, 0.2, 0.2})}}, "-");
  std::unique_ptr<VariantModel> clone(wrong.model->clone(&wrong.engine));
  wrong.engine.advance(0, 300);
  // Caught by hand instead of with EXPECT_THROW, because the start of the message is checked too;
  // rfind with position 0 matches only at the beginning.
  try {
    clone->predict(0, 300);
    ADD_FAILURE() << "no failure";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Model prediction failed: ", 0), 0u) << e.what();
  }
}

}  // namespace
