// Assembles the 300-base window around every site of a list with the
// read-threading assembler, single-threaded, as the germline callers do
// (k-mer sizes 10 and 25, prune factor 2, trimmed), and prints the windows
// per second of the assembly alone (reads are loaded and clipped first).
//
//   assemble_bench_tool ref.fa reads.sam sites.txt [repeats]
// reads.sam: the output of samtools view -h (coordinate-sorted, one contig);
// sites.txt: one 1-based position a line.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_inputs.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"

using benchtool::now;

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ref.fa reads.sam sites.txt [repeats]\n", argv[0]);
    return 1;
  }
  int repeats = argc > 4 ? std::max(1, atoi(argv[4])) : 1;
  std::string contig;
  std::string ref = benchtool::readFirstContig(argv[1], contig);
  std::vector<std::unique_ptr<BAMRead>> reads = benchtool::readSamReads(argv[2], 20);
  std::ifstream st(argv[3]);
  std::vector<int> sites;
  for (int p; st >> p;) sites.push_back(p - 1);

  // Clips of every window, prepared before the clock starts.
  struct Window {
    int s, e;
    std::vector<ReadClip> clips;
  };
  std::vector<Window> windows;
  for (int c : sites) {
    Window w{std::max(0, c - 150), std::min(int(ref.size()), c + 150), {}};
    std::list<Read*> inWindow;
    for (auto& r : reads)
      if (int(r->pos) < w.e && int(r->end) > w.s) inWindow.push_back(r.get());
    getReadClips(Locus(w.s), Locus(w.e), 10, inWindow, w.clips, 0);
    windows.push_back(std::move(w));
  }
  size_t haplotypes = 0;
  double t0 = now();
  for (int rep = 0; rep < repeats; ++rep)
    for (const Window& w : windows) {
      Haplotype refHap = Haplotype::reference(ref.c_str() + w.s, GenomeLoc(w.s, w.e, contig.c_str()));
      AssemblyResultSet set;
      benchtool::assembleReadThreading(w.clips, refHap, set);
      Trimmer t;
      GenomeLoc active, extended;
      std::vector<Haplotype*> trimmed;
      t.trim(GenomeLoc(w.s, w.e, contig.c_str()), 100, refHap, set.haplotypes, {}, active, extended, trimmed,
             nullptr);
      haplotypes += trimmed.size();
      for (Haplotype* h : trimmed) delete h;
    }
  double secs = now() - t0;
  size_t n = windows.size() * size_t(repeats);
  printf("windows %zu reads %zu haplotypes %zu seconds %.3f windows_per_second %.1f\n", n, reads.size(), haplotypes,
         secs, secs > 0 ? double(n) / secs : 0.0);
  return 0;
}
