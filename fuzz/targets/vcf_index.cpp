// A VCF index loaded for a data file and queried, then saved and loaded
// again: the first byte picks the kind (0 tabix ".tbi", 1 CSI ".csi", else
// the ".idx" of plain files), the rest is the index file. The data file
// beside it has 4096 bytes.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"

namespace {

void queryAll(GenomeIndex& index) {
  std::vector<Contig> contigs = index.contigs();
  for (size_t i = 0; i < contigs.size() && i < 64; ++i) {
    GenomeIndex::ContigIndex* ci = index.getContigIndex(contigs[i].name);
    if (!ci) continue;
    for (uint32_t begin : {0u, 1u, 16383u, 16384u, 1000000u, 0x7FFFFFFEu, 0xFFFFFFF0u}) {
      GenomeIndex::ChunkList chunks;
      ci->query(begin, begin + 1, chunks);
      ci->query(begin, begin + 100000, chunks);
    }
    index.releaseContigIndex(ci);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] % 3;
  const std::string dir = fuzzutil::scratchDir();
  const std::string dataPath = dir + (kind == 2 ? "/d.vcf" : "/d.vcf.gz");
  static const std::string filler(4096, 'x');
  GenomeIndex::removeFiles(dataPath.c_str());
  fuzzutil::writeFile(kind == 2 ? "d.vcf" : "d.vcf.gz", reinterpret_cast<const uint8_t*>(filler.data()), filler.size());
  const char* suffix = kind == 0 ? ".tbi" : kind == 1 ? ".csi" : ".idx";
  fuzzutil::writeFile(std::string(kind == 2 ? "d.vcf" : "d.vcf.gz") + suffix, data + 1, size - 1);
  try {
    for (int round = 0; round < 2; ++round) {
      std::unique_ptr<GenomeIndex> index;
      if (kind == 2)
        index.reset(new LinearIndex(GenomeIndex::Param()));
      else
        index.reset(new Tabix(GenomeIndex::Param()));
      if (!index->load(dataPath.c_str())) break;
      queryAll(*index);
      if (round == 0 && !index->save(dataPath.c_str())) break;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
