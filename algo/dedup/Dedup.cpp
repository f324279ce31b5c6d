/*
 * Decides which reads are duplicates and writes them marked, dropped or as a list of names; it can
 * also repair mate fields, mark by a given name list, or hand the whole run to LocusCollector. The
 * constructor turns the options and the score info header into one mode with its parameters, which
 * the engines then share. An engine takes a shard step by step: it fetches reads with a margin on
 * both sides, loads the score info of their mates, decides the reads that belong to the step and
 * writes them. Its done() passes counters and partial output to merge(), which must see the shards
 * in genome order. The final done() checks the score info against the input and writes the
 * reports.
 */
#include "algo/dedup/Dedup.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/algo/ContigEnd.h"
#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/algo/ReadWriterAlgo.h"
#include "algo/dedup/DupMetrics.h"
#include "algo/dedup/LargeSpanFilter.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiUtil.h"
#include "base/exception.h"
#include "base/runfiles.h"
#include "base/exitcleanup.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/fahandle.h"
#include "readdata/filter/ReadNameFilter.h"
#include "readdata/interval.h"
#include "readdata/iohandle.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace {

// Score-info records met among the reads, none of them with its read, that
// show the file was made from another input.
constexpr uint64_t kScoreInfoMissesRefused = 1000;

// The read inputs' names, for messages.
std::string inputNames(const ReadFileHeader& header) {
  std::string names;
  for (const BAMHandle* h : header.inputs) names += (names.empty() ? "" : ", ") + h->path;
  return names;
}

