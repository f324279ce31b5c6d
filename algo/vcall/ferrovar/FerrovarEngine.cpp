// The Ferrovar engine: its settings of the shared region machinery, its
// tasks and the hand-off of their haplotype-BAM records, and its hooks of
// the shared calling core.
#include "algo/vcall/ferrovar/FerrovarEngine.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "algo/assembler/AsmCheck.h"
#include "algo/vcall/videdirozu/ActiveRegionEngine.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/profiler.h"

namespace {

// Takes the parameters as an argument because it runs while the RegionCaller base is being built,
// before the engine's own Param base exists.
ActiveRegionEngine::RegionParams regionParams(const Ferrovar::Param& p) {
  ActiveRegionEngine::RegionParams r = RegionCaller::regionSettings(p, p.readExclusionMask);
  r.givenActivity = Ferrovar::givenActivityValue(p.activeMetric);
  return r;
}

RegionCaller::CallParams callParams(const Ferrovar::Param& p) {
  RegionCaller::CallParams c = RegionCaller::callSettings(p, p.readExclusionMask);
  // Half of trimLargeIndel, rounded up, widens the flush margin: 51 adds 26. Zero or a negative
  // value leaves the shared margin as it is.
  if (p.trimLargeIndel > 0) c.flushMargin += (p.trimLargeIndel + 1) / 2;
  c.graphPhaser = p.phasing == 2;
  c.callWithoutReads = true;
  return c;
}

}  // namespace

// The bases are built in declaration order, RegionCaller first, so its arguments are read from the
// algorithm object. The likelihood table, HMM and BAM writer are passed as plain pointers without
// a transfer of ownership, so they must outlive the engine.
Ferrovar::Engine::Engine(const AlgoContext& c, Ferrovar* a)
    : RegionCaller(c, a, regionParams(a->param), callParams(a->param), &a->likelihoodTable, a->hmm.get(),
                   a->hapBamWriter.get(), a->bamOutput),
      Ferrovar::Param(a->param) {
  locus.activeMetric = activeMetric;
  locus.largeIndel = trimLargeIndel;
  // A threshold of zero or less keeps the value the profile already has.
  if (activeThresh > 0) profile.threshold = activeThresh;
  profile.weightedExtension = false;
}

Ferrovar::Engine::~Engine() = default;

Algo::Result* Ferrovar::Engine::done() { return finish(new Ferrovar::Result); }

// The other task hooks cast their RegionTask to AssemblyTask without a check, so this must go on
// returning that type. The flag tells the assembly step whether to make haplotype-BAM records.
RegionTask* Ferrovar::Engine::newTask() {
  auto* t = new AssemblyTask;
  t->hapBam = hapBam ? 1 : 0;
  return t;
}

void Ferrovar::Engine::assembleTask(RegionTask* t) {
  auto* task = static_cast<AssemblyTask*>(t);
  Ferrovar::assembleStep(*this, task, debugLevel(t->W.start, t->W.end), metric);
  // With no haplotypes or an empty region nothing is scored here, and callRegion later chooses its
  // scores by the ready flag.
  if (task->haps.empty() || task->R.start >= task->R.end) return;
  // The events and the read scores of the region, on this thread.
  const std::vector<const Haplotype*> haps(task->haps.begin(), task->haps.end());
  // The range is half-open and as long as the reference window: a start of 1000 with 500 bases
  // gives 1000 to 1500.
  const Locus from = task->W.start, to = task->W.start + Locus(task->ref.size());
  // The variants go into the task's map before scoreRegion is handed that map, so the two calls
  // must keep this order.
  buildVariants(haps, task->given, task->ref.data(), from, to);
  task->scores.variantsBuilt = true;
  scoreRegion(task->K, task->E, haps, task->reads, &task->given, task->ref.data(), from, to, task->scores);
}

