// Repeat counts per locus, the stutter simulator and the repeat-aware
// error model: reference scans, read acceptance rules, the text formats,
// the histogram filter and pooling, the cap fits, and a fit over simulated
// stutter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiRepeatModel.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/fahandle.h"
#include "readdata/samhandle.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using namespace UMI_MODEL;

namespace {

// A FASTA of the given contigs with its index made by samtools.
std::unique_ptr<FAHandle> writeReference(const testutil::TempDir& dir,
                                         const std::vector<std::pair<std::string, std::string>>& contigs) {
  std::string text;
  for (const auto& [name, seq] : contigs) {
    text += ">" + name + "\n";
    for (size_t i = 0; i < seq.size(); i += 60) text += seq.substr(i, 60) + "\n";
  }
  const std::string path = dir.file("ref.fa");
  testutil::write_file(path, text);
  if (!testutil::have_tool("samtools")) throw std::runtime_error("samtools (Debian package samtools) is needed");
  EXPECT_EQ(testutil::run("samtools faidx " + path), 0);
  return std::make_unique<FAHandle>(path.c_str());
}

std::unique_ptr<BAMRead> read(int tid, int pos, const std::string& cigar, const std::string& bases, int flag = 0,
                              int mapq = 60) {
  umitest::Record r("r", flag, tid, pos, cigar, bases, 30, {}, mapq);
  return std::make_unique<BAMRead>(r.b, nullptr, 0);
}

std::string histText(const std::map<uint32_t, RepeatHistogram>& h) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  LocusRepeatCount::writeHistograms(h, out);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

std::string tableText(const UMIRepeatErrorModel& m) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  EXPECT_TRUE(m.writeCounts(out));
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

RepeatCount key(const std::string& unit, int copies) {
  return encodeRepeat(unit.data(), static_cast<int>(unit.size()), copies);
}

// The non-zero keys of an object as (position, key) pairs.
std::vector<std::pair<int, RepeatCount>> keysOf(const LocusRepeatCount& r) {
  std::vector<std::pair<int, RepeatCount>> out;
  for (const auto& [k, recs] : r.intervals)
    for (size_t i = 0; i < recs.size(); ++i)
      if (recs[i]) out.emplace_back(static_cast<int>(k.start + i), recs[i]);
  return out;
}

std::string randomBases(std::mt19937& g, size_t n) {
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[g() % 4];
  return s;
}

TEST(UmiRepeatKey, EncodeAndDecode) {
  EXPECT_EQ(key("CA", 6), 0x1206u);
  EXPECT_EQ(key("A", 7), 0x107u);
  EXPECT_EQ(key("TG", 255), (3u << 12) + (2u << 14) + 0x200u + 255u);
  EXPECT_EQ(repeatUnit(key("GATTACA", 3)), "GATTACA");
  EXPECT_EQ(repeatCopies(key("GT", 9)), 9);
  EXPECT_EQ(repeatUnitLength(key("GTC", 9)), 3);
  // Keys that would not be faithful, and other letters, give 0.
  for (const auto& [unit, copies] : std::vector<std::pair<std::string, int>>{
           {"CN", 5}, {"ca", 5}, {"ACGTACGTACG", 4}, {"A", 256}, {"A", 0}, {"", 3}})
    EXPECT_EQ(key(unit, copies), 0u) << unit << " " << copies;
}

TEST(UmiRepeatScan, ReferenceKeys) {
  testutil::TempDir dir;
  std::string c1 = std::string(20, 'G') + "GAAAAAAACT";  // 20..29: G, seven A, C
  c1 += "TCTCTCTC";                                      // 30..37: TC x 4
  c1 += "GTAAAG";                                         // 38..43: too few copies
  c1 += std::string(300, 'A');                           // 44..343: more than 255 copies
  c1 += "CGCGCGCGTT";                                    // 344..353: CG x 4
  c1 += "GGGACACACACACA";  // 354..367: AC x 5 from 357, past the interval end
  std::string c2 = "AAAAAAGTGTGTGTGC" + std::string(30, 'C');  // a tract at the interval start
  auto fa = writeReference(dir, {{"c1", c1 + std::string(40, 'T')}, {"c2", c2}});
  UMIModelParam p;
  p.max_repeat_count = 100;
  const std::vector<TidInterval> list = {{0, 10, 360}, {1, 0, 20}};
  LocusRepeatCount r(list, &p);
  const int64_t total = r.loadReference(fa.get(), nullptr);
  // [8, 560) clipped at the contig end (408) and [0, 220) clipped at 46.
  EXPECT_EQ(total, (408 - 8) + 46);
  const std::vector<std::pair<int, RepeatCount>> want = {
      {21, key("A", 7)}, {30, key("TC", 4)}, {344, key("CG", 4)}, {6, key("GT", 4)}, {15, key("C", 31)}};
  std::vector<std::pair<int, RepeatCount>> got = keysOf(r);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w.first;
  EXPECT_EQ(*r.locate(0, 44), 0u);
  EXPECT_EQ(*r.locate(0, 357), 0u);
  EXPECT_EQ(r.refIndex.size(), 2u);

  // A tract starting at an interval start (G x 11 at 10, A x 6 on c2) is
  // stored nowhere, neither is the 300-copy tract nor AC x 5 whose minimum
  // copies would need positions past the interval end; a tract that starts
  // inside and runs on past the end (C x 31 on c2) is.
  // A fetch that fails gives -1 and no index.
  LocusRepeatCount bad(std::vector<TidInterval>{{0, 10, 20}, {5, 0, 10}}, &p);
  EXPECT_EQ(bad.loadReference(fa.get(), nullptr), -1);
  EXPECT_TRUE(bad.refIndex.empty());
  auto rd = read(0, 12, "20M", c1.substr(12, 20));
  bad.addRead({rd.get()});
  EXPECT_TRUE(bad.histograms.empty());

  // The pool gives the same keys.
  thread_coop pool;
  pool.start([] {});
  pool.start([] {});
  LocusRepeatCount q(list, &p);
  EXPECT_EQ(q.loadReference(fa.get(), &pool), total);
  pool.join();
  EXPECT_EQ(keysOf(q), got);
}

// A reference with one CA x 6 tract at [100, 112) and reads over it.
class UmiRepeatReads : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 g(5);
    std::string left = randomBases(g, 98) + "GT", right = "TG" + randomBases(g, 88);
    ref = left + "CACACACACACA" + right;
    fa = writeReference(dir, {{"c1", ref}});
    counts = std::make_unique<LocusRepeatCount>(std::vector<TidInterval>{{0, 50, 150}}, &p);
    ASSERT_GT(counts->loadReference(fa.get(), nullptr), 0);
    ASSERT_EQ(*counts->locate(0, 100), key("CA", 6));
  }
  // A read at 90 over the tract: its bases with `edit` at tract offset off.
  std::unique_ptr<BAMRead> clean() { return read(0, 90, "40M", ref.substr(90, 40)); }
  std::unique_ptr<BAMRead> insertion(int off, const std::string& ins) {
    const int m = 10 + off;
    return read(0, 90, std::to_string(m) + "M" + std::to_string(ins.size()) + "I" + std::to_string(40 - m) + "M",
                ref.substr(90, m) + ins + ref.substr(90 + m, 40 - m));
  }
  std::unique_ptr<BAMRead> deletion(int off, int len) {
    const int m = 10 + off;
    return read(0, 90, std::to_string(m) + "M" + std::to_string(len) + "D" + std::to_string(40 - m - len) + "M",
                ref.substr(90, m) + ref.substr(90 + m + len, 40 - m - len));
  }
  std::vector<uint32_t> add(const std::vector<std::unique_ptr<BAMRead>>& group) {
    std::vector<Read*> v;
    for (const auto& r : group) v.push_back(r.get());
    counts->histograms.clear();
    counts->addRead(v);
    auto it = counts->histograms.find(key("CA", 6));
    return it == counts->histograms.end() ? std::vector<uint32_t>{} : it->second.counters;
  }
  static std::vector<uint32_t> hist(std::initializer_list<std::pair<int, uint32_t>> cells) {
    std::vector<uint32_t> h(36, 0);
    for (const auto& [i, c] : cells) h[static_cast<size_t>(i)] = c;
    return h;
  }

  testutil::TempDir dir;
  UMIModelParam p;
  std::string ref;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<LocusRepeatCount> counts;
};

