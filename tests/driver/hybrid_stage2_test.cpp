// HybridStage2 end to end on the hybrid long-read set (hybrid_stage1_set.h):
// the first stage's pieces aligned by bwa mem (which writes "XA"), merged
// with the first stage's haplotype BAM. samtools, bedtools and pysam judge
// the outputs; the planted duplication is the truth of the placements.
#include "driver/hybrid_stage1_set.h"

namespace {

using namespace stage1set;

// Looks at the two BAMs of the fixture's run. Both must be intact, sorted and indexed, and each
// record of alt.bam must carry the fixed mapping quality, the fixed base quality and the tags that
// name its window, type and origin.
TEST_F(HybridStage2Run, OutputsAreSortedIndexedAndTagged) {
  for (const std::string bam : {"alt.bam", "un.bam"}) {
    SCOPED_TRACE(bam);
    ASSERT_EQ(sh("samtools quickcheck " + bam), 0);
    EXPECT_NE(out("samtools view -H " + bam).find("@PG\tID:pelmorix-HybridStage2"), std::string::npos);
    EXPECT_NE(out("samtools view -H " + bam).find("SO:coordinate"), std::string::npos);
    const std::string count = out("samtools view -c " + bam);
    // Columns 3 and 4 of idxstats are the mapped and unmapped counts per contig. Their sum comes
    // from the index, so it equals the count of records only if index and BAM belong together.
    // Adding 0 makes awk print 0 when there are no rows.
    const std::string idx = out("samtools idxstats " + bam + " | awk '{s += $3 + $4} END {print s + 0}'");
    EXPECT_EQ(idx, count);
    // Coordinate order.
    EXPECT_EQ(out("samtools view " + bam + " | awk '$3 == p && $4 < q {bad++} {p = $3; q = $4} END {print bad + 0}'"),
              "0\n");
  }
  const std::vector<std::string> alt = lines(out("samtools view alt.bam"));
  // An empty alt.bam would pass the loop below without a single check, so a minimum is asked for
  // first.
  ASSERT_GE(alt.size(), 8u) << file("s2.err");
  for (const std::string& r : alt) {
    const std::vector<std::string> f = fields(r);
    // A SAM line has 11 fixed fields, so 12 means at least one tag.
    ASSERT_GE(f.size(), 12u);
    EXPECT_EQ(f[4], "60") << r;
    EXPECT_EQ(f[10], std::string(f[9].size(), 'I')) << r;
    EXPECT_NE(r.find("\tZH:Z:A"), std::string::npos) << r;
    EXPECT_NE(r.find("\tXT:Z:ALT_HAP"), std::string::npos) << r;
    const size_t z = r.find("\tZT:Z:");
    ASSERT_NE(z, std::string::npos) << r;
    // The 6 skips the tab and "ZT:Z:". If the tag comes last on the line, the count is too large
    // and substr stops at the end.
    const std::string zt = r.substr(z + 6, r.find('\t', z + 6) - z - 6);
    std::vector<std::string> parts;
    std::istringstream in(zt);
    for (std::string x; std::getline(in, x, ',');) parts.push_back(x);
    // ZT holds contig, start and CIGAR of the origin, for example c1,300,150M. The start is
    // 0-based, which the mode 5 tests rely on when they compare it with pysam and with SAM text.
    ASSERT_EQ(parts.size(), 3u) << r;
    EXPECT_TRUE(parts[0] == "chrA" || parts[0] == "chrB") << r;
  }
  const std::string err = file("s2.err");
  // The fixture kept the error output of its run, and these two progress messages must be in it.
  EXPECT_NE(err.find("Total alt aligns "), std::string::npos);
  EXPECT_NE(err.find("After save all ranges, mem="), std::string::npos);
}

// Offsets within the two copies are compared, not absolute positions. With copies starting at 2000
// and 12000, a record at 12500 whose ZT start is 2510 is 10 bases off and counts as "other". For a
// reverse record the script turns the bases back first, because ZT describes the forward
// placement.
TEST_F(HybridStage2Run, PlacementsInTheDuplicationNameTheOtherCopy) {
  // For each planted duplication (the 3 kb one within chrA and the 10 kb
  // one of chrA on chrB), the records placed inside one copy. A piece whose
  // primary hit lies on the other copy can carry an "XA" hit on its own
  // origin that differs from the origin only where the aligner put an end
  // indel (soft clip instead of the deletion); such a hit is not the origin
  // by the stage's equality rule, so it gives a record laid over its own
  // origin. Every other record names the other copy in ZT at the planted
  // offset (target_extension 0, plus 50 bases). The bases of every record
  // laid on the reference at its ZT origin mismatch <= 1%.
  const std::string script = R"PY(
import sys, pysam
w = [x.split(':') for x in sys.argv[1].split()]
copies = [(c, int(s), int(e)) for c, s, e in w]
pairs = [(copies[0], copies[1]), (copies[2], copies[3])]
fa = pysam.FastaFile('ref.fa')
comp = {'A': 'T', 'C': 'G', 'G': 'C', 'T': 'A'}
inside, other, own, neither = [0, 0], [0, 0], [0, 0], [0, 0]
aligned = mism = 0
for r in pysam.AlignmentFile('alt.bam'):
    c, p, cig = r.get_tag('ZT').split(',')
    p = int(p)
    tuples = pysam.AlignedSegment.fromstring('x\t0\t*\t1\t0\t' + cig + '\t*\t0\t0\t*\t*', None).cigartuples
    span = sum(l for op, l in tuples if op in (0, 2, 3, 7, 8))
    for k, (x, y) in enumerate(pairs):
        for here, there in ((x, y), (y, x)):
            if r.reference_name == here[0] and here[1] <= r.reference_start and r.reference_end <= here[2]:
                inside[k] += 1
                if c == there[0] and abs((p - there[1]) - (r.reference_start - here[1])) <= 50:
                    other[k] += 1
                elif c == r.reference_name and p < r.reference_end and r.reference_start < p + span:
                    own[k] += 1
                else:
                    neither[k] += 1
                    print('neither', r.query_name, r.reference_name, r.reference_start, c, p, cig, file=sys.stderr)
    seq = r.query_sequence
    if r.is_reverse:
        seq = ''.join(comp.get(b, 'N') for b in reversed(seq))
    ref = fa.fetch(c, p, p + span)
    q = rp = 0
    for op, l in tuples:
        if op in (0, 7, 8):
            for k in range(l):
                aligned += 1
                if seq[q + k] != ref[rp + k]: mism += 1
        if op in (0, 1, 4, 7, 8): q += l
        if op in (0, 2, 3, 7, 8): rp += l
print(inside[0], other[0], own[0], neither[0], inside[1], other[1], own[1], neither[1], aligned, mism)
)PY";
  // The script lets pysam parse a made-up SAM line to split the ZT CIGAR into operations. The
  // reference span then comes from the operations that use up reference, as in 100M5D50M, which
  // spans 155 bases.
  testutil::write_file(dir->file("dup.py"), script);
  int status = 0;
  // The quotes keep copyWords() one argument, which the script splits itself. It pairs the first
  // copy with the second and the third with the fourth, so their order matters.
  const std::string res = out(std::string(testutil::test_python()) + " dup.py '" + copyWords() + "'", &status);
  ASSERT_EQ(status, 0) << res;
  // The script prints records that fit no case to standard error, so its standard output is one
  // line of ten numbers.
  std::istringstream in(res);
  long inside[2] = {0, 0}, other[2] = {0, 0}, own[2] = {0, 0}, neither[2] = {0, 0}, aligned = 0, mism = 0;
  in >> inside[0] >> other[0] >> own[0] >> neither[0] >> inside[1] >> other[1] >> own[1] >> neither[1] >> aligned >>
      mism;
  // Stores the counts with the test result, so they can be read after a passing run too.
  RecordProperty("placements", res);
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k == 0 ? "3 kb duplication within chrA" : "10 kb duplication of chrA on chrB");
    // Also keeps the division below from meeting zero, separately for each pair of copies.
    ASSERT_GT(inside[k], 10) << res;
    // Every record that names a place other than its own names the other
    // copy at the planted offset.
    EXPECT_EQ(neither[k], 0) << res;
    // The own-origin records stay a small share (about one in ten here).
    EXPECT_GE(double(other[k]) / double(inside[k]), 0.85) << res;
  }
  ASSERT_GT(aligned, 1000) << res;
  // One mismatch is allowed per 100 aligned bases. The floor before it makes the share meaningful
  // and the divisor non-zero.
  EXPECT_LE(double(mism) / double(aligned), 0.01) << res;
}

