/*
 * Shifts insertions and deletions to the left by editing the CIGAR alone; bases and start position
 * stay as they are. apply filters the reads, fetches reference bases when a deletion needs them,
 * brings the CIGAR into simple form, runs shiftBackward or shiftForward by mode, simplifies the
 * result and rebuilds the record. Both walks keep a read cursor and a reference cursor and ask
 * shiftDistance how far an indel can go. Counts gather without locking in the object that made
 * them and reach its source under a mutex in the destructor, so a source has to outlive its
 * clones.
 */
#include "readdata/filter/leftalign.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/read.h"

namespace {

TemplateReadFilterBuilder<IndelLeftAlignReadTransform> leftAlignBuilder("IndelLeftAlignReadTransform",
                                                                        "__INTERNAL__");

// Guards the additions of the per-thread counts into their source.
std::mutex countsMutex;

// Operations = and X count as matches here, but the pieces of a block that an indel crosses are
// written back as M.
inline bool isMatch(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
inline uint32_t gen(int64_t len, uint32_t op) { return bam_cigar_gen(static_cast<uint32_t>(len), op); }

// How far the indel [s, s + f) of seq can move left over the g bases before
// it: the base before it against its last base, then the one before that
// against the base before the last, wrapping through the indel.
template <class T>
int64_t shiftDistance(const T* seq, int64_t seqLen, int64_t s, int64_t f, int64_t g) {
  // A null sequence means no shift. The range tests keep both indexes of the loop below inside
  // seq.
  if (!seq || f <= 0 || s - g < 0 || s + f > seqLen) return 0;
  // For GTCACA with the indel CA at s = 4, f = 2, g = 4: A equals A, C equals C, then T is held
  // against the indel's last A again and differs, so the distance is 2.
  int64_t l = 0;
  while (l < g && seq[s - 1 - l] == seq[s + f - 1 - l % f]) ++l;
  return l;
}

int indelOps(const Cigar& c) {
  int n = 0;
  for (uint32_t w : c) n += bam_cigar_op(w) == BAM_CINS || bam_cigar_op(w) == BAM_CDEL;
  return n;
}

bool insNextToDel(const Cigar& c) {
  for (size_t i = 1; i < c.size(); ++i) {
    uint32_t a = bam_cigar_op(c[i - 1]), b = bam_cigar_op(c[i]);
    if ((a == BAM_CINS && b == BAM_CDEL) || (a == BAM_CDEL && b == BAM_CINS)) return true;
  }
  return false;
}

}  // namespace

IndelLeftAlignReadTransform::~IndelLeftAlignReadTransform() {
  free(scratch.data);
  // Only clones have a parent. Several may be destroyed at once on different threads, hence the
  // lock; a clone returns without printing.
  if (parent) {
    std::lock_guard<std::mutex> lock(countsMutex);
    Counts& p = parent->counts;
    p.reads += counts.reads;
    p.shiftReads += counts.shiftReads;
    p.shifts += counts.shifts;
    p.indelMergedReads += counts.indelMergedReads;
    p.insDelMergedReads += counts.insDelMergedReads;
    for (const auto& [key, n] : counts.table) p.table[key] += n;
    return;
  }
  // ready is set by a successful setup, so an object made merely to parse options or to be looked
  // at prints nothing.
  if (stat == 0 || !ready) return;
  fprintf(stderr, "IndelLeftAlignReadTransform stat:\n");
  fprintf(stderr, "reads: %lld\n", static_cast<long long>(counts.reads));
  fprintf(stderr, "shiftReads: %lld\n", static_cast<long long>(counts.shiftReads));
  fprintf(stderr, "shifts: %lld\n", static_cast<long long>(counts.shifts));
  fprintf(stderr, "indelMergedReads: %lld\n", static_cast<long long>(counts.indelMergedReads));
  fprintf(stderr, "ins+delMergedReads: %lld\n", static_cast<long long>(counts.insDelMergedReads));
  // The map is ordered by signed length, so deletions are listed before insertions, the longest
  // deletion first.
  if (stat > 1) {
    fprintf(stderr, "indel\tshift\tcounts\n");
    for (const auto& [key, n] : counts.table)
      fprintf(stderr, "%d\t%d\t%lld\n", key.first, key.second, static_cast<long long>(n));
  }
}

void IndelLeftAlignReadTransform::printHelp(const char* name) {
  printReadFilterUsage(name, ",rgid=RG,stat=INT");
}

bool IndelLeftAlignReadTransform::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> items;
  split_map(options, ",", "=", items);
  bool ok = true;
  for (const auto& [key, value] : items) {
    if (key == "debug") {
      ok &= parseIntOption(name, key, value, INT_MIN, INT_MAX, &debug);
    } else if (key == "stat") {
      ok &= parseIntOption(name, key, value, INT_MIN, INT_MAX, &stat);
    } else if (key == "mode") {
      ok &= parseIntOption(name, key, value, 0, 1, &mode);
    } else if (key == "rgid") {
      rgid = value;
    } else {
      ok = unknownOption(name, key);
    }
  }
  return ok;
}

