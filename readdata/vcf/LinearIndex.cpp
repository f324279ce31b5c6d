// LinearIndex: linear and interval-tree contig indexes, ".idx" saving and
// loading.
#include "readdata/vcf/LinearIndex.h"

#include <unistd.h>

#include <algorithm>
#include <boost/intrusive/avl_set.hpp>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "base/http/url.h"
#include "base/exception.h"
#include "readdata/vcf/indexio.h"

namespace {

// Contig index of the ".idx" format: reads and writes its own record.
class ChrIndex : public GenomeIndex::ContigIndex {
 public:
  using ContigIndex::ContigIndex;
  // Called by save() on each contig index just before writing, so it may change the index in
  // place. A density of 0 leaves a linear index as it is.
  virtual void optimize(double density) = 0;
  // The contig record after its name, its file offsets checked against
  // the data file's size (limit); "" or the fault.
  virtual std::string read(IndexReader& rd, int64_t limit) = 0;
  // Appends the whole contig record including the name. read() starts behind the name because
  // load() needs it first, to refuse duplicates and to construct the object.
  virtual void write(std::string& out) const = 0;
};

// ---------------------------------------------------------------------------
// Linear kind: the start offset of the first record of each bin.

class LinearChrIndex : public ChrIndex {
 public:
  LinearChrIndex(const std::string& name, int32_t width) : ChrIndex(name), binWidth(width) {}

  // Width 8000 puts position 20000 in bin 2. A width of 0 means a single bin 0 for the whole
  // contig and must not reach the division.
  int64_t binOf(uint64_t s) const { return binWidth > 0 ? static_cast<int64_t>(s / binWidth) : 0; }

  // The end of the region is ignored: the single chunk runs from the chosen bin to the end of the
  // contig, so the caller has to stop reading by itself. Fewer than two entries means no bin, only
  // the closing end offset at most.
  bool query(uint32_t beg, uint32_t, GenomeIndex::ChunkList& chunks) const override {
    if (binOffsets.size() < 2) return !chunks.empty();
    // Bins are keyed by where records start, so the search steps back by the longest record to
    // catch those reaching into the region. With width 8000, longest 500 and beg 16100, s is 15600
    // and the search begins in bin 1, not bin 2. A step past 0 stops at 0.
    const uint64_t s = beg > static_cast<uint32_t>(longestFeature) ? beg - longestFeature : 0;
    // A region before the first stored bin starts at that bin. The last entry is the contig's end
    // and not a bin, so an index reaching it means no record starts late enough to overlap.
    int64_t i = std::max<int64_t>(binOf(s) - firstBin, 0);
    if (i >= static_cast<int64_t>(binOffsets.size()) - 1) return !chunks.empty();
    const off_t from = binOffsets[static_cast<size_t>(i)];
    if (from < end) chunks.emplace_back(from, end);
    return !chunks.empty();
  }

  // Adds the closing entry that query(), optimize() and write() take for the end of the last bin.
  // Merge all pieces before this call: the merge counts every entry here as a bin, and a closing
  // entry would shift the bins after it.
  void done() override { binOffsets.push_back(end); }

  int32_t add(uint32_t s, uint32_t e, off_t offset) override {
    e = checkRecord(s, e);
    // Tracks the furthest step back query() must make, capped so that it fits the signed 32-bit
    // field of the file.
    longestFeature = static_cast<int32_t>(std::max<int64_t>(longestFeature, std::min<int64_t>(e - s, INT32_MAX)));
    const int64_t b = binOf(s);
    if (binOffsets.empty()) firstBin = static_cast<int32_t>(b);
    const size_t need = static_cast<size_t>(b - firstBin + 1);
    // end still holds the start of this record's line here, so it must be updated after this step.
    // Skipped bins get the same offset: with firstBin 2, one bin stored and a record in bin 5,
    // bins 3, 4 and 5 all point at this record, and a query in empty bin 3 starts there.
    if (binOffsets.size() < need) binOffsets.resize(need, end);
    end = offset;
    pos = s;
    return ++count;
  }

