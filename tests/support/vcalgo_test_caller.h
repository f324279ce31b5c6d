// A small caller on the variant-calling base, registered by the programs
// that include this header (tests and a benchmark), never by driver itself.
//
// Per position it counts the bases of the reads per sample; a position
// where one non-reference base has at least two reads and a fifth of the
// depth becomes a candidate SNP with diploid genotype likelihoods under a 1%
// error rate, read clips and read-versus-allele likelihoods; every other
// position (and, in gvcf mode, a candidate that is not emitted) feeds the
// reference confidence. Options:
//   --emit_mode MODE --call_conf Q --emit_conf Q --annotation LIST
//   --dbsnp VCF --gq_bands TEXT --split_by_sample FILE --tag TEXT --merge
// and the output path last (with --merge: the output, then the parts).
#pragma once

#include <getopt.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "base/exception.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace vcalgotest {

// Parses the options of a small SNP caller and hands out engines that do the calling shard by
// shard. An engine's exec first tabulates base counts per position and sample, then walks the
// shard from left to right and offers candidates to callSite. In gvcf mode, positions that are not
// written as variants gather in a run, which flushRun turns into reference confidence. The run and
// the count table are shared by these methods, so the walk must stay in position order and a run
// must be flushed before the variant that ends it is written.
class TestCaller : public VariantCallAlgo {
 public:
  class CallerEngine;

  TestCaller(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    static const OptionSet::Entry table[] = {
        {"emit_mode", 1, 0, "variant, confident, all or gvcf"},
        {"call_conf", 1, 0, "Call confidence"},
        {"emit_conf", 1, 0, "Emit confidence"},
        {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix"},
        {"dbsnp", 1, 0, "Known variants"},
        {"gq_bands", 1, 0, "GQ bands"},
        {"split_by_sample", 1, 0, "Split groups"},
        {"tag", 1, 0, "Any text"},
        {"merge", 0, 0, "Merge partial files"},
        {nullptr, 0, 0, nullptr},
    };
    OptionSet opts;
    opts.addTable(table);
    // Help returns before the output path is required, so the object is left without options or
    // output.
    if (ctx.mode == Help) {
      modes |= 1 << Help;
      fprintf(stderr, "Usage for %s:\n", argv[0]);
      opts.usage(stderr, "Options for %s:\n", argv[0]);
      opts.reset();
      return;
    }
    setCommandLine(argc, argv);
    bool merging = false;
    int c, idx;
    while ((c = opts.parse(argc, argv, &idx)) != -1) {
      if (c != 0) throw InvalidArgument(name + ": unknown option");
      // tag has no branch below, so its text is accepted and dropped.
      const std::string opt = opts.getEntries()[idx].name;
      if (opt == "emit_mode") {
        emitMode = parseEmitMode(optarg);
        if (emitMode < 0) throw InvalidArgument(name + ": invalid emit_mode " + optarg);
      } else if (opt == "call_conf") {
        callConf = atof(optarg);
      } else if (opt == "emit_conf") {
        emitConf = atof(optarg);
      } else if (opt == "annotation") {
        std::vector<std::string> items;
        std::string all(optarg);
        size_t from = 0;
        // Empty items survive the split: "a,,b" gives "a", "" and "b", the last one being added
        // after the loop.
        for (size_t comma; (comma = all.find(',', from)) != std::string::npos; from = comma + 1)
          items.push_back(all.substr(from, comma - from));
        items.push_back(all.substr(from));
        setAnnotations(items);
      } else if (opt == "dbsnp") {
        dbsnp = optarg;
      } else if (opt == "gq_bands") {
        if (!parseGQBands(gqBands, optarg)) throw InvalidArgument(name + ": invalid GQ bands " + optarg);
      } else if (opt == "split_by_sample") {
        loadSplitConfig(optarg);
      } else if (opt == "merge") {
        merging = true;
      }
    }
    if (optind >= argc) throw InvalidArgument(name + ": missing output file");
    output = argv[optind];
    // Checked after the loop because the parts follow the output path: for "name --merge out p1
    // p2", optind is 2, count is 2 and parts starts at argv[3]. The lambda keeps a pointer into
    // argv, which must therefore outlive mergeAction.
    if (merging) {
      if (ctx.mode != NonTraversal)
        throw InvalidArgument(name + ": --merge must not have input reference or bam files");
      if (optind + 1 >= argc) throw InvalidArgument(name + ": no partial files for merge");
      int count = argc - optind - 1;
      char** parts = argv + optind + 1;
      mergeAction = [this, count, parts] { mergePartialFiles(count, parts); };
    }
    opts.reset();
  }

  Algo::Engine* newEngine(const AlgoContext& c) override;
};

class TestCaller::CallerEngine : public VariantCallAlgo::Engine {
 public:
  static constexpr double kError = 0.01;

