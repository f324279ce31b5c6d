/*
 * Phases the variants of a single-sample VCF with the reads of a BAM file, shard by shard, and
 * writes a VCF plus an optional reduced VCF and a BED file. Each engine works on a shard widened
 * by a margin, cuts its pending variants into regions, and hands over phase blocks clipped to the
 * shard. merge joins blocks across shard borders, holding the last one in currTailBlock until the
 * next shard shows whether it goes on. It relies on shards arriving in genome order; done then
 * flushes what is still held.
 */
#include "algo/phaser/VariantPhaser.h"

#include <strings.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "algo/algo/OptionSet.h"
#include "base/MathUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/iohandle.h"

namespace {

TemplateAlgoBuilder<VariantPhaser> registerVariantPhaser("VariantPhaser");

const OptionSet::Entry kOptions[] = {
    {"read_flag_mask", 1, 0, nullptr},
    {"var_type", 1, 0, nullptr},
    {"vcf", 1, 'v', "input vcf file"},
    {"ploidy", 1, 0, nullptr},
    {"call_conf", 1, 0, nullptr},
    {"max_region_size", 1, 0, nullptr},
    {"min_region_link", 1, 0, nullptr},
    {"trust_input_gt", 1, 0, nullptr},
    {"prune_factor", 1, 0, nullptr},
    {"prune_ratio", 1, 0, nullptr},
    {"min_phase_depth", 1, 0, nullptr},
    {"min_phase_depth_ratio", 1, 0, nullptr},
    {"min_phase_relative_ratio", 1, 0, nullptr},
    {"max_poor_depth_ratio", 1, 0, nullptr},
    {"ignore_del_len", 1, 0, nullptr},
    {"out_bed", 1, 0, nullptr},
    {"output_bed_tag", 1, 0, nullptr},
    {"out_ext", 1, 0, nullptr},
    {"max_depth", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};


std::string blockText(const VariantPhaser::PhaseBlock* b) {
  if (!b) return "NULL";
  char buf[256];
  snprintf(buf, sizeof buf, "%s:%d-%d", b->chr ? b->chr : "", static_cast<int>(b->s), static_cast<int>(b->e));
  return buf;
}

}  // namespace

// Shared by all engines: 0 is silent, any other value prints a line for each region, and above 1
// merge also prints its state.
int VariantPhaser::phaseLogLevel = 0;

// In help mode this returns early, with no cache and no paths set; init, done and the engine's
// constructor each test for that state.
VariantPhaser::VariantPhaser(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]")))
    return;
  // Taken before the options are parsed, as getopt can reorder argv.
  const std::string commandLine = algoCommandLine(c.commandLine, argc, argv, CommandLineForm::Quoted);
  int index = 0, ch;
  while ((ch = opts.parse(argc, argv, &index)) != -1) {
    if (ch != 0 && ch != 'v') throw InvalidArgument(name + ": unknown option");
    // An option with a short letter comes back as that letter, even in its long form, and index is
    // not set reliably then; so 'v' is named by hand.
    const std::string opt = ch == 'v' ? "vcf" : opts.getEntries()[index].name;
    const char* v = optarg;
    if (opt == "var_type") {
      if (strcasecmp(v, "SNP") == 0)
        param.var_type = 1;
      else if (strcasecmp(v, "INDEL") == 0)
        param.var_type = 2;
      else if (strcasecmp(v, "BOTH") == 0 || strcasecmp(v, "ALL") == 0)
        param.var_type = 3;
      else
        throw InvalidArgument(name + ": unknown variant type " + v);
    } else if (opt == "read_flag_mask") {
      param.read_flag_mask = static_cast<uint32_t>(parseReadFlagMask(
          static_cast<int>(param.read_flag_mask), v, static_cast<int>(param.fixed_flag_mask)));
    } else if (opt == "ploidy") {
      param.ploidy = optionInt(name, opt, v);
      if (param.ploidy < 1) throw InvalidArgument(name + ": invalid ploidy " + v);
    } else if (opt == "call_conf") {
      param.call_conf = optionDouble(name, opt, v, 0, kMaxPhredOption);
    } else if (opt == "prune_ratio") {
      param.prune_ratio = optionDouble(name, opt, v, 0, DBL_MAX);
    } else if (opt == "min_phase_depth_ratio") {
      param.min_phase_depth_ratio = optionDouble(name, opt, v, 0, DBL_MAX);
    } else if (opt == "min_phase_relative_ratio") {
      param.min_phase_relative_ratio = optionDouble(name, opt, v, 0, DBL_MAX);
    } else if (opt == "max_poor_depth_ratio") {
      param.max_poor_depth_ratio = optionDouble(name, opt, v, 0, DBL_MAX);
    } else if (opt == "max_region_size") {
      // The region cut needs room for two variants.
      param.max_region_size = optionInt(name, opt, v);
      if (param.max_region_size < 2) throw InvalidArgument(name + ": invalid max_region_size " + v);
    } else if (opt == "min_region_link") {
      param.min_region_link = optionInt(name, opt, v, 0);
    } else if (opt == "prune_factor") {
      param.prune_factor = optionInt(name, opt, v, 0);
    } else if (opt == "min_phase_depth") {
      param.min_phase_depth = optionInt(name, opt, v, 0);
    } else if (opt == "ignore_del_len") {
      param.ignore_del_len = optionInt(name, opt, v, 0);
    } else if (opt == "max_depth") {
      param.max_depth = optionInt(name, opt, v, 0);
    } else if (opt == "trust_input_gt") {
      param.trust_input_gt = optionInt(name, opt, v, 0, 1) != 0;
    } else if (opt == "output_bed_tag") {
      param.output_bed_tag = optionInt(name, opt, v, 0, 1) != 0;
    } else if (opt == "out_bed") {
      param.out_bed = v;
    } else if (opt == "out_ext") {
      extPath = v;
    } else if (opt == "vcf") {
      inputPath = v;
    }
  }
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  opts.reset();
  if (inputPath.empty()) throw InvalidArgument(name + ": missing input file");
  if (!ctx->reference) {
    if (ctx->reads) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
    throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  }
  if (!ctx->reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  vcfcache = std::make_unique<VCFCache>(inputPath.c_str(), GenomeIndex::Param{});
  std::map<std::string, int> byName;
  ctx->reference->getContigs(contigs, byName);
  if (!vcfcache->checkContigs(contigs, byName, false))
    throw InvalidArgument(name + ": contigs in vcf " + inputPath + " are not compatible with the reference");
  vcfcache->readHeader(header);
  // Genotype and phase set are read from the first sample column only, so a second sample would be
  // lost without notice.
  if (header.samples.size() != 1) throw InvalidArgument(name + ": only support single sample in vcf ");
  addCommandLineHeader(commandLine);
  header.addFormat("PS", "1", "Integer", "\"Phase set identifier\"");
  if (const char* d = getenv("dbgloc")) {
    phaseLogLevel = 1;
    // The level is the number after '#': a value ending in "#2" sets 2, and one without '#' leaves
    // 1.
    if (const char* h = strchr(d, '#')) phaseLogLevel = static_cast<int>(strtol(h + 1, nullptr, 10));
  }
}

VariantPhaser::~VariantPhaser() {
  // After a failure: the writers discard their outputs, the BED file goes.
  if (bedFile) fclose(bedFile);
}

void VariantPhaser::addCommandLineHeader(const std::string& commandLine) {
  header.addCommandLine(name, commandLine);
}

void VariantPhaser::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  const bool async = ctx->pool && ctx->pool->workers.size() >= 2;
  writer = std::make_unique<VCFWriter>(name);
  writer->open(outputPath.c_str());
  std::vector<Contig> list;
  auto groups = header.getContigs();
  // The contig list of the outputs prefers the VCF header's own group that fits the reference, and
  // falls back to the reference's contigs when there is none or it is empty.
  if (const std::vector<Contig>* g = chooseContigGroup(contigs, groups)) list = *g;
  if (list.empty()) list = contigs;
  writer->index->setContigs(list);
  if (async) writer->setThreadCoop(ctx->pool);
  writer->writeHeader(header);
  // The second VCF has a header of its own, with just GT and PS. Their definitions are copied from
  // the main header, so the two files agree on them; a missing attribute gets a default.
  if (!extPath.empty()) {
    VCFHeader eh;
    eh.addSample(header.samples[0].c_str());
    for (const char* id : {"GT", "PS"}) {
      const char *number = nullptr, *type = nullptr, *desc = nullptr;
      if (header.getFormat(id, &number, &type, &desc))
        eh.addFormat(id, number ? number : ".", type ? type : "String", desc ? desc : "\"\"");
    }
    extWriter = std::make_unique<VCFWriter>(name);
    extWriter->open(extPath.c_str());
    extWriter->index->setContigs(list);
    eh.setContigs(list, nullptr);
    if (async) extWriter->setThreadCoop(ctx->pool);
    extWriter->writeHeader(eh);
  }
  if (!param.out_bed.empty()) {
    try {
      // The text goes to the path that bedOut supplies, and finish is called in done only once all
      // of it has been written.
      bedOut = std::make_unique<OutputFile>(param.out_bed);
    } catch (const Exception&) {
      throw RuntimeError(name + ": fail to open out_bed file " + param.out_bed);
    }
    bedFile = fopen(bedOut->path().c_str(), "w");
    if (!bedFile) throw RuntimeError(name + ": fail to open out_bed file " + param.out_bed);
  }
  MathUtil::init(3);
  unphasedRegions.clear();
}

