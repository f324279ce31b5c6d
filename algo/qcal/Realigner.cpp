/*
 * Realigns reads around indels, one shard at a time, and hands them on through a mate fixer. Each
 * step of exec marks positions with indel or point evidence, chains them into targets, fetches
 * reads, passes on those ending before a target unchanged and cleans those over it. Cleaning
 * builds candidate sequences from known indels and from indels in the reads, picks the one with
 * the lowest sum of mismatch qualities and applies it only if several checks pass. The pending
 * target, the last output read and the range start carry over between steps, so steps must follow
 * init in ascending order.
 */
#include "algo/qcal/Realigner.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <unordered_set>

#include "algo/algo/ContigEnd.h"
#include "algo/algo/OptionSet.h"
#include "base/coop.h"
#include "base/saturate.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/vcfcache.h"

// Bit mask, set from the environment variable dbglevel: 0x01 emitted records, 0x02 details of
// cleaning, 0x04 cleaned targets, 0x08 created targets, 0x10 marked positions, 0x20 mate fixer
// trace, 0x40 fetch ranges, 0x80 state after a step. The bits combine, so 5 shows emitted records
// and cleaned targets.
int realignDebugLevel = 0;

namespace {

// Only known_sites has a short letter. The constructor recognises it by that letter and looks the
// others up by name through their index in this table, so a new option needs its own branch there.
const OptionSet::Entry kRealignerOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner");

// Reads longer than this on the reference neither create targets nor get
// cleaned, so that the targets near a shard end are the same in both
// neighbouring engines.
constexpr Locus kMaxTargetReadSpan = 1000;
// Targets starting less than this far after a chain restart are guarded: their reads are collected
// and output, but not realigned.
constexpr Locus kGuardLength = 1000;
// Upper limit given both to finalizeUpdate and to the mate fixer, which have to agree on how far a
// read may move.
constexpr int kMaxMove = 200;
// Reads over one event at which cleanTarget gives up and outputs what it has collected unchanged.
constexpr int kMaxReadsPerTarget = 20000;
constexpr int kCleanIsizeBound = 3000;

// A missing platform counts as not flow based. The comparison ignores case.
bool isFlowPlatform(const char* pl) {
  return pl && (strcasecmp(pl, "454") == 0 || strcasecmp(pl, "LS454") == 0 || strcasecmp(pl, "IONTORRENT") == 0);
}

// Counts match operations, not stretches between gaps: 40M2D60M gives 2, but 20M1X29M gives 3
// although it has no gap. cleanReads takes a count of 2 as the sign of a possible single indel.
int aligned_blocks(const Read* r) {
  int n = 0;
  for (int i = 0; i < r->ncigar; ++i) {
    uint32_t op = bam_cigar_op(r->cigar[i]);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) ++n;
  }
  return n;
}

// Callers keep the result in a function-local static, so the lookup by name happens once per call
// site.
ResourceProfiler::Counter* counter(const char* name) { return ResourceProfiler::counter(name); }

void printConsensus(FILE* out, const Consensus& k) {
  fprintf(out, "Consensus(%d:%s:", k.offset, k.bases.c_str());
  printCigar(out, static_cast<int>(k.cigar.size()), k.cigar.data());
  fprintf(out, ":%d)", k.mismatchSum);
}

void printAlignedRead(FILE* out, const AlignedRead& a) {
  const Read* r = a.read;
  // A newStart of -1 means that no new start was set, so the read's own position is shown.
  // Positions are 0-based inside and printed 1-based.
  fprintf(out, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t",
          a.newStart == -1 ? static_cast<int>(r->pos) + 1 : a.newStart + 1, a.mismatchScore, a.alignedScore,
          a.realignedMappingQual);
  fprintf(out, "%s\t", r->name);
  fwrite(r->getBases(), 1, r->len, out);
  fputc('\t', out);
  for (int i = 0; i < r->len; ++i) fputc(r->getQuals()[i] + 33, out);
  fputc('\t', out);
  // An empty newCigar stands for the read's own CIGAR, here as in mismatchColumnsReduced.
  if (a.newCigar.empty())
    fputs(r->getCigarString().c_str(), out);
  else
    printCigar(out, static_cast<int>(a.newCigar.size()), a.newCigar.data());
  fputc('\n', out);
}

void printRead(FILE* out, Read* r) {
  bam1_t* b = bam1_init();
  r->toBam(b);
  printBamRecord(out, b, false);
  bam1_free(b);
}

}  // namespace

// ---------------------------------------------------------------- classification

int classifyAllele(const char* a, size_t n, int r) {
  // Codes: 5 for symbolic, breakend or otherwise unusable alleles, 3 for a length that differs
  // from REF, 1 for a single base change, 2 for a longer change of equal length. The tests for 5
  // come first because such text has a length too and would otherwise pass as an indel.
  if (n >= 3 && a[0] == '<' && a[n - 1] == '>') return 5;
  if (n == 1 && static_cast<unsigned char>(a[0]) < ' ') return 5;
  // Catches the missing allele "." as well as single breakends such as "G." or ".G".
  if (n > 0 && (a[0] == '.' || a[n - 1] == '.')) return 5;
  for (size_t i = 0; i < n; ++i)
    if (a[i] == '[' || a[i] == ']') return 5;
  // With REF length 1, "AT" gives 3 and "T" gives 1. With REF length 2, "GT" gives 2.
  if (static_cast<long>(n) != r) return 3;
  return r == 1 ? 1 : 2;
}

// Returns the class shared by the comma-separated alleles, or 4 when they differ. With REF length
// 1, "A,C" gives 1 and "A,AT" gives 4. The 4 sticks, because classifyAllele does not return it and
// so no later allele can match it.
int classifyAlleles(const char* alt, int refLen) {
  int result = 0;
  bool first = true;
  const char* p = alt;
  while (true) {
    const char* e = strchr(p, ',');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    int c = classifyAllele(p, n, refLen);
    if (first) {
      result = c;
      first = false;
    } else if (c != result) {
      result = 4;
    }
    if (!e) break;
    p = e + 1;
  }
  return result;
}

// ---------------------------------------------------------------- targets

RealignTarget::RealignTarget(const char* c, Locus s, Locus e, int fp, int k, bool kn)
    : contig(c), start(s), end(e), farestPos(fp), kind(k), known(kn) {
  // kind is a bit set: 2 for indel evidence, 1 for a point, 3 for both. Indel evidence alone
  // already gives an event range; a point is only remembered until another one close by turns the
  // pair into an event.
  if (kind & 2) {
    eventStart = static_cast<int>(start);
    eventStop = static_cast<int>(end);
  }
  if (kind & 1) points.push_back(static_cast<int>(start));
}

// Merges a later target into this one. createTargets visits positions in ascending order, which is
// why the stop can simply be replaced and points stays sorted.
void RealignTarget::absorb(const RealignTarget& n) {
  if (n.known) known = true;
  guarded = guarded || n.guarded;
  // Indel evidence moves the reach and the stop to those of the newcomer, while an event start
  // that is already set stays.
  if (n.kind & 2) {
    farestPos = n.farestPos;
    eventStop = n.eventStop;
    if (eventStart == -1) eventStart = n.eventStart;
  }
  if (n.kind & 1) {
    const int p = static_cast<int>(n.start);
    // Two points at most 9 apart count as an event. Points 100 and 108 give the event 100 to 108;
    // 100 and 110 do not. A point without a close predecessor is recorded but does not extend
    // farestPos, so it does not lengthen the chain.
    if (!points.empty() && p - points.back() <= 9) {
      farestPos = n.farestPos;
      eventStop = std::max(eventStop, p);
      eventStart = eventStart == -1 ? points.back() : std::min(eventStart, points.back());
    }
    // Added after the comparison, since points.back() above must still be the previous point.
    points.push_back(p);
  }
}

// ---------------------------------------------------------------- algorithm

