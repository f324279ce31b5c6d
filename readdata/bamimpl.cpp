// The BAM reader and record writer over a BGZF stream.

#include "readdata/bamimpl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exception.h"

namespace {

constexpr const char* kCorrupt = "corrupted or truncated";
// A record's data block may not exceed this (its capacity, a power of two,
// must still fit the int32 capacity field).
constexpr int32_t kMaxDataLen = 1 << 30;
// Lengths up to this are allocated at once; longer ones grow as the bytes
// arrive, so that a damaged length cannot claim memory the stream lacks.
constexpr size_t kEagerAlloc = size_t(1) << 24;

// The copy through memcpy lets p sit at any address. The bytes are taken in the host's order, so
// the result matches the little-endian BAM fields on a little-endian machine.
inline int32_t get_i32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

}  // namespace

BAMImpl::BAMImpl(const char* p) : BAMHandle(p, "BAM"), swap(false), bgzf(nullptr), ownsHeader(false) {}

// The handle is only parked in stream here. open() moves it into the BGZF layer, and the
// destructor deletes it if open() was not called.
BAMImpl::BAMImpl(IOHandle* s, const char* p) : BAMHandle(s, p, "BAM"), swap(false), bgzf(nullptr), ownsHeader(false) {}

// The header is released only when ownsHeader says it belongs to this object. A failed close()
// leaves bgzf set, which is why it is deleted again afterwards; after a successful close() that
// delete acts on null.
BAMImpl::~BAMImpl() {
  if (ownsHeader && header) {
    bam_header_free(header);
    free(header);
  }
  header = nullptr;
  ownsHeader = false;
  close();
  delete bgzf;  // still here when closing failed
  bgzf = nullptr;
  delete stream;  // never opened
  stream = nullptr;
}

// Copies the stream's error code and text into this handle, so callers can query the failure here
// after bgzf is gone.
int BAMImpl::streamError() {
  if (!bgzf) return setError(EBADF, strerror(EBADF));
  errorCode = bgzf->error();
  errorMessage = bgzf->error_text();
  return -1;
}

// A parked stream is used once; a later open() finds stream null and opens the path instead.
// Failure to open the path throws, while an error reported by the new BGZF handle returns -1 with
// the error fields set.
int BAMImpl::open(const char* mode) {
  if (bgzf) {
    delete bgzf;
    bgzf = nullptr;
  }
  IOHandle* s = stream;
  stream = nullptr;
  if (!s) {
    s = IOHandle::open(path.c_str(), mode);
    if (!s) throw RuntimeError(err_msg("Failed to open %s: %s\n", path.c_str(), strerror(errno)));
  }
  bgzf = new BGZFHandle(s, bgzf_level_from_mode(mode));
  if (bgzf->error() != 0) return streamError();
  return 0;
}

// Closing an unopened or already closed handle succeeds. On failure bgzf is kept, so its error
// state stays readable until the destructor or the next open() deletes it.
int BAMImpl::close() {
  if (!bgzf) return 0;
  if (bgzf->close() < 0) return streamError();
  delete bgzf;
  bgzf = nullptr;
  return 0;
}

// Needs an open bgzf, which clone() checks beforehand. The result is a separate handle that the
// caller owns.
BGZFHandle* BAMImpl::cloneStream() const {
  IOHandle* c = bgzf->clone();
  if (!c) throw RuntimeError(err_msg("Failed to re-open %s: %s\n", path.c_str(), bgzf->error_text()));
  BGZFHandle* cb = dynamic_cast<BGZFHandle*>(c);
  if (!cb) {
    delete c;
    throw RuntimeError(err_msg("Failed to re-open %s: %s\n", path.c_str(), strerror(EINVAL)));
  }
  if (cb->error() != 0) {
    // The text is copied before cb is deleted, because the pointer from error_text() may refer to
    // memory inside cb.
    std::string text = cb->error_text();
    delete cb;
    throw RuntimeError(err_msg("Failed to re-open %s: %s\n", path.c_str(), text.c_str()));
  }
  return cb;
}

