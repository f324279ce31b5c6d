// HybridStage1 end to end on the hybrid long-read set (hybrid_stage1_set.h).
// samtools, bcftools, tabix and pysam judge the outputs; the planted
// variants are the truth.
#include "driver/hybrid_stage1_set.h"

namespace {

using namespace stage1set;

// The script first loads hap.bam by name, then reads pieces.fq four lines at a time. locus() walks
// the CIGAR to turn a haplotype offset into a reference position. With 100M5I100M from reference
// position 1000, offset 102 lies in the insertion and gives 1100, where the insertion sits. A
// piece name holds a 1-based closed range, so the start is compared with locus(s) + 1 and the end
// with locus(e) unchanged.
TEST_F(HybridStage1Run, PiecesMatchTheirHaplotypeRecords) {
  // Every piece name parses; its bases are the named haplotype's bases
  // [start, end), one ']' per base; its origin is the reference span the
  // haplotype's CIGAR gives those offsets, at least 30 bases.
  const std::string script = R"PY(
import re, sys, pysam
haps = {}
for r in pysam.AlignmentFile('hap.bam'):
    haps[r.query_name] = r
pat = re.compile(r'^(.*)_off_(\d+)_(\d+)_(.*):(\d+)-(\d+)$')
def locus(rec, target):
    ref, q = rec.reference_start, 0
    for op, n in rec.cigartuples:
        cq = op in (0, 1, 4, 7, 8)
        cr = op in (0, 2, 3, 7, 8)
        if cq and target < q + n:
            return ref + (target - q) if cr else ref
        if cq: q += n
        if cr: ref += n
    return ref + (target - q)
count = bad = unmapped = 0
with open('pieces.fq') as f:
    while True:
        name = f.readline().rstrip('\n')
        if not name: break
        seq = f.readline().rstrip('\n'); f.readline(); qual = f.readline().rstrip('\n')
        m = pat.match(name[1:])
        if not m:
            print('unparsed', name); bad += 1; continue
        src, s, e, place, a, b = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4), int(m.group(5)), int(m.group(6))
        if qual != ']' * len(seq): print('qual', name); bad += 1
        if not src.startswith('HAP_'):
            unmapped += 1; continue
        rec = haps.get(src)
        if rec is None: print('no record', name); bad += 1; continue
        if rec.query_sequence[s:e] != seq: print('bases', name); bad += 1
        if place != rec.reference_name or a != locus(rec, s) + 1 or b != locus(rec, e): print('origin', name); bad += 1
        if b - a + 1 < 30: print('short', name); bad += 1
        count += 1
print(count, unmapped, bad)
)PY";
  testutil::write_file(dir->file("pieces.py"), script);
  int status = 0;
  const std::string res = out(std::string(testutil::test_python()) + " pieces.py", &status);
  ASSERT_EQ(status, 0) << res;
  // Complaints about single pieces are printed before the summary, so just the last line is
  // parsed. The search starts at size - 2 to step over the closing newline. If the summary is the
  // sole line, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  std::istringstream in(res.substr(res.rfind('\n', res.size() - 2) + 1));
  // bad starts at -1 because a failed read of an earlier number leaves the later ones untouched,
  // and a summary that can't be parsed then fails the last check.
  long count = 0, unmapped = 0, bad = -1;
  in >> count >> unmapped >> bad;
  // An empty pieces.fq would also report bad = 0, so this floor proves that the checks had
  // something to work on.
  EXPECT_GT(count, 1000) << res;
  // Pieces whose source name doesn't begin with HAP_ have no record to be compared with. The
  // script checks their name and quality string, then counts them here.
  EXPECT_GT(unmapped, 0) << res;
  EXPECT_EQ(bad, 0) << res;
}

