// Index base: kind selection, contig registration, chunk normalisation and
// the piece offset translation shared by the index kinds.
#include "readdata/vcf/GenomeIndex.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/http/url.h"
#include "base/exception.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"

// Requires records in order of their begin; equal begins are allowed. Returns the end to index, at
// least one base past the begin, so 99 to 99 gives 100. Being const, it does not advance pos. The
// message adds 1 to turn 0-based positions into 1-based ones.
uint32_t GenomeIndex::ContigIndex::checkRecord(uint32_t recBegin, uint32_t recEnd) const {
  if (recBegin < pos)
    throw RuntimeError(err_msg("Unsorted record at %s:%u after a record at %u\n", name.c_str(), recBegin + 1,
                               pos + 1));
  return recEnd > recBegin ? recEnd : recBegin + 1;
}

GenomeIndex::GenomeIndex(const Param& param)
    : preset(param.preset), noOptimize(param.noOptimize), coarse(param.coarse), onDemand(param.onDemand) {}

// The map owns the contig indexes; contigs registered without one hold null, which delete ignores.
GenomeIndex::~GenomeIndex() {
  for (auto& entry : contigMap) delete entry.second;
}

// Null means either an unknown contig or a known one that has no index yet.
GenomeIndex::ContigIndex* GenomeIndex::getContigIndex(const char* name) {
  auto it = contigMap.find(name);
  return it == contigMap.end() ? nullptr : it->second;
}

// Registers names with null placeholders and keeps an index that is already there.
void GenomeIndex::setContigs(const std::vector<Contig>& list) {
  contigList = list;
  for (Contig& c : contigList) {
    auto it = contigMap.emplace(c.name, nullptr).first;
    // The name now points at the map's own key, so it no longer depends on the caller's storage.
    c.name = it->first.c_str();
  }
}

bool GenomeIndex::hasContigIndex(const std::string& name) const {
  auto it = contigMap.find(name);
  return it != contigMap.end() && it->second != nullptr;
}

// Takes ownership of ci in every case: it is stored, or deleted before the throw for a duplicate.
// Only a contig not seen before is appended to contigList; one from setContigs is already listed
// and just has its placeholder filled.
void GenomeIndex::addContigIndex(ContigIndex* ci) {
  auto [it, inserted] = contigMap.emplace(ci->name, ci);
  if (inserted) {
    contigList.push_back(Contig{it->first.c_str(), 0, 0});
  } else if (it->second == nullptr) {
    it->second = ci;
  } else {
    // Copied first, since the message is built after ci is gone.
    std::string name = ci->name;
    delete ci;
    throw RuntimeError(err_msg("Contig %s is indexed twice\n", name.c_str()));
  }
  recordCount += static_cast<uint32_t>(ci->count);
}

static bool exists_with(const char* path, const char* suffix) {
  std::string p = std::string(path) + suffix;
  return access(p.c_str(), F_OK) == 0;
}

// An existing index file decides the kind, .idx before .tbi and .csi. Without one the data file's
// name decides: a.vcf.gz gets Tabix, a.vcf gets LinearIndex.
GenomeIndex* GenomeIndex::create(const char* dataPath, const Param& param) {
  if (exists_with(dataPath, ".idx")) return new LinearIndex(param);
  if (exists_with(dataPath, ".tbi") || exists_with(dataPath, ".csi")) return new Tabix(param);
  // The file's name: a URL's query is not part of it.
  const std::string path(dataPath);
  const std::string name = path.substr(0, url_name_end(path));
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // The last dot must come after the last slash, so a directory named x.gz does not count. The
  // size test is needed because compare looks at three characters only and would accept .gzip.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && name.compare(dot, 3, ".gz") == 0 &&
      dot + 3 == name.size())
    return new Tabix(param);
  return new LinearIndex(param);
}

// Removes all kinds, since a leftover .idx would make create choose LinearIndex even beside a
// newer .tbi.
void GenomeIndex::removeFiles(const char* dataPath) {
  for (const char* suffix : {".idx", ".tbi", ".csi"}) {
    std::string p = std::string(dataPath) + suffix;
    if (access(p.c_str(), F_OK) == 0) unlink(p.c_str());
  }
}

