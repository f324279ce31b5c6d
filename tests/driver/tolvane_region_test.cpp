// The small-variant detector's region pipeline through driver on the
// simulated tumor/normal set: the calling regions of the area-info file
// against the planted somatic and germline sites, the haplotype BAM (samtools,
// pysam), and identical outputs for any thread count, pair-HMM chunk size and
// debug switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "rudoz_set.h"
#include "support/test_util.h"

namespace {

using drivertest::runDriver;
using rudozset::kSet;
using rudozset::needSet;

std::string sh(const std::string& cmd, int* st = nullptr) { return testutil::run_output(cmd, st); }

const std::string kInputs = "-r '" + kSet + "/ref.fa' -i '" + kSet + "/tumor.bam' -i '" + kSet + "/normal.bam' ";
const std::string kAlgo = "--algo Tolvane --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv ";

// Checks the area-info rows (order, counts, ratios) and prints, per
// somatic fraction band, "<fraction> <planted> <in a calling region>", then
// "span <loci in calling regions> <reference length>" and "germline <far>
// <in a calling region>". Arguments: area.txt, somatic.tsv, germline.tsv,
// ref.fa.fai.
const char* kAreaOracle = R"(
import sys
area, somatic, germline, fai = sys.argv[1:5]
lines = open(area).read().split('\n')
assert lines[0] == '#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\tentropy\thap_cnt\tphase_span', lines[0]
rows = [l.split('\t') for l in lines[1:] if l]
regions, last = [], -1
for r in rows:
    assert len(r) == 11, r
    s, e, tot, dip, poor = int(r[1]), int(r[2]), int(r[3]), int(r[4]), int(r[5])
    assert 1 <= s <= e and s > last, r
    last = s
    assert tot > 0 and dip + poor <= tot, r
    assert r[6] == '%f' % (dip / tot) and r[7] == '%f' % (poor / tot), r
    regions.append((s - 1, e))
def inside(p):
    return any(a <= p < b for a, b in regions)
som = [l.split() for l in open(somatic)]
for frac in sorted(set(float(s[3]) for s in som)):
    sel = [s for s in som if float(s[3]) == frac]
    print('%g %d %d' % (frac, len(sel), sum(inside(int(s[0]) - 1) for s in sel)))
length = sum(int(l.split('\t')[1]) for l in open(fai))
print('span %d %d' % (sum(b - a for a, b in regions), length))
sp = [int(s[0]) for s in som]
far = [int(l.split()[0]) for l in open(germline)]
far = [g for g in far if all(abs(g - x) > 300 for x in sp)]
print('germline %d %d' % (len(far), sum(inside(g - 1) for g in far)))
)";

TEST(TolvaneRegions, CallingRegionsAndHaplotypeBam) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  drivertest::Outcome o =
      runDriver(d, "-t 4 " + kInputs + kAlgo + "--area_info area.txt --bam_output hap.bam out.vcf.gz");
  ASSERT_EQ(o.status, 0) << o.err;
  // Every stage ran under its profiler counter.
  for (const char* timer : {"region:", "fetch_ref:", "fetch:", "fetch_region:", "calc:", "tracker:", "clip_region:",
                            "assemble_region:", "trim_region:", "calc_region:", "build_variants:", "realign:",
                            "call_region:", "pairhmm:"})
    EXPECT_NE(o.err.find(std::string("\n") + timer), std::string::npos) << timer;

  testutil::write_file(d + "/area.py", kAreaOracle);
  int st = 0;
  const std::string report = sh("python3 '" + d + "/area.py' '" + d + "/area.txt' '" + kSet + "/somatic.tsv' '" +
                                    kSet + "/germline.tsv' '" + kSet + "/ref.fa.fai'",
                                &st);
  ASSERT_EQ(st, 0) << report;
  int planted = 0, inRegion = 0;
  std::istringstream is(report);
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string key;
    long a = 0, b = 0;
    ls >> key >> a >> b;
    if (key == "span") {
      EXPECT_GT(a, 0);
      EXPECT_LT(a * 3, b) << report;  // a stub marking every locus fails here
    } else if (key == "germline") {
      EXPECT_GT(a, 100);
      EXPECT_LE(b * 10, a) << report;
    } else if (std::stod(key) >= 0.1) {
      planted += int(a), inRegion += int(b);
    }
  }
  ASSERT_GT(planted, 100) << report;
  EXPECT_GE(inRegion * 100, planted * 98) << report;

  // The haplotype BAM: readable, indexable, counts agree, tags of the
  // record forms, mapping qualities in range, the planted alleles carried
  // by haplotype records.
  const std::string bam = d + "/hap.bam";
  rudozset::checkHapBam(bam, "Tolvane");
  EXPECT_EQ(sh("samtools view '" + bam + "' | awk '$5 < 0 || $5 > 255' | wc -l"), "0\n");
  // Reads that fit no haplotype keep H-1 and quality 0.
  EXPECT_EQ(sh("samtools view '" + bam + "' | grep -E 'ZH:Z:A[0-9]+_[0-9]+_H-1' | awk '$5 != 0' | wc -l"), "0\n");
  const std::string hap = rudozset::hapReport(d, bam, &st);
  ASSERT_EQ(st, 0) << "python3-pysam is needed";
  int bandPlanted = 0, carried = 0;
  std::istringstream hs(hap);
  for (std::string line; std::getline(hs, line);) {
    std::istringstream ls(line);
    std::string key;
    int a = 0, b = 0, c = 0;
    ls >> key >> a >> b >> c;
    if (key != "germline" && std::stod(key) >= 0.1) bandPlanted += a, carried += c;
  }
  EXPECT_GE(carried * 100, bandPlanted * 95) << hap;
}

