// The pair-HMM front end (output layout, skipped and poorly modelled rows,
// debug output, engine choice and the double-precision twin) and the
// gap-penalty models with their parameters and PCR indel tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PairHMMEngine.h"
#include "algo/vcall/PairHMMModel.h"
#include "algo/vcall/PairHMMVector.h"
#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "readdata/vcf/variantcontext.h"
#include "support/test_util.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A read built in memory, with optional BI/BD strings.
struct TestRead : Read {
  std::string b, bi, bd, nm;
  std::vector<uint8_t> q;
  TestRead(const std::string& bases, int qual, const std::string& name = "r") : b(bases), nm(name) {
    q.assign(b.size(), static_cast<uint8_t>(qual));
    this->bases = reinterpret_cast<const uint8_t*>(b.data());
    this->quals = q.data();
    this->len = static_cast<int32_t>(b.size());
    this->name = nm.c_str();
    this->mapq = 60;
  }
  const char* getBI() const override { return bi.empty() ? nullptr : bi.c_str(); }
  const char* getBD() const override { return bd.empty() ? nullptr : bd.c_str(); }
};

ReadClip clipOf(const Read& r, int soff = 0, int eoff = -1) {
  ReadClip c;
  c.read = &r;
  c.soff = soff;
  c.eoff = eoff < 0 ? r.len : eoff;
  c.sloc = 100 + soff;
  c.eloc = 100 + c.eoff;
  return c;
}

// Records what a model hands the engine.
struct Recorder : PairHMM::Engine {
  struct Pos {
    int bq, iq, dq, gq;
  };
  std::vector<Pos> pos;
  void setReadPosition(int, int p, uint8_t bq, uint8_t iq, uint8_t dq, uint8_t gq) override {
    if (p == 0) pos.clear();
    pos.push_back({bq, iq, dq, gq});
  }
  double compute(int, const char*, int, const char*, bool) override { return 0; }
};

std::vector<Recorder::Pos> prepare(const PairHMM::Model& m, const ReadClip& c) {
  Recorder rec;
  int s, e;
  c.getPaddedOffsets(s, e);
  rec.initialize(e - s, 1, m.scratchBytes(e - s));
  int L = m.prepareRead(c, &rec, false);
  EXPECT_EQ(L, static_cast<int>(rec.pos.size()));
  return rec.pos;
}

// Runs f on a fresh thread, whose engines are made from `phmm` as set now.
template <class F>
void onThreadWith(const char* engine, F f) {
  if (engine)
    setenv("phmm", engine, 1);
  else
    unsetenv("phmm");
  std::thread t(f);
  t.join();
  unsetenv("phmm");
}

std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// ------------------------------------------------------------------ models

TEST(PairHMMModel, IndelModelGapOpenByRunLength) {
  IndelModel m(45, 10);
  std::vector<uint8_t> want = {45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30};
  EXPECT_EQ(m.gapOpenTable(), want);
  TestRead r("CAAAAAGGT" + std::string(25, 'T'), 30);
  auto pos = prepare(m, clipOf(r));
  ASSERT_EQ(pos.size(), r.b.size());
  EXPECT_EQ(pos[0].iq, 45);
  for (int p = 1; p <= 5; ++p) EXPECT_EQ(pos[p].iq, 43) << p;
  EXPECT_EQ(pos[6].dq, 45);
  EXPECT_EQ(pos[9].iq, 30);  // a run of 26 uses the last entry
  EXPECT_EQ(pos[0].gq, 10);
  // BI/BD values, when the read has both, replace the table.
  r.bi = std::string(r.b.size(), '5');  // quality 20
  r.bd = std::string(r.b.size(), '?');  // quality 30
  pos = prepare(m, clipOf(r, 2, 6));
  ASSERT_EQ(pos.size(), 4u);
  EXPECT_EQ(pos[0].iq, 20);
  EXPECT_EQ(pos[0].dq, 30);
  // A new gap-open quality rebuilds the table.
  EXPECT_TRUE(m.setParams({{"indelGOP", 40}, {"indelGCP", 12}}));
  EXPECT_EQ(m.gapOpenTable()[0], 40);
  EXPECT_EQ(m.gapOpenTable()[5], 38);
  r.bi.clear();
  EXPECT_EQ(prepare(m, clipOf(r))[0].gq, 12);
}

