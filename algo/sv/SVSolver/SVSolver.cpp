/*
 * Pairs the single breakends of a VCF file, the ALT alleles that begin or end with a dot, by
 * finding where the sequence of one runs into the reverse complement of another. load() gathers
 * the usable alleles in the ordered map breakends, solve() lists the matches and gives each
 * breakend at most one partner, and save() reads the input a second time and writes it with the
 * paired alleles in mate notation. The steps must run in that order, as done() does, since the
 * engines return empty results. Matches point at keys of the map and the map's values point at
 * elements of adjacencies, so neither container may be changed between solve() and the end of
 * save().
 */
#include "algo/sv/SVSolver/SVSolver.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include "algo/algo/OptionSet.h"
#include "algo/assembler/Cigar.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/profiler.h"
#include "readdata/fahandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

// Only vcf is listed in the usage.
const OptionSet::Entry kOptions[] = {
    {"vcf", 1, 'v', "Input VCF file\n"},
    {"min_support", 1, 0, nullptr},
    {"min_match", 1, 0, nullptr},
    {"max_insertion", 1, 0, nullptr},
    {"max_overlap", 1, 0, nullptr},
    {"dump_matches", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// Base 10, no checks: text that is no number reads 0.

constexpr uint32_t kWindow = 1000;
// The walk of a contig whose length is known neither to the index nor to the
// reference: one window up to the largest position a record can have.
constexpr uint32_t kUnboundedEnd = 0x7fffffffu;

// Letters of either case give an upper-case result, and a byte without an entry gives N, so the
// lookup is defined for every char value.
struct ComplementTable {
  char map[256];
  ComplementTable() {
    std::memset(map, 'N', sizeof map);
    const char* pairs[] = {"AT", "TA", "CG", "GC", "MK", "KM", "RY", "YR", "SW",
                           "WS", "BV", "VB", "DH", "HD", "NN", "=="};
    for (const char* p : pairs) {
      map[static_cast<unsigned char>(p[0])] = p[1];
      if (p[0] >= 'A' && p[0] <= 'Z') map[static_cast<unsigned char>(p[0] - 'A' + 'a')] = p[1];
    }
  }
};
const ComplementTable kComplement;

// The items of a comma-separated text.
void splitCommas(std::string_view text, std::vector<std::string_view>& out) {
  // Empty items are kept, so n commas give n + 1 items and item k stays in step with allele k. The
  // items are views into text and must not outlive it.
  out.clear();
  size_t p = 0;
  for (;;) {
    const size_t q = text.find(',', p);
    out.push_back(text.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) return;
    p = q + 1;
  }
}

// The alleles of a record's ALT column (none for ".").
void altAlleles(const VCFCache::Event* e, std::vector<std::string_view>& out) {
  const std::string_view alt = e->column(VCFCache::Event::kAlt);
  if (alt == ".") {
    out.clear();
    return;
  }
  splitCommas(alt, out);
}

// The size test keeps a lone "." out. ".ACG" and "ACG." are accepted, while a symbolic allele such
// as "<DEL>" is not.
bool isSingleBreakend(std::string_view a) { return a.size() >= 2 && (a.front() == '.' || a.back() == '.'); }

// The first start in [from, last] whose first headLen (at most 8) bases,
// read as one masked word, equal head and whose next restLen bases equal
// rest; -1 when there is none. The text must be readable for 8 bytes from
// last.
int64_t findProbe(const char* text, int64_t from, int64_t last, uint64_t head, uint64_t mask, size_t headLen,
                  const char* rest, size_t restLen) {
  for (int64_t p = from; p <= last; ++p) {
    uint64_t w;
    // memcpy allows a read at any alignment. Head and mask are filled by bytes too, so the
    // comparison covers the first headLen bytes whatever the byte order of the machine.
    std::memcpy(&w, text + p, sizeof w);
    if ((w & mask) == head && std::memcmp(text + p + headLen, rest, restLen) == 0) return p;
  }
  return -1;
}

// The lengths are compared first, so a longer key such as "ADF" does not pass for "AD".
bool keyIs(const VCFFieldIterator& it, const char* key) {
  const size_t n = std::strlen(key);
  return static_cast<size_t>(it.keyLength) == n && std::memcmp(it.key, key, n) == 0;
}

}  // namespace

static TemplateAlgoBuilder<SVSolver> svsolverBuilder("SVSolver");

// ---------------------------------------------------------------- breakends

char SVSolver::complement(char c) { return kComplement.map[static_cast<unsigned char>(c)]; }

std::string SVSolver::reverseComplement(std::string_view s) {
  std::string out(s.size(), 'N');
  for (size_t i = 0; i < s.size(); ++i) out[s.size() - 1 - i] = complement(s[i]);
  return out;
}

// Only these four fields identify a breakend; haplotype, support and the rest take no part. That
// lets save() find an entry with a key holding just chromosome, pos, end and altIndex. Chromosomes
// compare as text, so "10" comes before "2".
bool SVSolver::Breakend::operator<(const Breakend& o) const {
  if (int c = chrom.compare(o.chrom)) return c < 0;
  if (pos != o.pos) return pos < o.pos;
  if (end != o.end) return end < o.end;
  return altIndex < o.altIndex;
}

// Turns n haplotype bases beyond the inserted ones into a signed reference distance, negative for
// orientation 1. The walk skips the operation at the junction end and moves away from it. With
// orientation 0, 5I10M2D20M and n = 12: 10M uses ten bases, 2D adds two reference bases, and two
// more of 20M give 14. The mirrored 20M2D10M5I with orientation 1 gives -14.
int SVSolver::Breakend::refOffset(int n) const {
  if (n <= 0) return 0;
  const Cigar ops(cigar);
  const int sign = orientation == 0 ? 1 : -1;
  int64_t total = 0;
  const size_t count = ops.size();
  for (size_t s = 1; s < count; ++s) {
    const size_t k = orientation == 0 ? s : count - 1 - s;
    const uint32_t op = ops.op(k);
    const int64_t len = ops.len(k);
    const bool query = Cigar::consumesRead(op), ref = Cigar::consumesRef(op);
    // Inside an operation that takes no reference, such as an insertion, the offset stays at the
    // last reference position reached.
    if (query && n < len) return static_cast<int>(sign * (ref ? total + n : total));
    if (query) n -= static_cast<int>(len);
    if (ref) total += len;
  }
  return static_cast<int>(sign * total);
}

// Tries each unit length from 1 up and counts how often the first i bases repeat from the start.
// Were repeatMinCopies 3 and repeatMinSpan 12, ACACACACACAC would pass with unit 2: six copies
// spanning 12 bases.
bool SVSolver::isRepeatPrefix(const char* text, int64_t len) const {
  if (len < repeatMinCopies) return false;
  const int64_t maxUnit = std::min(len / repeatMinCopies, repeatMaxUnit);
  for (int64_t i = 1; i <= maxUnit; ++i) {
    int64_t j = 1;
    const int64_t limit = std::min(len, std::max(repeatMinSpan, repeatMinCopies * i));
    for (int64_t p = i; p < limit; p += i) {
      // The last copy may be cut off by the end of the text; its part is compared and counted as a
      // copy.
      const int64_t n = std::min(i, len - p);
      if (std::memcmp(text, text + p, static_cast<size_t>(n)) != 0) break;
      ++j;
    }
    if (j >= repeatMinCopies && i * j >= repeatMinSpan) return true;
  }
  return false;
}

// ---------------------------------------------------------------- options

SVSolver::SVSolver(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  modes = 1 << Traversal;
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]"))) return;
  int ch, idx = 0;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    const char* a = optarg ? optarg : "";
    if (ch == 'v') {
      input = a;
      continue;
    }
    if (ch != 0) {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    // Options without a letter are returned as 0, and idx then tells which entry of the table was
    // met.
    const std::string opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    if (opt == "min_support") min_support = optionInt(name, opt, a, 0);
    else if (opt == "min_match") min_match = optionInt(name, opt, a);
    else if (opt == "max_insertion") max_insertion = optionInt(name, opt, a, 0);
    else if (opt == "max_overlap") max_overlap = optionInt(name, opt, a, 0);
    else if (opt == "dump_matches") dump_matches = true;
  }
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  output = argv[rest];  // later arguments are ignored
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  // A negative value would give a negative seed length.
  if (min_match < 0) throw InvalidArgument(name + ": min_match must not be negative");
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  ctx->reference->getContigs(contigs, byName);
  for (const Contig& k : contigs) referenceLengths[k.name] = k.length;
}

