/*
 * Measures sequencing depth at reference loci and writes it as per-locus rows plus summary tables
 * for samples, intervals and genes. An Engine handles one shard: exec counts the reads of a step,
 * finishLoci turns the counts into rows and histograms, and done packs both into a Result.
 * CoverageMetrics::merge appends the rows to the locus file and adds the histograms to the
 * interval in progress, which it closes when a Result for another interval arrives. Results of one
 * interval must therefore come one after another. CoverageMetrics::done closes the last interval
 * and writes the tables. The constructor sets up histogram, keys and partitions, which statistics
 * refer to by pointer, so they must stay in place and unchanged afterwards.
 */
#include "algo/metrics/CoverageMetrics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <charconv>
#include <functional>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"

namespace {

constexpr uint32_t kFixedMask = 0x00320204;
// The position in this array is the bit number in a partition mask: sample is 1, readgroup 2,
// library 4, platform 8, center 16. kCodes, PartitionKey::idx and the fields array in the
// constructor use the same order, so all four must change together.
const char* const kWords[5] = {"sample", "readgroup", "library", "platform", "center"};
const char* const kCodes[5] = {"sm", "rg", "lb", "pl", "cn"};

// Code of a base letter: A C G T N D as 0..5, anything else N.
struct BaseCodes {
  // Filled at compile time. Both cases of a letter get the same code, since adding 32 to an ASCII
  // capital gives its lower case; every byte starts as 4, the code of N. countBase adds 1 to the
  // code to find its counter.
  uint8_t code[256];
  constexpr BaseCodes() : code() {
    for (int i = 0; i < 256; ++i) code[i] = 4;
    const char* letters = "ACGTND";
    for (int k = 0; k < 6; ++k) {
      code[static_cast<uint8_t>(letters[k])] = static_cast<uint8_t>(k);
      code[static_cast<uint8_t>(letters[k] + 32)] = static_cast<uint8_t>(k);
    }
  }
};
constexpr BaseCodes kBaseCodes;

// Tests reference bases. Unlike the code table it rejects N, and also the zero byte that exec
// fills the reference buffer with.
bool acgt(uint8_t b) {
  switch (b) {
    case 'A': case 'C': case 'G': case 'T': case 'a': case 'c': case 'g': case 't':
      return true;
    default:
      return false;
  }
}

// An entry's position here is the index that the switch in the constructor tests, so inserting or
// moving an entry means renumbering the cases.
const OptionSet::Entry kOptions[] = {
    {"min_map_qual", 1, 0, "Minimum mapping quality (default: -1)"},
    {"max_map_qual", 1, 0, "Maximum mapping quality (default: 2147483647)"},
    {"min_base_qual", 1, 0, "Minimum base quality (default: -1)"},
    {"max_base_qual", 1, 0, "Maximum base quality (default: 127)"},
    {"count_type", 1, 0, "Count type for overlapping reads (default: 0)"},
    {"gene_list", 1, 0, "Gene list file"},
    {"overlapping_transcript_count_multiple", 0, 0, nullptr},
    {"print_base_counts", 0, 0, "Print base counts to per-locus output"},
    {"omit_base_output", 0, 0, "Skip output at each base"},
    {"omit_locus_stat", 0, 0, "Skip statistics per locus"},
    {"omit_interval_stat", 0, 0, "Skip statistics per interval"},
    {"omit_sample_stat", 0, 0, "Skip statistics per sample"},
    {"include_ref_N", 0, 0, "Include sites with reference set to N"},
    {"ignore_del_sites", 0, 0, "Ignore sites in deletions"},
    {"include_del", 0, 0, "Include deletions. Also add deletion counts"},
    {"partition", 1, 0,
     "Partition: readgroup or comma separated combination of\nsample, platform, library, center (default: sample)"},
    {"cov_thresh", 1, 0, "Percent coverage threshold in statistics"},
    {"histogram_low", 1, 0, "Histogram lowest depth (default: 1)"},
    {"histogram_high", 1, 0, "Histogram highest depth (default: 500)"},
    {"histogram_bin_count", 1, 0, "Histogram bin count for depth (default: 499)"},
    {"histogram_scale", 1, 0, "Histogram bin value scale: log or linear (default: log)"},
    {"read_flag_mask", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats through a fixed buffer, so one call adds at most 255 characters. vsnprintf returns the
// length the full text would have had, hence the min before appending.
void appendf(std::string& out, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Decimal integer without printf at w (room for 20 characters): the
// per-locus rows are the hot path.
char* putInt(char* w, int64_t v) {
  // Single digits skip the conversion call. The result is the position after the last character
  // and no terminating zero is written, so the caller carries on from there. Twenty characters
  // hold any 64-bit value, including the sign of the smallest one.
  if (v >= 0 && v < 10) {
    *w = static_cast<char>('0' + v);
    return w + 1;
  }
  return std::to_chars(w, w + 20, v).ptr;
}

// Flush size of the per-locus row buffer.
constexpr size_t kRowFlush = size_t{1} << 20;

// Sum of counts[i..] per bin.
std::vector<int64_t> suffixSums(const std::vector<int64_t>& counts) {
  // Turns counts per bin into counts at or above each bin's lower bound: {5, 3, 2} becomes {10, 5,
  // 2}. The loop tests i before decrementing it, so an empty input does not wrap the unsigned
  // index.
  std::vector<int64_t> out(counts.size());
  int64_t run = 0;
  for (size_t i = counts.size(); i-- > 0;) out[i] = (run += counts[i]);
  return out;
}

void addCounts(std::vector<int64_t>& to, const std::vector<int64_t>& from) {
  // The target grows to the longer vector, so adding into an empty vector copies the counts.
  if (to.size() < from.size()) to.resize(from.size(), 0);
  for (size_t i = 0; i < from.size(); ++i) to[i] += from[i];
}

void addRanked(std::vector<RankedStats>& to, const std::vector<RankedStats>& from) {
  if (to.size() < from.size()) to.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    // An entry without counts has no histogram pointer worth keeping either, so it is copied
    // whole; otherwise only the numbers are added and the existing pointer stays.
    if (to[i].counts.empty()) {
      to[i] = from[i];
    } else {
      addCounts(to[i].counts, from[i].counts);
      to[i].count += from[i].count;
    }
  }
}

// A fresh ranked vector of n entries over the histogram.
std::vector<RankedStats> rankedOf(size_t n, const DepthHistogram* h) {
  // The histogram is referenced, not owned, and its bounds must already be built because they give
  // the length of each counts vector.
  std::vector<RankedStats> v(n);
  for (RankedStats& r : v) {
    r.counts.assign(h->bounds.size(), 0);
    r.histogram = h;
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------- statistics

bool GroupKey::operator<(const GroupKey& o) const {
  // Compares only the dimensions in this key's mask, so read groups that differ elsewhere are
  // equal and fall into one group of a map. Keys in one map must share a mask, as the other key's
  // mask is not looked at. A missing key compares as -1 and sorts before real indices.
  for (int t = 0; t < 5; ++t) {
    if (!(mask & (1 << t))) continue;
    const int32_t a = key ? key->idx[t] : -1, b = o.key ? o.key->idx[t] : -1;
    if (a != b) return a < b;
  }
  return false;
}

// Fills bounds with the lower edge of each bin, starting at 0, and then the table from depth to
// bin. The scale is logarithmic for 1 and linear otherwise. Both branches may adjust the settings
// themselves: low in the first, binCount in the second.
void DepthHistogram::build() {
  bounds.clear();
  if (scale == 1) {
    bounds.push_back(0);
    if (low == 0) low = 1;
    bounds.push_back(low);
    // Spreads the exponents evenly so that the offsets from low grow from 1 towards high - low.
    const double s = std::log10(static_cast<double>(high - low)) / binCount;
    for (int j = 1; j <= binCount - 1; ++j) {
      int32_t v = low + static_cast<int32_t>(std::pow(10.0, (j - 1) * s));
      // At small offsets neighbouring powers truncate to the same integer, so each bound is pushed
      // at least one past the previous one. With low 1, high 500 and 499 bins this floor decides
      // every step and the bounds are simply 0, 1, 2 and so on to 500.
      if (v < bounds.back() + 1) v = bounds.back() + 1;
      bounds.push_back(v);
    }
    bounds.push_back(high);
  } else {
    double step = static_cast<double>(high - low) / binCount;
    bool any = true;
    // Bins narrower than one depth cannot be told apart, so the count shrinks to the range: low 0,
    // high 10 and 20 bins give a step of 0.5, which becomes 10 bins of width 1.
    if (step < 1) {
      binCount = high - low;
      if (binCount < 0) any = false;
      step = 1;
    }
    if (any)
      for (int j = 0; j <= binCount; ++j) bounds.push_back(low + static_cast<int32_t>(std::nearbyint(j * step)));
    // Depths below low need a bin of their own. For low 10, high 20 and 4 bins the step is 2.5 and
    // the bounds become 0, 10, 12, 15, 18, 20, with halves rounded to even in the default rounding
    // mode.
    if (low > 0) bounds.insert(bounds.begin(), 0);
  }
  // One entry per depth from 0 to the last bound. Bounds 0, 10, 12 give 13 entries: depths 0 to 9
  // map to bin 0, 10 and 11 to bin 1, and 12 to bin 2, the open-ended last bin. Entries are 16
  // bits wide, which is why the constructor limits the number of bounds.
  table.clear();
  const size_t n = bounds.size();
  for (size_t j = 1; j < n; ++j)
    for (int64_t d = bounds[j - 1]; d < bounds[j]; ++d) table.push_back(static_cast<uint16_t>(j - 1));
  if (n > 0) table.push_back(static_cast<uint16_t>(n - 1));
}

// Adds another set into this one, creating masks and groups that are not here yet. The other set
// is left untouched, so one interval can be added to the run and to several genes.
void DepthStats::add(const DepthStats& other) {
  loci += other.loci;
  total += other.total;
  for (const auto& [mask, groupsOf] : other.groups) {
    auto& mine = groups[mask];
    for (const auto& [key, g] : groupsOf) {
      GroupStats& m = mine[key];
      // A group without counts is new or is a placeholder made by the constructor for a gene. It
      // takes over counts, loci and the histogram pointer; the total is added below for both
      // cases.
      if (m.counts.empty()) {
        m.counts = g.counts;
        m.loci = g.loci;
        m.histogram = g.histogram;
      } else {
        addCounts(m.counts, g.counts);
        m.loci += g.loci;
      }
      m.total += g.total;
    }
  }
  for (const auto& [mask, v] : other.ranked) addRanked(ranked[mask], v);
}

// Walks the bins until their running count reaches q of the loci and reports the lower bound of
// the bin after that one. With bounds 0, 10, 20, counts {2, 5, 3} and 10 loci, q 0.5 needs 5: bin
// 1 brings the sum to 7, so the answer is 20. For q 0.75 the last bin is reached and the answer is
// >20.
std::string granularQuantile(const GroupStats& g, double q) {
  // Placeholder groups that received no coverage have no histogram and get this fixed text.
  if (!g.histogram) return "1";
  size_t i = 1;
  double c = 0;
  for (size_t k = 0; q * static_cast<double>(g.loci) > c && k < g.counts.size(); ++k) {
    i = k + 1;
    c += static_cast<double>(g.counts[k]);
  }
  char buf[32];
  if (i < g.counts.size())
    snprintf(buf, sizeof buf, "%d", g.histogram->bound(i));
  else
    snprintf(buf, sizeof buf, ">%d", g.histogram->high);
  return buf;
}

// Counts whole bins from the one that holds the threshold. With bounds 0, 10, 20 and counts {2, 5,
// 3}, a threshold of 15 lies in bin 1, so 8 of 10 loci count and the result is 80. Precision near
// a threshold thus depends on the bin width.
double percentAbove(const GroupStats& g, int32_t threshold) {
  if (g.loci == 0 || !g.histogram) return 1e-12;
  const size_t u = static_cast<size_t>(g.histogram->bin(threshold));
  int64_t sum = 0;
  for (size_t k = u; k < g.counts.size(); ++k) sum += g.counts[k];
  // The small addend decides ties when the value is printed: an exact 0.25 shown with one decimal
  // would round to even and give 0.2, while with the addend it gives 0.3. The means in the tables
  // use the same addend.
  return 100.0 * static_cast<double>(sum) / static_cast<double>(g.loci) + 1e-12;
}

// Returns the lower bound of the bin in which the running count reaches half the loci, not of the
// bin after it as granularQuantile does. For bounds 0, 10, 20 and counts {2, 5, 3} this gives 10
// where the granular median is 20.
double medianLowerBound(const GroupStats& g) {
  const double half = static_cast<double>(g.loci) * 0.5;
  size_t k = 0;
  if (half > 0) {
    double c = 0;
    for (k = 0; k < g.counts.size(); ++k) {
      c += static_cast<double>(g.counts[k]);
      if (c >= half) break;
    }
  }
  return g.histogram ? g.histogram->bound(k) : 0;
}

// ---------------------------------------------------------------- gene lists

int parseIntList(const std::string& text, std::vector<int32_t>& out) {
  // Each comma ends an entry, so text that ends in a comma yields one more entry from the empty
  // remainder: "100,300," gives three. Empty text gives one entry. Callers that know the real
  // count must trim the list.
  out.clear();
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    out.push_back(lenientInt(text.substr(from, comma == std::string::npos ? std::string::npos : comma - from).c_str()));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return static_cast<int>(out.size());
}

// Reads a tab-separated transcript table into the list. Each failure prints a message and returns
// false, which can leave transcripts already added and byIndex not built, so the list is usable
// only after true.
bool loadRefSeqTranscripts(RefSeqGeneList& list, const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
    return false;
  }
  static const char* const kStats[4] = {"none", "unk", "incmpl", "cmpl"};
  // The number returned is the position in kStats. The filter further down relies on that order,
  // where 2 and above mean incmpl or cmpl.
  auto statOf = [](const std::string& w) {
    for (int k = 0; k < 4; ++k)
      if (w == kStats[k]) return k;
    return -1;
  };
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t len;
  bool ok = true;
  // getline allocates and enlarges buf, which is reused for each line and released once after the
  // loop. Errors inside the loop use break rather than return so that the buffer and the file are
  // still released.
  while ((len = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(len));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    std::vector<std::string> col;
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      col.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // Only lines starting with # are passed over. An empty line splits into one empty column and
    // so fails here too.
    if (col.size() < 16) {
      fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", path.c_str());
      ok = false;
      break;
    }
    auto t = std::make_unique<RefSeqTranscript>();
    t->bin = lenientInt(col[0].c_str());
    t->name = col[1];
    // Anything but a minus sign counts as the forward strand.
    t->strand = col[3] == "-" ? 1 : 0;
    t->txStart = lenientInt(col[4].c_str());
    t->txEnd = lenientInt(col[5].c_str());
    t->cdsStart = lenientInt(col[6].c_str());
    t->cdsEnd = lenientInt(col[7].c_str());
    t->exonCount = lenientInt(col[8].c_str());
    t->score = lenientInt(col[11].c_str());
    const int n = t->exonCount;
    // Drops surplus entries, such as the one a trailing comma produces: with exonCount 2 the three
    // entries of "100,300," become two. Lists that are too short are not padded, so the count
    // check below still catches them.
    auto cut = [n](std::vector<int32_t>& v) {
      if (n >= 0 && static_cast<int>(v.size()) > n) v.resize(static_cast<size_t>(n));
    };
    parseIntList(col[9], t->exonStarts);
    parseIntList(col[10], t->exonEnds);
    cut(t->exonStarts);
    cut(t->exonEnds);
    t->cdsStartStat = statOf(col[13]);
    t->cdsEndStat = statOf(col[14]);
    if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
      fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path.c_str());
      ok = false;
      break;
    }
    parseIntList(col[15], t->exonFrames);
    cut(t->exonFrames);
    // A negative count matches no list.
    if (n < 0 || static_cast<int>(t->exonStarts.size()) != n || static_cast<int>(t->exonEnds.size()) != n ||
        static_cast<int>(t->exonFrames.size()) != n) {
      fprintf(stderr, "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
              line.c_str(), path.c_str());
      ok = false;
      break;
    }
    // Keeps only transcripts with a non-empty coding region whose both ends are marked incmpl or
    // cmpl. The test comes after the validation, so a malformed line fails the load even if it
    // would have been dropped here.
    if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsStart == t->cdsEnd) continue;
    auto& gene = list.genes[col[12]];
    if (!gene) {
      gene = std::make_unique<RefSeqGene>();
      gene->name = col[12];
      // The lookup above has already inserted the entry, so size minus one numbers genes from 0 in
      // order of first kept transcript.
      gene->index = static_cast<int32_t>(list.genes.size() - 1);
    }
    t->gene = gene.get();
    // The gene holds a plain pointer. Ownership moves into list.transcripts a few lines down, and
    // the object itself stays at the same address.
    gene->transcripts.push_back(t.get());
    auto entry = list.transcripts.find(col[2]);
    if (entry == list.transcripts.end()) entry = list.transcripts.emplace(col[2], std::vector<std::unique_ptr<RefSeqTranscript>>()).first;
    // Points into the key string of the map entry, so the entry must live as long as the
    // transcript.
    t->contig = entry->first.c_str();
    ++list.transcriptCount;
    list.exonCount += n;
    entry->second.push_back(std::move(t));
  }
  free(buf);
  fclose(f);
  if (!ok) return false;
  // The indices follow the order in the file, not the order in which the genes container is
  // walked, so the vector is sized first and then filled by index. No slot stays null, as the
  // indices are exactly 0 to size minus one.
  list.byIndex.assign(list.genes.size(), nullptr);
  for (auto& [name, g] : list.genes) list.byIndex[static_cast<size_t>(g->index)] = g.get();
  return true;
}

bool RefSeqGeneList::findTranscripts(const std::string& contig, int64_t start, int64_t end,
                                     std::vector<const RefSeqTranscript*>& out) const {
  // Ranges are half-open, so touching ends do not overlap. The transcript's extent is tested
  // first, then its exons: with exons 100-200 and 300-400 a query of 220-280 passes the first test
  // but is no hit, as it lies in the intron. Indexing up to exonCount is valid because the loader
  // checked the list lengths.
  out.clear();
  auto it = transcripts.find(contig);
  if (it == transcripts.end()) return false;
  for (const auto& t : it->second) {
    if (!(start < t->txEnd && t->txStart < end)) continue;
    for (int i = 0; i < t->exonCount; ++i)
      if (start < t->exonEnds[static_cast<size_t>(i)] && t->exonStarts[static_cast<size_t>(i)] < end) {
        out.push_back(t.get());
        break;
      }
  }
  return !out.empty();
}

bool RefSeqGeneList::findGenes(const std::string& contig, int64_t start, int64_t end, std::vector<int32_t>& out,
                               bool multiple) const {
  // A gene is listed once however many of its transcripts are hit, unless multiple is set. Then it
  // appears once per transcript, and finishInterval adds the interval's coverage to it that many
  // times.
  out.clear();
  std::vector<const RefSeqTranscript*> ts;
  findTranscripts(contig, start, end, ts);
  for (const RefSeqTranscript* t : ts) {
    const int32_t g = t->gene->index;
    if (!multiple && std::find(out.begin(), out.end(), g) != out.end()) continue;
    out.push_back(g);
  }
  return !out.empty();
}

// ---------------------------------------------------------------- algorithm

CoverageMetrics::CoverageMetrics(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  // After printing help the object stays without an open output, which is the state that done()
  // checks for.
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] depth"))) return;
  int index = 0;
  int c;
  std::string scale = "log";
  while ((c = opts.parse(argc, argv, &index)) != -1) {
    if (c != 0) throw InvalidArgument(name + ": unknown option");
    const char* v = optarg;
    switch (index) {
      case 0: minMapQual = optionInt(name, "min_map_qual", v, -1, 255); break;
      case 1: maxMapQual = optionInt(name, "max_map_qual", v, 0, INT_MAX); break;
      case 2: minBaseQual = optionInt(name, "min_base_qual", v, -1, 255); break;
      case 3: maxBaseQual = optionInt(name, "max_base_qual", v, 0, INT_MAX); break;
      case 4: countType = optionInt(name, "count_type", v, 0, 2); break;
      case 5:
        // The list is loaded during parsing, so a bad file stops construction at once. Repeating
        // the option replaces the earlier list.
        geneList = std::make_unique<RefSeqGeneList>();
        if (!loadRefSeqTranscripts(*geneList, v ? v : "")) throw InvalidArgument(name + ": failed to load " + (v ? v : ""));
        break;
      case 6: overlappingTranscriptCountMultiple = true; break;
      case 7: printBaseCounts = true; break;
      case 8: omitBaseOutput = true; break;
      case 9: omitLocusStat = true; break;
      case 10: omitIntervalStat = true; break;
      case 11: omitSampleStat = true; break;
      case 12: includeRefN = true; break;
      case 13: ignoreDelSites = true; break;
      case 14: includeDel = true; break;
      case 15: parsePartition(v ? v : ""); break;
      // May be repeated; each threshold adds a column per group to the interval and gene tables,
      // in the order given.
      case 16: thresholds.push_back(optionInt(name, "cov_thresh", v, 0, INT_MAX)); break;
      case 17: histogram.low = optionInt(name, "histogram_low", v); break;
      case 18: histogram.high = optionInt(name, "histogram_high", v); break;
      case 19: histogram.binCount = optionInt(name, "histogram_bin_count", v); break;
      case 20:
        scale = v ? v : "";
        if (scale != "log" && scale != "linear") throw InvalidArgument(name + ": unknown histogram_scale " + scale);
        break;
      case 21:
        readFlagMask = static_cast<uint32_t>(parseReadFlagMask(static_cast<int>(readFlagMask), v ? v : "",
                                                               static_cast<int>(kFixedMask)));
        break;
    }
  }
  // The scale is applied only after all options are read. The range checks come before build(),
  // which takes a logarithm of high - low and divides by binCount.
  histogram.scale = scale == "log" ? 1 : 0;
  // The 16-bit depth-to-bin table and the bin rules need a sane range.
  if (histogram.binCount < 1 || histogram.low < 0 || histogram.high <= histogram.low || histogram.binCount > 65535)
    throw InvalidArgument(name + ": invalid histogram settings");
  histogram.build();
  if (histogram.bounds.empty() || histogram.bounds.size() > 65536)
    throw InvalidArgument(name + ": invalid histogram settings");
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  outputPath = argv[optind];
  // Its tables are files named after the output: there is no one stream.
  if (outputPath == "-")
    throw InvalidArgument(name + ": \"-\" is not an output here: the tables are written to files named after it");
  if (!ctx.reference && ctx.reads) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (!ctx.reference) throw InvalidArgument(err_msg("%s: Missing reference and bam input", name.c_str()));
  if (!ctx.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  // Without options there is one threshold, 15, and one partition, by sample (mask 1).
  if (thresholds.empty()) thresholds.push_back(15);
  if (masks.empty()) masks.insert(1);

  // Name tables and keys from the read groups in header order.
  const ReadFileHeader* header = ctx.reads->getHeader();
  std::vector<const ReadGroup*> groups;
  if (header)
    for (const ReadGroup& rg : header->readGroups) groups.push_back(&rg);
  // Sized once for good: each GroupKey made below points into this vector, so resizing it later
  // would leave those pointers dangling.
  keys.assign(groups.size(), PartitionKey());
  std::map<std::string, int32_t> seen[5];
  for (size_t r = 0; r < groups.size(); ++r) {
    const ReadGroup* rg = groups[r];
    const char* fields[5] = {rg->sample, rg->id, rg->library, rg->platform, rg->center};
    for (int t = 0; t < 5; ++t) {
      if (!fields[t]) continue;
      // Names are numbered by first appearance in the header, separately for each dimension. A
      // name seen before keeps its number, so read groups with the same sample share an index.
      auto [it, added] = seen[t].emplace(fields[t], static_cast<int32_t>(names[t].size()));
      if (added) names[t].push_back(fields[t]);
      keys[r].idx[t] = it->second;
    }
  }
  for (int32_t mask : masks) {
    Partition p;
    p.mask = mask;
    std::map<GroupKey, int32_t> ids;
    // Two passes are needed because a group's number is its rank in the map, known only when all
    // keys are in. Read groups with samples A, B, A under mask 1 give the groups A and B, and
    // groupOf becomes 0, 1, 0. The output columns follow the same order.
    for (size_t r = 0; r < groups.size(); ++r) ids.emplace(GroupKey{&keys[r], mask}, 0);
    for (auto& [k, id] : ids) {
      id = static_cast<int32_t>(p.groups.size());
      p.groups.push_back(k);
    }
    for (size_t r = 0; r < groups.size(); ++r) p.groupOf.push_back(ids[GroupKey{&keys[r], mask}]);
    partitions.push_back(std::move(p));
  }

  if (geneList) {
    // Slot 0 collects intervals that hit no gene, so gene g lives at g + 1.
    geneCoverage.resize(geneList->byIndex.size() + 1);
    geneCoverage[0].name = "UNKNOWN";
    // Placeholder groups for each mask are added below, so a gene without coverage still gets its
    // full set of columns. Their counts are empty, and DepthStats::add recognises them by that.
    for (size_t g = 0; g < geneList->byIndex.size(); ++g) geneCoverage[g + 1].name = geneList->byIndex[g]->name;
    for (GeneCoverage& rec : geneCoverage)
      for (int32_t mask : masks)
        for (const PartitionKey& k : keys) rec.stats.groups[mask].emplace(GroupKey{&k, mask}, GroupStats());
  }
  // Opened even when base output is omitted, in which case it gets neither heading nor rows.
  locusFile.open(outputPath, name + ": ");
  if (!omitBaseOutput) {
    // The column order must match finishLoci: locus, total, one average per partition, then for
    // each group its depth, followed by its base counts if requested.
    std::string head = "Locus\tTotal_Depth";
    for (const Partition& p : partitions) head += "\t" + partitionName(p.mask) + "_Average_Depth";
    for (const Partition& p : partitions)
      for (const GroupKey& g : p.groups) {
        head += "\t" + groupLabel(g) + "_Depth";
        if (printBaseCounts) head += "\t" + groupLabel(g) + "_base_counts";
      }
    head += '\n';
    fputs(head.c_str(), locusFile.stream());
  }
}

CoverageMetrics::~CoverageMetrics() = default;

// Turns a comma-separated list into a mask and adds it to the set, so a repeated option adds
// partitions and duplicates collapse. "sample,library" gives 1 | 4 = 5. An empty value gives mask
// 0, under which all keys compare equal. A single trailing comma is accepted.
void CoverageMetrics::parsePartition(const std::string& value) {
  int32_t mask = 0;
  size_t from = 0;
  while (from < value.size() || (from == 0 && value.empty())) {
    const size_t comma = value.find(',', from);
    const std::string piece = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    int bit = -1;
    for (int t = 0; t < 5; ++t)
      if (piece == kWords[t]) bit = t;
    if (bit < 0) {
      if (value.empty()) break;
      throw InvalidArgument(name + ": unknown partition " + value);
    }
    mask |= 1 << bit;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  // Bit 1 is readgroup, which must stand alone.
  if ((mask & 2) && mask != 2)
    throw InvalidArgument(name + ": unsupported partition " + value + ", readgroup cannot combine with the others");
  masks.insert(mask);
}

// Joins the words in bit order, not in the order the user gave them: mask 5 is "sample_library".
// The result goes into file names and headings.
std::string CoverageMetrics::partitionName(int32_t mask) {
  std::string out;
  for (int t = 0; t < 5; ++t) {
    if (!(mask & (1 << t))) continue;
    if (!out.empty()) out += '_';
    out += kWords[t];
  }
  return out;
}

// The sample always comes first, even if the mask lacks it, and the other dimensions in the mask
// follow with their short code. Sample S1 with library L1 reads "S1_lb_L1" for mask 4 and for mask
// 5. A dimension without a name prints as null.
std::string CoverageMetrics::groupLabel(const GroupKey& g) const {
  auto nameOf = [&](int t) -> std::string {
    const int32_t i = g.key ? g.key->idx[t] : -1;
    return i < 0 ? "null" : names[t][static_cast<size_t>(i)];
  };
  std::string out = nameOf(0);
  for (int t = 1; t < 5; ++t)
    if (g.mask & (1 << t)) out += std::string("_") + kCodes[t] + "_" + nameOf(t);
  return out;
}

std::string CoverageMetrics::partitionFile(int32_t mask, const char* word) const {
  return outputPath + "." + partitionName(mask) + "_" + word;
}

MetricFile& CoverageMetrics::openPartitionFile(std::map<int32_t, std::unique_ptr<MetricFile>>& files, int32_t mask,
                                               const char* word) {
  // The map is keyed by mask alone, so word matters only on the call that opens the file. One map
  // must not hold two kinds of table at the same time.
  auto& f = files[mask];
  if (!f) {
    f = std::make_unique<MetricFile>();
    f->open(partitionFile(mask, word), name + ": ");
  }
  return *f;
}

// Takes over the Result and frees it on every path once its type is confirmed. Rows are appended
// in call order, so the order of merges is the order of loci in the output.
void CoverageMetrics::merge(const Shard& shard, Algo::Result* result) {
  static ResourceProfiler::Counter* mergeCounter = ResourceProfiler::counter("CoverageMetrics::merge");
  ResourceProfiler::Timer timer(mergeCounter);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  std::unique_ptr<Result> owned(r);
  if (!r->path.empty()) {
    FILE* in = fopen(r->path.c_str(), "r");
    if (!in) throw InvalidArgument(name + ": cannot open file " + r->path + ", " + strerror(errno));
    // The shard's text goes over inside the kernel where it can (the stream
    // written out first, both descriptors then at their ends of the copy);
    // what is left, from the input's position on, through a buffer.
    FILE* out = locusFile.stream();
    if (fflush(out) == 0) {
      for (;;) {
        // Null offsets make the kernel use and advance the positions of both descriptors. The
        // input stream has not been read yet, so after an early stop the fread loop below resumes
        // where this copy ended; after a complete copy it finds nothing left.
        const ssize_t got = copy_file_range(fileno(in), nullptr, fileno(out), nullptr, size_t{1} << 30, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
      }
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
      if (fwrite(buf, 1, n, locusFile.stream()) != n) {
        // Saved first, because fclose may change errno before the message is built.
        const int err = errno;
        fclose(in);
        throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), outputPath.c_str(), strerror(err)));
      }
    }
    fclose(in);
    // The Engine gave up the path when it built the Result, so removing the part file falls to
    // this side.
    unlink(r->path.c_str());
  }
  // With a source interval its full extent identifies the target, not the shard's own range. An
  // interval split over several shards is thus recognised as one and its statistics add up in
  // current.
  const Interval* iv = shard.source;
  const char* contig = iv ? iv->contig : shard.contig;
  const Locus s = iv ? iv->start : shard.start, e = iv ? iv->end : shard.end;
  const bool same = haveInterval && s == currentStart && e == currentEnd &&
                    ((contig == nullptr && currentContigNull) || (contig && !currentContigNull && currentContig == contig));
  if (same) {
    current.add(r->stats);
    return;
  }
  // The previous interval is complete once another one starts. It is added to the run and reported
  // before current is overwritten. The last interval has no successor and is closed in done().
  if (haveInterval) {
    runStats.add(current);
    finishInterval();
  }
  haveInterval = true;
  currentContigNull = contig == nullptr;
  currentContig = contig ? contig : "";
  currentStart = s;
  currentEnd = e;
  current = std::move(r->stats);
}

