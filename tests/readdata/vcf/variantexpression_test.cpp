// VariantExpression: values on cached lines and on structured records,
// allele subsets with genotype numbering checked by Python's math.comb,
// parse and check errors, the remainder and deep expressions, threads.
#include "readdata/vcf/variantexpression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "readdata/vcf/index_test_util.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_util.h"

using idxtest::thrown;

namespace {

// The INFO fields cover the kinds of Number and Type that the checks tell apart: a scalar (DP),
// one per alt (AF), a fixed two (MLEAC), one per genotype (GI), a string (TXT) and an open count
// (ANY). NONUM has no Number and NOTYPE has no Type. Samples are added as S0, S1 and so on, so the
// index in an expression such as AD<1> picks S1.
VCFHeader make_header(int samples = 1) {
  VCFHeader h;
  h.addInfo("DP", "1", "Integer", "d");
  h.addInfo("AF", "A", "Float", "a");
  h.addInfo("MLEAC", "2", "Integer", "m");
  h.addInfo("GI", "G", "Integer", "g");
  h.addInfo("TXT", "1", "String", "t");
  h.addInfo("ANY", ".", "Float", "x");
  h.addEntry("INFO", "NONUM", "Type", "Float", nullptr);
  h.addEntry("INFO", "NOTYPE", "Number", "1", nullptr);
  h.addFormat("GT", "1", "String", "g");
  h.addFormat("AD", "R", "Integer", "a");
  h.addFormat("DP", "1", "Integer", "d");
  h.addFormat("PL", "G", "Integer", "p");
  for (int i = 0; i < samples; ++i) h.addSample(("S" + std::to_string(i)).c_str());
  return h;
}

// The event is parsed from the buffer of text, and an allele filled from it points into that
// buffer, so a Line has to outlive the records built from it and should not be copied.
struct Line {
  std::string text;
  VCFCache::Event event;
  // EXPECT rather than ASSERT, because the fatal macros return a void expression, which a
  // constructor does not allow.
  explicit Line(const std::string& t) : text(t) { EXPECT_EQ(event.parse(text.data()), 0) << t; }
};

// NaN never equals itself, so two NaNs are matched by hand. Everything else is compared exactly,
// without a tolerance, so expected values must be written as the same sums, such as 0.1 + 0.2 and
// not 0.3.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Values on the cached line and on the record the getter fills from it.
void expect_values(const VCFHeader& h, const std::string& line, const std::vector<std::string>& exprs,
                   const std::vector<double>& want, const std::vector<int>& subset = {}, bool structured = true) {
  VariantExpression x(&h, exprs);
  Line l(line);
  // Starts with three stale values, so evaluate must replace the contents and not append to them.
  std::vector<double> got{1, 2, 3};
  // An empty subset is passed as a null pointer with count 0, which stands for all alleles of the
  // record.
  EXPECT_TRUE(x.evaluate(l.event, got, subset.empty() ? nullptr : subset.data(), static_cast<int>(subset.size())));
  // Stops this helper before the loop below could index past a short result; the calling test goes
  // on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << exprs[i] << " on " << line << ": " << got[i];
  // Callers pass false where the line and the record are known to differ, or where only the line
  // is under test.
  if (!structured) return;
  VariantContext vc;
  // The getter fills vc in its constructor, so evaluate must come after it. The same x serves both
  // forms, which shows that a compiled expression is not tied to one of them.
  VariantGetter g(&l.event, &h, &vc);
  EXPECT_TRUE(x.evaluate(vc, got, subset.empty() ? nullptr : subset.data(), static_cast<int>(subset.size())));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same(got[i], want[i])) << "record: " << exprs[i] << ": " << got[i];
}

