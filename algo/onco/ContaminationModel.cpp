/*
 * Estimates which fraction of a tumor sample's reads comes from another individual, using allele
 * counts at common population SNVs. Each engine step picks the usable sites from the population
 * VCF and counts the tumor's and the optional normal's bases there, and merge() appends these
 * records to two lists. A sharded run stops after writing the lists to a partial file; a merge run
 * reads such files back in the constructor, so that done() continues in the same way for both
 * sources. done() then filters by depth, fits a SampleModel per sample (segments, minor allele
 * fractions and contamination in turns) and takes the final value from homozygous sites. The lists
 * must stay in genome order, because segmentation and site matching walk them forward once.
 */
#include "algo/onco/ContaminationModel.h"
#include "algo/onco/TumorNormalSamples.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <list>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/onco/TNFilterRegistry.h"
#include "base/BrentOptimizer.h"
#include "base/MathUtil.h"
#include "base/coop.h"
#include "base/errfmt.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfheader.h"

namespace {

using PileupRecord = ContaminationModel::PileupRecord;
using RecordList = ContaminationModel::RecordList;

constexpr int kShortFragment = 100;

// The constructor compares these names as text, so a name changed here has to change there as
// well. vcf is the one entry with a short form and arrives as 'v'; the others arrive as 0 and are
// told apart by idx.
const OptionSet::Entry kOptions[] = {
    {"min_base_qual", 1, 0, nullptr},
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: 50)"},
    {"vcf", 1, 'v', "Common population variant VCF file"},
    {"min_af", 1, 0, "Minimum population allele frequency (default: 0.01)"},
    {"max_af", 1, 0, "Maximum population allele frequency (default: 0.2)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"normal_sample", 1, 0, "Normal sample name. If not set, tumor-only mode is used"},
    {"min_depth", 1, 0, nullptr},
    {"tumor_pileup", 1, 0, nullptr},
    {"normal_pileup", 1, 0, nullptr},
    {"tumor_segments", 1, 0, "Output minor allele frequency segmentation file"},
    {"read_flag_mask", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// EIO stands in when errno is 0, as after a read that simply hit the end of the file, so the
// message does not report success as the cause.
int errorCode() { return errno ? errno : EIO; }

// ---- little-endian fields ------------------------------------------------

template <class T>
void putLE(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Going through the unsigned type keeps sign bits out of the shifts, and writing byte by byte
  // makes the file independent of the host's byte order: an int32 of -2 becomes FE FF FF FF.
  const U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(static_cast<uint8_t>(u >> (8 * i))));
}

template <class T>
T getLE(const uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  // Mirror of putLE: the bytes are gathered in the unsigned type and converted to a signed one
  // only at the end.
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | static_cast<U>(static_cast<U>(p[i]) << (8 * i)));
  return static_cast<T>(u);
}

// Reads n bytes, counting them off the bytes left in the file.
bool readExact(FILE* f, uint64_t& remaining, void* buf, size_t n) {
  // The bytes left are checked before reading, so a damaged length cannot ask for more than the
  // file holds. remaining goes down only after a complete read.
  if (n > remaining) return false;
  if (n > 0 && fread(buf, 1, n, f) != n) return false;
  remaining -= n;
  return true;
}

bool readU64(FILE* f, uint64_t& remaining, uint64_t& v) {
  uint8_t b[8];
  if (!readExact(f, remaining, b, 8)) return false;
  v = getLE<uint64_t>(b);
  return true;
}

// A name of len bytes, read whole.
bool readName(FILE* f, uint64_t& remaining, std::string& name) {
  // The length is compared with the bytes left before the string is sized, which keeps a corrupt
  // length from causing a huge allocation. A length of 0 gives an empty name and succeeds.
  uint64_t len = 0;
  if (!readU64(f, remaining, len) || len > remaining) return false;
  name.assign(static_cast<size_t>(len), '\0');
  return readExact(f, remaining, name.data(), name.size());
}

// Fraction of ALT reads; 0 without depth.
double altFraction(const PileupRecord& r) {
  // depth is filled in by depthFilter, so this has meaning only afterwards. It includes
  // other_alt_count, which is why the ALT and REF fractions need not add up to 1.
  return r.depth > 0 ? static_cast<double>(r.alt_count) / static_cast<double>(r.depth) : 0.0;
}

// The record counted from a read's base at a site.
void countBase(PileupRecord& rec, uint8_t base, char ref, char alt) {
  if (base == static_cast<uint8_t>(ref))
    ++rec.ref_count;
  else if (base == static_cast<uint8_t>(alt))
    ++rec.alt_count;
  else if (base != 'N')
    ++rec.other_alt_count;
}

}  // namespace

static TemplateAlgoBuilder<ContaminationModel> contaminationModelBuilder("ContaminationModel");

// ---- outputs -------------------------------------------------------------

// ---- construction --------------------------------------------------------

