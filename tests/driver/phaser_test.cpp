// VariantPhaser and PhasedReadFilter through the driver, on the simulated
// diploid set (support/phasing_set.h) and on hand-made VCF fixtures; read
// tagging is judged by whatshap haplotag and by each read's haplotype of
// origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/phasing_set.h"
#include "support/test_util.h"

using drivertest::Outcome;
using drivertest::runDriver;
using testutil::TempDir;

namespace {

const std::string kJudge = PELMORIX_SOURCE_DIR "/tests/driver/phaser_judge.py";

// Links the set into dir; a failed assertion when a tool or the set is
// missing.
#define NEED_SET(dir, ...)                                                                          \
  do {                                                                                              \
    const std::string miss = phasingset::missing_tool();                                            \
    if (!miss.empty()) PELMORIX_TOOL_MISSING() << miss;                                             \
    for (const char* t : {"bcftools", "samtools"})                                                  \
      if (!testutil::have_tool(t)) PELMORIX_TOOL_MISSING() << t;                                    \
    ASSERT_TRUE(phasingset::link_diploid_set(dir, {__VA_ARGS__})) << "the simulated set was not made"; \
  } while (0)

// The diploid set, made before the tests that read it (CTest fixtures,
// tests/test_sets.cmake).
TEST(TestSets, PhasingDiploidSet) {
  ASSERT_EQ(phasingset::missing_tool(), "");
  EXPECT_FALSE(phasingset::diploid_set().empty());
}

std::string sh(const std::string& dir, const std::string& cmd, int* status = nullptr) {
  return testutil::run_output("cd '" + dir + "' && " + cmd, status);
}

std::string python() {
  const std::string py = testutil::test_python();
  return py;
}

// Lines "name flag HP PS" of a BAM.
std::vector<std::string> readTags(const std::string& dir, const std::string& bam) {
  std::istringstream in(sh(dir, "'" + python() + "' '" + kJudge + "' sets " + bam));
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "name flag" of the reads whose HP satisfies keep.
template <class Keep>
std::set<std::string> readsWith(const std::vector<std::string>& tags, Keep keep) {
  std::set<std::string> out;
  for (const std::string& l : tags) {
    std::istringstream f(l);
    std::string name, flag;
    int hp, ps;
    f >> name >> flag >> hp >> ps;
    if (keep(hp, ps)) out.insert(name + " " + flag);
  }
  return out;
}

std::set<std::string> readNames(const std::string& dir, const std::string& bam) {
  std::istringstream in(sh(dir, "samtools view " + bam + " | cut -f1,2 | tr '\\t' ' '"));
  std::set<std::string> out;
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

const char kFilterArgs[] = "-r ref.fa -i sim.bam --read_filter PhasedReadFilter,phased_vcf=truth.vcf.gz";

// Of a phased VCF in dir against truth.vcf.gz (SNVs, all contigs, whatshap
// compare and stats): switches, assessed pairs, phased SNVs, heterozygous
// SNVs, block N50.
std::vector<double> judgePhasing(const std::string& dir, const std::string& whatshap, const std::string& vcf) {
  sh(dir, "'" + whatshap + "' compare --only-snvs --tsv-pairwise c_" + vcf + ".tsv truth.vcf.gz " + vcf +
              " >/dev/null 2>&1 && '" + whatshap + "' stats --only-snvs --tsv s_" + vcf + ".tsv " + vcf +
              " >/dev/null 2>&1");
  std::istringstream c(sh(dir, "awk -F'\\t' '!/^#/ {s += $10; p += $9} END {print s, p}' c_" + vcf + ".tsv"));
  std::istringstream s(sh(dir, "awk -F'\\t' '$2 == \"ALL\" {print $21, $20, $24}' s_" + vcf + ".tsv"));
  std::vector<double> v(5, -1);
  c >> v[0] >> v[1];
  s >> v[2] >> v[3] >> v[4];
  return v;
}

// The first tool of the simulated long-read sets that is missing, or "".
std::string missingLongReadTool() {
  for (const char* t : {"pbsim", "minimap2", "samtools", "bcftools", "bwa", "dwgsim", "bgzip", "tabix"})
    if (!testutil::have_tool(t)) return t;
  if (!testutil::file_exists(python().substr(0, python().rfind('/')) + "/whatshap"))
    return "whatshap (PyPI, run scripts/setup-deps)";
  return "";
}

// The commands that make a simulated long-read set in the current folder:
// the genome and short reads (a bench/lib/make-germline-sim command line),
// its phased truth, the long-read sets (bench/lib command lines) and the
// unphased truth calls.vcf.gz.
std::string longReadSet(const std::string& genome, const std::vector<std::string>& reads) {
  const std::string lib = PELMORIX_SOURCE_DIR "/bench/lib/";
  std::string cmd = lib + genome + " >sim.log 2>&1 && " + lib + "make-phased-truth . && ";
  for (const std::string& r : reads) cmd += lib + r + " && ";
  return cmd +
         "bgzip -dc truth.vcf.gz | awk 'BEGIN { OFS = \"\\t\" } !/^#/ { gsub(/\\|/, \"/\", $10) } { print }' | "
         "bgzip > calls.vcf.gz && tabix -p vcf calls.vcf.gz";
}

// Switches and assessed pairs of a phased VCF in dir against phased.vcf.gz
// (whatshap compare, summed over contigs); opt: "" or --only-snvs.
std::pair<double, double> truthPairs(const std::string& dir, const std::string& whatshap, const std::string& vcf,
                                     const std::string& opt) {
  sh(dir, "'" + whatshap + "' compare " + opt + " --tsv-pairwise c.tsv phased.vcf.gz " + vcf + " >/dev/null 2>&1");
  std::istringstream in(sh(dir, "awk -F'\\t' '!/^#/ {s += $10; p += $9} END {print s + 0, p + 0}' c.tsv"));
  std::pair<double, double> sp{-1, -1};
  in >> sp.first >> sp.second;
  return sp;
}

// Heterozygous records of a VCF in dir left unphased, and heterozygous indels
// phased.
std::pair<int, int> unphasedAndIndels(const std::string& dir, const std::string& vcf) {
  std::istringstream in(sh(dir, "bcftools query -f '%REF\\t%ALT\\t[%GT]\\n' " + vcf +
                                    " | awk -F'\\t' '{n = split($3, a, /[\\/|]/)} n == 2 && a[1] != a[2] {if ($3 ~ /[|]/) "
                                    "{if (length($1) != length($2)) i++} else u++} END {print u + 0, i + 0}'"));
  std::pair<int, int> ui{-1, -1};
  in >> ui.first >> ui.second;
  return ui;
}

std::string describe(const std::vector<double>& v) {
  std::ostringstream o;
  o << v[0] << "/" << v[1] << " switches, " << v[2] << "/" << v[3] << " phased, N50 " << v[4];
  return o.str();
}

}  // namespace

TEST(PhasedReadFilterDriver, TagsAsWhatshapAndTheReadsOrigin) {
  TempDir dir;
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi");
  const std::string whatshap = python().substr(0, python().rfind('/')) + "/whatshap";
  if (!testutil::file_exists(whatshap)) PELMORIX_TOOL_MISSING() << "whatshap (PyPI, run scripts/setup-deps)";
  Outcome o8 = runDriver(dir.path(), std::string(kFilterArgs) + " -t 8 --algo ReadWriter tagged.bam");
  ASSERT_EQ(o8.status, 0) << o8.err;
  Outcome o1 = runDriver(dir.path(), std::string(kFilterArgs) + " -t 1 --algo ReadWriter tagged1.bam");
  ASSERT_EQ(o1.status, 0) << o1.err;
  EXPECT_EQ(sh(dir.path(), "samtools view tagged.bam | md5sum"), sh(dir.path(), "samtools view tagged1.bam | md5sum"));
  // 32-bit integer tags.
  const std::string sample = sh(dir.path(), "samtools view tagged.bam | grep -m1 -o 'PS:i:[0-9]*.*HP:i:[12]'");
  EXPECT_FALSE(sample.empty());
  // whatshap pairs mates by name: each mate gets a name of its own so that
  // both tools judge single reads. Only SNVs decide a read's haplotype here,
  // so whatshap gets the SNVs of the truth.
  int st = 0;
  sh(dir.path(),
     "samtools view -h sim.bam | perl -lane 'if (/^@/) {print; next} @f = split /\\t/; "
     "$f[0] .= ($f[1] & 64) ? \"/1\" : \"/2\"; print join(\"\\t\", @f)' | samtools view -b -o single.bam - && "
     "samtools index single.bam && bcftools view -v snps -Oz -o snv.vcf.gz truth.vcf.gz && tabix -p vcf snv.vcf.gz && "
     "'" + whatshap + "' haplotag --ignore-read-groups -r ref.fa -o wh.bam snv.vcf.gz single.bam 2>wh.log",
     &st);
  ASSERT_EQ(st, 0) << testutil::read_file(dir.file("wh.log"));
  std::istringstream j(sh(dir.path(), "'" + python() + "' '" + kJudge + "' tags tagged.bam wh.bam", &st));
  ASSERT_EQ(st, 0);
  long ours = 0, theirs = 0, both = 0, agree = 0, origin = 0;
  j >> ours >> theirs >> both >> agree >> origin;
  ASSERT_GT(theirs, 5000);
  EXPECT_GE(agree, 0.99 * both);
  EXPECT_NEAR(static_cast<double>(ours), static_cast<double>(theirs), 0.02 * theirs);
  EXPECT_GE(origin, 0.99 * ours);
}

TEST(PhasedReadFilterDriver, SelectionKeepsTheChosenHaplotypes) {
  TempDir dir;
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi",
           "calls.vcf.gz", "calls.vcf.gz.tbi");
  Outcome o = runDriver(dir.path(), std::string(kFilterArgs) + " -t 4 --algo ReadWriter tagged.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> tags = readTags(dir.path(), "tagged.bam");
  const std::set<std::string> hp1 = readsWith(tags, [](int hp, int) { return hp == 1; });
  const std::set<std::string> hp2 = readsWith(tags, [](int hp, int) { return hp == 2; });
  const std::set<std::string> none = readsWith(tags, [](int hp, int) { return hp == 0; });
  std::set<std::string> either = hp1;
  either.insert(hp2.begin(), hp2.end());
  ASSERT_GT(hp1.size(), 1000u);
  ASSERT_GT(hp2.size(), 1000u);
  const struct {
    const char* select;
    const std::set<std::string>* want;
  } cases[] = {{"1", &hp1}, {"2", &hp2}, {"1+2", &either}, {"0x6", &either}, {"0", &none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    Outcome s = runDriver(dir.path(), std::string(kFilterArgs) + ",phase_select=" + c.select +
                                          " -t 4 --algo ReadWriter sel.bam");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(readNames(dir.path(), "sel.bam") == *c.want);
    // Selection leaves the reads untagged.
    EXPECT_EQ(sh(dir.path(), "samtools view sel.bam | grep -c 'HP:i' || true"), "0\n");
  }
  Outcome s3 = runDriver(dir.path(), std::string(kFilterArgs) + ",phase_select=3 --algo ReadWriter sel.bam");
  ASSERT_EQ(s3.status, 0) << s3.err;
  EXPECT_TRUE(readNames(dir.path(), "sel.bam").empty());
  // Another tag name.
  Outcome ph = runDriver(dir.path(), std::string(kFilterArgs) + ",phase_select=tag:PH --algo ReadWriter ph.bam");
  ASSERT_EQ(ph.status, 0) << ph.err;
  EXPECT_EQ(sh(dir.path(), "samtools view ph.bam | grep -o 'PH:i:[0-9]' | sort | uniq -c"),
            sh(dir.path(), "samtools view tagged.bam | grep -o 'HP:i:[0-9]' | sed 's/HP/PH/' | sort | uniq -c"));
  // A second run with a VCF without PS removes both tags; a read that
  // carries only PS keeps it.
  int st = 0;
  sh(dir.path(),
     "samtools view -h tagged.bam | awk 'BEGIN{OFS=\"\\t\"} /^@/{print; next} "
     "!done && /HP:i:/ {n = \"\"; for (i = 1; i <= NF; i++) if ($i !~ /^HP:i:/) n = n (n == \"\" ? \"\" : OFS) $i; "
     "print n; done = 1; next} {print}' | samtools view -b -o onlyps.bam - && samtools index onlyps.bam",
     &st);
  ASSERT_EQ(st, 0);
  Outcome rm = runDriver(dir.path(), "-r ref.fa -i onlyps.bam --read_filter PhasedReadFilter,phased_vcf=calls.vcf.gz "
                                     "--algo ReadWriter untagged.bam");
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(sh(dir.path(), "samtools view untagged.bam | grep -c 'HP:i' || true"), "0\n");
  EXPECT_EQ(sh(dir.path(), "samtools view untagged.bam | grep -c 'PS:i' || true"), "1\n");
  EXPECT_EQ(sh(dir.path(), "samtools view untagged.bam | wc -l"), sh(dir.path(), "samtools view sim.bam | wc -l"));
}

TEST(PhasedReadFilterDriver, RefusedOptionsAndInputs) {
  TempDir dir;
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi");
  const struct {
    std::string options;
    std::string message;
  } cases[] = {
      {"", "PhasedReadFilter: missing option phased_vcf\n"},
      {",phase_select=1", "PhasedReadFilter: missing option phased_vcf\n"},
      {",phased_vcf=truth.vcf.gz,phase_select=32", "PhasedReadFilter: Invalid phase 32\n"},
      {",phased_vcf=truth.vcf.gz,phase_select=-1", "PhasedReadFilter: Invalid phase -1\n"},
      {",phased_vcf=truth.vcf.gz,phase_select=", "PhasedReadFilter: Invalid phase_select \n"},
      {",phased_vcf=truth.vcf.gz,phase_select=tag:P",
       "PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)\n"},
      {",phased_vcf=truth.vcf.gz,phase_select=tag:1X",
       "PhasedReadFilter: wrong format for phase_select=tag:TAG (default : HP)\n"},
      {",phased_vcf=truth.vcf.gz,foo=1", "PhasedReadFilter: Unknown option foo\n"},
      {",phased_vcf=truth.vcf.gz,phase_select=1,2", "PhasedReadFilter: Unknown option 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Outcome o = runDriver(dir.path(), "-r ref.fa -i sim.bam --read_filter PhasedReadFilter" + c.options +
                                          " --algo ReadWriter o.bam");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message + "Error: Invalid read filter string \"PhasedReadFilter" + c.options + "\"\n"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("o.bam")));
  }
  // Contig lengths that differ from the reads' fail the set-up.
  int st = 0;
  sh(dir.path(),
     "bcftools view truth.vcf.gz | sed 's/ID=chr2,length=60000/ID=chr2,length=61000/' | bgzip > bad.vcf.gz && "
     "tabix -p vcf bad.vcf.gz",
     &st);
  ASSERT_EQ(st, 0);
  Outcome bad = runDriver(dir.path(), "-r ref.fa -i sim.bam --read_filter PhasedReadFilter,phased_vcf=bad.vcf.gz "
                                      "--algo ReadWriter o.bam");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("PhasedReadFilter: contigs in phased vcf are not compatible with the bam/cram input\n"),
            std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("Failed to initialize some read filters"), std::string::npos) << bad.err;
  // An unreadable VCF: the cache's own message.
  Outcome gone = runDriver(dir.path(), "-r ref.fa -i sim.bam --read_filter PhasedReadFilter,phased_vcf=missing.vcf.gz "
                                       "--algo ReadWriter o.bam");
  EXPECT_NE(gone.status, 0);
  EXPECT_NE(gone.err.find("Failed to open vcf file missing.vcf.gz"), std::string::npos) << gone.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("o.bam")));
  // Listed, with its help text.
  Outcome list = runDriver(dir.path(), "--help read_filter");
  EXPECT_NE(list.err.find("  PhasedReadFilter\n"), std::string::npos) << list.err;
  Outcome help = runDriver(dir.path(), "--help read_filter PhasedReadFilter");
  EXPECT_NE(help.err.find("PhasedReadFilter option:\n\n  --read_filter PhasedReadFilter,phased_vcf=STRING,"
                          "phase_select=INT\n\n"),
            std::string::npos)
      << help.err;
}