TEST_F(UmiRepeatReads, AcceptanceRules) {
  std::vector<std::unique_ptr<BAMRead>> g;
  // Stutter at the tract start: whole units in and out.
  g.push_back(clean());
  g.push_back(insertion(0, "CA"));
  g.push_back(deletion(0, 2));
  g.push_back(insertion(0, "CACA"));
  EXPECT_EQ(add(g), hist({{5, 1}, {6, 1}, {7, 1}, {8, 1}}));
  // An insertion at the start that is not whole units, or not the unit.
  g.clear();
  for (int k = 0; k < 4; ++k) g.push_back(clean());
  g.push_back(insertion(0, "C"));
  g.push_back(insertion(0, "GA"));
  EXPECT_EQ(add(g), hist({{6, 4}}));
  // One read with a one-base insertion inside the tract: accepted, 13 / 2.
  g.clear();
  g.push_back(clean());
  g.push_back(clean());
  g.push_back(insertion(5, "A"));
  EXPECT_EQ(add(g), hist({{6, 3}}));
  // A second read with an error there: both rejected, 2 counted < 2 x 2.
  g.push_back(insertion(5, "A"));
  EXPECT_EQ(add(g), std::vector<uint32_t>{});
  // 3 accepted, 2 rejected: nothing; 4 accepted, 2 rejected: added.
  g.push_back(clean());
  EXPECT_EQ(add(g), std::vector<uint32_t>{});
  g.push_back(clean());
  EXPECT_EQ(add(g), hist({{6, 4}}));
  // A deletion of a whole unit inside the tract is rejected (length >= U).
  g.clear();
  g.push_back(clean());
  g.push_back(clean());
  g.push_back(deletion(4, 2));
  EXPECT_EQ(add(g), hist({{6, 2}}));
  // A deletion from the tract start through its end, and one that goes on
  // past it (cut there): the first counts 0 copies, the second is rejected.
  g.clear();
  g.push_back(clean());
  g.push_back(clean());
  g.push_back(deletion(0, 12));
  EXPECT_EQ(add(g), hist({{0, 1}, {6, 2}}));
  g.back() = deletion(0, 14);
  EXPECT_EQ(add(g), hist({{6, 2}}));
}