Algo::Engine* VariantPhaser::newEngine(const AlgoContext& c) { return new Engine(c, this); }

void VariantPhaser::report(std::map<std::string, std::vector<std::string>>& stats) {
  char b[32];
  snprintf(b, sizeof b, "%ld", static_cast<long>(IOHandle::file_size(outputPath.c_str())));
  stats["output file size"].push_back(b);
}

// ---------------------------------------------------------------- merge

void VariantPhaser::writeHeldBlock() {
  switchContig(currTailBlock->chr);
  assert(!unphasedRegions.empty() && "!unphasedRegions.empty()");
  assert(strcmp(unphasedRegions.front().contig, currTailBlock->chr) == 0 &&
         "strcmp(unphasedRegions.front().contig, currTailBlock->chr) == 0");
  writeOutPhaseBlock(writer.get(), extWriter.get(), vcfcache.get(), *currTailBlock);
  currTailBlock.reset();
}

// Writes finished regions from the front of the queue. With holdBack, regions of the shard's
// contig that reach into the last margin of the shard stay, since the next shard may still cut or
// extend them. The loop stops at the first of these, which keeps the output in order.
void VariantPhaser::writeBedRegions(bool holdBack, const Shard* shard) {
  while (!phaseRegions.empty()) {
    const PhaseRegion& r = phaseRegions.front();
    if (holdBack && strcmp(r.contig, shard->contig) == 0 &&
        r.end > static_cast<uint32_t>(shard->end - static_cast<uint32_t>(param.region_margin)))
      break;
    // Without output_bed_tag only PHASED regions are printed. The others, and all of them when
    // there is no BED file, are still removed, so the queue cannot pile up.
    if (bedFile && (param.output_bed_tag || r.flags == PHASED)) writeBedRegion(r);
    phaseRegions.pop_front();
  }
}

