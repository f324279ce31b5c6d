// Loading, querying and saving BAI indexes.
#include "readdata/BamIndex.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>

#include "base/http/url.h"
#include "base/exception.h"
#include "base/exitcleanup.h"
#include "readdata/iohandle.h"

// The mode is the leading decimal number of modeText, so a null pointer or text without digits
// gives 0. load() acts on it: 0 throws when no index opens, 2 or more rebuilds without looking for
// one, and 1 builds when none opens.
BamIndexBase::BamIndexBase(const char* name, int save, const char* modeText)
    : fileName(name ? name : ""), saveOnClose(save), mode(static_cast<int32_t>(strtol(modeText ? modeText : "0", nullptr, 10))) {}

BamIndexBase::~BamIndexBase() = default;

BamIndex::BamIndex(const char* bamPath, const char* modeText) : BamIndexBase(bamPath, 0, modeText) {}

// The form for building an index: saveOnClose is 1, so close() writes the file. A negative nRef
// counts as 0, and both tables get one slot per reference so that a tid can index either.
BamIndex::BamIndex(const char* indexPath, int32_t nRef) : BamIndexBase(indexPath, 1, "0") {
  n_ref = nRef > 0 ? nRef : 0;
  imap.resize(n_ref);
  lmap.resize(n_ref);
}

BamIndex::~BamIndex() = default;

// ---------------------------------------------------------------- query

int BamIndex::query(BamIndexRegion& region) { return query(region.tid, region.beg, region.end, &region.chunks); }

// Returns 1 for a negative tid or a reversed range, otherwise 0, even when no chunk is found.
// Chunks are appended to out, and whatever it already held is sorted and merged with them.
int BamIndex::query(int32_t tid, uint32_t beg, uint32_t end, std::vector<BamChunk>* out) {
  if (tid < 0 || end < beg) return 1;
  if (tid >= tables()) {
    // The index knows fewer references than the file's header.
    if (!warnedRefCount.exchange(true))
      fprintf(stderr, "Warning: bam index of %s has %d references, reference %d has no index entries\n",
              fileName.c_str(), n_ref, tid);
  } else if (beg != end) {
    // Minimum offset from the linear index.
    const BamLinearIndex& lin = lmap[tid];
    // Zero marks a window without an offset, so the search steps back to the nearest window that
    // has one. With lin = {100, 0, 0}, window 2 yields 100; a window past the table starts from
    // its last entry.
    uint64_t minOff = 0;
    if (!lin.empty()) {
      size_t w = beg >> BAM_LIDX_SHIFT;
      size_t k = w < lin.size() ? w : lin.size() - 1;
      while (true) {
        minOff = lin[k];
        if (minOff != 0 || k == 0) break;
        --k;
      }
    }
    const BamBinMap& bins = imap[tid];
    // Last position covered, inclusive. Since beg != end and end >= beg, end is at least 1 here
    // and the subtraction cannot wrap.
    uint32_t e = (end < BAM_INDEX_MAX_POS ? end : BAM_INDEX_MAX_POS) - 1;
    auto take = [&](BamBinMap::const_iterator it) {
      for (const BamChunk& c : it->second)
        if (c.end >= minOff) out->push_back(c);
    };
    // Bin 0 spans the whole reference, so its chunks are candidates for every region.
    auto it0 = bins.find(0);
    if (it0 != bins.end()) take(it0);
    // First bin number of each finer level, and the shift that turns a position into a bin within
    // it. For beg 100000 and end 200000, e is 199999: the 14-bit level gives bins 4687 to 4693,
    // the 17-bit level 585 to 586.
    static const uint32_t offsets[5] = {1, 9, 73, 585, 4681};
    static const int shifts[5] = {26, 23, 20, 17, 14};
    for (int l = 0; l < 5; ++l) {
      uint32_t first = offsets[l] + (beg >> shifts[l]);
      uint32_t last = offsets[l] + (e >> shifts[l]);
      if (first > last) continue;
      // Visits just the bins that exist, which relies on the map being ordered by bin number.
      for (auto it = bins.lower_bound(first); it != bins.end() && it->first <= last; ++it) take(it);
    }
  }
  // The merging below treats element 0 as present, and the final resize keeps at least one entry,
  // so an empty list has to leave here.
  if (out->empty()) return 0;
  std::sort(out->begin(), out->end());
  // Drop chunks contained in the one before them.
  size_t cur = 0;
  // Works in place, with cur as the last chunk kept. From (10,50), (20,30), (40,70) it drops
  // (20,30), and the join below then makes (10,70).
  for (size_t i = 1; i < out->size(); ++i) {
    if ((*out)[i].end <= (*out)[cur].end) continue;
    (*out)[++cur] = (*out)[i];
  }
  size_t kept = cur + 1;
  // Join overlapping or touching chunks.
  cur = 0;
  // After the first pass the ends strictly increase, so a join can take the later chunk's end
  // without comparing the two.
  for (size_t i = 1; i < kept; ++i) {
    if ((*out)[cur].end >= (*out)[i].beg)
      (*out)[cur].end = (*out)[i].end;
    else
      (*out)[++cur] = (*out)[i];
  }
  out->resize(cur + 1);
  return 0;
}

