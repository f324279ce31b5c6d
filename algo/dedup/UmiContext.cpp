#include "algo/dedup/UmiContext.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <new>
#include <type_traits>

#include "algo/algo/Algo.h"
#include "algo/dedup/DupRecords.h"
#include "algo/dedup/MarkDup.h"
#include "algo/dedup/ParallelSort.h"
#include "algo/dedup/UmiNSections.h"
#include "algo/dedup/UmiRealign.h"
#include "algo/dedup/UmiRecordCigar.h"
#include "algo/umi/BarcodeECCModel.h"
#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiLocusStat.h"
#include "algo/umi/UmiModel.h"
#include "algo/umi/UmiOverlapConsensus.h"
#include "algo/umi/UmiPairProjection.h"
#include "algo/umi/UmiRecordFinish.h"
#include "algo/umi/UmiUtil.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/profiler.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

namespace {


// Start-up switches of the consensus.
struct ConsensusSwitches {
  bool skipOverlapConsensus = false;
  int64_t skipGroupIndex = 0;
  bool debugTagMatch = false;
  bool debugLocalRealign = false;
  int readPairCheckN = 1;
  ConsensusSwitches() {
    if (const char* v = getenv("consensus_readpair_check_N")) readPairCheckN = static_cast<int>(strtol(v, nullptr, 10));
    skipOverlapConsensus = getenv("skip_overlap_consensus") != nullptr;
    if (const char* v = getenv("skip_group_index")) skipGroupIndex = strtol(v, nullptr, 10);
    debugTagMatch = getenv("debug_tag_match") != nullptr;
    debugLocalRealign = getenv("debug_local_realign") != nullptr;
  }
};
const ConsensusSwitches& switches() {
  static const ConsensusSwitches s;
  return s;
}

bool inWindow(int64_t pos, Locus countStart, Locus stepEnd) {
  return pos >= static_cast<int64_t>(countStart) && pos < static_cast<int64_t>(stepEnd);
}

// A read counted as input of the step.
bool countedInput(const Read& r, Locus countStart, Locus stepStart, Locus stepEnd) {
  return r.pos >= countStart && r.pos < stepEnd && r.end > stepStart;
}

constexpr int32_t kTagRoom = 64;

// A record no longer needed, kept for reuse by this thread.
void spareRecord(bam1_t* b) { give_spare_record(b); }

bam1_t* recordOf(Read* r) {
  bam1_t* b = take_spare_record();
  if (!b) throw std::bad_alloc();
  r->toBam(b);
  // Room for the tags added to it, so that adding them grows the block at
  // most once.
  if (b->m_data - b->data_len < kTagRoom && bam1_reserve(b, b->data_len + kTagRoom) != 0) {
    bam1_free(b);
    throw std::bad_alloc();
  }
  return b;
}

void setTextTag(bam1_t* b, const char tag[2], const std::string& value) {
  bam1_aux_replace(b, tag, 'Z', static_cast<int>(value.size()) + 1,
                   reinterpret_cast<const uint8_t*>(value.c_str()));
}

}  // namespace

// When every tag is either absent or a text of its new value's length in a
// well-formed aux block, one walk finds them, the texts are overwritten in
// place and the absent tags appended in turn, which is what the calls one
// after the other leave; otherwise those calls run.
void setTextTags(bam1_t* b, const TextTag* tags, int n) {
  uint8_t* at[4] = {nullptr, nullptr, nullptr, nullptr};
  bool simple = b->data != nullptr && n <= 4;
  for (int k = 0; k < n && simple; ++k)
    for (int j = 0; j < k; ++j)
      if (memcmp(tags[j].tag, tags[k].tag, 2) == 0) simple = false;
  if (simple) {
    const int64_t off = static_cast<int64_t>(b->core.l_qname) + 4 * static_cast<int64_t>(b->core.n_cigar) +
                        ((static_cast<int64_t>(b->core.l_qseq) + 1) >> 1) + b->core.l_qseq;
    simple = off >= 0 && off <= b->data_len;
    uint8_t* p = b->data + (simple ? off : 0);
    uint8_t* const end = b->data + b->data_len;
    while (simple && p < end) {
      if (end - p < 3) {
        simple = false;
        break;
      }
      const int64_t left = end - (p + 3);
      int64_t size;
      switch (p[2]) {
        case 'A':
        case 'c':
        case 'C':
          size = 1;
          break;
        case 's':
        case 'S':
          size = 2;
          break;
        case 'i':
        case 'I':
        case 'f':
          size = 4;
          break;
        case 'Z':
        case 'H': {
          const void* z = memchr(p + 3, 0, static_cast<size_t>(left));
          size = z ? static_cast<const uint8_t*>(z) - (p + 3) + 1 : -1;
          break;
        }
        default:
          size = -1;
      }
      if (size < 0 || size > left) {
        simple = false;
        break;
      }
      for (int k = 0; k < n; ++k)
        if (!at[k] && p[0] == static_cast<uint8_t>(tags[k].tag[0]) && p[1] == static_cast<uint8_t>(tags[k].tag[1]))
          at[k] = p;
      p += 3 + size;
    }
    for (int k = 0; k < n && simple; ++k)
      if (at[k] && (at[k][2] != 'Z' || strlen(reinterpret_cast<const char*>(at[k] + 3)) != tags[k].value->size()))
        simple = false;
  }
  if (!simple) {
    for (int k = 0; k < n; ++k) setTextTag(b, tags[k].tag, *tags[k].value);
    return;
  }
  // Offsets, not pointers: an append may move the block.
  int64_t offset[4];
  for (int k = 0; k < n; ++k) offset[k] = at[k] ? at[k] - b->data : -1;
  for (int k = 0; k < n; ++k) {
    const std::string& v = *tags[k].value;
    if (offset[k] >= 0)
      memcpy(b->data + offset[k] + 3, v.c_str(), v.size() + 1);
    else
      bam1_aux_append(b, tags[k].tag, 'Z', static_cast<int>(v.size()) + 1, reinterpret_cast<const uint8_t*>(v.c_str()));
  }
}

namespace {

void removeTag(bam1_t* b, const char tag[2]) {
  if (uint8_t* p = bam1_aux_find(b, tag)) bam1_aux_remove(b, p);
}

// The group-size tag with "%lu" of n on records [from, end) of out.
void tagGroupSize(std::deque<bam1_t*>& out, size_t from, const std::string& tag, const std::string& value) {
  if (tag.size() != 2) return;
  for (size_t i = from; i < out.size(); ++i) setTextTag(out[i], tag.c_str(), value);
}

// Counts the barcode corrections whose read starts in the step.
void countCorrections(const ReadAndEdLog& log, Locus stepStart, Locus stepEnd, ConsensusStat& stat) {
  for (const ReadAndEd& e : log) {
    if (!e.read || e.read->pos < stepStart || e.read->pos >= stepEnd) continue;
    const int64_t r = e.fromCount;
    const int c = e.ed;
    if (r != 0 && c >= 1 && c <= 10) {
      stat.correctedGroups[c - 1] += 1;
      stat.correctedReads[c - 1] += r;
      const int a = e.fromMinEd;
      if (e.fromNumAtMinEd > 1 && a >= 1 && a <= 10) {
        stat.ambiguousGroups[a - 1] += 1;
        stat.ambiguousReads[a - 1] += r;
      }
    }
    if (switches().debugTagMatch && e.text[0]) fputs(e.text, stderr);
  }
}

void addPairLine(std::string& text, const Read* a, const Read* b) {
  char buf[512];
  snprintf(buf, sizeof buf, "%s\t%d\t%d\t%s\t%d\t%d\t%s\n", a ? a->name : "", a ? static_cast<int>(a->pos) : -1,
           a ? a->flag : 0, a ? a->getCigarString().c_str() : "", b ? static_cast<int>(b->pos) : -1, b ? b->flag : 0,
           b ? b->getCigarString().c_str() : "");
  text += buf;
}

bool debugGroups(const UMIParam& p) { return p.debug >= 10 && p.debug % 10 == 1; }

bool spansMeet(int64_t s1, int64_t e1, int64_t s2, int64_t e2) { return s1 < e2 && s2 < e1; }

// Junctions of one mate against the other's: with bit 0 of mask, a
// junction that meets one of the other mate's must equal it; with bit 1,
// an unmatched junction must stay out of the common span [lo, hi).
bool junctionsAgree(const JunctionList& own, const JunctionList& other, int64_t lo, int64_t hi, int mask) {
  for (const Junction& j : own) {
    bool matched = false;
    if (mask & 1)
      for (const Junction& k : other) {
        if (!spansMeet(j.start, j.end, k.start, k.end)) continue;
        if (!(k == j)) return false;
        matched = true;
      }
    if (other.empty()) matched = false;
    if ((mask & 2) && !matched && spansMeet(j.start, j.end, lo, hi)) return false;
  }
  return true;
}

}  // namespace

