// The region-calling core of the haplotype callers: haplotype events become
// candidate alleles, reads are scored against the haplotypes by pair-HMM and
// realigned to their best haplotype, each position is genotyped and written,
// gVCF reference blocks fill the rest of the piece, heterozygous calls may
// be phased, and the haplotypes and reads go to the haplotype BAM.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <string_view>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/phaser/Phaser.h"
#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/vcall/videdirozu/RegionCaller.h"
#include "base/coop.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "readdata/bam.h"

namespace {

// Both markers are NaN and differ only in the sign bit, so std::isnan catches either one, while
// telling them apart takes std::signbit through the two helpers below. An == comparison with
// either constant is false.
const double kExcluded = -std::numeric_limits<double>::quiet_NaN();  // left out of genotyping
const double kUnscored = std::numeric_limits<double>::quiet_NaN();   // poorly modeled / does not reach
const double kMinusInf = -std::numeric_limits<double>::infinity();
const double kLog10Of2 = std::log10(2.0);

inline bool isExcluded(double v) { return std::isnan(v) && std::signbit(v); }
inline bool isUnscored(double v) { return std::isnan(v) && !std::signbit(v); }

// An empty range passes, so an event with no bases on one side is not rejected for that.
// Lower-case letters and N fail.
bool isUpperACGT(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
  return true;
}

// log10(10^a + 10^b).
inline double log10Sum(double a, double b) {
  // The larger term is factored out, which keeps the exponent at or below zero so that pow cannot
  // overflow. With a = b = -3 the result is -3 + log10(2), about -2.699.
  if (a < b) std::swap(a, b);
  // After the swap both terms are minus infinity here, and b - a would be NaN.
  if (a == kMinusInf) return kMinusInf;
  return a + std::log10(1 + std::pow(10.0, b - a));
}

// Scores the clips [first, last), charging the time to the "pairhmm" counter. The counter is a
// function static, so it is looked up once, and its initialisation is thread-safe when several
// pool jobs arrive together.
void timedLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<Allele>& haps,
                      double* M, unsigned first, unsigned last, int debug) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("pairhmm");
  ResourceProfiler::Timer timer(counter);
  PairHMM::computeLikelihoods(hmm, clips, haps, M, first, last, debug);
}

}  // namespace

void RegionCaller::runTasks(thread_coop* pool, std::vector<std::function<void()>>& jobs) { run_each(pool, jobs); }

// Splits the R rows of the likelihood matrix into row ranges of about chunk cells each. An empty
// plan tells scoreRegion to score everything in one call. With R = 1000, H = 8 and chunk = 2000,
// each range gets 250 rows and the plan has four ranges.
void RegionCaller::chunkPlan(size_t R, size_t H, int32_t chunk, bool pool,
                             std::vector<std::pair<unsigned, unsigned>>& out) {
  out.clear();
  const int32_t cells = int32_t(uint32_t(uint64_t(R) * H));  // the matrix size as a 32-bit value
  // H == 0 has to leave here because the next line divides by it.
  if (!pool || H == 0 || !(chunk > 0 && chunk < cells)) return;
  // Rounding up keeps the step at one row or more even when H exceeds chunk; a step of zero would
  // make the loop below endless.
  const size_t per = size_t((int64_t(chunk) + int64_t(H) - 1) / int64_t(H));
  for (size_t a = 0; a < R; a += per) out.emplace_back(unsigned(a), unsigned(std::min(R, a + per)));
}

// Marks which alleles survive a limit of maxAlt alternates. Index 0 is the reference and stays
// kept whatever its sum. With sums {0, -5, -9, -5, -7} and maxAlt = 2 the threshold is -5, and the
// reference and alleles 1 and 3 are kept.
void RegionCaller::selectAlternates(const std::vector<double>& sums, int maxAlt, std::vector<char>& keep) {
  const size_t A = sums.size();
  keep.assign(A, 1);
  if (maxAlt <= 0 || A <= size_t(maxAlt) + 1) return;
  std::vector<double> sorted(sums);
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  const double thr = sorted[size_t(maxAlt)];
  // Counts the places left for alleles that tie with the threshold: maxAlt + 1 less the sums
  // strictly above it. The loop below hands them out in index order, so among equal sums the
  // earlier allele wins.
  int64_t e = int64_t(maxAlt) + 1;
  for (double s : sums)
    if (s > thr) --e;
  for (size_t a = 1; a < A; ++a) {
    if (sums[a] > thr) continue;
    if (sums[a] == thr && e > 0) {
      --e;
      continue;
    }
    keep[a] = 0;
  }
}

// Higher means simpler: one point for the reference, less one for each CIGAR operation after the
// first. A reference with a single operation scores 1, another haplotype with three operations
// scores -2. An empty CIGAR counts like a single operation.
int RegionCaller::simplicity(const Haplotype& h) {
  const int isRef = h.isRef ? 1 : 0;
  if (h.cigar.empty()) return isRef;
  return isRef + 1 - int(h.cigar.size());
}

// Picks the haplotype for the somatic rule: the best score, unless a simpler haplotype lies within
// 0.2 of it. With row {-10.1, -10.0, -10.05} and simplicity {1, 0, -2}, index 1 scores best, but
// index 0 is within 0.2 and simpler, so 0 is returned. The row must hold at least one value and no
// NaN.
size_t RegionCaller::somaticChoice(const double* row, size_t H, const std::vector<int>& simp) {
  size_t best = 0;
  int64_t second = -1;
  for (size_t j = 1; j < H; ++j) {
    // The 0.0001 tolerance lets the earlier index keep its place when two scores are equal up to
    // rounding noise.
    if (row[j] > row[best] + 0.0001) {
      second = int64_t(best);
      best = j;
    } else if (second < 0 || row[j] > row[size_t(second)] + 0.0001) {
      second = int64_t(j);
    }
  }
  size_t choice = best;
  // Candidates are measured against the best score, not against the current choice, so successive
  // replacements cannot drift further than 0.2 from the best.
  if (second >= 0 && row[size_t(second)] > row[best] - 0.2)
    for (size_t k = 0; k < H; ++k)
      if (k != choice && row[k] >= row[best] - 0.2 && simp[k] > simp[choice]) choice = k;
  return choice;
}

// Drops a leading deletion and puts hard clips where the read was trimmed. The return value is the
// length of the dropped deletion, which the caller adds to the start position. With 2D50M, soff =
// 5, eoff = 55 and a read of 60 bases the CIGAR becomes 5H50M5H and 2 is returned. The deletion is
// handled first because after the insertion operation 0 would be the clip.
int RegionCaller::finishSomaticCigar(Cigar& cigar, int soff, int eoff, int readLength) {
  int shift = 0;
  if (!cigar.empty() && cigar.op(0) == BAM_CDEL) {
    shift = int(cigar.len(0));
    cigar.erase(cigar.begin());
  }
  if (soff > 0) cigar.insert(cigar.begin(), Cigar::encode(uint32_t(soff), BAM_CHARD_CLIP));
  if (eoff < readLength) cigar.add(BAM_CHARD_CLIP, uint32_t(readLength - eoff));
  return shift;
}

