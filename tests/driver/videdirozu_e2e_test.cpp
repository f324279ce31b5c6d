// Videdirozu end to end on the germline short-read set
// (support/germline_set.h, judged by support/germline_sim.h); the accuracy
// run covers the whole reference, the other checks a stretch of it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/germline_sim.h"
#include "support/test_util.h"
#include "target_layout.h"

using drivertest::Outcome;

namespace {

// The germline short-read set, made before the tests that read it (CTest
// fixtures, tests/test_sets.cmake).
TEST(TestSets, GermlineShortReadSet) {
  ASSERT_EQ(germlineset::missing_tool(), "");
  EXPECT_FALSE(germlineset::short_read_set().empty());
}

class VidedirozuE2E : public germlinesim::SimSetTest<VidedirozuE2E> {
 protected:
  static Outcome driver(const std::string& args) { return drivertest::runDriver(dir->path(), args); }
  static constexpr const char* kStretch = "chr1:20001-40000";
};

TEST_F(VidedirozuE2E, AccuracyAgainstTheTruth) {
  Outcome o = driver("-r ref.fa -i sim.bam -t 8 --algo Videdirozu out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  expectAccurate("out.vcf.gz");
}

TEST_F(VidedirozuE2E, ThreadsQueueAndShardsGiveTheSameCalls) {
  const std::string base = std::string("-r ref.fa -i sim.bam --interval ") + kStretch + " ";
  Outcome o8 = driver(base + "-t 8 --algo Videdirozu t8.vcf");
  ASSERT_EQ(o8.status, 0) << o8.err;
  const std::vector<std::string> ref = body("t8.vcf");
  ASSERT_GT(ref.size(), 20u);
  struct Case {
    std::string args, out;
  } cases[] = {
      {base + "-t 1 --algo Videdirozu t1.vcf", "t1.vcf"},
      {base + "-t 4 --algo Videdirozu --assemble_qlen 0 q0.vcf", "q0.vcf"},
      {base + "-t 4 --algo Videdirozu --assemble_qlen 1 q1.vcf", "q1.vcf"},
  };
  for (const Case& c : cases) {
    Outcome o = driver(c.args);
    ASSERT_EQ(o.status, 0) << c.args << "\n" << o.err;
    EXPECT_EQ(body(c.out), ref) << c.args;
  }
  // Sharded runs merged in shard order give the single run's records when
  // the shards follow the single run's shard layout.
  const std::string layout = "--traverse_param 10000/1000 ";
  Outcome whole = driver("-r ref.fa -i sim.bam -t 4 " + layout + "--interval " + kStretch + " --algo Videdirozu w.vcf");
  ASSERT_EQ(whole.status, 0) << whole.err;
  Outcome p1 = driver("-r ref.fa -i sim.bam -t 4 " + layout + "--interval " + kStretch + " --shard chr1:20001-30000 "
                      "--algo Videdirozu p1.vcf");
  ASSERT_EQ(p1.status, 0) << p1.err;
  Outcome p2 = driver("-r ref.fa -i sim.bam -t 4 " + layout + "--interval " + kStretch + " --shard chr1:30001-40000 --algo Videdirozu p2.vcf");
  ASSERT_EQ(p2.status, 0) << p2.err;
  Outcome m = driver("--algo Videdirozu --merge merged.vcf p1.vcf p2.vcf");
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(body("merged.vcf"), body("w.vcf"));
}

// Panel and exome targets: the gap table (a first target without calls, the
// second one a gap of 0 to 1000 bases after it) and a grid of 1 kb targets
// 200 bases apart. Inside each target, away from its ends, both germline
// callers write the records of a run over the whole stretch, in VCF and gVCF
// mode, at 1 and 8 threads, and a gVCF covers every target base.
TEST_F(VidedirozuE2E, TargetsKeepTheWholeRunsRecords) {
  using namespace targetlayout;
  const std::vector<Record> truth = records(dir->file("truth.vcf"), "chr1");
  std::vector<Target> targets;
  std::map<long, std::pair<Target, Target>> pairs;
  ASSERT_TRUE(gapTable(truth, truth, 1000, 40000, targets, &pairs));
  grid(40000, 70000, 1000, 200, targets);
  writeBed(dir->file("targets.bed"), "chr1", targets);
  std::string table;
  for (const auto& [gap, p] : pairs)
    table += "gap " + std::to_string(gap) + ": " + std::to_string(p.first.start) + "-" + std::to_string(p.first.end) +
             ", " + std::to_string(p.second.start) + "-" + std::to_string(p.second.end) + "\n";
  SCOPED_TRACE(table);
  for (const char* algo : {"Videdirozu", "Ferrovar"})
    for (bool gvcf : {false, true}) {
      SCOPED_TRACE(std::string(algo) + (gvcf ? " gVCF" : " VCF"));
      // The whole run: the first 72 kb, far past every target.
      expectTargetsKeepTheWholeRun(dir->path(), "-r ref.fa -i sim.bam ", "--interval chr1:1-72000", algo, "chr1",
                                   targets, gvcf, 30);
    }
}

TEST_F(VidedirozuE2E, GvcfTilesAndPhases) {
  Outcome o = driver(std::string("-r ref.fa -i sim.bam -t 8 --interval chr1:1-60000 --algo Videdirozu "
                                 "--emit_mode gvcf g.vcf.gz"));
  ASSERT_EQ(o.status, 0) << o.err;
  expectTiled("g.vcf.gz", 60000, 100);
  int st = 0;
  const std::string header = sh("bcftools view -h g.vcf.gz");
  EXPECT_NE(header.find("ID=PGT"), std::string::npos);
  EXPECT_NE(header.find("ID=PID"), std::string::npos);
  std::istringstream ph(sh("python3 phase.py truth.vcf g.vcf.gz", &st));
  ASSERT_EQ(st, 0);
  int pairs = 0, agree = 0;
  ph >> pairs >> agree;
  ASSERT_GE(pairs, 5);
  EXPECT_GE(agree, 0.95 * pairs) << agree << " of " << pairs;

  // With one alternate allowed, <NON_REF> takes the slot: no real
  // alternate is left anywhere.
  Outcome one = driver("-r ref.fa -i sim.bam -t 4 --interval chr1:20001-30000 --algo Videdirozu --emit_mode gvcf "
                       "--max_alt_alleles 1 g1.vcf.gz");
  ASSERT_EQ(one.status, 0) << one.err;
  const std::vector<std::string> recs = body("g1.vcf.gz");
  ASSERT_FALSE(recs.empty());
  for (const std::string& r : recs) {
    std::vector<std::string> f;
    std::istringstream ls(r);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[4], "<NON_REF>") << r;
  }
}

// Both region-engine callers write the same gVCF at any thread count: with
// many region pieces queued, the reference blocks of a piece's gap still see
// every read of the gap (once, the blocks of a stretch went to DP 0 when the
// read window had moved on before the gap was consumed). GVCFtyper reads the
// result the same way at any thread count.
TEST_F(VidedirozuE2E, GvcfBodiesIndependentOfThreads) {
  const std::string base = std::string("-r ref.fa -i sim.bam --interval ") + kStretch + " ";
  // Loci samtools sees covered by 10 or more reads of mapping quality 20.
  sh(std::string("samtools depth -a -Q 20 -r ") + kStretch + " sim.bam | awk '$3 >= 10 {print $2}' > covered.txt");
  ASSERT_GT(std::stol(sh("wc -l < covered.txt")), 15000L);
  for (const char* algo : {"Videdirozu", "Ferrovar"}) {
    SCOPED_TRACE(algo);
    const std::string a = std::string(algo);
    Outcome o1 = driver(base + "-t 1 --algo " + a + " --emit_mode gvcf t1.g.vcf.gz");
    ASSERT_EQ(o1.status, 0) << o1.err;
    // The reference blocks with no depth that start where samtools counts
    // coverage (none).
    auto emptyBlocks = [](const std::string& out) {
      return sh("bcftools query -f '%POS\\t%ALT\\t%INFO/END\\t[%DP]\\n' " + out +
                " | awk 'NR == FNR {c[$1] = 1; next} $2 == \"<NON_REF>\" && $4 == 0 && c[$1]' covered.txt -");
    };
    const std::vector<std::string> ref = body("t1.g.vcf.gz");
    ASSERT_GT(ref.size(), 2000u);
    EXPECT_EQ(emptyBlocks("t1.g.vcf.gz"), "");
    for (int t : {3, 4, 8, 8}) {
      const std::string out = "t" + std::to_string(t) + ".g.vcf.gz";
      Outcome o = driver(base + "-t " + std::to_string(t) + " --algo " + a + " --emit_mode gvcf " + out);
      ASSERT_EQ(o.status, 0) << t << "\n" << o.err;
      EXPECT_EQ(emptyBlocks(out), "") << "-t " << t;
      const std::vector<std::string> got = body(out);
      EXPECT_EQ(got.size(), ref.size()) << "-t " << t;
      size_t i = 0;
      while (i < got.size() && i < ref.size() && got[i] == ref[i]) ++i;
      EXPECT_EQ(i, ref.size()) << "-t " << t << " first difference:\n"
                               << (i < ref.size() ? ref[i] : "") << "\n" << (i < got.size() ? got[i] : "");
    }
    std::string joint;
    for (int t : {1, 8}) {
      const std::string out = "j" + std::to_string(t) + ".vcf.gz";
      Outcome o = driver("-r ref.fa -t " + std::to_string(t) + " --algo GVCFtyper -v t8.g.vcf.gz " + out);
      ASSERT_EQ(o.status, 0) << o.err;
      const std::string recs = sh("bcftools view -H " + out);
      EXPECT_NE(recs, "");
      if (t == 1) joint = recs;
      else EXPECT_EQ(recs, joint);
    }
  }
}

TEST_F(VidedirozuE2E, HaplotypeBamOverSeveralShards) {
  Outcome o = driver(std::string("-r ref.fa -i sim.bam -t 4 --traverse_param 10000/1000 --interval ") + kStretch +
                     " --algo Videdirozu --bam_output hap.bam h.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  const long count = expectReadableBam("hap.bam");
  EXPECT_GT(count, 1000);
  int st = 0;
  EXPECT_EQ(sh("samtools view hap.bam | grep -vc 'ZH:Z:A' || true"), "0\n");
  EXPECT_EQ(sh("samtools view hap.bam | awk '$1 != \"HAPLOTYPE\"' | grep -vc 'ZR:Z:A' || true"), "0\n");
  EXPECT_NE(sh("samtools view hap.bam | awk '$1 == \"HAPLOTYPE\"' | wc -l"), "0\n");
  const std::string pg = sh("samtools view -H hap.bam | grep '^@PG'");
  EXPECT_NE(pg.find("ID:pelmorix-Videdirozu"), std::string::npos) << pg;
  // Coordinate order.
  sh("samtools view hap.bam | awk 'p > $4 {bad = 1} {p = $4} END {exit bad}'", &st);
  EXPECT_EQ(st, 0);
}

TEST_F(VidedirozuE2E, EveryAssembleModeRuns) {
  for (int mode : {0, 1, 2, 3, 4, 8, 9, 10, 11, 12}) {
    const std::string out = "mode" + std::to_string(mode) + ".vcf.gz";
    Outcome o = driver("-r ref.fa -i sim.bam -t 4 --interval chr1:30001-35000 --algo Videdirozu --assemble_mode " +
                       std::to_string(mode) + " " + out);
    ASSERT_EQ(o.status, 0) << mode << "\n" << o.err;
    int st = 0;
    sh("bcftools view " + out + " > /dev/null", &st);
    EXPECT_EQ(st, 0) << mode;
    EXPECT_FALSE(body(out).empty()) << mode;
  }
  // At a depth of resample_depth or more, mode 1 runs only the feature-graph
  // assembler.
  Outcome o = drivertest::runDriver(dir->path(),
                                    "-r ref.fa -i sim.bam -t 4 --interval chr1:30001-40000 --algo Videdirozu "
                                    "--resample_depth 5 fg.vcf.gz",
                                    "dbgloc='chr1:30001-40000#4'");
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
  EXPECT_NE(o.err.find("doFeatureAssemble=t doHCAssemble=f"), std::string::npos);
  EXPECT_EQ(o.err.find("doHCAssemble=t"), std::string::npos);
  EXPECT_FALSE(body("fg.vcf.gz").empty());
}

TEST_F(VidedirozuE2E, MultiKmerAssemblyGivesUpARegionWhoseReferenceIsLost) {
  // A window that begins and ends in homopolymers: at some k the reference's
  // first k-mer is left on no reference path. The region is given up (only
  // the reference haplotype), the run goes on.
  Outcome o = drivertest::runDriver(dir->path(),
                                    "-r ref.fa -i sim.bam -t 2 --interval chr1:63001-64000 --algo Videdirozu "
                                    "--assemble_mode 8 lost.vcf.gz",
                                    "dbgloc='chr1:63001-64000#4'");
  ASSERT_EQ(o.status, 0) << o.err.substr(o.err.size() > 3000 ? o.err.size() - 3000 : 0);
  EXPECT_NE(o.err.find("Failed to assemble, reference lost!"), std::string::npos);
  int st = 0;
  sh("bcftools view lost.vcf.gz > /dev/null", &st);
  EXPECT_EQ(st, 0);
}

TEST(MultiKmerReferenceSpan, ARegionWhoseReferencePathIsCutShortIsGivenUp) {
  // A window starting inside a GGAA repeat (390 read pairs from a simulated
  // set): the path graph's reference path ends up starting 161 bases into
  // the reference. The region is given up and the run goes on, for both
  // callers on the multi-k-mer path.
  for (const char* tool : {"samtools", "bcftools"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " is needed";
  testutil::TempDir dir;
  const std::string data = PELMORIX_SOURCE_DIR "/tests/driver/data/";
  ASSERT_EQ(testutil::run("cp '" + data + "repeat_start_ref.fa' '" + dir.file("ref.fa") + "' && cp '" + data +
                          "repeat_start_reads.bam' '" + dir.file("reads.bam") + "' && cd '" + dir.path() +
                          "' && samtools faidx ref.fa && samtools index reads.bam"),
            0);
  for (const char* algo : {"Videdirozu --assemble_mode 8", "Ferrovar"}) {
    SCOPED_TRACE(algo);
    Outcome o = drivertest::runDriver(dir.path(), std::string("-r ref.fa -i reads.bam -t 2 --algo ") + algo + " out.vcf.gz",
                                      "dbgloc='chr1:1-4000#4'");
    ASSERT_EQ(o.status, 0) << o.err.substr(o.err.size() > 3000 ? o.err.size() - 3000 : 0);
    EXPECT_NE(o.err.find("Failed to assemble, reference lost!"), std::string::npos);
    int st = 0;
    testutil::run_output("bcftools view '" + dir.file("out.vcf.gz") + "' > /dev/null", &st);
    EXPECT_EQ(st, 0);
  }
}

// A seeded 40 kb reference with six 600 bp segments, each laid down again
// 443 and 1053 bp after its start with a base changed every 230 bp, and
// heterozygous SNVs 60-144 bp apart through every copy; art_illumina
// HiSeq 2500 pairs at 20x, bwa mem. The reads of the copies carry
// alternative hits and mapping qualities from 0 to 60.
const char kDuplicatedSegments[] = R"(import random
random.seed(1)
n = 40000
s = [random.choice('ACGT') for _ in range(n)]
sites = []
for start in (3000, 9000, 15000, 21000, 27000, 33000):
    seg = s[start:start + 600]
    for off in (443, 1053):
        cp = list(seg)
        for i in range(50, 600, 230):
            cp[i] = random.choice([b for b in 'ACGT' if b != cp[i]])
        s[start + off:start + off + 600] = cp
    p = start + 100
    while p < start + 1600:
        sites.append(p)
        p += random.choice([87, 144, 60, 120])
s = ''.join(s)
def fasta(seq, path):
    with open(path, 'w') as f:
        f.write('>chr1\n')
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + '\n')
fasta(s, 'ref.fa')
t = [(p, s[p], random.choice([b for b in 'ACGT' if b != s[p]]), random.choice(['0|1', '1|0'])) for p in sites]
h = [list(s), list(s)]
for p, r, a, gt in t:
    for k in range(2):
        if gt[2 * k] == '1':
            h[k][p] = a
fasta(''.join(h[0]), 'h1.fa')
fasta(''.join(h[1]), 'h2.fa')
with open('truth.txt', 'w') as f:
    for p, r, a, gt in t:
        f.write('%d %s %s\n' % (p + 1, r, a))
)";

// Position, REF, ALT and GT of the records of a VCF with QUAL >= 20 and an
// alternate genotype, one line each (reference blocks left out).
std::set<std::string> calledSnvs(const std::string& dir, const std::string& vcf) {
  const std::string out = testutil::run_output(
      "cd '" + dir + "' && bcftools view -H " + vcf +
      " | awk '$5 != \"<NON_REF>\" && $6 >= 20 {split($10, g, \":\"); a = $5; sub(/,<NON_REF>$/, \"\", a); "
      "if (g[1] ~ /1/) print $2, $4, a, g[1]}'");
  std::set<std::string> calls;
  std::istringstream is(out);
  for (std::string l; std::getline(is, l);) calls.insert(l);
  return calls;
}

TEST(VidedirozuDuplicatedSegments, HeterozygousSnvsThatBcftoolsCallsAreCalled) {
  const std::pair<const char*, const char*> tools[] = {{"art_illumina", "art-nextgen-simulation-tools"},
                                                       {"bwa", "bwa"},
                                                       {"samtools", "samtools"},
                                                       {"bcftools", "bcftools"}};
  for (const auto& [tool, package] : tools)
    if (!testutil::have_tool(tool)) FAIL() << tool << " is needed (Debian package " << package << ")";
  testutil::TempDir dir;
  testutil::write_file(dir.file("make.py"), kDuplicatedSegments);
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && python3 make.py && samtools faidx ref.fa && "
                          "bwa index ref.fa 2>/dev/null && for h in 1 2; do art_illumina -ss HS25 -i h$h.fa -p "
                          "-l 150 -f 10 -m 350 -s 50 -rs 1$h -na -d h$h -o sim$h >/dev/null 2>&1 || exit 1; done && "
                          "cat sim11.fq sim21.fq > r1.fq && cat sim12.fq sim22.fq > r2.fq && "
                          "bwa mem -t 2 -R '@RG\\tID:rg1\\tSM:s1' ref.fa r1.fq r2.fq 2>/dev/null | "
                          "samtools sort -o sim.bam - 2>/dev/null && samtools index sim.bam && "
                          "bcftools mpileup -f ref.fa sim.bam 2>/dev/null | bcftools call -mv -Ov -o peer.vcf "
                          "2>/dev/null"),
            0);
  std::map<std::string, std::string> truth;  // position -> "REF ALT"
  {
    std::istringstream is(testutil::run_output("cat '" + dir.file("truth.txt") + "'"));
    for (std::string pos, ref, alt; is >> pos >> ref >> alt;) truth[pos] = ref + " " + alt;
  }
  ASSERT_GT(truth.size(), 80u);
  // Alternate reads of the copies have mapping qualities below 60.
  EXPECT_NE(testutil::run_output("cd '" + dir.path() + "' && samtools view -q 20 sim.bam chr1:3544-4143 | "
                                 "awk '$5 < 60 && /XA:Z:/' | head -1"),
            "");
  for (const char* mode : {"", "--emit_mode gvcf "}) {
    SCOPED_TRACE(mode);
    const std::string out = *mode ? "g.vcf" : "v.vcf";
    Outcome o = drivertest::runDriver(dir.path(),
                                      std::string("-r ref.fa -i sim.bam -t 3 --algo Videdirozu ") + mode + out);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::set<std::string> ours = calledSnvs(dir.path(), out), peer = calledSnvs(dir.path(), "peer.vcf");
    std::map<std::string, std::string> oursAt;
    for (const std::string& c : ours) {
      std::istringstream ls(c);
      std::string pos, ref, alt, gt;
      ls >> pos >> ref >> alt >> gt;
      oursAt[pos] = ref + " " + alt + " " + gt;
      // No false positive, every call heterozygous.
      ASSERT_TRUE(truth.count(pos)) << c;
      EXPECT_EQ(ref + " " + alt, truth[pos]) << c;
      EXPECT_TRUE(gt == "0/1" || gt == "0|1" || gt == "1|0") << c;
    }
    size_t peerTrue = 0;
    for (const std::string& c : peer) {
      const std::string pos = c.substr(0, c.find(' '));
      if (!truth.count(pos) || c.compare(pos.size() + 1, truth[pos].size(), truth[pos]) != 0) continue;
      ++peerTrue;
      EXPECT_TRUE(oursAt.count(pos)) << "bcftools calls " << c << ", Videdirozu does not";
    }
    EXPECT_GT(peerTrue, truth.size() * 9 / 10);
    EXPECT_GE(oursAt.size(), peerTrue);
  }
}