// The constructor compares options by name, so an entry added here without a branch there counts
// as a collector option: it is forwarded to LocusCollector and refused unless --fun is score_info.
const OptionSet::Entry kOptions[] = {
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"clip", 1, 0, nullptr},
    {"fun", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {"metrics", 1, 0, "Output dedup metrics file"},
    {"optical_dup_pix_dist", 1, 0, "Optical duplicate distance (default: 100)"},
    {"pair_start_dist_thr", 1, 0, nullptr},
    {"pair_start_tol", 1, 0, nullptr},
    {"readahead", 1, 0, nullptr},
    {"readbehind", 1, 0, nullptr},
    {"optical_dup_histogram", 0, 0, nullptr},
    {"rmdup", 0, 0, "Remove duplicates"},
    {"fixmate", 0, 0, nullptr},
    {"fixisize", 0, 0, nullptr},
    {"score_info", 1, 0, "Input score info file, output from algo LocusCollector"},
    {"output_dup_read_name", 0, 0, "Output duplicated read name in output"},
    {"dup_read_name", 1, 0, "Input file for duplicated read name"},
    {"consensus", 0, 0, nullptr},
    {"umi_tag", 1, 0, nullptr},
    {"umi_ecc_dist", 1, 0, nullptr},
    {"umi_ecc_lev_dist", 1, 0, nullptr},
    {"umi_min_reads", 1, 0, nullptr},
    {"umi_group_size_tag", 1, 0, nullptr},
    {"umi_min_base_qual", 1, 0, nullptr},
    {"umi_polish_sc", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},
    {"score_info_reduce", 1, 0, nullptr},
    {"block_size", 1, 0, nullptr},
    {"rna", 0, 0, nullptr},
    {"single_ended", 0, 0, nullptr},
    {"coord_end5_only", 0, 0, nullptr},
    {"coord_tol", 1, 0, nullptr},
    {"step_size", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Null and text without a leading number give 0, and whatever follows the number is ignored: "12x"
// gives 12.
int32_t toInt(const char* s) { return static_cast<int32_t>(strtol(s ? s : "", nullptr, 10)); }

bool endsWith(const std::string& s, const char* suffix) {
  // The length is compared first because s.size() - n would wrap around for a text shorter than
  // the suffix.
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The pointers lead into the strings of args, so args must stay unchanged while the result is in
// use. A null closes the list as in a real argv, which is why callers pass size() - 1 as argc.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

TemplateAlgoBuilder<Dedup> builder("Dedup");

}  // namespace

// Decides between keys by the whole records, so a key is usable only as long as its record lives.
bool RecordOrderKey::tieLess(const RecordOrderKey& o) const { return bam1_full_less(record, o.record); }

// Fills order with one key per queued record and sorts the keys, leaving the queue as it is. The
// keys point to the queue's records and must be dropped before those are recycled.
void sortRecordQueue(thread_coop* pool, const UmiRecordQueue& queue, std::vector<RecordOrderKey>& order) {
  thread_local std::vector<const char*> names;
  names.clear();
  // Same order as the queue, since the key loop below finds a record's name by its index. The
  // buffer is kept per thread to save an allocation at each step.
  for (const auto& e : queue) names.push_back(bam1_qname(e.first));
  const size_t prefix = commonNamePrefix(names.data(), names.size());
  order.clear();
  order.reserve(queue.size());
  uint64_t lo = UINT64_MAX, hi = 0;
  size_t i = 0;
  for (auto e = queue.begin(); e != queue.end(); ++e, ++i) {
    bam1_t* b = e->first;
    // Contig 2, position 100 gives 2 << 32 | 0x80000064. Position -1 becomes 0x7FFFFFFF in the low
    // half and so sorts before position 0, while contig -1 becomes 0xFFFFFFFF in the high half and
    // sorts last.
    RecordOrderKey& k = order.emplace_back();
    // Contigs as unsigned numbers (none last), positions as signed ones.
    k.location = static_cast<uint64_t>(static_cast<uint32_t>(b->core.tid)) << 32 |
                 (static_cast<uint32_t>(b->core.pos) ^ 0x80000000u);
    // The strand takes the top bit, so forward records come before reverse ones at a position. The
    // name key is shifted to make room and loses its lowest bit, so different names can give equal
    // keys here; such ties need the full comparison.
    k.strandName = static_cast<uint64_t>((b->core.flag & BAM_FREVERSE) ? 1 : 0) << 63 |
                   namePrefixKey(names[i], prefix) >> 1;
    k.record = b;
    lo = std::min(lo, k.location);
    hi = std::max(hi, k.location);
  }
  const size_t n = order.size();
  // A step's records lie on a few positions of one contig: they are placed
  // by position (a counting pass) and each position's records sorted
  // alone, which gives the order of the one sort at a fraction of its
  // comparisons.
  if (n < 64 || hi - lo > 4 * static_cast<uint64_t>(n)) {
    // The counting table needs one entry per position between the lowest and the highest, so it
    // pays only for a dense queue: 100 records may lie up to 400 positions apart. Records on
    // different contigs are usually far beyond that. An empty queue also ends here, as its lo and
    // hi were never set.
    parallel_sort(pool, order.begin(), order.end(), std::less<RecordOrderKey>());
    return;
  }
  thread_local std::vector<uint32_t> starts;
  thread_local std::vector<RecordOrderKey> placed;
  const size_t span = static_cast<size_t>(hi - lo) + 1;
  // Counts go one slot up, so that the running sum leaves in starts[i] the first place of position
  // i. Records at offsets 0, 0 and 2 give 0,2,0,1, summed to 0,2,2,3; after the placing the table
  // reads 2,2,3,3, the ends of the positions.
  starts.assign(span + 1, 0);
  for (const RecordOrderKey& k : order) ++starts[static_cast<size_t>(k.location - lo) + 1];
  for (size_t i = 1; i <= span; ++i) starts[i] += starts[i - 1];
  placed.resize(n);
  for (const RecordOrderKey& k : order) placed[starts[static_cast<size_t>(k.location - lo)]++] = k;
  // starts[i] is now the end of position i's records.
  size_t from = 0;
  for (size_t i = 0; i < span; ++i) {
    const size_t to = starts[i];
    if (to - from > 1) std::sort(placed.begin() + static_cast<long>(from), placed.begin() + static_cast<long>(to));
    from = to;
  }
  // The old key array stays in placed for its memory. Its pointers go stale once the records are
  // recycled, but the next use overwrites the places it needs before reading them.
  order.swap(placed);
}

namespace {

// Long-span pairs of RNA mode, judged as the large-span cache's filter does.
bool largeSpanRead(const Read& r, int32_t threshold) {
  // The mate position is held unsigned, with 0xFFFFFFFF for none; the cast turns that into -1 for
  // the filter.
  return LargeSpanRawReadFilter::keeps(r.flag, r.tid, r.mtid, r.pos, static_cast<int32_t>(r.mpos), r.isize,
                                       threshold);
}

}  // namespace

// Frees only what merge() has not passed on: it sets a pointer to null before giving the part to
// the writer or collector.
Dedup::Result::~Result() {
  delete writerResult;
  delete collectorResult;
}

// Parses the options and then sets up one of the modes: a collector that does all the work, a
// marking or fixing pass over the input, or a merge of partial metrics. Without input and without
// --merge, nothing more is set up. The checks come in an order that lets later steps rely on
// earlier ones, above all on the final value of function.
Dedup::Dedup(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  modes = 1 << Traversal;
  if (ctx.intervals) throw InvalidArgument(name + ": interval not supported.");
  algoCommandLine = ::algoCommandLine(ctx.commandLine, argc, argv, CommandLineForm::ShardNeutral);
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-i input.bam [driver_options]", "--score_info score.txt[.gz] [algo_options] output.bam"))) return;
  // Both lists are parsed like a command line by the algorithm that receives them, so they start
  // with the program name and get the positional arguments after the loop.
  writerArgs.push_back(argv[0]);
  collectorArgs.push_back(argv[0]);
  // Names of options that matter to the collector alone. They can be judged only after the loop,
  // because --fun may come after them on the command line.
  std::set<std::string> pass1Only;
  std::map<std::string, std::string> umiOptions;
  std::string fun = "dedup";
  int index = 0, c;
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, static_cast<char>(c)));
    const std::string opt = opts.getEntries()[index].name;
    const std::string dashed = "--" + opt;
    auto count = [&](int lo = 0, int hi = INT_MAX) { return optionInt(name, opt, optarg, lo, hi); };
    auto toCollector = [&] {
      collectorArgs.push_back(dashed);
      if (optarg) collectorArgs.push_back(optarg);
    };
    // The returned number is not used here; the writer receives the option's text and reads it
    // itself.
    if (opt == "bam_compression") optionInt(name, opt, optarg, -1, 9);
    if (opt == "bam_compression" || opt == "output_format" || opt == "cram_write_options") {
      writerArgs.push_back(dashed);
      writerArgs.push_back(optarg);
    } else if (opt == "clip") {
      params.useUnclipped = count(0, 1);
    } else if (opt == "fun") {
      fun = optarg;
      if (fun == "dedup")
        function = MarkDuplicates;
      else if (fun == "fixmate")
        function = FixMate;
      else if (fun == "score_info")
        function = ScoreInfo;
      else
        throw InvalidArgument("Dedup: unknown function " + fun);
      toCollector();
    } else if (opt == "merge") {
      mergeMode = true;
    } else if (opt == "metrics") {
      metricsPath = optarg;
    } else if (opt == "optical_dup_pix_dist") {
      opticalPixelDistance = count();
    } else if (opt == "pair_start_dist_thr") {
      params.pairStartDistThr = count();
      toCollector();
    } else if (opt == "pair_start_tol") {
      params.pairStartTol = count();
      toCollector();
    } else if (opt == "readahead") {
      params.readAhead = count();
      toCollector();
    } else if (opt == "readbehind") {
      params.readBehind = count();
      toCollector();
    } else if (opt == "optical_dup_histogram") {
      opticalHistogram = true;
    } else if (opt == "rmdup") {
      rmdup = true;
    } else if (opt == "fixmate") {
      fixmateLevel = 1;
    } else if (opt == "fixisize") {
      fixisize = true;
    } else if (opt == "score_info") {
      scoreInfoPaths.push_back(optarg);
    } else if (opt == "output_dup_read_name") {
      outputDupReadName = true;
      params.dupReadNameMode = 1;
    } else if (opt == "dup_read_name") {
      dupReadNamePaths.push_back(optarg);
    } else if (opt == "debug") {
      debug = count();
      toCollector();
    } else if (opt == "consensus" || opt.compare(0, 4, "umi_") == 0) {
      // Kept apart from the other collector options because a marking pass refuses them with a
      // message of its own: its UMI settings come from the score info header.
      umiOptions[opt] = optarg ? optarg : "";
      toCollector();
    } else {
      pass1Only.insert(opt);
      toCollector();
    }
  }
  // Bit 1 stands for the --fixmate option and bit 2 for the fixmate function, so any value but 0
  // means that mate fields are fixed.
  if (function == FixMate) fixmateLevel += 2;
  // A name list overrides whatever --fun asked for, score_info included, so this has to come
  // before the collector branch and the test for a missing score info file.
  if (!dupReadNamePaths.empty()) function = ByReadName;
  // Both masks hold 0x900, the secondary and supplementary bits. They differ in 0x204: with mate
  // fixing the unmapped and QC-fail bits are left out.
  flagMask = fixmateLevel ? 0x20900 : 0x20B04;
  const int positional = argc - optind;
  // A merge takes the output followed by its partial files; the other modes take the output alone.
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1 && !mergeMode) throw InvalidArgument(name + ": extra argument after output");
  for (int i = optind; i < argc; ++i) {
    writerArgs.push_back(argv[i]);
    collectorArgs.push_back(argv[i]);
  }
  modes = 1 << Traversal | 1 << ShardedTraversal | 1 << NonTraversal;
  if (function == ScoreInfo) {
    std::vector<char*> v = argvOf(collectorArgs);
    collector.reset(new LocusCollector(ctx, static_cast<int>(v.size()) - 1, v.data()));
    // The collector has parsed the same arguments and settled its own defaults, so its parameters
    // replace the ones read here and both objects agree.
    params = collector->params;
    paramsCopy = params;
    collector->algoCommandLine = algoCommandLine;
    return;
  }
  if (!pass1Only.empty()) {
    std::string msg = name + ": invalid pass1 only options:";
    for (const std::string& o : pass1Only) msg += " --" + o;
    throw InvalidArgument(msg);
  }
  if (outputDupReadName && function != MarkDuplicates)
    throw InvalidArgument(name + ": --output_dup_read_name requires --fun dedup");
  if (ctx.mode != NonTraversal) {
    if (mergeMode) throw InvalidArgument("Dedup: --merge must not have input reference or bam files");
    if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
    // Zero or unset margins follow from the pair distance: with a threshold of 100 the step looks
    // 100 ahead and 200 behind. The second line uses the result of the first, so their order
    // matters.
    if (params.readAhead < 1) params.readAhead = params.pairStartDistThr;
    if (params.readBehind < 1) params.readBehind = 2 * params.readAhead;
    buildLibraryTable(*ctx.reads->getHeader(), libraryNames, rgLibrary);
    // Reads without a library are counted at one index past the known libraries, for instance 2
    // after "A" and "B". If a library with an empty name exists already, its index is taken
    // instead, so that such reads are not split over two rows.
    noGroupLibrary = static_cast<int32_t>(libraryNames.size());
    for (size_t i = 0; i < libraryNames.size(); ++i)
      if (libraryNames[i].empty()) noGroupLibrary = static_cast<int32_t>(i);
    if (function != ByReadName && scoreInfoPaths.empty()) throw InvalidArgument("Dedup: missing score_info file");
    // Without a metrics file nobody would see the optical counts; -1 switches the search for
    // optical duplicates off, as the UMI branch below does.
    if (metricsPath.empty()) opticalPixelDistance = -1;
    // Written at the end of the pass: refused now when it names a file of the run.
    if (!metricsPath.empty()) runfiles::declareOutput(metricsPath, "metrics output");
    for (const std::string& p : scoreInfoPaths) scoreInfo.emplace_back(new VCFCache(p.c_str(), GenomeIndex::Param{}));
    // Score info made from another input: records on a contig this one lacks.
    const ReadFileHeader* readHeader = ctx.reads->getHeader();
    // The test goes one way: the input may have contigs that the score info lacks, but a contig
    // known only to the score info shows that it was made from something else.
    for (size_t i = 0; i < scoreInfo.size(); ++i)
      for (const Contig& c : *scoreInfo[i]->getContigs())
        if (!readHeader->contigIndex.count(c.name))
          throw InvalidArgument(err_msg("Dedup: score info %s does not describe input %s: its contig %s is not in "
                                        "the input's header\n",
                                        scoreInfoPaths[i].c_str(), inputNames(*readHeader).c_str(), c.name));
    totals.assign(libraryCount(), DupCounterSet{});
    histograms.assign(libraryCount(), OpticalHistogram{});
    keepHistograms = true;
    if (!umiOptions.empty()) throw InvalidArgument(name + ": unknown option " + umiOptions.begin()->first);
    VCFHeader header;
    // With several score info files the first one's header decides the UMI, consensus and RNA
    // modes. Without any, as with a name list, the header stays empty and these modes stay off.
    if (!scoreInfo.empty()) scoreInfo[0]->readHeader(header);
    int at = 0;
    bool consensus = false;
    while (const char* key = header.findLine(nullptr, at)) {
      if (strncmp(key, "consensus_mod_1=", 16) == 0) consensus = true;
    }
    // The position is moved on by findLine, so it goes back to 0 before each search for another
    // key.
    at = 0;
    bool umiTag = false;
    std::map<std::string, std::string> umiItems;
    if (const char* line = header.findLine("umi_options", at)) {
      fprintf(stderr, "umi_options: %s\n", line);
      split_map(line, ",", "=", umiItems);
      umiTag = umiItems.count("umi_tag") != 0;
    }
    if (consensus) {
      fprintf(stderr, "Dedup is in consensus mode (reference required)\n");
      if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
      if (outputDupReadName) throw InvalidArgument(name + ": dup by read name and consensus mode are exclusive\n");
    } else if (umiTag) {
      fprintf(stderr, "Dedup is in non-consensus mode with umi_tag\n");
    }
    consensusMode = consensus;
    at = 0;
    // RNA settings are taken from the header of the score info. The matching options of this run,
    // such as --coord_tol or --step_size, were refused above as options of the first pass.
    if (const char* rna = header.findLine("rna_options", at)) {
      params.rna = 1;
      std::map<std::string, std::string> items;
      split_map(rna, ",", "=", items);
      for (const auto& [k, v] : items) {
        const int32_t x = toInt(v.c_str());
        if (k == "max_read_span")
          maxReadSpan = x;
        else if (k == "is_se")
          params.singleEnded = x;
        else if (k == "coord_tol")
          params.coordTol = x;
        else if (k == "coord_end5_only")
          params.coordEnd5Only = x;
        else if (k == "step_size")
          stepSize = x;
      }
      // A negative size selects the default; 0 stays 0 and makes exec() treat each call as a step
      // of its own.
      if (stepSize < 0) stepSize = 200000;
      if (params.singleEnded) {
        params.readBehind = 200;
        params.readAhead = 100;
      }
      // Comes after the single-ended case and overrides its margins. A header value of 5000 is
      // raised to 20000, so the margin that exec() derives from it is at least 20000 - 18800 =
      // 1200.
      if (maxReadSpan > 0) {
        maxReadSpan = std::max(maxReadSpan, 20000);
        params.readBehind = 40000;
        params.readAhead = 20000;
        if (ctx.reference) largeSpanReference.reset(new FAHandle(*ctx.reference));
        // A second read cache with a filter of its own, so that fetching distant mates does not
        // move the window of the main one. The engines clone it.
        largeSpanCache.reset(ctx.reads->clone(largeSpanReference.get()));
        largeSpanCache->addRecordFilter(new LargeSpanRawReadFilter(20000));
      }
    }
    // The engines and the UMI context read this copy, so it must be taken after the last change to
    // params above; a later change would not reach them.
    paramsCopy = params;
    // Mate fixing drops unmapped mates from the UMI output; not offered.
    if ((consensus || umiTag) && function == MarkDuplicates && fixmateLevel)
      throw InvalidArgument(name + ": --fixmate is not supported in UMI mode yet");
    if (consensus || umiTag) {
      // UMI grouping: no optical duplicates; unmapped, secondary and
      // supplementary reads stay candidates.
      opticalPixelDistance = -1;
      umi.reset(new UmiContext(ctx.reads->getHeader()));
      umi->algoName = name;
      umi->tempDir = ctx.tempDir;
      // Without a temporary directory the output's own is used: "/data/out.bam" gives "/data" and
      // "out.bam" gives ".".
      if (umi->tempDir.empty()) {
        const std::string out = argv[optind];
        const size_t slash = out.find_last_of('/');
        umi->tempDir = slash == std::string::npos ? "." : out.substr(0, slash);
      }
      umi->setOptions(umiItems);
      umi->removeDuplicates = rmdup ? 1 : 0;
      umi->rnaMode = params.rna;
      // Points to the member, not to the local state of the constructor, so it stays valid as long
      // as this object.
      umi->dedupParam = &paramsCopy;
      umi->debug = debug;
      // The consensus models are built in init, where the workers can share
      // their tables.
      if (consensus)
        modelHeader = std::make_unique<VCFHeader>(header);
      else
        umi->initModels();
      // Set after setOptions so that a value from the header cannot switch it on again.
      if (!consensus) umi->polishSoftClips = 0;
    }
    // A run that lists names has no writer: the engines then collect lines in a temporary file,
    // and merge() takes its name branch.
    if (outputDupReadName) {
      outputPath = argv[optind];
    } else {
      std::vector<char*> v = argvOf(writerArgs);
      writer.reset(new ReadWriterAlgo(ctx, static_cast<int>(v.size()) - 1, v.data()));
      std::string cmd;
      // Joins the command lines recorded in the score info header with this one, separated by ";"
      // and with this run last, so that the output tells how it came about. The 12 characters cut
      // off are "CommandLine=".
      for (const char* who : {"Dedup", "LocusCollector"}) {
        const std::string key = std::string("PelmorixCommandLine.") + who;
        auto found = header.entries.find(key);
        if (found == header.entries.end()) continue;
        for (const VCFHeader::Entry& e : found->second)
          for (const std::string& a : e.attrs)
            if (a.compare(0, 12, "CommandLine=") == 0) {
              if (!cmd.empty()) cmd += ";";
              cmd += a.substr(12);
              break;
            }
      }
      writer->commandLine = cmd.empty() ? algoCommandLine : cmd + ";" + algoCommandLine;
    }
  } else if (mergeMode) {
    // In a merge the first positional argument is the metrics file to write, and the partial files
    // follow it. Their counts are added up, so a file named twice would count double.
    metricsPath = argv[optind];
    if (positional < 2) throw InvalidArgument("Dedup: no partial files for merge");
    mergeparts::refuseRepeated("Dedup", std::vector<std::string>(argv + optind + 1, argv + argc));
    for (int i = optind + 1; i < argc; ++i)
      mergePartialMetrics(argv[i], libraryNames, totals, &mergedUmi, &mergedUmiSeen);
    paramsCopy = params;
  }
}