// ---------------------------------------------------------------- load

namespace {

// Borrows the handle and the name; both must outlive the reader.
struct IndexReader {
  IOHandle* h;
  const std::string& name;

  // Reads exactly n bytes, else throws the truncation error.
  void exact(void* buf, size_t n) {
    if (got(buf, n) != n) truncated();
  }
  // Repeats short reads until n bytes have arrived. Returns fewer at the end of the file or on a
  // read error, which look the same to the caller.
  size_t got(void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      ssize_t r = h->read(static_cast<char*>(buf) + done, n - done);
      if (r <= 0) break;
      done += r;
    }
    return done;
  }
  [[noreturn]] void truncated() {
    long pos = static_cast<long>(h->seek(0, SEEK_CUR));
    throw RuntimeError(err_msg("Failed to read index file %s, corrupted/truncated file at offset %ld\n", name.c_str(), pos));
  }
  // Takes the four bytes in host order, so the little-endian BAI numbers rely on a little-endian
  // host.
  uint32_t u32() {
    uint32_t v;
    exact(&v, 4);
    return v;
  }
  // Reads count elements of T into v, growing it step by step so that a
  // damaged count cannot reserve memory the file does not back.
  template <typename T>
  void array(std::vector<T>& v, uint32_t count) {
    // Elements per 1 MiB step. For 8-byte entries that is 131072, so a count of 300000 is read as
    // 131072, 131072 and 37856.
    constexpr size_t kStep = (1u << 20) / sizeof(T);
    v.clear();
    size_t done = 0;
    while (done < count) {
      size_t n = std::min<size_t>(kStep, count - done);
      v.resize(done + n);
      exact(v.data() + done, n * sizeof(T));
      done += n;
    }
  }
};

bool ends_with_bam(const std::string& p) { return p.size() > 4 && strcasecmp(p.c_str() + p.size() - 4, ".bam") == 0; }

}  // namespace

