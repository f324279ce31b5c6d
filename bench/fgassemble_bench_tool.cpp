// Windows per second of the feature-graph assembler against the
// read-threading assembler on the same 300-base windows (reads loaded and
// clipped before the clock starts), single-threaded; then the feature-graph
// assembler with the windows spread over each thread count given.
//
//   fgassemble_bench_tool ref.fa reads.sam sites.txt repeats [threads...]
// reads.sam: the output of samtools view -h (coordinate-sorted, one contig);
// sites.txt: one 1-based window centre a line.
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_inputs.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"

namespace {

using benchtool::now;

// A 0-based, half-open stretch of the contig with its clipped reads. It is filled once before any
// timing and then only read, so repeats and threads can share it.
struct Window {
  int s, e;
  std::vector<ReadClip> clips;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s ref.fa reads.sam sites.txt repeats [threads...]\n", argv[0]);
    return 1;
  }
  const int repeats = std::max(1, atoi(argv[4]));
  std::vector<int> threadCounts;
  for (int k = 5; k < argc; ++k) threadCounts.push_back(std::max(1, atoi(argv[k])));
  std::string contig;
  std::string ref = benchtool::readFirstContig(argv[1], contig);
  std::vector<std::unique_ptr<BAMRead>> reads = benchtool::readSamReads(argv[2], 0);
  std::ifstream st(argv[3]);
  std::vector<int> sites;
  // Turns the 1-based centres of the file into 0-based ones.
  for (int p; st >> p;) sites.push_back(p - 1);

  std::vector<Window> windows;
  // The first read still worth looking at. It only moves forward, so the sites have to ascend like
  // the reads. A read is passed for good once it starts more than 1000 bases before a window: with
  // w.s at 5000, one at 3999 is dropped and one at 4000 stays.
  size_t r0 = 0;
  for (int c : sites) {
    // Windows shrink at the contig ends: a centre of 100 gives 0 to 250.
    Window w{std::max(0, c - 150), std::min(int(ref.size()), c + 150), {}};
    while (r0 < reads.size() && int(reads[r0]->pos) + 1000 < w.s) ++r0;
    std::list<Read*> inWindow;
    // Sorted reads let the scan stop at the first one starting at or after w.e.
    for (size_t k = r0; k < reads.size() && int(reads[k]->pos) < w.e; ++k)
      if (int(reads[k]->end) > w.s) inWindow.push_back(reads[k].get());
    getReadClips(Locus(w.s), Locus(w.e), 10, inWindow, w.clips, 0);
    windows.push_back(std::move(w));
  }
  size_t clipCount = 0;
  for (const Window& w : windows) clipCount += w.clips.size();

  const FeatureGraphAssembler::Param param;
  // Builds its assembler and result set anew on each call and only reads what it captures, which
  // lets the thread pool below call it concurrently.
  auto fgWindow = [&](const Window& w) {
    Haplotype refHap = Haplotype::reference(ref.c_str() + w.s, GenomeLoc(w.s, w.e, contig.c_str()));
    AssemblyResultSet set;
    FeatureGraphAssembler(&param, 0).assemble(refHap, w.clips, set);
    return set.haplotypes.size();
  };
  // Mirrors fgWindow, so both timings include building the reference haplotype and the result set.
  auto rtWindow = [&](const Window& w) {
    Haplotype refHap = Haplotype::reference(ref.c_str() + w.s, GenomeLoc(w.s, w.e, contig.c_str()));
    AssemblyResultSet set;
    benchtool::assembleReadThreading(w.clips, refHap, set);
    return set.haplotypes.size();
  };

  const size_t n = windows.size() * size_t(repeats);
  size_t fgHaps = 0, rtHaps = 0;
  double t0 = now();
  for (int rep = 0; rep < repeats; ++rep)
    for (const Window& w : windows) fgHaps += fgWindow(w);
  const double fgSecs = now() - t0;
  t0 = now();
  for (int rep = 0; rep < repeats; ++rep)
    for (const Window& w : windows) rtHaps += rtWindow(w);
  const double rtSecs = now() - t0;
  const double fgRate = fgSecs > 0 ? double(n) / fgSecs : 0, rtRate = rtSecs > 0 ? double(n) / rtSecs : 0;
  printf("windows %zu clips_per_window %.1f\n", windows.size(), windows.empty() ? 0.0 : double(clipCount) / double(windows.size()));
  // Dividing by repeats gives the haplotypes of a single pass.
  printf("feature-graph   1 thread : %10.1f windows/s (%zu haplotypes)\n", fgRate, fgHaps / size_t(repeats));
  printf("read-threading  1 thread : %10.1f windows/s (%zu haplotypes)\n", rtRate, rtHaps / size_t(repeats));
  printf("ratio feature-graph / read-threading: %.2f\n", rtRate > 0 ? fgRate / rtRate : 0.0);

  // Rate of the first thread count given, not of the single-threaded run above: with counts 2 and
  // 4, the 2-thread line shows 1.00.
  double base = 0;
  for (int T : threadCounts) {
    std::atomic<size_t> next{0};
    std::atomic<size_t> haps{0};
    t0 = now();
    std::vector<std::thread> pool;
    for (int t = 0; t < T; ++t)
      pool.emplace_back([&] {
        size_t mine = 0;
        // Each k goes to exactly one thread. With 100 windows and 3 repeats, k = 205 is window 5
        // of the third pass. Without windows n is 0, so the modulo is never reached.
        for (size_t k; (k = next.fetch_add(1)) < n;) mine += fgWindow(windows[k % windows.size()]);
        haps += mine;
      });
    // The threads hold references to this iteration's locals, so they must end before it does; the
    // time thus runs until the slowest one finishes.
    for (auto& th : pool) th.join();
    const double secs = now() - t0;
    const double rate = secs > 0 ? double(n) / secs : 0;
    if (base == 0) base = rate;
    printf("feature-graph %3d threads: %10.1f windows/s, scaling %.2f over the first count\n", T, rate,
           base > 0 ? rate / base : 0.0);
  }
  return 0;
}
