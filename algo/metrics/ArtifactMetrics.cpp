// SequenceArtifactMetricsAlgo: per library, how often each reference base in
// each sequence context is read as itself and as each other base, split by
// the strand of the sequenced fragment (pre-adapter damage such as oxidation
// of G or deamination of C) and by the strand of the reference context
// (capture-bait bias). At the end the counts become error rates and Phred
// scores in six tables: pre-adapter detail and summary, bait-bias detail and
// summary, an error summary by substitution and an oxidation table.
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/saturate.h"
#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// The order matters: with A 0, C 1, G 2 and T 3 the complement of code c is 3 - c, which exec and
// writeTables both use.
const char kBases[4] = {'A', 'C', 'G', 'T'};
// The lowest rate a score is computed from. It keeps log10 away from zero and caps scores at 100.
constexpr double kRateFloor = 1e-10;

// Base code of a byte: A 0, C 1, G 2, T 3, anything else -1.
struct BaseCodes {
  // Signed, so that -1 can mark bytes that are no base. Lower-case letters are among them.
  int8_t code[256];
  BaseCodes() {
    memset(code, -1, sizeof code);
    for (int i = 0; i < 4; ++i) code[static_cast<uint8_t>(kBases[i])] = static_cast<int8_t>(i);
  }
};
const BaseCodes kCodes;

// The eight tallies of one (reference, alternative, context) record; rates
// and scores are derived from them only at the end.
struct ContextCounts {
  // The pro and con tallies split the bases by the strand of the sequenced fragment, fwd and rev
  // by whether the context was met on the forward reference strand or as its reverse complement.
  // Each counted base adds one to a pro or con field and one to a fwd or rev field.
  int64_t proRef = 0, proAlt = 0, conRef = 0, conAlt = 0, fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0;
  void add(const ContextCounts& o) {
    proRef += o.proRef;
    proAlt += o.proAlt;
    conRef += o.conRef;
    conAlt += o.conAlt;
    fwdRef += o.fwdRef;
    fwdAlt += o.fwdAlt;
    revRef += o.revRef;
    revAlt += o.revAlt;
  }
};

using CountTable = std::vector<ContextCounts>;

// Rates and scores of one record.
struct ContextStats {
  double preErrorRate = kRateFloor, preQscore = 100, fwdErrorRate = kRateFloor, revErrorRate = kRateFloor,
         baitErrorRate = kRateFloor, baitQscore = 100;
};

// A rate of 0.001 gives 30 and the floor gives 100. A rate of 1 gives negative zero, which
// scoreStream prints with its sign and scoreInt turns into 0.
double phred(double rate) { return std::round(-10.0 * std::log10(rate)); }

// Turns tallies into rates and scores. Real substitutions show up equally on both sides, so
// subtracting one side from the other leaves the artifact; a negative or tiny difference is lifted
// to the floor. It also serves sums of records, as in the summary rows.
ContextStats statistics(const ContextCounts& c) {
  ContextStats s;
  const int64_t n = c.proRef + c.proAlt + c.conRef + c.conAlt;
  // With 30 pro and 10 con alternatives among 2000 bases the rate is 20 / 2000 = 0.01, a score of
  // 20. An empty record takes the floor.
  s.preErrorRate = n > 0 ? static_cast<double>(c.proAlt - c.conAlt) / static_cast<double>(n) : kRateFloor;
  if (s.preErrorRate < kRateFloor) s.preErrorRate = kRateFloor;
  s.preQscore = phred(s.preErrorRate);
  // A strand without bases gets the floor rather than a division by zero.
  auto strandRate = [](int64_t ref, int64_t alt) {
    const double r = ref + alt > 0 ? static_cast<double>(alt) / static_cast<double>(ref + alt) : kRateFloor;
    return r < kRateFloor ? kRateFloor : r;
  };
  s.fwdErrorRate = strandRate(c.fwdRef, c.fwdAlt);
  s.revErrorRate = strandRate(c.revRef, c.revAlt);
  // A forward rate of 0.05 against a reverse rate of 0.01 leaves 0.04, which scores 14.
  s.baitErrorRate = s.fwdErrorRate - s.revErrorRate;
  if (s.baitErrorRate < kRateFloor) s.baitErrorRate = kRateFloor;
  s.baitQscore = phred(s.baitErrorRate);
  return s;
}

// Rates as printed: times 1e6 in single precision, rounded half away from
// zero, back and divided (printed "%.6f").
double printedRate(double rate) {
  // A rate of 0.0123456789 becomes 12345.679, rounds to 12346 and returns as 0.012346.
  // RowText::rate repeats the same single-precision rounding, so both ways of printing agree.
  const float scaled = std::round(static_cast<float>(rate * 1000000.0));
  return unsignedNan(static_cast<double>(scaled) / 1000000.0);
}