TEST(VariantExpression, ArithmeticAndFields) {
  VCFHeader h = make_header();
  // DP is the INFO value 30 and DP<0> the FORMAT value 7 of the first sample. A list without
  // subscript is summed: AD<0> is 10+20+5=35. Division and remainder by zero give NaN, not
  // infinity. The remainder takes the sign of the left operand, as fmod does: -7 % 3 is -1 and 7 %
  // -3 is 1. Subtraction groups from the left: 2-3-4 is -5.
  expect_values(h, "c\t10\t.\tA\tC,G\t25.5\tPASS\tDP=30;AF=0.1,0.2;MLEAC=3,4\tGT:AD:DP\t0/1:10,20,5:7",
                {"DP / (AD<0>[0] + AD<0>[1])", "1/0", "0/0", "2-3-4", "2*3+4", "-(1+2)", "2--3", " ( 1 + 2 ) * 3 ",
                 "AF", "AF[1]", "MLEAC[0] * 10 + MLEAC[1]", "QUAL", "QUAL * 2 - DP", "AD<0>", "DP<0> % 4",
                 "-7 % 3", "7 % -3", "5 % 0", "5.5 % 2", "1e3 + .5", "+DP", "nan", "inf - inf", "DP*DP"},
                {1.0, NAN, NAN, -5, 10, -3, 5, 9, 0.1 + 0.2, 0.2, 34, 25.5, 21, 35, 3, -1, 1, NAN, 1.5, 1000.5, 30,
                 NAN, NAN, 900},
                {}, false);
}

TEST(VariantExpression, MissingValuesOnEachPath) {
  VCFHeader h = make_header();
  // Declared in the header but absent from the line, so the NaN comes from the missing value and
  // not from a failed lookup, which would throw.
  h.addInfo("_x1", "1", "Float", "x");
  // Without AD the ratio is missing.
  expect_values(h, "c\t10\t.\tA\tC\t.\tPASS\tDP=30\tGT:DP\t0/1:7", {"DP / (AD<0>[0] + AD<0>[1])", "_x1"}, {NAN, NAN});
  // INFO AF=. : no elements (sum 0, element NaN) on the line; the record
  // keeps "." which reads as 0 there.
  expect_values(h, "c\t10\t.\tA\tC\t.\tPASS\tAF=.", {"AF", "AF[0]", "QUAL"}, {0, NAN, 0}, {}, false);
  // A "." beside another value is a NaN element and makes the sum NaN, unlike the lone "." above,
  // which leaves no elements and sums to 0.
  expect_values(h, "c\t10\t.\tA\tC,G\t.\tPASS\tAF=.,0.5", {"AF", "AF[1]"}, {NAN, 0.5}, {}, false);
  {
    // The record path is checked by hand, as its answers differ from those of the line: AF[0] is 0
    // here and NaN there, QUAL is NaN here and 0 there.
    VariantExpression x(&h, {"AF", "AF[0]", "QUAL"});
    Line l("c\t10\t.\tA\tC\t.\tPASS\tAF=.");
    VariantContext vc;
    VariantGetter g(&l.event, &h, &vc);
    std::vector<double> got;
    x.evaluate(vc, got);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[1], 0);
    EXPECT_TRUE(std::isnan(got[2]));  // QUAL "." is NaN in the record
  }
  // A flag or an empty value gives nothing.
  expect_values(h, "c\t10\t.\tA\tC\t3\tPASS\tDP;AF=", {"DP", "AF"}, {NAN, NAN}, {}, false);
}

