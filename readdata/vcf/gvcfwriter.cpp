#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/fahandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

// The tab-separated columns of a line (without its newline), in place.
void split_tabs(char* line, std::vector<char*>& cols) {
  cols.clear();
  char* p = line;
  for (;;) {
    cols.push_back(p);
    char* t = strchr(p, '\t');
    if (!t) break;
    *t = 0;
    p = t + 1;
  }
}

// The INFO END value, when INFO holds "END=" at its start or after a ';'.
bool info_end(const char* info, long& end) {
  for (const char* p = info; (p = strstr(p, "END=")) != nullptr; p += 4) {
    if (p != info && p[-1] != ';') continue;
    end = strtol(p + 4, nullptr, 10);
    return true;
  }
  return false;
}

bool fgqb_line(const char* line, size_t n) { return n >= 6 && memcmp(line, "#FGQB\t", 6) == 0; }

void pad_block(GQBlock& b, uint32_t to) {
  uint32_t n = to - b.start;
  b.bases.resize(n, '.');
  if (!b.GQs.empty()) b.GQs.resize(n, b.GQs.back());
  if (!b.DPs.empty()) b.DPs.resize(n, b.DPs.back());
  b.end = to;
}

}  // namespace

GVCFWriter::~GVCFWriter() = default;

VCFWriter* GVCFWriter::clone() {
  auto* w = new GVCFWriter(name, param);
  w->parent = fp;
  w->index = index;
  w->is_clone = true;
  w->reference = reference;
  return w;
}

void GVCFWriter::corrupt() {
  throw RuntimeError(err_msg("%s: Corrupted gVCF file %s\n", name.c_str(), mergingPath));
}

uint32_t GVCFWriter::contigLimit(const char* contig) const {
  if (index)
    for (const Contig& c : index->contigs())
      if (c.length > 0 && strcmp(c.name, contig) == 0) return c.length;
  if (reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference->getContigs(contigs, byName);
    auto it = byName.find(contig);
    if (it != byName.end()) return contigs[static_cast<size_t>(it->second)].length;
  }
  return UINT32_MAX;
}

void GVCFWriter::writeBlockAt(GQBlock& block, int mode, const std::string& contig) {
  if (mode == 0) {
    if (!block.empty() && !block.DPs.empty() && !block.bases.empty()) {
      VariantContext vc(block, contig, "samples");
      static const std::vector<std::string> kSamples = {"samples"};
      vc.write(fp, kSamples);
      checkWrite();
      cache.add(vc.pos, vc.end);
    }
  } else {
    if (!writeGQBlock(block, fp, contig.c_str())) checkWrite();
    checkWrite();
    if (mode < 0 && ci) ci->setStart(tell());
  }
  block.reset();
}

void GVCFWriter::writeBlock(GQBlock& block, int mode) {
  static const std::string kNone;
  writeBlockAt(block, mode, ci ? ci->name : kNone);
}

void GVCFWriter::joinBlocks(GQBlock& first, GQBlock& second) {
  if (mergingPath && !canMergeGQBlock(first, second)) corrupt();
  mergeGQBlock(first, second);
}

