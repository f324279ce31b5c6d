/*
 * Drives a structural-variant call from the breakpoint file to the sorted VCF. Breakpoint records
 * are loaded into one vector per contig, and the stages then work on those same vectors in a fixed
 * order: grouping, inversions, deletions and duplications, breakend pairs, insertions, read-pair
 * clusters and realignment. Later stages hold pointers and indexes into the vectors, so nothing
 * may add, remove or reorder breakpoints once loading is done. The stages append to one unsorted
 * file and pass on the groups, used junctions, called positions and ranges they have gathered. The
 * unsorted file is closed and then sorted into the output path. Failures leave as exceptions, with
 * a guard object cleaning up.
 */
#include "algo/TNsv/TNsv/RunTNsv.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <memory>

#include "algo/TNsv/TNsv/BreakpointGroups.h"
#include "algo/TNsv/TNsv/ClusterPairs.h"
#include "algo/TNsv/TNsv/ConnectedBnds.h"
#include "algo/TNsv/TNsv/InversionCheck.h"
#include "algo/TNsv/TNsv/JunctionPairing.h"
#include "algo/TNsv/TNsv/PartnerSearch.h"
#include "algo/TNsv/TNsv/QualScore.h"
#include "algo/TNsv/TNsv/Realign.h"
#include "algo/TNsv/TNsv/SVVcfOutput.h"
#include "algo/TNsv/TNsv/SvSettings.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "readdata/flagfilter.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfsorter.h"

