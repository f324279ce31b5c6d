// GVCFtyper's per-site work on hand-written records: the site merge (REF
// choice, ALT union and extension, spanning deletions, pruning, breakend
// haplotypes, symbolic ALTs), the per-sample remapping (PL, GT, AD, DP, flags
// for GTFixer, the FORMAT failures), joint genotyping of a site (emit modes,
// the called-deletion list, the depth check, INFO merging, the final trim)
// and GTFixer's GT texts; Cigar::clipQuery.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/vcall/GTFixer.h"
#include "algo/vcall/GVCFtyper.h"
#include "base/exception.h"
#include "readdata/fahandle.h"
#include "readdata/filehandle.h"
#include "support/test_util.h"

namespace {

struct Args {
  explicit Args(std::vector<std::string> a) : text(std::move(a)) {
    for (std::string& s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(ptrs.size()) - 1; }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> text;
  std::vector<char*> ptrs;
};

// A sharded engine whose records are kept as text instead of a part file.
class Capture : public GVCFtyper::ShardEngine {
 public:
  using ShardEngine::ShardEngine;
  void writeRecord(VariantContext& r) override {
    MallocIOHandle out;
    r.write(&out, *samples);
    lines.emplace_back(out.data, static_cast<size_t>(out.length));
    if (!lines.back().empty() && lines.back().back() == '\n') lines.back().pop_back();
  }
  std::vector<std::string> lines;
};

std::string header(const std::vector<std::string>& samples, bool model = false) {
  std::string h =
      std::string("##fileformat=VCFv4.2\n") +
      (model ? "##PelmorixModelID=test-model\n##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"ML\">\n"
             "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"ML\">\n"
           : "") +
      "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
      "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      "##INFO=<ID=D,Number=1,Type=Integer,Description=\"Custom\">\n"
      "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Breakend haplotype\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=G,Number=1,Type=String,Description=\"Custom\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"AD\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"DP\">\n"
      "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"MIN_DP\">\n"
      "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"GQ\">\n"
      "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"PL\">\n"
      "##FORMAT=<ID=PGT,Number=1,Type=String,Description=\"PGT\">\n"
      "##FORMAT=<ID=PID,Number=1,Type=String,Description=\"PID\">\n"
      "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n"
      "##contig=<ID=chr1,length=400>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (const std::string& s : samples) h += "\t" + s;
  return h + "\n";
}

// The reference: position p (1-based) of chr1.
const std::string kRef = [] {
  std::string s;
  const char* unit = "ACTGCATGGTCAGTAC";
  while (s.size() < 400) s += unit;
  return s.substr(0, 400);
}();

class SiteTest : public ::testing::Test {
 protected:
  // Sets up n single-sample inputs S1..Sn (no records; sites come from
  // lines given to site()) and the engine.
  void build(int n, std::vector<std::string> options = {}, bool model = false) {
    testutil::write_file(dir.file("ref.fa"), ">chr1\n" + kRef + "\n");
    ASSERT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0);
    ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    ctx.reference = ref.get();
    ctx.tempDir = dir.path();
    std::vector<std::string> args = {"GVCFtyper"};
    for (const std::string& o : options) args.push_back(o);
    args.push_back(dir.file("out.vcf"));
    for (int i = 1; i <= n; ++i) {
      const std::string p = dir.file("s" + std::to_string(i) + ".g.vcf");
      testutil::write_file(p, header({"S" + std::to_string(i)}, model));
      ASSERT_EQ(testutil::run("bgzip -f '" + p + "' && tabix -f -p vcf '" + p + ".gz'"), 0);
      args.push_back(p + ".gz");
    }
    Args a(args);
    gt = std::make_unique<GVCFtyper>(ctx, a.argc(), a.argv());
    gt->init();
    ectx = ctx;
    ectx.shard.contig = "chr1";
    ectx.shard.start = 0;
    ectx.shard.end = 400;
    engine = std::make_unique<Capture>(ectx, *gt);
    records.resize(static_cast<size_t>(n));
    Locus s = 0, e = 400;
    GVCFtyper::Engine::fetchReferenceWindow(ref.get(), "chr1", s, e, engine->refBases, engine->refStart,
                                            engine->refEnd);
  }
  void TearDown() override {
    engine.reset();
    if (gt) gt->done();
  }

