// VCFCache: the region cache over an indexed VCF file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "base/exception.h"
#include "readdata/fileform.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

// A data line as a record: it must split and hold the eight fixed columns
// CHROM to INFO, so that no reader of a column goes past the line's end.
bool parseRecord(VCFCache::Event& ev, char* text) {
  return ev.parse(text) == 0 && ev.columnCount >= VCFCache::Event::kInfo + 1;
}

// "123", "32K", "1m": the value, or -1 when it is not a positive number of
// at most INT32_MAX with an optional K, M or G suffix.
int64_t size_value(const char* text) {
  // A null text, such as an unset variable, gives -1 like a malformed one, and parseSettings()
  // then keeps the default.
  if (!text) return -1;
  char* end;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || v <= 0) return -1;
  int shift = 0;
  if (*end) {
    switch (*end) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return -1;
    }
    if (end[1]) return -1;
  }
  // The limit is tested before shifting, so the shift cannot overflow. "32K" gives 32 << 10 =
  // 32768, while "2G" fails because INT32_MAX >> 30 is 1.
  if (v > (int64_t{INT32_MAX} >> shift)) return -1;
  return v << shift;
}

std::atomic<uint64_t> g_standardBlocks{0};
std::mutex g_statsMutex;

// Free standard-size blocks of this thread, freed at thread exit.
struct FreeList {
  VCFCache::Block* first = nullptr;
  // The tail pointer lets clear() hand over a whole chain of blocks without walking it.
  VCFCache::Block* last = nullptr;
  uint64_t count = 0;
  ~FreeList() {
    while (first) {
      VCFCache::Block* n = first->next;
      free(first);
      first = n;
    }
  }
};
// Being per thread, the list needs no lock. A block joins the list of the thread that releases it,
// whichever thread allocated it.
thread_local FreeList t_free;

VCFCache::Settings g_settings;
std::once_flag g_settingsOnce;

}  // namespace

// Each text is judged alone, so one bad value leaves the other settings in force. A block size of
// "1K" is valid but is raised from 1024 to 4096.
VCFCache::Settings VCFCache::parseSettings(const char* maxRecordSize, const char* blockSize, const char* minSkip,
                                           bool dumpStat) {
  Settings s;
  if (int64_t v = size_value(maxRecordSize); v > 0) s.maxRecordSize = static_cast<uint32_t>(v);
  if (int64_t v = size_value(blockSize); v > 0) s.blockSize = static_cast<uint32_t>(std::max<int64_t>(v, 4096));
  if (int64_t v = size_value(minSkip); v > 0) s.minSkip = static_cast<uint32_t>(v);
  // A record limit below the block size would make the first standard block exceed it, so the
  // limit is raised to match.
  if (s.maxRecordSize < s.blockSize) s.maxRecordSize = s.blockSize;
  s.dumpStat = dumpStat;
  return s;
}

const VCFCache::Settings& VCFCache::settings() {
  std::call_once(g_settingsOnce, [] {
    g_settings = parseSettings(getenv("MAX_VCF_RECORD_SIZE"), getenv("VCFCACHE_BLOCKSIZE"),
                               getenv("VCFCACHE_MINSKIP"), getenv("VCFCACHE_DUMPSTAT") != nullptr);
  });
  return g_settings;
}

uint64_t VCFCache::standardBlocks() { return g_standardBlocks.load(); }

// Checks the input's form, then the version line, and loads the index last. The read leaves the
// handle somewhere after the start, which does no harm: sequential is false at first, so the first
// fill seeks before it reads.
VCFCache::VCFCache(const char* p, const GenomeIndex::Param& param) : path(p) {
  settings();
  if (std::string why = wrongInputForm(p, InputRole::Variants); !why.empty())
    throw RuntimeError(err_msg("%s\n", why.c_str()));
  handle = IOHandle::open_maybe_bgzf(p, "r");
  if (!handle) throw RuntimeError(err_msg("Failed to open vcf file %s: %s\n", p, strerror(errno)));
  char buf[1024];
  ssize_t n = handle->read(buf, sizeof buf - 1);
  if (n < 0) {
    // The error text is copied before the handle that supplied it is deleted.
    std::string why = handle->error_text();
    delete handle;
    throw RuntimeError(err_msg("Failed to read vcf file %s: %s\n", p, why.c_str()));
  }
  auto fail = [&](const char* msg) {
    delete handle;
    throw RuntimeError(msg);
  };
  if (n == 0) fail(err_msg("Empty vcf file %s\n", p));
  buf[n] = 0;
  int major = 0, minor = 0;
  if (strncmp(buf, "##fileformat=VCFv", 17) != 0 || sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) != 2)
    fail(err_msg("Unrecognized format for vcf file %s\n", p));
  if (major != 4) fail(err_msg("Unsupported format v%d.%d for vcf file %s\n", major, minor, p));
  index = GenomeIndex::create(p, param);
  if (!index->load(p)) {
    delete index;
    fail(err_msg("Failed to load index for %s\n", p));
  }
}

