// HybridStage1 end to end on a small simulated long-read set: a seeded
// diploid reference pair with small variants and a 2 kb insertion, HiFi-like
// reads aligned by minimap2, and reads of a contig absent from the
// reference (left unmapped). samtools, bcftools, tabix and pysam judge the
// outputs; the planted variants are the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "support/germline_model.h"
#include "support/hybrid_sim.h"
#include "support/test_util.h"

namespace {

using drivertest::Outcome;
using drivertest::runDriver;

struct Var {
  std::string contig;
  int pos;  // 0-based
  std::string ref, alt;
  int hap;  // 1, 2 or 3 (both)
};

constexpr int kLenA = 26000, kLenB = 8000;
constexpr int kInsPos = 21000, kInsLen = 2000;  // on haplotype 1 of chrA
// Windows of 2 kb keep the runs short under the sanitizer build.
const std::string kWindows = " --split_size 2000 --split_overlap 200";
const std::string kData = PELMORIX_BINARY_DIR "/testdata/hybrid_stage1_1";
const std::string kRecipe = "hybrid stage1 v1 seed 91\n";

std::string revcomp(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
  return r;
}

class HybridStage1Run : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* t : {"minimap2", "samtools", "bcftools", "bgzip", "tabix"})
      if (!testutil::have_tool(t)) {
        missing = t;
        return;
      }
    if (testutil::run(std::string(testutil::test_python()) + " -c 'import pysam' 2>/dev/null") != 0) {
      missing = "python3-pysam";
      return;
    }
    ready = makeOnce();
    dir = new testutil::TempDir;
    for (const char* f : {"ref.fa", "ref.fa.fai", "lr.bam", "lr.bam.bai", "truth.vcf.gz", "truth.vcf.gz.tbi",
                          "pieces.fq", "u.fa", "u.bed", "hap.bam", "hap.bam.bai", "hap.bed", "hap.vcf.gz", "hap.vcf.gz.tbi",
                          "m1.vcf.gz", "m1.vcf.gz.tbi"})
      ready = ready && testutil::run("ln -s '" + kData + "/" + f + "' '" + dir->file(f) + "'") == 0;
  }
  // The set and the runs every test reads, made once per build tree.
  static bool makeOnce() {
    if (testutil::run("mkdir -p '" + kData + "'") != 0) return false;
    hybridsim::DirLock lock(kData);
    if (!lock.ok()) return false;
    // The stored runs are as new as the programs that made them.
    const std::string recipe =
        kRecipe + testutil::run_output("cd '" PELMORIX_BINARY_DIR "' && stat -c %Y driver/driver driver/*.so algo/*.so "
                                       "readdata/*.so base/*.so 2>/dev/null");
    if (testutil::file_exists(kData + "/done") && testutil::read_file(kData + "/done") == recipe) return true;
    testutil::run("rm -f '" + kData + "/done'");
    std::mt19937 rng(91);
    A = hybridsim::randomContig(rng, kLenA);
    B = hybridsim::randomContig(rng, kLenB);
    auto other = [&](char b) {
      char c;
      do c = "ACGT"[rng() % 4];
      while (c == b);
      return c;
    };
    auto place = [&](const std::string& name, const std::string& seq, int from, int to) {
      for (int p = from + int(rng() % 100); p < to; p += 300 + int(rng() % 200)) {
        const int hap = 1 + int(rng() % 3);
        const unsigned kind = rng() % 10;
        if (kind < 7) {
          vars.push_back({name, p, seq.substr(size_t(p), 1), std::string(1, other(seq[size_t(p)])), hap});
        } else if (kind < 9) {
          const int len = 1 + int(rng() % 6);
          vars.push_back({name, p, seq.substr(size_t(p), size_t(len + 1)), seq.substr(size_t(p), 1), hap});
          p += len;
        } else {
          std::string alt = seq.substr(size_t(p), 1);
          for (int k = 0, n = 1 + int(rng() % 6); k < n; ++k) alt += "ACGT"[rng() % 4];
          vars.push_back({name, p, seq.substr(size_t(p), 1), alt, hap});
        }
      }
    };
    place("chrA", A, 1500, 15000);
    place("chrB", B, 1000, kLenB - 1000);
    std::string insertion;
    for (int i = 0; i < kInsLen; ++i) insertion += "ACGT"[rng() % 4];
    auto apply = [&](const std::string& name, std::string seq, int hap) {
      for (auto it = vars.rbegin(); it != vars.rend(); ++it)
        if (it->contig == name && (it->hap & hap)) seq.replace(size_t(it->pos), it->ref.size(), it->alt);
      return seq;
    };
    std::string a1 = apply("chrA", A, 1);
    // The insertion lies after every small variant, so its place holds.
    a1.insert(size_t(kInsPos) + (a1.size() - A.size()), insertion);
    const std::string h[2][2] = {{a1, apply("chrB", B, 1)}, {apply("chrA", A, 2), apply("chrB", B, 2)}};
    const std::string absent = hybridsim::randomContig(rng, 6000);
    testutil::write_file((kData + "/" + std::string("ref.fa")), hybridsim::fasta({{"chrA", A}, {"chrB", B}}));
    // Long reads: 12x per haplotype, 2-4 kb, 0.1% substitutions, either strand.
    std::string fq;
    int serial = 0;
    auto read = [&](const std::string& src, const std::string& tag) {
      const int n = 2000 + int(rng() % 2000);
      const int s = int(rng() % (src.size() - size_t(n)));
      std::string r = src.substr(size_t(s), size_t(n));
      for (char& c : r)
        if (rng() % 1000 == 0) c = other(c);
      if (rng() % 2) r = revcomp(r);
      fq += "@" + tag + "_" + std::to_string(serial++) + "\n" + r + "\n+\n" + std::string(r.size(), 'I') + "\n";
    };
    for (int hp = 0; hp < 2; ++hp)
      for (int c = 0; c < 2; ++c)
        for (int64_t bases = 0; bases < int64_t(h[hp][c].size()) * 12; bases += 3000)
          read(h[hp][c], "h" + std::to_string(hp + 1));
    for (int i = 0; i < 4; ++i) read(absent, "u");
    testutil::write_file((kData + "/" + std::string("lr.fq")), fq);
    std::string truth = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=" + std::to_string(kLenA) +
                        ">\n##contig=<ID=chrB,length=" + std::to_string(kLenB) +
                        ">\n##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
    for (const Var& v : vars)
      truth += v.contig + "\t" + std::to_string(v.pos + 1) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\tPASS\t.\tGT\t" +
               (v.hap == 3 ? "1/1" : "0/1") + "\n";
    testutil::write_file((kData + "/" + std::string("truth.vcf")), truth);
    auto run = [](const std::string& cmd) { return testutil::run("cd '" + kData + "' && " + cmd); };
    if (run("samtools faidx ref.fa && minimap2 -ax map-hifi -t 2 -R '@RG\\tID:lr\\tSM:s1\\tLR:1' ref.fa lr.fq "
               "2>/dev/null | samtools sort -o lr.bam - 2>/dev/null && samtools index lr.bam && "
               "bgzip -f truth.vcf && tabix -f -p vcf truth.vcf.gz") != 0)
      return false;
    const Outcome base = runDriver(kData, "-r ref.fa -i lr.bam -t 3 --algo HybridStage1" + kWindows +
                                              " --fa_file u.fa --bed_file u.bed --hap_bam hap.bam --hap_bed hap.bed "
                                              "--hap_vcf hap.vcf.gz pieces.fq");
    if (base.status != 0) {
      fprintf(stderr, "%s", base.err.c_str());
      return false;
    }
    const Outcome fg = runDriver(kData, "-r ref.fa -i lr.bam -t 3 --algo HybridStage1" + kWindows +
                                            " --assemble_mode 1 --hap_vcf m1.vcf.gz m1.fq");
    if (fg.status != 0) {
      fprintf(stderr, "%s", fg.err.c_str());
      return false;
    }
    run("rm -f lr.fq m1.fq");
    testutil::write_file(kData + "/done", recipe);
    return true;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!missing.empty()) PELMORIX_TOOL_MISSING() << missing << " is needed";
    ASSERT_TRUE(ready) << "the simulated set could not be made";
  }
  static int sh(const std::string& cmd) { return testutil::run("cd '" + dir->path() + "' && " + cmd); }
  static std::string out(const std::string& cmd, int* status = nullptr) {
    return testutil::run_output("cd '" + dir->path() + "' && " + cmd, status);
  }
  static std::string file(const std::string& name) { return testutil::read_file(dir->file(name)); }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }

  static inline testutil::TempDir* dir = nullptr;
  static inline bool ready = false;
  static inline std::string missing;
  static inline std::string A, B;
  static inline std::vector<Var> vars;
};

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
  std::istringstream in(res.substr(res.rfind('\n', res.size() - 2) + 1));
  long count = 0, unmapped = 0, bad = -1;
  in >> count >> unmapped >> bad;
  EXPECT_GT(count, 1000) << res;
  EXPECT_GT(unmapped, 0) << res;
  EXPECT_EQ(bad, 0) << res;
}

