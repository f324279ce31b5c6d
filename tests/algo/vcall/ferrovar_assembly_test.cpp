// The Ferrovar caller's assembly step on small hand-made tasks: reads tiled
// over a haplotype of a seeded reference (a deletion, a substitution or
// none). Covers read correction and the haplotype-BAM records it makes
// (judged by samtools), the prune factor by region depth, the anchor
// length and the deletion widening of the clip region, the assemble modes
// and the long-indel warning of debug regions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/ferrovar/FerrovarEngine.h"
#include "base/exception.h"
#include "readdata/headertext.h"
#include "readdata/read_test_util.h"
#include "support/sam_text_header.h"
#include "support/test_util.h"

namespace {

const char* const kContig = "chr1";  // the contig of readtest::sam_line (1000 loci)

// 1000 random bases (seeded).
std::string randomReference() {
  std::mt19937 rng(4242);
  std::string s(1000, 'A');
  for (char& c : s) c = "ACGT"[rng() & 3];
  return s;
}

// A haplotype: the reference with [del, del + delLen) removed and, when
// snp >= 0, the base at locus snp changed.
struct Hap {
  int del = 0, delLen = 0, snp = -1;
};

class FerrovarAssembly : public ::testing::Test {
 protected:
  void SetUp() override {
    // Verbose read correction writes graph dumps into the working directory.
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    ref = randomReference();
    MultiKmerAssembler::estimateThresholds(10, p.pruneFactor, p.assemblerParams, p.mkAvgBq, 0.5 / p.ploidy,
                                           p.kmerMissingRate, 80.0);
  }

  void TearDown() override { EXPECT_EQ(chdir(cwd), 0); }

  // Reads of 100 bases starting every `step` haplotype bases, named
  // prefix + their haplotype offset.
  void addReads(const Hap& h, int step, const std::string& prefix = "r") {
    std::string seq = ref;
    if (h.snp >= 0) seq[size_t(h.snp)] = seq[size_t(h.snp)] == 'A' ? 'C' : 'A';
    if (h.delLen > 0) seq.erase(size_t(h.del), size_t(h.delLen));
    for (int o = 0; o + 100 <= int(seq.size()); o += step) {
      int pos = o;
      std::string cigar = "100M";
      if (h.delLen > 0 && o >= h.del) {
        pos = o + h.delLen;
      } else if (h.delLen > 0 && o + 100 > h.del) {
        const int a = h.del - o;
        cigar = std::to_string(a) + "M" + std::to_string(h.delLen) + "D" + std::to_string(100 - a) + "M";
      }
      reads.push_back(readtest::bam_read(readtest::sam_line(prefix + std::to_string(o), 0, pos + 1, cigar,
                                                            seq.substr(size_t(o), 100), std::string(100, 'I'))));
    }
  }

  // A task over R = [start, end), W = R widened by ext, with the reads and
  // clips of W; depth = the clip count unless given.
  std::unique_ptr<Ferrovar::AssemblyTask> task(Locus start, Locus end, Locus ext, int depth = -1) {
    auto t = std::make_unique<Ferrovar::AssemblyTask>();
    t->R = Interval{kContig, start, end};
    t->W = Interval{kContig, start - ext, end + ext};
    t->ref = ref.substr(t->W.start, t->W.end - t->W.start);
    for (const auto& r : reads) {
      ReadClip c;
      if (!r->getClip(t->W.start, t->W.end, &c)) continue;
      t->reads.push_back(r.get());
      t->clips.push_back(c);
    }
    t->depth = depth < 0 ? int(t->clips.size()) : depth;
    return t;
  }

  // The step's standard error output at debug level `level`.
  std::string run(Ferrovar::AssemblyTask& t, int level) {
    testing::internal::CaptureStderr();
    try {
      Ferrovar::assembleStep(p, &t, level, metric);
    } catch (...) {
      testing::internal::GetCapturedStderr();
      throw;
    }
    return testing::internal::GetCapturedStderr();
  }