bool readPairNSectionsAgree(const Read& r1, const Read& r2, int mask) {
  const int64_t lo = std::max(r1.pos, r2.pos), hi = std::min(r1.end, r2.end);
  JunctionList j1, j2;
  get_read_junctions(r1, j1);
  get_read_junctions(r2, j2);
  if (!junctionsAgree(j1, j2, lo, hi, mask) || !junctionsAgree(j2, j1, lo, hi, mask)) return false;
  // A mate lying wholly inside the other's gap.
  for (const Junction& j : j1)
    if (j.start <= static_cast<int64_t>(r2.pos) && j.end >= static_cast<int64_t>(r2.end)) return false;
  for (const Junction& j : j2)
    if (j.start <= static_cast<int64_t>(r1.pos) && j.end >= static_cast<int64_t>(r1.end)) return false;
  return true;
}

bool readNameLess(const Read* a, const Read* b) { return strcmp(a->name, b->name) < 0; }
bool pairNameLess(const std::pair<Read*, Read*>& a, const std::pair<Read*, Read*>& b) {
  return strcmp(a.first->name, b.first->name) < 0;
}
bool countThenNameOrder(const std::pair<int, Read*>& a, const std::pair<int, Read*>& b) {
  if (a.first != b.first) return a.first > b.first;
  return strcmp(a.second->name, b.second->name) < 0;
}

void recycleRecords(UmiRecordQueue& queue) {
  for (auto& e : queue) spareRecord(e.first);
  queue.clear();
}

void QualityCounter::add(const uint8_t* quals, int n) {
  if (!quals || n <= 0) return;
  // No bank slot may pass 2^32 - 1.
  if (pending + static_cast<uint64_t>(n) > UINT32_MAX) flush();
  pending += static_cast<uint64_t>(n);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    bank[0][quals[i]] += 1;
    bank[1][quals[i + 1]] += 1;
    bank[2][quals[i + 2]] += 1;
    bank[3][quals[i + 3]] += 1;
  }
  for (; i < n; ++i) bank[0][quals[i]] += 1;
}

void QualityCounter::flush() {
  if (pending == 0) return;
  for (int q = 0; q < 128; ++q)
    histogram[q] += static_cast<int64_t>(bank[0][q]) + bank[1][q] + bank[2][q] + bank[3][q];
  std::memset(bank, 0, sizeof bank);
  pending = 0;
}

// ---------------------------------------------------------------- read sets

size_t ReadSet::slotOf(const Read* r) const {
  const uint64_t h = (reinterpret_cast<uintptr_t>(r) >> 4) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & (slots.size() - 1);
}

void ReadSet::reserve(size_t n) {
  size_t want = 16;
  while (want < 2 * n) want *= 2;
  if (want <= slots.size()) return;
  std::vector<Read*> old(want, nullptr);
  old.swap(slots);
  count = 0;
  for (Read* x : old)
    if (x) insert(x);
}

bool ReadSet::insert(Read* r) {
  if (!r) {
    const bool fresh = !hasNull;
    hasNull = true;
    return fresh;
  }
  if (2 * (count + 1) > slots.size()) {
    std::vector<Read*> old(slots.empty() ? 16 : 2 * slots.size(), nullptr);
    old.swap(slots);
    count = 0;
    for (Read* x : old)
      if (x) insert(x);
  }
  for (size_t i = slotOf(r);; i = (i + 1) & (slots.size() - 1)) {
    if (slots[i] == r) return false;
    if (!slots[i]) {
      slots[i] = r;
      ++count;
      return true;
    }
  }
}

bool ReadSet::contains(const Read* r) const {
  if (!r) return hasNull;
  if (slots.empty()) return false;
  for (size_t i = slotOf(r);; i = (i + 1) & (slots.size() - 1)) {
    if (slots[i] == r) return true;
    if (!slots[i]) return false;
  }
}

// ---------------------------------------------------------------- life cycle

UmiContext::UmiContext(const ReadFileHeader* h) : header(h) {
  param.umi_tag.clear();
  param.min_base_qual = 10;
  param.model.err_model_mode = 1;
  param.model.err_model_train_min_base_qual = 25;
  param.local_realign_nonoverlap = 0;
}

UmiContext::UmiContext(const UmiContext& o, WorkerCopy)
    : isCopy(1),
      header(o.header),
      param(o.param),
      duplexParam(o.duplexParam),
      rnaParam(o.rnaParam),
      duplexRnaParam(o.duplexRnaParam),
      dedupParam(o.dedupParam),
      eccDist(o.eccDist),
      eccLevDist(o.eccLevDist),
      eccMode(o.eccMode),
      rnaMode(o.rnaMode),
      debug(o.debug),
      polishSoftClips(o.polishSoftClips),
      modelMinBaseQual(o.modelMinBaseQual),
      tagConsensusUmi(o.tagConsensusUmi),
      removeDuplicates(o.removeDuplicates),
      algoName(o.algoName),
      tempDir(o.tempDir),
      dumpDir(o.dumpDir),
      baseModel(o.baseModel),
      indelModel(o.indelModel),
      caller(o.caller),
      rnaCaller(o.rnaCaller),
      duplexBaseModel(o.duplexBaseModel),
      duplexIndelModel(o.duplexIndelModel),
      duplexCaller(o.duplexCaller),
      duplexRnaCaller(o.duplexRnaCaller),
      barcodeModel(o.barcodeModel),
      refPadding(o.refPadding) {}

void UmiContext::freeCallers() {
  delete caller;
  delete rnaCaller;
  delete duplexCaller;
  delete duplexRnaCaller;
  caller = rnaCaller = duplexCaller = duplexRnaCaller = nullptr;
}

UmiContext::~UmiContext() {
  if (isCopy) {
    baseModel = duplexBaseModel = nullptr;
    indelModel = duplexIndelModel = nullptr;
    caller = rnaCaller = duplexCaller = duplexRnaCaller = nullptr;
    barcodeModel = nullptr;
  }
  freeCallers();
  delete baseModel;
  delete indelModel;
  delete duplexBaseModel;
  delete duplexIndelModel;
  delete barcodeModel;
  pairMetrics.addAll(singleMetrics);
  if (!isCopy && debug) pairMetrics.write(stderr);
}

void UmiContext::setOptions(const std::map<std::string, std::string>& options) {
  for (const auto& [k, v] : options) {
    const std::string& key = k;  // a lambda cannot capture a structured binding here
    auto toInt = [&](const std::string& text, int lo = INT_MIN, int hi = INT_MAX) {
      return optionInt(algoName, key, text.c_str(), lo, hi);
    };
    if (k == "umi_tag")
      param.umi_tag = v;
    else if (k == "umi_ecc_dist")
      eccDist = toInt(v, 0);
    else if (k == "umi_ecc_lev_dist")
      eccLevDist = toInt(v);
    else if (k == "umi_ecc_mode")
      eccMode = toInt(v, 0);
    else if (k == "umi_min_reads")
      param.min_reads = toInt(v, 0);
    else if (k == "umi_group_size_tag")
      param.group_size_tag = v;
    else if (k == "umi_min_base_qual")
      param.min_base_qual = toInt(v, 0, 255);
    else if (k == "umi_polish_sc")
      polishSoftClips = toInt(v);
  }
  if (eccLevDist != 0) eccDist = std::abs(eccLevDist);
}

void UmiContext::initModels() {
  param.debug = debug;
  param.init();
  if (!baseModel) {
    delete duplexBaseModel;
    duplexBaseModel = nullptr;
  }
  if (!indelModel) {
    delete duplexIndelModel;
    duplexIndelModel = nullptr;
  }
  freeCallers();
  if (baseModel) {
    caller = new UMIConsensusCaller(param, baseModel, indelModel);
    if (rnaMode) {
      rnaParam = param;
      rnaParam.column_vote = 0;
      rnaParam.init();
      rnaCaller = new UMIConsensusCaller(rnaParam, baseModel, indelModel);
    }
  }
  param.duplex = 0;
  if (duplexBaseModel) {
    if (param.umi_tag.empty()) {
      delete duplexBaseModel;
      delete duplexIndelModel;
      duplexBaseModel = nullptr;
      duplexIndelModel = nullptr;
    } else {
      duplexParam = param;
      duplexParam.pre_umi_error_rate = 255;
      duplexParam.pre_umi_ins_rate = 255;
      duplexParam.pre_umi_del_rate = 255;
      duplexParam.init();
      duplexCaller = new UMIConsensusCaller(duplexParam, duplexBaseModel, duplexIndelModel);
      duplexRnaParam = duplexParam;
      duplexRnaParam.column_vote = 0;
      duplexRnaParam.init();
      duplexRnaCaller = new UMIConsensusCaller(duplexRnaParam, duplexBaseModel, duplexIndelModel);
      param.duplex = 1;
      param.init();
    }
  }
  delete barcodeModel;
  barcodeModel = nullptr;
  if (!param.umi_tag.empty())
    barcodeModel = createBarcodeModel(param.umi_tag, eccDist, eccLevDist, eccMode, rnaMode != 0).release();
}

