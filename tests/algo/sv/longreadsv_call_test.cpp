// The calling stage of LongReadSV in-process: read clips of SAM fixtures,
// consensus clusters, haplotype sites, grouping into clusters and shards,
// the VCF record text and the failing-cluster error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/sv/LongReadSv/SvCaller.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

constexpr int kRefLen = 40000;

// A reference of one contig c1 and a BAM of the given SAM records.
struct CallFixture {
  testutil::TempDir dir;
  std::string refText;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<BAMHandle> in;
  std::unique_ptr<ReadCache> cache;
  std::vector<Contig> contigs;
  std::map<std::string, int> contigIndex;
  ReadNameBuffer names;
  VCFHeader header;
  LongReadSVParam param;
  std::unique_ptr<SvCaller> caller;

  explicit CallFixture(const std::string& records = "", LongReadSVParam p = LongReadSVParam(), int refLen = kRefLen)
      : param(p) {
    refText = testutil::repeatFreeBases(static_cast<size_t>(refLen), 5);
    testutil::write_file(dir.file("ref.fa"), ">c1\n" + refText + "\n");
    testutil::write_file(dir.file("in.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(refLen) +
                                                 "\n@RG\tID:g\tSM:s\n" + records);
    EXPECT_EQ(testutil::run("cd '" + dir.path() +
                            "' && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>/dev/null && "
                            "samtools index in.bam"),
              0);
    fa = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    fa->getContigs(contigs, contigIndex);
    in.reset(openReadFile(dir.file("in.bam").c_str(), nullptr, true));
    std::vector<BAMHandle*> inputs{in.get()};
    cache = std::make_unique<ReadCache>(inputs);
    caller = std::make_unique<SvCaller>("LongReadSV", &names, param, nullptr, fa.get(), cache.get(), nullptr, nullptr,
                                        &header, nullptr, &contigs, &contigIndex, dir.file("out.vcf"));
  }
  std::string ref(int s, int e) const { return refText.substr(static_cast<size_t>(s), static_cast<size_t>(e - s)); }
};

// A SAM record with the given bases (qualities 'I').
std::string rec(const std::string& name, int flag, int pos0, const std::string& cigar, const std::string& bases,
                const std::string& tags = "") {
  return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar + "\t*\t0\t0\t" +
         bases + "\t" + std::string(bases.size(), 'I') + "\tRG:Z:g" + tags + "\n";
}

// A read of given bases that clips use directly.
struct SeqRead {
  std::string bases;
  Read read;
  explicit SeqRead(const std::string& b, const char* name = "r") : bases(b) {
    read.name = name;
    read.bases = reinterpret_cast<const uint8_t*>(bases.data());
    read.len = static_cast<int32_t>(bases.size());
  }
  AlignedClip clip(bool spanning = true) const {
    AlignedClip c;
    c.rc.read = &read;
    c.rc.soff = 0;
    c.rc.eoff = read.len;
    c.spanning = spanning;
    return c;
  }
};

std::string randomBases(size_t n, unsigned seed) { return testutil::repeatFreeBases(n, seed); }

std::string revcomp(const std::string& s) {
  std::string r(s.rbegin(), s.rend());
  for (char& c : r) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : c == 'T' ? 'A' : 'N';
  return r;
}

// Runs f with standard error sent to a file; returns what it wrote.
template <class F>
std::string stderrOf(F&& f) {
  testutil::TempDir d;
  fflush(stderr);
  const int saved = dup(2);
  FILE* file = fopen(d.file("e").c_str(), "w");
  dup2(fileno(file), 2);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(file);
  return testutil::read_file(d.file("e"));
}

// The loci of non-zero status in the "locus_status" line of a debug run,
// as [first, last] pairs of runs; empty when the line holds none.
std::vector<std::pair<int, int>> statusRuns(const std::string& err) {
  std::vector<std::pair<int, int>> runs;
  const size_t at = err.find("locus_status ");
  if (at == std::string::npos) return runs;
  std::istringstream in(err.substr(at + 13, err.find('\n', at) - at - 13));
  int sp = 0, ep = 0;
  char dash = 0, colon = 0;
  in >> sp >> dash >> ep >> colon;
  for (int x = sp, v; in >> v; ++x) {
    if (!v) continue;
    if (!runs.empty() && runs.back().second == x - 1)
      runs.back().second = x;
    else
      runs.emplace_back(x, x);
  }
  return runs;
}

}  // namespace

TEST(LongReadSVCall, ClipSequenceAndSmallHelpers) {
  // The reverse-complemented stretch acgRt reads ANCGT.
  SeqRead r("xxacgRtyy");
  AlignedClip c = r.clip();
  c.rc.soff = 2;
  c.rc.eoff = 7;
  c.rev = true;
  auto [s, n] = c.getSeq();
  EXPECT_EQ(std::string(s, static_cast<size_t>(n)), "ANCGT");
  c.rc.eoff = 1;
  EXPECT_EQ(c.getSeq().first, nullptr);
  struct LinkCase {
    const char* cigar;
    int min;
    bool linked;
  } links[] = {{"10M60I60D10M", 40, true}, {"10M60I39D10M", 40, false}, {"100M", 1, false},
               {"5M50D50I", 50, true},     {"50I10M50D", 40, false}};
  for (const LinkCase& t : links) EXPECT_EQ(hasLinkedIndel(Cigar(t.cigar), t.min), t.linked) << t.cigar;
  struct LeadCase {
    const char* in;
    const char* out;
  } leads[] = {{"100I200M", "1M100I199M"}, {"100I1M50D10M", "1M100I50D10M"}, {"5D10M", "1M5D9M"},
               {"10M5I10M", "10M5I10M"},   {"100I", "100I"}};
  for (const LeadCase& t : leads) {
    Cigar g(t.in);
    rewriteLeadingIndel(g);
    EXPECT_EQ(g.toString(), t.out) << t.in;
  }
  // Rolling hashes equal the direct polynomial.
  const std::string t = "ACGTTGCAAGT";
  std::vector<uint64_t> h;
  kmerHashes(t.data(), static_cast<int>(t.size()), 4, h);
  ASSERT_EQ(h.size(), t.size() - 3);
  for (size_t i = 0; i < h.size(); ++i) {
    uint64_t d = 0;
    for (size_t j = 0; j < 4; ++j) d = d * 33 + static_cast<unsigned char>(t[i + j]);
    EXPECT_EQ(h[i], d);
  }
  kmerHashes(t.data(), 3, 4, h);
  EXPECT_TRUE(h.empty());
}