  // The piece must be finished with done(), since its last entry is taken as its end. A piece of
  // another kind makes the cast throw std::bad_cast. An index still empty adopts the piece's
  // width, which avoids converting bins.
  void add(const GenomeIndex::ContigIndex& other, const BlockMap& blocks) override {
    const LinearChrIndex& piece = dynamic_cast<const LinearChrIndex&>(other);
    if (count == 0 && binOffsets.empty()) binWidth = piece.binWidth;
    count += piece.count;
    longestFeature = std::max(longestFeature, piece.longestFeature);
    // Built while end is still the output offset where the piece's bytes begin; end moves on only
    // as the last step.
    PieceOffsetMap T(blocks, piece.begin, piece.end, end);
    const int64_t pieceBins = static_cast<int64_t>(piece.binOffsets.size()) - 1;  // the end entry excluded
    if (pieceBins > 0) {
      if (binOffsets.empty()) firstBin = 0;
      // Bin b of this width takes the piece's offset of the bin that holds
      // position b * binWidth.
      const int64_t pw = std::max(piece.binWidth, 1), w = std::max(binWidth, 1);
      // Last position covered by the piece's bins, used to find the last bin needed at this width.
      // Three piece bins of 8000 from bin 0 reach 23999, which is bin 1 at width 16000; that bin
      // starts at 16000 and takes the offset of piece bin 2. If either width is 0, bin numbers
      // carry over unchanged.
      const int64_t lastPos = (piece.firstBin + pieceBins) * pw - 1;
      const int64_t lastBin = piece.binWidth > 0 && binWidth > 0 ? lastPos / w : piece.firstBin + pieceBins - 1;
      const off_t firstValue = T(piece.binOffsets[0]);
      // Only bins not yet present are added. A bin that both sides share keeps its earlier offset,
      // which also covers the piece's records because they lie later in the file.
      for (int64_t b = firstBin + static_cast<int64_t>(binOffsets.size()); b <= lastBin; ++b) {
        const int64_t pb = piece.binWidth > 0 && binWidth > 0 ? b * w / pw : b;
        binOffsets.push_back(pb < piece.firstBin ? firstValue : T(piece.binOffsets[static_cast<size_t>(pb - piece.firstBin)]));
      }
    }
    end = T(piece.end);
  }

  void dropLeading(uint32_t records, off_t offset) override {
    count -= static_cast<int32_t>(records);
    // Raising offsets instead of erasing entries keeps the bin numbering and the non-decreasing
    // order. Bins whose records are all gone now point at the first remaining record.
    for (off_t& v : binOffsets) v = std::max(v, offset);
    begin = offset;
  }

  // Joins neighbouring bins when records are sparse, to shrink the saved index. An index of width
  // 128000, the coarse setting, is left alone, as is one without bins.
  void optimize(double density) override {
    if (binOffsets.size() < 2 || binWidth == 128000 || binWidth < 1) return;
    const off_t span = binOffsets.back() - binOffsets.front();
    off_t step = 0;
    // The widest byte range of a bin limits how many can be joined; it is 0 when no bin holds
    // bytes, which would make the division below fail.
    for (size_t i = 1; i < binOffsets.size(); ++i) step = std::max(step, binOffsets[i] - binOffsets[i - 1]);
    if (count == 0 || step == 0) return;
    // Chooses the factor so that that many bins of the largest size hold about density average
    // records' worth of bytes. With density 100, span 1000000, 10000 records and a largest bin of
    // 2000 bytes, the factor is 5 and width 8000 becomes 40000.
    const double fd = std::floor(density * static_cast<double>(span) / (static_cast<double>(count) * static_cast<double>(step)));
    if (!(fd > 1)) return;
    // The merged width stays a 32-bit number.
    const int64_t f = static_cast<int64_t>(std::min(fd, static_cast<double>(INT32_MAX / binWidth)));
    if (f < 2) return;
    // Counts bins from position 0, including those before firstBin, because merged bins are
    // aligned to 0. With firstBin 3, five stored bins and f 3, n is 8 and three merged bins
    // result.
    const int64_t n = static_cast<int64_t>(binOffsets.size()) - 1 + firstBin;
    const int64_t bins = (n + f - 1) / f;
    std::vector<off_t> out;
    out.reserve(static_cast<size_t>(bins) + 1);
    // A merged bin takes the offset of its first old bin, the smallest of the group. Old bins
    // before firstBin clamp to the first entry, and the closing entry is carried over separately.
    for (int64_t j = 0; j < bins; ++j) out.push_back(binOffsets[static_cast<size_t>(std::max<int64_t>(j * f - firstBin, 0))]);
    out.push_back(binOffsets.back());
    binOffsets.swap(out);
    firstBin = 0;
    binWidth = static_cast<int32_t>(f * binWidth);
  }

