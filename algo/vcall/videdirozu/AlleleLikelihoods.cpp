// Per-allele read likelihoods of one region position (see the header).
#include "algo/vcall/videdirozu/AlleleLikelihoods.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/AsmCheck.h"

namespace {

const double kAbsent = std::numeric_limits<double>::quiet_NaN();
const double kMinusInf = -std::numeric_limits<double>::infinity();
const double kLn10 = 2.302585092994046;

bool sameAllele(const Allele& a, const char* bases, int32_t len) {
  return a.length == len && (len == 0 || memcmp(a.bases, bases, size_t(len)) == 0);
}

}  // namespace

size_t AlleleLikelihoods::bufferSize(const VarMap& map, const VarMap& given, int32_t from, int32_t to) {
  size_t total = 0;
  auto add = [&](const std::vector<VarEntry>& list, int32_t maxRef) {
    for (const VarEntry& v : list)
      if (v.refLen < maxRef || v.word != 0) total += size_t(std::max(0, maxRef + v.altLen - v.refLen));
  };
  for (auto it = map.lower_bound(from); it != map.end() && it->first < to; ++it) {
    int32_t maxRef = 0;
    for (const VarEntry& v : it->second) maxRef = std::max(maxRef, v.refLen);
    const auto g = given.find(it->first);
    if (g != given.end())
      for (const VarEntry& v : g->second) maxRef = std::max(maxRef, v.refLen);
    add(it->second, maxRef);
    if (g != given.end()) add(g->second, maxRef);
  }
  return total;
}

void AlleleLikelihoods::padEntry(VarEntry& v, int32_t L, const char* ref) {
  if (v.refLen >= L && v.word == 0) return;
  const int32_t R = v.refLen, pad = L - R;
  const size_t need = size_t(v.altLen + pad);
  ASM_CHECK(cursor + need <= buffer.size());
  char* out = buffer.data() + cursor;
  out[0] = v.word != 0 ? ref[0] : v.alt[0];
  if (v.altLen > 1) memcpy(out + 1, v.alt + 1, size_t(v.altLen - 1));
  if (pad > 0) memcpy(out + v.altLen, ref + R, size_t(pad));
  cursor += need;
  v.alt = out;
  v.altLen += pad;
  v.refLen += pad;
  v.word = uint32_t(pad);
}

void AlleleLikelihoods::orderAlleles(const char* ref) {
  alleleOrder.clear();
  alleleOrder.emplace_back(std::string(ref, size_t(refLen)), 0);
  for (size_t i = 0; i < siteAlleles.size(); ++i)
    alleleOrder.emplace_back(std::string(siteAlleles[i].bases, size_t(siteAlleles[i].length)), int(i + 1));
  std::sort(alleleOrder.begin() + 1, alleleOrder.end());
}

void AlleleLikelihoods::maxOverHaplotypes(const double* row, double* out) const {
  for (size_t a = 0; a < alleleHaplotypes.size(); ++a) {
    double best = kMinusInf;
    for (int h : alleleHaplotypes[a]) best = std::max(best, row[h]);
    out[a] = best;
  }
}

