// The multi-k-mer assembler against the read-threading assembler on the
// same simulated 300-bp windows (one SNV or 1-20 bp indel each, in
// sequence with homopolymers and tandem repeats; 100-base reads with 0.5%
// substitution errors), at 30x and 300x: windows per second at 1, 2, 4 and
// 8 threads (one assembler per window, windows split between threads), the
// peak resident memory after each figure, and read-correction segments per
// second (k 8, prune factor 2, 4 paths).
//
//   multikmer_assemble_tool [windows] [seconds-per-figure]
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
#include "support/germline_assembler.h"
#include "base/procguard.h"

namespace {

// Wall-clock time in seconds, to the microsecond. Callers use only the difference of two readings.
double now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return double(tv.tv_sec) + tv.tv_usec * 1e-6;
}

std::string randomSeq(std::mt19937& g, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("ACGT"[g() % 4]);
  return s;
}

// One simulated test case. It owns the strings that its reference haplotype and read list are
// filled from, and simulate() keeps each window behind a unique_ptr, so those strings stay at
// their addresses while the result vector grows.
struct Window {
  std::string refBases;
  Haplotype ref;
  std::vector<std::string> reads;
  std::unique_ptr<GRAPH::ReadSequenceList> list;
};

// Builds n windows from one generator, so the same n, depth and seed give the same data. Windows
// with an even index carry an SNV and odd ones an indel, hence homopolymer windows (i % 4 == 1)
// get indels and tandem-repeat windows (i % 4 == 2) get SNVs.
std::vector<std::unique_ptr<Window>> simulate(int n, int depth, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<std::unique_ptr<Window>> out;
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Window>();
    std::string ref = randomSeq(g, 300);
    if (i % 4 == 1) ref.replace(170, 10, std::string(10, "ACGT"[g() % 4]));
    if (i % 4 == 2) {
      // The unit has 2 to 6 bases and is repeated to at least 15: a unit of 4 gives 16 bases, a
      // unit of 6 gives 18. Replacing the same number of bases keeps the reference at 300.
      std::string unit = randomSeq(g, 2 + g() % 5), tr;
      while (tr.size() < 15) tr += unit;
      ref.replace(170, tr.size(), tr);
    }
    std::string alt = ref;
    if (i % 2 == 0)
      alt[150] = alt[150] == 'A' ? 'C' : 'A';
    else if (g() % 2)
      alt.insert(150, randomSeq(g, 1 + g() % 20));
    else
      alt.erase(150, 1 + g() % 20);
    w->refBases = ref;
    w->ref = Haplotype::reference(w->refBases.c_str(), GenomeLoc(10000, 10300, "c"));
    // Each of the two haplotypes supplies half of the depth in 100-base reads: 30x over 300 bases
    // is 90 reads, so 45 per haplotype.
    const int perHap = depth * 300 / 200;
    for (const std::string* h : {&ref, &alt})
      for (int r = 0; r < perHap; ++r) {
        // There are size - 99 possible starts, so the last read ends exactly on the haplotype's
        // last base. The shortest alternate, 280 bases, allows starts 0 to 180.
        std::string s = h->substr(g() % (h->size() - 99), 100);
        for (char& c : s)
          if (g() % 200 == 0) c = "ACGT"[(std::string("ACGT").find(c) + 1 + g() % 3) % 4];
        w->reads.push_back(s);
      }
    w->list = std::make_unique<GRAPH::ReadSequenceList>(0, 0);
    // The reference is added before any read, spans all 300 bases and is left out of the
    // updateStats calls.
    GRAPH::ReadSequence rs;
    rs.sample = "XXX_UNNAMED_XXX";
    rs.name = "ref";
    rs.bases = w->refBases.c_str();
    rs.stop = rs.anchorEnd = 300;
    rs.isRef = true;
    w->list->add(rs);
    for (const std::string& s : w->reads) {
      GRAPH::ReadSequence q;
      q.sample = "s";
      q.name = "r";
      q.bases = s.c_str();
      q.stop = q.anchorEnd = 100;
      w->list->add(q);
      w->list->updateStats(100);
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::unique_ptr<MultiKmerAssembler> multiKmer(int depth) { return testutil::germlineMultiKmerAssembler(depth); }

// At namespace scope because the assembler is given its address, not a copy.
const std::vector<int32_t> kSizes = {10, 25};

// Assembles window i with the chosen assembler.
void assemble(const Window& w, int depth, bool multi) {
  // The assembler and the result set are made and destroyed in each call, so their setup and
  // release count towards the windows per second.
  AssemblyResultSet out;
  if (multi) {
    multiKmer(depth)->runLocalAssembly_(*w.list, w.ref, out);
  } else {
    HCLocalAssembler a;
    a.kmerSizes = &kSizes;
    a.pruneFactor = 2;
    a.minBaseQuality = 10;
    a.runLocalAssembly_(*w.list, w.ref, out);
  }
}

// Calls work(index) on the given number of threads for about secs seconds and returns the sum of
// its return values per second. The indexes cycle through [0, n), so n must be at least 1 and
// threads may work on the same index at once.
template <typename F>
double rate(int threads, double secs, size_t n, F work) {
  std::atomic<long> done{0};
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  double t0 = now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      double end = now() + secs;
      long mine = 0;
      // The deadline is checked only between units, so a thread always finishes the unit it has
      // begun.
      while (now() < end) {
        mine += work(next++ % n);
      }
      done += mine;
    });
  for (std::thread& th : pool) th.join();
  // Divides by the time that really passed, since units may run past the deadline: if the last one
  // ends after 2.5 s of a 2 s figure, the divisor is 2.5.
  return double(done) / (now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 40;
  const double secs = argc > 2 ? atof(argv[2]) : 2.0;
  printf("%-34s %10s %10s %10s %10s %8s %10s\n", "windows/s", "1 thread", "2 threads", "4 threads", "8 threads",
         "8t/1t", "peak MiB");
  for (int depth : {30, 300}) {
    // The depth doubles as the seed, and both assemblers run on this one set, so their rows can be
    // compared.
    auto windows = simulate(n, depth, unsigned(depth));
    for (bool multi : {true, false}) {
      double r[4];
      int i = 0;
      for (int threads : {1, 2, 4, 8})
        r[i++] = rate(threads, secs, windows.size(), [&](size_t w) {
          assemble(*windows[w], depth, multi);
          return 1L;
        });
      char label[64];
      snprintf(label, sizeof label, "%s, %dx", multi ? "multi-k-mer" : "read-threading", depth);
      printf("%-34s %10.1f %10.1f %10.1f %10.1f %8.2f %10.1f\n", label, r[0], r[1], r[2], r[3], r[3] / r[0],
             double(peak_rss()) / (1 << 20));
    }
    // Here a unit is one segment of the corrected list, not a window, because the callback returns
    // the list's count. The unique_ptr frees that list after each call.
    double c = rate(1, secs, windows.size(), [&](size_t w) {
      MultiKmerAssembler a;
      std::unique_ptr<GRAPH::ReadSequenceList> fixed(a.correctReadSequences(*windows[w]->list, 8, 2, 4, 0));
      return long(fixed->count);
    });
    printf("read correction segments/s, %dx: %.0f (single-threaded)\n", depth, c);
  }
  return 0;
}
