/*
 * Measures reads, orders duplicate-key records and cuts the sorted lists into clusters. The
 * comparators put the key fields first and the tie-breakers (score, name, ordinal) after them, so
 * records of one key become neighbours and the one to keep comes last. classify relies on this: it
 * compares a record with its successor alone, so its inputs must already be sorted. With a keyed
 * comparator, setNameKeys has to run over the same vector before the sort. Scores and names take
 * no part in key equality.
 */
#include "algo/dedup/DupRecords.h"

#include <cstring>
#include <map>

#include "algo/dedup/ParallelSort.h"
#include "base/crc32.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"

int32_t getUnclipped5Prime(const Read& read, bool clips) {
  return static_cast<int32_t>(unclipped_position(read, clips));
}

int32_t readScore(const Read& read) {
  const uint8_t* q = read.getQuals();
  // A read without qualities scores 0. Qualities 14, 15 and 30 sum to 45, because 14 lies below
  // the cut.
  if (!q) return 0;
  int32_t s = 0;
  for (int i = 0; i < read.len; ++i)
    if (q[i] >= 15) s += q[i];
  return s;
}

void buildLibraryTable(const ReadFileHeader& header, std::vector<std::string>& names,
                       std::vector<int32_t>& rgLibrary) {
  std::map<std::string, int32_t> index;
  names.clear();
  rgLibrary.assign(header.readGroups.size(), 0);
  for (size_t i = 0; i < header.readGroups.size(); ++i) {
    const ReadGroup& rg = header.readGroups[i];
    std::string lb = rg.library ? rg.library : "";
    // emplace leaves the entry of a known library untouched, and names.size() is taken before the
    // push, so a fresh index equals the place of the name in names. Groups with LB A, none and A
    // give names {A, ""} and rgLibrary {0, 1, 0}.
    auto [it, fresh] = index.emplace(lb, static_cast<int32_t>(names.size()));
    if (fresh) names.push_back(lb);
    rgLibrary[i] = it->second;
  }
}

int32_t libraryOf(const Read& read, const std::vector<int32_t>& rgLibrary, int32_t noGroup) {
  // An index outside the table counts as having no group, so the lookup below stays within
  // rgLibrary.
  if (!read.rg || read.rg->index < 0 || static_cast<size_t>(read.rg->index) >= rgLibrary.size()) return noGroup;
  return rgLibrary[read.rg->index];
}

bool dupInfoLess(const DupEntry& a, const DupEntry& b) {
  const DupInfo& x = a.second;
  const DupInfo& y = b.second;
  if (x.pos5 != y.pos5) return x.pos5 < y.pos5;
  if (x.orient != y.orient) return x.orient < y.orient;
  if (x.mateContig != y.mateContig) return x.mateContig < y.mateContig;
  return x.ordinal < y.ordinal;
}

