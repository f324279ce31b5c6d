#include "readdata/cram/cram_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/http/url.h"
#include "base/exception.h"
#include "readdata/BamIndex.h"
#include "readdata/BamIndexHelper.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_slice_decode.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"

namespace {

crai_node top_node(int ref_id) {
  crai_node n;
  n.ref_id = ref_id;
  n.start = INT32_MIN;
  n.end = INT32_MAX;
  return n;
}

bool contains(const crai_node& outer, const crai_node& inner) {
  return outer.start <= inner.start && inner.end <= outer.end;
}

// One CRAI line: reference id, start, span, container offset, slice offset,
// slice size. False for anything that is not six numbers.
bool parse_line(const char* line, int32_t* ref, int32_t* start, int32_t* span, int64_t* offset, int32_t* soff,
                int32_t* ssize) {
  int r, st, sp, so, sz;
  long off;
  if (std::sscanf(line, "%d%d%d%ld%d%d", &r, &st, &sp, &off, &so, &sz) != 6) return false;
  *ref = r;
  *start = st;
  *span = sp;
  *offset = off;
  *soff = so;
  *ssize = sz;
  return true;
}

// References a .crai may name when the CRAM beside it cannot tell how many
// its header holds: enough for any usual header, and the empty top nodes of
// ids below it stay within a small bound.
constexpr int32_t kRefsWhenUnknown = 1 << 20;

// The number of references in the header of the CRAM at path, or -1 when it
// cannot be read.
int header_ref_count(const char* path) {
  cram_file* fd = cram_open(path, "r");
  if (!fd) return -1;
  int n = fd->header ? static_cast<int>(fd->header->sq.size()) : -1;
  // Only the header was read: freed without the reading statistics of a
  // close.
  cram_discard(fd);
  return n;
}

}  // namespace

