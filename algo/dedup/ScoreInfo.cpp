#include "algo/dedup/ScoreInfo.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>

#include "algo/dedup/ParallelSort.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/read.h"
#include "readdata/vcf/vcfsort.h"

namespace {

bool mateIsFar(const DedupParams& params, const Read& r) {
  if (r.tid >= 0 && r.mtid >= 0 && r.tid != r.mtid) return true;
  const int64_t d = static_cast<int64_t>(r.pos) - static_cast<int64_t>(static_cast<int32_t>(r.mpos));
  return (d < 0 ? -d : d) >= static_cast<int64_t>(params.pairStartDistThr) - params.pairStartTol;
}

// Formats into buf, growing it as needed; returns the length.
int formatRecord(std::vector<char>& buf, const char* mateContig, uint32_t matePos, const DupInfo& d, int32_t score,
                 uint32_t flags, const std::string& cigar, const char* name) {
  for (;;) {
    int n = snprintf(buf.data(), buf.size(), "%s\t%u\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%s;%s\n", mateContig, matePos,
                     d.pos5, score, static_cast<int>(flags), d.ordinal, cigar.c_str(), name);
    if (n < 0) throw RuntimeError("LocusCollector: cannot format a score info record");
    if (static_cast<size_t>(n) < buf.size()) return n;
    buf.resize(static_cast<size_t>(n) + 1);
  }
}

}  // namespace

void collectScoreInfo(const ReadFileHeader& header, thread_coop* pool, Locus start, Locus end,
                      const std::list<Read*>& reads, uint32_t flagMask, const DedupParams& params,
                      VcfLineRecordHelper& out, int fixmate) {
  thread_local std::vector<DupEntry> entries;
  thread_local std::vector<char> line(65536);
  entries.clear();
  entries.reserve(reads.size());
  int32_t ordinal = 0;
  for (Read* r : reads) {
    DupInfo d;
    d.pos5 = getUnclipped5Prime(*r, params.useUnclipped != 0);
    d.mateContig = r->mtid < 0 ? -1 : r->mtid;
    d.orient = (r->flag >> 4) & 3;
    d.ordinal = ++ordinal;
    entries.emplace_back(r, d);
  }
  parallel_sort(pool, entries.begin(), entries.end(), dupInfoLess);
  const bool reduce = fixmate == 0 && params.scoreInfoReduce != 0;
  auto sameTriple = [](const DupInfo& a, const DupInfo& b) {
    return a.pos5 == b.pos5 && a.mateContig == b.mateContig && a.orient == b.orient;
  };
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    const Read& r = *entries[i].first;
    if (r.flagWord() & flagMask) continue;
    if (!(r.flag & BAM_FPAIRED)) continue;
    // A mate without a contig has no place in the file.
    if (r.mtid < 0 || static_cast<size_t>(r.mtid) >= header.contigs.size()) continue;
    if (!mateIsFar(params, r)) continue;
    if (r.pos < start || r.pos >= end) continue;
    const DupInfo& d = entries[i].second;
    if (reduce) {
      bool shared = (i > 0 && sameTriple(entries[i - 1].second, d)) || (i + 1 < n && sameTriple(entries[i + 1].second, d));
      if (!shared) continue;
    }
    const uint32_t matePos = r.mpos + 1;
    int len = formatRecord(line, header.contigs[r.mtid].name, matePos, d, readScore(r), r.flagWord(),
                           r.getCigarString(), r.name);
    out.addLine(r.mtid, static_cast<int>(matePos), line.data(), len);
  }
}

// ---------------------------------------------------------------- loading

bool MateInfoKey::operator<(const MateInfoKey& o) const {
  if (position != o.position) return position < o.position;
  if (nameKey != o.nameKey) return nameKey < o.nameKey;
  return strcmp(name, o.name) < 0;
}

uint32_t scoreInfoNameHash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 131 + *p;
  return h;
}