// Shortcut for reads that occur unchanged in the haplotype: returns the offset of the last
// occurrence, or -1 when the full aligner has to decide. For ACGT in ACGTACGT the answer is 4.
int RegionCaller::exactPlacement(const char* hap, int hapLen, const char* bases, int len,
                                 const SMITHWATERMAN::Parameters& params) {
  // Every other path of the overhang-clipping alignment loses a match to a
  // mismatch, a gap or an overhang, so the full-match score of an exact
  // occurrence is the unique best of its end cell, and among several exact
  // occurrences the aligner's end search keeps the last.
  if (params.w_matrix || params.alphabet_index || params.w_match <= 0 || params.w_mismatch >= params.w_match ||
      params.w_open >= 0 || params.w_extend > 0)
    return -1;
  if (len <= 0 || len > hapLen) return -1;
  // Outside these bytes the aligner's symbol is not the byte itself.
  for (int i = 0; i < len; ++i) {
    const char b = bases[i];
    if (b != 'A' && b != 'C' && b != 'G' && b != 'T' && b != 'N') return -1;
  }
  const std::string_view h(hap, size_t(hapLen));
  const size_t at = h.rfind(std::string_view(bases, size_t(len)));
  return at == std::string_view::npos ? -1 : int(at);
}

// Realigns clips [first, last) and points each realigned clip's read at a new RealignedRead held
// by owned, so owned must live as long as the clips are used. Row i of M has to belong to
// clips[i]. A clip that is skipped keeps its old read pointer, which is how writeHapBam recognises
// it. Pool jobs may share the clips vector because their ranges do not overlap, but each needs its
// own owned vector.
void RegionCaller::realignReadChunk(const std::vector<const Haplotype*>& haps, const std::vector<double>& M,
                                    const Haplotype* ref, std::vector<ReadClip>& clips, unsigned first,
                                    unsigned last, int debug, std::vector<std::unique_ptr<RealignedRead>>& owned,
                                    double margin, int rule) {
  static const SMITHWATERMAN::Parameters kGermline(200, -150, -260, -11);
  static const SMITHWATERMAN::Parameters kSomatic(10, -15, -30, -5);
  const bool somatic = rule == kRealignSomatic;
  const SMITHWATERMAN::Parameters& params = somatic ? kSomatic : kGermline;
  const size_t H = haps.size();
  if (H == 0) return;
  std::vector<int> simp;
  if (somatic)
    for (const Haplotype* h : haps) simp.push_back(simplicity(*h));
  SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::CLIP_OVERHANGS);
  Cigar swCigar, cigar1, cigar2;
  std::vector<char> buf;
  for (unsigned i = first; i < last; ++i) {
    const double* row = &M[size_t(i) * H];
    // Either NaN marker in column 0 stands for the whole row, so the choosers below are not given
    // marked rows.
    if (std::isnan(row[0])) continue;
    size_t best = 0;
    if (somatic) {
      best = somaticChoice(row, H, simp);
    } else {
      const int found = bestHaplotype(row, H, margin);
      if (found < 0) continue;
      best = size_t(found);
    }
    ReadClip& c = clips[i];
    const int len = c.eoff - c.soff;
    if (len <= 0) continue;
    const char* bases = reinterpret_cast<const char*>(c.read->getBases()) + c.soff;
    const Haplotype* hap = haps[best];
    swCigar.clear();
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&swCigar);
    const int exact = exactPlacement(hap->bases, int(hap->length), bases, len, params);
    if (exact >= 0) {
      // Fills in the result for an ungapped full-length match at this offset, so both branches
      // continue alike.
      res.offset = exact;
      swCigar.add(BAM_CMATCH, uint32_t(len));
    } else {
      sw.align(res, hap->bases, int(hap->length), bases, len, params);
    }
    if (res.offset < 0) continue;
    if (debug & 16) ASM_CHECK(swCigar.getReadLength() == len);
    cigar1.clear();
    // The read was aligned to the haplotype, and the haplotype's own CIGAR relates it to the
    // reference. Composing the two gives the read's CIGAR against the reference and an offset
    // counted from the haplotype's start, hence the addition of hap->loc.start below.
    const int refOff = CigarUtils::projectCigar(swCigar, hap->cigar, res.offset, cigar1);
    if (debug & 16) ASM_CHECK(cigar1.getReadLength() == len);
    const int pos = hap->loc.start + refOff;
    cigar2.clear();
    if (somatic) {
      // The somatic rule left-aligns only when there is exactly one insertion or deletion; with
      // none or several the projected CIGAR is used unchanged. The germline rule left-aligns in
      // either case.
      int indels = 0;
      for (size_t k = 0; k < cigar1.size(); ++k)
        if (cigar1.op(k) == BAM_CINS || cigar1.op(k) == BAM_CDEL) ++indels;
      if (indels == 1)
        CigarUtils::leftAlignCigarSequentially(cigar1, ref->bases, int(ref->length), bases, len, pos - ref->loc.start,
                                               0, cigar2, true);
      else
        cigar2 = cigar1;
    } else {
      CigarUtils::leftAlignCigarSequentially(cigar1, ref->bases, int(ref->length), bases, len, pos - ref->loc.start,
                                             0, cigar2, false);
    }
    if (debug & 16) ASM_CHECK(cigar2.getReadLength() == len);
    const int shift = somatic ? finishSomaticCigar(cigar2, c.soff, c.eoff, c.read->len) : 0;
    // The new read is built from the clip before c.read is redirected to it. Moving the unique_ptr
    // into owned leaves the object where it is, so the raw pointer in the clip stays valid.
    auto rr = std::make_unique<RealignedRead>(c, pos + shift, cigar2, int(best), !somatic);
    c.read = rr.get();
    owned.push_back(std::move(rr));
  }
}

// A negative margin gives the plain maximum, with the first index winning ties. Otherwise a later
// haplotype must beat the current one by more than the margin: with 0.5 and row {-10, -9.7, -9.4},
// index 1 is refused, index 2 is taken. The second form returns -1 if no score is above minus
// infinity, and both do so for H = 0.
int RegionCaller::bestHaplotype(const double* row, size_t H, double margin) {
  if (H == 0) return -1;
  if (margin < 0) {
    size_t best = 0;
    for (size_t h = 1; h < H; ++h)
      if (row[h] > row[best]) best = h;
    return int(best);
  }
  int best = -1;
  double value = kMinusInf;
  for (size_t h = 0; h < H; ++h)
    if (row[h] > value + margin) {
      value = row[h];
      best = int(h);
    }
  return best;
}

