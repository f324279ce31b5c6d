// The multi-k-mer assembler's run on simulated reads, the fix-up from k to
// k + 1, and its faults mended (repeats, huge graphs, dump names).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "support/germline_assembler.h"
#include "support/test_util.h"

namespace {

using GRAPH::KmerPathGraph;

std::unique_ptr<MultiKmerAssembler> germline(int depth) { return testutil::germlineMultiKmerAssembler(depth); }

std::string randomSeq(std::mt19937& g, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("ACGT"[g() % 4]);
  return s;
}

// Error-free reads of 100 bases every `step` bases along each haplotype.
struct Input {
  std::string refBases;
  Haplotype ref;
  std::vector<std::string> reads;
  GRAPH::ReadSequenceList list{0, 0};

  Input(std::string r, const std::vector<std::string>& haps, int step, const char* contig = "chr1")
      : refBases(std::move(r)) {
    ref = Haplotype::reference(refBases.c_str(), GenomeLoc(1000, 1000 + int(refBases.size()), contig));
    for (const std::string& h : haps)
      for (size_t s = 0; s + 100 <= h.size(); s += size_t(step)) reads.push_back(h.substr(s, 100));
    GRAPH::ReadSequence rs;
    rs.sample = "XXX_UNNAMED_XXX";
    rs.name = "ref";
    rs.bases = refBases.c_str();
    rs.stop = rs.anchorEnd = int(refBases.size());
    rs.isRef = true;
    list.add(rs);
    for (const std::string& s : reads) {
      GRAPH::ReadSequence q;
      q.sample = "s";
      q.name = "r";
      q.bases = s.c_str();
      q.stop = q.anchorEnd = int(s.size());
      list.add(q);
      list.updateStats(int(s.size()));
    }
  }
  std::vector<std::string> assemble(MultiKmerAssembler& a) {
    AssemblyResultSet out;
    a.runLocalAssembly_(list, ref, out);
    std::vector<std::string> got;
    for (const Haplotype* h : out.haplotypes) got.emplace_back(h->bases, h->length);
    EXPECT_TRUE(out.refHaplotype != nullptr);
    return got;
  }
};

TEST(MultiKmerAssembler, FindsSimulatedHaplotypes) {
  std::mt19937 g(21);
  std::string ref = randomSeq(g, 300);
  std::string snv = ref;
  snv[120] = snv[120] == 'A' ? 'G' : 'A';
  std::string ins = ref.substr(0, 180) + "GATTACA" + ref.substr(180);
  std::string del = ref.substr(0, 60) + ref.substr(72);
  Input in(ref, {ref, snv, ins, del}, 2);
  auto a = germline(100);
  std::vector<std::string> got = in.assemble(*a);
  std::set<std::string> set(got.begin(), got.end());
  EXPECT_TRUE(set.count(ref));
  EXPECT_TRUE(set.count(snv));
  EXPECT_TRUE(set.count(ins));
  EXPECT_TRUE(set.count(del));
  EXPECT_EQ(got[0], ref);  // the reference enters first
  // The same input gives the same haplotypes in the same order.
  auto b = germline(100);
  EXPECT_EQ(in.assemble(*b), got);
}

TEST(MultiKmerAssembler, RepeatsInTheReferenceDoNotStopTheRun) {
  std::mt19937 g(22);
  for (int kind = 0; kind < 3; ++kind) {
    std::string ref = randomSeq(g, 120);
    if (kind == 0) ref += std::string(30, 'A');
    if (kind == 1) ref += ref.substr(40, 8) + randomSeq(g, 20) + ref.substr(40, 8);
    if (kind == 2) ref += std::string("ACACACACACACACACACACACACACAC");
    ref += randomSeq(g, 150);
    std::string alt = ref;
    alt[60] = alt[60] == 'C' ? 'T' : 'C';
    Input in(ref, {ref, alt}, 3);
    auto a = germline(60);
    std::vector<std::string> got = in.assemble(*a);
    ASSERT_FALSE(got.empty()) << kind;
    EXPECT_EQ(got[0], ref);
    std::set<std::string> set(got.begin(), got.end());
    EXPECT_TRUE(set.count(alt)) << kind;
  }
}

TEST(MultiKmerAssembler, NoReadsKeepsTheReference) {
  std::mt19937 g(23);
  Input in(randomSeq(g, 200), {}, 1);
  auto a = germline(0);
  std::vector<std::string> got = in.assemble(*a);
  ASSERT_GE(got.size(), 1u);
  EXPECT_EQ(got[0], in.refBases);
}

// Reference k-mer graph of 70 bubbles in series, handed to the finishing
// stage: too many haplotypes to enumerate, so only the reference stays.
TEST(MultiKmerAssembler, HugeGraphIsGivenUpInBoundedMemory) {
  auto a = germline(30);
  std::mt19937 g(24);
  std::string refBases = randomSeq(g, 300);
  Haplotype ref = Haplotype::reference(refBases.c_str(), GenomeLoc(0, 300, "chr1"));
  KmerPathGraphResult r;
  r.status = 2;
  r.graph = new KmerPathGraph;
  r.haps = new std::vector<HaplotypeInfo>;
  KmerPathGraph& pg = *r.graph;
  pg.k = 4;
  for (int i = 0; i <= 70; ++i) pg.addKmer();
  for (int i = 0; i < 70; ++i) {
    std::string a1 = "AAAAA", c1 = "CCCCC";
    pg.addPath(i, i + 1, a1, true);
    pg.addPath(i, i + 1, c1, false);
  }
  pg.ref_source = 0;
  pg.ref_sink = 70;
  AssemblyResultSet out;
  out.add(&ref);
  GRAPH::ReadSequenceList reads(0, 0);
  testing::internal::CaptureStderr();
  a->finishAssembly(r, ref, out, reads);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.haplotypes.size(), 1u);
  EXPECT_NE(log.find("skip enumerateHaplotypes chr1:1-300 due to big hap number 18446744073709551615"),
            std::string::npos)
      << log;
}