TEST(PairHMMModel, HaploModelDefaults) {
  HaploModel m;
  TestRead r("ACGTACGTAC", 40);
  r.mapq = 35;
  r.q[3] = 17;
  r.q[4] = 18;
  auto pos = prepare(m, clipOf(r));
  ASSERT_EQ(pos.size(), 10u);
  for (auto& p : pos) {
    EXPECT_EQ(p.iq, 45);  // 'N' - 33 without BI/BD
    EXPECT_EQ(p.dq, 45);
    EXPECT_EQ(p.gq, 10);
  }
  EXPECT_EQ(pos[0].bq, 35);  // capped at the mapping quality
  EXPECT_EQ(pos[3].bq, 6);   // below 18
  EXPECT_EQ(pos[4].bq, 18);
  // Pads: base quality 127 (capped), gap qualities 6 next to the read.
  ReadClip c = clipOf(r, 2, 8);
  c.lpad = 2;
  c.rpad = 1;
  pos = prepare(m, c);
  ASSERT_EQ(pos.size(), 9u);
  EXPECT_EQ(pos[1].iq, 6);
  EXPECT_EQ(pos[0].iq, 127);
  EXPECT_EQ(pos[8].dq, 6);
  EXPECT_EQ(pos[0].bq, 35);
  // Caps from the parameters.
  EXPECT_TRUE(m.setParams({{"insQualCap", 40}, {"mapQualCap", 20}, {"constantGCP", 200}}));
  pos = prepare(m, clipOf(r));
  EXPECT_EQ(pos[0].iq, 40);
  EXPECT_EQ(pos[0].dq, 45);
  EXPECT_EQ(pos[0].bq, 20);
  EXPECT_EQ(pos[0].gq, 200 & 127);
}

TEST(PairHMMModel, RepeatContext) {
  const char* s = "ACACACG";
  int u, n;
  HaploModel::repeatContext(s, 7, 0, u, n);
  EXPECT_EQ(u, 2);
  EXPECT_EQ(n, 2);
  HaploModel::repeatContext(s, 7, 1, u, n);  // AC, AC after position 1, AC through it
  EXPECT_EQ(u, 2);
  EXPECT_EQ(n, 3);
  HaploModel::repeatContext(s, 7, 2, u, n);  // CA then CG: no repeat after position 2
  EXPECT_EQ(u, 1);
  EXPECT_EQ(n, 1);
  HaploModel::repeatContext("AAAAAT", 6, 1, u, n);  // AAA after, A and A through position 1
  EXPECT_EQ(u, 1);
  EXPECT_EQ(n, 5);
  HaploModel::repeatContext("ACGT", 4, 1, u, n);  // no repeat
  EXPECT_EQ(u, 1);
  EXPECT_EQ(n, 1);
  // Copies before p count only while they are adjacent.
  HaploModel::repeatContext("TTGTTTTG", 8, 3, u, n);
  EXPECT_EQ(u, 1);
  EXPECT_EQ(n, 3 + 1);

  // The model lowers gap-open qualities inside repeats; the last position
  // has no context.
  HaploModel m(std::make_unique<OriginalIndelQualModel>(1.0));
  TestRead r("ACAAAAAAAAAAAAG", 40);
  r.bi = r.bd = std::string(r.b.size(), 'I');  // quality 40
  auto pos = prepare(m, clipOf(r));
  EXPECT_EQ(pos[1].iq, 10);  // 12 A's after position 1
  EXPECT_EQ(pos[14].iq, 40);
}

TEST(PairHMMModel, FinishRow) {
  HaploModel m;
  TestRead r(std::string(100, 'A'), 30);
  ReadClip c = clipOf(r);
  double row[2] = {-10, -2};
  m.finishRow(c, row, 2, 0);
  EXPECT_DOUBLE_EQ(row[0], -6.5);
  EXPECT_DOUBLE_EQ(row[1], -2);
  double bad[2] = {-9, -20};
  m.finishRow(c, bad, 2, 0);
  EXPECT_TRUE(std::isnan(bad[0]) && !std::signbit(bad[0]));
  double keep[2] = {-9, -20};
  EXPECT_TRUE(m.setParams({{"filterPoorlyModeledRead", 0}}));
  m.finishRow(c, keep, 2, 0);
  EXPECT_DOUBLE_EQ(keep[0], -9);
  EXPECT_DOUBLE_EQ(keep[1], -20);
  // With the reference setting the floor too.
  HaploModel sym;
  EXPECT_TRUE(sym.setParams({{"useSymmetricalCap", 1}}));
  double s[2] = {-1, -20};
  sym.finishRow(c, s, 2, 0);
  EXPECT_DOUBLE_EQ(s[1], -5.5);
  // NaN cells are left alone and do not set the floor; a NaN reference
  // marks the read.
  HaploModel plain;
  double n[3] = {kNaN, -3, -30};
  plain.finishRow(c, n, 3, 0);
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_DOUBLE_EQ(n[2], -7.5);
}

