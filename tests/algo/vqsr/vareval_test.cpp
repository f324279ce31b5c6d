// Call-set evaluation pieces: record views, genotype classes, FILTER,
// concordance and match grades, the stratifiers and the cell walk, and the
// evaluators' counting rules on hand-made records.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "algo/vqsr/VariantEvaluator.h"

using VE = VariantEvaluator;

namespace {

// Cached records made from line texts (kept alive by the holder).
class Lines {
 public:
  const VCFCache::Event* make(const std::string& text) {
    texts.push_back(text);
    events.emplace_back();
    EXPECT_EQ(events.back().parse(texts.back().data()), 0) << text;
    return &events.back();
  }
  // A one-sample line at POS 100 (REF, ALT, FILTER, GT field).
  const VCFCache::Event* rec(const std::string& ref, const std::string& alt, const std::string& gt = "0/1",
                             const std::string& filter = "PASS", const std::string& format = "GT") {
    return make("chr1\t100\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.\t" + format + "\t" + gt);
  }

 private:
  std::deque<std::string> texts;
  std::deque<VCFCache::Event> events;
};

std::string str(const Allele& a) { return std::string(a.bases, static_cast<size_t>(std::max(a.length, 0))); }

// The values of one row printed by an evaluator.
std::string row(const VE::Evaluator& ev, const VE::Evaluation* cell, int r = 0) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ev.printRow(f, cell, r);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

VE::RecordPair pair(const VCFCache::Event* e, const VCFCache::Event* c, int evalTrack = 0, int compTrack = 0) {
  return {VE::RecordView::parse(e, evalTrack), VE::RecordView::parse(c, compTrack)};
}

}  // namespace

TEST(RecordView, ParseTypesCountsAndAlleles) {
  Lines lines;
  const std::string codeNonRef(Allele::encodeSymbolic("<NON_REF>", 9), 1);
  ASSERT_EQ(codeNonRef[0], static_cast<char>(Allele::kNonRef));
  struct Case {
    const char* ref;
    const char* alt;
    unsigned type;
    int count;
    std::string altText;
  } cases[] = {
      {"A", ".", 0, 0, "."},
      {"A", "A", 0, 1, "A"},
      {"A", "G", VE::SNP, 1, "G"},
      {"A", "G,AT", VE::SNP | VE::INDEL, 2, "G"},
      {"AT", "GC", VE::MNP, 1, "GC"},
      {"A", "AT", VE::INDEL, 1, "AT"},
      {"ATC", "A", VE::INDEL, 1, "A"},
      {"A", "<NON_REF>", VE::SYMBOLIC, 1, codeNonRef},
      {"A", "T,<DEL>", VE::SNP | VE::SYMBOLIC, 2, "T"},
      {"A", "<DEL>", VE::SYMBOLIC, 1, std::string(1, '\0')},  // not in the table: the empty code
      {"a", "A", 0, 1, "A"},                // bases in any case: a copy of REF
      {"A", ".,G", VE::SNP, 1, ".,G"},      // "." first: alt is the rest of the column
      {"AC", "<X>", VE::SYMBOLIC, 1, std::string(1, '\0')},  // unknown symbolic: the empty code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ref) + " -> " + c.alt);
    VE::RecordView v = VE::RecordView::parse(lines.rec(c.ref, c.alt), 3);
    EXPECT_EQ(v.track, 3);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.alleleCount, c.count);
    EXPECT_EQ(str(v.alt), c.altText);
    std::string ref = c.ref;
    for (char& b : ref) b = static_cast<char>(toupper(static_cast<unsigned char>(b)));
    EXPECT_EQ(str(v.ref), ref);
  }
  VE::RecordView none = VE::RecordView::parse(nullptr, 2);
  EXPECT_EQ(none.record, nullptr);
  EXPECT_EQ(none.track, 2);
  EXPECT_EQ(none.type, 0u);
  EXPECT_TRUE(none.alleleList().empty());

  // Allele lists: symbolic entries as codes, "." kept, an empty entry takes
  // the rest of the column.
  std::vector<Allele> list = VE::RecordView::parse(lines.rec("A", "G,<NON_REF>,.,T"), 0).alleleList();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(str(list[0]), "A");
  EXPECT_EQ(str(list[1]), "G");
  EXPECT_EQ(str(list[2]), codeNonRef);
  EXPECT_EQ(str(list[3]), ".");
  EXPECT_EQ(str(list[4]), "T");
  list = VE::RecordView::parse(lines.rec("A", "G,,T"), 0).alleleList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(str(list[2]), ",T");
}

