/*
 * Carries a read from its clip-free CIGAR to the rewritten BAM record, and supplies the scores and
 * candidate sequences for realignment. An AlignedRead holds the proposed CIGAR, start and mapping
 * quality beside the read; a start or quality of -1 means no change. finalizeUpdate judges the
 * proposal and drops a record built earlier, computeMdAndNm derives NM, and toBam builds the
 * result, so they belong in that order. The free functions sum mismatch qualities, shift a single
 * indel left and build consensuses with one indel.
 */
#include "algo/qcal/RealignRead.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/qcal/RealignKernel.h"
#include "base/exception.h"
#include "base/simd.h"
#include "readdata/filter/BarcodeDistance.h"

namespace {

bool isClip(uint32_t op) { return op == BAM_CSOFT_CLIP || op == BAM_CHARD_CLIP || op == BAM_CPAD; }
bool isAligned(uint32_t op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

}  // namespace

// ---------------------------------------------------------------- AlignedRead

AlignedRead::AlignedRead(Read* r, int lead, int trail)
    : read(r), leadingSoftClip(lead), trailingSoftClip(trail), realignedMappingQual(r->mapq) {}

AlignedRead::~AlignedRead() { bam1_free(cachedRecord); }

// Keeps what lies between the clips: 5S90M2I3S leaves 90M2I, and a CIGAR of clips alone leaves
// nothing.
void AlignedRead::loadUnclippedCigar() {
  newCigar.clear();
  newCigar.reserve(read->ncigar);
  int i = 0;
  while (i < read->ncigar && isClip(bam_cigar_op(read->cigar[i]))) ++i;
  for (; i < read->ncigar; ++i) {
    uint32_t c = read->cigar[i];
    if (isClip(bam_cigar_op(c))) break;
    newCigar.push_back(c);
  }
}

void AlignedRead::setCigar(const Cigar& c) {
  if (leadingSoftClip == -trailingSoftClip) {
    newCigar = c;
    return;
  }
  // The read's own clips are put around c: with 5S20M3S on the read, 10M1D10M becomes
  // 5S10M1D10M3S.
  newCigar.clear();
  newCigar.reserve(read->ncigar + c.size());
  int i = 0;
  while (i < read->ncigar && isClip(bam_cigar_op(read->cigar[i]))) newCigar.push_back(static_cast<uint32_t>(read->cigar[i++]));
  if (i >= read->ncigar) {
    newCigar.insert(newCigar.end(), c.begin(), c.end());
    return;
  }
  newCigar.insert(newCigar.end(), c.begin(), c.end());
  int j = i;
  while (j < read->ncigar && !isClip(bam_cigar_op(read->cigar[j]))) ++j;
  for (; j < read->ncigar && isClip(bam_cigar_op(read->cigar[j])); ++j) newCigar.push_back(static_cast<uint32_t>(read->cigar[j]));
}

bool AlignedRead::finalizeUpdate(int maxMove) {
  bam1_free(cachedRecord);
  cachedRecord = nullptr;
  // No proposal, or a CIGAR equal to the read's, does not count as an update.
  if (newCigar.empty()) return false;
  if (static_cast<int>(newCigar.size()) == read->ncigar) {
    bool same = true;
    for (int i = 0; i < read->ncigar && same; ++i) same = newCigar[i] == read->cigar[i];
    if (same) return false;
  }
  if (newStart == -1) {
    newStart = static_cast<int>(read->pos);
    return true;
  }
  // With maxMove 200, a read at 1000 may start anywhere from 800 to 1200; farther away the update
  // is refused.
  long d = static_cast<long>(newStart) - static_cast<long>(read->pos);
  return d >= -maxMove && d <= maxMove;
}

void AlignedRead::computeMdAndNm(const char* reference, int referenceStart) {
  md.clear();
  nm = 0;
  if (newCigar.empty()) return;
  const uint8_t* bases = read->getBases();
  long r = (newStart == -1 ? static_cast<long>(read->pos) : newStart) - static_cast<long>(referenceStart);
  // The length comes from strlen, so the reference must end in a NUL.
  const long L = static_cast<long>(strlen(reference));
  // q runs over the read, m is the current run of matches, and x and g are the mismatches and gap
  // bases that add up to NM. Reference ACGT against read ACTT gives MD 2G1 and NM 1.
  int q = 0, m = 0, x = 0, g = 0;
  const size_t n = newCigar.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t op = newCigar.op(i);
    int len = static_cast<int>(newCigar.len(i));
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        for (int k = 0; k < len; ++k, ++r, ++q) {
          const bool inside = r >= 0 && r < L;
          // Outside the given reference a position counts as N: a differing read base shows in MD
          // but not in NM.
          char refBase = inside ? reference[r] : 'N';
          if (q < read->len && bases[q] == static_cast<uint8_t>(refBase)) {
            ++m;
          } else {
            md += std::to_string(m);
            md += refBase;
            if (inside) ++x;
            m = 0;
          }
        }
        break;
      case BAM_CINS:
        q += len;
        g += len;
        break;
      case BAM_CDEL:
        // A deletion at either end of the CIGAR moves the reference position but enters neither MD
        // nor NM.
        if (i > 0 && i + 1 < n) {
          md += std::to_string(m);
          md += '^';
          for (int k = 0; k < len; ++k) md += (r + k >= 0 && r + k < L) ? reference[r + k] : 'N';
          g += len;
          m = 0;
        }
        r += len;
        break;
      case BAM_CSOFT_CLIP:
        q += len;
        break;
      default:
        break;
    }
  }
  md += std::to_string(m);
  nm = x + g;
}

