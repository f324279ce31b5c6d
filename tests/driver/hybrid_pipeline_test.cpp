// The hybrid pipeline end to end on the hybrid set (hybrid_stage1_set.h):
// stage 1, bwa mem of its pieces and stage 2 (the shared fixture), then
// short read pairs simulated here from the set's phased haplotypes (30x,
// 0.1% substitutions), aligned by bwa mem and merged with the long reads and
// stage 2's outputs, and stage 3 over the merge. samtools judges the output;
// each read's name holds its true origin.
#include <cmath>

#include "driver/hybrid_stage1_set.h"
#include "support/germline_sim.h"

namespace {

using stage3text::counter;
using stage3text::finalLine;
using namespace stage1set;

constexpr int kReadLen = 100;
// The set's substitution rate of the short reads: with the exact matching of
// stage 3, reads that carry an error stay where bwa put them.
constexpr unsigned kErrorPerMille = 1;

class HybridPipeline : public HybridStage2Run {
 protected:
  static void SetUpTestSuite() {
    HybridStage2Run::SetUpTestSuite();
    if (!missing.empty() || !ready) return;
    ready = makeShort();
    for (const char* f : {"sr.bam", "sr.bam.bai", "s3in.bam", "s3in.bam.bai"})
      ready = ready && testutil::run("ln -sf '" + kData + "/" + f + "' '" + dir->file(f) + "'") == 0;
    if (ready) {
      s3 = runDriver(dir->path(), "-r ref.fa -i s3in.bam -t 8 --algo HybridStage3 out.bam");
      ready = s3.status == 0;
      if (!ready) fprintf(stderr, "%s", s3.err.c_str());
      // The sorted output the checks below read.
      ready = ready && sh("samtools sort -o sorted.bam out.bam 2>/dev/null && samtools index sorted.bam") == 0;
    }
  }
  static std::map<std::string, std::string> readFasta(const std::string& path) {
    std::map<std::string, std::string> m;
    std::istringstream in(testutil::read_file(path));
    std::string name;
    for (std::string l; std::getline(in, l);) {
      if (l.empty()) continue;
      if (l[0] == '>') name = l.substr(1, l.find_first_of(" \t") - 1);
      else m[name] += l;
    }
    return m;
  }
  // Haplotype hp (1 or 2) of contig c from the truth, and for each of its
  // bases the reference position and whether it belongs to an allele inside
  // a duplication copy (a copy-private allele).
  static std::string haplotype(const std::string& ref, const std::string& c, int hp, std::vector<int>& toRef,
                               std::vector<char>& priv) {
    const std::string text =
        testutil::run_output("bcftools query -r " + c + " -f '%POS\\t%REF\\t%ALT\\t[%GT]\\n' '" + kData + "/truth.vcf.gz'");
    std::string h;
    toRef.clear();
    priv.clear();
    int at = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::istringstream f(l);
      int pos;
      std::string r, a, gt;
      f >> pos >> r >> a >> gt;
      if (gt.size() < 3 || gt[size_t(hp == 1 ? 0 : 2)] != '1') continue;
      for (; at < pos - 1; ++at) {
        h += ref[size_t(at)];
        toRef.push_back(at);
        priv.push_back(0);
      }
      for (size_t k = 0; k < a.size(); ++k) {
        h += a[k];
        toRef.push_back(at + int(std::min(k, r.size() - 1)));
        priv.push_back(inCopy(c, at) ? 1 : 0);
      }
      at += int(r.size());
    }
    for (; at < int(ref.size()); ++at) {
      h += ref[size_t(at)];
      toRef.push_back(at);
      priv.push_back(0);
    }
    return h;
  }
  static bool makeShort() {
    hybridsim::DirLock lock(kData);
    if (!lock.ok()) return false;
    const std::string recipe = testutil::read_file(kData + "/done2") + "short pairs 30x v2\n";
    if (testutil::file_exists(kData + "/done3") && testutil::read_file(kData + "/done3") == recipe) return true;
    const std::map<std::string, std::string> ref = readFasta(kData + "/ref.fa");
    std::mt19937 rng(313);
    std::string fq1, fq2;
    int serial = 0;
    for (const auto& [c, seq] : ref)
      for (int hp = 1; hp <= 2; ++hp) {
        std::vector<int> toRef;
        std::vector<char> priv;
        const std::string h = haplotype(seq, c, hp, toRef, priv);
        auto carries = [&](int from) {
          return std::any_of(priv.begin() + from, priv.begin() + from + kReadLen, [](char x) { return x != 0; }) ? '1'
                                                                                                            : '0';
        };
        std::normal_distribution<double> insert(350, 30);
        for (size_t n = 0; n < h.size() * 15 / (2 * kReadLen); ++n) {
          const int len = std::clamp(int(std::lround(insert(rng))), 2 * kReadLen, 500);
          const int s = int(rng() % (h.size() - size_t(len)));
          std::string a = h.substr(size_t(s), kReadLen), b = revcomp(h.substr(size_t(s + len - kReadLen), kReadLen));
          int oa = toRef[size_t(s)], ob = toRef[size_t(s + len - kReadLen)];
          char pa = carries(s), pb = carries(s + len - kReadLen);
          if (rng() % 2) {
            std::swap(a, b);
            std::swap(oa, ob);
            std::swap(pa, pb);
          }
          for (std::string* r : {&a, &b})
            for (char& x : *r)
              if (rng() % 1000 < kErrorPerMille) x = x == 'A' ? 'C' : 'A';
          const std::string name = "p" + std::to_string(serial++) + ":" + c + ":" + std::to_string(oa) + ":" +
                                   std::to_string(ob) + ":" + pa + pb;
          fq1 += "@" + name + "\n" + a + "\n+\n" + std::string(kReadLen, 'I') + "\n";
          fq2 += "@" + name + "\n" + b + "\n+\n" + std::string(kReadLen, 'I') + "\n";
        }
      }
    testutil::write_file(kData + "/sr1.fq", fq1);
    testutil::write_file(kData + "/sr2.fq", fq2);
    if (testutil::run("cd '" + kData + "' && bwa mem -t 4 -R '@RG\\tID:sr\\tSM:s1' ref.fa sr1.fq sr2.fq 2>/dev/null | "
                      "samtools sort -o sr.bam - 2>/dev/null && samtools index sr.bam && samtools merge -f -o s3in.bam "
                      "sr.bam lr.bam alt.bam un.bam 2>/dev/null && samtools index s3in.bam && rm -f sr1.fq sr2.fq") != 0)
      return false;
    testutil::write_file(kData + "/done3", recipe);
    return true;
  }
  // Short primary records with coordinates of the input.
  static uint64_t inputShort() {
    return std::stoull(out("samtools view -F 0xF00 -r sr s3in.bam | awk '$3 != \"*\"' | wc -l"));
  }
  static void checkConservation(const std::string& bam, const std::string& err) {
    const std::string fin = finalLine(err);
    ASSERT_FALSE(fin.empty()) << err;
    const uint64_t n = std::stoull(out("samtools view -c " + bam));
    EXPECT_EQ(n, inputShort() - counter(fin, "unmap_cnt") - counter(fin, "unpaired reads")) << fin;
    EXPECT_EQ(out("samtools view " + bam + " | awk '{print $1, int($2 / 64) % 4}' | sort | uniq -d | wc -l"), "0\n");
  }