// Writes the held tail block, then the unphased stretches waiting for their
// contig's end, and forgets them.
void VariantPhaser::writeOutPending() {
  if (currTailBlock) {
    switchContig(currTailBlock->chr);
    writeOutPhaseBlock(writer.get(), extWriter.get(), vcfcache.get(), *currTailBlock);
    currTailBlock.reset();
  }
  // Intervals that have become empty are skipped before switchContig, so they do not open a contig
  // for nothing.
  for (const Interval& iv : unphasedRegions)
    if (iv.contig && iv.start < iv.end) {
      switchContig(iv.contig);
      writeOutUnphasedRegion(writer.get(), vcfcache.get(), iv.contig, iv.start, iv.end);
    }
  unphasedRegions.clear();
}

void VariantPhaser::writeOutUnknownContigs() {
  // With an interval list the output holds the records of the run's
  // intervals; without the reference's contig list nothing is known missing.
  if (ctx->intervals || contigs.empty()) return;
  // Shards run over the reference's contigs, so records on a contig that only the VCF knows have
  // to be copied from here.
  std::set<std::string> known;
  for (const Contig& c : contigs) known.insert(c.name);
  // Copied: the list may be replaced while the cache reads.
  std::vector<std::string> names;
  for (const Contig& c : vcfcache->index->contigs())
    if (!known.count(c.name)) names.emplace_back(c.name);
  // The end is exclusive, so 2^31 still takes in a record at the largest POS.
  constexpr Locus kPastLastRecord = 0x80000000u;  // POS is at most 2^31 - 1
  for (const std::string& n : names) writeOutUnphasedRegion(writer.get(), vcfcache.get(), n.c_str(), 0, kPastLastRecord);
}