  std::string read(IndexReader& rd, int64_t limit) override {
    int32_t nBins, unused;
    // The fourth number is read only to keep the position in the record; write() puts 0 there.
    if (!rd.number(&binWidth) || !rd.number(&nBins) || !rd.number(&longestFeature) || !rd.number(&unused) ||
        !rd.number(&count))
      return rd.fault();
    if (binWidth < 0) return "negative bin width for contig " + name;
    if (nBins < 0) return "negative bin count for contig " + name;
    if (count < 0) return "negative record count for contig " + name;
    // The file holds one offset more than bins, the contig's end, so even a contig with 0 bins
    // yields one entry and front() and back() below are valid.
    for (int64_t i = 0; i <= nBins; ++i) {
      int64_t off;
      if (!rd.number(&off)) return rd.fault();
      if (off < 0 || off > limit) return "bin offset out of range for contig " + name;
      // query() and optimize() rely on offsets that do not go back, so a file that breaks this
      // order is refused.
      if (!binOffsets.empty() && off < binOffsets.back()) return "bin offsets out of order for contig " + name;
      binOffsets.push_back(off);
    }
    firstBin = 0;
    begin = binOffsets.front();
    end = binOffsets.back();
    return "";
  }

  void write(std::string& out) const override {
    put_cstring(out, name);
    put_le<int32_t>(out, binWidth);
    // The format has no first bin number, so leading bins are counted and written with the first
    // entry's offset. With firstBin 2 and four entries, nBins is 5 and six offsets follow, the
    // first three alike.
    const int32_t nBins = binOffsets.empty() ? 0 : firstBin + static_cast<int32_t>(binOffsets.size()) - 1;
    put_le<int32_t>(out, nBins);
    put_le<int32_t>(out, longestFeature);
    put_le<int32_t>(out, 0);
    put_le<int32_t>(out, count);
    // Without entries the bin count is 0, but read() still expects the closing offset.
    if (binOffsets.empty()) {
      put_le<int64_t>(out, end);
      return;
    }
    for (int32_t i = 0; i <= nBins; ++i)
      put_le<int64_t>(out, binOffsets[static_cast<size_t>(std::max(i - firstBin, 0))]);
  }

  // Bin number of binOffsets[0]; it saves storing the empty bins before the first record.
  int32_t firstBin = 0;
  int32_t binWidth;
  int32_t longestFeature = 0;
  // Non-decreasing offsets, one per bin from firstBin on, plus the contig's end once done() has
  // run.
  std::vector<off_t> binOffsets;
};

// ---------------------------------------------------------------------------
// Interval-tree kind: groups of up to 600 records.

namespace bi = boost::intrusive;

// Tree node with its links inside the object, so inserting it does not copy it: the object must
// stay at its address while it is in a tree.
struct Interval : public bi::avl_set_base_hook<bi::optimize_size<false>> {
  uint32_t sloc = 0;        // start of the group's first record
  uint32_t eloc = 0;        // largest end of the group's records
  // Takes in the node's own eloc too; valid only after fixSubtreeMax().
  uint32_t subtreeMax = 0;  // largest eloc below this node
  uint32_t count = 0;
  off_t beginOffset = 0;
  off_t endOffset = 0;

