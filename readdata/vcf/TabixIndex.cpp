// Tabix::Index: bins and linear offsets of one contig, built record by
// record, merged from worker pieces, trimmed, optimised and queried.
#include <algorithm>
#include <climits>
#include <typeinfo>

#include "base/exception.h"
#include "readdata/vcf/Tabix.h"

// lastBin may take bins.end() here because bins is declared before it and so is constructed first.
// With 14/5, topShift is 29, the number of position bits covered.
Tabix::Index::Index(const std::string& contigName, int minShift, int depth)
    : ContigIndex(contigName), min_shift(minShift), topShift(minShift + 3 * depth), lastBin(bins.end()) {}

Tabix::Index::~Index() = default;

// Tries levels from the finest up and takes the first where both ends fall into one cell; requires
// e > s. With 14/5, [20000, 30000) lies in window 1 and gives 4681 + 1 = 4682, while [16000,
// 17000) crosses a window border and gives bin 585 one level up.
uint32_t Tabix::Index::binOf(uint32_t s, uint32_t e) const {
  const uint64_t b = s, last = static_cast<uint64_t>(e) - 1;
  for (int shift = min_shift, l = depth(); l > 0; shift += 3, --l)
    if ((b >> shift) == (last >> shift)) return levelStart(l) + static_cast<uint32_t>(b >> shift);
  return 0;
}

// The member end still holds the end of the previous record, which is this record's start; offset
// is its end. Hence end may move only after windows and chunks have used it.
int32_t Tabix::Index::add(uint32_t s, uint32_t e, off_t offset) {
  e = checkRecord(s, e);
  if (static_cast<uint64_t>(e) - 1 >= (uint64_t{1} << topShift)) throw RuntimeError(err_msg("Locus %u out of range\n", e));
  if (intvs.empty()) firstWindow = static_cast<int32_t>(s >> min_shift);
  const int64_t w = static_cast<int64_t>((static_cast<uint64_t>(e) - 1) >> min_shift) - firstWindow;
  // New windows get this record's start, and existing ones keep their earlier offset. If the first
  // record lies in window 2 and the next in window 4, windows 3 and 4 both take the second
  // record's start.
  if (w >= static_cast<int64_t>(intvs.size())) intvs.resize(static_cast<size_t>(w) + 1, end);
  const uint32_t bin = binOf(s, e);
  // The previous record went into the same bin, so its chunk can simply grow; otherwise a new
  // chunk starts where that record ended.
  if (lastBin != bins.end() && lastBin->first == bin) {
    lastBin->second.chunks.back().second = offset;
  } else {
    lastBin = bins.try_emplace(bin).first;
    lastBin->second.loffset = 0;
    lastBin->second.chunks.emplace_back(end, offset);
  }
  end = offset;
  pos = s;
  return ++count;
}

// Linear offsets rebuilt from the bins' loffset values (a piece loaded from a
// CSI file), from the window *first on.
std::vector<off_t> Tabix::Index::linearFromBins(int64_t* first) const {
  std::vector<std::pair<int64_t, off_t>> starts;
  for (const auto& [bin, b] : bins) {
    int l = 0;
    while (l < depth() && levelStart(l + 1) <= bin) ++l;
    const uint32_t bo = levelStart(l);
    if (bin >= levelStart(l + 1))
      throw RuntimeError(err_msg("Bad bin %u in the index of contig %s\n", bin, name.c_str()));
    // First finest-level window the bin covers. In 14/5, bin 586 is cell 1 of level 4 and covers
    // eight windows, so it starts at window 8.
    const int64_t window = static_cast<int64_t>(bin - bo) << (topShift - 3 * l - min_shift);
    starts.emplace_back(window, b.loffset);
  }
  if (starts.empty()) return {};
  std::sort(starts.begin(), starts.end());
  const int64_t lo = starts.front().first, hi = starts.back().first;
  std::vector<off_t> out(static_cast<size_t>(hi - lo + 1), 0);
  for (const auto& [w, off] : starts) {
    off_t& slot = out[static_cast<size_t>(w - lo)];
    if (off == 0) continue;
    // Bins of different levels can start at the same window and must then agree; an loffset of 0
    // counts as unknown.
    if (slot != 0 && slot != off)
      throw RuntimeError(err_msg("Inconsistent linear offsets in the index of contig %s\n", name.c_str()));
    slot = off;
  }
  // Windows without a value take the one before them, the first ones the piece's begin. A falling
  // sequence is refused, because query uses these values as lower bounds.
  off_t prev = begin == INT64_MAX ? 0 : begin;
  for (off_t& v : out) {
    if (v == 0) v = prev;
    if (v < prev) throw RuntimeError(err_msg("Decreasing linear offsets in the index of contig %s\n", name.c_str()));
    prev = v;
  }
  *first = lo;
  return out;
}

