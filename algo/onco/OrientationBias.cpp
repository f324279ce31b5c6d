/*
 * Counts, for one tumor sample, reference and alternate bases by three-base context and read-pair
 * orientation, and learns a table of orientation priors from the counts. Engines walk the genome
 * in pieces: countRead adds reads to per-locus records, summarize reduces each record, and
 * countPiece files it under depth histograms or as an alt site. Engine::done() hands over a
 * Result, which merge() adds to the run's shared histograms and alt table. The final done() then
 * either writes a partial statistics file (sharded run) or folds reverse-complement contexts
 * together and trains the model. A merging run fills the same histograms and alt table from
 * partial files during construction, so that done() can go straight on to learning.
 */
#include "algo/onco/OrientationBias.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include "algo/algo/AlgoReadCache.h"
#include "algo/algo/MergeParts.h"
#include "algo/algo/OptionSet.h"
#include "algo/onco/TNFilterRegistry.h"
#include "algo/onco/TableOutput.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"
#include "readdata/outputfile.h"
#include "readdata/read.h"

namespace {

constexpr uint32_t kDefaultMask = 0x360704;
constexpr uint32_t kFixedMask = 0x360204;
constexpr int kMinReadLength = 30;
constexpr int kMinPalindrome = 5;
// Upper bound on the signed insert size at which countRead checks whether a read runs past its own
// fragment.
constexpr int kShortInsert = 100;
// Loci tallied at a time.
constexpr Locus kPiece = 1 << 14;
// A partial file whose sample name length is this or more is refused before memory is taken for
// the name, so 1023 bytes is the longest that loads.
constexpr int kMaxSampleName = 1024;
// The column order must match writeAltLine and the field numbers used by readAltTable and
// copyAltTable. forEachAltRow drops this line as the first one that does not start with '#'.
const char kAltHeader[] = "context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n";

// The constructor looks up the parsed entry's name and compares it as text, so a new option needs
// a row here and a branch there.
const OptionSet::Entry kOptions[] = {
    {"min_base_qual", 1, 0, "Minimum base quality (default: 20)"},
    {"min_map_qual", 1, 0, nullptr},
    {"min_median_map_qual", 1, 0, "Minimum median mapping quality for model training (default: 50)"},
    {"max_depth", 1, 0, "Depth larger than this value will be under the same group (default: 200)"},
    {"tumor_sample", 1, 0, "Tumor sample name"},
    {"max_indel_ratio", 1, 0, nullptr},
    {"f1r2_stats", 1, 0, nullptr},
    {"trim_itr_errors", 1, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"merge", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

int baseIdx(char b) { return orientationTables().baseIndex[static_cast<uint8_t>(b)]; }

// Index 0..63 of a context over A, C, G, T; -1 otherwise.
int contextIndex(const char* c, const uint8_t* baseIndex) {
  // The context is read as a base-4 number with A, C, G, T as 0 to 3: ACG gives 0 * 16 + 1 * 4 + 2
  // = 6.
  int idx = 0;
  for (int i = 0; i < 3; ++i) {
    const int b = baseIndex[static_cast<uint8_t>(c[i])];
    if (b > 3) return -1;
    idx = idx * 4 + b;
  }
  return idx;
}

// Splits at tabs and spaces in place: a run of spaces is one separator, each
// tab is one.
void splitFields(char* text, std::vector<char*>& out) {
  // The fields point into text and live no longer than it does. Two tabs in a row give an empty
  // field between them, while two spaces do not, so an empty column keeps its place in a
  // tab-separated row.
  out.clear();
  char* p = text;
  out.push_back(p);
  while (*p) {
    if (*p == '\t') {
      *p++ = '\0';
      out.push_back(p);
    } else if (*p == ' ') {
      *p++ = '\0';
      while (*p == ' ') ++p;
      out.push_back(p);
    } else {
      ++p;
    }
  }
}

// Reads one line of at most size - 1 bytes; the rest of a longer line is
// skipped. False at the end of the file.
bool readLine(FILE* f, char* buf, int size) {
  if (!fgets(buf, size, f)) return false;
  size_t n = strlen(buf);
  if (n > 0 && buf[n - 1] == '\n') {
    buf[n - 1] = '\0';
  } else if (n + 1 == static_cast<size_t>(size)) {
    // A full buffer without a newline means that the line goes on. Its rest is consumed so that
    // the next call starts at a line start and does not take the tail for a new row.
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

// Writes byte by byte, lowest first, so that partial files do not depend on the byte order of the
// machine.
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* p) {
  uint32_t v = 0;
  // The cast comes before the shift because a byte promoted to int could overflow when shifted by
  // 24.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

static TemplateAlgoBuilder<OrientationBias> orientationBiasBuilder("OrientationBias");

// ---- LocusCounts ---------------------------------------------------------

void OrientationBias::LocusCounts::reset(const char* ctx) {
  memset(bases, 0, sizeof bases);
  mapqBelow = otherAtLeast = mapqOther = indelCount = 0;
  // Start values for a running maximum and minimum: any mapping quality replaces them.
  maxBelow = -1;
  minAtLeast = INT32_MAX;
  // The three characters have no terminator, so users must bound the length, as writeAltLine does
  // with %.3s.
  memcpy(context, ctx, 3);
  alt = 'N';
  lowMedianMapq = false;
  refCount = altCount = refF1R2 = altF1R2 = depth = 0;
}

// Turns the raw counts into the site's values once all reads of the piece are in. The common
// argument is the mapping quality that countRead left out of the per-locus counters, or -1 if
// there was none.
void OrientationBias::LocusCounts::summarize(int32_t threshold, int32_t common) {
  const int r = baseIdx(context[1]);
  // Leaves depth at 0 from reset, which makes countPiece skip the locus.
  if (r > 3 || context[0] == 'N' || context[1] == 'N' || context[2] == 'N') return;
  int32_t count[4];
  for (int b = 0; b < 4; ++b) count[b] = bases[0][b] + bases[1][b];
  refCount = count[r];
  refF1R2 = bases[1][r];
  int best = -1;
  // The strict comparison keeps the first base in A, C, G, T order on a tie: with reference A and
  // three reads each of C and G, the alt is C.
  for (int b = 0; b < 4; ++b)
    if (b != r && count[b] > 0 && (best < 0 || count[b] > count[best])) best = b;
  if (best >= 0) {
    alt = "ACGT"[best];
    altCount = count[best];
    altF1R2 = bases[1][best];
  }
  // Takes in all four bases, so a third allele counts here although it is in neither refCount nor
  // altCount.
  depth = count[0] + count[1] + count[2] + count[3];
  // In sorted order the values below the threshold come first; the middle
  // one (odd count) or the two middle ones (even count) sit at n / 2 and
  // n / 2 - 1.
  const int32_t n = depth + mapqOther;
  // Reads at the common quality raise neither mapqBelow nor otherAtLeast, so whatever is left of n
  // is their number. If there are some, their quality has to join the minimum of the upper half,
  // or the two-value median below would come out too high.
  if (common >= 0 && n - mapqBelow - otherAtLeast > 0) minAtLeast = std::min(minAtLeast, common);
  // Decides whether the median is below the threshold without storing the values; no values count
  // as a median of 0. With n = 4 and threshold 50, three values below settle it as low and one as
  // not low. Two below need the average of the middle pair: 40 and 60 give 50, which is not low.
  if (n == 0)
    lowMedianMapq = 0 < threshold;
  else if (mapqBelow > n / 2)
    lowMedianMapq = true;
  else if (n % 2 || mapqBelow < n / 2)
    lowMedianMapq = false;
  else
    lowMedianMapq = (static_cast<int64_t>(maxBelow) + minAtLeast) / 2 < threshold;
}

// ---- construction --------------------------------------------------------

OrientationBias::OrientationBias(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  // Help ends construction before any file is opened; done() in turn returns at once in Help mode.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]",
                                "[algo_options] output_orientation_prior.tsv")))
    return;
  readFlagMask = kDefaultMask;
  // Resets the option set on every way out of the constructor, including the throws of the parsing
  // loop.
  struct Reset {
    OptionSet& o;
    ~Reset() { o.reset(); }
  } resetOpts{opts};
  int ch, idx = 0;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0) throw InvalidArgument(name + ": unknown option");
    const std::string opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    const char* arg = optarg;
    auto intOption = [&](int lo, int hi, int& out) { parseIntOption(name, opt.c_str(), arg, lo, hi, out); };
    if (opt == "min_base_qual") intOption(0, 255, minBaseQual);
    else if (opt == "min_map_qual") intOption(0, 255, minMapQual);
    else if (opt == "min_median_map_qual") intOption(0, 255, minMedianMapQual);
    else if (opt == "max_depth") intOption(1, INT_MAX, maxDepth);
    else if (opt == "trim_itr_errors") intOption(0, 1, trimItrErrors);
    else if (opt == "tumor_sample") tumorSample = arg;
    else if (opt == "max_indel_ratio") maxIndelRatio = static_cast<float>(optionDouble(name, opt, arg, 0, 1));
    else if (opt == "f1r2_stats") f1r2Stats = arg;
    else if (opt == "read_flag_mask")
      readFlagMask = static_cast<uint32_t>(
          parseReadFlagMask(static_cast<int>(kDefaultMask), arg, static_cast<int>(kFixedMask)));
    else if (opt == "merge") merging = true;
  }
  // The operands start here: the output path first, then, for a merge, the partial files.
  const int rest = optind;
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (!merging && rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[rest];
  modes = 1 << Traversal | 1 << ShardedTraversal | 1 << NonTraversal;
  if (ctx->mode != NonTraversal) {
    if (tumorSample.empty()) throw InvalidArgument(name + ": Missing tumor sample name");
    if (merging) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    requireReferenceAndReads(name, *ctx);
    // Resolves the sample name to its index once, so that countRead can compare integers for each
    // read instead of names.
    if (const ReadFileHeader* h = ctx->reads->getHeader())
      for (const ReadGroup& rg : h->readGroups)
        if (rg.sample && tumorSample == rg.sample) {
          tumorSampleIndex = rg.sampleIndex;
          break;
        }
    if (tumorSampleIndex < 0) throw InvalidArgument(name + ": sample name not found: " + tumorSample + ".");
  }
  if (!f1r2Stats.empty()) {
    refHistPath = f1r2Stats + ".ref_histogram";
    altHistPath = f1r2Stats + ".alt_histogram";
    altTablePath = f1r2Stats + ".alt_table";
    altTableTemporary = false;
    // An exception from OutputFile is not passed on from here: the test of altFile below, shared
    // with the temporary table, raises the error for both.
    try {
      altOut = std::make_unique<OutputFile>(altTablePath);
      altFile = fopen(altOut->path().c_str(), "w");
    } catch (const Exception&) {
    }
  } else {
    altTablePath = Algo::tempfile(ctx->tempDir, outputPath + ".alt_table", 0);
    altFile = fopen(altTablePath.c_str(), "w");
  }
  if (!altFile)
    throw InvalidArgument(name + ": cannot open file " + altTablePath + ", " + strerror(errno ? errno : EIO));
  // A constructor that throws runs no destructor: the alt table goes here.
  try {
    prepare(argc, argv, rest);
  } catch (...) {
    fclose(altFile);
    altFile = nullptr;
    if (altTableTemporary) unlink(altTablePath.c_str());
    throw;
  }
}

// Sets up one of two runs. A merge reads its parts right here and returns; a traversal writes the
// table header, sizes the histograms and builds the filtered read view.
void OrientationBias::prepare(int argc, char** argv, int rest) {
  if (ctx->mode == NonTraversal) {
    if (!merging) throw InvalidArgument(name + ": --merge is missing");
    if (rest + 1 >= argc) throw InvalidArgument(name + ": No partial files to merge");
    mergePartialFiles(argc - rest - 1, argv + rest + 1);
    return;
  }
  fprintf(altFile, "#<METADATA>SAMPLE=%s\n%s", tumorSample.c_str(), kAltHeader);
  // binning has to be set before the histogram sets, which are given its address.
  // mergePartialFiles builds it with the same arguments, so the bins of a part line up with those
  // of the merged sets.
  binning = DepthBinning(1, maxDepth + 1, maxDepth);
  const OrientationTables& t = orientationTables();
  refSet = HistogramSet(t.referenceContexts, &binning);
  altSet = HistogramSet(t.contextStateNames, &binning);
  // Only a run that learns at its end reads the sites back.
  sitesKept = ctx->mode == Traversal;
  // Gives each canonical context an entry even if it gets no site, as readAltTable does, so the
  // model sees the same map either way.
  if (sitesKept)
    for (const std::string& c : t.canonicalContexts) keptSites[c];
  // Engines clone this view when they are constructed, so its filters have to be added here,
  // before the first engine exists.
  readView = std::make_unique<AlgoReadCache>(&name, ctx, readFlagMask);
  char text[64];
  snprintf(text, sizeof text, "min_map_qual=%d", minMapQual);
  if (!readView->add("MapQualFilter", text))
    throw RuntimeError(name + ": failed to instantiate the \"MapQualFilter\" read filter\n");
  snprintf(text, sizeof text, "min_read_len=%d", kMinReadLength);
  if (!readView->add("ReadLengthFilter", text))
    throw RuntimeError(name + ": failed to instantiate the \"ReadLengthFilter\" read filter\n");
  if (trimItrErrors != 0) {
    snprintf(text, sizeof text, "min_palindrome_size=%d", kMinPalindrome);
    if (!readView->add("ClipPalindromeReadTransform", text))
      throw RuntimeError(name + ": failed to instantiate the \"ClipPalindromeReadTransform\" read filter\n");
  }
}

// Cleans up after a run that stopped before done() finished. closeAltTable nulls altFile and
// removeTemporaryAltTable empties the path, so nothing is closed or unlinked twice after a normal
// end.
OrientationBias::~OrientationBias() {
  if (altFile) fclose(altFile);
  if (altTableTemporary && !altTablePath.empty()) unlink(altTablePath.c_str());
}

Algo::Engine* OrientationBias::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ---- engine --------------------------------------------------------------

OrientationBias::Engine::Engine(const AlgoContext& c, OrientationBias* a)
    : Algo::Engine(c, a), ob(a), baseIndex(orientationTables().baseIndex), view(a->readView->clone(c)),
      refFlat(64 * kFlatDepth, 0), altFlat(kAltKeys * kFlatAltDepth, 0), result(std::make_unique<Result>()) {}

OrientationBias::Engine::~Engine() = default;

void OrientationBias::Engine::init() {
  Algo::Engine::init();
  position = regionStart;
  result->altSites.clear();
}

void OrientationBias::Engine::exec(Locus start, Locus end) {
  // position still holds the end of the previous step, or the region's start on the first one.
  view->advance(position);
  position = end;
  // Later steps need no read that ends before this step's end: the walker
  // may release them from the read cache.
  regionStart = end;
  for (Locus s = start; s < end;) {
    // Compares the remaining length, so s + kPiece is never formed beyond end. A step of 40000
    // loci becomes pieces of 16384, 16384 and 7232.
    const Locus e = end - s > kPiece ? s + kPiece : end;
    countPiece(s, e);
    s = e;
  }
}

// Tallies one piece. Record i has the context ref[i..i+2] and stands for locus w0 + 1 + i, which
// is why one base more is fetched on either side. For 100..200 (end exclusive) that is 102 bases
// from 99 and 100 records; from start 0 there is no left neighbour, so the records begin at locus
// 1.
void OrientationBias::Engine::countPiece(Locus start, Locus end) {
  const Locus w0 = start > 0 ? start - 1 : 0;
  int m;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer t(ctr);
    ref.resize(static_cast<size_t>(end + 1 - w0));
    m = ctx->reference->getSequence(ctx->shard.contig, w0, end + 1, ref.data());
  }
  if (m < 1) return;
  // The reference may end before the piece does. If a contig of 150 bases is asked for 99..200, m
  // is 51, e is 150 and the 49 records stop at locus 148, the last with a right neighbour.
  const Locus e = std::min<Locus>(end, w0 + static_cast<Locus>(m));
  ctx->reads->recycle(reads);
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch");
    ResourceProfiler::Timer t(ctr);
    view->fetch(start, e, reads);
  }
  if (reads.empty()) return;
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("build_stats");
  ResourceProfiler::Timer t(ctr);
  const int nrec = m > 2 ? m - 2 : 0;
  // The vector grows but does not shrink, so entries from nrec on may be left from an earlier
  // piece; loops have to stop at nrec.
  if (records.size() < static_cast<size_t>(nrec)) records.resize(static_cast<size_t>(nrec));
  for (int i = 0; i < nrec; ++i) records[static_cast<size_t>(i)].reset(ref.data() + i);
  // Chosen anew for each piece, by the first read that reaches the median threshold. It must stay
  // fixed until summarize has run on the piece's records, since they do not store it.
  commonMapq = -1;
  for (const Read* r : reads) countRead(*r, start, e, w0, nrec);
  const float ratio = ob->maxIndelRatio;
  const int32_t minMedian = ob->minMedianMapQual;
  for (int i = 0; i < nrec; ++i) {
    LocusCounts& rec = records[static_cast<size_t>(i)];
    rec.summarize(minMedian, commonMapq);
    if (rec.depth <= 0) continue;
    // With a ratio of 0.1, a depth of 20 allows two indels; a third drops the locus.
    if (!(static_cast<float>(rec.indelCount) <= static_cast<float>(rec.depth) * ratio)) continue;
    if (rec.lowMedianMapq) continue;
    // Is -1 when a neighbour is some other letter, such as R. Such a locus is left out of the
    // histograms but can still be listed as an alt site.
    const int ci = contextIndex(rec.context, baseIndex);
    if (rec.refCount >= 1 && rec.altCount == 0) {
      if (ci >= 0) {
        // Common small depths go to a flat array and deeper ones to a map; Engine::done() adds the
        // array to the map, so both end up in one place.
        if (rec.depth < kFlatDepth)
          ++refFlat[static_cast<size_t>(ci * kFlatDepth + rec.depth)];
        else
          ++result->refDepths[static_cast<size_t>(ci)][rec.depth];
      }
    } else if (rec.altCount == 1) {
      if (ci >= 0) {
        // Packs context, alt base and orientation into one number that merge() takes apart again.
        // ACG (6) with alt T (3) in F2R1 gives 6 * 8 + 3 * 2 + 1 = 55; there 55 / 8 = 6, 55 % 8 /
        // 2 = 3, and the odd key means F2R1.
        const int key = ci * 8 + baseIndex[static_cast<uint8_t>(rec.alt)] * 2 + (rec.altF1R2 >= 1 ? 0 : 1);
        if (rec.depth < kFlatAltDepth)
          ++altFlat[static_cast<size_t>(key * kFlatAltDepth + rec.depth)];
        else
          ++result->altDepths[static_cast<size_t>(key)][rec.depth];
      }
    } else {
      // What remains has two or more alt reads. The record is copied because the next piece reuses
      // its slot.
      result->altSites.push_back(rec);
    }
  }
}

