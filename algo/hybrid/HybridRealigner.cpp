// HybridStage3: options, files and the run; placements, candidate texts and
// read rewriting; matching short reads to haplotypes; pairing at the end.
#include "algo/hybrid/HybridRealigner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <sstream>

#include "algo/algo/ContigEnd.h"
#include "algo/algo/OptionSet.h"
#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/hybrid/HapUtil.h"
#include "algo/hybrid/HybridHapCut.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/headertext.h"

namespace {

TemplateAlgoBuilder<HybridStage3> builder("HybridStage3");

// The constructor acts on part of these entries: region_ext and realign_ext_range set the same
// field, while an entry such as max_nm_orgpair or save_idx is accepted so that a command line
// naming it still runs. The row of nulls ends the table.
const OptionSet::Entry kOptions[] = {
    {"unpaired_bin_num", 1, 0, nullptr},  {"max_nm", 1, 0, nullptr},
    {"max_qm", 1, 0, nullptr},            {"region_ext", 1, 0, nullptr},
    {"realign_ext_range", 1, 0, nullptr}, {"dbg_bam", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},             {"realign_chunk_size", 1, 0, nullptr},
    {"realign_mode", 1, 0, nullptr},      {"low_qual_minimizer_cnt", 1, 0, nullptr},
    {"multi_minimizer_num", 1, 0, nullptr}, {"max_nm_orgpair", 1, 0, nullptr},
    {"max_qm_orgpair", 1, 0, nullptr},    {"save_idx", 0, 0, nullptr},
    {"load_idx", 0, 0, nullptr},          {"fetch_unpaired", 0, 0, nullptr},
    {"disable_anchored_sw", 0, 0, nullptr}, {"hpc", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The error of a read that fits nowhere. matchError returns either 0 or this value, and execLoci
// accepts errors up to 5999, so the two numbers must change together.
constexpr int kNoMatch = 6000;

using hybridutil::swWeights;
using hybridutil::tagText;
int mib() { return hybridutil::peakMiB(); }

// A record without the tag is left as it is, so callers need not test for it first.
void removeTag(bam1_t* b, const char tag[2]) {
  if (uint8_t* p = bam1_aux_find(b, tag)) bam1_aux_remove(b, p);
}

std::vector<std::string> splitFields(const std::string& text, char sep) {
  // Stream-line semantics: no field for an empty text, a trailing empty
  // field dropped.
  std::vector<std::string> f;
  std::istringstream in(text);
  for (std::string x; std::getline(in, x, sep);) f.push_back(x);
  return f;
}

// The whole text must be one number: "12x" and "" fail. errno is cleared first because strtoll
// sets it on overflow but does not reset it on success, so an older error would reject a good
// value. out is written only on success.
bool parseInt(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != 0) return false;
  out = v;
  return true;
}

// The place of a letter in the string is its BAM operation code, so "10M2D" appends code 0 with
// length 10 and then code 2 with length 2. A failure can leave the operations read so far in out.
bool parseCigar(const std::string& s, Cigar& out) {
  out.clear();
  if (s.empty()) return false;
  uint64_t n = 0;
  bool digits = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint64_t(c - '0');
      // Tested after each digit, so a long run of digits is refused before n can overflow.
      if (n > Cigar::kMaxLength) return false;
      digits = true;
      continue;
    }
    const char* op = strchr("MIDNSHP=XB", c);
    // strchr also finds the terminating zero of its string, so a zero byte in the text has to be
    // refused separately. An operation with no number before it fails too.
    if (!op || !c || !digits) return false;
    out.append(uint32_t(op - "MIDNSHP=XB"), uint32_t(n));
    n = 0;
    digits = false;
  }
  // Digits still waiting here mean a length without an operation, as in "10M5".
  return !digits;
}

// Frees the record on every way out of a scope, which matters in the copy loops that throw on a
// read or write error.
struct RecordOwner {
  bam1_t* b = bam1_init();
  ~RecordOwner() { bam1_free(b); }
};

}  // namespace

// ---------------------------------------------------------------- placements

namespace stage3 {

// parseZT stores this very pointer in a target, and execLoci relies on that when it compares
// t.contig with it by address. Placements are compared by text instead, in AlignInfo::noCoor.
const char* const kNoCoor = "NO_COOR";

// A null contig counts as having no coordinates, so code that has tested this first can hand the
// contig to strcmp.
bool AlignInfo::noCoor() const { return !alignRange.contig || strcmp(alignRange.contig, kNoCoor) == 0; }

// Gives contig, start, strand, CIGAR, nm and qm, as in "chr1,99,+,150M,0,0". The start is written
// as stored, without a shift to 1-based. parse reads the same form back, and the text is also what
// tieHash works on, so a change of format changes which of several equal placements wins.
std::string AlignInfo::toString() const {
  char buf[64];
  snprintf(buf, sizeof buf, ",%d,%c,", int(alignRange.start), rev ? '-' : '+');
  std::string s = std::string(noCoor() ? kNoCoor : alignRange.contig) + buf + cigar.toString();
  snprintf(buf, sizeof buf, ",%d,%d", nm, qm);
  return s + buf;
}

// Reads the form that toString writes. On false some fields may already be set, so the object
// should not be used.
bool AlignInfo::parse(const std::string& text, const std::map<std::string, int>& refTids,
                      const std::vector<Contig>& contigs) {
  const std::vector<std::string> f = splitFields(text, ',');
  if (f.size() != 6) return false;
  if (f[0] == kNoCoor) {
    alignRange.contig = kNoCoor;
  } else {
    auto it = refTids.find(f[0]);
    if (it == refTids.end() || size_t(it->second) >= contigs.size()) return false;
    // The name comes from the contig list and not from the parsed field, which is gone when this
    // function returns.
    alignRange.contig = contigs[size_t(it->second)].name;
  }
  int64_t start, nmv, qmv;
  if (!parseInt(f[1], start) || start < 0 || start > INT32_MAX) return false;
  if (f[2].empty() || (f[2][0] != '+' && f[2][0] != '-')) return false;
  rev = f[2][0] == '-';
  if (!parseCigar(f[3], cigar)) return false;
  if (!parseInt(f[4], nmv) || !parseInt(f[5], qmv) || nmv < INT32_MIN || nmv > INT32_MAX || qmv < INT32_MIN ||
      qmv > INT32_MAX)
    return false;
  nm = int32_t(nmv);
  qm = int32_t(qmv);
  alignRange.start = Locus(start);
  // The end is not in the text; it follows from the CIGAR. A start of 99 with 50M2D100M ends at 99
  // + 152 = 251.
  alignRange.end = Locus(start + cigar.getReferenceLength());
  return true;
}

// The CIGAR and the scores are left out: two placements over the same range and strand are one
// place even if their gaps differ.
bool AlignInfo::samePlace(const AlignInfo& o) const {
  if (rev != o.rev || alignRange.start != o.alignRange.start || alignRange.end != o.alignRange.end) return false;
  const char* a = noCoor() ? kNoCoor : alignRange.contig;
  const char* b = o.noCoor() ? kNoCoor : o.alignRange.contig;
  return strcmp(a, b) == 0;
}

// Orders by contig name, start, end, then forward before reverse. Two entries tie here exactly
// when samePlace holds, which is what lets sortUnique find duplicates as neighbours.
bool alignLess(const AlignInfo& a, const AlignInfo& b) {
  const int c = strcmp(a.noCoor() ? kNoCoor : a.alignRange.contig, b.noCoor() ? kNoCoor : b.alignRange.contig);
  if (c != 0) return c < 0;
  if (a.alignRange.start != b.alignRange.start) return a.alignRange.start < b.alignRange.start;
  if (a.alignRange.end != b.alignRange.end) return a.alignRange.end < b.alignRange.end;
  return !a.rev && b.rev;
}

// The sort is stable and unique keeps the first of a group, so among entries for one place the one
// added first survives, with its CIGAR.
void sortUnique(std::vector<AlignInfo>& list) {
  std::stable_sort(list.begin(), list.end(), alignLess);
  list.erase(std::unique(list.begin(), list.end(), [](const AlignInfo& a, const AlignInfo& b) { return a.samePlace(b); }),
             list.end());
}

std::string saText(const std::vector<AlignInfo>& list) {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ';';
    s += list[i].toString();
  }
  return s;
}

// An empty text is a valid empty list. At the first bad entry the list is left with default
// entries behind it, so a caller has to discard it on false.
bool parseSA(const std::string& text, std::vector<AlignInfo>& list, const std::map<std::string, int>& refTids,
             const std::vector<Contig>& contigs) {
  list.clear();
  const std::vector<std::string> entries = splitFields(text, ';');
  list.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    if (!list[i].parse(entries[i], refTids, contigs)) return false;
  return true;
}

// Used to pick among equally good placements by their text rather than by their order in a list.
// std::hash need only agree with itself within one run of a program, so the value must not be
// stored in a file.
size_t tieHash(const std::string& text) { return std::hash<std::string>{}(text); }

// The penalty a pair gets for its span l, added to the two qm values. Spans from 0 to 500 are
// free; 501 costs 10 and 1000 costs 20. A negative span, where the reverse read ends before the
// forward one starts, costs at least 10: -100 gives 2 + 10 = 12.
int spanPenalty(int64_t l) {
  if (l < 0) return int(-l / 50 + 10);
  if (l <= 500) return 0;
  return int(l / 50);
}

