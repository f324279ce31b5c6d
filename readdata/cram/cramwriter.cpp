// CRAM writer interfaces; the codec is not part of this build, so opening a
// CRAM output throws.

#include "readdata/cram/cramwriter.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "readdata/BamIndex.h"
#include "readdata/BamIndexHelper.h"
#include "readdata/cram/cram_io.h"
#include "readdata/fahandle.h"

namespace {

constexpr const char* kNotBuilt = "CRAM support not built";

[[noreturn]] void throw_not_built(const std::string& path) {
  throw RuntimeError(err_msg("Failed to open cram file %s: %s\n", path.c_str(), kNotBuilt));
}

// Takes a base-10 number option out of the map; def when absent.
int64_t take_number(WriterOptions& options, const char* key, int64_t def) {
  auto it = options.find(key);
  if (it == options.end()) return def;
  int64_t v = strtoll(it->second.c_str(), nullptr, 10);
  options.erase(it);
  return v;
}

}  // namespace

struct CramEncoded {};

// ---------------------------------------------------------------------------
// CramData

CramData::~CramData() { clear(); }

void CramData::clear() {
  for (CramEncoded* e : queue) delete e;
  queue.clear();
}

// ---------------------------------------------------------------------------
// CramIndexHelper

CramIndexFormat cram_index_output_format(const char* value) {
  CramIndexFormat f;
  if (!value || !strcasecmp(value, "BOTH")) return f;
  if (!strcasecmp(value, "CRAI")) {
    f.bai = false;
  } else if (!strcasecmp(value, "BAI")) {
    f.crai = false;
  } else if (!strcasecmp(value, "NONE")) {
    f.crai = f.bai = false;
  } else {
    throw InvalidArgument(err_msg("Unknown env %s val %s\n", "CRAM_INDEX_OUTPUT_FORMAT", value));
  }
  return f;
}

namespace {

const CramIndexFormat& env_index_format() {
  static const CramIndexFormat f = cram_index_output_format(std::getenv("CRAM_INDEX_OUTPUT_FORMAT"));
  return f;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

CramIndexHelper::CramIndexHelper(const std::string& cramPath, int32_t refs, const char* indexName)
    : path(cramPath), nRef(refs) {
  if (indexName) {
    const std::string name = indexName;
    if (ends_with(name, ".bai")) {
      baiPath = name;
    } else if (ends_with(name, ".crai")) {
      craiPath = name;
    } else if (!name.empty()) {
      throw InvalidArgument(err_msg("Invalid cram index file name %s\n", indexName));
    }
  } else {
    const CramIndexFormat& f = env_index_format();
    if (f.crai) craiPath = path + ".crai";
    if (f.bai) baiPath = path + ".bai";
  }
  if (!craiPath.empty()) {
    errno = 0;
    crai_ = iohc_open_gzip(craiPath.c_str(), "wb");
    if (!crai_)
      throw RuntimeError(err_msg("Failed to open file %s, %s\n", craiPath.c_str(),
                                 errno ? std::strerror(errno) : " Out of memory"));
  }
  if (!baiPath.empty()) {
    bai_ = new BamIndex(baiPath.c_str(), nRef);
    baiBuilder_ = new BamIndexHelper(bai_, 0, false);
  }
}

CramIndexHelper::~CramIndexHelper() {
  if (crai_) iohc_close(crai_);
  delete baiBuilder_;
  delete bai_;
}

void CramIndexHelper::merge(const BamIndexBaseHelper&, int32_t, uint64_t, int) {
  throw RuntimeError("CramIndexHelper::merge_one not implemented");
}

void CramIndexHelper::mergeAll(const BamIndexBaseHelper&, uint64_t) {
  throw RuntimeError("CramIndexHelper::merge not implemented");
}

int CramIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t, uint64_t offset, const char*) {
  addEntry({tid, static_cast<int64_t>(beg), static_cast<int64_t>(end - beg), static_cast<int64_t>(offset >> 16), 0, 0});
  return 0;
}

void CramIndexHelper::addEntry(const CraiEntry& e) {
  entries.push_back(e);
  if (entries.size() >= 1024) flushEntries();
}

void CramIndexHelper::dropBai() {
  delete baiBuilder_;
  baiBuilder_ = nullptr;
  bai_->status = -2;
  bai_->saveOnClose = 0;
  bai_->close();
  delete bai_;
  bai_ = nullptr;
}

void CramIndexHelper::flushEntries() {
  for (const CraiEntry& e : entries) {
    if (crai_) {
      char line[128];
      int n = std::snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", e.ref_id, static_cast<int>(e.start + 1), static_cast<int>(e.span),
                            static_cast<long>(e.container_offset), static_cast<int>(e.slice_offset),
                            static_cast<int>(e.slice_size));
      errno = 0;
      if (iohc_write(line, 1, static_cast<size_t>(n), crai_) != n)
        throw RuntimeError(err_msg("Failed to write to file %s, %s\n", craiPath.c_str(),
                                   std::strerror(errno ? errno : EIO)));
    }
    if (baiBuilder_) {
      if (e.container_offset != lastContainer_) {
        ordinal_ = 0;
        lastContainer_ = e.container_offset;
        lastSlice_ = e.slice_offset;
      } else if (e.slice_offset != lastSlice_) {
        ++ordinal_;
        lastSlice_ = e.slice_offset;
      }
      lastVoffset_ = (static_cast<uint64_t>(e.container_offset) << 16) + static_cast<uint64_t>(ordinal_);
      uint32_t beg = static_cast<uint32_t>(e.start);
      if (baiBuilder_->bi_add(e.ref_id, beg, beg + static_cast<uint32_t>(e.span), 0, lastVoffset_, nullptr) == -2)
        dropBai();
    }
  }
  entries.clear();
}

