// The engine's phasing work: the step that gathers pileup candidates and
// input variants (execLoci), and the phasing of one region by clustering
// the reads window by window and following them through the feature thread
// graph (execRegionByClustering).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <list>
#include <memory>

#include "algo/phaser/ClusterPhaser.h"
#include "algo/phaser/EvtPhaseBlock.h"
#include "algo/phaser/FeatureThreadGraph.h"
#include "algo/phaser/VariantPhaser.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

using PHASER::baseIndex;
using PHASER::BASE_LETTERS;

// ---------------------------------------------------------------- step

void VariantPhaser::Engine::execLoci(Locus begin, Locus end) {
  // An empty span adds nothing to the tracker.
  if (begin >= end) return;
  const int lvl = phaseLogLevel;
  std::list<Read*> reads;
  if (ctx->reads) ctx->reads->fetch(begin, end, param->read_flag_mask, reads);
  const size_t n = end - begin;
  std::vector<char> ref(n, 0);
  if (ctx->reference) {
    // A failed read (its message printed by the reference layer) ends the run.
    if (ctx->reference->getSequence(ctx->shard.contig, begin, end, ref.data()) < 0)
      throw RuntimeError(phaser->name + ": failed to read the reference at " + ctx->shard.contig + ":" +
                         std::to_string(begin + 1));
  }
  // One counter per locus, indexed by L - begin. depth counts every read that spans the locus,
  // good only its aligned bases of sufficient quality.
  std::vector<int> depth(n, 0), good(n, 0), mismatch(n, 0), indel(n, 0), clip(n, 0);
  std::vector<int> base[5];
  for (auto& b : base) b.assign(n, 0);
  for (const Read* r : reads) {
    // Reads can reach over both ends of the span, so their range is cut to it before it indexes
    // the arrays.
    const Locus rs = std::max(r->getAlignmentStart(), begin), re = std::min(r->getAlignmentEnd(), end);
    for (Locus L = rs; L < re; ++L) ++depth[L - begin];
    const uint8_t* bases = r->getBases();
    const uint8_t* quals = r->getQuals();
    Read::Alignment a;
    r->beginAlignment(a, begin, end, Read::SNP | Read::INS | Read::DEL | Read::SCL);
    while (r->nextAlignment(a)) {
      if (a.type == Read::SNP) {
        for (Locus L = a.sloc; L < a.eloc; ++L) {
          const int off = a.soff + static_cast<int>(L - a.sloc);
          // Bases of quality 9 or less count neither as good nor as a mismatch, so they cannot
          // shift the fractions tested by pileupAlts.
          if (off < 0 || off >= r->getLength() || quals[off] <= 9) continue;
          ++good[L - begin];
          // Letters other than A, C, G and T fall into the fifth array, which is not read
          // afterwards, though they do raise good.
          ++base[baseIndex[bases[off]]][L - begin];
          if (static_cast<char>(bases[off]) != ref[L - begin]) ++mismatch[L - begin];
        }
      } else if (a.type == Read::INS || a.type == Read::DEL) {
        for (Locus L = a.sloc; L < a.eloc; ++L) ++indel[L - begin];
      } else if (a.type == Read::SCL) {
        for (Locus L = a.sloc; L < a.eloc; ++L) ++clip[L - begin];
      }
    }
  }
  PHASER::ReadVariantTracker& T = readVariantTracker;
  // Slots 0 to 3 take the bases, 4 the indels, 5 the clips and 6 the depth. This has to happen
  // before the candidates are merged, as add tests the depth held by the tracker.
  T.setCounts(begin, end, 6, depth.data());
  for (int k = 0; k < 4; ++k) T.setCounts(begin, end, k, base[k].data());
  T.setCounts(begin, end, 4, indel.data());
  T.setCounts(begin, end, 5, clip.data());
  // Pileup candidates.
  std::vector<PHASER::SNPEvent> pile;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t rb = baseIndex[static_cast<uint8_t>(ref[i])];
    const int counts[4] = {base[0][i], base[1][i], base[2][i], base[3][i]};
    PHASER::SNPEvent ev;
    ev.alts = PHASER::pileupAlts(good[i], mismatch[i], indel[i], counts, rb);
    if (ev.alts.empty()) continue;
    ev.chr = ctx->shard.contig;
    ev.pos = begin + static_cast<Locus>(i);
    // A reference byte other than A, C, G, T stays as it is.
    ev.ref = rb < 4 ? BASE_LETTERS[rb] : ref[i];
    ev.source = PHASER::SNPEvent::SOURCE_PILEUP;
    pile.push_back(std::move(ev));
  }
  // Input records.
  std::vector<PHASER::SNPEvent> vcfSnps;
  if (vcfcache) {
    vcfcache->advance(T.getStart(), end);
    vcfcache_start = T.getStart();
    std::vector<const VCFCache::Event*> records;
    vcfcache->fetch(begin, end, records);
    for (const VCFCache::Event* e : records) {
      const Locus p = e->first();
      // A record belongs to the step that holds its first locus, so one reaching over a step
      // border is not added twice.
      if (e->start < 0 || p < begin || p >= end) continue;
      // Indels of the margins beyond the shard are taken too: a block of
      // the neighbouring shard that reaches over the border phases them
      // (the border between two joined blocks lies at the later block's
      // first variant, and the indels before it belong to the earlier
      // block). Their records are written once, by the block whose span
      // holds them.
      const bool inShard = p >= ctx->shard.start && p < ctx->shard.end;
      if (inShard && (lvl & 2)) fprintf(stderr, "Check variant %d ", static_cast<int>(p));
      // A record without sample columns is an error only inside the shard. In the margins it is
      // passed over.
      if (e->columnCount < 8) {
        if (!inShard) continue;
        throw InvalidArgument("Missing samples in the vcf file.");
      }
      const char* filter = e->column(VCFCache::Event::kFilter);
      if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) {
        if (inShard && (lvl & 2)) fputs("Skip due to filter\n", stderr);
        continue;
      }
      PHASER::INDELEvent d;
      // From the margins only indels are kept. SNPs there add neither an event nor a pending
      // variant.
      if (!inShard) {
        if (d.assignFromVcf(e)) T.indels.push_back(std::move(d));
        continue;
      }
      // The indel reading is tried first. What remains must be readable as a SNP and be
      // heterozygous to be phased.
      if (d.assignFromVcf(e)) {
        if (lvl & 2) fputs("Skip due to indel ev assign\nAdd indel ev \n", stderr);
        T.indels.push_back(std::move(d));
        continue;
      }
      PHASER::SNPEvent ev;
      ev.ref = 'N';
      if (!ev.assignFromVcf(e)) {
        if (lvl & 2) fputs("Skip due to ev assign\n", stderr);
        continue;
      }
      if (!PHASER::isHetGenotype(ev, e)) {
        if (lvl & 2) fputs("Skip due to GT\n", stderr);
        continue;
      }
      // span_start and span_end become the union of the reads over p. link counts those reads that
      // also reach back to the previous pending variant: with that one at 1000 and p at 1500, a
      // read starting at 900 counts and one starting at 1200 does not.
      PendingVariant pv;
      pv.span_start = p;
      pv.span_end = p + 1;
      pv.link = 0;
      for (const Read* r : reads) {
        if (!(r->getAlignmentStart() <= p && p <= r->getAlignmentEnd())) continue;
        if (!pendingVariants.empty() && pendingVariants.back().event.pos >= r->getAlignmentStart()) ++pv.link;
        pv.span_start = std::min(pv.span_start, r->getAlignmentStart());
        pv.span_end = std::max(pv.span_end, r->getAlignmentEnd());
      }
      pv.event = ev;
      if (lvl & 2)
        fprintf(stderr, "Add variant %d/%d-%d/%d\n", static_cast<int>(p), static_cast<int>(pv.span_start),
                static_cast<int>(pv.span_end), pv.link);
      vcfSnps.push_back(ev);
      // Appended only after the loop over the reads, which needs back() to be the previous
      // variant.
      pendingVariants.push_back(std::move(pv));
    }
  }
  // Both lists into the tracker, in position order.
  size_t i = 0, j = 0;
  // Drops an event whose depth is above max_depth. A limit of 0 or less turns the test off, and
  // positions outside the tracker's range are added without it.
  auto add = [&](PHASER::SNPEvent ev, uint8_t source) {
    ev.source = source;
    if (param->max_depth > 0 && ev.pos >= T.getStart() && ev.pos < T.getEnd() &&
        T.depth[ev.pos - T.getStart()] > param->max_depth)
      return;
    T.snps.push_back(std::move(ev));
  };
  // Merges two lists sorted by position. The result must be sorted too, because
  // execRegionByClustering stops at the first event past its end. At a shared position the input
  // variant supplies the alleles and the pileup candidate is used up with it.
  while (i < pile.size() || j < vcfSnps.size()) {
    if (i < pile.size() && j < vcfSnps.size() && pile[i].pos == vcfSnps[j].pos) {
      add(vcfSnps[j], PHASER::SNPEvent::SOURCE_BOTH);
      ++i;
      ++j;
    } else if (j >= vcfSnps.size() || (i < pile.size() && pile[i].pos < vcfSnps[j].pos)) {
      add(pile[i++], PHASER::SNPEvent::SOURCE_PILEUP);
    } else {
      add(vcfSnps[j++], PHASER::SNPEvent::SOURCE_VCF);
    }
  }
  for (const Read* r : reads) {
    const Locus s = r->getAlignmentStart();
    // Each read is recorded by the step in which it starts, so reads over several steps enter the
    // tracker once.
    if (s >= begin && s < end) T.reads.push_back(new PHASER::ReadSpan{s, r->getAlignmentEnd(), r->getLength()});
  }
}