  // The ZH numbers of the task's records, in order.
  static std::vector<int> numbers(const Ferrovar::AssemblyTask& t) {
    std::vector<int> out;
    for (const bam1_t* b : t.bamRecords) {
      const uint8_t* zh = bam1_aux_find(b, "ZH");
      EXPECT_TRUE(zh);
      const std::string v = zh ? bam1_aux_string(zh) : "";
      const std::string head = "A" + std::to_string(t.R.start) + "_" + std::to_string(t.R.end) + "_H";
      EXPECT_EQ(v.substr(0, head.size()), head);
      out.push_back(std::stoi(v.substr(head.size())));
    }
    return out;
  }

  size_t haplotypes(const Ferrovar::AssemblyTask& t) const { return t.haps.size(); }

  testutil::TempDir work;
  char cwd[4096] = {0};
  std::string ref;
  std::vector<std::unique_ptr<BAMRead>> reads;
  Ferrovar::Param p;
  Ferrovar::AssembleMetric metric;
};

TEST_F(FerrovarAssembly, CorrectionAndItsRecords) {
  addReads(Hap{0, 0, 450}, 5);
  struct Case {
    int corr;
    bool hapBam, withReads;
    bool corrects, records;
  } cases[] = {
      {-1, true, true, false, false},  {0, true, true, false, false}, {1, false, true, true, false},
      {1, true, false, true, false},   {1, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("corr_kmer_size " + std::to_string(c.corr) + (c.hapBam ? " hapBam" : "") +
                 (c.withReads ? " reads" : " no reads"));
    p.corrKmerSize = c.corr;
    auto t = task(400, 500, 100);
    if (!c.withReads) {
      t->reads.clear();
      t->clips.clear();
    }
    t->hapBam = c.hapBam;
    const std::string err = run(*t, 4);
    EXPECT_EQ(t->state, 1);
    EXPECT_EQ(err.find("errCorrection af ") != std::string::npos, c.corrects);
    EXPECT_EQ(err.find("Seqences used in assembler:\n") != std::string::npos, true);
    if (!c.records) {
      EXPECT_TRUE(t->bamRecords.empty());
      continue;
    }
    // One "_org" record per kept clip, then the sequences, then the
    // corrected sequences.
    const std::vector<int> n = numbers(*t);
    ASSERT_GT(n.size(), t->clips.size());
    for (size_t i = 0; i < t->clips.size(); ++i) {
      EXPECT_EQ(n[i], -3);
      EXPECT_EQ(std::string(bam1_qname(t->bamRecords[i])), std::string(t->clips[i].read->name) + "_org");
    }
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end(), [](int a, int b) { return a > b; }));
    EXPECT_NE(std::find(n.begin(), n.end(), -4), n.end());
    EXPECT_NE(std::find(n.begin(), n.end(), -5), n.end());
    EXPECT_NE(err.find("Total reads " + std::to_string(t->reads.size()) + ", targetCov 1000, after downsample " +
                       std::to_string(t->clips.size())),
              std::string::npos);
  }
}

// The records as a BAM that samtools reads: every record where its CIGAR
// puts it on the reference (the haplotype has a deletion), and the assembly
// reads as the clips of their reads.
TEST_F(FerrovarAssembly, RecordsMakeAValidBam) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  addReads(Hap{450, 12, -1}, 6);
  p.corrKmerSize = 1;
  auto t = task(400, 520, 100);
  t->hapBam = 1;
  run(*t, 0);
  ASSERT_FALSE(t->bamRecords.empty());
  testutil::TempDir dir;
  const std::string bam = dir.file("hap.bam");
  {
    testutil::SamTextHeader hd("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n@RG\tID:g\tSM:s\n");
    BamHeaderSpec spec;
    HapBamWriter w(hd.merged.get(), spec, {});
    w.open(bam.c_str());
    for (const bam1_t* b : t->bamRecords) w.addRecord(bam1_clone(b));
    EXPECT_GE(w.close(), 0);
  }
  EXPECT_EQ(testutil::run("samtools quickcheck '" + bam + "'"), 0);
  EXPECT_EQ(testutil::run_output("samtools view -c '" + bam + "'"), std::to_string(t->bamRecords.size()) + "\n");
  // No base of an "_org" record differs from the reference it is placed
  // on (calmd -e writes '=' for a matching base).
  testutil::write_file(dir.file("ref.fa"), ">chr1\n" + ref + "\n");
  const std::string calmd = testutil::run_output(
      "samtools calmd -e '" + bam + "' '" + dir.file("ref.fa") +
      "' 2>/dev/null | awk '!/^@/ && $1 ~ /_org$/ { n++; m += gsub(/[ACGTN]/, \"\", $10) } END { print n + 0, m + 0 }'");
  EXPECT_EQ(calmd, std::to_string(t->clips.size()) + " 0\n");
  const std::string org =
      testutil::run_output("samtools view '" + bam + "' | awk '$1 ~ /_org$/ && /\tZH:Z:A400_520_H-3/' | wc -l");
  EXPECT_EQ(std::stoul(org), t->clips.size());
}