TEST(RecordView, GenotypeClassesFilterAndSitesOnly) {
  Lines lines;
  struct Case {
    const char* gt;
    VE::GenotypeClass cls;
  } cases[] = {
      {"0|1", VE::HET},     {"1/2", VE::HET},       {"1/1", VE::HOM_VAR},   {"0/0", VE::HOM_REF},
      {"./.", VE::NO_CALL}, {".|.", VE::NO_CALL},   {"1", VE::UNKNOWN},     {"./1", VE::UNKNOWN},
      {"", VE::UNKNOWN},    {"0/1:35", VE::HET},    {"1/", VE::UNKNOWN},    {"0-1", VE::UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gt);
    auto classes = VE::RecordView::parse(lines.rec("A", "G", c.gt), 0).genotypeClasses();
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0], c.cls);
  }
  // Several samples, one class each, read from the start of each field.
  auto classes = VE::RecordView::parse(lines.rec("A", "G", "0/1\t1/1\t./.\t0/0:12\t1"), 0).genotypeClasses();
  EXPECT_EQ(classes, (std::vector<VE::GenotypeClass>{VE::HET, VE::HOM_VAR, VE::NO_CALL, VE::HOM_REF, VE::UNKNOWN}));
  // A sites-only line: one UNKNOWN.
  VE::RecordView site = VE::RecordView::parse(lines.make("chr1\t5\t.\tA\tG\t50\tPASS\t."), 0);
  EXPECT_EQ(site.genotypeClasses(), std::vector<VE::GenotypeClass>{VE::UNKNOWN});
  EXPECT_TRUE(site.sitesOnly());
  EXPECT_FALSE(VE::RecordView::parse(lines.rec("A", "G"), 0).sitesOnly());

  struct F {
    const char* filter;
    bool filtered;
  } filters[] = {{".", false}, {"PASS", false}, {"", false}, {"q10", true}, {"LowQual", true},
                 {"q10;s50", true}, {"x", true}, {"PAS", true}, {"pass", true}};
  for (const F& f : filters) {
    SCOPED_TRACE(f.filter);
    EXPECT_EQ(VE::RecordView::parse(lines.rec("A", "G", "0/1", f.filter), 0).isFiltered(), f.filtered);
  }
}

TEST(RecordView, ConcordanceAndMatchGrades) {
  Lines lines;
  auto v = [&](const char* ref, const char* alt) { return VE::RecordView::parse(lines.rec(ref, alt), 0); };
  // Allele order is not compared.
  EXPECT_TRUE(v("A", "G").concordant(v("G", "A")));
  EXPECT_TRUE(v("A", "G").concordant(v("A", "G")));
  EXPECT_FALSE(v("A", "G").concordant(v("A", "C")));
  // Multi-allelic: every eval allele among the comp's.
  EXPECT_TRUE(v("A", "G").concordant(v("A", "C,G")));
  EXPECT_FALSE(v("A", "C,G").concordant(v("A", "G")));
  EXPECT_TRUE(v("A", "G,C").concordant(v("A", "C,G")));
  EXPECT_FALSE(v("A", "G").concordant(VE::RecordView::parse(nullptr, 0)));
  EXPECT_TRUE(v("A", "G").concordant(v("a", "g")));
  EXPECT_TRUE(v("T", "C").concordant(v("T", "C,<DEL>,<*>")));

  struct G {
    const char* er;
    const char* ea;
    const char* cr;
    const char* ca;
    int grade;
  } grades[] = {
      {"A", "G", "A", "G", 2}, {"A", "G", "A", "C", 1}, {"A", "G", "A", "AT", 0}, {"A", ".", "A", "AT", 1},
      {"A", "G", "A", "A", 1}, {"AT", "A", "AT", "A", 2}, {"AT", "A", "A", "AT", 1}, {"AT", "GC", "A", "G", 0},
      // Comparison records as other tools write them: lower case, merged
      // with symbolic alleles (their real alleles count).
      {"A", "G", "a", "g", 2}, {"AT", "A", "at", "a", 2}, {"T", "C", "T", "C,<DEL>,<*>", 2},
      {"T", "C", "T", "<DEL>,C", 1}, {"AT", "A", "AT", "A,<*>", 2}, {"T", "<DEL>", "T", "C,<DEL>", 0},
      {"T", "<DEL>", "T", "<DEL>", 2},
  };
  for (const G& g : grades) {
    SCOPED_TRACE(std::string(g.er) + ">" + g.ea + " vs " + g.cr + ">" + g.ca);
    EXPECT_EQ(VE::RecordView::matchGrade(v(g.er, g.ea), v(g.cr, g.ca)), g.grade);
  }
}

