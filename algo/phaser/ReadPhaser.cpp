/*
 * Assigns a read to one of two haplotypes by weighing its mismatches against the phased alleles of
 * the records it covers. phaseRead runs the steps in order: loadEvents moves the record window to
 * the read, getPhase picks a phase set and scores the read, and the result then either filters the
 * read or goes into its tags. The deques events and positions run in parallel and must grow and
 * shrink together, since an index found in positions is used in events.
 */
#include "algo/phaser/ReadPhaser.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/saturate.h"
#include "readdata/bam.h"
#include "readdata/filter/readtags.h"
#include "readdata/read.h"

using PHASER::qualInvError;

void ReadPhaseEvt::assignFromVcf(const VCFCache::Event* e) {
  pos = e->first();
  alleles.clear();
  const char* ref = e->column(VCFCache::Event::kRef);
  // REF takes slot 0, so a genotype number indexes alleles directly: 0 is REF, 2 the second ALT.
  alleles.emplace_back(ref, static_cast<int32_t>(strlen(ref)));
  const char* alt = e->column(VCFCache::Event::kAlt);
  if (strcmp(alt, ".") != 0) {
    for (const char* p = alt;;) {
      const char* c = strchr(p, ',');
      const int n = static_cast<int>(c ? c - p : static_cast<std::ptrdiff_t>(strlen(p)));
      if (n >= 3 && p[0] == '<' && p[n - 1] == '>')
        alleles.emplace_back(Allele::encodeSymbolic(p, n), 1);
      else
        alleles.emplace_back(p, n);
      if (!c) break;
      p = c + 1;
    }
  }
  const std::string g = PHASER::sampleValue(e, "GT");
  // Both separators are cut alike, so "1|0" and "1/0" give the same {1, 0}; whether a record
  // counts as phased rests on its PS alone.
  gt = g.empty() ? std::vector<int>() : PHASER::splitGenotype(g.data(), g.size(), "|/");
  bool found = false;
  const std::string p = PHASER::sampleValue(e, "PS", &found);
  // A PS of "." is no phase set.
  ps = !found || p.empty() || p[0] == '.' ? -1 : static_cast<int>(strtol(p.c_str(), nullptr, 10));
}

ReadPhaser::ReadPhaser(uint32_t mask, const char t[2], FAHandle* reference, VCFCache* vcf, bool dbg)
    : mask(mask), reference(reference), vcf(vcf), dbg(dbg) {
  tag[0] = t[0];
  tag[1] = t[1];
}

ReadPhaser::~ReadPhaser() { clearEvents(); }

void ReadPhaser::clearEvents() {
  for (ReadPhaseEvt* e : events) delete e;
  events.clear();
  positions.clear();
}

void ReadPhaser::loadEvents(const Read* read) {
  const Locus c = read->getAlignmentStart(), t = read->getAlignmentEnd();
  const char* name = read->getContigName();
  Locus b, d;
  // Names are compared by address, so an equal name stored elsewhere counts as a new contig and
  // reloads the window.
  if (name == contig && contig) {
    b = win_start;
    d = t >= win_end ? t + 1000 : win_end;
  } else {
    vcf->setContig(name);
    contig = name;
    clearEvents();
    win_start = win_end = 0;
    b = 0;
    d = t + 1000;
  }
  Locus s;
  // The window keeps up to 1000 loci behind the read: with win_start 5000, a read at 8000 moves
  // the start to 7000, and one at 5600 leaves it at 5000.
  if (b <= c)
    s = c > b + 1000 ? c - 1000 : b;
  else
    s = c;
  if (s < win_start) {
    // A read before the window (input out of order): the cache starts
    // afresh, so the window is loaded again from s.
    clearEvents();
    win_start = win_end = s;
  }
  vcf->advance(s, d);
  while (!positions.empty() && positions.front() < s) {
    delete events.front();
    events.pop_front();
    positions.pop_front();
  }
  // Every record is loaded once: only those that start at or after the old
  // window end.
  if (win_end < d) {
    // A record that spans the old window end may be fetched again, but it starts before from and
    // is skipped below, so it isn't held twice.
    const Locus from = std::max(win_end, s);
    fetched.clear();
    vcf->fetch(from, d, fetched);
    for (const VCFCache::Event* e : fetched) {
      if (e->first() < from) continue;
      auto* ev = new ReadPhaseEvt;
      ev->assignFromVcf(e);
      // Dropping records without a phase set here means that, in getPhase, a ps of -1 can only
      // mean that the read covers no usable record.
      if (ev->ps == -1) {
        delete ev;
        continue;
      }
      events.push_back(ev);
      positions.push_back(ev->pos);
    }
  }
  win_start = s;
  win_end = d;
}