void CoverageMetrics::writeIntervalRow(int32_t mask, const std::map<GroupKey, GroupStats>& groups) {
  std::map<int32_t, std::unique_ptr<MetricFile>>::iterator it = intervalSummary.find(mask);
  // Must be read before openPartitionFile, which inserts the entry; afterwards the first row could
  // no longer be told from later ones and the heading would be lost.
  const bool fresh = it == intervalSummary.end();
  MetricFile& f = openPartitionFile(intervalSummary, mask, "interval_summary");
  std::string line;
  if (fresh) {
    line = "Target\ttotal_coverage\taverage_coverage";
    for (const auto& [key, g] : groups) {
      const std::string l = groupLabel(key);
      line += "\t" + l + "_total_cvg\t" + l + "_mean_cvg\t" + l + "_granular_Q1\t" + l + "_granular_median\t" + l +
              "_granular_Q3";
      for (int32_t t : thresholds) appendf(line, "\t%s_%%_above_%d", l.c_str(), t);
    }
    line += '\n';
  }
  const double loci = static_cast<double>(current.loci);
  line += currentContig;
  // Coordinates change from zero-based half-open to one-based inclusive: start 99 and end 200
  // print as 100-200.
  appendf(line, ":%u-%u\t%ld\t%.2f", currentStart + 1, currentEnd, static_cast<long>(current.total),
          static_cast<double>(current.total) / loci + 1e-12);
  for (const auto& [key, g] : groups) {
    appendf(line, "\t%ld\t%.2f\t", static_cast<long>(g.total),
            g.total == 0 ? 0.0 : static_cast<double>(g.total) / loci + 1e-12);
    line += granularQuantile(g, 0.25) + "\t" + granularQuantile(g, 0.5) + "\t" + granularQuantile(g, 0.75);
    for (int32_t t : thresholds) appendf(line, "\t%.1f", percentAbove(g, t));
  }
  line += '\n';
  fputs(line.c_str(), f.stream());
}