TEST(PairHMMModel, ParameterChecks) {
  HaploModel m;
  std::string err = captured([&] {
    EXPECT_FALSE(m.setParams({{"insQualCap", 2.5}, {"delQualCap", 300}, {"mapQualCap", 30},
                              {"log10MismapRate", -INFINITY}, {"maxErrorsForRead", kNaN}, {"other", 1}}));
  });
  EXPECT_NE(err.find("PairHMM param insQualCap value 2.500000 is not an integer\n"), std::string::npos) << err;
  EXPECT_NE(err.find("PairHMM param delQualCap value 300.000000 is out of range\n"), std::string::npos) << err;
  EXPECT_NE(err.find("PairHMM param log10MismapRate value -inf is out of range\n"), std::string::npos) << err;
  EXPECT_EQ(count(err, "\n"), 3u) << err;
  // The valid key was still applied.
  TestRead r("ACGT", 50);
  EXPECT_EQ(prepare(m, clipOf(r))[0].bq, 30);
  // An integral value within 1e-9 is accepted; 32-bit keys take negatives.
  EXPECT_TRUE(m.setParams({{"insQualCap", 20.0000000001}, {"useSymmetricalCap", -3}}));
  err = captured([&] { EXPECT_FALSE(m.setParams({{"filterPoorlyModeledRead", 3e9}})); });
  EXPECT_EQ(err, "PairHMM param filterPoorlyModeledRead value 3000000000.000000 is out of range\n");
  IndelModel im(45, 10);
  err = captured([&] { EXPECT_FALSE(im.setParams({{"indelGOP", kNaN}})); });
  EXPECT_EQ(err, "PairHMM param indelGOP value nan is not an integer\n");
  EXPECT_EQ(im.gapOpenTable()[0], 45);
}

TEST(PairHMMModel, TumorNormalSides) {
  TumorNormalModel m(1, nullptr, nullptr);
  EXPECT_TRUE(m.setParams({{"normal:mapQualCap", 40}, {"tumor:mapQualCap", 50}, {"baseQualThresh", 0}}));
  ReadGroup tumor, normal;
  tumor.sampleIndex = 0;
  normal.sampleIndex = 1;
  TestRead rt("ACGT", 60), rn("ACGT", 60), none("ACGT", 60);
  rt.rg = &tumor;
  rn.rg = &normal;
  EXPECT_EQ(prepare(m, clipOf(rt))[0].bq, 50);
  EXPECT_EQ(prepare(m, clipOf(rn))[0].bq, 40);
  EXPECT_EQ(prepare(m, clipOf(none))[0].bq, 50);
  // The normal side caps at 60 from the start.
  TumorNormalModel fresh(1, nullptr, nullptr);
  TestRead high("ACGT", 70);
  high.mapq = 80;
  high.rg = &normal;
  EXPECT_EQ(prepare(fresh, clipOf(high))[0].bq, 60);
  // A plain key sorting after "tumor:" overrides the prefixed one.
  EXPECT_TRUE(fresh.setParams({{"tumor:useSymmetricalCap", 1}, {"useSymmetricalCap", 0}}));
  TestRead hundred(std::string(100, 'A'), 30);
  hundred.rg = &tumor;
  double row[2] = {-1, -20};
  fresh.finishRow(clipOf(hundred), row, 2, 0);
  EXPECT_DOUBLE_EQ(row[1], -20);  // no floor from the reference
  // A refused tumor key stops the normal side's keys.
  std::string err = captured([&] { EXPECT_FALSE(fresh.setParams({{"mapQualCap", 999}, {"normal:mapQualCap", 10}})); });
  EXPECT_EQ(count(err, "\n"), 1u);
  EXPECT_EQ(prepare(fresh, clipOf(high))[0].bq, 60);
}