// The clone gets its own handle, and so its own reading position, but shares the index. It starts
// without contig, window or records. It takes over the parent's block size, so a size already
// grown for long lines need not be found again.
VCFCache::VCFCache(const VCFCache& parent)
    : path(parent.path), index(parent.index), isClone(true), blockSize(parent.blockSize) {
  parentStats = const_cast<Stats*>(&parent.stats);
  handle = parent.handle->clone();
  if (!handle) throw RuntimeError(err_msg("Failed to open vcf file %s: %s\n", path.c_str(), strerror(errno)));
}

// The contig index is given back before the index can be deleted, and clear() runs before the
// counters are merged because it still updates some of them. A clone adds its counters to its
// parent, which is why the parent must still exist here; the parent prints the totals.
VCFCache::~VCFCache() {
  if (contigIndex) {
    clear();
    sequential = false;
    windowBegin = filledTo = 0;
    index->releaseContigIndex(contigIndex);
    contigIndex = nullptr;
  }
  delete handle;
  if (!isClone) delete index;
  if (settings().dumpStat) {
    if (isClone && parentStats) {
      // Clones on several threads may end at once and add to the same parent, so the merge is
      // serialized.
      std::lock_guard<std::mutex> lock(g_statsMutex);
      parentStats->fills += stats.fills;
      parentStats->seeks += stats.seeks;
      parentStats->records += stats.records;
      parentStats->skipped += stats.skipped;
      parentStats->dropped += stats.dropped;
      parentStats->fetched += stats.fetched;
      parentStats->maxBlocks = std::max(parentStats->maxBlocks, stats.maxBlocks);
      parentStats->maxBlockSize = std::max(parentStats->maxBlockSize, stats.maxBlockSize);
    } else if (!isClone) {
      fprintf(stderr,
              "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu cbs/cbn/cbz %s\n",
              static_cast<unsigned long>(stats.fills), static_cast<unsigned long>(stats.seeks),
              static_cast<unsigned long>(stats.records), static_cast<unsigned long>(stats.skipped),
              static_cast<unsigned long>(stats.dropped), static_cast<unsigned long>(stats.fetched),
              static_cast<unsigned long>(std::max<uint64_t>(stats.maxBlockSize, settings().blockSize)),
              static_cast<unsigned long>(stats.maxBlocks), static_cast<unsigned long>(standardBlocks()),
              path.c_str());
    }
  }
  while (first) {
    Block* n = first->next;
    free(first);
    first = n;
  }
}

// ---------------------------------------------------------------------------
// Blocks

VCFCache::Block* VCFCache::newBlock() {
  const uint32_t standard = settings().blockSize;
  Block* b;
  uint32_t size = standard;
  // A non-zero blockSize bypasses the free list, whose blocks are taken to be of standard size.
  if (blockSize != 0) {
    size = blockSize;
    b = static_cast<Block*>(malloc(size));
    stats.maxBlockSize = std::max<uint64_t>(stats.maxBlockSize, size);
  } else if (t_free.first) {
    b = t_free.first;
    t_free.first = b->next;
    if (!t_free.first) t_free.last = nullptr;
    --t_free.count;
  } else {
    b = static_cast<Block*>(malloc(size));
    if (b) ++g_standardBlocks;
  }
  if (!b) throw std::bad_alloc();
  b->next = nullptr;
  b->used = 0;
  // The header lies inside the allocation: with 8-byte pointers it takes 32 bytes, so a block of
  // 16384 bytes has room for 16352 bytes of text.
  b->capacity = size - static_cast<uint32_t>(sizeof(Block));
  b->minBegin = 0xFFFFFFFFu;
  b->maxEnd = 0;
  b->events = 0;
  return b;
}

// The capacity leaves out the header, so a standard block stays below the standard size and passes
// this test. Blocks of a cache that is not a clone are freed here instead of being kept for reuse.
void VCFCache::releaseBlock(Block* b) {
  if (b->capacity > settings().blockSize || !isClone) {
    free(b);
    return;
  }
  b->next = t_free.first;
  t_free.first = b;
  if (!t_free.last) t_free.last = b;
  ++t_free.count;
}