// One detail row built in place and written at once.
class RowText {
 public:
  // Appends and returns the row itself, so that a line reads as one chain of calls ending in
  // write.
  RowText& text(const char* s, size_t n) {
    line.append(s, n);
    return *this;
  }
  RowText& text(const std::string& s) { return text(s.data(), s.size()); }
  RowText& letter(char c) {
    line += c;
    return *this;
  }
  RowText& tab() { return letter('\t'); }
  // The longest 64-bit value takes 20 characters, so the buffer suffices. to_chars writes no
  // terminating zero, hence the explicit length.
  RowText& number(int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return text(buf, r.ptr - buf);
  }
  // A rate as "%.6f" prints its printedRate: the rounded millionths.
  RowText& rate(double value) {
    // The value must not be negative, or the digit arithmetic below would leave the range 0 to 9;
    // the floors in statistics ensure that. For 0.012346 the millionths are 12346: first 0 is
    // written, then .012346.
    const int64_t millionths = sat_cast<int64_t>(std::round(static_cast<float>(value * 1000000.0)));
    number(millionths / 1000000);
    char frac[7] = {'.'};
    int64_t rest = millionths % 1000000;
    // Fills the digits from the right, which keeps leading zeros: 12346 becomes 012346.
    for (int i = 6; i >= 1; --i, rest /= 10) frac[i] = static_cast<char>('0' + rest % 10);
    return text(frac, 7);
  }
  // Emptying the line afterwards lets the same object build the next row.
  void write(FILE* f) {
    line += '\n';
    fwrite(line.data(), 1, line.size(), f);
    line.clear();
  }

 private:
  std::string line;
};

long scoreInt(double score) { return static_cast<long>(sat_cast<int64_t>(score)); }

// A summary score in stream form (an integral value: no decimal point; a
// negative zero keeps its sign).
std::string scoreStream(double score) {
  std::ostringstream s;
  s << score;
  return s.str();
}

// All k-mers of length k over A, C, G, T, k-mer i being i in base 4.
std::vector<std::string> kmers(int k) {
  // Starting from one empty string makes k = 0 give a single empty k-mer, so a context size of 0
  // needs no special case. For k = 2, entry 6 is CG (1 * 4 + 2).
  std::vector<std::string> out{""};
  for (int i = 0; i < k; ++i) {
    std::vector<std::string> next;
    next.reserve(out.size() * 4);
    for (const std::string& s : out)
      for (char b : kBases) next.push_back(s + b);
    out.swap(next);
  }
  return out;
}

// A maxInsertSize of 0 means no upper bound. The constructor limits contextSize to 0 through 5.
struct Param {
  std::string dbsnp;
  int32_t minBaseQual = 20, minMapQual = 30, minInsertSize = 60, maxInsertSize = 600;
  bool includeUnpaired = false, includeDuplicates = false, includeNonPfReads = false, tandemReads = false;
  int32_t contextSize = 1;
};

// The constructor switches on the position of an entry here, so entries and case numbers must
// change together.
const OptionSet::Entry kArtifactOptions[] = {
    {"dbsnp", 1, 0, "Exclude regions around known polymorphisms"},
    {"min_base_qual", 1, 0, "Minimum base quality score for a base to be included\n(default: 20)"},
    {"min_map_qual", 1, 0, "Minimum mapping quality to include a read\n(default: 30)"},
    {"min_insert_size", 1, 0, "Minimum insert size to include a read (default: 60)"},
    {"max_insert_size", 1, 0, "Maximum insert size to include a read (default: 600)"},
    {"include_unpaired", 1, 0, "Include unpaired reads (default: false)"},
    {"include_duplicates", 1, 0, "Include duplicate reads (default: false)"},
    {"include_non_pf_reads", 1, 0, "Include non-PF reads (default: false)"},
    {"tandem_reads", 1, 0, "If mate pairs are being sequenced from the same strand\n(default: false)"},
    {"context_size", 1, 0, "Number of context bases to include on each side\n(default: 1)"},
    {nullptr, 0, 0, nullptr},
};

// Listed in the order of the enum below, which indexes both the open files and the streams in
// writeTables.
const char* const kSuffixes[6] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                  ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                  ".error_summary_metrics",      ".oxog_metrics"};
enum { kPreDetail, kPreSummary, kBaitDetail, kBaitSummary, kErrorSummary, kOxoG };