TEST(LongReadSVCall, ConsensusVotesAndClusters) {
  LongReadSVParam p;
  // ACTGT aligned as 2M1I2M against ACGT votes A, C, TG, T.
  {
    SeqRead a("ACTGT");
    ClipCluster cl{"ACGT", {}};
    for (int i = 0; i < 3; ++i) {
      AlignedClip c = a.clip();
      c.cigar = Cigar("2M1I2M");
      cl.second.push_back(c);
    }
    EXPECT_TRUE(updateConsensus(cl, cl.second, false));
    EXPECT_EQ(cl.first, "ACTGT");
    for (AlignedClip& c : cl.second) ASSERT_TRUE(alignToConsensus(cl.first, c, false, false));
    EXPECT_EQ(cl.second[0].cigar.toString(), "5M");
    EXPECT_FALSE(updateConsensus(cl, cl.second, false));
  }
  // A tie of the empty allele and A deletes the base.
  {
    SeqRead a("CG"), b("CAG");
    ClipCluster cl{"CAG", {}};
    AlignedClip x = a.clip(), y = b.clip();
    x.cigar = Cigar("1M1D1M");
    y.cigar = Cigar("3M");
    cl.second = {x, y};
    EXPECT_TRUE(updateConsensus(cl, cl.second, false));
    EXPECT_EQ(cl.first, "CG");
  }
  // Three identical clips and one with a 50-base insertion make two clusters.
  {
    const std::string base = randomBases(600, 7);
    const std::string ins = base.substr(0, 300) + randomBases(50, 8) + base.substr(300);
    SeqRead r1(base, "a"), r2(base, "b"), r3(ins, "c"), r4(base, "d");
    std::vector<AlignedClip> clips{r1.clip(), r2.clip(), r3.clip(), r4.clip()};
    std::vector<ClipCluster> clusters;
    ASSERT_TRUE(clusterConsensus(clips, clusters, p, false));
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].second.size(), 3u);
    EXPECT_EQ(clusters[1].second.size(), 1u);
    EXPECT_EQ(clusters[0].first, base);
    EXPECT_EQ(clusters[1].first, ins);
  }
  // Clips whose lengths alone keep them apart, near the identity bound:
  // a copy with insertions of 10 bases (the largest gap that matches) joins
  // while 0.95 of the longer length stays within the shorter one, whichever
  // of the two seeds the cluster.
  {
    const std::string base = randomBases(1000, 10);
    struct Case {
      int gaps;
      bool seedLonger;
      size_t clusters;
    } cases[] = {{4, false, 1}, {4, true, 1}, {6, false, 2}, {6, true, 2}};
    for (const Case& t : cases) {
      std::string longer;
      for (int g = 0; g < 10; ++g) {
        longer += base.substr(static_cast<size_t>(g * 100), 100);
        if (g < t.gaps) longer += randomBases(10, 20 + g);
      }
      SeqRead a(t.seedLonger ? longer : base, "a"), b(t.seedLonger ? base : longer, "b");
      std::vector<AlignedClip> clips{a.clip(), b.clip()};
      std::vector<ClipCluster> clusters;
      ASSERT_TRUE(clusterConsensus(clips, clusters, p, false));
      EXPECT_EQ(clusters.size(), t.clusters) << t.gaps << " gaps, longer seed " << t.seedLonger;
    }
  }
  // Refinement: an unchanged consensus stops after the first round.
  {
    const std::string base = randomBases(300, 9);
    SeqRead r1(base, "a"), r2(base, "b");
    ClipCluster cl{base, {r1.clip(), r2.clip()}};
    testutil::TempDir d;
    fflush(stderr);
    const int saved = dup(2);
    FILE* f = fopen(d.file("e").c_str(), "w");
    dup2(fileno(f), 2);
    EXPECT_TRUE(refineConsensus(cl, true));
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(f);
    const std::string err = testutil::read_file(d.file("e"));
    EXPECT_NE(err.find("align/update consensus iter 0"), std::string::npos);
    EXPECT_EQ(err.find("align/update consensus iter 1"), std::string::npos);
  }
  // A consensus that keeps changing (four short clips whose votes move it
  // every round) stops after the fifth round; a sixth would change it again.
  {
    SeqRead r1("AAACTGATTTCTCC", "a"), r2("AAAGTGACCTCC", "b"), r3("AAAGTGCTCC", "c"), r4("AGGGAATGACTCT", "d");
    ClipCluster cl{"AAAGTGACTCC", {r1.clip(), r2.clip(), r3.clip(), r4.clip()}};
    const std::string err = stderrOf([&] { EXPECT_TRUE(refineConsensus(cl, true)); });
    EXPECT_NE(err.find("align/update consensus iter 4"), std::string::npos);
    EXPECT_EQ(err.find("align/update consensus iter 5"), std::string::npos);
    size_t updates = 0;
    for (size_t at = err.find(" update\n"); at != std::string::npos; at = err.find(" update\n", at + 1)) ++updates;
    EXPECT_EQ(updates, 5u);
    for (AlignedClip& c : cl.second) ASSERT_TRUE(alignToConsensus(cl.first, c, false, false));
    EXPECT_TRUE(updateConsensus(cl, cl.second, false));
  }
  // Sizes -300, -298, 5, 7, 500 against a 1000-base window form three
  // groups; the size-7 clip comes first, the consensus of the second group
  // is the first clip of size 5.
  {
    const int W = 1000;
    std::vector<std::unique_ptr<SeqRead>> rs;
    std::vector<AlignedClip> clips;
    int seed = 20;
    for (int size : {7, -300, 5, 500, -298, 5}) {
      rs.push_back(std::make_unique<SeqRead>(randomBases(static_cast<size_t>(W + size), static_cast<unsigned>(seed++))));
      clips.push_back(rs.back()->clip());
    }
    std::vector<ClipCluster> clusters;
    clusterConsensusByDist(W, clips, clusters, p, false);
    ASSERT_EQ(clusters.size(), 3u);
    EXPECT_EQ(clusters[0].second.size(), 2u);
    EXPECT_EQ(clusters[1].second.size(), 3u);
    EXPECT_EQ(clusters[2].second.size(), 1u);
    EXPECT_EQ(clusters[1].first, rs[2]->bases);
    EXPECT_EQ(clusters[0].first, rs[1]->bases);
  }
  // 100/106 apart, 1000/1040 together, a difference of exactly 5 joins.
  struct Pair {
    int a, b;
    size_t groups;
  } pairs[] = {{100, 106, 2}, {1000, 1040, 1}, {100, 105, 1}, {1000, 1053, 2}};
  for (const Pair& t : pairs) {
    SeqRead x(std::string(static_cast<size_t>(2000 + t.a), 'A')), y(std::string(static_cast<size_t>(2000 + t.b), 'A'));
    std::vector<AlignedClip> clips{x.clip(), y.clip()};
    std::vector<ClipCluster> clusters;
    clusterConsensusByDist(2000, clips, clusters, p, false);
    EXPECT_EQ(clusters.size(), t.groups) << t.a << " " << t.b;
  }
}

TEST(LongReadSVCall, SitesFromConsensusHaplotypes) {
  CallFixture fx;
  SvCaller::Engine eng(fx.caller.get());
  const int s = 5000, e = 7000;
  const std::string win = fx.ref(s, e);
  std::list<Read*> none;
  std::vector<AlignedClip> extra;
  auto clipsOf = [](const SeqRead& r, int n, int oneSided = 0) {
    std::vector<AlignedClip> v;
    for (int i = 0; i < n; ++i) v.push_back(r.clip(true));
    for (int i = 0; i < oneSided; ++i) v.push_back(r.clip(false));
    return v;
  };
  SeqRead refRead(win);
  // A 300-base insertion beside the reference cluster.
  {
    const std::string ins = randomBases(300, 31);
    SeqRead alt(win.substr(0, 1000) + ins + win.substr(1000));
    std::vector<ClipCluster> cl{{win, clipsOf(refRead, 4)}, {alt.bases, clipsOf(alt, 6)}};
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, true, false, false, out));
    ASSERT_EQ(out.size(), 1u);
    const SVCalledCandidate& r = out[0];
    ASSERT_EQ(r.alts.size(), 1u);
    EXPECT_EQ(r.alts[0].size(), 301u);
    EXPECT_EQ(r.bnds[1].pos - r.bnds[0].pos, 1u);
    EXPECT_EQ(r.allele_counts, (std::vector<int32_t>{4, 6}));
    EXPECT_EQ(r.num_haps, 2);
    EXPECT_EQ(r.name, "c1_5000_7000");
    EXPECT_TRUE(r.junction);
    EXPECT_EQ(r.allele_haps, (std::vector<std::vector<int32_t>>{{0}, {1}}));
  }
  // A deletion start whose placement cannot slide for 500 or 503 bases.
  int d0 = 800;
  auto fixed = [&](int at, int len) { return win[at - 1] != win[at + len - 1] && win[at] != win[at + len]; };
  while (!(fixed(d0, 500) && fixed(d0, 503) && fixed(d0, 39) && fixed(d0, 40))) ++d0;
  auto del = [&](int len) { return win.substr(0, static_cast<size_t>(d0)) + win.substr(static_cast<size_t>(d0 + len)); };
  {
    SeqRead a(del(500)), b(del(503));
    std::vector<ClipCluster> cl{{a.bases, clipsOf(a, 3)}, {b.bases, clipsOf(b, 2)}};
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, false, false, false, out));
    ASSERT_EQ(out.size(), 1u);
    const SVCalledCandidate& r = out[0];
    EXPECT_EQ(r.bnds[0].pos, static_cast<uint32_t>(s + d0 - 1));
    EXPECT_EQ(r.bnds[1].pos - r.bnds[0].pos, 504u);
    ASSERT_EQ(r.alts.size(), 2u);
    EXPECT_EQ(r.alts[0], win.substr(static_cast<size_t>(d0 - 1), 1) + win.substr(static_cast<size_t>(d0 + 500), 3));
    EXPECT_EQ(r.alts[1], win.substr(static_cast<size_t>(d0 - 1), 1));
    EXPECT_EQ(r.allele_counts, (std::vector<int32_t>{0, 3, 2}));
  }
  // Two haplotypes with one deletion: one ALT, summed counts; weighted
  // counts of 3 spanning and 1 one-sided clip give 3.
  {
    SeqRead a(del(500));
    std::vector<ClipCluster> cl{{a.bases, clipsOf(a, 3)}, {a.bases + "", clipsOf(a, 2)}};
    cl[1].first = a.bases;
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, false, false, false, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].alts.size(), 1u);
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{0, 5}));
    EXPECT_EQ(out[0].allele_haps[1], (std::vector<int32_t>{1, 2}));
    std::vector<ClipCluster> w{{win, clipsOf(refRead, 2)}, {a.bases, clipsOf(a, 3, 1)}};
    out.clear();
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, w, extra, false, true, true, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{2, 3}));
  }
  // 39 and 40 bases against min_sv_size 40.
  for (int len : {39, 40}) {
    SeqRead a(del(len));
    std::vector<ClipCluster> cl{{a.bases, clipsOf(a, 3)}};
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, true, false, false, out));
    EXPECT_EQ(out.size(), len == 40 ? 1u : 0u) << len;
  }
  // A window whose clusters all equal the reference gives nothing.
  {
    std::vector<ClipCluster> cl{{win, clipsOf(refRead, 3)}};
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, true, false, false, out));
    EXPECT_TRUE(out.empty());
  }
}