void VCFCache::appendBlock(Block* b) {
  b->next = nullptr;
  if (last)
    last->next = b;
  else
    first = b;
  last = b;
  ++blockCount;
}

// Blocks and events are in the same file order, so the block's event count tells how many events
// to take from the front. They must go with the block, because their line pointers aim into its
// text.
void VCFCache::dropFrontBlock() {
  Block* b = first;
  first = b->next;
  if (!first) last = nullptr;
  --blockCount;
  for (uint32_t k = 0; k < b->events && !events.empty(); ++k) events.pop_front();
  releaseBlock(b);
}

// Call this before filledTo is reset, since cached records starting at or after filledTo are
// counted as dropped. The window, filledTo and sequential are left for the caller to set.
void VCFCache::clear() {
  stats.maxBlocks = std::max<uint64_t>(stats.maxBlocks, static_cast<uint64_t>(blockCount));
  if (first) {
    // With blockSize 0 the held blocks are all of standard size, so the chain joins the tail of
    // the free list in one step. Otherwise sizes may differ and releaseBlock() decides block by
    // block.
    if (blockSize == 0) {
      if (t_free.last)
        t_free.last->next = first;
      else
        t_free.first = first;
      t_free.last = last;
      t_free.count += static_cast<uint64_t>(blockCount);
    } else {
      while (first) {
        Block* n = first->next;
        releaseBlock(first);
        first = n;
      }
    }
  }
  first = last = nullptr;
  blockCount = 0;
  for (const Event& e : events)
    if (e.first() >= filledTo) ++stats.dropped;
  events.clear();
}

void VCFCache::setCacheBlockSize(unsigned size) {
  uint64_t p = 1;
  while (p <= size) p <<= 1;
  // The size becomes the next power of two above the request: 20000 gives 32768, and so does
  // 16384. With the default settings 10000 gives 16384, which is not above the standard size, so 0
  // is stored.
  blockSize = p > settings().blockSize && p <= 0x80000000u ? static_cast<uint32_t>(p) : 0;
}

// ---------------------------------------------------------------------------
// Contig and window

void VCFCache::setContig(const char* name) {
  GenomeIndex::ContigIndex* ci = name ? index->getContigIndex(name) : nullptr;
  // Choosing the current contig again keeps the window and the records. The lookup's extra hold on
  // the contig index is given back at once, so that one hold remains.
  if (ci == contigIndex) {
    if (ci) index->releaseContigIndex(ci);
    return;
  }
  clear();
  GenomeIndex::ContigIndex* previous = contigIndex;
  contigIndex = ci;
  windowBegin = filledTo = 0;
  sequential = false;
  if (previous) index->releaseContigIndex(previous);
}

// A window that moves back throws everything away and starts again. One that moves forward drops
// front blocks whose records have all ended by begin, then fills the part beyond filledTo. A block
// with one long record therefore holds back the blocks behind it, and records outside the window
// can stay cached.
void VCFCache::advance(Locus begin, Locus end) {
  Locus d;
  if (begin < windowBegin) {
    clear();
    windowBegin = begin;
    filledTo = 0;
    sequential = false;
    if (end == 0) return;
    d = 0;
  } else {
    if (begin > windowBegin) {
      stats.maxBlocks = std::max<uint64_t>(stats.maxBlocks, static_cast<uint64_t>(blockCount));
      while (first && first->maxEnd <= begin) dropFrontBlock();
      if (!first) events.clear();
      windowBegin = begin;
    }
    d = filledTo;
    if (d >= end) return;
  }
  // Near the filled end, reading on is preferred to a seek. With filledTo 10000 and minSkip 2000,
  // a begin of 11500 reads on from 10000, while 12000 starts afresh there. The 64-bit sum cannot
  // wrap near the top of the range.
  const Locus from = d != 0 && uint64_t{d} + settings().minSkip > begin ? d : begin;
  fill(from, end, d);
  // The last record read may start past end. It is cached already, so the next fill has to begin
  // from its start.
  filledTo = events.empty() ? end : std::max(end, events.back().first());
}

// Starts ascend, so the first record at or past end stops the scan; ends do not ascend, so each
// earlier one is tested. The pointers refer to elements of the deque, which stay put while its
// ends grow or shrink, and last until their record is dropped.
void VCFCache::fetch(Locus begin, Locus end, std::vector<const Event*>& out) {
  for (const Event& e : events) {
    if (e.first() >= end) break;
    if (e.last() > begin) {
      out.push_back(&e);
      ++stats.fetched;
    }
  }
}

