// The segmentation's random parts: the generator against numpy's MT19937,
// the shuffle against a Python transcription on the same stream, and the
// stopping-boundary tables against scipy's hypergeometric distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "algo/cnv/SegmentRandom.h"
#include "algo/cnv/Segments.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

// The script's first argument picks the reference to print, such as "mt", "shuffle" or "boundary".
const std::string kRef = PELMORIX_SOURCE_DIR "/tests/algo/cnv_segment_ref.py";

std::string pyRef(const std::string& args) {
  int st = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " + kRef + " " + args + " 2>&1", &st);
  // EXPECT is used because ASSERT returns without a value and would not compile in a function that
  // returns a string. Standard error is part of the text, so a Python warning also makes a
  // comparison fail.
  EXPECT_EQ(st, 0) << out << " (python3-numpy and python3-scipy are needed)";
  return out;
}

TEST(CNVSegmentRandom, GeneratorAndShuffle) {
  const std::string words = pyRef("mt 25 10000");
  cnv::MTRandom rng(25);
  std::ostringstream ours;
  // MT19937 refills its state after 624 words, so 10000 words cover 16 refills as well as the
  // seeding.
  for (int i = 0; i < 10000; ++i) ours << rng.next() << "\n";
  EXPECT_EQ(ours.str(), words);

  // unif is the word times 2^-32; seed(-1) repeats the stream.
  rng.seed(-1);
  std::istringstream is(words);
  for (int i = 0; i < 1000; ++i) {
    uint64_t w = 0;
    is >> w;
    // The factor is exactly 2^-32 and the word fits in a double, so the product has no rounding
    // and equality is the right test.
    ASSERT_EQ(rng.unif(), static_cast<double>(w) * 2.3283064365386963e-10) << i;
  }
  // Seeding with 7, then 25, and drawing in between shows that -1 goes back to the start of the
  // latest seed. A return to 7, or five words left consumed, would differ from the fresh
  // generator.
  rng.seed(7);
  rng.unif();
  rng.seed(25);
  for (int i = 0; i < 5; ++i) rng.unif();
  rng.seed(-1);
  cnv::MTRandom fresh(25);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(rng.unif(), fresh.unif()) << i;

  // Shuffles of 0..n-1, each from the source order.
  const std::string expected = pyRef("shuffle 25 37 50");
  // One generator serves all 50 shuffles, so each continues where the previous one stopped. A
  // single draw too many or too few would spoil the rest.
  cnv::MTRandom s(25);
  std::vector<double> src(37), out;
  for (int i = 0; i < 37; ++i) src[static_cast<size_t>(i)] = i;
  std::ostringstream got;
  for (int k = 0; k < 50; ++k) {
    // The source must stay in order, as it is used again in the next round. The output vector
    // starts empty and gets its size from the call.
    cnv::shuffleInto(src.data(), src.size(), out, s);
    for (size_t i = 0; i < out.size(); ++i) got << (i ? " " : "") << static_cast<int>(out[i]);
    got << "\n";
  }
  EXPECT_EQ(got.str(), expected);
}

// The table's rows as text, the first rows given.
std::string rows(const std::vector<int32_t>& t, int count) {
  std::ostringstream os;
  size_t at = 0;
  // Row r has r entries and the rows follow one another without gaps, so row 3 starts at index 3.
  // The end is checked only before a row begins, so the table must stop at the end of a row.
  for (int r = 1; r <= count && at < t.size(); ++r) {
    for (int i = 0; i < r; ++i) os << (i ? " " : "") << t[at++];
    os << "\n";
  }
  return os.str();
}

