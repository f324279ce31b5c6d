/*
 * Splits spliced alignments at their N operations into separate reads and writes the pieces in
 * sorted order. exec fetches the reads and the reference around a step; splitRead cuts the reads
 * into SplitPiece entries, which go to OverhangFixer or, with the fixer off, to a plain deque. The
 * fixer keeps the pieces and splices seen so far and hard-clips piece ends that reach into an
 * intron and disagree with the reference. splitReads then filters and sorts the pieces, and
 * writeStep writes those belonging to the step. The whole step must be split before anything is
 * written, since a later read's splice can still clip an earlier piece. A piece carries an
 * ownership flag, because unsplit reads are passed through without a copy.
 */
#include "algo/qcal/RNASplitReads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/algo/ContigEnd.h"
#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/interval.h"
#include "readdata/outputfile.h"

namespace {

// The constructor finds the matched entry by its index and then compares its name, so entries may
// be reordered, but a renamed one must be changed there too. The all-null entry ends the table.
const OptionSet::Entry kSplitOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"splices_hist", 1, 0, nullptr},
    {"reads_hist", 1, 0, nullptr},
    {"reassign_mapq", 1, 0, "Set mapq mapping as mapq_from:mapq_to"},
    {"ignore_overhang", 0, 0, "Do not fix overhanging sections of the reads"},
    {"overhang_max_bases", 1, 0, "Maximum bases in overhang, no clip if > (default: 40)"},
    {"overhang_max_mismatches", 1, 0, "Maximum mismatches in overhang, clip if > (default: 1)"},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<RNASplitReadsAtJunction> splitBuilder("RNASplitReadsAtJunction");

// a - b with both treated as in the text: 0 when it would go below 0.
Locus minus(Locus a, int b) {
  // Compared before subtracting because Locus is unsigned: minus(100, 150) gives 0 instead of
  // wrapping to a huge position.
  if (b > 0) return a < static_cast<Locus>(b) ? 0 : a - static_cast<Locus>(b);
  // A negative b is negated in 64 bits, so that INT_MIN has a positive counterpart.
  return a + static_cast<Locus>(-static_cast<int64_t>(b));
}
Locus plus(Locus a, int b) {
  if (b < 0) return a < static_cast<Locus>(-static_cast<int64_t>(b)) ? 0 : a - static_cast<Locus>(-static_cast<int64_t>(b));
  // Added in 64 bits and capped: 0xFFFFFFF0 + 100 would wrap to 84 in 32 bits.
  uint64_t s = static_cast<uint64_t>(a) + static_cast<uint64_t>(b);
  return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<Locus>(s);
}

// A new read with the fields of r, the given start and CIGAR, and bases and
// qualities [offset, offset + length).
BAMRead* makePieceRead(Read* r, int start, const Cigar& cigar, int offset, int length) {
  // Filled only when r is not a BAMRead; src must stay alive until the setup call below has copied
  // the aux data from it.
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> scratch(nullptr, bam1_free);
  const bam1_t* src;
  if (auto* own = dynamic_cast<BAMRead*>(r)) {
    src = &own->bam;
  } else {
    scratch.reset(bam1_init());
    r->toBam(scratch.get());
    src = scratch.get();
  }
  const uint8_t* bases = r->getBases();
  const uint8_t* quals = r->getQuals();
  // A read without bases (SEQ "*") gives pieces without bases: there is
  // nothing in [offset, offset + length) to copy.
  if (r->len <= 0) offset = length = 0;
  // One scratch record per thread: the new read copies it.
  thread_local std::unique_ptr<bam1_t, void (*)(bam1_t*)> scratchRecord(bam1_init(), bam1_free);
  bam1_t* b = scratchRecord.get();
  const int end = start + std::max(0, cigar.getReferenceLength());
  // Name, flag, mapping quality, mate fields, insert size and aux data are carried over from r as
  // they are; only the position, CIGAR and base range belong to the piece.
  int rc = bam1_setup(b, r->name, static_cast<int>(strlen(r->name)), r->flag, r->tid, start, end, r->mapq,
                      static_cast<int>(cigar.size()), cigar.data(), r->mtid, static_cast<int32_t>(r->mpos), r->isize,
                      length, reinterpret_cast<const char*>(bases + offset), quals + offset, src->l_aux,
                      bam1_aux(src));
  if (rc < 0) throw RuntimeError(err_msg("RNASplitReadsAtJunction: cannot build a piece of read %s\n", r->name));
  return new BAMRead(b, r->rg, 0);
}

