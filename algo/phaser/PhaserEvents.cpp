/*
 * Turns cached VCF records into SNP and indel events, and keeps a sliding window of pileup counts,
 * events and reads. Genotype text goes through sampleValue and splitGenotype before isHetGenotype
 * judges it. The lookup tables are filled by constructors at start-up, so static initialisers
 * elsewhere must not count on them. The window moves forward through advance, which drops what
 * lies behind the new start; clear empties it but leaves start as it was.
 */
#include "algo/phaser/PhaserEvents.h"

#include <cmath>
#include <cstring>

namespace PHASER {

BaseIndexTable::BaseIndexTable() {
  memset(v, 4, sizeof v);
  v[static_cast<uint8_t>('A')] = 0;
  v[static_cast<uint8_t>('C')] = 1;
  v[static_cast<uint8_t>('G')] = 2;
  v[static_cast<uint8_t>('T')] = 3;
}

QualInvErrorTable::QualInvErrorTable() {
  // The cap at 40 keeps one very good base from outweighing all others: quality 20 gives 100,
  // while 40 and 60 both give 10000.
  for (int q = 0; q < 255; ++q) v[q] = std::pow(10.0, (q < 40 ? q : 40) / 10.0);
  v[255] = 0;
}

const BaseIndexTable baseIndex;
const char BASE_LETTERS[5] = "ACGT";
const QualInvErrorTable qualInvError;

// Empty text still yields one piece, so the result is never empty. With seps "|/" the text "./1"
// gives {-1, 1}; with "/" alone "0|1" is a single piece and reads as 0.
std::vector<int> splitGenotype(const char* text, size_t len, const char* seps, bool* missing) {
  std::vector<int> out;
  if (missing) *missing = false;
  size_t from = 0;
  for (;;) {
    size_t to = from;
    while (to < len && !strchr(seps, text[to])) ++to;
    if (from < len && text[from] == '.') {
      out.push_back(-1);
      if (missing) *missing = true;
    } else {
      // strtol on a bounded copy of the piece.
      char buf[24];
      size_t n = std::min(to - from, sizeof buf - 1);
      memcpy(buf, text + from, n);
      buf[n] = 0;
      out.push_back(static_cast<int>(strtol(buf, nullptr, 10)));
    }
    if (to >= len) break;
    from = to + 1;
  }
  return out;
}

std::string sampleValue(const VCFCache::Event* e, const char* key, bool* found) {
  if (found) *found = false;
  if (e->columnCount < 8) return std::string();
  VCFFieldIterator it;
  it.init(e, 0);
  const int klen = static_cast<int>(strlen(key));
  for (; it.index >= 0; it.next()) {
    if (it.keyLength == klen && memcmp(it.key, key, klen) == 0) {
      if (found) *found = true;
      return it.value ? std::string(it.value, it.valueLength) : std::string();
    }
  }
  return std::string();
}

// On false the event may be partly filled (chr, pos, some alts), so a caller must not use it then.
// An ALT of "." is accepted and leaves alts empty.
bool SNPEvent::assignFromVcf(const VCFCache::Event* e) {
  chr = e->line;
  pos = e->first();
  const char* r = e->column(VCFCache::Event::kRef);
  if (strlen(r) != 1) return false;
  ref = r[0];
  alts.clear();
  const char* a = e->column(VCFCache::Event::kAlt);
  if (strcmp(a, ".") == 0) return true;
  for (const char* p = a;;) {
    const char* c = strchr(p, ',');
    size_t n = c ? static_cast<size_t>(c - p) : strlen(p);
    if (n != 1) return false;
    alts.push_back(p[0]);
    if (!c) break;
    p = c + 1;
  }
  return true;
}

bool INDELEvent::assignFromVcf(const VCFCache::Event* e) {
  chr = e->line;
  pos = e->first();
  ref = e->column(VCFCache::Event::kRef);
  alts.clear();
  // One allele of another length is enough: REF "A" with ALT "G,GT" returns true, and alts then
  // holds both "G" and "GT".
  bool other = ref.size() != 1;
  const char* a = e->column(VCFCache::Event::kAlt);
  if (strcmp(a, ".") == 0) return other;
  for (const char* p = a;;) {
    const char* c = strchr(p, ',');
    size_t n = c ? static_cast<size_t>(c - p) : strlen(p);
    alts.emplace_back(p, n);
    if (n != 1) other = true;
    if (!c) break;
    p = c + 1;
  }
  return other;
}

std::string INDELEvent::describe() const {
  std::string s = chr + ":" + std::to_string(pos) + ":" + ref;
  for (const std::string& a : alts) s += "/" + a;
  return s;
}

bool isHetGenotype(const SNPEvent& ev, const VCFCache::Event* e) {
  if (ev.alts.size() > 2) return false;
  const std::string gt = sampleValue(e, "GT");
  if (gt.empty()) return false;
  bool missing = false;
  std::vector<int> g = splitGenotype(gt.data(), gt.size(), "/", &missing);
  return !missing && g.size() == 2 && g[0] != g[1];
}

// ---------------------------------------------------------------- tracker

void ReadVariantTracker::setCounts(Locus begin, Locus end, int k, const int* values) {
  // Needs begin at or after start, as the index x - start would wrap otherwise. With start 100,
  // begin 105 and end 110 the array gets ten slots: the last five take the values, the first five
  // keep what they had or become 0.
  if (start >= end) return;
  std::deque<int>& d = k == 6 ? depth : counts[k];
  d.resize(end - start, 0);
  for (Locus x = begin; x < end; ++x) d[x - start] = values[x - begin];
}

void ReadVariantTracker::clear() {
  // The depth goes too, so that no stale value outlives a jump of the start.
  depth.clear();
  for (auto& c : counts) c.clear();
  snps.clear();
  indels.clear();
  for (ReadSpan* r : reads) delete r;
  reads.clear();
}

void ReadVariantTracker::advance(Locus newStart) {
  if (start >= newStart) return;
  if (start + depth.size() < newStart) {
    clear();
  } else {
    const size_t n = newStart - start;
    depth.erase(depth.begin(), depth.begin() + std::min(n, depth.size()));
    for (auto& c : counts) c.erase(c.begin(), c.begin() + std::min(n, c.size()));
    while (!snps.empty() && snps.front().pos < newStart) snps.pop_front();
    while (!indels.empty() && indels.front().pos < newStart) indels.pop_front();
    // A read's end is exclusive, so one that ends exactly at newStart goes too. Only the front is
    // tested: a long read there keeps shorter, finished ones behind it alive.
    while (!reads.empty() && newStart >= reads.front()->end) {
      delete reads.front();
      reads.pop_front();
    }
  }
  start = newStart;
}

}  // namespace PHASER