bam1_t* AlignedRead::toBam(bool release) {
  // With release the caller owns the returned record and must free it; without, it stays cached
  // and is freed by the destructor or the next finalizeUpdate.
  if (cachedRecord) {
    bam1_t* b = cachedRecord;
    if (release) cachedRecord = nullptr;
    return b;
  }
  bam1_t* b = bam1_init();
  read->toBam(b);
  const int32_t oldPos = b->core.pos;
  if (!newCigar.empty()) {
    const int oldCigarBytes = 4 * b->core.n_cigar;
    const int newCigarBytes = 4 * static_cast<int>(newCigar.size());
    const int l_qname = b->core.l_qname;
    const int rest = b->data_len - l_qname - oldCigarBytes;
    // The bytes behind the CIGAR are saved first, because a longer CIGAR would overwrite them
    // before they are moved.
    std::vector<uint8_t> tail(b->data + l_qname + oldCigarBytes, b->data + b->data_len);
    bam1_reserve(b, l_qname + newCigarBytes + rest);
    memcpy(b->data + l_qname, newCigar.data(), newCigarBytes);
    if (rest > 0) memcpy(b->data + l_qname + newCigarBytes, tail.data(), rest);
    b->data_len = l_qname + newCigarBytes + rest;
    b->core.n_cigar = static_cast<uint16_t>(newCigar.size());
    if (newStart != -1) {
      b->core.pos = newStart;
      b->core.bin = bam1_compute_bin(b->core.tid, b->core.pos, bam1_end_pos(b, bam1_cigar(b)));
    }
    if (realignedMappingQual != -1) b->core.qual = static_cast<uint8_t>(realignedMappingQual & 0xFF);
  }
  // OC keeps the read's original CIGAR. OP below keeps its original start, 1-based and only if the
  // start changed: a read moved away from 0-based 99 gets OP 100.
  std::string oc = cigarToString(read->ncigar, read->cigar);
  if (oc == "*") oc.clear();
  bam1_aux_remove(b, bam1_aux_find(b, "OC"));
  bam1_aux_append(b, "OC", 'Z', static_cast<int>(oc.size()) + 1, reinterpret_cast<const uint8_t*>(oc.c_str()));
  if (b->core.pos != oldPos) {
    bam1_aux_remove(b, bam1_aux_find(b, "OP"));
    int32_t v = oldPos + 1;
    uint8_t buf[4];
    memcpy(buf, &v, 4);
    bam1_aux_append(b, "OP", 'i', 4, buf);
  }
  // The old MD describes the former alignment and is removed without a new one. NM is replaced
  // only in records that had it, with the value from computeMdAndNm.
  bam1_aux_remove(b, bam1_aux_find(b, "MD"));
  if (uint8_t* p = bam1_aux_find(b, "NM")) {
    bam1_aux_remove(b, p);
    if (nm >= 0 && nm <= 255) {
      uint8_t v = static_cast<uint8_t>(nm);
      bam1_aux_append(b, "NM", 'C', 1, &v);
    } else {
      int32_t v = nm;
      uint8_t buf[4];
      memcpy(buf, &v, 4);
      bam1_aux_append(b, "NM", 'i', 4, buf);
    }
  }
  b->cached_end = b->core.n_cigar > 0 ? bam1_end_pos(b, bam1_cigar(b)) : b->core.pos + 1;
  if (!release) cachedRecord = b;
  return b;
}