Realigner::Realigner(const AlgoContext& ctx, int argc, char** argv) : ReadWriterAlgo(ctx, argv[0]) {
  commandLine = algoCommandLine(ctx.commandLine, argc, argv, CommandLineForm::ShardNeutral);
  OptionSet opts;
  opts.addTable(kRealignerOptions);
  // When help was printed the constructor ends here, with no output path and no caches set up.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.bam"))) return;
  std::string intervalListPath;
  try {
    int index = 0;
    int c;
    while ((c = opts.parse(argc, argv, &index)) != -1) {
      const char* opt = nullptr;
      if (c == 'k')
        opt = "known_sites";
      else if (c == 0)
        opt = opts.getEntries()[index].name;
      else
        throw InvalidArgument(name + ": unknown option");
      // Options are told apart by name from here on, whichever way they were given.
      if (strcmp(opt, "known_sites") == 0) {
        knownSites.push_back(optarg);
        if (!checkVcfAgainstReference(ctx.reference, optarg, false))
          throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
      } else if (strcmp(opt, "chunk_size") == 0) {
        chunkSize = optionInt(name, opt, optarg, 0);
      } else if (takeWriterOption(opt, optarg)) {
      } else if (strcmp(opt, "interval_list") == 0) {
        intervalListPath = optarg;
      } else if (strcmp(opt, "max_isize_for_matefix") == 0) {
        maxIsizeForMatefix = optionInt(name, opt, optarg);
      }
    }
    opts.reset();
    int positional = argc - optind;
    if (positional < 1) throw InvalidArgument(name + ": missing output file");
    if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
    if (maxIsizeForMatefix < 0) throw InvalidArgument(name + ": invalid max_isize_for_matefix");
    // The case of both inputs missing is tested first so that it gets its own message.
    if (!ctx.reference && !ctx.reads)
      throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
    if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
    if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
    outputPath = argv[optind];
    modes |= 1 << ShardedTraversal;

    // The interval list restricts where targets may start. Reads outside it are still fetched and
    // output.
    if (!intervalListPath.empty()) {
      std::vector<Contig> contigs;
      std::map<std::string, int> byName;
      ctx.reference->getContigs(contigs, byName);
      // A line naming a contig the reference lacks is refused at that line.
      targetList.knownContigs = &byName;
      if (!targetList.open(intervalListPath.c_str()))
        throw RuntimeError(name + ": Failed to load interval list " + intervalListPath);
      // byName is local to this block, so the pointer to it must be cleared before the block ends.
      targetList.knownContigs = nullptr;
      targetList.normalize();
      if (targetList.checkContigs(contigs) < 1)
        throw RuntimeError(name + ": the contigs in target list don't match the reference");
      hasTargetList = true;
      targetList.getIntervals(targetIntervals);
    }
    // Opened after the option checks. These are raw pointers owned by this object; engines work on
    // copies of them.
    for (const std::string& p : knownSites) knownSiteCaches.push_back(new VCFCache(p.c_str(), GenomeIndex::Param()));

    // Setting dbglevel, to whatever value, also lifts the refusal of intervals below.
    if (const char* dbg = getenv("dbglevel")) {
      realignDebugLevel = static_cast<int>(strtol(dbg, nullptr, 10));
    } else if (ctx.intervals) {
      throw InvalidArgument(name + ": interval is not supported");
    }

    // Starts as true and is cleared by the first read group of another platform. Without a header
    // or without read groups it stays true, and eligibleForCleaning then refuses the reads, so
    // they pass through unchanged.
    allFlowPlatform = true;
    anyFlowPlatform = false;
    if (const ReadFileHeader* h = ctx.reads->getHeader()) {
      for (const ReadGroup& g : h->readGroups) {
        if (isFlowPlatform(g.platform))
          anyFlowPlatform = true;
        else
          allFlowPlatform = false;
      }
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the caches opened so far are
    // deleted here before the exception goes on.
    opts.reset();
    for (VCFCache* c : knownSiteCaches) delete c;
    knownSiteCaches.clear();
    throw;
  }
}

Realigner::~Realigner() {
  for (VCFCache* c : knownSiteCaches) delete c;
}

Algo::Engine* Realigner::newEngine(const AlgoContext& engineCtx) {
  // The unique_ptr holds the writer until the raw pointer is handed to the engine.
  std::unique_ptr<ReadWriter> part(
      makeReadWriter(outputPath, engineCtx.reference, writerOptions, outputFormat.c_str()));
  return new Engine(engineCtx, this, part.release());
}

// ---------------------------------------------------------------- engine

Realigner::Engine::Engine(const AlgoContext& c, Realigner* a, ReadWriter* part)
    : ReadWriterAlgo::Engine(c, a, part),
      mateFixer(&c, part, a->maxIsizeForMatefix, kMaxMove, 150000, a->name.c_str()),
      chunkSize(a->chunkSize),
      maxIsizeForMatefix(a->maxIsizeForMatefix),
      allFlowPlatform(a->allFlowPlatform),
      anyFlowPlatform(a->anyFlowPlatform),
      hasTargetList(a->hasTargetList),
      targetIntervals(&a->targetIntervals) {
  // The engine copies each cache because setContig and advance change a cache's position, and
  // engines stand at different places. The copies are deleted in the engine's destructor.
  for (VCFCache* v : a->knownSiteCaches) knownSiteCaches.push_back(new VCFCache(*v));
}

Realigner::Engine::~Engine() {
  for (VCFCache* v : knownSiteCaches) delete v;
}

const char* Realigner::Engine::contigName() const { return ctx->shard.contig; }

// The range is half open. The engine works on a range wider than its shard, and this test keeps
// debug lines to the shard's own positions. The argument is a signed long so that an event start
// of -1 compares as negative.
bool Realigner::Engine::inOwnRange(long locus) const {
  return locus >= static_cast<long>(ctx->shard.start) && locus < static_cast<long>(ctx->shard.end);
}

bool Realigner::Engine::crossesShardEnd(long a, long b) const {
  // True when a shard end e satisfies lo < e <= hi, in either direction of the move. With an end
  // at 1000, a move from 999 to 1000 crosses it, while one from 1000 to 1005 does not, as both
  // positions belong to the right-hand shard.
  const long lo = std::min(a, b), hi = std::max(a, b);
  for (Locus e : shardEnds)
    if (lo < static_cast<long>(e) && static_cast<long>(e) <= hi) return true;
  return false;
}

// True within kGuardLength positions from a chain restart, the restart included. There a
// neighbouring engine, whose chain began earlier, may have formed a different target.
bool Realigner::Engine::inGuard(Locus p) const {
  for (Locus r : chainRestarts)
    if (p >= r && p - r < kGuardLength) return true;
  return false;
}

void Realigner::Engine::init() {
  if (ctx->mode == Help) return;
  ReadWriterAlgo::Engine::init();
  const Shard& sh = ctx->shard;
  // The widening on each side of the shard. With max_isize_for_matefix at 1200 it is 1700, so a
  // shard starting at 10000 begins its work at 8300.
  const Locus m = static_cast<Locus>(maxIsizeForMatefix) + 500;
  const Locus contigLen = ctx->contig ? ctx->contig->length : sh.end;
  regionStart = sh.start > m ? sh.start - m : 0;
  // Computed in 64 bits, as the shard end plus the margin may not fit a Locus.
  uint64_t we = static_cast<uint64_t>(sh.end) + m;
  // A contig length of 0 means unknown and sets no limit. The next line keeps the range from
  // ending before the shard does.
  regionEnd = static_cast<Locus>(std::min<uint64_t>(contigLen > 0 ? contigLen : we, we));
  if (regionEnd < sh.end) regionEnd = sh.end;
  // Target creation starts at the widened start, ahead of the first step, so that evidence left of
  // the shard is seen too.
  targetCursor = regionStart;
  lastOutputRead = nullptr;
  pendingTargets.clear();
  for (VCFCache* v : knownSiteCaches) v->setContig(sh.contig);
  if (realignDebugLevel & 0x20) mateFixer.trace = stderr;
  mateFixer.reset(regionStart);
  if (hasTargetList) {
    nextTargetInterval = 0;
    // A contig that the list does not name gives nullptr, for which createTargets makes no
    // targets.
    auto it = targetIntervals->find(sh.contig);
    contigTargetIntervals = it == targetIntervals->end() ? nullptr : &it->second;
  }
  // Agreement with the neighbours: every engine restarts its chains at the
  // widened start of each shard its range reaches (its own, where the left
  // neighbour restarts too, and the right one's), so that any two engines
  // make the same chains where their ranges overlap. Shards longer than
  // twice the widening meet only their two neighbours; shorter ones meet
  // more, whose ends are known from the length they were cut at.
  shardEnds.clear();
  chainRestarts.clear();
  nextChainRestart = 0;
  auto addEnd = [&](uint64_t e) {
    // Keeps only ends within one margin of the widened range. Position 0 and the contig end are
    // left out because no shard lies beyond them. e is 64 bits wide, so the sums do not wrap.
    if (e > 0 && (contigLen == 0 || e < contigLen) && e + m >= regionStart && e <= static_cast<uint64_t>(regionEnd) + m)
      shardEnds.push_back(static_cast<Locus>(e));
  };
  addEnd(sh.start);
  addEnd(sh.end);
  // The shard was cut from a longer piece at steps of cutLength, so the other cuts can be computed
  // without knowing those shards.
  if (sh.cutLength > 0 && sh.pieceStart <= sh.start && sh.end <= sh.pieceEnd) {
    addEnd(sh.pieceStart);
    addEnd(sh.pieceEnd);
    // Skips cuts too far left to matter. With piece start 0, cut length 1000, margin 1700 and
    // regionStart 8300, (8300 - 1700) / 1000 is 6 and the loop starts at 7000. The comparison
    // before the division keeps the unsigned subtraction from wrapping.
    const uint64_t first = static_cast<uint64_t>(regionStart) > static_cast<uint64_t>(sh.pieceStart) + m
                               ? (static_cast<uint64_t>(regionStart) - m - sh.pieceStart) / sh.cutLength
                               : 0;
    for (uint64_t e = sh.pieceStart + (first + 1) * static_cast<uint64_t>(sh.cutLength);
         e < sh.pieceEnd && e <= static_cast<uint64_t>(regionEnd) + m; e += sh.cutLength)
      addEnd(e);
  }
  // The shard's own ends also turn up among the computed cuts, so duplicates are removed. The
  // order matters below as well.
  std::sort(shardEnds.begin(), shardEnds.end());
  shardEnds.erase(std::unique(shardEnds.begin(), shardEnds.end()), shardEnds.end());
  // The restart belonging to an end is the widened start of the shard that begins there. As the
  // ends are sorted, the restarts come out ascending, which createTargets needs to walk them with
  // one index. Equal neighbours arise when several ends lie within the margin of position 0 and
  // are all clamped to 0.
  for (Locus e : shardEnds) {
    const Locus r = e > m ? e - m : 0;
    if (r >= regionStart && r < regionEnd && (chainRestarts.empty() || chainRestarts.back() != r))
      chainRestarts.push_back(r);
  }
}

std::list<Read*>::iterator Realigner::Engine::markerNode(std::list<Read*>& reads) {
  // The result is reads.end() both when nothing was output yet and when the read is not in the
  // list.
  if (!lastOutputRead) return reads.end();
  // Compares pointers, so the read is found only if the list holds the same object.
  auto it = std::find(reads.begin(), reads.end(), lastOutputRead);
  return it;
}

void Realigner::Engine::emitReads(Locus bound, std::list<Read*>& reads) {
  // Outputs reads in list order up to the first one that ends after bound. The last read output
  // stays in the list as a marker and is erased only when the next one replaces it, so that a
  // later call, or cleanTarget, knows where to go on.
  std::list<Read*>::iterator marker = reads.end();
  std::list<Read*>::iterator cur = reads.begin();
  if (lastOutputRead) {
    auto found = markerNode(reads);
    if (found == reads.end()) {
      // The marker is gone (it cannot be, as the range start never passes
      // it); drop what lies before its position and go on without it.
      const Locus at = lastOutputRead->pos;
      while (!reads.empty() && reads.front()->pos < at) reads.pop_front();
      cur = reads.begin();
    } else {
      // What precedes the marker was output in an earlier step and came back with the fetch.
      reads.erase(reads.begin(), found);
      marker = reads.begin();
      cur = std::next(marker);
    }
  }
  while (cur != reads.end()) {
    Read* r = *cur;
    // Stops at the first read that reaches past bound, even if later ones end earlier, to keep the
    // order. With bound 1000 and ends 990, 1010 and 995, only the first goes out.
    if (r->end > bound) break;
    if (marker != reads.end()) reads.erase(marker);
    marker = cur;
    lastOutputRead = r;
    ++cur;
    MateFixRead* e = mateFixer.newEntry(r);
    if (realignDebugLevel & 0x01) {
      fprintf(stderr, "emit ");
      printBamRecord(stderr, e->record, false);
      fputc('\n', stderr);
    }
    mateFixer.addRead(e, true);
  }
}

void Realigner::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* vcfCounter = counter("vcfadvance");
  static ResourceProfiler::Counter* createCounter = counter("execCreateTarget");
  static ResourceProfiler::Counter* fetchCounter = counter("readfetch");
  static ResourceProfiler::Counter* alignCounter = counter("execTargetAlign");
  const Shard& sh = ctx->shard;
  // The final step of the shard is stretched to the widened end, so that targets and reads beyond
  // the shard end are handled too.
  if (end == sh.end) end = regionEnd;
  const bool last = end == regionEnd;
  {
    ResourceProfiler::Timer t(vcfCounter);
    // Must come before createTargets and cleanTarget, which fetch events from these caches.
    for (VCFCache* v : knownSiteCaches) v->advance(regionStart, end);
  }
  {
    ResourceProfiler::Timer t(createCounter);
    // Starts at the cursor rather than at start, because the first step must also cover the
    // widened part before the shard.
    createTargets(targetCursor, end);
    targetCursor = end;
  }
  Locus fetchStart = regionStart;
  // Begins at the position of the last output read, not after it, so that the read itself is in
  // the list again as the marker.
  if (lastOutputRead && lastOutputRead->pos > fetchStart) fetchStart = lastOutputRead->pos;
  if (realignDebugLevel & 0x40) fprintf(stderr, "s = %d e = %d s_ = %d \n", start, end, fetchStart);
  std::list<Read*> reads;
  {
    ResourceProfiler::Timer t(fetchCounter);
    if (fetchStart < end) ctx->reads->fetch(fetchStart, end, rw()->readFlagMask, reads);
  }
  {
    ResourceProfiler::Timer t(alignCounter);
    // Reads ending at or before this position cannot overlap the event and may be output before
    // the target is cleaned.
    auto bound = [](const RealignTarget& p) {
      return p.eventStart >= 0 ? std::max<Locus>(p.start, static_cast<Locus>(p.eventStart)) : p.start;
    };
    if (pendingTargets.empty()) {
      emitReads(end, reads);
    } else {
      // The last target is set apart because later positions may still be absorbed into it. The
      // earlier ones are closed, as absorb is applied only to the last pending target.
      RealignTarget t = pendingTargets.back();
      pendingTargets.pop_back();
      for (const RealignTarget& p : pendingTargets) {
        emitReads(bound(p), reads);
        cleanTarget(p, reads);
      }
      pendingTargets.clear();
      emitReads(bound(t), reads);
      // Once end has reached farestPos, no later position can start below it, so the target cannot
      // grow any more. Otherwise it waits for the next step.
      if (last || t.farestPos <= 0 || end >= static_cast<Locus>(t.farestPos)) {
        cleanTarget(t, reads);
        emitReads(end, reads);
      } else {
        // Read before the move below, after which t must not be asked.
        const bool cleanable = t.cleanable();
        pendingTargets.push_back(std::move(t));
        // A target without a cleanable event holds no reads back. A cleanable one does: its reads
        // stay unemitted and are fetched again in the next step.
        if (!cleanable) emitReads(end, reads);
      }
    }
  }
  if (last) {
    // The shard that ends the contig also writes the records placed at or
    // past its end, which no step covers (there is no reference there to
    // realign them against).
    if (endsContig(*ctx, sh.end)) {
      ResourceProfiler::Timer t(fetchCounter);
      std::list<Read*> past;
      fetchPastContigEnd(*ctx, end, rw()->readFlagMask, past);
      // Records that start before end belong to the regular fetch, and adding them here would
      // output them twice.
      for (Read* r : past)
        if (r->pos >= end) reads.push_back(r);
    }
    // With the largest possible bound whatever is left goes out. The flush must follow, when the
    // mate fixer has received the last read.
    emitReads(0xFFFFFFFFu, reads);
    mateFixer.flushAtShardEnd();
  }
  // Finds how far the range start may advance: not past a waiting event, the last output read or
  // the mate fixer's position, and not backwards. With an old start of 4000, end 5000, event 4800,
  // last output read at 4700 and lastMateFixLoc 4500, the new start is 4500.
  const Locus s = regionStart;
  Locus c = end;
  if (!pendingTargets.empty()) {
    const RealignTarget& f = pendingTargets.front();
    if (f.eventStart >= 0) {
      Locus m = std::max<Locus>(static_cast<Locus>(f.eventStart), f.start);
      if (m > 0 && f.cleanable()) c = m;
    }
  }
  // Keeps the last output read inside the range, on which finding the marker in the next step
  // relies.
  if (lastOutputRead) c = std::max(s, std::min(c, lastOutputRead->pos));
  const Locus newStart = std::max(s, std::min(c, mateFixer.lastMateFixLoc));
  if (realignDebugLevel & 0x80) {
    fprintf(stderr,
            "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
            "peak_mem=%d ",
            start, lastOutputRead ? static_cast<int>(lastOutputRead->pos) : -1, mateFixer.lastMateFixLoc, newStart,
            static_cast<unsigned long>(reads.size()), static_cast<int>(current_rss() >> 20),
            static_cast<int>(peak_rss() >> 20));
    if (pendingTargets.empty())
      fprintf(stderr, "\n");
    else
      fprintf(stderr, "remaining ev : %d-%d\n", pendingTargets.back().eventStart + 1,
              pendingTargets.back().farestPos + 1);
  }
  regionStart = newStart;
}