// The number printed as org_perfect_pair_cnt is kLocalMatch, which execLoci raises once for a read
// that fits a local haplotype, not once for a pair.
std::string RealignStat::line() const {
  char buf[320];
  snprintf(buf, sizeof buf,
           "Reads %zu, paired cnt %zu, unpaired reads %zu, org_perfect_pair_cnt %zu, move cnt %zu, unmap_cnt %zu, "
           "writeout_cnt %zu\n",
           size_t(v[kReads]), size_t(v[kPaired]), size_t(v[kUnpaired]), size_t(v[kLocalMatch]), size_t(v[kMove]),
           size_t(v[kUnmap]), size_t(v[kWriteout]));
  return buf;
}

// Accepts either the bare no-coordinate word or "contig,pos,cigar". The target borrows h by
// pointer, so it may not outlive that read.
bool parseZT(const char* text, const Read& h, const std::map<std::string, int>& refTids,
             const std::vector<Contig>& contigs, HapTarget& t) {
  t.read = &h;
  t.cigar.clear();
  if (strcmp(text, kNoCoor) == 0) {
    t.contig = kNoCoor;
    t.pos = 0;
    // Gives a target without coordinates a CIGAR that covers all its bases, as the other targets
    // have.
    t.cigar.append(BAM_CMATCH, uint32_t(h.len));
    return true;
  }
  const std::vector<std::string> f = splitFields(text, ',');
  if (f.size() != 3) return false;
  auto it = refTids.find(f[0]);
  if (it == refTids.end() || size_t(it->second) >= contigs.size()) return false;
  int64_t p;
  if (!parseInt(f[1], p) || p < INT32_MIN || p > INT32_MAX) return false;
  if (!parseCigar(f[2], t.cigar)) return false;
  t.contig = contigs[size_t(it->second)].name;
  t.pos = int32_t(p);
  return true;
}

// Counts the differences between r and h that both qualities support, with r's first base at hoff
// of h. A base without a quality counts as 0, so for a positive t it excuses the difference it
// takes part in.
int hqDiscrepancies(const Read& h, int hoff, const Read& r, const Cigar& cigar, int t) {
  const uint8_t* hb = h.getBases();
  const uint8_t* rb = r.getBases();
  const uint8_t* hq = h.getQuals();
  const uint8_t* rq = r.getQuals();
  auto hqAt = [&](int i) { return hq && i >= 0 && i < h.len ? int(hq[i]) : 0; };
  auto rqAt = [&](int i) { return rq && i >= 0 && i < r.len ? int(rq[i]) : 0; };
  int n = 0, hp = hoff, rp = 0;
  for (uint32_t w : cigar) {
    const uint32_t op = Cigar::opOf(w);
    const int len = int(Cigar::lenOf(w));
    const bool cq = Cigar::consumesRead(op), cr = Cigar::consumesRef(op);
    if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
      for (int k = 0; k < len; ++k) {
        const int a = hp + k, b = rp + k;
        if (a < h.len && b < r.len && hb[a] != rb[b] && hqAt(a) >= t && rqAt(b) >= t) ++n;
      }
    } else if (cq || cr) {
      // A gap has no pair of bases to compare, so it is judged by the bases on both sequences
      // where it starts and the ones after them. A 3-base deletion adds 3 when all of these reach
      // t, and 0 when one is below it.
      bool good = hqAt(hp) >= t && rqAt(rp) >= t;
      if (good && hp + 1 < h.len) good = hqAt(hp + 1) >= t;
      if (good && rp + 1 < r.len) good = rqAt(rp + 1) >= t;
      if (good) n += len;
    }
    if (cq) rp += len;
    if (cr) hp += len;
  }
  return n;
}

// Looks for the whole of r, clipped ends included, near the place in h where their two alignments
// say it belongs. The result is 0 for a fit and kNoMatch otherwise; off and cigar are set only
// with a 0, so callers must not read them after a miss.
int matchError(const Read& h, const Read& r, int& off, Cigar& cigar, int v) {
  if (r.pos < h.pos || r.end > h.end) return kNoMatch;
  ReadClip clip;
  if (!h.getClip(r.pos, r.end, &clip)) return kNoMatch;
  int lc = 0, rc = 0;
  r.getSoftClipLengths(lc, rc);
  const int soff = clip.soff, eoff = clip.eoff;
  // Where the read's first base should lie in the haplotype: the offset of its aligned start,
  // moved back by the leading clip. With soff 40 and a 10-base clip that is 30.
  const int d = soff - lc;
  // The clipped bases must fit in the haplotype too, or the read as a whole cannot be compared.
  if (d < 0 || h.len < eoff + rc) return kNoMatch;
  // The search may stray 15 bases to either side, clamped to the haplotype. For d = 30 and eoff +
  // rc = 180 in a haplotype of 300 bases the window is [15, 195). This allows for small shifts
  // between the two alignments without accepting a distant copy of the sequence.
  const int ws = d < 15 ? 0 : d - 15;
  const int we = eoff + rc >= h.len - 14 ? h.len : eoff + rc + 15;
  if (we <= ws) {
    fprintf(stderr,
            "ERROR: off_e_ext(%d) <= off_s_ext(%d) for hap_r %s %s:%d-%d and read %s %s:%d-%d clip loc(%u-%u) "
            "off(%d-%d)\n",
            we, ws, h.name, h.getContigName(), int(h.pos), int(h.end), r.name, r.getContigName(), int(r.pos),
            int(r.end), unsigned(clip.sloc), unsigned(clip.eloc), soff, eoff);
    throw RuntimeError(err_msg("off_e_ext(%d) <= off_s_ext(%d) for hap_r %s and read %s", we, ws, h.name, r.name));
  }
  const char* hb = reinterpret_cast<const char*>(h.getBases());
  const char* rb = reinterpret_cast<const char*>(r.getBases());
  const std::string_view win(hb + ws, size_t(we - ws));
  const std::string_view seq(rb, size_t(r.len));
  const size_t g = win.find(seq);
  // Diagnostics alone: the search over the full haplotype shows a copy outside the window, but has
  // no say in the result.
  if (v > 1) {
    const size_t any = std::string_view(hb, size_t(h.len)).find(seq);
    if (g != std::string_view::npos)
      fprintf(stderr, "Read %s seq %.*s match to hap_seq %.*s\n", r.name, r.len, rb, we - ws, hb + ws);
    else if (any != std::string_view::npos)
      fprintf(stderr, "ERROR: failed match hap_seq %.*s read_seq %.*s at %u (expect %d, off %d)\n", we - ws, hb + ws,
              r.len, rb, unsigned(any), d, d - int(any));
  }
  if (g != std::string_view::npos) {
    // find reports the leftmost hit, so in a repeat the first copy inside the window is taken. g
    // counts from the window's start, hence the added ws.
    off = ws + int(g);
    cigar.clear();
    cigar.append(BAM_CMATCH, uint32_t(r.len));
    return 0;
  }
  const uint8_t* hq = h.getQuals();
  // The slow alignment is tried only if the window holds a base of quality 5 or less, or has no
  // qualities at all. With good bases throughout, the failed exact search already shows a real
  // difference.
  bool lowQual = false;
  for (int i = ws; i < we && !lowQual; ++i) lowQual = !hq || hq[i] <= 5;
  if (!lowQual) return kNoMatch;
  Cigar c;
  SMITHWATERMAN::SWPairwiseAlignmentResult res(&c);
  SMITHWATERMAN::SWEngine::threadInstance()->align(res, hb + ws, we - ws, rb, r.len, swWeights(),
                                                    SMITHWATERMAN::CLIP_OVERHANGS);
  // The alignment must stay in the window and use every base of the read. A soft clip would hide
  // bases that do not fit, so it is refused below as well.
  if (res.offset < 0) return kNoMatch;
  if (res.offset + c.getReferenceLength() > we - ws || c.getReadLength() != r.len) return kNoMatch;
  for (uint32_t w : c)
    if (Cigar::opOf(w) == BAM_CSOFT_CLIP) return kNoMatch;
  // The threshold 6 goes with the limit of 5 above: what is forgiven is a difference where a
  // quality is 5 or less or missing, and one well-supported difference rejects the read.
  if (hqDiscrepancies(h, ws + res.offset, r, c, 6) != 0) return kNoMatch;
  off = ws + res.offset;
  cigar = c;
  return 0;
}