Dedup::~Dedup() {
  // nameFile is still open here only if done() did not get as far as closing it.
  for (ReadFilter* f : nameFilters) delete f;
  if (nameFile) fclose(nameFile);
}

// Prepares what the engines will share, so it has to run before they are made: they copy the UMI
// context and clone the name filters.
void Dedup::init() {
  Algo::init();
  if (modelHeader) {
    // A model that does not load ends the run with status 1, as it did
    // before the workers started.
    try {
      const UMI_MODEL::TableBuildPool tables(ctx->pool);
      umi->loadModelsFromHeader(*modelHeader);
    } catch (...) {
      ExitCleanup::fail(exceptionText(std::current_exception()), 1);
    }
    modelHeader.reset();
  }
  if (collector) collector->init();
  if (writer) writer->init();
  if (outputDupReadName && !outputPath.empty() && ctx->mode != NonTraversal) {
    // The names go to the path that OutputFile provides, and done() calls finish() only after the
    // file or database has been closed.
    nameOutput.reset(new OutputFile(outputPath));
    if (endsWith(outputPath, ".db")) {
      // A fresh database in the temporary file (LMDB takes an empty file
      // as a new one); without a lock file nothing else appears beside it.
      nameSet.reset(new StringMdbSet(nameOutput->path(), "w", 10485760));
    } else {
      nameFile = fopen(nameOutput->path().c_str(), "w");
      if (!nameFile) throw RuntimeError("Dedup: cannot open file " + outputPath + ", " + strerror(errno));
    }
  }
  if (function == ByReadName && ctx->mode != NonTraversal) {
    std::string joined;
    for (const std::string& p : dupReadNamePaths) joined += (joined.empty() ? "" : "|") + p;
    // With exclude=true the filter drops the reads whose names are listed, so the engine reads
    // "dropped" as "duplicate".
    const std::string options = "read_name_file=" + joined + ",exclude=true";
    ReadFilterBuilder* b = findReadFilterBuilder("ReadNameFilter");
    if (!b) fprintf(stderr, "Unknown ReadFilter %s\n", "ReadNameFilter");
    ReadFilter* f = b ? b->create("ReadNameFilter", options.c_str()) : nullptr;
    if (!f) throw InvalidArgument(name + ": Cannot open files " + joined);
    // Holds the filter until its setup has succeeded, so that the throw below does not leak it.
    std::unique_ptr<ReadFilter> owned(f);
    if (!f->setup(ctx->reads ? ctx->reads->getHeader() : nullptr, ctx->reference, ctx->pool))
      throw InvalidArgument(name + ": Cannot open files " + joined);
    nameFilters.push_back(owned.release());
  }
}

