// UmiContext on hand-made reads and records: defaults and worker copies,
// options, the callers' and barcode model's set-up, the reference window,
// mates' indel agreement, post-processing of records, the consensus of
// clusters without a caller (pass-through, duplicates, windows, metrics)
// and its driver, and the coordinate refinement of single-read clusters.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/dedup/DupRecords.h"
#include "algo/dedup/LocusCollector.h"
#include "algo/dedup/MarkDup.h"
#include "algo/dedup/ScoreInfo.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/BarcodeECCModel.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"
#include "base/exception.h"
#include "support/test_pool.h"
#include "support/test_util.h"
#include "tests/algo/umi/umi_records.h"

using umitest::makeRead;
using umitest::textTag;

namespace {

// An absent tag and an empty one both come back as "", so a record written without MI compares as
// an empty group name.
std::string tagText(const bam1_t* b, const char* tag) {
  const uint8_t* p = bam1_aux_find(b, tag);
  return p ? bam1_aux_string(p) : "";
}

// The sequence depends on n and seed alone, so equal arguments give identical reads. The
// arithmetic is unsigned and may wrap; the shift binds before the mask, so two bits of the result
// pick one of the four letters.
std::string bases(int n, unsigned seed) {
  std::string s(static_cast<size_t>(n), 'A');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = "ACGT"[(seed * 2654435761u + i * 40503u) >> 7 & 3];
  return s;
}

// A pair at 1000/1200 with UMI umi and base quality q (its score).
struct Pair {
  // The pair owns its reads. Moving a Pair when a vector grows moves the pointers but not the
  // reads, so raw pointers taken from it stay valid.
  std::unique_ptr<BAMRead> a, b;
  // The first read is forward with a reverse mate, the second is reverse and starts 200 later. The
  // seeds are fixed, so pairs made here differ in name, UMI and start but not in bases.
  Pair(const std::string& name, const std::string& umi, int start = 1000) {
    a = makeRead(name, 0x1 | 0x2 | 0x20 | 0x40, 0, start, "50M", bases(50, 1), {textTag("RX", umi)});
    b = makeRead(name, 0x1 | 0x2 | 0x10 | 0x80, 0, start + 200, "50M", bases(50, 2), {textTag("RX", umi)});
  }
};

// The cluster holds raw pointers into pairs, which must outlive it. scores is indexed in step with
// pairs and needs at least as many entries.
PairedReadCluster clusterOf(std::vector<Pair>& pairs, const std::vector<int>& scores, const std::string& key) {
  PairedReadCluster c;
  c.key = key;
  for (size_t i = 0; i < pairs.size(); ++i) {
    c.reads.emplace_back(pairs[i].a.get(), pairs[i].b.get());
    c.scores.push_back(scores[i]);
  }
  return c;
}

struct Collected {
  std::vector<std::string> names;
  std::set<std::thread::id> threads;
};
// Names are appended in call order, so tests can check the sequence in which reads are superseded
// as well as which ones. The suffix tells the two ends of a pair apart.
void collect(void* data, const Read* r) {
  auto* c = static_cast<Collected*>(data);
  c->names.push_back(std::string(r->name) + ((r->flag & 0x40) ? "/1" : "/2"));
  c->threads.insert(std::this_thread::get_id());
}

// The queue holds plain record pointers, so destroying it would free none of them. Each test hands
// its output here once it has read it; clearing leaves no dangling entries.
void freeQueue(UmiRecordQueue& q) {
  for (auto& e : q) bam1_free(e.first);
  q.clear();
}

TEST(UmiContext, DefaultsAndWorkerCopy) {
  UmiContext ctx(nullptr);
  EXPECT_EQ(ctx.param.umi_tag, "");
  EXPECT_EQ(ctx.param.min_base_qual, 10);
  EXPECT_EQ(ctx.param.model.err_model_mode, 1);
  EXPECT_EQ(ctx.param.model.err_model_train_min_base_qual, 25);
  EXPECT_EQ(ctx.param.local_realign_nonoverlap, 0);
  EXPECT_EQ(ctx.eccDist, 1);
  EXPECT_EQ(ctx.eccLevDist, 0);
  EXPECT_EQ(ctx.polishSoftClips, 1);
  EXPECT_EQ(ctx.tagConsensusUmi, 1);
  EXPECT_EQ(ctx.refPadding, 20);
  EXPECT_EQ(ctx.barcodeModel, nullptr);
  // Options come before initModels, which builds the barcode model from them; before that call the
  // pointer is still null.
  ctx.setOptions({{"umi_tag", "RX"}, {"umi_min_reads", "3"}});
  ctx.removeDuplicates = 1;
  ctx.initModels();
  ASSERT_NE(ctx.barcodeModel, nullptr);
  {
    // The inner scope ends the copy's life before the last check, so that check runs after the
    // copy's destructor and reads the model through the original context.
    UmiContext copy(ctx, UmiContext::WorkerCopy{});
    EXPECT_EQ(copy.isCopy, 1);
    EXPECT_EQ(copy.barcodeModel, ctx.barcodeModel);  // borrowed
    EXPECT_EQ(copy.param.min_reads, 3);
    EXPECT_EQ(copy.removeDuplicates, 1);
    copy.pairMetrics.inputReads = 7;
    EXPECT_EQ(ctx.pairMetrics.inputReads, 0);  // its own metrics
  }
  // The copy's end left the borrowed model alone (the sanitizer build sees a
  // double free otherwise).
  EXPECT_EQ(ctx.barcodeModel->tagName, "RX");
}

TEST(UmiContext, OptionsAndModels) {
  // One row gives the options, the RNA switch, the two distances expected after set-up, and the
  // kind and mode of barcode model.
  struct Case {
    std::map<std::string, std::string> options;
    int rna;
    int eccDist, eccLevDist;
    bool byMatch;
    int mode;  // of the by-match model
  };
  // A Levenshtein distance of -2 also raises eccDist from its default of 1 to 2. In RNA mode the
  // model's mode follows the distance, 10 for distance 1 and 90 for distance 2, unless
  // umi_ecc_mode names one, as in the last row. Distance 0 still builds a model, but of another
  // type.
  const Case cases[] = {
      {{{"umi_tag", "RX"}, {"umi_ecc_lev_dist", "-2"}}, 0, 2, -2, true, 0},
      {{{"umi_tag", "RX"}, {"umi_ecc_dist", "2"}, {"umi_ecc_lev_dist", "0"}}, 0, 2, 0, true, 0},
      {{{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}}, 0, 0, 0, false, 0},
      {{{"umi_tag", "RX"}}, 1, 1, 0, true, 10},
      {{{"umi_tag", "RX"}, {"umi_ecc_dist", "2"}}, 1, 2, 0, true, 90},
      {{{"umi_tag", "RX"}, {"umi_ecc_mode", "1"}}, 1, 1, 0, true, 1},
  };
  for (const Case& c : cases) {
    UmiContext ctx(nullptr);
    ctx.rnaMode = c.rna;
    ctx.setOptions(c.options);
    ctx.initModels();
    EXPECT_EQ(ctx.eccDist, c.eccDist);
    EXPECT_EQ(ctx.eccLevDist, c.eccLevDist);
    ASSERT_NE(ctx.barcodeModel, nullptr);
    // The cast gives null when the model is of another type, which is what the distance 0 row
    // expects; the mode is then not looked at.
    auto* m = dynamic_cast<BarcodeECCModelByMatch*>(ctx.barcodeModel);
    EXPECT_EQ(m != nullptr, c.byMatch);
    if (m) { EXPECT_EQ(m->mode, c.mode); }
    EXPECT_EQ(ctx.caller, nullptr);  // no models, no callers
    EXPECT_EQ(ctx.param.duplex, 0);
  }
  // Text that is no number is refused, naming the option and the value.
  {
    UmiContext bad(nullptr);
    try {
      // The call has to throw. Reaching the next statement is itself the failure, since a try
      // block that ends normally would otherwise pass unnoticed.
      bad.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "x"}});
      ADD_FAILURE() << "umi_ecc_dist x was taken";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("umi_ecc_dist x"), std::string::npos) << e.what();
    }
  }
  // Every known key, an unknown one ignored; no tag: no barcode model.
  UmiContext ctx(nullptr);
  ctx.setOptions({{"umi_group_size_tag", "XY"},
                  {"umi_min_base_qual", "17"},
                  {"umi_polish_sc", "3"},
                  {"umi_min_reads", "2"},
                  {"umi_err_model_mode", "3"},
                  {"other", "1"}});
  ctx.initModels();
  EXPECT_EQ(ctx.param.group_size_tag, "XY");
  EXPECT_EQ(ctx.param.min_base_qual, 17);
  EXPECT_EQ(ctx.polishSoftClips, 3);
  EXPECT_EQ(ctx.param.min_reads, 2);
  EXPECT_EQ(ctx.param.model.err_model_mode, 1);  // not one of the eight keys
  EXPECT_EQ(ctx.barcodeModel, nullptr);
}

