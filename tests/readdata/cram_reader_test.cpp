// The CRAM reader behind BAMHandle: whole files and regions against samtools
// and the BAM of the same data, the index forms (.crai, .bai made from it),
// index building, options, clones and the error cases.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "cram_test_util.h"
#include "readdata/BamHandle.h"
#include "readdata/BamIndex.h"
#include "readdata/BamIndexHelper.h"
#include "readdata/ReadCache.h"
#include "readdata/cram/cram.h"
#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_seek.h"
#include "readdata/cram/cram_slice_decode.h"
#include "readdata/cram/cram_structs.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"
#include "support/cram_corpus.h"
#include "support/sanitizer.h"
#include "support/test_util.h"

#if PELMORIX_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

using testutil::TempDir;

namespace {

std::string region_dir() { return testutil::cram_corpus_dir() + "/regions"; }
std::string region_ref() { return region_dir() + "/ref.fa"; }
std::string region_bam() { return region_dir() + "/aln.bam"; }

const std::vector<testutil::CramCorpusFile>& corpus() {
  static const std::vector<testutil::CramCorpusFile> files = testutil::cram_corpus();
  return files;
}

std::string sh_quote(const std::string& s) { return "'" + s + "'"; }

std::string samtools(const std::string& args) {
  int status = 0;
  std::string out = testutil::run_output(testutil::cram_samtools_env() + "samtools " + args + " 2>/dev/null", &status);
  EXPECT_EQ(status, 0) << "samtools " << args;
  return out;
}

// An opened input with its reference; the shared reference cache goes with it.
struct Input {
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<BAMHandle> h;
  Input(const std::string& path, const std::string& ref, bool index) {
    if (!ref.empty()) fa.reset(new FAHandle(ref.c_str()));
    h.reset(openReadFile(path.c_str(), fa.get(), index));
    if (h->readHeader() < 0) throw std::runtime_error("header of " + path + ": " + h->errorText());
  }
  ~Input() {
    h.reset();
    if (fa) CramRef::release(fa.get());
  }
  std::string line(const bam1_t* b) const {
    const bam_header_t* hd = h->header;
    return testutil::cram_sam_line(b, [hd](int id) -> std::string { return hd->target_name[id]; });
  }
};

// Every record by bam_read1, as SAM text.
std::string read_all(Input& in, int* status = nullptr) {
  std::string out;
  bam1_t* b = nullptr;
  std::unique_ptr<bam1_t*, void (*)(bam1_t**)> guard(&b, [](bam1_t** p) { bam1_free(*p); });
  int r;
  while ((r = in.h->bam_read1(b)) > 0) out += in.line(b) + "\n";
  if (status) *status = r;
  return out;
}

// What a region gives: name, flag and position of each record.
std::string key(const bam1_t* b) {
  return std::string(bam1_qname(b)) + " " + std::to_string(b->core.flag) + " " + std::to_string(b->core.pos);
}

std::vector<std::string> fetch(BAMHandle::FetchState* st, int tid, int beg, int end, int minpos) {
  std::vector<std::string> out;
  st->fetch(tid, beg, end, minpos);
  while (st->cur) {
    out.push_back(key(st->cur));
    st->next();
  }
  return out;
}

struct Region {
  int tid, beg, end;
};

// Random regions of every contig (the small ones included) plus regions
// that start or end at slice boundaries of the index.
std::vector<Region> make_regions(const bam_header_t* h, const std::string& crai, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Region> out;
  for (int i = 0; i < n; ++i) {
    int tid = static_cast<int>(rng() % static_cast<unsigned>(h->n_targets));
    int len = static_cast<int>(h->target_len[tid]);
    int span = 1 + static_cast<int>(rng() % (i % 3 == 0 ? 30000u : 2000u));
    int beg = static_cast<int>(rng() % static_cast<unsigned>(len));
    out.push_back({tid, beg, std::min(len, beg + span)});
  }
  std::istringstream lines(testutil::run_output("zcat " + sh_quote(crai)));
  std::string l;
  while (std::getline(lines, l)) {
    int ref, start, span;
    if (sscanf(l.c_str(), "%d %d %d", &ref, &start, &span) != 3 || ref < 0) continue;
    out.push_back({ref, std::max(0, start - 50), start + 10});
    out.push_back({ref, start + span - 20, start + span + 200});
  }
  return out;
}

std::vector<std::string> samtools_region(const std::string& path, const bam_header_t* h, const Region& r) {
  std::string reg = std::string(h->target_name[r.tid]) + ":" + std::to_string(r.beg + 1) + "-" + std::to_string(r.end);
  std::istringstream s(samtools("view -T " + sh_quote(region_ref()) + " " + sh_quote(path) + " " + reg));
  std::vector<std::string> out;
  std::string l;
  while (std::getline(s, l)) {
    std::istringstream f(l);
    std::string name, flag, ref, pos;
    f >> name >> flag >> ref >> pos;
    out.push_back(name + " " + flag + " " + std::to_string(std::stol(pos) - 1));
  }
  return out;
}

// The regions of a CRAM give the records the same regions of the BAM give;
// where samtools selects the same records of the BAM, it selects them from
// the CRAM too.
void check_regions(const std::string& cram, int samtools_checks) {
  corpus();  // builds the region set on first use
  Input c(cram, region_ref(), true), b(region_bam(), "", true);
  std::unique_ptr<BAMHandle::FetchState> cs(c.h->newFetchState()), bs(b.h->newFetchState());
  std::vector<Region> regions = make_regions(c.h->header, cram + ".crai", 300, 17);
  int compared = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    SCOPED_TRACE(std::to_string(r.tid) + ":" + std::to_string(r.beg) + "-" + std::to_string(r.end));
    std::vector<std::string> want = fetch(bs.get(), r.tid, r.beg, r.end, 0);
    ASSERT_EQ(fetch(cs.get(), r.tid, r.beg, r.end, 0), want);
    if (static_cast<int>(i) % std::max<int>(1, static_cast<int>(regions.size()) / samtools_checks) == 0 &&
        samtools_region(region_bam(), b.h->header, r) == want) {
      EXPECT_EQ(samtools_region(cram, c.h->header, r), want);
      ++compared;
    }
  }
  EXPECT_GT(compared, samtools_checks / 3);
  // Tiles walked in order, as the read cache walks a contig, and then the
  // records without coordinates.
  for (int tid = 0; tid < c.h->header->n_targets; ++tid) {
    int len = static_cast<int>(c.h->header->target_len[tid]), prev = 0;
    for (int at = 0; at < len; at += 7000) {
      int e = std::min(len, at + 7000);
      ASSERT_EQ(fetch(cs.get(), tid, at, e, prev), fetch(bs.get(), tid, at, e, prev)) << tid << ":" << at;
      prev = e;
    }
  }
  std::vector<std::string> unplaced = fetch(bs.get(), -1, 0, 0, 0);
  EXPECT_FALSE(unplaced.empty());
  EXPECT_EQ(fetch(cs.get(), -1, 0, 0, 0), unplaced);
}

void copy_file(const std::string& from, const std::string& to) {
  ASSERT_EQ(testutil::run("cp " + sh_quote(from) + " " + sh_quote(to)), 0);
}

}  // namespace

// Whole files through openReadFile give the records samtools prints, the
// reference-free files without a reference; the truncated quickcheck files
// read to their end and warn once at close.
TEST(CramReader, WholeFilesReadAsSamtoolsPrintsThem) {
  corpus();
  for (const std::string name : {"v30", "v31"}) {
    SCOPED_TRACE(name);
    std::string path = region_dir() + "/" + name + ".cram";
    Input in(path, region_ref(), true);
    std::string want = samtools("view -T " + sh_quote(region_ref()) + " " + sh_quote(path));
    // The set holds spliced reads (N skips), secondary copies without bases
    // among them.
    std::istringstream lines(want);
    int skips = 0, skips_no_seq = 0;
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; f.size() < 10 && std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() < 10 || f[5].find('N') == std::string::npos) continue;
      ++skips;
      if (f[9] == "*") ++skips_no_seq;
    }
    EXPECT_GT(skips, 100);
    EXPECT_GT(skips_no_seq, 0);
    int status = 0;
    EXPECT_EQ(read_all(in, &status), want);
    EXPECT_EQ(status, 0);
    // decode_md=0: stored tags only.
    Input raw(path, region_ref(), false);
    EXPECT_EQ(raw.h->setOptions("decode_md=0"), 1);
    EXPECT_EQ(read_all(raw),
              samtools("view --input-fmt-option decode_md=0 -T " + sh_quote(region_ref()) + " " + sh_quote(path)));
  }
  for (const auto& f : corpus()) {
    if (f.name != "ce5b_embed" && f.name != "ce5b_noref" && f.kind != "truncated") continue;
    SCOPED_TRACE(f.name);
    const bool truncated = f.kind == "truncated";
    std::string want = samtools("view -T " + sh_quote(f.ref) + " " + sh_quote(f.path));
    testing::internal::CaptureStderr();
    {
      Input in(f.path, truncated ? f.ref : "", false);
      int status = 0;
      EXPECT_EQ(read_all(in, &status), want);
      EXPECT_EQ(status, 0);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, truncated ? f.path + ": EOF marker is absent, the input is probably truncated\n" : "");
  }
}

TEST(CramReader, RegionsMatchTheBamV30) { check_regions(region_dir() + "/v30.cram", 40); }

// Three slices per container: chunks of adjacent slices are merged.
TEST(CramReader, RegionsMatchTheBamV31MultiSlice) { check_regions(region_dir() + "/v31.cram", 40); }

// The same regions through a .bai made from the .crai alone.
TEST(CramReader, RegionsThroughBaiFromCrai) {
  corpus();
  TempDir dir;
  std::string cram = dir.file("x.cram");
  copy_file(region_dir() + "/v31.cram", cram);
  Input probe(region_dir() + "/v31.cram", region_ref(), false);
  crai_to_bai((region_dir() + "/v31.cram.crai").c_str(), (cram + ".bai").c_str(), probe.h->header->n_targets);
  Input c(cram, region_ref(), true);
  auto* idx = dynamic_cast<CramIndex*>(c.h->index);
  ASSERT_NE(idx, nullptr);
  EXPECT_NE(idx->baiIndex(), nullptr);
  Input b(region_bam(), "", true);
  std::unique_ptr<BAMHandle::FetchState> cs(c.h->newFetchState()), bs(b.h->newFetchState());
  for (const Region& r : make_regions(c.h->header, region_dir() + "/v31.cram.crai", 150, 5)) {
    SCOPED_TRACE(std::to_string(r.tid) + ":" + std::to_string(r.beg));
    ASSERT_EQ(fetch(cs.get(), r.tid, r.beg, r.end, 0), fetch(bs.get(), r.tid, r.beg, r.end, 0));
  }
  EXPECT_EQ(fetch(cs.get(), -1, 0, 0, 0), fetch(bs.get(), -1, 0, 0, 0));
}