TEST_F(UmiRepeatReads, EligibleReadsAndSpans) {
  std::vector<std::unique_ptr<BAMRead>> g;
  // Reads whose mate flag 0x8 is set give no span.
  g.push_back(read(0, 90, "40M", ref.substr(90, 40), 0x8));
  g.push_back(read(0, 90, "40M", ref.substr(90, 40), 0x9));
  EXPECT_EQ(add(g), std::vector<uint32_t>{});
  // Low mapping quality reads do not count; a read that does not cover the
  // whole tract neither.
  g.clear();
  g.push_back(clean());
  g.push_back(read(0, 90, "40M", ref.substr(90, 40), 0, 19));
  g.push_back(read(0, 90, "15M", ref.substr(90, 15)));
  EXPECT_EQ(add(g), hist({{6, 1}}));
  // A group outside every interval changes nothing.
  g.clear();
  g.push_back(read(0, 160, "30M", ref.substr(160, 30)));
  EXPECT_EQ(add(g), std::vector<uint32_t>{});
}

TEST(UmiRepeatScan, TouchingIntervalsKeepTheirWindows) {
  testutil::TempDir dir;
  std::mt19937 g(9);
  std::string ref = randomBases(g, 60) + "GAAAAAAAC" + randomBases(g, 91) + "GTTTTTTTC" + randomBases(g, 100);
  for (size_t i = 0; i < ref.size(); ++i)  // no other homopolymer of 4
    if (i >= 3 && ref[i] == ref[i - 1] && ref[i] == ref[i - 2] && ref[i] == ref[i - 3] &&
        !(i > 60 && i < 69) && !(i > 160 && i < 169))
      ref[i] = ref[i] == 'C' ? 'G' : 'C';
  auto fa = writeReference(dir, {{"c1", ref}});
  UMIModelParam p;
  LocusRepeatCount r(std::vector<TidInterval>{{0, 0, 100}, {0, 100, 200}}, &p);
  ASSERT_GT(r.loadReference(fa.get(), nullptr), 0);
  for (int at : {61, 161}) {
    std::vector<std::unique_ptr<BAMRead>> reads;
    reads.push_back(read(0, at - 20, "40M", ref.substr(static_cast<size_t>(at - 20), 40)));
    reads.push_back(read(0, at - 20, "40M", ref.substr(static_cast<size_t>(at - 20), 40)));
    std::vector<Read*> v = {reads[0].get(), reads[1].get()};
    r.addRead(v);
  }
  EXPECT_EQ(r.histograms.at(key("A", 7)).counters[7], 2u);
  EXPECT_EQ(r.histograms.at(key("T", 7)).counters[7], 2u);
  // Every position of both intervals finds its own window.
  for (uint32_t pos : {0u, 99u, 100u, 199u}) {
    const RepeatRefEntry* e = r.findWindow(0, pos);
    ASSERT_NE(e, nullptr) << pos;
    EXPECT_EQ(e->end, pos < 100 ? 100 : 200);
  }
  EXPECT_EQ(r.findWindow(0, 200), nullptr);
}

