// driver --algo ReadWriter end to end on a generated, sorted and indexed BAM
// with unplaced and unmapped reads, judged by samtools: the records come out
// exactly as they went in at every thread count and schedule, our BAI agrees
// with one samtools builds, intervals and shards select the reads they own,
// and failures end with a message and a non-zero status.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/driver.h"
#include "driver_test_util.h"
#include "support/beyond_contig_set.h"
#include "support/test_util.h"

using testutil::TempDir;
using testutil::run;
using testutil::run_output;

namespace {

using drivertest::kDriver;

struct SimContig {
  std::string name;
  int len;
  std::string seq;
};

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A seeded data set: reference ref.fa (with .fai) and in.bam (sorted, with
// .bai): read pairs with soft clips, insertions and deletions, pairs with
// one unmapped mate placed beside the other, and unplaced pairs.
class Data {
 public:
  explicit Data(const std::string& dir, unsigned seed = 7) : dir(dir) {
    std::mt19937 rng(seed);
    contigs = {{"c1", 42000, ""}, {"c2", 17000, ""}, {"c3", 9000, ""}};
    std::string fa;
    for (SimContig& c : contigs) {
      c.seq.resize(c.len);
      for (char& ch : c.seq) ch = "ACGT"[rng() % 4];
      fa += ">" + c.name + "\n";
      for (int i = 0; i < c.len; i += 70) fa += c.seq.substr(i, 70) + "\n";
    }
    testutil::write_file(dir + "/ref.fa", fa);

    std::ostringstream sam;
    sam << "@HD\tVN:1.6\tSO:unsorted\n";
    for (const SimContig& c : contigs) sam << "@SQ\tSN:" << c.name << "\tLN:" << c.len << "\n";
    sam << "@RG\tID:rg1\tSM:sample\tPL:ILLUMINA\n@PG\tID:simulator\tPN:simulator\tVN:0.1\n";
    int serial = 0;
    for (int p = 0; p < 1500; ++p) {
      const SimContig& c = contigs[rng() % 3 == 0 ? rng() % 3 : 0];
      const std::string name = "p" + std::to_string(serial++);
      const int kind = rng() % 20;  // 0: unplaced pair, 1-2: one mate unmapped
      if (kind == 0) {
        for (int mate = 0; mate < 2; ++mate)
          sam << name << "\t" << (1 | 4 | 8 | (mate ? 128 : 64)) << "\t*\t0\t0\t*\t*\t0\t0\t" << bases(60, rng)
              << "\t" << quals(60, rng) << "\tRG:Z:rg1\n";
        continue;
      }
      const int len = 50 + rng() % 51;
      const int pos1 = 1 + rng() % (c.len - 600);
      const int pos2 = pos1 + rng() % 400;
      std::string cig1 = cigar(len, rng), cig2 = cigar(len, rng);
      std::string s1 = bases(len, rng), s2 = bases(len, rng);
      const int q1 = rng() % 61, q2 = rng() % 61;
      if (kind <= 2) {
        // Mapped first mate, unmapped second placed at its position.
        sam << name << "\t" << (1 | 8 | 64 | 32) << "\t" << c.name << "\t" << pos1 << "\t" << q1 << "\t" << cig1
            << "\t=\t" << pos1 << "\t0\t" << s1 << "\t" << quals(len, rng) << "\tRG:Z:rg1\tNM:i:" << rng() % 4
            << "\n";
        sam << name << "\t" << (1 | 4 | 128) << "\t" << c.name << "\t" << pos1 << "\t0\t*\t=\t" << pos1 << "\t0\t"
            << s2 << "\t" << quals(len, rng) << "\tRG:Z:rg1\n";
        continue;
      }
      const int tlen = pos2 + len - pos1;
      sam << name << "\t" << (1 | 2 | 32 | 64) << "\t" << c.name << "\t" << pos1 << "\t" << q1 << "\t" << cig1
          << "\t=\t" << pos2 << "\t" << tlen << "\t" << s1 << "\t" << quals(len, rng)
          << "\tRG:Z:rg1\tNM:i:" << rng() % 4 << "\tXF:f:" << (rng() % 1000) / 8.0 << "\n";
      sam << name << "\t" << (1 | 2 | 16 | 128) << "\t" << c.name << "\t" << pos2 << "\t" << q2 << "\t" << cig2
          << "\t=\t" << pos1 << "\t" << -tlen << "\t" << s2 << "\t" << quals(len, rng)
          << "\tRG:Z:rg1\tMD:Z:" << len << "\n";
    }
    testutil::write_file(dir + "/in.sam", sam.str());
    status = run("samtools faidx " + quote(dir + "/ref.fa") + " && samtools sort --no-PG -o " +
                 quote(dir + "/in.bam") + " " + quote(dir + "/in.sam") + " 2>/dev/null && samtools index " +
                 quote(dir + "/in.bam"));
  }

  std::string ref() const { return dir + "/ref.fa"; }
  std::string bam() const { return dir + "/in.bam"; }

  std::string dir;
  std::vector<SimContig> contigs;
  int status = -1;

 private:
  static std::string bases(int n, std::mt19937& rng) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGTN"[rng() % 41 == 0 ? 4 : rng() % 4];
    return s;
  }
  static std::string quals(int n, std::mt19937& rng) {
    std::string s(n, 'I');
    for (char& c : s) c = static_cast<char>('#' + rng() % 38);
    return s;
  }
  // A CIGAR over n query bases: soft clips, insertions and deletions.
  static std::string cigar(int n, std::mt19937& rng) {
    int lead = rng() % 6 == 0 ? 1 + rng() % 10 : 0;
    int tail = rng() % 6 == 0 ? 1 + rng() % 10 : 0;
    int ins = rng() % 5 == 0 ? 1 + rng() % 4 : 0;
    int del = rng() % 5 == 0 ? 1 + rng() % 6 : 0;
    int m = n - lead - tail - ins;
    int m1 = m / 2, m2 = m - m1;
    std::string c;
    if (lead) c += std::to_string(lead) + "S";
    c += std::to_string(m1) + "M";
    if (ins) c += std::to_string(ins) + "I";
    if (del) c += std::to_string(del) + "D";
    c += std::to_string(m2) + "M";
    if (tail) c += std::to_string(tail) + "S";
    return c;
  }
};

std::string records(const std::string& bam, const std::string& regions = "", int* st = nullptr) {
  return run_output("samtools view " + quote(bam) + " " + regions, st);
}

// Header with the @PG command lines blanked.
std::string headerWithoutCommandLines(const std::string& bam) {
  return run_output("samtools view --no-PG -H " + quote(bam) + " | sed 's/\tCL:[^\t]*//'");
}

// The BGZF blocks of a file after its first (the header's).
std::vector<std::string> dataBlocks(const std::string& path) {
  const std::string d = testutil::read_file(path);
  std::vector<std::string> blocks;
  for (size_t i = 0; i + 18 <= d.size();) {
    size_t size = (static_cast<unsigned char>(d[i + 16]) | static_cast<unsigned char>(d[i + 17]) << 8) + 1;
    blocks.push_back(d.substr(i, size));
    i += size;
  }
  if (!blocks.empty()) blocks.erase(blocks.begin());
  return blocks;
}

int driverRun(const std::string& args, std::string* err = nullptr, const std::string& errFile = "") {
  std::string cmd = kDriver + " " + args;
  if (err) {
    int st = run(cmd + " 2>" + quote(errFile));
    *err = testutil::read_file(errFile);
    return st;
  }
  return run(cmd + " 2>/dev/null");
}

class ReadWriterRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(data.status, 0); }
  TempDir dir;
  Data data{dir.path()};
};

