/*
 * Realigns a family of read pairs to one common sequence, so that reads which placed the same
 * indel or clip differently end up with alignments that agree. A representative pair is chosen
 * first; if its mates overlap, windows around the overlap are aligned to each other, the mates are
 * joined into candidate references, and all mates are realigned to the winner. With an overlap
 * count of zero, mates are realigned to the representative's mate in the same slot instead. The
 * caller's list is replaced only if at least one pair is kept, and new reads are handed over
 * through the made list. Aligners and buffers belong to the thread and are reused, so an aligner's
 * result must be read or copied before its next alignment.
 */
#include "algo/umi/UmiOverlapConsensus.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "algo/assembler/smithwaterman.h"
#include "algo/umi/UMIParam.h"
#include "algo/umi/UmiOverlapScore.h"
#include "algo/umi/UmiRepresentativePair.h"
#include "algo/umi/UmiUtil.h"
#include "readdata/bam.h"
#include "readdata/read.h"

namespace UMI_MODEL {

namespace {

constexpr int kAnchorPad = 1000;  // a pad over 999: one 'Z'

// The substitution matrices of the overlap alignment and of the
// realignments, made once per process.
const std::array<int32_t, 36>& matrixP1() {
  static const std::array<int32_t, 36> m = make_overlap_score_matrix(1, -2, 1);
  return m;
}
const std::array<int32_t, 36>& matrixP2() {
  static const std::array<int32_t, 36> m = make_overlap_score_matrix(2, -8, 2);
  return m;
}

SMITHWATERMAN::Parameters makeParams(const std::array<int32_t, 36>& m, int open, int extend) {
  SMITHWATERMAN::Parameters p(0, 0, open, extend);
  // The parameters hold a pointer into the matrix, so the matrix must outlive them; the callers
  // pass process-wide statics.
  p.w_matrix = m.data();
  p.setAlphabet("ACGTZ");
  return p;
}

// The parameters of the overlap alignment and of the realignments (gap
// extension -1 or -2), made once per process.
const SMITHWATERMAN::Parameters& paramsP1() {
  static const SMITHWATERMAN::Parameters p = makeParams(matrixP1(), -6, -1);
  return p;
}
const SMITHWATERMAN::Parameters& paramsP2(int extend) {
  static const SMITHWATERMAN::Parameters p1 = makeParams(matrixP2(), -12, -1);
  static const SMITHWATERMAN::Parameters p2 = makeParams(matrixP2(), -12, -2);
  // A value other than -1 selects the -2 set. s0For and s4For map the value the same way, and the
  // two mappings must stay in step.
  return extend == -1 ? p1 : p2;
}

std::string cigarText(const std::vector<uint32_t>& c) { return cigar_text(c.data(), static_cast<int>(c.size())); }
std::string cigarText(const Read& r) { return r.getCigarString(); }
int queryLength(const std::vector<uint32_t>& c) { return cigar_query_length(c.data(), static_cast<int>(c.size())); }

bool isReverse(const Read& r) { return (r.flag & BAM_FREVERSE) != 0; }

struct Clips {
  int lead = 0, trail = 0;
};
Clips clipsOf(const Read& r) {
  Clips c;
  r.getSoftClipLengths(c.lead, c.trail);
  return c;
}

// Gives the text of a tag only if it is stored with type Z. The result is null for a read without
// a BAM record, a missing tag or another type, so callers test it before printing.
const char* tagText(const Read& r, const char* tag) {
  const BAMRead* b = r.asBAMRead();
  if (!b) return nullptr;
  const uint8_t* p = bam1_aux_find(&b->bam, tag);
  if (!p || *p != 'Z') return nullptr;
  return bam1_aux_string(p);
}

// A new read equal to x with a new place and CIGAR, without read group.
Read* placeRead(const Read& x, int64_t pos, const std::vector<uint32_t>& cigar, int refSpan, bam1_t* buf) {
  const uint8_t* aux = nullptr;
  int32_t auxLen = 0;
  if (const BAMRead* b = x.asBAMRead()) {
    aux = bam1_aux(&b->bam);
    // The tags are the last part of the record's data, so their length is the distance to the end
    // of the data. A read that is not a BAM read gets no tags.
    auxLen = static_cast<int32_t>(b->bam.data + b->bam.data_len - aux);
  }
  // Place, end and CIGAR are new; flag, mapping quality, mate position, insert size, bases and
  // qualities come from x as they are. The CIGAR must therefore consume exactly x.len bases, which
  // the callers check with queryLength or ensure by building one full-length match.
  bam1_setup(buf, x.name, static_cast<int>(strlen(x.name)), x.flag, x.tid, static_cast<int32_t>(pos),
             static_cast<int32_t>(pos + refSpan), x.mapq, static_cast<int>(cigar.size()), cigar.data(), x.mtid,
             static_cast<int32_t>(x.mpos), x.isize, x.len, reinterpret_cast<const char*>(x.getBases()), x.quals, auxLen,
             aux);
  // The caller owns the returned read and records it in its made list.
  return new BAMRead(buf, nullptr, 0);
}

// The calling thread's work area: the aligners (the overlap alignment's,
// and the realignments' with strategy 0 and 4 for each gap extension), the
// raw record the new reads are built in, the sequences and lists of one
// family. Created on first use, freed at thread exit; buffers only grow.
struct OverlapWork {
  // The strategy given here is only a start value: the overlap alignment switches it between 0 and
  // 4 on each pass.
  OverlapAligner a1{&paramsP1(), 0};
  OverlapAligner s0[2] = {{&paramsP2(-1), 0}, {&paramsP2(-2), 0}};
  OverlapAligner s4[2] = {{&paramsP2(-1), 4}, {&paramsP2(-2), 4}};
  bam1_t* rec = bam1_init();
  std::string fb, rb, r, q, cand, kept, repBases[2];
  std::vector<uint32_t> cigar;
  // Collects the realigned pairs and is then swapped with the caller's list, so it holds the old
  // pairs until the next family clears it.
  std::vector<ReadPair> pairs;
  OverlapWork() = default;
  // The record is a raw pointer freed in the destructor; a copy would free it twice.
  OverlapWork(const OverlapWork&) = delete;
  OverlapWork& operator=(const OverlapWork&) = delete;
  ~OverlapWork() { bam1_free(rec); }
  OverlapAligner& s0For(int extend) { return s0[extend == -1 ? 0 : 1]; }
  OverlapAligner& s4For(int extend) { return s4[extend == -1 ? 0 : 1]; }
};
OverlapWork& overlapWork() {
  // Both realignment paths use this one area. They do not collide, because the overlap path
  // returns through nonOverlapping before it touches the area itself.
  thread_local OverlapWork w;
  return w;
}

// The debug pileup of reads relative to the smallest unclipped start.
void printReadPileup(const std::vector<const Read*>& reads, FILE* out) {
  int64_t origin = INT64_MAX;
  for (const Read* r : reads) {
    const Clips c = clipsOf(*r);
    origin = std::min(origin, static_cast<int64_t>(r->pos) - c.lead);
  }
  std::string text;
  for (const Read* r : reads) {
    const Clips c = clipsOf(*r);
    const int64_t us = static_cast<int64_t>(r->pos) - c.lead, ue = static_cast<int64_t>(r->end) + c.trail;
    // The name of a reverse read is set flush with its unclipped end. With origin 100, a read over
    // 100 to 150 and a name of 10 letters, the name is indented by 40.
    const int64_t nameAt = isReverse(*r) ? ue - static_cast<int64_t>(strlen(r->name)) : us;
    text += std::string(static_cast<size_t>(std::max<int64_t>(0, nameAt - origin)), ' ') + r->name + "\n";
    std::string marks, bases(static_cast<size_t>(std::max<int64_t>(0, us - origin)), ' ');
    const uint8_t* seq = r->getBases();
    int off = 0;
    bool anyIns = false;
    for (int i = 0; i < r->ncigar; ++i) {
      const uint32_t w = r->cigar[i];
      const uint32_t op = bam_cigar_op(w);
      const int len = static_cast<int>(bam_cigar_oplen(w));
      switch (op) {
        case BAM_CSOFT_CLIP:
          // Clipped bases are shown in lower case and take up columns like aligned ones.
          for (int k = 0; k < len; ++k) bases += static_cast<char>(tolower(seq[off + k]));
          off += len;
          break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
          bases.append(reinterpret_cast<const char*>(seq + off), static_cast<size_t>(len));
          off += len;
          break;
        case BAM_CINS: {
          anyIns = true;
          const std::string m = std::to_string(len) + "I";
          // Inserted bases are left out of the base line to keep the columns on reference loci; a
          // mark such as 3I stands at the column where they belong. If an earlier mark already
          // reaches past that column, the new one follows it directly.
          if (marks.size() < bases.size()) marks.resize(bases.size(), ' ');
          marks += m;
          off += len;
          break;
        }
        case BAM_CDEL:
        case BAM_CREF_SKIP:
          bases.append(static_cast<size_t>(len), '-');
          break;
        default:
          break;
      }
    }
    if (anyIns) text += marks + "\n";
    text += bases + "\n";
  }
  fputs(text.c_str(), out);
}

void printPairs(const std::vector<ReadPair>& pairs, FILE* out) {
  std::vector<const Read*> list;
  for (const ReadPair& p : pairs) {
    // Lists the forward mate first when the pair is stored the other way round; pairs on one
    // strand keep their order.
    const bool swap = isReverse(*p.first) && !isReverse(*p.second);
    list.push_back(swap ? p.second : p.first);
    list.push_back(swap ? p.first : p.second);
  }
  printReadPileup(list, out);
}

// Offsets of a mate over the overlap [lo, hi) of unclipped coordinates,
// its clips standing on the loci beside its alignment.
struct MateWalk {
  int a = -1, b = -1;  // read offsets at lo and hi
  int d = 0, i = 0;    // deletions and insertions inside the overlap
};
// Walks the CIGAR from the unclipped start, with soft clips advancing along the reference like
// matches. For 5S20M at position 100 the walk starts at locus 95, so an overlap starting at 100
// gives offset 5.
MateWalk walkMate(const Read& r, int64_t lo, int64_t hi) {
  MateWalk w;
  const Clips c = clipsOf(r);
  int64_t locus = static_cast<int64_t>(r.pos) - c.lead;
  int off = 0;
  // Keeps the first offset whose locus reaches an edge. If a deletion spans the edge, that is the
  // first base behind the deletion.
  auto mark = [&](int64_t x, int o) {
    if (w.a < 0 && x >= lo) w.a = o;
    if (w.b < 0 && x >= hi) w.b = o;
  };
  for (int k = 0; k < r.ncigar; ++k) {
    const uint32_t word = r.cigar[k];
    const uint32_t op = bam_cigar_op(word);
    const int len = static_cast<int>(bam_cigar_oplen(word));
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
      case BAM_CSOFT_CLIP:
        for (int j = 0; j < len; ++j) mark(locus + j, off + j);
        locus += len;
        off += len;
        break;
      case BAM_CINS:
        // The edge is marked before the insertion is passed, so an insertion exactly at lo lies
        // inside the window and one exactly at hi lies outside.
        mark(locus, off);
        if (locus >= lo && locus < hi) w.i += len;
        off += len;
        break;
      case BAM_CDEL:
      case BAM_CREF_SKIP:
        // A deletion that only partly reaches into the overlap counts with its full length. A
        // reference skip moves the locus but is not counted.
        if (op == BAM_CDEL && locus + len > lo && locus < hi) w.d += len;
        locus += len;
        break;
      default:
        break;
    }
  }
  // An edge at the unclipped end is met by no base, so offsets still unset become the read length:
  // 50M at 100 with hi 150 gives b = 50.
  mark(INT64_MAX, off);
  if (w.a < 0) w.a = off;
  return w;
}

// The longest insertion and deletion of a read.
void longestIndels(const Read& r, int& ins, int& del) {
  ins = del = 0;
  for (int k = 0; k < r.ncigar; ++k) {
    const uint32_t w = r.cigar[k];
    const int len = static_cast<int>(bam_cigar_oplen(w));
    if (bam_cigar_op(w) == BAM_CINS) ins = std::max(ins, len);
    if (bam_cigar_op(w) == BAM_CDEL) del = std::max(del, len);
  }
}

// Looks for a soft clip that reaches into the fragment from a mate's inner end. For a fragment
// from 100 to 300, a mate ending at 180 with 10 clipped bases behind it counts; a leading clip on
// the mate starting at 100 does not, since the comparisons with the fragment's ends are strict.
bool hasInnerClip(const std::vector<ReadPair>& pairs) {
  for (const ReadPair& p : pairs) {
    int64_t g, l;
    if (isReverse(*p.first)) {
      g = p.second->pos;
      l = p.first->end;
    } else {
      g = p.first->pos;
      l = p.second->end;
    }
    for (const Read* r : {p.first, p.second}) {
      const Clips c = clipsOf(*r);
      if (c.lead && static_cast<int64_t>(r->pos) - c.lead < l && static_cast<int64_t>(r->pos) > g) return true;
      if (c.trail && static_cast<int64_t>(r->end) + c.trail > g && static_cast<int64_t>(r->end) < l) return true;
    }
  }
  return false;
}

// Aligns query to ref with aligner al, retrying with strategy 4 and no pad.
bool alignWithRetry(OverlapAligner& al, OverlapAligner& local, const std::string& ref, const char* q, int qlen, int pad,
                    int side, OverlapAligner*& used) {
  // Tells the caller which aligner holds the result. Both arguments may be the same aligner, in
  // which case the retry differs only in having no pad.
  used = &al;
  if (al.alignPaddedMemo(ref.data(), static_cast<int>(ref.size()), q, qlen, pad, side) == 0) return true;
  used = &local;
  return local.alignPaddedMemo(ref.data(), static_cast<int>(ref.size()), q, qlen, 0, side) == 0;
}

int nonOverlapping(const UMIParam& param, std::vector<ReadPair>& pairs, const ReadPair& rep, int extend,
                   std::vector<Read*>& made) {
  // Without a second pair or a complete representative there is nothing to realign to, and the
  // list stays as it is.
  if (pairs.size() < 2 || !param.local_realign_nonoverlap || !rep.first || !rep.second) return 0;
  OverlapWork& w = overlapWork();
  OverlapAligner &al0 = w.s0For(extend), &al4 = w.s4For(extend);
  const Read* reps[2] = {rep.first, rep.second};
  Clips repClips[2];
  int64_t origin[2];
  std::string* repBases = w.repBases;
  for (int s = 0; s < 2; ++s) {
    const Read& r = *reps[s];
    repClips[s] = clipsOf(r);
    repBases[s].assign(reinterpret_cast<const char*>(r.getBases()), static_cast<size_t>(r.len));
    // The origin is the reference position of the representative's first base if the whole read is
    // laid down without gaps from its outer end. A reverse read ending at 500 with 3 trailing
    // clipped bases and length 100 gets 500 + 3 - 100 = 403.
    if (r.flag & BAM_FUNMAP)
      origin[s] = r.pos;
    else if (isReverse(r))
      origin[s] = static_cast<int64_t>(r.end) + repClips[s].trail - r.len;
    else
      origin[s] = static_cast<int64_t>(r.pos) - repClips[s].lead;
    if (origin[s] < 0) origin[s] = 0;
  }
  std::vector<ReadPair>& kept = w.pairs;
  kept.clear();
  // Works on a copy, so the caller's pairs stay intact until the final swap.
  for (ReadPair p : pairs) {
    Read* ends[2] = {p.first, p.second};
    bool done[2] = {false, false};
    bool outlier = false;
    for (int s = 0; s < 2 && !outlier; ++s) {
      Read& x = *ends[s];
      // An unmapped mate keeps its record and counts as done, so it does not cost the pair its
      // place.
      if (x.flag & BAM_FUNMAP) {
        done[s] = true;
        continue;
      }
      std::vector<uint32_t>& cigar = w.cigar;
      cigar.clear();
      int64_t pos;
      int span;
      // Recognised by address, not by content. The representative is its own reference, so it gets
      // one full-length match at the origin and loses its indels and clips.
      if (&x == reps[s]) {
        cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(x.len), BAM_CMATCH));
        pos = origin[s];
        span = x.len;
      } else {
        const Clips c = clipsOf(x);
        const Clips& rc = repClips[s];
        int pad, side, strategy;
        // The larger outer clip of the two reads sizes the pad, while a clip at the inner end of
        // either one calls for strategy 4.
        if (!isReverse(x)) {
          pad = std::max(rc.lead, c.lead) + 10;
          side = 0;
          strategy = (c.trail || rc.trail) ? 4 : 0;
        } else {
          pad = std::max(rc.trail, c.trail);
          side = 1;
          strategy = (c.lead || rc.lead) ? 4 : 0;
        }
        OverlapAligner* used;
        if (!alignWithRetry(strategy == 4 ? al4 : al0, al4, repBases[s], reinterpret_cast<const char*>(x.getBases()),
                            x.len, pad, side, used))
          continue;
        // Offsets count from the representative's first base, hence the shift by its origin.
        pos = origin[s] + used->offset;
        // A start before the reference drops the whole pair, and the second mate is not tried any
        // more. The message depends on the tag being present; the drop does not.
        if (pos < 0) {
          if (const char* tag = tagText(x, param.umi_tag.c_str()))
            fprintf(stderr, "outlier read tag %s, skip read pair %s\n", tag, p.first->name);
          outlier = true;
          break;
        }
        // A CIGAR that does not cover all bases would contradict the stored sequence, so the mate
        // stays undone and its pair is dropped.
        if (queryLength(used->cigar) != x.len) continue;
        cigar = used->cigar;
        span = used->refSpan;
      }
      Read* n = placeRead(x, pos, cigar, span, w.rec);
      // Every new read is recorded, even if its pair is dropped later on.
      made.push_back(n);
      ends[s] = n;
      done[s] = true;
    }
    p.first = ends[0];
    p.second = ends[1];
    if (!outlier && done[0] && done[1]) {
      kept.push_back(p);
      if (param.debug > 1)
        fprintf(stderr, "new non-ovlp read_pairs: %s\t%d\t%s\t%d\t%s\n", p.first->name, static_cast<int>(p.first->pos),
                cigarText(*p.first).c_str(), static_cast<int>(p.second->pos), cigarText(*p.second).c_str());
    } else if (param.debug > 1) {
      fprintf(stderr, "skipped read_pairs: %s\n", p.first->name);
    }
  }
  // A family none of whose pairs could be realigned keeps its pairs.
  if (!kept.empty()) pairs.swap(kept);
  return 0;
}

}  // namespace

