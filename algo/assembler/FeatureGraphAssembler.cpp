// The feature-graph assembler: per-position features of the reads, the
// soft-clip extension, read scaffolds and their colouring into haplotypes.
#include "algo/assembler/FeatureGraphAssembler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/smithwaterman.h"
#include "base/logger.h"
#include "base/saturate.h"

namespace {

Logger logger("FeatureGraphAssembler");

// Marks that no locus is pending. Pending loci are held as int64_t, so -1 cannot collide with an
// unsigned locus.
constexpr int64_t kNone = -1;

// Base qualities of one window: the read's own, or the mate-capped ones of
// the window when it has an overlapping mate (offsets outside the window
// take the read's own). The buffer is reused from window to window.
class WindowQuals {
 public:
  void load(const ReadClip& c) {
    own_ = c.read->getQuals();
    capped_ = nullptr;
    soff_ = c.soff;
    eoff_ = c.eoff;
    if (c.mate && !c.lpad && !c.rpad && c.eoff > c.soff) {
      buf_.resize(size_t(c.eoff - c.soff));
      capped_ = Read::clipGetQuals(buf_.data(), c);
    }
  }
  uint8_t operator[](int p) const {
    // p is an offset into the read, while the capped buffer starts at the window's first base,
    // hence the shift by soff_.
    if (capped_ && p >= soff_ && p < eoff_) return capped_[p - soff_];
    return own_[p];
  }

 private:
  std::vector<uint8_t> buf_;
  const uint8_t* own_ = nullptr;
  const uint8_t* capped_ = nullptr;
  int soff_ = 0, eoff_ = 0;
};

// Whether a soft-clip event is the read's leading clip: no aligned
// operation before it (hard clips may precede it).
bool isLeadingClip(const Read& r, int nextIndex) {
  // nextIndex is one past the clip's own operation. For 5H10S50M the soft clip arrives with 2, and
  // the loop looks at 5H alone.
  for (int k = 0; k < nextIndex - 1 && k < r.ncigar; ++k)
    if (bam_cigar_op(r.cigar[k]) != BAM_CHARD_CLIP) return false;
  return true;
}

// Records one soft-clip event of the walk (see collectFeatures).
void recordClip(const ReadClip& c, const Read::Alignment& a, const WindowQuals& q, uint32_t minBaseQual,
                uint32_t start, std::vector<FeatureGraph::LocusSoftClip>& clips) {
  const Read& r = *c.read;
  const uint8_t* bases = r.getBases();
  // The caller has checked that W lies in [start, end), which the index W - start into clips
  // relies on.
  const uint32_t W = a.sloc;
  const int lo0 = a.soff, hi0 = a.eoff;  // the event's read offsets [a, b)
  if (isLeadingClip(r, a.index)) {
    const int b = hi0;
    if (b > c.eoff || b >= r.len) return;
    const int lo = std::max(lo0, c.soff);
    if (b <= lo) return;
    int p = b;
    while (p > lo && q[p] > minBaseQual) --p;
    if (p == b) return;
    std::string text(reinterpret_cast<const char*>(bases) + p, size_t(b - p));
    // Leading texts are stored reversed, so texts of both sides read outward from the aligned part
    // and handleSoftClips can align both from the clip boundary.
    std::reverse(text.begin(), text.end());
    clips[W - start].leading[text].push_back(&r);
  } else {
    if (lo0 < c.soff) return;
    const int hi = std::min(hi0, c.eoff);
    if (lo0 >= hi) return;
    // The text runs from the boundary to the first base whose quality is not above minBaseQual; a
    // clip that starts with such a base is not recorded.
    int p = lo0;
    while (p < hi && q[p] > minBaseQual) ++p;
    if (p == lo0) return;
    std::string text(reinterpret_cast<const char*>(bases) + lo0, size_t(p - lo0));
    clips[W - start].trailing[text].push_back(&r);
  }
}

void appendFeatureLine(std::string& s, const char* head, const char* contig, const FeatureGraph::LocusFeatureSet& f,
                       const std::vector<uint32_t>* counts) {
  char buf[256];
  snprintf(buf, sizeof buf, "%s%s:%u(%c,%d) ", head, contig, f.locus, f.refBase, int(f.count));
  s += buf;
  for (size_t k = 0; k < f.features.size(); ++k) {
    const auto& x = f.features[k];
    // counts, when given, replaces the features' own numbers and must have one entry per feature.
    const int n = int(counts ? (*counts)[k] : x.count);
    if (x.allele.empty()) {
      snprintf(buf, sizeof buf, "-(%d) ", n);
      s += buf;
    } else {
      s += x.allele;
      snprintf(buf, sizeof buf, "(%d) ", n);
      s += buf;
    }
  }
  s += '\n';
}

}  // namespace