TEST_F(HybridStage1Run, UnmappedReadsListedWhole) {
  const std::string names = out("samtools view -f 4 lr.bam | cut -f1 | sort");
  ASSERT_FALSE(names.empty());
  const std::string fa = file("u.fa"), bed = file("u.bed");
  for (const std::string& n : lines(names)) {
    const std::string len = out("samtools view -f 4 lr.bam | awk '$1==\"" + n + "\"{print length($10)}'");
    const std::string l = lines(len).at(0);
    EXPECT_NE(fa.find(">" + n + "\tLN:" + l + "\n"), std::string::npos) << n;
    EXPECT_NE(bed.find(n + "\t0\t" + l + "\n"), std::string::npos) << n;
  }
  for (const std::string& l : lines(fa))
    if (l[0] != '>') {
      EXPECT_LE(l.size(), 70u);
    }
  // samtools reads the FASTA back.
  EXPECT_EQ(sh("samtools faidx u.fa"), 0);
}

TEST_F(HybridStage1Run, HaplotypeBamAndTable) {
  ASSERT_EQ(sh("samtools quickcheck hap.bam && samtools index -o check.bai hap.bam"), 0);
  EXPECT_NE(out("samtools view -H hap.bam").find("@PG\tID:pelmorix-HybridStage1"), std::string::npos);
  const std::vector<std::string> recs = lines(out("samtools view hap.bam"));
  ASSERT_FALSE(recs.empty());
  std::map<std::string, std::vector<size_t>> byWindow;
  for (const std::string& r : recs) {
    EXPECT_NE(r.find("\tXT:Z:TO_HAP"), std::string::npos);
    const size_t z = r.find("\tZH:Z:A");
    ASSERT_NE(z, std::string::npos) << r;
    const std::string zh = r.substr(z + 7, r.find_first_of("\t\n", z + 7) - z - 7);
    const std::string window = zh.substr(0, zh.find("_H"));
    std::vector<std::string> f;
    std::istringstream in(r);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    byWindow[f[2] + ":" + window].push_back(f[9].size());
  }
  size_t total = 0;
  for (const std::string& l : lines(file("hap.bed"))) {
    std::vector<std::string> f;
    std::istringstream in(l);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    ASSERT_EQ(f.size(), 5u) << l;
    const auto& got = byWindow[f[0] + ":" + f[1] + "_" + f[2]];
    ASSERT_EQ(std::to_string(got.size()), f[3]) << l;
    std::string lens;
    for (size_t i = 0; i < got.size(); ++i) lens += (i ? "," : "") + std::to_string(got[i]);
    EXPECT_EQ(lens, f[4]) << l;
    total += got.size();
  }
  EXPECT_EQ(total, recs.size());
}