// A junction with one way in and two ways out, read counts {big, 1}.
struct Junction {
  KmerPathGraph in, out;
  std::vector<std::string> reads;
  std::vector<GRAPH::ReadSequence> seqs;
  // A way out of 2k bases ending without out-paths is a tip.
  Junction(int majority, bool tip0 = false, bool tip1 = false) {
    in.k = 3;
    for (int i = 0; i < 4; ++i) in.addKmer();  // S, K (TTT), E0, E1
    std::string p0 = "AAACTTT", p1 = tip0 ? "TTTGCC" : "TTTGCCC", p2 = tip1 ? "TTTAGG" : "TTTAGGG";
    in.addPath(0, 1, p0, true);
    in.addPath(1, 2, p1, true);
    in.addPath(1, 3, p2, false);
    for (int u : {0, 1, 2}) in.kmers[size_t(u)].isRef = 1;
    in.ref_source = 0;
    in.ref_sink = 2;
    for (int i = 0; i < majority; ++i) reads.push_back("ACTTTG");
    reads.push_back("ACTTTA");
    seqs.resize(reads.size());
    in.kmers[1].readHits = in.allocHits(3);
    for (size_t i = 0; i < reads.size(); ++i) {
      seqs[i].bases = reads[i].c_str();
      seqs[i].stop = 6;
      in.hitPool[size_t(in.kmers[1].readHits)].hits.push_back({&seqs[i], 2});
    }
  }
  // The "link vertex" lines of one fix-up.
  int links(bool localPrune, bool clean) {
    MultiKmerAssembler::PruneParam P;
    P.localPrune = localPrune;
    std::vector<HaplotypeInfo> haps;
    testing::internal::CaptureStderr();
    MultiKmerAssembler::fixupKmerPathGraph(in, out, haps, false, true, clean, P, false, false);
    std::string log = testing::internal::GetCapturedStderr();
    int n = 0;
    for (size_t at = 0; (at = log.find("link vertex", at)) != std::string::npos; ++at) ++n;
    return n;
  }
};

TEST(FixupKmerPathGraph, LocalPruneClearsWeakLinksOnly) {
  {
    Junction j(10);  // 1 of 11: z = 0.90, kept
    EXPECT_EQ(j.links(true, false), 2);
    EXPECT_EQ(j.out.k, 4);
  }
  {
    Junction j(40);  // 1 of 41: z = 2.81, cleared
    EXPECT_EQ(j.links(true, false), 1);
  }
  {
    Junction j(40);  // no local prune: both read links
    EXPECT_EQ(j.links(false, false), 2);
  }
  {
    // A clean graph joins the one way in to every way out.
    Junction j(40);
    EXPECT_EQ(j.links(true, true), 2);
  }
}

