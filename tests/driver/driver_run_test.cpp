// A run of driver end to end through driver_main with algorithms and read
// filters registered only in this program, the parsing of the global
// options into DriverOptions, the per-run temporary directory and the
// masking of secrets in command lines.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionSet.h"
#include "base/cmdline.h"
#include "base/coop.h"
#include "base/exception.h"
#include "driver/DriverOptions.h"
#include "driver/driver.h"
#include "base/startupswitches.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"
#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

// An algorithm that only works in init and done, printing what it sees.
class DriverProbe : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    using Algo::Engine::Engine;
    void exec(Locus, Locus) override {}
    Algo::Result* done() override { return nullptr; }
  };

  DriverProbe(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    static const OptionSet::Entry table[] = {
        {"no_passthru", 0, 0, "Refuse runs without traversal"},
        {"fail_done", 0, 0, "Throw from done()"},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet opts;
    opts.addTable(table);
    if (ctx.mode == Help) {
      fprintf(stderr, "Usage for %s:\n", argv[0]);
      opts.usage(stderr, "Options for %s:\n", argv[0]);
      modes |= 1 << Help;
      return;
    }
    bool passthru = true;
    int c, idx;
    while ((c = opts.parse(argc, argv, &idx)) != -1) {
      if (c == 0 && !strcmp(opts.getEntries()[idx].name, "no_passthru")) passthru = false;
      else if (c == 0 && !strcmp(opts.getEntries()[idx].name, "fail_done")) failDone = true;
      else throw InvalidArgument(name + ": unknown option");
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    output = argv[optind];
    if (passthru) modes |= 1 << NonTraversal;
  }
  void init() override {
    Algo::init();
    fprintf(stderr, "%s init output=%s reads=%d ref=%d threads=%zu\n", name.c_str(), output.c_str(),
            ctx->reads != nullptr, ctx->reference != nullptr, ctx->pool ? ctx->pool->workers.size() : 0);
    fprintf(stderr, "%s context cmdline: %s\n", name.c_str(), ctx->commandLine.c_str());
    fprintf(stderr, "%s tempdir: %s\n", name.c_str(), ctx->tempDir.c_str());
  }
  void done() override {
    if (failDone) throw RuntimeError(name + ": done failed");
    fprintf(stderr, "%s done\n", name.c_str());
  }
  void merge(const Shard&, Algo::Result* r) override { delete r; }
  Algo::Engine* newEngine(const AlgoContext& c) override { return new Engine(c, this); }
  void report(std::map<std::string, std::vector<std::string>>& stats) override { stats["probe"].push_back(output); }

  std::string output;
  bool failDone = false;
};
TemplateAlgoBuilder<DriverProbe> probeBuilder("DriverProbe");

// An algorithm that fails with an exception that is not one of the
// project's own, where "--at" says (init, exec, merge, done, or "task": a
// pool task that its engine submits in exec and waits for) and of the kind
// "--kind" says; its engines leave a part file in the run's temporary folder
// for every shard, as the variant callers do.
class ThrowProbe : public Algo {
 public:
  class Engine : public Algo::Engine {
   public:
    using Algo::Engine::Engine;
    ThrowProbe* tp() const { return static_cast<ThrowProbe*>(algo); }
    void exec(Locus, Locus) override {
      if (!made) parts.push_back(tempfile("probe.vcf", 4));
      made = true;
      if (tp()->at == "exec") tp()->raise();
      if (tp()->at == "task") {
        thread_coop* pool = ctx->pool;
        const ThrowProbe* probe = tp();
        std::vector<std::future<void>> futs;
        for (int i = 0; i < 4; ++i)
          futs.push_back(pool->submit([probe, i] {
            if (i == 2) probe->raise();
          }));
        wait_each(pool, futs);
      }
    }
    Algo::Result* done() override {
      made = false;
      return nullptr;
    }
    bool made = false;
    std::vector<std::string> parts;
  };

  ThrowProbe(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
    for (int i = 1; i + 1 < argc; i += 2) {
      if (!strcmp(argv[i], "--at")) at = argv[i + 1];
      else if (!strcmp(argv[i], "--kind")) kind = argv[i + 1];
    }
  }
  void raise() const {
    if (kind == "stoi") (void)std::stoi("seventeen");
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "json") (void)nlohmann::json(17).get<std::string>();
    if (kind == "int") throw 17;
    throw RuntimeError(err_msg("probe failed at %s\n", at.c_str()));
  }
  void init() override {
    Algo::init();
    if (at == "init") raise();
  }
  void done() override {
    if (at == "done") raise();
  }
  void merge(const Shard&, Algo::Result* r) override {
    delete r;
    if (at == "merge") raise();
  }
  Algo::Engine* newEngine(const AlgoContext& c) override { return new Engine(c, this); }

  std::string at, kind;
};
TemplateAlgoBuilder<ThrowProbe> throwBuilder("ThrowProbe");

