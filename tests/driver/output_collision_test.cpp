// Outputs that would replace the run's own files: an output (or an output's
// index) that names an input, the reference or its index, a known-sites VCF
// or another output of the run, under any spelling, through a symbolic or a
// hard link, is refused before anything is written (status 1, one line
// naming both files' roles), by driver and by braxil; streams get no index;
// an existing output that the user may not write is refused.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

using testutil::TempDir;
using testutil::list_dir;
using testutil::read_file;
using testutil::run;
using testutil::run_output;

namespace {

using drivertest::kDriver;
const std::string kBraxil = PELMORIX_BINARY_DIR "/driver/braxil";

std::string quote(const std::string& s) { return "'" + s + "'"; }

// A small seeded set in its own folder: ref.fa (.fai, .dict), in.bam (.bai),
// known.vcf.gz (.tbi) and a duplicate-score file for Dedup.
class CollisionSet {
 public:
  CollisionSet() {
    std::mt19937 rng(11);
    std::string seq(6000, 'A');
    for (char& c : seq) c = "ACGT"[rng() % 4];
    std::string fa = ">c1\n";
    for (size_t i = 0; i < seq.size(); i += 60) fa += seq.substr(i, 60) + "\n";
    testutil::write_file(dir.file("ref.fa"), fa);
    std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:c1\tLN:6000\n@RG\tID:rg\tSM:s\tPL:ILLUMINA\n";
    for (int i = 0; i < 300; ++i) {
      const int pos = 1 + static_cast<int>(rng() % 5800), mate = 1 + static_cast<int>(rng() % 5800);
      const int p1 = std::min(pos, mate), p2 = std::max(pos, mate);
      std::string q(100, 'I');
      sam += "r" + std::to_string(i) + "\t99\tc1\t" + std::to_string(p1) + "\t60\t100M\t=\t" + std::to_string(p2) +
             "\t" + std::to_string(p2 - p1 + 100) + "\t" + seq.substr(p1 - 1, 100) + "\t" + q + "\tRG:Z:rg\n";
      sam += "r" + std::to_string(i) + "\t147\tc1\t" + std::to_string(p2) + "\t60\t100M\t=\t" + std::to_string(p1) +
             "\t" + std::to_string(-(p2 - p1 + 100)) + "\t" + seq.substr(p2 - 1, 100) + "\t" + q + "\tRG:Z:rg\n";
    }
    testutil::write_file(dir.file("in.sam"), sam);
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=6000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int p = 500; p < 6000; p += 700) {
      const char ref = seq[p - 1], alt = ref == 'A' ? 'C' : 'A';
      vcf += "c1\t" + std::to_string(p) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t.\n";
    }
    testutil::write_file(dir.file("known.vcf"), vcf);
    const std::string d = quote(dir.path());
    status = run("cd " + d + " && samtools faidx ref.fa && samtools dict ref.fa -o ref.dict && samtools sort --no-PG -o in.bam in.sam 2>/dev/null && samtools index in.bam && bgzip known.vcf && tabix -p vcf known.vcf.gz && rm in.sam && " +
                 quote(kDriver) + " -r ref.fa -i in.bam --algo LocusCollector score.gz 2>/dev/null");
    for (const std::string& f : list_dir(dir.path())) inputs.push_back(f);
  }

  // Each input file of the set with its bytes.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    for (const std::string& f : inputs) out[f] = read_file(dir.file(f));
    return out;
  }

  // Every input still holds the bytes it had (named when one does not).
  void expectUnchanged(const std::map<std::string, std::string>& before) const {
    const auto now = contents();
    for (const auto& [f, bytes] : before) EXPECT_TRUE(now.at(f) == bytes) << f << " changed";
  }

  TempDir dir;
  std::vector<std::string> inputs;
  int status = -1;
};

struct Ran {
  int status = -1;
  std::string err;
};

Ran runIn(const std::string& dir, const std::string& command) {
  Ran r;
  r.status = run("cd " + quote(dir) + " && " + command + " >/dev/null 2>" + quote(dir + "/err.txt"));
  r.err = read_file(dir + "/err.txt");
  unlink((dir + "/err.txt").c_str());
  return r;
}