int compareJunctions(const JunctionList& a, const JunctionList& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast places a negative start after all non-negative ones; -1 compares as
    // 4294967295.
    uint32_t as = static_cast<uint32_t>(a[i].start), bs = static_cast<uint32_t>(b[i].start);
    if (as != bs) return as < bs ? -1 : 1;
    uint32_t ae = static_cast<uint32_t>(a[i].end), be = static_cast<uint32_t>(b[i].end);
    if (ae != be) return ae < be ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

namespace {

// null before non-null; two texts in descending byte order. <0: a first.
int compareUmi(const char* a, const char* b) {
  // A record without UMI text sorts before one with it. The sign of strcmp is turned round below,
  // so "GT" comes before "AC".
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  int c = strcmp(a, b);
  return c > 0 ? -1 : (c < 0 ? 1 : 0);
}

bool sameUmi(const char* a, const char* b) {
  // Null equals only null here: an absent UMI and an empty text are different keys, as they are in
  // compareUmi.
  if (!a || !b) return !a && !b;
  return strcmp(a, b) == 0;
}

const char* firstName(const PairInfo& p) {
  const Read* r = p.read1 ? p.read1 : p.read2;
  return r ? r->name : "";
}

}  // namespace

// The fields down to the UMI text are the ones samePairKey tests, so equal keys end up adjacent.
// The rest only ranks records inside a run. A new key field has to go into both functions and into
// PairSortKey, or runs would be split or the key sort would disagree with this order.
bool PairInfoCmp::operator()(const PairInfo& a, const PairInfo& b) const {
  if (a.library != b.library) return a.library < b.library;
  if (a.pos1 != b.pos1) return a.pos1 < b.pos1;
  if (a.word() != b.word()) return a.word() < b.word();
  if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
  if (!(a.junctions.empty() && b.junctions.empty()))
    if (int c = compareJunctions(a.junctions, b.junctions)) return c < 0;
  if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
  if (int c = compareUmi(a.umiText, b.umiText)) return c < 0;
  // The higher score sorts later and so becomes the last record of its run.
  if (!ignoreScore && a.score != b.score) return a.score < b.score;
  if (byName) {
    // Names are compared in reverse, so the smaller name sorts last. Differing keys settle it
    // without touching the name text; equal keys prove nothing and fall through to strcmp.
    if (keyed && a.nameKey != b.nameKey) return a.nameKey > b.nameKey;
    int c = strcmp(firstName(a), firstName(b));
    if (c != 0) return c > 0;
  }
  // The start of the first read ranks the pair; when that read is absent, the mate position stored
  // in the second stands in for it. The smaller start sorts last.
  const int64_t sa = a.read1 ? a.read1->pos : (a.read2 ? static_cast<int32_t>(a.read2->mpos) : 0);
  const int64_t sb = b.read1 ? b.read1->pos : (b.read2 ? static_cast<int32_t>(b.read2->mpos) : 0);
  if (sa != sb) return sa > sb;
  if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
  return strcmp(firstName(a), firstName(b)) > 0;
}

bool SingleInfoCmp::operator()(const SingleInfo& a, const SingleInfo& b) const {
  if (a.library != b.library) return a.library < b.library;
  if (a.word() != b.word()) return a.word() < b.word();
  if (int c = compareUmi(a.umiText, b.umiText)) return c < 0;
  if (!(a.junctions.empty() && b.junctions.empty()))
    if (int c = compareJunctions(a.junctions, b.junctions)) return c < 0;
  // The cluster id outranks the positions, because sameSingleKey ignores positions once an id is
  // set; members of one cluster must stay adjacent even when they start at different places.
  if (a.clusterId != b.clusterId) return a.clusterId < b.clusterId;
  if (a.pos != b.pos) return a.pos < b.pos;
  if (a.pos2 != b.pos2) return a.pos2 < b.pos2;
  if (!ignoreScore && a.score != b.score) return a.score < b.score;
  if (byName) {
    if (keyed && a.nameKey != b.nameKey) return a.nameKey > b.nameKey;
    const char* na = a.read ? a.read->name : "";
    const char* nb = b.read ? b.read->name : "";
    return strcmp(na, nb) > 0;
  }
  return a.ordinal > b.ordinal;
}

namespace {

// The leading fields of a pair record as unsigned words in the order of
// PairInfoCmp: library and first position, the flag word and mate contig,
// second position and score (0 when the score is ignored), the name key
// (0 unless names are compared by their keys).
struct PairSortKey {
  uint64_t lead;
  uint64_t shape;
  uint64_t rest;
  uint64_t name;
  uint32_t index;
  uint32_t plain;  // no junctions and no UMI text: rest and name decide next
};

// Flipping the sign bit makes unsigned order agree with signed order: -1 becomes 0x7FFFFFFF and 0
// becomes 0x80000000. Without it negative values would sort last within the packed words.
uint32_t biased(int32_t v) { return static_cast<uint32_t>(v) ^ 0x80000000u; }

}  // namespace

void sortPairRecords(thread_coop* pool, std::vector<PairInfo>& records, const PairInfoCmp& cmp) {
  const size_t n = records.size();
  if (n < 2) return;
  // Both buffers keep their capacity between calls on a thread. After the swap at the end, sorted
  // holds the moved-from records until the next call clears them.
  thread_local std::vector<PairSortKey> keys;
  thread_local std::vector<PairInfo> sorted;
  keys.resize(n);
  const bool named = cmp.byName && cmp.keyed;
  for (size_t i = 0; i < n; ++i) {
    const PairInfo& p = records[i];
    PairSortKey& k = keys[i];
    k.lead = uint64_t{biased(p.library)} << 32 | biased(p.pos1);
    k.shape = uint64_t{p.word()} << 32 | biased(p.mateContig);
    // An ignored score is packed as 0 for all records, so it cannot decide the order.
    k.rest = uint64_t{biased(p.pos2)} << 32 | (cmp.ignoreScore ? 0u : biased(p.score));
    k.name = named ? p.nameKey : 0;
    k.index = static_cast<uint32_t>(i);
    k.plain = p.junctions.empty() && !p.umiText ? 1 : 0;
  }
  // The comparison still reads the records through this pointer, so they must stay in place until
  // the sort has finished; the moves come afterwards.
  const PairInfo* recs = records.data();
  parallel_sort(pool, keys.begin(), keys.end(), [cmp, recs, named](const PairSortKey& a, const PairSortKey& b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    if (a.shape != b.shape) return a.shape < b.shape;
    // Junctions and UMI text rank before the second position, so rest may decide only when neither
    // record has them. Otherwise the full comparison has to run.
    if (a.plain & b.plain) {
      if (a.rest != b.rest) return a.rest < b.rest;
      if (named && a.name != b.name) return a.name > b.name;
    }
    return cmp(recs[a.index], recs[b.index]);
  });
  sorted.clear();
  sorted.reserve(n);
  // Each index occurs once in keys, so each record is moved from exactly once.
  for (const PairSortKey& k : keys) sorted.push_back(std::move(records[k.index]));
  records.swap(sorted);
}

uint64_t namePrefixKey(const char* name, size_t prefix) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(name) + prefix;
  uint64_t k = 0;
  int i = 0;
  // The bytes fill the word from the top, and a short name is padded with zeros below: "ab" after
  // the prefix gives 0x6162000000000000, which stays below the key of "abc". The prefix must not
  // exceed the length of the name, or the read would start beyond its terminator.
  for (; i < 8 && p[i]; ++i) k = k << 8 | p[i];
  if (i == 0) return 0;  // nothing after the prefix (a shift by 64 is undefined)
  return i == 8 ? k : k << (8 * (8 - i));
}

