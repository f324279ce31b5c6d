// Chunk merge into CRAM, for the encode benchmark.
//
//   cram_chunkmerge_tool REF.fa OUT.cram THREADS IN.bam...
//
// Merges the coordinate-sorted BAM files IN (whole files, the header of the
// first one written) by coordinate into OUT with merge_chunkfiles in format
// "cram" on a pool of THREADS workers, with the index that
// CRAM_INDEX_OUTPUT_FORMAT asks for. The inputs are kept. Prints the number
// of records written.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamChunkImpl.h"
#include "readdata/BamHandle.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: cram_chunkmerge_tool REF.fa OUT.cram THREADS IN.bam...\n");
    return 2;
  }
  const std::string ref = argv[1], out = argv[2];
  const int threads = atoi(argv[3]);
  try {
    std::unique_ptr<BAMHandle> first(openReadFile(argv[4], nullptr, false));
    if (!first || first->readHeader() < 0) {
      fprintf(stderr, "cannot read the header of %s\n", argv[4]);
      return 1;
    }
    std::vector<MultiChunkFileInfo> chunks;
    for (int i = 4; i < argc; ++i) {
      std::unique_ptr<BAMHandle> h(openReadFile(argv[i], nullptr, false));
      if (!h || h->readHeader() < 0) {
        fprintf(stderr, "cannot read the header of %s\n", argv[i]);
        return 1;
      }
      chunks.push_back({argv[i], {static_cast<unsigned long>(h->tell()), kChunkToEnd}});
    }
    const int64_t n = merge_chunkfiles(ref, chunks, out, first->header, {}, "cram", threads, false);
    printf("records %lld\n", static_cast<long long>(n));
  } catch (const std::exception& e) {
    fprintf(stderr, "merge failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