// The first pass (LocusCollector --consensus) groups by exact UMI whatever
// the correction options say; Dedup's context with the same options
// corrects.
TEST(UmiContext, FirstPassGroupsByExactUmi) {
  testutil::TempDir dir;
  // A single properly paired read is enough, because the first pass is only constructed here and
  // never run over the input. The file is converted and indexed so that it can be opened as a BAM
  // file.
  testutil::write_file(dir.file("in.sam"),
                       "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n@RG\tID:g\tSM:s\tLB:l\n"
                       "r1\t99\tc1\t101\t60\t10M\t=\t201\t110\tACGTACGTAC\tIIIIIIIIII\tRX:Z:AAAA\tRG:Z:g\n");
  ASSERT_EQ(testutil::run("samtools view -b -o " + dir.file("in.bam") + " " + dir.file("in.sam") + " && samtools index " +
                          dir.file("in.bam")),
            0);
  std::unique_ptr<BAMHandle> input(openReadFile(dir.file("in.bam").c_str(), nullptr, true));
  std::vector<BAMHandle*> inputs{input.get()};
  ReadCache cache(inputs);
  AlgoContext ctx;
  ctx.reads = &cache;
  ctx.tempDir = dir.path();
  // The same map feeds both contexts, as command-line words for the first and directly for the
  // second, so any difference in the distances comes from the pass and not from the options.
  const std::map<std::string, std::string> options{
      {"umi_tag", "RX"}, {"umi_ecc_dist", "2"}, {"umi_ecc_lev_dist", "2"}};
  std::vector<std::string> words{"LocusCollector", "--consensus"};
  for (const auto& [k, v] : options) {
    words.push_back("--" + k);
    words.push_back(v);
  }
  words.push_back(dir.file("score.txt.gz"));
  // Pointers are taken only after the last word is added: growth of words could move the strings
  // and leave argv dangling. The closing null is not part of the count passed on.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  LocusCollector first(ctx, static_cast<int>(words.size()), argv.data());
  ASSERT_NE(first.umi, nullptr);
  // Both distances were given as 2, yet the collector's context ends up with 0, which means
  // grouping by identical UMI.
  EXPECT_EQ(first.umi->eccDist, 0);
  EXPECT_EQ(first.umi->eccLevDist, 0);
  UmiContext second(nullptr);
  second.setOptions(options);
  second.initModels();
  EXPECT_EQ(second.eccDist, 2);

  // Two pairs at one place whose UMIs differ in one base.
  std::vector<std::unique_ptr<BAMRead>> reads;
  PairedReadCluster c;
  c.key = "k";
  // Two pairs carry ACGTACGTAA and the third ACGTACGTAC. Exact grouping gives two groups; with a
  // distance of 2 the single mismatch is bridged and one group remains.
  for (const char* umi : {"ACGTACGTAA", "ACGTACGTAA", "ACGTACGTAC"}) {
    // reads grows by two per pair, so the names are p0, p2 and p4. Both mates take the name
    // computed before either is added.
    const std::string name = "p" + std::to_string(reads.size());
    reads.push_back(makeRead(name, 0x1 | 0x2 | 0x20 | 0x40, 0, 100, "10M", "ACGTACGTAC", {umitest::textTag("RX", umi)}));
    reads.push_back(makeRead(name, 0x1 | 0x2 | 0x10 | 0x80, 0, 200, "10M", "ACGTACGTAC", {umitest::textTag("RX", umi)}));
    // The last two entries are the mates just made. The vector may move its owning pointers later,
    // but the reads they own stay where they are.
    c.reads.emplace_back(reads[reads.size() - 2].get(), reads.back().get());
    c.scores.push_back(static_cast<int>(reads.size()));
  }
  for (UmiContext* uc : {first.umi.get(), &second}) {
    ASSERT_NE(uc->barcodeModel, nullptr);
    PairedReadClusterArray groups;
    ReadAndEdLog log;
    uc->barcodeModel->correctPairedCluster(c, groups, &log, nullptr);
    // The unsigned literals match the type of size() and avoid a signed comparison.
    EXPECT_EQ(groups.size(), uc == &second ? 1u : 2u);
  }
}