  static inline Outcome s3;
};

TEST_F(HybridPipeline, OutputFormatAndContent) {
  EXPECT_FALSE(finalLine(s3.err).empty()) << s3.err;
  ASSERT_EQ(sh("samtools quickcheck out.bam"), 0);
  const std::string h = out("samtools view -H out.bam");
  EXPECT_NE(h.find("@HD\tVN:1.5\tSO:unsorted"), std::string::npos);
  EXPECT_NE(h.find("@PG\tID:pelmorix-HybridStage3"), std::string::npos);
  EXPECT_EQ(out("samtools view -c -r lr out.bam"), "0\n");
  EXPECT_EQ(out("samtools view -c -f 0xF00 out.bam"), "0\n");
  EXPECT_EQ(out("samtools view out.bam | grep -c -e '\tZT:Z:' -e '\tXT:Z:' -e '\tYC:Z:' || true"), "0\n");
  checkConservation("out.bam", s3.err);
  // SA exactly where the input had it, unchanged.
  EXPECT_EQ(out("samtools view out.bam | grep -o 'SA:Z:[^\t]*' | sort | md5sum"),
            out("samtools view -F 0xF04 -r sr s3in.bam | grep -o 'SA:Z:[^\t]*' | sort | md5sum"));
}

TEST_F(HybridPipeline, MovedReadsAndMates) {
  // Moved reads carry XR and neither NM nor MD; mates agree.
  EXPECT_EQ(out("samtools view out.bam | grep '\tXR:Z:' | grep -c -e '\tNM:i:' -e '\tMD:Z:' || true"), "0\n");
  const std::string bad = out(
      "samtools sort -n -O SAM sorted.bam 2>/dev/null | grep -v '^@' | awk '"
      "{ n = $1; f = $2; if (n == pn) { if ($8 != pp || pm != $4 || $9 != -pt || "
      "int(f / 32) % 2 != int(pf / 16) % 2 || int(pf / 32) % 2 != int(f / 16) % 2) bad++ } "
      "pn = n; pf = f; pp = $4; pm = $8; pt = $9 } END { print bad + 0 }'");
  EXPECT_EQ(bad, "0\n");
}

