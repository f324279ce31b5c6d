// Filling BAI tables record by record, merging the tables of separately
// written pieces, and building an index by reading a whole BAM file.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/BamIndexHelper.h"
#include "readdata/bamimpl.h"

namespace {

// Read once at start-up: no pseudo-bins at all when set (any value).
const bool kNoMaxBin = getenv("disable_bam_max_bin") != nullptr;

// Marks an offset that is not known yet. As the end given to finish() with raw 0 it means that
// there is no open chunk to close, so that the tables are just joined and filled.
constexpr uint64_t kNoOffset = ~uint64_t(0);
constexpr uint32_t kMaxLeafBin = BAM_MAX_LEAF_BIN;

bool dump_entries() {
  static const bool on = getenv("bam_index_dump") != nullptr;
  return on;
}

}  // namespace

// Tries the levels from the 16384-base leaves up to the whole range and returns the first bin in
// which both ends fall. For beg 20000 and e 20099 both shifts by 14 give 1, so the bin is 4682;
// for 16000 and 17000 they give 0 and 1, and the next level returns 585.
uint32_t bai_bin_of(uint32_t beg, uint32_t e) {
  if ((e >> 14) == (beg >> 14)) return static_cast<uint16_t>(4681 + (beg >> 14));
  if ((e >> 17) == (beg >> 17)) return 585 + (beg >> 17);
  if ((e >> 20) == (beg >> 20)) return 73 + (beg >> 20);
  if ((e >> 23) == (beg >> 23)) return 9 + (beg >> 23);
  if ((e >> 26) == (beg >> 26)) return 1 + (beg >> 26);
  return 0;
}

// ---------------------------------------------------------------- side data

BamIndexData::~BamIndexData() { clear(); }

void BamIndexData::clear() {
  entries.clear();
  delete builder;
  builder = nullptr;
}

// ---------------------------------------------------------------- builder

BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t start, bool storeNoCoor)
    : tidBase(0),
      nRef(index->n_ref),
      lastBin(kNone),
      saveBin(-1),
      firstBin(kNone),
      lastCoor(-1),
      lastTid(-1),
      saveTid(-1),
      saveOff(start),
      lastOff(start),
      n_mapped(0),
      n_unmapped(0),
      off_beg(start),
      off_end(start),
      nNoCoor(index->n_no_coor),
      firstNoCoorOff(kNoOffset),
      posBase(0),
      noCoorOut(storeNoCoor ? &index->n_no_coor : nullptr),
      imap(nullptr),
      lmap(nullptr),
      ownsTables(0) {
  // The tables grow here if needed but never shrink. The raw pointers taken below go into the
  // index's vectors, so these must not be resized, and the index must not be deleted, while the
  // builder lives.
  if (nRef < 0) nRef = 0;
  if (index->imap.size() < static_cast<size_t>(nRef)) index->imap.resize(nRef);
  if (index->lmap.size() < static_cast<size_t>(nRef)) index->lmap.resize(nRef);
  imap = index->imap.data();
  lmap = index->lmap.data();
}

// posBase is firstBeg rounded down to a window start, so that a piece far along a reference does
// not carry empty leading windows. A firstBeg of 40000 gives 32768, and window 2 of the reference
// becomes entry 0 here.
BamIndexHelper::BamIndexHelper(int32_t tid, int32_t firstBeg)
    : tidBase(tid),
      nRef(1),
      lastBin(kNone),
      saveBin(-1),
      firstBin(kNone),
      lastCoor(-1),
      lastTid(-1),
      saveTid(-1),
      saveOff(0),
      lastOff(0),
      n_mapped(0),
      n_unmapped(0),
      off_beg(0),
      off_end(0),
      nNoCoor(0),
      firstNoCoorOff(kNoOffset),
      posBase(firstBeg > 0 ? firstBeg & ~((1 << BAM_LIDX_SHIFT) - 1) : 0),
      noCoorOut(nullptr),
      imap(new BamBinMap[1]),
      lmap(new BamLinearIndex[1]),
      ownsTables(1) {}

BamIndexHelper::BamIndexHelper(int32_t tid, int32_t coor, const BamBinMap& bins, const BamLinearIndex& lin)
    : BamIndexHelper(tid, 0) {
  lastCoor = coor;
  imap[0] = bins;
  lmap[0] = lin;
}