  // Record lines per input ("" for none) made current; runs processSite at
  // the 1-based position and returns the written line ("" when none).
  std::string site(int pos1, const std::vector<std::string>& lines) {
    setRecords(lines);
    engine->lines.clear();
    engine->processSite("chr1", pos1 - 1, records);
    return engine->lines.empty() ? "" : engine->lines.back();
  }
  void setRecords(const std::vector<std::string>& lines) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (i >= lines.size() || lines[i].empty()) {
        records[i].set(nullptr);
        continue;
      }
      text.emplace_back(lines[i].begin(), lines[i].end());
      text.back().push_back(0);
      events.emplace_back();
      ASSERT_EQ(events.back().parse(text.back().data()), 0);
      records[i].set(&events.back());
    }
  }
  // The ALT column, INFO and samples of a written line.
  static std::vector<std::string> cols(const std::string& line) {
    std::vector<std::string> c;
    size_t from = 0;
    for (;;) {
      size_t t = line.find('\t', from);
      c.push_back(line.substr(from, t == std::string::npos ? std::string::npos : t - from));
      if (t == std::string::npos) break;
      from = t + 1;
    }
    return c;
  }
  // The value of a FORMAT key of sample column i ("." when absent).
  static std::string field(const std::string& line, size_t i, const std::string& key) {
    auto c = cols(line);
    if (c.size() <= 9 + i) return "";
    std::vector<std::string> keys, vals;
    auto split = [](const std::string& t, std::vector<std::string>& out) {
      size_t from = 0;
      for (;;) {
        size_t k = t.find(':', from);
        out.push_back(t.substr(from, k == std::string::npos ? std::string::npos : k - from));
        if (k == std::string::npos) break;
        from = k + 1;
      }
    };
    split(c[8], keys);
    split(c[9 + i], vals);
    for (size_t k = 0; k < keys.size(); ++k)
      if (keys[k] == key) return k < vals.size() ? vals[k] : ".";
    return ".";
  }
  std::string mergedAlts() const {
    std::string s;
    for (const Allele& a : engine->mergedAlts) s += (s.empty() ? "" : ",") + a.str();
    return s;
  }

  testutil::TempDir dir;
  std::unique_ptr<FAHandle> ref;
  AlgoContext ctx, ectx;
  std::unique_ptr<GVCFtyper> gt;
  std::unique_ptr<Capture> engine;
  std::vector<GVCFtyper::InputRecord> records;
  std::deque<std::vector<char>> text;
  std::deque<VCFCache::Event> events;
};

// A reference block over [a, b] (1-based) with GQ, no PL.
std::string block(int a, int b, int gq = 40, int dp = 20) {
  return "chr1\t" + std::to_string(a) + "\t.\t" + kRef.substr(static_cast<size_t>(a - 1), 1) +
         "\t<NON_REF>\t.\t.\tEND=" + std::to_string(b) + "\tGT:DP:GQ:MIN_DP\t0/0:" + std::to_string(dp) + ":" +
         std::to_string(gq) + ":" + std::to_string(dp);
}
// A variant record at pos with REF, ALTs (then <NON_REF>), GT and PL.
std::string var(int pos, const std::string& ref, const std::string& alts, const std::string& gt, const std::string& pl,
                const std::string& info = "DP=20", const std::string& extraKeys = "", const std::string& extraVals = "") {
  return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alts + ",<NON_REF>\t100\t.\t" + info +
         "\tGT:DP:PL" + extraKeys + "\t" + gt + ":20:" + pl + extraVals;
}
// PL of a diploid het over REF, ALT, NON_REF.
const char* kHet = "300,0,300,330,330,660";
const char* kHom = "600,60,0,630,630,660";