// A clip needs at least 10 bases left after trimming, sufficient mapping quality and none of the
// excluded flags.
bool RegionCaller::clipUsable(const ReadClip& c) const {
  return !(c.eoff - c.soff <= 9 || c.read->mapq < cp.minMapQual || (c.read->flagWord() & cp.exclusionMask));
}

// ------------------------------------------------------------------ engine

RegionCaller::RegionCaller(const AlgoContext& c, VariantCallAlgo* a, const RegionParams& r, const CallParams& p,
                           const PloidyLikelihoodTable* t, const PairHMM* h, const HapBamWriter* writer,
                           const std::string& path)
    : ActiveRegionEngine(c, a, r, t), cp(p), hmm(h), bamPath(path) {
  if (writer) hapBam = std::make_unique<HapBamWriter>(*writer);
  gls.resize(samples->size());
  alleleBuf.reserve(1024);
}

RegionCaller::~RegionCaller() = default;

const Haplotype* RegionCaller::referenceOf(const std::vector<const Haplotype*>& haps) {
  const Haplotype* ref = nullptr;
  for (const Haplotype* h : haps)
    if (h->isRef) {
      ref = h;
      break;
    }
  ASM_CHECK(ref != 0);
  return ref;
}

void RegionCaller::init() {
  ActiveRegionEngine::init();
  if (hapBam) {
    bamPart = tempfile(bamPath, bamPath.size() >= 4 ? 4 : 0);
    hapBam->open(bamPart.c_str());
  }
}

// Holds the result in a unique_ptr until the end so that an exception on the way frees it. The
// haplotype BAM is closed before its path is handed over, and the metrics are cleared after
// copying so that the next result starts from zero.
Algo::Result* RegionCaller::finish(RegionCallResult* r) {
  std::unique_ptr<RegionCallResult> owned(r);
  std::unique_ptr<Algo::Result> base(ActiveRegionEngine::done());
  if (hapBam && hapBam->writer) hapBam->close();
  r->vcResult = std::move(base);
  r->bamPart = hapBam ? bamPart : std::string();
  r->metric = metric;
  metric.clear();
  return owned.release();
}

void RegionCaller::prepareTask(RegionTask* t) {
  // Pool runs read the reads' bases and BI/BD values: decode them here, on
  // the engine's thread, before any run can look.
  for (Read* r : t->reads) {
    r->getBases();
    r->getBI();
    r->getBD();
  }
}

// Returns null when phasing is off, which callHaplotypes takes as the sign to write records
// directly. Either phaser is given the address of recordBuffer and works on the records collected
// there.
std::unique_ptr<Phaser> RegionCaller::newPhaser(int numHaps, int refHap) {
  if (cp.phasing == 0) return nullptr;
  if (cp.graphPhaser) return std::make_unique<GraphPhaser>(numHaps, refHap, &recordBuffer, 2);
  return std::make_unique<BuggyPhaser>(numHaps, refHap, &recordBuffer, 2, false);
}

// A negative word makes buildVariants skip the event. Substitutions get 0, and the remaining types
// get the indel bits that later make callHaplotypes take the first allele base from the reference.
int64_t RegionCaller::eventWord(const Event& e) const {
  if (e.type == Event::END_CLIP) return -1;
  return e.type != Event::SUBSTITUTION ? int64_t(VarEntry::kIndel | VarEntry::kKindIndel) : 0;
}

// Leaving sc.prepared empty makes scoreRegion score sc.clips themselves.
void RegionCaller::prepareClips(const Interval& E, const std::vector<const Haplotype*>&,
                                const std::list<Read*>& reads, const VarMap*, const char*, Locus, Locus,
                                RegionScores& sc) const {
  buildClips(E.start, E.end, reads, sc.clips, cp.callMateCap, &sc.mateClips);
  sc.prepared.clear();
}

// Turns each haplotype's differences from the reference into entries keyed by position. The
// entries point into refBase and into the haplotypes' bases instead of copying them, so both must
// outlive the map.
void RegionCaller::buildVariants(const std::vector<const Haplotype*>& haps, VarMap& map, const char* refBase,
                                 Locus from, Locus to, bool allEvents) const {
  static ResourceProfiler::Counter* buildCounter = ResourceProfiler::counter("build_variants");
  ResourceProfiler::Timer timer(buildCounter);
  const Haplotype* ref = referenceOf(haps);
  // With given alleles only positions already present in the map accept haplotype events;
  // allEvents lifts that restriction.
  const bool givenMode = givenCache != nullptr && !allEvents;
  std::vector<Event> events;
  for (size_t h = 0; h < haps.size(); ++h) {
    events.clear();
    haps[h]->getEvents(*ref, events, cp.mnpGap);
    VarEntry* last = nullptr;
    int32_t lastPos = -1;
    bool lastSubstitution = false;
    // Entries at the loci the last kept event spans (one REF base, no ALT).
    auto span = [&]() {
      if (!cp.spanEvents || lastPos < 0) return;
      const VarEntry& v = map[lastPos].back();
      const int32_t R = v.refLen, A = v.altLen;
      int32_t k0;
      // Finds the first offset of the event's reference span that gets a spanning entry. A
      // deletion at 100 with four REF bases and one ALT base starts at offset 1 and yields entries
      // at 101, 102 and 103. An event that neither replaces several bases nor shortens the
      // reference spans nothing.
      if (R > 1 && lastSubstitution) k0 = A < R ? A : 1;
      else if (A < R) k0 = A;
      else return;
      for (int32_t k = std::max(k0, 1); k < R; ++k) {
        const int32_t at = lastPos + k;
        if (at < int32_t(from) || at >= int32_t(to)) continue;
        // The last spanned locus is left out when the same haplotype has an insertion starting
        // there, since that event stands for the haplotype at this locus.
        if (k == R - 1) {
          bool insertion = false;
          for (const Event& o : events)
            if (o.type == Event::INSERTION && o.loc.start == at) insertion = true;
          if (insertion) continue;
        }
        VarEntry e;
        e.hap = int32_t(h);
        e.ref = refBase + (Locus(at) - from);
        e.refLen = 1;
        map[at].push_back(e);
      }
    };
    for (const Event& e : events) {
      const int64_t word = eventWord(e);
      if (word < 0) continue;
      const int32_t pos = e.loc.start;
      const int32_t refLen = e.loc.stop - e.loc.start;
      if (givenMode && map.find(pos) == map.end()) continue;
      // The whole reference span must lie in [from, to), because refLen bases are read from rp.
      // The sum is taken in 64 bits so that it cannot wrap.
      if (pos < int32_t(from) || int64_t(pos) + refLen > int64_t(to)) continue;
      const char* rp = refBase + (Locus(pos) - from);
      const char* ap = haps[h]->bases + e.offset;
      if (!isUpperACGT(rp, refLen) || !isUpperACGT(ap, e.length)) continue;
      VarEntry v;
      v.hap = int32_t(h);
      v.ref = rp;
      v.refLen = refLen;
      v.alt = ap;
      v.altLen = e.length;
      v.word = uint32_t(word);
      // An end clip is an entry of its own, and nothing merges into it.
      if (v.breakend()) {
        span();
        map[pos].push_back(v);
        last = nullptr;
        lastPos = -1;
        continue;
      }
      // Events of one haplotype at the same position become one entry with the larger of each
      // length. The first event's ALT pointer and word are kept, so a substitution followed by an
      // indel keeps its own first base when the allele is rebuilt.
      if (last && lastPos == pos) {
        last->refLen = std::max(last->refLen, refLen);
        last->altLen = std::max(last->altLen, e.length);
        lastSubstitution = e.type == Event::SUBSTITUTION;
        continue;
      }
      // The previous event is spanned only now, when an event at another position follows, because
      // a merge could have widened it until then. The call after the loop does the same for the
      // final event.
      span();
      std::vector<VarEntry>& list = map[pos];
      list.push_back(v);
      last = &list.back();
      lastPos = pos;
      lastSubstitution = e.type == Event::SUBSTITUTION;
    }
    span();
  }
}