// Record names never outgrow a BAM record: a read name of 253 characters
// is shortened before its suffix.
TEST_F(FerrovarAssembly, LongReadNamesAreShortenedInRecords) {
  addReads(Hap{0, 0, 450}, 5, std::string(250, 'n'));
  p.corrKmerSize = 1;
  auto t = task(400, 500, 100);
  t->hapBam = 1;
  ASSERT_NO_THROW(run(*t, 0));
  const std::vector<int> n = numbers(*t);
  ASSERT_GT(n.size(), t->clips.size());
  for (size_t i = 0; i < n.size(); ++i) {
    const std::string name = bam1_qname(t->bamRecords[i]);
    EXPECT_LE(name.size(), 254u);
    if (n[i] == -3) {
      EXPECT_EQ(name, std::string(t->clips[i].read->name).substr(0, 250) + "_org");
    }
  }
}

TEST_F(FerrovarAssembly, PruneFactorByRegionDepth) {
  // One read of about 20 carries a substitution: prune factor 2 drops its
  // path, prune factor 1 keeps it.
  addReads(Hap{0, 0, -1}, 5);
  std::string alt = ref.substr(420, 100);
  alt[50] = alt[50] == 'A' ? 'C' : 'A';
  reads.push_back(readtest::bam_read(readtest::sam_line("alt", 0, 421, "100M", alt, std::string(100, 'I'))));
  p.assembleMode = 0;
  p.pruneMinDepth = 30;
  p.outputAssembleMetric = 1;
  auto substitution = [](const Ferrovar::AssemblyTask& t) {
    for (const Haplotype* h : t.haps)
      if (!h->isRef) return true;
    return false;
  };
  auto below = task(420, 520, 100, 29);
  run(*below, 0);
  EXPECT_TRUE(substitution(*below));
  auto at = task(420, 520, 100, 30);
  run(*at, 0);
  EXPECT_FALSE(substitution(*at));
  // Both runs are counted.
  EXPECT_EQ(std::accumulate(metric.hist_org_hcnt.begin(), metric.hist_org_hcnt.end(), int64_t(0)), 2);
  EXPECT_EQ(std::accumulate(metric.hist_unmatched_read_ratio.begin(), metric.hist_unmatched_read_ratio.end(), int64_t(0)), 2);
  EXPECT_EQ(metric.hist_org_hcnt[2], 1);  // the reference and the substitution
}

// Without anchor padding the trimmer widens the span the trimmed
// haplotypes cover by the deleted length inside the region.
TEST_F(FerrovarAssembly, AnchorLengthAndDeletionWidening) {
  addReads(Hap{450, 30, -1}, 4);
  struct Case {
    int anchorThresh, anchorLength;
    bool widened;
  } cases[] = {{0, 5, true}, {2, 0, true}, {2, -3, true}, {2, 5, false}};
  auto span = [](const Ferrovar::AssemblyTask& t) {
    Locus s = kLocusMax, e = 0;
    for (const Haplotype* h : t.haps) {
      s = std::min(s, Locus(h->loc.start));
      e = std::max(e, Locus(h->loc.stop));
    }
    return std::make_pair(s, e);
  };
  // Anchor padding on: the spans without widening.
  p.anchorThresh = 2;
  p.anchorLength = 5;
  auto plain = task(400, 520, 200);
  run(*plain, 0);
  ASSERT_EQ(plain->haps.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.anchorThresh) + " " + std::to_string(c.anchorLength));
    p.anchorThresh = c.anchorThresh;
    p.anchorLength = c.anchorLength;
    auto t = task(400, 520, 200);
    run(*t, 0);
    EXPECT_EQ(t->K.start, plain->K.start);
    EXPECT_EQ(t->K.end, plain->K.end);
    EXPECT_EQ(t->E.start, plain->E.start);
    EXPECT_EQ(t->E.end, plain->E.end);
    ASSERT_EQ(t->haps.size(), plain->haps.size());
    // The deletion's event spans its 30 bases and the base before them.
    const Locus d = c.widened ? 31 : 0;
    EXPECT_EQ(span(*t).first, span(*plain).first - d);
    EXPECT_EQ(span(*t).second, span(*plain).second + d);
  }
}