TEST(PairHMMModel, PcrTables) {
  std::vector<uint8_t> r1 = {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
  std::vector<uint8_t> r2 = {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17};
  std::vector<uint8_t> r3 = {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33};
  EXPECT_EQ(OriginalIndelQualModel(1.0).table(), r1);
  EXPECT_EQ(OriginalIndelQualModel(2.0).table(), r2);
  EXPECT_EQ(OriginalIndelQualModel(3.0).table(), r3);
  OriginalIndelQualModel m(1.0);
  uint8_t ins = 45, del = 30;
  m.adjust("A", 1, 40, &ins, &del);
  EXPECT_EQ(ins, 10);
  EXPECT_EQ(del, 10);
}

TEST(PairHMMModel, PcrIndelModelFile) {
  testutil::TempDir dir;
  std::string path = dir.file("pcr.txt");
  testutil::write_file(path,
                       "A 1 45 45\n"
                       "A 5 40 40\n"
                       "A 3 40 40\n"       // not increasing: refused
                       "AC 2 35 33\n"
                       "A 10 30 30\n"
                       "G 0 20 20\n"       // length 0: refused
                       "T 2 300 20\n"      // beyond 8 bits: refused
                       "C 2 20\n"          // two numbers: refused
                       "CAG 4 25 26\n");
  std::unique_ptr<IndelQualCalTable> t;
  std::string err = captured([&] { t = std::make_unique<IndelQualCalTable>(path.c_str()); });
  for (int line : {3, 6, 7, 8})
    EXPECT_NE(err.find("Invalid data format at line " + std::to_string(line) + " of PCR indel model file " + path + "\n"),
              std::string::npos)
        << err;
  EXPECT_EQ(count(err, "\n"), 4u);
  const auto& a = t->entries().at("A");
  ASSERT_EQ(a.size(), 10u);
  using Pair = std::pair<uint8_t, uint8_t>;
  EXPECT_EQ(a[0], Pair(45, 45));
  EXPECT_EQ(a[4], Pair(40, 40));
  EXPECT_EQ(a[5], Pair(30, 30));
  EXPECT_EQ(t->entries().count("G"), 0u);
  EXPECT_EQ(t->entries().count("T"), 0u);
  uint8_t ins = 50, del = 50;
  t->adjust("AAAA", 1, 12, &ins, &del);  // beyond the largest length: the last pair
  EXPECT_EQ(ins, 30);
  ins = del = 50;
  t->adjust("ACGT", 2, 1, &ins, &del);  // unit AC, length 1
  EXPECT_EQ(ins, 35);
  EXPECT_EQ(del, 33);
  ins = del = 50;
  t->adjust("GG", 1, 3, &ins, &del);  // unknown unit
  t->adjust("AA", 1, 0, &ins, &del);  // no repeat
  EXPECT_EQ(ins, 50);

  // The model looks the unit after the position up: "CAG" repeated.
  PairHMM hmm(path.c_str());
  TestRead r("TCAGCAGCAGCAGT", 40);
  r.bi = r.bd = std::string(r.b.size(), 'I');
  auto pos = prepare(hmm.model(), clipOf(r));
  EXPECT_EQ(pos[0].iq, 25);
  EXPECT_EQ(pos[0].dq, 26);

  // Files that cannot be read raise the project's error.
  EXPECT_THROW(IndelQualCalTable((dir.path() + "/missing").c_str()), RuntimeError);
  try {
    IndelQualCalTable bad(dir.path().c_str());
    FAIL() << "a directory was read as a table";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("PairHMM failed to load PCR indel model file " + dir.path() + ": "),
              std::string::npos);
  }
  EXPECT_THROW(PairHMM((dir.path() + "/missing").c_str(), 0), RuntimeError);
}

// --------------------------------------------------------------- front end

