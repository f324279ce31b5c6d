// Recall of the read-threading assembler on simulated 30x pairs with known
// variants: a seeded reference with homopolymers and tandem repeats, a truth
// VCF of SNVs and 1-20 bp indels (heterozygous and homozygous), haplotypes
// from bcftools consensus, dwgsim pairs aligned with bwa mem. Every truth
// site's 300-bp window is assembled as the callers do (k-mer sizes 10 and
// 25, prune factor 2, trimmed), and after bcftools norm on both sides the
// truth allele must be among the events.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "recall_sim.h"

namespace {

using namespace recallsim;

TEST(ReadThreadingRecall, SimulatedThirtyX) {
  for (const char* tool : {"bcftools", "samtools", "bwa", "dwgsim", "bgzip", "tabix"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " missing";
  testutil::TempDir dir;
  const std::string D = dir.path();
  const int nSites = 48;
  const Truth t = makeTruth(20251, nSites, 800);
  const std::string& R = t.R;
  ASSERT_TRUE(simulate(D, t, {{"aln", 15}}));

  SamHeaderInfo info(testutil::run_output("samtools view -H " + D + "/aln.bam"));
  std::set<Var> events;
  int windows = 0;
  for (const Var& v : t.truth) {
    const int center = v.pos - 1;
    const int s = center - 150, e = center + 150;
    WindowReads w(info, D + "/aln.bam", s, e);
    std::vector<ReadClip> clips;
    getReadClips(Locus(s), Locus(e), 10, w.reads, clips, 0);
    Haplotype refHap = Haplotype::reference(R.c_str() + s, GenomeLoc(s, e, "c"));
    HCLocalAssembler a;
    std::vector<int32_t> sizes = {10, 25};
    a.kmerSizes = &sizes;
    a.pruneFactor = 2;
    a.minBaseQuality = 10;
    AssemblyResultSet set;
    std::unique_ptr<GRAPH::ReadSequenceList> list(a.getReadSequenceList(clips, refHap, {}, nullptr, 10));
    a.runLocalAssembly_(*list, refHap, set);
    Trimmer tr;
    GenomeLoc active, extended;
    std::vector<Haplotype*> trimmed;
    tr.trim(GenomeLoc(s, e, "c"), 100, refHap, set.haplotypes, {}, active, extended, trimmed, nullptr);
    addEvents(trimmed, refHap, R, events);
    for (Haplotype* h : trimmed) delete h;
    ++windows;
  }
  EXPECT_EQ(windows, nSites);
  const Recall r = recall(D, t, "called", events);
  ASSERT_EQ(r.snv + r.indel, nSites);
  EXPECT_GE(r.snvHit, int(0.95 * r.snv + 0.999)) << r.snvHit << "/" << r.snv;
  EXPECT_GE(r.indelHit, int(0.90 * r.indel + 0.999)) << r.indelHit << "/" << r.indel;
  printf("recall: SNV %d/%d, indel %d/%d\n", r.snvHit, r.snv, r.indelHit, r.indel);
}

}  // namespace