TEST_F(FerrovarAssembly, AssembleModes) {
  addReads(Hap{450, 6, -1}, 5);
  auto result = [&](int mode, std::string* err) {
    p.assembleMode = mode;
    auto t = task(400, 520, 100);
    *err = run(*t, 4);
    std::vector<std::string> haps;
    for (const Haplotype* h : t->haps) haps.push_back(std::string(h->bases, h->length) + h->cigar.toString());
    haps.push_back(std::to_string(t->K.start) + "-" + std::to_string(t->K.end) + " " + std::to_string(t->E.start) +
                   "-" + std::to_string(t->E.end));
    return haps;
  };
  std::string err0, err16, err8;
  const auto m0 = result(0, &err0), m16 = result(16, &err16), m8 = result(8, &err8);
  EXPECT_EQ(m16, m0);
  EXPECT_GE(m0.size(), 3u);  // reference, deletion, regions
  EXPECT_EQ(err0.find("Total reads "), std::string::npos);
  EXPECT_EQ(err16.find("Total reads "), std::string::npos);
  EXPECT_NE(err8.find("Total reads "), std::string::npos);  // the multi-k-mer path
  EXPECT_EQ(m8.size(), m0.size());

  // The trace switch on the multi-k-mer path fails at the region.
  p.assembleMode = 24;
  auto t = task(400, 520, 100);
  try {
    Ferrovar::assembleStep(p, t.get(), 0, metric);
    ADD_FAILURE() << "assemble_mode 24 assembled";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
  }
  EXPECT_EQ(t->state, 1);
}

TEST_F(FerrovarAssembly, LongIndelWarningInDebugRegions) {
  p.assembleMode = 0;
  vdzdebug::load("chr1:300-700#1");
  for (int len : {100, 101}) {
    SCOPED_TRACE(len);
    reads.clear();
    addReads(Hap{450, len, -1}, 4);
    auto t = task(400, 600, 150);
    const int level = vdzdebug::levelFor(kContig, t->W.start, t->W.end);
    EXPECT_EQ(level, 1);
    const std::string err = run(*t, level);
    EXPECT_NE(err.find("@chr1:401-600 chr1:251-750 mem="), std::string::npos) << err;
    const std::string warn = "WARN : detect long indel len = 101 at chr1:251-750\n";
    EXPECT_EQ(err.find(warn) != std::string::npos, len == 101) << err;
    EXPECT_EQ(err.find("WARN : detect long indel"), len == 101 ? err.find(warn) : std::string::npos);
    bool deletion = false;
    for (const Haplotype* h : t->haps) deletion |= h->cigar.toString().find(std::to_string(len) + "D") != std::string::npos;
    EXPECT_TRUE(deletion);
  }
  vdzdebug::load("");
}

TEST_F(FerrovarAssembly, EmptyPieceOnlyChangesState) {
  addReads(Hap{}, 10);
  auto t = task(400, 400, 100);
  t->hapBam = 1;
  p.corrKmerSize = 1;
  EXPECT_EQ(run(*t, 0), "");
  EXPECT_EQ(t->state, 1);
  EXPECT_TRUE(t->haps.empty());
  EXPECT_TRUE(t->bamRecords.empty());
}

}  // namespace