namespace {

struct Site {
  std::vector<std::unique_ptr<TestRead>> reads;
  std::vector<ReadClip> clips;
  std::vector<std::string> bases;
  std::vector<Allele> alleles;
  void addRead(const std::string& b, int q) {
    reads.push_back(std::make_unique<TestRead>(b, q, "read" + std::to_string(reads.size())));
    clips.push_back(clipOf(*reads.back()));
  }
  void addAllele(const std::string& b, uint32_t flags) {
    bases.push_back(b);
    alleles.emplace_back(nullptr, static_cast<int32_t>(b.size()), flags);
  }
  // Points the alleles at their bases (after all were added).
  void fix() {
    for (size_t a = 0; a < alleles.size(); ++a) alleles[a].bases = bases[a].c_str();
  }
};

const std::string kHap = "TTGACCTAGGCATTACGGATCCAGTTAGCAAGTCAGGTTCAACG";

Site site() {
  Site s;
  s.addAllele(kHap, 1);                                     // REF
  s.addAllele(kHap.substr(0, 20) + "T" + kHap.substr(21), 0);
  s.addAllele("AAA" + kHap.substr(3), 0);                   // sorts first
  for (int r = 0; r < 7; ++r) s.addRead(kHap.substr(3 + r, 25), 30);
  s.reads[2]->b[10] = 'G';
  s.fix();
  return s;
}

// The value an engine gives alone.
double direct(const char* name, const PairHMM& hmm, const ReadClip& clip, const std::string& hap, int maxRead,
              int maxHap) {
  std::unique_ptr<PairHMM::Engine> e(PairHMM::Engine::create(name));
  e->initialize(maxRead, maxHap, hmm.model().scratchBytes(maxRead));
  int L = hmm.model().prepareRead(clip, e.get(), false);
  std::vector<char> buf(maxRead);
  const char* b = Read::clipGetBases(buf.data(), clip);
  return e->compute(L, b, static_cast<int>(hap.size()), hap.data(), false);
}

}  // namespace

TEST(PairHMMFrontEnd, OutputLayoutAndRows) {
  PairHMM hmm(0);
  Site s = site();
  std::vector<double> out(s.clips.size() * 3, 0);
  out[3 * 4] = kNaN;  // read 4 is not to be scored
  out[3 * 4 + 1] = 7;
  onThreadWith("fhr", [&] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, out.data(), 0, 7, 0); });
  EXPECT_TRUE(std::isnan(out[12]));
  EXPECT_EQ(out[13], 7);
  EXPECT_EQ(out[14], 0);
  // Each row is what the engine gives allele by allele, after the model's
  // row step (read 2, with its mismatch, is marked poorly modelled).
  int maxHap = static_cast<int>(kHap.size());
  for (int r : {0, 1, 2, 3, 5, 6}) {
    double row[3];
    for (int a = 0; a < 3; ++a) row[a] = direct("fhr", hmm, s.clips[r], s.bases[a], 25, maxHap);
    hmm.model().finishRow(s.clips[r], row, 3, 0);
    for (int a = 0; a < 3; ++a) {
      if (std::isnan(row[a])) {
        EXPECT_TRUE(std::isnan(out[r * 3 + a]) && !std::signbit(out[r * 3 + a])) << r << " " << a;
        continue;
      }
      EXPECT_NEAR(out[r * 3 + a], row[a], 1e-4) << r << " " << a;
    }
  }
  EXPECT_TRUE(std::isnan(out[6]));
  // Read 5 against allele 2 sits at 17.
  EXPECT_NEAR(out[17], direct("fhr", hmm, s.clips[5], s.bases[2], 25, maxHap), 1e-4);

  // Identical alleles get identical values.
  Site twin = site();
  twin.bases[1] = twin.bases[0];
  twin.alleles[1].length = twin.alleles[0].length;
  twin.fix();
  std::vector<double> o2(twin.clips.size() * 3, 0);
  onThreadWith(nullptr, [&] { PairHMM::computeLikelihoods(&hmm, twin.clips, twin.alleles, o2.data(), 0, 7, 0); });
  for (int r = 0; r < 7; ++r) {
    if (std::isnan(o2[r * 3])) continue;
    EXPECT_EQ(o2[r * 3], o2[r * 3 + 1]) << r;
  }
}

TEST(PairHMMFrontEnd, EmptyRangesAndReads) {
  PairHMM hmm(0);
  Site s = site();
  std::vector<double> out(s.clips.size() * 3, 5);
  onThreadWith(nullptr, [&] {
    PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, out.data(), 3, 3, 0);
    PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, out.data(), 4, 2, 0);
    PairHMM::computeLikelihoods(&hmm, s.clips, {}, out.data(), 0, 7, -1);
    EXPECT_TRUE(PairHMM::Engine::threadEngine());
  });
  for (double v : out) EXPECT_EQ(v, 5);
  // A window without bases has no likelihood.
  ReadClip empty = s.clips[0];
  empty.eoff = empty.soff;
  std::vector<ReadClip> clips = {empty};
  std::vector<double> row(3, 0);
  onThreadWith(nullptr, [&] { PairHMM::computeLikelihoods(&hmm, clips, s.alleles, row.data(), 0, 1, 0); });
  EXPECT_TRUE(std::isnan(row[0]) && !std::signbit(row[0]));
  EXPECT_EQ(row[1], 0);
}