// Carries a read's place in a haplotype over to the reference, through the haplotype's own target
// alignment t. False means that nothing was covered or that the lengths do not agree; out may be
// partly filled then.
bool liftMatch(const HapTarget& t, const Read& r, int off, const Cigar& readToHap, AlignInfo& out) {
  const Read& h = *t.read;
  const bool hrev = (h.flag & 0x10) != 0;
  int a = off, b = off + readToHap.getReferenceLength();
  // The target CIGAR runs in the opposite direction to the stored bases of a reversed haplotype,
  // so the interval is mirrored. With L = 200, [30, 130) becomes [70, 170).
  if (hrev) {
    const int L = h.len;
    const int na = L - b, nb = L - a;
    a = na;
    b = nb;
  }
  Cigar taken;
  int qoff = 0, roff = 0, first = -1, last = 0;
  // Cuts the part of the target CIGAR that covers [a, b). For 100M2D100M and [50, 150) it takes
  // 50M from the first match, the 2D, and 50M from the second; first is 50 and last 152, a span of
  // 102 that equals the cut CIGAR's reference length.
  for (uint32_t w : t.cigar) {
    const uint32_t op = Cigar::opOf(w);
    const int len = int(Cigar::lenOf(w));
    const bool cq = Cigar::consumesRead(op), cr = Cigar::consumesRef(op);
    if (cq) {
      const int s = std::max(qoff, a), e = std::min(qoff + len, b);
      if (s < e) {
        const int rs = roff + (cr ? s - qoff : 0);
        if (first < 0) first = rs;
        taken.add(op, uint32_t(e - s));
        last = rs + (cr ? e - s : 0);
      }
    } else if (cr && qoff > a && qoff < b && first >= 0) {
      taken.add(op, uint32_t(len));
      last = roff + len;
    }
    if (cq) qoff += len;
    if (cr) roff += len;
  }
  if (first < 0) return false;
  Cigar placed;
  // A read that matches the haplotype in one run takes the cut CIGAR as it is. Otherwise its own
  // gaps have to be combined with those of the haplotype, in reversed order if the interval was
  // mirrored.
  if (readToHap.size() == 1) {
    placed = taken;
  } else {
    Cigar rth = readToHap;
    if (hrev) std::reverse(rth.begin(), rth.end());
    CigarUtils::projectCigar(rth, taken, 0, placed);
  }
  // The strands combine as an exclusive or: a reverse read on a reversed haplotype ends up
  // forward.
  out.rev = hrev != ((r.flag & 0x10) != 0);
  out.alignRange.contig = t.contig;
  out.alignRange.start = Locus(t.pos + first);
  out.alignRange.end = Locus(t.pos + last);
  out.cigar = placed;
  // matchError accepts a read with error 0 and no other, so a lifted placement starts with perfect
  // scores. Several lifted candidates therefore tie, and tieHash decides between them.
  out.nm = 0;
  out.qm = 0;
  // A last check that the CIGAR agrees with the range it is stored with and uses each base of the
  // read.
  return placed.getReferenceLength() == last - first && placed.getReadLength() == r.len;
}

}  // namespace stage3

using stage3::AlignInfo;
using stage3::RealignStat;

// ---------------------------------------------------------------- algorithm

HybridStage3::HybridStage3(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  commandLine = algoCommandLine(c.commandLine, argc, argv);
  // A help request ends here, before the checks below that demand an output name, a reference and
  // reads. init and done leave early in that mode too.
  if (printHelp(opts, usageText("-i input.bam [driver_options]", "[algo_options] output.bam"))) return;
  int ch, idx = 0;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0) {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    const std::string key = opts.getEntries()[size_t(idx)].name;
    const char* arg = optarg;
    int32_t ignored = 0;
    auto integer = [&](int32_t& field) {
      if (!hybridcut::parseInt32(arg, field)) {
        opts.reset();
        throw InvalidArgument(name + ": invalid value " + (arg ? arg : "") + " for " + key);
      }
    };
    // The last branch of this chain still checks the number given to an accepted but unused
    // option, so a typing error is reported. Options without an argument fall through and change
    // nothing.
    if (key == "unpaired_bin_num") integer(opt.unpaired_bin_num);
    else if (key == "max_nm") integer(opt.max_nm);
    else if (key == "max_qm") integer(opt.max_qm);
    else if (key == "region_ext" || key == "realign_ext_range") integer(opt.region_ext);
    else if (key == "debug") integer(opt.debug);
    else if (key == "dbg_bam") opt.dbg_bam = arg ? arg : "";
    else if (opts.getEntries()[size_t(idx)].argKind == 1) integer(ignored);
  }
  // optind is a global of the parser, so it is saved before the reset can change it.
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  output = argv[rest];
  // merge takes a hash modulo this count, so zero bins would divide by zero.
  if (opt.unpaired_bin_num < 1)
    throw InvalidArgument(name + ": invalid unpaired_bin_num " + std::to_string(opt.unpaired_bin_num));
  if (opt.region_ext < 0) throw InvalidArgument(name + ": invalid region_ext " + std::to_string(opt.region_ext));
  if (!c.reference) throw InvalidArgument(err_msg("%s: %s", name.c_str(), c.reads ? "Missing reference" : "Missing reference and bam input"));
  if (!c.reads) throw InvalidArgument(err_msg("%s: Missing bam input", name.c_str()));
  if (const ReadFileHeader* h = c.reads->getHeader()) {
    // Sized by the header's read groups and filled up to the shorter of the two lists; a group
    // that the table lacks keeps level 0, which isLongRead takes as short.
    long_read_level.assign(h->readGroups.size(), 0);
    const std::vector<int32_t> t = longReadGroupTable(*h);
    for (size_t i = 0; i < t.size() && i < long_read_level.size(); ++i) long_read_level[i] = t[i];
  }
  if (const char* dbg = getenv("dbgread")) {
    fprintf(stderr, "debug mode for read %s\n", dbg);
    // 0x23 sets the level to 3 and the scoring bit, so scoringDebug comes on. The engines stay
    // quiet unless the debug option also has bit 0x4.
    opt.debug |= 0x23;
  }
  // The two low bits are a level from 0 to 3 and the higher bits choose who uses it: 0x4 the
  // engines, 0x8 the bins, 0x20 the scoring, at level 3 only. A value of 15 gives engines and bins
  // level 3 and runs the bins one after another, which keeps their messages from mixing.
  const int low = opt.debug & 3;
  engineVerbosity = (opt.debug & 0x4) ? low : 0;
  scoringDebug = (opt.debug & 0x20) && low == 3;
  binDebug = (opt.debug & 0x8) ? low : 0;
  sequentialBins = (opt.debug & 0x8) && low == 3;
  if (!opt.dbg_bam.empty()) {
    BamHeaderSpec spec;
    spec.header = c.reads->getHeader();
    addProgramLine(spec, "pelmorix-" + name, commandLine, "");
    dbgWriter = std::make_unique<HapBamWriter>(c.reads->getHeader(), spec, std::map<std::string, std::string>());
  }
}

// The bin writers go before their files are removed, and the writers before the header that was
// passed to their open calls. After a help run the header is null and there is nothing to free.
HybridStage3::~HybridStage3() {
  binWriters.clear();
  cleanTemporaries();
  mainWriter.reset();
  dbgWriter.reset();
  if (header) {
    bam_header_free(header);
    free(header);
  }
}

// Covers a run that failed midway. Removing a file that is already gone does no harm, since the
// result of unlink is ignored.
void HybridStage3::cleanTemporaries() {
  for (const std::string& p : binPaths)
    if (!p.empty()) unlink(p.c_str());
  for (const std::string& p : binOutputs)
    if (!p.empty()) unlink(p.c_str());
}

// A read with no group, or with a group outside the table, counts as short and is then matched
// against haplotypes instead of helping to build them.
bool HybridStage3::isLongRead(const Read& r) const {
  const int g = r.rg ? r.rg->index : -1;
  return g >= 0 && size_t(g) < long_read_level.size() && long_read_level[size_t(g)] >= 1;
}

// Finds the group for a record read back from a bin file. A missing tag, a tag that is not text
// and an unknown name all give null.
const ReadGroup* HybridStage3::recordGroup(const bam1_t* b) const {
  const ReadFileHeader* h = ctx->reads ? ctx->reads->getHeader() : nullptr;
  if (!h) return nullptr;
  const uint8_t* p = bam1_aux_find(b, "RG");
  if (p && *p == 'Z') {
    auto it = h->readGroupIndex.find(bam1_aux_string(p));
    if (it != h->readGroupIndex.end() && size_t(it->second) < h->readGroups.size())
      return &h->readGroups[size_t(it->second)];
  }
  return nullptr;
}

// These files carry the header of the final output, so records can be copied there without
// changing their contig numbers.
std::unique_ptr<ReadWriter> HybridStage3::openIntermediate(const std::string& path) const {
  auto w = std::make_unique<BamWriter>(path, WriterOptions());
  w->inPlace = true;
  w->open(path.c_str(), header, 1, 0);
  return w;
}

