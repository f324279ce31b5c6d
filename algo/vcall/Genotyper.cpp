/*
 * Genotypes samples from aligned reads, one reference window per step, and hands SNP and indel
 * records to the shared variant-call base. Options are parsed once into parameters, a likelihood
 * table and a pair HMM, and each engine reads these through bare pointers while keeping its own
 * buffers. A step loads the reference and reads, sums per-position log likelihoods for SNPs and
 * collects indel candidates, then walks the positions in order so that records come out sorted.
 * When a VCF of given variants is open, its sites replace discovery and also narrow the step.
 * Alleles are mostly pointers into the reference window, read bases or haplotype buffers, so those
 * must stay unchanged until the step's records are written.
 */
#include "algo/vcall/Genotyper.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>

#include "algo/algo/OptionSet.h"
#include "algo/vcall/PairHMM.h"
#include "algo/vcall/PileupAdd.h"
#include "base/strutil.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"

namespace {

TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper");

// The constructor compares these names as plain strings, so a row added here needs a matching
// branch there; an option with no branch is parsed and then ignored.
const OptionSet::Rows kOptions = OptionSet::compose({
    VariantCallAlgo::annotationRows(),
    {{"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"}},
    VariantCallAlgo::confidenceRows(VariantCallAlgo::kEmitModeHelp),
    {
        {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
        {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
        {"cap_base_qual", 1, 0, nullptr},
        {"phmm_param", 1, 0, nullptr},
        {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
        {"given", 1, 0, "Call only the variants given in a vcf file"},
        {"merge", 0, 0, nullptr},
        {"read_flag_mask", 1, 0, nullptr},
        {"sample", 1, 0, nullptr},
    },
});

// Passed as the site quality when a record is written without any likelihoods behind it; NaN keeps
// it apart from a computed quality of 0.
constexpr double kMissingQual = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Parses the options, then checks them, then builds what the engines share. The two early returns,
// for help and for a true result of takeOutputOrMerge, leave hmm null and table unbuilt, so no
// engine may run after them.
Genotyper::Genotyper(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions.data());
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output.vcf[.gz]")))
    return;
  std::vector<std::string> annotations, sampleNames;
  std::string given, ploidyText = "2";
  bool merging = false;
  int c, idx = 0;
  while ((c = opts.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    // The parser returns 'd' for the short form of dbsnp and 0 for a long option, whose name is
    // then looked up through idx.
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    else throw InvalidArgument(name + ": unknown option");
    const char* arg = optarg;
    if (opt == "annotation") {
      append_split(arg, ',', annotations);
    } else if (opt == "dbsnp") {
      dbsnp = arg;
    } else if (opt == "var_type") {
      if (!strcasecmp(arg, "SNP")) params.varType = kCallSnp;
      else if (!strcasecmp(arg, "INDEL")) params.varType = kCallIndel;
      else if (!strcasecmp(arg, "BOTH") || !strcasecmp(arg, "ALL")) params.varType = kCallSnp | kCallIndel;
      else throw InvalidArgument(name + ": unknown variant type " + arg);
    } else if (opt == "call_conf" || opt == "emit_conf") {
      // Below 0 the emit confidence keeps the alleles of no confidence (the
      // placeholder of confident and all modes); a call confidence below 0
      // is the same as 0.
      (opt == "call_conf" ? callConf : emitConf) =
          optionDouble(name, opt, arg, opt == "call_conf" ? 0 : -kMaxPhredOption, kMaxPhredOption);
    } else if (opt == "emit_mode") {
      if (!strcasecmp(arg, "variant")) emitMode = kEmitVariant;
      else if (!strcasecmp(arg, "confident")) emitMode = kEmitConfident;
      else if (!strcasecmp(arg, "all")) emitMode = kEmitAll;
      else throw InvalidArgument(name + ": unknown emit mode " + arg);
    } else if (opt == "genotype_model") {
      takeGenotypeModel(arg);
    } else if (opt == "min_base_qual") {
      params.minBaseQual = optionInt(name, opt, arg, 0, 255);
    } else if (opt == "cap_base_qual") {
      params.capBaseQual = optionInt(name, opt, arg, 0, 1);
    } else if (opt == "phmm_param") {
      // Repeated uses are joined with commas into one string, so values "x" and "y" reach
      // applyParamOption as "x,y".
      if (!params.phmmParam.empty()) params.phmmParam += ',';
      params.phmmParam += arg;
    } else if (opt == "ploidy") {
      // The upper bound here is nominal. The real limit is memory: the table grows with the
      // ploidy, and the failed allocation is reported further down with the text kept in
      // ploidyText.
      params.ploidy = optionInt(name, opt, arg, 1, INT_MAX);
      ploidyText = arg;
    } else if (opt == "given") {
      given = arg;
    } else if (opt == "merge") {
      merging = true;
    } else if (opt == "read_flag_mask") {
      params.readFlagMask = static_cast<uint32_t>(
          parseReadFlagMask(static_cast<int>(params.readFlagMask), arg, static_cast<int>(params.fixedFlagBits)));
    } else if (opt == "sample") {
      append_split(arg, ',', sampleNames);
    }
  }
  // A true result ends construction before the input checks, so that path asks for neither a
  // reference nor reads.
  if (takeOutputOrMerge(opts, argc, argv, merging)) return;
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(name + ": Missing reference and bam input");
  if (!ctx.reference) throw InvalidArgument(name + ": Missing reference");
  if (!ctx.reads) throw InvalidArgument(name + ": Missing bam input");
  if (params.varType < 1 || params.varType > 3) throw InvalidArgument(name + ": invalid variant type");
  if (!given.empty()) openGivenVcf(given, false);
  if (!sampleNames.empty()) selectSamples(sampleNames);
  if (!annotations.empty()) setAnnotations(annotations);
  hmm = std::make_unique<PairHMM>(static_cast<uint8_t>(45), static_cast<uint8_t>(10));
  // Applied after construction, so user parameters act on top of the two values given to the
  // constructor.
  hmm->applyParamOption(params.phmmParam, name);
  try {
    // Has to come after option parsing, as ploidy, quality floor and quality cap are all built
    // into the table. Changing params later would not change it.
    table.build(params.ploidy, params.minBaseQual, params.capBaseQual);
  } catch (const std::bad_alloc&) {
    // An allocation failure is turned into an argument error, because a ploidy too large for
    // memory is what the user can correct.
    throw InvalidArgument(name + ": invalid ploidy " + ploidyText);
  }
}

Genotyper::~Genotyper() = default;

// The engine keeps raw pointers to this object's params, hmm and table, so the Genotyper must
// outlive its engines.
Algo::Engine* Genotyper::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ------------------------------------------------------------------ engine

Genotyper::Engine::Engine(const AlgoContext& c, Genotyper* a)
    : VariantCallAlgo::Engine(c, a),
      prm(&a->params),
      hmm(a->hmm.get()),
      tbl(&a->table),
      G(a->table.genotypes),
      addRows_(pileup::addRowsKernels().best()) {
  // One count per base code 0 to 3; callSnp uses it to find the table index of a genotype when the
  // ploidy is above 2.
  baseIndex.counts.assign(4, 0);
  // One entry per sample, in the column order that slotOf returns. The vector keeps this size; an
  // empty gl inside an entry means the sample has no data at the site.
  gls.resize(samples->size());
  for (GenotypeLikelihoods& g : gls) g.ploidy = prm->ploidy;
}

// The block comes from aligned_alloc, so it is released with free and not with delete.
Genotyper::Engine::~Engine() { std::free(block); }

// Makes room for n positions and clears them. One block holds samples x positions x genotypes
// doubles, followed by two int32 counters per position. It grows when n exceeds the capacity and
// is otherwise reused.
void Genotyper::Engine::resizeBuffers(uint32_t n) {
  const size_t S = samples->size();
  if (capacity < n) {
    // The members are reset before the new allocation, so if that throws, the destructor frees a
    // null pointer and a later call does not trust the old capacity.
    std::free(block);
    block = nullptr;
    counters = nullptr;
    capacity = 0;
    // Bytes are rounded up to a multiple of the 16-byte alignment, as aligned_alloc expects. With
    // 10 genotypes, one sample and 101 positions, 88 x 101 = 8888 becomes 8896.
    const size_t bytes = ((8 * static_cast<size_t>(G) * S + 8) * n + 15) / 16 * 16;
    block = static_cast<double*>(std::aligned_alloc(16, bytes));
    if (!block) throw std::bad_alloc();
    capacity = n;
    // The offset uses the capacity and not the current n, so the counters stay in place when a
    // shorter step reuses the block.
    counters = reinterpret_cast<int32_t*>(block + S * capacity * static_cast<size_t>(G));
  }
  // The zeros carry meaning: callSnp takes a row of all zeros as a sample without data, so values
  // left from an earlier step would turn into false evidence.
  for (size_t s = 0; s < S; ++s) std::fill_n(row(static_cast<int>(s), 0), static_cast<size_t>(n) * G, 0.0);
  if (counters) std::fill_n(counters, 2 * static_cast<size_t>(n), 0);
}

// Returns the sample column of a read, or a negative value when it has no read group, its sample
// index is out of range, or its sample maps to no column. Callers skip negative results.
int Genotyper::Engine::slotOf(const Read& r) const {
  if (!r.rg || r.rg->sampleIndex < 0 || static_cast<size_t>(r.rg->sampleIndex) >= sampleToColumn->size()) return -1;
  return (*sampleToColumn)[static_cast<size_t>(r.rg->sampleIndex)];
}

// Starts an alignment walk and cuts the usable window [wsloc, weloc) for pairs whose fragment is
// shorter than the reads, where bases past the mate's end are not from the fragment. A caller may
// walk the alignment only if this returns true, meaning that something is left of the window.
bool Genotyper::Engine::beginUsable(const Read& r, Read::Alignment& a, Locus start, Locus end, int mask) {
  r.beginAlignment(a, start, end, mask);
  const int32_t t = r.isize;
  const uint16_t f = r.flag;
  // The flag bits ask for a paired read, both mates mapped, and the two mates on opposite strands.
  // The bound of 100 is on the signed isize, so a negative value passes whatever its size.
  if (t != 0 && t <= 100 && (f & 0x1) && !(f & 0xC) && ((f & 0x10) != 0) != ((f & 0x20) != 0)) {
    const int64_t mate = r.mpos;
    // Negating in 64 bits avoids the overflow that the smallest int32 value would cause.
    const uint32_t absT = t < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(t)) : static_cast<uint32_t>(t);
    if (!(f & 0x10)) {
      // A forward read loses what lies beyond the fragment's end: at position 1000 with isize 60,
      // the window stops at 1060 even if the read aligns to 1100.
      if (mate + t >= static_cast<int64_t>(r.pos)) a.weloc = std::min<Locus>(a.weloc, r.pos + absT);
    } else if (mate + 1 < static_cast<int64_t>(r.end)) {
      // A reverse read loses what lies before its mate: aligned to 990-1090 with the mate at 1000,
      // the window starts at 1000. The max can move the start up but not down, so a read starting
      // right of its mate is untouched.
      a.wsloc = std::max<Locus>(a.wsloc, static_cast<Locus>(mate));
    }
  }
  return a.wsloc < a.weloc;
}

// Adds one deletion to each deleted position, over all samples together. Reference N is skipped
// here as in the depth count, so callStep compares like with like.
void Genotyper::Engine::countDeletion(const Read::Alignment& a, Locus start) {
  for (Locus r = a.sloc; r < a.eloc; ++r) {
    const char b = shardRef[r - start];
    if (b != 'N' && b != 'n') ++deletions(r - start);
  }
}

// Adds the evidence of one read over [segStart, segEnd) to a sample's rows in two passes: first a
// table row is looked up for each position, then the kernel adds them in bulk. alignStart and
// alignOffset describe the whole aligned block, so a caller can pass just part of it.
void Genotyper::Engine::addSegmentLikelihoods(const Read& read, const uint8_t* bases, const uint8_t* quals,
                                              Locus start, Locus segStart, Locus segEnd, Locus alignStart,
                                              int32_t alignOffset, double* rows) {
  if (segEnd <= segStart) return;
  const uint8_t* codes = BaseLikelihoodTable::codes();
  const int minQ = tbl->minBaseQual;
  const bool cap = tbl->capBaseQual != 0;
  const uint32_t n = segEnd - segStart;
  const double** look = lookups(n);
  const uint32_t i0 = segStart - start;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = i0 + k;
    // Null marks a position that adds nothing, and it must be written each time because the lookup
    // array is reused between segments.
    look[k] = nullptr;
    const char rb = shardRef[i];
    if (rb == 'N' || rb == 'n') continue;
    // Read offset of the base: a block starting at 1000 with offset 5, entered at segStart 1010
    // with k = 2, gives 5 + 12 = 17.
    const int32_t o = alignOffset + static_cast<int32_t>(segStart + k - alignStart);
    const unsigned b = codes[bases[o]];
    if (b <= 3) {
      unsigned q = quals[o];
      // With the cap on, a base is not trusted more than the placement of its read.
      if (cap && q > read.mapq) q = read.mapq;
      if (static_cast<int>(q) >= minQ) look[k] = tbl->single(q, b);
    }
    // Depth also counts bases that are too low in quality or not A, C, G or T, so a position can
    // have depth and still an all-zero likelihood row.
    ++depth(i);
  }
  addRows_(rows + static_cast<size_t>(i0) * G, look, n, G);
}

// Scores each read as independent evidence. Diploid calling passes just the reads left after
// overlapping mates are set apart; at other ploidies it receives the whole read list.
void Genotyper::Engine::addReadLikelihoods(const std::list<Read*>& list, Locus start, Locus end) {
  for (const Read* rp : list) {
    const Read& r = *rp;
    const int s = slotOf(r);
    if (s < 0) continue;
    Read::Alignment a;
    if (!beginUsable(r, a, start, end, Read::SNP | Read::DEL)) continue;
    const uint8_t* bases = r.getBases();
    double* rows = row(s, 0);
    while (r.nextAlignment(a)) {
      if (a.type == Read::DEL) countDeletion(a, start);
      else addSegmentLikelihoods(r, bases, r.quals, start, a.sloc, a.eloc, a.sloc, a.soff, rows);
    }
  }
}

// Scores mates that overlap. The list holds the two mates of a pair next to each other. Both
// alignments are walked together, and where both cover a position the pair adds one joint table
// row instead of two, since the two bases were read from the same fragment and are not
// independent.
void Genotyper::Engine::addPairLikelihoods(const std::list<Read*>& list, Locus start, Locus end) {
  const uint8_t* codes = BaseLikelihoodTable::codes();
  const int minQ = tbl->minBaseQual;
  const bool cap = tbl->capBaseQual != 0;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const Read& m1 = **it;
    // The second step inside the body, with the one in the loop header, moves on by a pair. A last
    // read without a partner is left out, and the break keeps the iterator from passing the end.
    if (++it == list.end()) break;
    const Read& m2 = **it;
    // The sample is taken from the first mate and used for both.
    const int s = slotOf(m1);
    if (s < 0) continue;
    double* rows = row(s, 0);
    Read::Alignment a1, a2;
    // The short circuit matters: nextAlignment is called only when a usable window remains.
    bool h1 = beginUsable(m1, a1, start, end, Read::SNP | Read::DEL) && m1.nextAlignment(a1);
    bool h2 = beginUsable(m2, a2, start, end, Read::SNP | Read::DEL) && m2.nextAlignment(a2);
    const uint8_t *b1 = m1.getBases(), *b2 = m2.getBases();
    while (h1 || h2) {
      // The order of the tests carries the logic. Deletions are consumed first, then a mate whose
      // partner has run out, so the last three branches can assume two live blocks of aligned
      // bases.
      if (h1 && a1.type == Read::DEL) {
        countDeletion(a1, start);
        h1 = m1.nextAlignment(a1);
      } else if (!h2) {
        addSegmentLikelihoods(m1, b1, m1.quals, start, a1.sloc, a1.eloc, a1.sloc, a1.soff, rows);
        h1 = m1.nextAlignment(a1);
      } else if (a2.type == Read::DEL) {
        countDeletion(a2, start);
        h2 = m2.nextAlignment(a2);
      } else if (!h1) {
        addSegmentLikelihoods(m2, b2, m2.quals, start, a2.sloc, a2.eloc, a2.sloc, a2.soff, rows);
        h2 = m2.nextAlignment(a2);
      } else if (a1.eloc <= a2.sloc) {
        addSegmentLikelihoods(m1, b1, m1.quals, start, a1.sloc, a1.eloc, a1.sloc, a1.soff, rows);
        h1 = m1.nextAlignment(a1);
      } else if (a1.sloc >= a2.eloc) {
        addSegmentLikelihoods(m2, b2, m2.quals, start, a2.sloc, a2.eloc, a2.sloc, a2.soff, rows);
        h2 = m2.nextAlignment(a2);
      } else {
        // The overlap is [u, v). For blocks 100-150 and 120-180 it is 120-150; the first mate
        // alone is scored for 100-120, and 150-180 stays for the next round. At most one of the
        // two leading parts is non-empty, as u is the start of one block.
        const Locus u = std::max(a1.sloc, a2.sloc), v = std::min(a1.eloc, a2.eloc);
        if (a1.sloc < u) addSegmentLikelihoods(m1, b1, m1.quals, start, a1.sloc, u, a1.sloc, a1.soff, rows);
        if (a2.sloc < u) addSegmentLikelihoods(m2, b2, m2.quals, start, a2.sloc, u, a2.sloc, a2.soff, rows);
        const uint32_t i0 = u - start, n = v - u;
        const double** look = lookups(n);
        for (uint32_t k = 0; k < n; ++k) {
          const Locus r = u + k;
          const uint32_t i = i0 + k;
          look[k] = nullptr;
          const char rb = shardRef[i];
          if (rb == 'N' || rb == 'n') continue;
          const int32_t o1 = a1.soff + static_cast<int32_t>(r - a1.sloc);
          const int32_t o2 = a2.soff + static_cast<int32_t>(r - a2.sloc);
          const unsigned c1 = codes[b1[o1]], c2 = codes[b2[o2]];
          unsigned q1 = m1.quals[o1], q2 = m2.quals[o2];
          if (cap && q1 > m1.mapq) q1 = m1.mapq;
          if (cap && q2 > m2.mapq) q2 = m2.mapq;
          if (c1 <= 3 && c2 <= 3) {
            // With two readable bases a weak one is passed on with quality 0 and not dropped, as
            // the pair lookup needs both. In the branches with a single readable base, a weak one
            // leaves the position null.
            if (static_cast<int>(q1) < minQ) q1 = 0;
            if (static_cast<int>(q2) < minQ) q2 = 0;
            look[k] = tbl->pair(q1, q2, c1, c2);
          } else if (c1 <= 3) {
            if (static_cast<int>(q1) >= minQ) look[k] = tbl->single(q1, c1);
          } else if (c2 <= 3) {
            if (static_cast<int>(q2) >= minQ) look[k] = tbl->single(q2, c2);
          }
          // Counts two although just one row is added, so that depth means read bases here as in
          // addSegmentLikelihoods.
          depth(i) += 2;
        }
        addRows_(rows + static_cast<size_t>(i0) * G, look, n, G);
        // The offset must move before sloc, because the distance is measured from the old start.
        // In the example above the second block goes to start 150 with its offset raised by 30.
        a1.soff += static_cast<int32_t>(v - a1.sloc);
        a1.sloc = v;
        a2.soff += static_cast<int32_t>(v - a2.sloc);
        a2.sloc = v;
        // Both mates may finish here when their blocks end at the same position.
        if (a1.sloc >= a1.eloc) h1 = m1.nextAlignment(a1);
        if (a2.sloc >= a2.eloc) h2 = m2.nextAlignment(a2);
      }
    }
  }
}

// Writes a record without likelihoods or quality. It reads the reference through stepStart and
// passes on the step's read list, so it can be used only within a step.
void Genotyper::Engine::writeEmpty(Locus p, const std::vector<Allele>& alleles) {
  for (GenotypeLikelihoods& g : gls) g.gl.clear();
  outputVariant(static_cast<int>(p), Allele(shardRef + (p - stepStart), 1), alleles, gls, &reads, nullptr, nullptr,
                kMissingQual);
}

// Calls one position in three stages: choose the alternates, from the given sites or from each
// sample's best genotype; cut the base likelihoods down to genotypes of REF and those alternates;
// then compute the quality. The reference base must not be N, as its code is used as an index.
void Genotyper::Engine::callSnp(Locus p, Locus start, const std::list<Read*>& list) {
  const uint32_t i = p - start;
  const uint8_t* codes = BaseLikelihoodTable::codes();
  const char* letters = BaseLikelihoodTable::letters();
  const unsigned r = codes[static_cast<uint8_t>(shardRef[i])];
  const int P = prm->ploidy;
  const int S = static_cast<int>(gls.size());
  const int* gc = tbl->genotypeCounts.data();
  alts.clear();
  bool anyData = false;
  auto hasData = [&](const double* L) {
    for (int k = 0; k < G; ++k)
      if (L[k] != 0) return true;
    return false;
  };
  // Adds an alternate once, in the order samples first show it, and ignores the reference base.
  // The allele points into the letters table and owns no text.
  auto addAlt = [&](unsigned code) {
    if (code == r) return;
    for (const Allele& a : alts)
      if (a.length == 1 && a.bases[0] == letters[code]) return;
    alts.emplace_back(letters + code, 1);
  };
  const Allele ref(shardRef + i, 1);
  auto given = givenCache ? givenSnpSites.find(p) : givenSnpSites.end();
  if (givenCache) {
    if (given != givenSnpSites.end())
      for (const AllelePair& ap : given->second) alts.push_back(ap.alt);
    for (int s = 0; s < S; ++s) {
      gls[s].gl.clear();
      if (hasData(row(s, i))) {
        // A placeholder that marks the sample as having data. It is read back as the value to
        // subtract below, so in this mode nothing is taken off before the maximum is.
        gls[s].gl.push_back(0.0);
        anyData = true;
      }
    }
    if (!anyData) {
      if (emitMode == kEmitAll) {
        outputVariant(static_cast<int>(p), ref, alts, gls, &list, nullptr, nullptr, kMissingQual);
      }
      return;
    }
  } else {
    for (int s = 0; s < S; ++s) {
      gls[s].gl.clear();
      const double* L = row(s, i);
      if (!hasData(L)) continue;
      anyData = true;
      int best;
      double bestValue;
      if (P == 2 || P == 1) {
        // Starting from homozygous reference makes ties go to the reference, since the loop below
        // needs a strictly greater value. Genotype j <= k has index k(k+1)/2 + j, so reference
        // code 2 gives 3 + 2 = 5. At higher ploidies a tie goes to the lowest index.
        best = P == 2 ? static_cast<int>(r * (r + 1) / 2 + r) : static_cast<int>(r);
        bestValue = L[best];
      } else {
        best = 0;
        bestValue = -std::numeric_limits<double>::infinity();
      }
      for (int k = 0; k < G; ++k)
        if (L[k] > bestValue) {
          best = k;
          bestValue = L[k];
        }
      // Four copy counts per genotype, one for each base code.
      const int* c = gc + 4 * best;
      if (P == 2) {
        // First and second base of the genotype (j <= k).
        unsigned j = 0;
        while (c[j] == 0) ++j;
        // Counts {0, 1, 0, 1} give j = 1 and then k = 3; counts with a 2 are homozygous and give k
        // = j.
        unsigned k = c[j] == 2 ? j : j + 1;
        while (c[k] == 0) ++k;
        addAlt(j);
        if (k != j) addAlt(k);
      } else {
        for (unsigned b = 0; b < 4; ++b)
          if (c[b] > 0) addAlt(b);
      }
      // Keeps the best value for the normalisation below; a non-empty vector also says that the
      // sample has data.
      gls[s].gl.push_back(bestValue);
    }
  }
  if (alts.empty()) {
    if (emitMode == kEmitVariant) return;
    if (!anyData) {
      if (emitMode == kEmitAll) outputVariant(static_cast<int>(p), ref, alts, gls, &list, nullptr, nullptr, kMissingQual);
      return;
    }
    // Samples with data all favour the reference, but the emit mode still wants a record, so a
    // placeholder alternate is needed: base code 0, or code 1 if the reference is code 0.
    alts.emplace_back(letters + (r == 0 ? 1 : 0), 1);
  }
  // Site likelihoods over REF and the alternates.
  const int n = static_cast<int>(alts.size());
  std::vector<unsigned>& siteCodes = siteCodes_;
  // Maps a site allele number to its base code, with REF first. The alternates must be single
  // plain bases for this to hold.
  siteCodes.assign(1, r);
  for (const Allele& a : alts) siteCodes.push_back(codes[static_cast<uint8_t>(a.bases[0])]);
  for (int s = 0; s < S; ++s) {
    std::vector<double>& g = gls[s].gl;
    if (g.empty()) continue;
    // Read before the vector is cleared and reused for the site likelihoods.
    const double m = g[0];
    const double* L = row(s, i);
    g.clear();
    if (P == 2) {
      // The loops follow the VCF genotype order 0/0, 0/1, 1/1, 0/2 and so on. Alleles are not in
      // code order, hence the min and max: with codes {2, 0}, genotype 0/1 becomes lo 0 and hi 2,
      // index 3.
      for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= k; ++j) {
          unsigned lo = std::min(siteCodes[j], siteCodes[k]), hi = std::max(siteCodes[j], siteCodes[k]);
          g.push_back(L[hi * (hi + 1) / 2 + lo] - m);
        }
    } else if (P == 1) {
      for (int k = 0; k <= n; ++k) g.push_back(L[siteCodes[k]] - m);
    } else {
      siteIndex.counts.assign(static_cast<size_t>(n) + 1, 0);
      // Walks the genotypes over the site's alleles and translates each to the genotype over four
      // bases. The counts must be cleared and the index recalculated each time, or copies of the
      // previous genotype would remain.
      for (siteIndex.reset(P); siteIndex.index >= 0; siteIndex.next()) {
        std::fill(baseIndex.counts.begin(), baseIndex.counts.end(), 0);
        for (int k = 0; k <= n; ++k)
          if (siteIndex.counts[k] > 0) baseIndex.set(siteCodes[k], siteIndex.counts[k]);
        baseIndex.recalc();
        g.push_back(L[baseIndex.index] - m);
      }
    }
    // In discovery the best genotype consists of alleles listed here, so subtracting it already
    // puts the top at 0. Given alleles may not include the best genotype, so the maximum has to be
    // taken over the listed ones.
    double M = 0;
    if (givenCache) M = *std::max_element(g.begin(), g.end());
    for (double& v : g) v = truncateToTenths(v - M);
  }
  double qual = 0;
  const int kept = computeQual(ref, alts, gls, &qual, emitMode, genotypeModel == kMultinomial, true, callConf, emitConf);
  if (kept != 0) outputVariant(static_cast<int>(p), ref, alts, gls, &list, nullptr, nullptr, qual);
}

