// The assembly step shared by the haplotype callers.
#include "algo/vcall/videdirozu/AssemblyStep.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/Trimmer.h"
#include "base/logger.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "base/saturate.h"

void AssemblyStep::Hook::localAssembled(RegionTask&, const Haplotype&, AssemblyResultSet&, int) {}

bool AssemblyStep::Hook::sampleClips(RegionTask&, std::vector<ReadClip>&, int) { return false; }

void AssemblyStep::Hook::downSampled(RegionTask&, const std::vector<ReadClip>&, int) {}

bool AssemblyStep::Hook::listReads(const RegionTask&) { return false; }

void AssemblyStep::Hook::listReady(RegionTask&, const std::vector<ReadClip>&, MultiKmerAssembler&,
                                   std::unique_ptr<GRAPH::ReadSequenceList>&, int) {}

uint32_t AssemblyStep::longestIndel(const std::vector<Haplotype*>& haps) {
  uint32_t longest = 0;
  for (const Haplotype* h : haps)
    for (size_t i = 0; i < h->cigar.size(); ++i) {
      const uint32_t op = h->cigar.op(i);
      if (op == BAM_CINS || op == BAM_CDEL) longest = std::max(longest, h->cigar.len(i));
    }
  return longest;
}

namespace {

// A read sequence that is a read (not the reference or a given haplotype).
bool isReadSequence(const GRAPH::ReadSequence& s) {
  return !(s.isRef || s.count != 1 || !strcmp(s.name, "activeAllele"));
}

void dumpClips(const std::vector<ReadClip>& clips) {
  std::vector<char> buf;
  std::vector<uint8_t> qbuf;
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& c = clips[i];
    const int n = c.eoff - c.soff + c.lpad + c.rpad;
    buf.resize(size_t(n) + 1);
    qbuf.resize(size_t(n) + 1);
    fprintf(stderr, "R%d\t%s\t%u\t%.*s", int(i), c.read->name, c.sloc + 1, n, Read::clipGetBases(buf.data(), c));
    if (c.read->quals) {
      const uint8_t* q = Read::clipGetQuals(qbuf.data(), c);
      fputc('\t', stderr);
      for (int k = 0; k < n; ++k) fputc(q[k] + 33, stderr);
    }
    fputc('\n', stderr);
  }
}

}  // namespace