// A subset lists alt alleles counted from 1, and its order becomes the order of the view. The
// reference is not listed but stays as allele 0. Subscripts count in the view, not in the record.
TEST(VariantExpression, AlleleSubsets) {
  VCFHeader h = make_header();
  const std::string line = "c\t10\t.\tA\tC,G\t.\tPASS\tAF=0.1,0.2\tGT:AD:PL\t1/2:5,6,7:0,1,2,3,4,5";
  expect_values(h, line, {"AF", "AF[0]"}, {0.1 + 0.2, 0.1});
  // Only alt 2 is left, so AF[0] reads the record's second value. AF[1] passes the header check,
  // as AF has one value per alt, and turns into NaN only at evaluation.
  expect_values(h, line, {"AF", "AF[0]", "AF[1]"}, {0.2, 0.2, NAN}, {2});
  // AD has one value per allele, so the view keeps the reference's 5 and alt 1's 6, and the sum
  // drops the 7 of alt 2.
  expect_values(h, line, {"AF[1]", "AD<0>", "AD<0>[0]", "AD<0>[1]", "AD<0>[2]"}, {NAN, 5 + 6, 5, 6, NAN}, {1});
  // The view genotypes 0/0, 0/1 and 1/1 are 0/0, 0/2 and 2/2 in the record, numbers 0, 3 and 5. PL
  // holds its own indexes here, so those are also the values read.
  expect_values(h, line, {"PL<0>[0]", "PL<0>[1]", "PL<0>[2]", "PL<0>[3]", "PL<0>"}, {0, 3, 5, NAN, 0 + 3 + 5}, {2});
  // With the order {2, 1} view allele 1 is alt 2, so view genotype 2, which is 1/1, is 2/2 in the
  // record and reads number 5.
  expect_values(h, line, {"AF", "AD<0>", "PL<0>[2]"}, {0.2 + 0.1, 5 + 7 + 6, 5}, {2, 1});
  // No GT: no ploidy, so no genotype values.
  expect_values(h, "c\t10\t.\tA\tC,G\t.\tPASS\t.\tPL\t0,1,2,3,4,5", {"PL<0>", "PL<0>[0]"}, {NAN, NAN}, {2});
}

// For ploidy 2 the VCF rule F(j/k) = k(k+1)/2 + j; for more the
// combinatorial numbering, each checked against Python's math.comb.
TEST(VariantExpression, GenotypeNumberingAgainstPython) {
  if (!testutil::have_tool("python3")) PELMORIX_TOOL_MISSING() << "python3 missing";
  VCFHeader h = make_header();
  testutil::TempDir dir;
  const std::string script = dir.file("genotypes.py");
  struct Case {
    const char* gt;
    int alts;
    std::vector<int> subset;
  } cases[] = {{"0/1", 3, {3, 1}}, {"1|2", 2, {2}}, {"0/1/2", 3, {3, 1}}, {"0/0/1/1", 3, {2, 3}},
               {"1", 3, {3, 2}}, {"0/1/1", 4, {4, 2, 1}}};
  for (const Case& c : cases) {
    // The ploidy is the number of separators plus one: "0/1/2" gives 3, the haploid "1" gives 1.
    int P = 1;
    for (const char* p = c.gt; *p; ++p) P += *p == '/' || *p == '|';
    const int m = static_cast<int>(c.subset.size());
    std::ostringstream py;
    py << "import itertools, math\n"
       << "P=" << P << "; sub=[" ;
    // The trailing comma is valid in a Python list, so a subset of one prints as [2,].
    for (int a : c.subset) py << a << ",";
    // num sorts the alleles first, as a subset such as {3, 1} can map a view genotype to
    // descending alleles. full turns view alleles into record alleles, with 0 staying 0. The
    // script prints the record number of each view genotype in view order, then the count of all
    // record genotypes: for 3 alts and ploidy 2, comb(5, 2) = 10.
    py << "]; n=" << c.alts << "\n"
       << "num=lambda g: sum(math.comb(x + j, j + 1) for j, x in enumerate(sorted(g)))\n"
       << "full=lambda g: [0 if x == 0 else sub[x - 1] for x in g]\n"
       << "gs=sorted(itertools.combinations_with_replacement(range(len(sub) + 1), P), key=num)\n"
       << "print(' '.join(str(num(full(g))) for g in gs))\n"
       << "print(math.comb(n + P, P))\n";
    testutil::write_file(script, py.str());
    std::vector<std::string> out = idxtest::split_lines(testutil::run_output("python3 '" + script + "'"));
    // Fatal, because both lines are indexed and the second goes to std::stoi, which throws on text
    // without a number.
    ASSERT_EQ(out.size(), 2u);
    std::vector<int> want;
    std::istringstream in(out[0]);
    for (int v; in >> v;) want.push_back(v);
    const int total = std::stoi(out[1]);
    if (P == 2)  // F(j/k) = k(k+1)/2 + j on the record's alleles
      for (size_t k = 0, i = 0; k <= static_cast<size_t>(m); ++k)
        for (size_t j = 0; j <= k; ++j, ++i) {
          // For subset {3, 1}, j=1 and k=2 give alleles 3 and 1. The formula needs the smaller one
          // first, so they are swapped to 1/3, number 3*4/2+1 = 7.
          int aj = j == 0 ? 0 : c.subset[j - 1], ak = k == 0 ? 0 : c.subset[k - 1];
          if (aj > ak) std::swap(aj, ak);
          EXPECT_EQ(want[i], ak * (ak + 1) / 2 + aj);
        }
    // PL holds its own index, so each view genotype reads its full number.
    std::string pl, alts;
    // One PL value for each genotype of the whole record, not of the view; for GT 0/1 with 3 alts
    // that is 0 to 9.
    for (int i = 0; i < total; ++i) pl += (i ? "," : "") + std::to_string(i);
    // The string has four bases, so a case may have at most four alts.
    for (int i = 0; i < c.alts; ++i) alts += (i ? "," : "") + std::string(1, "CGTN"[i]);
    std::vector<std::string> exprs;
    std::vector<double> expected;
    double sum = 0;
    for (size_t k = 0; k < want.size(); ++k) {
      exprs.push_back("PL<0>[" + std::to_string(k) + "]");
      expected.push_back(want[k]);
      sum += want[k];
    }
    // One past the last view genotype: NaN, although the record's own PL list may still have a
    // value at that index.
    exprs.push_back("PL<0>[" + std::to_string(want.size()) + "]");
    expected.push_back(NAN);
    exprs.push_back("PL<0>");
    expected.push_back(sum);
    // For GT 0/1 and subset {3, 1} the values read are 0, 6, 9, 1, 7, 2 and the plain PL<0> is
    // their sum, 25.
    expect_values(h, "c\t10\t.\tA\t" + alts + "\t.\tPASS\t.\tGT:PL\t" + c.gt + ":" + pl, exprs, expected, c.subset);
  }
}

