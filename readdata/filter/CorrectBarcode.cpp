/*
 * Replaces the raw barcode of a read by its single nearest whitelist entry and writes corrected
 * barcode and UMI tags, or, with check_ed, selects reads by how far their existing correction lies
 * from the raw sequence. setup loads the whitelist once, and clones share it. For a read, decide
 * chooses to drop, pass or tag it without changing the record, using nearest when there is no
 * exact match; apply and correct carry the choice out. Each clone tallies distances by itself and
 * adds them to its source when destroyed.
 */
#include "readdata/filter/CorrectBarcode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <map>
#include <new>

#include "base/strutil.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/filter/readtags.h"
#include "readdata/read.h"

// ---------------------------------------------------------------- whitelist

// Entries in ascending byte order, a hash of them for the exact lookup and,
// for edit distances up to k, a piece index: each entry's first len - T
// bases (T = k + 2 trailing bases that may dangle, 0 without dangling ends)
// are cut into k + 1 pieces. An alignment with at most k edits leaves one
// piece untouched, found in the barcode at its own offset shifted by at most
// k, so every entry within k of a barcode shares a keyed piece with it.
struct CorrectBarcode::Whitelist {
  struct Group {
    int len;                   // entry length
    std::vector<int> offsets;  // k + 2 piece bounds
  };

  // Postings, marks and search results are positions in this list, so its order is fixed once
  // finish has run.
  std::vector<std::string> entries;
  // These views point into the strings of entries; changing entries, or copying the whole struct,
  // would leave them pointing at the wrong storage.
  std::unordered_set<std::string_view> members;
  int k = 0;
  bool dangle = false;
  bool indexed = false;
  std::vector<Group> groups;
  std::vector<uint64_t> keys;      // sorted
  std::vector<uint32_t> postings;  // entry of each key
  std::vector<uint32_t> unindexed; // entries too short to cut

  // Group and piece number go into the hash so that equal bases from different pieces do not
  // match. A collision does no harm: it only adds a candidate, whose real distance is then
  // computed.
  static uint64_t key(size_t group, int piece, const char* s, int n) {
    uint64_t h = 1469598103934665603ull ^ (static_cast<uint64_t>(group) << 8 | static_cast<uint64_t>(piece));
    for (int i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(s[i])) * 1099511628211ull;
    return h;
  }

  void finish(int maxDist, bool dangling) {
    std::sort(entries.begin(), entries.end());
    // A duplicate entry would tie with itself in nearest and make its barcode look ambiguous. This
    // must come before members is filled, as erasing moves strings.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    members.reserve(entries.size());
    for (const std::string& e : entries) members.insert(e);
    if (maxDist <= 0) return;
    indexed = true;
    k = maxDist;
    dangle = dangling;
    const int T = dangle ? k + 2 : 0;
    std::map<int, size_t> byLength;
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    for (size_t i = 0; i < entries.size(); ++i) {
      const int len = static_cast<int>(entries[i].size());
      const int P = len - T;
      // With fewer than k + 1 bases to cut, some piece would be empty, so nearest compares such
      // entries with every barcode.
      if (P < k + 1) {
        unindexed.push_back(static_cast<uint32_t>(i));
        continue;
      }
      auto [it, fresh] = byLength.emplace(len, groups.size());
      if (fresh) {
        Group g{len, {}};
        // Length 16 and k = 2 give the bounds 0, 5, 10, 16; with dangling ends T is 4 and they are
        // 0, 4, 8, 12.
        for (int p = 0; p <= k + 1; ++p) g.offsets.push_back(static_cast<int>(static_cast<int64_t>(p) * P / (k + 1)));
        groups.push_back(std::move(g));
      }
      const Group& g = groups[it->second];
      for (int p = 0; p <= k; ++p)
        pairs.emplace_back(key(it->second, p, entries[i].data() + g.offsets[p], g.offsets[p + 1] - g.offsets[p]),
                           static_cast<uint32_t>(i));
    }
    // Sorting by hash puts equal keys side by side for the binary search in nearest; keys and
    // postings stay parallel.
    std::sort(pairs.begin(), pairs.end());
    keys.reserve(pairs.size());
    postings.reserve(pairs.size());
    for (const auto& [h, e] : pairs) {
      keys.push_back(h);
      postings.push_back(e);
    }
  }
};

// ---------------------------------------------------------------- CorrectBarcode

