// A .crai index: loaded into its tree, queried and cut into region chunks,
// and converted into a BAI.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_structs.h"

// Feeds one index file to two independent readers: the in-memory tree, queried only if it loads,
// and the BAI conversion, which reads the file again by path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string crai = fuzzutil::writeFile("x.cram.crai", data, size);
  // Drops the five characters of ".crai", so "x.cram.crai" gives "x.cram".
  const std::string cram = crai.substr(0, crai.size() - 5);
  crai_table t;
  if (cram_index_load(&t, cram.c_str()) == 0) {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    // Without the cast, -1 would compare as a huge unsigned value and the loop would never run.
    for (int ref = -1; ref < static_cast<int>(t.refs.size()) && ref < 64; ++ref)
      for (int64_t pos : {0L, 1000L, 100000L, 10000000L}) {
        const crai_node* first = cram_index_query(&t, ref, pos + 1);
        crai_query_chunks(&t, ref, pos, pos + 5000, first, chunks);
      }
  }
  cram_index_free(&t);
  try {
    crai_to_bai(crai.c_str(), (fuzzutil::scratchDir() + "/x.bai").c_str(), 8);
  } catch (const std::exception&) {
  }
  return 0;
}
