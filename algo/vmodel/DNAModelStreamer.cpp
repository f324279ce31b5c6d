// DNAModelApply::Streamer: a VCF scored as one stream in file order.
//
// The calling thread reads the text into 1 MiB blocks, splits and parses the
// lines in place, cuts each contig into chunks and hands each chunk (with a
// 1000-base margin on each side) to the pool; a ring of slots keeps the
// chunks and contig markers in input order, and the calling thread writes
// each finished slot from the oldest on. Text is released once no later
// chunk can reach it.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "algo/vmodel/DNAModelApply.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

namespace {

// A line with its newline must fit in kBlockSize - 1 bytes, 1048575, because run() never fills the
// last byte of a block and refuses a full block without a newline.
constexpr size_t kBlockSize = 1u << 20;
constexpr int64_t kMargin = 1000;

// Text with the events parsed out of it. The characters live on the heap and are never moved once
// the block holds events, so a block can change hands by pointer; reset() keeps the allocation for
// the next use.
struct TextBlock {
  std::unique_ptr<char[]> text{new char[kBlockSize]};
  size_t used = 0;
  uint32_t minStart = 0xFFFFFFFFu;
  uint32_t maxEnd = 0;
  // How many events at the front of the contig's queue belong to this block, so that releasing the
  // block drops exactly those.
  size_t events = 0;
  void reset() {
    used = 0;
    minStart = 0xFFFFFFFFu;
    maxEnd = 0;
    events = 0;
  }
};

// One contig in input order. Flags go from beginPending to complete (all its lines are read) to
// closed (its end marker is in the ring).
struct ContigEntry {
  std::string name;
  int64_t next = 0;
  bool beginPending = true;
  bool complete = false;
  bool closed = false;
  std::deque<TextBlock*> blocks;
  // A deque, because windows hold pointers to its elements: adding at the back and erasing at the
  // front leave the other elements where they are.
  std::deque<VCFCache::Event> events;
  int64_t lastStart = -1;
  int64_t longest = 0;  // largest end - start of its events
};

enum SlotState { kFree = 0, kScoring = 1, kScored = 2, kMarker = 3 };

// One place in the output order. The scoring task holds a pointer to its slot, so the ring is
// sized once and never grows.
struct Slot {
  std::atomic<int> state{kFree};
  size_t entry = 0;
  std::string contig;
  int64_t begin = 0, end = 0;  // markers: 0/0 begin, -1/-1 end
  std::vector<const VCFCache::Event*> window;
  std::vector<DNAModelApply::Prediction> preds;
  MallocIOHandle text;  // the chunk's output lines, formatted by the task
  std::vector<DNAModelApply::Predictor::LineSpan> spans;
  std::future<void> done;  // carries what the scoring task threw
};

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

}  // namespace

DNAModelApply::Streamer::Streamer(const AlgoContext* c, const std::string& n, const std::string& in,
                                  const std::string& out, const std::string& modelPath,
                                  const std::string& commandLine, bool fromDescriptor)
    : ctx(c), name(n) {
  IOHandle* h = nullptr;
  if (in.empty()) {
    // A duplicate is opened so that closing the input leaves descriptor 0 open; 0 itself is used
    // when dup fails.
    int fd = dup(0);
    h = new POSIXIOHandle(fd < 0 ? 0 : fd, 0);
  } else if (fromDescriptor && in[0] == '&') {
    // "&3" reads from the already open descriptor 3.
    h = new POSIXIOHandle(static_cast<int>(strtol(in.c_str() + 1, nullptr, 10)), 0);
  } else {
    h = IOHandle::open(in.c_str(), "r");
    if (!h) throw RuntimeError(name + ": Failed to open vcf file " + in + ": " + strerror(errno));
  }
  if (ends_with(in, ".gz")) h = new BGZFHandle(h, -1);
  input = h;
  if (!header.read(input))
    throw RuntimeError(name + ": Failed to load vcf header: " + (input->error() ? input->error_text() : "incomplete"));
  bundle.load(modelPath, header, name, ctx->tempDir);
  // The lines must be in the header before writeHeader puts it out below.
  addHeaderLines(bundle, header, name, commandLine);
  GenomeIndex::Param p = VCFWriter::defaultParam();
  p.coarse = bundle.gvcf != 0;
  writer = new VCFWriter(name, p);
  writer->open(out.c_str());
  writer->writeHeader(header);
}