int32_t scoreInfoNameKey(const char* name, uint32_t flags) {
  const uint32_t bit = (flags & BAM_FREAD1) ? 0 : 1;
  return static_cast<int32_t>(scoreInfoNameHash(name) << 1 | bit);
}

void parseScoreInfoCigar(const char* text, const char* end, std::vector<uint32_t>& out) {
  out.clear();
  static const char kOps[] = "MIDNSHP=XB";
  uint32_t len = 0;
  for (const char* p = text; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= '0' && c <= '9') {
      len = len * 10 + (c - '0');
      continue;
    }
    const char* op = c < 128 && c != 0 ? strchr(kOps, c) : nullptr;
    out.push_back(op ? (len << 4 | static_cast<uint32_t>(op - kOps)) : 0xFFFFFFFFu);
    len = 0;
  }
}

namespace {

constexpr size_t kNameBlock = 1048576;
constexpr size_t kParseChunk = 20000;

struct ParsedRecord {
  MateInfoKey key;
  MateInfo info;
};

struct ScoreInfoTaskData {
  std::vector<ParsedRecord> records;
  std::vector<char*> blocks;
  size_t used = kNameBlock;  // of the last block
  bool formatError = false;

  ~ScoreInfoTaskData() {
    for (char* b : blocks) free(b);
  }
  const char* storeName(const char* name, size_t len) {
    if (len + 1 > kNameBlock) return nullptr;
    if (blocks.empty() || used + len + 1 > kNameBlock) {
      char* b = static_cast<char*>(malloc(kNameBlock));
      if (!b) throw std::bad_alloc();
      blocks.push_back(b);
      used = 0;
    }
    char* dst = blocks.back() + used;
    memcpy(dst, name, len);
    dst[len] = 0;
    used += len + 1;
    return dst;
  }
};

// One ";"-terminated 32-bit integer (an optional '-', then digits); false
// when the text ends first, holds anything else or leaves the range.
bool readInt(const char*& p, int32_t& value) {
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  const int64_t limit = neg ? -int64_t{INT32_MIN} : int64_t{INT32_MAX};
  int64_t v = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > limit) return false;
  }
  if (p == digits || *p != ';') return false;
  ++p;
  value = static_cast<int32_t>(neg ? -v : v);
  return true;
}

void parseScoreInfoEvents(const VCFCache::Event* const* events, size_t count, ScoreInfoTaskData& data) {
  data.records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const VCFCache::Event* e = events[i];
    const char* p = e->column(VCFCache::Event::kInfo);
    int32_t v[4];
    bool ok = true;
    for (int k = 0; k < 4 && ok; ++k) ok = readInt(p, v[k]);
    const char* semi = ok ? strchr(p, ';') : nullptr;
    if (!semi) {
      data.formatError = true;
      return;
    }
    ParsedRecord rec;
    parseScoreInfoCigar(p, semi, rec.info.cigar);
    const char* nameText = semi + 1;
    const char* name = data.storeName(nameText, strlen(nameText));
    if (!name) {
      data.formatError = true;
      return;
    }
    rec.info.pos5 = v[0];
    rec.info.score = v[1];
    rec.info.flags = v[2];
    rec.info.ordinal = v[3];
    rec.key.position = static_cast<uint32_t>(e->start);
    rec.key.nameKey = scoreInfoNameKey(name, static_cast<uint32_t>(v[2]));
    rec.key.name = name;
    data.records.push_back(std::move(rec));
  }
}

}  // namespace

MateInfoByVcf::~MateInfoByVcf() { freeBlocks(); }

void MateInfoByVcf::freeBlocks() {
  infos.clear();
  for (char* b : nameBlocks) free(b);
  nameBlocks.clear();
}

