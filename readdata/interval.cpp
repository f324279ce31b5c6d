// Interval texts and interval-list operations.
#include "readdata/interval.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Turns interval texts into half-open, 0-based ranges and edits lists of such ranges contig by
// contig. Comma-separated text is cut into pieces, and each piece is read either by
// Interval::parse alone or, when contig names are given, by parseRegionText. The contig pointer
// first points into the text being read and is then moved to a map key that owns the name. The
// edits work on the lists in place; padding can make neighbours overlap again after normalize, and
// splitOverlaps relies on the sorted order that normalize leaves.
constexpr const char kNoCoor[] = "NO_COOR";

// Name and strand are not compared, so entries with the same range may end up in either order
// after a sort.
bool entry_less(const IntervalListEntry& a, const IntervalListEntry& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// Calls fn(piece) for each comma-separated piece of text, cutting it in place;
// stops at the first false.
template <typename Fn>
bool for_each_piece(char* text, Fn fn) {
  char* p = text;
  for (;;) {
    // A text without a comma is one piece, and an empty piece is passed on too: "a,,b" calls fn
    // with "a", "" and "b".
    char* comma = strchr(p, ',');
    if (comma) *comma = '\0';
    if (!fn(p)) return false;
    if (!comma) return true;
    p = comma + 1;
  }
}

}  // namespace

bool Interval::parse(char* text) {
  contig = text;
  start = 0;
  end = kLocusMax;
  // The last ':' is overwritten only after the range has been accepted, so a refused text keeps
  // its bytes.
  char* colon = strrchr(text, ':');
  if (!colon) return true;
  // For NO_COOR whatever follows the ':' is dropped and the range stays the full one set above.
  if (std::string_view(text, static_cast<size_t>(colon - text)) == kNoCoor) {
    *colon = '\0';
    return true;
  }
  unsigned pos = 0, num = 0;
  char sep = 0;
  // The count of converted items tells the forms apart: "5" gives 1 and [4,5), "5-" gives 2 and
  // [4,kLocusMax), "5-9" gives 3 and [4,9), "5+3" gives 3 and [4,7).
  int n = sscanf(colon + 1, "%u%c%u", &pos, &sep, &num);
  Locus s = 0, e = kLocusMax;
  if (n == EOF) {
    // Nothing after the ':': the whole contig.
  } else if (n == 0) {
    return false;
  } else if (n == 1) {
    if (pos == 0) return false;
    s = pos - 1;
    e = pos;
  } else {
    if ((sep != '-' && sep != '+') || pos == 0) return false;
    s = pos - 1;
    if (n == 3) e = sep == '+' ? s + num : num;
  }
  // Also catches a start+length sum that wraps past 32 bits, since the wrapped end is below s.
  if (s >= e) return false;
  *colon = '\0';
  start = s;
  end = e;
  return true;
}

std::string Interval::toString() const {
  if (strcmp(contig, kNoCoor) == 0) return contig;
  std::string out(contig);
  char buf[32];
  // Only the start is shifted: [4,9) prints as ":5-9", because a 0-based exclusive end equals the
  // 1-based last position. Two ten-digit numbers, the signs and the terminator take 23 bytes at
  // most.
  snprintf(buf, sizeof buf, ":%u-%u", start + 1, end);
  return out + buf;
}

void IntervalListEntry::mergeName(const IntervalListEntry& other) {
  if (other.name.empty()) return;
  if (name.empty()) {
    name = other.name;
  } else {
    name += '|';
    name += other.name;
  }
}

bool parseRegionText(char* text, const ContigNames& names, Interval& out, std::string& error,
                     const std::string& where) {
  if (*text == '\0') {
    // An empty piece names nothing; the callers skip it.
    out.contig = text;
    out.start = 0;
    out.end = kLocusMax;
    return true;
  }
  const bool whole = names.count(text) > 0;
  // The trial reading cuts a copy, which is what keeps the caller's text unchanged on failure.
  std::string copy(text);
  Interval split;
  const bool parsed = split.parse(copy.data());
  const bool colon = strchr(text, ':') != nullptr;
  const bool noCoor = parsed && strcmp(split.contig, kNoCoor) == 0;
  // Without a ':' both readings are the same whole contig, so there is nothing to be ambiguous
  // about.
  const bool splitKnown = parsed && colon && (noCoor || names.count(split.contig) > 0);
  if (whole && splitKnown) {
    // Spells the position reading so that it can be typed back: start 1, end 2 becomes "chr1:2-2",
    // an open end gives "chr1:2-", and a full range gives "chr1:".
    std::string other = std::string(split.contig) + ":";
    if (split.start != 0 || split.end != kLocusMax) {
      other += std::to_string(uint64_t{split.start} + 1) + "-";
      if (split.end != kLocusMax) other += std::to_string(split.end);
    }
    error = std::string("Ambiguous region ") + text + " in " + where + ": it names the contig " + text +
            " and reads as " + other + " of the contig " + split.contig + "; write " + text +
            ": for the whole contig " + text + " or " + other + " for the other";
    return false;
  }
  if (whole) {
    // The text is not cut here, as a ':' in it belongs to the contig name.
    out.contig = text;
    out.start = 0;
    out.end = kLocusMax;
    return true;
  }
  if (!parsed) {
    error = std::string("Failed to parse interval string ") + text + " in " + where;
    return false;
  }
  if (!noCoor && names.count(split.contig) == 0) {
    error = std::string("Unknown contig ") + split.contig + " in " + where;
    return false;
  }
  // Repeats the reading that succeeded on the copy, this time on the caller's text, so that
  // out.contig does not point into the copy, which ends with this call.
  out.parse(text);
  return true;
}

