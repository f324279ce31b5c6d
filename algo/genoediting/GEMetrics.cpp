// The per-target metrics: mutation and <NON_REF> tables, the indel-size
// table, the per-position mutation frequencies with the summary counters,
// and the per-position nucleotide frequencies.
#include "algo/genoediting/GEMetrics.h"

#include <algorithm>
#include <cctype>

namespace geneedit {

namespace {

// The text carries no newline, because the constructor ends the row with or without a flag column.
// The column order must match the fields that processVariant prints: both read-hash lists first,
// then depth and alt count for treatment, then the same pair for control.
const char kMutationHeader[] =
    "#CHROM\tStart\tEnd\tRef\tAlt\ttreatment_ReadHash\tcontrol_ReadHash\tregion\ttotal_reads_treatment\t"
    "edit_reads_treatment\ttotal_reads_control\tedit_reads_control\tpvalue\tdiff_len";

// Indexed by sample number and used in output file names; 0 is treatment and 1 is control, the
// same order as in the per-sample arrays.
const char* const kSampleWord[2] = {"treatment", "control"};

// The test is for equality, not a bit mask: a filter of exactly 32 passes, but 32 combined with
// another bit, such as 33, does not.
bool passes(const GeneEditEvaluator::CandidateInfo& c) { return c.filter == 0 || c.filter == 32; }

// An empty allele prints as "-", so the Ref and Alt columns are never blank.
std::string bases(const Allele& a) { return a.length > 0 ? std::string(a.bases, static_cast<size_t>(a.length)) : "-"; }

ReadHashSet unionOf(const std::vector<const ReadHashSet*>& sets) {
  ReadHashSet out;
  for (const ReadHashSet* s : sets) out = setUnion(out, *s);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- mutations

GERegionMetric_Mutations::GERegionMetric_Mutations(const MetricContext& c)
    : GERegionMetric(c),
      mutations(*c.algoName, c.path("_mutations.txt")),
      nonRef(*c.algoName, c.path("_non_ref.txt")) {
  // The header goes out at construction, so both tables have one even if no variant is ever
  // written.
  const char* tail = c.params->debug ? "\tflag\n" : "\n";
  mutations.printf("%s%s", kMutationHeader, tail);
  nonRef.printf("%s%s", kMutationHeader, tail);
}

void GERegionMetric_Mutations::processVariant(Locus, const GeneEditEvaluator::Variant& v,
                                              const GeneEditEvaluator::CandidateInfo& c, const EditedSets&) {
  const bool edit = passes(c);
  // In debug mode rejected candidates are kept too, and the last column tells them apart: E for
  // passing, C for not.
  if (!edit && !mc.params->debug) return;
  TableFile& f = v.isNonRef() ? nonRef : mutations;
  const std::string alt = v.isNonRef() ? "<NON_REF>" : bases(v.alt);
  // adjEnd is exclusive, while the End column is inclusive: adjStart 100 with adjEnd 103 prints
  // 100 and 103 - 1 = 102.
  f.printf("%s\t%u\t%u\t%s\t%s\t", mc.contig, c.adjStart, c.adjEnd - 1, bases(v.ref).c_str(), alt.c_str());
  f.printf("%s\t%s", joinHashes(c.readHashes[0]).c_str(), joinHashes(c.readHashes[1]).c_str());
  // The last field is alt length minus ref length, so it is negative for a deletion: ref length 3
  // and alt length 1 give -2.
  f.printf("\t%s\t%d\t%d\t%d\t%d\t%.03f\t%d", mc.region->name.c_str(), c.depth[0], c.altCnt[0], c.depth[1],
           c.altCnt[1], c.pv, v.alt.length - v.ref.length);
  if (mc.params->debug) f.printf("\t%c\n", edit ? 'E' : 'C');
  else f.printf("\n");
}

void GERegionMetric_Mutations::done() {
  mutations.close();
  nonRef.close();
}

// ---------------------------------------------------------------- indel sizes

void GERegionMetric_IndelSize::processVariant(Locus, const GeneEditEvaluator::Variant& v,
                                              const GeneEditEvaluator::CandidateInfo& c, const EditedSets& edited) {
  if (!passes(c)) return;
  const int size = v.alt.length - v.ref.length;
  // Substitutions have no indel size, and a <NON_REF> allele has no definite one, so neither
  // enters the distribution.
  if (size == 0 || v.isNonRef()) return;
  for (int s = 0; s < 2; ++s) {
    ReadHashSet& set = sizes[static_cast<size_t>(s)][size];
    // Merging sets rather than adding counts means a read that supports two variants of the same
    // size is counted once for that size.
    set = setUnion(set, edited[static_cast<size_t>(s)]);
  }
}

void GERegionMetric_IndelSize::done() {
  size_t total = 0;
  // The denominator is the sum over sizes, not the number of distinct reads, so a read with two
  // different sizes counts in both and the ratios add up to 100 before rounding. With 30 reads at
  // -1 and 10 at 2, the rows are 75.00 and 25.00. With no indel reads, no file is created and the
  // division by zero is avoided.
  for (const auto& [size, set] : sizes[0]) total += set.size();
  if (total == 0) return;
  TableFile f(*mc.algoName, mc.path("_normalized_indel_size_ratio_treatment.txt"));
  f.printf("Indel size\tNormalized ratio%%\n");
  for (const auto& [size, set] : sizes[0])
    f.printf("%d\t%.02f\n", size, 100.0 * static_cast<double>(set.size()) / static_cast<double>(total));
  f.close();
}

// ---------------------------------------------------------------- mutation frequencies

GERegionMetric_MutationFreq::GERegionMetric_MutationFreq(const MetricContext& c, const EditedSets* regionReads,
                                                         std::array<std::array<int, 8>, 2>* summary)
    : GERegionMetric(c), regionReads(regionReads), summary(summary) {
  const size_t n = c.region->end - c.region->start;
  for (auto& s : support) s.resize(n);
}

// Slots per position are 0 substitution, 1 insertion, 2 deletion and 3 <NON_REF>. The first,
// second and fourth mark only adjStart, while a deletion marks each position of its span inside
// the region.
void GERegionMetric_MutationFreq::processVariant(Locus, const GeneEditEvaluator::Variant& v,
                                                 const GeneEditEvaluator::CandidateInfo& c, const EditedSets& edited) {
  if (!passes(c)) return;
  const IntervalListEntry& r = *mc.region;
  for (size_t s = 0; s < 2; ++s) {
    auto& pos = support[s];
    auto add = [&](size_t p, int k) {
      // Offsets past the region end are dropped here; the callers below skip starts that lie
      // before it.
      if (p < pos.size()) pos[p][static_cast<size_t>(k)] = setUnion(pos[p][static_cast<size_t>(k)], edited[s]);
    };
    if (v.isNonRef()) {
      if (c.adjStart >= r.start) add(c.adjStart - r.start, 3);
    } else if (v.alt.length == v.ref.length) {
      if (c.adjStart >= r.start) add(c.adjStart - r.start, 0);
    } else if (v.alt.length > v.ref.length) {
      if (c.adjStart >= r.start) add(c.adjStart - r.start, 1);
    } else {
      Locus from, to;
      deletionSpan(r, c, from, to);
      // The span is already relative to the region start, so r.start is not subtracted again.
      for (Locus p = from; p < to; ++p) add(p, 2);
    }
  }
}

void GERegionMetric_MutationFreq::done() {
  const IntervalListEntry& r = *mc.region;
  const bool omit = mc.params->omitTargetMetrics;
  // Control is handled only when a second sample exists.
  for (int s = 0; s < mc.samples && s < 2; ++s) {
    const auto& pos = support[static_cast<size_t>(s)];
    const ReadHashSet& R = (*regionReads)[static_cast<size_t>(s)];
    std::unique_ptr<TableFile> f;
    if (!omit) {
      f = std::make_unique<TableFile>(*mc.algoName,
                                      mc.path((std::string("_mutations_frequency_") + kSampleWord[s] + ".txt").c_str()));
      f->printf(
          "POS\tSubstitutions\tInsertions\tDeletions\tIndels\tModified\tSubstitutions%%\tInsertions%%\t"
          "Deletions%%\tIndels%%\tModified%%\n");
    }
    ReadHashSet S, I, D, N;
    for (size_t p = 0; p < pos.size(); ++p) {
      const auto& e = pos[p];
      if (f) {
        // A union, not a sum: 3 insertion reads and 2 deletion reads with one in common give 4
        // indel reads.
        const ReadHashSet indels = setUnion(e[1], e[2]);
        const ReadHashSet modified = setUnion(e[0], indels);
        const size_t unmodified = setMinus(R, modified).size();
        // This equals the size of the union of R and modified, so supporting reads absent from R
        // still count. If R has 100 reads and 4 of 5 modified reads are in it, the total is 96 + 5
        // = 101.
        size_t total = modified.size() + unmodified;
        if (total == 0) total = 1;
        const size_t v[5] = {e[0].size(), e[1].size(), e[2].size(), indels.size(), modified.size()};
        f->printf("%u\t%zu\t%zu\t%zu\t%zu\t%zu", static_cast<unsigned>(r.start + p), v[0], v[1], v[2], v[3], v[4]);
        for (size_t x : v) f->printf("\t%0.2f", static_cast<double>(x) * 100 / static_cast<double>(total));
        f->printf("\n");
      }
      // These region-wide unions are built even when no file is written, because the summary below
      // needs them. A read supporting variants at several positions counts once.
      S = setUnion(S, e[0]);
      I = setUnion(I, e[1]);
      D = setUnion(D, e[2]);
      N = setUnion(N, e[3]);
    }
    if (f) f->close();
    const ReadHashSet indels = setUnion(I, D);
    const ReadHashSet modified = setUnion(S, indels);
    const ReadHashSet withNonRef = setUnion(N, modified);
    const size_t unmodified = setMinus(R, withNonRef).size();
    // Slot order is fixed for whoever reads the summary, and deletions come before insertions,
    // unlike in the table. Slot 6 leaves out <NON_REF> reads, while slot 7 includes them.
    std::array<int, 8>& out = (*summary)[static_cast<size_t>(s)];
    out[0] = static_cast<int>(unmodified + withNonRef.size());
    out[1] = static_cast<int>(S.size());
    out[2] = static_cast<int>(D.size());
    out[3] = static_cast<int>(I.size());
    out[4] = static_cast<int>(indels.size());
    out[5] = static_cast<int>(N.size());
    out[6] = static_cast<int>(modified.size());
    out[7] = static_cast<int>(withNonRef.size());
  }
}

// ---------------------------------------------------------------- nucleotides

GERegionMetric_Nucleotide::GERegionMetric_Nucleotide(const MetricContext& c, const EditedSets* regionReads,
                                                     const std::string& refBases)
    : GERegionMetric(c), regionReads(regionReads), ref(refBases) {
  const size_t n = c.region->end - c.region->start;
  // Padding or cutting to the region length keeps ref[p] valid for each position in done().
  ref.resize(n, 'N');
  for (char& b : ref) b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
  for (auto& s : support) s.resize(n);
}

// Slots 0 to 4 hold A, C, G, T and deletion. Insertions match neither branch and add nothing here.
// An equal-length variant is recorded by its first alt base at adjStart.
void GERegionMetric_Nucleotide::processVariant(Locus, const GeneEditEvaluator::Variant& v,
                                               const GeneEditEvaluator::CandidateInfo& c, const EditedSets&) {
  if (v.isNonRef()) return;
  const IntervalListEntry& r = *mc.region;
  for (size_t s = 0; s < 2; ++s) {
    auto& pos = support[s];
    // Support comes from the candidate's own read hashes, not from the edited sets that the
    // frequency metric uses.
    const ReadHashSet& own = c.readHashes[s];
    auto add = [&](size_t p, size_t k) {
      if (p < pos.size()) pos[p][k] = setUnion(pos[p][k], own);
    };
    if (v.alt.length < v.ref.length) {
      Locus from, to;
      deletionSpan(r, c, from, to);
      for (Locus p = from; p < to; ++p) add(p, 4);
    } else if (v.alt.length == v.ref.length && v.alt.length > 0 && c.adjStart >= r.start) {
      int k = -1;
      switch (std::toupper(static_cast<unsigned char>(v.alt.bases[0]))) {
        case 'A': k = 0; break;
        case 'C': k = 1; break;
        case 'G': k = 2; break;
        case 'T': k = 3; break;
        default: break;
      }
      if (k >= 0) add(c.adjStart - r.start, static_cast<size_t>(k));
    }
  }
}

void GERegionMetric_Nucleotide::done() {
  const IntervalListEntry& r = *mc.region;
  for (int s = 0; s < mc.samples && s < 2; ++s) {
    const auto& pos = support[static_cast<size_t>(s)];
    const ReadHashSet& R = (*regionReads)[static_cast<size_t>(s)];
    TableFile f(*mc.algoName, mc.path((std::string("_nucleotide_frequency_") + kSampleWord[s] + ".txt").c_str()));
    f.printf("POS\tNucleotide\tA\tG\tC\tT\t-\tA%%\tG%%\tC%%\tT%%\t-%%\n");
    for (size_t p = 0; p < pos.size(); ++p) {
      const auto& e = pos[p];
      const ReadHashSet all = unionOf({&e[0], &e[1], &e[2], &e[3], &e[4]});
      // Region reads with no recorded support at this position are taken to carry the reference
      // base and are added to its count below. With 100 reads, reference G, 4 reads on A and 1
      // deletion, the other 95 go to G.
      const size_t others = setMinus(R, all).size();
      size_t n[5];
      for (size_t k = 0; k < 5; ++k) n[k] = e[k].size();
      int code = 0;
      switch (ref[p]) {
        case 'C': code = 1; break;
        case 'G': code = 2; break;
        case 'T': code = 3; break;
        default: break;
      }
      n[code] += others;
      size_t total = n[0] + n[1] + n[2] + n[3] + n[4];
      if (total == 0) total = 1;
      // Counts are stored as A, C, G, T, but the header lists A, G, C, T, so C and G swap places
      // here.
      const size_t order[5] = {n[0], n[2], n[1], n[3], n[4]};
      f.printf("%d\t%c", static_cast<int>(r.start + p), ref[p]);
      for (size_t x : order) f.printf("\t%d", static_cast<int>(x));
      for (size_t x : order) f.printf("\t%0.2f", static_cast<double>(x) * 100 / static_cast<double>(total));
      f.printf("\n");
    }
    f.close();
  }
}

}  // namespace geneedit