TEST(UmiRepeatText, HistogramsAndTable) {
  std::map<uint32_t, RepeatHistogram> h;
  h[key("CA", 6)].counters = std::vector<uint32_t>(36, 0);
  h[key("CA", 6)].counters[5] = 11;
  h[key("CA", 6)].counters[6] = 240;
  h[key("CA", 6)].counters[7] = 19;
  h[key("A", 4)].counters = std::vector<uint32_t>(12, 0);
  EXPECT_EQ(histText(h), "A\t4\nCA\t6\t5:11,6:240,7:19\n");

  UMIModelParam p;
  UMIRepeatErrorModel m(&p);
  UMIRepeatErrorModel::Entry& e = m.table[key("CA", 6)];
  e.insQualCap = 32;
  e.delQualCap = 28;
  e.freqs.assign(18, 0);
  e.freqs[5] = std::log10(0.05);
  e.freqs[6] = std::log10(0.9);
  e.freqs[7] = std::log10(0.05);
  EXPECT_EQ(tableText(m), "CA\t6\t32\t28\t5:13.010300,6:0.457575,7:13.010300\n");
}

std::map<uint32_t, RepeatHistogram> oneHistogram(RepeatCount k, std::initializer_list<uint32_t> counts) {
  std::map<uint32_t, RepeatHistogram> h;
  const size_t n = static_cast<size_t>(3 * repeatCopies(k) * repeatUnitLength(k));
  h[k].counters.assign(n, 0);
  size_t i = 0;
  for (uint32_t c : counts) h[k].counters[i++] = c;
  return h;
}

TEST(UmiRepeatModel, FilterAndWindow) {
  UMIModelParam p;
  struct Case {
    const char* what;
    std::initializer_list<uint32_t> counts;
    bool kept, fitted;
  };
  const Case cases[] = {
      {"mode below the copies", {0, 0, 0, 900, 500, 40}, false, false},
      {"runner-up two away", {0, 0, 300, 0, 500, 0}, false, false},
      {"runner-up too close", {0, 0, 0, 340, 500, 0}, false, false},
      {"no stutter below", {0, 0, 0, 0, 500, 40, 0}, true, false},
      {"window total 99", {0, 0, 0, 10, 79, 10, 0}, true, false},
      {"window total 100", {0, 0, 0, 10, 80, 10, 0}, true, true},
  };
  for (const Case& c : cases) {
    const auto h = oneHistogram(key("A", 4), c.counts);
    EXPECT_EQ(UMIRepeatErrorModel::filterHistograms(h, 1.5).size(), c.kept ? 1u : 0u) << c.what;
    UMIRepeatErrorModel m(&p);
    m.build(h);
    EXPECT_EQ(m.table.size(), c.fitted ? 2u : 0u) << c.what;  // A and T
  }
}