TEST(CigarClipQuery, Table) {
  struct Case {
    const char* cigar;
    int start, end;
    const char* kept;
    int refBefore;
  } cases[] = {
      {"10M", 2, 7, "5M", 2},
      {"5M2D5M", 3, 8, "2M2D3M", 3},
      {"5M2D5M", 5, 10, "5M", 7},     // a deletion just before the range is left out
      {"3S7M", 0, 5, "3S2M", 0},
      {"4M3I4M", 2, 9, "2M3I2M", 2},
      {"4M3I4M", 5, 11, "2I4M", 4},
      {"10M", 0, 10, "10M", 0},
      {"2M1D3M", 4, 4, "", 5},
      {"2M2D3M", 1, 4, "1M2D2M", 1},
  };
  for (const Case& c : cases) {
    Cigar cig(c.cigar);
    EXPECT_EQ(cig.clipQuery(c.start, c.end), c.refBefore) << c.cigar << " " << c.start;
    EXPECT_EQ(cig.toString(), c.kept) << c.cigar << " " << c.start;
  }
}

TEST(GTFixerText, Table) {
  std::vector<Allele> alts = {Allele("G", 1), Allele("T", 0), Allele("C", 1)};  // ALT 2 dropped
  struct Case {
    int ploidy;
    std::vector<int> counts;
    int phase;
    const char* text;
  } cases[] = {
      {2, {1, 1, 0, 0}, 1, "1|0"}, {2, {1, 1, 0, 0}, 0, "0|1"}, {2, {1, 1, 0, 0}, -1, "0/1"},
      {2, {0, 2, 0, 0}, -1, "1/1"}, {2, {0, 0, 0, 2}, -1, "2/2"}, {2, {}, -1, "./."},
      {1, {}, -1, "."},           {3, {1, 0, 0, 2}, -1, "0/2/2"},
  };
  for (const Case& c : cases) EXPECT_EQ(GTFixer::fmtgt(alts, c.ploidy, c.counts, c.phase), c.text);
}

TEST_F(SiteTest, AlleleUnionAndExtension) {
  build(2);
  // REF A / ALT G beside REF AT / ALT A: REF AT, ALTs GT then A.
  const std::string a = kRef.substr(99, 1), at = kRef.substr(99, 2);
  const std::string g = a == "G" ? "C" : "G";
  std::string line = site(100, {var(100, a, g, "0/1", kHet), var(100, at, a, "0/1", kHet)});
  EXPECT_EQ(engine->mergedRef.length, 2);
  EXPECT_EQ(mergedAlts(), g + kRef.substr(100, 1) + "," + a);
  EXPECT_EQ(records[0].codes, (std::vector<int>{1, 0}));
  EXPECT_EQ(records[1].codes, (std::vector<int>{2, 0}));
  ASSERT_FALSE(line.empty());
  auto c = cols(line);
  EXPECT_EQ(c[3], at);
  EXPECT_EQ(c[4], g + kRef.substr(100, 1) + "," + a);
  // Remapped PLs: S1 has no deletion allele (its <NON_REF> stands for it).
  EXPECT_NE(c[9].find("0/1"), std::string::npos);
  EXPECT_NE(c[10].find("0/2"), std::string::npos);

  // REF ACT with ALTs AT and GCT trims to REF AC with A and GC.
  engine->mergedRef = Allele("ACT", 3);
  engine->mergedAlts = {Allele("AT", 2), Allele("GCT", 3)};
  engine->bndHaps.assign(2, "");
  EXPECT_EQ(engine->finalTrim(), 1);
  // A SNP beside a deletion prevents any trim.
  engine->mergedAlts = {Allele("A", 1), Allele("GCT", 3)};
  EXPECT_EQ(engine->finalTrim(), 0);
}

