// VCFCache: fetch sets against tabix through TBI, CSI and .idx, sliding
// windows, random jumps and clones on threads; seek and fill statistics,
// long lines, settings, malformed files; the contig checks.
#include "readdata/vcf/vcfcache.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>

#include "base/exception.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/LinearIndex.h"
#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/index_test_util.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_util.h"

using testutil::TempDir;
using namespace idxtest;

namespace {

const std::vector<ContigSpec> kContigs = {{"chr1", 300000}, {"chr2", 200000}, {"chrM", 16569}};

// The line of an event, its split columns joined by tabs again.
std::string event_text(const VCFCache::Event* e) {
  // columns holds offsets into line. For a line of eight columns, columns[8] is one past the end
  // of the text, so one less is its length. The cache has cut the line apart with NULs, so read as
  // a C string it would end after CHROM.
  std::string s(e->line, e->columns[8] - 1);
  for (char& c : s)
    if (c == '\0') c = '\t';
  return s;
}

// This only reads what the cache holds: the caller must have set the contig and moved the window
// over [b, e). The lines are copied, so they stay valid when the window moves on.
std::vector<std::string> fetch_lines(VCFCache& cache, Locus b, Locus e) {
  std::vector<const VCFCache::Event*> ev;
  cache.fetch(b, e, ev);
  std::vector<std::string> out;
  for (auto* x : ev) out.push_back(event_text(x));
  return out;
}

// tabix's lines per region, one call for the whole list.
std::vector<std::vector<std::string>> tabix_sets(const std::string& gz, const std::vector<Region>& regions) {
  std::vector<std::vector<std::string>> out;
  std::vector<Rec> recs = records_of(testutil::run_output("bgzip -dc '" + gz + "'"));
  std::string cmd = "tabix '" + gz + "'";
  for (const Region& r : regions) cmd += " " + r.text();
  std::vector<std::string> lines = split_lines(testutil::run_output(cmd + " 2>/dev/null"));
  // Split tabix's concatenated output back per region by the truth counts,
  // checking each piece.
  size_t k = 0;
  for (const Region& r : regions) {
    // The counts come from a plain scan of the records, so regions with 3, 0 and 2 records cut
    // tabix's lines into [0, 3), [3, 3) and [3, 5). A record that overlaps two regions is expected
    // in both. Clamping to lines.size() keeps the iterators in range if tabix prints too few
    // lines, and the comparison then fails.
    std::vector<std::string> truth = scan_region(recs, r.contig, r.beg, r.end);
    std::vector<std::string> got(lines.begin() + std::min(k, lines.size()),
                                 lines.begin() + std::min(k + truth.size(), lines.size()));
    EXPECT_EQ(got, truth) << "tabix " << r.text();
    k += truth.size();
    out.push_back(got);
  }
  EXPECT_EQ(k, lines.size());
  return out;
}

// One VCF text in four forms, so that a single set of expected lines serves them all: two bgzip
// files, one with a TBI and one with a CSI index, and two files with a LinearIndex, one linear and
// one an interval tree.
struct Inputs {
  TempDir dir;
  std::string vcf, gz, csi, plain, tree;
  Inputs() {
    vcf = make_vcf(kContigs, 2500, 99);
    testutil::write_file(dir.file("t.vcf"), vcf);
    gz = dir.file("t.vcf.gz");
    csi = dir.file("c.vcf.gz");
    // The copy has another name and gets only the CSI index, so the TBI index of the first file
    // can't be picked up for it.
    EXPECT_EQ(testutil::run("bgzip -c '" + dir.file("t.vcf") + "' > '" + gz + "' && tabix -p vcf '" + gz +
                            "' && cp '" + gz + "' '" + csi + "' && bcftools index -c '" + csi + "'"),
              0);
    plain = dir.file("p.vcf");
    LinearIndex lin{GenomeIndex::Param()};
    lin.header.indexType = LinearIndex::kLinear;
    write_indexed(plain, vcf, &lin);
    EXPECT_TRUE(lin.save(plain.c_str()));
    tree = dir.file("tree.vcf");
    LinearIndex it{GenomeIndex::Param()};
    it.header.indexType = LinearIndex::kIntervalTree;
    write_indexed(tree, vcf, &it);
    EXPECT_TRUE(it.save(tree.c_str()));
  }
  std::vector<std::string> all() const { return {gz, csi, plain, tree}; }
};

Inputs& inputs() {
  // Built at the first call and kept for the rest of the process. Building runs bgzip, tabix and
  // bcftools, so a test must check for them before it calls this.
  static Inputs* in = new Inputs();
  return *in;
}

// Sliding windows over every contig, then random jumps.
std::vector<Region> windows(unsigned seed) {
  std::vector<Region> out;
  for (const auto& c : kContigs)
    for (uint32_t b = 0; b < c.length; b += 4000) out.push_back({c.name, b, std::min(c.length, b + 4000)});
  std::mt19937 rng(seed);
  for (int i = 0; i < 150; ++i) {
    const auto& c = kContigs[rng() % kContigs.size()];
    uint32_t b = rng() % c.length;
    // The length is 1 to 20000 before clipping and b is below c.length, so no region is empty.
    out.push_back({c.name, b, std::min(c.length, b + 1 + static_cast<uint32_t>(rng() % 20000))});
  }
  return out;
}

// One cache serves all the regions in turn, so what it carries from one window to the next is
// tested too. The order is fixed: contig, then window, then fetch.
std::vector<std::vector<std::string>> cache_sets(VCFCache& cache, const std::vector<Region>& regions) {
  std::vector<std::vector<std::string>> out;
  for (const Region& r : regions) {
    cache.setContig(r.contig.c_str());
    cache.advance(r.beg, r.end);
    out.push_back(fetch_lines(cache, r.beg, r.end));
  }
  return out;
}

TEST(VCFCacheTool, FetchSetsEqualTabix) {
  if (!testutil::have_tool("tabix") || !testutil::have_tool("bcftools")) PELMORIX_TOOL_MISSING() << "htslib tools missing";
  Inputs& in = inputs();
  auto regions = windows(1);
  auto expected = tabix_sets(in.gz, regions);
  for (const std::string& path : in.all()) {
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    auto got = cache_sets(cache, regions);
    int bad = 0;
    for (size_t i = 0; i < regions.size(); ++i)
      if (got[i] != expected[i] && bad++ < 3) ADD_FAILURE() << path << " " << regions[i].text();
  }
  // Eight clones on eight threads, each with its own windows.
  VCFCache parent(in.gz.c_str(), GenomeIndex::Param());
  std::vector<std::vector<Region>> mine(8);
  // Both lists have their full size before the threads start, and thread t writes only got[t], so
  // no lock is needed.
  std::vector<std::vector<std::vector<std::string>>> want(8), got(8);
  for (int t = 0; t < 8; ++t) {
    mine[t] = windows(100 + t);
    // The first 100 windows stay in order, which slides through chr1 and the first half of chr2.
    // The other 180 are mixed, so the clone also jumps back and between contigs. The seeds depend
    // on t, which gives each thread its own path.
    std::shuffle(mine[t].begin() + 100, mine[t].end(), std::mt19937(t));
    want[t] = tabix_sets(in.gz, mine[t]);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      VCFCache clone(parent);
      got[t] = cache_sets(clone, mine[t]);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(got[t] == want[t]) << "thread " << t;
}

TEST(VCFCacheTool, HtslibTestData) {
  if (!testutil::have_tool("tabix")) PELMORIX_TOOL_MISSING() << "tabix missing";
  std::string src = std::string(testutil::htslib_test_dir()) + "/tabix/";
  if (!testutil::file_exists(src + "vcf_file.vcf")) PELMORIX_TOOL_MISSING() << "htslib-test missing";
  TempDir dir;
  std::string gz = dir.file("vcf_file.vcf.gz");
  ASSERT_EQ(testutil::run("bgzip -c '" + src + "vcf_file.vcf' > '" + gz + "' && tabix -p vcf '" + gz + "'"), 0);
  VCFCache cache(gz.c_str(), GenomeIndex::Param());
  struct Case {
    const char* contig;
    Locus pos;
    const char* out;
  } cases[] = {{"1", 3000151, "vcf_file.1.3000151.out"}, {"2", 3199812, "vcf_file.2.3199812.out"}};
  for (const Case& c : cases) {
    cache.setContig(c.contig);
    // Positions in the table are 1-based, windows 0-based and half open: 3000151 becomes [3000150,
    // 3000151), a single base.
    cache.advance(c.pos - 1, c.pos);
    std::string text;
    for (const auto& l : fetch_lines(cache, c.pos - 1, c.pos)) text += l + "\n";
    EXPECT_EQ(text, testutil::read_file(src + c.out)) << c.out;
  }
}

// A small indexed file of our own (TBI, by us).
std::string small_file(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body;
  std::string path = dir.file(name);
  Tabix idx{GenomeIndex::Param()};
  write_indexed(path, text, &idx);
  EXPECT_TRUE(idx.save(path.c_str()));
  return path;
}

TEST(VCFCache, SeeksAndFillsFollowTheWindow) {
  TempDir dir;
  std::string body;
  // POS 1, 8, 15 and so on give 0-based starts at the multiples of 7, so the count in a window can
  // be worked out: [9000, 9500) holds 9002 to 9499, which is 72 records.
  for (int p = 1; p < 20000; p += 7) body += "c1\t" + std::to_string(p) + "\t.\tA\tC\t50\tPASS\tDP=3\n";
  std::string path = small_file(dir, "s.vcf.gz", body);
  VCFCache cache(path.c_str(), GenomeIndex::Param());
  cache.setContig("c1");
  cache.advance(1000, 2000);
  EXPECT_EQ(cache.stats.seeks, 1u);
  EXPECT_EQ(cache.stats.fills, 1u);
  cache.advance(2500, 3000);  // 500 bases on: read on
  EXPECT_EQ(cache.stats.seeks, 1u);
  EXPECT_EQ(cache.stats.fills, 2u);
  EXPECT_EQ(fetch_lines(cache, 2500, 2510).size(), 1u);  // the record at 2506
  // The gap from 3000 to 9000 is above 2000, the default minSkip in SettingsTable, while the 500
  // bases before were below it.
  cache.advance(9000, 9500);  // a jump: index query and seek
  EXPECT_EQ(cache.stats.seeks, 2u);
  EXPECT_EQ(fetch_lines(cache, 9000, 9500).size(), scan_region(records_of(body), "c1", 9000, 9500).size());
  cache.advance(5000, 6000);  // back: cleared and read again
  EXPECT_EQ(cache.stats.seeks, 3u);
  EXPECT_EQ(fetch_lines(cache, 5000, 6000).size(), scan_region(records_of(body), "c1", 5000, 6000).size());
  // The same contig again keeps the records; an unknown one has none.
  cache.setContig("c1");
  EXPECT_FALSE(fetch_lines(cache, 5000, 6000).empty());
  cache.setContig("nope");
  // An unknown contig is no error: advance returns normally, and the records of c1 must not show
  // through.
  cache.advance(0, 100000);
  EXPECT_TRUE(fetch_lines(cache, 0, 100000).empty());
}

TEST(VCFCache, FetchSpansAndPosZero) {
  TempDir dir;
  // As 0-based spans, POS 900 with END=1000 is [899, 1000), the 15 bases of REF at POS 991 give
  // [990, 1005), and POS 1200 with END=1100 falls back to its one REF base, [1199, 1200).
  std::string path = small_file(dir, "z.vcf.gz",
                                "c1\t0\t.\tN\t<DEL>\t50\tPASS\tEND=0\n"
                                "c1\t1\t.\tA\tC\t50\tPASS\t.\n"
                                "c1\t900\t.\tA\tC\t50\tPASS\tEND=1000\n"
                                "c1\t991\t.\tAAAAAAAAAAAAAAA\tA\t50\tPASS\t.\n"
                                "c1\t1050\t.\tA\tC\t50\tPASS\t.\n"
                                "c1\t1200\t.\tA\tC\t50\tPASS\tEND=1100\n");
  VCFCache cache(path.c_str(), GenomeIndex::Param());
  cache.setContig("c1");
  cache.advance(0, 5000);
  auto zero = fetch_lines(cache, 0, 1);
  // The POS 0 record starts at -1, before the window, and still counts as touching base 0.
  ASSERT_EQ(zero.size(), 2u);
  EXPECT_EQ(zero[0].substr(0, 5), "c1\t0\t");
  EXPECT_EQ(zero[1].substr(0, 5), "c1\t1\t");
  std::vector<const VCFCache::Event*> ev;
  cache.fetch(0, 1, ev);
  EXPECT_EQ(ev[0]->start, -1);  // kept as read, so it is written back as POS 0
  auto mid = fetch_lines(cache, 1000, 1100);
  ASSERT_EQ(mid.size(), 2u);  // the deletion [990, 1005) and 1049; not the block ending at 1000
  EXPECT_EQ(mid[0].substr(0, 6), "c1\t991");
  EXPECT_EQ(mid[1].substr(0, 7), "c1\t1050");
  // END before POS counts as REF's span, as tabix takes it.
  EXPECT_EQ(fetch_lines(cache, 1199, 1200).size(), 1u);
  EXPECT_TRUE(fetch_lines(cache, 1150, 1199).empty());
}

TEST(VCFCache, LongLinesGrowTheBlocks) {
  TempDir dir;
  std::string longRef(40000, 'A');
  std::string path = small_file(dir, "l.vcf.gz",
                                "c1\t10\t.\tA\tC\t50\tPASS\t.\n"
                                "c1\t20\t.\t" + longRef + "\tA\t50\tPASS\t.\n"
                                "c1\t30\t.\tA\tC\t50\tPASS\t.\n");
  VCFCache cache(path.c_str(), GenomeIndex::Param());
  cache.setContig("c1");
  cache.advance(0, 100);
  // The long line has 40020 characters and a newline. It fits neither the default block of 16384
  // nor one of 32768, so the block ends up at 65536.
  EXPECT_EQ(cache.blockSize, 65536u);
  auto lines = fetch_lines(cache, 0, 100);
  ASSERT_EQ(lines.size(), 3u);
  // The 20 are what surrounds REF: 8 characters before it and 12 after it.
  EXPECT_EQ(lines[1].size(), 40000u + 20);
}

TEST(VCFCache, MalformedFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"v43.vcf", "##fileformat=VCFv4.3\n#CHROM\n", ""},
      {"v33.vcf", "##fileformat=VCFv3.3\n#CHROM\n", "Unsupported format v3.3 for vcf file %s\n"},
      {"blank.vcf", "\n##fileformat=VCFv4.2\n", "Unrecognized format for vcf file %s\n"},
      {"empty.vcf", "", "Empty vcf file %s\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    testutil::write_file(path, c.text);
    // An index without contigs is enough to get past the loading of the index, so the constructor
    // goes on to check the start of the file itself.
    LinearIndex idx{GenomeIndex::Param()};
    ASSERT_TRUE(idx.save(path.c_str()));
    std::string expected = c.message;
    if (!expected.empty()) expected.replace(expected.find("%s"), 2, path);
    std::string got = thrown([&] { VCFCache cache(path.c_str(), GenomeIndex::Param()); });
    // An empty message is found in any string, so for the valid file this check can't fail; the
    // next one demands that nothing was thrown.
    EXPECT_NE(got.find(expected), std::string::npos) << c.name << ": " << got;
    if (expected.empty()) { EXPECT_EQ(got, "") << c.name; }
  }
  std::string noIndex = dir.file("noindex.vcf");
  testutil::write_file(noIndex, "##fileformat=VCFv4.2\n");
  testing::internal::CaptureStderr();
  EXPECT_NE(thrown([&] { VCFCache c(noIndex.c_str(), GenomeIndex::Param()); }).find("Failed to load index for"),
            std::string::npos);
  testing::internal::GetCapturedStderr();

  // Faults found while filling.
  struct Fill {
    const char* name;
    std::string body;
    const char* message;
  } fills[] = {
      {"pos.vcf.gz", "c1\t12a\t.\tA\tC\t50\tPASS\t.\n", "Corrupted vcf file"},
      {"notab.vcf.gz", "c1\n", "Corrupted vcf file"},
      {"threecols.vcf.gz", "c1\t1\tx\n", "Corrupted vcf file"},
      {"noinfo.vcf.gz", "c1\t5\t.\tA\tC\t50\tPASS\n", "Corrupted vcf file"},
      {"trunc.vcf.gz", "c1\t5\t.\tA\tC\t50\tPASS\t.\nc1\t6\t.\tA\tC\t50\tPASS\t.", "Truncated vcf file"},
  };
  for (const Fill& f : fills) {
    std::string path = dir.file(f.name);
    std::string text = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + f.body;
    {
      // The scope closes the file, which writes out what is still buffered, before the cache opens
      // it.
      std::unique_ptr<IOHandle> out(IOHandle::open_maybe_bgzf(path.c_str(), "w"));
      out->write(text.data(), text.size());
    }
    Tabix idx{GenomeIndex::Param()};
    auto* ci = idx.newContigIndex("c1");
    ci->setStart(0);
    // A single entry made by hand stands for all of c1, so the broken body needn't be parsed to
    // index it. The shift by 16 puts the number into the block address of a BGZF virtual offset,
    // whose low 16 bits are the place inside the block.
    ci->add(0, 10, static_cast<off_t>(text.size()) << 16);
    idx.addContigIndex(ci);
    ASSERT_TRUE(idx.save(path.c_str()));
    VCFCache cache(path.c_str(), GenomeIndex::Param());
    cache.setContig("c1");
    // Only advance runs inside thrown, so the fault has to come from filling; an exception from
    // the constructor or setContig would fail the test.
    std::string got = thrown([&] { cache.advance(0, 100); });
    EXPECT_NE(got.find(f.message), std::string::npos) << f.name << ": " << got;
  }
}

TEST(VCFCache, SettingsTable) {
  struct Case {
    // A null pointer stands for a setting that isn't given. K and M, in either case, multiply by
    // powers of 1024: 12k is 12288. Zero, a negative number, an unknown suffix or too large a
    // value gives the default; 3000000000 falls back although it would fit in 32 unsigned bits.
    const char *maxRec, *block, *skip;
    // A value that is valid but too small is raised, not replaced by the default: a block of 2k =
    // 2048 becomes 4096, and a largest record of 1000 becomes 16384, so it is never below the
    // block size.
    uint32_t wantMax, wantBlock, wantSkip;
  } cases[] = {
      {nullptr, nullptr, nullptr, 16777216, 16384, 2000},
      {nullptr, "32K", nullptr, 16777216, 32768, 2000},
      {nullptr, "32X", "0", 16777216, 16384, 2000},
      {nullptr, "-5", "-1", 16777216, 16384, 2000},
      {"1m", "2k", "3", 1048576, 4096, 3},          // blocks of at least 4096
      {"1000", nullptr, nullptr, 16384, 16384, 2000},  // raised to the block size
      {"4G", "3000000000", "99999999999", 16777216, 16384, 2000},
      {"2g", "8M", "12k", 16777216, 8388608, 12288},
  };
  for (const Case& c : cases) {
    auto s = VCFCache::parseSettings(c.maxRec, c.block, c.skip, false);
    EXPECT_EQ(s.maxRecordSize, c.wantMax) << (c.maxRec ? c.maxRec : "-");
    EXPECT_EQ(s.blockSize, c.wantBlock) << (c.block ? c.block : "-");
    EXPECT_EQ(s.minSkip, c.wantSkip) << (c.skip ? c.skip : "-");
  }
}

// Settings from the environment are read once per process: fresh processes.
class VCFCacheEnv : public testing::Test {
 protected:
  // In this style gtest starts the test binary anew for the child and runs the test again up to
  // the EXPECT_EXIT. The child has therefore read no settings when it calls setenv, whereas a
  // plain fork would inherit those read by earlier tests. The child also makes its own temporary
  // files.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string long_line_file(const TempDir& dir) {
  return small_file(dir, "long.vcf.gz", "c1\t20\t.\t" + std::string(40000, 'A') + "\tA\t50\tPASS\t.\n");
}

TEST_F(VCFCacheEnv, SmallLargestBlockRefusesLongLines) {
  TempDir dir;
  std::string path = long_line_file(dir);
  EXPECT_EXIT(
      {
        setenv("MAX_VCF_RECORD_SIZE", "32768", 1);
        VCFCache cache(path.c_str(), GenomeIndex::Param());
        cache.setContig("c1");
        try {
          // The line of 40020 characters needs a block above 32768, the limit just set, so the
          // block can't grow far enough.
          cache.advance(0, 100);
        } catch (const RuntimeError& e) {
          // The pattern is matched against the child's stderr. Without an exception the exit code
          // would still be 0, so it is the missing text that would fail the test.
          fputs(e.what(), stderr);
        }
        exit(0);
      },
      testing::ExitedWithCode(0), "Cannot handle vcf lines longer than [0-9]+ in file");
}

TEST_F(VCFCacheEnv, LargestBlockBelowTheBlockSizeStillReadsTheFirstRecord) {
  TempDir dir;
  std::string path = small_file(dir, "f.vcf.gz", "c1\t77\t.\tA\tC\t50\tPASS\t.\n");
  // The limit of 1000 is raised to the block size, so the first record can be read, here with no
  // contig set and no window. POS 77 prints as 76; -99 stands for no event.
  EXPECT_EXIT(
      {
        setenv("MAX_VCF_RECORD_SIZE", "1000", 1);
        VCFCache cache(path.c_str(), GenomeIndex::Param());
        VCFHeader h;
        std::vector<char> buf;
        const VCFCache::Event* e = cache.readFirstEvent(h, buf);
        fprintf(stderr, "first %d\n", e ? e->start : -99);
        exit(0);
      },
      testing::ExitedWithCode(0), "first 76");
}

TEST_F(VCFCacheEnv, DumpStatCountsTheClones) {
  TempDir dir;
  std::string body;
  for (int p = 1; p < 5000; p += 10) body += "c1\t" + std::to_string(p) + "\t.\tA\tC\t50\tPASS\t.\n";
  std::string path = small_file(dir, "d.vcf.gz", body);
  // exit doesn't destroy local objects, so both caches sit in inner scopes: the clone ends first,
  // then the parent, both before exit is called. The loop above writes POS 1 to 4991 in steps of
  // 10, which makes the 500 records, read with one seek and one fill.
  EXPECT_EXIT(
      {
        setenv("VCFCACHE_DUMPSTAT", "", 1);
        {
          VCFCache parent(path.c_str(), GenomeIndex::Param());
          {
            VCFCache clone(parent);
            clone.setContig("c1");
            clone.advance(0, 10000);
          }
        }
        exit(0);
      },
      testing::ExitedWithCode(0), "stat: 1/1 fills/seeks 500/0/0/0 records/skipped/dropped/fetched");
}

TEST(VCFCache, ReadHeaderAndFirstEventKeepThePosition) {
  TempDir dir;
  std::string path = small_file(dir, "h.vcf.gz", "c1\t5\t.\tA\tC\t50\tPASS\t.\nc1\t9\t.\tA\tC\t50\tPASS\t.\n");
  VCFCache cache(path.c_str(), GenomeIndex::Param());
  cache.setContig("c1");
  cache.advance(0, 6);
  VCFHeader h;
  cache.readHeader(h);
  EXPECT_EQ(h.getContigs().size(), 1u);
  std::vector<char> buf;
  // readHeader and readFirstEvent need the start of the file, so the cache has to return to its
  // earlier place afterwards. Otherwise the next advance could miss the record at 8 or read the
  // one at 4 twice, and the count of 2 below would fail. Neither call may show up as a seek in the
  // statistics.
  const VCFCache::Event* e = cache.readFirstEvent(h, buf);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->start, 4);
  cache.advance(3, 100);  // reads on sequentially from where it was
  EXPECT_EQ(fetch_lines(cache, 0, 100).size(), 2u);
  EXPECT_EQ(cache.stats.seeks, 1u);
}

