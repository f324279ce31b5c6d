// Left alignment judged by bcftools norm: haplotypes with one indel each
// (in and out of homopolymers and tandem repeats) are left-aligned, their
// events written as VCF against the window's FASTA, and bcftools norm must
// give back the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/Haplotype.h"
#include "support/test_util.h"

namespace {

struct Window {
  std::string bases;
  std::vector<std::pair<int, int>> tracts;  // start, unit length
};

// A random window whose first 40 bases hold no repeat, followed by random
// stretches with homopolymers and 2-4 base tandem repeats between them.
Window make_window(std::mt19937& rng) {
  Window w;
  auto base = [&]() { return "ACGT"[rng() % 4]; };
  for (int i = 0; i < 40; ++i) {
    char b;
    // Redraws until the base differs from its left neighbour, so no run of one base can form here.
    do b = base();
    while (i > 0 && b == w.bases.back());
    w.bases += b;
  }
  for (int t = 0; t < 24; ++t) {
    for (int i = 0, n = 8 + int(rng() % 12); i < n; ++i) w.bases += base();
    int unit = 1 + int(rng() % 4);
    std::string u;
    for (int i = 0; i < unit; ++i) u += base();
    // At least three copies, so an event of up to two units fits in the tract. A drawn unit may
    // itself be uniform, such as AA, which gives a longer run of one base.
    int copies = unit == 1 ? 4 + int(rng() % 7) : 3 + int(rng() % 4);
    // The start has to be taken before the copies are appended.
    w.tracts.push_back({int(w.bases.size()), unit});
    for (int i = 0; i < copies; ++i) w.bases += u;
  }
  for (int i = 0; i < 30; ++i) w.bases += base();
  return w;
}

struct Record {
  int pos;  // 1-based
  std::string ref, alt;
  // Orders by position and then by alleles, so that equal events end up next to each other.
  bool operator<(const Record& o) const { return std::tie(pos, ref, alt) < std::tie(o.pos, o.ref, o.alt); }
};

TEST(LeftAlignByBcftools, OneIndelPerHaplotype) {
  if (!testutil::have_tool("bcftools") || !testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "bcftools missing";
  std::mt19937 rng(20240517);
  Window w = make_window(rng);
  const std::string& R = w.bases;
  const int L = int(R.size());
  // The location starts at 0, so event positions are also offsets into R.
  Haplotype ref = Haplotype::reference(R.c_str(), GenomeLoc(0, L, "win"));

  std::vector<Record> records;
  int moved = 0;
  for (int iter = 0; iter < 300; ++iter) {
    bool del = rng() % 2;
    int p;
    int n;
    std::string ins;
    if (rng() % 10 < 7) {
      auto [start, unit] = w.tracts[rng() % w.tracts.size()];
      // The place may fall inside a unit, so an inserted copy need not be in phase with the tract.
      // At worst, unit 4 with 3 copies, a deletion ends 11 + 8 - 12 = 7 bases past the tract,
      // within the 30 that close the window.
      p = start + int(rng() % (unit * 3));
      n = unit * (1 + int(rng() % 2));
      if (!del) ins = R.substr(size_t(start), size_t(n));  // whole units of the tract
    } else {
      p = 40 + int(rng() % uint32_t(L - 80));
      n = 1 + int(rng() % 5);
      for (int i = 0; i < n; ++i) ins += "ACGT"[rng() % 4];
    }
    std::string hap = del ? R.substr(0, size_t(p)) + R.substr(size_t(p + n)) : R.substr(0, size_t(p)) + ins + R.substr(size_t(p));
    // Truth by brute force: the leftmost place of an equivalent indel.
    int left = -1;
    // Tries each place from the left and takes the first that yields the same haplotype. Deleting
    // one A at 4 from GCAAAT gives GCAAT, and place 2 already does so: GC matches before it and
    // AAT after it. Place p itself always fits, so the search cannot fail.
    for (int q = 0; q <= p && left < 0; ++q) {
      bool same = del ? R.compare(0, size_t(q), hap, 0, size_t(q)) == 0 &&
                            R.compare(size_t(q + n), std::string::npos, hap, size_t(q)) == 0
                      : hap.compare(0, size_t(q), R, 0, size_t(q)) == 0 &&
                            hap.compare(size_t(q + n), std::string::npos, R, size_t(q)) == 0;
      if (same) left = q;
    }
    ASSERT_GE(left, 0);
    // Such an indel has no base before it to serve as the VCF anchor.
    if (left == 0) continue;  // the repeat reaches the window's first base
    if (!del && ins.size() == 0) continue;

    Cigar c;
    c.add(BAM_CMATCH, uint32_t(p));
    c.add(del ? BAM_CDEL : BAM_CINS, uint32_t(n));
    // Only a deletion uses up reference bases: with L 100, p 50 and n 3 this gives 50M3D47M, but
    // 50M3I50M for an insertion.
    c.add(BAM_CMATCH, uint32_t(L - p - (del ? n : 0)));
    Cigar aligned;
    CigarUtils::leftAlignCigarSequentially(c, R.data(), L, hap.data(), int(hap.size()), 0, 0, aligned, false);
    // Moving the indel must not change how much of the reference is covered.
    ASSERT_EQ(aligned.getReferenceLength(), L);
    if (aligned.toString() != c.toString()) ++moved;

    Haplotype h(hap.c_str(), hap.size(), ref.loc, false, 0, aligned);
    std::vector<Event> ev;
    h.getEvents(ref, ev, 0);
    // A wrongly shifted indel would bring mismatches with it and so more than one event.
    ASSERT_EQ(ev.size(), 1u) << aligned.toString();
    const Event& e = ev[0];
    EXPECT_EQ(e.type, del ? Event::DELETION : Event::INSERTION);
    // The event starts at the anchor base just before the indel. In the GCAAAT example, left is 2,
    // so the start is 1 and the VCF position is 2.
    EXPECT_EQ(e.loc.start, left - 1) << aligned.toString();
    records.push_back({e.loc.start + 1, R.substr(size_t(e.loc.start), size_t(e.loc.stop - e.loc.start)), e.altBases()});
  }
  // Skipped cases and indels that were already leftmost prove little, so enough records and enough
  // real shifts are required.
  ASSERT_GT(records.size(), 150u);
  EXPECT_GT(moved, 50);
  // The comparison below is on plain text, so the records must already be in position order when
  // bcftools reads them.
  std::sort(records.begin(), records.end());

  testutil::TempDir dir;
  std::string fasta = ">win\n";
  for (int i = 0; i < L; i += 60) fasta += R.substr(size_t(i), 60) + "\n";
  testutil::write_file(dir.file("ref.fa"), fasta);
  ASSERT_EQ(testutil::run("samtools faidx " + dir.file("ref.fa")), 0);
  std::ostringstream vcf;
  vcf << "##fileformat=VCFv4.2\n##contig=<ID=win,length=" << L << ">\n"
      << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // Kept apart from the header, because bcftools may add header lines of its own and only the
  // records are compared.
  std::string body;
  for (const Record& r : records) body += "win\t" + std::to_string(r.pos) + "\t.\t" + r.ref + "\t" + r.alt + "\t.\t.\t.\n";
  testutil::write_file(dir.file("in.vcf"), vcf.str() + body);
  int status = 0;
  // The summary that is checked at the end goes to the error stream, so it is saved to a file and
  // kept out of the records.
  std::string out = testutil::run_output("bcftools norm --no-version -f " + dir.file("ref.fa") + " " +
                                             dir.file("in.vcf") + " 2>" + dir.file("norm.err"),
                                         &status);
  ASSERT_EQ(status, 0) << testutil::read_file(dir.file("norm.err"));
  std::string normBody;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') normBody += line + "\n";
  EXPECT_EQ(normBody, body);
  // bcftools reports what it changed: nothing realigned.
  EXPECT_NE(testutil::read_file(dir.file("norm.err")).find("/0/0/0"), std::string::npos)
      << testutil::read_file(dir.file("norm.err"));
}

}  // namespace
