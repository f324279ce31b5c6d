/*
 * Shared helpers for UMI grouping and consensus: marking short tandem repeats, recycling BAM
 * records, collecting splice junctions, read geometry, record text and order, debug rendering, and
 * grouping of linked indices. Repeat marking runs from whole reads down to a scan for one unit
 * length, all writing into one mask in which the first category set at a position stays. Junction
 * helpers all build on one CIGAR walk and a sorted union. The record pool is the only mutable
 * state kept between calls, and it is separate for each thread.
 */
#include "algo/umi/UmiUtil.h"

#include <algorithm>
#include <array>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>
#include <boost/graph/topological_sort.hpp>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "algo/assembler/AsmCheck.h"
#include "readdata/filter/BarcodeDistance.h"
#include "readdata/read.h"

// ---------------------------------------------------------------- repeats

int UMI_RepeatingPatternCategory::getCategory(const char* unit, int len) {
  // The unit length is a hard precondition: anything outside 1 to 3 fails the check, so callers
  // must filter longer units first.
  if (!(len <= 3 && len > 0)) asm_check_failed("len <= 3 && len > 0", "algo/umi/umi", __LINE__, __func__);
  const int a = base_code[static_cast<uint8_t>(unit[0])];
  if (len == 1) return a == 4 ? 0 : a + 1;
  const int b = base_code[static_cast<uint8_t>(unit[1])];
  // Rotations of a two-base unit share a category: codes (0, 1) and (1, 0) both give 5 + 4 x 0 + 1
  // = 6. The range is 5 to 20, just after the single-base values 1 to 4.
  if (len == 2) return a == 4 || b == 4 ? 0 : 5 + 4 * std::min(a, b) + std::max(a, b);
  const int c = base_code[static_cast<uint8_t>(unit[2])];
  if (a == 4 || b == 4 || c == 4) return 0;
  // The smallest of the three rotations, read as a base-4 number, stands for them all. Codes (1,
  // 0, 2) give 18, 9 and 36, so the category is 21 + 9 = 30; the largest possible value, 84, still
  // fits the uint8_t mask.
  return 21 + std::min({16 * a + 4 * b + c, 16 * b + 4 * c + a, 16 * c + 4 * a + b});
}

namespace {
// The scan of one unit length; U known at compile time keeps the unit
// comparisons inline.
template <int U>
int markRepeatsOf(const char* seq, int seqLen, uint8_t* mask, int minLen) {
  if (seqLen < U) return 0;
  const int last = seqLen - U;
  // Rounds the required copies up so that whole copies alone cover minLen: minLen 7 with U 2 gives
  // 3, so a run needs 4 copies, or 8 bases.
  const int minCopies = (minLen - 1) / U;  // a run needs more copies than this
  bool homopolymerUnit = false;
  int marked = 0;
  auto close = [&](int s, int copies) {
    if (copies <= minCopies) return;
    // A unit of one repeated base, such as AA, is a homopolymer and is left to the scan with U =
    // 1.
    homopolymerUnit = U >= 2;
    for (int i = 1; i < U && homopolymerUnit; ++i) homopolymerUnit = seq[s + i] == seq[s];
    if (homopolymerUnit) return;
    const int category = UMI_RepeatingPatternCategory::getCategory(seq + s, U);
    if (category == 0) return;
    int e = s + copies * U;
    // Extends the run over a partial last copy, so ACACACA is marked over all 7 bases, not 6. At
    // most U - 1 bases are added, as a full further copy would already have been counted.
    for (int k = 0; k < U && e < seqLen && seq[e] == seq[s + k]; ++k) ++e;
    // Positions marked earlier keep their category and are not counted again, which makes the
    // order of scans matter.
    for (int i = s; i < e; ++i)
      if (mask[i] == 0) {
        mask[i] = static_cast<uint8_t>(category);
        ++marked;
      }
  };
  auto same = [](const char* a, const char* b) {
    for (int i = 0; i < U; ++i)
      if (a[i] != b[i]) return false;
    return true;
  };
  bool open = false;
  int s = 0, copies = 0;
  for (int p = 0; p <= last;) {
    if (!open) {
      if (p + 2 * U < seqLen && same(seq + p, seq + p + U)) {
        open = true;
        s = p;
        copies = 1;
        p += U;
      } else {
        ++p;
      }
    } else if (same(seq + s, seq + p)) {
      ++copies;
      p += U;
    } else {
      // p is not advanced here: the mismatching position is tested again as the possible start of
      // the next run.
      close(s, copies);
      open = false;
    }
  }
  // A run that reaches the end of the sequence meets no mismatch, so it has to be closed here.
  if (open) close(s, copies);
  return marked;
}
}  // namespace