// With both index files present, cram_index_crai_first=0 picks the .bai;
// otherwise the .crai is taken. Only one of them present: that one.
TEST(CramReader, IndexSearchOrder) {
  corpus();
  setenv("cram_index_crai_first", "0", 1);
  TempDir dir;
  std::string both = dir.file("both.cram"), crai_only = dir.file("crai.cram"), bai_only = dir.file("bai.cram");
  for (const std::string& p : {both, crai_only, bai_only}) copy_file(region_dir() + "/v30.cram", p);
  copy_file(region_dir() + "/v30.cram.crai", both + ".crai");
  copy_file(region_dir() + "/v30.cram.crai", crai_only + ".crai");
  crai_to_bai((both + ".crai").c_str(), (both + ".bai").c_str(), 5);
  copy_file(both + ".bai", bai_only + ".bai");
  struct Case {
    std::string path;
    bool bai;
  } cases[] = {{both, true}, {crai_only, false}, {bai_only, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CramIndex idx(c.path.c_str(), nullptr, "0");
    EXPECT_EQ(idx.baiIndex() != nullptr, c.bai);
    std::vector<BamChunk> chunks;
    EXPECT_GT(idx.query(0, 1000, 2000, &chunks), 0);
  }
  unsetenv("cram_index_crai_first");
}

// cram_index_build writes what samtools index writes, for every corpus file
// (multi-reference slices included).
TEST(CramReader, IndexBuildEqualsSamtoolsIndex) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> files = {{region_dir() + "/v30.cram", region_ref()},
                                                            {region_dir() + "/v31.cram", region_ref()}};
  for (const auto& f : corpus())
    if (f.kind == "ok" && f.count > 0) files.emplace_back(f.path, f.ref);
  int i = 0;
  for (const auto& [path, unused] : files) {
    SCOPED_TRACE(path);
    std::string copy = dir.file("f" + std::to_string(i++) + ".cram");
    copy_file(path, copy);
    // samtools refuses to index unsorted files.
    if (testutil::run(testutil::cram_samtools_env() + "samtools index " + sh_quote(copy) + " 2>/dev/null") != 0) {
      EXPECT_NE(path.find("unsorted"), std::string::npos);
      continue;
    }
    Input in(copy, "", false);  // positions only: no reference needed
    auto* cram = dynamic_cast<CRAMImpl*>(in.h.get());
    ASSERT_NE(cram, nullptr);
    std::string ours = dir.file("ours.crai");
    cram->buildIndexTo(ours);
    EXPECT_EQ(testutil::run_output("zcat " + sh_quote(ours)), testutil::run_output("zcat " + sh_quote(copy + ".crai")));
  }
}

// The loaded tree and its queries on hand-made index lines.
TEST(CramIndexTable, LoadQueryAndChunks) {
  TempDir dir;
  std::string cram = dir.file("t.cram");
  // As long as the lines say the file is.
  testutil::write_file(cram, std::string(7000, '\0'));
  // Reference 1 comes back after reference 2 (a writer's multi-reference
  // slice): its lines are kept. A five-field line and a comment are skipped.
  std::string text =
      "0\t1\t100\t1000\t10\t50\n"
      "0\t90\t200\t1000\t60\t50\n"
      "0\t300\t100\t2000\t10\t50\n"
      "1\t1\t500\t3000\t10\t80\n"
      "2\t5\t50\t3000\t10\t80\n"
      "1\t600\t100\t3000\t10\t80\n"
      "# comment\n"
      "1\t800\t100\t4000\t10\n"
      "-1\t0\t1\t5000\t10\t40\n"
      "-1\t0\t1\t6000\t10\t40\n";
  ASSERT_EQ(testutil::run("printf '" + text + "' | gzip -c > " + sh_quote(cram + ".crai")), 0);
  crai_table t;
  ASSERT_EQ(cram_index_load(&t, cram.c_str()), 0);
  ASSERT_EQ(t.refs.size(), 4u);
  EXPECT_EQ(t.refs[2].children.size(), 2u);  // both lines of reference 1
  // Before the first line, inside, between, after the last.
  EXPECT_EQ(cram_index_query(&t, 0, 0)->offset, 1000);
  EXPECT_EQ(cram_index_query(&t, 0, 150)->start, 90);
  EXPECT_EQ(cram_index_query(&t, 0, 295)->start, 90);
  EXPECT_EQ(cram_index_query(&t, 0, 100000)->offset, 2000);
  EXPECT_EQ(cram_index_query(&t, 7, 1), nullptr);
  EXPECT_EQ(cram_index_query(&t, -2, 1), nullptr);
  using Chunks = std::vector<std::pair<uint64_t, uint64_t>>;
  Chunks c;
  // Two adjacent slices of one container become one chunk.
  EXPECT_EQ(crai_query_chunks(&t, 0, 0, 200, cram_index_query(&t, 0, 1), c), 1);
  EXPECT_EQ(c, (Chunks{{1000u << 16, (1000u << 16) + 2}}));
  EXPECT_EQ(crai_query_chunks(&t, 0, 0, 1000, cram_index_query(&t, 0, 1), c), 2);
  // Records without coordinates: the first unplaced slice to the end.
  EXPECT_EQ(crai_query_chunks(&t, -1, -1, -1, cram_index_query(&t, -1, 0), c), 1);
  EXPECT_EQ(c, (Chunks{{5000ull << 16, ~uint64_t(0)}}));
  EXPECT_EQ(crai_query_chunks(&t, 9, 0, 10, cram_index_query(&t, 0, 1), c), 0);
  // The CramIndex answers the same through the read layer's interface.
  CramIndex idx(cram.c_str(), nullptr, "0");
  std::vector<BamChunk> chunks;
  EXPECT_EQ(idx.query(0, 0, 200, &chunks), 1);
  EXPECT_EQ(idx.query(3, 0, 200, &chunks), 0);

  // The conversion to BAI skips the five-field line and stops at the first
  // unplaced line.
  std::string sorted =
      "0\t1\t100\t1000\t10\t50\n"
      "0\t90\t200\t1000\t60\t50\n"
      "1\t1\t500\t3000\t10\t80\n"
      "1\t800\t100\t4000\t10\n"
      "-1\t0\t1\t5000\t10\t40\n"
      "-1\t0\t1\t6000\t10\t40\n";
  ASSERT_EQ(testutil::run("printf '" + sorted + "' | gzip -c > " + sh_quote(cram + ".crai")), 0);
  std::string bai = dir.file("t.bai");
  crai_to_bai((cram + ".crai").c_str(), bai.c_str(), 3);
  BamIndex loaded(cram.c_str(), "0");
  copy_file(bai, cram + ".bai");
  loaded.load(cram.c_str());
  EXPECT_EQ(loaded.n_ref, 3);
  EXPECT_EQ(loaded.maxOffset(0).first, 5000ull << 16);
}

namespace {

struct CraiLine {
  int ref, start, span;
  long offset;
  int soff;
};

// The lines of a gzip'd CRAI, with their virtual offsets (container offset
// << 16 + slice ordinal).
std::vector<std::pair<CraiLine, uint64_t>> crai_lines(const std::string& crai) {
  std::istringstream s(testutil::run_output("zcat " + sh_quote(crai)));
  std::vector<std::pair<CraiLine, uint64_t>> out;
  std::string l;
  long last_off = -1;
  int last_soff = -1, slice = 0;
  while (std::getline(s, l)) {
    CraiLine c;
    int size;
    if (sscanf(l.c_str(), "%d %d %d %ld %d %d", &c.ref, &c.start, &c.span, &c.offset, &c.soff, &size) != 6) continue;
    slice = c.offset != last_off ? 0 : c.soff != last_soff ? slice + 1 : slice;
    last_off = c.offset;
    last_soff = c.soff;
    out.push_back({c, (static_cast<uint64_t>(c.offset) << 16) + static_cast<uint64_t>(slice)});
  }
  return out;
}

bool covered(const std::vector<BamChunk>& chunks, uint64_t v) {
  for (const BamChunk& c : chunks)
    if (c.beg <= v && v < c.end) return true;
  return false;
}

}  // namespace

// A reference whose lines come back after another reference's (a slice of
// several references, unsorted input): the .crai queries and the .bai made
// from it both reach every one of its slices, wherever in the file.
// A line naming a reference the CRAM's header does not have is a malformed
// index: refused before the table of references grows to it. Without a
// readable header the bound is 2^20 references.
TEST(CramIndexTable, ReferenceIdsBeyondTheHeaderAreRefused) {
  TempDir dir;
  std::string cram = dir.file("t.cram"), headless = dir.file("h.cram");
  copy_file(region_dir() + "/v30.cram", cram);
  testutil::write_file(headless, "");
  int n = 0;
  {
    Input in(cram, "", false);
    n = in.h->header->n_targets;
  }
  ASSERT_GT(n, 0);
  struct Case {
    std::string path;
    long long ref;
    int nrefs;
    int want;
  } cases[] = {
      {cram, n - 1, -1, 0},          {cram, n, -1, -1},           {cram, 2051781971, -1, -1},
      {cram, n - 1, n - 1, -1},      {headless, 1000, -1, 0},     {headless, (1 << 20) - 1, -1, 0},
      {headless, 1 << 20, -1, -1},   {headless, 2051781971, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " ref " + std::to_string(c.ref) + " nrefs " + std::to_string(c.nrefs));
    std::string text = "0\t1\t100\t1000\t10\t50\n" + std::to_string(c.ref) + "\t1\t100\t2000\t10\t50\n";
    ASSERT_EQ(testutil::run("printf '" + text + "' | gzip -c > " + sh_quote(c.path + ".crai")), 0);
    crai_table t;
    EXPECT_EQ(cram_index_load(&t, c.path.c_str(), c.nrefs), c.want);
    if (c.want == 0) EXPECT_EQ(t.refs.size(), static_cast<size_t>(c.ref) + 2);
    else EXPECT_LE(t.refs.size(), 2u);
  }
  // Through the read layer: the index is not loaded, the open fails.
  std::string text = "0\t1\t100\t1000\t10\t50\n" + std::to_string(n) + "\t1\t100\t2000\t10\t50\n";
  ASSERT_EQ(testutil::run("printf '" + text + "' | gzip -c > " + sh_quote(cram + ".crai")), 0);
  try {
    CramIndex idx(cram.c_str(), nullptr, "0");
    ADD_FAILURE() << "the index loaded";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Failed to load index file"), std::string::npos) << e.what();
  }
}