// Uses current as the finished interval, so it must run before current is replaced. It updates the
// ranked medians and the gene totals even when interval rows are switched off.
void CoverageMetrics::finishInterval() {
  for (const auto& [mask, groups] : current.groups) {
    std::vector<RankedStats>& ranked = intervalRanked[mask];
    if (ranked.empty()) ranked = rankedOf(groups.size(), &histogram);
    std::vector<double> medians;
    for (const auto& [key, g] : groups) medians.push_back(medianLowerBound(g));
    // Sorted from high to low, entry k is the median that at least k + 1 groups reach. Medians 30,
    // 10, 20 become 30, 20, 10, so rank 1 records 20: two groups have a median of 20 or more. The
    // suffix sums in done() build on this.
    std::sort(medians.begin(), medians.end(), std::greater<double>());
    for (size_t k = 0; k < medians.size() && k < ranked.size(); ++k) {
      ++ranked[k].counts[static_cast<size_t>(histogram.bin(static_cast<int64_t>(medians[k])))];
      ++ranked[k].count;
    }
    if (!omitIntervalStat) writeIntervalRow(mask, groups);
  }
  if (geneList) {
    std::vector<int32_t> genes;
    // An interval without a gene goes to slot 0. Otherwise genes holds indices, shifted by one for
    // that slot, and repeats in the list add the interval again.
    if (!geneList->findGenes(currentContig, currentStart, currentEnd, genes, overlappingTranscriptCountMultiple))
      geneCoverage[0].stats.add(current);
    for (int32_t g : genes) geneCoverage[static_cast<size_t>(g) + 1].stats.add(current);
  }
}