// ---------------------------------------------------------------- VariantPhaser

namespace {

const char kPhaserArgs[] = "-r ref.fa -i sim.bam --algo VariantPhaser -v calls.vcf.gz";

std::string cols18(const std::string& dir, const std::string& vcf) {
  return sh(dir, "bcftools view -H " + vcf + " | cut -f1-8");
}

}  // namespace

TEST(VariantPhaserDriver, PassesEveryRecordThrough) {
  TempDir dir;
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "calls.vcf.gz", "calls.vcf.gz.tbi",
           "truth.vcf.gz", "truth.vcf.gz.tbi");
  // A read filter argument with commas in the command line.
  const std::string args = "-r ref.fa -i sim.bam --read_filter PhasedReadFilter,phased_vcf=truth.vcf.gz,phase_select=1+2 "
                           "--algo VariantPhaser -v calls.vcf.gz --out_ext ext.vcf.gz --out_bed p.bed";
  Outcome o8 = runDriver(dir.path(), "-t 8 " + args + " out.vcf.gz");
  ASSERT_EQ(o8.status, 0) << o8.err;
  EXPECT_NE(o8.err.find("output file size: "), std::string::npos);
  Outcome o1 = runDriver(dir.path(), "-t 1 " + args + " out1.vcf.gz");
  ASSERT_EQ(o1.status, 0) << o1.err;
  const std::string in = cols18(dir.path(), "calls.vcf.gz");
  ASSERT_GT(in.size(), 1000u);
  EXPECT_EQ(cols18(dir.path(), "out.vcf.gz"), in);
  const std::string header = sh(dir.path(), "bcftools view -h out.vcf.gz");
  EXPECT_NE(header.find("##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set identifier\">\n"),
            std::string::npos);
  EXPECT_NE(header.find("##PelmorixCommandLine.VariantPhaser=<ID=VariantPhaser,Version=\"pelmorix-vuridera-202503.02\""
                        ",Date=\""),
            std::string::npos)
      << header;
  EXPECT_NE(header.find("--read_filter PhasedReadFilter,phased_vcf=truth.vcf.gz,phase_select=1+2 --algo VariantPhaser "
                        "-v calls.vcf.gz --out_ext ext.vcf.gz --out_bed p.bed out.vcf.gz\">\n"),
            std::string::npos)
      << header;
  // Region queries of the index equal a scan of the file.
  for (const char* region : {"chr1", "chr2", "chr1:20000-30000", "chr2:1-5000", "chr2:59000-60000"}) {
    SCOPED_TRACE(region);
    std::string r = region;
    std::string contig = r.substr(0, r.find(':'));
    std::string lo = "1", hi = "999999999";
    if (r.find(':') != std::string::npos) {
      lo = r.substr(r.find(':') + 1, r.find('-') - r.find(':') - 1);
      hi = r.substr(r.find('-') + 1);
    }
    EXPECT_EQ(sh(dir.path(), "tabix out.vcf.gz " + r),
              sh(dir.path(), "bgzip -dc out.vcf.gz | awk -F'\\t' '!/^#/ && $1 == \"" + contig + "\" && $2 + length($4) - 1 >= " +
                                 lo + " && $2 <= " + hi + "'"));
  }
  // One thread or eight: the same files but for the provenance line.
  EXPECT_EQ(sh(dir.path(), "bgzip -dc out.vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"),
            sh(dir.path(), "bgzip -dc out1.vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"));
  // The out_ext file holds phased records, GT:PS; those of input records
  // carry the genotype and phase set of the output (the others are
  // candidates of the reads' pileup).
  EXPECT_EQ(sh(dir.path(), "bcftools view -H out.vcf.gz | cut -f1,2,4,5,10 > all.tsv && "
                           "bcftools view -H ext.vcf.gz | cut -f1,2,4,5,10 | awk -F'\\t' 'NR == FNR {v[$1 \" \" $2] = $0; "
                           "next} ($1 \" \" $2) in v && v[$1 \" \" $2] != $0' all.tsv -"),
            "");
  EXPECT_NE(sh(dir.path(), "bcftools view -H ext.vcf.gz | wc -l"), "0\n");
  EXPECT_EQ(sh(dir.path(), "bcftools view -H ext.vcf.gz | cut -f9 | sort -u"), "GT:PS\n");
  // "|" exactly where PS is set.
  EXPECT_EQ(sh(dir.path(), "bcftools view -H out.vcf.gz | awk -F'\\t' '($10 ~ /[|]/) != ($9 ~ /PS/)'"), "");
  EXPECT_TRUE(testutil::file_exists(dir.file("p.bed")));
  EXPECT_TRUE(testutil::file_exists(dir.file("ext.vcf.gz.tbi")));
  EXPECT_TRUE(testutil::file_exists(dir.file("out.vcf.gz.tbi")));
}