// Slices without coordinates are read from the first of them to the end of
// the file, so a .bai holds them only at the end: two runs of them at the end
// are indexed, a slice with coordinates after them refuses the conversion.
TEST(CramIndexTable, BaiOfUnplacedSlicesOnlyAtTheEnd) {
  TempDir dir;
  std::string crai = dir.file("t.cram.crai"), bai = dir.file("t.bai");
  const std::string placed = "0\t1\t100\t1000\t10\t50\n", unplaced = "-1\t0\t0\t3000\t10\t50\n",
                    more = "-1\t0\t0\t4000\t10\t50\n", late = "1\t1\t100\t5000\t10\t50\n";
  ASSERT_EQ(testutil::run("printf '" + placed + unplaced + more + "' | gzip -c > " + sh_quote(crai)), 0);
  crai_to_bai(crai.c_str(), bai.c_str(), 2);
  copy_file(bai, dir.file("t.cram.bai"));
  BamIndex loaded(dir.file("t.cram").c_str(), "0");
  ASSERT_EQ(loaded.load(dir.file("t.cram").c_str()), 0);
  EXPECT_EQ(loaded.maxOffset(0).first, 3000ull << 16);

  std::remove(bai.c_str());
  ASSERT_EQ(testutil::run("printf '" + placed + unplaced + late + more + "' | gzip -c > " + sh_quote(crai)), 0);
  try {
    crai_to_bai(crai.c_str(), bai.c_str(), 2);
    ADD_FAILURE() << "an unsorted index was converted";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("not sorted"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(crai), std::string::npos) << e.what();
  }
  EXPECT_FALSE(testutil::file_exists(bai));
}

TEST(CramIndexTable, ReferenceComingBackReachesAllItsSlices) {
  TempDir dir;
  std::string cram = dir.file("t.cram");
  testutil::write_file(cram, "");
  std::string text =
      "0\t1\t100\t1000\t10\t50\n"
      "1\t1\t100\t2000\t10\t50\n"
      "0\t50000\t100\t3000\t10\t50\n"
      "0\t50\t100\t4000\t10\t50\n";
  ASSERT_EQ(testutil::run("printf '" + text + "' | gzip -c > " + sh_quote(cram + ".crai")), 0);
  crai_table t;
  ASSERT_EQ(cram_index_load(&t, cram.c_str()), 0);
  using Chunks = std::vector<std::pair<uint64_t, uint64_t>>;
  Chunks c;
  crai_query_chunks(&t, 0, 0, 200, cram_index_query(&t, 0, 1), c);
  EXPECT_EQ(c, (Chunks{{1000u << 16, (1000u << 16) + 1}, {4000u << 16, (4000u << 16) + 1}}));
  crai_query_chunks(&t, 0, 49999, 50100, cram_index_query(&t, 0, 50000), c);
  EXPECT_EQ(c, (Chunks{{3000u << 16, (3000u << 16) + 1}}));

  std::string bai = dir.file("t.bai");
  crai_to_bai((cram + ".crai").c_str(), bai.c_str(), 2);
  copy_file(bai, cram + ".bai");
  BamIndex loaded(cram.c_str(), "0");
  ASSERT_EQ(loaded.load(cram.c_str()), 0);
  struct Query {
    int ref, beg, end;
    std::vector<uint64_t> in, out;
  };
  const Query queries[] = {
      {0, 0, 200, {1000u << 16, 4000u << 16}, {3000u << 16}},
      {0, 49999, 50100, {3000u << 16}, {1000u << 16, 4000u << 16}},
      {0, 0, 60000, {1000u << 16, 3000u << 16, 4000u << 16}, {2000u << 16}},
      {1, 0, 100, {2000u << 16}, {1000u << 16, 4000u << 16}},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(std::to_string(q.ref) + ":" + std::to_string(q.beg));
    std::vector<BamChunk> chunks;
    loaded.query(q.ref, q.beg, q.end, &chunks);
    for (uint64_t v : q.in) EXPECT_TRUE(covered(chunks, v)) << (v >> 16);
    for (uint64_t v : q.out) EXPECT_FALSE(covered(chunks, v)) << (v >> 16);
  }
  // Records without coordinates would start after the last slice.
  EXPECT_EQ(loaded.maxOffset(0).first, (4000ull << 16) + 1);

  // A real file: samtools' multi-reference slices of unsorted input, indexed
  // by us. Every line's slice is found by the .bai query of its own span.
  corpus();
  std::string multi;
  for (const auto& f : corpus())
    if (f.name == "unsorted_multiref") multi = f.path;
  ASSERT_FALSE(multi.empty());
  std::string copy = dir.file("m.cram");
  copy_file(multi, copy);
  Input in(copy, "", false);
  auto* handle = dynamic_cast<CRAMImpl*>(in.h.get());
  ASSERT_NE(handle, nullptr);
  handle->buildIndexTo(copy + ".crai");
  auto lines = crai_lines(copy + ".crai");
  bool came_back = false;
  std::set<int> left;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].first.ref != lines[i - 1].first.ref) left.insert(lines[i - 1].first.ref);
    if (left.count(lines[i].first.ref) && lines[i].first.ref >= 0) came_back = true;
  }
  ASSERT_TRUE(came_back) << "the fixture should have a reference coming back";
  crai_to_bai((copy + ".crai").c_str(), (copy + ".bai").c_str(), in.h->header->n_targets);
  BamIndex mbai(copy.c_str(), "0");
  ASSERT_EQ(mbai.load(copy.c_str()), 0);
  crai_table mt;
  ASSERT_EQ(cram_index_load(&mt, copy.c_str()), 0);
  int checked = 0;
  for (const auto& [l, v] : lines) {
    if (l.ref < 0) break;  // the conversion stops at the first unplaced line
    SCOPED_TRACE(std::to_string(l.ref) + ":" + std::to_string(l.start) + " at " + std::to_string(l.offset));
    std::vector<BamChunk> chunks;
    mbai.query(l.ref, static_cast<uint32_t>(l.start - 1), static_cast<uint32_t>(l.start - 1 + std::max(1, l.span)),
               &chunks);
    EXPECT_TRUE(covered(chunks, v));
    Chunks cc;
    crai_query_chunks(&mt, l.ref, l.start - 1, l.start - 1 + std::max(1, l.span), cram_index_query(&mt, l.ref, l.start),
                      cc);
    bool in_crai = false;
    for (auto& [b, e] : cc) in_crai |= b <= v && v < e;
    EXPECT_TRUE(in_crai);
    ++checked;
  }
  EXPECT_GT(checked, 3);
}

// Lines in coordinate order (containers of several slices) give the bytes
// the BAM index builder makes of them.
TEST(CramIndexTable, SortedLinesGiveTheBamBuildersBai) {
  corpus();
  TempDir dir;
  for (const std::string name : {"v30", "v31"}) {
    SCOPED_TRACE(name);
    std::string crai = region_dir() + "/" + name + ".cram.crai";
    std::string ours = dir.file(name + ".ours.bai"), theirs = dir.file(name + ".helper.bai");
    crai_to_bai(crai.c_str(), ours.c_str(), 5);
    BamIndex idx(theirs.c_str(), 5);
    uint64_t last = 0;
    {
      BamIndexHelper helper(&idx, 0, false);
      for (const auto& [l, v] : crai_lines(crai)) {
        last = v;
        if (helper.bi_add(l.ref, static_cast<uint32_t>(l.start - 1), static_cast<uint32_t>(l.start - 1 + l.span), 0, v,
                          nullptr) < 0)
          break;
      }
      helper.finish(last + 1, 0);
    }
    idx.save(theirs.c_str());
    idx.saveOnClose = 0;
    EXPECT_EQ(testutil::read_file(ours), testutil::read_file(theirs));
  }
}

// A slice beyond what a BAI can hold: the messages, and no .bai.
TEST(CramIndexTable, OutOfRangeSliceWritesNoBai) {
  TempDir dir;
  std::string crai = dir.file("big.crai"), bai = dir.file("big.bai");
  ASSERT_EQ(testutil::run("printf '0\\t1\\t100\\t100\\t10\\t50\\n0\\t600000000\\t100\\t200\\t10\\t50\\n' | gzip -c > " +
                          sh_quote(crai)),
            0);
  testing::internal::CaptureStderr();
  crai_to_bai(crai.c_str(), bai.c_str(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Read with refID 0 alignments (600000000, 600000099) are out of range for bam index\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Read alignments are out of range for bam index. Skip generating " + bai + "\n"),
            std::string::npos);
  struct stat st;
  EXPECT_NE(stat(bai.c_str(), &st), 0);
}

// The option parser of a reading handle.
TEST(CramReader, ReadOptions) {
  corpus();
  Input in(region_dir() + "/v30.cram", region_ref(), false);
  CRAMImpl* c = dynamic_cast<CRAMImpl*>(in.h.get());
  EXPECT_EQ(c->setOptions("decode_md=0,bam_compression=3"), 1);
  EXPECT_EQ(c->codecFile()->decode_md, 0);
  EXPECT_EQ(c->setOptions("ignore_md5"), 1);  // an empty value counts as 1
  EXPECT_EQ(c->codecFile()->ignore_md5, 1);
  EXPECT_EQ(c->codecFile()->slices_per_container, 1);
  const std::string help = "supported cram read options as key/value pairs, separated by \",\":\n"
                           "  decode_md:   1/0 (default: 1)\n";
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"reads_per_slice=1", "cram_read_options: Unknown option keys: reads_per_slice\n"},
      {"zz=1,decode_md=1,aa=2", "cram_read_options: Unknown option keys: aa, zz\n"},
  };
  for (const Case& k : cases) {
    testing::internal::CaptureStderr();
    try {
      c->setOptions(k.text);
      ADD_FAILURE() << "accepted " << k.text;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Error: ") + k.message);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), help);
  }
  testing::internal::CaptureStderr();
  cram_write_options_help(0, nullptr);
  std::string w = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.substr(0, w.find('\n') + 1), "supported cram write options as key/value pairs, separated by \",\":\n");
  EXPECT_NE(w.find("  multi_ref_per_slice:  0/1 (default 0)\n"), std::string::npos);
}