SVSolver::~SVSolver() = default;

// The engines have nothing to hand over, so merging only frees the result, which this method owns.
void SVSolver::merge(const Shard&, Algo::Result* result) { delete result; }

Algo::Engine* SVSolver::newEngine(const AlgoContext& c) { return new Engine(c, this); }

Algo::Result* SVSolver::Engine::done() { return new Algo::Result; }

void SVSolver::done() {
  load();
  solve();
  save();
}

// ---------------------------------------------------------------- input walk

uint32_t SVSolver::walkLength(const char* contig, uint32_t indexed) const {
  // A length from the index wins over that of the reference.
  if (indexed != 0) return indexed;
  // A contig without a length (no contig line): the reference's length, or
  // every record of it.
  auto it = referenceLengths.find(contig);
  return it != referenceLengths.end() && it->second != 0 ? it->second : kUnboundedEnd;
}

template <class OnContig, class OnRecord, class OnContigEnd>
void SVSolver::walk(VCFCache& cache, OnContig onContig, OnRecord onRecord, OnContigEnd onContigEnd) {
  std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> list;
  for (const Contig& k : *cache.getContigs()) {
    const uint32_t len = walkLength(k.name, k.length);
    // The unbounded end is stored without adding the start, because the walk below recognises it
    // by its exact value.
    list.push_back({k.name, {k.start, len == kUnboundedEnd ? len : k.start + len}});
  }
  std::vector<const VCFCache::Event*> events;
  for (const auto& [contig, span] : list) {
    cache.setContig(contig.c_str());
    onContig(contig);
    const uint32_t stop = span.second;
    const uint32_t step = stop == kUnboundedEnd ? kUnboundedEnd : kWindow;
    for (uint32_t b = span.first; b < stop;) {
      // Comparing the remaining length avoids an overflow of b + step. A span from 0 to 2500 is
      // walked as 0-1000, 1000-2000 and 2000-2500.
      const uint32_t e = stop - b > step ? b + step : stop;
      cache.advance(b, e);
      events.clear();
      cache.fetch(b, e, events);
      for (const VCFCache::Event* ev : events) {
        // A record reaching over a window border is fetched again in the next window. Handling it
        // only in the window where it starts gives one call per record.
        if (ev->first() < b) continue;  // handled in an earlier window
        if (ev->first() >= e) break;
        onRecord(ev);
      }
      b = e;
    }
    onContigEnd(contig);
  }
}