TEST(UmiContext, ReferenceWindow) {
  testutil::TempDir dir;
  const std::string seq = bases(300, 9);
  testutil::write_file(dir.file("r.fa"), ">c1\n" + seq + "\n");
  ASSERT_EQ(testutil::run("samtools faidx " + dir.file("r.fa")), 0);
  FAHandle fa(dir.file("r.fa").c_str());
  AlgoContext actx;
  actx.reference = &fa;
  actx.shard.contig = "c1";
  UmiContext ctx(nullptr);
  // With the default padding of 20 the window for 100 to 150 is 80 to 170, which is 90 bases.
  // Positions are zero-based and the end is exclusive, so it equals substr(80, 90).
  ctx.fetchReference(actx, 100, 150);
  EXPECT_EQ(ctx.refStart, 80u);
  EXPECT_EQ(ctx.refEnd, 170u);
  EXPECT_EQ(std::string(ctx.refBases.begin(), ctx.refBases.end()), seq.substr(80, 90));
  // Padding would give -15 to 310; both ends are clamped to the contig, leaving 0 to 300.
  ctx.fetchReference(actx, 5, 290);  // below the padding; past the contig end
  EXPECT_EQ(ctx.refStart, 0u);
  EXPECT_EQ(ctx.refEnd, 300u);
  EXPECT_EQ(ctx.refBases.size(), 300u);
  ctx.refPadding = 3;  // at least 10 are used
  // The floor of 10 replaces the padding of 3, so the start is 100 - 10 = 90.
  ctx.fetchReference(actx, 100, 110);
  EXPECT_EQ(ctx.refStart, 90u);
  // An empty range is not padded into a window. Bases and both bounds are reset, so nothing of the
  // previous fetch remains.
  ctx.fetchReference(actx, 150, 150);
  EXPECT_TRUE(ctx.refBases.empty());
  EXPECT_EQ(ctx.refStart, 0u);
  EXPECT_EQ(ctx.refEnd, 0u);
  // The context holds a full window's settings from before, but the fetch by an unknown contig
  // name must leave no bases and must not throw.
  actx.shard.contig = "nope";  // a failed fetch: an empty window
  ctx.fetchReference(actx, 100, 150);
  EXPECT_TRUE(ctx.refBases.empty());
}