// The expected names and lengths come from the input BAM by way of samtools. Each one is then
// looked up in the FASTA and in the BED, so a dropped or shortened read shows up under its own
// name.
TEST_F(HybridStage1Run, UnmappedReadsListedWhole) {
  // Flag 4 marks unmapped reads; the first column is the read name.
  const std::string names = out("samtools view -f 4 lr.bam | cut -f1 | sort");
  ASSERT_FALSE(names.empty());
  const std::string fa = file("u.fa"), bed = file("u.bed");
  for (const std::string& n : lines(names)) {
    // awk compares the name as a whole string, so characters with a meaning in patterns do no
    // harm. Column 10 holds the bases, and their count is the length both outputs must give.
    const std::string len = out("samtools view -f 4 lr.bam | awk '$1==\"" + n + "\"{print length($10)}'");
    const std::string l = lines(len).at(0);
    // The leading > and the tab after the name tie the match to one whole header. For a read r7 of
    // 2500 bases the FASTA needs ">r7", a tab and "LN:2500", and the BED needs r7, 0 and 2500.
    EXPECT_NE(fa.find(">" + n + "\tLN:" + l + "\n"), std::string::npos) << n;
    EXPECT_NE(bed.find(n + "\t0\t" + l + "\n"), std::string::npos) << n;
  }
  // Header lines may be longer than 70 characters, since they carry the read name; the limit holds
  // for the lines of bases.
  for (const std::string& l : lines(fa))
    if (l[0] != '>') {
      EXPECT_LE(l.size(), 70u);
    }
  // samtools reads the FASTA back.
  EXPECT_EQ(sh("samtools faidx u.fa"), 0);
}

// The BAM records are grouped by contig and window, and the lengths of their bases are collected
// in file order. Each row of hap.bed must then give the same number and the same list of lengths
// for its window.
TEST_F(HybridStage1Run, HaplotypeBamAndTable) {
  // Indexing fails on a BAM that is not in coordinate order, so this step checks the sort order
  // too. The index goes to a name of its own and leaves any index beside hap.bam as it was.
  ASSERT_EQ(sh("samtools quickcheck hap.bam && samtools index -o check.bai hap.bam"), 0);
  EXPECT_NE(out("samtools view -H hap.bam").find("@PG\tID:pelmorix-HybridStage1"), std::string::npos);
  const std::vector<std::string> recs = lines(out("samtools view hap.bam"));
  ASSERT_FALSE(recs.empty());
  // The key is the contig, a colon and the window as start_end, for example chrB:0_2000. The loop
  // over hap.bed builds the same text from its first three columns.
  std::map<std::string, std::vector<size_t>> byWindow;
  for (const std::string& r : recs) {
    EXPECT_NE(r.find("\tXT:Z:TO_HAP"), std::string::npos);
    const size_t z = r.find("\tZH:Z:A");
    ASSERT_NE(z, std::string::npos) << r;
    // The 7 skips the tab, "ZH:Z:" and the letter A. If the tag is the last on the line the search
    // gives npos, and substr cuts the oversized count at the end of the text.
    const std::string zh = r.substr(z + 7, r.find_first_of("\t\n", z + 7) - z - 7);
    // The part from "_H" on names the haplotype within the window. A tag value that begins
    // A0_2000_H is thus reduced to 0_2000.
    const std::string window = zh.substr(0, zh.find("_H"));
    std::vector<std::string> f;
    std::istringstream in(r);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    // Fields 2 and 9, counted from 0, are the contig and the bases of a SAM line. Appending keeps
    // the order of the BAM, which the length list of the table must follow.
    byWindow[f[2] + ":" + window].push_back(f[9].size());
  }
  size_t total = 0;
  for (const std::string& l : lines(file("hap.bed"))) {
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    // The columns are contig, start, end, number of haplotypes and their lengths joined by commas.
    ASSERT_EQ(f.size(), 5u) << l;
    // Indexing the map makes an empty list for a window without records, so such a row passes here
    // just when its fourth column is 0.
    const auto& got = byWindow[f[0] + ":" + f[1] + "_" + f[2]];
    ASSERT_EQ(std::to_string(got.size()), f[3]) << l;
    std::string lens;
    // Lengths 1990 and 2001 become "1990,2001", with a comma before every entry but the first.
    for (size_t i = 0; i < got.size(); ++i) lens += (i ? "," : "") + std::to_string(got[i]);
    EXPECT_EQ(lens, f[4]) << l;
    total += got.size();
  }
  // The loop goes from table to BAM. This sum covers the other direction: a record whose window
  // has no row is never added, and the total falls short of the record count.
  EXPECT_EQ(total, recs.size());
}