// ---------------------------------------------------------------- reference and records

void UmiContext::fetchReference(const AlgoContext& ctx, Locus start, Locus end) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("uc_fetch_ref");
  if (start >= end) {
    refBases.clear();
    refStart = refEnd = 0;
    return;
  }
  ResourceProfiler::Timer t(counter);
  const Locus pad = static_cast<Locus>(std::max(refPadding, 10));
  refStart = start < pad ? 0 : start - pad;
  refEnd = end + pad;
  refBases.assign(refEnd - refStart, 0);
  int got = -1;
  if (ctx.reference && ctx.shard.contig) {
    // One reader per engine thread.
    thread_local std::unique_ptr<FAHandle> reader;
    thread_local const FAHandle* readerOf = nullptr;
    if (readerOf != ctx.reference) {
      reader.reset(new FAHandle(*ctx.reference));
      readerOf = ctx.reference;
    }
    got = reader->getSequence(ctx.shard.contig, refStart, refEnd, refBases.data());
  }
  // A failed fetch leaves an empty window.
  if (got < 0) got = 0;
  refBases.resize(static_cast<size_t>(got));
  refEnd = refStart + static_cast<Locus>(got);
}

bool UmiContext::matesIndelsAgree(const Read* a, const Read* b) const {
  const Read* fwd = a;
  const Read* rev = b;
  if (!(b->flag & BAM_FREVERSE) && (a->flag & BAM_FREVERSE)) std::swap(fwd, rev);
  const int64_t lo = std::max<int64_t>(fwd->pos, rev->pos), hi = std::min<int64_t>(fwd->end, rev->end);
  if (lo >= hi) return true;
  int fLead = 0, fTrail = 0, rLead = 0, rTrail = 0;
  fwd->getSoftClipLengths(fLead, fTrail);
  rev->getSoftClipLengths(rLead, rTrail);
  // position -> (operation, length)
  std::map<int64_t, std::pair<uint32_t, uint32_t>> events;
  auto walk = [&](const Read* r, const Read* other, int oLead, int oTrail, bool record) {
    // The first mate records an event; the second must find the same one
    // and takes it away.
    auto match = [&](int64_t p, uint32_t op, uint32_t len) {
      if (record) {
        events[p] = {op, len};
        return true;
      }
      auto it = events.find(p);
      if (it == events.end() || it->second != std::make_pair(op, len)) return false;
      events.erase(it);
      return true;
    };
    int64_t p = r->pos;
    for (int i = 0; i < r->ncigar; ++i) {
      const uint32_t op = bam_cigar_op(r->cigar[i]), len = bam_cigar_oplen(r->cigar[i]);
      if (op == BAM_CINS) {
        const bool counts = (lo < p && p < hi) || (p == lo && p == static_cast<int64_t>(other->pos) && oLead > 0) ||
                            (p == hi && p == static_cast<int64_t>(other->end) && oTrail > 0);
        if (counts && !match(p, op, len)) return false;
      } else if (op == BAM_CDEL) {
        if (p < hi && lo < p + len && !match(p, op, len)) return false;
        p += len;
      } else if (op == BAM_CMATCH || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF) {
        p += len;
      }
    }
    return true;
  };
  walk(fwd, rev, rLead, rTrail, true);
  if (!walk(rev, fwd, fLead, fTrail, false)) return false;
  return events.empty();
}

void UmiContext::postProcessRecords(std::deque<bam1_t*>& records, int steps) const {
  if (polishSoftClips && (steps & 1)) {
    std::deque<bam1_t*> kept;
    for (bam1_t* b : records) {
      const bool changed = polish_softclips(b, refBases.empty() ? "" : refBases.data(), static_cast<int>(refStart),
                                            static_cast<int>(refStart + refBases.size()), polishSoftClips);
      if (changed && (bam1_ext_flags(b) & 0x10)) {
        bam1_free(b);
        continue;
      }
      kept.push_back(b);
    }
    records.swap(kept);
  }
  if (steps & 2) {
    for (bam1_t* b : records) simplifyRecordCigar(b);
  }
}

std::string UmiContext::consensusName(const std::string& key, const char* first) const {
  std::string name = barcodeModel ? "UMI-" : "CSS-";
  name += key;
  if (switches().skipGroupIndex == 0) {
    name += "-";
    name += first ? first : "";
  }
  return name;
}

// ---------------------------------------------------------------- group consensus

void UmiContext::consensusPairs(const PairedReadCluster& group, const std::string& name, std::deque<bam1_t*>& out,
                                ReadSet* passedThrough, ConsensusStat& stat, int separateMates,
                                bool sizeTagLater) const {
  const size_t out0 = out.size();
  const size_t n = group.reads.size();
  if (!caller) {
    if (n > 0) {
      auto [a, b] = group.reads.front();
      if (passedThrough) {
        if (a) passedThrough->insert(a);
        if (b) passedThrough->insert(b);
      }
      if (a) out.push_back(recordOf(a));
      if (b) out.push_back(recordOf(b));
    }
    stat.pairNonOverlap += 1;
  } else {
    const UMIConsensusCaller::Window window{group.lowBound, group.highBound};
    int separate = 1, overlapped = 0;
    if (!(group.lowBound == INT64_MIN && group.highBound == INT64_MAX)) {
      bool failed = false;
      for (const auto& [a, b] : group.reads) {
        if (!a || !b || !reads_overlap(*a, *b, true)) continue;
        overlapped = 1;
        const int mask = switches().readPairCheckN;
        if (rnaCaller && mask && std::max(a->pos, b->pos) < std::min(a->end, b->end) &&
            !readPairNSectionsAgree(*a, *b, mask)) {
          if (param.debug) {
            fprintf(stderr, "readpair Nsection check: %s\t%d\t%d\t%s\t%d\t%d\t%s\n", a->name,
                    static_cast<int>(a->pos), a->flag, a->getCigarString().c_str(), static_cast<int>(b->pos), b->flag,
                    b->getCigarString().c_str());
          }
          failed = true;
          overlapped = 0;
          break;
        }
      }
      separate = failed ? 1 : 1 - overlapped;
    }
    if (separateMates) separate = 1;
    std::vector<std::vector<Read*>> groups;
    if (separate) {
      groups.resize(2);
      for (const auto& [a, b] : group.reads) {
        if (a) groups[0].push_back(a);
        if (b) groups[1].push_back(b);
      }
    } else {
      groups.resize(1);
      for (const auto& [a, b] : group.reads) {
        if (a) groups[0].push_back(a);
        if (b) groups[0].push_back(b);
      }
    }
    for (const auto& g : groups) {
      if (!consensus_with_Nsections(rnaCaller, name, window, g, out, stat))
        caller->callConsensus(name, window, g, nullptr, out, stat, nullptr);
      if (overlapped && out.size() - out0 == 1)
        stat.pairOverlap += 1;
      else
        stat.pairNonOverlap += 1;
    }
  }
  if (caller || !sizeTagLater)
    tagGroupSize(out, out0, param.group_size_tag, std::to_string(static_cast<unsigned long>(n)));
}

void UmiContext::consensusSingles(const SingleReadCluster& group, const std::string& name, std::deque<bam1_t*>& out,
                                  ReadSet* passedThrough, ConsensusStat& stat) const {
  const size_t out0 = out.size();
  if (!caller) {
    if (!group.reads.empty()) {
      Read* r = group.reads.front();
      if (passedThrough) passedThrough->insert(r);
      out.push_back(recordOf(r));
    }
  } else {
    const UMIConsensusCaller::Window window{INT64_MIN, INT64_MAX};
    if (!consensus_with_Nsections(rnaCaller, name, window, group.reads, out, stat))
      caller->callConsensus(name, window, group.reads, nullptr, out, stat, nullptr);
  }
  if (param.duplex == 0)
    tagGroupSize(out, out0, param.group_size_tag, std::to_string(static_cast<unsigned long>(group.reads.size())));
  if (!group.reads.empty() && (group.reads.front()->flag & BAM_FPAIRED)) stat.pairNonOverlap += 1;
}

// ---------------------------------------------------------------- duplex consensus

