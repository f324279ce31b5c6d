// The first-generation tumor/normal caller end to end: option and input
// errors, help, the call set on the simulated tumor/normal pair judged by
// bcftools and the truth, the area-information table, the haplotype BAM,
// determinism across threads and shards, tumor-only and panel-of-normals
// generation runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "support/test_util.h"
#include "tn_fixture.h"

namespace {

using drivertest::runDriver;
using tnfixture::makeFixture;
using tnfixture::makeVcf;

// Adjacent string literals join at compile time, so PELMORIX_BINARY_DIR has to be a macro that
// expands to a quoted string. The reference, both BAMs, the dbSNP, COSMIC and panel VCFs and the
// truth tables somatic.tsv and germline.tsv are read from this directory.
const std::string kSet = PELMORIX_BINARY_DIR "/tests/rudoz_set";

using tnfixture::needTools;
using tnfixture::sh;

// Tests that read kSet call this first; those that build their own input call needTools instead.
void needSet() { tnfixture::needSimulatedSet(kSet); }

// Checks what a failed run leaves behind. rfind(x, 0) == 0 is a prefix test, so "out.vcf" also
// covers an index such as out.vcf.gz.tbi, and ".out.vcf" a hidden name. "area" is matched anywhere
// in a name, to cover area.tsv and its parts. No input file placed in the directory may therefore
// have "area" in its name or start with "out.vcf".
bool noOutputLeft(const std::string& dir) {
  for (const std::string& f : testutil::list_dir(dir))
    if (f.rfind("out.vcf", 0) == 0 || f.rfind(".out.vcf", 0) == 0 || f.find("area") != std::string::npos) return false;
  return true;
}

// Runs a table of rejected command lines first and a list of accepted ones second. The order
// matters: an accepted run leaves area.tsv in the shared directory, which noOutputLeft would
// report as left by a failed run.
TEST(VAzuvuvivozaTest, OptionAndInputErrors) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  // T1 and T2 are two read groups of the one sample TUMOR, so the accepted runs below also cover a
  // tumor with more than one read group. The fixture in three/ adds a third sample, OTHER, which
  // the command line does not name.
  makeFixture(d, {{"T1", "TUMOR"}, {"T2", "TUMOR"}, {"N1", "NORMAL"}});
  // modeldir exists but is a directory, so as a --pcr_indel_model value it gets as far as the
  // loading error. The value "fierce" is neither a model name nor a path here and gets the
  // invalid-model error instead.
  testutil::run("mkdir -p '" + d + "/three' '" + d + "/modeldir'");
  makeFixture(d + "/three", {{"T1", "TUMOR"}, {"N1", "NORMAL"}, {"X1", "OTHER"}});
  // badcontig.vcf.gz names another contig, and badlength.vcf.gz the same contig as good.vcf.gz
  // with length 5000 in place of 3000, so the dbSNP rejections below rest on the length alone.
  makeVcf(d + "/badcontig.vcf.gz", "zz", 3000);
  makeVcf(d + "/badlength.vcf.gz", "c1", 5000);
  makeVcf(d + "/good.vcf.gz", "c1", 3000);
  testutil::write_file(d + "/model.txt", "A 2 40 40\n");
  // Common front part of most cases. It ends in a space so that options or the output name can be
  // appended directly, and used alone it is the case without an output file. --area_info is part
  // of it so that a failing run has a second output that must not be left behind.
  const std::string tn =
      "-r ref.fa -i in.bam --algo VAzuvuvivoza --tumor_sample TUMOR --normal_sample NORMAL "
      "--area_info area.tsv ";
  // The message is looked for as a substring of standard error. It may be just a fragment, and one
  // command line can be listed twice to check two fragments.
  struct Case {
    std::string args, message;
  } cases[] = {
      {tn + "--no_such_option 1 out.vcf.gz", "VAzuvuvivoza: unknown option \n"},
      {tn + "--output_original_names out.vcf.gz", "output_original_names: "},
      {tn + "--output_original_names out.vcf.gz", "VAzuvuvivoza: unknown option\n"},
      {tn + "--min_base_qual 256 out.vcf.gz", "VAzuvuvivoza: invalid min_base_qual 256"},
      {tn + "--min_base_qual -1 out.vcf.gz", "VAzuvuvivoza: invalid min_base_qual -1"},
      {tn + "--fg_min_base_qual 256 out.vcf.gz", "VAzuvuvivoza: invalid fg_min_base_qual 256"},
      {tn + "--kmer_sizes '21;25' out.vcf.gz", "VAzuvuvivoza: kmer size list 21;25"},
      {tn + "--phmm_param a1 out.vcf.gz", "VAzuvuvivoza: invalid phmm_param format a1"},
      {tn + "--phmm_param a=1x out.vcf.gz", "VAzuvuvivoza: invalid phmm_param format a=1x"},
      {tn + "--phmm_param noSuchKey=1 out.vcf.gz", "VAzuvuvivoza: invalid phmm_param settings noSuchKey=1"},
      {tn + "--pcr_indel_model fierce out.vcf.gz", "VAzuvuvivoza: invalid PCR indel model fierce"},
      {tn + "--pcr_indel_model modeldir out.vcf.gz",
       "VAzuvuvivoza: PairHMM failed to load PCR indel model file modeldir"},
      {tn + "--dbsnp badlength.vcf.gz out.vcf.gz",
       "VAzuvuvivoza: Contigs in vcf badlength.vcf.gz are not compatible with reference"},
      {tn + "-d badlength.vcf.gz out.vcf.gz",
       "VAzuvuvivoza: Contigs in vcf badlength.vcf.gz are not compatible with reference"},
      {"-i in.bam --algo VAzuvuvivoza --tumor_sample TUMOR out.vcf.gz", "VAzuvuvivoza: Missing reference"},
      {"-r ref.fa --algo VAzuvuvivoza --tumor_sample TUMOR out.vcf.gz", "VAzuvuvivoza: Missing bam input"},
      {tn, "VAzuvuvivoza: missing output file"},
      {tn + "out.vcf.gz extra.vcf.gz", "VAzuvuvivoza: extra argument after output"},
      {"-r ref.fa --algo VAzuvuvivoza --merge out.vcf.gz p1.vcf.gz",
       "VAzuvuvivoza: --merge must not have input reference or bam files"},
      {"--algo VAzuvuvivoza --merge out.vcf.gz", "VAzuvuvivoza: no partial files for merge"},
      {"-r ref.fa -i in.bam --algo VAzuvuvivoza --tumor_sample TUMOR --normal_sample GONE --area_info area.tsv "
       "out.vcf.gz",
       "VAzuvuvivoza: normal sample SM tag \"GONE\" is not present in the bam file"},
      {"-r ref.fa -i in.bam --algo VAzuvuvivoza --tumor_sample MISSING --normal_sample NORMAL out.vcf.gz",
       "VAzuvuvivoza: tumor sample SM tag \"MISSING\" is not present in the bam file"},
      {"-r three/ref.fa -i three/in.bam --algo VAzuvuvivoza --tumor_sample TUMOR --normal_sample NORMAL out.vcf.gz",
       "VAzuvuvivoza: the input bam file has SM tags that are not being used"},
  };
  // The cases share one directory, so a file left by one run would make the later cases fail as
  // well. The first failing trace is the one to look at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    drivertest::Outcome o = runDriver(d, c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_TRUE(noOutputLeft(d));
  }
  // Accepted forms: 255, k-mer lists, a model name in any case and an
  // existing file (taken as the model file), phmm_param pieces given twice, two read groups of
  // the tumor, pon and cosmic given twice (the last one kept: the first
  // names a file on another contig).
  for (const std::string& extra :
       {std::string("--min_base_qual 255"), std::string("--kmer_sizes +35"), std::string("--kmer_sizes 21,0x10"),
        std::string("--pcr_indel_model Aggressive"), std::string("--pcr_indel_model model.txt"),
        std::string("--phmm_param tumor:mapQualCap=40 --phmm_param baseQualThresh=10"),
        std::string("--pon badcontig.vcf.gz --pon good.vcf.gz --cosmic badcontig.vcf.gz --cosmic good.vcf.gz"),
        std::string("--dbsnp good.vcf.gz")}) {
    SCOPED_TRACE(extra);
    // Removes the VCF, its index and the area table of the previous pass. Without this the
    // existence and header checks below could be met by old files. The * stands outside the quotes
    // so that the shell expands it.
    testutil::run("rm -f '" + d + "'/ok.vcf.gz* '" + d + "/area.tsv'");
    drivertest::Outcome o = runDriver(d, tn + extra + " ok.vcf.gz");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(testutil::file_exists(d + "/ok.vcf.gz"));
    // The first 20 characters of the header: "#chr", "start" and "end" with their tabs take 15,
    // and "tot_r" the other 5. areaRows checks the full header in the call set test.
    EXPECT_EQ(testutil::read_file(d + "/area.tsv").substr(0, 20), "#chr\tstart\tend\ttot_r");
  }
}