bool Dedup::ignoreNoCoor() const { return collector ? collector->ignoreNoCoor() : false; }

bool Dedup::marksReadsInOwnOutput() const {
  return (function == MarkDuplicates || function == ByReadName) && ctx->mode != NonTraversal;
}

Algo::Engine* Dedup::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

// The collector made its engine and gets it back here; the writer's engine is deleted by the
// destructor of this one. UMI counts do not travel in the Result but are added here, under the
// lock because engines share the totals. done() reports those totals, so the engines must be
// deleted before it runs.
void Dedup::deleteEngine(Algo::Engine* engine) {
  auto* e = static_cast<Engine*>(engine);
  if (collector && e->collectorEngine) {
    collector->deleteEngine(e->collectorEngine);
    e->collectorEngine = nullptr;
  }
  if (umi && e->umi) {
    std::lock_guard<std::mutex> lock(mutex);
    umi->pairMetrics.addAll(e->umi->pairMetrics);
    umi->singleMetrics.addAll(e->umi->singleMetrics);
    // Emptied after the transfer so that the same counts cannot be added twice.
    e->umi->pairMetrics = ConsensusStat();
    e->umi->singleMetrics = ConsensusStat();
  }
  delete e;
}

// Takes ownership of the result and adds one shard to the run. The shard's output then goes to the
// writer, to the collector or into the name list, whichever this run has.
void Dedup::merge(const Shard& shard, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Dedup::Result*>(result);
  if (!r) return;
  for (size_t i = 0; i < r->counters.size() && i < totals.size(); ++i) totals[i] += r->counters[i];
  for (size_t i = 0; i < r->histograms.size() && i < histograms.size(); ++i) histograms[i] += r->histograms[i];
  if (writer && r->writerResult) {
    Algo::Result* w = r->writerResult;
    // Cleared before the call, because the writer takes the part over and the destructor of the
    // result would delete it a second time.
    r->writerResult = nullptr;
    writer->merge(shard, w);
  } else if (collector && r->collectorResult) {
    Algo::Result* c = r->collectorResult;
    r->collectorResult = nullptr;
    collector->merge(shard, c);
  } else if (!r->namePath.empty()) {
    FILE* in = fopen(r->namePath.c_str(), "r");
    if (!in) throw RuntimeError(err_msg("Failed to open file %s: %s\n", r->namePath.c_str(), strerror(errno)));
    // The shards come in genome order: a name is listed once, at its first
    // duplicate record.
    std::vector<std::string> names;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    bool failed = false;
    std::string name;
    // A line is one tag character and the name: "Fread1" with its newline has length 7, and the
    // name is the 5 characters after the tag. The end of the file gives -1 and ends the loop.
    while ((len = getline(&line, &cap, in)) > 1) {
      if (line[len - 1] == '\n') line[--len] = 0;
      name.assign(line + 1, static_cast<size_t>(len - 1));
      if (!keepDupName(line[0], name)) continue;
      // A text list is written name by name, while the names for the database are gathered and
      // added in one call per shard.
      if (nameFile) {
        name += '\n';
        if (fwrite(name.data(), 1, name.size(), nameFile) != name.size()) {
          failed = true;
          break;
        }
      } else {
        names.push_back(name);
      }
    }
    free(line);
    if (!failed && nameSet && !nameSet->addAll(names)) failed = true;
    if (failed) {
      fclose(in);
      throw RuntimeError(err_msg("Failed to write to file %s, %s\n", outputPath.c_str(), strerror(errno)));
    }
    fclose(in);
    // The engine gave up the temporary file in its done(), so removing it falls to the merge.
    unlink(r->namePath.c_str());
  }
}

