// Panel-of-normals numerics: decomposition and pseudo-inverse against numpy,
// the target-by-sample matrix edits, target factors and filters, the HDF5
// panel file (round trip, layout, broken files), tangent normalisation
// against numpy and the sample QC.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <sstream>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

using cnv::PanelOfNormals;
using cnv::TargetWeightMatrix;

// The macro must expand to a string literal, because it is joined to the path by literal
// concatenation. The script is therefore found in the source tree whatever directory the test runs
// from.
const std::string kCheck = PELMORIX_SOURCE_DIR "/tests/driver/cnv_pon_check.py";

// Targets of 600 bases, 700 apart, on the given contigs (count each).
struct Targets {
  // The containers are deques because push_back on a deque leaves references to its elements
  // valid. Each entry keeps a c_str() pointer into contigs and list keeps addresses into entries,
  // and a growing vector would leave both dangling. A copied Targets would still point into the
  // one it was copied from.
  std::deque<std::string> contigs;
  std::deque<IntervalListEntry> entries;
  std::vector<const IntervalListEntry*> list;
  // The counter n runs on across contigs while the coordinates restart on each, so names are
  // unique but starts are not. With {chr1 x3, chr2 x2} the first target on chr2 is T3 and starts
  // at 99 again.
  Targets(const std::vector<std::pair<std::string, int>>& layout) {
    int n = 0;
    for (const auto& [c, count] : layout) {
      contigs.push_back(c);
      for (int i = 0; i < count; ++i) {
        IntervalListEntry e;
        e.contig = contigs.back().c_str();
        // Coordinates are zero-based and half-open, with lengths cycling through 101, 301 and 501:
        // [99, 200), [799, 1100), [1499, 2000), then [2199, 2300). The longest is shorter than the
        // 700 step, so neighbours never overlap.
        e.start = static_cast<Locus>(99 + 700 * i);
        e.end = e.start + 101 + static_cast<Locus>(i % 3) * 200;
        e.name = "T" + std::to_string(n++);
        entries.push_back(e);
        list.push_back(&entries.back());
      }
    }
  }
};

// Names follow column order, so "S2" is column 2 until a column is removed. The tests use this to
// see which sample went.
std::vector<std::string> names(int n, const char* prefix = "S") {
  std::vector<std::string> v;
  for (int j = 0; j < n; ++j) v.push_back(prefix + std::to_string(j));
  return v;
}

