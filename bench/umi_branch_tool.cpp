// Timings of the branching-tree UMI models on simulated families: the
// family likelihood per column (mixed and unanimous substitution columns,
// indel columns) beside the plain lookup-table product over the same
// observations, the building of both lookup models by setMu, the clade-rate
// fits over training sites, and repeat counting per UMI group. Every thread
// works on families of its own.
//
//   umi_branch_tool DIR COLUMNS SITES GROUPS THREADS...
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiRepeatModel.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

using namespace UMI_MODEL;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const double kMu[] = {1e-3, 1e-4, 3e-5, 1e-5, 3e-6, 1e-6};

// Columns of 2 to 30 observations, qualities 20 to 40; mixed columns carry
// one to three other bases.
std::vector<std::vector<ObsOne>> columns(unsigned seed, size_t n, bool mixed, bool indel) {
  std::mt19937 g(seed);
  std::vector<std::vector<ObsOne>> out(n);
  for (auto& c : out) {
    const int size = 2 + static_cast<int>(g() % 29);
    const int major = indel ? 0 : static_cast<int>(g() % 4);
    for (int k = 0; k < size; ++k) c.push_back({static_cast<int8_t>(major), static_cast<uint8_t>(20 + g() % 21)});
    if (mixed) {
      const int others = 1 + static_cast<int>(g() % 3);
      for (int k = 0; k < others && k < size; ++k)
        c[static_cast<size_t>(k)].a =
            static_cast<int8_t>(indel ? static_cast<int>(g() % 7) - 3 : static_cast<int>((major + 1 + g() % 3) % 4));
    }
  }
  return out;
}

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Columns per second over THREADS threads of fn: the columns of THREADS
// seeded sets (one set per thread's share) cut into chunks that the threads
// take in turn from a shared counter, so a thread the machine holds back
// leaves its chunks to the others (no family is scored twice, every thread
// scores families of its own). A set holds kSetColumns distinct columns
// (about 1 MB, so eight sets stay in the shared cache) and is scored over
// and over up to n columns: the figure is the cost of the model, not of
// streaming hundreds of MB of columns from memory (in a run the families of
// a column are built from reads just decoded). *cpuShare (when given): the threads' CPU
// time over THREADS x wall time (below 1 where the machine did not run
// every thread all the time).
constexpr size_t kChunk = 1 << 13;
constexpr size_t kSetColumns = 1 << 14;

template <class Fn>
double rate(int threads, size_t n, bool mixed, bool indel, Fn fn, double* cpuShare = nullptr) {
  std::vector<std::vector<std::vector<ObsOne>>> data;
  for (int t = 0; t < threads; ++t)
    data.push_back(columns(100 + static_cast<unsigned>(t), std::min(n, kSetColumns), mixed, indel));
  const size_t perSet = (n + kChunk - 1) / kChunk, chunks = perSet * static_cast<size_t>(threads);
  std::atomic<size_t> next{0};
  std::vector<double> sink(static_cast<size_t>(threads)), cpu(static_cast<size_t>(threads));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      const double c0 = threadCpuSeconds();
      double lik[64];
      double s = 0;
      for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
        const auto& set = data[k % static_cast<size_t>(threads)];
        const size_t b = (k / static_cast<size_t>(threads)) * kChunk, e = std::min(n, b + kChunk);
        for (size_t i = b; i < e; ++i) {
          for (double& x : lik) x = 1;
          fn(set[i % set.size()], lik);
          s += lik[0];
        }
      }
      sink[static_cast<size_t>(t)] = s;
      cpu[static_cast<size_t>(t)] = threadCpuSeconds() - c0;
    });
  for (auto& th : pool) th.join();
  const double secs = seconds(t0);
  if (cpuShare) {
    double sum = 0;
    for (double c : cpu) sum += c;
    *cpuShare = sum / (secs * threads);
  }
  return static_cast<double>(n) * threads / secs;
}