TEST(VariantPhaserDriver, HandMadeRecords) {
  TempDir dir;
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai");
  const std::string head =
      "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=90000>\n##contig=<ID=chr2,length=60000>\n"
      "##contig=<ID=chrX,length=5000>\n"
      "##ALT=<ID=DEL,Description=\"Deletion\">\n##FILTER=<ID=q10,Description=\"Low\">\n"
      "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
      "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
      "##FORMAT=<ID=PS,Number=1,Type=Integer,Description=\"Phase set\">\n";
  const std::string body =
      "chr1\t500\t.\tA\tC\t30\tPASS\t.\tDP\t12\n"
      "chr1\t600\t.\tG\tT\t30\tPASS\t.\tGT:DP:AD\t0/1\n"
      "chr1\t700\t.\tC\tA\t30\tPASS\t.\tGT\t./.\n"
      "chr1\t800\t.\tT\tG\t30\tPASS\t.\tGT:DP\t./1:9\n"
      "chr1\t900\t.\tA\tG\t30\tPASS\t.\tGT:PS:DP\t0|1:900:14\n"
      "chr1\t1000\t.\tT\t<DEL>\t30\tPASS\tEND=1500\tGT\t0/1\n"
      "chr1\t1600\t.\tA\tC,G\t30\tPASS\t.\tGT:AD\t1/2:0,5,6\n"
      "chr1\t1700\t.\tC\tT\t30\tq10\t.\tGT\t0/1\n"
      "chr2\t100\t.\tACGT\tA\t30\tPASS\t.\tGT\t1|1\n"
      "chrX\t100\t.\tA\tC\t30\tPASS\t.\tGT\t0/1\n"
      "chrX\t200\t.\tA\tC\t30\tPASS\t.\tGT:PS\t0|1:100\n"
      "chrY\t3000000\t.\tG\tT\t30\tPASS\t.\tGT\t1/1\n";
  testutil::write_file(dir.file("fix.vcf"), head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n" + body);
  int st = 0;
  sh(dir.path(), "bgzip fix.vcf && tabix -p vcf fix.vcf.gz", &st);
  ASSERT_EQ(st, 0);
  Outcome o = runDriver(dir.path(), "-r ref.fa -i sim.bam -t 4 --algo VariantPhaser -v fix.vcf.gz out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // The records of the contigs the reference lacks (chrX with a header
  // line, chrY without) are written unphased, and one warning names them.
  EXPECT_EQ(sh(dir.path(), "bgzip -dc out.vcf.gz | grep -v '^#' | cut -f1-8"), sh(dir.path(), "bgzip -dc fix.vcf.gz | grep -v '^#' | cut -f1-8"));
  EXPECT_EQ(sh(dir.path(), "bgzip -dc out.vcf.gz | grep -v '^#' | cut -f9,10"),
            "DP\t12\nGT:DP:AD\t0/1\nGT\t./.\nGT:DP\t./1:9\nGT:DP\t0/1:14\nGT\t0/1\nGT:AD\t1/2:0,5,6\nGT\t0/1\nGT\t1/1\n"
            "GT\t0/1\nGT\t0/1\nGT\t1/1\n");
  const std::string warning = "Warning: Contigs chrX,chrY from the vcf file fix.vcf.gz are not present in the reference\n";
  EXPECT_NE(o.err.find(warning), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Warning: Contigs", o.err.find(warning) + 1), std::string::npos) << o.err;
  EXPECT_EQ(sh(dir.path(), "tabix out.vcf.gz chrY | cut -f1,2"), "chrY\t3000000\n");
  // With an interval list the output holds the records of the intervals.
  Outcome iv = runDriver(dir.path(), "-r ref.fa -i sim.bam --interval chr1 --algo VariantPhaser -v fix.vcf.gz iv.vcf.gz");
  ASSERT_EQ(iv.status, 0) << iv.err;
  EXPECT_EQ(sh(dir.path(), "bgzip -dc iv.vcf.gz | grep -v '^#' | cut -f1 | uniq"), "chr1\n");
  // Two samples are refused.
  testutil::write_file(dir.file("two.vcf"),
                       head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\n"
                              "chr1\t500\t.\tA\tC\t30\tPASS\t.\tGT\t0/1\t0/0\n");
  sh(dir.path(), "bgzip two.vcf && tabix -p vcf two.vcf.gz", &st);
  Outcome two = runDriver(dir.path(), "-r ref.fa -i sim.bam --algo VariantPhaser -v two.vcf.gz o.vcf.gz");
  EXPECT_NE(two.status, 0);
  EXPECT_NE(two.err.find("VariantPhaser: only support single sample in vcf \n"), std::string::npos) << two.err;
  // A sample column with more values than keys stops the run, leaving no output.
  testutil::write_file(dir.file("more.vcf"),
                       head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n"
                              "chr1\t500\t.\tA\tC\t30\tPASS\t.\tGT\t0/1:7\n");
  sh(dir.path(), "bgzip more.vcf && tabix -p vcf more.vcf.gz", &st);
  Outcome more = runDriver(dir.path(), "-r ref.fa -i sim.bam --algo VariantPhaser -v more.vcf.gz m.vcf.gz");
  EXPECT_EQ(more.status, 255);
  EXPECT_NE(more.err.find("chr1:500"), std::string::npos) << more.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("m.vcf.gz")));
}

// Input genotypes of every kind over reads that disagree with them: true
// heterozygous SNVs given as 1/1, 1/2, 0/2, no-calls, partial no-calls and
// haploid calls, true homozygous ones given as 0/1. A record is phased only
// with its own alleles; no GT changes what was called, and no-calls stay as
// they are.
TEST(VariantPhaserDriver, InputGenotypesAreKept) {
  TempDir dir;
  if (!phasingset::missing_long_read_tool().empty()) PELMORIX_TOOL_MISSING() << phasingset::missing_long_read_tool();
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "lr.bam", "lr.bam.bai", "calls.vcf.gz", "calls.vcf.gz.tbi");
  // Every third heterozygous SNV takes the next kind of the list; every
  // other homozygous SNV becomes 0/1. The second ALT of 1/2 and 0/2 is a
  // base that no read carries.
  int st = 0;
  sh(dir.path(),
     "bgzip -dc calls.vcf.gz | awk 'BEGIN { OFS = \"\\t\"; split(\"1/1 ./. . 1 ./1 1/2 0/2 1/. 2/1\", k, \" \") } "
     "/^#/ { print; next } length($4) == 1 && length($5) == 1 { "
     "  if ($10 == \"0/1\" || $10 == \"1/0\") { if (n++ % 3 == 0) { g = k[m++ % 9 + 1]; "
     "    if (g ~ /2/) { for (b = 1; substr(\"ACGT\", b, 1) == $4 || substr(\"ACGT\", b, 1) == $5; b++); "
     "      $5 = $5 \",\" substr(\"ACGT\", b, 1) } $10 = g } } "
     "  else if ($10 == \"1/1\" && h++ % 2 == 0) $10 = \"0/1\" } { print }' | bgzip > kinds.vcf.gz && "
     "tabix -p vcf kinds.vcf.gz",
     &st);
  ASSERT_EQ(st, 0);
  Outcome o = runDriver(dir.path(), "-t 4 -r ref.fa -i lr.bam --algo VariantPhaser -v kinds.vcf.gz out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // Per record: the input GT, the output GT, and whether the output is
  // phased.
  std::istringstream in(sh(dir.path(), "bcftools query -f '%CHROM:%POS\\t[%GT]\\n' kinds.vcf.gz > a.tsv && "
                                         "bcftools query -f '%CHROM:%POS\\t[%GT]\\n' out.vcf.gz > b.tsv && "
                                         "paste a.tsv b.tsv"));
  std::map<std::string, std::pair<int, int>> kinds;  // input GT -> (records, phased)
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    std::istringstream f(l);
    std::string p1, g1, p2, g2;
    f >> p1 >> g1 >> p2 >> g2;
    ASSERT_EQ(p1, p2);
    SCOPED_TRACE(l);
    const bool phased = g2.find('|') != std::string::npos;
    ++kinds[g1].first;
    kinds[g1].second += phased;
    if (g1.find('.') != std::string::npos || g1.size() == 1) {
      EXPECT_EQ(g2, g1);  // no-calls, partial no-calls and haploid calls as given
      continue;
    }
    std::string a = g1, b = g2;
    std::replace(b.begin(), b.end(), '|', '/');
    if (b != a && b.size() == 3) std::swap(b[0], b[2]);
    EXPECT_EQ(b, a) << "the alleles called changed";
  }
  EXPECT_GT(lines, 400);
  for (const char* k : {"1/1", "./.", ".", "1", "./1", "1/2", "0/2", "0/1"}) {
    SCOPED_TRACE(k);
    EXPECT_GT(kinds[k].first, 3);
  }
  // The heterozygous calls the reads confirm are still phased (1/0 are
  // true ones only; 0/1 holds the homozygous ones given as 0/1 too).
  EXPECT_GT(kinds["1/0"].second, kinds["1/0"].first * 9 / 10);
}