int cram_index_load(crai_table* t, const char* path, int nrefs) {
  if (!t->refs.empty()) return 0;
  t->refs.push_back(top_node(-1));
  std::string crai = sidecar_name(path, ".crai");
  struct stat st;
  if (::stat(crai.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    std::fprintf(stderr, "cram index %s is truncated\n", crai.c_str());
    return -1;
  }
  IOHandle* fp = iohc_open_gzip(crai.c_str(), "r");
  if (!fp) return -1;
  if (nrefs < 0) nrefs = header_ref_count(path);
  // Reference ids the header cannot hold are refused: each id grows the
  // table of top nodes to it.
  const int32_t max_ref = nrefs >= 0 ? nrefs - 1 : kRefsWhenUnknown - 1;
  std::vector<crai_node*> stack{&t->refs[0]};
  int32_t last_ref = -1;
  int64_t last_offset = -1;
  int32_t last_soff = -1, slice = 0;
  char line[4096];
  while (iohc_gets(line, sizeof line, fp)) {
    crai_node e;
    int32_t span;
    if (!parse_line(line, &e.ref_id, &e.start, &span, &e.offset, &e.slice_offset, &e.slice_size)) continue;
    if (e.ref_id < -1 || e.ref_id > max_ref) {
      std::fprintf(stderr, "Malformed index file, refid %d\n", e.ref_id);
      iohc_close(fp);
      return -1;
    }
    e.end = static_cast<int32_t>(static_cast<int64_t>(e.start) + span - 1);
    if (e.offset != last_offset) {
      slice = 0;
    } else if (e.slice_offset != last_soff) {
      ++slice;
    }
    e.slice = slice;
    last_offset = e.offset;
    last_soff = e.slice_offset;
    if (e.ref_id != last_ref) {
      size_t want = static_cast<size_t>(e.ref_id) + 2;
      while (t->refs.size() < want) t->refs.push_back(crai_node{});
      crai_node& top = t->refs[static_cast<size_t>(e.ref_id) + 1];
      // Lines of a reference that come back after another's are added to
      // those read before.
      if (top.start != INT32_MIN) top = top_node(e.ref_id);
      stack.assign(1, &top);
      last_ref = e.ref_id;
    }
    while (stack.size() > 1 && !contains(*stack.back(), e)) stack.pop_back();
    crai_node* parent = stack.back();
    if (parent->children.capacity() == parent->children.size())
      parent->children.reserve(std::max<size_t>(16, parent->children.size() * 2));
    parent->children.push_back(std::move(e));
    stack.push_back(&parent->children.back());
  }
  // Lines of a reference that came back follow its later lines: the
  // queries walk a reference's lines by start. (The unplaced lines keep
  // their file order: a query takes the first.)
  for (size_t r = 1; r < t->refs.size(); ++r) {
    crai_node& top = t->refs[r];
    auto by_start = [](const crai_node& a, const crai_node& b) { return a.start < b.start; };
    if (!std::is_sorted(top.children.begin(), top.children.end(), by_start))
      std::stable_sort(top.children.begin(), top.children.end(), by_start);
  }
  if (iohc_close(fp) != 0) {
    std::fputs(err_msg("Failed to read file %s\n", crai.c_str()), stderr);
    return -1;
  }
  return 0;
}

void cram_index_free(crai_table* t) {
  if (t) t->refs.clear();
}

const crai_node* cram_index_query(const crai_table* t, int ref_id, int64_t pos) {
  if (!t || ref_id < -1 || static_cast<size_t>(ref_id) + 1 >= t->refs.size()) return nullptr;
  const crai_node& top = t->refs[static_cast<size_t>(ref_id) + 1];
  if (top.children.empty()) return nullptr;
  const crai_node* prev = nullptr;
  for (const crai_node& c : top.children) {
    if (pos < c.start) return prev ? prev : &c;
    if (c.end >= pos) return &c;
    prev = &c;
  }
  return &top.children.back();
}

namespace {

using ChunkList = std::vector<std::pair<uint64_t, uint64_t>>;

uint64_t voffset(const crai_node& e) {
  return (static_cast<uint64_t>(e.offset) << 16) + static_cast<uint64_t>(e.slice);
}

// Appends the chunks of e and of its nested lines; false ends the walk.
bool collect(const crai_node& e, int ref_id, int64_t start, int64_t end, ChunkList& out) {
  if (ref_id >= 0) {
    if (e.ref_id > ref_id) return false;
    if (e.ref_id < ref_id || e.end < start + 1) return true;
    if (e.start > end) return false;
  }
  out.emplace_back(voffset(e), voffset(e) + 1);
  if (ref_id < 0) {
    if (!e.children.empty()) collect(e.children.front(), ref_id, start, end, out);
    return false;
  }
  for (const crai_node& c : e.children)
    if (!collect(c, ref_id, start, end, out)) return false;
  return true;
}

}  // namespace

int crai_query_chunks(const crai_table* t, int ref_id, int64_t start, int64_t end, const crai_node* first,
                      ChunkList& out) {
  out.clear();
  if (!first || !t || ref_id < -1 || static_cast<size_t>(ref_id) + 1 >= t->refs.size()) return 0;
  const crai_node& top = t->refs[static_cast<size_t>(ref_id) + 1];
  size_t i = static_cast<size_t>(first - top.children.data());
  if (i >= top.children.size()) return 0;
  for (; i < top.children.size(); ++i)
    if (!collect(top.children[i], ref_id, start, end, out)) break;
  if (ref_id < 0 && !out.empty()) out.front().second = ~uint64_t(0);
  if (out.size() >= 2) {
    std::sort(out.begin(), out.end());
    size_t kept = 0;
    for (size_t k = 1; k < out.size(); ++k) {
      if (out[k].first <= out[kept].second)
        out[kept].second = std::max(out[kept].second, out[k].second);
      else
        out[++kept] = out[k];
    }
    out.resize(kept + 1);
  }
  return static_cast<int>(out.size());
}

// ---------------------------------------------------------------------------
// Building

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && std::strtol(v, nullptr, 10) != 0;
}