size_t commonNamePrefix(const char* const* names, size_t n) {
  if (n == 0) return 0;
  const char* first = names[0];
  size_t len = strlen(first);
  for (size_t i = 1; i < n && len > 0; ++i) {
    // The shared length can only shrink, and the scan stops at a terminator. "r1:10" and "r1:12"
    // share 4 characters; a following "r2" cuts this to 1.
    const char* s = names[i];
    size_t k = 0;
    while (k < len && s[k] == first[k]) ++k;
    len = k;
  }
  return len;
}

namespace {

template <class Rec, class NameOf>
void setKeys(std::vector<Rec>& records, NameOf nameOf) {
  thread_local std::vector<const char*> names;
  names.clear();
  for (const Rec& r : records) names.push_back(nameOf(r));
  // The prefix depends on the whole vector, so keys from separate calls must not be compared with
  // each other.
  const size_t prefix = commonNamePrefix(names.data(), names.size());
  for (size_t i = 0; i < records.size(); ++i) records[i].nameKey = namePrefixKey(names[i], prefix);
}

}  // namespace

void setNameKeys(std::vector<PairInfo>& records) { setKeys(records, firstName); }

void setNameKeys(std::vector<SingleInfo>& records) {
  setKeys(records, [](const SingleInfo& s) { return s.read ? s.read->name : ""; });
}