// The format is checked first: header lines, index, reference bases and unique positions. After
// that the calls of both assemblers are scored against the planted variants.
TEST_F(HybridStage1Run, HaplotypeVcfIsSoundAndAccurate) {
  // Viewing the whole file makes bcftools parse every record, so a broken one gives a non-zero
  // status.
  ASSERT_EQ(sh("bcftools view hap.vcf.gz > /dev/null"), 0);
  // Our own header text (bcftools rewrites the PASS line).
  const std::string header = out("bgzip -dc hap.vcf.gz | grep '^#'");
  EXPECT_NE(header.find("##reference=file://ref.fa"), std::string::npos);
  EXPECT_NE(header.find("##PelmorixCommandLine.HybridStage1=<ID=HybridStage1"), std::string::npos);
  EXPECT_NE(header.find("##FORMAT=<ID=GT"), std::string::npos);
  EXPECT_NE(header.find("##FILTER=<ID=PASS,Description=\"Site contains at least one allele that passes filters\">"),
            std::string::npos);
  // HAP is the one sample column, hence the line break straight after it.
  EXPECT_NE(header.find("\tFORMAT\tHAP\n"), std::string::npos);
  // A region query works through the index beside the VCF, so an answer shows that the index
  // exists and points at records.
  EXPECT_FALSE(out("tabix hap.vcf.gz chrA:2000-20000").empty());
  int status = 0;
  // With --check-ref e, bcftools stops when a REF allele differs from the FASTA. The order of the
  // two redirections matters: standard error goes to the captured output first, and only then is
  // standard output thrown away.
  const std::string norm = out("bcftools norm --check-ref e -f ref.fa hap.vcf.gz 2>&1 >/dev/null", &status);
  EXPECT_EQ(status, 0) << norm;
  const std::vector<std::string> pos = lines(out("bcftools query -f '%CHROM:%POS\\n' hap.vcf.gz"));
  // A set drops repeated entries, so equal sizes mean that no position has two records.
  EXPECT_EQ(std::set<std::string>(pos.begin(), pos.end()).size(), pos.size());
  // Against the truth, 5 kb away from the insertion, for both assemblers.
  for (const std::string vcf : {"hap.vcf.gz", "m1.vcf.gz"}) {
    SCOPED_TRACE(vcf);
    // Away from the insertion and the 10 kb duplication.
    const Score sc = score(vcf, "-r chrA:1-16000,chrB:1-" + std::to_string(kXDupCopy));
    // Slot 0 of the score is for SNVs and slot 1 for indels, as the traces of the next test label
    // them. These floors end the test before any ratio is judged on too few variants.
    ASSERT_GT(sc.nt[0], 30);
    ASSERT_GT(sc.nt[1], 5);
    EXPECT_GE(sc.recall(0), 0.95) << sc.text(0);
    EXPECT_GE(sc.precision(0), 0.95) << sc.text(0);
    EXPECT_GE(sc.recall(1), 0.80) << sc.text(1);
    EXPECT_GE(sc.precision(1), 0.85) << sc.text(1);
    // The cast avoids integer division, and max() keeps the divisor at 1 or more when nothing
    // matched. With tp[0] = 40, a gtOk of 37 gives 0.925 and passes, while 35 gives 0.875 and
    // fails.
    EXPECT_GE(double(sc.gtOk) / std::max(sc.tp[0], 1), 0.90) << sc.gtOk << "/" << sc.tp[0];
  }
}

