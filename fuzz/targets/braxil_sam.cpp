// braxil's SAM reader over SAM text: the header, then the body in text
// blocks parsed on pool workers, the records grouped by name and handed on
// in blocks. Text blocks are small here, so that lines longer than a block
// and a last line without its newline are reached while earlier blocks are
// still being parsed. A bad record ends a braxil run on the worker that
// parses it (the record parser has a target of its own): texts whose
// complete lines do not all parse are left out.
#include <cstring>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/exception.h"
#include "driver/braxil/pipeline.h"
#include "driver/braxil/samreader.h"
#include "readdata/filehandle.h"

namespace {

// Whether every complete body line parses as a record.
bool records_parse(const braxil::SamReader& reader, const std::string& text) {
  std::vector<char> buf(1 << 16);
  bool body = false;  // header lines come first; after them every line is a record
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return true;  // the reader judges the last line
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!body && !line.empty() && line[0] == '@') continue;
    body = true;
    int r;
    while ((r = reader.parse_record(line.c_str(), line.size() + 1, buf.data(), buf.size())) == 0) {
      if (buf.size() > (size_t(1) << 26)) return false;
      buf.resize(buf.size() * 2);
    }
    if (r < 0) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static braxil::WorkerPool* workers = new braxil::WorkerPool(3);
  thread_coop& pool = workers->pool();
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    braxil::SamReader reader("input.sam", 2, new MemoryIOHandle(text.data(), text.size()), 1 << 16);
    if (!records_parse(reader, text)) return 0;
    braxil::NullWriter sink(pool, 1 << 18, 4);
    // Run on this thread, so that the reader's failure comes back here (a
    // pool task's failure ends the process).
    reader.run(pool, sink);
  } catch (const Exception&) {
  }
  return 0;
}
