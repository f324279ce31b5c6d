// The read-guided routes of the multi-k-mer assembler (tracePaths and
// getHaplotypeByGraphSplit) beside the run's own enumeration (finishAssembly)
// on the same final path graphs of simulated tandem-repeat windows (2-6 bp
// units, 10-40 copies, a heterozygous expansion or contraction each; dwgsim
// pairs of 150 bp, inserts 350 +- 50, 30x, bwa mem). Single-threaded; the
// graphs are built once, outside the timing.
//
//   pathroutes_tool DIR SITES SECONDS MODE     MODE: run, trace or split
//
// Simulates into DIR unless DIR/x30.bam exists, then prints one line
// "<mode> windows=<n> seconds=<s> windows_per_s=<r> peak_rss_mib=<m>".
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "algo/assembler/LocalAssembler.h"
#include "base/procguard.h"
#include "support/path_routes.h"
#include "support/read_sim.h"

namespace {

using benchtool::now;

struct Window {
  std::unique_ptr<recallsim::WindowReads> reads;
  std::vector<ReadClip> clips, sampled;
  GenomeLoc region;
  Haplotype ref;
  std::unique_ptr<testutil::PathRouteRegion> graph;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s DIR SITES SECONDS run|trace|split\n", argv[0]);
    return 2;
  }
  const std::string D = argv[1], mode = argv[4];
  const int sites = atoi(argv[2]);
  const double seconds = atof(argv[3]);
  if (mode != "run" && mode != "trace" && mode != "split") {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const recallsim::TandemTruth tt = recallsim::makeTandemRepeatTruth(4141, sites, 1000);
  if (!testutil::file_exists(D + "/x30.bam") && !recallsim::simulate(D, tt.t, {{"x30", 15}}, 50)) {
    fprintf(stderr, "simulation failed in %s\n", D.c_str());
    return 1;
  }
  SamHeaderInfo info(testutil::run_output("samtools view -H " + D + "/x30.bam"));
  std::vector<std::unique_ptr<Window>> windows;
  for (const recallsim::TandemSite& site : tt.sites) {
    auto w = std::make_unique<Window>();
    const int s = site.start - 100, e = site.start + site.tract + 100;
    w->reads = std::make_unique<recallsim::WindowReads>(info, D + "/x30.bam", s, e);
    getReadClips(Locus(s), Locus(e), 10, w->reads->reads, w->clips, 0);
    w->region = GenomeLoc(s, e, "c");
    AssemblerBase::downSample(w->clips, w->sampled, w->region, 1000, false);
    int64_t bases = 0;
    for (const ReadClip& c : w->sampled) bases += c.eloc - c.sloc;
    w->ref = Haplotype::reference(tt.t.R.c_str() + s, w->region);
    w->graph = std::make_unique<testutil::PathRouteRegion>(w->sampled, w->ref, int(bases / (e - s)));
    if (w->graph->assembled()) windows.push_back(std::move(w));
  }
  if (windows.empty()) {
    fprintf(stderr, "no window assembled\n");
    return 1;
  }
  size_t done = 0, haps = 0;
  const double t0 = now();
  double t = t0;
  do {
    for (const auto& w : windows) {
      auto set = testutil::PathRouteRegion::freshSet(w->ref);
      testutil::PathRouteRegion& g = *w->graph;
      if (mode == "run")
        g.assembler->finishAssembly(*g.result, w->ref, *set, *g.list);
      else if (mode == "trace")
        g.assembler->tracePaths(w->sampled, *g.list, g.graph(), w->ref, *set);
      else
        g.assembler->getHaplotypeByGraphSplit(w->sampled, *g.list, g.graph(), w->ref, *set);
      haps += set->haplotypes.size();
      ++done;
    }
    t = now();
  } while (t - t0 < seconds);
  printf("%s windows=%zu seconds=%.3f windows_per_s=%.1f haplotypes_per_window=%.2f peak_rss_mib=%llu\n",
         mode.c_str(), done, t - t0, double(done) / (t - t0), double(haps) / double(done),
         (unsigned long long)(peak_rss() >> 20));
  return 0;
}