void RegionCaller::scoringDebug(const Interval& K, const std::vector<ReadClip>& scored, const RegionScores&,
                                size_t H, size_t chunks, int level) const {
  if (!(level & 8)) return;
  const size_t n = scored.size();
  fprintf(stderr, "+%s:%u-%u R%zuxH%zu\n", K.contig, K.start + cp.plusLineBase, K.end, n, H);
  if (chunks)
    fprintf(stderr, "CHUNK %s:%u-%u R%zuxH%zu split into %zu chunks\n", K.contig, K.start + cp.chunkLineBase, K.end, n,
            H, chunks);
}

// Fills sc with clips, likelihoods and realigned reads, touching no state of the engine, and sets
// sc.ready so that callHaplotypes does not score again.
void RegionCaller::scoreRegion(const Interval& K, const Interval& E, const std::vector<const Haplotype*>& haps,
                               const std::list<Read*>& reads, const VarMap* map, const char* refBase, Locus from,
                               Locus to, RegionScores& sc) const {
  static ResourceProfiler::Counter* realignCounter = ResourceProfiler::counter("realign");
  const Haplotype* ref = referenceOf(haps);
  const size_t H = haps.size();
  sc.ready = true;
  sc.split = false;
  sc.haps.clear();
  // Flag bit 1 marks the reference haplotype; callHaplotypes looks for it to tell the phaser which
  // one it is.
  for (const Haplotype* h : haps) sc.haps.emplace_back(h->bases, int32_t(h->length), h->isRef ? 1u : 0u);
  // The reads over the clip region, and the ones left out.
  prepareClips(E, haps, reads, map, refBase, from, to, sc);
  // While scoring, the rows of M follow this vector. From mergeRows on they are indexed by
  // sc.clips, as the realignment and the caller do.
  std::vector<ReadClip>& scored = sc.prepared.empty() ? sc.clips : sc.prepared;
  const size_t n = scored.size();
  sc.M.assign(n * H, 0.0);
  sc.usable = 0;
  for (size_t r = 0; r < n; ++r) {
    if (!clipUsable(scored[r]))
      sc.M[r * H] = kExcluded;
    else
      ++sc.usable;
  }
  // Nothing can be scored, but the rows are still merged and realigned still mirrors clips, so
  // later steps find matching sizes and unchanged read pointers.
  if (sc.usable == 0) {
    mergeRows(K, haps, sc);
    sc.realigned = sc.clips;
    sc.owned.clear();
    return;
  }
  // Pair-HMM, in chunks on the pool for large regions.
  const int level = debugLevel(K.start, K.end);
  const int dbg = (level & 8) ? -1 : 0;
  std::vector<std::pair<unsigned, unsigned>> plan;
  chunkPlan(n, H, cp.phmmChunkSize, ctx->pool != nullptr, plan);
  scoringDebug(K, scored, sc, H, plan.size(), level);
  if (!plan.empty()) {
    // Each job writes its own rows of M, so no lock is needed. The jobs refer to local variables
    // and mergeRows reads M next, so they must have finished when runTasks returns.
    std::vector<std::function<void()>> jobs;
    for (const auto& [first, last] : plan)
      jobs.emplace_back([this, &sc, &scored, first = first, last = last, dbg] {
        timedLikelihoods(hmm, scored, sc.haps, sc.M.data(), first, last, dbg);
      });
    runTasks(ctx->pool, jobs);
  } else {
    timedLikelihoods(hmm, scored, sc.haps, sc.M.data(), 0, unsigned(n), dbg);
  }
  mergeRows(K, haps, sc);
  // Realignment to the best haplotype, in units of 200 clips.
  ResourceProfiler::Timer timer(realignCounter);
  // Realignment redirects read pointers in this copy only. sc.clips keeps the original reads and
  // positions, which genotyping uses and writeHapBam compares against.
  sc.realigned = sc.clips;
  sc.owned.clear();
  const size_t m = sc.clips.size();
  if (m > 200 && ctx->pool && !sc.split) {
    // With 450 clips this makes three jobs: 0 to 200, 200 to 400 and 400 to 450. Each fills its
    // own part, and the parts are joined in order afterwards.
    const size_t chunks = (m + 199) / 200;
    std::vector<std::vector<std::unique_ptr<RealignedRead>>> parts(chunks);
    std::vector<std::function<void()>> jobs;
    for (size_t k = 0; k < chunks; ++k) {
      const unsigned first = unsigned(k * 200), last = unsigned(std::min(m, (k + 1) * 200));
      jobs.emplace_back([&, k, first, last] {
        realignReadChunk(haps, sc.M, ref, sc.realigned, first, last, level, parts[k], cp.realignMargin,
                         cp.realignRule);
      });
    }
    runTasks(ctx->pool, jobs);
    for (auto& p : parts)
      for (auto& r : p) sc.owned.push_back(std::move(r));
  } else {
    realignReadChunk(haps, sc.M, ref, sc.realigned, 0, unsigned(m), level, sc.owned, cp.realignMargin,
                     cp.realignRule);
  }
}