// Help is a successful run: it exits with 0, and its text is read from standard error, not from
// standard output.
TEST(VAzuvuvivozaTest, HelpListsTheTwentyFourOptions) {
  testutil::TempDir tmp;
  drivertest::Outcome o = runDriver(tmp.path(), "--help algo VAzuvuvivoza");
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("Usage for VAzuvuvivoza:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo VAzuvuvivoza [algo_options] output.vcf[.gz]\n\nOptions for VAzuvuvivoza:\n"),
            std::string::npos)
      << o.err;
  std::istringstream is(o.err);
  int listed = 0;
  for (std::string line; std::getline(is, line);)
    if (line.find("--") != std::string::npos && line.find_first_not_of(' ') == line.find("--")) ++listed;
  EXPECT_EQ(listed, 24) << o.err;
  // These options are accepted by the driver, and other tests here use them, but help must not
  // mention them. The search is for a substring, so a listed option whose name merely begins with
  // one of these would fail too.
  for (const char* hidden : {"--kmer_sizes", "--phmm_param", "--bam_output", "--merge", "--area_info"})
    EXPECT_EQ(o.err.find(hidden), std::string::npos) << hidden;
  // With no algorithm named, help has to mention this one. 2>&1 is needed because sh returns what
  // the command prints on standard output.
  EXPECT_NE(sh("'" + drivertest::kDriver + "' --help algo 2>&1").find("VAzuvuvivoza"), std::string::npos);
}

// The judge of a call set: PASS recall per tumor-fraction band, precision,
// germline sites, AD against bcftools mpileup, AF against the truth.
const char* kJudge = R"(
import gzip, subprocess, sys
S, vcf = sys.argv[1], sys.argv[2]
som = {}
for l in open(S + "/somatic.tsv"):
    f = l.split()
    som[(int(f[0]), f[1], f[2])] = float(f[3])
germ = set(int(l.split()[0]) for l in open(S + "/germline.tsv"))
calls = {}
for l in gzip.open(vcf, "rt"):
    if l[0] == "#":
        continue
    f = l.rstrip("\n").split("\t")
    fmt = f[8].split(":")
    smp = [dict(zip(fmt, x.split(":"))) for x in f[9:]]
    calls[(int(f[1]), f[3], f[4])] = (f[6], smp, f[7] + ";")
for band in sorted(set(som.values())):
    sel = [k for k in som if som[k] == band]
    print("band", band, len(sel), sum(1 for k in sel if k in calls and calls[k][0] == "PASS"))
# Planted sites with another planted site within 150 bases share an active
# region: two records there get clustered_events (MAX_ED > 2). The bands of
# the other sites, and the records of regions of two or more.
alone = [k for k in som if not any(q != k and abs(q[0] - k[0]) <= 150 for q in som)]
for band in sorted(set(som.values())):
    sel = [k for k in alone if som[k] == band]
    print("alone", band, len(sel), sum(1 for k in sel if k in calls and calls[k][0] == "PASS"))
