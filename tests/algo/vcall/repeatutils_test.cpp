// Repeat contexts, statistics, the repeat model file, repeat scanning and
// read measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "algo/vcall/hifihp/RepeatUtils.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"
#include "support/test_read.h"
#include "support/test_util.h"

using namespace RepeatUtils;

namespace {

struct Fill {
  Fill() { fillBaseCode(); }
} fill;

Model loadText(const std::string& text) {
  Model m;
  MemoryIOHandle h(text.data(), text.size());
  EXPECT_TRUE(m.load(&h));
  return m;
}

Code codeOf(const std::string& seq, int u, int L, int S, int E) {
  Code c;
  EXPECT_TRUE(Code::make(seq.data(), static_cast<int64_t>(seq.size()), u, L, S, E, c)) << seq;
  return c;
}

// Model values as loaded (before completion) are kept apart through a
// line-by-line load.
Model loadRaw(const std::string& text) {
  Model m;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl + 1 - from);
    m.loadLine(line.c_str(), line.size());
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return m;
}

}  // namespace

TEST(RepeatCode, FieldsTextAndParent) {
  const std::string seq = "TTGCAAAAAAATCGG";
  const Code c = codeOf(seq, 4, 1, 7, 2);
  EXPECT_EQ(c.text(), "gcAtc");
  EXPECT_EQ(c.count(), 7);
  EXPECT_EQ(c.unitLength(), 1);
  EXPECT_EQ(c.flank(), 2);
  // Outermost left base (G) in bits 44-45, outermost right base (C) complemented in bits 24-25.
  EXPECT_EQ((c.v >> 44) & 3, 2u);
  EXPECT_EQ((c.v >> 24) & 3, 3u - 1u);
  const Code p = c.parent();
  EXPECT_EQ(p.text(), "cAt");
  EXPECT_EQ(p.parent().text(), "A");
  EXPECT_EQ(p.parent().v, codeOf(seq, 4, 1, 7, 0).v);
  EXPECT_EQ(codeOf("GACACACACG", 1, 2, 8, 1).text(), "gACg");
  Code bad;
  EXPECT_FALSE(Code::make("GCAAAANTC", 9, 2, 1, 4, 2, bad));
  EXPECT_FALSE(Code::make("NCAAAATC", 8, 2, 1, 4, 2, bad));
}

TEST(RepeatModel, LoadExampleLine) {
  Model m = loadRaw("gcAtc\t7\t10\t10\t6:2.5,7:0.4,8:3.1\n");
  ASSERT_EQ(m.values.size(), 1u);
  const auto& [code, v] = *m.values.begin();
  EXPECT_EQ(code.text(), "gcAtc");
  EXPECT_EQ(code.count(), 7);
  EXPECT_EQ(code.flank(), 2);
  ASSERT_EQ(v.size(), 21u);
  EXPECT_DOUBLE_EQ(v[6], -0.25);
  EXPECT_DOUBLE_EQ(v[7], -0.04);
  EXPECT_DOUBLE_EQ(v[8], -0.31);
  int missing = 0;
  for (double x : v) missing += x > 1.0;
  EXPECT_EQ(missing, 18);
  EXPECT_EQ(m.maxFlank, 2);
  EXPECT_TRUE(m.ranges.empty());  // flanked lines only: no unit range
  Model::Lookup out;
  EXPECT_FALSE(m.find(code, 7, out));
}