ContaminationModel::ContaminationModel(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]",
                                "[algo_options] output_contamination.tsv")))
    return;
  // The destructor runs on each way out from here on, including the exceptions thrown by the
  // checks below.
  struct Reset {
    OptionSet& o;
    ~Reset() { o.reset(); }
  } resetOpts{opts};
  int ch, idx = 0;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0 && ch != 'v') throw InvalidArgument(name + ": unknown option");
    const std::string opt = ch == 'v' ? "vcf" : opts.getEntries()[static_cast<size_t>(idx)].name;
    const char* arg = optarg;
    auto intOption = [&](int lo, int hi, int& out) { parseIntOption(name, opt.c_str(), arg, lo, hi, out); };
    auto fractionOption = [&](double& out) {
      const double lo = 0, hi = 1;
      const char* end = nullptr;
      int rc = parse_double_in_range(arg, &lo, &hi, &out, &end);
      // Text after the number and values that are not finite are turned into EINVAL, so they get
      // the "Invalid value" message and not the one about the range.
      if (rc == 0 && (!wholeNumber(arg, end) || !std::isfinite(out))) rc = EINVAL;
      if (rc == EINVAL) throw InvalidArgument(err_msg("%s: Invalid %s value %s.\n", name.c_str(), opt.c_str(), arg));
      if (rc != 0) throw InvalidArgument(rangeMessage(name, opt.c_str(), arg, describe_range(lo, hi)));
    };
    if (opt == "min_base_qual") intOption(0, 255, minBaseQual);
    else if (opt == "min_map_qual") intOption(0, 255, minMapQual);
    else if (opt == "vcf") vcfPath = arg;
    else if (opt == "min_af") fractionOption(minAf);
    else if (opt == "max_af") fractionOption(maxAf);
    else if (opt == "tumor_sample") tumorSample = arg;
    else if (opt == "normal_sample") normalSample = arg;
    else if (opt == "min_depth") intOption(0, INT_MAX, minDepth);
    else if (opt == "tumor_pileup") tumorPileupPath = arg;
    else if (opt == "normal_pileup") normalPileupPath = arg;
    else if (opt == "tumor_segments") segmentsPath = arg;
    else if (opt == "read_flag_mask")
      readFlagMask = static_cast<uint32_t>(
          parseReadFlagMask(static_cast<int>(kDefaultFlagMask), arg, static_cast<int>(kFixedFlagMask)));
    else if (opt == "merge") merging = true;
  }
  const int rest = optind;
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  // The first free argument is the output and those after it are the partial files, so extra
  // arguments make sense only with --merge.
  if (!merging && rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[rest];
  modes = 1 << Traversal | 1 << ShardedTraversal | 1 << NonTraversal;
  const bool nonTraversal = ctx->mode == NonTraversal;
  if (!nonTraversal) {
    if (tumorSample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
    onco::refuseSameTumorNormal(name, tumorSample, normalSample);
    if (vcfPath.empty()) throw InvalidArgument(name + ": Germline population vcf (--vcf or -v) is required.");
    // Equal limits are refused too: a site's frequency must lie strictly between them, so no site
    // could pass.
    if (!(minAf < maxAf))
      throw InvalidArgument(err_msg("%s: max_af %g has to be larger than min_af %g\n", name.c_str(), maxAf, minAf));
    if (merging) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    requireReferenceAndReads(name, *ctx);
    if (const ReadFileHeader* h = ctx->reads->getHeader())
      for (const ReadGroup& rg : h->readGroups) {
        // A read group without a sample name has a null pointer here and cannot be compared.
        if (!rg.sample) continue;
        if (tumorSample == rg.sample) tumorSampleIndex = rg.sampleIndex;
        else if (!normalSample.empty() && normalSample == rg.sample) normalSampleIndex = rg.sampleIndex;
      }
    // The index is still negative when no read group carried the requested name.
    if (tumorSampleIndex < 0) throw InvalidArgument(name + ": Tumor sample name not found: " + tumorSample + ".");
    if (!normalSample.empty() && normalSampleIndex < 0)
      throw InvalidArgument(name + ": Normal sample name not found: " + normalSample + ".");
    // Reads of a sample that neither option names are left out; the user is
    // told which (the tumor/normal callers refuse such inputs, naming them).
    if (const std::string others = onco::samplesOtherThan(ctx->reads->getHeader(), tumorSampleIndex, normalSampleIndex);
        !others.empty())
      fprintf(stderr, "%s: the reads of %s are not used (only --tumor_sample and --normal_sample are read)\n",
              name.c_str(), others.c_str());
  }
  if (ctx->mode == ShardedTraversal) {
    // A shard's output is the binary partial file. The segmentation file is not opened in this
    // mode, since segments exist only after the fit, which a sharded run does not reach.
    output.open(name, outputPath, "wb");
  } else {
    if (!segmentsPath.empty()) segmentsOut.open(name, segmentsPath, "w");
    output.open(name, outputPath, "w");
  }
  if (!nonTraversal) {
    vcf = std::make_unique<VCFCache>(vcfPath.c_str(), GenomeIndex::Param());
    VCFHeader header;
    vcf->readHeader(header);
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx->reference->getContigs(contigs, byName);
    if (!compareVcfContigs(*vcf, header, contigs, byName, true))
      throw InvalidArgument(name + ": contigs in vcf " + vcfPath + " are not compatible with the reference");
    // Checked up front, because without AF values every record would be dropped one by one and the
    // run would end without a single site.
    if (!header.getInfo("AF", nullptr, nullptr, nullptr))
      throw InvalidArgument(name + ": Population VCF file  " + vcfPath + " does not contain AF INFO field.");
  } else {
    if (!merging) throw InvalidArgument(name + ": --merge is missing");
    if (rest + 1 >= argc) throw InvalidArgument(name + ": No partial files to merge");
    // This fills the sample names and both record lists, the state a traversal would otherwise
    // have built up by the time done() runs.
    readPartialFiles(std::vector<std::string>(argv + rest + 1, argv + argc));
  }
}

ContaminationModel::~ContaminationModel() = default;

Algo::Engine* ContaminationModel::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Looks at the start of each ';' separated field, so a key such as MAF= is not taken for AF=. Of
// several values the first is used: "DP=10;AF=0.05,0.1" gives 0.05, as strtod stops at the comma.
// A null text, a missing key or "AF=." returns false and leaves value untouched.
bool ContaminationModel::infoAlleleFrequency(const char* info, double* value) {
  for (const char* p = info; p && *p;) {
    if (p[0] == 'A' && p[1] == 'F' && p[2] == '=') {
      char* end = nullptr;
      const double v = strtod(p + 3, &end);
      if (end == p + 3) return false;
      *value = v;
      return true;
    }
    p = strchr(p, ';');
    if (p) ++p;
  }
  return false;
}

// ---- engine --------------------------------------------------------------

ContaminationModel::Engine::Engine(const AlgoContext& c, ContaminationModel* m)
    : Algo::Engine(c, m),
      cm(m),
      vcf(m->vcf ? std::make_unique<VCFCache>(*m->vcf) : nullptr),
      samples(m->normalSample.empty() ? 1 : 2),
      result(std::make_unique<Result>()) {}

ContaminationModel::Engine::~Engine() = default;

void ContaminationModel::Engine::init() {
  Algo::Engine::init();
  if (vcf) vcf->setContig(ctx->shard.contig);
}

void ContaminationModel::Engine::exec(Locus start, Locus end) {
  regionStart = end;
  if (!vcf) return;
  const Locus w0 = start > 0 ? start - 1 : 0;
  int fetched;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer t(ctr);
    ref.resize(static_cast<size_t>(end + 1 - w0));
    fetched = ctx->reference->getSequence(ctx->shard.contig, w0, end + 1, ref.data());
  }
  if (fetched < 1) return;
  // Near the end of the contig fewer bases come back than were asked for; e then closes the region
  // at the last base fetched.
  const Locus e = std::min<Locus>(end, w0 + static_cast<Locus>(fetched));
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch_vcf");
    ResourceProfiler::Timer t(ctr);
    events.clear();
    vcf->advance(start, e);
    vcf->fetch(start, e, events);
  }
  // Sites are looked up before reads, so a region without population variants costs no read fetch.
  if (events.empty()) return;
  std::list<Read*> reads;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch");
    ResourceProfiler::Timer t(ctr);
    ctx->reads->fetch(start, e, cm->readFlagMask, reads);
  }
  if (reads.empty()) return;
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("build_pileup");
  ResourceProfiler::Timer t(ctr);
  sites.clear();
  RecordList& tumor = result->tumor;
  RecordList& normal = result->normal;
  for (size_t i = 0; i < events.size(); ++i) {
    const VCFCache::Event* ev = events[i];
    const int32_t pos = ev->start;
    // Positions that occur more than once are dropped entirely, and that takes both tests: this
    // one catches the later events of a group, the next one the earlier. Starts of 10, 20, 20, 30
    // leave 10 and 30. It comes before the allele tests, so an indel also rules out an SNV at the
    // same position.
    if (i > 0 && events[i - 1]->start == pos) continue;
    if (i + 1 < events.size() && events[i + 1]->start == pos) continue;
    // An event may reach into the region from outside; only the step that holds its start takes
    // it, so no site is recorded by two steps.
    if (pos < 0 || static_cast<Locus>(pos) < start || static_cast<Locus>(pos) >= e) continue;
    if (ev->columnCount < 6) continue;
    const char* refCol = ev->column(VCFCache::Event::kRef);
    const char* altCol = ev->column(VCFCache::Event::kAlt);
    // Both alleles must be a single character, which drops indels as well as ALT lists such as
    // "A,C".
    if (!refCol[0] || refCol[1] || !altCol[0] || altCol[1]) continue;
    double af = 0;
    if (!infoAlleleFrequency(ev->column(VCFCache::Event::kInfo), &af)) continue;
    // Written as a negation so that a NaN frequency, for which both comparisons are false, is
    // skipped too.
    if (!(af > cm->minAf && af < cm->maxAf)) continue;
    PileupRecord rec;
    rec.contig = ctx->shard.contig;
    rec.position = static_cast<uint32_t>(pos);
    rec.allele_frequency = af;
    // The index is taken before the push, and the normal list grows in step with the tumor list,
    // so one index serves both. It is an index and not a pointer because the lists may reallocate,
    // and it differs from the place in sites once earlier steps have added records.
    sites.push_back({rec.position, refCol[0], altCol[0], tumor.size()});
    tumor.push_back(rec);
    if (samples > 1) normal.push_back(std::move(rec));
  }
  if (sites.empty()) return;
  for (const Read* r : reads) countRead(*r, start, e);
}

// Adds one read to the records of its sample. The read is first cut to the region and to its
// fragment, then its alignment blocks and the sorted sites are walked side by side. Reads without
// a read group, or of a sample that was not asked for, are left out.
void ContaminationModel::Engine::countRead(const Read& r, Locus start, Locus e) {
  if (!r.rg) return;
  int sample;
  if (r.rg->sampleIndex == cm->tumorSampleIndex) sample = 0;
  else if (samples > 1 && r.rg->sampleIndex == cm->normalSampleIndex) sample = 1;
  else return;
  Locus ws = std::max(start, r.pos), we = std::min(e, r.end);
  clipShortFragment(r, ws, we);
  if (ws >= we) return;
  // The binary search relies on sites being sorted by position. Reads that cover no site return
  // here, before their bases are fetched and the alignment is walked.
  auto first = std::lower_bound(sites.begin(), sites.end(), ws,
                                [](const Site& s, Locus l) { return s.position < l; });
  if (first == sites.end() || first->position >= we) return;
  RecordList& list = sample == 0 ? result->tumor : result->normal;
  const bool lowMapq = r.mapq < cm->minMapQual;
  // Reads of low mapping quality raise nothing but filtered_count, so their bases are not needed.
  const uint8_t* bases = lowMapq ? nullptr : r.getBases();
  const uint8_t* quals = r.quals;
  const int minBq = cm->minBaseQual;
  Read::Alignment a;
  r.beginAlignment(a, ws, we, Read::SNP | Read::DEL);
  auto s = first;
  while (r.nextAlignment(a)) {
    while (s != sites.end() && s->position < a.sloc) ++s;
    if (s == sites.end()) break;
    // t runs over the block's sites while s stays at the first of them; s moves on when the next
    // block starts further right.
    for (auto t = s; t != sites.end() && t->position < a.eloc; ++t) {
      PileupRecord& rec = list[t->record];
      if (lowMapq || a.type == Read::DEL) {
        ++rec.filtered_count;
        continue;
      }
      // Turns the site's reference position into an offset in the read: with a block at sloc 100
      // and soff 5, a site at 103 is read base 8.
      const int off = a.soff + static_cast<int>(t->position - a.sloc);
      // A base of low quality leaves no trace, not even in filtered_count, unlike a deletion or a
      // read of low mapping quality.
      if (quals[off] < minBq) continue;
      countBase(rec, bases[off], t->ref, t->alt);
    }
  }
}