// ---------------------------------------------------------------------------
// Filling

void VCFCache::fill(Locus from, Locus to, Locus filled) {
  if (!contigIndex) return;
  ++stats.fills;
  off_t pos = handle->seek(0, SEEK_CUR);
  GenomeIndex::ChunkList chunks;
  // sequential means that the handle stands right after the last line taken, so reading can go on
  // to the contig's end without the index. Any other start empties the cache and seeks to the
  // first chunk of the query.
  if (sequential && from == filled) {
    chunks.emplace_back(pos, contigIndex->end);
  } else {
    sequential = false;
    clear();
    contigIndex->query(from, to, chunks);
    if (chunks.empty()) return;
    if ((pos = handle->seek(chunks[0].first, SEEK_SET)) < 0)
      throw RuntimeError(err_msg("Failed to read vcf file %s, %s\n", path.c_str(), handle->error_text()));
    ++stats.seeks;
  }
  const uint32_t maxRecord = settings().maxRecordSize;
  size_t ci = 0;
  Locus cur = from;
  bool over = false;
  Block* b = last;  // its free space is used first
  // A block outside the cache goes back when a fault ends the fill.
  struct Pending {
    VCFCache* cache;
    Block*& block;
    ~Pending() {
      if (block && block != cache->last) cache->releaseBlock(block);
    }
  } pending{this, b};
  // Each round fills one block. It ends when the block is full, when a record starting at or after
  // to has been read, or when the input for this contig runs out.
  while (cur < to && !over) {
    if (!b) b = newBlock();
    char* w = b->text() + b->used;
    int64_t room = static_cast<int64_t>(b->capacity) - b->used - 1;
    size_t partial = 0;
    for (;;) {
      if (room <= 0) break;
      // Chunks are looked at only between lines. During a line that spans reads, pos still holds
      // the line's start.
      if (partial == 0) {
        while (ci < chunks.size() && pos >= chunks[ci].second) ++ci;
        if (ci >= chunks.size()) {
          over = true;
          break;
        }
        if (pos < chunks[ci].first) {
          if ((pos = handle->seek(chunks[ci].first, SEEK_SET)) < 0)
            throw RuntimeError(err_msg("Failed to read vcf file %s, %s\n", path.c_str(), handle->error_text()));
          ++stats.seeks;
        }
      }
      const ssize_t n = handle->read_until(w, static_cast<size_t>(room), '\n');
      if (n < 0) throw RuntimeError(err_msg("Failed to read vcf file %s, %s\n", path.c_str(), handle->error_text()));
      if (n == 0) {
        if (partial) throw RuntimeError(err_msg("Truncated vcf file %s\n", path.c_str()));
        chunks.clear();
        over = true;
        break;
      }
      if (w[n - 1] != '\n') {
        // A short read without a newline means that the file ended inside a line. A read that used
        // all the room means that the line goes on.
        if (n < room) throw RuntimeError(err_msg("Truncated vcf file %s\n", path.c_str()));
        // The line does not fit into this block.
        if (b->used == 0) {
          const uint32_t size = blockSize ? blockSize : settings().blockSize;
          if (size >= maxRecord)
            throw RuntimeError(err_msg("Cannot handle vcf lines longer than %d in file %s\n",
                                       static_cast<int>(partial + room), path.c_str()));
          // The line began at the start of an empty block and still did not fit, so blocks double
          // up to the limit: 16384, 32768, 65536 and so on. Later blocks keep the grown size.
          blockSize = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{size} * 2, maxRecord));
        }
        Block* nb = newBlock();
        // The begun line moves whole, because parsing needs it in one piece. The copy has to come
        // before the old block is released, as w still points into it.
        memcpy(nb->text(), w - partial, partial + static_cast<size_t>(n));
        if (b != last) {
          if (b->used > 0)
            appendBlock(b);
          else
            releaseBlock(b);
        }
        b = nb;
        partial += static_cast<size_t>(n);
        w = b->text() + partial;
        room = static_cast<int64_t>(b->capacity) - static_cast<int64_t>(partial) - 1;
        continue;
      }
      // A complete line; it starts right after the block's kept lines.
      w[n - 1] = '\0';
      char* text = b->text() + b->used;
      const uint32_t bytes = static_cast<uint32_t>(partial + static_cast<size_t>(n));
      partial = 0;
      // Gives up the line just read by moving the write position back to its start, so the next
      // line overwrites it.
      auto forget = [&] {
        w = text;
        room = static_cast<int64_t>(b->capacity) - b->used - 1;
      };
      if (text[0] == '#') {
        forget();
        if (cur >= to) break;
        continue;
      }
      ++stats.records;
      Event ev;
      if (!parseRecord(ev, text)) throw RuntimeError(err_msg("Corrupted vcf file %s\n", path.c_str()));
      if (contigIndex->name != ev.line) throw RuntimeError(err_msg("Corrupted index for %s\n", path.c_str()));
      const off_t linePos = pos;
      if (!sequential) {
        // The first record after a seek already lies past the range. It is not cached and
        // sequential stays false, so the next fill finds it through the index again.
        if (ev.first() >= to) {
          ++stats.dropped;
          chunks.clear();
          over = true;
          forget();
          break;
        }
        // From the first usable record on, the query's chunks are replaced by one range that runs
        // to the contig's end, and later fills can continue it.
        chunks.assign(1, {linePos, contigIndex->end});
        ci = 0;
        sequential = true;
      } else if (ev.last() <= cur && linePos == chunks[0].first) {
        throw RuntimeError(err_msg("Unsorted vcf file %s\n", path.c_str()));
      }
      cur = ev.first();
      pos = handle->seek(0, SEEK_CUR);
      // The record ended before the window, so its space is reused. cur has already moved on, so
      // skipped records still bring the loop to its end.
      if (ev.last() <= windowBegin) {
        ++stats.skipped;
        forget();
        if (cur >= to) break;
        continue;
      }
      // The block's largest end lets advance() drop it whole, and its event count tells
      // dropFrontBlock() how many events go with it.
      b->minBegin = std::min(b->minBegin, ev.first());
      b->maxEnd = std::max(b->maxEnd, ev.last());
      ++b->events;
      events.push_back(ev);
      b->used += bytes;
      w = b->text() + b->used;
      room = static_cast<int64_t>(b->capacity) - b->used - 1;
      if (cur >= to) break;
    }
    if (b != last) {
      if (b->used > 0)
        appendBlock(b);
      else
        releaseBlock(b);
    }
    b = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Header and first record