// Two demands pull in opposite directions: the intervals must cover nearly all of each planted
// copy, yet hardly anything else. The order check comes first, because the sums of bases rely on
// intervals that don't overlap.
TEST_F(HybridStage2Run, AllBedCoversTheDuplication) {
  const std::string bed = file("all.bed");
  ASSERT_FALSE(bed.empty());
  // Reference order, no overlaps.
  std::string prev;
  long prevEnd = -1, outside = 0;
  for (const std::string& l : lines(bed)) {
    const std::vector<std::string> f = fields(l);
    ASSERT_EQ(f.size(), 3u) << l;
    const long s = std::stol(f[1]), e = std::stol(f[2]);
    EXPECT_LT(s, e) << l;
    if (f[0] == prev) {
      // The start must lie past the previous end, not on it. Rows 100-200 and 200-300 would fail,
      // so touching intervals must have been joined.
      EXPECT_GT(s, prevEnd) << l;
    } else if (!prev.empty()) {
      // The contig may change once, from chrA to chrB, so rows of chrA can't appear again after
      // chrB.
      EXPECT_TRUE(prev == "chrA" && f[0] == "chrB") << l;
    }
    prev = f[0];
    prevEnd = e;
  }
  for (const Copy& c : kCopies) {
    SCOPED_TRACE(std::string(c.contig) + ":" + std::to_string(c.start));
    // Each copy is written to a BED of one row, so the coverage is judged per copy and a gap in
    // one can't be hidden by the others.
    testutil::write_file(dir->file("copy.bed"),
                         std::string(c.contig) + "\t" + std::to_string(c.start) + "\t" + std::to_string(c.end) + "\n");
    // bedtools prints the overlapping parts, and awk adds up their lengths.
    const std::string covered =
        out("bedtools intersect -a copy.bed -b all.bed | awk '{s += $3 - $2} END {print s + 0}'");
    // A copy of 3000 bases needs 2700 covered.
    EXPECT_GE(std::stol(covered), long(0.9 * (c.end - c.start))) << bed;
  }
  testutil::write_file(dir->file("dups.bed"), copyBed());
  // What remains after taking the copies away lies outside them. It may make up less than 5% of
  // the two contigs together.
  outside = std::stol(out("bedtools subtract -a all.bed -b dups.bed | awk '{s += $3 - $2} END {print s + 0}'"));
  EXPECT_LT(outside, long(0.05 * (kLenA + kLenB))) << bed;
}

TEST_F(HybridStage2Run, SameOutputsForAnyThreadsSpillsAndPartFiles) {
  // The records of both BAMs are joined as text and serve as the reference for each run below.
  // Headers are left out, since output names differ from run to run.
  const std::string base = out("samtools view alt.bam") + out("samtools view un.bam");
  struct Case {
    std::string args, env;
    // Kept apart from args because these options belong after the algorithm's name, while args
    // holds options of the driver.
    std::string algoArgs;
  } cases[] = {{"-t 1", "", ""}, {"-t 8", "", " --file_trunk_size 2800"},
               {"-t 3", "record_merge_one_file_per_worker=0", ""}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.env);
    // The tags 0, 1 and 2 give each run its own temporary directory and outputs, so nothing from
    // an earlier run can be mistaken for the result of a later one.
    const std::string tag = std::to_string(k++);
    sh("mkdir -p tmp" + tag);
    const Outcome o = runDriver(dir->path(), "-r ref.fa -i s2in.bam --temp_dir tmp" + tag + " " + c.args +
                                                 " --algo HybridStage2 --hap_bed hap.bed --all_bed all" + tag +
                                                 ".bed --unmap_bam un" + tag + ".bam --alt_bam alt" + tag + ".bam" +
                                                 c.algoArgs,
                                c.env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(out("samtools view alt" + tag + ".bam") + out("samtools view un" + tag + ".bam"), base);
    EXPECT_EQ(file("all" + tag + ".bed"), file("all.bed"));
    // The part files, sorted parts and pieces are gone.
    EXPECT_EQ(out("find tmp" + tag + " -type f | wc -l"), "0\n");
  }
  // The no-effect options change nothing.
  const Outcome o = runDriver(dir->path(), "-r ref.fa -i s2in.bam -t 3 --algo HybridStage2 --hap_bed hap.bed "
                                           "--all_bed allx.bed --unmap_bam unx.bam --alt_bam altx.bam --padding 3 "
                                           "--min_cluster_size 1 --max_cluster_size 9 --alt_map a --hapcut_to_bam b");
  // Here the listed options carry odd values, and both the records and the intervals must still
  // equal those of the fixture's run.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(out("samtools view altx.bam") + out("samtools view unx.bam"), base);
  EXPECT_EQ(file("allx.bed"), file("all.bed"));
}

