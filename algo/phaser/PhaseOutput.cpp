// The writers of the merge thread: records of unphased stretches and of
// phase blocks into the output VCF, the GT:PS lines of the ext VCF, the
// BED lines, and the switch of both writers from contig to contig.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "algo/phaser/VariantPhaser.h"
#include "base/exception.h"
#include "readdata/iohandle.h"

namespace {

// Records are read from the cache in windows of this many loci, so that a
// long unphased stretch never holds all its records at once.
constexpr Locus kWriteWindow = 1u << 20;

// Returns views into s, so the text must outlive them. Empty fields are kept: "a::b" gives three
// fields and an empty string gives one, which keeps keys and values aligned by index.
std::vector<std::string_view> splitColon(std::string_view s) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    size_t c = s.find(':', from);
    out.push_back(s.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from));
    if (c == std::string_view::npos) break;
    from = c + 1;
  }
  return out;
}

// Turns a failed append into an exception, so no caller has to test for a lost record.
void emit(VCFWriter* writer, const std::string& line, uint32_t begin, uint32_t end) {
  if (!writer->appendRecord(line.data(), line.size(), begin, end))
    throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", writer->name.c_str(), writer->path.c_str(),
                               writer->fp->error_text()));
}

// The called alleles of a GT cut at any of seps, or false for a GT with a
// missing allele (".", "./.", "./1") or none.
bool diploidCall(const VCFCache::Event* e, std::vector<int>& g, const char* seps = "/") {
  const std::string gt = PHASER::sampleValue(e, "GT");
  if (gt.empty()) return false;
  bool missing = false;
  g = PHASER::splitGenotype(gt.data(), gt.size(), seps, &missing);
  return !missing;
}

// True when the haplotype values (a, b) are the record's own two called
// alleles, in any order: a block's phase never changes what was called.
bool sameCall(int a, int b, const std::vector<int>& g) {
  return g.size() == 2 && ((a == g[0] && b == g[1]) || (a == g[1] && b == g[0]));
}

}  // namespace

// Closes the open contig in both writers before the next one begins; a repeated call for the same
// contig does nothing. The last contig stays open here, as closing happens only on a change.
void VariantPhaser::switchContig(const char* chr) {
  if (!currContig.empty() && currContig == chr) return;
  if (!currContig.empty()) {
    writer->finishContig();
    if (extWriter) extWriter->finishContig();
  }
  writer->beginContig(chr);
  if (extWriter) extWriter->beginContig(chr);
  currContig = chr;
}

