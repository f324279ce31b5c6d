/*
 * Writes BAM records in coordinate order and joins part files into one output. An engine's copy of
 * the writer writes a part; the main writer then takes the parts through merge, which expects them
 * in genome order, between open and close. Records that a later part may still precede wait in a
 * heap, and flush releases them once the position limit passes them. The contig, the highest held
 * position and the last region end carry over from one merge to the next.
 */
#include "algo/vcall/HapBamWriter.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/assembler/AsmCheck.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/headertext.h"

// The forward strand sorts before the reverse at the same position. The strcmp compares read
// names, since a record's data starts with its NUL-terminated name; the later fields only break
// ties.
int compareBamRecord(const bam1_t* a, const bam1_t* b) {
  const bam1_core_t &x = a->core, &y = b->core;
  if (x.tid != y.tid) return x.tid - y.tid;
  if (x.pos != y.pos) return x.pos - y.pos;
  const int rx = (x.flag & 0x10) != 0, ry = (y.flag & 0x10) != 0;
  if (rx != ry) return rx - ry;
  const int n = strcmp(reinterpret_cast<const char*>(a->data), reinterpret_cast<const char*>(b->data));
  if (n != 0) return n;
  if (x.flag != y.flag) return int(x.flag) - int(y.flag);
  if (x.qual != y.qual) return int(x.qual) - int(y.qual);
  if (x.mtid != y.mtid) return x.mtid - y.mtid;
  if (x.mpos != y.mpos) return x.mpos - y.mpos;
  return x.isize < y.isize ? -1 : x.isize > y.isize;
}

namespace {

// Heap order: the smallest record on top.
bool heapLess(const bam1_t* a, const bam1_t* b) { return compareBamRecord(a, b) > 0; }

void freeRecord(bam1_t* r) {
  free(r->data);
  free(r);
}

bam1_t* freshRecord() {
  bam1_t* r = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
  if (!r) throw std::bad_alloc();
  return r;
}

// The ZH value of a record and its region start.
const char* regionTag(const bam1_t* r) {
  // The tag must be text of the form A<start>_<end>, as merge parses both numbers from it.
  const uint8_t* tagAI = bam1_aux_find(r, "ZH");
  ASM_CHECK(tagAI);
  const char* aiStr = *tagAI == 'Z' ? bam1_aux_string(tagAI) : nullptr;
  ASM_CHECK(aiStr);
  ASM_CHECK(*aiStr == 'A');
  return aiStr;
}

}  // namespace

HapBamWriter::HapBamWriter(const ReadFileHeader* in, const BamHeaderSpec& description,
                           const std::map<std::string, std::string>& opts)
    : options(opts), inputHeader(in) {
  BamHeaderSpec spec = description;
  spec.header = in;
  header = makeBamHeader(spec);
}

std::unique_ptr<HapBamWriter> HapBamWriter::forAlgo(const ReadFileHeader* inputHeader, const std::string& program,
                                                    const std::string& commandLine) {
  BamHeaderSpec spec;
  spec.header = inputHeader;
  addProgramLine(spec, program, commandLine, "");
  return std::make_unique<HapBamWriter>(inputHeader, spec, std::map<std::string, std::string>());
}

// The copy shares the header without owning it, so the original must outlive it. It starts with no
// output and needs its own open.
HapBamWriter::HapBamWriter(const HapBamWriter& o)
    : header(o.header), options(o.options), isCopy(true), inputHeader(o.inputHeader),
      skipRepeatedRegions(o.skipRepeatedRegions) {}

HapBamWriter::~HapBamWriter() {
  delete writer;
  if (!isCopy && header) {
    bam_header_free(header);
    free(header);
  }
}

void HapBamWriter::open(const char* path) {
  delete writer;
  writer = nullptr;
  std::unique_ptr<BamWriter> w(new BamWriter(path, options));
  auto it = options.find("bam_compression");
  w->compression = it != options.end() ? atoi(it->second.c_str()) : -1;
  // An engine's part is read back by the merge before the run ends.
  w->inPlace = isCopy;
  w->open(path, header, 1, isCopy ? 0 : 1);
  // Stored only after open succeeds, so a throw leaves writer null.
  writer = w.release();
  // Matches no record's tid (-1 is unmapped), so the first merged record always resets the
  // per-contig state.
  currentTid = -2;
}