// ---------------------------------------------------------------------------
// Contig checks

struct RefFixture {
  // dir is declared before fa, so fa is destroyed first and lets go of the reference before its
  // directory is cleaned up.
  TempDir dir;
  std::unique_ptr<FAHandle> fa;
  RefFixture() {
    std::string fasta = ">chr1\n" + std::string(2000, 'A') + "\n>chr2\n" + std::string(500, 'C') + "\n";
    testutil::write_file(dir.file("ref.fa"), fasta);
    EXPECT_EQ(testutil::run("samtools faidx '" + dir.file("ref.fa") + "'"), 0);
    fa = std::make_unique<FAHandle>(dir.file("ref.fa").c_str());
  }
  // A VCF with these contig lines and records on the listed contigs.
  std::string vcf(const std::string& name, const std::string& contigLines, const std::vector<std::string>& on) {
    // The header gets contigLines and the index gets the contigs in on, so the two lists can
    // differ; the checks use both.
    std::string text = "##fileformat=VCFv4.2\n" + contigLines + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const auto& c : on) text += c + "\t5\t.\tA\tC\t50\tPASS\t.\n";
    std::string path = dir.file(name);
    Tabix idx{GenomeIndex::Param()};
    write_indexed(path, text, &idx);
    EXPECT_TRUE(idx.save(path.c_str()));
    return path;
  }
};