void CoverageMetrics::writeGeneSummaries() {
  if (!geneList || geneCoverage.empty()) return;
  std::map<int32_t, std::unique_ptr<MetricFile>> files;
  // Slot 0 got placeholder groups for each mask in the constructor, so it can supply the headings
  // even if it collected no interval.
  for (const auto& [mask, groups] : geneCoverage[0].stats.groups) {
    MetricFile& f = openPartitionFile(files, mask, "gene_summary");
    std::string t = "Gene\ttotal_coverage\taverage_coverage";
    for (const auto& [key, g] : groups) {
      const std::string l = groupLabel(key);
      t += "\t" + l + "_total_cvg\t" + l + "_mean_cvg\t" + l + "_granular_Q1\t" + l + "_granular_median\t" + l +
           "_granular_Q3";
      for (int32_t th : thresholds) appendf(t, "\t%s_%%_above_%d", l.c_str(), th);
    }
    t += '\n';
    fputs(t.c_str(), f.stream());
  }
  for (const GeneCoverage& rec : geneCoverage) {
    for (const auto& [mask, groups] : rec.stats.groups) {
      auto it = files.find(mask);
      if (it == files.end()) continue;
      std::string t = rec.name;
      appendf(t, "\t%ld\t%.2f", static_cast<long>(rec.stats.total),
              rec.stats.total == 0 ? 0.0 : static_cast<double>(rec.stats.total) / static_cast<double>(rec.stats.loci) + 1e-12);
      for (const auto& [key, g] : groups) {
        // Groups divide by their own loci here, while the interval and sample tables divide by the
        // loci of the whole set.
        appendf(t, "\t%ld\t%.2f\t", static_cast<long>(g.total),
                g.total == 0 ? 1e-12 : static_cast<double>(g.total) / static_cast<double>(g.loci) + 1e-12);
        t += granularQuantile(g, 0.25) + "\t" + granularQuantile(g, 0.5) + "\t" + granularQuantile(g, 0.75);
        for (int32_t th : thresholds) appendf(t, "\t%.1f", percentAbove(g, th));
      }
      t += '\n';
      fputs(t.c_str(), it->second->stream());
    }
  }
  for (auto& [mask, f] : files) f->close(std::string());
}