void AssemblyStep::run(const Settings& s, RegionTask& task, int level, const Stats& stats, Hook* hook) {
  static ResourceProfiler::Counter* assembleCounter = ResourceProfiler::counter("assemble_region");
  static ResourceProfiler::Counter* evaluateCounter = ResourceProfiler::counter("assemble_evaluateHaps");
  static ResourceProfiler::Counter* fgCounter = ResourceProfiler::counter("fg_assemble");
  static ResourceProfiler::Counter* trimCounter = ResourceProfiler::counter("trim_region");
  task.state = 1;
  const Interval& R = task.R;
  const Interval& W = task.W;
  if (R.start >= R.end) return;
  const char* contig = R.contig;
  std::unique_lock<std::recursive_mutex> lock;
  const bool verbose = level & 4;
  FILE* vout = verbose ? stderr : nullptr;
  if (level >= 1) {
    lock = std::unique_lock<std::recursive_mutex>(vdzdebug::mutex());
    fprintf(stderr, "@%s:%u-%u ", contig, R.start + 1, R.end);
    if (s.memoryLine)
      fprintf(stderr, "%s:%u-%u mem=%u\n", contig, W.start + 1, W.end, unsigned(peak_rss() >> 20));
    else
      fprintf(stderr, "%s:%u-%u\n", contig, W.start + 1, W.end);
    if ((level & 2) && !(hook && hook->listReads(task))) dumpClips(task.clips);
  }

  // Reference haplotype of the window.
  Haplotype ref =
      Haplotype::reference(task.ref.data(), GenomeLoc(int32_t(W.start), int32_t(W.start + task.ref.size()), contig));
  if (verbose) {
    fprintf(stderr, "extened active region %s:%u-%u\n", contig, W.start + 1, W.end);
    fprintf(stderr, "refHaplotype : %s\n", ref.toString(true).c_str());
  }

  // Given alleles: one haplotype each, and their events.
  std::vector<GivenAllele> givenAlleles;
  std::vector<Event> givenEvents;
  std::vector<int> eventAllele;  // index into givenAlleles, -1 for the reference
  const bool haveGiven = !task.given.empty();
  const bool givenLocal = haveGiven && s.givenAsSequences;
  for (const auto& site : task.given)
    for (const VarEntry& v : site.second) {
      const int32_t pos = site.first;
      if (pos < int32_t(W.start) || pos + v.refLen > int32_t(W.start + task.ref.size())) continue;
      Event e;
      e.loc = GenomeLoc(pos, pos + v.refLen, contig);
      if (v.altLen <= 0) {
        e.type = Event::DELETION;
        e.haplotype = nullptr;
        givenEvents.push_back(e);
        eventAllele.push_back(-1);
        continue;
      }
      GivenAllele g;
      g.pos = pos;
      g.refLength = uint32_t(v.refLen);
      g.alt = v.alt;
      g.altLength = size_t(v.altLen);
      e.type = v.altLen == v.refLen ? Event::SUBSTITUTION : v.altLen > v.refLen ? Event::INSERTION : Event::DELETION;
      e.offset = 0;
      e.length = v.altLen;
      givenEvents.push_back(e);
      eventAllele.push_back(int(givenAlleles.size()));
      givenAlleles.push_back(g);
    }
  std::vector<char> givenBuffer;
  std::vector<Haplotype> givenHaps;
  if (!givenAlleles.empty()) givenHaps = Haplotype::givenAlleles(ref, givenAlleles, givenBuffer);
  for (size_t i = 0; i < givenEvents.size(); ++i)
    givenEvents[i].haplotype = eventAllele[i] < 0 ? &ref : &givenHaps[size_t(eventAllele[i])];
  std::vector<const Haplotype*> givenPtrs;
  if (s.givenAsSequences)
    for (const Haplotype& h : givenHaps) givenPtrs.push_back(&h);

  // Which assemblers run.
  const int d = task.depth;
  const bool multiKmer = (s.assembleMode & 8) != 0;
  const int m = s.assembleMode & ~s.modeBits;
  bool doHC = false, doFG = false;
  if (givenLocal) {
    doHC = true;
  } else {
    switch (m) {
      case 0: doHC = true; break;
      case 1: doHC = d < s.resampleDepth; doFG = !doHC; break;
      case 2: doFG = true; break;
      case 3: doHC = doFG = true; break;
      case 4: doHC = d < s.resampleDepth; doFG = !doHC; break;
      default: break;
    }
  }
  if (verbose && s.logger)
    s.logger->write(2, "%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", contig, int(W.start), int(W.end),
         task.clips.size(), doFG ? 't' : 'f', doHC ? 't' : 'f');

  AssemblyResultSet results;
  const int kLocal = *std::min_element(s.kmerSizes->begin(), s.kmerSizes->end());
  const int k0 = multiKmer && s.multiKmerMin > 0 ? s.multiKmerMin : kLocal;
  if (doHC) {
    ResourceProfiler::Timer timer(assembleCounter);
    std::unique_ptr<AssemblerBase> assembler;
    MultiKmerAssembler* mkAssembler = nullptr;
    std::vector<ReadClip> sampled;
    const std::vector<ReadClip>* reads = &task.clips;
    if (multiKmer) {
      auto mk = std::make_unique<MultiKmerAssembler>();
      mk->init(*s.assemblerParams, std::min(d, s.expectDcov), s.maxInitHapCnt);
      mk->minBaseQuality = uint32_t(s.minBaseQual);
      mk->padLength = s.anchorLength;
      mk->minKmerSize = k0;
      mk->coalignHap = s.coalignHap != 0;
      mk->recoverMiddleSc = (task.baseFlags & 8) != 0;
      mk->maxIndelLen = s.maxIndelLen;
      mk->maxHapCnt = s.maxHapCnt;
      mk->estimateMode = s.estimateMode;
      mk->maxDangling = s.softClipCheck;
      if (!(hook && hook->sampleClips(task, sampled, level)))
        AssemblerBase::downSample(task.clips, sampled, GenomeLoc(int32_t(W.start), int32_t(W.end), contig),
                                  s.expectDcov, s.pairMates);
      reads = &sampled;
      mkAssembler = mk.get();
      assembler = std::move(mk);
      if (hook) hook->downSampled(task, sampled, level);
    } else {
      auto hc = std::make_unique<HCLocalAssembler>();
      hc->minBaseQuality = uint32_t(s.minBaseQual);
      hc->padLength = s.anchorLength;
      hc->kmerSizes = s.kmerSizes;
      hc->minDanglingLength = s.minDanglingLength;
      hc->cycleCheckAfterPruning = s.cycleCheckAfterPruning;
      hc->adaptivePruning = s.adaptivePruning;
      hc->pruneInitErr = s.pruneInitErr;
      hc->pruneMinLod = s.pruneMinLod;
      hc->pruneMinSeedLod = s.pruneMinSeedLod;
      hc->pruneMaxVars = s.pruneMaxVars;
      hc->kmerIterStep = s.kmerIterStep;
      hc->kmerIterMaxCnt = s.kmerIterMaxCnt;
      hc->kmerIterMaxSize = s.kmerIterMaxSize;
      hc->allowNonUnique = s.allowNonUnique;
      assembler = std::move(hc);
    }
    std::unique_ptr<GRAPH::ReadSequenceList> list(assembler->getReadSequenceList(*reads, ref, givenPtrs, vout, k0));
    assembler->debugFlags = uint32_t(level);
    assembler->pruneFactor =
        d < s.pruneMinDepth ? 1 : mkAssembler && s.multiKmerPruneFactor >= 0 ? s.multiKmerPruneFactor : s.pruneFactor;
    if (mkAssembler && hook) hook->listReady(task, sampled, *mkAssembler, list, level);
    if (mkAssembler && s.trace)
      // The trace assembly stands in for the path-graph run; it refuses
      // every region for now (InvalidArgument).
      mkAssembler->runLocalAssemblyByTrace(*list, ref, results);
    else
      assembler->runLocalAssembly_(*list, ref, results);

    if (s.longIndelWarning && level != 0) {
      const uint32_t longest = longestIndel(results.haplotypes);
      if (longest > 100)
        fprintf(stderr, "WARN : detect long indel len = %u at %s\n", longest, ref.loc.toString().c_str());
    }

    // Reads whose sequence no haplotype holds.
    auto unmatched = [&](std::vector<std::vector<std::pair<size_t, long>>>* where) {
      int n = 0;
      for (const GRAPH::ReadSequence& rs : list->sequences) {
        if (!isReadSequence(rs)) continue;
        const std::string seq(rs.bases + rs.start, size_t(rs.stop - rs.start));
        bool found = false;
        std::vector<std::pair<size_t, long>> hits;
        for (size_t h = 0; h < results.haplotypes.size(); ++h) {
          const Haplotype* hp = results.haplotypes[h];
          const char* at = seq.empty() ? nullptr
                                       : static_cast<const char*>(memmem(hp->bases, hp->length, seq.data(), seq.size()));
          if (at) {
            found = true;
            hits.emplace_back(h, long(at - hp->bases));
          }
        }
        if (where) where->push_back(hits);
        if (!found) ++n;
      }
      return n;
    };
    if (s.collectStats) {
      int count = 0;
      for (const GRAPH::ReadSequence& rs : list->sequences)
        if (isReadSequence(rs)) ++count;
      const int missing = count ? unmatched(nullptr) : 0;
      std::lock_guard<std::mutex> g(vdzdebug::statsMutex());
      ++(*stats.orgHcnt)[std::min<size_t>(results.haplotypes.size(), 128)];
      if (count > 0) ++(*stats.unmatchedReadRatio)[size_t(std::min(100, 100 * missing / count))];
    }
    if (verbose && !s.readMatchDump && s.logger)
      s.logger->write(2, "after hc assembler, got %d haplotypes on %s:%d-%d", int(results.haplotypes.size()), contig,
                      int(W.start), int(W.end));
    if (verbose && s.readMatchDump) {
      if (s.logger)
        s.logger->write(2, "after local assembler, got %d haplotypes on %s:%d-%d", int(results.haplotypes.size()), contig,
           int(W.start), int(W.end));
      fprintf(stderr, "read clips matching haps:\n");
      std::vector<std::vector<std::pair<size_t, long>>> where;
      const int n = unmatched(&where);
      size_t k = 0;
      for (const GRAPH::ReadSequence& rs : list->sequences) {
        if (!isReadSequence(rs)) continue;
        fprintf(stderr, "%s %.*s", rs.name, int(rs.stop - rs.start), rs.bases + rs.start);
        for (const auto& h : where[k]) fprintf(stderr, " (%zu,%ld)", h.first, h.second);
        fputc('\n', stderr);
        ++k;
      }
      fprintf(stderr, "Total %d unmatched reads\n", n);
      std::vector<const char*> bases;
      for (const Haplotype* h : results.haplotypes) bases.push_back(h->bases);
      std::vector<AssemblerBase::HapCoverInfo> cover;
      {
        ResourceProfiler::Timer t(evaluateCounter);
        AssemblerBase::evaluateHaps(*list, bases, cover);
      }
      fprintf(stderr, "p_cover\tp_distinct\to_distinct\to_cover\n");
      for (const auto& i : cover)
        fprintf(stderr, "%d\t%d\t%d\t%d\t%s\n", i.p_cover, i.p_distinct, i.o_distinct, i.o_cover,
                i.index >= 0 && size_t(i.index) < results.haplotypes.size()
                    ? results.haplotypes[size_t(i.index)]->toString(true).c_str()
                    : "");
    }
    if (hook) hook->localAssembled(task, ref, results, level);
    if (m == 4 && !givenLocal && results.haplotypes.size() < 2) doFG = true;
  }
  if (doFG) {
    ResourceProfiler::Timer timer(fgCounter);
    FeatureGraphAssembler fga(s.featureGraph, level);
    fga.assemble(ref, task.clips, results);
    if (verbose && s.logger)
      s.logger->write(2, "after fg assembler, got %d haplotypes on %s:%d-%d", int(results.haplotypes.size()), contig,
           int(W.start), int(W.end));
  }
  if (verbose) {
    fprintf(stderr, "haplotype after assembleReads:%zu\n", results.haplotypes.size());
    std::vector<const Haplotype*> listed(results.haplotypes.begin(), results.haplotypes.end());
    if (s.sortedHaplotypeDump)
      std::stable_sort(listed.begin(), listed.end(), [](const Haplotype* a, const Haplotype* b) {
        if (a->isRef != b->isRef) return a->isRef;
        const int64_t sa = sat_cast<int64_t>(a->score * 1e6), sb = sat_cast<int64_t>(b->score * 1e6);
        if (sa != sb) return sa > sb;
        if (a->length != b->length) return a->length < b->length;
        return memcmp(a->bases, b->bases, a->length) < 0;
      });
    for (size_t i = 0; i < listed.size(); ++i) fprintf(stderr, "%d : %s\n", int(i), listed[i]->toString(true).c_str());
  }

  {
    ResourceProfiler::Timer timer(trimCounter);
    Trimmer trimmer;
    trimmer.indelPadding = 150;
    trimmer.snpPadding = 20;
    trimmer.strPadding = 75;
    trimmer.maxExtension = haveGiven ? s.givenMaxExtension : 25;
    trimmer.useEventSpan = task.gvcf != 0;
    trimmer.extendOverIndels = multiKmer;
    trimmer.padByDeletions = s.padByDeletions;
    GenomeLoc active(int32_t(R.start), int32_t(R.end), contig), extended = active;
    if (!results.haplotypes.empty() && s.eventTrimmer)
      s.eventTrimmer->trimToEvents(GenomeLoc(int32_t(R.start), int32_t(R.end), contig), ref, results.haplotypes,
                                   givenEvents, active, extended, task.haps, vout);
    else if (!results.haplotypes.empty())
      trimmer.trim(GenomeLoc(int32_t(R.start), int32_t(R.end), contig), s.regionExtension, ref, results.haplotypes,
                   givenEvents, active, extended, task.haps, vout);
    task.K = Interval{contig, Locus(active.start), Locus(active.stop)};
    task.E = Interval{contig, Locus(extended.start), Locus(extended.stop)};
  }
  if (level >= 1 && !task.haps.empty())
    fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", contig, task.K.start + 1, task.K.end, task.clips.size(),
            task.haps.size());
}