// Holds the options, the six output files and the run's totals. Engines fill tables of their own
// for a shard, done hands them over as a Result, merge adds them to libraries, and the algorithm's
// done writes all six tables from those totals.
class SequenceArtifactMetricsAlgo : public Algo {
 public:
  class Engine;
  class Result;

  SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv);
  void done() override;
  void merge(const Shard& shard, Algo::Result* result) override;
  Algo::Engine* newEngine(const AlgoContext& ctx) override;

  // Twelve ordered pairs of different bases times 16 to the power of contextSize flank
  // combinations: 192 records for a context size of 1. A record's index is (3 * reference code +
  // alternative slot) * H + flank index.
  size_t tableSize() const { return static_cast<size_t>(12) << (4 * param.contextSize); }

  std::string prefix;
  MetricFile outputs[6];
  Param param;
  std::unique_ptr<VCFCache> known;
  std::vector<CountTable> libraries;  // the run's totals, by library index
  std::string sampleAlias;
  std::vector<std::string> libraryNames;
  std::vector<int32_t> libraryOfGroup;  // read-group index -> library index

 private:
  void writeTables();
};

class SequenceArtifactMetricsAlgo::Result : public Algo::Result {
 public:
  std::vector<CountTable> tables;
  // Counts capacity instead of size, because that is the memory the tables hold on to.
  int64_t estimatedSize() const override {
    int64_t n = sizeof(*this);
    for (const CountTable& t : tables) n += static_cast<int64_t>(t.capacity() * sizeof(ContextCounts));
    return n;
  }
};

class SequenceArtifactMetricsAlgo::Engine : public Algo::Engine {
 public:
  // cs is declared ahead of H and so is initialised first, which H depends on. The engine refers
  // to the algorithm's param, so the algorithm must outlive it, but it gets its own copy of the
  // variant cache, which is positioned separately for each shard.
  Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo* algo)
      : Algo::Engine(ctx, algo), param(algo->param), cs(algo->param.contextSize), H(1 << (4 * cs)) {
    if (algo->known) known.reset(new VCFCache(*algo->known));
    tables.resize(algo->libraries.size());
  }

  void init() override {
    Algo::Engine::init();
    // A library's table is made at its first counted base of the shard, so
    // shards without its reads hold and hand over nothing.
    for (CountTable& t : tables) {
      t.clear();
      // clear alone would keep the memory of the previous shard. An empty table is also the sign
      // for exec to allocate a new one.
      t.shrink_to_fit();
    }
    if (known) known->setContig(ctx->shard.contig);
  }

  void exec(Locus start, Locus end) override;

  // Moves the tables out without copying. The vector is then brought back to one empty table per
  // library, since exec indexes it without checking its size.
  Algo::Result* done() override {
    auto* r = new Result;
    r->tables = std::move(tables);
    tables.clear();
    tables.resize(r->tables.size());
    return r;
  }

 private:
  const Param& param;
  const int cs;
  const int H;
  std::unique_ptr<VCFCache> known;
  std::vector<CountTable> tables;
  // Reference bases of the step with cs extra bases on either side.
  std::string ref;
  std::vector<uint8_t> excluded;  // per locus of the step: 1 at a known variant
  std::vector<const VCFCache::Event*> events;
  std::list<Read*> reads;
};