void GVCFWriter::scanLeading(GVCFWriter::Result* r, GenomeIndex::ContigIndex* tci, IOHandle* piece) {
  GQBlock& head = r->head;
  GQBlock& p = pending;
  head.reset();
  if (piece->seek(tci->begin, SEEK_SET) < 0)
    throw RuntimeError(err_msg("%s: Failed to read from temp file, %s\n", name.c_str(), piece->error_text()));
  off_t after = tci->begin;
  uint32_t dropped = 0;
  PieceLines lines;
  std::vector<char*> cols;
  for (;;) {
    int n = lines.next(piece, tci->end);
    if (n == 0) break;
    if (n < 0) {
      if (piece->error())
        throw RuntimeError(err_msg("%s: Failed to read from temp file, %s\n", name.c_str(), piece->error_text()));
      break;  // the end of the piece
    }
    char* buf = lines.buf;
    if (buf[n - 1] == '\n') buf[--n] = 0;
    split_tabs(buf, cols);
    if (cols.size() < 4) {
      if (mergingPath) corrupt();
      continue;
    }
    if (tci->name != cols[0]) break;
    char* stop;
    long pos = strtol(cols[1], &stop, 10);
    if (mergingPath && (stop == cols[1] || *stop || pos < 1 || pos > INT32_MAX)) corrupt();
    const uint32_t start = static_cast<uint32_t>(pos - 1);
    long infoEnd = 0;
    const bool block = cols.size() > 7 && info_end(cols[7], infoEnd);
    uint32_t end = start + static_cast<uint32_t>(strlen(cols[3]));
    if (block) {
      // A block's per-base arrays are sized from its END: it must lie
      // within the contig.
      if (mergingPath && (infoEnd <= static_cast<long>(start) || infoEnd > INT32_MAX ||
                          static_cast<uint64_t>(infoEnd) > contigLimit(tci->name.c_str())))
        corrupt();
      end = static_cast<uint32_t>(infoEnd);
    }
    if (start >= p.end) break;
    if (start >= p.start) {
      // The piece starts inside the pending block: cut the block back.
      uint32_t keep = start - p.start;
      if (p.bases.size() > keep) p.bases.resize(keep);
      if (p.GQs.size() > keep) p.GQs.resize(keep);
      if (p.DPs.size() > keep) p.DPs.resize(keep);
      p.end = start;
      break;
    }
    bool stopScan = false;
    if (end > p.end) {
      if (block) {
        if (cols.size() <= 9) {
          if (mergingPath) corrupt();
          // Its FORMAT and sample columns are read below.
          throw RuntimeError(err_msg("%s: Reference block at %s:%ld has %d columns, expected at least 10\n",
                                     name.c_str(), cols[0], pos, static_cast<int>(cols.size())));
        }
        GQBlock part;
        part.start = p.empty() ? p.start : p.end;
        part.end = end;
        if (!parseGQBlockChecked(part, cols[8], cols[9])) {
          if (mergingPath) corrupt();
          parseGQBlock(part, cols[8], cols[9]);  // stops the process with the broken rule
        }
        if (!p.empty()) {
          p.bases.insert(p.bases.end(), part.bases.begin(), part.bases.end());
          p.GQs.insert(p.GQs.end(), part.GQs.begin(), part.GQs.end());
          p.DPs.insert(p.DPs.end(), part.DPs.begin(), part.DPs.end());
          p.end = end;
        } else {
          // The record continues past written ground: it becomes the head,
          // re-based to where the output stands.
          char base = '.';
          if (reference && reference->getSequence(tci->name.c_str(), part.start, part.start + 1, &base) != 1)
            base = '.';
          if (!part.bases.empty()) part.bases[0] = base;
          head = std::move(part);
          stopScan = true;
        }
      } else if (!p.empty()) {
        pad_block(p, end);
      }
    }
    dropped++;
    after = piece->seek(0, SEEK_CUR);
    if (stopScan) break;
  }
  if (piece->seek(after, SEEK_SET) < 0)
    throw RuntimeError(err_msg("%s: Failed to read from temp file, %s\n", name.c_str(), piece->error_text()));
  if (dropped) {
    tci->dropLeading(dropped, after);
    // The index of a part read from a file counts its chunks, not its
    // records: whether records are left is told by the offsets, so that a
    // part whose first records lie under written ground keeps the rest.
    tci->count = after < tci->end ? std::max(tci->count, 1) : 0;
  }
}