void Tabix::Index::add(const GenomeIndex::ContigIndex& other, const BlockMap& blocks) {
  // The reference cast throws std::bad_cast if the piece is another kind of index.
  const Index& piece = dynamic_cast<const Index&>(other);
  if (piece.count <= 0) return;
  count += piece.count;
  // Built with the present end, where the piece gets attached, so it must come before end is moved
  // below. Pieces have to be added in file order.
  PieceOffsetMap T(blocks, piece.begin, piece.end, end);

  // The piece's linear offsets, by window of its own width.
  std::vector<off_t> rebuilt;
  const std::vector<off_t>* lin = &piece.intvs;
  int64_t pieceFirst = piece.firstWindow;
  if (piece.intvs.empty()) {
    rebuilt = piece.linearFromBins(&pieceFirst);
    lin = &rebuilt;
  }
  if (!lin->empty()) {
    // This index's window w starts at position w << min_shift, which lies in
    // the piece's window (w << min_shift) >> piece.min_shift.
    const int64_t pieceLastPos = ((pieceFirst + static_cast<int64_t>(lin->size())) << piece.min_shift) - 1;
    const int64_t lastWindow = pieceLastPos >> min_shift;
    if (intvs.empty()) firstWindow = 0;
    const off_t firstValue = T((*lin)[0]);
    // Starts behind the windows already present: these belong to earlier pieces, whose offsets are
    // lower and must stay.
    for (int64_t w = firstWindow + static_cast<int64_t>(intvs.size()); w <= lastWindow; ++w) {
      const int64_t pw = (w << min_shift) >> piece.min_shift;
      intvs.push_back(pw < pieceFirst ? firstValue : T((*lin)[static_cast<size_t>(pw - pieceFirst)]));
    }
  }
  end = T(piece.end);

  // Bins: the same numbers when both use the same levels, otherwise each
  // piece bin goes to the cell of this index that holds its range.
  const bool sameLevels = piece.min_shift == min_shift && piece.topShift == topShift;
  std::vector<Bin*> touched;
  for (const auto& [pbin, pb] : piece.bins) {
    if (pb.chunks.empty()) continue;
    uint32_t bin = pbin;
    if (!sameLevels) {
      int l = 0;
      while (l < piece.depth() && levelStart(l + 1) <= pbin) ++l;
      const int shift = piece.topShift - 3 * l;
      const uint64_t cell = pbin - levelStart(l);
      const uint64_t first = cell << shift;
      bin = 0;
      // Picks the finest level whose cells are at least as wide as the piece's bin; cells are
      // aligned, so one holds it whole. Bin 586 of 14/5 starts at 131072 with shift 17; in 16/5
      // shift 16 is too narrow, and shift 19 gives bin 585. If no level fits, bin 0 takes it.
      for (int s = min_shift, ll = depth(); ll > 0; s += 3, --ll)
        if (s >= shift && (first >> s) < (uint64_t{1} << (topShift - s))) {
          bin = levelStart(ll) + static_cast<uint32_t>(first >> s);
          break;
        }
    }
    Bin& b = bins.try_emplace(bin).first->second;
    for (const Chunk& c : pb.chunks) b.chunks.emplace_back(T(c.first), T(c.second));
    if (!sameLevels) touched.push_back(&b);
  }
  // Several piece bins may have landed in one bin, in order of bin number and not of offset, so
  // their chunks need merging. The pointers remain valid because inserting into a std::map does
  // not move its nodes.
  for (Bin* b : touched) mergeChunks(b->chunks, 0);
  lastBin = bins.empty() ? bins.end() : std::prev(bins.end());
}

// Cuts off what lies before offset. The scan of intvs can stop early as its values do not fall.
// For offset 250, chunk (100, 200) goes and (200, 300) becomes (250, 300). Emptied bins stay in
// the map until optimize erases them.
void Tabix::Index::dropLeading(uint32_t records, off_t offset) {
  count -= static_cast<int32_t>(records);
  for (off_t& v : intvs) {
    if (v >= offset) break;
    v = offset;
  }
  for (auto& [bin, b] : bins) {
    auto keep = std::find_if(b.chunks.begin(), b.chunks.end(), [&](const Chunk& c) { return c.second > offset; });
    b.chunks.erase(b.chunks.begin(), keep);
    if (!b.chunks.empty()) b.chunks.front().first = std::max(b.chunks.front().first, offset);
  }
  begin = offset;
}

