/*
 * Collects breakpoint and mate evidence from the reads in parallel shards and merges it into two
 * sorted files. The constructors settle parameters and sample ids, and init opens the two sorters.
 * For each shard an Engine scans window after window in exec, appends lines to its own pair of
 * text files, and gives their paths to a Result in done. merge feeds those files to the sorters
 * and removes them; TNsv::done then closes the sorters, so it has to follow the last merge.
 */
#include "algo/TNsv/TNsvAlgo.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "algo/TNsv/SVEvidenceScan.h"
#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/flagfilter.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfsorter.h"

namespace {

// All options are hidden (no help text).
const OptionSet::Entry kOptions[] = {
    {"normal_sample", 1, 0, "Normal sample name"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_locus_gap", 1, 0, nullptr},
    {"min_read_support", 1, 0, nullptr},
    {"max_seq_padding", 1, 0, nullptr},
    {"min_mut_len", 1, 0, nullptr},
    {"init_min_read_support", 1, 0, nullptr},
    {"min_maq_sv", 1, 0, nullptr},
    {"data_tmp_output", 1, 0, nullptr},
    {"bam_tmp_output", 1, 0, nullptr},
    {"mate_tmp_output", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Base 10, no checks: text that is no number reads 0.

}  // namespace

static TemplateAlgoBuilder<TNsv> tnsvBuilder("TNsv", "_TNsv");

// Options are first gathered by name and then applied, so of a repeated option only the last value
// is converted and checked. When help was printed the constructor returns early with output empty,
// which makes init open no sorters.
TNsv::TNsv(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-r reference.fasta -i tumor.bam -i normal.bam [driver_options]",
                                "--tumor_sample TUMOR --normal_sample NORMAL [algo_options] output.vcf[.gz]")))
    return;
  std::map<std::string, std::string> given;  // a later occurrence replaces an earlier one
  int c, idx = 0;
  while ((c = opts.parse(argc, argv, &idx)) != -1) {
    if (c != 0) {
      opts.reset();
      char text[32];
      snprintf(text, sizeof text, "option %c", c);
      perror(text);
      throw InvalidArgument(name + ": unknown option ");
    }
    given[opts.getEntries()[static_cast<size_t>(idx)].name] = optarg ? optarg : "";
  }
  // Read before the reset, so that rest keeps the place where this parse stopped. Exactly one
  // argument, the output path, may remain there.
  const int rest = optind;
  opts.reset();
  for (const auto& [opt, arg] : given) {
    const char* a = arg.c_str();
    if (opt == "normal_sample") normalSample = arg;
    else if (opt == "tumor_sample") tumorSample = arg;
    else if (opt == "max_locus_gap") param.max_locus_gap = optionInt(name, opt, a, 0);
    else if (opt == "min_read_support") param.min_read_support = optionInt(name, opt, a, 0);
    else if (opt == "max_seq_padding") param.max_seq_padding = optionInt(name, opt, a, 0);
    else if (opt == "min_mut_len") param.min_mut_len = optionInt(name, opt, a, 0);
    else if (opt == "init_min_read_support") param.init_min_read_support = optionInt(name, opt, a, 0);
    else if (opt == "min_maq_sv") param.min_maq_sv = optionInt(name, opt, a, 0, 255);
    else if (opt == "data_tmp_output") dataPath = arg;
    else if (opt == "mate_tmp_output") matePath = arg;
    else if (opt == "read_flag_mask") param.read_flag_mask = arg;
  }
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  output = argv[rest];
  modes |= 1 << ShardedTraversal;
  resolveSamples();
}

// Takes finished settings instead of a command line, and turns on the mate-window note that done
// prints.
TNsv::TNsv(const AlgoContext& ctx, const char* owner, const OncoSVAlgoParam& p, const std::string names[5])
    : Algo(ctx, owner), param(p), noteMateWindow(true) {
  modes = 1 << Traversal;
  normalSample = names[0];
  tumorSample = names[1];
  output = names[2];
  dataPath = names[3];
  matePath = names[4];
  resolveSamples();
}

TNsv::~TNsv() = default;