// ---------------------------------------------------------------- load

void SVSolver::load() {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("svsolver_load");
  ResourceProfiler::Timer timer(counter);
  VCFCache cache(input.c_str(), GenomeIndex::Param{});
  VCFHeader header;
  cache.readHeader(header);
  const size_t samples = header.samples.size();
  std::vector<std::string_view> alleles, items;
  std::vector<Breakend> candidates;
  std::string chrom;
  auto onContig = [&](const std::string& c) { chrom = c; };
  auto onRecord = [&](const VCFCache::Event* e) {
    altAlleles(e, alleles);
    candidates.clear();
    for (size_t k = 0; k < alleles.size(); ++k) {
      const std::string_view a = alleles[k];
      if (!isSingleBreakend(a)) continue;
      Breakend b;
      b.chrom = chrom;
      b.pos = e->first();
      b.end = static_cast<uint32_t>(e->end);
      b.alt.assign(a);
      // The index counts all ALT alleles, not just the single breakends, since the BNDHAP and AD
      // items are matched to alleles by it.
      b.altIndex = static_cast<int>(k);
      // Orientation 0 is a leading dot, with known sequence to the right of the junction; 1 is a
      // trailing dot, with known sequence to the left.
      b.orientation = a.front() != '.' ? 1 : 0;
      candidates.push_back(std::move(b));
    }
    if (candidates.empty()) return;
    auto candidate = [&](size_t k) -> Breakend* {
      for (Breakend& b : candidates)
        if (static_cast<size_t>(b.altIndex) == k) return &b;
      return nullptr;
    };
    VCFFieldIterator it;
    for (it.init(e, -1); it.index >= 0; it.next()) {
      if (!keyIs(it, "BNDHAP") || !it.value) continue;
      splitCommas(std::string_view(it.value, static_cast<size_t>(it.valueLength)), items);
      for (size_t k = 0; k < items.size(); ++k) {
        Breakend* b = candidate(k);
        if (!b) continue;
        std::string_view entry = items[k];
        const size_t bar = entry.find('|');
        // An item is the haplotype's bases, optionally followed by a bar and a CIGAR. Without a
        // bar the CIGAR stays as it was.
        if (bar != std::string_view::npos) {
          b->cigar.assign(entry.substr(bar + 1));
          entry = entry.substr(0, bar);
        }
        // Drops the dot and the base at the other end, which belongs to the reference: both ".ACG"
        // and "GAC." leave "AC". isSingleBreakend() guarantees the two characters taken off.
        const std::string_view inserted = std::string_view(b->alt).substr(1, b->alt.size() - 2);
        // Both orientations are stored to read away from the junction, inserted bases first. For
        // "GAC." with the bases TTG, TTGAC is turned into GTCAA: the inserted GT, then the
        // complement of the anchor G. matchRange() and mateAlt() count on this layout.
        if (b->orientation == 0) {
          b->hap.assign(inserted);
          b->hap.append(entry);
        } else {
          std::string joined(entry);
          joined.append(inserted);
          b->hap = reverseComplement(joined);
        }
      }
    }
    for (size_t s = 0; s < samples; ++s)
      for (it.init(e, static_cast<int>(s)); it.index >= 0; it.next()) {
        if (!keyIs(it, "AD") || !it.value) continue;
        splitCommas(std::string_view(it.value, static_cast<size_t>(it.valueLength)), items);
        // Item 0 of AD is the reference allele, so item j belongs to allele j - 1. The counts are
        // summed over the samples: "12,3,5" adds 3 to the first allele and 5 to the second.
        for (size_t j = 1; j < items.size(); ++j)
          if (Breakend* b = candidate(j - 1)) b->support += static_cast<int>(strtol(std::string(items[j]).c_str(), nullptr, 10));
      }
    for (Breakend& b : candidates) {
      const int64_t len = static_cast<int64_t>(b.hap.size());
      // Alleles dropped here are not found by save(), which then copies them as they stand. The
      // length test also guarantees that a haplotype is at least as long as the seed used in
      // matchRange().
      if (isRepeatPrefix(b.hap.data(), len) || len < min_match || b.support < min_support) continue;
      // A null value marks a breakend without a partner. If the key is already present, the first
      // entry stays.
      breakends.emplace(std::move(b), nullptr);
    }
  };
  walk(cache, onContig, onRecord, [](const std::string&) {});
}