TEST(CNVSegmentRandom, StopBoundaryTables) {
  const std::vector<int32_t>& t = cnv::stopBoundary(10000, 0.01, 0.05);
  // The count is 101 * 102 / 2. The number of rows fits 10000 * 0.01 + 1, as the 11 rows for 1000
  // below do.
  ASSERT_EQ(t.size(), 5151u);  // 101 rows
  EXPECT_EQ(t[0], 9500);
  // The position runs on through the whole table. Values may not fall within a row, but the first
  // entry of a row is not compared with the row before.
  size_t at = 0;
  for (int r = 1; r <= 101; ++r)
    for (int i = 0; i < r; ++i, ++at) {
      EXPECT_LE(t[at], 10000) << r << " " << i;
      if (i) { EXPECT_GE(t[at], t[at - 1]) << r << " " << i; }
    }
  EXPECT_EQ(rows(t, 8), pyRef("boundary 10000 0.01 0.05 8"));

  // Another parameter set has a table of its own, entry for entry as the
  // reference; the first stays as it was.
  const std::vector<int32_t> before = t;
  // The copy above was taken because t is a reference into stored data and would show any change
  // to itself.
  const std::vector<int32_t>& u = cnv::stopBoundary(1000, 0.01, 0.05);
  ASSERT_EQ(u.size(), 11u * 12u / 2u);
  EXPECT_EQ(rows(u, 11), pyRef("boundary 1000 0.01 0.05 11"));
  EXPECT_EQ(cnv::stopBoundary(10000, 0.01, 0.05), before);
  // The address must be the same too: the stored table is reused, and adding the second one must
  // not move the first, or references held by callers would dangle.
  EXPECT_EQ(&cnv::stopBoundary(10000, 0.01, 0.05), &t);
}

// Targets chr1 x3, chr2 x4, chr10 x2, 500 bases each, 1 kb apart.
struct Probes {
  std::vector<Interval> t;
  std::vector<const Interval*> p;
  std::vector<double> v;
  Probes() {
    const std::pair<const char*, int> layout[] = {{"chr1", 3}, {"chr2", 4}, {"chr10", 2}};
    for (const auto& [c, n] : layout)
      for (int i = 0; i < n; ++i) t.push_back({c, static_cast<Locus>(1000 * i + 99), static_cast<Locus>(1000 * i + 599)});
    // Pointers are taken after t is complete, because push_back may move the intervals.
    for (const Interval& i : t) p.push_back(&i);
    for (size_t i = 0; i < t.size(); ++i) v.push_back(0.1 * static_cast<double>(i));
  }
};

TEST(CNVSegmentTable, RoundTripAndReaderErrors) {
  testutil::TempDir d;
  Probes pr;
  // The probes come as one list over all contigs, and the object derives the contig runs from it.
  cnv::Segments s(pr.p, pr.v.data());
  ASSERT_EQ(s.contigs.size(), 3u);
  EXPECT_EQ(s.contigs[1].name, "chr2");
  EXPECT_EQ(s.contigs[1].count, 4);
  // The bounds b and e are half-open indices into the whole probe list, not into a contig. The
  // first probe of chr2 is therefore 3 and chr10 covers 7 to 9.
  const struct {
    const char* contig;
    int b, e, call;
    double mean;
  } made[] = {{"chr1", 0, 2, 1, 1.23456789}, {"chr1", 2, 3, 0, 0.98}, {"chr2", 3, 7, -1, 0.5}, {"chr10", 7, 9, 0, 1}};
  for (const auto& m : made) {
    auto seg = std::make_unique<cnv::Segment>(&s, m.contig, m.b, m.e);
    seg->call = m.call;
    seg->mean = m.mean;
    s.segments.push_back(std::move(seg));
  }
  const std::string path = d.file("out.seg");
  // The list may name a contig without probes, such as chrX, with no effect on the output.
  s.write(path, "C01", {"chr1", "chr2", "chr10", "chrX"});
  const std::string text = testutil::read_file(path);
  // Probes 0 and 1 cover [99, 599) and [1099, 1599). They are written as start 100, one-based, and
  // end 1599. Cutting the text at the first chr2 leaves the two chr1 lines and the start of the
  // next.
  EXPECT_EQ(text.substr(0, text.find("chr2")),
            "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
            "C01\tchr1\t100\t1599\t2\t1.234568\t+\nC01\tchr1\t2100\t2599\t1\t0.980000\t0\nC01\t");
  auto back = cnv::Segments::read("C01", path, pr.p, pr.v.data());
  ASSERT_EQ(back->segments.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const cnv::Segment& g = *back->segments[i];
    EXPECT_EQ(g.contig, made[i].contig);
    // The file holds coordinates and a probe count, so the reader has to work the indices out
    // again from the probe list.
    EXPECT_EQ(g.start, made[i].b);
    EXPECT_EQ(g.end, made[i].e);
    EXPECT_EQ(g.call, made[i].call);
    // The "%f" text read back in single precision.
    const double written = i == 0 ? 1.234568 : made[i].mean;
    EXPECT_EQ(g.mean, static_cast<double>(static_cast<float>(written)));
    EXPECT_EQ(g.values, std::vector<double>(pr.v.begin() + made[i].b, pr.v.begin() + made[i].e));
  }
  // A contig missing from the writer's list is left out.
  s.write(path, "C01", {"chr1", "chr10"});
  EXPECT_EQ(testutil::read_file(path).find("chr2"), std::string::npos);

  const std::string head = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
  testutil::write_file(path, head);
  // A file with a header and no rows is valid and gives no segments.
  EXPECT_TRUE(cnv::Segments::read("C01", path, pr.p, pr.v.data())->segments.empty());
  testutil::write_file(path, head + "# note\nC01\tchr1\t100\t2599\t3\t1\t+1\n");
  auto plus = cnv::Segments::read("C01", path, pr.p, pr.v.data());
  ASSERT_EQ(plus->segments.size(), 1u);
  // The comment line was skipped. A call is recognised by its exact text, so "+1" is not "+" and
  // counts as no call.
  EXPECT_EQ(plus->segments[0]->call, 0);

  const std::string mismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";
  // The reader follows the probe list in order. The chr2 row with 100 to 1599 matches probes 3 and
  // 4 exactly but is refused because probe 0 comes first. In the two-line case 7 probes are
  // claimed when 6 are left, which must be noticed before indexing past the end.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"C02\tchr1\t100\t1599\t2\t1\t0\n", "Sample name of the CNV result file does not match."},
      {"C01\tchr1\t101\t1599\t2\t1\t0\n", mismatch},
      {"C01\tchr1\t100\t1598\t2\t1\t0\n", mismatch},
      {"C01\tchr2\t100\t1599\t2\t1\t0\n", mismatch},
      {"C01\tchr1\t100\t1599\t0\t1\t0\n", mismatch},
      {"C01\tchr1\t100\t2599\t3\t1\t0\nC01\tchr2\t100\t599\t7\t1\t0\n", mismatch},
      {"C01\tchr1\t100\t1599\t2\t1\n", "CNV result file  is ill-formed."},
      {"\n", "CNV result file  is ill-formed."},
  };
  for (const auto& [rows, message] : bad) {
    testutil::write_file(path, head + rows);
    try {
      cnv::Segments::read("C01", path, pr.p, pr.v.data());
      ADD_FAILURE() << rows;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), message) << rows;
    }
  }
  // A file that cannot be opened raises a different exception type from one with bad content.
  EXPECT_THROW(cnv::Segments::read("C01", d.file("absent.seg"), pr.p, pr.v.data()), InvalidArgument);
}