TEST(OutputCollision, OutputsThatNameTheRunsOwnFilesAreRefused) {
  CollisionSet set;
  ASSERT_EQ(set.status, 0);
  const std::string d = set.dir.path();
  ASSERT_EQ(symlink("in.bam", (d + "/link.bam").c_str()), 0);
  ASSERT_EQ(link((d + "/in.bam").c_str(), (d + "/hard.bam").c_str()), 0);
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
  const std::vector<std::string> made = {"hard.bam", "link.bam", "sub"};
  const std::string drv = quote(kDriver) + " -r ref.fa -i in.bam ";
  struct Case {
    const char* what;
    std::string command;
    // Both files the refusal names.
    std::vector<std::string> named;
  } cases[] = {
      {"same path", drv + "--algo ReadWriter in.bam", {"ReadWriter output in.bam", "the reads input"}},
      {"symbolic link", drv + "--algo ReadWriter link.bam", {"link.bam", "in.bam, the reads input"}},
      {"hard link", drv + "--algo ReadWriter hard.bam", {"hard.bam", "in.bam, the reads input"}},
      {"./ spelling", drv + "--algo ReadWriter ./in.bam", {"./in.bam", "the reads input"}},
      {".. spelling", drv + "--algo ReadWriter sub/../in.bam", {"sub/../in.bam", "the reads input"}},
      {"absolute spelling", drv + "--algo ReadWriter " + quote(d + "/in.bam"), {d + "/in.bam", "the reads input"}},
      {"text output over a BAM input", drv + "--algo AlignmentStat in.bam", {"AlignmentStat output in.bam", "reads input"}},
      {"reference", drv + "--algo QualCal ref.fa", {"QualCal output ref.fa", "the reference"}},
      {"reference .fai", drv + "--algo AlignmentStat ref.fa.fai", {"ref.fa.fai", "index of the reference ref.fa"}},
      {"reference .dict", drv + "--algo AlignmentStat ref.dict", {"ref.dict", "dictionary of the reference"}},
      {"input index", drv + "--algo ReadWriter in.bam.bai", {"in.bam.bai", "index of the reads input in.bam"}},
      {"known-sites VCF", drv + "--algo QualCal -k known.vcf.gz recal.txt --algo AlignmentStat known.vcf.gz",
       {"AlignmentStat output known.vcf.gz", "QualCal"}},
      {"known-sites index", drv + "--algo QualCal -k known.vcf.gz known.vcf.gz.tbi", {"known.vcf.gz.tbi", "input"}},
      {"two algorithms, one name", drv + "--algo AlignmentStat same.txt --algo QualCal same.txt",
       {"AlignmentStat output same.txt", "QualCal"}},
      {"side output is another's main output", drv + "--algo ReadWriter out.bam --algo AlignmentStat out.bam.bai",
       {"out.bam.bai", "ReadWriter output index"}},
      {"metrics over the input", drv + "--algo Dedup --score_info score.gz --metrics in.bam out.bam",
       {"Dedup metrics output in.bam", "reads input"}},
      {"braxil -o equal to -i", quote(kBraxil) + " sort -i in.bam -o in.bam", {"output in.bam", "in.bam"}},
      {"braxil -o through a link", quote(kBraxil) + " sort -i in.bam -o link.bam", {"link.bam", "in.bam"}},
  };
  const auto before = set.contents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = runIn(d, c.command);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& n : c.named) EXPECT_NE(r.err.find(n), std::string::npos) << n << "\n" << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    // Refused before the pass over the reads.
    EXPECT_EQ(r.err.find("progress"), std::string::npos) << r.err;
    set.expectUnchanged(before);
    // Nothing new beside the inputs: no output, index or temporary file.
    std::vector<std::string> expect = set.inputs;
    expect.insert(expect.end(), made.begin(), made.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(list_dir(d), expect);
    EXPECT_TRUE(list_dir(d + "/sub").empty());
  }
  // The same outputs under names of their own are written.
  const Ran ok = runIn(d, drv + "--algo ReadWriter out.bam --algo AlignmentStat stat.txt --algo QualCal -k known.vcf.gz recal.txt");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(run_output("samtools view -c " + quote(d + "/out.bam")), "600\n");
  EXPECT_TRUE(testutil::file_exists(d + "/out.bam.bai"));
  set.expectUnchanged(before);
}