// A fixed seed makes the matrix the same on each run with a given standard library. Targets and
// sample names are not filled in here, so a test that needs them sets them afterwards.
std::unique_ptr<TargetWeightMatrix> randomMatrix(int rows, int cols, unsigned seed, double lo, double hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  auto m = std::make_unique<TargetWeightMatrix>(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m->set(i, j, u(rng));
  return m;
}

// Full-precision text of a matrix, one row a line.
void writeExact(const cnv::Matrix& m, const std::string& path) {
  std::string text;
  char buf[32];
  for (int i = 0; i < m.nRows; ++i) {
    for (int j = 0; j < m.nCols; ++j) {
      // Seventeen significant digits bring a double back bit for bit, so Python works on the same
      // numbers. The longest text, with blank, sign and a three-digit exponent, is 25 characters
      // and fits the buffer.
      snprintf(buf, sizeof buf, j ? " %.17g" : "%.17g", m.get(i, j));
      text += buf;
    }
    text += '\n';
  }
  testutil::write_file(path, text);
}

std::vector<double> readValues(const std::string& path) {
  // Reading ends at the first text that is not a number, without an error. A damaged file
  // therefore shows up as a short vector.
  std::vector<double> v;
  std::istringstream is(testutil::read_file(path));
  double x;
  while (is >> x) v.push_back(x);
  return v;
}

TEST(CNVPanel, DecompositionAgainstNumpy) {
  testutil::TempDir t;
  auto a = randomMatrix(7, 4, 3, -2, 2);
  writeExact(*a, t.file("a.txt"));
  // The decomposition takes a plain column-major buffer. It is kept in a named vector so that the
  // test can compare it with the matrix after the call.
  std::vector<double> data = a->toColumnMajorArray();
  cnv::svdMatrix svd;
  ASSERT_TRUE(svd.decompose(data.data(), 7, 4, 'S', 'S', true));
  EXPECT_EQ(data, a->toColumnMajorArray());  // the input survives with copyInput
  // The inverse is built from the factors that decompose left in svd, so the order of these two
  // calls matters.
  svd.calcInverse();
  // inverse holds the 4 x 7 pseudo-inverse column-major.
  cnv::ColumnMajorMatrix pinv(4, 7, svd.inverse);
  writeExact(pinv, t.file("pinv.txt"));
  int st = 0;
  // The script prints the largest deviation from numpy's pseudo-inverse first and the singular
  // values after it. numpy gives these in descending order, which is also the order expected in
  // svd.s.
  const std::string out = testutil::run_output(
      std::string(testutil::test_python()) +
          " -c \"import numpy as np, sys; a = np.loadtxt('" + t.file("a.txt") + "'); p = np.loadtxt('" +
          t.file("pinv.txt") + "'); s = np.linalg.svd(a, compute_uv=False); print(np.max(np.abs(p - np.linalg.pinv(a)))); "
          "print(' '.join('%.17g' % x for x in s))\"",
      &st);
  ASSERT_EQ(st, 0) << out;
  std::istringstream is(out);
  // Starting at 1 makes empty output fail the bound below, because a read at the end of the stream
  // leaves the variable as it was.
  double err = 1;
  is >> err;
  EXPECT_LT(err, 1e-12);
  for (int i = 0; i < 4; ++i) {
    double s = 0;
    is >> s;
    // The tolerance scales with the singular value, so small and large ones are held to the same
    // relative accuracy.
    EXPECT_NEAR(svd.s[static_cast<size_t>(i)], s, 1e-12 * s) << i;
  }
  // A * A+ * A = A, exactly within rounding.
  cnv::RowMajorMatrix ap(7, 7), apa(7, 4);
  // The shapes are 7 x 4 times 4 x 7 for ap, then 7 x 7 times 7 x 4 for apa. This checks the
  // defining property of the pseudo-inverse without numpy and also exercises products of mixed
  // storage orders.
  a->multiply(&pinv, &ap);
  ap.multiply(a.get(), &apa);
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(apa.get(i, j), a->get(i, j), 1e-12);
  // An unsupported job letter is reported through the return value, not by an exception.
  EXPECT_FALSE(svd.decompose(data.data(), 7, 4, 'X', 'S', true));

  // The automatic rank and its bounds.
  const struct {
    // A rank of 0 leaves the choice to calcLowRank: 10, 5, 1, 1 keeps two values and four equal
    // ones keep all four. A requested rank is capped by the number of values, so 30 out of 12
    // gives 12.
    std::vector<double> s;
    int rank, kept;
  } ranks[] = {
      {{10, 5, 1, 1}, 0, 2}, {{1, 1, 1, 1}, 0, 4}, {std::vector<double>(12, 2.0), 30, 12}, {{3, 2, 1}, 2, 2},
  };
  for (const auto& c : ranks) {
    cnv::svdMatrix d;
    // The fields are filled by hand, without decompose, so the rank rule is tested on chosen
    // singular values.
    d.m = 3;
    d.k = static_cast<int32_t>(c.s.size());
    d.s = c.s;
    // With u all ones, a kept column of lowRank is just its singular value repeated. The last
    // element must then be the smallest value kept: for 3, 2, 1 at rank 2 it is 2.
    d.u.assign(static_cast<size_t>(d.m * d.k), 1.0);
    d.calcLowRank(c.rank);
    EXPECT_EQ(d.r, c.kept);
    ASSERT_EQ(d.lowRank.size(), static_cast<size_t>(3 * c.kept));
    EXPECT_EQ(d.lowRank.back(), c.s[static_cast<size_t>(c.kept - 1)]);
  }
}

TEST(CNVPanel, MatrixEdits) {
  Targets tg({{"chr1", 3}, {"chr2", 2}});
  TargetWeightMatrix z(5, 3);
  // A matrix made from its size alone is all zeros, so its medians are known to be 0 and count as
  // valid at once. One built from rows, as below, starts with both sets invalid.
  EXPECT_TRUE(z.rowMediansValid() && z.columnMediansValid());
  EXPECT_EQ(z.getColumnMedians(), std::vector<double>(3, 0.0));

  // The values rise along rows and columns, so the medians can be read off: the middle column
  // gives the row medians and the third row gives the column medians.
  std::vector<std::vector<double>> rows = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};
  TargetWeightMatrix m(5, 3, rows);
  m.targets = tg.list;
  m.sampleNames = names(3);
  EXPECT_FALSE(m.rowMediansValid() || m.columnMediansValid());
  m.computeMedians("row");
  EXPECT_TRUE(m.rowMediansValid());
  EXPECT_FALSE(m.columnMediansValid());
  EXPECT_EQ(m.getRowMedians(), (std::vector<double>{2, 5, 8, 11, 14}));
  // An unknown direction is ignored without an exception and computes nothing. The getter below
  // still returns the right column medians, so it does not depend on an earlier computeMedians
  // call.
  m.computeMedians("bogus");
  EXPECT_FALSE(m.columnMediansValid());
  EXPECT_EQ(m.getColumnMedians(), (std::vector<double>{7, 8, 9}));

  // Removing the last column keeps the row values before it.
  auto c = m.clone();
  // Dropping a column takes its name and its median along, and the other column medians still
  // hold. The row medians do not: the last row goes from 13, 14, 15 to 13, 14, so they must be
  // marked invalid.
  c->removeColumn(2);
  EXPECT_EQ(c->nCols, 2);
  EXPECT_EQ(c->sampleNames, (std::vector<std::string>{"S0", "S1"}));
  EXPECT_EQ(c->getColumnMedians(), (std::vector<double>{7, 8}));
  EXPECT_FALSE(c->rowMediansValid());
  EXPECT_EQ(c->getRow(4), (std::vector<double>{13, 14}));
  c->removeSample("S0");
  // Removing a name that is not there changes nothing and does not throw.
  c->removeSample("none");
  EXPECT_EQ(c->sampleNames, (std::vector<std::string>{"S1"}));
  EXPECT_EQ(c->getColumn(0), (std::vector<double>{2, 5, 8, 11, 14}));

  // Removing rows keeps the row medians in step.
  auto r = m.clone();
  // Both indices refer to the numbering before the call. Rows 1, 2 and 4 remain, so the third
  // target is T4; removing row 0 first and then applying 3 to the shortened matrix would drop T4
  // instead.
  r->removeRows({0, 3});
  EXPECT_EQ(r->getRowMedians(), (std::vector<double>{5, 8, 14}));
  EXPECT_EQ(r->targets[2]->name, "T4");

  // Alignment by name: a repeated name and an absent one get zero rows.
  IntervalListEntry absent = *tg.list[0];
  // The copy keeps T0's coordinates and differs in name alone. Its zero row therefore shows that
  // alignment looks at names and not at positions.
  absent.name = "X";
  auto a = m.clone();
  a->alignToTargets({tg.list[3], tg.list[0], tg.list[3], &absent});
  EXPECT_EQ(a->nRows, 4);
  EXPECT_EQ(a->getRow(0), (std::vector<double>{10, 11, 12}));
  // The first request for T3 received its row above. T0 gets its own here, although it now stands
  // second.
  EXPECT_EQ(a->getRow(1), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(a->getRow(2), (std::vector<double>(3, 0.0)));
  EXPECT_EQ(a->getRow(3), (std::vector<double>(3, 0.0)));
  EXPECT_EQ(a->targets[3]->name, "X");

  // Ordered comparison fails on another order, the unordered one accepts it.
  std::vector<const IntervalListEntry*> shuffled = {tg.list[4], tg.list[0], tg.list[2], tg.list[1], tg.list[3]};
  EXPECT_TRUE(m.sameTargets(tg.list, true));
  EXPECT_FALSE(m.sameTargets(shuffled, true));
  EXPECT_TRUE(m.sameTargets(shuffled, false));
  IntervalListEntry moved = *tg.list[1];
  // Slot 3 of the shuffled list is T1. Moving its end by one base while keeping its name must
  // break the match, so even the unordered comparison looks at coordinates.
  moved.end += 1;
  shuffled[3] = &moved;
  EXPECT_FALSE(m.sameTargets(shuffled, false));
  EXPECT_FALSE(m.sameTargets({tg.list[0]}, false));

  // subtract(y, y) overwrites y.
  auto y = m.clone();
  // The output is also the operand, so the subtraction must read an element before it overwrites
  // it. As y is a copy of m, the result is zero everywhere.
  m.subtract(y.get(), y.get());
  EXPECT_EQ(y->getRow(2), (std::vector<double>(3, 0.0)));
}

TEST(CNVPanel, TargetFactorsAndFilters) {
  // Row medians 10, 20, 30, 40 at p = 25: threshold 12.5.
  {
    TargetWeightMatrix m(4, 3, {{10, 10, 10}, {20, 19, 21}, {30, 30, 30}, {40, 41, 39}});
    // The threshold of 12.5 fits a rank of (n + 1) * p / 100: 5 * 0.25 = 1.25, which lies a
    // quarter of the way from 10 to 20. The target with median 10 is dropped.
    const auto f = m.normalizeByTargetFactors(25);
    // Factors are returned for the surviving targets only, in row order. Each surviving row is
    // divided by its own factor, so 20, 19, 21 becomes 1, 0.95, 1.05.
    EXPECT_EQ(f, (std::vector<double>{20, 30, 40}));
    EXPECT_EQ(m.nRows, 3);
    EXPECT_EQ(m.getRow(0), (std::vector<double>{1, 19.0 / 20, 21.0 / 20}));
  }
  // The 0.001 % tolerance below the threshold (p = 40 of four: the second).
  for (const auto& [low, kept] : std::vector<std::pair<double, int>>{{99999.1, 4}, {99998.9, 3}}) {
    TargetWeightMatrix m(4, 1, {{low}, {100000}, {200000}, {300000}});
    // Here the threshold is 100000 and the tolerance is 1, so the limit is 99999. The low target
    // stays at 99999.1 and goes at 99998.9.
    m.normalizeByTargetFactors(40);
    EXPECT_EQ(m.nRows, kept) << low;
  }
  // Quantisation: three decimals from 1 on, four significant digits below.
  {
    TargetWeightMatrix m(4, 1, {{1234.56789}, {0.12345}, {5}, {7}});
    // At p = 0 no target is dropped, so all four factors can be inspected: 1234.56789 becomes
    // 1234.568 and 0.12345 becomes 0.1235.
    const auto f = m.normalizeByTargetFactors(0);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0], 1234.568);
    EXPECT_DOUBLE_EQ(f[1], 0.1235);
  }
  // Zeros per sample (100 targets, 2 %: two stay, three go), imputation and
  // centring; the median of the column medians ends at 0.
  {
    // The random values lie between 1 and 2, so the only zeros are the ones planted below. S0 gets
    // 2 of 100, exactly at the limit, and S1 gets 3.
    auto m = randomMatrix(100, 10, 7, 1, 2);
    m->sampleNames = names(10);
    m->set(5, 0, 0);
    m->set(50, 0, 0);
    for (int i : {10, 20, 30}) m->set(i, 1, 0);
    m->filterAndLogNormalize(2, 5, 0, 0);
    EXPECT_EQ(m->nCols, 9);
    // S1 is gone, so S2 has moved up to index 1. The names must shift together with the columns.
    EXPECT_EQ(m->sampleNames[1], "S2");
    EXPECT_EQ(m->nRows, 100);
    // S0 still had two zeros after the filter, and the logarithm of zero is minus infinity. Finite
    // values throughout show that the zeros were replaced before the logarithm was taken.
    for (int i = 0; i < 100; ++i)
      for (int j = 0; j < 9; ++j) ASSERT_TRUE(std::isfinite(m->get(i, j)));
    EXPECT_NEAR(cnv::median(m->getColumnMedians()), 0.0, 1e-12);
  }
  // Every sample or target filtered away.
  {
    // A matrix of zeros puts every sample over the zero limit, so no column is left and the call
    // must throw instead of going on with an empty matrix.
    TargetWeightMatrix m(5, 3);
    try {
      m.filterAndLogNormalize(2, 5, 2.5, 0.1);
      // FAIL returns from the whole test function, so the blocks below would not run after it.
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "All samples are removed. Cannot perform CNV PoN creation. Exiting.");
    }
  }
  // More eigen-samples than min(T, S) keeps min(T, S).
  {
    auto l = randomMatrix(20, 6, 9, -1, 1);
    // The request for 50 exceeds both dimensions of the 20 x 6 matrix. It is cut to 6 and not
    // refused, and the reduced inverse has one row for each eigen-sample kept.
    auto p = l->svd(50);
    EXPECT_EQ(p->numEigen, 6);
    EXPECT_EQ(p->numSingular, 6);
    EXPECT_EQ(p->reducedPonPinv->nRows, 6);
    TargetWeightMatrix zero(6, 4);
    try {
      zero.svd(-1);
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "CNV: singular value decomposition of the log-normal matrix failed");
    }
  }
}