// ---------------------------------------------------------------- clustering

namespace PHASER {

// Cuts ascending positions into half-open index ranges that follow each other without gaps. The
// width is measured from the first position of a window, not between neighbours: 100, 1500, 2100,
// 2101 gives [0, 3) and [3, 4), since 2100 is just within 100 + 2000.
std::vector<std::pair<int, int>> cutWindows(const std::vector<Locus>& pos) {
  std::vector<std::pair<int, int>> windows;
  const int n = static_cast<int>(pos.size());
  for (int a = 0; a < n;) {
    int b = a + 1;
    while (b < n && pos[b] <= pos[a] + 2000) ++b;
    windows.emplace_back(a, b);
    a = b;
  }
  return windows;
}

// Returns the alternates of a site that looks heterozygous, or nothing. With reference A and 40
// good bases the limits are 6 and 34: 28 A and 12 G give G, while 4 A and 36 G give nothing
// because G is above 34.
std::vector<char> pileupAlts(int good, int mismatch, int indel, const int base[4], uint8_t refIndex) {
  std::vector<char> alts;
  const int c = good;
  if (c < 10 || indel > 0.15 * c || mismatch < 0.15 * c) return alts;
  // One base with 85 % of the reads means a homozygous site, be it the reference or an alternate.
  for (int k = 0; k < 4; ++k)
    if (base[k] >= 0.85 * c) return alts;
  // A refIndex outside 0 to 3 excludes no base, so every base with enough reads becomes an
  // alternate.
  for (int k = 0; k < 4; ++k)
    if (k != refIndex && base[k] >= 0.15 * c) alts.push_back(BASE_LETTERS[k]);
  return alts;
}

// Finds the nearest center by the number of differing columns, leaving out columns unknown (-1) on
// either side. A tie for the smallest distance leaves the read unassigned but keeps the distance:
// 2, 2, 1 picks the third center, while 1, 1 gives -1 with distance 1.
void assignRead(const std::vector<int>& row, const std::vector<std::vector<int>>& centers, int& assign, int& dist) {
  assign = -1;
  dist = 0;
  for (size_t c = 0; c < centers.size(); ++c) {
    int d = 0;
    for (size_t k = 0; k < row.size(); ++k)
      if (row[k] != -1 && centers[c][k] != -1 && row[k] != centers[c][k]) ++d;
    if (c == 0 || d < dist) {
      assign = static_cast<int>(c);
      dist = d;
    } else if (d == dist) {
      assign = -1;
    }
  }
}

void assignReads(const std::vector<std::vector<int>>& m, const std::vector<std::vector<int>>& centers,
                 std::vector<int>& assign, std::vector<int>& dist) {
  assign.assign(m.size(), -1);
  dist.assign(m.size(), 0);
  for (size_t r = 0; r < m.size(); ++r) assignRead(m[r], centers, assign[r], dist[r]);
}

// Sets each column of a center to the most frequent value among the reads assigned to it. A column
// without any known value becomes 0, so no -1 is left in a center after an update.
void updateCenters(const std::vector<std::vector<int>>& m, const std::vector<int>& assign,
                   std::vector<std::vector<int>>& centers) {
  for (size_t c = 0; c < centers.size(); ++c) {
    for (size_t k = 0; k < centers[c].size(); ++k) {
      // Values 0 to 4 (a candidate at a reference N can have four
      // alternatives); the smallest value wins a tie.
      int count[5] = {0, 0, 0, 0, 0};
      for (size_t r = 0; r < m.size(); ++r)
        if (assign[r] == static_cast<int>(c) && m[r][k] >= 0 && m[r][k] <= 4) ++count[m[r][k]];
      int best = 0;
      for (int v = 1; v < 5; ++v)
        if (count[v] > count[best]) best = v;
      centers[c][k] = best;
    }
  }
}

// Adds centers one at a time, each from the read that fits worst so far, until all reads fit or
// maxCenters is reached. m must hold at least one row, as the first center is copied from it.
void clusterReads(const ClusterSettings& st, const std::vector<std::vector<int>>& m,
                  std::vector<std::vector<int>>& centers, std::vector<int>& assign, std::vector<int>& dist) {
  centers.clear();
  auto coverage = [](const std::vector<int>& row) {
    int c = 0;
    for (int v : row) c += v >= 0;
    return c;
  };
  // The first center is the read with the most known columns, the earliest one on a tie.
  size_t first = 0;
  for (size_t r = 1; r < m.size(); ++r)
    if (coverage(m[r]) > coverage(m[first])) first = r;
  centers.push_back(m[first]);
  auto hasMissing = [](const std::vector<int>& c) { return std::find(c.begin(), c.end(), -1) != c.end(); };
  assignReads(m, centers, assign, dist);
  // A center copied from a read may have unknown columns, which would match everything. The update
  // fills them from the assigned reads, and the distances then have to be computed again.
  if (hasMissing(centers.back())) {
    updateCenters(m, assign, centers);
    assignReads(m, centers, assign, dist);
  }
  auto sum = [&]() {
    int64_t t = 0;
    for (int d : dist) t += d;
    return t;
  };
  for (;;) {
    size_t far = 0;
    for (size_t r = 1; r < dist.size(); ++r)
      if (dist[r] > dist[far]) far = r;
    // A farthest distance of 0 means that every read agrees with some center in all columns known
    // to both.
    if (dist.empty() || dist[far] <= 0 || static_cast<int>(centers.size()) >= st.maxCenters) break;
    centers.push_back(m[far]);
    assignReads(m, centers, assign, dist);
    if (hasMissing(centers.back())) {
      updateCenters(m, assign, centers);
      assignReads(m, centers, assign, dist);
    }
    const int64_t T = sum();
    if (T > 0) {
      // At most maxIter rounds of update and reassignment. They end early when every read fits or
      // when the sum of distances is not below T, the sum before the first round.
      for (int it = 0; it < st.maxIter; ++it) {
        updateCenters(m, assign, centers);
        assignReads(m, centers, assign, dist);
        const int64_t now = sum();
        if (now == 0 || !(now < T)) break;
      }
    }
  }
  // Centers with less than a tenth of the assigned reads are dropped: of 25 assigned reads a
  // center needs 3. Reads left unassigned by a tie do not count.
  std::vector<int> count(centers.size(), 0);
  int A = 0;
  for (int a : assign)
    if (a >= 0) {
      ++count[a];
      ++A;
    }
  std::vector<std::vector<int>> kept;
  for (size_t c = 0; c < centers.size(); ++c)
    if (count[c] >= 0.1 * A) kept.push_back(centers[c]);
  centers.swap(kept);
  // Dropping centers shifts their indices, so assign and dist are rebuilt for the kept ones.
  assignReads(m, centers, assign, dist);
}

// A window is poor with more than three centers, or when a tenth of its reads differ from their
// nearest center in more than one column: with 25 reads, 3 are enough. With valid at 0 the
// comparison 0 >= 0 holds, so a window without reads is poor as well.
bool poorWindow(size_t centers, const std::vector<int>& dist, size_t valid, int* far) {
  int n = 0;
  for (int d : dist) n += d > 1;
  if (far) *far = n;
  return centers > 3 || n >= 0.1 * static_cast<double>(valid);
}

}  // namespace PHASER