// Narrows the window [ws, we) for pairs whose fragment is short, where a read can run past the
// fragment's end into adapter sequence. It acts only on paired reads with both mates mapped and on
// opposite strands. A forward read at 1000 with isize 80 and its mate at 1030 is cut at 1080; a
// reverse read starts no earlier than its mate. The result may be empty, which countRead checks
// right after the call.
void ContaminationModel::clipShortFragment(const Read& r, Locus& ws, Locus& we) {
  const uint16_t flag = r.flag;
  if (r.isize == 0 || r.isize > kShortFragment || (flag & 0xD) != 0x1 || ((flag & 0x10) != 0) == ((flag & 0x20) != 0))
    return;
  const int64_t len = r.isize < 0 ? -static_cast<int64_t>(r.isize) : r.isize;
  const int64_t mpos = static_cast<int64_t>(static_cast<int32_t>(r.mpos));
  if (!(flag & 0x10)) {
    if (mpos + r.isize >= static_cast<int64_t>(r.pos))
      we = static_cast<Locus>(std::min<int64_t>(we, static_cast<int64_t>(r.pos) + len));
  } else if (static_cast<int64_t>(r.end) > mpos + 1) {
    ws = static_cast<Locus>(std::max<int64_t>(ws, mpos));
  }
}

Algo::Result* ContaminationModel::Engine::done() {
  // Ownership passes to the caller as a raw pointer, which merge() wraps again. The engine gets a
  // fresh, empty result, so later steps do not touch the one handed out.
  Result* out = result.release();
  result = std::make_unique<Result>();
  return out;
}

void ContaminationModel::merge(const Shard&, Algo::Result* r) {
  if (!r) return;
  std::unique_ptr<Result> res(static_cast<Result*>(r));
  // Records are appended in the order of the merge() calls, and the later steps count on that
  // being genome order.
  tumorList.insert(tumorList.end(), std::make_move_iterator(res->tumor.begin()),
                   std::make_move_iterator(res->tumor.end()));
  normalList.insert(normalList.end(), std::make_move_iterator(res->normal.begin()),
                    std::make_move_iterator(res->normal.end()));
}

// ---- finishing -------------------------------------------------------------

void ContaminationModel::done() {
  if (ctx->mode == Help) return;
  const bool nonTraversal = ctx->mode == NonTraversal;
  auto pileupTable = [&](const std::string& path, const std::string& sample, const RecordList& list) {
    TableOutput out;
    out.open(name, path, "w");
    writePileupTable(out.f, sample, list, !nonTraversal);
    out.close();
  };
  // Written before depthFilter removes records, so these tables also show the sites that the
  // estimate leaves out.
  if (!tumorPileupPath.empty()) pileupTable(tumorPileupPath, tumorSample, tumorList);
  if (!normalSample.empty() && !normalPileupPath.empty()) pileupTable(normalPileupPath, normalSample, normalList);
  if (ctx->mode == ShardedTraversal) {
    writePartialFile(output.f);
    output.close();
    return;
  }
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("estimate");
  ResourceProfiler::Timer timer(ctr);
  // The sizes are kept from before the filter, so that the warning can tell a sample without sites
  // from one whose sites were all filtered out.
  const size_t tumorSites = tumorList.size(), normalSites = normalList.size();
  depthFilter(tumorList, minDepth, minDepthFactor, maxDepthFactor);
  depthFilter(normalList, minDepth, minDepthFactor, maxDepthFactor);
  // Without sites there is no estimate: the table then holds the values of
  // no evidence (contamination 0, error 1), and the user is told.
  auto noSites = [&](const std::string& sample, size_t sites) {
    if (sites == 0)
      fprintf(stderr,
              "%s: warning: no site of sample %s has a population allele frequency within the limits (min_af %g, "
              "max_af %g); the contamination is not estimated (reported as 0 with error 1)\n",
              name.c_str(), sample.c_str(), minAf, maxAf);
    else
      fprintf(stderr,
              "%s: warning: none of the %zu sites of sample %s passes the depth filter (min_depth %d); the "
              "contamination is not estimated (reported as 0 with error 1)\n",
              name.c_str(), sites, sample.c_str(), minDepth);
  };
  if (tumorList.empty())
    noSites(tumorSample, tumorSites);
  else if (!normalSample.empty() && normalList.empty())
    noSites(normalSample, normalSites);
  // The model is built after depthFilter, because its error rate sums the depths set there.
  SampleModel tumor(tumorList, ctx->pool);
  std::optional<SampleModel> normal;
  if (!normalSample.empty()) normal.emplace(normalList, ctx->pool);
  // The two fits are independent: side by side on the pool.
  std::vector<SampleModel*> fits;
  // A sample without records is not fitted; estimateFromHomozygousSites returns at once for it and
  // leaves its values as they were.
  if (!tumor.records.empty()) fits.push_back(&tumor);
  if (normal && !normal->records.empty()) fits.push_back(&*normal);
  tumor.forEach(fits.size(), [&](size_t i) { fits[i]->fit(); });
  double contamination, error;
  static ResourceProfiler::Counter* hctr = ResourceProfiler::counter("homozygous_sites");
  ResourceProfiler::Timer htimer(hctr);
  if (normal) {
    // With a normal, the homozygous sites are chosen from the normal's genotypes, but the foreign
    // reads are counted in the tumor's records at these sites. Without one the tumor serves as
    // both.
    normal->estimateFromHomozygousSites(tumor);
    contamination = normal->contamination;
    error = normal->error;
  } else {
    tumor.estimateFromHomozygousSites(tumor);
    contamination = tumor.contamination;
    error = tumor.error;
  }
  fprintf(output.f, "sample\tcontamination\terror\n%s\t%.10g\t%.10g\n", tumorSample.c_str(), contamination, error);
  if (segmentsOut.f) {
    writeSegmentationTable(segmentsOut.f, tumorSample, tumor);
    segmentsOut.close();
  }
  output.close();
}

// Sets every record's depth and keeps those strictly between max(minDepth, minFactor * median) and
// maxFactor * mean. Both averages leave out records at or below minDepth: depths 0, 20, 30, 100
// with minDepth 0 give median 30 and mean 50, so factors of 0.5 and 3 would keep depths above 15
// and below 150. When no record exceeds minDepth the list ends up empty.
void ContaminationModel::depthFilter(RecordList& records, int minDepth, double minFactor, double maxFactor) {
  std::vector<int32_t> depths;
  for (PileupRecord& r : records) {
    r.depth = r.ref_count + r.alt_count + r.other_alt_count;
    if (r.depth > minDepth) depths.push_back(r.depth);
  }
  if (depths.empty()) {
    records.clear();
    return;
  }
  double sum = 0;
  for (int32_t d : depths) sum += d;
  const double mean = sum / static_cast<double>(depths.size());
  std::sort(depths.begin(), depths.end());
  const size_t n = depths.size();
  const double median = n % 2 ? depths[n / 2] : (static_cast<double>(depths[n / 2 - 1]) + depths[n / 2]) / 2.0;
  const double low = std::max(static_cast<double>(minDepth), minFactor * median), high = maxFactor * mean;
  records.erase(std::remove_if(records.begin(), records.end(),
                               [&](const PileupRecord& r) { return !(r.depth > low && r.depth < high); }),
                records.end());
}

// ---- files -----------------------------------------------------------------

