// Training tables: candidates labelled against confident regions and true
// variants, written as the four tables of the candidate model trainer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "algo/sv/LongReadSv/CandidateModel.h"
#include "algo/sv/LongReadSv/LongReadSv.h"
#include "algo/sv/LongReadSv/TrainingTables.h"
#include "base/exception.h"
#include "readdata/interval.h"
#include "readdata/vcf/vcfcache.h"

// Fills the state as glibc does for seed 1: r[1] is 16807, later entries follow the same
// multiplicative step, entries 31 to 33 repeat 0 to 2, and 310 values are drawn and dropped.
// Changing a constant or a count here moves rows between the train and valid tables.
GlibcRand::GlibcRand() {
  int32_t r[34];
  r[0] = 1;
  for (int i = 1; i < 31; ++i) {
    // Schrage's split: 2147483647 = 16807 * 127773 + 2836, so w equals 16807 * r[i - 1] modulo
    // 2147483647 after at most one addition of the modulus.
    const int64_t hi = r[i - 1] / 127773, lo = r[i - 1] % 127773;
    int64_t w = 16807 * lo - 2836 * hi;
    if (w < 0) w += 2147483647;
    r[i] = static_cast<int32_t>(w);
  }
  for (int i = 31; i < 34; ++i) r[i] = r[i - 31];
  for (int i = 0; i < 34; ++i) state[i] = static_cast<uint32_t>(r[i]);
  k = 34;
  for (int i = 0; i < 310; ++i) step();
}

// The 34 entries form a ring. The new value replaces the one drawn 34 steps ago, while those 31
// and 3 steps back are still present; the sum has to wrap modulo 2^32, hence the unsigned type.
uint32_t GlibcRand::step() {
  const uint32_t v = state[(k - 31) % 34] + state[(k - 3) % 34];
  state[k % 34] = v;
  ++k;
  return v;
}

// Dropping the lowest bit leaves 31 bits, so the result fits an int and is never negative.
int GlibcRand::next() { return static_cast<int>(step() >> 1); }

// Steps back from the hint while candidates end at or after b, then forward past those ending at
// or before b, and collects until one starts at or after e. For [100, 200), a candidate from 50 to
// 100 is passed over and one from 50 to 101 is taken. The stop relies on v being ordered by the
// position of breakend 0.
size_t fetchCandidates(const std::vector<LabeledCandidate>& v, size_t hint, uint32_t b, uint32_t e,
                       std::vector<size_t>& out) {
  out.clear();
  const size_t n = v.size();
  if (n == 0) return 0;
  size_t i = std::min(hint, n - 1);
  while (i > 0 && v[i].candidate.bnds[1].pos >= b) --i;
  while (i < n && v[i].candidate.bnds[1].pos <= b) ++i;
  while (i < n && v[i].candidate.bnds[0].pos < e) {
    // A filtered candidate is not returned, so it keeps label 0, yet makeTrainingTables() still
    // writes its row.
    if (v[i].candidate.filter == 0) out.push_back(i);
    ++i;
  }
  return i;
}

void printPercentiles(const std::vector<int32_t>& sorted) {
  const size_t n = sorted.size();
  if (n) {
    static const int ps[] = {0, 1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 96, 97, 98, 99, 100};
    // The index n * p / 100 is capped at n - 1: with 10 values, 95% reads index 9, and 100% would
    // read index 10 without the cap.
    for (int p : ps)
      fprintf(stderr, "%d%%:%d\t", p, sorted[std::min(n - 1, n * static_cast<size_t>(p) / 100)]);
  }
  fputc('\n', stderr);
}