// Read filters whose creation and setup the tests control.
class TestFilter : public ReadFilter {
 public:
  explicit TestFilter(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override { return read; }
  bool parseOptions(const char* options) override {
    this->options = options ? options : "(none)";
    return this->options != "reject";
  }
  bool setup(const ReadFileHeader*, FAHandle*, thread_coop*) override { return name != "TestFailSetup"; }
  ReadTransform* clone(FAHandle*) const override { return new TestFilter(*this); }
  static void printHelp(const char*) {}
  std::string options;
};
TemplateReadFilterBuilder<TestFilter> testFilterA("TestFilterA");
TemplateReadFilterBuilder<TestFilter> testFilterB("TestFilterB");
TemplateReadFilterBuilder<TestFilter> testFailSetup("TestFailSetup");

using drivertest::Outcome;

// driver_main in a child process run in dir, with PELMORIX_TMPDIR as given
// (unset for null) and a line on standard error when the process-end
// handlers run, which tells ordinary exits from the quick ones.
Outcome runMain(const std::string& dir, std::vector<std::string> args, const char* tmpEnv = nullptr) {
  return drivertest::runMain(dir, std::move(args), [tmpEnv] {
    if (tmpEnv) setenv("PELMORIX_TMPDIR", tmpEnv, 1);
    else unsetenv("PELMORIX_TMPDIR");
    atexit([] { fputs("[exit handlers ran]\n", stderr); });
  });
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class DriverRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::have_tool("samtools")) return;
    dir = new testutil::TempDir;
    std::string seq;
    for (int i = 0; i < 600; ++i) seq += "ACGT"[(i * 3 + i / 7) % 4];
    testutil::write_file(dir->file("ref.fa"), ">chr1\n" + seq + "\n");
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:600\n@RG\tID:g1\tSM:s1\n";
    for (int i = 0; i < 3; ++i)
      sam += "q" + std::to_string(i) + "\t0\tchr1\t" + std::to_string(50 * i + 1) + "\t60\t10M\t*\t0\t0\t" +
             seq.substr(50 * i, 10) + "\tIIIIIIIIII\tRG:Z:g1\n";
    testutil::write_file(dir->file("in.sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + dir->path() +
                            "' && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index in.bam"),
              0);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!dir) PELMORIX_TOOL_MISSING() << "samtools is needed for the fixtures";
  }
  static testutil::TempDir* dir;
};
testutil::TempDir* DriverRun::dir = nullptr;