TEST(TolvaneRegions, SameOutputsForThreadsChunksAndDebug) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const std::string in = kInputs + "--interval c:1-80000 ";
  auto run = [&](const std::string& tag, const std::string& extra, const std::string& env = "") {
    const size_t cut = extra.find(" --");
    const std::string threads = extra.substr(0, cut), algo = cut == std::string::npos ? "" : extra.substr(cut + 1);
    drivertest::Outcome o = runDriver(d, threads + " " + in + kAlgo + algo + " --area_info a" + tag +
                                             ".txt --bam_output h" + tag + ".bam o" + tag + ".vcf.gz",
                                      env);
    EXPECT_EQ(o.status, 0) << tag << o.err;
    return o;
  };
  run("4", "-t 4");
  run("1", "-t 1");
  run("c0", "-t 4 --phmm_chunk_size 0");
  run("c7", "-t 4 --phmm_chunk_size 7");
  // Every debug bit over one stretch (all loci would print gigabytes of
  // pass traces and pair-HMM matrices), with chunked scoring.
  drivertest::Outcome dbg = run("d", "-t 4 --phmm_chunk_size 7", "dbgloc='c:20001-24000#511'");
  const std::string area = testutil::read_file(d + "/a4.txt");
  const std::string body = sh("samtools view '" + d + "/h4.bam'");
  const std::string vcf = sh("bcftools view -H '" + d + "/o4.vcf.gz'");
  EXPECT_GT(std::count(area.begin(), area.end(), '\n'), 20);
  EXPECT_FALSE(body.empty());
  for (const char* tag : {"1", "c0", "c7", "d"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(testutil::read_file(d + "/a" + tag + ".txt"), area);
    EXPECT_EQ(sh("samtools view '" + d + "/h" + tag + ".bam'"), body);
    EXPECT_EQ(sh("bcftools view -H '" + d + "/o" + tag + ".vcf.gz'"), vcf);
  }
  // The debug run printed the region lines and the chunk lines.
  for (const char* text : {"@c:", "extened active region c:", "CHUNK c:"})
    EXPECT_NE(dbg.err.find(text), std::string::npos) << text;
  // The "+" and CHUNK lines name the calling region with its 0-based start
  // (the area-info row of the region has start + 1), and follow the region
  // line of their own region (one hold of the debug lock per region: the
  // calling region lies in the window of the last "@" line).
  auto span = [](const std::string& line, size_t at, long& a, long& b) {
    const size_t dash = line.find('-', at);
    a = std::stol(line.substr(at, dash - at));
    b = std::stol(line.substr(dash + 1));
  };
  int scored = 0;
  long ws = -1, we = -1;
  std::istringstream lines(dbg.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("@c:", 0) == 0) {
      span(line, line.find(" c:") + 3, ws, we);
      continue;
    }
    const bool chunk = line.rfind("CHUNK c:", 0) == 0;
    if (!chunk && line.rfind("+c:", 0) != 0) continue;
    long start = 0, end = 0;
    span(line, chunk ? 8 : 3, start, end);
    const std::string row = "\nc\t" + std::to_string(start + 1) + "\t" + std::to_string(end) + "\t";
    EXPECT_NE(area.find(row), std::string::npos) << line;
    EXPECT_TRUE(ws <= start + 1 && end <= we) << line << " after window " << ws << "-" << we;
    scored += !chunk;
  }
  EXPECT_GT(scored, 0);
}

}  // namespace