namespace {

// One piece of a comma-separated text: read against names when given, else
// by Interval::parse; false after printing the message.
bool read_piece(char* piece, const ContigNames* names, const char* where, Interval& out) {
  if (names) {
    std::string error;
    if (parseRegionText(piece, *names, out, error, where ? where : "a region")) return true;
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (out.parse(piece)) return true;
  fprintf(stderr, "Failed to parse interval string %s\n", piece);
  return false;
}

}  // namespace

bool parseIntervalString(char* text, IntervalMap& out, const ContigNames* names, const char* where) {
  return for_each_piece(text, [&](char* piece) {
    Interval iv;
    if (!read_piece(piece, names, where, iv)) return false;
    if (*iv.contig == '\0') return true;
    auto it = out.try_emplace(iv.contig).first;
    // Map keys do not move when other contigs are inserted, so this pointer holds as long as the
    // map entry does. Pieces read before a bad one stay in out.
    iv.contig = it->first.c_str();
    it->second.push_back(iv);
    return true;
  });
}

bool IntervalList::add(const char* text, const char* where) {
  std::string copy(text);
  return for_each_piece(copy.data(), [this, where](char* piece) {
    IntervalListEntry entry;
    if (!read_piece(piece, knownContigs, where, entry)) return false;
    if (*entry.contig == '\0') return true;
    // entry.contig still points into the local copy here; addEntry swaps it for the list's own
    // name. Neither kinds nor entryCount changes, so a list filled only this way gives false from
    // getEntries and exportByContig.
    addEntry(addContig(entry.contig, kLocusMax), entry);
    return true;
  });
}

int IntervalList::addContig(const char* name, Locus length) {
  // The size before insertion is the new index, which keeps contigIndex and contigs in step.
  // Contig::name points at the map key, and a known contig keeps its old length.
  auto [it, added] = contigIndex.try_emplace(name, static_cast<int>(contigs.size()));
  if (added) contigs.push_back(Contig{it->first.c_str(), 0, length});
  return it->second;
}

void IntervalList::addEntry(int index, const IntervalListEntry& entry) {
  // lists may be shorter than contigs, because addContig does not grow it; loops over both
  // therefore test both sizes.
  if (lists.size() <= static_cast<size_t>(index)) lists.resize(static_cast<size_t>(index) + 1);
  lists[static_cast<size_t>(index)].push_back(entry);
  lists[static_cast<size_t>(index)].back().contig = contigs[static_cast<size_t>(index)].name;
}

uint64_t IntervalList::selectingEntryCount() const {
  uint64_t n = 0;
  for (const auto& list : lists)
    for (const auto& e : list) n += e.start < e.end;
  return n;
}

bool IntervalList::checkKnown(const char* name, int line) const {
  if (!knownContigs || knownContigs->count(name) || strcmp(name, kNoCoor) == 0) return true;
  fprintf(stderr, "Unknown contig %s in %s at line %d\n", name, loadingPath_.c_str(), line);
  return false;
}

void IntervalList::countEntries() {
  entryCount = 0;
  for (const auto& list : lists) entryCount += list.size();
}

void IntervalList::normalize() {
  for (auto& list : lists) {
    std::sort(list.begin(), list.end(), entry_less);
    // kept counts the finished entries at the front of the list; they are compacted in place while
    // i runs ahead.
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      IntervalListEntry& e = list[i];
      if (e.start >= e.end) continue;
      // Equality joins adjacent ranges: [0,5) "b" and [5,9) "a" become [0,9) "b|a". The strand of
      // the first entry stays.
      if (kept > 0 && e.start <= list[kept - 1].end) {
        IntervalListEntry& last = list[kept - 1];
        // The maximum matters when the later entry lies inside the earlier one, as [5,10) in
        // [0,100).
        last.end = std::max(last.end, e.end);
        last.mergeName(e);
        continue;
      }
      if (kept != i) list[kept] = std::move(e);
      ++kept;
    }
    list.resize(kept);
  }
}

