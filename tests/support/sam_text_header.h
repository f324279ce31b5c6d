// A read-file header made from SAM header text, as the haplotype BAM
// writer takes it (the merged ReadFileHeader of one input).
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "readdata/ReadFileHeader.h"
#include "readdata/bamimpl.h"
#include "readdata/samhandle.h"

namespace testutil {

struct SamTextHeader {
  std::unique_ptr<BAMHandle> handle;
  bam_header_t* h = nullptr;
  std::unique_ptr<ReadFileHeader> merged;
  explicit SamTextHeader(const char* text) {
    SamHeaderInfo info(text);
    h = bam_header_dup(info.header);
    try {
      handle.reset(new BAMImpl("in.bam"));
      handle->setHeader(h);
      std::vector<BAMHandle*> v{handle.get()};
      merged.reset(new ReadFileHeader(v, nullptr, 1));
    } catch (...) {
      release();
      throw;
    }
  }
  ~SamTextHeader() { release(); }
  SamTextHeader(const SamTextHeader&) = delete;
  SamTextHeader& operator=(const SamTextHeader&) = delete;

 private:
  void release() {
    merged.reset();
    handle.reset();
    bam_header_free(h);
    free(h);
    h = nullptr;
  }
};

}  // namespace testutil