void Ferrovar::Engine::taskAssembled(RegionTask* t) {
  auto* task = static_cast<AssemblyTask*>(t);
  if (hapBam)
    for (bam1_t* b : task->bamRecords) hapBam->addRecord(b);
  else
    for (bam1_t* b : task->bamRecords) bam1_free(b);
  // The pointers now belong to the writer or are freed; without the clear, the task's destructor
  // would free them a second time.
  task->bamRecords.clear();
}

void Ferrovar::Engine::callRegion(RegionTask* t) {
  auto* task = static_cast<AssemblyTask*>(t);
  const std::vector<const Haplotype*> haps(t->haps.begin(), t->haps.end());
  // Scores made in assembleTask are used when ready; otherwise the engine's own callScores serves.
  // That object is shared by all calls on this engine, so two regions must not be called on it at
  // once.
  callHaplotypes(t->R, t->K, t->E, haps, t->clips, t->reads, t->given,
                 task->scores.ready ? static_cast<RegionScores&>(task->scores) : callScores);
}

void Ferrovar::Engine::calcRegion(const Interval& R, const Interval& K, const Interval& E,
                                  const std::vector<const Haplotype*>& haps, std::vector<ReadClip>& clips,
                                  const std::list<Read*>& reads, VarMap& map) {
  callHaplotypes(R, K, E, haps, clips, reads, map, callScores);
}

// Maps an event to its type word, or to -1 when variantKinds does not ask for that type. With just
// kSNP set, an insertion gives -1. An end clip at offset 0 is a left breakend, at another offset a
// right one.
int64_t Ferrovar::Engine::eventWord(const Event& e) const {
  switch (e.type) {
    case Event::SUBSTITUTION:
      return (variantKinds & VariantCallAlgo::kSNP) ? int64_t(kSnpOrMnp) : -1;
    case Event::INSERTION:
    case Event::DELETION:
      return (variantKinds & VariantCallAlgo::kIndel) ? int64_t(VarEntry::kIndel | kIndelEvent) : -1;
    case Event::END_CLIP:
      if (!(variantKinds & VariantCallAlgo::kBreakend)) return -1;
      return e.offset == 0 ? int64_t(kLeftBreakend) : int64_t(kRightBreakend);
    default:
      return -1;
  }
}

void Ferrovar::Engine::prepareClips(const Interval& E, const std::vector<const Haplotype*>& haps,
                                    const std::list<Read*>& reads, const VarMap* map, const char* ref,
                                    Locus refStart, Locus refEnd, RegionScores& s) const {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("clip_region");
  static const VarMap kNone;
  ResourceProfiler::Timer timer(counter);
  // The cast is unchecked, so callers must pass a FerrovarScores, as both the task's scores and
  // callScores are.
  FerrovarScores& fs = static_cast<FerrovarScores&>(s);
  // A scores object may be reused for another region, so the previous region's clips are dropped
  // first.
  s.prepared.clear();
  s.clips.clear();
  s.split = prepareRegionClips(*this, E, reads, ref, refStart, refEnd, map ? *map : kNone, s.prepared, s.clips,
                               fs.runs);
  // Room for the anchor pads of clips at the clip region's edges.
  if (anchorThresh > 0 && anchorLength > 0)
    for (size_t h = 0; h < haps.size() && h < s.haps.size(); ++h) {
      // The two bits are set independently: for a clip region of 100 to 300, a haplotype from 90
      // to 300 gets both. Entries of s.haps must exist by now, since the loop stops at the shorter
      // list.
      if (haps[h]->loc.start <= int32_t(E.start)) s.haps[h].flags |= 2;
      if (haps[h]->loc.stop >= int32_t(E.end)) s.haps[h].flags |= 4;
    }
}