void Realigner::Engine::createTargets(Locus from, Locus to) {
  // Nothing to do when an earlier step already covered the range.
  if (to <= from) return;
  if (hasTargetList) {
    if (!contigTargetIntervals) return;
    const std::vector<Interval>& iv = *contigTargetIntervals;
    // Intervals are passed once and in ascending order. The index survives between steps, so from
    // must not go backwards.
    while (nextTargetInterval < static_cast<int>(iv.size()) && iv[nextTargetInterval].end <= from)
      ++nextTargetInterval;
    if (nextTargetInterval >= static_cast<int>(iv.size()) || iv[nextTargetInterval].start >= to) return;
  }
  const size_t span = to - from;
  // One mark per position of the step, reset for each call. Known events and reads both write into
  // it, and the loop at the end turns marks into targets.
  locusMarks.assign(span, LocusMark());
  // Signed arithmetic, because an event or read may begin before from.
  auto inSpan = [&](long p) { return p >= static_cast<long>(from) && p < static_cast<long>(to); };
  auto mark = [&](long p) -> LocusMark& { return locusMarks[static_cast<size_t>(p - from)]; };
  const bool dbgMarks = realignDebugLevel & 0x10;

  // Known events.
  std::vector<const VCFCache::Event*> events;
  for (VCFCache* v : knownSiteCaches) v->fetch(from, to, events);
  for (const VCFCache::Event* e : events) {
    if (!(static_cast<long>(from) < e->end && static_cast<long>(e->start) < static_cast<long>(to))) continue;
    const char* refCol = e->column(VCFCache::Event::kRef);
    const char* altCol = e->column(VCFCache::Event::kAlt);
    const char* id = e->column(VCFCache::Event::kId);
    const int refLen = static_cast<int>(strlen(refCol));
    const int altLen = static_cast<int>(strlen(altCol));
    // The same span limit as for reads, for the same agreement between neighbouring shards.
    if (refLen > static_cast<int>(kMaxTargetReadSpan)) continue;
    const long es = e->start;
    // One base for one base. This sets a point but no reach of its own; farestPos comes from reads
    // covering the position. A known point that no read covers therefore gives no target.
    if (refLen == 1 && altLen == 1) {
      if (!inSpan(es)) continue;
      LocusMark& m = mark(es);
      m.flags |= LocusMark::kPoint;
      if (dbgMarks && inOwnRange(es)) fprintf(stderr, "locus:%ld set point event by event %s\n", es + 1, id);
      if (m.flags & LocusMark::kIndel) {
        m.farestPos = static_cast<int>(es + 1);
        if (dbgMarks && inOwnRange(es))
          fprintf(stderr, "locus:%ld set by event %s farestPos=%d\n", es + 1, id, m.farestPos);
      }
      continue;
    }
    const int n = classifyAlleles(altCol, refLen);
    if (n == 5) continue;
    const bool oneAllele = strchr(altCol, ',') == nullptr;
    // A plain insertion sits behind its anchor base, so only that one position is marked and the
    // reach ends right after it.
    if (n == 3 && refLen == 1 && oneAllele && es >= static_cast<long>(from)) {
      if (!inSpan(es)) continue;
      LocusMark& m = mark(es);
      m.flags |= LocusMark::kIndel | LocusMark::kInsertion | LocusMark::kKnown;
      m.farestPos = static_cast<int>(es + 1);
      if (dbgMarks && inOwnRange(es))
        fprintf(stderr, "locus:%ld set insert by event %s farestPos=%d\n", es + 1, id, m.farestPos);
    } else if (n == 1 || n == 3 || n == 4) {
      // Deletions, and sites with several alleles, mark each REF position. REF ACGT with ALT A at
      // 100 marks 100 to 103 with farestPos 104.
      for (int k = 0; k < refLen; ++k) {
        long c = es + k;
        if (c < static_cast<long>(from)) continue;
        // Positions from to onwards are marked in the next step, whose fetch returns the event
        // again.
        if (c >= static_cast<long>(to)) break;
        LocusMark& m = mark(c);
        if (n == 1 || n == 4) {
          m.flags |= LocusMark::kPoint;
          if (dbgMarks && inOwnRange(c)) fprintf(stderr, "locus:%ld set point event by event %s\n", c + 1, id);
        }
        if (n == 1 && (m.flags & LocusMark::kIndel)) {
          m.farestPos = static_cast<int>(c + 1);
          if (dbgMarks && inOwnRange(c))
            fprintf(stderr, "locus:%ld set by event %s farestPos=%d\n", c + 1, id, m.farestPos);
        }
        if (n == 3 || n == 4) {
          m.flags |= LocusMark::kIndel | LocusMark::kKnown;
          m.farestPos = static_cast<int>(es + refLen);
          if (dbgMarks && inOwnRange(c))
            fprintf(stderr, "locus:%ld set indel by event %s farestPos=%d\n", c + 1, id, m.farestPos);
        }
      }
    } else {
      // Replacements of equal length set no flag. They only change the reach of positions already
      // marked as indel.
      for (int k = 0; k < refLen; ++k) {
        long c = es + k;
        if (!inSpan(c)) continue;
        LocusMark& m = mark(c);
        if (m.flags & LocusMark::kIndel) {
          m.farestPos = static_cast<int>(es + refLen);
          if (dbgMarks && inOwnRange(c))
            fprintf(stderr, "locus:%ld set by event %s farestPos=%d\n", c + 1, id, m.farestPos);
        }
      }
    }
  }

  // Read evidence.
  std::list<Read*> reads;
  ctx->reads->fetch(from, to, ra()->targetFetchMask, reads);
  for (Read* r : reads) {
    if (r->end - r->pos > kMaxTargetReadSpan) continue;
    // ws and we bound the part of the read that counts as evidence, clipped to this step.
    long ws = std::max<long>(from, r->pos), we = std::min<long>(to, r->end);
    const uint16_t f = r->flag;
    // Both mates mapped, on opposite strands: bases outside the fragment are no evidence. A
    // forward read at 1000 ending at 1150 with insert size 80 counts only up to 1080. A reverse
    // read at 950 whose mate starts at 1000 counts only from 1000.
    if (r->isize != 0 && r->isize <= 100 && (f & 0xD) == 1 && ((f & 0x10) != 0) != ((f & 0x20) != 0)) {
      const long absIsize = r->isize < 0 ? -static_cast<long>(r->isize) : r->isize;
      if (!(f & 0x10)) {
        if (static_cast<int64_t>(r->mpos) + r->isize >= static_cast<int64_t>(r->pos))
          we = std::min<long>(we, static_cast<long>(r->pos) + absIsize);
      } else {
        if (static_cast<int64_t>(r->end) > static_cast<int64_t>(r->mpos) + 1) ws = std::max<long>(ws, r->mpos);
      }
    }
    if (we <= ws) continue;
    const int endPos = static_cast<int>(r->end);
    long ref = r->pos;
    for (int i = 0; i < r->ncigar; ++i) {
      const uint32_t c = r->cigar[i];
      const uint32_t op = bam_cigar_op(c);
      const long len = bam_cigar_oplen(c);
      // The operation covers a to b on the reference. ref advances before the filter below, so
      // that skipped operations still shift the ones after them.
      const long a = ref, b = (bam_cigar_type(op) & 2) ? ref + len : ref;
      ref = b;
      const bool isMatch = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
      if (!isMatch && op != BAM_CDEL) continue;
      if (a >= we || b <= ws) {
        if (a >= we) break;
        continue;
      }
      for (long p = std::max(a, ws); p < std::min(b, we); ++p) {
        LocusMark& m = mark(p);
        // A deletion marks each deleted position as indel, and the reach becomes the farthest end
        // of the reads showing it.
        if (op == BAM_CDEL) {
          m.flags |= LocusMark::kIndel;
          m.farestPos = std::max(m.farestPos, endPos);
          if (dbgMarks && inOwnRange(p))
            fprintf(stderr, "locus:%ld set del by read %s farestPos=%d\n", p + 1, r->name, endPos);
        } else if (endPos > m.farestPos) {
          // A matching base sets no flag but raises the reach, so that a target extends as far as
          // the reads covering it.
          m.farestPos = endPos;
          if (dbgMarks && inOwnRange(p))
            fprintf(stderr, "locus:%ld update farestPos by read %s farestPos=%d\n", p + 1, r->name, endPos);
        }
      }
      // An insertion is recorded from the block before it, at the block's last base. That base
      // lies inside the step, since b > ws was checked above. An insertion with no match or
      // deletion directly before it leaves no mark.
      if (b <= we && b <= static_cast<long>(to) && i + 1 < r->ncigar &&
          bam_cigar_op(r->cigar[i + 1]) == BAM_CINS) {
        LocusMark& m = mark(b - 1);
        m.flags |= LocusMark::kIndel | LocusMark::kInsertion;
        m.farestPos = std::max(m.farestPos, endPos);
        if (dbgMarks && inOwnRange(b - 1))
          fprintf(stderr, "locus:%ld set insertion by read %s farestPos=%d\n", b, r->name, endPos);
      }
    }
  }

  // Targets.
  const bool dbgTargets = realignDebugLevel & 0x08;
  for (Locus i = from; i < to; ++i) {
    if (hasTargetList) {
      const std::vector<Interval>& iv = *contigTargetIntervals;
      while (nextTargetInterval < static_cast<int>(iv.size()) && iv[nextTargetInterval].end <= i)
        ++nextTargetInterval;
      if (nextTargetInterval >= static_cast<int>(iv.size())) break;
      if (i < iv[nextTargetInterval].start) continue;
    }
    const LocusMark& m = locusMarks[i - from];
    // Needs both a flag and a reach; a position merely covered by reads has no flag.
    if (!(m.flags & (LocusMark::kIndel | LocusMark::kPoint)) || m.farestPos == -1) continue;
    const int kind = (m.flags & LocusMark::kIndel) ? ((m.flags & LocusMark::kPoint) ? 3 : 2) : 1;
    // An insertion lies between i and i + 1, hence the end one further.
    RealignTarget n(contigName(), i, (m.flags & LocusMark::kInsertion) ? i + 1 : i, m.farestPos, kind,
                    (m.flags & LocusMark::kKnown) != 0);
    n.guarded = inGuard(i);
    if (dbgTargets && inOwnRange(i)) {
      fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", contigName(), n.start + 1,
              n.end + 1, (m.flags & LocusMark::kIndel) ? 't' : 'f', (m.flags & LocusMark::kPoint) ? 't' : 'f',
              (m.flags & LocusMark::kInsertion) ? 't' : 'f', m.farestPos);
      fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", n.eventStart < 0 ? -1 : n.eventStart + 1,
              n.eventStop < 0 ? -1 : n.eventStop + 1, n.farestPos);
    }
    bool restart = false;
    // Several restarts may lie between two targets, so all that were passed are used up at once.
    // The restart takes effect at the first target at or after it.
    while (nextChainRestart < chainRestarts.size() && i >= chainRestarts[nextChainRestart]) {
      ++nextChainRestart;
      restart = true;
    }
    // A target starting below the reach of the previous one joins its chain. With a reach of 1150,
    // position 1149 is absorbed and 1150 opens a new target. After a restart a new target opens
    // regardless, whatever an engine further left had pending.
    if (!restart && !pendingTargets.empty() && pendingTargets.back().farestPos > 0 &&
        static_cast<long>(n.start) < pendingTargets.back().farestPos)
      pendingTargets.back().absorb(n);
    else
      pendingTargets.push_back(std::move(n));
  }
}

