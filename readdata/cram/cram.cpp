// The CRAM reader behind BAMHandle, its options and help texts, and the
// CRAM index (.crai or .bai) with its region queries.

#include "readdata/cram/cram.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/http/url.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/BamIndexHelper.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_index.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"

namespace {

constexpr size_t kFileDefinitionSize = 26;

// Two steps: bam_header_free releases what the record holds, std::free the record itself, which
// therefore has to come from malloc.
void free_header_record(bam_header_t* h) {
  if (!h) return;
  bam_header_free(h);
  std::free(h);
}

}  // namespace

// Collects the full 26 bytes before testing the magic, so a shorter file that merely begins with
// "CRAM" is refused. The loop is needed because one read may return fewer bytes than asked for.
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

// `stream` is still set only if no open succeeded, because open() hands it to the codec file and
// nulls the pointer. The delete therefore never frees a stream the codec owns.
CRAMImpl::~CRAMImpl() {
  close();
  delete stream;
  stream = nullptr;
}

// Stores the codec's error, or EBADF without an open file, and returns -1 so that callers can
// return its result directly.
int CRAMImpl::readError() {
  errorCode = file ? cramf_error(file) : EBADF;
  errorMessage = file ? cramf_error_text(file) : strerror(EBADF);
  return -1;
}

// Takes its cause from errno, so it has to run before another call can change errno, and callers
// that need an exact cause clear errno first. With errno 0 it reports code 32 and a general text.
int CRAMImpl::writeError() {
  int e = errno;
  errorCode = e ? e : 32;
  errorMessage = e ? strerror(e) : "cram write error";
  return -1;
}

// errno is cleared first so that the failure message can tell a system error from a file the codec
// rejected, which leaves errno at 0.
int CRAMImpl::open(const char* m) {
  errno = 0;
  if (stream) {
    file = cramf_open_handle(stream, path.c_str(), m);
    if (file) stream = nullptr;  // the codec file owns it now
  } else {
    file = cramf_open(path.c_str(), m);
  }
  // Of the two low mode bits, bit 0 marks writing and is set for anything but 'r'; the higher
  // flags (4 for a clone, 8 for an owned header) survive.
  mode = static_cast<uint8_t>((mode & ~3) | (m[0] != 'r' ? 1 : 0));
  if (!file)
    throw RuntimeError(err_msg("Failed to open cram file %s: %s\n", path.c_str(),
                               errno ? strerror(errno) : "corrupted or truncated file"));
  if (cramf_set_option(file, "slices_per_container", 1) < 0)
    throw RuntimeError(err_msg("Failed to set cram option %s = %d\n", "slices_per_container", 1));
  // Covers a reference set before the file was opened; setReference covers the other order.
  if (cache) cramf_set_reference(file, cache);
  return 0;
}

// Mask 5 leaves out writers (1) and clones (4), so one input read through many clones is reported
// only by the handle they came from. Only a result of 0 from the marker test leads to the warning.
void CRAMImpl::warnTruncated() {
  if (!file || (mode & 5) || cram_has_eof_container(file) != 0) return;
  fprintf(stderr, "%s: EOF marker is absent, the input is probably truncated\n", path.c_str());
}

// Can be called repeatedly: the file pointer and the header flag are cleared once handled, and the
// destructor relies on that.
int CRAMImpl::close() {
  cache = nullptr;
  if (file) {
    warnTruncated();
    int r = cramf_close(file);
    if (r != 0) {
      // Has to come before the discard, which could overwrite the errno that explains the failure.
      writeError();
      // A failed close leaves the file allocated.
      cramf_discard(file);
      file = nullptr;
      return -1;
    }
    file = nullptr;
  }
  // Flag 8 means that this handle owns `header`; a header given through setHeader alone stays the
  // caller's.
  if (mode & 8) {
    free_header_record(header);
    header = nullptr;
    mode &= ~8;
  }
  return 0;
}

void CRAMImpl::setReference(FAHandle* ref) {
  reference = ref;
  if (!ref) return;
  cache = CramRef::instance(ref);
  if (file) cramf_set_reference(file, cache);
}