  // Log10 chances of one observed base: about -0.004 if it matches a homozygous genotype, -2.477
  // for one particular wrong base, and -0.304 for either allele of a heterozygote. The last adds
  // half of a correct reading and half of a misread other allele: 0.495 + 0.00167.
  CallerEngine(const AlgoContext& c, TestCaller* a) : VariantCallAlgo::Engine(c, a) {
    lRight = std::log10(1 - kError);
    lWrong = std::log10(kError / 3);
    lHalf = std::log10((1 - kError) / 2 + kError / 6);
  }

  void exec(Locus start, Locus end) override {
    const char* contig = ctx->shard.contig;
    const Locus contigLen = ctx->contig ? ctx->contig->length : end;
    refStart = start;
    // Takes one base past the shard where the contig has it: [0, 30) of a 60-base contig loads 31
    // bases, [0, 60) loads 60. Without contig data the load stops at end.
    refEnd = std::min<Locus>(end + 1, contigLen);
    refBases.resize(refEnd - refStart);
    if (ctx->reference->getSequence(contig, refStart, refEnd, refBases.data()) < 0)
      throw RuntimeError(algo->name + ": failed to read the reference");
    const size_t width = end - start, columns = samples->size();
    // One row per position with a column per sample: with two samples and start 100, position 102
    // of column 1 is entry 2 * 2 + 1 = 5. callSite uses the same layout, with refStart as the
    // start.
    counts.assign(width * columns, {0, 0, 0, 0});
    reads.clear();
    if (ctx->reads) ctx->reads->fetch(start, end, kMask, reads);
    for (const Read* r : reads) {
      const int col = column(*r);
      if (col < 0) continue;
      const uint8_t* b = r->getBases();
      Read::Alignment a;
      r->beginAlignment(a, start, end, Read::SNP);
      while (r->nextAlignment(a))
        for (Locus l = a.sloc; l < a.eloc; ++l) {
          // Letters other than capital A, C, G and T are not counted, so depth below means the
          // number of such bases, not of reads.
          int code = baseCode(b[a.soff + static_cast<int32_t>(l - a.sloc)]);
          if (code >= 0) ++counts[(l - start) * columns + static_cast<size_t>(col)][static_cast<size_t>(code)];
        }
    }
    if (dbsnpCache) {
      dbsnpCache->advance(start, end);
      knownVariants.clear();
      dbsnpCache->fetch(start, end, knownVariants);
    }
    const bool gvcf = emitMode == kEmitGVCF;
    runFrom = start;
    runLL.clear();
    runDepth.clear();
    for (Locus p = start; p < end; ++p) {
      const char refChar = refBases[p - refStart];
      const int refCode = baseCode(static_cast<uint8_t>(refChar));
      const std::array<int, 4>* cnt = &counts[(p - start) * columns];
      int total[4] = {0, 0, 0, 0};
      for (size_t s = 0; s < columns; ++s)
        for (int k = 0; k < 4; ++k) total[k] += cnt[s][static_cast<size_t>(k)];
      const int depth = total[0] + total[1] + total[2] + total[3];
      int alt = -1;
      // On a tie the lower code wins: with reference A and two reads each of C and G, C is chosen.
      for (int k = 0; k < 4; ++k)
        if (k != refCode && (alt < 0 || total[k] > total[alt])) alt = k;
      bool written = false;
      // Counts are pooled over the samples, so one read in each of two samples is enough. In
      // integers, 2 of 10 passes (10 >= 10) and 2 of 11 does not.
      if (refCode >= 0 && alt >= 0 && total[alt] >= 2 && total[alt] * 5 >= depth) written = callSite(p, refCode, alt);
      if (written) {
        // callSite has already flushed the run up to p; the next one starts behind the variant.
        runFrom = p + 1;
      } else if (gvcf) {
        // Adds exactly one depth and three likelihoods per position, which keeps both arrays in
        // step with the positions from runFrom on. Ten reference bases alone give about -0.04,
        // -3.04 and -24.77.
        int nRef = refCode >= 0 ? total[refCode] : 0;
        int nOther = depth - nRef;
        runLL.insert(runLL.end(), {nRef * lRight + nOther * lWrong, (nRef + nOther) * lHalf,
                                   nRef * lWrong + nOther * lRight});
        runDepth.push_back(depth);
      }
    }
    // The last run has no variant behind it to flush it.
    flushRun(end);
  }

 private:
  static constexpr uint32_t kMask = 0x4 | 0x100 | 0x200 | 0x400 | 0x800;