TEST(CNVSegmentPrepare, TrimmedSDSmoothingAndLog2) {
  testutil::TempDir d;
  // Three contigs (a single-probe one among them) with planted outliers.
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0, 0.3);
  std::vector<Interval> t;
  std::vector<double> v;
  std::string text;
  const std::pair<const char*, int> layout[] = {{"chr1", 120}, {"chrM", 1}, {"chr2", 80}};
  for (const auto& [c, n] : layout)
    for (int i = 0; i < n; ++i) {
      t.push_back({c, static_cast<Locus>(1000 * i), static_cast<Locus>(1000 * i + 500)});
      // The level rises by 1 after probe 60 of a contig, so the data hold a real step as well as
      // single outliers. Smoothing has to tell the two apart.
      double x = noise(rng) + (i > 60 ? 1.0 : 0.0);
      if (i == 10 || i == 75) x += 6;
      if (i == 30) x -= 5;
      v.push_back(x);
      char line[64];
      // Full precision is needed because the smoothed values are compared for equality further
      // down.
      snprintf(line, sizeof line, "%s %.17g\n", c, x);
      text += line;
    }
  testutil::write_file(d.file("series.txt"), text);
  std::vector<const Interval*> p;
  for (const Interval& i : t) p.push_back(&i);
  // The 0.1 given to the script is also passed to setParams below, and the two must agree.
  const std::string out = pyRef("prep " + d.file("series.txt") + " 0.1");
  std::istringstream is(out);
  double sd = 0;
  is >> sd;
  cnv::Segments s(p, v.data());
  s.setParams(2, 100, 25, 200, "", 0.01, 0.05, 0.1, 0.05, 2.5);
  EXPECT_EQ(s.undo_SD, 2);
  // This has to come before prepare, which replaces outliers in the values. The reference takes
  // its first number from the raw series.
  EXPECT_NEAR(s.trimmedSD(-1), sd, 1e-12 * sd);
  s.prepare(true, false);
  EXPECT_EQ(s.contigs.size(), 3u);
  size_t changed = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    double want = 0;
    is >> want;
    EXPECT_EQ(s.values[i], want) << i;
    changed += s.values[i] != v[i];
  }
  EXPECT_GE(changed, 3u);  // the planted outliers at least

  // log2: non-positive and NaN probes leave with their targets.
  std::vector<double> w = {1, 2, 0, -1, std::nan(""), 8};
  std::vector<Interval> wt(6, Interval{"chr1", 0, 1});
  // The start doubles as the original index, so the surviving targets can be identified after
  // filtering.
  for (int i = 0; i < 6; ++i) wt[static_cast<size_t>(i)].start = static_cast<Locus>(i);
  std::vector<const Interval*> wp;
  for (const Interval& i : wt) wp.push_back(&i);
  cnv::Segments l(wp, w.data());
  l.setParams(2, 100, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
  l.prepare(false, true);
  EXPECT_EQ(l.probeCount, 3);
  // The logarithms of 1, 2 and 8. The last target kept must be the one with start 5, which shows
  // that targets and values were removed in step.
  EXPECT_EQ(l.values, (std::vector<double>{0, 1, 3}));
  ASSERT_EQ(l.targets.size(), 3u);
  EXPECT_EQ(l.targets[2]->start, 5u);
}