// Adds one read to the records it covers, after cutting off what lies outside its fragment. Blocks
// may overhang the piece on both sides, so loci are checked against the records before use.
void OrientationBias::Engine::countRead(const Read& r, Locus start, Locus e, Locus w0, int nrec) {
  if (!r.rg || r.rg->sampleIndex != ob->tumorSampleIndex) return;
  if (r.pos == r.end) return;
  Locus spanStart = r.pos, spanEnd = r.end;
  const uint16_t flag = r.flag;
  // Applies to pairs with both mates mapped and on opposite strands. A forward read is cut at the
  // fragment's far end: at 1000 with insert size 80 and end 1100, it counts up to 1080. A reverse
  // read is cut at its mate's start: from 990 with the mate at 1000, it counts from 1000.
  if ((flag & 0xD) == 0x1 && ((flag & 0x10) != 0) != ((flag & 0x20) != 0) && r.isize != 0 && r.isize <= kShortInsert) {
    // Widened before the sign change, as the smallest 32-bit value has no positive counterpart.
    const int64_t len = r.isize < 0 ? -static_cast<int64_t>(r.isize) : r.isize;
    if (!(flag & 0x10)) {
      if (static_cast<int64_t>(r.mpos) + r.isize >= static_cast<int64_t>(r.pos))
        spanEnd = static_cast<Locus>(std::min<int64_t>(spanEnd, static_cast<int64_t>(r.pos) + len));
    } else if (static_cast<int64_t>(r.end) > static_cast<int64_t>(r.mpos) + 1) {
      spanStart = std::max<Locus>(spanStart, static_cast<Locus>(r.mpos));
    }
  }
  if (spanStart >= spanEnd) return;
  // True for a first-in-pair read on the forward strand and for a second-in-pair read on the
  // reverse strand, so both mates of an inward-facing pair get the same orientation.
  const bool f1r2 = (((flag & 0x1) != 0) && ((flag & 0x40) != 0)) != ((flag & 0x10) != 0);
  const int q = r.mapq;
  const int minBq = ob->minBaseQual;
  const int32_t minMedian = ob->minMedianMapQual;
  if (commonMapq < 0 && q >= minMedian) commonMapq = q;
  // 0 is below the threshold, 1 the piece's common quality, 2 any other at or above it. Class 1
  // needs no per-locus bookkeeping, because summarize finds its number by subtraction.
  const int quality = q < minMedian ? 0 : q == commonMapq ? 1 : 2;
  const int variant = quality * 2 + (f1r2 ? 1 : 0);
  const uint8_t* bases = r.getBases();
  const uint8_t* quals = r.getQuals();
  const Locus first = w0 + 1;  // locus of record 0
  auto rec = [&](Locus l) -> LocusCounts* {
    if (l < first || l >= first + static_cast<Locus>(nrec)) return nullptr;
    return &records[static_cast<size_t>(l - first)];
  };
  Read::Alignment a;
  r.beginAlignment(a, spanStart, spanEnd, Read::SNP | Read::DEL);
  while (r.nextAlignment(a)) {
    if (a.sloc >= e) break;
    if (a.eloc <= start) continue;
    if (a.type == Read::DEL) {
      // A deleted locus has no base quality to test, so deletions are counted here only if the
      // minimum base quality is 15 or less.
      if (minBq > 15) continue;
      for (Locus l = a.sloc; l < a.eloc; ++l)
        if (LocusCounts* lc = rec(l)) {
          // Adds an indel and a mapping quality but no base, so the median's n can exceed the
          // locus's depth.
          ++lc->indelCount;
          if (quality == 1)
            ++lc->mapqOther;
          else
            lc->addMapq(q, minMedian);
        }
      continue;
    }
    // An indel is also charged to the aligned base next to it, if that base's quality passes: the
    // last base before a deletion and the first one after an insertion.
    bool countedForDeletion = false;
    if (a.ntype == Read::DEL && quals[a.eoff - 1] > minBq)
      if (LocusCounts* lc = rec(a.eloc - 1)) {
        ++lc->indelCount;
        countedForDeletion = true;
      }
    // In a block of one base, the base before the deletion is also the one after the insertion; it
    // gets one indel, not two.
    if (a.ptype == Read::INS && quals[a.soff] > minBq && !(countedForDeletion && a.eloc - a.sloc == 1))
      if (LocusCounts* lc = rec(a.sloc)) ++lc->indelCount;
    // The block's loci that have a record.
    const Locus lo = std::max(a.sloc, first), hi = std::min(a.eloc, first + static_cast<Locus>(nrec));
    if (lo >= hi) continue;
    LocusCounts* lc = records.data() + (lo - first);
    // Moves into the read by as many bases as were cut at the front: a block from locus 98 with
    // read offset 10 starts at offset 12 if record 0 is locus 100.
    const int off = a.soff + static_cast<int>(lo - a.sloc), n = static_cast<int>(hi - lo);
    // variant is quality * 2 + f1r2, so a common-quality F1R2 read takes case 3. Choosing the
    // instance per block keeps these tests out of the loop over bases.
    switch (variant) {
      case 0: countBases<0, false>(lc, n, bases + off, quals + off, q); break;
      case 1: countBases<0, true>(lc, n, bases + off, quals + off, q); break;
      case 2: countBases<1, false>(lc, n, bases + off, quals + off, q); break;
      case 3: countBases<1, true>(lc, n, bases + off, quals + off, q); break;
      case 4: countBases<2, false>(lc, n, bases + off, quals + off, q); break;
      default: countBases<2, true>(lc, n, bases + off, quals + off, q); break;
    }
  }
}

