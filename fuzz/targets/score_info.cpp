// A score-info file of duplicate marking (VCF lines whose INFO holds a
// read end's numbers, CIGAR and name), written as BGZF with its tabix index
// and read the way duplicate marking reads it: per window of the region
// cache, the events parsed into mate records.
#include <exception>
#include <string>
#include <vector>

#include "algo/dedup/ScoreInfo.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/fuzz_vcf.h"
#include "readdata/vcf/vcfcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzzutil::writeIndexedVcf("score.vcf.gz", text, true);
  if (path.empty()) return 0;
  try {
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    MateInfoByVcf infos;
    std::vector<const VCFCache::Event*> events;
    for (const Contig& c : std::vector<Contig>(cache.index->contigs())) {
      cache.setContig(c.name);
      cache.advance(0, 0xFFFFFFF0u);
      events.clear();
      cache.fetch(0, 0xFFFFFFF0u, events);
      try {
        infos.load(events, nullptr);
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