// The block search against an exhaustive search over the arcs of allowed
// length (or the first candidate, joining the global extremes, when larger).
TEST(CNVSegmentArcs, MaxArcEqualsExhaustiveSearch) {
  std::mt19937 rng(13);
  std::normal_distribution<double> noise(0, 1);
  int checked = 0, beyondFirst = 0;
  for (int round = 0; round < 120; ++round) {
    // The first 60 rounds give lengths from 4 to 49 and the rest 50 to 400.
    const int n = round < 60 ? 4 + round % 46 : 50 + static_cast<int>(rng() % 351);
    const int mw = 2 + round % 4;
    // Neither an arc nor its complement may be shorter than the minimum width, so at least 2 * mw
    // probes are needed. This skips 6 of the 120 rounds.
    if (n < 2 * mw) continue;
    std::vector<Interval> t(static_cast<size_t>(n), Interval{"chr1", 0, 1});
    std::vector<const Interval*> p;
    for (const Interval& i : t) p.push_back(&i);
    std::vector<double> v(static_cast<size_t>(n));
    // The raised stretch is up to 39 probes long. It can be empty or run past the end, so some
    // rounds are nearly pure noise.
    const int shiftAt = static_cast<int>(rng() % static_cast<unsigned>(n)), shiftEnd = shiftAt + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = noise(rng) + (i >= shiftAt && i < shiftEnd ? 1.5 : 0.0);
    cnv::Segments owner(p, v.data());
    owner.min_width = mw;
    cnv::Segment seg(&owner, "chr1", 0, n);
    // Centring makes the values sum to zero, so an arc and its complement have opposite sums. The
    // formula for the statistic below holds only then.
    seg.center();
    const auto arc = seg.maxArc();
    std::vector<double> K(static_cast<size_t>(n));
    double acc = 0, mn = 0, mx = 0;
    for (int k = 0; k < n; ++k) {
      acc += seg.values[static_cast<size_t>(k)];
      K[static_cast<size_t>(k)] = acc;
      mn = std::min(mn, acc);
      mx = std::max(mx, acc);
    }
    double best = 0;
    for (int i = 0; i < n; ++i)
      for (int j = i + mw; j < n && j - i <= n - mw; ++j) {
        // K[j] - K[i] is the sum of the values i + 1 to j, so the arc has j - i values. With L
        // values inside and n - L outside, the statistic is n * dk^2 / (L * (n - L)).
        const double L = j - i, dk = K[static_cast<size_t>(j)] - K[static_cast<size_t>(i)];
        best = std::max(best, n * dk * dk / (L * (n - L)));
      }
    // The first candidate.
    int c = n - 1, d = n - 1;
    double lo = 0, hi = 0;
    for (int k = 0; k < n; ++k) {
      // The strict comparison keeps the first position among equal extremes. If the sum never
      // leaves zero on one side, that extreme stays at the last index, where the centred sum
      // returns to zero.
      if (K[static_cast<size_t>(k)] < lo) lo = K[static_cast<size_t>(k)], c = k;
      if (K[static_cast<size_t>(k)] > hi) hi = K[static_cast<size_t>(k)], d = k;
    }
    if (hi - lo > 0) {
      const double lam = std::abs(c - d);
      const double first = n * (hi - lo) * (hi - lo) / (lam * (n - lam));
      beyondFirst += best > first;
      best = std::max(best, first);
    }
    // Equality without a tolerance means the search must evaluate the winning arc with the same
    // arithmetic as here. Reordering the factors could change the last bit.
    EXPECT_EQ(arc->statistic, seg.tSquare(best)) << "n " << n << " min_width " << mw;
    // Index i is the value before the arc, so the earliest possible start is 1.
    EXPECT_GT(arc->start, 0);
    EXPECT_EQ(arc->values.size(), static_cast<size_t>(arc->end - arc->start));
    ++checked;
  }
  EXPECT_GT(checked, 100);
  // The search itself decides many of the cases.
  EXPECT_GT(beyondFirst, 20);
}

