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

#include "algo/algo/OptionSet.h"
#include "algo/vcall/PairHMM.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/flagfilter.h"

namespace {

TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper");

const OptionSet::Entry kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", 1, 0, "Call confidence level (default: 30)"},
    {"emit_conf", 1, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", 1, 0, "Minimum base quality to consider (default: 17)"},
    {"cap_base_qual", 1, 0, nullptr},
    {"phmm_param", 1, 0, nullptr},
    {"ploidy", 1, 0, "Sample ploidy (default: 2)"},
    {"given", 1, 0, "Call only the variants given in a vcf file"},
    {"merge", 0, 0, nullptr},
    {"read_flag_mask", 1, 0, nullptr},
    {"sample", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

void splitList(const char* text, std::vector<std::string>& out) {
  std::string all(text);
  size_t from = 0;
  for (size_t comma; (comma = all.find(',', from)) != std::string::npos; from = comma + 1)
    out.push_back(all.substr(from, comma - from));
  out.push_back(all.substr(from));
}

// A whole decimal integer; false for empty text, trailing characters or
// overflow.
bool parseLong(const char* text, long& v) {
  char* end = nullptr;
  errno = 0;
  v = strtol(text, &end, 10);
  return end != text && *end == 0 && errno == 0;
}

bool parseDouble(const char* text, double& v) {
  char* end = nullptr;
  v = strtod(text, &end);
  return end != text && *end == 0;
}

constexpr double kMissingQual = std::numeric_limits<double>::quiet_NaN();

}  // namespace

bool Genotyper::parsePhmmParams(const std::string& text, std::map<std::string, double>& out) {
  std::vector<std::string> items;
  splitList(text.c_str(), items);
  for (const std::string& item : items) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq + 1 >= item.size()) return false;
    double v;
    if (!parseDouble(item.c_str() + eq + 1, v)) return false;
    out[item.substr(0, eq)] = v;
  }
  return true;
}

