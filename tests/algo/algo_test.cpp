// Algorithm base classes: the constructor protocol of an algorithm, the
// registry and its help listing, the run-mode check, engines and the naming
// of temporary files.
#include "algo/algo/Algo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "readdata/interval.h"
#include "support/test_util.h"

namespace {

// A small algorithm following the constructor protocol of every algorithm.
class ProbeAlgo : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    using Algo::Engine::Engine;
    void exec(Locus start, Locus end) override { steps++; }
    Algo::Result* done() override { return new Algo::Result; }
    int steps = 0;
  };

  // argv[0] is the algorithm's name; it goes to the base class and prefixes the error texts. Help
  // mode prints the usage and returns before parsing, so it needs no output argument, while a
  // normal run must supply exactly one.
  ProbeAlgo(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    // An entry without a short letter makes parse return 0, and the null name ends the table. The
    // null help text keeps secret out of the usage output, though parse still accepts it.
    static const OptionSet::Entry table[] = {
        {"alpha", 1, 'a', "Alpha value"},
        {"flag", 0, 0, "A switch"},
        {"secret", 0, 0, nullptr},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet opts;
    opts.addTable(table);
    if (ctx.mode == Help) {
      fprintf(stderr, "Usage for %s:\n  driver [driver_options] --algo %s [algo_options] output\n\n", argv[0],
              argv[0]);
      opts.usage(stderr, "Options for %s:\n", argv[0]);
      modes |= 1 << Help;
      return;
    }
    int c, idx;
    // parse returns the short letter if the option has one, so -a and --alpha share a branch;
    // otherwise it returns 0 and idx tells which entry matched. At the end it returns -1 and
    // optind stands at the first plain argument. A bad option, or -a without its value, ends in
    // the throw.
    while ((c = opts.parse(argc, argv, &idx)) != -1) {
      if (c == 'a') alpha = optarg;
      else if (c == 0 && !strcmp(opts.getEntries()[idx].name, "flag")) flag = true;
      else if (c == 0 && !strcmp(opts.getEntries()[idx].name, "secret")) secret = true;
      else throw InvalidArgument(name + ": unknown option");
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    // For out1 --flag out2, argc is 4 and optind ends at 2, because options are moved ahead of
    // plain arguments; two outputs remain and this throws. With --flag alone both are 2, which the
    // line above reports.
    if (argc - optind > 1) throw InvalidArgument(name + ": extra argument after output");
    output = argv[optind];
    // The base constructor has already set bit 0, so modes becomes 1 | 2 = 3.
    modes |= 1 << ShardedTraversal;
  }
  // merge owns the result that done allocated, so callers must not touch it afterwards. A null
  // result is fine because delete ignores it.
  void merge(const Shard&, Algo::Result* r) override { delete r; }
  Algo::Engine* newEngine(const AlgoContext& c) override { return new Engine(c, this); }
  bool ignoreNoCoor() const override { return ignoreUnmapped; }

  std::string alpha, output;
  bool flag = false, secret = false, ignoreUnmapped = true;
};

// Behaves like ProbeAlgo but has its own dynamic type, so a test can tell which of two builders
// made an object.
class OtherAlgo : public ProbeAlgo {
 public:
  using ProbeAlgo::ProbeAlgo;
};

TemplateAlgoBuilder<ProbeAlgo> probeBuilder("ProbeAlgo");
TemplateAlgoBuilder<ProbeAlgo> hiddenBuilder("HiddenProbe", "__INTERNAL__");
TemplateAlgoBuilder<ProbeAlgo> tagBuilder("TaggedProbe", "visible");

// Builds an algorithm through the registry as main does.
Algo* create(const AlgoContext& ctx, std::vector<std::string> args) {
  // args is taken by value, so its strings are writable and belong to this call. An algorithm must
  // copy what it wants to keep, as ProbeAlgo does by assigning to std::string.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  AlgoBuilder* b = findAlgoBuilder(args[0]);
  if (!b) return nullptr;
  return b->create(ctx, static_cast<int>(args.size()), argv.data());
}

std::string helpOutput(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  // words[0] takes the place of the word after --help: alone it asks for the listing, and further
  // words ask for the usage of those algorithms.
  printAlgoHelp(static_cast<int>(words.size()), argv.data());
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(AlgoConstruction, OptionsAndOutput) {
  AlgoContext ctx;
  // The output stands before the options, so parsing has to go on past a plain argument. ctx is
  // declared first because the algorithm keeps its address and must be destroyed before it.
  std::unique_ptr<Algo> a(create(ctx, {"ProbeAlgo", "out.vcf", "-a", "1", "--flag", "--secret"}));
  auto* p = dynamic_cast<ProbeAlgo*>(a.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "ProbeAlgo");
  EXPECT_EQ(p->alpha, "1");
  EXPECT_TRUE(p->flag);
  EXPECT_TRUE(p->secret);
  EXPECT_EQ(p->output, "out.vcf");
  EXPECT_EQ(p->modes, 3);
  EXPECT_EQ(p->ctx, &ctx);
  EXPECT_TRUE(p->modelPath.empty() && p->modelId.empty() && p->modelParams.empty() && p->modelArgv.empty());
}

TEST(AlgoConstruction, ErrorsCarryTheName) {
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"ProbeAlgo", "--bogus", "out"}, "ProbeAlgo: unknown option"},
      {{"ProbeAlgo", "out", "-a"}, "ProbeAlgo: unknown option"},
      {{"ProbeAlgo", "-z", "out"}, "ProbeAlgo: unknown option"},
      {{"ProbeAlgo", "--flag"}, "ProbeAlgo: missing output file"},
      {{"ProbeAlgo"}, "ProbeAlgo: missing output file"},
      {{"ProbeAlgo", "out1", "--flag", "out2"}, "ProbeAlgo: extra argument after output"},
      {{"TaggedProbe", "a", "b", "c"}, "TaggedProbe: extra argument after output"},
  };
  AlgoContext ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    testing::internal::CaptureStderr();
    try {
      delete create(ctx, c.args);
      ADD_FAILURE() << "no exception";
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
    testing::internal::GetCapturedStderr();
  }
}

