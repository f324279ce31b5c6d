// HybridStage3 through the driver on a hand-made set: a 600 bp segment
// copied with three copy-private SNVs, long reads over both copies, a
// haplotype record of the copy placed at the source (as the second stage
// writes it), a "NO_COOR" record, and short reads that bwa would have put on
// the wrong copy, in their right place, across shard borders and with their
// mate far away. samtools judges the outputs.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_test_util.h"
#include "driver/hybrid_stage1_set.h"
#include "support/hybrid_sim.h"
#include "support/test_util.h"

namespace {

using stage3text::counter;
using stage3text::finalLine;
using drivertest::Outcome;
using drivertest::runDriver;

constexpr int kLen = 9000, kSrc = 1000, kCopy = 5000, kSeg = 600;
const int kPrivate[] = {100, 300, 500};  // offsets in the segment

struct Set {
  std::string ref;
  std::string sam;
  std::string insertion;  // the "NO_COOR" record's bases
  std::vector<std::pair<int, std::string>> recs;
  int shortReads = 0;

  Set() {
    std::mt19937 rng(77);
    for (int i = 0; i < kLen; ++i) ref += "ACGT"[rng() % 4];
    std::string seg = ref.substr(kSrc, kSeg);
    for (int p : kPrivate) seg[size_t(p)] = seg[size_t(p)] == 'A' ? 'C' : 'A';
    ref.replace(kCopy, kSeg, seg);
    for (int i = 0; i < 400; ++i) insertion += "ACGT"[rng() % 4];
    // Long reads over both copies.
    for (int k = 0; k < 6; ++k) {
      add("L" + std::to_string(k), 0, kSrc - 100 + 10 * k, "800M", ref.substr(kSrc - 100 + 10 * k, 800), "lr");
      add("LC" + std::to_string(k), 0, kCopy - 100 + 10 * k, "800M", ref.substr(kCopy - 100 + 10 * k, 800), "lr");
    }
    // The copy as a haplotype record at the source, and an unplaced one.
    add("HAP_c:5000-5600_0", 0, kSrc, "600M", ref.substr(kCopy, kSeg), "hap",
        "XT:Z:ALT_HAP\tZT:Z:c," + std::to_string(kCopy) + ",600M");
    add("HAP_ins_0", 0, 2500, "400M", insertion, "hap", "XT:Z:ALT_HAP\tZT:Z:NO_COOR");
    // Short reads. mv: both mates from the copy, placed at the source.
    pair("mv", kSrc + 50, ref.substr(kCopy + 50, 100), kSrc + 250, ref.substr(kCopy + 250, 100));
    // stay: a pair from the source at the source.
    pair("stay", kSrc + 350, ref.substr(kSrc + 350, 100), kSrc + 450, ref.substr(kSrc + 450, 100));
    // far: mate 1 from the copy at the source, mate 2 far away.
    pair("far", kSrc + 80, ref.substr(kCopy + 80, 100), 8000, ref.substr(8000, 100));
    // Single reads: s1 from the copy, s2 from the source, u1 from the
    // unplaced haplotype.
    add("s1", 0, kSrc + 460, "100M", ref.substr(kCopy + 460, 100), "sr", "NM:i:1\tMD:Z:40A59");
    add("s2", 0, kSrc + 200, "100M", ref.substr(kSrc + 200, 100), "sr");
    add("u1", 0, 2550, "100M", insertion.substr(50, 100), "sr");
    // Background pairs every 150 bases, some across the shard borders.
    for (int p = 100; p + 400 < kLen; p += 150)
      pair("bg" + std::to_string(p), p, ref.substr(size_t(p), 100), p + 250, ref.substr(size_t(p + 250), 100));
    sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:" + std::to_string(kLen) +
          "\n@RG\tID:sr\tSM:s\n@RG\tID:lr\tSM:s\tLR:1\n@RG\tID:hap\tSM:s\n";
    std::stable_sort(recs.begin(), recs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& r : recs) sam += r.second;
  }
  void add(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& seq,
           const std::string& rg, const std::string& tags = "", const std::string& mate = "*\t0\t0") {
    recs.push_back({pos, name + "\t" + std::to_string(flag) + "\tc\t" + std::to_string(pos + 1) + "\t60\t" + cigar +
                             "\t" + mate + "\t" + seq + "\t" + std::string(seq.size(), 'I') + "\tRG:Z:" + rg +
                             (tags.empty() ? "" : "\t" + tags) + "\n"});
    if (rg == "sr") ++shortReads;
  }
  // Mate 1 forward at p1, mate 2 reverse at p2 (bases as on the forward
  // strand).
  void pair(const std::string& name, int p1, const std::string& s1, int p2, const std::string& s2) {
    const int tlen = p2 + int(s2.size()) - p1;
    add(name, 0x63, p1, "100M", s1, "sr", "MC:Z:100M\tNM:i:0",
        "=\t" + std::to_string(p2 + 1) + "\t" + std::to_string(tlen));
    add(name, 0x93, p2, "100M", s2, "sr", "MC:Z:100M\tNM:i:0\tSA:Z:c,100,+,50M50S,60,0;",
        "=\t" + std::to_string(p1 + 1) + "\t" + std::to_string(-tlen));
  }
};

class HybridStage3Run : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"samtools"})
      if (!testutil::have_tool(t)) PELMORIX_TOOL_MISSING() << t << " is needed";
    testutil::write_file(d.file("ref.fa"), hybridsim::fasta({{"c", set.ref}}));
    testutil::write_file(d.file("in.sam"), set.sam);
    ASSERT_EQ(sh("samtools faidx ref.fa && samtools view -b -o in.bam in.sam 2>/dev/null && samtools index in.bam"),
              0);
  }
  int sh(const std::string& cmd) { return testutil::run("cd '" + d.path() + "' && " + cmd); }
  std::string out(const std::string& cmd) { return testutil::run_output("cd '" + d.path() + "' && " + cmd); }
  Outcome stage3(const std::string& extra, const std::string& output = "out.bam") {
    return runDriver(d.path(), "-r ref.fa -i in.bam " + extra + " --algo HybridStage3 " + output);
  }
  std::map<std::string, std::string> byName(const std::string& bam) {
    std::map<std::string, std::string> m;
    std::istringstream in(out("samtools view " + bam));
    for (std::string l; std::getline(in, l);) {
      const std::string name = l.substr(0, l.find('\t'));
      const int flag = std::stoi(l.substr(name.size() + 1));
      m[name + ((flag & 0x80) ? "/2" : "/1")] += l;
    }
    return m;
  }
  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
    return f;
  }

  testutil::TempDir d;
  Set set;
};

