/*
 * Rewrites a read by cutting bases off one end, through two transforms of the same shape. In both,
 * apply first runs tests that give the read back untouched, then judges the bases next to the
 * clip, edits a copy of the CIGAR, shortens the per-base tags with TrimmedAux and has
 * rebuildRecord fill the object's scratch record. replacement turns that record into the read
 * handed on. Options have to be parsed before clone, which copies their values; scratch is reused
 * from read to read, so one object serves one thread at a time.
 */
#include "readdata/filter/endclip.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "base/strutil.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/read.h"

namespace {

TemplateReadFilterBuilder<ClipPalindromeReadTransform> palindromeBuilder("ClipPalindromeReadTransform",
                                                                         "__INTERNAL__");
TemplateReadFilterBuilder<Clip3EndSoftclipNearHomopolymerReadTransform> homopolymerBuilder(
    "Clip3EndSoftclipNearHomopolymerReadTransform", "__INTERNAL__");

// The items come back in a map, so options are handled in key order, not in the order they were
// typed.
std::map<std::string, std::string> optionItems(const char* options) {
  std::map<std::string, std::string> items;
  split_map(options, ",", "=", items);
  return items;
}

// The record in scratch as a read of read's group with room extra bytes,
// or the read itself when the record could not be built.
Read* replacement(const BAMRead& read, bool built, bam1_t* scratch, int extra) {
  // A failed rebuild is not fatal: the caller gets back the very object it passed in, and the read
  // goes on unclipped.
  if (!built) return const_cast<BAMRead*>(&read);
  return new BAMRead(scratch, read.rg, extra);
}

// Aux block of a read with its BI and BD strings shortened by head and tail
// characters; freed when it is a copy.
struct TrimmedAux {
  TrimmedAux(const bam1_t& b, int head, int tail) : original(bam1_aux(&b)) {
    // The call gives back either the block inside the record or a separately allocated one. When
    // it is the original pointer, the length is taken from the record.
    data = bam1_aux_trim_bibd(original, b.l_aux, &length, head, tail);
    if (data == original) length = b.l_aux;
  }
  // Comparing the pointers tells who owns the block: the original lies inside the record's own
  // data and must not be freed here.
  ~TrimmedAux() {
    if (data != original) free(data);
  }
  // A copy would hold the same pointer, and both destructors would free it.
  TrimmedAux(const TrimmedAux&) = delete;
  TrimmedAux& operator=(const TrimmedAux&) = delete;
  uint8_t* original;
  uint8_t* data;
  int length = 0;
};

}  // namespace

// ---------------------------------------------------------------- palindrome

ClipPalindromeReadTransform::~ClipPalindromeReadTransform() { free(scratch.data); }

void ClipPalindromeReadTransform::printHelp(const char* name) {
  printReadFilterUsage(name, ",min_palindrome_size=INT,min_match_fraction=FLOAT");
}

// Null options keep the defaults. A bad value does not stop the loop, so later options are still
// checked and reported.
bool ClipPalindromeReadTransform::parseOptions(const char* options) {
  if (!options) return true;
  bool ok = true;
  for (const auto& [key, value] : optionItems(options)) {
    if (key == "min_palindrome_size") {
      ok &= parseIntOption(name, key, value, 2, INT_MAX, &min_palindrome_size);
    } else if (key == "min_match_fraction") {
      const double low = 0.0, high = 1.0;
      int rc = parse_double_in_range(value.c_str(), &low, &high, &min_match_fraction);
      if (rc == EINVAL) {
        fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        ok = false;
      } else if (rc == ERANGE) {
        fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(), rangeText(0, 1).c_str());
        ok = false;
      }
    } else {
      ok = unknownOption(name, key);
    }
  }
  return ok;
}

bool ClipPalindromeReadTransform::setup(const ReadFileHeader*, FAHandle* ref, thread_coop*) {
  return requireReference(name, ref, &reference);
}

// The copy takes over the option values but the caller's reference handle, and starts with an
// empty window and scratch, so it shares no changing state with its source.
ReadTransform* ClipPalindromeReadTransform::clone(FAHandle* ref) const {
  auto* c = new ClipPalindromeReadTransform(name);
  c->min_match_fraction = min_match_fraction;
  c->min_palindrome_size = min_palindrome_size;
  c->reference = ref;
  return c;
}