int BamIndex::load(const char* bamPath) {
  std::string indexName = sidecar_name(bamPath, ".bai");
  // Any index already present is ignored and overwritten in this mode.
  if (mode >= 2) {
    build(bamPath);
    save(indexName.c_str());
    return 0;
  }
  IOHandle* h = IOHandle::open(indexName.c_str(), "r");
  // Saved at once, because later calls may change errno before it is tested and reported.
  int err = errno;
  std::string tried = indexName;
  // The other name only when the first is missing: another failure (no
  // memory, no permission) is the one to report. The stem form; a URL's
  // query stays after it.
  if (!h && err == ENOENT) {
    const std::string path(bamPath);
    const size_t end = url_name_end(path);
    // Swaps the four-character suffix: sample.bam leads to sample.bai.
    if (ends_with_bam(path.substr(0, end))) {
      indexName = path.substr(0, end - 4) + ".bai" + path.substr(end);
      tried += " or " + indexName;
      h = IOHandle::open(indexName.c_str(), "r");
      err = errno;
    }
  }
  if (!h) {
    if (mode == 0) {
      // Only BAI indexes are read: a CSI index beside the file is named.
      std::string csi = sidecar_name(bamPath, ".csi"), note;
      if (access(csi.c_str(), F_OK) == 0) note = "; " + csi + " is a CSI index, which is not read (make a BAI index)";
      throw InvalidArgument(err_msg("Failed to load index file %s, %s%s", tried.c_str(), strerror(err), note.c_str()));
    }
    fprintf(stderr, "Fail to load index file %s. Build the index file automatically\n", shown_url(indexName).c_str());
    // The new index is saved under the name tried last, which is the stem form when the second
    // name was tried.
    build(bamPath);
    save(indexName.c_str());
    return 0;
  }
  // Deletes the handle on every way out, including the exceptions thrown by the reader.
  std::unique_ptr<IOHandle> guard(h);
  IndexReader rd{h, indexName};
  char magic[4];
  rd.exact(magic, 4);
  if (memcmp(magic, "BAI\1", 4) != 0)
    throw InvalidArgument(err_msg("Incorrect bam index file format for file %s\n", indexName.c_str()));
  int32_t nRef = static_cast<int32_t>(rd.u32());
  // A negative count can only come from a damaged file and is reported like a truncated one.
  if (nRef < 0) rd.truncated();
  // Parsed into local tables and moved into the members at the end, so a failure midway leaves the
  // current index as it was.
  std::vector<BamBinMap> bins;
  std::vector<BamLinearIndex> lin;
  for (int32_t i = 0; i < nRef; ++i) {
    // Grown one reference at a time rather than sized from nRef, so a damaged count runs into the
    // end of the file before it can claim much memory.
    bins.emplace_back();
    lin.emplace_back();
    BamBinMap& m = bins.back();
    int32_t nBin = static_cast<int32_t>(rd.u32());
    for (int32_t j = 0; j < nBin; ++j) {
      uint32_t bin = rd.u32();
      uint32_t nChunk = rd.u32();
      // Should a bin number repeat within a reference, the later list replaces the earlier, since
      // array() clears its target.
      rd.array(m[bin], nChunk);
    }
    uint32_t nIntv = rd.u32();
    rd.array(lin.back(), nIntv);
  }
  uint64_t noCoor = 0;
  // The trailing count is optional. A partial read may have filled some of its bytes, hence the
  // reset to 0.
  if (rd.got(&noCoor, 8) != 8) noCoor = 0;
  h->close();
  n_ref = nRef;
  imap = std::move(bins);
  lmap = std::move(lin);
  n_no_coor = noCoor;
  return 0;
}

// ---------------------------------------------------------------- save