BamIndexHelper::~BamIndexHelper() {
  if (ownsTables) {
    delete[] imap;
    delete[] lmap;
  }
  // The count reaches the index at this point and not before, so a whole-file builder has to be
  // deleted before its index is saved.
  if (noCoorOut) *noCoorOut = nNoCoor;
}

int32_t BamIndexHelper::table(int32_t tid, const char* name) const {
  // The difference is taken in 64 bits so that it cannot overflow for extreme ids.
  int64_t t = int64_t(tid) - tidBase;
  if (t < 0 || t >= nRef)
    throw RuntimeError(err_msg("Read %s on refID %d cannot be indexed here: the index covers refID %d to %d\n", name,
                               tid, tidBase, tidBase + nRef - 1));
  return static_cast<int32_t>(t);
}

// The pseudo-bin holds two pairs: the offset range of the reference, then its mapped and unmapped
// counts. merge() and finish() rely on this order, and code that joins chunks must pass the bin
// by, since the second pair is no range.
void BamIndexHelper::appendPseudoBin(int32_t tid, uint64_t beg, uint64_t end) {
  std::vector<BamChunk>& p = imap[tid - tidBase][BAM_MAX_BIN];
  p.push_back({beg, end});
  p.push_back({n_mapped, n_unmapped});
}

// Keeps one chunk open in saveTid, saveBin and saveOff and stores it when a record with another
// bin or reference arrives. The last chunk therefore stays out of the tables until finish() closes
// it.
int BamIndexHelper::bi_add(int32_t tid, uint32_t beg, uint32_t end, int32_t flags, uint64_t offset,
                           const char* name) {
  if (dump_entries())
    fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, static_cast<int>(beg), static_cast<int>(end), flags,
            static_cast<long long>(offset));
  if (!name) name = "";
  if (tid < 0) tid = -1;

  // Everything that can refuse the record comes before any change of state.
  uint32_t bin;
  int32_t t = -1;
  if (tid < 0) {
    // Records without coordinates are counted, never binned.
    bin = BAM_UNMAPPED_BIN;
  } else {
    // A start at or past 2^29, which includes a negative start turned unsigned, is given a bin
    // above the last leaf on purpose, so that the test below refuses it.
    bin = beg < BAM_INDEX_MAX_POS ? bai_bin_of(beg, end - 1) : kMaxLeafBin + 1;
    if (bin > kMaxLeafBin) {
      fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n", name, tid, beg + 1,
              end);
      return -2;
    }
    // A record with coordinates after the no-coordinate section would fall
    // outside every table.
    if (firstNoCoorOff != kNoOffset)
      throw RuntimeError(err_msg("Read %s is not sorted: mapped after unmapped records\n", name));
  }
  // The second half is needed because the section without coordinates comes last although its id,
  // -1, is below that of the reference before it.
  bool newRef = lastTid < tid || (lastTid >= 0 && tid < 0);
  if (!newRef) {
    if (lastTid > tid) throw RuntimeError(err_msg("Read %s is not sorted: refID %d > refID %d\n", name, lastTid, tid));
    if (tid >= 0 && lastCoor > static_cast<int32_t>(beg))
      throw RuntimeError(err_msg("Read %s is not sorted: %u > %u on refID %d\n", name, lastCoor, beg, tid));
  }
  // table() can throw, so it is called while the builder is still unchanged.
  if (tid >= 0) t = table(tid, name);

  if (tid < 0) {
    nNoCoor += 1;
    if (firstNoCoorOff == kNoOffset) firstNoCoorOff = offset;
  }
  if (newRef) {
    // Clearing lastBin makes the bin test below succeed even when both references use the same bin
    // number, and tells it that the pseudo-bin of the old reference is due.
    lastBin = kNone;
    firstBin = bin;
    lastTid = tid;
  } else if (firstBin == kNone) {
    firstBin = bin;
  }

  if (tid >= 0) {
    // Windows are counted from posBase. With posBase 0, a record over [16000, 33000) covers
    // windows 0 to 2, as 32999 >> 14 is 2. Each window keeps the first offset it gets, which is
    // the lowest because records come in file order.
    int64_t w0 = (int64_t(beg) - posBase) >> BAM_LIDX_SHIFT;
    int64_t w1 = (int64_t(end) - posBase - 1) >> BAM_LIDX_SHIFT;
    if (w0 < 0) w0 = 0;
    BamLinearIndex& lin = lmap[t];
    if (w1 >= 0 && lin.size() < static_cast<size_t>(w1 + 1)) lin.resize(static_cast<size_t>(w1 + 1), BAM_LIDX_UNSET);
    for (int64_t w = w0; w <= w1; ++w)
      if (lin[w] == BAM_LIDX_UNSET) lin[w] = offset;
  }

  if (bin != lastBin) {
    // When the previous record had the same offset, the end is moved up by one, so that the chunk
    // is not empty.
    uint64_t c = offset == lastOff ? offset + 1 : offset;
    if (saveBin != -1 && saveTid >= 0) imap[saveTid - tidBase][static_cast<uint32_t>(saveBin)].push_back({saveOff, c});
    // A cleared lastBin with a saved reference means that this record opens a new section: the old
    // reference gets its pseudo-bin, and the counts and range start again. saveTid still names the
    // old reference here.
    if (lastBin == kNone && saveTid != -1) {
      off_end = offset;
      if (!kNoMaxBin) appendPseudoBin(saveTid, off_beg, c);
      n_mapped = n_unmapped = 0;
      off_beg = offset;
    }
    lastBin = bin;
    saveBin = static_cast<int32_t>(bin);
    saveTid = tid;
    saveOff = lastOff = offset;
    // The first record without coordinates leaves here with -1. Those that follow find their bin
    // already in lastBin and return 0.
    if (tid < 0) return -1;
  }
  if (flags & BAM_FUNMAP)
    n_unmapped += 1;
  else
    n_mapped += 1;
  // The no-coordinate section keeps the last position of the references, so
  // that a piece ending in it still orders against the next one.
  if (tid >= 0) lastCoor = static_cast<int32_t>(beg);
  lastOff = offset;
  return 0;
}