TEST(VariantPhaserDriver, RefusedArguments) {
  TempDir dir;
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "calls.vcf.gz", "calls.vcf.gz.tbi");
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {std::string(kPhaserArgs), "VariantPhaser: missing output file\n"},
      {std::string(kPhaserArgs) + " a.vcf b.vcf", "VariantPhaser: extra argument after output\n"},
      {"-r ref.fa -i sim.bam --algo VariantPhaser o.vcf", "VariantPhaser: missing input file\n"},
      {std::string(kPhaserArgs) + " --var_type snv o.vcf", "VariantPhaser: unknown variant type snv\n"},
      {std::string(kPhaserArgs) + " --ploidy 0 o.vcf", "VariantPhaser: invalid ploidy 0\n"},
      {std::string(kPhaserArgs) + " --max_region_size 1 o.vcf", "VariantPhaser: invalid max_region_size 1\n"},
      {std::string(kPhaserArgs) + " --max_region_size x o.vcf", "VariantPhaser: invalid max_region_size x\n"},
      {std::string(kPhaserArgs) + " --max_region_vars 5 o.vcf", "VariantPhaser: unknown option\n"},
      {"-i sim.bam --algo VariantPhaser -v calls.vcf.gz o.vcf", "VariantPhaser: Missing reference"},
      {"--algo VariantPhaser -v calls.vcf.gz o.vcf", "VariantPhaser: Missing reference and bam input"},
      {"-r ref.fa --algo VariantPhaser -v calls.vcf.gz o.vcf", "VariantPhaser: Missing bam input"},
      {"-r ref.fa -i sim.bam --shard chr1:1-1000 --algo VariantPhaser -v calls.vcf.gz o.vcf",
       "Algo VariantPhaser does not support sharded traversal mode\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome o = runDriver(dir.path(), c.args);
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("o.vcf")));
  }
  // Accepted at construction.
  const std::string small = "-r ref.fa -i sim.bam --interval chr2:1-2000 --algo VariantPhaser -v calls.vcf.gz ";
  for (const char* ok : {"--var_type all", "--var_type Both"}) {
    SCOPED_TRACE(ok);
    Outcome o = runDriver(dir.path(), small + ok + " ok.vcf.gz");
    EXPECT_EQ(o.status, 0) << o.err;
  }
  // Ploidy 1 is accepted at construction but cannot phase a region.
  {
    Outcome o = runDriver(dir.path(), small + "--ploidy 1 p1.vcf.gz");
    EXPECT_EQ(o.status, 255) << o.err;
    EXPECT_NE(o.err.find("Not support yet!\n"), std::string::npos) << o.err;
    EXPECT_FALSE(testutil::file_exists(dir.file("p1.vcf.gz")));
  }
  // The read flag mask lets secondary and duplicate reads in, never
  // unmapped, QC-failed or the extended classes.
  const struct {
    const char* value;
    const char* mask;
  } masks[] = {{"pass=UNMAP+QCFAIL", "read_flag_mask: -NC-nM------dqs-----u--\n"},
               {"pass=SECONDARY+DUP+UNMAP+QCFAIL", "read_flag_mask: -NC-nM-------q------u--\n"}};
  for (const auto& m : masks) {
    SCOPED_TRACE(m.value);
    Outcome o = runDriver(dir.path(), small + "--read_flag_mask " + m.value + " ok.vcf.gz", "PRINT_READ_FLAG_MASK=1");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(m.mask), std::string::npos) << o.err;
  }
  // A contig of another length than the reference's.
  int st = 0;
  sh(dir.path(),
     "bcftools view calls.vcf.gz | sed 's/ID=chr2,length=60000/ID=chr2,length=61000/' | bgzip > bad.vcf.gz && "
     "tabix -p vcf bad.vcf.gz",
     &st);
  Outcome bad = runDriver(dir.path(), "-r ref.fa -i sim.bam --algo VariantPhaser -v bad.vcf.gz o.vcf");
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("VariantPhaser: contigs in vcf bad.vcf.gz are not compatible with the reference"),
            std::string::npos)
      << bad.err;
  // Help: the usage and the one listed option; nothing is opened.
  Outcome help = runDriver(dir.path(), "--help algo VariantPhaser");
  EXPECT_EQ(help.err,
            "Usage for VariantPhaser:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo VariantPhaser [algo_options] output.vcf[.gz]\n\n"
            "Options for VariantPhaser:\n  -v, --vcf             input vcf file\n");
}