void IntervalList::pad(int padding) {
  if (padding == 0) return;
  for (auto& list : lists) {
    for (auto& e : list) {
      // An empty entry must not grow into one that selects bases.
      if (e.start >= e.end) continue;
      if (padding > 0) {
        uint64_t p = static_cast<uint64_t>(padding);
        e.start = e.start > p ? static_cast<Locus>(e.start - p) : 0;
        // The sum is taken in 64 bits and capped, so an end of kLocusMax stays there instead of
        // wrapping. Padding [3,10) by 5 gives [0,15).
        e.end = static_cast<Locus>(std::min<uint64_t>(uint64_t{e.end} + p, kLocusMax));
      } else {
        // Widening before the negation keeps the smallest int from overflowing. Narrowing can
        // leave start at or past end, as [10,18) by 5 gives [15,13); such an entry stays in the
        // list until normalize drops it.
        uint64_t p = static_cast<uint64_t>(-static_cast<int64_t>(padding));
        e.start = static_cast<Locus>(std::min<uint64_t>(uint64_t{e.start} + p, kLocusMax));
        e.end = e.end < p ? 0 : static_cast<Locus>(e.end - p);
      }
    }
  }
}

void IntervalList::split(uint64_t size) {
  if (size == 0) return;
  const uint64_t twice = 2 * size;
  for (auto& list : lists) {
    std::vector<IntervalListEntry> out;
    out.reserve(list.size());
    for (auto& e : list) {
      uint64_t len = e.start < e.end ? e.end - e.start : 0;
      if (len < twice) {
        out.push_back(std::move(e));
        continue;
      }
      // Spreads the length over len / size pieces: length 250 with size 100 makes two of 125. The
      // last piece also takes the division's remainder, so 299 gives 149 and 150.
      const uint64_t piece = len / (len / size);
      uint64_t s = e.start;
      for (unsigned k = 0;; ++k) {
        IntervalListEntry p;
        p.contig = e.contig;
        p.strand = e.strand;
        p.start = static_cast<Locus>(s);
        bool last = e.end - s < twice;
        p.end = last ? e.end : static_cast<Locus>(s + piece);
        if (!e.name.empty()) p.name = e.name + "_" + std::to_string(k);
        out.push_back(std::move(p));
        if (last) break;
        s += piece;
      }
    }
    list.swap(out);
  }
}

void IntervalList::splitOverlaps() {
  for (auto& list : lists) {
    for (size_t i = 0; i + 1 < list.size(); ++i) {
      IntervalListEntry& cur = list[i];
      IntervalListEntry& next = list[i + 1];
      if (next.start < cur.end) {
        // Rounds up, in 64 bits so that the sum cannot wrap: [0,10) and [5,20) meet at 8. Only
        // direct neighbours are compared, so the list has to be sorted by start.
        Locus mid = static_cast<Locus>((uint64_t{cur.end} + next.start + 1) / 2);
        cur.end = mid;
        next.start = mid;
      }
    }
  }
}

int IntervalList::checkContigs(const std::vector<Contig>& given) const {
  std::vector<bool> marked(contigs.size(), false);
  bool differs = false;
  for (const Contig& c : given) {
    auto it = contigIndex.find(c.name);
    if (it == contigIndex.end()) continue;
    marked[static_cast<size_t>(it->second)] = true;
    const Contig& mine = contigs[static_cast<size_t>(it->second)];
    // An unknown length on the list's side matches whatever is given. The loop goes on after a
    // mismatch so that each one is reported, and a mismatch outranks an absent contig in the
    // result.
    if (mine.length != kLocusMax && mine.length != c.length) {
      fprintf(stderr, "Contig %s from the interval list has an unexpected size %u != %u\n", c.name, mine.length,
              c.length);
      differs = true;
    }
  }
  if (differs) return -1;
  return std::all_of(marked.begin(), marked.end(), [](bool m) { return m; }) ? 1 : 0;
}

void IntervalList::getIntervals(IntervalMap& out) const {
  for (size_t i = 0; i < lists.size() && i < contigs.size(); ++i) {
    if (lists[i].empty()) continue;
    auto it = out.try_emplace(contigs[i].name).first;
    // The contig pointer is taken from out's key, so these intervals do not depend on this list
    // staying alive.
    for (const auto& e : lists[i]) it->second.push_back(Interval{it->first.c_str(), e.start, e.end});
  }
}

bool IntervalList::exportByContig(std::map<std::string, std::vector<IntervalListEntry>>& out) const {
  if (!(kinds & (INTERVAL_KIND_PICARD | INTERVAL_KIND_BED))) return false;
  for (size_t i = 0; i < lists.size() && i < contigs.size(); ++i)
    if (!lists[i].empty()) out.try_emplace(contigs[i].name, lists[i]);
  return true;
}

bool IntervalList::getEntries(std::map<std::string, std::vector<IntervalListEntry>>& out) const {
  if (!(kinds & (INTERVAL_KIND_PICARD | INTERVAL_KIND_BED))) return false;
  for (size_t i = 0; i < lists.size() && i < contigs.size(); ++i) {
    if (lists[i].empty()) continue;
    // The copied entries still point at contig names owned by this list, which must outlive them.
    // A contig already in out is not replaced, only sorted.
    auto& v = out.try_emplace(contigs[i].name, lists[i]).first->second;
    std::sort(v.begin(), v.end(), entry_less);
  }
  return true;
}
