// Read clips of a calling window: per-record breakends, their combination
// by read name, the main-read fetch through "SA" and the two-sided clips.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "algo/sv/LongReadSv/SvCaller.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"

namespace {

// Lengths of one record: L bases stored in it, F bases of the whole read with the hard-clipped
// ones put back. With 1000 stored bases and hard clips of 200 and 50, L is 1000 and F is 1250.
struct ClipGeom {
  int hcHead = 0, hcTail = 0, scHead = 0, scTail = 0, L = 0, F = 0;
  explicit ClipGeom(const Read* r) {
    r->getHardClipLengths(hcHead, hcTail);
    r->getSoftClipLengths(scHead, scTail);
    L = r->len;
    F = L + hcHead + hcTail;
  }
};

// Turns an offset into the record's stored bases into a position on the read as sequenced, so that
// breakends on different records of one read can be compared. With the lengths of the ClipGeom
// example, offset 30 is 230 on a forward record and 1250 - 1 - 230 = 1019 on a reverse one.
int seqPos(const Read* r, int off) {
  const ClipGeom g(r);
  const int q = off + g.hcHead;
  return svReverse(r) ? g.F - 1 - q : q;
}

SvClipEnd clipEnd(int index, const Read* r, Locus pos, int off) {
  SvClipEnd b;
  b.index = index;
  b.read = r;
  b.pos = pos;
  b.off = off;
  b.qpos = seqPos(r, off);
  return b;
}

void printEnd(const SvClipEnd& b) {
  if (!b.set()) {
    fprintf(stderr, "R%d(none)", b.index);
    return;
  }
  const ClipGeom g(b.read);
  fprintf(stderr, "R%d%s%s%d/%d(P%d/O%d/A%d)", b.index, b.read->name, svReverse(b.read) ? "-" : "+", g.L, g.F,
          static_cast<int>(b.pos), b.off, b.qpos);
}

void printEntry(const ReadSvClip& c) {
  printEnd(c.bnds[0]);
  fputs("<===>", stderr);
  printEnd(c.bnds[1]);
  if (c.bnds[0].set() && c.bnds[1].set()) {
    int d = c.bnds[1].qpos - c.bnds[0].qpos;
    if (svReverse(c.bnds[0].read)) d = -d;
    fprintf(stderr, " dist=%d", d);
  }
}

}  // namespace

// The inverse of seqPos: position 1019 on the reverse record of that example gives back offset 30.
// The result is false when the record does not store that position; off is written even then. An
// offset equal to L passes, since it can serve as the end of a half-open range.
bool svOffsetOf(const Read* r, int q, int& off) {
  const ClipGeom g(r);
  off = svReverse(r) ? (g.F - 1 - q) - g.hcHead : q - g.hcHead;
  return off >= 0 && off <= g.L;
}

int svPeakMiB() { return static_cast<int>(peak_rss() >> 20); }

void svDropLowMapq(std::list<Read*>& reads, int minq) {
  for (auto it = reads.begin(); it != reads.end();)
    if ((*it)->mapq < minq)
      it = reads.erase(it);
    else
      ++it;
}

// Null and 0 when there is no read, no bases or a backward range. A forward clip points straight
// into the read's bases; a reverse one is complemented once into revseq and reused, so rc and rev
// must be final before the first call, and the pointer lives no longer than this object's string.
std::pair<const char*, int> AlignedClip::getSeq() {
  if (rc.eoff < rc.soff || !rc.read) return {nullptr, 0};
  const char* b = reinterpret_cast<const char*>(rc.read->getBases());
  if (!b) return {nullptr, 0};
  const int n = rc.eoff - rc.soff;
  if (!rev) return {b + rc.soff, n};
  if (revseq.empty() && n > 0) {
    revseq.assign(b + rc.soff, static_cast<size_t>(n));
    reverse_complement(revseq.data(), revseq.size());
  }
  return {revseq.data(), n};
}

