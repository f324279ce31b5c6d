// The evidence scan of one step on reads built one by one over a seeded
// reference: the exact data and mate lines of each case, with the
// synthetic-data rules off and on, and the pool path against the inline one.
#include <gtest/gtest.h>

#include <numeric>

#include <algorithm>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/TNsv/SVEvidenceScan.h"
#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "support/test_pool.h"
#include "support/test_read.h"
#include "support/test_util.h"

namespace {

using testutil::TestRead;
using Param = TNsv::OncoSVAlgoParam;

const char* kContig = "chrT";
constexpr int kRefLen = 4000;

// Bases that differ from ref at every position (a fixed substitution).
std::string differing(const std::string& ref) {
  std::string s = ref;
  for (char& c : s) c = c == 'A' ? 'C' : c == 'C' ? 'G' : c == 'G' ? 'T' : 'A';
  return s;
}

struct Output {
  std::string data, mate, err;
  bool wrote = false;
};

class Scan {
 public:
  Scan() {
    ref = testutil::repeatFreeBases(kRefLen, 11);
    testutil::write_file(dir.file("ref.fa"), std::string(">") + kContig + "\n" + ref + "\n");
    EXPECT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0) << "samtools is needed (Debian package samtools)";
    fa.reset(new FAHandle(dir.file("ref.fa").c_str()));
    tumorRg.sampleIndex = 0;
    normalRg.sampleIndex = 1;
  }
  std::string seq(Locus p, int n) const { return ref.substr(p, static_cast<size_t>(n)); }

  // A read of the sample; the name is kept here.
  Read& add(Locus pos, const std::string& cigar, const std::string& bases, bool tumor = true, const std::string& nm = "") {
    names.push_back(nm.empty() ? "q" + std::to_string(names.size()) : nm);
    reads.emplace_back(new TestRead(pos, cigar, bases, 30, tumor ? &tumorRg : &normalRg));
    Read& r = reads.back()->read;
    r.name = names.back().c_str();
    r.tid = 0;
    return r;
  }
  // A proper forward pair member with its mate 300 bases on.
  Read& addPaired(Locus pos, const std::string& cigar, const std::string& bases, bool tumor = true) {
    Read& r = add(pos, cigar, bases, tumor);
    r.flag = 0x1 | 0x2 | 0x20 | 0x40;
    r.mtid = 0;
    r.mpos = pos + 300;
    r.isize = 400;
    return r;
  }

  Output run(Locus s, Locus t, Locus f, Locus g, const Param& p, thread_coop* pool = nullptr,
             std::vector<uint64_t>* distances = nullptr) {
    std::vector<Read*> v;
    for (auto& r : reads) v.push_back(&r->read);
    std::stable_sort(v.begin(), v.end(), [](const Read* a, const Read* b) { return a->pos < b->pos; });
    std::list<Read*> list(v.begin(), v.end());
    tnsv::EvidenceFile data{fopen(dir.file("d.txt").c_str(), "w"), dir.file("d.txt"), "TNsv"};
    tnsv::EvidenceFile mate{fopen(dir.file("m.txt").c_str(), "w"), dir.file("m.txt"), "TNsv"};
    Output o;
    testing::internal::CaptureStderr();
    o.wrote = scanEvidence(list, s, t, f, g, kContig, p, 0, fa.get(), data, mate, pool, distances);
    o.err = testing::internal::GetCapturedStderr();
    fclose(data.file);
    fclose(mate.file);
    o.data = testutil::read_file(dir.file("d.txt"));
    o.mate = testutil::read_file(dir.file("m.txt"));
    return o;
  }
  Output run(const Param& p, thread_coop* pool = nullptr) { return run(1000, 3000, 850, 3150, p, pool); }

  testutil::TempDir dir;
  std::string ref;
  std::unique_ptr<FAHandle> fa;
  ReadGroup tumorRg, normalRg;
  std::deque<std::string> names;
  std::vector<std::unique_ptr<TestRead>> reads;
};

std::string dataLine(Locus b, int rct, char type, const std::string& refText, const std::string& alt, int tmapq,
                     int rd) {
  std::ostringstream os;
  os << kContig << '\t' << b + 1 << "\t*\t*\t*\t*\t*\tend=" << b + 2 << ";rct=" << rct << ";type=" << type
     << ";ref=" << refText << ";alt=" << alt << ";tmapq=" << tmapq << ";rd=" << rd << '\n';
  return os.str();
}