TEST(RepeatModel, SkippedLinesAndItems) {
  struct Case {
    const char* line;
    bool used;
  } cases[] = {
      {"A\t7\t10\t10\t7:1\n", true},
      {"aaaaaaaaaaaCaaaaaaaaaaa\t7\t10\t10\t7:1\n", false},  // 11 flank letters
      {"ACGTA\t7\t10\t10\t7:1\n", false},                    // 5-base unit
      {"A\t1024\t10\t10\t7:1\n", false},
      {"A\t1023\t10\t10\t7:1\n", true},
      {"gNc\t7\t10\t10\t7:1\n", false},
      {"A\t7\t10\t10 7:1\n", false},  // no tab after the numbers
      {"A\t7\t10\n", false},
      {"A\t0\t10\t10\t4:1\n", false},  // no copies: no values to look up
  };
  for (const Case& c : cases) {
    Model m;
    EXPECT_EQ(m.loadLine(c.line, strlen(c.line)), c.used) << c.line;
    EXPECT_EQ(m.values.size(), c.used ? 1u : 0u) << c.line;
  }
  // A model of that line alone finds nothing for the unit.
  {
    Model zero = loadText("A\t0\t10\t10\t4:1\ngAt\t7\t10\t10\t7:2\n");
    Model::Lookup out;
    EXPECT_FALSE(zero.find(codeOf("GAAAAAAAT", 1, 1, 7, 1), 7, out));
    EXPECT_FALSE(zero.find(codeOf("GAAAAAAAT", 1, 1, 7, 0), 0, out));
  }
  // Out-of-range indexes ignored; parsing stops at a malformed item.
  Model m = loadRaw("A\t3\t10\t10\t-1:5,9:5,2:1.5,0x1:2.0:77,8:3;4:1,5:1\n");
  const std::vector<double>& v = m.values.begin()->second;
  EXPECT_DOUBLE_EQ(v[2], -0.15);
  EXPECT_DOUBLE_EQ(v[1], -0.2);  // base-detected index with an ignored third number
  EXPECT_GT(v[8], 1.0);          // followed by ';': not stored, and nothing after it
  EXPECT_GT(v[4], 1.0);
  EXPECT_GT(v[0], 1.0);
  // A last line without a newline keeps its last item.
  Model n = loadRaw("A\t3\t10\t10\t2:1.5,3:4");
  EXPECT_DOUBLE_EQ(n.values.begin()->second[3], -0.4);
  Model q = loadText("A\t3\t10\t10\t2:1.5,3:4");
  EXPECT_NEAR(q.values.begin()->second[3], -0.4, 1e-12);
}

TEST(RepeatModel, CompletionAndLookup) {
  // Flank-0 counts 5 and 7 of unit A: count 6 is created from 5 when the file
  // has flanked lines.
  const std::string text =
      "A\t5\t10\t10\t4:10,5:1,6:10\n"
      "A\t7\t10\t10\t5:20,6:10,7:1,8:10,9:20\n"
      "gAt\t7\t10\t10\t7:2\n";
  Model m = loadText(text);
  EXPECT_EQ(m.maxFlank, 1);
  const Code a7 = codeOf("GAAAAAAAT", 1, 1, 7, 0);
  ASSERT_TRUE(m.values.count(a7.withCount(6)));
  const std::vector<double>& six = m.values.at(a7.withCount(6));
  EXPECT_NEAR(six[6], -0.1, 1e-12);  // old index 5 moved up one copy
  EXPECT_NEAR(six[5], -1.0, 1e-12);
  EXPECT_NEAR(six[7], -1.0, 1e-12);
  // Interpolation and slope extension of the flank-0 count 7 entry.
  const std::vector<double>& s = m.values.at(a7);
  EXPECT_NEAR(s[4], -2.0 + (-2.0 + 1.0), 1e-12);  // extends the slope 6 -> 5
  EXPECT_NEAR(s[10], -2.0 - 1.0, 1e-12);
  for (double x : s) EXPECT_LE(x, 1.0);
  // The flanked entry follows its parent's shape away from its known value.
  const Code g7 = codeOf("GAAAAAAAT", 1, 1, 7, 1);
  const std::vector<double>& f = m.values.at(g7);
  EXPECT_NEAR(f[7], -0.2, 1e-12);
  EXPECT_NEAR(f[6], -0.2 + (s[6] - s[7]), 1e-12);
  EXPECT_NEAR(f[9], -0.2 + (s[9] - s[7]), 1e-12);

  Model::Lookup out;
  // Exact flank-1 code.
  ASSERT_TRUE(m.find(g7, 7, out));
  EXPECT_EQ(out.values, f.data());
  EXPECT_EQ(out.last, 20);
  EXPECT_EQ(out.shift, 0);
  // A flank-3 code that is absent, with its flank-2 parent absent too,
  // backs off to the flank-1 entry.
  const Code g3 = codeOf("TTGGAAAAAAATCC", 4, 1, 7, 3);
  ASSERT_EQ(g3.parent().parent().v, g7.v);
  ASSERT_TRUE(m.find(g3, 7, out));
  EXPECT_EQ(out.values, f.data());
  // Clamping with flanked lines: count 9 uses count 7 with shift -2.
  ASSERT_TRUE(m.find(a7, 9, out));
  EXPECT_EQ(out.shift, -2);
  EXPECT_EQ(out.values, s.data());
  EXPECT_DOUBLE_EQ(out.value(9), s[7]);
  EXPECT_DOUBLE_EQ(out.value(100), s[20]);
  ASSERT_TRUE(m.find(a7, 3, out));
  EXPECT_EQ(out.shift, 2);
  EXPECT_EQ(out.last, 14);
  // Without flanked lines the same lookups fail.
  Model plain = loadText("A\t5\t10\t10\t4:10,5:1,6:10\nA\t7\t10\t10\t5:20,6:10,7:1,8:10,9:20\n");
  EXPECT_FALSE(plain.values.count(a7.withCount(6)));
  EXPECT_FALSE(plain.find(a7, 9, out));
  EXPECT_FALSE(plain.find(a7, 6, out));  // inside the range but no entry
  EXPECT_TRUE(plain.find(a7, 7, out));
  // Unknown unit.
  EXPECT_FALSE(plain.find(codeOf("GCCCCCCCT", 1, 1, 7, 0), 7, out));
}