// Takes ownership of result at once, so it is freed on each way out, an exception included. Must
// be called for one shard at a time, as it changes the held block, the queues and the writers.
void VariantPhaser::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  // The shard's interval is recorded before its result is looked at, so a shard without one still
  // has its records written. Touching shards grow one interval: 0-1000 followed by 1000-2000 gives
  // 0-2000, while a shard from 3000 opens a new one. A new contig first flushes the held block, so
  // blocks are not joined across contigs.
  if (!unphasedRegions.empty() && strcmp(unphasedRegions.back().contig, shard.contig) != 0) {
    writeOutPending();
    unphasedRegions.push_back(Interval{shard.contig, shard.start, shard.end});
  } else if (!unphasedRegions.empty() && unphasedRegions.back().end >= shard.start) {
    unphasedRegions.back().end = shard.end;
  } else {
    unphasedRegions.push_back(Interval{shard.contig, shard.start, shard.end});
  }
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  if (phaseLogLevel > 1) {
    std::string line = "Merge shard " + std::string(shard.contig) + ":" + std::to_string(shard.start) + "-" +
                       std::to_string(shard.end) + ", currTailBlock " + blockText(currTailBlock.get()) +
                       " r->headBlock " + blockText(r->headBlock.get()) + " r->tailBlock " +
                       blockText(r->tailBlock.get()) + " unphased " + std::to_string(unphasedRegions.size()) +
                       " : ";
    for (const Interval& iv : unphasedRegions)
      line += std::string(iv.contig ? iv.contig : "") + ":" + std::to_string(iv.start) + "-" +
              std::to_string(iv.end) + " ";
    fprintf(stderr, "%s\n", line.c_str());
  }
  // The first block of this shard may continue the held one. If the two join, the held block
  // absorbs it and stays open.
  if (r->headBlock) {
    if (!currTailBlock) {
      currTailBlock = std::move(r->headBlock);
    } else if (mergePhaseBlocks(*currTailBlock, *r->headBlock, true, false)) {
      r->headBlock.reset();
    } else {
      // The cut needs both blocks, so it has to come before writeHeldBlock, which releases the
      // held one.
      cutPhasedRegions(*currTailBlock, *r->headBlock, phaseRegions, r->regions);
      writeHeldBlock();
      currTailBlock = std::move(r->headBlock);
    }
  }
  // A tail block means that this shard has a later block, so the held one cannot grow any further.
  // The engine leaves middle blocks only along with a tail, so the held block is also written
  // ahead of them, in order.
  if (r->tailBlock && currTailBlock) writeHeldBlock();
  if (!r->blocks.empty()) {
    switchContig(r->blocks.front().chr);
    for (PhaseBlock& b : r->blocks) writeOutPhaseBlock(writer.get(), extWriter.get(), vcfcache.get(), b);
  }
  if (r->tailBlock) {
    if (currTailBlock) writeHeldBlock();
    // Held back for the next shard, whose head block may continue it.
    currTailBlock = std::move(r->tailBlock);
  }
  // Joined only after the cut above, so that regions of two separate blocks do not overlap across
  // the border.
  if (!r->regions.empty()) combinePhasedRegions(phaseRegions, r->regions);
  writeBedRegions(true, &shard);
}

