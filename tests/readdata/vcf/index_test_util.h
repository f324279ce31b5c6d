// Fixtures of the index tests: generated VCF text with long deletions and
// gVCF blocks, record spans as tabix computes them, indexing a file while it
// is written, and reading the records a query's chunks hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/bgzfhandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/GenomeIndex.h"

namespace idxtest {

// The message of what f throws; empty when it returns.
template <typename F>
std::string thrown(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

struct Rec {
  std::string chrom;
  uint32_t s = 0, e = 0;  // 0-based, half-open
  std::string line;       // without the newline
};

// Span of a VCF data line the way tabix takes it: POS - 1 up to POS - 1 +
// len(REF), or up to INFO END when END lies after POS - 1. Views into line.
struct Span {
  std::string_view chrom;
  uint32_t s = 0, e = 0;  // 0-based, half-open
};
inline Span line_span(const std::string& line) {
  Span r;
  size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
  size_t t4 = line.find('\t', t3 + 1), t5 = line.find('\t', t4 + 1), t6 = line.find('\t', t5 + 1);
  size_t t7 = line.find('\t', t6 + 1), t8 = line.find('\t', t7 + 1);
  r.chrom = std::string_view(line).substr(0, t1);
  const long pos = strtol(line.c_str() + t1 + 1, nullptr, 10);
  r.s = pos > 0 ? static_cast<uint32_t>(pos - 1) : 0;  // POS 0 counts from 0
  r.e = r.s + static_cast<uint32_t>(t4 - t3 - 1);
  if (r.e <= r.s) r.e = r.s + 1;
  // INFO ends at a tab or at the line's end; the number after END= stops
  // there either way.
  const std::string_view info =
      std::string_view(line).substr(t7 + 1, t8 == std::string::npos ? std::string::npos : t8 - t7 - 1);
  size_t p = info.rfind("END=", 0) == 0 ? 4 : info.find(";END=");
  if (p != std::string::npos) {
    if (p != 4) p += 5;
    long long end = strtoll(line.c_str() + t7 + 1 + p, nullptr, 10);
    if (end > r.s) r.e = static_cast<uint32_t>(end);
  }
  return r;
}

inline Rec parse_line(const std::string& line) {
  const Span sp = line_span(line);
  Rec r;
  r.line = line;
  r.chrom = std::string(sp.chrom);
  r.s = sp.s;
  r.e = sp.e;
  return r;
}

struct ContigSpec {
  std::string name;
  uint32_t length;
};

// A sorted VCF with SNPs, long deletions (up to 6 kb), gVCF blocks (END, up
// to 30 kb), repeated positions and a few END values before POS.
inline std::string make_vcf(const std::vector<ContigSpec>& contigs, int perContig, unsigned seed,
                            bool contigLengths = true) {
  std::mt19937 rng(seed);
  std::string out = "##fileformat=VCFv4.2\n";
  for (const auto& c : contigs)
    out += contigLengths ? "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n"
                         : "##contig=<ID=" + c.name + ">\n";
  out += "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n";
  out += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  const char* bases = "ACGT";
  for (const auto& c : contigs) {
    std::vector<uint32_t> pos(static_cast<size_t>(perContig));
    for (auto& p : pos) p = 1 + rng() % (c.length - 10);
    std::sort(pos.begin(), pos.end());
    for (uint32_t p : pos) {
      int kind = static_cast<int>(rng() % 20);
      const unsigned b = rng() % 4;
      std::string ref(1, bases[b]), alt(1, bases[(b + 1 + rng() % 3) % 4]), info = "DP=" + std::to_string(rng() % 90);
      if (kind == 0) {  // long deletion
        ref += std::string(1 + rng() % 6000, 'A');
      } else if (kind < 3) {  // reference block
        alt = "<NON_REF>";
        info = "END=" + std::to_string(std::min<uint64_t>(c.length, p + rng() % 30000));
      } else if (kind == 3) {  // END before POS: ignored
        info = "END=" + std::to_string(p > 5 ? p - 5 : 1);
      }
      out += c.name + "\t" + std::to_string(p) + "\t.\t" + ref + "\t" + alt + "\t50\tPASS\t" + info + "\n";
    }
  }
  return out;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t a = 0;
  while (a < text.size()) {
    size_t b = text.find('\n', a);
    if (b == std::string::npos) b = text.size();
    lines.push_back(text.substr(a, b - a));
    a = b + 1;
  }
  return lines;
}

inline off_t tell(IOHandle* h) { return h->seek(0, SEEK_CUR); }

// Writes text to path (BGZF when the name ends in ".gz") and fills idx
// record by record: the header lines, then per contig one contig index.
inline void write_indexed(const std::string& path, const std::string& text, GenomeIndex* idx) {
  std::unique_ptr<IOHandle> out(IOHandle::open_maybe_bgzf(path.c_str(), "w"));
  if (!out) throw std::runtime_error("cannot create " + path);
  std::unique_ptr<GenomeIndex::ContigIndex> ci;
  for (const std::string& line : split_lines(text)) {
    if (line[0] != '#') {
      Rec r = parse_line(line);
      if (!ci || ci->name != r.chrom) {
        if (ci) {
          ci->done();
          idx->addContigIndex(ci.release());
        }
        ci.reset(idx->newContigIndex(r.chrom.c_str()));
        ci->setStart(tell(out.get()));
      }
      out->write(line.data(), line.size());
      out->write("\n", 1);
      ci->add(r.s, r.e, tell(out.get()));
    } else {
      out->write(line.data(), line.size());
      out->write("\n", 1);
    }
  }
  if (ci) {
    ci->done();
    idx->addContigIndex(ci.release());
  }
  out->close();
}

// Writes text to out the way a writer joins worker pieces: the header
// lines, then pieces of 1..maxPiece records of one contig, each written to
// its own file (in pieceDir) with its own index from makeIndex, appended by
// copy_from and its contig index merged through the BlockMap into idx.
template <typename MakeIndex>
void write_merged(const std::string& out, const std::string& text, GenomeIndex* idx, MakeIndex makeIndex,
                  unsigned seed, size_t maxPiece, const std::string& pieceDir) {
  std::vector<std::string> lines = split_lines(text);
  std::unique_ptr<IOHandle> o(IOHandle::open_maybe_bgzf(out.c_str(), "w"));
  if (!o) throw std::runtime_error("cannot create " + out);
  size_t i = 0;
  for (; i < lines.size() && lines[i][0] == '#'; ++i) o->write((lines[i] + "\n").data(), lines[i].size() + 1);
  std::mt19937 rng(seed);
  std::unique_ptr<GenomeIndex::ContigIndex> ci;
  const bool gz = out.size() > 3 && out.compare(out.size() - 3, 3, ".gz") == 0;
  for (int n = 0; i < lines.size(); ++n) {
    std::string contig = parse_line(lines[i]).chrom;
    std::string piece = "##piece\n";
    size_t j = i, take = 1 + rng() % maxPiece;
    while (j < lines.size() && j - i < take && parse_line(lines[j]).chrom == contig) piece += lines[j++] + "\n";
    std::string piecePath = pieceDir + "/piece" + std::to_string(n) + (gz ? ".vcf.gz" : ".vcf");
    std::unique_ptr<GenomeIndex> pieceIdx(makeIndex());
    write_indexed(piecePath, piece, pieceIdx.get());
    GenomeIndex::ContigIndex* pci = pieceIdx->getContigIndex(contig.c_str());
    if (!ci || ci->name != contig) {
      if (ci) {
        ci->done();
        idx->addContigIndex(ci.release());
      }
      ci.reset(idx->newContigIndex(contig.c_str()));
      ci->setStart(tell(o.get()));
    }
    std::unique_ptr<IOHandle> src(IOHandle::open_maybe_bgzf(piecePath.c_str(), "r"));
    BlockMap blocks;
    if (o->copy_from(src.get(), pci->begin, pci->end, &blocks) != 0) throw std::runtime_error("copy failed");
    ci->add(*pci, blocks);
    i = j;
  }
  if (ci) {
    ci->done();
    idx->addContigIndex(ci.release());
  }
  if (o->close() != 0) throw std::runtime_error("close failed");
}

// The record lines of chunks that overlap [beg, end) of contig, in file
// order, as a reader would filter them.
inline std::vector<std::string> read_region(IOHandle* in, const GenomeIndex::ChunkList& chunks,
                                            const std::string& contig, uint32_t beg, uint32_t end) {
  std::vector<std::string> out;
  char* buf = nullptr;
  size_t cap = 0;
  for (const auto& [from, to] : chunks) {
    if (in->seek(from, SEEK_SET) < 0) throw std::runtime_error("seek failed");
    while (tell(in) < to) {
      int n = in->getline(&buf, &cap, '\n');
      if (n <= 0) break;
      std::string line(buf, static_cast<size_t>(n));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      const Span r = line_span(line);
      if (r.chrom == contig && r.s < end && r.e > beg) out.push_back(std::move(line));
    }
  }
  free(buf);
  return out;
}

// Lines of [beg, end) through idx; the index is looked up and released.
inline std::vector<std::string> query_lines(GenomeIndex* idx, IOHandle* in, const std::string& contig,
                                            uint32_t beg, uint32_t end) {
  GenomeIndex::ContigIndex* ci = idx->getContigIndex(contig.c_str());
  if (!ci) return {};
  GenomeIndex::ChunkList chunks;
  ci->query(beg, end, chunks);
  idx->releaseContigIndex(ci);
  return read_region(in, chunks, contig, beg, end);
}

// The records of text that overlap [beg, end) of contig: the truth.
inline std::vector<std::string> scan_region(const std::vector<Rec>& recs, const std::string& contig, uint32_t beg,
                                            uint32_t end) {
  std::vector<std::string> out;
  for (const Rec& r : recs)
    if (r.chrom == contig && r.s < end && r.e > beg) out.push_back(r.line);
  return out;
}

inline std::vector<Rec> records_of(const std::string& text) {
  std::vector<Rec> recs;
  for (const std::string& line : split_lines(text))
    if (!line.empty() && line[0] != '#') recs.push_back(parse_line(line));
  return recs;
}

struct Region {
  std::string contig;
  uint32_t beg, end;  // 0-based half-open
  std::string text() const { return contig + ":" + std::to_string(beg + 1) + "-" + std::to_string(end); }
};

// The lines of every region (a scan each), for tests that query the same
// regions in several files.
inline std::vector<std::vector<std::string>> scan_regions(const std::vector<Rec>& recs,
                                                           const std::vector<Region>& regions) {
  std::vector<std::vector<std::string>> out;
  out.reserve(regions.size());
  for (const Region& r : regions) out.push_back(scan_region(recs, r.contig, r.beg, r.end));
  return out;
}

inline std::vector<Region> random_regions(const std::vector<ContigSpec>& contigs, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Region> out;
  for (int i = 0; i < n; ++i) {
    const ContigSpec& c = contigs[rng() % contigs.size()];
    uint32_t len = 1 + rng() % (i % 3 == 0 ? 50000 : 2000);
    uint32_t beg = rng() % c.length;
    out.push_back({c.name, beg, std::min(c.length, beg + len)});
  }
  return out;
}

}  // namespace idxtest