// Tips double N for their cell and for every later cell of the row: with
// counts {20, 1} the weak cell stays (z = 1.75) until an out-path before or
// at it is a tip (z = 2.85); {10, 1} stays even then (z = 1.81).
TEST(FixupKmerPathGraph, LocalPruneCountsTips) {
  struct Case {
    int majority;
    bool tip0, tip1;
    int links;
  } cases[] = {{20, false, false, 2}, {20, false, true, 1}, {20, true, false, 1}, {10, false, true, 2}};
  for (const Case& c : cases) {
    Junction j(c.majority, c.tip0, c.tip1);
    EXPECT_EQ(j.links(true, false), c.links) << c.majority << c.tip0 << c.tip1;
  }
}

// A junction whose reference occurrence is its only evidence gets a
// reference connection (flag 2); reads add flag 1 to the same pair, or a
// read connection of their own to another way out.
TEST(FixupKmerPathGraph, ReferenceOccurrenceLinks) {
  struct Case {
    std::string read;  // shown three times; empty for none
    std::vector<std::string> lines;
  } cases[] = {
      {"", {"link vertex 1 to 2 with flag 2\n"}},
      {"ACTTTG", {"link vertex 1 to 2 with flag 3\n"}},
      {"ACTTTA", {"link vertex 1 to 2 with flag 2\n", "link vertex 1 to 4 with flag 1\n"}},
  };
  for (const Case& c : cases) {
    KmerPathGraph in, out;
    in.k = 3;
    for (int i = 0; i < 4; ++i) in.addKmer();  // S, K (TTT), E0, E1
    std::string p0 = "AAACTTT", p1 = "TTTGCCC", p2 = "TTTAGGG";
    in.addPath(0, 1, p0, true);
    in.addPath(1, 2, p1, true);
    in.addPath(1, 3, p2, false);
    for (int u : {0, 1, 2}) in.kmers[size_t(u)].isRef = 1;
    in.ref_source = 0;
    in.ref_sink = 2;
    const std::string refBases = "AAACTTTGCCC";
    GRAPH::ReadSequence refSeq;
    refSeq.bases = refBases.c_str();
    refSeq.stop = 11;
    refSeq.isRef = true;
    in.kmers[1].refHits = in.allocHits(3);
    in.hitPool[size_t(in.kmers[1].refHits)].hits.push_back({&refSeq, 4});
    std::vector<GRAPH::ReadSequence> seqs(c.read.empty() ? 0 : 3);
    if (!seqs.empty()) in.kmers[1].readHits = in.allocHits(3);
    for (GRAPH::ReadSequence& q : seqs) {
      q.bases = c.read.c_str();
      q.stop = 6;
      in.hitPool[size_t(in.kmers[1].readHits)].hits.push_back({&q, 2});
    }
    MultiKmerAssembler::PruneParam P;
    std::vector<HaplotypeInfo> haps;
    testing::internal::CaptureStderr();
    MultiKmerAssembler::fixupKmerPathGraph(in, out, haps, false, true, false, P, false, false);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t at = 0; (at = log.find("link vertex", at)) != std::string::npos; ++at)
      lines.push_back(log.substr(at, log.find('\n', at) + 1 - at));
    EXPECT_EQ(lines, c.lines) << c.read;
    // The reference runs through on reference paths.
    int refThrough = 0;
    for (const GRAPH::KmerPath& p : out.paths)
      if (!p.not_valid && p.seq.find("CTTTG") != std::string::npos) refThrough += p.isRef ? 1 : -1;
    EXPECT_EQ(refThrough, 1) << c.read;
    EXPECT_EQ(out.kmers[size_t(out.ref_source)].isRef, 1) << c.read;
  }
}

