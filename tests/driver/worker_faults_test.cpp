// A BAM without its end-of-file block warns once per input in driver and
// braxil, as samtools does, and the run goes on.
//
// Faults met by the walkers and the merge thread (reads cut short, a
// reference cut inside a contig or under a stale index, an output on a full
// file system, a known-sites VCF cut short) end every run through the one
// error path at every thread count: the message once, the status of the
// failure (255), no crash or abort, and nothing left beside the inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

const std::string kSource = PELMORIX_SOURCE_DIR "/tests/driver";

struct Fault {
  const char* name;
  const char* ref;      // the reference the run uses
  const char* bam;      // the read input
  const char* vcf;      // the known-sites VCF
  const char* output;   // "" beside the inputs, "/dev/full", or "full/" (a full tmpfs)
  const char* message;  // printed
  bool readsReference;  // only passes that read reference bases meet it
  bool readsVcf;        // only passes with a VCF input meet it
};

struct Pass {
  const char* name;
  const char* args;  // {vcf} and {out} are filled in
  const char* ext;
  bool readsReference;
  bool hasVcf;
  // The VCF is read while the pass is built, before the workers start: a
  // failure there ends the run with status 1.
  bool vcfAtConstruction = false;
};

const Fault kFaults[] = {
    {"bam30", "ref.fa", "cut30.bam", "known.vcf.gz", "", "Failed to read cut30.bam", false, false},
    {"bam45", "ref.fa", "cut45.bam", "known.vcf.gz", "", "Failed to read cut45.bam", false, false},
    {"bam60", "ref.fa", "cut60.bam", "known.vcf.gz", "", "Failed to read cut60.bam", false, false},
    {"bam75", "ref.fa", "cut75.bam", "known.vcf.gz", "", "Failed to read cut75.bam", false, false},
    {"bam90", "ref.fa", "cut90.bam", "known.vcf.gz", "", "Failed to read cut90.bam", false, false},
    {"fasta_cut", "cutref/ref.fa", "in.bam", "known.vcf.gz", "", "in FASTA file cutref/ref.fa", true, false},
    {"stale_fai", "stale/ref.fa", "in.bam", "known.vcf.gz", "",
     "FASTA index stale/ref.fa.fai does not match stale/ref.fa at chr", true, false},
    {"dev_full", "ref.fa", "in.bam", "known.vcf.gz", "/dev/full", "No space left on device", false, false},
    {"full_fs", "ref.fa", "in.bam", "known.vcf.gz", "full/", "No space left on device", false, false},
    {"vcf_cut", "ref.fa", "in.bam", "cut.vcf.gz", "", "Failed to read vcf file cut.vcf.gz", false, true},
};

const Pass kPasses[] = {
    {"Videdirozu", "--algo Videdirozu -d {vcf} {out}", ".vcf.gz", true, true},
    {"Ferrovar", "--algo Ferrovar -d {vcf} {out}", ".vcf.gz", true, true},
    {"DIdororediru2", "--algo DIdororediru2 --tumor_sample s1 --germline_vcf {vcf} {out}", ".vcf.gz", true, true,
     true},
    {"QualCal", "--algo QualCal -k {vcf} {out}", ".table", true, true, true},
    {"Dedup", "--algo Dedup --score_info score.txt.gz {out}", ".bam", false, false},
    {"WgsMetricsAlgo", "--algo WgsMetricsAlgo {out}", ".txt", true, false},
};

const int kThreads[] = {1, 2, 4, 8};
// Runs per case at 2 threads or more; one run at one thread, where no other
// thread can race the failing one.
constexpr int kRepeats = 10;

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether this process may mount a tmpfs in a mount namespace of its own.
bool canMountTmpfs(const std::string& dir) {
  return testutil::run("mkdir -p '" + dir + "/m' && unshare -m sh -c 'mount -t tmpfs -o size=16k tmpfs " + dir +
                       "/m' 2>/dev/null") == 0;
}

}  // namespace