TEST_F(DriverRun, PassthruRunsInitDoneAndReports) {
  testutil::TempDir tmp;
  Outcome o = runMain(dir->path(), {"--passthru", "-t", "2", "-r", "ref.fa", "-i", "in.bam", "--temp_dir", tmp.path(),
                                    "--algo", "DriverProbe", "out1", "--algo", "DriverProbe", "out2"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string& e = o.err;
  EXPECT_EQ(e.rfind("cmdline: driver --passthru -t 2 -r ref.fa -i in.bam --temp_dir " + tmp.path() +
                        " --algo DriverProbe out1 --algo DriverProbe out2\n",
                    0),
            0u)
      << e;
  EXPECT_TRUE(has(e, "DriverProbe init output=out1 reads=1 ref=1 threads=2\n")) << e;
  EXPECT_TRUE(has(e, "DriverProbe context cmdline: driver --passthru -t 2 -r ref.fa -i in.bam --temp_dir " +
                         tmp.path() + "\n"))
      << e;
  // Every init before any done, in command-line order.
  size_t init2 = e.find("DriverProbe init output=out2");
  size_t done1 = e.find("DriverProbe done");
  ASSERT_NE(init2, std::string::npos);
  ASSERT_NE(done1, std::string::npos);
  EXPECT_LT(init2, done1);
  EXPECT_NE(e.find("DriverProbe done", done1 + 1), std::string::npos);
  // The run report: input sizes, then the algorithms' statistics; no read
  // count and no interval line without traversal.
  struct stat st;
  ASSERT_EQ(stat((dir->path() + "/in.bam").c_str(), &st), 0);
  EXPECT_TRUE(has(e, "input file size: " + std::to_string(st.st_size) + "\nprobe: out1 out2\n")) << e;
  EXPECT_FALSE(has(e, "reads:"));
  EXPECT_FALSE(has(e, "contig: "));
  EXPECT_TRUE(has(e, "\ninit: 1 calls ")) << e;
  EXPECT_TRUE(has(e, "\ndone: 1 calls ")) << e;
  EXPECT_TRUE(has(e, "\noverall: ")) << e;
  // The per-run directory was made below temp_dir and removed at the end.
  size_t t = e.find("DriverProbe tempdir: " + tmp.path() + "/job");
  EXPECT_NE(t, std::string::npos) << e;
  EXPECT_EQ(testutil::run("test -z \"$(ls -A '" + tmp.path() + "')\""), 0);
}

// A closed output pipe is a write error (EPIPE), not a signal: the signal
// handlers of the run's clean-up must not take back the ignored SIGPIPE that
// remote inputs and piped outputs rely on.
TEST(DriverSignals, ClosedOutputPipeIsAWriteError) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(3);
    close(fds[0]);
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(4);
    char name[] = "driver";
    char* argv[] = {name, nullptr};
    int rc = driver_main(1, argv);  // sets the run's signal handling up, prints its usage (status 1)
    if (write(STDOUT_FILENO, "x", 1) >= 0) _exit(5);
    _exit(errno == EPIPE ? 40 + rc : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 41);
}

TEST_F(DriverRun, FailuresAndTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
    bool quick;  // once the pool runs, exits skip the process-end handlers
  };
  const Case cases[] = {
      // A mode the algorithm refuses is found by its init(): status 255.
      {{"--passthru", "--algo", "DriverProbe", "--no_passthru", "o"},
       "Algo DriverProbe does not support non-traversal mode\n", 255, true},
      {{"--passthru", "--algo", "DriverProbe", "--fail_done", "o"}, "DriverProbe: done failed\n", 255, true},
      // Constructor errors: status 1.
      {{"--passthru", "--algo", "DriverProbe", "--bogus", "o"}, "DriverProbe: unknown option\n", 1, false},
      {{"--passthru", "--algo", "DriverProbe"}, "DriverProbe: missing output file\n", 1, false},
      // Filters are set up once the pool runs; a failure still ends with 1.
      {{"--passthru", "-i", "in.bam", "--read_filter", "TestFailSetup", "--algo", "DriverProbe", "o"},
       "Failed to initialize some read filters\n", 1, true},
      {{"--read_filter", "TestFilterA,reject", "--algo", "DriverProbe", "o"},
       "Error: Invalid read filter string \"TestFilterA,reject\"\n", 1, false},
      {{"--passthru", "--temp_dir", "no/such/parent", "--algo", "DriverProbe", "o"},
       "Failed to create temporary directory no/such/parent/job", 1, false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Outcome o = runMain(dir->path(), c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(has(o.err, c.err)) << o.err;
    EXPECT_EQ(has(o.err, "[exit handlers ran]"), !c.quick) << o.err;
  }
}

// Whatever the exception and wherever it is thrown once the pool runs, the
// run ends with its one "Error: " line and status 255, never through the
// terminate handler, and its temporary folder is gone.
TEST_F(DriverRun, ForeignExceptionsEndTheRunCleanly) {
  struct Kind {
    const char* name;
    const char* line;
  };
  const Kind kinds[] = {
      {"stoi", "Error: stoi\n"},
      {"bad_alloc", "Error: out of memory\n"},
      {"json", "Error: [json.exception.type_error.302] type must be string, but is number\n"},
      {"int", "Error: unknown exception\n"},
      {"project", "Error: probe failed at "},
  };
  for (const char* at : {"init", "exec", "merge", "done"}) {
    for (const Kind& k : kinds) {
      {
        // Three walkers, so that several of them fail at once in exec.
        const char* threads = "3";
        SCOPED_TRACE(std::string(at) + " " + k.name);
        testutil::TempDir tmp;
        Outcome o = runMain(dir->path(), {"-t", threads, "-r", "ref.fa", "-i", "in.bam", "--temp_dir", tmp.path(),
                                          "--algo", "ThrowProbe", "--at", at, "--kind", k.name});
        EXPECT_EQ(o.status, 255) << o.err;
        const size_t first = o.err.find(k.line);
        EXPECT_NE(first, std::string::npos) << o.err;
        // One line, however many threads failed at once.
        EXPECT_EQ(o.err.find(k.line, first + 1), std::string::npos) << o.err;
        EXPECT_FALSE(has(o.err, "Uncaught exception")) << o.err;
        EXPECT_FALSE(has(o.err, "Signal ")) << o.err;
        EXPECT_TRUE(testutil::list_dir(tmp.path()).empty()) << testutil::list_dir(tmp.path()).front();
      }
    }
  }
}

// A pool task that throws, at 1 and 8 threads, beside an algorithm that
// writes an output: the run ends through its error path with status 255 and
// the one line, and leaves neither the output (nor its index or temporary
// form) nor anything in the temporary folder.
TEST_F(DriverRun, ThrowingPoolTaskEndsTheRunCleanly) {
  for (const char* threads : {"1", "8"}) {
    for (const char* kind : {"project", "bad_alloc"}) {
      SCOPED_TRACE(std::string(threads) + " " + kind);
      testutil::TempDir tmp, out;
      const std::string bam = out.file("out.bam");
      Outcome o = runMain(dir->path(), {"-t", threads, "-r", "ref.fa", "-i", "in.bam", "--temp_dir", tmp.path(),
                                        "--algo", "ReadWriter", bam, "--algo", "ThrowProbe", "--at", "task", "--kind",
                                        kind});
      EXPECT_EQ(o.status, 255) << o.err;
      const std::string line = std::string(kind) == "project" ? "Error: probe failed at task\n" : "Error: out of memory\n";
      const size_t first = o.err.find(line);
      EXPECT_NE(first, std::string::npos) << o.err;
      EXPECT_EQ(o.err.find(line, first + 1), std::string::npos) << o.err;
      EXPECT_FALSE(has(o.err, "Uncaught exception")) << o.err;
      EXPECT_FALSE(has(o.err, "Signal ")) << o.err;
      EXPECT_TRUE(testutil::list_dir(tmp.path()).empty()) << testutil::list_dir(tmp.path()).front();
      const std::vector<std::string> left = testutil::list_dir(out.path());
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }
}

TEST_F(DriverRun, TraversalRunReportsReadsAndIntervals) {
  Outcome o = runMain(dir->path(), {"-t", "1", "-r", "ref.fa", "-i", "in.bam", "--algo", "DriverProbe", "o"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.err, "DriverProbe init output=o reads=1 ref=1 threads=1\n")) << o.err;
  // The indexed read count of the input; chr1 and the unmapped-read shard.
  EXPECT_TRUE(has(o.err, "probe: o\nreads: 3\ncontig: 2 intervals 600 bases\n")) << o.err;

  Outcome bare = runMain(dir->path(), {"-t", "1", "-r", "ref.fa", "--algo", "DriverProbe", "o"});
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_FALSE(has(bare.err, "input file size")) << bare.err;
  EXPECT_TRUE(has(bare.err, "DriverProbe init output=o reads=0 ref=1 threads=1\n")) << bare.err;
  EXPECT_TRUE(has(bare.err, "probe: o\nreads: 0\ncontig: ")) << bare.err;
}

TEST_F(DriverRun, HelpModePrintsEachAlgorithmsUsage) {
  Outcome o = runMain(dir->path(), {"--help", "--algo", "DriverProbe", "--algo", "--algo", "Nope", "--algo",
                                    "DriverProbe"});
  // Every group's usage is printed; the empty group and the unknown algo fail the run.
  EXPECT_EQ(o.status, 1);
  const std::string usage =
      "Usage for DriverProbe:\nOptions for DriverProbe:\n"
      "      --no_passthru     Refuse runs without traversal\n"
      "      --fail_done       Throw from done()\n";
  EXPECT_EQ(o.err, usage + "\nMissing algo name\n\nUnknown algo Nope\n\n" + usage);

  Outcome topic = runMain(dir->path(), {"--help", "algo", "DriverProbe"});
  EXPECT_EQ(topic.status, 0);
  EXPECT_EQ(topic.err, usage + "[exit handlers ran]\n");  // a topic ends the process itself
  Outcome list = runMain(dir->path(), {"-h", "algo"});
  EXPECT_EQ(list.status, 0);
  EXPECT_TRUE(has(list.err, "\nAvailable algos:\n")) << list.err;
  EXPECT_TRUE(has(list.err, "  DriverProbe\n")) << list.err;
}

TEST_F(DriverRun, SecretsAreMaskedInTheCommandLines) {
  Outcome o = runMain(dir->path(), {"--passthru", "--cram_read_options", "src=https://ann:hunter2@host/r.fa",
                                    "--algo", "DriverProbe", "s3://bucket/o.bam?X-Amz-Signature=abc123&part=1"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(has(o.err, "hunter2")) << o.err;
  EXPECT_TRUE(has(o.err, "cmdline: driver --passthru --cram_read_options src=https://ann:***@host/r.fa --algo "
                         "DriverProbe s3://bucket/o.bam?X-Amz-Signature=***&part=***\n"))
      << o.err;
  EXPECT_TRUE(has(o.err, "context cmdline: driver --passthru --cram_read_options src=https://ann:***@host/r.fa\n"))
      << o.err;
}

// The provenance lines the algorithms write (@PG CL of their BAM outputs,
// the score-info header, metric files) mask the secrets of the algorithm's
// own arguments, not only of the driver's part.
TEST_F(DriverRun, AlgorithmProvenanceMasksItsOwnArguments) {
  testutil::TempDir out;
  // A signed location as a folder name: every output below it carries it.
  const std::string d = out.path() + "/p?X-Amz-Signature=sekrit";
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  const std::string score = d + "/score.txt.gz";
  struct Run {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  const Run runs[] = {
      {{"-i", "in.bam", "--algo", "LocusCollector", "--fun", "score_info", score}, {score}},
      {{"-r", "ref.fa", "-i", "in.bam", "--algo", "Dedup", "--score_info", score, "--metrics", d + "/m.txt",
        d + "/dedup.bam"},
       {d + "/m.txt", d + "/dedup.bam"}},
      {{"-r", "ref.fa", "-i", "in.bam", "--algo", "Realigner", d + "/realn.bam"}, {d + "/realn.bam"}},
      {{"-r", "ref.fa", "-i", "in.bam", "--algo", "RNASplitReadsAtJunction", d + "/split.bam"}, {d + "/split.bam"}},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.args[r.args.size() > 3 ? 3 : 0]);
    Outcome o = runMain(dir->path(), r.args);
    ASSERT_EQ(o.status, 0) << o.err;
    for (const std::string& f : r.outputs) {
      // Text as it is, BGZF through gzip.
      const std::string text = testutil::run_output("(gzip -dc < '" + f + "' 2>/dev/null || cat '" + f + "') | strings");
      EXPECT_TRUE(has(text, "X-Amz-Signature=***")) << f << "\n" << text.substr(0, 2000);
      EXPECT_FALSE(has(text, "sekrit")) << f;
    }
  }
}

TEST(RedactCommandLine, MasksPasswordsAndUrlQueryValuesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"driver -i s3://AKID:secret@bucket/key.bam", "driver -i s3://AKID:***@bucket/key.bam"},
      {"--input=http://u:p@h:8080/x", "--input=http://u:***@h:8080/x"},
      {"https://h/x.bam?X-Amz-Algorithm=A&X-Amz-Credential=AK%2F1&X-Amz-Signature=ff&x=1",
       "https://h/x.bam?X-Amz-Algorithm=***&X-Amz-Credential=***&X-Amz-Signature=***&x=***"},
      {"https://h/y?x-amz-security-token=tok#frag", "https://h/y?x-amz-security-token=***#frag"},
      {"oss://b/k?OSSAccessKeyId=id&Signature=s", "oss://b/k?OSSAccessKeyId=***&Signature=***"},
      {"http://h/a.bam?token=T1 --x a?signature=s&b=c", "http://h/a.bam?token=*** --x a?signature=***&b=c"},
      {"https://user@host/a https://host/p@x:y", "https://user@host/a https://host/p@x:y"},
      {"--opt a:b@c  -t 4", "--opt a:b@c  -t 4"},
      {"https://h/z?Signature=&k=v", "https://h/z?Signature=&k=***"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactCommandLine(in), want) << in;
}

// DriverOptions::parse on command lines that parse; each run starts over.
struct Parsed {
  explicit Parsed(std::vector<std::string> args) : words(std::move(args)) {
    words.insert(words.begin(), "driver");
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    set.addTable(driverOptionTable());
    DriverOptions::parse(opts, set, static_cast<int>(words.size()), argv.data());
  }
  std::vector<std::string> words;
  std::vector<char*> argv;
  OptionSet set;
  DriverOptions opts;
};

TEST(DriverOptionsParse, ValuesAndDefaults) {
  unsetenv("PELMORIX_TMPDIR");
  {
    Parsed p({});
    EXPECT_EQ(p.opts.mode, NonTraversal);  // neither input nor reference
    EXPECT_EQ(p.opts.threadCount, 1);
    EXPECT_EQ(p.opts.shardLength, 1000000u);
    EXPECT_EQ(p.opts.step, 1000u);
    EXPECT_EQ(p.opts.schedulerCapacity, 1000000u);
    EXPECT_EQ(p.opts.schedulerMemoryCapacity, 6442450944LL);
    EXPECT_EQ(p.opts.intraPolicy, IntraLast);
    EXPECT_EQ(p.opts.interPolicy, InterRandom);
    EXPECT_EQ(p.opts.tempDir, "");
    EXPECT_EQ(p.opts.commandLine, "driver");
  }
  {
    Parsed p({"-r", "ref.fa", "--scheduler_memory_capacity", "512m", "--traverse_param", "500000/250",
              "--traverse_group_ref_len", "0", "--inter_traverse_group_steal_policy", "LEAST",
              "--intra_traverse_group_steal_policy", "First", "--cram_read_options", "a=1,b=2",
              "--cram_read_options", "a=3", "--skip_no_coor", "--progress", "0"});
    EXPECT_EQ(p.opts.mode, Traversal);
    // One thread per processor the process may run on (nproc reads the
    // affinity mask too).
    EXPECT_EQ(p.opts.threadCount, std::stoi(testutil::run_output("nproc")));
    EXPECT_EQ(p.opts.schedulerMemoryCapacity, 536870912);
    EXPECT_EQ(p.opts.shardLength, 500000u);
    EXPECT_EQ(p.opts.step, 250u);
    EXPECT_EQ(p.opts.groupLength, 1);
    EXPECT_EQ(p.opts.interPolicy, InterLeast);
    EXPECT_EQ(p.opts.intraPolicy, IntraFirst);
    EXPECT_EQ(p.opts.cramReadOptionText(), "a=3,b=2");
    EXPECT_EQ(p.opts.skipNoCoor, 1);
    EXPECT_EQ(progressLevel, 0);
    EXPECT_EQ(p.opts.commandLine,
              "driver -r ref.fa --scheduler_memory_capacity 512m --traverse_param 500000/250 "
              "--traverse_group_ref_len 0 --inter_traverse_group_steal_policy LEAST "
              "--intra_traverse_group_steal_policy First --cram_read_options a=1,b=2 --cram_read_options a=3 "
              "--skip_no_coor --progress 0");
  }
  progressLevel = 1;
  {
    // (An unreadable traverse_param is refused: NumericOptions.)
    Parsed p({"--scheduler_memory_capacity", "4G", "-i", "a.bam", "--shard", "chr1:1-100", "--shard", "chr2"});
    EXPECT_EQ(p.opts.schedulerMemoryCapacity, 4294967296LL);
    EXPECT_EQ(p.opts.shardLength, 1000000u);
    EXPECT_EQ(p.opts.mode, ShardedTraversal);
    // The shard texts are read once the run's contigs are known.
    EXPECT_TRUE(p.opts.shardRegions.empty());
    const ContigNames names = {{"chr1", 0}, {"chr2", 1}};
    ASSERT_TRUE(p.opts.loadRegions(&names));
    ASSERT_EQ(p.opts.shardRegions.size(), 2u);
    EXPECT_EQ(p.opts.shardRegions["chr1"].at(0).end, 100u);
  }
  {
    Parsed p({"--scheduler_memory_capacity", "100", "--passthru", "-i", "a.bam"});
    EXPECT_EQ(p.opts.schedulerMemoryCapacity, 100);
    EXPECT_EQ(p.opts.mode, NonTraversal);
    EXPECT_EQ(p.opts.threadCount, 1);
  }
}

TEST(DriverOptionsParse, IntervalsArePaddedAndMerged) {
  Parsed p({"-r", "ref.fa", "--interval", "chr1:100-200", "--interval", "chr1:150-300,chr2:10-20",
            "--interval_padding", "10"});
  ASSERT_NE(p.opts.intervals, nullptr);
  const ContigNames names = {{"chr1", 0}, {"chr2", 1}};
  ASSERT_TRUE(p.opts.loadRegions(&names));
  IntervalMap m;
  p.opts.intervals->getIntervals(m);
  ASSERT_EQ(m["chr1"].size(), 1u);
  EXPECT_EQ(m["chr1"][0].start, 89u);
  EXPECT_EQ(m["chr1"][0].end, 310u);
  ASSERT_EQ(m["chr2"].size(), 1u);
  EXPECT_EQ(m["chr2"][0].start, 0u);  // widened, stopping at the contig start
  EXPECT_EQ(m["chr2"][0].end, 30u);
}

TEST(DriverOptionsParse, TemporaryDirectoryFromEnvironmentOrOption) {
  const std::string job = "/job" + std::to_string(getpid());
  setenv("PELMORIX_TMPDIR", "/scratch", 1);
  {
    Parsed p({});
    EXPECT_EQ(p.opts.tempDir, "/scratch" + job);
  }
  {
    Parsed p({"--temp_dir", "/tmp/work"});
    EXPECT_EQ(p.opts.tempDir, "/tmp/work" + job);
  }
  setenv("PELMORIX_TMPDIR", "", 1);
  {
    Parsed p({});
    EXPECT_EQ(p.opts.tempDir, "");
  }
  unsetenv("PELMORIX_TMPDIR");
}

TEST(DriverOptionsParse, FiltersKeepCommandLineOrder) {
  // A stand-in for the recalibration filter, registered here only.
  TemplateReadFilterBuilder<TestFilter> qualCal("QualCalFilter");
  Parsed p({"--read_filter", "TestFilterB,x=1", "-q", "t1.table", "--read_filter", "TestFilterA"});
  ASSERT_EQ(p.opts.readFilters.size(), 3u);
  std::vector<std::string> seen;
  for (ReadFilter* f : p.opts.readFilters)
    seen.push_back(f->name + "(" + static_cast<TestFilter*>(f)->options + ")");
  EXPECT_EQ(seen, (std::vector<std::string>{"TestFilterB(x=1)", "QualCalFilter(table=t1.table)", "TestFilterA((none))"}));
}

TEST(RunTempDir, EveryRunGetsAFreshPrivateFolder) {
  testutil::TempDir tmp;
  struct stat st;
  // Another run's folder of the same name (an equal process id in another
  // PID namespace or on another host) is never taken.
  const std::string stem = tmp.file("job1");
  ASSERT_EQ(mkdir(stem.c_str(), 0700), 0);
  std::string a, b;
  ASSERT_EQ(makeRunTempDir(stem, a), 0);
  ASSERT_EQ(makeRunTempDir(stem, b), 0);
  EXPECT_NE(a, b);
  for (const std::string& made : {a, b}) {
    EXPECT_EQ(made.rfind(stem + "_", 0), 0u) << made;
    EXPECT_EQ(made.size(), stem.size() + 7) << made;
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  std::string none = "unchanged";
  EXPECT_EQ(makeRunTempDir(tmp.file("no/such/job1"), none), ENOENT);
  EXPECT_EQ(none, "unchanged");
}

TEST(StartupSwitches, EnvironmentValues) {
  StartupSwitches d = readStartupSwitches([](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(d.consensusReadpairCheckN, 1);
  EXPECT_EQ(d.skipGroupIndex, 0);
  EXPECT_FALSE(d.hasModelLocusMinDepth);
  EXPECT_FALSE(d.debugTagMatch);
  EXPECT_EQ(d.gsTag, "XZ");
  StartupSwitches s = readStartupSwitches([](const char* name) -> const char* {
    if (!strcmp(name, "consensus_readpair_check_N")) return "3";
    if (!strcmp(name, "skip_group_index")) return "1";
    if (!strcmp(name, "model_locus_min_depth")) return "750";
    if (!strcmp(name, "debug_tag_match")) return "";  // set but empty counts as set
    if (!strcmp(name, "gs_tag")) return "GS";
    return nullptr;
  });
  EXPECT_EQ(s.consensusReadpairCheckN, 3);
  EXPECT_EQ(s.skipGroupIndex, 1);
  EXPECT_EQ(s.modelLocusMinDepth, "750");
  EXPECT_TRUE(s.debugTagMatch);
  EXPECT_FALSE(s.debugPolishSc);
  EXPECT_EQ(s.gsTag, "GS");
}

TEST(HelpTopics, FiveTopicsInNameOrder) {
  EXPECT_EQ(listHelpTopics(false), (std::vector<std::string>{"algo", "cram_read_options", "cram_write_options",
                                                             "read_filter", "read_flag_bits"}));
  helpTopics()["_secret"] = nullptr;
  EXPECT_EQ(listHelpTopics(false).size(), 5u);
  EXPECT_EQ(listHelpTopics(true).front(), "_secret");
  helpTopics().erase("_secret");
}

}  // namespace