// Derives the bounds from the current read and drops any pending clip, so it must run again
// whenever p.read is replaced. A read at 100 with 5S20M gets unclipped bounds 95 and 120.
void setBounds(SplitPiece& p) {
  int lead, trail;
  splitSoftClipLengths(*p.read, lead, trail);
  p.unclippedStart = static_cast<int>(p.read->pos) - lead;
  p.unclippedEnd = static_cast<int>(p.read->end) + trail;
  // With 5S at position 3 the unclipped start is -2 and clipStart is 0. applyPieceClip recognizes
  // this pair as "no clip requested".
  p.clipStart = std::max(0, p.unclippedStart);
  p.clipEnd = p.unclippedEnd;
  p.readLength = p.read->len;
}

// The piece of operations [first, last) of r.
SplitPiece makePiece(Read* r, int first, int last) {
  // The clips that stand for the removed parts measure reference span plus outer soft clip, not
  // bases. For 5S10M100N20M at 1000 (end 1130), operations [0, 2) give 5S10M120H at 1000, and [3,
  // 4) give 115H20M at 1110 with base offset 15.
  int lead, trail;
  splitSoftClipLengths(*r, lead, trail);
  long start = r->pos, segEnd = r->pos;
  int offset = 0, length = 0;
  for (int i = 0; i < r->ncigar; ++i) {
    uint32_t c = r->cigar[i];
    uint32_t op = bam_cigar_op(c);
    int len = static_cast<int>(bam_cigar_oplen(c));
    const int t = bam_cigar_type(op);
    if (i < first) {
      if (t & 2) start += len;
      if (t & 1) offset += len;
    }
    if (i < last && (t & 2)) segEnd += len;
    if (i >= first && i < last && (t & 1)) length += len;
  }
  Cigar cigar;
  if (first > 0) {
    long h = lead + start - static_cast<long>(r->pos);
    if (h > 0) cigar.append(BAM_CHARD_CLIP, static_cast<uint32_t>(h));
  }
  for (int i = first; i < last; ++i) cigar.push_back(static_cast<uint32_t>(r->cigar[i]));
  // No trailing clip is added when the piece runs to the last operation, or when the N that ends
  // it is itself the last one.
  if (last < r->ncigar - 1) {
    long h = static_cast<long>(r->end) + trail - segEnd;
    if (h > 0) cigar.append(BAM_CHARD_CLIP, static_cast<uint32_t>(h));
  }
  // A deletion right after the leading clip is folded into it, so the start has to move past the
  // deleted bases as well.
  start += cleanHardClips(cigar);
  SplitPiece p;
  p.read = makePieceRead(r, static_cast<int>(start), cigar, offset, length);
  p.ownsRead = 1;
  setBounds(p);
  return p;
}

}  // namespace