bool IndelLeftAlignReadTransform::setup(const ReadFileHeader*, FAHandle* ref, thread_coop*) {
  ready = requireReference(name, ref, &reference);
  return ready;
}

// ready is not copied, and neither are the counts: the clone starts at zero and its totals appear
// in the report of its source.
ReadTransform* IndelLeftAlignReadTransform::clone(FAHandle* ref) const {
  auto* c = new IndelLeftAlignReadTransform(name);
  c->debug = debug;
  c->stat = stat;
  c->mode = mode;
  c->rgid = rgid;
  c->reference = ref;
  // The copy counts from zero and adds its counts into this object.
  c->parent = const_cast<IndelLeftAlignReadTransform*>(this);
  return c;
}

void IndelLeftAlignReadTransform::countShift(const Read& read, int32_t length, int32_t distance) {
  if (stat) {
    ++counts.shifts;
    ++counts.table[{length, distance}];
  }
  if (debug > 9) fprintf(stderr, "%s %u indel %d left shift %d\n", read.name, read.flag, length, distance);
}

// Walks from the last operation to the first and builds the result in rev. An indel that has
// crossed a whole block becomes rev.back(), so the next operation to the left meets it directly
// and can join or cancel it.
int IndelLeftAlignReadTransform::shiftBackward(const Cigar& in, const uint8_t* query, int64_t queryLen,
                                               const char* ref, int64_t refLen, const Read& read, Cigar& out,
                                               bool& insDelMerged) {
  rev.clear();  // the result from right to left: back() is its leftmost operation
  int64_t qc = queryLen, rc = refLen;
  const int n = static_cast<int>(in.size());
  // Index of the leftmost match block. A deletion that could cross it completely is not moved at
  // all, as the alignment would then begin with a deletion.
  int firstMatch = -1;
  for (int i = 0; i < n && firstMatch < 0; ++i)
    if (isMatch(bam_cigar_op(in[i]))) firstMatch = i;
  int shifts = 0;
  for (int i = n - 1; i >= 0; --i) {
    uint32_t op = bam_cigar_op(in[i]);
    int64_t len = bam_cigar_oplen(in[i]);
    const int type = bam_cigar_type(op);
    // The type bits tell whether an operation uses read bases (1) or reference bases (2). After
    // these steps both cursors stand at the left edge of operation i, where shiftDistance expects
    // the indel to start.
    if (type & 1) qc -= len;
    if (type & 2) rc -= len;
    if (!rev.empty()) {
      const uint32_t lop = bam_cigar_op(rev.back());
      const int64_t llen = bam_cigar_oplen(rev.back());
      // Equal neighbours join: a 2I that moved up against a 3I goes on as one 5I starting at the
      // cursor.
      if (lop == op) {
        rev.pop_back();
        len += llen;
      } else if ((op == BAM_CINS && lop == BAM_CDEL) || (op == BAM_CDEL && lop == BAM_CINS)) {
        rev.pop_back();
        // An insertion beside a deletion turns into matches over the shorter length, and the rest
        // stays on the left as the longer one's operation: 3I beside 5D gives 2D3M. With equal
        // lengths nothing is left over.
        rev.push_back(gen(std::min(len, llen), BAM_CMATCH));
        insDelMerged = true;
        if (len == llen) continue;
        if (llen > len) op = lop;
        len = len > llen ? len - llen : llen - len;
      }
    }
    if ((op == BAM_CINS || op == BAM_CDEL) && i > 0 && isMatch(bam_cigar_op(in[i - 1])) &&
        bam_cigar_oplen(in[i - 1]) > 0) {
      const int64_t g = bam_cigar_oplen(in[i - 1]);
      // Insertions are compared within the read and deletions within the reference span, each with
      // its own cursor. An indel joined above is judged at its joined length.
      int64_t l = op == BAM_CINS ? shiftDistance(query, queryLen, qc, len, g) : shiftDistance(ref, refLen, rc, len, g);
      // A deletion never passes the first match block.
      if (l == g && op == BAM_CDEL && i - 1 == firstMatch) l = 0;
      if (l > 0) {
        if (l < g) {
          // The block splits around the indel.
          rev.push_back(gen(l, BAM_CMATCH));
          // rev runs from right to left, so the right piece goes in first. For 10M2I20M with l = 4
          // the result reads 6M2I4M20M; the last two blocks are joined by the simplification in
          // apply.
          rev.push_back(gen(len, op));
          rev.push_back(gen(g - l, BAM_CMATCH));
        } else {
          // The indel passes the whole block.
          rev.push_back(gen(g, BAM_CMATCH));
          rev.push_back(gen(len, op));
        }
        countShift(read, op == BAM_CINS ? static_cast<int32_t>(len) : -static_cast<int32_t>(len),
                   static_cast<int32_t>(l));
        ++shifts;
        // The block was used up together with the indel, so both cursors step over it and the loop
        // index skips it.
        qc -= g;
        rc -= g;
        --i;
        continue;
      }
    }
    rev.push_back(gen(len, op));
  }
  // Cursors that do not end at zero mean the CIGAR disagrees with the read's length or span. out
  // is then left untouched and still holds an earlier read's result; apply must not use it when
  // the count is 0.
  if (qc != 0 || rc != 0) return 0;
  out.assign(rev.rbegin(), rev.rend());
  return shifts;
}