void BamIndexHelper::finish(uint64_t end, int raw) {
  if (!(raw == 0 && end == kNoOffset)) {
    // Records without coordinates belong to no reference, so the last reference ends where they
    // begin.
    uint64_t e = firstNoCoorOff != kNoOffset ? firstNoCoorOff : end;
    // A saved reference means that bi_add() left a chunk open. After merging alone nothing is
    // open, and the ends already stored are moved up instead.
    if (saveTid >= 0) {
      imap[saveTid - tidBase][static_cast<uint32_t>(saveBin)].push_back({saveOff, e});
      if (!kNoMaxBin) appendPseudoBin(saveTid, off_beg, e);
    } else if (lastTid >= 0 && !kNoMaxBin) {
      // Filled by merging: the last reference ends here.
      BamBinMap& m = imap[lastTid - tidBase];
      auto p = m.find(BAM_MAX_BIN);
      if (p != m.end() && !p->second.empty()) p->second[0].end = e;
      auto l = m.find(lastBin);
      if (l != m.end() && !l->second.empty()) l->second.back().end = e;
    }
    // A raw finish leaves unset windows marked. merge() needs the marks, because a filled-in 0
    // would look like the offset of a piece's first record.
    if (raw) return;
  }
  // Join chunks that end and begin in the same compressed block.
  for (int32_t i = 0; i < nRef; ++i) {
    for (auto& [bin, chunks] : imap[i]) {
      if (bin == BAM_MAX_BIN || chunks.size() < 2) continue;
      size_t cur = 0;
      for (size_t k = 1; k < chunks.size(); ++k) {
        // The upper 48 bits of a virtual offset give the block's place in the file. A chunk ending
        // at 0x50010 and the next beginning at 0x50200 both touch the block at 5, so one read
        // serves both and they become one chunk.
        if ((chunks[k].beg >> 16) == (chunks[cur].end >> 16))
          chunks[cur].end = chunks[k].end;
        else
          chunks[++cur] = chunks[k];
      }
      chunks.resize(cur + 1);
    }
  }
  // Windows without records take the offset of the window before them.
  for (int32_t i = 0; i < nRef; ++i) {
    BamLinearIndex& lin = lmap[i];
    // Going upwards carries an offset across several empty windows in a row; windows before the
    // first record get 0.
    for (size_t k = 0; k < lin.size(); ++k)
      if (lin[k] == BAM_LIDX_UNSET) lin[k] = k == 0 ? 0 : lin[k - 1];
  }
}

