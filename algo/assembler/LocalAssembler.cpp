/*
 * Turns the reference, the given alleles and the clipped reads of a region into one list of
 * sequences, and later strips the padding from the assembled haplotypes. With padding on, the
 * reference and alleles are copied into one shared buffer between runs of the pad letter; with it
 * off, sequences point at the original bases. The pads let handleAnchor recognise a haplotype that
 * reached an end of the window. A separate helper collects the hashes of all k-mers of a sequence.
 */
#include "algo/assembler/LocalAssembler.h"

#include <cstring>

#include "algo/assembler/AsmCheck.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

namespace {

const char* const kUnnamedSample = "XXX_UNNAMED_XXX";

// A read without a read group or sample name gives an empty string, never null.
const char* sample_of(const Read* r) { return r->rg && r->rg->sample ? r->rg->sample : ""; }

void print_read(FILE* f, const char* bases, const uint8_t* quals, int n) {
  fwrite(bases, 1, size_t(n), f);
  fputs(" Q:", f);
  // Prints qualities as Phred+33 text, so quality 30 becomes '?'.
  for (int i = 0; i < n; ++i) fputc(char(quals[i] + 33), f);
  fputc('\n', f);
}

}  // namespace

AssemblerBase::~AssemblerBase() = default;
MultiKmerAssembler::~MultiKmerAssembler() = default;

void MultiKmerAssembler::runLocalAssemblyByTrace(const GRAPH::ReadSequenceList&, const Haplotype&,
                                                 AssemblyResultSet&) {
  throw InvalidArgument("MultiKmerAssembler::runLocalAssemblyByTrace not valid now!");
}

// The caller owns the returned list. In padded mode its entries point into sequenceBuffer, which
// the next padded call overwrites, so the list must not be used beyond that.
GRAPH::ReadSequenceList* AssemblerBase::getReadSequenceList(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                            const std::vector<const Haplotype*>& given,
                                                            FILE* debugFile, int minSegmentLength) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("\"assemble_addRead\"");
  ResourceProfiler::Timer timer(ctr);
  auto* list = new GRAPH::ReadSequenceList(minSegmentLength, static_cast<char>(minBaseQuality & 0xFF));

  // The reference and the alleles are anchored over their whole length, with count 1 for the
  // reference and 1000 for an allele.
  auto whole = [](const char* name, const char* bases, int n, int count, bool isRef) {
    GRAPH::ReadSequence r;
    r.sample = kUnnamedSample;
    r.name = name;
    r.bases = bases;
    r.start = 0;
    r.stop = n;
    r.anchorStart = 0;
    r.anchorEnd = n;
    r.count = count;
    r.isRef = isRef;
    return r;
  };
  std::vector<uint8_t> qbuf;
  // One buffer serves all reads, so a quality pointer holds only until the next clip is fetched.
  auto qualBuffer = [&](size_t n) {
    if (qbuf.size() < n) qbuf.resize(n);
    return qbuf.data();
  };

  const int p = padLength;
  if (p > 0) {
    // Sums all lengths first, because growing the buffer later would move bases that entries
    // already point to. This pass must skip the same empty clips as the filling loop below. A
    // reference of 100 bases with padLength 10 takes 120.
    size_t total = ref.length + 2 * size_t(p);
    for (const Haplotype* h : given) total += h->length + 2 * size_t(p);
    for (const ReadClip& c : clips) {
      int s, e;
      c.getPaddedOffsets(s, e);
      if (s < e) total += size_t(e - s);
    }
    sequenceBuffer.assign(total, 0);
    size_t bp = 0;
    auto padded = [&](const char* bases, size_t n) {
      char* at = sequenceBuffer.data() + bp;
      memset(at, kPadLetter, size_t(p));
      if (n) memcpy(at + p, bases, n);
      memset(at + p + n, kPadLetter, size_t(p));
      bp += n + 2 * size_t(p);
      return at;
    };
    int refLen = int(ref.length) + 2 * p;
    const char* refBases = padded(ref.bases, ref.length);
    list->add(whole("ref", refBases, refLen, 1, true));
    if (debugFile) fprintf(debugFile, "Add ref : %.*s\n", refLen, refBases);
    for (const Haplotype* h : given) {
      int n = int(h->length) + 2 * p;
      const char* b = padded(h->bases, h->length);
      list->add(whole("activeAllele", b, n, 1000, false));
      if (debugFile) fprintf(debugFile, "Add hap : %.*s\n", n, b);
    }
    if (debugFile) fputs("sorted read clips : \n", debugFile);
    for (size_t i = 0; i < clips.size(); ++i) {
      const ReadClip& c = clips[i];
      int s, e;
      c.getPaddedOffsets(s, e);
      if (s >= e) continue;
      int n = e - s;
      const uint8_t* q = Read::clipGetQuals(qualBuffer(size_t(n)), c);
      char* stretch = sequenceBuffer.data() + bp;
      const char* b = (c.lpad || c.rpad) ? Read::clipGetBases(stretch, c)
                                         : reinterpret_cast<const char*>(c.read->getBases()) + c.soff;
      // Advances even when the read's own bases were used and nothing was written, because the
      // total counted this stretch as well.
      bp += size_t(n);
      // Anchors are offsets into the stretch, left pad included. With sloc 95, s0 100 and lpad 3
      // the anchor starts at 3 + 5 = 8.
      int anchorStart = c.sloc < c.s0 ? int(c.lpad) + int(c.s0 - c.sloc) : 0;
      int anchorEnd = c.e0 < c.eloc ? n - int(c.eloc - c.e0) : n;
      list->addRead(sample_of(c.read), c.read->name, b, q, n, anchorStart, anchorEnd);
      if (debugFile) {
        fprintf(debugFile, "%s %d:%u:%s len %d sc(%d,%d) anchor(%d,%d)\n", sample_of(c.read), int(i), c.sloc + 1,
                c.read->name, n, anchorStart, anchorEnd, int(c.lpad), int(c.rpad));
        print_read(debugFile, b, q, n);
      }
    }
    // Holds only if the sizing pass and the filling loop agree on each length.
    ASM_CHECK(bp == sequenceBuffer.size());
  } else {
    list->add(whole("ref", ref.bases, int(ref.length), 1, true));
    if (debugFile) fprintf(debugFile, "Add ref : %.*s\n", int(ref.length), ref.bases ? ref.bases : "");
    for (const Haplotype* h : given) list->add(whole("activeAllele", h->bases, int(h->length), 1000, false));
    if (debugFile) fputs("sorted read clips : \n", debugFile);
    for (size_t i = 0; i < clips.size(); ++i) {
      const ReadClip& c = clips[i];
      const Read* r = c.read;
      const char* bases = reinterpret_cast<const char*>(r->getBases());
      int n = c.eoff - c.soff;
      // Qualities from the clip's soff on; capped in a mate overlap.
      const uint8_t* q = r->getQuals() + c.soff;
      if (c.mate && n > 0) q = Read::clipGetQuals(qualBuffer(size_t(n)), c);
      // Worked out in offsets of the whole read; soff is taken off again in the addRead call,
      // which gets its bases from soff on. With soff 4, sloc 95 and s0 100 this is 9, passed on as
      // 5.
      int anchorStart = c.sloc < c.s0 ? c.soff + int(c.s0 - c.sloc) : c.soff;
      int anchorEnd = c.e0 < c.eloc ? c.eoff - int(c.eloc - c.e0) : c.eoff;
      if (debugFile) {
        fprintf(debugFile, "%s %d:%u:%s\n", sample_of(r), int(i), c.sloc + 1, r->name);
        if (n > 0) print_read(debugFile, bases + c.soff, q, n);
      }
      if (n > 0) list->addRead(sample_of(r), r->name, bases + c.soff, q, n, anchorStart - c.soff, anchorEnd - c.soff);
    }
  }
  return list;
}

