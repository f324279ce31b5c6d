// Seeded call sets and the piece protocol of the VCF writers, shared by the
// writer tests: records are written once through a single writer and once
// through clones with random piece borders, as worker engines would.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exception.h"
#include "readdata/vcf/gqblock.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/test_util.h"

namespace vcftest {

struct Contig {
  std::string name;
  uint32_t length;
};

// One site of the synthetic genome: a variant record or a reference position.
struct Site {
  bool variant = false;
  uint32_t refLen = 1;
  int gq = 0, dp = 0;
  int pl1 = 0, pl2 = 0;
  std::string ref, alt;
};

// A seeded sample genome: per contig, per position, a site; variants cover
// refLen positions (the positions they cover hold no site of their own).
struct Genome {
  std::vector<Contig> contigs;
  std::vector<std::vector<Site>> sites;  // per contig, per position
  std::vector<std::string> samples;
  std::vector<std::string> bases;  // per contig, the reference

  Genome(unsigned seed, std::vector<Contig> cs, int nsamples = 1, int variantEvery = 40)
      : contigs(std::move(cs)) {
    std::mt19937 rng(seed);
    for (int s = 0; s < nsamples; s++) samples.push_back("S" + std::to_string(s));
    for (const Contig& c : contigs) {
      std::vector<Site> v(c.length);
      std::string ref;
      for (uint32_t p = 0; p < c.length; p++) ref += "ACGT"[rng() % 4];
      int gq = 30, dp = 20;
      for (uint32_t p = 0; p < c.length; p++) {
        Site& s = v[p];
        if (rng() % 50 == 0) gq = static_cast<int>(rng() % 99);
        if (rng() % 5 == 0) dp = 5 + static_cast<int>(rng() % 40);
        s.gq = gq;
        s.dp = dp;
        s.pl1 = gq + static_cast<int>(rng() % 3);
        s.pl2 = 2 * gq + static_cast<int>(rng() % 50);
        if (p > 0 && rng() % static_cast<unsigned>(variantEvery) == 0) {
          s.variant = true;
          s.refLen = 1 + rng() % 4;
          if (p + s.refLen > c.length) s.refLen = c.length - p;
          s.ref = ref.substr(p, s.refLen);
          s.alt = std::string(1, "ACGT"[rng() % 4]);
          for (uint32_t q = 1; q < s.refLen; q++) v[p + q].refLen = 0;  // covered
          p += s.refLen - 1;
        }
      }
      sites.push_back(std::move(v));
      bases.push_back(ref);
    }
  }

  static int band(int gq) { return gq < 20 ? 0 : gq < 60 ? 20 : 60; }