void Dedup::done() {
  if (collector) {
    collector->done();
    return;
  }
  // An input whose far pairs all lack one mate (a small extract) has score
  // info without matches too: only many records that all miss count.
  if (scoreRecords >= kScoreInfoMissesRefused && scoreRecordsMatched == 0) {
    // The throw comes before the writer's done(), so a run with foreign score info does not finish
    // its output. One matching record is enough to pass, however many others miss.
    std::string files;
    for (const std::string& f : scoreInfoPaths) files += (files.empty() ? "" : ", ") + f;
    throw RuntimeError(err_msg("Dedup: score info %s does not describe input %s: none of its records belongs to a "
                               "read of the input (make it with LocusCollector from this input)\n",
                               files.c_str(), inputNames(*ctx->reads->getHeader()).c_str()));
  }
  if (writer) writer->done();
  // With a name list nothing was judged here, so there are no duplicate counts to report.
  if (function == ByReadName) return;
  printDupReport(libraryNames, totals, keepHistograms ? &histograms : nullptr, opticalHistogram);
  std::string umiReport;
  // Each pair group was counted once per mate. A shard's partial file keeps
  // the full counts (a group whose mates lie in two shards is counted once
  // in each), and the merge halves their sum.
  if (umi) {
    if (ctx->mode != ShardedTraversal) halvePairMetrics(umi->pairMetrics);
    if (!metricsPath.empty()) umiReport = umiMetricsText(umi->pairMetrics);
  } else if (mergedUmiSeen && !metricsPath.empty()) {
    halvePairMetrics(mergedUmi);
    umiReport = umiMetricsText(mergedUmi);
  }
  if (!metricsPath.empty())
    writeDupMetrics(metricsPath, algoCommandLine, libraryNames, totals, ctx->mode == ShardedTraversal, umiReport);
  umi.reset();
  scoreInfo.clear();
  if (nameFile) {
    // Buffered names may reach the disk only now, so the result of the close decides whether the
    // list is complete. The pointer is cleared before the throw, or the destructor would close the
    // file again.
    const bool bad = fclose(nameFile) != 0;
    nameFile = nullptr;
    if (bad) throw RuntimeError("Dedup: Failed to write to file " + outputPath + ", " + strerror(errno));
    nameOutput->finish();
  }
  if (nameSet) {
    // Closes the database before its file is finished.
    nameSet.reset();
    nameOutput->finish();
  }
}

void Dedup::report(std::map<std::string, std::vector<std::string>>& stats) {
  if (outputDupReadName) {
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", static_cast<long>(IOHandle::file_size(outputPath.c_str())));
    stats["output file size"].push_back(buf);
  }
  if (writer) writer->report(stats);
  if (collector) collector->report(stats);
}

// ---------------------------------------------------------------- engine

Dedup::Engine::Engine(const AlgoContext& ctx, Dedup* algo) : Algo::Engine(ctx, algo), record(bam1_init()) {
  // In collector mode this engine is a shell that forwards its calls, so the caches, counters and
  // filters below are not needed.
  if (algo->collector) {
    collectorEngine = algo->collector->newEngine(ctx);
    return;
  }
  if (algo->writer) writerEngine = algo->writer->newEngine(ctx);
  // Each engine has its own copies of the score info caches, name filters and UMI context, because
  // each stands at its own place in the genome.
  for (const auto& c : algo->scoreInfo) caches.emplace_back(new VCFCache(*c));
  counters.assign(algo->libraryCount(), DupCounterSet{});
  histograms.assign(algo->libraryCount(), OpticalHistogram{});
  for (const ReadFilter* f : algo->nameFilters) filters.push_back(f->clone(nullptr));
  if (algo->umi) umi.reset(new UmiContext(*algo->umi, UmiContext::WorkerCopy{}));
}

Dedup::Engine::~Engine() {
  delete writerEngine;
  for (ReadFilter* f : filters) delete f;
  if (nameFile) fclose(nameFile);
  // The path is still set only if done() did not pass the file on, as after an error; the partial
  // list is then removed.
  if (!namePath.empty()) unlink(namePath.c_str());
  bam1_free(record);
}