CorrectBarcode::CorrectBarcode(const std::string& n) : name(n), countsLock(std::make_shared<std::mutex>()) {}

CorrectBarcode::~CorrectBarcode() {
  // The lock is shared by all copies, since several may end at once on different threads. The
  // source must still exist here, so clones have to be destroyed before it.
  if (isCopy) {
    std::lock_guard<std::mutex> hold(*countsLock);
    for (int i = 0; i < 16; ++i) source->counts[i] += counts[i];
    return;
  }
  // A filter that never got to read anything has nothing to report.
  if (!ready) return;
  fprintf(stderr, "ed\tcounts\n");
  for (int i = 0; i < 16; ++i)
    if (counts[i]) fprintf(stderr, "%d\t%lld\n", i, static_cast<long long>(counts[i]));
}

CorrectBarcode* CorrectBarcode::clone() {
  CorrectBarcode* c = new CorrectBarcode(*this);
  c->isCopy = true;
  c->source = this;
  // A copy counts only its own reads, which it hands back when it goes.
  std::fill(std::begin(c->counts), std::end(c->counts), 0);
  c->stamp = 0;
  // Marks are scratch space for one thread's searches. Zero means not seen, which matches no
  // search because stamps in use start at 1.
  c->marks.assign(whitelist ? whitelist->entries.size() : 0, 0);
  return c;
}

bool CorrectBarcode::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> items;
  split_map(options, ",", "=", items);
  const std::map<std::string, int32_t*> ints = {
      {"barcode_len", &barcodeLen}, {"umi_len", &umiLen},   {"ecc_dist", &countLimit}, {"ecc_lev_dist", &distLimit},
      {"ecc_dangling", &dangling},  {"check_ed", &checkLimit}, {"rm_no_cb", &dropUncorrectable}};
  for (const auto& [key, value] : items) {
    if (key == "whitelist") {
      whitelistPath = value;
    } else if (key == "uncorrected_barcode_tag") {
      rawTag = value;
    } else if (key == "corrected_barcode_tag") {
      barcodeTag = value;
    } else if (key == "corrected_umi_tag") {
      umiTag = value;
    } else if (auto it = ints.find(key); it != ints.end()) {
      *it->second = static_cast<int32_t>(strtol(value.c_str(), nullptr, 10));
    }
  }
  // The base-count filter must not be tighter than the edit limit. With ecc_dist 1 and
  // ecc_lev_dist 2 it would report a distant entry as 1 + 1 = 2, which decide would accept.
  if (distLimit > 0) countLimit = distLimit;
  // A BAM tag name is two characters: a shorter one would be written with
  // its terminating NUL as the second, a longer one cut.
  for (const auto& [key, tag] : {std::pair<const char*, const std::string&>{"uncorrected_barcode_tag", rawTag},
                                 {"corrected_barcode_tag", barcodeTag},
                                 {"corrected_umi_tag", umiTag}}) {
    if (tag.size() != 2) {
      fprintf(stderr, "%s: %s must be a two-character tag name, not \"%s\"\n", name.c_str(), key, tag.c_str());
      return false;
    }
  }
  if (checkLimit == 0 && whitelistPath.empty()) {
    fprintf(stderr, "%s: requires whitelist\n", name.c_str());
    return false;
  }
  return true;
}

bool CorrectBarcode::setup(FAHandle*) {
  params.count_limit = countLimit;
  params.max_dist = distLimit;
  params.dangling = dangling;
  params.count_filter = 1;
  // Check mode compares two tags of the same read, so whitelist stays null; decide returns before
  // it would use it.
  if (checkLimit != 0) {
    ready = true;
    return true;
  }
  FILE* f = fopen(whitelistPath.c_str(), "r");
  if (!f) {
    fprintf(stderr, "Failed to open file %s: %s\n", whitelistPath.c_str(), strerror(errno));
    return false;
  }
  auto list = std::make_shared<Whitelist>();
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') --n;
    if (n > 0 && line[0] == '#') continue;
    list->entries.emplace_back(line, static_cast<size_t>(n));
  }
  free(line);
  fclose(f);
  // Sorts and indexes the list before it is published; afterwards it is only read, which lets
  // clones share it without a lock.
  list->finish(distLimit, dangling != 0);
  whitelist = std::move(list);
  marks.assign(whitelist->entries.size(), 0);
  ready = true;
  return true;
}