TEST_F(HybridStage1Run, HaplotypeVcfIsSoundAndAccurate) {
  ASSERT_EQ(sh("bcftools view hap.vcf.gz > /dev/null"), 0);
  // Our own header text (bcftools rewrites the PASS line).
  const std::string header = out("bgzip -dc hap.vcf.gz | grep '^#'");
  EXPECT_NE(header.find("##reference=file://ref.fa"), std::string::npos);
  EXPECT_NE(header.find("##PelmorixCommandLine.HybridStage1=<ID=HybridStage1"), std::string::npos);
  EXPECT_NE(header.find("##FORMAT=<ID=GT"), std::string::npos);
  EXPECT_NE(header.find("##FILTER=<ID=PASS,Description=\"Site contains at least one allele that passes filters\">"),
            std::string::npos);
  EXPECT_NE(header.find("\tFORMAT\tHAP\n"), std::string::npos);
  EXPECT_FALSE(out("tabix hap.vcf.gz chrA:2000-20000").empty());
  int status = 0;
  const std::string norm = out("bcftools norm --check-ref e -f ref.fa hap.vcf.gz 2>&1 >/dev/null", &status);
  EXPECT_EQ(status, 0) << norm;
  const std::vector<std::string> pos = lines(out("bcftools query -f '%CHROM:%POS\\n' hap.vcf.gz"));
  EXPECT_EQ(std::set<std::string>(pos.begin(), pos.end()).size(), pos.size());
  // Against the truth, 5 kb away from the insertion, for both assemblers.
  sh("bcftools norm -m -both -f ref.fa truth.vcf.gz 2>/dev/null | bcftools view -Oz -o tn.vcf.gz && tabix -f tn.vcf.gz");
  for (const std::string vcf : {"hap.vcf.gz", "m1.vcf.gz"}) {
    SCOPED_TRACE(vcf);
    ASSERT_EQ(sh("bcftools norm -m -both -f ref.fa " + vcf +
                 " 2>/dev/null | bcftools view -Oz -o calls.vcf.gz && tabix -f calls.vcf.gz"),
              0);
    const std::string query = "bcftools query -r chrA:1-16000,chrB -f '%CHROM:%POS:%REF:%ALT\\t[%GT]\\n' ";
    std::map<std::string, std::string> truth, calls;
    for (const std::string& l : lines(out(query + "tn.vcf.gz"))) truth[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
    for (const std::string& l : lines(out(query + "calls.vcf.gz"))) calls[l.substr(0, l.find('\t'))] = l.substr(l.find('\t') + 1);
    auto isSnv = [](const std::string& k) {
      const size_t a = k.find(':', k.find(':') + 1), b = k.find(':', a + 1);
      return b - a == 2 && k.size() - b == 2;
    };
    int tp[2] = {0, 0}, nt[2] = {0, 0}, nc[2] = {0, 0}, gtOk = 0;
    for (const auto& [k, gt] : truth) {
      const int kind = isSnv(k) ? 0 : 1;
      ++nt[kind];
      auto it = calls.find(k);
      if (it == calls.end()) continue;
      ++tp[kind];
      // The true genotype as an unordered pair: 1/0 and 0/1 are the same.
      if (kind == 0 && (gt == "1/1") == (it->second == "1/1")) ++gtOk;
    }
    for (const auto& [k, gt] : calls) ++nc[isSnv(k) ? 0 : 1];
    ASSERT_GT(nt[0], 30);
    ASSERT_GT(nt[1], 5);
    EXPECT_GE(double(tp[0]) / nt[0], 0.95) << tp[0] << "/" << nt[0];
    EXPECT_GE(double(tp[0]) / std::max(nc[0], 1), 0.95) << tp[0] << "/" << nc[0];
    EXPECT_GE(double(tp[1]) / nt[1], 0.80) << tp[1] << "/" << nt[1];
    EXPECT_GE(double(tp[1]) / std::max(nc[1], 1), 0.85) << tp[1] << "/" << nc[1];
    EXPECT_GE(double(gtOk) / std::max(tp[0], 1), 0.90) << gtOk << "/" << tp[0];
  }
}

TEST_F(HybridStage1Run, SameOutputsForAnyThreadsAndShards) {
  const std::string common = "-r ref.fa -i lr.bam --algo HybridStage1" + kWindows + " --fa_file u%s.fa --bed_file u%s.bed "
                             "--hap_bam hap%s.bam --hap_bed hap%s.bed --hap_vcf hap%s.vcf.gz pieces%s.fq";
  auto args = [&](const std::string& tag) {
    std::string s = common;
    for (size_t p; (p = s.find("%s")) != std::string::npos;) s.replace(p, 2, tag);
    return s;
  };
  ASSERT_EQ(runDriver(dir->path(), "-t 1 " + args("1")).status, 0);
  const Outcome many = runDriver(dir->path(), "-t 3 --traverse_param 3000/1000 " + args("s"));
  ASSERT_EQ(many.status, 0) << many.err;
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
  for (const std::string& l : lines(file("haps.bed"))) n += std::stoi(l.substr(l.find('\t', l.find('\t', l.find('\t') + 1) + 1) + 1));
  EXPECT_EQ(std::to_string(n) + "\n", out("samtools view -c haps.bam"));
}

TEST_F(HybridStage1Run, InsertionModeCutsTheLongInsertion) {
  const Outcome o = runDriver(dir->path(),
                              "-r ref.fa -i lr.bam -t 2 --algo HybridStage1 --cut_indel 1 --fa_file i.fa "
                              "--bed_file i.bed ins.fq");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string fa = file("i.fa");
  ASSERT_EQ(fa.rfind(">chrA:1-26000_INS\tLN:", 0), 0u) << fa.substr(0, 200);
  const int L = std::stoi(fa.substr(fa.find("LN:") + 3));
  std::string seq;
  for (const std::string& l : lines(fa))
    if (l[0] != '>') {
      EXPECT_LE(l.size(), 70u);
      seq += l;
    }
  EXPECT_EQ(int(seq.size()), L);
  EXPECT_EQ(seq.substr(seq.size() - 70), std::string(70, 'N'));
  EXPECT_GT(L, kInsLen);
  EXPECT_EQ(file("i.bed"), "chrA:1-26000_INS\t1\t" + std::to_string(L) + "\t\n");
  int pieces = 0;
  const std::vector<std::string> fq = lines(file("ins.fq"));
  for (size_t i = 0; i + 3 < fq.size(); i += 4) {
    const std::string& n = fq[i];
    const std::string prefix = "@chrA:1-26000_INS_off_";
    ASSERT_EQ(n.rfind(prefix, 0), 0u) << n;
    int s = 0, e = 0, a = 0, b = 0;
    ASSERT_EQ(sscanf(n.c_str() + prefix.size(), "%d_%d_chrA:1-26000_INS:%d-%d", &s, &e, &a, &b), 4) << n;
    EXPECT_EQ(a, s + 1);
    EXPECT_EQ(b, e);
    EXPECT_EQ(fq[i + 1], seq.substr(size_t(s), size_t(e - s))) << n;
    EXPECT_EQ(fq[i + 3], std::string(size_t(e - s), ']'));
    ++pieces;
  }
  EXPECT_GT(pieces, 10);
}

TEST_F(HybridStage1Run, StandardOutputAndBundles) {
  const Outcome o =
      runDriver(dir->path(), "-r ref.fa -i lr.bam -t 2 --interval chrB --algo HybridStage1" + kWindows + " -");
  ASSERT_EQ(o.status, 0) << o.err;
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
  ASSERT_EQ(runDriver(dir->path(), run + "b100.fq", env).status, 0);
  ASSERT_EQ(runDriver(dir->path(), run + "--cut_len 150 b150.fq", env).status, 0);
  const std::string p100 = lines(file("b100.fq")).at(1), p150 = lines(file("b150.fq")).at(1);
  EXPECT_EQ(p100.size(), 100u);
  EXPECT_EQ(p150.size(), 150u);
  const Outcome bad =
      runDriver(dir->path(), "-r ref.fa -i lr.bam --algo HybridStage1 --model bam.bundle x.fq", env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("HybridStage1: Incompatible model file bam.bundle"), std::string::npos) << bad.err;
  EXPECT_FALSE(testutil::file_exists(dir->file("x.fq")));
  EXPECT_FALSE(testutil::file_exists(dir->file("x.bam")));
}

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
  };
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
  EXPECT_EQ(testutil::list_dir(work.path()),
            (std::vector<std::string>{"lr.bam", "lr.bam.bai", "ref.fa", "ref.fa.fai", "stderr.txt"}));
}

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