void splitSoftClipLengths(const Read& r, int& lead, int& trail) {
  // Hard clips are stepped over and not counted: 3H5S20M4S gives lead 5 and trail 4.
  lead = trail = 0;
  int i = 0;
  for (; i < r.ncigar; ++i) {
    uint32_t op = bam_cigar_op(r.cigar[i]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    lead += static_cast<int>(bam_cigar_oplen(r.cigar[i]));
  }
  // Without this return a read of clips alone would have the same soft clips counted on both
  // sides.
  if (i >= r.ncigar) return;  // clips only: no trailing run of its own
  for (int j = r.ncigar - 1; j >= 0; --j) {
    uint32_t op = bam_cigar_op(r.cigar[j]);
    if (op == BAM_CHARD_CLIP) continue;
    if (op != BAM_CSOFT_CLIP) break;
    trail += static_cast<int>(bam_cigar_oplen(r.cigar[j]));
  }
}

// Wraps r without copying it. owns says whether the holder of the piece must delete the read.
SplitPiece pieceOf(Read* r, int owns) {
  SplitPiece p;
  p.read = r;
  p.ownsRead = owns;
  setBounds(p);
  return p;
}

// Removes D and N operations that touch an outer hard clip and adds their length to that clip:
// 10H3D20M2D5H becomes 13H20M7H. Only the leading length (here 3) is returned, since folding at
// the end does not move the alignment start.
int cleanHardClips(Cigar& c) {
  int folded = 0;
  if (!c.empty() && c.op(0) == BAM_CHARD_CLIP) {
    uint32_t h = c.len(0);
    size_t k = 1;
    while (k < c.size() && (c.op(k) == BAM_CDEL || c.op(k) == BAM_CREF_SKIP)) {
      folded += static_cast<int>(c.len(k));
      h += c.len(k);
      ++k;
    }
    if (k > 1) {
      c.erase(c.begin() + 1, c.begin() + static_cast<long>(k));
      c[0] = Cigar::encode(h, BAM_CHARD_CLIP);
    }
  }
  // The size check keeps a lone hard clip, already handled as the leading one, from being taken as
  // the trailing one too.
  if (c.size() >= 2 && c.op(c.size() - 1) == BAM_CHARD_CLIP) {
    uint32_t h = c.len(c.size() - 1);
    size_t k = c.size() - 1;
    while (k > 0 && (c.op(k - 1) == BAM_CDEL || c.op(k - 1) == BAM_CREF_SKIP)) {
      h += c.len(k - 1);
      --k;
    }
    if (k < c.size() - 1) {
      c.erase(c.begin() + static_cast<long>(k), c.end() - 1);
      c.back() = Cigar::encode(h, BAM_CHARD_CLIP);
    }
  }
  return folded;
}

void applyPieceClip(SplitPiece& p) {
  // Turns the window [clipStart, clipEnd) into hard clips. B and E are the positions cut left and
  // right, used as base counts, and bases [B, K) are kept. For 50M at 100 with clipStart 110, B is
  // 10 and K is 50, giving 10H40M at 110.
  const int U0 = p.unclippedStart, U1 = p.unclippedEnd, C0 = p.clipStart, C1 = p.clipEnd, L = p.readLength;
  // An empty window leaves the piece unclipped.
  if (C1 <= C0) return;
  // The window still equals the unclipped bounds, apart from the clamp at 0, so there is nothing
  // to do. This makes repeated calls harmless, because setBounds resets the window after a clip.
  if (C1 == U1 && (C0 == U0 || (U0 < 0 && C0 == 0))) return;
  Read* r = p.read;
  const int E = U1 - C1;
  const int B = (U0 < 0 && C0 == 0) ? 0 : C0 - U0;
  const int K = L - E;
  // No base would remain, so the piece stays as it was.
  if (K <= B) return;
  Cigar old;
  for (int i = 0; i < r->ncigar; ++i) old.push_back(static_cast<uint32_t>(r->cigar[i]));
  // The new outer clips start as the bases cut plus any hard clip already there; the loop below
  // then corrects them to reference length.
  long leadH = B + ((!old.empty() && old.op(0) == BAM_CHARD_CLIP) ? old.len(0) : 0);
  long trailH = E + ((old.size() >= 2 && old.op(old.size() - 1) == BAM_CHARD_CLIP) ? old.len(old.size() - 1) : 0);
  Cigar mid;
  long q = 0;
  for (size_t i = 0; i < old.size(); ++i) {
    uint32_t op = old.op(i);
    long n = old.len(i);
    if (op == BAM_CHARD_CLIP) continue;
    const bool query = op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL ||
                       op == BAM_CDIFF;
    if (query && n > 0) {
      // The part of the operation's query range [q, q + n) that lies within [B, K); an operation
      // across a border is shortened.
      long a = std::max<long>(q, B), b = std::min<long>(q + n, K);
      if (b > a) mid.append(op, static_cast<uint32_t>(b - a));
      // Inserted bases take no reference, so those cut are subtracted from the clip. With 10M2I38M
      // and B = 15, the cut is 10M2I3M and the lead becomes 13, which is how far the start moves.
      if (op == BAM_CINS) {
        if (q < B) leadH -= std::min<long>(n, B - q);
        if (q + n > K) trailH -= std::min<long>(n, q + n - K);
      }
      q += n;
    } else {
      // An operation without bases stays if it sits within the kept bases. One exactly at the left
      // border also stays here, and cleanHardClips folds it into the clip if it is a D or N.
      // Deletions outside are added to the clip on their side.
      if (q >= B && q < K) {
        mid.push_back(old[i]);
      } else if (op == BAM_CDEL) {
        if (q < B)
          leadH += n;
        else
          trailH += n;
      }
    }
  }
  Cigar c;
  if (leadH != 0) c.append(BAM_CHARD_CLIP, static_cast<uint32_t>(std::max<long>(0, leadH)));
  c.insert(c.end(), mid.begin(), mid.end());
  if (trailH != 0) c.append(BAM_CHARD_CLIP, static_cast<uint32_t>(std::max<long>(0, trailH)));
  // The returned length is not needed: the start below comes from the difference between the
  // leading clips, which already includes the folded part.
  cleanHardClips(c);
  long start = r->pos;
  // The start moves by the growth of the leading clips, hard and soft together. 5S45M at 105 with
  // B = 10 becomes 10H40M: 105 + 10 - 5 = 110.
  if (B > 0) {
    auto leadSum = [](const Cigar& x) {
      long s = 0;
      size_t i = 0;
      while (i < x.size() && x.op(i) == BAM_CHARD_CLIP) s += x.len(i++);
      while (i < x.size() && x.op(i) == BAM_CSOFT_CLIP) s += x.len(i++);
      return s;
    };
    start = start + leadSum(c) - leadSum(old);
  }
  // Built before the old read is deleted, because its name, bases, qualities and tags are copied
  // from it. If this throws, the piece is still intact.
  BAMRead* nr = makePieceRead(r, static_cast<int>(start), c, B, K - B);
  if (p.ownsRead) delete p.read;
  p.read = nr;
  p.ownsRead = 1;
  setBounds(p);
}

// ---------------------------------------------------------------- overhang fixer

void OverhangFixer::clear() {
  // Reads owned by pieces are not deleted here. splitReads passes them on or deletes them, and
  // empties the deque, before its step ends.
  splicesByStart.clear();
  splicesByEnd.clear();
  pieces.clear();
}

size_t OverhangFixer::spliceCount() const {
  // Counting one index is enough, because addSplice enters a splice in both.
  size_t n = 0;
  for (const auto& [k, v] : splicesByStart) n += v.size();
  return n;
}

void OverhangFixer::test(SplitPiece& p, const Splice& s) {
  // Looks for a piece that ends inside the intron (right overhang) or starts inside it (left
  // overhang). With splice [200, 300), a piece over [160, 205) has a right overhang of 5. Pieces
  // that lie wholly inside the intron or span it are left alone.
  const int U0 = p.unclippedStart, U1 = p.unclippedEnd, L = p.readLength;
  bool left = false;
  int ov;
  if (U0 < s.start && s.start < U1 && U1 < s.end) {
    ov = U1 - s.start;
  } else if (s.start < U0 && U0 < s.end && s.end < U1) {
    ov = s.end - U0;
    left = true;
  } else {
    return;
  }
  // Long overhangs, or those over half the read, are kept as real alignment. A piece without bases
  // also leaves here, since its L / 2 is 0 and ov is at least 1.
  if (ov > maxBasesInOverhang || ov > L / 2 || !refBases) return;
  const uint8_t* bases = p.read->getBases();
  int refAt, readAt;
  if (left) {
    // An overhang that is not fully covered by the loaded reference is left unclipped.
    if (U0 < refStart || U0 + ov > refEnd) return;
    refAt = U0;
    readAt = 0;
  } else {
    if (U1 - ov < refStart || U1 > refEnd) return;
    refAt = U1 - ov;
    readAt = L - ov;
  }
  int x = 0;
  for (int k = 0; k < ov; ++k) {
    // The comparison is by exact letter, which is why exec upper-cases the reference first.
    if (bases[readAt + k] != static_cast<uint8_t>(refBases[refAt - refStart + k])) ++x;
    if (x > maxMismatchesInOverhang) break;
  }
  // The second test covers overhangs too short to exceed the limit. With a limit of 1, a single
  // mismatch clips overhangs of 1 or 2 bases, while one of 3 needs two. A perfect match is never
  // clipped, as (ov + 1) / 2 is at least 1.
  if (x > maxMismatchesInOverhang || x >= (ov + 1) / 2) {
    if (left)
      p.clipStart = std::max(p.clipStart, s.end);
    else
      p.clipEnd = std::min(p.clipEnd, s.start);
    // Clipped at once, so that the next splice is tested against the new bounds.
    applyPieceClip(p);
  }
}

void OverhangFixer::addPiece(const SplitPiece& piece) {
  SplitPiece p = piece;
  // A splice with both ends near the piece turns up in both indexes; the set keeps it once and
  // gives a fixed test order.
  std::set<Splice> found;
  const int U0 = p.unclippedStart, U1 = p.unclippedEnd;
  // Looking up by start and by end finds splices with a border in or next to the piece. One that
  // spans the piece with distant borders is missed, but test would ignore it anyway.
  for (auto it = splicesByStart.lower_bound(U0 - 1); it != splicesByStart.end() && it->first <= U1 + 1; ++it)
    for (const Splice& s : it->second)
      if (U0 < s.end && s.start < U1) found.insert(s);
  for (auto it = splicesByEnd.lower_bound(U0 - 1); it != splicesByEnd.end() && it->first <= U1 + 1; ++it)
    for (const Splice& s : it->second)
      if (U0 < s.end && s.start < U1) found.insert(s);
  for (const Splice& s : found) test(p, s);
  // Kept so that splices found in later reads can still be tested against it.
  pieces.push_back(p);
}

void OverhangFixer::addSplice(const Splice& s) {
  auto it = splicesByStart.find(s.start);
  // A known splice has already been tested against the pieces: earlier ones when it was added,
  // later ones in addPiece.
  if (it != splicesByStart.end() && it->second.count(s)) return;
  for (SplitPiece& p : pieces) test(p, s);
  splicesByStart[s.start].insert(s);
  splicesByEnd[s.end].insert(s);
}

// True when operations [first, last) of r align a base or insert one (M, I,
// = or X): a segment of deletions only, or none, between two N operations
// gives no piece.
static bool segmentHasBases(const Read* r, int first, int last) {
  for (int i = first; i < last; ++i) {
    const uint32_t op = bam_cigar_op(r->cigar[i]);
    if ((bam_cigar_type(op) & 1) && op != BAM_CSOFT_CLIP && bam_cigar_oplen(r->cigar[i]) > 0) return true;
  }
  return false;
}

void splitRead(Read* r, int wStart, int wEnd, OverhangFixer* fixer, std::deque<SplitPiece>* plain) {
  auto add = [&](const SplitPiece& p) {
    if (fixer)
      fixer->addPiece(p);
    else
      plain->push_back(p);
  };
  // e is the start of the current segment, ref the running reference position and d the index of
  // the last N. 10M100N20M at 1000 gives a piece at 1000, the splice [1010, 1110) and, after the
  // loop, a piece at 1110.
  long e = r->pos, ref = r->pos;
  int d = -1;
  for (int i = 0; i < r->ncigar; ++i) {
    uint32_t c = r->cigar[i];
    uint32_t op = bam_cigar_op(c);
    long len = bam_cigar_oplen(c);
    if (op == BAM_CREF_SKIP) {
      // Segments outside the window give no piece. The splice is judged separately, so it can
      // still clip other reads when its own segment is dropped.
      if (e < wEnd && wStart < ref && segmentHasBases(r, d + 1, i)) add(makePiece(r, d + 1, i));
      if (fixer && wStart < ref + len && ref < wEnd)
        fixer->addSplice(Splice{static_cast<int>(ref), static_cast<int>(ref + len)});
      d = i;
      e = ref + len;
    }
    if (bam_cigar_type(op) & 2) ref += len;
  }
  if (d == -1) {
    // A read without N is passed on as it is and stays owned by its source. It is not checked
    // against the window here; splitReads filters it later.
    add(pieceOf(r, 0));
  } else if (wStart < static_cast<long>(r->end) && e < wEnd && segmentHasBases(r, d + 1, r->ncigar)) {
    add(makePiece(r, d + 1, r->ncigar));
  }
}

std::string histogramText(const std::map<int, int>& h) {
  std::string out;
  if (h.empty()) return out;
  // The bin width is about a twentieth of the largest value, with its leading digit rounded to 1,
  // 2, 5 or 10. For 730, (730 + 10) / 20 = 37 becomes 50, which gives 15 bins from 0 to 700.
  const int M = h.rbegin()->first;
  const std::string digits = std::to_string((M + 10) / 20);
  const int f = digits[0] - '0';
  const size_t k = digits.size();
  long w = f <= 2 ? f : f <= 5 ? 5 : 10;
  for (size_t i = 1; i < k; ++i) w *= 10;
  // Below 10 the width comes out as 0, and everything goes into a single bin at 0.
  const long bins = w == 0 ? 1 : M / w + 1;
  std::vector<long> total(static_cast<size_t>(bins), 0);
  for (const auto& [v, n] : h) {
    long b = w == 0 ? 0 : v / w;
    if (b >= 0 && b < bins) total[static_cast<size_t>(b)] += n;
  }
  char line[64];
  for (long b = 0; b < bins; ++b) {
    snprintf(line, sizeof line, "%zu %d\n", static_cast<size_t>(b * w), static_cast<int>(total[b]));
    out += line;
  }
  return out;
}

// ---------------------------------------------------------------- algorithm

RNASplitReadsAtJunction::RNASplitReadsAtJunction(const AlgoContext& ctx, int argc, char** argv)
    : ReadWriterAlgo(ctx, argv[0]) {
  commandLine = algoCommandLine(ctx.commandLine, argc, argv, CommandLineForm::ShardNeutral);
  OptionSet opts;
  opts.addTable(kSplitOptions);
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]",
                                      "--reassign_mapq 255:60 [algo_options] \\\n         output.bam"))) return;
  try {
    int index = 0;
    int c;
    while ((c = opts.parse(argc, argv, &index)) != -1) {
      if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, static_cast<char>(c)));
      const char* opt = opts.getEntries()[index].name;
      if (takeWriterOption(opt, optarg)) continue;
      if (strcmp(opt, "readahead") == 0) {
        readahead = optionInt(name, opt, optarg);
      } else if (strcmp(opt, "readbehind") == 0) {
        readbehind = optionInt(name, opt, optarg);
      } else if (strcmp(opt, "splices_hist") == 0) {
        splicesHistPath = optarg;
      } else if (strcmp(opt, "reads_hist") == 0) {
        readsHistPath = optarg;
      } else if (strcmp(opt, "reassign_mapq") == 0) {
        const char* colon = strchr(optarg, ':');
        if (!colon) throw InvalidArgument(name + ": invalid reassign_mapq value, \"from:to\" expected");
        int from = 0, to = 0;
        try {
          // The text before the colon is copied because optionInt needs a terminated string. An
          // error in either half is reported with the same "from:to" message.
          from = optionInt(name, opt, std::string(optarg, size_t(colon - optarg)).c_str());
          to = optionInt(name, opt, colon + 1);
        } catch (const InvalidArgument&) {
          throw InvalidArgument(name + ": invalid reassign_mapq value, \"from:to\" expected");
        }
        // The unsigned cast rejects negative values with the same comparison, as -1 becomes
        // 4294967295.
        if (static_cast<unsigned>(from) > 255 || static_cast<unsigned>(to) > 255)
          throw InvalidArgument(name + ": invalid mapq values, [0,255] expected");
        reassignFrom = from;
        reassignTo = to;
      } else if (strcmp(opt, "ignore_overhang") == 0) {
        ignoreOverhang = true;
      } else if (strcmp(opt, "overhang_max_bases") == 0) {
        overhangMaxBases = optionInt(name, opt, optarg, 0);
      } else if (strcmp(opt, "overhang_max_mismatches") == 0) {
        overhangMaxMismatches = optionInt(name, opt, optarg, 0);
      }
    }
  } catch (...) {
    opts.reset();
    throw;
  }
  opts.reset();
  int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  modes |= (1 << Traversal) | (1 << ShardedTraversal) | (1 << NonTraversal);
  if (!ctx.reference && !ctx.reads)
    throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  // Negative margins would leave the reads at shard starts unwritten.
  if (readahead < 0) throw InvalidArgument(name + ": invalid readahead value");
  if (readbehind < 0) throw InvalidArgument(name + ": invalid readbehind value");
}

