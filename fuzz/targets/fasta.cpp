// A FASTA reference and its ".fai" index: contigs listed, and bases read
// from the start, the middle and across the end of each.
#include <exception>
#include <map>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/fahandle.h"
#include "readdata/locus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [fa, fai] = fuzzutil::split(data, size);
  const std::string path = fuzzutil::writeFile("ref.fa", reinterpret_cast<const uint8_t*>(fa.data()), fa.size());
  fuzzutil::writeFile("ref.fa.fai", reinterpret_cast<const uint8_t*>(fai.data()), fai.size());
  try {
    FAHandle ref(path.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ref.getContigs(contigs, byName);
    char buf[256];
    for (size_t i = 0; i < contigs.size() && i < 16; ++i) {
      Locus len = contigs[i].length;
      ref.getSequence(contigs[i].name, 0, len < 200 ? len : 200, buf);
      if (len > 300) ref.getSequence(contigs[i].name, len / 2, len / 2 + 100, buf);
      ref.getSequence(contigs[i].name, len > 50 ? len - 50 : 0, len + 50, buf);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