namespace tnsv {

namespace {

void memoryLine(const char* prefix = "") {
  fprintf(stderr, "%sCurrent mem: %ld; peak mem: %lu\n", prefix, current_rss() >> 20,
          static_cast<unsigned long>(peak_rss() >> 20));
}

// The field comes as pointer and length, so it is copied to give strtoul a terminated string. A
// missing value or text without leading digits reads as 0; a number beyond 32 bits keeps its low
// 32 bits.
uint32_t readNumber(const VCFFieldIterator& it) {
  if (!it.value) return 0;
  return static_cast<uint32_t>(strtoul(std::string(it.value, static_cast<size_t>(it.valueLength)).c_str(), nullptr, 10));
}

}  // namespace

// Walks each contig in windows and turns its records into breakpoints. The return value counts the
// records met, including those then skipped for missing fields or low mapping quality, so it can
// exceed the number of points stored.
uint64_t loadBreakpoints(VCFCache& cache, const std::vector<Contig>& contigs, bool mapqFilter, float threshold,
                         PointMap& points, PackingStore& store) {
  uint64_t records = 0;
  std::vector<const VCFCache::Event*> events;
  std::string type, ref, alt;  // reused from record to record
  for (const Contig& c : contigs) {
    cache.setContig(c.name);
    const Locus end = static_cast<Locus>(c.start) + c.length;
    // Windows are 1000 wide and half-open: a contig starting at 0 with length 2500 is read as
    // 0-1000, 1000-2000 and 2000-3000.
    for (Locus w = c.start; w < end; w += 1000) {
      cache.advance(w, w + 1000);
      events.clear();
      cache.fetch(w, w + 1000, events);
      for (const VCFCache::Event* e : events) {
        // An event reaching over a window border can be fetched twice. It belongs to the window
        // its first position lies in: one starting at 990 is taken with w = 0 and skipped with w =
        // 1000, so it is neither counted nor stored again.
        if (e->first() < w) continue;
        ++records;
        type.clear(), ref.clear(), alt.clear();
        // Presence is tracked apart from the text because an empty ref or alt is accepted when its
        // key is there.
        bool haveType = false, haveRef = false, haveAlt = false;
        uint32_t mapqSum = 0, support = 0, depth = 0;
        VCFFieldIterator it;
        for (it.init(e, -1); it.index >= 0; it.next()) {
          if (infoKeyIs(it, "type")) {
            haveType = true;
            if (it.value) type.assign(it.value, static_cast<size_t>(it.valueLength));
          } else if (infoKeyIs(it, "ref")) {
            haveRef = true;
            if (it.value) ref.assign(it.value, static_cast<size_t>(it.valueLength));
          } else if (infoKeyIs(it, "alt")) {
            haveAlt = true;
            if (it.value) alt.assign(it.value, static_cast<size_t>(it.valueLength));
          } else if (infoKeyIs(it, "tmapq")) {
            mapqSum = readNumber(it);
          } else if (infoKeyIs(it, "rct")) {
            support = readNumber(it);
          } else if (infoKeyIs(it, "rd")) {
            depth = readNumber(it);
          }
        }
        // An empty type is refused as well, since its first character becomes the side below.
        if (!haveType || !haveRef || !haveAlt || type.empty()) {
          fprintf(stderr, "Warning: breakpoint record at %s:%u without type, ref or alt is skipped\n", c.name,
                  e->first() + 1);
          continue;
        }
        // Dropped without a warning, unlike a malformed record, but already included in the count.
        if (mapqFilter && !passesMapq(mapqSum, support, threshold)) continue;
        PointMtStruct p;
        p.side = type[0];
        // Positions are kept one higher than in the event: a start of 99 becomes pos 100. Code
        // that needs the event's coordinate again has to subtract 1.
        p.pos = static_cast<uint32_t>(e->start) + 1;
        p.endPos = static_cast<uint32_t>(e->end) + 1;
        p.active = 1;
        p.group = -1;
        p.mapqSum = mapqSum;
        p.support = support;
        p.depth = depth;
        // Has to come before the push, which copies p into the vector; anything packing sets in p
        // afterwards would miss the stored element.
        packBreakpoint(p, alt, ref, store);
        // The map entry is created by the first breakpoint kept, so a contig whose records were
        // all skipped has no entry and later gets no contig index.
        points[c.name].push_back(p);
      }
    }
  }
  return records;
}

namespace {

// Counts breakpoints with support of 4 or more. The limit is fixed and does not follow the
// configured minimum, because that minimum is itself chosen from this count.
uint64_t strongCount(const PointMap& points) {
  uint64_t c = 0;
  for (const auto& [n, v] : points)
    for (const PointMtStruct& p : v) c += p.support > 3;
  return c;
}

// The input form prints the settings as given and ignores threshold and minSupport; the final form
// prints those two instead. The maximum size is the caller's effective value in both forms.
void printParams(const TNsv::OncoSVAlgoParam& p, const std::string names[2], bool final, double threshold,
                 int64_t maxSize, int32_t minSupport) {
  fprintf(stderr, "%s\n", final ? "Final params: " : "Input params: ");
  fprintf(stderr, "\tsyn_mode=%d\n\tpairend_mode=%d\n", p.syn_mode, p.pairend_mode);
  if (!final) fprintf(stderr, "\tsv_type=%s\n", p.sv_type.c_str());
  if (final)
    fprintf(stderr, "\tmin_mapQ=%g\n", threshold);
  else
    fprintf(stderr, "\tmin_mapQ=%d\n", p.min_maq_sv);
  if (!final) fprintf(stderr, "\tNormal sample=%s\n\tTumor_sample=%s\n", names[0].c_str(), names[1].c_str());
  fprintf(stderr,
          "\tgaptolinit=%u\n\tMinSVSize=%u\n\tMaxSVSize=%u\n\tMinMutLen=%u\n\tMinReadSupport=%u\n"
          "\tInitMinMutLen=%u\n\tInitMinReadSupport=%u\n\tminMatchLen=%u\n\tMaxGap=%d\n\tMinGap=%d\n"
          "\tisize_margin=%u\n\tminReadPairSupport=%u\n\tmin_read_support=%d\n",
          static_cast<unsigned>(p.gaptolinit), static_cast<unsigned>(p.MinSVSize), static_cast<unsigned>(maxSize),
          static_cast<unsigned>(p.MinMutLen), static_cast<unsigned>(p.MinReadSupport),
          static_cast<unsigned>(p.InitMinMutLen), static_cast<unsigned>(p.InitMinReadSupport),
          static_cast<unsigned>(p.minMatchLen), p.max_isize, p.min_isize, static_cast<unsigned>(p.isize_margin),
          static_cast<unsigned>(p.minReadPairSupport), final ? minSupport : p.min_read_support_override);
}

// What the call owns that an exception must not leave behind.
struct CallGuard {
  // Empty means there is no file to remove.
  std::string unsorted;
  FILE* file = nullptr;
  PartnerMap partners;
  std::vector<PileupFileSet> pileups;
  // Set once the sorted output exists and the unsorted file is gone; until then the destructor
  // deletes the unsorted file.
  bool done = false;
  // The file is closed before it is unlinked. The pileup sets are also closed at the end of a
  // successful call, so close() is then run on them twice and has to tolerate that.
  ~CallGuard() {
    freePartners(partners);
    for (PileupFileSet& s : pileups) s.close();
    if (file) fclose(file);
    if (!done && !unsorted.empty()) unlink(unsorted.c_str());
  }
};

// Three passes over one contig: two junction pairs, then a single breakpoint followed by a pair,
// then a pair followed by a single one. The two flags passed to the check tell which side is the
// single one. The pass order matters, as it decides which combination is offered a breakpoint
// first.
void inversions(PairingContext& ctx, std::vector<PointMtStruct>& B, const std::string& contig, int32_t gaptolinit,
                std::vector<SplitReadCandidate>& IS, std::vector<SplitReadCandidate>& ID) {
  const size_t n = B.size();
  // This limit holds for all three passes, so a contig with three breakpoints is not searched even
  // though the later loops need only three.
  if (n < 4) return;
  const GroupList& g = ctx.groups;
  // A negative setting is raised to 0 before the cast; -1 would otherwise become a gap of
  // 4294967295.
  const uint32_t gap = static_cast<uint32_t>(std::max(gaptolinit, 0));
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (!isJunctionPairWithin(B, i, g, gap)) continue;
    // A pair takes two neighbouring elements, so the partner starts at i + 2 to avoid sharing one.
    // With n = 4 the one combination is i = 0, j = 2. The first partner accepted ends the scan.
    for (size_t j = i + 2; j + 2 <= n; ++j)
      if (isJunctionPairWithin(B, j, g, gap) &&
          checkInversionPair(ctx, B, i, j, contig, "INV", false, false, IS, ID, gaptolinit))
        break;
  }
  // The single breakpoint comes first here and the pair after it. This pass and the next use a
  // fixed 10 where the first one passes gaptolinit.
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (!available(B[i], g)) continue;
    for (size_t j = i + 1; j + 2 <= n; ++j)
      if (isJunctionPair(B, j, g) && checkInversionPair(ctx, B, i, j, contig, "INV", true, false, IS, ID, 10)) break;
  }
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (!isJunctionPair(B, i, g)) continue;
    for (size_t j = i + 2; j < n; ++j) {
      // The check receives B and ctx for writing, so the pair at i is tested again before each
      // partner and the scan ends as soon as it no longer qualifies.
      if (!isJunctionPair(B, i, g)) break;
      if (checkInversionPair(ctx, B, i, j, contig, "INV", false, true, IS, ID, 10)) break;
    }
  }
}