// Edits the tail of out as it goes, so an indel can move into a block that an earlier shift left
// behind. It does not cancel insertions against deletions; the simplification in apply gets them
// side by side.
int IndelLeftAlignReadTransform::shiftForward(const Cigar& in, const uint8_t* query, int64_t queryLen,
                                              const char* ref, int64_t refLen, const Read& read, Cigar& out) {
  out.clear();
  int64_t qc = 0, rc = 0;
  int matchOps = 0;  // match operations in out
  int shifts = 0;
  for (uint32_t word : in) {
    const uint32_t op = bam_cigar_op(word);
    const int64_t len = bam_cigar_oplen(word);
    const int type = bam_cigar_type(op);
    bool moved = false;
    if ((op == BAM_CINS || op == BAM_CDEL) && !out.empty() && isMatch(bam_cigar_op(out.back())) &&
        bam_cigar_oplen(out.back()) > 0) {
      const int64_t h = bam_cigar_oplen(out.back());
      int64_t l = op == BAM_CINS ? shiftDistance(query, queryLen, qc, len, h) : shiftDistance(ref, refLen, rc, len, h);
      // With a single match block so far, a deletion that would cross it completely stays in
      // place.
      if (l == h && op == BAM_CDEL && matchOps == 1) l = 0;
      if (l > 0) {
        if (l < h) {
          // For 10M2I with l = 4 the block becomes 6M, followed by 2I and 4M; a following 20M then
          // joins the 4M in the branch below.
          out.back() = gen(h - l, BAM_CMATCH);
          out.push_back(word);
        } else {
          // The indel takes the place of the crossed block, which is appended again after it, so
          // matchOps drops here and rises again below.
          out.back() = word;
          --matchOps;
        }
        out.push_back(gen(l, BAM_CMATCH));
        ++matchOps;
        countShift(read, op == BAM_CINS ? static_cast<int32_t>(len) : -static_cast<int32_t>(len),
                   static_cast<int32_t>(l));
        ++shifts;
        moved = true;
      }
    }
    if (!moved) {
      if (!out.empty() && bam_cigar_op(out.back()) == op) {
        out.back() = gen(bam_cigar_oplen(out.back()) + len, op);
      } else {
        out.push_back(word);
        matchOps += isMatch(op);
      }
    }
    // A shift reorders operations without changing how many bases they use, so the cursors advance
    // by the input operation whether it moved or not.
    if (type & 1) qc += len;
    if (type & 2) rc += len;
  }
  return shifts;
}

