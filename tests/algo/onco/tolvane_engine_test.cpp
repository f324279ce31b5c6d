// The composite callers' engines on a small tumor/normal context: which
// annotator builder each caller gets for the keys several units register,
// the read spans of the engines around a shard, and the results of a shard
// without regions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/AlgoReadCache.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/rawdata.h"
#include "algo/onco/TNnovo/Tolvane.h"
#include "algo/onco/TNnovo/VAzuvuvivozaNovo.h"
#include "algo/onco/TNnovo2/Tolvane2.h"
#include "algo/vcall/videdirozu/Videdirozu.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/filter/endclip.h"
#include "readdata/simplefilters.h"
#include "support/test_read.h"
#include "support/tn_engine_fixture.h"
#include "support/test_util.h"

namespace {

using testutil::run;
using testutil::TempDir;
using testutil::write_file;

constexpr int kContig = 3000;

// The shared tumor/normal engine context with a longer contig: ref.fa (c1 of
// 3000 seeded bases) and in.bam with one read of each of the groups t
// (TUMOR) and n (NORMAL).
class TolvaneEngineTest : public testutil::TnEngineFixture {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    std::string ref(kContig, 'A');
    uint32_t x = 11;
    for (char& c : ref) {
      x = x * 1103515245u + 12345u;
      c = "ACGT"[(x >> 16) & 3];
    }
    write_file(dir->file("ref.fa"), ">c1\n" + ref + "\n");
    const std::string r = ref.substr(1000, 50), q(50, 'I');
    write_file(dir->file("in.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@RG\tID:t\tSM:TUMOR\n"
                                    "@RG\tID:n\tSM:NORMAL\n"
                                    "r1\t0\tc1\t1001\t60\t50M\t*\t0\t0\t" + r + "\t" + q + "\tRG:Z:t\n"
                                    "r2\t0\tc1\t1001\t60\t50M\t*\t0\t0\t" + r + "\t" + q + "\tRG:Z:n\n");
    ASSERT_EQ(run("samtools faidx '" + dir->file("ref.fa") + "' && samtools view --no-PG -b -o '" +
                  dir->file("in.bam") + "' '" + dir->file("in.sam") + "' && samtools index '" + dir->file("in.bam") +
                  "'"),
              0);
  }
  void SetUp() override {
    TnEngineFixture::SetUp();
    ctx.shard.contig = "c1";
    ctx.contig = &contig;
  }