TEST_F(HybridStage2Run, FailingHandlerLeavesNothing) {
  // Every haplotype's own record removed, while their pieces stay: the
  // placements fail with "Failed to find hap" and status 255 (the run
  // must fail: a run that succeeds fails the test); no output or
  // temporary file stays.
  const std::string haps = out("samtools view s2in.bam | awk '$0 ~ /XT:Z:TO_HAP/ {print $1}' | sort -u");
  ASSERT_FALSE(haps.empty());
  testutil::write_file(dir->file("haps.txt"), haps);
  // NR == FNR is true while awk reads its first input, haps.txt, and fills the table of names.
  // After that it passes on the records from samtools whose name is not in the table. Pieces have
  // longer names than their haplotype and so stay. The links are relative to fail/, where the run
  // takes place.
  sh("mkdir -p fail fail/tmp && (samtools view -H s2in.bam; samtools view s2in.bam | awk 'NR == FNR {h[$1] = 1; "
     "next} !($1 in h)' haps.txt -) | samtools view -b -o fail/in.bam - && samtools index fail/in.bam && ln -sf "
     "../ref.fa ../ref.fa.fai ../hap.bed fail/");
  const std::string h = lines(haps).at(0);
  // index() == 1 tests for a literal prefix. At least one piece of the first removed haplotype
  // must be left, since without pieces there would be nothing to look the haplotype up for.
  const std::string pieces = out("samtools view fail/in.bam | awk -v h='" + h +
                                 "_off_' 'index($1, h) == 1' | wc -l");
  ASSERT_NE(pieces, "0\n");
  const Outcome o = runDriver(dir->file("fail"), "-r ref.fa -i in.bam -t 3 --temp_dir tmp " + kStage2);
  EXPECT_EQ(o.status, 255) << o.err;
  EXPECT_NE(o.err.find("Failed to find hap "), std::string::npos) << o.err;
  // The tmp directory was made by the test and may stay, but the next check wants it free of
  // files. None of the outputs named in kStage2 may be listed.
  EXPECT_EQ(testutil::list_dir(dir->file("fail")),
            (std::vector<std::string>{"hap.bed", "in.bam", "in.bam.bai", "ref.fa", "ref.fa.fai", "stderr.txt",
                                      "tmp"}));
  EXPECT_EQ(out("find fail/tmp -type f | wc -l"), "0\n");
}

// Mode 5 takes alt.bam as input and swaps the two placements of a record: it is put at the place
// named by ZT, and its former place goes into XR.
TEST_F(HybridStage2Run, Mode5MovesRecordsToTheirOrigin) {
  const Outcome o = runDriver(dir->path(), "-r ref.fa -i alt.bam -t 3 --algo HybridStage2 --mode 5 "
                                           "--reorg_bam reorg.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  // Records move to other places while the file is written, so the header must say unsorted; in
  // line with that, no index may be there.
  EXPECT_NE(out("samtools view -H reorg.bam").find("@HD\tVN:1.5\tSO:unsorted"), std::string::npos);
  EXPECT_FALSE(testutil::file_exists(dir->file("reorg.bam.bai")));
  // Moving must neither lose nor double a record.
  EXPECT_EQ(out("samtools view -c reorg.bam"), out("samtools view -c alt.bam"));
  // Each record at its input's ZT place, forward, XR = the input placement.
  const std::string script = R"PY(
import pysam
comp = {'A': 'T', 'C': 'G', 'G': 'C', 'T': 'A', 'N': 'N'}
src = {}
for r in pysam.AlignmentFile('alt.bam'):
    src.setdefault(r.query_name, []).append(r)
bad = n = 0
for r in pysam.AlignmentFile('reorg.bam', check_sq=False):
    n += 1
    c, p, cig = None, None, None
    ok = False
    for s in src.get(r.query_name, []):
        c, p, cig = s.get_tag('ZT').split(',')
        seq = s.query_sequence
        if s.is_reverse: seq = ''.join(comp[b] for b in reversed(seq))
        xr = '%s,%d,%s,%s,60,0;' % (s.reference_name, s.reference_start + 1, '-' if s.is_reverse else '+', s.cigarstring)
        if (r.reference_name == c and r.reference_start == int(p) and r.cigarstring == cig and not r.is_reverse
                and r.query_sequence == seq and r.get_tag('XT') == 'REORG_ALT_HAP' and r.get_tag('XR') == xr):
            ok = True
            break
    if not ok:
        bad += 1
        print('bad', r.query_name)
print(n, bad)
)PY";
  // Several records can share a name, so the script accepts a match with any input record of that
  // name. ZT starts are 0-based and XR starts are 1-based: a reverse record at c5, 0-based 1000,
  // with 150M must give c5,1001,-,150M,60,0; while its bases are turned to the forward strand.
  testutil::write_file(dir->file("reorg.py"), script);
  int status = 0;
  const std::string res = out(std::string(testutil::test_python()) + " reorg.py", &status);
  ASSERT_EQ(status, 0) << res;
  const std::string last = lines(res).back();
  // The text from the first space of the last line on is the number of bad records, so " 0" means
  // that every record had a match.
  EXPECT_EQ(last.substr(last.find(' ')), " 0") << res;
  // The same for any thread count.
  ASSERT_EQ(runDriver(dir->path(), "-r ref.fa -i alt.bam -t 1 --algo HybridStage2 --mode 5 --reorg_bam reorg1.bam")
                .status,
            0);
  // Compared without sorting, so the order of the records must not depend on the number of threads
  // either.
  EXPECT_EQ(out("samtools view reorg1.bam"), out("samtools view reorg.bam"));
}