// A left-clipped read 20S80M at b whose clip is `clip` (20 bases).
void leftClipped(Scan& sc, Locus b, const std::string& clip, bool tumor = true) {
  sc.add(b, std::to_string(clip.size()) + "S80M", clip + sc.seq(b, 80), tumor);
}
// A right-clipped read 80M20S ending at e.
void rightClipped(Scan& sc, Locus e, const std::string& clip, bool tumor = true) {
  sc.add(e - 80, "80M" + std::to_string(clip.size()) + "S", sc.seq(e - 80, 80) + clip, tumor);
}

// A clip of n bases before b whose last base differs from the reference
// base before b, and a clip after e whose first base differs from the base
// at e.
std::string leftClip(const Scan& sc, Locus b, int n) { return differing(sc.seq(b - n, n)); }
std::string rightClip(const Scan& sc, Locus e, int n) { return differing(sc.seq(e, n)); }

struct Case {
  const char* name;
  std::function<void(Scan&)> build;
  std::function<void(Param&)> tune;
  // Expected data lines with the synthetic rules off and on.
  std::function<std::string(const Scan&)> off, on;
};

TEST(TNsvScan, DataLinesPerCase) {
  const Locus B = 2000;
  auto none = [](const Scan&) { return std::string(); };
  const std::vector<Case> cases = {
      {"two 20S80M reads at b make one left candidate",
       [&](Scan& sc) {
         for (int i = 0; i < 2; ++i) leftClipped(sc, B, leftClip(sc, B, 20));
       },
       nullptr,
       [&](const Scan& sc) { return dataLine(B, 2, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 120, 2); },
       // with the synthetic rules the cluster total must exceed min_read_support (3)
       none},
      {"four reads pass the synthetic total too",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) leftClipped(sc, B, leftClip(sc, B, 20));
       },
       nullptr,
       [&](const Scan& sc) { return dataLine(B, 4, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 240, 4); },
       [&](const Scan& sc) { return dataLine(B, 4, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 240, 4); }},
      {"a single clipped read is never a candidate",
       [&](Scan& sc) { leftClipped(sc, B, leftClip(sc, B, 20)); }, nullptr, none, none},
      {"70S40M is not kept: the clip is not shorter than 1.5 x the flank",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) sc.add(B, "70S40M", leftClip(sc, B, 70) + sc.seq(B, 40));
       },
       nullptr, none, none},
      {"10S5I85M is one left end event of 15 bases",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) sc.add(B, "10S5I85M", leftClip(sc, B, 15) + sc.seq(B, 85));
       },
       nullptr,
       [&](const Scan& sc) { return dataLine(B, 4, 'L', sc.seq(B, 85), leftClip(sc, B, 15), 240, 4); },
       [&](const Scan& sc) { return dataLine(B, 4, 'L', sc.seq(B, 85), leftClip(sc, B, 15), 240, 4); }},
      {"a right clip whose last aligned base mismatches moves to end - 1",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) {
           std::string aligned = sc.seq(B - 80, 80);
           aligned.back() = differing(aligned.substr(79))[0];
           sc.add(B - 80, "80M20S", aligned + rightClip(sc, B, 20));
         }
       },
       nullptr,
       [&](const Scan& sc) {
         const std::string clip = differing(sc.seq(B - 1, 1)) + rightClip(sc, B, 20);
         return dataLine(B - 1, 4, 'R', sc.seq(B - 80, 79), clip, 240, 4);
       },
       [&](const Scan& sc) {
         const std::string clip = differing(sc.seq(B - 1, 1)) + rightClip(sc, B, 20);
         return dataLine(B - 1, 4, 'R', sc.seq(B - 80, 79), clip, 240, 4);
       }},
      {"a left and a right candidate at one breakpoint are both written",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) leftClipped(sc, B, leftClip(sc, B, 20));
         for (int i = 0; i < 4; ++i) rightClipped(sc, B, rightClip(sc, B, 20));
       },
       nullptr,
       [&](const Scan& sc) {
         return dataLine(B, 4, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 240, 4) +
                dataLine(B, 4, 'R', sc.seq(B - 80, 80), rightClip(sc, B, 20), 240, 4);
       },
       [&](const Scan& sc) {
         return dataLine(B, 4, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 240, 4) +
                dataLine(B, 4, 'R', sc.seq(B - 80, 80), rightClip(sc, B, 20), 240, 4);
       }},
      {"a junction found in a normal read is not emitted",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) leftClipped(sc, B, leftClip(sc, B, 20));
         // the normal read carries the clip's last 10 bases and 10 flank bases
         const std::string j = leftClip(sc, B, 20).substr(10) + sc.seq(B, 10);
         sc.add(B - 50, "100M", sc.seq(B - 50, 40) + j + sc.seq(B + 10, 40), false);
       },
       nullptr, none, none},
      {"reads without a normal junction but with a partial normal match stay",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) leftClipped(sc, B, leftClip(sc, B, 20));
         // a normal read over b that matches the clip's last 3 bases only
         std::string bases = sc.seq(B - 50, 100);
         const std::string clip = leftClip(sc, B, 20);
         for (int k = 0; k < 3; ++k) bases[49 - k] = clip[19 - k];
         sc.add(B - 50, "100M", bases, false);
       },
       nullptr,
       [&](const Scan& sc) { return dataLine(B, 4, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 240, 4); },
       [&](const Scan& sc) { return dataLine(B, 4, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 240, 4); }},
      {"tumor reads of MAPQ 255 give clips only with the synthetic rules",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) {
           leftClipped(sc, B, leftClip(sc, B, 20));
           sc.reads.back()->read.mapq = 255;
         }
       },
       nullptr, none,
       [&](const Scan& sc) { return dataLine(B, 4, 'L', sc.seq(B, 80), leftClip(sc, B, 20), 1020, 4); }},
      {"a breakpoint outside the scan window is not evidenced",
       [&](Scan& sc) {
         for (int i = 0; i < 4; ++i) leftClipped(sc, 3000, leftClip(sc, 3000, 20));
       },
       nullptr, none, none},
  };
  for (const Case& c : cases) {
    for (int syn = 0; syn < 2; ++syn) {
      Scan sc;
      c.build(sc);
      Param p;
      p.syn_mode = syn;
      if (c.tune) c.tune(p);
      Output o = sc.run(p);
      const std::string want = syn ? c.on(sc) : c.off(sc);
      EXPECT_EQ(o.data, want) << c.name << (syn ? " (synthetic rules)" : "");
      EXPECT_EQ(o.wrote, !want.empty()) << c.name;
    }
  }
}