// Adds to the mask without clearing it, so calls can be accumulated; the caller provides at least
// seqLen zeroed or previously marked entries.
int mark_repeats_unit(const char* seq, int seqLen, uint8_t* mask, int minLen, int unitLen) {
  if (!mask) return 0;
  switch (unitLen) {
    case 1:
      return markRepeatsOf<1>(seq, seqLen, mask, minLen);
    case 2:
      return markRepeatsOf<2>(seq, seqLen, mask, minLen);
    case 3:
      return markRepeatsOf<3>(seq, seqLen, mask, minLen);
    default:
      // Longer units have no category (getCategory ends the process); a run
      // of them is never marked.
      return 0;
  }
}

int mark_repeats(const char* seq, int seqLen, uint8_t* mask, int minLen, int maxUnit) {
  int marked = 0;
  // Shorter units go first and therefore win where repeats of different unit lengths overlap.
  for (int u = 1; u <= maxUnit; ++u) marked += mark_repeats_unit(seq, seqLen, mask, minLen, u);
  return marked;
}

// The mask becomes the union of the repeats found in the reads, by read offset. reads must not be
// empty, because the first read sets the mask length: longer reads are scanned only up to L,
// shorter ones mark only their own range. The result counts positions marked in at least one read.
int64_t mark_reads_repeating(const ReadArray& reads, std::vector<uint8_t>& mask, int minLen, int maxUnit) {
  const int L = reads.front()->getLength();
  mask.assign(static_cast<size_t>(L), 0);
  for (const Read* r : reads) {
    const char* seq = reinterpret_cast<const char*>(r->getBases());
    const int n = std::min(L, r->getLength());
    for (int u = 1; u <= maxUnit; ++u) mark_repeats_unit(seq, n, mask.data(), minLen, u);
  }
  int64_t nonZero = 0;
  for (uint8_t m : mask) nonZero += m != 0;
  return nonZero;
}

namespace {

// Owns the records in its list and frees them when the thread ends.
struct SpareRecords {
  std::vector<bam1_t*> list;
  ~SpareRecords() {
    for (bam1_t* b : list) bam1_free(b);
  }
};
thread_local SpareRecords t_spareRecords;
// Upper bound of the pool for each thread; records given back beyond it are freed at once.
constexpr size_t kSpareRecords = 65536;

}  // namespace

// The caller owns the result. A recycled record is not cleared and still carries its former fields
// and data, so it must be filled completely before it is read.
bam1_t* take_spare_record() {
  std::vector<bam1_t*>& list = t_spareRecords.list;
  if (list.empty()) return bam1_init();
  bam1_t* b = list.back();
  list.pop_back();
  return b;
}

// Takes ownership: the record must not be used or given again afterwards, or it would be handed
// out or freed twice. It joins the pool of the calling thread, whichever thread took it.
void give_spare_record(bam1_t* b) {
  if (!b) return;
  std::vector<bam1_t*>& list = t_spareRecords.list;
  if (list.size() < kSpareRecords)
    list.push_back(b);
  else
    bam1_free(b);
}

bool read_has_junction(const Read& read) {
  for (int i = 0; i < read.ncigar; ++i)
    if (bam_cigar_op(read.cigar[i]) == BAM_CREF_SKIP) return true;
  return false;
}

// Junctions are half-open reference intervals in CIGAR order: 50M200N50M from 100 yields {150,
// 350}. Any earlier content of out is dropped.
void cigar_junctions(const bam_cigar_t* cigar, int count, int64_t start, JunctionList& out) {
  out.clear();
  int64_t pos = start;
  for (int i = 0; i < count; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    const uint32_t len = bam_cigar_oplen(cigar[i]);
    if (op == BAM_CREF_SKIP && len > 0)
      out.push_back({static_cast<int32_t>(pos), static_cast<int32_t>(pos + len)});
    // The skip itself also consumes reference, so this must follow the push, which needs the
    // position before the skip.
    if (bam_cigar_type(op) & 2) pos += len;
  }
}

