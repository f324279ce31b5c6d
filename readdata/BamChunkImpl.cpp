// Chunk-file readers and chunk lists.

#include "readdata/BamChunkImpl.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/exception.h"
#include "readdata/BamHandle.h"

// ---------------------------------------------------------------------------
// BamChunkImpl

BamChunkImpl::BamChunkImpl(const char* p) : BAMImpl(p), chunk_begin(0), chunk_end(~uint64_t(0)) {}

BamChunkImpl::~BamChunkImpl() = default;

void BamChunkImpl::seekChunk(uint64_t begin, uint64_t end) {
  chunk_begin = begin;
  chunk_end = end;
  if (seek(static_cast<int64_t>(begin)) < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", path.c_str(), "corrupted or truncated"));
}

BamChunkImpl* BamChunkImpl::reopen(uint64_t begin, uint64_t end) {
  if (!bgzf) return nullptr;
  BGZFHandle* cb = cloneStream();
  BamChunkImpl* r = new BamChunkImpl(path.c_str());
  r->bgzf = cb;
  // The header and the index stay this handle's.
  r->header = header;
  r->ownsHeader = false;
  r->index = index;
  r->ownsIndex = false;
  // The clone borrows the header, the index and these counters, and its destructor may add its own
  // counts here, so this handle has to outlive each clone. MultiChunkStream::release deletes its
  // handles from the back, which keeps that order.
  r->parentStats = &stats;
  try {
    r->seekChunk(begin, end);
  } catch (...) {
    delete r;
    throw;
  }
  return r;
}

// Only the position before the read is tested. With chunk_end 200, a record starting at 180 is
// returned whole; once the position is 200 the call gives 0.
int BamChunkImpl::bam_read1(bam1_t*& b) {
  if (static_cast<uint64_t>(tell()) < chunk_end) return BAMImpl::bam_read1(b);
  return 0;
}

BamChunkImpl* openChunkFile(const std::string& path) {
  BamChunkImpl* h = new BamChunkImpl(path.c_str());
  try {
    if (h->open("r") < 0 || h->readHeader() < 0)
      throw RuntimeError(err_msg("Failed to read %s: %s\n", path.c_str(), h->errorText()));
  } catch (...) {
    delete h;
    throw;
  }
  return h;
}

// ---------------------------------------------------------------------------
// Chunk lists

bool writeChunkList(const std::vector<MultiChunkFileInfo>& chunks, const std::string& path) {
  FILE* fp = fopen(path.c_str(), "w");
  if (!fp) {
    fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = true;
  for (const MultiChunkFileInfo& e : chunks) {
    const std::vector<unsigned long>& off = e.second;
    // Neighbouring offsets form one line each: {10, 20, 30} gives "[0] 10 20" and "[1] 20 30". An
    // entry with fewer than two offsets writes nothing.
    for (size_t i = 0; i + 1 < off.size(); ++i) {
      if (fprintf(fp, "%s[%d] %ld %ld\n", e.first.c_str(), static_cast<int>(i), static_cast<long>(off[i]),
                  static_cast<long>(off[i + 1])) < 0)
        ok = false;
    }
  }
  if (ferror(fp)) ok = false;
  // fclose may overwrite errno, so the cause of an earlier write error is kept first. fclose also
  // flushes the buffer and can be the first call to fail, in which case its own errno is reported.
  int saved = errno;
  if (fclose(fp) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    fprintf(stderr, "Failed to write to %s: %s\n", path.c_str(), strerror(saved ? saved : EIO));
    return false;
  }
  return true;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Start of a whole-file entry: the position right after the file's header.
bool whole_file_start(const std::string& path, unsigned long* start) {
  BAMHandle* h = nullptr;
  try {
    // Opened without reference or index, since only the position after the header is wanted.
    // Exceptions become a false return, so that readChunkList still gets to its free and fclose.
    h = openReadFile(path.c_str(), nullptr, false);
  } catch (const Exception& e) {
    fprintf(stderr, "%s", e.what());
    return false;
  }
  if (!h) {
    fprintf(stderr, "Failed to open %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = true;
  try {
    if (h->readHeader() < 0) {
      fprintf(stderr, "Failed to read %s: %s\n", path.c_str(), h->errorText());
      ok = false;
    } else {
      *start = static_cast<unsigned long>(h->tell());
    }
  } catch (const Exception& e) {
    fprintf(stderr, "%s", e.what());
    ok = false;
  }
  delete h;
  return ok;
}

}  // namespace

bool readChunkList(std::vector<MultiChunkFileInfo>& chunks, const char* path) {
  FILE* fp = fopen(path, "r");
  if (!fp) {
    fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
    return false;
  }
  chunks.clear();
  // The entry whose chunk lines are still being joined. It moves to chunks when another path, a
  // whole-file line or the end of the list follows; an empty path means that none is open.
  MultiChunkFileInfo pending;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  long lineno = 0;
  bool ok = true;
  while ((len = getline(&line, &cap, fp)) >= 0) {
    ++lineno;
    const char* p = line;
    const char* end = line + len;
    while (p < end && is_blank(*p)) ++p;
    const char* tok = p;
    while (p < end && *p != '\0' && !is_blank(*p)) ++p;
    size_t tlen = static_cast<size_t>(p - tok);
    if (tlen == 0) continue;  // no field
    if (tlen > kChunkListPathMax) {
      fprintf(stderr, "Invalid chunk list %s: path longer than %zu characters at line %ld\n", path,
              kChunkListPathMax, lineno);
      ok = false;
      break;
    }
    std::string name(tok, tlen);
    long a = 0, b = 0;
    // sscanf returns a negative count when nothing follows the path, which is taken as no numbers:
    // "x.bam" has 1 field, "x.bam[0] 10 20" has 3.
    int more = sscanf(p, "%ld%ld", &a, &b);
    int fields = 1 + (more > 0 ? more : 0);
    if (fields == 3) {
      size_t br = name.find('[');
      if (br != std::string::npos) name.resize(br);
      if (pending.first.empty()) {
        pending.first = name;
        pending.second.assign({static_cast<unsigned long>(a), static_cast<unsigned long>(b)});
      } else if (pending.first != name) {
        chunks.push_back(std::move(pending));
        pending = MultiChunkFileInfo();
        pending.first = name;
        pending.second.assign({static_cast<unsigned long>(a), static_cast<unsigned long>(b)});
      } else {
        // Adjoining chunks share an offset, so only the end is added: "10 20" followed by "20 30"
        // gives {10, 20, 30}.
        pending.second.push_back(static_cast<unsigned long>(b));
      }
    } else if (fields == 1) {
      // The open entry goes out first to keep the order of the lines.
      if (!pending.first.empty()) chunks.push_back(std::move(pending));
      pending = MultiChunkFileInfo();
      unsigned long start = 0;
      if (!whole_file_start(name, &start)) {
        ok = false;
        break;
      }
      chunks.push_back(MultiChunkFileInfo(name, {start, kChunkToEnd}));
    }
    // Any other field count: the line is skipped.
  }
  // getline returns -1 both at the end of the file and on an error; ferror tells them apart.
  if (ok && ferror(fp)) {
    fprintf(stderr, "Failed to read %s: %s\n", path, strerror(errno));
    ok = false;
  }
  free(line);
  fclose(fp);
  if (!ok) {
    // Entries read before the failure are dropped, so the caller does not get a partial list.
    chunks.clear();
    return false;
  }
  if (!pending.first.empty()) chunks.push_back(std::move(pending));
  return true;
}