// ---------------------------------------------------------------- printers

void printCigar(FILE* out, int count, const bam_cigar_t* ops) {
  if (count <= 0) {
    fputc('*', out);
    return;
  }
  for (int i = 0; i < count; ++i) {
    uint32_t c = ops[i];
    fprintf(out, "%d%c", bam_cigar_oplen(c), bam_cigar_opchr(bam_cigar_op(c)));
  }
}

void printBamRecord(FILE* out, const bam1_t* b, bool withTags) {
  const bam1_core_t& c = b->core;
  // Follows the SAM column order with 1-based positions, but prints contigs as numbers, not names.
  fprintf(out, "%s\t%d\t%d\t%d\t%d\t", bam1_qname(b), c.flag, c.tid, c.pos + 1, c.qual);
  printCigar(out, c.n_cigar, bam1_cigar(b));
  fputc('\t', out);
  if (c.mtid == c.tid)
    fputc('=', out);
  else
    fprintf(out, "%d", c.mtid);
  fprintf(out, "\t%d\t%d\t", c.mpos + 1, c.isize);
  char stackBuf[1024];
  std::vector<char> heap;
  char* seq = stackBuf;
  if (c.l_qseq > static_cast<int32_t>(sizeof stackBuf)) {
    heap.resize(c.l_qseq);
    seq = heap.data();
  }
  if (c.l_qseq > 0) {
    bam1_decode_seq(c.l_qseq, bam1_seq(b), seq, false);
    fwrite(seq, 1, c.l_qseq, out);
  }
  fputc('\t', out);
  const uint8_t* q = bam1_qual(b);
  for (int i = 0; i < c.l_qseq; ++i) fputc(q[i] + 33, out);
  if (withTags) {
    std::vector<uint8_t*> fields;
    bam1_aux_fields(b, fields);
    char buf[2048];
    for (uint8_t* f : fields) {
      bam1_aux_to_text(buf, sizeof buf, f);
      fprintf(out, "\t%s", buf);
    }
    fflush(out);
  }
}

// ---------------------------------------------------------------- scores

int mismatchQualScalar(const uint8_t* r, const uint8_t* q, const uint8_t* t, int n, int cap) {
  // Above the cap the sum may be partial: this form checks after each fourth base, the vector form
  // after each sixteenth. Callers can rely only on its being over the cap.
  int sum = 0;
  for (int k = 0; k < n; ++k) {
    const uint8_t a = base_code[r[k]], b = base_code[t[k]];
    if (a < 4 && b < 4 && a != b) sum += q[k];
    if ((k & 3) == 3 && sum > cap) return sum;
  }
  return sum;
}

MismatchQualKernel mismatchQualKernel() {
  static const MismatchQualKernel best = [] {
    simd::Kernels<MismatchQualKernel> k;
    k.scalar = mismatchQualScalar;
    k.sse41 = PELMORIX_SIMD_X86(mismatchQual_sse41);
    k.avx2 = PELMORIX_SIMD_X86(mismatchQual_avx2);
    k.neon = PELMORIX_SIMD_NEON(mismatchQual_neon);
    return k.best();
  }();
  return best;
}

