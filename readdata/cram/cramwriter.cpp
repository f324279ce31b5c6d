// CRAM writer interfaces; the codec is not part of this build, so opening a
// CRAM output throws.

#include "readdata/cram/cramwriter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"
#include "readdata/BamIndex.h"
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

CramIndexHelper::CramIndexHelper(const std::string& p) : indexPath(p) {}
CramIndexHelper::~CramIndexHelper() = default;
void CramIndexHelper::merge(const BamIndexBaseHelper& other, int32_t tid, uint64_t shift, int rawLinear) {}
void CramIndexHelper::mergeAll(const BamIndexBaseHelper& other, uint64_t shift) {}
void CramIndexHelper::done() {}
void CramIndexHelper::finish(uint64_t end, int raw) {}
int CramIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flags, uint64_t offset,
                            const char* name) {
  return 0;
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