TEST(RepeatStat, FitExampleWriteAndLoadBack) {
  Stat st;
  const Code a7 = codeOf("GAAAAAAAT", 1, 1, 7, 0);
  std::map<int, int> counts = {{3, 9}, {4, 9}, {5, 12}, {6, 40}, {7, 300}, {8, 60}, {9, 15}, {10, 9}, {30, 50}};
  st.addCounts(a7, counts);
  ASSERT_EQ(st.hist.at(a7).size(), 21u);
  EXPECT_EQ(st.hist.at(a7)[20], 0u);  // 30 copies >= 3t dropped
  Model fitted;
  st.fit(fitted, 100, 1.5);
  ASSERT_EQ(fitted.values.size(), 1u);
  testutil::TempDir dir;
  const std::string path = dir.file("m.txt");
  {
    std::unique_ptr<IOHandle> h(IOHandle::open(path.c_str(), "w"));
    ASSERT_TRUE(h);
    ASSERT_TRUE(fitted.write(h.get()));
  }
  char want[256];
  const double total = 427;
  snprintf(want, sizeof want, "A\t7\t10\t10\t5:%f,6:%f,7:%f,8:%f,9:%f\n", -10 * log10(12 / total),
           -10 * log10(40 / total), -10 * log10(300 / total), -10 * log10(60 / total), -10 * log10(15 / total));
  EXPECT_EQ(testutil::read_file(path), want);
  EXPECT_EQ(testutil::read_file(path), "A\t7\t10\t10\t5:15.512466,6:10.283679,7:1.533066,8:8.522766,9:14.543366\n");
  Model back = loadText(testutil::read_file(path));
  const std::vector<double>& v = back.values.at(a7);
  const double written[] = {15.512466, 10.283679, 1.533066, 8.522766, 14.543366};
  for (int k = 5; k <= 9; ++k) EXPECT_NEAR(v[k], -0.1 * written[k - 5], 1e-12);
}

// The repeat model file of a model, through a file.
std::string writtenText(const Model& m) {
  testutil::TempDir dir;
  const std::string path = dir.file("m.txt");
  {
    std::unique_ptr<IOHandle> h(IOHandle::open(path.c_str(), "w"));
    EXPECT_TRUE(h && m.write(h.get()));
  }
  return testutil::read_file(path);
}