TEST_F(HybridStage3Run, MovesCopyReadsAndKeepsTheRest) {
  const Outcome o = stage3("-t 3 --traverse_param 2000/200");
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string fin = finalLine(o.err);
  ASSERT_FALSE(fin.empty()) << o.err;
  EXPECT_NE(o.err.find("After merge all, in 128 files, peakmem="), std::string::npos);
  EXPECT_EQ(sh("samtools quickcheck out.bam"), 0);
  const std::string header = out("samtools view -H out.bam");
  EXPECT_NE(header.find("@HD\tVN:1.5\tSO:unsorted"), std::string::npos) << header;
  EXPECT_NE(header.find("@PG\tID:pelmorix-HybridStage3"), std::string::npos) << header;
  EXPECT_EQ(sh("samtools sort -o sorted.bam out.bam 2>/dev/null && samtools index sorted.bam"), 0);
  // Only short reads, each once; u1 dropped as unmapped.
  const std::map<std::string, std::string> recs = byName("out.bam");
  EXPECT_EQ(counter(fin, "unmap_cnt"), 1u) << fin;
  EXPECT_EQ(counter(fin, "unpaired reads"), 0u) << fin;
  EXPECT_EQ(int(recs.size()), set.shortReads - 1) << fin;
  EXPECT_EQ(out("samtools view -c out.bam"), std::to_string(set.shortReads - 1) + "\n");
  EXPECT_EQ(recs.count("u1/1"), 0u);
  for (const auto& [n, l] : recs) {
    EXPECT_EQ(l.find("RG:Z:lr"), std::string::npos) << l;
    EXPECT_EQ(l.find("ZT:Z:"), std::string::npos) << l;
    EXPECT_EQ(l.find("\tYC:Z:"), std::string::npos) << l;
    // The own SA of every second mate passes unchanged.
    EXPECT_EQ(l.find("\tSA:Z:c,100,+,50M50S,60,0;") != std::string::npos, n.back() == '2') << l;
  }
  // mv and s1 move to the copy; their NM, MD (and MC) go, XR records the
  // old place; the mates agree with each other.
  const std::vector<std::string> m1 = fields(recs.at("mv/1")), m2 = fields(recs.at("mv/2"));
  EXPECT_EQ(m1[3], std::to_string(kCopy + 51));
  EXPECT_EQ(m2[3], std::to_string(kCopy + 251));
  EXPECT_EQ(m1[7], m2[3]);
  EXPECT_EQ(m2[7], m1[3]);
  EXPECT_EQ(std::stoi(m1[8]), -std::stoi(m2[8]));
  EXPECT_EQ(std::stoi(m1[8]), 300);
  for (const std::string& l : {recs.at("mv/1"), recs.at("mv/2"), recs.at("s1/1")}) {
    EXPECT_NE(l.find("\tXR:Z:c,"), std::string::npos) << l;
    for (const char* t : {"\tNM:", "\tMD:", "\tMC:"}) EXPECT_EQ(l.find(t), std::string::npos) << l;
  }
  EXPECT_EQ(fields(recs.at("s1/1"))[3], std::to_string(kCopy + 461));
  // Reads from their own copy stay as they were.
  for (const char* n : {"stay/1", "stay/2", "far/2"}) {
    EXPECT_EQ(recs.at(n).find("\tXR:Z:"), std::string::npos) << recs.at(n);
    EXPECT_NE(recs.at(n).find("\tNM:"), std::string::npos) << recs.at(n);
  }
  // far: its mate has no candidate, so the pair stays together.
  EXPECT_EQ(fields(recs.at("far/1"))[3], std::to_string(kSrc + 81));
  EXPECT_EQ(counter(fin, "move cnt"), 3u) << fin;
}