// The planted copies are cut out of deep.bed, and the rest goes to free.bed. bcftools and both
// assemblers are then scored over these same regions, which makes their F1 values comparable.
TEST_F(HybridStage1Run, DefaultWindowsCallAsWellAsBcftools) {
  // At the default windows, where the long-read depth is 10 or more, away
  // from the planted copies (reads of 2-4 kb place their alleles in either
  // copy): both assemblers against the truth and beside bcftools' long-read
  // calls, indels up to 20 bases.
  std::string bed;
  for (const std::string& l : lines(file("deep.bed"))) {
    std::istringstream in(l);
    std::string c;
    int s = 0, e = 0;
    in >> c >> s >> e;
    for (const Copy& k : kCopies)  // the copies are apart and in order
      if (c == k.contig && k.start < e && s < k.end) {
        // The stretch before the copy is kept. An interval 0-10000 with a copy at 3000-6000 writes
        // 0-3000 here, then goes on from 6000, and the rest, 6000-10000, is written after the
        // loop.
        if (s < k.start) bed += c + "\t" + std::to_string(s) + "\t" + std::to_string(k.start) + "\n";
        s = std::max(s, k.end);
      }
    // When a copy reaches to the end of the interval or past it, s is no longer below e and no
    // empty or reversed row is written.
    if (s < e) bed += c + "\t" + std::to_string(s) + "\t" + std::to_string(e) + "\n";
  }
  testutil::write_file(dir->file("free.bed"), bed);
  const Score bcf = score("bcf.vcf.gz", "-T free.bed", 20);
  ASSERT_GT(bcf.nt[0], 20);
  ASSERT_GT(bcf.nt[1], 5);
  for (const std::string vcf : {"d0.vcf.gz", "d1.vcf.gz"}) {
    SCOPED_TRACE(vcf);
    const Score sc = score(vcf, "-T free.bed", 20);
    for (int k : {0, 1}) {
      SCOPED_TRACE(k == 0 ? "SNVs" : "indels");
      EXPECT_GE(sc.f1(k), k == 0 ? 0.97 : 0.93) << sc.text(k);
      // Two bars apply together. If bcftools reaches 0.98 on indels, the assembler needs 0.96,
      // although the fixed bar is 0.93.
      EXPECT_GE(sc.f1(k), bcf.f1(k) - 0.02) << sc.text(k) << "; bcftools " << bcf.text(k);
    }
    EXPECT_GE(double(sc.gtOk) / std::max(sc.tp[0], 1), 0.90) << sc.gtOk << "/" << sc.tp[0];
  }
}

// The script builds each truth haplotype by putting variants into the window's reference from
// right to left, so an indel can't shift the offsets of those still to come. A window with two
// equal haplotypes has a truth set of one sequence. Windows where a variant reaches past the end
// are left out, as the haplotype would be cut inside it.
TEST_F(HybridStage1Run, HaplotypesEqualTheTruth) {
  // Per window with long-read depth >= 10 all along, away from the
  // insertion and the duplication: the window's haplotype records equal the
  // two truth haplotypes of the window (phased truth applied to the
  // reference), compared as sets; at 2 kb windows and, by both assemblers,
  // at the default ones.
  const std::string script = R"PY(
import sys, pysam, subprocess
NAME, INS = sys.argv[1], int(sys.argv[2])
DUPS = [(c, int(a), int(b)) for c, a, b in (x.split(':') for x in sys.argv[3:])]
fa = pysam.FastaFile('ref.fa')
depth = {}
for line in subprocess.run(['samtools', 'depth', '-a', '-J', 'lr.bam'], capture_output=True, text=True).stdout.splitlines():
    c, p, d = line.split('\t')
    depth.setdefault(c, {})[int(p) - 1] = int(d)
vars = [(r.chrom, r.pos - 1, r.ref, r.alts[0], r.samples[0]['GT']) for r in pysam.VariantFile('truth.vcf.gz')]
haps = {}
for r in pysam.AlignmentFile(NAME + '.bam'):
    haps.setdefault((r.reference_name, r.get_tag('ZH').split('_H')[0]), set()).add(r.query_sequence)
good = total = 0
for line in open(NAME + '.bed'):
    c, s, e = line.split('\t')[:3]
    s, e = int(s), int(e)
    if (c == 'chrA' and (abs(s - INS) < 5000 or abs(e - INS) < 5000)) or any(c == d and s < b and a < e for d, a, b in DUPS):
        continue
    if min(depth.get(c, {}).get(p, 0) for p in range(s, e)) < 10:
        continue
    inside = [v for v in vars if v[0] == c and s <= v[1] < e]
    if any(v[1] + len(v[2]) > e for v in inside):
        continue
    truth = set()
    for k in (0, 1):
        seq = fa.fetch(c, s, e)
        for v in sorted(inside, key=lambda v: -v[1]):
            if v[4][k] == 1:
                seq = seq[:v[1] - s] + v[3] + seq[v[1] - s + len(v[2]):]
        truth.add(seq)
    total += 1
    got = haps.get((c, 'A%d_%d' % (s, e)), set())
    if got == truth:
        good += 1
    else:
        print('window', c, s, e, len(got), len(truth))
print(good, total)
)PY";
  testutil::write_file(dir->file("truthhaps.py"), script);
  for (const char* name : {"hap", "d0", "d1"}) {
    SCOPED_TRACE(name);
    int status = 0;
    // copyWords() is not quoted here, so the shell passes each contig:start:end word as an
    // argument of its own, and the script takes them all from the third on.
    const std::string res = out(std::string(testutil::test_python()) + " truthhaps.py " + name + " " +
                                    std::to_string(kInsPos) + " " + copyWords(),
                                &status);
    ASSERT_EQ(status, 0) << res;
    // Windows that differ are printed before the summary, so again the last line alone holds the
    // two numbers.
    std::istringstream in(res.substr(res.rfind('\n', res.size() - 2) + 1));
    int good = 0, total = 0;
    in >> good >> total;
    // Few windows of 5 kb lie away from the insertion and the copies.
    ASSERT_GE(total, std::string(name) == "hap" ? 5 : 1) << res;
    // The floor on total rules out a division by zero. At 5 windows all must agree, since 4 of 5
    // is 0.80; at 10 windows one may differ.
    EXPECT_GE(double(good) / total, 0.90) << res;
  }
}