// Random fitted models (some entries without any value, flanked contexts
// beside their parents) written and loaded give their values back; a loaded
// model written and loaded again is the same model.
TEST(RepeatModel, WriteThenLoadGivesTheModelBack) {
  std::mt19937 rng(20);
  auto below = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 40; ++round) {
    Model fitted;
    const int entries = 1 + below(10);
    for (int i = 0; i < entries; ++i) {
      const int L = 1 + below(3), t = 2 + below(6), E = below(3);
      std::string unit, left, right;
      for (int k = 0; k < L; ++k) unit += "ACGT"[below(4)];
      for (int k = 0; k < E; ++k) {
        left += "ACGT"[below(4)];
        right += "ACGT"[below(4)];
      }
      std::string seq = left;
      for (int k = 0; k < t; ++k) seq += unit;
      seq += right;
      Code c;
      if (!Code::make(seq.data(), static_cast<int64_t>(seq.size()), E, L, t * L, E, c) || c.count() != t) continue;
      std::vector<double> v(static_cast<size_t>(3 * t), -1.0);
      if (below(5) > 0) {
        const int lo = std::max(0, t - 1 - below(t)), hi = std::min(3 * t - 1, t + 1 + below(t));
        for (int k = lo; k <= hi; ++k) v[static_cast<size_t>(k)] = below(40000) / 1000.0;
      }
      fitted.values[c] = v;
    }
    const std::string once = writtenText(fitted);
    Model a = loadText(once);
    for (const auto& [c, v] : fitted.values) {
      ASSERT_TRUE(a.values.count(c)) << c.text() << "\n" << once;
      const std::vector<double>& got = a.values.at(c);
      ASSERT_EQ(got.size(), v.size()) << c.text() << "\n" << once;
      for (size_t k = 0; k < v.size(); ++k) {
        if (v[k] >= 0) { EXPECT_NEAR(got[k], -0.1 * v[k], 1e-7) << c.text() << " " << k; }
      }
    }
    const std::string twice = writtenText(a);
    Model b = loadText(twice);
    EXPECT_EQ(b.values.size(), a.values.size()) << twice;
    EXPECT_EQ(b.ranges, a.ranges);
    EXPECT_EQ(b.maxFlank, a.maxFlank);
    for (const auto& [c, v] : a.values) {
      ASSERT_TRUE(b.values.count(c)) << c.text() << "\n" << twice;
      const std::vector<double>& got = b.values.at(c);
      ASSERT_EQ(got.size(), v.size());
      for (size_t k = 0; k < v.size(); ++k) EXPECT_NEAR(got[k], v[k], 1e-5) << c.text() << " " << k;
    }
    EXPECT_EQ(writtenText(b), twice);
  }
}