Algo::Engine* RNASplitReadsAtJunction::newEngine(const AlgoContext& engineCtx) {
  std::unique_ptr<ReadWriter> part(
      makeReadWriter(outputPath, engineCtx.reference, writerOptions, outputFormat.c_str()));
  return new Engine(engineCtx, this, part.release());
}

void RNASplitReadsAtJunction::merge(const Shard& shard, Algo::Result* result) {
  if (auto* r = dynamic_cast<RNASplitReadsAtJunction::Result*>(result)) {
    // The keys are counts per step and the values numbers of steps, so adding shard results gives
    // the same histogram in any order.
    for (const auto& [v, n] : r->readsPerStep) readsPerStep[v] += n;
    for (const auto& [v, n] : r->splicesPerStep) splicesPerStep[v] += n;
  }
  ReadWriterAlgo::merge(shard, result);
}

void RNASplitReadsAtJunction::done() {
  ReadWriterAlgo::done();
  // The map is ordered, so its last key is the largest count seen in a step.
  fprintf(stderr, "max reads per step %d\n", readsPerStep.empty() ? 0 : readsPerStep.rbegin()->first);
  fprintf(stderr, "max splices per step %d\n", splicesPerStep.empty() ? 0 : splicesPerStep.rbegin()->first);
  for (const auto& [path, hist] : {std::make_pair(readsHistPath, &readsPerStep),
                                   std::make_pair(splicesHistPath, &splicesPerStep)}) {
    if (path.empty()) continue;
    std::unique_ptr<OutputFile> out;
    FILE* f = nullptr;
    try {
      out.reset(new OutputFile(path));
      f = fopen(out->path().c_str(), "w");
    } catch (const Exception&) {
      f = nullptr;
    }
    if (!f) throw InvalidArgument(name + ": cannot open file " + path);
    const std::string text = histogramText(*hist);
    const bool wrote = fwrite(text.data(), 1, text.size(), f) == text.size();
    const int err = errno;
    if (fclose(f) != 0 || !wrote)
      throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), strerror(err)));
    // Reached only after the text has been written and the file closed without error.
    out->finish();
  }
}

