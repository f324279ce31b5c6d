// VCF text written as BGZF with a tabix index and as plain text with an
// ".idx" (both made the way our writers make them), then read through the
// region cache: header, first record, records by window, each record's
// columns into a VariantContext and its INFO and FORMAT items walked.
#include <exception>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/fuzz_vcf.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

void readAll(const std::string& path) {
  if (path.empty()) return;
  try {
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    VCFHeader header;
    std::vector<char> buffer;
    cache.readFirstEvent(header, buffer);
    VCFHeader again;
    cache.readHeader(again);
    cache.getContigs();
    VariantContext vc;
    fuzzutil::walkCache(cache, [&](const VCFCache::Event& e) {
      VariantGetter g(&e, &header, &vc);
      VCFFieldIterator it;
      for (it.init(&e, -1); it.index >= 0; it.next()) {
      }
      for (size_t s = 0; s <= header.samples.size(); ++s)
        for (it.init(&e, static_cast<int>(s)); it.index >= 0; it.next()) {
        }
    });
    VCFCache clone(cache);
    fuzzutil::walkCache(clone, [](const VCFCache::Event&) {});
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  readAll(fuzzutil::writeIndexedVcf("in.vcf.gz", text, true));
  readAll(fuzzutil::writeIndexedVcf("in.vcf", text, false));
  return 0;
}