// Counts the bases of one step: marks known variants, loads the reference with its flanks, fetches
// the reads and walks their aligned blocks. Each accepted base is counted twice, once in the
// record of its own context and once in that of the reverse complement, with the strand roles
// exchanged.
void SequenceArtifactMetricsAlgo::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* dbCounter = ResourceProfiler::counter("fetch_db");
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* handleCounter = ResourceProfiler::counter("handleRead");
  auto* a = static_cast<SequenceArtifactMetricsAlgo*>(algo);
  // Set ahead of the early returns, so that a step without anything to count updates it too.
  regionStart = end;
  if (end <= start) return;
  excluded.assign(end - start, 0);
  if (known) {
    ResourceProfiler::Timer t(dbCounter);
    events.clear();
    known->advance(start, end);
    known->fetch(start, end, events);
    for (const VCFCache::Event* e : events) {
      // An event may begin before the step or end after it; clipping keeps p - start inside
      // excluded.
      const Locus from = std::max<Locus>(e->first(), start), to = std::min<Locus>(e->last(), end);
      for (Locus p = from; p < to; ++p) excluded[p - start] = 1;
    }
  }
  const Locus ucs = static_cast<Locus>(cs);
  // A position needs cs bases to its left, so counting begins no earlier than cs. This also keeps
  // ws - ucs from going below zero.
  const Locus ws = std::max(start, ucs);
  const char* contig = ctx->shard.contig;
  int n;
  {
    ResourceProfiler::Timer t(refCounter);
    ref.resize(end + ucs - (ws - ucs));
    n = ctx->reference->getSequence(contig, ws - ucs, end + ucs, ref.data());
  }
  if (n < 0) throw RuntimeError(std::string("cannot fetch ref in contig ") + contig);
  // Only positions with both flanks can be counted. For a step of 0 to 100 with cs = 1 the request
  // covers 0 to 101; if the contig ends at 100, n is 100 and 98 centres remain, so we becomes 99.
  if (n - 2 * cs < 1) return;
  const Locus we = ws + static_cast<Locus>(n - 2 * cs);
  reads.clear();
  {
    ResourceProfiler::Timer t(fetchCounter);
    // The mask joins the SAM bits for unmapped (0x4) and secondary (0x100) records.
    ctx->reads->fetch(ws, we, 0x104, reads);
  }
  ResourceProfiler::Timer t(handleCounter);
  const int8_t* code = kCodes.code;
  const char* buf = ref.data();
  for (const Read* r : reads) {
    const uint16_t flag = r->flag;
    if ((flag & 0x200) && !param.includeNonPfReads) continue;
    if ((flag & 0x400) && !param.includeDuplicates) continue;
    if (r->mapq < param.minMapQual) continue;
    // Unpaired reads normally carry an insert size of 0 and fail the minimum here. Asking for them
    // therefore turns off the insert size limits for paired reads as well.
    if (!param.includeUnpaired) {
      const int64_t isize = std::llabs(static_cast<int64_t>(r->isize));
      if ((param.maxInsertSize != 0 && isize > param.maxInsertSize) || isize < param.minInsertSize) continue;
    }
    // A read without a known read group cannot be assigned to a library and is skipped.
    if (!r->rg || r->rg->index < 0 || static_cast<size_t>(r->rg->index) >= a->libraryOfGroup.size()) continue;
    CountTable& table = tables[a->libraryOfGroup[r->rg->index]];
    if (table.empty()) table.assign(a->tableSize(), ContextCounts());
    const bool second = (flag & 0x1) && (flag & 0x80);
    const bool reverse = flag & 0x10;
    // Gives the strand of the fragment, not of the read. In an inward-facing pair the first read
    // is forward and the second reverse, and both yield true; in tandem libraries the mates share
    // a strand, so the read's own direction decides.
    const bool positive = param.tandemReads ? !reverse : second == reverse;
    // One of the two is 1 and the other 0, so the updates below can add both without branching.
    const int64_t pos = positive ? 1 : 0, neg = positive ? 0 : 1;
    const int len = r->getLength();
    if (len <= 0) continue;
    const uint8_t* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    Read::Alignment al;
    // Restricting the walk to ws up to we guarantees that each centre has its flanks in buf.
    r->beginAlignment(al, ws, we, Read::SNP);
    while (r->nextAlignment(al)) {
      for (Locus j = al.sloc; j < al.eloc; ++j) {
        const int64_t off = al.soff + static_cast<int64_t>(j - al.sloc);
        // Records whose CIGAR runs past their stored bases stop there.
        if (off < 0 || off >= len) break;
        if (quals[off] < param.minBaseQual) continue;
        const uint8_t base = bases[off];
        if (base == 'N') continue;
        if (excluded[j - start]) continue;
        // buf begins at ws - ucs, which is why position j lies at j - ws + ucs.
        const char* centre = buf + (j - ws + ucs);
        int x = 0, xr = 0;
        bool ok = true;
        // Checked before the indices are built, as a code of -1 would lead to the wrong record.
        for (int i = -cs; i <= cs && ok; ++i) {
          if (code[static_cast<uint8_t>(centre[i])] < 0) ok = false;
        }
        if (!ok) continue;
        for (int i = -cs; i <= cs; ++i) {
          if (i == 0) continue;
          // Reads the flanks as base-4 digits, x from left to right and xr as the complement from
          // right to left. For ACG the flanks A and G give x = 2; the reverse complement CGT has C
          // and T, so xr = 1 * 4 + 3 = 7.
          x = x * 4 + code[static_cast<uint8_t>(centre[i])];
          xr = xr * 4 + 3 - code[static_cast<uint8_t>(centre[-i])];
        }
        const int rc = code[static_cast<uint8_t>(centre[0])];
        const int rr = 3 - rc;
        if (base == static_cast<uint8_t>(centre[0])) {
          // A matching base is evidence against all three substitutions, so each of the three
          // records of this reference base gets it as a reference count.
          for (int k = 0; k < 3; ++k) {
            ContextCounts& f = table[static_cast<size_t>(3 * rc + k) * H + x];
            f.proRef += pos;
            f.conRef += neg;
            f.fwdRef += 1;
            // Seen from the other strand the same fragment has the opposite orientation, so pos
            // and neg change places and the count goes to rev.
            ContextCounts& v = table[static_cast<size_t>(3 * rr + k) * H + xr];
            v.proRef += neg;
            v.conRef += pos;
            v.revRef += 1;
          }
        } else {
          const int b = code[base];
          // Bytes without a base code, such as ambiguity letters, are not counted at all.
          if (b < 0) continue;
          // The alternatives are numbered without the reference base: for G (2), A is slot 0, C
          // slot 1 and T slot 2. G>T thus uses row 3 * 2 + 2 = 8.
          const int k = b < rc ? b : b - 1;
          ContextCounts& f = table[static_cast<size_t>(3 * rc + k) * H + x];
          f.proAlt += pos;
          f.conAlt += neg;
          f.fwdAlt += 1;
          // The complement of G>T is C>A: rr is 1, br is 0, kr is 0, hence row 3. Complementary
          // rows always add up to 11.
          const int br = 3 - b;
          const int kr = br < rr ? br : br - 1;
          ContextCounts& v = table[static_cast<size_t>(3 * rr + kr) * H + xr];
          v.proAlt += neg;
          v.conAlt += pos;
          v.revAlt += 1;
        }
      }
    }
  }
}

