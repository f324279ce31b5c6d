/*
 * Reads VCF records from files, merges several sorted sources into one ordered stream, and can run
 * such a stream on a thread of its own. A VcfHandle cursor parses lines in batches into one text
 * block; the aggregate stream keeps cursors in a heap and hands out copies of the smallest record;
 * the asynchronous stream pulls records from another stream on a producer thread and passes them
 * on in recycled buffers. Records from a cursor point into its batch, while those from the two
 * streams own their line, which is released with free().
 */
#include "readdata/vcf/vcfrecordstream.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/exception.h"
#include "readdata/iohandle.h"

// contig is the position in the contig list, not the name, so the order follows that list. The
// line text breaks ties, which makes the merged order the same whichever source a record came
// from.
bool vcfRecordLess(const VcfLineRecord& a, const VcfLineRecord& b) {
  if (a.contig != b.contig) return a.contig < b.contig;
  if (a.pos != b.pos) return a.pos < b.pos;
  return strcmp(a.line, b.line) < 0;
}

int32_t parseVcfMaxLen(const char* text) {
  const int32_t kDefault = 1048576;
  if (!text) return kDefault;
  char* end;
  long long v = strtoll(text, &end, 10);
  if (v <= 0) return kDefault;
  // Only the one character after the number is looked at: 64M gives 67108864, while 2G gives
  // 2147483648, which is over the limit and falls back to the default.
  switch (*end) {
    case 0: break;
    case 'K': case 'k': v *= 1024; break;
    case 'M': case 'm': v *= 1048576; break;
    case 'G': case 'g': v *= 1073741824LL; break;
    default: return kDefault;
  }
  // The byte count is 32-bit: 2 GiB or more keeps the default.
  return v > INT32_MAX ? kDefault : static_cast<int32_t>(v);
}

int32_t vcfMaxLen() {
  static const int32_t value = parseVcfMaxLen(getenv("VCF_MAX_LEN"));
  return value;
}

VcfHandle::VcfHandle(const std::string& ownerName, const std::vector<Contig>* contigList, const std::string& filePath)
    : name(ownerName), contigs(contigList), path(filePath) {
  for (size_t i = 0; i < contigs->size(); i++) contigIndex[(*contigs)[i].name] = static_cast<int>(i);
  handle = IOHandle::open_maybe_bgzf(path.c_str(), "r");
  if (!handle)
    throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
}

VcfHandle::~VcfHandle() { delete handle; }