  Interval() = default;
  // The copy gets a fresh hook instead of the source's links, so it belongs to no tree and can be
  // inserted on its own.
  Interval(const Interval& o)
      : bi::avl_set_base_hook<bi::optimize_size<false>>(),
        sloc(o.sloc),
        eloc(o.eloc),
        subtreeMax(o.subtreeMax),
        count(o.count),
        beginOffset(o.beginOffset),
        endOffset(o.endOffset) {}
  Interval& operator=(const Interval& o) {
    sloc = o.sloc;
    eloc = o.eloc;
    subtreeMax = o.subtreeMax;
    count = o.count;
    beginOffset = o.beginOffset;
    endOffset = o.endOffset;
    return *this;
  }
  // sloc must come first, since visit() stops at the first node starting behind the region. Groups
  // with equal keys may coexist in the multiset.
  friend bool operator<(const Interval& a, const Interval& b) {
    if (a.sloc != b.sloc) return a.sloc < b.sloc;
    if (a.eloc != b.eloc) return a.eloc < b.eloc;
    if (a.beginOffset != b.beginOffset) return a.beginOffset < b.beginOffset;
    return a.endOffset < b.endOffset;
  }
};

// Owns its nodes, which must come from new: an intrusive container frees nothing by itself, so the
// destructor disposes of each one.
class IntervalTree : public bi::avl_multiset<Interval> {
 public:
  IntervalTree() = default;
  virtual ~IntervalTree() { clear_and_dispose([](Interval* n) { delete n; }); }

  // Sets subtreeMax of every node, bottom-up.
  void fixSubtreeMax() {
    // Inserting, erasing and rebalancing do not maintain subtreeMax, so this must run after the
    // last change and before a query.
    if (!empty()) fix(root().pointed_node());
  }

  // Appends {beginOffset, endOffset} of every node overlapping [beg, end).
  void collect(uint32_t beg, uint32_t end, GenomeIndex::ChunkList& chunks) const {
    if (!empty()) visit(root().pointed_node(), beg, end, chunks);
  }

 private:
  using NT = node_traits;
  static Interval* value(NT::const_node_ptr n) {
    return const_cast<Interval*>(value_traits::to_value_ptr(const_cast<NT::node*>(n)));
  }
  static uint32_t fix(NT::const_node_ptr n) {
    if (!n) return 0;
    Interval* v = value(n);
    v->subtreeMax = std::max({v->eloc, fix(NT::get_left(n)), fix(NT::get_right(n))});
    return v->subtreeMax;
  }
  // Walks in order of sloc, recursing left and looping right. A subtree whose largest end is at or
  // before beg is skipped whole, and a node starting at or after end stops the walk, as nodes to
  // its right start no earlier. For [300, 400) over [100, 200), [150, 900) and [500, 600), only
  // the second is appended.
  static void visit(NT::const_node_ptr n, uint32_t beg, uint32_t end, GenomeIndex::ChunkList& chunks) {
    while (n && beg < value(n)->subtreeMax) {
      visit(NT::get_left(n), beg, end, chunks);
      const Interval* v = value(n);
      if (v->sloc >= end) return;
      if (beg < v->eloc) chunks.emplace_back(v->beginOffset, v->endOffset);
      n = NT::get_right(n);
    }
  }
};

// Records gather in curr and enter the tree as a group. query() and write() look at the tree
// alone, so done() must come first.
class IntervalTreeChrIndex : public ChrIndex {
 public:
  // A hit returns the bytes of a whole group, so a reader can meet up to 599 records outside the
  // region.
  static constexpr uint32_t kGroup = 600;

  using ChrIndex::ChrIndex;

  bool query(uint32_t beg, uint32_t endPos, GenomeIndex::ChunkList& chunks) const override {
    // An empty region is widened to one position, so beg 100 and endPos 100 ask for [100, 101).
    tree.collect(beg, endPos > beg ? endPos : beg + 1, chunks);
    // Neighbouring groups touch, one ending where the next begins, so they join into one chunk
    // here. Chunks already in the caller's list are sorted and joined along with them.
    mergeChunks(chunks, 0);
    return !chunks.empty();
  }