# True sites of fraction 0.2 or more (reads on both strands): called, and
# with strand_artifact.
hi = [k for k in som if som[k] >= 0.2 and k in calls]
print("strand", len(hi), sum(1 for k in hi if "strand_artifact" in calls[k][0]))
multi = [k for k in calls if "ECNT=1;" not in calls[k][2]]
print("multi", len(multi), sum(1 for k in multi if "clustered_events" in calls[k][0]))
pas = [k for k in calls if calls[k][0] == "PASS"]
print("pass", len(pas), sum(1 for k in pas if k in som))
gc = [k for k in calls if k[0] in germ]
print("germline", len(germ), sum(1 for k in gc if calls[k][0] == "PASS"),
      sum(1 for k in gc if ("germline_risk" in calls[k][0] or "alt_allele_in_normal" in calls[k][0])), len(gc))
# AD against bcftools mpileup at the PASS SNVs.
snv = sorted(k for k in pas if len(k[1]) == 1 and len(k[2]) == 1)
open("sites.txt", "w").write("".join("c\t%d\n" % k[0] for k in snv))
out = subprocess.run(["bcftools", "mpileup", "-f", S + "/ref.fa", "-a", "AD", "-q", "20", "-Q", "0", "-B", "-A",
                      "-x", "-T", "sites.txt", S + "/tumor.bam", S + "/normal.bam"],
                     capture_output=True, text=True).stdout
ok = near = n = 0
for l in out.splitlines():
    if l[0] == "#":
        continue
    f = l.split("\t")
    k = [c for c in snv if c[0] == int(f[1])]
    if not k:
        continue
    k = k[0]
    alts = f[4].split(",")
    fmt = f[8].split(":")
    i = fmt.index("AD")
    good = close = True
    for col, smp in zip(f[9:11], calls[k][1]):
        ad = [int(x) for x in col.split(":")[i].split(",")]
        alt = ad[1 + alts.index(k[2])] if k[2] in alts else 0
        ours = [int(x) for x in smp["AD"].split(",")]
        good = good and abs(ours[0] - ad[0]) <= 2 and abs(ours[1] - alt) <= 2
        # The allele fraction of the counts, and no more reads than the pileup.
        fa = alt / max(ad[0] + alt, 1)
        fo = ours[1] / max(sum(ours), 1)
        close = close and abs(fa - fo) <= 0.1 and sum(ours) <= ad[0] + alt + 2 and sum(ours) >= 0.6 * (ad[0] + alt)
    n += 1
    ok += good
    near += close
print("ad", n, ok, near)
# AD against the reads the pair-HMM scores at a site of a one-record region:
# those with at least 30 aligned bases inside the clip region, the site
# padded by 20 on each side (mapping quality at least 20).
import pysam
win = n1 = 0
bams = [pysam.AlignmentFile(S + "/tumor.bam"), pysam.AlignmentFile(S + "/normal.bam")]
for k in snv:
    if "ECNT=1;" not in calls[k][2]:
        continue
    p = k[0] - 1
    good = True
    for bam, smp in zip(bams, calls[k][1]):
        scored = 0
        for r in bam.fetch("c", p, p + 1):
            if r.is_secondary or r.is_supplementary or r.is_duplicate or r.mapping_quality < 20:
                continue
            inside = [b for _, b in r.get_aligned_pairs(matches_only=True) if p - 20 <= b < p + 21]
            if p in inside and len(inside) >= 30:
                scored += 1
        good = good and abs(sum(int(x) for x in smp["AD"].split(",")) - scored) <= 2
    n1 += 1
    win += good
print("adwindow", n1, win)
err = m = 0
for k in pas:
    if k in som:
        t = calls[k][1][0]
        ad = [int(x) for x in t["AD"].split(",")]
        if sum(ad) >= 50:
            m += 1
            err += abs(float(t["AF"]) - som[k])
print("af", m, err / max(m, 1))
)";

// Runs the Python judge and turns its report into a map from the first word of a line to the
// numbers after it. The script writes sites.txt into its current directory, hence the cd, and the
// VCF path must therefore be absolute.
std::map<std::string, std::vector<double>> judge(const std::string& d, const std::string& vcf) {
  testutil::write_file(d + "/judge.py", kJudge);
  int st = 0;
  const std::string report =
      sh("cd '" + d + "' && '" + testutil::test_python() + "' judge.py '" + kSet + "' '" + vcf + "'", &st);
  // EXPECT and not ASSERT, since a fatal gtest assertion needs a function returning void. After a
  // failed script the map may lack keys, so the caller checks the size of an entry before indexing
  // it.
  EXPECT_EQ(st, 0) << report;
  std::printf("%s", report.c_str());
  std::map<std::string, std::vector<double>> m;
  std::istringstream is(report);
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    // These two rows come once per allele fraction, so the fraction becomes part of the key: "band
    // 0.2 40 39" is stored as m["band0.2"] = {40, 39}. It is read as text to keep the spelling the
    // caller uses.
    if (key == "band" || key == "alone") {
      std::string f;
      ls >> f;
      key += f;
    }
    for (double v; ls >> v;) m[key].push_back(v);
  }
  return m;
}

