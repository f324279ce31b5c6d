// LongReadSV pieces in-process: the frame (coverage bins, merge, read
// filter), block cutting of records, the files, candidate classification,
// distance, merge and annotation, the clustering passes, the breakend-link
// recovery, the candidate model and the training-table helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <future>
#include <chrono>
#include <atomic>
#include <cmath>
#include <functional>
#include <random>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "algo/algo/JsonLine.h"
#include "algo/sv/LongReadSv/CandidateModel.h"
#include "algo/sv/LongReadSv/LongReadSv.h"
#include "algo/sv/LongReadSv/SvCluster.h"
#include "algo/sv/LongReadSv/TrainingTables.h"
#include "algo/vmodel/lightgbm_api.h"
#include "base/modeldata.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/fahandle.h"
#include "support/test_pool.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

// An algorithm in stage 1 over a reference of two contigs: c1 of 250 bases
// and c2 of 20000.
struct Frame {
  // Members are destroyed in reverse order, and the test context relies on it: algo goes first,
  // then ctx, then ref, to which ctx.reference is a plain pointer, and the directory with the
  // files comes last. A new member that uses the reference belongs below ref.
  testutil::TempDir dir;
  std::unique_ptr<FAHandle> ref;
  AlgoContext ctx;
  std::unique_ptr<LongReadSV> algo;
  // The extra arguments go after the default options and before the output file, which is
  // positional and must come last. An option given twice therefore arrives with the caller's value
  // second: LabelsFromTruth passes --stage 99 behind the --stage 1 set here.
  explicit Frame(std::vector<std::string> extra = {}) {
    // The order in the FASTA file fixes the contig numbers used in the tests: c1 is tid 0 and c2
    // is tid 1. Changing the order or the lengths changes the expected bin counts and the names in
    // the expected file text.
    testutil::write_file(dir.file("ref.fa"), ">c1\n" + testutil::repeatFreeBases(250, 1) + "\n>c2\n" +
                                                  testutil::repeatFreeBases(20000, 2) + "\n");
    // A fatal ASSERT cannot be used in a constructor, because it returns from the enclosing
    // function with a value expression, so a failed samtools call is only recorded here and
    // construction goes on.
    EXPECT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0);
    ref = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
    ctx.reference = ref.get();
    std::vector<std::string> args = {"LongReadSV", "--stage", "1", "--signature", dir.file("s.txt"), "--candidate",
                                     dir.file("c.txt")};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(dir.file("out.vcf"));
    // The pointers are taken only after the last push_back: a reallocation of args would move the
    // strings, and a short string keeps its characters inside the object. They are valid until the
    // constructor ends, so the algorithm has to be done with argv by then.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    algo = std::make_unique<LongReadSV>(ctx, static_cast<int>(argv.size()), argv.data());
  }
  // The cluster object points into algo instead of holding copies, so a test can change
  // algo->param or a coverage bin after this call and the next clustering or annotation sees it.
  // It must not outlive the Frame. No pool is set here; the tests that want parallel work set it
  // themselves.
  SvCluster cluster() {
    SvCluster c;
    c.contigs = &algo->contigs;
    c.names = &algo->names;
    c.param = &algo->param;
    c.contig_coverage = &algo->contig_coverage;
    c.meanReadLen = 15000;
    return c;
  }
};

// Builds one signature from its two breakends, each a contig number, a position and a strand that
// is written to files as + for true and - for false. junction true is written as S and false as R.
// read is a number handed out by a ReadNameBuffer, not a name.
SvEdgeSignature sig(int32_t t0, uint32_t p0, bool s0, int32_t t1, uint32_t p1, bool s1, int32_t svlen, bool junction,
                    int64_t read) {
  SvEdgeSignature s;
  s.bnds[0] = {t0, p0, s0};
  s.bnds[1] = {t1, p1, s1};
  s.svlen = svlen;
  s.junction = junction;
  s.read = read;
  return s;
}

// Both breakends lie on tid 1, which is c2 in a Frame, and the bounds collapse to the positions as
// for a candidate not merged yet. The read map stays empty, so cnt is independent of the number of
// reads and a test that needs names has to add them.
SVCandidate cand(uint32_t p0, bool s0, uint32_t p1, bool s1, int32_t svlen, int cnt = 1, bool junction = true) {
  SVCandidate c;
  c.bnds[0] = {1, p0, s0};
  c.bnds[1] = {1, p1, s1};
  c.svlen = svlen;
  c.junction = junction;
  c.cnt = cnt;
  c.bnd_lo[0] = c.bnd_hi[0] = p0;
  c.bnd_lo[1] = c.bnd_hi[1] = p1;
  return c;
}

// Works on file descriptor 2 and not on the stream object, so it catches whatever the process
// writes to standard error while f runs, from any thread. Two captures must therefore not run at
// the same time. The text is returned exactly, which lets tests compare whole messages, including
// a missing line end.
std::string captureStderr(const std::function<void()>& f) {
  testutil::TempDir d;
  const std::string path = d.file("err.txt");
  // Text still buffered from before must leave through the old descriptor, or it would appear in
  // the captured file.
  fflush(stderr);
  const int saved = dup(2);
  FILE* tmp = fopen(path.c_str(), "w");
  dup2(fileno(tmp), 2);
  // An exception from f must not leave descriptor 2 pointing at the temporary file: the old target
  // is put back first and then the exception goes on to the caller. Without this, later error
  // output of the test program would vanish with the directory.
  try {
    f();
  } catch (...) {
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    fclose(tmp);
    throw;
  }
  // The flush has to come before descriptor 2 is restored; otherwise buffered text of f would go
  // to the real standard error and be missing from the result.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(tmp);
  return testutil::read_file(path);
}

}  // namespace

TEST(LongReadSVFrame, CoverageBinsMergeAndMean) {
  Frame f;
  ASSERT_EQ(f.algo->contig_coverage.size(), 2u);
  EXPECT_EQ(f.algo->contig_coverage[0].size(), 4u);  // 250 / 100 + 2
  EXPECT_EQ(f.algo->contig_coverage[1].size(), 202u);
  // The engine reads the shard from this very object and keeps no copy of it: the second init()
  // below sees the changed start and end. wctx must therefore live as long as the engine.
  AlgoContext wctx = f.ctx;
  wctx.shard.contig = "c2";
  wctx.shard.start = 0;
  wctx.shard.end = 1000;
  std::unique_ptr<Algo::Engine> e(f.algo->newEngine(wctx));
  e->init();
  auto* le = static_cast<LongReadSV::Engine*>(e.get());
  // Bins are 100 bases wide and the bin that holds the end position counts too: 0 to 1000 covers
  // bins 0 to 10, eleven in all. Below, 150 to 1001 starts in bin 1 and ends in bin 10, which
  // gives ten.
  EXPECT_EQ(le->coverage.size(), 11u);
  wctx.shard.start = 150;
  wctx.shard.end = 1001;
  e->init();
  EXPECT_EQ(le->coverage.size(), 10u);  // bins 1 .. 10
  // A result without reads leaves mean and count as they were.
  f.algo->meanReadLen = 1000;
  f.algo->readCount = 3;
  Shard sh;
  sh.contig = "c2";
  sh.start = 1000;
  sh.end = 2000;
  // The result is passed to merge() as a raw pointer and the test neither deletes it nor looks at
  // it again; a fresh one is made for the next call. Shard start 1000 is bin 10, so the two values
  // land in bins 10 and 11 of c2.
  auto* r = new LongReadSV::Result;
  r->coverage = {7, 8};
  f.algo->merge(sh, r);
  EXPECT_EQ(f.algo->meanReadLen, 1000u);
  EXPECT_EQ(f.algo->readCount, 3u);
  EXPECT_EQ(f.algo->contig_coverage[1][10], 7u);
  EXPECT_EQ(f.algo->contig_coverage[1][11], 8u);
  // 3 reads of mean 1000 and 1 of 2000: 1250.
  r = new LongReadSV::Result;
  // The mean is weighted by the read counts: (3 * 1000 + 1 * 2000) / 4 = 1250. This result has no
  // coverage values, so only mean and count move.
  r->readCount = 1;
  r->meanReadLen = 2000;
  f.algo->merge(sh, r);
  EXPECT_EQ(f.algo->meanReadLen, 1250u);
  EXPECT_EQ(f.algo->readCount, 4u);
  // A result longer than the contig's bins: the message, the bins that fit.
  sh.contig = "c1";
  sh.start = 200;
  sh.end = 250;
  r = new LongReadSV::Result;
  r->coverage = {5, 6, 9};
  // Start 200 is bin 2 and c1 has bins 0 to 3: the values 5 and 6 land in bins 2 and 3, and 9 has
  // no bin. The process goes on after the message, and the expected text has no line end.
  const std::string err = captureStderr([&] { f.algo->merge(sh, r); });
  EXPECT_EQ(err, "Assertion failed : shard c1:200-250 coverage.size()4 >= shard_s_idx 2 + r->coverage.size() 3");
  EXPECT_EQ(f.algo->contig_coverage[0], (std::vector<uint64_t>{0, 0, 5, 6}));
}

TEST(LongReadSVFrame, MainReadFilterAndFlagMask) {
  // In SAM flags 0x800 marks a supplementary and 0x100 a secondary record. Three records share the
  // name r1 and differ only in these flags, and the fourth differs only in its name, so each
  // rejection below has one cause.
  testutil::TestRead target(0, "10M", 10), sup(0, "10M", 10, 60, 0x800), sec(0, "10M", 10, 60, 0x100),
      other(0, "10M", 10);
  target.read.name = sup.read.name = sec.read.name = "r1";
  other.read.name = "r2";
  MainReadFilter filter(&target.read);
  // The clone must know the same target read as the filter it came from, so both go through the
  // same four checks. The caller owns the clone.
  std::unique_ptr<ReadFilter> clone(filter.clone(nullptr));
  for (ReadFilter* flt : {static_cast<ReadFilter*>(&filter), clone.get()}) {
    EXPECT_EQ(flt->apply(&target.read), &target.read);
    EXPECT_EQ(flt->apply(&sup.read), nullptr);
    EXPECT_EQ(flt->apply(&sec.read), nullptr);
    EXPECT_EQ(flt->apply(&other.read), nullptr);
  }
  EXPECT_EQ(filter.name, "MainReadFilter");
  Frame f;
  EXPECT_EQ(f.algo->param.read_flag_mask, 0x360704u);
  EXPECT_EQ(f.algo->param.read_flag_mask & 0x800u, 0u);  // supplementary records pass
  // The fixed bits (unmapped, QC-fail, the extended bits) cannot be cleared.
  Frame g({"--read_flag_mask", "pass=UNMAP+QCFAIL+SECONDARY"});
  // Naming the three flags after pass= asks for three bits to be cleared, but only the secondary
  // bit 0x100 goes; 0x4 for unmapped and 0x200 for QC-fail stay in the mask together with the
  // higher fixed bits.
  EXPECT_EQ(g.algo->param.read_flag_mask & 0x360204u, 0x360204u);
  EXPECT_EQ(g.algo->param.read_flag_mask & 0x100u, 0u);
}