  VCFHeader header(bool gvcf) const {
    VCFHeader h;
    for (const char* f : {"AD", "DP", "GQ", "GT", "PL"}) h.addStandardFormat(f);
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    if (gvcf) {
      h.addInfo("END", "1", "Integer", "\"End of the block\"");
      h.addFormat("MIN_DP", "1", "Integer", "\"Minimum depth\"");
      h.entries["ALT"].push_back({"NON_REF", {"Description=\"Any other allele\""}});
    }
    std::vector<::Contig> list;
    for (const Contig& c : contigs) list.push_back({c.name.c_str(), 0, c.length});
    h.setContigs(list, nullptr);
    h.samples = gvcf ? std::vector<std::string>{"samples"} : samples;
    return h;
  }
};

// Writes one variant record of the genome to a writer, indexed.
inline void write_variant(VCFWriter* w, const Genome& g, size_t c, uint32_t p, bool gvcf) {
  const Site& s = g.sites[c][p];
  VariantContext vc;
  vc.chrom = g.contigs[c].name;
  vc.pos = p;
  vc.end = p + s.refLen;
  vc.ref = Allele(s.ref.data(), static_cast<int32_t>(s.ref.size()));
  vc.alts.push_back(Allele(s.alt.data(), 1));
  if (gvcf) vc.alts.push_back(Allele::NON_REF);
  vc.qual = 10 + s.gq;
  vc.setInfoInt("DP", s.dp);
  const std::vector<std::string> one = {"samples"};
  const std::vector<std::string>& names = gvcf ? one : g.samples;
  for (size_t k = 0; k < names.size(); k++) {
    vc.setFormat(names[k], "GT", "%s", (p + k) % 3 ? "0/1" : "1/1");
    vc.setFormatInt(names[k], "DP", s.dp + static_cast<int>(k));
    vc.setFormatInt(names[k], "AD", s.dp / 2);
    vc.setFormatInt(names[k], "AD", s.dp - s.dp / 2 + static_cast<int>(k));
  }
  vc.write(w->fp, names);
  w->cache.add(vc.pos, vc.end);
}

// The engine of one gVCF piece [a, b) of contig c: head, records, tail.
inline void write_gvcf_piece(GVCFWriter* w, const Genome& g, size_t c, uint32_t a, uint32_t b,
                             GVCFWriter::Result& r) {
  const std::vector<Site>& v = g.sites[c];
  GQBlock open;
  bool haveOpen = false, anyRecord = false;
  auto close_block = [&] {
    if (!haveOpen) return;
    if (!anyRecord && r.head.empty()) {
      r.head = std::move(open);  // the first block, before every record
    } else {
      VariantContext vc(open, g.contigs[c].name, "samples");
      vc.write(w->fp, {"samples"});
      w->cache.add(vc.pos, vc.end);
      anyRecord = true;
    }
    open = GQBlock();
    haveOpen = false;
  };
  for (uint32_t p = a; p < b; p++) {
    const Site& s = v[p];
    if (s.refLen == 0) continue;  // covered by a variant of an earlier piece
    if (s.variant) {
      close_block();
      write_variant(w, g, c, p, true);
      anyRecord = true;
      p += s.refLen - 1;
      continue;
    }
    int band = Genome::band(s.gq);
    if (haveOpen && (open.gqLow != band || open.end != p)) close_block();
    if (!haveOpen) {
      open.start = open.end = p;
      open.gqLow = band;
      open.gqHigh = band == 0 ? 20 : band == 20 ? 60 : 100;
      open.minPL = {0, s.pl1, s.pl2};
      haveOpen = true;
    }
    open.end = p + 1;
    open.DPs.push_back(s.dp);
    open.GQs.push_back(s.gq);
    open.bases.push_back(g.bases[c][p]);
    open.minPL[1] = std::min(open.minPL[1], s.pl1);
    open.minPL[2] = std::min(open.minPL[2], s.pl2);
  }
  if (haveOpen) {
    r.tail = std::move(open);
  } else {
    r.tail.start = r.tail.end = b;  // nothing open at the piece's end
  }
}

// Random piece borders per contig (never inside a variant); at least one
// piece per contig; pieces = 1 gives one piece per contig.
inline std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> cut_pieces(const Genome& g, int pieces,
                                                                               unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::pair<size_t, std::pair<uint32_t, uint32_t>>> out;
  for (size_t c = 0; c < g.contigs.size(); c++) {
    std::vector<uint32_t> borders = {0, g.contigs[c].length};
    for (int k = 1; k < pieces; k++) borders.push_back(rng() % g.contigs[c].length);
    std::sort(borders.begin(), borders.end());
    borders.erase(std::unique(borders.begin(), borders.end()), borders.end());
    for (size_t k = 0; k + 1 < borders.size(); k++) {
      uint32_t a = borders[k], b = borders[k + 1];
      // A variant starting before b owns the positions it covers.
      out.push_back({c, {a, b}});
    }
  }
  return out;
}

// Writes the genome's pieces through clones of the main writer; gvcf pieces
// carry their border blocks.
inline void write_pieces(VCFWriter* main, const Genome& g, int pieces, unsigned seed, bool gvcf,
                         const std::string& tmpdir) {
  auto list = cut_pieces(g, pieces, seed);
  std::vector<std::unique_ptr<VCFWriter>> clones;
  for (int k = 0; k < 3; k++) clones.emplace_back(main->clone());
  int serial = 0;
  for (auto& [c, range] : list) {
    VCFWriter* w = clones[static_cast<size_t>(serial) % clones.size()].get();
    std::string piece = tmpdir + "/piece" + std::to_string(serial++) + (main->path.size() > 3 && main->path.substr(main->path.size() - 3) == ".gz" ? ".gz" : "");
    w->open(piece.c_str());
    w->beginContig(g.contigs[c].name.c_str());
    std::unique_ptr<VCFWriter::Result> r;
    if (gvcf) {
      auto* gr = new GVCFWriter::Result;
      r.reset(gr);
      write_gvcf_piece(static_cast<GVCFWriter*>(w), g, c, range.first, range.second, *gr);
    } else {
      r.reset(new VCFWriter::Result);
      for (uint32_t p = range.first; p < range.second; p++)
        if (g.sites[c][p].variant) write_variant(w, g, c, p, false);
    }
    w->endContig(r.get());
    w->close();
    main->mergeFile(r.get(), piece.c_str());
    unlink(piece.c_str());
  }
}

// The text of the RuntimeError that f throws; empty (and a failure) when it
// throws none.
template <typename F>
std::string error_of(F f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

inline std::string gunzip(const std::string& path) {
  int st = 0;
  std::string out = testutil::run_output("bgzip -dc '" + path + "'", &st);
  return out;
}

}  // namespace vcftest