namespace {

// The per-thread strand evidence of the duplex consensus.
thread_local std::vector<ConsensusTraining> strandEvidence[2];

// A copy of cluster g (key, text, window) holding other reads.
template <class Cluster, class Member>
Cluster withReads(const Cluster& g, const std::vector<Member>& reads) {
  Cluster c;
  c.id = g.id;
  c.key = g.key;
  c.text = g.text;
  if constexpr (std::is_same_v<Cluster, PairedReadCluster>) {
    c.lowBound = g.lowBound;
    c.highBound = g.highBound;
  } else {
    c.anchor = g.anchor;
    c.unsafe = g.unsafe;
  }
  c.reads = reads;
  return c;
}

// The group-size tag of a duplex group: both strands' sizes.
void tagStrandSizes(std::deque<bam1_t*>& out, size_t from, const std::string& tag, size_t n0, size_t n1) {
  tagGroupSize(out, from, tag,
               std::to_string(static_cast<unsigned long>(n0)) + "," + std::to_string(static_cast<unsigned long>(n1)));
}

// The consensus counters of a duplex call counted as duplex ones.
void addDuplexCounts(ConsensusStat& stat, const ConsensusStat& d) {
  stat.duplexNobs += d.nobs;
  stat.duplexNsub += d.nsub;
  stat.duplexNins += d.nins;
  stat.duplexNdel += d.ndel;
}

// The duplex call of the strand consensus reads of a spliced group:
// section-wise across junctions, else in one piece.
void duplexCallAcross(const UmiContext& uc, const std::string& name, UMIConsensusCaller::Window window,
                      const std::vector<Read*>& reads, std::deque<bam1_t*>& out, ConsensusStat& stat) {
  if (reads.empty()) return;
  ConsensusStat d;
  if (!consensus_with_Nsections(uc.duplexRnaCaller, name, window, reads, out, d))
    uc.duplexCaller->callConsensus(name, window, reads, nullptr, out, d, nullptr);
  addDuplexCounts(stat, d);
}

int strandOf(const Read* r, const std::string& tag) {
  const BAMRead* b = r ? r->asBAMRead() : nullptr;
  const int d = b ? get_tag_strand_digit(*b, tag.c_str()) : -1;
  // A marker other than 0, 1 and 2, or no tag: strand to be derived.
  return d >= 0 && d <= 2 ? d : 2;
}

// The records of out from index from on, turned into reads (the records
// freed, out cut back to from).
std::vector<Read*> recordsToReads(std::deque<bam1_t*>& out, size_t from, const ReadGroup* rg) {
  std::vector<Read*> reads;
  for (size_t i = from; i < out.size(); ++i) {
    reads.push_back(new BAMRead(out[i], rg, 0));
    bam1_free(out[i]);
  }
  out.resize(from);
  return reads;
}

void deleteReads(std::vector<Read*>& reads) {
  for (Read* r : reads) delete r;
  reads.clear();
}

// The evidence entries that made a record: a strand call of two ends that
// made one record keeps the entry that holds likelihoods.
void keepMadeEntries(std::vector<ConsensusTraining>& ev, int made) {
  if (static_cast<int>(ev.size()) <= made) return;
  std::vector<ConsensusTraining> kept;
  for (auto& e : ev)
    if (!e.base.empty() && static_cast<int>(kept.size()) < made) kept.push_back(std::move(e));
  ev.swap(kept);
}

// The duplex calls of strand records [from, end) of out, made with the
// evidence lists of both strands (r0 records of strand 0 first): record k
// joins duplex group k mod r0.
void duplexOfStrandRecords(const UmiContext& uc, const std::string& name, UMIConsensusCaller::Window window,
                           std::deque<bam1_t*>& out, size_t from, int r0, const ReadGroup* rg, ConsensusStat& stat) {
  auto& ev = strandEvidence;
  const UMI_MODEL::ErrorModel* bm = uc.duplexBaseModel ? uc.duplexBaseModel->getErrorModel(2, 0) : nullptr;
  const UMI_MODEL::ErrorModel* im = uc.duplexIndelModel ? uc.duplexIndelModel->getErrorModel(2, 0) : nullptr;
  for (auto& list : ev)
    for (ConsensusTraining& e : list) {
      if (bm && !e.base.empty()) bm->applyModel(e.base.data(), static_cast<int>(e.base.size()));
      if (im && !e.indel.empty()) im->applyModel(e.indel.data(), static_cast<int>(e.indel.size()));
    }
  std::vector<Read*> strandReads = recordsToReads(out, from, rg);
  if (r0 <= 0) {
    deleteReads(strandReads);
    return;
  }
  for (int j = 0; j < r0; ++j) {
    std::vector<Read*> group;
    for (size_t k = static_cast<size_t>(j); k < strandReads.size(); k += static_cast<size_t>(r0))
      group.push_back(strandReads[k]);
    if (group.empty()) continue;
    std::vector<const PerReadData*> evidence;
    if (static_cast<size_t>(j) < ev[0].size()) evidence.push_back(&ev[0][static_cast<size_t>(j)]);
    if (static_cast<size_t>(j) < ev[1].size()) evidence.push_back(&ev[1][static_cast<size_t>(j)]);
    const bool useEvidence = evidence.size() == group.size() && !(group.front()->flag & BAM_FUNMAP);
    ConsensusStat d;
    uc.duplexCaller->callConsensus(name, window, group, useEvidence ? &evidence : nullptr, out, d, nullptr);
    addDuplexCounts(stat, d);
  }
  deleteReads(strandReads);
}

}  // namespace

int UmiContext::duplexConsensusPairs(const PairedReadCluster& group, const std::string& name, std::deque<bam1_t*>& out,
                                     ConsensusStat& stat, int separateMates) const {
  const size_t out0 = out.size();
  std::vector<std::pair<Read*, Read*>> strands[3];
  bool anyOverlap = false;
  for (const auto& p : group.reads) {
    const Read* first = p.first ? p.first : p.second;
    strands[first ? strandOf(first, param.umi_tag) : 2].push_back(p);
    if (p.first && p.second && reads_overlap(*p.first, *p.second, true)) anyOverlap = true;
  }
  std::string nm = name;
  const bool derived = !strands[2].empty();
  if (derived) {
    stat.duplexHistogram[3] += 1;
    nm += "-D2";
    for (const auto& p : strands[2]) {
      const Read* first = p.first ? p.first : p.second;
      strands[(first->flag & BAM_FREAD1) ? 0 : 1].push_back(p);
    }
  }
  const ReadGroup* rg = nullptr;
  if (!group.reads.empty()) rg = group.reads.front().first ? group.reads.front().first->rg : group.reads.front().second->rg;
  auto copyWith = [&](int s) { return withReads(group, strands[s]); };
  const UMIConsensusCaller::Window window{group.lowBound, group.highBound};
  int result = 2;
  bool overlapCounts = anyOverlap;
  if (strands[0].empty() || strands[1].empty()) {
    const int s = strands[0].empty() ? 1 : 0;
    consensusPairs(copyWith(s), nm + "-D" + std::to_string(s), out, nullptr, stat, separateMates);
    result = 1;
  } else {
    bool spliced = rnaMode != 0;
    for (int s = 0; s < 2 && !spliced; ++s)
      for (const auto& p : strands[s])
        if ((p.first && read_has_junction(*p.first)) || (p.second && read_has_junction(*p.second))) spliced = true;
    if (spliced) {
      std::deque<bam1_t*> local;
      for (int s = 0; s < 2; ++s) {
        ConsensusStat ls;
        consensusPairs(copyWith(s), nm + "-D" + std::to_string(s), local, nullptr, ls, separateMates);
        stat.addAll(ls);
      }
      std::vector<Read*> reads = recordsToReads(local, 0, rg);
      std::vector<Read*> mates[2];
      for (size_t k = 0; k < reads.size(); ++k) mates[reads.size() > 3 ? k % 2 : 0].push_back(reads[k]);
      for (const auto& g : mates) duplexCallAcross(*this, nm, window, g, out, stat);
      deleteReads(reads);
    } else {
      const int pooling = anyOverlap && !separateMates ? 1 : 0;
      overlapCounts = pooling != 0;
      int made[2] = {0, 0};
      for (int s = 0; s < 2; ++s) {
        strandEvidence[s].clear();
        const size_t before = out.size();
        made[s] = caller->callPairConsensus(nm + "-D" + std::to_string(s), window, strands[s], pooling, out, stat,
                                            &strandEvidence[s]);
        keepMadeEntries(strandEvidence[s], made[s]);
        tagGroupSize(out, before, param.group_size_tag, std::to_string(static_cast<unsigned long>(strands[s].size())));
      }
      duplexOfStrandRecords(*this, nm, window, out, out0, made[0], rg, stat);
    }
  }
  tagStrandSizes(out, out0, param.group_size_tag, strands[0].size(), strands[1].size());
  if (overlapCounts && out.size() - out0 == 1)
    stat.pairOverlap2 += 1;
  else
    stat.pairNonOverlap2 += 1;
  stat.duplexHistogram[result + (derived ? 30 : 0)] += 1;
  return result;
}

