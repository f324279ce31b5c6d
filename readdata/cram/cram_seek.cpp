/*
 * Walks a CRAM file container by container and hands out decoded records one at a time, limited to
 * the file object's range when one is set. cram_next_record serves the current slice, then loads
 * the container's next slice, then asks read_next_container for another container. Under a range,
 * containers are judged by placements, summaries kept by file offset, so that one seen before can
 * be passed over unread. The seek functions work on the same state (ctr, prev_ctr, eof, eod), and
 * the next cram_next_record call goes on from where they leave it.
 */
#include "readdata/cram/cram_seek.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <unordered_map>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_slice_decode.h"

namespace {

constexpr size_t kMaxPlacements = 262143;

enum Decision { kRead, kPass, kFinish };

// Compares a container's reference Q and span QS..QE with the range; N is its length in bytes.
// kFinish relies on coordinate order with unplaced records last: for reference 2, 1000..2000, a
// container at 500..900 is passed and one at 2500..3000 finishes the range.
Decision decide(const cram_file* fd, int32_t Q, int32_t QS, int32_t QE, int32_t N) {
  if (N == 0) return kPass;
  const int32_t R = fd->range_refid, S = fd->range_start, E = fd->range_end;
  if (R == -2 || Q == -2) return kRead;
  if (Q >= 0 && R >= 0) {
    if (Q < R) return kPass;
    if (Q > R) return kFinish;
    if (QE < S) return kPass;
    if (QS > E) return kFinish;
    return kRead;
  }
  if (Q >= 0) return kPass;        // R == -1
  return R == -1 ? kRead : kFinish;  // Q == -1
}

// Records of the current slice not handed out go to the dropped counter.
void drop_unread(cram_file* fd, cram_container* c) {
  if (c && c->slice && c->curr_rec < c->max_rec) fd->stat.dropped += c->max_rec - c->curr_rec;
}

void free_current_slice(cram_container* c) {
  if (!c || !c->slice) return;
  cram_free_slice(c->slice);
  c->slice = nullptr;
}

// Goes back to the first record without decoding again, as the decoded records stay in the slice.
void restart_slice(cram_file* fd, cram_container* c) {
  fd->stat.rewind_slices++;
  c->curr_rec = 0;
}

// Reads and decodes the compression header block that follows the container
// header: 0, or -1 with bit 4 set.
int read_comp_header(cram_file* fd, cram_container* c) {
  cram_block* b = cram_read_block(fd);
  if (!b || b->content_type != COMPRESSION_HEADER) {
    cram_free_block(b);
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  cram_free_compression_header(c->comp_hdr);
  c->comp_hdr = cram_decode_comp_header(fd, b);
  cram_free_block(b);
  if (!c->comp_hdr) {
    fd->err |= CRAM_ERR_IO;
    return -1;
  }
  if (c->comp_hdr->AP_delta == 0) fd->unsorted = 1;
  return 0;
}

// A one-slice container of several references whose records, read under a
// range, all lie on one reference is remembered with that placement.
void refine_placement(cram_file* fd, cram_container* c, cram_slice* s) {
  // The header of such a container says -2, which decide answers with kRead; the narrower
  // placement lets later visits pass it over.
  if (fd->range_refid == -2 || c->ref_seq_id != -2 || c->num_landmarks != 1 || s->crecs.empty()) return;
  const int32_t ref = s->crecs.front().ref_id;
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  for (const cram_record& r : s->crecs) {
    if (r.ref_id != ref) return;
    lo = std::min(lo, r.apos);
    hi = std::max(hi, r.aend);
  }
  cram_placement p;
  cram_placement_of(c, &p);
  p.ref_id = ref;
  if (ref >= 0) {
    p.start = lo;
    p.end = hi;
  }
  cram_placement_add(fd, p);
}

// Reads slice number s of c (the stream at its start) and decodes it.
int load_slice(cram_file* fd, cram_container* c, int s) {
  cram_slice* sl = cram_read_slice(fd);
  if (!sl) {
    std::fprintf(stderr, "failed to read slice\n");
    return -1;
  }
  // Counts slices read, so it is one more than the index of the slice now loaded.
  c->curr_slice = s + 1;
  c->slice = sl;
  // Zero until decoding succeeds, so that no half-decoded record can be handed out.
  c->max_rec = 0;
  if (cram_decode_slice(fd, c, sl, fd->header) != 0) {
    std::fprintf(stderr, "failed to decode slice\n");
    free_current_slice(c);
    return -1;
  }
  c->max_rec = sl->hdr->num_records;
  c->curr_rec = 0;
  sl->last_apos = sl->hdr->ref_seq_start;
  refine_placement(fd, c, sl);
  return 0;
}

// Next container at or after *pos that can hold records of the range.
// status: -1 one was passed over (call again), 1 the range is finished (the
// stream at the start of the container that ended it), 0 error or end.
cram_container* next_in_range(cram_file* fd, int64_t* pos, int* status) {
  const int64_t P = *pos;
  if (const cram_placement* p = cram_placement_find(fd, P)) {
    Decision d = decide(fd, p->ref_id, p->start, p->end, p->length);
    if (d == kPass) {
      *pos = P + p->total;
      *status = cram_seek(fd, *pos, SEEK_SET) == 0 ? -1 : 0;
      return nullptr;
    }
    if (d == kFinish) {
      *status = 1;
      return nullptr;
    }
  }
  if (cram_seek(fd, P, SEEK_SET) != 0) {
    *status = 0;
    return nullptr;
  }
  cram_container* prev = fd->prev_ctr;
  // The kept container is reused only with its first slice still decoded, since reading goes on
  // from there.
  if (prev && prev->offset == P && prev->slice && prev->curr_slice == 1 && prev->comp_hdr) {
    // Ownership passes to the caller; left in prev_ctr, the container would later be freed while
    // in use.
    fd->prev_ctr = nullptr;
    restart_slice(fd, prev);
    // The stream must stand behind the first slice. Landmarks count from the end of the header:
    // with P 1000, a header of 50 bytes and landmarks 200 and 700, end is 1750.
    int64_t end = P + prev->header_length + (prev->num_landmarks > 1 ? prev->landmark[1] : prev->length);
    if (cram_seek(fd, end, SEEK_SET) != 0) {
      cram_free_container(prev);
      *status = 0;
      return nullptr;
    }
    *pos = end;
    return prev;
  }
  if (prev && prev->offset == P) {
    cram_free_container(prev);
    fd->prev_ctr = nullptr;
  }
  cram_container* c = cram_read_container(fd);
  if (!c) {
    *status = 0;
    return nullptr;
  }
  cram_placement p;
  cram_placement_of(c, &p);
  // An entry from refine_placement may be narrower than the header's and must not be overwritten.
  if (!cram_placement_find(fd, P)) cram_placement_add(fd, p);
  Decision d = decide(fd, c->ref_seq_id, p.start, p.end, c->length);
  if (d == kRead) return c;
  if (d == kPass) {
    *pos = p.offset + p.total;
    *status = cram_seek(fd, *pos, SEEK_SET) == 0 ? -1 : 0;
  } else {
    *status = cram_seek(fd, c->offset, SEEK_SET) == 0 ? 1 : 0;
  }
  cram_free_container(c);
  return nullptr;
}

// The next container to read: *err 1 on error, 0 at the end (of the file or
// of the range).
cram_container* read_next_container(cram_file* fd, int* err) {
  if (fd->range_refid == -2) {
    cram_container* c = cram_read_container(fd);
    *err = !c && fd->err ? 1 : 0;
    return c;
  }
  int64_t pos = iohc_tell(fd->fp);
  for (;;) {
    int status = 0;
    cram_container* c = next_in_range(fd, &pos, &status);
    if (c) {
      *err = 0;
      return c;
    }
    if (status == -1) continue;
    *err = status == 0 && fd->err ? 1 : 0;
    if (status == 1) fd->eod = 1;
    return nullptr;
  }
}

}  // namespace

const cram_placement* cram_placement_find(const cram_file* fd, int64_t offset) {
  if (!fd->placements) return nullptr;
  auto it = fd->placements->find(offset);
  return it == fd->placements->end() ? nullptr : &it->second;
}

void cram_placement_add(cram_file* fd, const cram_placement& p) {
  if (!fd->placements) {
    fd->placements = new (std::nothrow) std::unordered_map<int64_t, cram_placement>;
    if (!fd->placements) return;
  }
  auto& m = *fd->placements;
  // A full map loses the entries in the lower half of its offset range, not half of its entries:
  // with offsets from 0 to 1000, those below 500 go. Replacing a known offset never prunes.
  if (m.size() > kMaxPlacements && !m.count(p.offset)) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (auto& [off, v] : m) lo = std::min(lo, off), hi = std::max(hi, off);
    const int64_t mid = lo + (hi - lo) / 2;
    for (auto it = m.begin(); it != m.end();) it = it->first < mid ? m.erase(it) : std::next(it);
  }
  m[p.offset] = p;
}