TEST(TNsvScan, MiddleClipPrintsDiagnosticAndYieldsNothing) {
  Scan sc;
  for (int i = 0; i < 4; ++i) sc.add(2000, "50M10S40M", sc.seq(2000, 50) + differing(sc.seq(2050, 10)) + sc.seq(2050, 40));
  Output o = sc.run(Param());
  EXPECT_EQ(o.data, "");
  EXPECT_NE(o.err.find("Read q0 has soft clips in the middle!"), std::string::npos) << o.err;
  // no line end after the diagnostic
  EXPECT_EQ(o.err.find('\n'), std::string::npos) << o.err;
}

TEST(TNsvScan, LocusGapJoinsNeighbouringBreakpoints) {
  for (int gap = 0; gap < 2; ++gap) {
    Scan sc;
    leftClipped(sc, 2000, leftClip(sc, 2000, 20));
    leftClipped(sc, 2001, leftClip(sc, 2001, 20));
    Param p;
    p.init_min_read_support = 0;  // one read is enough here
    p.max_locus_gap = gap;
    Output o = sc.run(p);
    int lines = static_cast<int>(std::count(o.data.begin(), o.data.end(), '\n'));
    // gap 0: a cluster (and candidate) per breakpoint; gap 1: one cluster
    // keyed by the first breakpoint, one candidate
    EXPECT_EQ(lines, gap == 0 ? 2 : 1) << o.data;
    EXPECT_EQ(o.data.rfind("chrT\t2001\t", 0), 0u) << o.data;
  }
}