int UmiContext::duplexConsensusSingles(const SingleReadCluster& group, const std::string& name,
                                       std::deque<bam1_t*>& out, ConsensusStat& stat) const {
  const size_t out0 = out.size();
  std::vector<Read*> strands[3];
  for (Read* r : group.reads) strands[strandOf(r, param.umi_tag)].push_back(r);
  std::string nm = name;
  const bool derived = !strands[2].empty();
  if (derived) {
    nm += "-D2";
    for (Read* r : strands[2]) {
      const bool mateBefore = (r->flag & BAM_FPAIRED) &&
                              (r->mtid < r->tid || (r->mtid == r->tid && static_cast<int64_t>(r->mpos) < r->pos));
      const bool first = (r->flag & BAM_FREAD1) != 0;
      strands[mateBefore ? (first ? 1 : 0) : (first ? 0 : 1)].push_back(r);
    }
  }
  const ReadGroup* rg = group.reads.empty() ? nullptr : group.reads.front()->rg;
  auto copyWith = [&](int s) { return withReads(group, strands[s]); };
  const UMIConsensusCaller::Window window{INT64_MIN, INT64_MAX};
  int result = 2;
  if (strands[0].empty() || strands[1].empty()) {
    const int s = strands[0].empty() ? 1 : 0;
    consensusSingles(copyWith(s), nm + "-D" + std::to_string(s), out, nullptr, stat);
    result = 1;
  } else {
    bool spliced = rnaMode != 0;
    for (int s = 0; s < 2 && !spliced; ++s)
      for (const Read* r : strands[s])
        if (read_has_junction(*r)) spliced = true;
    if (spliced) {
      std::deque<bam1_t*> local;
      for (int s = 0; s < 2; ++s) {
        ConsensusStat ls;
        consensusSingles(copyWith(s), nm + "-D" + std::to_string(s), local, nullptr, ls);
        stat.addAll(ls);
      }
      std::vector<Read*> reads = recordsToReads(local, 0, rg);
      duplexCallAcross(*this, nm, window, reads, out, stat);
      deleteReads(reads);
    } else {
      int made[2] = {0, 0};
      for (int s = 0; s < 2; ++s) {
        strandEvidence[s].assign(1, ConsensusTraining());
        const size_t before = out.size();
        made[s] = caller->callConsensus(nm + "-D" + std::to_string(s), window, strands[s], nullptr, out, stat,
                                        &strandEvidence[s][0]);
        keepMadeEntries(strandEvidence[s], made[s]);
        tagGroupSize(out, before, param.group_size_tag, std::to_string(static_cast<unsigned long>(strands[s].size())));
      }
      duplexOfStrandRecords(*this, nm, window, out, out0, made[0], rg, stat);
    }
  }
  tagStrandSizes(out, out0, param.group_size_tag, strands[0].size(), strands[1].size());
  if (!group.reads.empty() && (group.reads.front()->flag & BAM_FPAIRED)) {
    stat.pairNonOverlap2 += 1;
    stat.duplexHistogram[result + (derived ? 30 : 0)] += 1;
  }
  return result;
}

// ---------------------------------------------------------------- cluster consensus

namespace {

// The call's shared results, merged once under the mutex.
struct CallOutput {
  UmiRecordQueue records;
  ReadSet passed;
  std::vector<Read*> superseded;
  ReadSet supersededSet;
  CallOutput() = default;
  CallOutput(const CallOutput&) = delete;
  CallOutput& operator=(const CallOutput&) = delete;
  // Records not merged (a failure) are freed.
  ~CallOutput() {
    for (auto& e : records) bam1_free(e.first);
  }
  void supersede(Read* r) {
    if (r && supersededSet.insert(r)) superseded.push_back(r);
  }
};

// A consensus record of group g into the call output, tagged MI (after the
// group's UMI text in umiTag when that is given); false (the record freed)
// when it lies outside the window.
// A group-size tag given (sizeTag, sizeText) goes first, as set before the
// steps between, which touch no other tag than MC.
bool emitRecord(bam1_t* b, const ReadCluster& g, const ReadGroup* rg, bool caller, Locus countStart, Locus stepEnd,
                CallOutput& call, const char* umiTag = nullptr, const char* sizeTag = nullptr,
                const std::string* sizeText = nullptr) {
  if (!inWindow(b->core.pos, countStart, stepEnd)) {
    spareRecord(b);
    return false;
  }
  if (caller) {
    removeTag(b, "MD");
    removeTag(b, "NM");
  }
  TextTag tags[3];
  int n = 0;
  if (sizeTag) tags[n++] = TextTag{sizeTag, sizeText};
  if (umiTag) tags[n++] = TextTag{umiTag, &g.text};
  tags[n++] = TextTag{"MI", &g.key};
  setTextTags(b, tags, n);
  call.records.emplace_back(b, rg);
  return true;
}

// Member r of group g written as a duplicate, unless it passed through or
// lies outside the window.
void emitMember(Read* r, const ReadCluster& g, const ReadGroup* rg, const UmiContext& uc, Locus countStart,
                Locus stepEnd, CallOutput& call) {
  if (!r || call.passed.contains(r) || !inWindow(r->pos, countStart, stepEnd)) return;
  bam1_t* rec = recordOf(r);
  rec->core.flag |= BAM_FDUP;
  const TextTag tags[2] = {{"MI", &g.key}, {uc.param.umi_tag.c_str(), &g.text}};
  setTextTags(rec, tags, uc.tagConsensusUmi && !g.text.empty() && uc.param.umi_tag.size() == 2 ? 2 : 1);
  call.records.emplace_back(rec, rg);
}

// Members in their consensus order: with scores, larger first and equal
// scores by name; else by name. Ties keep the cluster's order.
// Member scores of one cluster by read (a read listed twice keeps its last
// score, as a map would; an unlisted read scores 0): open addressing over a
// power-of-two table that the thread keeps from cluster to cluster.
class ScoreTable {
 public:
  // Empties the table (no scores: the members are ordered by name).
  void clear() { used = false; }
  bool empty() const { return !used; }
  // Ready for n scores.
  void start(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    keys.assign(cap, nullptr);
    values.resize(cap);
    mask = cap - 1;
    haveNull = false;
    used = true;
  }
  void set(const Read* r, int v) {
    if (!r) {
      haveNull = true;
      nullValue = v;
      return;
    }
    size_t i = slot(r);
    while (keys[i] && keys[i] != r) i = (i + 1) & mask;
    keys[i] = r;
    values[i] = v;
  }
  int get(const Read* r) const {
    if (!r) return haveNull ? nullValue : 0;
    for (size_t i = slot(r);; i = (i + 1) & mask) {
      if (keys[i] == r) return values[i];
      if (!keys[i]) return 0;
    }
  }

 private:
  size_t slot(const Read* r) const {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(r) >> 4) * 0x9E3779B97F4A7C15ull >> 32) & mask;
  }
  std::vector<const Read*> keys;
  std::vector<int> values;
  size_t mask = 0;
  int nullValue = 0;
  bool haveNull = false;
  bool used = false;
};
int scoreOf(const ScoreTable& t, Read* r) { return t.get(r); }

template <class M, class NameOf>
void orderMembers(std::vector<M>& members, const ScoreTable* scores, NameOf nameOf, thread_coop* pool) {
  if (members.size() < 2) return;
  struct Item {
    int score;
    size_t index;
    M member;
  };
  // Kept by the thread between groups; a sort large enough to help the
  // pool (which may run another group's ordering here) has its own.
  static thread_local std::vector<Item> scratch;
  std::vector<Item> own;
  std::vector<Item>& items = members.size() < static_cast<size_t>(kParallelSortChunk) ? scratch : own;
  items.clear();
  for (size_t i = 0; i < members.size(); ++i) {
    items.push_back({scores ? scoreOf(*scores, nameOf.read(members[i])) : 0, i, members[i]});
  }
  const bool byScore = scores != nullptr;
  parallel_sort(pool, items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (byScore && a.score != b.score) return a.score > b.score;
    const int c = strcmp(nameOf.read(a.member)->name, nameOf.read(b.member)->name);
    if (c != 0) return c < 0;
    return a.index < b.index;
  });
  for (size_t i = 0; i < items.size(); ++i) members[i] = items[i].member;
}

struct PairFirst {
  Read* read(const std::pair<Read*, Read*>& p) const { return p.first ? p.first : p.second; }
};
struct SingleSelf {
  Read* read(Read* r) const { return r; }
};

// The per-group scratch of one runner of groups.
struct GroupScratch {
  std::vector<std::pair<Read*, Read*>> workingPairs;
  ConsensusStat gstat;
  std::deque<bam1_t*> recs;
};