// ---------------------------------------------------------------- matching

struct SVSolver::Haplotypes {
  // The haplotypes lie end to end in map order, so the inner loop of matchRange() reads contiguous
  // memory rather than map nodes. b points at the key in the map, which must outlive this object.
  struct Entry {
    const Breakend* b;
    size_t at;    // of the haplotype in text
    int64_t len;  // of the haplotype
    int64_t ins;
  };
  std::vector<Entry> flat;
  std::string text;

  Haplotypes(BreakendMap::const_iterator first, BreakendMap::const_iterator last) {
    size_t bytes = sizeof(uint64_t);
    for (auto it = first; it != last; ++it) bytes += it->first.hap.size();
    text.reserve(bytes);
    for (auto it = first; it != last; ++it) {
      flat.push_back(Entry{&it->first, text.size(), static_cast<int64_t>(it->first.hap.size()), it->first.ins()});
      text += it->first.hap;
    }
    text.append(sizeof(uint64_t), '\0');  // whole-word reads at the last bases
  }
};

void SVSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const {
  // The text runs to the end of the map and not just to last, since a breakend of this range is
  // also compared with the ones after the range.
  const Haplotypes h(first, breakends.end());
  matchRange(out, h, 0, static_cast<size_t>(std::distance(first, last)));
}

