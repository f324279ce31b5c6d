// Splitting a run across machines, as the README tells it: the worked
// example run as written (three shard runs of Videdirozu and their merge
// equal the unsharded run) and the merge table of a real caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

namespace {

using drivertest::Outcome;

// A seeded sample as the example names it: ref.fa with chr1 (60 kb) and chr2
// (40 kb), sample.bam with single reads of 100 bases at about 12x carrying
// heterozygous SNVs every ~400 bases, some at the shard border.
// With dense, chr1 carries an SNV every 15-30 bases over [dense.first,
// dense.second) as well: one long stretch of activity.
void makeSample(const std::string& dir,
                std::vector<std::pair<const char*, int>> contigs = {{"chr1", 60000}, {"chr2", 40000}},
                std::pair<int, int> dense = {0, 0}) {
  std::mt19937 rng(20270102);
  std::string fa, sam = "@HD\tVN:1.6\tSO:coordinate\n";
  for (auto [name, len] : contigs) sam += std::string("@SQ\tSN:") + name + "\tLN:" + std::to_string(len) + "\n";
  sam += "@RG\tID:g1\tSM:S1\tPL:ILLUMINA\tLB:lib1\n";
  int serial = 0;
  for (auto [name, len] : contigs) {
    std::string s(static_cast<size_t>(len), 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    fa += std::string(">") + name + "\n";
    for (int i = 0; i < len; i += 60) fa += s.substr(static_cast<size_t>(i), 60) + "\n";
    std::vector<std::pair<int, char>> snvs;
    for (int p = 150 + static_cast<int>(rng() % 100); p < len - 150; p += 300 + static_cast<int>(rng() % 200))
      snvs.push_back({p, "ACGT"[(std::string("ACGT").find(s[static_cast<size_t>(p)]) + 1 + rng() % 3) % 4]});
    if (std::string(name) == "chr1" && len > 30000) snvs.push_back({29999, s[29999] == 'A' ? 'C' : 'A'});
    if (std::string(name) == "chr1")
      for (int p = dense.first; p < dense.second; p += 15 + static_cast<int>(rng() % 16))
        snvs.push_back({p, s[static_cast<size_t>(p)] == 'A' ? 'C' : 'A'});
    std::sort(snvs.begin(), snvs.end());
    for (int start = 0; start + 100 <= len; start += 1 + static_cast<int>(rng() % 15)) {
      std::string bases = s.substr(static_cast<size_t>(start), 100);
      const bool alt = rng() % 2;
      for (auto [p, a] : snvs)
        if (alt && p >= start && p < start + 100) bases[static_cast<size_t>(p - start)] = a;
      sam += "r" + std::to_string(serial++) + "\t" + (rng() % 2 ? "16" : "0") + "\t" + name + "\t" +
             std::to_string(start + 1) + "\t60\t100M\t*\t0\t0\t" + bases + "\t" + std::string(100, 'I') +
             "\tRG:Z:g1\n";
    }
  }
  testutil::write_file(dir + "/ref.fa", fa);
  testutil::write_file(dir + "/sample.sam", sam);
  ASSERT_EQ(testutil::run("cd '" + dir + "' && samtools faidx ref.fa && samtools dict ref.fa > ref.dict 2>/dev/null && "
                          "samtools view -b -o sample.bam sample.sam && samtools index sample.bam"),
            0);
}

// The commands of the README's worked example (the code block after "A
// worked example") and the unsharded run it is compared with.
std::vector<std::string> readmeExample(std::string& unsharded) {
  std::ifstream in(PELMORIX_SOURCE_DIR "/README.md");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const size_t at = text.find("A worked example");
  std::vector<std::string> lines;
  if (at == std::string::npos) return lines;
  const size_t from = text.find("```sh\n", at) + 6, to = text.find("```", from);
  std::istringstream block(text.substr(from, to - from));
  for (std::string l; std::getline(block, l);)
    if (!l.empty()) lines.push_back(l);
  const size_t u = text.find("unsharded run\n`", to);
  if (u != std::string::npos) {
    const size_t b = text.find('`', u) + 1;
    unsharded = text.substr(b, text.find('`', b) - b);
  }
  return lines;
}

// The program's path for the leading word "driver".
std::string program(const std::string& line) {
  EXPECT_EQ(line.rfind("driver ", 0), 0u) << line;
  return "'" + drivertest::kDriver + "'" + line.substr(6);
}

TEST(ShardMerge, ReadmeExampleEqualsTheUnshardedRun) {
  testutil::TempDir t;
  makeSample(t.path());
  if (HasFatalFailure()) return;
  std::string unsharded;
  const std::vector<std::string> lines = readmeExample(unsharded);
  ASSERT_EQ(lines.size(), 4u);
  ASSERT_FALSE(unsharded.empty());
  for (const std::string& l : lines) {
    int st = -1;
    const std::string out = testutil::run_output("cd '" + t.path() + "' && " + program(l) + " 2>&1", &st);
    ASSERT_EQ(st, 0) << l << "\n" << out;
  }
  ASSERT_EQ(testutil::run("cd '" + t.path() + "' && mv calls.vcf.gz merged.vcf.gz && mv calls.vcf.gz.tbi merged.tbi && " +
                          program(unsharded) + " 2>/dev/null"),
            0);
  auto body = [&](const std::string& f) { return testutil::run_output("bcftools view -H '" + t.file(f) + "'"); };
  const std::string whole = body("calls.vcf.gz");
  EXPECT_GT(std::count(whole.begin(), whole.end(), '\n'), 150);
  EXPECT_EQ(body("merged.vcf.gz"), whole);
  // The parts are not for other tools to read.
  EXPECT_NE(testutil::run("bcftools view -H '" + t.file("p1.vcf.gz") + "' >/dev/null 2>&1"), 0);

  // The merge table of the caller: another caller's part is refused too.
  ASSERT_EQ(testutil::run("cd '" + t.path() + "' && '" + drivertest::kDriver +
                          "' -r ref.fa -i sample.bam --shard chr2 --algo Genotyper g3.vcf.gz 2>/dev/null"),
            0);
  drivertest::expectMergeTable([&](const std::string& a) { return drivertest::runDriver(t.path(), a); }, t.path(),
                               "--passthru --algo Videdirozu --merge", {"p1.vcf.gz", "p2.vcf.gz", "p3.vcf.gz"},
                               {"calls.vcf.gz", "g3.vcf.gz"}, body, whole, drivertest::MergeKind::Sorted);
}

// A merge refuses a part whose header differs from the first part's with one
// line naming both parts and what differs: the samples, the emit mode.
TEST(ShardMerge, PartsOfOtherSamplesOrModesAreNamedWithWhatDiffers) {
  testutil::TempDir t;
  makeSample(t.path(), {{"chr1", 4000}});
  if (HasFatalFailure()) return;
  const std::string d = "cd '" + t.path() + "' && ";
  ASSERT_EQ(testutil::run(d + "samtools view -h sample.bam | sed 's/SM:S1/SM:S2/' | samtools view -b -o s2.bam - && "
                              "samtools index s2.bam"),
            0);
  const std::vector<std::string> runs = {
      "-r ref.fa -i s2.bam --shard chr1:1-2000 --algo Videdirozu other.vcf.gz",
      "-r ref.fa -i sample.bam --shard chr1:1-2000 --algo Videdirozu --emit_mode gvcf g1.vcf.gz",
      "-r ref.fa -i sample.bam --shard chr1:1-2000 --algo Videdirozu v1.vcf.gz",
      "-r ref.fa -i sample.bam --shard chr1:2001-4000 --algo Videdirozu v2.vcf.gz",
  };
  for (const std::string& r : runs) ASSERT_EQ(drivertest::runDriver(t.path(), r).status, 0) << r;
  const struct {
    const char* parts;
    const char* says;
  } cases[] = {
      {"other.vcf.gz v2.vcf.gz",
       "Videdirozu: parts other.vcf.gz and v2.vcf.gz are of different samples (S2 in other.vcf.gz, S1 in v2.vcf.gz)"},
      {"v2.vcf.gz g1.vcf.gz",
       "Videdirozu: parts v2.vcf.gz and g1.vcf.gz differ in their emit mode: g1.vcf.gz is a gVCF part, v2.vcf.gz a "
       "VCF part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    Outcome o = drivertest::runDriver(t.path(), std::string("--passthru --algo Videdirozu --merge m.vcf.gz ") + c.parts);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(std::string(c.says) + "\n"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(t.file("m.vcf.gz")));
  }
  Outcome ok = drivertest::runDriver(t.path(), "--passthru --algo Videdirozu --merge m.vcf.gz v2.vcf.gz v1.vcf.gz");
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// In gVCF mode a split run, merged, equals the whole run record for record
// and block for block, wherever the shards start: on the step grid of the
// contig, off it, a few bases apart, a shard of four bases (with records,
// and without any inside one reference block), and a shard ending 250
// bases before the contig's end.
TEST(ShardMerge, GvcfOfAnySplitEqualsTheWholeRun) {
  testutil::TempDir t;
  makeSample(t.path(), {{"chr1", 12000}, {"chr2", 3000}}, {6500, 8200});
  if (HasFatalFailure()) return;
  const std::vector<std::vector<std::string>> splits = {
      {"chr1:1-5000", "chr1:5001-12000 --shard chr2"},
      {"chr1:1-5102", "chr1:5103-5106", "chr1:5107-11750", "chr1:11751-12000 --shard chr2"},
      {"chr1:1-4321", "chr1:4322-12000,chr2"},
      // The middle part holds no record, only its reference block.
      {"chr1:1-1860", "chr1:1861-1864", "chr1:1865-12000,chr2"},
  };
  auto body = [&](const std::string& f) { return testutil::run_output("bcftools view -H '" + t.file(f) + "'"); };
  for (const char* caller : {"Videdirozu", "Ferrovar"}) {
    const std::string algo = std::string(" --algo ") + caller + " --emit_mode gvcf ";
    Outcome w = drivertest::runDriver(t.path(), "-r ref.fa -i sample.bam" + algo + "whole.g.vcf.gz");
    ASSERT_EQ(w.status, 0) << w.err;
    const std::string whole = body("whole.g.vcf.gz");
    ASSERT_GT(std::count(whole.begin(), whole.end(), '\n'), 40) << caller;
    for (size_t k = 0; k < splits.size(); ++k) {
      std::string parts;
      for (size_t i = 0; i < splits[k].size(); ++i) {
        const std::string part = "s" + std::to_string(k) + "_" + std::to_string(i) + ".g.vcf.gz";
        Outcome o = drivertest::runDriver(t.path(), "-r ref.fa -i sample.bam --shard " + splits[k][i] + algo + part);
        ASSERT_EQ(o.status, 0) << caller << " " << splits[k][i] << "\n" << o.err;
        parts += " " + part;
      }
      const std::string merged = "m" + std::to_string(k) + ".g.vcf.gz";
      Outcome m = drivertest::runDriver(t.path(), "--passthru" + algo + "--merge " + merged + parts);
      ASSERT_EQ(m.status, 0) << m.err;
      EXPECT_EQ(body(merged), whole) << caller << " split " << k << ":" << parts;
    }
  }
}

}  // namespace