// Rebuilds the record as text with a new phase for its first sample. A non-empty ps writes gt
// joined by '|' together with PS; an empty ps removes PS and turns '|' into '/', or writes nothing
// when keepUnphased is false.
void VariantPhaser::writeOutEventWithPhase(VCFWriter* writer, const VCFCache::Event* r, const std::string& ps,
                                           const std::vector<int>& gt, bool keepUnphased) {
  if (ps.empty() && !keepUnphased) return;
  if (phaseLogLevel > 2) {
    fprintf(stderr, "writeOutEventWithPhase %s:%d-%d PS=%s", r->line, r->start, r->end, ps.c_str());
    for (int g : gt) fprintf(stderr, "%d ", g);
    fputc('\n', stderr);
  }
  using E = VCFCache::Event;
  std::string line = r->line;
  line += '\t';
  // Loci count from 0 and VCF positions from 1.
  line += std::to_string(r->start + 1);
  for (int k = E::kId; k <= E::kInfo && k < static_cast<int>(r->columnCount); ++k) {
    line += '\t';
    line += r->column(k);
  }
  if (r->columnCount > 6) {
    line += '\t';
    if (r->columnCount < 8) {
      line += r->column(E::kFormat);
    } else {
      std::string_view samples(r->column(E::kSamples), r->columns[E::kEnd] - r->columns[E::kSamples]);
      // The view runs to the end of the last column and may take in its terminating zero, which
      // must not reach the output.
      if (!samples.empty() && samples.back() == '\0') samples.remove_suffix(1);
      const size_t tab = samples.find('\t');
      std::string_view first = samples.substr(0, tab);
      std::vector<std::string_view> keys = splitColon(r->column(E::kFormat));
      std::vector<std::string_view> values = splitColon(first);
      // Fewer values than keys is legal in VCF, where trailing fields may be left out; more values
      // would have no key to belong to.
      if (values.size() > keys.size())
        throw RuntimeError(writer->name + ": more sample values than FORMAT keys at " + r->line + ":" +
                           std::to_string(r->start + 1));
      int iGT = -1, iPS = -1;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == "GT" && iGT < 0) iGT = static_cast<int>(i);
        if (keys[i] == "PS" && iPS < 0) iPS = static_cast<int>(i);
      }
      // A record without GT is never phased.
      const bool phased = !ps.empty() && iGT >= 0;
      std::string fmt, smp, gtText;
      // With FORMAT GT:DP:GQ, sample 0/1:12, gt {0, 1} and ps 1001, the result is GT:DP:GQ:PS and
      // 0|1:12:.:1001. The left-out GQ has to be filled with a dot, or the appended PS value would
      // fall under GQ.
      if (phased) {
        for (size_t i = 0; i < gt.size(); ++i) {
          if (i) gtText += '|';
          gtText += std::to_string(gt[i]);
        }
        while (values.size() < keys.size()) values.push_back(".");
        for (size_t i = 0; i < keys.size(); ++i) {
          if (i) {
            fmt += ':';
            smp += ':';
          }
          fmt += keys[i];
          if (static_cast<int>(i) == iGT)
            smp += gtText;
          else if (static_cast<int>(i) == iPS)
            smp += ps;
          else
            smp += values[i];
        }
        // An existing PS was replaced in its place above; only a missing one is added at the end.
        if (iPS < 0) {
          fmt += ":PS";
          smp += ':';
          smp += ps;
        }
      } else {
        // Keys and values are walked separately because the values may be fewer. GT:PS:DP with
        // 0|1:1001:30 becomes GT:DP with 0/1:30. The first flags, not the index, decide on the
        // colon, since PS may be the first key.
        bool firstKey = true;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (static_cast<int>(i) == iPS) continue;
          if (!firstKey) fmt += ':';
          fmt += keys[i];
          firstKey = false;
        }
        bool firstValue = true;
        for (size_t i = 0; i < values.size(); ++i) {
          if (static_cast<int>(i) == iPS) continue;
          if (!firstValue) smp += ':';
          firstValue = false;
          if (static_cast<int>(i) == iGT) {
            std::string g(values[i]);
            std::replace(g.begin(), g.end(), '|', '/');
            smp += g;
          } else {
            smp += values[i];
          }
        }
        // When PS was the only key nothing is left, and a dot keeps the columns from being blank.
        if (fmt.empty()) fmt = smp.empty() ? "." : "GT";
        if (smp.empty()) smp = ".";
      }
      line += fmt;
      line += '\t';
      line += smp;
      if (tab != std::string_view::npos) line += samples.substr(tab);
    }
  }
  line += '\n';
  emit(writer, line, r->first(), r->last());
}

// Writes a variant from the block's own data, without a cached record. A haplotype without an
// allele (-1) takes the other one's, so {-1, 1} comes out as 1/1, and two missing ones as 0/0.
// Equal alleles are joined by '/', different ones by '|'.
void VariantPhaser::writeExtLine(VCFWriter* writer, const PHASER::SNPEvent& v, const std::string& ps,
                                 const std::vector<int>& gt) {
  if (ps.empty()) return;
  int a = gt[0], b = gt[1];
  if (a == -1 && b == -1) {
    a = b = 0;
  } else if (a == -1) {
    a = b;
  } else if (b == -1) {
    b = a;
  }
  std::string line = v.chr + "\t" + std::to_string(v.pos + 1) + "\t.\t" + v.ref + "\t";
  if (v.alts.empty()) {
    line += v.ref;
  } else {
    for (size_t i = 0; i < v.alts.size(); ++i) {
      if (i) line += ',';
      line += v.alts[i];
    }
  }
  line += "\t.\t.\t.\tGT:PS\t" + std::to_string(a) + (a == b ? '/' : '|') + std::to_string(b) + ":" + ps + "\n";
  emit(writer, line, v.pos, v.pos + 1);
}