// Parses and checks the options, opens the files and assigns read groups to libraries. The totals
// are sized last, because they need both the context size and the number of libraries.
SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argv[0]) {
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kArtifactOptions);
  // A help request leaves the outputs unopened, which done recognises.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", " artifact_metrics"))) return;
  const std::string line = metricCommandLine(ctx.commandLine, argc, argv, false);
  int index = 0;
  int c;
  // index is captured by reference, so the message names the option being parsed. Only the exact
  // words true and false are accepted.
  auto trueFalse = [&](const char* value) {
    if (value && strcmp(value, "true") == 0) return true;
    if (value && strcmp(value, "false") == 0) return false;
    throw InvalidArgument(name + ": set true or false for argument " + kArtifactOptions[index].name);
  };
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": invalid option " + static_cast<char>(c));
    switch (index) {
      case 0:
        param.dbsnp = optarg ? optarg : "";
        // Contig compatibility is checked before the cache is opened.
        if (!checkVcfAgainstReference(ctx.reference, param.dbsnp.c_str(), true))
          throw InvalidArgument(name + ": Contigs in vcf " + param.dbsnp + " are not compatible with reference");
        known.reset(new VCFCache(param.dbsnp.c_str(), GenomeIndex::Param()));
        break;
      case 1: param.minBaseQual = optionInt(name, "min_base_qual", optarg, 0, 255); break;
      case 2: param.minMapQual = optionInt(name, "min_map_qual", optarg, 0, 255); break;
      case 3: param.minInsertSize = optionInt(name, "min_insert_size", optarg, 0, INT_MAX); break;
      case 4: param.maxInsertSize = optionInt(name, "max_insert_size", optarg, 0, INT_MAX); break;
      case 5: param.includeUnpaired = trueFalse(optarg); break;
      case 6: param.includeDuplicates = trueFalse(optarg); break;
      case 7: param.includeNonPfReads = trueFalse(optarg); break;
      case 8: param.tandemReads = trueFalse(optarg); break;
      default: param.contextSize = optionInt(name, "context_size", optarg); break;
    }
  }
  if (optind >= argc) throw InvalidArgument(name + ": missing output file");
  if (argc - optind > 1) throw InvalidArgument(name + ": extra argument after output");
  if (!ctx.reference && ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  if (param.contextSize < 0) throw InvalidArgument(name + ": context_size should be a positive number");
  // Each further base multiplies the table by 16. A size of 5 already means 12 * 2^20 records of
  // 64 bytes, about 805 MB for each library.
  if (param.contextSize > 5) throw InvalidArgument(name + ": context_size above 5 is not supported");
  prefix = argv[optind];
  // Every file is attempted; the first failure names the prefix.
  int failure = 0;
  for (int i = 0; i < 6; ++i) {
    const int err = outputs[i].tryOpen(prefix + kSuffixes[i]);
    if (err && !failure) failure = err;
  }
  if (failure) throw InvalidArgument("cannot open file " + prefix + ", " + strerror(failure));
  for (MetricFile& f : outputs) {
    // Puts the command line at the top of all six files, ahead of the column titles.
    fputs(line.c_str(), f.stream());
    fputc('\n', f.stream());
  }
  std::unordered_map<std::string, int32_t> libraryIndex;
  std::unordered_map<std::string, bool> seenSamples;
  const ReadFileHeader* header = ctx.reads->getHeader();
  // Without a header there are no libraries: exec skips every read and the files hold just their
  // titles.
  if (header) {
    libraryOfGroup.resize(header->readGroups.size(), 0);
    for (const ReadGroup& rg : header->readGroups) {
      const std::string lib = rg.library ? rg.library : "UnknownLibrary";
      // Libraries are numbered in order of first appearance: groups of libraries A, B and A map to
      // 0, 1 and 0. Groups without a library share one default name.
      auto [it, fresh] = libraryIndex.emplace(lib, static_cast<int32_t>(libraryNames.size()));
      if (fresh) libraryNames.push_back(lib);
      libraryOfGroup[rg.index] = it->second;
      const std::string sample = rg.sample ? rg.sample : "UnknownSample";
      // Each sample name enters the alias once, in header order, separated by commas.
      if (seenSamples.emplace(sample, true).second) {
        if (!sampleAlias.empty()) sampleAlias += ',';
        sampleAlias += sample;
      }
    }
  }
  libraries.assign(libraryNames.size(), CountTable(tableSize()));
}