TEST(UmiRepeatModel, WindowPastTheEntryIsNotStored) {
  // CA x 2: counts reach 7 copies, the entry holds 3 x 2 values.
  UMIModelParam p;
  UMIRepeatErrorModel m(&p);
  m.build(oneHistogram(key("CA", 2), {0, 30, 1000, 600, 350, 200, 120, 70, 0}));
  ASSERT_EQ(m.table.count(key("CA", 2)), 1u);
  const UMIRepeatErrorModel::Entry& e = m.table.at(key("CA", 2));
  ASSERT_EQ(e.freqs.size(), 6u);
  EXPECT_NEAR(e.freqs[5], std::log10(200.0 / 2370), 1e-12);
  EXPECT_NEAR(e.freqs[1], std::log10(30.0 / 2370), 1e-12);
  const std::string text = tableText(m);
  EXPECT_NE(text.find(",5:"), std::string::npos) << text;
  EXPECT_EQ(text.find(",6:"), std::string::npos) << text;
}

TEST(UmiRepeatModel, EquivalentUnitsArePooled) {
  std::vector<std::string> v;
  EXPECT_EQ(UMIRepeatErrorModel::canonicalUnit("TG", &v), "AC");
  EXPECT_EQ(v, (std::vector<std::string>{"AC", "CA", "GT", "TG"}));
  EXPECT_EQ(UMIRepeatErrorModel::canonicalUnit("GAT", &v), "ATC");
  EXPECT_EQ(v, (std::vector<std::string>{"ATC", "ATG", "CAT", "GAT", "TCA", "TGA"}));

  UMIModelParam p;
  std::map<uint32_t, RepeatHistogram> h;
  for (const char* u : {"AC", "CA", "GT", "TG"}) {
    auto one = oneHistogram(key(u, 6), {0, 0, 0, 0, 0, 15, 200, 12, 0});
    h.insert(one.begin(), one.end());
  }
  UMIRepeatErrorModel m(&p);
  m.build(h);
  ASSERT_EQ(m.table.size(), 4u);
  const std::string text = tableText(m);
  std::vector<std::string> lines;
  for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(text.substr(s, e - s));
  ASSERT_EQ(lines.size(), 4u);
  // One pooled histogram (60, 800, 48 of 908): the same fields after the unit.
  const std::string rest = lines[0].substr(2);
  for (const std::string& l : lines) EXPECT_EQ(l.substr(2), rest) << text;
  const UMIRepeatErrorModel::Entry& e = m.table.begin()->second;
  EXPECT_NEAR(e.freqs[5], std::log10(60.0 / 908), 1e-12);
  EXPECT_NEAR(e.freqs[6], std::log10(800.0 / 908), 1e-12);
  EXPECT_NEAR(e.freqs[7], std::log10(48.0 / 908), 1e-12);
  EXPECT_GE(e.insQualCap, 10);
  EXPECT_LE(e.insQualCap, 254);
  // Ascending unsigned keys: CA, AC, TG, GT.
  EXPECT_EQ(lines[0].substr(0, 2), "CA");
  EXPECT_EQ(lines[3].substr(0, 2), "GT");
}

TEST(UmiRepeatModel, SideFile) {
  testutil::TempDir dir;
  UMIModelParam p;
  const auto h = oneHistogram(key("A", 4), {0, 0, 0, 10, 80, 10, 0});
  auto both = h;
  auto dropped = oneHistogram(key("C", 5), {0, 0, 0, 0, 0, 0, 90});
  both.insert(dropped.begin(), dropped.end());
  p.repeat_detail = dir.file("detail");
  UMIRepeatErrorModel m(&p);
  m.build(both);
  EXPECT_EQ(testutil::read_file(dir.file("detail.filter")), "A\t4\t3:10,4:80,5:10\n");
  EXPECT_EQ(testutil::list_dir(dir.path()).size(), 1u);
  // An empty input gives an empty table and an empty side file.
  UMIRepeatErrorModel empty(&p);
  empty.build({});
  EXPECT_TRUE(empty.table.empty());
  EXPECT_EQ(testutil::read_file(dir.file("detail.filter")), "");

  p.repeat_detail = dir.file("missing/detail");
  UMIRepeatErrorModel bad(&p);
  try {
    bad.build(h);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("Failed to open \"" + dir.file("missing/detail.filter") + "\": No such file"),
              std::string::npos)
        << what;
  }
  // The table written through save.
  m.save(dir.file("model.txt"));
  EXPECT_EQ(testutil::read_file(dir.file("model.txt")), tableText(m));
}