// The order matters: the held block and the unknown contigs still read from the cache, so it is
// released after them, and the writers are closed last. The BED queue is emptied without holding
// anything back, because no further shard can change it.
void VariantPhaser::done() {
  if (!writer) return;  // help mode
  writeOutPending();
  writeOutUnknownContigs();
  vcfcache.reset();
  for (VCFWriter* w : {writer.get(), extWriter.get()}) {
    if (!w) continue;
    if (!currContig.empty()) w->finishContig();
    w->close();
  }
  writer.reset();
  extWriter.reset();
  if (bedFile) {
    writeBedRegions(false, nullptr);
    // Asked before fclose, after which the stream may no longer be used. fclose has to be checked
    // as well, since buffered text may fail to reach the disk only then.
    const bool bad = ferror(bedFile) != 0;
    const int rc = fclose(bedFile);
    // Cleared before the throw, so the destructor does not close the stream a second time.
    bedFile = nullptr;
    if (bad || rc != 0) throw RuntimeError(name + ": Failed to write to file " + param.out_bed);
    bedOut->finish();
  }
}

// ---------------------------------------------------------------- engine

VariantPhaser::Engine::Engine(const AlgoContext& c, VariantPhaser* a)
    : Algo::Engine(c, a), param(&a->param), phaser(a) {
  // Each engine gets a cache object of its own, because engines move their windows along different
  // shards.
  if (a->vcfcache) vcfcache = std::make_unique<VCFCache>(*a->vcfcache);
}

VariantPhaser::Engine::~Engine() = default;

void VariantPhaser::Engine::init() {
  Algo::Engine::init();
  if (vcfcache) {
    vcfcache->setContig(ctx->shard.contig);
    vcfcache_start = 0;
  }
  blocks.clear();
  blockRegions.clear();
  const Locus margin = static_cast<Locus>(param->region_margin);
  // Widens the region by the margin, so that variants near a border are phased with their
  // neighbours. With margin 1000, region 5000-9000, a source shard ending at 20000 and a contig of
  // 9500 loci, it becomes 4000-9500. Without a source shard the right side stays as it is. The
  // outer max keeps a small limit from shrinking the region.
  regionStart = regionStart > margin ? regionStart - margin : 0;
  Locus limit = ctx->shard.source ? ctx->shard.source->end : regionEnd;
  if (ctx->contig && limit > ctx->contig->length) limit = ctx->contig->length;
  regionEnd = std::max(regionEnd, std::min(static_cast<Locus>(regionEnd + margin), limit));
  readVariantTracker.clear();
  // Set directly rather than through advance, which ignores a move backwards, as a new shard may
  // start before the last one.
  readVariantTracker.start = regionStart;
}