TEST(CNVSegmentArcs, TailApproximationAndFlankTest) {
  // The tail probability against scipy's erfc, both branches of nu.
  const double cases[][3] = {{2.5, 300, 26.0 / 300}, {3.3, 300, 26.0 / 300}, {4.1, 1000, 26.0 / 1000},
                             {5.0, 5000, 26.0 / 5000}, {3.0, 250, 0.3}};
  std::string args;
  char buf[96];
  for (const auto& c : cases) {
    // The arguments travel at full precision, so both sides evaluate the same doubles.
    snprintf(buf, sizeof buf, " %.17g %d %.17g", c[0], static_cast<int>(c[1]), c[2]);
    args += buf;
  }
  std::istringstream tail(pyRef("tail" + args));
  for (const auto& c : cases) {
    double want = 0;
    tail >> want;
    const double got = cnv::tailProbability(c[0], static_cast<int32_t>(c[1]), c[2], 100, 1e-6);
    EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << c[0] << " " << c[1];
  }
  EXPECT_NEAR(cnv::tailNu(0.005, 1e-6), std::exp(-0.583 * 0.005), 1e-15);

  // The flank test on one stream: a group of one, a clear difference with
  // ten or more values (no draws), and permutation cases.
  testutil::TempDir d;
  std::mt19937 rng(21);
  std::normal_distribution<double> noise(0, 1);
  struct Case {
    int a, c, nperm;
    double shift;
  };
  const Case fc[] = {{1, 30, 100, 0}, {30, 1, 100, 0}, {12, 40, 100, 9}, {8, 20, 200, 0.8}, {25, 9, 150, 0},
                     {5, 5, 300, 1.0}, {40, 15, 120, 0.3}};
  std::string text;
  std::vector<std::vector<double>> zs;
  for (const Case& c : fc) {
    // The first a values form one group and carry the shift. The c values after them form the
    // other, and flankPValue takes the array in this layout.
    std::vector<double> z;
    snprintf(buf, sizeof buf, "%d %d %d", c.a, c.c, c.nperm);
    text += buf;
    for (int i = 0; i < c.a + c.c; ++i) {
      z.push_back(noise(rng) + (i < c.a ? c.shift : 0.0));
      snprintf(buf, sizeof buf, " %.17g", z.back());
      text += buf;
    }
    text += "\n";
    zs.push_back(z);
  }
  testutil::write_file(d.file("flank.txt"), text);
  std::istringstream want(pyRef("flank " + d.file("flank.txt")));
  // The generator is static and shared by all Segments, so it is seeded here to be independent of
  // earlier tests. It is not reseeded between cases: a draw in a case that should need none would
  // change the p-values after it.
  cnv::Segments::rng.seed(25);
  std::vector<Interval> t(4, Interval{"chr1", 0, 1});
  std::vector<const Interval*> p;
  for (const Interval& i : t) p.push_back(&i);
  cnv::Segments owner(p, nullptr);
  // No values were passed to the constructor, so zeros are put in for the segments to refer to.
  // The test data reach flankPValue through its argument.
  owner.values.assign(4, 0.0);
  for (size_t k = 0; k < zs.size(); ++k) {
    owner.nperm = fc[k].nperm;
    cnv::Segment seg(&owner, "chr1", 0, 4);
    // No p-value is -1, so a missing number in the reference output makes the comparison fail.
    double w = -1;
    want >> w;
    EXPECT_EQ(seg.flankPValue(fc[k].a, fc[k].c, zs[k].data()), w) << k;
  }
  // With a single value on one side the result is 1, whatever the values are.
  EXPECT_EQ(cnv::Segment(&owner, "chr1", 0, 4).flankPValue(1, 5, zs[0].data()), 1.0);
}

}  // namespace
