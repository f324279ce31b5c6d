/*
 * Calls a consensus for spliced reads by cutting them at their junctions, calling each stretch
 * between junctions separately and joining the results into one record. Each read is trimmed to a
 * section, the section's reads go to the caller as a group, and the growing record collects the
 * CIGAR, bases and qualities in order. Stretches the caller leaves uncovered are filled with N
 * bases, so that the reference positions after them stay right. The joined record is handed over
 * only after its junctions have been checked against those of the reads.
 */
#include "algo/dedup/UmiNSections.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "algo/dedup/UmiRecordCigar.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiPairProjection.h"
#include "algo/umi/UmiUtil.h"
#include "base/exception.h"
#include "readdata/read.h"

namespace {

constexpr int kWalkMask = Read::SNP | Read::INS | Read::DEL | Read::SCL;

// Window ends may be INT64_MIN or INT64_MAX for an open side, so they are clamped rather than
// cast.
Locus clampLocus(int64_t x) { return static_cast<Locus>(std::clamp<int64_t>(x, 0, UINT32_MAX)); }

// The part of read r over [sk, ek] as a new read; null when the part has
// no CIGAR and always is false.
Read* sectionRead(const Read& r, int64_t sk, int64_t ek, bool always) {
  // Collects the CIGAR together with the query range [qlo, qhi) and reference range [plo, phi) it
  // covers, then copies that part of the read. The caller owns the result.
  std::vector<uint32_t> cigar;
  int64_t qlo = INT64_MAX, qhi = INT64_MIN, plo = INT64_MAX, phi = INT64_MIN;
  Read::Alignment a;
  r.beginAlignment(a, clampLocus(sk), clampLocus(ek), kWalkMask);
  while (r.nextAlignment(a)) {
    int64_t soff = a.soff, eoff = a.eoff;
    uint32_t op = BAM_CMATCH;
    int64_t len = eoff - soff;
    if (a.type == Read::INS) {
      op = BAM_CINS;
    } else if (a.type == Read::DEL) {
      op = BAM_CDEL;
      // A deletion has no query bases, so its length comes from the reference.
      len = static_cast<int64_t>(a.eloc) - a.sloc;
    } else if (a.type == Read::SCL) {
      op = BAM_CSOFT_CLIP;
      // A leading clip is treated as lying just before pos, and only the part from sk on is kept.
      // With pos 100, a clip of 10 and sk 95, keep is 5 and soff moves from 0 to 5. A trailing
      // clip is cut at ek in the same way.
      if (soff == 0 && a.sloc == r.pos && static_cast<int64_t>(r.pos) >= sk) {
        // sk may be unset (INT64_MIN): compared, never subtracted.
        const int64_t keep = sk <= static_cast<int64_t>(r.pos) - len ? len : static_cast<int64_t>(r.pos) - sk;
        soff = eoff - keep;
      } else if (eoff == r.len && a.sloc == r.end && ek >= static_cast<int64_t>(r.end)) {
        const int64_t keep = ek >= static_cast<int64_t>(r.end) + len ? len : ek - static_cast<int64_t>(r.end);
        eoff = soff + keep;
      }
      len = eoff - soff;
    }
    if (len <= 0) continue;
    // BAM packs the length above a 4-bit operation code, so 3D becomes 3 << 4 | 2 = 50.
    cigar.push_back(static_cast<uint32_t>(len) << 4 | op);
    qlo = std::min(qlo, soff);
    qhi = std::max(qhi, eoff);
    plo = std::min<int64_t>(plo, a.sloc);
    phi = std::max<int64_t>(phi, a.eloc);
  }
  if (cigar.empty() && !always) return nullptr;
  // A read with nothing in the section becomes a record without bases, so that it still holds its
  // place next to its mate.
  if (cigar.empty()) {
    plo = phi = std::max<int64_t>(sk, 0);
    qlo = qhi = 0;
  }
  const int32_t n = static_cast<int32_t>(std::max<int64_t>(qhi - qlo, 0));
  const BAMRead* b = r.asBAMRead();
  const uint8_t* aux = b ? bam1_aux(&b->bam) : nullptr;
  const int32_t auxLen = b ? static_cast<int32_t>(b->bam.data + b->bam.data_len - aux) : 0;
  const uint8_t* bases = r.getBases();
  bam1_t* tmp = bam1_init();
  bam1_setup(tmp, r.name, static_cast<int>(strlen(r.name)), r.flag, r.tid, static_cast<int32_t>(plo),
             static_cast<int32_t>(phi), r.mapq, static_cast<int>(cigar.size()), cigar.data(), r.mtid,
             static_cast<int32_t>(r.mpos), r.isize, n, reinterpret_cast<const char*>(bases) + qlo * (n > 0),
             r.quals + qlo * (n > 0), auxLen, aux);
  Read* out = new BAMRead(tmp, r.rg, 0);
  bam1_free(tmp);
  return out;
}

// The growing joined record.
struct Joined {
  std::vector<uint32_t> cigar;
  std::string bases;
  std::vector<uint8_t> quals;
  std::string bi, bd;
  bool indelQuals = true;  // every piece brought BI and BD
  bool edited = false;     // a filler was added
  bool started = false;
  int64_t start = 0;