// The clone borrows the index and counts into the statistics of the topmost handle, even when
// cloned from a clone, so that handle and the index must outlive it. Its mode keeps the read/write
// bits, adds 4 and drops 8, so it owns no header. The unique_ptr frees the half-built clone if the
// codec fails.
BAMHandle* CRAMImpl::clone() {
  std::unique_ptr<CRAMImpl> c(new CRAMImpl(path.c_str()));
  c->file = file ? cramf_clone(file, path.c_str()) : nullptr;
  if (!c->file)
    throw RuntimeError(err_msg("Failed to clone cram file %s: %s\n", path.c_str(),
                               file ? cramf_error_text(file) : strerror(EBADF)));
  c->parentStats = parentStats ? parentStats : &stats;
  c->index = index;
  c->ownsIndex = false;
  c->mode = static_cast<uint8_t>((mode & 3) | 4);
  // Each clone fetches bases through a cache of its own (kept by the shared
  // cache, which frees it).
  if (cache) cramf_set_reference(c->file, cache->clone());
  return c.release();
}

void CRAMImpl::setBlockCallback(thread_coop*, IOHandle::AsyncCallback, void*, IOHandle::AsyncQuery) {}

BAMHandle::FetchState* CRAMImpl::newFetchState() { return new FetchState(this); }

// Reuses the header model the codec already holds and parses one from the file only when there is
// none. The result is a separate BAM header that this handle owns.
int CRAMImpl::readHeader() {
  if (!file) return readError();
  sam_hdr_model* h = cramf_header(file);
  if (!h) h = cramf_read_header(file);
  if (!h) return readError();
  bam_header_t* bh = cramf_bam_header(h);
  if (!bh) {
    errorCode = ENOMEM;
    errorMessage = strerror(ENOMEM);
    return -1;
  }
  // Frees the header of an earlier call before its pointer is overwritten.
  if (mode & 8) free_header_record(header);
  header = bh;
  mode |= 8;
  // A model the codec keeps must not be released here; only one that is not the codec's own is.
  if (h != cramf_header(file)) cramf_header_release(h);
  // When a side file supplies the header, `header` no longer points to bh, so bh is freed here.
  // Flag 8 stays set and now covers the replacement.
  if (readHeaderFile()) free_header_record(bh);  // the side file's copy is ours now
  return 0;
}

int CRAMImpl::writeHeader() {
  if (!file || !(mode & 1)) return writeError();
  sam_hdr_model* h = cramf_header(file);
  if (!h || cramf_write_header(file, h) < 0) {
    errorCode = cramf_error(file) ? cramf_error(file) : 32;
    errorMessage = cramf_error(file) ? cramf_error_text(file) : "cram write error";
    return -1;
  }
  return 0;
}

// Moves past the header in the file while keeping the one already set. The pointer and flag 8 are
// cleared first, as readHeader would otherwise free the saved header. Afterwards the header just
// read is freed, and the saved one is put back with its former ownership, also when reading
// failed.
int CRAMImpl::skipHeader() {
  bam_header_t* saved = header;
  const uint8_t savedMode = mode;
  header = nullptr;
  mode &= ~8;
  int r = readHeader();
  if ((mode & 8) && header) free_header_record(header);
  header = nullptr;
  setHeader(saved);
  mode = static_cast<uint8_t>((mode & ~8) | (savedMode & 8));
  return r;
}

// Stores the pointer without taking ownership, and gives an open codec file its own model built
// from it, which writeHeader later writes.
void CRAMImpl::setHeader(bam_header_t* h) {
  header = h;
  if (h && file) {
    sam_hdr_model* m = cramf_header_from_bam(h);
    if (m) cramf_set_header(file, m);
  }
}

// Goes to the records without a coordinate, which the index returns for tid -1. Needs a loaded
// index. A positive chunk count is turned into 0, so callers see 0 for success and a negative
// value for failure.
int CRAMImpl::seekNoCoor() {
  if (!index) throw RuntimeError(err_msg("Index not loaded for BAM file %s\n", path.c_str()));
  std::vector<BamChunk> chunks;
  int r = index->query(-1, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), &chunks);
  if (chunks.empty()) {
    // Without such records the handle is put at its end: bam_read1 then returns 0 until a seek
    // clears the flag.
    atEnd = 1;
    return r < 1 ? r : 0;
  }
  stats.seeks++;
  stats.fseeks++;
  // The first seek reaches the container the index names; the second moves on from there to the
  // unmapped records.
  if (seek(static_cast<int64_t>(chunks[0].beg)) < 0 || cramf_seek_unmapped(file) < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", path.c_str(), "corrupted or truncated"));
  return r < 1 ? r : 0;
}

