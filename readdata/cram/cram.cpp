// CRAM probe and the reader interfaces; the codec is not part of this build.

#include "readdata/cram/cram.h"

#include <cerrno>
#include <cstring>

#include "base/exception.h"
#include "readdata/iohandle.h"

namespace {

constexpr const char* kNotBuilt = "CRAM support not built";
constexpr size_t kFileDefinitionSize = 26;

[[noreturn]] void throw_not_built(const std::string& path) {
  throw RuntimeError(err_msg("Failed to open cram file %s: %s\n", path.c_str(), kNotBuilt));
}

}  // namespace

bool is_cram_file(const char* path) {
  if (!path) return false;
  IOHandle* h = IOHandle::open(path, "r");
  if (!h) return false;
  unsigned char def[kFileDefinitionSize];
  size_t got = 0;
  while (got < sizeof(def)) {
    ssize_t n = h->read(def + got, sizeof(def) - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  h->close();
  delete h;
  return got == sizeof(def) && memcmp(def, "CRAM", 4) == 0;
}

// ---------------------------------------------------------------------------
// CRAMImpl

CRAMImpl::CRAMImpl(const char* p) : BAMHandle(p, "CRAM") {}

CRAMImpl::CRAMImpl(IOHandle* s, const char* p) : BAMHandle(s, p, "CRAM") {}

CRAMImpl::~CRAMImpl() {
  delete stream;
  stream = nullptr;
}

int CRAMImpl::unsupported() { return setError(ENOSYS, kNotBuilt); }

int CRAMImpl::open(const char* mode) { throw_not_built(path); }
int CRAMImpl::close() { return 0; }
void CRAMImpl::setReference(FAHandle* ref) { reference = ref; }
int CRAMImpl::setOptions(const char* options) { return 1; }
BAMHandle* CRAMImpl::clone() { throw_not_built(path); }
void CRAMImpl::setBlockCallback(thread_coop* pool, IOHandle::AsyncCallback cb, void* user,
                                IOHandle::AsyncQuery query) {}
BAMHandle::FetchState* CRAMImpl::newFetchState() { return new FetchState(this); }
int CRAMImpl::readHeader() { return unsupported(); }
int CRAMImpl::writeHeader() { return unsupported(); }
int CRAMImpl::skipHeader() { return unsupported(); }
int CRAMImpl::seekNoCoor() { return unsupported(); }
int CRAMImpl::bam_read1(bam1_t*& b) { return unsupported(); }
int CRAMImpl::write(const bam1_t* b) { return unsupported(); }
int64_t CRAMImpl::tell() { return 0; }
int CRAMImpl::seek(int64_t offset) { return unsupported(); }
int CRAMImpl::flush() { return 0; }
void CRAMImpl::setIndex(BamIndexBase* idx) { BAMHandle::setIndex(idx); }

void CRAMImpl::FetchState::fetch(int t, int b, int e, int mp) { BAMHandle::FetchState::fetch(t, b, e, mp); }

void CRAMImpl::FetchState::seekTo(uint64_t offset) {
  if (!owner) return;
  uint64_t here = static_cast<uint64_t>(owner->tell());
  if (here == offset) return;
  owner->stats.seeks++;
  if (owner->seek(static_cast<int64_t>(offset)) < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", owner->path.c_str(), "corrupted or truncated"));
  if ((offset >> 16) != (here >> 16)) owner->stats.fseeks++;
}

// ---------------------------------------------------------------------------
// CramIndex

CramIndex::CramIndex(const char* p, FAHandle* reference, const char* m) : BamIndexBase(p, 0, m) {
  throw_not_built(fileName);
}

CramIndex::~CramIndex() = default;
int CramIndex::close() { return 0; }
int CramIndex::query(BamIndexRegion& region) { return 1; }
int CramIndex::query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>* out) { return 1; }

// ---------------------------------------------------------------------------
