// The read-metric accumulators fed reads directly: worked values, category
// rows, orientation and binning rules, and the file form of their tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/metrics/AlignmentStat.h"
#include "algo/metrics/CycleMetrics.h"
#include "algo/metrics/GCBias.h"
#include "algo/metrics/HsMetrics.h"
#include "algo/metrics/InsertSizeMetric.h"
#include "algo/metrics/ReadMetrics.h"
#include "algo/metrics/WgsMetrics.h"
#include "algo/vqsr/java_random.h"
#include "base/coop.h"
#include "readdata/bam.h"
#include "support/test_util.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"

namespace {

// Reads from SAM text lines over the contigs c (1 Mb) and d.
class Reads {
 public:
  Reads() : info("@SQ\tSN:c\tLN:1000000\n@SQ\tSN:d\tLN:1000000\n") {}
  const Read& operator()(const std::string& text) {
    std::string line = text + "\n";
    bam1_t* b = bam1_init();
    parseSamLine(&info, line.data(), static_cast<int>(line.size()), b, nullptr, nullptr, 0);
    owned.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
    bam1_free(b);
    return *owned.back();
  }

 private:
  SamHeaderInfo info;
  std::vector<std::unique_ptr<BAMRead>> owned;
};

// What the metric file holds for an accumulator after finalize.
std::string tables(ReadMetrics& m) {
  m.finalize();
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  writeMetricTables(f, m);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Column `name` of the row whose first field is `label` in a table text.
std::string column(const std::string& text, const std::string& label, const std::string& name) {
  auto ls = lines(text);
  std::vector<std::string> head;
  std::istringstream h(ls.at(0));
  for (std::string c; std::getline(h, c, '\t');) head.push_back(c);
  for (size_t r = 1; r < ls.size(); ++r) {
    std::vector<std::string> f;
    std::istringstream in(ls[r]);
    for (std::string c; std::getline(in, c, '\t');) f.push_back(c);
    if (f.empty() || f[0] != label) continue;
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == name) return f.at(i);
  }
  return "<absent>";
}

const std::string kNoRef;

// ---------------------------------------------------------------- quality by cycle

TEST(MeanQualityByCycle, CyclesOfReverseReadsLongerReadsAndSecondReads) {
  Reads sam;
  MeanQualityByCycleMetricBuilder b(false, true, false);
  std::unique_ptr<ReadMetrics> m(b.create());
  // Qualities 0, 10, 20, 30 on a reverse read: cycle 1 gets 30, cycle 4 gets 0.
  m->handleRead(sam("r1\t16\tc\t100\t60\t4M\t*\t0\t0\tACGT\t!+5?"), kNoRef, 0);
  // A forward read of 6 bases of quality 40 makes cycles 5 and 6 its own.
  m->handleRead(sam("r2\t0\tc\t100\t60\t6M\t*\t0\t0\tACGTAC\tIIIIII"), kNoRef, 0);
  // Left out: secondary, supplementary, QC-failed. Unmapped reads count.
  m->handleRead(sam("r3\t256\tc\t100\t60\t4M\t*\t0\t0\tACGT\t!!!!"), kNoRef, 0);
  m->handleRead(sam("r4\t2048\tc\t100\t60\t4M\t*\t0\t0\tACGT\t!!!!"), kNoRef, 0);
  m->handleRead(sam("r5\t512\tc\t100\t60\t4M\t*\t0\t0\tACGT\t!!!!"), kNoRef, 0);
  m->handleRead(sam("r6\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII"), kNoRef, 0);
  EXPECT_EQ(m->getReadCount(), 3);
  EXPECT_EQ(tables(*m),
            "CYCLE\tMEAN_QUALITY\n1\t36.666667\n2\t33.333333\n3\t25.000000\n4\t20.000000\n5\t40.000000\n"
            "6\t40.000000\n\n");

  // Second-read rows follow the longest read's cycles (3 here); the third
  // second-read cycle has no base: 0 by 0 prints nan.
  std::unique_ptr<ReadMetrics> p(b.create());
  p->handleRead(sam("p\t129\tc\t100\t60\t2M\t=\t100\t0\tAC\t+5"), kNoRef, 0);
  p->handleRead(sam("q\t65\tc\t100\t60\t3M\t=\t100\t0\tACG\t+++"), kNoRef, 0);
  EXPECT_EQ(tables(*p), "CYCLE\tMEAN_QUALITY\n1\t10.000000\n2\t10.000000\n3\t10.000000\n4\t10.000000\n"
                        "5\t20.000000\n6\tnan\n\n");
}

TEST(MeanQualityByCycle, MergeAndTheEmptyOriginalQualityTable) {
  Reads sam;
  MeanQualityByCycleMetricBuilder b(false, true, false), oq(false, true, true);
  std::unique_ptr<ReadMetrics> a(b.create()), c(b.create()), o(oq.create());
  a->handleRead(sam("r1\t0\tc\t100\t60\t2M\t*\t0\t0\tAC\t+5"), kNoRef, 0);
  c->handleRead(sam("r2\t0\tc\t100\t60\t3M\t*\t0\t0\tACG\t555"), kNoRef, 0);
  o->handleRead(sam("r2\t0\tc\t100\t60\t3M\t*\t0\t0\tACG\t555"), kNoRef, 0);
  a->merge(*c);
  EXPECT_EQ(tables(*a), "CYCLE\tMEAN_QUALITY\n1\t15.000000\n2\t20.000000\n3\t20.000000\n\n");
  EXPECT_EQ(tables(*o), "\n\n");
  std::unique_ptr<ReadMetrics> empty(b.create());
  EXPECT_EQ(tables(*empty), "CYCLE\tMEAN_QUALITY\n\n");
}

TEST(QualDistribution, NoCallsAbsentQualitiesAndOrder) {
  Reads sam;
  QualityDistributionMetricBuilder b(false, true, false, false), oq(false, true, false, true);
  std::unique_ptr<ReadMetrics> m(b.create()), o(oq.create());
  // 'N' of quality 2 is left out, 'A' of quality 2 counted.
  m->handleRead(sam("r1\t0\tc\t100\t60\t4M\t*\t0\t0\tNAAA\t##5+"), kNoRef, 0);
  // No stored qualities (255): nothing is binned, the read is counted.
  m->handleRead(sam("r2\t0\tc\t100\t60\t3M\t*\t0\t0\tACG\t*"), kNoRef, 0);
  m->handleRead(sam("r3\t512\tc\t100\t60\t2M\t*\t0\t0\tAC\tII"), kNoRef, 0);
  m->handleRead(sam("r4\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII"), kNoRef, 0);
  o->handleRead(sam("r4\t4\t*\t0\t0\t*\t*\t0\t0\tAC\tII"), kNoRef, 0);
  EXPECT_EQ(m->getReadCount(), 3);
  EXPECT_EQ(tables(*m), "QUALITY\tCOUNT_OF_Q\n2\t1\n10\t1\n20\t1\n40\t2\n\n");
  EXPECT_EQ(tables(*o), "\n\n");
}

TEST(QualityYield, WorkedValues) {
  Reads sam;
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    bool secondary;
    std::string row;
  };
  const Case cases[] = {
      {"no reads", {}, false, "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
      // 19+20+29+30 = 98, /20 = 4.
      {"q19 q20 q29 q30", {"r\t0\tc\t1\t60\t4M\t*\t0\t0\tACGT\t45>?"}, false, "1\t1\t4\t4\t4\t3\t3\t1\t1\t4\t4"},
      {"yield 39 gives 1", {"r\t0\tc\t1\t60\t2M\t*\t0\t0\tAC\t45"}, false, "1\t1\t2\t2\t2\t1\t1\t0\t0\t1\t1"},
      {"yield 40 gives 2", {"r\t0\tc\t1\t60\t2M\t*\t0\t0\tAC\t55"}, false, "1\t1\t2\t2\t2\t2\t2\t0\t0\t2\t2"},
      {"QC-failed", {"r\t512\tc\t1\t60\t2M\t*\t0\t0\tAC\t??"}, false, "1\t0\t2\t2\t0\t2\t0\t2\t0\t3\t0"},
      // 255 per base: Q20 and Q30, and 510 / 20 = 25.
      {"no qualities", {"r\t0\tc\t1\t60\t2M\t*\t0\t0\tAC\t*"}, false, "1\t1\t2\t2\t2\t2\t2\t2\t2\t25\t25"},
      {"secondary left out", {"r\t256\tc\t1\t60\t2M\t*\t0\t0\tAC\t??"}, false, "0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
      {"secondary included", {"r\t256\tc\t1\t60\t2M\t*\t0\t0\tAC\t??"}, true, "1\t1\t2\t2\t2\t2\t2\t2\t2\t3\t3"},
      {"length 0", {"r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"}, false, "1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0"},
  };
  for (const Case& c : cases) {
    QualityYieldMetricsBuilder b(c.secondary, false);
    std::unique_ptr<ReadMetrics> m(b.create());
    for (const std::string& r : c.reads) m->handleRead(sam(r), kNoRef, 0);
    EXPECT_EQ(lines(tables(*m)).at(1), c.row) << c.what;
  }
}

TEST(BaseDistributionByCycle, ReverseReadsAreReversedNotComplemented) {
  Reads sam;
  BaseDistributionByCycleMetricsBuilder b(false, false);
  std::unique_ptr<ReadMetrics> m(b.create());
  m->handleRead(sam("r\t16\tc\t1\t60\t4M\t*\t0\t0\tACGT\tIIII"), kNoRef, 0);
  EXPECT_EQ(tables(*m), "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n"
                        "1\t1\t0.000000\t0.000000\t0.000000\t100.000000\t0.000000\n"
                        "1\t2\t0.000000\t0.000000\t100.000000\t0.000000\t0.000000\n"
                        "1\t3\t0.000000\t100.000000\t0.000000\t0.000000\t0.000000\n"
                        "1\t4\t100.000000\t0.000000\t0.000000\t0.000000\t0.000000\n\n");
}

TEST(BaseDistributionByCycle, ClassesSecondReadsAndEmptyCycles) {
  Reads sam;
  BaseDistributionByCycleMetricsBuilder b(false, false);
  std::unique_ptr<ReadMetrics> m(b.create()), other(b.create());
  // Lower case counts as its letter; N, R and = as other.
  for (const char* s : {"a", "C", "g", "T"}) {
    std::string line = std::string("r\t0\tc\t1\t60\t1M\t*\t0\t0\t") + s + "\tI";
    m->handleRead(sam(line), kNoRef, 0);
  }
  other->handleRead(sam("r\t129\tc\t1\t60\t3M\t=\t1\t0\tNR=\tIII"), kNoRef, 0);
  other->handleRead(sam("r\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"), kNoRef, 0);
  m->merge(*other);
  EXPECT_EQ(m->getReadCount(), 6);
  EXPECT_EQ(tables(*m), "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n"
                        "1\t1\t25.000000\t25.000000\t25.000000\t25.000000\t0.000000\n"
                        "1\t2\tnan\tnan\tnan\tnan\tnan\n"
                        "1\t3\tnan\tnan\tnan\tnan\tnan\n"
                        "2\t4\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\n"
                        "2\t5\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\n"
                        "2\t6\t0.000000\t0.000000\t0.000000\t0.000000\t100.000000\n\n");
}

// ---------------------------------------------------------------- alignment summary

using AlignmentRows = MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder>;

struct AlignmentFixture {
  AlignmentFixture() { factory.builder.adapterKmers = adapterKmers({"AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"}); }
  std::string run(const std::vector<std::string>& reads, const std::string& ref = std::string(2000, 'A')) {
    std::unique_ptr<ReadMetrics> m(factory.create());
    for (const std::string& r : reads) m->handleRead(sam(r), ref, 0);
    return tables(*m);
  }
  MultiCategroyAlignmentSummaryMetricBuilder factory;
  Reads sam;
};

TEST(AlignmentStat, CategoryRows) {
  AlignmentFixture f;
  auto labels = [](const std::string& text) {
    std::string out;
    for (const std::string& l : lines(text)) out += l.substr(0, l.find('\t')) + ",";
    return out;
  };
  const std::string unpaired = "u\t0\tc\t1\t60\t4M\t*\t0\t0\tAAAA\tIIII";
  const std::string second = "s\t129\tc\t1\t60\t4M\t=\t1\t0\tAAAA\tIIII";  // no first-segment bit
  const std::string first = "f\t65\tc\t1\t60\t4M\t=\t1\t0\tAAAA\tIIII";
  EXPECT_EQ(labels(f.run({unpaired})), "CATEGORY,UNPAIRED,,");
  EXPECT_EQ(labels(f.run({first, second})), "CATEGORY,FIRST_OF_PAIR,SECOND_OF_PAIR,PAIR,,");
  EXPECT_EQ(labels(f.run({unpaired, first, second})), "CATEGORY,FIRST_OF_PAIR,SECOND_OF_PAIR,PAIR,UNPAIRED,,");
  // Without reads one UNPAIRED row of zeros; secondary and supplementary
  // alignments change nothing.
  const std::string zeros = f.run({});
  EXPECT_EQ(zeros, f.run({"x\t256\tc\t1\t60\t4M\t*\t0\t0\tAAAA\tIIII", "y\t2048\tc\t1\t60\t4M\t*\t0\t0\tAAAA\tIIII"}));
  EXPECT_EQ(lines(zeros).at(1),
            "UNPAIRED\t0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t"
            "0.000000\t0\t0.000000\t0\t0.000000\t0.000000\t0.000000");
  // A paired read without the first bit is a second read.
  EXPECT_EQ(column(f.run({first, second, second}), "SECOND_OF_PAIR", "TOTAL_READS"), "2");
}

TEST(AlignmentStat, CountsOfOneRun) {
  AlignmentFixture f;
  std::string ref(2000, 'A');
  ref.replace(99, 4, "ACGT");  // loci 99..102
  const std::string text = f.run(
      {
          // 4 aligned bases on ACGT: T against G at offset 2; offset 3 below Q20.
          "a\t0\tc\t100\t60\t4M\t*\t0\t0\tACTT\tIII#",
          // Mapping quality 255 is high quality; a deletion and an insertion,
          // 3 aligned bases, all matching; a supplementary alignment (SA).
          "b\t16\tc\t100\t255\t1M1D1M1I1M\t*\t0\t0\tAGTT\tIIII\tSA:Z:d,5,+,4M,60,0;",
          // QC-failed: total reads and the no-call cycles only.
          "q\t512\tc\t100\t60\t4M\t*\t0\t0\tNNAA\tIIII",
          // unmapped adapter read with one base changed; the XN noise tag.
          "n\t4\t*\t0\t0\t*\t*\t0\t0\tAGATCGGAAGTGCTCGTTTT\tIIIIIIIIIIIIIIIIIIII\tXN:i:1",
          // 15 bases: never an adapter read.
          "s\t4\t*\t0\t0\t*\t*\t0\t0\tAGATCGGAAGAGCTC\tIIIIIIIIIIIIIII",
      },
      ref);
  struct Want {
    const char* column;
    const char* value;
  };
  const Want want[] = {
      {"TOTAL_READS", "5"},       {"PF_READS", "4"},          {"PF_NOISE_READS", "1"},
      {"PF_READS_ALIGNED", "2"},  {"PF_ALIGNED_BASES", "7"},  {"PF_HQ_ALIGNED_READS", "2"},
      {"PF_HQ_ALIGNED_BASES", "7"}, {"PF_HQ_ALIGNED_Q20_BASES", "6"},
      // High-quality mismatches per read {1, 0}: median 0.5.
      {"PF_HQ_MEDIAN_MISMATCHES", "0.500000"}, {"PF_MISMATCH_RATE", "0.142857"},
      {"PF_HQ_ERROR_RATE", "0.142857"},        {"PF_INDEL_RATE", "0.285714"},
      {"MEAN_READ_LENGTH", "9.400000"},        {"STRAND_BALANCE", "0.500000"},
      // Both aligned reads are candidates (unpaired, quality above 19); b has SA.
      {"PCT_CHIMERAS", "0.500000"},            {"PCT_ADAPTER", "0.250000"},
      // Cycles 1 and 2 hold the QC-failed read's two no-calls: 1/5 each, no bad cycle.
      {"BAD_CYCLES", "0"},
  };
  for (const Want& w : want) EXPECT_EQ(column(text, "UNPAIRED", w.column), w.value) << w.column;
}

TEST(AlignmentStat, ChimerasBisulfiteAndMedian) {
  // A pair of insert size 100001 is chimeric; 100000, same contig, opposite
  // strands, facing each other and no SA tag is not.
  for (const auto& [isize, pct] : {std::pair{100001, "1.000000"}, std::pair{100000, "0.000000"}}) {
    AlignmentFixture f;
    const std::string mpos = std::to_string(100 + isize - 4 + 1 - 1);
    const std::string r = "p\t97\tc\t100\t60\t4M\t=\t" + mpos + "\t" + std::to_string(isize) + "\tAAAA\tIIII";
    EXPECT_EQ(column(f.run({r}), "FIRST_OF_PAIR", "PCT_CHIMERAS"), pct) << isize;
  }
  // Forward read, reference C, read T: a mismatch, or with bisulfite a
  // converted base that still counts as a high-quality aligned base.
  std::string ref(200, 'C');
  for (bool bisulfite : {false, true}) {
    AlignmentFixture f;
    f.factory.builder.bisulfite = bisulfite;
    const std::string text = f.run({"b\t0\tc\t1\t60\t4M\t*\t0\t0\tTTTT\tIIII"}, ref);
    EXPECT_EQ(column(text, "UNPAIRED", "PF_MISMATCH_RATE"), bisulfite ? "0.000000" : "1.000000");
    EXPECT_EQ(column(text, "UNPAIRED", "PF_HQ_ALIGNED_BASES"), "4");
    EXPECT_EQ(column(text, "UNPAIRED", "BAD_CYCLES"), bisulfite ? "0" : "4");
  }
  EXPECT_DOUBLE_EQ(histogramMedian(std::map<int64_t, int64_t>{{0, 2}, {3, 2}}), 1.5);
}

TEST(AlignmentStat, AdapterKmers) {
  EXPECT_TRUE(adapterKmers({}).empty());
  EXPECT_TRUE(adapterKmers({"AGATCGGAAGAGCTC"}).empty());  // 15 bases
  // 17 bases: two windows and their reverse complements.
  auto k = adapterKmers({"AGATCGGAAGAGCTCGT"});
  EXPECT_EQ(k.size(), 4u);
  // Windows with two N are skipped; a repeated adapter adds nothing.
  EXPECT_TRUE(adapterKmers({"NNAAAAAAAAAAAAAA"}).empty());
  EXPECT_EQ(adapterKmers({"AGATCGGAAGAGCTCGT", "AGATCGGAAGAGCTCGT"}).size(), 4u);
}

// ---------------------------------------------------------------- insert size

std::string pair(int isize, int flag = 0x93) {
  // Second read of a pair, reverse, mate forward: FR when its end lies past
  // the mate's start.
  return "p\t" + std::to_string(flag) + "\tc\t1000\t60\t10M\t=\t900\t" + std::to_string(-isize) + "\tAAAAAAAAAA\tIIIIIIIIII";
}

TEST(InsertSize, MediansDeviationAndWidths) {
  struct Case {
    std::vector<int> sizes;
    const char* median;
    const char* mad;
  };
  const Case cases[] = {{{100, 200}, "150.000000", "50.000000"}, {{100, 100, 300}, "100.000000", "0.000000"}};
  for (const Case& c : cases) {
    Reads sam;
    InsertSizeMetricBuilder b;
    std::unique_ptr<ReadMetrics> m(b.create());
    for (int s : c.sizes) m->handleRead(sam(pair(s)), kNoRef, 0);
    const std::string text = tables(*m);
    const auto row = lines(text).at(1);
    EXPECT_EQ(row.substr(0, row.find('\t')), c.median);
    EXPECT_EQ(row.substr(row.find('\t') + 1, row.find('\t', row.find('\t') + 1) - row.find('\t') - 1), c.mad);
  }
  // All at one size: widths 1, deviation 0.
  Reads sam;
  InsertSizeMetricBuilder b;
  std::unique_ptr<ReadMetrics> m(b.create());
  for (int i = 0; i < 3; ++i) m->handleRead(sam(pair(250)), kNoRef, 0);
  EXPECT_EQ(tables(*m),
            "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
            "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
            "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
            "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT\n"
            "250.000000\t0.000000\t250\t250\t250.000000\t0.000000\t3\tFR\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\n\n"
            "insert_size\tAll_Reads.fr_count\n250\t3\n\n");
}

TEST(InsertSize, WhichReadsCountAndOrientation) {
  Reads sam;
  InsertSizeMetricBuilder b;
  InsertSizeMetric m(b);
  // First reads, size 0, secondary, duplicate, supplementary, mate unmapped: nothing.
  for (int flag : {0x53, 0x193, 0x493, 0x893, 0x9B})
    m.handleRead(sam(pair(300, flag)), kNoRef, 0);
  m.handleRead(sam(pair(0)), kNoRef, 0);
  // Single-end with MI of length 150; without the tag nothing.
  const std::string se = "\t0\tc\t1\t60\t150M\t*\t0\t0\t" + std::string(150, 'A') + "\t*";
  m.handleRead(sam("s" + se + "\tMI:Z:x"), kNoRef, 0);
  m.handleRead(sam("t" + se), kNoRef, 0);
  EXPECT_EQ(m.histogram[FR], (std::map<int32_t, int64_t>{{150, 1}}));
  EXPECT_EQ(m.histogram[TANDEM].size() + m.histogram[RF].size(), 0u);
  // A forward read with a negative insert size and a reverse mate is RF;
  // both on one strand is TANDEM.
  EXPECT_EQ(InsertSizeMetric::getPairOrientation(sam("x\t163\tc\t1000\t60\t10M\t=\t900\t-50\tAAAAAAAAAA\t*")), RF);
  EXPECT_EQ(InsertSizeMetric::getPairOrientation(sam("x\t179\tc\t1000\t60\t10M\t=\t900\t-50\tAAAAAAAAAA\t*")), TANDEM);
  EXPECT_EQ(InsertSizeMetric::getPairOrientation(sam("x\t147\tc\t1000\t60\t10M\t=\t1005\t-50\tAAAAAAAAAA\t*")), FR);
  EXPECT_EQ(InsertSizeMetric::getPairOrientation(sam("x\t147\tc\t1000\t60\t10M\t=\t1010\t-50\tAAAAAAAAAA\t*")), RF);
}

TEST(InsertSize, ThresholdAndHistogramWidth) {
  // 100 pairs, 6 or 5 of them TANDEM: the threshold is 5.
  for (int tandem : {5, 6}) {
    Reads sam;
    InsertSizeMetricBuilder b;
    std::unique_ptr<ReadMetrics> m(b.create());
    for (int i = 0; i < 100; ++i) m->handleRead(sam(pair(300, i < tandem ? 0xB3 : 0x93)), kNoRef, 0);
    const std::string text = tables(*m);
    const bool present = text.find("TANDEM") != std::string::npos;
    EXPECT_EQ(present, tandem == 6) << tandem;
    EXPECT_EQ(text.find("tandem_count") != std::string::npos, tandem == 6);
  }
  // hist_width 500: sizes above leave the histogram, mean and deviation,
  // not the pair count, extremes or median.
  Reads sam;
  InsertSizeMetricBuilder b;
  b.histWidth = 500;
  InsertSizeMetric m(b);
  for (int s : {400, 500, 600}) m.handleRead(sam(pair(s)), kNoRef, 0);
  m.finalize();
  const InsertSizeStats& s = m.stats(FR);
  EXPECT_EQ(s.readPairs, 3);
  EXPECT_EQ(s.maxInsertSize, 600);
  EXPECT_DOUBLE_EQ(s.median, 500);
  EXPECT_DOUBLE_EQ(s.mean, 450);
  EXPECT_EQ(m.histogram[FR].count(600), 0u);
  // No pairs at all: titles only.
  InsertSizeMetric empty(b);
  EXPECT_EQ(tables(empty).substr(tables(empty).find("\n\n") + 2), "insert_size\n\n");
}

// ---------------------------------------------------------------- GC bias

TEST(GCBias, WindowValues) {
  struct Case {
    std::string window;
    int gc;
  };
  const Case cases[] = {
      {std::string(37, 'G') + std::string(63, 'A'), 37},
      {std::string(4, 'N') + std::string(96, 'C'), 96},
      {std::string(5, 'N') + std::string(95, 'C'), -1},
      // Only upper-case letters count.
      {std::string(50, 'c') + std::string(50, 'g'), 0},
      {std::string(10, 'n') + std::string(90, 'G'), 90},
      {std::string(100, 'G'), 100},
  };
  for (const Case& c : cases) {
    GCWindowState st;
    EXPECT_EQ(calcWindowGC(c.window, 0, 0, 100, st), c.gc) << c.window;
  }
  // Sliding one base at a time equals counting each window afresh.
  std::string ref;
  for (int i = 0; i < 400; ++i) ref += "ACGTNGGCAT"[(i * 7 + i / 13) % 10];
  GCWindowState slide;
  for (Locus i = 0; i + 100 <= ref.size(); ++i) {
    GCWindowState fresh;
    EXPECT_EQ(calcWindowGC(ref, 0, i, i + 100, slide), calcWindowGC(ref, 0, i, i + 100, fresh)) << i;
  }
}

TEST(GCBias, ErrorsOfARead) {
  Reads sam;
  // Reference A at every locus from 1000 on.
  const std::string ref(400, 'A');
  // 3-base insertion, 2-base deletion, one mismatch: 6.
  EXPECT_EQ(countMismatchesWithInsDel(sam("r\t0\tc\t1001\t60\t5M3I5M2D5M\t*\t0\t0\tAAAAATTTAAAACAAAAA\t*"), ref, 1000, false), 6);
  struct Case {
    int flag;
    char refBase, readBase;
    bool bisulfite;
    int errors;
  };
  const Case cases[] = {{0, 'C', 'T', false, 1}, {0, 'C', 'T', true, 0}, {16, 'G', 'A', true, 0},
                        {0, 'G', 'A', true, 1},  {16, 'C', 'T', true, 1}, {0, 'c', 'C', false, 0}};
  for (const Case& c : cases) {
    const std::string line = "r\t" + std::to_string(c.flag) + "\tc\t1001\t60\t1M\t*\t0\t0\t" + c.readBase + "\t*";
    EXPECT_EQ(countMismatchesWithInsDel(sam(line), std::string(1, c.refBase), 1000, c.bisulfite), c.errors)
        << c.flag << c.refBase << c.readBase << c.bisulfite;
  }
}

struct GCFixture {
  GCFixture(const std::string& levels, bool unique) {
    rg[0].id = "g1";
    rg[0].sample = "s1";
    rg[0].library = "lib1";
    rg[1].id = "g2";
    rg[1].sample = "s1";
    rg[1].library = "lib2";
    rg[1].unit = "pu2";
    params.levels.clear();
    for (size_t from = 0;;) {
      size_t comma = levels.find(',', from);
      params.levels.insert(levels.substr(from, comma == std::string::npos ? comma : comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    params.alsoIgnoreDuplicates = unique;
    categories = makeCategories(params, {&rg[0], &rg[1]});
    metric = std::make_unique<GCBiasMetric>(&params, &categories);
    // GC values: positions 900..1199, 40 at 1000, 60 elsewhere.
    gc.assign(300, 60);
    gc[100] = 40;
    ref.assign(1300, 'A');
  }
  void add(const std::string& line, int group = 0) {
    const Read& r = sam(line);
    const_cast<Read&>(r).rg = &rg[group];
    metric->addRead(r, ref, 900, gc, 900);
  }
  ReadGroup rg[2];
  GCBiasParams params;
  std::vector<AccumulationCategory> categories;
  std::unique_ptr<GCBiasMetric> metric;
  std::vector<int32_t> gc;
  std::string ref;
  Reads sam;
};

TEST(GCBias, CategoriesInOrder) {
  auto list = [](const GCFixture& f) {
    std::string out;
    for (const auto& c : f.categories) out += std::string(kGCLevelNames[c.level]) + (c.uniqueOnly ? "+" : "") + ":" + c.value + ",";
    return out;
  };
  EXPECT_EQ(list(GCFixture("SAMPLE", false)), "ALL_READS:All Reads,SAMPLE:s1,");
  EXPECT_EQ(list(GCFixture("READ_GROUP,SAMPLE", false)), "ALL_READS:All Reads,SAMPLE:s1,READ_GROUP:g1,READ_GROUP:pu2,");
  EXPECT_EQ(list(GCFixture("LIBRARY,bogus", true)),
            "ALL_READS:All Reads,ALL_READS+:All Reads,LIBRARY:lib1,LIBRARY+:lib1,LIBRARY:lib2,LIBRARY+:lib2,");
}

TEST(GCBias, BinningPositions) {
  GCFixture f("ALL_READS", false);
  const std::string seq(50, 'A');
  // Forward at 0-based 999: the window at 1000 (GC 40).
  f.add("a\t0\tc\t1000\t60\t50M\t*\t0\t0\t" + seq + "\t*");
  // Reverse ending at 1100 (exclusive): the window at 1000.
  f.add("b\t16\tc\t1051\t60\t50M\t*\t0\t0\t" + seq + "\t*");
  // Forward at 1000: window 1001 (GC 60).
  f.add("c\t0\tc\t1001\t60\t50M\t*\t0\t0\t" + seq + "\t*");
  // Second read of a pair: binned, no cluster.
  f.add("d\t145\tc\t1051\t60\t50M\t=\t1\t0\t" + seq + "\t*");
  // Unmapped first read: a cluster only. Length 0: nothing.
  f.add("e\t77\t*\t0\t0\t*\t*\t0\t0\t" + seq + "\t*");
  f.add("z\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*");
  // Reverse ending at 100: aligned, P = 0, not binned.
  f.add("g\t16\tc\t51\t60\t50M\t*\t0\t0\t" + seq + "\t*");
  const GCCategoryStats& s = f.metric->category(0);
  EXPECT_EQ(s.readStarts[40], 3);
  EXPECT_EQ(s.readStarts[60], 1);
  EXPECT_EQ(s.bases[40], 150);
  EXPECT_EQ(s.totalClusters, 5);
  EXPECT_EQ(s.alignedReads, 5);
  // A window without value (5 N) bins nothing.
  f.gc[100] = -1;
  f.add("h\t0\tc\t1000\t60\t50M\t*\t0\t0\t" + seq + "\t*");
  EXPECT_EQ(s.readStarts[40], 3);
  EXPECT_EQ(s.alignedReads, 6);
}

TEST(GCBias, MeanBaseQualityAndReportedCategories) {
  GCFixture f("SAMPLE,LIBRARY", false);
  for (int g = 0; g <= 100; ++g) f.metric->countWindow(g);
  // 3000 bases with 3 errors at GC 40: quality 30; 2 bases with 1 error at GC 60: 3.
  std::string seq(100, 'A');
  for (int i = 0; i < 30; ++i) {
    std::string s = seq;
    if (i < 3) s[10] = 'C';
    f.add("a\t0\tc\t1000\t60\t100M\t*\t0\t0\t" + s + "\t*", 0);
  }
  f.add("b\t0\tc\t1001\t60\t2M\t*\t0\t0\tAC\t*", 0);
  f.metric->finalize();
  std::vector<std::vector<std::string>> rows;
  f.metric->getTextOutputs(rows);
  // All Reads, Sample s1 and Library lib1 have reads; lib2 none: missing.
  ASSERT_EQ(rows[0].size(), 303u);
  EXPECT_EQ(rows[0][40].substr(0, 24), "All Reads\tALL\t40\t1\t30\t30");
  EXPECT_NE(rows[0][60].find("\t1\t1\t3\t"), std::string::npos) << rows[0][60];
  EXPECT_EQ(rows[0][101 + 5].substr(rows[0][101 + 5].size() - 5), "\ts1\t\t");
  EXPECT_EQ(rows[0][202 + 5].substr(rows[0][202 + 5].size() - 7), "\t\tlib1\t");
  std::vector<std::string> summary;
  f.metric->getSummaryOutputs(summary);
  ASSERT_EQ(summary.size(), 3u);
  EXPECT_EQ(summary[0].rfind("All Reads\tALL\t100\t31\t31\t", 0), 0u) << summary[0];
  // Nothing binned: no rows at all.
  GCFixture empty("ALL_READS", false);
  empty.metric->finalize();
  empty.metric->getSummaryOutputs(summary);
  EXPECT_TRUE(summary.empty());
}

// ---------------------------------------------------------------- file form

class Tables : public ReadMetrics {
 public:
  explicit Tables(int n, bool rows) : n(n), rows(rows) {}
  void handleRead(const Read&, const std::string&, Locus) override {}
  void merge(const ReadMetrics&) override {}
  void reset() override {}
  void finalize() override {}
  int32_t getNumTypes() const override { return n; }
  void getTitles(std::vector<std::string>& t) const override { t.assign(static_cast<size_t>(n), "T"); }
  void getTextOutputs(std::vector<std::vector<std::string>>& l) const override {
    l.assign(static_cast<size_t>(n), rows ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{});
  }
  int64_t getReadCount() const override { return 0; }
  int n;
  bool rows;
};

TEST(MetricFile, TablesAndCommandLine) {
  Tables none(0, false), bare(1, false), two(2, true);
  EXPECT_EQ(tables(none), "");
  EXPECT_EQ(tables(bare), "T\n\n");
  EXPECT_EQ(tables(two), "T\na\nb\n\nT\na\nb\n\n");
  std::string a0 = "AlignmentStat", a1 = "--adapter_seq", a2 = "", a3 = "https://u:secret@h/x?X-Amz-Signature=abc";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
  EXPECT_EQ(metricCommandLine("driver -t 2", 4, argv, true),
            "#PelmorixCommandLine: driver -t 2 --algo AlignmentStat --adapter_seq '' https://u:***@h/x?X-Amz-Signature=***");
  EXPECT_EQ(metricCommandLine("driver", 3, argv, false), "#PelmorixCommandLine: driver --algo AlignmentStat --adapter_seq ");
}

// ---------------------------------------------------------------- het SNP sensitivity

TEST(HetSensitivity, FlatDistributionsAgreeWithTheBinomialTail) {
  // Every quality 30 and every depth d: two alleles of a het site are seen m and d - m times,
  // and m qualities of 30 clear the threshold 10 * (3 + d * log10 2) when 30 m reaches it.
  for (int depth : {10, 25}) {
    std::vector<double> q(127, 0.0), u(static_cast<size_t>(depth) + 1, 0.0);
    q[30] = 1;
    u[static_cast<size_t>(depth)] = 1;
    const double ours = theoreticalHetSensitivity(q, u, 10000, 3.0);
    int status = 0;
    const std::string py = std::string(testutil::test_python()) +
                           " -c 'import math; from scipy.stats import binom; d=" + std::to_string(depth) +
                           "; t=10*(3+d*math.log10(2)); m=math.ceil(t/30); print(repr(binom.sf(m-1, d, 0.5)))'";
    const std::string out = testutil::run_output(py, &status);
    ASSERT_EQ(status, 0) << out << " (python3-scipy)";
    EXPECT_NEAR(ours, std::stod(out), 0.01) << "depth " << depth;
  }
  std::vector<double> q(127, 0.0), u(11, 0.0);
  q[30] = 1;
  u[10] = 1;
  EXPECT_EQ(theoreticalHetSensitivity(q, u, 0, 3.0), 0.0);
  EXPECT_EQ(theoreticalHetSensitivity(q, {}, 100, 3.0), 0.0);
}

namespace {

// The estimate as the steps state it: every quality drawn one by one, every
// S_m stored, sorted and scanned against the rising thresholds.
double sensitivityBySorting(const std::vector<double>& q, const std::vector<double>& u, int32_t sampleSize,
                            double logOdds) {
  const size_t K = std::min<size_t>(u.size(), 1001);
  if (K == 0 || sampleSize <= 0 || q.empty()) return 0;
  const double top = *std::max_element(q.begin(), q.end());
  std::vector<double> w(q.size());
  for (size_t i = 0; i < q.size(); ++i) w[i] = top > 0 ? q[i] / top : 0;
  JavaUtil::Random rng(51);
  auto draw = [&]() -> int32_t {
    for (int attempt = 0; attempt < 600; ++attempt) {
      const size_t i = std::min(static_cast<size_t>(rng.nextDouble() * static_cast<double>(w.size())), w.size() - 1);
      const double d = rng.nextDouble();
      if (w[i] > d) return static_cast<int32_t>(i);
    }
    return 0;
  };
  const size_t M = static_cast<size_t>(sampleSize);
  std::vector<std::vector<int32_t>> sums(K, std::vector<int32_t>(M));
  for (size_t s = 0; s < M; ++s) {
    int32_t z = 0;
    for (size_t m = 0; m < K; ++m) {
      sums[m][s] = z;
      z += draw();
    }
  }
  std::vector<std::vector<double>> p(K, std::vector<double>(K));
  for (size_t m = 0; m < K; ++m) {
    std::sort(sums[m].begin(), sums[m].end());
    size_t at = 0;
    for (size_t l = 0; l < K; ++l) {
      const double t = 10.0 * (logOdds + static_cast<double>(l) * 0.3010299956639812);
      while (at < M && sums[m][at] < t) ++at;
      p[m][l] = static_cast<double>(M - at) / static_cast<double>(M);
    }
  }
  return sensitivityFromShares(p, u);
}

}  // namespace

TEST(HetSensitivity, EqualsTheSortedScanBitForBit) {
  // Spread, sparse (most candidates rejected, some draws hitting the
  // 600-attempt limit) and single-quality weights; short and long depth tables.
  struct Case {
    std::vector<double> q;
    size_t depthBins;
    int32_t samples;
  };
  std::vector<Case> cases;
  {
    std::vector<double> q(42, 0.0);
    for (size_t i = 2; i < q.size(); ++i) q[i] = 1.0 + static_cast<double>(i % 7);
    cases.push_back({q, 251, 500});
  }
  {
    std::vector<double> q(94, 0.0);
    q[2] = 0.01;
    q[37] = 0.2;
    cases.push_back({q, 40, 300});
  }
  {
    std::vector<double> q(61, 0.0);
    q[20] = 0.5;
    q[40] = 0.5;
    cases.push_back({q, 1201, 40});
  }
  {
    // One quality of 127: a draw hits the 600-attempt limit about once in
    // a hundred, and runs of rejections span the blocks of attempts.
    std::vector<double> q(127, 0.0);
    q[126] = 1.0;
    cases.push_back({q, 251, 400});
  }
  thread_coop pool;
  for (int i = 0; i < 3; ++i) pool.start([] {});
  for (const Case& c : cases) {
    std::vector<double> u(c.depthBins);
    double total = 0;
    for (size_t k = 0; k < u.size(); ++k) total += u[k] = std::exp(-std::fabs(static_cast<double>(k) - 30.0) / 8.0);
    for (double& x : u) x /= total;
    const double want = sensitivityBySorting(c.q, u, c.samples, 3.0);
    EXPECT_EQ(theoreticalHetSensitivity(c.q, u, c.samples, 3.0), want) << c.q.size() << " " << c.depthBins;
    // On a pool the attempts are worked out in blocks side by side.
    EXPECT_EQ(theoreticalHetSensitivity(c.q, u, c.samples, 3.0, &pool), want) << c.q.size() << " " << c.depthBins;
    EXPECT_GT(want, 0.0);
  }
  pool.join();
}

// ---------------------------------------------------------------- library size and penalties

namespace {

double scipyValue(const std::string& expr) {
  int status = 0;
  const std::string out = testutil::run_output(std::string(testutil::test_python()) +
                                                   " -c 'import math; from scipy.optimize import brentq; print(repr(" +
                                                   expr + "))'",
                                               &status);
  EXPECT_EQ(status, 0) << out << " (python3-scipy)";
  return status == 0 ? std::stod(out) : -1;
}

}  // namespace

TEST(HsNumbers, LibrarySizeAgreesWithBrent) {
  const std::pair<int64_t, int64_t> cases[] = {{1000, 900}, {50000, 30000}, {100, 99}, {123457, 4321}};
  for (const auto& [n, c] : cases) {
    const std::string f = "lambda x: " + std::to_string(c) + "/x - 1 + math.exp(-" + std::to_string(n) + "/x)";
    const double want = scipyValue("brentq(" + f + ", " + std::to_string(c) + ", " + std::to_string(c) + "*1e7, xtol=1e-6)");
    EXPECT_NEAR(static_cast<double>(librarySizeFromPairs(n, c)), want, 1.0) << n << " " << c;
  }
  EXPECT_EQ(librarySizeFromPairs(500, 500), 0);
  EXPECT_EQ(librarySizeFromPairs(0, 0), 0);
}

TEST(HsNumbers, PenaltiesAgreeWithARootOfTheSameEquation) {
  TargetMetricOptions options;
  BaitSetInfo bait;
  bait.targetTerritory = 100000;
  ContigIntervalMap none;
  HsMetric m(options, bait, none, 0, none, 0);
  m.onTargetFromPairBases = 2500000;  // mean 25 on target from pairs
  m.onTargetBases = 2600000;
  m.pfUqBasesAligned = 4000000;
  m.fold80 = 1.4;
  m.pfSelectedPairs = 40000;
  m.pfSelectedUniquePairs = 36000;
  const int64_t L = librarySizeFromPairs(m.pfSelectedPairs, m.pfSelectedUniquePairs);
  ASSERT_GT(L, 0);
  for (double goal : {10.0, 20.0, 30.0, 50.0}) {
    const double ours = hsPenaltyForCoverage(L, bait, m, goal);
    const double G = goal / 25.0 * 1.4;
    const std::string x = "brentq(lambda x: (1 - math.exp(-40000*x/" + std::to_string(L) + "))*" + std::to_string(L) +
                          "/36000 - " + std::to_string(G) + ", 1e-9, 1e6)";
    const double want = scipyValue("(40000*" + x + ")/(" + std::to_string(G) + "*36000) * 1.4 / (2600000/4000000)");
    EXPECT_NEAR(ours, want, 1e-3 * want) << "goal " << goal;
  }
  // No target base from a pair with a mapped mate: -1.
  m.onTargetFromPairBases = 0;
  EXPECT_EQ(hsPenaltyForCoverage(L, bait, m, 20), -1);
  EXPECT_EQ(hsPenaltyForCoverage(0, bait, m, 20), 0);
}

}  // namespace
