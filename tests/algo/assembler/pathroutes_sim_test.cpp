// The read-guided routes on simulated tandem-repeat windows: 2-6 bp units,
// 10-40 copies, a heterozygous expansion or contraction each; dwgsim pairs
// of 150 bp with inserts of 350 +- 50 at 30x, aligned with bwa mem. Every
// window's final path graph is built as the assembler's run builds it; both
// routes end on every window; for repeats shorter than a read the split's
// trimmed haplotypes hold the truth allele in at least 80% of the windows,
// the trace's in at least half (both figures printed, with those of longer
// repeats and of the run itself).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "base/procguard.h"
#include "recall_sim.h"
#include "support/path_routes.h"

namespace {

using namespace recallsim;

enum Route { kRun, kTrace, kSplit, kRoutes };
const char* const kRouteNames[kRoutes] = {"run", "trace", "split"};

TEST(PathRoutesSim, TandemRepeatWindows) {
  for (const char* tool : {"bcftools", "samtools", "bwa", "dwgsim", "bgzip", "tabix"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool << " missing";
  testutil::TempDir dir;
  const std::string D = dir.path();
  const int nSites = 20;
  const TandemTruth tt = makeTandemRepeatTruth(4141, nSites, 1000);
  const Truth& t = tt.t;
  ASSERT_TRUE(simulate(D, t, {{"x30", 15}}, 50));
  const std::string bam = D + "/x30.bam";
  SamHeaderInfo info(testutil::run_output("samtools view -H " + bam));

  std::set<Var> events[kRoutes];
  int assembled = 0, splitRefused = 0;
  for (const TandemSite& site : tt.sites) {
    const int s = site.start - 100, e = site.start + site.tract + 100;
    WindowReads reads(info, bam, s, e);
    std::vector<ReadClip> clips, sampled;
    getReadClips(Locus(s), Locus(e), 10, reads.reads, clips, 0);
    const GenomeLoc region(s, e, "c");
    AssemblerBase::downSample(clips, sampled, region, 1000, false);
    int64_t bases = 0;
    for (const ReadClip& c : sampled) bases += c.eloc - c.sloc;
    Haplotype refHap = Haplotype::reference(t.R.c_str() + s, region);
    testutil::PathRouteRegion r(sampled, refHap, int(bases / (e - s)));
    if (!r.assembled()) continue;
    ++assembled;
    for (int route = 0; route < kRoutes; ++route) {
      auto set = testutil::PathRouteRegion::freshSet(refHap);
      if (route == kRun) r.assembler->finishAssembly(*r.result, refHap, *set, *r.list);
      if (route == kTrace) r.assembler->tracePaths(sampled, *r.list, r.graph(), refHap, *set);
      if (route == kSplit && !r.assembler->getHaplotypeByGraphSplit(sampled, *r.list, r.graph(), refHap, *set))
        ++splitRefused;
      Trimmer tr;
      GenomeLoc active, extended;
      std::vector<Haplotype*> trimmed;
      tr.trim(region, 100, refHap, set->haplotypes, {}, active, extended, trimmed, nullptr);
      addEvents(trimmed, refHap, t.R, events[route]);
      for (Haplotype* h : trimmed) delete h;
    }
  }
  EXPECT_GE(assembled, nSites - 1);

  // The truth split by tract length against the read length.
  Truth shortT = t, longT = t;
  shortT.body.clear();
  longT.body.clear();
  for (size_t i = 0; i < t.truth.size(); ++i) {
    const Var& v = t.truth[i];
    const std::string rec = "c\t" + std::to_string(v.pos) + "\t.\t" + v.ref + "\t" + v.alt + "\t.\t.\t.\n";
    (tt.sites[i].longest < 150 ? shortT.body : longT.body) += rec;
  }
  for (int route = 0; route < kRoutes; ++route) {
    const Recall rs = recall(D, shortT, std::string(kRouteNames[route]) + "_short", events[route]);
    const Recall rl = recall(D, longT, std::string(kRouteNames[route]) + "_long", events[route]);
    printf("%s: repeats shorter than a read %d/%d, longer %d/%d\n", kRouteNames[route], rs.indelHit + rs.snvHit,
           rs.indel + rs.snv, rl.indelHit + rl.snvHit, rl.indel + rl.snv);
    ASSERT_GT(rs.indel, 0);
    const int n = rs.indel + rs.snv, hit = rs.indelHit + rs.snvHit;
    // The split reads every source-to-sink path of the split graph, as the
    // run's enumeration does. The trace holds the truth in fewer windows (8
    // of 14 here, 31 of 45 over 60 sites): in each window it misses, the
    // truth path is in the graph (but at 18600, where every route misses)
    // and its own tracing rules leave it out. A pair going on past a branch
    // keeps the single reads of that step out (10600, 15600). Reads on the
    // reverse strand never extend a path alone, and the few reads crossing
    // the alternate's junction are all reverse (8600, 16600). The first
    // path position with a single read going on decides, so one long read
    // can jump a later branch. And where the final k comes close to the
    // read length (148 at 6600) no read walk spans two vertices. The floor
    // guards that figure. The run itself, the baseline the routes are read
    // against, enumerates every path as the split does and holds the truth
    // as often (13 of 14 here).
    const double floor = route == kTrace ? 0.5 : 0.8;
    EXPECT_GE(hit, int(floor * n + 0.999)) << kRouteNames[route];
  }
  printf("split route refused %d of %d windows; peak RSS %llu MiB\n", splitRefused, assembled,
         (unsigned long long)(peak_rss() >> 20));
  EXPECT_LT(peak_rss(), uint64_t(4) << 30);
}

}  // namespace