int BamIndex::save(const char* indexPath, const char* shownPath) const {
  // Used in error messages alone; the data goes to indexPath.
  const char* shown = shownPath ? shownPath : indexPath;
  FILE* f = ExitCleanup::fopenForWriting(indexPath);
  if (!f) throw InvalidArgument(err_msg("Failed to create index file %s, %s", shown, strerror(errno)));
  // Keeps errno before fclose can change it, closes the file and throws, so callers of fail()
  // never continue past it.
  auto fail = [&]() {
    int err = errno;
    fclose(f);
    throw RuntimeError(err_msg("Failed to write to index file %s, %s", shown, strerror(err)));
  };
  // Results of single writes are not tested: the stream's error flag stays set, and ferror picks
  // it up after each reference and at the end.
  auto put32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
  fwrite("BAI\1", 1, 4, f);
  put32(static_cast<uint32_t>(n_ref));
  // The loop below indexes the tables up to n_ref. errno is set by hand because fail() builds its
  // text from it.
  if (tables() != n_ref) {
    errno = EINVAL;  // tables and reference count disagree
    fail();
  }
  for (int32_t i = 0; i < n_ref; ++i) {
    const BamBinMap& m = imap[i];
    put32(static_cast<uint32_t>(m.size()));
    for (const auto& [bin, chunks] : m) {
      put32(bin);
      put32(static_cast<uint32_t>(chunks.size()));
      // Chunks are written as they lie in memory and load() reads them back the same way, so the
      // layout of BamChunk is part of the file format.
      if (!chunks.empty()) fwrite(chunks.data(), sizeof(BamChunk), chunks.size(), f);
    }
    const BamLinearIndex& l = lmap[i];
    put32(static_cast<uint32_t>(l.size()));
    if (!l.empty()) fwrite(l.data(), 8, l.size(), f);
    if (ferror(f)) fail();
  }
  fwrite(&n_no_coor, 8, 1, f);
  if (ferror(f)) fail();
  // Buffered bytes may reach the disk only now, so a full disk can first show here. fail() would
  // close the file a second time.
  if (fclose(f) != 0) throw RuntimeError(err_msg("Failed to write to index file %s, %s", shown, strerror(errno)));
  return 0;
}

// Writes only when saveOnClose is set and status is 0; a nonzero status is returned instead and no
// file is written.
int BamIndex::close() {
  if (status == -2)
    fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", fileName.c_str());
  if (saveOnClose == 0) return 0;
  if (status != 0) return status;
  return save(fileName.c_str());
}

// ---------------------------------------------------------------- summaries

std::pair<uint64_t, bool> BamIndex::maxOffset(int whichEnd) const {
  // whichEnd 0 looks for the largest chunk end, any other value for the largest chunk start. The
  // flag tells whether the result came from a BAM_MAX_BIN entry rather than from ordinary bins.
  uint64_t best = 0;
  bool exact = true;
  for (int32_t i = tables() - 1; i >= 0; --i) {
    const BamBinMap& m = imap[i];
    if (m.empty()) continue;
    uint64_t v = 0;
    bool ex = false;
    auto pseudo = m.find(BAM_MAX_BIN);
    if (whichEnd == 0 && pseudo != m.end() && !pseudo->second.empty()) {
      v = pseudo->second[0].end;
      ex = true;
    } else {
      for (const auto& [bin, chunks] : m) {
        if (chunks.empty()) continue;
        // Looking at the last chunk alone relies on each bin's chunks being in file order.
        // BAM_MAX_BIN is left out for starts because its second pair holds record counts, not
        // offsets.
        if (whichEnd == 0)
          v = std::max(v, chunks.back().end);
        else if (bin != BAM_MAX_BIN)
          v = std::max(v, chunks.back().beg);
      }
    }
    if (v > best) {
      best = v;
      exact = ex;
    }
  }
  // No offset found in any reference: all bits set stands for "no limit known".
  if (best == 0) return {~uint64_t(0), true};
  return {best, exact};
}

// The second pair under BAM_MAX_BIN holds two record counts. A pair of 1000 and 5 with 20 records
// without coordinates gives 1025; references lacking that entry add nothing.
uint64_t BamIndex::countRecords() const {
  uint64_t n = n_no_coor;
  for (int32_t i = 0; i < tables(); ++i) {
    auto it = imap[i].find(BAM_MAX_BIN);
    if (it != imap[i].end() && it->second.size() >= 2) n += it->second[1].beg + it->second[1].end;
  }
  return n;
}

namespace {
// The environment is read on the first call for a flag; later changes go unnoticed. Flag and value
// must be a static pair used for one name.
bool env_once(const char* name, std::once_flag& flag, bool& value) {
  std::call_once(flag, [&] { value = getenv(name) != nullptr; });
  return value;
}
}  // namespace