// Reports the smallest distance, how many entries share it and the lowest position among those.
// The indexed search gives the same answer as the full scan while computing far fewer distances.
void CorrectBarcode::nearest(const char* bc, int len, bool indexed, int32_t* best, int* count, int32_t* entry) {
  const Whitelist& w = *whitelist;
  int32_t b = BarcodeDistance::kIncomparable;
  int n = 0;
  int32_t first = -1;
  auto consider = [&](uint32_t i) {
    const std::string& e = w.entries[i];
    int32_t d = BarcodeDistance::distance(params, e.data(), static_cast<int>(e.size()), bc, len);
    if (d < b) {
      b = d;
      n = 1;
      first = static_cast<int32_t>(i);
    } else if (d == b) {
      ++n;
      if (static_cast<int32_t>(i) < first) first = static_cast<int32_t>(i);
    }
  };
  if (!indexed || !w.indexed) {
    for (uint32_t i = 0; i < w.entries.size(); ++i) consider(i);
  } else {
    // Every entry within k is a candidate; any other entry is at k + 1.
    if (marks.size() != w.entries.size()) marks.assign(w.entries.size(), 0);
    // A new stamp makes all old marks stale without clearing them. When the counter wraps to 0,
    // old marks could match again, so they are reset.
    if (++stamp == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      stamp = 1;
    }
    candidates.clear();
    for (size_t g = 0; g < w.groups.size(); ++g) {
      const auto& grp = w.groups[g];
      // A length gap above k already needs more than k edits, unless a dangling tail can hide it.
      if (!w.dangle && std::abs(grp.len - len) > w.k) continue;
      for (int p = 0; p <= w.k; ++p) {
        const int off = grp.offsets[p], plen = grp.offsets[p + 1] - off;
        // Edits before a piece shift it. With k = 1, entry "ACGTAC" has the pieces "ACG" and
        // "TAC"; in "ATCGTAC" the inserted T moves "TAC" from 3 to 4, found at s = 1.
        for (int s = -w.k; s <= w.k; ++s) {
          const int at = off + s;
          if (at < 0 || at + plen > len) continue;
          const uint64_t h = Whitelist::key(g, p, bc + at, plen);
          auto lo = std::lower_bound(w.keys.begin(), w.keys.end(), h);
          for (auto it = lo; it != w.keys.end() && *it == h; ++it) {
            uint32_t e = w.postings[static_cast<size_t>(it - w.keys.begin())];
            // An entry often matches through several pieces or shifts. Considering it twice would
            // raise n and turn a unique nearest entry into a tie.
            if (marks[e] == stamp) continue;
            marks[e] = stamp;
            candidates.push_back(static_cast<int32_t>(e));
          }
        }
      }
    }
    for (uint32_t e : w.unindexed) consider(e);
    for (int32_t e : candidates) consider(static_cast<uint32_t>(e));
    // Nothing lies within k, so all entries tie at k + 1, just as the full scan would report.
    if (b > w.k) {
      b = w.k + 1;
      n = static_cast<int>(w.entries.size());
      first = 0;
    }
  }
  *best = b;
  *count = n;
  *entry = first;
}