struct BuildSwitches {
  bool check_counter, print_ref;
};
const BuildSwitches& build_switches() {
  static const BuildSwitches s{env_set("cram_check_record_counter"), env_set("cram_print_header_ref")};
  return s;
}

int put_line(IOHandle* out, int32_t ref, int64_t start, int64_t span, int64_t offset, int32_t soff, int32_t ssize) {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "%d\t%ld\t%ld\t%ld\t%d\t%d\n", ref, static_cast<long>(start),
                        static_cast<long>(span), static_cast<long>(offset), soff, ssize);
  return iohc_write(buf, 1, static_cast<size_t>(n), out) == n ? 0 : -1;
}

// Lines of a decoded slice of several references: one per run of records on
// one reference.
int multi_ref_lines(cram_slice* s, IOHandle* out, int64_t offset, int32_t soff, int32_t ssize) {
  size_t n = s->crecs.size(), i = 0;
  while (i < n) {
    int32_t ref = s->crecs[i].ref_id;
    int64_t start = s->crecs[i].apos, last = s->crecs[i].aend;
    size_t j = i + 1;
    for (; j < n && s->crecs[j].ref_id == ref; ++j) last = std::max<int64_t>(last, s->crecs[j].aend);
    if (put_line(out, ref, start, last - start + 1, offset, soff, ssize) < 0) return -1;
    i = j;
  }
  return 0;
}

// Decodes a slice for the positions of its records only: no reference
// bases are fetched, no MD/NM made, no MD5 checked.
int decode_positions(cram_file* fd, cram_container* c, cram_slice* s) {
  const int32_t no_ref = fd->no_ref, decode_md = fd->decode_md, ignore_md5 = fd->ignore_md5;
  fd->no_ref = 1;
  fd->decode_md = 0;
  fd->ignore_md5 = 1;
  int r;
  try {
    r = cram_decode_slice(fd, c, s, fd->header);
  } catch (...) {
    r = -1;
  }
  fd->no_ref = no_ref;
  fd->decode_md = decode_md;
  fd->ignore_md5 = ignore_md5;
  return r;
}

int build_into(cram_file* fd, IOHandle* out) {
  const BuildSwitches& sw = build_switches();
  int64_t records = 0;
  for (;;) {
    int64_t F = iohc_tell(fd->fp);
    std::unique_ptr<cram_container, void (*)(cram_container*)> c(cram_read_container(fd), cram_free_container);
    if (!c) return fd->err ? -1 : 0;
    if (sw.print_ref)
      std::fprintf(stderr, "c ref %d start %d end %d\n", c->ref_seq_id, c->ref_seq_start,
                   c->ref_seq_start + c->ref_seq_span);
    if (c->is_eof) return 0;  // the end-of-file container gives no line
    if (sw.check_counter && c->record_counter != records) return -1;
    std::unique_ptr<cram_block, void (*)(cram_block*)> ch(cram_read_block(fd), cram_free_block);
    if (!ch || ch->content_type != COMPRESSION_HEADER) {
      fd->err |= CRAM_ERR_IO;
      return -1;
    }
    c->comp_hdr = cram_decode_comp_header(fd, ch.get());
    if (!c->comp_hdr) return -1;
    for (int i = 0; i < c->num_landmarks; ++i) {
      int64_t here = iohc_tell(fd->fp);
      if (here - F - c->header_length != c->landmark[static_cast<size_t>(i)]) {
        fd->err |= CRAM_ERR_IO;
        return -1;
      }
      std::unique_ptr<cram_slice, void (*)(cram_slice*)> s(cram_read_slice(fd), [](cram_slice* p) {
        cram_free_slice(p);
      });
      if (!s) return -1;
      const cram_slice_header* h = s->hdr;
      if (sw.print_ref)
        std::fprintf(stderr, "s ref %d start %d end %d\n", h->ref_seq_id, h->ref_seq_start,
                     h->ref_seq_start + h->ref_seq_span);
      records += h->num_records;
      int32_t size = static_cast<int32_t>(iohc_tell(fd->fp) - here);
      int32_t soff = c->landmark[static_cast<size_t>(i)];
      if (h->ref_seq_id >= -1) {
        if (put_line(out, h->ref_seq_id, h->ref_seq_start, h->ref_seq_span, F, soff, size) < 0) {
          fd->err |= CRAM_ERR_IO;
          return -1;
        }
      } else if (decode_positions(fd, c.get(), s.get()) == 0) {
        if (multi_ref_lines(s.get(), out, F, soff, size) < 0) {
          fd->err |= CRAM_ERR_IO;
          return -1;
        }
      } else {
        fd->err = 0;  // an undecodable slice gives no line
      }
    }
    if (iohc_tell(fd->fp) != F + c->header_length + c->length) {
      fd->err |= CRAM_ERR_IO;
      return -1;
    }
  }
}

}  // namespace