// Doubling a puts each of its rotations somewhere in the text: CAG doubled is CAGCAG, which
// contains AGC. The sizes must be equal, or a shorter piece would match too.
bool is_rotation(const std::string& a, const std::string& b) {
  return a.size() == b.size() && (a + a).find(b) != std::string::npos;
}

// Finds the longest tandem repeat with a unit of 1 to 4 bases at one end of the sequence, allowing
// t mismatches in total and demanding a span of at least k. For ACACACG from the start with t = 0
// and k = 4, unit AC spans 6; the four-base unit also reaches 6, but a tie keeps the shorter unit.
// The unit stays empty if nothing qualifies.
EdgeRepeat find_edge_repeat(const char* s, int len, bool atEnd, int t, int k) {
  EdgeRepeat best;
  for (int u = 1; u <= 4 && u <= len; ++u) {
    // Position i of the sequence seen from the repeat's end.
    auto at = [&](int i) { return atEnd ? s[len - 1 - i] : s[i]; };
    int span = u, mism = 0;
    while (span + u <= len) {
      int m = 0;
      for (int j = 0; j < u; ++j) m += at(span + j) != at(j % u);
      // The copy that would exceed the mismatch limit is not counted, and the span ends before it.
      if (mism + m > t) break;
      mism += m;
      span += u;
    }
    // Extends the whole copies by a partial one, base by base and without mismatches. This runs
    // even one base short of k, since a single base can still reach the limit.
    if (span + 1 >= k) {
      const int s0 = span;
      for (int x = 0; s0 + x < len && at(x) == at(s0 + x); ++x) span = s0 + x + 1;
    }
    // The span must exceed the unit, so one lone copy is never taken for a repeat.
    if (span >= std::max(k, u + 1) && span > best.span) {
      best.span = span;
      // The unit is stored in reading order even when the search ran backwards from the end, so
      // units from both ends can be compared.
      best.unit = atEnd ? std::string(s + len - u, static_cast<size_t>(u)) : std::string(s, static_cast<size_t>(u));
    }
  }
  return best;
}