// Sites of noisy reads: one event that the two clusters place a few bases
// apart is one site carried by both haplotypes; spanning clips of clusters
// that were not kept count for the allele of their length change; an ALT
// of a single read is not kept.
TEST(LongReadSVCall, SitesOfNoisyReads) {
  CallFixture fx;
  SvCaller::Engine eng(fx.caller.get());
  const int s = 5000, e = 7000;
  const std::string win = fx.ref(s, e);
  std::list<Read*> none;
  auto clipsOf = [](const SeqRead& r, int n, bool spanning = true) {
    return std::vector<AlignedClip>(static_cast<size_t>(n), r.clip(spanning));
  };
  auto fixed = [&](int at, int len) { return win[at - 1] != win[at + len - 1] && win[at] != win[at + len]; };
  int d0 = 800;
  while (!(fixed(d0, 500) && fixed(d0 + 12, 500) && fixed(d0 + 12, 560))) ++d0;
  auto del = [&](int at, int len) {
    return win.substr(0, static_cast<size_t>(at)) + win.substr(static_cast<size_t>(at + len));
  };
  // One 500-base deletion, placed 12 bases apart by the two clusters: one
  // record, both haplotypes on its ALT, the counts summed (no phase of its
  // own per haplotype). A 560-base one as far off stays apart: its change
  // is not alike.
  for (int len2 : {500, 560}) {
    SCOPED_TRACE(len2);
    SeqRead a(del(d0, 500)), b(del(d0 + 12, len2));
    std::vector<ClipCluster> cl{{a.bases, clipsOf(a, 5)}, {b.bases, clipsOf(b, 4)}};
    std::vector<AlignedClip> extra;
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, false, false, false, out));
    if (len2 == 560) {
      EXPECT_EQ(out.size(), 2u);
      continue;
    }
    EXPECT_EQ(out.size(), 1u);
    if (out.size() != 1u) continue;
    EXPECT_EQ(out[0].bnds[0].pos, static_cast<uint32_t>(s + d0 - 1));
    EXPECT_EQ(out[0].allele_haps, (std::vector<std::vector<int32_t>>{{0}, {1, 2}}));
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{0, 9}));
  }
  // The kept cluster carries the deletion; the reference reads and one more
  // deletion read were left in the extra list: their spanning clips count
  // (one-sided ones do not), so the site is 2 REF, 5 ALT.
  {
    SeqRead a(del(d0, 500)), r(win);
    std::vector<ClipCluster> cl{{a.bases, clipsOf(a, 4)}};
    std::vector<AlignedClip> extra = clipsOf(r, 2);
    extra.push_back(r.clip(false));
    extra.push_back(a.clip(true));
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, true, false, false, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{2, 5}));
  }
  // The two kept clusters carry deletions of 500 and 503 bases at one
  // place (two alleles, of 2 reads and 1) and the extra list three more
  // deletion reads (of 502 bases: between the two, a little nearer the
  // second) and two reference ones. The deletion reads go to the better
  // supported of the two alike alleles, the single read's allele goes: one
  // ALT (500 bases), 2 REF, 5 ALT.
  {
    int at = d0;
    while (!(fixed(at, 500) && fixed(at, 503))) ++at;
    SeqRead a(del(at, 500)), b(del(at, 503)), c(del(at, 502)), r(win);
    std::vector<ClipCluster> cl{{a.bases, clipsOf(a, 2)}, {b.bases, clipsOf(b, 1)}};
    std::vector<AlignedClip> extra = clipsOf(c, 3);
    extra.push_back(r.clip(true));
    extra.push_back(r.clip(true));
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, true, false, false, out));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].alts.size(), 1u);
    EXPECT_EQ(out[0].bnds[1].pos - out[0].bnds[0].pos, 504u);
    EXPECT_EQ(out[0].alts[0].size(), 4u);
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{2, 5}));
  }
  // A second insertion of one read beside a homozygous one of 14: the site
  // keeps one ALT (AD 0,14); a site whose only ALT has one read goes,
  // unless min_dp 1 lets a single read make a site.
  {
    const std::string ins = randomBases(300, 41), other = randomBases(310, 42);
    SeqRead a(win.substr(0, 1000) + ins + win.substr(1000)), b(win.substr(0, 1000) + other + win.substr(1000));
    std::vector<ClipCluster> cl{{a.bases, clipsOf(a, 14)}, {b.bases, clipsOf(b, 1)}};
    std::vector<AlignedClip> extra;
    std::deque<SVCalledCandidate> out;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, cl, extra, false, false, false, out));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].alts.size(), 1u);
    EXPECT_EQ(out[0].alts[0].size(), 301u);
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{0, 14}));
    std::vector<ClipCluster> one{{win, clipsOf(SeqRead(win), 6)}, {b.bases, clipsOf(b, 1)}};
    out.clear();
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, one, extra, false, false, false, out));
    EXPECT_TRUE(out.empty());
    fx.caller->param.min_dp = 1;
    ASSERT_TRUE(eng.callFromConsensus(0, s, e, win, none, one, extra, false, false, false, out));
    EXPECT_EQ(out.size(), 1u);
    fx.caller->param.min_dp = 2;
  }
}