// Loads the given records that start in the window and sorts the sites into SNP, indel and other
// maps. It narrows start and end to the span of the sites found and returns false if nothing was
// stored. Stored alleles point into record text, givenText or the letters table.
bool Genotyper::Engine::loadGivenSites(Locus& start, Locus& end) {
  indelSites.clear();
  givenSnpSites.clear();
  otherGivenSites.clear();
  givenRecords.clear();
  givenText.clear();
  givenCache->advance(start, end);
  givenCache->fetch(start, end, givenRecords);
  const bool snp = prm->varType & kCallSnp, indel = prm->varType & kCallIndel;
  const char* letters = BaseLikelihoodTable::letters();
  Locus lowest = 0, highest = 0;
  bool any = false;
  std::vector<Allele> alleles;
  // Turns a bracketed name such as <DEL> into its short code; a name without a code becomes an
  // empty allele, which the filter below removes.
  auto symbolic = [](const char* t, int len) {
    if (len > 2 && t[0] == '<' && t[len - 1] == '>') {
      const char* code = Allele::encodeSymbolic(t, len);
      return Allele(code, code[0] ? 1 : 0);
    }
    return Allele(t, len);
  };
  auto usable = [&](const VCFCache::Event* ev) {
    // Records starting before the window are refused even if they reach into it, so neighbouring
    // steps do not both take them. The sign is tested before the cast to Locus.
    if (ev->start < 0 || static_cast<Locus>(ev->start) < start || static_cast<Locus>(ev->start) >= end) return false;
    const char* filter = ev->column(VCFCache::Event::kFilter);
    if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) return false;
    const char* refText = ev->column(VCFCache::Event::kRef);
    const size_t refLen = strlen(refText);
    if (refLen == 0 || refText[0] == '<') return true;
    givenRef.resize(refLen);
    const int got = ctx->reference->getSequence(ctx->shard.contig, static_cast<Locus>(ev->start),
                                                static_cast<Locus>(ev->start) + static_cast<Locus>(refLen),
                                                givenRef.data());
    // A reference that can't be read does not reject the record; otherwise as many bases as were
    // obtained are compared.
    return got < 0 || givenRefMatches(ev, givenRef.data(), static_cast<size_t>(got));
  };
  // Splits an ALT list at its commas. If REF is A at a position whose longest REF is ATT, the tail
  // is TT and ALT G becomes GTT, which describes the same change over the longer REF.
  auto appendAlts = [&](const char* altText, const char* tail, size_t tailLen) {
    if (strcmp(altText, ".") == 0) return;
    for (const char* a = altText;;) {
      const char* comma = strchr(a, ',');
      const int len = static_cast<int>(comma ? comma - a : static_cast<long>(strlen(a)));
      Allele x = symbolic(a, len);
      if (tailLen > 0 && x.length > 0 && !x.isSymbolic()) {
        // An allele of a shorter REF at the position, carried to the longest
        // one as the merged record writes it.
        givenText.emplace_back(a, static_cast<size_t>(len));
        givenText.back().append(tail, tailLen);
        // Taken after the append, which may move the text. The allele keeps this pointer, so the
        // container must not move its strings when it grows.
        x = Allele(givenText.back().data(), static_cast<int32_t>(givenText.back().size()));
      }
      alleles.push_back(x);
      if (!comma) break;
      a = comma + 1;
    }
  };
  for (size_t i = 0; i < givenRecords.size();) {
    const VCFCache::Event* ev = givenRecords[i];
    if (!usable(ev)) {
      ++i;
      continue;
    }
    // The records at one position (split multi-allelic records) are read as
    // the one record that lists all their alleles over the longest REF.
    size_t j = i + 1;
    const char* refText = ev->column(VCFCache::Event::kRef);
    std::vector<const VCFCache::Event*> group{ev};
    // Relies on records with the same start being next to each other. Unusable ones are passed
    // over but still consumed.
    for (; j < givenRecords.size() && givenRecords[j]->start == ev->start; ++j) {
      if (!usable(givenRecords[j])) continue;
      group.push_back(givenRecords[j]);
      const char* r = givenRecords[j]->column(VCFCache::Event::kRef);
      if (strlen(r) > strlen(refText)) refText = r;
    }
    i = j;
    Locus pos = static_cast<Locus>(ev->start);
    const size_t longest = strlen(refText);
    Allele ref = symbolic(refText, static_cast<int>(longest));
    alleles.clear();
    for (const VCFCache::Event* g : group) {
      const char* r = g->column(VCFCache::Event::kRef);
      const size_t n = strlen(r);
      if (n > longest || strncmp(r, refText, n) != 0) continue;  // not the same reference
      appendAlts(g->column(VCFCache::Event::kAlt), refText + n, longest - n);
    }
    if (ref.length > 0) {
      auto unusable = [&ref](const Allele& a) {
        if (a.length == 0) return true;
        if (a.length == 1 && static_cast<unsigned char>(a.bases[0]) < 0x20) return true;
        if (a.length == 1 && a.bases[0] == '*') return true;
        // strchr also finds the terminating zero of its string, so a zero byte needs its own test.
        for (int k = 0; k < a.length; ++k)
          if (!strchr("ACGTNacgtn", a.bases[k]) || a.bases[k] == 0) return true;
        // A copy of REF is no alternate.
        return a.length == ref.length && memcmp(a.bases, ref.bases, static_cast<size_t>(a.length)) == 0;
      };
      alleles.erase(std::remove_if(alleles.begin(), alleles.end(), unusable), alleles.end());
      // An allele listed by two records at the position counts once.
      for (size_t a = 1; a < alleles.size();) {
        bool seen = false;
        for (size_t b = 0; b < a && !seen; ++b)
          seen = alleles[b].length == alleles[a].length &&
                 memcmp(alleles[b].bases, alleles[a].bases, static_cast<size_t>(alleles[a].length)) == 0;
        if (seen)
          alleles.erase(alleles.begin() + static_cast<std::ptrdiff_t>(a));
        else
          ++a;
      }
    }
    if (!alleles.empty()) {
      // Common suffix, then common prefix; every allele keeps a base.
      for (;;) {
        // The suffix goes first, which keeps the site leftmost: CAA to CA becomes CA to C at the
        // same position, while taking the prefix first would give AA to A one base later.
        if (ref.length <= 1) break;
        bool same = true;
        for (const Allele& a : alleles)
          if (a.length <= 1 || a.bases[a.length - 1] != ref.bases[ref.length - 1]) same = false;
        if (!same) break;
        --ref.length;
        for (Allele& a : alleles) --a.length;
      }
      for (;;) {
        if (ref.length <= 1) break;
        bool same = true;
        for (const Allele& a : alleles)
          if (a.length <= 1 || a.bases[0] != ref.bases[0]) same = false;
        if (!same) break;
        // Dropping a leading base moves the site right, so pos must follow. CAG to CTG loses its G
        // above and its C here, and ends as A to T at pos + 1.
        ++ref.bases, --ref.length, ++pos;
        for (Allele& a : alleles) ++a.bases, --a.length;
      }
      // A single-base site genotypes base letters: lower case is read as
      // upper case and an 'N' alternate is left out.
      if (ref.length == 1) {
        for (Allele& a : alleles)
          if (a.length == 1) {
            const char* hit = strchr("acgt", a.bases[0]);
            if (hit && a.bases[0]) a.bases = letters + (hit - "acgt");
          }
        alleles.erase(std::remove_if(alleles.begin(), alleles.end(),
                                     [](const Allele& a) { return a.length == 1 && (a.bases[0] == 'N' || a.bases[0] == 'n'); }),
                      alleles.end());
      }
    }
    // Here 0 means that no alternate is left, 1 is a pure SNP site, and bit 2 marks a site with an
    // indel. A site mixing both types is therefore handled as an indel.
    const unsigned kind = alleles.empty() ? 0 : Allele::variantType(ref, alleles);
    if (kind == 0) {
      if (!indelSites.count(pos) && !givenSnpSites.count(pos) && !otherGivenSites.count(pos))
        otherGivenSites[pos].push_back({ref, Allele()});
    } else if (kind == 1) {
      if (snp) {
        std::vector<AllelePair>& v = givenSnpSites[pos];
        // Trimming can bring two groups to one position; the first to arrive keeps it.
        if (v.empty())
          for (const Allele& a : alleles) v.push_back({ref, a});
      }
    } else if (kind & 2) {
      if (indel) {
        std::vector<AllelePair>& v = indelSites[pos];
        if (v.empty())
          for (const Allele& a : alleles) v.push_back({ref, a});
      }
    }
    // The span also takes in sites of a type that was not asked for, although they are not stored.
    if (!any || pos < lowest) lowest = pos;
    if (!any || pos > highest) highest = pos;
    any = true;
  }
  if (any) {
    // Positions are those after trimming, so the new end can lie beyond the one passed in.
    start = lowest;
    end = highest + 1;
  }
  return indelSites.size() + givenSnpSites.size() + otherGivenSites.size() > 0;
}