TEST(WorkerFaults, EveryFaultEndsWithItsMessageAtEveryThreadCount) {
  const std::string data =
      drivertest::makeSetOnce("worker_faults_1", kSource, {"worker_faults_set.sh"}, "worker_faults_set.sh");
  ASSERT_FALSE(data.empty());
  testutil::TempDir tmp;
  const std::vector<std::string> inputs = {"ref.fa",       "ref.fa.fai",   "ref.dict",    "in.bam",      "in.bam.bai",
                                           "cut30.bam",    "cut30.bam.bai", "cut45.bam",  "cut45.bam.bai", "cut60.bam",
                                           "cut60.bam.bai", "cut75.bam",   "cut75.bam.bai", "cut90.bam", "cut90.bam.bai",
                                           "known.vcf.gz", "known.vcf.gz.tbi", "cut.vcf.gz", "cut.vcf.gz.tbi",
                                           "cutref",       "stale"};
  // The score info of the whole BAM, made once.
  for (const std::string& f : inputs) ASSERT_EQ(symlink((data + "/" + f).c_str(), tmp.file(f).c_str()), 0) << f;
  auto collector = drivertest::runDriver(tmp.path(), "-i in.bam --algo LocusCollector --fun score_info score.txt.gz");
  ASSERT_EQ(collector.status, 0) << collector.err;
  const bool tmpfs = canMountTmpfs(tmp.path());

  struct Job {
    const Fault* fault;
    const Pass* pass;
    int threads;
  };
  std::vector<Job> jobs;
  for (const Fault& f : kFaults)
    for (const Pass& p : kPasses) {
      if (f.readsReference && !p.readsReference) continue;
      if (f.readsVcf && !p.hasVcf) continue;
      if (std::string(f.output) == "full/" && !tmpfs) continue;
      for (int t : kThreads) jobs.push_back(Job{&f, &p, t});
    }

  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < jobs.size();) {
      const Job& job = jobs[k];
      const std::string name = std::string(job.fault->name) + "." + job.pass->name + ".t" + std::to_string(job.threads);
      const std::string dir = tmp.file(name);
      testutil::run("mkdir -p '" + dir + "/full'");
      std::set<std::string> expected = {"full", "stderr.txt", "score.txt.gz", "score.txt.gz.tbi"};
      for (const std::string& f : inputs) {
        symlink((data + "/" + f).c_str(), (dir + "/" + f).c_str());
        expected.insert(f);
      }
      symlink(tmp.file("score.txt.gz").c_str(), (dir + "/score.txt.gz").c_str());
      symlink(tmp.file("score.txt.gz.tbi").c_str(), (dir + "/score.txt.gz.tbi").c_str());
      const std::string output = job.fault->output;
      const std::string out = output == "/dev/full" ? output : output + "out" + job.pass->ext;
      std::string args = replaced(replaced(job.pass->args, "{vcf}", job.fault->vcf), "{out}", out);
      args = "-t " + std::to_string(job.threads) + " --traverse_param 2000/100 -r " + job.fault->ref + " -i " +
             job.fault->bam + " " + args;
      // The full file system: a tmpfs of 64 KiB filled up, in a mount
      // namespace of the run's own; what is left on it is listed before it goes.
      const std::string prefix = output == "full/" ? "unshare -m sh -c 'mount -t tmpfs -o size=64k tmpfs full && "
                                                     "head -c 65536 /dev/zero > full/fill 2>/dev/null; "
                                                   : "";
      for (int rep = 0; rep < (job.threads == 1 ? 1 : kRepeats); ++rep) {
        drivertest::Outcome o;
        if (prefix.empty()) {
          o = drivertest::runDriver(dir, args);
        } else {
          const std::string cmd = "cd '" + dir + "' && " + prefix + "\"$0\" " + args +
                                  " 2>stderr.txt; s=$?; ls -A full > left.txt; exit $s' '" + drivertest::kDriver + "'";
          testutil::run_output(cmd, &o.status);
          o.err = testutil::read_file(dir + "/stderr.txt");
          const std::string left = testutil::read_file(dir + "/left.txt");
          testutil::run("rm -f '" + dir + "/left.txt'");
          if (left != "fill\n") o.err += "\n[left on the full file system: " + left + "]";
        }
        std::string wrong;
        const int status = job.fault->readsVcf && job.pass->vcfAtConstruction ? 1 : 255;
        if (o.status != status) wrong += " status " + std::to_string(o.status) + ";";
        // The reader that met the fault may report it before its caller's
        // error ends the run; the run's own line comes once.
        const std::string err = o.err.substr(o.err.find('\n') + 1);  // after the command line
        if (occurrences(err, job.fault->message) == 0)
          wrong += " message \"" + std::string(job.fault->message) + "\" missing;";
        for (const char* bad : {"Signal ", "pure virtual", "terminate", "Uncaught", "Sanitizer", "[left on"})
          if (o.err.find(bad) != std::string::npos) wrong += std::string(" \"") + bad + "\" on stderr;";
        for (const std::string& f : testutil::list_dir(dir))
          if (!expected.count(f)) {
            wrong += " left " + f + ";";
            testutil::run("rm -rf '" + dir + "/" + f + "'");
          }
        if (!wrong.empty()) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(name + " run " + std::to_string(rep) + ":" + wrong + "\n" + o.err);
          break;
        }
      }
    }
  };
  std::vector<std::thread> workers;
  const int parallel = std::max(4, static_cast<int>(std::thread::hardware_concurrency()) / 2);
  for (int i = 0; i < parallel; ++i) workers.emplace_back(work);
  for (std::thread& w : workers) w.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << jobs.size() << " cases failed; first:\n"
                                << (failures.empty() ? "" : failures.front());
  for (size_t i = 1; i < failures.size() && i < 6; ++i) ADD_FAILURE() << failures[i].substr(0, 400);
  EXPECT_TRUE(tmpfs) << "no tmpfs could be mounted: the full file system rows ran on /dev/full only";
}