// Prepares the engine for a shard and may run again for the next one, so everything that belongs
// to one shard is reset here. The copy of the large-span cache is made once and kept.
void Dedup::Engine::init() {
  Algo::Engine::init();
  if (collectorEngine) {
    collectorEngine->init();
    regionStart = collectorEngine->regionStart;
    regionEnd = collectorEngine->regionEnd;
    return;
  }
  if (writerEngine) writerEngine->init();
  accStart = 0xFFFFFFFFu;
  const DedupParams& p = dd()->paramsCopy;
  const Locus s = ctx->shard.start;
  // Positions are unsigned, so the start is held at 0 instead of wrapping: a shard at 150 with 200
  // to read behind starts at 0.
  regionStart = s < static_cast<Locus>(p.readBehind) ? 0 : s - p.readBehind;
  regionEnd = ctx->shard.end + p.readAhead;
  if (!lsInit && dd()->largeSpanCache) {
    lsInit = true;
    if (ctx->reference) lsReference.reset(new FAHandle(*ctx->reference));
    lsCache.reset(dd()->largeSpanCache->clone(lsReference.get()));
  }
  // done() copies the counters without emptying them, so without this a second shard would report
  // the first one's counts again.
  for (auto& c : counters) c = DupCounterSet{};
  for (auto& h : histograms) h.reset();
  for (auto& c : caches) c->setContig(ctx->shard.contig);
  namePath.clear();
}

// Works through one step: gathers short steps if asked to, fetches the reads with their margins,
// loads the mates' score info, adds mates that lie too far away for the margins, and leaves the
// decision to processStep(). The range decided lags behind the range fetched.
void Dedup::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* advanceCounter = ResourceProfiler::counter("vcfadvance");
  static ResourceProfiler::Counter* lsCounter = ResourceProfiler::counter("fetchLargeSpan");
  static ResourceProfiler::Counter* pairCounter = ResourceProfiler::counter("find_pairEnds");
  static ResourceProfiler::Counter* calcCounter = ResourceProfiler::counter("calc");
  Dedup* d = dd();
  const DedupParams& p = d->paramsCopy;
  const Locus shardStart = ctx->shard.start, shardEnd = ctx->shard.end;
  auto minus = [](Locus x, int32_t v) -> Locus { return x < static_cast<Locus>(v) ? 0 : x - v; };
  const int32_t margin = d->maxReadSpan - 18800;
  // Done once, at the first step, for the whole shard with its margins. lsReads points into this
  // cache, so its window must not move again until done() has cleared the map.
  if (start == shardStart && lsCache && margin > 0) {
    ResourceProfiler::Timer t(lsCounter);
    lsReads.clear();
    const Locus lo = minus(minus(shardStart, p.readBehind), margin);
    const Locus hi = shardEnd + p.readAhead + margin;
    lsCache->setContig(ctx->shard.contig);
    lsCache->advance(lo, hi);
    std::list<Read*> got;
    lsCache->fetch(lo, hi, 0x900, got);
    for (Read* r : got) lsReads.emplace(r->name, r);
  }
  // Short calls are gathered until stepSize is reached: with 200000 and calls of 50000, three
  // return at once and the fourth handles all four. The last call of the shard goes through at any
  // length, so nothing stays pending.
  if (d->stepSize > 0) {
    if (accStart == 0xFFFFFFFFu) accStart = start;
    start = accStart;
    if (end < shardEnd && end - accStart < static_cast<uint32_t>(d->stepSize)) return;
    accStart = 0xFFFFFFFFu;
  }
  // The next step starts at this end and fetches from readBehind before it, so this is the lowest
  // position still needed. After the early return above it stays where it was, because the pending
  // reads have not been used yet.
  regionStart = minus(end, p.readBehind);
  if (collectorEngine) {
    collectorEngine->exec(start, end);
    regionStart = collectorEngine->regionStart;
    return;
  }
  reads.clear();
  const Locus fetchStart = minus(start, p.readBehind);
  Locus fetchEnd = end == shardEnd ? end + p.readAhead : end;
  // The contig's last step also takes the records placed at or past the
  // contig's end, which no step covers: they are marked like any other.
  const bool last = endsContig(*ctx, end);
  {
    ResourceProfiler::Timer t(fetchCounter);
    // Only the end of the window moves; its start is kept so that reads already loaded behind the
    // step are not lost.
    if (last) ctx->reads->advance(ctx->reads->windowStart(), kPastContigEnd);
    ctx->reads->fetch(fetchStart, last ? kPastContigEnd : fetchEnd, 0, reads);
  }
  // The score info of those reads lies at their own starts.
  if (last && !reads.empty()) fetchEnd = std::max(fetchEnd, reads.back()->pos + 1);
  if (!caches.empty() && !reads.empty()) {
    // A fetched read may start before fetchStart and only reach into the range. Its score info
    // lies at its start, so the query goes down to the lowest one.
    Locus lowest = fetchStart;
    for (const Read* r : reads) lowest = std::min(lowest, r->pos);
    std::vector<const VCFCache::Event*> events;
    {
      ResourceProfiler::Timer t(advanceCounter);
      for (auto& c : caches) {
        c->advance(lowest, fetchEnd);
        c->fetch(lowest, fetchEnd, events);
      }
    }
    mateInfo.load(events, ctx->pool);
    // The records placed among these reads and those that are a mate
    // record of one of them: a file of this input has such records.
    uint64_t records = 0, matched = 0;
    // The count starts no earlier than the read window, because a score record before it has no
    // read here to match and would look like a miss.
    mateInfo.countMatches(reads, std::max(fetchStart, ctx->reads->windowStart()), fetchEnd, records, matched);
    d->scoreRecords += records;
    d->scoreRecordsMatched += matched;
  }
  // The decision stays readAhead behind the fetch, so that the reads after a position are known
  // when it is judged. With a shard of 1000-3000, readAhead 100 and a boundary at 2000, the first
  // step decides 1000-1900 and the second 1900-3000: no gap and no overlap.
  const Locus a = std::max(shardStart, minus(start, p.readAhead));
  const Locus b = end == shardEnd ? end : minus(end, p.readAhead);
  if (!lsReads.empty() && margin > 0) {
    ResourceProfiler::Timer t(lsCounter);
    // The pairing works on a copy, since reads must stay whole for the step; what remains in the
    // copy is then searched for mates among the large-span reads.
    std::list<Read*> copy(reads.begin(), reads.end()), paired;
    {
      ResourceProfiler::Timer t2(pairCounter);
      collectPairs(copy, paired, 0x900);
    }
    std::vector<Read*> extra;
    for (Read* r : copy) {
      if ((r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) || !(r->flag & BAM_FPAIRED)) continue;
      if (r->tid != r->mtid) continue;
      const Locus P = r->mpos;
      // A mate within the step is in the fetched range already, and one beyond the margin is not
      // looked for. With margin 1200 and a step of 50000-60000, mates at 48800-49999 and
      // 60000-61199 are searched.
      if ((P >= a && P < b) || P < minus(a, margin) || P >= b + margin) continue;
      auto [mi, looked] = lookupMateInfo(p, mateInfo, *r);
      if (looked && mi) {
        // The template length as seen from the forward read: a reverse read with -25000 gives
        // 25000.
        const int32_t t = (r->flag & BAM_FREVERSE) ? -r->isize : r->isize;
        // lsReads was filled through the same filter with the same threshold, so a pair that the
        // filter drops has no mate to find there.
        if (t <= 19999 && !largeSpanRead(*r, 20000)) continue;
        if (P < b && static_cast<Locus>(mi->mateEnd) > a) continue;
      }
      auto range = lsReads.equal_range(r->name);
      for (auto it = range.first; it != range.second; ++it) {
        const Read* m = it->second;
        if (m->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
        // Equal READ1/READ2 bits mean the same end of the pair, so this is the read itself or a
        // copy of it and not its mate.
        if ((m->flag & (BAM_FREAD1 | BAM_FREAD2)) == (r->flag & (BAM_FREAD1 | BAM_FREAD2))) continue;
        extra.push_back(it->second);
        break;
      }
    }
    if (!extra.empty()) {
      std::deque<Read*> q(extra.begin(), extra.end());
      q.insert(q.end(), reads.begin(), reads.end());
      // The added mates stand in front of the others at first; the list must be back in record
      // order because the step writes its reads in the order of the list.
      parallel_sort(ctx->pool, q.begin(), q.end(), recordOrderLess);
      reads.assign(q.begin(), q.end());
    }
  }
  ResourceProfiler::Timer t(calcCounter);
  processStep(a, last ? kPastContigEnd : b, reads);
}

