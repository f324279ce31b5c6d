// UMI grouping throughput, for bench/umi-group-bench.
//
//   umi_group_tool bam PATH MODE THREADS
//     groups a coordinate-sorted BAM of single reads (tag RX) cluster by
//     cluster (clusters spread over THREADS workers); prints
//     "seconds groups comparisons".
//   umi_group_tool cluster TAGS LEN MODE THREADS
//     corrects one cluster of TAGS distinct random LEN-base tags (a quarter
//     of them families with one-error singletons), with a pool of THREADS
//     workers; prints "seconds comparisons".
// MODE is the model's mode (maxDist 1, Hamming).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/coop.h"
#include "tests/algo/umi/umi_group_harness.h"

namespace {

struct Pool {
  thread_coop pool;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) pool.start([] {});
  }
  ~Pool() { pool.join(); }
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int runBam(const char* path, int mode, int threads) {
  const double t0 = now();
  auto reads = umigroup::loadReads(path);
  auto model = createBarcodeModel("RX", 1, 0, mode, false);
  std::vector<Read*> all;
  for (const auto& r : reads) all.push_back(r.get());
  model->checkTagSuffix(all, "Dedup");
  const auto clusters = umigroup::clusterReads(reads, false, nullptr);
  std::vector<const std::vector<size_t>*> list;
  for (const auto& [k, v] : clusters) list.push_back(&v);
  std::vector<size_t> groups(list.size());
  auto work = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      SingleReadCluster c;
      for (size_t r : *list[i]) c.reads.push_back(reads[r].get());
      SingleReadClusterArray out;
      ReadAndEdLog log;
      if (c.reads.size() >= 2)
        model->correctSingleCluster(c, out, &log, nullptr);
      else
        out.push_back(c);
      groups[i] = out.size();
    }
  };
  if (threads <= 1) {
    work(0, list.size());
  } else {
    Pool p(threads);
    std::vector<std::future<void>> futs;
    const size_t step = 256;
    for (size_t b = 0; b < list.size(); b += step) {
      const size_t e = std::min(list.size(), b + step);
      futs.push_back(p.pool.submit([&work, b, e] { work(b, e); }));
    }
    for (auto& f : futs) f.wait();
  }
  size_t total = 0;
  for (size_t g : groups) total += g;
  printf("%.3f %zu %llu\n", now() - t0, total, static_cast<unsigned long long>(barcodeComparisonCount()));
  return 0;
}

int runCluster(int tags, int len, int mode, int threads) {
  std::mt19937 rng(static_cast<unsigned>(tags * 131 + len));
  std::set<std::string> seen;
  std::vector<std::unique_ptr<BAMRead>> owned;
  SingleReadCluster cluster;
  auto add = [&](const std::string& t, int n) {
    seen.insert(t);
    for (int i = 0; i < n; ++i) {
      std::string aux = std::string("RXZ") + t + std::string(1, '\0');
      bam1_t* b = bam1_init();
      const uint32_t cigar = bam_cigar_gen(4, BAM_CMATCH);
      const uint8_t q[4] = {30, 30, 30, 30};
      const std::string name = "r" + std::to_string(owned.size());
      bam1_setup(b, name.c_str(), static_cast<int>(name.size()), 0, 0, 100, 104, 60, 1, &cigar, -1, -1, 0, 4, "ACGT",
                 q, static_cast<int32_t>(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
      owned.push_back(std::make_unique<BAMRead>(b, nullptr, 0));
      bam1_free(b);
      cluster.reads.push_back(owned.back().get());
    }
  };
  auto randomTag = [&] {
    std::string t(static_cast<size_t>(len), 'A');
    for (char& c : t) c = "ACGT"[rng() % 4];
    return t;
  };
  while (static_cast<int>(seen.size()) < tags) {
    const std::string t = randomTag();
    if (seen.count(t)) continue;
    if (rng() % 4 == 0) {
      add(t, 2 + static_cast<int>(rng() % 6));
      std::string e = t;
      e[rng() % static_cast<unsigned>(len)] = "ACGT"[rng() % 4];
      if (!seen.count(e) && static_cast<int>(seen.size()) < tags) add(e, 1);
    } else {
      add(t, 1);
    }
  }
  auto model = createBarcodeModel("RX", 1, 0, mode, false);
  model->suffixState = 0;
  std::unique_ptr<Pool> p;
  if (threads > 1) p = std::make_unique<Pool>(threads);
  const uint64_t c0 = barcodeComparisonCount();
  const double t0 = now();
  SingleReadClusterArray out;
  ReadAndEdLog log;
  model->correctSingleCluster(cluster, out, &log, p ? &p->pool : nullptr);
  const double t = now() - t0;
  printf("%.3f %llu\n", t, static_cast<unsigned long long>(barcodeComparisonCount() - c0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && !strcmp(argv[1], "bam")) return runBam(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc == 6 && !strcmp(argv[1], "cluster"))
    return runCluster(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  fprintf(stderr, "usage: umi_group_tool bam PATH MODE THREADS | cluster TAGS LEN MODE THREADS\n");
  return 2;
}
