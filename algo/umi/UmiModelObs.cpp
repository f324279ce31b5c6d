// Observations of a UMI family at its consensus positions and the
// position-wise model choice (see UmiModel.h).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/assembler/AsmCheck.h"
#include "algo/umi/UmiBranchTreeModel.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiModel.h"
#include "readdata/read.h"

namespace UMI_MODEL {

// Turns the reads of a UMI family into base and indel observations per consensus column, and
// passes each column to the error model that covers it. The two main collectors lay the consensus
// CIGAR out as position maps, walk every read into at most one entry per column, then feed a
// per-thread ObsCollector or multiply rows by per-read likelihoods. A collector must be reset
// before entries go in, and apply comes last, sending them to the model rows or to a counter. The
// collector points into thread-local maps, so a collection has to finish before the next of its
// kind starts on that thread. Reads sharing one alignment skip maps and collector.
#define UMI_MODEL_CHECK(cond) ((cond) ? (void)0 : asm_check_failed(#cond, "algo/umi/UmiModel", __LINE__, __func__))

// ---------------------------------------------------------------- switches

namespace {
// Three switches go by presence alone, so skip_coord_end=0 still turns that switch on. The other
// two are parsed as decimal numbers: calc_overlap=0, or text that is not a number, gives false. An
// unset variable leaves the default of ModelSwitches.
ModelSwitches readSwitches() {
  ModelSwitches s;
  if (const char* v = getenv("error_model_iter")) s.errorModelIter = static_cast<int32_t>(strtol(v, nullptr, 10));
  s.skipDatumDummy = getenv("skip_datum_dummy") != nullptr;
  if (const char* v = getenv("calc_overlap")) s.calcOverlap = strtol(v, nullptr, 10) != 0;
  s.skipCoordEnd = getenv("skip_coord_end") != nullptr;
  s.debugBibd = getenv("debug_bibd") != nullptr;
  return s;
}
}  // namespace

// The environment is read at the first call only; changing a variable later in the process has no
// effect.
const ModelSwitches& modelSwitches() {
  static const ModelSwitches s = readSwitches();  // thread-safe one-time initialisation
  return s;
}

// ---------------------------------------------------------------- RepAwareErrorModel

void RepAwareErrorModel::initContext(int64_t start, int64_t end, const std::vector<unsigned char>* mask) {
  // The mask is held by pointer, so the caller's vector must outlive the use of this context.
  rep_mask = mask;
  // A mask and the category models come together or not at all: a mask without rep_em, or rep_em
  // without a mask, fails the check.
  UMI_MODEL_CHECK(!((bool)rep_mask ^ !(rep_em.empty())));
  ctxStart = start;
  ctxEnd = end;
}

// Looks at the mask at pos and its two neighbours, so a position just beside a repeat counts as
// well. The smallest counted value wins: mask values 0, 7, 3 with lo >= hi give 3. When nothing
// counts, out stays at 85 and the result is false.
bool RepAwareErrorModel::getRepCategory(int64_t pos, int32_t* out) const {
  if (out) *out = 85;
  if (!rep_mask || !inContext(pos)) return false;
  const int64_t n = static_cast<int64_t>(rep_mask->size());
  const int32_t lo = category[0], hi = category[1];
  bool found = false;
  // Mask indices are relative to ctxStart. At pos == ctxStart the window runs from -1 to 1, and
  // the check below drops the index outside the mask.
  for (int64_t i = pos - 1 - ctxStart; i <= pos + 1 - ctxStart; ++i) {
    if (i < 0 || i >= n) continue;
    const int32_t v = (*rep_mask)[static_cast<size_t>(i)];
    // A non-empty range [lo, hi) restricts which mask values count; with lo >= hi every nonzero
    // value does.
    const bool counts = lo < hi ? (v >= lo && v < hi) : v != 0;
    if (!counts) continue;
    found = true;
    if (out && v < *out) *out = v;
  }
  return found;
}

// A category found near pos selects the first rep_em entry whose half-open range holds it. If no
// range does, the result is null rather than em, so the position gets no model. Without a mask, or
// away from repeats, em is used.
const ErrorModel* RepAwareErrorModel::modelAt(int64_t pos) const {
  int32_t c;
  if (rep_mask && getRepCategory(pos, &c)) {
    for (const auto& [key, model] : rep_em)
      if (key.first <= c && c < key.second) return model;
    return nullptr;
  }
  return em;
}

// Null tells the caller that nothing can be scored here, because pos is out of context or no model
// covers it. lookupPair follows the same rule, and collectIndelErrors relies on it to leave such
// entries out of its counts.
const double* RepAwareErrorModel::lookupOne(int a, int b, int64_t pos) const {
  if (!inContext(pos)) return nullptr;
  const ErrorModel* m = modelAt(pos);
  return m ? m->lookupOne(a, b) : nullptr;
}

const double* RepAwareErrorModel::lookupPair(int a1, int b1, int a2, int b2, int64_t pos) const {
  if (!inContext(pos)) return nullptr;
  const ErrorModel* m = modelAt(pos);
  return m ? m->lookupPair(a1, b1, a2, b2) : nullptr;
}

// The row v stays unchanged when there are no observations, pos is out of context or no model
// covers it.
void RepAwareErrorModel::applyObsOne(const std::vector<ObsOne>& obs, double* v, int64_t pos) const {
  if (obs.empty() || !inContext(pos)) return;
  if (const ErrorModel* m = modelAt(pos)) m->applyObsOne(obs, v);
}

void RepAwareErrorModel::applyObsPair(const std::vector<ObsPair>& obs, double* v, int64_t pos) const {
  if (obs.empty() || !inContext(pos)) return;
  if (const ErrorModel* m = modelAt(pos)) m->applyObsPair(obs, v);
}

void RepAwareErrorModel::applyObs(const std::vector<ObsOne>* one, const std::vector<ObsPair>* pair, double* v,
                                  int64_t pos) const {
  if (!inContext(pos)) return;
  if (const ErrorModel* m = modelAt(pos)) m->applyObs(one, pair, v);
}

// ---------------------------------------------------------------- ObsCollector

void ObsCollector::reset(int32_t contigIndex, int32_t L, const std::vector<int32_t>* positions) {
  contig = contigIndex;
  // Only the pointer is kept, so the positions must stay alive and unchanged until apply has run.
  refPos = positions;
  // Only the lists of the earlier call are emptied; their storage stays.
  if (haveOnes)
    for (int32_t j = 0; j < length && j < static_cast<int32_t>(ones.size()); ++j) ones[static_cast<size_t>(j)].clear();
  if (havePairs)
    for (int32_t j = 0; j < length && j < static_cast<int32_t>(pairs.size()); ++j)
      pairs[static_cast<size_t>(j)].clear();
  haveOnes = havePairs = false;
  // The new length is stored last because the loops above must run over the length of the earlier
  // call.
  length = L;
}

// With a counter, the observations go to its statistics and rows is ignored. Without one, each
// column's lists are applied to its row of d values. The lists are not emptied here; the next
// reset does that.
void ObsCollector::apply(const RepAwareErrorModel& rem, double* rows, LocusAlleleCount* counter) {
  const int d = rem.states();
  if (counter) {
    // Training-site statistics instead of likelihoods.
    const int32_t* positions = refPos ? refPos->data() : nullptr;
    // Four states mark base observations; any other number of states marks indel observations.
    if (positions && haveOnes) collectSingleObservations(counter, contig, length, positions, ones, d == 4, d);
    if (positions && havePairs) collectPairObservations(counter, contig, length, positions, pairs, d == 4, d);
    // The tally below indexes ones for every column, so the lists must exist even if only pairs,
    // or nothing, were collected. Setting haveOnes makes the next reset clear them again.
    if (!haveOnes) {
      if (ones.size() < static_cast<size_t>(length)) ones.resize(static_cast<size_t>(length));
      haveOnes = true;
    }
    // The duplex tally takes the lists only while it is enabled.
    if (!counter->duplex.enabled) return;
    // Keeps its storage between calls on the same thread. The lists are copied bytewise, which
    // needs bq_t to have the same size and layout as ObsOne.
    thread_local std::vector<std::vector<bq_t>> strand;
    strand.resize(static_cast<size_t>(length));
    for (int j = 0; j < length; ++j) {
      const std::vector<ObsOne>& list = ones[static_cast<size_t>(j)];
      strand[static_cast<size_t>(j)].resize(list.size());
      if (!list.empty()) memcpy(strand[static_cast<size_t>(j)].data(), list.data(), list.size() * sizeof(ObsOne));
    }
    counter->duplex.accumBQ(strand, d == 4);
    return;
  }
  if ((!haveOnes && !havePairs) || !rows) return;
  // The consensus index itself serves as the context position, so ctxStart and ctxEnd are in
  // consensus coordinates here.
  for (int f = 0; f < length; ++f) {
    if (!rem.inContext(f)) continue;
    const ErrorModel* m = rem.modelAt(f);
    if (!m) continue;
    m->applyObs(haveOnes ? &ones[static_cast<size_t>(f)] : nullptr, havePairs ? &pairs[static_cast<size_t>(f)] : nullptr,
                rows + static_cast<size_t>(f) * static_cast<size_t>(d));
  }
}

// The index is not checked and must be 0 to 2. Base collection uses 0 and indel collection uses 1,
// so one can run without disturbing the lists of the other. Using the same index twice on a thread
// shares one collector.
ObsCollector& threadCollector(int which) {
  thread_local ObsCollector collectors[3];
  return collectors[which];
}

// ---------------------------------------------------------------- position maps

namespace {

// The consensus CIGAR laid over the span: the consensus index of each span
// position, the reference position of each consensus index, and the
// consensus insertions and deletions by reference position.
struct PositionMaps {
  // Span positions the CIGAR does not reach keep index 0.
  std::vector<int32_t> spanIndex;
  // Stays -1 for consensus bases without a matched reference position, such as inserted or
  // soft-clipped ones.
  std::vector<int32_t> refPos;
  std::map<std::pair<int64_t, int32_t>, int32_t> insByKey;  // (r, n) -> c
  std::map<int64_t, int32_t> insAt;                         // r -> n
  std::map<int64_t, int32_t> delAt;                         // r -> n