// The clone has its own stream but borrows the index and points at this object's stats, so this
// object and its index must outlive it. The header is not handed over here.
BAMHandle* BAMImpl::clone() {
  if (!bgzf) return nullptr;
  BGZFHandle* cb = cloneStream();
  BAMImpl* r = new BAMImpl(path.c_str());
  r->bgzf = cb;
  r->index = index;
  r->ownsIndex = false;
  r->parentStats = &stats;
  return r;
}

void BAMImpl::setBlockCallback(thread_coop* pool, IOHandle::AsyncCallback cb, void* user,
                               IOHandle::AsyncQuery query) {
  if (bgzf) bgzf->set_async(pool, cb, user, query);
}

// Blocks kept read ahead per input: enough for a helper to stay ahead of
// one reader.
static constexpr int kReadAheadBlocks = 8;

void BAMImpl::setReadAhead(thread_coop* pool) {
  if (bgzf) bgzf->set_read_ahead(pool, pool ? kReadAheadBlocks : 0);
}

BAMHandle::FetchState* BAMImpl::newFetchState() { return new FetchState(this); }

// ---------------------------------------------------------------------------
// Header

namespace {

// Reads exactly n bytes; 1 done, 0 short, -1 stream error.
int read_exact(BGZFHandle* s, void* p, size_t n) {
  if (n == 0) return 1;
  // There is no retry: a count below n is reported as a short stream, even when some bytes
  // arrived.
  ssize_t got = s->read(p, n);
  if (got < 0) return -1;
  return static_cast<size_t>(got) == n ? 1 : 0;
}

// Reads n bytes into a fresh zeroed buffer of n + 1 bytes. The buffer grows
// as the bytes arrive, so a damaged length cannot claim more memory than the
// stream holds. Null on failure with *status 0 (short) or -1 (stream error).
char* read_blob(BGZFHandle* s, size_t n, int* status) {
  // Capacity starts at no more than 16 MiB and doubles up to n. For n = 40 MiB it goes 16, 32, 40
  // MiB, each step taken only once the earlier bytes have really been read.
  size_t cap = n < kEagerAlloc ? n : kEagerAlloc;
  // The extra byte keeps the buffer NUL-terminated whatever the stream holds. It also makes n = 0
  // yield a valid one-byte buffer, so an empty header text is not mistaken for a failure.
  char* buf = static_cast<char*>(calloc(cap + 1, 1));
  if (!buf) {
    *status = 0;
    return nullptr;
  }
  size_t got = 0;
  while (got < n) {
    if (got == cap) {
      size_t grown = cap * 2 < n ? cap * 2 : n;
      char* nb = static_cast<char*>(realloc(buf, grown + 1));
      if (!nb) {
        free(buf);
        *status = 0;
        return nullptr;
      }
      buf = nb;
      // realloc leaves the added bytes undefined; clearing them, including the one past the new
      // capacity, keeps the terminator in place.
      memset(buf + cap, 0, grown + 1 - cap);
      cap = grown;
    }
    ssize_t r = s->read(buf + got, cap - got);
    if (r <= 0) {
      free(buf);
      *status = r < 0 ? -1 : 0;
      return nullptr;
    }
    got += static_cast<size_t>(r);
  }
  *status = 1;
  return buf;
}

void free_header(bam_header_t* h) {
  if (!h) return;
  bam_header_free(h);
  free(h);
}

}  // namespace