TEST(UmiRepeatModel, StartCaps) {
  int ins = 0, del = 0;
  // Modest stutter converges to caps inside the bounds.
  std::vector<uint32_t> h(30, 0);
  h[9] = 60;
  h[10] = 1000;
  h[11] = 40;
  EXPECT_TRUE(UMIRepeatErrorModel::startCaps(h, 1, 10, 1100, ins, del));
  // a settles near 4e-3 (40 / 11000 raised by (1 - a - b)^-9): -10 log10(a 10 / 9) ~ 23.5.
  EXPECT_GE(ins, 22);
  EXPECT_LE(ins, 25);
  EXPECT_LT(del, ins);  // more deletion than insertion stutter
  // Almost none: clamped at 254.
  h[9] = h[11] = 10;
  EXPECT_TRUE(UMIRepeatErrorModel::startCaps(h, 1, 10, 1e30, ins, del));
  EXPECT_EQ(ins, 254);
  EXPECT_EQ(del, 254);
  // Stutter as large as the mode: the iteration does not settle.
  h[9] = h[11] = 1000;
  EXPECT_FALSE(UMIRepeatErrorModel::startCaps(h, 1, 10, 3000, ins, del));
  EXPECT_EQ(ins, 45);
  EXPECT_EQ(del, 45);
}

TEST(UmiRepeatSimulator, LayoutPredictionAndFit) {
  RepeatStutterSimulator sim("CA", 6, 4, 8);
  ASSERT_EQ(sim.reads.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(sim.reads[static_cast<size_t>(k)].len, 20 + 2 * k);
    EXPECT_EQ(sim.clips[static_cast<size_t>(k)].eoff, 20 + 2 * k);
  }
  EXPECT_EQ(sim.haplotypes[0], "012345CACACACA543210");
  ASSERT_EQ(sim.alleles.size(), 1u);
  EXPECT_EQ(std::string(sim.alleles[0].bases, static_cast<size_t>(sim.alleles[0].length)),
            "012345CACACACACACA543210");
  std::vector<double> out;
  for (const auto& [i, d] : std::vector<std::pair<int, int>>{{9, 30}, {30, 9}, {255, 30}, {30, 255}})
    EXPECT_FALSE(sim.predict(i, d, out)) << i << " " << d;
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(sim.predict(30, 25, out));
  ASSERT_EQ(out.size(), 5u);
  double sum = 0;
  for (double x : out) sum += x;
  EXPECT_NEAR(sum, 1, 1e-12);
  EXPECT_GT(out[2], 0.9);
  EXPECT_GT(out[1], out[3]);  // the deletion cap is the lower one
  // Stronger caps give less stutter.
  std::vector<double> strong;
  ASSERT_TRUE(sim.predict(40, 40, strong));
  EXPECT_LT(strong[3], out[3]);
  EXPECT_LT(strong[1], out[1]);

  // The reference copy number does not count in the score.
  std::vector<double> o = out;
  o[2] += 0.5;
  EXPECT_EQ(sim.score(out, o.data()), 0);
  // Observed = predicted: no move; from elsewhere the fit walks back.
  int ins = 30, del = 25;
  sim.fitCaps(ins, del, out.data());
  EXPECT_EQ(ins, 30);
  EXPECT_EQ(del, 25);
  ins = 24;
  del = 33;
  sim.fitCaps(ins, del, out.data());
  EXPECT_EQ(ins, 30);
  EXPECT_EQ(del, 25);
  // At a bound a neighbour outside [10, 254] is not taken.
  std::vector<double> none(5, 0.0);
  none[2] = 1;
  ins = del = 254;
  sim.fitCaps(ins, del, none.data());
  EXPECT_LE(ins, 254);
  EXPECT_LE(del, 254);
  ins = del = 10;
  std::vector<double> lots = {0.3, 0.3, 0.0, 0.3, 0.1};
  sim.fitCaps(ins, del, lots.data());
  EXPECT_GE(ins, 10);
  EXPECT_GE(del, 10);
}