void Ferrovar::Engine::mergeRows(const Interval& K, const std::vector<const Haplotype*>& haps,
                                 RegionScores& s) const {
  // Without split reads there are no rows to join, so the matrix stays as it is.
  if (!s.split) return;
  const size_t H = s.haps.size();
  const int level = debugLevel(K.start, K.end);
  if (level & 16) {
    // The pieces' rows and the repeat runs of the long reads.
    const FerrovarScores& fs = static_cast<const FerrovarScores&>(s);
    // Holding the lock for the whole dump keeps the output of other threads that take it from
    // mixing in.
    std::lock_guard<std::recursive_mutex> lock(vdzdebug::mutex());
    for (const Haplotype* h : haps)
      fprintf(stderr, "%s\t%d\t%zu\t%s\t%.*s\n", h->isRef ? "REF" : "HAP", h->loc.start + 1, h->length,
              h->cigar.toString().c_str(), int(h->length), h->bases);
    std::vector<char> buf;
    for (size_t r = 0; r < s.prepared.size(); ++r) {
      const ReadClip& c = s.prepared[r];
      fprintf(stderr, "%s\t%u\t%d", c.read->name, c.sloc + 1, c.eoff - c.soff);
      // The matrix is stored row by row, H values to a piece: with 3 haplotypes, piece 2 and
      // haplotype 1 are at index 7.
      for (size_t h = 0; h < H; ++h) fprintf(stderr, "\t%f", s.M[r * H + h]);
      const int n = c.eoff - c.soff + c.lpad + c.rpad;
      buf.resize(size_t(std::max(n, 0)) + 1);
      fprintf(stderr, "\t%.*s\n", n, Read::clipGetBases(buf.data(), c));
    }
    for (size_t i = 0; i < s.clips.size(); ++i) {
      const ReadClip& c = s.clips[i];
      if (!(c.marks & ReadClip::kLongRead) || c.mate || c.mlen <= 0) continue;
      fprintf(stderr, "%s\t%d+%d", c.read->name, c.moff, c.mlen);
      for (int32_t k = c.moff; k < c.moff + c.mlen && size_t(k) < fs.runs.size(); ++k) {
        const Run& run = fs.runs[size_t(k)];
        // A clip's runs occupy moff up to moff + mlen, and each must carry that clip's index.
        ASM_CHECK(run.id == int32_t(i));
        // The start is printed one-based and the half-open end unchanged, so 99 to 110 reads as
        // 100-110, both ends included.
        fprintf(stderr, "\t%d+%d,%u-%u", run.off, run.run, unsigned(run.sloc + 1), unsigned(run.eloc));
      }
      fputc('\n', stderr);
    }
  }
  // The merge comes after the dump, which needs the rows still separate for each piece.
  mergeSplitRows(s.prepared, s.clips, H, s.M, s.summed);
}

bool Ferrovar::Engine::siteExclusions(const RegionScores& s, Locus p, int u, bool lengthChange,
                                      std::vector<char>& drop) const {
  const FerrovarScores& fs = static_cast<const FerrovarScores&>(s);
  // On these early returns drop is left untouched, so callers must go by the return value before
  // reading it.
  if (fs.runs.empty() || !lengthChange || !repeatCoveredSite(s.clips, fs.runs, p, u)) return false;
  drop.assign(s.clips.size(), 0);
  bool any = false;
  for (size_t r = 0; r < s.clips.size(); ++r) {
    const ReadClip& c = s.clips[r];
    // Long reads that reach the site are flagged by clip index; other clips keep their 0. If none
    // is flagged the result is false, although drop has been resized.
    if ((c.marks & ReadClip::kLongRead) && c.readReaches(int64_t(p), u, 2)) drop[r] = any = true;
  }
  return any;
}

void Ferrovar::Engine::breakendHapValue(const RegionScores& s, const std::vector<const Haplotype*>& haps, size_t A,
                                        size_t a, std::string& out) const {
  const int h = Ferrovar::breakendHaplotype(alleleLL.data(), A, a, s.M.data(), s.haps.size(), s.clips.size(),
                                            alleleHaps[a]);
  if (h < 0 || size_t(h) >= haps.size()) {
    out = ".";  // no supporting haplotype: the missing value
    return;
  }
  // Allele 0 is the reference and has no entry in alts, so a must be at least 1; allele 1 reads
  // alts[0].
  const Allele& alt = alts[a - 1];
  breakendHapText(*haps[size_t(h)], alt.length, alt.bases[0] == '.', out);
}