// Rewinds to the start of the stream, so it can be called at any position, and leaves the stream
// at the first record. The new header is built in h and installed only when complete; after a
// failure header is null.
int BAMImpl::readHeader() {
  if (ownsHeader && header) free_header(header);
  header = nullptr;
  ownsHeader = false;
  if (!bgzf) return setError(EBADF, strerror(EBADF));
  if (bgzf->seek(0, SEEK_SET) < 0) return streamError();
  uint8_t word[4];
  ssize_t n = bgzf->read(word, 4);
  if (n < 0) return streamError();
  if (n < 4 || memcmp(word, "BAM\1", 4) != 0) return setError(kErrHeader, "Invalid BAM header");

  bam_header_t* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  if (!h) return setError(ENOMEM, strerror(ENOMEM));
  int status = 1;
  // Relies on status being current: negative reports the stream's own error, otherwise the data
  // counts as corrupt. Checks that fail after a successful read must therefore set status to 0
  // first.
  auto fail = [&]() {
    free_header(h);
    return status < 0 ? streamError() : setError(kErrCorrupt, kCorrupt);
  };

  if ((status = read_exact(bgzf, word, 4)) <= 0) return fail();
  int32_t l_text = get_i32(word);
  if (l_text < 0) {
    status = 0;
    return fail();
  }
  h->text = read_blob(bgzf, static_cast<size_t>(l_text), &status);
  if (!h->text) return fail();
  h->l_text = static_cast<uint32_t>(l_text);

  if ((status = read_exact(bgzf, word, 4)) <= 0) return fail();
  int32_t n_ref = get_i32(word);
  if (n_ref < 0) {
    status = 0;
    return fail();
  }
  // The name and length arrays grow with the references actually read.
  int32_t cap = 0;
  for (int32_t i = 0; i < n_ref; ++i) {
    if (i == cap) {
      // Comparing cap with n_ref / 2 avoids overflow in cap * 2. For n_ref = 3000 the capacities
      // are 1024, 2048 and 3000.
      int32_t grown = cap == 0 ? (n_ref < 1024 ? n_ref : 1024) : (cap > n_ref / 2 ? n_ref : cap * 2);
      char** names = static_cast<char**>(realloc(h->target_name, sizeof(char*) * grown));
      // Each new pointer is stored as soon as its realloc succeeds, since the old one is then
      // invalid. If only the other array fails to grow, h still holds two pointers that can be
      // freed.
      if (names) h->target_name = names;
      uint32_t* lens = static_cast<uint32_t*>(realloc(h->target_len, sizeof(uint32_t) * grown));
      if (lens) h->target_len = lens;
      if (!names || !lens) {
        status = 0;
        return fail();
      }
      cap = grown;
    }
    if ((status = read_exact(bgzf, word, 4)) <= 0) return fail();
    int32_t l_name = get_i32(word);
    // The stored length includes the NUL, so even an empty name has length 1.
    if (l_name < 1) {
      status = 0;
      return fail();
    }
    char* name = read_blob(bgzf, static_cast<size_t>(l_name), &status);
    if (!name) return fail();
    h->target_name[i] = name;
    h->target_len[i] = 0;
    // The count rises as soon as the name is stored, with a zero length as placeholder, so fail()
    // always frees a header that describes exactly the entries filled so far.
    h->n_targets = i + 1;
    if (name[l_name - 1] != '\0') {
      status = 0;
      return fail();
    }
    if ((status = read_exact(bgzf, word, 4)) <= 0) return fail();
    h->target_len[i] = get_u32(word);
  }
  if (bgzf->error() != 0) {
    free_header(h);
    return streamError();
  }
  // Installed before readHeaderFile() runs, because that call may put another header in its place;
  // h is kept to detect this.
  header = h;
  ownsHeader = true;
  readHeaderFile();
  if (header != h) free_header(h);  // replaced by the side file; its copy is ours
  return 0;
}

// The results of the single writes are not looked at; the check after the final flush picks up an
// error from any of them.
int BAMImpl::writeHeader() {
  if (!bgzf) return setError(EBADF, strerror(EBADF));
  if (!header) return setError(EINVAL, strerror(EINVAL));
  uint8_t word[4];
  bgzf->write("BAM\1", 4);
  // The text is cut at its first NUL, so padding inside l_text is not written and the stored
  // length matches the bytes that follow. A missing text is written as length 0.
  uint32_t l_text = header->text ? static_cast<uint32_t>(strnlen(header->text, header->l_text)) : 0;
  put_u32(word, l_text);
  bgzf->write(word, 4);
  if (l_text > 0) bgzf->write(header->text, l_text);
  int32_t n_ref = header->n_targets > 0 ? header->n_targets : 0;
  put_u32(word, static_cast<uint32_t>(n_ref));
  bgzf->write(word, 4);
  for (int32_t i = 0; i < n_ref; ++i) {
    // A null name is written as an empty one, giving l_name = 1 and a single NUL byte.
    const char* name = header->target_name[i] ? header->target_name[i] : "";
    uint32_t l_name = static_cast<uint32_t>(strlen(name)) + 1;
    put_u32(word, l_name);
    bgzf->write(word, 4);
    bgzf->write(name, l_name);
    put_u32(word, header->target_len[i]);
    bgzf->write(word, 4);
  }
  if (bgzf->flush() < 0 || bgzf->error() != 0) return streamError();
  return 0;
}

