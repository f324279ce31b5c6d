// A GTF file of gene models loaded by the gene-assignment transform against
// a small reference (chr1 of 1000 bases, chr2 of 500), for gene and exon
// lines.
#include <exception>
#include <string>

#include "fuzz/fuzz_util.h"
#include "fuzz/fuzz_vcf.h"
#include "readdata/fahandle.h"
#include "readdata/filter/AssignGene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FAHandle* reference = new FAHandle(fuzzutil::reference().c_str());
  const std::string path = fuzzutil::writeFile("genes.gtf", data, size);
  for (const char* type : {"", ",type=exon"}) {
    try {
      AssignGene genes("AssignGene");
      if (!genes.parseOptions(("gtf=" + path + type).c_str())) continue;
      genes.setup(reference);
      delete genes.clone();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