// Compares each breakend of [begin, end) with itself and with those after it, so a pair is
// examined once even when ranges run in parallel. The shared haplotypes are only read and results
// go to out alone.
void SVSolver::matchRange(std::vector<Adjacency>& out, const Haplotypes& h, size_t begin, size_t end) const {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("svsolver_solve");
  ResourceProfiler::Timer timer(counter);
  const int64_t seedLen = std::min(min_match, seedLenMax);
  const std::vector<Haplotypes::Entry>& flat = h.flat;
  const std::string& text = h.text;
  std::string probe;
  for (size_t i1 = begin; i1 < end; ++i1) {
    const Breakend& b1 = *flat[i1].b;
    assert(static_cast<int64_t>(b1.hap.size()) >= seedLen && "b1.hap.size() >= seed_len");
    const int64_t ins1 = flat[i1].ins;
    const int64_t len1 = flat[i1].len;
    // The seed is the seedLen bases that end at b1's junction with the reference. With too few
    // inserted bases it starts at 0 and reaches t bases past that point: for a seed of 20, ins1 =
    // 30 gives pos 10 and t 0, while ins1 = 5 gives pos 0 and t 15.
    const int64_t pos = std::max<int64_t>(0, ins1 - seedLen);
    const int64_t t = std::max<int64_t>(0, seedLen - ins1);
    probe = reverseComplement(std::string_view(b1.hap).substr(static_cast<size_t>(std::min(pos, len1)),
                                                              static_cast<size_t>(seedLen)));
    const int64_t m = static_cast<int64_t>(probe.size());
    // Exact search: every start whose first (up to) 8 bases equal the
    // probe's, compared as one word, then the rest; linear in the window
    // (the probe is at most seedLenMax bases) and every occurrence,
    // overlapping ones included, in increasing order (an empty probe occurs
    // at every position).
    const size_t head = static_cast<size_t>(std::min<int64_t>(m, 8));
    uint64_t headWord = 0, headMask = 0;
    std::memcpy(&headWord, probe.data(), head);
    std::memset(&headMask, 0xff, head);
    const char* rest = probe.data() + head;
    const size_t restLen = static_cast<size_t>(m) - head;
    const char* h1 = b1.hap.data();
    for (size_t i2 = i1; i2 < flat.size(); ++i2) {
      const Haplotypes::Entry& f2 = flat[i2];
      const int64_t ins2 = f2.ins, len2 = f2.len;
      // For a probe starting at p, b1's junction falls on p + t in h2. The window keeps it from
      // max_insertion before b2's own junction to max_overlap after it, as far as clamping to h2
      // allows. With ins2 = 10, max_insertion 4, max_overlap 30, t 0 and a full seed of 20 in a
      // long h2, p runs from 6 to 40.
      const int64_t lowCut = std::max<int64_t>(0, ins2 - max_insertion);
      const int64_t highCut = std::min(len2, ins2 + max_overlap);
      const int64_t wBegin = std::max<int64_t>(0, lowCut - t);
      const int64_t wEnd = std::min(len2, std::max<int64_t>(0, highCut - t) + seedLen);
      if (wEnd <= wBegin || wEnd - wBegin < m) continue;
      const char* h2 = text.data() + f2.at;
      // False when the same-locus rule ends the work on b2.
      auto occurrence = [&](int64_t p) {
        const Breakend& b2 = *f2.b;
        // Base i of h1 faces base c - 1 - i of h2. With pos 0, a seed of 20 and p = 3, c is 23:
        // h1[0] faces h2[22] and h1[19] faces h2[3].
        const int64_t c = p + seedLen + pos;
        const int64_t d = std::max<int64_t>(0, c - len1);
        const int64_t u = std::min(c, len1);
        // The whole shared stretch must agree, not just the seed: from h2[d] facing h1[u - 1]
        // until either haplotype ends. One mismatch drops this occurrence, and the search goes on.
        for (int64_t k = 0; u - 1 - k >= 0 && d + k < len2; ++k)
          if (h2[d + k] != complement(h1[u - 1 - k])) return true;
        const int64_t overlap = std::min(u, len2 - d);
        if (overlap < min_match) return true;
        // Counts the bases lying in the reference parts of both haplotypes. A negative value is
        // the number of inserted bases between the two parts: -4 means four bases that belong to
        // neither.
        const int homology = static_cast<int>(c - ins1 - ins2);
        int offset1 = 0, offset2 = 0;
        if (homology >= 1) {
          offset1 = b1.refOffset(homology);
          offset2 = b2.refOffset(homology);
        }
        // Opposite orientations, cancelling offsets and neighbouring positions describe the
        // reference joined to itself, not a rearrangement. For example, b1 at 99 with orientation
        // 1 and b2 at 100 with orientation 0, both offsets 0, satisfy 99 == 100 - 1.
        if (b1.chrom == b2.chrom && b1.orientation != b2.orientation && offset1 + offset2 == 0 &&
            static_cast<int64_t>(b1.pos) + offset1 == static_cast<int64_t>(b2.pos) - 1 + 2 * b2.orientation)
          return false;
        out.push_back(Adjacency{static_cast<int>(overlap), homology, offset1, offset2, &b1, &b2});
        return true;
      };
      // The search resumes one base further, so a pair can yield several adjacencies, from
      // overlapping seeds too.
      for (int64_t p = findProbe(h2, wBegin, wEnd - m, headWord, headMask, head, rest, restLen); p >= 0;
           p = findProbe(h2, p + 1, wEnd - m, headWord, headMask, head, rest, restLen))
        if (!occurrence(p)) break;
    }
  }
}