// Fills the engine's one record buffer from the read and writes it, so the content is valid only
// until the next call. Mate fields change only for reads with an entry in fixes, and each kind of
// correction is counted for the read's library.
void Dedup::Engine::writeRecord(Read* r, bool dup) {
  Dedup* d = dd();
  r->toBam(record);
  if (dup) record->core.flag |= BAM_FDUP;
  if (d->fixmateLevel) {
    auto it = fixes.find(r);
    if (it != fixes.end()) {
      DupCounterSet& c = counters[libraryOf(*r, d->rgLibrary, d->noGroupLibrary)];
      const uint32_t want = static_cast<uint32_t>(it->second.flags) & 0xFFFF;
      const uint32_t have = r->flag;
      if (want != have) {
        if ((want ^ have) & BAM_FMUNMAP) c.v[kUErrors]++;
        if ((want ^ have) & BAM_FMREVERSE) c.v[kRErrors]++;
        // This replaces the whole flag, including the duplicate bit set above, so that bit is put
        // back, along with one the input already carried.
        record->core.flag = static_cast<uint16_t>(want | (dup ? BAM_FDUP : 0) | (have & BAM_FDUP));
      }
      if (d->fixisize && it->second.tlen != r->isize) {
        record->core.isize = it->second.tlen;
        c.v[kIsizeErrors]++;
      }
    }
  }
  writeBam(record);
}

void Dedup::Engine::writeBam(bam1_t* b) {
  Dedup* d = dd();
  // A run without a writer has no record output, so the call does nothing.
  if (!writerEngine) return;
  if (static_cast<ReadWriterAlgo::Engine*>(writerEngine)->write(b) < 0)
    throw RuntimeError(err_msg("%s: Failed to write to %s: %s\n", d->name.c_str(), d->writer->outputPath.c_str(),
                               static_cast<ReadWriterAlgo::Engine*>(writerEngine)->partWriter->errorText()));
}

// The UMI form of a marking step: markDup fills umiQueue with finished records instead of marking
// the reads, and these are sorted and then written or listed.
void Dedup::Engine::processUmiStep(Locus L, Locus a, Locus b, std::list<Read*>& list) {
  static ResourceProfiler::Counter* writeCounter = ResourceProfiler::counter("write");
  Dedup* d = dd();
  DupTables tables{&d->rgLibrary, d->noGroupLibrary, &counters, &histograms};
  struct FreeQueue {
    UmiRecordQueue& q;
    // Returns the records to their pool on each way out, exceptions included. The sorted keys
    // point to these records and are not used after this.
    ~FreeQueue() { recycleRecords(q); }
  } release{umiQueue};
  if (!list.empty() && (umi->polishSoftClips || umi->caller)) {
    // The window of the step's reads with their soft clips.
    int64_t lo = INT64_MAX, hi = 0;
    for (const Read* r : list) {
      int lead = 0, trail = 0;
      r->getSoftClipLengths(lead, trail);
      // A read at 100-200 with 5 clipped bases before and 10 after it needs the reference from 95
      // to 210; the start is held at 0 near the beginning of a contig.
      lo = std::min(lo, std::max<int64_t>(0, static_cast<int64_t>(r->pos) - lead));
      hi = std::max(hi, static_cast<int64_t>(r->end) + trail);
    }
    umi->fetchReference(*ctx, static_cast<Locus>(lo), static_cast<Locus>(hi));
  }
  dups.clear();
  // Taking 0x904 out of the mask lets unmapped, secondary and supplementary reads through. Mate
  // fixing is refused in this mode, so the mask was 0x20B04 and becomes 0x20200, which still holds
  // the QC-fail bit.
  markDup(d->paramsCopy, ctx->pool, mateInfo, L, a, b, list, d->flagMask & ~0x904u, dups, tables, -1, nullptr,
          umi.get(), &umiQueue);
  // One order for any thread count: the full record order.
  sortRecordQueue(ctx->pool, umiQueue, queueOrder);
  ResourceProfiler::Timer t(writeCounter);
  for (const RecordOrderKey& k : queueOrder) {
    bam1_t* b = k.record;
    // The queue holds records and not the fetched reads, so the decision is taken from the
    // record's own flag and not from dups.
    const bool dup = b->core.flag & BAM_FDUP;
    if (d->outputDupReadName) {
      if (dup)
        addDupName(bam1_qname(b), b->core.flag, b->core.tid, static_cast<int64_t>(b->core.pos), b->core.mtid,
                   static_cast<int64_t>(b->core.mpos));
      continue;
    }
    writeBam(b);
  }
  flushNames();
}