TEST_F(HybridPipeline, RelocationAgainstTheOrigins) {
  // name = p<serial>:<contig>:<origin of mate 1>:<origin of mate 2>:<c1><c2>,
  // c = 1 when the mate carries a copy-private allele. Far reads start at
  // least 500 bases from every copy and 5 kb from the insertion.
  const std::string script =
      "function field(n, i,   a) { split(n, a, \":\"); return a[i] } "
      "function origin(n, f) { return (int(f / 64) % 2) ? field(n, 3) : field(n, 4) } "
      "function carries(n, f) { return substr(field(n, 5), (int(f / 64) % 2) ? 1 : 2, 1) == \"1\" } "
      "function inCopy(c, p,   i, x) { for (i in cps) { split(cps[i], x, \":\"); if (c == x[1] && p >= x[2] && p < x[3]) "
      "  return 1 } return 0 } "
      "function isFar(c, o,   i, x) { if (c == \"chrA\" && o > ins - 5000 && o < ins + 5000) return 0; "
      "  for (i in cps) { split(cps[i], x, \":\"); if (c == x[1] && o > x[2] - 600 && o < x[3] + 500) return 0 } return 1 } "
      "FNR == NR { k = $1 \"/\" int($2 / 64) % 4; bc[k] = $3; bp[k] = $4 - 1; next } "
      "{ k = $1 \"/\" int($2 / 64) % 4; o = origin($1, $2); c = field($1, 2); "
      "  wasRight = bc[k] == c && (bp[k] - o < 6 && o - bp[k] < 6); isRight = $3 == c && ($4 - 1 - o < 6 && o - $4 + 1 < 6); "
      "  moved = bc[k] != $3 || bp[k] != $4 - 1; "
      "  if (wasRight) { right++; if (!isRight) lost++ } "
      "  if (!wasRight && carries($1, $2) && inCopy(bc[k], bp[k])) { wrong++; if (isRight) fixed++ } "
      "  if (isFar(c, o)) { far++; if (moved) farMoved++ } "
      "  if (moved) { mv++; if (isRight) mvRight++ } } "
      "END { print right + 0, lost + 0, wrong + 0, fixed + 0, far + 0, farMoved + 0, mv + 0, mvRight + 0 }";
  const std::string o =
      out("samtools view -F 0xF04 -r sr s3in.bam > in.sam && samtools view out.bam > out.sam && awk -v d='" + copyWords() +
          "' -v ins=" + std::to_string(kInsPos) + " 'BEGIN { split(d, cps, \" \") } " + script + "' in.sam out.sam");
  std::istringstream in(o);
  uint64_t right = 0, lost = 0, wrong = 0, fixed = 0, far = 0, farMoved = 0, mv = 0, mvRight = 0;
  in >> right >> lost >> wrong >> fixed >> far >> farMoved >> mv >> mvRight;
  SCOPED_TRACE(o + finalLine(s3.err));
  ASSERT_GT(right, 1000u);
  EXPECT_LT(double(lost), 0.01 * double(right));
  ASSERT_GT(far, 1000u);
  EXPECT_LT(double(farMoved), 0.001 * double(far));
  // Reads over a copy-private allele that bwa put on another copy (the 10 kb
  // copies differ by about two bases a kb, so such a read often matches both
  // copies equally): at least half come home.
  ASSERT_GE(wrong, 20u);
  EXPECT_GE(2 * fixed, wrong);
  // Moves happen, and each one ends within 5 bases of the read's origin.
  EXPECT_GE(mv, 20u);
  EXPECT_GE(double(mvRight), 0.95 * double(mv));
  RecordProperty("misplaced_copy_reads", int(wrong));
  RecordProperty("relocated", int(fixed));
  RecordProperty("counts", "right " + std::to_string(right) + " lost " + std::to_string(lost) + " far " +
                               std::to_string(far) + " far moved " + std::to_string(farMoved) + " moved " +
                               std::to_string(mv) + " moved right " + std::to_string(mvRight));
}