// A read split over a junction by the aligner keeps its clipped bases only
// in the primary record; the supplementary record at the junction's other
// end is hard-clipped. Those records add their reads to the support (and
// mapping-quality sum) of the breakpoint they end at, on its side only.
TEST(TNsvScan, HardClippedSupplementaryRecordsCountAsSupport) {
  auto build = [](Scan& sc, bool withHard) {
    for (int i = 0; i < 4; ++i) leftClipped(sc, 2000, leftClip(sc, 2000, 20));
    if (!withHard) return;
    struct Hard {
      Locus pos;
      const char* cigar;
      uint16_t flag;
      bool tumor;
      uint8_t mapq;
    } hard[] = {{2000, "90H60M", 0x800, true, 50},      // counted
                {2000, "45H60M", 0x800 | 0x10, true, 40},  // counted (either strand)
                {2000, "90H60M", 0x800, false, 60},     // the normal sample: not counted
                {2001, "90H60M", 0x800, true, 60},      // another position
                {2000, "90S60M", 0x800, true, 60},      // soft: a clip of its own, not a hard end
                {1940, "60M90H", 0x800, true, 60},      // the other side
                {2000, "90H60M", 0, true, 60}};         // not supplementary
    for (const Hard& h : hard) {
      const bool soft = std::string(h.cigar).find('S') != std::string::npos;
      Read& r = sc.add(h.pos, h.cigar, (soft ? leftClip(sc, h.pos, 90) : "") + sc.seq(h.pos, 60), h.tumor);
      r.flag = h.flag;
      r.mapq = h.mapq;
    }
  };
  auto field = [](const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + key.size() + 1));
  };
  Scan plain, withHard;
  build(plain, false);
  build(withHard, true);
  const Output a = plain.run(Param()), b = withHard.run(Param());
  const std::string la = a.data.substr(0, a.data.find('\n')), lb = b.data.substr(0, b.data.find('\n'));
  ASSERT_EQ(la.rfind("chrT\t2001\t", 0), 0u) << a.data;
  ASSERT_EQ(lb.rfind("chrT\t2001\t", 0), 0u) << b.data;
  EXPECT_EQ(field(lb, "rct"), field(la, "rct") + 2) << a.data << b.data;
  EXPECT_EQ(field(lb, "tmapq"), field(la, "tmapq") + 90) << a.data << b.data;
}

TEST(TNsvScan, IntrusionThresholdGivenFlag) {
  // Two normal reads carry the junction; four tumor reads the clip.
  for (int given = 0; given < 2; ++given) {
    Scan sc;
    for (int i = 0; i < 4; ++i) leftClipped(sc, 2000, leftClip(sc, 2000, 20));
    const std::string j = leftClip(sc, 2000, 20).substr(10) + sc.seq(2000, 10);
    for (int i = 0; i < 2; ++i) sc.add(1950, "100M", sc.seq(1950, 40) + j + sc.seq(2010, 40), false);
    Param p;
    p.SVIntrusionThres = 3;
    p.SVIntrusionThres_given = static_cast<uint8_t>(given);
    Output o = sc.run(p);
    // threshold 1 (flag clear): the intrusion of 10 rejects; threshold 3:
    // two intruding reads reach neither 3 nor 0.8 x 4
    if (given)
      EXPECT_EQ(o.data, dataLine(2000, 4, 'L', sc.seq(2000, 80), leftClip(sc, 2000, 20), 240, 4));
    else
      EXPECT_EQ(o.data, "");
  }
}