DNAModelApply::Streamer::~Streamer() {
  // Left over only when run() failed or never finished; a successful run() has already emptied the
  // list.
  for (Predictor* p : predictors) delete p;
  predictors.clear();
  delete writer;  // still open after a failure: nothing appears as output
  if (input) {
    input->close();
    delete input;
  }
}

void DNAModelApply::Streamer::close() {
  if (writer && writer->fp) writer->close();
}

void DNAModelApply::Streamer::run(thread_coop* pool, int slots) {
  if (slots < 1) slots = 1;
  const size_t workers = std::max<size_t>(pool->workers.size(), 1);
  // One predictor per worker, so that pool tasks running at the same time do not share one; at
  // least one exists even for a pool without workers.
  for (size_t i = 0; i < workers; ++i) predictors.push_back(new Predictor(name, header, bundle));
  const int64_t span = bundle.usesNative() ? 1000000 : 10000;
  if (pool->workers.size() >= 2) writer->setThreadCoop(pool);

  std::vector<std::unique_ptr<TextBlock>> allBlocks;
  std::vector<TextBlock*> freeList;
  // Hands out a recycled block if there is one. allBlocks owns every block until run() ends; the
  // free list and the contigs hold plain pointers.
  auto newBlock = [&]() -> TextBlock* {
    if (!freeList.empty()) {
      TextBlock* b = freeList.back();
      freeList.pop_back();
      b->reset();
      return b;
    }
    allBlocks.push_back(std::make_unique<TextBlock>());
    return allBlocks.back().get();
  };
  std::deque<ContigEntry> entries;
  // Index of the first contig that may still need work; schedule() starts there.
  size_t firstOpen = 0;
  std::vector<Slot> ring(static_cast<size_t>(slots));
  size_t ringPos = 0;

  // Writes a finished slot and releases the text nobody needs any more.
  auto finish = [&](Slot& s) {
    ContigEntry& en = entries[s.entry];
    if (s.state == kMarker) {
      if (s.begin == 0 && s.end == 0)
        writer->beginContig(s.contig.c_str());
      else
        writer->finishContig();
    } else {
      // Waits for the task if it is still running and rethrows here what it threw, before any of
      // the chunk's lines are written.
      s.done.get();
      DNAModelApply::Predictor::emit(writer, s.text, s.spans);
    }
    const bool endMarker = s.state == kMarker && s.end < 0;
    const int64_t chunkEnd = s.end;
    s.state = kFree;
    s.window.clear();
    s.preds.clear();
    // The next chunk starts where this one ends and looks back one margin: after a chunk ending at
    // 10000 the next takes only events with an end above 9000, so blocks up to 9000 can go. The
    // end marker releases all blocks of the contig.
    const uint64_t limit = endMarker ? UINT64_MAX : chunkEnd < kMargin ? 0 : static_cast<uint64_t>(chunkEnd - kMargin);
    while (!en.blocks.empty() && en.blocks.front()->maxEnd <= limit) {
      TextBlock* b = en.blocks.front();
      en.blocks.pop_front();
      const size_t n = std::min(b->events, en.events.size());
      en.events.erase(en.events.begin(), en.events.begin() + static_cast<std::ptrdiff_t>(n));
      freeList.push_back(b);
    }
  };
  // Occupied slots run from the oldest, at or after ringPos, up to the newest. Finished ones are
  // written in that order and the first one still scoring stops the loop, unless it sits at
  // ringPos: then the ring is full and finish() has to wait for it. On return the slot at ringPos
  // is free.
  auto takeSlot = [&]() -> Slot& {
    for (int j = 0; j < slots; ++j) {
      Slot& s = ring[(ringPos + static_cast<size_t>(j)) % ring.size()];
      if (s.state == kFree) continue;
      if (j > 0 && s.state == kScoring) break;
      finish(s);
    }
    Slot& s = ring[ringPos];
    ringPos = (ringPos + 1) % ring.size();
    return s;
  };
  auto marker = [&](size_t e, bool begin) {
    Slot& s = takeSlot();
    s.state = kMarker;
    s.entry = e;
    s.contig = entries[e].name;
    s.begin = s.end = begin ? 0 : -1;
  };
  // Queues whatever the text read so far allows and is called again after each read. It returns at
  // the first contig that is still growing, which can only be the last one.
  auto schedule = [&]() {
    for (size_t k = firstOpen; k < entries.size(); ++k) {
      ContigEntry& en = entries[k];
      if (en.closed) {
        if (k == firstOpen) ++firstOpen;
        continue;
      }
      if (en.beginPending) {
        marker(k, true);
        en.beginPending = false;
      }
      while (!en.events.empty()) {
        const int64_t s = en.next, e = s + span;
        const VCFCache::Event& last = en.events.back();
        // Starts never decrease, so once an event starts at e + margin or later the window has all
        // its events. With a span of 10000 the first chunk waits for a start of at least 11000, or
        // for the end of the contig.
        if (!en.complete && last.start < e + kMargin) return;
        if (s >= last.end) break;
        en.next = e;
        const int64_t lo = std::max<int64_t>(s - kMargin, 0);
        // Events are in start order: from the first that can still reach lo
        // to the first that starts at e + margin.
        auto from = std::lower_bound(en.events.begin(), en.events.end(), lo - en.longest,
                                     [](const VCFCache::Event& x, int64_t v) { return x.start < v; });
        std::vector<const VCFCache::Event*> window;
        for (auto it = from; it != en.events.end() && it->start < e + kMargin; ++it)
          if (it->end > lo) window.push_back(&*it);
        // A stretch without events takes no slot and gives no output; en.next has already moved
        // on.
        if (window.empty()) continue;
        Slot& slot = takeSlot();
        slot.state = kScoring;
        slot.entry = k;
        slot.contig = en.name;
        slot.begin = s;
        slot.end = e;
        slot.window.swap(window);
        slot.preds.clear();
        Slot* sp = &slot;
        slot.done = pool->submit([this, sp] {
          int w = thread_coop::thread_index();
          // A thread whose index is outside the list uses predictor 0.
          if (w < 0 || static_cast<size_t>(w) >= predictors.size()) w = 0;
          Predictor* p = predictors[static_cast<size_t>(w)];
          p->predict(sp->contig, sp->begin, sp->end, sp->window, sp->preds);
          // Rewinds the slot's buffer, which still holds the lines of the chunk that used it
          // before.
          sp->text.length = sp->text.position = 0;
          sp->spans.clear();
          p->format(sp->window, sp->preds, sp->text, sp->spans);
          // Set last, so that takeSlot() sees kScored only when the text and spans are complete.
          sp->state = kScored;
        });
      }
      if (!en.complete) return;
      marker(k, false);
      en.complete = false;
      en.closed = true;
    }
  };
  auto drain = [&]() {
    // Waits for every task still running (errors of these are dropped: the
    // first error is already on its way).
    for (Slot& s : ring)
      if (s.state == kScoring || s.state == kScored) {
        // Tasks use the ring, the blocks and the predictors, so none may still be running when the
        // stack unwinds.
        try {
          s.done.get();
        } catch (...) {
        }
        s.state = kFree;
      }
  };

  try {
    TextBlock* cur = newBlock();
    // Offset in cur of the first line not yet parsed.
    size_t scanned = 0;
    bool firstData = true;
    for (;;) {
      // After a partial line the read appends to it in the same block.
      const size_t room = kBlockSize - cur->used - 1;
      const ssize_t got = input->read(cur->text.get() + cur->used, room);
      if (got < 0) throw RuntimeError(name + ": Error reading vcf: " + input->error_text());
      const bool eof = got == 0 && room > 0;
      cur->used += static_cast<size_t>(got);
      bool anyLine = false;
      for (;;) {
        char* base = cur->text.get();
        char* nl = static_cast<char*>(memchr(base + scanned, '\n', cur->used - scanned));
        if (!nl) break;
        anyLine = true;
        *nl = '\0';
        char* line = base + scanned;
        const size_t next = static_cast<size_t>(nl + 1 - base);
        if (line[0] == '#') {
          scanned = next;
          continue;
        }
        VCFCache::Event ev;
        if (ev.parse(line) != 0) throw RuntimeError(name + ": Corrupted vcf input");
        if (firstData) {
          firstData = false;
          // Done on the first event, before schedule() can start any scoring.
          bundle.ploidy = detectPloidy(&ev, header, bundle.data, name);
          // Parsing has cut the line at its tabs, so line now reads as the contig name alone.
          entries.emplace_back().name = line;
        } else if (entries.back().name != line) {
          // A contig that comes back after another one has begun is refused: its end marker may
          // already be queued.
          for (const ContigEntry& en : entries)
            if (en.name == line) throw RuntimeError(name + ": unsorted vcf input");
          // Back to one text line; it and the rest move to a fresh block,
          // the text before it stays with the old contig.
          for (char* p = line; p < nl; ++p)
            if (*p == '\0') *p = '\t';
          *nl = '\n';
          TextBlock* fresh = newBlock();
          // Takes the whole rest of the block, not just this line; the line is then parsed a
          // second time from the fresh block as the first of its contig.
          fresh->used = cur->used - scanned;
          memcpy(fresh->text.get(), line, fresh->used);
          ContigEntry& old = entries.back();
          if (cur->events > 0) {
            cur->used = scanned;
            old.blocks.push_back(cur);
          } else {
            // Nothing points into this text, and it was copied just above, so the block can be
            // reused at once.
            freeList.push_back(cur);
          }
          old.complete = true;
          entries.emplace_back().name = std::string(line, strcspn(line, "\t"));
          cur = fresh;
          scanned = 0;
          continue;
        }
        ContigEntry& en = entries.back();
        // Equal starts are accepted; the chunk windows depend on starts that never decrease.
        if (ev.start < en.lastStart) throw RuntimeError(name + ": unsorted vcf input");
        en.lastStart = ev.start;
        en.longest = std::max<int64_t>(en.longest, static_cast<int64_t>(ev.end) - ev.start);
        en.events.push_back(ev);
        cur->minStart = std::min(cur->minStart, ev.first());
        cur->maxEnd = std::max(cur->maxEnd, ev.last());
        ++cur->events;
        scanned = next;
      }
      if (anyLine) {
        const size_t rest = cur->used - scanned;
        if (cur->events > 0) {
          // Events point into cur, so it is handed over as it is and only the unfinished line at
          // its end is copied to a new block.
          TextBlock* fresh = newBlock();
          memcpy(fresh->text.get(), cur->text.get() + scanned, rest);
          fresh->used = rest;
          cur->used = scanned;
          entries.back().blocks.push_back(cur);
          cur = fresh;
        } else {
          // Only header lines were read, so the tail can slide to the front of the same block.
          memmove(cur->text.get(), cur->text.get() + scanned, rest);
          cur->used = rest;
        }
        scanned = 0;
      } else {
        if (cur->used >= kBlockSize - 1) throw RuntimeError(name + ": Very long line in vcf input");
        if (eof) {
          // Text without a final newline counts as cut off.
          if (cur->used > scanned) throw RuntimeError(name + ": Truncated vcf input");
          if (!entries.empty() && !entries.back().closed) entries.back().complete = true;
        }
      }
      schedule();
      if (eof) break;
    }
    freeList.push_back(cur);
    for (const ContigEntry& en : entries)
      if (!en.closed) throw RuntimeError(name + ": Truncated vcf input");
    // Writes what is left from the oldest slot on, waiting for each task in turn.
    for (int j = 0; j < slots; ++j) {
      Slot& s = ring[(ringPos + static_cast<size_t>(j)) % ring.size()];
      if (s.state != kFree) finish(s);
    }
  } catch (...) {
    drain();
    throw;
  }
  for (Predictor* p : predictors) delete p;
  predictors.clear();
}