// The clone gets the contig list and path but not the start and end of the range, so call
// setRange() on it when it should read only a part.
VcfHandle* VcfHandle::clone() const {
  auto* h = new VcfHandle();
  h->name = name;
  h->contigs = contigs;
  h->contigIndex = contigIndex;
  h->path = path;
  h->handle = handle->clone();
  if (!h->handle) {
    // A stream that cannot share its reader opens the file again.
    h->handle = IOHandle::open_maybe_bgzf(path.c_str(), "r");
    if (!h->handle) {
      delete h;
      throw RuntimeError(err_msg("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(), strerror(errno)));
    }
  }
  return h;
}

// from has to be the start of a line, as fill() parses from there without skipping a partial one.
// The end is tested only between lines, so a line that begins before it is still read whole; an
// end below 1 means no limit.
void VcfHandle::setRange(int64_t from, int64_t to) {
  start = from;
  end = to;
  handle->seek(static_cast<off_t>(start), SEEK_SET);
}

bool VcfHandle::atEnd() { return end >= 1 && handle->seek(0, SEEK_CUR) >= end; }

VcfHandle::FetchState::~FetchState() { release(); }

void VcfHandle::FetchState::release() {
  free(lineBuf);
  lineBuf = nullptr;
  lineCap = 0;
  pending = nullptr;
  text.reset();
  batch.clear();
  handle = nullptr;
  current = nullptr;
}

namespace {

[[noreturn]] void corrupted(const VcfHandle* h) {
  throw RuntimeError(err_msg("%s: %s is corrupted", h->name.c_str(), h->path.c_str()));
}

// The INFO END of a record at pos, when it is a number from pos to 2^31 - 1.
bool info_end(const char* info, const char* stop, int64_t pos, int64_t& out) {
  // The name must open INFO or follow a semicolon, so CIEND= isn't taken for END=.
  for (const char* p = info; p + 4 <= stop; p++) {
    if ((p == info || p[-1] == ';') && memcmp(p, "END=", 4) == 0) {
      const char* d = p + 4;
      int64_t v = 0;
      const char* q = d;
      while (q < stop && *q >= '0' && *q <= '9' && v <= INT32_MAX) v = v * 10 + (*q++ - '0');
      if (q == d || v < pos || v > INT32_MAX) return false;
      out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool VcfHandle::FetchState::parse(const char* line, int n, VcfLineRecord& rec) {
  char* copy = text.get() + total;
  memcpy(copy, line, static_cast<size_t>(n));
  const char* lineEnd = copy + n - 1;
  const char* tab = static_cast<const char*>(memchr(copy, '\t', static_cast<size_t>(n - 1)));
  if (!tab) corrupted(handle);
  auto it = handle->contigIndex.find(std::string(copy, static_cast<size_t>(tab - copy)));
  // A record on a contig outside the list is skipped, not an error. total hasn't moved yet, so the
  // next line overwrites this copy.
  if (it == handle->contigIndex.end()) return false;
  // POS: a decimal number from 0 to 2^31 - 1, ended by a tab.
  const char* p = tab + 1;
  int64_t pos = 0;
  while (p < lineEnd && *p >= '0' && *p <= '9' && pos <= INT32_MAX) pos = pos * 10 + (*p++ - '0');
  if (p == tab + 1 || p >= lineEnd || *p != '\t' || pos > INT32_MAX) corrupted(handle);
  // The tabs that end ID and REF.
  const char* id = p + 1;
  const char* idEnd = static_cast<const char*>(memchr(id, '\t', static_cast<size_t>(lineEnd - id)));
  if (!idEnd) corrupted(handle);
  const char* ref = idEnd + 1;
  const char* refEnd = static_cast<const char*>(memchr(ref, '\t', static_cast<size_t>(lineEnd - ref)));
  if (!refEnd) corrupted(handle);
  rec.contig = it->second;
  rec.pos = static_cast<int32_t>(pos);
  rec.line = copy;
  rec.len = n - 1;
  rec.ref_len = static_cast<int32_t>(refEnd - ref);
  // ALT, QUAL, FILTER, then INFO: a valid END gives the span.
  const char* q = refEnd + 1;
  for (int k = 0; k < 3 && q; k++) {
    const char* t = static_cast<const char*>(memchr(q, '\t', static_cast<size_t>(lineEnd - q)));
    q = t ? t + 1 : nullptr;
  }
  if (q) {
    const char* infoEnd = static_cast<const char*>(memchr(q, '\t', static_cast<size_t>(lineEnd - q)));
    if (!infoEnd) infoEnd = lineEnd;
    while (infoEnd > q && (infoEnd[-1] == '\n' || infoEnd[-1] == '\r')) infoEnd--;
    int64_t end;
    // END is inclusive and pos counts from 1: pos 100 with END=150 spans 150 - 99 = 51 bases. For
    // pos 0 nothing is subtracted, so the span is END itself.
    if (info_end(q, infoEnd, pos, end)) rec.ref_len = static_cast<int32_t>(end - (pos > 0 ? pos - 1 : 0));
  }
  total += n;
  return true;
}

bool VcfHandle::FetchState::fill() {
  const int32_t maxLen = vcfMaxLen();
  if (!text) text.reset(new char[static_cast<size_t>(maxLen) + 2]);
  batch.clear();
  total = 0;
  index = 0;
  // The held back line still lies in lineBuf, so it has to be parsed before the loop reads into
  // that buffer again.
  if (pending) {
    VcfLineRecord rec;
    if (parse(pending, pendingLen, rec)) batch.push_back(rec);
    pending = nullptr;
  }
  if (!lineBuf) {
    lineBuf = static_cast<char*>(malloc(static_cast<size_t>(maxLen) + 2));
    if (!lineBuf) throw std::bad_alloc();
    lineCap = maxLen;
  }
  IOHandle* in = handle->handle;
  for (;;) {
    if (handle->end > 0 && in->seek(0, SEEK_CUR) >= handle->end) break;
    ssize_t n = in->read_until(lineBuf, static_cast<size_t>(lineCap - 1), '\n');
    if (n < 1) break;
    if (lineBuf[n - 1] != '\n') {
      // A line of VCF_MAX_LEN bytes or more cannot be held.
      if (n >= lineCap - 1) corrupted(handle);
      // The last line without its newline: it gets one, so that it stays a
      // record of its own in any output.
      lineBuf[n++] = '\n';
    }
    if (lineBuf[0] == '#') continue;
    lineBuf[n] = 0;
    // The block is full: the line already read is kept for the next batch, since the stream has
    // moved past it.
    if (total + n + 1 > maxLen) {
      pending = lineBuf;
      pendingLen = static_cast<int32_t>(n + 1);
      break;
    }
    VcfLineRecord rec;
    if (parse(lineBuf, static_cast<int>(n + 1), rec)) batch.push_back(rec);
  }
  if (in->error()) throw RuntimeError(err_msg("%s: %s", handle->name.c_str(), in->error_text()));
  if (batch.empty()) {
    if (pending) return fill();  // every line before it was skipped
    return false;
  }
  return next();
}

bool VcfHandle::FetchState::next() {
  if (!handle) return false;
  if (index < static_cast<int32_t>(batch.size())) {
    current = &batch[static_cast<size_t>(index++)];
    return true;
  }
  return fill();
}

// Reversed, because std::priority_queue puts the largest element on top and the merge needs the
// smallest record there.
bool operator<(const VcfHandle::iterator& a, const VcfHandle::iterator& b) {
  return vcfRecordLess(*b->current, *a->current);
}

void VcfRecordStream::FetchState::clear() {
  if (current) {
    free(current->line);
    delete current;
  }
  current = nullptr;
  stream = nullptr;
}

bool vcf_record_stream_iterator_cmp(const VcfRecordStream::iterator& a, const VcfRecordStream::iterator& b) {
  if (!b->current) return false;
  return !a->current || vcfRecordLess(*b->current, *a->current);
}

AggregateVcfRecordStream::AggregateVcfRecordStream(const std::vector<VcfHandle::iterator>& cursors)
    : heap(std::make_shared<std::priority_queue<VcfHandle::iterator>>()) {
  for (const auto& c : cursors)
    if (c->current) heap->push(c);
}

int AggregateVcfRecordStream::next(VcfLineRecord** out) {
  if (heap->empty()) return 0;
  if (*out)
    free((*out)->line);
  else
    *out = new VcfLineRecord();
  // The cursor is popped before it moves because its record is its sort key, and the line is
  // copied first because next() may refill the batch it points into.
  VcfHandle::iterator top = heap->top();
  heap->pop();
  const VcfLineRecord& r = *top->current;
  (*out)->contig = r.contig;
  (*out)->pos = r.pos;
  (*out)->len = r.len;
  (*out)->ref_len = r.ref_len;
  (*out)->line = strdup(r.line);
  if (!(*out)->line) throw std::bad_alloc();
  if (top->next())
    heap->push(top);
  else
    top->release();
  return 1;
}

AsyncAggregateVcfRecordStream::RecordBuffer::~RecordBuffer() {
  for (VcfLineRecord& r : records) ::free(r.line);
}

// A null closes the queue for good. After that a push returns 0 and the buffer stays with the
// caller, who must delete it.
int AsyncAggregateVcfRecordStream::BufferQueue::push(RecordBuffer* b) {
  std::lock_guard<std::mutex> lock(mutex);
  if (closed) return 0;
  if (b) {
    items.push_back(b);
    notEmpty.notify_one();
  } else {
    closed = true;
    notEmpty.notify_all();
  }
  return 1;
}

AsyncAggregateVcfRecordStream::RecordBuffer* AsyncAggregateVcfRecordStream::BufferQueue::pop() {
  std::unique_lock<std::mutex> lock(mutex);
  // Items left in a closed queue are still handed out; null comes only once it is both closed and
  // empty.
  while (items.empty()) {
    if (closed) return nullptr;
    notEmpty.wait(lock);
  }
  RecordBuffer* b = items.front();
  items.pop_front();
  return b;
}

AsyncAggregateVcfRecordStream::AsyncAggregateVcfRecordStream(VcfRecordStream* src, bool owns)
    : source(src), ownsSource(owns) {}

AsyncAggregateVcfRecordStream::~AsyncAggregateVcfRecordStream() {
  spare.push(nullptr);  // a producer waiting for a buffer wakes and ends
  if (producer.joinable()) producer.join();
  for (BufferQueue* q : {&filled, &spare})
    for (RecordBuffer* b : q->items) delete b;
  delete current;
  if (ownsSource) delete source;
}

// Call it once and before next(), which would otherwise wait for a buffer that never arrives.
// Three buffers circulate: the producer takes them from spare and fills them, the consumer empties
// and returns them, so a slow consumer holds the producer back.
void AsyncAggregateVcfRecordStream::start() {
  for (int i = 0; i < 3; i++) spare.push(new RecordBuffer());
  producer = std::thread([this] { produce(); });
}

void AsyncAggregateVcfRecordStream::produce() {
  try {
    for (;;) {
      RecordBuffer* b = spare.pop();
      if (!b) break;
      b->count = 0;
      b->bytes = 0;
      b->read = 0;
      bool ended = false;
      while (b->bytes < RecordBuffer::kBudget && b->count < RecordBuffer::kCapacity) {
        VcfLineRecord* slot = &b->records[static_cast<size_t>(b->count)];
        if (source->next(&slot) == 0) {
          ended = true;
          break;
        }
        b->bytes += slot->len + 24;
        b->count++;
      }
      if (!filled.push(b)) delete b;
      if (ended) break;
    }
  } catch (...) {
    // Raised again on the consuming thread.
    error = std::current_exception();
  }
  // Closing comes after error is set, and the queue's mutex orders the two, so the consumer sees
  // the error once pop() gives null.
  filled.push(nullptr);
}

int AsyncAggregateVcfRecordStream::next(VcfLineRecord** out) {
  for (;;) {
    if (current && current->read < current->count) break;
    if (current) {
      if (!spare.push(current)) delete current;
      current = nullptr;
    }
    current = filled.pop();
    if (!current) {
      if (error) std::rethrow_exception(error);
      return 0;
    }
    current->read = 0;
  }
  if (!*out) *out = new VcfLineRecord();
  // Swapping hands the line over without copying it. The buffer takes the caller's old record in
  // exchange and from then on owns that record's line.
  std::swap(**out, current->records[static_cast<size_t>(current->read++)]);
  return 1;
}