bool AlleleLikelihoods::computeSpan(const Input& in, std::vector<uint32_t>& status, std::vector<char>& marks) {
  std::vector<VarEntry>& entries = *in.entries;
  const int64_t p = in.position;
  refLen = 0;
  for (const VarEntry& v : entries)
    if (v.refLen > refLen) refLen = v.refLen;
  const int32_t L = refLen;
  siteAlleles.clear();
  givenAlleleFlags.clear();
  alleleHaplotypes.assign(1, std::vector<int>());
  for (VarEntry& v : entries) {
    if (v.altLen == 0) continue;
    if (v.hap < 0) v.ref = in.ref;
    else marks[size_t(v.hap)] = 1;
    padEntry(v, L, in.ref);
    size_t i = 0;
    while (i < siteAlleles.size() && !sameAllele(siteAlleles[i], v.alt, v.altLen)) ++i;
    if (i < siteAlleles.size()) {
      if (v.hap >= 0) alleleHaplotypes[i + 1].push_back(v.hap);
      else givenAlleleFlags[i] = 1;
    } else if (!in.givenOnly || v.hap < 0) {
      siteAlleles.emplace_back(v.alt, v.altLen, v.word);
      alleleHaplotypes.emplace_back();
      if (v.hap >= 0) alleleHaplotypes.back().push_back(v.hap);
      givenAlleleFlags.push_back(v.hap < 0);
    }
  }
  for (size_t h = 0; h < in.H; ++h) {
    if (!marks[h]) alleleHaplotypes[0].push_back(int(h));
    marks[h] = 0;
  }
  orderAlleles(in.ref);

  const std::vector<ReadClip>& clips = *in.clips;
  const size_t n = clips.size(), A = siteAlleles.size() + 1, H = in.H;
  const uint32_t need = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER | CLIP_OVERLAP_SITE;
  bool covered = false;
  for (size_t r = 0; r < n; ++r) {
    status[r] &= CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER;
    if (overlaps(clips[r], p, L)) {
      status[r] |= CLIP_OVERLAP_SITE;
      covered = true;
    }
  }
  readLikelihoods.assign(n * A, 0.0);
  fragmentLikelihoods.clear();
  for (size_t r = 0; r < n; ++r) {
    const double* row = in.M + r * H;
    double* out = &readLikelihoods[r * A];
    if ((status[r] & need) == need && !std::isnan(row[0])) maxOverHaplotypes(row, out);
    else std::fill(out, out + A, kAbsent);
  }
  if (in.mates) {
    const std::vector<int>& mates = *in.mates;
    for (size_t r = 0; r < n; ++r) {
      const int m = mates[r];
      if (m < 0 || size_t(m) < r || (status[r] & need) != need || (status[size_t(m)] & need) != need) continue;
      double* a = &readLikelihoods[r * A];
      double* b = &readLikelihoods[size_t(m) * A];
      for (size_t k = 0; k < A; ++k) a[k] = b[k] = a[k] + b[k];
      const size_t weak = clips[r].read->mapq < clips[size_t(m)].read->mapq ? r : size_t(m);
      status[weak] |= CLIP_PAIR_MERGED;
    }
  }
  return covered;
}

bool AlleleLikelihoods::compute(const Input& in, std::vector<uint32_t>& status, std::vector<char>& marks) {
  if (in.span) return computeSpan(in, status, marks);
  std::vector<VarEntry>& entries = *in.entries;
  const int64_t p = in.position;
  // The reference allele: the first entry with the largest ref length among
  // those with an alternate.
  refLen = 0;
  for (const VarEntry& v : entries)
    if (v.altLen > 0 && v.refLen > refLen) refLen = v.refLen;
  const int32_t L = refLen;
  siteAlleles.clear();
  givenAlleleFlags.clear();
  alleleHaplotypes.assign(1, std::vector<int>());
  alleleOrder.clear();
  static const std::vector<VarEntry> kNone;
  const std::vector<VarEntry>& given = in.given ? *in.given : kNone;

  for (VarEntry& v : entries) {
    if (v.altLen == 0) {
      if (v.hap < 0) continue;
      marks[size_t(v.hap)] = 1;
    } else {
      if (v.hap < 0) v.ref = in.ref;
      else marks[size_t(v.hap)] = 1;
      padEntry(v, L, in.ref);
    }
    // Allele matching (flags ignored).
    size_t i = 0;
    for (; i < siteAlleles.size(); ++i)
      if (sameAllele(siteAlleles[i], v.alt, v.altLen)) break;
    if (i < siteAlleles.size()) {
      if (v.hap >= 0) alleleHaplotypes[i + 1].push_back(v.hap);
      else givenAlleleFlags[i] = 1;
      continue;
    }
    int match = 0;
    for (const VarEntry& g : given) {
      if (g.altLen <= 0) continue;
      if (g.refLen - g.altLen != v.refLen - v.altLen || g.altLen > v.altLen) continue;
      if (memcmp(g.alt, v.alt, size_t(g.altLen)) != 0) continue;
      // Both refs are the reference from the position on (g's is the shorter).
      match = 1;
      break;
    }
    siteAlleles.emplace_back(v.alt, v.altLen, v.altLen > 0 ? v.word : 0u);
    alleleHaplotypes.emplace_back();
    if (v.hap >= 0) alleleHaplotypes.back().push_back(v.hap);
    givenAlleleFlags.push_back(match);
  }
  // Haplotypes without an entry carry the reference.
  for (size_t h = 0; h < in.H; ++h) {
    if (!marks[h]) alleleHaplotypes[0].push_back(int(h));
    marks[h] = 0;
  }
  if (siteAlleles.empty() || (siteAlleles.size() == 1 && siteAlleles[0].length == 0)) return false;

  // Allele order: the reference, then the alleles by text.
  orderAlleles(in.ref);

  if (in.debug & 0x100) {
    fprintf(stderr, "Events at loc %d\n", int(p) + 1);
    fprintf(stderr, "[%.*s*", int(L), in.ref);
    for (const Allele& a : siteAlleles)
      if (a.length > 0) fprintf(stderr, ", %.*s", int(a.length), a.bases);
    fprintf(stderr, "]\n");
    for (size_t a = 0; a < alleleHaplotypes.size(); ++a) {
      if (a > 0 && siteAlleles[a - 1].length == 0) continue;
      for (size_t k = 0; k < alleleHaplotypes[a].size(); ++k)
        fprintf(stderr, k ? " %d" : "%d", alleleHaplotypes[a][k]);
      fputc('\n', stderr);
    }
  }

  // Marginalisation: the best haplotype of each allele.
  const std::vector<ReadClip>& clips = *in.clips;
  const size_t n = clips.size(), A = siteAlleles.size() + 1, H = in.H;
  auto fill = [&](const double* row, double* out) { maxOverHaplotypes(row, out); };
  readLikelihoods.assign(n * A, 0.0);
  if (in.independentMates) fragmentLikelihoods.clear();
  else fragmentLikelihoods.assign(n * A, 0.0);
  for (size_t r = 0; r < n; ++r) {
    status[r] &= ~uint32_t(CLIP_OVERLAP_SITE);
    const double* row = in.M + r * H;
    double* out = &readLikelihoods[r * A];
    const bool over = overlaps(clips[r], p, L);
    const bool scored = !std::isnan(row[0]);
    out[0] = kAbsent;
    if (in.independentMates) {
      if (!over) continue;
      status[r] |= CLIP_OVERLAP_SITE;
      const uint32_t pass = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER;
      if ((status[r] & pass) == pass && scored) fill(row, out);
      continue;
    }
    if (over && scored) {
      status[r] |= CLIP_OVERLAP_SITE;
      fill(row, out);
    }
    double* fout = &fragmentLikelihoods[r * A];
    fout[0] = kAbsent;
    const double* frow = (*in.fragmentRows)[r];
    if (frow) {
      const std::pair<int, int>& w = (*in.fragmentWindows)[r];
      if (w.first < p + L && p < w.second) fill(frow, fout);
    }
  }
  if (in.debug & 0x100) debugDump(in, status);
  return true;
}