// Works one margin behind the loci it is given, so successive calls join without a gap: with
// margin 1000, calls for 10000-15000 and 15000-20000 handle 9000-14000 and 14000-19000. The
// shard's first call adds what lies between regionStart and that range, and its last call adds the
// rest up to regionEnd.
void VariantPhaser::Engine::exec(Locus begin, Locus end) {
  const Locus L = static_cast<Locus>(param->region_margin);
  const Locus b1 = begin > L ? begin - L : 0;
  const Locus e1 = end > L ? end - L : 0;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("execLoci");
    ResourceProfiler::Timer timer(ctr);
    if (begin == ctx->shard.start && regionStart < b1) execLoci(regionStart, b1);
    execLoci(b1, e1);
    if (end == ctx->shard.end && e1 < regionEnd) execLoci(e1, regionEnd);
  }
  processRegions(false);
  assert(vcfcache_start <= readVariantTracker.getStart() && "vcfcache_start <= readVariantTracker.getStart()");
  // Finds how far the window may move. Pending variants still need the counts from the first one's
  // span on; otherwise the first read that reaches past e1 sets the limit. With e1 = 9000 and
  // reads 8500-8900 and 8950-9100 the new start is 8950.
  Locus next = e1;
  if (!pendingVariants.empty()) {
    next = pendingVariants.front().span_start;
  } else {
    for (const PHASER::ReadSpan* s : readVariantTracker.reads) {
      // The reads are expected in order of their start, so no later one can cover e1 either.
      if (s->start > e1) break;
      if (s->end <= e1) continue;
      next = s->start;
      break;
    }
  }
  readVariantTracker.advance(next);
  regionStart = readVariantTracker.getStart();
}

// Phases regions until nextRegion has none ready. With final unset, a group whose loci are not all
// loaded stays pending for a later call; done passes true to flush the rest.
void VariantPhaser::Engine::processRegions(bool final) {
  std::vector<PHASER::SNPEvent> variants;
  Locus s = 0, e = 0;
  while (nextRegion(param->max_region_size, param->max_region_vars, param->min_region_link, final, variants, s, e)) {
    if (phaseLogLevel != 0)
      fprintf(stderr, "Region %s:%d-%d (%d-%d), buffer(%d-%d), VcfEvts %d, peakmem=%d\n", ctx->shard.contig,
              static_cast<int>(variants.front().pos), static_cast<int>(variants.back().pos + 1), static_cast<int>(s),
              static_cast<int>(e), static_cast<int>(readVariantTracker.getStart()),
              static_cast<int>(readVariantTracker.getEnd()), static_cast<int>(variants.size()),
              static_cast<int>(peak_rss() >> 20));
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("execRegionByClustering");
    ResourceProfiler::Timer timer(ctr);
    execRegionByClustering(variants, s, e);
  }
}

// Takes the next group of variants off the front of pendingVariants and returns false when there
// is none or it must wait. A group ends before a link weaker than minLink, or at the end of the
// list; if a size bound comes first, it is cut at its weakest link. With minLink 2 and links 5, 3,
// 6, 1 for the second to fifth variant, the first four are taken.
bool VariantPhaser::Engine::nextRegion(int32_t maxSize, int32_t maxVars, int32_t minLink, bool final,
                                       std::vector<PHASER::SNPEvent>& variants, Locus& start, Locus& end) {
  const size_t n = pendingVariants.size();
  if (n == 0) return false;
  const int64_t p0 = pendingVariants[0].event.pos;
  size_t j = 1, h = 0;
  int32_t weakest = 0;
  bool natural = false;
  // Tests the last variant walked over, not the next one: with the first at 100 and maxSize 1000,
  // a last variant at 1098 passes and one at 1099 ends the walk.
  auto spanBelow = [&](size_t k) { return static_cast<int64_t>(pendingVariants[k - 1].event.pos) + 1 < p0 + maxSize; };
  while (j < n && static_cast<int64_t>(j) < maxVars && spanBelow(j)) {
    const int32_t link = pendingVariants[j].link;
    if (link < minLink) {
      natural = true;
      break;
    }
    // Remembers the first of the weakest links. If maxVars is 4 and the links are 5, 3, 6, the
    // walk stops at the bound with h = 2: two variants are taken and the other two begin the next
    // region. As h is below j, the variant that broke the bound is left out.
    if (h == 0 || link < weakest) {
      weakest = link;
      h = j;
    }
    ++j;
  }
  size_t take;
  if (natural || (j >= n && static_cast<int64_t>(j) < maxVars && spanBelow(j))) {
    // Until the loaded loci reach the end of the last variant's span, its counts are incomplete
    // and a variant linked to it may still turn up.
    if (!final && readVariantTracker.getEnd() < pendingVariants[j - 1].span_end) return false;
    take = j;
  } else {
    take = h;
    // A bound reached before any link was seen: the first variant alone.
    if (take == 0) take = 1;
  }
  start = pendingVariants[0].span_start;
  end = pendingVariants[take - 1].span_end;
  variants.clear();
  for (size_t k = 0; k < take; ++k) variants.push_back(pendingVariants[k].event);
  // The rest stays at the front, so the next call starts its size count from the first variant
  // left.
  pendingVariants.erase(pendingVariants.begin(), pendingVariants.begin() + take);
  return true;
}