void MateInfoByVcf::load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool) {
  static ResourceProfiler::Counter* loadCounter = ResourceProfiler::counter("MateInfoByVcf::load");
  static ResourceProfiler::Counter* parseCounter = ResourceProfiler::counter("MateInfoByVcf::parse_events");
  static ResourceProfiler::Counter* buildCounter = ResourceProfiler::counter("MateInfoByVcf::buildInfoMap");
  ResourceProfiler::Timer timer(loadCounter);
  freeBlocks();
  formatError = false;
  const size_t n = events.size();
  const size_t chunks = n == 0 ? 1 : (n + kParseChunk - 1) / kParseChunk;
  std::vector<ScoreInfoTaskData> tasks(chunks);
  {
    ResourceProfiler::Timer t(parseCounter);
    auto range = [&](size_t i, const VCFCache::Event* const*& first, size_t& count) {
      size_t b = i * kParseChunk, e = std::min(n, b + kParseChunk);
      first = events.data() + b;
      count = e - b;
    };
    // Each chunk parses into its own task data; without a pool they run here
    // in order.
    run_each(pool, chunks, [&](size_t i) {
      const VCFCache::Event* const* first;
      size_t count;
      range(i, first, count);
      parseScoreInfoEvents(first, count, tasks[i]);
    });
  }
  ResourceProfiler::Timer t(buildCounter);
  bool bad = false;
  for (ScoreInfoTaskData& d : tasks) {
    nameBlocks.insert(nameBlocks.end(), d.blocks.begin(), d.blocks.end());
    d.blocks.clear();
    for (ParsedRecord& r : d.records) infos.emplace(r.key, std::move(r.info));
    if (d.formatError) bad = true;
  }
  if (bad) {
    formatError = true;
    throw RuntimeError("Dedup: score info fie is in incorrect format or corrupted");
  }
}

MateInfo* MateInfoByVcf::find(const Read& read) {
  if (infos.empty()) return nullptr;
  MateInfoKey key;
  key.position = read.pos;
  const uint32_t bit = (read.flag & BAM_FREAD1) ? 1 : 0;
  key.nameKey = static_cast<int32_t>(scoreInfoNameHash(read.name) << 1 | bit);
  key.name = read.name;
  auto it = infos.find(key);
  return it == infos.end() ? nullptr : &it->second;
}

void MateInfoByVcf::countMatches(const std::list<Read*>& reads, Locus from, Locus to, uint64_t& records,
                                 uint64_t& matched) {
  if (infos.empty() || from >= to) return;
  MateInfoKey lo{from, INT32_MIN, ""};
  MateInfoKey hi{to, INT32_MIN, ""};
  const auto n = std::distance(infos.lower_bound(lo), infos.lower_bound(hi));
  if (n == 0) return;
  records += static_cast<uint64_t>(n);
  for (const Read* r : reads)
    if (r->pos >= from && r->pos < to && (r->flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY |
                                                     BAM_FSUPPLEMENTARY)) == BAM_FPAIRED && find(*r))
      ++matched;
}

std::pair<MateInfo*, bool> lookupMateInfo(const DedupParams& params, MateInfoBase& provider, const Read& read) {
  const bool twoContigs = read.tid >= 0 && read.mtid >= 0 && read.tid != read.mtid;
  if (!twoContigs) {
    const int64_t d = static_cast<int64_t>(read.pos) - static_cast<int64_t>(static_cast<int32_t>(read.mpos));
    if ((d < 0 ? -d : d) < static_cast<int64_t>(params.pairStartDistThr) - params.pairStartTol)
      return {nullptr, false};
  }
  MateInfo* info = provider.find(read);
  if (info && info->mateEnd == 0) {
    int64_t len = 0;
    for (uint32_t c : info->cigar)
      if (bam_cigar_type(bam_cigar_op(c)) & 2) len += bam_cigar_oplen(c);
    const int64_t start = static_cast<int32_t>(read.mpos);
    info->mateEnd = static_cast<int32_t>(start + (len > 0 ? len : 1));
  }
  return {info, true};
}