TEST(RepeatStat, ShapeOfFitWindowAndFlankLevels) {
  // Reads all at the reference count: nothing written.
  {
    Stat st;
    st.addCounts(codeOf("GAAAAAAAT", 1, 1, 7, 0), {{7, 500}, {6, 5}, {8, 9}});
    Model m;
    st.fit(m, 100, 1.5);
    EXPECT_TRUE(m.values.empty());
  }
  // Extension 2: two flank-2 contexts with one flank-1 parent; each shorter
  // context pools its longer ones, accepted or not.
  Stat st;
  const Code x = codeOf("ACGAAAAAAATCA", 3, 1, 7, 2);  // cgAtc
  const Code y = codeOf("AAGAAAAAAATCA", 3, 1, 7, 2);  // agAtc
  ASSERT_EQ(x.parent().v, y.parent().v);
  st.addCounts(x, {{6, 30}, {7, 200}, {8, 30}});
  st.addCounts(y, {{6, 10}, {7, 50}, {8, 10}});  // total 70 < G: not accepted
  const Code z = codeOf("TTTAAAAAAAGGG", 3, 1, 7, 2);
  st.addCounts(z, {{6, 20}, {7, 100}, {8, 20}});
  Model m;
  st.fit(m, 100, 1.5);
  EXPECT_TRUE(m.values.count(x));
  EXPECT_FALSE(m.values.count(y));
  ASSERT_TRUE(m.values.count(x.parent()));
  EXPECT_NEAR(m.values.at(x.parent())[6], -10 * log10(40.0 / 330), 1e-9);
  const Code root = x.parent().parent();
  ASSERT_TRUE(m.values.count(root));
  EXPECT_NEAR(m.values.at(root)[7], -10 * log10(350.0 / 470), 1e-9);
  testutil::TempDir dir;
  const std::string path = dir.file("m.txt");
  {
    std::unique_ptr<IOHandle> h(IOHandle::open(path.c_str(), "w"));
    ASSERT_TRUE(m.write(h.get()));
  }
  // File order: flank 0 first, then by flank fields.
  std::string text = testutil::read_file(path), order;
  for (size_t from = 0; from < text.size();) {
    size_t tab = text.find('\t', from);
    order += text.substr(from, tab - from) + " ";
    from = text.find('\n', from) + 1;
  }
  EXPECT_EQ(order, "A gAt tAg cgAtc ttAgg ");
  // Detail file.
  Stat d;
  d.addCounts(codeOf("GACACACACG", 1, 2, 8, 0), {{3, 2}, {4, 7}});
  d.addCounts(codeOf("GAAAAAAAT", 1, 1, 7, 0), std::map<int, int>());
  FILE* f = fopen(dir.file("d.txt").c_str(), "w");
  d.writeDetail(f);
  fclose(f);
  EXPECT_EQ(testutil::read_file(dir.file("d.txt")), "A\t7\nAC\t4\t3:2,4:7\n");
}

// ---------------------------------------------------------------- scanning

namespace {

std::vector<Repeat> scan(const std::string& ref, Locus ws, Locus a, Locus b, int U, int Cmin, int E) {
  Window w{ref.data(), ws, ws + static_cast<Locus>(ref.size())};
  std::vector<Repeat> out;
  findRepeats(w, a, b, U, Cmin, E, out);
  return out;
}

std::string describe(const std::vector<Repeat>& rs, Locus a) {
  std::string s;
  for (size_t i = 0; i < rs.size(); ++i)
    if (!rs[i].empty())
      s += std::to_string(a + 1 + i) + ":" + std::string(rs[i].unit, rs[i].length) + "x" +
           std::to_string(rs[i].count) + " ";
  return s;
}

}  // namespace

TEST(RepeatScan, FindRepeats) {
  const std::string pad = "GTCAGTCAGT";
  struct Case {
    std::string core;
    std::string want;
  } cases[] = {
      {"CAAAAAG", "11:Ax5 "},
      {"GACACACACG", "11:ACx4 "},
      {"CAAAG", ""},
      {"CAAAAAAAAACACACACAG", "11:Ax9 19:ACx4 "},  // dinucleotide from the last A on
      {"CATATATATG", "11:ATx4 "},
  };
  for (const Case& c : cases) {
    const std::string ref = pad + c.core + pad;
    EXPECT_EQ(describe(scan(ref, 0, 0, static_cast<Locus>(ref.size()) - 1, 2, 4, 2), 0), c.want) << c.core;
  }
  // Start a is excluded, b included.
  const std::string ref = pad + "CAAAAAG" + pad;
  EXPECT_EQ(describe(scan(ref, 0, 11, 20, 2, 4, 0), 11), "");
  EXPECT_EQ(describe(scan(ref, 0, 10, 11, 2, 4, 0), 10), "11:Ax5 ");
  // E = 2 margins.
  EXPECT_EQ(describe(scan("GAAAAAGTT", 0, 0, 8, 1, 4, 2), 0), "");    // starts 1 base after ws
  EXPECT_EQ(describe(scan("TGAAAAAG", 0, 0, 7, 1, 4, 2), 0), "");     // ends 1 base before we
  EXPECT_EQ(describe(scan("TGAAAAAGTT", 0, 0, 9, 1, 4, 2), 0), "2:Ax5 ");
  // 'N' runs are skipped.
  EXPECT_EQ(describe(scan("TTNNNNNNTT", 0, 0, 9, 1, 4, 0), 0), "");
}