// Works from flags, positions and the outermost CIGAR operation alone, without touching any bases,
// which keeps the test cheap. The three outputs are written on success only.
bool ClipPalindromeReadTransform::findPalindromeRegion(const Read& read, int64_t* from, int* g, int* clipLen) const {
  const uint32_t f = read.flag;
  const int64_t t = read.isize;
  // The mask 0xD covers paired, unmapped and mate unmapped; the value 1 asks for a paired read
  // with both mates mapped.
  if (!(f & BAM_FPROPER_PAIR) || t == 0 || (f & 0xD) != 0x1) return false;
  const bool reverse = f & BAM_FREVERSE;
  if (reverse == static_cast<bool>(f & BAM_FMREVERSE)) return false;
  const int64_t s = read.pos, e = read.end, p = static_cast<int32_t>(read.mpos);
  if (!reverse && s > p + t) return false;
  if (reverse && e <= p + 1) return false;
  if (read.ncigar < 1) return false;
  // The sign of t picks the CIGAR end: the first operation when positive, otherwise the last. If a
  // hard clip lies outside the soft clip, the hard clip is what is found here, and the read is
  // refused.
  const uint32_t clip = read.cigar[t > 0 ? 0 : read.ncigar - 1];
  const uint32_t op = bam_cigar_op(clip);
  if (op != BAM_CSOFT_CLIP && op != BAM_CINS) return false;
  const int64_t l = bam_cigar_oplen(clip);
  if (l > read.len) return false;
  // With an 8S clip and min_palindrome_size 5 the window is 13 bases. A forward read at 1000 with
  // t = 150 has its anchor at 1150 and is compared with [1137, 1150); its reverse mate ending in
  // 8S has p = 1000, so anchor 999, and is compared with [1000, 1013). A short read caps the
  // window at its own length.
  const int64_t window = std::min<int64_t>(l + min_palindrome_size, read.len);
  const int64_t anchor = reverse ? p - 1 : s + (t < 0 ? -t : t);
  *from = t > 0 ? anchor - window : anchor + 1;
  *g = static_cast<int>(window);
  *clipLen = static_cast<int>(l);
  return true;
}

Read* ClipPalindromeReadTransform::apply(Read* read) {
  int64_t from = 0;
  int g = 0, l = 0;
  // Most reads have no region to look at: test that before the type.
  if (!read || !findPalindromeRegion(*read, &from, &g, &l)) return read;
  auto* r = dynamic_cast<BAMRead*>(read);
  if (!r) return read;
  const bool atStart = r->isize > 0;
  const int64_t to = from + g;
  // Tested in 64 bits, before the casts to Locus below could change a value out of range.
  if (from < 0 || to > UINT32_MAX) return read;
  // These two tests keep the interval from reaching past the read's own outer end, so a fragment
  // shorter than the window is left alone.
  if (atStart && from < static_cast<int64_t>(r->pos)) return read;
  if (!atStart && static_cast<int64_t>(r->end) < to) return read;
  const char* ref = window.fetch(reference, r->getContigName(), static_cast<Locus>(from), static_cast<Locus>(to), false);
  if (!ref) return read;

  const uint8_t* bases = r->getBases();
  const int len = r->len;
  int matches = 0;
  for (int i = 0; i < g; ++i) {
    // The reference runs left to right while the read runs backwards, which gives the reverse
    // complement. With g = 13 at the start, ref[0] meets base 12 and ref[12] meets base 0; at the
    // end, ref[0] meets the last base.
    int q = atStart ? g - 1 - i : len - 1 - i;
    matches += toupper(bases[q]) == complementBase(ref[i]);
  }
  // With the default of 0.9 and 13 bases, 12 matches (0.92) pass and 11 (0.85) do not.
  if (static_cast<double>(matches) / g < min_match_fraction) return read;

  std::vector<uint32_t> cigar;
  bam_cigar_append(cigar, r->cigar, r->ncigar);
  uint32_t& clip = atStart ? cigar.front() : cigar.back();
  // The length stays and the operation changes: 8S92M becomes 8H92M, while the rebuild below keeps
  // bases 8 to 99 of the 100. Writing through the reference is sound because nothing is appended
  // to the vector after it is taken.
  clip = bam_cigar_gen(static_cast<uint32_t>(l), BAM_CHARD_CLIP);
  TrimmedAux aux(r->bam, atStart ? l : 0, atStart ? 0 : l);
  bool built = rebuildRecord(*r, cigar.data(), static_cast<int>(cigar.size()), atStart ? l : 0, atStart ? len : len - l,
                             aux.data, aux.length, &scratch);
  return replacement(*r, built, &scratch, spareRoom(*r));
}

// ---------------------------------------------------------------- homopolymer

Clip3EndSoftclipNearHomopolymerReadTransform::~Clip3EndSoftclipNearHomopolymerReadTransform() { free(scratch.data); }

void Clip3EndSoftclipNearHomopolymerReadTransform::printHelp(const char* name) {
  printReadFilterUsage(name, ",min_hp_len=INT,max_dist_to_hp=INT");
}

bool Clip3EndSoftclipNearHomopolymerReadTransform::parseOptions(const char* options) {
  if (!options) return true;
  bool ok = true;
  for (const auto& [key, value] : optionItems(options)) {
    if (key == "min_hp_len") {
      ok &= parseIntOption(name, key, value, 4, INT_MAX, &min_hp_len);
    } else if (key == "max_dist_to_hp") {
      ok &= parseIntOption(name, key, value, 1, INT_MAX, &max_dist_to_hp);
    } else if (key == "debug") {
      ok &= parseIntOption(name, key, value, 0, INT_MAX, &debug);
    } else {
      ok = unknownOption(name, key);
    }
  }
  return ok;
}