// A stream output has no index, neither beside its own name (/dev/stdout.bai)
// nor anywhere else; its records all arrive.
TEST(OutputCollision, StreamsGetNoIndex) {
  CollisionSet set;
  ASSERT_EQ(set.status, 0);
  const std::string d = set.dir.path();
  ASSERT_EQ(mkfifo((d + "/pipe.bam").c_str(), 0600), 0);
  const std::vector<std::string> devIndexes = {"/dev/stdout.bai", "/dev/stdout.csi", "/dev/stdout.idx",
                                               "/dev/stdout.tbi", "/dev/null.bai"};
  for (const std::string& f : devIndexes) unlink(f.c_str());
  struct Case {
    const char* what;
    std::string command;
    std::string count;  // the records the stream carries, as samtools counts them
  } cases[] = {
      {"driver to /dev/stdout", quote(kDriver) + " -r ref.fa -i in.bam --algo ReadWriter /dev/stdout | samtools view -c -", "600\n"},
      {"driver to /dev/stdout redirected to a file",
       quote(kDriver) + " -r ref.fa -i in.bam --algo ReadWriter /dev/stdout > stdout_file.bam && samtools view -c stdout_file.bam && rm stdout_file.bam",
       "600\n"},
      {"driver to a FIFO",
       "(samtools view -c pipe.bam > count.txt &) ; " + quote(kDriver) +
           " -r ref.fa -i in.bam --algo ReadWriter pipe.bam && wait; sleep 1; cat count.txt && rm count.txt",
       "600\n"},
      {"driver to /dev/null", quote(kDriver) + " -r ref.fa -i in.bam --algo ReadWriter /dev/null && echo done", "done\n"},
      {"VCF to /dev/stdout", quote(kDriver) + " -r ref.fa -i in.bam --algo Genotyper /dev/stdout | grep -c '^#CHROM'", "1\n"},
      {"braxil sort to /dev/stdout", quote(kBraxil) + " sort -i in.bam -o /dev/stdout | samtools view -c -", "600\n"},
  };
  const auto before = set.contents();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int st = -1;
    const std::string out = run_output("cd " + quote(d) + " && (" + c.command + ") 2>" + quote(d + "/err.txt"), &st);
    EXPECT_EQ(st, 0) << read_file(d + "/err.txt");
    unlink((d + "/err.txt").c_str());
    EXPECT_EQ(out, c.count);
    for (const std::string& f : devIndexes) {
      EXPECT_FALSE(testutil::file_exists(f)) << f;
      unlink(f.c_str());
    }
    std::vector<std::string> expect = set.inputs;
    expect.push_back("pipe.bam");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(list_dir(d), expect);
    set.expectUnchanged(before);
  }
}

// An existing output that the user may not write is refused before the run,
// naming it, for driver and braxil; root keeps its right to replace it.
TEST(OutputCollision, ProtectedOutputsAreRefusedForTheirUser) {
  CollisionSet set;
  ASSERT_EQ(set.status, 0);
  const std::string d = set.dir.path();
  for (const char* f : {"prot.bam", "prot.txt"}) {
    testutil::write_file(set.dir.file(f), "older\n");
    ASSERT_EQ(chmod(set.dir.file(f).c_str(), 0444), 0);
  }
  ASSERT_EQ(chmod(d.c_str(), 0777), 0);
  for (const std::string& f : set.inputs) chmod(set.dir.file(f).c_str(), 0644);
  // As an unprivileged user: root's runs go through setpriv as nobody.
  std::string as;
  if (geteuid() == 0) {
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (run("cd " + quote(d) + " && " + as + quote(kDriver) + " --version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "nobody cannot run the programs in " << d << " (a folder on the way is closed to it)";
  }
  const std::string drv = as + quote(kDriver) + " -r ref.fa -i in.bam ";
  struct Case {
    const char* what;
    std::string command, file;
  } cases[] = {
      {"driver BAM", drv + "--algo ReadWriter prot.bam", "prot.bam"},
      {"driver text", drv + "--algo AlignmentStat prot.txt", "prot.txt"},
      {"driver table written at the end", drv + "--algo QualCal prot.txt", "prot.txt"},
      {"braxil sort", as + quote(kBraxil) + " sort -i in.bam -o prot.bam", "prot.bam"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran r = runIn(d, c.command);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("progress"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(set.dir.file(c.file)), "older\n");
    struct stat st;
    ASSERT_EQ(stat(set.dir.file(c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
  }
  if (geteuid() == 0) {
    // Root may write it, as with any other tool.
    const Ran r = runIn(d, quote(kDriver) + " -r ref.fa -i in.bam --algo ReadWriter prot.bam");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_output("samtools view -c " + quote(d + "/prot.bam")), "600\n");
  }
}

}  // namespace