// Counts n aligned bases into n consecutive records. The mapping quality is noted only for bases
// that are counted themselves, which summarize relies on when it takes depth as the number of
// those qualities.
template <int kQuality, bool kF1R2>
void OrientationBias::Engine::countBases(LocusCounts* lc, int n, const uint8_t* bases, const uint8_t* quals,
                                         int32_t q) {
  const int minBq = ob->minBaseQual;
  const uint8_t* index = baseIndex;
  for (int i = 0; i < n; ++i, ++lc) {
    // The minimum itself does not pass: with 20, a base of quality 20 is skipped and one of 21
    // counts.
    if (quals[i] <= minBq) continue;
    const int b = index[bases[i]];
    if (b > 3) continue;
    ++lc->bases[kF1R2][b];
    if (kQuality == 0) {
      ++lc->mapqBelow;
      if (q > lc->maxBelow) lc->maxBelow = q;
    } else if (kQuality == 2) {
      ++lc->otherAtLeast;
      if (q < lc->minAtLeast) lc->minAtLeast = q;
    }
  }
}

Algo::Result* OrientationBias::Engine::done() {
  view->advance(0xffffffffu);
  for (size_t ci = 0; ci < 64; ++ci)
    for (int d = 0; d < kFlatDepth; ++d) {
      // Each flat count is cleared as it is moved, so the engine can take another region without
      // counting it twice.
      int32_t& n = refFlat[ci * kFlatDepth + static_cast<size_t>(d)];
      if (n == 0) continue;
      result->refDepths[ci][d] += n;
      n = 0;
    }
  for (size_t k = 0; k < kAltKeys; ++k)
    for (int d = 0; d < kFlatAltDepth; ++d) {
      int32_t& n = altFlat[k * kFlatAltDepth + static_cast<size_t>(d)];
      if (n == 0) continue;
      result->altDepths[k][d] += n;
      n = 0;
    }
  // The caller now owns the result; merge() takes it into a unique_ptr. The engine goes on with a
  // fresh one.
  Result* out = result.release();
  result = std::make_unique<Result>();
  return out;
}

