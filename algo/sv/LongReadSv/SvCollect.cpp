// Signature collection: aligned blocks and coverage on the engines, the
// signatures of each read on the main thread.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "algo/sv/LongReadSv/LongReadSv.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

LongReadSV::Engine::Engine(const AlgoContext& c, LongReadSV* a)
    : Algo::Engine(c, a), LongReadSVParam(a->param), algoName(a->name) {
  if (c.reference) c.reference->getContigs(contigs, contigIndex);
}

void LongReadSV::Engine::init() {
  Algo::Engine::init();
  covStart = regionStart;
  aligns.clear();
  coverage.clear();
  if (cov_bin_size > 0) {
    const int32_t b = cov_bin_size;
    const int32_t s = static_cast<int32_t>(regionStart), e = static_cast<int32_t>(regionEnd);
    const int32_t hi = (e - 1) / b + ((e - 1) % b > 0 ? 1 : 0);
    const int32_t n = hi - s / b + 1;
    if (n > 0) coverage.assign(static_cast<size_t>(n), 0);
  }
  meanReadLen = 0;
  readCount = 0;
}

void LongReadSV::Engine::exec(Locus start, Locus end) {
  // No later step needs a read that ends before this step's end: the read
  // cache may let it go (it would otherwise hold the whole shard).
  regionStart = end;
  if (stage != -1 && stage != 0) {
    // Nothing is read here, but the walker fills the read window all the
    // same and only a fetch evicts from it: without one it would hold every
    // read of the shard until the shard ends.
    if (ctx->reads && end > start) {
      fetched.clear();
      ctx->reads->fetch(end - 1, end, read_flag_mask, fetched);
      fetched.clear();
    }
    return;
  }
  static ResourceProfiler::Counter* fetchCtr = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* covCtr = ResourceProfiler::counter("coverage");
  static ResourceProfiler::Counter* parseCtr = ResourceProfiler::counter("parseRead");
  fetched.clear();
  {
    ResourceProfiler::Timer t(fetchCtr);
    ctx->reads->fetch(start, end, read_flag_mask, fetched);
  }
  if (debug == 255) return;
  const uint64_t b = static_cast<uint64_t>(cov_bin_size);
  if (b > 0) {
    ResourceProfiler::Timer t(covCtr);
    const uint64_t first = covStart / b;
    for (const Read* r : fetched) {
      if (r->mapq < min_map_qual) continue;
      const uint64_t lo = std::max({static_cast<uint64_t>(r->pos), static_cast<uint64_t>(covStart),
                                    static_cast<uint64_t>(start)});
      const uint64_t hi = std::min({static_cast<uint64_t>(r->end), static_cast<uint64_t>(regionEnd),
                                    static_cast<uint64_t>(end)});
      if (hi <= lo) continue;
      for (uint64_t k = lo / b; k < (hi + b - 1) / b; ++k)
        if (k >= first && k - first < coverage.size()) ++coverage[k - first];
    }
  }
  ResourceProfiler::Timer t(parseCtr);
  const Locus low = stepLowerBound(start);
  uint64_t sum = 0, n = 0;
  for (const Read* r : fetched) {
    if (r->mapq < min_map_qual || r->pos < low || r->pos >= end) continue;
    int lead, trail;
    r->getHardClipLengths(lead, trail);
    sum += static_cast<uint64_t>(lead + trail + r->len);
    ++n;
    if (parseRead(*r, scratch)) aligns.add(scratch);
  }
  if (n > 0) {
    meanReadLen = LongReadSV::meanStep(meanReadLen, readCount, n, static_cast<double>(sum / n));
    readCount += n;
  }
}

Algo::Result* LongReadSV::Engine::done() {
  auto* r = new LongReadSV::Result;
  aligns.shrink();  // held until the end of the run
  r->aligns = std::move(aligns);
  r->coverage = std::move(coverage);
  r->meanReadLen = meanReadLen;
  r->readCount = readCount;
  aligns.clear();
  coverage.clear();
  return r;
}

