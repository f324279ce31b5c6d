// The simulated tumor/normal SNV set of the driver tests (tests/driver/
// rudoz_sim.py: ref.fa, tumor.bam, normal.bam, db.vcf.gz, pon.vcf.gz,
// cosmic.vcf.gz, somatic.tsv, germline.tsv), made once per build tree under
// a lock, and the haplotype-BAM oracle that reads a caller's haplotype
// records with pysam.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace rudozset {

inline const std::string kSet = PELMORIX_BINARY_DIR "/tests/rudoz_set";

// A set of rudoz_sim.py in dir with the script's further arguments (LENGTH
// SEED [pairs]), made once per build tree under a lock.
inline void needSimulatedSet(const std::string& dir, const std::string& args = "") {
  for (const char* t : {"samtools", "bcftools", "bgzip", "tabix", "dwgsim", "bwa"})
    ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed";
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + dir + ".lock' python3 '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/rudoz_sim.py' '" + dir + "' " + args);
  ASSERT_EQ(st, 0) << "simulation failed";
}
inline void needSet() { needSimulatedSet(kSet); }

// Reads the haplotype BAM with pysam: the call regions of the ZH tags, and
// which planted alleles a haplotype record (no ZR) carries. Prints
// "<fraction>\t<planted>\t<inRegion>\t<carried>" per fraction band, then
// "germline\t<far>\t<inRegion>" (germline sites more than 300 bases from any
// somatic site). Arguments: BAM, somatic.tsv, germline.tsv.
inline const char* kHapOracle = R"(
import sys, pysam
bam, somatic, germline = sys.argv[1:4]
regions, carried = [], set()
with pysam.AlignmentFile(bam) as f:
    for r in f:
        zh = r.get_tag('ZH')
        a, b = zh[1:].split('_')[:2]
        regions.append((int(a), int(b)))
        if r.has_tag('ZR'):
            continue
        seq = r.query_sequence
        for q, p in r.get_aligned_pairs(matches_only=True):
            carried.add((p, seq[q]))
regions = sorted(set(regions))
def inside(p):
    return any(a <= p < b for a, b in regions)
som = [l.split() for l in open(somatic)]
for frac in sorted(set(float(s[3]) for s in som)):
    sel = [s for s in som if float(s[3]) == frac]
    print('%g\t%d\t%d\t%d' % (frac, len(sel), sum(inside(int(s[0]) - 1) for s in sel),
                               sum((int(s[0]) - 1, s[2]) in carried for s in sel)))
sp = [int(s[0]) for s in som]
far = [int(l.split()[0]) for l in open(germline)]
far = [g for g in far if all(abs(g - x) > 300 for x in sp)]
print('germline\t%d\t%d' % (len(far), sum(inside(g - 1) for g in far)))
)";

// The error lines of Picard's summary of a BAM (none expected); extra
// goes to the validator, as "IGNORE=<type>".
inline std::string picardErrors(const std::string& bam, const std::string& extra = "") {
  int st = 0;
  const std::string report = testutil::run_output(
      "PicardCommandLine ValidateSamFile I='" + bam + "' MODE=SUMMARY " + extra + " 2>/dev/null", &st);
  EXPECT_NE(report.find("HISTOGRAM"), std::string::npos) << report;
  std::string errors;
  std::istringstream is(report);
  for (std::string line; std::getline(is, line);)
    if (line.rfind("ERROR", 0) == 0) errors += line + "\n";
  return errors;
}

// The haplotype BAM of a caller run on the set: quickcheck, index, more
// than 1000 records, idxstats totals equal to the record count, the
// program line, every record with its ZH tag and every read record with ZR
// of its haplotype's ZH, and no error from Picard's validator (the set's
// read groups name no platform).
inline void checkHapBam(const std::string& bam, const std::string& algo) {
  EXPECT_EQ(testutil::run("samtools quickcheck '" + bam + "'"), 0);
  if (testutil::have_tool("PicardCommandLine")) { EXPECT_EQ(picardErrors(bam, "IGNORE=MISSING_PLATFORM_VALUE"), ""); }
  ASSERT_EQ(testutil::run("samtools index '" + bam + "'"), 0);
  const std::string count = testutil::run_output("samtools view -c '" + bam + "'");
  EXPECT_GT(std::stoll(count), 1000);
  EXPECT_EQ(testutil::run_output("samtools idxstats '" + bam + "' | awk '{s += $3 + $4} END {print s}'"), count);
  EXPECT_NE(testutil::run_output("samtools view -H '" + bam + "'").find("@PG\tID:pelmorix-" + algo + "\t"),
            std::string::npos);
  EXPECT_EQ(testutil::run_output("samtools view '" + bam + "' | grep -vcE 'ZH:Z:A[0-9]+_[0-9]+_H-?[0-9]+'"), "0\n");
  EXPECT_EQ(testutil::run_output("samtools view '" + bam +
                                 "' | grep 'ZR:Z:' | grep -vcE 'ZH:Z:(A[0-9]+_[0-9]+_H-?[0-9]+).*ZR:Z:\\1_R'"),
            "0\n");
}

// kHapOracle's report on bam (dir: where the script goes); status in st.
inline std::string hapReport(const std::string& dir, const std::string& bam, int* st) {
  testutil::write_file(dir + "/hap_oracle.py", kHapOracle);
  return testutil::run_output(std::string("'") + testutil::test_python() + "' '" + dir + "/hap_oracle.py' '" + bam +
                                  "' '" + kSet + "/somatic.tsv' '" + kSet + "/germline.tsv'",
                              st);
}

// The cis pairs of a "pairs" set (pairs.tsv) in a call set: pairs both of
// whose sites are called, and those the phaser joins in the tumor column
// (the same PID; each joined pair must have one phased PGT and, when the
// caller writes phase sets (withPs), one PS).
struct CisPairs {
  size_t pairs = 0, called = 0, joined = 0;
};
inline CisPairs cisPairs(const std::string& set, const std::string& vcf, bool withPs = true) {
  std::map<long, std::vector<std::string>> rec;  // position -> GT, PGT, PID, PS of the tumor
  std::istringstream is(testutil::run_output("bcftools query -s TUMOR -f '%POS[\t%GT\t%PGT\t%PID" +
                                             std::string(withPs ? "\t%PS" : "\t.") + "]\n' '" + vcf + "'"));
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    long p;
    ls >> p;
    for (std::string x; ls >> x;) rec[p].push_back(x);
  }
  std::istringstream ps(testutil::read_file(set + "/pairs.tsv"));
  CisPairs c;
  for (long a, b; ps >> a >> b;) {
    ++c.pairs;
    if (!rec.count(a) || !rec.count(b)) continue;
    ++c.called;
    const std::vector<std::string>&x = rec[a], &y = rec[b];
    EXPECT_EQ(x.size(), 4u);
    EXPECT_EQ(y.size(), 4u);
    if (x.size() != 4 || y.size() != 4 || x[2] == "." || x[2] != y[2]) continue;
    ++c.joined;
    EXPECT_EQ(x[1], y[1]) << a << " " << b;  // cis: the same phased genotype
    EXPECT_NE(x[1].find('|'), std::string::npos) << a;
    EXPECT_EQ(x[3], y[3]) << a;
    if (withPs) { EXPECT_NE(x[3], ".") << a; }
  }
  return c;
}

}  // namespace rudozset