  std::unique_ptr<VAzuvuvivozaNovo> novo(const std::string& output = "novo.vcf", const std::string& area = "",
                                         const std::string& bam = "") {
    VAzuvuvivozaNovoBase::Param p;
    p.kmer_sizes = {10, 25};
    VAzuvuvivozaNovoBase::Setup s;
    s.tumor_sample = "TUMOR";
    s.normal_sample = "NORMAL";
    s.output = dir->file(output);
    if (!area.empty()) s.area_info = dir->file(area);
    if (!bam.empty()) s.bam_output = dir->file(bam);
    return std::make_unique<VAzuvuvivozaNovo>(ctx, "Tolvane", p, s);
  }
  template <class A>
  std::unique_ptr<A> byArgs(std::vector<std::string> args) {
    args.push_back(dir->file("out.vcf.gz"));
    // The algorithms keep pointers into their argument vector.
    std::vector<std::string>& kept = *argStore.emplace_back(std::make_unique<std::vector<std::string>>(args));
    std::vector<char*> argv;
    for (std::string& a : kept) argv.push_back(a.data());
    argv.push_back(nullptr);
    return std::make_unique<A>(ctx, int(argv.size() - 1), argv.data());
  }
  std::unique_ptr<Tolvane> tolvane(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"Tolvane", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    args.insert(args.end(), options.begin(), options.end());
    return byArgs<Tolvane>(args);
  }
  std::unique_ptr<Tolvane2> tolvane2(std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"Tolvane2", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"};
    args.insert(args.end(), options.begin(), options.end());
    return byArgs<Tolvane2>(args);
  }
  Contig contig{"c1", 0, kContig};
  std::vector<std::unique_ptr<std::vector<std::string>>> argStore;
  void shard(Locus start, Locus end) {
    ctx.shard.start = start;
    ctx.shard.end = end;
  }

};

// The keys several units register resolve to Tolvane2's own classes for
// Tolvane2, to the small-variant unit's for the detector, and to the
// framework's generic ones for the germline caller.
TEST_F(TolvaneEngineTest, SharedKeysResolvePerCaller) {
  auto detector = novo();
  auto t2 = tolvane2();
  auto germline = byArgs<Videdirozu>({"Videdirozu"});
  // framework: the framework has a generic builder of the key (the germline
  // caller writes AD itself, and has no orientation counts).
  const struct {
    const char* key;
    int kind;
    bool framework;
  } keys[] = {{"SB", 2, true}, {"AD", 2, false}, {"F1R2", 2, false}, {"F2R1", 2, false}, {"AS_SB_TABLE", 1, true}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    const auto& reg = k.kind == 1 ? AnnotatorBuilder::infoRegistry() : AnnotatorBuilder::formatRegistry();
    AnnotatorBuilder* mine = AnnotatorBuilder::find(reg, k.key, t2.get());
    AnnotatorBuilder* small = AnnotatorBuilder::find(reg, k.key, detector.get());
    AnnotatorBuilder* generic = AnnotatorBuilder::find(reg, k.key, germline.get());
    ASSERT_TRUE(mine && small);
    EXPECT_NE(mine, small);
    EXPECT_EQ(mine->matchAlgo(t2.get()), 10);
    EXPECT_EQ(mine->matchAlgo(detector.get()), 0);
    EXPECT_EQ(mine->matchAlgo(germline.get()), 0);
    EXPECT_EQ(small->matchAlgo(detector.get()), 10);
    EXPECT_EQ(small->matchAlgo(t2.get()), 0);
    EXPECT_EQ(small->matchAlgo(germline.get()), 0);
    for (AnnotatorBuilder* b : {mine, small}) EXPECT_EQ(b->matchAlgo(nullptr), 0);
    EXPECT_EQ(generic != nullptr, k.framework);
    if (generic) {
      EXPECT_NE(generic, mine);
      EXPECT_NE(generic, small);
      EXPECT_EQ(generic->matchAlgo(germline.get()), 1);
      EXPECT_EQ(generic->matchAlgo(nullptr), 1);
    }
    // Raw data: two values per allele for the small-variant unit's
    // AS_SB_TABLE, a median accumulator for every other key.
    std::unique_ptr<Annotator::RawData> raw(small->newRawData(k.key));
    if (std::string(k.key) == "AS_SB_TABLE") {
      auto* sum = dynamic_cast<ASSumRawData<int>*>(raw.get());
      ASSERT_TRUE(sum);
      EXPECT_EQ(sum->dim, 2);
    } else {
      EXPECT_TRUE(dynamic_cast<MedianRawData*>(raw.get()));
    }
  }
  // Tolvane2's DP, as INFO and as FORMAT with their two descriptions.
  const struct {
    const AnnotatorBuilder::Registry* reg;
    int kind;
    const char* description;
  } dp[] = {{&AnnotatorBuilder::infoRegistry(), 1, "\"Approximate read depth; some reads may have been filtered\""},
            {&AnnotatorBuilder::formatRegistry(), 2,
             "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""}};
  for (const auto& d : dp) {
    AnnotatorBuilder* b = AnnotatorBuilder::find(*d.reg, "DP", t2.get());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->matchAlgo(t2.get()), 10);
    bool found = false;
    for (const AnnotationKey* k = b->keys; k->key; ++k)
      if (k->kind == d.kind && std::string(k->key) == "DP") {
        EXPECT_STREQ(k->description, d.description);
        found = true;
      }
    EXPECT_TRUE(found) << d.kind;
  }
}

// The read span of an engine around its shard, clamped at the contig ends:
// the small-variant engine reads 100 before and 700 after; Tolvane2 reads
// at least 100 before (the region extension when larger) and the region
// extension (at least 100) plus twice the largest region size after.
TEST_F(TolvaneEngineTest, ReadSpansAroundTheShard) {
  const struct {
    Locus start, end, before, after;
  } novoSpans[] = {{1000, 2000, 900, 2700}, {50, 100, 0, 800}, {2000, 2500, 1900, kContig}};
  auto detector = novo();
  for (const auto& s : novoSpans) {
    SCOPED_TRACE(s.start);
    shard(s.start, s.end);
    VAzuvuvivozaNovo::Engine e(ctx, detector.get());
    e.init();
    EXPECT_EQ(e.regionStart, s.before);
    EXPECT_EQ(e.regionEnd, s.after);
    std::unique_ptr<Algo::Result> r(e.done());
  }
  const struct {
    std::vector<std::string> options;
    Locus before, after;
  } t2Spans[] = {{{}, 900, 2700},
                 {{"--region_extension", "50"}, 900, 2700},
                 {{"--region_extension", "250", "--max_region_size", "300"}, 750, 2850}};
  for (const auto& s : t2Spans) {
    SCOPED_TRACE(s.options.empty() ? "defaults" : s.options[1]);
    auto t2 = tolvane2(s.options);
    shard(1000, 2000);
    Tolvane2::Engine e(ctx, t2.get());
    e.init();
    EXPECT_EQ(e.regionStart, s.before);
    EXPECT_EQ(e.regionEnd, s.after);
    std::unique_ptr<Algo::Result> r(e.done());
  }
}

struct NovoClips : VAzuvuvivozaNovo::Engine {
  using VAzuvuvivozaNovo::Engine::Engine;
  using VAzuvuvivozaNovo::Engine::clipUsable;
};
struct Tolvane2Clips : Tolvane2::Engine {
  using Tolvane2::Engine::Engine;
  using Tolvane2::Engine::clipUsable;
};

// Which soft clips the pair-HMM scores: Tolvane2 on length only (10 bases);
// the detector in syn words 1-4 on 30 bases for both samples; otherwise
// normal clips on length only and tumor clips also on mapping quality and
// the mate-on-another-contig bit.
TEST_F(TolvaneEngineTest, ClipRules) {
  auto detector = novo();
  ReadGroup tumor, normal;
  tumor.sampleIndex = detector->tumorIndex;
  normal.sampleIndex = detector->normalIndex;
  ASSERT_GE(tumor.sampleIndex, 0);
  ASSERT_GE(normal.sampleIndex, 0);
  ASSERT_NE(tumor.sampleIndex, normal.sampleIndex);
  const struct {
    int word, minMapQual, len, mapq;
    bool isNormal, otherContigMate, usable;
  } novoCases[] = {
      {4, 20, 30, 0, false, false, true},  {4, 20, 29, 60, false, false, false}, {4, 20, 29, 60, true, false, false},
      {1, 20, 30, 0, true, false, true},   {0, 20, 30, 0, false, false, false},  {0, 0, 30, 0, false, false, true},
      {0, 20, 30, 20, false, false, true}, {0, 20, 30, 0, true, false, true},    {0, 20, 29, 60, true, false, false},
      {0, 20, 30, 60, false, true, false}, {0, 20, 30, 60, true, true, true},
  };
  for (const auto& c : novoCases) {
    SCOPED_TRACE(testing::Message() << "word " << c.word << " mmq " << c.minMapQual << " len " << c.len << " mapq "
                                    << c.mapq << (c.isNormal ? " normal" : " tumor")
                                    << (c.otherContigMate ? " mate elsewhere" : ""));
    detector->param.syn_mode_word = c.word;
    detector->common.min_map_qual = c.minMapQual;
    shard(1000, 2000);
    NovoClips e(ctx, detector.get());
    testutil::TestRead r(1000, std::to_string(c.len) + "S50M", c.len + 50, uint8_t(c.mapq), 0, 30,
                         c.isNormal ? &normal : &tumor);
    if (c.otherContigMate) r.read.xflag |= 1;
    ReadClip clip;
    clip.read = &r.read;
    clip.soff = 0;
    clip.eoff = c.len;
    EXPECT_EQ(e.clipUsable(clip), c.usable);
  }
  auto t2 = tolvane2();
  const struct {
    int len, mapq;
    bool usable;
  } t2Cases[] = {{9, 60, false}, {10, 60, true}, {10, 0, true}, {30, 0, true}};
  for (const auto& c : t2Cases) {
    SCOPED_TRACE(testing::Message() << "Tolvane2 len " << c.len << " mapq " << c.mapq);
    shard(1000, 2000);
    Tolvane2Clips e(ctx, t2.get());
    testutil::TestRead r(1000, std::to_string(c.len) + "S50M", c.len + 50, uint8_t(c.mapq), 0, 30, &tumor);
    ReadClip clip;
    clip.read = &r.read;
    clip.soff = 0;
    clip.eoff = c.len;
    EXPECT_EQ(e.clipUsable(clip), c.usable);
  }
}

// The read filters and transforms each caller puts on its read cache, in
// order, with their settings.
TEST_F(TolvaneEngineTest, ReadCacheChains) {
  auto names = [](const AlgoReadCache& c) {
    std::vector<std::string> v;
    for (const ReadFilter* f : c.getFilters()) v.push_back(f->name);
    return v;
  };
  const std::vector<std::string> full = {"Tolvane2:MapQualFilter", "Tolvane2:ReadLengthFilter",
                                         "Tolvane2:ClipPalindromeReadTransform"};
  const struct {
    std::vector<std::string> options;
    uint32_t minMapQual;
    bool palindrome;
  } t2Cases[] = {{{"--min_map_qual", "30"}, 30, true}, {{}, 20, true}, {{"--trim_itr_errors", "0"}, 20, false}};
  for (const auto& c : t2Cases) {
    SCOPED_TRACE(c.options.empty() ? "defaults" : c.options[0]);
    auto t2 = tolvane2(c.options);
    t2->init();
    ASSERT_TRUE(t2->readCache);
    const auto& f = t2->readCache->getFilters();
    EXPECT_EQ(names(*t2->readCache),
              c.palindrome ? full : std::vector<std::string>(full.begin(), full.begin() + 2));
    ASSERT_GE(f.size(), 2u);
    auto* mq = dynamic_cast<const MapQualFilter*>(f[0]);
    auto* len = dynamic_cast<const ReadLengthFilter*>(f[1]);
    ASSERT_TRUE(mq && len);
    EXPECT_EQ(mq->minMapQual, c.minMapQual);
    EXPECT_EQ(len->minReadLen, 30u);
    if (c.palindrome) {
      ASSERT_EQ(f.size(), 3u);
      auto* pal = dynamic_cast<const ClipPalindromeReadTransform*>(f[2]);
      ASSERT_TRUE(pal);
      EXPECT_EQ(pal->min_palindrome_size, 5);
    }
  }
  // The detector: nothing by default, the primer transform with an
  // amplicon table.
  auto plain = novo();
  plain->init();
  ASSERT_TRUE(plain->readCache);
  EXPECT_EQ(names(*plain->readCache), std::vector<std::string>{});
  write_file(dir->file("amplicons.tsv"), "c1\t100\t900\tamp0\t0\t+\t120\t880\n");
  VAzuvuvivozaNovoBase::Param p;
  p.kmer_sizes = {10, 25};
  p.trim_primer = dir->file("amplicons.tsv");
  VAzuvuvivozaNovoBase::Setup s;
  s.tumor_sample = "TUMOR";
  s.normal_sample = "NORMAL";
  s.output = dir->file("primer.vcf");
  VAzuvuvivozaNovo primer(ctx, "Tolvane", p, s);
  primer.init();
  ASSERT_TRUE(primer.readCache);
  EXPECT_EQ(names(*primer.readCache), std::vector<std::string>{"Tolvane:TrimPrimerReadTransform"});
}

// What the SV stage hands the SV core.
TEST_F(TolvaneEngineTest, StructuralVariantStageArguments) {
  auto t = tolvane();
  Tolvane::SVStageArgs a = t->svStageArgs();
  const std::string tmp = dir->path() + "/";
  ASSERT_EQ(a.callPath.rfind(tmp, 0), 0u) << a.callPath;
  EXPECT_EQ(a.callPath.substr(a.callPath.size() - 7), ".vcf.gz");
  EXPECT_NE(a.callPath.find("_sv"), std::string::npos);
  // The mapper base: a temporary name made from the call file's name with
  // "_map_tmp" appended.
  EXPECT_EQ(a.mapBase.rfind(tmp, 0), 0u) << a.mapBase;
  const std::string callName = a.callPath.substr(a.callPath.rfind('/') + 1);
  EXPECT_NE(a.mapBase.find(callName + "_map_tmp"), std::string::npos) << a.mapBase;
  EXPECT_TRUE(a.pileupTags.empty());
  EXPECT_EQ(a.mapper, nullptr);
  ASSERT_EQ(a.contigs.size(), 1u);
  EXPECT_STREQ(a.contigs[0].name, "c1");
  EXPECT_EQ(a.contigs[0].length, uint32_t(kContig));
  // Two calls, two names.
  EXPECT_NE(t->svStageArgs().callPath, a.callPath);

  auto p = tolvane({"--output_sv_pileup", "--sv_map_cmd", "my-mapper"});
  a = p->svStageArgs();
  EXPECT_EQ(a.pileupTags, (std::vector<std::string>{"sv_normal_pileup", "sv_tumor_pileup"}));
  ASSERT_TRUE(a.mapper);
  EXPECT_STREQ(a.mapper, "my-mapper");
  // No stage with the SV detector off, or with given alleles.
  for (const std::vector<std::string>& off :
       {std::vector<std::string>{"--disable_detector", "sv"}, std::vector<std::string>{"--given", "given.vcf.gz"}}) {
    SCOPED_TRACE(off[0]);
    if (off[0] == "--given") {
      write_file(dir->file("given.txt"), "##fileformat=VCFv4.2\n##contig=<ID=c1,length=3000>\n"
                                         "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
      ASSERT_EQ(run("bgzip -c '" + dir->file("given.txt") + "' > '" + dir->file("given.vcf.gz") + "' && tabix -f -p vcf '" +
                    dir->file("given.vcf.gz") + "'"),
                0);
      std::vector<std::string> o = off;
      o[1] = dir->file("given.vcf.gz");
      auto g = tolvane(o);
      EXPECT_FALSE(g->sv);
      EXPECT_TRUE(g->svStageArgs().callPath.empty());
    } else {
      auto g = tolvane(off);
      EXPECT_FALSE(g->sv);
      EXPECT_TRUE(g->svStageArgs().callPath.empty());
    }
  }
}

// The composite engine: after shard init its span is the union of its two
// engines' spans (the SV engine reads 150 before the shard, the small-variant
// engine 100); a solver run's engines read nothing.
TEST_F(TolvaneEngineTest, CompositeEngineSpan) {
  auto t = tolvane();
  ASSERT_TRUE(t->snv && t->sv);
  shard(1000, 2000);
  Tolvane::Engine e(ctx, t.get());
  ASSERT_TRUE(e.snv && e.sv);
  e.init();
  EXPECT_EQ(e.snv->regionStart, 900u);
  EXPECT_EQ(e.sv->regionStart, 850u);
  EXPECT_EQ(e.regionStart, 850u);
  EXPECT_EQ(e.regionEnd, std::max(e.snv->regionEnd, e.sv->regionEnd));
  EXPECT_GE(e.regionEnd, 2700u);
  e.exec(1000, 2000);
  std::unique_ptr<Algo::Result> r(e.done());
  auto* res = dynamic_cast<Tolvane::Result*>(r.get());
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->snv);
  EXPECT_TRUE(res->sv);

  // The solver run: no engine below, an empty span.
  auto solver = tolvane({"--sv_solver", "--pre_output", dir->file("p.vcf.gz"), "--sv_data_tmp_output",
                         dir->file("d.vcf.gz"), "--sv_mate_tmp_output", dir->file("m.vcf.gz")});
  Tolvane::Engine se(ctx, solver.get());
  EXPECT_FALSE(se.snv);
  EXPECT_FALSE(se.sv);
  se.init();
  EXPECT_EQ(se.regionStart, se.regionEnd);
}

// Engines and detectors that log each call into a shared list before doing
// their own work; the detectors' merge logs whether it got its own result
// type and drops it.
template <class Base, class Owner>
class LoggingEngine : public Base {
 public:
  LoggingEngine(const AlgoContext& c, Owner* a, std::string tag, std::vector<std::string>* log)
      : Base(c, a), tag(std::move(tag)), log(log) {}
  void init() override {
    log->push_back(tag + " init");
    Base::init();
  }
  void exec(Locus b, Locus e) override {
    log->push_back(tag + " exec");
    Base::exec(b, e);
  }
  Algo::Result* done() override {
    log->push_back(tag + " done");
    return Base::done();
  }
  std::string tag;
  std::vector<std::string>* log;
};

template <class Algo_, class Own>
class LoggingDetector : public Algo_ {
 public:
  template <class... A>
  LoggingDetector(std::string tag, std::vector<std::string>* log, A&&... a)
      : Algo_(std::forward<A>(a)...), tag(std::move(tag)), log(log) {}
  Algo::Engine* newEngine(const AlgoContext& c) override {
    return new LoggingEngine<typename Algo_::Engine, Algo_>(c, this, tag, log);
  }
  void merge(const Shard&, Algo::Result* r) override {
    std::unique_ptr<Algo::Result> owned(r);
    log->push_back(tag + " merge" + (dynamic_cast<Own*>(r) ? "" : " (foreign result)"));
  }
  std::string tag;
  std::vector<std::string>* log;
};

// The composite engine reaches its two engines small-variant first at every
// step of a shard, and the composite merge hands each half of the shard's
// result to its own detector in the same order; a half the result lacks is
// skipped.
TEST_F(TolvaneEngineTest, SubEngineOrder) {
  auto t = tolvane();
  ASSERT_TRUE(t->snv && t->sv);
  std::vector<std::string> log;
  VAzuvuvivozaNovoBase::Setup s = t->setup;
  s.output = dir->file("order.vcf");
  s.kept_output.clear();
  t->snv = std::make_unique<LoggingDetector<VAzuvuvivozaNovo, VAzuvuvivozaNovoBase::Result>>(
      "snv", &log, ctx, "Tolvane", t->param, s);
  t->snv->syn = &t->syn;
  t->sv = std::make_unique<LoggingDetector<TNsv, TNsv::Result>>("sv", &log, ctx, "Tolvane", t->svParam,
                                                                t->svNames);
  shard(1000, 2000);
  std::unique_ptr<Algo::Result> r;
  {
    Tolvane::Engine e(ctx, t.get());
    ASSERT_TRUE(e.snv && e.sv);
    e.init();
    e.exec(1000, 1500);
    e.exec(1500, 2000);
    r.reset(e.done());
  }
  Shard sh = ctx.shard;
  t->merge(sh, r.release());
  EXPECT_EQ(log, (std::vector<std::string>{"snv init", "sv init", "snv exec", "sv exec", "snv exec", "sv exec",
                                           "snv done", "sv done", "snv merge", "sv merge"}));

  // A result holding only its SV half reaches only the SV detector.
  log.clear();
  auto half = std::make_unique<Tolvane::Result>();
  half->sv = new TNsv::Result;
  t->merge(sh, half.release());
  EXPECT_EQ(log, std::vector<std::string>{"sv merge"});
}

// One shard's life cycle of an engine of algo over [start, end): its result.
template <class E, class A>
std::unique_ptr<Algo::Result> runShard(const AlgoContext& ctx, A* algo, Locus start, Locus end) {
  E e(ctx, algo);
  e.init();
  e.exec(start, end);
  return std::unique_ptr<Algo::Result>(e.done());
}

// A shard without regions: an empty VCF part, and no area-info or haplotype
// BAM part without those outputs.
TEST_F(TolvaneEngineTest, ShardWithoutRegions) {
  shard(2000, 2500);
  auto detector = novo();
  detector->init();
  auto r = runShard<VAzuvuvivozaNovo::Engine>(ctx, detector.get(), 2000, 2500);
  auto* res = dynamic_cast<VAzuvuvivozaNovoBase::Result*>(r.get());
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->areaInfoPart.empty());
  EXPECT_TRUE(res->bamPart.empty());
  ASSERT_TRUE(res->vcPart);
  ASSERT_FALSE(res->vcPart->tempPath.empty());
  int st = 0;
  const std::string body = testutil::run_output("grep -v '^#' '" + res->vcPart->tempPath + "' || true", &st);
  EXPECT_EQ(body, "");

  // With both outputs, the shard's result names its two parts, which the
  // engine wrote.
  auto both = novo("both.vcf", "area.txt", "hap.bam");
  both->init();
  auto rb = runShard<VAzuvuvivozaNovo::Engine>(ctx, both.get(), 2000, 2500);
  auto* resb = dynamic_cast<VAzuvuvivozaNovoBase::Result*>(rb.get());
  ASSERT_TRUE(resb);
  EXPECT_FALSE(resb->areaInfoPart.empty());
  EXPECT_FALSE(resb->bamPart.empty());
  EXPECT_TRUE(testutil::file_exists(resb->areaInfoPart));
  EXPECT_TRUE(testutil::file_exists(resb->bamPart));

  auto t2 = tolvane2();
  t2->init();
  auto r2 = runShard<Tolvane2::Engine>(ctx, t2.get(), 2000, 2500);
  auto* res2 = dynamic_cast<Tolvane2::Result*>(r2.get());
  ASSERT_TRUE(res2);
  EXPECT_TRUE(res2->bamPart.empty());
  EXPECT_EQ(res2->callable, 0u);  // no locus of depth 10
}

}  // namespace