// With an empty haplotype table and names that don't begin with HAP_, the pieces can only yield
// haplotypes for un.bam. These are compared with the changed copy the pieces were cut from, not
// with the reference.
TEST_F(HybridStage2Run, UnmappedPiecesAreAssembled) {
  // Pieces named by the unmapped-read grammar, cut from a 95%-identity copy
  // (substitutions only) of chrA [9000, 14000), aligned by bwa mem: un.bam
  // holds haplotypes of that copy.
  const std::string script = R"PY(
import random, pysam
random.seed(7)
ref = pysam.FastaFile('ref.fa').fetch('chrA')
copy = list(ref)
for p in range(9000, 14000):
    if random.random() < 0.05:
        copy[p] = random.choice([b for b in 'ACGT' if b != copy[p]])
copy = ''.join(copy)
open('copy.txt', 'w').write(copy)
with open('u.fq', 'w') as f:
    for s in range(9000, 14000 - 150, 5):
        seq = copy[s:s + 150]
        f.write('@x1_off_%d_%d_x1:%d-%d\n%s\n+\n%s\n' % (s, s + 150, s + 1, s + 150, seq, ']' * 150))
)PY";
  // Pieces of 150 bases start every 5 bases from 9000 up to 13845, which makes 970 pieces and a
  // depth of 30 away from the ends. As the copy has no indels, its offsets are also reference
  // positions, and the later check depends on that. The fixed seed makes the copy the same in each
  // run.
  testutil::write_file(dir->file("ufq.py"), script);
  // The last command creates the empty haplotype table that the run needs as input.
  ASSERT_EQ(sh(std::string(testutil::test_python()) + " ufq.py && bwa mem -t 2 -R '@RG\\tID:pieces\\tSM:s1' ref.fa u.fq 2>/dev/null | "
               "samtools sort -o uin.bam - 2>/dev/null && samtools index uin.bam && : > empty.bed"),
            0);
  const Outcome o = runDriver(dir->path(), "-r ref.fa -i uin.bam -t 3 --algo HybridStage2 --hap_bed empty.bed "
                                           "--all_bed uall.bed --unmap_bam uun.bam --alt_bam ualt.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  // There are no known haplotypes to place, yet the BAM must still exist and be readable, with no
  // records.
  EXPECT_EQ(out("samtools view -c ualt.bam"), "0\n");
  const std::string check = R"PY(
import pysam
copy = open('copy.txt').read()
n = bad = aligned = mism = 0
for r in pysam.AlignmentFile('uun.bam'):
    n += 1
    if not r.query_name.startswith('HAP_') or r.get_tag('ZT') != 'NO_COOR' or r.reference_end - r.reference_start < 37:
        bad += 1
    for q, p in r.get_aligned_pairs(matches_only=True):
        aligned += 1
        if r.query_sequence[q] != copy[p]: mism += 1
print(n, bad, aligned, mism)
)PY";
  // For each aligned pair of positions the base is compared with the copy at the same reference
  // position. The span of at least 37 and the ZT value NO_COOR are checked per record.
  testutil::write_file(dir->file("ucheck.py"), check);
  int status = 0;
  const std::string res = out(std::string(testutil::test_python()) + " ucheck.py", &status);
  ASSERT_EQ(status, 0) << res;
  std::istringstream in(res);
  long n = 0, bad = -1, aligned = 0, mism = 0;
  in >> n >> bad >> aligned >> mism;
  // Without a floor on the records, an empty un.bam would pass as having no bad ones.
  EXPECT_GT(n, 5) << res;
  EXPECT_EQ(bad, 0) << res;
  ASSERT_GT(aligned, 1000) << res;
  // Plain reference sequence would differ from the copy at about 5% of its bases, so a limit of 2%
  // shows that the haplotypes follow the pieces.
  EXPECT_LE(double(mism) / aligned, 0.02) << res;
}

// Wrong or missing options end with status 1, while files that can't be opened or parsed end with
// 255. In both groups the directory must look the same after the run as before, apart from
// stderr.txt.
TEST_F(HybridStage2Run, ErrorsLeaveNothingBehind) {
  struct Case {
    std::string args, message;
    int status;
  } cases[] = {
      {"-r ref.fa -i s2in.bam --algo HybridStage2", "HybridStage2: missing hap_bed file", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --hap_bed hap.bed", "HybridStage2: missing all_bed file", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --hap_bed hap.bed --all_bed a.bed",
       "HybridStage2: missing unmap_bam file", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --hap_bed hap.bed --all_bed a.bed --unmap_bam u.bam",
       "HybridStage2: missing alt_bam file", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --mode 5 --hap_bed hap.bed --all_bed a.bed --unmap_bam u.bam "
       "--alt_bam b.bam",
       "HybridStage2: missing hapcut_tobam file", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --mode 4", "HybridStage2: missing all_bed file", 1},
      {"-r ref.fa --algo HybridStage2 --mode 6", "HybridStage2: Missing bam input", 1},
      {"-i s2in.bam --algo HybridStage2 --mode 6", "HybridStage2: Missing reference", 1},
      {"--algo HybridStage2 --mode 6", "HybridStage2: Missing reference and bam input", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --mode 7", "HybridStage2: invalid mode 7", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --max_depth 1x " + kStage2.substr(kStage2.find(" --hap_bed")),
       "HybridStage2: invalid value 1x for max_depth", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --no_such 1", "HybridStage2: unknown option", 1},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --hap_bed none.bed --all_bed a.bed --unmap_bam u.bam "
       "--alt_bam b.bam",
       "HybridStage2: Failed to open hapbed file none.bed, No such file or directory", 255},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --hap_bed bad.bed --all_bed a.bed --unmap_bam u.bam "
       "--alt_bam b.bam",
       "HybridStage2: error in hapbed file bad.bed, chr1\t100\t200\t3\t150,160\n", 255},
      {"-r ref.fa -i s2in.bam --algo HybridStage2 --hap_bed hap.bed --all_bed no/such/a.bed --unmap_bam u.bam "
       "--alt_bam b.bam",
       "HybridStage2: Cannot open file no/such/a.bed, No such file or directory", 255},
  };
  testutil::TempDir work;
  // Links keep the inputs in place, so the listing holds just names the test knows.
  sh("ln -sf '" + dir->path() + "/ref.fa' '" + dir->path() + "/ref.fa.fai' '" + dir->path() + "/s2in.bam' '" +
     dir->path() + "/s2in.bam.bai' '" + dir->path() + "/hap.bed' '" + work.path() + "/'");
  // The fourth column promises 3 haplotypes but only two lengths follow. The expected message
  // repeats this row with its line break.
  testutil::write_file(work.file("bad.bed"), "chr1\t100\t200\t3\t150,160\n");
  const std::vector<std::string> kept = {"bad.bed", "hap.bed", "ref.fa", "ref.fa.fai", "s2in.bam", "s2in.bam.bai",
                                         "stderr.txt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runDriver(work.path(), c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // Checked after each run and not once at the end, so a leftover is reported under the case
    // that caused it.
    EXPECT_EQ(testutil::list_dir(work.path()), kept);
  }
}