void Tabix::Index::optimize(off_t minDistance, int flags) {
  const int cshift = (flags & 1) ? 16 : 0;
  // Runs from the finest level to the root, so a parent that has received its children's chunks is
  // itself tested afterwards.
  for (int l = depth(); l >= 0; --l) {
    const uint32_t g = levelStart(l), next = levelStart(l + 1);
    const int shift = topShift - 3 * l;
    for (auto it = bins.lower_bound(g); it != bins.end() && it->first < next;) {
      Bin& b = it->second;
      if (b.chunks.empty()) {
        it = bins.erase(it);
        continue;
      }
      // With cshift 16 the span is measured in compressed file bytes. The root has no parent and
      // is left out.
      if (l > 0 && (b.chunks.back().second >> cshift) - (b.chunks.front().first >> cshift) < minDistance) {
        // Bins 4681 to 4688 share the parent 585. It is created if absent, and its lower number
        // keeps it out of the level being walked.
        Bin& parent = bins[(it->first - 1) / 8];
        parent.chunks.insert(parent.chunks.end(), b.chunks.begin(), b.chunks.end());
        mergeChunks(parent.chunks, cshift);
        parent.changed = true;
        it = bins.erase(it);
        continue;
      }
      if (!intvs.empty()) {
        int64_t i = (static_cast<int64_t>(it->first - g) << (shift - min_shift)) - firstWindow;
        // Bins that start before the first or after the last stored window use the nearest value.
        i = std::clamp<int64_t>(i, 0, static_cast<int64_t>(intvs.size()) - 1);
        b.loffset = intvs[static_cast<size_t>(i)];
      }
      ++it;
    }
  }
  // The erasures may have left this iterator dangling.
  lastBin = bins.end();

  bool joined = false;
  if (flags & 1) {
    struct Ref {
      Chunk c;
      Bin* bin;
      size_t idx;
    };
    std::vector<Ref> all;
    for (auto& [n, b] : bins)
      for (size_t i = 0; i < b.chunks.size(); ++i) all.push_back({b.chunks[i], &b, i});
    std::sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.c < b.c; });
    bool overlap = false;
    if (flags & 2)
      for (size_t i = 1; i < all.size() && !overlap; ++i) overlap = all[i].c.first < all[i - 1].c.second;
    if (!overlap) {
      std::map<Bin*, std::vector<char>> joinNext;
      // Two chunks of one bin that are neighbours in file order, with no other bin's chunk between
      // them, can be joined. For A0 A1 B0 A2, A0 is marked and joins A1, while A2 stays separate.
      for (size_t i = 0; i + 1 < all.size(); ++i)
        if (all[i].bin == all[i + 1].bin && all[i + 1].idx == all[i].idx + 1) {
          auto& marks = joinNext[all[i].bin];
          marks.resize(all[i].bin->chunks.size(), 0);
          marks[all[i].idx] = 1;
        }
      for (auto& [b, marks] : joinNext) {
        ChunkList out;
        Chunk cur = b->chunks[0];
        for (size_t k = 1; k < b->chunks.size(); ++k) {
          if (marks[k - 1]) {
            cur.second = b->chunks[k].second;
          } else {
            out.push_back(cur);
            cur = b->chunks[k];
          }
        }
        out.push_back(cur);
        b->chunks.swap(out);
        b->chunks.shrink_to_fit();
      }
      for (auto& [n, b] : bins) b.changed = false;
      joined = true;
    }
  }
  if (!joined)
    for (auto& [n, b] : bins)
      if (b.changed) {
        b.changed = false;
        b.chunks.shrink_to_fit();
      }
}

bool Tabix::Index::query(uint32_t beg, uint32_t endPos, ChunkList& chunks) const {
  const uint64_t maxPos = uint64_t{1} << topShift;
  // An empty or reversed range is treated as the single position beg.
  uint64_t b = beg, e = endPos > beg ? endPos : uint64_t{beg} + 1;
  if (b < maxPos && !bins.empty()) {
    if (e > maxPos) e = maxPos;
    off_t minOff = 0;
    if (!intvs.empty()) {
      // The window of the start gives the lowest offset at which an overlapping record can begin;
      // past the last window the last value serves.
      int64_t i = static_cast<int64_t>(b >> min_shift) - firstWindow;
      i = std::clamp<int64_t>(i, 0, static_cast<int64_t>(intvs.size()) - 1);
      minOff = intvs[static_cast<size_t>(i)];
    }
    const size_t first = chunks.size();
    for (int l = 0; l <= depth(); ++l) {
      const int shift = topShift - 3 * l;
      const uint32_t g = levelStart(l);
      const uint32_t h = g + static_cast<uint32_t>(b >> shift);
      const uint32_t last = g + static_cast<uint32_t>((e - 1) >> shift);
      auto it = bins.lower_bound(h);
      // Without linear offsets the bound comes from loffset: that of the bin holding the start or,
      // if absent, of the nearest earlier bin on the same level. The highest bound over the levels
      // counts, so chunks are clipped after the loop.
      if (intvs.empty()) {
        if (it != bins.end() && it->first == h) {
          minOff = std::max(minOff, it->second.loffset);
        } else if (it != bins.begin()) {
          auto prev = std::prev(it);
          if (prev->first >= g) minOff = std::max(minOff, prev->second.loffset);
        }
      }
      for (; it != bins.end() && it->first <= last; ++it)
        chunks.insert(chunks.end(), it->second.chunks.begin(), it->second.chunks.end());
    }
    if (minOff > 0)
      for (size_t i = first; i < chunks.size(); ++i) {
        chunks[i].first = std::max(chunks[i].first, minOff);
        chunks[i].second = std::max(chunks[i].second, minOff);
      }
  }
  mergeChunks(chunks, 0);
  return !chunks.empty();
}