void Realigner::Engine::cleanTarget(const RealignTarget& t, std::list<Read*>& reads) {
  static ResourceProfiler::Counter* sepCounter = counter("separateReadsToClean");
  static ResourceProfiler::Counter* cleanCounter = counter("cleanRead");
  static ResourceProfiler::Counter* memCounter = counter("cleanAlignedReadMem");
  // Leaves the reads in the list; a later emitReads outputs them.
  if (!t.cleanable()) return;
  if ((realignDebugLevel & 0x04) && inOwnRange(t.eventStart)) {
    fprintf(stderr, "%s:%d", t.contig, t.eventStart + 1);
    if (t.eventStop > t.eventStart) fprintf(stderr, "-%d", t.eventStop + 1);
    fprintf(stderr, "\n");
  }
  std::vector<Read*> toClean, notToClean;
  // Owns the AlignedRead objects of the reads that were really realigned. Reads without an entry
  // are output as they are.
  std::unordered_map<Read*, AlignedRead*> result(1);
  {
    ResourceProfiler::Timer timer(sepCounter);
    std::list<Read*>::iterator marker = reads.end(), cur = reads.begin();
    if (lastOutputRead) {
      marker = markerNode(reads);
      cur = marker == reads.end() ? reads.begin() : std::next(marker);
    }
    int overlapping = 0;
    const long evStart = t.eventStart, evStop = t.eventStop;
    // Takes the reads in order until one starts after the event. Those ending before the event, or
    // not eligible, go out unchanged, but together with the cleaned ones so that all are sorted as
    // one batch.
    while (cur != reads.end()) {
      Read* r = *cur;
      if (static_cast<long>(r->pos) > evStop) break;
      bool over = static_cast<long>(r->end) > evStart;
      if (!over) {
        notToClean.push_back(r);
      } else {
        ++overlapping;
        (eligibleForCleaning(*r, allFlowPlatform, anyFlowPlatform) ? toClean : notToClean).push_back(r);
      }
      // The same marker handling as in emitReads: the read just taken stays in the list until the
      // next one is taken.
      lastOutputRead = r;
      if (marker != reads.end()) reads.erase(marker);
      marker = cur;
      ++cur;
      // Only the reads over the event range count, so that the decision
      // does not depend on where the previous emission stopped.
      if (over && overlapping >= kMaxReadsPerTarget) {
        // result is still empty here, so the reads go out unchanged. The rest of the list is left
        // for the following emitReads.
        outputCleanedReads(toClean, notToClean, result);
        return;
      }
    }
  }
  // A guarded target takes the same path without realignment.
  if (!toClean.empty() && !t.guarded) {
    ResourceProfiler::Timer timer(cleanCounter);
    cleanReads(t, toClean, result);
  }
  if (!toClean.empty() || !notToClean.empty()) outputCleanedReads(toClean, notToClean, result);
  ResourceProfiler::Timer timer(memCounter);
  // The rewritten records were released to the mate fixer by toBam(true), so only the wrappers are
  // freed.
  for (auto& [r, a] : result) delete a;
  result.clear();
}