// Offers each available breakpoint its partners in vector order, nearest first: to the right in
// the first pass, to the left in the second. With three breakpoints the first pass can try 0-1,
// 0-2 and 1-2, the second 1-0, 2-1 and 2-0, so the same pairs come back with the arguments
// swapped.
void deletionsAndDuplications(PairingContext& ctx, std::vector<PointMtStruct>& B, const std::string& contig,
                              std::vector<SplitReadCandidate>& DS, std::vector<SplitReadCandidate>& DD) {
  const size_t n = B.size();
  if (n < 2) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    if (!available(B[i], ctx.groups)) continue;
    for (size_t j = i + 1; j < n; ++j)
      if (pairRLBreakpoints(ctx, B[i], B[j], contig, "=", DS, DD)) break;
  }
  for (size_t i = 1; i < n; ++i) {
    if (!available(B[i], ctx.groups)) continue;
    // The test happens before the decrement, so the body sees i - 1 down to 0 and the unsigned
    // index never wraps inside it; i = 2 gives 1, then 0.
    for (size_t j = i; j-- > 0;)
      if (pairRLBreakpoints(ctx, B[i], B[j], contig, "=", DS, DD)) break;
  }
}

// One partner-search task per seeded breakpoint, collected in submission
// order; the first failed task's exception is rethrown.
void searchPartners(PartnerSearch& s, thread_coop* pool) {
  // The name pointers refer to keys of the candidate map, which stay in place as long as the map
  // is not changed during the search.
  std::vector<std::pair<const std::string*, size_t>> tasks;
  for (const auto& [name, v] : s.candidates)
    for (size_t i = 0; i < v.size(); ++i) tasks.emplace_back(&name, i);
  static ResourceProfiler::Counter* timer = ResourceProfiler::counter("BRNTrav");
  // Without a pool the tasks run here in the same order, and an exception leaves at once instead
  // of being collected.
  if (!pool) {
    ResourceProfiler::Timer t(timer);
    for (auto& [name, i] : tasks) FindBNDPartner(s, *name, i);
    return;
  }
  std::vector<std::future<void>> futures;
  futures.reserve(tasks.size());
  {
    // With a pool the timer covers just the submitting; the wait lies outside its scope.
    ResourceProfiler::Timer t(timer);
    for (size_t k = 0; k < tasks.size(); ++k) {
      const std::string* name = tasks[k].first;
      const size_t i = tasks[k].second;
      // The name and index are copied because the loop moves on, while s is captured by reference.
      // It must therefore outlive the tasks, which is why the function waits for them before
      // returning.
      futures.push_back(pool->submit([&s, name, i] { FindBNDPartner(s, *name, i); }));
    }
  }
  wait_each(pool, futures);
}

}  // namespace