// Ends the shard: flushes the pending regions, trims the blocks to the shard and sorts them into
// head, middle and tail for merge.
Algo::Result* VariantPhaser::Engine::done() {
  processRegions(true);
  for (const PhaseBlock& b : blocks) b.check();
  const Locus ss = ctx->shard.start, se = ctx->shard.end;
  // Blocks that lie wholly in the margins belong to the neighbouring shards and would be written
  // twice. blockRegions holds one list per block at the same index, so both are popped together.
  while (!blocks.empty() && blocks.front().e <= ss) {
    blocks.pop_front();
    blockRegions.pop_front();
  }
  while (!blocks.empty() && blocks.back().s >= se) {
    blocks.pop_back();
    blockRegions.pop_back();
  }
  if (!blocks.empty()) {
    // Blocks are in ascending order, so just the first and the last can stick out. For shard
    // 5000-9000 a block 4800-5600 becomes 5000-5600.
    if (blocks.front().s < ss) blocks.front().s = ss;
    if (blocks.back().e > se) blocks.back().e = se;
  }
  for (size_t i = 0; i + 1 < blocks.size(); ++i)
    cutPhasedRegions(blocks[i], blocks[i + 1], blockRegions[i], blockRegions[i + 1]);
  for (size_t i = 0; i + 1 < blocks.size(); ++i) fixPhaseBlockExt(blocks[i], blocks[i + 1]);
  auto* r = new Result;
  // A shard that starts at 0 has nothing before it to join, so it gets no head block. Of blocks A,
  // B, C elsewhere, A is the head, C the tail and B a middle block; a lone block is the head
  // there, but the tail in a shard that starts at 0.
  if (ss != 0 && !blocks.empty()) {
    r->headBlock = std::make_unique<PhaseBlock>();
    r->headBlock->swap(blocks.front());
    blocks.pop_front();
    assert(strcmp(r->headBlock->chr, ctx->shard.contig) == 0 && "headBlock on the shard's contig");
  }
  if (!blocks.empty()) {
    r->tailBlock = std::make_unique<PhaseBlock>();
    r->tailBlock->swap(blocks.back());
    blocks.pop_back();
    assert(strcmp(r->tailBlock->chr, ctx->shard.contig) == 0 && "tailBlock on the shard's contig");
  }
  // Middle blocks can no longer be joined with a neighbouring shard's block, so their reads are
  // let go; head and tail keep theirs for the merge.
  for (PhaseBlock& b : blocks) b.dropReads();
  // The lists of head and tail are still included, though their blocks have left the deque,
  // because merge cuts and joins the regions of the whole shard.
  for (RegionList& l : blockRegions)
    for (const PhaseRegion& x : l) r->regions.push_back(x);
  blockRegions.clear();
  r->blocks = std::move(blocks);
  blocks.clear();
  return r;
}