void ContaminationModel::writePileupTable(FILE* f, const std::string& sample, const RecordList& records,
                                          bool skipEmpty) {
  fprintf(f, "#<METADATA>SAMPLE=%s\ncontig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n",
          sample.c_str());
  for (const PileupRecord& r : records) {
    if (skipEmpty && r.empty()) continue;
    // Positions are held 0-based and printed 1-based.
    fprintf(f, "%s\t%u\t%d\t%d\t%d\t%.3g\n", r.contig.c_str(), r.position + 1, r.ref_count, r.alt_count,
            r.other_alt_count, r.allele_frequency);
  }
}

bool ContaminationModel::writeRecordBlock(FILE* f, const RecordList& records) {
  // The block starts with its number of records, so the count has to be known before the first is
  // written. Both loops must skip by the same empty() test, or a reader would take the wrong
  // number of records.
  int32_t count = 0;
  for (const PileupRecord& r : records)
    if (!r.empty()) ++count;
  std::string buf;
  putLE<int32_t>(buf, count);
  for (const PileupRecord& r : records) {
    if (r.empty()) continue;
    putLE<uint64_t>(buf, r.contig.size());
    buf += r.contig;
    putLE<uint32_t>(buf, r.position);
    putLE<int32_t>(buf, r.ref_count);
    putLE<int32_t>(buf, r.alt_count);
    putLE<int32_t>(buf, r.other_alt_count);
    putLE<uint64_t>(buf, std::bit_cast<uint64_t>(r.allele_frequency));
    // Flushed at 64 KiB, so memory use does not grow with the number of records.
    if (buf.size() >= 1 << 16) {
      if (fwrite(buf.data(), 1, buf.size(), f) != buf.size()) return false;
      buf.clear();
    }
  }
  return buf.empty() || fwrite(buf.data(), 1, buf.size(), f) == buf.size();
}

bool ContaminationModel::readRecordBlock(FILE* f, uint64_t& remaining, RecordList& list) {
  constexpr uint64_t kFixed = 8 + 4 * 4 + 8;  // every field but the name
  uint8_t b[24];
  if (!readExact(f, remaining, b, 4)) return false;
  const int32_t count = getLE<int32_t>(b);
  // Each record takes at least kFixed = 32 bytes, so 320 bytes left allow a count of at most 10.
  // Checking this before reserve() keeps a corrupt count from asking for a huge block of memory.
  if (count < 0 || static_cast<uint64_t>(count) > remaining / kFixed) return false;
  list.reserve(list.size() + static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    PileupRecord r;
    // The 24 bytes after the name are the position (4), three counts (12) and the frequency's bit
    // pattern (8), in the order writeRecordBlock puts them.
    if (!readName(f, remaining, r.contig) || !readExact(f, remaining, b, 24)) return false;
    r.position = getLE<uint32_t>(b);
    r.ref_count = getLE<int32_t>(b + 4);
    r.alt_count = getLE<int32_t>(b + 8);
    r.other_alt_count = getLE<int32_t>(b + 12);
    r.allele_frequency = std::bit_cast<double>(getLE<uint64_t>(b + 16));
    list.push_back(std::move(r));
  }
  return true;
}

// Layout: tumor name, one byte telling whether a normal follows, the normal's name if so, the
// tumor block, then the normal block if there is one. readPartialFiles reads the same order, so a
// change here needs the matching change there.
void ContaminationModel::writePartialFile(FILE* f) {
  std::string head;
  putLE<uint64_t>(head, tumorSample.size());
  head += tumorSample;
  const bool hasNormal = !normalSample.empty();
  head.push_back(hasNormal ? 1 : 0);
  if (hasNormal) {
    putLE<uint64_t>(head, normalSample.size());
    head += normalSample;
  }
  // Cleared so that errorCode() does not pick up an error left over from an earlier call.
  errno = 0;
  if (fwrite(head.data(), 1, head.size(), f) != head.size() || !writeRecordBlock(f, tumorList) ||
      (hasNormal && !writeRecordBlock(f, normalList)))
    throw RuntimeError(err_msg("Failed to write file %s: %s\n", outputPath.c_str(), strerror(errorCode())));
}

// Appends the records of all partial files to the lists. The first file sets the sample names and
// the later ones must agree with it. Repeated paths are refused at the start, files out of genome
// order at the end.
void ContaminationModel::readPartialFiles(const std::vector<std::string>& paths) {
  mergeparts::refuseRepeated(name, paths);
  std::vector<mergeparts::Sites> sites;
  std::vector<bool> empty;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    errno = 0;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(errorCode()));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
    auto fail = [&]() {
      throw RuntimeError(err_msg("Failed to read file %s: %s\n", path.c_str(), strerror(errorCode())));
    };
    struct stat st;
    if (fstat(fileno(f), &st) != 0) fail();
    uint64_t remaining = static_cast<uint64_t>(st.st_size);
    std::string tumor;
    if (!readName(f, remaining, tumor)) fail();
    if (i == 0) tumorSample = tumor;
    else if (tumor != tumorSample) throw InvalidArgument(name + ": " + path + " has inconsistent tumor sample name.");
    uint8_t has = 0;
    if (!readExact(f, remaining, &has, 1)) fail();
    if (i > 0 && (has == 1) != !normalSample.empty())
      throw InvalidArgument(name + ": " + path + " has inconsistent normal sample.");
    if (has == 1) {
      std::string normal;
      if (!readName(f, remaining, normal)) fail();
      if (i == 0) normalSample = normal;
      else if (normal != normalSample)
        throw InvalidArgument(name + ": " + path + " has inconsistent normal sample name.");
    }
    // Where this file's records begin, so that the checks and the span below cover its part of the
    // joined lists alone.
    const size_t tumorFrom = tumorList.size(), normalFrom = normalList.size();
    if (!readRecordBlock(f, remaining, tumorList)) fail();
    if (has == 1 && !readRecordBlock(f, remaining, normalList)) fail();
    // The counts of a site and their sum (its depth) must be what a site
    // can hold: each non-negative, the sum within 32 bits.
    auto check = [&](const RecordList& list, size_t from) {
      for (size_t k = from; k < list.size(); ++k) {
        const PileupRecord& r = list[k];
        // Added in 64 bits, since three valid 32-bit counts can overflow an int32 sum. depthFilter
        // later adds them in 32 bits and relies on this limit.
        const int64_t sum = int64_t{r.ref_count} + r.alt_count + r.other_alt_count;
        if (r.ref_count < 0 || r.alt_count < 0 || r.other_alt_count < 0 || sum > INT32_MAX)
          throw InvalidArgument(err_msg("%s: %s has invalid read counts %d, %d, %d at %s:%u\n", name.c_str(),
                                        path.c_str(), r.ref_count, r.alt_count, r.other_alt_count,
                                        r.contig.c_str(), r.position + 1));
      }
    };
    check(tumorList, tumorFrom);
    check(normalList, normalFrom);
    // The records are joined in the order given; the segmentation needs
    // them in genome order.
    empty.push_back(tumorList.size() == tumorFrom);
    // One entry per path, also for a file without tumor records, so that paths, sites and empty
    // stay aligned by index.
    sites.emplace_back();
    if (!empty.back())
      sites.back() = {tumorList[tumorFrom].contig, tumorList.back().contig, tumorList[tumorFrom].position,
                      tumorList.back().position};
  }
  mergeparts::refuseOutOfOrder(name, paths, sites, empty);
}

void ContaminationModel::writeSegmentationTable(FILE* f, const std::string& sample, const SampleModel& model) {
  fprintf(f, "#<METADATA>SAMPLE=%s\ncontig\tstart\tend\tminor_allele_fraction\n", sample.c_str());
  const std::vector<RecordList>& segs = model.segmentation.recordSegments;
  for (size_t j = 0; j < segs.size(); ++j) {
    if (segs[j].empty()) continue;
    fprintf(f, "%s\t%u\t%u\t%.10g\n", segs[j].front().contig.c_str(), segs[j].front().position + 1,
            segs[j].back().position + 1, j < model.minorFractions.size() ? model.minorFractions[j] : 0.5);
  }
}

// ---- segmentation ------------------------------------------------------------

double ContaminationModel::ContaminationSegmentation::folded(const PileupRecord& r) {
  // Folds the ALT fraction at one half, so 0.7 and 0.3 both give 0.3. Which allele is on the rarer
  // haplotype varies from site to site, while the imbalance itself does not.
  const double f = altFraction(r);
  return f > 0.5 ? 1 - f : f;
}