// Returns the size of bam1_t for a record, 0 at the end and -1 on an error. A null `b` is
// allocated here and becomes the caller's.
int CRAMImpl::bam_read1(bam1_t*& b) {
  if (atEnd) return 0;
  if (!file) return readError();
  if (!b) b = bam1_init();
  if (cramf_read_record(file, b) < 0) {
    // The codec gives a negative result both at the end and on failure; only its error code tells
    // them apart.
    if (cramf_error(file) == 0) return 0;
    return readError();
  }
  const bam1_core_t& c = b->core;
  // What remains after name, CIGAR, packed bases (two per byte, rounded up) and qualities is the
  // tags. With data_len 200, a 10-byte name, one CIGAR operation and 100 bases: 200 - 10 - 4 - 100
  // - 50 = 36.
  b->l_aux = b->data_len - c.l_qname - 4 * c.n_cigar - c.l_qseq - (c.l_qseq + 1) / 2;
  return static_cast<int>(sizeof(bam1_t));
}

int CRAMImpl::write(const bam1_t* b) {
  // l_qname counts the terminating NUL, so 1 means an empty name.
  if (!b || b->core.l_qname < 2) return setError(64, "output empty query name");
  if (!file || !(mode & 1)) return writeError();
  // Keeps a stale errno from being reported by writeError if the codec sets no error of its own.
  errno = 0;
  if (cramf_write_record(file, b) < 0) {
    if (cramf_error(file)) return setError(cramf_error(file), cramf_error_text(file));
    return writeError();
  }
  return 0;
}

// Queues the index entries of every slice of the container, stamped with the current file
// position, so it must be called while the file stands at the offset the container is to be known
// by.
void CRAMImpl::queueIndexEntries(cram_container* c, std::deque<CraiEntry>& queue) {
  const int64_t offset = cramf_tell(file);
  for (int i = 0; i < cramf_container_slices(c); ++i) {
    int cursor = 0;
    for (;;) {
      CraiEntry e;
      int r = cramf_index_entry(c, i, &cursor, &e);
      // A negative result means no entry, 0 the last entry of the slice, and a positive one that
      // more follow.
      if (r < 0) break;
      e.container_offset = offset;
      queue.push_back(e);
      if (r == 0) break;
    }
  }
}

// Writes a container whose body was stored elsewhere and corrects its queued index entries, which
// still carry body_offset as their container. `position` is left at the first entry of the next
// container, so containers have to be written in the order they were queued.
int CRAMImpl::writeDeferredContainer(cram_container* c, int64_t body_offset, IOHandle* body,
                                     std::deque<CraiEntry>& queue, size_t& position) {
  // Taken before the write, which moves the file position; this is the container's real offset.
  const int64_t here = cramf_tell(file);
  const int r = cramf_write_container_at(file, c, body_offset, body);
  int slice = 0;
  int64_t last_slice = -1;
  bool first = true;
  while (position < queue.size() && queue[position].container_offset == body_offset) {
    CraiEntry& e = queue[position];
    // Several entries can describe one slice and then share a slice offset. The comparison uses
    // the offset as queued, saved in last_slice before the entry is overwritten.
    if (!first && e.slice_offset != last_slice) ++slice;
    first = false;
    last_slice = e.slice_offset;
    if (slice < static_cast<int>(c->landmark.size())) {
      e.slice_offset = c->landmark[static_cast<size_t>(slice)];
      // A slice ends where the next landmark starts, and the last one at the container's length.
      // Landmarks 300 and 5300 with length 9000 give sizes 5000 and 3700.
      const int64_t next = slice + 1 < static_cast<int>(c->landmark.size()) ? c->landmark[static_cast<size_t>(slice) + 1]
                                                                             : c->length;
      e.slice_size = next - e.slice_offset;
    }
    e.container_offset = here;
    ++position;
  }
  return r;
}