// Looks for the read's main record through the contig and position of the SA entries and returns
// the first one that passes the filter and has bases, or null. The result is a copy held by
// mainReads, so it outlasts the clearing of mainCache and stays valid until freeMainReads.
const Read* SvCaller::Engine::fetchMainRead(const Read* read) {
  const BAMRead* br = dynamic_cast<const BAMRead*>(read);
  if (!br) return nullptr;
  const uint8_t* sa = bam1_aux_find(&br->bam, "SA");
  if (!sa || *sa != 'Z') return nullptr;
  std::string tag = bam1_aux_string(sa);
  std::vector<ReadFilter*> filters{new MainReadFilter(read)};
  mainCache->setReadFilters(filters);
  const Read* found = nullptr;
  for (char* entry : splitInPlace(tag.data(), ';')) {
    if (!*entry) continue;
    std::vector<char*> f = splitInPlace(entry, ',');
    if (f.size() < 6) continue;
    // A contig the reference does not know, or a position that is not a
    // positive decimal, skips the entry.
    if (!caller->contigIndex->count(f[0])) continue;
    char* endp = nullptr;
    // strtol reports overflow through errno but does not reset it, so an old error would otherwise
    // reject a good position.
    errno = 0;
    const long p = strtol(f[1], &endp, 10);
    if (endp == f[1] || *endp || errno || p <= 0 || p > 0xFFFFFFFFL) continue;
    mainCache->clear();
    if (!mainCache->setContig(f[0])) continue;
    const Locus at = static_cast<Locus>(p - 1);
    mainCache->advance(at, at + 1);
    std::list<Read*> got;
    mainCache->fetch(at, at + 1, 0, got);
    for (Read* r : got) {
      const BAMRead* m = dynamic_cast<const BAMRead*>(r);
      if (!m || !r->getBases() || r->len == 0) continue;
      BAMRead* copy = new BAMRead(&m->bam, r->rg, 0);
      copy->tid = r->tid;
      copy->mtid = r->mtid;
      copy->xflag = r->xflag;
      copy->input = r->input;
      mainReads.push_back(copy);
      found = copy;
      break;
    }
    if (found) break;
  }
  mainCache->clear();
  std::vector<ReadFilter*> none;
  mainCache->setReadFilters(none);
  return found;
}

// Clips that were moved to a fetched main read hold pointers into mainReads, so this may run only
// once they are no longer used.
void SvCaller::Engine::freeMainReads() {
  for (Read* r : mainReads) delete r;
  mainReads.clear();
}

