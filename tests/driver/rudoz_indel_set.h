// The small tumor/normal set with planted somatic indels
// (tests/driver/rudoz_indel_sim.py, made once per build tree) and the
// haplotype-BAM oracle of the indel checks, shared by the somatic callers'
// driver tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace indelset {

inline const std::string kIndelSet = PELMORIX_BINARY_DIR "/tests/rudoz_indel_set";

inline void needIndelSet() {
  for (const char* t : {"samtools", "bcftools", "bgzip", "tabix", "dwgsim", "bwa", "PicardCommandLine"})
    ASSERT_TRUE(testutil::have_tool(t)) << t << " is needed";
  int st = testutil::run("mkdir -p '" PELMORIX_BINARY_DIR "/tests' && flock '" + kIndelSet + ".lock' python3 '" +
                         std::string(PELMORIX_SOURCE_DIR) + "/tests/driver/rudoz_indel_sim.py' '" + kIndelSet + "'");
  ASSERT_EQ(st, 0) << "simulation failed";
}

// Per fraction band: "<fraction> <planted> <in a calling region> <carried by
// a haplotype record> <realigned reads holding the indel> <of them
// left-aligned>". A haplotype record carries an indel when its bases equal
// the reference over its span with the planted indel applied; a realigned
// read (ZR, not H-1) near the site holds it with an I or D of its type and
// length, left-aligned when that starts where the normalised truth does.
// Arguments: BAM, indels.tsv, the normalised "pos ref alt" rows, area.txt
// (or "ZH": the calling regions named by the haplotype records, which the
// indel's reference span from its anchor base must overlap), ref.fa.
inline const char* kIndelOracle = R"(
import sys, pysam
bam, truth, normed, area, fasta = sys.argv[1:6]
ref = pysam.FastaFile(fasta).fetch('c')
rows = lambda path: [l.split() for l in open(path) if l.strip()]
planted, norm = rows(truth), rows(normed)
assert len(planted) == len(norm)
haps, reads = [], []
with pysam.AlignmentFile(bam) as f:
    for r in f:
        (reads if r.has_tag('ZR') else haps).append(r)
if area == 'ZH':
    # Calling regions of the haplotype records (0-based, end exclusive):
    # the indel's reference span from its anchor base must overlap one.
    regions = {tuple(int(x) for x in h.get_tag('ZH')[1:].split('_')[:2]) for h in haps}
    hit = lambda q, n: any(a < q + n and q - 1 < b for a, b in regions)
else:
    regions = [(int(f[1]) - 1, int(f[2])) for f in rows(area) if not f[0].startswith('#')]
    hit = lambda q, n: any(a <= q < b for a, b in regions)
def applied(s, e, p, r, a):
    q = p - 1
    return ref[s:q] + a + ref[q + len(r):e] if s < q and q + len(r) < e else None
def indel_ops(r):
    pos, out = r.reference_start, []
    for op, n in r.cigartuples:
        if op in (1, 2):
            out.append((pos, op, n))
        if op in (0, 2, 3, 7, 8):
            pos += n
    return out
bands = {}
for (p, r, a, fr), (np_, nr, na) in zip(planted, norm):
    p, np_ = int(p), int(np_)
    b = bands.setdefault(float(fr), [0] * 5)
    b[0] += 1
    b[1] += hit(np_, len(nr))
    b[2] += any(applied(h.reference_start, h.reference_end, p, r, a) == h.query_sequence for h in haps)
    op, n = (1, len(na) - 1) if len(na) > len(nr) else (2, len(nr) - 1)
    for x in reads:
        if x.get_tag('ZH').endswith('_H-1') or x.reference_end < np_ - 30 or x.reference_start > np_ + 30:
            continue
        hits = [o for o in indel_ops(x) if o[1] == op and o[2] == n and abs(o[0] - np_) <= n + 25]
        if hits:
            b[3] += 1
            b[4] += hits[0][0] == np_
for fr in sorted(bands):
    print('%g %d %d %d %d %d' % ((fr,) + tuple(bands[fr])))
)";

// The oracle's figures summed over the fractions of at least 0.1.
struct Totals {
  long planted = 0, inRegion = 0, carried = 0, holding = 0, leftAligned = 0;
};
// Runs the oracle in d on a haplotype BAM (area: area.txt or "ZH");
// report gets its lines.
inline Totals checkHaplotypeBam(const std::string& d, const std::string& bam, const std::string& area,
                                std::string& report) {
  const std::string& s = kIndelSet;
  Totals t;
  EXPECT_EQ(testutil::run("bcftools norm -f '" + s + "/ref.fa' '" + s + "/indels.vcf.gz' 2>/dev/null | grep -v '^#' "
                          "| cut -f 2,4,5 > '" + d + "/normed.tsv'"),
            0);
  testutil::write_file(d + "/oracle.py", kIndelOracle);
  int st = 0;
  report = testutil::run_output(std::string("'") + testutil::test_python() + "' '" + d + "/oracle.py' '" + bam +
                                    "' '" + s + "/indels.tsv' '" + d + "/normed.tsv' '" + area + "' '" + s +
                                    "/ref.fa'",
                                &st);
  EXPECT_EQ(st, 0) << report;
  std::istringstream is(report);
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    double fraction = 0;
    long a = 0, b = 0, c = 0, e = 0, f = 0;
    ls >> fraction >> a >> b >> c >> e >> f;
    if (fraction < 0.1) continue;
    t.planted += a, t.inRegion += b, t.carried += c, t.holding += e, t.leftAligned += f;
  }
  return t;
}