// ---- merge and outputs ---------------------------------------------------

void OrientationBias::writeAltLine(const char* c, int refc, int altc, int refF, int altF, char base) {
  // The depth column is ref plus alt, not the record's depth: 10 ref, 3 alt and one read of a
  // third base give 13, not 14. keepSite computes it the same way, so kept sites equal those read
  // back.
  fprintf(altFile, "%.3s\t%d\t%d\t%d\t%d\t%d\t%c\n", c, refc, altc, refF, altF, refc + altc, base);
}

// Adds one engine result to the run's totals. It changes the histograms, the alt table and the
// kept sites without a lock, so calls must not overlap.
void OrientationBias::merge(const Shard&, Algo::Result* r) {
  if (!r) return;
  std::unique_ptr<Result> res(static_cast<Result*>(r));
  const OrientationTables& t = orientationTables();
  for (int ci = 0; ci < 64; ++ci) {
    const DepthCounts& d = res->refDepths[static_cast<size_t>(ci)];
    if (!d.empty()) refSet.hists[t.referenceContexts[static_cast<size_t>(ci)]].add(binning, d);
  }
  for (int k = 0; k < kAltKeys; ++k) {
    const DepthCounts& d = res->altDepths[static_cast<size_t>(k)];
    if (d.empty()) continue;
    const std::string key = t.referenceContexts[static_cast<size_t>(k / 8)] + "_" + "ACGT"[(k % 8) / 2] +
                            (k % 2 ? "_F2R1" : "_F1R2");
    if (DepthHistogram* h = altSet.find(key)) h->add(binning, d);
  }
  for (const LocusCounts& s : res->altSites) {
    writeAltLine(s.context, s.refCount, s.altCount, s.refF1R2, s.altF1R2, s.alt);
    if (sitesKept) keepSite(s);
  }
}