int cram_index_build_to(cram_file* fd, const char* crai_path) {
  IOHandle* out = iohc_open_gzip(crai_path, "wb");
  if (!out) {
    std::fputs(err_msg("Failed to open file %s, %s\n", crai_path, std::strerror(errno)), stderr);
    return -1;
  }
  int r;
  try {
    r = build_into(fd, out);
  } catch (...) {
    iohc_close(out);
    throw;
  }
  if (iohc_close(out) != 0) {
    std::fputs(err_msg("Failed to write to file %s, %s\n", crai_path, std::strerror(errno ? errno : EIO)), stderr);
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  return r < 0 || fd->err ? -1 : 0;
}

int cram_index_build(cram_file* fd, const char* path) {
  if (std::strlen(path) > 4090) return -1;
  std::string crai = std::string(path) + ".crai";
  return cram_index_build_to(fd, crai.c_str());
}

int cram_slice_index_line(cram_container* c, int i, int* cursor, int32_t* ref_id, int32_t* start, int32_t* span,
                          int32_t* slice_offset, int32_t* slice_size) {
  if (i < 0 || i >= c->num_landmarks || static_cast<size_t>(i) >= c->slices.size()) return -1;
  *slice_offset = c->landmark[static_cast<size_t>(i)];
  int32_t next = i + 1 < c->num_landmarks ? c->landmark[static_cast<size_t>(i) + 1] : c->length;
  *slice_size = next - *slice_offset;
  cram_slice* s = c->slices[static_cast<size_t>(i)];
  if (!s || !s->hdr) return -1;
  if (s->hdr->ref_seq_id != -2) {
    *ref_id = s->hdr->ref_seq_id;
    *start = s->hdr->ref_seq_start;
    *span = s->hdr->ref_seq_span;
    return 0;
  }
  int n = static_cast<int>(s->crecs.size());
  if (*cursor < 0 || *cursor >= n) return -1;
  int k = *cursor;
  const int32_t ref = s->crecs[static_cast<size_t>(k)].ref_id;
  int64_t first = s->crecs[static_cast<size_t>(k)].apos, last = s->crecs[static_cast<size_t>(k)].aend;
  for (++k; k < n && s->crecs[static_cast<size_t>(k)].ref_id == ref; ++k)
    last = std::max<int64_t>(last, s->crecs[static_cast<size_t>(k)].aend);
  *ref_id = ref;
  *start = static_cast<int32_t>(first);
  *span = static_cast<int32_t>(last - first + 1);
  *cursor = k;
  return k < n ? 1 : 0;
}

// ---------------------------------------------------------------------------
// CRAI -> BAI

namespace {

bool pseudo_bins_off() {
  static const bool off = std::getenv("disable_bam_max_bin") != nullptr;
  return off;
}

}  // namespace

CraiBaiBuilder::CraiBaiBuilder(BamIndex* bai, uint64_t start) : bai_(bai), start_(start) {
  size_t n = bai->n_ref > 0 ? static_cast<size_t>(bai->n_ref) : 0;
  if (bai->imap.size() < n) bai->imap.resize(n);
  if (bai->lmap.size() < n) bai->lmap.resize(n);
}

int CraiBaiBuilder::add(int32_t ref, uint32_t beg, uint32_t end, uint64_t v) {
  if (ref < 0) {
    if (no_coor_ == ~uint64_t(0)) no_coor_ = v;
    lines_.push_back({-1, 0, 0, v});
    return -1;
  }
  uint32_t bin = beg < BAM_INDEX_MAX_POS ? bai_bin_of(beg, end - 1) : BAM_MAX_LEAF_BIN + 1;
  if (bin > BAM_MAX_LEAF_BIN) {
    std::fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n", "", ref,
                 beg + 1, end);
    return -2;
  }
  if (no_coor_ != ~uint64_t(0))
    throw RuntimeError(err_msg("Read %s is not sorted: mapped after unmapped records\n", ""));
  if (ref >= bai_->tables())
    throw RuntimeError(err_msg("Read %s on refID %d cannot be indexed here: the index covers refID %d to %d\n", "",
                               ref, 0, bai_->tables() - 1));
  lines_.push_back({ref, beg, end, v});
  return 0;
}