TEST(UmiContext, MatesIndelsAgree) {
  struct Case {
    const char* what;
    int fpos;
    const char* fcig;
    int rpos;
    const char* rcig;
    bool agree;
  };
  // Agreement compares place and length on the reference. 30M2I from 100 and 20M2I from 110 both
  // insert at 130, so they agree. 3D and 2D at 130 differ in length. 5M10D from 100 deletes 105 to
  // 115, which reaches past the other mate's start at 110. 10M3I from 100 inserts exactly at 110:
  // an unclipped mate starting there cannot show it, but a clipped one counts as disagreeing.
  const Case cases[] = {
      {"no overlap", 100, "20M5I20M", 200, "50M", true},
      {"same insertion inside the overlap", 100, "30M2I30M", 110, "20M2I30M", true},
      {"insertion in one mate only", 100, "30M2I30M", 110, "50M", false},
      {"same deletion of another length", 100, "30M3D30M", 110, "20M2D30M", false},
      {"deletion reaching into the overlap", 100, "5M10D40M", 110, "50M", false},
      {"insertion at the overlap start, the other mate not clipped", 100, "10M3I40M", 110, "50M", true},
      {"insertion at the overlap start, the other mate clipped there", 100, "10M3I40M", 110, "4S50M", false},
  };
  UmiContext ctx(nullptr);
  for (const Case& c : cases) {
    auto f = makeRead("p", 0x1 | 0x20 | 0x40, 0, c.fpos, c.fcig, std::string(100, 'A'));
    auto r = makeRead("p", 0x1 | 0x10 | 0x80, 0, c.rpos, c.rcig, std::string(100, 'A'));
    // Equal lengths are not needed: only the CIGARs are read.
    EXPECT_EQ(ctx.matesIndelsAgree(f.get(), r.get()), c.agree) << c.what;
    // The answer must not depend on which mate is passed first, so each row is checked both ways.
    EXPECT_EQ(ctx.matesIndelsAgree(r.get(), f.get()), c.agree) << c.what << " (mates swapped)";
  }
}

TEST(UmiContext, PostProcessRecords) {
  UmiContext ctx(nullptr);
  // 5M5M covers the same ten bases as 10M, so merging the two operations changes the record's size
  // but not its alignment. The extra tag shows that the data behind the CIGAR is moved intact.
  umitest::Record split("s", 0, 0, 100, "5M5M", "ACGTACGTAC", 30, {textTag("XX", "keep")});
  umitest::Record plain("p", 0, 0, 100, "10M", "ACGTACGTAC", 30);
  // The records are changed in place, so clones are used and the originals stay available for
  // comparison. The test frees the clones itself.
  std::deque<bam1_t*> recs{bam1_clone(split.b), bam1_clone(plain.b)};
  const std::string before = bam_cigar_string(recs[0]);
  // Level 0 leaves the CIGAR alone even though soft-clip polishing is on by default.
  ctx.postProcessRecords(recs, 0);
  EXPECT_EQ(bam_cigar_string(recs[0]), before);
  ctx.polishSoftClips = 0;
  ctx.postProcessRecords(recs, 1);  // polishing off
  EXPECT_EQ(bam_cigar_string(recs[0]), before);
  const int plainLen = recs[1]->data_len;
  ctx.postProcessRecords(recs, 2);
  EXPECT_EQ(bam_cigar_string(recs[0]), "10M");
  // A CIGAR operation takes four bytes, so going from two operations to one shortens the data by
  // exactly 4.
  EXPECT_EQ(recs[0]->data_len, split.b->data_len - 4);
  EXPECT_EQ(tagText(recs[0], "XX"), "keep");
  // The bin must match the alignment's span, here ten reference bases from 100 to 110.
  EXPECT_EQ(recs[0]->core.bin, bam1_compute_bin(0, 100, 110));
  EXPECT_EQ(recs[1]->data_len, plainLen);  // nothing shorter: untouched
  for (bam1_t* b : recs) bam1_free(b);
}