TEST(LongReadSVCollect, BlocksOfRecords) {
  Frame f;
  AlgoContext wctx = f.ctx;
  LongReadSV::Engine e(wctx, f.algo.get());
  // A gap of 30 bases stays inside one block, which then runs over the deletion: 100 + 1000 + 30 +
  // 1000 = 2130. A deletion of 50 or an insertion of 60 cuts: after 50D the reference goes on at
  // 1150, after 60I the query goes on at 1060.
  struct Case {
    const char* cigar;
    uint16_t flag;
    // Query positions count along the read as sequenced. A reverse record (0x10) therefore lists
    // its blocks from the reference end backwards, with qry_start above qry_end: reference 1150 to
    // 2150 is query 1000 down to 0. Hard-clipped bases count as well, so 20H moves the first block
    // to query 20 and the length to 20 + 1000 + 100 = 1120.
    std::vector<std::vector<int64_t>> blocks;  // ref_start, ref_end, qry_start, qry_end
    int qlen;
  } cases[] = {
      {"1000M30D1000M", 0, {{100, 2130, 0, 2000}}, 2000},
      {"1000M50D1000M", 0, {{100, 1100, 0, 1000}, {1150, 2150, 1000, 2000}}, 2000},
      {"1000M60I1000M", 0, {{100, 1100, 0, 1000}, {1100, 2100, 1060, 2060}}, 2060},
      {"1000M50D1000M", 0x10, {{1150, 2150, 1000, 0}, {100, 1100, 2000, 1000}}, 2000},
      {"20H1000M100S", 0, {{100, 1100, 20, 1020}}, 1120},
      {"10M", 0x4, {{100, 110, 0, 10}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    testutil::TestRead t(100, c.cigar, 2000, 60, c.flag);
    t.read.name = "r";
    // A fresh record for each case, so that blocks of the previous case cannot satisfy the count
    // below.
    SvReadAlign a;
    ASSERT_TRUE(e.parseRead(t.read, a));
    EXPECT_EQ(a.qry_len, c.qlen);
    ASSERT_EQ(a.blocks.size(), c.blocks.size());
    for (size_t i = 0; i < a.blocks.size(); ++i) {
      EXPECT_EQ(a.blocks[i].ref_start, c.blocks[i][0]);
      EXPECT_EQ(a.blocks[i].ref_end, c.blocks[i][1]);
      EXPECT_EQ(a.blocks[i].qry_start, c.blocks[i][2]);
      EXPECT_EQ(a.blocks[i].qry_end, c.blocks[i][3]);
    }
  }
  // Operations that end the record, with their warnings.
  testutil::TestRead n(100, "500M100N500M", 1000);
  n.read.name = "rn";
  SvReadAlign a;
  // The check inside the capture does not disturb the compared text, since GoogleTest reports
  // failures on standard output. The message must hold the read name, the letter and the code of
  // the operation, followed by the general warning.
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(e.parseRead(n.read, a)); }),
            "Read rn Unhandled CIGAR operator N op 3\nSAM parsing warning: Unhandled CIGAR operator \n");
  testutil::TestRead p(100, "500M2P500M", 1000);
  p.read.name = "rp";
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(e.parseRead(p.read, a)); }),
            "Read rp Unhandled CIGAR operator P op 6\nSAM parsing warning: Unhandled CIGAR operator \n");
  testutil::TestRead b(100, "500M", 500);
  b.read.name = "rb";
  // A BAM CIGAR entry keeps the length in the upper 28 bits and the operation in the lower 4. It
  // is written straight into the array so that the test can place codes there without a CIGAR
  // text: 9 here, and 12 below, which is beyond the last code that BAM defines.
  b.cigar[0] = 500u << 4 | 9u;  // B
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(e.parseRead(b.read, a)); }),
            "Read rb Unhandled CIGAR operator B op 9\nSAM parsing warning: Unhandled CIGAR operator \n");
  testutil::TestRead none(100, "10M", 10);
  none.read.name = "r0";
  none.read.ncigar = 0;
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(e.parseRead(none.read, a)); }),
            "SAM parsing warning: Mapped query must have a CIGAR; treated as unmapped\n");
  // A mapped record without a CIGAR is warned about, while an unmapped one is the normal case and
  // must stay silent. Both return false.
  none.read.flag = 0x4;
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(e.parseRead(none.read, a)); }), "");
  // A bad operation code and too many operations end the run.
  testutil::TestRead bad(100, "500M", 500);
  bad.read.name = "rx";
  bad.cigar[0] = 500u << 4 | 12u;
  // These two conditions throw instead of returning false, so the failure call after parseRead
  // catches a parser that only skips the record. The read name is part of the message, because it
  // is the one way to find the record in a large file.
  try {
    e.parseRead(bad.read, a);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& ex) {
    EXPECT_STREQ(ex.what(), "LongReadSV: SAM parsing error: Unrecognized CIGAR operator, at read \"rx\"\n");
  }
  std::string many;
  // Alternating 1M and 1I gives 66000 operations, just above the 65535 that a 16-bit count can
  // hold. Neighbouring operations differ, so they cannot be folded into fewer.
  for (int i = 0; i < 33000; ++i) many += "1M1I";
  testutil::TestRead big(100, many, 66000);
  big.read.name = "ry";
  try {
    e.parseRead(big.read, a);
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& ex) {
    EXPECT_STREQ(ex.what(), "LongReadSV: SAM parsing error: Too many CIGAR operations, at read \"ry\"\n");
  }
}

TEST(LongReadSVFiles, SignatureAndCoverageRoundTrip) {
  Frame f;
  LongReadSV& a = *f.algo;
  // The two signatures cover both junction values, both strands, a negative svlen and two contigs.
  // In the file the contig numbers become names (1 is c2) and the read number becomes the read's
  // name, while positions are written unchanged.
  a.signatures.push_back(sig(1, 1000, true, 1, 1500, false, 0, true, a.names.intern("r1")));
  a.signatures.push_back(sig(0, 5, false, 1, 7, true, -3, false, a.names.intern("r2")));
  a.signature = f.dir.file("s.txt");
  a.saveSignatures();
  EXPECT_EQ(testutil::read_file(a.signature), "c2\t1000\t+\tc2\t1500\t-\t0\tS\tr1\nc1\t5\t-\tc2\t7\t+\t-3\tR\tr2\n");
  a.contig_coverage[0] = {1, 2, 3, 4};
  // A contig without any bins must survive the round trip as an empty list, not disappear and
  // shift the contigs behind it.
  a.contig_coverage[1].clear();
  a.meanReadLen = 14000;
  a.readCount = 77;
  a.saveCoverage(f.dir.file("s.cov"));
  const auto cov = a.contig_coverage;
  // The fields are emptied before loading, so the comparison below can only succeed with values
  // that came from the file.
  a.contig_coverage.clear();
  a.meanReadLen = a.readCount = 0;
  a.loadCoverage(f.dir.file("s.cov"));
  EXPECT_EQ(a.contig_coverage, cov);
  EXPECT_EQ(a.meanReadLen, 14000u);
  EXPECT_EQ(a.readCount, 77u);
  // Truncated files and counts beyond the data fail before any allocation.
  const std::string data = testutil::read_file(f.dir.file("s.cov"));
  // The cuts fall inside the leading fields, inside the 4-byte count that starts at byte 12, and
  // one byte before the end of the data.
  for (size_t cut : {size_t(2), size_t(13), data.size() - 1}) {
    testutil::write_file(f.dir.file("t.cov"), data.substr(0, cut));
    EXPECT_THROW(a.loadCoverage(f.dir.file("t.cov")), RuntimeError) << cut;
  }
  std::string huge = data;
  // The largest 32-bit count is put in place of the one at byte 12. The loader must compare it
  // with the bytes left in the file before reserving memory, and report a truncated file. memcpy
  // is used because the bytes of a string need not be aligned for an int32_t.
  const int32_t n = 0x7fffffff;
  memcpy(&huge[12], &n, 4);
  testutil::write_file(f.dir.file("t.cov"), huge);
  try {
    a.loadCoverage(f.dir.file("t.cov"));
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "LongReadSV: truncated coverage file " + f.dir.file("t.cov"));
  }
  // After four failed loads the coverage still equals the last good one: a file that turns out to
  // be bad must not replace or shorten what was there.
  EXPECT_EQ(a.contig_coverage, cov);
  // Reading: a bad contig, an eight-column line, an empty column, no EOL.
  testutil::write_file(f.dir.file("in.txt"),
                       "zz\t1\t+\tc2\t5\t-\t0\tS\tr1\n"
                       "c2\t1\t+\tc2\t5\t-\t0\tS\tr1\n"
                       "c2\t1\t+\tc2\t5\t-\t0\tS\n"
                       "c2\t1\t+\tc2\t5\t\t0\tS\tr3\n"
                       "c2\t9\t+\tc2\t9\t-\t0\tS\tr4");
  const std::string err = captureStderr([&] { a.loadSignatures(f.dir.file("in.txt")); });
  EXPECT_EQ(err,
            "Failed to parse tid0 zz for candidate 0\n"
            "parse candidate 2 failed due to column size 8\n"
            "Incomplete line (without EOL) for line 4 c2\t9\t+\tc2\t9\t-\t0\tS\tr4\n");
  ASSERT_EQ(a.signatures.size(), 2u);
  EXPECT_EQ(a.signatures[0].bnds[0].pos, 1u);
  EXPECT_FALSE(a.signatures[1].bnds[1].strand);  // the empty strand column
  EXPECT_STREQ(a.names.name(a.signatures[1].read), "r3");
  EXPECT_THROW(a.loadSignatures(f.dir.file("missing.txt")), InvalidArgument);
}

TEST(LongReadSVFiles, ReadNameBufferBlocksAndLookup) {
  // Names added without a lookup are found by intern() afterwards; names
  // fill several blocks (one longer than a block), and every pointer handed
  // out earlier still reads its name.
  ReadNameBuffer b;
  std::vector<std::string> want;
  std::vector<const char*> ptrs;
  // Numbers are handed out densely from 0, whichever of the two calls adds the name. Every third
  // name goes through intern(), which looks it up first, and the others through addNew(), which
  // does not. The names differ from each other, so the number must equal the loop counter in both
  // cases.
  for (int i = 0; i < 9000; ++i) {
    std::string n = "read_" + std::to_string(i) + std::string(static_cast<size_t>(i % 13), 'x');
    if (i == 4000) n = std::string(70000, 'L');
    const int64_t k = i % 3 == 0 ? b.intern(n) : b.addNew(n.data(), n.size());
    ASSERT_EQ(k, i);
    want.push_back(n);
    ptrs.push_back(b.name(k));
  }
  ASSERT_EQ(b.size(), want.size());
  // The pointers collected while the buffer was growing must still be the ones it hands out, so
  // growth may add storage but not move names. The later intern() must find the names from
  // addNew() too instead of giving them new numbers.
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(ptrs[i], b.name(static_cast<int64_t>(i)));
    ASSERT_EQ(want[i], ptrs[i]) << i;
    ASSERT_EQ(b.intern(want[i]), static_cast<int64_t>(i)) << i;
  }
  // The empty name is an ordinary name: it gets the next number once and the same number on the
  // second request.
  EXPECT_EQ(b.intern(""), 9000);
  EXPECT_EQ(b.intern(""), 9000);
  EXPECT_STREQ(b.name(9000), "");
  // Matching is over the whole name. Entry 1 was built as read_1 plus one x, so read_1x is found
  // as 1, while read_1 was not added yet and gets 9001.
  EXPECT_EQ(b.intern("read_1x"), 1);
  EXPECT_EQ(b.intern("read_1"), 9001);
  // The names of an alignment store, taken over without a copy: the store
  // still reads them, and they are found like any other.
  SvAlignStore st;
  SvReadAlign ra;
  ra.blocks.push_back({0, 10, 20, 0, 10});
  ra.name = "m1";
  st.add(ra);
  ra.name = "m2";
  st.add(ra);
  // Taken before the adoption, to show afterwards that the characters stayed at their address and
  // were not copied.
  const char* n0 = st.name(st.recs[0]);
  ReadNameBuffer c;
  c.adopt(st);
  EXPECT_TRUE(st.names.empty());
  EXPECT_EQ(st.name(st.recs[0]), n0);
  EXPECT_STREQ(st.name(st.recs[1]), "m2");
  // Adopting the storage registers no names. The numbers follow the order of the later calls, not
  // that of the store: m2 is added first and gets 0, m1 is found only through intern() and gets 1.
  EXPECT_EQ(c.addHeld(st.name(st.recs[1])), 0);
  EXPECT_EQ(c.name(0), st.name(st.recs[1]));
  EXPECT_EQ(c.intern("m2"), 0);
  EXPECT_EQ(c.intern("m1"), 1);
}