// Isolated non-reference paths are set aside as haplotypes only with
// keepIsolatedPaths, carrying the anchors of their ends; an isolated
// reference path stays.
TEST(FixupKmerPathGraph, KeepIsolatedPaths) {
  for (bool keep : {true, false}) {
    KmerPathGraph in, out;
    in.k = 3;
    for (int i = 0; i < 4; ++i) in.addKmer();  // S, E, X, Y
    std::string ref = "AAACCCGGG", alt = "TTTAGTTG";
    in.addPath(0, 1, ref, true);
    in.addPath(2, 3, alt, false);
    in.kmers[0].isRef = in.kmers[1].isRef = 1;
    in.kmers[2].refStartAnchor = 1;
    in.ref_source = 0;
    in.ref_sink = 1;
    MultiKmerAssembler::PruneParam P;
    std::vector<HaplotypeInfo> haps;
    testing::internal::CaptureStderr();
    MultiKmerAssembler::fixupKmerPathGraph(in, out, haps, true, true, false, P, keep, false);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.paths.size(), 2u);
    EXPECT_FALSE(out.paths[0].not_valid);  // the reference path
    EXPECT_EQ(bool(out.paths[1].not_valid), keep);
    EXPECT_EQ(bool(out.kmers[size_t(out.paths[1].start_kmer_id)].not_valid), keep);
    EXPECT_EQ(bool(out.kmers[size_t(out.paths[1].end_kmer_id)].not_valid), keep);
    EXPECT_EQ(log.find("remove iso path 1(2-3): TTTAGTTG\n") != std::string::npos, keep) << log;
    EXPECT_EQ(log.find("remove iso path 0"), std::string::npos);
    ASSERT_EQ(haps.size(), keep ? 1u : 0u);
    if (keep) {
      EXPECT_EQ(haps[0].bases, "TTTAGTTG");
      EXPECT_FALSE(haps[0].isRef);
      EXPECT_TRUE(haps[0].is_start);
      EXPECT_FALSE(haps[0].is_end);
    }
  }
}

TEST(FixupKmerPathGraph, JunctionJoinsWhatReadsShow) {
  // In-paths ending ...A TTT and ...C TTT, out-paths TTT G... and TTT T...;
  // reads show only A-G and C-T.
  KmerPathGraph in, out;
  in.k = 3;
  for (int i = 0; i < 5; ++i) in.addKmer();  // S0, S1, K, E0, E1
  std::string a = "GGGATTT", c = "CCCCTTT", gg = "TTTGAAA", t = "TTTTCCA";
  in.addPath(0, 2, a, true);
  in.addPath(1, 2, c, false);
  in.addPath(2, 3, gg, true);
  in.addPath(2, 4, t, false);
  for (int u : {0, 2, 3}) in.kmers[size_t(u)].isRef = 1;
  in.ref_source = 0;
  in.ref_sink = 3;
  std::vector<std::string> reads = {"GATTTGA", "CCTTTTC"};
  std::vector<GRAPH::ReadSequence> seqs(2);
  in.kmers[2].readHits = in.allocHits(3);
  for (size_t i = 0; i < 2; ++i) {
    seqs[i].bases = reads[i].c_str();
    seqs[i].stop = 7;
    in.hitPool[size_t(in.kmers[2].readHits)].hits.push_back({&seqs[i], 2});
  }
  MultiKmerAssembler::PruneParam P;
  std::vector<HaplotypeInfo> haps;
  MultiKmerAssembler::fixupKmerPathGraph(in, out, haps, false, false, false, P, false, false);
  std::set<std::string> seqsOut;
  for (const GRAPH::KmerPath& p : out.paths)
    if (!p.not_valid) seqsOut.insert(p.seq);
  // After compaction the two ways through stay apart.
  EXPECT_TRUE(seqsOut.count("GGGATTTGAAA")) << *seqsOut.begin();
  EXPECT_TRUE(seqsOut.count("CCCCTTTTCCA"));
  EXPECT_EQ(seqsOut.size(), 2u);
}