TEST(UmiContext, PairConsensusWithoutCaller) {
  UmiContext ctx(nullptr);
  ctx.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
  ctx.initModels();
  std::vector<Pair> pairs;
  for (const char* n : {"a", "b", "c"}) pairs.emplace_back(n, "AAAA");
  pairs.emplace_back("d", "CCCC");
  // With exact grouping a, b and c form one group of three and d a group of its own. b has the
  // highest score, 30; the others follow as c with 20 and a with 10.
  PairedReadClusterArray clusters{clusterOf(pairs, {10, 30, 20, 5}, "k")};
  // passed pairs each unmarked record's name with its XZ value, the size of its group. It is a
  // multiset because both ends of a pair give the same text.
  struct Outcome {
    int records, marked;
    std::multiset<std::string> passed;
    std::vector<std::string> superseded;
  };
  auto runOnce = [&](Locus countStart, Locus stepEnd, int rmdup, int minReads) {
    // A fresh worker copy per run keeps the settings and metrics of one outcome out of the next,
    // while the barcode model is shared.
    UmiContext w(ctx, UmiContext::WorkerCopy{});
    w.removeDuplicates = rmdup;
    w.param.min_reads = minReads;
    std::set<Read*> dups;
    UmiRecordQueue out;
    Collected got;
    w.consensusOnePair(clusters, 0, 1, countStart, countStart, stepEnd, dups, out, collect, &got, nullptr, nullptr);
    Outcome o{static_cast<int>(out.size()), 0, {}, got.names};
    for (auto& [b, rg] : out) {
      // MI is the group's UMI, a dash and the cluster key, for example "AAAA-k". Marked duplicates
      // carry it too.
      EXPECT_EQ(tagText(b, "MI"), tagText(b, "RX") + "-k");
      if (b->core.flag & BAM_FDUP)
        ++o.marked;
      else
        o.passed.insert(std::string(bam1_qname(b)) + "/" + tagText(b, "XZ"));
    }
    freeQueue(out);
    return o;
  };
  // Highest score passes; the rest are marked and superseded.
  Outcome o = runOnce(0, 5000, 0, 1);
  EXPECT_EQ(o.records, 8);
  EXPECT_EQ(o.marked, 4);
  // b/3 appears once for each end, from the group of three, and d/1 twice from the group of one.
  // The four marked records are both ends of a and c.
  EXPECT_EQ(o.passed, (std::multiset<std::string>{"b/3", "b/3", "d/1", "d/1"}));
  // Superseded reads are reported by falling score within the group, so c comes before a although
  // a was added first.
  EXPECT_EQ(o.superseded, (std::vector<std::string>{"c/1", "c/2", "a/1", "a/2"}));
  // --rmdup: only the pass-through pairs.
  o = runOnce(0, 5000, 1, 1);
  EXPECT_EQ(o.records, 4);
  EXPECT_EQ(o.marked, 0);
  // Below the minimum group size: no pass-through, every read a duplicate,
  // nothing superseded; with --rmdup nothing at all.
  o = runOnce(0, 5000, 0, 4);
  EXPECT_EQ(o.records, 8);
  EXPECT_EQ(o.marked, 8);
  EXPECT_TRUE(o.superseded.empty());
  EXPECT_EQ(runOnce(0, 5000, 1, 4).records, 0);
  // A window that holds the first ends only: the second ends' pass-through
  // record is dropped, its members outside too; the first ends still go.
  o = runOnce(0, 1100, 0, 1);
  EXPECT_EQ(o.records, 4);
  EXPECT_EQ(o.marked, 2);
  EXPECT_EQ(o.superseded, (std::vector<std::string>{"c/1", "a/1"}));
}

// A cluster large enough to share its groups among the pool gives what one
// pass gives: the same records in the same order, the same reads superseded
// in the same order, the same pass-throughs taken out of the duplicate set
// and the same group sizes; in a window that drops the second ends and with
// a minimum group size that leaves some groups below it.
TEST(UmiContext, LargeClusterOnPoolMatchesOnePass) {
  UmiContext ctx(nullptr);
  ctx.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
  ctx.initModels();
  testutil::Pool pool(4);
  std::vector<Pair> pairs;
  const int total = 1500;
  pairs.reserve(total);
  for (int i = 0; i < total; ++i) {
    // 331 groups of 4 or 5 pairs, their members spread over the cluster.
    const int umi = (i * 7919) % 331;
    std::string text;
    // The group number is written as five base-4 digits, lowest first. Five digits tell 1024
    // numbers apart, so the 331 groups get distinct UMIs.
    for (int k = 0, v = umi; k < 5; ++k, v /= 4) text += "ACGT"[v % 4];
    pairs.emplace_back("p" + std::to_string(i), text);
  }
  std::vector<int> scores(total);
  // Members of a group are 331 pairs apart, which shifts the score by 26 modulo 101. Within five
  // members no score repeats, so each group has one clear best pair; ties occur only between
  // groups.
  for (int i = 0; i < total; ++i) scores[static_cast<size_t>(i)] = (i * 37) % 101;
  std::vector<Pair> few;
  for (const char* n : {"x", "y", "z"}) few.emplace_back(n, "TTTTT");
  PairedReadClusterArray clusters{clusterOf(pairs, scores, "big"), clusterOf(few, {3, 2, 1}, "small")};
  struct Outcome {
    std::vector<std::string> records, superseded;
    std::vector<std::string> stillDup;
    std::map<int32_t, int64_t> sizes;
  };
  auto runOnce = [&](thread_coop* p, Locus stepEnd, int minReads, int rmdup) {
    UmiContext w(ctx, UmiContext::WorkerCopy{});
    w.param.min_reads = minReads;
    w.removeDuplicates = rmdup;
    std::set<Read*> dups;
    // Every read starts out in the duplicate set, so what remains afterwards shows which
    // pass-throughs were taken out.
    for (auto& c : clusters)
      for (auto& [a, b] : c.reads) dups.insert({a, b});
    UmiRecordQueue out;
    Collected got;
    std::mutex m;
    // The range 0 to 2 covers both clusters in one call. The pool is null for the one-pass run and
    // the mutex is passed either way.
    w.consensusOnePair(clusters, 0, 2, 0, 0, stepEnd, dups, out, collect, &got, &m, p);
    Outcome o;
    for (auto& [b, rg] : out)
      o.records.push_back(std::string(bam1_qname(b)) + " " + std::to_string(b->core.flag) + " " + tagText(b, "MI") +
                          " " + tagText(b, "XZ"));
    o.superseded = got.names;
    for (Read* r : dups) o.stillDup.push_back(std::string(r->name) + ((r->flag & 0x40) ? "/1" : "/2"));
    // The set is ordered by address, so the names are sorted to give an order that depends on the
    // reads alone.
    std::sort(o.stillDup.begin(), o.stillDup.end());
    o.sizes = w.pairMetrics.groupSizeHistogram;
    freeQueue(out);
    return o;
  };
  for (Locus stepEnd : {Locus(5000), Locus(1100)})
    for (int minReads : {1, 5})
      for (int rmdup : {0, 1}) {
        const Outcome one = runOnce(nullptr, stepEnd, minReads, rmdup);
        const Outcome shared = runOnce(&pool.pool, stepEnd, minReads, rmdup);
        const std::string what = "window end " + std::to_string(stepEnd) + ", min_reads " + std::to_string(minReads) +
                                 ", rmdup " + std::to_string(rmdup);
        // This guards against two empty results being equal. Even with a minimum of 5 and
        // duplicates removed, the groups of five still pass through.
        ASSERT_FALSE(one.records.empty()) << what;
        EXPECT_EQ(one.records, shared.records) << what;
        EXPECT_EQ(one.superseded, shared.superseded) << what;
        EXPECT_EQ(one.stillDup, shared.stillDup) << what;
        EXPECT_EQ(one.sizes, shared.sizes) << what;
        // 331 groups of the big cluster and one of three pairs.
        int64_t groups = 0;
        for (const auto& [n, k] : shared.sizes) groups += k;
        // Each end is counted as a group of its own, so the full window gives 2 * 332 = 664 and
        // the short one, holding first ends only, 332.
        EXPECT_EQ(groups, stepEnd == 5000 ? 2 * 332 : 332) << what;
        if (minReads == 1) {
          // One read per group and end passes, so 1503 - 332 = 1171 are superseded for one end and
          // 2342 for both. A minimum of 5 leaves groups without a pass-through, so the formula
          // holds only for a minimum of 1.
          EXPECT_EQ(one.superseded.size(), size_t(stepEnd == 5000 ? 2 : 1) * (total + 3 - 332)) << what; }
      }
}