TEST_F(HybridStage1Run, SameOutputsForAnyThreadsAndShards) {
  // Each %s stands for a tag that is put into every output name, so the runs don't overwrite each
  // other or the fixture's files.
  const std::string common = "-r ref.fa -i lr.bam --algo HybridStage1" + kWindows + " --fa_file u%s.fa --bed_file u%s.bed "
                             "--hap_bam hap%s.bam --hap_bed hap%s.bed --hap_vcf hap%s.vcf.gz pieces%s.fq";
  // Replaces %s until none is left, which ends because the tags hold no %s themselves. Tag 1 gives
  // u1.fa, u1.bed, hap1.bam and so on up to pieces1.fq.
  auto args = [&](const std::string& tag) {
    std::string s = common;
    for (size_t p; (p = s.find("%s")) != std::string::npos;) s.replace(p, 2, tag);
    return s;
  };
  ASSERT_EQ(runDriver(dir->path(), "-t 1 " + args("1")).status, 0);
  const Outcome many = runDriver(dir->path(), "-t 3 --traverse_param 3000/1000 " + args("s"));
  ASSERT_EQ(many.status, 0) << many.err;
  // Text outputs are compared byte for byte. The BAM and the VCF are compared by their records,
  // since a header can hold the command line, and that differs between the runs.
  for (const std::string& t : {std::string("1"), std::string("s")}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(file("pieces" + t + ".fq"), file("pieces.fq"));
    EXPECT_EQ(file("u" + t + ".fa"), file("u.fa"));
    EXPECT_EQ(file("u" + t + ".bed"), file("u.bed"));
    EXPECT_EQ(file("hap" + t + ".bed"), file("hap.bed"));
    EXPECT_EQ(out("samtools view hap" + t + ".bam"), out("samtools view hap.bam"));
    EXPECT_EQ(out("bcftools view -H hap" + t + ".vcf.gz"), out("bcftools view -H hap.vcf.gz"));
  }
  // Many shards lose no haplotype record: each hap.bed haplotype has one.
  int n = 0;
  // The nested searches find the third tab, and stoi reads the number after it and stops at the
  // next tab. A row chrA, 0, 2000, 2, "1990,2001" adds 2.
  for (const std::string& l : lines(file("haps.bed"))) n += std::stoi(l.substr(l.find('\t', l.find('\t', l.find('\t') + 1) + 1) + 1));
  EXPECT_EQ(std::to_string(n) + "\n", out("samtools view -c haps.bam"));
}