TEST(TNsvScan, MateLinesPerClass) {
  Scan sc;
  struct Pair {
    const char* name;
    uint16_t flag;
    int32_t mtid;
    int64_t mateOffset;
    uint8_t mapq;
    bool tumor;
    int ar;  // -1: no line
  };
  const std::vector<Pair> pairs = {
      {"dmax", 0x1 | 0x20, 0, 1000, 60, true, 0},      // d = max_isize: outside the open range
      {"dbelow", 0x1 | 0x20, 0, 999, 60, true, -1},    // d = 999: normal
      {"dmin", 0x1 | 0x20, 0, -500, 60, false, 0},     // d = min_isize
      {"dabove", 0x1 | 0x20, 0, -499, 60, false, -1},  // d = -499: normal
      {"same", 0x1, 0, 200, 60, true, 1},              // both forward
      {"unm", 0x1 | 0x8 | 0x20, 0, 0, 60, false, 2},   // mate unmapped, strands differ
      {"unmsame", 0x1 | 0x8, 0, 0, 60, true, 2},       // mate unmapped, same strand
      {"other", 0x1 | 0x20, 1, 50, 60, true, 0},       // mate on another contig, close by
      {"m255", 0x1 | 0x20, 0, 5000, 255, true, -1},    // MAPQ 255
      {"m5", 0x1 | 0x20, 0, 5000, 5, true, -1},        // below min_maq_sv
      {"m6", 0x1 | 0x20, 0, 5000, 6, true, 0},         // at min_maq_sv
      {"unpaired", 0x20, 0, 5000, 60, true, -1},       // flag 0x1 clear
      {"rev", 0x1 | 0x10, 0, -1400, 60, true, 0},      // reverse read, mate forward far left
  };
  for (const Pair& q : pairs) {
    Read& r = sc.add(1500, "100M", sc.seq(1500, 100), q.tumor, q.name);
    r.flag = q.flag;
    r.mapq = q.mapq;
    r.mtid = q.mtid;
    r.mpos = static_cast<uint32_t>(1500 + q.mateOffset);
    r.isize = 0;
  }
  // a read starting outside the scan window gives no mate line
  Read& out = sc.add(3000, "100M", sc.seq(3000, 100), true, "outside");
  out.flag = 0x1 | 0x8;
  Output o = sc.run(Param());
  std::map<std::string, std::string> byName;
  std::istringstream is(o.mate);
  std::vector<std::string> order;
  for (std::string line; std::getline(is, line);) {
    std::istringstream ls(line);
    std::string c1, c2, nm;
    ls >> c1 >> c2 >> nm;
    byName[nm] = line;
    order.push_back(nm);
  }
  for (const Pair& q : pairs) {
    if (q.ar < 0) {
      EXPECT_EQ(byName.count(q.name), 0u) << q.name << ": " << byName[q.name];
      continue;
    }
    ASSERT_EQ(byName.count(q.name), 1u) << q.name << "\n" << o.mate;
    const bool reverse = q.flag & 0x10;
    std::ostringstream want;
    want << "*\t" << 1500 + q.mateOffset + 1 << '\t' << q.name << "\t*\t*\t" << q.flag << "\t*\tAR=" << q.ar
         << ";TN=" << (q.tumor ? 1 : 0) << ";OR=" << (reverse ? 0 : 1) << ";aprrname=*;aprpos=1500;aprmapq="
         << int(q.mapq) << ";aprend=1600";
    EXPECT_EQ(byName[q.name], want.str());
  }
  EXPECT_EQ(byName.count("outside"), 0u);
  // the lines follow the full record order: equal starts, forward strand
  // first, then by name
  std::vector<std::string> fwd(order.begin(), order.end() - 1);
  EXPECT_TRUE(std::is_sorted(fwd.begin(), fwd.end())) << o.mate;
  EXPECT_EQ(order.back(), "rev");
  // only normal reads in the step: mate lines but no data line
  Scan normal;
  for (int i = 0; i < 4; ++i) {
    leftClipped(normal, 2000, leftClip(normal, 2000, 20), false);
    normal.reads.back()->read.flag = 0x1 | 0x8;
  }
  Output n = normal.run(Param());
  EXPECT_EQ(n.data, "");
  EXPECT_FALSE(n.wrote);
  EXPECT_EQ(std::count(n.mate.begin(), n.mate.end(), '\n'), 4) << n.mate;
}