// Moves the stream to the first record by parsing the header again and discarding the result. The
// header in use before the call is put back whether or not the parse succeeds.
int BAMImpl::skipHeader() {
  bam_header_t* saved = header;
  bool savedOwn = ownsHeader;
  // Ownership is dropped first so that readHeader() does not free the saved header.
  ownsHeader = false;
  setHeader(nullptr);
  int r = readHeader();
  if (ownsHeader && header) free_header(header);
  ownsHeader = false;
  setHeader(saved);
  ownsHeader = savedOwn;
  return r;
}

// ---------------------------------------------------------------------------
// Records

int BAMImpl::bam_read1(bam1_t*& b) {
  // A null b receives a new record that the caller must free, even when reading fails. A record
  // passed in is reused with its data block, so a loop over one pointer allocates only when a
  // longer record comes.
  if (!b) {
    b = bam1_init();
    if (!b) return setError(ENOMEM, strerror(ENOMEM));
  }
  int r = decodeRecord(b);
  // Only errors clear the record. At the end of the stream r is 0 and b still holds whatever it
  // held before.
  if (r < 0) {
    // Leave nothing that looks like a record behind.
    b->core.tid = -1;
    b->core.l_qname = 0;
    b->core.n_cigar = 0;
    b->core.l_qseq = 0;
    b->l_aux = 0;
    b->data_len = 0;
    b->cached_end = 0;
  }
  return r;
}