int64_t CRAMImpl::tell() { return file ? cramf_tell_voffset(file) : 0; }

int CRAMImpl::seek(int64_t offset) {
  // Cleared even if the seek fails, so the end state set by seekNoCoor does not outlast a new
  // position.
  atEnd = 0;
  if (!file) return readError();
  return cramf_seek_voffset(file, offset) < 0 ? -1 : 0;
}

int CRAMImpl::flush() {
  if (!file) return 0;
  return cramf_flush(file) < 0 ? writeError() : 0;
}

// The codec can use only a .crai table; for any other kind of index it is given null.
void CRAMImpl::setIndex(BamIndexBase* idx) {
  BAMHandle::setIndex(idx);
  CramIndex* ci = dynamic_cast<CramIndex*>(idx);
  if (file) cramf_set_index(file, ci ? ci->craiTable() : nullptr);
}

void CRAMImpl::buildIndexTo(const std::string& out) {
  if (!file || cram_index_build_to(file, out.c_str()) != 0)
    throw RuntimeError(err_msg("Failed to build index for cram %s: %s\n", path.c_str(),
                               file ? cramf_error_text(file) : strerror(EBADF)));
}

// The index is built at the path OutputFile supplies, and finishNow is reached only if building
// succeeded, since buildIndexTo throws on failure.
void CRAMImpl::buildIndex() {
  OutputFile of(path + ".crai");
  buildIndexTo(of.path());
  of.finishNow();
}

// ---------------------------------------------------------------------------
// Options

namespace {

// The order matters: setOptions applies options in the order of these lists, not in the order the
// user typed them.
const std::vector<std::string>& option_keys(bool writing) {
  static const std::vector<std::string> read = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
  static const std::vector<std::string> write = {"verbose",
                                                 "reads_per_slice",
                                                 "slices_per_container",
                                                 "bases_per_container",
                                                 "raw_bytes_per_container",
                                                 "embed_ref",
                                                 "no_ref",
                                                 "compressor",
                                                 "version",
                                                 "multi_ref_per_slice",
                                                 "compression_level",
                                                 "store_nm",
                                                 "store_md"};
  return writing ? write : read;
}

void print_options_help(bool writing) {
  fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", writing ? "write" : "read");
  if (!writing) {
    fputs("  decode_md:   1/0 (default: 1)\n", stderr);
    return;
  }
  fputs("  version:              3.0, 3.1 (default: 3.0)\n", stderr);
  fputs("  compressor:           gzip, bzip2, lzma, rans, tok, fqz, arith, sep by '+' (default: gzip+rans)\n",
        stderr);
  fputs("  compression_level:    1-9 (default 5)\n", stderr);
  fputs("  embed_ref:            0/1 (default 0)\n", stderr);
  fputs("  no_ref:               0/1 (default 0)\n", stderr);
  fputs("  store_nm:             0/1 (default 0)\n", stderr);
  fputs("  store_md:             0/1 (default 0)\n", stderr);
  fputs("  reads_per_slice:      INT (default 10000)\n", stderr);
  fputs("  slices_per_container: INT (default 1)\n", stderr);
  fputs("  multi_ref_per_slice:  0/1 (default 0)\n", stderr);
}

}  // namespace

