// RNA mode of duplicate marking on spliced pairs aligned by
// `minimap2 -ax splice` (each end aligned on its own, then paired), with
// injected clone pairs of lower base qualities, some reads spanning a 25.5
// kb intron: LocusCollector --rna records the largest read span, and Dedup
// marks exactly the clones; a copy whose junction differs from its
// original's is not marked. The same with a different step.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "driver_test_util.h"
#include "support/test_util.h"

using drivertest::runDriver;
using testutil::run;
using testutil::run_output;

namespace {

// Writes a 150 kb random reference and 300 read pairs, 100 from each of three spliced transcripts.
// Starts within a transcript are distinct, so no two fragments share a read 1 start and duplicates
// come only from the copies kPairer adds. The second transcript joins 40500 to 66000, which gives
// the 25500-base intron. Starts stop 320 bases before the transcript's end, so a fragment of up to
// 300 bases always fits. The fixed seed keeps the counts and spans asserted below repeatable.
const char kGenerator[] = R"PY(
import random, re, sys
rng = random.Random(7)
L = 150000
ref = ''.join(rng.choice('ACGT') for _ in range(L))
open('ref.fa', 'w').write('>r1\n' + '\n'.join(ref[i:i + 60] for i in range(0, L, 60)) + '\n')
genes = [[(10000, 10400), (11000, 11500), (12500, 12900)], [(40000, 40500), (66000, 66600)],
         [(90000, 90800), (91500, 92000)]]
comp = {'A': 'T', 'C': 'G', 'G': 'C', 'T': 'A'}
rc = lambda s: ''.join(comp[c] for c in reversed(s))
f1 = open('r1.fq', 'w'); f2 = open('r2.fq', 'w')
n = 0
for g in genes:
    tx = ''.join(ref[a:b] for a, b in g)
    starts = list(range(0, len(tx) - 320, 5))
    rng.shuffle(starts)
    for s in starts[:100]:
        fl = rng.randint(200, 300)
        frag = tx[s:s + fl]
        q1 = ''.join(chr(33 + rng.randint(25, 40)) for _ in range(100))
        q2 = ''.join(chr(33 + rng.randint(25, 40)) for _ in range(100))
        f1.write('@f%d\n%s\n+\n%s\n' % (n, frag[:100], q1))
        f2.write('@f%d\n%s\n+\n%s\n' % (n, rc(frag[-100:]), q2))
        n += 1
)PY";

// Joins the two separately aligned ends into pairs by rebuilding mate flags and positions, then
// adds copies. A clone keeps both alignments and loses 8 from each base quality (40 becomes 32),
// so the original scores higher. A moved copy shifts read 1's junction one base left: 60M1000N40M
// becomes 59M1000N41M, with the same start, end and read length, so only the junction tells it
// from its original. Pairs with an unmapped end are never copied. A pair whose read 1 has a single
// clean junction always gets one copy, moved or clone.
const char kPairer[] = R"PY(
import random, re, sys
rng = random.Random(11)
def load(p):
    d = {}
    for l in open(p):
        if l[0] == '@': continue
        f = l.rstrip('\n').split('\t')
        if int(f[1]) & 0x900: continue
        d[f[0]] = f
    return d
hdr = [l for l in open('a1.sam') if l.startswith('@SQ')]
a = load('a1.sam'); b = load('a2.sam')
def pair(x, y):
    x = list(x); y = list(y)
    fx = (int(x[1]) & 0x14) | 0x41; fy = (int(y[1]) & 0x14) | 0x81
    if fy & 4: fx |= 8
    if fx & 4: fy |= 8
    if fy & 16: fx |= 32
    if fx & 16: fy |= 32
    if fx & 4 and not fy & 4: x[2] = y[2]; x[3] = y[3]
    if fy & 4 and not fx & 4: y[2] = x[2]; y[3] = x[3]
    x[6] = '=' if x[2] == y[2] else y[2]; x[7] = y[3]
    y[6] = '=' if x[2] == y[2] else x[2]; y[7] = x[3]
    x[1] = str(fx); y[1] = str(fy); x[8] = y[8] = '0'
    return x, y
lower = lambda q: ''.join(chr(max(33, ord(c) - 8)) for c in q)
out, clones, moved = [], [], []
for n in sorted(a):
    if n not in b: continue
    x, y = pair(a[n], b[n])
    out += [x, y]
    if int(x[1]) & 4 or int(y[1]) & 4: continue
    r = rng.random()
    mm = re.fullmatch(r'(\d+)M(\d+)N(\d+)M', x[5])
    if mm and int(mm.group(1)) > 5 and r < 0.6:
        p, q, s = map(int, mm.groups())
        cx, cy = list(x), list(y)
        cx[0] = cy[0] = n + '_moved'
        cx[5] = '%dM%dN%dM' % (p - 1, q, s + 1)
        cx[10], cy[10] = lower(x[10]), lower(y[10])
        out += [cx, cy]; moved.append(cx[0])
    elif r < 0.25 or mm:
        cx, cy = list(x), list(y)
        cx[0] = cy[0] = n + '_clone'
        cx[10], cy[10] = lower(x[10]), lower(y[10])
        out += [cx, cy]; clones.append(cx[0])
