// Genotyper judged on simulated data beside bcftools and freebayes: a seeded
// reference with homopolymers and short tandem repeats, a truth VCF of SNVs
// and 1-20 bp indels split over two haplotypes (bcftools consensus -H 1 and
// -H 2), dwgsim read pairs from each haplotype, bwa mem with a read group.
// Every call set is normalised with bcftools norm, kept at QUAL >= 20 and
// matched to the truth allele by allele. Also: genotyping the truth's own
// alleles (--given), a two-sample BAM with --sample, identical output for
// any thread count and for shard runs joined by --merge.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"

using testutil::run;
using testutil::run_output;

namespace {

// The simulator and the judge, shared with bench/genotyper-bench.
const std::string kScripts = "'" PELMORIX_SOURCE_DIR "/tests/driver/";

struct Figures {
  int truth = 0, calls = 0, matched = 0;
  double recall = 0, precision = 0, f1 = 0;
};

struct Judged {
  Figures snv, indel;
  std::vector<double> concordance;  // per sample
  std::set<std::string> snvKeys;
};

class Sim {
 public:
  explicit Sim(const testutil::TempDir& d) : dir(d), cd("cd '" + d.path() + "' && ") {
  }

  // Reference, truth and the haplotypes of every sample.
  void make(int seed, int length, int samples) {
    ASSERT_EQ(run(cd + "python3 " + kScripts + "genotyper_sim.py' " + std::to_string(seed) + " " + std::to_string(length) + " " +
                  std::to_string(samples) +
                  " && samtools faidx ref.fa && bwa index ref.fa 2>/dev/null && bgzip -f truth.vcf && "
                  "tabix -p vcf truth.vcf.gz && bcftools norm -f ref.fa -m -both truth.vcf.gz -Ov -o truth.n.vcf "
                  "2>/dev/null"),
              0);
  }

  // 2x150 pairs at 15x from each haplotype of sample s, aligned with read
  // group rg<s>, sorted into name.bam.
  void reads(int s, const std::string& name) {
    const std::string S = std::to_string(s);
    ASSERT_EQ(run(cd + "for h in 1 2; do bcftools consensus -s s" + S + " -H $h -f ref.fa truth.vcf.gz > h" + S +
                  "_$h.fa 2>/dev/null && dwgsim -o 1 -z " + S + "4$h -H -C 15 -1 150 -2 150 -d 350 -s 30 -r 0 -y 0 "
                  "-e 0.002-0.01 -E 0.002-0.015 h" + S + "_$h.fa sim" + S + "_$h >/dev/null 2>&1 || exit 1; done && "
                  "cat sim" + S + "_1.bwa.read1.fastq* sim" + S + "_2.bwa.read1.fastq* > r1_" + S + ".fq.gz && "
                  "cat sim" + S + "_1.bwa.read2.fastq* sim" + S + "_2.bwa.read2.fastq* > r2_" + S + ".fq.gz && "
                  "bwa mem -t 2 -R '@RG\\tID:rg" + S + "\\tSM:s" + S + "' ref.fa r1_" + S + ".fq.gz r2_" + S +
                  ".fq.gz 2>/dev/null | samtools sort -o " + name + ".bam - 2>/dev/null && samtools index " + name +
                  ".bam"),
              0);
  }

  drivertest::Outcome driver(const std::string& args) { return drivertest::runDriver(dir.path(), args); }

  // bcftools norm of a call set into name.n.vcf.
  void normalise(const std::string& in, const std::string& name) {
    ASSERT_EQ(run(cd + "bcftools norm -f ref.fa -m -both " + in + " -Ov -o " + name + ".n.vcf 2>/dev/null"), 0) << in;
  }

  Judged judge(const std::string& name, const std::string& truthCols, const std::string& callCols,
               const std::string& minDp = "") {
    int st = 0;
    std::istringstream is(run_output(cd + "python3 " + kScripts + "genotyper_judge.py' truth.n.vcf " + name + ".n.vcf " + truthCols + " " +
                                     callCols + " " + minDp, &st));
    EXPECT_EQ(st, 0) << name;
    Judged j;
    std::string tag;
    for (Figures* f : {&j.snv, &j.indel}) is >> tag >> f->truth >> f->calls >> f->matched >> f->recall >> f->precision >> f->f1;
    is >> tag;
    std::string line;
    std::getline(is, line);
    std::istringstream gs(line);
    for (double c; gs >> c;) j.concordance.push_back(c);
    is >> tag;
    for (std::string k; is >> k;) j.snvKeys.insert(k);
    return j;
  }