// The order matters: the header is built from the contig list, and each writer opened below needs
// the header.
void HybridStage3::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  ctx->reference->getContigs(contigs, ref_tids);
  BamHeaderSpec spec;
  spec.header = ctx->reads->getHeader();
  // Reads may be moved and are written in the order they are decided, so the input's sort order no
  // longer holds.
  spec.hd = "@HD\tVN:1.5\tSO:unsorted";
  spec.contigs = contigs;
  addProgramLine(spec, "pelmorix-" + name, commandLine, "");
  header = makeBamHeader(spec);
  const size_t n = output.size();
  format = n >= 5 && output.compare(n - 5, 5, ".cram") == 0 ? "cram" : "bam";
  mainWriter.reset(makeReadWriter(output, ctx->reference, WriterOptions(), format.c_str()));
  // Records come in processing order: no index.
  mainWriter->open(output.c_str(), header, 1, 0);
  if (ctx->pool) mainWriter->setAsync(ctx->pool);
  if (dbgWriter) {
    try {
      dbgWriter->open(opt.dbg_bam.c_str());
    } catch (const RuntimeError& e) {
      throw RuntimeError(name + ": Cannot open file " + opt.dbg_bam + ", " + e.what());
    }
  }
  // Keeps the file name without its directories. With no slash in the path, find_last_of returns
  // npos and adding 1 wraps to 0, so the whole name is used.
  const std::string base = output.substr(output.find_last_of('/') + 1);
  binPaths.resize(size_t(opt.unpaired_bin_num));
  binWriters.resize(binPaths.size());
  for (size_t i = 0; i < binPaths.size(); ++i) {
    binPaths[i] = Algo::tempfile(ctx->tempDir, "unpaired_" + std::to_string(i) + "_" + base + ".bam", 4);
    binWriters[i] = openIntermediate(binPaths[i]);
    if (ctx->pool) binWriters[i]->setAsync(ctx->pool);
  }
}

Algo::Engine* HybridStage3::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// merge clears each path once its file is used up, so after a normal merge nothing is left to
// delete here.
HybridStage3::Result::~Result() {
  // A result never merged (a failed run): its parts go with it.
  for (const std::string* p : {&mainPart, &unpairedPart, &dbgPart})
    if (!p->empty()) unlink(p->c_str());
}

// Appends all records of a part file to a writer and then deletes the file. A negative code from
// the reader is an error and not the end of the file; in that case the file is kept for the
// caller's cleanup.
void HybridStage3::copyRecords(const std::string& path, ReadWriter& to, const std::string& toPath) {
  std::unique_ptr<BAMHandle> in(openReadFile(path.c_str(), ctx->reference, false));
  if (!in || in->readHeader() < 0)
    throw RuntimeError(name + ": Failed to read file " + path + ", " + (in ? in->errorText() : strerror(errno)));
  RecordOwner rec;
  int rc;
  while ((rc = in->bam_read1(rec.b)) > 0)
    if (to.write(rec.b) < 0) throw RuntimeError(err_msg("Failed to write to %s: %s\n", toPath.c_str(), to.errorText()));
  if (rc < 0) throw RuntimeError(name + ": Failed to read file " + path + ", " + in->errorText());
  in->close();
  unlink(path.c_str());
}

void HybridStage3::merge(const Shard& shard, Algo::Result* result) {
  // merge owns the result from here on, so a throw below still runs its destructor and removes the
  // part files not yet used.
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  if (!r) return;
  for (size_t i = 0; i < r->counters.size() && i < size_t(RealignStat::kCount); ++i) stat.v[i] += r->counters[i];
  droppedMates += r->droppedMates;
  if (!r->mainPart.empty()) {
    copyRecords(r->mainPart, *mainWriter, output);
    r->mainPart.clear();
  }
  if (!r->unpairedPart.empty()) {
    std::unique_ptr<BAMHandle> in(openReadFile(r->unpairedPart.c_str(), ctx->reference, false));
    if (!in || in->readHeader() < 0)
      throw RuntimeError(name + ": Failed to read file " + r->unpairedPart + ", " +
                         (in ? in->errorText() : strerror(errno)));
    RecordOwner rec;
    int rc;
    while ((rc = in->bam_read1(rec.b)) > 0) {
      uint64_t h = 0;
      // The bin depends on the read name alone, so two mates that come from different shards meet
      // in the same bin; pairing in done relies on this. The name "ab" hashes to 97 * 131 + 98 =
      // 12805, which is bin 5 of 10. Long names wrap around in unsigned arithmetic, the same way
      // for both mates.
      for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bam1_qname(rec.b)); *p; ++p) h = h * 131 + *p;
      const size_t bin = size_t(h % uint64_t(opt.unpaired_bin_num));
      if (binWriters[bin]->write(rec.b) < 0)
        throw RuntimeError(err_msg("Failed to write to %s: %s\n", binPaths[bin].c_str(), binWriters[bin]->errorText()));
    }
    if (rc < 0) throw RuntimeError(name + ": Failed to read file " + r->unpairedPart + ", " + in->errorText());
    in->close();
    unlink(r->unpairedPart.c_str());
    r->unpairedPart.clear();
  }
  if (dbgWriter && !r->dbgPart.empty()) {
    dbgWriter->merge(r->dbgPart.c_str(), int(std::min<uint64_t>(shard.end, INT32_MAX)));
    r->dbgPart.clear();
  }
}

// Runs after all shards are merged, as only then can a bin hold both mates of a pair that lies in
// two shards.
void HybridStage3::done() {
  if (ctx->mode == Help) return;
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("\"HybridStage3::done\"");
  ResourceProfiler::Timer timer(counter);
  for (size_t i = 0; i < binWriters.size(); ++i) {
    // The bins must be written out and closed before the same paths are opened for reading below.
    if (binWriters[i]->done() < 0)
      throw RuntimeError(err_msg("Failed to write to %s: %s\n", binPaths[i].c_str(), binWriters[i]->errorText()));
    binWriters[i].reset();
  }
  fprintf(stderr, "After merge all, in %d files, peakmem=%d\n", int(binPaths.size()), mib());
  fprintf(stderr, "%s", stat.line().c_str());
  const size_t n = binPaths.size();
  std::vector<RealignStat> binStats(n);
  thread_coop* pool = ctx->pool;
  // With a pool each bin writes to a file of its own, since tasks sharing the main writer would
  // mix their records. The files are then appended by bin number, so the record order does not
  // depend on which task ends first.
  if (pool && !sequentialBins) {
    const std::string base = output.substr(output.find_last_of('/') + 1);
    std::vector<std::unique_ptr<ReadWriter>> outs(n);
    // Kept in a member so that the destructor can remove these files if a later step throws.
    binOutputs.assign(n, std::string());
    for (size_t i = 0; i < n; ++i) {
      binOutputs[i] = Algo::tempfile(ctx->tempDir, base + "_" + std::to_string(i) + ".bam", 4);
      outs[i] = openIntermediate(binOutputs[i]);
      outs[i]->setAsync(pool);
    }
    std::vector<std::future<void>> futures;
    futures.reserve(n);
    for (size_t i = 0; i < n; ++i)
      futures.push_back(pool->submit(
          [this, i, &outs, &binStats]() { realign_unpaired_chunk(binPaths[i], *outs[i], binStats[i], binDebug); }));
    // The tasks hold references to outs and binStats, so all of them must end before these locals
    // are read or destroyed.
    wait_each(pool, futures);
    for (size_t i = 0; i < n; ++i) {
      if (outs[i]->done() < 0)
        throw RuntimeError(err_msg("Failed to write to %s: %s\n", binOutputs[i].c_str(), outs[i]->errorText()));
      outs[i].reset();
    }
    for (size_t i = 0; i < n; ++i) {
      copyRecords(binOutputs[i], *mainWriter, output);
      binOutputs[i].clear();
    }
  } else {
    for (size_t i = 0; i < n; ++i) realign_unpaired_chunk(binPaths[i], *mainWriter, binStats[i], binDebug);
  }
  // The bins' pairing replaces the engines' count of reads sent to them; the
  // mates dropped at shard ends are added back so every read is accounted.
  stat.v[RealignStat::kUnpaired] = droppedMates;
  for (size_t i = 0; i < n; ++i) {
    stat.add(binStats[i]);
    unlink(binPaths[i].c_str());
  }
  if (mainWriter->done() < 0)
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", output.c_str(), mainWriter->errorText()));
  mainWriter.reset();
  if (dbgWriter && dbgWriter->close() != 0) throw RuntimeError(name + ": Failed to write file " + opt.dbg_bam);
  fprintf(stderr, "Final result %s", stat.line().c_str());
}

// ---------------------------------------------------------------- best placement

bool HybridStage3::getBestRefAlign(const HybridStage3& algo, const std::vector<AlignInfo>& cands, AlignInfo& out,
                                   int& qual) {
  // Picks the placement of a single read with the lowest qm and derives a mapping quality from the
  // lead over the runner-up. False means that no candidate is good enough and leaves out unset.
  const bool dbg = algo.scoringDebug;
  bool have = false, haveSecond = false;
  int best = 0, second = 0;
  std::vector<const AlignInfo*> ties;
  for (const AlignInfo& c : cands) {
    const int d = c.qm;
    if (dbg) fprintf(stderr, " (%s,%d)", c.toString().c_str(), d);
    // Until one candidate is accepted the limit is max_qm; after that it is the best so far. With
    // qm values 5, 3, 9 the 5 becomes the runner-up of the 3, and the 9 is skipped.
    const int bound = have ? best : algo.opt.max_qm;
    if (d > bound) continue;
    if (!have || d < best) {
      // A new best drops the former ties, and the value it beats becomes the runner-up.
      ties.assign(1, &c);
      haveSecond = have;
      second = best;
      best = d;
      have = true;
      // An equal score at another place makes the choice ambiguous: setting second to best brings
      // the quality down to 0.
      if (dbg) fprintf(stderr, "*");
    } else if (d == best && !c.samePlace(*ties[0])) {
      ties.push_back(&c);
      haveSecond = true;
      second = best;
      if (dbg) fprintf(stderr, "#");
    }
  }
  if (dbg) fprintf(stderr, "\n");
  if (ties.empty()) {
    if (dbg) fprintf(stderr, "No bestAlign found\n");
    return false;
  }
  qual = 0;
  if (ties[0]->nm > algo.opt.max_nm) {
    if (dbg) fprintf(stderr, "bestAlign has bad quality\n");
    return false;
  }
  const AlignInfo* chosen = ties[0];
  // Of equal candidates the one whose text has the smallest hash wins, which spreads reads over
  // the places without favouring the first contig.
  if (ties.size() > 1) {
    size_t h = stage3::tieHash(chosen->toString());
    for (size_t i = 1; i < ties.size(); ++i) {
      const size_t x = stage3::tieHash(ties[i]->toString());
      if (x < h) {
        h = x;
        chosen = ties[i];
      }
    }
  }
  // A best of 0 with a runner-up of 25 gives 25, a tie gives 0, and a lone candidate gets a fixed
  // 40.
  qual = haveSecond ? std::clamp(second - best, 0, 60) : 40;
  out = *chosen;
  if (dbg) fprintf(stderr, "bestAlign (%s,%d)\n", out.toString().c_str(), qual);
  return true;
}

