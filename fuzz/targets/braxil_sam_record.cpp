// SAM body lines turned into BAM records by braxil's record parser, each
// parse retried with more room until it fits, then printed back as SAM.
#include <cstring>
#include <string>
#include <vector>

#include "driver/braxil/bamreader.h"
#include "driver/braxil/samreader.h"
#include "driver/braxil/samtext.h"
#include "readdata/filehandle.h"

namespace {
const char kHeader[] = "@SQ\tSN:c1\tLN:1000\n@SQ\tSN:c2\tLN:2000\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static braxil::SamReader* reader = new braxil::SamReader("fuzz", 1, new MemoryIOHandle(kHeader, strlen(kHeader)));
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<char> buf(64);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    int r;
    while ((r = reader->parse_record(line.c_str(), line.size() + 1, buf.data(), buf.size())) == 0) {
      if (buf.size() > (size_t(1) << 26)) abort();  // a 0 result must never depend on the text alone
      buf.resize(buf.size() * 2);
    }
    if (r < 0) continue;
    const char* body = buf.data() + 4;
    if (!braxil::bam_record_sane(body, braxil::rd_u32(buf.data()))) abort();
    MallocIOHandle out;
    braxil::print_sam(&out, body, reader->header());
  }
  return 0;
}