namespace FeatureGraph {

// Alleles keep the order in which they were first added. That position is what a scaffold stores
// for a locus, so entries must not be reordered once scaffolds refer to them.
void LocusFeatureSet::addFeature(const std::string& allele, uint32_t n) {
  const int i = find(allele);
  if (i >= 0)
    features[size_t(i)].count += n;
  else
    features.push_back({allele, n});
  ++count;
}

int LocusFeatureSet::find(const std::string& allele) const {
  for (size_t k = 0; k < features.size(); ++k)
    if (features[k].allele == allele) return int(k);
  return -1;
}

// Compares entry by entry, with an unset entry (-1) after any set one: {0, -1} comes before {1,
// 0}, and both before {-1, 0}. Scaffolds thus come grouped by their first set position, in
// ascending order, which is the grouping colorScaffolds walks.
bool ScaffoldLess::operator()(const FeatureSetScaffold& x, const FeatureSetScaffold& y) const {
  const size_t n = std::min(x.size(), y.size());
  for (size_t k = 0; k < n; ++k) {
    if (x[k] == y[k]) continue;
    if (y[k] < 0) return true;
    if (x[k] < 0) return false;
    return x[k] < y[k];
  }
  return x.size() < y.size();
}

bool usableWindow(const ReadClip& c, uint32_t start, uint32_t end, const FeatureGraphAssembler::Param& p) {
  if (int64_t(c.eoff) - c.soff < int64_t(p.minClipLength)) return false;
  if (c.read->mapq < p.minMapQual) return false;
  if (c.read->xflag & BAM_XF_BADMATE) return false;
  // A window beyond its read's bases, or a CIGAR that does not fit them,
  // cannot be walked safely.
  if (c.soff < 0 || c.eoff > c.read->len) return false;
  // Bit 1 of the operation type marks operations that consume read bases, so query is the number
  // of bases the CIGAR claims.
  int64_t query = 0;
  for (int k = 0; k < c.read->ncigar; ++k)
    if (bam_cigar_type(bam_cigar_op(c.read->cigar[k])) & 1) query += bam_cigar_oplen(c.read->cigar[k]);
  if (query > c.read->len) return false;
  return c.sloc < end && start < c.eloc;
}

// Walks each usable window and gives every covered locus one allele. An allele stays pending in g
// and allele until an event at another locus arrives, so an insertion and the aligned base at its
// locus become one allele: inserted AC before a G is counted as ACG. An empty allele means the
// locus is deleted. With clips given, soft-clip texts are gathered as well.
void collectFeatures(uint32_t start, uint32_t end, const char* refBases, const std::vector<ReadClip>& reads,
                     const FeatureGraphAssembler::Param& p, std::vector<LocusFeatureSet>& sets,
                     std::vector<LocusSoftClip>* clips) {
  const uint32_t n = end > start ? end - start : 0;
  sets.assign(n, LocusFeatureSet());
  for (uint32_t i = 0; i < n; ++i) {
    sets[i].locus = start + i;
    sets[i].refBase = refBases[i];
  }
  if (clips) clips->assign(n, LocusSoftClip());
  WindowQuals q;
  std::string allele;
  Read::Alignment a;
  for (const ReadClip& c : reads) {
    if (!usableWindow(c, start, end, p)) continue;
    const Read& r = *c.read;
    const uint8_t* bases = r.getBases();
    q.load(c);
    int64_t g = kNone;
    allele.clear();
    auto flush = [&] {
      // g starts as kNone and returns to it after a low-quality base, so such a locus gets no
      // count from this window.
      if (g != kNone) sets[size_t(g - start)].addFeature(allele, 1);
    };
    const uint32_t ws = std::max(c.sloc, start), we = std::min(c.eloc, end);
    r.beginAlignment(a, ws, we, Read::SNP | Read::INS | Read::DEL | (clips ? Read::SCL : 0));
    bool stop = false;
    while (!stop && r.nextAlignment(a)) {
      switch (a.type) {
        case Read::SNP: {
          const uint32_t e = std::min(a.eloc, end);
          for (uint32_t j = a.sloc; j < e; ++j) {
            const int off = a.soff + int(j - a.sloc);
            // An insertion is pending at this locus: its base is added without a quality test,
            // since the pair forms one allele.
            if (int64_t(j) == g) {
              allele += char(bases[off]);
              continue;
            }
            flush();
            if (q[off] > p.minBaseQual) {
              allele.assign(1, char(bases[off]));
              g = j;
            } else {
              allele.clear();
              g = kNone;
            }
          }
          break;
        }
        case Read::INS: {
          const uint32_t W = a.sloc;
          if (W >= end) {
            stop = true;
            break;
          }
          const char* ins = reinterpret_cast<const char*>(bases) + a.soff;
          // A further insertion at the same locus extends the pending one.
          if (int64_t(W) == g) {
            allele.append(ins, size_t(a.eoff - a.soff));
          } else {
            flush();
            allele.assign(ins, size_t(a.eoff - a.soff));
            g = W;
          }
          break;
        }
        case Read::DEL: {
          const uint32_t e = std::min(a.eloc, end);
          for (uint32_t j = a.sloc; j < e; ++j) {
            // Each deleted locus becomes an empty allele of its own. If an insertion is pending at
            // the first of them its text is kept, so the inserted bases stand in for the deleted
            // one.
            if (int64_t(j) != g) {
              flush();
              allele.clear();
            }
            g = j;
          }
          break;
        }
        case Read::SCL: {
          const uint32_t W = a.sloc;
          if (W >= end) {
            stop = true;
            break;
          }
          if (start <= W) recordClip(c, a, q, p.minBaseQual, start, *clips);
          break;
        }
        default:
          break;
      }
    }
    // The last allele of the window has no later event to push it out.
    flush();
  }
}

// Aligns each group of clip texts to the reference beyond the clip boundary. Where the score is
// good enough, the alignment is turned into per-locus alleles, which are added to sets with the
// group's read count as support and also stored in the group's record. collectScaffolds reads
// those records to give the clipped reads their alleles.
void handleSoftClips(uint32_t start, uint32_t end, const char* refBases, const std::vector<LocusSoftClip>& clips,
                     std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClipInfo>& records,
                     int32_t extendSoftClipThresh) {
  using namespace SMITHWATERMAN;
  const uint32_t n = end > start ? end - start : 0;
  records.clear();
  records.resize(n);
  static const Parameters kScores(25, -50, -110, -6);
  std::string revRef;
  Cigar cigar;
  std::vector<uint32_t> ops;
  for (uint32_t i = 0; i < n && i < clips.size(); ++i) {
    const uint32_t L = start + i;
    for (int side = 0; side < 2; ++side) {
      const bool leading = side == 0;
      const auto& map = leading ? clips[i].leading : clips[i].trailing;
      if (map.empty()) continue;
      std::vector<ClipRecord>& list = leading ? records[i].leading : records[i].trailing;
      const size_t first = list.size();
      // Grouping: a text that is a prefix of a longer one kept earlier joins it.
      for (const auto& [text, rs] : map) {
        ClipRecord* into = nullptr;
        for (size_t k = first; k < list.size(); ++k)
          if (list[k].text.size() > text.size() && list[k].text.compare(0, text.size(), text) == 0) {
            into = &list[k];
            break;
          }
        if (!into) {
          list.push_back(ClipRecord());
          into = &list.back();
          into->text = text;
        }
        into->reads.insert(into->reads.end(), rs.begin(), rs.end());
      }
      for (size_t k = first; k < list.size(); ++k) {
        ClipRecord& rec = list[k];
        // collectScaffolds looks reads up with a binary search using this same comparison.
        std::sort(rec.reads.begin(), rec.reads.end(), std::less<const Read*>());
        const char* ref;
        int refLen;
        if (leading) {
          if (i == 0) continue;  // no reference on that side
          // A leading clip extends to the left, so the reference before the locus is reversed to
          // match its reversed text; both then start at the clip boundary.
          revRef.assign(refBases, i);
          std::reverse(revRef.begin(), revRef.end());
          ref = revRef.data();
          refLen = int(i);
        } else {
          ref = refBases + i;
          refLen = int(n - i);
        }
        cigar.clear();
        SWPairwiseAlignmentResult result(&cigar);
        SWPairwiseAlignmentWithAlterPath(OPEN_REF_END)
            .align(result, ref, refLen, rec.text.data(), int(rec.text.size()), kScores);
        if (cigar.empty()) continue;
        // The threshold is a score per clip base: at 10, a text of 20 bases needs at least 200. A
        // rejected group stays in the records without features.
        if (int64_t(extendSoftClipThresh) * int64_t(rec.text.size()) > int64_t(result.score)) continue;
        // For a leading clip, operations and bases are turned back into read order, so the walk
        // below goes left to right for both sides.
        ops.assign(cigar.begin(), cigar.end());
        if (leading) std::reverse(ops.begin(), ops.end());
        // The clip bases in read order.
        std::string clipBases = rec.text;
        if (leading) std::reverse(clipBases.begin(), clipBases.end());
        // A trailing clip starts at L. A leading one starts as many loci earlier as its alignment
        // spans and must end at L, which is checked after the walk: with L = 100 and 9 reference
        // bases it starts at 91.
        int64_t j = L;
        if (leading) j -= cigar.getReferenceLength();
        int64_t v = kNone;
        std::string allele;
        size_t cb = 0;
        const uint32_t support = uint32_t(rec.reads.size());
        auto flush = [&] {
          if (v == kNone) return;
          sets[size_t(v - start)].addFeature(allele, support);
          rec.features.push_back({uint32_t(v), allele});
        };
        for (uint32_t c : ops) {
          const uint32_t op = Cigar::opOf(c), len = Cigar::lenOf(c);
          ASM_CHECK(op == BAM_CMATCH || op == BAM_CINS || op == BAM_CDEL);
          if (op == BAM_CINS) {
            // An insertion with no base before it is hung on the reference base to its left: 2I at
            // j = 100 gives locus 99 that base plus the two inserted ones. At the region's start
            // there is no such base, so the insertion stands alone at j.
            if (v == kNone) {
              if (j > int64_t(start)) {
                v = j - 1;
                allele.assign(1, refBases[size_t(j - 1 - start)]);
              } else {
                v = j;
                allele.clear();
              }
            }
            ASM_CHECK(cb + len <= clipBases.size());
            // After an M or D the allele of that last locus is still pending, so inserted bases
            // are added to it.
            allele.append(clipBases, cb, len);
            cb += len;
            continue;
          }
          for (uint32_t t = 0; t < len; ++t) {
            // Emits the locus before, together with any insertion hung on it, and then opens locus
            // j, with an empty allele for a deletion.
            flush();
            allele.clear();
            v = j;
            if (op == BAM_CMATCH) {
              ASM_CHECK(cb < clipBases.size());
              allele.assign(1, clipBases[cb++]);
            }
            ++j;
          }
        }
        flush();
        if (leading) ASM_CHECK(j == int64_t(L));
      }
    }
  }
}

// Sorts the loci into those with several accepted alleles (multi), which haplotypes can differ in,
// and those with a single one (single), which goes into each haplotype. Both lists keep the locus
// order of sets, which createHaplotype needs for its merge.
void selectFeatures(const std::vector<LocusFeatureSet>& sets, const FeatureGraphAssembler::Param& p,
                    std::vector<LocusFeatureSet>& multi, std::vector<LocusFeatureSet>& single) {
  multi.clear();
  single.clear();
  for (const LocusFeatureSet& s : sets) {
    if (int64_t(s.count) < int64_t(p.minDepth)) continue;
    LocusFeatureSet copy;
    copy.locus = s.locus;
    copy.refBase = s.refBase;
    copy.count = s.count;
    for (const auto& f : s.features) {
      // One-base alleles use the SNP limits; the empty allele and longer ones use the indel
      // limits. At a count of 40 and a ratio of 0.1, an allele needs 4 reads besides its fixed
      // minimum.
      const bool snp = f.allele.size() == 1;
      const int64_t minCount = snp ? p.minSnpSupport : p.minIndelSupport;
      const double ratio = snp ? p.minSnpRatio : p.minIndelRatio;
      if (int64_t(f.count) >= minCount && double(f.count) >= double(s.count) * ratio)
        copy.addFeature(f.allele, f.count);
    }
    if (copy.features.empty()) continue;
    if (copy.features.size() == 1) {
      const std::string& a = copy.features[0].allele;
      // The one accepted allele is the reference base, so nothing varies here. Any other lone
      // allele is taken even though the reference base fell short.
      if (a.size() == 1 && a[0] == s.refBase) continue;
      single.push_back(std::move(copy));
    } else {
      multi.push_back(std::move(copy));
    }
  }
}

// Builds one scaffold per read, holding for each multi locus the index of the read's allele or -1,
// and counts how many reads share it. Windows of one read are merged only when they stand next to
// each other in reads, as the change of read pointer closes a scaffold. With extendSoftClip,
// records must be the result of handleSoftClips for the same region.
void collectScaffolds(uint32_t start, uint32_t end, const std::vector<ReadClip>& reads, uint32_t minBaseQual,
                      const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& records,
                      ScaffoldMap& scaffolds, uint32_t minScaffoldSupport, bool extendSoftClip,
                      uint32_t minClipLength, uint32_t minMapQual) {
  const uint32_t n = end > start ? end - start : 0;
  std::vector<int32_t> index(n, -1);
  for (size_t k = 0; k < multi.size(); ++k)
    if (multi[k].locus >= start && multi[k].locus < end) index[multi[k].locus - start] = int32_t(k);
  // usableWindow looks only at these two limits, so the other fields keep their defaults.
  FeatureGraphAssembler::Param p;
  p.minClipLength = minClipLength;
  p.minMapQual = minMapQual;
  FeatureSetScaffold cur(multi.size(), -1);
  const Read* prev = nullptr;
  auto enter = [&] {
    // A read that has no accepted allele at any multi locus leaves no scaffold.
    for (int32_t e : cur)
      if (e != -1) {
        ++scaffolds[cur];
        return;
      }
  };
  auto setAllele = [&](int64_t d, const std::string& allele) {
    // The event loops below run to a.eloc without clamping it to end; loci outside the region are
    // dropped here.
    if (d == kNone || d < int64_t(start) || d >= int64_t(end)) return;
    const int32_t m = index[size_t(d - start)];
    if (m < 0) return;
    const int k = multi[size_t(m)].find(allele);
    // An allele that was not accepted leaves the entry as it is.
    if (k >= 0) cur[size_t(m)] = k;
  };
  auto addRecord = [&](const std::vector<ClipRecord>& list, const Read* r) {
    for (const ClipRecord& rec : list) {
      if (!std::binary_search(rec.reads.begin(), rec.reads.end(), r, std::less<const Read*>())) continue;
      for (const auto& f : rec.features) setAllele(f.pos, f.allele);
      // Once a record holds the read, the rest of the list is not searched.
      return;
    }
  };
  WindowQuals q;
  std::string allele;
  Read::Alignment a;
  for (const ReadClip& c : reads) {
    if (!usableWindow(c, start, end, p)) continue;
    const Read& r = *c.read;
    if (&r != prev) {
      if (prev) enter();
      std::fill(cur.begin(), cur.end(), -1);
      prev = &r;
    }
    q.load(c);
    const uint8_t* bases = r.getBases();
    const uint32_t ws = std::max(c.sloc, start), we = std::min(c.eloc, end);
    if (extendSoftClip) {
      const uint32_t at = std::min(r.pos, end);
      // The window reaches to the left of the aligned part. Since ws is at least start, at - start
      // is a valid index.
      if (ws < at && at < end) addRecord(records[at - start].leading, &r);
    }
    int64_t d = kNone;
    allele.clear();
    r.beginAlignment(a, ws, we, Read::SNP | Read::INS | Read::DEL);
    bool stop = false;
    while (!stop && r.nextAlignment(a)) {
      switch (a.type) {
        case Read::SNP: {
          for (uint32_t j = a.sloc; j < a.eloc; ++j) {
            const int off = a.soff + int(j - a.sloc);
            if (int64_t(j) == d) {
              allele += char(bases[off]);
              continue;
            }
            setAllele(d, allele);
            if (q[off] > minBaseQual) {
              allele.assign(1, char(bases[off]));
              d = j;
            } else {
              allele.clear();
              d = kNone;
            }
          }
          break;
        }
        case Read::INS: {
          const uint32_t W = a.sloc;
          if (W >= end) {
            stop = true;
            break;
          }
          const char* ins = reinterpret_cast<const char*>(bases) + a.soff;
          if (int64_t(W) == d) {
            allele.append(ins, size_t(a.eoff - a.soff));
          } else {
            setAllele(d, allele);
            allele.assign(ins, size_t(a.eoff - a.soff));
            d = W;
          }
          break;
        }
        case Read::DEL: {
          if (d == kNone) break;
          for (uint32_t j = a.sloc; j < a.eloc; ++j) {
            setAllele(d, allele);
            allele.clear();
            d = j;
          }
          break;
        }
        default:
          break;
      }
    }
    // The walk's last allele is still pending. It is set before the trailing clip, whose alleles
    // overwrite earlier ones at the same locus.
    setAllele(d, allele);
    if (extendSoftClip) {
      const uint32_t at = std::max(r.end, start);
      if (at < std::min(c.eloc, end)) addRecord(records[at - start].trailing, &r);
    }
  }
  if (prev) enter();
  for (auto it = scaffolds.begin(); it != scaffolds.end();) {
    // With a minimum of 2, a scaffold seen in a single read is removed.
    if (it->second < minScaffoldSupport)
      it = scaffolds.erase(it);
    else
      ++it;
  }
}

std::vector<ScaffoldGraph_Vertex> scaffoldVertices(const ScaffoldMap& scaffolds) {
  std::vector<ScaffoldGraph_Vertex> v;
  v.reserve(scaffolds.size());
  for (const auto& [s, support] : scaffolds) {
    ScaffoldGraph_Vertex x;
    x.vertexInfo.scaffold = s;
    x.vertexInfo.score = support;
    x.first = -1;
    // first and end bound the set entries: {-1, 2, -1, 0} gives first 1 and end 4. Scaffolds from
    // collectScaffolds have at least one set entry, so both get a value.
    for (size_t k = 0; k < s.size(); ++k)
      if (s[k] != -1) {
        if (x.first < 0) x.first = int32_t(k);
        x.end = int32_t(k) + 1;
      }
    v.push_back(std::move(x));
  }
  return v;
}

namespace {

bool compatible(const FeatureSetScaffold& color, const ScaffoldGraph_Vertex& v) {
  // Outside [first, end) the vertex has no set entry that could conflict. Inside, an unset entry
  // on either side agrees with anything.
  for (int32_t k = v.first; k < v.end; ++k) {
    const int32_t a = color[size_t(k)], b = v.vertexInfo.scaffold[size_t(k)];
    if (a != -1 && b != -1 && a != b) return false;
  }
  return true;
}

}  // namespace

// Greedily merges compatible scaffolds into colours, each the draft of one haplotype. vertices
// must be grouped by ascending first, as scaffoldVertices delivers them; a group is reordered here
// so that the best supported scaffolds choose first. A scaffold joins one colour, the highest
// scoring it fits, or starts its own.
void colorScaffolds(const std::vector<LocusFeatureSet>& multi, std::vector<ScaffoldGraph_Vertex>& vertices,
                    uint32_t maxHaplotypes, std::vector<ScaffoldWithScore>& colors) {
  colors.clear();
  size_t at = 0;
  for (int32_t c = 0; c < int32_t(multi.size()); ++c) {
    size_t to = at;
    while (to < vertices.size() && vertices[to].first == c) ++to;
    if (to - at >= 2)
      std::sort(vertices.begin() + long(at), vertices.begin() + long(to),
                [](const ScaffoldGraph_Vertex& x, const ScaffoldGraph_Vertex& y) {
                  if (x.vertexInfo.score != y.vertexInfo.score) return x.vertexInfo.score > y.vertexInfo.score;
                  // Ties in support are settled by the scaffold itself, so the outcome does not
                  // depend on the order in which equals arrived.
                  return x.vertexInfo.scaffold > y.vertexInfo.scaffold;
                });
    for (size_t k = at; k < to; ++k) {
      const ScaffoldGraph_Vertex& v = vertices[k];
      ScaffoldWithScore* best = nullptr;
      for (ScaffoldWithScore& col : colors)
        if (compatible(col.scaffold, v) && (!best || col.score > best->score)) best = &col;
      if (best) {
        for (int32_t f = v.first; f < v.end; ++f) {
          const int32_t s = v.vertexInfo.scaffold[size_t(f)];
          if (s < 0) continue;
          int32_t& f_dst = best->scaffold[size_t(f)];
          ASM_CHECK(f_dst < 0 || f_dst == s);
          // Merging fills the colour's unset entries: {0, 1, -1} with score 5 and a vertex {-1, 1,
          // 0} with support 3 give {0, 1, 0} with score 8.
          f_dst = s;
        }
        best->score += v.vertexInfo.score;
      } else {
        colors.push_back(v.vertexInfo);
      }
    }
    at = to;
  }
  std::stable_sort(colors.begin(), colors.end(), [](const ScaffoldWithScore& x, const ScaffoldWithScore& y) {
    if (x.score != y.score) return x.score < y.score;
    return ScaffoldLess()(x.scaffold, y.scaffold);
  });
  // The sort was ascending; reversed, the best colour stands first and the cut below drops the
  // lowest scores.
  std::reverse(colors.begin(), colors.end());
  if (colors.size() > maxHaplotypes) colors.resize(maxHaplotypes);
}

std::string scaffoldText(const FeatureSetScaffold& s, const std::vector<LocusFeatureSet>& multi) {
  std::string t;
  char buf[64];
  for (size_t i = 0; i < s.size(); ++i) {
    // Set entries appear as index, locus and allele, such as 0:1200_A+3:1250_-+, where the last
    // allele is a deletion.
    if (s[i] == -1) continue;
    snprintf(buf, sizeof buf, "%lu:%d_", static_cast<unsigned long>(i), int(multi[i].locus));
    t += buf;
    const std::string& a = multi[i].features[size_t(s[i])].allele;
    t += a.empty() ? std::string("-") : a;
    t += '+';
  }
  return t;
}

// Writes the haplotype's bases and CIGAR from left to right by merging single and multi by locus
// and copying the reference between them. Both lists must ascend, as a marks the first reference
// position not yet written and does not move back. A multi locus with entry -1, or beyond the
// scaffold's end, keeps its reference base.
Haplotype* createHaplotype(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold,
                           const std::vector<LocusFeatureSet>& single, const GenomeLoc& region,
                           const char* refBases, bool realign) {
  const uint32_t start = uint32_t(region.start), end = uint32_t(region.stop);
  std::string bases;
  bases.reserve(size_t(end - start) + 16);
  Cigar cigar;
  // selectFeatures drops lone reference bases, so any single feature makes this a non-reference
  // haplotype.
  bool isRef = single.empty();
  uint32_t a = start;
  auto refUpTo = [&](uint32_t p) {
    if (p > a) {
      bases.append(refBases + (a - start), p - a);
      cigar.add(BAM_CMATCH, p - a);
    }
  };
  auto put = [&](uint32_t p, const std::string& allele) {
    refUpTo(p);
    bases += allele;
    if (allele.empty())
      cigar.add(BAM_CDEL, 1);
    else if (allele.size() == 1)
      cigar.add(BAM_CMATCH, 1);
    else {
      // The last base of a longer allele stands on the locus and those before it are inserted: ACG
      // gives 2I1M.
      cigar.add(BAM_CINS, uint32_t(allele.size() - 1));
      cigar.add(BAM_CMATCH, 1);
    }
    a = p + 1;
  };
  size_t m = 0, s = 0;
  while (m < multi.size() || s < single.size()) {
    const bool takeSingle = m == multi.size() || (s < single.size() && single[s].locus < multi[m].locus);
    if (takeSingle) {
      put(single[s].locus, single[s].features[0].allele);
      ++s;
      continue;
    }
    const int32_t i = m < scaffold.size() ? scaffold[m] : -1;
    if (i >= 0) {
      const auto& f = multi[m];
      const std::string& allele = f.features[size_t(i)].allele;
      if (!(allele.size() == 1 && allele[0] == f.refBase)) isRef = false;
      put(f.locus, allele);
    }
    ++m;
  }
  refUpTo(end);
  if (realign) {
    Cigar re;
    // If no padded alignment is found, the CIGAR built above stays in use.
    if (CigarUtils::computePaddedCigar(refBases, int(end - start), bases.data(), int(bases.size()), re))
      cigar.swap(re);
  }
  return Haplotype::makeOwned(bases.data(), bases.size(), region, isRef, 0, cigar);
}

// Puts ref first, then higher scores, compared in whole millionths, so that 3 is compared as
// 3000000. Equal scores go to the shorter sequence and then to byte order; memcmp is reached only
// with equal lengths.
void sortHaplotypes(std::vector<const Haplotype*>& haplotypes, const Haplotype* ref) {
  std::stable_sort(haplotypes.begin(), haplotypes.end(), [ref](const Haplotype* x, const Haplotype* y) {
    if ((x == ref) != (y == ref)) return x == ref;
    const int32_t sx = sat_cast<int32_t>(x->score * 1000000.0), sy = sat_cast<int32_t>(y->score * 1000000.0);
    if (sx != sy) return sx > sy;
    if (x->length != y->length) return x->length < y->length;
    return memcmp(x->bases, y->bases, x->length) < 0;
  });
}

}  // namespace FeatureGraph