// noMatch on either record ends the run even when all key fields agree, so such a record forms a
// cluster by itself.
bool samePairKey(const PairInfo& a, const PairInfo& b) {
  return a.library == b.library && a.mateContig == b.mateContig && a.pos1 == b.pos1 && a.pos2 == b.pos2 &&
         a.word() == b.word() && !a.noMatch && !b.noMatch && a.junctions == b.junctions &&
         sameUmi(a.umiText, b.umiText);
}

bool sameSingleKey(const SingleInfo& a, const SingleInfo& b) {
  if (a.library != b.library || a.word() != b.word() || !(a.junctions == b.junctions) ||
      !sameUmi(a.umiText, b.umiText))
    return false;
  // Only the later record's id is tested, which the sort order allows: ids rise, so a negative one
  // in b implies a negative one in a. With ids -1 and 3 the last line returns false; with 3 and 3
  // the positions no longer matter.
  if (b.clusterId < 0) return a.pos == b.pos && a.pos2 == b.pos2;
  return a.clusterId == b.clusterId;
}

namespace {

void putLE(std::string& buf, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  // Bytes are written by shifts, so the checksum input does not depend on the byte order of the
  // machine.
  for (int i = 0; i < 4; ++i) buf.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

std::string keyText(const std::string& bytes) {
  uint32_t crc = crc32_update(0, bytes.data(), bytes.size());
  static const char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  // A checksum of 0x1234abcd becomes "dcba4321".
  for (int i = 0; i < 8; ++i) out[i] = kDigits[(crc >> (4 * i)) & 0xF];
  return out;
}

}  // namespace

// The mate contig and the UMI text do not enter the key text, so clusters differing only there
// share it; the id given by classify is what numbers them apart.
std::string pairKey(const PairInfo& p) {
  std::string b;
  putLE(b, p.library);
  putLE(b, p.pos1);
  putLE(b, p.pos2);
  b.push_back(static_cast<char>(p.orient));
  b.push_back(static_cast<char>(p.umiStrand));
  for (const Junction& j : p.junctions) {
    putLE(b, j.start);
    putLE(b, j.end);
  }
  return keyText(b);
}

std::string singleKey(const SingleInfo& s) {
  std::string b;
  if (s.pos2 != -2) putLE(b, s.library);
  b.push_back(static_cast<char>(s.strand));
  b.push_back(static_cast<char>(s.flagBits));
  for (const Junction& j : s.junctions) {
    putLE(b, j.start);
    putLE(b, j.end);
  }
  return keyText(b);
}

// One missing end turns the whole run into a single-read cluster made of the ends on the other
// side, with scores kept parallel to reads. Key, anchor and bounds come from last, the record that
// sorted last in the run.
int reclassify_pc(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& last) {
  bool null1 = false, null2 = false;
  for (const auto& [a, b] : pc.reads) {
    if (!a) null1 = true;
    if (!b) null2 = true;
  }
  if (null1 || null2) {
    sc.reads.clear();
    sc.scores.clear();
    sc.key = pairKey(last);
    if (!null1) {
      for (size_t i = 0; i < pc.reads.size(); ++i) {
        sc.reads.push_back(pc.reads[i].first);
        sc.scores.push_back(pc.scores[i]);
      }
      sc.anchor = last.pos1;
      return 1;
    }
    for (size_t i = 0; i < pc.reads.size(); ++i) {
      sc.reads.push_back(pc.reads[i].second);
      sc.scores.push_back(pc.scores[i]);
    }
    sc.anchor = last.pos2;
    if (last.junctions.empty() || last.mateContig != 0 || pc.reads.empty()) return 1;
    for (const auto& pr : pc.reads) {
      const Read* second = pr.second;
      if (!second || !(second->flag & BAM_FREVERSE)) continue;
      const int64_t s = second->pos;
      // For orientation 2 a reverse second read has to start within [pos1, pos2). With 100 and
      // 300, a start of 250 passes, while 90 or 300 makes the cluster unsafe.
      if (last.orient == 2 && (s < last.pos1 || s >= last.pos2)) return -1;
    }
    return 1;
  }
  pc.key = pairKey(last);
  // No end is null past this point, so the loop below may dereference both. One pair whose first
  // read does not start before the end of its second removes the bounds for the whole run.
  bool window = last.mateContig == 0 && last.orient == 2;
  if (window)
    for (const auto& [a, b] : pc.reads)
      if (!(a->pos < b->end)) window = false;
  if (window) {
    pc.lowBound = last.pos1;
    // Widened before the addition, so a pos2 of INT32_MAX cannot overflow.
    pc.highBound = static_cast<int64_t>(last.pos2) + 1;
  } else {
    pc.lowBound = INT64_MIN;
    pc.highBound = INT64_MAX;
  }
  return 0;
}

namespace {

// Emits the clusters of one run of pair records held in pc.
void closePairRun(PairedReadCluster& pc, SingleReadCluster& sc, const PairInfo& last, int32_t& counter,
                  PairedReadClusterArray& paired, SingleReadClusterArray& single) {
  auto emit = [&](PairedReadCluster& run) {
    int r = reclassify_pc(run, sc, last);
    // The counter starts at -1 in classify, so the first cluster gets id 0. It advances for both
    // kinds of cluster, which leaves gaps in the ids of each array.
    ++counter;
    if (r != 0) {
      sc.id = counter;
      if (r < 0) sc.unsafe = 1;
      single.push_back(sc);
      // sc is shared by all runs and must go back to its empty state here; leftover reads or an
      // unsafe mark would leak into the next cluster.
      sc.reads.clear();
      sc.scores.clear();
      sc.unsafe = 0;
      sc.anchor = INT64_MIN;
      sc.key.clear();
    } else {
      run.id = counter;
      paired.push_back(run);
    }
  };
  bool null1 = false, null2 = false;
  for (const auto& [a, b] : pc.reads) {
    if (!a) null1 = true;
    if (!b) null2 = true;
  }
  if (null1 && null2) {
    // Pairs met through their first end and pairs met through their second
    // end: two single-read clusters, nothing lost.
    PairedReadCluster firsts, seconds;
    for (size_t i = 0; i < pc.reads.size(); ++i) {
      PairedReadCluster& to = pc.reads[i].second ? seconds : firsts;
      to.reads.push_back(pc.reads[i]);
      to.scores.push_back(pc.scores[i]);
    }
    emit(firsts);
    emit(seconds);
  } else {
    emit(pc);
  }
  pc.reads.clear();
  pc.scores.clear();
  pc.lowBound = INT64_MIN;
  pc.highBound = INT64_MAX;
}

}  // namespace

void classify(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
              PairedReadClusterArray& paired, SingleReadClusterArray& single) {
  int32_t counter = -1;
  PairedReadCluster pc;
  SingleReadCluster sc;
  for (size_t k = 0; k < pairs.size(); ++k) {
    pc.reads.emplace_back(pairs[k].read1, pairs[k].read2);
    pc.scores.push_back(pairs[k].score);
    // The run is closed at its last record, so closePairRun receives the best-ranked pair as last.
    if (k + 1 < pairs.size() && samePairKey(pairs[k], pairs[k + 1])) continue;
    closePairRun(pc, sc, pairs[k], counter, paired, single);
  }
  sc.reads.clear();
  sc.scores.clear();
  sc.anchor = INT64_MIN;
  sc.unsafe = 0;
  for (size_t k = 0; k < singles.size(); ++k) {
    sc.reads.push_back(singles[k].read);
    sc.scores.push_back(singles[k].score);
    // INT64_MIN marks a run not yet begun, a value that a 32-bit position cannot take. Key and
    // anchor therefore come from the first record of a run of singles, unlike pairs, which use the
    // last.
    if (sc.anchor == INT64_MIN) {
      sc.key = singleKey(singles[k]);
      sc.anchor = singles[k].pos;
    }
    if (k + 1 < singles.size() && sameSingleKey(singles[k], singles[k + 1])) continue;
    ++counter;
    sc.id = counter;
    single.push_back(sc);
    sc.reads.clear();
    sc.scores.clear();
    sc.anchor = INT64_MIN;
  }
}