void OrientationBias::keepSite(const LocusCounts& s) {
  // A context of other characters than letters could read back otherwise
  // than it was written (a separator, a comment mark): such a table is read
  // back after all.
  for (char ch : s.context)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) {
      // Stays off for the rest of the run. Both lists are emptied because readAltTable will
      // deliver all sites again, including those set apart, and they would otherwise count twice.
      sitesKept = false;
      keptSites.clear();
      setApart.clear();
      return;
    }
  AltSite a;
  a.context.assign(s.context, 3);
  a.refCount = s.refCount;
  a.altCount = s.altCount;
  a.refF1R2 = s.refF1R2;
  a.altF1R2 = s.altF1R2;
  a.depth = s.refCount + s.altCount;
  a.alt = s.alt;
  if (canonicalizeSite(a)) keptSites[a.context].push_back(a);
  else setApart.push_back(a);
}

// Must run before the table is read back, as rows may still sit in the stream's buffer. The
// stream's error flag is read before fclose, which ends the stream; a failed table is discarded
// instead of being put in place. A second call does nothing.
void OrientationBias::closeAltTable() {
  if (!altFile) return;
  FILE* f = altFile;
  altFile = nullptr;
  int err = ferror(f) ? (errno ? errno : EIO) : 0;
  if (fclose(f) != 0 && !err) err = errno ? errno : EIO;
  if (err) {
    if (altOut) altOut->discard();
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", altTablePath.c_str(), strerror(err)));
  }
}