// The longest REF is taken over the records with a real ALT only and never
// exceeds the chosen REF: a longer REF whose only ALTs are "*" and
// <NON_REF> would otherwise stretch the other inputs' ALTs past the merged
// REF's bases.
TEST_F(SiteTest, LongestRefOfRecordsWithARealAlt) {
  build(3);
  const std::string b = kRef.substr(119, 1), long3 = kRef.substr(119, 3);
  const std::string alt = b == "G" ? "C" : "G";
  const std::string starOnly = "chr1\t120\t.\t" + long3 + "\t*,<NON_REF>\t100\t.\tDP=20\tGT:DP:PL\t0/1:20:" + kHet;
  const std::string nonRefOnly = "chr1\t120\t.\t" + long3 + "\t<NON_REF>\t.\t.\tDP=20\tGT:DP:PL\t0/0:20:0,30,300";
  std::string line = site(120, {starOnly, var(120, b, alt, "0/1", kHet), nonRefOnly});
  EXPECT_EQ(engine->mergedRef.length, 1);
  ASSERT_FALSE(line.empty());
  auto c = cols(line);
  EXPECT_EQ(c[3], b);
  EXPECT_EQ(c[4], alt);
  EXPECT_EQ(records[1].codes[0], 1);
}

TEST_F(SiteTest, SpanningDeletionsAndTheCalledDeletionList) {
  build(2);
  // S1: a deletion of 3 bases at 200 (REF 4 bases), hom-alt. S2: SNPs at 201..204.
  const std::string del = kRef.substr(199, 4);
  const std::string s1del = var(200, del, del.substr(0, 1), "1/1", kHom);
  ASSERT_FALSE(site(200, {s1del, block(200, 200)}).empty());
  for (int p = 201; p <= 204; ++p) {
    const std::string b = kRef.substr(static_cast<size_t>(p - 1), 1);
    const std::string alt = b == "G" ? "C" : "G";
    std::string line = site(p, {s1del, var(p, b, alt, "0/1", kHet)});
    ASSERT_FALSE(line.empty()) << p;
    auto c = cols(line);
    // Inside the called deletion S1's allele is "*"; at p + 4 it is gone.
    if (p <= 203) {
      EXPECT_EQ(c[4], alt + ",*") << p;
      EXPECT_EQ(records[0].codes[0], -1) << p;
    } else {
      EXPECT_EQ(c[4], alt) << p;
    }
  }
}

TEST_F(SiteTest, EmitModesOnReferenceBlocks) {
  for (const char* mode : {"variant", "confident", "all"}) {
    build(2, {"--emit_mode", mode});
    std::string line = site(50, {block(40, 60), block(45, 80)});
    if (std::string(mode) == "variant") {
      EXPECT_EQ(line, "");
    } else {
      ASSERT_FALSE(line.empty()) << mode;
      auto c = cols(line);
      EXPECT_EQ(c[3], kRef.substr(49, 1));
      EXPECT_TRUE(engine->refOnly);
      // No GQ, no PL: reference-block samples keep the genotyper's GT and
      // lose PL (flags -6).
      EXPECT_EQ(c[9].find("PL"), std::string::npos);
      EXPECT_EQ(c[8].find("PL"), std::string::npos) << c[8];
    }
    if (std::string(mode) == "all") {
      // No informative sample (blocks of GQ 0): written with QUAL missing.
      line = site(50, {block(40, 60, 0), block(45, 80, 0)});
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(cols(line)[5], ".");
    }
    engine.reset();
    gt->done();
    gt.reset();
  }
}