// The same choice for two mates at once: O is the lowest cost of a pair, N the next one, and a
// cost is both qm values plus the span penalty. A pair qualifies only on one contig and on
// opposite strands.
bool HybridStage3::getBestRefAlign(const HybridStage3& algo, const std::vector<AlignInfo>& c0,
                                   const std::vector<AlignInfo>& c1, AlignInfo& out0, AlignInfo& out1, int& qual) {
  const bool dbg = algo.scoringDebug;
  bool have = false, haveN = false;
  int O = 0, N = 0;
  int m = algo.opt.max_qm;
  std::vector<std::pair<const AlignInfo*, const AlignInfo*>> ties;
  for (const AlignInfo& r : c0) {
    if (r.qm <= m) {
      for (const AlignInfo& s : c1) {
        if (r.noCoor() != s.noCoor()) continue;
        if (strcmp(r.noCoor() ? stage3::kNoCoor : r.alignRange.contig,
                   s.noCoor() ? stage3::kNoCoor : s.alignRange.contig) != 0)
          continue;
        if (r.rev == s.rev) continue;
        // Strict, and tested before the penalty is added: the penalty cannot be negative, so a
        // pair already at the limit could not come out below it.
        if (!(s.qm < m - r.qm)) continue;
        // Measured from the start of the forward read to the end of the reverse one. A forward
        // read at [1000, 1150) and a reverse one at [1300, 1450) span 450, which costs nothing.
        const int64_t l = r.rev ? int64_t(r.alignRange.end) - int64_t(s.alignRange.start)
                                : int64_t(s.alignRange.end) - int64_t(r.alignRange.start);
        const int e = r.qm + s.qm + stage3::spanPenalty(l);
        if (dbg) fprintf(stderr, " (%s,%s,%d)", r.toString().c_str(), s.toString().c_str(), e);
        // Three cases: a cheaper pair pushes the old best down to second, an equal pair at another
        // place joins the ties, and a dearer one can only lower N.
        if (!have || e < O) {
          ties.assign(1, {&r, &s});
          haveN = have;
          N = O;
          O = e;
          have = true;
          if (dbg) fprintf(stderr, "*");
        } else if (e == O) {
          if (!r.samePlace(*ties[0].first) || !s.samePlace(*ties[0].second)) {
            ties.emplace_back(&r, &s);
            haveN = true;
            N = O;
            if (dbg) fprintf(stderr, "#");
          }
        } else if (!haveN || e < N) {
          N = e;
          haveN = true;
        }
      }
    }
    // After a round the limit drops to 40 above the best pair, or to the second best if that is
    // lower. For O = 10 and N = 35 it becomes 35, so costlier pairs are not scored. If no second
    // pair is found, the quality is the default of 40.
    m = have ? O + 40 : algo.opt.max_qm;
    if (haveN && N < m) m = N;
  }
  if (dbg) fprintf(stderr, "\n");
  if (ties.empty()) {
    if (dbg) fprintf(stderr, "No bestAlign found\n");
    return false;
  }
  qual = 0;
  // The limit for one read applies here to the sum over both mates, and the first tie stands for
  // the rest.
  if (ties[0].first->nm + ties[0].second->nm > algo.opt.max_nm) {
    if (dbg) fprintf(stderr, "bestAlign has bad quality\n");
    return false;
  }
  size_t pick = 0;
  if (ties.size() > 1) {
    size_t h = stage3::tieHash(ties[0].first->toString() + ties[0].second->toString());
    for (size_t i = 1; i < ties.size(); ++i) {
      const size_t x = stage3::tieHash(ties[i].first->toString() + ties[i].second->toString());
      if (x < h) {
        h = x;
        pick = i;
      }
    }
  }
  qual = haveN ? std::clamp(N - O, 0, 60) : 40;
  out0 = *ties[pick].first;
  out1 = *ties[pick].second;
  if (dbg) fprintf(stderr, "bestAlign (%s,%s,%d)\n", out0.toString().c_str(), out1.toString().c_str(), qual);
  return true;
}

// ---------------------------------------------------------------- moving reads

namespace {

// A null contig, as for a read without a valid one, counts as a different place. The CIGAR is
// compared too, so a read that keeps its range but changes its gaps is treated as moved.
bool samePlacement(const ClonedRead& r, const AlignInfo& p, const char* contig) {
  return contig && strcmp(contig, p.alignRange.contig) == 0 && r.pos == p.alignRange.start &&
         r.end == p.alignRange.end && r.cigar_.toString() == p.cigar.toString();
}

}  // namespace

// Takes the read over and returns it rewritten to p, or null when p has no coordinates, which
// decideSingle counts as unmapped.
std::unique_ptr<ClonedRead> HybridStage3::adjustClonedRead(const HybridStage3& algo, std::unique_ptr<ClonedRead> r,
                                                           const AlignInfo& p, int qual) {
  if (p.noCoor()) return nullptr;
  // The stored bases follow the strand of the alignment, so a change of strand turns them round
  // before the new CIGAR is set.
  if (p.rev != ((r->flag & 0x10) != 0)) r->reverseComplement();
  if (!algo.ref_tids.count(p.alignRange.contig))
    throw RuntimeError(err_msg("%s: placement %s of read %s names no reference contig", algo.name.c_str(),
                               p.toString().c_str(), r->name));
  // Must be worked out before setAlignment overwrites the old place.
  const bool moved = !samePlacement(*r, p, algo.contigName(r->tid));
  r->setAlignment(algo.ref_tids.at(p.alignRange.contig), p.alignRange.start, p.alignRange.end, p.cigar);
  r->setReverse(p.rev);
  r->mapq = uint8_t(std::clamp(qual, 0, 255));
  r->write_orig = moved;
  return r;
}

// Rewrites two mates together so that each one's mate fields match the other's new place. If
// either placement has no coordinates both reads are reset, which decidePair detects by testing
// r0.
void HybridStage3::adjustClonedRead(const HybridStage3& algo, std::unique_ptr<ClonedRead>& r0,
                                    std::unique_ptr<ClonedRead>& r1, const AlignInfo& align0, const AlignInfo& align1,
                                    int qual) {
  if (align0.noCoor() || align1.noCoor()) {
    r0.reset();
    r1.reset();
    return;
  }
  if (align0.rev != ((r0->flag & 0x10) != 0)) r0->reverseComplement();
  if (align1.rev != ((r1->flag & 0x10) != 0)) r1->reverseComplement();
  for (const AlignInfo* a : {&align0, &align1})
    if (!algo.ref_tids.count(a->alignRange.contig))
      throw RuntimeError(err_msg("%s: placement %s of read %s names no reference contig", algo.name.c_str(),
                                 a->toString().c_str(), r0->name));
  // If one mate moves, both are marked, because the mate fields of the other change with it.
  const bool moved = !samePlacement(*r0, align0, algo.contigName(r0->tid)) ||
                     !samePlacement(*r1, align1, algo.contigName(r1->tid));
  const int t0 = algo.ref_tids.at(align0.alignRange.contig), t1 = algo.ref_tids.at(align1.alignRange.contig);
  r0->setAlignment(t0, align0.alignRange.start, align0.alignRange.end, align0.cigar, t1, int(align1.alignRange.start));
  r1->setAlignment(t1, align1.alignRange.start, align1.alignRange.end, align1.cigar, t0, int(align0.alignRange.start));
  r0->setReverse(align0.rev);
  r1->setReverse(align1.rev);
  r0->setMateReverse(align1.rev);
  r1->setMateReverse(align0.rev);
  r0->mapq = r1->mapq = uint8_t(std::clamp(qual, 0, 255));
  r0->write_orig = r1->write_orig = moved;
  // The template length runs between the outer ends, and a reverse read's is its last base. For a
  // forward start of 1000 and a reverse end of 1450, p0 is 1000 and p1 is 1449, so E is 450 and
  // the mate gets -450. With the reads swapped E is 1000 - 1449 - 1 = -450. Both share a contig,
  // since getBestRefAlign pairs no others.
  const int64_t p0 = align0.rev ? int64_t(align0.alignRange.end) - 1 : int64_t(align0.alignRange.start);
  const int64_t p1 = align1.rev ? int64_t(align1.alignRange.end) - 1 : int64_t(align1.alignRange.start);
  const int64_t E = p1 >= p0 ? p1 - p0 + 1 : p1 - p0 - 1;
  r0->isize = int32_t(E);
  r1->isize = int32_t(-E);
}