bool LongReadSV::Engine::parseRead(const Read& read, SvReadAlign& out) {
  const char* cname = read.getContigName();
  int32_t tid = -1;
  if (cname) {
    auto it = contigIndex.find(cname);
    if (it != contigIndex.end()) tid = it->second;
  }
  // The CIGAR is walked in its binary form: one operation per word, the
  // letter of its code (a code beyond the table reads as '?'), the same
  // operations and lengths as its text.
  if (read.ncigar <= 0) {
    if (!(read.flag & 0x4)) fputs("SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n", stderr);
    return false;
  }
  if (read.ncigar > 65535)
    throw RuntimeError(algoName + ": SAM parsing error: Too many CIGAR operations, at read \"" + read.name + "\"\n");
  for (int i = 0; i < read.ncigar; ++i)
    if (bam_cigar_op(read.cigar[i]) >= 10)
      throw RuntimeError(algoName + ": SAM parsing error: Unrecognized CIGAR operator, at read \"" + read.name +
                         "\"\n");
  out.blocks.clear();
  int64_t r = read.pos;
  int32_t q = 0;
  for (int i = 0; i < read.ncigar; ++i) {
    const char ch = bam_cigar_opchr(bam_cigar_op(read.cigar[i]));
    const int32_t L = static_cast<int32_t>(bam_cigar_oplen(read.cigar[i]));
    switch (ch) {
      case 'H':
      case 'S':
      case 'I':
        q += L;
        break;
      case 'D':
        r += L;
        break;
      case 'M':
      case '=':
      case 'X': {
        if (!out.blocks.empty() && out.blocks.back().tid == tid) {
          SvAlignBlock& last = out.blocks.back();
          const int64_t dq = std::llabs(static_cast<int64_t>(last.qry_end) - q);
          const int64_t dr = std::llabs(static_cast<int64_t>(last.ref_end) - r);
          if (std::max(dq, dr) < min_sv_size) {
            last.ref_end = static_cast<uint32_t>(r + L);
            last.qry_end = q + L;
            r += L;
            q += L;
            break;
          }
        }
        out.blocks.push_back({tid, static_cast<uint32_t>(r), static_cast<uint32_t>(r + L), q, q + L});
        r += L;
        q += L;
        break;
      }
      default: {
        const int code = ch == 'N' ? 3 : ch == 'P' ? 6 : 9;
        fprintf(stderr, "Read %s Unhandled CIGAR operator %c op %d\n", read.name, ch, code);
        fputs("SAM parsing warning: Unhandled CIGAR operator \n", stderr);
        return false;
      }
    }
  }
  out.qry_len = q;
  if (read.flag & 0x10)
    for (SvAlignBlock& bl : out.blocks) {
      bl.qry_start = q - bl.qry_start;
      bl.qry_end = q - bl.qry_end;
    }
  if (out.blocks.empty()) return false;
  std::sort(out.blocks.begin(), out.blocks.end(), [](const SvAlignBlock& a, const SvAlignBlock& b) {
    return std::tie(a.qry_start, a.qry_end, a.tid, a.ref_start, a.ref_end) <
           std::tie(b.qry_start, b.qry_end, b.tid, b.ref_start, b.ref_end);
  });
  out.name = read.name;
  return true;
}

namespace {

auto blockKey(const SvAlignBlock& b) { return std::make_tuple(b.tid, b.qry_start, b.qry_end, b.ref_start, b.ref_end); }

struct Span {
  int32_t tid;
  uint32_t a, b;
  int32_t qa, qb;
};

}  // namespace

