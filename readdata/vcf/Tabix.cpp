// Tabix: TBI/CSI choice, depth raise for long contigs, saving and loading
// index files, on-demand reloading of a contig's bins.
#include "readdata/vcf/Tabix.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/http/url.h"
#include "base/exception.h"
#include "readdata/bgzfhandle.h"
#include "readdata/vcf/indexio.h"

// The first caller fills the shared header under call_once. The constructor copies it, so a later
// raise to CSI in setContigs changes one object and not the process default. The TBI branch sets
// just the magic, because the member defaults are already 14 and 5.
const Tabix::Header& Tabix::defaultHeader() {
  static Header h;
  static std::once_flag once;
  std::call_once(once, [] {
    const IndexTypeSetting& s = indexTypeSetting();
    if (s.csi) {
      h.magic = kMagicCSI;
      h.min_shift = s.minShift;
      h.depth = s.depth;
    } else {
      h.magic = kMagicTBI;
    }
  });
  return h;
}

// With noOptimize the distance is 0, and since a bin's span is not below 0, optimize folds no bin
// into its parent; it still drops empty bins and fills loffset. Otherwise bins spanning less than
// 0x10000 are folded, counted in compressed bytes when the offsets are virtual.
Tabix::Tabix(const Param& param)
    : GenomeIndex(param), header(defaultHeader()), mergeDistance(param.noOptimize ? 0 : 0x10000) {}

// Owns reloadHandle, which stays null unless load ended in on-demand mode.
Tabix::~Tabix() { delete reloadHandle; }

GenomeIndex* Tabix::newEmpty() const {
  Tabix* t = new Tabix(Param());
  t->header = header;  // levels first, so the contig list raises nothing
  t->setContigs(contigList);
  // Copied a second time because setContigs, seeing an empty contigMap, may rewrite magic and
  // depth; the new object must end with exactly the source's header.
  t->header = header;
  t->mergeDistance = mergeDistance;
  return t;
}

// The levels are read from the header at this moment, so the header has to be final before the
// first contig index is made: a bin number means another range under another depth.
GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) {
  return new Index(name, header.min_shift, header.depth);
}

// Deepens the levels only while no contig index exists, because existing bins are numbered by the
// old depth. The longest contig decides; a length of 0xFFFFFFFF takes no part. Levels 14/5 reach
// 2^29 positions, so a contig of 600000000 needs 30 bits and raises the index to CSI with depth 6.
void Tabix::setContigs(const std::vector<Contig>& list) {
  if (contigMap.empty()) {
    const Contig* longest = nullptr;
    for (const Contig& c : list)
      if (c.length != 0xFFFFFFFFu && (!longest || c.length > longest->length)) longest = &c;
    if (longest) {
      int need = header.min_shift;
      while ((uint64_t{1} << need) < longest->length) ++need;
      if (need > 31) throw RuntimeError(err_msg("Contig %s too long\n", longest->name));
      if (need > header.min_shift + 3 * header.depth) {
        header.magic = kMagicCSI;
        // One level adds three bits, and the + 2 rounds up: (30 - 14 + 2) / 3 = 6, where plain
        // division would give 5 and leave the contig's tail out of range.
        header.depth = (need - header.min_shift + 2) / 3;
      }
    }
  }
  GenomeIndex::setContigs(list);
}

// ---------------------------------------------------------------------------
// Saving

// Columns of the known presets.
static bool apply_preset(Tabix::Header& h, const std::string& preset) {
  struct Row {
    const char* name;
    int32_t format, seq, beg, end, meta;
  };
  static const Row rows[] = {
      {"sam", 1, 3, 4, 4, '@'}, {"vcf", 2, 1, 2, 2, '#'}, {"bed", 0x10000, 1, 2, 3, '#'}, {"gff", 0, 1, 4, 5, '#'}};
  // The name is matched without regard to case. An unknown preset returns false and leaves the
  // columns as they were; save ignores that result and writes the header's present values.
  for (const Row& r : rows)
    if (strcasecmp(preset.c_str(), r.name) == 0) {
      h.format = r.format;
      h.col_seq = r.seq;
      h.col_beg = r.beg;
      h.col_end = r.end;
      h.meta = r.meta;
      return true;
    }
  return false;
}