TEST(UmiContext, ClusterDriverCountsAndChunks) {
  UmiContext ctx(nullptr);
  ctx.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
  ctx.initModels();
  testutil::Pool pool(4);
  for (int total : {2000, 2001}) {
    std::vector<Pair> pairs;
    pairs.reserve(static_cast<size_t>(total));
    // Neighbouring pairs alternate between two UMIs. First ends start at 1000 to 1006 and second
    // ends at 1200 to 1206, so a window ending at 1100 separates them cleanly.
    for (int i = 0; i < total; ++i) pairs.emplace_back("p" + std::to_string(i), i % 2 ? "ACGT" : "TTTT", 1000 + i % 7);
    PairedReadClusterArray clusters;
    // Seven pairs go into a cluster, which makes 286 clusters for either total; the last one is
    // short, with five pairs for 2000 and six for 2001.
    for (int i = 0; i < total; i += 7) {
      PairedReadCluster c;
      c.key = "c" + std::to_string(i);
      for (int k = i; k < std::min(total, i + 7); ++k) {
        c.reads.emplace_back(pairs[static_cast<size_t>(k)].a.get(), pairs[static_cast<size_t>(k)].b.get());
        c.scores.push_back(k);
      }
      clusters.push_back(c);
    }
    // One unpaired read in a single-read cluster.
    auto lone = makeRead("lone", 0, 0, 900, "50M", bases(50, 3), {textTag("RX", "GGGG")});
    SingleReadClusterArray singles(1);
    singles[0].key = "s";
    singles[0].reads.push_back(lone.get());
    singles[0].scores.push_back(1);
    // Output is compared as a multiset, so this test requires the same records with and without
    // the pool but says nothing of their order.
    std::multiset<std::string> seen[2];
    ConsensusStat stats[2];
    for (int withPool = 0; withPool < 2; ++withPool) {
      UmiContext w(ctx, UmiContext::WorkerCopy{});
      std::set<Read*> dups;
      UmiRecordQueue out;
      Collected got;
      w.consensusClusters(clusters, singles, 0, 0, 1100, dups, out, collect, &got, withPool ? &pool.pool : nullptr);
      for (auto& [b, rg] : out) seen[withPool].insert(std::string(bam1_qname(b)) + std::to_string(b->core.flag));
      // Only records and reads inside the window count: the first ends
      // (and the lone read, whose record counts among all output).
      EXPECT_EQ(w.pairMetrics.outputReads, total + 1);
      EXPECT_EQ(w.pairMetrics.inputReads, total);
      // Each counted first end has 50 bases of quality 30, so 2000 pairs give 100000 in that slot.
      // The lone read's bases are not in the paired histogram.
      EXPECT_EQ(w.pairMetrics.inputBqHistogram[30], 50 * total);
      EXPECT_EQ(w.singleMetrics.inputReads, 1);
      // The metrics are copied out because the worker that owns them ends with this pass of the
      // loop.
      stats[withPool] = w.pairMetrics;
      freeQueue(out);
    }
    EXPECT_EQ(seen[0], seen[1]) << total;
    EXPECT_EQ(stats[0].groupSizeHistogram, stats[1].groupSizeHistogram) << total;
  }
  // Only single clusters: the empty paired call merges nothing.
  UmiContext w(ctx, UmiContext::WorkerCopy{});
  auto r = makeRead("r", 0, 0, 100, "50M", bases(50, 4), {textTag("RX", "AC")});
  SingleReadClusterArray singles(1);
  singles[0].key = "s";
  singles[0].reads.push_back(r.get());
  singles[0].scores.push_back(1);
  std::set<Read*> dups;
  UmiRecordQueue out;
  // No callback is given: a group of one passes its read through and supersedes nothing.
  w.consensusClusters({}, singles, 0, 0, 1000, dups, out, nullptr, nullptr, &pool.pool);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tagText(out[0].first, "MI"), "AC-s");
  EXPECT_EQ(tagText(out[0].first, "XZ"), "1");
  EXPECT_EQ(w.singleMetrics.inputReads, 1);
  // The lone record is an input read of the single metrics, but the output count of all records is
  // kept in the paired metrics.
  EXPECT_EQ(w.pairMetrics.outputReads, 1);
  freeQueue(out);
}