// A bundle may change how the algorithm works, here through --max_xa, but may not name an output.
// The two runs with x.bundle differ only in their output names and in whether the command line
// sets --max_xa as well.
TEST_F(HybridStage2Run, BundlesSetOnlyTuningOptions) {
  const std::string env = germlinemodel::make_keys(dir->path());
  ASSERT_FALSE(env.empty());
  ASSERT_TRUE(germlinemodel::seal(dir->file("x.bundle"),
                                  nlohmann::json{{"algo_name", "HybridStage2"}, {"algo_param", "--max_xa 0"}}));
  ASSERT_TRUE(germlinemodel::seal(dir->file("bad.bundle"),
                                  nlohmann::json{{"algo_name", "HybridStage2"}, {"algo_param", "--alt_bam x.bam"}}));
  // Cutting kStage2 before " --all" keeps the algorithm and the haplotype table, so the outputs
  // can be given names of their own.
  const Outcome a = runDriver(dir->path(), "-r ref.fa -i s2in.bam -t 3 " + kStage2.substr(0, kStage2.find(" --all")) +
                                               " --all_bed b0.bed --unmap_bam b0u.bam --alt_bam b0.bam --model x.bundle",
                              env);
  ASSERT_EQ(a.status, 0) << a.err;
  const Outcome b = runDriver(dir->path(), "-r ref.fa -i s2in.bam -t 3 " + kStage2.substr(0, kStage2.find(" --all")) +
                                               " --all_bed b1.bed --unmap_bam b1u.bam --alt_bam b1.bam --model "
                                               "x.bundle --max_xa 100000",
                              env);
  ASSERT_EQ(b.status, 0) << b.err;
  // Without XA hits other placements; the command line restores them.
  EXPECT_NE(out("samtools view b0.bam"), out("samtools view alt.bam"));
  // The command line's 100000 replaces the 0 from the bundle, and the records equal those of the
  // fixture's run, which used no bundle.
  EXPECT_EQ(out("samtools view b1.bam"), out("samtools view alt.bam"));
  const Outcome bad = runDriver(dir->path(), "-r ref.fa -i s2in.bam --algo HybridStage2 --model bad.bundle", env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("HybridStage2: Incompatible model file bad.bundle"), std::string::npos) << bad.err;
  // x.bam is the path stored in the refused bundle.
  EXPECT_FALSE(testutil::file_exists(dir->file("x.bam")));
}

// As with the first stage, the usage text must match exactly and the algorithm must appear in the
// general list.
TEST_F(HybridStage2Run, HelpListsNoOptions) {
  const Outcome o = runDriver(dir->path(), "--help algo HybridStage2");
  EXPECT_NE(o.err.find("Usage for HybridStage2:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo HybridStage2 [algo_options] output\n\nOptions for HybridStage2:\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(runDriver(dir->path(), "--help algo").err.find("HybridStage2"), std::string::npos);
}

}  // namespace

namespace {

// Mode 4 on a hand-made set: over c:1001-1100 one long read (LR:1, mapping
// quality 60) and short reads, of which `low` have mapping quality 3.
TEST(HybridStage2Mode4, MarksWhereShortReadsLoseMappingQuality) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
  testutil::TempDir d;
  const hybridsim::HandMade hm;
  testutil::write_file(d.file("ref.fa"), hybridsim::fasta({{"c", hm.ref}}));
  struct Case {
    // With 5 of 40 short reads low, which is 12.5%, the region is marked; with 5 of 60, or 8.3%,
    // it is not. No low reads, or no short reads at all, give no mark. The last case repeats the
    // reads of the first but with no long read group, and the mark is gone.
    int shortReads, low;
    bool marked;
    std::string lr = "1";  // the long group's LR value (0: short)
  } cases[] = {{40, 5, true}, {60, 5, false}, {40, 0, false}, {0, 0, false}, {40, 5, false, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shortReads) + " short, " + std::to_string(c.low) + " low, LR " + c.lr);
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:" + std::to_string(hm.kLen) +
                      "\n@RG\tID:sr\tSM:s1\n@RG\tID:lr\tSM:s1\tLR:" + c.lr + "\n";
    // The long read covers 0-based 800 to 1400, well beyond the short reads on both sides, so it
    // can't be what limits the marked region.
    sam += "l0\t0\tc\t801\t60\t600M\t*\t0\t0\t" + hm.ref.substr(800, 600) + "\t" + std::string(600, 'I') +
           "\tRG:Z:lr\n";
    // The first `low` reads get mapping quality 3 and the others 60. All lie on the same 100
    // bases, so the share of low reads is the same along the whole region.
    for (int i = 0; i < c.shortReads; ++i)
      sam += "s" + std::to_string(i) + "\t0\tc\t1001\t" + (i < c.low ? "3" : "60") + "\t100M\t*\t0\t0\t" +
             hm.ref.substr(1000, 100) + "\t" + std::string(100, 'I') + "\tRG:Z:sr\n";
    testutil::write_file(d.file("in.sam"), sam);
    ASSERT_EQ(testutil::run("cd '" + d.path() + "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam "
                            "2>/dev/null && samtools index in.bam"),
              0);
    for (const char* t : {"1", "3"}) {
      const Outcome o = runDriver(d.path(), std::string("-r ref.fa -i in.bam -t ") + t +
                                                " --algo HybridStage2 --mode 4 --all_bed low.bed");
      ASSERT_EQ(o.status, 0) << o.err;
      // The row is the span of the short reads, 1001-1100, written 0-based and half-open.
      EXPECT_EQ(testutil::read_file(d.file("low.bed")), c.marked ? "c\t1000\t1100\n" : "") << t;
    }
  }
}