  // Adds len unknown bases as a match with quality 0. BI and BD grow by the same length, so all
  // per-base strings stay parallel to the bases.
  void filler(int64_t len) {
    if (len <= 0) return;
    cigar.push_back(static_cast<uint32_t>(len) << 4 | BAM_CMATCH);
    bases.append(static_cast<size_t>(len), 'N');
    quals.insert(quals.end(), static_cast<size_t>(len), 0);
    bi.append(static_cast<size_t>(len), '!');
    bd.append(static_cast<size_t>(len), '!');
    edited = true;
  }
  void record(const bam1_t* r) {
    const int n = r->core.l_qseq;
    const bam_cigar_t* c = bam1_cigar(r);
    bam_cigar_append(cigar, c, r->core.n_cigar);
    std::string s(static_cast<size_t>(n), 'N');
    bam1_decode_seq(n, bam1_seq(r), s.data(), false);
    bases += s;
    quals.insert(quals.end(), bam1_qual(r), bam1_qual(r) + n);
    const uint8_t* pi = bam1_aux_find(r, "BI");
    const uint8_t* pd = bam1_aux_find(r, "BD");
    const char* vi = pi && *pi == 'Z' ? bam1_aux_string(pi) : nullptr;
    const char* vd = pd && *pd == 'Z' ? bam1_aux_string(pd) : nullptr;
    // Both tags must be strings with one character per base. A single piece that fails this turns
    // indelQuals off for good, and the joined record then carries neither tag.
    if (vi && vd && strlen(vi) == static_cast<size_t>(n) && strlen(vd) == static_cast<size_t>(n)) {
      bi += vi;
      bd += vd;
    } else {
      indelQuals = false;
    }
  }
};

void removeTag(bam1_t* b, const char tag[2]) {
  if (uint8_t* p = bam1_aux_find(b, tag)) bam1_aux_remove(b, p);
}

}  // namespace