TEST(VariantExpression, ParseAndCheckErrors) {
  VCFHeader h = make_header();
  // The header has one sample, so index 1 is the first invalid one, and MLEAC has two values, so
  // [2] is the first subscript out of bounds. The 300 nested parentheses give the compile message
  // and not the parse one.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"--x", "Failed to parse expression --x"},
      {"DP<", "Failed to parse expression DP<"},
      {"(1+2", "Failed to parse expression (1+2"},
      {"1+", "Failed to parse expression 1+"},
      {"AD[0]<1>", "Failed to parse expression AD[0]<1>"},
      {"INFO_DP", "Failed to parse expression INFO_DP"},
      {"", "Failed to parse expression "},
      {"DP<99999999999>", "Failed to parse expression DP<99999999999>"},
      {"DP<1>", "Invalid sample index 1"},
      {"XX<0>", "Unknown genotype field XX"},
      {"XX", "Unknown info field XX"},
      {"GI", "Invalid info field GI with Number=G"},
      {"TXT", "Non-numeric field TXT"},
      {"GT<0>", "Non-numeric field GT"},
      {"NOTYPE", "Non-numeric field NOTYPE"},
      {"DP[0]", "Subscript for scalar field DP"},
      {"MLEAC[2]", "Subscript out of bound for array field MLEAC"},
      {"QUAL[0]", "Subscript for scalar field QUAL"},
      {std::string(300, '(') + "1" + std::string(300, ')'),
       "Failed to compile expression " + std::string(300, '(') + "1" + std::string(300, ')')},
  };
  // The constructor itself throws, so no line is needed. thrown gives the message, or an empty
  // string when nothing is thrown, as the last check below relies on.
  for (const Case& c : cases) EXPECT_EQ(thrown([&] { VariantExpression x(&h, {c.text}); }), c.message) << c.text;
  // Parse errors come first, in list order, before any field is looked up.
  EXPECT_EQ(thrown([&] { VariantExpression x(&h, {"XX", "1+", "DP<"}); }), "Failed to parse expression 1+");
  // Accepted: Number "." and missing Number take any subscript.
  EXPECT_EQ(thrown([&] { VariantExpression x(&h, {"ANY[7]", "NONUM[3]", "MLEAC[1]", "QUAL"}); }), "");
}