  // The records of a compressed VCF; the header without its command-line
  // line (it holds the date and the arguments).
  std::string records(const std::string& vcf) { return run_output(cd + "bcftools view -H " + vcf); }
  std::string header(const std::string& vcf) {
    return run_output(cd + "bcftools view -h " + vcf + " | grep -v '^##PelmorixCommandLine' | grep -v '^##bcftools'");
  }

  const testutil::TempDir& dir;
  const std::string cd;
};

void print(const char* who, const Judged& j) {
  printf("%-10s SNV calls %4d recall %.4f precision %.4f F1 %.4f | indel calls %4d recall %.4f precision %.4f F1 %.4f"
         " | GT concordance %.4f\n",
         who, j.snv.calls, j.snv.recall, j.snv.precision, j.snv.f1, j.indel.calls, j.indel.recall, j.indel.precision,
         j.indel.f1, j.concordance.empty() ? 0.0 : j.concordance[0]);
}

bool haveTools(std::initializer_list<const char*> tools, std::string& missing) {
  for (const char* t : tools)
    if (!testutil::have_tool(t)) {
      missing = t;
      return false;
    }
  return true;
}

TEST(GenotyperAccuracy, AgainstTruthAndPeers) {
  std::string missing;
  if (!haveTools({"dwgsim", "bwa", "bcftools", "samtools", "bgzip", "tabix", "freebayes"}, missing))
    PELMORIX_TOOL_MISSING() << missing << " is needed";
  testutil::TempDir dir;
  Sim sim(dir);
  sim.make(3434, 300000, 1);
  sim.reads(1, "sim");
  drivertest::Outcome o = sim.driver("-r ref.fa -i sim.bam -t 4 --algo Genotyper --var_type both out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(run(sim.cd + "bcftools view out.vcf.gz > /dev/null && "
                         "bcftools norm -f ref.fa -c e out.vcf.gz -Ov -o /dev/null 2>/dev/null"),
            0);
  ASSERT_EQ(run(sim.cd + "bcftools mpileup -f ref.fa sim.bam 2>/dev/null | bcftools call -mv -Oz -o bcf.vcf.gz 2>/dev/null"), 0);
  ASSERT_EQ(run(sim.cd + "freebayes -f ref.fa sim.bam > fb.vcf 2>/dev/null"), 0);
  sim.normalise("out.vcf.gz", "ours");
  sim.normalise("bcf.vcf.gz", "bcf");
  sim.normalise("fb.vcf", "fb");
  const Judged ours = sim.judge("ours", "0", "0"), bcf = sim.judge("bcf", "0", "0"), fb = sim.judge("fb", "0", "0");
  ASSERT_GT(ours.snv.truth, 200);
  ASSERT_GT(ours.indel.truth, 80);
  size_t both = 0;
  for (const std::string& k : ours.snvKeys) both += bcf.snvKeys.count(k);
  const double jaccard =
      static_cast<double>(both) / static_cast<double>(ours.snvKeys.size() + bcf.snvKeys.size() - both);
  printf("truth: %d SNVs, %d indels\n", ours.snv.truth, ours.indel.truth);
  print("Genotyper", ours);
  print("bcftools", bcf);
  print("freebayes", fb);
  printf("SNV sites shared with bcftools (Jaccard) %.4f\n", jaccard);
  EXPECT_GE(ours.snv.recall, 0.98);
  EXPECT_GE(ours.snv.precision, 0.98);
  EXPECT_GE(ours.snv.f1, bcf.snv.f1 - 0.01);
  EXPECT_GE(ours.indel.recall, 0.85);
  EXPECT_GE(ours.indel.precision, 0.90);
  ASSERT_EQ(ours.concordance.size(), 1u);
  EXPECT_GE(ours.concordance[0], 0.99);
  EXPECT_GE(jaccard, 0.97);