// Returns the bytes consumed including the length word, 0 at a clean end of stream, or a negative
// value on error. All counts are checked against the block before any code walks the CIGAR or the
// aux fields.
int BAMImpl::decodeRecord(bam1_t* b) {
  // Cleared first, since the block it points into may be moved or overwritten below; it is set
  // again only once the record has passed every check.
  lastRecord.data = nullptr;
  if (!bgzf) return setError(EBADF, strerror(EBADF));
  // The length word and the core arrive in one read.
  uint8_t raw[36];
  ssize_t n = bgzf->read(raw, sizeof(raw));
  if (n == 0) return 0;
  if (n < 0) return streamError();
  int32_t block_size = get_i32(raw);
  // block_size does not count its own 4 bytes. It must exceed the 32 bytes of the core because a
  // name has to follow, which is also why reading 36 bytes at once cannot run into the next
  // record.
  if (n < 4 || block_size <= 32 || n < 36) return setError(kErrCorrupt, kCorrupt);

  bam1_core_t& c = b->core;
  c.tid = get_i32(raw + 4);
  c.pos = get_i32(raw + 8);
  // Three fields share this word: bin in the top 16 bits, then mapping quality, then name length.
  // 0x12483C0A gives bin 4680, quality 60 and l_qname 10.
  uint32_t bin_mq_nl = get_u32(raw + 12);
  c.bin = static_cast<uint16_t>(bin_mq_nl >> 16);
  c.qual = static_cast<uint8_t>(bin_mq_nl >> 8);
  c.l_qname = static_cast<uint8_t>(bin_mq_nl);
  uint32_t flag_nc = get_u32(raw + 16);
  c.flag = static_cast<uint16_t>(flag_nc >> 16);
  c.n_cigar = static_cast<uint16_t>(flag_nc);
  c.l_qseq = get_i32(raw + 20);
  c.mtid = get_i32(raw + 24);
  c.mpos = get_i32(raw + 28);
  c.isize = get_i32(raw + 32);
  // l_qname counts the NUL, so 1 already means an empty name.
  if (c.l_qname <= 1) return setError(kErrName, "empty query name");
  if (block_size < 32 + static_cast<int32_t>(c.l_qname)) return setError(kErrCorrupt, kCorrupt);
  // -1 is the one position that means none. (Mate positions are left as
  // they are: real files carry junk there for reads without a mate.)
  if (c.pos < -1) return setError(kErrCorrupt, kCorrupt);

  int32_t data_len = block_size - 32;
  if (data_len > kMaxDataLen) return setError(kErrCorrupt, kCorrupt);
  b->data_len = 0;
  b->l_aux = 0;
  // Short records (all real ones) are read in one piece; a huge length grows
  // the block only as the bytes arrive.
  int32_t got = 0;
  while (got < data_len) {
    int32_t target = data_len;
    if (static_cast<size_t>(data_len) > kEagerAlloc && b->m_data < data_len) {
      // For a 40 MiB record in a small block the targets are 16, 32 and 40 MiB. The sum is done in
      // 64 bits because doubling got could pass the int32 range.
      int64_t step = got < static_cast<int32_t>(kEagerAlloc) ? static_cast<int64_t>(kEagerAlloc) : 2 * int64_t(got);
      if (step < target) target = static_cast<int32_t>(step);
    }
    if (b->m_data < target && bam1_reserve(b, target) < 0) return setError(ENOMEM, strerror(ENOMEM));
    ssize_t r = bgzf->read(b->data + got, static_cast<size_t>(target - got));
    if (r < 0) return streamError();
    if (r != target - got) return setError(kErrCorrupt, kCorrupt);
    got = target;
  }
  b->data_len = data_len;

  // The counts must describe the block exactly: name, CIGAR, bases and
  // qualities inside it, the rest being aux fields.
  if (c.l_qseq < 0) return setError(kErrCorrupt, kCorrupt);
  // Done in 64 bits because a damaged l_qseq may be close to INT32_MAX. With l_qname 10, 2 CIGAR
  // words and 101 bases it is 10 + 8 + 101 + 51 = 170, so a block of 200 bytes leaves 30 for aux.
  int64_t fixed = int64_t(c.l_qname) + 4 * int64_t(c.n_cigar) + int64_t(c.l_qseq) + (int64_t(c.l_qseq) + 1) / 2;
  if (fixed > data_len) return setError(kErrCorrupt, kCorrupt);
  // One test rejects both a name without a terminator and a name with a NUL in its middle.
  if (memchr(b->data, 0, c.l_qname) != b->data + c.l_qname - 1) return setError(kErrCorrupt, kCorrupt);
  // CIGAR operation codes stop at 8 (MIDNSHP=X).
  for (uint32_t k = 0; k < c.n_cigar; ++k)
    if (bam_cigar_op(get_u32(b->data + c.l_qname + 4 * k)) > BAM_CDIFF) return setError(kErrCorrupt, kCorrupt);
  b->l_aux = static_cast<int32_t>(data_len - fixed);
  const uint8_t* rg = nullptr;
  // The counts, the name and l_aux are sound by the checks above.
  if (bam1_validate_aux(b, "RG", &rg) != 0) return setError(kErrCorrupt, kCorrupt);

  // Must follow the checks above, because it reads the CIGAR from the block.
  b->cached_end = bam1_end(b);
  // Contig ids can be checked only when a header is set; -1 is accepted as no contig.
  if (header) {
    auto outside = [&](int32_t id) { return id < -1 || id >= header->n_targets; };
    if (outside(c.tid) || outside(c.mtid)) {
      const int32_t bad = outside(c.tid) ? c.tid : c.mtid;
      fprintf(stderr, "Corrupt bam: read %s has out of bound tid %d in bam file %s\n", bam1_qname(b), bad,
              path.c_str());
      return setError(kErrTid, "out of bound tid");
    }
  }
  // Borrows b's block, so it is usable only while that block is neither moved nor changed. The RG
  // position is kept as an offset from data, with -1 for no RG field.
  lastRecord.data = b->data;
  lastRecord.length = b->data_len;
  lastRecord.rgOffset = rg ? static_cast<int32_t>(rg - b->data) : -1;
  return block_size + 4;
}