void get_read_junctions(const Read& read, JunctionList& out) {
  cigar_junctions(read.cigar, read.ncigar, read.pos, out);
}

namespace {
// Compares as unsigned, so negative coordinates sort after all others.
bool junctionLess(const Junction& a, const Junction& b) {
  if (a.start != b.start) return static_cast<uint32_t>(a.start) < static_cast<uint32_t>(b.start);
  return static_cast<uint32_t>(a.end) < static_cast<uint32_t>(b.end);
}
}  // namespace

// The result is sorted and free of duplicates, except that an empty second list leaves the first
// one exactly as it was, unsorted if it came so.
void merge_junction_lists(JunctionList& list, const JunctionList& more) {
  if (more.empty()) return;
  JunctionList a = list, b = more;
  std::sort(a.begin(), a.end(), junctionLess);
  std::sort(b.begin(), b.end(), junctionLess);
  JunctionList out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out), junctionLess);
  // set_union keeps repeats that occur within one input list, so they are removed here; sorting
  // has made them adjacent.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  list.swap(out);
}

void merge_read_junctions(const Read& read, JunctionList& list) {
  // One read's junctions already come out in ascending order, so filling an empty list needs no
  // merge.
  if (list.empty()) {
    get_read_junctions(read, list);
    return;
  }
  JunctionList mine;
  get_read_junctions(read, mine);
  merge_junction_lists(list, mine);
}

void get_pair_junctions(const Read& a, const Read& b, JunctionList& out) {
  get_read_junctions(a, out);
  merge_read_junctions(b, out);
}

// ---------------------------------------------------------------- read geometry

bool reads_overlap(const Read& a, const Read& b, bool oppositeStrands) {
  if (a.tid != b.tid || (a.flag & BAM_FUNMAP) || (b.flag & BAM_FUNMAP)) return false;
  // Ends are exclusive: [100, 200) and [200, 300) do not overlap.
  if (!(a.pos < b.end && b.pos < a.end)) return false;
  return !oppositeStrands || ((a.flag & BAM_FREVERSE) != 0) != ((b.flag & BAM_FREVERSE) != 0);
}

// Reference position of the read's 5' end, as if soft clips were aligned. A forward read at 100
// with 5 leading clipped bases gives 95; a reverse read with end 200 and 3 trailing ones gives 199
// + 3 = 202.
int64_t unclipped_position(const Read& read, bool withClips) {
  int lead = 0, trail = 0;
  if (withClips) read.getSoftClipLengths(lead, trail);
  if (read.flag & BAM_FREVERSE) return static_cast<int64_t>(read.end) - 1 + trail;
  return static_cast<int64_t>(read.pos) - lead;
}

// Uses the last character of a string tag, so "12/1" gives 1. A missing, non-string or empty tag
// gives -1; the character is not checked to be a digit, so callers compare with the values they
// expect.
int get_tag_strand_digit(const BAMRead& read, const char* tag) {
  const uint8_t* p = bam1_aux_find(&read.bam, tag);
  if (!p || (*p != 'Z' && *p != 'H')) return -1;
  const char* text = bam1_aux_string(p);
  if (!text) return -1;
  // Bounded by the bytes left in the record after the type byte, so a text without a terminator is
  // not read past the data.
  const size_t n = strnlen(text, static_cast<size_t>(read.bam.data + read.bam.data_len - p - 1));
  if (n == 0) return -1;
  return text[n - 1] - '0';
}

// ---------------------------------------------------------------- record text and order

std::string cigar_text(const uint32_t* cigar, int n) {
  std::string t;
  for (int i = 0; i < n; ++i) t += std::to_string(bam_cigar_oplen(cigar[i])) + bam_cigar_opchr(bam_cigar_op(cigar[i]));
  return t;
}