// A small panel over tg: counts and log-normals random, decomposed.
struct SmallPanel {
  // The members are declared in order of dependence. The panel holds raw pointers to counts and
  // log, and these refer to targets in tg, so destruction in reverse order removes the panel
  // first.
  Targets tg{{{"chr1", 14}, {"chr10", 6}}};
  std::unique_ptr<TargetWeightMatrix> counts, log;
  std::unique_ptr<PanelOfNormals> pon;
  explicit SmallPanel(bool withNames = true, int eigen = 3) {
    counts = randomMatrix(20, 6, 11, 0.5, 1.5);
    counts->targets = tg.list;
    log = randomMatrix(20, 6, 12, -1, 1);
    log->targets = tg.list;
    // Without names both matrices keep an empty list, which is how the layout test gets a panel
    // saved without name datasets.
    if (withNames) counts->sampleNames = log->sampleNames = names(6);
    pon = log->svd(eigen);
    pon->normalizedCounts = counts.get();
    pon->logNormals = log.get();
    // These vectors need one entry for each of the 20 targets. 0.25 and 0.5 are exact in binary.
    pon->targetFactors.assign(20, 0.25);
    pon->targetVariances.assign(20, 0.5);
  }
};

// Standard error is merged into the result, so a tool's own complaint appears in the failure
// message. The argument is the whole command line, tool name included.
std::string h5(const std::string& args, int* st = nullptr) { return testutil::run_output(args + " 2>&1", st); }