void OrientationBias::removeTemporaryAltTable() {
  if (altTableTemporary && !altTablePath.empty()) {
    unlink(altTablePath.c_str());
    altTablePath.clear();
  }
}

void OrientationBias::writeHistogramFile(const std::string& path, const HistogramSet& set) {
  TableOutput out;
  out.open(name, path, "w");
  fprintf(out.f, "## htsjdk.samtools.metrics.StringHeader\n# %s\n\n## HISTOGRAM    java.lang.Integer\n",
          tumorSample.c_str());
  fputs("depth", out.f);
  for (const std::string& k : set.keys) fprintf(out.f, "\t%s", k.c_str());
  fputc('\n', out.f);
  for (int b = 0; b < binning.count; ++b) {
    fprintf(out.f, "%d", binning.starts[static_cast<size_t>(b)]);
    for (const std::string& k : set.keys) {
      const DepthHistogram* h = set.find(k);
      // A key without a histogram, or one with fewer bins than the binning, prints 0, so that each
      // row has a value in every column.
      const uint32_t v = h && static_cast<size_t>(b) < h->counts.size() ? static_cast<uint32_t>(h->counts[static_cast<size_t>(b)]) : 0;
      fprintf(out.f, "\t%u", v);
    }
    fputc('\n', out.f);
  }
  out.close();
}

void OrientationBias::done() {
  if (ctx->mode == Help) return;
  // The alt table is read back from where it was written; a kept one goes
  // in place once everything else succeeded.
  const std::string altReadPath = altOut ? altOut->path() : altTablePath;
  closeAltTable();
  // Has to come before the folding below, which merges reverse-complement contexts and replaces
  // the key lists that name the columns.
  if (!f1r2Stats.empty()) {
    writeHistogramFile(refHistPath, refSet);
    writeHistogramFile(altHistPath, altSet);
  }
  if (ctx->mode == ShardedTraversal) {
    writePartialFile();
  } else {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("learn");
    ResourceProfiler::Timer timer(ctr);
    // The sites as the alt table gives them back: kept while it was written.
    AltSiteMap sites = sitesKept ? std::move(keptSites) : readAltTable(altReadPath, -1);
    removeTemporaryAltTable();
    // The sites are already in canonical contexts, so the histograms must be brought to the same
    // form before the model gets all three.
    foldRefHistograms();
    foldAltHistograms();
    OrientationPriorModel model;
    model.init();
    model.learn(refSet, altSet, sites, ctx->pool);
    // Contexts that did not converge are reported but do not stop the run; the table is still
    // written.
    for (const std::string& c : model.unconverged)
      fprintf(stderr, "ERROR: Reference context %s failed to converge in %d iterations.\n", c.c_str(),
              model.maxIterations);
    model.writeTable(outputPath, tumorSample, name);
  }
  // A sharded run still has its temporary table here, since writePartialFile copied rows from it.
  // After learning, the path is already empty and nothing happens.
  removeTemporaryAltTable();
  if (altOut) altOut->finish();
}

// ---- learning inputs -------------------------------------------------------