  // Walks the CIGAR with r on the reference and c on the consensus. With start 100 and 5M2I3M,
  // positions 100 to 104 get indices 0 to 4, the insertion is stored under (105, 2) with index 5,
  // and position 105 gets index 7.
  void build(const std::vector<uint32_t>& cigar, int64_t start, int64_t end, int L) {
    const int64_t span = end > start ? end - start : 0;
    spanIndex.assign(static_cast<size_t>(span), 0);
    refPos.assign(static_cast<size_t>(L > 0 ? L : 0), -1);
    insByKey.clear();
    insAt.clear();
    delAt.clear();
    int64_t r = start;
    int64_t c = 0;
    auto setSpan = [&](int64_t pos, int64_t idx) {
      if (pos >= start && pos < end) spanIndex[static_cast<size_t>(pos - start)] = static_cast<int32_t>(idx);
    };
    for (uint32_t w : cigar) {
      const uint32_t op = bam_cigar_op(w);
      const int64_t n = bam_cigar_oplen(w);
      switch (op) {
        case BAM_CINS:
          insByKey[{r, static_cast<int32_t>(n)}] = static_cast<int32_t>(c);
          insAt[r] = static_cast<int32_t>(n);
          c += n;
          break;
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF:
          for (int64_t k = 0; k < n; ++k) {
            setSpan(r + k, c + k);
            if (c + k >= 0 && c + k < L) refPos[static_cast<size_t>(c + k)] = static_cast<int32_t>(r + k);
          }
          r += n;
          c += n;
          break;
        case BAM_CDEL:
        case BAM_CREF_SKIP:
          // All deleted positions share the index of the next consensus base. After a deletion at
          // the very end that index equals L, which is why callers compare it with L before using
          // it.
          for (int64_t k = 0; k < n; ++k) setSpan(r + k, c);
          if (op == BAM_CDEL) delAt[r] = static_cast<int32_t>(n);
          r += n;
          break;
        // Clipped bases take up reference positions here too, so a leading clip begins at start
        // and shifts the matches after it. refPos is not filled for them.
        case BAM_CSOFT_CLIP:
          for (int64_t k = 0; k < n; ++k) setSpan(r + k, c + k);
          r += n;
          c += n;
          break;
        default:
          break;
      }
    }
  }
  // There is no range check: r must lie in [start, end).
  int32_t indexAt(int64_t r, int64_t start) const { return spanIndex[static_cast<size_t>(r - start)]; }
};

// One read's entry at a consensus position: read offset (-1 none) and value.
struct Entry {
  // The offset, not the value, tells whether an entry exists, since value 0 is a real observation
  // of no indel. For bases the value holds code * 256 + quality; for indels it is the signed
  // length difference.
  int32_t off;
  int32_t val;
};

// Only the first two names are compared; the whole family is then treated as mates at indices 2k
// and 2k + 1. Reads must therefore be ordered with mates side by side.
bool overlapMode(const std::vector<Read*>& reads) {
  return modelSwitches().calcOverlap && reads.size() >= 2 && strcmp(reads[0]->name, reads[1]->name) == 0;
}

// A family laid out as one match over [start, end) whose reads are each one
// match inside it, with no position left out of the layout: every read
// base sits at consensus index (reference position - start).
bool plainFamily(const std::vector<Read*>& reads, int64_t start, int64_t end, int L,
                 const std::vector<uint8_t>& kinds, const std::vector<uint32_t>& cigar) {
  if (cigar.size() != 1 || bam_cigar_op(cigar[0]) != BAM_CMATCH || bam_cigar_oplen(cigar[0]) != static_cast<uint32_t>(L) ||
      L <= 0 || end - start != L || kinds.size() < static_cast<size_t>(L))
    return false;
  for (int i = 0; i < L; ++i)
    if (kinds[static_cast<size_t>(i)] == 2 || kinds[static_cast<size_t>(i)] == 3) return false;
  // These tests keep (pos - start) + k inside [0, L) for every base k of every read, which lets
  // the fast path in collectBaseErrors index its lists without a check.
  for (const Read* r : reads) {
    if (r->ncigar != 1 || !r->getBases() || !r->getQuals()) return false;
    const uint32_t c = r->cigar[0];
    if (bam_cigar_op(c) != BAM_CMATCH || bam_cigar_oplen(c) != static_cast<uint32_t>(r->len) || r->len <= 0 ||
        r->pos < start || static_cast<int64_t>(r->pos) + r->len > end || r->end != r->pos + r->len)
      return false;
  }
  return true;
}

// Slot 0 belongs to the base pass and slot 1 to the indel pass. The maps have to outlive the walk
// because the collector keeps a pointer to refPos.
thread_local PositionMaps t_maps[2];
// The first index is the pass, the second the mate; outside overlap mode only mate slot 0 is used.
thread_local std::vector<Entry> t_entries[2][2];

// Every column is overwritten, so nothing of the previous read in this slot can leak into the next
// one.
void resetEntries(std::vector<Entry>& v, int L) { v.assign(static_cast<size_t>(L > 0 ? L : 0), Entry{-1, 0}); }

// Read i's entries v into the L columns: each one alone (single(j, entry,
// read index)) outside overlap mode; in overlap mode, once the second mate
// (odd i) is laid out, both mates' entries of a column together (pair(j,
// first, second)) and a column only one mate reaches alone.
template <class Single, class Pair>
void applyEntries(bool overlap, size_t i, int L, const std::vector<Entry>& v, const std::vector<Entry>* vec,
                  Single&& single, Pair&& pair) {
  if (!overlap) {
    for (int j = 0; j < L; ++j)
      if (v[static_cast<size_t>(j)].off >= 0) single(j, v[static_cast<size_t>(j)], i);
  } else if (i & 1) {
    const std::vector<Entry>& A = vec[0];
    const std::vector<Entry>& B = vec[1];
    for (int j = 0; j < L; ++j) {
      const Entry& ea = A[static_cast<size_t>(j)];
      const Entry& eb = B[static_cast<size_t>(j)];
      if (ea.off >= 0 && eb.off >= 0) {
        pair(j, ea, eb);
      } else if (ea.off >= 0) {
        // The entry belongs to the earlier mate, so its index is passed on; with i the per-read
        // likelihoods of the wrong read would be used.
        single(j, ea, i - 1);
      } else if (eb.off >= 0) {
        single(j, eb, i);
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- substitutions

void collectBaseErrors(const RepAwareErrorModel& rem, int minBaseQual, const std::vector<Read*>& reads,
                       const double* const* perRead, const ClipList& clips, int64_t start, int64_t end, int L,
                       const std::vector<uint8_t>& kinds, const std::vector<uint32_t>& cigar, double* rows,
                       int32_t* counts, LocusAlleleCount* counter, bool skipClips) {
  if (reads.empty()) return;
  PositionMaps& maps = t_maps[0];
  const bool overlap = overlapMode(reads);
  ObsCollector& col = threadCollector(0);
  // Per-read likelihoods, clipped bases and mate pairs each need the general walk, so the shortcut
  // is taken only without them.
  if (!perRead && skipClips && !overlap && plainFamily(reads, start, end, L, kinds, cigar)) {
    // Each read's bases go to their consensus positions in read order, as
    // the walk below would add them, without the position maps and the
    // per-read entry vectors.
    maps.refPos.resize(static_cast<size_t>(L));
    for (int c = 0; c < L; ++c) maps.refPos[static_cast<size_t>(c)] = static_cast<int32_t>(start + c);
    col.reset(reads[0]->tid, L, &maps.refPos);
    // The lists are made at the first usable base, as add makes them; the
    // loop keeps its bounds in locals (the list stores are byte stores).
    std::vector<ObsOne>* lists = nullptr;
    const int minQual = minBaseQual;
    for (const Read* read : reads) {
      const uint8_t* b = read->getBases();
      const uint8_t* q = read->getQuals();
      const int j0 = static_cast<int>(read->pos - start);
      const int n = read->len;
      for (int k = 0; k < n; ++k) {
        const int code = acgtCode(b[k]);
        const uint8_t qual = q[k];
        if (code < 0 || qual < minQual) continue;
        // If no base is usable, haveOnes stays false and apply finds nothing to add to the rows.
        if (!lists) {
          if (!col.haveOnes) {
            if (col.ones.size() < static_cast<size_t>(L)) col.ones.resize(static_cast<size_t>(L));
            col.haveOnes = true;
          }
          for (int c = 0; c < L; ++c)
            if (col.ones[static_cast<size_t>(c)].capacity() == 0) col.ones[static_cast<size_t>(c)].reserve(16);
          lists = col.ones.data();
        }
        // With start 100 and a read at 103, base 2 goes to column 5. The checks of plainFamily
        // keep this index below L.
        lists[j0 + k].push_back(ObsOne{static_cast<int8_t>(code), qual});
        if (counts) ++counts[(j0 + k) * 4 + code];
      }
    }
    col.apply(rem, rows, counter);
    return;
  }
  maps.build(cigar, start, end, L);
  std::vector<Entry>* vec = t_entries[0];
  col.reset(reads[0]->tid, L, &maps.refPos);

  // recordAt captures these by reference, so they must be set to the current read before its clips
  // are laid out.
  const uint8_t* bases = nullptr;
  const uint8_t* quals = nullptr;
  auto recordAt = [&](std::vector<Entry>& v, int64_t r, int32_t off) {
    if (r < start || r >= end) return false;
    const int32_t idx = maps.indexAt(r, start);
    if (idx >= L) return false;
    const int code = acgtCode(bases[off]);
    if (code < 0) return false;
    // Base code and quality share one integer: code 2 with quality 30 gives 542, and 542 >> 8 and
    // 542 & 255 give them back.
    v[static_cast<size_t>(idx)] = Entry{off, code * 256 + quals[off]};
    return true;
  };
  // One entry of one read (Algorithm step "one vector").
  auto applySingle = [&](int j, const Entry& e, size_t readIdx) {
    const int base = e.val >> 8, qual = e.val & 255;
    // Per-read likelihoods hold four values for each read offset and go straight into the row,
    // without the collector and without the quality limit. Otherwise the base is left to the
    // model, and a base below the limit is not counted either.
    if (perRead) {
      if (counts) ++counts[j * 4 + base];
      if (rows) {
        const double* lik = perRead[readIdx] + static_cast<size_t>(e.off) * 4;
        for (int s = 0; s < 4; ++s) rows[j * 4 + s] *= lik[s];
      }
    } else if (qual >= minBaseQual) {
      col.add(j, base, qual);
      if (counts) ++counts[j * 4 + base];
    }
  };

  for (size_t i = 0; i < reads.size(); ++i) {
    const Read& read = *reads[i];
    bases = read.getBases();
    quals = read.getQuals();
    // In overlap mode the first mate waits in slot 0 until the second fills slot 1. Otherwise slot
    // 0 is applied after each read, before the next read resets it.
    std::vector<Entry>& v = vec[overlap ? (i & 1) : 0];
    resetEntries(v, L);
    Read::Alignment a;
    read.beginAlignment(a, read.getAlignmentStart(), static_cast<Locus>(end > 0 ? end : 0), Read::SNP | Read::INS);
    while (read.nextAlignment(a)) {
      if (a.type == Read::INS) {
        const int32_t n = a.eoff - a.soff;
        // Inserted bases are comparable only if the consensus has an insertion of the same length
        // at the same position. Against a consensus 2I at 105, a read with 2I there fills both
        // columns and a read with 1I fills neither.
        auto it = maps.insByKey.find({static_cast<int64_t>(a.sloc), n});
        if (it == maps.insByKey.end()) continue;
        for (int32_t k = 0; k < n; ++k) {
          const int64_t c = static_cast<int64_t>(it->second) + k;
          if (c >= L) break;
          const int code = acgtCode(bases[a.soff + k]);
          if (code >= 0) v[static_cast<size_t>(c)] = Entry{a.soff + k, code * 256 + quals[a.soff + k]};
        }
      } else {
        // The segment's positions inside [start, end), without a range
        // check per position.
        const int64_t from = std::max<int64_t>(a.sloc, start);
        const int64_t to = std::min<int64_t>(a.eloc, end);
        const uint8_t* kind = kinds.data();
        const int32_t* index = maps.spanIndex.data();
        for (int64_t r = from; r < to; ++r) {
          const size_t at = static_cast<size_t>(r - start);
          // kinds is indexed by span position, not by consensus column. Kinds 2 and 3 take no part
          // in the base comparison.
          if (kind[at] == 2 || kind[at] == 3) continue;
          const int32_t idx = index[at];
          if (idx >= L) continue;
          const int32_t off = a.soff + static_cast<int32_t>(r - a.sloc);
          const int code = acgtCode(bases[off]);
          if (code < 0) continue;
          // Where several span positions share one column, as in a consensus deletion, the last
          // one walked replaces the earlier ones.
          v[static_cast<size_t>(idx)] = Entry{off, code * 256 + quals[off]};
        }
      }
    }
    // Reads beyond the end of clips are treated as having no clips.
    if (!skipClips && i < clips.size()) {
      const int cl = clips[i].first, cr = clips[i].second;
      const int64_t as = read.getAlignmentStart(), ae = read.getAlignmentEnd();
      for (int k = 0; k < cl; ++k) {
        // The left clip is laid out directly before the aligned part: with alignment start 100 and
        // cl 3, offsets 0 to 2 go to 97 to 99. Only positions of kind 4 accept clipped bases.
        const int64_t r = as - cl + k;
        if (r >= start && r < end && kinds[static_cast<size_t>(r - start)] == 4) recordAt(v, r, k);
      }
      for (int k = 0; k < cr; ++k) {
        // The right clip continues from the alignment end: with length 50, cr 4 and end 150,
        // offsets 46 to 49 go to 150 to 153.
        const int64_t r = ae + k;
        if (r >= start && r < end && kinds[static_cast<size_t>(r - start)] == 4)
          recordAt(v, r, read.getLength() - cr + k);
      }
    }
    applyEntries(overlap, i, L, v, vec, applySingle, [&](int j, const Entry& ea, const Entry& eb) {
      // A column covered by both mates becomes one joint observation for the model, yet adds two
      // to counts, one for each base.
      col.addPair(j, ea.val >> 8, ea.val & 255, eb.val >> 8, eb.val & 255);
      if (counts) {
        ++counts[j * 4 + (ea.val >> 8)];
        ++counts[j * 4 + (eb.val >> 8)];
      }
    });
  }
  col.apply(rem, rows, counter);
}

// ---------------------------------------------------------------- indels

void printIndelObservations(FILE* out, const Read& read, const std::vector<std::pair<int32_t, int32_t>>& entries) {
  std::string text = std::string(read.name) + " " + read.getCigarString() + "\n";
  for (size_t j = 0; j < entries.size(); ++j) {
    const int32_t len = entries[j].second;
    if (entries[j].first < 0 || len == 0) continue;
    // Indents the run to its column by repeating the marks before it: length 2 in the third column
    // prints as --II when both earlier columns have entries. The last line shows the marks of all
    // columns.
    for (size_t k = 0; k < j; ++k) text += entries[k].first < 0 ? '#' : '-';
    text.append(static_cast<size_t>(len < 0 ? -len : len), len > 0 ? 'I' : 'D');
    text += '\n';
  }
  for (const auto& e : entries) text += e.first < 0 ? '#' : '-';
  text += '\n';
  fputs(text.c_str(), out);
}

// Records for each column how much longer or shorter a read is than the consensus there: 0 for
// agreement, positive for extra bases, negative for missing ones. Column j uses row j + 1 of rows
// and counts, so both need L + 1 rows of dim values, and row 0 is left alone.
void collectIndelErrors(const RepAwareErrorModel& rem, const std::vector<Read*>& reads, const double* const* perRead,
                        const ClipList& clips, int64_t start, int64_t end, int L, const std::vector<uint8_t>& kinds,
                        const std::vector<uint32_t>& cigar, double* rows, int32_t* counts, LocusAlleleCount* counter,
                        IndelHistogram* const* hist, bool skipEnds) {
  if (reads.empty() || (reads[0]->flag & BAM_FUNMAP)) return;
  const int dim = rem.states();
  // This model only supplies the longest length for the state numbering; scoring still picks its
  // model by position. If it is not an IndelErrorModel, the length follows from the number of
  // states.
  const ErrorModel* countModel = rem.em ? rem.em : rem.rep_em.empty() ? nullptr : rem.rep_em.begin()->second;
  const IndelErrorModel* indel = dynamic_cast<const IndelErrorModel*>(countModel);
  const int maxLen = indel ? indel->maxLen : (dim - 2) / 2;
  // State maxLen means no indel, with insertions above and deletions below it. For dim 12 the
  // fallback gives maxLen 5, so +3 becomes state 8, -2 becomes 3, and +9 is held at 11.
  auto clampState = [&](int64_t s) { return static_cast<int>(s < 0 ? 0 : s >= dim ? dim - 1 : s); };

  PositionMaps& maps = t_maps[1];
  maps.build(cigar, start, end, L);
  const bool overlap = overlapMode(reads);
  std::vector<Entry>* vec = t_entries[1];
  ObsCollector& col = threadCollector(1);
  col.reset(reads[0]->tid, L, &maps.refPos);
  const bool reverseFamily = (reads[0]->flag & BAM_FREVERSE) != 0;
  // The comparison of read ends near the bottom of the read loop applies only to families whose
  // first read is on the reverse strand.
  const bool ends = !skipEnds && !modelSwitches().skipCoordEnd && reverseFamily;
  IndelHistogram* ins = hist ? hist[0] : nullptr;
  IndelHistogram* del = hist ? hist[1] : nullptr;
  IndelHistogram* repIns = hist ? hist[2] : nullptr;
  IndelHistogram* repDel = hist ? hist[3] : nullptr;
  auto valid = [&](int64_t c) { return c >= 0 && c < L; };
  auto inSpan = [&](int64_t r) { return r >= start && r < end; };
  // Lengths are tallied by absolute value, at full size rather than narrowed. An indel near a
  // repeat is added to both the general and the repeat histogram.
  auto histogram = [&](int j, int32_t x) {
    if (x == 0) return;
    const int32_t m = x < 0 ? -x : x;
    if (x > 0 && ins) ++(*ins)[m];
    if (x < 0 && del) ++(*del)[m];
    if (rem.getRepCategory(j)) {
      if (x > 0 && repIns) ++(*repIns)[m];
      if (x < 0 && repDel) ++(*repDel)[m];
    }
  };
  // Lengths beyond the record's range keep their sign at its limit.
  auto narrow = [](int32_t x) { return x > 127 ? 127 : x < -128 ? -128 : x; };
  auto applySingle = [&](int j, const Entry& e, size_t readIdx) {
    const int32_t x = e.val;
    // An agreement with per-read likelihoods is scored from them in the else branch. Every nonzero
    // length goes through the model, even when perRead is given.
    if (!perRead || x != 0) {
      const int s = (x > 0) - (x < 0), m = x < 0 ? -x : x;
      // An observation the model cannot score is left out of counts and histograms. With a counter
      // its sign alone is still recorded, so the statistics do not lose it.
      if (!rem.lookupOne(s, m, j)) {
        if (counter) col.add(j, s, 0);
        return;
      }
      col.add(j, narrow(x), 0);
      if (counts) ++counts[(j + 1) * dim + clampState(static_cast<int64_t>(maxLen) + s * m)];
      histogram(j, x);
    } else {
      if (rows) {
        const double* lik = perRead[readIdx] + static_cast<size_t>(e.off) * static_cast<size_t>(dim);
        for (int s = 0; s < dim; ++s) rows[(j + 1) * dim + s] *= lik[s];
      }
      if (counts) ++counts[(j + 1) * dim + clampState(maxLen)];
    }
  };
  std::vector<std::pair<int32_t, int32_t>> debugEntries;

  for (size_t i = 0; i < reads.size(); ++i) {
    const Read& read = *reads[i];
    std::vector<Entry>& v = vec[overlap ? (i & 1) : 0];
    resetEntries(v, L);
    auto entry = [&](int64_t c) -> Entry& { return v[static_cast<size_t>(c)]; };
    // Remembers where the read's latest insertion sits. The match that follows starts at the same
    // position and must not overwrite the insertion's entry or add to it.
    int64_t lastIns = -1;
    Read::Alignment a;
    read.beginAlignment(a, read.getAlignmentStart(), static_cast<Locus>(end > 0 ? end : 0),
                        Read::SNP | Read::INS | Read::DEL);
    while (read.nextAlignment(a)) {
      if (a.type == Read::SNP) {
        for (int64_t r = a.sloc; r < static_cast<int64_t>(a.eloc); ++r) {
          if (!inSpan(r)) continue;
          const int64_t c = maps.indexAt(r, start);
          const int32_t p = a.soff + static_cast<int32_t>(r - a.sloc);
          auto insIt = maps.insAt.find(r);
          auto delIt = maps.delAt.find(r);
          if (counter || r == lastIns) {
            if (valid(c) && entry(c).off < 0) entry(c) = Entry{p, 0};
          } else if (insIt != maps.insAt.end()) {
            // The consensus has an insertion here that the read lacks. The loss is put on the
            // first inserted column: with 2I at 105 and position 105 at index 7, column 5 gets -2.
            const int64_t n = insIt->second;
            if (valid(c - n)) entry(c - n) = Entry{p, static_cast<int32_t>(-n)};
          } else if (delIt != maps.delAt.end()) {
            if (valid(c)) {
              // The read has bases that the consensus deletes, so they count as an insertion. With
              // the loop's own step, r then moves past the deletion and the next base, which
              // shares this column: for 2 deleted at 105 the walk goes on at 108.
              entry(c) = Entry{p, delIt->second};
              r += delIt->second;
            }
          } else if (valid(c) && kinds[static_cast<size_t>(r - start)] == 0) {
            if (entry(c).off < 0)
              entry(c) = Entry{p, 0};
            else
              entry(c).val += 1;
          }
        }
      } else if (a.type == Read::INS) {
        const int64_t r = a.sloc;
        int32_t n = a.eoff - a.soff;
        const int32_t o = a.soff;
        lastIns = r;
        auto insIt = maps.insAt.find(r);
        if (counter) {
          // For training statistics the read's own indel is recorded as it is, without comparing
          // it with the consensus indels.
          if (inSpan(r) && valid(maps.indexAt(r, start))) entry(maps.indexAt(r, start)) = Entry{o, n};
        } else if (insIt != maps.insAt.end()) {
          const int32_t m = insIt->second;
          if (start < r && r - start - 1 < L && inSpan(r - 1)) {
            // The index after that of r - 1 is the first inserted consensus column, whereas the
            // index of r already lies behind the insertion.
            const int64_t j0 = static_cast<int64_t>(maps.indexAt(r - 1, start)) + 1;
            if (j0 < L) {
              const int32_t common = m < n ? m : n;
              for (int32_t k = 0; k < common; ++k)
                if (valid(j0 + k)) entry(j0 + k) = Entry{o + k, 0};
              // The shared part agrees and only the difference counts. With j0 5, consensus 2 and
              // read 3, columns 5 and 6 get 0 and column 7 gets +1; with consensus 3 and read 1,
              // column 5 gets 0 and column 6 gets -2.
              if (n != m && valid(j0 + common)) entry(j0 + common) = Entry{o + common, n - m};
            }
          }
        } else if (inSpan(r)) {
          auto delIt = maps.delAt.find(r);
          // Bases the consensus deletes at this place add to the read's surplus: an insertion of 1
          // against a deletion of 2 gives +3.
          if (delIt != maps.delAt.end()) n += delIt->second;
          const int64_t c = maps.indexAt(r, start);
          if (valid(c)) {
            if (entry(c).off < 0)
              entry(c) = Entry{o, n};
            else
              entry(c).val += n;
          }
        }
      } else if (a.type == Read::DEL) {
        const int64_t r = a.sloc;
        const int32_t n = static_cast<int32_t>(a.eloc - a.sloc);
        if (!inSpan(r)) continue;
        const int64_t c = maps.indexAt(r, start);
        if (!valid(c)) continue;
        auto insIt = maps.insAt.find(r);
        auto delIt = maps.delAt.find(r);
        if (counter) {
          entry(c) = Entry{a.soff, -n};
        } else if (insIt != maps.insAt.end()) {
          // The read lacks both the consensus insertion and the bases it deletes itself, so the
          // two lengths add up.
          entry(c) = Entry{a.soff, -n - insIt->second};
        } else if (delIt != maps.delAt.end()) {
          // Equal deletions leave no entry here. Otherwise the difference counts: a consensus
          // deletion of 3 and a read deletion of 1 leave the read 2 bases longer.
          if (delIt->second != n) entry(c) = Entry{a.soff, delIt->second - n};
        } else if (entry(c).off >= 0) {
          entry(c).val -= n;
        } else {
          entry(c) = Entry{a.soff, -n};
        }
      }
    }
    if (ends) {
      const int lead = i < clips.size() ? clips[i].first : 0, trail = i < clips.size() ? clips[i].second : 0;
      const int64_t ae = read.getAlignmentEnd(), as = read.getAlignmentStart();
      // The distance from the span end to the read end, trailing clip included: positive if the
      // read runs past the span, negative if it stops short.
      const int64_t x = ae + trail - end;
      if (x != 0) {
        int64_t p = ae - as - 1 + trail + lead;
        int64_t idx;
        if (x < 0) {
          p -= -x;
          // A read ending 3 short of a span with L 100 puts -3 at column 96; one running past the
          // end uses the last column. Either way an earlier entry in that column is replaced.
          idx = L - (-x) - 1;
        } else {
          idx = L - 1;
        }
        // The offset matters only for being non-negative here, because a nonzero length does not
        // read the per-read table.
        if (valid(idx)) entry(idx) = Entry{static_cast<int32_t>(p), static_cast<int32_t>(x)};
      }
    }
    if (modelSwitches().debugBibd) {
      debugEntries.clear();
      for (const Entry& e : v) debugEntries.emplace_back(e.off, e.val);
      printIndelObservations(stderr, read, debugEntries);
    }
    applyEntries(overlap, i, L, v, vec, applySingle, [&](int j, const Entry& ea, const Entry& eb) {
      const int32_t xa = ea.val, xb = eb.val;
      const int sa = (xa > 0) - (xa < 0), sb = (xb > 0) - (xb < 0);
      const int ma = xa < 0 ? -xa : xa, mb = xb < 0 ? -xb : xb;
      // The pair is scored or dropped as a whole: if the model has no value for the combination,
      // neither mate enters counts or histograms.
      if (!rem.lookupPair(sa, ma, sb, mb, j)) {
        if (counter) col.addPair(j, sa, 0, sb, 0);
        return;
      }
      col.addPair(j, narrow(xa), 0, narrow(xb), 0);
      if (counts) {
        ++counts[(j + 1) * dim + clampState(static_cast<int64_t>(maxLen) + sa * ma)];
        ++counts[(j + 1) * dim + clampState(static_cast<int64_t>(maxLen) + sb * mb)];
      }
      histogram(j, xa);
      histogram(j, xb);
    });
  }
  // The collector counts rows from column 0, so it gets the address of row 1, in line with the j +
  // 1 used above.
  col.apply(rem, rows ? rows + dim : nullptr, counter);
}

// ---------------------------------------------------------------- reads sharing one alignment

namespace {
// The largest table of the read-by-read gathering (columns times reads);
// larger sets are gathered column by column.
constexpr size_t kColumnCells = size_t{1} << 20;
}  // namespace

// Takes the read offset directly as the column, which holds only if all reads start at the same
// place with the same alignment. The first read sets L; longer reads are cut to it and shorter
// ones simply add nothing to the later columns.
void collectAlignedBaseErrors(const RepAwareErrorModel& rem, int minBaseQual, const std::vector<Read*>& reads,
                              double* rows, int32_t* counts) {
  if (reads.empty()) return;
  const int L = reads[0]->getLength();
  const int d = rem.states();
  struct Source {
    const uint8_t* bases;
    const uint8_t* quals;
    int n;
  };
  thread_local std::vector<Source> sources;
  thread_local std::vector<ObsOne> list;
  sources.clear();
  for (const Read* read : reads)
    sources.push_back(Source{read->getBases(), read->getQuals(), read->getLength() < L ? read->getLength() : L});
  const size_t N = sources.size();
  // Without a repeat mask every position takes the ordinary model.
  const bool oneModel = rem.rep_mask == nullptr;
  if (oneModel && L > 0 && static_cast<size_t>(L) * N <= kColumnCells) {
    // Read by read into a table of L columns of N cells (each column's
    // observations in the reads' order), then the model over the columns
    // in context, in one call.
    thread_local std::vector<ObsOne> cells;
    thread_local std::vector<uint32_t> filled;
    // The table only grows, so old cells may remain in it. The fill counts, reset on each call,
    // tell how many cells of a column are current.
    if (cells.size() < static_cast<size_t>(L) * N) cells.resize(static_cast<size_t>(L) * N);
    filled.assign(static_cast<size_t>(L), 0);
    ObsOne* table = cells.data();
    uint32_t* fill = filled.data();
    const int minQual = minBaseQual;
    for (const Source& s : sources) {
      const uint8_t* bases = s.bases;
      const uint8_t* quals = s.quals;
      const int len = s.n;
      for (int i = 0; i < len; ++i) {
        const int code = acgtCode(bases[i]);
        const uint8_t q = quals[i];
        if (code < 0 || q < minQual) continue;
        // Column i starts at cell i * N and has room for one entry from each read. With three
        // reads, column 2 fills cells 6 to 8.
        table[static_cast<size_t>(i) * N + fill[i]++] = ObsOne{static_cast<int8_t>(code), q};
        if (counts) ++counts[i * 4 + code];
      }
    }
    // counts is complete by now, so a call without rows or without a model still delivers it.
    if (!rows || !rem.em) return;
    // Cuts the context to the columns that exist; table, fill and rows are all advanced by the
    // same lo so that they stay in step.
    const int64_t lo = std::max<int64_t>(0, rem.ctxStart), hi = std::min<int64_t>(L, rem.ctxEnd);
    if (lo >= hi) return;
    rem.em->applyObsOneColumns(table + static_cast<size_t>(lo) * N, N, fill + lo, static_cast<int>(hi - lo),
                               rows + static_cast<size_t>(lo) * d, static_cast<size_t>(d), list);
    return;
  }
  // Column by column: each column's list takes the reads in their order
  // and is applied at once (rows are independent, and an empty list
  // changes no row), so no list outlives its column.
  for (int i = 0; i < L; ++i) {
    // The list is written in place (at most one entry per read) and cut to
    // its entries before it is applied.
    list.resize(N);
    ObsOne* out = list.data();
    size_t k = 0;
    for (const Source& s : sources) {
      if (i >= s.n) continue;
      const int code = acgtCode(s.bases[i]);
      if (code < 0 || s.quals[i] < minBaseQual) continue;
      out[k++] = ObsOne{static_cast<int8_t>(code), s.quals[i]};
      if (counts) ++counts[i * 4 + code];
    }
    // The context limits only the likelihoods: counts above also include columns outside it, as in
    // the table path.
    if (!rows || k == 0 || !rem.inContext(i)) continue;
    list.resize(k);
    // Singles alone: applyObs of them is applyObsOne.
    if (const ErrorModel* m = oneModel ? rem.em : rem.modelAt(i))
      m->applyObsOne(list, rows + static_cast<size_t>(i) * d);
  }
}

}  // namespace UMI_MODEL
