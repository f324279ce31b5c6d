// A BAM file and its BAI as a user's files reach the program: opened with
// openReadFile (index loaded), read through the read cache contig by
// contig, unmapped reads last.
#include <exception>
#include <list>
#include <memory>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [bam, bai] = fuzzutil::split(data, size);
  const std::string path = fuzzutil::writeFile("in.bam", reinterpret_cast<const uint8_t*>(bam.data()), bam.size());
  fuzzutil::writeFile("in.bam.bai", reinterpret_cast<const uint8_t*>(bai.data()), bai.size());
  try {
    std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), nullptr, true));
    std::vector<BAMHandle*> inputs{h.get()};
    ReadCache cache(inputs);
    std::unique_ptr<ReadCache> rc(cache.clone(nullptr));
    const ReadFileHeader* header = cache.getHeader();
    size_t contigs = header->contigs.size() < 8 ? header->contigs.size() : 8;
    for (size_t i = 0; i < contigs; ++i) {
      const Contig* c = rc->setContig(header->contigs[i].name);
      if (!c) continue;
      Locus len = c->length < 4000000 ? c->length : 4000000;
      for (Locus s = 0; s < len; s += 100000) {
        std::list<Read*> reads;
        rc->advance(s, s + 100000);
        rc->fetch(s, s + 100000, 0, reads);
      }
    }
    rc->fetchNoCoor(1000);
  } catch (const std::exception&) {
  }
  return 0;
}