TEST(AlgoRegistry, ExactLookupAndOrder) {
  EXPECT_EQ(findAlgoBuilder("ProbeAlgo"), &probeBuilder);
  EXPECT_EQ(findAlgoBuilder("HiddenProbe"), &hiddenBuilder);
  for (const char* miss : {"probealgo", "Probe", "ProbeAlgo ", "ProbeAlgoX", ""}) EXPECT_EQ(findAlgoBuilder(miss), nullptr) << miss;

  // Registered as b, B, AB, A but listed by byte value, where capitals precede small letters and a
  // prefix precedes the longer name.
  TemplateAlgoBuilder<ProbeAlgo> b1("b"), b2("B"), b3("AB"), b4("A");
  std::vector<std::string> names;
  for (const auto& [n, b] : algoRegistry()) names.push_back(n);
  std::vector<std::string> want = {"A", "AB", "B", "b"};
  std::vector<std::string> seen;
  for (auto& n : names)
    if (n == "A" || n == "AB" || n == "B" || n == "b") seen.push_back(n);
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(AlgoRegistry, LaterRegistrationWins) {
  AlgoContext ctx;
  {
    TemplateAlgoBuilder<ProbeAlgo> first("Twice");
    TemplateAlgoBuilder<OtherAlgo> second("Twice");
    EXPECT_EQ(findAlgoBuilder("Twice"), &second);
    std::unique_ptr<Algo> a(create(ctx, {"Twice", "out"}));
    EXPECT_NE(dynamic_cast<OtherAlgo*>(a.get()), nullptr);
  }
  // The scope destroys second before first. Once both are gone, the name must not lead to a
  // builder that no longer exists.
  EXPECT_EQ(findAlgoBuilder("Twice"), nullptr);
}

TEST(AlgoRegistry, ListedFollowsTag) {
  EXPECT_TRUE(probeBuilder.listed());
  EXPECT_TRUE(tagBuilder.listed());
  EXPECT_FALSE(hiddenBuilder.listed());
  // A leading underscore is enough to hide a builder; an empty tag or a plain word such as visible
  // leaves it listed.
  TemplateAlgoBuilder<ProbeAlgo> under("U", "_x");
  EXPECT_FALSE(under.listed());
  EXPECT_EQ(hiddenBuilder.tag, "__INTERNAL__");
  EXPECT_EQ(probeBuilder.tag, "");
}

TEST(AlgoHelp, ListingShowsListedAlgorithms) {
  std::string out = helpOutput({"algo"});
  const std::string head = "\nAvailable algos:\n";
  const std::string tail = "\nFor specific algo help information, type\n  driver --help algo algo_name\n";
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  // Guards the subtractions below: on shorter text the unsigned sizes would wrap round and substr
  // would throw.
  ASSERT_GE(out.size(), head.size() + tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  std::string body = out.substr(head.size(), out.size() - head.size() - tail.size());
  EXPECT_NE(body.find("  ProbeAlgo\n"), std::string::npos);
  EXPECT_NE(body.find("  TaggedProbe\n"), std::string::npos);
  EXPECT_EQ(body.find("HiddenProbe"), std::string::npos);
  EXPECT_LT(body.find("  ProbeAlgo\n"), body.find("  TaggedProbe\n"));
}

TEST(AlgoHelp, UsageByNameIncludingHiddenAndUnknown) {
  // The unknown name in the middle must yield its one line and not stop the next name. HiddenProbe
  // still gets its usage, since hiding applies to the listing.
  std::string out = helpOutput({"algo", "HiddenProbe", "NoSuchAlgo", "ProbeAlgo"});
  const char* want =
      "Usage for HiddenProbe:\n"
      "  driver [driver_options] --algo HiddenProbe [algo_options] output\n"
      "\n"
      "Options for HiddenProbe:\n"
      "  -a, --alpha           Alpha value\n"
      "      --flag            A switch\n"
      "Unknown algo NoSuchAlgo\n"
      "Usage for ProbeAlgo:\n"
      "  driver [driver_options] --algo ProbeAlgo [algo_options] output\n"
      "\n"
      "Options for ProbeAlgo:\n"
      "  -a, --alpha           Alpha value\n"
      "      --flag            A switch\n";
  EXPECT_EQ(out, want);
}

TEST(AlgoInit, RunModeCheck) {
  struct Case {
    int32_t mode;
    // Overwrites modes, where bit n allows mode n. A mask of 6 is binary 110: it allows modes 1
    // and 2 but not Traversal, which is 0. Mode 5 passes with 0x20, and Help, mode 31, with the
    // top bit. Mode -1 fails even with all bits set, since it names no bit.
    int32_t mask;
    const char* msg;  // null: accepted
  } cases[] = {
      {Traversal, 1, nullptr},
      {ShardedTraversal, 1, "Algo ProbeAlgo does not support sharded traversal mode"},
      {NonTraversal, 1, "Algo ProbeAlgo does not support non-traversal mode"},
      {Traversal, 6, "Algo ProbeAlgo does not support traversal mode"},
      {ShardedTraversal, 3, nullptr},
      {NonTraversal, 4, nullptr},
      {Help, 7, "Algo ProbeAlgo unknown mode 31"},
      {Help, static_cast<int32_t>(0x80000001u), nullptr},
      {5, 1, "Algo ProbeAlgo unknown mode 5"},
      {5, 0x20, nullptr},
      {-1, -1, "Algo ProbeAlgo unknown mode -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.mask);
    AlgoContext ctx;
    // Built in the default mode and switched afterwards, because help mode would print the usage
    // and return early. init sees the change through the algorithm's pointer to ctx.
    std::unique_ptr<Algo> a(create(ctx, {"ProbeAlgo", "out"}));
    a->modes = c.mask;
    ctx.mode = c.mode;
    if (!c.msg) {
      EXPECT_NO_THROW(a->init());
      continue;
    }
    try {
      a->init();
      ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
}

TEST(AlgoEngine, DefaultsAndRegion) {
  AlgoContext ctx;
  std::unique_ptr<Algo> a(create(ctx, {"ProbeAlgo", "out"}));
  AlgoContext wctx = ctx;
  wctx.shard = {"chr1", 1000, 2000, 3, 7, nullptr};
  Algo::Engine* e = a->newEngine(wctx);
  EXPECT_EQ(e->ctx, &wctx);
  EXPECT_EQ(e->algo, a.get());
  // The engine has its context from construction on, but copies the region bounds out of the shard
  // in init; until then they are zero.
  EXPECT_EQ(e->regionStart, 0u);
  EXPECT_EQ(e->regionEnd, 0u);
  e->init();
  EXPECT_EQ(e->regionStart, 1000u);
  EXPECT_EQ(e->regionEnd, 2000u);
  e->exec(1000, 2000);
  Algo::Result* r = e->done();
  EXPECT_EQ(r->estimatedSize(), 1024);
  a->merge(wctx.shard, r);
  a->merge(wctx.shard, nullptr);

  std::map<std::string, std::vector<std::string>> stats;
  a->report(stats);
  EXPECT_TRUE(stats.empty());
  EXPECT_TRUE(a->loadModel("{}"));
  EXPECT_TRUE(a->ignoreNoCoor());

  // An algorithm that takes unmapped reads gets the default no-op.
  static_cast<ProbeAlgo*>(a.get())->ignoreUnmapped = false;
  e->exec_no_coor();
  a->deleteEngine(e);
  a->deleteEngine(nullptr);
}

TEST(AlgoEngine, StepLowerBoundCountsEachReadOnce) {
  AlgoContext ctx;
  std::unique_ptr<Algo> a(create(ctx, {"ProbeAlgo", "out"}));
  // The flat intervals of a run: two on chr1 (the second names its contig
  // through another copy of the text), one on chr2.
  static char chr1b[] = "chr1";
  // A shard carries its index and a pointer to its own interval, so the previous interval can be
  // reached just as the element before it. The array must therefore stay contiguous and in run
  // order.
  const Interval flat[] = {{"chr1", 100, 200}, {chr1b, 300, 400}, {"chr2", 0, 50}};
  struct Case {
    int group;
    Locus start;
    Locus lower;
  };
  // For {1, 300, 200} the step begins where its interval begins, so the bound falls back to the
  // end of flat[0], 200, as both lie on chr1. At 350 the step is inside the interval and keeps its
  // own start. Comparing contigs by address instead of text would give 0 for 300.
  const Case cases[] = {
      {0, 100, 0},    // first interval of the run: from 0
      {0, 150, 150},  // later steps: their own start
      {1, 300, 200},  // after an interval of the same contig: from its end
      {1, 350, 350},
      {2, 0, 0},      // after an interval of another contig: from 0
  };
  for (const Case& c : cases) {
    AlgoContext wctx = ctx;
    wctx.shard = {flat[c.group].contig, flat[c.group].start, flat[c.group].end, c.group, 0, &flat[c.group]};
    std::unique_ptr<Algo::Engine> e(a->newEngine(wctx));
    EXPECT_EQ(e->stepLowerBound(c.start), c.lower) << c.group << " " << c.start;
  }
  // Without a source interval (the reads without coordinates): the start.
  AlgoContext wctx = ctx;
  wctx.shard = {"NO_COOR", 0, 1, 0, 0, nullptr};
  std::unique_ptr<Algo::Engine> e(a->newEngine(wctx));
  EXPECT_EQ(e->stepLowerBound(0), 0u);
  EXPECT_EQ(e->stepLowerBound(7), 7u);
}

TEST(AlgoEngineDeathTest, UnmappedBatchForAlgorithmThatIgnoresThem) {
  AlgoContext ctx;
  std::unique_ptr<Algo> a(create(ctx, {"ProbeAlgo", "out"}));
  std::unique_ptr<Algo::Engine> e(a->newEngine(ctx));
  // The probe ignores unmapped reads by default, so the inherited exec_no_coor hits its assertion.
  // That ends the process, which is why the call runs in a child.
  EXPECT_DEATH(e->exec_no_coor(), "!algo.ignoreNoCoor\\(\\)");
}

// ---- temporary files ----

namespace {

// tempfile must create the file, not just choose a name. 0600 means read and write for the owner
// and nothing for anyone else.
bool isEmptyPrivateFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 0777) == 0600;
}

// Checks name = prefix + six unique characters + suffix.
void expectName(const std::string& name, const std::string& prefix, const std::string& suffix) {
  // Must hold before the substr calls, which throw on an offset past the end. A failure returns
  // from this helper, but the calling test goes on.
  ASSERT_EQ(name.size(), prefix.size() + 6 + suffix.size()) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
  EXPECT_NE(name.substr(prefix.size(), 6), "XXXXXX") << name;
  EXPECT_EQ(name.substr(prefix.size(), 6).find('/'), std::string::npos) << name;
}

}  // namespace

TEST(AlgoTempfile, NamesInTheDirectory) {
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  struct Case {
    std::string path;
    // Length of the ending to keep after the unique part. calls.vcf.gz has 12 characters: 7 splits
    // it into calls and .vcf.gz, 3 into calls.vcf and .gz. The value is limited to the name, so 10
    // on x.gz acts as 4, and -4 acts as 0.
    int slen;
    std::string prefix, suffix;
  } cases[] = {
      {"out/sample.bam", 0, d + "/sample.bam_", ""},
      {"sample.bam", 0, d + "/sample.bam_", ""},
      {"/abs/dir/calls.vcf.gz", 7, d + "/calls_", ".vcf.gz"},
      {"calls.vcf.gz", 3, d + "/calls.vcf_", ".gz"},
      {"a/b/.gz", 3, d + "/_", ".gz"},          // all suffix
      {"x.gz", 10, d + "/_", "x.gz"},           // suffix longer than the name
      {"dir/", 0, d + "/_", ""},                // no name at all
      {"n", -4, d + "/n_", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string f = Algo::tempfile(d, c.path, c.slen);
    expectName(f, c.prefix, c.suffix);
    EXPECT_TRUE(isEmptyPrivateFile(f));
    EXPECT_EQ(unlink(f.c_str()), 0);
  }
}

TEST(AlgoTempfile, UniqueAcrossThreads) {
  testutil::TempDir tmp;
  std::vector<std::vector<std::string>> got(3);
  std::vector<std::thread> th;
  for (int t = 0; t < 3; ++t)
    th.emplace_back([&, t] {
      // Each thread appends to its own vector, so no lock is needed.
      for (int i = 0; i < 30; ++i) got[t].push_back(Algo::tempfile(tmp.path(), "out.bam", 0));
    });
  for (auto& t : th) t.join();
  std::set<std::string> all;
  for (auto& v : got)
    for (auto& f : v) {
      all.insert(f);
      // Files are removed after all threads have finished. Removing them earlier would free their
      // names, and a repeated name would then be no error.
      unlink(f.c_str());
    }
  // 3 threads times 30 files; the set merges equal names, so one duplicate would leave 89.
  EXPECT_EQ(all.size(), 90u);
}

TEST(AlgoTempfile, MissingDirectoryThrows) {
  testutil::TempDir tmp;
  std::string dir = tmp.file("absent");
  try {
    Algo::tempfile(dir, "out/calls.vcf", 0);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find(dir), std::string::npos) << m;
    EXPECT_NE(m.find(strerror(ENOENT)), std::string::npos) << m;
  }
}

TEST(AlgoTempfile, WithoutDirectoryNeverReturnsThePath) {
  testutil::TempDir out;
  const std::string path = out.file("result.vcf.gz");
  std::string f = Algo::tempfile("", path, 7);
  EXPECT_NE(f, path);
  EXPECT_EQ(f.find(out.path()), std::string::npos) << f;
  EXPECT_TRUE(isEmptyPrivateFile(f));
  size_t slash = f.rfind('/');
  expectName(f.substr(slash + 1), "result_", ".vcf.gz");
  // Every such file lives in one private directory of the process.
  std::string g = Algo::tempfile("", "other", 0);
  EXPECT_EQ(g.substr(0, g.rfind('/')), f.substr(0, slash));
  struct stat st;
  ASSERT_EQ(stat(f.substr(0, slash).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_FALSE(testutil::file_exists(path));
  unlink(f.c_str());
  unlink(g.c_str());
}

TEST(AlgoTempfileDeathTest, PrivateDirectoryFailureThrows) {
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit a
  // private directory this process had already made, and setting TMPDIR would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the private directory is not made yet.
  EXPECT_EXIT(
      {
        setenv("TMPDIR", "/nonexistent-pelmorix-dir", 1);
        try {
          Algo::tempfile("", "out.bam", 0);
        } catch (const RuntimeError& e) {
          fprintf(stderr, "caught: %s", e.what());
          // Status 3 tells the caught error apart from 0, the exit of a call that did not throw.
          exit(3);
        }
        exit(0);
      },
      testing::ExitedWithCode(3), "caught: .*/nonexistent-pelmorix-dir: No such file or directory");
}

TEST(AlgoTempfile, EngineNamesCarryTheShardSerial) {
  testutil::TempDir tmp, other;
  AlgoContext ctx;
  ctx.tempDir = tmp.path();
  std::unique_ptr<Algo> a(create(ctx, {"ProbeAlgo", "out"}));
  AlgoContext wctx = ctx;
  wctx.tempDir = other.path();  // the engine's copy is not used for the directory
  wctx.shard.serial = 12;
  std::unique_ptr<Algo::Engine> e(a->newEngine(wctx));

  // The name is built from the base name, the shard serial and the unique part. The directory
  // comes from the algorithm's context, the serial from the engine's own.
  std::string f = e->tempfile("out/sample.bam", 0);
  expectName(f, tmp.path() + "/sample.bam_12_", "");
  EXPECT_TRUE(isEmptyPrivateFile(f));
  std::string g = e->tempfile("calls.vcf.gz", 7);
  expectName(g, tmp.path() + "/calls_12_", ".vcf.gz");
  // The engine points at wctx, so the new serial shows without making a new engine. Suffix length
  // 5 is cut to the 3 characters of .gz, which leaves an empty base name.
  wctx.shard.serial = -3;
  std::string h = e->tempfile(".gz", 5);
  expectName(h, tmp.path() + "/_-3_", ".gz");
  for (auto& p : {f, g, h}) EXPECT_EQ(unlink(p.c_str()), 0);
}