TEST(CNVPanel, FileRoundTripAndLayout) {
  ASSERT_TRUE(testutil::have_tool("h5dump")) << "h5dump is needed (Debian package hdf5-tools)";
  testutil::TempDir t;
  SmallPanel sp;
  const std::string p1 = t.file("p.h5"), p2 = t.file("p2.h5");
  sp.pon->save(p1);
  // chr1 [99, 200) is stored as "chr1", "100", "200".
  const std::string coords = h5("h5dump -d /raw_targets/block0_values " + p1);
  EXPECT_NE(coords.find("\"chr1\", \"100\", \"200\""), std::string::npos) << coords;

  PanelOfNormals back(p1);
  EXPECT_TRUE(back.loaded);
  EXPECT_EQ(back.version, 6.0);
  EXPECT_EQ(back.numTargets, 20);
  EXPECT_EQ(back.numSamples, 6);
  EXPECT_EQ(back.numEigen, 3);
  // The panel is reduced to 3 eigen-samples, but all 6 singular values of the 20 x 6 matrix are
  // stored. The two counts must not be mixed up.
  EXPECT_EQ(back.numSingular, 6);
  // From here on values are compared for equality without a tolerance, so the file has to hold
  // doubles at full precision.
  EXPECT_EQ(back.singularValues, sp.pon->singularValues);
  EXPECT_EQ(back.targetFactors, sp.pon->targetFactors);
  EXPECT_EQ(back.targetVariances, sp.pon->targetVariances);
  EXPECT_EQ(back.logNormalsPinv->data, sp.pon->logNormalsPinv->data);
  EXPECT_EQ(back.reducedPon->data, sp.pon->reducedPon->data);
  EXPECT_EQ(back.reducedPonPinv->data, sp.pon->reducedPonPinv->data);
  EXPECT_EQ(back.logNormals->toRowMajorArray(), sp.log->toRowMajorArray());
  EXPECT_EQ(back.normalizedCounts->toRowMajorArray(), sp.counts->toRowMajorArray());
  EXPECT_EQ(back.logNormals->sampleNames, names(6));
  ASSERT_EQ(back.rawTargets.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    const IntervalListEntry &a = *back.rawTargets[i], &b = *sp.tg.list[i];
    EXPECT_STREQ(a.contig, b.contig);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.end, b.end);
    EXPECT_EQ(a.name, b.name);
  }
  // Saved again: no difference; saving over a file replaces it.
  testutil::write_file(p2, "old contents");
  // The old file is plain text and not HDF5, so save has to replace it and cannot open it for
  // update.
  back.save(p2);
  int st = 0;
  const std::string diff = h5("h5diff " + p1 + " " + p2, &st);
  // h5diff exits with 0 when it finds no difference, so the second file matches the first after a
  // load and a save.
  EXPECT_EQ(st, 0) << diff;

  // Without singular values the load gives -1; without sample names neither
  // name dataset is written.
  sp.pon->numSingular = 0;
  sp.pon->save(p2);
  // The panel is a temporary and is destroyed at the end of this statement, before the same path
  // is written again.
  EXPECT_EQ(PanelOfNormals(p2).numSingular, -1);
  SmallPanel unnamed(false);
  unnamed.pon->save(p2);
  const std::string ls = h5("h5ls -r " + p2);
  EXPECT_EQ(ls.find("axis0"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("block0_items"), std::string::npos) << ls;
  // This dataset must exist, otherwise an empty or failed listing would satisfy the two checks
  // above.
  EXPECT_NE(ls.find("/log_normals/block0_values"), std::string::npos) << ls;
}