// The read-backed engine on long reads of the set (it links events through
// the reads that span them), judged by whatshap compare against the phased
// truth and side by side with whatshap phase on the same input.
TEST(VariantPhaserDriver, PhasesLongReadsAsWhatshap) {
  TempDir dir;
  if (!phasingset::missing_long_read_tool().empty()) PELMORIX_TOOL_MISSING() << phasingset::missing_long_read_tool();
  const std::string whatshap = python().substr(0, python().rfind('/')) + "/whatshap";
  if (!testutil::file_exists(whatshap)) PELMORIX_TOOL_MISSING() << "whatshap (PyPI, run scripts/setup-deps)";
  if (!testutil::have_tool("bedtools")) PELMORIX_TOOL_MISSING() << "bedtools";
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "lr.bam", "lr.bam.bai", "calls.vcf.gz", "calls.vcf.gz.tbi", "truth.vcf.gz",
           "truth.vcf.gz.tbi");
  const std::string args = "-r ref.fa -i lr.bam --algo VariantPhaser -v calls.vcf.gz --output_bed_tag 1 ";
  Outcome o8 = runDriver(dir.path(), "-t 8 " + args + "--out_ext ext.vcf.gz --out_bed p.bed out.vcf.gz");
  ASSERT_EQ(o8.status, 0) << o8.err;
  Outcome o1 = runDriver(dir.path(), "-t 1 " + args + "--out_ext ext1.vcf.gz --out_bed p1.bed out1.vcf.gz");
  ASSERT_EQ(o1.status, 0) << o1.err;
  EXPECT_EQ(cols18(dir.path(), "out.vcf.gz"), cols18(dir.path(), "calls.vcf.gz"));
  // One thread or eight: the same files but for the provenance line.
  for (const char* f : {"out", "ext"})
    EXPECT_EQ(sh(dir.path(), std::string("bgzip -dc ") + f + ".vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"),
              sh(dir.path(), std::string("bgzip -dc ") + f + "1.vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"));
  EXPECT_EQ(sh(dir.path(), "md5sum < p.bed"), sh(dir.path(), "md5sum < p1.bed"));
  int st = 0;
  sh(dir.path(), "'" + whatshap + "' phase --ignore-read-groups -r ref.fa -o wh.vcf calls.vcf.gz lr.bam 2>wh.log", &st);
  ASSERT_EQ(st, 0) << sh(dir.path(), "tail wh.log");
  const std::vector<double> ours = judgePhasing(dir.path(), whatshap, "out.vcf.gz"),
                            theirs = judgePhasing(dir.path(), whatshap, "wh.vcf");
  SCOPED_TRACE(::testing::Message() << "ours " << ours[0] << "/" << ours[1] << " " << ours[2] << "/" << ours[3] << " N50 "
                                    << ours[4] << "; whatshap " << theirs[0] << "/" << theirs[1] << " " << theirs[2]
                                    << "/" << theirs[3] << " N50 " << theirs[4]);
  ASSERT_GT(ours[1], 300);
  ASSERT_GT(theirs[1], 300);
  EXPECT_LE(ours[0] / ours[1], 0.01);
  EXPECT_GE(ours[2], 0.9 * ours[3]);
  EXPECT_LE(ours[0] / ours[1], theirs[0] / theirs[1] + 0.005);
  EXPECT_GE(ours[2], 0.95 * theirs[2]);
  EXPECT_GE(ours[4], 0.9 * theirs[4]);
  // out_ext: one GT:PS line per phased SNV of the output, nothing else.
  EXPECT_EQ(sh(dir.path(), "bcftools view -H ext.vcf.gz | awk -F'\\t' 'length($4) == 1 && length($5) == 1' | cut -f1,2,9,10"),
            sh(dir.path(), "bcftools view -H out.vcf.gz | awk -F'\\t' 'length($4) == 1 && length($5) == 1 && $9 ~ /PS/ && "
                           "substr($10, 1, 1) != substr($10, 3, 1)' | cut -f1,2,10 | awk -F'\\t' '{print $1 \"\\t\" $2 "
                           "\"\\tGT:PS\\t\" $3}'"));
  EXPECT_EQ(sh(dir.path(), "bcftools view -H out.vcf.gz | awk -F'\\t' '($10 ~ /[|]/) != ($9 ~ /PS/)'"), "");
  // The BED file: sorted, no overlap, and its PHASED stretches (starts taken
  // as 1-based) hold every phased SNV.
  EXPECT_EQ(sh(dir.path(), "bedtools sort -i p.bed | md5sum"), sh(dir.path(), "md5sum < p.bed"));
  EXPECT_EQ(sh(dir.path(), "bedtools merge -d -1 -c 1 -o count -i p.bed | awk '$4 > 1' | wc -l"), "0\n");
  EXPECT_EQ(sh(dir.path(),
               "bcftools view -H out.vcf.gz | awk -F'\\t' '$9 ~ /PS/ && length($4) == 1 && length($5) == 1 {print $1 "
               "\"\\t\" $2 - 1 \"\\t\" $2}' > snv.bed && awk -F'\\t' '$4 ~ /PHASED/ {print $1 \"\\t\" $2 - 1 \"\\t\" $3}' "
               "p.bed > ph.bed && bedtools intersect -v -a snv.bed -b ph.bed"),
            "");
  // Heterozygous truth indels inside phased blocks carry the truth phase,
  // each phase set taken in the orientation its SNVs agree with.
  const std::string tally = sh(
      dir.path(),
      "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT]\\t[%PS]\\n' truth.vcf.gz > t.tsv && "
      "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t[%GT]\\t[%PS]\\n' out.vcf.gz > o.tsv && "
      "paste t.tsv o.tsv | awk -F'\\t' '$5 != \"1|1\" && $11 ~ /[|]/ {snv = length($3) == 1 && length($4) == 1; "
      "same = $5 == $11; if (snv) {a[$12 \" \" same]++} else {ind[NR] = $12 \" \" same}} END {n = 0; ok = 0; "
      "for (k in ind) {split(ind[k], f, \" \"); n++; if (a[f[1] \" \" f[2]] >= a[f[1] \" \" 1 - f[2]]) ok++} "
      "print n, ok}'");
  std::istringstream t(tally);
  int indels = 0, right = -1;
  t >> indels >> right;
  EXPECT_GT(indels, 20) << tally;
  EXPECT_GE(right, 0.9 * indels) << tally;
}

