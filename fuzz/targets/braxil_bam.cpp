// braxil's input detection and BAM reader: the input as given (raw BAM or
// any other bytes) and the same bytes compressed into BGZF, each read to
// its end through AutoReader, every record printed as SAM.
#include <cstring>
#include <string>

#include "base/coop.h"
#include "base/exception.h"
#include "driver/braxil/bamreader.h"
#include "driver/braxil/pipeline.h"
#include "driver/braxil/samtext.h"
#include "fuzz/fuzz_util.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

namespace {

// Prints each record of a block and gives the block back.
class Printer : public braxil::PoolStage {
 public:
  Printer(thread_coop& pool, const braxil::Header& h) : PoolStage(pool, 1 << 16, 2), header(h) {}
  void submit(braxil::Block* b) override {
    const char* p = b->data();
    const char* stop = p + b->used;
    while (p < stop) {
      size_t n = size_t(braxil::rd_u32(p)) + 4;
      if (p + n > stop) abort();
      MallocIOHandle out;
      braxil::print_sam(&out, p + 4, header);
      p += n;
    }
    free(b);
  }
  int finish() override { return 0; }
  void operator()(braxil::Block* b, size_t) override { free(b); }
  const braxil::Header& header;
};

void read_all(const std::string& path) {
  try {
    braxil::AutoReader reader(path, 1);
    // SAM input parses on pool workers; only BAM is read here, in this thread.
    if (!reader.is_bam()) return;
    thread_coop pool;
    Printer sink(pool, reader.header());
    reader.run(pool, sink);
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_all(fuzzutil::writeFile("input", data, size));
  const std::string path = fuzzutil::scratchDir() + "/input.bgzf";
  {
    BGZFHandle out(IOHandle::open(path.c_str(), "w"), 1);
    if (size) out.write(data, size);
    if (out.close() < 0) return 0;
  }
  read_all(path);
  return 0;
}