// Looks for neighbouring breakpoints that form a junction pair and are both well supported with
// long enough clips. A hit is filed under its contig and the index of the pair's first element.
// The candidates point into the breakpoint vectors, so those must stay unchanged while the
// insertions are in use.
void insertionCandidates(std::map<std::string, std::vector<PointMtStruct>>& points,
                         const std::map<std::string, int>& contigIndex, const GroupList& groups, int32_t minSupport,
                         InsertionMap& insertions) {
  for (auto& [name, v] : points) {
    auto id = contigIndex.find(name);
    if (id == contigIndex.end()) continue;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      if (!isJunctionPair(v, i, groups)) continue;
      // Orders the pair by side, not by position: R is the breakpoint with side 'R' whichever of
      // the two comes first.
      PointMtStruct& L = v[i].side == 'R' ? v[i + 1] : v[i];
      PointMtStruct& R = v[i].side == 'R' ? v[i] : v[i + 1];
      // Support must exceed the minimum, so 3 needs at least 4, while a clip of exactly 20 passes.
      // The casts keep a negative minimum from being compared as a huge unsigned number.
      if (static_cast<int64_t>(L.support) <= minSupport || static_cast<int64_t>(R.support) <= minSupport ||
          L.clipLen < 20 || R.clipLen < 20)
        continue;
      BNDIndex b;
      b.bpA = &L;
      b.bpB = &R;
      b.contigA = static_cast<uint32_t>(id->second);
      // L.pos is taken one lower, R.pos as it is. L at 500 with R at 503 gives 499; L at 500 with
      // R at 498 gives 498.
      b.posA = std::min(L.pos - 1, R.pos);
      insertions[name][static_cast<uint32_t>(i)].assign(1, b);
    }
  }
}