void cram_placement_of(const cram_container* c, cram_placement* out) {
  out->offset = c->offset;
  out->ref_id = c->ref_seq_id;
  out->start = c->ref_seq_start;
  // Inclusive end: start 100 with span 50 gives 149.
  out->end = static_cast<int32_t>(static_cast<int64_t>(c->ref_seq_start) + c->ref_seq_span - 1);
  out->total = c->header_length + c->length;
  out->length = c->length;
}

// Keeps one container behind the current one, which next_in_range can take back. The comparison
// avoids freeing c when it is already the kept one.
void cram_set_prev_container(cram_file* fd, cram_container* c) {
  if (fd->prev_ctr != c) cram_free_container(fd->prev_ctr);
  fd->prev_ctr = c;
}

// Each turn of the loop either returns or changes the state for the next turn: a record skipped, a
// slice loaded, a container fetched or let go.
cram_record* cram_next_record(cram_file* fd, cram_slice** slice_out, int* idx_out) {
  for (;;) {
    cram_container* c = fd->ctr;
    if (c && c->slice && c->curr_rec < c->max_rec) {
      cram_slice* s = c->slice;
      cram_record* r = &s->crecs[static_cast<size_t>(c->curr_rec)];
      const int G = fd->range_refid;
      if (G != -2) {
        const int rr = r->ref_id;
        // Skips records on earlier references, placed records when only unplaced ones are wanted,
        // and those ending before the range: with range_start 1000, an aend of 999 is skipped and
        // 1000 is returned. The range's end is not tested here, so the caller may see records
        // beyond it.
        if ((rr >= 0 && G >= 0 && rr < G) || (rr >= 0 && G == -1) || (rr == G && r->aend < fd->range_start)) {
          fd->stat.skipped++;
          c->curr_rec++;
          continue;
        }
        if (rr != G) {
          fd->eof = 1;
          return nullptr;
        }
      }
      *slice_out = s;
      *idx_out = c->curr_rec++;
      return r;
    }
    if (c && c->curr_slice >= c->max_slice) {
      // The finished container is kept with its last slice, so that a seek back may reuse it.
      cram_set_prev_container(fd, c);
      fd->ctr = nullptr;
      if (fd->eod) return nullptr;
    } else if (c) {
      free_current_slice(c);
      if (fd->eod) return nullptr;
      if (c->num_records > 0) {
        cram_slice* s = cram_read_slice(fd);
        if (!s) return nullptr;
        c->curr_slice++;
        c->max_rec = s->hdr->num_records;
        c->curr_rec = 0;
        s->last_apos = s->hdr->ref_seq_start;
        const int sr = s->hdr->ref_seq_id;
        // A slice on a single other reference ends the range; one of several references (-2) must
        // be decoded to tell.
        if (fd->range_refid != -2 && sr != fd->range_refid && sr != -2) {
          fd->eof = 1;
          fd->stat.dropped += s->hdr->num_records;
          cram_free_slice(s);
          c->max_rec = 0;
          return nullptr;
        }
        // Attached first, so that an exception of the reference cache
        // leaves it to the container.
        c->slice = s;
        // An exception during decoding then leaves no records to hand out.
        c->max_rec = 0;
        if (cram_decode_slice(fd, c, s, fd->header) != 0) {
          std::fprintf(stderr, "Failure to decode slice\n");
          free_current_slice(c);
          fd->err |= CRAM_ERR_IO;
          return nullptr;
        }
        c->max_rec = s->hdr->num_records;
        refine_placement(fd, c, s);
        continue;
      }
      cram_free_container(c);
      fd->ctr = nullptr;
    }
    // Step 4: the next container.
    int err = 0;
    c = read_next_container(fd, &err);
    if (!c) {
      if (!err && !fd->err) {
        fd->eof = fd->eof ? fd->eof : 1;
        if (fd->ctr_seen) fd->eod = 1;
      }
      return nullptr;
    }
    const bool first = !fd->ctr_seen;
    fd->ctr_seen = 1;
    if (fd->range_refid != -2 && c->ref_seq_id != fd->range_refid && c->ref_seq_id != -2) {
      if (first) {
        cram_free_container(c);
        return nullptr;
      }
      cram_seek(fd, c->offset, SEEK_SET);
      cram_free_container(c);
      fd->eof = 1;
      fd->eod = 1;
      return nullptr;
    }
    if (c->comp_hdr && c->slice) {
      // A kept container taken back with its first slice restarted.
      fd->ctr = c;
      continue;
    }
    if (read_comp_header(fd, c) < 0) {
      cram_free_container(c);
      return nullptr;
    }
    c->curr_slice = 0;
    if (c->num_records == 0) {
      cram_free_container(c);
      continue;
    }
    fd->ctr = c;
  }
}

