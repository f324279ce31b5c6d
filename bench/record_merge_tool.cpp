// record_merge_tool: the record merge of the second hybrid stage on its own.
// Writes N seeded random AltAlign records through W part writers (each in
// its own thread, byte threshold T), then merges every chunk back in record
// order with G producer groups, checking the order. The records are also
// written whole to RAW for a NumPy sort beside it.
//
//   record_merge_tool DIR N W T G RAW
//
// Prints "write_s", "merge_s", "records", "rss_before_mib" and
// "rss_peak_mib" (resident memory before the merge and its peak after).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/HapCutAltMap/AltAlign.h"
#include "algo/vcall/HapCutAltMap/RecordStream.h"

namespace {

long rssKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return atol(line.c_str() + n + 1);
  return 0;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: record_merge_tool DIR N W T G RAW\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long n = atol(argv[2]);
  const int w = atoi(argv[3]);
  const long t = atol(argv[4]);
  const int g = atoi(argv[5]);
  FILE* raw = fopen(argv[6], "wb");
  if (!raw) {
    perror(argv[6]);
    return 1;
  }
  // The records of each writer, made by its own seeded generator and also
  // appended to RAW (after the writers, in writer order).
  auto make = [&](int k, std::vector<AltAlign>* keep, RecordPartWriter* writer) {
    std::mt19937_64 rng(uint64_t(k) * 7919 + 1);
    const long count = n / w + (k < n % w ? 1 : 0);
    for (long i = 0; i < count; ++i) {
      AltAlign a;
      a.tid = int32_t(rng() % 24);
      a.rs = uint32_t(rng() % 200000000);
      a.re = a.rs + 150 + uint32_t(rng() % 1000);
      a.hid = int32_t(rng() % 100000);
      a.hs = uint32_t(rng() % 5000);
      a.he = a.hs + 150;
      a.reverse = uint8_t(rng() & 1);
      if (writer) writer->add(a);
      if (keep) keep->push_back(a);
    }
  };
  RecordPartWriter::ChunkIndex index;
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<RecordPartWriter>> writers;
    for (int k = 0; k < w; ++k)
      writers.push_back(std::make_unique<RecordPartWriter>("record_merge_tool", "bench.aa", dir, t));
    std::vector<std::thread> threads;
    for (int k = 0; k < w; ++k)
      threads.emplace_back([&, k]() {
        make(k, nullptr, writers[size_t(k)].get());
        writers[size_t(k)]->finish();
      });
    for (auto& th : threads) th.join();
    for (auto& wr : writers)
      for (const auto& [path, list] : wr->chunks()) index[path] = list;
  }
  const double writeSeconds = since(t0);
  for (int k = 0; k < w; ++k) {
    std::vector<AltAlign> v;
    make(k, &v, nullptr);
    fwrite(v.data(), sizeof(AltAlign), v.size(), raw);
  }
  fclose(raw);
  size_t chunks = 0;
  for (const auto& [path, list] : index) chunks += list.size();
  // Resets the peak resident size (VmHWM) to the current one.
  if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", f);
    fclose(f);
  }
  const long before = rssKib("VmRSS:");
  const auto t1 = std::chrono::steady_clock::now();
  long records = 0, disorder = 0;
  {
    RecordFileMergerStream<AltAlign> merger("record_merge_tool", nullptr, index, g);
    AltAlign a, prev;
    AltAlign* p = &a;
    while (merger.next(&p)) {
      if (records > 0 && a < prev) ++disorder;
      prev = a;
      ++records;
    }
  }
  const double mergeSeconds = since(t1);
  const long peak = rssKib("VmHWM:");
  for (const auto& [path, list] : index) unlink(path.c_str());
  printf("records %ld\nchunks %zu\nwrite_s %.3f\nmerge_s %.3f\nrss_before_mib %.1f\nrss_peak_mib %.1f\ndisorder %ld\n",
         records, chunks, writeSeconds, mergeSeconds, before / 1024.0, peak / 1024.0, disorder);
  return records == n && disorder == 0 ? 0 : 1;
}