// Fills the caller's scratch record and drops the candidate tag, which serves only between the
// engines and the bins. For a moved read NM and MD go as well, since they describe the old
// alignment.
void HybridStage3::writeRead(ReadWriter& w, Read& r, bool moved, bam1_t* rec) {
  r.toBam(rec);
  removeTag(rec, stage3::kCandidateTag);
  if (moved) {
    removeTag(rec, "NM");
    removeTag(rec, "MD");
  }
  if (w.write(rec) < 0) throw RuntimeError(err_msg("Failed to write to %s: %s\n", w.path.c_str(), w.errorText()));
}

void HybridStage3::writePair(ReadWriter& w, ClonedRead& r0, ClonedRead& r1, bam1_t* rec) {
  const bool moved = r0.write_orig || r1.write_orig;
  for (ClonedRead* r : {&r0, &r1}) {
    r->toBam(rec);
    removeTag(rec, stage3::kCandidateTag);
    // MC holds the mate's CIGAR, so it goes out of date in both records as soon as one of the two
    // moves.
    if (moved)
      for (const char* t : {"NM", "MD", "MC"}) removeTag(rec, t);
    if (w.write(rec) < 0) throw RuntimeError(err_msg("Failed to write to %s: %s\n", w.path.c_str(), w.errorText()));
  }
}

// Settles a pair, with a the first read of the template and b the second. Two reads that both fit
// where they are stay; otherwise the best joint placement wins; failing that, a match to a
// haplotype without coordinates drops both; and if nothing applies they are written as they were.
// The counters go up by two because both mates share one fate.
void HybridStage3::decidePair(PendingMate& a, PendingMate& b, ReadWriter& w, RealignStat& st, int v,
                              bam1_t* rec) const {
  std::unique_ptr<ClonedRead>& r0 = a.read;
  std::unique_ptr<ClonedRead>& r1 = b.read;
  if (a.matchOrg && b.matchOrg) {
    if (v) fprintf(stderr, "Both reads matchOrg, keep org\n");
  } else {
    AlignInfo p0, p1;
    int qual = 0;
    // A mate that fits its own place can still be moved here, when the other mate does not fit and
    // a joint placement exists.
    if (getBestRefAlign(*this, a.best_alignOnRef, b.best_alignOnRef, p0, p1, qual)) {
      adjustClonedRead(*this, r0, r1, p0, p1, qual);
      if (!r0) {
        st.v[RealignStat::kUnmap] += 2;
        return;
      }
    } else if (a.matchUnmap || b.matchUnmap) {
      if (v) fprintf(stderr, "Unmap read : %s %s\n", r0->describe(2).c_str(), r1->describe(2).c_str());
      st.v[RealignStat::kUnmap] += 2;
      r0.reset();
      r1.reset();
      return;
    }
  }
  writePair(w, *r0, *r1, rec);
  st.v[RealignStat::kWriteout] += 2;
  if (r0->write_orig) {
    st.v[RealignStat::kMove] += 2;
    if (v) fprintf(stderr, "Move read : %s %s \n", r0->describe(9).c_str(), r1->describe(9).c_str());
  }
}

// ---------------------------------------------------------------- bins

void HybridStage3::realign_unpaired_chunk(const std::string& bin, ReadWriter& w, RealignStat& st, int dl) const {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("\"realign_unpaired_chunk\"");
  static ResourceProfiler::Counter* loadCounter = ResourceProfiler::counter("\"realign_unpaired_chunk::loadreads\"");
  ResourceProfiler::Timer timer(counter);
  if (dl > 1) fprintf(stderr, "realign_unpaired_chunk %s start peakmem=%d\n", bin.c_str(), mib());
  // Holds each read until its mate turns up, so memory grows with the number of reads waiting in
  // one bin; a higher unpaired_bin_num makes the bins smaller.
  std::map<std::string, PendingMate> pending;
  {
    ResourceProfiler::Timer loadTimer(loadCounter);
    std::unique_ptr<BAMHandle> in(openReadFile(bin.c_str(), ctx->reference, false));
    if (!in || in->readHeader() < 0)
      throw RuntimeError(name + ": Failed to read file " + bin + ", " + (in ? in->errorText() : strerror(errno)));
    // Two records are needed: rec backs the read being looked at, while out is filled by
    // decidePair as it writes a pair.
    RecordOwner rec, out;
    int rc;
    while ((rc = in->bam_read1(rec.b)) > 0) {
      BAMRead read(rec.b, recordGroup(rec.b), 0);
      PendingMate m;
      const uint8_t* yc = bam1_aux_find(rec.b, stage3::kCandidateTag);
      if (yc && *yc == 'Z') {
        const std::string text = bam1_aux_string(yc);
        if (!stage3::parseSA(text, m.best_alignOnRef, ref_tids, contigs))
          throw RuntimeError(err_msg("%s: invalid candidate list %s for read %s", name.c_str(), text.c_str(), read.name));
      }
      const char* own = contigName(read.tid);
      // Turns the tag that sendUnpaired wrote back into its two flags and the real candidates. An
      // entry without coordinates sets matchUnmap, and one on the read's contig within 100 bases
      // of its position sets matchOrg. For a read at 5000, a start of 5080 counts as its own place
      // and 5101 stays a candidate.
      std::vector<AlignInfo> rest;
      for (AlignInfo& a : m.best_alignOnRef) {
        if (a.noCoor()) {
          m.matchUnmap = true;
        } else if (own && strcmp(own, a.alignRange.contig) == 0 &&
                   std::abs(int64_t(a.alignRange.start) - int64_t(read.pos)) <= 100) {
          m.matchOrg = true;
        } else {
          rest.push_back(std::move(a));
        }
      }
      m.best_alignOnRef = std::move(rest);
      auto it = pending.find(read.name);
      if (it == pending.end()) {
        // The clone is needed because the next bam_read1 overwrites rec.
        m.read = std::make_unique<ClonedRead>(&read);
        pending.emplace(read.name, std::move(m));
        continue;
      }
      PendingMate stored = std::move(it->second);
      pending.erase(it);
      st.v[RealignStat::kPaired] += 2;
      m.read = std::make_unique<ClonedRead>(&read);
      // Flag 0x80 marks the second read of a template. The mates can arrive in either order, and
      // decidePair expects the first one first.
      const bool second = (read.flag & 0x80) != 0;
      PendingMate& first = second ? stored : m;
      PendingMate& other = second ? m : stored;
      if (dl) fprintf(stderr, "Pair found for %s: \n", first.read->name);
      decidePair(first, other, w, st, dl, out.b);
    }
    if (rc < 0) throw RuntimeError(name + ": Failed to read file " + bin + ", " + in->errorText());
    in->close();
  }
  unlink(bin.c_str());
  // Reads whose mate did not turn up in the bin are counted here and not written to w.
  st.v[RealignStat::kUnpaired] += pending.size();
  if (dl > 1) fprintf(stderr, "realign_unpaired_chunk done peakmem=%d\n", mib());
}

// ---------------------------------------------------------------- engine

HybridStage3::Engine::Engine(const AlgoContext& c, HybridStage3* a) : Algo::Engine(c, a), stage(a) {
  v = a->engineVerbosity;
  rec = bam1_init();
  if (a->dbgWriter) dbgPart = std::make_unique<HapBamWriter>(*a->dbgWriter);
}

// Writers are closed before their files are removed. done empties the paths it hands over, so what
// is deleted here belongs to a shard that did not finish.
HybridStage3::Engine::~Engine() {
  mainPart.reset();
  unpairedPart.reset();
  dbgPart.reset();
  for (const std::string* p : {&mainPath, &unpairedPath, &dbgPath})
    if (!p->empty()) unlink(p->c_str());
  bam1_free(rec);
}