void BamIndexHelper::merge(const BamIndexBaseHelper& base, int32_t tid, uint64_t shift, int rawLinear) {
  const BamIndexHelper& other = dynamic_cast<const BamIndexHelper&>(base);
  if (tid < 0) {
    nNoCoor += other.nNoCoor;
    if (firstNoCoorOff == kNoOffset && other.firstNoCoorOff != kNoOffset) firstNoCoorOff = other.firstNoCoorOff + shift;
    return;
  }
  // This and the order checks below throw before any table or count is changed.
  if (firstNoCoorOff != kNoOffset) throw RuntimeError(err_fmt("Reads are not sorted: mapped after unmapped records\n"));
  bool newRef = lastTid < tid;
  if (!newRef) {
    if (lastTid > tid) throw RuntimeError(err_msg("Reads are not sorted: refID %d > refID %d\n", lastTid, tid));
    if (lastCoor > other.lastCoor)
      throw RuntimeError(err_msg("Reads are not sorted: %u > %u on refID %d\n", lastCoor, other.lastCoor, tid));
  }
  int32_t t = table(tid, "");
  nNoCoor += other.nNoCoor;
  if (newRef) {
    // With lastBin cleared, the first chunk of the new reference cannot be taken for the
    // continuation of an older one.
    lastBin = kNone;
    lastTid = tid;
  }

  // Linear index: other's table covers the windows from its posBase on.
  const BamLinearIndex& ol = other.lmap[0];
  BamLinearIndex& lin = lmap[t];
  // Other's entry 0 stands for the window at its posBase: 32768 gives g = 2, so its entries land
  // from window 2 on.
  size_t g = static_cast<size_t>(other.posBase > 0 ? other.posBase : 0) >> BAM_LIDX_SHIFT;
  if (lin.size() < g + ol.size()) lin.resize(g + ol.size(), BAM_LIDX_UNSET);
  for (size_t k = 0; k < ol.size(); ++k) {
    uint64_t v = ol[k];
    // In a raw table 0 is a real offset, the start of the piece, and must be kept. In a finished
    // table it is the filling of leading gaps and is passed over.
    if (v == BAM_LIDX_UNSET || (!rawLinear && v == 0)) continue;
    // A window that an earlier piece has set keeps that offset, since it is the lower one.
    if (lin[g + k] == BAM_LIDX_UNSET) lin[g + k] = v + shift;
  }

  BamBinMap& m = imap[t];
  for (const auto& [bin, chunks] : other.imap[0]) {
    if (chunks.empty()) continue;
    // The range of the pseudo-bin is shifted and extended, while the counts are added without
    // shift: {100, 2} and {50, 1} give {150, 3}.
    if (bin == BAM_MAX_BIN) {
      BamChunk range{chunks[0].beg + shift, chunks[0].end + shift};
      BamChunk counts = chunks.size() >= 2 ? chunks[1] : BamChunk{0, 0};
      auto it = m.find(bin);
      if (it != m.end() && !it->second.empty()) {
        std::vector<BamChunk>& p = it->second;
        p[0].end = range.end;
        if (p.size() < 2) p.push_back({0, 0});
        p[1].beg += counts.beg;
        p[1].end += counts.end;
      } else {
        m[bin] = {range, counts};
      }
      continue;
    }
    std::vector<BamChunk>& dst = m[bin];
    size_t from = 0;
    if (bin == lastBin && bin == other.firstBin && !dst.empty()) {
      // The chunk that ran to the end of the previous piece goes on.
      dst.back().end = chunks[0].end + shift;
      from = 1;
    }
    for (size_t k = from; k < chunks.size(); ++k) dst.push_back({chunks[k].beg + shift, chunks[k].end + shift});
  }
  // A piece that ends with records without coordinates starts that section;
  // no chunk of this reference goes on past it.
  lastBin = other.lastTid >= 0 ? other.lastBin : kNone;
  lastCoor = other.lastCoor;
  if (firstNoCoorOff == kNoOffset && other.firstNoCoorOff != kNoOffset) firstNoCoorOff = other.firstNoCoorOff + shift;
}