// The limits are widened by 1e-10, so that a fraction lying on a limit is not lost to rounding.
bool ContaminationModel::ContaminationSegmentation::heterozygous(const PileupRecord& r, double low, double high) {
  const double f = altFraction(r);
  return low - 1e-10 < f && f < high + 1e-10;
}

// Gaussian similarity of two sites: 1 for equal folded fractions, falling towards 0 as they move
// apart.
double ContaminationModel::ContaminationSegmentation::kernel(const PileupRecord& a, const PileupRecord& b) {
  const double d = folded(a) - folded(b);
  return std::exp(-(d * d) / (2 * variance));
}

// Finds segments from the heterozygous sites of each contig, then fills them with every record in
// between. Het sites at 100 and 300 forming one segment also bring in a homozygous record at 200.
// Records outside the span of every segment belong to none, and a contig without het sites gives
// no segment.
void ContaminationModel::ContaminationSegmentation::segment(const RecordList& all, const Runner& run) {
  recordSegments.clear();
  std::vector<std::pair<size_t, size_t>> contigs;
  // Groups neighbouring records of the same contig; a contig whose records were split up would be
  // treated as two.
  for (size_t g0 = 0; g0 < all.size();) {
    size_t g1 = g0 + 1;
    while (g1 < all.size() && all[g1].contig == all[g0].contig) ++g1;
    contigs.emplace_back(g0, g1);
    g0 = g1;
  }
  // One slot per contig lets the tasks write without a lock, and joining the slots in order gives
  // the same segments for any scheduling.
  std::vector<std::vector<RecordList>> parts(contigs.size());
  auto one = [&](size_t c) {
    const size_t g0 = contigs[c].first, g1 = contigs[c].second;
    RecordList het;
    for (size_t i = g0; i < g1; ++i)
      if (heterozygous(all[i], hetLow, hetHigh)) het.push_back(all[i]);
    if (het.empty()) return;
    // The search keeps its records and segments in members, so each contig works on a copy of its
    // own.
    ContaminationSegmentation local(*this);
    local.run = run;
    local.prepareContig(std::move(het));
    local.searchContig();
    size_t cursor = g0;
    for (const Segment& s : local.segments) {
      const uint32_t lo = local.records[static_cast<size_t>(s.start)].position;
      const uint32_t hi = local.records[static_cast<size_t>(s.end - 1)].position;
      while (cursor < g1 && all[cursor].position < lo) ++cursor;
      RecordList out;
      while (cursor < g1 && all[cursor].position <= hi) out.push_back(all[cursor++]);
      parts[c].push_back(std::move(out));
    }
  };
  if (run)
    run(contigs.size(), one);
  else
    for (size_t c = 0; c < contigs.size(); ++c) one(c);
  for (std::vector<RecordList>& p : parts)
    for (RecordList& s : p) recordSegments.push_back(std::move(s));
}

// ---- sample model --------------------------------------------------------------

ContaminationModel::SampleModel::SampleModel(const RecordList& list, thread_coop* workers)
    : records(list), pool(workers) {
  int64_t other = 0, depth = 0;
  for (const PileupRecord& r : records) {
    other += r.other_alt_count;
    depth += r.depth;
  }
  // A sequencing error turns a base into one of three others, and two of these are neither REF nor
  // ALT. The other bases are thus two thirds of the errors and 1.5 scales them up: 20 in a depth
  // of 3000 give 0.01.
  errorRate = depth > 0 ? 1.5 * static_cast<double>(other) / static_cast<double>(depth) : 0.0;
}

// Likelihoods for hom-ref, het with ALT on the minor haplotype, het with ALT on the major one, and
// hom-alt; the het prior 2p(1 - p) is split evenly between the middle two. q is the expected ALT
// fraction, own reads weighted by 1 - c plus foreign reads at c * p. With c = 0.1, m = 0.4, p =
// 0.2, e = 0.003 the four are 0.0209, 0.38, 0.56 and 0.9173.
std::array<double, 4> ContaminationModel::SampleModel::genotypeLikelihoods(const PileupRecord& r, double c,
                                                                         double m) const {
  const double p = r.allele_frequency, e = errorRate;
  const int n = r.ref_count + r.alt_count, k = r.alt_count;
  const double prior[4] = {(1 - p) * (1 - p), p * (1 - p), p * (1 - p), p * p};
  const double q[4] = {(1 - c) * e / 3 + c * p, (1 - c) * m + c * p, (1 - c) * (1 - m) + c * p,
                       (1 - c) * (1 - e) + c * p};
  std::array<double, 4> out;
  for (int g = 0; g < 4; ++g)
    out[static_cast<size_t>(g)] =
        std::pow(10.0, std::log10(prior[g]) + MathUtil::log10_binomial_probability(n, k, std::log10(q[g])));
  return out;
}

void ContaminationModel::SampleModel::forEach(size_t count, const std::function<void(size_t)>& f) const {
  run_each(pool, count, f);
}

// The four likelihoods of genotypeLikelihoods from a record's fixed terms,
// with the arithmetic of MathUtil::log10_binomial_probability.
// Segments longer than kChunk records are summed chunk by chunk (the chunks
// side by side on the pool), the chunk sums then in order: the same result
// for any number of threads.
double ContaminationModel::SampleModel::segmentLogLikelihood(size_t j, double c, double m) const {
  constexpr size_t kChunk = kLikelihoodChunk;
  const std::vector<Terms>& all = terms[j];
  // The precomputed terms hold for a single c. They are used when they were made for exactly this
  // value and cover every record; otherwise all four terms are computed.
  const FixedTerms* fix =
      j < fixed.size() && fixed[j].size() == all.size() && fixedFor[j] == c ? fixed[j].data() : nullptr;
  auto part = [&](size_t from, size_t count) {
    return fix ? termsLogLikelihood(all.data() + from, fix + from, count, c, m)
               : termsLogLikelihood(all.data() + from, count, c, m);
  };
  if (all.size() <= kChunk) return part(0, all.size());
  const size_t chunks = (all.size() + kChunk - 1) / kChunk;
  std::vector<double> sums(chunks);
  forEach(chunks, [&](size_t i) {
    const size_t from = i * kChunk;
    sums[i] = part(from, std::min(kChunk, all.size() - from));
  });
  double sum = 0;
  for (double v : sums) sum += v;
  return sum;
}

// One genotype's likelihood 10^(prior + log10 binomial(n, k, q)). The
// complement's logarithm is only needed when some reads are not ALT (it
// multiplies n - k), so it is not computed when n == k.
static inline double genotypeTerm(int n, int k, double coef, double prior, double q) {
  double lp = std::log10(q), binom;
  // A logarithm clearly above 0 means q > 1, which is no probability, and gives NaN; a tiny excess
  // is taken as rounding and treated as q = 1.
  if (lp > 1e-18) {
    binom = std::numeric_limits<double>::quiet_NaN();
  } else {
    const bool certain = lp >= 0;  // q is 1 up to rounding: its complement is 0
    if (certain) lp = 0;
    binom = coef;
    // Skipped for k = 0, because q = 0 makes lp minus infinity and 0 times infinity would turn the
    // term into NaN.
    if (k != 0) binom += static_cast<double>(k) * lp;
    if (n - k != 0)
      binom += static_cast<double>(n - k) *
               (certain ? -std::numeric_limits<double>::infinity() : std::log10(1 - std::pow(10.0, lp)));
  }
  return std::pow(10.0, prior + binom);
}

// ---- provably negligible genotypes ------------------------------------------
//
// A site's likelihood is the sum t0 + t1 + t2 + t3 of its four genotype terms,
// added in that order. Adding a term t >= 0 to a running sum R leaves R
// unchanged when t < 2^-54 R (less than half a unit in R's last place), so
// such a term need not be computed: the sum, and everything after it, stays
// the same to the last bit. Whether a term is that small is decided from
// cheap bounds on the log10 of each term, never from the term itself:
//   log10 t_g lies within margin() of approxExponent(), the exponent
//   prior + coef + k log10 q + (n - k) log10(1 - q) with both logarithms
//   taken by approxLog10 (error below 2.2e-7) instead of the library.
// The bounds are used only where they hold with room to spare: q in
// [1e-250, 1 - 1e-6], finite priors and coefficients above -290, n at most
// 100000, and reference terms (the lower bounds of the running sum) above
// 1e-290, so that nothing is subnormal. Everything else takes the full sum.