RNASplitReadsAtJunction::Engine::Engine(const AlgoContext& c, RNASplitReadsAtJunction* a, ReadWriter* part)
    : ReadWriterAlgo::Engine(c, a, part) {}

void RNASplitReadsAtJunction::Engine::init() {
  ReadWriterAlgo::Engine::init();
  const Shard& sh = ctx->shard;
  regionStart = minus(sh.start, rs()->readbehind);
  regionEnd = plus(sh.end, rs()->readahead);
  // Cleared so that the histograms handed over in done cover just this shard.
  readsPerStep.clear();
  splicesPerStep.clear();
}

void RNASplitReadsAtJunction::Engine::exec(Locus s, Locus e) {
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* calcCounter = ResourceProfiler::counter("calc");
  RNASplitReadsAtJunction* a = rs();
  const Shard& sh = ctx->shard;
  const int ra = a->readahead;
  regionStart = minus(e, a->readbehind);
  // Output lags behind the step by ra, so that reads ahead can still supply splices. With shard
  // [1000, 3000), ra = 300 and steps ending at 2000 and 3000, the steps write [1000, 1700) and
  // [1700, 3000); the last one catches up with the shard end.
  const Locus p0 = std::max(sh.start, minus(s, ra));
  const Locus p1 = e == sh.end ? e : minus(e, ra);
  // Reads are fetched ra beyond the written range and the reference another ra beyond that. For
  // [1700, 3000) these are [1400, 3300) and [1100, 3600).
  const Locus f0 = minus(p0, ra), f1 = plus(p1, ra);
  const Locus r0 = minus(f0, ra), r1 = plus(f1, ra);
  bool fix = !a->ignoreOverhang;
  {
    ResourceProfiler::Timer t(refCounter);
    refBases.resize(r1 > r0 ? r1 - r0 : 0);
    int n = r1 > r0 ? ctx->reference->getSequence(sh.contig, r0, r1, refBases.data()) : 0;
    if (n < 0)
      throw RuntimeError(err_msg("%s: failed to read the reference for %s:%u-%u", a->name.c_str(), sh.contig,
                                 r0 + 1, r1));
    // Cut to the number of bases returned, so that refEnd marks what can really be compared.
    refBases.resize(static_cast<size_t>(n));
    for (char& ch : refBases) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    refStart = static_cast<int>(r0);
    refEnd = refStart + n;
    // No reference bases here (past the contig end): the reads are still
    // split, but nothing is compared with the reference.
    if (n == 0) fix = false;
  }
  std::list<Read*> reads;
  {
    ResourceProfiler::Timer t(fetchCounter);
    if (f1 > f0) ctx->reads->fetch(f0, f1, a->readFlagMask, reads);
  }
  ResourceProfiler::Timer t(calcCounter);
  writeStep(p0, p1, reads, fix);
  if (!endsContig(*ctx, e)) return;
  // The step that ends the contig also writes the records placed at or past
  // its end (and the pieces of split reads that land there), which no step
  // covers. There is no reference there: they are split, not compared.
  reads.clear();
  {
    ResourceProfiler::Timer t2(fetchCounter);
    fetchPastContigEnd(*ctx, e, a->readFlagMask, reads);
  }
  if (reads.empty()) return;
  refBases.clear();
  refStart = refEnd = static_cast<int>(e);
  // This extra pass belongs to the same step and must not add a second entry to the histograms.
  countStep = false;
  writeStep(e, kPastContigEnd, reads, false);
  countStep = true;
}