// The mate distances of the scan's proper pairs, and the line that names the
// deletion sizes the mate-distance window hides from them.
TEST(TNsvScan, MateDistancesAndWindowNote) {
  Scan sc;
  struct Mate {
    uint16_t flag;
    int64_t offset;
  } mates[] = {{0x1 | 0x2 | 0x20, 350},   // counted
               {0x1 | 0x2 | 0x20, 9000},  // counted in the last bin
               {0x1 | 0x2 | 0x10, -350},  // the reverse mate: its pair is counted once, by the forward read
               {0x1 | 0x20, 350},         // not properly paired
               {0x1 | 0x2, 350},          // both forward
               {0x1 | 0x2 | 0x20 | 0x8, 0}};
  for (const Mate& m : mates) {
    Read& r = sc.add(1500, "100M", sc.seq(1500, 100));
    r.flag = m.flag;
    r.mtid = 0;
    r.mpos = static_cast<uint32_t>(1500 + m.offset);
  }
  std::vector<uint64_t> d(tnsv::kMateDistanceBins, 0);
  sc.run(1000, 3000, 850, 3150, Param(), nullptr, &d);
  EXPECT_EQ(d[350], 1u);
  EXPECT_EQ(d[tnsv::kMateDistanceBins - 1], 1u);
  EXPECT_EQ(std::accumulate(d.begin(), d.end(), uint64_t(0)), 2u);

  // 20 pairs at each distance 320 ... 380: median 350, median absolute
  // deviation 15, spread ceil(1.4826 * 15) = 23
  std::vector<uint64_t> lib(tnsv::kMateDistanceBins, 0);
  for (int i = 320; i <= 380; ++i) lib[static_cast<size_t>(i)] = 20;
  Param p;
  EXPECT_EQ(tnsv::mateWindowNote(lib, p, "Tolvane"),
            "Tolvane: the mate-distance window (--min_isize -500 --max_isize 1000) hides deletions shorter than 650 "
            "bases from read pairs (mate distance median 350, spread 23); --min_isize 258 --max_isize 442 would "
            "uncover those from 92 bases\n");
  // short fragments: the lower end stays where it is
  std::vector<uint64_t> shortLib(tnsv::kMateDistanceBins, 0);
  for (int i = 20; i <= 80; ++i) shortLib[static_cast<size_t>(i)] = 20;
  EXPECT_EQ(tnsv::mateWindowNote(shortLib, p, "Tolvane"),
            "Tolvane: the mate-distance window (--min_isize -500 --max_isize 1000) hides deletions shorter than 950 "
            "bases from read pairs (mate distance median 50, spread 23); --max_isize 142 would uncover those from "
            "92 bases\n");
  // no line: too few pairs, nothing of MinSVSize or more hidden, or a
  // spread too wide for a tighter window
  auto flat = [](int from, uint64_t per) {
    std::vector<uint64_t> h(tnsv::kMateDistanceBins, 0);
    for (int i = from; i <= from + 60; ++i) h[static_cast<size_t>(i)] = per;
    return h;
  };
  std::vector<uint64_t> wide(tnsv::kMateDistanceBins, 0);
  wide[100] = wide[300] = wide[900] = 400;  // median 300, spread 297
  struct Quiet {
    const char* why;
    std::vector<uint64_t> h;
    int32_t maxIsize;
  } quiet[] = {{"fewer than 1000 pairs", flat(320, 16), 1000},
               {"a window that hides nothing above MinSVSize", flat(320, 20), 500},
               {"pairs near the window's end", flat(820, 20), 1000},
               {"no tighter window", wide, 1000}};
  for (const Quiet& q : quiet) {
    Param w;
    w.max_isize = q.maxIsize;
    EXPECT_EQ(tnsv::mateWindowNote(q.h, w, "Tolvane"), "") << q.why;
  }
}

TEST(TNsvScan, PoolComparisonsEqualInline) {
  // 110 breakpoints with two clipped reads each: more than 100 candidates.
  Scan sc;
  std::vector<Locus> bps;
  for (Locus b = 1050; bps.size() < 110; b += 17) bps.push_back(b);
  for (Locus b : bps)
    for (int i = 0; i < 2; ++i) leftClipped(sc, b, leftClip(sc, b, 20));
  // normal reads that intrude into some of them
  for (size_t k = 0; k < bps.size(); k += 7) {
    const Locus b = bps[k];
    const std::string j = leftClip(sc, b, 20).substr(10) + sc.seq(b, 10);
    sc.add(b - 50, "100M", sc.seq(b - 50, 40) + j + sc.seq(b + 10, 40), false);
  }
  Output inl = sc.run(Param());
  testutil::Pool pool(3);
  Output par = sc.run(Param(), &pool.pool);
  EXPECT_EQ(par.data, inl.data);
  const size_t lines = static_cast<size_t>(std::count(inl.data.begin(), inl.data.end(), '\n'));
  EXPECT_EQ(lines, bps.size() - (bps.size() + 6) / 7) << inl.data.substr(0, 500);
}