sys.stdout.write(''.join(hdr) + '@RG\tID:rg1\tSM:s\tLB:l\n')
for f in out: sys.stdout.write('\t'.join(f[:11]) + '\tRG:Z:rg1\n')
open('clones.txt', 'w').write(''.join(c + '\n' for c in sorted(clones)))
open('moved.txt', 'w').write(''.join(c + '\n' for c in sorted(moved)))
)PY";

TEST(DedupRna, MarksExactlyTheClones) {
  testutil::TempDir dir;
  const std::string d = "'" + dir.path() + "'";
  testutil::write_file(dir.file("gen.py"), kGenerator);
  testutil::write_file(dir.file("pair.py"), kPairer);
  // The steps depend on each other's files: pair.py reads both SAM files and also writes
  // clones.txt and moved.txt, and indexing needs the sorted BAM.
  ASSERT_EQ(run("cd " + d + " && python3 gen.py && minimap2 -ax splice -uf -k14 ref.fa r1.fq >a1.sam 2>/dev/null && "
                "minimap2 -ax splice -uf -k14 ref.fa r2.fq >a2.sam 2>/dev/null && python3 pair.py >p.sam && "
                "samtools sort --no-PG -o rna.bam p.sam 2>/dev/null && samtools index rna.bam && samtools faidx ref.fa"),
            0);
  const std::string clones = testutil::read_file(dir.file("clones.txt"));
  const std::string moved = testutil::read_file(dir.file("moved.txt"));
  // These floors keep the comparison below from passing on an empty or tiny set. Without moved
  // copies the junction rule would go untested.
  ASSERT_GT(std::count(clones.begin(), clones.end(), '\n'), 20);
  ASSERT_GT(std::count(moved.begin(), moved.end(), '\n'), 0);
  // Some clones span the long intron.
  ASSERT_FALSE(run_output("cd " + d + " && samtools view rna.bam | awk '$1 ~ /_clone$/ && $6 ~ /25500N/'").empty());

  auto c = runDriver(dir.path(), "-i rna.bam --algo LocusCollector --rna --read_span_hist span.txt rs.txt.gz");
  ASSERT_EQ(c.status, 0) << c.err;
  // A 100-base read across the long intron covers 25500 + 100 = 25600 reference bases.
  EXPECT_NE(c.err.find("max_read_span = 25600\n"), std::string::npos) << c.err;
  const std::string header = run_output("cd " + d + " && zcat rs.txt.gz | grep '^##rna_options='");
  EXPECT_EQ(header, "##rna_options=max_read_span=25600,is_se=0,step_size=200000\n");
  // The span histogram ends at the largest span with a fraction of 1.
  const std::string hist = testutil::read_file(dir.file("span.txt"));
  EXPECT_NE(hist.find("\n25600\t"), std::string::npos);
  EXPECT_NE(hist.find("\t1.000000\n"), std::string::npos);

  // A histogram file that cannot be made fails the run and leaves neither an
  // output nor a temporary file behind.
  {
    // A directory of its own lets the listing below prove that nothing was left behind. Its
    // "missing" subdirectory is never created, so opening the histogram there must fail.
    testutil::TempDir sub;
    auto bad = runDriver(dir.path(), "-i rna.bam --algo LocusCollector --rna --read_span_hist " + sub.path() +
                                         "/missing/h.txt '" + sub.path() + "/bad.txt.gz'");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("LocusCollector: cannot open file " + sub.path() + "/missing/h.txt: "), std::string::npos)
        << bad.err;
    EXPECT_TRUE(testutil::list_dir(sub.path()).empty());
  }

  // The 20000 given here is smaller than the 25600 span, so a read over the long intron is longer
  // than the step. The trailing space separates the value from --algo.
  for (const char* extra : {"", "--traverse_param 20000/1000 "}) {
    auto o = runDriver(dir.path(), std::string("-t 3 -r ref.fa -i rna.bam ") + extra +
                                       "--algo Dedup --score_info rs.txt.gz --metrics m.txt out.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    // Both ends of a marked pair carry the flag, so sort -u reduces them to one name, as in the
    // sorted clones.txt. Equality checks both directions: a missed clone, a marked original or a
    // marked moved copy would each change the text.
    EXPECT_EQ(run_output("cd " + d + " && samtools view -f 0x400 out.bam | cut -f1 | sort -u"), clones) << extra;
    // Duplicates are flagged, not removed, so the record count must stay the same.
    EXPECT_EQ(run_output("cd " + d + " && samtools view -c out.bam"), run_output("cd " + d + " && samtools view -c rna.bam"));
  }
}

}  // namespace