void HybridStage3::Engine::init() {
  Algo::Engine::init();
  const Shard& shard = ctx->shard;
  auto it = stage->ref_tids.find(shard.contig ? shard.contig : "");
  tid = it == stage->ref_tids.end() ? -1 : it->second;
  // Without contig data the length is set so that it does not shorten the margin behind the shard.
  const Locus len = ctx->contig ? ctx->contig->length : shard.end + Locus(stage->opt.region_ext);
  shardStart = shard.start;
  shardEnd = shard.end;
  ownsPastEnd = endsContig(*ctx, shard.end);
  // Computed in 64 bits so that a shard near the contig's start gives a negative number, which is
  // cut to 0, and not a wrapped one. A start of 300 with a margin of 1000 begins at 0.
  extStart = Locus(std::max<int64_t>(0, int64_t(shard.start) - stage->opt.region_ext));
  extEnd = Locus(std::min<int64_t>(int64_t(shard.end) + stage->opt.region_ext, int64_t(len)));
  // Keeps the range from ending before the shard does when the contig is shorter than the shard's
  // end.
  extEnd = std::max(extEnd, shardEnd);
  regionStart = extStart;
  regionEnd = extEnd;
  st = RealignStat();
  pendingMates.clear();
  const std::string base = stage->output.substr(stage->output.find_last_of('/') + 1);
  // An engine can be set up for one shard after another, so a file left from an unfinished one is
  // removed before its path is overwritten.
  for (std::string* p : {&mainPath, &unpairedPath})
    if (!p->empty()) unlink(p->c_str());
  mainPath = tempfile(base + ".bam", 4);
  unpairedPath = tempfile("unpaired_" + base + ".bam", 4);
  mainPart = stage->openIntermediate(mainPath);
  unpairedPart = stage->openIntermediate(unpairedPath);
  if (ctx->pool) {
    mainPart->setAsync(ctx->pool);
    unpairedPart->setAsync(ctx->pool);
  }
  if (dbgPart) {
    if (!dbgPath.empty()) unlink(dbgPath.c_str());
    dbgPath = tempfile(stage->opt.dbg_bam.substr(stage->opt.dbg_bam.find_last_of('/') + 1) + ".bam", 4);
    dbgPart->open(dbgPath.c_str());
  }
}

// Handles one step of the shard. The first step also runs the margin in front of it and the last
// one the margin behind, which works only if the steps begin at shardStart and end at shardEnd.
void HybridStage3::Engine::exec(Locus start, Locus end) {
  if (start == shardStart && extStart < start) execLoci(extStart, start);
  execLoci(start, end);
  if (end == shardEnd && extEnd > end) execLoci(end, extEnd);
  // The records placed at or past the contig's end lie in no step: the
  // shard that ends the contig takes them last (there is no reference there).
  if (end == shardEnd && ownsPastEnd) {
    const Locus len = std::max(extEnd, end);
    reads.clear();
    fetchPastContigEnd(*ctx, len, kReadMask, reads);
    bool any = false;
    // The fetch may also return reads that start before len, and those were handled in their own
    // step, so the extra pass runs only if one really starts there.
    for (const Read* r : reads) any = any || r->pos >= len;
    if (any) execLoci(len, kPastContigEnd);
  }
  regionStart = end;
}

// Sorts the reads of a range into three kinds: records with a ZT tag are haplotype pieces with a
// known target, long reads build the local haplotypes, and the rest are the short reads to be
// placed. Each short read is compared with the local haplotypes, which stand for its present
// place, and with the pieces, which stand for other places.
void HybridStage3::Engine::execLoci(Locus start, Locus end) {
  if (end <= start) return;
  const HybridStage3& a = *stage;
  const char* contig = ctx->shard.contig;
  if (v > 1) fprintf(stderr, "step %d-%d\n", int(start), int(end));
  reads.clear();
  ctx->reads->fetch(start, end, kReadMask, reads);
  std::vector<stage3::HapTarget> targets;
  std::list<Read*> longReads;
  std::vector<const Read*> shortReads;
  for (Read* r : reads) {
    const char* zt = tagText(r, "ZT");
    if (zt) {
      if (v > 1) fprintf(stderr, "ZT : %s\n", zt);
      stage3::HapTarget t;
      if (!stage3::parseZT(zt, *r, a.ref_tids, a.contigs, t)) {
        fprintf(stderr, "ERROR: failed to parse ZT %s for Read %s %s:%d-%d\n", zt, r->name, r->getContigName(),
                int(r->pos), int(r->end));
        // A piece whose tag cannot be read is left out, and the step goes on with the others.
        continue;
      }
      if (v > 1) {
        if (t.contig == stage3::kNoCoor)
          fprintf(stderr, "Unmap hap_read %s:%d-%d %.*s\n", r->getContigName(), int(r->pos), int(r->end), r->len,
                  reinterpret_cast<const char*>(r->getBases()));
        else
          fprintf(stderr, "Target hap_read %s:%d-%d target %s,%d,%s %.*s\n", r->getContigName(), int(r->pos),
                  int(r->end), t.contig, t.pos, t.cigar.toString().c_str(), r->len,
                  reinterpret_cast<const char*>(r->getBases()));
      }
      targets.push_back(std::move(t));
    } else if (a.isLongRead(*r)) {
      longReads.push_back(r);
    } else {
      shortReads.push_back(r);
    }
  }
  // Local haplotypes over the span of the haplotype records.
  int64_t lo = end, hi = start;
  // lo and hi start crossed over, so without any piece lo stays at or above hi and no local
  // haplotypes are built. Soft clips widen the span, since the clipped bases of a piece take part
  // in the matching too.
  for (const stage3::HapTarget& t : targets) {
    int lead = 0, trail = 0;
    t.read->getSoftClipLengths(lead, trail);
    lo = std::min<int64_t>(lo, int64_t(t.read->pos) - lead);
    hi = std::max<int64_t>(hi, int64_t(t.read->end) + trail);
  }
  lo = std::max<int64_t>(lo, 0);
  std::vector<std::pair<std::string, Cigar>> hapSeqs;
  std::vector<std::unique_ptr<SeqRead>> localHaps;
  Interval window;
  if (lo < hi) {
    std::vector<unsigned char> bases(size_t(hi - lo));
    window.contig = contig;
    window.start = Locus(lo);
    window.end = Locus(hi);
    const int got = ctx->reference->getSequence(contig, window.start, window.end, reinterpret_cast<char*>(bases.data()));
    if (got < 1) return;
    // Near the contig's end the reference gives fewer bases than asked for; the window is cut so
    // that its length and its bases still agree.
    if (size_t(got) < bases.size()) {
      fprintf(stderr, "WARN: fromRange %s out of ref %d\n", window.toString().c_str(), got + int(start));
      bases.resize(size_t(got));
      window.end = window.start + Locus(got);
    }
    // Built with default parameters; the options of this stage do not reach it.
    HapUtil::calc_hap_seqs(window, bases, longReads, hapSeqs, HapUtil::Param());
    const ReadFileHeader* h = ctx->reads->getHeader();
    const ReadGroup* rg = h && !h->readGroups.empty() ? &h->readGroups[0] : nullptr;
    for (size_t i = 0; i < hapSeqs.size(); ++i)
      localHaps.push_back(std::make_unique<SeqRead>(window, tid, hapSeqs[i].first, hapSeqs[i].second, int(i), rg));
    if (dbgPart) {
      char zh[64];
      snprintf(zh, sizeof zh, "A%u_%u_H", unsigned(window.start), unsigned(window.end));
      for (size_t i = 0; i < localHaps.size(); ++i) {
        bam1_t* b = bam1_init();
        localHaps[i]->toBam(b);
        // Names a haplotype by its window and number, such as A1000_1400_H0. The length passed on
        // the next line includes the closing zero that a text tag needs.
        const std::string tag = zh + std::to_string(i);
        bam1_aux_append(b, "ZH", 'Z', int(tag.size()) + 1, reinterpret_cast<const uint8_t*>(tag.c_str()));
        dbgPart->addRecord(b);
      }
    }
  }
  struct HapMatch {
    size_t target;
    int off;
    Cigar cigar;
  };
  std::vector<HapMatch> matches;
  for (const Read* r : shortReads) {
    // The fetch also returns reads that merely reach into the range. Taking only those that start
    // in it means a read across two steps is handled once.
    if (r->pos < start || r->pos >= end || r->len <= 0) continue;
    if (v > 1)
      fprintf(stderr, "Org read %s%c %s,%d,%c,%s mate %s:%d %.*s\n", r->name, (r->flag & 0x4) ? '*' : ' ',
              r->getContigName(), int(r->pos), (r->flag & 0x10) ? '-' : '+', r->getCigarString().c_str(),
              r->mtid >= 0 && r->getMateContigName() ? r->getMateContigName() : "NO_COOR", int(int32_t(r->mpos)),
              r->len, reinterpret_cast<const char*>(r->getBases()));
    ++st.v[RealignStat::kReads];
    int off = 0;
    Cigar c;
    int localErr = kNoMatch;
    // The lowest error over the local haplotypes, which tells whether the long reads aligned here
    // explain the read where it is.
    for (const auto& hp : localHaps) localErr = std::min(localErr, stage3::matchError(*hp, *r, off, c, v));
    if (localErr != kNoMatch) ++st.v[RealignStat::kLocalMatch];
    int best = localErr;
    matches.clear();
    for (size_t i = 0; i < targets.size(); ++i) {
      const int e = stage3::matchError(*targets[i].read, *r, off, c, v);
      // best starts at the local error, so a piece counts only when it fits at least as well as
      // the present place. A better fit clears the earlier ones and an equal one is added.
      if (e <= 5999 && e <= best) {
        if (e < best) matches.clear();
        const int r_off_s = off, r_off_e = off + c.getReferenceLength();
        const Read* target_read = targets[i].read;
        ASM_CHECK((r_off_s>=0)&&(r_off_e<=(int)target_read->getLength()));
        matches.push_back({i, off, c});
        best = e;
      }
    }
    std::vector<AlignInfo> cands;
    bool matchOrg = false, matchUnmap = false;
    if (best != kNoMatch) {
      for (const HapMatch& m : matches) {
        const stage3::HapTarget& t = targets[m.target];
        // A fit to a piece without a reference place sets a flag and gives no candidate, because
        // there is nothing to lift.
        if (t.contig == stage3::kNoCoor) {
          matchUnmap = true;
          continue;
        }
        AlignInfo ai;
        if (!stage3::liftMatch(t, *r, m.off, m.cigar, ai)) {
          if (v >= 1)
            fprintf(stderr, "HybridStage3::Engine::execLoci check failed in %s:%u-%u\n", contig, unsigned(start),
                    unsigned(end));
          continue;
        }
        cands.push_back(std::move(ai));
      }
      // Neighbouring pieces overlap and can lift a read to one and the same place; without this
      // step such copies would travel on in the candidate tag.
      stage3::sortUnique(cands);
      // True also when a piece fits equally well, so a read can have matchOrg and candidates
      // together. Its present place wins for a single read, while for a pair both mates must have
      // the flag.
      matchOrg = best == localErr;
    }
    if (v >= 1)
      fprintf(stderr, "matchOrg %c matchUnmap %c best_alignOnRef %d : %s\n", matchOrg ? 'T' : 'F',
              matchUnmap ? 'T' : 'F', int(cands.size()), stage3::saText(cands).c_str());
    // Only the engine whose shard holds a read's start decides it.
    if (!inShard(r->pos)) continue;
    // Single reads are settled at once. Mates that both start in this shard wait for each other in
    // memory, and the rest go to the bins. A mate position of 0xFFFFFFFF is -1, meaning none.
    if (!(r->flag & 0x1)) {
      decideSingle(*r, matchOrg, matchUnmap, cands);
    } else if (r->mtid == r->tid && r->mpos != 0xFFFFFFFFu && inShard(Locus(r->mpos))) {
      decidePaired(*r, matchOrg, matchUnmap, cands);
    } else {
      sendUnpaired(*r, matchOrg, matchUnmap, localErr, cands);
    }
  }
}