void Genotyper::Engine::exec(Locus start, Locus end) {
  // The bounds go by value and callStep may narrow its copies, so regionStart below still gets the
  // end that was asked for.
  callStep(start, end);
  // Reads that end before the next step are no longer needed: the read
  // window may drop them (else every fetch of a shard walks all its reads).
  regionStart = end;
}

// Runs one step. The order matters: given sites fix the window, the buffers are sized for it, the
// reference may shorten it at the contig end, and only then are reads fetched, evidence summed and
// positions called.
void Genotyper::Engine::callStep(Locus start, Locus end) {
  if (givenCache && !loadGivenSites(start, end)) return;
  if (end <= start) return;
  resizeBuffers(end - start);
  const bool snp = prm->varType & kCallSnp, indel = prm->varType & kCallIndel;
  const char* contig = ctx->shard.contig;
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer timer(counter);
    // Indels need flanking sequence for their haplotypes, so 200 bases are added on each side and
    // clamped at 0: start 1000 loads from 800, start 150 from 0.
    const Locus ws = indel ? (start < 200 ? 0 : start - 200) : start;
    const Locus we = indel ? end + 200 : end;
    refBases.resize(we - ws);
    const int got = ctx->reference->getSequence(contig, ws, we, refBases.data());
    if (got < 0) throw RuntimeError(algo->name + ": failed to read the reference at " + contig + ":" + std::to_string(ws + 1));
    if (got == 0) return;
    // Fewer bases than asked for come back at the end of a contig; refEnd and the step's end
    // follow what was really read.
    refBases.resize(static_cast<size_t>(got));
    // Ambiguity codes (R, Y, M, ...) count as N: no call is made there.
    for (char& b : refBases)
      if (b != 'A' && b != 'C' && b != 'G' && b != 'T') b = 'N';
    refStart = ws;
    refEnd = ws + static_cast<Locus>(got);
    end = std::min(end, refEnd);
    if (end <= start) return;
    // Points into refBases and holds until that vector is next resized.
    shardRef = refBases.data() + (start - ws);
    stepStart = start;
  }
  knownVariants.clear();
  if (dbsnpCache) {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_db");
    ResourceProfiler::Timer timer(counter);
    dbsnpCache->advance(start, end);
    dbsnpCache->fetch(start, end, knownVariants);
  }
  reads.clear();
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch");
    ResourceProfiler::Timer timer(counter);
    ctx->reads->fetch(start, end, prm->readFlagMask, reads);
    // Reads without a sample column are dropped here, so the empty test below and the later stages
    // see just the samples being called.
    reads.remove_if([this](const Read* r) { return slotOf(*r) < 0; });
  }
  if (reads.empty() && emitMode != kEmitAll) return;
  // With given variants the map was already filled by loadGivenSites, and findIndels would clear
  // it.
  if (indel && !givenCache) {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("calc_indel");
    ResourceProfiler::Timer timer(counter);
    findIndels(reads, start, end);
  }
  if (snp && (!givenCache || !givenSnpSites.empty())) {
    if (prm->ploidy == 2) {
      static ResourceProfiler::Counter* overlaps = ResourceProfiler::counter("find_overlaps");
      static ResourceProfiler::Counter* calc = ResourceProfiler::counter("calc_snp");
      {
        ResourceProfiler::Timer timer(overlaps);
        // A copy of the pointers is split so that the full list stays available for output. Both
        // parts are scored afterwards, so a read must end up in only one of them.
        single = reads;
        pairs.clear();
        extractOverlappingPairs(single, pairs);
      }
      ResourceProfiler::Timer timer(calc);
      addReadLikelihoods(single, start, end);
      addPairLikelihoods(pairs, start, end);
    } else {
      static ResourceProfiler::Counter* calc = ResourceProfiler::counter("calc_snp");
      ResourceProfiler::Timer timer(calc);
      addReadLikelihoods(reads, start, end);
    }
  }
  static ResourceProfiler::Counter* variant = ResourceProfiler::counter("variant");
  ResourceProfiler::Timer timer(variant);
  for (Locus p = start; p < end; ++p) {
    const uint32_t i = p - start;
    // A given site left without a usable alternate is not genotyped; it gets an empty record in
    // the mode that emits everything.
    if (givenCache && otherGivenSites.count(p)) {
      if (emitMode == kEmitAll) {
        alts.clear();
        writeEmpty(p, alts);
      }
      continue;
    }
    if (snp && shardRef[i] != 'N') {
      // Counts are over all samples. Deletions may make up at most 5% of depth plus deletions: 96
      // bases with 4 deletions pass (4 <= 5), 95 with 6 do not (6 > 5.05).
      const bool callable = depth(i) >= 1 && deletions(i) <= 0.05 * (depth(i) + deletions(i));
      if (!givenCache) {
        // In discovery the mode that emits everything genotypes even a position that fails the
        // test, while a given site that fails it is written without likelihoods.
        if (emitMode == kEmitAll || callable) callSnp(p, start, reads);
      } else {
        auto it = givenSnpSites.find(p);
        if (it != givenSnpSites.end()) {
          if (callable) {
            callSnp(p, start, reads);
          } else if (emitMode == kEmitAll) {
            alts.clear();
            for (const AllelePair& ap : it->second) alts.push_back(ap.alt);
            writeEmpty(p, alts);
          }
        }
      }
    }
    // Tested with count first because callIndel looks the site up with operator[], which would
    // insert an empty entry. A SNP record at the same position is written before the indel.
    if (indel && indelSites.count(p)) callIndel(p, start, end, reads);
  }
  // The lists hold bare pointers, dropped here so that none is kept once the read window moves on.
  reads.clear();
  single.clear();
  pairs.clear();
}

