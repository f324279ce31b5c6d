// UmiContext with consensus callers on hand-made groups: the callers made
// from the models present, the duplex group calls (strand names, the
// strand-size tag, the duplex histogram), merged mates with and without
// output_overlapped_pairs, and an unsafe single-read cluster.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/dedup/UmiContext.h"
#include "algo/umi/ConsensusStat.h"
#include "algo/umi/ReadCluster.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiModel.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "tests/algo/umi/umi_records.h"

using umitest::makeRead;
using umitest::textTag;

namespace {

std::string bases(int n, unsigned seed) {
  std::string s(static_cast<size_t>(n), 'A');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = "ACGT"[(seed * 2654435761u + i * 40503u) >> 7 & 3];
  return s;
}

std::string tagText(const bam1_t* b, const char* tag) {
  const uint8_t* p = bam1_aux_find(b, tag);
  return p ? bam1_aux_string(p) : "";
}

UMI_MODEL::UMIBaseErrorModel* fixedBase(double rate) {
  auto* m = new UMI_MODEL::UMIBaseErrorModel(UMIModelParam());
  m->setFixedModel(&rate, 1);
  return m;
}

// A context with a fixed substitution model (and a duplex one when asked)
// and the callers made from them.
std::unique_ptr<UmiContext> withCaller(bool duplex, const std::string& tag = "RX") {
  auto uc = std::make_unique<UmiContext>(nullptr);
  if (!tag.empty()) uc->setOptions({{"umi_tag", tag}, {"umi_ecc_dist", "0"}});
  uc->baseModel = fixedBase(1e-4);
  if (duplex) uc->duplexBaseModel = fixedBase(1e-6);
  uc->initModels();
  return uc;
}

struct Owned {
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::deque<bam1_t*> out;
  ~Owned() {
    for (bam1_t* b : out) bam1_free(b);
  }
  // A pair: first end forward at pos, second end reverse at mpos, 50 bases
  // each from ref; umi empty: no tag.
  std::pair<Read*, Read*> pair(const std::string& name, const std::string& ref, int pos, int mpos,
                               const std::string& umi) {
    std::vector<umitest::Aux> aux;
    if (!umi.empty()) aux.push_back(textTag("RX", umi));
    reads.push_back(makeRead(name, 0x1 | 0x2 | 0x20 | 0x40, 0, pos, "50M", ref.substr(static_cast<size_t>(pos), 50),
                             aux));
    Read* a = reads.back().get();
    reads.push_back(makeRead(name, 0x1 | 0x2 | 0x10 | 0x80, 0, mpos, "50M", ref.substr(static_cast<size_t>(mpos), 50),
                             aux));
    a->mpos = mpos;
    reads.back()->mpos = pos;
    return {a, reads.back().get()};
  }
};

TEST(UmiGroupCalls, CallersFromTheModelsPresent) {
  struct Case {
    const char* what;
    bool base, duplex;
    std::string tag;
    int rna;
    bool caller, rnaCaller, duplexModel, duplexCaller, barcode;
  };
  const Case cases[] = {
      {"main and duplex models", true, true, "RX", 0, true, false, true, true, true},
      {"RNA mode adds its caller", true, true, "RX", 1, true, true, true, true, true},
      {"no tag: duplex models freed, no barcode model", true, true, "", 0, true, false, false, false, false},
      {"duplex model without its main model: freed", false, true, "RX", 0, false, false, false, false, true},
      {"main model alone", true, false, "RX", 0, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    UmiContext uc(nullptr);
    uc.rnaMode = c.rna;
    if (!c.tag.empty()) uc.setOptions({{"umi_tag", c.tag}});
    if (c.base) uc.baseModel = fixedBase(1e-4);
    if (c.duplex) uc.duplexBaseModel = fixedBase(1e-6);
    uc.initModels();
    EXPECT_EQ(uc.caller != nullptr, c.caller) << c.what;
    EXPECT_EQ(uc.rnaCaller != nullptr, c.rnaCaller) << c.what;
    EXPECT_EQ(uc.duplexBaseModel != nullptr, c.duplexModel) << c.what;
    EXPECT_EQ(uc.duplexCaller != nullptr, c.duplexCaller) << c.what;
    // The spliced duplex caller exists with the duplex caller, in RNA mode
    // or not.
    EXPECT_EQ(uc.duplexRnaCaller != nullptr, c.duplexCaller) << c.what;
    EXPECT_EQ(uc.param.duplex, c.duplexCaller ? 1 : 0) << c.what;
    EXPECT_EQ(uc.barcodeModel != nullptr, c.barcode) << c.what;
  }
}

// Duplex group calls of pairs whose mates lie apart (two records a call).
TEST(UmiGroupCalls, DuplexStrandNamesAndSizes) {
  const std::string ref = bases(3000, 7);
  struct Case {
    const char* what;
    std::vector<std::string> umis;  // one pair each; "" = no tag
    std::string suffix;             // of every record name
    std::string sizes;              // XZ
    std::set<int> histogramSlots;  // each counted once
    size_t records;
  };
  const Case cases[] = {
      {"every marker 0", {"ACGT-0", "ACGT-0", "ACGT-0"}, "-D0", "3,0", {1}, 2},
      {"every marker 1", {"ACGT-1", "ACGT-1"}, "-D1", "0,2", {1}, 2},
      // Marker 2 (and no tag) derive the strand from the first-of-pair bit:
      // every pair here is first-end-first, so strand 0. A group with
      // derived strands counts in slot 3 too.
      {"marker 2", {"ACGT-2", "ACGT-2"}, "-D2-D0", "2,0", {3, 31}, 2},
      {"no tag", {"ACGT-0", ""}, "-D2-D0", "2,0", {3, 31}, 2},
      // Both strands: one strand consensus each, then the duplex calls
      // named without a strand.
      {"both strands", {"ACGT-0", "ACGT-1", "ACGT-1"}, "", "1,2", {2}, 2},
  };
  for (const Case& c : cases) {
    auto uc = withCaller(true);
    ASSERT_NE(uc->duplexCaller, nullptr);
    Owned o;
    PairedReadCluster g;
    g.key = "k";
    g.lowBound = 1000;
    g.highBound = 1450;
    for (size_t i = 0; i < c.umis.size(); ++i) g.reads.push_back(o.pair("p" + std::to_string(i), ref, 1000, 1400, c.umis[i]));
    ConsensusStat stat;
    uc->duplexConsensusPairs(g, "UMI-k-p0", o.out, stat, 0);
    ASSERT_EQ(o.out.size(), c.records) << c.what;
    for (bam1_t* b : o.out) {
      EXPECT_EQ(std::string(bam1_qname(b)), "UMI-k-p0" + c.suffix) << c.what;
      EXPECT_EQ(tagText(b, "XZ"), c.sizes) << c.what;
    }
    // The consensus of identical reads spells them.
    std::string seq(50, 'N');
    bam1_decode_seq(50, bam1_seq(o.out[0]), seq.data(), false);
    EXPECT_EQ(seq, ref.substr(1000, 50)) << c.what;
    for (int k = 0; k < 40; ++k)
      EXPECT_EQ(stat.duplexHistogram[k], c.histogramSlots.count(k) ? 1 : 0) << c.what << " " << k;
    EXPECT_EQ(stat.pairNonOverlap2, 1) << c.what;
  }
}

// Overlapping mates of one group make one merged record: unpaired, or
// written twice (the copy on the other strand) with output_overlapped_pairs.
TEST(UmiGroupCalls, MergedMatesAndOutputOverlappedPairs) {
  const std::string ref = bases(3000, 11);
  for (int both : {0, 1}) {
    // The caller's built-in model (with its pair tables for the overlap).
    auto uc = std::make_unique<UmiContext>(nullptr);
    uc->setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
    uc->initModels();
    uc->param.output_overlapped_pairs = both;
    uc->caller = new UMIConsensusCaller(uc->param, nullptr, nullptr);
    Owned o;
    PairedReadClusterArray clusters(1);
    PairedReadCluster& g = clusters[0];
    g.key = "k";
    g.lowBound = 1000;
    g.highBound = 1070;
    for (int i = 0; i < 3; ++i) {
      g.reads.push_back(o.pair("p" + std::to_string(i), ref, 1000, 1020, "ACGT"));
      g.scores.push_back(i);
    }
    std::set<Read*> dups;
    UmiRecordQueue out;
    uc->consensusOnePair(clusters, 0, 1, 0, 0, 5000, dups, out, nullptr, nullptr, nullptr, nullptr);
    std::vector<bam1_t*> cons, members;
    for (auto& e : out) ((e.first->core.flag & BAM_FDUP) ? members : cons).push_back(e.first);
    EXPECT_EQ(members.size(), 6u) << both;
    ASSERT_EQ(cons.size(), both ? 2u : 1u) << both;
    for (bam1_t* b : cons) {
      EXPECT_EQ(b->core.pos, 1000) << both;
      EXPECT_EQ(bam_cigar_string(b), "70M") << both;
      EXPECT_EQ(tagText(b, "MI"), "ACGT-k");
      EXPECT_EQ(tagText(b, "XZ"), "3");
      std::string seq(70, 'N');
      bam1_decode_seq(70, bam1_seq(b), seq.data(), false);
      EXPECT_EQ(seq, ref.substr(1000, 70));
    }
    if (both) {
      EXPECT_NE(cons[0]->core.flag & BAM_FREVERSE, cons[1]->core.flag & BAM_FREVERSE);
      EXPECT_TRUE(cons[0]->core.flag & BAM_FPAIRED);
    } else {
      // Unpaired: no pair bits, no mate fields.
      EXPECT_EQ(cons[0]->core.flag & (BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FMREVERSE | BAM_FREAD1 | BAM_FREAD2), 0);
      EXPECT_EQ(cons[0]->core.mtid, -1);
      EXPECT_EQ(cons[0]->core.mpos, -1);
      EXPECT_EQ(cons[0]->core.isize, 0);
    }
    for (auto& e : out) bam1_free(e.first);
  }
}

// An unsafe single-read cluster gives no consensus; its members are still
// written as duplicates, and nothing is superseded.
TEST(UmiGroupCalls, UnsafeSingleClusterWritesItsMembersOnly) {
  const std::string ref = bases(3000, 13);
  for (int unsafe : {0, 1}) {
    auto uc = withCaller(false);
    Owned o;
    SingleReadClusterArray clusters(1);
    clusters[0].key = "s";
    clusters[0].unsafe = unsafe;
    for (int i = 0; i < 3; ++i) {
      o.reads.push_back(makeRead("r" + std::to_string(i), 0, 0, 500, "50M", ref.substr(500, 50), {textTag("RX", "ACGT")}));
      clusters[0].reads.push_back(o.reads.back().get());
      clusters[0].scores.push_back(i);
    }
    std::set<Read*> dups;
    UmiRecordQueue out;
    std::vector<std::string> superseded;
    auto note = [](void* data, const Read* r) { static_cast<std::vector<std::string>*>(data)->push_back(r->name); };
    uc->consensusOneSingle(clusters, 0, 1, 0, 0, 5000, dups, out, note, &superseded, nullptr, nullptr);
    size_t cons = 0, members = 0;
    for (auto& e : out) {
      if (e.first->core.flag & BAM_FDUP) {
        ++members;
      } else {
        ++cons;
        EXPECT_EQ(std::string(bam1_qname(e.first)), "UMI-ACGT-s-r0");
      }
      bam1_free(e.first);
    }
    EXPECT_EQ(members, 3u) << unsafe;
    EXPECT_EQ(cons, unsafe ? 0u : 1u);
    EXPECT_EQ(superseded.size(), unsafe ? 0u : 2u);
  }
}

// Spliced pairs whose mates overlap (RNA mode): mates with the same
// junction are pooled into one spliced record; mates whose overlapping
// junctions differ fail the read-pair N-section check and are called one
// mate group each, with the check's line under debug.
TEST(UmiGroupCalls, SplicedMatesPooledOrSeparateByJunctions) {
  const std::string ref = bases(3000, 19);
  struct Case {
    const char* what;
    const char* secondCigar;  // the second mate, reverse, at 1010
    size_t records;
    int overlap, nonOverlap;
    bool checkLine;
  };
  const Case cases[] = {
      {"same junction: pooled", "20M100N40M", 1, 1, 0, false},
      {"junctions differ: separate", "25M100N35M", 2, 0, 2, true},
  };
  for (const Case& c : cases) {
    auto uc = std::make_unique<UmiContext>(nullptr);
    uc->rnaMode = 1;
    uc->setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
    uc->baseModel = fixedBase(1e-4);
    uc->initModels();
    ASSERT_NE(uc->rnaCaller, nullptr);
    uc->param.debug = 1;
    Owned o;
    PairedReadCluster g;
    g.key = "k";
    g.lowBound = 1000;
    g.highBound = 1170;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "p" + std::to_string(i);
      o.reads.push_back(makeRead(name, 0x1 | 0x2 | 0x20 | 0x40, 0, 1000, "30M100N30M",
                                 umitest::splicedBases(ref, 1000, "30M100N30M"), {textTag("RX", "ACGT")}));
      Read* a = o.reads.back().get();
      o.reads.push_back(makeRead(name, 0x1 | 0x2 | 0x10 | 0x80, 0, 1010, c.secondCigar,
                                 umitest::splicedBases(ref, 1010, c.secondCigar), {textTag("RX", "ACGT")}));
      a->mpos = 1010;
      o.reads.back()->mpos = 1000;
      g.reads.emplace_back(a, o.reads.back().get());
    }
    ConsensusStat stat;
    testing::internal::CaptureStderr();
    uc->consensusPairs(g, "UMI-k-p0", o.out, nullptr, stat, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(o.out.size(), c.records) << c.what;
    EXPECT_EQ(stat.pairOverlap, c.overlap) << c.what;
    EXPECT_EQ(stat.pairNonOverlap, c.nonOverlap) << c.what;
    EXPECT_EQ(err.find("readpair Nsection check: p0\t1000\t") != std::string::npos, c.checkLine) << c.what << err;
    for (bam1_t* b : o.out) EXPECT_EQ(tagText(b, "XZ"), "3") << c.what;
    if (c.records == 1) {
      // One record over the fragment, spliced at the shared junction.
      EXPECT_EQ(o.out[0]->core.pos, 1000) << c.what;
      EXPECT_EQ(bam_cigar_string(o.out[0]), "30M100N40M") << c.what;
    } else {
      EXPECT_EQ(bam_cigar_string(o.out[0]), "30M100N30M") << c.what;
      EXPECT_EQ(bam_cigar_string(o.out[1]), c.secondCigar) << c.what;
    }
  }
}

}  // namespace