Genotyper::Genotyper(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  OptionSet opts;
  opts.addTable(kOptions);
  if (ctx.mode == Help) {
    fprintf(stderr,
            "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo %s [algo_options] output.vcf[.gz]\n\n",
            name.c_str(), name.c_str());
    opts.usage(stderr, "Options for %s:\n", name.c_str());
    opts.reset();
    modes |= 1 << Help;
    return;
  }
  std::vector<std::string> annotations, sampleNames;
  std::string given, ploidyText = "2";
  bool merging = false;
  int c, idx = 0;
  while ((c = opts.parse(argc, argv, &idx)) != -1) {
    std::string opt;
    if (c == 'd') opt = "dbsnp";
    else if (c == 0) opt = opts.getEntries()[static_cast<size_t>(idx)].name;
    else throw InvalidArgument(name + ": unknown option");
    const char* arg = optarg;
    long v = 0;
    if (opt == "annotation") {
      splitList(arg, annotations);
    } else if (opt == "dbsnp") {
      dbsnp = arg;
    } else if (opt == "var_type") {
      if (!strcasecmp(arg, "SNP")) params.varType = kCallSnp;
      else if (!strcasecmp(arg, "INDEL")) params.varType = kCallIndel;
      else if (!strcasecmp(arg, "BOTH") || !strcasecmp(arg, "ALL")) params.varType = kCallSnp | kCallIndel;
      else throw InvalidArgument(name + ": unknown variant type " + arg);
    } else if (opt == "call_conf" || opt == "emit_conf") {
      double d;
      if (!parseDouble(arg, d)) throw InvalidArgument(name + ": invalid " + opt + " " + arg);
      (opt == "call_conf" ? callConf : emitConf) = d;
    } else if (opt == "emit_mode") {
      if (!strcasecmp(arg, "variant")) emitMode = kEmitVariant;
      else if (!strcasecmp(arg, "confident")) emitMode = kEmitConfident;
      else if (!strcasecmp(arg, "all")) emitMode = kEmitAll;
      else throw InvalidArgument(name + ": unknown emit mode " + arg);
    } else if (opt == "genotype_model") {
      if (!strcasecmp(arg, "coalescent")) genotypeModel = kCoalescent;
      else if (!strcasecmp(arg, "multinomial")) genotypeModel = kMultinomial;
      else throw InvalidArgument(name + ": unknown genotype model " + arg);
    } else if (opt == "min_base_qual") {
      if (!parseLong(arg, v) || static_cast<unsigned long>(v) > 255)
        throw InvalidArgument(name + ": invalid min_base_qual " + arg);
      params.minBaseQual = static_cast<int>(v);
    } else if (opt == "cap_base_qual") {
      if (!parseLong(arg, v) || static_cast<unsigned long>(v) > 1)
        throw InvalidArgument(name + ": invalid cap_base_qual " + arg);
      params.capBaseQual = static_cast<int>(v);
    } else if (opt == "phmm_param") {
      if (!params.phmmParam.empty()) params.phmmParam += ',';
      params.phmmParam += arg;
    } else if (opt == "ploidy") {
      if (!parseLong(arg, v) || v < 1 || v > INT32_MAX) throw InvalidArgument(name + ": invalid ploidy " + arg);
      params.ploidy = static_cast<int>(v);
      ploidyText = arg;
    } else if (opt == "given") {
      given = arg;
    } else if (opt == "merge") {
      merging = true;
    } else if (opt == "read_flag_mask") {
      params.readFlagMask = static_cast<uint32_t>(
          parseReadFlagMask(static_cast<int>(params.readFlagMask), arg, static_cast<int>(params.fixedFlagBits)));
    } else if (opt == "sample") {
      splitList(arg, sampleNames);
    }
  }
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (!merging && rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  output = argv[rest];
  if (merging) {
    if (ctx.mode != NonTraversal) throw InvalidArgument(name + ": --merge must not have input reference or bam files");
    if (rest + 1 >= argc) throw InvalidArgument(name + ": no partial files for merge");
    const int count = argc - rest - 1;
    char** parts = argv + rest + 1;
    mergeAction = [this, count, parts] { mergePartialFiles(count, parts); };
    return;
  }
  if (!ctx.reference && !ctx.reads) throw InvalidArgument(name + ": Missing reference and bam input");
  if (!ctx.reference) throw InvalidArgument(name + ": Missing reference");
  if (!ctx.reads) throw InvalidArgument(name + ": Missing bam input");
  if (params.varType < 1 || params.varType > 3) throw InvalidArgument(name + ": invalid variant type");
  if (!given.empty()) {
    givenCache = new VCFCache(given.c_str(), GenomeIndex::Param());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    ctx.reference->getContigs(contigs, byName);
    if (!givenCache->checkContigs(contigs, byName, false))
      throw InvalidArgument(name + ": contigs in vcf " + given + " are not compatible with the reference");
  }
  if (!sampleNames.empty()) {
    const std::vector<std::string> inputs = samples;
    std::vector<std::string> names;
    std::vector<int> slots;
    std::vector<int> map(inputs.size(), -1);
    bool bad = false;
    for (const std::string& s : sampleNames) {
      if (std::find(names.begin(), names.end(), s) != names.end()) {
        fprintf(stderr, "%s: sample name %s is already specified\n", name.c_str(), s.c_str());
        bad = true;
        continue;
      }
      auto it = std::find(inputs.begin(), inputs.end(), s);
      if (it == inputs.end()) {
        fprintf(stderr, "%s: sample name %s is not in input\n", name.c_str(), s.c_str());
        bad = true;
        continue;
      }
      const int input = static_cast<int>(it - inputs.begin());
      map[static_cast<size_t>(input)] = static_cast<int>(names.size());
      names.push_back(s);
      slots.push_back(input);
    }
    if (bad) throw InvalidArgument(name + ": invalid sample list");
    samples = names;
    columnToSample = slots;
    sampleToColumn = map;
  }
  if (!annotations.empty()) setAnnotations(annotations);
  hmm = std::make_unique<PairHMM>(static_cast<uint8_t>(45), static_cast<uint8_t>(10));
  if (!params.phmmParam.empty()) {
    std::map<std::string, double> kv;
    if (!parsePhmmParams(params.phmmParam, kv))
      throw InvalidArgument(name + ": invalid phmm_param format " + params.phmmParam);
    if (!hmm->setParams(kv)) throw InvalidArgument(name + ": invalid phmm_param settings " + params.phmmParam);
  }
  try {
    table.build(params.ploidy, params.minBaseQual, params.capBaseQual);
  } catch (const std::bad_alloc&) {
    throw InvalidArgument(name + ": invalid ploidy " + ploidyText);
  }
}

Genotyper::~Genotyper() = default;

Algo::Engine* Genotyper::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ------------------------------------------------------------------ engine

Genotyper::Engine::Engine(const AlgoContext& c, Genotyper* a)
    : VariantCallAlgo::Engine(c, a), prm(&a->params), hmm(a->hmm.get()), tbl(&a->table), G(a->table.genotypes) {
  baseIndex.counts.assign(4, 0);
  gls.resize(samples->size());
  for (GenotypeLikelihoods& g : gls) g.ploidy = prm->ploidy;
}

Genotyper::Engine::~Engine() { std::free(block); }

void Genotyper::Engine::resizeBuffers(uint32_t n) {
  const size_t S = samples->size();
  if (capacity < n) {
    std::free(block);
    block = nullptr;
    counters = nullptr;
    capacity = 0;
    const size_t bytes = ((8 * static_cast<size_t>(G) * S + 8) * n + 15) / 16 * 16;
    block = static_cast<double*>(std::aligned_alloc(16, bytes));
    if (!block) throw std::bad_alloc();
    capacity = n;
    counters = reinterpret_cast<int32_t*>(block + S * capacity * static_cast<size_t>(G));
  }
  for (size_t s = 0; s < S; ++s) std::fill_n(row(static_cast<int>(s), 0), static_cast<size_t>(n) * G, 0.0);
  if (counters) std::fill_n(counters, 2 * static_cast<size_t>(n), 0);
}

int Genotyper::Engine::slotOf(const Read& r) const {
  if (!r.rg || r.rg->sampleIndex < 0 || static_cast<size_t>(r.rg->sampleIndex) >= sampleToColumn->size()) return -1;
  return (*sampleToColumn)[static_cast<size_t>(r.rg->sampleIndex)];
}

bool Genotyper::Engine::beginUsable(const Read& r, Read::Alignment& a, Locus start, Locus end, int mask) {
  r.beginAlignment(a, start, end, mask);
  const int32_t t = r.isize;
  const uint16_t f = r.flag;
  if (t != 0 && t <= 100 && (f & 0x1) && !(f & 0xC) && ((f & 0x10) != 0) != ((f & 0x20) != 0)) {
    const int64_t mate = r.mpos;
    const uint32_t absT = t < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(t)) : static_cast<uint32_t>(t);
    if (!(f & 0x10)) {
      if (mate + t >= static_cast<int64_t>(r.pos)) a.weloc = std::min<Locus>(a.weloc, r.pos + absT);
    } else if (mate + 1 < static_cast<int64_t>(r.end)) {
      a.wsloc = std::max<Locus>(a.wsloc, static_cast<Locus>(mate));
    }
  }
  return a.wsloc < a.weloc;
}