TEST(LongReadSVCall, ReadClipsOfRecords) {
  CallFixture probe;
  const std::string& R = probe.refText;
  auto seg = [&](int a, int b) { return R.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)); };
  const std::string junk = randomBases(2000, 77);
  std::string sam;
  // r1: one record over both ends.
  sam += rec("r1", 0, 1000, "3000M", seg(1000, 4000));
  // r2: primary (soft clip) on the left end, supplementary on the right end.
  sam += rec("r2", 0, 1000, "1000M1000S", seg(1000, 2000) + seg(3000, 4000), "\tSA:Z:c1,3001,+,1000H1000M,60,0;");
  sam += rec("r2", 2048, 3000, "1000H1000M", seg(3000, 4000), "\tSA:Z:c1,1001,+,1000M1000S,60,0;");
  // r3: two hard-clipped supplementaries; the primary lies elsewhere.
  const std::string r3 = seg(1000, 2000) + seg(3000, 4000);
  sam += rec("r3", 0, 20000, "2000M", r3, "");
  sam += rec("r3", 2048, 1000, "1000M1000H", seg(1000, 2000), "\tSA:Z:c1,20001,+,2000M,60,0;");
  sam += rec("r3", 2048, 3000, "1000H1000M", seg(3000, 4000), "\tSA:Z:c1,20001,+,2000M,60,0;");
  // r4: records on opposite strands.
  sam += rec("r4", 0, 1000, "1000M1000S", seg(1000, 2000) + junk.substr(0, 1000));
  sam += rec("r4", 2064, 3000, "1000S1000M", junk.substr(0, 1000) + seg(3000, 4000));
  // r5: starts inside [s, s + 40) after a soft clip; ends past e.
  sam += rec("r5", 0, 1520, "30S2480M", junk.substr(0, 30) + seg(1520, 4000));
  // r6: an unsupported read starting after s2 (its head is unstable).
  sam += rec("r6", 0, 1300, "2700M", seg(1300, 4000));
  // r7: its "SA" names an unknown contig and a bad position before the
  // primary; r8: only unknown contigs.
  sam += rec("r7", 0, 30000, "2000M", seg(30000, 32000));
  sam += rec("r7", 2048, 35000, "1000M1000H", seg(35000, 36000),
             "\tSA:Z:zz,30001,+,2000M,60,0;c1,3x,+,2000M,60,0;c1,30001,+,2000M,60,0;");
  sam += rec("r8", 2048, 35100, "1000M1000H", seg(35100, 36100), "\tSA:Z:zz,30001,+,2000M,60,0;");
  CallFixture fx(sam);
  SvCaller::Engine eng(fx.caller.get());
  const Locus s = 1500, e = 3500;
  fx.cache->setContig("c1");
  eng.cache->setContig("c1");
  eng.cache->advance(s, e);
  std::list<Read*> reads;
  std::map<std::string, ReadSvClip> clips;
  std::vector<AlignedClip> out;
  std::map<std::string, int> supports{{"r1", 0}, {"r2", 0}, {"r3", 0}, {"r4", 0}, {"r5", 0}};
  eng.getReadClips(eng.cache.get(), s, e, true, supports, 1200, 3800, reads, clips, out);
  std::map<std::string, AlignedClip*> by;
  for (AlignedClip& c : out) by[c.rc.read->name] = &c;
  ASSERT_TRUE(by.count("r1"));
  {
    AlignedClip& c = *by["r1"];
    EXPECT_FALSE(c.rev);
    EXPECT_TRUE(c.spanning);
    EXPECT_EQ(c.rc.soff, 500);
    EXPECT_EQ(c.rc.eoff, 2500);
    auto [p, n] = c.getSeq();
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), seg(1500, 3500));
  }
  ASSERT_TRUE(by.count("r2"));
  {
    // The tail moved onto the primary, which holds its sequenced position.
    const ReadSvClip& c = clips["r2"];
    EXPECT_EQ(c.bnds[0].read, c.bnds[1].read);
    EXPECT_EQ(c.bnds[1].index, c.bnds[0].index);
    EXPECT_EQ(by["r2"]->rc.soff, 500);
    EXPECT_EQ(by["r2"]->rc.eoff, 1500);
  }
  ASSERT_TRUE(by.count("r3"));
  {
    // Both breakends on the fetched primary, with negated indexes.
    const ReadSvClip& c = clips["r3"];
    EXPECT_LT(c.bnds[1].index, 0);
    EXPECT_EQ(c.bnds[0].read, c.bnds[1].read);
    ASSERT_EQ(eng.mainReads.size(), 1u);
    EXPECT_EQ(c.bnds[0].read, eng.mainReads.front());
    EXPECT_EQ(c.bnds[0].read->pos, 20000u);
    auto [p, n] = by["r3"]->getSeq();
    EXPECT_EQ(std::string(p, static_cast<size_t>(n)), seg(1500, 2000) + seg(3000, 3500));
  }
  // Opposite strands: the name stays, without breakends.
  ASSERT_TRUE(clips.count("r4"));
  EXPECT_FALSE(clips["r4"].bnds[0].set());
  EXPECT_FALSE(clips["r4"].bnds[1].set());
  EXPECT_FALSE(by.count("r4"));
  // A record starting within 40 bases of s reaches the left end past its soft clip.
  ASSERT_TRUE(by.count("r5"));
  EXPECT_EQ(by["r5"]->rc.soff, 30);
  // An unsupported read starting after s2 keeps only its tail.
  ASSERT_TRUE(clips.count("r6"));
  EXPECT_FALSE(clips["r6"].bnds[0].set());
  EXPECT_TRUE(clips["r6"].bnds[1].set());
  eng.freeMainReads();
  {
    eng.cache->advance(35000, 35200);
    std::list<Read*> sup;
    eng.cache->fetch(35000, 35200, 0, sup);
    std::map<std::string, const Read*> byName;
    for (const Read* r : sup) byName[r->name] = r;
    ASSERT_TRUE(byName.count("r7") && byName.count("r8"));
    const Read* m = eng.fetchMainRead(byName["r7"]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pos, 30000u);
    EXPECT_EQ(m->flag & 0x800, 0);
    EXPECT_EQ(eng.fetchMainRead(byName["r8"]), nullptr);
    eng.freeMainReads();
  }
  // A stretch of exactly max_clip_len stays; one base more is dropped.
  for (int maxLen : {2000, 1999}) {
    LongReadSVParam p;
    p.max_clip_len = maxLen;
    fx.caller->param = p;
    SvCaller::Engine e2(fx.caller.get());
    e2.cache->setContig("c1");
    e2.cache->advance(s, e);
    std::list<Read*> rr;
    std::map<std::string, ReadSvClip> cc;
    std::vector<AlignedClip> oo;
    e2.getReadClips(e2.cache.get(), s, e, false, {}, s, e, rr, cc, oo);
    bool r1 = false;
    for (const AlignedClip& c : oo) r1 |= std::string(c.rc.read->name) == "r1";
    EXPECT_EQ(r1, maxLen == 2000) << maxLen;
  }
}

TEST(LongReadSVCall, GroupingIntoClustersAndShards) {
  CallFixture fx;
  auto add = [&](uint32_t p0, uint32_t p1, int32_t svlen, bool s0 = true, bool s1 = false) {
    SVCalledCandidate c;
    c.bnds[0] = {0, p0, s0};
    c.bnds[1] = {0, p1, s1};
    c.svlen = svlen;
    c.junction = true;
    c.bnd_lo[0] = c.bnd_hi[0] = p0;
    c.bnd_lo[1] = c.bnd_hi[1] = p1;
    fx.caller->list.push_back(c);
  };
  auto sizes = [&]() {
    std::deque<SvCaller::Shard> shards;
    fx.caller->groupCandidates(shards);
    std::vector<std::vector<size_t>> v;
    for (auto& sh : shards) {
      v.emplace_back();
      for (auto& cl : sh) v.back().push_back(cl.size());
    }
    fx.caller->list.clear();
    return v;
  };
  using V = std::vector<std::vector<size_t>>;
  add(1000, 1200, 0);
  add(1690, 1800, 0);
  EXPECT_EQ(sizes(), (V{{2}}));
  add(1000, 1200, 0);
  add(1700, 1800, 0);
  EXPECT_EQ(sizes(), (V{{1, 1}}));
  // A 50000-base deletion sits alone and closes the open cluster unsplit.
  add(1000, 1200, 0);
  add(1100, 51100, 0);
  add(1150, 1300, 0);
  EXPECT_EQ(sizes(), (V{{1, 1, 1}}));
  // Breakends are left out by default and kept alone without ignore_bnd.
  add(1000, 1200, 0);
  add(1100, 1100, 0, true, true);
  EXPECT_EQ(sizes(), (V{{1}}));
  fx.caller->param.ignore_bnd = false;
  add(1000, 1200, 0);
  add(1100, 1100, 0, true, true);
  EXPECT_EQ(sizes(), (V{{1, 1}}));
  fx.caller->param.ignore_bnd = true;
  // 1200 overlapping insertions split below 1000 members and 10000 span.
  for (int i = 0; i < 1200; ++i) add(static_cast<uint32_t>(10000 + 15 * i), static_cast<uint32_t>(10000 + 15 * i), 100);
  {
    std::deque<SvCaller::Shard> shards;
    fx.caller->groupCandidates(shards);
    size_t total = 0;
    for (auto& sh : shards)
      for (auto& cl : sh) {
        total += cl.size();
        EXPECT_LT(cl.size(), 1000u);
        EXPECT_LT(cl.back()->bnds[0].pos - cl.front()->bnds[0].pos + 2 * 500, 10000u);
      }
    EXPECT_EQ(total, 1200u);
    EXPECT_GT(shards[0].size(), 1u);
    fx.caller->list.clear();
  }
  // Clusters starting at 0, 60000 and 100001 form two shards.
  add(0, 100, 0);
  add(60000, 60100, 0);
  add(100001, 100101, 0);
  EXPECT_EQ(sizes(), (V{{1, 1}, {1}}));
  // split: a range within both limits is not cut; the widest gap is.
  std::vector<int> cuts;
  split(100, 10, {10, 20, 30}, {0, 5, 8}, {5, 12}, 0, 3, cuts);
  EXPECT_TRUE(cuts.empty());
  split(10, 10, {10, 20, 30}, {0, 15, 25}, {-5, -5}, 0, 3, cuts);
  EXPECT_EQ(cuts, (std::vector<int>{1, 2}));
}