void BamIndexHelper::mergeAll(const BamIndexBaseHelper& base, uint64_t shift) {
  const BamIndexHelper& other = dynamic_cast<const BamIndexHelper&>(base);
  // merge() reads table 0 alone, so each reference is copied into a one-table builder first. The
  // copy has no firstBin, so its chunks are appended and not joined to the one before.
  for (int32_t i = 0; i < other.nRef; ++i) {
    if (other.imap[i].empty()) continue;
    BamIndexHelper tmp(other.tidBase + i, other.lastCoor, other.imap[i], other.lmap[i]);
    tmp.posBase = other.posBase;
    merge(tmp, other.tidBase + i, shift, 0);
  }
  // The copies carry no count of records without coordinates, so it is added once here.
  if (other.nNoCoor != 0) merge(other, -1, shift, 0);
}

void BamIndexHelper::applyIndexData(BamIndexData* data, uint64_t shift) {
  if (!data) return;
  // The builder goes first because it holds the earlier records of the piece; the entries are
  // those not yet given to it. Its table is raw, hence the last argument.
  if (data->builder) merge(*data->builder, data->builder->tidBase, shift, 1);
  for (const BamIndexEntry& e : data->entries) {
    if (bi_add(e.tid, static_cast<uint32_t>(e.beg), static_cast<uint32_t>(e.end), e.flags, e.offset + shift,
               nullptr) == -2)
      throw RuntimeError(err_fmt("Failed to add read to bam index\n"));
  }
}

// ---------------------------------------------------------------- build

int BamIndex::build(const char* bamPath) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("bam_index_build");
  ResourceProfiler::Timer timer(counter);

  BAMImpl in(bamPath);
  if (in.open("r") < 0 || in.readHeader() < 0)
    throw RuntimeError(err_msg("Failed to read %s: %s\n", bamPath, in.errorText()));
  const bam_header_t* h = in.header;
  if (!h) return 1;
  if (!checkBamIndexContigs(h)) throw RuntimeError(err_fmt("Failed to create bam index, contig length out of range\n"));

  n_ref = h->n_targets > 0 ? h->n_targets : 0;
  imap.assign(n_ref, BamBinMap());
  lmap.assign(n_ref, BamLinearIndex());
  n_no_coor = 0;
  // The tables are sized before this, as the builder keeps pointers into them. It does not store
  // its count of records without coordinates, because the loops below count them directly in
  // n_no_coor.
  BamIndexHelper builder(this, static_cast<uint64_t>(in.tell()), false);

  std::unique_ptr<bam1_t, void (*)(bam1_t*)> rec(bam1_init(), bam1_free);
  bam1_t* b = rec.get();
  // A record is indexed by the offset at which it begins, so the position is taken before the read
  // and renewed after each added record.
  uint64_t offset = static_cast<uint64_t>(in.tell());
  bool noCoor = false;
  int r;
  while ((r = in.bam_read1(b)) > 0) {
    const bam1_core_t& c = b->core;
    int32_t end = bam1_end(b);
    int a = builder.bi_add(c.tid, static_cast<uint32_t>(c.pos), static_cast<uint32_t>(end), c.flag, offset,
                           bam1_qname(b));
    if (a == -2) throw RuntimeError(err_fmt("Failed to add read to bam index\n"));
    // Binning stops at the first record without coordinates. offset still points to its start,
    // which is where finish() then ends the last reference.
    if (a == -1) {
      n_no_coor += 1;
      noCoor = true;
      break;
    }
    offset = static_cast<uint64_t>(in.tell());
  }
  if (r < 0) throw RuntimeError(err_msg("Failed to read %s: %s\n", bamPath, in.errorText()));
  if (!noCoor) offset = static_cast<uint64_t>(in.tell());
  builder.finish(offset, 0);
  if (noCoor) {
    while ((r = in.bam_read1(b)) > 0) {
      // A record with a reference cannot follow this section, since its offsets would be missing
      // from the finished tables.
      if (b->core.tid >= 0) throw RuntimeError(err_msg("Corrupted bam file %s\n", bamPath));
      n_no_coor += 1;
    }
    if (r < 0) throw RuntimeError(err_msg("Failed to read %s: %s\n", bamPath, in.errorText()));
  }
  in.close();
  return 0;
}