void CraiBaiBuilder::finish(uint64_t end) {
  const size_t n = lines_.size();
  const size_t nref = static_cast<size_t>(bai_->tables());
  // Where the data after each line begins: the next line's slice, one past
  // the same slice when the next line is another reference of it, and at
  // the end the unplaced records or the given end.
  std::vector<uint64_t> next(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n) next[i] = lines_[i + 1].v != lines_[i].v ? lines_[i + 1].v : lines_[i].v + 1;
    else next[i] = no_coor_ != ~uint64_t(0) ? no_coor_ : end;
  }
  struct Range {
    uint64_t beg = ~uint64_t(0), end = 0, lines = 0, last = 0;
  };
  std::vector<Range> span(nref);
  if (n && lines_[0].ref >= 0) span[static_cast<size_t>(lines_[0].ref)].beg = start_;
  for (size_t i = 0; i < n; ++i) {
    const Line& l = lines_[i];
    if (l.ref < 0) continue;
    BamBinMap& bins = bai_->imap[static_cast<size_t>(l.ref)];
    bins[bai_bin_of(l.beg, l.end - 1)].push_back({l.v, next[i]});
    BamLinearIndex& lin = bai_->lmap[static_cast<size_t>(l.ref)];
    int64_t w0 = static_cast<int64_t>(l.beg) >> BAM_LIDX_SHIFT, w1 = (static_cast<int64_t>(l.end) - 1) >> BAM_LIDX_SHIFT;
    if (w1 >= 0 && lin.size() < static_cast<size_t>(w1 + 1)) lin.resize(static_cast<size_t>(w1 + 1), BAM_LIDX_UNSET);
    for (int64_t w = w0; w <= w1; ++w) lin[static_cast<size_t>(w)] = std::min(lin[static_cast<size_t>(w)], l.v);
    Range& r = span[static_cast<size_t>(l.ref)];
    r.beg = std::min(r.beg, l.v);
    r.lines += 1;
    if (l.v >= r.last) {
      r.last = l.v;
      r.end = next[i];
    }
  }
  for (size_t t = 0; t < nref; ++t) {
    BamBinMap& bins = bai_->imap[t];
    // Chunks of one bin in offset order, joined where one ends in the
    // container the next begins in.
    for (auto& [bin, chunks] : bins) {
      std::sort(chunks.begin(), chunks.end());
      size_t cur = 0;
      for (size_t k = 1; k < chunks.size(); ++k) {
        if ((chunks[k].beg >> 16) == (chunks[cur].end >> 16))
          chunks[cur].end = std::max(chunks[cur].end, chunks[k].end);
        else
          chunks[++cur] = chunks[k];
      }
      if (!chunks.empty()) chunks.resize(cur + 1);
    }
    if (span[t].lines && !pseudo_bins_off())
      bins[BAM_MAX_BIN] = {{span[t].beg, span[t].end}, {span[t].lines, 0}};
    // A window holds the smallest offset of the slices of its own and of
    // every later window (in file order these are its own), so that a
    // region starting in it reaches a slice written earlier further on; a
    // window without slices takes the one before it.
    BamLinearIndex& lin = bai_->lmap[t];
    uint64_t low = BAM_LIDX_UNSET;
    for (size_t k = lin.size(); k-- > 0;)
      if (lin[k] != BAM_LIDX_UNSET) lin[k] = low = std::min(low, lin[k]);
    for (size_t k = 0; k < lin.size(); ++k)
      if (lin[k] == BAM_LIDX_UNSET) lin[k] = k == 0 ? 0 : lin[k - 1];
  }
  lines_.clear();
}