void AlleleLikelihoods::debugDump(const Input& in, const std::vector<uint32_t>& status) const {
  const std::vector<ReadClip>& clips = *in.clips;
  const size_t A = siteAlleles.size() + 1;
  const std::vector<double>& m = fragmentLikelihoods.empty() ? readLikelihoods : fragmentLikelihoods;
  fprintf(stderr, "org read likelihoods per allele\n");
  auto line = [&](int id, size_t r, char mark) {
    const ReadClip& c = clips[r];
    fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", id, c.read->name, c.sloc + 1, c.eoff - c.soff,
            c.read->getCigarString().c_str(), mark);
    for (size_t a = 0; a < A; ++a) fprintf(stderr, "\t%.2f", m[r * A + a] * kLn10);
    fputc('\n', stderr);
  };
  if (in.dumpByClip) {
    const uint32_t all = CLIP_PASS_BASE_FILTER | CLIP_PASS_MODEL_FILTER | CLIP_OVERLAP_SITE;
    for (size_t r = 0; r < clips.size(); ++r) {
      if ((status[r] & all) != all || std::isnan(m[r * A])) continue;
      line(int(r), r, AnnotationContext::sampleOf(*clips[r].read) == in.normalSample ? 'N' : 'T');
    }
    return;
  }
  int printed[2] = {0, 0};
  for (int pass = 0; pass < 2; ++pass) {
    int number = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
      if (!(status[r] & CLIP_PASS_BASE_FILTER)) continue;
      const bool tumor = AnnotationContext::sampleOf(*clips[r].read) == in.tumorSample;
      const int id = number++;
      if (tumor != (pass == 0)) continue;
      if (std::isnan(m[r * A])) continue;
      line(id, r, pass == 0 ? 'T' : 'N');
      ++printed[pass];
    }
  }
  fprintf(stderr, "Tumor reads: %d, normal reads: %d\n", printed[0], printed[1]);
}