// BED is half-open and counts from 0, so the loci are written as they are, unlike VCF positions.
// The optional fourth column starts with PHASED or UNPHASED and lists further flags after commas,
// as in UNPHASED,LOWCOV,POOR.
void VariantPhaser::writeBedRegion(const PhaseRegion& r) {
  fprintf(bedFile, "%s\t%d\t%d", r.contig, static_cast<int>(r.start), static_cast<int>(r.end));
  if (param.output_bed_tag) {
    fprintf(bedFile, "\t%s", (r.flags & PHASED) ? "PHASED" : "UNPHASED");
    if (r.flags & LOWCOV) fputs(",LOWCOV", bedFile);
    if (r.flags & PHASEBIAS) fputs(",PHASEBIAS", bedFile);
    if (r.flags & POOR) fputs(",POOR", bedFile);
    if (r.flags & EXT_LOWCOV) fputs(",EXT_LOWCOV", bedFile);
  }
  fputc('\n', bedFile);
}

// Writes the records that start in start..end without phase. A range 0..2500000 is read as
// 0..1048576, 1048576..2097152 and 2097152..2500000. An empty range or a null contig writes
// nothing and leaves the current contig open.
void VariantPhaser::writeOutUnphasedRegion(VCFWriter* w, VCFCache* cache, const char* chr, Locus start, Locus end) {
  if (!chr || start >= end) return;
  switchContig(chr);
  cache->setContig(chr);
  std::vector<const VCFCache::Event*> records;
  static const std::vector<int> none;
  for (Locus from = start; from < end;) {
    // Comparing the remaining length first keeps from + kWriteWindow from running past end.
    const Locus to = end - from > kWriteWindow ? from + kWriteWindow : end;
    records.clear();
    cache->advance(from, to);
    cache->fetch(from, to, records);
    for (const VCFCache::Event* r : records)
      if (r->first() >= from) writeOutEventWithPhase(w, r, std::string(), none, true);
    from = to;
  }
}