void VCFCache::readHeader(VCFHeader& header) {
  const off_t saved = handle->seek(0, SEEK_CUR);
  handle->seek(0, SEEK_SET);
  header.read(handle);
  // A sequential fill continues from the handle's position, so the position must be put back.
  handle->seek(saved, SEEK_SET);
}

// The buffer holds the Event first and its line right behind it. The returned pointer and the
// event's line both aim into the buffer, so it must not be resized or freed while they are in use.
const VCFCache::Event* VCFCache::readFirstEvent(VCFHeader& header, std::vector<char>& buffer) {
  const off_t saved = handle->seek(0, SEEK_CUR);
  handle->seek(0, SEEK_SET);
  header.read(handle);
  off_t p = handle->seek(0, SEEK_CUR);
  const uint32_t maxRecord = settings().maxRecordSize;
  size_t size = settings().blockSize;
  const Event* result = nullptr;
  auto restore = [&] { handle->seek(saved, SEEK_SET); };
  if (maxRecord >= size) {
    for (;;) {
      buffer.resize(size);
      char* text = buffer.data() + sizeof(Event);
      const size_t room = size - sizeof(Event);
      const ssize_t n = handle->read_until(text, room, '\n');
      if (n < 0) {
        std::string why = handle->error_text();
        restore();
        throw RuntimeError(err_msg("Failed to read vcf file %s, %s\n", path.c_str(), why.c_str()));
      }
      if (n == 0) break;
      if (text[n - 1] == '\n') {
        text[n - 1] = '\0';
        if (text[0] == '#') {
          // p follows the start of the line being read, so a line that is too long can be read
          // again from there.
          p = handle->seek(0, SEEK_CUR);
          continue;
        }
        Event ev;
        if (!parseRecord(ev, text)) {
          restore();
          throw RuntimeError(err_msg("Corrupted vcf file %s\n", path.c_str()));
        }
        memcpy(buffer.data(), &ev, sizeof ev);
        result = reinterpret_cast<const Event*>(buffer.data());
        break;
      }
      if (static_cast<size_t>(n) < room) {
        restore();
        throw RuntimeError(err_msg("Truncated vcf file %s\n", path.c_str()));
      }
      if (size >= maxRecord) {
        restore();
        throw RuntimeError(
            err_msg("Cannot handle vcf lines longer than %d in file %s\n", static_cast<int>(room), path.c_str()));
      }
      // The whole line is read again into a buffer of twice the size, up to the record limit.
      handle->seek(p, SEEK_SET);
      size = std::min<size_t>(2 * size, maxRecord);
    }
  }
  restore();
  return result;
}