// Translates the sample names into the sample indexes that reads carry, and fails early when an
// input is missing. Each read group must belong to the tumor or the normal sample; a third sample
// name is an error. The tumor name is compared first, so giving the same name for both leaves the
// normal id unset and ends in an exception.
void TNsv::resolveSamples() {
  readFlagMask = static_cast<uint32_t>(parseReadFlagMask(static_cast<int>(kDefaultMask),
                                                         param.read_flag_mask.c_str(), static_cast<int>(kFixedMask)));
  if (!ctx->reference && !ctx->reads) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx->reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  const ReadFileHeader* rh = ctx->reads->getHeader();
  if (rh) {
    for (const ReadGroup& rg : rh->readGroups) {
      const int32_t s = rg.sampleIndex;
      // Several read groups may share one sample, so an index already assigned is passed over.
      // Only a second index under the same name counts as a duplicate.
      if ((tumorId >= 0 && s == tumorId) || (normalId >= 0 && s == normalId)) continue;
      // A read group without a sample name compares as an empty text, which equals normalSample
      // when no normal was named; its index then becomes normalId.
      const char* sm = rg.sample ? rg.sample : "";
      if (sm == tumorSample) {
        if (tumorId >= 0) throw InvalidArgument(name + ": multiple tumor sample id");
        tumorId = s;
      } else if (sm == normalSample) {
        if (normalId >= 0) throw InvalidArgument(name + ": multiple normal sample id");
        normalId = s;
      } else {
        throw InvalidArgument(name + ": unmatched sample name");
      }
    }
  }
  if (tumorId < 0) throw InvalidArgument(name + ": tumor sample id not initialized");
  if (!normalSample.empty() && normalId < 0) throw InvalidArgument(name + ": normal sample id not initialized");
  modes |= 1 << ShardedTraversal;
}

// An empty path is filled in with a temporary name through the reference, so after init dataPath
// and matePath hold real names. Engine::init derives the shard file names from them and therefore
// has to run later.
std::unique_ptr<VcfSorter> TNsv::makeSorter(std::string& path, const char* suffix) {
  // A file of the temporary directory is read back by the run's own
  // detection step: it is in place as soon as it is written.
  const bool intermediate = path.empty();
  if (path.empty()) path = Algo::tempfile(ctx->tempDir, output + suffix, 7);
  const std::vector<Contig>* contigs = &ctx->reads->getHeader()->contigs;
  std::unique_ptr<VcfSorter> s(new VcfSorter(name, contigs, path, 1000000, 256));
  s->intermediate = intermediate;
  VCFHeader h;
  h.setContigs(*contigs, nullptr);
  s->setHeader(h);
  s->tmpDir = ctx->tempDir;
  s->pool = ctx->pool;
  return s;
}

void TNsv::init() {
  Algo::init();
  if (output.empty()) return;
  dataSorter = makeSorter(dataPath, ".data.vcf.gz");
  mateSorter = makeSorter(matePath, ".mat.vcf.gz");
}

Algo::Engine* TNsv::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Consumes a shard file: it is deleted after its lines are added and also when adding them throws.
// An empty path means the shard has no such file.
void TNsv::feed(VcfSorter& sorter, const std::string& path) {
  if (path.empty()) return;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(errno));
  try {
    sorter.addLines(f);
  } catch (...) {
    fclose(f);
    unlink(path.c_str());
    throw;
  }
  fclose(f);
  unlink(path.c_str());
}

void TNsv::merge(const Shard&, Algo::Result* result) {
  if (!result) return;
  // Ownership is taken before anything can throw, so the result is freed on every way out,
  // including when it is of another type.
  std::unique_ptr<Algo::Result> hold(result);
  TNsv::Result* r = dynamic_cast<TNsv::Result*>(result);
  if (!r) return;
  if (dataSorter) feed(*dataSorter, r->dataPath);
  if (mateSorter) feed(*mateSorter, r->matePath);
  // Adds bin by bin after growing to the longer vector: {3, 1} plus {2, 0, 4} gives {5, 1, 4}. A
  // shard that met no reads brings an empty vector and changes nothing.
  if (mateDistances.size() < r->mateDistances.size()) mateDistances.resize(r->mateDistances.size(), 0);
  for (size_t i = 0; i < r->mateDistances.size(); ++i) mateDistances[i] += r->mateDistances[i];
}

void TNsv::done() {
  if (noteMateWindow) {
    const std::string note = tnsv::mateWindowNote(mateDistances, param, name);
    if (!note.empty()) fputs(note.c_str(), stderr);
  }
  if (dataSorter) {
    dataSorter->close();
    dataSorter.reset();
  }
  if (mateSorter) {
    mateSorter->close();
    mateSorter.reset();
  }
}

// ---------------------------------------------------------------- engine

TNsv::Engine::Engine(const AlgoContext& c, TNsv* algo) : Algo::Engine(c, algo), sv(algo) {}

// Closes files only if the engine ends before done, which clears both pointers.
TNsv::Engine::~Engine() {
  if (dataFile) fclose(dataFile);
  if (mateFile) fclose(mateFile);
}