// With --cut_indel 1 the FASTA holds the sequence to be cut, and the pieces must be exact slices
// of it. The test therefore rebuilds that sequence from its wrapped lines and checks each piece by
// its offsets.
TEST_F(HybridStage1Run, InsertionModeCutsTheLongInsertion) {
  const Outcome o = runDriver(dir->path(),
                              "-r ref.fa -i lr.bam -t 2 --algo HybridStage1 --cut_indel 1 --fa_file i.fa "
                              "--bed_file i.bed ins.fq");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string fa = file("i.fa");
  // rfind with position 0 tests for a prefix without searching further into the text.
  ASSERT_EQ(fa.rfind(">chrA:1-" + std::to_string(kLenA) + "_INS\tLN:", 0), 0u) << fa.substr(0, 200);
  const int L = std::stoi(fa.substr(fa.find("LN:") + 3));
  // All lines of bases are joined, so a second record in the FASTA would make the length differ
  // from the LN of the first.
  std::string seq;
  for (const std::string& l : lines(fa))
    if (l[0] != '>') {
      EXPECT_LE(l.size(), 70u);
      seq += l;
    }
  EXPECT_EQ(int(seq.size()), L);
  // The sequence ends in 70 N, and the length in the header counts them.
  EXPECT_EQ(seq.substr(seq.size() - 70), std::string(70, 'N'));
  EXPECT_GT(L, kInsLen);
  // The row starts at 1 and has a tab before the line break; comparing the whole file also rules
  // out a second row.
  EXPECT_EQ(file("i.bed"), "chrA:1-" + std::to_string(kLenA) + "_INS\t1\t" + std::to_string(L) + "\t\n");
  int pieces = 0;
  const std::vector<std::string> fq = lines(file("ins.fq"));
  for (size_t i = 0; i + 3 < fq.size(); i += 4) {
    const std::string& n = fq[i];
    const std::string prefix = "@chrA:1-" + std::to_string(kLenA) + "_INS_off_";
    ASSERT_EQ(n.rfind(prefix, 0), 0u) << n;
    int s = 0, e = 0, a = 0, b = 0;
    // sscanf gives 4 only if the text between the numbers matches too. The contig part is built
    // from kLenA, so its digits are matched as literals and not read as values.
    ASSERT_EQ(sscanf(n.c_str() + prefix.size(), ("%d_%d_chrA:1-" + std::to_string(kLenA) + "_INS:%d-%d").c_str(), &s, &e, &a, &b), 4) << n;
    // The origin is counted on the inserted sequence itself: the slice [0, 150) is named 1-150.
    EXPECT_EQ(a, s + 1);
    EXPECT_EQ(b, e);
    EXPECT_EQ(fq[i + 1], seq.substr(size_t(s), size_t(e - s))) << n;
    EXPECT_EQ(fq[i + 3], std::string(size_t(e - s), ']'));
    ++pieces;
  }
  EXPECT_GT(pieces, 10);
}

// Checks the output name "-" first, then how options stored in a bundle combine with those on the
// command line.
TEST_F(HybridStage1Run, StandardOutputAndBundles) {
  const Outcome o =
      runDriver(dir->path(), "-r ref.fa -i lr.bam -t 2 --interval chrB --algo HybridStage1" + kWindows + " -");
  ASSERT_EQ(o.status, 0) << o.err;
  // The first bytes of standard output must be a piece name, so nothing else may be printed there
  // before the FASTQ.
  EXPECT_EQ(o.out.rfind("@HAP_chrB:0-2000_", 0), 0u) << o.out.substr(0, 100);
  EXPECT_FALSE(testutil::file_exists(dir->file("-")));
  // Bundles: stored tuning options apply and the command line overrides them;
  // a stored output path is refused.
  const std::string env = germlinemodel::make_keys(dir->path());
  ASSERT_FALSE(env.empty());
  ASSERT_TRUE(germlinemodel::seal(dir->file("cut.bundle"),
                                  nlohmann::json{{"algo_name", "HybridStage1"}, {"algo_param", "--cut_len 100"}}));
  ASSERT_TRUE(germlinemodel::seal(dir->file("bam.bundle"),
                                  nlohmann::json{{"algo_name", "HybridStage1"}, {"algo_param", "--hap_bam x.bam"}}));
  const std::string run =
      "-r ref.fa -i lr.bam -t 2 --interval chrB:1-4000 --algo HybridStage1" + kWindows + " --model cut.bundle ";
  // The same run twice: the first takes the cut length of 100 from the bundle, the second gives
  // 150 on the command line and must win.
  ASSERT_EQ(runDriver(dir->path(), run + "b100.fq", env).status, 0);
  ASSERT_EQ(runDriver(dir->path(), run + "--cut_len 150 b150.fq", env).status, 0);
  // The second line of a FASTQ record holds the bases, so its size is the cut length that was in
  // force.
  const std::string p100 = lines(file("b100.fq")).at(1), p150 = lines(file("b150.fq")).at(1);
  EXPECT_EQ(p100.size(), 100u);
  EXPECT_EQ(p150.size(), 150u);
  const Outcome bad =
      runDriver(dir->path(), "-r ref.fa -i lr.bam --algo HybridStage1 --model bam.bundle x.fq", env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("HybridStage1: Incompatible model file bam.bundle"), std::string::npos) << bad.err;
  // Neither the output named on the command line nor the path stored in the bundle may have been
  // created.
  EXPECT_FALSE(testutil::file_exists(dir->file("x.fq")));
  EXPECT_FALSE(testutil::file_exists(dir->file("x.bam")));
}