TEST_F(ReadWriterRun, OutputEqualsInputAtEveryThreadCount) {
  const std::string input = records(data.bam());
  ASSERT_GT(std::count(input.begin(), input.end(), '\n'), 2900);
  std::string first;
  std::map<std::string, std::vector<std::string>> blocksByShards;
  struct Case {
    int threads;
    std::string shards, extra;
  };
  const Case cases[] = {
      {1, "1000000/1000", ""},
      {2, "4000/300", ""},
      {4, "4000/300", "--scheduler_capacity 1 --inter_traverse_group_steal_policy least"},
      {3, "4000/300", "--scheduler_memory_capacity 2k --inter_traverse_group_steal_policy most"},
      {4, "2500/1000", "--traverse_group_ref_len 8000 --intra_traverse_group_steal_policy random"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "-t " << c.threads << " " << c.shards << " " << c.extra);
    const std::string out = dir.file("out" + std::to_string(c.threads) + ".bam");
    std::string err;
    ASSERT_EQ(driverRun("-r " + quote(data.ref()) + " -i " + quote(data.bam()) + " -t " + std::to_string(c.threads) +
                            " --traverse_param " + c.shards + " " + c.extra + " --algo ReadWriter " + quote(out),
                        &err, dir.file("err.txt")),
              0)
        << err;
    EXPECT_NE(err.find("cmdline: "), std::string::npos);
    EXPECT_NE(err.find("progress 100%"), std::string::npos) << err;
    EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
    EXPECT_EQ(records(out), input);  // unmapped reads last, as in the input
    const std::string header = headerWithoutCommandLines(out);
    EXPECT_NE(header.find("@PG\tID:pelmorix-ReadWriter\tPN:pelmorix-ReadWriter\tPP:simulator\t"
                          "VN:pelmorix-vuridera-202503.02"),
              std::string::npos)
        << header;
    if (first.empty())
      first = header;
    else
      EXPECT_EQ(header, first);
    // With the same shards the compressed records are the same bytes.
    std::vector<std::string> blocks = dataBlocks(out);
    EXPECT_GT(blocks.size(), 1u);
    auto [it, fresh] = blocksByShards.emplace(c.shards, blocks);
    if (!fresh) { EXPECT_TRUE(it->second == blocks); }
  }
}