// The output of one block of a cluster's groups.
struct GroupBlock {
  CallOutput call;
  ConsensusStat stat;
  GroupScratch scratch;
};

// Block b's output after what call holds, as if its groups had been run
// into call: records in order, pass-throughs, superseded reads in order (a
// read superseded before is not listed again) and the statistics.
void appendBlock(GroupBlock& b, CallOutput& call, ConsensusStat& stat) {
  for (auto& e : b.call.records) call.records.push_back(e);
  b.call.records.clear();
  b.call.passed.forEach([&call](Read* r) { call.passed.insert(r); });
  for (Read* r : b.call.superseded) call.supersede(r);
  stat.addAll(b.stat);
}

// The groups of one cluster cut into blocks of about kGroupBlockPairs pairs
// when the cluster is large enough to share among the pool; one block (or
// none for no groups) otherwise. Debug output keeps one pass, so that its
// lines come out in group order.
constexpr size_t kGroupBlockPairs = 256;
std::vector<std::pair<size_t, size_t>> groupBlocks(const PairedReadClusterArray& groups, thread_coop* pool,
                                                   const UMIParam& param) {
  std::vector<std::pair<size_t, size_t>> blocks;
  if (!pool || param.debug != 0 || switches().debugLocalRealign || groups.size() < 2) return blocks;
  size_t total = 0;
  for (const auto& g : groups) total += g.reads.size();
  if (total < 2 * kGroupBlockPairs) return blocks;
  size_t running = 0, from = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    running += groups[i].reads.size();
    if (running >= kGroupBlockPairs || i + 1 == groups.size()) {
      blocks.emplace_back(from, i + 1);
      from = i + 1;
      running = 0;
    }
  }
  return blocks;
}

void mergeCall(UmiContext& uc, CallOutput& call, const ConsensusStat& pairStat, const ConsensusStat* singleStat,
               std::set<Read*>& dupSet, UmiRecordQueue& out, DupCallback callback, void* callbackData,
               std::mutex* mutex) {
  std::unique_lock<std::mutex> lock;
  if (mutex) lock = std::unique_lock<std::mutex>(*mutex);
  if (!uc.removeDuplicates)
    call.passed.forEach([&dupSet](Read* r) { dupSet.erase(r); });
  for (auto& e : call.records) out.push_back(e);
  call.records.clear();
  uc.pairMetrics.addAll(pairStat);
  if (singleStat) uc.singleMetrics.addAll(*singleStat);
  if (callback)
    for (Read* r : call.superseded) callback(callbackData, r);
}

// The UMI groups of cluster c (the whole cluster without a barcode model;
// single-read groups refined by coordinate) and, without a caller, the
// score of every member.
template <class Cluster, class NameOf>
void splitGroups(const UmiContext& uc, const Cluster& c, NameOf nameOf, const char* assertion, Locus stepStart,
                 Locus stepEnd, ScoreTable& scores, std::deque<Cluster>& groups, ConsensusStat& stat,
                 thread_coop* pool) {
  if (!uc.caller) {
    if (c.reads.size() != c.scores.size()) throw RuntimeError(assertion);
    scores.start(c.reads.size());
    for (size_t k = 0; k < c.reads.size(); ++k) scores.set(nameOf.read(c.reads[k]), c.scores[k]);
  }
  if (!uc.barcodeModel) {
    groups.push_back(c);
    return;
  }
  ReadAndEdLog log;
  if constexpr (std::is_same_v<Cluster, PairedReadCluster>) {
    uc.barcodeModel->correctPairedCluster(c, groups, &log, pool);
    countCorrections(log, stepStart, stepEnd, stat);
  } else {
    uc.barcodeModel->correctSingleCluster(c, groups, &log, pool);
    countCorrections(log, stepStart, stepEnd, stat);
    if (uc.dedupParam) refineSingleClusters(*uc.dedupParam, groups, pool);
  }
}

void freeRecords(std::deque<bam1_t*>& recs) {
  for (bam1_t* b : recs) bam1_free(b);
  recs.clear();
}

}  // namespace

namespace {

struct OwnedReads {
  std::vector<Read*> list;
  ~OwnedReads() {
    for (Read* r : list) delete r;
  }
  void dropFrom(size_t from) {
    for (size_t i = from; i < list.size(); ++i) delete list[i];
    list.resize(from);
  }
};

std::vector<UMI_MODEL::ReadPair> toReadPairs(const std::vector<std::pair<Read*, Read*>>& pairs) {
  std::vector<UMI_MODEL::ReadPair> out;
  out.reserve(pairs.size());
  for (const auto& [a, b] : pairs) out.push_back({a, b});
  return out;
}

void fromReadPairs(const std::vector<UMI_MODEL::ReadPair>& pairs, std::vector<std::pair<Read*, Read*>>& out) {
  out.clear();
  for (const auto& p : pairs) out.emplace_back(p.first, p.second);
}

// The deletions of a read walked from its start: position -> length.
void addDeletions(const bam_cigar_t* cigar, int n, int64_t pos, std::vector<std::pair<int64_t, uint32_t>>& out) {
  for (int i = 0; i < n; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]), len = bam_cigar_oplen(cigar[i]);
    if (op == BAM_CDEL) out.emplace_back(pos, len);
    if (bam_cigar_type(op) & 2) pos += len;
  }
}

void printUpdated(const bam1_t* b, const char* mark) {
  fprintf(stderr, "%s %d %d %s (updated%s)\n", bam1_qname(b), b->core.tid, b->core.pos + 1, bam_cigar_string(b).c_str(),
          mark);
}

}  // namespace

bool UmiContext::mergedRecordAccepted(const bam1_t* b, const PairedReadCluster& g,
                                      const std::vector<std::pair<Read*, Read*>>& working) const {
  int s1 = 0, s2 = 0;
  UMI_MODEL::bam_softclip_lengths(b, s1, s2);
  std::vector<std::pair<int64_t, uint32_t>> dels, seen;
  addDeletions(bam1_cigar(b), b->core.n_cigar, b->core.pos, dels);
  bool ok = g.lowBound + s1 == b->core.pos && g.highBound == bam1_end(b) + s2;
  for (const auto& [x, y] : working)
    for (const Read* r : {x, y})
      if (r) addDeletions(r->cigar, r->ncigar, r->pos, seen);
  for (const auto& d : dels)
    if (std::find(seen.begin(), seen.end(), d) == seen.end()) ok = false;
  return ok;
}

bool UmiContext::overlapConsensusOfGroup(PairedReadCluster& g, const std::vector<std::pair<Read*, Read*>>& working,
                                         const std::string& name, std::deque<bam1_t*>& recs,
                                         ReadSet& passed, ConsensusStat& gstat) const {
  const size_t n = g.reads.size();
  const bool skip = switches().skipOverlapConsensus;
  OwnedReads owned;
  int modeFlag = skip ? 1 : 0;
  int overlapResult = 0;
  size_t createdFrom = 0;
  bool created = false;
  int64_t projLo = g.lowBound, projHi = g.highBound;
  // Spliced members leave the mates as they are; only the caller's path asks.
  auto junction = [&g] {
    for (const auto& [a, b] : g.reads)
      if ((a && read_has_junction(*a)) || (b && read_has_junction(*b))) return true;
    return false;
  };
  auto agreeing = [&](const std::vector<std::pair<Read*, Read*>>& pairs) {
    size_t k = 0;
    for (const auto& [a, b] : pairs)
      if (!a || !b || matesIndelsAgree(a, b)) ++k;
    return k;
  };
  if (!skip && caller && g.lowBound != INT64_MIN && !junction()) {
    std::vector<UMI_MODEL::ReadPair> rp = toReadPairs(g.reads);
    int64_t lo = g.lowBound, hi = g.highBound;
    UMI_MODEL::project_pair_softclips(param, lo, hi, rp, owned.list);
    fromReadPairs(rp, g.reads);
    g.lowBound = projLo = lo;
    g.highBound = projHi = hi;
    if (agreeing(g.reads) < n) {
      createdFrom = owned.list.size();
      overlapResult = UMI_MODEL::consensus_read_pair_overlap(param, lo, hi, rp, owned.list);
      created = owned.list.size() > createdFrom;
      fromReadPairs(rp, g.reads);
      g.lowBound = lo;
      g.highBound = hi;
    }
  }
  auto call = [&](int separate) {
    if (duplexCaller)
      duplexConsensusPairs(g, name, recs, gstat, separate);
    else
      consensusPairs(g, name, recs, &passed, gstat, separate, true);
  };
  call(modeFlag);
  if (!created) return true;
  const bool show = switches().debugLocalRealign || param.debug > 2;
  for (bam1_t* b : recs)
    realignMergedRecord(b, refBases.empty() ? nullptr : refBases.data(), refStart, refStart + refBases.size(),
                        g.lowBound - refPadding, g.highBound + refPadding);
  if (recs.size() != 1 || overlapResult == 0) {
    for (bam1_t* b : recs) {
      simplifyRecordCigar(b);
      if (show) printUpdated(b, "");
    }
    return false;
  }
  const bool accepted = mergedRecordAccepted(recs.front(), g, working);
  if (show) printUpdated(recs.front(), accepted ? "" : "*");
  if (!accepted) {
    // The mates called again from the reads as they were.
    owned.dropFrom(createdFrom);
    for (bam1_t* b : recs) bam1_free(b);
    recs.clear();
    gstat = ConsensusStat();
    g.reads = working;
    g.lowBound = projLo;
    g.highBound = projHi;
    const size_t m = agreeing(g.reads);
    call((n + 1) / 2 >= m ? 1 : 0);
  }
  return true;
}