void Realigner::Engine::outputCleanedReads(std::vector<Read*>& toClean, std::vector<Read*>& notToClean,
                                           std::unordered_map<Read*, AlignedRead*>& result) {
  static ResourceProfiler::Counter* outCounter = counter("outputCleanedReads");
  ResourceProfiler::Timer timer(outCounter);
  if (realignDebugLevel & 0x02) {
    fprintf(stderr, "readsNotToClean:\n");
    for (Read* r : notToClean) {
      printRead(stderr, r);
      fputc('\n', stderr);
    }
    fprintf(stderr, "readsToClean:\n");
    for (Read* r : toClean) {
      auto it = result.find(r);
      if (it != result.end())
        printBamRecord(stderr, it->second->toBam(false), false);
      else
        printRead(stderr, r);
      fputc('\n', stderr);
    }
    fprintf(stderr, "-----\n");
  }
  // Builds the entries first and sorts them afterwards, because a realigned read may have a new
  // start. The sort is stable, so entries that compare equal keep the order in which they were
  // added.
  std::vector<MateFixRead*> entries;
  entries.reserve(toClean.size() + notToClean.size());
  for (Read* r : notToClean) entries.push_back(mateFixer.newEntry(r));
  for (Read* r : toClean) {
    auto it = result.find(r);
    if (it != result.end())
      entries.push_back(mateFixer.newEntry(it->second->toBam(true), true));
    else
      entries.push_back(mateFixer.newEntry(r));
  }
  std::stable_sort(entries.begin(), entries.end(), MateFixLess());
  for (MateFixRead* e : entries) {
    if (realignDebugLevel & 0x01) {
      fprintf(stderr, "emit ");
      printBamRecord(stderr, e->record, false);
      fputc('\n', stderr);
    }
    mateFixer.addRead(e, false);
  }
}

// ---------------------------------------------------------------- consensus search

int raisedMappingQuality(int mapq) { return mapq == 255 ? 255 : std::min(254, mapq + 10); }

// Turns the drop in mismatch quality into tenths: from 180 to 120 gives 6.0, which passes the
// limit of 5.0 in cleanReads, while 160 to 120 gives 4.0 and fails.
double realignImprovement(uint64_t total, int best) {
  return (static_cast<double>(static_cast<int64_t>(total)) - best) * 0.1;
}

// Duplicates are accepted: they get realigned with the others, although findBestCon leaves them
// out of the sums.
bool eligibleForCleaning(const Read& r, bool allFlow, bool anyFlow) {
  const uint16_t f = r.flag;
  // If the whole input is flow based nothing is cleaned. A position of 0xFFFFFFFF marks an
  // unplaced read.
  if (allFlow || r.pos == 0xFFFFFFFFu) return false;
  if (f & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL)) return false;
  if (r.xflag & (BAM_XF_BADMATE | BAM_XF_MALFORMED | BAM_XF_ZEROMAPQUAL | BAM_XF_BADCIGAR | BAM_XF_NCIGAR)) return false;
  if (r.isize < -kCleanIsizeBound || r.isize > kCleanIsizeBound) return false;
  // For mixed input the read group decides. A read without a group is accepted.
  if (anyFlow && r.rg && isFlowPlatform(r.rg->platform)) return false;
  // Long spans would let the reads of one target reach past the region in
  // which neighbouring shards agree.
  return r.end - r.pos <= kMaxTargetReadSpan;
}