bool OrientationBias::canonicalizeSite(AltSite& s) {
  // Rewrites a site as seen from the other strand if its context is not the canonical one of its
  // pair. If CGT maps to ACG, a site with 10 ref reads (4 F1R2) and 3 alt A reads (1 F1R2) becomes
  // 6 and 2 F1R2 with alt T. False means the context has no canonical form and the site is
  // unchanged.
  const OrientationTables& t = orientationTables();
  auto it = t.canonicalContextOf.find(s.context);
  if (it == t.canonicalContextOf.end()) return false;
  if (it->second == s.context) return true;
  s.context = it->second;
  s.refF1R2 = s.refCount - s.refF1R2;
  s.altF1R2 = s.altCount - s.altF1R2;
  s.alt = contextComplement(s.alt);
  return true;
}

// Calls row(fields) for each data row (7 fields or more) of an alt table, after
// its header lines (whose SAMPLE= names must agree with the run's) and column
// line; row returns false to stop.
void OrientationBias::forEachAltRow(const std::string& path,
                                    const std::function<bool(const std::vector<char*>&)>& row) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) throw InvalidArgument(name + ": cannot open file " + path + ", " + strerror(errno));
  std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
  char line[2048];
  bool columnHeader = false;
  std::vector<char*> fields;
  while (readLine(f, line, sizeof line)) {
    if (line[0] == '#') {
      if (const char* s = strstr(line, "SAMPLE=")) {
        // A run without a sample name takes it from the first table that has one; later header
        // lines are compared with it. The name is everything after the 7 characters of SAMPLE=.
        if (tumorSample.empty()) tumorSample = s + 7;
        else if (tumorSample != s + 7)
          throw InvalidArgument(name + ": " + path + " has inconsistent sample name.");
      }
      continue;
    }
    if (!columnHeader) {
      columnHeader = true;
      continue;
    }
    // The fields point into the line buffer, which the next line overwrites, so row must copy what
    // it wants to keep.
    splitFields(line, fields);
    if (fields.size() < 7) continue;
    if (!row(fields)) break;
  }
}

AltSiteMap OrientationBias::readAltTable(const std::string& path, int limit) {
  AltSiteMap sites;
  for (const std::string& c : orientationTables().canonicalContexts) sites[c];
  int n = 0;
  forEachAltRow(path, [&](const std::vector<char*>& fields) {
    AltSite s;
    s.context.assign(fields[0], strnlen(fields[0], 3));
    s.refCount = static_cast<int32_t>(strtol(fields[1], nullptr, 10));
    s.altCount = static_cast<int32_t>(strtol(fields[2], nullptr, 10));
    s.refF1R2 = static_cast<int32_t>(strtol(fields[3], nullptr, 10));
    s.altF1R2 = static_cast<int32_t>(strtol(fields[4], nullptr, 10));
    s.depth = static_cast<int32_t>(strtol(fields[5], nullptr, 10));
    s.alt = fields[6][0];
    if (canonicalizeSite(s)) sites[s.context].push_back(s);
    else setApart.push_back(s);
    // A limit of 0 or less reads the whole table. Rows that were set apart count towards the limit
    // as well.
    return !(limit > 0 && ++n >= limit);
  });
  return sites;
}

void OrientationBias::foldRefHistograms() {
  const OrientationTables& t = orientationTables();
  for (const std::string& c : t.canonicalContexts) {
    // Three bases are never their own reverse complement, as the middle base would have to pair
    // with itself, so the partner is a different entry.
    auto partner = refSet.hists.find(reverseComplement(c));
    if (partner == refSet.hists.end()) continue;
    DepthHistogram& h = refSet.hists[c];
    if (h.counts.empty()) h = partner->second;
    else h.add(partner->second);
    refSet.hists.erase(partner);
  }
  refSet.keys = t.canonicalContexts;
}

void OrientationBias::foldAltHistograms() {
  const OrientationTables& t = orientationTables();
  for (const std::string& k : t.canonicalStateNames) {
    // In ACG_T_F1R2, position 4 is the alt base and position 7 the digit that tells the
    // orientations apart. Its partner is CGT_A_F2R1: seen from the other strand, the context and
    // base are complemented and the orientation swaps.
    const std::string partnerKey = reverseComplement(k.substr(0, 3)) + "_" + contextComplement(k[4]) +
                                   (k[7] == '1' ? "_F2R1" : "_F1R2");
    auto partner = altSet.hists.find(partnerKey);
    if (partner == altSet.hists.end()) continue;
    altSet.hists[k].add(partner->second);
    altSet.hists.erase(partner);
  }
  altSet.keys = t.canonicalStateNames;
}

// ---- partial statistics files ----------------------------------------------

bool OrientationBias::copyAltTable(const std::string& path, FILE* out) {
  // One row is 32 bytes: 8 for the context length, 3 for the context, 5 integers of 4 bytes and
  // the alt base. mergePartialFiles reads the same layout.
  uint8_t rec[8 + 3 + 20 + 1];
  bool written = true;
  forEachAltRow(path, [&](const std::vector<char*>& fields) {
    memset(rec, 0, sizeof rec);
    rec[0] = 3;  // uint64 little-endian context length
    strncpy(reinterpret_cast<char*>(rec + 8), fields[0], 3);
    int32_t v[5];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<int32_t>(strtol(fields[1 + i], nullptr, 10));
    v[4] = v[0] + v[1];
    for (int i = 0; i < 5; ++i) putLE32(rec + 11 + 4 * i, static_cast<uint32_t>(v[i]));
    rec[31] = static_cast<uint8_t>(fields[6][0]);
    if (fwrite(rec, 1, sizeof rec, out) != sizeof rec) written = false;
    return written;
  });
  return written;
}

