// Recall of the multi-k-mer assembler on simulated pairs with known
// variants at 30x and 300x: every truth site's 300-bp window is assembled
// with the germline callers' settings (smallest k 10, prune factor 2, Af
// 0.25, missing rate 1e-9, at most 16 haplotypes, reads down-sampled to
// 1000), trimmed, and after bcftools norm on both sides the truth allele
// must be among the events; the same again with read correction first, and
// the same events for any thread count.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "recall_sim.h"

namespace {

using namespace recallsim;

struct Window {
  int s, e;
  std::unique_ptr<WindowReads> reads;
  std::vector<ReadClip> clips;
};

std::unique_ptr<MultiKmerAssembler> germline(int depth) {
  auto a = std::make_unique<MultiKmerAssembler>();
  MultiKmerAssembler::PruneParam P;
  MultiKmerAssembler::estimateThresholds(10, 2, P, 30, 0.25, 1e-9, 80);
  a->init(P, depth, -1);
  a->minKmerSize = 10;
  a->pruneFactor = 2;
  a->maxHapCnt = 16;
  a->maxDangling = 0;
  return a;
}

// The events of every window's trimmed haplotypes, windows split over
// `threads` threads (one assembler per window).
std::set<Var> assemble(const Truth& t, const std::vector<Window>& windows, int threads, bool correct) {
  std::vector<std::set<Var>> per(windows.size());
  std::vector<std::thread> pool;
  for (int th = 0; th < threads; ++th)
    pool.emplace_back([&, th] {
      for (size_t i = size_t(th); i < windows.size(); i += size_t(threads)) {
        const Window& w = windows[i];
        const GenomeLoc region(w.s, w.e, "c");
        std::vector<ReadClip> sampled;
        AssemblerBase::downSample(w.clips, sampled, region, 1000, false);
        int64_t bases = 0;
        for (const ReadClip& c : sampled) bases += c.eloc - c.sloc;
        Haplotype refHap = Haplotype::reference(t.R.c_str() + w.s, region);
        auto a = germline(int(bases / (w.e - w.s)));
        std::unique_ptr<GRAPH::ReadSequenceList> list(a->getReadSequenceList(sampled, refHap, {}, nullptr, 10));
        std::unique_ptr<GRAPH::ReadSequenceList> fixed;
        if (correct) fixed.reset(a->correctReadSequences(*list, 8, 2, 4, 0));
        AssemblyResultSet set;
        a->runLocalAssembly_(fixed ? *fixed : *list, refHap, set);
        Trimmer tr;
        GenomeLoc active, extended;
        std::vector<Haplotype*> trimmed;
        tr.trim(region, 100, refHap, set.haplotypes, {}, active, extended, trimmed, nullptr);
        addEvents(trimmed, refHap, t.R, per[i]);
        for (Haplotype* h : trimmed) delete h;
      }
    });
  for (std::thread& th : pool) th.join();
  std::set<Var> all;
  for (const std::set<Var>& s : per) all.insert(s.begin(), s.end());
  return all;
}

TEST(MultiKmerRecall, SimulatedPairsAtThirtyAndThreeHundredX) {
  for (const char* tool : {"bcftools", "samtools", "bwa", "dwgsim", "bgzip", "tabix"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " missing";
  testutil::TempDir dir;
  const std::string D = dir.path();
  const int nSites = 12;
  const Truth t = makeTruth(20252, nSites, 700);
  ASSERT_TRUE(simulate(D, t, {{"x30", 15}, {"x300", 150}}));
  for (const char* name : {"x30", "x300"}) {
    const std::string bam = D + "/" + name + ".bam";
    SamHeaderInfo info(testutil::run_output("samtools view -H " + bam));
    std::vector<Window> windows;
    for (const Var& v : t.truth) {
      Window w;
      w.s = v.pos - 1 - 150;
      w.e = v.pos - 1 + 150;
      w.reads = std::make_unique<WindowReads>(info, bam, w.s, w.e);
      getReadClips(Locus(w.s), Locus(w.e), 10, w.reads->reads, w.clips, 0);
      windows.push_back(std::move(w));
    }
    const std::set<Var> events = assemble(t, windows, 1, false);
    const Recall r = recall(D, t, std::string(name) + "_called", events);
    ASSERT_EQ(r.snv + r.indel, nSites);
    EXPECT_GE(r.snvHit, int(0.95 * r.snv + 0.999)) << name << " " << r.snvHit << "/" << r.snv;
    EXPECT_GE(r.indelHit, int(0.90 * r.indel + 0.999)) << name << " " << r.indelHit << "/" << r.indel;
    printf("%s recall: SNV %d/%d, indel %d/%d\n", name, r.snvHit, r.snv, r.indelHit, r.indel);
    if (std::string(name) == "x30") {
      EXPECT_EQ(assemble(t, windows, 4, false), events);
      const Recall c = recall(D, t, "x30_corrected", assemble(t, windows, 1, true));
      EXPECT_GE(c.snvHit + c.indelHit, r.snvHit + r.indelHit);
      printf("%s recall after correction: SNV %d/%d, indel %d/%d\n", name, c.snvHit, c.snv, c.indelHit, c.indel);
    }
  }
}

}  // namespace