TEST(PairHMMFrontEnd, Pads) {
  PairHMM hmm(0);
  EXPECT_TRUE(hmm.setParams({{"filterPoorlyModeledRead", 0}}));
  Site s = site();
  s.alleles[0].flags |= 2 | 4;
  std::vector<double> noPad(s.clips.size() * 3, 0), padded(s.clips.size() * 3, 0);
  // Without pads in any read the pad bits add nothing.
  Site plain = site();
  std::vector<double> ref(plain.clips.size() * 3, 0);
  onThreadWith("dhr", [&] {
    PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, noPad.data(), 0, 7, 0);
    PairHMM::computeLikelihoods(&hmm, plain.clips, plain.alleles, ref.data(), 0, 7, 0);
  });
  ASSERT_EQ(noPad.size(), ref.size());
  EXPECT_EQ(memcmp(noPad.data(), ref.data(), ref.size() * sizeof(double)), 0);
  // With one read padded the padded allele gains P letters on each side.
  TestRead longer("CC" + kHap.substr(3, 25) + "GG", 30);
  ReadClip pc = clipOf(longer, 2, 27);
  pc.lpad = 2;
  pc.rpad = 2;
  s.clips[1] = pc;
  onThreadWith("dhr", [&] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, padded.data(), 0, 7, 0); });
  std::string zhap = "ZZ" + kHap + "ZZ";
  EXPECT_NEAR(padded[3], direct("dhr", hmm, pc, zhap, 29, static_cast<int>(zhap.size())), 1e-10);
}

// The gap-open model of the pileup genotyper works on the clip's own bases:
// a clip that carries pads scores as the same clip without them.
TEST(PairHMMFrontEnd, IndelModelIgnoresClipPads) {
  PairHMM hmm(static_cast<uint8_t>(45), static_cast<uint8_t>(10));
  ASSERT_TRUE(dynamic_cast<const IndelModel*>(&hmm.model()));
  Site plain = site(), padded = site();
  for (ReadClip& c : padded.clips) {
    c.lpad = 3;
    c.rpad = 2;
  }
  std::vector<double> a(plain.clips.size() * 3, 0), b(padded.clips.size() * 3, 0);
  onThreadWith("dhr", [&] {
    PairHMM::computeLikelihoods(&hmm, plain.clips, plain.alleles, a.data(), 0, 7, 0);
    PairHMM::computeLikelihoods(&hmm, padded.clips, padded.alleles, b.data(), 0, 7, 0);
  });
  for (size_t i = 0; i < a.size(); ++i) EXPECT_DOUBLE_EQ(a[i], b[i]) << i;
}

TEST(PairHMMFrontEnd, EngineChoiceAndTwin) {
  onThreadWith("drh", [] {
    PairHMM::Engine::initThreadEngines();
    EXPECT_TRUE(dynamic_cast<EngineRH<double>*>(PairHMM::Engine::threadEngine()));
    EXPECT_FALSE(PairHMM::Engine::threadTwin());
  });
  onThreadWith("frh", [] {
    PairHMM::Engine::initThreadEngines();
    EXPECT_TRUE(dynamic_cast<EngineRH<float>*>(PairHMM::Engine::threadEngine()));
    EXPECT_TRUE(dynamic_cast<EngineRH<double>*>(PairHMM::Engine::threadTwin()));
  });
  onThreadWith(nullptr, [] {
    PairHMM::Engine::initThreadEngines();
    EXPECT_TRUE(dynamic_cast<EngineHRNEON<float>*>(PairHMM::Engine::threadEngine()));
    EXPECT_TRUE(dynamic_cast<EngineHRNEON<double>*>(PairHMM::Engine::threadTwin()));
  });
  for (const char* name : {"drh", "frh", "dhr", "fhr", "drhneon", "frhneon", "dhrneon", "fhrneon"})
    EXPECT_TRUE(std::unique_ptr<PairHMM::Engine>(PairHMM::Engine::create(name))) << name;
  EXPECT_FALSE(PairHMM::Engine::create("fhrsse"));
  EXPECT_FALSE(PairHMM::Engine::create(nullptr));

  // A read that fits no allele falls below the float range and is scored
  // again, from scratch, by the double twin.
  PairHMM hmm(0);
  EXPECT_TRUE(hmm.setParams({{"filterPoorlyModeledRead", 0}, {"log10MismapRate", -1000}}));
  Site s;
  s.addAllele(std::string(100, 'A'), 1);
  s.addAllele(std::string(100, 'C'), 0);
  s.addRead(std::string(80, 'G'), 40);
  s.fix();
  std::vector<double> out(2, 0);
  onThreadWith(nullptr, [&] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, out.data(), 0, 1, 0); });
  double want = direct("dhrneon", hmm, s.clips[0], s.bases[0], 80, 100);
  EXPECT_LT(want, -64.12);
  EXPECT_EQ(out[0], want);
  std::vector<double> drh(2, 0);
  onThreadWith("drh", [&] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, drh.data(), 0, 1, 0); });
  EXPECT_NEAR(drh[0], want, 1e-10);

  // The recomputation shows in the debug output: the read line again, then
  // the twin's dump.
  std::string err = captured([&] {
    onThreadWith(nullptr, [&] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, out.data(), 0, 1, 1); });
  });
  EXPECT_EQ(count(err, "read0\t101-180\t"), 3u) << err;
  EXPECT_EQ(count(err, "REF\t"), 1u);
  EXPECT_EQ(count(err, "HAP\t"), 0u);
  EXPECT_EQ(count(err, "sum = "), 4u);  // two alleles, each from the main engine and the twin
}