Algo::Engine* SequenceArtifactMetricsAlgo::newEngine(const AlgoContext& engineCtx) {
  return new Engine(engineCtx, this);
}

// Takes ownership of the result and frees it on every path. Addition makes the order of shards
// irrelevant, but nothing locks libraries here, so calls must not overlap.
void SequenceArtifactMetricsAlgo::merge(const Shard&, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  for (size_t l = 0; l < libraries.size() && l < r->tables.size(); ++l) {
    CountTable& mine = libraries[l];
    const CountTable& theirs = r->tables[l];
    // An empty table: the shard counted nothing of the library.
    if (theirs.size() != mine.size()) continue;
    for (size_t i = 0; i < mine.size(); ++i) mine[i].add(theirs[i]);
  }
}

// One oxidation row, filled from two records of the same site: the totals and the G rate come from
// G>T, the split by reference base and the C rate from C>A.
struct OxoGCounts {
  int64_t totalSites = 0, totalBases = 0, refNonOxo = 0, refOxo = 0, refTotal = 0, altNonOxo = 0, altOxo = 0,
          cRefRef = 0, gRefRef = 0, cRefAlt = 0, gRefAlt = 0;
  double oxoRate = 0, oxoQ = 0, cRefRate = 0, cRefQ = 0, gRefRate = 0, gRefQ = 0;
};

// One summary row, used once for the pre-adapter side and once for the bait side.
struct SideSummary {
  double total = 0;
  std::string worst, worstPre, worstPost;
  double worstScore = 0, worstPreScore = 0, worstPostScore = 0;
  const char* artifact = "NA";
};