void crai_to_bai(const char* crai_path, const char* bai_path, int nrefs) {
  std::unique_ptr<IOHandle, int (*)(IOHandle*)> in(iohc_open_gzip(crai_path, "r"), iohc_close);
  if (!in) throw RuntimeError(err_msg("Failed to open file %s, %s\n", crai_path, std::strerror(errno)));
  std::unique_ptr<BamIndex> bai(new BamIndex(bai_path, nrefs));
  bool out_of_range = false;
  uint64_t last = 0;
  {
    CraiBaiBuilder builder(bai.get());
    char line[4096];
    int64_t last_offset = -1;
    int32_t last_soff = -1, slice = 0;
    bool unplaced = false;
    while (iohc_gets(line, sizeof line, in.get())) {
      int32_t ref, start, span, soff, ssize;
      int64_t offset;
      if (!parse_line(line, &ref, &start, &span, &offset, &soff, &ssize)) continue;
      // A BAI knows one place where the records without coordinates begin
      // and reads them to the end of the file: slices with coordinates
      // after them cannot be indexed.
      if (ref < 0) {
        unplaced = true;
      } else if (unplaced) {
        throw RuntimeError(err_msg("Failed to build %s: %s lists slices with coordinates after slices without "
                                   "(the CRAM file is not sorted)\n",
                                   bai_path, crai_path));
      }
      if (offset != last_offset) {
        slice = 0;
      } else if (soff != last_soff) {
        ++slice;
      }
      last_offset = offset;
      last_soff = soff;
      uint64_t v = (static_cast<uint64_t>(offset) << 16) + static_cast<uint64_t>(slice);
      // In 64 bits: a line's start and span may add up beyond an int.
      uint32_t beg = static_cast<uint32_t>(int64_t{start} - 1), end = static_cast<uint32_t>(int64_t{start} - 1 + span);
      int r = builder.add(ref, beg, end, v);
      last = v;
      if (r == -2) {
        std::fprintf(stderr, "Read with refID %d alignments (%u, %u) are out of range for bam index\n", ref,
                     static_cast<unsigned>(start), end);
        out_of_range = true;
        break;
      }
    }
    if (!out_of_range) builder.finish(last + 1);
  }
  int zr = iohc_close(in.release());
  if (out_of_range) {
    bai->status = -2;
    bai->saveOnClose = 0;
    bai->close();
  } else {
    OutputFile of(bai_path);
    bai->save(of.path().c_str(), bai_path);
    of.finishNow();
  }
  if (zr != 0) throw RuntimeError(err_msg("Failed to read file %s, %s\n", crai_path, "read error"));
}