TEST(CNVPanel, BrokenFilesAreRefused) {
  testutil::TempDir t;
  SmallPanel sp;
  const std::string good = t.file("p.h5");
  sp.pon->save(good);
  // Copies of the panel, each with one dataset dropped, shortened or given a
  // bad coordinate text: arguments in threes (dataset, mode, output).
  const std::string copy = t.file("break_panel.py");
  // Datasets are copied one by one and groups arise from their paths. Mode "short" drops the last
  // entry along the first axis, and "text" puts 12x in every column of the second row, so the
  // start coordinate of that row cannot be parsed.
  testutil::write_file(copy,
                       "import h5py, sys\n"
                       "src = sys.argv[1]\n"
                       "args = sys.argv[2:]\n"
                       "with h5py.File(src, 'r') as a:\n"
                       "    for k in range(0, len(args), 3):\n"
                       "        target, mode, dst = args[k:k + 3]\n"
                       "        with h5py.File(dst, 'w') as b:\n"
                       "            def visit(name, obj):\n"
                       "                if not isinstance(obj, h5py.Dataset): return\n"
                       "                p = '/' + name\n"
                       "                data = obj[()]\n"
                       "                if p == target:\n"
                       "                    if mode == 'drop': return\n"
                       "                    if mode == 'short': data = data[:-1]\n"
                       "                    if mode == 'text': data = data.copy(); data[1] = b'12x'\n"
                       "                b.create_dataset(p, data=data, dtype=obj.dtype)\n"
                       "            a.visititems(visit)\n");
  const std::string missing = " from Panel of Normals input file.\n";
  // Each case changes one dataset, so the message can be tied to it. When the list of sample names
  // is shortened, the message names the values dataset, because its size no longer agrees with
  // five names.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/target_factors/index", "drop", "Failed to load target names" + missing},
      {"/raw_targets/index", "drop", "Failed to load raw target names" + missing},
      {"/reduced_pon/axis1", "drop", "Failed to load panel target names" + missing},
      {"/targets/block0_values", "drop", "Failed to load target list" + missing},
      {"/raw_targets/block0_values", "drop", "Failed to load raw target list" + missing},
      {"/log_normals_targets/block0_values", "drop", "Failed to load panel target list" + missing},
      {"/fnt_control_matrix/axis0", "drop", "Failed to load sample names" + missing},
      {"/log_normals/block0_items", "drop", "Failed to load panel sample names" + missing},
      {"/target_factors/values", "drop", "Failed to load target factors (raw target count medians values)" + missing},
      {"/target_variances/block0_values", "drop", "Failed to load target variances" + missing},
      {"/fnt_control_matrix/block0_values", "drop", "Failed to load target normalized count" + missing},
      {"/log_normals/block0_values", "drop", "Failed to load target normalized count" + missing},
      {"/log_normals_pinv/block0_values", "drop", "Failed to load target count inverse matrix" + missing},
      {"/reduced_pon/block0_values", "drop", "Failed to load reduced target count matrix" + missing},
      {"/reduced_pon_pinv/block0_values", "drop", "Failed to load inverse of reduced target count matrix" + missing},
      {"/target_variances/block0_values", "short", "dataset /target_variances/block0_values of the Panel"},
      {"/raw_targets/block0_values", "short", "dataset /raw_targets/block0_values of the Panel"},
      {"/target_factors/values", "short", "dataset /target_factors/values of the Panel"},
      {"/log_normals_pinv/block0_values", "short", "dataset /log_normals_pinv/block0_values of the Panel"},
      {"/reduced_pon_pinv/block0_values", "short", "dataset /reduced_pon_pinv/block0_values of the Panel"},
      {"/fnt_control_matrix/axis0", "short", "dataset /fnt_control_matrix/block0_values of the Panel"},
      {"/log_normals_singular_values/block0_values", "short", "dataset /log_normals_singular_values/block0_values"},
      {"/targets/block0_values", "text", "invalid coordinate '12x' in dataset /targets/block0_values"},
  };
  // All broken files are made in one Python run. The case index k ties a file name to its entry in
  // the table.
  std::string args;
  for (size_t k = 0; k < cases.size(); ++k)
    args += " " + std::get<0>(cases[k]) + " " + std::get<1>(cases[k]) + " " + t.file("bad" + std::to_string(k) + ".h5");
  int st = 0;
  const std::string out =
      testutil::run_output(std::string(testutil::test_python()) + " " + copy + " " + good + args + " 2>&1", &st);
  ASSERT_EQ(st, 0) << out << " (python3-h5py is needed)";
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& [dataset, mode, message] = cases[k];
    try {
      // The constructor does the loading, so the exception has to come from here. ADD_FAILURE does
      // not end the test, so the remaining cases are still tried.
      PanelOfNormals p(t.file("bad" + std::to_string(k) + ".h5"));
      ADD_FAILURE() << dataset << " " << mode << " loaded";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << dataset << " " << mode << ": " << e.what();
    }
  }
  try {
    PanelOfNormals p(t.file("absent.h5"));
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    // The whole text is compared here, including the system's reason and the final newline. The
    // cases above look for a part of the message only.
    EXPECT_EQ(std::string(e.what()),
              "Error: CNV: cannot open panel of normals " + t.file("absent.h5") + ": No such file or directory\n");
  }
}