TEST(LongReadSVCandidate, ClassifyDistanceMerge) {
  // For opposite strands the length is the inserted bases less the reference span. 500 - (1100 -
  // 1000) = 400 is an insertion of 400, and 50 - 100 = -50 is a deletion of 50. Equal strands, or
  // a span of 29000 against the limit of 20000, give a breakend whose length is the limit itself.
  struct Case {
    SVCandidate c;
    int type, len;
  } cases[] = {
      {cand(1000, true, 1000, false, 500), SIG_INS, 500},
      {cand(1000, true, 2000, false, 0), SIG_DEL, 1000},
      {cand(1000, true, 2000, true, 0), SIG_BND, 20000},
      {cand(1000, true, 1100, false, 500), SIG_INS, 400},
      {cand(1000, true, 1100, false, 50), SIG_DEL, 50},
      {cand(1000, true, 30000, false, 0), SIG_BND, 20000},
      {cand(1000, false, 5000, true, 4000, 1, false), SIG_LINK, -7},
  };
  for (const Case& c : cases) {
    // The start value -7 shows which types write a length. For a link it must still be there
    // afterwards, so callers cannot rely on len when the type is SIG_LINK.
    int len = -7;
    EXPECT_EQ(c.c.classify(len, 20000), c.type) << c.c.bnds[1].pos;
    EXPECT_EQ(len, c.len);
  }
  Frame f;
  SvCluster sc = f.cluster();
  // Deletions: |mid| / m + 10 * ((|dsv| + |dlen|) * 0.5 / m), fused.
  const SVCandidate d1 = cand(1000, true, 2000, false, 0), d2 = cand(1100, true, 2050, false, 10);
  // The midpoints 1500 and 1575 differ by 75, svlen by 10 and the reference spans 1000 and 950 by
  // 50, which gives 0.075 + 10 * 0.03 = 0.375. The comparison is exact: fma rounds once, and a
  // separate multiplication and addition may differ in the last bit.
  const double m = 1000, expect = std::fma((10.0 + 50.0) * 0.5 / m, 10.0, 75.0 / m);
  EXPECT_EQ(sc.distance(d1, d2), expect);
  // Candidates of different types get a fixed large distance, however close their positions are.
  EXPECT_EQ(sc.distance(d1, cand(1000, true, 2000, true, 0)), 1000.0);
  // Two deletions whose breakends coincide: not a number.
  EXPECT_TRUE(std::isnan(sc.distance(cand(500, true, 500, false, 0), cand(500, true, 500, false, 0))));
  // Breakends: (|dp0| + |dp1|) * 0.5 / 500 + 10 * |dsv| / 500.
  EXPECT_EQ(sc.distance(cand(1000, true, 9000, true, 5), cand(1300, true, 9100, true, 0)),
            std::fma(5.0 / 500, 10.0, 200.0 / 500));
  // cnt 3 at 1000 merged into cnt 1 at 2000: cnt 4 at 1250.
  SVCandidate a = cand(2000, true, 3000, false, 0, 1), b = cand(1000, true, 1000, false, 0, 3);
  a.merge(b);
  EXPECT_EQ(a.cnt, 4);
  EXPECT_EQ(a.bnds[0].pos, 1250u);
  EXPECT_EQ(a.bnds[1].pos, 1500u);
  EXPECT_EQ(a.bnd_lo[0], 1000u);
  EXPECT_EQ(a.bnd_hi[1], 3000u);
}

TEST(LongReadSVCandidate, AnnotationBinsAndFilter) {
  Frame f;
  SvCluster sc = f.cluster();
  std::vector<uint64_t>& cov = f.algo->contig_coverage[1];
  for (size_t i = 0; i < cov.size(); ++i) cov[i] = 30;
  // The first and the last bin get values of their own, so a sample taken from a neighbouring bin
  // would show 30 instead of 11 or 13. c2 has 202 bins, and position 20150 falls into the last
  // one, 201.
  cov[0] = 11;
  cov[cov.size() - 1] = 13;
  // Strand true at 0 samples bin 0 twice; strand false in the last bin the
  // last bin twice.
  SVCandidate c = cand(0, true, 20150, false, 0, 5);
  c.bnds[1].tid = 1;
  sc.annotate(c);
  EXPECT_EQ(c.bnd_dp_near[0], 11u);
  EXPECT_EQ(c.bnd_dp_far[0], 11u);
  EXPECT_EQ(c.bnd_dp_near[1], 13u);
  EXPECT_EQ(c.bnd_dp_far[1], 13u);
  // Average 30, expected support 4.5: cnt 5 passes, cnt 4 gets bit 4.
  SVCandidate d = cand(5000, true, 6000, false, 0, 5);
  sc.annotate(d);
  EXPECT_EQ(d.mid_dp, 30u);
  EXPECT_EQ(d.filter, 0);
  // annotate() may run again on the same candidate: the filter is worked out anew from the present
  // cnt.
  d.cnt = 4;
  sc.annotate(d);
  EXPECT_EQ(d.filter, 4);
  // No depth at all: bit 2; depth at max_depth: the code 1 or 3.
  std::fill(cov.begin(), cov.end(), 0);
  SVCandidate z = cand(5000, true, 6000, false, 0, 3);
  sc.annotate(z);
  EXPECT_EQ(z.filter, 2);
  std::fill(cov.begin(), cov.end(), 500);
  // With a count of 100 the support bit stays off, so the expected filter shows the depth code
  // alone.
  SVCandidate h = cand(5000, true, 6000, false, 0, 100);
  sc.annotate(h);
  EXPECT_EQ(h.filter, 1);
  // Spreads: sample standard deviations over the reads in name order.
  SVCandidate s = cand(5000, true, 6000, false, 0, 100);
  // The means are 102 and 12, the squared differences add up to 8, and the divisor is n - 1 = 1,
  // hence the root of 8. var_svlen comes from the fourth value, the net length (10 and 14), and
  // not from the third, which is 0 for both reads.
  s.reads.emplace("a", ReadSupport{100, 200, 0, 10});
  s.reads.emplace("b", ReadSupport{104, 200, 0, 14});
  sc.annotate(s);
  EXPECT_DOUBLE_EQ(s.var_pos0, std::sqrt(8.0));
  EXPECT_DOUBLE_EQ(s.var_pos1, 0.0);
  EXPECT_DOUBLE_EQ(s.var_svlen, std::sqrt(8.0));
  // Links stay unchanged.
  SVCandidate l = cand(5000, false, 6000, true, 1000, 1, false);
  sc.annotate(l);
  EXPECT_EQ(l.bnd_dp_near[0], 0u);
}

TEST(LongReadSVCandidate, FileRoundTripAndMalformedLines) {
  Frame f;
  LongReadSV& a = *f.algo;
  SVCandidate c = cand(1000, true, 1100, false, 500, 2);
  c.bnd_lo[0] = 990;
  c.var_pos0 = 1.5;
  c.mid_dp = 12;
  c.filter = 4;
  // Comma, semicolon and percent sign have a meaning in the read column, so they are escaped as
  // %2C, %3B and %25 and come back unchanged on loading. The reads are written in name order,
  // which puts plain first although it was added second.
  c.reads.emplace(a.names.name(a.names.intern("x,y;z%")), ReadSupport{1, 2, 3, 4});
  c.reads.emplace(a.names.name(a.names.intern("plain")), ReadSupport{5, 6, -7, 8});
  a.candidates.push_back(c);
  a.candidates.push_back(cand(5, false, 9, true, 7, 1, false));
  const std::string p1 = f.dir.file("c1.txt"), p2 = f.dir.file("c2.txt");
  a.saveCandidates(p1);
  const std::string text = testutil::read_file(p1);
  EXPECT_EQ(text,
            "c2\t1000\t+\tc2\t1100\t-\t500\tS\t2\t990,1000\t1100,1100\t12\t0,0\t0,0\t1.500000,0.000000,0.000000\t4\t"
            "plain,5,6,-7,8;x%2Cy%3Bz%25,1,2,3,4\n"
            "c2\t5\t-\tc2\t9\t+\t7\tR\t1\t5,5\t9,9\t0\t0,0\t0,0\t0.000000,0.000000,0.000000\t0\t.\n");
  // Loading replaces the list, so it still holds two candidates. Saving once more must give the
  // same bytes, which checks every column without comparing fields one by one. A candidate without
  // reads is written as a dot and read back as an empty map.
  a.loadCandidates(p1);
  ASSERT_EQ(a.candidates.size(), 2u);
  EXPECT_EQ(a.candidates[0].reads.count("x,y;z%"), 1u);
  EXPECT_TRUE(a.candidates[1].reads.empty());
  a.saveCandidates(p2);
  EXPECT_EQ(testutil::read_file(p2), text);
  // Malformed files stop the run and leave no partial list.
  const std::string good = text.substr(0, text.find('\n') + 1);
  // Each entry breaks one column of an otherwise valid line: the number of columns, the bounds,
  // the depths, the spreads, the read list and the line end. The bad line follows a good one,
  // hence the index 1 in the messages.
  struct Bad {
    std::string line, message;
  } bad[] = {
      {"c2\t1\t+\tc2\t5\t-\t0\tS\t1\t1,1\t5,5\t0\t0,0\t0,0\t0,0,0\t0\n",
       "parse candidate 1 failed due to column size 16\n"},
      {"c2\t1\t+\tc2\t5\t-\t0\tS\t1\t1,1,1\t5,5\t0\t0,0\t0,0\t0,0,0\t0\t.\n",
       "parse candidate 1 failed due to bnd_pos_tokens 0 length 3\n"},
      {"c2\t1\t+\tc2\t5\t-\t0\tS\t1\t1,1\t5,5\t0\t0\t0,0\t0,0,0\t0\t.\n",
       "parse candidate 1 failed due to bnd_dp_tokens 0 length 1\n"},
      {"c2\t1\t+\tc2\t5\t-\t0\tS\t1\t1,1\t5,5\t0\t0,0\t0,0\t0,0\t0\t.\n",
       "parse candidate 1 failed due to var_tokens length 2\n"},
      {"c2\t1\t+\tc2\t5\t-\t0\tS\t1\t1,1\t5,5\t0\t0,0\t0,0\t0,0,0\t0\tr,1,2\n",
       "parse candidate 1 failed due to rname_svlen_tokens length 3\n"},
      {"c2\t1\t+\tc2\t5\t-\t0\tS\t1\t1,1\t5,5\t0\t0,0\t0,0\t0,0,0\t0\t.",
       "Incomplete line (without EOL) for line 1 c2\t1\t+\tc2\t5\t-\t0\tS\t1\t1,1\t5,5\t0\t0,0\t0,0\t0,0,0\t0\t.\n"},
  };
  // The exact reason goes to standard error, and the exception names only the file. The list must
  // be empty after it: neither the candidates loaded earlier nor the good first line may be left,
  // or a caller could go on with part of a file.
  for (const Bad& b : bad) {
    testutil::write_file(p2, good + b.line);
    std::string what;
    const std::string err = captureStderr([&] {
      try {
        a.loadCandidates(p2);
      } catch (const RuntimeError& e) {
        what = e.what();
      }
    });
    EXPECT_EQ(err, b.message);
    EXPECT_EQ(what, "LongReadSV: malformed candidate file " + p2);
    EXPECT_TRUE(a.candidates.empty());
  }
  // An unknown contig skips the line only.
  testutil::write_file(p2, "zz" + good.substr(2) + good);
  EXPECT_EQ(captureStderr([&] { a.loadCandidates(p2); }), "Failed to parse tid0 zz for candidate 0\n");
  EXPECT_EQ(a.candidates.size(), 1u);
  try {
    a.loadCandidates(f.dir.file("none.txt"));
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "LongReadSV: Failed to open candidate file");
  }
}