// Mode 6 on a hand-made set: haplotype reads, reorganised records and
// realigned reads with "XR"; each verdict appears with its detail.
TEST(HybridStage2Mode6, VerdictsPerReadPair) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
  testutil::TempDir d;
  const hybridsim::HandMade hm;
  const std::string& ref = hm.ref;
  testutil::write_file(d.file("ref.fa"), hybridsim::fasta({{"c", ref}}));
  // Offset 0 of the haplotype is 0-based reference position 500, so a read's offset in it is its
  // 0-based start minus 500.
  const std::string hap = ref.substr(500, 400);  // haplotype read at c:501-900
  std::string other = ref.substr(500, 400);      // a second haplotype with 3 changes
  // A becomes C and any other base becomes A, so each of the three positions is sure to change.
  for (int p : {100, 200, 300}) other[size_t(p)] = other[size_t(p)] == 'A' ? 'C' : 'A';
  auto rec = [](const std::string& name, int flag, int pos1, const std::string& cigar, const std::string& seq,
                const std::string& tags) {
    return name + "\t" + std::to_string(flag) + "\tc\t" + std::to_string(pos1) + "\t60\t" + cigar +
           "\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:g" + (tags.empty() ? "" : "\t" + tags) +
           "\n";
  };
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:" + std::to_string(hm.kLen) + "\n@RG\tID:g\tSM:s\n";
  // The start is kept beside each SAM line because the records are written below by topic, not by
  // position.
  std::vector<std::pair<int, std::string>> recs;
  // XT:Z:TO_HAP marks the haplotype read itself, against which the bases of the other reads are
  // compared.
  recs.push_back({501, rec("HAP_c:500-900_0", 0, 501, "400M", hap, "XT:Z:TO_HAP")});
  // A reorganised record whose origin is c:1201-1300 covers c:601-700.
  recs.push_back({601, rec("HAP_c:600-700_0", 0, 601, "100M", ref.substr(600, 100),
                           "XT:Z:REORG_ALT_HAP\tXR:Z:c,1201,+,100M,60,0;")});
  // Pair m: both mates match the haplotype; mate 1 comes from c:1211 (the
  // alternate record's origin: MATCHED), mate 2 from its own place, which no
  // alternate record covers (NOT_MATCH_FROM, aligned at its origin).
  recs.push_back({611, rec("m", 0x41, 611, "50M", ref.substr(610, 50), "XR:Z:c,1211,+,50M,60,0;")});
  // Mate 2 has the haplotype's bases, but its XR names its own place, 701. The reorganised record
  // comes from 1201-1300, so it can't account for this mate.
  recs.push_back({701, rec("m", 0x81, 701, "50M", ref.substr(700, 50), "XR:Z:c,701,+,50M,60,0;")});
  // Pair n: mate 1 differs from the haplotype (NOT_MATCH_HAP), mate 2 lies
  // where no haplotype read is (NOT_IN_REGION).
  recs.push_back({551, rec("n", 0x41, 551, "100M", other.substr(50, 100), "XR:Z:c,551,+,100M,60,0;")});
  // The haplotype ends at 900, so no haplotype read lies at 1501.
  recs.push_back({1501, rec("n", 0x81, 1501, "50M", ref.substr(1500, 50), "XR:Z:c,1501,+,50M,60,0;")});
  // A lone mate: printed at the end.
  recs.push_back({621, rec("lone", 0x41, 621, "50M", ref.substr(620, 50), "XR:Z:c,1221,+,50M,60,0;")});
  // The file is converted below without being sorted, and indexing needs coordinate order. The
  // stable sort keeps records with equal starts in the order they were added.
  std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : recs) sam += r.second;
  testutil::write_file(d.file("in.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + d.path() + "' && samtools faidx ref.fa && samtools view -b -o in.bam in.sam "
                          "2>/dev/null && samtools index in.bam"),
            0);
  // The mates of pair n start 950 bases apart, and they must still be reported as one pair with
  // small shards and several threads.
  for (const char* t : {"1", "3"}) {
    SCOPED_TRACE(t);
    const Outcome o = runDriver(d.path(), std::string("-r ref.fa -i in.bam -t ") + t +
                                              " --traverse_param 1000/100 --algo HybridStage2 --mode 6");
    ASSERT_EQ(o.status, 0) << o.err;
    // Mate 1 lies 10 bases into the reorganised record (611 against 601), and its XR start lies 10
    // bases into that record's origin (1211 against 1201), so the two agree. The range after the
    // arrow is 0-based and half-open. Each verdict is searched for separately, so the order of the
    // lines is left open.
    EXPECT_NE(o.err.find("Check Readpair m /1 MQ 60 c:1212-1261=>c:610-660 MATCHED HAP_c:600-700_0:0 /2 MQ 60 "
                         "c:702-751=>c:700-750 NOT_MATCH_FROM c 700 50M NM 0\n"),
              std::string::npos)
        << o.err;
    // Read n/1 holds offsets 50 to 149 of the changed haplotype. Of the changes at 100, 200 and
    // 300 only the first falls inside, hence OFF 50 and NM 1.
    EXPECT_NE(o.err.find("Check Readpair n /1 MQ 60 c:552-651=>c:550-650 NOT_MATCH_HAP HAP_c:500-900_0 OFF 50 "
                         "100M NM 1 /2 MQ 60 c:1502-1551=>c:1500-1550 NOT_IN_REGION \n"),
              std::string::npos)
        << o.err;
    // Nothing follows /2, as the second mate never appears.
    EXPECT_NE(o.err.find("Check Unparied Read lone /1 MQ 60 c:1222-1271=>c:620-670 MATCHED HAP_c:600-700_0:0 /2 \n"),
              std::string::npos)
        << o.err;
  }
}

}  // namespace