TEST_F(HybridPipeline, StageTwoChecksTheMovedReads) {
  // Mode 5 moves the alternate records back to their origin; mode 6 then
  // judges every read with "XR" against them and the haplotype records.
  ASSERT_EQ(runDriver(dir->path(), "-r ref.fa -i alt.bam -t 3 --algo HybridStage2 --mode 5 --reorg_bam reorg.bam")
                .status,
            0);
  ASSERT_EQ(sh("samtools sort -o reorg.s.bam reorg.bam 2>/dev/null && samtools merge -f -o chk.bam sorted.bam hap.bam "
               "reorg.s.bam 2>/dev/null && samtools index chk.bam"),
            0);
  const Outcome o = runDriver(dir->path(), "-r ref.fa -i chk.bam -t 3 --algo HybridStage2 --mode 6");
  ASSERT_EQ(o.status, 0) << o.err;
  const int moved = std::stoi(out("samtools view out.bam | grep -c '\tXR:Z:' || true"));
  int lines = 0, verdicts = 0, matched = 0;
  std::istringstream in(o.err);
  for (std::string l; std::getline(in, l);) {
    const bool pair = l.rfind("Check Readpair ", 0) == 0, lone = l.rfind("Check Unparied Read ", 0) == 0;
    if (!pair && !lone) continue;
    ++lines;
    for (const char* v : {" MATCHED", " NOT_MATCH_FROM", " NOT_MATCH_HAP", " NOT_IN_REGION"})
      for (size_t p = l.find(v); p != std::string::npos; p = l.find(v, p + 1)) {
        ++verdicts;
        matched += std::string(v) == " MATCHED";
      }
  }
  ASSERT_GE(moved, 20);
  EXPECT_EQ(verdicts, moved) << o.err.substr(0, 2000);
  EXPECT_LE(2 * lines, moved + lines);  // at most two verdicts per line
  EXPECT_GE(double(matched), 0.7 * moved);
  RecordProperty("matched", std::to_string(matched) + " of " + std::to_string(moved));
}

TEST_F(HybridPipeline, StageTwoMode4MarksWhereShortReadsLoseMappingQuality) {
  // Mode 4 over the short reads and the long reads (LR:1) together. The
  // stretches inside the copies where most short reads have mapping quality
  // below 10 are marked; elsewhere almost nothing is.
  ASSERT_EQ(sh("samtools merge -f -o m4in.bam sr.bam lr.bam 2>/dev/null && samtools index m4in.bam"), 0);
  const Outcome o = runDriver(dir->path(), "-r ref.fa -i m4in.bam -t 3 --algo HybridStage2 --mode 4 --all_bed m4.bed");
  ASSERT_EQ(o.status, 0) << o.err;
  testutil::write_file(dir->file("copies.bed"), copyBed());
  // Positions with short-read depth >= 10 where fewer than half of the
  // reads have mapping quality 10 or more, as BED.
  ASSERT_EQ(sh("samtools view -b -r sr -o sr.only.bam m4in.bam && samtools index sr.only.bam && "
               "samtools depth -a sr.only.bam > d0.txt && samtools depth -a -Q 10 sr.only.bam > d10.txt && "
               "paste d0.txt d10.txt | "
               "awk '$3 >= 10 && 2 * $6 < $3 {print $1 \"\\t\" $2 - 1 \"\\t\" $2}' > lowq.pos.bed"),
            0);
  auto sum = [&](const std::string& cmd) { return std::stol(out(cmd + " | awk '{s += $3 - $2} END {print s + 0}'")); };
  const long low = sum("bedtools intersect -a lowq.pos.bed -b copies.bed -u");
  const long lowMarked = sum("bedtools intersect -a lowq.pos.bed -b copies.bed -u | bedtools intersect -a - -b m4.bed -u");
  const long outside = sum("sort -k1,1 -k2,2n m4.bed | bedtools subtract -a - -b copies.bed");
  SCOPED_TRACE("low-quality positions in the copies " + std::to_string(low) + ", marked " + std::to_string(lowMarked) +
               ", marked outside " + std::to_string(outside));
  RecordProperty("mode4", "low-quality positions in the copies " + std::to_string(low) + ", marked " +
                             std::to_string(lowMarked) + ", marked outside " + std::to_string(outside));
  ASSERT_GE(low, 1000);
  EXPECT_GE(double(lowMarked), 0.8 * double(low));
  EXPECT_LT(double(outside), 0.01 * double(kLenA + kLenB));
  // The same marks for any thread count.
  const Outcome one = runDriver(dir->path(), "-r ref.fa -i m4in.bam -t 1 --algo HybridStage2 --mode 4 --all_bed m4.1.bed");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(file("m4.1.bed"), file("m4.bed"));
}