void CoverageMetrics::writeGroupTables() {
  std::map<int32_t, std::unique_ptr<MetricFile>> files;
  // Closes the file and drops it from the map after each table. The next table for the same mask
  // then opens a file under its own word instead of finding the old one.
  auto emit = [&](int32_t mask, const char* word, const std::string& text) {
    MetricFile& f = openPartitionFile(files, mask, word);
    fputs(text.c_str(), f.stream());
    f.close(std::string());
    files.erase(mask);
  };
  const double runLoci = static_cast<double>(runStats.loci);
  if (!omitSampleStat) {
    for (const auto& [mask, groups] : runStats.groups) {
      std::string t = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3";
      for (int32_t th : thresholds) appendf(t, "\t%%_bases_above_%d", th);
      t += '\n';
      for (const auto& [key, g] : groups) {
        t += groupLabel(key);
        appendf(t, "\t%ld\t%.2f\t", static_cast<long>(g.total), g.total == 0 ? 0.0 : static_cast<double>(g.total) / runLoci + 1e-12);
        t += granularQuantile(g, 0.25) + "\t" + granularQuantile(g, 0.5) + "\t" + granularQuantile(g, 0.75);
        for (int32_t th : thresholds) appendf(t, "\t%.1f", percentAbove(g, th));
        t += '\n';
      }
      appendf(t, "Total\t%ld\t%.2f\tN/A\tN/A\tN/A\n", static_cast<long>(runStats.total),
              static_cast<double>(runStats.total) / runLoci + 1e-12);
      emit(mask, "summary", t);
    }
    for (const auto& [mask, groups] : runStats.groups) {
      std::string t = "Source_of_reads";
      const DepthHistogram* h = groups.empty() ? &histogram : groups.begin()->second.histogram;
      const size_t n = h->bounds.size();
      // A bin takes depths from its lower bound up to but not including the next one, and the last
      // bin has no upper end.
      for (size_t j = 1; j < n; ++j) appendf(t, "\tfrom_%d_to_%d)", h->bound(j - 1), h->bound(j));
      appendf(t, "\tfrom_%d_to_inf\n", h->bound(n - 1));
      for (const auto& [key, g] : groups) {
        t += "sample_" + groupLabel(key);
        for (int64_t c : g.counts) appendf(t, "\t%ld", static_cast<long>(c));
        t += '\n';
      }
      emit(mask, "statistics", t);
    }
  }
  if (!omitLocusStat) {
    for (const auto& [mask, ranked] : runStats.ranked) {
      std::string t;
      const DepthHistogram* h = ranked.empty() || !ranked[0].histogram ? &histogram : ranked[0].histogram;
      const size_t bins = ranked.empty() ? 0 : ranked[0].counts.size();
      for (size_t i = 0; i < bins; ++i) appendf(t, "\tgte_%d", h->bound(i));
      t += '\n';
      for (size_t k = 0; k < ranked.size(); ++k) {
        appendf(t, "NSamples_%lu", static_cast<unsigned long>(k + 1));
        // Row k counts the loci at which at least k + 1 groups have a depth of the column's bound
        // or more. This follows from finishLoci ranking the depths from high to low at each locus.
        for (int64_t v : suffixSums(ranked[k].counts)) appendf(t, "\t%ld", static_cast<long>(v));
        t += '\n';
      }
      emit(mask, "cumulative_coverage_counts", t);
    }
    for (const auto& [mask, groups] : runStats.groups) {
      std::string t;
      const GroupStats* first = groups.empty() ? nullptr : &groups.begin()->second;
      const DepthHistogram* h = first && first->histogram ? first->histogram : &histogram;
      const size_t bins = first ? first->counts.size() : 0;
      for (size_t i = 0; i < bins; ++i) appendf(t, "\tgte_%d", h->bound(i));
      t += '\n';
      for (const auto& [key, g] : groups) {
        t += groupLabel(key);
        int64_t all = 0;
        for (int64_t c : g.counts) all += c;
        // Divides by the sum of the counts, so the first column, which covers all bins, is 1.00.
        // Counts {2, 5, 3} give 1.00, 0.80 and 0.30.
        for (int64_t v : suffixSums(g.counts)) appendf(t, "\t%.2f", static_cast<double>(v) / static_cast<double>(all));
        t += '\n';
      }
      emit(mask, "cumulative_coverage_proportions", t);
    }
  }
}