void GVCFWriter::merge(VCFWriter::Result* r, IOHandle* piece) {
  auto* gr = dynamic_cast<GVCFWriter::Result*>(r);
  if (r && r->ci && !gr) {
    // A plain piece: one without reference blocks at its borders.
    GVCFWriter::Result plain;
    plain.ci = r->ci;
    try {
      merge(&plain, piece);
    } catch (...) {
      plain.ci = nullptr;
      throw;
    }
    plain.ci = nullptr;
    return;
  }
  GenomeIndex::ContigIndex* tci = gr ? gr->ci : nullptr;
  if (!tci) {
    if (!param.noOptimize) {
      writeBlock(pending, 0);
      finishContig();
    } else if (ci) {
      cache.flush();
      std::string contig = ci->name;
      GenomeIndex::ContigIndex* c = ci;
      ci = nullptr;
      c->done();
      index->addContigIndex(c);
      writeBlockAt(pending, 1, contig);
    } else {
      cache.flush();
    }
    pending = GQBlock();
    return;
  }
  if (!(ci && ci->name == tci->name)) {
    writeBlock(pending, 0);
    finishContig();
    startContig(tci->name);
    contigStart = param.noOptimize;
    pending = GQBlock();
  }
  GQBlock& head = gr->head;
  GQBlock& tail = gr->tail;
  if (tci->count > 0 && head.end <= pending.end) scanLeading(gr, tci, piece);

  bool wrote = false;
  auto write_pending = [&] {
    if (pending.empty()) return;
    writeBlock(pending, contigStart ? -1 : 0);
    contigStart = false;
    wrote = true;
  };
  joinBlocks(pending, head);
  write_pending();
  std::swap(pending, head);
  // The tail lies after the piece's records: with records in between, what
  // continues from the head goes out before them, whatever the tail is (a
  // piece without a tail hands an empty block that would otherwise take it
  // past the records).
  if (tci->count == 0) joinBlocks(pending, tail);
  write_pending();
  if (tci->count > 0) {
    if (!wrote && contigStart) {
      // Every contig of an intermediate output opens with a block line.
      writeBlock(pending, -1);
      contigStart = false;
    }
    copy(piece, tci);
  }
  std::swap(pending, tail);
}

void GVCFWriter::merge(const char* inPath) {
  const bool empty = tell() == 0;
  // A part without records still carries reference blocks in its block
  // lines: it is merged like any other.
  std::unique_ptr<GenomeIndex> loaded(loadInput(inPath, true));
  if (!loaded) return;
  std::unique_ptr<IOHandle> in(fp->open_same_kind(inPath, "r"));
  if (!in) throw RuntimeError(err_msg("%s: Failed to open file %s, %s\n", name.c_str(), inPath, strerror(errno)));
  scanHeader(in.get(), inPath, empty, &fgqb_line);

  struct Merging {
    const char*& slot;
    Merging(const char*& s, const char* p) : slot(s) { slot = p; }
    ~Merging() { slot = nullptr; }
  } merging(mergingPath, inPath);

  char contig[1024];
  GQBlock boundary;
  std::string boundaryContig;
  auto read_block = [&](GQBlock& b, std::string& where) {
    if (readGQBlock(b, in.get(), contig, sizeof(contig), [this](const char* c) { return contigLimit(c); }) == 0)
      throw RuntimeError(err_msg("%s: Invalid FGQB line format in file %s\n", name.c_str(), inPath));
    where = contig;
  };
  read_block(boundary, boundaryContig);
  off_t readPos = in->seek(0, SEEK_CUR);

  std::vector<Contig> contigs = loaded->contigs();
  for (const Contig& c : contigs) {
    GenomeIndex::ContigIndex* tci = loaded->getContigIndex(c.name);
    if (!tci) continue;
    struct Release {
      GenomeIndex* idx;
      GenomeIndex::ContigIndex* ci;
      ~Release() { idx->releaseContigIndex(ci); }
    } release{loaded.get(), tci};

    GVCFWriter::Result piece;
    if (!boundaryContig.empty()) {
      if (boundaryContig == c.name) {
        piece.head = std::move(boundary);
        boundary = GQBlock();
        boundaryContig.clear();
      } else {
        if (tci->count > 0) corrupt();
        continue;
      }
    }
    if (tci->end < tci->begin) {
      if (tci->count > 0) corrupt();
    } else if (readPos < tci->end) {
      if (in->seek(tci->end, SEEK_SET) < 0) corrupt();
      GQBlock t;
      std::string where;
      read_block(t, where);
      if (!where.empty()) {
        if (where == c.name) {
          piece.tail = std::move(t);
        } else {
          boundary = std::move(t);
          boundaryContig = where;
        }
      }
      readPos = tci->end;
    } else if (readPos == tci->end) {
      if (tci->count > 0) corrupt();
    } else {
      corrupt();
    }
    if (index->hasContigIndex(tci->name) && !(ci && ci->name == tci->name))
      throw RuntimeError(err_msg("%s: Input file %s out of order\n", name.c_str(), inPath));
    piece.ci = tci;
    try {
      merge(&piece, in.get());
    } catch (...) {
      piece.ci = nullptr;
      throw;
    }
    piece.ci = nullptr;
  }
  // A boundary block that no contig of the file took would be lost.
  if (!boundaryContig.empty()) corrupt();
}