// Writes the index into a file beside the final one and renames it into
// place once the handle closed cleanly.
static bool write_index_file(const std::string& path, const std::string& head, const std::string& body,
                             const std::string& tail) {
  // The temporary name lies in the same directory, so the rename stays within one file system and
  // an index of the same kind remains readable until the new one is complete.
  const std::string tmp = path + ".tmp";
  IOHandle* raw = IOHandle::open(tmp.c_str(), "w");
  if (!raw) {
    fprintf(stderr, "Failed to create tabix file %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  BGZFHandle out(raw, -1);
  const char* what = nullptr;
  if (!write_all(&out, head))
    what = "Failed to save header to tabix file %s: %s\n";
  else if (!write_all(&out, body))
    what = "Failed to save indices to tabix file %s: %s\n";
  else if (!write_all(&out, tail))
    what = "Failed to save trailer to tabix file %s: %s\n";
  // Each message takes the same two arguments, path and error text, which is what lets one fprintf
  // serve the three cases.
  if (what) {
    fprintf(stderr, what, path.c_str(), out.error_text());
    out.close();
    unlink(tmp.c_str());
    return false;
  }
  // Closing writes out what the handle still buffers, so a full disk may show up only here. The
  // rename has to wait for this result, or a cut-off index could take the final name.
  if (out.close() < 0) {
    fprintf(stderr, "Failed to write to file %s: %s\n", path.c_str(), out.error_text());
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "Failed to write to file %s: %s\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool Tabix::save(const char* dataPath) {
  std::string outPath;
  // The file of the other kind is removed: load tries ".tbi" first, so an old one left beside a
  // new ".csi" would be read in its place.
  for (const auto& [suffix, magic] : {std::pair{".tbi", kMagicTBI}, std::pair{".csi", kMagicCSI}}) {
    std::string p = std::string(dataPath) + suffix;
    if (header.magic == magic)
      outPath = p;
    else
      unlink(p.c_str());
  }
  if (outPath.empty()) outPath = std::string(dataPath) + ".tbi";

  // Preset and offset kind from the data file name.
  std::string base = dataPath;
  if (size_t slash = base.rfind('/'); slash != std::string::npos) base.erase(0, slash + 1);
  bool compressed = false;
  // For "dir/calls.bed.gz" the base becomes "calls.bed" and compressed is set; the rest then
  // yields the preset "bed". The comparison with "gz" is case-sensitive.
  if (size_t dot = base.rfind('.'); dot != std::string::npos && base.compare(dot + 1, std::string::npos, "gz") == 0) {
    base.erase(dot);
    compressed = true;
  }
  std::string p = preset;
  // An explicitly set preset wins over the file name. A name without a dot, or one ending in a
  // dot, counts as "vcf".
  if (p.empty()) {
    size_t dot = base.rfind('.');
    p = dot == std::string::npos ? "vcf" : base.substr(dot + 1);
    if (p.empty()) p = "vcf";
  }
  apply_preset(header, p);

  // Contigs with a contig index, in list order, each once.
  std::vector<Index*> kept;
  std::string names;
  // The names block and the bodies are matched by position alone, so both are written from this
  // one order. Two list entries that map to the same contig index yield one entry.
  for (const Contig& c : contigList) {
    auto it = contigMap.find(c.name);
    if (it == contigMap.end() || !it->second) continue;
    Index* ci = static_cast<Index*>(it->second);
    if (std::find(kept.begin(), kept.end(), ci) != kept.end()) continue;
    kept.push_back(ci);
    put_cstring(names, ci->name);
  }
  header.n_ref = static_cast<int32_t>(kept.size());
  header.l_nm = static_cast<int32_t>(names.size());
  // Has to run before anything is serialised: it folds bins, changing their number, and sets the
  // loffset values that CSI stores. Flag 1 tells it that the offsets are virtual ones, with the
  // compressed position above the low 16 bits.
  for (auto& entry : contigMap)
    if (entry.second) static_cast<Index*>(entry.second)->optimize(mergeDistance, compressed ? 1 : 0);

  const bool csi = header.magic == kMagicCSI;
  std::string head, body, tail;
  if (csi) {
    head.append("CSI\1", 4);
    put_le<int32_t>(head, header.min_shift);
    put_le<int32_t>(head, header.depth);
    // Length of the auxiliary block: seven 32-bit fields (28 bytes) and the names. With "chr1" and
    // "chr2", each ended by a NUL, l_nm is 10 and the block 38 bytes long.
    put_le<int32_t>(head, header.l_nm + 28);
  } else {
    head.append("TBI\1", 4);
    put_le<int32_t>(head, header.n_ref);
  }
  for (int32_t v : {header.format, header.col_seq, header.col_beg, header.col_end, header.meta, header.skip,
                    header.l_nm})
    put_le<int32_t>(head, v);
  head.append(names);
  // TBI has the contig count right after the magic, CSI only after the auxiliary block.
  if (csi) put_le<int32_t>(head, header.n_ref);

  for (const Index* ci : kept) {
    // After the bins, the pseudo-bin of htslib's indexes: the contig's first
    // and last offsets and its record counts (read by "bcftools index -s").
    uint64_t first = UINT64_MAX, last = 0;
    // The map is ordered by bin number and not by file offset, so the extremes must be searched
    // over the chunks of the whole contig.
    for (const auto& [bin, b] : ci->bins)
      for (const Chunk& c : b.chunks) {
        first = std::min(first, static_cast<uint64_t>(c.first));
        last = std::max(last, static_cast<uint64_t>(c.second));
      }
    // Without chunks or records there is no pseudo-bin, and the bin count written next must agree,
    // since a reader relies on it to find the next contig.
    const bool meta = first != UINT64_MAX && ci->count > 0;
    put_le<int32_t>(body, static_cast<int32_t>(ci->bins.size() + (meta ? 1 : 0)));
    for (const auto& [bin, b] : ci->bins) {
      put_le<uint32_t>(body, bin);
      if (csi) put_le<uint64_t>(body, static_cast<uint64_t>(b.loffset));
      put_le<int32_t>(body, static_cast<int32_t>(b.chunks.size()));
      for (const Chunk& c : b.chunks) {
        put_le<uint64_t>(body, static_cast<uint64_t>(c.first));
        put_le<uint64_t>(body, static_cast<uint64_t>(c.second));
      }
    }
    if (meta) {
      put_le<uint32_t>(body, ci->pseudoBin());
      if (csi) put_le<uint64_t>(body, 0);
      // Laid out as two ordinary chunks, so that readers can step over it: the first holds the
      // offset range, the second the record count and a zero.
      put_le<int32_t>(body, 2);
      put_le<uint64_t>(body, first);
      put_le<uint64_t>(body, last);
      put_le<uint64_t>(body, static_cast<uint64_t>(ci->count));
      put_le<uint64_t>(body, 0);
    }
    if (!csi) {
      // The file counts windows from 0, while intvs starts at firstWindow, so the leading windows
      // repeat the first value. With firstWindow 3 and intvs {a, b}, n is 5 and the output is a a
      // a a b.
      const int32_t n = ci->intvs.empty() ? 0 : ci->firstWindow + static_cast<int32_t>(ci->intvs.size());
      put_le<int32_t>(body, n);
      for (int32_t w = 0; w < n; ++w)
        put_le<uint64_t>(body, static_cast<uint64_t>(ci->intvs[static_cast<size_t>(std::max(w - ci->firstWindow, 0))]));
    }
  }
  put_le<uint64_t>(tail, n_no_coor);
  return write_index_file(outPath, head, body, tail);
}

// ---------------------------------------------------------------------------
// Loading

std::string loadBins(IOHandle* in, Tabix::Index* ci, int32_t magic) {
  IndexReader rd(in);
  int32_t nBin;
  if (!rd.number(&nBin)) return rd.fault();
  if (nBin < 0) return "negative bin count for contig " + ci->name;
  // For depth 5 the pseudo-bin is 37450, so a count above 37451 can't come from distinct bin
  // numbers in range and is refused before the loop.
  const uint32_t pseudo = ci->pseudoBin();
  if (static_cast<uint32_t>(nBin) > pseudo + 1) return "bin count out of range for contig " + ci->name;
  const bool csi = magic == Tabix::kMagicCSI;
  // Bins come in any order (htslib writes them in hash order): gather them,
  // then build the map from the sorted list.
  std::vector<std::pair<uint32_t, Tabix::Index::Bin>> got;
  for (int32_t i = 0; i < nBin; ++i) {
    // bin, (CSI: loffset,) n_chunk in one read
    unsigned char h[16];
    // TBI has bin and n_chunk (8 bytes); CSI puts the 8-byte loffset between them, which moves
    // n_chunk to byte 12.
    if (!rd.bytes(h, csi ? 16 : 8)) return rd.fault();
    const uint32_t bin = load_le<uint32_t>(h);
    const uint64_t loffset = csi ? load_le<uint64_t>(h + 4) : 0;
    const int32_t nChunk = static_cast<int32_t>(load_le<uint32_t>(h + (csi ? 12 : 4)));
    if (nChunk < 0) return "negative chunk count for contig " + ci->name;
    GenomeIndex::ChunkList chunks;
    // The reservation is capped because the count is unverified file data; a huge false value
    // should fail on reading and not on allocation.
    chunks.reserve(static_cast<size_t>(std::min(nChunk, 4096)));
    // Two values form one chunk. Nothing is carried over between callbacks, so a pair has to
    // arrive whole in one batch.
    if (!rd.offsets(static_cast<uint64_t>(nChunk) * 2, [&](const uint64_t* v, size_t n) {
          for (size_t k = 0; k + 1 < n; k += 2) chunks.emplace_back(static_cast<off_t>(v[k]), static_cast<off_t>(v[k + 1]));
        }))
      return rd.fault();
    // Skipped only after its chunks were read, which keeps the stream in step. The pseudo-bin's
    // second chunk holds record counts, which would spoil begin and end if taken for offsets.
    if (bin >= pseudo) continue;
    if (!chunks.empty()) {
      ci->begin = std::min(ci->begin, chunks.front().first);
      ci->end = std::max(ci->end, chunks.back().second);
    }
    // Adds chunks and not records, so after loading count is just a measure of size; it is
    // non-zero whenever a kept bin has a chunk.
    ci->count += nChunk;
    got.emplace_back(bin, Tabix::Index::Bin{static_cast<off_t>(loffset), std::move(chunks), false});
  }
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // After sorting, equal numbers are neighbours, so one look back finds a repeat. The lookup in
  // the map catches bins that were there before the call.
  for (size_t i = 0; i < got.size(); ++i) {
    if ((i > 0 && got[i].first == got[i - 1].first) || ci->bins.count(got[i].first))
      return "bin " + std::to_string(got[i].first) + " listed twice for contig " + ci->name;
    ci->bins.emplace_hint(ci->bins.end(), got[i].first, std::move(got[i].second));
  }
  // No current bin: a record added later opens a new chunk and does not stretch a loaded one.
  ci->lastBin = ci->bins.end();
  if (magic == Tabix::kMagicTBI) {
    int32_t nIntv;
    if (!rd.number(&nIntv)) return rd.fault();
    if (nIntv < 0) return "negative window count for contig " + ci->name;
    // The levels have 2^(topShift - min_shift) windows, which is 32768 for 14/5.
    if (static_cast<int64_t>(nIntv) > (int64_t{1} << (ci->topShift - ci->min_shift)))
      return "window count out of range for contig " + ci->name;
    ci->intvs.clear();
    int32_t first = 0, w = 0;
    if (!rd.offsets(static_cast<uint64_t>(nIntv), [&](const uint64_t* v, size_t n) {
          for (size_t k = 0; k < n; ++k, ++w) {
            // Leading copies of the first value collapse into one entry.
            if (w > 0 && ci->intvs.size() == 1 && static_cast<off_t>(v[k]) == ci->intvs[0]) {
              first = w;
              continue;
            }
            ci->intvs.push_back(static_cast<off_t>(v[k]));
          }
        }))
      return rd.fault();
    ci->firstWindow = first;
  }
  return "";
}

// Splits the block at its NUL bytes and makes one empty contig index per name, in file order,
// which is the order the bins follow in. The header must already be assigned, as its counts and
// levels are used here.
std::string Tabix::loadIndices(const std::string& names, std::vector<Index*>& order) {
  size_t used = 0;
  int32_t taken = 0;
  const size_t l_nm = static_cast<size_t>(header.l_nm);
  while (taken < header.n_ref && used < l_nm) {
    const void* nul = memchr(names.data() + used, '\0', l_nm - used);
    if (!nul) return "unterminated contig name";
    std::string name(names.data() + used, static_cast<const char*>(nul) - names.data() - used);
    used += name.size() + 1;
    if (hasContigIndex(name)) return "contig " + name + " listed twice";
    Index* ci = static_cast<Index*>(newContigIndex(name.c_str()));
    // Start values for the min and max that loadBins applies to the chunk offsets.
    ci->begin = INT64_MAX;
    ci->end = 0;
    addContigIndex(ci);
    order.push_back(ci);
    ++taken;
  }
  // Both limits must be reached together: leftover bytes or too few names would pair names with
  // the wrong bins.
  if (used != l_nm || taken != header.n_ref) return "the name block does not match the contig count";
  return "";
}

bool Tabix::load(const char* dataPath) {
  std::string path = sidecar_name(dataPath, ".tbi");
  int32_t expected = kMagicTBI;
  IOHandle* raw = IOHandle::open(path.c_str(), "r");
  // Falls back to CSI only when the TBI file does not exist; another error, such as missing
  // permission, is reported for the TBI path.
  if (!raw && errno == ENOENT) {
    path = sidecar_name(dataPath, ".csi");
    expected = kMagicCSI;
    raw = IOHandle::open(path.c_str(), "r");
  }
  if (!raw) {
    fprintf(stderr, "Failed to open tabix file %s: %s\n", shown_url(path).c_str(), strerror(errno));
    return false;
  }
  const off_t rawSize = raw->size();
  BGZFHandle in(raw, -1);
  IndexReader rd(&in);

  auto headerFault = [&](const std::string& why) {
    fprintf(stderr, "Failed to load header from tabix file %s: %s\n", shown_url(path).c_str(), why.c_str());
    return false;
  };
  Header h;
  std::string names;
  if (!rd.number(&h.magic)) return headerFault(rd.fault());
  if (h.magic == kMagicTBI) {
    h.min_shift = 14;
    h.depth = 5;
    for (int32_t* f : {&h.n_ref, &h.format, &h.col_seq, &h.col_beg, &h.col_end, &h.meta, &h.skip, &h.l_nm})
      if (!rd.number(f)) return headerFault(rd.fault());
    if (h.n_ref < 0) return headerFault("negative contig count");
    if (h.l_nm < 0) return headerFault("negative name block length");
    if (!rd.text(names, static_cast<uint64_t>(h.l_nm))) return headerFault(rd.fault());
  } else if (h.magic == kMagicCSI) {
    int32_t l_aux;
    if (!rd.number(&h.min_shift) || !rd.number(&h.depth) || !rd.number(&l_aux)) return headerFault(rd.fault());
    // These limits keep the shifts defined: topShift is at most 31 + 27 = 58, within 64 bits, and
    // levelStart(10) shifts a 32-bit one by 30.
    if (h.min_shift < 0 || h.min_shift > 31 || h.depth < 1 || h.depth > 9) return headerFault("bad min_shift or depth");
    if (l_aux < 28) return headerFault("auxiliary block shorter than 28 bytes");
    for (int32_t* f : {&h.format, &h.col_seq, &h.col_beg, &h.col_end, &h.meta, &h.skip, &h.l_nm})
      if (!rd.number(f)) return headerFault(rd.fault());
    if (h.l_nm < 0) return headerFault("negative name block length");
    if (l_aux - 28 < h.l_nm) return headerFault("name block longer than the auxiliary block");
    // Reads the whole rest of the auxiliary block, even past l_nm, because n_ref comes directly
    // after it; loadIndices looks at the first l_nm bytes only.
    if (!rd.text(names, static_cast<uint64_t>(l_aux - 28))) return headerFault(rd.fault());
    if (!rd.number(&h.n_ref)) return headerFault(rd.fault());
    if (h.n_ref < 0) return headerFault("negative contig count");
  } else {
    return headerFault(in.error() ? in.error_text() : "not a TBI or CSI index");
  }
  // The content must match the suffix: a CSI index stored as ".tbi" is refused.
  if (h.magic != expected) {
    fprintf(stderr, "File %s is not a tabix file\n", shown_url(path).c_str());
    return false;
  }
  // Must precede loadIndices and newContigIndex, which take counts and levels from the member.
  header = h;
  // An index file of at most 16384 bytes is kept in memory; an unknown (negative) size leaves the
  // mode as it is.
  if (rawSize >= 0 && rawSize <= 16384) onDemand = false;

  auto indicesFault = [&](const std::string& why) {
    fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", shown_url(path).c_str(), why.c_str());
    return false;
  };
  std::vector<Index*> order;
  if (std::string why = loadIndices(names, order); !why.empty()) return indicesFault(why);
  recordCount = 0;
  for (Index* ci : order) {
    // Remembers where this contig's bins start, so that getContigIndex can seek straight to them.
    // The bins are parsed here in on-demand mode too: that finds the next contig's start, sets
    // begin and end, and reports a damaged file at load time.
    ci->fileOffset = in.seek(0, SEEK_CUR);
    if (std::string why = loadBins(&in, ci, header.magic); !why.empty()) return indicesFault(why);
    recordCount += static_cast<uint32_t>(ci->count);
  }
  uint64_t noCoor = 0;
  // The trailer is optional. A clean end of file leaves n_no_coor unchanged, and just a read error
  // fails the load.
  if (rd.number(&noCoor)) {
    n_no_coor = noCoor;
  } else if (in.error()) {
    fprintf(stderr, "Failed to load trailer from tabix file %s: %s\n", shown_url(path).c_str(), in.error_text());
    return false;
  }
  if (onDemand) {
    // Keep a handle for reloading; without one the bins stay in memory.
    reloadHandle = in.open_same_kind(path.c_str(), "r");
    if (!reloadHandle) onDemand = false;
  }
  if (onDemand) {
    indexPath = path;
    // Swapping with empty containers gives the memory back, which clear() on a vector would not.
    // The value -1 in firstWindow marks the bins as absent; fileOffset, begin, end and count stay.
    for (Index* ci : order) {
      Index::BinMap().swap(ci->bins);
      ci->lastBin = ci->bins.end();
      std::vector<off_t>().swap(ci->intvs);
      ci->firstWindow = -1;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// On-demand use

GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name) {
  ContigIndex* base = GenomeIndex::getContigIndex(name);
  if (!onDemand || !base) return base;
  Index* ci = static_cast<Index*>(base);
  // Held through the whole reload: the handle has one file position, and a second caller for the
  // same contig must not see half-filled bins.
  std::lock_guard<std::mutex> lock(refMutex);
  if (ci->refcnt++ > 0) return ci;
  if (ci->firstWindow < 0) {
    // loadBins adds to count, so without the reset the load-time value would be counted twice.
    ci->count = 0;
    ci->firstWindow = 0;
    std::string why;
    if (reloadHandle->seek(ci->fileOffset, SEEK_SET) < 0)
      why = reloadHandle->error_text();
    else
      why = loadBins(reloadHandle, ci, header.magic);
    // Takes back the reference and restores the absent state, so the next lookup tries again and
    // does not work with partial bins.
    if (!why.empty()) {
      ci->refcnt--;
      ci->bins.clear();
      ci->intvs.clear();
      ci->firstWindow = -1;
      throw RuntimeError(err_msg("Failed to reload index for %s from file %s, %s\n", ci->name.c_str(),
                                 indexPath.c_str(), why.c_str()));
    }
    // Limited to TBI because optimize derives loffset from intvs, which a CSI load leaves empty; a
    // parent bin created by folding would then have loffset 0.
    if (coarse && header.magic == kMagicTBI) ci->optimize(0x40000, 3);
  }
  return ci;
}

// Pairs with one successful getContigIndex. The last release frees the bins, so pointers into them
// end here, while chunk lists filled by query are copies and stay valid. A surplus release sets
// the counter back to 0.
void Tabix::releaseContigIndex(GenomeIndex::ContigIndex* base) {
  if (!onDemand || !base) return;
  Index* ci = static_cast<Index*>(base);
  std::lock_guard<std::mutex> lock(refMutex);
  if (--ci->refcnt <= 0) {
    ci->refcnt = 0;
    Index::BinMap().swap(ci->bins);
    ci->lastBin = ci->bins.end();
    std::vector<off_t>().swap(ci->intvs);
    ci->firstWindow = -1;
  }
}