// What the machine gives any code: calls of log per wall second over
// THREADS threads, nothing shared but the chunk counter (the same split as
// rate()).
double logRate(int threads, size_t n) {
  const size_t chunks = (n + kChunk - 1) / kChunk * static_cast<size_t>(threads);
  std::atomic<size_t> next{0};
  std::vector<double> sink(static_cast<size_t>(threads));
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      double s = 0;
      for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
        for (size_t i = 0; i < kChunk * 16; ++i) s += std::log(1.0 + static_cast<double>(i ^ k));
      sink[static_cast<size_t>(t)] = s;
    });
  for (auto& th : pool) th.join();
  return static_cast<double>(chunks) / seconds(t0);
}

void fillSites(LocusAlleleCount& counts, int64_t sites) {
  auto& recs = counts.addInterval(0, 0, static_cast<int32_t>(sites));
  std::mt19937 g(7);
  const double u[] = {1e-3, 1e-4, 3e-5, 1e-5};
  for (AlleleCount& r : recs) {
    r.base.hist.assign(43, {0, 0});
    r.indel.hist.assign(43, 0);
    r.indel.majorIndelClass = 2;
    r.base.refBase = 0;
    r.indel.obsCount = 400;
    r.indel.delCount = static_cast<int32_t>(g() % 3);
    r.indel.insCount = static_cast<int32_t>(g() % 2);
    for (int m = 2; m <= 8; ++m) {
      const int N = 40;
      r.base.counts[m - 1] = r.indel.familyCount[m - 1] = N;
      const int start = (m - 2) * (m + 3) / 2 + 1;
      int rest = N;
      for (int k = 1; k <= m && k <= 4; ++k) {
        std::binomial_distribution<int> draw(N, (m - k + 1) * u[k - 1]);
        const int e = draw(g);
        rest -= e;
        r.base.hist[static_cast<size_t>(start + k)] = {e, e * m * 800};
        r.indel.hist[static_cast<size_t>(start + k)] = e;
      }
      r.base.hist[static_cast<size_t>(start)] = {rest, 0};
      r.indel.hist[static_cast<size_t>(start)] = rest;
    }
  }
}

// A reference of random bases with a CA x 7 and an A x 10 tract every 150
// bases, written with its index.
std::string writeReference(const std::string& dir, size_t tracts, std::vector<int>* starts) {
  std::mt19937 g(11);
  std::string ref;
  for (size_t t = 0; t < tracts; ++t) {
    for (int k = 0; k < 130; ++k) ref += "ACGT"[g() % 4];
    ref += t % 2 ? "G" : "C";
    starts->push_back(static_cast<int>(ref.size()));
    ref += t % 2 ? "CACACACACACACA" : "AAAAAAAAAA";
    ref += t % 2 ? "T" : "C";
  }
  for (int k = 0; k < 200; ++k) ref += "ACGT"[g() % 4];
  const std::string path = dir + "/bench_ref.fa";
  std::ofstream fa(path);
  fa << ">c1\n";
  for (size_t i = 0; i < ref.size(); i += 60) fa << ref.substr(i, 60) << "\n";
  fa.close();
  std::ofstream fai(path + ".fai");
  fai << "c1\t" << ref.size() << "\t4\t60\t61\n";
  return ref;
}