  // Must precede the first record, because the first group takes its beginOffset from here.
  void setStart(off_t offset) override {
    ChrIndex::setStart(offset);
    curr = Interval();
    curr.beginOffset = curr.endOffset = offset;
  }

  void done() override {
    // The last group is usually not full: 1500 records make two groups of 600 here and leave 300
    // to be stored by this call.
    if (curr.count > 0) flushCurrent();
    tree.fixSubtreeMax();
  }

  int32_t add(uint32_t s, uint32_t e, off_t offset) override {
    e = checkRecord(s, e);
    ++count;
    end = offset;
    pos = s;
    if (curr.count == 0) {
      curr.sloc = s;
      curr.eloc = e;
      curr.count = 1;
    } else {
      // The end is a maximum because a long record may be followed by shorter ones; sloc stays
      // that of the first record since begins do not go back.
      curr.eloc = std::max(curr.eloc, e);
      ++curr.count;
    }
    curr.endOffset = offset;
    if (curr.count == kGroup) flushCurrent();
    return count;
  }

  // Copies the piece's groups with translated offsets; the piece keeps its own nodes. Only its
  // tree is read, so the piece must be finished, and no group may be open here because curr's
  // offsets are reset to the new end.
  void add(const GenomeIndex::ContigIndex& other, const BlockMap& blocks) override {
    const IntervalTreeChrIndex& piece = dynamic_cast<const IntervalTreeChrIndex&>(other);
    if (piece.count <= 0) return;
    count += piece.count;
    PieceOffsetMap T(blocks, piece.begin, piece.end, end);
    for (const Interval& iv : piece.tree) {
      Interval* n = new Interval(iv);
      n->beginOffset = T(iv.beginOffset);
      n->endOffset = T(iv.endOffset);
      tree.insert(*n);
    }
    end = T(piece.end);
    curr.beginOffset = curr.endOffset = end;
    tree.fixSubtreeMax();
  }

  void dropLeading(uint32_t records, off_t offset) override {
    count -= static_cast<int32_t>(records);
    // A group wholly before offset is deleted, while one that straddles it keeps its positions and
    // is only cut at the front. Its region may then be wider than its remaining records, which
    // costs extra reading but misses nothing.
    for (auto it = tree.begin(); it != tree.end() && it->beginOffset < offset;) {
      if (it->endOffset <= offset) {
        it = tree.erase_and_dispose(it, [](Interval* n) { delete n; });
      } else {
        it->beginOffset = offset;
        ++it;
      }
    }
    if (curr.beginOffset < offset) curr.beginOffset = offset;
    begin = offset;
  }

  void optimize(double) override {}

  // Rebuilds the tree from the stored groups. On a fault the nodes inserted so far are freed when
  // load() deletes this object.
  std::string read(IndexReader& rd, int64_t limit) override {
    int32_t n;
    if (!rd.number(&n)) return rd.fault();
    if (n < 0) return "negative interval count for contig " + name;
    begin = INT64_MAX;
    end = 0;
    for (int32_t i = 0; i < n; ++i) {
      int32_t start, stop, size;
      int64_t offset;
      if (!rd.number(&start) || !rd.number(&stop) || !rd.number(&offset) || !rd.number(&size)) return rd.fault();
      if (size < 0) return "negative interval size for contig " + name;
      // Written as a subtraction because offset + size could overflow when limit is INT64_MAX.
      if (offset < 0 || offset > limit - size) return "interval out of range for contig " + name;
      if (size == 0) continue;
      Interval* iv = new Interval();
      // The file stores 1-based inclusive positions. Start 101 and stop 200 become [100, 200): the
      // start drops by one, and the inclusive end equals the exclusive 0-based end.
      iv->sloc = start > 0 ? static_cast<uint32_t>(start - 1) : 0;
      iv->eloc = static_cast<uint32_t>(std::max(stop, 0));
      iv->beginOffset = offset;
      iv->endOffset = offset + size;
      tree.insert(*iv);
      begin = std::min(begin, iv->beginOffset);
      end = std::max(end, iv->endOffset);
    }
    tree.fixSubtreeMax();
    // The format keeps no record counts, so after loading, count is the number of groups and not
    // of records.
    count = static_cast<int32_t>(tree.size());
    return "";
  }