void CorrectBarcode::decide(const bam1_t* record, Outcome& out, bool count) {
  // Drop is the starting point, so each early return below for a missing tag drops the read.
  out.action = Outcome::Drop;
  out.barcode.clear();
  out.umi.clear();
  auto text = [&](const std::string& tag) -> const char* {
    if (tag.size() < 2) return nullptr;
    return bam1_aux_string(bam1_aux_find(record, tag.c_str()));
  };
  auto tally = [&](int32_t d) {
    // The last bin collects 15 and above, including kIncomparable, as well as negative values.
    if (count) ++counts[d < 0 ? 15 : d > 15 ? 15 : d];
  };
  const char* v = text(rawTag);
  if (checkLimit != 0) {
    if (v) {
      raw.assign(v);
    } else {
      // Only under the tag name XR is a missing raw sequence rebuilt, by joining the CR and UR
      // tags.
      if (rawTag != "XR") return;
      const char* cr = text("CR");
      const char* ur = text("UR");
      if (!cr || !ur) return;
      raw.assign(cr);
      raw.append(ur);
    }
    const char* corrected = text(barcodeTag);
    if (!corrected) return;
    int32_t d = BarcodeDistance::distance(params, raw.data(), static_cast<int>(raw.size()), corrected,
                                          static_cast<int>(strlen(corrected)));
    tally(d);
    // Keeps just the reads whose corrected barcode is farther from the raw one than checkLimit;
    // the others are dropped.
    if (d > checkLimit) out.action = Outcome::Pass;
    return;
  }
  if (!v) return;
  raw.assign(v);
  const int rawLen = static_cast<int>(raw.size());
  // With barcode_len 16, a raw sequence of 28 gives a barcode of 16; a raw sequence of 16 or less
  // is taken whole.
  const int bcLen = barcodeLen > 0 && barcodeLen < rawLen ? barcodeLen : rawLen;
  const Whitelist& w = *whitelist;
  bool corrected = false;
  if (w.members.count(std::string_view(raw.data(), static_cast<size_t>(bcLen)))) {
    tally(0);
    out.barcode.assign(raw, 0, static_cast<size_t>(bcLen));
    corrected = true;
  } else if (w.entries.empty()) {
    tally(15);
  } else {
    int32_t best = 0, entry = -1;
    // This count is the number of tied entries and hides the parameter of the same name, which
    // tally still uses.
    int count = 0;
    nearest(raw.data(), bcLen, distLimit > 0, &best, &count, &entry);
    tally(best);
    // A tie is not resolved: two entries at distance 1 leave the read uncorrected, while one at 1
    // and several at 2 give a correction.
    if (best <= distLimit && count == 1) {
      out.barcode = w.entries[static_cast<size_t>(entry)];
      corrected = true;
    }
  }
  if (!corrected) {
    out.action = dropUncorrectable ? Outcome::Drop : Outcome::Pass;
    return;
  }
  out.action = Outcome::Tag;
  // The UMI starts after as many raw bases as the chosen entry has, which can differ from bcLen:
  // an entry of 15 for a barcode of 16 starts it at 15. It is cut short when the raw sequence ends
  // early and left empty when nothing remains.
  const int L = static_cast<int>(out.barcode.size());
  if (L > 0 && umiLen > 0) {
    const int r = rawLen - L;
    const int n = umiLen < r ? umiLen : r;
    if (n > 0) out.umi.assign(raw, static_cast<size_t>(L), static_cast<size_t>(n));
  }
}

namespace {

// The pointer is valid only while the string lives unchanged.
const uint8_t* textBytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.c_str()); }

}  // namespace

bam1_t* CorrectBarcode::correct(bam1_t* record) {
  Outcome o;
  decide(record, o);
  // Null tells the caller to drop the read; the record is not freed here.
  if (o.action == Outcome::Drop) return nullptr;
  if (o.action == Outcome::Tag) {
    bam1_aux_replace(record, barcodeTag.c_str(), 'Z', static_cast<int>(o.barcode.size() + 1), textBytes(o.barcode));
    if (!o.umi.empty())
      bam1_aux_replace(record, umiTag.c_str(), 'Z', static_cast<int>(o.umi.size() + 1), textBytes(o.umi));
  }
  return record;
}

Read* CorrectBarcode::apply(Read* read) {
  if (BAMRead* br = dynamic_cast<BAMRead*>(read)) {
    Outcome o;
    // A read that starts before the window of the cache filtering it was
    // counted with an earlier window, so each read counts once at any
    // thread count.
    const bool count = br->tid < 0 || br->pos >= ReadCache::filteringWindowStart();
    decide(&br->bam, o, count);
    if (o.action == Outcome::Drop) return nullptr;
    if (o.action == Outcome::Tag) {
      replaceRecordText(br, barcodeTag.c_str(), o.barcode.c_str());
      if (!o.umi.empty()) replaceRecordText(br, umiTag.c_str(), o.umi.c_str());
    }
    return br;
  }
  // Other kinds of read are corrected on a plain record; a false result stands for a dropped read.
  return rebuiltRead(read, [this](bam1_t* b) { return correct(b) != nullptr; });
}

// ---------------------------------------------------------------- the transform

void CorrectBarcodeReadTransform::printHelp(const char* name) {
  printReadFilterUsage(name, ",whitelist=STRING");
}

namespace {
TemplateReadFilterBuilder<CorrectBarcodeReadTransform> correctBarcodeBuilder("CorrectBarcodeReadTransform",
                                                                             "__INTERNAL__");
}  // namespace