void Genotyper::Engine::countDeletion(const Read::Alignment& a, Locus start) {
  for (Locus r = a.sloc; r < a.eloc; ++r) {
    const char b = shardRef[r - start];
    if (b != 'N' && b != 'n') ++deletions(r - start);
  }
}

void Genotyper::Engine::addSegmentLikelihoods(const Read& read, const uint8_t* bases, const uint8_t* quals,
                                              Locus start, Locus segStart, Locus segEnd, Locus alignStart,
                                              int32_t alignOffset, double* rows) {
  const uint8_t* codes = BaseLikelihoodTable::codes();
  const int minQ = tbl->minBaseQual;
  const bool cap = tbl->capBaseQual != 0;
  for (Locus r = segStart; r < segEnd; ++r) {
    const uint32_t i = r - start;
    const char rb = shardRef[i];
    if (rb == 'N' || rb == 'n') continue;
    const int32_t o = alignOffset + static_cast<int32_t>(r - alignStart);
    const unsigned b = codes[bases[o]];
    if (b <= 3) {
      unsigned q = quals[o];
      if (cap && q > read.mapq) q = read.mapq;
      if (static_cast<int>(q) >= minQ) {
        const double* v = tbl->single(q, b);
        double* out = rows + static_cast<size_t>(i) * G;
        for (int k = 0; k < G; ++k) out[k] += v[k];
      }
    }
    ++depth(i);
  }
}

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