TEST(LongReadSVCluster, GroupCutting) {
  Frame f;
  SvCluster sc = f.cluster();
  // Makes 2500 signatures one base apart, with a jump of more than 10000 before number jumpAfter;
  // -1 gives no jump. The groups are half-open index ranges. A jump at 1200 cuts, but one at 800
  // comes before the group has its least size and is passed over for good, so the whole list stays
  // one group.
  auto run = [&](int jumpAfter) {
    std::deque<SvEdgeSignature> s;
    uint32_t p = 100;
    for (int i = 0; i < 2500; ++i) {
      if (i == jumpAfter) p += 10001;
      s.push_back(sig(1, p, true, 1, p + 100, false, 0, true, 0));
      p += 1;
    }
    return sc.groups(s);
  };
  EXPECT_EQ(run(-1), (std::deque<std::pair<int, int>>{{0, 2500}}));
  EXPECT_EQ(run(1200), (std::deque<std::pair<int, int>>{{0, 1200}, {1200, 2500}}));
  EXPECT_EQ(run(800), (std::deque<std::pair<int, int>>{{0, 2500}}));
  std::deque<SvEdgeSignature> one = {sig(1, 5, true, 1, 9, false, 0, true, 0)};
  EXPECT_EQ(sc.groups(one), (std::deque<std::pair<int, int>>{{0, 1}}));
  EXPECT_TRUE(sc.groups({}).empty());
}

// The cut walks only from each group's least size on: over random lists with
// jumps of every kind (first and second positions, contigs, the junction
// flag, a jump on the very last signature), it cuts exactly where a walk
// over every neighbour pair does.
TEST(LongReadSVCluster, GroupCuttingMatchesTheFullWalk) {
  Frame f;
  LongReadSV& a = *f.algo;
  SvCluster sc = f.cluster();
  // The plain reference for groups(): it looks at every neighbour pair and cuts where a contig or
  // the junction flag changes or either position moves by more than group_max_gap. The last group
  // is added without a size check, so it may be smaller than the least size.
  auto fullWalk = [&](const std::deque<SvEdgeSignature>& s) {
    std::deque<std::pair<int, int>> out;
    const int n = static_cast<int>(s.size());
    if (n == 0) return out;
    int start = 0;
    // The smaller value is taken from the larger, since a difference of unsigned positions would
    // wrap around for a jump backwards.
    auto gap = [](uint32_t x, uint32_t y) { return static_cast<double>(x > y ? x - y : y - x); };
    for (int L = 1; L < n; ++L) {
      // A cut at L is possible only once the group holds group_min_signatures entries; with 5 and
      // a start at 0, the first possible cut is at 5. The sum is formed in 64 bits so that it
      // cannot overflow.
      if (static_cast<int64_t>(L) < static_cast<int64_t>(start) + a.param.group_min_signatures) continue;
      const SvEdgeSignature &x = s[static_cast<size_t>(L - 1)], &y = s[static_cast<size_t>(L)];
      if (x.bnds[0].tid != y.bnds[0].tid || x.bnds[1].tid != y.bnds[1].tid || x.junction != y.junction ||
          gap(x.bnds[0].pos, y.bnds[0].pos) > a.param.group_max_gap ||
          gap(x.bnds[1].pos, y.bnds[1].pos) > a.param.group_max_gap) {
        out.emplace_back(start, L);
        start = L;
      }
    }
    out.emplace_back(start, n);
    return out;
  };
  // The seed is fixed and the values come from the generator by remainder, not through a standard
  // distribution, whose results may differ between libraries. A failure can be repeated from the
  // numbers in its message.
  std::mt19937 rng(11);
  int cuts = 0;
  // Values of 1 and below allow a cut at every pair, so -3 and 0 must act like 1. With 1000 the
  // lists of fewer than 300 entries can never be cut.
  for (int least : {-3, 0, 1, 2, 5, 40, 1000}) {
    a.param.group_min_signatures = least;
    for (int round = 0; round < 30; ++round) {
      std::deque<SvEdgeSignature> s;
      const int n = static_cast<int>(rng() % 300);
      uint32_t p0 = 5000, p1 = 9000;
      int32_t t0 = 1, t1 = 1;
      bool junction = true;
      for (int i = 0; i < n; ++i) {
        switch (rng() % 12) {
          case 0: p0 += 10001; break;
          case 1: p1 += 10001; break;
          case 2: p0 += 10000; break;  // not more than the gap: no cut
          case 3: t1 = 3 - t1; break;
          case 4: t0 = 3 - t0; break;
          case 5: junction = !junction; break;
          case 6: p0 = p0 > 20000 ? p0 - 20000 : p0 + 20000; break;  // a jump backwards
          default: p0 += rng() % 50, p1 += rng() % 50;
        }
        // In every third round the last signature is far from the one before it. The last pair is
        // easy to miss for a search that moves ahead in steps, and a cut there leaves a group of
        // one.
        if (i == n - 1 && round % 3 == 0) p1 += 50000;
        s.push_back(sig(t0, p0, true, t1, p1, false, 0, junction, 0));
      }
      const auto want = fullWalk(s);
      cuts += static_cast<int>(want.size());
      EXPECT_EQ(sc.groups(s), want) << "group_min_signatures " << least << ", round " << round << ", " << n
                                    << " signatures";
    }
  }
  // Guards the test itself: if the random lists produced hardly any groups, the comparisons would
  // pass without saying much.
  EXPECT_GT(cuts, 1000);
}

TEST(LongReadSVCluster, IndelJoinsAndNormalisation) {
  Frame f;
  SvCluster sc = f.cluster();
  LongReadSV& a = *f.algo;
  const int64_t r = a.names.intern("r1"), r2 = a.names.intern("r2"), r3 = a.names.intern("r3");
  f.algo->param.min_sv_cluster = 1;
  // Clusters the whole list as a single group. With min_sv_cluster at 1 one read is enough for a
  // candidate, so each case can be written with one or two signatures.
  auto fine = [&](std::deque<SvEdgeSignature> s) {
    std::deque<SVCandidate> out;
    sc.cluster_fine(0, s, 0, static_cast<int>(s.size()), out);
    return out;
  };
  // Second junction 999 after the first ends: joined; 1000: apart.
  auto joined = fine({sig(1, 1000, true, 1, 1100, false, 0, true, r), sig(1, 2099, true, 1, 2199, false, 0, true, r)});
  ASSERT_EQ(joined.size(), 1u);
  // The read covers the 2099 - 1100 = 999 bases between the two junctions, and joining counts them
  // as svlen: 1199 reference bases less 999 leaves the two deletions of 100 together. The next
  // line checks only the sum of the positions, because normalisation moves the two ends by equal
  // amounts in opposite directions.
  EXPECT_EQ(joined[0].reads.begin()->second.svlen, 999);
  EXPECT_EQ(joined[0].bnds[1].pos + joined[0].bnds[0].pos, 1000u + 2199u);
  auto apart = fine({sig(1, 1000, true, 1, 1100, false, 0, true, r), sig(1, 2100, true, 1, 2200, false, 0, true, r)});
  EXPECT_EQ(apart.size(), 2u);
  // Overlapping pieces (svlen -6): moved 3 outward, svlen 0, bnd_hi[0] 6
  // below bnd_lo[0].
  auto ov = fine({sig(1, 5000, true, 1, 5200, false, -6, true, r)});
  ASSERT_EQ(ov.size(), 1u);
  EXPECT_EQ(ov[0].bnds[0].pos, 4997u);
  EXPECT_EQ(ov[0].bnds[1].pos, 5203u);
  EXPECT_EQ(ov[0].svlen, 0);
  EXPECT_EQ(ov[0].bnd_lo[0], 5000u);
  // The bound is 5000 - 6 = 4994, while the position moved only by half of the overlap. Code that
  // reads the bounds must not take bnd_lo to be the smaller one. The read entry keeps the full
  // length, 200 + 6 = 206.
  EXPECT_EQ(ov[0].bnd_hi[0], 4994u);
  EXPECT_EQ(ov[0].reads.begin()->second.len, 206);
  // Insertion 10000 / 10010 / 510: length 500 at 10005.
  auto ins = fine({sig(1, 10000, true, 1, 10010, false, 510, true, r)});
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].bnds[0].pos, 10005u);
  EXPECT_EQ(ins[0].bnds[1].pos, 10005u);
  // 510 inserted bases less the 10 reference bases between the breakends leave 500, placed at the
  // midpoint of 10000 and 10010. The bounds keep the original positions.
  EXPECT_EQ(ins[0].svlen, 500);
  EXPECT_EQ(ins[0].bnd_lo[0], 10000u);
  EXPECT_EQ(ins[0].bnd_hi[1], 10010u);
  // A breakend with pos0 + svlen below 0 bounds at 0, never near 2^32.
  auto bnd = fine({sig(0, 100, true, 1, 3000, true, -500, true, r)});
  ASSERT_EQ(bnd.size(), 1u);
  EXPECT_EQ(bnd[0].bnd_lo[0], 0u);
  EXPECT_EQ(bnd[0].bnd_hi[0], 100u);
  EXPECT_EQ(bnd[0].bnd_lo[1], 3000u);
  EXPECT_EQ(bnd[0].bnd_hi[1], 3000u);
  // Segments: only those longer than min_segment_len become links.
  auto seg = fine({sig(1, 100, false, 1, 1100, true, 1000, false, r), sig(1, 100, false, 1, 1200, true, 1001, false, r2)});
  // The limit itself does not count: the segment of 1000 is dropped and the one of 1001 stays, as
  // a candidate whose junction flag is false.
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_FALSE(seg[0].junction);
  // Order of the group's output: insertions, deletions, links, breakends.
  auto all = fine({sig(1, 100, false, 1, 1200, true, 1500, false, r), sig(1, 8000, true, 1, 8000, false, 300, true, r2),
                   sig(1, 3000, true, 1, 3500, false, 0, true, r3), sig(0, 10, true, 1, 20, false, 0, true, r3)});
  // The signatures go in as link, insertion, deletion, breakend and come out in the fixed order of
  // types, so the output does not depend on the input order across types.
  ASSERT_EQ(all.size(), 4u);
  int len;
  EXPECT_EQ(all[0].classify(len, 20000), SIG_INS);
  EXPECT_EQ(all[1].classify(len, 20000), SIG_DEL);
  EXPECT_EQ(all[2].classify(len, 20000), SIG_LINK);
  EXPECT_EQ(all[3].classify(len, 20000), SIG_BND);
  // Groups below min_sv_cluster give nothing (debug 2 says so).
  f.algo->param.min_sv_cluster = 3;
  sc.debug = 2;
  std::deque<SVCandidate> out;
  // Two reads against a minimum of three. The two signatures are identical, so nothing but the
  // count can be the reason for the empty output.
  std::deque<SvEdgeSignature> two = {sig(1, 1000, true, 1, 1100, false, 0, true, r),
                                     sig(1, 1000, true, 1, 1100, false, 0, true, r2)};
  const std::string err = captureStderr([&] { sc.cluster_fine(0, two, 0, 2, out); });
  EXPECT_NE(err.find("Skip due to low cov\n"), std::string::npos);
  EXPECT_TRUE(out.empty());
}

TEST(LongReadSVCluster, SignaturesGroupedByFullReadName) {
  Frame f;
  SvCluster sc = f.cluster();
  LongReadSV& a = *f.algo;
  f.algo->param.min_sv_cluster = 1;
  // The first two names agree on their first nine bytes, the third extends
  // the first: each read keeps its own signatures, and only the first read's
  // two junctions (999 apart, listed apart) are joined.
  const char* text[4] = {"pABCDEFGH1", "pABCDEFGH2", "pABCDEFGH1x", "q"};
  int64_t id[4];
  for (int i = 0; i < 4; ++i) id[i] = a.names.intern(text[i]);
  // The junction of the longer name at 2099 stands between the two junctions of the first read and
  // equals its second one. Grouping by a prefix of the name, or by neighbours in the list, would
  // join the wrong pair.
  std::deque<SvEdgeSignature> s = {sig(1, 1000, true, 1, 1100, false, 0, true, id[1]),
                                   sig(1, 1000, true, 1, 1100, false, 0, true, id[0]),
                                   sig(1, 2099, true, 1, 2199, false, 0, true, id[2]),
                                   sig(1, 9000, true, 1, 9100, false, 0, true, id[3]),
                                   sig(1, 2099, true, 1, 2199, false, 0, true, id[0])};
  std::deque<SVCandidate> out;
  sc.cluster_fine(0, s, 0, static_cast<int>(s.size()), out);
  std::map<std::string, int32_t> svlen;
  for (const SVCandidate& c : out)
    for (const auto& r : c.reads) EXPECT_TRUE(svlen.emplace(r.first, r.second.svlen).second) << r.first;
  // Only the first read has 999, from its join; the others keep 0. The emplace check in the loop
  // above also proves that a read does not turn up in two candidates.
  EXPECT_EQ(svlen, (std::map<std::string, int32_t>{{text[0], 999}, {text[1], 0}, {text[2], 0}, {text[3], 0}}));
}