// Numbers the contigs that have breakpoints, in the name order of the map and not in the order of
// the contig list: chr1, chr2 and chr10 become 0, 2 and 1. With out empty on entry, a contig's
// index is also its place in out. The pointers in out refer to elements of contigs, which must
// outlive them. Names not in the contig list get no index.
std::map<std::string, int> indexEvidenceContigs(const std::vector<Contig>& contigs, std::vector<const Contig*>& out,
                                                const std::map<std::string, std::vector<PointMtStruct>>& points) {
  std::map<std::string, const Contig*> byName;
  // emplace keeps the first entry if a name is listed twice.
  for (const Contig& c : contigs) byName.emplace(c.name, &c);
  std::map<std::string, int> index;
  for (const auto& [name, v] : points) {
    auto it = byName.find(name);
    if (it == byName.end()) continue;
    index[name] = static_cast<int>(out.size());
    out.push_back(it->second);
  }
  return index;
}

// Returns 0 on completion and reports failure by exception. A null mapperCommand leaves out the
// realignment, and a null pool makes the partner search run in the calling thread.
int RunTNsv(const std::string& algoName, thread_coop* pool, const char* dataPath, const char* matePath,
            const char* outputPath, const TNsv::OncoSVAlgoParam& param, const std::string names[2],
            const char* mapperCommand, const char* referencePath, const char* realignBase,
            const std::vector<std::string>& pileupTags, const std::vector<Contig>& contigs, bool verbose,
            FAHandle* reference, const ReadCache& reads, int tumorSample, const TNsv::OncoSVAlgoParam& engineParam,
            const std::string& tempDir, bool intermediate) {

  // Step 1: settings.
  EffectiveSettings eff = effectiveSettings(param);
  // Stays 0 unless verbose; the lines that print elapsed time from it are verbose ones too.
  double startTime = 0;
  if (verbose) {
    printParams(param, names, false, 0, eff.maxSvSize, 0);
    memoryLine();
    startTime = wall_time();
  }
  // Declared before the tables and therefore destroyed after them. When its destructor frees the
  // partners, points, groups and insertions are already gone, so that cleanup must not follow
  // pointers into them.
  CallGuard guard;
  std::vector<std::string> contigNames;
  for (const Contig& c : contigs) contigNames.push_back(c.name);
  guard.pileups.resize(pileupTags.size());
  for (PileupFileSet& s : guard.pileups) s.allowOnly(contigNames);
  fprintf(stderr, "SV detections with %s%s%s%s\n", eff.del() ? "DEL " : "", eff.inv() ? "INV " : "",
          eff.dup() ? "DUP " : "", eff.fus() ? "FUS " : "");

  // Step 2: load.
  PackingStore store;
  // Declared after the packing store, so the breakpoints are destroyed before the store they were
  // packed into.
  PointMap points;
  uint64_t records = 0;
  {
    // The inner scope releases this cache as soon as loading ends. The mapping quality filter is
    // on just for syn_mode 0.
    VCFCache data(dataPath, GenomeIndex::Param());
    records = loadBreakpoints(data, contigs, param.syn_mode == 0, eff.mapqThreshold, points, store);
  }
  std::vector<const Contig*> contigList;
  const std::map<std::string, int> contigIndex = indexEvidenceContigs(contigs, contigList, points);
  if (verbose) fprintf(stderr, "Read %lu records\n", static_cast<unsigned long>(records));
  // opened for the read-pair stage; checks the file
  std::unique_ptr<VCFCache> mate(new VCFCache(matePath, GenomeIndex::Param()));
  // Taken once from the loaded breakpoints, before grouping; it later selects the seed support for
  // clustering as well.
  const uint64_t strong = strongCount(points);
  int32_t minSupport = minReadSupportFor(strong, param.min_read_support_override);
  uint64_t total = 0;
  for (const auto& [n, v] : points) total += v.size();
  if (verbose) {
    uint64_t above = 0;
    for (const auto& [n, v] : points)
      for (const PointMtStruct& p : v) above += static_cast<int64_t>(p.support) > minSupport;
    fprintf(stderr, "With default min_read_support (3), there are %lu breaking points\n",
            static_cast<unsigned long>(strong));
    fprintf(stderr, "With min_read_support %d, there are %lu breaking points\n", minSupport,
            static_cast<unsigned long>(above));
    fprintf(stderr, "With MapQ threshold %g, there are %lu breaking points\n", static_cast<double>(eff.mapqThreshold),
            static_cast<unsigned long>(total));
    memoryLine();
    fprintf(stderr, "\rLoad %lu.                     \n", static_cast<unsigned long>(total));
  }

  // Step 3: grouping.
  GroupList groups;
  // With syn_mode 0 the group list goes on to the later steps empty.
  if (param.syn_mode != 0 && total) {
    for (auto c = points.begin(); c != points.end(); ++c) {
      if (verbose) fprintf(stderr, "\rDedup %s........              ", c->first.c_str());
      std::vector<PointMtStruct>& v = c->second;
      for (size_t i = 0; i < v.size(); ++i) {
        // Compares each unordered pair once: the rest of this contig first, then whole later
        // contigs. Contigs with 2 and 3 breakpoints give 1 + 3 + 6 = 10 comparisons, so the cost
        // grows with the square of the total. Breakpoints are identified by contig and index,
        // which is one reason the vectors must keep their order.
        for (size_t j = i + 1; j < v.size(); ++j)
          mergeBreakpoints(v[i], v[j], groups, {c->first, static_cast<uint32_t>(i)},
                           {c->first, static_cast<uint32_t>(j)}, store);
        for (auto d = std::next(c); d != points.end(); ++d)
          for (size_t j = 0; j < d->second.size(); ++j)
            mergeBreakpoints(v[i], d->second[j], groups, {c->first, static_cast<uint32_t>(i)},
                             {d->first, static_cast<uint32_t>(j)}, store);
      }
    }
    if (verbose) fprintf(stderr, "\rDetecting                                 ");
  }

  // Step 4: output.
  guard.unsorted = std::string(outputPath) + ".unsorted";
  guard.file = fopen(guard.unsorted.c_str(), "w");
  if (!guard.file) {
    // errno is saved first because the string work that follows may change it. The path is cleared
    // so the guard does not unlink a file this call failed to open.
    const int err = errno;
    guard.unsorted.clear();
    throw RuntimeError(err_msg("Failed to open file %s: %s", (std::string(outputPath) + ".unsorted").c_str(),
                               strerror(err)));
  }
  SvOutput out;
  // Borrowed: the guard keeps ownership of the stream and closes it if a stage throws.
  out.file = guard.file;
  writeSvHeader(out, param.syn_mode != 0, names[1], names[0], contigs);

  // Step 5: inversions, deletions and duplications.
  int svCounter = 0;
  std::vector<UsedJunction> used;
  // Filled while pairing below and then handed on to the realignment step.
  std::vector<SplitReadCandidate> IS, ID, DS, DD;
  // Initialised by position, so this list must follow the field order of PairingContext.
  PairingContext ctx{out, svCounter, used, groups, points, guard.pileups, pileupTags, param.MinSVSize, eff.maxSvSize,
                     verbose};
  if (eff.inv())
    for (auto& [name, v] : points) inversions(ctx, v, name, param.gaptolinit, IS, ID);
  if (eff.del() || eff.dup())
    for (auto& [name, v] : points) deletionsAndDuplications(ctx, v, name, DS, DD);

  // Step 6: shared tables.
  CalledPositions called;
  const QualScore score = QualScore::core();
  Ranges ranges;
  minSupport = minReadSupportFor(strong, param.min_read_support_override);
  if (verbose) fprintf(stderr, "\rmin_read_support = %d                \n", minSupport);

  // Step 7: breakend pairs.
  uint32_t widest = 0, bndCounter = 0;
  // If this step is off, ranges stays empty and widest and bndCounter stay 0, and the later steps
  // start from those values.
  if (eff.fus()) {
    const uint32_t k = kmerSize(static_cast<uint32_t>(param.minMatchLen));
    CandidateMap seeded;
    uint64_t bufWords = 0, n = 0;
    for (auto& [name, v] : points)
      for (PointMtStruct& p : v)
        if (seedBreakpoint(p, k, static_cast<uint32_t>(param.minMatchLen), minSupport)) {
          seeded[name].push_back(&p);
          // Keeps the packed size of the longest seeded breakpoint, anchor plus clip, so one
          // buffer size fits any seed in the search.
          bufWords = std::max<uint64_t>(bufWords, packedWords(static_cast<size_t>(p.anchorLen) + p.clipLen));
          ++n;
        }
    if (verbose)
      fprintf(stderr, "Elapsed time in preparation %g seconds; KmerSize = %u; After setassem: Current mem: %ld; peak mem: %lu\n",
              wall_time() - startTime, k, current_rss() >> 20, static_cast<unsigned long>(peak_rss() >> 20));
    // The seeds live until the end of this block, while the partners found go into the guard
    // because clustering reads them later.
    PartnerSearch search(seeded, groups, contigIndex, guard.partners);
    search.minSupport = minSupport;
    search.minLength = static_cast<uint32_t>(param.minMatchLen);
    search.k = k;
    // Clamped before the unsigned cast. The upper distance that follows is the largest 32-bit
    // signed value, so the configured maximum size does not limit this search.
    search.minDistance = static_cast<uint32_t>(std::max(param.MinSVSize, 0));
    search.maxDistance = 2147483647;
    search.minFlank = 10;
    // Number of unordered pairs among n seeds: 5 seeds give 10, and none gives 0.
    search.totalPairs = n * (n ? n - 1 : 0) / 2;
    search.bufWords = bufWords;
    search.startTime = wall_time();
    // Returns after the tasks have ended, so the settling below reads the partner map with no
    // search still writing to it.
    searchPartners(search, pool);
    static ResourceProfiler::Counter* resol = ResourceProfiler::counter("BRNResol1");
    ResourceProfiler::Timer t(resol);
    ranges = settleBreakendPairs(guard.partners, groups, param.pairend_mode, score, called, out, reference, widest,
                                 contigList, bndCounter);
  }

  // Step 8: summary.
  if (verbose) {
    printParams(param, names, true, static_cast<double>(eff.mapqThreshold), eff.maxSvSize, minSupport);
    memoryLine("After BND pairng: ");
    fprintf(stderr, "Elapsed time in BND pairing %g seconds; \n\r", wall_time() - startTime);
  }

  // Step 9: insertions.
  int insCounter = 0;
  InsertionMap insertions;  // the read-pair ranges point into it
  // The same condition guards the clustering step, which also needs pairend_mode to be set.
  if (param.syn_mode == 0) {
    {
      static ResourceProfiler::Counter* trav = ResourceProfiler::counter("INSTrav");
      ResourceProfiler::Timer t(trav);
      insertionCandidates(points, contigIndex, groups, minSupport, insertions);
    }
    settleInsertions(insertions, param.pairend_mode, out, groups, called, ranges, score, insCounter, reference, widest,
                     contigList);
    if (verbose) memoryLine("After INS pairng: ");
  }

  // Step 10: read-pair clustering.
  if (param.syn_mode == 0 && param.pairend_mode != 0) {
    if (verbose) {
      fprintf(stderr, "Cluster pairs\n");
      fprintf(stderr, "Elapsed time before clustering %g seconds; ", wall_time() - startTime);
      memoryLine("After INS pairng: ");
    }
    static ResourceProfiler::Counter* dc = ResourceProfiler::counter("DCResolve");
    ResourceProfiler::Timer t(dc);
    // Filled with pointers to locals of this function, the mate cache staying owned by its
    // unique_ptr. ClusterPairs must therefore be finished with them when it returns.
    ClusterInputs ci;
    ci.pool = pool;
    ci.mate = mate.get();
    ci.reads = const_cast<ReadCache*>(&reads);  // only cloned: the clones read their own inputs
    ci.reference = reference;
    ci.contigs = &contigList;
    ci.points = &points;
    ci.groups = &groups;
    ci.contigIndex = &contigIndex;
    ci.partners = &guard.partners;
    ci.insertions = &insertions;
    ci.ranges = &ranges;
    ci.rangeMargin = widest;
    ci.called = &called;
    ci.out = &out;
    ci.score = &score;
    // Passed by address so that clustering carries on from the insertion and breakend counts
    // reached above.
    ci.insCounter = &insCounter;
    ci.bndCounter = &bndCounter;
    ci.bndOn = eff.fus();
    ci.verbose = verbose;
    ci.isizeMargin = param.isize_margin;
    ci.minGap = param.min_isize;
    ci.maxGap = param.max_isize;
    ci.minSize = param.MinSVSize;
    ci.maxSize = eff.maxSvSize;
    ci.minMatch = static_cast<uint32_t>(param.minMatchLen);
    // More than 1,000,000 strong breakpoints raise the seed support from 2 to 5; exactly 1,000,000
    // still gives 2.
    ci.minSeedSupport = strong > 1000000 ? 5 : 2;
    ci.minPairSupport = static_cast<uint32_t>(std::max(param.minReadPairSupport, 0));
    ci.tumorSample = tumorSample;
    // The flag mask comes from engineParam, unlike the other limits here, which come from param.
    ci.readMask = static_cast<uint32_t>(parseReadFlagMask(static_cast<int>(TNsv::kDefaultMask),
                                                          engineParam.read_flag_mask.c_str(),
                                                          static_cast<int>(TNsv::kFixedMask)));
    ci.minMapq = param.min_maq_sv;
    ClusterPairs(ci);
    if (verbose) fprintf(stderr, "Elapsed time during clustering %g seconds; \n", wall_time() - startTime);
  }

  // Step 11: realignment.
  if (mapperCommand) {
    RealignSettings rs;
    rs.command = mapperCommand;
    // A null path becomes an empty string, since a std::string must not be built from a null
    // pointer.
    rs.reference = referencePath ? referencePath : "";
    // Without a given base the temporary files are sv_map_tmp.fq and sv_map_tmp.sam in tempDir.
    rs.base = realignBase ? realignBase : tempDir + "/sv_map_tmp";
    rs.minMutLen = param.MinMutLen;
    rs.minReadSupport = param.MinReadSupport;
    rs.initMinMutLen = param.InitMinMutLen;
    rs.initMinReadSupport = param.InitMinReadSupport;
    rs.verbose = verbose;
    // Must run while the output file is still open, and after the pairing steps, whose used
    // junctions decide which breakpoints remain.
    realignRemaining(ctx, rs, IS, ID, DS, DD);
  }

  // Step 12: finish.
  if (ferror(guard.file)) {
    const int err = errno ? errno : EIO;
    throw RuntimeError(err_msg("Failed to write to file %s: %s", guard.unsorted.c_str(), strerror(err)));
  }
  // The guard gives up the stream first because fclose releases it even when it fails, and a
  // second fclose from the destructor would be undefined. The result is checked because buffered
  // lines may reach the disk only now.
  FILE* f = guard.file;
  guard.file = nullptr;
  if (fclose(f) != 0)
    throw RuntimeError(err_msg("Failed to close file %s: %s", guard.unsorted.c_str(), strerror(errno)));
  // Needs the closed file, so that the buffered lines are in it. If sorting throws, done is still
  // false and the guard removes the unsorted file.
  sortAndMergeVcf(algoName, contigs, {guard.unsorted}, outputPath, tempDir, nullptr, pool, intermediate);
  unlink(guard.unsorted.c_str());
  guard.done = true;
  for (PileupFileSet& s : guard.pileups) s.close();
  if (verbose) {
    fprintf(stderr, "\rIdentified %d SVs             \n", svCounter);
    memoryLine();
  }
  (void)matePath;
  return 0;
}

}  // namespace tnsv