namespace {

// Modes 0/1 on a hand-made set: one haplotype HAP_c1:100-900_0 at its
// origin and four of its pieces. p1 lies at its origin (nothing); p2 lies at
// c5:1001 on the reverse strand (a placement); p3 lies at its origin with
// "XA" hits at c5:1301 and at its origin (one placement); p4 lies at c5:1601
// with two "XA" hits (three placements, one with max_xa 1).
TEST(HybridStage2Pieces, PlacementsFromPrimaryAndXaHits) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
  testutil::TempDir d;
  // A fixed seed gives the same contigs in each run.
  std::mt19937 rng(17);
  std::string c1 = hybridsim::randomContig(rng, 2000), c5 = hybridsim::randomContig(rng, 2000);
  const std::string hap = c1.substr(100, 800);
  // c5 receives three 150-base segments of the haplotype, the first reversed. Each replaces as
  // many bases as it brings, so c5 keeps its 2000 bases and the later positions stay valid.
  c5.replace(1000, 150, revcomp(hap.substr(200, 150)));
  c5.replace(1300, 150, hap.substr(400, 150));
  c5.replace(1600, 150, hap.substr(600, 150));
  testutil::write_file(d.file("ref.fa"), hybridsim::fasta({{"c1", c1}, {"c5", c5}}));
  // The table announces one haplotype of 800 bases, the same length as the record
  // HAP_c1:100-900_0.
  testutil::write_file(d.file("hap.bed"), "c1\t100\t900\t1\t800\n");
  // The CIGAR is one full match over the length of the bases, so the pieces have no clips or
  // indels.
  auto rec = [](const std::string& name, int flag, const char* contig, int pos1, const std::string& seq,
                const std::string& tags) {
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos1) + "\t60\t" +
           std::to_string(seq.size()) + "M\t*\t0\t0\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:g" +
           (tags.empty() ? "" : "\t" + tags) + "\n";
  };
  // After "_off_" a piece name gives the haplotype offsets and then the origin, 1-based. Offsets
  // 10 to 160 of a haplotype that starts at 100 make c1:111-260.
  const std::string p = "HAP_c1:100-900_0_off_";
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c5\tLN:2000\n@RG\tID:g\tSM:s\n";
  sam += rec("HAP_c1:100-900_0", 0, "c1", 101, hap, "XT:Z:TO_HAP");
  sam += rec(p + "10_160_c1:111-260", 0, "c1", 111, hap.substr(10, 150), "");
  // The second XA hit, c1 at 501, is the piece's own origin and gives no record. The first one
  // leads to c5:1300+, as XA positions are 1-based.
  sam += rec(p + "400_550_c1:501-650", 0, "c1", 501, hap.substr(400, 150), "XA:Z:c5,+1301,150M,0;c1,+501,150M,0;");
  // The alignment is on the reverse strand, so the bases are stored reverse-complemented, as SAM
  // requires.
  sam += rec(p + "200_350_c1:301-450", 16, "c5", 1001, revcomp(hap.substr(200, 150)), "");
  // The primary hit is away from the origin too, so this piece yields 1600+ for itself and 300+
  // and 500- for its two XA hits.
  sam += rec(p + "600_750_c1:701-850", 0, "c5", 1601, hap.substr(600, 150), "XA:Z:c5,+301,150M,3;c5,-501,150M,4;");
  testutil::write_file(d.file("in.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + d.path() + "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam "
                          "2>/dev/null && samtools index in.bam"),
            0);
  struct Case {
    // With --max_xa 1, p4 loses both of its XA places and not just one, and keeps its primary
    // place. p3 keeps c5:1300+ although its tag lists two hits, of which one is its origin.
    std::string args, places;
  } cases[] = {{"", "c5:300+ c5:500- c5:1000- c5:1300+ c5:1600+ "}, {" --max_xa 1", "c5:1000- c5:1300+ c5:1600+ "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runDriver(d.path(), "-r ref.fa -i in.bam -t 2 " + kStage2 + c.args);
    ASSERT_EQ(o.status, 0) << o.err;
    // Prints contig, 0-based start and strand of each record in BAM order. Dividing the flag by 16
    // and taking the remainder by 2 reads the reverse bit, since plain awk has no bit operators.
    const std::string places = testutil::run_output(
        "cd '" + d.path() + "' && samtools view alt.bam | awk '{printf \"%s:%d%s \", $3, $4 - 1, "
        "(int($2 / 16) % 2) ? \"-\" : \"+\"}'");
    EXPECT_EQ(places, c.places);
    // The reverse placement names its origin on c1 with the segment's CIGAR.
    EXPECT_NE(testutil::run_output("cd '" + d.path() + "' && samtools view alt.bam c5:1001-1001"),
              "");
    // The haplotype starts at 100 and the segment at offset 200, so the origin is 300.
    EXPECT_NE(testutil::run_output("cd '" + d.path() + "' && samtools view alt.bam").find("ZT:Z:c1,300,150M"),
              std::string::npos);
    // all_bed: the placements and their origins.
    const std::string bed = testutil::read_file(d.file("all.bed"));
    // The origins on c1 come first, in reference order, ahead of the places on c5.
    EXPECT_EQ(bed.rfind("c1\t", 0), 0u) << bed;
    EXPECT_NE(bed.find("c5\t1000\t1150\n"), std::string::npos) << bed;
  }
}

}  // namespace

