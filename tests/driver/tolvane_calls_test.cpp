// Tolvane's small-variant calls end to end on planted cases
// (tolvane_sim.py): the output as bcftools reads it, the calls against the
// truth, dbSNP, COSMIC and panel-of-normals records, tandem repeats, event
// distances, orientation, phasing, allele depths against bcftools mpileup,
// tumor-only and given-allele runs, and the same output for any thread count
// and with diagnostics on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "rudoz_contam_set.h"
#include "rudoz_set.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;

std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

const std::string kSet = PELMORIX_BINARY_DIR "/tests/tolvane_planted";

void needSet(const std::string& set = kSet, const std::string& contig = "c1") {
  const char* tools[][2] = {{"samtools", "samtools"}, {"bcftools", "bcftools"}, {"bgzip", "tabix"}, {"tabix", "tabix"}};
  for (auto& t : tools) ASSERT_TRUE(testutil::have_tool(t[0])) << t[0] << " is needed (Debian package " << t[1] << ")";
  const int st = testutil::run("mkdir -p '" + set + "' && flock '" + set + ".lock' sh -c 'test -f \"" + set +
                               "/tn.bam.bai\" || python3 \"" PELMORIX_SOURCE_DIR "/tests/driver/tolvane_sim.py\" \"" +
                               set + "\" 5 " + contig + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

struct Record {
  long pos = 0;
  std::string id, ref, alt, filter;
  std::map<std::string, std::string> info;
  std::map<std::string, std::map<std::string, std::string>> fmt;  // sample -> key -> value
  bool pass() const { return filter == "PASS"; }
  bool has(const std::string& f) const { return (";" + filter + ";").find(";" + f + ";") != std::string::npos; }
};

std::vector<std::string> split(const std::string& s, char c) {
  std::vector<std::string> out;
  std::string x;
  std::istringstream is(s);
  while (std::getline(is, x, c)) out.push_back(x);
  return out;
}

std::vector<Record> records(const std::string& vcf) {
  std::vector<Record> out;
  const std::vector<std::string> samples = split(sh("bcftools query -l '" + vcf + "'"), '\n');
  for (const std::string& line : split(sh("bcftools view -H '" + vcf + "'"), '\n')) {
    const auto f = split(line, '\t');
    if (f.size() < 8) continue;
    Record r;
    r.pos = std::stol(f[1]);
    r.id = f[2];
    r.ref = f[3];
    r.alt = f[4];
    r.filter = f[6];
    for (const std::string& kv : split(f[7], ';')) {
      const size_t e = kv.find('=');
      r.info[kv.substr(0, e)] = e == std::string::npos ? "" : kv.substr(e + 1);
    }
    if (f.size() > 9) {
      const auto keys = split(f[8], ':');
      for (size_t s = 0; s + 9 < f.size() && s < samples.size(); ++s) {
        const auto v = split(f[9 + s], ':');
        for (size_t k = 0; k < keys.size() && k < v.size(); ++k) r.fmt[samples[s]][keys[k]] = v[k];
      }
    }
    out.push_back(r);
  }
  return out;
}

const Record* at(const std::vector<Record>& rs, long pos, const std::string& alt = "") {
  for (const Record& r : rs)
    if (r.pos == pos && (alt.empty() || r.alt == alt)) return &r;
  return nullptr;
}

std::string body(const std::string& vcf) { return sh("bcftools view -H '" + vcf + "'"); }

const std::string kTN = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tn.bam' --algo Tolvane --tumor_sample TUMOR "
                        "--normal_sample NORMAL --disable_detector sv ";
const std::string kKnown = "--dbsnp '" + kSet + "/dbsnp.vcf.gz' --cosmic '" + kSet + "/cosmic.vcf.gz' --pon '" + kSet +
                           "/pon.vcf.gz' ";

TEST(TolvaneCalls, PlantedCases) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  drivertest::Outcome o = runDriver(d, "-t 4 " + kTN + kKnown + "out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string vcf = d + "/out.vcf.gz";
  int st = 0;
  const std::string warn = sh("bcftools view '" + vcf + "' 2>&1 >/dev/null", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(warn, "");
  sh("bcftools norm -f '" + kSet + "/ref.fa' -c e '" + vcf + "' -o /dev/null", &st);
  EXPECT_EQ(st, 0) << "REF mismatch";
  const std::vector<Record> rs = records(vcf);
  // Every planted somatic allele is called; the germline hets never pass.
  for (const std::string& line : split(testutil::read_file(kSet + "/truth.tsv"), '\n')) {
    const auto t = split(line, '\t');
    if (t.size() < 5) continue;
    const long pos = std::stol(t[1]);
    const Record* r = at(rs, pos, t[3]);
    if (t[0] == "S") {
      ASSERT_TRUE(r) << line;
      EXPECT_EQ(r->ref, t[2]) << line;
      if (pos == 18001) EXPECT_EQ(r->filter, "panel_of_normals") << line;
      else EXPECT_TRUE(r->pass()) << line << " " << r->filter;
    } else if (r) {
      EXPECT_FALSE(r->pass()) << line;
      EXPECT_TRUE(r->has("germline_risk") || r->has("alt_allele_in_normal")) << line;
    }
  }
  // dbSNP: the same allele gives the ID and DB, another allele neither;
  // germline_risk exactly below the threshold (5.5, or 2.2 with COSMIC).
  ASSERT_TRUE(at(rs, 4001) && at(rs, 5001) && at(rs, 6001));
  EXPECT_EQ(at(rs, 4001)->id, "rs4001");
  EXPECT_EQ(at(rs, 4001)->info.count("DB"), 1u);
  EXPECT_EQ(at(rs, 5001)->id, "rs5001");
  EXPECT_EQ(at(rs, 6001)->id, ".");
  EXPECT_EQ(at(rs, 6001)->info.count("DB"), 0u);
  for (long p : {4001L, 5001L}) {
    const Record& r = *at(rs, p);
    const double nlod = std::stod(r.info.at("NLOD"));
    EXPECT_EQ(r.has("germline_risk"), nlod < (p == 5001 ? 2.2 : 5.5)) << p;
  }
  // Tandem repeats of the two CA cases; SNVs carry none.
  const Record* del = at(rs, 14001);
  const Record* ins = at(rs, 16001);
  ASSERT_TRUE(del && ins);
  EXPECT_EQ(del->info.at("RU"), "CA");
  EXPECT_EQ(del->info.at("RPA"), "3,2");
  EXPECT_EQ(ins->info.at("RPA"), "2,3");
  EXPECT_EQ(del->info.count("STR"), 1u);
  EXPECT_EQ(at(rs, 2001)->info.count("RU"), 0u);
  // Event counts and distances of the three close SNVs; one count per region.
  const long close[] = {8001, 8006, 8012};
  const char* minEd[] = {"5", "5", "6"};
  for (int i = 0; i < 3; ++i) {
    const Record& r = *at(rs, close[i]);
    EXPECT_EQ(r.info.at("ECNT"), "3");
    EXPECT_EQ(r.info.at("MAX_ED"), "11");
    EXPECT_EQ(r.info.at("MIN_ED"), minEd[i]);
  }
  EXPECT_EQ(at(rs, 2001)->info.at("MIN_ED"), ".");
  // FOXOG: absent at indels; every read pair here is F1R2 (no read of the
  // other orientation, by samtools), so the ratio is 0 at A/C references
  // and 1 at G/T references.
  const std::string f2r1 = sh("samtools view -c -e '(flag.read1 && flag.reverse) || (flag.read2 && !flag.reverse)' '" +
                              kSet + "/tn.bam'");
  EXPECT_EQ(std::stol(f2r1), 0);
  for (const Record& r : rs) {
    const auto& t = r.fmt.at("TUMOR");
    if (r.ref.size() != 1 || r.alt.size() != 1) {
      EXPECT_EQ(t.count("FOXOG"), 0u) << r.pos;
      continue;
    }
    ASSERT_EQ(t.count("FOXOG"), 1u) << r.pos;
    EXPECT_EQ(std::stod(t.at("FOXOG")), (r.ref == "A" || r.ref == "C") ? 0.0 : 1.0) << r.pos;
  }
  // Phasing: the cis pair shares its PID (POS_REF_ALT of the first record)
  // and PGT, one value per field.
  const Record& c1 = *at(rs, 10001);
  const Record& c2 = *at(rs, 10021);
  EXPECT_EQ(c1.fmt.at("TUMOR").at("PID"), "10001_" + c1.ref + "_" + c1.alt);
  EXPECT_EQ(c2.fmt.at("TUMOR").at("PID"), c1.fmt.at("TUMOR").at("PID"));
  EXPECT_EQ(c2.fmt.at("TUMOR").at("PGT"), c1.fmt.at("TUMOR").at("PGT"));
  EXPECT_EQ(c1.fmt.at("TUMOR").at("PID").find(','), std::string::npos);
  // The germline het at 12001 is not a record: the normal's reads of it
  // fail the candidate normal LOD, so the somatic SNV 15 bases after it
  // (other haplotype) has no partner to phase with.
  EXPECT_EQ(at(rs, 12001), nullptr);
  EXPECT_EQ(at(rs, 12016)->fmt.at("TUMOR").count("PID"), 0u);
  // Values: DP = ref + alt of AD, AF = alt / DP, DPHC >= ALTHC, and at
  // sites alone in their region ALTHC <= the AD alt count (next to other
  // events, reads that end just before the site still favour the ALT's
  // haplotype and count as high-confidence); AD within 2 reads of bcftools
  // mpileup at 90% of SNVs.
  std::map<long, std::string> mp;
  for (const std::string& line :
       split(sh("bcftools mpileup -f '" + kSet + "/ref.fa' -a AD -q 20 -Q 0 -B '" + kSet +
                "/tn.bam' 2>/dev/null | bcftools query -f '%POS\\t[%AD;]\\n'"),
             '\n')) {
    const auto t = split(line, '\t');
    if (t.size() == 2) mp[std::stol(t[0])] = t[1];
  }
  int snvs = 0, close2 = 0;
  for (const Record& r : rs) {
    for (const char* s : {"TUMOR", "NORMAL"}) {
      const auto& f = r.fmt.at(s);
      const auto ad = split(f.at("AD"), ',');
      ASSERT_EQ(ad.size(), 2u);
      const int ref = std::stoi(ad[0]), alt = std::stoi(ad[1]), dp = std::stoi(f.at("DP"));
      EXPECT_EQ(dp, ref + alt) << r.pos;
      if (dp > 0) { EXPECT_NEAR(std::stod(f.at("AF")), double(alt) / dp, 1e-5) << r.pos; }
      if (r.info.at("ECNT") == "1") { EXPECT_LE(std::stoi(f.at("ALTHC")), alt) << r.pos << s; }
      EXPECT_GE(std::stoi(f.at("DPHC")), std::stoi(f.at("ALTHC"))) << r.pos;
    }
    if (r.ref.size() != 1 || r.alt.size() != 1 || !mp.count(r.pos)) continue;
    // bcftools lists the samples in header order: TUMOR then NORMAL.
    const auto per = split(mp[r.pos], ';');
    ASSERT_GE(per.size(), 2u);
    bool ok = true;
    for (int s = 0; s < 2; ++s) {
      const auto theirs = split(per[size_t(s)], ',');
      const auto ours = split(r.fmt.at(s == 0 ? "TUMOR" : "NORMAL").at("AD"), ',');
      if (theirs.size() < 2 || std::abs(std::stoi(theirs[0]) - std::stoi(ours[0])) > 2 ||
          std::abs(std::stoi(theirs[1]) - std::stoi(ours[1])) > 2)
        ok = false;
    }
    ++snvs;
    close2 += ok;
  }
  EXPECT_GE(snvs, 10);
  EXPECT_GE(close2, 0.9 * snvs);

  // Repeat contraction filter; no phasing.
  o = runDriver(d, "-t 4 " + kTN + kKnown + "--filter_str_contraction 1 --phasing 0 out2.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Record> r2 = records(d + "/out2.vcf.gz");
  ASSERT_TRUE(at(r2, 14001) && at(r2, 16001));
  EXPECT_TRUE(at(r2, 14001)->has("str_contraction"));
  EXPECT_FALSE(at(r2, 16001)->has("str_contraction"));
  for (const Record& r : r2) EXPECT_EQ(r.fmt.at("TUMOR").count("PID"), 0u) << r.pos;
}

// A germline het whose normal reads show only the reference (its alternate
// reads left out of the normal) and that dbSNP lists: a record with
// "germline_risk" (NLOD below 5.5), so the phaser groups it as germline;
// the somatic SNV 15 bases after it on the other haplotype joins its group
// with the opposite PGT, in both columns.
TEST(TolvaneCalls, SomaticSnvBesideGermlineHetHasOppositePhase) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  testutil::write_file(d + "/drop.py", R"PY(import pysam, sys
src, dst, pos, alt = sys.argv[1], sys.argv[2], int(sys.argv[3]) - 1, sys.argv[4]
with pysam.AlignmentFile(src) as f, pysam.AlignmentFile(dst, "wb", template=f) as o:
    for r in f:
        if r.get_tag("RG") == "n" and r.reference_start <= pos < r.reference_end:
            at = dict((p, q) for q, p in r.get_aligned_pairs(matches_only=True))
            if pos in at and r.query_sequence[at[pos]] == alt:
                continue
        o.write(r)
)PY");
  int st = 0;
  const std::string made = sh(std::string(testutil::test_python()) + " '" + d + "/drop.py' '" + kSet + "/tn.bam' '" +
                                  d + "/thin.bam' 12001 C 2>&1 && samtools index '" + d + "/thin.bam'",
                              &st);
  ASSERT_EQ(st, 0) << made;
  drivertest::Outcome o = runDriver(d, "-t 4 -r '" + kSet + "/ref.fa' -i thin.bam --algo Tolvane --tumor_sample TUMOR "
                                           "--normal_sample NORMAL --disable_detector sv --dbsnp '" + kSet +
                                           "/dbsnp.vcf.gz' out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<Record> rs = records(d + "/out.vcf.gz");
  const Record* g = at(rs, 12001, "C");
  const Record* t = at(rs, 12016, "G");
  ASSERT_TRUE(g && t);
  EXPECT_EQ(g->filter, "germline_risk");
  EXPECT_LT(std::stod(g->info.at("NLOD")), 5.5);
  EXPECT_TRUE(t->pass()) << t->filter;
  for (const char* sample : {"TUMOR", "NORMAL"}) {
    const auto &gf = g->fmt.at(sample), &tf = t->fmt.at(sample);
    ASSERT_TRUE(gf.count("PID") && tf.count("PID")) << sample;
    EXPECT_EQ(gf.at("PID"), "12001_A_C") << sample;
    EXPECT_EQ(tf.at("PID"), gf.at("PID")) << sample;
    const std::string gp = gf.at("PGT"), tp = tf.at("PGT");
    EXPECT_TRUE((gp == "0|1" && tp == "1|0") || (gp == "1|0" && tp == "0|1")) << sample << " " << gp << " " << tp;
  }
}

TEST(TolvaneCalls, ThreadsDiagnosticsTumorOnlyAndGiven) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  ASSERT_EQ(runDriver(d, "-t 1 " + kTN + kKnown + "one.vcf.gz").status, 0);
  ASSERT_EQ(runDriver(d, "-t 8 " + kTN + kKnown + "eight.vcf.gz").status, 0);
  // Diagnostics on for two regions (every region would print gigabytes).
  drivertest::Outcome dbg = runDriver(d, "-t 4 " + kTN + kKnown + "dbg.vcf.gz", "dbgloc='c1:7990-8020,c1:10000-10030#511'");
  ASSERT_EQ(dbg.status, 0) << dbg.err.substr(0, 2000);
  EXPECT_NE(dbg.err.find("Events at loc"), std::string::npos);
  const std::string one = body(d + "/one.vcf.gz");
  EXPECT_FALSE(one.empty());
  EXPECT_EQ(body(d + "/eight.vcf.gz"), one);
  EXPECT_EQ(body(d + "/dbg.vcf.gz"), one);
  // No mates overlap here (inserts of 270 to 330 bases, reads of 100), so
  // without overlap merging every record stays the same.
  ASSERT_EQ(runDriver(d, "-t 4 " + kTN + kKnown + "--keep_overlap 0 nomerge.vcf.gz").status, 0);
  EXPECT_EQ(body(d + "/nomerge.vcf.gz"), one);

  // Tumor only: one column, no normal values, no germline_risk.
  drivertest::Outcome t = runDriver(d, "-t 4 -r '" + kSet + "/ref.fa' -i '" + kSet +
                                           "/tumor.bam' --algo Tolvane --tumor_sample TUMOR --disable_detector sv "
                                           "--dbsnp '" + kSet + "/dbsnp.vcf.gz' tumor.vcf.gz");
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(sh("bcftools query -l '" + d + "/tumor.vcf.gz'"), "TUMOR\n");
  const std::vector<Record> tr = records(d + "/tumor.vcf.gz");
  EXPECT_NE(at(tr, 2001), nullptr);
  for (const Record& r : tr) {
    EXPECT_FALSE(r.has("germline_risk")) << r.pos;
    EXPECT_EQ(r.info.count("PV"), 0u) << r.pos;
  }

  // Given alleles: each is written with its values, the one no read
  // carries below min_tumor_lod.
  drivertest::Outcome g = runDriver(d, "-t 4 " + kTN + "--given '" + kSet + "/given.vcf.gz' given.vcf.gz");
  ASSERT_EQ(g.status, 0) << g.err;
  const std::vector<Record> gr = records(d + "/given.vcf.gz");
  const Record* planted = at(gr, 2001);
  ASSERT_TRUE(planted);
  EXPECT_TRUE(planted->pass()) << planted->filter;
  const Record* empty = at(gr, 9001);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has("t_lod_fstar")) << empty->filter;
  EXPECT_TRUE(empty->fmt.at("TUMOR").count("AD"));
  EXPECT_EQ(at(gr, 4001), nullptr);  // not given
}

}  // namespace

namespace {

// The simulated tumor/normal set of the haplotype callers (rudoz_sim.py):
// SNVs at tumor fractions 0.4, 0.2, 0.1 and 0.05 and germline hets.
const std::string kSim = PELMORIX_BINARY_DIR "/tests/rudoz_set";

TEST(TolvaneCalls, SimulatedSetAgainstTheTruth) {
  needSet();
  for (const char* t : {"dwgsim", "bwa"}) ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed (Debian package " << t << ")";
  ASSERT_EQ(testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kSim + ".lock' python3 '" +
                          std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/rudoz_sim.py' '" + kSim + "'"),
            0);
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string args = "-r '" + kSim + "/ref.fa' -i '" + kSim + "/tumor.bam' -i '" + kSim +
                           "/normal.bam' --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL "
                           "--disable_detector sv --dbsnp '" + kSim + "/db.vcf.gz' --cosmic '" + kSim +
                           "/cosmic.vcf.gz' --pon '" + kSim + "/pon.vcf.gz' ";
  drivertest::Outcome o = runDriver(d, "-t 8 " + args + "out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(runDriver(d, "-t 1 " + args + "one.vcf.gz").status, 0);
  EXPECT_EQ(body(d + "/one.vcf.gz"), body(d + "/out.vcf.gz"));
  int st = 0;
  sh("bcftools norm -f '" + kSim + "/ref.fa' -c e '" + d + "/out.vcf.gz' -o /dev/null 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << "REF mismatch";
  const std::vector<Record> rs = records(d + "/out.vcf.gz");
  std::map<long, std::pair<std::string, double>> som;
  for (const std::string& line : split(testutil::read_file(kSim + "/somatic.tsv"), '\n')) {
    const auto t = split(line, '\t');
    if (t.size() == 4) som[std::stol(t[0])] = {t[2], std::stod(t[3])};
  }
  std::map<long, bool> germ;
  for (const std::string& line : split(testutil::read_file(kSim + "/germline.tsv"), '\n'))
    if (!line.empty()) germ[std::stol(split(line, '\t')[0])] = true;
  std::map<double, std::pair<int, int>> band;  // fraction -> planted, PASS
  for (const auto& [pos, s] : som) {
    ++band[s.second].first;
    const Record* r = at(rs, pos, s.first);
    band[s.second].second += r && r->pass();
  }
  std::ostringstream report;
  for (const auto& [f, n] : band) report << f << ": " << n.second << "/" << n.first << "\n";
  SCOPED_TRACE(report.str());
  // Recall floors of the bands 0.2-0.5 and 0.1-0.2 (0.05 reported).
  const int hi = band[0.4].second + band[0.2].second, hiN = band[0.4].first + band[0.2].first;
  EXPECT_GE(hi, 0.97 * hiN);
  EXPECT_GE(band[0.1].second, 0.80 * band[0.1].first);
  // Precision of PASS SNVs; germline sites.
  int pass = 0, truePass = 0, germCalled = 0, germPass = 0, germFlagged = 0;
  double afErr = 0;
  int afN = 0;
  for (const Record& r : rs) {
    const bool truth = som.count(r.pos) && som[r.pos].first == r.alt;
    if (r.pass()) {
      ++pass;
      truePass += truth;
    }
    if (germ.count(r.pos)) {
      ++germCalled;
      germPass += r.pass();
      germFlagged += r.has("germline_risk") || r.has("alt_allele_in_normal");
    }
    const auto& t = r.fmt.at("TUMOR");
    if (truth && std::stoi(t.at("DP")) >= 50) {
      afErr += std::fabs(std::stod(t.at("AF")) - som[r.pos].second);
      ++afN;
    }
  }
  EXPECT_GE(truePass, 0.95 * pass);
  EXPECT_LE(germPass, 0.01 * double(germ.size()));
  EXPECT_GE(germFlagged, 0.95 * germCalled);
  ASSERT_GT(afN, 20);
  EXPECT_LE(afErr / afN, 0.05);
}

}  // namespace

namespace {

// The class-threshold filters of syn mode against a Python model of the
// rows on the written values (planted cases on contig chrX).
const char* kSynModel = R"PY(import subprocess, sys
vcf, S = sys.argv[1], sys.argv[2]
# Built-in rows: snv, snv:chrx, indel, indel:chrx.
T = {
 "min_tlod_lowmq": (16.8, 12.3, 20.55, 20.3), "min_taf_lowmq": (0.055, 0.06, 0.045, 0.0),
 "min_nlodf_lowmq": (0.45, 4.2, 2.95, 4.2), "min_nlod_lowmq_db": (6.95, 9.7, 11.95, 9.7),
 "max_pv": (0.0075, 0.05, 0.01, 0.05), "max_pv2": (0.0075, 0.05, 0.0075, 0.05),
 "alt_in_normal_qss": (0.0, 40.0, 0.0, 40.0), "alt_in_normal_nafhc_lowmq": (0.01, 0.03, 0.02, 0.03),
 "alt_in_normal_nhc_lowmq": (1.5, 1.5, 1.5, 1.5), "cluster_ecnt": (0.5, 0.5, 0.5, 0.5),
 "cluster_min_ed": (12.5, 7.5, 17.0, 0.0), "homologuous_ecnt": (2.5, 2.5, 7.5, 4.5),
 "multievents_alt_in_normal_ecnt": (1.5, 1.5, 2.5, 1.5), "multievents_alt_in_normal_nhc_lowmq": (0.5, 0.5, 3.5, 0.5)}
def positions(path):
    out = subprocess.run("bcftools query -f '%POS\\n' " + path, shell=True, capture_output=True, text=True).stdout
    return set(int(x) for x in out.split())
db, cosmic = positions(S + "/dbsnp.vcf.gz"), positions(S + "/cosmic.vcf.gz")
q = "bcftools query -f '%CHROM %POS %REF %ALT %FILTER %TLODLOWMQ %PV %PV2 %NLODFLOWMQ %ECNT %MIN_ED [%AFLOWMQ ][%QSS ][%ALTHCLOWMQ ][%AFDPLOWMQ ]\\n' " + vcf
checked = skipped = bad = 0
for line in subprocess.run(q, shell=True, capture_output=True, text=True).stdout.splitlines():
    f = line.split()
    chrom, pos, ref, alt, flt = f[0], int(f[1]), f[2], f[3], f[4]
    tlod, pv, pv2, nlodf, ecnt = float(f[5]), float(f[6]), float(f[7]), float(f[8]), int(f[9])
    minEd = None if f[10] == "." else int(f[10])
    afT, qssN, hcN, dpN = float(f[11]), int(f[14].split(",")[1]), int(f[16]), int(f[18])
    row = (0 if len(ref) == len(alt.split(",")[0]) else 2) + (1 if chrom in ("X", "x", "chrX", "chrx") else 0)
    t = {k: v[row] for k, v in T.items()}
    near = lambda v, th, unit: abs(v - th) <= unit
    if near(tlod, t["min_tlod_lowmq"], 0.005) or near(afT, t["min_taf_lowmq"], 0.0005) or \
       near(nlodf, t["min_nlodf_lowmq"], 0.005) or near(nlodf, t["min_nlod_lowmq_db"], 0.005) or \
       near(pv, t["max_pv"], 0.005) or near(pv2, t["max_pv2"], 0.005):
        skipped += 1
        continue
    risk = pos in db and pos not in cosmic
    want = None
    if tlod < t["min_tlod_lowmq"] or afT < t["min_taf_lowmq"]:
        want = "t_lod_fstar"
    elif risk and nlodf < t["min_nlod_lowmq_db"]:
        want = "germline_risk"
    elif not risk and nlodf < t["min_nlodf_lowmq"]:
        want = "germline_risk"
    elif pv > t["max_pv"] or pv2 > t["max_pv2"]:
        want = "germline_risk"
    elif qssN > t["alt_in_normal_qss"] and (hcN > max(1, dpN) * t["alt_in_normal_nafhc_lowmq"] or hcN > t["alt_in_normal_nhc_lowmq"]):
        want = "alt_allele_in_normal"
    elif ecnt > t["cluster_ecnt"] and minEd not in (None, 0) and minEd < t["cluster_min_ed"]:
        want = "clustered_events"
    elif ecnt >= t["homologuous_ecnt"]:
        want = "homologous_mapping_event"
    elif ecnt > t["multievents_alt_in_normal_ecnt"] and hcN > t["multievents_alt_in_normal_nhc_lowmq"]:
        want = "multi_event_alt_allele_in_normal"
    got = [x for x in flt.split(";") if x not in ("PASS", "triallelic_site")]
    checked += 1
    if got != ([want] if want else []):
        bad += 1
        print("mismatch", line, want)
print("checked", checked, "skipped", skipped, "bad", bad)
)PY";

TEST(TolvaneCalls, SynModeOnChrX) {
  const std::string set = PELMORIX_BINARY_DIR "/tests/tolvane_planted_chrX";
  needSet(set, "chrX");
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string args = "-t 4 -r '" + set + "/ref.fa' -i '" + set + "/tn.bam' --algo Tolvane --tumor_sample TUMOR "
                           "--normal_sample NORMAL --disable_detector sv --dbsnp '" + set + "/dbsnp.vcf.gz' --cosmic '" +
                           set + "/cosmic.vcf.gz' --pon '" + set + "/pon.vcf.gz' ";
  drivertest::Outcome o = runDriver(d, args + "--syn_mode syn.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string vcf = d + "/syn.vcf.gz";
  EXPECT_EQ(sh("bcftools view '" + vcf + "' 2>&1 >/dev/null"), "");
  const std::vector<Record> rs = records(vcf);
  ASSERT_GE(rs.size(), 10u);
  int classFiltered = 0;
  for (const Record& r : rs) {
    for (const char* k : {"TLODLOWMQ", "NLODLOWMQ", "NLODFLOWMQ", "PV", "PV2", "PVLOWMQ", "PVLOWMQ2"})
      ASSERT_EQ(r.info.count(k), 1u) << r.pos << " " << k;
    // Written with two decimals (bcftools prints the shortest form).
    const std::string raw = sh("zcat '" + vcf + "' | awk -F'\t' '$2 == " + std::to_string(r.pos) + " {print $8}'");
    EXPECT_NE(raw.find("PV=" + r.info.at("PV").substr(0, 1)), std::string::npos);
    const size_t pv = raw.find(";PV=");
    ASSERT_NE(pv, std::string::npos) << raw;
    const std::string text = raw.substr(pv + 4, raw.find(';', pv + 4) - pv - 4);
    EXPECT_EQ(text.size() - text.find('.'), 3u) << text;
    // The selection without given alleles.
    EXPECT_FALSE(std::stod(r.info.at("TLOD")) < 4 && std::stod(r.info.at("TLODLOWMQ")) < 4) << r.pos;
    EXPECT_LE(std::stod(r.info.at("PV")), 0.2) << r.pos;
    EXPECT_LE(std::stod(r.info.at("PV2")), 0.2) << r.pos;
    classFiltered += !r.pass();
  }
  EXPECT_GT(classFiltered, 0);
  testutil::write_file(d + "/model.py", kSynModel);
  int st = 0;
  const std::string report = sh(std::string(testutil::test_python()) + " '" + d + "/model.py' '" + vcf + "' '" + set + "'", &st);
  ASSERT_EQ(st, 0) << report;
  EXPECT_NE(report.find("bad 0"), std::string::npos) << report;
  const size_t c = report.find("checked ");
  ASSERT_NE(c, std::string::npos) << report;
  EXPECT_GE(std::stoi(report.substr(c + 8)), 10) << report;
  // syndbgmode 1 and 2 declare every key they write.
  for (const char* mode : {"1", "2"}) {
    o = runDriver(d, args + "dbg" + std::string(mode) + ".vcf.gz", std::string("syndbgmode=") + mode);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(sh("bcftools view '" + d + "/dbg" + mode + ".vcf.gz' 2>&1 >/dev/null"), "") << mode;
    EXPECT_NE(sh("zcat '" + d + "/dbg" + mode + ".vcf.gz' | grep -v '^#' | head -1").find("TLODLOWMQ="), std::string::npos);
  }
}

}  // namespace

namespace {

// Contamination: the shared set's contaminated tumor holds 5% of its reads
// from a second individual B (rudoz_contam_sim.py). Calls at B's sites
// (none of them a site of the shared set) fall by at least 80% with
// --tumor_contamination_frac 0.05 against the run without it, while PASS
// recall of the somatic SNVs in the 0.2-0.5 band stays at least 0.95.
TEST(TolvaneCalls, ContaminatedTumor) {
  contamset::needContaminatedSet();
  if (HasFatalFailure()) return;
  const std::string& set = contamset::kContam;
  const std::string& base = rudozset::kSet;
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  std::map<long, bool> bSite;
  for (const std::string& line : split(testutil::read_file(set + "/b_sites.tsv"), '\n'))
    if (!line.empty()) bSite[std::stol(line)] = true;
  ASSERT_GT(bSite.size(), 100u);
  std::map<long, std::string> som;  // fractions 0.4 and 0.2
  for (const std::string& line : split(testutil::read_file(base + "/somatic.tsv"), '\n')) {
    const auto t = split(line, '\t');
    if (t.size() == 4 && std::stod(t[3]) >= 0.2) som[std::stol(t[0])] = t[2];
  }
  ASSERT_GT(som.size(), 50u);
  int calls[2] = {0, 0}, recalled[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    const std::string out = d + "/c" + std::to_string(k) + ".vcf.gz";
    drivertest::Outcome o = runDriver(d, "-t 8 -r '" + base + "/ref.fa' -i '" + set + "/tumor.bam' -i '" + base +
                                             "/normal.bam' --algo Tolvane --tumor_sample TUMOR "
                                             "--normal_sample NORMAL --disable_detector sv " +
                                             (k ? "--tumor_contamination_frac 0.05 " : "") + out);
    ASSERT_EQ(o.status, 0) << o.err;
    for (const Record& r : records(out)) {
      calls[k] += bSite.count(r.pos) != 0;
      recalled[k] += r.pass() && som.count(r.pos) && som[r.pos] == r.alt;
    }
  }
  std::printf("contamination: calls at B sites %d -> %d; 0.2-0.5 recall %d/%zu -> %d/%zu\n", calls[0], calls[1],
              recalled[0], som.size(), recalled[1], som.size());
  EXPECT_GE(calls[0], 20);
  EXPECT_LE(calls[1], 0.2 * calls[0]) << calls[0] << " -> " << calls[1];
  EXPECT_GE(recalled[1], 0.95 * double(som.size())) << recalled[1] << "/" << som.size();
}

}  // namespace

namespace {

// Cis pairs of somatic SNVs 8 to 30 bases apart (rudoz_sim.py "pairs", on
// haplotype 1 of one clone): every pair both of whose sites are called and
// that shares a PID in the tumor column has the same PGT. About 70% of the
// pairs are joined: the assembler gives the region all four combinations
// of the two alleles, and haplotype selection counts a read as unique
// support of the haplotype it scores best by more than 1e-6, so reads that
// score a recombinant haplotype above the true one by more than 1e-6 but
// less than 1e-3 (far below one base's weight) select the recombinants
// too; their keys then split the pair. With a tolerance of 1e-4 instead,
// 98 of the 100 pairs are joined.
TEST(TolvaneCalls, CisPairsPhased) {
  const std::string set = PELMORIX_BINARY_DIR "/tests/rudoz_pairs_set";
  rudozset::needSimulatedSet(set, "60000 7 pairs");
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  drivertest::Outcome o = runDriver(d, "-t 4 -r '" + set + "/ref.fa' -i '" + set + "/tumor.bam' -i '" + set +
                                           "/normal.bam' --algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL "
                                           "--disable_detector sv ph.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  const rudozset::CisPairs c = rudozset::cisPairs(set, d + "/ph.vcf.gz", false);
  const size_t pairs = c.pairs, called = c.called, joined = c.joined;
  std::printf("cis pairs: %zu planted, %zu called, %zu joined\n", pairs, called, joined);
  ASSERT_GE(pairs, 50u);
  EXPECT_GE(called * 100, pairs * 95);
  EXPECT_GE(joined * 100, called * 60);
}

}  // namespace