int mismatchQualSum(const Read& r, const char* text, int textLen, int textStart, int lead, int trail, int shift,
                    int cap) {
  // e is the text index of the first unclipped base: position 1000, text start 900 and shift 2
  // give 102. The read is laid down without gaps, whatever its CIGAR.
  long e = static_cast<long>(r.pos) - textStart + shift;
  int n = r.len - lead - trail;
  if (n <= 0) return 0;
  long compared = n;
  long penalty = 0;
  if (e < 0) {
    // Bases before the text cannot be placed either.
    penalty += 99L * std::min<long>(-e, n);
    // With e = -3 and 50 bases, 3 bases cost 297, 47 are left to compare, and lead moves past the
    // 3.
    compared -= std::min<long>(-e, n);
    lead += static_cast<int>(std::min<long>(-e, n));
    e = 0;
  }
  if (e + compared > textLen) {
    // With 100 text bases, e = 80 and 50 to compare, 20 fit and the other 30 cost 2970. A start
    // past the text leaves none.
    long fit = textLen - e;
    if (fit < 0) fit = 0;
    penalty += 99L * (compared - fit);
    compared = fit;
  }
  if (penalty > INT_MAX / 2) return INT_MAX;
  int pen = static_cast<int>(penalty);
  // The bases off the text already exceed the cap, so no base is read; otherwise the kernel gets
  // what is left of the cap.
  if (pen > cap) return pen;
  int sum = compared > 0 ? mismatchQualKernel()(r.getBases() + lead, r.getQuals() + lead,
                                                reinterpret_cast<const uint8_t*>(text) + e,
                                                static_cast<int>(compared), cap - pen)
                         : 0;
  long total = static_cast<long>(sum) + pen;
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

unsigned alignedMismatchSum(const Read& r, const char* refText, int refLen, int refStart) {
  const uint8_t* bases = r.getBases();
  const uint8_t* quals = r.getQuals();
  // Follows the CIGAR and has no cap. Unlike the kernels it also counts an N against another base,
  // and a base placed outside the reference is compared with 0 and so adds its quality.
  unsigned sum = 0;
  long ref = r.pos;
  int q = 0;
  for (int i = 0; i < r.ncigar; ++i) {
    uint32_t c = r.cigar[i];
    uint32_t op = bam_cigar_op(c);
    int len = static_cast<int>(bam_cigar_oplen(c));
    if (isAligned(op)) {
      for (int k = 0; k < len; ++k) {
        long x = ref + k - refStart;
        if (q + k >= r.len) break;
        uint8_t refBase = (x >= 0 && x < refLen) ? static_cast<uint8_t>(refText[x]) : 0;
        if (bases[q + k] != refBase) sum += quals[q + k];
      }
    }
    int t = bam_cigar_type(op);
    if (t & 2) ref += len;
    if (t & 1) q += len;
  }
  return sum;
}

// ---------------------------------------------------------------- left alignment

void leftAlignIndel(const Cigar& g, const char* F, int L, const char* Q, int i0, int j0, Cigar& out) {
  int indels = 0;
  for (size_t k = 0; k < g.size(); ++k)
    if (g.op(k) == BAM_CINS || g.op(k) == BAM_CDEL) ++indels;
  if (g.empty() || indels != 1) {
    if (&out != &g) out = g;
    return;
  }
  // work gathers the operations up to the indel, result the finished ones; ri and qi are the
  // reference and read index where work begins. out is assigned last, so it may be g itself.
  Cigar result;
  Cigar work;
  long ri = i0, qi = j0;
  auto moveWork = [&]() {
    for (uint32_t c : work) {
      uint32_t op = Cigar::opOf(c), len = Cigar::lenOf(c);
      if (op == BAM_CMATCH && !result.empty() && result.op(result.size() - 1) == BAM_CMATCH)
        result.back() = Cigar::encode(result.len(result.size() - 1) + len, BAM_CMATCH);
      else
        result.push_back(c);
      int t = bam_cigar_type(op);
      if (t & 2) ri += len;
      if (t & 1) qi += len;
    }
    work.clear();
  };
  for (size_t k = 0; k < g.size(); ++k) {
    uint32_t op = g.op(k), len = g.len(k);
    if (op == BAM_CMATCH && !work.empty() && work.op(work.size() - 1) == BAM_CMATCH) {
      work.back() = Cigar::encode(work.len(work.size() - 1) + len, BAM_CMATCH);
      continue;
    }
    if (op == BAM_CINS || op == BAM_CDEL) {
      // The indel can shift only into a single aligned block directly before it; -1 rules the
      // shift out.
      long m = work.size() == 1 && isAligned(work.op(0)) ? static_cast<long>(work.len(0)) : -1;
      long gl = len;
      long s = 0;
      if (m >= 0 && ri + m + gl <= L) {
        // Each step left needs the base before the gap to equal the gap's last base. In GCAAAT,
        // 3M1D2M shifts by one (A equals A, then C against A stops) and becomes 2M1D3M. An
        // insertion also needs the read base it passes to match the reference, so that no matching
        // base is lost.
        if (op == BAM_CDEL) {
          while (s < m && F[ri + m - 1 - s] == F[ri + m + gl - 1 - s]) ++s;
        } else {
          while (s < m && Q[qi + m - 1 - s] == Q[qi + m + gl - 1 - s] && Q[qi + m - 1 - s] == F[ri + m - 1 - s]) ++s;
        }
      }
      if (s > 0) {
        uint32_t first = work.op(0);
        work.clear();
        if (m - s > 0) work.push_back(Cigar::encode(static_cast<uint32_t>(m - s), first));
        work.push_back(Cigar::encode(len, op));
        // The passed bases become matches behind the indel; moveWork joins a following M block to
        // them.
        work.push_back(Cigar::encode(static_cast<uint32_t>(s), BAM_CMATCH));
      } else {
        work.push_back(g[k]);
      }
      moveWork();
      continue;
    }
    work.push_back(g[k]);
  }
  moveWork();
  out = std::move(result);
}

// ---------------------------------------------------------------- consensuses

void createConsensus(const std::string& refText, int w, int b, int refLen, const char* alt, Consensus& k) {
  // alt replaces refLen reference bases at b, which is d bases into the window. With window
  // ACGTACGT, d = 3, refLen 1 and alt TGG the result is ACGTGGACGT with 4M2I4M; refLen 3 and alt T
  // give ACGTGT with 4M2D2M.
  const int d = b - w;
  const int W = static_cast<int>(refText.size());
  const int altLen = static_cast<int>(strlen(alt));
  if (altLen == refLen) throw RuntimeError("altLen == refLen in createConsensus");
  k.bases.assign(refText, 0, d);
  k.bases += alt;
  if (d + refLen < W) k.bases.append(refText, d + refLen, std::string::npos);
  k.offset = 0;
  k.mismatchSum = 0;
  k.cigar.clear();
  if (refLen < altLen) {
    k.cigar.append(BAM_CMATCH, d + refLen);
    k.cigar.append(BAM_CINS, altLen - refLen);
  } else {
    k.cigar.append(BAM_CMATCH, d + altLen);
    k.cigar.append(BAM_CDEL, refLen - altLen);
  }
  k.cigar.append(BAM_CMATCH, W - d - refLen > 0 ? W - d - refLen : 0);
}

bool consensusFromRead(const std::string& refText, int w, const AlignedRead& a, Consensus& k) {
  const Read* r = a.read;
  long start = a.newStart != -1 ? a.newStart : static_cast<long>(r->pos);
  if (start < 0 || start < w) return false;
  const long W = static_cast<long>(refText.size());
  long c = start - w;
  if (c > W) return false;
  k.bases.assign(refText, 0, c);
  k.offset = static_cast<int>(c);
  k.mismatchSum = 0;
  k.cigar.clear();
  const uint8_t* bases = r->getBases();
  long d = 0;
  int indels = 0;
  for (size_t i = 0; i < a.newCigar.size(); ++i) {
    uint32_t op = a.newCigar.op(i), len = a.newCigar.len(i);
    switch (op) {
      case BAM_CINS:
        for (uint32_t j = 0; j < len; ++j) {
          long idx = a.leadingSoftClip + d + j;
          // An insertion that runs off the read or holds a base other than A, C, G or T yields no
          // candidate.
          if (idx >= r->len || base_code[bases[idx]] > 3) return false;
          k.bases += static_cast<char>(bases[idx]);
        }
        k.cigar.push_back(Cigar::encode(len, op));
        d += len;
        ++indels;
        break;
      case BAM_CDEL:
        k.cigar.push_back(Cigar::encode(len, op));
        c += len;
        ++indels;
        break;
      case BAM_CREF_SKIP:
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        if (c + len > W) return false;
        // Reference text is copied, not the read's bases, so the read's mismatches stay out of the
        // consensus. A skip is taken up as matched reference but uses no read bases.
        k.bases.append(refText, c, len);
        k.cigar.push_back(Cigar::encode(len, BAM_CMATCH));
        c += len;
        if (op != BAM_CREF_SKIP) d += len;
        break;
      default:
        break;
    }
  }
  // Exactly one indel is required. A deletion may have carried c past the window, where append
  // would throw. On false, k may be half filled.
  if (indels != 1 || c > W) return false;
  k.bases.append(refText, c, std::string::npos);
  return true;
}