std::string bam_cigar_string(const bam1_t* b) {
  std::string out;
  char word[16];
  for (uint32_t i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t c = bam1_cigar_get(b, static_cast<int>(i));
    // "%u%c", written by hand (this runs for every consensus record).
    int k = sizeof word;
    // The word is built from the back, operation first and then digits from the lowest up. A BAM
    // length has 28 bits, at most 9 digits, so 16 bytes suffice; the do-while still writes "0" for
    // length zero.
    word[--k] = bam_cigar_opchr(bam_cigar_op(c));
    uint32_t len = bam_cigar_oplen(c);
    do {
      word[--k] = static_cast<char>('0' + len % 10);
      len /= 10;
    } while (len);
    out.append(word + k, sizeof word - static_cast<size_t>(k));
  }
  return out;
}

bool bam1_qname_less(const bam1_t* a, const bam1_t* b) {
  // Plain byte order, so "r10" comes before "r2".
  const int r = strcmp(bam1_qname(a), bam1_qname(b));
  if (r) return r < 0;
  // A strict order: two first-of-pair records with one name are equal.
  return (a->core.flag & BAM_FREAD1) && !(b->core.flag & BAM_FREAD1);
}

bool bam1_full_less(const bam1_t* a, const bam1_t* b) {
  return bam1_compare_full(a, b, 2, nullptr, nullptr, false, 0) < 0;
}

// ---------------------------------------------------------------- debug rendering

namespace {
// Appends to a NUL-terminated buffer, never past size - 1 characters.
struct TextOut {
  char* buf;
  int size;
  int len = 0;
  void put(char c, int n) {
    // One byte is kept back for the terminator; text that does not fit is dropped silently.
    for (int i = 0; i < n && len + 1 < size; ++i) buf[len++] = c;
  }
  void put(const char* s, int n) {
    for (int i = 0; i < n && len + 1 < size; ++i) buf[len++] = s[i];
  }
  int finish() {
    if (size > 0) buf[len] = 0;
    return len;
  }
};

// Draws one character per reference base, plus the soft clips. Inserted bases advance q without
// being drawn, since drawing them would shift all later columns against the reference.
void renderRead(TextOut& out, const uint32_t* cigar, unsigned n, const char* seq, bool markerLine) {
  int q = 0;
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]);
    const int len = static_cast<int>(bam_cigar_oplen(cigar[i]));
    switch (op) {
      case BAM_CDEL:
      case BAM_CREF_SKIP:
        out.put('-', len);
        break;
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        if (markerLine) out.put('*', len); else out.put(seq + q, len);
        q += len;
        break;
      case BAM_CSOFT_CLIP:
        if (markerLine) out.put('~', len); else out.put(seq + q, len);
        q += len;
        break;
      case BAM_CINS:
        q += len;
        break;
      default:
        break;
    }
  }
}
}  // namespace

int render_aligned_read(char* buf, int size, const uint32_t* cigar, unsigned n, const char* seq, bool markerLine) {
  TextOut out{buf, size};
  renderRead(out, cigar, n, seq, markerLine);
  return out.finish();
}

int format_read_vs_ref(char* buf, int size, const uint32_t* cigar, unsigned n, const char* seq, int readStart,
                       int readEnd, const char* ref, int refStart, int refEnd) {
  TextOut out{buf, size};
  // Four blanks match the width of the "SEQ " and "REF " labels, so the three rows line up.
  out.put("    ", 4);
  renderRead(out, cigar, n, seq, true);
  out.put("\nSEQ ", 5);
  renderRead(out, cigar, n, seq, false);
  out.put("\nREF ", 5);
  // Column 0 stands for readStart, which must therefore include a leading soft clip, as that is
  // drawn. With readStart 95 and refStart 100, five blanks precede the reference; with readStart
  // 110, printing starts at ref + 10.
  if (readStart < refStart) out.put(' ', refStart - readStart);
  const int from = std::max(readStart, refStart), to = std::min(readEnd, refEnd);
  if (to > from) out.put(ref + (from - refStart), to - from);
  out.put('\n', 1);
  return out.finish();
}

namespace {
constexpr std::array<int64_t, 21> factorials() {
  std::array<int64_t, 21> f{};
  f[0] = 1;
  // 20! is the largest factorial that fits int64_t, so the table must not be extended.
  for (int n = 1; n <= 20; ++n) f[n] = f[n - 1] * n;
  return f;
}
constexpr std::array<int64_t, 21> kFactorials = factorials();
}  // namespace

