/*
 * Gives the rest of the program one set of entry points to the CRAM code, mostly by forwarding,
 * and converts between its zero-based positions and the one-based ones used inside. Around the
 * forwarding it manages what a cram_file shares with others: the index and reference source lent
 * to clones, the current container that can be handed to another owner, and compression trials
 * copied between file and containers. It also keeps the reference table, filled from the header,
 * through which bases are fetched by reference number and released again.
 */
#include "readdata/cram/cram_facade.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "readdata/bam.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode_container.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_header.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_seek.h"
#include "readdata/cram/cramref.h"

cram_file* cramf_open(const char* path, const char* mode) { return cram_open(path, mode); }

cram_file* cramf_open_handle(IOHandle* fp, const char* path, const char* mode) {
  return cram_dopen(fp, path, mode);
}

int cramf_close(cram_file* fd) { return cram_close(fd); }
void cramf_discard(cram_file* fd) { cram_discard(fd); }

cram_file* cramf_clone(cram_file* fd, const char* path) {
  IOHandle* fp = iohc_clone(fd->fp);
  if (!fp) return nullptr;
  // The new handle is rewound because cram_dopen has to start at the beginning of the file,
  // wherever the cloned handle stood.
  if (iohc_seek(fp, 0, SEEK_SET) < 0) {
    iohc_close(fp);
    return nullptr;
  }
  cram_file* c = cram_dopen(fp, path, "r");
  if (!c) {
    // A failed open leaves the handle with this function, which must close it.
    iohc_close(fp);
    return nullptr;
  }
  c->decode_md = fd->decode_md;
  c->verbose = fd->verbose;
  c->ignore_md5 = fd->ignore_md5;
  c->ignore_crc32 = fd->ignore_crc32;
  // The index and the reference source are shared by pointer, not copied, so both must outlive the
  // clone.
  c->index = fd->index;
  c->index_sz = fd->index_sz;
  c->refs->source = fd->refs->source;
  // A clone of a clone points at the first file's stat, so there is one level of parents and that
  // first file must stay open as long as any of its clones uses it.
  c->parent_stat = fd->parent_stat ? fd->parent_stat : &fd->stat;
  return c;
}

int cramf_error(cram_file* fd) { return fd->err; }

int cramf_set_option(cram_file* fd, const char* name, int value) {
  int code = cram_option_code(name);
  if (code < 0) return -1;
  cram_opt_value v;
  v.i = value;
  return cram_set_option(fd, code, v);
}

int cramf_set_option_text(cram_file* fd, const char* name, const char* value) {
  int code = cram_option_code(name);
  if (code < 0) return -1;
  cram_opt_value v;
  v.s = value;
  // Both members are filled because the option code decides which one is read. The text "7" also
  // gives the number 7; text without leading digits, or none at all, gives 0.
  v.i = value ? std::atoi(value) : 0;
  return cram_set_option(fd, code, v);
}

// The range comes in zero-based with its end excluded and is kept one-based with its end included,
// so start grows by one and end stays: 0 to 100 becomes 1 to 100. Both must fit in 32 bits. A
// ref_id of -1 is stored as -2; other numbers pass unchanged.
int cramf_set_range(cram_file* fd, int ref_id, int64_t start, int64_t end) {
  fd->range_refid = ref_id == -1 ? -2 : ref_id;
  fd->range_start = static_cast<int32_t>(start + 1);
  fd->range_end = static_cast<int32_t>(end);
  fd->eod = 0;  // a new range reads on from where the last one stopped
  return 0;
}

int cramf_flush(cram_file* fd) {
  // A file being read, or one without a current container, has nothing to flush, and that counts
  // as success.
  if (fd->mode != 'w' || !fd->ctr) return 0;
  return cram_flush_current(fd);
}

int cramf_write_record(cram_file* fd, const bam1_t* b) { return cram_put_record(fd, b); }

int cramf_encode_container(cram_file* fd, cram_container* c) {
  // The last slice may still be open; its header values and the slice count have to be settled
  // before the encoder uses them.
  cram_close_open_slice(fd, c);
  return cram_encode_container(fd, c);
}

int cramf_write_container(cram_file* fd, cram_container* c, bool deferred) {
  return deferred ? cram_write_container_body(fd, c) : cram_flush_container(fd, c);
}