// Writes maxDepth, the name's length and the name, both histogram sets, then the alt rows. The
// rows have no count in front; a reader takes them until the file ends. The alt table must be
// closed by now, since it is read back here.
void OrientationBias::writePartialFile() {
  TableOutput out;
  out.open(name, outputPath, "wb");
  uint8_t head[8];
  putLE32(head, static_cast<uint32_t>(maxDepth));
  putLE32(head + 4, static_cast<uint32_t>(tumorSample.size()));
  if (fwrite(head, 1, 8, out.f) != 8 || fwrite(tumorSample.data(), 1, tumorSample.size(), out.f) != tumorSample.size() ||
      !refSet.writeBinary(out.f) || !altSet.writeBinary(out.f) ||
      !copyAltTable(altOut ? altOut->path() : altTablePath, out.f)) {
    const int err = errno ? errno : EIO;
    throw RuntimeError(err_msg("Failed to write file %s: %s\n", outputPath.c_str(), strerror(err)));
  }
  out.close();
}

// Adds up the parts of a sharded run. The first part sets the sample, the depth bins and the alt
// table's header, and later parts must agree with it. Histograms are summed and alt rows appended,
// part by part in the order given.
void OrientationBias::mergePartialFiles(int count, char** paths) {
  mergeparts::refuseRepeated(name, std::vector<std::string>(paths, paths + count));
  const OrientationTables& t = orientationTables();
  for (int i = 0; i < count; ++i) {
    const char* path = paths[i];
    FILE* f = fopen(path, "rb");
    if (!f) throw InvalidArgument(err_msg("Failed to open file %s\n", path));
    std::unique_ptr<FILE, int (*)(FILE*)> guard(f, fclose);
    auto fail = [&]() { throw InvalidArgument(err_msg("Failed to load file %s\n", path)); };
    uint8_t head[8];
    if (fread(head, 1, 8, f) != 8) fail();
    const int32_t depth = static_cast<int32_t>(getLE32(head));
    const int32_t len = static_cast<int32_t>(getLE32(head + 4));
    // The length was cast to a signed value, so a huge one shows up as negative; both ends are
    // checked before it is used as a string size.
    if (len < 0 || len >= kMaxSampleName || depth < 1) fail();
    std::string sample(static_cast<size_t>(len), '\0');
    if (len > 0 && fread(sample.data(), 1, static_cast<size_t>(len), f) != static_cast<size_t>(len)) fail();
    // The two histogram blocks must be there before anything is allocated.
    struct stat st;
    // Each named histogram takes 4 bytes per depth bin, so 800 bytes at a depth of 200. The
    // product is formed in 64 bits because the depth comes from the file.
    const int64_t blocks = static_cast<int64_t>(t.referenceContexts.size() + t.contextStateNames.size()) * depth * 4;
    if (fstat(fileno(f), &st) != 0 || static_cast<int64_t>(st.st_size) < 8 + len + blocks) fail();
    if (i == 0) {
      tumorSample = sample;
      maxDepth = depth;
      binning = DepthBinning(1, maxDepth + 1, maxDepth);
      refSet = HistogramSet(t.referenceContexts, &binning);
      altSet = HistogramSet(t.contextStateNames, &binning);
      fprintf(altFile, "#<METADATA>SAMPLE=%s\n%s", tumorSample.c_str(), kAltHeader);
    } else if (sample != tumorSample) {
      throw InvalidArgument(name + ": parts " + paths[0] + " and " + path + " are of different samples (" +
                            tumorSample + " in " + paths[0] + ", " + sample + " in " + path + ")");
    } else if (depth != maxDepth) {
      throw InvalidArgument(name + ": parts " + paths[0] + " and " + path + " differ in their depth bins (" +
                            std::to_string(maxDepth) + " in " + paths[0] + ", " + std::to_string(depth) + " in " +
                            path + ")");
    }
    // Each part is read into sets of its own and added only after both were read in full.
    HistogramSet ref(t.referenceContexts, &binning), alt(t.contextStateNames, &binning);
    if (!ref.readBinary(f) || !alt.readBinary(f)) fail();
    for (const std::string& k : ref.keys) refSet.hists[k].add(ref.hists[k]);
    for (const std::string& k : alt.keys) altSet.hists[k].add(alt.hists[k]);
    for (;;) {
      uint8_t lenBytes[8];
      const size_t got = fread(lenBytes, 1, 8, f);
      // No byte at all is the regular end of the rows; a partly read length means a cut-off file.
      if (got == 0) break;
      if (got != 8) fail();
      uint64_t clen = 0;
      for (int b = 0; b < 8; ++b) clen |= static_cast<uint64_t>(lenBytes[b]) << (8 * b);
      // Bounds the read below: with at most 4 context bytes, clen + 21 is no more than the 25
      // bytes of body.
      if (clen > 4) break;
      uint8_t body[4 + 20 + 1];
      const size_t need = static_cast<size_t>(clen) + 21;
      if (fread(body, 1, need, f) != need) fail();
      char c3[3] = {'\0', '\0', '\0'};
      memcpy(c3, body, std::min<size_t>(3, static_cast<size_t>(clen)));
      const uint8_t* ints = body + clen;
      int32_t v[5];
      for (int k = 0; k < 5; ++k) v[k] = static_cast<int32_t>(getLE32(ints + 4 * k));
      // The fifth integer, the depth, is not passed on, since writeAltLine computes it from the
      // ref and alt counts.
      writeAltLine(c3, v[0], v[1], v[2], v[3], static_cast<char>(ints[20]));
    }
    // The guard lets go first, so that the file is closed once and the result of fclose can be
    // checked.
    guard.release();
    if (fclose(f) != 0) throw RuntimeError(err_msg("Failed to close file %s: %s\n", path, strerror(errno)));
  }
}