// The option parser of a writing handle: the key list, compressor pieces,
// versions, an empty value as 1, bam_compression ignored, and the refusals.
TEST(CramReader, WriteOptions) {
  TempDir dir;
  CRAMImpl c(dir.file("w.cram").c_str());
  ASSERT_EQ(c.open("w"), 0);
  cram_file* fd = c.codecFile();
  EXPECT_EQ(c.setOptions("version=3.1,compressor=bzip2+lzma+tok+fqz+arith,bam_compression=2"), 1);
  EXPECT_EQ(fd->version, 0x301);
  EXPECT_TRUE(fd->use_bz2 && fd->use_lzma && fd->use_tok && fd->use_fqz && fd->use_arith);
  EXPECT_EQ(fd->level, 5);
  EXPECT_EQ(c.setOptions("embed_ref,reads_per_slice=300,slices_per_container=2,compression_level=7"), 1);
  EXPECT_EQ(fd->embed_ref, 1);  // an empty value counts as 1
  EXPECT_EQ(fd->seqs_per_slice, 300);
  EXPECT_EQ(fd->slices_per_container, 2);
  EXPECT_EQ(fd->level, 7);
  EXPECT_EQ(c.setOptions("store_md=1,store_nm=1,no_ref=0,embed_ref=0,multi_ref_per_slice=1"), 1);
  EXPECT_TRUE(fd->store_md && fd->store_nm);
  EXPECT_EQ(fd->multi_ref_per_slice, 1);
  struct Case {
    const char* text;
    const char* message;
    const char* err;  // standard error
  } cases[] = {
      {"version=4.0", "cram_write_options: Invalid version value 4.0\n", "Output cram version 4.0 is not supported.\n"},
      {"version=2.1", "cram_write_options: Invalid version value 2.1\n",
       "Output cram version 2.1 is too old. Use 3.0 or above.\n"},
      {"compressor=gzip+zstd", "cram_write_options: Invalid compressor value zstd\n", ""},
      {"zz=1,decode_md=1", "cram_write_options: Unknown option keys: decode_md, zz\n", "supported cram write"},
      {"multi_ref_per_slice=1,embed_ref=1", "cram_write_options: Invalid embed_ref value 1\n",
       "embed_ref and multi ref slice cannot coexist!\n"},
      {"compression_level=12", "cram_write_options: Invalid compression_level value 12 (must be 1-9)\n", ""},
      {"reads_per_slice=0,version=3.1", "cram_write_options: Invalid reads_per_slice value 0 (must be 1-100000)\n",
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    testing::internal::CaptureStderr();
    try {
      c.setOptions(k.text);
      ADD_FAILURE() << "accepted " << k.text;
    } catch (const InvalidArgument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Error: ") + k.message);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(k.err, 0), 0u) << err;
  }
  // A value out of range is refused before anything is applied.
  EXPECT_EQ(fd->seqs_per_slice, 300);
  EXPECT_EQ(fd->level, 7);
  c.close();
}

// Clones share the index and fetch without loading it; tell after the last
// record of a slice names the next slice; seekNoCoor on a file without
// unplaced records ends reading until the next seek.
TEST(CramReader, ClonesTellAndSeekNoCoor) {
  corpus();
  Input in(region_dir() + "/v31.cram", region_ref(), true);
  std::unique_ptr<BAMHandle> clone(in.h->clone());
  EXPECT_EQ(clone->index, in.h->index);
  EXPECT_FALSE(clone->ownsIndex);
  clone->setHeader(in.h->header);
  {
    std::unique_ptr<BAMHandle::FetchState> a(in.h->newFetchState()), b(clone->newFetchState());
    EXPECT_EQ(fetch(b.get(), 1, 5000, 9000, 0), fetch(a.get(), 1, 5000, 9000, 0));
  }
  clone.reset();
  EXPECT_NE(in.h->index, nullptr);

  // The first slice of the file: read its records one by one.
  Input seq(region_dir() + "/v31.cram", region_ref(), true);
  std::istringstream lines(testutil::run_output("zcat " + sh_quote(region_dir() + "/v31.cram.crai")));
  int ref, start, span, soff, size;
  long off;
  lines >> ref >> start >> span >> off >> soff >> size;
  ASSERT_EQ(seq.h->seek(off << 16), 0);
  bam1_t* b = nullptr;
  int n = 0;
  while (seq.h->tell() == (off << 16) && seq.h->bam_read1(b) > 0) ++n;
  EXPECT_GT(n, 100);
  EXPECT_EQ(seq.h->tell(), (off << 16) + 1);  // slice 1 of the same container
  bam1_free(b);

  // A file without records lacking coordinates.
  TempDir dir;
  std::string mapped = dir.file("m.cram");
  samtools("view -C -T " + sh_quote(region_ref()) + " -F 4 -o " + sh_quote(mapped) + " " + sh_quote(region_bam()) +
           " chrA chrB");
  samtools("index " + sh_quote(mapped));
  Input m(mapped, region_ref(), true);
  EXPECT_EQ(m.h->seekNoCoor(), 0);
  b = nullptr;
  EXPECT_EQ(m.h->bam_read1(b), 0);
  ASSERT_EQ(m.h->seek(m.h->tell()), 0);
  bam1_free(b);
}

// Opening CRAM inputs the way a run does (the merged header reads each
// input's contigs, the read cache clones every input and fetches through the
// clones) leaves nothing behind: LeakSanitizer finds no unreachable block
// after a few rounds of it. Without LeakSanitizer there is nothing to ask.
TEST(CramReader, OpeningThroughTheReadCacheLeavesNoLeak) {
#if PELMORIX_TEST_ASAN
  corpus();
  for (int round = 0; round < 3; ++round) {
    Input a(region_dir() + "/v31.cram", region_ref(), true);
    ReadCache rc(std::vector<BAMHandle*>{a.h.get()});
    std::unique_ptr<ReadCache> child(rc.clone(a.fa.get()));
    ASSERT_TRUE(child->setContig("chrB"));
    child->advance(0, 9000);
    std::list<Read*> got;
    child->fetchAll(0, got);
    EXPECT_FALSE(got.empty());
  }
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer reported blocks left by the CRAM opening above";
#else
  GTEST_SKIP() << "built without LeakSanitizer";
#endif
}

// Bad inputs: the message, and no records taken for a complete file.
TEST(CramReader, Errors) {
  corpus();
  TempDir dir;
  std::string good = region_dir() + "/v30.cram";
  auto expect_throw = [](const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no exception, wanted " << text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  std::string noidx = dir.file("noidx.cram");
  copy_file(good, noidx);
  expect_throw([&] { Input in(noidx, region_ref(), true); },
               "Failed to find index file for " + noidx + ", either .crai or .bai");
  std::string empty = dir.file("empty.cram");
  copy_file(good, empty);
  testutil::write_file(empty + ".crai", "");
  testing::internal::CaptureStderr();
  expect_throw([&] { Input in(empty, region_ref(), true); }, "Failed to load index file " + empty + ".crai");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cram index " + empty + ".crai is truncated\n");
  std::string unreadable = dir.file("dir.cram");
  copy_file(good, unreadable);
  ASSERT_EQ(mkdir((unreadable + ".crai").c_str(), 0700), 0);
  expect_throw([&] { Input in(unreadable, region_ref(), true); }, "Failed to load index file " + unreadable + ".crai");

  // Versions: 2.0 refused; a file definition patched to 3.2 or 4.0.
  for (const auto& f : corpus())
    if (f.kind == "old") {
      testing::internal::CaptureStderr();
      expect_throw([&] { Input in(f.path, f.ref, false); }, "Failed to open cram file");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input cram version 2.0 is too old to be supported.\n");
    }
  std::string data = testutil::read_file(good);
  for (auto [major, minor] : {std::pair<int, int>{3, 2}, {4, 0}}) {
    std::string patched = data;
    patched[4] = static_cast<char>(major);
    patched[5] = static_cast<char>(minor);
    std::string p = dir.file("v" + std::to_string(major) + std::to_string(minor) + ".cram");
    testutil::write_file(p, patched);
    testing::internal::CaptureStderr();
    expect_throw([&] { Input in(p, region_ref(), false); }, "Failed to open cram file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Input cram version " + std::to_string(major) + "." +
                                                          std::to_string(minor) + " is not supported.\n");
  }

  // No reference, and the wrong one.
  expect_throw([&] { Input in(good, "", false); read_all(in); }, "cram needs reference");
  std::string wrong = dir.file("wrong.fa");
  std::string fa = testutil::read_file(region_ref());
  for (size_t i = 200; i < fa.size(); i += 97)
    if (fa[i] == 'A') fa[i] = 'C';
  testutil::write_file(wrong, fa);
  ASSERT_EQ(testutil::run("samtools faidx " + sh_quote(wrong)), 0);
  testing::internal::CaptureStderr();
  {
    Input in(good, wrong, false);
    int status = 0;
    read_all(in, &status);
    EXPECT_LT(status, 0);
    EXPECT_EQ(std::string(in.h->errorText()), "corrupted or truncated file");
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: md5sum reference mismatch for ref 0 pos "), std::string::npos) << err;
  EXPECT_NE(err.find("CRAM: "), std::string::npos);

  // Cut inside a data container, and a flipped byte in a block.
  std::istringstream lines(testutil::run_output("zcat " + sh_quote(good + ".crai")));
  int ref, start, span, soff, size;
  long off;
  lines >> ref >> start >> span >> off >> soff >> size;
  std::string cut = dir.file("cut.cram");
  testutil::write_file(cut, data.substr(0, static_cast<size_t>(off + soff + size / 2)));
  std::string flipped = dir.file("flip.cram");
  std::string f = data;
  f[static_cast<size_t>(off + soff + size / 2)] ^= 0x10;
  testutil::write_file(flipped, f);
  for (const auto& [path, text] : {std::pair<std::string, std::string>{cut, ""}, {flipped, "Block CRC32 failure"}}) {
    SCOPED_TRACE(path);
    testing::internal::CaptureStderr();
    {
      Input in(path, region_ref(), false);
      int status = 0;
      read_all(in, &status);
      EXPECT_LT(status, 0);
      EXPECT_EQ(std::string(in.h->errorText()), "corrupted or truncated file");
    }
    std::string e = testing::internal::GetCapturedStderr();
    if (!text.empty()) { EXPECT_NE(e.find(text), std::string::npos) << e; }
  }
}

// Seeking to slices: a second seek to one slice restarts it (one rewind), a
// slice beyond the container takes its last, a wrong landmark is refused.
// Reading under a range passes over other references' containers, and a
// second pass reads only the headers not yet summarised.
TEST(CramSeek, SlicesRewindsAndSummaries) {
  corpus();
  const std::string path = region_dir() + "/v31.cram";
  std::istringstream lines(testutil::run_output("zcat " + sh_quote(path + ".crai")));
  std::vector<std::pair<long, int>> slices;  // container offset, ordinal
  std::vector<int> refs;
  int ref, start, span, soff, size;
  long off, last = -1;
  int ordinal = 0;
  while (lines >> ref >> start >> span >> off >> soff >> size) {
    ordinal = off == last ? ordinal + 1 : 0;
    last = off;
    slices.emplace_back(off, ordinal);
    refs.push_back(ref);
  }
  ASSERT_GE(slices.size(), 6u);
  Input in(path, region_ref(), false);
  cram_file* fd = dynamic_cast<CRAMImpl*>(in.h.get())->codecFile();
  const long O = slices[0].first;
  ASSERT_EQ(slices[1].first, O);
  ASSERT_EQ(cram_seek_to_slice(fd, O, 1, 0), 0);
  EXPECT_EQ(fd->stat.rewind_slices, 0);
  EXPECT_EQ(in.h->tell(), (O << 16) + 1);
  ASSERT_EQ(cram_seek_to_slice(fd, O, 1, 0), 0);
  EXPECT_EQ(fd->stat.rewind_slices, 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(cram_seek_to_slice(fd, O, 5, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cram seek to container (@" + std::to_string(O) +
                ") slice 5, beyond the number of slices 3. Seek to slice 2 instead.\n");
  EXPECT_EQ(in.h->tell(), (O << 16) + 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cram_seek_to_slice(fd, O, 7, 1), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("slice offset within container does not match"),
            std::string::npos);

  // A range from base 60001 of reference 2, read from that reference's
  // first container: the containers ending before the start are passed
  // over by their headers, and on a second pass by their summaries alone.
  size_t first2 = 0;
  while (first2 < refs.size() && refs[first2] != 2) ++first2;
  ASSERT_LT(first2, refs.size());
  const long O2 = slices[first2].first;
  auto read_range = [&]() {
    cramf_set_range(fd, 2, 60000, 1 << 30);
    EXPECT_EQ(cram_seek_to_slice(fd, O2, 0, 0), 0);
    bam1_t* b = nullptr;
    int n = 0;
    while (in.h->bam_read1(b) > 0) {
      EXPECT_EQ(b->core.tid, 2);
      EXPECT_GE(bam1_end(b), 60001);
      ++n;
    }
    bam1_free(b);
    return n;
  };
  const int64_t before = fd->stat.containers;
  const int n2 = read_range();
  const int64_t first_pass = fd->stat.containers - before;
  EXPECT_EQ(n2, std::stoi(samtools("view -c -T " + sh_quote(region_ref()) + " " + sh_quote(path) + " chrC:60001-")));
  EXPECT_EQ(read_range(), n2);
  const int64_t second_pass = fd->stat.containers - before - first_pass;
  EXPECT_LT(second_pass, first_pass);
  ASSERT_NE(fd->placements, nullptr);
  EXPECT_GE(fd->placements->size(), 2u);
}

// A one-slice container of several references whose records, read under a
// range, all lie on one reference is remembered with that reference's
// placement, so a second pass over the range passes it from the cache
// without reading its header again. Neither samtools nor our writer makes
// such a container (a container of one reference is written
// single-reference), so samtools' one-reference containers of chrA are
// rewritten as multi-reference ones; samtools reads the rewritten file as
// the original.
TEST(CramSeek, MultiReferenceContainersOfOneReferenceAreCachedWithIt) {
  corpus();
  TempDir dir;
  const std::string orig = dir.file("s.cram"), cram = dir.file("m.cram");
  samtools("view --no-PG -C -T " + sh_quote(region_ref()) +
           " --output-fmt-option version=3.0 --output-fmt-option seqs_per_slice=200 -o " + sh_quote(orig) + " " +
           sh_quote(region_bam()));
  const std::string py = "/usr/bin/python3 " + std::string(PELMORIX_SOURCE_DIR) + "/tests/support/";
  std::vector<long> multi;  // offsets of the rewritten containers
  std::istringstream offs(testutil::run_output(py + "cram_to_multiref.py " + sh_quote(orig) + " " + sh_quote(cram) + " 0"));
  for (long o; offs >> o;) multi.push_back(o);
  ASSERT_GE(multi.size(), 3u);
  EXPECT_EQ(samtools("view -T " + sh_quote(region_ref()) + " " + sh_quote(cram)),
            samtools("view -T " + sh_quote(region_ref()) + " " + sh_quote(orig)));
  // Container offsets and references, straight from the bytes.
  std::map<long, int> ref_at;
  std::istringstream lines(testutil::run_output(py + "cram_layout.py " + sh_quote(cram)));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream ls(line);
    std::string tag;
    long off, len;
    int ref;
    if (ls >> tag >> off >> len >> ref && tag == "C") ref_at[off] = ref;
  }
  for (long off : multi) EXPECT_EQ(ref_at[off], -2) << off;
  ASSERT_GE(ref_at.size(), 4u);
  Input in(cram, region_ref(), false);
  cram_file* fd = dynamic_cast<CRAMImpl*>(in.h.get())->codecFile();
  const long first = std::next(ref_at.begin())->first;  // after the header container
  auto pass = [&](int64_t* headers) {
    const int64_t before = fd->stat.containers;
    cramf_set_range(fd, 2, 0, 1 << 30);
    EXPECT_EQ(cram_seek_to_slice(fd, first, 0, 0), 0);
    bam1_t* b = nullptr;
    int n = 0;
    while (in.h->bam_read1(b) > 0) {
      EXPECT_EQ(b->core.tid, 2);
      ++n;
    }
    bam1_free(b);
    *headers = fd->stat.containers - before;
    return n;
  };
  int64_t first_pass = 0, second_pass = 0;
  const int n = pass(&first_pass);
  EXPECT_EQ(n, std::stoi(samtools("view -c " + sh_quote(region_bam()) + " chrC")));
  ASSERT_NE(fd->placements, nullptr);
  for (long off : multi) {
    auto it = fd->placements->find(off);
    ASSERT_NE(it, fd->placements->end()) << off;
    EXPECT_EQ(it->second.ref_id, 0) << off;
    EXPECT_GT(it->second.end, it->second.start) << off;
  }
  EXPECT_EQ(pass(&second_pass), n);
  // The second pass reads the headers of chrC's containers alone: the
  // rewritten containers of chrA are passed over from the cache like
  // samtools' one-reference containers, and the container after chrC ends
  // the range from the cache too.
  int64_t in_range = 0;
  for (auto& [off, ref] : ref_at) in_range += ref == 2;
  EXPECT_EQ(second_pass, in_range)
      << first_pass << " headers read by the first pass";
}

// The "range" option positions the file through the attached index.
TEST(CramSeek, RangeOptionSeeksThroughTheIndex) {
  corpus();
  const std::string path = region_dir() + "/v30.cram";
  Input in(path, region_ref(), true);
  cram_file* fd = dynamic_cast<CRAMImpl*>(in.h.get())->codecFile();
  ASSERT_NE(fd->index, nullptr);
  cram_opt_value v;
  v.ref_id = 1;
  v.start = 40001;
  v.end = 45000;
  ASSERT_EQ(cram_set_option(fd, CRAM_OPT_RANGE, v), 0);
  bam1_t* b = nullptr;
  ASSERT_GT(in.h->bam_read1(b), 0);
  EXPECT_EQ(b->core.tid, 1);
  EXPECT_GE(bam1_end(b), 40000);
  EXPECT_LT(b->core.pos, 45000);
  bam1_free(b);
}

// Mode 2 rebuilds both index files from the CRAM first; the .crai equals
// samtools', the .bai answers the same queries.
TEST(CramIndexTable, RebuildMode) {
  corpus();
  TempDir dir;
  const std::string cram = dir.file("r.cram"), theirs = dir.file("s.cram");
  copy_file(region_dir() + "/v30.cram", cram);
  copy_file(region_dir() + "/v30.cram", theirs);
  samtools("index " + sh_quote(theirs));
  FAHandle fa(region_ref().c_str());
  {
    CramIndex idx(cram.c_str(), &fa, "2");
    EXPECT_EQ(idx.baiIndex(), nullptr);  // the .crai is found first
  }
  EXPECT_EQ(testutil::run_output("zcat " + sh_quote(cram + ".crai")),
            testutil::run_output("zcat " + sh_quote(theirs + ".crai")));
  struct stat st;
  ASSERT_EQ(stat((cram + ".bai").c_str(), &st), 0);
  CramIndex crai(cram.c_str(), nullptr, "0");
  std::remove((cram + ".crai").c_str());
  CramIndex bai(cram.c_str(), nullptr, "0");
  ASSERT_NE(bai.baiIndex(), nullptr);
  for (int tid = 0; tid < 3; ++tid) {
    std::vector<BamChunk> a, b;
    crai.query(tid, 10000, 30000, &a);
    bai.query(tid, 10000, 30000, &b);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.front().beg, b.front().beg) << tid;
  }
}

// Records stored without names are named prefix:(slice record counter +
// index + 1), a mate later in the slice taking its first mate's name; a
// ".hdr" side file replaces the header; a record with an empty name is not
// written.
TEST(CramReader, GeneratedNamesSideHeaderAndEmptyNames) {
  const testutil::CramCorpusFile* lossy = nullptr;
  for (const auto& f : corpus())
    if (f.name == "art_lossy_names") lossy = &f;
  ASSERT_NE(lossy, nullptr);
  {
    Input in(lossy->path, lossy->ref, false);
    cram_file* fd = dynamic_cast<CRAMImpl*>(in.h.get())->codecFile();
    ASSERT_EQ(cramf_set_option_text(fd, "prefix", "x"), 0);
    bam1_t* b = nullptr;
    std::map<std::string, int> seen;
    int n = 0;
    std::set<long> numbers;
    int generated = 0;
    while (in.h->bam_read1(b) > 0) {
      std::string name = bam1_qname(b);
      ++n;
      if (name.substr(0, 2) != "x:") continue;  // names of pairs split across slices are kept
      numbers.insert(std::stol(name.substr(2)));
      ++seen[name];
      ++generated;
    }
    bam1_free(b);
    EXPECT_EQ(n, lossy->count);
    EXPECT_GT(generated, n / 2);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(*numbers.begin(), 1);  // first slice, counter 0, index 0
    int pairs = 0;
    for (auto& [name, k] : seen) pairs += k == 2;
    EXPECT_GT(pairs, generated / 4);  // mates in one slice share a name
    // samtools names them after the file the same way.
    Input plain(lossy->path, lossy->ref, false);
    EXPECT_EQ(read_all(plain), samtools("view -T " + sh_quote(lossy->ref) + " " + sh_quote(lossy->path)));
  }
  TempDir dir;
  const std::string cram = dir.file("h.cram");
  copy_file(region_dir() + "/v30.cram", cram);
  std::string hdr = samtools("view -H --no-PG -T " + sh_quote(region_ref()) + " " + sh_quote(cram));
  hdr += "@CO\tfrom the side file\n";
  testutil::write_file(cram + ".hdr", hdr);
  Input in(cram, region_ref(), false);
  EXPECT_EQ(std::string(in.h->header->text, in.h->header->l_text), hdr);
  bam1_t* b = nullptr;
  ASSERT_GT(in.h->bam_read1(b), 0);
  EXPECT_EQ(in.line(b), samtools("view -T " + sh_quote(region_ref()) + " " + sh_quote(cram) + " | head -1")
                            .substr(0, in.line(b).size()));
  b->core.l_qname = 1;
  EXPECT_EQ(in.h->write(b), -1);
  EXPECT_EQ(in.h->error(), 64);
  EXPECT_STREQ(in.h->errorText(), "output empty query name");
  bam1_free(b);
}

// A tag key whose first letter is a control byte is stored by samtools in
// the short ITF8 form (three bytes): the tag map is still read, and the
// record keeps the tag. The input is the raw BAM stream of a fuzz finding.
TEST(CramReader, ShortTagKeyFromSamtoolsIsRead) {
  TempDir dir;
  const std::string raw = PELMORIX_SOURCE_DIR "/fuzz/regressions/cram_write/tag-key-control-byte";
  const std::string ref = "/usr/share/htslib-test/test/ce.fa";
  const std::string bam = dir.file("in.bam"), cram = dir.file("in.cram");
  // The stream ends inside a record: samtools keeps the records before it.
  testutil::run("bgzip -c " + sh_quote(raw) + " | samtools view -b -o " + sh_quote(bam) + " - 2>/dev/null");
  samtools("view -C -T " + sh_quote(ref) + " -o " + sh_quote(cram) + " " + sh_quote(bam));
  Input in(cram, ref, false);
  int status = 0;
  const std::string got = read_all(in, &status);
  EXPECT_EQ(status, 0);  // end of file, not an error
  EXPECT_EQ(got, samtools("view -T " + sh_quote(ref) + " " + sh_quote(cram)));
  EXPECT_NE(got.find("\x0CM:i:5"), std::string::npos);
}

namespace {

// Every slice of a file decoded on its own. `on_header` may change each
// container's compression header (or the file's state taken from it) before
// the container's slices decode, `on_slice` each slice header before the
// slice decodes. The records come back as SAM lines.
struct SliceWalk {
  std::vector<std::string> lines;
  int64_t slices = 0;  // the file's count of decoded slices
  int failed = 0;
};

SliceWalk walk_slices(const std::string& path, const std::string& ref_path,
                      const std::function<void(cram_file*, cram_compression_header*)>& on_header = nullptr,
                      const std::function<void(cram_slice*)>& on_slice = nullptr) {
  SliceWalk w;
  FAHandle fa(ref_path.c_str());
  CramRef ref(&fa);
  cram_file* fd = cram_open(path.c_str(), "rb");
  EXPECT_NE(fd, nullptr) << path;
  if (!fd) return w;
  cramf_set_reference(fd, &ref);
  bam1_t b{};
  while (cram_container* c = cram_read_container(fd)) {
    std::unique_ptr<cram_container, void (*)(cram_container*)> own(c, cram_free_container);
    if (c->is_eof) break;
    std::unique_ptr<cram_block, void (*)(cram_block*)> ch(cram_read_block(fd), cram_free_block);
    if (!ch || !(c->comp_hdr = cram_decode_comp_header(fd, ch.get()))) {
      ++w.failed;
      break;
    }
    if (on_header) on_header(fd, c->comp_hdr);
    for (int i = 0; i < c->num_landmarks; ++i) {
      std::unique_ptr<cram_slice, void (*)(cram_slice*)> s(cram_read_slice(fd),
                                                           [](cram_slice* p) { cram_free_slice(p); });
      if (!s) {
        ++w.failed;
        break;
      }
      if (on_slice) on_slice(s.get());
      if (cram_decode_slice(fd, c, s.get(), fd->header) != 0) {
        ++w.failed;
        fd->err = 0;
        continue;
      }
      for (int k = 0; k < static_cast<int>(s->crecs.size()); ++k) {
        if (cram_record_to_bam(fd, s.get(), k, &b) < 0) {
          ++w.failed;
          continue;
        }
        const sam_hdr_model* h = fd->header;
        w.lines.push_back(testutil::cram_sam_line(&b, [h](int id) { return h->sq[static_cast<size_t>(id)].name; }));
      }
    }
  }
  w.slices = fd->stat.slices;
  std::free(b.data);
  cram_close(fd);
  return w;
}

// The field (1-based) of a SAM line, or a tag's text ("NM:i:3") when the
// name is given.
std::string sam_field(const std::string& line, int field, const std::string& tag = "") {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
  if (tag.empty()) return field <= static_cast<int>(f.size()) ? f[static_cast<size_t>(field - 1)] : "";
  for (size_t i = 11; i < f.size(); ++i)
    if (f[i].compare(0, tag.size() + 1, tag + ":") == 0) return f[i];
  return "";
}

}  // namespace

// Edge cases that need a compression or slice header samtools does not
// write, made by changing samtools' headers in memory after they are read:
// - a 'b' stretch (samtools' no-reference form stores bases so) decoded
//   against a reference gives MD items base "0" base ... and NM + one per
//   base, matching or not;
// - without an MQ series every mapped record gets mapping quality 40;
// - without a TS series a detached record gets template length 0;
// - a slice of 0 records decodes to nothing and still counts one slice.
TEST(CramReader, SeriesMissingFromTheHeaderAndEmptySlices) {
  TempDir dir;
  const std::string c1 = testutil::bases(3000, 51);
  const std::string ref = dir.file("ref.fa");
  testutil::write_fasta(ref, {{"c1", c1}});
  auto rec = [&](const std::string& name, int flag, int pos, int len, const std::string& rnext, int pnext, int tlen) {
    return name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos) + "\t30\t" + std::to_string(len) +
           "M\t" + rnext + "\t" + std::to_string(pnext) + "\t" + std::to_string(tlen) + "\t" +
           c1.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len)) + "\t" +
           std::string(static_cast<size_t>(len), 'I') + "\n";
  };
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n";
  sam += rec("three", 0, 201, 3, "*", 0, 0);
  sam += rec("pair", 99, 501, 40, "=", 1601, 1140);
  sam += rec("ten", 0, 1001, 10, "*", 0, 0);
  sam += rec("pair", 147, 1601, 40, "=", 501, -1140);
  const std::string sam_path = dir.file("in.sam");
  testutil::write_file(sam_path, sam);
  auto make = [&](const std::string& name, const std::string& opts) {
    const std::string cram = dir.file(name);
    samtools("view --no-PG -C -T " + sh_quote(ref) + " --output-fmt-option version=3.0 " + opts + " -o " +
             sh_quote(cram) + " " + sh_quote(sam_path));
    return cram;
  };
  // One record per slice: the mates are detached, with their lengths in TS.
  const std::string single = make("single.cram", "--output-fmt-option seqs_per_slice=1");
  SliceWalk plain = walk_slices(single, ref);
  ASSERT_EQ(plain.failed, 0);
  ASSERT_EQ(plain.lines.size(), 4u);
  EXPECT_EQ(plain.slices, 4);
  EXPECT_EQ(sam_field(plain.lines[1], 9), "1140");
  EXPECT_EQ(sam_field(plain.lines[3], 9), "-1140");
  for (const std::string& l : plain.lines) EXPECT_EQ(sam_field(l, 5), "30") << l;
  auto drop = [](int series) {
    return [series](cram_file*, cram_compression_header* h) {
      cram_free_codec(h->codecs[series]);
      h->codecs[series] = nullptr;
    };
  };
  SliceWalk no_ts = walk_slices(single, ref, drop(DS_TS));
  ASSERT_EQ(no_ts.failed, 0);
  ASSERT_EQ(no_ts.lines.size(), 4u);
  for (const std::string& l : no_ts.lines) EXPECT_EQ(sam_field(l, 9), "0") << l;
  EXPECT_EQ(sam_field(no_ts.lines[1], 8), "1601");  // the rest of the mate fields stay
  SliceWalk no_mq = walk_slices(single, ref, drop(DS_MQ));
  ASSERT_EQ(no_mq.failed, 0);
  ASSERT_EQ(no_mq.lines.size(), 4u);
  for (const std::string& l : no_mq.lines) EXPECT_EQ(sam_field(l, 5), "40") << l;
  // An empty first slice: no records from it, the slice still counted.
  SliceWalk empty = walk_slices(single, ref, nullptr, [first = true](cram_slice* s) mutable {
    if (first) s->hdr->num_records = 0;
    first = false;
  });
  EXPECT_EQ(empty.failed, 0);
  EXPECT_EQ(empty.slices, 4);
  ASSERT_EQ(empty.lines.size(), 3u);
  EXPECT_EQ(sam_field(empty.lines[0], 1), "pair");

  // No-reference form: every aligned stretch is stored as bases ('b').
  // Read as stored there is no window, so no MD or NM is made; with the
  // reference-required switch turned on the stretch is compared base by base.
  const std::string noref = make("noref.cram", "--output-fmt-option no_ref=1");
  SliceWalk as_stored = walk_slices(noref, ref);
  ASSERT_EQ(as_stored.failed, 0);
  ASSERT_EQ(as_stored.lines.size(), 4u);
  EXPECT_EQ(sam_field(as_stored.lines[0], 0, "MD"), "");
  EXPECT_EQ(sam_field(as_stored.lines[0], 10), c1.substr(200, 3));
  SliceWalk with_ref = walk_slices(noref, ref, [](cram_file* fd, cram_compression_header*) { fd->no_ref = 0; });
  ASSERT_EQ(with_ref.failed, 0);
  ASSERT_EQ(with_ref.lines.size(), 4u);
  auto md_of = [&](int pos, int len) {
    std::string md = "0";
    for (int i = 0; i < len; ++i) md += std::string(1, c1[static_cast<size_t>(pos - 1 + i)]) + "0";
    return "MD:Z:" + md;
  };
  EXPECT_EQ(sam_field(with_ref.lines[0], 0, "MD"), md_of(201, 3));
  EXPECT_EQ(sam_field(with_ref.lines[0], 0, "NM"), "NM:i:3");
  EXPECT_EQ(sam_field(with_ref.lines[2], 0, "MD"), md_of(1001, 10));
  EXPECT_EQ(sam_field(with_ref.lines[2], 0, "NM"), "NM:i:10");
  EXPECT_EQ(sam_field(with_ref.lines[0], 10), c1.substr(200, 3));
}

// Tag values: samtools stores a B array and a typed integer as a length
// and bytes in external blocks, a string with a stop byte. Read back they
// give samtools' text; a tag whose codec the compression header lacks, and a
// length beyond the bytes of its block, fail the slices that use them (and
// only those), without reading outside the block.
TEST(CramReader, TagValuesKeepTheirCodecChecks) {
  TempDir dir;
  const std::string c1 = testutil::bases(3000, 61);
  const std::string ref = dir.file("ref.fa");
  testutil::write_fasta(ref, {{"c1", c1}});
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n";
  for (int i = 0; i < 6; ++i) {
    const int pos = 101 + 300 * i;
    std::string tags = "\tXI:i:" + std::to_string(300 + i) + "\tXB:B:s," + std::to_string(-i) + ",7,700";
    if (i % 2 == 0) tags += "\tXA:Z:text" + std::to_string(i);
    sam += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(pos) + "\t30\t50M\t*\t0\t0\t" +
           c1.substr(static_cast<size_t>(pos - 1), 50) + "\t" + std::string(50, 'I') + tags + "\n";
  }
  const std::string sam_path = dir.file("in.sam");
  testutil::write_file(sam_path, sam);
  for (const std::string version : {"3.0", "3.1"}) {
    SCOPED_TRACE(version);
    const std::string cram = dir.file("tags" + version + ".cram");
    // One record per slice, so that each failure is counted once.
    samtools("view --no-PG -C -T " + sh_quote(ref) + " --output-fmt-option version=" + version +
             " --output-fmt-option seqs_per_slice=1 -o " + sh_quote(cram) + " " + sh_quote(sam_path));
    std::vector<std::string> want;
    {
      std::istringstream in(samtools("view -T " + sh_quote(ref) + " " + sh_quote(cram)));
      for (std::string l; std::getline(in, l);) want.push_back(l);
    }
    ASSERT_EQ(want.size(), 6u);
    SliceWalk plain = walk_slices(cram, ref);
    EXPECT_EQ(plain.failed, 0);
    EXPECT_EQ(plain.lines, want);
    auto each_tag = [](cram_compression_header* h, char c1, char c2, const std::function<void(cram_map_entry*)>& f) {
      int seen = 0;
      for (cram_map_entry* e : h->tag_encoding_map)
        for (; e; e = e->next)
          if (((e->key >> 16) & 0xff) == c1 && ((e->key >> 8) & 0xff) == c2) {
            f(e);
            ++seen;
          }
      return seen;
    };
    // No codec for XA: the three records with XA fail, the rest read.
    // (Containers without XA records have no XA entry.)
    int removed = 0;
    SliceWalk no_xa = walk_slices(cram, ref, [&](cram_file*, cram_compression_header* h) {
      removed += each_tag(h, 'X', 'A', [](cram_map_entry* e) {
        cram_free_codec(e->codec);
        e->codec = nullptr;
      });
    });
    EXPECT_GT(removed, 0);
    EXPECT_EQ(no_xa.failed, 3);
    ASSERT_EQ(no_xa.lines.size(), 3u);
    EXPECT_EQ(no_xa.lines[0], want[1]);
    // XI's fixed length made to run past the bytes of its value block.
    int lengthened = 0;
    SliceWalk long_xi = walk_slices(cram, ref, [&](cram_file*, cram_compression_header* h) {
      lengthened += each_tag(h, 'X', 'I', [](cram_map_entry* e) {
        ASSERT_EQ(e->codec->codec, E_BYTE_ARRAY_LEN);
        ASSERT_EQ(e->codec->len_codec->codec, E_HUFFMAN);
        ASSERT_EQ(e->codec->len_codec->huff.size(), 1u);
        e->codec->len_codec->huff[0].symbol = 1000;
      });
    });
    EXPECT_GT(lengthened, 0);
    EXPECT_EQ(long_xi.failed, 6);
    EXPECT_TRUE(long_xi.lines.empty());
  }
}

// Decoder edge cases on records made for them, written by samtools at 3.0
// and 3.1 and read back as samtools reads them: a read equal to the
// reference, a substitution at its first base, bases over reference Ns,
// stored MD/NM that differ from the
// generated ones (kept, not regenerated), mates in one slice (equal starts:
// 0x40 takes the positive length; opposite ends), a pair over two
// references (length 0), reads without qualities or bases, the "UNKNOWN"
// read group, and generated NM typed by its value: 255 C, 256 and 65535 S,
// 65536 I.
TEST(CramReader, DecoderEdgeCasesReadAsSamtoolsReadsThem) {
  TempDir dir;
  std::string c1 = testutil::bases(2000, 41), c2 = testutil::bases(500, 42);
  for (int i = 100; i < 110; ++i) c1[static_cast<size_t>(i)] = 'N';
  const std::string ref = dir.file("ref.fa");
  testutil::write_fasta(ref, {{"c1", c1}, {"c2", c2}});
  auto qual = [](size_t n) { return std::string(n, 'I'); };
  auto rec = [&](const std::string& name, int flag, const std::string& rname, int pos, const std::string& cigar,
                 const std::string& rnext, int pnext, int tlen, const std::string& seq, const std::string& q,
                 const std::string& tags) {
    std::string l = name + "\t" + std::to_string(flag) + "\t" + rname + "\t" + std::to_string(pos) + "\t30\t" + cigar +
                    "\t" + rnext + "\t" + std::to_string(pnext) + "\t" + std::to_string(tlen) + "\t" + seq + "\t" + q;
    return l + (tags.empty() ? "" : "\t" + tags) + "\n";
  };
  std::string sub1 = c1.substr(150, 30);
  sub1[0] = sub1[0] == 'A' ? 'C' : 'A';
  std::string overN = c1.substr(94, 30);
  for (int i = 6; i < 16; ++i) overN[static_cast<size_t>(i)] = i < 11 ? 'N' : 'A';
  auto ins = [&](int n) { return c1.substr(999, 10) + std::string(static_cast<size_t>(n), 'T') + c1.substr(1009, 10); };
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:2000\n@SQ\tSN:c2\tLN:500\n"
                    "@RG\tID:g1\tSM:s\n@RG\tID:UNKNOWN\tSM:s\n";
  sam += rec("overN", 0, "c1", 95, "30M", "*", 0, 0, overN, qual(30), "RG:Z:g1");
  sam += rec("sub1", 0, "c1", 151, "30M", "*", 0, 0, sub1, qual(30), "RG:Z:g1");
  sam += rec("equal", 0, "c1", 201, "50M", "*", 0, 0, c1.substr(200, 50), qual(50), "RG:Z:UNKNOWN");
  sam += rec("noqual", 0, "c1", 260, "20M", "*", 0, 0, c1.substr(259, 20), "*", "RG:Z:g1");
  sam += rec("noseq", 256, "c1", 261, "20M", "*", 0, 0, "*", "*", "RG:Z:g1");
  sam += rec("stored", 0, "c1", 301, "20M", "*", 0, 0, c1.substr(300, 20), qual(20), "MD:Z:19A0\tNM:i:7\tRG:Z:g1");
  // Mates with equal starts and lengths, then mates at opposite ends.
  sam += rec("same", 99, "c1", 401, "40M", "=", 401, 40, c1.substr(400, 40), qual(40), "RG:Z:g1");
  sam += rec("same", 147, "c1", 401, "40M", "=", 401, -40, c1.substr(400, 40), qual(40), "RG:Z:g1");
  sam += rec("span", 99, "c1", 501, "40M", "=", 601, 140, c1.substr(500, 40), qual(40), "RG:Z:g1");
  sam += rec("span", 147, "c1", 601, "40M", "=", 501, -140, c1.substr(600, 40), qual(40), "RG:Z:g1");
  sam += rec("cross", 65, "c1", 701, "30M", "c2", 101, 0, c1.substr(700, 30), qual(30), "RG:Z:g1");
  const int nm[] = {255, 256, 65535, 65536};
  for (int n : nm)
    sam += rec("ins" + std::to_string(n), 0, "c1", 1000, "10M" + std::to_string(n) + "I10M", "*", 0, 0, ins(n),
               qual(static_cast<size_t>(n) + 20), "RG:Z:g1");
  sam += rec("cross", 129, "c2", 101, "30M", "c1", 701, 0, c2.substr(100, 30), qual(30), "RG:Z:g1");
  const std::string sam_path = dir.file("in.sam");
  testutil::write_file(sam_path, sam);
  for (const std::string version : {"3.0", "3.1"}) {
    SCOPED_TRACE(version);
    const std::string cram = dir.file("e" + version + ".cram");
    samtools("view --no-PG -C -T " + sh_quote(ref) + " --output-fmt-option version=" + version + " -o " +
             sh_quote(cram) + " " + sh_quote(sam_path));
    const std::string want = samtools("view -T " + sh_quote(ref) + " " + sh_quote(cram));
    ASSERT_NE(want.find("ins65536"), std::string::npos);
    Input in(cram, ref, false);
    std::string got;
    std::map<std::string, char> nm_type;
    bam1_t* b = nullptr;
    int r;
    while ((r = in.h->bam_read1(b)) > 0) {
      got += in.line(b) + "\n";
      if (const uint8_t* t = bam1_aux_find(b, "NM")) nm_type[bam1_qname(b)] = static_cast<char>(t[0]);
    }
    bam1_free(b);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(nm_type["ins255"], 'C');
    EXPECT_EQ(nm_type["ins256"], 'S');
    EXPECT_EQ(nm_type["ins65535"], 'S');
    EXPECT_EQ(nm_type["ins65536"], 'I');
    // The stored tags stay as written.
    EXPECT_NE(got.find("MD:Z:19A0\tNM:i:7"), std::string::npos);
    // No RG for the "UNKNOWN" group.
    size_t at = got.find("equal\t");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.substr(at, got.find('\n', at) - at).find("RG:Z:"), std::string::npos);
  }
}

// samtools' embedded-consensus CRAMs (embed_ref=2) keep, in an internal
// integer cF tag, which of MD and NM a record lacked: those are not
// generated again and cF never reaches a record. The records of a read
// without MD/NM, and of one with them (stored where the consensus would
// not give them back), read as samtools reads them, with and without the
// real reference.
TEST(CramReader, EmbeddedConsensusRecordsReadAsSamtoolsReadsThem) {
  TempDir dir;
  const std::string c1 = testutil::bases(3000, 61);
  const std::string ref = dir.file("ref.fa");
  testutil::write_fasta(ref, {{"c1", c1}});
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@RG\tID:g\tSM:s\n";
  auto rec = [&](const std::string& name, int pos, const std::string& seq) {
    sam += name + "\t0\tc1\t" + std::to_string(pos) + "\t30\t" + std::to_string(seq.size()) + "M\t*\t0\t0\t" + seq +
           "\t" + std::string(seq.size(), 'I') + "\tRG:Z:g\n";
  };
  // Two reads outvote the reference at position 110 (the consensus takes
  // their base); the third agrees with the reference.
  std::string alt = c1.substr(99, 50);
  alt[10] = alt[10] == 'A' ? 'C' : 'A';
  rec("a1", 100, alt);
  rec("a2", 100, alt);
  rec("a3", 100, c1.substr(99, 50));
  for (int i = 0; i < 40; ++i) rec("r" + std::to_string(i), 300 + 37 * i, c1.substr(299 + 37 * static_cast<size_t>(i), 60));
  const std::string plain = dir.file("plain.sam"), tagged = dir.file("tagged.sam");
  testutil::write_file(plain, sam);
  ASSERT_EQ(testutil::run("samtools calmd " + sh_quote(plain) + " " + sh_quote(ref) + " 2>/dev/null > " +
                          sh_quote(tagged)),
            0);
  for (const std::string& in : {plain, tagged}) {
    for (const std::string version : {"3.0", "3.1"}) {
      SCOPED_TRACE(in + " " + version);
      const std::string cram = dir.file("e2.cram");
      samtools("view --no-PG -C --output-fmt-option embed_ref=2 --output-fmt-option version=" + version + " -o " +
               sh_quote(cram) + " " + sh_quote(in));
      const std::string want = samtools("view " + sh_quote(cram));
      ASSERT_NE(want.find("a3\t"), std::string::npos);
      for (const std::string& r : {std::string(), ref}) {
        Input reader(cram, r, false);
        int status = 1;
        const std::string got = read_all(reader, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.find("cF:"), std::string::npos);
      }
    }
  }
}

namespace {

// The gzip member of the largest block compressed with gzip (method 1) of
// a CRAM file: {offset of its data, its size}; {0, 0} when there is none.
std::pair<size_t, size_t> largest_gzip_block(const std::string& data) {
  auto itf8 = [&](size_t& i) -> int64_t {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    const int n = c < 0x80 ? 1 : c < 0xC0 ? 2 : c < 0xE0 ? 3 : 0;
    if (!n) return -1;
    int64_t v = c & (0xff >> n);
    for (int k = 1; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(data[i + static_cast<size_t>(k)]);
    i += static_cast<size_t>(n);
    return v;
  };
  std::pair<size_t, size_t> best{0, 0};
  for (size_t p = data.find("\x1f\x8b\x08"); p != std::string::npos; p = data.find("\x1f\x8b\x08", p + 1)) {
    // The block header before it: method 1, content type, then content id,
    // compressed and raw sizes as ITF8 numbers.
    for (size_t len = 5; len <= 11 && len <= p; ++len) {
      size_t i = p - len;
      if (data[i] != 1 || static_cast<unsigned char>(data[i + 1]) > 5) continue;
      i += 2;
      if (itf8(i) < 0) continue;
      const int64_t comp = itf8(i);
      if (comp <= 0 || itf8(i) < 0 || i != p) continue;
      if (static_cast<size_t>(comp) > best.second) best = {p, static_cast<size_t>(comp)};
      break;
    }
  }
  return best;
}

// A SAM of 300 reads of 50 bases every 10 bases along the 4000-base c1,
// with random qualities drawn from rng (none without).
std::string reads_along(const std::string& c1, std::mt19937* rng) {
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:4000\n@RG\tID:g\tSM:s\n";
  for (int i = 0; i < 300; ++i) {
    std::string q(rng ? 50 : 1, '*');
    if (rng)
      for (char& ch : q) ch = static_cast<char>(35 + (*rng)() % 40);
    sam += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(1 + 10 * i) + "\t30\t50M\t*\t0\t0\t" +
           c1.substr(static_cast<size_t>(10 * i), 50) + "\t" + q + "\tRG:Z:g\n";
  }
  return sam;
}

}  // namespace

// A gzip block whose data check fails refuses the file in a CRAM 2.1 file
// (which has no block CRC) as it does in CRAM 3 (whose block CRC catches
// it first): the stored CRC-32 of the member is changed, so its data
// inflate to the declared size and only zlib's check tells.
TEST(CramReader, DamagedGzipBlockRefusesTheFile) {
  TempDir dir;
  const std::string c1 = testutil::bases(4000, 71);
  const std::string ref = dir.file("ref.fa");
  testutil::write_fasta(ref, {{"c1", c1}});
  std::mt19937 rng(3);
  const std::string sam_path = dir.file("in.sam");
  testutil::write_file(sam_path, reads_along(c1, &rng));
  for (const std::string version : {"2.1", "3.0"}) {
    SCOPED_TRACE(version);
    const std::string cram = dir.file("v" + version + ".cram");
    samtools("view --no-PG -C -T " + sh_quote(ref) + " --output-fmt-option version=" + version +
             " --output-fmt-option use_rans=0 -o " + sh_quote(cram) + " " + sh_quote(sam_path));
    std::string data = testutil::read_file(cram);
    const auto block = largest_gzip_block(data);
    ASSERT_GT(block.second, 18u);
    data[block.first + block.second - 8] ^= 1;
    const std::string bad = dir.file("bad" + version + ".cram");
    testutil::write_file(bad, data);
    int status = 0;
    testutil::run_output(testutil::cram_samtools_env() + "samtools view -T " + sh_quote(ref) + " " + sh_quote(bad) +
                             " 2>/dev/null",
                         &status);
    ASSERT_NE(status, 0) << "samtools reads the damaged file";
    Input in(bad, ref, false);
    testing::internal::CaptureStderr();
    const std::string got = read_all(in, &status);
    testing::internal::GetCapturedStderr();
    EXPECT_LT(status, 0);
    EXPECT_LT(std::count(got.begin(), got.end(), '\n'), 300);
  }
}

// A file that lost its end-of-file container (2.1, 3.0 and 3.1) warns in
// the words a BAM without its end block gets, once, when it is closed, and
// still gives all its records; one cut at a container boundary whose index
// lists the containers it lost is refused when it is opened with the index.
TEST(CramReader, CutFilesWarnOrAreRefused) {
  TempDir dir;
  const std::string c1 = testutil::bases(4000, 81);
  const std::string ref = dir.file("ref.fa");
  testutil::write_fasta(ref, {{"c1", c1}});
  const std::string sam_path = dir.file("in.sam");
  testutil::write_file(sam_path, reads_along(c1, nullptr));
  for (const std::string version : {"2.1", "3.0", "3.1"}) {
    SCOPED_TRACE(version);
    const std::string cram = dir.file("v" + version + ".cram");
    samtools("view --no-PG -C -T " + sh_quote(ref) + " --output-fmt-option version=" + version +
             " --output-fmt-option seqs_per_slice=30 -o " + sh_quote(cram) + " " + sh_quote(sam_path));
    samtools("index " + sh_quote(cram));
    const std::string data = testutil::read_file(cram), crai = testutil::read_file(cram + ".crai");
    const size_t eof = version == "2.1" ? 30 : 38;
    const std::string no_eof = dir.file("noeof" + version + ".cram");
    testutil::write_file(no_eof, data.substr(0, data.size() - eof));
    testutil::write_file(no_eof + ".crai", crai);
    testing::internal::CaptureStderr();
    {
      Input in(no_eof, ref, true);
      int status = 1;
      const std::string got = read_all(in, &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 300);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), no_eof + ": EOF marker is absent, the input is probably truncated\n");
    // The file cut where its sixth container begins.
    std::istringstream lines(testutil::run_output("zcat " + sh_quote(cram + ".crai")));
    std::set<int64_t> offsets;
    for (std::string l; std::getline(lines, l);) {
      long long r, s, span, off;
      if (sscanf(l.c_str(), "%lld %lld %lld %lld", &r, &s, &span, &off) == 4) offsets.insert(off);
    }
    ASSERT_GT(offsets.size(), 6u);
    const std::string cut = dir.file("cut" + version + ".cram");
    testutil::write_file(cut, data.substr(0, static_cast<size_t>(*std::next(offsets.begin(), 5))));
    testutil::write_file(cut + ".crai", crai);
    FAHandle fa(ref.c_str());
    try {
      std::unique_ptr<BAMHandle> h(openReadFile(cut.c_str(), &fa, true));
      ADD_FAILURE() << "the cut file opens";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
    CramRef::release(&fa);
  }
}