TEST(UmiContext, RefineSingleClustersKeepsKeyAndText) {
  DedupParams p;
  SingleReadClusterArray arr(1);
  arr[0].key = "K";
  arr[0].text = "T";
  std::vector<std::unique_ptr<BAMRead>> reads;
  for (int pos : {100, 103, 110}) {
    reads.push_back(makeRead("r" + std::to_string(pos), 0, 0, pos, "50M", bases(50, 5)));
    arr[0].reads.push_back(reads.back().get());
    arr[0].scores.push_back(1);
  }
  // The copy shares the read pointers, so refining it leaves arr as it was for the second half of
  // the test.
  SingleReadClusterArray same = arr;
  refineSingleClusters(p, same, nullptr);  // no tolerance: unchanged
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].reads.size(), 3u);
  // 100 and 103 lie within the tolerance of 5 and stay together; 110 is 7 beyond 103 and is split
  // off. That gives clusters of two and one.
  p.coordTol = 5;
  refineSingleClusters(p, arr, nullptr);
  ASSERT_EQ(arr.size(), 2u);
  std::multiset<size_t> sizes;
  for (const auto& c : arr) {
    EXPECT_EQ(c.key, "K");
    EXPECT_EQ(c.text, "T");
    sizes.insert(c.reads.size());
  }
  EXPECT_EQ(sizes, (std::multiset<size_t>{1, 2}));
}

// The histogram has 128 slots, so 128, 200 and 255 must be skipped rather than index past its end.
// The sum of 3 shows that they were not counted under another slot either.
TEST(UmiContext, QualitiesAbove127HaveNoSlot) {
  int64_t h[128] = {};
  const uint8_t q[] = {0, 30, 127, 128, 200, 255};
  QualityCounter(h).add(q, 6);
  EXPECT_EQ(h[0], 1);
  EXPECT_EQ(h[30], 1);
  EXPECT_EQ(h[127], 1);
  int64_t total = 0;
  for (int64_t x : h) total += x;
  EXPECT_EQ(total, 3);
}

// markDup in UMI mode over one window of reads; each output record as
// "name/first-second bits dup MI".
struct UmiWindow {
  std::vector<std::unique_ptr<BAMRead>> reads;
  std::vector<DupCounterSet> counters{1};
  void add(const std::string& name, int flag, int pos, int mpos, const std::string& umi, int qual) {
    // The bases are seeded by position, so reads added at the same place have the same sequence. A
    // negative mpos stands for no mate and clears the mate's reference too.
    umitest::Record rec(name, flag, 0, pos, "50M", bases(50, static_cast<unsigned>(pos)), qual, {textTag("RX", umi)});
    rec.b->core.mtid = mpos >= 0 ? 0 : -1;
    rec.b->core.mpos = mpos;
    reads.push_back(std::make_unique<BAMRead>(rec.b, nullptr, 0));
    // No read group here: the read layer would call the read malformed.
    reads.back()->xflag = bam1_ext_flags(rec.b);
  }
  void pair(const std::string& name, const std::string& umi, int qual, int start = 1000) {
    add(name, 0x1 | 0x2 | 0x20 | 0x40, start, start + 200, umi, qual);
    add(name, 0x1 | 0x2 | 0x10 | 0x80, start + 200, start, umi, qual);
  }
  std::multiset<std::string> run() {
    std::vector<BAMRead*> sorted;
    for (auto& r : reads) sorted.push_back(r.get());
    // The reads are handed over in coordinate order whatever order they were added in. The stable
    // sort keeps reads at equal positions in the order of the add calls.
    std::stable_sort(sorted.begin(), sorted.end(), [](const BAMRead* a, const BAMRead* b) { return a->pos < b->pos; });
    std::list<Read*> list(sorted.begin(), sorted.end());
    UmiContext umi(nullptr);
    umi.setOptions({{"umi_tag", "RX"}, {"umi_ecc_dist", "0"}});
    umi.initModels();
    MateInfoByVcf info;
    info.load({}, nullptr);
    std::vector<int32_t> rgLibrary;
    std::vector<OpticalHistogram> histograms(1);
    // The tables point at the window's own counters, which is why the counts can still be read
    // after run has returned.
    DupTables tables{&rgLibrary, 0, &counters, &histograms};
    DupSet dups;
    UmiRecordQueue out;
    testutil::Pool pool(2);
    // The mask comes to 0x20200. QC-failed reads (0x200) stay masked, while the unmapped (0x4),
    // secondary (0x100) and supplementary (0x800) bits are taken out of it.
    markDup(DedupParams(), &pool.pool, info, 0, 0, 100000, list, 0x20B04u & ~0x904u, dups, tables, -1, nullptr, &umi,
            &out);
    // In UMI mode the verdict travels in the output records' duplicate flag, so the set is
    // expected to stay empty.
    EXPECT_TRUE(dups.empty());
    std::multiset<std::string> got;
    for (auto& [b, rg] : out) {
      // The bits are 64 for a first read, 128 for a second and 0 for neither. A record without MI
      // ends in a space, as in "q/0 - ".
      got.insert(std::string(bam1_qname(b)) + "/" + std::to_string(b->core.flag & 0xC0) +
                 ((b->core.flag & BAM_FDUP) ? " dup " : " - ") + tagText(b, "MI"));
    }
    freeQueue(out);
    return got;
  }
};