namespace {

std::string_view view(const Allele& a) { return std::string_view(a.bases, static_cast<size_t>(a.length)); }

// Compares allele text and not addresses, so the same indel seen in different reads falls on one
// map key.
struct CandidateLess {
  bool operator()(const std::pair<Allele, Allele>& x, const std::pair<Allele, Allele>& y) const {
    int c = view(x.first).compare(view(y.first));
    if (c != 0) return c < 0;
    return view(x.second) < view(y.second);
  }
};

// An empty allele passes, which is needed as an insertion has an empty reference part and a
// deletion an empty alternate.
bool plainBases(const Allele& a) {
  for (int k = 0; k < a.length; ++k)
    if (!strchr("ACGT", a.bases[k]) || a.bases[k] == 0) return false;
  return true;
}

}  // namespace

// Finds indel candidates, each filed under its anchor, the base just before the event. For each
// sample one pass counts coverage and events per anchor, and a second collects alleles where
// events are frequent enough. Coverage and events are reset per sample; candidate counts and the
// insertion and deletion totals run over all samples.
void Genotyper::Engine::findIndels(const std::list<Read*>& list, Locus start, Locus end) {
  indelSites.clear();
  const size_t n = end - start;
  coverage.assign(n, 0);
  events.assign(n, 0);
  shardIns.assign(n, 0);
  shardDel.assign(n, 0);
  std::map<Locus, std::map<std::pair<Allele, Allele>, int, CandidateLess>> candidates;
  // Alignments are walked without an end limit so that an indel starting at the step's last base
  // is seen whole; the loops apply the end themselves.
  const Locus noLimit = std::numeric_limits<Locus>::max();
  const int S = static_cast<int>(samples->size());
  auto refAt = [&](Locus x) { return refBases.data() + (x - refStart); };
  for (int s = 0; s < S; ++s) {
    // The base quality floor serves here as a floor on mapping quality, and callIndel applies the
    // same test.
    auto usable = [&](const Read& r) { return slotOf(r) == s && static_cast<int>(r.mapq) >= prm->minBaseQual; };
    for (const Read* rp : list) {
      const Read& r = *rp;
      if (!usable(r)) continue;
      Read::Alignment a;
      if (!beginUsable(r, a, start, noLimit, Read::INS | Read::DEL)) continue;
      for (Locus x = a.wsloc; x < std::min(a.weloc, end); ++x) ++coverage[x - start];
      while (r.nextAlignment(a)) {
        const Locus e = a.sloc;
        // The anchor is e - 1. In a step 1000-2000, e = 1000 has anchor 999 and belongs to the
        // step before, while e = 2000 has anchor 1999 and belongs here.
        if (e <= start) continue;
        if (e > end) break;
        // An event at the very start of the window has no usable anchor base in the read.
        if (e == a.wsloc) continue;
        ++events[e - 1 - start];
      }
    }
    for (const Read* rp : list) {
      const Read& r = *rp;
      if (!usable(r)) continue;
      Read::Alignment a;
      if (!beginUsable(r, a, start, noLimit, Read::INS | Read::DEL)) continue;
      const char* bases = reinterpret_cast<const char*>(r.getBases());
      while (r.nextAlignment(a)) {
        const Locus e = a.sloc;
        if (e <= start) continue;
        if (e > end) break;
        if (e == a.wsloc) continue;
        const uint32_t i = e - 1 - start;
        const bool ins = a.type == Read::INS;
        ++(ins ? shardIns : shardDel)[i];
        // At least a quarter of the sample's covering reads must show an event here: coverage 20
        // needs 5. The totals above were already raised, so they also include events that fail
        // this.
        if (events[i] < 0.25 * coverage[i]) continue;
        auto& set = candidates[e - 1];
        std::pair<Allele, Allele> cand;
        int weight = 1;
        if (ins) {
          if (a.ptype == Read::DEL) continue;
          cand = {Allele(refAt(e), 0), Allele(bases + a.soff, a.eoff - a.soff)};
          // The window ends at this insertion, so the read may show just part of it, and it is
          // matched by prefix. With ACG seen 3 times, AC raises it to 4 and adds no entry of its
          // own; ACGT replaces it and starts at 1 + 3 = 4.
          if (e == a.weloc) {
            for (auto it = set.begin(); it != set.end();) {
              if (it->first.first.length != 0) {
                ++it;
                continue;
              }
              const std::string_view mine = view(cand.second), theirs = view(it->first.second);
              if (theirs.substr(0, mine.size()) == mine) {
                ++it->second;
                weight = 0;
                ++it;
              } else if (mine.size() > theirs.size() && mine.substr(0, theirs.size()) == theirs) {
                weight += it->second;
                set.erase(it);
                break;
              } else {
                ++it;
              }
            }
          }
        } else {
          // The deleted text is taken from the loaded reference, so a deletion running past it
          // can't be described.
          if (a.eloc > refEnd) continue;
          cand = {Allele(refAt(e), static_cast<int32_t>(a.eloc - e)), Allele(refAt(e), 0)};
        }
        if (weight < 1) continue;
        set[cand] += weight;
      }
    }
    // The next sample's fraction must be measured against its own reads.
    std::fill(coverage.begin(), coverage.end(), 0);
    std::fill(events.begin(), events.end(), 0);
  }
  for (auto& [anchor, set] : candidates) {
    const uint32_t i = anchor - start;
    if (shardIns[i] < 5 && shardDel[i] < 5) continue;
    // Keeps 80 bases of reference on both sides. The window normally reaches 200 past the step, so
    // the upper test matters near the contig end; testing refEnd < 80 first avoids wrapping the
    // subtraction.
    if (anchor < 80 || refEnd < 80 || anchor >= refEnd - 80) continue;
    for (auto& [cand, count] : set) {
      if (count < 5 || !plainBases(cand.first) || !plainBases(cand.second)) continue;
      Allele alt = cand.second;
      // The flag tells callIndel that the allele starts after the anchor, unlike a given allele,
      // which starts at the site itself. An inserted sequence still points into read memory.
      alt.flags = kFoundInReads;
      indelSites[anchor].push_back({cand.first, alt});
    }
  }
  std::fill(shardIns.begin(), shardIns.end(), 0);
  std::fill(shardDel.begin(), shardDel.end(), 0);
}

