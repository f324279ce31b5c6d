// The realignment round trip: the SAM reader on hand-made alignment lines,
// the selection of the remaining breakpoints, and the whole step with fake
// mapper scripts (canned SAM output, recorded arguments, exit statuses).
#include "algo/TNsv/TNsv/Realign.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/TNsv/BreakpointGroups.h"
#include "base/exception.h"
#include "support/test_util.h"

namespace {

using namespace tnsv;

std::string samLine(const std::string& name, int flag, const std::string& rname, int pos, int mapq = 60) {
  return name + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t" + std::to_string(mapq) +
         "\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n";
}

struct Reader {
  testutil::TempDir dir;
  PackingStore store;
  std::vector<PointMtStruct> pts;
  Selection sel;
  HitMap hits;
  std::vector<SplitReadCandidate> IS, ID, DS, DD;
  std::vector<PileupFileSet> pileups;
  std::vector<std::string> tags;
  std::string err;
  Reader() {
    pts.resize(3);
    for (size_t i = 0; i < pts.size(); ++i) pts[i].pos = 1000 + 100 * static_cast<uint32_t>(i);
    sel["chr1"] = {&pts[0], &pts[1]};
    sel["chrUn_x1"] = {&pts[2]};
    for (auto& [c, v] : sel) hits[c].resize(v.size());
  }
  int read(const std::string& body, bool fus = false) {
    const std::string path = dir.file("in.sam");
    testutil::write_file(path, "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n" + body);
    RealignTargets t{sel, hits, IS, ID, DS, DD, pileups, tags, 100000, fus};
    testing::internal::CaptureStderr();
    const int r = readRealignedAlignments(path, t);
    err = testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST(Realign, ReaderBreakpointHits) {
  Reader r;
  // another contig first, then its own (farther away): the own contig wins
  EXPECT_EQ(r.read(samLine("RS_chr1_0", 0, "chr2", 1005) + samLine("RS_chr1_0", 0, "chr1", 4000, 33), true), 0);
  EXPECT_EQ(r.hits["chr1"][0].contig, "chr1");
  EXPECT_EQ(r.hits["chr1"][0].pos, 4000u);
  EXPECT_EQ(r.hits["chr1"][0].hitMapq, 33);
  // on its own contig only a closer alignment replaces it; other contigs no longer
  r.read(samLine("RS_chr1_0", 0, "chr1", 5000) + samLine("RS_chr1_0", 0, "chr2", 1000) +
             samLine("RS_chr1_0", 16, "chr1", 1500),
         true);
  EXPECT_EQ(r.hits["chr1"][0].pos, 1500u);
  // without the FUS switch a reverse alignment or another contig is ignored
  r.read(samLine("RS_chr1_1", 16, "chr1", 1100) + samLine("RS_chr1_1", 0, "chr2", 1100));
  EXPECT_EQ(r.hits["chr1"][1].pos, HitRecord::kNoHit);
  // unmapped reads are skipped; a contig with '_' in its name is parsed
  r.read(samLine("RS_chr1_1", 4, "chr1", 1100) + samLine("RS_chrUn_x1_0", 0, "chrUn_x1", 777));
  EXPECT_EQ(r.hits["chr1"][1].pos, HitRecord::kNoHit);
  EXPECT_EQ(r.hits["chrUn_x1"][0].pos, 777u);
  EXPECT_EQ(r.err, "");
}

TEST(Realign, ReaderBadItemsAndLines) {
  struct Case {
    const char* what;
    std::string body;
    int result;
    std::string message;
  } cases[] = {
      {"header only", "", 0, ""},
      {"index past the list", samLine("RS_chr1_2", 0, "chr1", 1000), 0, "Unrecognized SV item: RS_chr1_2\n"},
      {"contig not selected", samLine("RS_chr9_0", 0, "chr9", 1000), 0, "Unrecognized SV item: RS_chr9_0\n"},
      {"index not a number", samLine("DS_chr1_x", 0, "chr1", 1000), 0, "Unrecognized SV item: DS_chr1_x\n"},
      {"double without L or R", samLine("DD_chr1_0", 0, "chr1", 1000), 0, "Unrecognized SV item: DD_chr1_0\n"},
      {"unknown prefix", samLine("QQ_chr1_0", 0, "chr1", 1000), 0, "Unrecognized SV prefix: QQ\n"},
      {"two-part name", samLine("RS_0", 0, "chr1", 1000), -1, "Wrong Qname: RS 0\n"},
      {"short line", "RS_chr1_0\t0\tchr1\t1000\n", -1, "Wrong line from: IN: RS_chr1_0 0 chr1 1000\n"},
  };
  for (const Case& c : cases) {
    Reader r;
    r.DD.resize(1);
    EXPECT_EQ(r.read(c.body), c.result) << c.what;
    std::string want = c.message;
    const size_t at = want.find("IN");
    if (at != std::string::npos) want.replace(at, 2, r.dir.file("in.sam"));
    EXPECT_EQ(r.err, want) << c.what;
    for (auto& [contig, h] : r.hits)
      for (const HitRecord& x : h) EXPECT_EQ(x.pos, HitRecord::kNoHit) << c.what;
  }
  // a malformed line stops the reading; what came before stays
  Reader r;
  EXPECT_EQ(r.read(samLine("RS_chr1_0", 0, "chr1", 1010) + "bad\tline\n" + samLine("RS_chr1_1", 0, "chr1", 1110)), -1);
  EXPECT_EQ(r.hits["chr1"][0].pos, 1010u);
  EXPECT_EQ(r.hits["chr1"][1].pos, HitRecord::kNoHit);
  // a missing file reads as empty, with a warning
  RealignTargets t{r.sel, r.hits, r.IS, r.ID, r.DS, r.DD, r.pileups, r.tags, 1000, true};
  testing::internal::CaptureStderr();
  EXPECT_EQ(readRealignedAlignments(r.dir.file("none.sam"), t), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: no alignments from the mapper"), std::string::npos);
}

TEST(Realign, ReaderSplitReadCandidates) {
  Reader r;
  r.DS.resize(1);
  r.DS[0].contig = "chr1";
  r.DS[0].pos1 = 1000;
  r.DS[0].pos2 = 1500;
  // farther than pos2: no change; reverse or another contig: ignored even with FUS; closer: taken
  r.read(samLine("DS_chr1_0", 0, "chr1", 1600) + samLine("DS_chr1_0", 16, "chr1", 1200) +
             samLine("DS_chr1_0", 0, "chr2", 1200),
         true);
  EXPECT_EQ(r.DS[0].pos2, 1500);
  r.read(samLine("DS_chr1_0", 0, "chr1", 1300));
  EXPECT_EQ(r.DS[0].pos2, 1300);
  // the text of a weak 'R' breakpoint ends at its junction: an alignment at
  // 1371 of its 30 bases puts it at 1401; one ending where it was changes nothing
  r.DS.push_back(r.DS[0]);
  r.DS[1].orient = -1;
  r.DS[1].seq1 = std::string(30, 'A');
  r.DS[1].pos2 = 1500;
  r.read(samLine("DS_chr1_1", 0, "chr1", 1470));
  EXPECT_EQ(r.DS[1].pos2, 1500);
  r.read(samLine("DS_chr1_1", 0, "chr1", 1371));
  EXPECT_EQ(r.DS[1].pos2, 1401);

  // DD: an "R" read before any "L" read of its item finds nothing
  r.DD.resize(2);
  for (SplitReadCandidate& d : r.DD) {
    d.seq1 = std::string(30, 'A');
    d.seq2 = std::string(40, 'C');
    d.pos1 = 1;
    d.pos2 = 100000;
  }
  r.read(samLine("DD_R_0", 0, "chr1", 5000) + samLine("DD_L_0", 0, "chr1", 2000));
  EXPECT_EQ(r.DD[0].pos1, 1);
  // L forward at 2000 -> 2030; R forward at 5000; the closer L (4000 -> 4030) wins
  r.read(samLine("DD_L_1", 0, "chr1", 2000) + samLine("DD_L_1", 0, "chr1", 4000) + samLine("DD_L_1", 16, "chr1", 4900) +
         samLine("DD_R_1", 0, "chr1", 5000));
  EXPECT_EQ(r.DD[1].pos1, 4030);
  EXPECT_EQ(r.DD[1].pos2, 5000);
  EXPECT_EQ(r.DD[1].contig, "chr1");
  // reverse strand: L at POS, R at POS + |seq2|, pair (R, L)
  r.DD[1].pos1 = 1, r.DD[1].pos2 = 100000;
  r.read(samLine("DD_L_1", 16, "chr1", 9000) + samLine("DD_R_1", 16, "chr1", 7000));
  EXPECT_EQ(r.DD[1].pos1, 7040);
  EXPECT_EQ(r.DD[1].pos2, 9000);

  // IS without coverage tags: the distance rule
  r.IS.resize(1);
  SplitReadCandidate& I = r.IS[0];
  I.contig = "chr1";
  I.orient = 1;
  I.offset = 20;
  I.pos1 = 3000;
  I.pos2 = 1000;
  // v = 2480 + 20 = 2500, l = 1500 < 20 + 2000: taken; v = 900 gives l < 0: skipped
  r.read(samLine("IS_chr1_0", 0, "chr1", 2480) + samLine("IS_chr1_0", 0, "chr1", 880));
  EXPECT_EQ(I.pos1, 2500);
}

// Coverage files: tag_contig.bpu, one 32-bit count per locus.
void writeCoverage(const std::string& path, const std::vector<std::pair<int, uint32_t>>& runs) {
  std::string bytes;
  for (auto [n, v] : runs)
    for (int i = 0; i < n; ++i) bytes.append(reinterpret_cast<const char*>(&v), 4);
  testutil::write_file(path, bytes);
}

TEST(Realign, ReaderCoverageRatios) {
  Reader r;
  r.tags = {r.dir.file("normal"), r.dir.file("tumor")};
  r.pileups.resize(2);
  for (PileupFileSet& s : r.pileups) s.allowOnly({"chr1"});
  // normal 20 everywhere; tumor 20 except 10 over [3900, 4200)
  writeCoverage(r.tags[0] + "_chr1.bpu", {{10000, 20}});
  writeCoverage(r.tags[1] + "_chr1.bpu", {{3900, 20}, {300, 10}, {5800, 20}});
  r.IS.resize(1);
  SplitReadCandidate& I = r.IS[0];
  I.contig = "chr1";
  I.orient = 1;
  I.offset = 0;
  I.pos1 = 3000;
  I.pos2 = 1000;
  I.covRatio1 = 2;
  // ratio 1 at 2000, 0.5 at 4050: the lowest ratio takes the position
  r.read(samLine("IS_chr1_0", 0, "chr1", 2000) + samLine("IS_chr1_0", 0, "chr1", 4050) +
         samLine("IS_chr1_0", 0, "chr1", 2500));
  EXPECT_EQ(I.pos1, 4050);
  EXPECT_FLOAT_EQ(I.covRatio1, 0.5f);
  ASSERT_EQ(I.coverage2.size(), 2u);
  EXPECT_FLOAT_EQ(I.coverage2[1], 10.0f);

  // ID with two tags: the left slot of the lowest ratio, then the right read pairs with it
  r.ID.resize(1);
  SplitReadCandidate& X = r.ID[0];
  X.seq1 = std::string(40, 'A');
  X.seq2 = std::string(40, 'C');
  X.offset = 20;
  X.offset2 = 20;
  X.covRatio1 = 1;
  X.covRatio2 = 2;  // the right read's ratio must be lower; the running best starts at 3
  X.coverage1 = {20, 20};
  r.read(samLine("ID_L_0", 0, "chr1", 1980) + samLine("ID_L_0", 0, "chr1", 4030) + samLine("ID_R_0", 0, "chr1", 6000));
  EXPECT_EQ(X.pos1, 4050);
  EXPECT_EQ(X.pos2, 6020);
  EXPECT_EQ(X.orient, 1);
  EXPECT_EQ(X.contig, "chr1");
}

// A junction X | Y seen from both sides, and a used junction.
TEST(Realign, SelectionSkipsUsedJunctions) {
  std::mt19937 rng(4);
  auto text = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
  };
  const std::string X = text(80), Y = text(80), Z = text(80);
  PackingStore store;
  PointMap points;
  points["chr1"].resize(3);
  std::vector<PointMtStruct>& v = points["chr1"];
  v[0].side = 'R';  // anchored on X, clipped into Y
  packBreakpoint(v[0], Y.substr(0, 30), X.substr(20), store);
  v[1].side = 'L';
  packBreakpoint(v[1], Z.substr(50), text(60), store);  // unrelated
  v[2].side = 'R';
  packBreakpoint(v[2], text(30), text(60), store);
  v[2].active = 0;  // consumed
  GroupList groups;
  EXPECT_EQ(selectRemainingBreakpoints(points, groups, {})["chr1"].size(), 2u);
  // the used junction X | Y in the other orientation: v[0] agrees through its reverse complement
  const std::string used = revCompBases(X + Y);
  const Selection s = selectRemainingBreakpoints(points, groups, {{used, 80}});
  ASSERT_EQ(s.at("chr1").size(), 1u);
  EXPECT_EQ(s.at("chr1")[0], &v[1]);
  const JunctionTexts j = junctionTexts(v[0]);
  EXPECT_EQ(j.text, X.substr(20) + Y.substr(0, 30));
  EXPECT_EQ(j.split, 60u);
  EXPECT_EQ(j.reverseSplit, 30u);
  EXPECT_FALSE(textsAgreeAtJunction({used, 80}, j.text, j.split));
  EXPECT_TRUE(textsAgreeAtJunction({used, 80}, j.reverse, j.reverseSplit));
}

// The whole step with a fake mapper that records its arguments and input and
// writes canned SAM lines.
struct RoundTrip {
  testutil::TempDir dir;
  PackingStore store;
  PointMap points;
  GroupList groups;
  std::vector<UsedJunction> used;
  std::vector<PileupFileSet> pileups;
  std::vector<std::string> tags;
  std::vector<SplitReadCandidate> IS, ID, DS, DD;
  int counter = 0;
  std::string err;
  std::string out;
  std::string error;  // what the step threw
  // One "DS" candidate: a deletion on chr1 from 1000 whose far end the
  // mapper's alignment gives.
  void oneDeletion() {
    DS.resize(1);
    DS[0].contig = "chr1";
    DS[0].seq1 = "ACGTTGCA";
    DS[0].pos1 = 1000;
    DS[0].pos2 = 100000;
    DS[0].orient = 1;
    DS[0].offset = 1;
  }
  // The mapper's last line: "exit N" by default.
  std::string mapper(const std::string& sam, int status, const std::string& end = "") {
    const std::string script = dir.file("fake mapper.sh");
    testutil::write_file(dir.file("canned.sam"), sam);
    testutil::write_file(script, "#!/bin/sh\n"
                                 "d=$(dirname \"$0\")\n"
                                 "printf '%s\\n' \"$#\" \"$@\" >\"$d/args\"\n"
                                 "cat >\"$d/input.fq\"\n"
                                 "ls \"$d/run\" >\"$d/during\"\n"
                                 "cat \"$d/canned.sam\"\n"
                                 "echo mapper-diagnostics >&2\n" +
                                 (end.empty() ? "exit " + std::to_string(status) : end) + "\n");
    testutil::run("chmod +x '" + script + "'");
    return shellQuote(script);
  }
  void run(const std::string& command, const std::string& reference, bool verbose = false) {
    testutil::run("mkdir -p '" + dir.file("run") + "'");
    const std::string vcf = dir.file("calls.txt");
    FILE* f = fopen(vcf.c_str(), "w");
    SvOutput o;
    o.file = f;
    PairingContext ctx{o, counter, used, groups, points, pileups, tags, 50, 100000, false};
    RealignSettings s;
    s.command = command;
    s.reference = reference;
    s.base = dir.file("run/sv_map_tmp");
    s.verbose = verbose;
    testing::internal::CaptureStderr();
    try {
      realignRemaining(ctx, s, IS, ID, DS, DD);
    } catch (const Exception& e) {
      error = e.what();
    }
    err = testing::internal::GetCapturedStderr();
    fclose(f);
    out = testutil::read_file(vcf);
  }
};

TEST(Realign, RoundTripWithFakeMapper) {
  RoundTrip t;
  t.oneDeletion();
  t.DD.resize(1);
  t.DD[0].seq1 = "AAAA";
  t.DD[0].seq2 = "CCCC";
  // the files live only during the step
  const std::string cmd = t.mapper(samLine("DS_chr1_0", 0, "chr1", 1600), 0);
  t.run(cmd, t.dir.file("my ref.fa"));
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.err.find("mapper-diagnostics"), std::string::npos);  // standard error discarded
  EXPECT_EQ(testutil::read_file(t.dir.file("args")), "1\n" + t.dir.file("my ref.fa") + "\n");
  EXPECT_EQ(testutil::read_file(t.dir.file("during")), "sv_map_tmp.fq\nsv_map_tmp.sam\n");
  EXPECT_TRUE(testutil::list_dir(t.dir.file("run")).empty());
  EXPECT_EQ(testutil::read_file(t.dir.file("input.fq")),
            "@DS_chr1_0\nACGTTGCA\n+\nACGTTGCA\n@DD_L_0\nAAAA\n+\nAAAA\n@DD_R_0\nCCCC\n+\nCCCC\n");
  EXPECT_EQ(t.DS[0].pos2, 1600);
  EXPECT_NE(t.out.find("chr1\t1000\t.\tN\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=600;"), std::string::npos)
      << t.out;
  EXPECT_EQ(t.counter, 1);

  // a malformed line: the candidates found until then are still written
  RoundTrip m;
  m.DS = t.DS;
  m.DS[0].pos2 = 100000;
  m.run(m.mapper(samLine("DS_chr1_0", 0, "chr1", 1700) + "broken\n", 0), "ref.fa");
  EXPECT_NE(m.err.find("Wrong line from: "), std::string::npos);
  EXPECT_NE(m.err.find("Warning: the mapper's alignments stop at a malformed line"), std::string::npos);
  EXPECT_NE(m.out.find("\t<DEL>\t"), std::string::npos) << m.out;
}

TEST(Realign, MapperCommandLine) {
  EXPECT_EQ(shellQuote("a b'c"), "'a b'\\''c'");
  EXPECT_EQ(mapperCommandLine("bwa mem", "r.fa", "x.fq", "x.sam", false), "bwa mem 'r.fa' <'x.fq' >'x.sam' 2>/dev/null");
  EXPECT_EQ(mapperCommandLine("bwa mem", "r.fa", "x.fq", "x.sam", true), "bwa mem 'r.fa' <'x.fq' >'x.sam' ");
  // empty lists still run the mapper once on an empty FASTQ
  RoundTrip t;
  t.run(t.mapper("", 0) + " " + std::string(2000, 'x'), "ref.fa", true);
  EXPECT_EQ(testutil::read_file(t.dir.file("input.fq")), "");
  EXPECT_EQ(testutil::read_file(t.dir.file("args")), "2\n" + std::string(2000, 'x') + "\nref.fa\n");
  EXPECT_NE(t.err.find("mapper-diagnostics"), std::string::npos);  // verbose keeps the mapper's messages
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.error, "");
}

// A mapper that fails (a non-zero exit, even with alignments written; killed
// by a signal; a command the shell cannot find) ends the step with an error
// that gives its status: no call is written from what it left, and both
// files are gone.
TEST(Realign, FailedMapperIsAnError) {
  struct Case {
    const char* name;
    int status;
    const char* end;  // the script's last line (empty: exit status)
    const char* message;
  };
  const Case cases[] = {
      {"exit 3", 3, "", "the mapper exited with status 3\n"},
      {"exit 1", 1, "", "the mapper exited with status 1\n"},
      {"killed", 0, "kill -KILL $$", "the mapper "},
      {"missing", -1, "", "the mapper exited with status 127\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTrip t;
    t.oneDeletion();
    const std::string cmd = c.status < 0 ? std::string("/nonexistent/mapper")
                                         : t.mapper(samLine("DS_chr1_0", 0, "chr1", 1600), c.status, c.end);
    t.run(cmd, "ref.fa");
    EXPECT_NE(t.error.find(std::string("Realigning failed: ") + c.message), std::string::npos) << t.error;
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.counter, 0);
    EXPECT_TRUE(testutil::list_dir(t.dir.file("run")).empty());
  }
}

}  // namespace
