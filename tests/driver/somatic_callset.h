// The check of a call set of the somatic callers against the truth of the
// simulated tumor/normal set (rudoz_set.h), shared by the DIdororediru2 and
// Tolvane2 driver tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "rudoz_set.h"
#include "tn_fixture.h"
#include "support/test_util.h"

namespace somaticset {

using rudozset::kSet;
using rudozset::needSet;

using tnfixture::needTools;
using tnfixture::sh;

// The first tumor/normal call set: bcftools reads it back without REF
// mismatches, its header and records carry the somatic keys, and the calls
// meet the truth (recall per tumor-fraction band among the sites the tumor
// shows with at least 3 alternate reads, precision, germline sites, allele
// fractions, allele depths, orientation counts, population frequencies).
inline void checkCallSet(const std::string& d, const std::string& py, const std::vector<std::string>& moreInfoKeys = {}) {
  // d must already hold out.vcf.gz from a caller run, plus the callset.py and germ.txt left there
  // by callSetOracle, whose return value is passed in as py. An ASSERT that fails here returns
  // from this helper alone; the calling test goes on unless it checks for a fatal failure itself.
  const std::string vcf = d + "/out.vcf.gz";
  int st = 0;
  const std::string records = sh("bcftools view -H '" + vcf + "'", &st);
  ASSERT_EQ(st, 0);
  // With -c e, bcftools norm exits with an error at the first REF base that disagrees with ref.fa.
  // The output is thrown away because the exit status is the whole result.
  sh("bcftools norm -f '" + kSet + "/ref.fa' -c e '" + vcf + "' -o /dev/null", &st);
  EXPECT_EQ(st, 0) << "REF mismatch";
  const std::string header = sh("bcftools view -h '" + vcf + "'");
  for (const char* line :
       {"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth; some reads may have been filtered\">",
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\">",
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the order listed\">",
        "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"Count of reads in F1R2 pair orientation supporting each allele\">",
        "##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description=\"Count of reads in F2R1 pair orientation supporting each allele\">",
        "##INFO=<ID=MBQ,Number=R,Type=Integer,Description=\"median base quality\">",
        "##INFO=<ID=MPOS,Number=A,Type=Integer,Description=\"median distance from end of read\">",
        "##INFO=<ID=MFRL,Number=R,Type=Integer,Description=\"median fragment length\">",
        "##INFO=<ID=MMQ,Number=R,Type=Integer,Description=\"median mapping quality\">",
        "##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description=\"Allele-specific forward/reverse read counts for strand "
        "bias tests. Includes the reference and alleles separated by |.\">",
        "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"Per-sample component statistics which comprise the Fisher's "
        "Exact Test to detect strand bias.\">"})
    EXPECT_NE(header.find(std::string(line) + "\n"), std::string::npos) << line;
  // The text from the first bcftools call is parsed again here, while the oracle reads the file on
  // its own; n and ecnt carry what this loop learns to the checks further down.
  std::istringstream rs(records);
  int n = 0;
  // Filled in file order. The region check below depends on that, since it takes neighbouring
  // entries to be one region.
  std::vector<std::pair<long, int>> ecnt;  // position, ECNT
  for (std::string line; std::getline(rs, line); ++n) {
    SCOPED_TRACE(line);
    std::vector<std::string> f;
    std::istringstream ls(line);
    for (std::string x; std::getline(ls, x, '\t');) f.push_back(x);
    // Eight fixed columns, FORMAT and two samples make 11, with the normal at f[9] and the tumor
    // at f[10]. It has to be an ASSERT because the lines below index up to f[10].
    ASSERT_EQ(f.size(), 11u);
    EXPECT_EQ(f[5], ".");
    EXPECT_EQ(f[6], ".");  // no FILTER of its own
    // A key counts when it opens INFO or follows a semicolon, so a longer key that ends in the
    // same letters does not satisfy it: "ECNT=2;DP=30" has DP, "XDP=30" would not.
    for (const char* k : {"TLOD=", "NLOD=", "NALOD=", "POPAF=", "ECNT=", "DP=", "AS_SB_TABLE=", "MBQ=", "MFRL=", "MMQ=",
                          "MPOS="})
      EXPECT_TRUE(f[7].find(k) == 0 || f[7].find(std::string(";") + k) != std::string::npos) << k;
    for (const std::string& k : moreInfoKeys)
      EXPECT_TRUE(f[7].find(k + "=") == 0 || f[7].find(";" + k + "=") != std::string::npos) << k;
    // A colon at both ends lets the first and last keys be matched whole like the others:
    // "GT:AD:SB" becomes ":GT:AD:SB:", in which ":SB:" is found.
    const std::string keys = ":" + f[8] + ":";
    EXPECT_EQ(keys.rfind(":GT:", 0), 0u);
    for (const char* k : {":AD:", ":AF:", ":DP:", ":F1R2:", ":F2R1:", ":SB:"}) EXPECT_NE(keys.find(k), std::string::npos) << k;
    EXPECT_EQ(f[9].rfind("0/0:", 0), 0u);  // NORMAL
    // There is no colon after the genotype, unlike for the normal, so a longer one such as 0/1/2
    // also passes.
    EXPECT_EQ(f[10].rfind("0/1", 0), 0u);
    // The number starts five characters on, past "ECNT=", and stoi stops at the next semicolon. A
    // record without the key has already failed above and is left out, so ecnt may be shorter than
    // n.
    const size_t e = f[7].find("ECNT=");
    if (e != std::string::npos) ecnt.push_back({std::stol(f[1]), std::stoi(f[7].substr(e + 5))});
  }
  // The records of one region (at most 300 bases) carry its record count.
  int multi = 0;
  // The first entry of a region says how many entries belong to it, and i jumps over that many.
  // Counts 2, 2, 1 give a region at i = 0 with k = 2, then one at i = 2 with k = 1, and multi ends
  // at 1.
  for (size_t i = 0; i < ecnt.size();) {
    const int k = ecnt[i].second;
    // A count of 0 would leave i where it is and the loop would not end, so this must stop the
    // function.
    ASSERT_GE(k, 1);
    // Checked before the inner loop, which reads ecnt up to i + k - 1.
    ASSERT_LE(i + size_t(k), ecnt.size()) << ecnt[i].first;
    for (size_t j = i; j < i + size_t(k); ++j) {
      EXPECT_EQ(ecnt[j].second, k) << ecnt[j].first;
      EXPECT_LT(ecnt[j].first - ecnt[i].first, 300) << ecnt[j].first;
    }
    multi += k > 1;
    i += size_t(k);
  }
  // At least one region must hold several records; if all counts were 1, the grouping checks above
  // would prove nothing.
  EXPECT_GT(multi, 0);
  // Run without a further argument, the oracle takes its report path. Its output is one line per
  // measure: a name, then numbers.
  const std::string report = sh(py, &st);
  ASSERT_EQ(st, 0) << report;
  std::istringstream is(report);
  std::map<std::string, std::vector<double>> m;
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    // Band lines carry their tumor fraction as a second word, which is joined to the key: "band
    // 0.05 ..." is stored under "band0.05". The names in the table below must therefore match how
    // Python prints the fraction.
    if (key == "band") {
      std::string f;
      ls >> f;
      key += f;
    }
    for (double v; ls >> v;) m[key].push_back(v);
  }
  SCOPED_TRACE(report);
  // band: planted, called, with >= 3 tumor alt reads, of those called.
  const struct {
    const char* band;
    // The lowest share of the sites with enough alternate reads that must be called. At 0.05, 40
    // such sites need at least 24 calls.
    double floor;
  } bands[] = {{"band0.4", 0.98}, {"band0.2", 0.98}, {"band0.1", 0.95}, {"band0.05", 0.6}};
  for (const auto& b : bands) {
    // Looking up a band the report lacks yields an empty vector, so the size is asserted before it
    // is indexed.
    ASSERT_EQ(m[b.band].size(), 4u) << b.band;
    EXPECT_GE(m[b.band][2], 20) << b.band;
    EXPECT_GE(m[b.band][3], b.floor * m[b.band][2]) << b.band;
  }
  // calls: all, true, with TLOD >= 6.3, true among those.
  ASSERT_EQ(m["calls"].size(), 4u);
  // The oracle splits multiallelic records and keys its calls by position, REF and ALT, while n
  // counts lines. They agree only if each record has one ALT and no call is repeated.
  EXPECT_EQ(m["calls"][0], n);
  EXPECT_GE(m["calls"][1], 0.90 * m["calls"][0]);
  EXPECT_GE(m["calls"][3], 0.97 * m["calls"][2]);
  // The measures from here on are indexed without a size check, which rests on the oracle having
  // printed every one of them before it exits with 0.
  EXPECT_LE(m["germline"][1], 0.01 * m["germline"][0]);
  EXPECT_GT(m["af"][0], 100);
  // This is the mean absolute error over called truth sites with a tumor depth of at least 50, so
  // a single site may be further off.
  EXPECT_LE(m["af"][1], 0.05);
  // A called site is compared once per sample, and agrees when both its reference and alternate
  // depths are within 2 of the bcftools counts. More than 200 comparisons thus need at least 101
  // sites.
  EXPECT_GE(m["ad"][1], 0.9 * m["ad"][0]);
  EXPECT_GT(m["ad"][0], 200);
  // orient compares the tumor's F1R2 alternate count with the samtools pileup, orient2 its F2R1
  // count, again within 2 reads.
  EXPECT_GE(m["orient"][1], 0.9 * m["orient"][0]);
  EXPECT_GT(m["orient2"][0], 100);
  EXPECT_GE(m["orient2"][1], 0.9 * m["orient2"][0]);
  // POPAF: sites of the resource at their allele, none wrong.
  EXPECT_GT(m["popaf"][0], 10);
  // The oracle compares POPAF as text over all calls, false ones included, so "3.0" in place of
  // "3" would count as wrong. A site where the resource lists a different allele must give 6.
  EXPECT_EQ(m["popaf"][1], 0);
}