TEST_F(SiteTest, RemappingValuesAndFlags) {
  build(3);
  const std::string b = kRef.substr(119, 1);
  const std::string alt = b == "G" ? "C" : "G";
  const std::string alt2 = b == "T" ? "A" : "T";
  // S1 a het with AD; S2 a block with GQ 40 and DP 12 (no AD); S3 a block
  // without GQ.
  std::string s3 = "chr1\t110\t.\t" + kRef.substr(109, 1) + "\t<NON_REF>\t.\t.\tEND=130\tGT:DP\t0/0:9";
  std::string line = site(120, {var(120, b, alt + "," + alt2, "0/1", "300,0,300,330,330,660,340,340,670,700",
                                     "DP=20", ":AD", ":10,8,2,0"),
                                block(100, 150, 40, 12), s3});
  ASSERT_FALSE(line.empty());
  auto c = cols(line);
  EXPECT_EQ(c[4], alt);  // no sample supports alt2: dropped by emit_conf
  EXPECT_EQ(engine->attrs[1].gq, -6);
  EXPECT_EQ(engine->attrs[2].gq, -8);
  // S2: DP 12 becomes AD 12,0 over the written alleles; PL removed for S2
  // (flags -6), PL and GQ for S3 (flags -8).
  EXPECT_EQ(c[8], "GT:AD:DP:GQ:PL");
  EXPECT_EQ(c[10].substr(4), "12,0:12:40:.") << c[10];
  EXPECT_EQ(c[11].substr(4), "9,0:9:.:.") << c[11];
  EXPECT_EQ(c[8].substr(0, 2), "GT");
  // The remapped block likelihoods: every genotype holding an ALT takes
  // <NON_REF>'s values (0, 40, 400).
  const std::vector<double>& gl = engine->gls[1].gl;
  ASSERT_EQ(gl.size(), 6u);
  EXPECT_DOUBLE_EQ(gl[0], 0);
  EXPECT_DOUBLE_EQ(gl[1], -4);
  EXPECT_DOUBLE_EQ(gl[2], -40);
  EXPECT_DOUBLE_EQ(gl[3], -4);
  EXPECT_DOUBLE_EQ(gl[5], -40);

  // Phase from merged numbers; MIN_DP wins over DP.
  std::string s1 = "chr1\t120\t.\t" + b + "\t" + alt2 + "," + alt + ",<NON_REF>\t100\t.\tDP=20\tGT:DP:MIN_DP:PL\t" +
                   "2|1:20:7:300,0,300,330,330,660,340,340,670,700";
  site(120, {s1, var(120, b, alt, "0/1", kHet), block(100, 150)});
  EXPECT_EQ(engine->attrs[0].phase, 1);  // merged 2|1
  EXPECT_EQ(engine->attrs[0].dp, 7);
}

TEST_F(SiteTest, FormatFailures) {
  build(1);
  const std::string b = kRef.substr(59, 1);
  const std::string alt = b == "G" ? "C" : "G";
  struct Case {
    std::string line;
    const char* error;
  } cases[] = {
      {var(60, b, alt, "0/1", "300,0,300,330,330,660,1"), "Inconsistent PL length at chr1:60 for sample S1\n"},
      {var(60, b, alt, "0/1", kHet, "DP=20", ":AD", ":1,2"), "Inconsistent AD length at chr1:60 for sample S1\n"},
      {var(60, b, alt, "0/3", kHet), "FORMAT column corrupted at chr1:60 for sample S1\n"},
      {var(60, b, alt, "0/1", kHet) + ":9:9", "FORMAT column corrupted at chr1:60 for sample S1\n"},
  };
  for (const Case& c : cases) {
    std::string what;
    try {
      site(60, {c.line});
    } catch (const RuntimeError& e) {
      what = e.what();
    }
    EXPECT_NE(what.find(c.error), std::string::npos) << what;
  }
}

TEST_F(SiteTest, InfoMergeAndExactKeys) {
  build(2);
  const std::string b = kRef.substr(79, 1);
  const std::string alt = b == "G" ? "C" : "G";
  // A custom INFO key "D" is not "DB"; a custom FORMAT key "G" is not GT.
  std::string line = site(80, {var(80, b, alt, "0/1", kHet, "DP=20;D=3", ":G", ":xx"),
                               var(80, b, alt, "1/1", kHom, "DP=30;D=5", ":G", ":yy")});
  ASSERT_FALSE(line.empty());
  auto c = cols(line);
  EXPECT_EQ(c[7].find("DB"), std::string::npos);
  EXPECT_NE(c[7].find("DP=50"), std::string::npos) << c[7];
  EXPECT_NE(c[7].find("D=5"), std::string::npos) << c[7];  // the upper median of 3 and 5
  EXPECT_NE(c[9].find("0/1"), std::string::npos);
  EXPECT_NE(c[9].find(":xx"), std::string::npos);
  // A called SNP whose INFO DP sums to 0 is not written.
  EXPECT_EQ(site(80, {var(80, b, alt, "0/1", kHet, "DP=0"), var(80, b, alt, "1/1", kHom, "DP=0")}), "");
}