void CoverageMetrics::done() {
  if (!locusFile.isOpen()) return;
  // Closes the interval that merge still holds open. This has to come before the tables, which
  // read runStats, intervalRanked and geneCoverage.
  if (haveInterval) {
    runStats.add(current);
    finishInterval();
    haveInterval = false;
  }
  writeGroupTables();
  for (auto& [mask, f] : intervalSummary) f->close(std::string());
  intervalSummary.clear();
  if (!omitIntervalStat) {
    for (const auto& [mask, ranked] : intervalRanked) {
      std::string t;
      const size_t bins = ranked.empty() ? 0 : ranked[0].counts.size();
      for (size_t i = 0; i < bins; ++i) appendf(t, "\tdepth>=%d", histogram.bound(i));
      t += '\n';
      for (size_t k = 0; k < ranked.size(); ++k) {
        appendf(t, "At_least_%lu_samples", static_cast<unsigned long>(k + 1));
        for (int64_t v : suffixSums(ranked[k].counts)) appendf(t, "\t%ld", static_cast<long>(v));
        t += '\n';
      }
      MetricFile f;
      f.open(partitionFile(mask, "interval_statistics"), name + ": ");
      fputs(t.c_str(), f.stream());
      f.close(std::string());
    }
  }
  writeGeneSummaries();
  locusFile.close(std::string());
}

Algo::Engine* CoverageMetrics::newEngine(const AlgoContext& engineCtx) { return new Engine(engineCtx, this); }

// ---------------------------------------------------------------- engine

CoverageMetrics::Engine::Engine(const AlgoContext& ctx, CoverageMetrics* algo) : Algo::Engine(ctx, algo) {}

CoverageMetrics::Engine::~Engine() {
  // The path is still set only if done() did not hand the part file to a Result, so an abandoned
  // shard leaves no file behind.
  if (part) fclose(part);
  if (!partPath.empty()) unlink(partPath.c_str());
}

// Prepares the engine for a new shard. The statistics become empty vectors, one per partition, and
// are filled in by finishLoci when the first step gets that far.
void CoverageMetrics::Engine::init() {
  Algo::Engine::init();
  CoverageMetrics* a = cm();
  loci = total = 0;
  groupStats.assign(a->partitions.size(), {});
  rankedStats.assign(a->partitions.size(), {});
  if (part) fclose(part);
  part = nullptr;
  rowsUsed = 0;
  partPath.clear();
  if (!a->omitBaseOutput) {
    partPath = tempfile(a->outputPath, 0);
    // The file was just made empty: opened without truncation, since ext4
    // writes back a file truncated to nothing when it is closed, and a part
    // lives only until the merge.
    part = fopen(partPath.c_str(), "r+");
    if (!part) throw RuntimeError(a->name + ": Cannot open file " + partPath + ", " + strerror(errno));
  }
}

bool CoverageMetrics::Engine::mapqPasses(const Read& r) const {
  // Both limits are inclusive, as they are for base quality below.
  const int32_t q = r.mapq;
  return q >= cm()->minMapQual && q <= cm()->maxMapQual;
}

bool CoverageMetrics::Engine::qualPasses(uint8_t q) const {
  return static_cast<int32_t>(q) >= cm()->minBaseQual && static_cast<int32_t>(q) <= cm()->maxBaseQual;
}

// The read's counting window in the step, with the adaptor clip; false when
// it is empty.
bool CoverageMetrics::Engine::window(const Read& r, Locus& ws, Locus& we) const {
  // Starts with the read's alignment clipped to the current step; counts covers just this step, so
  // positions outside it must not be counted.
  ws = std::max(stepStart, r.getAlignmentStart());
  we = std::min(stepStart + stepLength, r.getAlignmentEnd());
  const int32_t I = r.isize;
  // The clip applies to paired reads with both mates mapped, on opposite strands, with a non-zero
  // insert size of at most 100. The comparison is signed, so negative sizes qualify whatever their
  // magnitude.
  if (I <= 100 && I != 0 && (r.flag & 0xD) == 0x1 && ((r.flag & 0x10) != 0) != ((r.flag & 0x20) != 0)) {
    if (!(r.flag & 0x10)) {
      if (static_cast<int64_t>(I) + r.mpos >= r.getAlignmentStart()) {
        // A forward read cannot extend past its fragment: start 1000 and insert size 80 end the
        // window at 1080, so a 100-base read loses its last 20. For a reverse read the window
        // begins at the mate's position instead. The sums use 64 bits so they cannot wrap.
        const int64_t cut = static_cast<int64_t>(r.getAlignmentStart()) + std::llabs(static_cast<long long>(I));
        if (cut < we) we = static_cast<Locus>(cut);
      }
    } else if (static_cast<int64_t>(r.getAlignmentEnd()) > static_cast<int64_t>(r.mpos) + 1) {
      if (r.mpos > ws) ws = r.mpos;
    }
  }
  return ws < we;
}

void CoverageMetrics::Engine::countBase(const Read& r, int offset, Locus p) {
  const uint8_t base = r.getBases()[offset];
  // Counts are laid out as one row of stepLength loci per read group; a read without a read group
  // uses row 0. Within a locus, slot 0 is the depth, 1 to 5 are A, C, G, T, N and 6 is deletions.
  LocusCounts& c = counts[static_cast<size_t>(r.rg ? r.rg->index : 0) * stepLength + (p - stepStart)];
  ++c.c[kBaseCodes.code[base] + 1];
  ++c.c[0];
}