// A haplotype that begins or ends in pad letters reached that end of the window, so the pads are
// cut and the flag is set: ZZACGT becomes ACGT with is_start. A flag set without pads there trips
// the check, so this must not run twice on the same haplotypes.
void AssemblerBase::handleAnchor(const Haplotype&, std::vector<HaplotypeInfo>& haps) const {
  for (HaplotypeInfo& hi : haps) {
    if (!hi.bases.empty() && hi.bases.front() == kPadLetter) {
      size_t k = hi.bases.find_first_not_of(kPadLetter);
      // A haplotype of pads alone becomes empty here, so the test of its end finds no pad.
      hi.bases.erase(0, k == std::string::npos ? hi.bases.size() : k);
      hi.is_start = true;
    } else {
      ASM_CHECK(!hi.is_start);
    }
    if (!hi.bases.empty() && hi.bases.back() == kPadLetter) {
      size_t k = hi.bases.find_last_not_of(kPadLetter);
      hi.bases.erase(k == std::string::npos ? 0 : k + 1);
      hi.is_end = true;
    } else {
      ASM_CHECK(!hi.is_end);
    }
  }
}

namespace {

uint64_t kmer_hash(const char* s, int k) {
  uint64_t h = 0;
  for (int i = 0; i < k; ++i) h = h * 33 + static_cast<uint8_t>(s[i]);
  return h;
}

}  // namespace

// Adds to out without clearing it, and equal hashes collapse in the set. A sequence shorter than k
// adds nothing.
void AssemblerBase::getKmerHashs(const char* seq, int len, int k, std::set<long unsigned int>& out) {
  if (k <= 0 || len < k) return;
  uint64_t top = 1;  // 33^(k-1)
  for (int i = 1; i < k; ++i) top *= 33;
  uint64_t hash = kmer_hash(seq, k);
  out.insert(hash);
  for (int i = 1; i + k <= len; ++i) {
    // Removes the leaving byte's share, shifts and adds the new byte. Unsigned wrap-around is
    // harmless, as the hash is defined modulo 2^64.
    hash = (hash - top * static_cast<uint8_t>(seq[i - 1])) * 33 + static_cast<uint8_t>(seq[i + k - 1]);
#ifndef NDEBUG
    // Debug builds recompute each hash from scratch, which costs k steps per position.
    ASM_CHECK(kmer_hash(seq + i, k) == hash);
#endif
    out.insert(hash);
  }
}