TEST(LongReadSVCall, RecordText) {
  CallFixture fx;
  auto site = [&](uint32_t pos, int refLen, std::vector<std::string> alts, std::vector<int32_t> counts) {
    SVCalledCandidate c;
    c.bnds[0] = {0, pos, true};
    c.bnds[1] = {0, pos + static_cast<uint32_t>(refLen), false};
    c.junction = true;
    c.alts = std::move(alts);
    c.allele_counts = std::move(counts);
    c.name = "c1_1_2";
    c.num_haps = 3;
    c.allele_haps.assign(c.allele_counts.size(), {});
    return c;
  };
  auto text = [&](const std::vector<SVCalledCandidate>& recs, LongReadSVParam p) {
    fx.caller->param = p;
    fx.caller->indexContig = -1;
    const std::string path = fx.dir.file("r.vcf");
    {
      VCFWriter w("SvCaller");
      w.open(path.c_str());
      w.index->setContigs(fx.contigs);
      VCFHeader h;
      h.setContigs(fx.contigs, nullptr);
      h.addSample("s");
      w.writeHeader(h);
      for (const SVCalledCandidate& c : recs) fx.caller->saveRecord(w, c);
      fx.caller->finishIndexContig(w);
      w.close();
    }
    std::string body;
    std::istringstream in(testutil::read_file(path));
    for (std::string l; std::getline(in, l);)
      if (!l.empty() && l[0] != '#') body += l + "\n";
    return body;
  };
  const std::string anchor = fx.ref(999, 1000);
  const std::string ins = anchor + randomBases(60, 3);
  LongReadSVParam p;
  struct GtCase {
    std::vector<std::string> alts;
    std::vector<int32_t> counts;
    const char* sample;  // "" when nothing is written
  } gts[] = {
      {{ins}, {10, 2}, "0/1:10,2"},
      {{ins}, {10, 1}, ""},
      {{ins}, {0, 1}, ""},
      {{ins}, {0, 4}, "1/1:0,4"},
      {{ins, ins + "A"}, {2, 4, 4}, "1/2:2,4,4"},
      {{ins, ins + "A"}, {5, 4, 1}, "0/1:5,4,1"},
  };
  for (const GtCase& g : gts) {
    const std::string t = text({site(999, 1, g.alts, g.counts)}, p);
    if (!*g.sample) {
      EXPECT_EQ(t, "") << g.sample;
      continue;
    }
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.substr(t.rfind('\t') + 1), std::string(g.sample) + "\n");
    EXPECT_NE(t.find("\tSVTYPE=INS;SVLEN=60"), std::string::npos) << t;
  }
  // The whole line of an insertion, and its phased form with num_haps 2.
  {
    SVCalledCandidate c = site(999, 1, {ins}, {3, 6});
    EXPECT_EQ(text({c}, p), "c1\t1000\t.\t" + anchor + "\t" + ins +
                                "\t60\t.\tSVTYPE=INS;SVLEN=60;AF=0.667;END=1000\tGT:AD\t0/1:3,6\n");
    c.num_haps = 2;
    c.allele_haps = {{0}, {1}};
    EXPECT_EQ(text({c}, p), "c1\t1000\t.\t" + anchor + "\t" + ins +
                                "\t60\t.\tSVTYPE=INS;SVLEN=60;AF=0.667;END=1000\tGT:AD:PID:PGT\t0/1:3,6:c1_1_2:0|1\n");
    c.allele_haps = {{1}, {0}};
    EXPECT_NE(text({c}, p).find(":c1_1_2:1|0\n"), std::string::npos);
  }
  // A 3000-base REF with a 1-base ALT under call_mode 1 is a DEL (type 6);
  // with defaults it is a DEL too; debug adds CID and RID.
  {
    LongReadSVParam q;
    q.small_sv_size = 2000;
    SVCalledCandidate c = site(1999, 3000, {fx.ref(1999, 2000)}, {1, 5});
    c.cid = 20003;
    c.rid = 0;
    std::string t = text({c}, q);
    EXPECT_NE(t.find("\tSVTYPE=DEL;SVLEN=-2999;AF=0.833;END=4999\t"), std::string::npos) << t;
    EXPECT_EQ(t.find("CID"), std::string::npos);
    q.debug = 1;
    t = text({c}, q);
    EXPECT_NE(t.find(";END=4999;CID=20003;RID=0\t"), std::string::npos) << t;
  }
  // Too small a change writes nothing.
  EXPECT_EQ(text({site(999, 1, {anchor + "ACGT"}, {1, 5})}, p), "");
  // No records: the header and an index.
  EXPECT_EQ(text({}, p), "");
}

// The candidate filter of the calling stage, before the model.
TEST(LongReadSVCall, CandidateFilter) {
  auto cand = [](uint32_t p0, uint32_t p1, int32_t svlen) {
    SVCandidate c;
    c.bnds[0] = {0, p0, true};
    c.bnds[1] = {0, p1, false};
    c.svlen = svlen;
    c.junction = true;
    return c;
  };
  SVCandidate filtered = cand(1000, 2000, 0), twoContigs = cand(1000, 2000, 0), sameStrands = cand(1000, 2000, 0),
              link = cand(1000, 2000, 0), sameReverse = cand(1000, 2000, 0);
  filtered.filter = 2;
  twoContigs.bnds[1].tid = 1;
  sameStrands.bnds[1].strand = true;
  sameReverse.bnds[0].strand = false;
  link.junction = false;
  struct Case {
    const char* what;
    SVCandidate c;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"deletion of 1000", cand(1000, 2000, 0), true},
      {"filter 2", filtered, false},
      {"two contigs", twoContigs, false},
      {"equal strands", sameStrands, false},
      {"equal reverse strands", sameReverse, false},
      {"link", link, false},
      {"d 130000", cand(1000, 131000, 0), false},
      {"d 120000", cand(1000, 121000, 0), false},
      {"d 119999", cand(1000, 120999, 0), true},
      {"insertion of 39", cand(1000, 1000, 39), false},
      {"insertion of 40", cand(1000, 1000, 40), true},
      {"deletion of 39", cand(1000, 1039, 0), false},
      {"deletion of 40", cand(1000, 1040, 0), true},
      {"d 100 with svlen 61 (39 deleted)", cand(1000, 1100, 61), false},
      {"d 130000 with a longer insertion", cand(1000, 131000, 130040), true},
  };
  LongReadSVParam p;
  for (const Case& t : cases) EXPECT_EQ(svKeptForCalling(t.c, p), t.kept) << t.what;
  // call_mode 1's small_sv_size of 2000 moves neither limit of the size test.
  p.small_sv_size = 2000;
  EXPECT_FALSE(svKeptForCalling(cand(1000, 131000, 0), p));
  EXPECT_TRUE(svKeptForCalling(cand(1000, 120999, 0), p));
}

// The serial calling path: cluster ids (shard x 10000 + cluster) and the
// shards named by dbgshard.
static std::vector<std::pair<int, int>> g_calledClusters;
static void recordCluster(int shard, int cluster) { g_calledClusters.emplace_back(shard, cluster); }

TEST(LongReadSVCall, SerialShardsAndClusterIds) {
  constexpr int kLen = 400000;
  const std::string R = testutil::repeatFreeBases(kLen, 5);
  auto seg = [&](int a, int b) { return R.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)); };
  // Six reads with a 500-base deletion at [245500, 246000).
  std::string sam;
  for (int i = 0; i < 6; ++i)
    sam += rec("d" + std::to_string(i), 0, 244000, "1500M500D1500M", seg(244000, 245500) + seg(246000, 247500));
  CallFixture fx(sam, LongReadSVParam(), kLen);
  ASSERT_EQ(fx.refText, R);
  auto cand = [](uint32_t p0, uint32_t p1) {
    SVCalledCandidate c;
    c.bnds[0] = {0, p0, true};
    c.bnds[1] = {0, p1, false};
    c.junction = true;
    c.bnd_lo[0] = c.bnd_hi[0] = p0;
    c.bnd_lo[1] = c.bnd_hi[1] = p1;
    return c;
  };
  // Shards of 100 kb: {1000}, {120000}, {240000, 241000, 242000, the
  // deletion twice}, {360000}. A lone candidate with exact bounds calls
  // nothing; the two of the deletion call its region.
  auto run = [&](const std::string& out, const char* dbgshard, int debug) {
    VCFHeader header;
    LongReadSVParam p;
    p.debug = debug;
    SvCaller caller("LongReadSV", &fx.names, p, nullptr, fx.fa.get(), fx.cache.get(), nullptr, nullptr, &header,
                    nullptr, &fx.contigs, &fx.contigIndex, fx.dir.file(out));
    caller.samples = {"s"};
    for (const auto& [a, b] : std::vector<std::pair<uint32_t, uint32_t>>{{1000, 1500},
                                                                           {120000, 120500},
                                                                           {240000, 240500},
                                                                           {241000, 241500},
                                                                           {242000, 242500},
                                                                           {245500, 246000},
                                                                           {245500, 246000},
                                                                           {360000, 360500}})
        caller.list.push_back(cand(a, b));
    caller.clusterHook = recordCluster;
    g_calledClusters.clear();
    if (dbgshard) setenv("dbgshard", dbgshard, 1);
    const std::string err = stderrOf([&] { caller.callCandidates(); });
    unsetenv("dbgshard");
    return err;
  };
  using Calls = std::vector<std::pair<int, int>>;
  const Calls all = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {3, 0}};
  std::string err = run("a.vcf.gz", nullptr, 1);
  EXPECT_EQ(g_calledClusters, all);
  EXPECT_NE(err.find("Total 8 candidates, 4 Clusters shards\n"), std::string::npos) << err.substr(0, 400);
  EXPECT_NE(err.find("Call sv cluster 20003 (2) begin"), std::string::npos);
  // The fourth cluster of shard 2 is written with CID 20003, RID 0 (the
  // deletion at its leftmost equivalent place, two bases before).
  const std::string body =
      testutil::run_output("zcat '" + fx.dir.file("a.vcf.gz") + "' | grep -v '^#'");
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << body;
  EXPECT_EQ(body.rfind("c1\t245498\t", 0), 0u) << body;
  EXPECT_NE(body.find("\tSVTYPE=DEL;SVLEN=-500;AF=1.000;END=245998;CID=20003;RID=0\t"), std::string::npos) << body;
  // dbgshard "0,2" calls shards 0 and 2 only; the same record comes out.
  err = run("b.vcf.gz", "0,2", 1);
  EXPECT_EQ(g_calledClusters, (Calls{{0, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}}));
  EXPECT_EQ(testutil::run_output("zcat '" + fx.dir.file("b.vcf.gz") + "' | grep -v '^#'"), body);
  err = run("c.vcf.gz", "3", 0);
  EXPECT_EQ(g_calledClusters, (Calls{{3, 0}}));
  EXPECT_EQ(testutil::run_output("zcat '" + fx.dir.file("c.vcf.gz") + "' | grep -vc '^#'"), "0\n");
  // Without debug the record carries no CID and RID.
  run("d.vcf.gz", nullptr, 0);
  EXPECT_EQ(g_calledClusters, all);
  EXPECT_EQ(testutil::run_output("zcat '" + fx.dir.file("d.vcf.gz") + "' | grep -v '^#' | grep -c 'CID='"), "0\n");
}