void SVSolver::solve() {
  adjacencies.clear();
  thread_coop* pool = ctx->pool;
  const size_t size = breakends.size();
  if (pool && chunkSize > 0 && size > static_cast<size_t>(chunkSize)) {
    const size_t chunk = static_cast<size_t>(chunkSize);
    // Rounds up, so 2500 breakends in chunks of 1000 make three tasks, the last with 500.
    const size_t n = (size + chunk - 1) / chunk;
    // One copy of the haplotypes that every chunk reads.
    const Haplotypes h(breakends.cbegin(), breakends.cend());
    std::vector<std::vector<Adjacency>> lists(n);
    std::vector<std::future<void>> futures;
    futures.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      // Each task fills a list of its own, so no lock is needed.
      std::vector<Adjacency>* list = &lists[k];
      const size_t first = k * chunk, last = std::min(size, first + chunk);
      futures.push_back(pool->submit([this, list, &h, first, last] { matchRange(*list, h, first, last); }));
    }
    // The tasks use h and lists, which are local to this block, so all must have finished before
    // the lists are joined. Joining in chunk order gives the same sequence as the single-threaded
    // branch.
    wait_each(pool, futures);
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    adjacencies.reserve(total);
    for (const auto& l : lists) adjacencies.insert(adjacencies.end(), l.begin(), l.end());
  } else {
    solveChunk(adjacencies, breakends.cbegin(), breakends.cend());
  }
  // Longest overlap first, then the order of the breakends, compared by value so that addresses do
  // not matter. Matches of the same pair with equal overlap keep the order of the search, which is
  // why the sort is stable.
  std::stable_sort(adjacencies.begin(), adjacencies.end(), [](const Adjacency& a, const Adjacency& b) {
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    if (a.b1 != b.b1) return *a.b1 < *b.b1;
    if (a.b2 != b.b2) return *a.b2 < *b.b2;
    return false;
  });
  for (const Adjacency& a : adjacencies) {
    if (dump_matches)
      fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.homology, a.b1->chrom.c_str(),
              a.b1->pos + 1, a.b1->orientation ? 'R' : 'L', a.b1->support, a.b2->chrom.c_str(), a.b2->pos + 1,
              a.b2->orientation ? 'R' : 'L', a.b2->support);
    auto e1 = breakends.find(*a.b1);
    auto e2 = a.b2 == a.b1 ? e1 : breakends.find(*a.b2);
    // The choice is greedy: a match is used only if both ends are still free. With A-B at 80, B-C
    // at 60 and C-D at 40, A-B is taken, B-C is skipped because B is used, and C-D is taken.
    if (e1->second || e2->second) continue;
    // Points into adjacencies, which must not be sorted or grown after this.
    e1->second = &a;
    e2->second = &a;
  }
}

