/*
 * Turns blocks of BAM records into a BGZF-compressed BAM file and, for coordinate-sorted output to
 * a file, builds the BAI index in the same pass. A writer opens its target, writes the header and
 * starts the indexer; operator() then fixes the bin field of the records in each block and writes
 * them out. The indexer holds an entry per record until on_block has corrected its file offset,
 * then hands large batches to a pool task that writes finished references. The end must run in
 * order: flush the data, finish the index, close the file, then commit the target.
 */
#include "driver/braxil/bamwriter.h"

#include <unistd.h>

#include <cctype>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/GenomeIndex.h"

namespace braxil {

namespace {

// A reference this long or longer gets no index: below it, positions shifted right by 14 stay
// under 32768 and fit the 15 window bits of an entry.
constexpr uint32_t kBaiMaxLength = uint32_t(1) << 29;
// Lies above 37448, the last bin record_end_bin gives to a position below 2^29, so it can't
// collide with a real bin.
constexpr int kPseudoBin = 37450;

[[noreturn]] void write_failed(const std::string& path, IOHandle* h) {
  throw RuntimeError(err_msg("Error writing to file %s: %s\n", path.c_str(), h->error_text()));
}

int64_t coord_budget(void* user, int key) { return key == 0 ? static_cast<CoordIndexer*>(user)->budget : 0; }

// Accepts only text that is a number to its last character: "7" parses, while "", " 7" and "7x"
// don't. strtol would skip leading white space, hence the test up front.
bool parse_long(const std::string& text, long* v) {
  if (text.empty() || isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end;
  // strtol sets errno on overflow but doesn't clear it on success, so a stale value would reject a
  // good number.
  errno = 0;
  *v = strtol(text.c_str(), &end, 10);
  return *end == 0 && errno == 0;
}

}  // namespace

// A value that doesn't parse also gives def, without a message; check_output_options is what
// reports it.
long output_option_int(const OutputOptions& opts, const char* key, long def) {
  auto it = opts.find(key);
  if (it == opts.end()) return def;
  long v;
  return parse_long(it->second, &v) ? v : def;
}

std::string unknown_output_option(const OutputOptions& opts) {
  for (const auto& [key, value] : opts) {
    bool known = false;
    for (const char* k : kOutputOptionKeys) known = known || key == k;
    if (!known) return key;
  }
  return "";
}

// Returns the bad item as "key=value", such as "bam_compression=10". Absent keys pass, and keys
// outside kOutputOptionKeys aren't looked at here.
std::string check_output_options(const OutputOptions& opts) {
  for (const char* key : kOutputOptionKeys) {
    auto it = opts.find(key);
    long v;
    // A compression level: -1 (the library's default) to 9.
    if (it != opts.end() && (!parse_long(it->second, &v) || v < -1 || v > 9)) return it->first + "=" + it->second;
  }
  return "";
}

OutputTarget::OutputTarget(const std::string& path) : target(path) {
  if (is_stdout()) {
    raw = new POSIXIOHandle(1, 1);
    return;
  }
  size_t slash = path.rfind('/');
  // "a/b.bam" gives "a", "/b.bam" gives "/" and "b.bam" gives ".".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (access(dir.c_str(), W_OK) != 0)
    throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
  out.open(path);
  raw = IOHandle::open(out.path().c_str(), "w");
  if (!raw) throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
}

// Returns 1 when written whole, 0 at the first short or failed write. Name lengths count the
// closing zero byte, so "chr1" is stored with length 5.
int write_bam_header(IOHandle* h, const Header& header) {
  auto put = [h](const void* p, size_t n) { return h->write(p, n) == static_cast<ssize_t>(n); };
  int32_t l_text = static_cast<int32_t>(header.text.size());
  int32_t n_ref = static_cast<int32_t>(header.contigs.size());
  if (!put("BAM\1", 4) || !put(&l_text, 4) || !put(header.text.data(), header.text.size()) || !put(&n_ref, 4))
    return 0;
  for (const Contig& c : header.contigs) {
    int32_t l_name = static_cast<int32_t>(strlen(c.name) + 1);
    int32_t l_ref = static_cast<int32_t>(c.length);
    if (!put(&l_name, 4) || !put(c.name, size_t(l_name)) || !put(&l_ref, 4)) return 0;
  }
  return 1;
}

int64_t record_end_bin(char* body) {
  const Core c = load_core(body);
  // A record without a position gets bin 4680, which is what the 16 kb formula gives for position
  // -1, and end 0, which add files under window 0.
  if (c.pos < 0) {
    wr_u16(body + 10, 4680);
    return 0;
  }
  int64_t span = 0;
  const char* cig = body + 32 + c.l_read_name;
  for (int i = 0; i < c.n_cigar_op; ++i) {
    uint32_t op = rd_u32(cig + 4 * i);
    switch (op & 0xf) {
      // M, D, N, = and X advance along the reference; the other operations don't add to the span.
      case 0: case 2: case 3: case 7: case 8: span += op >> 4; break;
      default: break;
    }
  }
  int64_t beg = c.pos;
  // A record that covers no reference base counts as one base long, so last never falls before
  // beg.
  int64_t end = std::max(beg + 1, beg + span);
  int64_t last = end - 1;
  int bin;
  // Picks the smallest bin that holds both ends, trying 16 kb first and widening eightfold each
  // time. With pos 16380 and 10M, last is 16389: the 16 kb windows are 0 and 1, the 128 kb windows
  // are both 0, so the bin is 585.
  if (beg >> 14 == last >> 14)
    bin = static_cast<int>(4681 + (last >> 14));
  else if (beg >> 17 == last >> 17)
    bin = static_cast<int>(585 + (last >> 17));
  else if (beg >> 20 == last >> 20)
    bin = static_cast<int>(73 + (last >> 20));
  else if (beg >> 23 == last >> 23)
    bin = static_cast<int>(9 + (last >> 23));
  else if (beg >> 26 == last >> 26)
    bin = static_cast<int>(1 + (last >> 26));
  else if (beg >> 29 == last >> 29)
    bin = 0;
  else
    bin = 4680;
  wr_u16(body + 10, static_cast<uint16_t>(bin));
  return end;
}

Header unsorted_header(const Header& in) {
  Header h = in;
  if (h.text.compare(0, 4, "@HD\t") != 0) {
    h.text = "@HD\tVN:1.6\tSO:unsorted\n" + h.text;
    return h;
  }
  size_t nl = h.text.find('\n');
  std::string line = h.text.substr(0, nl);
  std::string rest = nl == std::string::npos ? std::string() : h.text.substr(nl);
  std::vector<std::string> fields;
  size_t at = 0;
  bool have_so = false;
  for (;;) {
    size_t tab = line.find('\t', at);
    std::string f = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
    // Replaced in place, so the order of the fields stays as it was.
    if (f.compare(0, 3, "SO:") == 0) {
      f = "SO:unsorted";
      have_so = true;
    }
    fields.push_back(f);
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  if (!have_so) fields.push_back("SO:unsorted");
  // rest still begins with its newline; a header that is a single line without one gets it here.
  h.text = join(fields, '\t') + (rest.empty() ? std::string("\n") : rest);
  return h;
}

// ---- CoordIndexer ----

CoordIndexer::~CoordIndexer() {
  // An index task still queued or running uses the index file and the
  // entries: it ends first.
  try {
    // An exception leaving a destructor would end the program, so it is swallowed here.
    take_task();
  } catch (...) {
  }
  delete bai;
}

void CoordIndexer::start(const std::string&, IOHandle* o, const Header& header, thread_coop& p) {
  out = o;
  pool = &p;
  // The header must already be written: this offset is where the first record starts, and so where
  // the first chunk begins.
  lastoff = out->seek(0, SEEK_CUR);
  resolved = 0;
  next_ref = 0;
  n_ref = static_cast<int32_t>(header.contigs.size());
  budget = static_cast<int64_t>(p.workers.size()) << 20;
  // Without an index path the output still runs on the pool, but active stays false, so add and
  // done return at once.
  if (index_path.empty()) {
    out->set_async(&p, nullptr, this, coord_budget);
    return;
  }
  bai = IOHandle::open(index_path.c_str(), "w");
  if (!bai) throw RuntimeError(err_msg("Failed to open file %s: %s\n", index_path.c_str(), strerror(errno)));
  active = true;
  put("BAI\1", 4);
  put(&n_ref, 4);
  out->set_async(&p, &CoordIndexer::on_block, this, coord_budget);
}

void CoordIndexer::put(const void* p, size_t n) {
  if (bai->write(p, n) != static_cast<ssize_t>(n))
    throw RuntimeError(err_msg("Failed to write to file %s: %s\n", index_path.c_str(), bai->error_text()));
}

// voff is the offset just after the record; its start is the voff of the entry before it, which
// flush_contig tracks in lastoff. The body's bin must already be rewritten, as it is copied from
// there.
void CoordIndexer::add(const char* body, int64_t end, int64_t voff) {
  if (!active) return;
  Entry e;
  e.tid = rd_i32(body);
  e.bin = rd_u16(body + 10);
  // The low 15 bits hold the 16 kb window of the last base, and the top bit marks an unmapped
  // read. An end of 40000 gives window 2, or 0x8002 when unmapped.
  uint16_t w = end > 0 ? static_cast<uint16_t>(((end - 1) >> 14) & 0x7FFF) : 0;
  if (rec_flag(body) & 4) w |= 0x8000;
  e.win = w;
  e.voff = static_cast<uint64_t>(voff);
  pending.push_back(e);
}

void CoordIndexer::take_task() { running.wait(); }

void CoordIndexer::on_block(void* user, int64_t a, int64_t b) {
  CoordIndexer* self = static_cast<CoordIndexer*>(user);
  if (!self->active) return;
  // Offsets rise through pending, so the scan stops at the first one beyond a. With a = 1000 and b
  // = 1400, an entry at 980 becomes 1380 and one at 1001 waits for a later call. resolved keeps
  // corrected entries from being shifted twice.
  while (self->resolved < self->pending.size() && static_cast<int64_t>(self->pending[self->resolved].voff) <= a) {
    self->pending[self->resolved].voff += static_cast<uint64_t>(b - a);
    self->resolved += 1;
  }
  if (self->resolved < 100000) return;
  // The previous task pops from offs, so it has to end before more entries are added.
  self->take_task();
  self->offs.insert(self->offs.end(), self->pending.begin(),
                    self->pending.begin() + static_cast<long>(self->resolved));
  self->pending.erase(self->pending.begin(), self->pending.begin() + static_cast<long>(self->resolved));
  self->resolved = 0;
  self->running.submit(*self->pool, [self] { guarded([self] { self->index_batch(); }); });
}

void CoordIndexer::done() {
  if (!active) return;
  out->set_async(nullptr, nullptr, nullptr, nullptr);
  take_task();
  // Takes what is left without looking at resolved, so the offsets must be final by now;
  // BamWriter::finish flushes the output before it calls this.
  offs.insert(offs.end(), pending.begin(), pending.end());
  pending.clear();
  // index_batch holds back the group that the last entry belongs to. This end mark, a tid that no
  // record carries, lets the last real group through.
  offs.push_back(Entry{-2, 0, 0, 0});
  index_batch();
  assert(offs.empty() && "offs.empty()");
  if (bai->close() < 0)
    throw RuntimeError(err_msg("Failed to write to file %s: %s\n", index_path.c_str(), bai->error_text()));
  delete bai;
  bai = nullptr;
  active = false;
}

void CoordIndexer::write_empty_ref() {
  int32_t zero[2] = {0, 0};
  put(zero, 8);
}

// Writes a reference only once an entry with another tid follows it, since more of its records may
// still come. Needs entries grouped by reference in header order, with unplaced ones last. With
// three references and records on 0 and 2 only, it writes 0, an empty 1, then 2.
void CoordIndexer::index_batch() {
  while (!offs.empty()) {
    int32_t t = offs.front().tid;
    if (t == offs.back().tid) break;
    // References are found by their place in the index, so those without records need an empty
    // entry. For t = -1 this runs through all that remain.
    while (next_ref < n_ref && next_ref != t) {
      write_empty_ref();
      ++next_ref;
    }
    if (t < 0) {
      write_unplaced();
      // One past n_ref records that the unplaced count is written, so the end branch below doesn't
      // write it again.
      next_ref = n_ref + 1;
    } else {
      flush_contig(t);
      next_ref = t + 1;
    }
  }
  if (offs.size() == 1 && offs.front().tid == -2) {
    while (next_ref < n_ref) {
      write_empty_ref();
      ++next_ref;
    }
    // No unplaced records came: this writes a count of zero.
    if (next_ref == n_ref) {
      write_unplaced();
      ++next_ref;
    }
    offs.pop_front();
  }
}

void CoordIndexer::write_unplaced() {
  uint64_t count = 0;
  while (!offs.empty() && offs.front().tid == -1) {
    lastoff = static_cast<int64_t>(offs.front().voff);
    offs.pop_front();
    ++count;
  }
  put(&count, 8);
}

void CoordIndexer::flush_contig(int32_t t) {
  using Chunks = GenomeIndex::ChunkList;
  const int64_t ref_beg = lastoff;
  std::map<uint32_t, Chunks> bins;
  std::vector<uint64_t> linear;
  uint64_t mapped = 0, unmapped = 0;
  Chunks* current = nullptr;
  uint32_t current_bin = UINT32_MAX;
  while (!offs.empty() && offs.front().tid == t) {
    const Entry e = offs.front();
    offs.pop_front();
    uint32_t w;
    if (e.win & 0x8000) {
      ++unmapped;
      w = e.win & 0x7FFF;
    } else {
      ++mapped;
      w = e.win;
    }
    // Windows reached for the first time get the start of this record. If linear has 2 entries and
    // w is 4, windows 2, 3 and 4 all get it, including those skipped over.
    if (w >= linear.size()) linear.resize(w + 1, static_cast<uint64_t>(lastoff));
    // Consecutive records in one bin extend a single chunk; a change of bin opens a new one.
    // current stays valid because inserting into a std::map doesn't move its elements.
    if (current && e.bin == current_bin) {
      assert(current->back().second == lastoff && "last->second.back().second == lastoff");
      current->back().second = static_cast<off_t>(e.voff);
    } else {
      current = &bins[e.bin];
      current->emplace_back(lastoff, static_cast<off_t>(e.voff));
      current_bin = e.bin;
    }
    lastoff = static_cast<int64_t>(e.voff);
  }
  // Folds small bins into their parents, finest level first, so that folded chunks can move up
  // again. A level runs from first to 8 * first, such as 4681 to 37448.
  for (uint32_t first : {4681u, 585u, 73u, 9u, 1u}) {
    for (auto it = bins.lower_bound(first); it != bins.end() && it->first <= 8 * first;) {
      const Chunks& ch = it->second;
      // The upper bits of a virtual offset are the file position of its block, so this measures
      // the bin's spread in compressed bytes.
      if ((ch.back().second >> 16) - (ch.front().first >> 16) <= 65535) {
        // Bin 4690 goes to 586. The parent's number is below first, so adding it doesn't disturb
        // this loop.
        Chunks& parent = bins[(it->first - 1) >> 3];
        parent.insert(parent.end(), ch.begin(), ch.end());
        mergeChunks(parent, 16);
        it = bins.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Added after the folding, and counted in n_bin like a real bin. Its two pairs aren't both
  // chunks: the first is the reference's offset range, the second its mapped and unmapped counts.
  Chunks& pseudo = bins[kPseudoBin];
  pseudo.emplace_back(ref_beg, lastoff);
  pseudo.emplace_back(static_cast<off_t>(mapped), static_cast<off_t>(unmapped));
  int32_t n_bin = static_cast<int32_t>(bins.size());
  put(&n_bin, 4);
  for (const auto& [bin, ch] : bins) {
    uint32_t b = bin;
    int32_t n = static_cast<int32_t>(ch.size());
    put(&b, 4);
    put(&n, 4);
    for (const auto& c : ch) {
      uint64_t v[2] = {static_cast<uint64_t>(c.first), static_cast<uint64_t>(c.second)};
      put(v, 16);
    }
  }
  int32_t n_intv = static_cast<int32_t>(linear.size());
  put(&n_intv, 4);
  if (!linear.empty()) put(linear.data(), linear.size() * 8);
}

// ---- BamWriter ----

BamWriter::BamWriter(const std::string& path, const OutputOptions& opts, const Header& header, thread_coop& pool,
                     Indexer* ix, size_t block_size)
    : PipeStage(pool, block_size, 2 * std::max<size_t>(1, pool.workers.size()), 1), target(path), indexer(ix) {
  write_counter = ResourceProfiler::counter("bam_write");
  // Standard output defaults to the fast level 1, a file to the library's own default.
  long level = output_option_int(opts, "bam_compression", target.is_stdout() ? 1 : -1);
  out = new BGZFHandle(target.take_handle(), static_cast<int>(level));
  if (indexer) {
    Header h = header;
    // The whole @HD line is replaced, so its other fields are not carried over, unlike in
    // unsorted_header.
    std::string hd = std::string("@HD\tVN:1.6\tSO:") + indexer->sort_order() + "\n";
    if (h.text.compare(0, 4, "@HD\t") == 0) {
      size_t nl = h.text.find('\n');
      h.text = hd + (nl == std::string::npos ? std::string() : h.text.substr(nl + 1));
    } else {
      h.text = hd + h.text;
    }
    if (!write_bam_header(out, h)) write_failed(path, out);
    // An empty path tells start to build no index, so it has to be settled before that call.
    indexer->index_path.clear();
    if (!target.is_stdout() && std::string(indexer->sort_order()) == "coordinate") {
      std::string bai = path + ".bai";
      std::string where = target.file().addIndex(bai);
      const Contig* too_long = nullptr;
      for (const Contig& c : header.contigs)
        if (c.length >= kBaiMaxLength) {
          too_long = &c;
          break;
        }
      if (too_long) {
        fprintf(stderr, "Warning: reference %s is too long for a BAI index; no index written\n", too_long->name);
        target.file().skipIndex(where);
      } else {
        indexer->index_path = where;
      }
    }
    indexer->start(path, out, h, pool);
  } else {
    if (!write_bam_header(out, header)) write_failed(path, out);
    out->set_async(&pool, nullptr, nullptr, nullptr);
  }
}

BamWriter::~BamWriter() {
  // operator() writes to out, so the stage is brought to rest before out is deleted.
  quiesce();
  delete out;
}

void BamWriter::operator()(Block* b, size_t) {
  {
    ResourceProfiler::Timer timer(write_counter);
    char* p = b->data();
    char* stop = p + b->used;
    if (indexer) {
      // Records go out one at a time because the offset after each is needed for the index. add
      // follows both the bin rewrite and the write, as it uses the results of both.
      while (p < stop) {
        size_t n = size_t(rd_u32(p)) + 4;
        assert(p + n <= stop && "n == 0");
        int64_t end = record_end_bin(p + 4);
        if (out->write(p, n) != static_cast<ssize_t>(n)) write_failed(target.path(), out);
        indexer->add(p + 4, end, out->virtual_offset());
        ++count;
        p += n;
      }
    } else {
      while (p < stop) {
        size_t n = size_t(rd_u32(p)) + 4;
        assert(p + n <= stop && "n == 0");
        record_end_bin(p + 4);
        ++count;
        p += n;
      }
      // With no index to feed, the block goes out in one write once its bins are rewritten in
      // place.
      if (b->used && out->write(b->data(), b->used) != static_cast<ssize_t>(b->used))
        write_failed(target.path(), out);
    }
  }
  free(b);
}

int BamWriter::finish() {
  PipeStage::finish();
  if (out->flush() < 0) write_failed(target.path(), out);
  if (indexer) indexer->done();
  if (out->close() < 0) write_failed(target.path(), out);
  // Comes last, so a failure in any step above throws before the output is put in place.
  target.commit();
  return 0;
}

void BamWriter::add_output_stats(StatsMap& stats) {
  if (!target.is_stdout()) {
    off_t size = IOHandle::file_size(target.path().c_str());
    if (size >= 0) stats_add(stats, "output file size", "%ld", static_cast<long>(size));
  }
  stats_add(stats, "reads", "%lu", static_cast<unsigned long>(count));
}

}  // namespace braxil