TEST(LongReadSVCall, FailingClusterMessage) {
  CallFixture fx;
  SVCalledCandidate c;
  c.bnds[0] = {0, 1000, true};
  c.bnds[1] = {0, 1100, false};
  c.junction = true;
  c.bnd_lo[0] = c.bnd_hi[0] = 1000;
  c.bnd_lo[1] = c.bnd_hi[1] = 1100;
  fx.caller->list.push_back(c);
  fx.caller->clusterHook = [](int shard, int cluster) {
    if (shard == 2 && cluster == 1) throw std::runtime_error("forced");
  };
  SvCaller::Shard shard{{&fx.caller->list[0]}, {&fx.caller->list[0]}};
  std::deque<SVCalledCandidate> out;
  try {
    fx.caller->callShard(2, shard, out);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "LongReadSV: Failed to call cluster shard 2 cluster 1: forced");
  }
}

TEST(LongReadSVCall, OneSidedClipMatching) {
  CallFixture fx;
  SvCaller::Engine eng(fx.caller.get());
  // A head-only read of its own record (no hard clip): each cut is the h
  // bases after the head offset.
  auto headOnly = [](const SeqRead& r, int off) {
    ReadSvClip c;
    c.bnds[0].index = 0;
    c.bnds[0].read = &r.read;
    c.bnds[0].off = off;
    c.bnds[0].qpos = off;
    return c;
  };
  const std::string read = randomBases(2100, 41);
  SeqRead r(read, "d");
  auto withTail = [&](int common, unsigned seed) {
    return read.substr(0, static_cast<size_t>(common)) + randomBases(static_cast<size_t>(2014 - common), seed);
  };
  // k-mer scores: 1600 and 1599 of 2000 windows (0.80 and 0.7995) drop the
  // read; 1600 and 1596 (0.80 and 0.798) attach it to the first cluster.
  struct KmerCase {
    int second;  // common prefix of the second consensus
    bool attached;
  } kcases[] = {{1613, false}, {1610, true}};
  for (const KmerCase& t : kcases) {
    std::vector<ClipCluster> cl{{withTail(1614, 50), {}}, {withTail(t.second, 51), {}}};
    std::map<std::string, ReadSvClip> clips{{"d", headOnly(r, 0)}};
    std::vector<AlignedClip> extra;
    eng.matchDanglingReadsByKmer(clips, cl, extra);
    EXPECT_TRUE(extra.empty());
    ASSERT_EQ(cl[0].second.size(), t.attached ? 1u : 0u) << t.second;
    EXPECT_TRUE(cl[1].second.empty());
    if (t.attached) {
      EXPECT_FALSE(cl[0].second[0].spanning);
      EXPECT_EQ(cl[0].second[0].rc.soff, 0);
      EXPECT_EQ(cl[0].second[0].rc.eoff, 2014);
    }
  }
  // A candidate of k - 1 bases (the record ends 14 bases after the head)
  // scores 0 even though its bases open the 20-base consensus.
  {
    std::vector<ClipCluster> cl{{read.substr(2086) + randomBases(6, 52), {}}};
    std::map<std::string, ReadSvClip> clips{{"d", headOnly(r, 2086)}};
    std::vector<AlignedClip> extra;
    eng.matchDanglingReadsByKmer(clips, cl, extra);
    EXPECT_TRUE(cl[0].second.empty());
    // With 15 bases it attaches.
    clips = {{"d", headOnly(r, 2085)}};
    cl[0].first = read.substr(2085) + randomBases(5, 52);
    eng.matchDanglingReadsByKmer(clips, cl, extra);
    ASSERT_EQ(cl[0].second.size(), 1u);
    EXPECT_EQ(cl[0].second[0].rc.eoff, 2100);
  }
  // An empty consensus (a deletion): the cut is empty; the alignment
  // matcher accepts it, the k-mer matcher scores it 0 and drops it.
  {
    std::vector<ClipCluster> cl{{"", {}}};
    std::map<std::string, ReadSvClip> clips{{"d", headOnly(r, 500)}};
    std::vector<AlignedClip> extra;
    eng.matchDanglingReads(clips, cl, extra);
    ASSERT_EQ(cl[0].second.size(), 1u);
    EXPECT_EQ(cl[0].second[0].length(), 0);
    EXPECT_TRUE(extra.empty());
    cl[0].second.clear();
    eng.matchDanglingReadsByKmer(clips, cl, extra);
    EXPECT_TRUE(cl[0].second.empty());
  }
  // Two clusters accepting by alignment: the read goes to the extra list,
  // cut for cluster 0 (305 bases); one accepting cluster takes it.
  {
    const std::string x = read.substr(100, 300);
    std::vector<ClipCluster> cl{{x + randomBases(5, 53), {}}, {x, {}}};
    std::map<std::string, ReadSvClip> clips{{"d", headOnly(r, 100)}};
    std::vector<AlignedClip> extra;
    eng.matchDanglingReads(clips, cl, extra);
    EXPECT_TRUE(cl[0].second.empty());
    EXPECT_TRUE(cl[1].second.empty());
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra[0].rc.soff, 100);
    EXPECT_EQ(extra[0].length(), 305);
    extra.clear();
    cl[1].first = randomBases(300, 54);
    eng.matchDanglingReads(clips, cl, extra);
    EXPECT_EQ(cl[0].second.size(), 1u);
    EXPECT_TRUE(extra.empty());
  }
}

TEST(LongReadSVCall, OneSidedClipsFromMainReads) {
  // Two reads of 2000 bases whose first 500 align at 1000 and 2000 as
  // supplementaries with a trailing hard clip; their primaries lie at 20000
  // on the reverse strand ("m") and at 22000 on the forward strand ("f").
  const std::string O = randomBases(2000, 61), P = randomBases(2000, 62);
  std::string sam;
  sam += rec("m", 2048, 1000, "500M1500H", O.substr(0, 500), "\tSA:Z:c1,20001,-,2000M,60,0;");
  sam += rec("m", 16, 20000, "2000M", revcomp(O), "\tSA:Z:c1,1001,+,500M1500H,60,0;");
  sam += rec("f", 2048, 2000, "500M1500H", P.substr(0, 500), "\tSA:Z:c1,22001,+,2000M,60,0;");
  sam += rec("f", 0, 22000, "2000M", P, "\tSA:Z:c1,2001,+,500M1500H,60,0;");
  sam += rec("g", 2048, 3000, "500M1500H", O.substr(0, 500), "\tSA:Z:zz,1,+,2000M,60,0;");
  CallFixture fx(sam);
  SvCaller::Engine eng(fx.caller.get());
  auto supplementary = [&](const char* name, Locus at) {
    eng.cache->setContig("c1");
    eng.cache->advance(at, at + 500);
    std::list<Read*> got;
    eng.cache->fetch(at, at + 500, 0, got);
    for (const Read* r : got)
      if (std::string(r->name) == name && (r->flag & 0x800)) return r;
    return static_cast<const Read*>(nullptr);
  };
  // A head-only entry 300 bases into the supplementary: 200 bases follow it
  // in the record.
  struct Case {
    const char* name;
    Locus at;
    int h;           // consensus length
    Locus mainPos;   // of the record cut, or 0 for the supplementary itself
    bool rev;
    int soff, eoff;
  } cases[] = {
      {"m", 1000, 150, 0, false, 300, 450},       // enough bases: its own record
      {"m", 1000, 600, 20000, true, 1100, 1700},  // fetched, other strand: reverse-complemented
      {"f", 2000, 600, 22000, false, 300, 900},   // fetched, same strand
      {"f", 2000, 200, 0, false, 300, 500},       // exactly H bases left: its own record
  };
  for (const Case& t : cases) {
    const Read* S = supplementary(t.name, t.at);
    ASSERT_NE(S, nullptr) << t.name;
    const std::string& bases = t.name[0] == 'm' ? O : P;
    ReadSvClip c;
    c.bnds[0].index = 0;
    c.bnds[0].read = S;
    c.bnds[0].off = 300;
    c.bnds[0].qpos = 300;
    std::vector<ClipCluster> cl{{bases.substr(300, static_cast<size_t>(t.h)), {}}};
    std::map<std::string, ReadSvClip> clips{{t.name, c}};
    std::vector<AlignedClip> extra;
    eng.matchDanglingReadsByKmer(clips, cl, extra);
    ASSERT_EQ(cl[0].second.size(), 1u) << t.name << " " << t.h;
    AlignedClip& a = cl[0].second[0];
    if (t.mainPos) {
      EXPECT_NE(a.rc.read, S);
      EXPECT_EQ(a.rc.read->pos, t.mainPos);
      EXPECT_EQ(a.rc.read->flag & 0x800, 0);
    } else {
      EXPECT_EQ(a.rc.read, S);
    }
    EXPECT_EQ(a.rev, t.rev);
    EXPECT_EQ(a.rc.soff, t.soff);
    EXPECT_EQ(a.rc.eoff, t.eoff);
    auto [seq, n] = a.getSeq();
    EXPECT_EQ(std::string(seq, static_cast<size_t>(n)), bases.substr(300, static_cast<size_t>(t.eoff - t.soff)));
    eng.freeMainReads();
  }
  // A failed fetch (the "SA" entry names an unknown contig) skips the
  // entry: neither a cluster nor the extra list gets it.
  {
    const Read* S = supplementary("g", 3000);
    ASSERT_NE(S, nullptr);
    ReadSvClip c;
    c.bnds[0].index = 0;
    c.bnds[0].read = S;
    c.bnds[0].off = 300;
    c.bnds[0].qpos = 300;
    std::vector<ClipCluster> cl{{O.substr(300, 600), {}}};
    std::map<std::string, ReadSvClip> clips{{"g", c}};
    std::vector<AlignedClip> extra;
    eng.matchDanglingReads(clips, cl, extra);
    EXPECT_TRUE(cl[0].second.empty());
    EXPECT_TRUE(extra.empty());
  }
}