  void write(std::string& out) const override {
    put_cstring(out, name);
    put_le<int32_t>(out, static_cast<int32_t>(tree.size()));
    for (const Interval& iv : tree) {
      // Inverse of the conversion in read(): sloc 100 is written as 101 and eloc is written
      // unchanged.
      put_le<int32_t>(out, static_cast<int32_t>(iv.sloc + 1));
      put_le<int32_t>(out, static_cast<int32_t>(iv.eloc));
      put_le<int64_t>(out, iv.beginOffset);
      put_le<int32_t>(out, static_cast<int32_t>(iv.endOffset - iv.beginOffset));
    }
  }

 private:
  // Hands a copy of curr to the tree, which owns it from then on, and opens the next group where
  // this one ended so that no bytes fall between groups.
  void flushCurrent() {
    tree.insert(*new Interval(curr));
    const off_t next = curr.endOffset;
    curr = Interval();
    curr.beginOffset = curr.endOffset = next;
  }

  IntervalTree tree;
  Interval curr;
};

// Every type but kLinear gives an interval tree, so load() checks the type before it gets here.
// The width matters to the linear kind only, and read() replaces it with the stored one.
ChrIndex* make_chr_index(int32_t type, const std::string& name, int32_t binWidth) {
  if (type == LinearIndex::kLinear) return new LinearChrIndex(name, binWidth);
  return new IntervalTreeChrIndex(name);
}

// Size and modification time (ms) of the data file, kUnknown when not known.
void query_data_file(const char* path, int64_t* size, int64_t* time) {
  *size = *time = LinearIndex::kUnknown;
  // If the file cannot be opened, both values stay kUnknown and load() skips its comparisons.
  IOHandle* h = IOHandle::open(path, "q");
  if (!h) return;
  off_t s = h->size();
  time_t t = h->mtime();
  delete h;
  if (s >= 0) *size = s;
  if (t >= 0) *time = static_cast<int64_t>(t) * 1000;
}

}  // namespace

// Only type 2 selects the interval tree; unset (0) and the other types give the linear kind. A
// refused setting throws here, and so out of the constructor.
int32_t LinearIndex::processIndexType() {
  return indexTypeSetting().type == 2 ? kIntervalTree : kLinear;
}

// Density 0 makes the factor in optimize() 0, which turns the joining of bins off for intermediate
// files.
LinearIndex::LinearIndex(const Param& param)
    : GenomeIndex(param), binWidth(param.coarse ? 128000 : 8000), density(param.noOptimize ? 0.0 : 100.0) {
  header.indexType = processIndexType();
}

GenomeIndex* LinearIndex::newEmpty() const {
  LinearIndex* x = new LinearIndex(Param());
  x->setContigs(contigList);
  x->header = header;
  x->binWidth = binWidth;
  x->density = density;
  // Optimised or loaded contig indexes can have another width than this object, so the new index
  // takes the width of the first one found.
  if (header.indexType == kLinear)
    for (const auto& entry : contigMap)
      if (auto* lin = dynamic_cast<const LinearChrIndex*>(entry.second)) {
        x->binWidth = lin->binWidth;
        break;
      }
  return x;
}

GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) {
  return make_chr_index(header.indexType, name, binWidth);
}

