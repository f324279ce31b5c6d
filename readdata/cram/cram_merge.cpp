/*
 * Walks the input container by container, first measuring and checking it, then copying it. The
 * first pass reads the compression header and the slices to learn their sizes on disk and to
 * compare them with the landmarks and the container length. The container is then renumbered for
 * the output, its index lines are translated, and the input is moved back so that the copy can
 * start at the compression header. The index step needs both the old and new landmarks and the
 * output position before the container is written.
 */
#include "readdata/cram/cram_merge.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode_container.h"
#include "readdata/cram/cram_io.h"

namespace {

// One line of the input's .crai; offset -1 when none is left.
struct CraiLine {
  int ref = 0;
  unsigned start = 0, span = 0;
  long offset = -1;
  int slice_offset = 0, slice_size = 0;
};

// 1 a line, 0 at the end, -1 a line that is not six numbers.
int next_line(IOHandle* crai, CraiLine* l) {
  char buf[1024];
  if (!iohc_gets(buf, sizeof buf, crai)) {
    // The offset of -1 ends the index loop in cram_merge_file.
    l->offset = -1;
    return 0;
  }
  if (std::sscanf(buf, "%d%u%u%ld%d%d", &l->ref, &l->start, &l->span, &l->offset, &l->slice_offset,
                  &l->slice_size) != 6)
    return -1;
  return 1;
}

// Reads a slice header block and skips the slice's data blocks; the slice
// keeps its header and the sizes of both parts on disk.
cram_slice* read_slice_header(cram_file* fd) {
  // Taken before the block is read, so the header size includes the block's own framing.
  const int64_t at = iohc_tell(fd->fp);
  cram_block* hb = cram_read_block(fd);
  if (!hb) return nullptr;
  if (hb->content_type != MAPPED_SLICE && hb->content_type != UNMAPPED_SLICE) {
    std::fprintf(stderr, "Unexpected block of type %s\n", cram_content_type2str(hb->content_type));
    cram_free_block(hb);
    return nullptr;
  }
  std::unique_ptr<cram_slice, void (*)(cram_slice*)> s(new cram_slice, [](cram_slice* p) { cram_free_slice(p); });
  s->hdr_block = hb;
  s->hdr = cram_decode_slice_header(fd, hb);
  if (!s->hdr) return nullptr;
  const int64_t body = iohc_tell(fd->fp);
  s->hdr_size_on_disk = body - at;
  // The blocks are read only to move past them and find where the slice ends.
  for (int i = 0; i < s->hdr->num_blocks; ++i) {
    cram_block* b = cram_read_block(fd);
    if (!b) return nullptr;
    cram_free_block(b);
  }
  s->body_size_on_disk = iohc_tell(fd->fp) - body;
  return s.release();
}

}  // namespace

int cram_merge_file(cram_file* out, cram_file* in, IOHandle* index) {
  // Start of the current container in the input, the value that .crai offsets are compared with.
  int64_t L = iohc_tell(in->fp);
  const std::string crai_path = in->path + ".crai";
  std::unique_ptr<IOHandle, int (*)(IOHandle*)> crai(nullptr, iohc_close);
  CraiLine line;
  if (index) {
    crai.reset(iohc_open_gzip(crai_path.c_str(), "r"));
    if (!crai) {
      std::fprintf(stderr, "%s doesn't exist.\n", crai_path.c_str());
      return -1;
    }
    if (next_line(crai.get(), &line) < 0) return -1;
  }
  bool saw_eof = false;
  for (;;) {
    std::unique_ptr<cram_container, void (*)(cram_container*)> c(cram_read_container(in), cram_free_container);
    if (!c) break;
    if (c->is_eof) {
      saw_eof = true;
      break;
    }
    const int64_t H = iohc_tell(in->fp);
    {
      std::unique_ptr<cram_block, void (*)(cram_block*)> ch(cram_read_block(in), cram_free_block);
      if (!ch || ch->content_type != COMPRESSION_HEADER) return -1;
      // Decoded only to check that it can be parsed; the result is dropped.
      cram_compression_header* h = cram_decode_comp_header(in, ch.get());
      if (!h) return -1;
      cram_free_compression_header(h);
    }
    const int64_t B = iohc_tell(in->fp);
    c->comp_hdr_size_on_disk = B - H;
    std::vector<int64_t> old_sizes;
    for (int j = 0; j < c->num_landmarks; ++j) {
      // Landmarks count from the end of the container header. With L = 1000, a header of 30 bytes
      // and a compression header of 200, the first slice starts at 1230 and its landmark must be
      // 200.
      if (iohc_tell(in->fp) - L - c->header_length != c->landmark[static_cast<size_t>(j)]) return -1;
      cram_slice* s = read_slice_header(in);
      if (!s) return -1;
      c->slices.push_back(s);
      // Kept apart because the copy needs the header sizes of the input, as they were before
      // renumbering.
      old_sizes.push_back(s->hdr_size_on_disk);
    }
    c->curr_slice = static_cast<int32_t>(c->slices.size());
    if (iohc_tell(in->fp) != H + c->length) return -1;
    // The .crai lines name slices by their old landmarks, so these are saved before c->landmark is
    // renumbered.
    const std::vector<int32_t> in_landmarks = c->landmark;
    if (cram_container_renumber(out, c.get()) < 0) return -1;
    if (index) {
      const int64_t U = iohc_tell(out->fp);
      // Takes the lines of this container and leaves later ones waiting. With line offsets 1000,
      // 1000 and 5000, the container at 1000 uses two and the third stays in line until L is 5000.
      // A smaller offset belongs to no container that was met.
      while (line.offset >= 0 && line.offset <= L) {
        if (line.offset < L) {
          std::fprintf(stderr, "cram %s and crai %s are out of sync.\n", in->path.c_str(), crai_path.c_str());
          return -1;
        }
        for (size_t j = 0; j < in_landmarks.size(); ++j) {
          if (in_landmarks[j] != line.slice_offset) continue;
          const cram_slice* s = c->slices[j];
          char buf[160];
          // start and span were read as unsigned; the casts to int turn a value such as 4294967295
          // back into the -1 of the input line.
          const int n = std::snprintf(buf, sizeof buf, "%d\t%d\t%d\t%ld\t%d\t%d\n", line.ref,
                                      static_cast<int>(line.start), static_cast<int>(line.span), static_cast<long>(U),
                                      c->landmark[j], static_cast<int>(s->hdr_size_on_disk + s->body_size_on_disk));
          if (iohc_write(buf, 1, static_cast<size_t>(n), index) != n) return -1;
        }
        if (next_line(crai.get(), &line) < 0) return -1;
      }
    }
    if (iohc_seek(in->fp, H, SEEK_SET) != 0) return -1;
    // The compression header and the slice bodies are copied as they are.
    if (cram_write_container_copied(out, c.get(), old_sizes.data(), in->fp) < 0) return -1;
    // The copy must leave the input at the start of the next container, since both the next read
    // and the next L depend on it.
    L = iohc_tell(in->fp);
  }
  // A null container ends the loop on a read error as well as at the end of the input; err tells
  // them apart.
  if (in->err) return -1;
  // An input cut at a container boundary would merge as a shorter file.
  if (in->version >= 0x300 && !saw_eof) return -1;
  return 0;
}