TEST(MissingEofBlock, OneWarningPerInputAndTheRunGoesOn) {
  const std::string data =
      drivertest::makeSetOnce("worker_faults_1", kSource, {"worker_faults_set.sh"}, "worker_faults_set.sh");
  ASSERT_FALSE(data.empty());
  testutil::TempDir tmp;
  for (const char* f : {"ref.fa", "ref.fa.fai", "ref.dict", "in.bam", "in.bam.bai", "noeof.bam", "noeof.bam.bai"})
    ASSERT_EQ(symlink((data + "/" + f).c_str(), tmp.file(f).c_str()), 0) << f;
  const std::string braxil = PELMORIX_BINARY_DIR "/driver/braxil";
  const std::string warning = "noeof.bam: EOF marker is absent, the input is probably truncated\n";
  // samtools warns about the same file and about no other.
  for (const char* f : {"in.bam", "noeof.bam"}) {
    const std::string err = testutil::run_output("cd '" + tmp.path() + "' && samtools view -c " + f + " 2>&1 >/dev/null");
    EXPECT_EQ(err.find("EOF marker is absent") != std::string::npos, std::string(f) == "noeof.bam") << f << ": " << err;
  }
  struct Case {
    std::string command;
    size_t warnings;
  } cases[] = {
      {"'" + drivertest::kDriver + "' -t 2 -r ref.fa -i noeof.bam -i in.bam --algo WgsMetricsAlgo w.txt", 1},
      {"'" + drivertest::kDriver + "' -t 2 -r ref.fa -i in.bam --algo WgsMetricsAlgo w.txt", 0},
      {"'" + braxil + "' sort -i noeof.bam -o s1.bam", 1},
      {"'" + braxil + "' sort -i in.bam -o s.bam", 0},
      {"'" + braxil + "' fastq -i noeof.bam -o f.fq", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    int status = -1;
    testutil::run_output("cd '" + tmp.path() + "' && " + c.command + " 2>err.txt", &status);
    const std::string err = testutil::read_file(tmp.file("err.txt"));
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(occurrences(err, "EOF marker is absent"), c.warnings) << err;
    if (c.warnings) { EXPECT_NE(err.find(warning), std::string::npos) << err; }
  }
  // The reads before the cut are all read, as before.
  EXPECT_EQ(testutil::run_output("samtools view -c " + tmp.file("s1.bam")),
            testutil::run_output("samtools view -c " + tmp.file("in.bam")));
}