bool LinearIndex::save(const char* dataPath) {
  // The data file must be complete by now: its size goes into the header, and load() refuses the
  // index when the sizes differ.
  query_data_file(dataPath, &header.dataSize, &header.dataTime);
  header.dataPath = dataPath;
  header.flags = 0;
  auto& props = header.properties;
  // Drops the contig entries of a loaded or earlier saved header, which would otherwise be
  // repeated beside the current list added next.
  props.erase(std::remove_if(props.begin(), props.end(), [](const auto& p) { return p.first.rfind("DICT:", 0) == 0; }),
              props.end());
  for (const Contig& c : contigList) props.emplace_back(std::string("DICT:") + c.name, std::to_string(c.length));
  for (auto& entry : contigMap)
    if (entry.second) static_cast<ChrIndex*>(entry.second)->optimize(density);

  std::string head, body;
  put_le<int32_t>(head, header.magic);
  put_le<int32_t>(head, header.indexType);
  put_le<int32_t>(head, header.version);
  put_cstring(head, header.dataPath);
  put_le<int64_t>(head, header.dataSize);
  put_le<int64_t>(head, header.dataTime);
  put_cstring(head, header.checksum);
  put_le<int32_t>(head, header.flags);
  put_le<int32_t>(head, static_cast<int32_t>(props.size()));
  for (const auto& [k, v] : props) {
    put_cstring(head, k);
    put_cstring(head, v);
  }
  std::vector<const ChrIndex*> kept;
  // Records follow the order of contigList, and contigs without an index are left out. The search
  // in kept stops an index from being written twice, which load() would refuse.
  for (const Contig& c : contigList) {
    auto it = contigMap.find(c.name);
    if (it == contigMap.end() || !it->second) continue;
    const ChrIndex* ci = static_cast<const ChrIndex*>(it->second);
    if (std::find(kept.begin(), kept.end(), ci) == kept.end()) kept.push_back(ci);
  }
  put_le<int32_t>(body, static_cast<int32_t>(kept.size()));
  for (const ChrIndex* ci : kept) ci->write(body);

  // Writing to a temporary file beside the target and renaming it at the end means that a failed
  // save does not replace an existing index with a partial one.
  const std::string path = std::string(dataPath) + ".idx", tmp = path + ".tmp";
  IOHandle* out = IOHandle::open(tmp.c_str(), "w");
  if (!out) {
    fprintf(stderr, "Failed to create index file %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  const char* what = nullptr;
  if (!write_all(out, head))
    what = "Failed to save header to index file %s: %s\n";
  else if (!write_all(out, body))
    what = "Failed to save indices to index file %s: %s\n";
  bool ok = true;
  if (what) {
    fprintf(stderr, what, path.c_str(), out->error_text());
    ok = false;
  }
  // close() comes first in the test so that it runs even after a failed write; its own failure is
  // reported only if nothing was reported before.
  if (out->close() < 0 && ok) {
    fprintf(stderr, err_fmt("Failed to close file %s: %s\n"), path.c_str(), out->error_text());
    ok = false;
  }
  delete out;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, err_fmt("Failed to close file %s: %s\n"), path.c_str(), strerror(errno));
    ok = false;
  }
  if (!ok) unlink(tmp.c_str());
  return ok;
}

