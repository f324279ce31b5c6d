// Throughput of the multi-k-mer assembler's input steps on synthetic
// windows: read down-sampling (downSample2, clips per second on 300-bp
// windows) and CIGAR placement (computeCigar, haplotypes per second on
// batches of about 350-bp alternates, anchored or dangling). Each thread
// works on its own windows, one call at a time.
//
//   multikmer_inputs_tool [seconds-per-figure]
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/LocalAssembler.h"
#include "readdata/read.h"

namespace {

// Wall-clock seconds; rate() uses them both for its deadline and for the elapsed time.
double now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + tv.tv_usec * 1e-6;
}

// A read with just a name, a start and an end, and no bases. The name's text is held in the object
// itself, so it lives as long as the read.
struct PlainRead : Read {
  std::string nameText;
  PlainRead(Locus p, int n, std::string nm) : nameText(std::move(nm)) {
    name = nameText.c_str();
    pos = p;
    end = p + Locus(n);
  }
};

// Pairs of 100-bp reads over a 300-bp window at the given depth.
struct DeepWindow {
  GenomeLoc region{100000, 100300, "c"};
  // Clips hold raw pointers to these reads. The unique_ptrs keep each read in place while the
  // vector grows, and the reads must outlive the clips.
  std::vector<std::unique_ptr<PlainRead>> reads;
  std::vector<ReadClip> clips;
  DeepWindow(int depth, unsigned seed) {
    std::mt19937 g(seed);
    // Fragment starts spread over 650 positions and each pair brings 200 bases: 2000x needs 6500
    // pairs, as 6500 * 200 / 650 = 2000.
    const int pairs = depth * 650 / 200;
    for (int i = 0; i < pairs; ++i) {
      // Fragments are 200 to 349 bases long, so starting up to 350 bases before the window covers
      // every fragment that can reach into it.
      int s = region.start - 350 + int(g() % 650), f = 200 + int(g() % 150);
      // Both mates carry the same name, which marks them as one fragment.
      std::string name = "f" + std::to_string(i);
      for (int p : {s, s + f - 100}) {
        // Each mate is tested alone, so a pair can keep only one. The read's end is exclusive: a
        // mate at 99900 ends at 100000 and is dropped, one at 99901 stays with a single base.
        if (p + 100 <= region.start || p >= region.stop) continue;
        reads.push_back(std::make_unique<PlainRead>(Locus(p), 100, name));
        ReadClip c;
        c.read = reads.back().get();
        c.sloc = std::max<Locus>(Locus(p), Locus(region.start));
        c.eloc = std::min<Locus>(Locus(p + 100), Locus(region.stop));
        clips.push_back(c);
      }
    }
  }
};

// A random 350-base reference with n alternates, each with one edit. The first entry of haps is
// the reference itself, so haps holds n + 1 entries.
struct CigarBatch {
  std::string refBases;
  Haplotype ref;
  std::vector<HaplotypeInfo> haps;
  CigarBatch(int n, bool dangling, unsigned seed) {
    std::mt19937 g(seed);
    const char* acgt = "ACGT";
    for (int i = 0; i < 350; ++i) refBases.push_back(acgt[g() % 4]);
    ref = Haplotype::reference(refBases.c_str(), GenomeLoc(0, 350, "c"));
    haps.emplace_back(0, refBases, true, true, true);
    for (int i = 0; i < n; ++i) {
      std::string h = refBases;
      // Edits start at 40 to 309 and a deletion removes at most 20 bases, so at least 21 bases
      // remain after it.
      int p = 40 + int(g() % 270);
      switch (i % 3) {
        case 0: h[size_t(p)] = h[size_t(p)] == 'A' ? 'C' : 'A'; break;
        case 1: h.insert(size_t(p), std::string(1 + g() % 20, acgt[g() % 4])); break;
        default: h.erase(size_t(p), 1 + g() % 20); break;
      }
      // With dangling set, odd entries lose 5 to 34 bases: at the start for i % 4 == 1, at the end
      // for i % 4 == 3. The flag of the shortened end is false. An edit always survives a cut at
      // the start, but a late deletion can go with a cut end.
      if (dangling && i % 2) {
        size_t cut = 5 + g() % 30;
        haps.emplace_back(-1, i % 4 == 1 ? h.substr(cut) : h.substr(0, h.size() - cut), false, i % 4 != 1, i % 4 == 1);
      } else {
        haps.emplace_back(-1, h, false, true, true);
      }
    }
  }
};

// Runs work(thread) on each of t threads for about secs seconds; returns
// the units done per second over all threads.
template <typename F>
double rate(int threads, double secs, F work) {
  std::atomic<long> units{0};
  std::vector<std::thread> pool;
  double t0 = now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      long mine = 0;
      double end = now() + secs;
      while (now() < end) mine += work(t);
      units += mine;
    });
  for (std::thread& th : pool) th.join();
  return double(units) / (now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? atof(argv[1]) : 2.0;
  printf("%-44s %12s %12s %12s %8s\n", "figure", "1 thread", "2 threads", "4 threads", "4t/1t");
  for (int depth : {2000, 20000}) {
    std::vector<std::unique_ptr<DeepWindow>> wins;
    // Four windows with different seeds, one for each thread of the largest run. The single-thread
    // figure uses the first window only.
    for (int t = 0; t < 4; ++t) wins.push_back(std::make_unique<DeepWindow>(depth, unsigned(t + 1)));
    double r[3];
    int i = 0;
    for (int threads : {1, 2, 4})
      r[i++] = rate(threads, secs, [&](int t) {
        std::vector<bool> keep;
        AssemblerBase::downSample2(wins[size_t(t)]->clips, keep, wins[size_t(t)]->region, 1000, true);
        // Counts the clips passed in, whether kept or not.
        return long(wins[size_t(t)]->clips.size());
      });
    char label[64];
    snprintf(label, sizeof label, "downSample2 clips/s, %dx (%zu clips)", depth, wins[0]->clips.size());
    printf("%-44s %12.0f %12.0f %12.0f %8.2f\n", label, r[0], r[1], r[2], r[2] / r[0]);
  }
  for (bool dangling : {false, true})
    for (int n : {16, 128}) {
      std::vector<std::unique_ptr<CigarBatch>> batches;
      for (int t = 0; t < 4; ++t) batches.push_back(std::make_unique<CigarBatch>(n, dangling, unsigned(10 + t)));
      GRAPH::ReadSequenceList reads(0, 0);
      double r[3];
      int i = 0;
      for (int threads : {1, 2, 4})
        r[i++] = rate(threads, secs, [&](int t) {
          // Each call works on a fresh copy, so all calls start from the same haplotypes. The
          // copying is part of the measured time.
          std::vector<HaplotypeInfo> haps = batches[size_t(t)]->haps;
          AssemblyResultSet out;
          AssemblerBase::computeCigar(reads, haps, out, batches[size_t(t)]->ref, 10, false, 0, 2, 0);
          // Counts the alternates only, although the reference entry is passed along with them.
          return long(n);
        });
      char label[64];
      snprintf(label, sizeof label, "computeCigar haps/s, batch %d, %s", n, dangling ? "dangling" : "anchored");
      printf("%-44s %12.0f %12.0f %12.0f %8.2f\n", label, r[0], r[1], r[2], r[2] / r[0]);
    }
  return 0;
}
