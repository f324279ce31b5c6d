// Region queries through our genome index, for the index benchmark.
//
//   index_query_tool DATA REGIONS.bed [ondemand]
//     loads the index of DATA (TBI, CSI or .idx), then for every BED line
//     (contig, 0-based begin, end) prints the record lines that overlap the
//     region, in file order, the way `tabix DATA REGION` does. Standard error
//     gets "load <seconds>" and "query <seconds>".
//   index_query_tool DATA load [ondemand]
//     only loads the index: "load <seconds> contigs <n> records <n>".
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/iohandle.h"
#include "readdata/vcf/GenomeIndex.h"

static double now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

// Start and end of a VCF line (tabix's rule: INFO END when after POS - 1).
static void span(const char* line, size_t n, uint32_t* s, uint32_t* e) {
  const char* p = static_cast<const char*>(memchr(line, '\t', n)) + 1;
  uint32_t pos = static_cast<uint32_t>(strtoul(p, nullptr, 10));
  *s = pos - 1;
  const char* f = p;
  for (int i = 0; i < 2; ++i) f = static_cast<const char*>(memchr(f, '\t', line + n - f)) + 1;  // REF
  const char* refEnd = static_cast<const char*>(memchr(f, '\t', line + n - f));
  *e = *s + static_cast<uint32_t>(refEnd - f);
  const char* info = refEnd;
  for (int i = 0; i < 4 && info; ++i) {
    info = static_cast<const char*>(memchr(info + 1, '\t', line + n - info - 1));
  }
  if (!info) return;
  ++info;
  const char* infoEnd = static_cast<const char*>(memchr(info, '\t', line + n - info));
  if (!infoEnd) infoEnd = line + n;
  const char* q = info;
  while (q < infoEnd) {
    if ((q == info || q[-1] == ';') && infoEnd - q > 4 && memcmp(q, "END=", 4) == 0) {
      long long end = strtoll(q + 4, nullptr, 10);
      if (end > *s) *e = static_cast<uint32_t>(end);
      return;
    }
    const char* semi = static_cast<const char*>(memchr(q, ';', infoEnd - q));
    q = semi ? semi + 1 : infoEnd;
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s DATA REGIONS.bed|load [ondemand]\n", argv[0]);
    return 1;
  }
  GenomeIndex::Param param;
  param.onDemand = argc > 3 && strcmp(argv[3], "ondemand") == 0;
  double t0 = now();
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(argv[1], param));
  if (!idx->load(argv[1])) return 1;
  double t1 = now();
  if (strcmp(argv[2], "load") == 0) {
    fprintf(stderr, "load %.4f contigs %zu records %u\n", t1 - t0, idx->contigs().size(), idx->recordCount);
    return 0;
  }
  FILE* bed = fopen(argv[2], "r");
  if (!bed) {
    perror(argv[2]);
    return 1;
  }
  std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(argv[1], "r"));
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  static char outbuf[1 << 20];
  setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  char name[256];
  unsigned long beg, end;
  GenomeIndex::ChunkList chunks;
  char* line = nullptr;
  size_t cap = 0;
  while (fscanf(bed, "%255s %lu %lu", name, &beg, &end) == 3) {
    GenomeIndex::ContigIndex* ci = idx->getContigIndex(name);
    if (!ci) continue;
    chunks.clear();
    ci->query(static_cast<uint32_t>(beg), static_cast<uint32_t>(end), chunks);
    idx->releaseContigIndex(ci);
    const size_t nameLen = strlen(name);
    for (const auto& [from, to] : chunks) {
      if (in->seek(from, SEEK_SET) < 0) return 2;
      while (in->seek(0, SEEK_CUR) < to) {
        int n = in->getline(&line, &cap, '\n');
        if (n <= 0) break;
        if (line[0] == '#') continue;
        if (static_cast<size_t>(n) <= nameLen || memcmp(line, name, nameLen) != 0 || line[nameLen] != '\t') break;
        uint32_t s, e;
        span(line, static_cast<size_t>(n), &s, &e);
        if (s >= end) break;
        if (e > beg) fwrite(line, 1, static_cast<size_t>(n), stdout);
      }
    }
  }
  fflush(stdout);
  free(line);
  fclose(bed);
  fprintf(stderr, "load %.4f\nquery %.4f\n", t1 - t0, now() - t1);
  return 0;
}