int cram_get_bam_record(cram_file* fd, bam1_t* b) {
  cram_slice* s = nullptr;
  int idx = 0;
  if (!cram_next_record(fd, &s, &idx)) return -1;
  // The record is consumed even when the conversion fails, so the next call moves on to the one
  // after it.
  return cram_record_to_bam(fd, s, idx, b);
}

// Tries the cheapest way first: rewind the slice if it is loaded, else load another slice of the
// current container, and only then look for another container.
int cram_seek_to_slice(cram_file* fd, int64_t O, int s, int mode) {
  // Turns *slice into an index in place: with landmarks 200 and 700, offset 700 becomes 1. Each
  // path calls it once, since a second call would take the index for an offset.
  auto resolve = [&](cram_container* c, int* slice) {
    if (mode & 1) {
      for (int i = 0; i < c->num_landmarks; ++i)
        if (c->landmark[static_cast<size_t>(i)] == *slice) {
          *slice = i;
          return 0;
        }
      std::fprintf(stderr,
                   "slice offset within container does not match to numbers in landmarks: container offset %lld, "
                   "slice offset %d\n",
                   static_cast<long long>(O), *slice);
      return -1;
    }
    return *slice < 0 ? -1 : 0;
  };
  auto load = [&](cram_container* c, int slice) {
    if (c->num_landmarks <= 0) return -1;
    if (slice >= c->num_landmarks) {
      std::fprintf(stderr, "Cram seek to container (@%ld) slice %d, beyond the number of slices %d. Seek to slice %d instead.\n",
                   static_cast<long>(c->offset), slice, c->num_landmarks, c->num_landmarks - 1);
      slice = c->num_landmarks - 1;
    }
    if (cram_seek(fd, c->offset + c->header_length + c->landmark[static_cast<size_t>(slice)], SEEK_SET) != 0)
      return -1;
    // From here the file object owns c, even when loading fails; the counts are then zeroed so
    // that no record comes from it.
    fd->ctr = c;
    if (load_slice(fd, c, slice) < 0) {
      c->max_rec = c->curr_rec = 0;
      return -1;
    }
    return 0;
  };
  fd->ctr_seen = 1;
  cram_container* c = fd->ctr;
  if (c && c->offset == O) {
    if (resolve(c, &s) < 0) return -1;
    if (c->slice && c->curr_slice == s + 1) {
      restart_slice(fd, c);
      return 0;
    }
    // Must come before the slice is freed, as it counts only while one is attached.
    drop_unread(fd, c);
    free_current_slice(c);
    return load(c, s);
  }
  if (c) {
    drop_unread(fd, c);
    cram_set_prev_container(fd, c);
    fd->ctr = nullptr;
  }
  fd->eod = 0;
  if (cram_seek(fd, O, SEEK_SET) != 0) return -1;
  int err = 0;
  c = read_next_container(fd, &err);
  if (!c) {
    fd->eof = 1;
    fd->eod = 1;
    return err ? -1 : 0;
  }
  // Under a range a later container may come back instead; s belonged to the one at O, so reading
  // starts at this one's first slice.
  if (c->offset != O) s = 0, mode = 0;
  if (c->comp_hdr && c->slice) {
    fd->ctr = c;
    if (resolve(c, &s) < 0) return -1;
    if (c->curr_slice == s + 1) return 0;
    free_current_slice(c);
    return load(c, s);
  }
  // c is not attached to fd yet, so a failure must free it here.
  if (read_comp_header(fd, c) < 0 || resolve(c, &s) < 0) {
    cram_free_container(c);
    return -1;
  }
  return load(c, s);
}