TEST(FixupKmerPathGraph, OneStepPathsAndTips) {
  KmerPathGraph in, out;
  in.k = 3;
  for (int i = 0; i < 4; ++i) in.addKmer();  // S, E, X, Y
  std::string p0 = "AAACCC", p1 = "GGGT", p2 = "AAAGCCC";
  in.addPath(0, 1, p0, true);   // 2k bases from a start without in-paths: a tip
  in.addPath(2, 3, p1, true);   // one step: one output k-mer, no path
  in.addPath(0, 1, p2, false);  // 2k + 1 bases: never a tip
  in.kmers[0].isRef = in.kmers[1].isRef = 1;
  in.ref_source = 0;
  in.ref_sink = 1;
  MultiKmerAssembler::PruneParam P;
  std::vector<HaplotypeInfo> haps;
  testing::internal::CaptureStderr();
  MultiKmerAssembler::fixupKmerPathGraph(in, out, haps, true, true, false, P, false, false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("prevPath 0 is a tip, len=6."), std::string::npos) << log;
  EXPECT_NE(log.find("prevPath 1 is a tip, len=4."), std::string::npos);
  EXPECT_EQ(log.find("prevPath 2 is a tip"), std::string::npos);
  EXPECT_NE(log.find("remove iso kmer : GGGT"), std::string::npos);
  ASSERT_EQ(haps.size(), 1u);
  EXPECT_EQ(haps[0].bases, "GGGT");
  EXPECT_TRUE(haps[0].isRef);
  EXPECT_EQ(out.k, 4);
  EXPECT_TRUE(in.paths[0].seq.empty());  // moved into the output
  EXPECT_EQ(in.paths[1].seq, "GGGT");    // a single step stays
  int valid = 0;
  for (const GRAPH::KmerPath& p : out.paths) valid += !p.not_valid;
  EXPECT_EQ(valid, 2);
  // Without isoKmersToHaps the k-mer still goes, and no haplotype comes.
  KmerPathGraph in2, out2;
  in2.k = 3;
  for (int i = 0; i < 4; ++i) in2.addKmer();
  std::string q0 = "AAACCC", q1 = "GGGT";
  in2.addPath(0, 1, q0, true);
  in2.addPath(2, 3, q1, false);
  in2.ref_source = 0;
  in2.ref_sink = 1;
  std::vector<HaplotypeInfo> none;
  testing::internal::CaptureStderr();
  MultiKmerAssembler::fixupKmerPathGraph(in2, out2, none, false, true, false, P, false, false);
  log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(none.empty());
  EXPECT_NE(log.find("remove iso kmer : GGGT\n"), std::string::npos);  // still printed
  int validKmers = 0;
  for (const GRAPH::KmerNode& u : out2.kmers) validKmers += !u.not_valid;
  EXPECT_EQ(validKmers, 2);
}

TEST(MultiKmerAssembler, DumpNamesStayInsideTheWorkingDirectory) {
  if (!testutil::have_tool("dot")) PELMORIX_TOOL_MISSING();
  testutil::TempDir dir;
  const std::string sub = dir.file("work");
  ASSERT_EQ(testutil::run("mkdir -p " + sub), 0);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(sub.c_str()), 0);
  std::mt19937 g(25);
  std::string ref = randomSeq(g, 200);
  std::string alt = ref;
  alt[90] = alt[90] == 'A' ? 'C' : 'A';
  {
    Input in(ref, {ref, alt}, 3, "../x");
    auto a = germline(60);
    a->debugFlags = 0x84;
    testing::internal::CaptureStderr();
    in.assemble(*a);
    testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(chdir(old), 0);
  std::vector<std::string> files = testutil::list_dir(sub);
  EXPECT_FALSE(files.empty());
  const std::regex safe("[A-Za-z0-9._:-]+");
  int dots = 0;
  for (const std::string& f : files) {
    EXPECT_TRUE(std::regex_match(f, safe)) << f;
    EXPECT_NE(f[0], '.') << f;
    if (f.rfind("kmerpathgraph_", 0) == 0) {
      ++dots;
      EXPECT_EQ(testutil::run("dot -Tsvg -o /dev/null " + sub + "/" + f), 0) << f;
    }
  }
  EXPECT_GT(dots, 0);
  EXPECT_EQ(testutil::list_dir(dir.path()), std::vector<std::string>{"work"});
}

// hasLoop of the topology of a path-graph dump read back: its k-mers and
// paths, with self-loop paths left out when `selfLoops` is false.
bool dumpHasLoop(const std::string& text, bool selfLoops) {
  KmerPathGraph g;
  g.k = 1;
  std::vector<std::pair<int, int>> edges;
  std::set<int> nodes;
  const std::regex node("\tV(\\d+) \\[label="), edge("\tV(\\d+) -> V(\\d+) \\[label=\"P");
  for (std::sregex_iterator it(text.begin(), text.end(), node), end; it != end; ++it) nodes.insert(std::stoi((*it)[1]));
  for (std::sregex_iterator it(text.begin(), text.end(), edge), end; it != end; ++it)
    edges.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  const int n = nodes.empty() ? 0 : *nodes.rbegin() + 1;
  for (int i = 0; i < n; ++i) {
    g.addKmer();
    g.kmers[size_t(i)].not_valid = !nodes.count(i);
  }
  for (auto [a, b] : edges) {
    EXPECT_TRUE(nodes.count(a) && nodes.count(b)) << "path to a k-mer the dump does not list";
    if (!selfLoops && a == b) continue;
    std::string seq = "AC";
    g.addPath(a, b, seq, false);
  }
  return g.hasLoop();
}