// Decides the step and writes its reads by the rule of the current function. The list also holds
// reads of the margins, which serve only to judge the others; inStep() leaves them to the step
// they belong to, so that no read is written twice.
void Dedup::Engine::processStep(Locus a, Locus b, std::list<Read*>& list) {
  static ResourceProfiler::Counter* writeCounter = ResourceProfiler::counter("write");
  Dedup* d = dd();
  const Locus L = stepLowerBound(a);
  DupTables tables{&d->rgLibrary, d->noGroupLibrary, &counters, &histograms};
  if (d->function == MarkDuplicates && umi) {
    processUmiStep(L, a, b, list);
  } else if (d->function == MarkDuplicates) {
    // Both tables are keyed by the address of a read, which a later step may use for another read,
    // so old entries must go first.
    dups.clear();
    fixes.clear();
    markDup(d->paramsCopy, ctx->pool, mateInfo, L, a, b, list, d->flagMask, dups, tables,
            d->opticalPixelDistance, d->fixmateLevel ? &fixes : nullptr);
    ResourceProfiler::Timer t(writeCounter);
    for (Read* r : list) {
      if (!inStep(*r, L, a, b)) continue;
      const bool dup = dups.count(r) != 0;
      if (d->outputDupReadName) {
        if (dup)
          addDupName(r->name, r->flag, r->tid, static_cast<int64_t>(r->pos), r->mtid,
                     r->mpos == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(r->mpos));
        continue;
      }
      // Comes after the name branch: --rmdup leaves duplicates out of the written reads but not
      // out of a name list.
      if (dup && d->rmdup) continue;
      writeRecord(r, dup);
    }
    flushNames();
  } else if (d->function == FixMate) {
    fixes.clear();
    fixMate(d->paramsCopy, mateInfo, L, a, b, list, d->flagMask, fixes);
    ResourceProfiler::Timer t(writeCounter);
    for (Read* r : list)
      if (inStep(*r, L, a, b)) writeRecord(r, false);
  } else if (d->function == ByReadName) {
    ResourceProfiler::Timer t(writeCounter);
    for (Read* r : list) {
      if (!inStep(*r, L, a, b)) continue;
      const bool dropped = droppedByFilters(r);
      // Listed reads are left out with --rmdup and otherwise written with the duplicate bit.
      if (dropped && d->rmdup) continue;
      writeRecord(r, dropped);
    }
  }
}

bool Dedup::Engine::droppedByFilters(Read* r) {
  for (ReadFilter* f : filters) {
    Read* kept = f->apply(r);
    if (!kept) return true;
    // A filter may return a changed copy in place of the read. The copy is freed here, and the
    // next filter gets the original again.
    if (kept != r) delete kept;
  }
  return false;
}

// Each duplicate record of the step gives one line, in genome order: a tag
// and the name. The tag tells the merge whether another primary record of
// the name comes at or after this one (the mapped mate of a primary read
// that starts at or after it: 'F'), came before it ('L'), or neither ('O').
void Dedup::Engine::addDupName(const char* name, uint16_t flag, int32_t tid, int64_t pos, int32_t mtid,
                               int64_t mpos) {
  // For a read at 500 a mate at 300 on the same contig gives 'L' and one at 700 gives 'F'. With
  // both at 500 both lines get 'F', which keepDupName() handles: the second one closes the name.
  char tag = 'O';
  if ((flag & (BAM_FPAIRED | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == BAM_FPAIRED && mtid >= 0 &&
      mpos >= 0)
    tag = (mtid < tid || (mtid == tid && mpos < pos)) ? 'L' : 'F';
  stepLines += tag;
  stepLines += name;
  stepLines += '\n';
}

void Dedup::Engine::flushNames() {
  if (stepLines.empty()) return;
  // The file is made at the first duplicate, so a shard without any leaves no file and an empty
  // path, which merge() skips.
  if (!nameFile) {
    namePath = tempfile(dd()->outputPath, 0);
    nameFile = ExitCleanup::fopenForWriting(namePath.c_str());
    if (!nameFile)
      throw RuntimeError(err_msg("%s: Cannot open file %s: %s\n", dd()->name.c_str(), namePath.c_str(),
                                 strerror(errno)));
  }
  fwrite(stepLines.data(), 1, stepLines.size(), nameFile);
  stepLines.clear();
}

// Tells whether a name is listed now. For the tags F, O, L of one name the first is listed and
// kept open, the second is refused, and the third is refused and closes the name. A lone 'L' or
// 'O' is listed without being opened, so the set holds only names that still wait for a mate and
// does not grow with the whole output.
bool Dedup::keepDupName(char tag, const std::string& name) {
  auto found = openPairNames.find(name);
  if (found != openPairNames.end()) {
    // Already listed at an earlier record of the name.
    if (tag != 'O') openPairNames.erase(found);
    return false;
  }
  if (tag == 'F') openPairNames.insert(name);
  return true;
}

// Handles the reads without a coordinate, which have no step and no mate search: they are counted
// and written as they are, never as new duplicates.
void Dedup::Engine::exec_no_coor() {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* writeCounter = ResourceProfiler::counter("write");
  if (collectorEngine) {
    collectorEngine->exec_no_coor();
    return;
  }
  Dedup* d = dd();
  std::list<Read*> list;
  {
    ResourceProfiler::Timer t(fetchCounter);
    ctx->reads->fetchAll(0, list);
  }
  ResourceProfiler::Timer t(writeCounter);
  for (Read* r : list) {
    if (d->function == ByReadName) {
      const bool dropped = droppedByFilters(r);
      if (dropped) continue;
    }
    DupCounterSet& c = counters[libraryOf(*r, d->rgLibrary, d->noGroupLibrary)];
    // A read that failed QC is counted there alone, even if it is unmapped as well.
    if (r->flag & BAM_FQCFAIL)
      c.v[kQcfail]++;
    else
      c.v[kUnmapped]++;
    // Stands after the counting, so a run that lists names still reports these reads.
    if (d->outputDupReadName) continue;
    // writeRecord() looks reads up by address, and an entry left from the last step could match
    // one of these by chance.
    fixes.clear();
    writeRecord(r, false);
  }
}

// Ends the shard and packs its counts and its one kind of partial output for merge(). The result
// is held by owned until the return, so an exception frees it.
Algo::Result* Dedup::Engine::done() {
  auto* res = new Dedup::Result();
  std::unique_ptr<Dedup::Result> owned(res);
  // The map points to reads of lsCache, so it is emptied before that cache leaves the contig.
  lsReads.clear();
  if (lsCache) lsCache->setContig(nullptr);
  if (collectorEngine) {
    res->collectorResult = collectorEngine->done();
    return owned.release();
  }
  if (writerEngine) {
    res->writerResult = writerEngine->done();
  } else if (nameFile) {
    const bool bad = fclose(nameFile) != 0;
    nameFile = nullptr;
    if (bad)
      throw RuntimeError(err_msg("%s: Cannot write file %s: %s\n", dd()->name.c_str(), namePath.c_str(),
                                 strerror(errno)));
    res->namePath = namePath;
    // With the path cleared, the destructor of the engine no longer deletes the file that merge()
    // is going to read.
    namePath.clear();
  }
  res->counters = counters;
  res->histograms = histograms;
  return owned.release();
}