// log10 of a positive normal double within 2.2e-7: x = 2^e f, f in [1, 2),
// f = a (1 + v) with a = 1 + i/1024 from f's top ten fraction bits and v in
// [0, 1/1024); log2(1 + v) lies between v/ln2 - v^2/(2 ln2) and v/ln2, so
// log2 x = e + log2 a + v/ln2 within 6.9e-7 (2.1e-7 in log10).
namespace {
struct Log2Steps {
  double base[1024], slope[1024];
  Log2Steps() {
    for (int i = 0; i < 1024; ++i) {
      const double a = 1 + i / 1024.0;
      base[i] = std::log2(a);
      // boundLog10 has the offset u = a * v at hand, not v, so the slope 1 / (a ln 2) turns u
      // directly into v / ln 2.
      slope[i] = 1 / (a * 0.6931471805599453);
    }
  }
};
const Log2Steps kLog2Steps;
}  // namespace

static inline double boundLog10(double x) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  // Removes the exponent's bias of 1023. Reading the bits like this needs a positive normal
  // double: 3 is 2^1 * 1.5, so e = 1, i = 512, u = 0 and the result is (1 + 0.58496) * 0.30103 =
  // 0.4771.
  const int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const size_t i = static_cast<size_t>((bits >> 42) & 1023);
  const double f = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const double u = f - (1 + static_cast<double>(i) / 1024.0);  // exact
  return (static_cast<double>(e) + kLog2Steps.base[i] + u * kLog2Steps.slope[i]) * 0.30102999566398120;
}

double ContaminationModel::SampleModel::approxLog10(double x) { return boundLog10(x); }

namespace {

constexpr double kMinQ = 1e-250, kMaxQ = 1 - 1e-6, kMinLog = -290;
// 54 log10(2) = 16.2556..., with room for the bounds' own rounding.
constexpr double kNegligible = 16.27;
// The same limit decides in fit() whether a record may use direct powers, whose rounding error
// also grows with n.
constexpr int kMaxBoundedDepth = 100000;

inline bool boundable(double q) { return q >= kMinQ && q <= kMaxQ; }

// Distance between approxExponent and log10 of the library's term: the
// logarithms (2.2e-7 per read, 1e-9 for the library's own complement) and
// the rounding of sums of up to about 3e7 in magnitude.
inline double margin(int n) { return 5e-7 * (n + 1) + 1e-6; }

inline double approxExponent(int n, int k, double coef, double prior, double q) {
  double x = prior + coef;
  if (k != 0) x += static_cast<double>(k) * boundLog10(q);
  if (n - k != 0) x += static_cast<double>(n - k) * boundLog10(1 - q);
  return x;
}

}  // namespace

// Natural logarithm of the four terms' sum, leaving out terms too small to change it. When a bound
// cannot be relied on for any of the four q or for the record, every term is computed.
double ContaminationModel::SampleModel::siteLogLikelihood(const Terms& t, const double q[4]) {
  const bool bounded = t.bounded && boundable(q[0]) && boundable(q[1]) && boundable(q[2]) && boundable(q[3]);
  double total = 0;
  if (!bounded) {
    for (int g = 0; g < 4; ++g) total += genotypeTerm(t.n, t.k, t.coef, t.prior[g], q[g]);
    return std::log(total);
  }
  const double mg = margin(t.n);
  double hi[4], lo[4];
  for (int g = 0; g < 4; ++g) {
    const double x = approxExponent(t.n, t.k, t.coef, t.prior[g], q[g]);
    // kNegligible is already included here, so hi[g] < ref by itself means that the term is less
    // than 2^-54 of the reference term.
    hi[g] = x + mg + kNegligible;
    lo[g] = x - mg;
  }
  // t0 against t1 (t0 + t1 rounds to t1), the others against the largest
  // lower bound of the terms before them (the running sum is at least each).
  if (!(lo[1] > kMinLog && hi[0] < lo[1])) total += genotypeTerm(t.n, t.k, t.coef, t.prior[0], q[0]);
  // Starting from lo[0] is right even when t0 was left out: then lo[0] < hi[0] < lo[1] <= hi[1],
  // so the test for g = 1 fails and t1, which stands in for the pair, is computed.
  double ref = lo[0];
  for (int g = 1; g < 4; ++g) {
    if (!(ref > kMinLog && hi[g] < ref)) total += genotypeTerm(t.n, t.k, t.coef, t.prior[g], q[g]);
    ref = std::max(ref, lo[g]);
  }
  return std::log(total);
}