// Returns false, with out untouched, when the reads have no junctions. True means the reads were
// handled here, even if no record was added. Junctions without an RNA caller throw.
bool consensus_with_Nsections(const UMIConsensusCaller* rnaCaller, const std::string& name,
                              const std::pair<int64_t, int64_t>& window, const std::vector<Read*>& reads,
                              std::deque<bam1_t*>& out, ConsensusStat& stat) {
  JunctionList junctions;
  for (const Read* r : reads) merge_read_junctions(*r, junctions);
  if (junctions.empty()) return false;
  if (!rnaCaller) throw RuntimeError("Reads contains N cigars. Need run in rna mode\n");
  JunctionList kept;
  for (const Junction& j : junctions)
    if (window.first < j.start && j.end < window.second) kept.push_back(j);
  // Judged by the first two reads: same name, one marked first in pair and the other second. Flags
  // 99 and 147 masked with 0xC0 give 0x40 and 0x80. In this mode sectionRead returns a read for
  // every input, which keeps mates side by side.
  const bool pairMode = reads.size() >= 2 && reads.size() % 2 == 0 && strcmp(reads[0]->name, reads[1]->name) == 0 &&
                        (((reads[0]->flag & 0xC0) == 0x40 && (reads[1]->flag & 0xC0) == 0x80) ||
                         ((reads[0]->flag & 0xC0) == 0x80 && (reads[1]->flag & 0xC0) == 0x40));
  const size_t m = kept.size();
  // Holds the section records, which are freed on every exit, including a throw from the caller.
  std::deque<bam1_t*> local;
  struct FreeLocal {
    std::deque<bam1_t*>& d;
    ~FreeLocal() {
      for (bam1_t* b : d) bam1_free(b);
    }
  } freeLocal{local};
  Joined j;
  std::vector<std::unique_ptr<Read>> section;
  for (size_t k = 0; k <= m; ++k) {
    // m junctions give m + 1 sections. A window of 100 to 1000 with a junction from 300 to 500
    // gives 100 to 300 and 500 to 1000.
    const int64_t sk = k == 0 ? window.first : std::max<int64_t>(window.first, kept[k - 1].end);
    const int64_t ek = k == m ? window.second : std::min<int64_t>(window.second, kept[k].start);
    if (ek < sk) continue;
    section.clear();
    for (const Read* r : reads)
      if (Read* s = sectionRead(*r, sk, ek, pairMode)) section.emplace_back(s);
    if (section.empty()) continue;
    std::vector<Read*> group;
    for (auto& s : section) group.push_back(s.get());
    const size_t before = local.size();
    rnaCaller->callConsensus(name, {sk, ek}, group, nullptr, local, stat, nullptr);
    if (local.size() > before) {
      // Only the last record added for the section is joined; the others are just freed at the
      // end.
      const bam1_t* r = local.back();
      const int64_t p = r->core.pos, e = bam1_end(r);
      int c1 = 0, c2 = 0;
      UMI_MODEL::bam_softclip_lengths(r, c1, c2);
      const bool first = !j.started;
      // Clips next to a junction later become matches, so they count as covered reference here,
      // while those at the outer ends do not. In a later section starting at 500, a consensus at
      // 510 with a clip of 4 gives a = 506, so 6 filler bases go in front.
      const int64_t a = first ? p : p - c1;
      const int64_t f = e + (k < m ? c2 : 0);
      if (first) {
        j.started = true;
        j.start = p;
      } else if (sk < a) {
        j.filler(a - sk);
      }
      j.record(r);
      // Fills up to the junction, so that the skip starts at its exact position. The last section
      // needs no such filler.
      if (f < ek && k < m) j.filler(ek - f);
    } else if (sk > INT64_MIN && ek < INT64_MAX) {
      // No consensus of this section: unknown bases over its span.
      if (!j.started) {
        j.started = true;
        j.start = sk;
      }
      j.filler(ek - sk);
    }
    // Nothing is skipped before the record has started, since its start position already lies past
    // that junction.
    if (k < m && j.started) j.cigar.push_back(static_cast<uint32_t>(kept[k].end - kept[k].start) << 4 | BAM_CREF_SKIP);
  }
  section.clear();
  if (local.empty()) return true;
  // A skip at the end means nothing followed that junction, and a record may not end in one.
  if (!j.cigar.empty() && bam_cigar_op(j.cigar.back()) == BAM_CREF_SKIP) j.cigar.pop_back();
  // The first and last operations may stay clips. Inner ones turn into matches with their length
  // kept: 3S is 52, and clearing the low 4 bits leaves 48, which is 3M.
  for (size_t i = 1; i + 1 < j.cigar.size(); ++i)
    if (bam_cigar_op(j.cigar[i]) == BAM_CSOFT_CLIP) {
      j.cigar[i] = (j.cigar[i] & ~0xFu) | BAM_CMATCH;
      j.edited = true;
    }
  if (j.edited) j.cigar = simplifiedCigar(j.cigar);
  // Flags, mapping quality, mate fields and tags come from the first section record, while
  // position, CIGAR, bases and qualities come from the join.
  const bam1_t* u = local.front();
  const int64_t end = j.start + cigar_ref_length(j.cigar.data(), static_cast<int>(j.cigar.size()));
  bam1_t* rec = bam1_init();
  bam1_setup(rec, name.c_str(), static_cast<int>(name.size()), u->core.flag, u->core.tid,
             static_cast<int32_t>(j.start), static_cast<int32_t>(end), u->core.qual, static_cast<int>(j.cigar.size()),
             j.cigar.data(), u->core.mtid, u->core.mpos, u->core.isize, static_cast<int32_t>(j.bases.size()),
             j.bases.data(), j.quals.data(), u->l_aux, bam1_aux(u));
  // The indel qualities follow the joined bases, or go.
  removeTag(rec, "BI");
  removeTag(rec, "BD");
  if (j.indelQuals) {
    // The length includes the terminating zero of a Z tag.
    bam1_aux_append(rec, "BI", 'Z', static_cast<int>(j.bi.size()) + 1, reinterpret_cast<const uint8_t*>(j.bi.c_str()));
    bam1_aux_append(rec, "BD", 'Z', static_cast<int>(j.bd.size()) + 1, reinterpret_cast<const uint8_t*>(j.bd.c_str()));
  }
  JunctionList made;
  cigar_junctions(bam1_cigar(rec), rec->core.n_cigar, j.start, made);
  // Each junction in the joined CIGAR must equal one taken from the reads, which catches a filler
  // or clip that shifted positions. The record belongs to no container yet, so it is freed by hand
  // before the throw.
  for (const Junction& x : made)
    if (std::find(kept.begin(), kept.end(), x) == kept.end()) {
      bam1_free(rec);
      throw RuntimeError("Nsection_contains(Nsections, Nsections2)");
    }
  // Ownership passes to the caller here.
  out.push_back(rec);
  return true;
}