namespace {

// Mode 5 moves a record placed past its contig's end to its origin like any
// other, at any thread count and shard size.
TEST(HybridStage2Mode5, RecordsPastTheContigEndAreMovedToo) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
  testutil::TempDir d;
  std::mt19937 rng(23);
  const std::string c1 = hybridsim::randomContig(rng, 2000);
  testutil::write_file(d.file("ref.fa"), hybridsim::fasta({{"c1", c1}}));
  // Both records have the same bases and CIGAR; just name, placement and origin differ, so the
  // outcome depends on position alone.
  auto rec = [&](const std::string& name, int pos1, const std::string& zt) {
    return name + "\t0\tc1\t" + std::to_string(pos1) + "\t60\t100M\t*\t0\t0\t" + c1.substr(1000, 100) + "\t" +
           std::string(100, 'I') + "\tRG:Z:g\tXT:Z:ALT_HAP\tZT:Z:" + zt + "\n";
  };
  // "past" starts at 2101 on a contig of 2000 bases, so a walk that stops at the contig's end
  // would not reach it.
  testutil::write_file(d.file("alt.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@RG\tID:g\tSM:s\n" +
                                              rec("inside", 1001, "c1,5,100M") + rec("past", 2101, "c1,301,100M"));
  ASSERT_EQ(testutil::run("cd '" + d.path() +
                          "' && samtools faidx ref.fa && samtools view -b -o alt.bam alt.sam && samtools index alt.bam"),
            0);
  // The second setting splits the contig into shards, so the record beyond the end must be picked
  // up exactly once there as well.
  for (const char* threads : {"-t 1", "-t 3 --traverse_param 300/20"}) {
    SCOPED_TRACE(threads);
    const Outcome o = runDriver(d.path(), std::string("-r ref.fa -i alt.bam ") + threads +
                                              " --algo HybridStage2 --mode 5 --reorg_bam reorg.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    // The ZT starts 5 and 301 are 0-based, and SAM text shows them as 6 and 302. Sorting takes the
    // order of the records out of the comparison.
    EXPECT_EQ(testutil::run_output("cd '" + d.path() + "' && samtools view reorg.bam | cut -f1,3,4,6 | sort"),
              "inside\tc1\t6\t100M\npast\tc1\t302\t100M\n");
  }
}

// Invalid input that ends a run with status 255 and a message naming the
// read, leaving nothing under any output name.
TEST(HybridStage2Pieces, InvalidInputEndsTheRun) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools is needed";
  testutil::TempDir d;
  std::mt19937 rng(19);
  const std::string c1 = hybridsim::randomContig(rng, 2000);
  const std::string hap = c1.substr(100, 800);
  testutil::write_file(d.file("ref.fa"), hybridsim::fasta({{"c1", c1}}));
  // The one haplotype of the table; cases below fail by naming another haplotype or by having
  // another length.
  testutil::write_file(d.file("hap.bed"), "c1\t100\t900\t1\t800\n");
  ASSERT_EQ(testutil::run("cd '" + d.path() + "' && samtools faidx ref.fa"), 0);
  auto rec = [](const std::string& name, int pos1, const std::string& seq, const std::string& tags) {
    return name + "\t0\tc1\t" + std::to_string(pos1) + "\t60\t" + std::to_string(seq.size()) + "M\t*\t0\t0\t" + seq +
           "\t" + std::string(seq.size(), 'I') + "\tRG:Z:g" + (tags.empty() ? "" : "\t" + tags) + "\n";
  };
  const std::string head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@RG\tID:g\tSM:s\n";
  // The correct haplotype record is put in front of the broken pieces, so that the piece is the
  // sole reason for the failure.
  const std::string own = rec("HAP_c1:100-900_0", 101, hap, "XT:Z:TO_HAP");
  const std::string piece = "HAP_c1:100-900_0_off_10_160_c1:111-260";
  // The stage's own cases: a letter inside an XA position, an unknown CIGAR operation in XA, a
  // piece whose haplotype has no record, a haplotype that is not in the table, and one of 700
  // bases where the table says 800.
  struct Case {
    // The cases for mode 5 are a record of the wrong type, an origin on a contig the header
    // doesn't have, and a ZT without a CIGAR; mode 6 gets an XT value it doesn't know.
    std::string records, args, message;
  } cases[] = {
      {own + rec(piece, 111, hap.substr(10, 150), "XA:Z:c1,+13x1,150M,0;"), kStage2,
       "HybridStage2: invalid XA tag c1,+13x1,150M,0; for read " + piece},
      {own + rec(piece, 111, hap.substr(10, 150), "XA:Z:c1,+1301,150Q,0;"), kStage2,
       "HybridStage2: invalid XA tag c1,+1301,150Q,0; for read " + piece},
      {own + rec("HAP_c1:0-50_0_off_0_150_c1:1001-1150", 1501, c1.substr(1500, 150), ""), kStage2,
       "ERROR: failed to find target hap HAP_c1:0-50_0"},
      {rec("HAP_c1:0-900_0", 101, hap, "XT:Z:TO_HAP"), kStage2, "ERROR : failed find HAP_c1:0-900_0 in target_hap_tids"},
      {rec("HAP_c1:100-900_0", 101, hap.substr(0, 700), "XT:Z:TO_HAP"), kStage2,
       "ERROR : length of HAP HAP_c1:100-900_0 doesn't match hap_bed"},
      {rec("a", 101, hap.substr(0, 100), "XT:Z:TO_HAP"), "--algo HybridStage2 --mode 5 --reorg_bam r.bam",
       "HybridStage2: record a is not an alternate haplotype (XT TO_HAP)"},
      {rec("a", 101, hap.substr(0, 100), "XT:Z:ALT_HAP\tZT:Z:c9,5,100M"), "--algo HybridStage2 --mode 5 --reorg_bam r.bam",
       "HybridStage2: invalid ZT tag c9,5,100M for read a"},
      {rec("a", 101, hap.substr(0, 100), "XT:Z:ALT_HAP\tZT:Z:c1,5"), "--algo HybridStage2 --mode 5 --reorg_bam r.bam",
       "HybridStage2: invalid ZT tag c1,5 for read a"},
      {rec("a", 101, hap.substr(0, 100), "XT:Z:OTHER"), "--algo HybridStage2 --mode 6",
       "ERROR: unknown type OTHER for read a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testutil::write_file(d.file("in.sam"), head + c.records);
    // The BAM and its index are made anew for each case. in.sam is removed again so that the
    // listing below holds only the inputs and stderr.txt.
    ASSERT_EQ(testutil::run("cd '" + d.path() + "' && samtools sort -o in.bam in.sam 2>/dev/null && samtools index "
                            "in.bam && rm in.sam"),
              0);
    const Outcome o = runDriver(d.path(), "-r ref.fa -i in.bam -t 2 " + c.args);
    EXPECT_EQ(o.status, 255) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // Neither the outputs named in kStage2 nor r.bam of mode 5 may be in the directory, even
    // though the error is found while records are being read.
    EXPECT_EQ(testutil::list_dir(d.path()), (std::vector<std::string>{"hap.bed", "in.bam", "in.bam.bai", "ref.fa",
                                                                      "ref.fa.fai", "stderr.txt"}));
  }
}

}  // namespace