// The call set against the truth of the simulated set, with independent
// counts: bcftools AD per sample and samtools alt counts of the tumor reads
// in each pair orientation. With a third argument it writes the germline
// resource germ.vcf.gz instead. Prints one line per measure.
inline const char* kCallSetOracle = R"(import subprocess, sys
S, d = sys.argv[1], sys.argv[2]
vcf = d + "/out.vcf.gz"
def sh(c):
    return subprocess.run(c, shell=True, check=True, capture_output=True, text=True, cwd=d).stdout
if len(sys.argv) > 3:
    # The germline resource: AF 0.001 at every 5th somatic site (its allele),
    # AF 0.002 for another allele at the next ones, AF 0.3 at germline sites.
    rows = []
    som = [l.split() for l in open(S + "/somatic.tsv")]
    for i, (p, r, a, f) in enumerate(som):
        if i % 5 == 0:
            rows.append((int(p), r, a, "AF=0.001"))
        elif i % 5 == 1:
            rows.append((int(p), r, [b for b in "ACGT" if b not in (r, a)][0], "AF=0.002"))
    for l in open(S + "/germline.tsv"):
        p, r, a = l.split()
        rows.append((int(p), r, a, "AF=0.3"))
    with open(d + "/germ.txt", "w") as o:
        o.write("##fileformat=VCFv4.2\n##contig=<ID=c,length=300000>\n"
                "##INFO=<ID=AF,Number=A,Type=Float,Description=\"AF\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for p, r, a, i in sorted(rows):
            o.write("c\t%d\t.\t%s\t%s\t.\t.\t%s\n" % (p, r, a, i))
    sh("bgzip -c germ.txt > germ.vcf.gz && tabix -p vcf germ.vcf.gz")
    sys.exit(0)
truth = {}
for l in open(S + "/somatic.tsv"):
    p, r, a, f = l.split()
    truth[(int(p), r, a)] = float(f)
germ = set()
for l in open(S + "/germline.tsv"):
    p, r, a = l.split()
    germ.add((int(p), r, a))
q = sh("bcftools norm -m- -f %s/ref.fa %s 2>/dev/null | bcftools query -f "
       "'%%POS\\t%%REF\\t%%ALT\\t%%TLOD\\t%%POPAF\\t%%INFO/PON[\\t%%SAMPLE=%%AD=%%AF=%%DP=%%F1R2=%%F2R1]\\n'" % (S, vcf))
calls = {}
for l in q.splitlines():
    f = l.split("\t")
    smp = {}
    for x in f[6:]:
        name, ad, af, dp, f1r2, f2r1 = x.split("=")
        smp[name] = (list(map(int, ad.split(","))), af, int(dp), list(map(int, f1r2.split(","))),
                     list(map(int, f2r1.split(","))))
    calls[(int(f[0]), f[1], f[2])] = (float(f[3]), f[4], f[5], smp)
# Independent counts at the truth sites: bcftools AD per sample, samtools
# alt counts per pair orientation in the tumor.
with open(d + "/truth.tsv", "w") as o:
    for p, r, a in sorted(truth):
        o.write("c\t%d\n" % p)
mp = sh("bcftools mpileup -f %s/ref.fa -a AD -q 20 -Q 0 -B -A -x -T truth.tsv %s/tumor.bam %s/normal.bam 2>/dev/null | "
        "bcftools query -f '%%POS\\t%%REF\\t%%ALT[\\t%%AD]\\n'" % (S, S, S))
indep = {}
for l in mp.splitlines():
    p, r, alts, ta, na = l.split("\t")
    alts = alts.split(",")
    ta, na = list(map(int, ta.split(","))), list(map(int, na.split(",")))
    indep[int(p)] = (r, alts, ta, na)
sh("samtools view -b -o f1r2.bam -e '(flag.read1 && !flag.reverse) || (!flag.read1 && flag.reverse)' %s/tumor.bam && "
   "samtools view -b -o f2r1.bam -e '!((flag.read1 && !flag.reverse) || (!flag.read1 && flag.reverse))' %s/tumor.bam && "
   "samtools index f1r2.bam && samtools index f2r1.bam" % (S, S))
def altPile(bam):
    out = {}
    for l in sh("samtools mpileup -Q 20 -q 20 -B -A -l truth.tsv %s 2>/dev/null" % bam).splitlines():
        f = l.split("\t")
        out[int(f[1])] = f[4].upper()
    return out
orient = [altPile("f1r2.bam"), altPile("f2r1.bam")]
def adOf(k, sample):
    p, r, a = k
    if p not in indep:
        return None
    R, alts, ta, na = indep[p]
    v = ta if sample == "TUMOR" else na
    return (v[0], v[alts.index(a) + 1] if a in alts else 0)
bands = {}
afErr, afN, adOk, adN = 0.0, 0, 0, 0
orOk, orN = [0, 0], [0, 0]
for k, f in truth.items():
    ad = adOf(k, "TUMOR")
    b = bands.setdefault(f, [0, 0, 0, 0])
    b[0] += 1
    b[1] += k in calls
    if ad and ad[1] >= 3:
        b[2] += 1
        b[3] += k in calls
    if k not in calls:
        continue
    tlod, popaf, pon, smp = calls[k]
    if smp["TUMOR"][2] >= 50:
        afErr += abs(float(smp["TUMOR"][1].split(",")[0]) - f)
        afN += 1
    for s in ("TUMOR", "NORMAL"):
        ind = adOf(k, s)
        if ind:
            adN += 1
            adOk += abs(ind[0] - smp[s][0][0]) <= 2 and abs(ind[1] - smp[s][0][1]) <= 2
    for o in (0, 1):
        if k[0] in orient[o]:
            orN[o] += 1
            orOk[o] += abs(orient[o][k[0]].count(k[2]) - smp["TUMOR"][3 + o][1]) <= 2
for f in sorted(bands):
    print("band", f, *bands[f])
tp = sum(1 for k in calls if k in truth)
hi = [k for k in calls if calls[k][0] >= 6.3]
print("calls", len(calls), tp, len(hi), sum(1 for k in hi if k in truth))
print("germline", len(germ), sum(1 for k in calls if k in germ))
print("af", afN, afErr / max(afN, 1))
print("ad", adN, adOk)
print("orient", orN[0], orOk[0])
print("orient2", orN[1], orOk[1])
# POPAF: 3 at the resource's matching alleles, 6 elsewhere.
popaf = {}
for l in open(d + "/germ.txt"):
    if l[0] != "#":
        f = l.split("\t")
        popaf[(int(f[1]), f[3], f[4])] = f[7].strip()
bad = 0
for k, (tlod, pa, pon, smp) in calls.items():
    want = "3" if popaf.get(k) == "AF=0.001" else "6"
    bad += pa != want
print("popaf", sum(1 for k in calls if popaf.get(k) == "AF=0.001"), bad)
)";

// The oracle's command line in d, with germ.vcf.gz made there.
inline std::string callSetOracle(const std::string& d) {
  // Ends after the two directories so that a caller can append an argument. The script looks only
  // at how many arguments there are, not at the word.
  const std::string py = std::string("'") + testutil::test_python() + "' '" + d + "/callset.py' '" + kSet + "' '" + d + "'";
  testutil::write_file(d + "/callset.py", kCallSetOracle);
  // The resource has to exist before a caller is run with it, and the germ.txt written beside it
  // is read again by the later report. EXPECT is used because a gtest ASSERT cannot return from a
  // function that yields a value.
  EXPECT_EQ(testutil::run(py + " make"), 0);
  return py;
}

}  // namespace somaticset
