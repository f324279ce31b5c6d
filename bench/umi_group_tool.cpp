// UMI grouping throughput, for bench/umi-group-bench.
//
//   umi_group_tool bam PATH MODE THREADS
//     groups a coordinate-sorted, indexed BAM of single reads (tag RX), one
//     cluster per (contig, strand, unclipped 5' position) as the test
//     harness makes them: the contigs are cut into shards that THREADS
//     workers fetch through the index and correct; prints
//     "seconds groups comparisons cpu-seconds" (the clusters do not depend
//     on THREADS).
//   umi_group_tool cluster TAGS LEN MODE THREADS
//     corrects one cluster of TAGS distinct random LEN-base tags (a quarter
//     of them families with one-error singletons) twice and times the
//     second (UMI_GROUP_TOOL_COLD: the first), with a pool of THREADS
//     workers; prints "seconds comparisons cpu-seconds caller-cpu-seconds"
//     (the last: the calling thread's, which runs no pool task, so with a
//     pool its serial share) and, with UMI_GROUP_TOOL_DIGEST set, a digest
//     of the clusters and records.
//   umi_group_tool turns TAGS LEN MODE THREADS ROUNDS
//     the same cluster corrected in turn without a pool and with a pool of
//     THREADS workers, ROUNDS times each after one untimed correction of
//     each (both under the same load, minute by minute); prints "best-1
//     median-1 best-N median-N cpu-1 cpu-N comparisons" (seconds; the CPU
//     seconds of the best runs).
// MODE is the model's mode (maxDist 1, Hamming).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/BamHandle.h"
#include "tests/algo/umi/umi_group_harness.h"

namespace {

struct Pool {
  thread_coop pool;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) pool.start([] {});
  }
  ~Pool() { pool.join(); }
};