TEST_F(VidedirozuE2E, GivenAllelesAreAllEmitted) {
  // The truth of the stretch, left-aligned.
  int st = 0;
  sh("(grep '^#' truth.vcf; grep -v '^#' truth.vcf | awk '$2 > 20000 && $2 <= 40000') > given_raw.vcf && "
     "bcftools norm -f ref.fa given_raw.vcf -Oz -o given.vcf.gz 2>/dev/null && tabix -f -p vcf given.vcf.gz",
     &st);
  ASSERT_EQ(st, 0);
  Outcome o = driver(std::string("-r ref.fa -i sim.bam -t 4 --interval ") + kStretch +
                     " --algo Videdirozu --given given.vcf.gz gv.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::set<std::string> givenPos, calledPos;
  for (const std::string& r : body("given.vcf.gz")) givenPos.insert(r.substr(0, r.find('\t', 5)));
  for (const std::string& r : body("gv.vcf")) calledPos.insert(r.substr(0, r.find('\t', 5)));
  // Every record lies at a given position; the truth alleles are present.
  for (const std::string& p : calledPos) EXPECT_TRUE(givenPos.count(p)) << p;
  size_t found = 0;
  for (const std::string& p : givenPos) found += calledPos.count(p);
  EXPECT_GE(found, givenPos.size() * 9 / 10) << found << " of " << givenPos.size();
}

TEST_F(VidedirozuE2E, AssemblyStatistics) {
  Outcome o = driver("-r ref.fa -i sim.bam -t 4 --interval chr1:30001-40000 --algo Videdirozu "
                     "--output_assemble_metric st.vcf");
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream is(o.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(is, l);) lines.push_back(l);
  const char* names[] = {"hist_org_hcnt : ", "hist_unmatched_read_ratio : ", "hist_hcnt : ",
                         "hist_poor_read_ratio : "};
  const size_t sizes[] = {129, 101, 129, 101};
  size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    while (at < lines.size() && lines[at] != names[k]) ++at;
    ASSERT_LT(at + 2, lines.size()) << names[k] << "\n" << o.out;
    std::istringstream row(lines[at + 1]);
    long sum = 0, v = 0;
    size_t n = 0;
    while (row >> v) {
      sum += v;
      ++n;
    }
    EXPECT_EQ(n, sizes[k]) << names[k];
    EXPECT_EQ(lines[at + 2], "tot_cnt=" + std::to_string(sum)) << names[k];
    if (k != 1) { EXPECT_GT(sum, 0) << names[k]; }
    at += 3;
  }
}

}  // namespace