TEST_F(ReadWriterRun, OurIndexAgreesWithSamtools) {
  const std::string out = dir.file("out.bam"), copy = dir.file("copy.bam");
  ASSERT_EQ(driverRun("-r " + quote(data.ref()) + " -i " + quote(data.bam()) +
                      " -t 3 --traverse_param 5000/700 --algo ReadWriter " + quote(out)),
            0);
  ASSERT_EQ(run("cp " + quote(out) + " " + quote(copy) + " && samtools index " + quote(copy)), 0);
  EXPECT_EQ(run_output("samtools idxstats " + quote(out)), run_output("samtools idxstats " + quote(copy)));
  std::mt19937 rng(11);
  for (int i = 0; i < 40; ++i) {
    const SimContig& c = data.contigs[rng() % 3];
    int a = 1 + rng() % c.len, b = std::min(c.len, a + static_cast<int>(rng() % 3000));
    std::string region = c.name + ":" + std::to_string(a) + "-" + std::to_string(b);
    EXPECT_EQ(run_output("samtools view -c " + quote(out) + " " + region),
              run_output("samtools view -c " + quote(copy) + " " + region))
        << region;
  }
  EXPECT_EQ(run_output("samtools view -c " + quote(out) + " '*'"), run_output("samtools view -c " + quote(copy) + " '*'"));
}