// The reference handle is ignored, since apply needs nothing but the read's own bases.
ReadTransform* Clip3EndSoftclipNearHomopolymerReadTransform::clone(FAHandle*) const {
  auto* c = new Clip3EndSoftclipNearHomopolymerReadTransform(name);
  c->min_hp_len = min_hp_len;
  c->max_dist_to_hp = max_dist_to_hp;
  c->debug = debug;
  return c;
}

Read* Clip3EndSoftclipNearHomopolymerReadTransform::apply(Read* read) {
  // A null read also ends here, as the cast of null gives null.
  auto* r = dynamic_cast<BAMRead*>(read);
  if (!r || (r->flag & BAM_FUNMAP)) return read;
  int lead = 0, trail = 0;
  r->getSoftClipLengths(lead, trail);
  const bool reverse = r->flag & BAM_FREVERSE;
  // Bases are stored in reference direction, so the 3' end of a reverse read is its left end.
  const int clip = reverse ? lead : trail;
  const int64_t aligned = static_cast<int64_t>(r->len) - lead - trail;
  if (clip == 0 || aligned < 0) return read;
  // Just wide enough for a run of min_hp_len at the largest distance: 10 + 5 = 15 bases by
  // default. The sum is made in 64 bits because both options may be as large as INT_MAX.
  const int64_t w = std::min<int64_t>(static_cast<int64_t>(min_hp_len) + max_dist_to_hp, aligned);
  if (w < min_hp_len) return read;
  const uint8_t* bases = r->getBases();
  // The window touches the clip. A forward read of 100 bases with 12 clipped and w = 15 gives
  // bases 73 to 87, just before the clip at 88.
  const uint8_t* win = reverse ? bases + lead : bases + (r->len - trail - w);

  // The longest run, met first from the clip side; d counts the window
  // bases between the run and the clip.
  int64_t best = 0, dist = 0;
  char runBase = 0;
  // Steps from run to run, away from the clip. If the bases next to the clip are G, C and then ten
  // A, the runs start at k = 0, 1 and 2, and the result is best 10, dist 2.
  for (int64_t k = 0; k < w;) {
    const uint8_t b = reverse ? win[k] : win[w - 1 - k];
    int64_t n = 1;
    while (k + n < w && (reverse ? win[k + n] : win[w - 1 - k - n]) == b) ++n;
    // The strict comparison keeps the run nearest to the clip when two are equally long.
    if (n > best) {
      best = n;
      dist = k;
      runBase = static_cast<char>(b);
    }
    k += n;
  }

  if (debug != 0 && best >= min_hp_len) {
    std::string line = std::string(r->name) + "\t" + std::to_string(r->flag) + "\t" + r->getCigarString() + "\t";
    line.append(reinterpret_cast<const char*>(win), static_cast<size_t>(w));
    char tail[96];
    snprintf(tail, sizeof tail, "\trep %c%c rl %d dist %d\n", reverse ? '+' : '-', runBase, static_cast<int>(best),
             static_cast<int>(dist));
    line += tail;
    if (line.size() > 255) line.resize(255);
    fputs(line.c_str(), stderr);
  }
  if (best < min_hp_len || dist > max_dist_to_hp) return read;

  // The CIGAR without the soft clips at the 3' end (hard clips stay).
  std::vector<uint32_t> cigar;
  bam_cigar_append(cigar, r->cigar, r->ncigar);
  if (reverse) {
    // 5H10S85M gives i = 1 and j = 2, which leaves 5H85M. No hard clip is added for the bases
    // removed.
    size_t i = 0;
    while (i < cigar.size() && bam_cigar_op(cigar[i]) == BAM_CHARD_CLIP) ++i;
    size_t j = i;
    while (j < cigar.size() && bam_cigar_op(cigar[j]) == BAM_CSOFT_CLIP) ++j;
    cigar.erase(cigar.begin() + static_cast<long>(i), cigar.begin() + static_cast<long>(j));
  } else {
    // The same from the right: 85M10S5H gives j = 2 and i = 1, which leaves 85M5H.
    size_t j = cigar.size();
    while (j > 0 && bam_cigar_op(cigar[j - 1]) == BAM_CHARD_CLIP) --j;
    size_t i = j;
    while (i > 0 && bam_cigar_op(cigar[i - 1]) == BAM_CSOFT_CLIP) --i;
    cigar.erase(cigar.begin() + static_cast<long>(i), cigar.begin() + static_cast<long>(j));
  }
  // BI and BD hold one value per base, so they lose the same end.
  TrimmedAux aux(r->bam, reverse ? lead : 0, reverse ? 0 : trail);
  bool built = rebuildRecord(*r, cigar.data(), static_cast<int>(cigar.size()), reverse ? lead : 0,
                             reverse ? r->len : r->len - trail, aux.data, aux.length, &scratch);
  return replacement(*r, built, &scratch, 0);
}