TEST(VCFContigs, ChecksAgainstTheReference) {
  RefFixture f;
  // The table pins these rules down. A header contig that the reference lacks fails a strict check
  // but only warns in a lenient one. Without contig lines, an extra contig in the records warns in
  // the lenient check and is passed over in the strict one. A different length fails both, a
  // missing length doesn't. With two assemblies, the group that fits the contigs in the index is
  // checked, and if neither fits, the first.
  struct Case {
    const char* what;
    std::string contigs;
    std::vector<std::string> on;
    bool strict, result;
    std::string messages;  // %s: the path
  } cases[] = {
      {"all match", "##contig=<ID=chr1,length=2000>\n##contig=<ID=chr2,length=500>\n", {"chr1"}, true, true, ""},
      {"extra strict", "##contig=<ID=chr1,length=2000>\n##contig=<ID=chrUn,length=10>\n", {"chr1"}, true, false,
       "Contig chrUn from the vcf file %s is not present in the reference\n"},
      // Lenient: one warning naming the header's and the records' contigs
      // that the reference lacks.
      {"extra lenient", "##contig=<ID=chr1,length=2000>\n##contig=<ID=chrUn,length=10>\n", {"chr1"}, false, true,
       "Warning: Contigs chrUn from the vcf file %s are not present in the reference\n"},
      {"extra lenient, records", "##contig=<ID=chr1,length=2000>\n##contig=<ID=chrUn,length=10>\n",
       {"chr1", "chrUn", "chrM", "chrN"}, false, true,
       "Warning: Contigs chrUn,chrM,chrN from the vcf file %s are not present in the reference\n"},
      {"no lines lenient", "", {"chr1", "chrM"}, false, true,
       "Warning: Contigs chrM from the vcf file %s are not present in the reference\n"},
      {"no lines strict", "", {"chr1", "chrM"}, true, true, ""},
      {"size", "##contig=<ID=chr1,length=1000>\n", {"chr1"}, false, false,
       "Contig chr1 has a different size in the vcf file %s than in the reference\n"
       "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n"},
      {"size strict", "##contig=<ID=chr1,length=1000>\n", {"chr1"}, true, false,
       "Contig chr1 has a different size in the vcf file %s than in the reference\n"
       "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n"},
      {"no length", "##contig=<ID=chr1>\n", {"chr1"}, true, true, ""},
      {"none match", "##contig=<ID=1,length=2000>\n##contig=<ID=2,length=500>\n", {"1"}, false, true,
       "Warning: Contigs 1,2 from the vcf file %s are not present in the reference\n"
       "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n"},
      {"no lines", "", {"chr1"}, true, true, ""},
      {"two groups",
       "##contig=<ID=1,length=9,assembly=A>\n##contig=<ID=2,length=9,assembly=A>\n"
       "##contig=<ID=chr1,length=2000,assembly=B>\n##contig=<ID=chr2,length=500,assembly=B>\n",
       {"chr1", "chr2"}, true, true, ""},
      {"two groups, index lists neither",
       "##contig=<ID=1,length=9,assembly=A>\n##contig=<ID=chr1,length=2000,assembly=B>\n", {"chrX"}, true, false,
       "Contig 1 from the vcf file %s is not present in the reference\n"
       "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = f.vcf("v" + std::to_string(i++) + ".vcf.gz", c.contigs, c.on);
    std::string expected = c.messages;
    // A case may name the path twice, so every %s is replaced; the loop ends because the path
    // itself has none.
    for (size_t p; (p = expected.find("%s")) != std::string::npos;) expected.replace(p, 2, path);
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkVcfAgainstReference(f.fa.get(), path.c_str(), c.strict), c.result) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected) << c.what;
  }
  // Without a reference there is nothing to compare, and the answer has to come without reading
  // the file: missing.vcf.gz was never made.
  EXPECT_TRUE(checkVcfAgainstReference(nullptr, f.dir.file("missing.vcf.gz").c_str(), true));
  // Many missing contigs: the first 20 are named, the rest counted.
  std::vector<std::string> on{"chr1"};
  std::string named;
  for (int k = 0; k < 23; ++k) {
    on.push_back("u" + std::to_string(k));
    // u0 to u19 are named; u20, u21 and u22 make up the 3 more.
    if (k < 20) named += (k ? "," : "") + on.back();
  }
  const std::string path = f.vcf("many.vcf.gz", "", on);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(checkVcfAgainstReference(f.fa.get(), path.c_str(), false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Contigs " + named + " and 3 more from the vcf file " + path + " are not present in the reference\n");
}

TEST(VCFContigs, ChooseGroup) {
  std::map<std::string, std::vector<Contig>> groups;
  // Without groups the answer is null. Inserting into a std::map doesn't move its elements, so the
  // pointers into groups that are compared here stay valid.
  EXPECT_EQ(chooseContigGroup({}, groups), nullptr);
  groups["A"] = {{"1", 0, 5}, {"2", 0, 5}};
  EXPECT_EQ(chooseContigGroup({{"chr1", 0, 0}}, groups), &groups["A"]);  // one group: no counting
  groups["B"] = {{"chr1", 0, 5}, {"chr2", 0, 5}};
  EXPECT_EQ(chooseContigGroup({{"chr1", 0, 0}, {"chr2", 0, 0}}, groups), &groups["B"]);
  // Neither group has x, so the first in the map's key order, A, is taken.
  EXPECT_EQ(chooseContigGroup({{"x", 0, 0}}, groups), &groups["A"]);
}

TEST(VCFContigs, LengthsCompletedFromTheHeader) {
  RefFixture f;
  // The index lists chr1 and chr9, the header only chr1. Its length of 1000 differs from the 2000
  // in the reference, so the 1000 expected below can only come from the header.
  std::string path = f.vcf("len.vcf.gz", "##contig=<ID=chr1,length=1000>\n", {"chr1", "chr9"});
  VCFCache cache(path.c_str(), GenomeIndex::Param());
  VCFCache clone(cache);
  // The order matters: the clone is asked before the parent's getContigs has filled in a length,
  // so the 0 shows that the clone didn't do so itself.
  const auto* cl = clone.getContigs();
  ASSERT_EQ(cl->size(), 2u);
  EXPECT_EQ((*cl)[0].length, 0u);  // a clone leaves the shared list alone
  const auto* list = cache.getContigs();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_STREQ((*list)[0].name, "chr1");
  EXPECT_EQ((*list)[0].length, 1000u);
  EXPECT_EQ((*list)[1].length, 0u);
  cache.setContig("chr9");
  // chr9 still has length 0, yet its record at POS 5 can be read: a missing length doesn't limit
  // the window.
  cache.advance(0, 10);
  EXPECT_EQ(fetch_lines(cache, 0, 10).size(), 1u);  // contig indexes stay
}

}  // namespace