// A call set judged against the truth, both sides through "bcftools norm
// -m- -f ref.fa": writes calls.tsv ("pos ref alt <column>", column a
// bcftools query field such as "%INFO" or "%FILTER") and truth.tsv ("pos ref
// alt af") into d, then runs the python judge with the arguments calls.tsv,
// truth.tsv and the set's germline.tsv ("pos ref alt") and returns what it
// prints. The judge starts with the rows of the three files read into calls
// (list), t (truth: fraction by (pos, ref, alt)) and g (germline keys).
inline std::string judgeCalls(const std::string& d, const std::string& vcf, const std::string& column,
                              const std::string& judge) {
  const std::string& s = kIndelSet;
  const std::string norm = "bcftools norm -m- -f '" + s + "/ref.fa' ";
  EXPECT_EQ(testutil::run(norm + "'" + vcf + "' 2>/dev/null | bcftools query -f '%POS\\t%REF\\t%ALT\\t" + column +
                          "\\n' > '" + d + "/calls.tsv'"),
            0);
  EXPECT_EQ(testutil::run(norm + "'" + s + "/indels.vcf.gz' 2>/dev/null | bcftools query -f "
                          "'%POS\\t%REF\\t%ALT\\t%INFO/AF\\n' > '" + d + "/truth.tsv'"),
            0);
  testutil::write_file(d + "/judge.py", std::string(R"(
import sys
rows = lambda p: [l.split() for l in open(p) if l.strip()]
calls = rows(sys.argv[1])
t = {(int(f[0]), f[1], f[2]): float(f[3]) for f in rows(sys.argv[2])}
g = {(int(f[0]), f[1], f[2]) for f in rows(sys.argv[3])}
)") + judge);
  int st = 0;
  const std::string out = testutil::run_output(std::string("'") + testutil::test_python() + "' '" + d + "/judge.py' '" +
                                                   d + "/calls.tsv' '" + d + "/truth.tsv' '" + s + "/germline.tsv'",
                                               &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}

// A judge's lines "<kind> <number>...": per kind its lines' numbers, in
// order.
using JudgedRows = std::map<std::string, std::vector<std::vector<double>>>;
inline JudgedRows judgedRows(const std::string& text) {
  JudgedRows m;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string kind;
    if (!(ls >> kind)) continue;
    std::vector<double>& v = m[kind].emplace_back();
    for (double x; ls >> x;) v.push_back(x);
  }
  return m;
}
// The first line of a kind with at least n numbers (n zeros when none).
inline std::vector<double> judgedRow(const JudgedRows& m, const std::string& kind, size_t n) {
  auto it = m.find(kind);
  if (it != m.end())
    for (const std::vector<double>& v : it->second)
      if (v.size() >= n) return v;
  return std::vector<double>(n, 0.0);
}

// The judge of checkIndelCalls (the calls with their INFO column): per
// planted fraction "band <fraction> <planted> <called>", then "indel
// <records> <true>", "tlod <records with TLOD >= 6.3> <true>", "germline
// <sites> <called>", "snv <records>".
inline const char* kIndelJudge = R"(
c = {}
for f in calls:
    tl = [x for x in f[3].split(';') if x.startswith('TLOD=')]
    c[(int(f[0]), f[1], f[2])] = float(tl[0][5:].split(',')[0]) if tl else 0.0
bands = {}
for k, af in t.items():
    b = bands.setdefault(af, [0, 0])
    b[0] += 1
    b[1] += k in c
for af in sorted(bands):
    print('band %g %d %d' % (af, bands[af][0], bands[af][1]))
ind = [k for k in c if len(k[1]) != len(k[2])]
print('indel %d %d' % (len(ind), sum(k in t for k in ind)))
hi = [k for k in ind if c[k] >= 6.3]
print('tlod %d %d' % (len(hi), sum(k in t for k in hi)))
print('germline %d %d' % (len(g), sum(k in c for k in g)))
print('snv %d' % sum(1 for k in c if len(k[1]) == len(k[2])))
)";

// The call set vcf of a somatic caller run on the set against the truth,
// through judgeCalls with the INFO column: indel recall per fraction band
// at least 0.95, 0.85 and 0.5 for the bands 0.2-0.5, 0.1-0.2 and 0.05-0.1,
// indel precision at least 0.85 (0.93 with TLOD >= 6.3), at most 1% of the
// germline sites called.
inline void checkIndelCalls(const std::string& d, const std::string& vcf) {
  const std::string judged = judgeCalls(d, vcf, "%INFO", kIndelJudge);
  std::printf("%s", judged.c_str());
  JudgedRows rows = judgedRows(judged);
  int bands = 0;
  for (const std::vector<double>& v : rows["band"]) {
    ASSERT_EQ(v.size(), 3u) << judged;
    // The bands 0.2-0.5, 0.1-0.2 and 0.05-0.1 (upper ends included).
    const double floor = v[0] > 0.2 ? 0.95 : v[0] > 0.1 ? 0.85 : 0.5;
    EXPECT_GE(v[2], floor * v[1]) << "band " << v[0] << "\n" << judged;
    ++bands;
  }
  const std::vector<double> ind = judgedRow(rows, "indel", 2), tlod = judgedRow(rows, "tlod", 2),
                            germ = judgedRow(rows, "germline", 2);
  EXPECT_EQ(bands, 3) << judged;
  ASSERT_GT(ind[0], 0) << judged;
  EXPECT_GE(ind[1], 0.85 * ind[0]) << judged;
  EXPECT_GE(tlod[1], 0.93 * tlod[0]) << judged;
  ASSERT_GT(germ[0], 50) << judged;
  EXPECT_LE(germ[1] * 100, germ[0]) << judged;
}

}  // namespace indelset