// Takes ownership of the record; flush frees it after writing.
void HapBamWriter::addRecord(bam1_t* record) {
  pending.push_back(record);
  std::push_heap(pending.begin(), pending.end(), heapLess);
}

void HapBamWriter::writeOne(bam1_t* r) {
  if (writer->write(r) < 0)
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", writer->outputPath.c_str(), writer->errorText()));
}

// Writes held records starting before position, smallest first. Only pos is tested, so the heap
// must hold a single contig; merge empties it when the contig changes.
void HapBamWriter::flush(int position) {
  ASM_CHECK(writer != nullptr);
  while (!pending.empty() && pending.front()->core.pos < position) {
    std::pop_heap(pending.begin(), pending.end(), heapLess);
    bam1_t* r = pending.back();
    pending.pop_back();
    // Frees the record even when writeOne throws.
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> own(r, freeRecord);
    writeOne(r);
  }
}

void HapBamWriter::merge(const char* partPath, int endPos) {
  ASM_CHECK(writer != nullptr);
  std::unique_ptr<BAMHandle> in(openReadFile(partPath, nullptr, false));
  if (!in || in->readHeader() < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", partPath, in ? in->errorText() : strerror(errno)));
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> spare(freshRecord(), freeRecord);
  bool accepted = false;
  int lastEnd = 0;
  int lastTid = currentTid;
  int rc;
  for (;;) {
    bam1_t* r = spare.get();
    rc = in->bam_read1(r);
    if (r != spare.get()) {  // the reader allocated a record
      spare.release();
      spare.reset(r);
    }
    if (rc <= 0) break;
    if (r->core.tid != currentTid) {
      flush(INT_MAX);
      currentTid = r->core.tid;
      heldMax = 0;
      lastRegionEnd = 0;
    }
    if (!accepted && skipRepeatedRegions) {
      const char* tag = regionTag(r);
      // With lastRegionEnd 500, records tagged A300_500 are skipped and A500_800 is accepted.
      // After the first accepted record nothing more of this part is skipped.
      if (lastRegionEnd > atoi(tag + 1)) continue;  // a region the previous part wrote
    }
    accepted = true;
    if (skipRepeatedRegions) {
      const char* u = strchr(regionTag(r), '_');
      lastEnd = u ? atoi(u + 1) : 0;
    }
    lastTid = r->core.tid;
    // A record at or past endPos may have to follow records of the next part, so it is held.
    if (r->core.pos >= endPos) {
      heldMax = std::max(heldMax, int(r->core.pos));
      addRecord(spare.release());
      spare.reset(freshRecord());
    } else if (r->core.pos <= heldMax) {
      // Must be ordered among the held records. With 1040 held, a record at 1020 joins the heap,
      // while one at 1050 empties it and is written directly.
      addRecord(spare.release());
      spare.reset(freshRecord());
    } else {
      if (!pending.empty()) flush(INT_MAX);
      writeOne(r);
    }
  }
  if (rc < 0) throw RuntimeError(err_msg("Failed to read %s: %s\n", partPath, in->errorText()));
  if (accepted) {
    if (skipRepeatedRegions) lastRegionEnd = lastEnd;
    currentTid = lastTid;
  }
  spare.reset();
  // The name goes away while the file is still open; a part that failed to read stays on disk.
  unlink(partPath);
  in->close();
  flush(endPos);
}

// Ends the output: writes whatever is still held, then finishes the file. Another open is needed
// before further use.
int HapBamWriter::close() {
  ASM_CHECK(writer != nullptr);
  flush(INT_MAX);
  const int rc = writer->done();
  if (rc < 0) throw RuntimeError(err_msg("Failed to write to %s: %s\n", writer->outputPath.c_str(), writer->errorText()));
  delete writer;
  writer = nullptr;
  return rc;
}