// Counts the part of an event between from and to, which must lie within the event and the step.
// An empty range is allowed and does nothing; countPair relies on that.
void CoverageMetrics::Engine::countEvent(const Read& r, const Event& e, Locus from, Locus to) {
  if (from >= to || !mapqPasses(r)) return;
  if (e.type == Read::DEL) {
    // Deletions carry no base quality, so only mapping quality filters them. They reach slot 6
    // unless ignored, and add to the depth only with include_del.
    if (cm()->ignoreDelSites) return;
    for (Locus p = from; p < to; ++p) {
      LocusCounts& c = counts[static_cast<size_t>(r.rg ? r.rg->index : 0) * stepLength + (p - stepStart)];
      ++c.c[6];
      if (cm()->includeDel) ++c.c[0];
    }
    return;
  }
  const uint8_t* q = r.getQuals();
  const int n = r.getLength();
  for (Locus p = from; p < to; ++p) {
    // The event's read offset belongs to its start, so it is shifted by the distance walked: an
    // event at 100 with offset 5 gives offset 8 for position 103.
    const int o = e.o + static_cast<int>(p - e.s);
    if (o >= n) break;
    if (qualPasses(q[o])) countBase(r, o, p);
  }
}

// Advances to the next aligned stretch or deletion that is not empty. At the end it returns false
// and leaves an empty event behind.
bool CoverageMetrics::Engine::Walk::next() {
  while (read->nextAlignment(a)) {
    if (a.type != Read::SNP && a.type != Read::DEL) continue;
    ev = Event{a.type, a.sloc, a.eloc, a.soff};
    if (ev.s < ev.t) return true;
  }
  ev = Event{0, 0, 0, 0};
  return false;
}

void CoverageMetrics::Engine::countRead(const Read& r) {
  if (!mapqPasses(r)) return;
  Walk w;
  w.read = &r;
  if (!window(r, w.ws, w.we)) return;
  r.beginAlignment(w.a, w.ws, w.we, Read::SNP | Read::DEL);
  while (w.next()) countEvent(r, w.ev, w.ev.s, w.ev.t);
}

// Walks the events of two mates side by side in position order, so that a locus covered by aligned
// bases of both is counted at most once. Deletions and stretches covered by one mate go through
// countEvent unchanged. The mates may have different windows, and one with an empty window drops
// out at the start.
void CoverageMetrics::Engine::countPair(const Read& r1, const Read& r2) {
  Walk w[2];
  const Read* rs[2] = {&r1, &r2};
  bool has[2];
  for (int k = 0; k < 2; ++k) {
    w[k].read = rs[k];
    has[k] = window(*rs[k], w[k].ws, w[k].we);
    if (has[k]) {
      rs[k]->beginAlignment(w[k].a, w[k].ws, w[k].we, Read::SNP | Read::DEL);
      has[k] = w[k].next();
    }
  }
  const bool sameStart = r1.getAlignmentStart() == r2.getAlignmentStart();
  const int type = cm()->countType;
  // Cuts off the front of an event that has been dealt with, moving the read offset along with the
  // start, and fetches the next event once nothing is left.
  auto advance = [&](int k, Locus to) {
    const int32_t moved = static_cast<int32_t>(to - w[k].ev.s);
    w[k].ev.s = to;
    w[k].ev.o += moved;
    if (w[k].ev.s >= w[k].ev.t) has[k] = w[k].next();
  };
  while (has[0] || has[1]) {
    Event& e1 = w[0].ev;
    Event& e2 = w[1].ev;
    if (has[0] && (e1.type == Read::DEL || !has[1])) {
      countEvent(r1, e1, e1.s, e1.t);
      has[0] = w[0].next();
      continue;
    }
    if (has[1] && (e2.type == Read::DEL || !has[0])) {
      countEvent(r2, e2, e2.s, e2.t);
      has[1] = w[1].next();
      continue;
    }
    if (e2.s >= e1.t) {
      countEvent(r1, e1, e1.s, e1.t);
      has[0] = w[0].next();
      continue;
    }
    if (e1.s >= e2.t) {
      countEvent(r2, e2, e2.s, e2.t);
      has[1] = w[1].next();
      continue;
    }
    // The shared stretch is m to h. With events 100-150 and 130-180, both at offset 0, the first
    // mate alone covers 100-130 and 130-150 is shared. Then the first event is used up and the
    // second goes on as 150-180 at offset 20.
    const Locus m = std::max(e1.s, e2.s), h = std::min(e1.t, e2.t);
    countEvent(r1, e1, e1.s, m);
    countEvent(r2, e2, e2.s, m);
    // Here the first read alone decides, with its own quality filters; the second is not
    // consulted, even where the first one fails.
    if (type == 1 || sameStart) {
      Event e = e1;
      e.o += static_cast<int32_t>(m - e1.s);
      e.s = m;
      countEvent(r1, e, m, h);
    } else {
      const bool p1 = mapqPasses(r1), p2 = mapqPasses(r2);
      if (p1 || p2) {
        const uint8_t *b1 = r1.getBases(), *b2 = r2.getBases(), *q1 = r1.getQuals(), *q2 = r2.getQuals();
        for (Locus p = m; p < h; ++p) {
          const int o1 = e1.o + static_cast<int>(p - e1.s), o2 = e2.o + static_cast<int>(p - e2.s);
          if (o1 >= r1.getLength() || o2 >= r2.getLength()) break;
          // Where the bases differ the locus gets no count from this pair. Where they agree the
          // first mate is used if it passes the filters, otherwise the second, so a locus gains at
          // most one.
          if (b1[o1] != b2[o2]) continue;
          if (p1 && qualPasses(q1[o1]))
            countBase(r1, o1, p);
          else if (p2 && qualPasses(q2[o2]))
            countBase(r2, o2, p);
        }
      }
    }
    advance(0, h);
    advance(1, h);
  }
}

// Processes one step from start to end. The counts are rebuilt for each step, while loci, totals
// and histograms keep growing until done().
void CoverageMetrics::Engine::exec(Locus start, Locus end) {
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  static ResourceProfiler::Counter* pairCounter = ResourceProfiler::counter("find_overlaps");
  static ResourceProfiler::Counter* docCounter = ResourceProfiler::counter("doc");
  CoverageMetrics* a = cm();
  regionStart = end;
  // At least one row is kept, since countBase uses row 0 for reads without a read group even if
  // the header lists none.
  const size_t nrg = std::max<size_t>(a->keys.size(), 1);
  stepStart = start;
  stepLength = 0;
  // The padding of 200 bases stops at 0, since subtracting it from a smaller unsigned start would
  // wrap around.
  refStart = start >= 200 ? start - 200 : 0;
  const Locus refEnd = end + 200;
  ref.assign(refEnd - refStart, '\0');
  int got;
  {
    ResourceProfiler::Timer timer(refCounter);
    got = ctx->reference->getSequence(ctx->shard.contig, refStart, refEnd, ref.data());
  }
  if (got < 0) throw RuntimeError(std::string("cannot fetch ref in contig ") + ctx->shard.contig);
  if (got < 1) return;
  // The reference may end before the requested range does. A step of 900 to 1200 with sequence up
  // to 1000 is cut to 900-1000, and reads are fetched for that part only.
  const Locus e = std::min<Locus>(end, refStart + static_cast<Locus>(got));
  if (e <= start) return;
  stepLength = e - start;
  // Rows laid out for the shorter step: counts are indexed by stepLength.
  counts.assign(nrg * stepLength, LocusCounts{});
  // Hands back the reads of the previous step before the vectors are filled again. A step that
  // returned early above leaves them for the next call.
  ctx->reads->recycle(reads);
  ctx->reads->recycle(pairs);
  {
    ResourceProfiler::Timer timer(fetchCounter);
    ctx->reads->fetch(start, e, a->readFlagMask, reads);
  }
  if (a->countType != 0) {
    ResourceProfiler::Timer timer(pairCounter);
    extractOverlappingPairs(reads, pairs);
  }
  {
    ResourceProfiler::Timer timer(docCounter);
    for (const Read* r : reads) countRead(*r);
    // Mates stand next to each other in pairs. An unpaired entry at the end is counted as a single
    // read.
    for (auto it = pairs.begin(); it != pairs.end();) {
      const Read* r1 = *it++;
      if (it == pairs.end()) {
        countRead(*r1);
        break;
      }
      const Read* r2 = *it++;
      countPair(*r1, *r2);
    }
  }
  finishLoci(start, e);
}

