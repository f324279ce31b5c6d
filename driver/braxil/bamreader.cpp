#include "driver/braxil/bamreader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/exception.h"
#include "base/growread.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/gzhandle.h"
#include "readdata/iohandle.h"
#include "driver/braxil/inflate.h"
#include "driver/braxil/samreader.h"

namespace braxil {

namespace {

// Largest sizes a header or record field may claim before it counts as corrupt.
constexpr int64_t kMaxHeaderText = int64_t(1) << 30;
constexpr int64_t kMaxRefs = int64_t(1) << 24;
constexpr int64_t kMaxRefName = int64_t(1) << 20;
constexpr uint32_t kMaxRecord = uint32_t(1) << 30;

[[noreturn]] void read_failed(IOHandle* h, const std::string& path) {
  throw RuntimeError(err_msg("Error reading from file %s: %s\n", path.c_str(), h->error_text()));
}
[[noreturn]] void truncated(const std::string& path) {
  throw RuntimeError(err_msg("Error reading from file %s: truncated\n", path.c_str()));
}
[[noreturn]] void corrupt_header(const std::string& path) {
  throw RuntimeError(err_msg("Error reading from file %s: corrupt BAM header\n", path.c_str()));
}

// 1 read whole, 0 short, -1 failed.
int read_exact(IOHandle* h, void* buf, size_t n) {
  ssize_t r = read_full(h, buf, n);
  if (r < 0) return -1;
  return static_cast<size_t>(r) == n ? 1 : 0;
}

// The reads of read_growing from h: the bytes read, fewer at the end.
auto exact_reader(IOHandle* h) {
  return [h](char* to, size_t n) { return int64_t(read_full(h, to, n)); };
}

// 1 whole header, 0 short, -1 failed read, -2 corrupt sizes.
int read_header(IOHandle* h, Header& header) {
  char magic[4];
  int r = read_exact(h, magic, 4);
  if (r <= 0) return r;
  if (memcmp(magic, "BAM\1", 4) != 0) return -2;
  int32_t l_text;
  if ((r = read_exact(h, &l_text, 4)) <= 0) return r;
  if (l_text < 0 || l_text > kMaxHeaderText) return -2;
  // The length is only a claim of the file.
  header.text.clear();
  const int64_t got = read_growing(header.text, 0, static_cast<size_t>(l_text), exact_reader(h));
  if (got <= 0) return got < 0 ? -1 : 0;
  // Some writers pad the text with zero bytes.
  size_t z = header.text.find('\0');
  if (z != std::string::npos) header.text.resize(z);
  int32_t n_ref;
  if ((r = read_exact(h, &n_ref, 4)) <= 0) return r;
  if (n_ref < 0 || n_ref > kMaxRefs) return -2;
  std::string name;
  for (int32_t i = 0; i < n_ref; ++i) {
    int32_t l_name;
    if ((r = read_exact(h, &l_name, 4)) <= 0) return r;
    if (l_name < 1 || l_name > kMaxRefName) return -2;
    name.assign(static_cast<size_t>(l_name), 0);
    if ((r = read_exact(h, name.data(), static_cast<size_t>(l_name))) <= 0) return r;
    name.resize(strnlen(name.data(), name.size()));
    int32_t l_ref;
    if ((r = read_exact(h, &l_ref, 4)) <= 0) return r;
    header.add_contig(name, static_cast<uint32_t>(l_ref));
  }
  return 1;
}

}  // namespace

int read_bam_header(IOHandle* h, Header& header) { return read_header(h, header) == 1 ? 1 : 0; }

void read_bam_header_checked(IOHandle* h, Header& header, const std::string& path) {
  int r = read_header(h, header);
  if (r == 1) return;
  if (r == 0) truncated(path);
  if (r == -1) read_failed(h, path);
  corrupt_header(path);
}

bool bam_record_sane(const char* body, uint32_t block_size) {
  if (block_size < 32 || block_size > kMaxRecord) return false;
  Core c = load_core(body);
  if (c.l_read_name == 0 || c.l_seq < 0) return false;
  // -1 is the one reference id and the one position that mean none (mate
  // positions stay as they come: real files carry junk there).
  if (c.refID < -1 || c.next_refID < -1 || c.pos < -1) return false;
  uint64_t need = 32 + uint64_t(c.l_read_name) + 4 * uint64_t(c.n_cigar_op) + (uint64_t(c.l_seq) + 1) / 2 +
                  uint64_t(c.l_seq);
  if (need > block_size) return false;
  // CIGAR operation codes end at 8 (X).
  const char* cig = body + 32 + c.l_read_name;
  for (uint32_t k = 0; k < c.n_cigar_op; ++k)
    if ((static_cast<uint8_t>(cig[4 * k]) & 0xf) > 8) return false;
  return true;
}

namespace {

// The length word of the next record; false at a clean end of the data.
bool read_record_length(IOHandle* h, uint32_t& len, const std::string& path) {
  ssize_t r = read_full(h, &len, 4);
  if (r < 0) read_failed(h, path);
  if (r == 0) return false;
  if (r < 4) truncated(path);
  if (len < 32 || len > kMaxRecord)
    throw RuntimeError(err_msg("Error reading from file %s: corrupt BAM record\n", path.c_str()));
  return true;
}

// The body of len bytes into body, checked.
void read_record_body(IOHandle* h, char* body, uint32_t len, const std::string& path) {
  int e = read_exact(h, body, len);
  if (e < 0) read_failed(h, path);
  if (e == 0) truncated(path);
  if (!bam_record_sane(body, len))
    throw RuntimeError(err_msg("Error reading from file %s: corrupt BAM record\n", path.c_str()));
}

// The length word and the body of len bytes into buf, checked; len is only
// a claim of the file.
void read_record_grown(IOHandle* h, std::vector<char>& buf, uint32_t len, const std::string& path) {
  if (buf.size() < 4) buf.resize(4);
  memcpy(buf.data(), &len, 4);
  const int64_t got = read_growing(buf, 4, len, exact_reader(h));
  if (got < 0) read_failed(h, path);
  if (got == 0) truncated(path);
  if (!bam_record_sane(buf.data() + 4, len))
    throw RuntimeError(err_msg("Error reading from file %s: corrupt BAM record\n", path.c_str()));
}

// Puts a handle of type T over h, which then holds it: T owns what it
// wraps, and h keeps the inner handle until T is made.
template <class T, class... Args>
T* wrap_handle(std::unique_ptr<IOHandle>& h, Args... args) {
  auto outer = std::make_unique<T>(h.get(), args...);
  T* raw = outer.get();
  h.release();
  h = std::move(outer);
  return raw;
}

}  // namespace

const char* read_bam_record(IOHandle* h, std::vector<char>& buf, const std::string& path) {
  uint32_t len;
  if (!read_record_length(h, len, path)) return nullptr;
  read_record_grown(h, buf, len, path);
  return buf.data() + 4;
}

BamReader::BamReader(const std::string& p, IOHandle* h, InflateAheadIO* a) : path(p), handle(h), ahead(a) {
  if (!handle) {
    IOHandle* raw = path == "-" ? new POSIXIOHandle(0, 0) : IOHandle::open(path.c_str(), "r");
    if (!raw) throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    handle = std::make_unique<BGZFHandle>(raw, -1);
  }
  BGZFHandle::warn_missing_eof(path.c_str());
  read_bam_header_checked(handle.get(), hdr, path);
}

BamReader::~BamReader() = default;

void BamReader::stats(StatsMap& st) {
  off_t size = path == "-" ? -1 : IOHandle::file_size(path.c_str());
  if (size >= 0) stats_add(st, "input file size", "%ld", static_cast<long>(size));
  stats_add(st, "reads", "%lu", static_cast<unsigned long>(reads));
}

void BamReader::run(thread_coop& pool, BlockStage& next) {
  if (ahead) ahead->start(&pool, 2 * std::max<size_t>(1, pool.workers.size()));
  std::vector<char> rec;
  Block* cur = nullptr;
  size_t run_start = 0;  // where the block's last same-name run begins
  struct Release {
    BlockStage& next;
    Block*& b;
    ~Release() {
      if (b) next.free(b);
    }
  } release{next, cur};
  uint32_t len;
  while (read_record_length(handle.get(), len, path)) {
    size_t n = size_t(len) + 4;
    if (!cur) cur = next.alloc();
    if (cur->used + n <= cur->capacity) {
      // The usual case: straight into the block.
      char* at = cur->data() + cur->used;
      memcpy(at, &len, 4);
      read_record_body(handle.get(), at + 4, len, path);
      bool same = cur->used > 0 && strcmp(rec_name(at + 4), cur->data() + run_start + 36) == 0;
      if (!same) run_start = cur->used;
      cur->used += static_cast<uint32_t>(n);
      ++reads;
      continue;
    }
    read_record_grown(handle.get(), rec, len, path);
    if (cur->used > 0) {
      bool same = strcmp(rec_name(rec.data() + 4), cur->data() + run_start + 36) == 0;
      if (!same) run_start = cur->used;
      Block* nb = next.alloc();
      if (run_start > 0 && cur->used - run_start + n <= nb->capacity) {
        // Carry the unfinished same-name run into the next block.
        size_t carry = cur->used - run_start;
        memcpy(nb->data(), cur->data() + run_start, carry);
        nb->used = static_cast<uint32_t>(carry);
        cur->used = static_cast<uint32_t>(run_start);
      }
      run_start = 0;
      next.submit(cur);
      cur = nb;
    }
    if (cur->used + n > cur->capacity) throw_record_too_large(n, cur->capacity);
    memcpy(cur->data() + cur->used, rec.data(), n);
    cur->used += static_cast<uint32_t>(n);
    ++reads;
  }
  if (cur) {
    Block* b = cur;
    cur = nullptr;
    if (b->used)
      next.submit(b);
    else
      next.free(b);
  }
  next.finish();
}

AutoReader::AutoReader(const std::string& path, size_t pipes, size_t block_size) {
  IOHandle* input = path == "-" ? new POSIXIOHandle(0, 0) : IOHandle::open(path.c_str(), "r");
  if (!input) throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
  owned.emplace_back(input);
  probe.resize(65536);
  ssize_t n = read_full(input, probe.data(), probe.size());
  if (n < 0) throw RuntimeError(err_msg("Failed to read from file %s: %s\n", path.c_str(), input->error_text()));
  if (n == 0) throw RuntimeError(err_msg("Failed to empty input file %s\n", path.c_str()));
  probe.resize(static_cast<size_t>(n));
  const unsigned char* u = reinterpret_cast<const unsigned char*>(probe.data());
  if (n >= 2 && u[0] == 0x1f && u[1] == 0x8b) {
    compressed = 1;
    if (n > 15 && u[2] == 8 && (u[3] & 4) && u[10] == 6 && u[11] == 0 && u[12] == 'B' && u[13] == 'C' &&
        u[14] == 2 && u[15] == 0)
      compressed = 2;
  }
  unsigned char magic[4];
  size_t have = std::min<size_t>(4, static_cast<size_t>(n));
  memcpy(magic, u, have);
  if (compressed) {
    // The decoder owns the memory handle under it.
    auto* mem = new MemoryIOHandle(probe.data(), probe.size());
    std::unique_ptr<IOHandle> dec;
    if (compressed == 2)
      dec = std::make_unique<BGZFHandle>(mem, -1);
    else
      dec = std::make_unique<GzipHandle>(mem, -1);
    ssize_t d = read_full(dec.get(), magic, 4);
    if (d < 0) throw RuntimeError(err_msg("Failed to decode file %s: %s\n", path.c_str(), dec->error_text()));
    have = static_cast<size_t>(d);
  }
  if (have < 4) throw RuntimeError(err_msg("Input file %s is too small\n", path.c_str()));
  enum { kBam, kSam } kind;
  if (memcmp(magic, "BAM\1", 4) == 0)
    kind = kBam;
  else if (memcmp(magic, "CRAM", 4) == 0)
    throw RuntimeError(err_msg("CRAM input %s not supported\n", path.c_str()));
  else if (magic[0] == '@' && magic[3] == '\t')
    kind = kSam;
  else if (magic[0] == '@')
    throw RuntimeError(err_msg("FASTQ input %s not supported\n", path.c_str()));
  else if (magic[0] == '>')
    throw RuntimeError(err_msg("FASTA input %s not supported\n", path.c_str()));
  else
    throw RuntimeError(err_msg("File %s format unknown\n", path.c_str()));
  IOHandle* mem = new MemoryIOHandle(probe.data(), probe.size());
  owned.emplace_back(mem);
  // The chain owns neither part; whatever wraps it owns it, and the reader
  // owns the outermost handle.
  std::unique_ptr<IOHandle> h = std::make_unique<ChainIOHandle>(std::vector<IOHandle*>{mem, input});
  InflateAheadIO* ahead = nullptr;
  if (compressed == 2 && kind == kBam)
    ahead = wrap_handle<InflateAheadIO>(h);
  else if (compressed == 2)
    wrap_handle<BGZFHandle>(h, -1);
  else if (compressed == 1)
    wrap_handle<GzipHandle>(h, -1);
  // From here the reader's constructor owns h, also when it throws.
  if (kind == kBam) {
    bam = true;
    reader = std::make_unique<BamReader>(path, h.release(), ahead);
  } else {
    reader = std::make_unique<SamReader>(path, pipes, h.release(), block_size);
  }
}

AutoReader::~AutoReader() = default;

}  // namespace braxil