void Genotyper::Engine::addPairLikelihoods(const std::list<Read*>& list, Locus start, Locus end) {
  const uint8_t* codes = BaseLikelihoodTable::codes();
  const int minQ = tbl->minBaseQual;
  const bool cap = tbl->capBaseQual != 0;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const Read& m1 = **it;
    if (++it == list.end()) break;
    const Read& m2 = **it;
    const int s = slotOf(m1);
    if (s < 0) continue;
    double* rows = row(s, 0);
    Read::Alignment a1, a2;
    bool h1 = beginUsable(m1, a1, start, end, Read::SNP | Read::DEL) && m1.nextAlignment(a1);
    bool h2 = beginUsable(m2, a2, start, end, Read::SNP | Read::DEL) && m2.nextAlignment(a2);
    const uint8_t *b1 = m1.getBases(), *b2 = m2.getBases();
    while (h1 || h2) {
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
        const Locus u = std::max(a1.sloc, a2.sloc), v = std::min(a1.eloc, a2.eloc);
        if (a1.sloc < u) addSegmentLikelihoods(m1, b1, m1.quals, start, a1.sloc, u, a1.sloc, a1.soff, rows);
        if (a2.sloc < u) addSegmentLikelihoods(m2, b2, m2.quals, start, a2.sloc, u, a2.sloc, a2.soff, rows);
        for (Locus r = u; r < v; ++r) {
          const uint32_t i = r - start;
          const char rb = shardRef[i];
          if (rb == 'N' || rb == 'n') continue;
          const int32_t o1 = a1.soff + static_cast<int32_t>(r - a1.sloc);
          const int32_t o2 = a2.soff + static_cast<int32_t>(r - a2.sloc);
          const unsigned c1 = codes[b1[o1]], c2 = codes[b2[o2]];
          unsigned q1 = m1.quals[o1], q2 = m2.quals[o2];
          if (cap && q1 > m1.mapq) q1 = m1.mapq;
          if (cap && q2 > m2.mapq) q2 = m2.mapq;
          const double* val = nullptr;
          if (c1 <= 3 && c2 <= 3) {
            if (static_cast<int>(q1) < minQ) q1 = 0;
            if (static_cast<int>(q2) < minQ) q2 = 0;
            val = tbl->pair(q1, q2, c1, c2);
          } else if (c1 <= 3) {
            if (static_cast<int>(q1) >= minQ) val = tbl->single(q1, c1);
          } else if (c2 <= 3) {
            if (static_cast<int>(q2) >= minQ) val = tbl->single(q2, c2);
          }
          if (val) {
            double* out = rows + static_cast<size_t>(i) * G;
            for (int k = 0; k < G; ++k) out[k] += val[k];
          }
          depth(i) += 2;
        }
        a1.soff += static_cast<int32_t>(v - a1.sloc);
        a1.sloc = v;
        a2.soff += static_cast<int32_t>(v - a2.sloc);
        a2.sloc = v;
        if (a1.sloc >= a1.eloc) h1 = m1.nextAlignment(a1);
        if (a2.sloc >= a2.eloc) h2 = m2.nextAlignment(a2);
      }
    }
  }
}