// Tries the read without gaps at all positions where it fits into b and returns the shift from its
// current start with the lowest score. Ties keep the current position if it is among the best,
// else the leftmost shift.
void bestPlacement(const std::string& b, int w, const AlignedRead& a, int& shift, int& score) {
  const Read& r = *a.read;
  const int lead = a.leadingSoftClip, trail = a.trailingSoftClip;
  const int n = r.len - lead - trail;
  const int bl = static_cast<int>(b.size());
  score = mismatchQualSum(r, b.data(), bl, w, lead, trail, 0, INT_MAX);
  shift = 0;
  if (score == 0) return;
  // lo puts the first unclipped base on the window start, hi the last one on the end of b. With w
  // 1000, 300 bases, n 100 and the read at 1120, the shifts run from -120 to 80.
  const long lo = static_cast<long>(w) - static_cast<long>(r.pos);
  const long hi = static_cast<long>(bl) - n + w - static_cast<long>(r.pos);
  for (long s = lo; s <= hi; ++s) {
    if (s == 0) continue;
    // The best score so far serves as the cap. Only a lower value is of interest, so the sum may
    // stop as soon as it passes.
    int v = mismatchQualSum(r, b.data(), bl, w, lead, trail, static_cast<int>(s), score);
    if (v < score) {
      score = v;
      shift = static_cast<int>(s);
      if (score == 0) break;
    }
  }
}

Consensus* findBestCon(const std::string&, int w, std::vector<AlignedRead*>& altReads, std::vector<Consensus>& cons,
                       std::vector<int>& readIdx, std::vector<int>& positions) {
  // Points into cons, which must not be resized while the result is in use.
  Consensus* best = nullptr;
  std::vector<int> idx, pos;
  for (Consensus& k : cons) {
    k.mismatchSum = 0;
    idx.clear();
    pos.clear();
    bool gaveUp = false;
    long sum = 0;
    for (size_t j = 0; j < altReads.size(); ++j) {
      const AlignedRead& a = *altReads[j];
      int shift = 0, v = 0;
      bestPlacement(k.bases, w, a, shift, v);
      // The read adopts the consensus only if that is no worse than its present alignment and
      // strictly better than its gapless placement on the reference. Otherwise it adds its
      // reference score to the sum.
      if (v <= a.alignedScore && v < a.mismatchScore) {
        idx.push_back(static_cast<int>(j));
        // Stored as an index into the consensus window, the form applyConsensus expects.
        pos.push_back(static_cast<int>(a.read->pos) + shift - w);
      } else {
        v = a.mismatchScore;
      }
      // Duplicates may be placed but have no say in which consensus wins.
      if (!(a.read->flag & BAM_FDUP)) sum += v;
      k.mismatchSum = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
      // The sum can only grow, so a candidate already above the best is dropped. Its mismatchSum
      // then stays a partial value. On a tie the earlier candidate wins.
      if (best && best->mismatchSum < k.mismatchSum) {
        gaveUp = true;
        break;
      }
    }
    if (!gaveUp && (!best || k.mismatchSum < best->mismatchSum)) {
      best = &k;
      readIdx = idx;
      positions = pos;
    }
  }
  return best;
}

namespace {

// Scores the candidates first to last as findBestCon does, but stores positions in matrix, one row
// per candidate and one column per read. INT_MIN marks a read that does not adopt the candidate.
// Tasks write to separate rows and need no lock; they share only bound, the lowest complete sum so
// far.
void findBestConChunk(int w, const std::vector<AlignedRead*>& altReads, std::vector<Consensus>& cons,
                      std::vector<int>& matrix, size_t first, size_t last, std::atomic<int>& bound) {
  static ResourceProfiler::Counter* chunkCounter = counter("cleanReads_findBestConChunk");
  ResourceProfiler::Timer timer(chunkCounter);
  const size_t n = altReads.size();
  for (size_t k = first; k < last; ++k) {
    Consensus& c = cons[k];
    long sum = 0;
    bool gaveUp = false;
    c.mismatchSum = 0;
    for (size_t j = 0; j < n; ++j) {
      const AlignedRead& a = *altReads[j];
      int shift = 0, v = 0;
      bestPlacement(c.bases, w, a, shift, v);
      if (v <= a.alignedScore && v < a.mismatchScore)
        matrix[k * n + j] = static_cast<int>(a.read->pos) + shift - w;
      else
        v = a.mismatchScore;
      if (!(a.read->flag & BAM_FDUP)) sum += v;
      c.mismatchSum = sum > INT_MAX ? INT_MAX : static_cast<int>(sum);
      if (bound.load() < c.mismatchSum) {
        gaveUp = true;
        break;
      }
    }
    // A dropped row has a partial sum above some complete one, so it cannot win the final
    // selection.
    if (gaveUp) continue;
    int cur = bound.load();
    // Lowers bound unless another task has already set a smaller value. A failed exchange reloads
    // cur, and the condition is tested again.
    while (c.mismatchSum < cur && !bound.compare_exchange_weak(cur, c.mismatchSum)) {
    }
  }
}

}  // namespace

