// BAMHandle defaults, the region cursor, read-file opening and format
// detection.

#include "readdata/BamHandle.h"

#include <strings.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/exception.h"
#include "readdata/bamimpl.h"
#include "readdata/cram/cram.h"
#include "readdata/samhandle.h"

namespace {

// BAMCACHE_DUMPSTAT, read at the first construction of a handle.
long dump_stat_level() {
  static const long level = [] {
    const char* v = getenv("BAMCACHE_DUMPSTAT");
    return v ? strtol(v, nullptr, 10) : 0L;
  }();
  return level;
}

// Serializes the additions that handles sharing one parent make to its counters when they are
// destroyed.
std::mutex& stat_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// BAMHandle

BAMHandle::BAMHandle(const char* p, const char* fmt) : BAMHandle(nullptr, p, fmt) {}

// The other constructor delegates here with a null stream. A null path or format is stored as an
// empty string.
BAMHandle::BAMHandle(IOHandle* s, const char* p, const char* fmt)
    : path(p ? p : ""),
      format(fmt ? fmt : ""),
      header(nullptr),
      index(nullptr),
      ownsIndex(false),
      reference(nullptr),
      stream(s),
      errorCode(0),
      parentStats(nullptr) {
  (void)dump_stat_level();
}

// Deletes the index only when it is owned. With statistics switched on, a handle with a parent
// adds its counts to the parent's, which must therefore still exist; a handle without one prints
// its totals, provided that at least one region fetch took place.
BAMHandle::~BAMHandle() {
  if (ownsIndex) delete index;
  index = nullptr;
  if (dump_stat_level() == 0) return;
  if (parentStats) {
    std::lock_guard<std::mutex> lock(stat_mutex());
    parentStats->fills += stats.fills;
    parentStats->seeks += stats.seeks;
    parentStats->fseeks += stats.fseeks;
    parentStats->records += stats.records;
    parentStats->skipped += stats.skipped;
    parentStats->dropped += stats.dropped;
    parentStats->fetched += stats.fetched;
  } else if (stats.fills > 0) {
    fprintf(stderr, "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
            static_cast<long>(stats.fills), static_cast<long>(stats.seeks), static_cast<long>(stats.fseeks),
            static_cast<long>(stats.records), static_cast<long>(stats.skipped), static_cast<long>(stats.dropped),
            static_cast<long>(stats.fetched), path.c_str());
  }
}

// Takes ownership of idx. Setting the same pointer again does not delete it, a borrowed index is
// merely let go, and null leaves the handle without an index.
void BAMHandle::setIndex(BamIndexBase* idx) {
  if (ownsIndex && index && index != idx) delete index;
  index = idx;
  ownsIndex = idx != nullptr;
}

// Reads the header on first use; null means that reading it failed.
bam_header_t* BAMHandle::getHeader() {
  if (!header && readHeader() < 0) return nullptr;
  return header;
}

// Replaces a header already read by the one in the ".hdr" file beside the data, if there is one.
// Returns 1 when replaced and 0 when the header stays as it was; a side file whose header cannot
// be read throws.
int BAMHandle::readHeaderFile() {
  if (!header) return 0;
  std::string side = path + ".hdr";
  if (access(side.c_str(), F_OK) != 0) return 0;
  SAMHandle sam(side.c_str());
  sam.open("r");
  if (sam.readHeader() < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", side.c_str(), sam.errorText()));
  bam_header_t* parsed = sam.header();
  // Duplicated before sam is closed, so that the header handed to setHeader does not depend on
  // sam.
  bam_header_t* copy = bam_header_dup(parsed);
  sam.close();
  if (!copy) return 0;
  setHeader(copy);
  return 1;
}

// Checks the reference ids and the read name. An id of -1 is allowed, and upper limits apply only
// once a header is present. The length test comes before memchr to keep the search inside the
// data. The first NUL must be the last name byte: with l_qname 4, "abc" plus NUL passes, while
// "ab" plus two NULs fails.
bool BAMHandle::validRecord(const bam1_t* b) const {
  if (!b) return false;
  const bam1_core_t& c = b->core;
  if (c.tid < -1 || c.mtid < -1) return false;
  if (header && (c.tid >= header->n_targets || c.mtid >= header->n_targets)) return false;
  if (c.l_qname < 1 || c.l_qname > b->data_len || !b->data) return false;
  const void* nul = memchr(b->data, 0, c.l_qname);
  return nul == b->data + c.l_qname - 1;
}

// ---------------------------------------------------------------------------
// BAMHandle::FetchState

BAMHandle::FetchState::FetchState(BAMHandle* o)
    : owner(o), cur(nullptr), last(nullptr), tid(0), beg(-1), end(-1), minpos(-1), chunkIndex(-1), linear(false) {}

BAMHandle::FetchState::~FetchState() {
  bam1_free(last);
  bam1_free(cur);
}

// Makes the parked record current again, giving up the buffer cur held. Does nothing when no
// record is parked.
void BAMHandle::FetchState::unpark() {
  if (!last) return;
  bam1_free(cur);
  cur = last;
  last = nullptr;
}

// Ends the region: a null cur tells the caller that there is no record. The buffer is parked in
// last, because the record that ended this region may be the first one of the next.
void BAMHandle::FetchState::clear() {
  assert(!last);
  last = cur;
  cur = nullptr;
}

void BAMHandle::FetchState::seekTo(uint64_t offset) {
  if (!owner) return;
  uint64_t here = static_cast<uint64_t>(owner->tell());
  if (here == offset) return;
  owner->stats.seeks++;
  if (owner->seek(static_cast<int64_t>(offset)) < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", owner->path.c_str(), "corrupted or truncated"));
  // The bits above the low 16 of a virtual offset locate the compressed block. Going from 0x50010
  // to 0x50200 stays in one block and counts as a seek only; going to 0x60000 counts in fseeks
  // too.
  if ((offset >> 16) != (here >> 16)) owner->stats.fseeks++;
}

// Negative means before the region, 0 inside, positive past it. Records without a reference sort
// last, so they lie past any placed region. minpos excludes records that overlap beg but start too
// early: with beg 100 and end 200, a record at 90 reaching 120 is inside for minpos 0 and before
// for minpos 100.
int BAMHandle::FetchState::regionCompare(const bam1_t* r) const {
  const bam1_core_t& c = r->core;
  if (c.tid < 0) return tid >= 0 ? 1 : 0;
  if (tid < 0) return -1;
  if (c.tid != tid) return c.tid < tid ? -1 : 1;
  int32_t e = r->cached_end;
  if (e == 0) e = bam1_end(r);
  if (c.pos >= end) return 1;
  if (e >= beg) return c.pos < minpos ? -1 : 0;
  return -1;
}

void BAMHandle::FetchState::queryChunks(int t, int b, int e, std::vector<Chunk>& out) {
  if (!owner->index) throw RuntimeError(err_msg("Index not loaded for BAM file %s\n", owner->path.c_str()));
  if (BAMImpl* bam = dynamic_cast<BAMImpl*>(owner)) bam->checkIndexMatchesHeader();
  std::vector<BamChunk> found;
  owner->index->query(t, static_cast<uint32_t>(b), static_cast<uint32_t>(e), &found);
  out.reserve(out.size() + found.size());
  for (const BamChunk& c : found) out.emplace_back(c.beg, c.end);
}

// Steps to the next record of the region, going through the index chunks in order. False means
// that the region is exhausted; cur may then still hold the record that ended it, which clear
// parks.
bool BAMHandle::FetchState::readRegion() {
  if (cur) cur->core.tid = -1;  // the buffer is reused; stale content must not look valid
  if (chunkIndex < 0 || static_cast<size_t>(chunkIndex) >= chunks.size()) return false;
  for (;;) {
    uint64_t chunkEnd = chunks[chunkIndex].second;
    if (static_cast<uint64_t>(owner->tell()) >= chunkEnd) {
      // Reached with a record that ran over the chunk's end and was not compared below. If it
      // already starts at or after the region's end, later chunks need no seek.
      if (cur && cur->core.tid == tid && cur->core.pos >= end) {
        owner->stats.dropped++;
        return false;
      }
      if (static_cast<size_t>(++chunkIndex) >= chunks.size()) return false;
      seekTo(chunks[chunkIndex].first);
      continue;
    }
    int r = owner->bam_read1(cur);
    if (r < 0) throw RuntimeError(err_msg("Failed to read %s: %s\n", owner->path.c_str(), owner->errorText()));
    if (r == 0) {
      bam1_free(cur);
      cur = nullptr;
      return false;
    }
    // A record reaching beyond the chunk's end is not returned from this chunk; the next pass
    // moves on to the following one.
    if (static_cast<uint64_t>(owner->tell()) > chunkEnd) continue;
    owner->stats.records++;
    int where = regionCompare(cur);
    if (where > 0) {
      owner->stats.dropped++;
      return false;
    }
    if (where < 0) {
      owner->stats.skipped++;
      continue;
    }
    // From the first record starting at or after beg, the index is no longer needed. The flag also
    // lets fetch carry on into an adjoining region without a new query.
    if (!linear && cur->core.pos >= beg) {
      // Sorted order guarantees that the rest of the region follows directly.
      chunks.resize(chunkIndex + 1);
      chunks[chunkIndex].second = kNoBound;
      linear = true;
    }
    return true;
  }
}

bool BAMHandle::FetchState::readNoCoor() {
  int r = owner->bam_read1(cur);
  if (r > 0) {
    owner->stats.records++;
    return true;
  }
  if (r < 0) throw RuntimeError(err_msg("Failed to read %s: %s\n", owner->path.c_str(), owner->errorText()));
  bam1_free(cur);
  cur = nullptr;
  return false;
}

void BAMHandle::FetchState::fetch(int t, int b, int e, int mp) {
  if (!owner) return;
  owner->stats.fills++;
  if (t < 0) {
    unpark();
    // Seeks only when coming from a placed region; the constructor's tid of 0 makes a first call
    // seek as well. A repeated call leaves the cursor where it is, apart from taking back a parked
    // buffer.
    if (tid >= 0) {
      if (owner->seekNoCoor() < 0)
        throw RuntimeError(err_msg("Failed to read %s: %s\n", owner->path.c_str(), "corrupted or truncated"));
      if (!readNoCoor()) clear();
    }
    tid = t;
    beg = end = minpos = 0;
    chunkIndex = -1;
    return;
  }
  // True when the new region starts exactly where the last one ended and reading is already
  // sequential: after [100, 200), a fetch with b and mp both 200 on the same reference qualifies.
  bool continuation = t == tid && mp == end && b == mp && linear;
  if (continuation) {
    // One unbounded chunk from the current position, so the seekTo below finds nothing to move.
    chunks.assign(1, Chunk(static_cast<uint64_t>(owner->tell()), kNoBound));
  } else {
    chunks.clear();
    queryChunks(t, b, e, chunks);
    linear = false;
  }
  tid = t;
  beg = b;
  end = e;
  minpos = mp;
  chunkIndex = -1;
  // The parked record has already left the stream, so a continuation must test it against the new
  // bounds before reading on. In [200, 300), one at 250 is returned at once, while one at 350 is
  // parked again and the region is empty. Without a continuation only its buffer is reused.
  if (last) {
    unpark();
    if (continuation) {
      int where = regionCompare(cur);
      if (where == 0) {
        chunkIndex = 0;
        return;
      }
      if (where > 0) {
        clear();
        return;
      }
    }
  }
  chunkIndex = 0;
  if (!chunks.empty()) {
    seekTo(chunks[0].first);
    if (readRegion()) return;
  }
  clear();
}

// May only be called while no record is parked, that is, not after the region has ended in a
// parked record.
void BAMHandle::FetchState::next() {
  assert(!last);
  if (!owner) return;
  bool found = tid >= 0 ? readRegion() : readNoCoor();
  if (!found) clear();
}

// ---------------------------------------------------------------------------
// Opening read files

namespace {

// Regions of a BAM input are read through its BAI index, which cannot hold
// positions past BAM_INDEX_MAX_POS - 1: a file without a usable BAI that has
// such a contig is refused with the way that works (CRAM and its .crai hold
// any contig length).
void refuseContigsPastBai(const bam_header_t* header, const char* path) {
  if (!header) return;
  const char* name = contigPastBai(header);
  if (!name) return;
  // The loop matches the name by address, not by text, so it relies on contigPastBai returning one
  // of the header's own target_name pointers.
  uint32_t length = 0;
  for (int32_t i = 0; i < header->n_targets; ++i)
    if (header->target_name[i] == name) length = header->target_len[i];
  throw RuntimeError(err_msg("%s: contig %s of %u bases is longer than a BAI index holds (%u bases); BAM input is "
                             "read through a BAI index, so convert the file to CRAM (samtools view -C) and index it\n",
                             path, name, length, BAM_INDEX_MAX_POS - 1));
}

BamIndex* load_bam_index(const char* path) {
  std::unique_ptr<BamIndex> idx(new BamIndex(path, "0"));
  idx->load(path);
  idx->print(stderr);
  return idx.release();
}

}  // namespace

BAMHandle* openReadFile(const char* path, FAHandle* reference, bool loadIndex) {
  if (is_cram_file(path)) {
    std::unique_ptr<CRAMImpl> cram(new CRAMImpl(path));
    cram->open("r");
    cram->setReference(reference);
    if (loadIndex) cram->setIndex(new CramIndex(path, nullptr, "0"));
    return cram.release();
  }
  std::unique_ptr<BAMImpl> bam(new BAMImpl(path));
  if (bam->open("r") < 0) throw RuntimeError(err_msg("Failed to open %s: %s\n", path, bam->errorText()));
  // Not needed to decode; the header checks compare the reference's
  // dictionary with the file's digests.
  bam->setReference(reference);
  if (loadIndex) {
    BamIndex* index = nullptr;
    // The header is read here only if loading the index failed. When no contig is too long, the
    // original exception goes on to the caller; in both cases the unique_ptr frees the handle.
    try {
      index = load_bam_index(path);
    } catch (const Exception&) {
      // No BAI to be had: a contig past what a BAI holds says why.
      refuseContigsPastBai(bam->getHeader(), path);
      throw;
    }
    bam->setIndex(index);
  }
  return bam.release();
}

BAMHandle* openReadStream(IOHandle* stream, const char* path, const char** format, FAHandle* reference,
                          bool loadIndex) {
  // Only an explicit "CRAM", in any letter case, selects the CRAM reader; a null or other format
  // is opened as BAM. The stream's content is not examined, and path serves to find the index.
  if (format && *format && strcasecmp(*format, "CRAM") == 0) {
    std::unique_ptr<CRAMImpl> cram(new CRAMImpl(stream, path));
    cram->open("r");
    cram->setReference(reference);
    if (loadIndex) cram->setIndex(new CramIndex(path, nullptr, "0"));
    return cram.release();
  }
  std::unique_ptr<BAMImpl> bam(new BAMImpl(stream, path));
  if (bam->open("r") < 0) throw RuntimeError(err_msg("Failed to open %s: %s\n", path, bam->errorText()));
  if (loadIndex) bam->setIndex(load_bam_index(path));
  return bam.release();
}

// ---------------------------------------------------------------------------
// IOHandleWithDetect

IOHandleWithDetect::IOHandleWithDetect(const char* path, std::string& format) : peek(nullptr) {
  rw_mode = 0;
  IOHandle* source;
  if (strcmp(path, "-") == 0) {
    source = new POSIXIOHandle(0, 0);
  } else {
    source = IOHandle::open(path, "r");
    if (!source) throw RuntimeError(err_msg("Failed to open %s: %s\n", path, strerror(errno)));
  }
  // Detection runs only when the caller named no format. Input with no recognized start leaves
  // format empty.
  if (format.empty()) {
    peek = static_cast<unsigned char*>(malloc(4));
    ssize_t n = peek ? source->read(peek, 4) : -1;
    if (n > 0) {
      const unsigned char* p = peek;
      // A gzip header with the extra-field flag set, as BGZF blocks have; plain gzip without that
      // flag does not match.
      if (n == 4 && p[0] == 0x1f && p[1] == 0x8b && p[2] == 0x08 && p[3] == 0x04)
        format = "BAM";
      else if (n == 4 && memcmp(p, "CRAM", 4) == 0)
        format = "CRAM";
      else if (p[0] == '@')
        format = "SAM";
      // The bytes taken for detection are served again ahead of the source, since a pipe cannot be
      // rewound. A short read of 1 to 3 bytes is put back too.
      handles.push_back(new MemoryIOHandle(peek, static_cast<size_t>(n)));
    }
  }
  handles.push_back(source);
  current = 0;
}

// The handles go before peek, because the memory handle was built on that buffer. After close, the
// destructor's second call finds nothing left to free.
void IOHandleWithDetect::release() {
  for (IOHandle* h : handles) delete h;
  handles.clear();
  current = 0;
  free(peek);
  peek = nullptr;
}

IOHandleWithDetect::~IOHandleWithDetect() { release(); }

int IOHandleWithDetect::close() {
  release();
  return 0;
}