TEST(LongReadSVCall, RegionCalling) {
  CallFixture probe;
  const std::string& R = probe.refText;
  auto seg = [&](int a, int b) { return R.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)); };
  std::string sam;
  // Six reads with a 500-base deletion at [5500, 6000).
  for (int i = 0; i < 6; ++i)
    sam += rec("d" + std::to_string(i), 0, 4000, "1500M500D1500M", seg(4000, 5500) + seg(6000, 7500));
  // One read with the same deletion at [15500, 16000).
  sam += rec("e0", 0, 14000, "1500M500D1500M", seg(14000, 15500) + seg(16000, 17500));
  // Insertions of 5 and 3 bases at 25600 and 31600.
  sam += rec("i5", 0, 24000, "1600M5I1400M", seg(24000, 25600) + "ACGTA" + seg(25600, 27000));
  sam += rec("i3", 0, 30000, "1600M3I1400M", seg(30000, 31600) + "ACG" + seg(31600, 33000));
  // 501 short reads over [35100, 35500), one of mapping quality 10.
  for (int i = 0; i <= 500; ++i) {
    std::string r = rec("p" + std::to_string(i), 0, 35100 + i % 200, "200M", seg(35100 + i % 200, 35300 + i % 200));
    if (i == 250) r.replace(r.find("\t60\t"), 4, "\t10\t");
    sam += r;
  }
  CallFixture fx(sam);
  auto call = [&](Locus s, Locus e, Locus lastLoc, std::deque<SVCalledCandidate>& out, Locus* after = nullptr) {
    SvCaller::Engine eng(fx.caller.get());
    eng.last_loc = lastLoc;
    out.push_back(SVCalledCandidate());
    const int r = eng.callRegionBases(0, s, e, out);
    if (after) *after = eng.last_loc;
    return r;
  };
  std::deque<SVCalledCandidate> out;
  // The extension of [5500, 6000) is [5399, 6100): the deletion marks 100
  // bases on each side of it. A previous call ending at or after the
  // extension's end skips the region; one ending more than 40 bases into it
  // moves its start to last_loc - 40.
  struct LastLocCase {
    Locus last_loc;
    int result;
    const char* name;  // of the one record, or "" for none
  } lastLocs[] = {{0, 0, "c1_5399_6100"},    {5439, 0, "c1_5399_6100"}, {5440, 0, "c1_5400_6100"},
                  {5499, 0, "c1_5459_6100"}, {6100, 1, ""},             {7000, 1, ""}};
  for (const LastLocCase& t : lastLocs) {
    Locus after = 0;
    EXPECT_EQ(call(5500, 6000, t.last_loc, out, &after), t.result) << t.last_loc;
    if (!*t.name) {
      EXPECT_TRUE(out.empty()) << t.last_loc;
      EXPECT_EQ(after, t.last_loc);
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << t.last_loc;
    EXPECT_EQ(out[0].name, t.name);
    EXPECT_EQ(out[0].bnds[1].pos - out[0].bnds[0].pos, 501u);
    ASSERT_EQ(out[0].alts.size(), 1u);
    EXPECT_EQ(out[0].alts[0].size(), 1u);
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{0, 6}));
    EXPECT_EQ(after, 6100u);
  }
  // One clip against min_dp 2 returns 2 with nothing; min_dp 1 calls it.
  EXPECT_EQ(call(15500, 16000, 0, out), 2);
  EXPECT_TRUE(out.empty());
  fx.caller->param.min_dp = 1;
  EXPECT_EQ(call(15500, 16000, 0, out), 0);
  EXPECT_EQ(out.size(), 1u);
  fx.caller->param.min_dp = 2;
  // A region of exactly large_del_size bases goes on (no clips there: 2);
  // one base more, or an end before the start, returns 1.
  fx.caller->param.large_del_size = 1000;
  EXPECT_EQ(call(10000, 11000, 0, out), 2);
  EXPECT_EQ(call(10000, 11001, 0, out), 1);
  EXPECT_EQ(call(10000, 9999, 0, out), 1);
  EXPECT_TRUE(out.empty());
  fx.caller->param.large_del_size = LongReadSVParam().large_del_size;
  // 500 reads over the padded window go on (no read spans the window: 2);
  // 501, the low-quality one kept by min_map_qual 0, skip the region.
  EXPECT_EQ(call(35200, 35300, 0, out), 2);
  fx.caller->param.min_map_qual = 0;
  EXPECT_EQ(call(35200, 35300, 0, out), 1);
  fx.caller->param.min_map_qual = LongReadSVParam().min_map_qual;
  // Locus status: the 5-base insertion marks [25500, 25700); the 3-base one
  // and the reads' ends (outside the padded windows) mark nothing.
  fx.caller->param.debug = 2;
  std::string err = stderrOf([&] { call(25500, 26000, 0, out); });
  EXPECT_EQ(statusRuns(err), (std::vector<std::pair<int, int>>{{25500, 25699}})) << err.substr(0, 300);
  EXPECT_NE(err.find("locus_status 25000-26500: "), std::string::npos);
  EXPECT_NE(err.find("s_padding=25000 e_padding=26500 min_h=0 min_t=0 s_ext=25400 e_ext=26100\n"), std::string::npos)
      << err.substr(0, 300);
  err = stderrOf([&] { call(31500, 32000, 0, out); });
  EXPECT_NE(err.find("locus_status 31000-32500: "), std::string::npos);
  EXPECT_TRUE(statusRuns(err).empty());
  fx.caller->param.debug = 0;
}

TEST(LongReadSVCall, ClusterSelection) {
  // Clusters of 7, 3, 7, 1 and 3 clips keep the first and the third; the
  // other seven clips go to the extra list in cluster order. With two, the
  // larger comes first.
  struct Case {
    std::vector<int> sizes;
    std::vector<int> kept;  // first clip index of each kept cluster
    size_t extra;
  } cases[] = {{{7, 3, 7, 1, 3}, {0, 10}, 7}, {{3, 7}, {3, 0}, 0}, {{4}, {0}, 0}, {{2, 5, 5}, {2, 7}, 2}};
  SeqRead r("ACGT");
  for (const Case& t : cases) {
    std::vector<ClipCluster> cl;
    int next = 0;
    for (int n : t.sizes) {
      cl.emplace_back(std::to_string(next), std::vector<AlignedClip>());
      for (int i = 0; i < n; ++i) {
        cl.back().second.push_back(r.clip());
        cl.back().second.back().anchor_start = next++;
      }
    }
    std::vector<AlignedClip> extra;
    keepTwoLargestClusters(cl, extra);
    std::vector<int> kept;
    for (const ClipCluster& c : cl) kept.push_back(std::stoi(c.first));
    EXPECT_EQ(kept, t.kept);
    ASSERT_EQ(extra.size(), t.extra);
    for (size_t i = 1; i < extra.size(); ++i) EXPECT_LT(extra[i - 1].anchor_start, extra[i].anchor_start);
    if (t.sizes.size() == 5) {
      EXPECT_EQ(extra.front().anchor_start, 7);
      EXPECT_EQ(extra.back().anchor_start, 20);
    }
  }
}