// Every path-graph dump of dump mode, judged by graphviz: it parses, it has
// the node and edge counts its header promises (the k-mers and paths plus
// the two reference ends), and graphviz finds a cycle exactly where
// hasLoop does, except that acyclic does not count a self-loop as a cycle.
TEST(MultiKmerAssembler, PathGraphDumpsJudgedByGraphviz) {
  for (const char* tool : {"dot", "gc", "acyclic"})
    if (!testutil::have_tool(tool)) PELMORIX_TOOL_MISSING() << tool;
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::mt19937 g(26);
  // A repeated 12-mer (a cycle through several k-mers up to k = 12), a
  // 30-base homopolymer (a self-loop up to k = 29), and plain sequence.
  struct Case {
    std::string contig, ref;
  };
  std::vector<Case> cases;
  {
    std::string a = randomSeq(g, 100), r = randomSeq(g, 12);
    cases.push_back({"rep", a + r + randomSeq(g, 20) + r + randomSeq(g, 120)});
    cases.push_back({"homo", randomSeq(g, 120) + std::string(30, 'A') + randomSeq(g, 120)});
    cases.push_back({"plain", randomSeq(g, 250)});
  }
  int cyclic = 0, selfOnly = 0, acyclic = 0;
  for (const Case& c : cases) {
    std::string alt = c.ref;
    alt[60] = alt[60] == 'A' ? 'C' : 'A';
    {
      Input in(c.ref, {c.ref, alt}, 3, c.contig.c_str());
      auto a = germline(60);
      a->debugFlags = 0x84;
      testing::internal::CaptureStderr();
      in.assemble(*a);
      testing::internal::GetCapturedStderr();
    }
    int dumps = 0;
    for (const std::string& f : testutil::list_dir(dir.path())) {
      if (f.rfind("kmerpathgraph_" + c.contig, 0) != 0) continue;
      ++dumps;
      const std::string path = dir.file(f);
      EXPECT_EQ(testutil::run("dot -Tsvg -o /dev/null " + path), 0) << f;
      const std::string text = testutil::read_file(path);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(text, m, std::regex("^digraph PathGraph_K\\d+_KC(\\d+)_EC(\\d+)_"))) << f;
      int status = -1;
      const std::string counts = testutil::run_output("gc -n -e " + path, &status);
      ASSERT_EQ(status, 0) << f;
      int nodes = -1, edges = -1;
      ASSERT_EQ(sscanf(counts.c_str(), "%d %d", &nodes, &edges), 2) << counts;
      EXPECT_EQ(nodes, std::stoi(m[1]) + 2) << f;
      EXPECT_EQ(edges, std::stoi(m[2]) + 2) << f;
      const bool hasLoop = dumpHasLoop(text, true);
      const bool beyondSelfLoops = dumpHasLoop(text, false);
      const int rc = testutil::run("acyclic -n " + path);
      ASSERT_TRUE(rc == 0 || rc == 1) << f << " " << rc;
      if (hasLoop && !beyondSelfLoops) {
        ++selfOnly;
        EXPECT_EQ(rc, 0) << f << ": the only cycles are self-loops, which acyclic does not count";
      } else {
        EXPECT_EQ(rc == 1, hasLoop) << f << ": acyclic and hasLoop disagree";
        (hasLoop ? cyclic : acyclic) += 1;
      }
    }
    EXPECT_GT(dumps, 0) << c.contig;
  }
  ASSERT_EQ(chdir(old), 0);
  // Each kind of graph was judged.
  EXPECT_GT(cyclic, 0);
  EXPECT_GT(selfOnly, 0);
  EXPECT_GT(acyclic, 0);
}

}  // namespace