void CramIndexHelper::finish(uint64_t, int) {
  flushEntries();
  if (crai_) {
    IOHandle* h = crai_;
    crai_ = nullptr;
    errno = 0;
    if (iohc_close(h) != 0)
      throw RuntimeError(err_msg("Failed to write to file %s, %s\n", craiPath.c_str(),
                                 std::strerror(errno ? errno : EIO)));
  }
  if (baiBuilder_) {
    baiBuilder_->finish(lastVoffset_ + 1, 0);
    baiBuilder_->done();
    delete baiBuilder_;
    baiBuilder_ = nullptr;
    bai_->close();
    delete bai_;
    bai_ = nullptr;
  }
}

// ---------------------------------------------------------------------------
// CramWriter

CramWriter::CramWriter(const std::string& p, FAHandle* ref, const WriterOptions& opts) : ReadWriter(p, opts) {
  if (ref) reference = new FAHandle(*ref);
  basesPerContainer = take_number(options, "bases_per_container", basesPerContainer);
  rawBytesPerContainer = take_number(options, "raw_bytes_per_container", rawBytesPerContainer);
  auto it = options.find("output_index_file");
  if (it != options.end()) {
    indexFile = it->second;
    options.erase(it);
  }
}

CramWriter::~CramWriter() {
  delete indexBuilder;
  delete reference;
}

void CramWriter::open(const char* p, const bam_header_t* h, int wh, int mi) {
  writeHeader = wh;
  makeIndex = mi;
  header = h;
  outputPath = p ? p : path;
  throw_not_built(outputPath);
}

int CramWriter::done() { return 0; }

int CramWriter::write(bam1_t* record) {
  errorCode = ENOSYS;
  errorMessage = kNotBuilt;
  return -1;
}

void CramWriter::setAsync(thread_coop* p) { pool = p; }

// ---------------------------------------------------------------------------
// ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& p, FAHandle* ref, int32_t level, const WriterOptions& opts)
    : ParallelReadWriter(p, level, opts), reference(ref) {}

ParallelCramWriter::~ParallelCramWriter() { delete indexBuilder; }

void ParallelCramWriter::open(const bam_header_t* header) { throw_not_built(path); }

void ParallelCramWriter::append(Result* result) {
  delete result;
  throw_not_built(path);
}

void ParallelCramWriter::close() {}
