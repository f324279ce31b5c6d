// SAM header text (also what a BAM's ".hdr" side file holds), parsed into
// references and looked up.
#include <exception>
#include <string>

#include "readdata/samhandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    SamHeaderInfo info(std::string(reinterpret_cast<const char*>(data), size));
    for (int32_t i = 0; i < info.header->n_targets; ++i) info.find(info.header->target_name[i]);
  } catch (const std::exception&) {
  }
  return 0;
}
