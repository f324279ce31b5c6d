// Shared by the cram and cram_raw targets: a CRAM file and its .crai as a
// user's files reach the program, opened with openReadFile against a fixed
// small reference, read whole and by three regions through the read cache.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"

inline void cram_fuzz_reads(const std::string& cram, const std::string& crai) {
  const std::string path =
      fuzzutil::writeFile("in.cram", reinterpret_cast<const uint8_t*>(cram.data()), cram.size());
  fuzzutil::writeFile("in.cram.crai", reinterpret_cast<const uint8_t*>(crai.data()), crai.size());
  static FAHandle* reference = new FAHandle("/usr/share/htslib-test/test/ce.fa");
  try {
    {
      // The whole file in order.
      std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), reference, false));
      if (h->readHeader() == 0) {
        bam1_t* b = nullptr;
        std::unique_ptr<bam1_t*, void (*)(bam1_t**)> guard(&b, [](bam1_t** p) { bam1_free(*p); });
        for (int n = 0; n < 100000 && h->bam_read1(b) > 0; ++n) {
        }
      }
    }
    std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), reference, true));
    std::vector<BAMHandle*> inputs{h.get()};
    ReadCache cache(inputs);
    std::unique_ptr<ReadCache> rc(cache.clone(reference));
    const ReadFileHeader* header = cache.getHeader();
    for (size_t i = 0; i < header->contigs.size() && i < 3; ++i) {
      const Contig* c = rc->setContig(header->contigs[i].name);
      if (!c) continue;
      const Locus len = c->length < 2000000 ? c->length : 2000000;
      const Locus s = len / 3, e = s + 50000 < len ? s + 50000 : len;
      std::list<Read*> reads;
      rc->advance(s, e);
      rc->fetch(s, e, 0, reads);
    }
    rc->fetchNoCoor(1000);
  } catch (const std::exception&) {
  }
}