// The area rows of a file without its header line; checks the header and
// every row's columns.
std::string areaRows(const std::string& path) {
  // Returns the rows without the header, so that the tables of two shards can be joined and
  // compared with the table of a whole run.
  const std::string text = testutil::read_file(path);
  const std::string head =
      "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy"
      "\thap_cnt\tphase_span\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // substr throws when its start lies beyond the end of the text. The min turns an empty or
  // cut-off file into empty rows and a failed header check instead of an exception.
  const std::string rows = text.substr(std::min(text.size(), head.size()));
  // A '#' after the first line would be a second header, as happens when partial tables are joined
  // with their headers.
  EXPECT_EQ(rows.find('#'), std::string::npos);
  std::istringstream is(rows);
  // Starts may repeat but must not go down; -1 lets a first start of 0 pass. The contig column is
  // not compared, so the check suits tables of a single contig.
  long last = -1;
  for (std::string line; std::getline(is, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    EXPECT_EQ(f.size(), 11u) << line;
    // The failure is already recorded; going on would index columns that are not there.
    if (f.size() != 11) continue;
    const long start = std::stol(f[1]);
    EXPECT_GE(start, last) << line;
    last = start;
    const int total = std::stoi(f[3]), diploid = std::stoi(f[4]), poor = std::stoi(f[5]);
    EXPECT_GT(total, 0);
    EXPECT_LE(diploid + poor, total) << line;
    // The ratios must agree with the counts of the same row: 30 diploid reads of 40 give 0.75. The
    // cast makes this a floating-point division, so a total of 0 fails the checks and does not
    // crash.
    EXPECT_NEAR(std::stod(f[6]), double(diploid) / total, 1e-6) << line;
    EXPECT_NEAR(std::stod(f[7]), double(poor) / total, 1e-6) << line;
  }
  return rows;
}

// The 8-thread run gives the reference results: the VCF body, the area table and the haplotype
// BAM. They are judged against the truth first; then a one-thread run, a debug run and a merged
// pair of shards must reproduce them.
TEST(VAzuvuvivozaTest, CallSetAreaInfoAndHaplotypeBam) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' ";
  // Shared by the later runs except the merge, because their output is compared as text with the
  // first run. An option added to one run alone could change its records.
  const std::string algo = "--algo VAzuvuvivoza --tumor_sample TUMOR --normal_sample NORMAL --dbsnp '" + kSet +
                           "/db.vcf.gz' --cosmic '" + kSet + "/cosmic.vcf.gz' --pon '" + kSet +
                           "/pon.vcf.gz' --filter_strand_bias 1 --filter_clustered_read_position 1 ";
  // The run's temporary directory (with the area table's parts) is gone
  // afterwards, and nothing else is left in the folder given for it.
  ASSERT_EQ(mkdir((d + "/scratch").c_str(), 0700), 0);
  drivertest::Outcome o =
      runDriver(d, in + "-t 8 --temp_dir scratch " + algo + "--area_info area.tsv --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(testutil::list_dir(d + "/scratch").empty()) << testing::PrintToString(testutil::list_dir(d + "/scratch"));
  const std::string vcf = d + "/out.vcf.gz";
  int st = 0;
  // The records without the header. This text is what the later runs have to match, so header
  // differences do not count.
  const std::string body = sh("bcftools view -H '" + vcf + "'", &st);
  ASSERT_EQ(st, 0);
  // norm with -c e stops with an error at the first record whose REF differs from the reference
  // sequence. The normalized output itself is thrown away.
  sh("bcftools norm -f '" + kSet + "/ref.fa' -c e '" + vcf + "' -o /dev/null", &st);
  EXPECT_EQ(st, 0) << "REF mismatch";
  const std::string header = sh("bcftools view -h '" + vcf + "'");
  // The count of 13 includes the PASS line, so a filter added to the caller's header changes this
  // number.
  EXPECT_EQ(sh("bcftools view -h '" + vcf + "' | grep -c '^##FILTER='"), "13\n");
  for (const char* line :
       {"##FILTER=<ID=strand_artifact,Description=\"Evidence for alt allele comes from one read direction only\">",
        "##FILTER=<ID=clustered_read_position,Description=\"Evidence for somatic variant clusters near the ends of "
        "reads\">",
        "##FORMAT=<ID=AF,Number=1,Type=Float,Description=\"Allele fraction of the event in the tumor\">",
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with MQ=255 or with bad "
        "mates are filtered)\">",
        "##INFO=<ID=TLOD,Number=1,Type=Float,Description=\"Tumor LOD score\">",
        "##INFO=<ID=TLOD_FWD,Number=1,Type=Float,Description=\"TLOD from forward reads only\">",
        "##INFO=<ID=MEDIAN_LEFT_OFFSET,Number=1,Type=Float,Description=\"Median of the number of bases between the "
        "left end of the tumor read and the variant\">",
        "##FORMAT=<ID=QSS,Number=R,Type=Integer,Description=\"Sum of base quality scores for each allele\">",
        "##INFO=<ID=RPA,Number=R,Type=Integer,Description=\"Number of times tandem repeat unit is repeated, for each "
        "allele (including reference)\">",
        "##FORMAT=<ID=PID,", "##FORMAT=<ID=GQ,", "##FORMAT=<ID=PL,"})
    EXPECT_NE(header.find(line), std::string::npos) << line;
  EXPECT_NE(header.find("\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos);
  // Read with zcat because bcftools puts its own PASS line into the header it prints, which would
  // hide the description written by the caller.
  EXPECT_EQ(sh("zcat '" + vcf + "' | grep '^##FILTER=<ID=PASS'"),
            "##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">\n");
  // Every record: FILTER set, the site keys, the two columns.
  std::istringstream rs(body);
  int records = 0;
  for (std::string line; std::getline(rs, line); ++records) {
    SCOPED_TRACE(line);
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    // Eight fixed columns, FORMAT and two samples make 11. ASSERT, because the checks below index
    // up to f[10].
    ASSERT_EQ(f.size(), 11u);
    EXPECT_NE(f[6], ".");
    // A key counts at the start of INFO or right after a semicolon, so the tail of a longer key
    // name is not taken for it.
    for (const char* k : {"TLOD=", "NLOD=", "ECNT=", "HCNT=", "MIN_ED=", "MAX_ED="})
      EXPECT_TRUE(f[7].find(k) == 0 || f[7].find(std::string(";") + k) != std::string::npos) << k;
    EXPECT_EQ(f[8].rfind("GT:", 0), 0u);
    // The genotypes are fixed by the column and not by the reads: 0/1 for the tumor and 0/0 for
    // the normal, whose order was checked in the header above.
    EXPECT_EQ(f[9].rfind("0/1:", 0), 0u);
    EXPECT_EQ(f[10].rfind("0/0:", 0), 0u);
    // A lone event has no distance to another one, so MIN_ED is missing. The semicolon in
    // "ECNT=1;" keeps counts such as 12 from matching.
    if (f[7].find("ECNT=1;") != std::string::npos) { EXPECT_NE(f[7].find("MIN_ED=.;"), std::string::npos); }
  }
  EXPECT_GT(records, 100);
  std::map<std::string, std::vector<double>> m = judge(d, vcf);
  // band and alone: planted, PASS. The recall floors hold on the planted
  // sites that do not share a region with another planted site; records of
  // regions of two or more are all clustered_events.
  for (const char* b : {"band0.2", "band0.4", "band0.1", "alone0.2", "alone0.4", "alone0.1"})
    ASSERT_EQ(m[b].size(), 2u) << b;
  // Recall over both higher bands together: with 80 lone sites planted, 0.97 * 80 = 77.6, so at
  // least 78 must be PASS.
  EXPECT_GE(m["alone0.2"][1] + m["alone0.4"][1], 0.97 * (m["alone0.2"][0] + m["alone0.4"][0]));
  // Guards the line above: at least 80% of the planted sites of these bands must be lone ones, or
  // the recall floor would be measured on a small remainder.
  EXPECT_GE(m["alone0.2"][0] + m["alone0.4"][0], 0.8 * (m["band0.2"][0] + m["band0.4"][0]));
  EXPECT_GE(m["alone0.1"][1], 0.8 * m["alone0.1"][0]);
  EXPECT_GE(m["band0.1"][1], 0.8 * m["band0.1"][0]);
  ASSERT_EQ(m["strand"].size(), 2u);
  // Without enough called sites, the zero strand artifacts required next would prove nothing.
  EXPECT_GT(m["strand"][0], 50);
  EXPECT_EQ(m["strand"][1], 0);  // --filter_strand_bias 1 is on
  ASSERT_EQ(m["multi"].size(), 2u);
  EXPECT_EQ(m["multi"][1], m["multi"][0]);
  ASSERT_EQ(m["pass"].size(), 2u);
  EXPECT_GE(m["pass"][1], 0.95 * m["pass"][0]);
  ASSERT_EQ(m["germline"].size(), 4u);
  // An upper bound and not zero: with 300 germline sites, up to 3 may be PASS.
  EXPECT_LE(m["germline"][1], 0.01 * m["germline"][0]);
  EXPECT_EQ(m["germline"][2], m["germline"][3]);  // called germline sites carry a germline filter
  // AD: the reads of the pair-HMM are those with 30 bases inside the
  // region's padded span (the site +-20 for a lone SNV), which leaves out
  // reads that end near the site: the counts are checked as fractions and
  // bounds of the pileup's, and within 2 reads of the reads of that window.
  ASSERT_EQ(m["ad"].size(), 3u);
  EXPECT_GT(m["ad"][0], 100);
  // Index 2 counts the sites where the fraction agrees within 0.1 and the depth stays within its
  // bounds. Index 1, the sites with both counts within 2 of the pileup, is shown in the printed
  // report only.
  EXPECT_GE(m["ad"][2], 0.9 * m["ad"][0]);
  ASSERT_EQ(m["adwindow"].size(), 2u);
  EXPECT_GT(m["adwindow"][0], 100);
  EXPECT_GE(m["adwindow"][1], 0.9 * m["adwindow"][0]);
  ASSERT_EQ(m["af"].size(), 2u);
  EXPECT_GT(m["af"][0], 50);
  // The mean absolute difference between the reported AF and the planted fraction, over true PASS
  // records whose tumor AD adds up to at least 50.
  EXPECT_LE(m["af"][1], 0.05);

  // The area table: one header, rows in genome order; no part left in the
  // temporary directory.
  const std::string rows = areaRows(d + "/area.tsv");
  EXPECT_GT(std::count(rows.begin(), rows.end(), '\n'), 100);
  // The dot after "area.tsv" matters: it matches names of parts, but not the finished table.
  for (const std::string& f : testutil::list_dir(d)) EXPECT_EQ(f.find("area.tsv."), std::string::npos) << f;

  // The haplotype BAM.
  const std::string bam = d + "/hap.bam";
  EXPECT_EQ(testutil::run("samtools quickcheck '" + bam + "'"), 0);
  EXPECT_NE(sh("samtools view -H '" + bam + "'").find("@PG\tID:pelmorix-VAzuvuvivoza\t"), std::string::npos);
  EXPECT_GT(std::stoll(sh("samtools view -c '" + bam + "'")), 1000);
  // grep -vc counts the lines without the tag, so "0" means that all records have it.
  EXPECT_EQ(sh("samtools view '" + bam + "' | grep -vc 'ZH:Z:A'"), "0\n");
  // The haplotype records carry ZH alone; every read record also ZR, its ZH
  // value followed by "_R" and the clip index.
  const std::string tags = sh("samtools view '" + bam +
                              "' | awk '{zh = zr = \"\"; for (i = 12; i <= NF; ++i) { if ($i ~ /^ZH:Z:/) zh = "
                              "substr($i, 6); if ($i ~ /^ZR:Z:/) zr = substr($i, 6) }"
                              " if ($1 == \"HAPLOTYPE\") { h++; bad += zr != \"\" } else { r++; bad += "
                              "index(zr, zh \"_R\") != 1 } } END { print h + 0, r + 0, bad + 0 }'");
  std::istringstream ts(tags);
  // badTags starts at -1 so that missing awk output fails the check for 0. In the awk program the
  // optional SAM fields start at 12, and substr($i, 6) drops the five characters of "ZH:Z:". A
  // read with ZH "A1" needs a ZR that begins with "A1_R".
  long hapRecords = 0, readRecords = 0, badTags = -1;
  ts >> hapRecords >> readRecords >> badTags;
  EXPECT_GT(hapRecords, 10) << tags;
  EXPECT_GT(readRecords, 1000) << tags;
  EXPECT_EQ(badTags, 0) << tags;

  // One thread: the same body, area rows and haplotype BAM records.
  o = runDriver(d, in + "-t 1 " + algo + "--area_info area1.tsv --bam_output hap1.bam one.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools view -H '" + d + "/one.vcf.gz'"), body);
  EXPECT_EQ(testutil::read_file(d + "/area1.tsv"), testutil::read_file(d + "/area.tsv"));
  // samtools view prints the records in file order, so the threads may change neither their
  // content nor their order.
  EXPECT_EQ(sh("samtools view '" + d + "/hap1.bam'"), sh("samtools view '" + bam + "'"));

  // A debug run around the first PASS site (every debug bit but the
  // whole-contig one): the same files, and the listings on standard error.
  const std::string first = sh("bcftools view -H -f PASS '" + vcf + "' | head -1 | cut -f2");
  // std::stol throws on an empty string, so the test stops here when there is no PASS record. The
  // newline that cut leaves after the number does no harm, as stol stops there.
  ASSERT_FALSE(first.empty());
  const long at = std::stol(first);
  // For a site at 1726 the setting reads c:1726-1726#510. The number is 111111110 in binary, so
  // the lowest bit is clear and the eight above it are set.
  o = runDriver(d, in + "-t 8 " + algo + "--area_info area2.tsv --bam_output hap2.bam two.vcf.gz",
                "dbgloc='c:" + std::to_string(at) + "-" + std::to_string(at) + "#510'");
  // The debug listings also go to standard error, so the failure message shows just the first 2000
  // characters.
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 2000);
  EXPECT_EQ(sh("bcftools view -H '" + d + "/two.vcf.gz'"), body);
  EXPECT_EQ(testutil::read_file(d + "/area2.tsv"), testutil::read_file(d + "/area.tsv"));
  EXPECT_EQ(sh("samtools view '" + d + "/hap2.bam'"), sh("samtools view '" + bam + "'"));
  for (const char* text :
       {"\norg reads\nR0\t", "\nread clips matching haps:\n", "\np_cover\tp_distinct\to_distinct\to_cover\n",
        "\nreads after filtering:\nR", "\n+c:", "\nEvents at loc ", "\norg read likelihoods per allele\n",
        "\nannotation read likelihoods per allele\nANN R", "\nnormalRefCnt="})
    EXPECT_NE(o.err.find(text), std::string::npos) << text;
  EXPECT_EQ(o.err.find("Tumor reads: "), std::string::npos);

  // Shard runs, each with its own area file, merged.
  ASSERT_EQ(runDriver(d, in + "-t 4 --shard c:1-150000 " + algo + "--area_info a1.tsv p1.vcf.gz").status, 0);
  // The second shard starts one base after the first one ends, so no position is run twice or left
  // out. Both write their own VCF and area table, as sharing a name would overwrite the first.
  ASSERT_EQ(runDriver(d, in + "-t 4 --shard c:150001-300000 " + algo + "--area_info a2.tsv p2.vcf.gz").status, 0);
  // The merge takes the output name first and then the parts in genome order. It gets no reference
  // or BAM, because --merge rejects them.
  o = runDriver(d, "--algo VAzuvuvivoza --merge m.vcf.gz p1.vcf.gz p2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools view -H '" + d + "/m.vcf.gz'"), body);
  // The merge is given the VCFs alone, so the area rows are joined here, in shard order, before
  // they are compared with the whole run.
  EXPECT_EQ(areaRows(d + "/a1.tsv") + areaRows(d + "/a2.tsv"), rows);
}

// Two runs with one sample each: the tumor without a normal, then the normal alone with
// --detect_pon.
TEST(VAzuvuvivozaTest, TumorOnlyAndPanelOfNormalsGeneration) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  drivertest::Outcome o = runDriver(d, "-r '" + kSet + "/ref.fa' -i '" + kSet +
                                           "/tumor.bam' -t 8 --algo VAzuvuvivoza --tumor_sample TUMOR --dbsnp '" +
                                           kSet + "/db.vcf.gz' --pon '" + kSet + "/pon.vcf.gz' to.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(sh("bcftools query -l '" + d + "/to.vcf.gz'"), "TUMOR\n");
  const std::string body = sh("bcftools view -H '" + d + "/to.vcf.gz'");
  EXPECT_GT(std::count(body.begin(), body.end(), '\n'), 100);
  // Without a normal there is no normal LOD, and so no germline_risk filter, which is based on it.
  // Germline variants therefore appear among the calls, and the dbSNP and panel checks below make
  // use of them.
  EXPECT_EQ(body.find("NLOD="), std::string::npos);
  EXPECT_EQ(body.find("germline_risk"), std::string::npos);
  // The germline sites are called here: a dbSNP record with the same REF and
  // ALT gives its ID and DB, one with another ALT neither; panel sites get
  // panel_of_normals.
  const char* check = R"(
import gzip, sys
S, vcf = sys.argv[1], sys.argv[2]
db, pon = {}, set()
for l in gzip.open(S + "/db.vcf.gz", "rt"):
    if l[0] != "#":
        f = l.split("\t")
        db.setdefault(int(f[1]), []).append((f[2], f[3], f[4].split(",")))
for l in gzip.open(S + "/pon.vcf.gz", "rt"):
    if l[0] != "#":
        pon.add(int(l.split("\t")[1]))
same = other = bad = panel = inpanel = 0
for l in gzip.open(vcf, "rt"):
    if l[0] == "#":
        continue
    f = l.split("\t")
    p, flags = int(f[1]), f[7].split(";")
    hit = [x for x in db.get(p, []) if x[1] == f[3] and f[4] in x[2]]
    if hit:
        same += 1
        bad += f[2] != hit[0][0] or "DB" not in flags
    else:
        other += p in db
        bad += f[2] != "." or "DB" in flags
    if p in pon:
        inpanel += 1
        panel += "panel_of_normals" in f[6]
    else:
        bad += "panel_of_normals" in f[6]
print(same, other, bad, inpanel, panel)
)";
  testutil::write_file(d + "/check.py", check);
  int st = 0;
  std::istringstream cs(sh(
      std::string("'") + testutil::test_python() + "' '" + d + "/check.py' '" + kSet + "' '" + d + "/to.vcf.gz'", &st));
  ASSERT_EQ(st, 0);
  // bad starts at -1 so that output that could not be read does not pass as 0. It adds up three
  // kinds of error: an ID or DB flag that is wrong for a matching ALT, one given without a match,
  // and panel_of_normals at a site outside the panel.
  int same = 0, other = 0, bad = -1, inPanel = 0, panel = 0;
  cs >> same >> other >> bad >> inPanel >> panel;
  // Enough matching records are required for bad == 0 to mean something; the count of panel sites
  // below serves the same purpose.
  EXPECT_GT(same, 200);
  EXPECT_EQ(bad, 0);
  EXPECT_GT(inPanel, 200);
  EXPECT_EQ(panel, inPanel);
  // PON mode on the normal alone: its sample is the tumor; no panel, normal,
  // repeat, read-position or multi-event filter.
  o = runDriver(d, "-r '" + kSet + "/ref.fa' -i '" + kSet +
                       "/normal.bam' -t 8 --algo VAzuvuvivoza --detect_pon --pon '" + kSet +
                       "/pon.vcf.gz' --filter_clustered_read_position 1 pon.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // No --tumor_sample was given, so the column name has to come from the BAM.
  EXPECT_EQ(sh("bcftools query -l '" + d + "/pon.vcf.gz'"), "NORMAL\n");
  const std::string pon = sh("bcftools view -H '" + d + "/pon.vcf.gz'");
  EXPECT_GT(std::count(pon.begin(), pon.end(), '\n'), 50);  // the germline sites
  // The names are searched in the whole text of the records. The command line does give a panel
  // and turns on the read-position filter, so their absence shows that --detect_pon overrides
  // both.
  for (const char* f : {"panel_of_normals", "alt_allele_in_normal", "str_contraction", "clustered_read_position",
                        "multi_event_alt_allele_in_normal", "homologous_mapping_event", "clustered_events"})
    EXPECT_EQ(pon.find(f), std::string::npos) << f;
}

// Planted cases on a small set of perfect read pairs (tests/driver/
// vazu_planted_sim.py): a one-unit deletion in a dinucleotide tract, three
// SNVs 5 and 11 bases apart, an SNV whose alternate reads are forward-only,
// one with both strands, two alternates at one site, an insertion; dbSNP
// records with the same and with another ALT.
TEST(VAzuvuvivozaTest, PlantedCases) {
  needTools();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(testutil::run(std::string("'") + testutil::test_python() + "' '" PELMORIX_SOURCE_DIR
                          "/tests/driver/vazu_planted_sim.py' '" + d + "'"),
            0)
      << "python3-pysam is needed";
  // rsSame lists two ALTs, so a call must match one allele of the list and not the whole field.
  // rsOther shares position and REF with the planted insertion, but has ALT AC where the call has
  // AGT.
  testutil::write_file(d + "/db.txt",
                       "##fileformat=VCFv4.2\n##contig=<ID=p,length=20000>\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                       "p\t14001\trsSame\tG\tC,T\t.\t.\t.\np\t17001\trsOther\tA\tAC\t.\t.\t.\n");
  ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip -c db.txt > db.vcf.gz && tabix -p vcf db.vcf.gz"), 0);
  drivertest::Outcome o = runDriver(d,
                                    "-r ref.fa -i tumor.bam -i normal.bam -t 4 --algo VAzuvuvivoza --tumor_sample TUMOR "
                                    "--normal_sample NORMAL --dbsnp db.vcf.gz --filter_strand_bias 1 out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // POS -> (ID, FILTER, INFO, TUMOR column with its FORMAT keys).
  struct Rec {
    std::string ref, alt, id, filter, info;
    std::map<std::string, std::string> tumor;
  };
  // Keyed by position alone, which fits a caller that writes one record per site, even at 2501
  // where two alternates were planted.
  std::map<int, Rec> recs;
  // The file's own text (bcftools would print its floats shortest).
  std::istringstream rs(sh("zcat '" + d + "/out.vcf.gz' | grep -v '^#'"));
  for (std::string line; std::getline(rs, line);) {
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    ASSERT_EQ(f.size(), 11u) << line;
    // The added semicolons give the first and last INFO entries the same borders as the others.
    // That lets has() look for ";STR;" or ";ECNT=3;" and match whole entries only.
    Rec r{f[3], f[4], f[2], f[6], ";" + f[7] + ";", {}};
    std::istringstream ks(f[8]), vs(f[9]);
    // Pairs the FORMAT keys with the values of the tumor column and stops at the shorter list. A
    // key without a value is then missing from the map, and at() throws when a check asks for it.
    for (std::string k, v; std::getline(ks, k, ':') && std::getline(vs, v, ':');) r.tumor[k] = v;
    recs[std::stoi(f[1])] = r;
  }
  auto has = [](const Rec& r, const std::string& kv) { return r.info.find(";" + kv + ";") != std::string::npos; };
  // Tested before recs[5000] is used, because operator[] would insert an empty record for a
  // missing position and so change the size checked at the end.
  ASSERT_EQ(recs.count(5000), 1u);
  const Rec& str = recs[5000];
  // The deletion is anchored on the T before the tract and removes one CA, which takes the repeat
  // from 6 units to 5, as RPA says.
  EXPECT_EQ(str.ref + ">" + str.alt, "TCA>T");
  EXPECT_TRUE(has(str, "RU=CA") && has(str, "RPA=6,5") && has(str, "STR")) << str.info;
  EXPECT_NE(str.filter.find("str_contraction"), std::string::npos);
  EXPECT_EQ(str.tumor.at("FOXOG"), ".");
  // The distances are 8006 - 8001 = 5, 8012 - 8006 = 6 and 8012 - 8001 = 11. All three records
  // carry the region's smallest and largest distance: 8012 has MIN_ED=5, although its own nearest
  // neighbour is 6 away.
  for (int p : {8001, 8006, 8012}) {
    ASSERT_EQ(recs.count(p), 1u) << p;
    EXPECT_NE(recs[p].filter.find("clustered_events"), std::string::npos) << p;
    EXPECT_TRUE(has(recs[p], "MIN_ED=5") && has(recs[p], "MAX_ED=11") && has(recs[p], "ECNT=3")) << recs[p].info;
  }
  ASSERT_EQ(recs.count(11001), 1u);
  const Rec& fwd = recs[11001];
  EXPECT_NE(fwd.filter.find("strand_artifact"), std::string::npos);
  // With no alternate reads on the reverse strand the LOD of that strand is exactly 0. It is
  // compared as text, with the two decimals the file has.
  EXPECT_TRUE(has(fwd, "TLOD_REV=0.00")) << fwd.info;
  for (const char* k : {"TLOD_FWD=", "TUMOR_SB_POWER_FWD=", "TUMOR_SB_POWER_REV="})
    EXPECT_NE(fwd.info.find(std::string(";") + k), std::string::npos) << k;
  // Two passing alleles at one site: the stronger, forward-only one is
  // called with triallelic_site, and no strand values are computed, so no
  // strand_artifact either.
  ASSERT_EQ(recs.count(2501), 1u);
  const Rec& tri = recs[2501];
  EXPECT_EQ(tri.ref + ">" + tri.alt, "A>C");
  EXPECT_EQ(tri.filter, "triallelic_site");
  for (const char* k : {"TLOD_FWD=", "TLOD_REV=", "TUMOR_SB_POWER_FWD=", "TUMOR_SB_POWER_REV="})
    EXPECT_EQ(tri.info.find(std::string(";") + k), std::string::npos) << k << " " << tri.info;
  ASSERT_EQ(recs.count(14001), 1u);
  const Rec& both = recs[14001];
  EXPECT_EQ(both.filter, "PASS");
  EXPECT_EQ(both.id, "rsSame");
  EXPECT_TRUE(has(both, "DB"));
  ASSERT_EQ(recs.count(17001), 1u);
  const Rec& ins = recs[17001];
  EXPECT_EQ(ins.ref + ">" + ins.alt, "A>AGT");
  EXPECT_EQ(ins.filter, "PASS");
  EXPECT_EQ(ins.id, ".");
  EXPECT_FALSE(has(ins, "DB"));
  EXPECT_EQ(ins.tumor.at("FOXOG"), ".");
  // FOXOG at the SNVs: ALT_F2R1 / (ALT_F1R2 + ALT_F2R1) at reference A or C,
  // ALT_F1R2 / (...) otherwise.
  for (const auto& [p, r] : recs) {
    // Indels are left out: their FOXOG is ".", as checked above, and the formula needs a single
    // reference base.
    if (r.ref.size() != 1 || r.alt.size() != 1) continue;
    const double f1 = std::stod(r.tumor.at("ALT_F1R2")), f2 = std::stod(r.tumor.at("ALT_F2R1"));
    char want[16];
    // Reference A with ALT_F1R2 10 and ALT_F2R1 30 gives 30 / 40 = "0.750"; reference G with the
    // same counts gives 10 / 40 = "0.250". The comparison is on text, so the three decimals have
    // to match too.
    snprintf(want, sizeof want, "%.3f", (r.ref == "A" || r.ref == "C" ? f2 : f1) / (f1 + f2));
    EXPECT_EQ(r.tumor.at("FOXOG"), want) << p;
  }
  // The eight positions checked above (2501, 5000, 8001, 8006, 8012, 11001, 14001 and 17001) must
  // be the only ones, so a false call anywhere else fails here.
  EXPECT_EQ(recs.size(), 8u);
}

}  // namespace

namespace {

// The normal-LOD threshold of germline_risk: min_dbsnp_normal_lod at a
// position with a dbSNP record (any ALT) and no COSMIC record, else
// min_normal_lod; the record takes the ID and DB only from a matching ALT.
TEST(VAzuvuvivozaTest, GermlineRiskThresholdAtDbsnpAndCosmicSites) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  // Writes a VCF with the one record T>alt at position 1726, then compresses and indexes it.
  // ASSERT inside a lambda leaves the lambda and not the test, so after a failure here the cases
  // below still run.
  auto vcf = [&](const std::string& name, const std::string& id, const std::string& alt) {
    testutil::write_file(d + "/" + name + ".txt", "##fileformat=VCFv4.2\n##contig=<ID=c,length=300000>\n"
                                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                                  "c\t1726\t" + id + "\tT\t" + alt + "\t.\t.\t.\n");
    ASSERT_EQ(testutil::run("cd '" + d + "' && bgzip -c " + name + ".txt > " + name + ".vcf.gz && tabix -p vcf " +
                            name + ".vcf.gz"),
              0);
  };
  // "db" has the allele that is called, "other" a different allele at the same position, and "cos"
  // the called allele as a COSMIC record.
  vcf("db", "rs1", "C");
  vcf("other", "rs2", "G");
  vcf("cos", "COS1", "C");
  // With an NLOD of about 7.2, a threshold of 8 flags the site and one of 7 lets it pass. The
  // dbSNP limit of 8 applies with either dbSNP file, even when the ALT differs. Adding the COSMIC
  // record brings back the normal limit, which the site passes by default, as the last case shows
  // without any dbSNP file. Raising --min_normal_lod to 8 flags it there too.
  struct Case {
    const char* extra;
    const char* expected;  // ID, FILTER of the site at 1726 (its NLOD is about 7.2)
  } cases[] = {
      {"--min_dbsnp_normal_lod 8 --dbsnp db.vcf.gz", "rs1\tgermline_risk"},
      {"--min_dbsnp_normal_lod 8 --dbsnp db.vcf.gz --cosmic cos.vcf.gz", "rs1\tPASS"},
      {"--min_dbsnp_normal_lod 8 --dbsnp other.vcf.gz", ".\tgermline_risk"},
      {"--min_dbsnp_normal_lod 7 --dbsnp db.vcf.gz", "rs1\tPASS"},
      {"--min_dbsnp_normal_lod 8 --min_normal_lod 8", ".\tgermline_risk"},
      {"--min_dbsnp_normal_lod 8", ".\tPASS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    // The interval limits the six runs to a short stretch around position 1726.
    drivertest::Outcome o = runDriver(d, "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet +
                                             "/normal.bam' -t 4 --interval c:1-3000 --algo VAzuvuvivoza --tumor_sample "
                                             "TUMOR --normal_sample NORMAL " + c.extra + " out.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    // bcftools query prints a flag as 1 when it is set and as "." when it is not. DB is expected
    // exactly where the ID is rs1, so the ending is derived from the expected ID.
    EXPECT_EQ(sh("bcftools query -i 'POS==1726' -f '%ID\\t%FILTER\\t%INFO/DB\\n' '" + d + "/out.vcf.gz'"),
              std::string(c.expected) + (std::string(c.expected).rfind("rs1", 0) == 0 ? "\t1\n" : "\t.\n"));
    // Clears the VCF and its index so that the next case cannot be judged on the output of this
    // one.
    testutil::run("rm -f '" + d + "'/out.vcf.gz*");
  }
}

}  // namespace
