// driver --read_filter AssignGeneReadTransform end to end on spliced and
// unspliced reads: the GN tags equal the answer built from bedtools
// bamtobed [-split] and bedtools intersect -wo against the genes (or exons).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "driver/filter/filter_cli_util.h"

using namespace filtercli;

namespace {

// Builds a random contig with genes, exons and reads, lets the driver tag the reads with GN, and
// compares the tags with an answer worked out from bedtools output. The inputs are made once; each
// mode then picks its BED files, computes the expected tag per read name, runs the driver and
// compares the two maps. cut() splits the tab-separated rows, and bin() gives the name expected
// where no single gene wins. Runs with faulty filter options come last and reuse the same
// directory.
std::vector<std::string> cut(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  std::string x;
  while (std::getline(in, x, '\t')) f.push_back(x);
  return f;
}

// Takes a 0-based half-open span and names the 1000-base window round its midpoint: 1950 to 2050
// gives m = 1999 and chr1_1000_2000. A midpoint on a multiple of 1000 gives equal ends, as m =
// 2000 gives chr1_2000_2000.
std::string bin(long s, long e) {
  unsigned m = static_cast<unsigned>(s + e - 1) / 2;
  unsigned lo = 1000 * (m / 1000), hi = 1000 * ((m + 999) / 1000);
  return "chr1_" + std::to_string(lo) + "_" + std::to_string(hi);
}

TEST(AssignGeneCli, TagsAgreeWithBedtools) {
  if (!testutil::have_tool("samtools") || !testutil::have_tool("bedtools")) PELMORIX_TOOL_MISSING() << "samtools, bedtools";
  TempDir tmp;
  std::mt19937 rng(555);
  const int L = 60000;
  std::string ref(L, 'A');
  for (char& c : ref) c = "ACGT"[rng() % 4];
  std::string fa = ">chr1\n";
  for (size_t i = 0; i < ref.size(); i += 70) fa += ref.substr(i, 70) + "\n";
  testutil::write_file(tmp.file("ref.fa"), fa);

  // Genes with two to four exons; some overlap each other.
  std::string gtf, genesBed, exonsBed;
  for (int g = 0; g < 50; ++g) {
    // The largest start is 54000 and the longest gene 5499 bases, so the genes end by 59498,
    // inside the contig.
    long s = 1 + static_cast<long>(rng() % (L - 6000)), len = 500 + static_cast<long>(rng() % 5000);
    std::string id = "ID" + std::to_string(g), name = "G" + std::to_string(g);
    std::string attrs = "gene_id \"" + id + "\"; gene_name \"" + name + "\";";
    gtf += "chr1\tsim\tgene\t" + std::to_string(s) + "\t" + std::to_string(s + len - 1) + "\t.\t+\t.\t" + attrs + "\n";
    // BED starts are 0-based and ends exclusive, so only the start is lowered by one. The name
    // column holds gene_name, not gene_id, and so sets what GN must contain.
    genesBed += "chr1\t" + std::to_string(s - 1) + "\t" + std::to_string(s + len - 1) + "\t" + name + "\t0\t+\n";
    int exons = 2 + static_cast<int>(rng() % 3);
    for (int e = 0; e < exons; ++e) {
      // The modulus stays positive, since the shortest gene with four exons leaves 500 / 4 - 40 =
      // 85. An exon may run up to ten bases into the next one, and the summed overlaps then count
      // the shared bases twice.
      long es = s + len * e / exons, ee = es + 50 + static_cast<long>(rng() % (len / exons - 40));
      gtf += "chr1\tsim\texon\t" + std::to_string(es) + "\t" + std::to_string(ee) + "\t.\t+\t.\t" + attrs + "\n";
      exonsBed += "chr1\t" + std::to_string(es - 1) + "\t" + std::to_string(ee) + "\t" + name + "\t0\t+\n";
    }
  }
  testutil::write_file(tmp.file("a.gtf"), gtf);
  testutil::write_file(tmp.file("genes.bed"), genesBed);
  testutil::write_file(tmp.file("exons.bed"), exonsBed);

  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(L) + "\n@RG\tID:g\tSM:s\n";
  std::vector<std::pair<long, std::string>> reads;
  for (int i = 0; i < 2500; ++i) {
    // The widest alignment spans 100 + 2049 + 799 + 30 = 2978 bases, so a read starting at 57000
    // still ends within the contig.
    long pos = 1 + static_cast<long>(rng() % (L - 3000));
    std::string cigar;
    int q = 0;
    switch (rng() % 4) {
      case 0: cigar = "100M", q = 100; break;
      // q is the number of read bases the CIGAR consumes, here 5 + 40 + 2 + 30 + 25 = 102; the
      // deletion adds none. SEQ must have this length.
      case 1: cigar = "5S40M2I30M3D25M", q = 102; break;
      default: {
        int a = 20 + static_cast<int>(rng() % 60), n = 50 + static_cast<int>(rng() % 2000);
        cigar = std::to_string(a) + "M" + std::to_string(n) + "N" + std::to_string(100 - a) + "M";
        if (rng() % 3 == 0) cigar += std::to_string(300 + rng() % 500) + "N30M", q = 130;
        else q = 100;
      }
    }
    int mapq = std::vector<int>{0, 20, 59, 60, 60}[rng() % 5];
    bool unmapped = rng() % 25 == 0;
    std::string line = "r" + std::to_string(i) + "\t" + (unmapped ? "4" : "0") + "\tchr1\t" + std::to_string(pos) +
                       "\t" + std::to_string(mapq) + "\t" + (unmapped ? "*" : cigar) + "\t*\t0\t0\t" +
                       ref.substr(static_cast<size_t>(pos), static_cast<size_t>(q)) + "\t*\tRG:Z:g";
    // An older tag on about a quarter of the reads shows whether a mapped read's GN is replaced or
    // joined by a second one.
    if (rng() % 4 == 0) line += "\tGN:Z:previous";
    reads.emplace_back(pos, line);
  }
  std::sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : reads) sam += r.second + "\n";
  testutil::write_file(tmp.file("in.sam"), sam);
  // whole.bed has one row per mapped read; with -split a read is cut at its N gaps but not at
  // deletions.
  ASSERT_EQ(run("cd " + quote(tmp.path()) +
                " && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && samtools index in.bam"
                " && bedtools bamtobed -i in.bam > whole.bed && bedtools bamtobed -split -i in.bam > split.bed"),
            0);