TEST_F(HybridStage3Run, SameOutputForThreadsShardsAndBins) {
  struct Case {
    const char* driver;
    const char* algo;
    bool sameOrder;  // same shards and bins as the first run
  } cases[] = {{"-t 1", "", true},
               {"-t 4", "", true},
               {"-t 4 --traverse_param 1000/100", "", false},
               {"-t 2 --traverse_param 700/100", " --region_ext 300", false},
               {"-t 4", " --unpaired_bin_num 1", false},
               {"-t 4", " --hpc --save_idx --max_nm_orgpair 3 --realign_ext_range 5 --region_ext 1000", true}};
  std::string first, firstSorted, firstCounts;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + c.algo);
    const Outcome o = runDriver(d.path(), std::string("-r ref.fa -i in.bam ") + c.driver + " --algo HybridStage3" +
                                              c.algo + " out.bam");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string fin = finalLine(o.err);
    // Every short read is written, dropped as unmapped or counted unpaired.
    EXPECT_EQ(counter(fin, "writeout_cnt") + counter(fin, "unmap_cnt") + counter(fin, "unpaired reads"),
              uint64_t(set.shortReads))
        << fin;
    EXPECT_EQ(out("samtools view -c out.bam"), std::to_string(counter(fin, "writeout_cnt")) + "\n");
    // No name has two first or two second mates.
    EXPECT_EQ(out("samtools view out.bam | awk '{print $1, int($2 / 64) % 4}' | sort | uniq -d | wc -l"), "0\n");
    const std::string sorted = out("samtools sort -n -O SAM out.bam 2>/dev/null | grep -v '^@'");
    if (firstSorted.empty()) firstSorted = sorted;
    EXPECT_EQ(sorted, firstSorted);
    const std::string counts = fin.substr(0, fin.find(", paired cnt"));
    if (c.sameOrder) {
      const std::string view = out("samtools view out.bam");
      if (first.empty()) {
        first = view;
        firstCounts = fin;
      }
      EXPECT_EQ(view, first);
      EXPECT_EQ(fin, firstCounts);
    }
  }
}