void UmiContext::consensusOnePair(const PairedReadClusterArray& clusters, int first, int last, Locus countStart,
                                  Locus stepStart, Locus stepEnd, std::set<Read*>& dupSet, UmiRecordQueue& out,
                                  DupCallback callback, void* callbackData, std::mutex* mutex, thread_coop* pool) {
  CallOutput call;
  ConsensusStat callStat;
  {
    size_t members = 0;
    for (int i = first; i < last; ++i) members += clusters[static_cast<size_t>(i)].reads.size();
    call.passed.reserve(members / 2);
    call.supersededSet.reserve(2 * members);
  }
  // Scratch kept from cluster to cluster and group to group; each is
  // emptied (the group statistics: what add reads) before use.
  ScoreTable scores;
  PairedReadClusterArray groups;
  GroupScratch own;
  // Groups [from, to) of cluster pc into call and callStat.
  auto runGroups = [&](const PairedReadCluster& pc, const ReadGroup* rg, size_t from, size_t to, CallOutput& call,
                       ConsensusStat& callStat, GroupScratch& scratch) {
    std::vector<std::pair<Read*, Read*>>& workingReads = scratch.workingPairs;
    ConsensusStat& gstat = scratch.gstat;
    std::deque<bam1_t*>& recs = scratch.recs;
    for (size_t gi = from; gi < to; ++gi) {
      PairedReadCluster& g = groups[gi];
      orderMembers(g.reads, scores.empty() ? nullptr : &scores, PairFirst(), pool);
      const size_t n = g.reads.size();
      const bool umiText = tagConsensusUmi && !g.text.empty() && param.umi_tag.size() == 2;
      if (n == 0) continue;
      const Read* firstRead = PairFirst().read(g.reads.front());
      // The consensus name serves the callers and the debug text only.
      const std::string name = caller || debugGroups(param) ? consensusName(g.key, firstRead->name) : std::string();
      std::string debugText;
      if (debugGroups(param)) {
        char buf[256];
        snprintf(buf, sizeof buf, "cluster %s%s %d (%ld):\n", barcodeModel ? "UMI-" : "CSS-", g.key.c_str(), pc.id,
                 static_cast<long>(n));
        debugText = buf;
        for (const auto& [a, b] : g.reads) addPairLine(debugText, a, b);
      }
      workingReads.assign(g.reads.begin(), g.reads.end());
      const std::vector<std::pair<Read*, Read*>>& working = workingReads;
      gstat.clearAdded();
      recs.clear();
      int emitted = 0;
      const size_t outBefore = call.records.size();
      if (static_cast<int64_t>(n) < param.min_reads) {
        gstat.groupSizeHistogram[static_cast<int32_t>(n)] += 1;
        for (Read* r : {working.front().first, working.front().second})
          if (r && countedInput(*r, countStart, stepStart, stepEnd)) callStat.add(gstat);
      } else {
        if (overlapConsensusOfGroup(g, working, name, recs, call.passed, gstat)) postProcessRecords(recs, 1);
        // Without a caller the UMI text is set with MI: the steps between
        // touch no other tag than MC, so the tags come out the same.
        if (caller && umiText)
          for (bam1_t* b : recs) setTextTag(b, param.umi_tag.c_str(), g.text);
        if (recs.size() == 1) {
          bam1_t* b = recs.front();
          if (param.output_overlapped_pairs) {
            bam1_t* copy = bam1_clone(b);
            copy->core.flag ^= BAM_FREVERSE;
            recs.push_back(copy);
          } else {
            b->core.flag &= 0xFB14;
            b->core.mtid = -1;
            b->core.mpos = -1;
            b->core.isize = 0;
            removeTag(b, "MC");
          }
        }
        if (recs.size() == 2 && caller) {
          const uint16_t bits1 = working.front().first ? working.front().first->flag & 0xC0 : 0;
          const uint16_t bits2 = working.front().second ? working.front().second->flag & 0xC0 : 0;
          recs[0]->core.flag = static_cast<uint16_t>((recs[0]->core.flag & 0xFB3F) | bits1);
          recs[1]->core.flag = static_cast<uint16_t>((recs[1]->core.flag & 0xFB3F) | bits2);
          bam1_t* two[2] = {recs[0], recs[1]};
          fixmate_consensus_pair(two, 2);
        }
        if (debugGroups(param) && !recs.empty()) {
          std::string line = "+" + name;
          for (bam1_t* b : recs)
            line += "\t" + std::to_string(b->core.pos) + "\t" + std::to_string(b->core.flag) + "\t" +
                    bam_cigar_string(b);
          debugText += line + "\n";
        }
      }
      gstat.groupSizeHistogram[static_cast<int32_t>(n)] += 1;
      const size_t produced = recs.size();
      // Without a caller the group-size tag was left to here.
      const bool sizeTag = !caller && param.group_size_tag.size() == 2 && !recs.empty();
      const std::string sizeText = sizeTag ? std::to_string(static_cast<unsigned long>(n)) : std::string();
      for (size_t k = 0; k < recs.size(); ++k) {
        if (!emitRecord(recs[k], g, rg, caller != nullptr, countStart, stepEnd, call,
                        !caller && umiText ? param.umi_tag.c_str() : nullptr,
                        sizeTag ? param.group_size_tag.c_str() : nullptr, &sizeText))
          continue;
        callStat.add(gstat);
        gstat.nobs = gstat.nsub = gstat.nins = gstat.ndel = 0;
        gstat.duplexNobs = gstat.duplexNsub = gstat.duplexNins = gstat.duplexNdel = 0;
        if (produced == 1) {
          callStat.add(gstat);
          emitted = 3;
        } else {
          emitted |= 1 << k;
        }
      }
      recs.clear();
      if (!removeDuplicates)
        for (const auto& [a, b] : working) {
          emitMember(a, g, rg, *this, countStart, stepEnd, call);
          emitMember(b, g, rg, *this, countStart, stepEnd, call);
        }
      if (working.size() >= 2)
        for (size_t k = 1; k < working.size(); ++k) {
          if (emitted & 1) call.supersede(working[k].first);
          if (emitted & 2) call.supersede(working[k].second);
        }
      if (call.records.size() > outBefore && !debugText.empty()) fprintf(stderr, "%s\n", debugText.c_str());
    }
  };
  for (int i = first; i < last; ++i) {
    const PairedReadCluster& pc = clusters[static_cast<size_t>(i)];
    if (pc.reads.empty()) continue;
    const ReadGroup* rg = pc.reads.front().first ? pc.reads.front().first->rg
                                                 : (pc.reads.front().second ? pc.reads.front().second->rg : nullptr);
    scores.clear();
    groups.clear();
    splitGroups(*this, pc, PairFirst(), "pc_orig.reads.size() == pc_orig.scores.size()", stepStart, stepEnd, scores,
                groups, callStat, pool);
    const std::vector<std::pair<size_t, size_t>> blocks = groupBlocks(groups, pool, param);
    if (blocks.size() < 2) {
      runGroups(pc, rg, 0, groups.size(), call, callStat, own);
      continue;
    }
    // A large cluster's groups in blocks on the pool; the first block goes
    // straight into the call, the others are appended in block order, which
    // gives what one pass over the groups gives.
    std::deque<GroupBlock> parts(blocks.size() - 1);
    TaskGroup tasks(pool);
    std::exception_ptr failure;
    try {
      for (size_t k = 1; k < blocks.size(); ++k) {
        GroupBlock* part = &parts[k - 1];
        const size_t a = blocks[k].first, b = blocks[k].second;
        tasks.submit(
            [&runGroups, &pc, rg, a, b, part] { runGroups(pc, rg, a, b, part->call, part->stat, part->scratch); });
      }
      runGroups(pc, rg, blocks[0].first, blocks[0].second, call, callStat, own);
    } catch (...) {
      failure = std::current_exception();
    }
    tasks.wait(failure);
    for (GroupBlock& part : parts) appendBlock(part, call, callStat);
  }
  mergeCall(*this, call, callStat, nullptr, dupSet, out, callback, callbackData, mutex);
}