namespace {

// Given alleles: PASS and "." records are forced active (their loci lie in
// processed regions, with or without read support; supported ones also in
// calling regions), LowQual records add nothing, and only regions with a
// given record are processed.
TEST(TolvaneRegions, GivenAllelesForceActivity) {
  needSet();
  testutil::TempDir tmp;
  const std::string d = tmp.path();
  const char* script = R"(
import sys, random
d, ref, somatic, germline = sys.argv[1:5]
seq = ''.join(l.strip() for l in open(ref) if not l.startswith('>'))
som = [l.split() for l in open(somatic)]
sites = [int(s[0]) for s in som] + [int(l.split()[0]) for l in open(germline)]
rng = random.Random(7)
def far(p):
    return all(abs(p - q) > 400 for q in sites)
supported = [int(s[0]) for s in som if float(s[3]) >= 0.2 and int(s[0]) < 95000][:5]
quiet = []
while len(quiet) < 10:
    p = rng.randrange(2000, 95000)
    if far(p) and all(abs(p - q) > 1000 for q in quiet):
        quiet.append(p)
alt = {s[0]: s[2] for s in som}
recs = []
for p in supported:
    recs.append((p, seq[p - 1], alt[str(p)], 'PASS', 'supported'))
for i, p in enumerate(quiet):
    b = seq[p - 1]
    a = 'A' if b != 'A' else 'C'
    recs.append((p, b, a, ['PASS', '.', 'LowQual', 'LowQual', 'PASS', '.', 'LowQual', 'PASS', 'LowQual', '.'][i], 'quiet'))
with open(d + '/given.vcf', 'w') as f:
    f.write('##fileformat=VCFv4.2\n##contig=<ID=c,length=%d>\n' % len(seq))
    f.write('#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n')
    for p, r, a, flt, _ in sorted(recs):
        f.write('c\t%d\t.\t%s\t%s\t.\t%s\t.\n' % (p, r, a, flt))
with open(d + '/given.tsv', 'w') as f:
    for p, r, a, flt, kind in sorted(recs):
        f.write('%d\t%s\t%s\n' % (p, flt, kind))
)";
  testutil::write_file(d + "/make.py", script);
  ASSERT_EQ(testutil::run("cd '" + d + "' && python3 make.py . '" + kSet + "/ref.fa' '" + kSet + "/somatic.tsv' '" +
                          kSet + "/germline.tsv' && bgzip -f given.vcf && tabix -p vcf given.vcf.gz"),
            0);
  drivertest::Outcome o = runDriver(d, "-t 4 " + kInputs + "--interval c:1-100000 " + kAlgo +
                                           "--given given.vcf.gz --area_info area.txt out.vcf.gz",
                                    "dbgloc='*'");
  ASSERT_EQ(o.status, 0) << o.err;
  // Processed regions from the "@contig:start-end" lines, calling regions
  // from the area rows.
  std::vector<std::pair<long, long>> processed, calling;
  std::istringstream es(o.err);
  for (std::string line; std::getline(es, line);) {
    long s = 0, e = 0;
    if (sscanf(line.c_str(), "@c:%ld-%ld", &s, &e) == 2) processed.emplace_back(s, e);
  }
  std::istringstream as(testutil::read_file(d + "/area.txt"));
  for (std::string line; std::getline(as, line);) {
    long s = 0, e = 0;
    if (line[0] != '#' && sscanf(line.c_str(), "c\t%ld\t%ld", &s, &e) == 2) calling.emplace_back(s, e);
  }
  auto inside = [](const std::vector<std::pair<long, long>>& v, long p) {
    for (const auto& [s, e] : v)
      if (s <= p && p <= e) return true;
    return false;
  };
  ASSERT_FALSE(processed.empty()) << o.err.substr(0, 2000);
  std::istringstream gs(testutil::read_file(d + "/given.tsv"));
  std::vector<long> forced;
  int supported = 0, lowQual = 0;
  for (std::string line; std::getline(gs, line);) {
    std::istringstream ls(line);
    long p = 0;
    std::string filter, kind;
    ls >> p >> filter >> kind;
    if (filter == "LowQual") {
      ++lowQual;
      EXPECT_FALSE(inside(processed, p)) << "LowQual at " << p;
      continue;
    }
    forced.push_back(p);
    EXPECT_TRUE(inside(processed, p)) << filter << " " << kind << " at " << p;
    if (kind == "supported") {
      ++supported;
      EXPECT_TRUE(inside(calling, p)) << "supported at " << p;
    }
  }
  EXPECT_EQ(supported, 5);
  EXPECT_EQ(lowQual, 4);
  // Every processed region holds a forced given locus.
  for (const auto& [s, e] : processed) {
    bool has = false;
    for (long p : forced) has |= s <= p && p <= e;
    EXPECT_TRUE(has) << s << "-" << e;
  }
}

}  // namespace