bool AssemblyStep::splitCigarAtOffset(const Cigar& source, int off, int r, int a, Cigar& out) {
  out.clear();
  if (r == a) {
    out = source;
    return true;
  }
  int h = 0;  // haplotype offset of the operation's first base
  size_t i = 0;
  for (; i < source.size(); ++i) {
    const uint32_t op = source.op(i);
    const int len = int(source.len(i));
    if (op != BAM_CINS && op != BAM_CDEL && h <= off && off < h + len) break;
    out.add(op, uint32_t(len));
    if (op != BAM_CDEL) h += len;
  }
  if (i == source.size()) return false;
  const uint32_t op = source.op(i);
  const int len = int(source.len(i));
  const int head = off - h + 1;
  const int deleted = r > a ? r - a : 0;
  const int rest = len - head - deleted;
  if (rest <= 0) return false;
  out.add(op, uint32_t(head));
  if (a > r) out.add(BAM_CINS, uint32_t(a - r));
  else out.add(BAM_CDEL, uint32_t(r - a));
  out.add(op, uint32_t(rest));
  for (++i; i < source.size(); ++i) out.add(source.op(i), source.len(i));
  return true;
}

std::string AssemblyStep::compose(const Haplotype& ref, int32_t from, int32_t to, std::vector<ComposeEvent> events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const ComposeEvent& x, const ComposeEvent& y) { return x.start < y.start; });
  std::string out;
  const int32_t base = ref.loc.start;
  int32_t at = from;
  auto copyRef = [&](int32_t s, int32_t e) {
    for (int32_t q = std::max(s, base); q < e && q - base < int32_t(ref.length); ++q) out.push_back(ref.bases[q - base]);
  };
  for (const ComposeEvent& e : events) {
    if (e.start < at) continue;
    copyRef(at, e.start);
    out.append(e.alt, size_t(e.altLen));
    at = e.end;
  }
  copyRef(at, to);
  return out;
}