TEST(LongReadSVCandidate, MergeTakingEntriesEqualsCopyingMerge) {
  Frame f;
  LongReadSV& a = *f.algo;
  const char* n1 = a.names.name(a.names.intern("n1"));
  const char* n2 = a.names.name(a.names.intern("n2"));
  const char* n3 = a.names.name(a.names.intern("n3"));
  struct Case {
    SVCandidate x, y;
  };
  // The cases cover separate read names, a name on both sides, and candidates without reads. In
  // the last one the weighted position (5 * 7 + 9) / 6 is not a whole number, so both ways of
  // merging must also round alike.
  std::vector<Case> cases(3);
  cases[0] = {cand(2000, true, 3000, false, 0, 1), cand(1000, true, 1000, false, 0, 3)};
  cases[0].x.reads.emplace(n1, ReadSupport{1, 2, 3, 4});
  cases[0].y.reads.emplace(n2, ReadSupport{5, 6, 7, 8});
  cases[0].y.reads.emplace(n3, ReadSupport{9, 10, 11, 12});
  // A name both hold keeps the first candidate's entry.
  cases[1] = {cand(500, false, 900, true, 30, 2), cand(510, false, 950, true, 10, 2)};
  cases[1].x.reads.emplace(n2, ReadSupport{1, 1, 1, 1});
  cases[1].y.reads.emplace(n2, ReadSupport{2, 2, 2, 2});
  cases[1].y.reads.emplace(n1, ReadSupport{3, 3, 3, 3});
  cases[2] = {cand(7, true, 7, true, -4, 5), cand(9, true, 8, true, 6, 1)};
  for (const Case& c : cases) {
    // Both merges start from a copy of the same candidate, and the second source is a copy as
    // well, since merging from an rvalue may empty it. The case itself stays as it was, which the
    // last check relies on.
    SVCandidate copied = c.x, moved = c.x, from = c.y;
    copied.merge(c.y);
    moved.merge(std::move(from));
    EXPECT_EQ(compareEdge(copied, moved), 0);
    EXPECT_EQ(copied.cnt, moved.cnt);
    for (int b = 0; b < 2; ++b) {
      EXPECT_EQ(copied.bnd_lo[b], moved.bnd_lo[b]);
      EXPECT_EQ(copied.bnd_hi[b], moved.bnd_hi[b]);
    }
    EXPECT_EQ(copied.reads, moved.reads);
  }
  EXPECT_EQ(cases[1].x.reads.size(), 1u);
}

TEST(LongReadSVCluster, ScanTreeAndBlacklist) {
  Frame f;
  SvCluster sc = f.cluster();
  LongReadSV& a = *f.algo;
  const char* n1 = a.names.name(a.names.intern("n1"));
  const char* n2 = a.names.name(a.names.intern("n2"));
  const char* n3 = a.names.name(a.names.intern("n3"));
  // Breakend candidates whose distances are shift / 500.
  auto chain = [&](uint32_t d1, uint32_t d2) {
    // Both breakends move by the same amount, so the distance of two neighbours is (d + d) * 0.5 /
    // 500 = d / 500, and a shift of 1450 gives 2.9.
    std::deque<SVCandidate> in = {cand(10000, true, 50000, true, 0), cand(10000 + d1, true, 50000 + d1, true, 0),
                                  cand(10000 + d1 + d2, true, 50000 + d1 + d2, true, 0)};
    std::deque<SVCandidate> out;
    sc.cluster_scan(in, out);
    return out;
  };
  auto runs = chain(1450, 1550);  // 2.9 and 3.1
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].cnt, 2);
  EXPECT_EQ(runs[1].cnt, 1);
  // A distance of exactly 3.0 still joins. The scan compares neighbours only: the first and the
  // last candidate are 6.0 apart and still end up in one run, because each step between them is
  // within the limit.
  runs = chain(1500, 1500);  // 3.0 and 3.0
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].cnt, 3);
  // A NaN distance never stops a scan run and never forms a pair.
  std::deque<SVCandidate> nan = {cand(500, true, 500, false, 0), cand(500, true, 500, false, 0)}, out;
  sc.cluster_scan(nan, out);
  EXPECT_EQ(out.size(), 1u);
  out.clear();
  sc.cluster_tree(nan, out);
  EXPECT_EQ(out.size(), 2u);
  // Tree: two roots sharing a read entry are never merged, in either order.
  SVCandidate x = cand(10000, true, 50000, true, 0), y = cand(10100, true, 50100, true, 0),
              z = cand(10050, true, 50050, true, 0);
  x.reads.emplace(n1, ReadSupport{1, 2, 3, 0});
  y.reads.emplace(n1, ReadSupport{1, 2, 3, 0});
  z.reads.emplace(n2, ReadSupport{7, 8, 9, 0});
  // z lies 0.1 from both x and y, which share the read n1. Once z has joined one of them, the
  // merged node still holds n1, so merging the other is refused. The check keeps one read from
  // counting twice in the support of one candidate.
  std::deque<SVCandidate> work = {x, y, z};
  out.clear();
  sc.debug = 2;
  const std::string err = captureStderr([&] { sc.cluster_tree(work, out); });
  sc.debug = 0;
  EXPECT_NE(err.find(" failed due to readname check\n"), std::string::npos);
  // z joins one of them; the other stays a root: two candidates.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].cnt + out[1].cnt, 3);
  // Unmerged inputs first, merged nodes after, each only as a root.
  SVCandidate p = cand(10000, true, 50000, true, 0), q = cand(10010, true, 50010, true, 0),
              s = cand(40000, true, 90000, true, 0);
  p.reads.emplace(n1, ReadSupport{});
  q.reads.emplace(n2, ReadSupport{});
  s.reads.emplace(n3, ReadSupport{});
  // p and q are 0.02 apart and merge; s is far from both. The single candidate therefore comes out
  // first although it was last in the input, and the merged one follows.
  work = {p, q, s};
  out.clear();
  sc.cluster_tree(work, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].bnds[0].pos, 40000u);
  EXPECT_EQ(out[1].cnt, 2);
  EXPECT_EQ(out[1].reads.size(), 2u);
}