// Calls made by bcftools from the reads (homozygous sites, indels and
// call errors included) phase as well as whatshap phases them; with small
// shards the blocks join across the shard borders.
TEST(VariantPhaserDriver, BcftoolsCallsAndSmallShards) {
  TempDir dir;
  if (!phasingset::missing_long_read_tool().empty()) PELMORIX_TOOL_MISSING() << phasingset::missing_long_read_tool();
  const std::string whatshap = python().substr(0, python().rfind('/')) + "/whatshap";
  if (!testutil::file_exists(whatshap)) PELMORIX_TOOL_MISSING() << "whatshap (PyPI, run scripts/setup-deps)";
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "lr.bam", "lr.bam.bai", "calls.vcf.gz", "calls.vcf.gz.tbi", "truth.vcf.gz",
           "truth.vcf.gz.tbi");
  int st = 0;
  sh(dir.path(), "bcftools mpileup -f ref.fa lr.bam 2>/dev/null | bcftools call -mv -Oz -o bc.vcf.gz 2>bc.log && "
                 "tabix -p vcf bc.vcf.gz", &st);
  ASSERT_EQ(st, 0) << sh(dir.path(), "tail bc.log");
  ASSERT_GT(std::stoi(sh(dir.path(), "bcftools view -H -g het -v snps bc.vcf.gz | wc -l")), 300);
  const std::string args = "-r ref.fa -i lr.bam -t 8 ";
  Outcome o = runDriver(dir.path(), args + "--algo VariantPhaser -v bc.vcf.gz out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(cols18(dir.path(), "out.vcf.gz"), cols18(dir.path(), "bc.vcf.gz"));
  sh(dir.path(), "'" + whatshap + "' phase --ignore-read-groups -r ref.fa -o wh.vcf bc.vcf.gz lr.bam 2>wh.log", &st);
  ASSERT_EQ(st, 0) << sh(dir.path(), "tail wh.log");
  {
    const std::vector<double> ours = judgePhasing(dir.path(), whatshap, "out.vcf.gz"),
                              theirs = judgePhasing(dir.path(), whatshap, "wh.vcf");
    SCOPED_TRACE("ours " + describe(ours) + "; whatshap " + describe(theirs));
    ASSERT_GT(ours[1], 300);
    EXPECT_LE(ours[0] / ours[1], 0.01);
    EXPECT_LE(ours[0] / ours[1], theirs[0] / theirs[1] + 0.005);
    EXPECT_GE(ours[2], 0.95 * theirs[2]);
    EXPECT_GE(ours[4], 0.9 * theirs[4]);
  }
  // Shards of 5 kb (steps of 500) against the default shards, on the truth
  // calls: blocks span the borders.
  o = runDriver(dir.path(), args + "--algo VariantPhaser -v calls.vcf.gz big.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  o = runDriver(dir.path(), args + "--traverse_param 5000/500 --algo VariantPhaser -v calls.vcf.gz small.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(cols18(dir.path(), "small.vcf.gz"), cols18(dir.path(), "calls.vcf.gz"));
  const std::vector<double> big = judgePhasing(dir.path(), whatshap, "big.vcf.gz"),
                            small = judgePhasing(dir.path(), whatshap, "small.vcf.gz");
  SCOPED_TRACE("default shards " + describe(big) + "; small shards " + describe(small));
  ASSERT_GT(small[1], 300);
  EXPECT_LE(small[0] / small[1], big[0] / big[1] + 0.002);
  EXPECT_GE(small[4], 0.95 * big[4]);
  EXPECT_GT(small[4], 20000);  // far beyond one shard
}

// Long reads of pbsim's 0.98-accuracy model (10x per haplotype, mean 12 kb,
// minimap2 map-hifi) over two 150 kb contigs with homopolymers, tandem
// repeats and 1-20 base indels (bench/lib/make-germline-sim), phased from
// the unphased truth: against the phased truth (whatshap compare, summed
// over contigs) as many phased pairs as whatshap phase, for all variants and
// for SNVs, no more switches, few heterozygous records left unphased, and
// the heterozygous indels phased as often as whatshap phases them.
TEST(VariantPhaserDriver, NoisyLongReadsAsWhatshap) {
  TempDir dir;
  const std::string missing = missingLongReadTool();
  if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing;
  const std::string whatshap = python().substr(0, python().rfind('/')) + "/whatshap";
  int st = 0;
  sh(dir.path(), longReadSet("make-germline-sim . 150000 2 1340 2 2", {"make-pbsim-long-reads . 10 1340 12000 pb 2"}), &st);
  ASSERT_EQ(st, 0) << sh(dir.path(), "tail sim.log");
  const std::string args = "-r ref.fa -i pb.bam --algo VariantPhaser -v calls.vcf.gz ";
  Outcome o8 = runDriver(dir.path(), "-t 8 " + args + "out.vcf.gz");
  ASSERT_EQ(o8.status, 0) << o8.err;
  Outcome o1 = runDriver(dir.path(), "-t 1 " + args + "out1.vcf.gz");
  ASSERT_EQ(o1.status, 0) << o1.err;
  EXPECT_EQ(sh(dir.path(), "bgzip -dc out.vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"),
            sh(dir.path(), "bgzip -dc out1.vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"));
  EXPECT_EQ(cols18(dir.path(), "out.vcf.gz"), cols18(dir.path(), "calls.vcf.gz"));
  sh(dir.path(), "'" + whatshap + "' phase --ignore-read-groups -r ref.fa -o wh.vcf calls.vcf.gz pb.bam 2>wh.log", &st);
  ASSERT_EQ(st, 0) << sh(dir.path(), "tail wh.log");
  auto pairs = [&](const std::string& vcf, const std::string& opt) { return truthPairs(dir.path(), whatshap, vcf, opt); };
  auto counts = [&](const std::string& vcf) { return unphasedAndIndels(dir.path(), vcf); };
  for (const char* opt : {"", "--only-snvs"}) {
    const auto ours = pairs("out.vcf.gz", opt), theirs = pairs("wh.vcf", opt);
    SCOPED_TRACE(::testing::Message() << opt << ": ours " << ours.first << "/" << ours.second << ", whatshap "
                                      << theirs.first << "/" << theirs.second);
    ASSERT_GT(theirs.second, 300);
    EXPECT_LE(ours.first / ours.second, theirs.first / theirs.second + 0.001);
    EXPECT_GE(ours.second, 0.97 * theirs.second);
  }
  const auto ours = counts("out.vcf.gz"), theirs = counts("wh.vcf");
  SCOPED_TRACE(::testing::Message() << "unphased, phased indels: ours " << ours.first << ", " << ours.second
                                    << "; whatshap " << theirs.first << ", " << theirs.second);
  EXPECT_LE(ours.first, 2 * theirs.first + 10);
  ASSERT_GT(theirs.second, 40);
  EXPECT_GE(ours.second, 0.95 * theirs.second);
}

// Long reads of pbsim's CLR model over two 150 kb contigs with structural
// variants (deletions, insertions and inversions of 0.4-4 kb every 20-40 kb,
// make-germline-sim VARIANTS sv), phased from the unphased truth: at 0.99
// accuracy with Q20 on every base (minimap2 map-hifi) and at 0.95 with the
// model's qualities of Q15-21 (map-ont). Before, a read needed ten such bases
// more on one haplotype than on the other, and reads cut short at an SV
// reached that margin least: most sites stayed unphased. Against the phased
// truth, as many phased pairs and no more switches than whatshap phase,
// few heterozygous records unphased; 1 and 8 threads give one output that
// holds every input record.
TEST(VariantPhaserDriver, LowQualityLongReadsAcrossStructuralVariants) {
  TempDir dir;
  const std::string missing = missingLongReadTool();
  if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing;
  const std::string whatshap = python().substr(0, python().rfind('/')) + "/whatshap";
  int st = 0;
  sh(dir.path(),
     longReadSet("make-germline-sim . 150000 2 1480 2 2 dwgsim sv",
                 {"make-pbsim-long-reads . 8 1480 12000 q20 2 clr:0.99 20 map-hifi",
                  "make-pbsim-long-reads . 8 1480 12000 n95 2 clr:0.95 model map-ont"}),
     &st);
  ASSERT_EQ(st, 0) << sh(dir.path(), "tail sim.log");
  ASSERT_GE(std::stoi(sh(dir.path(), "wc -l < sv.bed")), 6);
  for (const std::string set : {"q20", "n95"}) {
    SCOPED_TRACE(set);
    const std::string args = "-r ref.fa -i " + set + ".bam --algo VariantPhaser -v calls.vcf.gz ";
    Outcome o8 = runDriver(dir.path(), "-t 8 " + args + set + "8.vcf.gz");
    ASSERT_EQ(o8.status, 0) << o8.err;
    Outcome o1 = runDriver(dir.path(), "-t 1 " + args + set + "1.vcf.gz");
    ASSERT_EQ(o1.status, 0) << o1.err;
    EXPECT_EQ(sh(dir.path(), "bgzip -dc " + set + "8.vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"),
              sh(dir.path(), "bgzip -dc " + set + "1.vcf.gz | grep -v '^##PelmorixCommandLine' | md5sum"));
    EXPECT_EQ(cols18(dir.path(), set + "8.vcf.gz"), cols18(dir.path(), "calls.vcf.gz"));
    sh(dir.path(),
       "'" + whatshap + "' phase --ignore-read-groups -r ref.fa -o wh.vcf calls.vcf.gz " + set + ".bam 2>wh.log", &st);
    ASSERT_EQ(st, 0) << sh(dir.path(), "tail wh.log");
    const auto ours = truthPairs(dir.path(), whatshap, set + "8.vcf.gz", ""),
               theirs = truthPairs(dir.path(), whatshap, "wh.vcf", "");
    const int un = unphasedAndIndels(dir.path(), set + "8.vcf.gz").first,
              whUn = unphasedAndIndels(dir.path(), "wh.vcf").first;
    SCOPED_TRACE(::testing::Message() << "switches/pairs ours " << ours.first << "/" << ours.second << ", whatshap "
                                      << theirs.first << "/" << theirs.second << "; unphased ours " << un
                                      << ", whatshap " << whUn);
    ASSERT_GT(theirs.second, 120);
    EXPECT_LE(ours.first / ours.second, theirs.first / theirs.second + 0.001);
    EXPECT_GE(ours.second, 0.95 * theirs.second);
    EXPECT_LE(un, 2 * whUn + 10);
  }
}

// A reference that cannot be read and a record without a sample column end
// the run with status 255 and leave no output.
TEST(VariantPhaserDriver, FaultsEndTheRun) {
  TempDir dir;
  NEED_SET(dir.path(), "ref.fa", "ref.fa.fai", "sim.bam", "sim.bam.bai", "calls.vcf.gz", "calls.vcf.gz.tbi");
  int st = 0;
  sh(dir.path(), "head -c 50000 ref.fa > short.fa && cp ref.fa.fai short.fa.fai", &st);
  ASSERT_EQ(st, 0);
  Outcome cut = runDriver(dir.path(), "-r short.fa -i sim.bam --algo VariantPhaser -v calls.vcf.gz s.vcf.gz");
  EXPECT_EQ(cut.status, 255);
  EXPECT_NE(cut.err.find("in FASTA file short.fa"), std::string::npos) << cut.err;
  EXPECT_NE(cut.err.find("VariantPhaser: failed to read the reference at chr2:1\n"), std::string::npos) << cut.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("s.vcf.gz")));
  sh(dir.path(),
     "(bcftools view -h calls.vcf.gz; printf 'chr1\\t389\\t.\\tG\\tT\\t50\\tPASS\\t.\\n') | bgzip > ns.vcf.gz && "
     "tabix -p vcf ns.vcf.gz",
     &st);
  ASSERT_EQ(st, 0);
  Outcome ns = runDriver(dir.path(), "-r ref.fa -i sim.bam --algo VariantPhaser -v ns.vcf.gz n.vcf.gz");
  EXPECT_EQ(ns.status, 255);
  EXPECT_NE(ns.err.find("Missing samples in the vcf file.\n"), std::string::npos) << ns.err;
  EXPECT_FALSE(testutil::file_exists(dir.file("n.vcf.gz")));
}