std::unique_ptr<BAMRead> makeRead(int pos, const std::string& cigar, const std::string& bases) {
  std::vector<uint32_t> c;
  uint32_t num = 0;
  for (char ch : cigar) {
    if (ch >= '0' && ch <= '9') {
      num = num * 10 + static_cast<uint32_t>(ch - '0');
      continue;
    }
    c.push_back(bam_cigar_gen(num, ch == 'M' ? BAM_CMATCH : ch == 'I' ? BAM_CINS : BAM_CDEL));
    num = 0;
  }
  int64_t span = 0;
  for (uint32_t w : c)
    if (bam_cigar_type(bam_cigar_op(w)) & 2) span += bam_cigar_oplen(w);
  std::vector<uint8_t> q(bases.size(), 30);
  bam1_t* b = bam1_init();
  bam1_setup(b, "r", 1, 0, 0, pos, static_cast<int32_t>(pos + span), 60, static_cast<int>(c.size()), c.data(), -1, -1, 0,
             static_cast<int32_t>(bases.size()), bases.c_str(), q.data(), 0, nullptr);
  auto r = std::make_unique<BAMRead>(b, nullptr, 0);
  bam1_free(b);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: umi_branch_tool DIR COLUMNS SITES GROUPS THREADS...\n");
    return 2;
  }
  const std::string dir = argv[1];
  const size_t n = static_cast<size_t>(atoll(argv[2]));
  const int64_t sites = atoll(argv[3]);
  const size_t groups = static_cast<size_t>(atoll(argv[4]));
  std::vector<int> threadCounts;
  for (int i = 5; i < argc; ++i) threadCounts.push_back(atoi(argv[i]));

  // setMu: both lookup models (with pair tables) of the substitution model.
  PCRAsBranchTreeBaseErrorModel base;
  auto t0 = std::chrono::steady_clock::now();
  base.setMu(0, kMu, 6);
  printf("setMu substitution (both lookup models, pair tables): %.3f s (target < 1 s)\n", seconds(t0));
  PCRAsBranchTreeIndelErrorModel indel;
  const double indelMu[] = {1e-4, 3e-5, 1e-5, 0.1, 5e-5, 2e-5, 5e-6, 0.1};
  t0 = std::chrono::steady_clock::now();
  indel.setMu(10, indelMu, 8);
  printf("setMu indel (maxLen 10): %.3f s\n", seconds(t0));

  SimpleBaseErrorModelWithLookupTable plain;
  plain.init(0, false, kMu[0]);
  // Best of three, ours and the bound taken in turn on the same columns:
  // columns per wall second and per CPU-second of the threads (the cost of
  // a column; preemption by other work on the machine does not count).
  struct Rates {
    double wall = 0, cpu = 0, share = 0;
  };
  auto take = [&](int t, bool mixed, bool indel, const ErrorModel& m, Rates& best) {
    double share = 0;
    const double w = rate(t, n, mixed, indel, [&](const std::vector<ObsOne>& c, double* l) { m.applyObsOne(c, l); }, &share);
    if (w > best.wall) best.wall = w, best.share = share;
    best.cpu = std::max(best.cpu, w / (share * t) * t);
  };
  auto best = [&](int t, bool mixed, bool indel, const ErrorModel& ours, Rates* bound) {
    Rates o;
    for (int k = 0; k < 3; ++k) {
      if (bound) take(t, mixed, indel, plain, *bound);
      take(t, mixed, indel, ours, o);
    }
    return o;
  };
  std::vector<Rates> mixedRates;
  for (int t : threadCounts) {
    Rates bound, boundU;
    const Rates mixed = best(t, true, false, base, &bound);
    const Rates unanimous = best(t, false, false, base, &boundU);
    const Rates ind = best(t, true, true, indel, nullptr);
    mixedRates.push_back(mixed);
    printf("threads %d, columns per CPU-second: lookup product %.3g, mixed %.3g (cost ratio %.2f, target <= 4), "
           "unanimous %.3g vs %.3g (cost ratio %.2f, target <= 1.5), indel %.3g; per wall second: mixed ratio %.2f, "
           "unanimous ratio %.2f\n",
           t, bound.cpu, mixed.cpu, bound.cpu / mixed.cpu, unanimous.cpu, boundU.cpu, boundU.cpu / unanimous.cpu,
           ind.cpu, bound.wall / mixed.wall, boundU.wall / unanimous.wall);
  }
  if (threadCounts.size() > 1) {
    // The machine's own scaling, taken now: best of three log loops at the
    // first and last thread counts.
    double logOne = 0, logMany = 0;
    for (int k = 0; k < 3; ++k) {
      logOne = std::max(logOne, logRate(threadCounts.front(), n / 4));
      logMany = std::max(logMany, logRate(threadCounts.back(), n / 4));
    }
    printf("machine now: a plain loop of log calls on %d threads gives %.2fx %d thread per wall second\n",
           threadCounts.back(), logMany / logOne, threadCounts.front());
    // Per CPU-second of the threads the work does not depend on their
    // number; a lower wall-clock speed-up is CPU the machine did not give.
    const Rates& one = mixedRates.front();
    const Rates& many = mixedRates.back();
    printf("mixed columns: %d threads give %.2fx %d thread per wall second (target >= 6x at 8); the threads ran "
           "%.0f%% of the wall time (%d thread: %.0f%%); per CPU-second %.2fx\n",
           threadCounts.back(), many.wall / one.wall, threadCounts.front(), 100 * many.share, threadCounts.front(),
           100 * one.share, many.cpu / one.cpu);
  }

  // Clade-rate fits over the training sites.
  {
    UMIModelParam p;
    LocusAlleleCount counts;
    fillSites(counts, sites);
    UMIBaseErrorModelByBigData b(p);
    UMIIndelErrorModelByBigData g(p);
    t0 = std::chrono::steady_clock::now();
    const bool okBase = calc_mu_base(&b, &counts);
    const double tb = seconds(t0);
    t0 = std::chrono::steady_clock::now();
    const bool okIndel = calc_mu_indel(&g, &counts);
    const double ti = seconds(t0);
    printf("fits over %lld sites: substitution %.3f s (%s), indel %.3f s (%s); total %.3f s (target < 2 s)\n",
           static_cast<long long>(sites), tb, okBase ? "fitted" : "fallback", ti, okIndel ? "fitted" : "fallback",
           tb + ti);
  }

  // Repeat counting per group: three reads over a tract, one with stutter.
  {
    std::vector<int> starts;
    const std::string ref = writeReference(dir, 2000, &starts);
    FAHandle fa((dir + "/bench_ref.fa").c_str());
    UMIModelParam p;
    std::vector<std::vector<std::unique_ptr<BAMRead>>> owned;
    for (size_t k = 0; k < starts.size(); ++k) {
      const int s = starts[k];
      const int U = k % 2 ? 2 : 1;
      std::vector<std::unique_ptr<BAMRead>> grp;
      grp.push_back(makeRead(s - 40, "100M", ref.substr(static_cast<size_t>(s - 40), 100)));
      grp.push_back(makeRead(s - 40, "100M", ref.substr(static_cast<size_t>(s - 40), 100)));
      grp.push_back(makeRead(s - 40, "40M" + std::to_string(U) + "I60M",
                             ref.substr(static_cast<size_t>(s - 40), 40) + ref.substr(static_cast<size_t>(s), U) +
                                 ref.substr(static_cast<size_t>(s), 60)));
      owned.push_back(std::move(grp));
    }
    const std::vector<TidInterval> list = {{0, 0, static_cast<uint32_t>(ref.size())}};
    for (int t : threadCounts) {
      std::vector<std::unique_ptr<LocusRepeatCount>> objects;
      for (int k = 0; k < t; ++k) {
        objects.push_back(std::make_unique<LocusRepeatCount>(list, &p));
        FAHandle mine(fa);
        objects.back()->loadReference(&mine, nullptr);
      }
      t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> pool;
      for (int k = 0; k < t; ++k)
        pool.emplace_back([&, k] {
          std::vector<Read*> v;
          for (size_t i = 0; i < groups; ++i) {
            const auto& grp = owned[(i * 7 + static_cast<size_t>(k)) % owned.size()];
            v.clear();
            for (const auto& r : grp) v.push_back(r.get());
            objects[static_cast<size_t>(k)]->addRead(v);
          }
        });
      for (auto& th : pool) th.join();
      const double secs = seconds(t0);
      for (int k = 1; k < t; ++k) *objects[0] += *objects[static_cast<size_t>(k)];
      printf("threads %d: repeat counting %.3g groups/s (%zu keys)\n", t, static_cast<double>(groups) * t / secs,
             objects[0]->histograms.size());
    }
  }
  return 0;
}