void RNASplitReadsAtJunction::Engine::writeStep(Locus from, Locus to, std::list<Read*>& reads, bool fix) {
  static ResourceProfiler::Counter* splitCounter = ResourceProfiler::counter("splitReads");
  static ResourceProfiler::Counter* writeCounter = ResourceProfiler::counter("write");
  RNASplitReadsAtJunction* a = rs();
  const Locus lower = stepLowerBound(from);
  std::vector<std::pair<Read*, int>> out;
  {
    ResourceProfiler::Timer t(splitCounter);
    splitReads(from, to, reads, out, fix);
  }
  ResourceProfiler::Timer t(writeCounter);
  // Deletes the owned pieces when the scope ends, also when a write throws. It is declared after
  // the timer, so that deletion is still timed as writing.
  std::unique_ptr<std::vector<std::pair<Read*, int>>, void (*)(std::vector<std::pair<Read*, int>>*)> guard(
      &out, [](std::vector<std::pair<Read*, int>>* v) {
        for (auto& [r, owned] : *v)
          if (owned) delete r;
        v->clear();
      });
  for (auto& [r, owned] : out) {
    // Pieces from the margins were needed for finding splices but are written by the step their
    // start belongs to.
    if (r->pos >= lower && r->pos < to && r->end >= from) {
      r->toBam(record);
      // Changed in the output record only, after sorting, so the read and the sort order keep the
      // original quality.
      if (a->reassignFrom >= 0 && record->core.qual == a->reassignFrom)
        record->core.qual = static_cast<uint8_t>(a->reassignTo);
      if (write(record) < 0)
        throw RuntimeError(err_msg("%s: Failed to write to %s: %s\n", a->name.c_str(),
                                   partWriter->outputPath.c_str(), partWriter->errorText()));
    }
  }
}