// Sorts the chunks and compacts them in place, with cur as the last chunk written. Closeness is
// judged after dropping shift low bits: with shift 4, 0-20 and 30-40 become 0-40, because 20 and
// 30 both give 1.
void mergeChunks(GenomeIndex::ChunkList& chunks, int shift) {
  if (chunks.empty()) return;
  std::sort(chunks.begin(), chunks.end());
  size_t cur = 0;
  for (size_t i = 1; i < chunks.size(); ++i) {
    GenomeIndex::Chunk& c = chunks[i];
    GenomeIndex::Chunk& current = chunks[cur];
    if ((c.first >> shift) <= (current.second >> shift)) {
      // The maximum matters when c lies wholly inside the current chunk.
      current.second = std::max(current.second, c.second);
    } else {
      // An empty chunk does not advance cur and is overwritten by the next one.
      if (current.first < current.second) ++cur;
      chunks[cur] = c;
    }
  }
  if (chunks[cur].first < chunks[cur].second) ++cur;
  chunks.resize(cur);
}

// Parses "type[:min_shift[:depth]]": 2 with min_shift 4..31 and depth 1..9
// selects CSI; 0, 1 and 3 (or an unset or empty variable) select TBI. Any
// other text leaves `error` set.
IndexTypeSetting parseIndexType(const char* text) {
  IndexTypeSetting s;
  if (!text || !*text) return s;
  // Resets the setting first, so a refusal carries only the error and no half-parsed values.
  auto refuse = [&s, text] {
    s = IndexTypeSetting{};
    s.error = std::string("VCF_INDEX_TYPE \"") + text +
              "\" is not accepted: use 2[:min_shift[:depth]] for a CSI index (min_shift 4-31, depth 1-9), "
              "or 0, 1 or 3 for a tabix index";
    return s;
  };
  auto number = [](const char* p, char** e, long* out) {
    // Demands a digit because strtol by itself would accept leading blanks and a sign.
    if (*p < '0' || *p > '9') return false;
    // strtol sets errno on overflow but does not clear it on success.
    errno = 0;
    *out = strtol(p, e, 10);
    return errno == 0;
  };
  char* end;
  long type;
  if (!number(text, &end, &type)) return refuse();
  if (type == 0 || type == 1 || type == 3) {
    if (*end != '\0') return refuse();
    s.type = static_cast<int>(type);
    return s;
  }
  if (type != 2) return refuse();
  s.type = 2;
  // Used for parts left out: 2:12 gives min_shift 12 and depth 5.
  long minShift = 14, depth = 5;
  const char* p = end;
  if (*p == ':') {
    if (!number(p + 1, &end, &minShift)) return refuse();
    p = end;
    if (*p == ':') {
      if (!number(p + 1, &end, &depth)) return refuse();
      p = end;
    }
  }
  if (*p != '\0' || minShift < 4 || minShift > 31 || depth < 1 || depth > 9) return refuse();
  s.csi = true;
  s.minShift = static_cast<int>(minShift);
  s.depth = static_cast<int>(depth);
  return s;
}

const IndexTypeSetting& indexTypeSetting() {
  static IndexTypeSetting setting;
  static std::once_flag once;
  // The variable is read once per process, even with several threads. The error is stored and
  // thrown outside call_once, because a throw inside would leave the flag unset and repeat the
  // parse; this way every call throws the same error.
  std::call_once(once, [] { setting = parseIndexType(getenv("VCF_INDEX_TYPE")); });
  if (!setting.error.empty()) throw RuntimeError(setting.error);
  return setting;
}

// shift serves the case without blocks: with pieceBegin 1000 and outputEnd 5000, offset 1200
// becomes 5200.
PieceOffsetMap::PieceOffsetMap(const BlockMap& map, off_t pieceBegin, off_t end, off_t outputEnd)
    : blocks(map), shift(outputEnd - pieceBegin), pieceEnd(end) {}

// Remembers the last range and its delta, so nearby offsets skip the map lookup. Calls change that
// cache, so threads must not use one object at the same time. With entries 100 to 500 and 200 to
// 580, offset 150 becomes 550 and the range 100-200 is kept.
off_t PieceOffsetMap::operator()(off_t x) {
  if (blocks.empty()) return x + shift;
  if (x >= lo && x < hi) return x + delta;
  auto it = blocks.upper_bound(x);
  auto next = it;
  if (it != blocks.begin()) --it;  // below the first key: that entry extrapolates
  lo = it == blocks.begin() && x < it->first ? LLONG_MIN : it->first;
  // Past the last key the range reaches through pieceEnd itself, or through x if that lies further
  // on.
  hi = next == blocks.end() ? std::max<off_t>(pieceEnd + 1, x + 1) : next->first;
  delta = it->second - it->first;
  return x + delta;
}