// Tries the outcomes in a fixed order: stay if the present place fits, move to the best candidate,
// drop if only a haplotype without coordinates fits, and otherwise stay because nothing is known
// against it.
void HybridStage3::Engine::decideSingle(const Read& r, bool matchOrg, bool matchUnmap, std::vector<AlignInfo>& cands) {
  if (v > 1) fprintf(stderr, "Single-end read %s %s:%d\n", r.name, r.getContigName(), int(r.pos));
  Read& w = const_cast<Read&>(r);
  if (matchOrg) {
    HybridStage3::writeRead(*mainPart, w, false, rec);
    ++st.v[RealignStat::kWriteout];
    if (v >= 1) fprintf(stderr, "Read %s matchOrg, keep org\n", r.name);
    return;
  }
  AlignInfo p;
  int qual = 0;
  if (HybridStage3::getBestRefAlign(*stage, cands, p, qual)) {
    // The placement is changed on a clone, so the fetched read itself stays as it was.
    std::unique_ptr<ClonedRead> c = HybridStage3::adjustClonedRead(*stage, std::make_unique<ClonedRead>(&r), p, qual);
    if (!c) {
      ++st.v[RealignStat::kUnmap];
      return;
    }
    if (c->write_orig) {
      ++st.v[RealignStat::kMove];
      if (v >= 1) fprintf(stderr, "Move read : %s\n", c->describe(9).c_str());
    }
    HybridStage3::writeRead(*mainPart, *c, c->write_orig, rec);
    ++st.v[RealignStat::kWriteout];
    return;
  }
  if (matchUnmap) {
    if (v >= 1) fprintf(stderr, "Unmap read : %s\n", r.name);
    ++st.v[RealignStat::kUnmap];
    return;
  }
  HybridStage3::writeRead(*mainPart, w, false, rec);
  ++st.v[RealignStat::kWriteout];
  if (v >= 1) fprintf(stderr, "Read %s can't match keep org\n", r.name);
}

// The first mate to arrive is stored with its findings and the second one triggers the decision.
void HybridStage3::Engine::decidePaired(const Read& r, bool matchOrg, bool matchUnmap, std::vector<AlignInfo>& cands) {
  auto it = pendingMates.find(r.name);
  PendingMate m;
  // Cloned because the mate may come in a later step, and the list of reads is cleared before
  // that.
  m.read = std::make_unique<ClonedRead>(&r);
  m.matchOrg = matchOrg;
  m.matchUnmap = matchUnmap;
  m.best_alignOnRef = std::move(cands);
  if (it == pendingMates.end()) {
    pendingMates.emplace(r.name, std::move(m));
    return;
  }
  if (v >= 1) fprintf(stderr, "Pair found : \n");
  // Taken out of the map before the erase, which would destroy it.
  PendingMate stored = std::move(it->second);
  pendingMates.erase(it);
  st.v[RealignStat::kPaired] += 2;
  const bool second = (r.flag & 0x80) != 0;
  stage->decidePair(second ? stored : m, second ? m : stored, *mainPart, st, v, rec);
}

// Puts off the decision to the bins. The findings travel in the candidate tag as text, with the
// two flags written as extra entries that realign_unpaired_chunk recognises.
void HybridStage3::Engine::sendUnpaired(const Read& r, bool matchOrg, bool matchUnmap, int localErr,
                                        std::vector<AlignInfo>& cands) {
  if (v > 1)
    fprintf(stderr, "Outside read %s %s:%d mate %s:%d\n", r.name, r.getContigName(), int(r.pos),
            r.getMateContigName() ? r.getMateContigName() : "*", int(int32_t(r.mpos)));
  if (matchOrg) {
    // Stands for matchOrg: the read's own place, which the bin finds again by its distance from
    // the read's position. localErr is 0 here, because matchOrg needs a fit.
    AlignInfo own;
    own.rev = (r.flag & 0x10) != 0;
    own.alignRange.contig = stage->contigName(r.tid);
    own.alignRange.start = r.pos;
    own.alignRange.end = r.end;
    own.cigar.clear();
    bam_cigar_append(own.cigar, r.cigar, r.ncigar);
    own.nm = own.qm = localErr;
    cands.push_back(std::move(own));
  }
  if (matchUnmap) {
    // Stands for matchUnmap. For a read of 150 bases the entry starts at 0, has a CIGAR of 150M
    // and carries the no-coordinate name.
    AlignInfo u;
    u.alignRange.contig = stage3::kNoCoor;
    u.alignRange.start = 0;
    u.alignRange.end = Locus(r.len);
    u.cigar.append(BAM_CMATCH, uint32_t(r.len));
    cands.push_back(std::move(u));
  }
  const_cast<Read&>(r).toBam(rec);
  // A tag of this name already in the input would otherwise be taken for this stage's own list.
  removeTag(rec, stage3::kCandidateTag);
  if (!cands.empty()) {
    const std::string text = stage3::saText(cands);
    bam1_aux_append(rec, stage3::kCandidateTag, 'Z', int(text.size()) + 1,
                    reinterpret_cast<const uint8_t*>(text.c_str()));
  }
  if (unpairedPart->write(rec) < 0)
    throw RuntimeError(err_msg("Failed to write to %s: %s\n", unpairedPath.c_str(), unpairedPart->errorText()));
  ++st.v[RealignStat::kUnpaired];
  // done uses this counter to tell whether the part file holds anything; kUnpaired is replaced
  // later by the count from the bins.
  ++st.v[RealignStat::kUnpairedWriteout];
}

Algo::Result* HybridStage3::Engine::done() {
  auto res = std::make_unique<Result>();
  // Mates still waiting at the end of the shard are counted as dropped and not written; the stage
  // adds them to its unpaired total.
  for (const auto& [n, m] : pendingMates) {
    if (stage->opt.debug) fprintf(stderr, "WARN: unpaired read %s\n", n.c_str());
    ++res->droppedMates;
  }
  pendingMates.clear();
  // Closes a part and hands over its path. A part without records is deleted and gives an empty
  // path, which merge skips.
  auto finish = [&](std::unique_ptr<ReadWriter>& w, std::string& path, uint64_t count) {
    if (w->done() < 0) throw RuntimeError(err_msg("Failed to write to %s: %s\n", path.c_str(), w->errorText()));
    w.reset();
    if (count == 0) {
      unlink(path.c_str());
      path.clear();
    }
    std::string out;
    // The swap leaves the engine's own path empty, so its destructor does not delete a file that
    // now belongs to the result.
    out.swap(path);
    return out;
  };
  if (stage->opt.debug)
    fprintf(stderr, "Shard %s:%d-%d writer_readcnt %zu unpaired_writer_readcnt %zu\n", ctx->shard.contig,
            int(shardStart), int(shardEnd), size_t(st.v[RealignStat::kWriteout]),
            size_t(st.v[RealignStat::kUnpairedWriteout]));
  res->mainPart = finish(mainPart, mainPath, st.v[RealignStat::kWriteout]);
  res->unpairedPart = finish(unpairedPart, unpairedPath, st.v[RealignStat::kUnpairedWriteout]);
  if (dbgPart) {
    dbgPart->close();
    res->dbgPart = dbgPath;
    dbgPath.clear();
  }
  res->counters.assign(st.v, st.v + RealignStat::kCount);
  // The caller takes over the bare pointer; merge puts it back into a unique_ptr.
  return res.release();
}