void LongReadSV::collect() {
  // The records of all shards by read name, then by their first and last
  // blocks.
  alignOrder.clear();
  size_t total = 0;
  for (const SvAlignStore& part : alignParts) total += part.size();
  alignOrder.reserve(total);
  // One store per shard; a store holds fewer than 2^32 records (each adds
  // at least one byte to its names).
  for (size_t p = 0; p < alignParts.size(); ++p) {
    for (size_t k = 0; k < alignParts[p].size(); ++k)
      alignOrder.push_back({static_cast<uint32_t>(p), static_cast<uint32_t>(k)});
  }
  // A buffer that holds no names yet takes over those of the records: each
  // run of equal names below is then a new name, added without a copy.
  const bool fresh = names.size() == 0;
  if (fresh)
    for (SvAlignStore& part : alignParts) names.adopt(part);
  const std::vector<SvAlignStore>& P = alignParts;
  auto recOf = [&P](const AlignRef& r) -> const SvAlignStore::Rec& { return P[r.part].recs[r.rec]; };
  auto nameOf = [&P](const AlignRef& r) { return P[r.part].name(P[r.part].recs[r.rec]); };
  std::sort(alignOrder.begin(), alignOrder.end(), [&](const AlignRef& x, const AlignRef& y) {
    if (int c = std::strcmp(nameOf(x), nameOf(y))) return c < 0;
    const SvAlignStore::Rec& rx = recOf(x);
    const SvAlignStore::Rec& ry = recOf(y);
    const SvAlignBlock* bx = P[x.part].blocksOf(rx);
    const SvAlignBlock* by = P[y.part].blocksOf(ry);
    if (blockKey(bx[0]) != blockKey(by[0])) return blockKey(bx[0]) < blockKey(by[0]);
    return blockKey(bx[rx.nblocks - 1]) < blockKey(by[ry.nblocks - 1]);
  });
  const int32_t minSv = param.min_sv_size;
  std::vector<Span> spans;
  std::string nm;
  const size_t nrec = alignOrder.size();
  for (size_t i = 0; i < nrec;) {
    size_t j = i;
    const char* first = nameOf(alignOrder[i]);
    while (j < nrec && std::strcmp(nameOf(alignOrder[j]), first) == 0) ++j;
    int64_t read;
    if (fresh) {
      read = names.addHeld(first);
    } else {
      nm.assign(first);
      read = names.intern(nm);
    }
    spans.clear();
    for (size_t k = i; k < j; ++k) {
      const SvAlignStore::Rec& a = recOf(alignOrder[k]);
      const SvAlignBlock* blocks = P[alignOrder[k].part].blocksOf(a);
      const size_t n = a.nblocks;
      // Blocks run in the order of the read as sequenced; a reverse-strand
      // block covers [qry_end, qry_start) of it. The clip tests and the
      // lengths use that interval, so both strands of one alignment give
      // the same signatures.
      const bool reverse = blocks[0].qry_start > blocks[0].qry_end;
      for (size_t b = 0; b < n; ++b) {
        const SvAlignBlock& bl = blocks[b];
        const int32_t lo = std::min(bl.qry_start, bl.qry_end), hi = std::max(bl.qry_start, bl.qry_end);
        if ((b > 0 || lo >= minSv) && (b + 1 < n || hi <= a.qry_len - minSv)) {
          SvEdgeSignature s;
          s.bnds[0] = {bl.tid, bl.ref_start, false};
          s.bnds[1] = {bl.tid, bl.ref_end, true};
          s.svlen = hi - lo;
          s.junction = false;
          s.read = read;
          signatures.push_back(s);
        }
      }
      for (size_t b = 1; b < n; ++b) {
        // The two blocks in reference order: the left block's end joins the
        // right block's start, and svlen counts the read bases between
        // them, whichever strand the record aligned to.
        const SvAlignBlock& L = reverse ? blocks[b] : blocks[b - 1];
        const SvAlignBlock& R = reverse ? blocks[b - 1] : blocks[b];
        if (L.tid != R.tid) throw RuntimeError("Assertion failed: prev->tid == next->tid");
        SvEdgeSignature s;
        s.bnds[0] = {L.tid, L.ref_end, true};
        s.bnds[1] = {R.tid, R.ref_start, false};
        s.svlen = reverse ? L.qry_end - R.qry_start : R.qry_start - L.qry_end;
        s.junction = true;
        s.read = read;
        s.normalize();
        signatures.push_back(s);
      }
      // The span from the reference position of the read's first aligned
      // base to that of its last one, over the read as sequenced.
      const SvAlignBlock& f = blocks[0];
      const SvAlignBlock& l = blocks[n - 1];
      if (reverse)
        spans.push_back({f.tid, f.ref_end, l.ref_start, f.qry_end, l.qry_start});
      else
        spans.push_back({f.tid, f.ref_start, l.ref_end, f.qry_start, l.qry_end});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) {
      return std::tie(x.qa, x.qb, x.tid, x.a, x.b) < std::tie(y.qa, y.qb, y.tid, y.a, y.b);
    });
    for (size_t x = 0; x < spans.size(); ++x)
      for (size_t y = x + 1; y < spans.size(); ++y) {
        const Span& X = spans[x];
        const Span& Y = spans[y];
        const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(X.qb) - static_cast<uint32_t>(Y.qa));
        if (std::fabs(static_cast<double>(d)) > static_cast<double>(param.max_bnd_off_dist)) continue;
        SvEdgeSignature s;
        s.bnds[0] = {X.tid, X.b, X.a < X.b};
        s.bnds[1] = {Y.tid, Y.a, Y.b < Y.a};
        s.svlen = Y.qa - X.qb;
        s.junction = true;
        s.read = read;
        s.normalize();
        signatures.push_back(s);
      }
    i = j;
  }
  std::sort(signatures.begin(), signatures.end(), [this](const SvEdgeSignature& a, const SvEdgeSignature& b) {
    if (int c = compareEdge(a, b)) return c < 0;
    return std::strcmp(names.name(a.read), names.name(b.read)) < 0;
  });
  if (param.stage == 0 || (param.stage == -1 && param.debug != 0 && !signature.empty())) {
    saveSignatures();
    saveAlignments(signature + ".align");
    saveCoverage(signature + ".cov");
  }
  std::vector<AlignRef>().swap(alignOrder);
  std::vector<SvAlignStore>().swap(alignParts);
}