int cram_seek_unmapped(cram_file* fd) {
  for (;;) {
    cram_slice* s = nullptr;
    int idx = 0;
    cram_record* r = cram_next_record(fd, &s, &idx);
    if (!r) return fd->err ? -1 : 1;
    if (r->ref_id < 0) {
      // cram_next_record had stepped past the record; its slice is still current, so one step back
      // is enough.
      fd->ctr->curr_rec--;
      return 0;
    }
  }
}

int cram_seek_region_start(cram_file* fd) {
  const crai_node* e = cram_index_query(fd->index, fd->range_refid, fd->range_start);
  if (!e) return -1;
  if (cram_seek(fd, e->offset, SEEK_SET) != 0) {
    int64_t here = iohc_tell(fd->fp);
    if (cram_seek(fd, e->offset - here, SEEK_CUR) != 0) return -1;
  }
  // Done only after the seek has succeeded, so a failure leaves the current container as it was.
  if (fd->ctr) {
    drop_unread(fd, fd->ctr);
    cram_free_container(fd->ctr);
    fd->ctr = nullptr;
  }
  fd->eod = 0;
  return 0;
}

// Sets the range, open at its end, in any case, so on 0 the caller still has to position the
// stream. A slice with start 100 and span 50 covers 100 to 149.
int cram_seek_within_slice(cram_file* fd, int ref, int pos) {
  fd->range_refid = ref;
  fd->range_start = pos;
  fd->range_end = INT32_MAX;
  cram_container* c = fd->ctr;
  if (!c || !c->slice) return 0;
  const cram_slice_header* h = c->slice->hdr;
  if (h->ref_seq_id != ref || pos < h->ref_seq_start || pos >= h->ref_seq_start + h->ref_seq_span) return 0;
  // Goes to the slice's start, not to pos: cram_next_record then skips the records that end before
  // it.
  restart_slice(fd, c);
  return 1;
}