// Returns the count from choose_representative_pair if the alignments may stay or the overlap
// realignment succeeded, and 0 otherwise. The bounds lo and hi change only together with the pair
// list, after a successful overlap realignment; made may have gained reads even when 0 is
// returned.
int consensus_read_pair_overlap(const UMIParam& param, int64_t& lo, int64_t& hi, std::vector<ReadPair>& pairs,
                                std::vector<Read*>& made) {
  int n = 0;
  bool agree = false;
  const ReadPair rep = choose_representative_pair(pairs, n, agree);
  if (agree) return n;
  // The longest indels of the first read that has any.
  int maxI = 0, maxD = 0;
  bool anyIndel = false;
  for (const ReadPair& p : pairs) {
    for (const Read* r : {p.first, p.second}) {
      longestIndels(*r, maxI, maxD);
      if (maxI || maxD) {
        anyIndel = true;
        break;
      }
    }
    if (anyIndel) break;
  }
  // An indel of 8 or more bases makes gap extension cheaper (-1), so that a long gap is not broken
  // up or clipped; up to 7 bases it costs -2.
  const int extend = std::max(maxI, maxD) > 7 ? -1 : -2;
  // With no indel and no clip inside a fragment, the alignments as they stand are kept.
  if (!anyIndel && !hasInnerClip(pairs)) return n;
  if (n == 0) return nonOverlapping(param, pairs, rep, extend, made);

  const int debug = param.debug;
  if (debug > 2) {
    if (const char* xr = tagText(*rep.first, "XR")) fprintf(stderr, "XR %s raw data\n", xr);
    printPairs(pairs, stderr);
  }
  // F is the forward mate and R the reverse one. If both lie on the same strand, the stored order
  // stands.
  const bool swapRep = isReverse(*rep.first) && !isReverse(*rep.second);
  const Read& F = swapRep ? *rep.second : *rep.first;
  const Read& R = swapRep ? *rep.first : *rep.second;
  const int64_t lo0 = lo, hi0 = hi;
  OverlapWork& w = overlapWork();
  std::string &fb = w.fb, &rb = w.rb;
  fb.assign(reinterpret_cast<const char*>(F.getBases()), static_cast<size_t>(F.len));
  rb.assign(reinterpret_cast<const char*>(R.getBases()), static_cast<size_t>(R.len));
  const Clips fc = clipsOf(F), rc = clipsOf(R);
  const int64_t ucsF = static_cast<int64_t>(F.pos) - fc.lead, uceF = static_cast<int64_t>(F.end) + fc.trail;
  const int64_t ucsR = static_cast<int64_t>(R.pos) - rc.lead, uceR = static_cast<int64_t>(R.end) + rc.trail;
  const bool bothReverse = isReverse(F) && isReverse(R);
  const int64_t fragS = bothReverse ? R.pos : F.pos, fragE = bothReverse ? F.end : R.end;

  // The overlap in unclipped coordinates.
  const int64_t olo = std::max(ucsF, ucsR), ohi = std::min(uceF, uceR);
  // With F as 100M at 1000 and R as 100M at 1060 the overlap runs from 1060 to 1100, giving
  // offsets 60 and 100 in F and 0 and 40 in R.
  MateWalk wf = walkMate(F, olo, ohi), wr = walkMate(R, olo, ohi);
  // Inner-end clips inside the fragment count as insertions.
  if (fc.trail && static_cast<int64_t>(F.end) + fc.trail > fragS && static_cast<int64_t>(F.end) < fragE)
    wf.i += fc.trail;
  if (rc.lead && static_cast<int64_t>(R.pos) > fragS && ucsR < fragE) wr.i += rc.lead;
  const int aF = wf.a, bF = wf.b, aR = wr.a, bR = wr.b;
  // Each margin must hold the indels that could shift the mates against each other, and is at
  // least 20 bases.
  int mL = std::max(20, wf.d + wr.i), mR = std::max(20, wf.i + wr.d);
  int sF, eR;
  std::string &r = w.r, &q = w.q;
  // Cuts r from F with a margin on the left and q from R with a margin on the right, so the true
  // overlap is the tail of r and the head of q. In the example above, r is bases 40 to 100 of F, q
  // is bases 0 to 60 of R, and eR, the bases of R behind q, is 40. Margins are read by reference,
  // so a second call recuts with new ones.
  auto windows = [&]() {
    sF = std::max(0, aF - mL);
    r.assign(fb, static_cast<size_t>(sF), static_cast<size_t>(std::max(0, bF - sF)));
    eR = std::max(0, R.len - bR - mR);
    q.assign(rb, static_cast<size_t>(std::min(aR, R.len)), static_cast<size_t>(std::max(0, R.len - eR - aR)));
  };
  windows();
  if (debug > 2) {
    fprintf(stderr, "r: %s\n", fb.substr(static_cast<size_t>(aF), static_cast<size_t>(std::max(0, bF - aF))).c_str());
    fprintf(stderr, "q: %s\n", rb.substr(static_cast<size_t>(aR), static_cast<size_t>(std::max(0, bR - aR))).c_str());
    fprintf(stderr, "r2: %s\n", r.c_str());
    fprintf(stderr, "q2: %s\n", q.c_str());
  }
  // A tandem repeat at both window edges: no minimum margins.
  const int64_t L0 = bothReverse ? static_cast<int64_t>(R.end) - F.pos : static_cast<int64_t>(F.end) - R.pos;
  {
    // Mismatches up to a tenth of the overlap, rounded up, are tolerated: an overlap of 40 gives t
    // = 4 and a least span of k = 8.
    const int t = static_cast<int>((L0 + 9) / 10);
    const int k = t + 4;
    const EdgeRepeat er = find_edge_repeat(r.data(), static_cast<int>(r.size()), true, t, k);
    const EdgeRepeat eq = find_edge_repeat(q.data(), static_cast<int>(q.size()), false, t, k);
    if (debug > 2) {
      fprintf(stderr, "r: \"%s\" %d %d\n", er.unit.c_str(), static_cast<int>(er.unit.size()), er.span);
      fprintf(stderr, "q: \"%s\" %d %d\n", eq.unit.c_str(), static_cast<int>(eq.unit.size()), eq.span);
    }
    // If the same unit fills the overlap in both windows, margins made of further copies would let
    // the alignment slide by whole units at nearly equal score. The margins then shrink to what
    // the known indels require.
    if (!er.unit.empty() && !eq.unit.empty() && std::min(er.span, eq.span) >= L0 && is_rotation(er.unit, eq.unit)) {
      mL = wf.d + wr.i;
      mR = wf.i + wr.d;
      windows();
    }
  }
  if (r.empty() || q.empty()) return 0;

  // The same match, mismatch and gap values as the overlap alignment. All three alignments of a
  // candidate are scored with them, though the mates are aligned with stronger penalties, so the
  // scores can be added up.
  const OverlapScoring s1{1, -2, -6, -1, nullptr};
  OverlapAligner &a1 = w.a1, &a2s0 = w.s0For(extend), &a2s4 = w.s4For(extend);

  int pad = 0, padSide = 0;
  // A margin can be zero only after the repeat case above. With r of 45, q of 40, mL = 5 and mR =
  // 0, the pad is 5 + 5 + 10 = 20 on side 1.
  if (!(mL && mR)) {
    pad = static_cast<int>(std::abs(static_cast<int64_t>(q.size()) - static_cast<int64_t>(r.size()))) +
          std::max(mL, mR) + 10;
    padSide = mR == 0 ? 1 : 0;
  }
  std::string& kept = w.kept;
  kept.clear();
  int keptSoft = 1, keptScore = INT_MIN;
  bool have = false;
  for (int pass = 0; pass < 2; ++pass) {
    // Each strategy may yield one candidate; a pass that fails leaves the other its chance.
    a1.setStrategy(pass == 0 ? 0 : 4);
    if (a1.alignPaddedMemo(r.data(), static_cast<int>(r.size()), q.data(), static_cast<int>(q.size()), pad,
                           padSide) != 0)
      continue;
    // Very short hits are dropped unless they cover the whole overlap, so an overlap of 4 bases
    // can still pass with a span of 4.
    if (!(a1.refSpan > 5 || a1.refSpan >= L0)) continue;
    OverlapScore sc0;
    const int s0 = score_alignment(s1, r.data(), q.data(), a1.offset, a1.cigar.data(),
                                   static_cast<int>(a1.cigar.size()), sc0);
    if (debug > 2) {
      const int tot = sc0.matches + sc0.mismatches;
      fprintf(stderr,
              "swa[%d] %s: common_ref %d-%d-%d %d-%d-%d %s wrt1 %d score %d rlen %d qlen %d match %d mismatch %d "
              "ratio %d",
              pass, F.name, sF, static_cast<int>(r.size()), F.len - sF - static_cast<int>(r.size()), aR,
              static_cast<int>(q.size()), eR, cigarText(a1.cigar).c_str(), a1.offset, s0, static_cast<int>(r.size()),
              static_cast<int>(q.size()), sc0.matches, sc0.mismatches, tot ? 100 * sc0.matches / tot : 0);
    }
    // The candidate common reference.
    int qTrail = 0, qLead = 0;
    cigar_softclip_lengths(a1.cigar.data(), static_cast<int>(a1.cigar.size()), qLead, qTrail);
    // m is the number of bases taken from F and K the length of the joined sequence. If the
    // windows of the example align at offset 20 with 40M20S, m = 40 + 20 + 40 = 100 and K = 100 +
    // 20 + 40 = 160; R then joins in from base 40 of q.
    int m = sF + a1.offset + a1.refSpan;
    const int K = m + qTrail + eR;
    const int e = static_cast<int>(q.size()) - qTrail;
    int from = e;  // position in q where R's part starts
    const int fEnd = F.len - fc.trail;
    // Clipped bases at the end of F should not enter the reference if R can supply them, so the
    // cut moves back by the same number of bases in both mates. With fEnd = 95, m = 100 and e = 40
    // it becomes m = 95 and from = 35, and K stays 160. If q has too few bases before the cut, it
    // moves only to the start of q.
    if (m > fEnd) {
      const int x = m - fEnd;
      if (e < x) {
        m -= e;
        from = 0;
      } else {
        m = fEnd;
        from = e - x;
      }
    }
    if (debug > 2 && (from < 0 || m < 0 || m > F.len)) fputc('\n', stderr);
    if (from < 0 || m < 0 || m > F.len) continue;
    std::string& cand = w.cand;
    cand.assign(fb, 0, static_cast<size_t>(m));
    cand.append(rb, static_cast<size_t>(aR + from));
    // The alignments below pass K as the length, so the buffer must hold exactly K bases.
    if (static_cast<int>(cand.size()) != K) cand.resize(static_cast<size_t>(std::max(0, K)), 'N');
    if (cand.empty()) continue;
    // The representative mates on the candidate.
    OverlapAligner& af = fc.trail ? a2s4 : a2s0;
    // The long pad anchors F at its outer end; a leading clip there means the end may not match,
    // so the pad is left out.
    if (af.alignPaddedMemo(cand.data(), K, fb.data(), F.len, fc.lead ? 0 : kAnchorPad, 0) != 0) {
      if (debug > 2) fputc('\n', stderr);
      continue;
    }
    std::vector<uint32_t>& fCigar = w.cigar;  // af and ar may be one aligner
    fCigar = af.cigar;
    const int fOff = af.offset;
    OverlapScore scF;
    const int sFscore = score_alignment(s1, cand.data(), fb.data(), fOff, fCigar.data(),
                                        static_cast<int>(fCigar.size()), scF);
    OverlapAligner& ar = rc.lead ? a2s4 : a2s0;
    // The mirror case for R, whose outer end is the trailing one.
    if (ar.alignPaddedMemo(cand.data(), K, rb.data(), R.len, rc.trail ? 0 : kAnchorPad, 1) != 0) {
      if (debug > 2) fputc('\n', stderr);
      continue;
    }
    OverlapScore scR;
    const int sRscore = score_alignment(s1, cand.data(), rb.data(), ar.offset, ar.cigar.data(),
                                        static_cast<int>(ar.cigar.size()), scR);
    if (debug > 2) fprintf(stderr, " %s %s", cigarText(fCigar).c_str(), cigarText(ar.cigar).c_str());
    int score = s0 + sFscore + sRscore;
    int soft = 0;
    {
      // Candidate bases left uncovered before F cost one point each, with clipped bases set
      // against them: offset 3 without a clip costs 3, while offset 3 behind 3S costs nothing but
      // marks the candidate as clipped.
      int g = fOff;
      if (!fCigar.empty() && bam_cigar_op(fCigar.front()) == BAM_CSOFT_CLIP) {
        soft = 1;
        g = std::abs(g - static_cast<int>(bam_cigar_oplen(fCigar.front())));
      }
      if (g > 0) score -= g;
    }
    {
      // The same charge at the far end, for the bases behind R.
      int g = K - (ar.offset + ar.refSpan);
      if (!ar.cigar.empty() && bam_cigar_op(ar.cigar.back()) == BAM_CSOFT_CLIP) {
        soft = 1;
        g = std::abs(g - static_cast<int>(bam_cigar_oplen(ar.cigar.back())));
      }
      if (g > 0) score -= g;
    }
    // A small charge for a fragment length other than the incoming one, which tips the scale
    // between otherwise close candidates.
    if (hi0 - lo0 != K) score -= 2;
    if (debug > 2)
      fprintf(stderr, " comm_rlen %d %s %s pair_score %d %c\n", K, cigarText(fCigar).c_str(),
              cigarText(ar.cigar).c_str(), score, soft ? 'S' : '-');
    if (overlap_candidate_wins(soft, score, keptSoft, keptScore)) {
      // Copied, because the next pass refills the candidate buffer.
      kept = cand;
      keptSoft = soft;
      keptScore = score;
      have = true;
    }
  }
  if (!have) return 0;
  const int K = static_cast<int>(kept.size());
  // Base 0 of the common reference is placed at F.pos, and all offsets below count from there.
  const int64_t newLo = F.pos, newHi = static_cast<int64_t>(F.pos) + K;

  // Every mate onto the common reference.
  const int oc = fc.lead + rc.trail;
  std::vector<ReadPair>& next = w.pairs;
  next.clear();
  for (ReadPair p : pairs) {
    // Puts the forward mate first, and the pair keeps this order in the new list.
    if (isReverse(*p.first) && !isReverse(*p.second)) std::swap(p.first, p.second);
    Read* ends[2] = {p.first, p.second};
    bool done[2] = {false, false};
    for (int s = 0; s < 2; ++s) {
      const Read& x = *ends[s];
      const Clips c = clipsOf(x);
      const bool fwd = !isReverse(x);
      const int own = fwd ? c.trail : c.lead;  // the pad length's clip
      const bool outer = fwd ? c.lead > 0 : c.trail > 0;
      int padLen, strategy;
      if (oc > 0) {
        padLen = own + 10;
        strategy = 4;
      } else {
        // A mate without an outer clip is anchored with the long pad, while a clipped one gets
        // just its inner clip plus 10.
        padLen = outer ? own + 10 : kAnchorPad;
        strategy = c.lead + c.trail > 0 ? 4 : 0;
      }
      OverlapAligner* used;
      if (!alignWithRetry(strategy == 4 ? a2s4 : a2s0, a2s4, kept, reinterpret_cast<const char*>(x.getBases()), x.len,
                          padLen, fwd ? 0 : 1, used))
        continue;
      if (queryLength(used->cigar) != x.len) continue;
      Read* nr = placeRead(x, static_cast<int64_t>(F.pos) + used->offset, used->cigar, used->refSpan, w.rec);
      made.push_back(nr);
      ends[s] = nr;
      done[s] = true;
    }
    p.first = ends[0];
    p.second = ends[1];
    // Both mates must be on the common reference; a half-placed pair would mix two coordinate
    // systems.
    if (done[0] && done[1])
      next.push_back(p);
    else if (debug > 1)
      fprintf(stderr, "skipped read_pairs: %s\n", p.first->name);
  }
  // A family none of whose pairs could be realigned keeps its pairs.
  if (next.empty()) return 0;
  pairs.swap(next);
  lo = newLo;
  hi = newHi;
  if (debug > 1) {
    // The representative still points to the original reads, which are not deleted here, so its
    // tag can be read after the swap.
    if (const char* xr = tagText(*rep.first, "XR")) {
      fprintf(stderr, "XR %s realigned data rlen %d %ld %ld\n", xr, K, static_cast<long>(lo), static_cast<long>(hi));
      for (const ReadPair& p : pairs)
        fprintf(stderr, "new read_pairs: %s\t%d\t%s\t%d\t%s\n", p.first->name, static_cast<int>(p.first->pos),
                cigarText(*p.first).c_str(), static_cast<int>(p.second->pos), cigarText(*p.second).c_str());
      int64_t origin = INT64_MAX;
      for (const ReadPair& p : pairs)
        for (const Read* x : {p.first, p.second}) origin = std::min(origin, x->getUnclippedStart() + int64_t(0));
      // Indents the reference by its distance from the smallest unclipped start, the column origin
      // the pileup uses too, so that both line up.
      const std::string indent(static_cast<size_t>(origin != INT64_MAX && lo > origin ? lo - origin : 0), ' ');
      fprintf(stderr, "%sREF\n%s%s\n", indent.c_str(), indent.c_str(), kept.c_str());
      printPairs(pairs, stderr);
    }
  }
  return n;
}

}  // namespace UMI_MODEL