bool LinearIndex::load(const char* dataPath) {
  const std::string path = std::string(dataPath) + ".idx";
  IOHandle* h = IOHandle::open(path.c_str(), "r");
  if (!h) {
    fprintf(stderr, "Failed to open index file %s: %s\n", shown_url(path).c_str(), strerror(errno));
    return false;
  }
  // Deletes the handle on every return path below.
  struct Closer {
    IOHandle* h;
    ~Closer() { delete h; }
  } closer{h};
  IndexReader rd(h);
  auto headerFault = [&](const std::string& why) {
    fprintf(stderr, "Failed to load header from index file %s: %s\n", shown_url(path).c_str(), why.c_str());
    return false;
  };
  Header hd;
  if (!rd.number(&hd.magic) || !rd.number(&hd.indexType)) return headerFault(rd.fault());
  // Tested before anything else is read, so a file of another format gets this message rather than
  // a complaint about a damaged header.
  if (hd.magic != kMagic || (hd.indexType != kLinear && hd.indexType != kIntervalTree)) {
    fprintf(stderr, "File %s is not an index file\n", shown_url(path).c_str());
    return false;
  }
  if (!rd.number(&hd.version) || !rd.cstring(hd.dataPath) || !rd.number(&hd.dataSize) || !rd.number(&hd.dataTime) ||
      !rd.cstring(hd.checksum) || !rd.number(&hd.flags))
    return headerFault(rd.fault());
  // Versions before 3 list contigs as name and length pairs, present only when flag 0x8000 is set.
  // They are turned into the "DICT:" properties of version 3, so the code below and save() handle
  // a single form.
  if (hd.version < 3) {
    if (hd.flags & 0x8000) {
      int32_t n;
      if (!rd.number(&n)) return headerFault(rd.fault());
      if (n < 0) return headerFault("negative dictionary count");
      for (int32_t i = 0; i < n; ++i) {
        std::string name;
        int32_t length;
        if (!rd.cstring(name) || !rd.number(&length)) return headerFault(rd.fault());
        hd.properties.emplace_back("DICT:" + name, std::to_string(length));
      }
    }
    hd.version = 3;
    hd.flags &= ~0x8000;
  } else {
    int32_t n;
    if (!rd.number(&n)) return headerFault(rd.fault());
    if (n < 0) return headerFault("negative property count");
    for (int32_t i = 0; i < n; ++i) {
      std::string k, v;
      if (!rd.cstring(k) || !rd.cstring(v)) return headerFault(rd.fault());
      hd.properties.emplace_back(std::move(k), std::move(v));
    }
  }
  int64_t size, time;
  query_data_file(dataPath, &size, &time);
  if (size != kUnknown && hd.dataSize != kUnknown && size != hd.dataSize) {
    fprintf(stderr, "File size mismatch in index header %s\n", shown_url(path).c_str());
    return false;
  }
  if (time != kUnknown && hd.dataTime != kUnknown && static_cast<uint64_t>(time) < static_cast<uint64_t>(hd.dataTime))
    fprintf(stderr, "Warning: outdated index file %s\n", shown_url(path).c_str());
  // Taken over only after the checks above, so a refused header leaves this object unchanged.
  header = hd;

  for (const auto& [k, v] : header.properties)
    if (k.rfind("DICT:", 0) == 0) {
      // The contig gets a null entry until its index is read; 5 is the length of "DICT:". A name
      // already in the map is not listed again.
      auto [it, fresh] = contigMap.emplace(k.substr(5), nullptr);
      // The name pointer refers to the map's key, which does not move when other entries are
      // added.
      if (fresh) contigList.push_back(Contig{it->first.c_str(), 0, 0});
    }

  auto indicesFault = [&](const std::string& why) {
    fprintf(stderr, "Failed to load indices from index file %s: %s\n", shown_url(path).c_str(), why.c_str());
    return false;
  };
  // Offsets may reach the end of the data file, whose size is that of the
  // file when it can be asked, else the header's.
  const int64_t limit = size != kUnknown ? size : hd.dataSize != kUnknown && hd.dataSize >= 0 ? hd.dataSize : INT64_MAX;
  int32_t n;
  if (!rd.number(&n)) return indicesFault(rd.fault());
  if (n < 0) return indicesFault("negative contig count");
  recordCount = 0;
  for (int32_t i = 0; i < n; ++i) {
    std::string name;
    if (!rd.cstring(name)) return indicesFault(rd.fault());
    // Checked here so that a repeated contig is reported as a load failure instead of the
    // RuntimeError that addContigIndex() throws.
    if (hasContigIndex(name)) return indicesFault("contig " + name + " listed twice");
    ChrIndex* ci = make_chr_index(header.indexType, name, binWidth);
    if (std::string why = ci->read(rd, limit); !why.empty()) {
      // Until addContigIndex() takes ownership, the object has to be deleted here.
      delete ci;
      return indicesFault(why);
    }
    addContigIndex(ci);
  }
  // Summed afresh over the whole map, including contig indexes registered before this load. For
  // interval trees the sum counts groups.
  recordCount = 0;
  for (const auto& entry : contigMap)
    if (entry.second) recordCount += static_cast<uint32_t>(entry.second->count);
  return true;
}