TEST_F(HybridStage3Run, DebugBamAndCram) {
  const Outcome plain = stage3("-t 2");
  ASSERT_EQ(plain.status, 0) << plain.err;
  const Outcome o = runDriver(d.path(), "-r ref.fa -i in.bam -t 2 --algo HybridStage3 --dbg_bam dbg.bam out2.bam");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(out("samtools view out.bam"), out("samtools view out2.bam"));
  EXPECT_EQ(sh("samtools quickcheck dbg.bam"), 0);
  const std::string hd = out("samtools view -H dbg.bam");
  EXPECT_NE(hd.find("SO:coordinate"), std::string::npos) << hd;
  const std::string recs = out("samtools view dbg.bam");
  EXPECT_NE(recs.find("HAP_c:"), std::string::npos) << recs.substr(0, 300);
  EXPECT_NE(recs.find("\tZH:Z:A"), std::string::npos);
  EXPECT_EQ(out("samtools view dbg.bam | awk '$4 < p {bad++} {p = $4} END {print bad + 0}'"), "0\n");
  // CRAM output decodes to the same records. A CRAM decoder adds MD and NM
  // (moved reads have neither in the BAM), so the whole decoded records
  // equal those of samtools' own CRAM of the BAM output.
  const Outcome c = stage3("-t 2", "out.cram");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(out("samtools view -T ref.fa out.cram | cut -f 1-11"), out("samtools view out.bam | cut -f 1-11"));
  ASSERT_EQ(sh("samtools view -C -T ref.fa -o peer.cram out.bam"), 0);
  EXPECT_EQ(out("samtools view -T ref.fa out.cram"), out("samtools view -T ref.fa peer.cram"));
  // The suffix test is case-sensitive: ".CRAM" is BAM.
  ASSERT_EQ(stage3("-t 2", "out.CRAM").status, 0);
  EXPECT_EQ(out("gzip -dc out.CRAM 2>/dev/null | head -c 3"), "BAM");
}

TEST_F(HybridStage3Run, ErrorTable) {
  ASSERT_EQ(sh("mkdir -p none && printf '>c\\nACGT\\n' > small.fa && samtools faidx small.fa"), 0);
  struct Case {
    std::string args;
    std::string message;
    int status;
  } cases[] = {
      {"-r ref.fa -i in.bam --algo HybridStage3 --bogus 1 out.bam", "HybridStage3: unknown option", 1},
      {"-r ref.fa -i in.bam --algo HybridStage3", "HybridStage3: missing output file", 1},
      {"-r ref.fa -i in.bam --algo HybridStage3 out.bam extra.bam", "HybridStage3: extra argument after output", 1},
      {"-i in.bam --algo HybridStage3 out.bam", "HybridStage3: Missing reference", 1},
      {"--algo HybridStage3 out.bam", "HybridStage3: Missing reference and bam input", 1},
      {"-r ref.fa --algo HybridStage3 out.bam", "HybridStage3: Missing bam input", 1},
      {"-r ref.fa -i in.bam --algo HybridStage3 --unpaired_bin_num 0 out.bam",
       "HybridStage3: invalid unpaired_bin_num 0", 1},
      {"-r ref.fa -i in.bam --algo HybridStage3 --max_qm x out.bam", "HybridStage3: invalid value x for max_qm", 1},
      {"-r ref.fa -i in.bam --algo HybridStage3 missing/out.bam", "missing/out.bam", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = runDriver(d.path(), c.args);
    EXPECT_NE(o.status, 0);
    if (c.status) { EXPECT_EQ(o.status, c.status) << o.err; }
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(out("ls | grep -c '^out' || true"), "0\n") << out("ls");
    EXPECT_EQ(out("ls missing 2>/dev/null | wc -l"), "0\n");
  }
}

}  // namespace
