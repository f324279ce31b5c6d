// A FASTA reference and a CRAM file over it (its ".fai" made here from the
// FASTA's lines): the CRAM opened with openReadFile against the reference,
// without index, checksums and reference digests left unchecked (the read
// options ignore_crc32 and ignore_md5) so that mutations reach the slice
// decoder, its header read and every record read in turn.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "readdata/BamHandle.h"
#include "readdata/bam.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"

namespace {

// The .fai of FASTA text: per record its name (to the first blank), base
// count, offset of its first base, and the bases and bytes of its first line.
std::string fai_of(const std::string& fa) {
  std::string out;
  size_t at = 0;
  while (at < fa.size()) {
    size_t eol = fa.find('\n', at);
    if (eol == std::string::npos) eol = fa.size();
    if (fa[at] != '>') {
      at = eol + 1;
      continue;
    }
    std::string name = fa.substr(at + 1, eol - at - 1);
    name = name.substr(0, name.find_first_of(" \t\r"));
    const size_t first = eol + 1;
    size_t bases = 0, line_bases = 0, line_bytes = 0;
    at = first;
    while (at < fa.size() && fa[at] != '>') {
      size_t e = fa.find('\n', at);
      if (e == std::string::npos) e = fa.size();
      size_t n = e - at;
      if (n && fa[e - 1] == '\r') --n;
      if (at == first) {
        line_bases = n;
        line_bytes = e - at + 1;
      }
      bases += n;
      at = e + 1;
    }
    out += name + "\t" + std::to_string(bases) + "\t" + std::to_string(first) + "\t" + std::to_string(line_bases) +
           "\t" + std::to_string(line_bytes) + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [fa, cram] = fuzzutil::split(data, size);
  const std::string ref = fuzzutil::writeFile("ref.fa", reinterpret_cast<const uint8_t*>(fa.data()), fa.size());
  const std::string fai = fai_of(fa);
  fuzzutil::writeFile("ref.fa.fai", reinterpret_cast<const uint8_t*>(fai.data()), fai.size());
  const std::string path = fuzzutil::writeFile("in.cram", reinterpret_cast<const uint8_t*>(cram.data()), cram.size());
  std::unique_ptr<FAHandle> reference;
  try {
    reference.reset(new FAHandle(ref.c_str()));
    std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), reference.get(), false));
    h->setOptions("ignore_crc32=1,ignore_md5=1");
    if (h->readHeader() == 0) {
      bam1_t* b = nullptr;
      std::unique_ptr<bam1_t*, void (*)(bam1_t**)> guard(&b, [](bam1_t** p) { bam1_free(*p); });
      for (int n = 0; n < 100000 && h->bam_read1(b) > 0; ++n) {
      }
    }
  } catch (const std::exception&) {
  }
  if (reference) CramRef::release(reference.get());
  return 0;
}