// Stutter simulated at known per-read slip rates for homopolymers (A and T)
// and dinucleotides (CA and TG), counted through the reads and fitted.
TEST(UmiRepeatModel, FitsSimulatedStutter) {
  struct Tract {
    std::string unit;
    int copies;
    double ins, del;
  };
  const Tract kinds[] = {{"A", 10, 0.04, 0.06}, {"T", 10, 0.04, 0.06}, {"CA", 7, 0.03, 0.05}, {"TG", 7, 0.03, 0.05}};
  std::mt19937 g(17);
  std::string ref;
  struct Placed {
    size_t kind;
    int start;
  };
  std::vector<Placed> placed;
  for (int t = 0; t < 40; ++t) {
    ref += randomBases(g, 80);
    const Tract& k = kinds[t % 4];
    ref += k.unit.size() == 1 ? (k.unit == "A" ? "G" : "C") : (k.unit == "CA" ? "G" : "A");
    placed.push_back({static_cast<size_t>(t % 4), static_cast<int>(ref.size())});
    for (int c = 0; c < k.copies; ++c) ref += k.unit;
    ref += k.unit.size() == 1 ? (k.unit == "A" ? "C" : "G") : (k.unit == "CA" ? "T" : "C");
  }
  ref += randomBases(g, 200);
  testutil::TempDir dir;
  auto fa = writeReference(dir, {{"c1", ref}});
  UMIModelParam p;
  LocusRepeatCount counts(std::vector<TidInterval>{{0, 0, static_cast<uint32_t>(ref.size())}}, &p);
  ASSERT_GT(counts.loadReference(fa.get(), nullptr), 0);
  for (const Placed& pl : placed) {
    const Tract& k = kinds[pl.kind];
    ASSERT_EQ(*counts.locate(0, static_cast<uint32_t>(pl.start)), key(k.unit, k.copies)) << pl.start;
  }
  std::uniform_real_distribution<double> u01(0, 1);
  for (const Placed& pl : placed) {
    const Tract& k = kinds[pl.kind];
    const int U = static_cast<int>(k.unit.size());
    for (int family = 0; family < 70; ++family) {
      std::vector<std::unique_ptr<BAMRead>> reads;
      const int pos = pl.start - 30;
      const int m = 30;
      for (int r = 0; r < 3; ++r) {
        const double x = u01(g);
        if (x < k.ins)
          reads.push_back(read(0, pos, "30M" + std::to_string(U) + "I40M",
                               ref.substr(static_cast<size_t>(pos), m) + k.unit +
                                   ref.substr(static_cast<size_t>(pl.start), 40)));
        else if (x < k.ins + k.del)
          reads.push_back(read(0, pos, "30M" + std::to_string(U) + "D" + std::to_string(40 - U) + "M",
                               ref.substr(static_cast<size_t>(pos), m) +
                                   ref.substr(static_cast<size_t>(pl.start + U), static_cast<size_t>(40 - U))));
        else
          reads.push_back(read(0, pos, "70M", ref.substr(static_cast<size_t>(pos), 70)));
      }
      std::vector<Read*> v;
      for (auto& r : reads) v.push_back(r.get());
      counts.addRead(v);
    }
  }
  UMIRepeatErrorModel model(&p);
  model.build(counts.histograms);
  for (const Tract& k : kinds) {
    SCOPED_TRACE(k.unit);
    auto it = model.table.find(key(k.unit, k.copies));
    ASSERT_NE(it, model.table.end());
    const UMIRepeatErrorModel::Entry& e = it->second;
    const auto mode = std::max_element(e.freqs.begin(), e.freqs.end(), [](double a, double b) {
      return (a == 0 ? -1e300 : a) < (b == 0 ? -1e300 : b);
    });
    EXPECT_EQ(mode - e.freqs.begin(), k.copies);
    for (int cap : {e.insQualCap, e.delQualCap}) {
      EXPECT_GE(cap, 10);
      EXPECT_LE(cap, 254);
    }
    RepeatStutterSimulator sim(k.unit, k.copies, k.copies - 1, k.copies + 1);
    std::vector<double> pred;
    ASSERT_TRUE(sim.predict(e.insQualCap, e.delQualCap, pred));
    EXPECT_NEAR(pred[2], k.ins, 0.2 * k.ins) << e.insQualCap;
    EXPECT_NEAR(pred[0], k.del, 0.2 * k.del) << e.delQualCap;
  }
}