// ---------------------------------------------------------------- output

std::string SVSolver::mateAlt(const Breakend& e, const Adjacency& a) {
  // The side is told by address, so e must be the key in the map and not a copy of it.
  const bool isB1 = &e == a.b1;
  const Breakend& m = isB1 ? *a.b2 : *a.b1;
  const int mateOffset = isB1 ? a.offset2 : a.offset1;
  const int64_t ins = e.ins(), h = a.homology;
  // Cuts a range to the string: from -2 with n 5 becomes the first three bases, and a range wholly
  // outside gives an empty view.
  auto piece = [](const std::string& s, int64_t from, int64_t n) {
    if (from < 0) {
      n += from;
      from = 0;
    }
    if (n <= 0 || from >= static_cast<int64_t>(s.size())) return std::string_view();
    return std::string_view(s).substr(static_cast<size_t>(from), static_cast<size_t>(n));
  };
  std::string junction;
  // Without inserted bases the junction is just the anchor, the first reference base of e's
  // haplotype.
  if (h >= 0) {
    junction.assign(piece(e.hap, ins, 1));
  } else if (ins + h >= 0) {
    // Takes the -h inserted bases before the anchor and the anchor itself: ins 10 and h -4 give
    // positions 6 to 10.
    junction.assign(piece(e.hap, ins + h, 1 - h));
  } else {
    // More bases are inserted than e's own haplotype holds, so the missing n come from the mate,
    // reverse-complemented. With ins 3 and h -5, two bases come from the mate, then e's three
    // inserted bases and the anchor.
    const int64_t n = -(ins + h);
    junction = reverseComplement(piece(m.hap, m.ins() - n, n));
    junction.append(piece(e.hap, 0, ins + 1));
  }
  const char bracket = m.orientation == 0 ? '[' : ']';
  char mate[64];
  // The offset moves the mate past the homologous bases, so that they are not counted on both
  // sides; the 1 turns the position into the 1-based one of VCF.
  snprintf(mate, sizeof mate, ":%u%c", static_cast<uint32_t>(static_cast<int64_t>(m.pos) + mateOffset + 1), bracket);
  std::string b(1, bracket);
  b += m.chrom;
  b += mate;
  // Haplotypes of orientation 1 are stored reversed, so the junction is turned back and put before
  // the mate, as in G[2:500[. For orientation 0 it follows the mate, as in ]2:500]G.
  return e.orientation == 1 ? reverseComplement(junction) + b : b + junction;
}