// Writes in locus order: pending unphased stretches left of the block, then the block's records,
// and last takes the block's span out of the queue. With a pending 100-900 and a block extended
// over 300-600, 100-300 is written first and 600-900 stays queued for a later call. Queued
// stretches must be on the block's contig.
void VariantPhaser::writeOutPhaseBlock(VCFWriter* w, VCFWriter* ext, VCFCache* cache, PhaseBlock& pb) {
  while (!unphasedRegions.empty()) {
    Interval& F = unphasedRegions.front();
    assert(F.contig != nullptr && "unphasedRegion.contig != __null");
    assert(strcmp(F.contig, pb.chr) == 0 && "strcmp(unphasedRegion.contig, pb.chr) == 0");
    if (pb.ext_s < F.end) {
      if (F.start < pb.ext_s) {
        writeOutUnphasedRegion(w, cache, F.contig, F.start, pb.ext_s);
        F.start = pb.ext_s;
      }
      break;
    }
    writeOutUnphasedRegion(w, cache, F.contig, F.start, F.end);
    unphasedRegions.pop_front();
  }
  switchContig(pb.chr);
  cache->setContig(pb.chr);
  std::vector<const VCFCache::Event*> records;
  cache->advance(pb.ext_s, pb.ext_e);
  cache->fetch(pb.ext_s, pb.ext_e, records);
  // The phase set is named by the block's start, counted from 1. A block without variants has no
  // name, so all its records come out unphased.
  const std::string ps = pb.variants.empty() ? std::string() : std::to_string(pb.s + 1);
  if (ext) {
    for (size_t i = 0; i < pb.variants.size(); ++i) {
      const PHASER::SNPEvent& v = pb.variants[i];
      if (v.pos >= pb.ext_s && v.pos < pb.ext_e && !(pb.variant_tags[i] & 8))
        writeExtLine(ext, v, ps, {pb.haps[0][i], pb.haps[1][i]});
    }
  }
  static const std::vector<int> none;
  // Both indices only move forward, which needs records and lists in ascending order. They stop on
  // a match, so several records at one locus are each compared with the same entry.
  size_t vi = 0, ii = 0;
  PHASER::SNPEvent snp;
  std::vector<int> g;
  for (const VCFCache::Event* r : records) {
    const Locus o = r->first();
    // This record starts left of the block and belongs to the stretch before it.
    if (o < pb.ext_s) continue;
    if (o >= pb.ext_e) break;
    while (ii < pb.indels.size() && pb.indels[ii].pos < o) ++ii;
    while (vi < pb.variants.size() && pb.variants[vi].pos < o) ++vi;
    // Indels are looked up first, so a locus found in both lists is handled as an indel.
    if (ii < pb.indels.size() && pb.indels[ii].pos == o) {
      int32_t h0 = pb.indel_haps[0][ii], h1 = pb.indel_haps[1][ii];
      const bool called = diploidCall(r, g);
      // A haplotype without an allele of its own takes the heterozygous
      // call's allele that the other haplotype lacks.
      if ((pb.indel_tags[ii] & PhaseBlock::kIndelOneSided) && called && g.size() == 2 && g[0] != g[1] &&
          (h0 < 0) != (h1 < 0)) {
        // The reference points at h0 or h1, so the filled-in allele counts in the test below while
        // the block stays as it was. With a call 0/1, h0 = 1 and h1 = -1, h1 becomes 0 and the
        // record can be written as 1|0.
        int32_t& missing = h0 < 0 ? h0 : h1;
        const int32_t known = h0 < 0 ? h1 : h0;
        if (known == g[0] || known == g[1]) missing = known == g[0] ? g[1] : g[0];
      }
      std::vector<int> want{h0, h1};
      const bool ok = !(pb.indel_tags[ii] & 8) && h0 >= 0 && h1 >= 0 && called && sameCall(h0, h1, g);
      writeOutEventWithPhase(w, r, ok ? ps : std::string(), ok ? want : none, true);
    } else if (vi < pb.variants.size() && pb.variants[vi].pos == o && !(pb.variant_tags[vi] & 8)) {
      const PHASER::SNPEvent& v = pb.variants[vi];
      const int32_t h0 = pb.haps[0][vi], h1 = pb.haps[1][vi];
      // The record keeps its genotype: it is phased only when the block's
      // two values are its own called alleles (a no-call, a haploid call or
      // a call the reads disagree with comes out unphased, as it was).
      const bool ok = snp.assignFromVcf(r) && snp.alts == v.alts && h0 <= static_cast<int>(snp.alts.size()) &&
                      h1 <= static_cast<int>(snp.alts.size()) && h0 != h1 && diploidCall(r, g, "/|") &&
                      sameCall(h0, h1, g);
      writeOutEventWithPhase(w, r, ok ? ps : std::string(), ok ? std::vector<int>{h0, h1} : none, true);
    } else {
      // A homozygous SNP call fits either haplotype, so it joins the phase set without evidence
      // from the block: 1/1 becomes 1|1 with the block's PS.
      const bool hom = snp.assignFromVcf(r) && diploidCall(r, g) && g.size() == 2 && g[0] == g[1];
      writeOutEventWithPhase(w, r, hom ? ps : std::string(), hom ? g : none, true);
    }
  }
  while (!unphasedRegions.empty()) {
    Interval& F = unphasedRegions.front();
    if (pb.ext_e < F.end) {
      // A stretch that begins beyond the block keeps its own start.
      F.start = std::max(F.start, pb.ext_e);
      break;
    }
    unphasedRegions.pop_front();
  }
}