TEST(VariantExpression, DeepExpressionsAndSlots) {
  VCFHeader h = make_header();
  // 1-(1-(1-(...))) nested 250 deep: the stack is as deep as that needs.
  std::string deep = "1";
  // Each round turns the value v into 1-v, so it alternates between 1 and 0 and is back at 1 after
  // 250 rounds. Each level keeps a left operand waiting until the inner part is done.
  for (int i = 0; i < 250; ++i) deep = "1-(" + deep + ")";
  std::string chain = "DP";
  // Long but not nested: additions group from the left, so 4 + 5000 = 5004 tests length where deep
  // tests depth.
  for (int i = 0; i < 5000; ++i) chain += "+1";
  expect_values(h, "c\t10\t.\tA\tC\t.\tPASS\tDP=4", {deep, chain}, {1, 5004}, {}, false);
  // AF twice and AF[1] once: two variables, and the second list entry keeps
  // its own value.
  expect_values(h, "c\t10\t.\tA\tC,G\t.\tPASS\tAF=0.5,0.25", {"AF", "AF + AF[1]", "AF[1]"}, {0.75, 1.0, 0.25});
  // Many variables and long lists: the value and element buffers grow.
  std::string any = "ANY=";
  // The values 1 to 100 sum to 100*101/2 = 5050, and element i holds i+1.
  for (int i = 1; i <= 100; ++i) any += (i > 1 ? "," : "") + std::to_string(i);
  std::vector<std::string> many{"ANY"};
  std::vector<double> manyWant{5050};
  for (int i = 0; i < 40; ++i) {
    many.push_back("ANY[" + std::to_string(i) + "]");
    manyWant.push_back(i + 1);
  }
  expect_values(h, "c\t10\t.\tA\tC\t.\tPASS\t" + any, many, manyWant);
  // No expressions is valid input: evaluate succeeds and must still clear the old value in got.
  VariantExpression empty(&h, {});
  std::vector<double> got{1};
  Line l("c\t1\t.\tA\tC\t.\t.\t.");
  EXPECT_TRUE(empty.evaluate(l.event, got));
  EXPECT_TRUE(got.empty());
}

TEST(VariantExpression, SharedByThreads) {
  // Two samples, because the first expression reads AD<1>; with one, the constructor would throw.
  VCFHeader h = make_header(2);
  VariantExpression x(&h, {"DP / (AD<1>[0] + AD<1>[1])", "AF", "PL<0>[2] - QUAL", "DP % 7"});
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i)
    lines.push_back("c\t" + std::to_string(10 + i) + "\t.\tA\tC,G\t" + std::to_string(i) + "\tPASS\tDP=" +
                    std::to_string(i * 3) + ";AF=0." + std::to_string(i % 9) + ",0.1\tGT:AD:PL\t0/1:1,2,3:" +
                    std::to_string(i) + ",5,9,1,1,1\t1/1:" + std::to_string(i % 5) + ",4,1:0,0,0,0,0,0");
  // Lines, events, records and results are local to the call, so threads share just the header,
  // the input texts and x, which none of them changes here.
  auto all = [&] {
    std::vector<double> out, v;
    for (const auto& s : lines) {
      Line l(s);
      x.evaluate(l.event, v);
      out.insert(out.end(), v.begin(), v.end());
      VariantContext vc;
      VariantGetter g(&l.event, &h, &vc);
      // The second call sees alt 2 alone, so its results differ from the first: PL<0>[2] is 9 on
      // the full line, but 1 here, the value of genotype 2/2 at index 5.
      const int sub[] = {2};
      x.evaluate(vc, v, sub, 1);
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  };
  std::vector<double> single = all();
  // Sized before the threads start, so no reallocation moves an element while a thread writes its
  // own one.
  std::vector<std::vector<double>> got(8);
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while earlier threads may still be running.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { got[t] = all(); });
  // The results may be read only after the joins, which also order the threads' writes before the
  // comparison.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(got[t].size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) ASSERT_TRUE(same(got[t][i], single[i])) << t << " " << i;
  }
}

}  // namespace