TEST(Stratifiers, StatesNoveltyAndCellWalk) {
  std::vector<std::string> comps = {"a", "b"}, evals = {"e"};
  std::set<int> known = {1};
  auto compRod = vareval::makeCompRod(&comps);
  auto evalRod = vareval::makeEvalRod(&evals);
  auto jexl = vareval::makeJexlExpression();
  auto novelty = vareval::makeNovelty(&known);
  EXPECT_STREQ(compRod->name(), "CompRod");
  EXPECT_STREQ(evalRod->name(), "EvalRod");
  EXPECT_STREQ(jexl->name(), "JexlExpression");
  EXPECT_STREQ(novelty->name(), "Novelty");
  EXPECT_EQ(jexl->states(), std::vector<std::string>{"none"});
  EXPECT_EQ(novelty->states(), (std::vector<std::string>{"all", "known", "novel"}));

  Lines lines;
  const VCFCache::Event* e = lines.rec("A", "G");
  const VCFCache::Event* c = lines.rec("A", "G");
  std::vector<bool> bits;
  compRod->stratify(pair(e, c, 0, 1), bits);
  EXPECT_EQ(bits, (std::vector<bool>{false, true}));
  novelty->stratify(pair(e, c, 0, 1), bits);  // known track with both records
  EXPECT_EQ(bits, (std::vector<bool>{true, true, false}));
  novelty->stratify(pair(e, c, 0, 0), bits);  // a track that is not known
  EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
  novelty->stratify(pair(nullptr, c, 0, 1), bits);  // comp-only: novel
  EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
  novelty->stratify(pair(e, nullptr, 0, 1), bits);  // no comp record: novel
  EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));

  // All bits set: cells 0..5 in order, the last stratifier fastest.
  std::vector<std::vector<bool>> all = {{true, true}, {true}, {true}, {true, true, true}};
  std::vector<std::string> seen;
  int next = 0;
  VE::forEachCell(all, [&](const int* s, int cell) {
    EXPECT_EQ(cell, next++);
    seen.push_back(comps[static_cast<size_t>(s[0])] + ":" + novelty->states()[static_cast<size_t>(s[3])]);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a:all", "a:known", "a:novel", "b:all", "b:known", "b:novel"}));
  // Only some states set: the mixed-radix numbers of the set combinations.
  std::vector<int> cells;
  VE::forEachCell({{false, true, true}, {true, false}, {true, false, true}},
                  [&](const int*, int cell) { cells.push_back(cell); });
  EXPECT_EQ(cells, (std::vector<int>{6, 8, 12, 14}));
  cells.clear();
  VE::forEachCell({{true, true}, {false, false}}, [&](const int*, int cell) { cells.push_back(cell); });
  EXPECT_TRUE(cells.empty());
}

class Evaluators : public ::testing::Test {
 protected:
  void SetUp() override { evs = vareval::makeEvaluators(&loci); }
  // Runs pairs through evaluator i into one cell and returns its row r.
  std::string count(int i, const std::vector<VE::RecordPair>& pairs, int r = 0) {
    VE::Evaluation* cell = nullptr;
    for (const auto& p : pairs) evs[static_cast<size_t>(i)]->update(cell, p);
    if (!cell) return "(none)";
    std::string s = row(*evs[static_cast<size_t>(i)], cell, r);
    delete cell;
    return s;
  }
  uint64_t loci = 1000;
  std::vector<std::unique_ptr<VE::Evaluator>> evs;
  Lines lines;
};

TEST_F(Evaluators, NamesRowsAndColumnCounts) {
  const char* names[] = {"CompOverlap",         "CountVariants",        "IndelLengthHistogram", "IndelSummary",
                         "MultiallelicSummary", "TiTvVariantEvaluator", "ValidationReport",     "VariantSummary"};
  const size_t columns[] = {6, 25, 2, 25, 15, 9, 19, 15};
  ASSERT_EQ(evs.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_STREQ(evs[i]->name(), names[i]);
    EXPECT_EQ(evs[i]->columns().size(), columns[i]) << names[i];
    EXPECT_EQ(evs[i]->rows(), i == 2 ? 20 : 1);
  }
}

TEST_F(Evaluators, CompOverlapFilteredCompCountsAsNovel) {
  auto e = lines.rec("A", "G");
  EXPECT_EQ(count(0, {pair(e, lines.rec("A", "G", "0/1", "LowQual"))}), "\t1\t1\t0\t0.00\t0\t0.00");
  EXPECT_EQ(count(0, {pair(e, lines.rec("G", "A")), pair(e, lines.rec("A", "C")), pair(e, nullptr)}),
            "\t3\t1\t2\t66.67\t1\t50.00");
  EXPECT_EQ(count(0, {pair(nullptr, lines.rec("A", "G"))}), "(none)");
}

TEST_F(Evaluators, CountVariantsClassesAndSitesOnly) {
  std::vector<VE::RecordPair> p = {
      pair(lines.rec("A", "G", "0/1"), nullptr),   pair(lines.rec("AT", "GC", "1/1"), nullptr),
      pair(lines.rec("A", "AT", "0/1"), nullptr),  pair(lines.rec("ATC", "A", "./."), nullptr),
      pair(lines.rec("AT", "GCC", "0/0"), nullptr), pair(lines.rec("A", "AT,ATT", "1/2"), nullptr),
      pair(lines.rec("A", "<DEL>", "0/1"), nullptr), pair(lines.rec("A", "G,AT", "0/1"), nullptr),
      pair(lines.rec("A", ".", "0/0"), nullptr)};
  // P 1000, called 9, ref 1, variant 7 (symbolic is not one), SNP 1, MNP 1,
  // ins 1, del 1, complex 2, symbolic 1, mixed 1, no-call 1, het 5, hom-ref 2,
  // hom-var 1, singletons: the SNP (1 carrier) only.
  EXPECT_EQ(count(1, p),
            "\t1000\t9\t1\t7\t0.00700000\t142.85714286\t1\t1\t1\t1\t2\t1\t1\t1\t5\t2\t1\t1\t0"
            "\t5.00e-03\t200.00\t5.00\t4.00e-03\t250.00\t1.00");
  // A sites-only record: no genotypes, no singleton.
  std::string site = count(1, {pair(lines.make("chr1\t5\t.\tA\tG\t50\tPASS\t."), nullptr)});
  EXPECT_EQ(site, "\t1000\t1\t0\t1\t0.00100000\t1000.00000000\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"
                  "\t0.00e+00\t1000.00\t0.00\t0.00e+00\t1000.00\t0.00");
}

TEST_F(Evaluators, IndelLengthHistogramExclusions) {
  std::vector<VE::RecordPair> p = {
      pair(lines.rec("ATC", "A"), nullptr),       // -2
      pair(lines.rec("A", "ATTT"), nullptr),      // +3
      pair(lines.rec("ATC", "AT"), nullptr),      // neither allele of length 1
      pair(lines.rec("ATC", "G"), nullptr),       // different first byte
      pair(lines.rec("A", "AGGGGGGGGGGG"), nullptr),  // 11 bases
      pair(lines.rec("A", "AT,ATT"), nullptr),    // multi-allelic
      pair(lines.rec("A", "G"), nullptr),         // not an indel
  };
  VE::Evaluation* cell = nullptr;
  for (const auto& x : p) evs[2]->update(cell, x);
  ASSERT_NE(cell, nullptr);
  std::string all;
  for (int r = 0; r < 20; ++r) all += row(*evs[2], cell, r) + "\n";
  delete cell;
  std::string expect;
  for (int len : {-10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
    expect += "\t" + std::to_string(len) + "\t" + (len == -2 || len == 3 ? "0.50" : "0.00") + "\n";
  EXPECT_EQ(all, expect);
  EXPECT_EQ(count(2, {pair(lines.rec("A", "G"), nullptr)}), "(none)");
}

TEST_F(Evaluators, IndelSummaryLargeDeletionAndMultiallelic) {
  // A 12-base deletion: a deletion and a large deletion, none of del[1..3].
  std::string d12 = count(3, {pair(lines.rec("ACCCCCCCCCCCC", "A", "0/1"), nullptr)});
  EXPECT_EQ(d12, "\t0\t0\t1\t1\t0\t0.00\t0\t0.00\t0.00\t0.00\t1\t100.00\t0\t1\t0.00\t1\t0\t0.00\t0\t0\t0.00"
                 "\t0.00\t1.00\t0.00\t0.00");
  // Multi-allelic indel with a "." entry (length 1 = REF: nothing), an
  // insertion of 1 and a deletion of 1, paired with a comp record; a SNP.
  std::string m = count(3, {pair(lines.rec("AT", "ATT,A,.", "1/2"), lines.rec("AT", "ATT")),
                            pair(lines.rec("A", "G", "1/1"), nullptr)});
  // SNP alleles 1, singleton SNPs 0 (hom-var); indel alleles 2 (the count
  // leaves "." out), singleton indel alleles 2 (1/2 is one het); measured:
  // ATT +1, A -1 and "." -1 (length 1 against REF 2).
  EXPECT_EQ(m, "\t1\t0\t2\t2\t0\t0.00\t1\t100.00\t0.50\t0.00\t0\t0.00\t1\t2\t0.50\t0\t0\t0.00\t0\t0\t0.00"
               "\t0.00\t1.00\t1.00\t2.00");
}

TEST_F(Evaluators, MultiallelicPartialAndComplete) {
  auto e = lines.rec("A", "G,C");
  EXPECT_EQ(count(4, {pair(e, lines.rec("A", "G"))}),
            "\t1000\t1\t1\t0.00100\t1.000\t0\t0\t0.00000\t0.000\t1\t1\t1.00\t1\t0\t0.00");
  EXPECT_EQ(count(4, {pair(e, lines.rec("A", "C,G"))}),
            "\t1000\t1\t1\t0.00100\t1.000\t0\t0\t0.00000\t0.000\t1\t1\t1.00\t0\t1\t0.00");
  EXPECT_EQ(count(4, {pair(e, nullptr), pair(lines.rec("A", "AT,ATT"), nullptr), pair(lines.rec("A", "G"), nullptr)}),
            "\t1000\t2\t1\t0.00100\t0.500\t1\t1\t0.00100\t1.000\t1\t1\t1.00\t0\t0\t100.00");
  EXPECT_EQ(count(4, {pair(lines.rec("AT", "GC"), nullptr)}), "(none)");
}

TEST_F(Evaluators, TiTvCountsCompOnlyRecords) {
  // Bases are read in any case: c>t is a transition.
  EXPECT_EQ(count(5, {pair(lines.rec("A", "G"), lines.rec("C", "A")), pair(lines.rec("c", "t"), nullptr),
                      pair(nullptr, lines.rec("T", "C")), pair(lines.rec("A", "G,T"), nullptr)}),
            "\t2\t0\t2.00\t1\t1\t1.00\t0\t0\t0.00");
}

TEST_F(Evaluators, ValidationSensitivities) {
  // A passing comp 0/1 and no eval record: FN; sensitivity 0.
  EXPECT_EQ(count(6, {pair(nullptr, lines.rec("A", "G", "0/1"))}),
            "\t1\t0\t0\t1\t0\t0.00\t100.00\t100.00\t0.00\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0");
  // Comp mono with eval poly (FP), comp mono eval filtered (TN), comp
  // filtered, comp without alternate (nComp only): TP + FN = 0 -> 100.
  EXPECT_EQ(count(6, {pair(lines.rec("A", "G", "0/1"), lines.rec("A", "G", "0/0")),
                      pair(lines.rec("A", "G", "0/1", "q10"), lines.rec("A", "G", "0/0")),
                      pair(lines.rec("A", "G"), lines.rec("A", "G", "0/1", "LowQual")),
                      pair(lines.rec("A", "G"), lines.rec("A", "."))}),
            "\t4\t0\t1\t0\t1\t100.00\t50.00\t0.00\t100.00\t0\t1\t0\t1\t0\t0\t0\t0\t1\t0");
  // Sites-only records are Poly: TP.
  EXPECT_EQ(count(6, {pair(lines.make("chr1\t5\t.\tA\tG\t50\t.\t."), lines.make("chr1\t5\t.\tA\tG\t50\tPASS\t."))}),
            "\t1\t1\t0\t0\t0\t100.00\t100.00\t100.00\t0.00\t0\t0\t0\t0\t0\t0\t0\t1\t0\t0");
  EXPECT_EQ(count(6, {pair(lines.rec("A", "G"), nullptr)}), "(none)");
}

TEST_F(Evaluators, VariantSummaryClassesAndMerge) {
  const std::string ins60 = "A" + std::string(60, 'T');
  auto three = [&](const char* ref, const char* alt, const char* format = "GT") {
    return lines.rec(ref, alt, "0/1\t1/1\t0/0", "PASS", format);
  };
  // SNP (Ti, known, DP in FORMAT), a 60-base insertion as SV, an MNP not
  // counted, an indel with one carrier.
  std::string r = count(7, {pair(three("A", "G", "GT:DP"), lines.rec("A", "G")),
                            pair(lines.rec("A", ins60.c_str(), "1/1\t./.\t0/1"), nullptr),
                            pair(three("AT", "GC"), nullptr), pair(lines.rec("A", "AT", "0/0\t0/0\t0|1"), nullptr)});
  // S 3; SNP: 1, TiTv 1/max(0,1)=1.00, novelty 0, per sample 2/3=0,
  // ratio sum (1 + 1 + 0)/3 = 0.67, dp 2/3 = 0.7; indels 1, novelty 100,
  // per sample 0, dp 0; SVs 1, novelty 100, per sample 2/3 = 0.
  EXPECT_EQ(r, "\t3\t1000\t1\t1.00\t0.00\t0\t0.67\t0.7\t1\t100.00\t0\t0.0\t1\t100.00\t0");
  // A sites-only record: one sample carrying it.
  EXPECT_EQ(count(7, {pair(lines.make("chr1\t5\t.\tA\tC\t50\tPASS\t."), nullptr)}),
            "\t1\t1000\t1\t0.00\t100.00\t1\t0.00\t0.0\t0\t100.00\t0\t0.0\t0\t100.00\t0");

  // Merge of cells with different sample counts: the longer one stays.
  VE::Evaluation *a = nullptr, *b = nullptr;
  evs[7]->update(a, pair(lines.rec("A", "G", "0/1"), nullptr));                 // 1 sample
  evs[7]->update(b, pair(lines.rec("C", "T", "0/1\t1/1\t0/1"), nullptr));       // 3 samples
  VE::Evaluation* bBefore = b;
  evs[7]->merge(a, b);
  EXPECT_EQ(a, bBefore) << "the record with more samples is kept";
  // Sites 2 (Ti both), samples 3: SNP carriers 2 + 1 + 1 = 4 -> 4/3 = 1;
  // per-sample ratios 2 + 1 + 1 over 3.
  EXPECT_EQ(row(*evs[7], a), "\t3\t1000\t2\t2.00\t100.00\t1\t1.33\t0.0\t0\t100.00\t0\t0.0\t0\t100.00\t0");
  delete a;
  delete b;
}