void LongReadSV::loadTruth(const std::string& bed, const std::string& vcf) {
  truth_regions.assign(contigs.size(), {});
  truth_svs.assign(contigs.size(), {});
  {
    IntervalList list;
    if (!list.open(bed.c_str())) throw InvalidArgument(name + ": can't open truth_bed file " + bed);
    std::map<std::string, std::vector<IntervalListEntry>> byContig;
    list.getEntries(byContig);
    for (const auto& kv : byContig) {
      auto it = contigIndex.find(kv.first);
      if (it == contigIndex.end()) {
        fprintf(stderr, "Unknown contig %s in bed file %s\n", kv.first.c_str(), bed.c_str());
        continue;
      }
      for (const IntervalListEntry& e : kv.second)
        truth_regions[static_cast<size_t>(it->second)].push_back({e.start, e.end});
    }
  }
  auto counts = [&](const char* title, auto& table) {
    if (param.debug <= 0) return;
    fputs(title, stderr);
    for (const auto& v : table) fprintf(stderr, "%d\t", static_cast<int>(v.size()));
    fputc('\n', stderr);
  };
  counts("load bed, org regions numbers\n", truth_regions);
  // Sorting first lets one pass merge regions that overlap or touch: 10-20 and 20-30 become 10-30.
  // The regions then ascend without overlap, which suits the moving hint of fetchCandidates().
  for (auto& regs : truth_regions) {
    std::sort(regs.begin(), regs.end(),
              [](const TruthRegion& a, const TruthRegion& b) { return std::tie(a.start, a.end) < std::tie(b.start, b.end); });
    std::vector<TruthRegion> merged;
    for (const TruthRegion& r : regs) {
      if (!merged.empty() && merged.back().end >= r.start)
        merged.back().end = std::max(merged.back().end, r.end);
      else
        merged.push_back(r);
    }
    regs = std::move(merged);
  }
  counts("After merge, regions numbers\n", truth_regions);
  VCFCache cache(vcf.c_str(), GenomeIndex::Param{});
  std::vector<const VCFCache::Event*> events;
  for (size_t t = 0; t < contigs.size(); ++t) {
    cache.setContig(contigs[t].name);
    cache.advance(0, contigs[t].length);
    events.clear();
    cache.fetch(0, contigs[t].length, events);
    for (const VCFCache::Event* e : events) {
      const char* filter = e->column(VCFCache::Event::kFilter);
      if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
      const int pos = e->start;
      std::string gt;
      bool have = false;
      if (e->columnCount >= 8) {
        VCFFieldIterator it;
        for (it.init(e, 0); it.index >= 0; it.next())
          if (it.keyLength == 2 && std::strncmp(it.key, "GT", 2) == 0 && it.value) {
            gt.assign(it.value, static_cast<size_t>(it.valueLength));
            have = true;
            break;
          }
      }
      if (!have) {
        fprintf(stderr, "Can't get gt for sv at %s:%d\n", contigs[t].name, pos);
        continue;
      }
      // Three characters means two one-digit alleles around one separator. "0/1" gives 0 and 1; a
      // "." allele is read by strtol as 0.
      if (gt.size() != 3) {
        fprintf(stderr, "Invalid gt for sv at %s:%d\n", contigs[t].name, pos);
        continue;
      }
      const int32_t refLen = static_cast<int32_t>(std::strlen(e->column(VCFCache::Event::kRef)));
      const int32_t altLen = static_cast<int32_t>(std::strlen(e->column(VCFCache::Event::kAlt)));
      TruthSV sv;
      sv.pos = static_cast<uint32_t>(pos);
      sv.end = sv.pos + static_cast<uint32_t>(refLen);
      // Positive when ALT is longer than REF and negative when it is shorter: REF "A" with ALT
      // "ACGT" gives 3.
      sv.svlen = altLen - refLen;
      sv.allele1 = static_cast<int32_t>(strtol(gt.c_str(), nullptr, 10));
      sv.allele2 = static_cast<int32_t>(strtol(gt.c_str() + 2, nullptr, 10));
      truth_svs[t].push_back(sv);
    }
  }
  // The order by position is needed by the distances between neighbours and by the hint passed
  // from one variant to the next in makeTrainingTables().
  for (auto& v : truth_svs)
    std::sort(v.begin(), v.end(), [](const TruthSV& a, const TruthSV& b) {
      return std::tie(a.pos, a.svlen, a.allele1, a.allele2) < std::tie(b.pos, b.svlen, b.allele1, b.allele2);
    });
  if (param.debug > 0) {
    fputs("After loading, sv numbers:\n", stderr);
    int total = 0;
    for (const auto& v : truth_svs) {
      fprintf(stderr, "%d\t", static_cast<int>(v.size()));
      total += static_cast<int>(v.size());
    }
    fprintf(stderr, "\nTotal %d\n", total);
  }
}