namespace {

struct Site {
  std::string ref;
  Window w;
  std::vector<int> errs;
  explicit Site(std::string r) : ref(std::move(r)) { w = Window{ref.data(), 0, static_cast<Locus>(ref.size())}; }
};

testutil::TestRead* makeRead(Locus pos, const std::string& cigar, const std::string& bases, uint8_t mapq = 60) {
  auto* r = new testutil::TestRead(pos, cigar, static_cast<int>(bases.size()), mapq);
  r->bases = bases;
  r->read.bases = reinterpret_cast<const uint8_t*>(r->bases.data());
  return r;
}

}  // namespace

TEST(RepeatScan, MeasureRead) {
  //                  0         1         2
  //                  0123456789012345678901234
  Site s(std::string("GTCAGTCAGTAAAAAAAACGTCAGTCA"));  // 8 A at 10..17
  const Locus u = 10;
  const int S = 8;
  const std::string left = s.ref.substr(0, 10), right = s.ref.substr(18);
  struct Case {
    const char* name;
    std::string cigar;
    std::string bases;
    Measure want;
    int delta;
  } cases[] = {
      {"plain", "27M", s.ref, kGood, 0},
      {"insert AA at start", "10M2I17M", left + "AA" + "AAAAAAAA" + right, kGood, 2},
      {"insert AC at start", "10M2I17M", left + "AC" + "AAAAAAAA" + right, kBad, 0},
      {"insert after the run ignored", "18M2I9M", left + "AAAAAAAA" + "GG" + right, kGood, 0},
      {"insert inside", "12M1I15M", left + "AAAAAAAAA" + right, kBad, 0},
      {"delete 2 at start", "10M2D15M", left + "AAAAAA" + right, kGood, -2},
      {"delete from before the run", "8M4D15M", left.substr(0, 8) + "AAAAAA" + right, kBad, 0},
      {"delete past the run", "16M4D7M", left + "AAAAAA" + right.substr(2), kBad, 0},
      {"delete 1 inside", "13M1D13M", left + "AAAAAAA" + right, kBad, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<testutil::TestRead> r(makeRead(0, c.cigar, c.bases));
    std::vector<const Read*> list{&r->read};
    countErrors(list, nullptr, -1, s.w, 20, s.errs);
    MeasureResult res;
    WalkCursor cur;
    cur.reset(r->read);
    EXPECT_EQ(measureRead(r->read, u, "A", 1, S, s.w, s.errs, 20, res, &cur), c.want) << c.name;
    MeasureResult res2;
    EXPECT_EQ(measureRead(r->read, u, "A", 1, S, s.w, s.errs, 20, res2, nullptr), c.want) << c.name;
    if (c.want == kGood) {
      EXPECT_EQ(res.delta, c.delta) << c.name;
      EXPECT_EQ(res.soff, res2.soff) << c.name;
      EXPECT_EQ(res.eoff, res2.eoff) << c.name;
    }
  }
  // A dinucleotide repeat: a deletion of one copy at the start is good.
  {
    Site d(std::string("GTCAGTCAGTACACACACGGTCAGTCA"));
    std::unique_ptr<testutil::TestRead> r(makeRead(0, "10M2D15M", d.ref.substr(0, 10) + d.ref.substr(12)));
    std::vector<const Read*> list{&r->read};
    countErrors(list, nullptr, -1, d.w, 20, d.errs);
    MeasureResult res;
    EXPECT_EQ(measureRead(r->read, 10, "AC", 2, 8, d.w, d.errs, 20, res, nullptr), kGood);
    EXPECT_EQ(res.delta, -2);
  }
  // Mismatch inside the run: tolerated in one read, bad in two.
  {
    std::string mm = s.ref;
    mm[13] = 'C';
    std::unique_ptr<testutil::TestRead> r1(makeRead(0, "27M", mm)), r2(makeRead(0, "27M", mm)),
        r3(makeRead(0, "27M", s.ref));
    std::vector<const Read*> one{&r1->read, &r3->read}, two{&r1->read, &r2->read, &r3->read};
    MeasureResult res;
    countErrors(one, nullptr, -1, s.w, 20, s.errs);
    EXPECT_EQ(s.errs[13], 1);
    EXPECT_EQ(measureRead(r1->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kGood);
    countErrors(two, nullptr, -1, s.w, 20, s.errs);
    EXPECT_EQ(measureRead(r1->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kBad);
    EXPECT_EQ(measureRead(r2->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kBad);
    EXPECT_EQ(measureRead(r3->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kGood);
    // Low mapping quality reads are not counted.
    std::unique_ptr<testutil::TestRead> low(makeRead(0, "27M", mm, 5));
    std::vector<const Read*> lows{&r1->read, &low->read};
    countErrors(lows, nullptr, -1, s.w, 20, s.errs);
    EXPECT_EQ(s.errs[13], 1);
    EXPECT_EQ(measureRead(low->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kNoPart);
  }
  // A read ending at u + S, or starting at u, takes no part.
  {
    MeasureResult res;
    std::unique_ptr<testutil::TestRead> e(makeRead(0, "18M", s.ref.substr(0, 18))), b(makeRead(10, "17M", s.ref.substr(10)));
    EXPECT_EQ(measureRead(e->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kNoPart);
    EXPECT_EQ(measureRead(b->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kNoPart);
    std::unique_ptr<testutil::TestRead> ok(makeRead(0, "19M", s.ref.substr(0, 19)));
    EXPECT_EQ(measureRead(ok->read, u, "A", 1, S, s.w, s.errs, 20, res, nullptr), kGood);
  }
}

TEST(RepeatScan, CursorFollowsManySites) {
  // Many homopolymers along one read with indels: the cursor walk gives the
  // same answers as a walk from the read start, site after site.
  std::string ref;
  std::string seq;
  std::string cigar;
  std::vector<std::pair<Locus, int>> sites;
  const char* units = "ACGT";
  int m = 0;
  for (int i = 0; i < 40; ++i) {
    ref += "GTCA";
    seq += "GTCA";
    m += 4;
    const char b = units[i % 4] == 'A' ? 'C' : 'A';
    const int S = 5 + i % 4;
    sites.emplace_back(static_cast<Locus>(ref.size()), S);
    ref += std::string(static_cast<size_t>(S), b);
    const int change = i % 3 - 1;
    if (change < 0) {
      cigar += std::to_string(m) + "M1D";
      seq += std::string(static_cast<size_t>(S - 1), b);
      m = S - 1;
    } else if (change > 0) {
      cigar += std::to_string(m) + "M1I";
      seq += std::string(static_cast<size_t>(S + 1), b);
      m = S;
    } else {
      seq += std::string(static_cast<size_t>(S), b);
      m += S;
    }
    ref += "TGCA";
    seq += "TGCA";
    m += 4;
  }
  cigar += std::to_string(m) + "M";
  Site s(ref);
  std::unique_ptr<testutil::TestRead> r(makeRead(0, cigar, seq));
  std::vector<const Read*> list{&r->read};
  countErrors(list, nullptr, -1, s.w, 20, s.errs);
  WalkCursor cur;
  cur.reset(r->read);
  for (size_t i = 0; i < sites.size(); ++i) {
    const auto [u, S] = sites[i];
    const char unit[1] = {s.ref[u]};
    MeasureResult a, b;
    const Measure ma = measureRead(r->read, u, unit, 1, S, s.w, s.errs, 20, a, &cur);
    const Measure mb = measureRead(r->read, u, unit, 1, S, s.w, s.errs, 20, b, nullptr);
    ASSERT_EQ(ma, mb) << i;
    EXPECT_EQ(ma, kGood) << i;
    EXPECT_EQ(a.delta, b.delta);
    EXPECT_EQ(a.delta, static_cast<int>(i % 3) - 1) << i;
    EXPECT_EQ(a.soff, b.soff);
    EXPECT_EQ(a.eoff, b.eoff);
  }
}