TEST(CNVPanel, TangentNormalisationAgainstNumpy) {
  testutil::TempDir t;
  SmallPanel sp(true, 3);
  sp.pon->save(t.file("p.h5"));
  // A case with a zero count, aligned to the panel's targets.
  auto c = randomMatrix(20, 1, 21, 50, 150);
  c->set(4, 0, 0);
  c->targets = sp.tg.list;
  c->sampleNames = {"case"};
  c->writeReadCountTable(t.file("case.tsv"));
  auto r = c->tangentNormalize(*sp.pon);
  int st = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) + " " + kCheck + " tangent " +
                                                   t.file("case.tsv") + " " + t.file("p.h5") + " " + t.path() + " 2>&1",
                                               &st);
  ASSERT_EQ(st, 0) << out;
  // The table holds the counts at "%g": compare with what was written.
  auto written = cnv::readTargetWeights(t.file("case.tsv"), false);
  // The result r came from the unrounded counts. At "%g" 123.456789 becomes 123.457, a relative
  // change near 2e-6 that would swamp the 1e-9 tolerance, so numpy is compared with r2.
  auto r2 = written->tangentNormalize(*sp.pon);
  const auto pre = readValues(t.file("pre.txt")), beta = readValues(t.file("beta.txt")), tn = readValues(t.file("tn.txt"));
  ASSERT_EQ(pre.size(), 20u);
  // The panel was built with 3 eigen-samples, so the projection has three coefficients for the one
  // case.
  ASSERT_EQ(beta.size(), 3u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_NEAR(r2->preTangent->get(i, 0), pre[static_cast<size_t>(i)], 1e-9) << i;
    EXPECT_NEAR(r2->tangentNormalized->get(i, 0), tn[static_cast<size_t>(i)], 1e-9) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r2->betaHats->get(i, 0), beta[static_cast<size_t>(i)], 1e-9) << i;
  // The zero count keeps the floor minus the column median before the
  // projection.
  std::vector<double> col = c->getColumn(0);
  double mean = 0;
  // The mean includes the zero count. Column c is read after tangentNormalize and treated as raw
  // counts, so that call has to leave its matrix unchanged.
  for (double v : col) mean += v;
  mean /= 20;
  // The constant is log2(1e-9). Ratios below 1e-9 get it in place of the minus infinity that
  // log2(0) would give, and the median below is taken with the floor in place.
  for (double& v : col) v = v / mean < 1e-9 ? -29.897352853986263 : std::log2(v / mean);
  EXPECT_DOUBLE_EQ(r->preTangent->get(4, 0), -29.897352853986263 - cnv::median(col));

  // An all-zero column is 0 before and after the projection.
  auto z = c->clone();
  z->appendColumns(TargetWeightMatrix(20, 1));
  // The appended column has no name, so the list is set again to match the two columns.
  z->sampleNames = {"case", "zero"};
  auto rz = z->tangentNormalize(*sp.pon);
  for (int i = 0; i < 20; ++i) {
    // This column has mean 0, so dividing by it would give NaN. Exact zeros are expected instead.
    EXPECT_EQ(rz->preTangent->get(i, 1), 0.0);
    EXPECT_EQ(rz->tangentNormalized->get(i, 1), 0.0);
    // The result for the first sample must be bit-identical to the run without the second, so
    // samples do not influence one another.
    EXPECT_EQ(rz->tangentNormalized->get(i, 0), r->tangentNormalized->get(i, 0));
  }

  // The table written and read back with one-based starts.
  rz->write(t.path() + "/case");
  const std::string text = testutil::read_file(t.file("case.tn.tsv"));
  // The header ends after the first sample. The zero sample is not in this file, which is why one
  // column is read back below.
  EXPECT_EQ(text.substr(0, text.find('\n')), "contig\tstart\tstop\tname\tcase");
  // The flag tells the reader that starts are one-based. The loop below then expects the
  // zero-based starts of the original targets.
  auto tnBack = cnv::readTargetWeights(t.file("case.tn.tsv"), true);
  ASSERT_EQ(tnBack->nRows, 20);
  EXPECT_EQ(tnBack->nCols, 1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(tnBack->targets[static_cast<size_t>(i)]->start, sp.tg.list[static_cast<size_t>(i)]->start);
    EXPECT_EQ(tnBack->targets[static_cast<size_t>(i)]->end, sp.tg.list[static_cast<size_t>(i)]->end);
    // The bound is 1e-5 for values up to 1 and relative above that, so the large value at the zero
    // count may differ by more.
    EXPECT_NEAR(tnBack->get(i, 0), rz->tangentNormalized->get(i, 0), 1e-5 * std::max(1.0, std::fabs(tnBack->get(i, 0))));
  }
}