// Works in four passes: a breakend pair per record, one pair per read name, both ends of a pair on
// one record, then a clip in out for the complete pairs. The clips point at records from the cache
// or from mainReads, so those must stay alive while the clips are in use.
void SvCaller::Engine::getReadClips(ReadCache* rc, Locus s, Locus e, bool checkSupport,
                                    const std::map<std::string, int>& supports, Locus s2, Locus e2,
                                    std::list<Read*>& reads, std::map<std::string, ReadSvClip>& clips,
                                    std::vector<AlignedClip>& out) {
  const int dbg = param.debug;
  reads.clear();
  rc->fetch(s, e, param.read_flag_mask, reads);
  svDropLowMapq(reads, param.min_map_qual);
  std::vector<Read*> arr(reads.begin(), reads.end());
  std::vector<std::pair<int, ReadSvClip>> table;
  table.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    const Read* r = arr[i];
    if (!r->getBases() || r->len == 0) continue;  // no bases: no breakend
    const ClipGeom g(r);
    const bool nonSupport = checkSupport && !supports.count(r->name);
    ReadClip c;
    if (!r->getClip(s, e, &c)) {
      if (dbg > 1)
        fprintf(stderr, "R%d %s %d-%d failed to clip\n", static_cast<int>(i), r->name, static_cast<int>(r->pos),
                static_cast<int>(r->end));
      continue;
    }
    ReadSvClip entry;
    const int idx = static_cast<int>(i);
    // A head breakend counts only if the clip begins less than min_sv_size after s: with s 10000
    // and a size of 50, 10049 is taken and 10050 is not.
    if (c.sloc < s + static_cast<Locus>(param.min_sv_size)) {
      if (nonSupport && r->pos > s2) {
        if (dbg > 1) fprintf(stderr, "Skip unstable head for non-supporting read %s\n", r->name);
      } else {
        entry.bnds[0] = clipEnd(idx, r, c.sloc, std::max(c.soff, g.scHead));
      }
    }
    // Computed in signed 64 bits, so that an e smaller than min_sv_size gives a negative bound
    // instead of wrapping round.
    if (static_cast<int64_t>(c.eloc) > static_cast<int64_t>(e) - param.min_sv_size) {
      if (nonSupport && r->end < e2) {
        if (dbg > 1) fprintf(stderr, "Skip unstable tail for non-supporting read %s\n", r->name);
      } else {
        entry.bnds[1] = clipEnd(idx, r, c.eloc, std::min(c.eoff, g.L - g.scTail));
      }
    }
    if (dbg >= 10) {
      fprintf(stderr, "R%d %s clip %d-%d off %d-%d : ", idx, r->name, static_cast<int>(c.sloc),
              static_cast<int>(c.eloc), c.soff, c.eoff);
      printEntry(entry);
      fputc('\n', stderr);
    }
    table.emplace_back(idx, entry);
  }
  // Combine by name.
  for (auto& [idx, N] : table) {
    const char* nm = arr[static_cast<size_t>(idx)]->name;
    auto it = clips.find(nm);
    if (it == clips.end()) {
      clips.emplace(nm, N);
      continue;
    }
    ReadSvClip& E = it->second;
    if (dbg >= 10) {
      fputs("Combine ", stderr);
      printEntry(E);
      fputs(" + ", stderr);
      printEntry(N);
    }
    const bool eh = E.bnds[0].set(), et = E.bnds[1].set(), nh = N.bnds[0].set(), nt = N.bnds[1].set();
    bool r0 = false, r1 = false;
    // A complete pair gives way only to another complete pair whose tail lies earlier on the read.
    // An incomplete one takes a complete pair whole, or a single end that it lacks or that lies
    // earlier on the read. A stored head alone and a new tail alone thus form a pair across two
    // records.
    if (eh && et) {
      if (nh && nt && N.bnds[1].qpos < E.bnds[1].qpos) r0 = r1 = true;
    } else if (nh) {
      if (nt)
        r0 = r1 = true;
      else if (!eh || N.bnds[0].qpos < E.bnds[0].qpos)
        r0 = true;
    } else if (nt) {
      if (!et || N.bnds[1].qpos < E.bnds[1].qpos) r1 = true;
    }
    if (r0) E.bnds[0] = N.bnds[0];
    if (r1) E.bnds[1] = N.bnds[1];
    if (dbg >= 10) {
      fprintf(stderr, " replace(%c,%c) combined clip ", r0 ? 'Y' : 'N', r1 ? 'Y' : 'N');
      printEntry(E);
      fputc('\n', stderr);
    }
  }
  // Both breakends on one record.
  for (auto& [nm, E] : clips) {
    SvClipEnd &h = E.bnds[0], &t = E.bnds[1];
    if (!h.set() || !t.set() || h.read == t.read) continue;
    if (dbg >= 10) {
      fputs("Adjust reads in clip ", stderr);
      printEntry(E);
    }
    int x = 0;
    if (svReverse(h.read) != svReverse(t.read)) {
      if (dbg >= 10) fputs(" Reads ori doesn't match, skip", stderr);
      h.read = t.read = nullptr;
    } else if (svOffsetOf(h.read, t.qpos, x)) {
      t.index = h.index;
      t.read = h.read;
      t.off = x;
    } else if (svOffsetOf(t.read, h.qpos, x)) {
      h.index = t.index;
      h.read = t.read;
      h.off = x;
    } else {
      if (dbg >= 10) fputs(" Need to fetch main read ", stderr);
      // Neither record stores both positions, as when hard clips cut each of them short, so the
      // main record is tried. qpos counts along the read as sequenced, so it still holds if that
      // record lies on the other strand.
      const Read* m = fetchMainRead(h.read);
      int xh = 0, xt = 0;
      if (!m || !svOffsetOf(m, h.qpos, xh) || !svOffsetOf(m, t.qpos, xt)) {
        if (dbg >= 10) fputs("failed \n", stderr);
        h.read = t.read = nullptr;
      } else {
        h.index = -h.index;
        t.index = -t.index;
        h.read = t.read = m;
        h.off = xh;
        t.off = xt;
      }
    }
    if (dbg >= 10) {
      fputs(" adjusted to ", stderr);
      printEntry(E);
      fputc('\n', stderr);
    }
  }
  if (dbg > 1) {
    fprintf(stderr, "combined read clips : mem=%d \n", svPeakMiB());
    for (auto& [nm, E] : clips) {
      printEntry(E);
      fputc('\n', stderr);
    }
  }
  // Two-sided clips.
  const size_t first = out.size();
  for (auto& [nm, E] : clips) {
    const SvClipEnd &h = E.bnds[0], &t = E.bnds[1];
    if (!h.set() || !t.set()) continue;
    if (h.read != t.read) throw RuntimeError(caller->algoName + ": internal error: clip breakends on two records");
    AlignedClip a;
    a.rc.read = h.read;
    a.rc.sloc = h.pos;
    a.rc.eloc = t.pos;
    a.spanning = true;
    // True when the record's bases run against the head-to-tail direction, as when a fetched main
    // record lies on the other strand. With h.qpos 5000 and t.qpos 3000 on a forward record
    // without hard clips, the range is 3001 to 5001: the + 1 keeps the head's base in and the
    // tail's base out, as in the forward case.
    a.rev = svReverse(h.read) != (t.qpos < h.qpos);
    if (!a.rev) {
      a.rc.soff = h.off;
      a.rc.eoff = t.off;
    } else {
      a.rc.soff = t.off + 1;
      a.rc.eoff = h.off + 1;
    }
    if (a.rc.eoff < a.rc.soff) {
      if (dbg > 1) {
        fputs("Ori check failed for : ", stderr);
        printEntry(E);
        fputc('\n', stderr);
      }
      continue;
    }
    if (a.rc.eoff - a.rc.soff > param.max_clip_len) continue;
    out.push_back(std::move(a));
  }
  if (dbg > 1) {
    fprintf(stderr, "Solid read clips : mem=%d\n", svPeakMiB());
    for (size_t i = first; i < out.size(); ++i) {
      AlignedClip& a = out[i];
      auto [p, n] = a.getSeq();
      fprintf(stderr, "%s len=%d Off:%d-%d dist %d %s\n fetched=%c seq=%.*s\n", a.rc.read->name, n, a.rc.soff,
              a.rc.eoff, static_cast<int>(a.rc.eloc) - static_cast<int>(a.rc.sloc), a.rev ? "rev" : "fwd",
              clips[a.rc.read->name].bnds[0].index < 0 ? 'Y' : 'N', n, p ? p : "");
    }
  }
}