void RNASplitReadsAtJunction::Engine::splitReads(Locus from, Locus to, std::list<Read*>& reads,
                                                 std::vector<std::pair<Read*, int>>& out, bool fix) {
  RNASplitReadsAtJunction* a = rs();
  fixer.clear();
  plain.clear();
  fixer.setLimits(a->overhangMaxBases, a->overhangMaxMismatches);
  fixer.setReference(refBases.data(), refStart, refEnd);
  const int ra = a->readahead;
  // Computed in long and then limited to int, because from - ra can be negative and to can be the
  // past-the-end marker.
  const long wStart = static_cast<long>(from) - ra, wEnd = static_cast<long>(to) + ra;
  const int ws = static_cast<int>(std::max<long>(INT_MIN, wStart));
  const int we = static_cast<int>(std::min<long>(INT_MAX, wEnd));
  for (Read* r : reads) splitRead(r, ws, we, fix ? &fixer : nullptr, &plain);
  std::deque<SplitPiece>& q = fix ? fixer.pieces : plain;
  if (countStep) {
    // Without the fixer, both histograms record 0 for the step.
    readsPerStep[fix ? static_cast<int>(q.size()) : 0] += 1;
    splicesPerStep[fix ? static_cast<int>(fixer.spliceCount()) : 0] += 1;
  }
  for (SplitPiece& p : q) {
    applyPieceClip(p);
    const Read* r = p.read;
    // A read that covers no reference is treated as one base long: at 50 it counts as [50, 51).
    const Locus rend = r->end > r->pos ? r->end : r->pos + 1;
    // From here on out holds the read and its ownership flag; owned pieces outside the range are
    // deleted at once.
    if (r->pos < to && rend > from)
      out.emplace_back(p.read, p.ownsRead);
    else if (p.ownsRead)
      delete p.read;
  }
  q.clear();
  // Full record order; every read of the step is on the shard's contig.
  for (bam1_t* b : sortRecords) bam1_free(b);
  sortRecords.clear();
  std::vector<std::pair<const bam1_t*, size_t>> keyed;
  keyed.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    Read* r = out[i].first;
    // A BAMRead is compared through its own record. Other reads are converted, and those records
    // must live until the sort is done because keyed points to them.
    if (auto* b = dynamic_cast<BAMRead*>(r)) {
      keyed.emplace_back(&b->bam, i);
    } else {
      bam1_t* rec = bam1_init();
      r->toBam(rec);
      sortRecords.push_back(rec);
      keyed.emplace_back(rec, i);
    }
  }
  // The stable sort keeps records that compare equal in the order in which they were split.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    return bam1_compare_full(x.first, y.first, 4, nullptr, nullptr, true, 0) < 0;
  });
  std::vector<std::pair<Read*, int>> sorted;
  sorted.reserve(out.size());
  for (const auto& [b, i] : keyed) sorted.push_back(out[i]);
  out.swap(sorted);
}

Algo::Result* RNASplitReadsAtJunction::Engine::done() {
  if (partWriter->done() < 0)
    throw RuntimeError(err_msg("%s: Failed to write to %s: %s\n", algo->name.c_str(), partWriter->outputPath.c_str(),
                               partWriter->errorText()));
  auto* result = new RNASplitReadsAtJunction::Result(partWriter->outputPath, partWriter->data);
  // The result has taken over this pointer, so the writer must let go of it.
  partWriter->data = nullptr;
  result->readsPerStep = readsPerStep;
  result->splicesPerStep = splicesPerStep;
  for (bam1_t* b : sortRecords) bam1_free(b);
  sortRecords.clear();
  return result;
}