void Genotyper::Engine::writeEmpty(Locus p, const std::vector<Allele>& alleles) {
  for (GenotypeLikelihoods& g : gls) g.gl.clear();
  outputVariant(static_cast<int>(p), Allele(shardRef + (p - stepStart), 1), alleles, gls, &reads, nullptr, nullptr,
                kMissingQual);
}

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
      const int* c = gc + 4 * best;
      if (P == 2) {
        // First and second base of the genotype (j <= k).
        unsigned j = 0;
        while (c[j] == 0) ++j;
        unsigned k = c[j] == 2 ? j : j + 1;
        while (c[k] == 0) ++k;
        addAlt(j);
        if (k != j) addAlt(k);
      } else {
        for (unsigned b = 0; b < 4; ++b)
          if (c[b] > 0) addAlt(b);
      }
      gls[s].gl.push_back(bestValue);
    }
  }
  if (alts.empty()) {
    if (emitMode == kEmitVariant) return;
    if (!anyData) {
      if (emitMode == kEmitAll) outputVariant(static_cast<int>(p), ref, alts, gls, &list, nullptr, nullptr, kMissingQual);
      return;
    }
    alts.emplace_back(letters + (r == 0 ? 1 : 0), 1);
  }
  // Site likelihoods over REF and the alternates.
  const int n = static_cast<int>(alts.size());
  std::vector<unsigned>& siteCodes = siteCodes_;
  siteCodes.assign(1, r);
  for (const Allele& a : alts) siteCodes.push_back(codes[static_cast<uint8_t>(a.bases[0])]);
  for (int s = 0; s < S; ++s) {
    std::vector<double>& g = gls[s].gl;
    if (g.empty()) continue;
    const double m = g[0];
    const double* L = row(s, i);
    g.clear();
    if (P == 2) {
      for (int k = 0; k <= n; ++k)
        for (int j = 0; j <= k; ++j) {
          unsigned lo = std::min(siteCodes[j], siteCodes[k]), hi = std::max(siteCodes[j], siteCodes[k]);
          g.push_back(L[hi * (hi + 1) / 2 + lo] - m);
        }
    } else if (P == 1) {
      for (int k = 0; k <= n; ++k) g.push_back(L[siteCodes[k]] - m);
    } else {
      siteIndex.counts.assign(static_cast<size_t>(n) + 1, 0);
      for (siteIndex.reset(P); siteIndex.index >= 0; siteIndex.next()) {
        std::fill(baseIndex.counts.begin(), baseIndex.counts.end(), 0);
        for (int k = 0; k <= n; ++k)
          if (siteIndex.counts[k] > 0) baseIndex.set(siteCodes[k], siteIndex.counts[k]);
        baseIndex.recalc();
        g.push_back(L[baseIndex.index] - m);
      }
    }
    double M = 0;
    if (givenCache) M = *std::max_element(g.begin(), g.end());
    for (double& v : g) v = -0.1 * std::trunc(-10 * (v - M));
  }
  double qual = 0;
  const int kept = computeQual(ref, alts, gls, &qual, emitMode, genotypeModel == kMultinomial, true, callConf, emitConf);
  if (kept != 0) outputVariant(static_cast<int>(p), ref, alts, gls, &list, nullptr, nullptr, qual);
}