int cramf_write_container_at(cram_file* fd, cram_container* c, int64_t body_offset, IOHandle* body) {
  // The record counters depend on the container's place in the file, so containers must come
  // through here in file order, and the counters must be set before the container is written.
  if (cram_container_renumber(fd, c) < 0) return -1;
  // A negative offset reads the body from where the handle stands, which suits bodies stored one
  // after another.
  if (body_offset >= 0 && iohc_seek(body, body_offset, SEEK_SET) != 0) {
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  return cram_write_container_copied(fd, c, nullptr, body);
}

// The cursor is passed through, so the caller must keep it between calls for the same slice. On -1
// the entry is left untouched; other results go back as they are.
int cramf_index_entry(cram_container* c, int slice, int* cursor, CraiEntry* e) {
  int32_t ref = 0, start = 0, span = 0, off = 0, size = 0;
  int r = cram_slice_index_line(c, slice, cursor, &ref, &start, &span, &off, &size);
  if (r < 0) return -1;
  e->ref_id = ref;
  // Index lines hold one-based starts: 1 becomes 0, and a start of 0 becomes -1.
  e->start = static_cast<int64_t>(start) - 1;
  e->span = span;
  e->slice_offset = off;
  e->slice_size = size;
  return r;
}

void cramf_set_index(cram_file* fd, crai_table* table) {
  fd->index = table;
  fd->index_sz = table ? static_cast<int32_t>(table->refs.size()) : 0;
}

int cramf_read_record(cram_file* fd, bam1_t* b) { return cram_get_bam_record(fd, b); }

// The upper bits hold the container's file offset and the low 16 the slice number within it:
// 0x50003 means offset 5, slice 3. This is the form cramf_tell_voffset returns.
int cramf_seek_voffset(cram_file* fd, int64_t voffset) {
  return cram_seek_to_slice(fd, voffset >> 16, static_cast<int>(voffset & 0xffff), 0);
}

int cramf_seek_unmapped(cram_file* fd) { return cram_seek_unmapped(fd); }

int cramf_index_load(crai_table* t, const char* path, int nrefs) { return cram_index_load(t, path, nrefs); }
int cramf_index_build(cram_file* fd, const char* path) { return cram_index_build(fd, path); }
void cramf_index_free(crai_table* t) { cram_index_free(t); }
const crai_node* cramf_index_query(const crai_table* t, int ref_id, int64_t pos) {
  return cram_index_query(t, ref_id, pos + 1);
}

int64_t cramf_tell(cram_file* fd) { return iohc_tell(fd->fp); }

// curr_slice counts from one, so a slice with unread records has the number curr_slice - 1, and a
// finished one points to the next. For a container at 1000 with curr_slice 2 the slice part is 1
// while records remain and 2 after the last. Without a container being read, the handle's position
// is given with slice 0.
int64_t cramf_tell_voffset(cram_file* fd) {
  if (fd->mode == 'r' && fd->ctr) {
    cram_container* c = fd->ctr;
    int64_t slice = std::max(c->curr_slice, 1);
    bool unread = c->slice && c->curr_rec < c->max_rec;
    return (c->offset << 16) + (unread ? slice - 1 : slice);
  }
  return iohc_tell(fd->fp) << 16;
}

int cramf_set_header(cram_file* fd, sam_hdr_model* h) {
  // The old header is released before h is stored, so h must carry a reference of its own, which
  // the file then keeps.
  hdrm_release(fd->header);
  fd->header = h;
  // The list and the name map are emptied together, because the map holds positions in the list.
  fd->refs->refs.clear();
  delete fd->refs->by_name;
  fd->refs->by_name = new (std::nothrow) cram_str_map<int32_t>;
  if (!fd->refs->by_name) return -1;
  return ref_table_fill(fd->refs, fd, h);
}

sam_hdr_model* cramf_header(cram_file* fd) { return fd->header; }

sam_hdr_model* cramf_read_header(cram_file* fd) { return cram_read_SAM_hdr(fd); }

int cramf_write_header(cram_file* fd, sam_hdr_model* h) { return cram_write_SAM_hdr(fd, h); }

void cramf_header_release(sam_hdr_model* h) { hdrm_release(h); }

// The model is built from the header text alone; the target names and lengths beside it are not
// looked at.
sam_hdr_model* cramf_header_from_bam(const bam_header_t* h) {
  // NULs that pad the end of the text are no part of it.
  size_t n = h->text ? h->l_text : 0;
  while (n > 0 && h->text[n - 1] == '\0') --n;
  if (!n) return hdrm_from_text(nullptr, 0);
  return hdrm_from_text(h->text, n);
}

bam_header_t* cramf_bam_header(sam_hdr_model* h) {
  auto* b = static_cast<bam_header_t*>(std::calloc(1, sizeof(bam_header_t)));
  if (!b) return nullptr;
  b->n_targets = static_cast<int32_t>(h->sq.size());
  // The extra entry keeps the size above zero: for a header without references calloc(0) may
  // return null, which would be taken for lack of memory.
  b->target_name = static_cast<char**>(std::calloc(h->sq.size() + 1, sizeof(char*)));
  b->target_len = static_cast<uint32_t*>(std::calloc(h->sq.size() + 1, sizeof(uint32_t)));
  b->text = static_cast<char*>(std::malloc(h->text.size() + 1));
  if (!b->target_name || !b->target_len || !b->text) {
    // bam_header_free releases the members and leaves the structure itself to the next call.
    bam_header_free(b);
    std::free(b);
    return nullptr;
  }
  for (size_t i = 0; i < h->sq.size(); ++i) {
    b->target_name[i] = strdup(h->sq[i].name.c_str());
    b->target_len[i] = static_cast<uint32_t>(h->sq[i].len);
  }
  // The terminating NUL is copied too, but l_text doesn't count it.
  std::memcpy(b->text, h->text.c_str(), h->text.size() + 1);
  b->l_text = static_cast<uint32_t>(h->text.size());
  return b;
}

void cramf_set_reference(cram_file* fd, CramRef* ref) { fd->refs->source = ref; }

cram_container* cramf_current_container(cram_file* fd) { return fd->ctr; }
// The container is not freed, so the caller must have taken it with cramf_current_container first
// and becomes its owner.
void cramf_detach_container(cram_file* fd) { fd->ctr = nullptr; }
void cramf_set_container_hook(cram_file* fd, int (*hook)(void* arg, cram_container* c), void* arg) {
  fd->container_hook = hook;
  fd->container_hook_arg = arg;
}
int cramf_container_slices(cram_container* c) { return c->curr_slice; }
bool cramf_container_full(cram_container* c) { return c->curr_c_rec == c->max_c_rec; }
void cramf_free_container(cram_container* c) { cram_free_container(c); }

namespace {
// The trials are copied by value into objects of the target's own, so neither side points into the
// other. Tags that just the target knows keep their trials.
void copy_tag_trials(const std::unordered_map<int32_t, cram_method_trials*>& from,
                     std::unordered_map<int32_t, cram_method_trials*>& to) {
  for (auto& [tag, t] : from) {
    cram_method_trials*& dst = to[tag];
    if (!dst) dst = new cram_method_trials;
    *dst = *t;
  }
}
}  // namespace

// This is the way from file to container; cramf_adopt_metrics brings the results back. If either
// side has no trials, nothing is copied.
void cramf_share_metrics(cram_file* fd, cram_container* c) {
  if (!fd->trials || !c->trials) return;
  for (int i = 0; i < DS_END; ++i) c->trials[i] = fd->trials[i];
  copy_tag_trials(fd->tag_trials, c->tag_trials);
}

int cramf_adopt_metrics(cram_file* fd, cram_container* c, bool size_limit) {
  if (!fd->trials || !c->trials) return -1;
  // A small container says little about the data: with max_rec 10000, a one-slice container of
  // 4999 records is refused and one of 5000 accepted. A container cut short by the size limit is
  // exempt. Here -1 means the file's trials are left unchanged.
  if (c->curr_slice <= 1 && !size_limit && c->curr_rec < c->max_rec / 2) return -1;
  // While trials of the qualities are still to run, the results aren't taken over.
  if (c->trials[DS_QS].trials_left > 0) return -1;
  for (int i = 0; i < DS_END; ++i) fd->trials[i] = c->trials[i];
  copy_tag_trials(c->tag_trials, fd->tag_trials);
  return 0;
}

int cramf_index_compare(const std::vector<crai_entry>* a, const std::vector<crai_entry>* b, int nrefs, FILE* out) {
  const bool all = std::getenv("bam_index_cmp_print_all") != nullptr;
  bool have_shift = false, mismatch = false;
  int64_t shift = 0;
  for (int i = 0; i < nrefs; ++i) {
    if (a[i].size() != b[i].size()) {
      // Lists of different length can't be paired entry by entry, so this ends the comparison even
      // when all mismatches are to be printed.
      std::fprintf(out, "< index[%d] slice size %d\n", i, static_cast<int>(a[i].size()));
      std::fprintf(out, "> index[%d] slice size %d\n", i, static_cast<int>(b[i].size()));
      return -1;
    }
    for (size_t j = 0; j < a[i].size(); ++j) {
      const crai_entry& x = a[i][j];
      const crai_entry& y = b[i][j];
      if (!have_shift) {
        // The first pair of all sets the allowed distance between the files' offsets. If it is 500
        // against 520, a later 900 must meet 920.
        shift = y.offset - x.offset;
        have_shift = true;
      }
      if (x.ref_id == y.ref_id && x.ref_start == y.ref_start && x.ref_span == y.ref_span && x.slice == y.slice &&
          x.len == y.len && y.offset - x.offset == shift)
        continue;
      for (auto [mark, e] : {std::pair<char, const crai_entry*>{'<', &x}, {'>', &y}})
        std::fprintf(out, "%c index[%d][%d] %d\t%d\t%d\t%ld\t%d\t%d\n", mark, i, static_cast<int>(j), e->ref_id,
                     e->ref_start, e->ref_span, static_cast<long>(e->offset), e->slice, e->len);
      mismatch = true;
      if (!all) return -1;
    }
  }
  return mismatch ? -1 : 0;
}

cram_ref_table* ref_table_new() {
  auto* t = new (std::nothrow) cram_ref_table;
  if (t && !(t->by_name = new (std::nothrow) cram_str_map<int32_t>)) {
    delete t;
    return nullptr;
  }
  return t;
}

// References are appended, so a table being refilled must be emptied first. A missing header is no
// error and adds nothing; after -1 the table may be partly filled.
int ref_table_fill(cram_ref_table* t, cram_file*, sam_hdr_model* h) {
  if (!h) return 0;
  try {
    for (auto& sq : h->sq) {
      int32_t* slot;
      if (t->by_name->insert(sq.name.data(), sq.name.size(), &slot) < 0) return -1;
      *slot = static_cast<int32_t>(t->refs.size());
      // Passing through uint32_t keeps long references positive: a length held as -2147483648
      // becomes 2147483648.
      t->refs.push_back({sq.name, static_cast<int64_t>(static_cast<uint32_t>(sq.len))});
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

// Positions are one-based and include the end. Without whole, the caller gets just the stretch and
// gives it back through ref_table_release; with whole, it gets a pointer into the buffer kept in
// fd, which further calls reuse.
const char* ref_table_get(cram_file* fd, CramRef* source, int ref_id, int64_t start, int64_t end, bool whole) {
  cram_ref_table* t = fd->refs;
  if (ref_id < 0 || !t || ref_id >= static_cast<int>(t->refs.size())) return nullptr;
  if (!source) source = t->source;
  const char* name = t->refs[static_cast<size_t>(ref_id)].name.c_str();
  if (!whole) {
    int64_t len = 0;
    const char* p = cram_ref_get(source, name, start, end, false, &len);
    // A reference shorter than the file's header says holds fewer bases
    // than asked for: no stretch, rather than one its user would read past.
    if (p && end >= start && len < end - start + 1) {
      cram_ref_unref(source, p);
      return nullptr;
    }
    return p;
  }
  // The kept buffer serves again if it belongs to the same reference and reaches end; otherwise
  // bases 1 to end are fetched. A failed fetch leaves the kept one in place.
  if (!(fd->ref_buf && fd->ref_buf_id == ref_id && fd->ref_buf_len >= end)) {
    int64_t len = 0;
    const char* buf = cram_ref_get(source, name, 1, end, true, &len);
    if (!buf) return nullptr;
    fd->ref_buf = buf;
    fd->ref_buf_id = ref_id;
    fd->ref_buf_len = len;
  }
  // The buffer begins at base 1, so start 101 is found at index 100.
  return fd->ref_buf + start - 1;
}

// The source must be the one given to ref_table_get, null included, so that the bases return to
// where they came from.
void ref_table_release(cram_file* fd, CramRef* source, const char* bases) {
  cram_ref_unref(source ? source : fd->refs->source, bases);
}

void ref_table_free(cram_ref_table* t) {
  if (!t) return;
  delete t->by_name;
  delete t;
}