using namespace FeatureGraph;

void FeatureGraphAssembler::assemble(const Haplotype& ref, const std::vector<ReadClip>& reads,
                                     AssemblyResultSet& out) {
  const Param& p = *params;
  const bool verbose = (debug & 4) != 0;
  const char* contig = ref.loc.contigName ? ref.loc.contigName : "";
  AssemblyResultSet local;
  local.add(&ref);

  const uint32_t start = uint32_t(std::max(ref.loc.start, 0));
  uint32_t end = uint32_t(std::max(ref.loc.stop, ref.loc.start));
  // The region is cut to the reference bases at hand, because the steps below read one base for
  // each locus up to end.
  if (end - start > ref.length) end = start + uint32_t(ref.length);
  const GenomeLoc region(int32_t(start), int32_t(end), ref.loc.contigName);
  const char* refBases = ref.bases;

  std::vector<LocusFeatureSet> sets;
  std::vector<LocusSoftClip> clips;
  std::vector<LocusSoftClipInfo> records;
  const bool extend = p.extendSoftClip != 0;
  collectFeatures(start, end, refBases, reads, p, sets, extend ? &clips : nullptr);
  // Runs before selectFeatures, so that alleles found in clips count towards the same limits as
  // those of the aligned parts. Without extension records stays empty and collectScaffolds does
  // not touch it.
  if (extend) handleSoftClips(start, end, refBases, clips, sets, records, p.extendSoftClipThresh);
  std::vector<LocusFeatureSet> multi, single;
  selectFeatures(sets, p, multi, single);

  if (verbose) {
    std::string s;
    char buf[256];
    if (extend) {
      for (uint32_t i = 0; i < records.size(); ++i)
        for (int side = 0; side < 2; ++side)
          for (const ClipRecord& rec : side == 0 ? records[i].leading : records[i].trailing) {
            snprintf(buf, sizeof buf, "%s softclip at %s:%u ", side == 0 ? "leading" : "trailing", contig,
                     start + i);
            s += buf;
            s += rec.text;
            s += " generates ";
            for (const auto& f : rec.features) {
              snprintf(buf, sizeof buf, "%d:", int(f.pos));
              s += buf;
              s += f.allele;
              s += ' ';
            }
            s += '\n';
          }
    }
    for (const LocusFeatureSet& f : multi) appendFeatureLine(s, "Features at ", contig, f, nullptr);
    for (const LocusFeatureSet& f : single) appendFeatureLine(s, "Single Features at ", contig, f, nullptr);
    fputs(s.c_str(), stderr);
  }

  auto addHaplotype = [&](const FeatureSetScaffold& scaffold, double score) {
    std::unique_ptr<Haplotype> h(createHaplotype(multi, scaffold, single, region, refBases, p.realign != 0));
    h->score = score;
    if (verbose) fprintf(stderr, "haplotype: %s \n", h->toString(true).c_str());
    local.add(h.get());
  };

  // Without a locus of several alleles there is one haplotype, made of the single features. With
  // one such locus each of its alleles gives a haplotype of score 0, and linking reads across loci
  // is not needed. Scaffolds are built only from two loci on.
  if (multi.empty()) {
    addHaplotype(FeatureSetScaffold(), 0);
  } else if (multi.size() == 1) {
    for (size_t k = 0; k < multi[0].features.size(); ++k) addHaplotype(FeatureSetScaffold{int32_t(k)}, 0);
  } else {
    ScaffoldMap scaffolds;
    collectScaffolds(start, end, reads, p.minBaseQual, multi, records, scaffolds, p.minScaffoldSupport, extend,
                     p.minClipLength, p.minMapQual);
    if (verbose) {
      std::string s;
      char buf[32];
      for (const auto& [sc, support] : scaffolds) {
        s += scaffoldText(sc, multi);
        snprintf(buf, sizeof buf, "(%d)\n", int(support));
        s += buf;
      }
      fputs(s.c_str(), stderr);
    }
    std::vector<ScaffoldGraph_Vertex> vertices = scaffoldVertices(scaffolds);
    std::vector<ScaffoldWithScore> colors;
    colorScaffolds(multi, vertices, p.maxHaplotypes, colors);
    if (debug != 0) {
      std::vector<std::vector<uint32_t>> covered(multi.size());
      for (size_t i = 0; i < multi.size(); ++i) covered[i].assign(multi[i].features.size(), 0);
      // Credits each scaffold's support to the first, best scoring colour it fits. This has to
      // come before the unset entries are filled below, since a filled entry could clash with a
      // scaffold that fitted before.
      for (const ScaffoldGraph_Vertex& v : vertices)
        for (const ScaffoldWithScore& col : colors) {
          if (!compatible(col.scaffold, v)) continue;
          for (int32_t f = v.first; f < v.end; ++f) {
            const int32_t e = v.vertexInfo.scaffold[size_t(f)];
            if (e >= 0) covered[size_t(f)][size_t(e)] += uint32_t(v.vertexInfo.score);
          }
          break;
        }
      std::string s = "Features covered by color:\n";
      for (size_t i = 0; i < multi.size(); ++i) appendFeatureLine(s, "Features at ", contig, multi[i], &covered[i]);
      fputs(s.c_str(), stderr);
    }
    // A colour with no evidence at a locus takes the allele counted most often there, the earlier
    // one on a tie. Left at -1, createHaplotype would write the reference base instead.
    for (size_t i = 0; i < multi.size(); ++i) {
      int32_t best = 0;
      for (size_t k = 1; k < multi[i].features.size(); ++k)
        if (multi[i].features[k].count > multi[i].features[size_t(best)].count) best = int32_t(k);
      for (ScaffoldWithScore& col : colors)
        if (col.scaffold[i] == -1) col.scaffold[i] = best;
    }
    for (const ScaffoldWithScore& col : colors) addHaplotype(col.scaffold, col.score);
    if (verbose)
      logger.write(Logger::kInfo, "%lu features, %lu scaffolds, %lu colors", static_cast<unsigned long>(multi.size()),
                   static_cast<unsigned long>(vertices.size()), static_cast<unsigned long>(colors.size()));
  }

  if (verbose) fprintf(stderr, "total haplotype: %d \n", int(local.haplotypes.size()));

  std::vector<const Haplotype*> order(local.haplotypes.begin(), local.haplotypes.end());
  // Haplotypes reach out only after sorting, the reference at the front and the rest by falling
  // score.
  sortHaplotypes(order, local.refHaplotype);
  for (const Haplotype* h : order) out.add(h);

  if (verbose) {
    std::string s;
    char buf[64];
    snprintf(buf, sizeof buf, "select %d haplotypes\n", int(out.haplotypes.size()));
    s += buf;
    for (size_t k = 0; k < out.haplotypes.size(); ++k) {
      snprintf(buf, sizeof buf, "haplotype %d : ", int(k));
      s += buf;
      s += out.haplotypes[k]->toString(true);
      s += " \n";
    }
    fputs(s.c_str(), stderr);
  }
}