// Writes one record per haplotype and then one per clip, realigned where possible. The ZH tag ties
// reads to haplotypes: in an active region 1000 to 1200, haplotype 2 and its reads carry
// A1000_1200_H2, and ZR adds the clip's row number.
void RegionCaller::writeHapBam(const Interval& R, const Interval& K, const std::vector<const Haplotype*>& haps,
                               const RegionScores& sc, size_t H, const std::vector<int>* status) {
  const std::vector<ReadClip>& clips = sc.clips;
  const std::vector<ReadClip>& realigned = sc.realigned;
  const std::vector<double>& M = sc.M;
  // Flushing comes before the early return so that the writer also advances over regions without
  // clips. The subtraction is done in 64 bits and held at zero near the contig start.
  hapBam->flush(int(std::max<int64_t>(0, int64_t(R.start) - cp.flushMargin)));
  if (clips.empty()) return;
  char tag[128];
  // Allocates with calloc so that the record starts out zeroed, and frees both blocks if the
  // conversion throws. On success the record goes on to addRecord.
  auto record = [](Read& r) {
    bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
    if (!b) throw std::bad_alloc();
    try {
      r.toBam(b);
    } catch (...) {
      free(b->data);
      free(b);
      throw;
    }
    return b;
  };
  auto addTag = [](bam1_t* b, const char* name, const char* text) {
    bam1_aux_append(b, name, 'Z', int(strlen(text)) + 1, reinterpret_cast<const uint8_t*>(text));
  };
  for (size_t i = 0; i < haps.size(); ++i) {
    // The first clip's read is passed along to build the haplotype record, so clips must not be
    // empty here.
    HapRead hr(*haps[i], *clips[0].read);
    bam1_t* b = record(hr);
    snprintf(tag, sizeof tag, "A%u_%u_H%zu", K.start, K.end, i);
    addTag(b, "ZH", tag);
    hapBam->addRecord(b);
  }
  for (size_t j = 0; j < clips.size(); ++j) {
    // When only fitting reads may appear realigned, bit 2 of the clip's status decides; without a
    // status none fits.
    const bool fits = !cp.hapBamFitOnly || (status && j < status->size() && ((*status)[j] & 2));
    const RealignedRead* done = realigned[j].read != clips[j].read && fits
                                    ? dynamic_cast<const RealignedRead*>(realigned[j].read)
                                    : nullptr;
    std::unique_ptr<RealignedRead> temp;
    // A clip without a realigned read gets a temporary record built from its own alignment, which
    // temp owns until the end of this iteration.
    RealignedRead* rr = const_cast<RealignedRead*>(done);
    if (!rr) {
      temp = std::make_unique<RealignedRead>(clips[j], true);
      rr = temp.get();
    }
    bam1_t* b = record(*rr);
    snprintf(tag, sizeof tag, "A%u_%u_H%d", K.start, K.end, rr->haplotypeIndex);
    addTag(b, "ZH", tag);
    snprintf(tag, sizeof tag, "A%u_%u_H%d_R%zu", K.start, K.end, rr->haplotypeIndex, j);
    addTag(b, "ZR", tag);
    const double* row = &M[j * H];
    // The mapping quality shows how clearly the read prefers one haplotype. Reads that do not fit
    // or were poorly modelled get 0, while excluded reads keep the quality they came with.
    if (cp.hapBamFitOnly && !done) {
      b->core.qual = 0;
    } else if (!std::isnan(row[0])) {
      if (H < 2) {
        // There is no second haplotype to compare with, and 255 means "not available" in BAM.
        b->core.qual = 255;
      } else {
        double best = kMinusInf, second = kMinusInf;
        for (size_t h = 0; h < H; ++h) {
          if (row[h] > best) {
            second = best;
            best = row[h];
          } else if (row[h] > second) {
            second = row[h];
          }
        }
        // The gap between the two best log10 likelihoods on the phred scale: -20.3 against -22.0
        // gives 17. The result is limited to what the quality byte can hold.
        const double q = std::round(10 * (best - second));
        b->core.qual = uint8_t(std::clamp(sat_cast<int>(q), 0, 255));
      }
    } else if (isUnscored(row[0])) {
      b->core.qual = 0;
    }
    hapBam->addRecord(b);
  }
}