TEST(PairHMMFrontEnd, DebugOutput) {
  PairHMM hmm(0);
  Site s = site();
  std::vector<double> out(s.clips.size() * 3, 0);
  auto runWith = [&](int debug) {
    std::fill(out.begin(), out.end(), 0);
    return captured([&] {
      onThreadWith("dhr", [&] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, out.data(), 0, 7, debug); });
    });
  };
  EXPECT_EQ(runWith(0), "");
  std::string all = runWith(-1);
  EXPECT_EQ(count(all, "\t" + std::string("101-125\t")), 7u);
  EXPECT_EQ(count(all, "REF\t" + kHap + "\n"), 7u);
  EXPECT_EQ(count(all, "HAP\t"), 14u);
  EXPECT_EQ(count(all, "sum = "), 21u);
  // Cell 17 (read 5, allele 2): that read's line and dumps, one HAP line.
  std::string one = runWith(18);
  EXPECT_EQ(count(one, "read5\t101-125\t"), 1u);
  EXPECT_EQ(count(one, "read"), 1u);
  EXPECT_EQ(count(one, "HAP\tAAA"), 1u);
  EXPECT_EQ(count(one, "REF\t"), 0u);
  EXPECT_EQ(count(one, "sum = "), 3u);
  EXPECT_NE(one.find("fx[25,0] = "), std::string::npos);
}

TEST(PairHMMFrontEndDeathTest, UnknownEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("phmm", "fhrsse", 1);
        try {
          PairHMM hmm(0);
        } catch (const InvalidArgument& e) {
          fprintf(stderr, "%s\n", e.what());
          exit(1);
        }
        exit(0);
      },
      testing::ExitedWithCode(1),
      "Unknown pair-HMM engine fhrsse in phmm, use one of drh, frh, dhr, fhr, drhneon, frhneon, dhrneon, fhrneon");
}

TEST(PairHMMFrontEnd, ThreadsOnDisjointRangesGiveTheSameRows) {
  // One PairHMM shared by four threads, each scoring its own read range,
  // gives the rows of a single call over all reads, bit for bit.
  PairHMM hmm(0);
  Site s;
  s.addAllele(kHap, 1);
  s.addAllele(kHap.substr(0, 30) + "GG" + kHap.substr(30), 0);
  s.addAllele(kHap.substr(0, 10) + kHap.substr(12), 0);
  for (int r = 0; r < 40; ++r) s.addRead(kHap.substr(r % 15, 20 + r % 10), 20 + r % 20);
  s.fix();
  std::vector<double> one(s.clips.size() * 3, 0), four(s.clips.size() * 3, 0);
  onThreadWith(nullptr, [&] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, one.data(), 0, 40, 0); });
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < 4; ++t)
    pool.emplace_back([&, t] { PairHMM::computeLikelihoods(&hmm, s.clips, s.alleles, four.data(), t * 10, t * 10 + 10, 0); });
  for (auto& t : pool) t.join();
  EXPECT_EQ(memcmp(one.data(), four.data(), one.size() * sizeof(double)), 0);
}
