// VariantStreamSet: the per-engine bundle of input caches and output
// writers of a variant-model algorithm. It moves every input's caches along
// with the shard steps, widened by a look-around margin, hands out the
// records of the widened window, and writes records back out, each exactly
// once (in the step where it starts), with its index entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/modeldata.h"
#include "readdata/locus.h"
#include "readdata/vcf/vcfcache.h"

class VCFHeader;
class VCFWriter;
class VariantContext;

class VariantStreamSet {
 public:
  struct Entry {
    const VCFHeader* header = nullptr;  // the input's header
    VCFCache* cache = nullptr;          // the engine's copy of the input's cache
    VCFCache* second = nullptr;         // a second cache (truth set), or null
    VCFWriter* writer = nullptr;        // the engine's output writer, or null
    double weight = 0;                  // training weight of the input
  };

  // Sets the step [begin, end) and moves every cache to the widened window
  // [begin - margin, end + margin).
  void advance(Locus begin, Locus end);
  // Appends the records of the widened window of an input (its second cache
  // when second is set); false, appending nothing, without that cache.
  bool fetch(size_t input, std::vector<const VCFCache::Event*>& out, bool second = false);
  // Writes the record when it starts inside the step; false only when the
  // output reports an error after the line.
  bool write(size_t input, const VariantContext& record);

  std::vector<Entry> entries;
  int32_t margin = 0;
  bool holdOut = false;
  Locus windowBegin = 0xFFFFFFFFu;
  Locus windowEnd = 0;

 private:
  Locus widenedBegin() const { return windowBegin > static_cast<Locus>(margin) ? windowBegin - margin : 0; }
  Locus widenedEnd() const {
    const uint64_t e = uint64_t{windowEnd} + static_cast<uint32_t>(margin);
    return e > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<Locus>(e);
  }
};

// The model data file operations, as the variant-model code reaches them:
// each passes its arguments through and returns the callee's result.
namespace VariantModelFile {
inline bool readWholeFile(const char* path, std::string& text) { return read_whole_file(path, text); }
inline bool loadModelData(const char* path, std::string& header, std::string& body) {
  return load_model_data(path, header, body);
}
inline bool saveModelData(const char* path, const std::string& header, const std::string& body) {
  return save_model_data(path, header, body);
}
}  // namespace VariantModelFile