Read* IndelLeftAlignReadTransform::apply(Read* read) {
  auto* r = dynamic_cast<BAMRead*>(read);
  if (!r || (r->xflag & (BAM_XF_MALFORMED | BAM_XF_NCIGAR))) return read;
  // With rgid set, reads without a read group are passed over too.
  if (!rgid.empty() && (!r->rg || !r->rg->id || rgid != r->rg->id)) return read;
  // Counted whatever stat is, and before the test for indels, so reads without one are included.
  ++counts.reads;
  bool hasIns = false, hasDel = false;
  for (int i = 0; i < r->ncigar; ++i) {
    hasIns |= bam_cigar_op(r->cigar[i]) == BAM_CINS;
    hasDel |= bam_cigar_op(r->cigar[i]) == BAM_CDEL;
  }
  if (!hasIns && !hasDel) return read;
  const int64_t refLen = static_cast<int64_t>(r->end) - r->pos;
  const char* ref = nullptr;
  // Insertions need no reference. If the fetch fails, the whole read is handed back, its
  // insertions unshifted as well.
  if (hasDel) {
    ref = window.fetch(reference, r->getContigName(), r->pos, r->end, true);
    if (!ref) return read;
  }
  words.clear();
  bam_cigar_append(words, r->cigar, r->ncigar);
  Cigar in = normalizeCigar(static_cast<int>(words.size()), mergeIndelRuns(static_cast<int>(words.size()), words.data()).data());
  const uint8_t* query = r->getBases();
  bool insDelMerged = false;
  int shifts = mode == 1 ? shiftBackward(in, query, r->len, ref, refLen, *r, raw, insDelMerged)
                         : shiftForward(in, query, r->len, ref, refLen, *r, raw);
  // Nothing moved, or the CIGAR did not fit the read; either way raw may be stale and is not
  // looked at.
  if (shifts == 0) return read;
  Cigar merged = mergeIndelRuns(static_cast<int>(raw.size()), raw.data());
  Cigar out = normalizeCigar(static_cast<int>(merged.size()), merged.data());
  if (stat) {
    ++counts.shiftReads;
    // A different number of indels before and after the simplification shows that some of them
    // met.
    if (indelOps(in) != indelOps(out)) ++counts.indelMergedReads;
    // Backward mode reports cancelled pairs through the flag; forward mode leaves them adjacent in
    // raw, where they are found here.
    if (insDelMerged || insNextToDel(raw)) ++counts.insDelMergedReads;
  }
  if (debug > 9)
    fprintf(stderr, "%s indel shift %s to %s\n", r->name, r->getCigarString().c_str(),
            cigarToString(static_cast<int>(out.size()), out.data()).c_str());
  // All bases are kept, so the tags with one value per base still fit and the aux block is passed
  // on as it is.
  if (!rebuildRecord(*r, out.data(), static_cast<int>(out.size()), 0, r->len, bam1_aux(&r->bam), r->bam.l_aux,
                     &scratch))
    return read;
  return new BAMRead(&scratch, r->rg, 0);
}
