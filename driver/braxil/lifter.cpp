/*
 * Lifts alignments from the haplotype walks of a graph onto a target reference. run_lift loads the
 * target index and the graph, then lets a reader feed record blocks to Lifter, whose operator()
 * cuts each block into runs of one read name. For a run, lift() gathers candidates, has the graph
 * lift them and thins overlaps, and choose() picks one alignment or pair. rewriteRecord() builds
 * the new records, and operator() repairs their mate fields and appends them to the pipe's output
 * block. Scratch and output blocks belong to one pipe and need no lock; finish() hands on the
 * partly filled blocks.
 */
#include "driver/braxil/lifter.h"

#include <getopt.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "driver/braxil/bamreader.h"
#include "driver/braxil/bamwriter.h"
#include "driver/braxil/braxil.h"
#include "driver/braxil/samtext.h"
#include "driver/braxil/sorter.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"

namespace braxil {

namespace {

// Part of the result: another seed would let another pair win among equal scores in choose().
constexpr uint64_t kTieSeed = 0xc70f6907;
// Indexed by the low four bits of a packed CIGAR word, so the order of the letters must follow the
// BAM operation codes.
constexpr const char kCigarOps[] = "MIDNSHP=XB";

const OptionSet::Entry kLiftOptions[] = {
    kInputRow,
    kBamOutputRow,
    kPartsRow,
    kThreadsRow,
    kOutputOptionRow,
    {"fa_idx", 1, 'F', "target fa index file (.fai)"},
    {"prefix", 1, 'P', "target prefix in graph file (default: GRCh38#0#)"},
    {"gfa_file", 1, 'g', "gfa graph file"},
    {nullptr, 0, 0, nullptr},
};

using AlignInfo = Lifter::AlignInfo;

// Compares placement only; nm and score are left out. choose() uses it so that the same alignment
// found twice does not count as a tie, which would bring the mapping quality down to 0.
bool same_align(const GFA::PartialAlign& x, const GFA::PartialAlign& y) {
  return x.tid == y.tid && x.sloc == y.sloc && x.eloc == y.eloc && x.off_s == y.off_s && x.off_e == y.off_e &&
         x.rev == y.rev && x.cigar == y.cigar;
}

// Read bases the CIGAR covers, soft clips included, hard clips not: 5S90M2I3D gives 5 + 90 + 2 =
// 97. operator() compares this with l_seq before it trusts a lifted CIGAR.
int32_t cigar_read_length(const Cigar& cigar) {
  int64_t n = 0;
  for (uint32_t op : cigar) {
    switch (op & 0xf) {
      case 0: case 1: case 4: case 7: case 8: n += op >> 4; break;
      default: break;
    }
  }
  return static_cast<int32_t>(n);
}

// Reference bases spanned, deletions and skips included: 5S90M2I3D gives 90 + 3 = 93. Added to a
// start position it yields the half-open end.
int32_t cigar_ref_length(const Cigar& cigar) {
  int64_t n = 0;
  for (uint32_t op : cigar) {
    switch (op & 0xf) {
      case 0: case 2: case 3: case 7: case 8: n += op >> 4; break;
      default: break;
    }
  }
  return static_cast<int32_t>(n);
}

// The length sits above the four operation bits: 1440 is 90 << 4 with operation 0 and prints as
// 90M.
std::string cigar_text(const Cigar& cigar) {
  std::string t;
  for (uint32_t op : cigar) t += std::to_string(op >> 4) + kCigarOps[op & 0xf];
  return t;
}

// NM of a record when it has an integer type, else 0.
int32_t record_nm(const char* body) {
  // The value begins with its type letter, so the number starts at v + 1. Aux values have no
  // alignment, hence the rd_ helpers instead of casts.
  AuxHit hit = find_aux(body, "NM");
  if (hit.size <= 0) return 0;
  const char* v = hit.value;
  switch (v[0]) {
    case 'c': return static_cast<int8_t>(v[1]);
    case 'C': return static_cast<uint8_t>(v[1]);
    case 's': return static_cast<int16_t>(rd_u16(v + 1));
    case 'S': return rd_u16(v + 1);
    case 'i': return rd_i32(v + 1);
    case 'I': return static_cast<int32_t>(rd_u32(v + 1));
    default: return 0;
  }
}

}  // namespace

// The body is hashed in 8-byte words and the remaining bytes as one short word. Words are loaded
// in the machine's byte order, so the hash, and with it the choice among ties, is tied to that
// order.
uint64_t murmur_hash64a(const void* key, size_t len, uint64_t seed) {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  uint64_t h = seed ^ (len * m);
  const unsigned char* data = static_cast<const unsigned char*>(key);
  // End of the whole words: for 43 bytes this is data + 40, leaving a rest of 3.
  const unsigned char* end = data + (len & ~size_t(7));
  for (; data != end; data += 8) {
    uint64_t k;
    memcpy(&k, data, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  size_t rest = len & 7;
  if (rest) {
    uint64_t k = 0;
    // Runs from the last byte to the first so that data[0] ends up lowest, as in a little-endian
    // load of the missing word.
    for (size_t i = rest; i-- > 0;) k = k << 8 | data[i];
    h ^= k;
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// Later @SQ lines are dropped, since the one block of target lines replaces them all; other lines
// keep their order.
std::string lift_header_text(const std::string& input_text, const std::vector<Contig>& targets) {
  std::string text;
  bool placed = false;
  for (const std::string& line : split_by_char(input_text, '\n')) {
    if (line.compare(0, 3, "@SQ") != 0) {
      text += line + "\n";
      continue;
    }
    if (placed) continue;
    placed = true;
    for (const Contig& c : targets) text += std::string("@SQ\tSN:") + c.name + "\tLN:" + std::to_string(c.length) + "\n";
  }
  // Every piece was appended with its own newline; the last one goes.
  if (!text.empty()) text.pop_back();
  return text;
}

// hap_contigs is a reference, so in_header must outlive the use of this stage. target_contigs is a
// copy, but its names still point at the keys of out_header's index, so out_header must outlive it
// too.
Lifter::Lifter(thread_coop& pool, size_t block_size, size_t num_blocks, size_t num_pipes, BlockStage* n,
               GFA::ReadLiftByGraph* g, const Header& out_header, const Header& in_header, int dbg)
    : PipeStage(pool, block_size, num_blocks, num_pipes),
      next(n),
      debug(dbg),
      hap_contigs(in_header.contigs),
      target_contigs(out_header.contigs),
      target_index(out_header.index),
      out_blocks(num_pipes, nullptr),
      graph(g),
      work(num_pipes) {
  lift_counter = ResourceProfiler::counter("lift");
  graph->setHaps(in_header.contigs);
}

// Waits for running tasks first, because they use members that are gone once this destructor ends.
// Blocks still held go back to next, which must then be alive; after finish() the slots are null
// and next is not touched.
Lifter::~Lifter() {
  quiesce();
  for (Block* b : out_blocks)
    if (b) next->free(b);
}

// Besides debug output this text is the key that choose() hashes for ties, so a change of format
// changes which alignment wins.
std::string Lifter::text(const AlignInfo& a) const {
  return a.toString(target_contigs, true) + "," + std::to_string(a.nm) + "," + std::to_string(a.score);
}

// Works in one pass over the sorted list, comparing each entry with the last kept one. Of two that
// overlap the lower nm stays, and on equal nm the earlier. Example: [100,200) with nm 3 and
// [150,250) with nm 1 leave the second, and [220,300) is then compared with that one.
size_t Lifter::mergeOverlaps(AlignInfo* list, size_t n) {
  std::sort(list, list + n, [](const AlignInfo& x, const AlignInfo& y) {
    if (x.tid != y.tid) return x.tid < y.tid;
    if (x.sloc != y.sloc) return x.sloc < y.sloc;
    if (x.eloc != y.eloc) return x.eloc < y.eloc;
    return !x.rev && y.rev;
  });
  // Swaps, not copies, so that every entry keeps its CIGAR storage.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    AlignInfo& a = list[i];
    // Ends are exclusive, so an entry that starts exactly at the previous end does not overlap it.
    if (kept == 0 || a.tid != list[kept - 1].tid || a.sloc >= list[kept - 1].eloc) {
      if (i != kept) std::swap(list[kept], a);
      ++kept;
    } else if (a.nm < list[kept - 1].nm) {
      // The loser moves to slot i, which the loop has already passed, so it is not looked at
      // again.
      std::swap(list[kept - 1], a);
    }
  }
  return kept;
}

void Lifter::mergeOverlaps(std::vector<AlignInfo>& list) { list.resize(mergeOverlaps(list.data(), list.size())); }

// Picks the pair with the lowest score, or the best single alignment when one list is empty.
// chosen and qual are left untouched when nothing qualifies, so the caller must preset them to
// empty and 0. The spans may point into reused storage, as the winner is copied out.
void Lifter::choose(std::span<const AlignInfo> a0, std::span<const AlignInfo> a1, AlignInfo chosen[2],
                    int& qual) const {
  // Stands in for the absent mate; its nm and score of 0 add nothing to the sums.
  static const AlignInfo kEmpty;
  using Pair = std::pair<const AlignInfo*, const AlignInfo*>;
  if (a0.empty() && a1.empty()) {
    if (debug > 2) fputs("No bestAlign found\n", stderr);
    return;
  }
  // Lowest and runner-up score, -1 while unset. Their distance becomes the mapping quality.
  int best = -1, second = -1;
  Pair pick{nullptr, nullptr};
  thread_local std::vector<Pair> ties;
  ties.clear();
  // Highest score still worth a look: the runner-up if it is closer than best + 40, else best +
  // 40. With best 90 and no runner-up it is 130; with a runner-up of 100 it is 100, since a worse
  // candidate could change neither value.
  auto bound = [&] {
    int b = best < 0 ? max_score : best + 40;
    if (second >= 0 && second < b) b = second;
    return b;
  };
  // Keeps best, second, pick and ties in step. A new best starts a fresh list of ties and demotes
  // the old best to runner-up.
  auto update = [&](const Pair& p, int s) {
    if (best < 0 || s < best) {
      pick = p;
      ties.assign(1, p);
      second = best;
      best = s;
      if (debug > 2) fputc('*', stderr);
    } else if (s == best) {
      // A different placement with the same score makes the runner-up equal to the best, so the
      // quality becomes 0.
      if (!same_align(*p.first, *pick.first) || !same_align(*p.second, *pick.second)) {
        ties.push_back(p);
        second = best;
        if (debug > 2) fputc('#', stderr);
      }
    } else if (second < 0 || s < second) {
      second = s;
    }
  };
  if (!a0.empty() && !a1.empty()) {
    for (const AlignInfo& x : a0) {
      int b = bound();
      if (x.score > b) continue;
      for (const AlignInfo& y : a1) {
        // Mates must lie on one target and on opposite strands. The TLEN arithmetic in operator()
        // relies on the shared target.
        if (y.tid != x.tid || y.rev == x.rev || x.score + y.score > b) continue;
        // Fragment length from the start of the forward mate to the end of the reverse one;
        // negative when the reverse mate ends before the forward one starts.
        int f = x.rev ? x.eloc - y.sloc : y.eloc - x.sloc;
        // Lengths from 0 to 500 cost nothing. A length of 1200 costs 1200 / 50 = 24, and -120
        // costs 120 / 50 + 10 = 12.
        int penalty = f < 0 ? (-f) / 50 + 10 : f > 500 ? f / 50 : 0;
        int s = x.score + y.score + penalty;
        if (debug > 2) fprintf(stderr, " (%s,%s,%d)", text(x).c_str(), text(y).c_str(), s);
        update(Pair{&x, &y}, s);
      }
    }
  } else {
    const bool first = !a0.empty();
    if (debug > 2) fputs(first ? "aligns_0 only " : "aligns_1 only ", stderr);
    for (const AlignInfo& x : first ? a0 : a1) {
      if (debug > 2) fprintf(stderr, "%s ", text(x).c_str());
      // The bound is taken afresh for each candidate here, while the pair loop takes it once per
      // first mate.
      if (x.score > bound()) continue;
      update(first ? Pair{&x, &kEmpty} : Pair{&kEmpty, &x}, x.score);
    }
  }
  if (debug > 2) fputc('\n', stderr);
  // Reached without a pick when each candidate was passed over, for example when the mates lie on
  // different targets.
  if (!pick.first) {
    if (debug > 2) fputs("No bestAlign found\n", stderr);
    return;
  }
  int nm = pick.first->nm + pick.second->nm;
  // The limit applies to the sum over both mates. Beyond it nothing is chosen, and operator()
  // writes the mapped primaries as unmapped.
  if (nm > max_nm) {
    if (debug > 2) {
      fprintf(stderr, "bestAlign has bad quality qm %d nm %d\n", best, nm);
      fprintf(stderr, "bestAlign (%s,%s,%d)\n", text(*pick.first).c_str(), text(*pick.second).c_str(), qual);
    }
    return;
  }
  // Among equal scores the lowest hash of the pair's text wins. The choice thus follows from the
  // alignments themselves and not from the order in which they were listed or from the thread that
  // ran the group.
  if (ties.size() > 1) {
    uint64_t low = 0;
    for (size_t i = 0; i < ties.size(); ++i) {
      std::string key = text(*ties[i].first) + text(*ties[i].second);
      uint64_t h = murmur_hash64a(key.data(), key.size(), kTieSeed);
      if (i == 0 || h < low) {
        low = h;
        pick = ties[i];
      }
    }
  }
  // Without a runner-up the quality is 40. Otherwise it is the score distance, capped at 60: best
  // 30 and second 60 give 30.
  qual = second < 0 ? 40 : std::min(second - best, 60);
  chosen[0] = *pick.first;
  chosen[1] = *pick.second;
  if (debug > 2)
    fprintf(stderr, "bestAlign (%s,%s,%d)\n", text(chosen[0]).c_str(), text(chosen[1]).c_str(), qual);
}

// Mapped secondary and supplementary records join the primary as candidates, so another hit of the
// read may win, while the bases and qualities written come from the primary. The caller must pass
// primary as two nulls, because a non-null entry means that this mate's primary has been seen.
bool Lifter::lift(const std::vector<const char*>& group, const char* primary[2], AlignInfo chosen[2], int& qual) {
  // Per thread and reused from group to group, entries with their CIGAR
  // storage: no allocation once the lists have grown.
  struct Store {
    std::vector<AlignInfo> v;
    size_t n = 0;
    // Hands out a used entry before growing the list. The reference holds until the next add() on
    // the same store, and old contents remain, so callers set the fields.
    AlignInfo& add() {
      if (n == v.size()) v.emplace_back();
      return v[n++];
    }
  };
  thread_local Store cand[2], lifted[2];
  cand[0].n = cand[1].n = lifted[0].n = lifted[1].n = 0;
  for (const char* body : group) {
    const Core c = load_core(body);
    if (c.flag & 0x4) continue;
    // Records without the second-in-pair flag, unpaired reads among them, count as mate 0.
    int mate = (c.flag & 0x80) ? 1 : 0;
    // 0x900 joins the secondary and supplementary flags; a record with neither is the primary.
    if (!(c.flag & 0x900)) {
      if (primary[mate]) {
        // Two templates share the name: no defined outcome, so skip them.
        double_primary.fetch_add(1);
        primary[0] = primary[1] = nullptr;
        return false;
      }
      primary[mate] = body;
    }
    AlignInfo& a = cand[mate].add();
    a.tid = c.refID;
    a.sloc = c.pos;
    const char* cig = body + 32 + c.l_read_name;
    a.cigar.resize(c.n_cigar_op);
    for (size_t i = 0; i < c.n_cigar_op; ++i) a.cigar[i] = rd_u32(cig + 4 * i);
    a.eloc = c.pos + cigar_ref_length(a.cigar);
    // The offsets cover the whole read, clips included, because cigar_read_length counts soft
    // clips.
    a.off_s = 0;
    a.off_e = cigar_read_length(a.cigar);
    a.rev = c.flag & 0x10;
    a.nm = record_nm(body);
    // Each mismatch or gap base costs 30, so nm 2 scores 60. Scores are costs: lower is better.
    a.score = 30 * a.nm;
  }
  // Without a primary there is no record to rewrite. This still counts as success, so the caller
  // tallies the records as unmapped or not primary.
  if (!primary[0] && !primary[1]) return true;
  for (int m = 0; m < 2; ++m) {
    if (debug > 1) fputs(m == 0 ? "first reads\n" : "second reads\n", stderr);
    Store& out = lifted[m];
    for (size_t i = 0; i < cand[m].n; ++i) {
      const AlignInfo& a = cand[m].v[i];
      AlignInfo& r = out.add();
      r.nm = a.nm;
      r.score = a.score;
      bool left = false;
      if (!graph->lift(a, r, &left)) {
        // Gives the slot back, to be filled by the next candidate.
        --out.n;
        if (left) outside.fetch_add(1);
      }
    }
    out.n = mergeOverlaps(out.v.data(), out.n);
  }
  if (debug > 1) {
    fprintf(stderr, "candidates for read %s:\n", rec_name(group[0]));
    for (int m = 0; m < 2; ++m) {
      fprintf(stderr, "Read%d : %d\n", m, static_cast<int>(lifted[m].n));
      for (size_t i = 0; i < lifted[m].n; ++i) fprintf(stderr, "\t%s", text(lifted[m].v[i]).c_str());
      fputc('\n', stderr);
    }
    fflush(stderr);
  }
  // Alignments of a mate that has no primary could not be written, and leaving them in would let
  // them steer the pairing. With its list empty, choose() ranks the other mate alone.
  for (int m = 0; m < 2; ++m)
    if (!primary[m]) lifted[m].n = 0;
  choose({lifted[0].v.data(), lifted[0].n}, {lifted[1].v.data(), lifted[1].n}, chosen, qual);
  return true;
}

// Builds the record front to back: fixed fields, name, new CIGAR, bases and qualities, then tags.
// Mapping quality, mate fields and TLEN are copied from the input and left for operator() to set.
// With an empty a it yields a record without CIGAR.
void Lifter::rewriteRecord(const char* body, const AlignInfo& a, std::vector<char>& buf) const {
  const Core c = load_core(body);
  const uint32_t size = rec_size(body);
  const size_t cig_off = 32 + c.l_read_name;
  const size_t seq_off = cig_off + 4 * static_cast<size_t>(c.n_cigar_op);
  // Two bases share a byte, rounded up: 5 bases take 3 bytes.
  const size_t seq_bytes = (static_cast<size_t>(c.l_seq) + 1) / 2;
  const size_t qual_off = seq_off + seq_bytes;
  const size_t aux_off = qual_off + static_cast<size_t>(c.l_seq);
  const size_t new_cig = 4 * a.cigar.size();
  // Room for the record and the bases as letters.
  buf.resize(4 + size + new_cig + static_cast<size_t>(c.l_seq));
  // The first four bytes are kept free for the length word, which is known only at the end.
  char* out = buf.data() + 4;
  memcpy(out, body, 32);
  wr_i32(out, a.tid);
  wr_i32(out + 4, a.sloc);
  wr_u16(out + 12, static_cast<uint16_t>(a.cigar.size()));
  // Only the strand bit changes here; the other flags are carried over.
  uint16_t flag = static_cast<uint16_t>((c.flag & ~0x10) | (a.rev ? 0x10 : 0));
  wr_u16(out + 14, flag);
  memcpy(out + 32, body + 32, c.l_read_name);
  char* w = out + cig_off;
  for (uint32_t op : a.cigar) {
    memcpy(w, &op, 4);
    w += 4;
  }
  // BAM stores bases and qualities in the direction of the reference, so both must be turned when
  // the lift changes the strand.
  const bool flip = a.rev != ((c.flag & 0x10) != 0);
  if (flip && c.l_seq > 0) {
    // Scratch behind the largest size the record can reach (old size plus the new CIGAR), so the
    // letters do not overlap the output being written.
    char* letters = buf.data() + 4 + size + new_cig;
    bam1_decode_seq(c.l_seq, reinterpret_cast<const uint8_t*>(body + seq_off), letters, true);
    bam1_encode_seq(c.l_seq, reinterpret_cast<uint8_t*>(w), letters, false);
    w += seq_bytes;
    // Qualities are single bytes and are simply reversed: with 4 bases, output 0 takes input 3.
    for (int32_t i = 0; i < c.l_seq; ++i) w[i] = body[qual_off + static_cast<size_t>(c.l_seq - 1 - i)];
    w += c.l_seq;
  } else {
    memcpy(w, body + seq_off, seq_bytes + static_cast<size_t>(c.l_seq));
    w += seq_bytes + static_cast<size_t>(c.l_seq);
  }
  const char* p = body + aux_off;
  const char* end = body + size;
  bool tp_array = false;
  // A pass of its own, because the tp array may come after the tp character tag that it displaces.
  for (const char* q = p; q < end;) {
    size_t n = aux_field_size(q, end);
    if (!n) break;
    if (q[0] == 't' && q[1] == 'p' && q[2] == 'B') tp_array = true;
    q += n;
  }
  while (p < end) {
    size_t n = aux_field_size(p, end);
    if (!n) break;
    // Keeps one tp tag per record: the array form wins over the character form.
    if (!(tp_array && p[0] == 't' && p[1] == 'p' && p[2] == 'A')) {
      memcpy(w, p, n);
      // NM and MD describe the alignment to the haplotype, so they are kept under other names, XM
      // and XD, and do not pass for values against the target.
      if ((p[0] == 'N' && p[1] == 'M') || (p[0] == 'M' && p[1] == 'D')) w[0] = 'X';
      w += n;
    }
    p += n;
  }
  // The length word does not count itself, hence the extra 4 in the final resize.
  uint32_t new_size = static_cast<uint32_t>(w - out);
  memcpy(buf.data(), &new_size, 4);
  buf.resize(4 + new_size);
}

// Handles one block from start to end. Calls for the same pipe do not overlap, so the scratch and
// output block of that pipe can be used without a lock. Names are grouped within the block, so all
// records of a name must arrive in the same block.
void Lifter::operator()(Block* b, size_t pipe) {
  ResourceProfiler::Timer timer(lift_counter);
  Work& wk = work[pipe];
  Block*& out = out_blocks[pipe];
  if (!out) out = next->alloc();
  const int32_t n_targets = static_cast<int32_t>(target_contigs.size());
  // Copies a finished record into the output block, first passing a full block to the next stage.
  // A record too large even for an empty block throws.
  auto append = [&](const std::vector<char>& rec) {
    size_t n = rec.size();
    if (out->used + n > out->capacity) {
      if (out->used == 0) throw_record_too_large(n, out->capacity);
      next->submit(out);
      // Cleared before alloc(), so that if alloc() throws the destructor does not free a block
      // that next already owns.
      out = nullptr;
      out = next->alloc();
      if (n > out->capacity) throw_record_too_large(n, out->capacity);
    }
    memcpy(out->data() + out->used, rec.data(), n);
    out->used += static_cast<uint32_t>(n);
  };
  Counts n;
  wk.loose.clear();
  const char* p = b->data();
  const char* stop = p + b->used;
  while (p < stop) {
    wk.group.clear();
    const char* first = p + 4;
    while (p < stop) {
      const char* body = p + 4;
      // Only neighbours are compared, so a group is a run of equal names. The first record is
      // taken unconditionally, which keeps the outer loop moving.
      if (body != first && strcmp(rec_name(body), rec_name(first)) != 0) break;
      wk.group.push_back(body);
      p += size_t(rd_u32(p)) + 4;
    }
    if (debug > 1) fprintf(stderr, "lift read %s\n", rec_name(first));
    const char* primary[2] = {nullptr, nullptr};
    AlignInfo* chosen = wk.chosen;
    for (int m = 0; m < 2; ++m) {
      // Empty, keeping the CIGAR storage.
      AlignInfo& e = chosen[m];
      e.tid = e.sloc = e.eloc = e.off_s = e.off_e = -1;
      e.cigar.clear();
      e.rev = false;
      e.nm = e.score = 0;
    }
    int qual = 0;
    // Mates seen in the group (any record): a paired group that lacks one
    // is noted for the check that the input is grouped by name.
    bool paired = false, seen[2] = {false, false};
    for (const char* body : wk.group) {
      const uint16_t flag = rec_flag(body);
      paired |= (flag & 0x1) != 0;
      seen[(flag & 0x80) ? 1 : 0] = true;
    }
    if (paired && !(seen[0] && seen[1])) wk.loose.push_back(first);
    if (!lift(wk.group, primary, chosen, qual)) {
      // The whole group is counted as skipped, not just the two clashing primaries.
      n.skipped += wk.group.size();
      continue;
    }
    for (const char* body : wk.group) {
      const uint16_t flag = rec_flag(body);
      if (flag & 0x4)
        ++n.unmapped_input;
      else if (flag & 0x900)
        ++n.not_primary;
    }
    bool placed[2] = {false, false};
    for (int m = 0; m < 2; ++m) {
      if (!primary[m] || chosen[m].tid < 0) continue;
      int32_t len = cigar_read_length(chosen[m].cigar);
      int32_t l_seq = load_core(primary[m]).l_seq;
      // A CIGAR that does not cover exactly the stored bases would make an invalid record, so the
      // mate is treated as not lifted and written unmapped below.
      if (len != l_seq) {
        if (debug)
          fprintf(stderr, "Cigar length mismatch for read %s %s %d %d\n", rec_name(primary[m]),
                  cigar_text(chosen[m].cigar).c_str(), len, l_seq);
        chosen[m].tid = -1;
        continue;
      }
      rewriteRecord(primary[m], chosen[m], wk.rec[m]);
      placed[m] = chosen[m].tid >= 0;
    }
    if (debug > 1) fprintf(stderr, "aligned flags (%c, %c)\n", placed[0] ? 't' : 'f', placed[1] ? 't' : 'f');
    for (int m = 0; m < 2; ++m) {
      if (!placed[m]) continue;
      char* body = wk.rec[m].data() + 4;
      wr_u16(body + 14, static_cast<uint16_t>(rec_flag(body) & ~0x4));
      // Byte 9 is the mapping quality. Both mates get the same value, as it was derived from the
      // pair.
      body[9] = static_cast<char>(qual & 0xff);
    }
    // A mapped primary record that could not be lifted is written unmapped
    // (its sequence in the read's own orientation, no CIGAR, NM and MD as
    // XM and XD), beside its mate when that was placed.
    bool unlifted[2] = {false, false};
    for (int m = 0; m < 2; ++m) {
      if (!primary[m] || placed[m]) continue;
      unlifted[m] = true;
      rewriteRecord(primary[m], wk.unmapped, wk.rec[m]);
      char* r = wk.rec[m].data() + 4;
      // Sets the unmapped flag and clears proper pair (0x2) and mate reverse (0x20); the latter is
      // set again below if the mate lies on the reverse strand.
      uint16_t f = static_cast<uint16_t>((rec_flag(r) | 0x4) & ~0x22);
      const int o = 1 - m;
      if (placed[o]) {
        // Placed at its mate's position, as unmapped mates are.
        wr_i32(r, chosen[o].tid);
        wr_i32(r + 4, chosen[o].sloc);
        wr_i32(r + 20, chosen[o].tid);
        wr_i32(r + 24, chosen[o].sloc);
        f = static_cast<uint16_t>(f & ~0x8);
        if (chosen[o].rev) f |= 0x20;
      } else {
        wr_i32(r + 20, -1);
        wr_i32(r + 24, -1);
        if (f & 0x1) f |= 0x8;
      }
      wr_u16(r + 14, f);
      r[9] = 0;
      wr_i32(r + 28, 0);
    }
    if (placed[0] && placed[1]) {
      char* r0 = wk.rec[0].data() + 4;
      char* r1 = wk.rec[1].data() + 4;
      // The 5' end of each mate: the start on the forward strand, the last covered base on the
      // reverse strand.
      int32_t p0 = chosen[0].rev ? chosen[0].eloc - 1 : chosen[0].sloc;
      int32_t p1 = chosen[1].rev ? chosen[1].eloc - 1 : chosen[1].sloc;
      // Both ends count. A forward mate 0 on [100,250) and a reverse mate 1 on [300,450) give p0
      // 100, p1 449 and TLEN 350, with -350 for mate 1.
      int32_t tlen = p0 <= p1 ? p1 - p0 + 1 : p1 - p0 - 1;
      wr_i32(r0 + 28, tlen);
      wr_i32(r1 + 28, -tlen);
      wr_i32(r0 + 20, chosen[1].tid);
      wr_i32(r0 + 24, chosen[1].sloc);
      wr_i32(r1 + 20, chosen[0].tid);
      wr_i32(r1 + 24, chosen[0].sloc);
      // Clears mate reverse and mate unmapped, which described the input, before setting them from
      // the new strands.
      uint16_t f0 = static_cast<uint16_t>(rec_flag(r0) & ~0x28), f1 = static_cast<uint16_t>(rec_flag(r1) & ~0x28);
      if (chosen[1].rev) f0 |= 0x20;
      if (chosen[0].rev) f1 |= 0x20;
      wr_u16(r0 + 14, f0);
      wr_u16(r1 + 14, f1);
    } else if (placed[0] || placed[1]) {
      int m = placed[0] ? 0 : 1;
      char* r = wk.rec[m].data() + 4;
      uint16_t f = rec_flag(r);
      if (m == 1 || (f & 0x1)) {
        // The mate is unmapped or not written: point at this record itself
        // (where an unmapped mate is placed), no proper pair.
        f = static_cast<uint16_t>((f | 0x8) & ~0x22);
        // Reads the strand from the unmapped mate's finished record, so the loop that writes those
        // must have run before.
        if (unlifted[1 - m] && (rec_flag(wk.rec[1 - m].data() + 4) & 0x10)) f |= 0x20;
        wr_u16(r + 14, f);
        wr_i32(r + 20, chosen[m].tid);
        wr_i32(r + 24, chosen[m].sloc);
        wr_i32(r + 28, 0);
      } else if (rd_i32(r + 20) >= n_targets) {
        wr_i32(r + 20, -1);
        wr_i32(r + 24, -1);
      }
    }
    for (int m = 0; m < 2; ++m) {
      if (placed[m]) {
        append(wk.rec[m]);
        ++n.lifted;
      } else if (unlifted[m]) {
        append(wk.rec[m]);
        ++n.unlifted;
      }
    }
  }
  // A mapped primary ends up either lifted or unlifted, and the other records fall under one of
  // the remaining counts, so the sum is the number of records read.
  n.records += n.lifted + n.unlifted + n.not_primary + n.unmapped_input + n.skipped;
  // The names in loose point into b, so this must come before free(b).
  check_grouped(wk.loose);
  counts.add(n);
  free(b);
}

void Lifter::check_grouped(std::vector<const char*>& loose) {
  // With name-grouped input a name makes one run; the same name in two
  // runs of one block means mates or alignments apart (coordinate order),
  // whose mate fields the lift cannot rebuild.
  if (loose.size() > 1) {
    // Sorting pointers by name brings equal names together, so comparing neighbours finds any
    // repeat.
    std::sort(loose.begin(), loose.end(), [](const char* x, const char* y) { return strcmp(rec_name(x), rec_name(y)) < 0; });
    for (size_t i = 1; i < loose.size(); ++i)
      if (strcmp(rec_name(loose[i - 1]), rec_name(loose[i])) == 0)
        throw InvalidArgument(err_msg("lift needs input grouped by read name (samtools sort -n, or the aligner's own "
                                      "order): the records of read %s are not together\n",
                                      rec_name(loose[i])));
  }
  loose.clear();
}

// Each pipe is waited for before its output block is read, since a running task could still swap
// it. next->finish() comes last, when all blocks have been handed over.
int Lifter::finish() {
  for (size_t i = 0; i < pipes.size(); ++i) {
    wait_pipe(i);
    if (Block* b = out_blocks[i]) {
      // Emptied first, so that the destructor does not free a block that next has taken.
      out_blocks[i] = nullptr;
      if (b->used)
        next->submit(b);
      else
        next->free(b);
    }
  }
  return next->finish();
}

namespace {

struct LiftSettings : StageSettings {
  std::string fai, gfa, prefix = "GRCh38#0#";
};

// False when the header's HD line says SO:coordinate without GO:query.
bool name_grouped_header(const std::string& text) {
  if (text.compare(0, 4, "@HD\t") != 0) return true;
  const std::string hd = text.substr(0, text.find('\n'));
  bool coordinate = false, query = false;
  for (const std::string& field : split_by_char(hd, '\t')) {
    if (field == "SO:coordinate") coordinate = true;
    if (field == "GO:query") query = true;
  }
  return !coordinate || query;
}

// Writes to a file in two phases: lifted blocks go into the sorter, then a merge of the sorted
// parts fills the writer. With output "-" the lifter feeds the writer directly and the records
// stay unsorted, without an index. Returns 1 when the index cannot be loaded or the input is
// sorted by coordinate.
int run_lift(const LiftSettings& s) {
  fputs("load target ref index\n", stderr);
  FaiIndex fai;
  if (fai.load(s.fai.c_str()) != 0) return 1;
  Header out_header;
  for (const std::string& name : fai.names) out_header.add_contig(name, fai.entries.find(name)->second.length);
  int debug = 0;
  if (const char* d = getenv("dbg")) debug = atoi(d);
  fputs("load graph start\n", stderr);
  auto* gfalifter = new GFA::ReadLiftByGraph(out_header.contigs);
  // The pool is not started yet: the load parses with the run's threads.
  gfalifter->gfa.load_threads = s.threads;
  std::string conf = "gfa=" + s.gfa + ",ref_prefix=" + s.prefix;
  if (debug) conf += ",debug=" + std::to_string(debug);
  gfalifter->conf(conf.c_str());
  fputs("load graph done\n", stderr);

  WorkerPool workers(s.threads);
  thread_coop& pool = workers.pool();
  const size_t T = static_cast<size_t>(s.threads);
  const size_t P = static_cast<size_t>(s.parts > 0 ? s.parts : default_parts(s.threads));
  auto* reader = new AutoReader(s.input, P);
  // A reference into the reader, which therefore has to live as long as the lifter works.
  const Header& in_header = reader->header();
  if (!name_grouped_header(in_header.text)) {
    fprintf(stderr,
            "lift needs input grouped by read name (samtools sort -n, or the aligner's own order): %s is sorted by "
            "coordinate\n",
            s.input == "-" ? "the input" : s.input.c_str());
    delete reader;
    delete gfalifter;
    workers.stop();
    return 1;
  }
  // Needs both headers: the target contigs from the index and the other lines from the input.
  out_header.text = lift_header_text(in_header.text, out_header.contigs);
  StatsMap stats;
  CoordIndexer* indexer = nullptr;
  Sorter* sorter = nullptr;
  BamWriter* writer = nullptr;
  Lifter* lifter = nullptr;
  if (s.output != "-") {
    indexer = new CoordIndexer;
    sorter = new Sorter(indexer, pool, kBlockSize16M, 2 * T, P, Sorter::kPartSize, s.output);
    lifter = new Lifter(pool, kBlockSize16M, 2 * T, P, sorter, gfalifter, out_header, in_header, debug);
    workers.run_phase([&] { reader->run(pool, *lifter); });
    reader->stats(stats);
    reset_idle_counter();
    // Created after the lift phase, when the sorter has its input and the merge is about to begin.
    writer = new BamWriter(s.output, s.output_options, out_header, pool, indexer);
    workers.run_phase([&] { sorter->merge(*writer, pool); });
    writer->add_output_stats(stats);
  } else {
    writer = new BamWriter("-", s.output_options, unsorted_header(out_header), pool, nullptr);
    lifter = new Lifter(pool, kBlockSize16M, 2 * T, P, writer, gfalifter, out_header, in_header, debug);
    workers.run_phase([&] { reader->run(pool, *lifter); });
    reader->stats(stats);
    reset_idle_counter();
    writer->add_output_stats(stats);
  }
  const Lifter::Counts c = lifter->counts_total();
  fprintf(stderr,
          "lift: %llu records read: %llu written lifted, %llu written unmapped (not liftable onto the target); not "
          "written: %llu secondary or supplementary, %llu unmapped in the input, %llu in skipped groups\n",
          static_cast<unsigned long long>(c.records), static_cast<unsigned long long>(c.lifted),
          static_cast<unsigned long long>(c.unlifted), static_cast<unsigned long long>(c.not_primary),
          static_cast<unsigned long long>(c.unmapped_input), static_cast<unsigned long long>(c.skipped));
  if (c.unlifted)
    fprintf(stderr, "Warning: %llu records could not be lifted onto the target and were written unmapped\n",
            static_cast<unsigned long long>(c.unlifted));
  if (uint64_t n = lifter->outside_count())
    fprintf(stderr, "Warning: %lu alignments lie outside their walk and were not lifted\n",
            static_cast<unsigned long>(n));
  if (uint64_t n = lifter->double_primary_count())
    fprintf(stderr, "Warning: %lu read groups with two primary records of one mate were skipped\n",
            static_cast<unsigned long>(n));
  // The writer and sorter go before the lifter that fed them, so the lifter must hold no output
  // block by now.
  delete reader;
  delete writer;
  delete sorter;
  delete indexer;
  delete lifter;
  delete gfalifter;
  workers.stop();
  return print_run_statistics(stats);
}

}  // namespace

int lift_main(int argc, char** argv) {
  OptionSet set;
  set.addTable(kLiftOptions);
  if (argc < 2) return print_subcommand_usage(argv[0], set);
  LiftSettings s;
  s.threads = hardware_threads();
  // The callback returns -1 for an option it has taken and 1 for an unknown one.
  const int status = parse_stage_options(set, argc, argv, s, [&](int c, const char* arg) {
    switch (c) {
      case 'F': s.fai = arg; return -1;
      case 'P': s.prefix = arg; return -1;
      case 'g': s.gfa = arg; return -1;
      default:
        fprintf(stderr, "Unknown option '-%c'\n", c == '?' || c == ':' ? optopt : c);
        return 1;
    }
  });
  // Zero or more is an exit code; a negative status means the run goes on.
  if (status >= 0) return status;
  if (optind < argc) {
    fprintf(stderr, "Incorrect number of parameters\n");
    return print_subcommand_usage(argv[0], set);
  }
  if (s.fai.empty()) {
    fprintf(stderr, "Missing target fa idx file\n");
    return 1;
  }
  if (s.gfa.empty()) {
    fprintf(stderr, "Missing gfa file\n");
    return 1;
  }
  // Names and options are checked before the index and graph are loaded, so that a typing error
  // shows at once.
  if (!output_options_valid(s.output_options)) return 1;
  if (!bam_output_name_valid(s.output, "-o")) return 1;
  echo_command_line();
  list_run_files(s.input, {s.output});
  return run_lift(s);
}

}  // namespace braxil