void SVSolver::save() {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("svsolver_save");
  ResourceProfiler::Timer timer(counter);
  VCFCache cache(input.c_str(), GenomeIndex::Param{});
  VCFHeader header;
  cache.readHeader(header);
  header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
  header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
  VCFWriter writer(name, VCFWriter::defaultParam());
  writer.open(output.c_str());
  writer.index->setContigs(*cache.getContigs());
  writer.writeHeader(header);
  const bool withSamples = !header.samples.empty();
  std::vector<std::string_view> alleles;
  std::vector<int> overlaps;
  std::string line, alt;
  // Only the fields compared by operator< are filled in; the others stay at their defaults.
  Breakend key;
  auto onContig = [&](const std::string& c) {
    key.chrom = c;
    writer.beginContig(c.c_str());
  };
  auto onRecord = [&](const VCFCache::Event* e) {
    altAlleles(e, alleles);
    // Alleles that gain no mate keep 0, so BNDOVL has one value per ALT allele.
    overlaps.assign(alleles.size(), 0);
    int replaced = 0, lo = 0, hi = 0;
    alt.clear();
    for (size_t k = 0; k < alleles.size(); ++k) {
      std::string_view text = alleles[k];
      // Declared outside the branch because text may view it until it is appended to alt.
      std::string mated;
      if (isSingleBreakend(text)) {
        key.pos = e->first();
        key.end = static_cast<uint32_t>(e->end);
        key.altIndex = static_cast<int>(k);
        auto it = breakends.find(key);
        if (it != breakends.end() && it->second) {
          const Adjacency& a = *it->second;
          mated = mateAlt(it->first, a);
          text = mated;
          overlaps[k] = a.overlap;
          ++replaced;
          // Homology leaves the exact position open between 0 and this breakend's own offset. An
          // offset of 3 gives 0,3 and one of -4 gives -4,0; several alleles of one record widen a
          // common interval.
          if (a.homology > 0) {
            const int own = &it->first == a.b1 ? a.offset1 : a.offset2;
            lo = std::min(lo, own);
            hi = std::max(hi, own);
          }
        }
      }
      if (k) alt += ',';
      alt.append(text);
    }
    line.assign(e->line);
    char buf[32];
    snprintf(buf, sizeof buf, "\t%u", static_cast<uint32_t>(e->start + 1));
    line += buf;
    for (int c = VCFCache::Event::kId; c <= VCFCache::Event::kInfo; ++c) {
      line += '\t';
      // ALT and INFO are rewritten only if an allele gained a mate; otherwise both are copied.
      if (c == VCFCache::Event::kAlt && replaced) {
        line += alt;
      } else if (c == VCFCache::Event::kInfo && replaced) {
        const char* info = e->column(c);
        const bool dot = std::strcmp(info, ".") == 0;
        if (!dot) line += info;
        if (lo != 0 || hi != 0) {
          snprintf(buf, sizeof buf, "%sCIPOS=%d,%d", dot ? "" : ";", lo, hi);
          line += buf;
        }
        // The separator is left out only when nothing precedes it. "." becomes BNDOVL=25, or
        // CIPOS=0,3;BNDOVL=25 with an interval, and X=1 becomes X=1;BNDOVL=25.
        line += (dot && lo == 0 && hi == 0) ? "BNDOVL" : ";BNDOVL";
        for (size_t k = 0; k < overlaps.size(); ++k) {
          // The first value follows "=" and later ones a comma, as in BNDOVL=0,25.
          snprintf(buf, sizeof buf, "%c%d", k ? ',' : '=', overlaps[k]);
          line += buf;
        }
      } else {
        line += e->column(c);
      }
    }
    if (withSamples)
      for (uint32_t c = VCFCache::Event::kFormat; c < std::min<uint32_t>(e->columnCount, VCFCache::Event::kEnd); ++c) {
        line += '\t';
        line += e->column(static_cast<int>(c));
      }
    line += '\n';
    if (!writer.appendRecord(line.data(), line.size(), e->first(), e->last()))
      throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", name.c_str(), output.c_str(),
                                 writer.fp->error_text()));
  };
  // Uses the same walk as load(), so records come with the same contig names and positions and the
  // keys match.
  walk(cache, onContig, onRecord, [&](const std::string&) { writer.finishContig(); });
  writer.close();
}