void AssemblyStep::injectGivenAlleles(const Haplotype& ref, const VarMap& given, int mnpGap,
                                      AssemblyResultSet& results, const GivenSplice& how) {
  const size_t n = std::min<size_t>(results.haplotypes.size(), 5);
  std::vector<std::vector<Event>> events(results.haplotypes.size());
  for (size_t h = 0; h < results.haplotypes.size(); ++h)
    if (!results.haplotypes[h]->isRef) results.haplotypes[h]->getEvents(ref, events[h], mnpGap);
  std::vector<std::unique_ptr<Haplotype>> injected;
  std::string bases;
  Cigar cigar;
  for (const auto& [p, entries] : given)
    for (const VarEntry& v : entries) {
      if (v.altLen <= 0) continue;
      const int r = v.refLen, a = v.altLen;
      bool present = false;
      for (const auto& list : events)
        for (const Event& e : list) {
          if (e.loc.start != p) continue;
          if (e.type == Event::END_CLIP) present = true;
          else if (e.type == Event::DELETION) present |= e.loc.stop - e.loc.start == r;
          else if (e.length == a && !memcmp(e.haplotype->bases + e.offset, v.alt, size_t(a))) present = true;
        }
      if (present) continue;
      for (size_t h = 0; h < n; ++h) {
        const Haplotype& hp = *results.haplotypes[h];
        if (hp.loc.start > p || hp.loc.stop < p + r) continue;
        int64_t off = int64_t(p) - hp.loc.start;
        bool usable = true;
        for (const Event& e : events[h]) {
          if (e.loc.start >= p + r) break;
          if (e.loc.stop > p || (e.loc.stop == p && r != a)) {
            usable = false;
            break;
          }
          const int span = e.loc.stop - e.loc.start;
          if (e.type == Event::INSERTION) off += e.length - span;
          else if (e.type == Event::DELETION) off -= span - e.length;
        }
        if (!usable || off < 0 || off + r > int64_t(hp.length)) continue;
        if (!how.cigar(hp.cigar, int(off), r, a, cigar)) continue;
        bases.assign(hp.bases, size_t(off));
        bases.append(v.alt, size_t(a));
        bases.append(hp.bases + off + r, hp.length - size_t(off + r));
        if (how.check) {
          std::vector<ComposeEvent> list;
          for (const Event& e : events[h])
            if (e.type != Event::END_CLIP)
              list.push_back({e.loc.start, e.loc.stop, e.haplotype->bases + e.offset, e.length});
          list.push_back({p, p + r, v.alt, a});
          const std::string made = compose(ref, hp.loc.start, hp.loc.stop, std::move(list));
          if (made != bases) {
            std::lock_guard<std::recursive_mutex> g(vdzdebug::mutex());
            fprintf(stderr, "given hap %s len %zu:%zu", hp.loc.toString().c_str(), bases.size(), made.size());
            int shown = 0;
            for (size_t k = 0; k < std::max(bases.size(), made.size()); ++k) {
              const char x = k < bases.size() ? bases[k] : ' ', y = k < made.size() ? made[k] : ' ';
              if (x == y) continue;
              if (++shown > 5) {
                fprintf(stderr, " ...");
                break;
              }
              fprintf(stderr, " %zu:%c:%c", k, x, y);
            }
            fputc('\n', stderr);
          }
        }
        std::unique_ptr<Haplotype> made(
            Haplotype::makeOwned(bases.data(), bases.size(), hp.loc, false, hp.score, cigar));
        bool drop = false;
        for (size_t k = 0; k < injected.size(); ++k)
          if (injected[k]->length == made->length && !memcmp(injected[k]->bases, made->bases, made->length)) {
            if (how.preferReference && hp.isRef) injected[k] = std::move(made);
            drop = true;
            break;
          }
        if (drop) continue;
        injected.push_back(std::move(made));
      }
    }
  for (const auto& h : injected) results.add(h.get());
}