void CoverageMetrics::Engine::finishLoci(Locus start, Locus e) {
  CoverageMetrics* a = cm();
  const size_t nrg = a->keys.size();
  const char* contig = ctx->shard.contig;
  const size_t contigLength = strlen(contig);
  for (size_t pi = 0; pi < a->partitions.size(); ++pi) {
    const auto& p = a->partitions[pi];
    // Allocated on the first step that reaches this point and kept for the rest of the shard. Each
    // group refers to the algorithm's histogram, which outlives the step.
    if (groupStats[pi].empty()) {
      groupStats[pi].resize(p.groups.size());
      for (GroupStats& g : groupStats[pi]) {
        g.counts.assign(a->histogram.bounds.size(), 0);
        g.histogram = &a->histogram;
      }
    }
    if (!a->omitLocusStat && rankedStats[pi].empty()) rankedStats[pi] = rankedOf(p.groups.size(), &a->histogram);
  }
  for (Locus p = start; p < e; ++p) {
    const uint8_t rb = static_cast<uint8_t>(ref[p - refStart]);
    // A locus whose reference base is not A, C, G or T is left out completely: no row, no locus
    // count and no histogram entry, unless include_ref_N is set.
    if (!acgt(rb) && !a->includeRefN) continue;
    const size_t i = p - stepStart;
    int64_t depth = 0;
    for (size_t r = 0; r < nrg; ++r) depth += counts[r * stepLength + i].c[0];
    ++loci;
    total += depth;
    char* w = nullptr;
    if (part) {
      // Has to be called before the first byte of the row, as it may move the buffer; w is a raw
      // pointer into it until the row ends.
      w = rowSpace(contigLength);
      memcpy(w, contig, contigLength);
      w += contigLength;
      *w++ = ':';
      w = putInt(w, static_cast<int64_t>(p) + 1);
      *w++ = '\t';
      w = putInt(w, depth);
      for (const auto& pt : a->partitions) {
        // With one group the average equals the total depth, so the decimals are fixed text and no
        // floating-point formatting is needed.
        if (pt.groups.size() == 1) {
          *w++ = '\t';
          w = putInt(w, depth);
          memcpy(w, ".00", 3);
          w += 3;
        } else {
          w += snprintf(w, 32, "\t%.2f",
                        pt.groups.empty() ? 0.0 : static_cast<double>(depth) / static_cast<double>(pt.groups.size()));
        }
      }
    }
    for (size_t pi = 0; pi < a->partitions.size(); ++pi) {
      const auto& pt = a->partitions[pi];
      // Sums the read groups into the groups of this partition through groupOf, afresh for each
      // locus and partition.
      groupCounts.assign(pt.groups.size(), LocusCounts{});
      for (size_t r = 0; r < nrg; ++r) {
        const LocusCounts& c = counts[r * stepLength + i];
        LocusCounts& g = groupCounts[static_cast<size_t>(pt.groupOf[r])];
        for (int k = 0; k < 7; ++k) g.c[k] += c.c[k];
      }
      depths.clear();
      for (size_t g = 0; g < pt.groups.size(); ++g) {
        const LocusCounts& c = groupCounts[g];
        if (part) {
          *w++ = '\t';
          w = putInt(w, c.c[0]);
          if (a->printBaseCounts) {
            // Fits its 96 characters: the fixed text takes 16 and five integers take at most 11
            // each, 71 in total.
            w += snprintf(w, 96, "\tA:%d C:%d G:%d T:%d N:%d ", static_cast<int>(c.c[1]), static_cast<int>(c.c[2]),
                          static_cast<int>(c.c[3]), static_cast<int>(c.c[4]), static_cast<int>(c.c[5]));
            if (a->includeDel) w += snprintf(w, 24, "D:%d", static_cast<int>(c.c[6]));
          }
        }
        groupStats[pi][g].count(c.c[0]);
        depths.push_back(c.c[0]);
      }
      if (!a->omitLocusStat) {
        // Rank k then holds the (k + 1)-th highest depth, whichever group it comes from: depths
        // 12, 30, 5 are recorded as 30, 12, 5.
        std::sort(depths.begin(), depths.end(), std::greater<int64_t>());
        for (size_t k = 0; k < depths.size(); ++k) {
          ++rankedStats[pi][k].counts[static_cast<size_t>(a->histogram.bin(depths[k]))];
          ++rankedStats[pi][k].count;
        }
      }
    }
    if (part) {
      *w++ = '\n';
      // Committed only when the row is complete, so the buffer holds whole rows whenever it is
      // flushed.
      rowsUsed = static_cast<size_t>(w - rows.data());
      if (rowsUsed >= kRowFlush) flushRows();
    }
  }
}

char* CoverageMetrics::Engine::rowSpace(size_t contigLength) {
  // Computed once and then reused, which requires partitions and printBaseCounts to stay fixed.
  // The contig name is added separately because its length can differ between shards.
  if (!rowBound) {
    // Per field at most 20 digits; an average at most 32 characters; base
    // counts at most 96 + 24.
    const CoverageMetrics* a = cm();
    rowBound = 64;
    for (const auto& pt : a->partitions) rowBound += 32 + pt.groups.size() * (24 + (a->printBaseCounts ? 120 : 0));
  }
  const size_t need = rowsUsed + contigLength + rowBound;
  // A first allocation of the flush size plus a quarter leaves room for the row that crosses the
  // flush mark, so the buffer grows again only for very long rows.
  if (rows.size() < need) rows.resize(std::max(need, kRowFlush + (kRowFlush >> 2)));
  return rows.data() + rowsUsed;
}

void CoverageMetrics::Engine::flushRows() {
  // The return value is not examined here; the stream remembers a failed write and done() asks it
  // with ferror.
  if (part && rowsUsed) fwrite(rows.data(), 1, rowsUsed, part);
  rowsUsed = 0;
}

Algo::Result* CoverageMetrics::Engine::done() {
  CoverageMetrics* a = cm();
  auto* r = new Result;
  flushRows();
  if (part) {
    // Both values are read before fclose, which destroys the stream and may overwrite errno.
    const bool bad = ferror(part) != 0;
    const int err = errno;
    if (fclose(part) != 0 || bad) {
      // Cleared so that the destructor does not close the stream twice. The path stays set, so the
      // destructor still removes the file.
      part = nullptr;
      delete r;
      throw RuntimeError(err_msg("Failed to close file %s: %s\n", partPath.c_str(), strerror(bad ? err : errno)));
    }
    part = nullptr;
    r->path = partPath;
    // From here on the file belongs to the Result, and clearing the path keeps the destructor from
    // deleting it before merge has copied it.
    partPath.clear();
  }
  r->stats.loci = loci;
  r->stats.total = total;
  // Only loci that were counted create statistics.
  if (loci > 0) {
    for (size_t pi = 0; pi < a->partitions.size(); ++pi) {
      const auto& pt = a->partitions[pi];
      auto& groups = r->stats.groups[pt.mask];
      for (size_t g = 0; g < pt.groups.size() && g < groupStats[pi].size(); ++g)
        groups[pt.groups[g]] = std::move(groupStats[pi][g]);
      if (!a->omitLocusStat && !rankedStats[pi].empty()) r->stats.ranked[pt.mask] = std::move(rankedStats[pi]);
    }
  }
  groupStats.assign(a->partitions.size(), {});
  rankedStats.assign(a->partitions.size(), {});
  loci = total = 0;
  return r;
}

namespace {
TemplateAlgoBuilder<CoverageMetrics> coverageMetricsBuilder("CoverageMetrics", "CoverageMetrics");
}  // namespace