void ReadPhaser::getPhase(const Read* read, int& ps, int& hap) {
  ps = -1;
  hap = 0;
  if (read->flagWord() & 0x320004u) return;
  PHASER::fillReadEvtThread(read, positions, thread);
  int n = 0;
  for (int64_t k = thread.iEvt_s; k < thread.iEvt_e;) {
    // Takes the longest run of neighbouring records with one phase set; the strict comparison
    // keeps the earlier run on a tie. Sets 7 7 9 9 9 7 give set 9 with n = 3.
    int64_t j = k + 1;
    while (j < thread.iEvt_e && events[j]->ps == events[k]->ps) ++j;
    if (j - k > n) {
      n = static_cast<int>(j - k);
      ps = events[k]->ps;
    }
    k = j;
  }
  double m0 = 0, m1 = 0;
  if (ps != -1) {
    for (int64_t k = thread.iEvt_s; k < thread.iEvt_e; ++k) {
      const ReadPhaseEvt* ev = events[k];
      if (ev->ps != ps || ev->gt.size() < 2) continue;
      const auto [base, q] = thread.basequals[k - thread.iEvt_s];
      if (q <= 9) continue;
      const int g0 = ev->gt[0], g1 = ev->gt[1];
      const int A = static_cast<int>(ev->alleles.size());
      const Allele* h1 = &ev->alleles[0];
      const Allele* h2 = h1;
      // A missing allele borrows the other one, so "." with 1 compares ALT 1 on both sides and
      // cannot favour a haplotype. An index beyond the allele list is treated in the same way, and
      // with no usable index both sides stay at REF.
      if (g0 < A && g1 < A) {
        if (!(g0 == -1 && g1 == -1)) {
          h1 = &ev->alleles[g0 == -1 ? g1 : g0];
          h2 = g1 == -1 ? h1 : &ev->alleles[g1];
        }
      } else if (g0 < A) {
        if (g0 != -1) h1 = h2 = &ev->alleles[g0];
      } else if (g1 < A) {
        if (g1 != -1) h1 = h2 = &ev->alleles[g1];
      }
      const char a1 = h1->length ? h1->bases[0] : 0, a2 = h2->length ? h2->bases[0] : 0;
      // m0 and m1 add up the evidence against the first and the second allele. A deletion comes as
      // 'N' with quality 10 and, for plain base alleles, adds 10 to both, which leaves their
      // difference unchanged.
      if (base != a1) m0 += qualInvError[q];
      if (base != a2) m1 += qualInvError[q];
      if (dbg)
        fprintf(stderr, "%d/%d/%c%s/%c%s ", static_cast<int>(k), static_cast<int>(ev->pos), a1,
                base == a1 ? "*" : "", a2, base == a2 ? "*" : "");
    }
  }
  const double d = std::fabs(m0 - m1), m = std::min(m0, m1);
  // The smaller mismatch sum wins, but only by at least 100, the weight of one base of quality 20.
  // With m0 = 100 and m1 = 0 the read is haplotype 2; a single base of quality 19 weighs about 79
  // and leaves it at 0.
  int h = d < 100 ? 0 : (m1 <= m0 ? 2 : 1);
  // Even the better haplotype must fit: its sum has to stay below twice the read length or below
  // 3000 per record of the chosen run. For 150 bases and n = 2 the limits are 300 and 6000, so a
  // sum of 5000 still stands.
  const bool stands = sat_cast<int64_t>(m) < 2 * static_cast<int64_t>(read->getLength()) ||
                      m < 0.3 * qualInvError[40] * n;
  if (dbg)
    fprintf(stderr, "Read %s validEvt %d, mismatch %f %f, phaseId %d phase_ret %d poor_read %c\n", read->name, n, m0,
            m1, ps, h, stands ? 'f' : 't');
  hap = stands ? h : 0;
}

Read* ReadPhaser::phaseRead(Read* read) {
  loadEvents(read);
  int ps = -1, hap = 0;
  getPhase(read, ps, hap);
  // Bit hap of the mask decides: mask 2 keeps haplotype 1, mask 6 keeps both, and bit 0 keeps the
  // reads without a haplotype.
  if (mask) return (mask >> hap) & 1u ? read : nullptr;
  auto* bam = dynamic_cast<BAMRead*>(read);
  if (!bam) return read;
  if (hap == 0 || ps == -1) {
    if (!bam1_aux_find(&bam->bam, "PS") || !bam1_aux_find(&bam->bam, tag)) return read;
    return rebuiltRead(read, [&](bam1_t* b) {
      bam1_aux_remove(b, bam1_aux_find(b, "PS"));
      // Looked up only now, after PS has gone, because removing a field can shift the bytes behind
      // it.
      if (uint8_t* p = bam1_aux_find(b, tag)) bam1_aux_remove(b, p);
      return true;
    });
  }
  return rebuiltRead(read, [&](bam1_t* b) {
    const int32_t vps = ps, vhp = hap;
    bam1_aux_replace(b, "PS", 'i', 4, reinterpret_cast<const uint8_t*>(&vps));
    bam1_aux_replace(b, tag, 'i', 4, reinterpret_cast<const uint8_t*>(&vhp));
    return true;
  });
}