// The core comes from b but the variable part from data, so the counts in b->core must describe
// those n bytes. Returns n + 36, the length word and core included, mirroring decodeRecord().
int BAMImpl::write1(const bam1_t* b, int n, const uint8_t* data) {
  if (!bgzf) return setError(EBADF, strerror(EBADF));
  const bam1_core_t& c = b->core;
  if (c.l_qname <= 1) return setError(kErrName, "output empty query name");
  uint8_t raw[36];
  put_u32(raw, static_cast<uint32_t>(n + 32));
  put_u32(raw + 4, static_cast<uint32_t>(c.tid));
  put_u32(raw + 8, static_cast<uint32_t>(c.pos));
  put_u32(raw + 12, uint32_t(c.bin) << 16 | uint32_t(c.qual) << 8 | c.l_qname);
  put_u32(raw + 16, uint32_t(c.flag) << 16 | c.n_cigar);
  put_u32(raw + 20, static_cast<uint32_t>(c.l_qseq));
  put_u32(raw + 24, static_cast<uint32_t>(c.mtid));
  put_u32(raw + 28, static_cast<uint32_t>(c.mpos));
  put_u32(raw + 32, static_cast<uint32_t>(c.isize));
  // Room for the whole record is requested before its first byte is written, so a failure here
  // leaves no partial record behind.
  if (bgzf->ensure_room(static_cast<size_t>(n) + 36) < 0) return -1;
  bgzf->write(raw, sizeof(raw));
  if (n > 0) bgzf->write(data, static_cast<size_t>(n));
  return bgzf->error() == 0 ? n + 36 : -1;
}

int BAMImpl::write(const bam1_t* b) {
  int r = write1(b, b->data_len, b->data);
  // Stream errors are copied into this handle here. When the stream has no error, the one set by
  // write1(), such as an empty name, is left as it is.
  if (r < 0 && bgzf && bgzf->error() != 0) streamError();
  return r;
}

// Unlike write(), this throws on failure, also when the handle is not open.
int BAMImpl::ensureRoom(size_t n) {
  if (!bgzf || bgzf->ensure_room(n) < 0)
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", path.c_str(),
                               bgzf ? bgzf->error_text() : strerror(EBADF)));
  return 0;
}

int64_t BAMImpl::tell() { return bgzf ? static_cast<int64_t>(bgzf->seek(0, SEEK_CUR)) : 0; }

int BAMImpl::seek(int64_t offset) {
  if (!bgzf) return setError(EBADF, strerror(EBADF));
  if (bgzf->seek(static_cast<off_t>(offset), SEEK_SET) < 0) return streamError();
  return 0;
}

int BAMImpl::flush() {
  if (!bgzf) return 0;
  if (bgzf->flush() < 0) return streamError();
  return 0;
}

// Positions the stream at the first record without a contig. Needs a BamIndex; with another kind
// of index or none it returns -1 without moving.
int BAMImpl::seekNoCoor() {
  BamIndex* bai = dynamic_cast<BamIndex*>(index);
  if (!bai) return -1;
  std::pair<uint64_t, bool> m = bai->maxOffset(0);
  uint64_t offset = m.first;
  bool exact = m.second;
  // An exact answer with all bits set is no real offset; the stream then goes to the first record
  // after the header.
  if (exact && offset == ~uint64_t(0)) return skipHeader();
  if (seek(static_cast<int64_t>(offset)) < 0) return -1;
  if (exact) return 0;
  // Scan forward to the first record without coordinates (or the end).
  int64_t first = static_cast<int64_t>(offset);
  bam1_t* scratch = nullptr;
  int r;
  while ((r = bam_read1(scratch)) > 0 && scratch->core.tid >= 0) first = tell();
  // Freed before r is tested so that the error path releases it too.
  bam1_free(scratch);
  if (r < 0) return -1;
  return seek(first);
}

// ---------------------------------------------------------------------------
// Index

void BAMImpl::setIndex(BamIndexBase* idx) {
  // The index has to be stored first, because checkIndexMatchesHeader() reads it from the member.
  BAMHandle::setIndex(idx);
  if (!checkBamIndexContigs(header))
    throw RuntimeError(
        err_msg("Failed to create bam index for BAM file %s, contig length out of range\n", path.c_str()));
  checkIndexMatchesHeader();
}

// Compares only the number of contigs, and passes silently when there is no header or the index is
// not a BamIndex.
void BAMImpl::checkIndexMatchesHeader() const {
  const BamIndex* bai = dynamic_cast<const BamIndex*>(index);
  if (!bai || !header) return;
  if (bai->n_ref != header->n_targets)
    throw RuntimeError(err_msg("Incorrect bam index file format for file %s\n", path.c_str()));
}

// 0 can mean either an index without records or no BamIndex at all.
int64_t BAMImpl::indexReadCount() {
  const BamIndex* bai = dynamic_cast<const BamIndex*>(index);
  return bai ? static_cast<int64_t>(bai->countRecords()) : 0;
}