// ---- likelihoods as products ----------------------------------------------
//
// The fits need only the sum over records of ln(L_0 + L_1 + L_2 + L_3). With
// w_g the priors, L_g = C(n, k) w_g q_g^k (1 - q_g)^(n - k), so a record adds
// ln C(n, k) + ln(sum of w_g q_g^k (1 - q_g)^(n - k)). The powers are taken by
// repeated squaring (relative error about n units in the last place, no more
// than the route through log10 and pow), the records' sums are multiplied
// into one running product kept as a mantissa in [1, 2) and a binary
// exponent, and a chunk takes one logarithm at its end; the coefficients are
// added as log10 values. A record takes the full formula instead
// (siteLogLikelihood) where some q is outside [0, 1] or not a number, or its
// sum is below 1e-290 (where the products lose precision to underflow).
namespace {

constexpr double kLn10 = 2.302585092994045684;
// ln 2 in two parts: the high one ends in zero bits, so its product with an exponent of moderate
// size is exact, and the low one supplies the missing digits.
constexpr double kLn2Hi = 6.93147180369123816490e-01, kLn2Lo = 1.90821492927058770002e-10;
constexpr double kMinDirect = 1e-290;

// x[i] raised to e, for W bases at once.
template <int W>
inline void raise(double (&x)[W], unsigned e) {
  // Repeated squaring: for e = 5, binary 101, r takes x and then x^4. e = 0 gives 1 even for a
  // base of 0. The squaring after the last bit is skipped, as its result would go unused.
  double r[W];
  for (int i = 0; i < W; ++i) r[i] = 1;
  while (e != 0) {
    if (e & 1)
      for (int i = 0; i < W; ++i) r[i] *= x[i];
    e >>= 1;
    if (e != 0)
      for (int i = 0; i < W; ++i) x[i] *= x[i];
  }
  for (int i = 0; i < W; ++i) x[i] = r[i];
}

inline bool probability(double q) { return q >= 0 && q <= 1; }

// NaN fails both comparisons and so takes the full formula. The lower limit also keeps mantissa *
// s a normal number, which multiply() needs to read its exponent bits.
inline bool directSum(double s) { return s > kMinDirect && s < 2; }

// Sum of natural logarithms: direct records as a running product, the others
// as their logarithms.
struct LogSum {
  // mantissa * 2^exponent is the product of the direct sums, log10Coef the sum of their binomial
  // coefficients in log10, and other the natural logarithms of the remaining records.
  double mantissa = 1, log10Coef = 0, other = 0;
  int64_t exponent = 0;
  void multiply(double s, double coef) {
    // Renormalising after each factor keeps thousands of small sums from underflowing: 1.5 * 0.25
    // = 0.375 is 1.5 * 2^-2, so the exponent drops by 2 and the mantissa is 1.5 again.
    const uint64_t bits = std::bit_cast<uint64_t>(mantissa * s);
    exponent += static_cast<int64_t>((bits >> 52) & 0x7FF) - 1023;
    mantissa = std::bit_cast<double>((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
    log10Coef += coef;
  }
  double value() const {
    const double e = static_cast<double>(exponent);
    return ((std::log(mantissa) + e * kLn2Lo) + e * kLn2Hi) + log10Coef * kLn10 + other;
  }
};

}  // namespace

double ContaminationModel::SampleModel::termsLogLikelihood(const Terms* first, size_t count, double c,
                                                           double m) const {
  const double e = errorRate;
  LogSum sum;
  for (const Terms& t : std::span<const Terms>(first, count)) {
    const double p = t.p;
    // The same expected ALT fractions as in genotypeLikelihoods; the formulas must change
    // together, along with those in the overload below and in fixTerms.
    const double q[4] = {(1 - c) * e / 3 + c * p, (1 - c) * m + c * p, (1 - c) * (1 - m) + c * p,
                         (1 - c) * (1 - e) + c * p};
    if (t.direct && probability(q[0]) && probability(q[1]) && probability(q[2]) && probability(q[3])) {
      double a[4] = {q[0], q[1], q[2], q[3]}, b[4] = {1 - q[0], 1 - q[1], 1 - q[2], 1 - q[3]};
      raise(a, static_cast<unsigned>(t.k));
      raise(b, static_cast<unsigned>(t.n - t.k));
      double s = 0;
      for (int g = 0; g < 4; ++g) s += t.w[g] * a[g] * b[g];
      if (directSum(s)) {
        sum.multiply(s, t.coef);
        continue;
      }
    }
    sum.other += siteLogLikelihood(t, q);
  }
  return sum.value();
}

// The same sum with the two genotypes that do not depend on m (hom-ref and
// hom-alt) taken from fixed[], computed once for the round's c with the same
// arithmetic, so the sum is the same.
double ContaminationModel::SampleModel::termsLogLikelihood(const Terms* first, const FixedTerms* fixed,
                                                           size_t count, double c, double m) const {
  const double e = errorRate;
  LogSum sum;
  for (size_t i = 0; i < count; ++i) {
    const Terms& t = first[i];
    const FixedTerms& f = fixed[i];
    const double p = t.p;
    const double q1 = (1 - c) * m + c * p, q2 = (1 - c) * (1 - m) + c * p;
    if (f.direct && probability(q1) && probability(q2)) {
      double a[2] = {q1, q2}, b[2] = {1 - q1, 1 - q2};
      raise(a, static_cast<unsigned>(t.k));
      raise(b, static_cast<unsigned>(t.n - t.k));
      double s = 0;
      // The order hom-ref, het, het, hom-alt, starting from 0, is that of the loop in the other
      // overload. Floating-point addition depends on order, so moving a line could change the last
      // bits of the sum.
      s += f.homRef;
      s += t.w[1] * a[0] * b[0];
      s += t.w[2] * a[1] * b[1];
      s += f.homAlt;
      if (directSum(s)) {
        sum.multiply(s, t.coef);
        continue;
      }
    }
    // The precomputed terms are of no use on this path, because siteLogLikelihood needs all four
    // fractions.
    const double q[4] = {(1 - c) * e / 3 + c * p, q1, q2, (1 - c) * (1 - e) + c * p};
    sum.other += siteLogLikelihood(t, q);
  }
  return sum.value();
}

// Prepares segment j for a search over m at a constant c. It writes to entry j alone, so segments
// can be prepared in parallel, and records the c that segmentLogLikelihood compares with its own.
void ContaminationModel::SampleModel::fixTerms(size_t j, double c) {
  const double e = errorRate;
  const std::vector<Terms>& all = terms[j];
  std::vector<FixedTerms>& out = fixed[j];
  out.resize(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    const Terms& t = all[i];
    const double q0 = (1 - c) * e / 3 + c * t.p, q3 = (1 - c) * (1 - e) + c * t.p;
    FixedTerms& f = out[i];
    f.direct = t.direct && probability(q0) && probability(q3);
    f.homRef = f.homAlt = 0;
    // A record that cannot be multiplied directly keeps zeros, which are not read: its direct flag
    // sends it to the full formula.
    if (!f.direct) continue;
    double a[2] = {q0, q3}, b[2] = {1 - q0, 1 - q3};
    raise(a, static_cast<unsigned>(t.k));
    raise(b, static_cast<unsigned>(t.n - t.k));
    f.homRef = t.w[0] * a[0] * b[0];
    f.homAlt = t.w[3] * a[1] * b[1];
  }
  fixedFor[j] = c;
}

// The plain form straight from the records. It needs errorRate but none of the tables that fit()
// builds.
double ContaminationModel::SampleModel::segmentLogLikelihood(const RecordList& segment, double c, double m) const {
  double sum = 0;
  for (const PileupRecord& r : segment) {
    const std::array<double, 4> l = genotypeLikelihoods(r, c, m);
    sum += std::log(l[0] + l[1] + l[2] + l[3]);
  }
  return sum;
}

// Lowers the threshold from 0.4 in steps of 0.04 until more than a quarter of the segments lie
// above it, favouring those nearest an even allele split. For {0.5, 0.38, 0.3, 0.2} one segment
// exceeds 0.4, which is not more than 1, and two exceed 0.36, so 0.36 is returned. An empty list
// ends with a value below 0.
double ContaminationModel::SampleModel::selectionThreshold(const std::vector<double>& fractions) {
  std::vector<double> sorted(fractions);
  std::sort(sorted.begin(), sorted.end(), std::greater<double>());
  double a = 0.4;
  while (a >= 0) {
    size_t above = 0;
    while (above < sorted.size() && sorted[above] > a) ++above;
    if (static_cast<double>(above) > 0.25 * static_cast<double>(sorted.size())) break;
    a -= 0.04;
  }
  return a;
}

// Maximises the summed likelihood of the selected segments over c in [0, 0.5], with their minor
// fractions held fixed. One search runs from each entry of starts, since the curve may have
// several maxima, and the best value wins.
double ContaminationModel::SampleModel::optimizeContamination() const {
  const double a = selectionThreshold(minorFractions);
  std::vector<size_t> selected;
  for (size_t j = 0; j < minorFractions.size(); ++j)
    if (minorFractions[j] > a) selected.push_back(j);
  // The chunks of every selected segment (those of segmentLogLikelihood) in
  // one pass on the pool; each segment's chunk sums are then added in order
  // and the segments in order, so the sum is the one of the plain loop.
  struct Chunk {
    // segment is a place in selected, not in terms; the objective translates it.
    size_t segment, from, count;
  };
  std::vector<Chunk> chunks;
  for (size_t s = 0; s < selected.size(); ++s) {
    const std::vector<Terms>& all = terms[selected[s]];
    if (all.size() <= kLikelihoodChunk) {
      chunks.push_back({s, 0, all.size()});
      continue;
    }
    for (size_t from = 0; from < all.size(); from += kLikelihoodChunk)
      chunks.push_back({s, from, std::min(kLikelihoodChunk, all.size() - from)});
  }
  auto objective = [&](double c) {
    std::vector<double> sums(chunks.size());
    forEach(chunks.size(), [&](size_t i) {
      const Chunk& ch = chunks[i];
      const size_t j = selected[ch.segment];
      sums[i] = termsLogLikelihood(terms[j].data() + ch.from, ch.count, c, minorFractions[j]);
    });
    double sum = 0;
    // The chunks of a segment are neighbours in the list, so a change of segment number ends its
    // subtotal.
    for (size_t i = 0; i < chunks.size();) {
      double segment = 0;
      const size_t s = chunks[i].segment;
      for (; i < chunks.size() && chunks[i].segment == s; ++i) segment += sums[i];
      sum += segment;
    }
    return sum;
  };
  const BrentOptimizer brent(20, 0.0001, 0.0001);
  // The value at the first start is the first search's first evaluation (a
  // search evaluates its start first; the objective depends on c alone).
  std::vector<std::pair<double, double>> results(starts.size() + 1);
  // Entry 0 is the first start itself, so starts must not be empty. Its value is filled in by
  // search 0 alone, so no two tasks write to it.
  results[0] = {starts.front(), std::numeric_limits<double>::quiet_NaN()};
  forEach(starts.size(), [&](size_t i) {
    bool first = i == 0;
    results[i + 1] = brent.optimize(
        [&](double c) {
          const double v = objective(c);
          if (first) results[0].second = v;
          first = false;
          return v;
        },
        0, 0.0, 0.5, starts[i]);
  });
  std::pair<double, double> best = results[0];
  // An equal value replaces the earlier one, so ties go to the later entry.
  for (size_t i = 1; i < results.size(); ++i)
    if (!(results[i].second < best.second)) best = results[i];
  return best.first;
}

// Segments the records once, prepares each record's constants, then alternates: with c fixed every
// segment gets its best minor fraction, and with those fixed c is fitted again. Each half holds
// the other's result constant, which keeps every search one-dimensional.
void ContaminationModel::SampleModel::fit() {
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("segmentation");
    ResourceProfiler::Timer t(ctr);
    segmentation.segment(records, [this](size_t n, const std::function<void(size_t)>& f) { forEach(n, f); });
  }
  const std::vector<RecordList>& segs = segmentation.recordSegments;
  minorFractions.resize(segs.size(), 0.5);
  terms.assign(segs.size(), {});
  forEach(segs.size(), [&](size_t j) {
    terms[j].reserve(segs[j].size());
    for (const PileupRecord& r : segs[j]) {
      const double p = r.allele_frequency;
      const double prior[4] = {(1 - p) * (1 - p), p * (1 - p), p * (1 - p), p * p};
      Terms t{r.ref_count + r.alt_count, r.alt_count, 0, {}, p, false, false, {}};
      t.coef = MathUtil::log10_binomial_coefficient(t.n, t.k);
      for (int g = 0; g < 4; ++g) t.prior[g] = std::log10(prior[g]);
      // Tells siteLogLikelihood that the approximate bounds hold for this record's own values; the
      // fractions q are checked there on each call, as they change with c and m.
      t.bounded = t.n <= kMaxBoundedDepth && t.coef > kMinLog && t.prior[0] > kMinLog && t.prior[1] > kMinLog &&
                  t.prior[2] > kMinLog && t.prior[3] > kMinLog;
      for (int g = 0; g < 4; ++g) t.w[g] = prior[g];
      // Conditions for taking powers directly. The counts must be non-negative since raise() gets
      // them as unsigned, and weights above 0 require a frequency strictly between 0 and 1.
      t.direct = t.k >= 0 && t.n >= t.k && t.n <= kMaxBoundedDepth && std::isfinite(t.coef) && t.w[0] > 0 &&
                 t.w[1] > 0 && t.w[2] > 0 && t.w[3] > 0 && t.w[0] <= 1 && t.w[1] <= 1 && t.w[2] <= 1 && t.w[3] <= 1;
      terms[j].push_back(t);
    }
  });
  fixed.assign(segs.size(), {});
  // NaN compares unequal to everything, so a table not yet filled cannot be mistaken for one made
  // for the current c.
  fixedFor.assign(segs.size(), std::numeric_limits<double>::quiet_NaN());
  const BrentOptimizer brent(30, 0.01, 0.01);
  for (int round = 0; round < rounds; ++round) {
    const double c = contamination;
    forEach(segs.size(), [&](size_t j) {
      // Has to come before the search: segmentLogLikelihood finds the terms for c only once they
      // are stored, and then reuses them for each m in [0.1, 0.5] that is tried.
      fixTerms(j, c);
      minorFractions[j] =
          brent.optimize([&](double m) { return segmentLogLikelihood(j, c, m); }, 0, 0.1, 0.5, 0.4).first;
    });
    contamination = optimizeContamination();
  }
}

// For each segment with a minor fraction above a, the indices within the segment of the records
// whose genotype g (0 hom-ref, 3 hom-alt) holds more than half of the total likelihood. Terms
// 0.02, 0.01, 0.01, 0.06 give g = 3 a share of 0.6, so the record is listed. If all four are 0 the
// ratio is NaN and the record is not.
std::vector<std::vector<int>> ContaminationModel::SampleModel::homozygousSites(int g, double a) const {
  const std::vector<RecordList>& segs = segmentation.recordSegments;
  std::vector<std::vector<int>> out(segs.size());
  // Each segment's list on its own (side by side on the pool).
  forEach(segs.size(), [&](size_t i) {
    const double m = i < minorFractions.size() ? minorFractions[i] : 0.5;
    if (!(m > a)) return;
    for (size_t k = 0; k < segs[i].size(); ++k) {
      const std::array<double, 4> l = genotypeLikelihoods(segs[i][k], contamination, m);
      if (l[static_cast<size_t>(g)] / (l[0] + l[1] + l[2] + l[3]) > 0.5) out[i].push_back(static_cast<int>(k));
    }
  });
  return out;
}

// Translates sites of this model's segments into indices of measured.records by contig and
// position. One cursor moves forward through both, so the two must follow the same genome order. A
// site that measured does not hold, for instance after its own depth filter, is passed over.
std::vector<size_t> ContaminationModel::SampleModel::matchSites(const std::vector<std::vector<int>>& lists,
                                                                const SampleModel& measured) const {
  const RecordList& t = measured.records;
  const std::vector<RecordList>& segs = segmentation.recordSegments;
  std::vector<size_t> out;
  size_t cursor = 0;
  for (size_t i = 0; i < lists.size() && i < segs.size(); ++i) {
    if (lists[i].empty()) continue;
    const std::string& contig = segs[i].front().contig;
    while (cursor < t.size() && t[cursor].contig != contig) ++cursor;
    if (cursor == t.size()) return out;
    for (int idx : lists[i]) {
      const uint32_t p = segs[i][static_cast<size_t>(idx)].position;
      while (cursor < t.size() && t[cursor].position < p) ++cursor;
      if (cursor == t.size()) break;
      if (t[cursor].position == p) out.push_back(cursor++);
    }
  }
  return out;
}

// Replaces the fitted contamination by a direct count at homozygous sites, where reads of the
// other allele are foreign apart from errors. It tries ever lower segment thresholds until the
// error is small enough. When either list is empty it returns without touching contamination or
// error.
void ContaminationModel::SampleModel::estimateFromHomozygousSites(const SampleModel& measured) {
  const RecordList& t = measured.records;
  if (t.empty() || records.empty()) return;
  const double eps = measured.errorRate;
  // c and its error over chosen records of t: homozygous ALT (the REF reads
  // are the contamination) or homozygous reference (the ALT reads).
  auto estimate = [&](const std::vector<size_t>& chosen, bool homAlt, double& c, double& s) {
    double w = 0;
    int64_t count = 0, depth = 0;
    for (size_t i : chosen) {
      const PileupRecord& r = t[i];
      const double p = r.allele_frequency;
      // w is the number of opposite-allele reads expected if every read were foreign. Ten hom-alt
      // sites of depth 100 with p = 0.1 give w = 0.9 * 100 * 10 = 900.
      w += (homAlt ? 1 - p : p) * r.depth;
      count += homAlt ? r.ref_count : r.alt_count;
      depth += r.depth;
    }
    // One third of the errors produce the particular base being counted. In the same example a
    // rate of 0.003 predicts 1 read in 1000, so 25 REF reads give c = 24 / 900 = 0.0267. Fewer
    // reads than expected give 0, not a negative value.
    const int64_t expected = static_cast<int64_t>(std::round(static_cast<double>(depth) * eps / 3));
    c = static_cast<double>(std::max<int64_t>(0, count - expected)) / w;
    double v = 0;
    for (size_t i : chosen) {
      const PileupRecord& r = t[i];
      const double p = r.allele_frequency, d = r.depth;
      v += homAlt ? (1 - p) * d * c * (p * d * c + 1 - c) : p * d * c * ((1 - p) * d * c + 1 - c);
    }
    // The sites' variances add up; the root is in reads, and dividing by w brings it to the scale
    // of c.
    s = std::sqrt(v) / w;
  };
  error = 1.0;
  double a = 0.4, c = 0;
  for (;;) {
    if (a > 0.2) {
      // Above 0.25 hom-alt sites are used. For rare ALT alleles nearly every foreign read shows
      // REF there, so each site says more than a hom-ref one; those follow for a between 0.2 and
      // 0.25.
      const bool homAlt = a > 0.25;
      const std::vector<size_t> chosen = matchSites(homozygousSites(homAlt ? 3 : 0, a), measured);
      if (chosen.empty()) {
        // Clears what an earlier, larger a may have left, so that c and error belong to the same
        // attempt.
        c = 0;
        error = 1.0;
      } else {
        double s;
        estimate(chosen, homAlt, c, s);
        error = s;
        // Accepts an error below a fifth of c plus 0.001: for c = 0.0267 the limit is 0.0063. The
        // constant lets c = 0, whose error is 0 as well, end the search. If no attempt qualifies,
        // the last values stay.
        if (s < 0.2 * c + 0.001) break;
      }
    } else {
      // From here on the segments are not consulted: records of measured with an ALT fraction
      // below 0.15 are themselves taken as homozygous reference.
      std::vector<double> low;
      for (const PileupRecord& r : t)
        if (altFraction(r) < 0.15) low.push_back(altFraction(r));
      if (!low.empty()) {
        std::sort(low.begin(), low.end());
        const size_t k = low.size();
        // The 90th percentile of the low fractions, but at least 0.1, which trims the upper tail
        // where true variants may sit. With 20 values index 18 is used; the min keeps the index
        // inside the list.
        const double limit = std::max(low[std::min(static_cast<size_t>(std::floor(0.9 * k)), k - 1)], 0.1);
        std::vector<size_t> chosen;
        for (size_t i = 0; i < t.size(); ++i) {
          const double f = altFraction(t[i]);
          if (f < 0.15 && f <= limit) chosen.push_back(i);
        }
        double s;
        estimate(chosen, false, c, s);
        error = s;
        if (s < 0.2 * c + 0.001) break;
      }
    }
    a -= 0.04;
    if (a < 0) break;
  }
  contamination = c;
}