// Genotypes the mapped positions inside K and writes the records for R; E is the window the reads
// are clipped to. Scores already in sc are reused. In gVCF mode the stretches of R between the
// written sites are filled with reference blocks.
void RegionCaller::callHaplotypes(const Interval& R, const Interval& K, const Interval& E,
                                  const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& taskClips,
                                  const std::list<Read*>& reads, VarMap& map, RegionScores& sc) {
  static ResourceProfiler::Counter* callCounter = ResourceProfiler::counter("call_region");
  static ResourceProfiler::Counter* inactiveCounter = ResourceProfiler::counter("calc_inactive");
  const size_t H = haps.size();
  const bool gvcf = emitMode == VariantCallAlgo::kEmitGVCF;
  const bool givenMode = givenCache != nullptr;
  const int64_t x = rp.regionExtension;
  const Locus contigLen = contigLength();
  auto refAt = [&](Locus p) { return refBases.data() + (p - refStart); };

  // Candidate alleles from the haplotypes' events.
  if (!sc.variantsBuilt) buildVariants(haps, map, refBases.data(), refStart, refEnd);

  // The reads scored against the haplotypes and realigned (usually done by
  // the assembly step already).
  if (!sc.ready) scoreRegion(K, E, haps, reads, &map, refBases.data(), refStart, refEnd, sc);
  const std::vector<ReadClip>& callClips = sc.clips;
  const std::vector<ReadClip>& realigned = sc.realigned;
  const std::vector<double>& M = sc.M;
  const std::vector<Allele>& hapAlleles = sc.haps;
  const size_t n = callClips.size();
  RegionScores::Release release{sc};
  // Without a usable read there is nothing to genotype, so in gVCF mode the whole piece becomes
  // reference confidence. Given alleles may still be called without reads if the parameters ask
  // for it.
  if (sc.usable == 0 && !(givenMode && cp.callWithoutReads)) {
    if (gvcf) {
      ResourceProfiler::Timer timer(inactiveCounter);
      locus.prepareLoci(R.end - R.start, rp.ploidy);
      referenceModel(R.start, R.end, R.start, Locus(std::min<int64_t>(contigLen, int64_t(R.end) + x)), taskClips);
      addReferenceConfidence(R.start, R.end, R.start);
    }
    return;
  }
  const int level = debugLevel(K.start, K.end);

  // Statistics.
  if (cp.outputAssembleMetric && n > 0) {
    size_t nScored = 0, poor = 0;
    for (size_t r = 0; r < n; ++r) {
      const double v = M[r * H];
      if (!isExcluded(v)) ++nScored;
      if (isUnscored(v)) ++poor;
    }
    // The histogram takes whole percentages: 30 poor reads among 120 that were not excluded fall
    // into bin 25. The haplotype count below has one last bin for 128 and more.
    if (nScored > 0) ++metric.hist_poor_read_ratio[std::min<size_t>(100, 100 * poor / nScored)];
    ++metric.hist_hcnt[std::min<size_t>(H, 128)];
  }

  // Haplotype BAM.
  if (hapBam) writeHapBam(R, K, haps, sc, H);

  // Haplotypes and read likelihoods.
  if (level & 16) {
    for (size_t h = 0; h < H; ++h)
      fprintf(stderr, "%s\t%d\t%zu\t%s\t%.*s\n", haps[h]->isRef ? "REF" : "HAP", haps[h]->loc.start + 1,
              haps[h]->length, haps[h]->cigar.toString().c_str(), int(haps[h]->length), haps[h]->bases);
    for (size_t r = 0; r < n; ++r) {
      if (std::isnan(M[r * H])) continue;
      const ReadClip& c = callClips[r];
      fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.sloc + 1, c.eoff - c.soff, c.read->getCigarString().c_str());
      for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", M[r * H + h]);
      fputc('\n', stderr);
    }
  }

  // Calling.
  ResourceProfiler::Timer callTimer(callCounter);
  // Start of the stretch that no record or reference block has covered yet; it moves on with each
  // written site.
  Locus g = R.start;
  bool refModelReady = false;
  int refHap = -1;
  for (size_t h = 0; h < H; ++h)
    if (hapAlleles[h].flags & 1) {
      refHap = int(h);
      break;
    }
  std::unique_ptr<Phaser> phaser = newPhaser(int(H), refHap);
  if (phaser) buffering = true;
  // Builds the reference model over R once, when the first site is written. Inside K it uses the
  // scored clips; the flanks before and after K are clipped afresh from the reads, because the
  // clips of K do not serve them.
  auto prepareRefModel = [&] {
    if (refModelReady) return;
    refModelReady = true;
    ResourceProfiler::Timer timer(inactiveCounter);
    locus.prepareLoci(R.end - R.start, rp.ploidy);
    const Locus wEnd = Locus(std::min<int64_t>(contigLen, int64_t(R.end) + x));
    if (R.start < K.start) {
      // The window is widened by the region extension and held within the loaded reference. Signed
      // 64-bit arithmetic keeps a start of 50 with an extension of 100 from wrapping around before
      // it is clamped.
      const Locus a = Locus(std::max<int64_t>(int64_t(refStart), int64_t(R.start) - x));
      const Locus b = Locus(std::min<int64_t>(int64_t(refEnd), int64_t(K.start) + x));
      buildClips(a, b, reads, sideClips);
      referenceModel(R.start, K.start, R.start, b, sideClips);
    }
    referenceModel(std::max(K.start, R.start), std::min(K.end, R.end), R.start, E.end, sc.scoredClips());
    if (K.end < R.end) {
      const Locus a = Locus(std::max<int64_t>(int64_t(refStart), int64_t(K.end) - x));
      buildClips(a, wEnd, reads, sideClips);
      referenceModel(K.end, R.end, R.start, wEnd, sideClips);
    }
  };

  std::vector<char> hasEvent(H);
  std::vector<int32_t> pad;
  for (auto it = map.lower_bound(int32_t(K.start)); it != map.end() && it->first < int32_t(K.end); ++it) {
    const int32_t p = it->first;
    if (p < int32_t(refStart) || p >= int32_t(refEnd)) continue;
    std::vector<VarEntry>& entries = it->second;
    // The largest reference length among the entries.
    int32_t u = 0;
    // With given alleles only the entries of negative haplotype index set the REF length, and
    // longer haplotype events are dropped below.
    for (const VarEntry& v : entries)
      if (!givenMode || v.hap < 0) u = std::max(u, v.refLen);
    if (u <= 0) u = 1;
    if (int64_t(p) + u > int64_t(refEnd)) u = int32_t(refEnd - Locus(p));
    alts.clear();
    pad.clear();
    // alleleHaps has one list more than alts: list 0 is for the reference and list k + 1 for
    // alts[k]. Each push to alts must therefore push to pad and alleleHaps as well.
    alleleHaps.assign(1, std::vector<int>());
    std::fill(hasEvent.begin(), hasEvent.end(), 0);
    // An upper bound on the bytes the rebuilt alleles need. The alleles point into alleleBuf, so a
    // reallocation midway would leave earlier ones dangling; the reserve below prevents it and the
    // checks in the loop guard the bound.
    size_t need = 1;
    for (const VarEntry& v : entries) need += size_t(std::max(v.altLen, 0)) + size_t(u) + 1;
    alleleBuf.clear();
    alleleBuf.reserve(need);
    bool snp = true;
    // One alternate allele per distinct rebuilt allele.
    for (VarEntry& v : entries) {
      // Spanning entries bring no allele. They are skipped before hasEvent is set, so a haplotype
      // with nothing else here is listed with the reference.
      if (v.altLen == 0) continue;
      if (v.hap < 0) {
        v.ref = refAt(Locus(p));
      } else {
        // Set before the length checks, so a haplotype whose event is too long for this site is
        // not mistaken for a reference carrier.
        hasEvent[size_t(v.hap)] = 1;
        if (givenMode && v.refLen > u) continue;
      }
      if (v.refLen > u) continue;
      Allele a(v.alt, v.altLen);
      int32_t padding = 0;
      if (v.breakend()) {
        // A single breakend: ".", the clipped bases and the anchor base, or
        // the anchor base, the clipped bases and ".".
        const size_t at = alleleBuf.size();
        // With the anchor base A, a left breakend whose ALT bases are GGTC becomes ".GGTA", and a
        // right one becomes "AGTC.".
        if (v.kind() == VarEntry::kLeftBreakend) {
          alleleBuf.push_back('.');
          alleleBuf.append(v.alt, size_t(v.altLen - 1));
          alleleBuf.push_back(*refAt(Locus(p)));
        } else {
          alleleBuf.push_back(*refAt(Locus(p)));
          alleleBuf.append(v.alt + 1, size_t(v.altLen - 1));
          alleleBuf.push_back('.');
        }
        ASM_CHECK(alleleBuf.size() < need);
        a = Allele(alleleBuf.data() + at, int32_t(alleleBuf.size() - at));
        padding = u - v.refLen;
      } else if (v.refLen < u || (v.word & VarEntry::kIndel)) {
        // Alleles at a site must share one REF, so shorter ones are extended with the reference
        // bases up to u. With REF ACGT, a substitution of A by G becomes GCGT with a padding of 3,
        // which the trimming below may take back.
        const size_t at = alleleBuf.size();
        alleleBuf.push_back((v.word & VarEntry::kIndel) ? *refAt(Locus(p)) : v.alt[0]);
        alleleBuf.append(v.alt + 1, size_t(v.altLen - 1));
        alleleBuf.append(refAt(Locus(p)) + v.refLen, size_t(u - v.refLen));
        ASM_CHECK(alleleBuf.size() < need);
        a = Allele(alleleBuf.data() + at, int32_t(alleleBuf.size() - at));
        padding = u - v.refLen;
      }
      size_t k = 0;
      for (; k < alts.size(); ++k)
        if (alts[k].length == a.length && !memcmp(alts[k].bases, a.bases, size_t(a.length))) break;
      // An allele is new when no earlier one has the same bytes. With given alleles a haplotype
      // may only support an allele already listed, so the given entries have to come first in the
      // list.
      if (k == alts.size()) {
        if (v.hap >= 0 && givenMode) continue;
        alts.push_back(a);
        pad.push_back(padding);
        alleleHaps.emplace_back();
        if (v.hap >= 0) alleleHaps.back().push_back(v.hap);
      } else if (v.hap >= 0) {
        alleleHaps[k + 1].push_back(v.hap);
      }
      if (v.refLen != 1 || v.altLen != 1) snp = false;
    }
    // Haplotypes without an event here carry the reference.
    for (size_t h = 0; h < H; ++h)
      if (!hasEvent[h]) alleleHaps[0].push_back(int(h));
    // The symbolic alternate of gVCF mode.
    if (gvcf) {
      // The symbolic allele goes last, and the likelihood code below relies on finding it at index
      // A - 1. It has no haplotypes of its own.
      alts.push_back(Allele::NON_REF);
      pad.push_back(0);
      alleleHaps.emplace_back();
    }
    // Clips that take no part in this site.
    bool lengthChange = false;
    for (const Allele& a : alts)
      if (a.length != u || (a.length == Allele::NON_REF.length && a.bases == Allele::NON_REF.bases))
        lengthChange = true;
    const bool dropSome = siteExclusions(sc, Locus(p), u, lengthChange, dropClip);
    // Allele likelihoods per clip.
    size_t A = alts.size() + 1;
    alleleLL.assign(n * A, 0.0);
    sums.assign(A, 0.0);
    const bool nonRef = gvcf;
    for (size_t r = 0; r < n; ++r) {
      const ReadClip& c = callClips[r];
      double* out = &alleleLL[r * A];
      const double first = M[r * H];
      // The ends of the full read, including the bases the clip trimmed off. A clip at 1000 to
      // 1090 with soff 5, eoff 95 and a read of 100 bases gives 995 to 1095.
      const int64_t readStart = int64_t(c.sloc) - c.soff;
      const int64_t readEnd = int64_t(c.eloc) + c.read->len - c.eoff;
      // Reads just short of the site still count, with a small tolerance. For p = 100 and u = 1 a
      // read may start as late as 102 or end as early as 99.
      const bool reaches = !(readStart >= int64_t(p) + u + 2 || int64_t(p) >= readEnd + 2) && !(dropSome && dropClip[r]);
      if (std::isnan(first) || !reaches) {
        const double v = std::isnan(first) ? first : kUnscored;
        for (size_t a = 0; a < A; ++a) out[a] = v;
        continue;
      }
      const double* row = &M[r * H];
      const size_t real = nonRef ? A - 1 : A;
      // An allele is as likely as the best haplotype carrying it. One without haplotypes stays at
      // minus infinity.
      for (size_t a = 0; a < real; ++a) {
        double best = kMinusInf;
        for (int h : alleleHaps[a]) best = std::max(best, row[h]);
        out[a] = best;
      }
      if (nonRef) {
        // The symbolic allele gets the second-best likelihood among the real alleles: -3, -8 and
        // -5 give -5. If the reference is the only real allele it gets minus infinity.
        double b1 = kMinusInf, b2 = kMinusInf;
        for (size_t a = 0; a < real; ++a) {
          if (out[a] > b1) {
            b2 = b1;
            b1 = out[a];
          } else if (out[a] > b2) {
            b2 = out[a];
          }
        }
        out[A - 1] = real > 1 ? b2 : kMinusInf;
      }
      // Only real alternates are summed. The entries of the reference and of the symbolic allele
      // stay at 0 when selectAlternates compares them.
      for (size_t a = 1; a < real; ++a) sums[a] += out[a];
    }
    // Too many alternate alleles.
    if (cp.maxAltAlleles > 0 && alts.size() > size_t(cp.maxAltAlleles)) {
      std::vector<char> keep;
      selectAlternates(sums, cp.maxAltAlleles, keep);
      size_t w = 1;
      for (size_t a = 1; a < A; ++a) {
        if (!keep[a]) continue;
        alts[w - 1] = alts[a - 1];
        pad[w - 1] = pad[a - 1];
        alleleHaps[w] = std::move(alleleHaps[a]);
        sums[w] = sums[a];
        ++w;
      }
      // Packs the rows from A to w columns in place. The write position never passes the read
      // position, so no value is overwritten before it has been moved.
      for (size_t r = 0; r < n; ++r)
        for (size_t a = 0, o = 0; a < A; ++a)
          if (keep[a]) alleleLL[r * w + o++] = alleleLL[r * A + a];
      alts.resize(w - 1);
      pad.resize(w - 1);
      alleleHaps.resize(w);
      sums.resize(w);
      A = w;
      alleleLL.resize(n * A);
    }
    // Genotype likelihoods per output sample.
    const size_t S = samples->size();
    for (size_t s = 0; s < S; ++s) {
      GenotypeLikelihoods& gl = gls[s];
      gl.ploidy = rp.ploidy;
      const size_t G = size_t(GenotypeIndex::numGenotypes(rp.ploidy, int(A)));
      gl.gl.assign(G, 0.0);
    }
    for (size_t r = 0; r < n; ++r) {
      const double* L = &alleleLL[r * A];
      if (std::isnan(L[0])) continue;
      const int slot = sampleSlot(*callClips[r].read);
      if (slot < 0 || size_t(slot) >= S) continue;
      std::vector<double>& v = gls[size_t(slot)].gl;
      if (rp.ploidy == 2) {
        size_t k = 0;
        // Genotypes run in the order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. Each read adds the log10 of the
        // mean of its two allele likelihoods, which is the sum less log10(2).
        for (size_t i = 0; i < A; ++i)
          for (size_t j = 0; j <= i; ++j) v[k++] += log10Sum(L[i], L[j]) - kLog10Of2;
      } else {
        // For other ploidies gi steps through the allele counts of each genotype, and a read adds
        // the count-weighted mean of its allele likelihoods. Counts {2, 1} at ploidy 3 give
        // log10((2 * 10^L0 + 10^L1) / 3). The largest term is factored out so that very small
        // likelihoods do not underflow to zero.
        gi.counts.assign(A, 0);
        gi.reset(rp.ploidy);
        const double lp = std::log10(double(rp.ploidy));
        size_t k = 0;
        while (gi.index >= 0 && k < v.size()) {
          double mx = kMinusInf;
          for (size_t a = 0; a < A; ++a)
            if (gi.counts[a] > 0) mx = std::max(mx, L[a] + std::log10(double(gi.counts[a])));
          double sum = 0;
          if (mx != kMinusInf)
            for (size_t a = 0; a < A; ++a)
              if (gi.counts[a] > 0) sum += gi.counts[a] * std::pow(10.0, L[a] - mx);
          v[k++] += (mx == kMinusInf ? kMinusInf : mx + std::log10(sum)) - lp;
          if (A < 2) break;
          gi.next();
        }
      }
    }
    for (size_t s = 0; s < S; ++s) {
      std::vector<double>& v = gls[s].gl;
      if (v.empty()) continue;
      // Scales each sample so that its best genotype is 0 and rounds the rest to tenths of a log10
      // unit: -12.34 against a best of -10 becomes -2.3. If every genotype is impossible they are
      // all set to 0, which favours none.
      const double mx = *std::max_element(v.begin(), v.end());
      for (double& d : v) {
        const double t = mx == kMinusInf ? 0 : d - mx;
        d = std::round(-10 * t) * -0.1;
        if (d == 0) d = 0;  // no negative zero
      }
    }
    // Site quality and the passing alternates.
    const Allele refAllele(refAt(Locus(p)), u);
    double qual = 0;
    int passing = 0;
    if (!alts.empty())
      passing = computeQual(refAllele, alts, gls, &qual, emitMode, genotypeModel == VariantCallAlgo::kMultinomial,
                            snp, callConf, emitConf);
    // A site that passes (or any given site) is written.
    if (!alts.empty() && (passing > 0 || givenMode)) {
      if (gvcf) {
        // The reference block up to the site goes out before the site's own record to keep the
        // output in order, and the model must exist before a block can be made from it.
        prepareRefModel();
        if (g < Locus(p)) addReferenceConfidence(g, Locus(p), R.start);
      }
      for (size_t r = 0; r < n; ++r) {
        const ReadClip& c = callClips[r];
        const int64_t readStart = int64_t(c.sloc) - c.soff;
        const int64_t readEnd = int64_t(c.eloc) + c.read->len - c.eoff;
        // Genotyping tolerated reads that end just short of the site. For the output they are
        // marked in column 0 as not reaching it.
        if (readStart >= int64_t(p) + u || int64_t(p) >= readEnd) alleleLL[r * A] = kUnscored;
      }
      auto isBreakend = [](const Allele& a) {
        return a.length > 0 && (a.bases[0] == '.' || a.bases[a.length - 1] == '.');
      };
      bool breakends = false;
      // The number of trailing reference bases shared by the alleles, at most u - 1 so that one
      // REF base remains. If only GCGT with a padding of 3 is left against REF ACGT, three bases
      // go and the record reads A to G. Symbolic alleles and breakends are passed over, as they
      // carry no such tail.
      int32_t t = u - 1;
      for (size_t a = 0; a < alts.size(); ++a) {
        if (alts[a].length == 0) continue;
        if (alts[a].length == Allele::NON_REF.length && alts[a].bases[0] == Allele::NON_REF.bases[0]) continue;
        if (isBreakend(alts[a])) {
          breakends = true;
          continue;
        }
        t = std::min(t, pad[a]);
      }
      if (t > 0)
        for (size_t a = 0; a < alts.size(); ++a) {
          if (alts[a].length == 0) continue;
          if (alts[a].length == Allele::NON_REF.length && alts[a].bases[0] == Allele::NON_REF.bases[0]) continue;
          if (isBreakend(alts[a])) continue;
          alts[a].length -= t;
        }
      if (t < 0) t = 0;
      // The aligned part of each breakend's supporting haplotype.
      bndHaps.clear();
      if (breakends) {
        for (size_t a = 0; a < alts.size(); ++a) {
          if (alts[a].length == 0) continue;
          // One string per alternate, left empty for those that are not breakends, so that the
          // values line up with the alleles. pendingBndHap makes writeRecord attach them to the
          // record that outputVariant builds.
          bndHaps.emplace_back();
          if (isBreakend(alts[a])) breakendHapValue(sc, haps, A, a + 1, bndHaps.back());
        }
        pendingBndHap = true;
      }
      const Allele siteRef(refAt(Locus(p)), u - t);
      outputVariant(p, siteRef, alts, gls, nullptr, &realigned, alleleLL.data(), qual);
      pendingBndHap = false;
      // The next reference block starts after the REF allele as trimmed.
      g = Locus(p) + Locus(u - t);
      if (phaser) phaser->add(alts, alleleHaps);
    } else if (alts.empty() && emitMode == VariantCallAlgo::kEmitAll) {
      // No alternate at all: a reference record in emit mode all.
      outputVariant(p, Allele(refAt(Locus(p)), 1), alts, gls, nullptr, &realigned, alleleLL.data(),
                    std::numeric_limits<double>::quiet_NaN());
      g = Locus(p) + 1;
    }
  }

  // Phasing.
  if (phaser) {
    if (!samples->empty()) phaser->phase((*samples)[0].c_str());
    // The phaser goes and buffering ends before the records are written, so that they are output
    // this time instead of being collected again.
    phaser.reset();
    buffering = false;
    for (VariantContext& r : recordBuffer) writeRecord(r);
    recordBuffer.clear();
    bufferedBases.clear();
  }
  // gVCF tail.
  if (gvcf) {
    // No site was written, so g is still R.start and one model over the whole piece is enough,
    // built from the task's own clips.
    if (!refModelReady) {
      ResourceProfiler::Timer timer(inactiveCounter);
      refModelReady = true;
      locus.prepareLoci(R.end - R.start, rp.ploidy);
      referenceModel(g, R.end, R.start, Locus(std::min<int64_t>(contigLen, int64_t(R.end) + x)), taskClips);
    }
    if (g < R.end) addReferenceConfidence(g, R.end, R.start);
  }
  // The realigned reads go with owned.
}

void RegionCaller::writeRecord(VariantContext& r) {
  // Only the record under construction gets the breakend haplotypes; records replayed from the
  // buffer are other objects and pass through unchanged.
  if (pendingBndHap && &r == &record)
    for (const std::string& v : bndHaps) r.setInfo("BNDHAP", "%s", v.c_str());
  ActiveRegionEngine::writeRecord(r);
}