// phaseEvts only sets the range from which the reads are fetched. The events themselves are taken
// from the tracker between start and end, cut into windows, clustered, joined to two haplotypes
// over the whole region and written as one or more blocks.
void VariantPhaser::Engine::execRegionByClustering(std::vector<PHASER::SNPEvent>& phaseEvts, Locus start, Locus end) {
  assert(!phaseEvts.empty() && "!phaseEvts.empty()");
  const int lvl = phaseLogLevel;
  const Locus F = phaseEvts.front().pos, L = phaseEvts.back().pos;
  std::list<Read*> reads;
  if (ctx->reads) ctx->reads->fetch(F, L + 1, param->read_flag_mask, reads);
  std::deque<PHASER::SNPEvent> evts;
  for (const PHASER::SNPEvent& s : readVariantTracker.snps) {
    if (s.pos < start) continue;
    // Relies on the position order that execLoci gives to snps.
    if (s.pos >= end) break;
    evts.push_back(s);
  }
  std::deque<PHASER::INDELEvent> indels;
  for (const PHASER::INDELEvent& d : readVariantTracker.indels) {
    if (d.pos < start) continue;
    if (d.pos >= end) break;
    indels.push_back(d);
  }
  const int N = static_cast<int>(evts.size());
  if (N == 0) return;
  std::vector<Locus> totLocus;
  for (const auto& e : evts) totLocus.push_back(e.pos);
  // Thread r belongs to the r-th read of the list. Both are passed on together later, so neither
  // may be reordered.
  std::vector<PHASER::ReadEvtThread> threads(reads.size());
  {
    size_t r = 0;
    for (const Read* rd : reads) PHASER::fillReadEvtThread(rd, totLocus, threads[r++]);
  }
  // Runs before the clustering so that the rows built below are taken from the threads as it
  // leaves them.
  if (ctx->reference) PHASER::realignSnvsNearIndels(ctx->reference, ctx->shard.contig, evts, threads);
  const std::vector<std::pair<int, int>> windows = PHASER::cutWindows(totLocus);
  std::vector<PhaseBlock> records(windows.size());
  std::vector<uint8_t> wflags(windows.size(), 0);
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("clustering");
    ResourceProfiler::Timer timer(ctr);
    const PHASER::ClusterSettings settings;
    std::vector<const char*> names;
    for (size_t w = 0; w < windows.size(); ++w) {
      const auto [a, b] = windows[w];
      const Locus W0 = evts[a].pos, W1 = evts[b - 1].pos + 1;
      std::vector<std::vector<int>> m;
      std::vector<size_t> valid;
      for (size_t r = 0; r < threads.size(); ++r) {
        const PHASER::ReadEvtThread& t = threads[r];
        // Half-open ranges: a read that ends at W0 or starts at W1 is not in the window.
        if (!(t.start < W1 && W0 < t.end)) continue;
        valid.push_back(r);
        std::vector<int> row(static_cast<size_t>(b - a), -1);
        for (int i = a; i < b; ++i) {
          if (i < t.iEvt_s || i >= t.iEvt_e) continue;
          // basequals starts at the first event covered by the read, hence the shift by iEvt_s.
          const auto [base, q] = t.basequals[i - t.iEvt_s];
          if (q <= 9) continue;
          int v = -1;
          for (size_t k = 0; k < evts[i].alts.size(); ++k)
            if (evts[i].alts[k] == base) {
              v = static_cast<int>(k) + 1;
              break;
            }
          // Row values are 0 for the reference, k + 1 for alternate k and -1 for unknown. With
          // reference A and alternates C, G a read base G gives 2, A gives 0 and T stays -1.
          if (v < 0 && base == evts[i].ref) v = 0;
          row[static_cast<size_t>(i - a)] = v;
        }
        m.push_back(std::move(row));
      }
      std::vector<std::vector<int>> centers;
      std::vector<int> assign, dist;
      // clusterReads cannot work on an empty matrix, so a window without reads gets a single
      // center directly.
      if (valid.empty())
        centers.assign(1, std::vector<int>(static_cast<size_t>(b - a), 0));
      else
        PHASER::clusterReads(settings, m, centers, assign, dist);
      int poorReads = 0;
      const bool poor = PHASER::poorWindow(centers.size(), dist, valid.size(), &poorReads);
      if (lvl & 4)
        fprintf(stderr, "nCenter %d, nPoorRead %d, totRead %d, %s\n", static_cast<int>(centers.size()), poorReads,
                static_cast<int>(valid.size()), poorReads >= 0.1 * static_cast<double>(valid.size()) ? "PoorRegion" : "");
      // A poor window is reduced to one center of unknown values, so it claims no allele but keeps
      // its place in the series of windows.
      if (poor) centers.assign(1, std::vector<int>(static_cast<size_t>(b - a), -1));
      // Bit 1 marks a poor window and bit 2 one with a single center. Bit 4 is added later from
      // the result of the graph.
      wflags[w] = (poor ? 1 : 0) | (centers.size() == 1 ? 2 : 0);
      PhaseBlock& rec = records[w];
      rec.chr = ctx->shard.contig;
      rec.evt_s = a;
      rec.evt_e = b;
      rec.s = W0;
      rec.e = W1;
      for (int i = a; i < b; ++i) {
        rec.variants.push_back(evts[i]);
        rec.variant_tags.push_back(evts[i].source);
      }
      rec.haps.assign(centers.begin(), centers.end());
      names.clear();
      for (size_t r : valid) names.push_back(threads[r].name);
      // names follows the order of the rows in m. The scoring comes after the poor test so that it
      // refers to the centers stored in the record.
      PHASER::scoreWindowRows(rec.read_scores, names, m, centers);
    }
  }
  const std::vector<PHASER::Feature> features = PHASER::featureList(records);
  std::vector<PHASER::FeatureThread> fthreads;
  fthreads.reserve(threads.size());
  for (const PHASER::ReadEvtThread& t : threads)
    fthreads.push_back(PHASER::featureThread(records, t.start, t.end, t.name));
  PHASER::FeatureThreadGraphSplit split;
  // split only points to features and fthreads, so both must stay alive and unchanged until
  // callDipoldyByDP has returned.
  split.features = &features;
  split.threads = &fthreads;
  split.prune_factor = param->prune_factor;
  split.prune_ratio = param->prune_ratio;
  split.debug = (lvl & 4) != 0;
  char nm[256];
  snprintf(nm, sizeof nm, "A%d_%d", static_cast<int>(F), static_cast<int>(L + 1));
  split.name = nm;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("graph_split");
    ResourceProfiler::Timer timer(ctr);
    split.prepare();
  }
  if (param->ploidy != 2) {
    fputs("Not support yet!\n", stderr);
    throw RuntimeError(phaser->name + ": ploidy " + std::to_string(param->ploidy) + " is not supported");
  }
  std::vector<std::vector<PHASER::Feature>> haps;
  std::vector<uint8_t> same;
  std::vector<std::set<int32_t>> sets;
  bool ok;
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("callDipoldyByDP");
    ResourceProfiler::Timer timer(ctr);
    ok = split.callDipoldyByDP(haps, same, sets);
  }
  PHASER::EvtPhaseBlock none;
  // Without a solution from the graph the region yields no block. The empty block none serves only
  // to write the trace.
  if (!ok) {
    if (lvl & 2) none.traceUnphased(ctx->shard.contig, evts, threads, "graph");
    return;
  }
  assert(haps.size() == 2 && haps[0].size() == haps[1].size() && haps[0].size() == records.size());
  for (size_t w = 0; w < records.size(); ++w)
    if (same[w]) wflags[w] |= 4;
  if (lvl != 0) {
    for (size_t w = 0; w < records.size(); ++w)
      fprintf(stderr, "%d%s%s%s ", same[w], (wflags[w] & 1) ? "P" : "", (wflags[w] & 2) ? "" : "#",
              haps[0][w].idx == haps[1][w].idx ? "" : "*");
    fputc('\n', stderr);
  }
  // Region haplotypes and high-confidence ranges.
  std::vector<int> H0, H1;
  std::vector<std::pair<int, int>> ranges;
  int open = -1;
  for (size_t w = 0; w < records.size(); ++w) {
    const auto& Z = records[w].haps;
    const int n = records[w].evt_e - records[w].evt_s;
    // A window where both haplotypes are the same cannot phase anything. It closes the open range
    // and is filled with -1. Windows of 3, 2 and 4 events with such a middle one give the ranges
    // [0, 3) and [5, 9).
    if (wflags[w] & 4) {
      if (open >= 0) ranges.emplace_back(open, static_cast<int>(H0.size()));
      open = -1;
      H0.insert(H0.end(), static_cast<size_t>(n), -1);
      H1.insert(H1.end(), static_cast<size_t>(n), -1);
      continue;
    }
    if (open < 0) open = static_cast<int>(H0.size());
    int x = haps[0][w].idx, y = haps[1][w].idx;
    // A missing index is replaced by that of the other haplotype, and by 0 when both are missing,
    // so that Z is not addressed with a negative number: -1 and 1 become 1 and 1.
    if (x < 0 && y < 0) x = y = 0;
    if (x < 0) x = y;
    if (y < 0) y = x;
    H0.insert(H0.end(), Z[static_cast<size_t>(x)].begin(), Z[static_cast<size_t>(x)].end());
    H1.insert(H1.end(), Z[static_cast<size_t>(y)].begin(), Z[static_cast<size_t>(y)].end());
  }
  // Closes a range that runs up to the last window.
  if (open >= 0) ranges.emplace_back(open, static_cast<int>(H0.size()));
  if (lvl >= 2) fprintf(stderr, "TotEvts %d HighConfEvtRanges %d :\n", N, static_cast<int>(ranges.size()));
  if (ranges.empty()) {
    if (lvl & 2) none.traceUnphased(ctx->shard.contig, evts, threads, "one-haplotype");
    return;
  }
  const std::vector<std::vector<int>> regionHaps{H0, H1};
  std::vector<PHASER::EvtPhaseBlock> blocksHere(ranges.size());
  for (size_t j = 0; j < ranges.size(); ++j) {
    PHASER::EvtPhaseBlock& B = blocksHere[j];
    B.s = ranges[j].first;
    B.e = ranges[j].second;
    // A block may grow up to the edges of its neighbours, or to the ends of the region. For the
    // ranges [0, 3) and [5, 9) both may take in events 3 and 4, which is why their cores can
    // overlap when they are linked.
    B.ext_s = j == 0 ? 0 : ranges[j - 1].second;
    B.ext_e = j + 1 < ranges.size() ? ranges[j + 1].first : N;
    B.extend(evts, threads, regionHaps);
  }
  // A range that no phased read links with the ranges before it starts a
  // block of its own (its own phase set): chained, their relative phase
  // would be a guess. Each block covers the events [from, to) of the region.
  auto finish = [&](PHASER::EvtPhaseBlock& C, int from, int to) {
    if (C.hc_s >= C.hc_e) {
      if (lvl & 2) C.traceUnphased(ctx->shard.contig, evts, threads, "chain", from, to);
      return;
    }
    // update can leave the core empty, so the range is tested again before a block is created.
    C.update(evts, threads);
    if (lvl > 1) {
      fputs("CombinedBlock after final update:\n", stderr);
      C.dump(stderr);
    }
    if (lvl & 2) C.traceUnphased(ctx->shard.contig, evts, threads, nullptr, from, to);
    if (C.hc_s >= C.hc_e) return;
    // blocks and blockRegions are parallel lists: entries are added, and removed for an invalid
    // block, in both.
    blocks.emplace_back();
    blockRegions.emplace_back();
    PhaseBlock& pb = blocks.back();
    C.generatePhaseBlock(*param, ctx->shard.contig, reads, evts, indels, threads, readVariantTracker, pb,
                         blockRegions.back(), ctx->reference);
    // Cuts the block to the range of the given events. Should nothing remain, the new entries are
    // taken back.
    pb.s = std::max(pb.s, F);
    pb.e = std::min(pb.e, L + 1);
    if (lvl != 0) {
      fprintf(stderr, "PhaseBlock for %d-%d  \n", static_cast<int>(F), static_cast<int>(L + 1));
      PHASER::debugoutPhaseBlock(pb, lvl);
    }
    if (pb.s < pb.e) {
      pb.check();
    } else {
      if (lvl != 0) fputs("Invalid block\n", stderr);
      blocks.pop_back();
      blockRegions.pop_back();
    }
  };
  // The chain starts as the first block, reduced to its core, and takes in the following ones as
  // long as they are linked.
  PHASER::EvtPhaseBlock C = blocksHere[0];
  C.trimToHc();
  if (lvl > 1) {
    fputs("Init combinedBlock:\n", stderr);
    C.dump(stderr);
  }
  int from = 0;
  for (size_t j = 1; j < blocksHere.size(); ++j) {
    PHASER::EvtPhaseBlock& B = blocksHere[j];
    if (lvl > 1) {
      fprintf(stderr, "Link %d Block:\n", static_cast<int>(j));
      B.dump(stderr);
    }
    // Measured before anything is joined, since chainBlock changes C.
    const PHASER::BlockLink shared = PHASER::linkWeights(C, B);
    if (shared.k_wt == 0 && shared.f_wt == 0 && C.hc_s < C.hc_e && B.hc_s < B.hc_e) {
      // Grown into the same events from both sides: both go back to their
      // cores, which do not overlap.
      if (C.hc_e > B.hc_s) {
        C.hc_e = std::min(C.hc_e, C.e);
        B.hc_s = std::max(B.hc_s, B.s);
        C.trimToHc();
        B.trimToHc();
      }
      if (C.hc_s < C.hc_e && B.hc_s < B.hc_e && C.hc_e <= B.hc_s) {
        if (lvl > 1) fprintf(stderr, "Link block %d unlinked: a block of its own\n", static_cast<int>(j));
        // B.hc_s becomes the border: events between the two cores go to the finished block, and
        // the next one begins with from = B.hc_s. B gets its new limit and part flag before it is
        // copied into C.
        C.ext_e = B.hc_s;
        B.ext_s = C.hc_e;
        C.part = B.part = true;
        finish(C, from, B.hc_s);
        from = B.hc_s;
        C = B;
        C.trimToHc();
        continue;
      }
    }
    // Reached when there is a link, or when the two cores cannot be separated cleanly. C then goes
    // on as the joined block.
    const PHASER::BlockLink link = PHASER::chainBlock(C, B);
    if (lvl > 1)
      fprintf(stderr, "Link block %d k_wt %f f_wt %f %s %s\n", static_cast<int>(j), link.k_wt, link.f_wt,
              link.flip ? "FLIP" : "KEEP", link.poor ? "POOR" : "");
    if (lvl > 1) {
      fprintf(stderr, "CombinedBlock %d:\n", static_cast<int>(j));
      C.dump(stderr);
    }
  }
  // The last chain has no successor to finish it. With a single range the loop does not run and
  // this one call covers all N events.
  finish(C, from, N);
}