// Checks numeric options only; compressor and version have no range here and pass through to
// setOptions. An option without a value counts as "1".
void cram_check_option_values(const std::map<std::string, std::string>& options, bool writing) {
  struct Range {
    const char* key;
    bool write;
    long long lo, hi;
    const char* text;
  };
  static const Range kRanges[] = {
      {"verbose", false, 0, INT32_MAX, "0 or more"},
      {"decode_md", false, 0, 1, "0 or 1"},
      {"ignore_md5", false, 0, 1, "0 or 1"},
      {"ignore_crc32", false, 0, 1, "0 or 1"},
      {"verbose", true, 0, INT32_MAX, "0 or more"},
      {"reads_per_slice", true, 1, 100000, "1-100000"},
      {"slices_per_container", true, 1, 100, "1-100"},
      {"bases_per_container", true, 1, INT64_MAX, "1 or more"},
      {"raw_bytes_per_container", true, 1, INT64_MAX, "1 or more"},
      {"embed_ref", true, 0, 1, "0 or 1"},
      {"no_ref", true, 0, 1, "0 or 1"},
      {"multi_ref_per_slice", true, -1, 1, "-1 (automatic), 0 or 1"},
      {"compression_level", true, 1, 9, "1-9"},
      {"store_nm", true, 0, 1, "0 or 1"},
      {"store_md", true, 0, 1, "0 or 1"},
  };
  const char* topic = writing ? "cram_write_options" : "cram_read_options";
  for (const Range& r : kRanges) {
    if (r.write != writing) continue;
    auto it = options.find(r.key);
    if (it == options.end()) continue;
    const std::string shown = it->second.empty() ? "1" : it->second;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(shown.c_str(), &end, 10);
    // The whole text has to be a number in range: "5x" fails on the leftover character, a value
    // too large for long long on errno, and compression_level 10 on its limit of 9.
    if (errno || *end || end == shown.c_str() || v < r.lo || v > r.hi)
      throw InvalidArgument(err_msg("%s: Invalid %s value %s (must be %s)\n", topic, r.key, shown.c_str(), r.text));
  }
}

void cram_read_options_help(int, char**) { print_options_help(false); }
void cram_write_options_help(int, char**) { print_options_help(true); }