void LongReadSV::makeTrainingTables() {
  loadTruth(truth_bed, truth_vcf);
  std::vector<int32_t> lens, dists;
  for (const auto& v : truth_svs)
    for (size_t i = 0; i < v.size(); ++i) {
      lens.push_back(v[i].svlen);
      // The unsigned difference is cast to a signed one, so overlapping variants give a negative
      // distance: a start of 90 after an end of 100 gives -10.
      if (i > 0) dists.push_back(static_cast<int32_t>(v[i].pos - v[i - 1].end));
    }
  std::sort(lens.begin(), lens.end());
  std::sort(dists.begin(), dists.end());
  fprintf(stderr, "sv_lens %d : ", static_cast<int>(lens.size()));
  printPercentiles(lens);
  fprintf(stderr, "sv_distances %d : ", static_cast<int>(dists.size()));
  printPercentiles(dists);

  fputs("Loading candidate ...\n", stderr);
  loadCandidates(candidate);
  fputs("Filtering candidates ...\n", stderr);
  std::vector<std::vector<LabeledCandidate>> byContig(contigs.size());
  // Candidates are moved, not copied, into the list of breakend 0's contig; those whose contig
  // index is out of range are dropped. The source holds moved-from objects afterwards, hence the
  // clear() below.
  for (SVCandidate& c : candidates)
    if (c.bnds[0].tid >= 0 && static_cast<size_t>(c.bnds[0].tid) < contigs.size())
      byContig[static_cast<size_t>(c.bnds[0].tid)].push_back({std::move(c), 0});
  candidates.clear();
  if (param.debug > 0) {
    fputs("After filtering, inCandidates numbers:\n", stderr);
    int total = 0;
    for (const auto& v : byContig) {
      fprintf(stderr, "%d\t", static_cast<int>(v.size()));
      total += static_cast<int>(v.size());
    }
    fprintf(stderr, "\nTotal %d\n", total);
  }
  std::vector<size_t> got;
  for (size_t t = 0; t < contigs.size(); ++t) {
    size_t hint = 0;
    for (const TruthRegion& r : truth_regions[t]) {
      hint = fetchCandidates(byContig[t], hint, r.start, r.end, got);
      fprintf(stderr, "Fetch %d:%d-%d. get %d : \n", static_cast<int>(t), static_cast<int>(r.start),
              static_cast<int>(r.end), static_cast<int>(got.size()));
      for (size_t i : got) {
        // The label is a set of bits: 1 inside a confident region, 2 an insertion or deletion near
        // a true variant, 4 also of matching length. Bit 4 therefore comes with bit 2.
        byContig[t][i].label_bits |= 1;
        byContig[t][i].candidate.print(stderr, contigs);
        fputc('\n', stderr);
      }
    }
  }
  const uint32_t margin = 1000;
  for (size_t t = 0; t < contigs.size(); ++t) {
    size_t hint = 0;
    for (const TruthSV& v : truth_svs[t]) {
      // Positions are unsigned, so the lower bound is held at 0: a variant at 600 gives 0 and one
      // at 1500 gives 500.
      const uint32_t b = v.pos <= margin ? 0 : v.pos - margin;
      hint = fetchCandidates(byContig[t], hint, b, v.end + margin, got);
      for (size_t i : got) {
        LabeledCandidate& lc = byContig[t][i];
        int len = 0;
        const int type = lc.candidate.classify(len, param.max_sv_size);
        if (type != SIG_INS && type != SIG_DEL) continue;
        lc.label_bits |= 2;
        // The length of a deletion is negated to compare with svlen, where a loss of bases is
        // negative. With a tolerance of 0.5, a true svlen of -200 accepts values from -299 to
        // -101; a true svlen of 0 matches nothing because the comparison is strict.
        const double s = type == SIG_INS ? len : -len;
        if (std::fabs(s - v.svlen) < static_cast<double>(param.truth_size_tolerance) * std::abs(v.svlen))
          lc.label_bits |= 4;
      }
    }
  }
  int nRange = 0, nNear = 0, nMatch = 0;
  for (const auto& v : byContig)
    for (const LabeledCandidate& lc : v) {
      nRange += lc.label_bits & 1 ? 1 : 0;
      nNear += lc.label_bits & 2 ? 1 : 0;
      nMatch += lc.label_bits & 4 ? 1 : 0;
    }
  fprintf(stderr, "Tot_range %d tot_nearby %d tot_match %d\n", nRange, nNear, nMatch);

  const char* suffixes[4] = {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"};
  std::vector<std::unique_ptr<SvTextOut>> outs;
  for (const char* s : suffixes) {
    outs.push_back(std::make_unique<SvTextOut>(name, candidate + s, ": can't open training table "));
    fprintf(outs.back()->fp(), "%s\n", kTableHeader);
  }
  GlibcRand rng;
  for (size_t t = 0; t < contigs.size(); ++t) {
    const char* cn = contigs[t].name;
    const bool test = !std::strcmp(cn, "20") || !std::strcmp(cn, "21") || !std::strcmp(cn, "22");
    for (const LabeledCandidate& lc : byContig[t]) {
      // One number is drawn for each candidate, test contigs included, so the draw depends only on
      // the candidate's place in the whole sequence. Skipping it for test rows would change the
      // split of the rows after them.
      const int r = rng.next();
      CandidateData d;
      makeCandidateData(lc.candidate, d);
      d.flag = lc.label_bits;
      writeTableRow(d, outs[0]->fp());
      // Besides the table of all rows, a row goes to exactly one other: test by contig, otherwise
      // train for remainders 0 to 80 and valid for 81 to 99.
      writeTableRow(d, outs[test ? 3 : r % 100 < 81 ? 1 : 2]->fp());
    }
  }
  // The tables are put under their final names only after the rows of all four have been written.
  for (auto& o : outs) o->finish();
}