// Constant-initialised, so it is filled before any dynamic initialiser runs.
constinit const int64_t umi_factorial[21] = {
    kFactorials[0],  kFactorials[1],  kFactorials[2],  kFactorials[3],  kFactorials[4],  kFactorials[5],
    kFactorials[6],  kFactorials[7],  kFactorials[8],  kFactorials[9],  kFactorials[10], kFactorials[11],
    kFactorials[12], kFactorials[13], kFactorials[14], kFactorials[15], kFactorials[16], kFactorials[17],
    kFactorials[18], kFactorials[19], kFactorials[20]};

// ---------------------------------------------------------------- link graphs

int connected_components(const LinkList& links, std::vector<std::vector<int32_t>>& groups) {
  if (links.empty()) {
    groups.clear();
    return 0;
  }
  int32_t maxEntry = 0;
  for (const auto& [a, b] : links) maxEntry = std::max({maxEntry, a, b});
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS>;
  // Vertices are the indices 0 to maxEntry, so they must not be negative, and an index that no
  // link names forms a group of its own.
  Graph g(static_cast<size_t>(maxEntry) + 1);
  for (const auto& [a, b] : links) boost::add_edge(static_cast<size_t>(a), static_cast<size_t>(b), g);
  // Depth-first labelling from vertex 0, then from every vertex not yet
  // reached in increasing order: component k opens at the k-th start.
  std::vector<int> label(boost::num_vertices(g));
  const int count = boost::connected_components(g, label.data());
  // resize keeps existing inner vectors and the loop below appends to them, so groups should come
  // in empty. Members end up in ascending order.
  groups.resize(static_cast<size_t>(count));
  for (size_t v = 0; v < label.size(); ++v) groups[static_cast<size_t>(label[v])].push_back(static_cast<int32_t>(v));
  return count;
}

// Each group is a root followed by what can be reached from it, in breadth-first order. New groups
// are appended, and the returned count includes those already in groups.
int rooted_components(const LinkList& links, std::vector<std::vector<int32_t>>& groups, bool dropSingletons) {
  int32_t maxEntry = -1;
  for (const auto& [a, b] : links) maxEntry = std::max({maxEntry, a, b});
  const size_t nv = static_cast<size_t>(maxEntry + 1);
  using Graph = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
  Graph g(nv);
  // The second index of a link points to the first, so roots are the indices that never appear
  // first in a link.
  for (const auto& [a, b] : links) boost::add_edge(static_cast<size_t>(b), static_cast<size_t>(a), g);
  // Topological order: depth-first search from every unreached vertex in
  // increasing order; a back edge is a cycle.
  std::vector<size_t> order;
  order.reserve(nv);
  try {
    boost::topological_sort(g, std::back_inserter(order));
  } catch (const boost::not_a_dag&) {
    // A cycle, including an index linked to itself, leaves groups unchanged.
    return -1;
  }
  std::vector<char> placed(nv, 0);
  std::vector<size_t> queue;
  // Every search starts from all-white colours: after each one, the
  // vertices it reached are made white again.
  std::vector<boost::default_color_type> colour(nv, boost::white_color);
  // topological_sort emits vertices after their targets, so the reverse walk meets roots first,
  // and any vertex still unplaced is a root.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (placed[*it]) continue;
    std::vector<int32_t> group;
    queue.assign(1, *it);
    colour[*it] = boost::gray_color;
    for (size_t q = 0; q < queue.size(); ++q) {
      const size_t v = queue[q];
      group.push_back(static_cast<int32_t>(v));
      for (auto [e, end] = boost::out_edges(v, g); e != end; ++e) {
        const size_t t = boost::target(*e, g);
        if (colour[t] != boost::white_color) continue;
        colour[t] = boost::gray_color;
        queue.push_back(t);
      }
    }
    for (int32_t v : group) {
      placed[static_cast<size_t>(v)] = 1;
      // Resetting the colours lets a vertex join several groups: links (1, 0) and (1, 2) give {2,
      // 1} and {0, 1}. placed only stops it from starting a group itself.
      colour[static_cast<size_t>(v)] = boost::white_color;
    }
    if (dropSingletons && group.size() == 1) continue;
    groups.push_back(std::move(group));
  }
  return static_cast<int>(groups.size());
}
