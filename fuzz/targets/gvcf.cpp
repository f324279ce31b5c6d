// gVCF input as the joint genotyper reads it: records through the region
// cache (BGZF with tabix), each sample's GT, PL and AD read, reference
// blocks (a <NON_REF> ALT) within their header contig's length parsed into
// blocks; then the "#FGQB" block lines of partial files, read (bounded by
// the same lengths) and written again.
// The input is cut in two (fuzz_util.h): the gVCF, then the block lines.
#include <cstring>
#include <map>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcall/GVCFtyper.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/fuzz_vcf.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/gqblock.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

// The contig lengths of the gVCF's header: as the writer does, a block is
// sized only when it lies within its contig.
std::map<std::string, uint32_t> g_lengths;

uint32_t lengthOf(const char* contig) {
  auto it = g_lengths.find(contig);
  return it == g_lengths.end() ? 0 : it->second;
}

void records(const std::string& text) {
  g_lengths.clear();
  const std::string path = fuzzutil::writeIndexedVcf("in.g.vcf.gz", text, true);
  if (path.empty()) return;
  try {
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    VCFHeader header;
    cache.readHeader(header);
    for (const auto& [assembly, contigs] : header.getContigs())
      for (const Contig& c : contigs) g_lengths[c.name] = c.length;
    std::vector<int> alleles, ints;
    std::string keys, values;
    fuzzutil::walkCache(cache, [&](const VCFCache::Event& e) {
      VCFFieldIterator it;
      for (size_t s = 0; s < header.samples.size() && s < 8; ++s)
        for (it.init(&e, static_cast<int>(s)); it.index >= 0; it.next()) {
          const std::string key(it.key, static_cast<size_t>(it.keyLength));
          if (key == "GT") parseGT(it.value, it.valueLength, alleles);
          else if (key == "PL" || key == "AD" || key == "MIN_DP") parseIntList(it.value, it.valueLength, ints, ',');
        }
      if (e.columnCount < 8 || strcmp(e.column(VCFCache::Event::kAlt), "<NON_REF>") != 0) return;
      keys = e.column(VCFCache::Event::kFormat);
      values = e.column(VCFCache::Event::kSamples);
      values = values.substr(0, values.find('\t'));
      GQBlock block;
      block.start = e.first();
      block.end = e.last();
      const char* tab = strchr(e.line, '\t');
      if (!tab || block.end > lengthOf(std::string(e.line, static_cast<size_t>(tab - e.line)).c_str())) return;
      parseGQBlockChecked(block, keys.c_str(), values.c_str());
    });
  } catch (const std::exception&) {
  }
}

void blockLines(const std::string& text) {
  MemoryIOHandle in(text.data(), text.size());
  std::unique_ptr<IOHandle> out(IOHandle::open((fuzzutil::scratchDir() + "/blocks.txt").c_str(), "w"));
  GQBlock block;
  char contig[256];
  try {
    for (int n = 0; n < 1000; ++n) {
      if (readGQBlock(block, &in, contig, sizeof contig, lengthOf) == 0 || contig[0] == 0) break;
      if (out) writeGQBlock(block, out.get(), contig);
    }
  } catch (const std::exception&) {
  }
  if (out) out->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [gvcf, blocks] = fuzzutil::split(data, size);
  records(gvcf);
  blockLines(blocks);
  return 0;
}