  static int baseCode(uint8_t c) {
    switch (c) {
      case 'A': return 0;
      case 'C': return 1;
      case 'G': return 2;
      case 'T': return 3;
      default: return -1;
    }
  }

  // Returns a negative column for a read without a read group or with a sample index outside the
  // table; callers skip such reads.
  int column(const Read& r) const {
    if (!r.rg || r.rg->sampleIndex < 0 || static_cast<size_t>(r.rg->sampleIndex) >= sampleToColumn->size())
      return -1;
    return (*sampleToColumn)[static_cast<size_t>(r.rg->sampleIndex)];
  }

  // Reference confidence of the positions [runFrom, to) gathered so far.
  void flushRun(Locus to) {
    if (emitMode == kEmitGVCF && to > runFrom && !runDepth.empty())
      addRefConfidence(runFrom, to, refBases.data() + (runFrom - refStart), runDepth.data(), runLL.data(), 2);
    runLL.clear();
    runDepth.clear();
    runFrom = to;
  }

  // Returns false before touching the run, so that exec can still count an unemitted candidate as
  // a reference position.
  bool callSite(Locus p, int refCode, int altCode) {
    // The letter order must match the codes of baseCode.
    static const char* kLetters = "ACGT";
    const size_t columns = samples->size();
    const Locus start = refStart;
    gls.assign(columns, GenotypeLikelihoods());
    for (size_t s = 0; s < columns; ++s) {
      const std::array<int, 4>& c = counts[(p - start) * columns + s];
      const int nRef = c[static_cast<size_t>(refCode)], nAlt = c[static_cast<size_t>(altCode)];
      const int nOther = c[0] + c[1] + c[2] + c[3] - nRef - nAlt;
      // A sample without counted bases keeps its default-constructed likelihoods.
      if (nRef + nAlt + nOther == 0) continue;
      // Order is ref/ref, ref/alt, alt/alt; a third base counts as an error in all three. Six
      // reference and four alternate bases give about -9.93, -3.04 and -14.88, favouring the
      // heterozygote.
      gls[s].gl = {nRef * lRight + (nAlt + nOther) * lWrong, (nRef + nAlt) * lHalf + nOther * lWrong,
                   nAlt * lRight + (nRef + nOther) * lWrong};
    }
    alts.assign(1, Allele(kLetters + altCode, 1));
    double qual = 0;
    int kept = computeQual(Allele(refBases.data() + (p - refStart), 1), alts, gls, &qual, emitMode,
                           genotypeModel == kMultinomial, true, callConf, emitConf);
    if (kept == 0) return false;
    // Reference confidence for the positions before p has to go out ahead of the variant at p.
    flushRun(p);
    pileup.clear();
    clips.clear();
    ll.clear();
    for (Read* r : reads) {
      if (r->getAlignmentStart() > p || r->getAlignmentEnd() <= p || column(*r) < 0) continue;
      pileup.push_back(r);
      ReadClip clip;
      // A read without a clip stays in pileup but adds nothing to clips or ll, so ll holds two
      // values per clip, not per pileup read.
      if (!r->getClip(p, p + 1, &clip)) continue;
      clips.push_back(clip);
      // -2 means that no aligned block covers p, as in a deletion; -1 is a base that baseCode does
      // not know.
      int code = -2;
      Read::Alignment a;
      r->beginAlignment(a, p, p + 1, Read::SNP);
      while (r->nextAlignment(a))
        if (a.sloc <= p && p < a.eloc) code = baseCode(r->getBases()[a.soff + static_cast<int32_t>(p - a.sloc)]);
      // The NaN and 0.0 pair marks a read with no base at p. Otherwise the pair is reference then
      // alternate, and a third or unknown base scores lWrong for both.
      if (code == -2) ll.insert(ll.end(), {std::nan(""), 0.0});
      else ll.insert(ll.end(), {code == refCode ? lRight : lWrong, code == altCode ? lRight : lWrong});
    }
    outputVariant(static_cast<int>(p), Allele(refBases.data() + (p - refStart), 1), alts, gls, &pileup, &clips,
                  ll.data(), qual);
    return true;
  }

  double lRight, lWrong, lHalf;
  std::vector<std::array<int, 4>> counts;
  std::list<Read*> reads, pileup;
  std::vector<ReadClip> clips;
  std::vector<double> ll, runLL;
  std::vector<int> runDepth;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<Allele> alts;
  Locus runFrom = 0;
};

// Placed after CallerEngine because creating one needs the complete type, which TestCaller merely
// declares.
inline Algo::Engine* TestCaller::newEngine(const AlgoContext& c) { return new CallerEngine(c, this); }

}  // namespace vcalgotest