// The MI values of the output lines whose first word is name/bits.
std::set<std::string> groupsOf(const std::multiset<std::string>& lines, const std::string& who) {
  std::set<std::string> g;
  // The space is part of the prefix compared, so who must be the whole first word. The text after
  // the last space is the MI, empty if the record has none.
  for (const std::string& l : lines)
    if (l.compare(0, who.size() + 1, who + " ") == 0) g.insert(l.substr(l.rfind(' ') + 1));
  return g;
}

TEST(UmiMarkDup, GroupsOfAWindow) {
  {
    UmiWindow w;
    w.pair("a", "AAAA", 30);
    w.pair("b", "AAAA", 20);
    w.pair("c", "CCCC", 20);
    // A secondary alignment of a (a lone record of its own) and a QC-failed
    // read (masked: written as it came, without MI).
    w.add("a", 0x1 | 0x100 | 0x40, 5000, 1200, "AAAA", 30);
    w.add("q", 0x200, 3000, -1, "GGGG", 30);
    const auto got = w.run();
    // Three pairs give six records, and the secondary and the QC-failed read add one each. Only
    // the two ends of b are marked, as a has the better quality in their shared group.
    EXPECT_EQ(got.size(), 8u);
    int marked = 0;
    for (const std::string& l : got) marked += l.find(" dup ") != std::string::npos;
    EXPECT_EQ(marked, 2);
    // a/64 has two MI values here, and begin() takes the one that sorts first. The check therefore
    // relies on the pair's group sorting before the secondary record's.
    EXPECT_EQ(got.count("b/64 dup " + *groupsOf(got, "a/64").begin()), 1u);
    EXPECT_EQ(groupsOf(got, "a/64").size(), 2u);  // the secondary record's group differs
    EXPECT_EQ(got.count("q/0 - "), 1u);
    EXPECT_EQ(w.counters[0].v[kDuped], 2);
    EXPECT_EQ(w.counters[0].v[kDupedPaired], 2);
    EXPECT_EQ(w.counters[0].v[kSecondarySupplementary], 1);
    EXPECT_EQ(w.counters[0].v[kQcfail], 1);
  }
  {
    // Duplex tags: the strand digit splits x (strand 0 read first) from y;
    // z duplicates x.
    UmiWindow w;
    w.pair("x", "AAAA-0", 30);
    w.pair("y", "AAAA-1", 30);
    w.pair("z", "AAAA-0", 20);
    const auto got = w.run();
    // x and y have the same place and bases and differ only in the digit after the dash. They land
    // in different groups, so y is not marked although x has an equal score.
    EXPECT_NE(groupsOf(got, "x/64"), groupsOf(got, "y/64"));
    EXPECT_EQ(groupsOf(got, "x/64"), groupsOf(got, "z/64"));
    EXPECT_EQ(got.count("z/64 dup " + *groupsOf(got, "x/64").begin()), 1u);
    EXPECT_EQ(got.count("y/64 - " + *groupsOf(got, "y/64").begin()), 1u);
  }
  {
    UmiWindow w;
    // Both records carry the first-of-pair bit and point at each other as mates, so they meet by
    // name as a pair. The run must stop with an error naming the read instead of treating them as
    // two ends.
    w.add("n", 0x1 | 0x20 | 0x40, 1000, 1200, "AAAA", 30);
    w.add("n", 0x1 | 0x10 | 0x40, 1200, 1000, "AAAA", 30);
    try {
      w.run();
      ADD_FAILURE() << "two first-of-pair reads were paired";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("Dedup: reads n are not pairend reads"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