// Goes through each library's twelve substitutions and writes a detail row for every context as it
// passes, while gathering the sums for the summaries. The oxidation rows come after that loop,
// because each draws on two substitutions.
void SequenceArtifactMetricsAlgo::writeTables() {
  const int cs = param.contextSize;
  // H is K squared: for a flank index x, x / K is the left k-mer and x % K the right one.
  const size_t H = static_cast<size_t>(1) << (4 * cs), K = static_cast<size_t>(1) << (2 * cs);
  const std::vector<std::string> kmer = kmers(cs);
  // The number of each k-mer's reverse complement.
  std::vector<size_t> rcKmer(K);
  for (size_t v = 0; v < K; ++v) {
    size_t r = 0, u = v;
    // Takes the last digit first and complements it. With cs = 2, AC is 1: digit C gives 2, then A
    // gives 3, so the result is 2 * 4 + 3 = 11, which is GT.
    for (int i = 0; i < cs; ++i, u /= 4) r = r * 4 + (3 - u % 4);
    rcKmer[v] = r;
  }
  // Stands for the flank that a one-sided summary context leaves open.
  const std::string ns(cs, 'N');
  FILE* out[6];
  for (int i = 0; i < 6; ++i) out[i] = outputs[i].stream();
  fputs("SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
        "CON_ALT_BASES\tERROR_RATE\tQSCORE\n",
        out[kPreDetail]);
  fputs("SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
        "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE\n",
        out[kBaitDetail]);
  for (int f : {kPreSummary, kBaitSummary})
    fputs("SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
          "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\n",
          out[f]);
  fputs("REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\n", out[kErrorSummary]);
  fputs("SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
        "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\t"
        "G_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\t"
        "G_REF_OXO_ERROR_RATE\tG_REF_OXO_Q\n",
        out[kOxoG]);
  const char* alias = sampleAlias.c_str();
  std::vector<ContextCounts> pre(K), post(K);
  std::string context(2 * cs + 1, 'A');
  RowText row;
  for (size_t l = 0; l < libraries.size(); ++l) {
    const CountTable& table = libraries[l];
    const char* lib = libraryNames[l].c_str();
    // The oxidation rows by the flank index of their C-centred context: the
    // byte order of the context strings.
    std::vector<OxoGCounts> oxo(H);
    int64_t subRef[12], subAlt[12];
    for (int g = 0; g < 12; ++g) {
      const int r = g / 3, k = g % 3;
      // Undoes the numbering from exec by skipping the reference base: g = 8 gives r = 2 and k =
      // 2, hence alt = 3, which is G>T.
      const int alt = k < r ? k : k + 1;
      const char R = kBases[r], A = kBases[alt];
      ContextCounts sums;
      // Both arrays are reused across substitutions and must start from zero each time.
      for (auto& v : pre) v = ContextCounts();
      for (auto& v : post) v = ContextCounts();
      size_t worstPre = 0, worstBait = 0;
      double worstPreScore = 0, worstBaitScore = 0;
      context[cs] = R;
      for (size_t x = 0; x < H; ++x) {
        const ContextCounts& c = table[g * H + x];
        const ContextStats s = statistics(c);
        memcpy(&context[0], kmer[x / K].data(), cs);
        memcpy(&context[cs + 1], kmer[x % K].data(), cs);
        sums.add(c);
        // Pools counts by left and by right flank, so their scores later come from summed tallies
        // and not from averaged rates.
        pre[x / K].add(c);
        post[x % K].add(c);
        // The first context seeds the minimum. The strict comparison then keeps the earliest of
        // equal scores, the alphabetically first context.
        if (x == 0 || s.preQscore < worstPreScore) {
          worstPre = x;
          worstPreScore = s.preQscore;
        }
        if (x == 0 || s.baitQscore < worstBaitScore) {
          worstBait = x;
          worstBaitScore = s.baitQscore;
        }
        const char letters[] = {'\t', R, '\t', A, '\t'};
        // letters has no terminating zero, so its length is passed along.
        row.text(sampleAlias).tab().text(libraryNames[l]).text(letters, 5).text(context).tab();
        row.number(c.proRef).tab().number(c.proAlt).tab().number(c.conRef).tab().number(c.conAlt).tab();
        row.rate(s.preErrorRate).tab().number(scoreInt(s.preQscore)).write(out[kPreDetail]);
        row.text(sampleAlias).tab().text(libraryNames[l]).text(letters, 5).text(context).tab();
        row.number(c.fwdRef).tab().number(c.fwdAlt).tab().number(c.revRef).tab().number(c.revAlt).tab();
        row.rate(s.fwdErrorRate).tab().rate(s.revErrorRate).tab().rate(s.baitErrorRate).tab();
        row.number(scoreInt(s.baitQscore)).write(out[kBaitDetail]);
        if (r == 2 && alt == 3) {
          // Files G>T under its C-centred reverse complement. With cs = 1, AGC has x = 1; swapping
          // and complementing the flanks gives 2 * 4 + 3 = 11, the index of GCT, where the C>A
          // branch stores its half.
          OxoGCounts& o = oxo[rcKmer[x % K] * K + rcKmer[x / K]];
          o.totalBases = c.proRef + c.proAlt + c.conRef + c.conAlt;
          o.refTotal = c.proRef + c.conRef;
          o.refNonOxo = c.conRef;
          o.refOxo = c.proRef;
          o.altNonOxo = c.conAlt;
          o.altOxo = c.proAlt;
          o.oxoRate = s.preErrorRate;
          o.oxoQ = s.preQscore;
          o.gRefRate = s.baitErrorRate;
          o.gRefQ = s.baitQscore;
        } else if (r == 1 && alt == 0) {
          OxoGCounts& o = oxo[x];
          o.cRefRef = c.fwdRef;
          // The rev tallies of a C context are bases where the forward reference shows G, which is
          // why they fill the G columns.
          o.gRefRef = c.revRef;
          o.cRefAlt = c.fwdAlt;
          o.gRefAlt = c.revAlt;
          o.cRefRate = s.baitErrorRate;
          o.cRefQ = s.baitQscore;
        }
      }
      const ContextStats total = statistics(sums);
      const std::string refLetter(1, R);
      SideSummary side[2];
      side[0].total = total.preQscore;
      side[1].total = total.baitQscore;
      side[0].worst = kmer[worstPre / K] + refLetter + kmer[worstPre % K];
      side[0].worstScore = worstPreScore;
      side[1].worst = kmer[worstBait / K] + refLetter + kmer[worstBait % K];
      side[1].worstScore = worstBaitScore;
      // Finds the worst left and the worst right flank separately, for the pre-adapter score first
      // and the bait score second.
      for (int sd = 0; sd < 2; ++sd) {
        size_t wp = 0, wq = 0;
        double sp = 0, sq = 0;
        for (size_t i = 0; i < K; ++i) {
          const ContextStats a = statistics(pre[i]), b = statistics(post[i]);
          const double va = sd == 0 ? a.preQscore : a.baitQscore, vb = sd == 0 ? b.preQscore : b.baitQscore;
          if (i == 0 || va < sp) {
            wp = i;
            sp = va;
          }
          if (i == 0 || vb < sq) {
            wq = i;
            sq = vb;
          }
        }
        // For a worst left flank A and reference G this gives AGN; a worst right flank C gives
        // NGC.
        side[sd].worstPre = kmer[wp] + refLetter + ns;
        side[sd].worstPreScore = sp;
        side[sd].worstPost = ns + refLetter + kmer[wq];
        side[sd].worstPostScore = sq;
      }
      side[0].artifact = r == 2 && alt == 3 ? "OxoG" : r == 1 && alt == 3 ? "Deamination" : "NA";
      side[1].artifact = r == 2 && alt == 3 ? "Gref" : r == 1 && alt == 0 ? "Cref" : "NA";
      for (int sd = 0; sd < 2; ++sd) {
        const SideSummary& m = side[sd];
        fprintf(out[sd == 0 ? kPreSummary : kBaitSummary], "%s\t%s\t%c\t%c\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", alias,
                lib, R, A, scoreStream(m.total).c_str(), m.worst.c_str(), scoreStream(m.worstScore).c_str(),
                m.worstPre.c_str(), scoreStream(m.worstPreScore).c_str(), m.worstPost.c_str(),
                scoreStream(m.worstPostScore).c_str(), m.artifact);
      }
      subRef[g] = sums.proRef + sums.conRef;
      subAlt[g] = sums.proAlt + sums.conAlt;
    }
    for (int i = 0; i < 6; ++i) {
      const int r = i / 3, k = i % 3;
      const int alt = k < r ? k : k + 1;
      // Folds each substitution together with its complement, whose row is 11 - i: row 1 (A>G)
      // joins row 10 (T>C). Six rows with reference A or C are left.
      const int64_t refCount = subRef[i] + subRef[11 - i], altCount = subAlt[i] + subAlt[11 - i];
      const double rate = refCount + altCount != 0
                              ? static_cast<double>(altCount) / static_cast<double>(refCount + altCount)
                              : 0.0;
      fprintf(out[kErrorSummary], "%c\t%c\t%c>%c\t%ld\t%ld\t%.6f\n", kBases[r], kBases[alt], kBases[r], kBases[alt],
              static_cast<long>(refCount), static_cast<long>(altCount), printedRate(rate));
    }
    for (size_t x = 0; x < H; ++x) {
      const OxoGCounts& o = oxo[x];
      // The key is always C-centred, matching the index under which both branches above stored
      // their values.
      const std::string key = kmer[x / K] + "C" + kmer[x % K];
      fprintf(out[kOxoG],
              "%s\t%s\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%.6f\t%ld\t%ld\t%ld\t%ld\t%ld\t%.6f\t%ld\t%.6f\t%ld\n", alias,
              lib, key.c_str(), static_cast<long>(o.totalSites), static_cast<long>(o.totalBases),
              static_cast<long>(o.refNonOxo), static_cast<long>(o.refOxo), static_cast<long>(o.refTotal),
              static_cast<long>(o.altNonOxo), static_cast<long>(o.altOxo), printedRate(o.oxoRate), scoreInt(o.oxoQ),
              static_cast<long>(o.cRefRef), static_cast<long>(o.gRefRef), static_cast<long>(o.cRefAlt),
              static_cast<long>(o.gRefAlt), printedRate(o.cRefRate), scoreInt(o.cRefQ), printedRate(o.gRefRate),
              scoreInt(o.gRefQ));
    }
  }
}

// Returns at once after a help request, when no file was opened. Otherwise the tables are written
// before the files are closed and the totals released.
void SequenceArtifactMetricsAlgo::done() {
  if (!outputs[0].isOpen()) return;
  writeTables();
  for (MetricFile& f : outputs) f.close(name, prefix);
  libraries.clear();
}

TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> artifactBuilder("SequenceArtifactMetricsAlgo",
                                                                 "SequenceArtifactMetricsAlgo");

}  // namespace