void BamIndex::print(FILE* out) const {
  if (!getenv("bam_index_print")) return;
  static std::once_flag once;
  static bool split = false;
  env_once("cram_index_print", once, split);
  const char* A = "    ";
  const char* B = "        ";
  fprintf(out, "n = %d\n", n_ref);
  for (int32_t i = 0; i < tables(); ++i) {
    fprintf(out, "i = %d\n", i);
    fprintf(out, "%simap[%d].size = %d\n", A, i, static_cast<int>(imap[i].size()));
    for (const auto& [bin, chunks] : imap[i]) {
      fprintf(out, "%skey = %d value = \n", B, static_cast<int>(bin));
      for (const BamChunk& c : chunks) {
        // Splits a virtual offset into the compressed block's file position and the offset inside
        // the block: 65541 prints as 1/5.
        if (split)
          fprintf(out, "%s%lld/%d %lld/%d\n", B, static_cast<long long>(c.beg >> 16), static_cast<int>(c.beg & 0xffff),
                  static_cast<long long>(c.end >> 16), static_cast<int>(c.end & 0xffff));
        else
          fprintf(out, "%s%lld %lld\n", B, static_cast<long long>(c.beg), static_cast<long long>(c.end));
      }
    }
    fprintf(out, "%slmap[%d].size() = %d\n", A, i, static_cast<int>(lmap[i].size()));
    for (uint64_t v : lmap[i]) {
      if (split)
        fprintf(out, "%s%lld/%d\n", B, static_cast<long long>(v >> 16), static_cast<int>(v & 0xffff));
      else
        fprintf(out, "%s%lld\n", B, static_cast<long long>(v));
    }
  }
}