// Calls one indel site. Each allele becomes a haplotype spanning the loaded window, covering reads
// are scored against the reference and each haplotype with the pair HMM, the scores are combined
// into genotype likelihoods per sample, and the haplotypes are cut back to VCF alleles for output.
void Genotyper::Engine::callIndel(Locus p, Locus start, Locus end, const std::list<Read*>& list) {
  (void)end;
  std::vector<AllelePair>& E = indelSites[p];
  const Locus W0 = refStart, W1 = refEnd;
  int f = 0;
  for (const AllelePair& e : E) {
    const bool marked = (e.alt.flags & kFoundInReads) != 0;
    // Gives up on the site if an allele runs past the loaded reference, since the copy below would
    // read beyond it; 64-bit sums avoid wrapping.
    if (static_cast<uint64_t>(W1) < static_cast<uint64_t>(p) + static_cast<uint64_t>(e.ref.length) + (marked ? 1 : 0))
      return;
    const int change = e.alt.length - e.ref.length;
    // Keeps the largest length change by size, with its sign.
    if (std::abs(change) > std::abs(f)) f = change;
  }
  // Haplotypes: the window with each allele put in.
  hapBases.clear();
  hapOffsets.clear();
  for (const AllelePair& e : E) {
    // Both forms give the same haplotype: a given CA to C at p replaces two bases from p, and a
    // found A to nothing replaces one base from p + 1. Either way copying resumes at p + 2.
    const Locus s = (e.alt.flags & kFoundInReads) ? p + 1 : p;
    hapOffsets.push_back(static_cast<uint32_t>(hapBases.size()));
    hapBases.insert(hapBases.end(), refBases.data(), refBases.data() + (s - W0));
    hapBases.insert(hapBases.end(), e.alt.bases, e.alt.bases + e.alt.length);
    const Locus after = s + static_cast<Locus>(e.ref.length);
    hapBases.insert(hapBases.end(), refBases.data() + (after - W0), refBases.data() + (W1 - W0));
  }
  hapOffsets.push_back(static_cast<uint32_t>(hapBases.size()));
  alts.clear();
  // Pointers are taken once hapBases is complete, as growth would move it. The flags field is
  // borrowed for the length change, stored unsigned and cast back in cutAndWrite.
  for (size_t k = 0; k < E.size(); ++k)
    alts.emplace_back(hapBases.data() + hapOffsets[k], static_cast<int32_t>(hapOffsets[k + 1] - hapOffsets[k]),
                      static_cast<uint32_t>(E[k].alt.length - E[k].ref.length));
  // Sorted before scoring, so likelihood columns follow this order and not that of E. Given
  // alleles keep their listed order.
  if (!givenCache)
    std::stable_sort(alts.begin(), alts.end(), [](const Allele& x, const Allele& y) { return view(x) < view(y); });
  const size_t n = alts.size();
  readLikelihoods.clear();
  clips.clear();
  std::vector<int> rowSlot;
  const Locus noLimit = std::numeric_limits<Locus>::max();
  const int64_t N = std::max<int64_t>({static_cast<int64_t>(W0), static_cast<int64_t>(p) - 200, 0});
  const int64_t M = std::min<int64_t>(W1, static_cast<int64_t>(p) + 201);
  const int absF = std::abs(f);
  std::vector<ReadClip> one(1);
  for (const Read* rp : list) {
    const Read& r = *rp;
    if (!(r.pos <= p && p < r.end) || static_cast<int>(r.mapq) < prm->minBaseQual) continue;
    Read::Alignment a;
    if (!beginUsable(r, a, start, noLimit, Read::INS | Read::DEL)) continue;
    if (!(a.wsloc <= p && p < a.weloc)) continue;
    const size_t rowAt = readLikelihoods.size();
    // The likelihood row, clip and sample slot are added together to keep their indexes equal.
    // Column 0 is the reference. A read that can't be clipped keeps its zeros, which add 0 to
    // every genotype.
    readLikelihoods.resize(rowAt + n + 1, 0.0);
    ReadClip clip;
    clip.read = &r;
    clip.soff = 0;
    clip.eoff = r.len;
    clip.sloc = a.wsloc;
    clip.eloc = a.weloc;
    clip.s0 = r.pos;
    clip.e0 = r.end;
    clips.push_back(clip);
    rowSlot.push_back(slotOf(r));
    ReadClip around = clip;
    if (!r.getClipAround(static_cast<Locus>(N + 4), static_cast<Locus>(M - 3), p, f, 20, &around)) continue;
    // The scored stretch starts 3 bases before the clip. For a clip of 100 bases at 1000-1100, hs
    // is 997 and h is 1097; as 1099 <= 1103, h is widened to 1103, and without clamping L becomes
    // 105.
    const int64_t hs = std::max<int64_t>(std::max<int64_t>(around.sloc, 3) - 3, N);
    int64_t h = hs + (around.eoff - around.soff);
    const int64_t c = std::min<int64_t>(static_cast<int64_t>(around.eloc) + 3, M);
    if (h + 2 <= c) h = c;
    // The shortest haplotype can lack |f| bases, so stopping that much earlier keeps the stretch
    // inside each of them.
    const int64_t he = std::min<int64_t>(h, M - 1 - absF);
    const int64_t L = he - hs - 1;
    // Leaves the whole site without a record, not just this read.
    if (L <= 0) return;
    windows.clear();
    windows.emplace_back(refBases.data() + (hs - W0), static_cast<int32_t>(L));
    // The same offset fits each haplotype because they share the reference bases before the event.
    for (const Allele& al : alts) windows.emplace_back(al.bases + (hs - W0), static_cast<int32_t>(L));
    one[0] = around;
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("pairhmm");
    ResourceProfiler::Timer timer(counter);
    PairHMM::computeLikelihoods(hmm, one, windows, readLikelihoods.data() + rowAt, 0, 1, 0);
  }
  // Per-sample genotype likelihoods over the n + 1 haplotypes.
  const int P = prm->ploidy;
  const size_t rows = clips.size();
  bool anyValues = false;
  for (size_t s = 0; s < gls.size(); ++s) {
    std::vector<double>& g = gls[s].gl;
    g.clear();
    bool any = false;
    for (size_t k = 0; k < rows; ++k)
      if (rowSlot[k] == static_cast<int>(s) && !std::isnan(readLikelihoods[k * (n + 1)])) any = true;
    if (!any) continue;
    if (P == 2) {
      g.assign((n + 1) * (n + 2) / 2, 0.0);
      for (size_t k = 0; k < rows; ++k) {
        const double* l = &readLikelihoods[k * (n + 1)];
        if (rowSlot[k] != static_cast<int>(s) || std::isnan(l[0])) continue;
        size_t at = 0;
        for (size_t b = 0; b <= n; ++b)
          for (size_t j = 0; j <= b; ++j, ++at) {
            // Averages the two allele likelihoods in log space with the larger factored out, so
            // that tiny values don't underflow. Scores -2 and -12 give about -2.301; equal scores
            // give the score itself.
            const double hi = std::max(l[j], l[b]), lo = std::min(l[j], l[b]);
            g[at] += hi + std::log10(1 + std::pow(10.0, lo - hi)) - std::log10(2.0);
          }
      }
    } else if (P == 1) {
      g.assign(n + 1, 0.0);
      for (size_t k = 0; k < rows; ++k) {
        const double* l = &readLikelihoods[k * (n + 1)];
        if (rowSlot[k] != static_cast<int>(s) || std::isnan(l[0])) continue;
        for (size_t b = 0; b <= n; ++b) g[b] += l[b];
      }
    } else {
      siteIndex.counts.assign(n + 1, 0);
      for (siteIndex.reset(P); siteIndex.index >= 0; siteIndex.next()) {
        double sum = 0;
        for (size_t k = 0; k < rows; ++k) {
          const double* l = &readLikelihoods[k * (n + 1)];
          if (rowSlot[k] != static_cast<int>(s) || std::isnan(l[0])) continue;
          // The general form of the same average: each allele is weighted by its copies and the
          // sum divided by the ploidy. The factored-out best is taken just among alleles in the
          // genotype.
          double best = -std::numeric_limits<double>::infinity();
          for (size_t b = 0; b <= n; ++b)
            if (siteIndex.counts[b] > 0) best = std::max(best, l[b]);
          double t = 0;
          for (size_t b = 0; b <= n; ++b)
            if (siteIndex.counts[b] > 0) t += siteIndex.counts[b] * std::pow(10.0, l[b] - best);
          sum += best + std::log10(t) - std::log10(static_cast<double>(P));
        }
        g.push_back(sum);
      }
    }
    const double top = *std::max_element(g.begin(), g.end());
    for (double& v : g) v = truncateToTenths(v - top);
    anyValues = true;
  }
  // Cuts window-long haplotypes to alleles starting at p. K is the most negative length change, or
  // 0. For changes -2 and +1, K is -2, so REF has 3 bases and the alternates 1 and 4. Alleles of
  // length 0 are not cut, and they count towards K only when overAll is set.
  auto cutAndWrite = [&](double qual, bool overAll) {
    int K = 0;
    for (const Allele& al : alts)
      if (overAll || al.length != 0) K = std::min(K, static_cast<int>(static_cast<int32_t>(al.flags)));
    for (Allele& al : alts) {
      if (al.length == 0) continue;
      al.bases += p - W0;
      al.length = static_cast<int32_t>(al.flags) - K + 1;
      // The borrowed length change is removed before the allele reaches the writer.
      al.flags = 0;
    }
    const Allele ref(refBases.data() + (p - W0), 1 - K);
    // The annotators get the reads over the site (the sample depth counts
    // every read they are given), not all reads of the step.
    siteReads.clear();
    for (Read* r : list)
      if (r->pos <= p && p < r->end) siteReads.push_back(r);
    outputVariant(static_cast<int>(p), ref, alts, gls, &siteReads, &clips, readLikelihoods.data(), qual);
  };
  if (anyValues) {
    double qual = 0;
    // The alleles are still whole haplotypes here, so REF is passed as the whole window; cutting
    // happens after this. A result of 0 writes nothing, and a negative one sizes REF over all
    // alleles.
    const int R = computeQual(Allele(refBases.data(), static_cast<int32_t>(W1 - W0)), alts, gls, &qual, emitMode,
                              genotypeModel == kMultinomial, false, callConf, emitConf);
    if (R != 0) cutAndWrite(qual, R < 0);
  } else if (emitMode == kEmitAll && givenCache && !givenSnpSites.count(p)) {
    // No sample had a score. A given site still gets its record in the mode that emits everything,
    // unless a given SNP at this position is handled by the SNP path.
    cutAndWrite(kMissingQual, true);
  }
}