TEST_F(ReadWriterRun, IntervalsSelectTheReadsOverlappingThem) {
  struct Case {
    std::string options;
    std::string regions;  // what samtools is asked for the same reads
  };
  const Case cases[] = {
      {"--interval c1:10001-15000 --interval_padding 100", "c1:9901-15100"},
      {"--interval c1:1001-2000,c1:2301-4000,c2:501-3000", "-M c1:1001-2000 c1:2301-4000 c2:501-3000"},
      {"--interval c3", "c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = dir.file("iv.bam");
    ASSERT_EQ(driverRun("-r " + quote(data.ref()) + " -i " + quote(data.bam()) + " -t 2 --traverse_param 700/100 " +
                        c.options + " --algo ReadWriter " + quote(out)),
              0);
    int st = 0;
    const std::string expect = records(data.bam(), c.regions, &st);
    ASSERT_EQ(st, 0);
    EXPECT_GT(expect.size(), 0u);
    EXPECT_EQ(records(out), expect);
    EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
  }
}

TEST_F(ReadWriterRun, ShardedPiecesJoinIntoTheWholeInput) {
  const std::string a = dir.file("a.bam"), b = dir.file("b.bam");
  const std::string ref = "-r " + quote(data.ref()), in = " -i " + quote(data.bam()) + " -t 2";
  ASSERT_EQ(driverRun(ref + " --shard c1:1-20000" + in + " --algo ReadWriter " + quote(a)), 0);
  ASSERT_EQ(driverRun(ref + " --shard c1:20001-42000 --shard=c2" + in + " --shard c3 --shard NO_COOR --algo ReadWriter " +
                      quote(b)),
            0);
  EXPECT_EQ(run_output("samtools cat " + quote(a) + " " + quote(b) + " | samtools view -"), records(data.bam()));
  const std::string header = run_output("samtools view --no-PG -H " + quote(a));
  EXPECT_NE(header.find("\tCL:" + kDriver + " -r " + data.ref() + " -i " + data.bam() +
                        " -t 2 --algo ReadWriter PELMORIX_SHARDED_BAM_OUTPUT\t"),
            std::string::npos)
      << header;
  // Reads starting in the first piece only, none of those after it.
  int st = 0;
  EXPECT_EQ(records(a), run_output("samtools view " + quote(data.bam()) + " c1:1-20000 | awk '$4 <= 20000'", &st));
}

TEST_F(ReadWriterRun, OutputFiltersDropReadsAndKeepTheOrder) {
  const std::string out = dir.file("f.bam");
  ASSERT_EQ(driverRun("-r " + quote(data.ref()) + " -i " + quote(data.bam()) +
                      " -t 2 --algo ReadWriter --output_mapq_filter min_map_qual=30 " + quote(out)),
            0);
  EXPECT_EQ(records(out), run_output("samtools view " + quote(data.bam()) + " | awk -F '\\t' '$5 >= 30'"));
}

TEST_F(ReadWriterRun, FailuresAreReportedWithANonZeroStatus) {
  std::string err;
  const std::string base = "-r " + quote(data.ref()) + " -i ";
  // Output directory that does not exist.
  int st = driverRun(base + quote(data.bam()) + " --algo ReadWriter " + quote(dir.file("missing/out.bam")), &err,
                     dir.file("err.txt"));
  EXPECT_NE(st, 0);
  EXPECT_NE(err.find(dir.file("missing/out.bam")), std::string::npos) << err;

  // CRAM output without a reference.
  st = driverRun("-i " + quote(data.bam()) + " --algo ReadWriter " + quote(dir.file("out.cram")), &err,
                 dir.file("err.txt"));
  EXPECT_NE(st, 0);
  EXPECT_NE(err.find("cram needs reference"), std::string::npos) << err;
  EXPECT_FALSE(testutil::file_exists(dir.file("out.cram")));

  // A device that takes no data: the failure surfaces as an error.
  if (testutil::file_exists("/dev/full")) {
    st = driverRun(base + quote(data.bam()) + " -t 2 --algo ReadWriter /dev/full", &err, dir.file("err.txt"));
    EXPECT_EQ(st, 255);
    EXPECT_NE(err.find("/dev/full"), std::string::npos) << err;
  }

  // A truncated input: its index still names blocks that are gone.
  const std::string cut = dir.file("cut.bam"), out = dir.file("cut_out.bam");
  struct stat sb;
  ASSERT_EQ(stat(data.bam().c_str(), &sb), 0);
  ASSERT_EQ(run("head -c " + std::to_string(sb.st_size / 2) + " " + quote(data.bam()) + " > " + quote(cut) +
                " && cp " + quote(data.bam() + ".bai") + " " + quote(cut + ".bai")),
            0);
  st = driverRun(base + quote(cut) + " -t 2 --algo ReadWriter " + quote(out), &err, dir.file("err.txt"));
  EXPECT_NE(st, 0);
  EXPECT_FALSE(err.empty());
  // Nothing that looks like a finished output is left behind.
  EXPECT_NE(run("samtools quickcheck " + quote(out) + " 2>/dev/null"), 0);
}

using testutil::list_dir;

bool hasTemporaryOutput(const std::string& dir, const std::string& name) {
  for (const std::string& n : list_dir(dir))
    if (n.rfind("." + name + ".", 0) == 0) return true;
  return false;
}

// Runs the driver with args (split at spaces), standard error to errFile;
// with sig, sends it once the run's temporary output exists. Returns the
// wait status.
int runAndSignal(const std::string& args, const std::string& errFile, int sig, const std::string& outDir,
                 const std::string& outName) {
  std::vector<std::string> words{kDriver};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(121);
    execv(argv[0], argv.data());
    _exit(122);
  }
  int st = 0;
  if (sig) {
    for (int i = 0; i < 200000 && waitpid(pid, &st, WNOHANG) == 0; ++i) {
      if (hasTemporaryOutput(outDir, outName)) {
        kill(pid, sig);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  waitpid(pid, &st, 0);
  return st;
}

// Runs that fail, by every way out, leave no output under its name (an older
// file stays byte for byte), no temporary output beside it and no temporary
// directory; the next good run writes the output and its index together.
TEST_F(ReadWriterRun, FailedRunsLeaveNoOutputBehind) {
  const std::string outDir = dir.file("o"), tmp = dir.file("tmp"), out = outDir + "/out.bam";
  ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  // Enough reads that a signal lands while the output is being written.
  const std::string big = dir.file("big.bam");
  std::string copies;
  for (int i = 0; i < 40; ++i) copies += " " + quote(data.bam());
  ASSERT_EQ(run("samtools merge -f --no-PG -o " + quote(big) + copies + " && samtools index " + quote(big)), 0);
  const std::string cut = dir.file("cut.bam");
  struct stat sb;
  ASSERT_EQ(stat(big.c_str(), &sb), 0);
  ASSERT_EQ(run("head -c " + std::to_string(sb.st_size / 2) + " " + quote(big) + " > " + quote(cut) + " && cp " +
                quote(big + ".bai") + " " + quote(cut + ".bai")),
            0);

  const std::string common = "-r " + data.ref() + " --temp_dir " + tmp + " -t 2 ";
  struct Case {
    const char* what;
    std::string args;
    std::string output;
    int status;  // exit status, or the signal with sig set
    int sig;
  };
  const std::vector<Case> cases = {
      {"bad shard", common + "-i " + data.bam() + " --shard c1:1-1000 --shard c1:5001-9000 --algo ReadWriter " + out,
       out, 1, 0},
      {"unknown contig", common + "-i " + data.bam() + " --interval nosuch:1-1000 --algo ReadWriter " + out, out, 1, 0},
      {"truncated input", common + "-i " + cut + " --algo ReadWriter " + out, out, 255, 0},
      {"missing directory", common + "-i " + data.bam() + " --algo ReadWriter " + outDir + "/none/out.bam",
       outDir + "/none/out.bam", 255, 0},
      {"device full", common + "-i " + data.bam() + " --algo ReadWriter /dev/full", "/dev/full", 255, 0},
      {"SIGTERM", common + "-i " + big + " --algo ReadWriter " + out, out, 0, SIGTERM},
      {"SIGINT", common + "-i " + big + " --algo ReadWriter " + out, out, 0, SIGINT},
  };
  const std::string errFile = dir.file("err.txt");
  for (const Case& c : cases) {
    for (bool older : {false, true}) {
      if (older) {
        if (c.output != out) continue;
        testutil::write_file(out, "older output");
        testutil::write_file(out + ".bai", "older index");
      }
      int st = runAndSignal(c.args, errFile, c.sig, outDir, "out.bam");
      const std::string err = testutil::read_file(errFile);
      if (c.sig) {
        ASSERT_TRUE(WIFSIGNALED(st)) << c.what << ": the run ended before the signal " << err;
        EXPECT_EQ(WTERMSIG(st), c.sig) << c.what;
      } else {
        ASSERT_TRUE(WIFEXITED(st)) << c.what << err;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.what << ": " << err;
        EXPECT_FALSE(err.empty()) << c.what;
      }
      std::vector<std::string> left = list_dir(outDir);
      if (older) {
        EXPECT_EQ(left, (std::vector<std::string>{"out.bam", "out.bam.bai"})) << c.what;
        EXPECT_EQ(testutil::read_file(out), "older output") << c.what;
        EXPECT_EQ(testutil::read_file(out + ".bai"), "older index") << c.what;
        unlink(out.c_str());
        unlink((out + ".bai").c_str());
      } else {
        EXPECT_TRUE(left.empty()) << c.what << ": " << testing::PrintToString(left);
      }
      EXPECT_TRUE(list_dir(tmp).empty()) << c.what << ": " << testing::PrintToString(list_dir(tmp));
    }
  }

  // A stale index of another name goes; the new output and index appear.
  testutil::write_file(outDir + "/out.bai", "stale");
  ASSERT_EQ(driverRun(common + "-i " + data.bam() + " --algo ReadWriter " + out), 0);
  EXPECT_EQ(list_dir(outDir), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
  EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
  EXPECT_EQ(records(out), records(data.bam()));
  EXPECT_EQ(records(out, "c2"), records(data.bam(), "c2"));
  EXPECT_TRUE(list_dir(tmp).empty());
}

// driver_main(args split at blanks) in a forked child of this program (no
// program start-up per run), standard error to errFile; returns its pid.
pid_t startMain(const std::string& args, const std::string& errFile) {
  std::vector<std::string> words{"driver"};
  std::istringstream in(args);
  for (std::string w; in >> w;) words.push_back(w);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(121);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    optind = 1;
    int rc = driver_main(static_cast<int>(words.size()), argv.data());
    fflush(stderr);
    _exit(rc);
  }
  return pid;
}

// Many threads: a run on a truncated input fails in one walker while the
// others and the merge thread still write their pieces; a signal stops a run
// at any moment. Either way the run's temporary folder goes with everything
// in it, and nothing is left under the output's name unless the run had put
// its whole output in place before the signal came.
TEST_F(ReadWriterRun, FailedRunsAtManyThreadsLeaveNothingBehind) {
  const std::string outDir = dir.file("o"), tmp = dir.file("tmp"), out = outDir + "/out.bam";
  ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  const std::string big = dir.file("big.bam"), cut = dir.file("cut.bam");
  std::string copies;
  for (int i = 0; i < 2; ++i) copies += " " + quote(data.bam());
  ASSERT_EQ(run("samtools merge -f --no-PG -o " + quote(big) + copies + " && samtools index " + quote(big)), 0);
  struct stat sb;
  ASSERT_EQ(stat(big.c_str(), &sb), 0);
  // The input ends in the middle of c1, with its whole index beside it.
  ASSERT_EQ(run("head -c " + std::to_string(sb.st_size / 3) + " " + quote(big) + " > " + quote(cut) + " && cp " +
                quote(big + ".bai") + " " + quote(cut + ".bai")),
            0);
  // Small shards, so that every thread has pieces in flight.
  const std::string common = "-r " + data.ref() + " --temp_dir " + tmp + " --traverse_param 2000/500 ";
  const std::string errFile = dir.file("err.txt");
  auto leftovers = [&] {
    std::vector<std::string> left = list_dir(tmp);
    for (const std::string& n : list_dir(outDir)) left.push_back(outDir + "/" + n);
    return left;
  };
  for (const char* threads : {"1", "3", "8"}) {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(std::string("-t ") + threads + " run " + std::to_string(i));
      int st = 0;
      waitpid(startMain(common + "-t " + threads + " -i " + cut + " --algo ReadWriter " + out, errFile), &st, 0);
      ASSERT_TRUE(WIFEXITED(st)) << testutil::read_file(errFile);
      EXPECT_EQ(WEXITSTATUS(st), 255) << testutil::read_file(errFile);
      std::vector<std::string> left = leftovers();
      ASSERT_TRUE(left.empty()) << testing::PrintToString(left);
    }
  }

  // Signals at moments spread over a whole run's length.
  const std::string whole = common + "-t 8 -i " + big + " --algo ReadWriter " + out;
  const auto start = std::chrono::steady_clock::now();
  int st = 0;
  waitpid(startMain(whole, errFile), &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << testutil::read_file(errFile);
  const long runUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  std::mt19937 rng(11);
  for (int i = 0; i < 8; ++i) {
    unlink(out.c_str());
    unlink((out + ".bai").c_str());
    const int sig = i % 2 ? SIGINT : SIGTERM;
    const long delayUs = static_cast<long>(rng() % static_cast<unsigned long>(runUs + 1));
    SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delayUs) + " us");
    pid_t pid = startMain(whole, errFile);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    kill(pid, sig);
    waitpid(pid, &st, 0);
    EXPECT_TRUE(list_dir(tmp).empty()) << testing::PrintToString(list_dir(tmp));
    const std::vector<std::string> left = list_dir(outDir);
    if (WIFSIGNALED(st)) EXPECT_EQ(WTERMSIG(st), sig);
    else EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << testutil::read_file(errFile);
    // Nothing, or the whole output and its index (put in place before the
    // signal came): never a part of it, never a temporary name.
    if (!left.empty()) {
      EXPECT_EQ(left, (std::vector<std::string>{"out.bam", "out.bam.bai"}));
      EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
      EXPECT_EQ(records(out), records(big));
    }
  }
}

// A header side file (in.bam.hdr) whose @SQ name holds a NUL byte: the text
// ends there, and the run stops with a clean message and status 1, with
// nothing read past the copied name.
TEST_F(ReadWriterRun, HeaderSideFileWithNulIsACleanError) {
  std::string hdr = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1";
  hdr += '\0';
  hdr += "junk\tLN:42000\n@SQ\tSN:c2\tLN:17000\n@SQ\tSN:c3\tLN:9000\n";
  testutil::write_file(data.bam() + ".hdr", hdr);
  std::string err;
  const std::string out = dir.file("hdr_out.bam");
  int st = driverRun("-r " + quote(data.ref()) + " -i " + quote(data.bam()) + " --algo ReadWriter " + quote(out), &err,
                     dir.file("err.txt"));
  unlink((data.bam() + ".hdr").c_str());
  EXPECT_EQ(st, 1) << err;
  EXPECT_NE(err.find("SAM header incomplete @SQ line"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_FALSE(testutil::file_exists(out));
}

// The read-rewriting algorithms keep the records placed at or past their
// contig's end (pairs wholly past it, straddling pairs, a mate on another
// contig, single and spliced reads): each is written once, in its place, at
// any thread count and shard size. The splitter cuts the spliced one into
// its pieces (and a spliced read without bases into pieces without bases);
// the quality table is applied to them as to any other; the hybrid
// realigner pairs a read inside with its mate past the end. CRAM outputs
// hold the same records as BAM outputs.
TEST(ReadWriterFamilyBeyondContigEnd, EveryRecordWritten) {
  TempDir dir;
  ASSERT_TRUE(beyondset::make(dir.path()));
  auto fields = [](const std::string& bam) {
    return testutil::run_output("samtools view " + quote(bam) + " | cut -f1-4,6 | sort");
  };
  const std::string in = fields(dir.file("in.bam"));
  const std::string spliced = "J\t0\tc1\t2301\t20M100N30M\n";
  ASSERT_NE(in.find(spliced), std::string::npos);
  std::string pieces = in;
  pieces.replace(pieces.find(spliced), spliced.size(), "J\t0\tc1\t2301\t20M130H\nJ\t0\tc1\t2421\t120H30M\n");
  // A spliced read without bases gives pieces without bases.
  const std::string bare = "K\t0\tc1\t501\t30M200N20M\n";
  ASSERT_NE(pieces.find(bare), std::string::npos);
  pieces.replace(pieces.find(bare), bare.size(), "K\t0\tc1\t501\t30M220H\nK\t0\tc1\t731\t230H20M\n");
  // The hybrid realigner matches only reads with bases; with no haplotype
  // read in the input it writes every other read unchanged.
  std::string based = in;
  based.erase(based.find(bare), bare.size());
  ASSERT_EQ(drivertest::runDriver(dir.path(), "-r ref.fa -i in.bam --algo QualCal table.txt").status, 0);
  struct Case {
    const char* algo;
    const std::string* want;
  };
  const Case cases[] = {
      {"--algo ReadWriter", &in},
      {"-q table.txt --algo ReadWriter", &in},
      {"--algo Realigner", &in},
      {"--algo RNASplitReadsAtJunction", &pieces},
      {"--algo HybridStage3", &based},
  };
  // CRAM output keeps them as BAM output does.
  auto cram_fields = [&](const std::string& cram) {
    return testutil::run_output("samtools view -T " + quote(dir.file("ref.fa")) + " " + quote(cram) +
                                " | cut -f1-4,6 | sort");
  };
  for (const Case& c : cases) {
    for (const char* threads : {"-t 1", "-t 3 --traverse_param 300/20"}) {
      SCOPED_TRACE(std::string(c.algo) + " " + threads);
      auto o = drivertest::runDriver(dir.path(), std::string(threads) + " -r ref.fa -i in.bam " + c.algo + " out.bam");
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(run("samtools quickcheck " + quote(dir.file("out.bam"))), 0);
      EXPECT_EQ(fields(dir.file("out.bam")), *c.want);
      EXPECT_EQ(testutil::run_output("samtools view " + quote(dir.file("out.bam")) + " | awk '$1==\"K\"{print $10 $11}'"),
                c.want == &pieces ? "**\n**\n" : c.want == &based ? "" : "**\n");
      o = drivertest::runDriver(dir.path(), std::string(threads) + " -r ref.fa -i in.bam " + c.algo + " out.cram");
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(cram_fields(dir.file("out.cram")), *c.want);
    }
  }
}

}  // namespace