TEST_F(SiteTest, MappingQualityFromRawValues) {
  build(2, {"--annotation", "MQ"});
  const std::string b = kRef.substr(89, 1);
  const std::string alt = b == "G" ? "C" : "G";
  // Without RAW_MQandDP, RAW_MQ or MQ a record stands for 60 x 60 x DP over
  // DP reads (72000,20); with RAW_MQ its own sum.
  std::string line = site(90, {var(90, b, alt, "0/1", kHet, "DP=20"), block(80, 100)});
  ASSERT_FALSE(line.empty());
  EXPECT_NE(cols(line)[7].find("MQ=60.00"), std::string::npos) << cols(line)[7];
  line = site(90, {var(90, b, alt, "0/1", kHet, "DP=20"), var(90, b, alt, "0/1", kHet, "DP=20;RAW_MQ=18000")});
  ASSERT_FALSE(line.empty());
  EXPECT_NE(cols(line)[7].find("MQ=47.43"), std::string::npos) << cols(line)[7];
  EXPECT_EQ(cols(line)[7].find("RAW_MQ"), std::string::npos) << cols(line)[7];
}

TEST_F(SiteTest, ModelInputsTakeTheirGenotypes) {
  build(2, {}, true);
  EXPECT_TRUE(gt->param.modelLikelihoods);
  EXPECT_EQ(gt->callConf, 0);
  const std::string b = kRef.substr(169, 1);
  const std::string alt = b == "G" ? "C" : "G";
  // With ML values: GQ from the winning probability, unphased GT; without
  // them the input GT is written as it was phased.
  auto withML = [&](const char* g) {
    return "chr1\t170\t.\t" + b + "\t" + alt + ",<NON_REF>\t50\t.\tDP=20\tGT:DP:ML\t" + g +
           ":20:0.01,0.95,0.01,0.01,0.01,0.01";
  };
  auto plain = [&](const char* g) {
    return "chr1\t170\t.\t" + b + "\t" + alt + ",<NON_REF>\t50\t.\tDP=20;ML_PROB=0.9\tGT:DP:GQ\t" + g + ":20:45";
  };
  std::string line = site(170, {withML("1|0"), plain("1|0")});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(field(line, 0, "GT"), "0/1");
  EXPECT_EQ(field(line, 0, "GQ"), "13");
  EXPECT_EQ(field(line, 1, "GT"), "1|0");
  EXPECT_EQ(field(line, 1, "PL"), ".");  // flags -5: no PL of its own
  line = site(170, {plain("0|1"), plain("1/1")});
  EXPECT_EQ(field(line, 0, "GT"), "0|1");
  EXPECT_EQ(field(line, 1, "GT"), "1/1");
}

TEST_F(SiteTest, SymbolicAllelesAndPruning) {
  build(3, {"--max_alt_alleles", "2"});
  const std::string b = kRef.substr(149, 1);
  std::string alts[3];
  int k = 0;
  for (char x : std::string("ACGT"))
    if (std::string(1, x) != b && k < 3) alts[k++] = std::string(1, x);
  // Three ALTs from three inputs; the weakest support (S3's, PL 10 below
  // hom-ref only) is pruned.
  auto one = [&](const std::string& a, const char* pl) { return var(150, b, a, "0/1", pl); };
  std::string line = site(150, {one(alts[0], kHet), one(alts[1], kHom), one(alts[2], "10,0,300,330,330,660")});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(cols(line)[4], alts[0] + "," + alts[1]);
  EXPECT_EQ(records[2].codes[0], -2);

  // 101 ALTs with the default cap of 100 are tested below; here the cap 2.
  // "<DEL>" has no symbolic code: it keeps its text.
  std::string del = "chr1\t150\t.\t" + b + "\t<DEL>,<NON_REF>\t100\t.\tDP=20;END=160\tGT:DP:PL\t0/1:20:" + kHet;
  line = site(150, {del, one(alts[0], kHet), block(140, 170)});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(cols(line)[4], "<DEL>," + alts[0]);
  EXPECT_EQ(line.find('\0'), std::string::npos);
}