// UMI families simulated with known stutter rates and aligned with bwa mem,
// counted group by group (both mates of every pair of a family): every
// planted tract the reads cover has its mode at its copy number, and the
// one-unit stutter seen over all tracts of a unit length is near the
// simulated rates.
TEST(UmiRepeatModel, AlignedFamiliesShowTheSimulatedStutter) {
  for (const char* tool : {"samtools", "bwa"})
    ASSERT_TRUE(testutil::have_tool(tool)) << tool << " (Debian package " << tool << ") is needed";
  testutil::TempDir dir;
  const std::string set = dir.file("set");
  ASSERT_EQ(testutil::run(std::string(testutil::test_python()) + " " + PELMORIX_SOURCE_DIR +
                          "/tests/algo/umi/umi_family_sim.py " + set + " 11 1500 80000"),
            0);
  FAHandle fa((set + "/ref.fa").c_str());
  UMIModelParam p;
  LocusRepeatCount counts(std::vector<TidInterval>{{0, 0, 80000}}, &p);
  ASSERT_GT(counts.loadReference(&fa, nullptr), 0);
  SamHeaderInfo info(testutil::run_output("samtools view -H " + set + "/sim.bam"));
  const std::string sam = testutil::run_output("samtools view -F 0x904 " + set + "/sim.bam");
  std::map<std::string, std::vector<std::unique_ptr<BAMRead>>> families;
  std::istringstream lines(sam);
  for (std::string line; std::getline(lines, line);) {
    const std::string family = line.substr(0, line.find('_'));
    line += "\n";
    bam1_t* b = bam1_init();
    ASSERT_GE(parseSamLine(&info, line.data(), static_cast<int>(line.size()), b, nullptr, nullptr, 0), 0);
    families[family].push_back(std::make_unique<BAMRead>(b, nullptr, 0));
    bam1_free(b);
  }
  ASSERT_GT(families.size(), 1000u);
  for (const auto& [name, reads] : families) {
    std::vector<Read*> v;
    for (const auto& r : reads) v.push_back(r.get());
    counts.addRead(v);
  }
  // Tracts: start, unit, copies.
  std::istringstream tracts(testutil::read_file(set + "/tracts.tsv"));
  double seen[3] = {}, up[3] = {}, down[3] = {};
  int checked = 0;
  std::set<RepeatCount> done;
  for (std::string line; std::getline(tracts, line);) {
    std::istringstream f(line);
    int start = 0, copies = 0;
    std::string unit;
    f >> start >> unit >> copies;
    const RepeatCount k = key(unit, copies);
    ASSERT_EQ(*counts.locate(0, static_cast<uint32_t>(start)), k) << line;
    auto it = counts.histograms.find(k);
    if (it == counts.histograms.end() || !done.insert(k).second) continue;
    const std::vector<uint32_t>& h = it->second.counters;
    EXPECT_EQ(std::max_element(h.begin(), h.end()) - h.begin(), copies) << line;
    const size_t U = unit.size();
    for (uint32_t c : h) seen[U] += c;
    up[U] += h[static_cast<size_t>(copies + 1)];
    down[U] += h[static_cast<size_t>(copies - 1)];
    ++checked;
  }
  EXPECT_GT(checked, 20);
  const double ins[3] = {0, 0.03, 0.02}, del[3] = {0, 0.05, 0.04};
  for (size_t U : {1u, 2u}) {
    SCOPED_TRACE(U);
    ASSERT_GT(seen[U], 1000);
    // bwa clips some stutter reads whose tract lies near a read end, and a
    // clipped read does not cover its tract: the share seen runs up to a
    // quarter low (seed 11: 0.90, 0.83, 0.78, 0.75 of the simulated rates).
    EXPECT_GT(up[U] / seen[U], 0.6 * ins[U]);
    EXPECT_LT(up[U] / seen[U], 1.15 * ins[U]);
    EXPECT_GT(down[U] / seen[U], 0.6 * del[U]);
    EXPECT_LT(down[U] / seen[U], 1.15 * del[U]);
  }
}

}  // namespace