bool Genotyper::Engine::loadGivenSites(Locus& start, Locus& end) {
  indelSites.clear();
  givenSnpSites.clear();
  otherGivenSites.clear();
  givenRecords.clear();
  givenCache->advance(start, end);
  givenCache->fetch(start, end, givenRecords);
  const bool snp = prm->varType & kCallSnp, indel = prm->varType & kCallIndel;
  const char* letters = BaseLikelihoodTable::letters();
  Locus lowest = 0, highest = 0;
  bool any = false;
  std::vector<Allele> alleles;
  for (const VCFCache::Event* ev : givenRecords) {
    if (ev->start < 0 || static_cast<Locus>(ev->start) < start || static_cast<Locus>(ev->start) >= end) continue;
    const char* filter = ev->column(VCFCache::Event::kFilter);
    if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) continue;
    Locus pos = static_cast<Locus>(ev->start);
    auto symbolic = [](const char* t, int len) {
      if (len > 2 && t[0] == '<' && t[len - 1] == '>') {
        const char* code = Allele::encodeSymbolic(t, len);
        return Allele(code, code[0] ? 1 : 0);
      }
      return Allele(t, len);
    };
    const char* refText = ev->column(VCFCache::Event::kRef);
    Allele ref = symbolic(refText, static_cast<int>(strlen(refText)));
    alleles.clear();
    const char* altText = ev->column(VCFCache::Event::kAlt);
    if (strcmp(altText, ".") != 0) {
      for (const char* a = altText;;) {
        const char* comma = strchr(a, ',');
        const int len = static_cast<int>(comma ? comma - a : static_cast<long>(strlen(a)));
        alleles.push_back(symbolic(a, len));
        if (!comma) break;
        a = comma + 1;
      }
    }
    if (ref.length > 0) {
      auto unusable = [](const Allele& a) {
        if (a.length == 0) return true;
        if (a.length == 1 && static_cast<unsigned char>(a.bases[0]) < 0x20) return true;
        if (a.length == 1 && a.bases[0] == '*') return true;
        for (int k = 0; k < a.length; ++k)
          if (!strchr("ACGTNacgtn", a.bases[k]) || a.bases[k] == 0) return true;
        return false;
      };
      alleles.erase(std::remove_if(alleles.begin(), alleles.end(), unusable), alleles.end());
    }
    if (!alleles.empty()) {
      // Common suffix, then common prefix; every allele keeps a base.
      for (;;) {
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
    const unsigned kind = alleles.empty() ? 0 : Allele::variantType(ref, alleles);
    if (kind == 0) {
      if (!indelSites.count(pos) && !givenSnpSites.count(pos) && !otherGivenSites.count(pos))
        otherGivenSites[pos].push_back({ref, Allele()});
    } else if (kind == 1) {
      if (snp) {
        std::vector<AllelePair>& v = givenSnpSites[pos];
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
    if (!any || pos < lowest) lowest = pos;
    if (!any || pos > highest) highest = pos;
    any = true;
  }
  if (any) {
    start = lowest;
    end = highest + 1;
  }
  return indelSites.size() + givenSnpSites.size() + otherGivenSites.size() > 0;
}

void Genotyper::Engine::exec(Locus start, Locus end) {
  if (givenCache && !loadGivenSites(start, end)) return;
  if (end <= start) return;
  resizeBuffers(end - start);
  const bool snp = prm->varType & kCallSnp, indel = prm->varType & kCallIndel;
  const char* contig = ctx->shard.contig;
  {
    static ResourceProfiler::Counter* counter = ResourceProfiler::counter("fetch_ref");
    ResourceProfiler::Timer timer(counter);
    const Locus ws = indel ? (start < 200 ? 0 : start - 200) : start;
    const Locus we = indel ? end + 200 : end;
    refBases.resize(we - ws);
    const int got = ctx->reference->getSequence(contig, ws, we, refBases.data());
    if (got < 0) throw RuntimeError(algo->name + ": failed to read the reference at " + contig + ":" + std::to_string(ws + 1));
    if (got == 0) return;
    refBases.resize(static_cast<size_t>(got));
    refStart = ws;
    refEnd = ws + static_cast<Locus>(got);
    end = std::min(end, refEnd);
    if (end <= start) return;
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
    reads.remove_if([this](const Read* r) { return slotOf(*r) < 0; });
  }
  if (reads.empty() && emitMode != kEmitAll) return;
  // Indel discovery and indel calls are not part of this caller yet.
  (void)indel;
  if (snp && (!givenCache || !givenSnpSites.empty())) {
    if (prm->ploidy == 2) {
      static ResourceProfiler::Counter* overlaps = ResourceProfiler::counter("find_overlaps");
      static ResourceProfiler::Counter* calc = ResourceProfiler::counter("calc_snp");
      {
        ResourceProfiler::Timer timer(overlaps);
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
    if (givenCache && otherGivenSites.count(p)) {
      if (emitMode == kEmitAll) {
        alts.clear();
        writeEmpty(p, alts);
      }
      continue;
    }
    if (snp && shardRef[i] != 'N') {
      const bool callable = depth(i) >= 1 && deletions(i) <= 0.05 * (depth(i) + deletions(i));
      if (!givenCache) {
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
  }
  reads.clear();
  single.clear();
  pairs.clear();
}
