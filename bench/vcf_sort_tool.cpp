// vcf_sort_tool: speed of the VCF sorters, for bench/vcf-sort-bench.
//
//   vcf_sort_tool sorter IN.vcf OUT.vcf.gz THREADS TMPDIR
//       sortAndMergeVcf with a pool of THREADS workers (0: none)
//   vcf_sort_tool helper IN.vcf OUT.vcf.gz WORKERS TMPDIR
//       lines dealt to WORKERS run buffers (32 MiB), then mergeVcfTempFiles
//       with 2 x WORKERS threads
//
// The contigs come from the input's contig lines. Prints "seconds".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfsort.h"
#include "readdata/vcf/vcfsorter.h"

namespace {

// Sorts one VCF by either of two routes that share the contig list, the header and a worker pool.
// The sorter route is a single call; the helper route deals lines to run buffers, gathers the runs
// they leave in temporary files and merges those. Contig order in the header defines the sort
// order. The clock covers starting and joining the pool but not reading the header.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (strcmp(argv[1], "sorter") != 0 && strcmp(argv[1], "helper") != 0)) {
    fprintf(stderr, "usage: vcf_sort_tool sorter|helper IN.vcf OUT.vcf.gz THREADS TMPDIR\n");
    return 1;
  }
  const char* in = argv[2];
  const char* out = argv[3];
  const int n = atoi(argv[4]);
  const std::string tmp = argv[5];
  VCFHeader header;
  readVcfHeaderFile(in, header);
  auto groups = header.getContigs();
  if (groups.empty()) {
    fprintf(stderr, "vcf_sort_tool: no contig lines in %s\n", in);
    return 1;
  }
  std::vector<Contig> contigs = groups.begin()->second;
  // Maps a contig name to its place in the header's first contig group, the number addLine takes
  // for sorting.
  std::map<std::string, int> index;
  for (size_t i = 0; i < contigs.size(); i++) index[contigs[i].name] = static_cast<int>(i);
  double t0 = now();
  thread_coop pool;
  // The helper route needs twice n because its merge is told to use 2 * n threads: 4 run buffers
  // go with 8 workers.
  const int workers = strcmp(argv[1], "sorter") == 0 ? n : 2 * n;
  for (int i = 0; i < workers; i++) pool.start([] {});
  if (strcmp(argv[1], "sorter") == 0) {
    sortAndMergeVcf("vcf_sort_tool", contigs, {in}, out, tmp, &header, n > 0 ? &pool : nullptr);
  } else {
    std::vector<std::unique_ptr<VcfLineRecordHelper>> helpers;
    for (int w = 0; w < n; w++) helpers.emplace_back(new VcfLineRecordHelper("vcf_sort_tool", out, tmp, 33554432));
    std::unique_ptr<IOHandle> h(IOHandle::open(in, "r"));
    char* buf = nullptr;
    size_t cap = 0;
    size_t k = 0;
    int len;
    // getline reuses and enlarges the same buffer, so a line is valid only until the next call,
    // and the buffer is freed once after the loop.
    while ((len = h->getline(&buf, &cap, '\n')) > 0) {
      if (buf[0] == '#') continue;
      char* tab = strchr(buf, '\t');
      if (!tab) continue;
      auto it = index.find(std::string(buf, static_cast<size_t>(tab - buf)));
      // Lines of contigs not in the header are left out, as are lines without a tab.
      if (it == index.end()) continue;
      // Deals in turn: with 3 helpers, kept lines go to 0, 1, 2, 0. Skipped lines do not advance
      // k. At least one helper is required; atoi stops at the tab after the position.
      helpers[k++ % helpers.size()]->addLine(it->second, atoi(tab + 1), buf, len);
    }
    free(buf);
    VcfRunTable runs;
    for (auto& hp : helpers) {
      // The helper must finish before its runs are read, so that its last lines are included.
      hp->finish();
      for (auto& [p, r] : hp->runs) runs[p].insert(runs[p].end(), r.begin(), r.end());
    }
    mergeVcfTempFiles("vcf_sort_tool", contigs, runs, out, &header, 2 * n, &pool);
    // The run files are the merge's input and can go only once it has returned.
    for (auto& kv : runs) unlink(kv.first.c_str());
  }
  pool.join();
  printf("%.4f\n", now() - t0);
  return 0;
}