TEST_F(HybridPipeline, DeterministicOverThreadsShardsAndBins) {
  const std::string base = out("samtools view out.bam | md5sum");
  const Outcome one = runDriver(dir->path(), "-r ref.fa -i s3in.bam -t 1 --algo HybridStage3 out1.bam");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(out("samtools view out1.bam | md5sum"), base);
  EXPECT_EQ(finalLine(one.err), finalLine(s3.err));
  const std::string byName = out("samtools sort -n -O SAM out.bam 2>/dev/null | grep -v '^@' | md5sum");
  for (const std::string args : {"-t 8 --traverse_param 20000/1000 --algo HybridStage3",
                                 "-t 8 --algo HybridStage3 --unpaired_bin_num 1"}) {
    SCOPED_TRACE(args);
    const Outcome o = runDriver(dir->path(), "-r ref.fa -i s3in.bam " + args + " out2.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    checkConservation("out2.bam", o.err);
    if (args.find("unpaired_bin_num") != std::string::npos) {
      EXPECT_EQ(out("samtools sort -n -O SAM out2.bam 2>/dev/null | grep -v '^@' | md5sum"), byName);
      EXPECT_EQ(finalLine(o.err), finalLine(s3.err));
    }
  }
}

TEST_F(HybridPipeline, IntervalsKeepReadsInside) {
  testutil::write_file(dir->file("part.bed"), "chrA\t4000\t9000\nchrB\t1000\t3000\n");
  const Outcome o =
      runDriver(dir->path(), "-r ref.fa -i s3in.bam -t 4 --interval part.bed --algo HybridStage3 outi.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(sh("samtools view outi.bam > outi.sam"), 0);
  // Every written read kept in place starts inside a run interval.
  EXPECT_EQ(out("grep -v '\tXR:Z:' outi.sam | awk '!(($3 == \"chrA\" && $4 > 4000 && $4 <= 9000) || "
                "($3 == \"chrB\" && $4 > 1000 && $4 <= 3000)) {bad++} END {print bad + 0}'"),
            "0\n");
  EXPECT_GT(std::stoi(out("wc -l < outi.sam")), 100);
}

// F1 of calls against the truth (both normalised), per kind, within regions
// (bcftools -r text, empty: all).
struct Scores {
  double snv = 0, indel = 0;
};
Scores judge(const std::string& dirPath, const std::string& calls, const std::string& regions) {
  auto sh = [&](const std::string& c) { return testutil::run_output("cd '" + dirPath + "' && " + c); };
  const std::string r = regions.empty() ? "" : " -r " + regions;
  sh("bcftools view" + r + " truth.vcf.gz | bcftools norm -f ref.fa -m -both -Ov -o t.norm.vcf 2>/dev/null");
  sh("bcftools sort -Oz -o c.sorted.vcf.gz " + calls + " 2>/dev/null && bcftools index -f -t c.sorted.vcf.gz && "
     "bcftools view" + r + " c.sorted.vcf.gz | bcftools norm -f ref.fa -m -both -Ov -o c.norm.vcf 2>/dev/null");
  std::istringstream fig(sh("python3 judge.py t.norm.vcf c.norm.vcf"));
  Scores s;
  for (int i = 0; i < 2; ++i) {
    std::string k;
    double recall = 0, precision = 0;
    int nt = 0, nc = 0;
    fig >> k >> recall >> precision >> nt >> nc;
    const double f1 = recall + precision > 0 ? 2 * recall * precision / (recall + precision) : 0;
    (k == "snv" ? s.snv : s.indel) = f1;
  }
  return s;
}

TEST_F(HybridPipeline, FinalCallsAgainstTheTruth) {
  testutil::write_file(dir->file("judge.py"), germlinesim::kJudge);
  ASSERT_EQ(sh("samtools merge -f -o final.bam sorted.bam lr.bam 2>/dev/null && samtools index final.bam && "
               "samtools merge -f -o alone.bam sr.bam lr.bam 2>/dev/null && samtools index alone.bam"),
            0);
  for (const char* which : {"final", "alone"}) {
    const Outcome o = runDriver(dir->path(), std::string("-r ref.fa -i ") + which + ".bam -t 4 --algo Ferrovar " +
                                                 which + ".vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  ASSERT_EQ(sh("bcftools mpileup -Ou -f ref.fa sr.bam 2>/dev/null | bcftools call -mv -Oz -o bcf.vcf.gz 2>/dev/null"), 0);
  const std::string dup = copyRegions();
  const Scores fAll = judge(dir->path(), "final.vcf.gz", ""), aAll = judge(dir->path(), "alone.vcf.gz", "");
  const Scores fDup = judge(dir->path(), "final.vcf.gz", dup), aDup = judge(dir->path(), "alone.vcf.gz", dup),
               bDup = judge(dir->path(), "bcf.vcf.gz", dup);
  char text[256];
  snprintf(text, sizeof text, "genome SNV/indel F1: pipeline %.4f/%.4f alone %.4f/%.4f; duplication: pipeline "
                              "%.4f/%.4f alone %.4f/%.4f bcftools %.4f/%.4f",
           fAll.snv, fAll.indel, aAll.snv, aAll.indel, fDup.snv, fDup.indel, aDup.snv, aDup.indel, bDup.snv,
           bDup.indel);
  SCOPED_TRACE(text);
  RecordProperty("f1", text);
  EXPECT_GE(fAll.snv, aAll.snv - 0.002);
  EXPECT_GE(fAll.indel, aAll.indel - 0.002);
  const double f = fDup.snv + fDup.indel, a = aDup.snv + aDup.indel, b = bDup.snv + bDup.indel;
  EXPECT_GE(f, a);
  EXPECT_GT(f, b);
  EXPECT_GT(fAll.snv, 0.9);
}

TEST_F(HybridPipeline, RelocatedShortReadsCallTheCopiesBetter) {
  // With the long reads Ferrovar alone already calls the copies well; the
  // short reads alone show what the relocation itself gives: Ferrovar on
  // stage 3's short reads against Ferrovar on bwa's placements, inside the
  // duplications.
  testutil::write_file(dir->file("judge.py"), germlinesim::kJudge);
  for (const char* which : {"sorted", "sr"}) {
    const Outcome o = runDriver(dir->path(), std::string("-r ref.fa -i ") + which + ".bam -t 4 --algo Ferrovar " +
                                                 which + ".short.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const Scores moved = judge(dir->path(), "sorted.short.vcf.gz", copyRegions()),
               placed = judge(dir->path(), "sr.short.vcf.gz", copyRegions());
  char text[160];
  snprintf(text, sizeof text, "duplication SNV/indel F1, short reads only: after stage 3 %.4f/%.4f, bwa %.4f/%.4f",
           moved.snv, moved.indel, placed.snv, placed.indel);
  SCOPED_TRACE(text);
  RecordProperty("short_f1", text);
  EXPECT_GT(moved.snv + moved.indel, placed.snv + placed.indel);
  EXPECT_GE(moved.snv, placed.snv);
  EXPECT_GE(moved.indel, placed.indel);
}

}  // namespace

namespace {

// The README's hybrid pipeline, run as written from FASTQ files of the set's
// long and short reads, ends in calls that find the set's variants.
TEST_F(HybridPipeline, ReadmeHowToEndsInCalls) {
  const std::string d = dir->file("howto");
  ASSERT_EQ(testutil::run("mkdir -p '" + d + "' && cd '" + d + "' && cp '" + kData + "/ref.fa' ref.fa && cp '" +
                          kData + "/truth.vcf.gz' '" + kData + "/truth.vcf.gz.tbi' . && samtools fastq '" + kData +
                          "/lr.bam' > long.fq 2>/dev/null && samtools collate -u -O '" + kData +
                          "/sr.bam' 2>/dev/null | samtools fastq -1 short_1.fq -2 short_2.fq -0 /dev/null -s /dev/null "
                          "-n - 2>/dev/null"),
            0);
  const Outcome o = drivertest::runReadmeBlock(d, "hybrid");
  ASSERT_EQ(o.status, 0) << o.err;
  testutil::write_file(d + "/judge.py", germlinesim::kJudge);
  const Scores s = judge(d, "calls.vcf.gz", "");
  RecordProperty("f1", std::to_string(s.snv) + " " + std::to_string(s.indel));
  EXPECT_GT(s.snv, 0.9) << o.err;
  EXPECT_GT(s.indel, 0.5) << o.err;
}

}  // namespace