// Gives the same result as findBestCon, with candidates scored in parallel. chunkSize must be at
// least 1, as cleanReads ensures; with 0 the block size would be 0 and the loop would not advance.
Consensus* findBestConCoop(thread_coop* pool, const std::string&, int w, std::vector<AlignedRead*>& altReads,
                           std::vector<Consensus>& cons, std::vector<int>& readIdx, std::vector<int>& positions,
                           int chunkSize) {
  const size_t n = altReads.size(), m = cons.size();
  // Also keeps the division by n below from dividing by zero.
  if (n == 0 || m == 0) return findBestCon(std::string(), w, altReads, cons, readIdx, positions);
  std::vector<int> matrix(m * n, INT_MIN);
  std::atomic<int> bound(INT_MAX);
  // Candidates per task, rounded up so that a task covers about chunkSize read and candidate
  // pairs. With chunkSize 1000 and 300 reads that is 4.
  const size_t per = (static_cast<size_t>(chunkSize) + n - 1) / n;
  std::vector<std::future<void>> futures;
  for (size_t first = 0; first < m; first += per) {
    const size_t last = std::min(first + per, m);
    futures.push_back(pool->submit([&, first, last] { findBestConChunk(w, altReads, cons, matrix, first, last, bound); }));
  }
  // The tasks refer to locals of this function, so all of them must finish before it may return or
  // throw. The first failure is kept and rethrown afterwards.
  std::exception_ptr failure;
  for (auto& f : futures) {
    pool->help(0);
    try {
      f.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  Consensus* best = nullptr;
  size_t bestRow = 0;
  // Goes through the candidates in index order with a strict comparison, so the choice does not
  // depend on which task finished first.
  for (size_t k = 0; k < m; ++k)
    if (!best || cons[k].mismatchSum < best->mismatchSum) {
      best = &cons[k];
      bestRow = k;
    }
  readIdx.clear();
  positions.clear();
  for (size_t j = 0; j < n; ++j)
    if (matrix[bestRow * n + j] != INT_MIN) {
      readIdx.push_back(static_cast<int>(j));
      positions.push_back(matrix[bestRow * n + j]);
    }
  return best;
}

// Derives the read's new start and CIGAR from its index p in the consensus. Returns false when the
// consensus CIGAR is not one indel beside a match, and cleanReads then gives up the target.
bool applyConsensus(const Consensus& k, int w, AlignedRead& a, int p) {
  const Read& r = *a.read;
  const long rl = r.len - a.leadingSoftClip - a.trailingSoftClip;
  if (k.cigar.size() < 2) return false;
  // g is the index of the indel in the consensus and len its length. Up to g, consensus and
  // reference share the same coordinates.
  uint32_t indel;
  long g, len;
  if (k.cigar.op(0) == BAM_CINS) {
    if (k.cigar.op(1) != BAM_CMATCH) return false;
    indel = BAM_CINS;
    g = k.offset;
    len = k.cigar.len(0);
  } else {
    if (k.cigar.op(0) != BAM_CMATCH || (k.cigar.op(1) != BAM_CINS && k.cigar.op(1) != BAM_CDEL)) return false;
    indel = k.cigar.op(1);
    g = k.offset + static_cast<long>(k.cigar.len(0));
    len = k.cigar.len(1);
  }
  Cigar c;
  // The read starts before the indel. With g 50, p 20, 60 bases and length 4, an insertion gives
  // 30M4I26M and a deletion 30M4D30M.
  if (p < g) {
    a.newStart = static_cast<int>(w + p);
    if (g < p + rl) {
      long used = g - p;
      c.append(BAM_CMATCH, static_cast<uint32_t>(g - p));
      if (indel == BAM_CINS) {
        // A read that ends inside the insertion carries only the part it covers.
        long il = p + rl < g + len ? p + rl - g : len;
        c.append(BAM_CINS, static_cast<uint32_t>(il));
        used += il;
      } else {
        c.append(BAM_CDEL, static_cast<uint32_t>(len));
      }
      if (rl - used > 0) c.append(BAM_CMATCH, static_cast<uint32_t>(rl - used));
      a.setCigar(c);
    } else {
      // The read ends before the indel, so it only moves and keeps its own CIGAR.
      a.newCigar.clear();
    }
  } else if (indel == BAM_CINS) {
    // The read lies entirely within the inserted bases; newStart is not set in this case.
    if (p + rl < g + len) {
      c.append(BAM_CINS, static_cast<uint32_t>(rl));
      a.setCigar(c);
    } else if (p < g + len) {
      // The read begins within the insertion, so its first matching base is the reference base
      // after it. With g 50, length 10, p 54 and 60 bases the result is 6I54M at w + 50.
      a.newStart = static_cast<int>(w + g);
      long il = g + len - p;
      c.append(BAM_CINS, static_cast<uint32_t>(il));
      if (rl - il > 0) c.append(BAM_CMATCH, static_cast<uint32_t>(rl - il));
      a.setCigar(c);
    } else {
      a.newCigar.clear();
    }
  } else {
    a.newCigar.clear();
  }
  return true;
}

// Compares, per reference column, the share of base quality that mismatches before and after the
// tentative alignments. It reads newStart and newCigar, so applyConsensus must have run for the
// chosen reads.
bool mismatchColumnsReduced(const std::vector<AlignedRead*>& altReads, const std::string& refText, int w, FILE* dbg) {
  const size_t W = refText.size();
  std::vector<uint32_t> oldQ(W, 0), oldMis(W, 0), newQ(W, 0), newMis(W, 0);
  for (const AlignedRead* a : altReads) {
    if (!a) continue;
    const Read& r = *a->read;
    // The old layout below is computed without gaps from the read's start, which would be wrong
    // for a read that already has one.
    if (aligned_blocks(&r) > 1) continue;
    const uint8_t* bases = r.getBases();
    const uint8_t* quals = r.getQuals();
    const int lead = a->leadingSoftClip;
    const long rl = r.len - lead - a->trailingSoftClip;
    long col = static_cast<long>(r.pos) - w;
    for (long k = 0; k < rl; ++k) {
      long x = col + k;
      if (x < 0 || x >= static_cast<long>(W)) continue;
      uint8_t q = quals[lead + k];
      oldQ[x] += q;
      // An exact byte comparison, which relies on refText being upper case.
      if (bases[lead + k] != static_cast<uint8_t>(refText[x])) oldMis[x] += q;
    }
    const bool own = a->newCigar.empty();
    const int count = own ? r.ncigar : static_cast<int>(a->newCigar.size());
    col = (a->newStart == -1 ? static_cast<long>(r.pos) : a->newStart) - w;
    // Starts behind the leading soft clip. Clip operations in the CIGAR are passed over without
    // moving qi, as the clip is already counted here.
    long qi = lead;
    for (int i = 0; i < count; ++i) {
      uint32_t c = own ? static_cast<uint32_t>(r.cigar[i]) : a->newCigar[i];
      uint32_t op = bam_cigar_op(c);
      long len = bam_cigar_oplen(c);
      if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
        for (long k = 0; k < len; ++k, ++col, ++qi) {
          // Positions outside the window are not counted, yet col and qi still advance and stay in
          // step.
          if (col < 0 || col >= static_cast<long>(W) || qi >= r.len) continue;
          uint8_t q = quals[qi];
          newQ[col] += q;
          if (bases[qi] != static_cast<uint8_t>(refText[col])) newMis[col] += q;
        }
      } else if (op == BAM_CINS) {
        qi += len;
      } else if (op == BAM_CDEL) {
        col += len;
      }
    }
  }
  int nOrg = 0, nCleaned = 0;
  for (size_t x = 0; x < W; ++x) {
    if (newMis[x] == oldMis[x]) continue;
    // 64-bit copies, because the products below may exceed 32 bits.
    const uint64_t om = oldMis[x], oq = oldQ[x], nmis = newMis[x], nq = newQ[x];
    // A column is bad before cleaning when over 15 percent of its quality mismatches. It still
    // counts as bad afterwards if its rate is above a quarter of the old one. With 30 of 100
    // before and a new total of 100, a mismatch sum of 8 counts (3200 > 3000) and 7 does not
    // (2800).
    if (100 * om > 15 * oq) {
      ++nOrg;
      if (4 * nmis * oq > om * nq) ++nCleaned;
    } else if (100 * nmis > 15 * nq) {
      // A column that was fine before and is bad now counts against the realignment.
      ++nCleaned;
    }
  }
  // Without a bad column to begin with the result is accepted; otherwise the number of bad columns
  // must fall.
  const bool reduced = nOrg == 0 || nCleaned < nOrg;
  if (dbg) fprintf(dbg, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrg, nCleaned, reduced ? 't' : 'f');
  return reduced;
}

// Realigns the reads of one target and puts those that really change into result, which takes over
// their AlignedRead objects. Returning early leaves result empty and the reads as they were. reads
// must not be empty and must be in position order, as reads[0] is taken for the leftmost.
void Realigner::Engine::cleanReads(const RealignTarget& t, std::vector<Read*>& reads,
                                   std::unordered_map<Read*, AlignedRead*>& result) {
  static ResourceProfiler::Counter* checkCounter = counter("cleanReads_check");
  static ResourceProfiler::Counter* rangeCounter = counter("cleanReads_getRange");
  static ResourceProfiler::Counter* coverCounter = counter("cleanReads_getCoveredByRead");
  static ResourceProfiler::Counter* refCounter = counter("cleanReads_fetchRef");
  static ResourceProfiler::Counter* knownCounter = counter("cleanReads_generateAltConByKnown");
  static ResourceProfiler::Counter* readCounter = counter("cleanReads_generateAltConByRead");
  static ResourceProfiler::Counter* coopCounter = counter("cleanReads_findBestConCoop");
  static ResourceProfiler::Counter* seqCounter = counter("cleanReads_findBestCon");
  static ResourceProfiler::Counter* realignCounter = counter("cleanReads_realignReads");
  const bool dbg = realignDebugLevel & 0x02;
  {
    ResourceProfiler::Timer timer(checkCounter);
    // If the mate fixer has flushed to within maxInsertSize of the first read, the target is left
    // alone.
    if (mateFixer.lastFlushedLoc != -1 &&
        static_cast<uint32_t>(mateFixer.lastFlushedLoc + mateFixer.maxInsertSize) >= reads[0]->pos)
      return;
  }
  if (dbg) {
    fprintf(stderr, "clean reads for %s:%d", t.contig, t.eventStart + 1);
    if (t.eventStop > t.eventStart) fprintf(stderr, "-%d", t.eventStop + 1);
    fprintf(stderr, "\n");
    for (Read* r : reads) {
      printRead(stderr, r);
      fputc('\n', stderr);
    }
    fprintf(stderr, "-----\n");
  }
  long left, right;
  {
    ResourceProfiler::Timer timer(rangeCounter);
    // The window reaches from the first read to the farthest read end, soft clips included, and
    // covers the event itself.
    right = t.eventStart;
    for (Read* r : reads) {
      int lead, trail;
      r->getSoftClipLengths(lead, trail);
      right = std::max<long>(right, static_cast<long>(r->end) + trail);
    }
    int lead, trail;
    reads[0]->getSoftClipLengths(lead, trail);
    long firstStart = static_cast<long>(reads[0]->pos) - lead;
    if (firstStart < 0) firstStart = 0;
    left = std::min<long>(t.eventStop, firstStart);
  }
  // Adds 30 bases of room on both sides, without going below 0. A range of 1000 to 1300 gives the
  // window 970 to 1330, and w is 970.
  const long leftMost = left < 30 ? 0 : left - 30;
  const long windowEnd = right + 30;
  const int w = static_cast<int>(leftMost);
  // Marks the positions spanned by at least one read, so that known events no read touches are
  // passed over later.
  std::vector<uint8_t> covered(static_cast<size_t>(windowEnd - leftMost), 0);
  {
    ResourceProfiler::Timer timer(coverCounter);
    for (Read* r : reads)
      for (long p = std::max<long>(r->pos, leftMost); p < std::min<long>(r->end, windowEnd); ++p) covered[p - leftMost] = 1;
  }
  std::string refText;
  {
    ResourceProfiler::Timer timer(refCounter);
    refText.resize(static_cast<size_t>(windowEnd - leftMost));
    int got = ctx->reference->getSequence(t.contig, static_cast<Locus>(leftMost), static_cast<Locus>(windowEnd),
                                          refText.data());
    if (got <= 0) return;
    // The reference may end before the window does. W is the length actually obtained and may be
    // less than covered.size().
    refText.resize(static_cast<size_t>(got));
    // Lower-case reference bases would otherwise count as mismatches.
    for (char& ch : refText) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (dbg) fprintf(stderr, "leftMostIndex=%d ref=%s\n", w + 1, refText.c_str());
  }
  const long W = static_cast<long>(refText.size());
  std::vector<Consensus> altConsenses;
  // Different events can produce the same sequence; only the first one is kept as a candidate.
  std::unordered_set<std::string> seen;
  {
    ResourceProfiler::Timer timer(knownCounter);
    std::vector<const VCFCache::Event*> events, kept;
    for (VCFCache* v : knownSiteCaches) v->fetch(static_cast<Locus>(left), static_cast<Locus>(right), events);
    // Collects the events that touch a read. A matching event is moved out of events, so a second
    // read cannot add it again.
    for (Read* r : reads) {
      for (auto it = events.begin(); it != events.end();) {
        if (static_cast<long>((*it)->end) >= static_cast<long>(r->pos) && (*it)->start < static_cast<long>(r->end)) {
          kept.push_back(*it);
          it = events.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const VCFCache::Event* e : kept) {
      if (e->end < left || e->start >= right) continue;
      const char* refCol = e->column(VCFCache::Event::kRef);
      const char* altCol = e->column(VCFCache::Event::kAlt);
      const int refLen = static_cast<int>(strlen(refCol)), altLen = static_cast<int>(strlen(altCol));
      if (refLen == 1 && altLen == 1) continue;
      if (strchr(altCol, ',')) continue;
      if (classifyAllele(altCol, altLen, refLen) != 3) continue;
      // Accepts only pure insertions and deletions with a single anchor base, which the next line
      // requires to be the same in REF and ALT.
      if (!((refLen == 1 && altLen > 1) || (altLen == 1 && refLen > 1))) continue;
      if (refCol[0] != altCol[0]) continue;
      if (e->start < leftMost) continue;
      // At least one reference base must follow the event within the window.
      if (e->start + refLen >= leftMost + W) continue;
      bool cov = false;
      for (long p = e->start; p < std::min<long>(e->end, leftMost + W) && !cov; ++p)
        if (p - leftMost < static_cast<long>(covered.size()) && covered[p - leftMost]) cov = true;
      if (!cov) continue;
      Consensus k;
      createConsensus(refText, w, e->start, refLen, altCol, k);
      if (seen.insert(k.bases).second) altConsenses.push_back(std::move(k));
    }
    if (dbg) {
      fprintf(stderr, "altConsenses from knownIndels:\n");
      for (const Consensus& k : altConsenses) {
        printConsensus(stderr, k);
        fputc('\n', stderr);
      }
    }
  }
  std::vector<AlignedRead*> altReads;
  std::vector<Read*> refReads;
  uint64_t totalRaw = 0;
  // Frees the AlignedReads however the function is left. Those handed over to result have been
  // replaced by nullptr, whose deletion does nothing.
  struct Owner {
    std::vector<AlignedRead*>& v;
    ~Owner() {
      for (AlignedRead* a : v) delete a;
    }
  } owner{altReads};
  {
    ResourceProfiler::Timer timer(readCounter);
    for (Read* r : reads) {
      if (r->ncigar == 0) {
        refReads.push_back(r);
        continue;
      }
      int lead, trail;
      r->getSoftClipLengths(lead, trail);
      int raw = mismatchQualSum(*r, refText.data(), static_cast<int>(W), w, lead, trail, 0, INT_MAX);
      // The read already matches the reference without a gap, so no candidate could improve it.
      if (raw < 1) {
        refReads.push_back(r);
        continue;
      }
      AlignedRead* a = new AlignedRead(r, lead, trail);
      altReads.push_back(a);
      const bool twoBlocks = aligned_blocks(r) == 2;
      if (twoBlocks) {
        a->loadUnclippedCigar();
        Cigar out;
        // Shifting the indel to the left lets reads that place the same event differently yield
        // the same candidate.
        leftAlignIndel(a->newCigar, refText.data(), static_cast<int>(W), reinterpret_cast<const char*>(r->getBases()),
                       static_cast<int>(r->pos) - w, lead, out);
        if (!out.empty() && out.op(0) == BAM_CDEL) out.erase(out.begin());
        a->newCigar = std::move(out);
      }
      a->mismatchScore = raw;
      // Leaves out duplicates just as the candidate sums do, so that the two totals can be
      // compared.
      if (!(r->flag & BAM_FDUP)) totalRaw += static_cast<uint64_t>(raw);
      a->alignedScore = static_cast<int>(alignedMismatchSum(*r, refText.data(), static_cast<int>(W), w));
      if (twoBlocks) {
        Consensus k;
        // A read with one indel offers the reference with that indel as a candidate, unless the
        // sequence is already known.
        if (consensusFromRead(refText, w, *a, k) && seen.insert(k.bases).second) {
          if (dbg) {
            fprintf(stderr, "generate consensus by read:\n");
            printAlignedRead(stderr, *a);
            printConsensus(stderr, k);
            fprintf(stderr, "\n");
          }
          altConsenses.push_back(std::move(k));
        }
      }
    }
    if (dbg) {
      fprintf(stderr, "From reads totalRawMismatchSum=%lu\n", static_cast<unsigned long>(totalRaw));
      fprintf(stderr, "altConsenses:\n");
      for (const Consensus& k : altConsenses) {
        printConsensus(stderr, k);
        fputc('\n', stderr);
      }
      fprintf(stderr, "refReads:\n");
      for (Read* r : refReads) {
        printRead(stderr, r);
        fputc('\n', stderr);
      }
      fprintf(stderr, "altReads:\n");
      for (AlignedRead* a : altReads) printAlignedRead(stderr, *a);
    }
  }
  if (altConsenses.empty()) return;
  std::vector<int> readIdx, positions;
  Consensus* best = nullptr;
  const uint32_t nm = static_cast<uint32_t>(altReads.size()) * static_cast<uint32_t>(altConsenses.size());
  // The pool is used only for more than chunkSize pairs of reads and candidates, and with at least
  // two candidates, as a single one cannot be divided between tasks.
  if (chunkSize > 0 && ctx->pool && static_cast<uint32_t>(chunkSize) < nm && altConsenses.size() >= 2) {
    ResourceProfiler::Timer timer(coopCounter);
    best = findBestConCoop(ctx->pool, refText, w, altReads, altConsenses, readIdx, positions, chunkSize);
  } else {
    ResourceProfiler::Timer timer(seqCounter);
    best = findBestCon(refText, w, altReads, altConsenses, readIdx, positions);
  }
  double improvement = -1;
  if (best) improvement = realignImprovement(totalRaw, best->mismatchSum);
  if (dbg) {
    if (best) {
      fprintf(stderr, "bestConsensus:");
      printConsensus(stderr, *best);
      fprintf(stderr, "\nreadIdx");
      for (size_t i = 0; i < readIdx.size(); ++i) fprintf(stderr, ":%d-%d", readIdx[i], positions[i]);
      fprintf(stderr, "\n");
    }
    fprintf(stderr, "realign improve:%d*0.001\n", sat_cast<int>(std::round(improvement * 1000)));
  }
  // Also covers a target without altReads: total and best sum are both 0, and so is the
  // improvement.
  if (!best || improvement < 5.0) return;
  ResourceProfiler::Timer timer(realignCounter);
  Cigar aligned;
  // Only the CIGAR changes here. The bases stay the same, so the positions found by the search
  // remain valid.
  leftAlignIndel(best->cigar, refText.data(), static_cast<int>(W), best->bases.data(), best->offset, best->offset,
                 aligned);
  best->cigar = std::move(aligned);
  if (dbg) {
    fprintf(stderr, "left aligned bestConsensus:");
    printConsensus(stderr, *best);
    fprintf(stderr, "\nupdated reads:\n");
  }
  // All chosen reads receive their tentative alignment first, because the column check judges them
  // together. If either step fails, none of them changes.
  for (size_t i = 0; i < readIdx.size(); ++i)
    if (!applyConsensus(*best, w, *altReads[readIdx[i]], positions[i])) return;
  if (!mismatchColumnsReduced(altReads, refText, w, dbg ? stderr : nullptr)) return;
  for (size_t i = 0; i < readIdx.size(); ++i) {
    // A reference to the slot, so that clearing it below really takes the object away from owner.
    AlignedRead*& a = altReads[readIdx[i]];
    Read* r = a->read;
    if (!a->finalizeUpdate(kMaxMove)) continue;
    // No move across an end of the shard: the neighbour on the other side
    // may have decided otherwise about this read.
    if (crossesShardEnd(r->pos, a->newStart)) continue;
    // Adds 10 but stops at 254: 60 becomes 70 and 250 becomes 254. 255, which stands for an
    // unavailable quality in SAM, stays as it is.
    a->realignedMappingQual = raisedMappingQuality(r->mapq);
    // Must be done before toBam builds the record, and needs the final start and CIGAR.
    a->computeMdAndNm(refText.c_str(), w);
    result[r] = a;
    if (dbg) printAlignedRead(stderr, *a);
    // result now owns the object; without this it would be deleted twice.
    a = nullptr;
  }
}