// Unknown keys and numeric ranges are checked before anything is applied. A bad compressor or
// version shows up only while applying, when earlier options are already set in the codec file.
// The file must be open for any option to be accepted.
int CRAMImpl::setOptions(const char* text) {
  std::map<std::string, std::string> opts;
  if (text && *text) split_map(text, ",", "=", opts);
  if (opts.empty()) return 1;
  const bool writing = (mode & 3) != 0;
  const std::string topic = std::string("cram_") + (writing ? "write" : "read") + "_options";
  const std::vector<std::string>& keys = option_keys(writing);
  std::set<std::string> known(keys.begin(), keys.end());
  // These two keys are accepted but not applied here, so one option text can serve other users as
  // well.
  known.insert("bam_compression");
  known.insert("async_pool_mem");
  std::string unknown;
  for (auto& [k, v] : opts) {
    if (known.count(k)) continue;
    if (!unknown.empty()) unknown += ", ";
    unknown += k;
  }
  if (!unknown.empty()) {
    print_options_help(writing);
    throw InvalidArgument(err_msg("%s: Unknown option keys: %s\n", topic.c_str(), unknown.c_str()));
  }
  cram_check_option_values(opts, writing);
  auto invalid = [&](const std::string& key, const std::string& value) {
    throw InvalidArgument(err_msg("%s: Invalid %s value %s\n", topic.c_str(), key.c_str(), value.c_str()));
  };
  static const std::map<std::string, const char*> compressors = {{"bzip2", "use_bzip2"}, {"lzma", "use_lzma"},
                                                                  {"rans", "use_rans"},   {"tok", "use_tok"},
                                                                  {"fqz", "use_fqz"},     {"arith", "use_arith"}};
  for (const std::string& key : keys) {
    auto it = opts.find(key);
    if (it == opts.end()) continue;
    const std::string& value = it->second;
    if (key == "compressor") {
      std::vector<std::string> pieces = split_by_char(value, '+');
      // Tolerates a single trailing '+', so "rans+" means "rans".
      if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
      for (const std::string& piece : pieces) {
        // Valid, but there is no codec option to switch on for it.
        if (piece == "gzip") continue;
        auto c = compressors.find(piece);
        if (c == compressors.end() || !file || cramf_set_option(file, c->second, 1) < 0) invalid(key, piece);
      }
    } else if (key == "version") {
      if (!file || cramf_set_option_text(file, "version", value.c_str()) < 0) invalid(key, value);
    } else {
      const std::string shown = value.empty() ? "1" : value;
      char* end = nullptr;
      long v = std::strtol(shown.c_str(), &end, 10);
      if (!file || cramf_set_option(file, key.c_str(), static_cast<int>(v)) < 0) invalid(key, shown);
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// FetchState

void CRAMImpl::FetchState::fetch(int t, int b, int e, int mp) {
  if (owner) {
    // The cast holds because newFetchState passes a CRAMImpl as the owner. A start of 100 is given
    // to the decoder as 99, while 0 stays 0.
    CRAMImpl* cram = static_cast<CRAMImpl*>(owner);
    // The cursor keeps records that end right at the region start (as a BAM
    // cursor does), so the decoder is told one base earlier.
    if (cram->file) cramf_set_range(cram->file, t, b > 0 ? b - 1 : b, e);
  }
  // The cursor itself gets the unshifted start.
  BAMHandle::FetchState::fetch(t, b, e, mp);
}

void CRAMImpl::FetchState::seekTo(uint64_t offset) {
  if (!owner) return;
  uint64_t here = static_cast<uint64_t>(owner->tell());
  owner->stats.seeks++;
  if (owner->seek(static_cast<int64_t>(offset)) < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", owner->path.c_str(), "corrupted or truncated"));
  // The upper 48 bits of a virtual offset are the file position. A seek that stays at the same
  // file position counts in `seeks` but not in `fseeks`.
  if ((static_cast<uint64_t>(owner->tell()) >> 16) != (here >> 16)) owner->stats.fseeks++;
}

// ---------------------------------------------------------------------------
// CramIndex

namespace {

// The quick local test comes first; opening through IOHandle finds what access() cannot see, such
// as a remote path.
bool index_present(const std::string& p) {
  if (access(p.c_str(), F_OK) == 0) return true;
  IOHandle* h = IOHandle::open(p.c_str(), "r");
  if (!h) return false;
  h->close();
  delete h;
  return true;
}

// Read at each index opening, so that a change of the variable during the
// process is seen by the next file opened.
bool crai_first() {
  const char* v = std::getenv("cram_index_crai_first");
  // Unset or empty keeps .crai first. "0" puts .bai first, and so does text without a number,
  // which also parses as 0.
  return !(v && std::strtol(v, nullptr, 10) == 0 && *v);
}

bool bai_query_merge() {
  // Evaluated once; the constant below forces that at start-up, so later changes of the variable
  // have no effect.
  static const bool merge = [] {
    const char* v = std::getenv("cram_bai_query_merge");
    return v && std::strtol(v, nullptr, 10) != 0;
  }();
  return merge;
}
// Read at start-up.
[[maybe_unused]] const bool kBaiQueryMergeRead = bai_query_merge();

// The furthest byte at which the .crai lines (and their child lines) end a
// slice, less its container's header: a lower bound of the file's length.
int64_t crai_data_end(const std::vector<crai_node>& nodes) {
  int64_t end = 0;
  // A container at 1000 with a slice at offset 200 of size 500 ends at 1700 or later, as the
  // container's header is not counted. Using this lower bound avoids refusing a complete file.
  for (const crai_node& n : nodes)
    end = std::max({end, n.offset + int64_t{n.slice_offset} + n.slice_size, crai_data_end(n.children)});
  return end;
}

// A file cut short keeps an index that lists containers past its end; its
// records there are gone, so the file is refused instead of read in part.
void refuse_cut_file(const std::string& cram, int64_t data_end) {
  const off_t size = IOHandle::file_size(cram.c_str());
  // A negative size means the length could not be found, and the file is then accepted. Data that
  // ends exactly at the file's end passes.
  if (size < 0 || data_end <= size) return;
  throw RuntimeError(err_msg("Failed to read %s: %s\n", cram.c_str(),
                             "corrupted or truncated file: its index lists containers past its end"));
}

}  // namespace

CramIndex::CramIndex(const char* p, FAHandle* reference, const char* m) : BamIndexBase(p, 0, m) {
  const std::string cram = fileName;
  int nrefs = -1;  // read from the header by the index loader when not known here
  if (mode > 1) {
    CRAMImpl in(cram.c_str());
    in.open("r");
    in.setReference(reference);
    if (in.readHeader() < 0) throw RuntimeError(err_msg("Failed to read %s: %s\n", cram.c_str(), in.errorText()));
    // Read before in.close(), which frees the header.
    nrefs = in.header->n_targets;
    in.buildIndex();
    in.close();
    crai_to_bai((cram + ".crai").c_str(), (cram + ".bai").c_str(), nrefs);
  }
  const std::string craiPath = sidecar_name(cram, ".crai"), baiPath = sidecar_name(cram, ".bai");
  auto load_crai = [&] {
    std::unique_ptr<crai_table> t(new crai_table);
    if (cramf_index_load(t.get(), cram.c_str(), nrefs) < 0)
      throw RuntimeError(err_msg("Failed to load index file %s\n", craiPath.c_str()));
    refuse_cut_file(cram, crai_data_end(t->refs));
    crai = t.release();
  };
  auto load_bai = [&] {
    std::unique_ptr<BamIndex> b(new BamIndex(cram.c_str(), "0"));
    b->load(cram.c_str());
    b->print(stderr);
    // The last chunk's container must begin inside the file.
    const std::pair<uint64_t, bool> last = b->maxOffset(1);
    // ~0 stands for no chunk at all. Adding 1 demands that the container starts before the file's
    // end: offset 5000 in a file of 5000 bytes gives 5001 and is refused.
    if (last.first != ~uint64_t(0)) refuse_cut_file(cram, static_cast<int64_t>(last.first >> 16) + 1);
    bai = b.release();
  };
  const bool craiFirst = crai_first();
  // The preferred kind is tried first and the other is the fallback. The third branch tests for
  // .crai only if the first did not.
  if (craiFirst && index_present(craiPath)) {
    load_crai();
  } else if (index_present(baiPath)) {
    load_bai();
  } else if (!craiFirst && index_present(craiPath)) {
    load_crai();
  } else {
    throw RuntimeError(err_msg("Failed to find index file for %s, either .crai or .bai\n", cram.c_str()));
  }
}

CramIndex::~CramIndex() {
  // Frees the table's contents; the table itself came from new and is deleted separately.
  if (crai) cramf_index_free(crai);
  delete crai;
  if (bai) bai->close();
  delete bai;
}

// Drops only the .bai. The .crai table, which setIndex gives to the codec file, stays until the
// destructor.
int CramIndex::close() {
  if (bai) {
    bai->close();
    delete bai;
    bai = nullptr;
  }
  return 0;
}

// The table keeps reference tid in slot tid + 1. Starts are turned from 1-based to 0-based and
// kept at 0 or above, so both 1 and 0 give 0. With a .bai nothing is added.
void CramIndex::sliceStarts(int32_t tid, std::vector<uint32_t>& out) const {
  if (!crai || tid < 0 || static_cast<size_t>(tid) + 1 >= crai->refs.size()) return;
  for (const crai_node& line : crai->refs[static_cast<size_t>(tid) + 1].children)
    out.push_back(static_cast<uint32_t>(std::max<int32_t>(line.start - 1, 0)));
}

int CramIndex::query(BamIndexRegion& region) {
  return query(region.tid, region.beg, region.end, &region.chunks);
}

// Appends to `out` without clearing it and returns the number of chunks this call added.
int CramIndex::query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>* out) {
  std::vector<BamChunk> found;
  if (bai) {
    if (tid < 0) {
      auto [off, exact] = bai->maxOffset(0);
      // The chunk runs from the largest indexed offset, behind which the records without a
      // coordinate lie, with ~0 as an open end.
      if (off != ~uint64_t(0)) found.push_back({off, ~uint64_t(0)});
    } else {
      bai->query(tid, beg, end, &found);
    }
    // Replaces separate chunks by one that runs from the start of the first without an end, so the
    // reader goes on without further seeks.
    if (bai_query_merge() && !found.empty()) {
      found.resize(1);
      found[0].end = ~uint64_t(0);
    }
  } else {
    // beg and end are ignored for a negative tid; -1 selects the records without a coordinate.
    const int64_t start = tid < 0 ? -1 : static_cast<int64_t>(beg);
    const int64_t stop = tid < 0 ? -1 : static_cast<int64_t>(end);
    const crai_node* first = cramf_index_query(crai, tid, start);
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    crai_query_chunks(crai, tid, start, stop, first, chunks);
    for (auto& [b, e] : chunks) found.push_back({b, e});
  }
  out->insert(out->end(), found.begin(), found.end());
  return static_cast<int>(found.size());
}