// CPU time of the whole process (every thread), or of the calling thread.
double cpuNow(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One shard: the reads whose cluster position (unclipped 5' end) lies in
// [beg, end) of contig tid, fetched from [beg - kMargin, end + kMargin).
struct Shard {
  int tid = 0;
  int64_t beg = 0, end = 0;
  size_t groups = 0;
  int64_t owned = 0;   // reads starting inside the shard
  int64_t placed = 0;  // reads clustered by the shard
  int64_t far = 0;     // reads whose cluster position lies kMargin or more from their start
};
constexpr int64_t kMargin = 1000;

// A read whose record buffer is kept for the next record (a worker's reads
// serve shard after shard without allocating).
struct RecycledRead : BAMRead {
  using BAMRead::BAMRead;
  void reuse(const bam1_t* b) { assign(b, nullptr, 0); }
};

// The reads of one worker: the first `used` are the current shard's.
struct ReadStore {
  std::deque<RecycledRead> reads;
  size_t used = 0;
  Read& take(const bam1_t* b) {
    if (used < reads.size())
      reads[used].reuse(b);
    else
      reads.emplace_back(b, nullptr, 0);
    return reads[used++];
  }
};

void runShard(BAMHandle::FetchState& fs, const BarcodeECCModelBase& model, ReadStore& store, Shard& s) {
  store.used = 0;
  std::map<std::pair<int, int64_t>, std::vector<Read*>> clusters;
  auto last = clusters.end();
  const int64_t from = std::max<int64_t>(0, s.beg - kMargin);
  fs.fetch(s.tid, static_cast<int>(from), static_cast<int>(s.end + kMargin), static_cast<int>(from));
  for (; fs.cur; fs.next()) {
    const bam1_t* b = fs.cur;
    if (b->core.tid != s.tid || b->core.pos >= s.end + kMargin) break;
    Read& r = store.take(b);
    const int64_t key = unclipped_position(r, true);
    if (b->core.pos >= s.beg && b->core.pos < s.end) {
      ++s.owned;
      s.far += key - b->core.pos >= kMargin || b->core.pos - key >= kMargin;
    }
    if (key < s.beg || key >= s.end) {
      --store.used;
      continue;
    }
    ++s.placed;
    // Sorted input: a read mostly joins the cluster of the read before.
    const std::pair<int, int64_t> k{(r.flag & 0x10) ? 1 : 0, key};
    if (last == clusters.end() || last->first != k) last = clusters.try_emplace(k).first;
    last->second.push_back(&r);
  }
  SingleReadClusterArray out;
  ReadAndEdLog log;
  for (auto& [key, members] : clusters) {
    SingleReadCluster c;
    c.reads = std::move(members);
    out.clear();
    log.clear();
    if (c.reads.size() >= 2)
      model.correctSingleCluster(c, out, &log, nullptr);
    else
      out.push_back(std::move(c));
    s.groups += out.size();
  }
}

// Groups a coordinate-sorted, indexed BAM of single reads: the contigs cut
// into shards (the way the driver shards a run), every thread fetching
// and correcting shards of its own; the same clusters for any thread count.
int runBam(const char* path, int mode, int threads) {
  const double t0 = now(), c0 = cpuNow();
  std::unique_ptr<BAMHandle> h(openReadFile(path, nullptr, true));
  if (!h || h->readHeader() < 0 || !h->getIndex()) {
    fprintf(stderr, "cannot read %s with its index\n", path);
    return 1;
  }
  auto model = createBarcodeModel("RX", 1, 0, mode, false);
  {
    // The strand-suffix state from the first tagged read.
    std::unique_ptr<BAMHandle> first(h->clone());
    std::unique_ptr<BAMHandle::FetchState> fs(first->newFetchState());
    const bam_header_t* hdr = h->getHeader();
    for (int tid = 0; tid < hdr->n_targets && model->suffixState.load() < 0; ++tid) {
      fs->fetch(tid, 0, static_cast<int>(hdr->target_len[tid]), 0);
      for (int k = 0; fs->cur && k < 1000 && model->suffixState.load() < 0; ++k, fs->next()) {
        BAMRead r(fs->cur, nullptr, 0);
        model->checkTagSuffix({&r}, "Dedup");
      }
    }
  }
  const bam_header_t* hdr = h->getHeader();
  std::vector<Shard> shards;
  // 100 kb: every fetch decodes the reads from the index window before its
  // margin again (with 25 kb shards a quarter of the decoding, a third more
  // CPU in all), and 60 shards still keep 8 workers busy to the end.
  const int64_t size = 100000;
  for (int tid = 0; tid < hdr->n_targets; ++tid)
    for (int64_t b = 0; b < static_cast<int64_t>(hdr->target_len[tid]); b += size) {
      Shard& s = shards.emplace_back();
      s.tid = tid;
      s.beg = b;
      s.end = std::min<int64_t>(b + size, hdr->target_len[tid]);
    }
  std::atomic<size_t> nextShard{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    try {
      std::unique_ptr<BAMHandle> mine(h->clone());
      std::unique_ptr<BAMHandle::FetchState> fs(mine->newFetchState());
      ReadStore store;
      for (size_t i; (i = nextShard.fetch_add(1)) < shards.size();) runShard(*fs, *model, store, shards[i]);
    } catch (const std::exception& e) {
      fprintf(stderr, "%s\n", e.what());
      failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  size_t total = 0;
  int64_t owned = 0, placed = 0, far = 0;
  for (const Shard& s : shards) {
    total += s.groups;
    owned += s.owned;
    placed += s.placed;
    far += s.far;
  }
  if (failed || far || owned != placed) {
    fprintf(stderr, "sharding lost reads: %lld starting, %lld clustered, %lld too far\n",
            static_cast<long long>(owned), static_cast<long long>(placed), static_cast<long long>(far));
    return 1;
  }
  printf("%.3f %zu %llu %.3f\n", now() - t0, total, static_cast<unsigned long long>(barcodeComparisonCount()),
         cpuNow() - c0);
  return 0;
}

// The best and the median of some seconds.
std::pair<double, double> bestAndMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

int runCluster(int tags, int len, int mode, int threads, int turns = 0) {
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
  if (turns > 0) {
    thread_coop* pools[2] = {nullptr, p ? &p->pool : nullptr};
    std::vector<double> secs[2], cpu[2];
    uint64_t comps = 0;
    for (int round = -1; round < turns; ++round)
      for (int k = 0; k < 2; ++k) {
        SingleReadClusterArray out;
        ReadAndEdLog log;
        const uint64_t c0 = barcodeComparisonCount();
        const double t0 = now(), cpu0 = cpuNow();
        model->correctSingleCluster(cluster, out, &log, pools[k]);
        if (round < 0) continue;
        secs[k].push_back(now() - t0);
        cpu[k].push_back(cpuNow() - cpu0);
        comps = barcodeComparisonCount() - c0;
      }
    const auto [best1, median1] = bestAndMedian(secs[0]);
    const auto [bestN, medianN] = bestAndMedian(secs[1]);
    auto cpuOfBest = [&](int k, double best) {
      return cpu[k][static_cast<size_t>(std::find(secs[k].begin(), secs[k].end(), best) - secs[k].begin())];
    };
    printf("%.4f %.4f %.4f %.4f %.4f %.4f %llu\n", best1, median1, bestN, medianN, cpuOfBest(0, best1),
           cpuOfBest(1, bestN), static_cast<unsigned long long>(comps));
    return 0;
  }
  // The timed correction is the second of two: the first leaves the
  // allocator holding the memory of one correction, as it holds it after
  // the driver's first clusters, so the timed run does not fault in fresh
  // pages (a few thousand, all on the calling thread).
  // UMI_GROUP_TOOL_COLD times the first instead.
  if (!getenv("UMI_GROUP_TOOL_COLD")) {
    SingleReadClusterArray out;
    ReadAndEdLog log;
    model->correctSingleCluster(cluster, out, &log, p ? &p->pool : nullptr);
  }
  const uint64_t c0 = barcodeComparisonCount();
  const double t0 = now(), cpu0 = cpuNow(), own0 = cpuNow(CLOCK_THREAD_CPUTIME_ID);
  SingleReadClusterArray out;
  ReadAndEdLog log;
  model->correctSingleCluster(cluster, out, &log, p ? &p->pool : nullptr);
  const double t = now() - t0;
  printf("%.4f %llu %.4f %.4f", t, static_cast<unsigned long long>(barcodeComparisonCount() - c0), cpuNow() - cpu0,
         cpuNow(CLOCK_THREAD_CPUTIME_ID) - own0);
  if (getenv("UMI_GROUP_TOOL_DIGEST")) {
    // FNV-1a over the clusters (UMI text, member names) and the merge
    // records, in order: equal digests, equal results.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const std::string& s) {
      for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
      h = (h ^ 0xff) * 1099511628211ull;
    };
    for (const auto& c : out) {
      mix(c.text);
      for (const Read* r : c.reads) mix(r->name);
    }
    for (const auto& e : log)
      mix(std::string(e.read->name) + " " + std::to_string(e.ed) + " " + std::to_string(e.fromCount) + " " +
          std::to_string(e.toCount) + " " + std::to_string(e.fromMinEd) + " " + std::to_string(e.fromNumAtMinEd));
    printf(" %016llx", static_cast<unsigned long long>(h));
  }
  printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && !strcmp(argv[1], "bam")) return runBam(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (argc == 6 && !strcmp(argv[1], "cluster"))
    return runCluster(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  if (argc == 7 && !strcmp(argv[1], "turns") && atoi(argv[6]) > 0)
    return runCluster(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
  fprintf(stderr,
          "usage: umi_group_tool bam PATH MODE THREADS | cluster TAGS LEN MODE THREADS | turns TAGS LEN MODE "
          "THREADS ROUNDS\n");
  return 2;
}