// All cases share one directory, and its listing is compared after every run. A file left behind
// therefore fails in the case that made it, and the message is looked for inside the error text.
TEST_F(HybridStage1Run, ErrorsLeaveNothingBehind) {
  struct Case {
    std::string args, message;
  } cases[] = {
      {"-r ref.fa -i lr.bam --algo HybridStage1", "HybridStage1: missing output file"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 o.fq p.fq", "HybridStage1: extra argument after output"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --bed_file o.bed o.fq", "HybridStage1: missing fa file"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --fa_file o.fa o.fq", "HybridStage1: missing bed file"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --hap_bam o.bam o.fq", "HybridStage1: missing hapbed file"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --hap_bed o.bed o.fq", "HybridStage1: missing hapbam file"},
      {"-r ref.fa --algo HybridStage1 o.fq", "HybridStage1: Missing bam input"},
      {"-i lr.bam --algo HybridStage1 o.fq", "HybridStage1: Missing reference"},
      {"--algo HybridStage1 o.fq", "HybridStage1: Missing reference and bam input"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --no_such 1 o.fq", "HybridStage1: unknown option"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --split_size 200 o.fq",
       "HybridStage1: split_overlap must be smaller than split_size"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --cut_step 0 o.fq", "HybridStage1: invalid cut_step 0"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --cut_len -5 o.fq", "HybridStage1: invalid cut_len -5"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --cut_indel 1 o.fq", "HybridStage1: missing fa file"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --cut_indel 1 --fa_file o.fa o.fq", "HybridStage1: missing bed file"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --ploidy 0 o.fq", "HybridStage1: invalid ploidy 0"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --assemble_mode 2 o.fq", "HybridStage1: invalid assemble_mode 2"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --cut_len 1x o.fq", "HybridStage1: invalid value 1x for cut_len"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --split_size 99999999999 o.fq",
       "HybridStage1: invalid value 99999999999 for split_size"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --error_free_kmer_share 1 o.fq",
       "HybridStage1: invalid value 1 for error_free_kmer_share"},
      {"-r ref.fa -i lr.bam --algo HybridStage1 --error_free_kmer_share -0.1 o.fq",
       "HybridStage1: invalid value -0.1 for error_free_kmer_share"},
  };
  // A directory of its own with links to the inputs makes the expected listing short and exact,
  // which the crowded fixture directory would not allow.
  testutil::TempDir work;
  sh("ln -sf '" + dir->path() + "/ref.fa' '" + dir->path() + "/ref.fa.fai' '" + dir->path() + "/lr.bam' '" +
     dir->path() + "/lr.bam.bai' '" + work.path() + "/'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runDriver(work.path(), c.args);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(testutil::list_dir(work.path()),
              (std::vector<std::string>{"lr.bam", "lr.bam.bai", "ref.fa", "ref.fa.fai", "stderr.txt"}));
  }
  // An output in a missing directory: refused before any engine runs.
  const Outcome o = runDriver(work.path(), "-r ref.fa -i lr.bam --algo HybridStage1 --hap_bam h.bam --hap_bed "
                                           "no/such/h.bed o.fq");
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("HybridStage1: Cannot open file no/such/h.bed, No such file or directory"), std::string::npos)
      << o.err;
  // h.bam and o.fq must be absent as well, although only the path of the BED can't be opened.
  EXPECT_EQ(testutil::list_dir(work.path()),
            (std::vector<std::string>{"lr.bam", "lr.bam.bai", "ref.fa", "ref.fa.fai", "stderr.txt"}));
}

// The help text goes to standard error. The usage must match to the character, with the line
// continuation and the blank line before the options heading.
TEST_F(HybridStage1Run, HelpListsNoOptions) {
  const Outcome o = runDriver(dir->path(), "--help algo HybridStage1");
  EXPECT_NE(o.err.find("Usage for HybridStage1:\n  driver -i input.bam [driver_options] \\\n         --algo "
                       "HybridStage1 [algo_options] output.bam\n\nOptions for HybridStage1:\n"),
            std::string::npos)
      << o.err;
  const Outcome list = runDriver(dir->path(), "--help algo");
  EXPECT_NE(list.err.find("HybridStage1"), std::string::npos);
}

}  // namespace