TEST(CNVPanel, SuspiciousSamples) {
  // Contigs of 4, 3 and 8 targets; six samples at 0 (ratio 1) except:
  // S1 at 1.5 on chr1's first target (a quarter of one target) and at 0.8 on
  // chr10's third quarter, S2 off on chr2 only (3 targets: skipped) and at
  // 0.8 on chr10's third quarter, S3 a little off (1.1) everywhere on chr10.
  Targets tg({{"chr1", 4}, {"chr2", 3}, {"chr10", 8}});
  cnv::TangentResult r;
  // Rows 0 to 3 are chr1, 4 to 6 chr2 and 7 to 14 chr10. Only the names and targets are filled in,
  // as the ratios come from the matrix below.
  r.caseCounts = std::make_unique<TargetWeightMatrix>(15, 6);
  r.caseCounts->targets = tg.list;
  r.caseCounts->sampleNames = names(6);
  r.tangentNormalized = std::make_unique<cnv::RowMajorMatrix>(15, 6);
  auto& tn = *r.tangentNormalized;
  tn.set(0, 1, std::log2(1.5));
  for (int i = 4; i < 7; ++i) tn.set(i, 2, std::log2(3.0));
  // The eight targets of chr10 make quarters of two, so the third quarter is rows 11 and 12.
  for (int i : {11, 12}) tn.set(i, 1, std::log2(0.8)), tn.set(i, 2, std::log2(0.8));
  for (int i = 7; i < 15; ++i) tn.set(i, 3, std::log2(1.1));
  // S3 is not listed although its whole chr10 is raised, because 1.1 is too small a change. S2 is
  // listed for chr10 and not for the larger shift on chr2.
  EXPECT_EQ(r.suspiciousSamples(), (std::vector<std::string>{"S1", "S2"}));
  // Five names for six columns must be refused, since a column could otherwise be reported without
  // a name or under a wrong one.
  r.caseCounts->sampleNames.pop_back();
  EXPECT_THROW(r.suspiciousSamples(), InvalidArgument);
}

}  // namespace