void TNsv::Engine::init() {
  Algo::Engine::init();
  // Widens the region by kMargin on both sides. The start is compared before subtracting, so it
  // stops at 0: 1000 becomes 850, and 100 becomes 0. The end is capped at the contig length.
  regionStart = regionStart < kMargin ? 0 : regionStart - kMargin;
  regionEnd = regionEnd + kMargin;
  if (ctx->contig && regionEnd > ctx->contig->length) regionEnd = ctx->contig->length;
  // Files still open from an earlier init are closed before their pointers are overwritten.
  closeFiles();
  dataPath = tempfile(sv->dataPath, 0);
  matePath = tempfile(sv->matePath, 0);
  for (auto [path, file] : {std::pair{&dataPath, &dataFile}, std::pair{&matePath, &mateFile}}) {
    *file = fopen(path->c_str(), "w");
    if (!*file) throw InvalidArgument(sv->name + ": cannot open file " + *path + ", " + strerror(errno));
  }
}

void TNsv::Engine::closeFiles() {
  if (dataFile) fclose(dataFile);
  if (mateFile) fclose(mateFile);
  dataFile = mateFile = nullptr;
}

// Scans a window that trails the step by kMargin, so that reads on both sides of it can be
// fetched. For a shard from 10000 to 12000 in steps of 1000, the first call scans 10000 to 10850
// with reads from 9850 to 11000. The second scans 10850 to 12000 with reads from 10700 up to
// regionEnd. The last step has to reach the shard end itself, as no later call would cover the
// final 150 bases.
void TNsv::Engine::exec(Locus b, Locus e) {
  static ResourceProfiler::Counter* cTrav = ResourceProfiler::counter("SVTrav");
  static ResourceProfiler::Counter* cFetch = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* cScan = ResourceProfiler::counter("SCDet");
  ResourceProfiler::Timer timer(cTrav);
  const Shard& shard = ctx->shard;
  const Locus s = b == shard.start ? b : (b < kMargin ? 0 : b - kMargin);
  const Locus f = s < kMargin ? 0 : s - kMargin;
  const Locus t = e == shard.end ? e : (e < kMargin ? 0 : e - kMargin);
  const Locus g = e == shard.end ? regionEnd : e;
  scanStart = s;
  scanEnd = t;
  fetchStart = f;
  fetchEnd = g;
  // The start of the fetch that a following step beginning at e will make: its window starts
  // kMargin before e and its reads another kMargin earlier, so e = 11000 gives 10700. It is set
  // before the early returns, so it advances even when this step scans nothing.
  regionStart = e < 2 * kMargin ? 0 : e - 2 * kMargin;
  // A first step of 150 bases or fewer that does not reach the shard end has an empty window.
  if (s >= t || !ctx->reads) return;
  std::list<Read*> reads;
  {
    ResourceProfiler::Timer ft(cFetch);
    ctx->reads->fetch(f, g, sv->readFlagMask, reads);
  }
  if (reads.empty()) return;
  ResourceProfiler::Timer st(cScan);
  tnsv::EvidenceFile data{dataFile, dataPath, sv->name};
  tnsv::EvidenceFile mate{mateFile, matePath, sv->name};
  // Allocated at the first step that has reads and then kept, so one set of bins serves the whole
  // shard.
  if (mateDistances.empty()) mateDistances.assign(tnsv::kMateDistanceBins, 0);
  scanEvidence(reads, s, t, f, g, shard.contig ? shard.contig : "", sv->param, sv->tumorId, ctx->reference, data,
               mate, ctx->pool, &mateDistances);
}

// Closes both files and passes their paths and the mate distances to a Result, which the caller
// owns. A write failure throws here, before merge could read a truncated file.
Algo::Result* TNsv::Engine::done() {
  std::unique_ptr<TNsv::Result> r(new TNsv::Result);
  for (auto [path, file] : {std::pair{&dataPath, &dataFile}, std::pair{&matePath, &mateFile}}) {
    if (!*file) continue;
    FILE* f = *file;
    *file = nullptr;
    // The error flag is read first because the stream is gone after fclose. fclose has to be
    // checked too, since it writes out buffered lines and may be the first call to meet a full
    // disk. errno is zeroed so that no stale code is reported; if it stays 0, EIO stands in.
    const bool bad = ferror(f) != 0;
    errno = 0;
    const int rc = fclose(f);
    if (bad || rc != 0) {
      const int err = errno ? errno : EIO;
      throw RuntimeError(err_msg("%s: Failed to close file %s: %s\n", sv->name.c_str(), path->c_str(), strerror(err)));
    }
  }
  r->dataPath = dataPath;
  r->matePath = matePath;
  r->mateDistances = std::move(mateDistances);
  // A moved-from vector has no guaranteed content. Clearing it makes the empty test in exec
  // allocate fresh zero bins for the next shard, so no distance is counted twice.
  mateDistances.clear();
  dataPath.clear();
  matePath.clear();
  return r.release();
}