// Returns 1 when the indexes match and 0 when they differ. Offsets may differ by one constant
// shift, as between files whose headers compress to different sizes. Stops at the first difference
// unless printAll is set; a null out suppresses the report.
int compareBamIndex(const BamIndex& a, const BamIndex& b, FILE* out) {
  static std::once_flag once;
  static bool printAll = false;
  env_once("bam_index_cmp_print_all", once, printAll);
  using UL = unsigned long;
  if (a.n_ref != b.n_ref) {
    if (out) {
      fprintf(out, "< contigs size %d\n", a.n_ref);
      fprintf(out, "> contigs size %d\n", b.n_ref);
    }
    return 0;
  }
  bool differ = false;
  bool haveDelta = false;
  uint64_t delta = 0;
  for (int32_t i = 0; i < std::min(a.tables(), b.tables()); ++i) {
    const BamBinMap& ma = a.imap[i];
    const BamBinMap& mb = b.imap[i];
    if (ma.size() != mb.size()) {
      differ = true;
      if (out) {
        fprintf(out, "< imap[%d] size %lu\n", i, static_cast<UL>(ma.size()));
        fprintf(out, "> imap[%d] size %lu\n", i, static_cast<UL>(mb.size()));
      }
      if (!printAll) return 0;
    }
    for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end() && ib != mb.end(); ++ia, ++ib) {
      if (ia->first != ib->first) {
        differ = true;
        if (out) {
          fprintf(out, "< imap[%d] key %d\n", i, static_cast<int>(ia->first));
          fprintf(out, "> imap[%d] key %d\n", i, static_cast<int>(ib->first));
        }
        if (!printAll) return 0;
        continue;
      }
      // This entry mixes offsets with record counts, so a constant shift cannot hold for it; its
      // contents are not compared.
      if (ia->first == BAM_MAX_BIN) continue;
      const auto& ca = ia->second;
      const auto& cb = ib->second;
      int key = static_cast<int>(ia->first);
      if (ca.size() != cb.size()) {
        differ = true;
        if (out) {
          fprintf(out, "< imap[%d][%d] size %lu\n", i, key, static_cast<UL>(ca.size()));
          fprintf(out, "> imap[%d][%d] size %lu\n", i, key, static_cast<UL>(cb.size()));
        }
        if (!printAll) return 0;
      }
      for (size_t j = 0; j < ca.size() && j < cb.size(); ++j) {
        // The first chunk pair sets the shift for all references: 500 against 300 gives 200, and
        // each later start and end must then differ by 200. Unsigned wraparound makes it work when
        // b has the larger offsets.
        if (!haveDelta) {
          delta = ca[j].beg - cb[j].beg;
          haveDelta = true;
        }
        if (ca[j].beg - cb[j].beg != delta || ca[j].end - cb[j].end != delta) {
          differ = true;
          if (out) {
            fprintf(out, "< imap[%d][%d][%zu] %lu %lu\n", i, key, j, static_cast<UL>(ca[j].beg), static_cast<UL>(ca[j].end));
            fprintf(out, "> imap[%d][%d][%zu] %lu %lu\n", i, key, j, static_cast<UL>(cb[j].beg), static_cast<UL>(cb[j].end));
          }
          if (!printAll) return 0;
        }
      }
    }
    const BamLinearIndex& la = a.lmap[i];
    const BamLinearIndex& lb = b.lmap[i];
    if (la.size() != lb.size()) {
      differ = true;
      if (out) {
        fprintf(out, "< lmap[%d] size %lu\n", i, static_cast<UL>(la.size()));
        fprintf(out, "> lmap[%d] size %lu\n", i, static_cast<UL>(lb.size()));
      }
      if (!printAll) return 0;
    }
    for (size_t k = 0; k < la.size() && k < lb.size(); ++k) {
      // Zero means an empty window in both, to which the shift does not apply.
      if (la[k] == 0 && lb[k] == 0) continue;
      if (la[k] - lb[k] != delta) {
        differ = true;
        if (out) {
          fprintf(out, "< lmap[%d][%zu] %lu\n", i, k, static_cast<UL>(la[k]));
          fprintf(out, "> lmap[%d][%zu] %lu\n", i, k, static_cast<UL>(lb[k]));
        }
        if (!printAll) return 0;
      }
    }
  }
  // differ can be true here only with printAll, since otherwise the first difference has already
  // returned.
  if (a.n_no_coor == b.n_no_coor) return differ ? 0 : 1;
  if (out) {
    fprintf(out, "< no_coor %lu\n", static_cast<UL>(a.n_no_coor));
    fprintf(out, "> no_coor %lu\n", static_cast<UL>(b.n_no_coor));
  }
  return 0;
}

// Name of the first reference longer than BAM_INDEX_MAX_POS - 1, or null when all fit or there is
// no header. The name still belongs to the header.
const char* contigPastBai(const bam_header_t* header) {
  if (!header) return nullptr;
  for (int i = 0; i < header->n_targets; ++i)
    if (header->target_len[i] > BAM_INDEX_MAX_POS - 1) return header->target_name[i];
  return nullptr;
}

bool baiHoldsOutput(const bam_header_t* header, const std::string& output) {
  const char* name = contigPastBai(header);
  if (!name) return true;
  fprintf(stderr, "Warning: reference %s is too long for a BAI index; no index written for %s\n", name, output.c_str());
  return false;
}

// Goes through all references so that each one too long is reported, not just the first. A missing
// or empty header passes with 1.
int checkBamIndexContigs(const bam_header_t* header) {
  if (!header || header->n_targets <= 0) return 1;
  int ok = 1;
  for (int i = 0; i < header->n_targets; ++i) {
    if (header->target_len[i] > BAM_INDEX_MAX_POS - 1) {
      fprintf(stderr, "Contig %s length %u is out of range for bam index\n", header->target_name[i], header->target_len[i]);
      ok = 0;
    }
  }
  return ok;
}