  // The truth's own alleles: every site is written (all have reads), and
  // the genotypes agree where the depth is at least 10.
  o = sim.driver("-r ref.fa -i sim.bam -t 4 --algo Genotyper --var_type both --given truth.vcf.gz given.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  sim.normalise("given.vcf.gz", "given");
  const Judged given = sim.judge("given", "0", "0", "0"), deep = sim.judge("given", "0", "0", "10");
  printf("given: %d of %d SNVs and %d of %d indels written; GT agreement at depth >= 10: %.4f (%d sites)\n",
         given.snv.matched, given.snv.truth, given.indel.matched, given.indel.truth,
         deep.concordance.empty() ? 0.0 : deep.concordance[0], deep.snv.matched + deep.indel.matched);
  EXPECT_EQ(given.snv.matched, given.snv.truth);
  EXPECT_EQ(given.indel.matched, given.indel.truth);
  EXPECT_EQ(given.snv.calls + given.indel.calls, given.snv.truth + given.indel.truth);
  EXPECT_GT(deep.snv.matched + deep.indel.matched, (given.snv.truth + given.indel.truth) * 9 / 10);
  ASSERT_EQ(deep.concordance.size(), 1u);
  EXPECT_GE(deep.concordance[0], 0.99);

  // One thread and eight threads over many shards give the same file, and
  // two shard runs joined by --merge give the records of the whole run.
  const std::string whole = sim.records("out.vcf.gz");
  ASSERT_FALSE(whole.empty());
  o = sim.driver("-r ref.fa -i sim.bam -t 1 --algo Genotyper --var_type both t1.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  o = sim.driver("-r ref.fa -i sim.bam -t 8 --traverse_param 20000/500 --algo Genotyper --var_type both t8.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sim.records("t1.vcf.gz"), whole);
  EXPECT_EQ(sim.records("t8.vcf.gz"), whole);
  EXPECT_EQ(sim.header("t8.vcf.gz"), sim.header("t1.vcf.gz"));
  for (const auto& [shard, part] : {std::pair<const char*, const char*>{"chr1:1-120000", "p1.vcf.gz"},
                                    {"chr1:120001-300000", "p2.vcf.gz"}}) {
    o = sim.driver(std::string("-r ref.fa -i sim.bam -t 2 --shard ") + shard + " --algo Genotyper --var_type both " +
                   part);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  o = sim.driver("--algo Genotyper --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sim.records("m.vcf.gz"), whole);
}

// Two samples, each from its own pair of haplotypes, in one BAM (read
// groups rg1/s1 and rg2/s2): each sample's genotypes against its truth;
// --sample s2 writes that sample alone with the same quality of genotypes.
TEST(GenotyperAccuracy, TwoSamples) {
  std::string missing;
  if (!haveTools({"dwgsim", "bwa", "bcftools", "samtools", "bgzip", "tabix"}, missing))
    PELMORIX_TOOL_MISSING() << missing << " is needed";
  testutil::TempDir dir;
  Sim sim(dir);
  sim.make(3435, 150000, 2);
  sim.reads(1, "a");
  sim.reads(2, "b");
  ASSERT_EQ(run(sim.cd + "samtools merge -o two.bam a.bam b.bam && samtools index two.bam"), 0);
  drivertest::Outcome o = sim.driver("-r ref.fa -i two.bam -t 4 --algo Genotyper --var_type both out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run_output(sim.cd + "bcftools query -l out.vcf.gz"), "s1\ns2\n");
  sim.normalise("out.vcf.gz", "two");
  const Judged two = sim.judge("two", "0,1", "0,1");
  ASSERT_EQ(two.concordance.size(), 2u);
  printf("two samples: SNV recall %.4f precision %.4f, indel recall %.4f precision %.4f, GT concordance s1 %.4f "
         "s2 %.4f\n",
         two.snv.recall, two.snv.precision, two.indel.recall, two.indel.precision, two.concordance[0],
         two.concordance[1]);
  EXPECT_GE(two.snv.recall, 0.98);
  EXPECT_GE(two.snv.precision, 0.98);
  EXPECT_GE(two.concordance[0], 0.99);
  EXPECT_GE(two.concordance[1], 0.99);

  o = sim.driver("-r ref.fa -i two.bam -t 4 --algo Genotyper --var_type both --sample s2 s2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(run_output(sim.cd + "bcftools query -l s2.vcf.gz"), "s2\n");
  sim.normalise("s2.vcf.gz", "s2");
  const Judged one = sim.judge("s2", "1", "0");
  printf("--sample s2: SNV recall %.4f precision %.4f, GT concordance %.4f\n", one.snv.recall, one.snv.precision,
         one.concordance.empty() ? 0.0 : one.concordance[0]);
  EXPECT_GT(one.snv.truth, 50);
  EXPECT_GE(one.snv.recall, 0.98);
  EXPECT_GE(one.snv.precision, 0.98);
  ASSERT_EQ(one.concordance.size(), 1u);
  EXPECT_GE(one.concordance[0], 0.99);
}

}  // namespace