TEST(LongReadSVCall, CandidateCallers) {
  CallFixture probe;
  const std::string& R = probe.refText;
  auto seg = [&](int a, int b) { return R.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)); };
  const std::string ins = randomBases(300, 91);
  std::string sam;
  // A 1500-base deletion at [10000, 11500) on three reads, two reads of
  // the reference.
  for (int i = 0; i < 3; ++i)
    sam += rec("L" + std::to_string(i), 0, 8000, "2000M1500D2000M", seg(8000, 10000) + seg(11500, 13500));
  for (int i = 0; i < 2; ++i) sam += rec("N" + std::to_string(i), 0, 8000, "5500M", seg(8000, 13500));
  // A 300-base insertion at 30000 on three reads, two of the reference.
  for (int i = 0; i < 3; ++i)
    sam += rec("I" + std::to_string(i), 0, 28000, "2000M300I2000M", seg(28000, 30000) + ins + seg(30000, 32000));
  for (int i = 0; i < 2; ++i) sam += rec("M" + std::to_string(i), 0, 28000, "4000M", seg(28000, 32000));
  LongReadSVParam p;
  p.small_sv_size = 1000;
  CallFixture fx(sam, p);
  auto cand = [](uint32_t p0, uint32_t p1, int32_t svlen, std::vector<const char*> reads, int32_t len) {
    SVCalledCandidate c;
    c.bnds[0] = {0, p0, true};
    c.bnds[1] = {0, p1, false};
    c.svlen = svlen;
    c.junction = true;
    c.bnd_lo[0] = c.bnd_hi[0] = p0;
    c.bnd_lo[1] = c.bnd_hi[1] = p1;
    for (const char* n : reads) c.reads[n].len = len;
    return c;
  };
  // Long deletions: supported, unsupported (every clip of a non-supporting
  // read: 0 and nothing), and a window without reads (2).
  {
    struct Case {
      uint32_t p0, p1;
      std::vector<const char*> reads;
      int result;
      size_t records;
    } cases[] = {{10000, 11500, {"L0", "L1", "L2"}, 0, 1}, {10000, 11500, {}, 0, 0}, {20000, 21500, {"L0"}, 2, 0}};
    for (const Case& t : cases) {
      SvCaller::Engine eng(fx.caller.get());
      SVCalledCandidate c = cand(t.p0, t.p1, 0, t.reads, 1500);
      std::deque<SVCalledCandidate> out(1);
      // callSingleCanidate takes the long-deletion caller for d = 1500.
      EXPECT_EQ(eng.callLongDelByConsensus(c, out), t.result) << t.p0 << " " << t.reads.size();
      ASSERT_EQ(out.size(), t.records);
      std::deque<SVCalledCandidate> again;
      SvCaller::Engine e2(fx.caller.get());
      e2.callSingleCanidate(c, again);
      EXPECT_EQ(again.size(), t.records);
      if (!t.records) continue;
      EXPECT_EQ(out[0].bnds[1].pos - out[0].bnds[0].pos, 1501u);
      ASSERT_EQ(out[0].alts.size(), 1u);
      EXPECT_EQ(out[0].alts[0].size(), 1u);
      EXPECT_EQ(eng.last_loc, 11650u);
    }
  }
  // The candidate-bases caller with the ".case" file open at debug 3: one
  // block per cluster, its clip sequences and then its consensus.
  {
    testutil::TempDir d;
    FILE* caseFile = fopen(d.file("c.case").c_str(), "w");
    ASSERT_NE(caseFile, nullptr);
    fx.caller->caseFile = caseFile;
    fx.caller->param.debug = 3;
    SvCaller::Engine eng(fx.caller.get());
    SVCalledCandidate c = cand(30000, 30000, 300, {"I0", "I1", "I2"}, 300);
    std::deque<SVCalledCandidate> out;
    int r = -1;
    const std::string err = stderrOf([&] { r = eng.callCandidateBasesByConsensus(c, out); });
    fx.caller->caseFile = nullptr;
    fx.caller->param.debug = 0;
    fclose(caseFile);
    EXPECT_EQ(r, 0);
    EXPECT_NE(err.find("cluster_acs has (3,2) reads\n"), std::string::npos);
    const std::string alt = seg(29970, 30000) + ins + seg(30000, 30030), ref = seg(29970, 30030);
    EXPECT_EQ(testutil::read_file(d.file("c.case")), ">c1:29970_30030:0\n" + alt + "\n" + alt + "\n" + alt + "\n" +
                                                         alt + "\n>c1:29970_30030:1\n" + ref + "\n" + ref + "\n" +
                                                         ref + "\n");
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].alts.size(), 1u);
    EXPECT_EQ(out[0].alts[0].size(), 301u);
    EXPECT_EQ(out[0].allele_counts, (std::vector<int32_t>{2, 3}));
  }
}

TEST(LongReadSVCall, BandedEndToEndEqualsFullMatrix) {
  // Sequences and edited copies (substitutions, short and long indels, an
  // insertion and a deletion that cancel out in length), and unrelated
  // pairs: the banded alignment gives the full matrix's score, offset and
  // CIGAR, with both scorings of the calling stage.
  std::mt19937 rng(7);
  const SMITHWATERMAN::Parameters scorings[] = {{1, -4, -6, -1}, {4, -3, -50, -1}};
  const char* B = "ACGT";
  auto randSeq = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += B[rng() % 4];
    return s;
  };
  int fromBand = 0, total = 0;
  for (int t = 0; t < 120; ++t) {
    const int len = 1 + static_cast<int>(rng() % 2000);
    const std::string ref = randSeq(len);
    std::string alt = ref;
    switch (t % 4) {
      case 0:  // scattered substitutions and short indels
        for (int e = 0, ne = static_cast<int>(rng() % 40); e < ne && !alt.empty(); ++e) {
          const size_t at = rng() % alt.size();
          if (rng() % 3 == 0) alt[at] = B[rng() % 4];
          else if (rng() % 2) alt.erase(at, 1 + rng() % 4);
          else alt.insert(at, randSeq(1 + static_cast<int>(rng() % 4)));
        }
        break;
      case 1:  // one long insertion or deletion
        if (rng() % 2) alt.insert(rng() % (alt.size() + 1), randSeq(50 + static_cast<int>(rng() % 400)));
        else if (alt.size() > 10) alt.erase(rng() % (alt.size() / 2), 1 + rng() % (alt.size() / 2));
        break;
      case 2: {  // an insertion and a deletion of one length
        const size_t k = 20 + rng() % 200;
        if (alt.size() > 2 * k + 10) {
          alt.erase(alt.size() / 4, k);
          alt.insert(3 * alt.size() / 4, randSeq(static_cast<int>(k)));
        }
        break;
      }
      default:  // unrelated
        alt = randSeq(1 + static_cast<int>(rng() % 2000));
    }
    if (alt.empty()) alt = "A";
    for (const SMITHWATERMAN::Parameters& p : scorings) {
      const int m = static_cast<int>(ref.size()), n = static_cast<int>(alt.size());
      SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::END_TO_END);
      Cigar a, b;
      SMITHWATERMAN::SWPairwiseAlignmentResult ra(&a), rb(&b);
      svAlignEndToEnd(sw, ra, ref.data(), m, alt.data(), n, p);
      sw.align(rb, ref.data(), m, alt.data(), n, p);
      ASSERT_EQ(a.toString(), b.toString()) << t << " " << m << " " << n;
      EXPECT_EQ(ra.score, rb.score) << t;
      EXPECT_EQ(ra.offset, rb.offset) << t;
      // Whether the first band already answered.
      Cigar c;
      SMITHWATERMAN::SWPairwiseAlignmentResult rc(&c);
      const int band = std::abs(m - n) + 64;
      if (static_cast<int64_t>(2 * band - 1) * std::max(m, n) * 8 < static_cast<int64_t>(m) * n) {
        sw.align(rc, ref.data(), m, alt.data(), n, band, p);
        fromBand += rc.offset >= 0 && rc.score > svOutsideBandBound(m, n, band, p);
      }
      ++total;
    }
  }
  // Long enough pairs with scattered edits are answered by the first band,
  // pairs with long indels by wider bands or the full matrix.
  EXPECT_GE(fromBand, 10);
  // The bound: a path through the band's edge holds 2 band - |n - m| gap
  // bases; 100 and 90 bases with band 20: 30 gap bases, 80 pairs.
  EXPECT_EQ(svOutsideBandBound(100, 90, 20, SMITHWATERMAN::Parameters(1, -4, -6, -1)), 80 - 30 - 5);
}