// The engine's step windows: scan [s, t), fetch [f, g) and the region
// start it leaves behind, per shard and step.
TEST(TNsvEngine, StepWindows) {
  testutil::TempDir dir;
  testutil::write_file(dir.file("ref.fa"), ">c\n" + testutil::repeatFreeBases(6000, 3) + "\n");
  testutil::write_file(dir.file("in.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:6000\n@RG\tID:t\tSM:T\n");
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools faidx ref.fa && samtools view -b -o in.bam in.sam && "
                          "samtools index in.bam"),
            0);
  FAHandle fa(dir.file("ref.fa").c_str());
  std::unique_ptr<BAMHandle> in(openReadFile(dir.file("in.bam").c_str(), nullptr, true));
  std::vector<BAMHandle*> inputs{in.get()};
  ReadCache cache(inputs);
  AlgoContext ctx;
  ctx.reference = &fa;
  ctx.reads = &cache;
  ctx.tempDir = dir.path();
  const std::string names[5] = {"", "T", dir.file("out"), dir.file("d.vcf.gz"), dir.file("m.vcf.gz")};
  TNsv sv(ctx, "TNsv", Param(), names);
  EXPECT_EQ(sv.tumorId, 0);
  EXPECT_EQ(sv.normalId, -1);
  EXPECT_EQ(sv.readFlagMask, 0x360604u);
  Contig contig{"c", 0, 6000};
  struct Step {
    Locus S, E, b, e;  // shard and step
    Locus s, t, f, g, regionStart;
  };
  const std::vector<Step> steps = {
      {1000, 5000, 1000, 2000, 1000, 1850, 850, 2000, 1700},   // first step of a shard
      {1000, 5000, 2000, 3000, 1850, 2850, 1700, 3000, 2700},  // inner step
      {1000, 5000, 4000, 5000, 3850, 5000, 3700, 5150, 4700},  // last step: fetch to the region end
      {1000, 5000, 1000, 5000, 1000, 5000, 850, 5150, 4700},   // a shard of one step
      {0, 1000, 0, 100, 0, 0, 0, 100, 0},                      // contig start, empty scan window
      {0, 1000, 100, 400, 0, 250, 0, 400, 100},
      {2000, 3000, 2000, 2100, 2000, 1950, 1850, 2100, 1800},  // empty window still moves the region
      {5000, 6000, 5900, 6000, 5750, 6000, 5600, 6000, 5700},  // region end capped at the contig end
  };
  for (const Step& st : steps) {
    AlgoContext w = ctx;
    w.reads = nullptr;  // windows only
    w.contig = &contig;
    w.shard.contig = "c";
    w.shard.start = st.S;
    w.shard.end = st.E;
    TNsv::Engine engine(w, &sv);
    engine.init();
    EXPECT_EQ(engine.regionStart, st.S < 150 ? 0 : st.S - 150);
    EXPECT_EQ(engine.regionEnd, std::min<Locus>(st.E + 150, 6000));
    engine.exec(st.b, st.e);
    const std::string at = "step " + std::to_string(st.b) + "-" + std::to_string(st.e);
    EXPECT_EQ(engine.scanStart, st.s) << at;
    EXPECT_EQ(engine.scanEnd, st.t) << at;
    EXPECT_EQ(engine.fetchStart, st.f) << at;
    EXPECT_EQ(engine.fetchEnd, st.g) << at;
    EXPECT_EQ(engine.regionStart, st.regionStart) << at;
    std::unique_ptr<Algo::Result> r(engine.done());
    auto* res = dynamic_cast<TNsv::Result*>(r.get());
    ASSERT_NE(res, nullptr);
    EXPECT_NE(res->dataPath.find("d.vcf.gz_0"), std::string::npos) << res->dataPath;
    EXPECT_EQ(testutil::read_file(res->dataPath), "");
  }
  // Two read groups of one sample are accepted; a third sample is not.
  testutil::write_file(dir.file("two.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:6000\n@RG\tID:a\tSM:T\n@RG\tID:b\tSM:T\n@RG\tID:n\tSM:N\n");
  testutil::write_file(dir.file("three.sam"), "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:6000\n@RG\tID:a\tSM:T\n@RG\tID:x\tSM:X\n");
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && for f in two three; do samtools view -b -o $f.bam $f.sam && "
                          "samtools index $f.bam; done"),
            0);
  for (const char* f : {"two", "three"}) {
    std::unique_ptr<BAMHandle> h(openReadFile(dir.file(std::string(f) + ".bam").c_str(), nullptr, true));
    std::vector<BAMHandle*> v{h.get()};
    ReadCache rc(v);
    AlgoContext c2 = ctx;
    c2.reads = &rc;
    const std::string n2[5] = {"N", "T", "", "", ""};
    if (std::string(f) == "two") {
      TNsv two(c2, "Owner", Param(), n2);
      EXPECT_EQ(two.tumorId, 0);
      EXPECT_EQ(two.normalId, 1);
    } else {
      try {
        TNsv three(c2, "Owner", Param(), n2);
        ADD_FAILURE() << "a third sample was accepted";
      } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "Owner: unmatched sample name");
      }
    }
  }
}

}  // namespace