void UmiContext::consensusOneSingle(const SingleReadClusterArray& clusters, int first, int last, Locus countStart,
                                    Locus stepStart, Locus stepEnd, std::set<Read*>& dupSet, UmiRecordQueue& out,
                                    DupCallback callback, void* callbackData, std::mutex* mutex,
                                    thread_coop* pool) {
  CallOutput call;
  ConsensusStat pairedStat, unpairedStat;
  // Scratch as in consensusOnePair.
  ScoreTable scores;
  SingleReadClusterArray groups;
  std::vector<Read*> workingReads;
  ConsensusStat gstat;
  std::deque<bam1_t*> recs;
  for (int i = first; i < last; ++i) {
    const SingleReadCluster& sc = clusters[static_cast<size_t>(i)];
    if (sc.reads.empty()) continue;
    const ReadGroup* rg = sc.reads.front()->rg;
    ConsensusStat& callStat = (sc.reads.front()->flag & BAM_FPAIRED) ? pairedStat : unpairedStat;
    scores.clear();
    groups.clear();
    splitGroups(*this, sc, SingleSelf(), "sc_orig.reads.size() == sc_orig.scores.size()", stepStart, stepEnd, scores,
                groups, callStat, pool);
    for (SingleReadCluster& g : groups) {
      orderMembers(g.reads, scores.empty() ? nullptr : &scores, SingleSelf(), pool);
      const size_t n = g.reads.size();
      const bool umiText = tagConsensusUmi && !g.text.empty() && param.umi_tag.size() == 2;
      if (n == 0) continue;
      const std::string name =
          caller || debugGroups(param) ? consensusName(g.key, g.reads.front()->name) : std::string();
      std::string debugText;
      if (debugGroups(param)) {
        char buf[256];
        snprintf(buf, sizeof buf, "cluster %s%s %d (%ld):\n", barcodeModel ? "UMI-" : "CSS-", g.key.c_str(), sc.id,
                 static_cast<long>(n));
        debugText = buf;
        for (const Read* r : g.reads) {
          snprintf(buf, sizeof buf, "%s\t%d\t%d\t%s\n", r->name, static_cast<int>(r->pos), r->flag,
                   r->getCigarString().c_str());
          debugText += buf;
        }
      }
      workingReads.assign(g.reads.begin(), g.reads.end());
      const std::vector<Read*>& working = workingReads;
      gstat.clearAdded();
      recs.clear();
      bool emitted = false;
      const size_t outBefore = call.records.size();
      if (static_cast<int64_t>(n) < param.min_reads) {
        gstat.groupSizeHistogram[static_cast<int32_t>(n)] += 1;
        if (countedInput(*working.front(), countStart, stepStart, stepEnd)) callStat.add(gstat);
      } else {
        if (duplexCaller)
          duplexConsensusSingles(g, name, recs, gstat);
        else
          consensusSingles(g, name, recs, &call.passed, gstat);
        if (sc.unsafe && caller)
          freeRecords(recs);
        else
          postProcessRecords(recs, 1);
        if (caller && umiText)
          for (bam1_t* b : recs) setTextTag(b, param.umi_tag.c_str(), g.text);
        if (recs.size() == 1 && (recs.front()->core.flag & BAM_FPAIRED) && caller) {
          bam1_t* b = recs.front();
          b->core.flag = static_cast<uint16_t>((b->core.flag & 0xFB3F) | (working.front()->flag & 0xC0));
          if (debugGroups(param))
            debugText += "+" + name + "\t" + std::to_string(b->core.pos) + "\t" + std::to_string(b->core.flag) +
                         "\t" + bam_cigar_string(b) + "\n";
        }
      }
      for (bam1_t* b : recs) {
        if (!emitRecord(b, g, rg, caller != nullptr, countStart, stepEnd, call,
                        !caller && umiText ? param.umi_tag.c_str() : nullptr))
          continue;
        gstat.groupSizeHistogram[static_cast<int32_t>(n)] += 1;
        callStat.add(gstat);
        emitted = true;
      }
      recs.clear();
      if (!removeDuplicates)
        for (Read* r : working) emitMember(r, g, rg, *this, countStart, stepEnd, call);
      if (emitted)
        for (size_t k = 1; k < working.size(); ++k) call.supersede(working[k]);
      if (call.records.size() > outBefore && !debugText.empty()) fprintf(stderr, "%s\n", debugText.c_str());
    }
  }
  mergeCall(*this, call, pairedStat, &unpairedStat, dupSet, out, callback, callbackData, mutex);
}

void UmiContext::consensusClusters(const PairedReadClusterArray& paired, const SingleReadClusterArray& singles,
                                   Locus countStart, Locus stepStart, Locus stepEnd, std::set<Read*>& dupSet,
                                   UmiRecordQueue& out, DupCallback callback, void* callbackData, thread_coop* pool) {
  std::mutex mutex;
  const size_t out0 = out.size();
  TaskGroup tasks(pool);
  auto chunked = [&](const auto& clusters, auto run) {
    size_t total = 0;
    for (const auto& c : clusters) total += c.reads.size();
    const int n = static_cast<int>(clusters.size());
    if (total <= 2000 || !pool) {
      return std::function<void()>([=] { run(0, n); });
    }
    size_t running = 0;
    int from = 0;
    for (int i = 0; i < n; ++i) {
      running += clusters[static_cast<size_t>(i)].reads.size();
      if (running > 1999 || i == n - 1) {
        const int a = from, b = i + 1;
        tasks.submit([=] { run(a, b); });
        from = i + 1;
        running = 0;
      }
    }
    return std::function<void()>();
  };
  auto runPairs = [&](int a, int b) {
    consensusOnePair(paired, a, b, countStart, stepStart, stepEnd, dupSet, out, callback, callbackData, &mutex, pool);
  };
  auto runSingles = [&](int a, int b) {
    consensusOneSingle(singles, a, b, countStart, stepStart, stepEnd, dupSet, out, callback, callbackData, &mutex,
                       pool);
  };
  std::exception_ptr failure;
  try {
    std::function<void()> direct = chunked(paired, runPairs);
    if (direct) direct();
    direct = chunked(singles, runSingles);
    if (direct) direct();
  } catch (...) {
    failure = std::current_exception();
  }
  tasks.wait(failure);
  // The records and reads lie spread over memory, so their qualities are
  // fetched a few entries ahead of the counting (the record or read itself
  // twice as far ahead, as the qualities' place is read from it).
  constexpr size_t kAhead = 4;
  auto prefetchRange = [](const void* p, int n) {
    const char* c = static_cast<const char*>(p);
    for (int k = 0; k < n; k += 64) __builtin_prefetch(c + k);
  };
  QualityCounter outputQuals(pairMetrics.outputBqHistogram);
  const size_t outEnd = out.size();
  for (size_t i = out0; i < outEnd; ++i) {
    if (i + 2 * kAhead < outEnd) __builtin_prefetch(out[i + 2 * kAhead].first);
    if (i + kAhead < outEnd) {
      const bam1_t* a = out[i + kAhead].first;
      prefetchRange(bam1_qual(a), a->core.l_qseq);
    }
    const bam1_t* b = out[i].first;
    if (!inWindow(b->core.pos, countStart, stepEnd)) continue;
    pairMetrics.outputReads += 1;
    outputQuals.add(bam1_qual(b), b->core.l_qseq);
  }
  thread_local std::vector<const Read*> inputs;
  inputs.clear();
  for (const auto& c : paired)
    for (const auto& [a, b] : c.reads) {
      inputs.push_back(a);
      inputs.push_back(b);
    }
  const size_t pairedEnd = inputs.size();
  for (const auto& c : singles) inputs.insert(inputs.end(), c.reads.begin(), c.reads.end());
  QualityCounter pairQuals(pairMetrics.inputBqHistogram), singleQuals(singleMetrics.inputBqHistogram);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (i + 2 * kAhead < inputs.size()) __builtin_prefetch(inputs[i + 2 * kAhead]);
    if (i + kAhead < inputs.size() && inputs[i + kAhead]) {
      const Read* a = inputs[i + kAhead];
      prefetchRange(a->getQuals(), a->len);
    }
    const Read* r = inputs[i];
    if (!r || !countedInput(*r, countStart, stepStart, stepEnd)) continue;
    const bool ofPair = i < pairedEnd || (r->flag & BAM_FPAIRED);
    (ofPair ? pairMetrics : singleMetrics).inputReads += 1;
    (ofPair ? pairQuals : singleQuals).add(r->getQuals(), r->len);
  }
}