  struct Mode {
    bool split;
    bool exon;
    int minMapq;
  };
  int serial = 0;
  for (const Mode m : {Mode{false, false, 60}, Mode{true, false, 60}, Mode{false, true, 0}, Mode{true, true, 0},
                       Mode{true, true, 60}, Mode{false, false, 0}}) {
    SCOPED_TRACE(std::to_string(m.split) + std::to_string(m.exon) + std::to_string(m.minMapq));
    const std::string blocks = tmp.file(m.split ? "split.bed" : "whole.bed");
    const std::string targets = tmp.file(m.exon ? "exons.bed" : "genes.bed");
    // Overlaps summed per read and gene; each read's span, mapq and last block.
    std::map<std::string, std::map<std::string, long>> overlap;
    std::istringstream hits(run_output("bedtools intersect -a " + quote(blocks) + " -b " + quote(targets) + " -wo"));
    std::string line;
    while (std::getline(hits, line)) {
      auto f = cut(line);
      // Columns 0 to 5 come from the read block and 6 to 11 from the target, so 3 is the read, 9
      // the gene and 12 the overlap length.
      overlap[f[3]][f[9]] += std::stol(f[12]);
    }
    std::map<std::string, std::pair<long, long>> span, last;
    std::map<std::string, int> mapq;
    std::istringstream whole(testutil::read_file(tmp.file("whole.bed")));
    while (std::getline(whole, line)) {
      auto f = cut(line);
      span[f[3]] = {std::stol(f[1]), std::stol(f[2])};
      mapq[f[3]] = std::stoi(f[4]);
    }
    std::istringstream parts(testutil::read_file(blocks));
    while (std::getline(parts, line)) {
      auto f = cut(line);
      auto& b = last[f[3]];
      // Keeps the block with the highest start; a read's first row always replaces the zero pair.
      if (std::stol(f[1]) >= b.first) b = {std::stol(f[1]), std::stol(f[2])};
    }
    std::map<std::string, std::string> expected;
    for (const auto& [name, s] : span) {
      // A read under the threshold gets the bin of its whole span, even in split mode, where the
      // fallback further down uses the last block only.
      if (mapq[name] < m.minMapq) {
        expected[name] = bin(s.first, s.second);
        continue;
      }
      long best = 0, second = 0;
      std::string gene;
      for (const auto& [g, n] : overlap[name]) {
        // second must take the old best before best changes. Overlaps of 30, 50 and 50 end with
        // both at 50, a tie that falls to the bin, as does no overlap at all.
        if (n > best) second = best, best = n, gene = g;
        else if (n > second) second = n;
      }
      expected[name] = best > second ? gene : bin(last[name].first, last[name].second);
    }

    const std::string out = tmp.file("o" + std::to_string(serial++) + ".bam");
    std::string filter = "AssignGeneReadTransform,gtf=a.gtf,min_mapq=" + std::to_string(m.minMapq) +
                         ",split_on_N=" + (m.split ? "1" : "0") + (m.exon ? ",type=exon" : "");
    Outcome o = runDriver(tmp.path(), "-t 3 -r ref.fa -i in.bam --read_filter " + filter + " --algo ReadWriter " +
                                          quote(out));
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(run("samtools quickcheck " + quote(out)), 0);
    std::map<std::string, std::string> got;
    int unmappedSeen = 0;
    std::istringstream recs(run_output("samtools view " + quote(out)));
    while (std::getline(recs, line)) {
      auto f = cut(line);
      std::vector<std::string> gn;
      for (size_t i = 11; i < f.size(); ++i)
        if (f[i].compare(0, 5, "GN:Z:") == 0) gn.push_back(f[i].substr(5));
      if (f[1] == "4") {
        ++unmappedSeen;
        EXPECT_TRUE(gn.empty() || gn == std::vector<std::string>{"previous"}) << line;
        continue;
      }
      ASSERT_EQ(gn.size(), 1u) << line;
      got[f[0]] = gn[0];
    }
    EXPECT_GT(unmappedSeen, 0);
    EXPECT_EQ(got, expected);
    int genesNamed = 0;
    // Gene names begin with G and bins with c, so this floor rules out agreement on bins alone.
    for (const auto& [n, v] : got) genesNamed += v[0] == 'G';
    EXPECT_GT(genesNamed, 300);
  }

  // Option and set-up faults end the run with status 1.
  struct Fault {
    std::string filter, err;
  };
  // in.sam serves as an existing file that is not GTF; its first line starts with @HD.
  for (const Fault& f : {Fault{"AssignGeneReadTransform,type=exon", "AssignGeneReadTransform: requires gtf\n"},
                         Fault{"AssignGeneReadTransform,gtf=none.gtf", "Failed to open file none.gtf: No such file"},
                         Fault{"AssignGeneReadTransform,gtf=in.sam", "Unknown line in in.sam: @HD"}}) {
    Outcome o = runDriver(tmp.path(), "-r ref.fa -i in.bam --read_filter " + f.filter + " --algo ReadWriter bad.bam");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(has(o.err, f.err)) << o.err;
    EXPECT_FALSE(testutil::file_exists(tmp.file("bad.bam")));
  }
}

}  // namespace
