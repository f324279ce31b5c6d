// A target list of the read-depth copy-number algorithms (BED or Picard
// list) prepared against a small reference: padded and split at the
// defaults, without padding, at the smallest split and by midpoint cuts.
#include <exception>
#include <string>
#include <vector>

#include "algo/cnv/TargetList.h"
#include "fuzz/fuzz_util.h"
#include "readdata/interval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzutil::writeFile("targets.bed", data, size);
  // Contigs of the sizes a genome has, so that a line may span billions of
  // bases within its contig.
  static const std::vector<Contig> reference = {Contig{"chr1", 0, 248956422}, Contig{"chr2", 0, 4000000000u},
                                                Contig{"c1", 0, 10000}};
  struct Setting {
    int32_t padding, split;
  };
  for (const Setting s : {Setting{250, 500}, Setting{0, 10}, Setting{0, -1}, Setting{250, -1}}) {
    try {
      IntervalList list;
      if (!list.open(path.c_str())) return 0;
      cnv::TargetMap out;
      cnv::prepareTargetList(list, s.padding, s.split, out, &reference, "CNV");
    } catch (const std::exception&) {
    }
  }
  return 0;
}