TEST_F(SiteTest, HundredAndOneAltsPrunedToAHundred) {
  build(1);
  const std::string b = kRef.substr(249, 1);
  // 101 distinct insertions; the sample's best genotype holds the last one.
  std::string alts;
  for (int k = 0; k < 101; ++k) {
    std::string ins = b;
    for (int x = k + 1; x > 0; x /= 4) ins += "ACGT"[x % 4];
    ins += "T";
    alts += (k ? "," : "") + ins;
  }
  const int n = 103;  // REF, 101 ALTs, <NON_REF>
  std::string pl;
  for (int g = 0; g < n * (n + 1) / 2; ++g) pl += (g ? "," : "") + std::string(g == 0 ? "500" : g == 5151 ? "0" : "900");
  const std::string line = "chr1\t250\t.\t" + b + "\t" + alts + ",<NON_REF>\t100\t.\tDP=20\tGT:DP:PL\t0/101:20:" + pl;
  setRecords({line});
  ASSERT_TRUE(engine->mergeSite("chr1", 249, records));
  ASSERT_EQ(engine->mergedAlts.size(), 100u);
  // Equal (zero) scores are kept in merged order: ALT 100 is the one left out.
  EXPECT_EQ(records[0].codes[98], 99);
  EXPECT_EQ(records[0].codes[99], -2);
  EXPECT_EQ(records[0].codes[100], 100);
  // max_alt_alleles 0: no cap.
  engine.reset();
  gt->done();
  gt.reset();
  build(1, {"--max_alt_alleles", "0"});
  setRecords({line});
  ASSERT_TRUE(engine->mergeSite("chr1", 249, records));
  EXPECT_EQ(engine->mergedAlts.size(), 101u);
}

TEST_F(SiteTest, BreakendHaplotypes) {
  build(2);
  const std::string b = kRef.substr(299, 1);
  auto bnd = [&](const std::string& alt, const std::string& hap) {
    return "chr1\t300\t.\t" + b + "\t" + alt + ",<NON_REF>\t100\t.\tDP=20;BNDHAP=" + hap + "\tGT:DP:PL\t0/1:20:" +
           kHet;
  };
  const std::string seq25 = "ACGTACGTTGCAACGTAGGTCATGC";  // 25 bases
  const std::string a1 = b + "CGT.", a2 = b + "C.";
  // Sharing 25 bases before "|": one merged ALT.
  site(300, {bnd(a1, "TT" + seq25 + "|27M"), bnd(a2, seq25 + "|25M")});
  EXPECT_EQ(mergedAlts(), a1);
  EXPECT_EQ(records[1].codes[0], 1);
  // Sharing 19: separate ALTs.
  site(300, {bnd(a1, "TT" + seq25 + "|27M"), bnd(a2, "GGGGGG" + seq25.substr(6) + "|25M")});
  EXPECT_EQ(mergedAlts(), a1 + "," + a2);
  // Without BNDHAP a breakend is a plain ALT with a valid code.
  std::string plain = "chr1\t300\t.\t" + b + "\t" + a2 + ",<NON_REF>\t100\t.\tDP=20\tGT:DP:PL\t0/1:20:" + kHet;
  site(300, {plain, block(290, 310)});
  EXPECT_EQ(mergedAlts(), a2);
  EXPECT_EQ(records[0].codes[0], 1);
}

}  // namespace