TEST(LongReadSVCluster, SerialAndParallelAgree) {
  Frame f;
  LongReadSV& a = *f.algo;
  std::deque<SvEdgeSignature> s;
  std::mt19937 rng(5);
  // Sites of different sizes: the workers take the largest groups first
  // and the others in list order, and the caller moves the groups' results
  // into the list while the workers run.
  for (int site = 0; site < 40; ++site)
    for (int k = 0; k < 150 + 70 * ((site * 5) % 12); ++k) {
      // Sites are 30000 bases apart, more than the largest gap, and hold from 150 to 920
      // signatures. With group_min_signatures at 100 every site has its least size, so the 40
      // sites become 40 groups.
      const uint32_t p = 1000 + static_cast<uint32_t>(site) * 30000 + rng() % 40;
      const int64_t r = a.names.intern("s" + std::to_string(site) + "_" + std::to_string(k));
      s.push_back(sig(1, p, true, 1, p + 500 + rng() % 20, false, static_cast<int32_t>(rng() % 10), true, r));
    }
  // The clustering gets a list ordered by position, and equal edges are ordered by the text of the
  // read name. Without that last key std::sort could leave ties in any order and the runs would
  // not start from a defined list.
  std::sort(s.begin(), s.end(), [&](const SvEdgeSignature& x, const SvEdgeSignature& y) {
    if (int c = compareEdge(x, y)) return c < 0;
    return strcmp(a.names.name(x.read), a.names.name(y.read)) < 0;
  });
  a.param.group_min_signatures = 100;
  SvCluster sc = f.cluster();
  // Both lists hold a candidate before the call: the results follow it.
  std::deque<SVCandidate> serial(1), parallel(1);
  // The marker count 77 shows that the results are added behind what the list already holds, with
  // the pool and without it.
  serial[0].cnt = parallel[0].cnt = 77;
  sc.cluster(s, serial);
  testutil::Pool pool(4);
  sc.pool = &pool.pool;
  sc.cluster(s, parallel);
  ASSERT_EQ(serial.size(), parallel.size());
  // One candidate from before the call and at least one from each of the 40 groups.
  ASSERT_GE(serial.size(), 41u);
  EXPECT_EQ(parallel[0].cnt, 77);
  testutil::TempDir d;
  // Compares by the printed line, which covers contigs, positions, counts and reads at once. The
  // order of the candidates counts too: parallel work must not change it.
  auto text = [&](const std::deque<SVCandidate>& l) {
    std::string path = d.file("x.txt");
    FILE* fp = fopen(path.c_str(), "w");
    for (const SVCandidate& c : l) {
      c.print(fp, a.contigs);
      fputc('\n', fp);
    }
    fclose(fp);
    return testutil::read_file(path);
  };
  EXPECT_EQ(text(serial), text(parallel));
  // Called from a task of the pool (the caller takes a share): with a free
  // second worker, and with every other worker held until the clustering
  // has ended, so that its tasks start only after the work is done.
  for (int workers : {2, 4}) {
    for (bool held : {false, true}) {
      testutil::Pool inner(workers);
      sc.pool = &inner.pool;
      std::atomic<bool> done{false};
      std::vector<std::future<void>> holds;
      // The holds take all workers but one, and the clustering call takes that one. Tasks it
      // submits cannot start before it returns, so waiting for them inside cluster() would hang
      // the test forever.
      if (held)
        for (int w = 1; w < workers; ++w)
          holds.push_back(inner.pool.submit([&done] {
            while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }));
      // Gives the holds time to occupy their workers before the call is submitted.
      std::this_thread::sleep_for(std::chrono::milliseconds(held ? 20 : 0));
      std::deque<SVCandidate> nested(1);
      nested[0].cnt = 77;
      std::future<void> call = inner.pool.submit([&] {
        sc.cluster(s, nested);
        done.store(true);
      });
      call.wait();
      for (std::future<void>& h : holds) h.wait();
      EXPECT_EQ(text(nested), text(serial)) << workers << " workers, held " << held;
    }
  }
  // A caller outside the pool runs the groups itself while every worker is
  // busy: the holds end only after the clustering has returned.
  {
    testutil::Pool busy(3);
    sc.pool = &busy.pool;
    std::atomic<bool> returned{false}, timedOut{false};
    std::vector<std::future<void>> holds;
    for (int w = 0; w < 3; ++w)
      holds.push_back(busy.pool.submit([&] {
        // If cluster() did wait for a worker, the holds would give up after 20 seconds and let it
        // finish. The test then fails through timedOut instead of hanging.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!returned.load())
          if (std::chrono::steady_clock::now() > until) {
            timedOut.store(true);
            return;
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
      }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::deque<SVCandidate> alone(1);
    alone[0].cnt = 77;
    sc.cluster(s, alone);
    returned.store(true);
    for (std::future<void>& h : holds) h.wait();
    EXPECT_FALSE(timedOut.load());
    EXPECT_EQ(text(alone), text(serial));
  }
  // The pool of the block above is gone, so the pointer has to go back to one that still exists
  // before the next call.
  sc.pool = &pool.pool;
  // debug_group beyond the last group clusters nothing.
  a.param.debug_group = 1000;
  std::deque<SVCandidate> none;
  sc.cluster(s, none);
  EXPECT_TRUE(none.empty());
}

TEST(LongReadSVCluster, LinksRecoverInsertions) {
  Frame f;
  SvCluster sc = f.cluster();
  LongReadSV& a = *f.algo;
  std::vector<const char*> rn;
  for (int i = 0; i < 4; ++i) rn.push_back(a.names.name(a.names.intern("L" + std::to_string(i))));
  // A link c1... on contig 0 between two breakends joining it to contig 1
  // at 5000 / 5001.
  SVCandidate link;
  link.bnds[0] = {0, 20, false};
  link.bnds[1] = {0, 220, true};
  link.svlen = 200;
  link.junction = false;
  link.cnt = 3;
  link.bnd_lo[0] = link.bnd_hi[0] = 20;
  link.bnd_lo[1] = link.bnd_hi[1] = 220;
  for (int i = 0; i < 3; ++i) link.reads.emplace(rn[static_cast<size_t>(i)], ReadSupport{20, 220, 200, 0});
  SVCandidate left, right;
  left.bnds[0] = {0, 20, false};
  left.bnds[1] = {1, 5000, true};
  left.junction = true;
  left.cnt = 3;
  left.bnd_lo[0] = left.bnd_hi[0] = 20;
  left.bnd_lo[1] = left.bnd_hi[1] = 5000;
  right.bnds[0] = {0, 220, true};
  right.bnds[1] = {1, 5001, false};
  right.junction = true;
  right.cnt = 2;
  right.bnd_lo[0] = right.bnd_hi[0] = 220;
  right.bnd_lo[1] = right.bnd_hi[1] = 5001;
  std::deque<SVCandidate> list = {link, left, right};
  std::string err = captureStderr([&] { sc.generate_sv(list); });
  EXPECT_EQ(err, "Recovered sv : 1\n");
  // The recovered insertion is added at the end and its three sources stay in the list.
  ASSERT_EQ(list.size(), 4u);
  const SVCandidate& n = list[3];
  EXPECT_EQ(n.bnds[0].tid, 1);
  EXPECT_EQ(n.bnds[0].pos, 5000u);
  EXPECT_TRUE(n.bnds[0].strand);
  EXPECT_FALSE(n.bnds[1].strand);
  // (220 - 20) + (20 - 220) + 0 + 0 + 200 + (5000 - 5001)
  EXPECT_EQ(n.svlen, 199);
  EXPECT_EQ(n.cnt, 3);
  // Too few link reads, or far ends with equal strands: nothing.
  for (int variant = 0; variant < 2; ++variant) {
    // The list is built anew for each variant, as the call may add to it. With a count of 2 the
    // link has too little support; with equal strands the far ends on c2 do not face each other,
    // so they cannot enclose an insertion.
    std::deque<SVCandidate> l2 = {link, left, right};
    if (variant == 0) l2[0].cnt = 2;
    if (variant == 1) l2[2].bnds[1].strand = true;
    err = captureStderr([&] { sc.generate_sv(l2); });
    EXPECT_EQ(err, "Recovered sv : 0\n");
    EXPECT_EQ(l2.size(), 3u);
  }
}

TEST(LongReadSVModel, FeaturesAndPrediction) {
  Frame f;
  SVCandidate c = cand(1000, true, 1100, false, 500, 7);
  c.bnd_dp_near[0] = 10;
  c.bnd_dp_near[1] = 20;
  c.var_pos0 = 8;
  CandidateData d;
  // Insertions get type 1 and the net length 500 - 100 = 400; the depth is the mean of 10 and 20.
  // The relative spread divides by that length: 8 / 400 = 0.02. With svlen 50 the same breakends
  // become a deletion, type 0, of length 50.
  f.algo->makeCandidateData(c, d);
  EXPECT_EQ(d.label, "c2:1000-1100");
  EXPECT_EQ(d.type, 1);
  EXPECT_EQ(d.len, 400);
  EXPECT_EQ(d.dp, 15);
  EXPECT_EQ(d.cnt, 7);
  EXPECT_DOUBLE_EQ(d.var_pos0_r, 0.02);
  CandidateData e;
  c.svlen = 50;
  f.algo->makeCandidateData(c, e);
  EXPECT_EQ(e.type, 0);
  EXPECT_EQ(e.len, 50);

  CandidateModel m;
  EXPECT_EQ(m.features.size(), 10u);
  EXPECT_TRUE(m.features[0].categorical);
  // Unknown names are dropped, and the rest follow the model's own order and not that of the
  // request: len (index 1) comes before dp (index 3). The matrix columns follow this order, so it
  // has to be the same in training and in prediction.
  m.setFeatures({"dp", "len", "nope"});
  ASSERT_EQ(m.features.size(), 2u);
  EXPECT_EQ(m.features[0].index, 1);
  EXPECT_EQ(m.features[1].index, 3);
  // Labelled rows: flag 1 first, then flag 7; others untouched.
  std::deque<CandidateData> rows(4);
  rows[0].flag = 7, rows[0].len = 70;
  rows[1].flag = 3, rows[1].predict = 5;
  rows[2].flag = 1, rows[2].len = 10;
  rows[3].flag = 0;
  std::vector<double> mat;
  // With the last argument true only rows with flag 1 or 7 are taken, flag 1 first, so the matrix
  // starts with row 2 and then holds row 0. predict() has to carry its results back through the
  // same order; rows left out keep their old value, here 5.
  EXPECT_EQ(m.buildFeatureMatrix(rows, mat, true), 2);
  EXPECT_EQ(mat, (std::vector<double>{10, 0, 70, 0}));
  m.predict(rows, true);  // no booster: every scored row accepted
  EXPECT_EQ(rows[0].predict, 1);
  EXPECT_EQ(rows[1].predict, 5);
  EXPECT_EQ(rows[2].predict, 1);
  EXPECT_EQ(m.predictCalls, 0);
  // A hand-written booster: one stump on len, leaf values 0 (probability
  // 0.5) below 100 and 5 above.
  const std::string text =
      "tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=1\n"
      "objective=binary sigmoid:1\nfeature_names=len dp\nfeature_infos=[0:1000] [0:100]\n\n"
      "Tree=0\nnum_leaves=2\nnum_cat=0\nsplit_feature=0\nsplit_gain=1\nthreshold=100\ndecision_type=2\n"
      "left_child=-1\nright_child=-2\nleaf_value=0 5\nleaf_weight=1 1\nleaf_count=1 1\ninternal_value=0\n"
      "internal_weight=1\ninternal_count=2\nis_linear=0\nshrinkage=1\n\n\nend of trees\n\npandas_categorical:null\n";
  int iters = 0;
  // The booster is set directly, past loadModel(). Its two features are len and dp, which matches
  // the columns chosen by setFeatures() above.
  ASSERT_EQ(LGBM_BoosterLoadModelFromString(text.c_str(), &iters, &m.booster), 0) << LGBM_GetLastError();
  std::deque<CandidateData> none;
  // With no rows at all, or none with a usable flag as in the next case, the library must not be
  // called; predictCalls counts the calls that were made.
  m.predict(none, false);
  EXPECT_EQ(m.predictCalls, 0);
  std::deque<CandidateData> only3(1);
  only3[0].flag = 3;
  m.predict(only3, true);
  EXPECT_EQ(m.predictCalls, 0);
  std::deque<CandidateData> two(2);
  two[0].len = 50;
  two[1].len = 500;
  m.predict(two, false);
  EXPECT_EQ(m.predictCalls, 1);
  // A length of 50 reaches the leaf with value 0, and the sigmoid of 0 is exactly 0.5. That does
  // not accept the row: the probability has to be above one half. The other row has the sigmoid of
  // 5, about 0.993.
  EXPECT_EQ(two[0].predict, 0);  // exactly 0.5
  EXPECT_EQ(two[1].predict, 1);
}

TEST(LongReadSVModel, ModelFiles) {
  testutil::TempDir dir;
  // Makes a throwaway key and certificate in the test directory, with a umask that keeps the key
  // readable for its owner only. The environment variables below must be set before any model is
  // saved or loaded.
  ASSERT_EQ(testutil::run("cd '" + dir.path() +
                          "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 "
                          "-keyout key.pem -out cert.pem >/dev/null 2>&1"),
            0);
  setenv(kModelCertEnv, dir.file("cert.pem").c_str(), 1);
  setenv(kModelKeyEnv, dir.file("key.pem").c_str(), 1);
  // The file name comes from a hash of the text, so the same JSON gives the same path. The checks
  // below use this: they call body() again to learn the path that the error message from fails()
  // must contain.
  auto body = [&](const std::string& json) {
    const std::string p = dir.file("m" + std::to_string(std::hash<std::string>()(json)) + ".model");
    EXPECT_TRUE(save_model_data(p.c_str(), "##x\n", json));
    return p;
  };
  // Returns a fixed text when loading succeeds, so a model accepted by mistake shows up as a
  // failed comparison.
  auto fails = [&](const std::string& json) {
    CandidateModel m;
    try {
      m.loadModel(body(json));
    } catch (const RuntimeError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A saved model without a booster: three keys, compact, in byte order.
  CandidateModel m;
  m.model_id = "id1";
  m.model_version = CandidateModel::kModelVersion;
  m.saveModel(dir.file("dummy.model"));
  std::string head, text;
  ASSERT_TRUE(load_model_data(dir.file("dummy.model").c_str(), head, text));
  EXPECT_EQ(text,
            "{\"features\":\"type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r\","
            "\"model_id\":\"id1\",\"model_version\":20220801}");
  // The middle of the header line is left unchecked because it changes with the time of writing;
  // only its beginning and end are compared.
  EXPECT_EQ(head.substr(0, 13), "##Created on ");
  EXPECT_EQ(head.substr(head.size() - 17), " by Pelmorix Inc\n");
  CandidateModel back;
  back.loadModel(dir.file("dummy.model"));
  std::deque<CandidateData> rows(2);
  // A model without a booster accepts every row, so both predictions are 1 and the sum is 2.
  back.predict(rows, false);
  EXPECT_EQ(rows[0].predict + rows[1].predict, 2);
  // Versions, features, options.
  CandidateModel v;
  // A fractional version is cut to its whole part: 20220800.9 is read as 20220800. Versions up to
  // the one this code writes, 20220801, are accepted, and 20220802 is refused below.
  v.loadModel(body("{\"model_id\":\"a\",\"model_version\":20220800.9,\"features\":\"dp,len\","
                   "\"other_options\":{\"call_mode\":\"1\"}}"));
  EXPECT_EQ(v.model_version, 20220800u);
  EXPECT_EQ(v.features.size(), 2u);
  EXPECT_EQ(v.other_options.at("call_mode"), "1");
  const std::string p2 = body("{\"model_id\":\"a\",\"model_version\":20220802,\"features\":\"\"}");
  EXPECT_EQ(fails("{\"model_id\":\"a\",\"model_version\":20220802,\"features\":\"\"}"),
            "LongReadSV: The model file " + p2 + " version 20220802 is not supported");
  const std::string p3 = body("{\"model_version\":1,\"features\":\"\"}");
  EXPECT_EQ(fails("{\"model_version\":1,\"features\":\"\"}"),
            "LongReadSV: The model file " + p3 + " is invalid, model_id is missing");
  EXPECT_NE(fails("{\"model_id\":\"a\",\"model_version\":1}").find(" is invalid, features is missing"),
            std::string::npos);
  // Values of the wrong JSON type count as invalid, while text that is no JSON, or a booster text
  // the library cannot read, counts as corrupted. Only the fixed part of these messages is
  // compared, since a reason follows it.
  EXPECT_NE(fails("{\"model_id\":3,\"model_version\":1,\"features\":\"\"}").find(" is invalid, "), std::string::npos);
  EXPECT_NE(fails("{\"model_id\":\"a\",\"model_version\":\"x\",\"features\":\"\"}").find(" is invalid, "),
            std::string::npos);
  EXPECT_NE(fails("{\"model_id\":\"a\",\"model_version\":1,\"features\":\"\",\"other_options\":{\"k\":1}}")
                .find(" is invalid, "),
            std::string::npos);
  EXPECT_NE(fails("{not json").find(" is corrupted, "), std::string::npos);
  // The model ID goes into the VCF header: bounded, one line.
  const std::string longId = "{\"model_id\":\"" + std::string(5000, 'i') + "\",\"model_version\":1,\"features\":\"\"}";
  EXPECT_EQ(fails(longId), "LongReadSV: The model file " + body(longId) +
                               " is invalid, its model_id is 5000 bytes long (at most 1024 are accepted)");
  // The backslash is doubled in the source, so the JSON holds an escaped line end that becomes a
  // real one only after parsing. Unchecked, it would put a second line of the model's choosing
  // into the VCF header.
  const std::string twoLines = "{\"model_id\":\"a\\n##INFO=<ID=X>\",\"model_version\":1,\"features\":\"\"}";
  EXPECT_EQ(fails(twoLines), "LongReadSV: The model file " + body(twoLines) +
                                 " is invalid, its model_id holds a line break or another control character");
  EXPECT_NE(fails("{\"model_id\":\"a\",\"model_version\":1,\"features\":\"\",\"LGBM\":\"garbage\"}")
                .find(" is corrupted, "),
            std::string::npos);
  CandidateModel missing;
  EXPECT_THROW(missing.loadModel(dir.file("none.model")), RuntimeError);
  // A model whose other options hold call_mode 1 lowers small_sv_size and
  // names itself in the VCF header.
  const std::string cm = body("{\"model_id\":\"cm\",\"model_version\":1,\"features\":\"\","
                              "\"other_options\":{\"call_mode\":\"1\",\"group_mode\":\"2\"}}");
  testutil::write_file(dir.file("ref.fa"), ">c1\n" + testutil::repeatFreeBases(250, 1) + "\n");
  ASSERT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0);
  FAHandle ref(dir.file("ref.fa").c_str());
  AlgoContext ctx;
  ctx.reference = &ref;
  std::vector<std::string> args = {"LongReadSV", "--stage", "1", "--signature", "s", "--candidate", "c",
                                   "--model", cm, dir.file("out.vcf")};
  std::vector<char*> argv;
  for (std::string& x : args) argv.push_back(x.data());
  LongReadSV algo(ctx, static_cast<int>(argv.size()), argv.data());
  // The options are stored as texts in the model and arrive as numbers in the parameters. Without
  // call_mode 1 the size stays at 10000, as the end of OptionAndConstructionErrors shows.
  EXPECT_EQ(algo.param.call_mode, 1);
  EXPECT_EQ(algo.param.group_mode, 2);
  EXPECT_EQ(algo.param.small_sv_size, 2000);
  EXPECT_EQ(algo.candidateModel->model_id, "cm");
}

TEST(LongReadSVModel, JsonLineAndSplitAt) {
  // An empty text gives no fields and an empty field at the end is dropped, but one in the middle
  // is kept. Column counts elsewhere depend on this.
  EXPECT_EQ(splitAt("", ','), std::vector<std::string>{});
  EXPECT_EQ(splitAt("a,b,", ','), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitAt("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  nlohmann::json j;
  // Only the first line is read, so what follows it may be anything. In return the value has to be
  // complete on that line, and nothing else may stand behind it.
  std::istringstream ok("{\"a\":1}\nrest is ignored {");
  readJsonLine(ok, j);
  EXPECT_EQ(j["a"], 1);
  std::istringstream trailing("{\"a\":1} x\n");
  EXPECT_THROW(readJsonLine(trailing, j), nlohmann::json::parse_error);
  std::istringstream split("{\"a\":\n1}\n");
  EXPECT_THROW(readJsonLine(split, j), nlohmann::json::parse_error);
}

TEST(LongReadSVTables, RandWindowsPercentiles) {
  // The private generator gives glibc's unseeded rand() sequence, as a
  // fresh Python process reads it through ctypes.
  const std::string want = testutil::run_output(
      "python3 -c \"import ctypes; c = ctypes.CDLL('libc.so.6'); print(' '.join(str(c.rand()) for _ in range(50)))\"");
  GlibcRand g;
  std::string got;
  // The result has no line end, while the output of the Python process has one; it is added for
  // the comparison.
  for (int i = 0; i < 50; ++i) got += (i ? " " : "") + std::to_string(g.next());
  EXPECT_EQ(got + "\n", want);
  // Window search: filtered candidates are never returned.
  std::vector<LabeledCandidate> v;
  for (uint32_t p : {100u, 1000u, 2000u, 3000u}) v.push_back({cand(p, true, p + 50, false, 0), 0});
  v[2].candidate.filter = 4;
  std::vector<size_t> out;
  // The window 900 to 3100 holds the entries at 1000, 2000 and 3000, and the one at 2000 is
  // filtered. The returned index is where the next search may start, here 4, the end of the list.
  size_t h = fetchCandidates(v, 0, 900, 3100, out);
  EXPECT_EQ(out, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(h, 4u);
  // The start index is only a hint: a window that lies before it must still be found, by going
  // back. The output list is emptied first, and an empty candidate list gives 0 whatever the hint.
  h = fetchCandidates(v, h, 0, 150, out);
  EXPECT_EQ(out, (std::vector<size_t>{0}));
  EXPECT_EQ(fetchCandidates({}, 5, 0, 10, out), 0u);
  // Percentiles by index arithmetic.
  std::vector<int32_t> vals;
  for (int i = 0; i < 7; ++i) vals.push_back(i * 10);
  // The index is the whole part of 7 * p / 100, limited to the last one: 30% gives 2.1, so entry 2
  // with the value 20, and 100% gives 7, which is limited to 6. No values are interpolated.
  EXPECT_EQ(captureStderr([&] { printPercentiles(vals); }),
            "0%:0\t1%:0\t2%:0\t3%:0\t4%:0\t5%:0\t10%:0\t20%:10\t30%:20\t40%:20\t50%:30\t60%:40\t70%:40\t80%:50\t"
            "90%:60\t95%:60\t96%:60\t97%:60\t98%:60\t99%:60\t100%:60\t\n");
  EXPECT_EQ(captureStderr([&] { printPercentiles({}); }), "\n");
  // Table rows.
  CandidateData d;
  d.flag = 7;
  d.label = "20:1-2";
  d.len = 300;
  d.var_pos0 = 1.25;
  testutil::TempDir dir;
  FILE* fp = fopen(dir.file("t.csv").c_str(), "w");
  writeTableRow(d, fp);
  fclose(fp);
  std::string line = testutil::read_file(dir.file("t.csv"));
  EXPECT_EQ(line, "7,20:1-2,0,300,0,0,1.250000,0.000000,0.000000,0.000000,0.000000,0.000000,0\n");
  CandidateData r;
  // The parser gets the line without its end and takes a writable buffer, which is why the short
  // line below is an array and not a string literal.
  line.pop_back();
  ASSERT_TRUE(parseTableRow(line.data(), r));
  EXPECT_EQ(r.flag, 7);
  EXPECT_EQ(r.label, "20:1-2");
  EXPECT_EQ(r.len, 300);
  char shortLine[] = "1,a,2";
  EXPECT_FALSE(parseTableRow(shortLine, r));
}

TEST(LongReadSVFrame, OptionAndConstructionErrors) {
  testutil::TempDir dir;
  testutil::write_file(dir.file("ref.fa"), ">c1\n" + testutil::repeatFreeBases(250, 1) + "\n");
  ASSERT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0);
  FAHandle ref(dir.file("ref.fa").c_str());
  // The constructor only asks whether read input exists; it never reads it.
  ReadCache* someReads = reinterpret_cast<ReadCache*>(&ref);
  const std::string p = dir.file("p.json");
  // Each row gives the options, the inputs that exist and the expected message; an empty message
  // means that construction must succeed. A lone -- is not passed on: it tells the loop to leave
  // out the output file. The message need only be contained in the error text.
  struct Case {
    std::string args;
    bool reference, reads;
    std::string json;  // written to p.json first when not empty
    std::string message;
  } cases[] = {
      {"--stage 3 --signature s", true, true, "", "LongReadSV: invaid stage"},
      {"--stage -2 --signature s", true, true, "", "LongReadSV: invaid stage"},
      {"--stage 1 --train_param " + p + " --signature s", true, true, "", "LongReadSV: invaid stage with --train_param"},
      {"--stage 0 --signature s --", true, true, "", "LongReadSV: missing output file"},
      {"--stage 0", true, true, "", "LongReadSV: missing signature file"},
      {"--stage 1 --signature s", true, true, "", "LongReadSV: missing candidate file"},
      {"", true, true, "", "LongReadSV: missing model file"},
      {"--stage 2 --candidate c", true, true, "", "LongReadSV: missing model file"},
      {"--stage 99 --candidate c", true, true, "", "LongReadSV: missing truth_bed file"},
      {"--stage 99 --candidate c --truth_bed b", true, true, "", "LongReadSV: missing truth_vcf file"},
      {"--stage 98", true, true, "", "LongReadSV: missing train config file"},
      {"--stage 0 --signature s --bogus 1", true, true, "", "LongReadSV: unknown option"},
      {"--stage 0 --signature s --min_map_qual 256", true, true, "", "LongReadSV: invalid min_map_qual 256"},
      {"--stage 0 --signature s --min_map_qual -1", true, true, "", "LongReadSV: invalid min_map_qual -1"},
      {"--stage 0 --signature s --min_af 1.5", true, true, "", "LongReadSV: invalid min_af 1.5"},
      {"--stage 0 --signature s --min_sv_size -1", true, true, "", "LongReadSV: invalid min_sv_size -1"},
      {"--stage 0 --signature s --max_sv_size -1", true, true, "", "LongReadSV: invalid max_sv_size -1"},
      {"--stage 0 --signature s --min_dp -1", true, true, "", "LongReadSV: invalid min_dp -1"},
      {"--stage 0 --signature s", false, false, "", "LongReadSV: Missing reference and bam input"},
      {"--stage 0 --signature s", false, true, "", "LongReadSV: Missing reference"},
      {"--stage 0 --signature s", true, false, "", "LongReadSV: Missing bam input"},
      {"--stage 1 --signature s --candidate c", false, false, "", "LongReadSV: Missing reference"},
      {"--stage 98 --train_param " + dir.file("none.json"), true, true, "",
       "LongReadSV: Model parameter file " + dir.file("none.json") + " is not readable"},
      {"--train_param " + p, true, true, "{\"train_data\":\"a\",\"valid_data\":\"b\"}",
       "LongReadSV: Missing model_id in Model Parameters File."},
      {"--train_param " + p, true, true, "{\"model_id\":\"m\",\"train_data\":\"a\"}",
       "LongReadSV: Missing required train_data and valid_data in Model Parameters File."},
      {"--train_param " + p, true, true, "{\"model_id\":\"m\",\"train_data\":\"a\",\"valid_data\":\"b\"} x",
       "LongReadSV: Failed to parse hyper parameter file " + p + ": "},
      {"--train_param " + p, true, true, "{\"model_id\":\"m\",\n\"train_data\":\"a\",\"valid_data\":\"b\"}",
       "LongReadSV: Failed to parse hyper parameter file " + p + ": "},
      {"--train_param " + p, true, true,
       "{\"model_id\":\"m\",\"train_data\":\"a\",\"valid_data\":\"b\",\"hyper_param\":{\"num_trees\":\"1e3\"}}",
       "LongReadSV: invalid num_trees in Model Parameters File."},
      {"--train_param " + p, true, true,
       "{\"model_id\":\"m\",\"train_data\":\"a\",\"valid_data\":\"b\",\"hyper_param\":{\"early_stopping_round\":"
       "\"99999999999\"}}",
       "LongReadSV: invalid early_stopping_round in Model Parameters File."},
      {"--train_param " + p, true, true,
       "{\"model_id\":\"m\",\"train_data\":\"a\",\"valid_data\":\"b\",\"hyper_param\":{\"num_leaves\":31}}",
       "LongReadSV: Model parameter file " + p + " is invalid, "},
      {"--train_param " + p, true, true, "{\"model_id\":3,\"train_data\":\"a\",\"valid_data\":\"b\"}",
       "LongReadSV: Model parameter file " + p + " is invalid, "},
      {"--stage 2 --candidate c --model " + dir.file("none.model"), true, true, "",
       "LongReadSV: Failed to load the model file."},
      // Accepted: the limits, two options that change nothing, text after the
      // parameter file's first line.
      {"--stage 0 --signature s --min_map_qual 0 --min_af 1 --min_bridge 5 --max_var_size_bndf 5", true, true, "", ""},
      {"--train_param " + p, true, true, "{\"model_id\":\"m\",\"train_data\":\"a\",\"valid_data\":\"b\"}\n{bad", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.json);
    // Rows without JSON leave the file as it is. For the early --train_param row it does not exist
    // yet, so the stage has to be checked before the file is opened.
    if (!c.json.empty()) testutil::write_file(p, c.json + "\n");
    AlgoContext ctx;
    ctx.reference = c.reference ? &ref : nullptr;
    ctx.reads = c.reads ? someReads : nullptr;
    std::vector<std::string> args = {"LongReadSV"};
    std::istringstream in(c.args);
    bool dashdash = false;
    // The options are split at white space, so the temporary directory's path must not contain
    // any.
    for (std::string w; in >> w;) {
      if (w == "--") dashdash = true;
      else args.push_back(w);
    }
    if (!dashdash) args.push_back(dir.file("out.vcf"));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    std::string what;
    try {
      LongReadSV algo(ctx, static_cast<int>(argv.size()), argv.data());
      // min_bridge must be 5 exactly when the row sets it, which shows that the option is still
      // read although it is said to change nothing.
      EXPECT_EQ(algo.param.min_bridge == 5 ? 5 : 0, c.args.find("min_bridge") != std::string::npos ? 5 : 0);
    } catch (const Exception& e) {
      what = e.what();
    }
    if (c.message.empty())
      EXPECT_EQ(what, "");
    else
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
  // Stage 98 forced by train_param; call_mode 1 of a model lowers
  // small_sv_size.
  testutil::write_file(p, "{\"model_id\":\"m\",\"train_data\":\"a\",\"valid_data\":\"b\"}\n");
  AlgoContext ctx;
  ctx.reference = &ref;
  // The constructor takes writable character pointers, so the arguments are named strings that
  // live until the end of the test.
  std::string a0 = "LongReadSV", a1 = "--train_param", a2 = p, a3 = dir.file("m.model");
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data()};
  LongReadSV algo(ctx, 4, argv);
  EXPECT_EQ(algo.param.stage, 98);
  EXPECT_EQ(algo.param.small_sv_size, 10000);
}

// Stages that read nothing still empty the read window behind each step:
// the walker fills it all the same, and without the engine's fetch the
// window would keep every read of the shard (hundreds of MB at genome
// scale) until the shard ends.
TEST(LongReadSVFrame, StagesWithoutReadsLetTheReadWindowGo) {
  Frame f;  // stage 1
  const std::string c2 = testutil::repeatFreeBases(20000, 2);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:250\n@SQ\tSN:c2\tLN:20000\n@RG\tID:g\tSM:s\n";
  int reads = 0;
  // Reads of 300 bases start every 50 bases from 0 to 19700, which gives 395 reads. SAM positions
  // count from 1, hence pos + 1.
  for (int pos = 0; pos + 300 <= 20000; pos += 50, ++reads)
    sam += "r" + std::to_string(reads) + "\t0\tc2\t" + std::to_string(pos + 1) + "\t60\t300M\t*\t0\t0\t" +
           c2.substr(static_cast<size_t>(pos), 300) + "\t*\tRG:Z:g\n";
  testutil::write_file(f.dir.file("in.sam"), sam);
  ASSERT_EQ(testutil::run("cd '" + f.dir.path() + "' && samtools sort --no-PG -o in.bam in.sam 2>/dev/null && samtools index in.bam"), 0);
  std::unique_ptr<BAMHandle> input(openReadFile(f.dir.file("in.bam").c_str(), nullptr, true));
  ReadCache cache(std::vector<BAMHandle*>{input.get()});
  AlgoContext wctx = f.ctx;
  wctx.reads = &cache;
  wctx.shard.contig = "c2";
  wctx.shard.start = 0;
  wctx.shard.end = 20000;
  std::unique_ptr<Algo::Engine> e(f.algo->newEngine(wctx));
  e->init();
  cache.setContig("c2");
  // The walker's steps: read ahead to the step's end, run the step, move the
  // window's start to the engine's region start.
  Locus low = e->regionStart;
  size_t most = 0;
  for (Locus s = 0; s < 20000; s += 1000) {
    // The order matters: the window must reach the end of the step before exec() runs, and the new
    // start may be taken only after it.
    cache.advance(low, s + 1000);
    e->exec(s, s + 1000);
    low = e->regionStart;
    most = std::max(most, cache.size());
  }
  EXPECT_EQ(low, 20000u);
  // One step's reads and those reaching into it, not the shard's.
  EXPECT_LE(most, 30u) << reads << " reads in the shard";
}

TEST(LongReadSVTables, LabelsFromTruth) {
  testutil::TempDir t;
  const std::string bed = t.file("truth.bed"), vcf = t.file("truth.vcf");
  testutil::write_file(bed, "c2\t1000\t3000\nc2\t2000\t8000\nc2\t10000\t13000\nzz\t1\t100\n"
                            "c2\t14000\t14100\nc2\t14100\t14200\nc2\t14201\t14300\n");
  std::string body;
  // Replaces 101 bases by one, a deletion of 100 at the 0-based position 5000. The next record
  // fails its FILTER and is passed over without a message; a genotype with one allele and a record
  // without GT are each reported. The last one is an insertion of 200 outside the regions.
  body += "c2\t5001\td\t" + std::string(101, 'A') + "\tA\t.\tPASS\t.\tGT\t0/1\n";
  body += "c2\t6001\tf\tA\tAC\t.\tLowQual\t.\tGT\t1/1\n";
  body += "c2\t7001\tg\tA\tAC\t.\t.\t.\tGT\t1\n";
  body += "c2\t7501\th\tA\tAC\t.\t.\t.\tDP\t3\n";
  body += "c2\t15001\ti\tA\tA" + std::string(200, 'C') + "\t.\tPASS\t.\tGT\t1|1\n";
  testutil::write_file(vcf, "##fileformat=VCFv4.2\n##contig=<ID=c1,length=250>\n##contig=<ID=c2,length=20000>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts\n" + body);
  ASSERT_EQ(testutil::run("bgzip -f '" + vcf + "' && tabix -p vcf '" + vcf + ".gz'"), 0);
  Frame f({"--stage", "99", "--truth_bed", bed, "--truth_vcf", vcf + ".gz"});
  LongReadSV& a = *f.algo;
  // A: deletion matching the true one; F: filtered; B: near, wrong size;
  // C: in a region alone; D, E: near the insertion outside the regions,
  // matching and not; G: nowhere.
  SVCandidate A = cand(5000, true, 5100, false, 0, 5), F = cand(5050, true, 5150, false, 0, 5),
              B = cand(5200, true, 5250, false, 0, 5), C = cand(12000, true, 12300, false, 0, 5),
              D = cand(15000, true, 15000, false, 200, 5), E = cand(15100, true, 15100, false, 100, 5),
              G = cand(19000, true, 19400, false, 0, 5);
  // F lies close enough to the true deletion to match it, so only the filter can explain its flag
  // 0.
  F.filter = 4;
  a.candidates = {A, F, B, C, D, E, G};
  a.saveCandidates(a.candidate);
  const std::string err = captureStderr([&] { a.done(); });
  EXPECT_NE(err.find("Unknown contig zz in bed file " + bed + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Invalid gt for sv at c2:7000\n"), std::string::npos);
  EXPECT_NE(err.find("Can't get gt for sv at c2:7500\n"), std::string::npos);
  EXPECT_EQ(err.find("c2:6000"), std::string::npos);
  // Overlapping and touching regions merge, a gap of one base keeps them apart.
  EXPECT_NE(err.find("Fetch 1:1000-8000. get 2 : \n"), std::string::npos) << err;
  EXPECT_NE(err.find("Fetch 1:14000-14200. get 0 : \nFetch 1:14201-14300. get 0 : \n"), std::string::npos) << err;
  // In the regions are A, B and C; near a true variant are A, B, D and E; the matching ones are A
  // and D. F is not counted anywhere.
  EXPECT_NE(err.find("Tot_range 3 tot_nearby 4 tot_match 2\n"), std::string::npos) << err;
  EXPECT_NE(err.find("sv_lens 2 : 0%:-100\t"), std::string::npos);
  const std::string all = testutil::read_file(a.candidate + "_all.csv");
  std::vector<int> flags;
  std::istringstream in(all);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) flags.push_back(std::stoi(line));
  // The flag adds 1 for a place inside a region, 2 for a true variant nearby and 4 for a match
  // with it. A has all three (7), B lacks the match (3), C is only in a region (1), D matches
  // outside the regions (6), and E is only near (2).
  EXPECT_EQ(flags, (std::vector<int>{7, 0, 3, 1, 6, 2, 0}));
  // Every row once more in the training or the validation table.
  const std::string tr = testutil::read_file(a.candidate + "_train.csv"),
                    va = testutil::read_file(a.candidate + "_valid.csv");
  // Each table repeats the header, so the two parts together are longer than the full table by
  // exactly one header line. The check holds whichever way the random split falls.
  EXPECT_EQ(tr.size() + va.size(), all.size() + all.find('\n') + 1);
  EXPECT_EQ(testutil::read_file(a.candidate + "_test.csv"), all.substr(0, all.find('\n') + 1));
  // The trainer's reader: a mismatched header adds nothing, a last line
  // without its end adds the rows before it.
  CandidateModelTrain trainer("LongReadSV", 1);
  std::deque<CandidateData> rows;
  testutil::write_file(t.file("bad.csv"), "flag,label\n1,x,0,1,1,1,0,0,0,0,0,0,0\n");
  EXPECT_EQ(captureStderr([&] { EXPECT_FALSE(trainer.loadTable(t.file("bad.csv"), rows)); }), "Mismatched header\n");
  EXPECT_TRUE(rows.empty());
  testutil::write_file(t.file("cut.csv"), all + "1,x,0,1");
  // The return value is false, yet the seven complete rows have been added. A caller that wants
  // all or nothing has to drop them itself.
  EXPECT_FALSE(trainer.loadTable(t.file("cut.csv"), rows));
  EXPECT_EQ(rows.size(), 7u);
  std::vector<float> labels;
  // Only the flags 1 and 7 serve for training, as label 0 and label 1, and the rows with 1 come
  // first. This is the same choice and order as in buildFeatureMatrix(), so label and matrix row
  // belong together.
  trainer.buildLabels(rows, labels, true);
  EXPECT_EQ(labels, (std::vector<float>{0, 1}));
  // Empty truth sets print the empty percentile lines.
  testutil::write_file(bed, "");
  // The truth files are overwritten at their old paths, which the algorithm still holds from its
  // options. The index is forced anew so that it fits the changed file.
  ASSERT_EQ(testutil::run("printf '##fileformat=VCFv4.2\\n##contig=<ID=c2,length=20000>\\n#CHROM\\tPOS\\tID\\tREF\\tALT"
                          "\\tQUAL\\tFILTER\\tINFO\\n' | bgzip > '" + vcf + ".gz' && tabix -f -p vcf '" + vcf + ".gz'"),
            0);
  const std::string err2 = captureStderr([&] { a.makeTrainingTables(); });
  EXPECT_NE(err2.find("sv_lens 0 : \nsv_distances 0 : \n"), std::string::npos) << err2;
}

TEST(LongReadSVFiles, WriteErrorsLeaveNothing) {
  Frame f;
  LongReadSV& a = *f.algo;
  a.signatures.push_back(sig(1, 1000, true, 1, 1500, false, 0, true, a.names.intern("r1")));
  // On Linux this device opens normally and fails each write for lack of space, so the error
  // appears only on writing or closing. The message goes on with the system's text, of which just
  // the first letter is compared.
  a.signature = "/dev/full";
  try {
    a.saveSignatures();
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).substr(0, 36), "LongReadSV: can't write /dev/full: N");
  }
  // A file that cannot be created fails before writing; nothing remains.
  a.signature = f.dir.file("missing/s.txt");
  EXPECT_THROW(a.saveSignatures(), Exception);
  EXPECT_EQ(testutil::list_dir(f.dir.file("missing")).size(), 0u);
}
