// The read cache over two simulated inputs with their own read groups and
// contig orders, judged by samtools (depth, view, idxstats).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilter.h"
#include "readdata/cachesettings.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"
#include "readdata/replacerg.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Used twice, as the mask given to fetch in walk and as the -G value given to samtools depth, so
// both sides leave out the same reads. A change here must suit both. Supplementary reads are not
// in it and therefore count towards coverage.
constexpr uint32_t kExcluded = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;

struct SimContig {
  std::string name;
  uint32_t len;
};

// One simulated SAM record and what the cache must make of it.
struct SimRead {
  std::string name;
  int flag = 0;
  std::string contig = "*";
  int pos = 0;  // 1-based, 0 unplaced
  int mapq = 0;
  std::string cigar = "*";
  // sam_line turns this into "=" when the mate lies on the read's own contig; check_read compares
  // the name with the merged header.
  std::string mateContig = "*";  // resolved name, "*" none
  int mpos = 0;
  std::string seq, qual;
  // Sum of the M, D and N lengths. It stays 0 for unmapped reads and for reads whose CIGAR is one
  // soft clip.
  uint32_t refLen = 0;
};

struct SimInput {
  std::string path;
  // The position in this vector is the contig's id inside this BAM, which may differ from its id
  // in the merged header.
  std::vector<SimContig> contigs;  // @SQ order of this input
  std::string rg;
  std::vector<SimRead> reads;
};

// Random reference, written as FASTA with its .fai.
std::map<std::string, std::string> make_reference(const std::string& path, const std::vector<SimContig>& contigs,
                                                  std::mt19937& rng) {
  std::map<std::string, std::string> ref;
  std::string fa;
  for (const SimContig& c : contigs) {
    std::string s(c.len, 'A');
    // All random data comes from the one engine passed by reference, so an extra draw here or in
    // the helpers below shifts all data drawn after it.
    for (char& ch : s) ch = "ACGT"[rng() % 4];
    fa += ">" + c.name + "\n";
    // faidx needs lines of equal length within a sequence, the last one excepted. A contig of 5000
    // bases gives 83 lines of 60 and one of 20.
    for (size_t i = 0; i < s.size(); i += 60) fa += s.substr(i, 60) + "\n";
    ref[c.name] = s;
  }
  testutil::write_file(path, fa);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return the map.
  EXPECT_EQ(testutil::run("samtools faidx '" + path + "'"), 0);
  return ref;
}

std::string random_bases(int n, std::mt19937& rng) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back("ACGT"[rng() % 4]);
  return s;
}

// A mapped record with a random CIGAR of M, I, D, N and S placed on c.
SimRead mapped_read(const std::string& name, const SimContig& c, const std::string& ref, std::mt19937& rng) {
  struct Op {
    char op;
    int len;
  };
  // Clips go only at the two ends, and each I, D or N is followed by another M, so the aligned
  // part begins and ends with M and no two gaps touch.
  std::vector<Op> ops;
  if (rng() % 5 == 0) ops.push_back({'S', 1 + static_cast<int>(rng() % 12)});
  ops.push_back({'M', 5 + static_cast<int>(rng() % 60)});
  int extra = static_cast<int>(rng() % 4);
  for (int k = 0; k < extra; ++k) {
    int w = static_cast<int>(rng() % 10);
    if (w < 4)
      ops.push_back({'I', 1 + static_cast<int>(rng() % 5)});
    else if (w < 8)
      ops.push_back({'D', 1 + static_cast<int>(rng() % 6)});
    else
      ops.push_back({'N', 50 + static_cast<int>(rng() % 900)});
    ops.push_back({'M', 5 + static_cast<int>(rng() % 60)});
  }
  if (rng() % 5 == 0) ops.push_back({'S', 1 + static_cast<int>(rng() % 12)});
  SimRead r;
  r.name = name;
  r.contig = c.name;
  for (const Op& o : ops)
    if (o.op == 'M' || o.op == 'D' || o.op == 'N') r.refLen += o.len;
  // The longest span is 64 + 3 * (949 + 64) = 3103 bases, so even the 5000-base contig leaves a
  // positive range for the modulus. With larger operations or a shorter contig the unsigned
  // subtraction could wrap. The highest start is len - refLen, which keeps the alignment inside
  // the contig.
  r.pos = 1 + static_cast<int>(rng() % (c.len - r.refLen));
  // 0-based reference cursor beside the 1-based SAM position.
  uint32_t at = r.pos - 1;
  r.cigar.clear();
  for (const Op& o : ops) {
    r.cigar += std::to_string(o.len) + o.op;
    if (o.op == 'M') {
      // Aligned bases are copied from the reference. In one M block of three a single base within
      // that block is redrawn, and the draw may give the same base again.
      r.seq += ref.substr(at, o.len);
      // an occasional mismatch
      if (rng() % 3 == 0) r.seq[r.seq.size() - 1 - rng() % o.len] = "ACGT"[rng() % 4];
    }
    // Insertions and clips add read bases without moving the reference cursor; deletions and skips
    // move the cursor without adding bases. For 5M2D5M the read has 10 bases and the cursor moves
    // by 12.
    if (o.op == 'I' || o.op == 'S') r.seq += random_bases(o.len, rng);
    if (o.op == 'M' || o.op == 'D' || o.op == 'N') at += o.len;
  }
  r.mapq = static_cast<int>(rng() % 61);
  return r;
}

// Must run after the sequence is final, since SAM wants one quality character for each base.
// Qualities range from 0 to 40, written as '!' to 'I'.
void finish_read(SimRead& r, std::mt19937& rng) {
  r.qual.clear();
  for (size_t i = 0; i < r.seq.size(); ++i) r.qual.push_back(static_cast<char>('!' + rng() % 41));
}

std::string sam_line(const SimRead& r, const std::string& rg) {
  // The test for "*" comes first: an unplaced read has "*" for both its own and its mate's contig,
  // and comparing those two first would give "=".
  std::string rnext = r.mateContig == "*" ? "*" : r.mateContig == r.contig ? "=" : r.mateContig;
  std::ostringstream o;
  o << r.name << '\t' << r.flag << '\t' << r.contig << '\t' << r.pos << '\t' << r.mapq << '\t' << r.cigar << '\t'
    << rnext << '\t' << r.mpos << "\t0\t" << r.seq << '\t' << r.qual << "\tRG:Z:" << rg << '\n';
  return o.str();
}

// Reads of one input: mapped ones with random flags and mates, a few placed
// unmapped ones, a few of no reference length, and unplaced ones.
void simulate(SimInput& in, const std::map<std::string, std::string>& ref, const std::string& prefix, int mapped,
              int unplaced, std::mt19937& rng) {
  for (int i = 0; i < mapped; ++i) {
    const SimContig& c = in.contigs[rng() % in.contigs.size()];
    char name[32];
    // Names are unique within an input, and the prefix tells the inputs apart. The last digit
    // matters too, as the filters further down choose reads by it.
    snprintf(name, sizeof name, "%s%05d", prefix.c_str(), i);
    SimRead r;
    // About 3 in 100 reads are placed but unmapped, 2 in 100 have no reference length, and the
    // remaining 95 are ordinary alignments.
    int kind = static_cast<int>(rng() % 100);
    if (kind < 3) {
      // placed but unmapped
      r.name = name;
      r.contig = c.name;
      r.pos = 1 + static_cast<int>(rng() % c.len);
      // The CIGAR stays "*" and the mapping quality 0, yet contig and position are set, so sorting
      // puts the record among the mapped reads and not at the end.
      r.flag = BAM_FUNMAP;
      r.seq = random_bases(30 + static_cast<int>(rng() % 40), rng);
    } else if (kind < 5) {
      // no reference length
      r.name = name;
      r.contig = c.name;
      r.pos = 1 + static_cast<int>(rng() % c.len);
      // A CIGAR such as "12S" consumes no reference, so the read counts as mapped while its end
      // equals its start. FetchRangesAndEviction looks for one of these.
      int n = 3 + static_cast<int>(rng() % 20);
      r.cigar = std::to_string(n) + "S";
      r.seq = random_bases(n, rng);
      r.mapq = 20;
    } else {
      r = mapped_read(name, c, ref.at(c.name), rng);
      if (rng() % 2) r.flag |= BAM_FREVERSE;
      // One draw picks at most one of these flags: 4 in 100 secondary, 4 failing QC, 6 duplicates
      // and 3 supplementary. The first three groups fall under kExcluded, the last does not.
      int f = static_cast<int>(rng() % 100);
      if (f < 4) r.flag |= BAM_FSECONDARY;
      else if (f < 8) r.flag |= BAM_FQCFAIL;
      else if (f < 14) r.flag |= BAM_FDUP;
      else if (f < 17) r.flag |= BAM_FSUPPLEMENTARY;
    }
    if (rng() % 2) {
      // The mates are only fields on this record; no second record of the same name is written.
      // That is enough to test how mate contigs are translated.
      r.flag |= BAM_FPAIRED | (rng() % 2 ? BAM_FREAD1 : BAM_FREAD2);
      int m = static_cast<int>(rng() % 10);
      if (m < 6) {
        r.mateContig = r.contig;
        r.mpos = 1 + static_cast<int>(rng() % c.len);
      } else if (m < 9) {
        // Drawn from this input's own contigs, so the header written for it can resolve the name.
        // The draw may hit the read's own contig again, which sam_line then writes as "=".
        const SimContig& mc = in.contigs[rng() % in.contigs.size()];
        r.mateContig = mc.name;
        r.mpos = 1 + static_cast<int>(rng() % mc.len);
      } else {
        // An unmapped mate gets the coordinates of its partner, as the SAM convention has it.
        r.flag |= BAM_FMUNMAP;
        r.mateContig = r.contig;
        r.mpos = r.pos;
      }
      if (rng() % 2) r.flag |= BAM_FMREVERSE;
    }
    finish_read(r, rng);
    in.reads.push_back(r);
  }
  for (int i = 0; i < unplaced; ++i) {
    SimRead r;
    char name[32];
    // The second character is the input's prefix, as in "ua0001", and NoCoorBatches reads the
    // input from it.
    snprintf(name, sizeof name, "u%s%04d", prefix.c_str(), i);
    r.name = name;
    // Reads 0, 3, 6 and so on are paired with an unmapped mate; the others carry the unmapped flag
    // alone. Contig and position keep their defaults, which makes the reads unplaced.
    r.flag = BAM_FUNMAP | (i % 3 == 0 ? BAM_FPAIRED | BAM_FMUNMAP | BAM_FREAD1 : 0);
    r.seq = random_bases(20 + static_cast<int>(rng() % 30), rng);
    finish_read(r, rng);
    in.reads.push_back(r);
  }
}

// Reads are written in the order they were generated and samtools sorts them, so simulate and the
// twins may add records in any order.
void write_bam(const SimInput& in) {
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
  for (const SimContig& c : in.contigs) sam += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.len) + "\n";
  sam += "@RG\tID:" + in.rg + "\tSM:sample_" + in.rg + "\tPL:ILLUMINA\n";
  for (const SimRead& r : in.reads) sam += sam_line(r, in.rg);
  testutil::write_file(in.path + ".sam", sam);
  // --no-PG keeps samtools from adding a program line to the header. The commands are chained with
  // &&, so a failed sort leaves no index, and the check for the .bai file covers both steps with
  // their output as the message.
  std::string out = testutil::run_output("samtools sort --no-PG -o '" + in.path + "' '" + in.path + ".sam' 2>&1 && samtools index '" + in.path + "' 2>&1");
  EXPECT_TRUE(testutil::file_exists(in.path + ".bai")) << out;
}

// samtools depth -aa with the cache's exclusions, per contig name.
void add_samtools_depth(const std::string& bam, std::map<std::string, std::vector<int>>& depth,
                        const std::map<std::string, uint32_t>& lengths) {
  // Adds to what the map already holds, so a call for each input gives the summed depth. With -aa
  // samtools prints every position of every contig in the header, also those of depth 0.
  int st = 0;
  std::string text = testutil::run_output("samtools depth -aa -G " + std::to_string(kExcluded) +
                                              " -Q 0 -q 0 '" + bam + "'",
                                          &st);
  ASSERT_EQ(st, 0);
  std::istringstream in(text);
  std::string name;
  long pos, d;
  while (in >> name >> pos >> d) {
    // The first line for a contig sizes its vector from the known length. Positions are 1-based,
    // hence pos - 1, and at() throws if samtools reports one past the end.
    std::vector<int>& v = depth[name];
    if (v.empty()) v.assign(lengths.at(name), 0);
    v.at(pos - 1) += static_cast<int>(d);
  }
}

// The suite builds the reference, both BAM files and the table of expected reads once, and the
// tests share them. Each test gets its own open handles and has the two global cache settings
// restored afterwards. walk and check_read judge what a cache hands out, while samtools_depth and
// first_difference supply the independent answer.
class ReadCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    // A fixed seed gives the same data in each run, since the output of mt19937 is laid down by
    // the C++ standard.
    std::mt19937 rng(20261216);
    std::vector<SimContig> contigs = {{"c1", 30000}, {"c2", 12000}, {"c3", 20000}, {"c4", 5000}};
    reference = dir->file("ref.fa");
    refSeq = make_reference(reference, contigs, rng);
    inputs.resize(2);
    inputs[0].path = dir->file("a.bam");
    inputs[0].contigs = contigs;
    inputs[0].rg = "ga";
    // Another @SQ order, and no c4.
    inputs[1].path = dir->file("b.bam");
    // Here c3 has id 0, c1 id 1 and c2 id 2, while the merged header has them at 2, 0 and 1. A
    // cache that passed on the file's own ids would fail check_read.
    inputs[1].contigs = {contigs[2], contigs[0], contigs[1]};
    inputs[1].rg = "gb";
    simulate(inputs[0], refSeq, "a", 4000, 150, rng);
    simulate(inputs[1], refSeq, "b", 3000, 100, rng);
    // Twins: the same record in both inputs (the RG tag aside).
    for (int i = 0; i < 20; ++i) {
      // i % 3 stays within c1 to c3, as c4 does not exist in the second input.
      const SimContig& c = contigs[i % 3];
      SimRead r = mapped_read("twin" + std::to_string(i), c, refSeq[c.name], rng);
      r.flag = i % 2 ? BAM_FREVERSE : 0;
      finish_read(r, rng);
      // Both copies share name, position, flag, bases and qualities, so coordinates cannot decide
      // their order and the merge has to fall back on the input number. walk checks that.
      inputs[0].reads.push_back(r);
      inputs[1].reads.push_back(r);
    }
    for (SimInput& in : inputs) {
      write_bam(in);
      for (const SimRead& r : in.reads) {
        // The index comes from the element's address, so inputs must not be resized in this loop.
        // The key holds the input number because twins occur in both, as "0:twin3" and "1:twin3".
        int k = static_cast<int>(&in - &inputs[0]);
        expected[std::to_string(k) + ":" + r.name] = r;
      }
    }
    for (const SimContig& c : contigs) lengths[c.name] = c.len;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  void SetUp() override {
    // Tests change these globals freely. Saving them here and restoring them in TearDown, which
    // also runs after a failed assertion, keeps one test's values from reaching the next.
    savedFill = MIN_FILL_SIZE;
    savedSkip = MIN_SKIP_DIST;
    for (const SimInput& in : inputs) {
      handles.emplace_back(openReadFile(in.path.c_str(), nullptr, true));
      ASSERT_TRUE(handles.back());
    }
  }
  void TearDown() override {
    MIN_FILL_SIZE = savedFill;
    MIN_SKIP_DIST = savedSkip;
  }

  // The pointers stay owned by handles. Caches are locals of the test body and so are destroyed
  // before the fixture's handles.
  std::vector<BAMHandle*> raw() const {
    std::vector<BAMHandle*> v;
    for (const auto& h : handles) v.push_back(h.get());
    return v;
  }

  // What is wrong with a read handed out for contig k; empty when sound.
  static std::string check_read(const Read* r, const ReadFileHeader& h, int32_t k) {
    // The lookup uses the input number the cache put on the read, so a read credited to the wrong
    // input shows up as unknown or with the wrong read group.
    auto it = expected.find(std::to_string(r->input) + ":" + r->name);
    if (it == expected.end()) return std::string("unknown read ") + r->name;
    const SimRead& s = it->second;
    std::string what = std::string(r->name) + ": ";
    // tid counts in the merged header and must equal the current contig. The name is compared as
    // well, because an id left untranslated could match by number alone.
    if (r->tid != k || s.contig != h.contigs[k].name) return what + "contig";
    // The simulated position is 1-based and the cache's is 0-based: SAM position 100 must arrive
    // as 99.
    if (static_cast<int>(r->pos) != s.pos - 1 || r->flag != s.flag) return what + "position or flag";
    // Without a mate contig the id must be -1. Otherwise it must index the merged header at the
    // simulated name; the test for a negative id comes first because it guards the array access.
    if (s.mateContig == "*" ? r->mtid != -1
                            : (r->mtid < 0 || s.mateContig != h.contigs[r->mtid].name))
      return what + "mate contig " + std::to_string(r->mtid);
    if (std::string(reinterpret_cast<const char*>(const_cast<Read*>(r)->getBases()), r->len) != s.seq)
      return what + "bases";
    if (!r->rg || std::string(r->rg->id) != inputs[r->input].rg) return what + "read group";
    if (!(r->flag & BAM_FUNMAP) && (r->xflag & BAM_XF_MALFORMED)) return what + "flagged malformed";
    return "";
  }

  // depth is 0-based and has an entry for each merged contig. problem keeps the first fault found,
  // as later ones often follow from it. handedOut counts a read once for each window that returns
  // it.
  struct Walk {
    std::map<std::string, std::vector<int>> depth;
    std::string problem;
    size_t handedOut = 0;
  };

  // Covers every contig of the merged header with windows of step(start)
  // bases and counts the M/=/X bases of the reads each window hands out.
  static Walk walk(ReadCache& rc, const std::function<Locus(Locus)>& step) {
    Walk w;
    const ReadFileHeader& h = *rc.getHeader();
    std::list<Read*> got;
    for (const Contig& c : h.contigs) {
      // setContig must return the header's own entry, so the result is compared by address and not
      // by name.
      const Contig* sel = rc.setContig(c.name);
      if (sel != &c) {
        w.problem = std::string("setContig ") + c.name;
        return w;
      }
      std::vector<int>& d = w.depth[c.name];
      // Filled with zeros even if no read follows, so that the sizes agree with the samtools
      // result.
      d.assign(c.length, 0);
      for (Locus s = 0; s < c.length;) {
        // step has to return at least 1, or the loop would not advance. The last window is cut at
        // the contig end.
        Locus e = std::min<Locus>(c.length, s + step(s));
        rc.advance(s, e);
        got.clear();
        rc.fetch(s, e, kExcluded, got);
        // Reset for each window. Twins cover the same bases, so a window returns both or neither,
        // and the partner must be directly before this read in the same list.
        const Read* prev = nullptr;
        for (const Read* r : got) {
          ++w.handedOut;
          std::string bad = check_read(r, h, rc.currentContig());
          // Only twin names start with 't'; the other names start with a, b or u.
          if (bad.empty() && r->name[0] == 't' && r->input == 1 &&
              (!prev || prev->input != 0 || strcmp(prev->name, r->name) != 0))
            bad = std::string("twin of input 1 not right after input 0's: ") + r->name;
          if (!bad.empty() && w.problem.empty()) w.problem = bad;
          prev = r;
          Read::Alignment a;
          r->beginAlignment(a, s, e, Read::SNP);
          while (r->nextAlignment(a)) {
            if (a.type != Read::SNP) continue;
            // Clipping each block to the window counts a base once even if several windows return
            // its read. A block from 990 to 1010 adds 10 bases in window [0, 1000) and 10 in
            // [1000, 2000).
            for (Locus l = std::max(a.sloc, s); l < std::min(a.eloc, e); ++l) d[l]++;
          }
        }
        s = e;
      }
    }
    return w;
  }

  static std::map<std::string, std::vector<int>> samtools_depth() {
    std::map<std::string, std::vector<int>> d;
    for (const SimInput& in : inputs) add_samtools_depth(in.path, d, lengths);
    // Any contig samtools printed nothing for gets a vector of zeros, so the map has the same
    // contigs and lengths as the one from walk.
    for (const auto& [name, len] : lengths)
      if (d[name].empty()) d[name].assign(len, 0);
    return d;
  }

  // Reports only the first mismatch, with a 1-based position that can be looked up directly with
  // samtools. at() throws if our vector is shorter than the expected one.
  static std::string first_difference(const std::map<std::string, std::vector<int>>& got,
                                      const std::map<std::string, std::vector<int>>& want) {
    if (got.size() != want.size()) return "contig count";
    for (const auto& [name, v] : want) {
      auto it = got.find(name);
      if (it == got.end()) return "missing " + name;
      for (size_t i = 0; i < v.size(); ++i)
        if (it->second.at(i) != v[i])
          return name + ":" + std::to_string(i + 1) + " ours " + std::to_string(it->second[i]) + " samtools " +
                 std::to_string(v[i]);
    }
    return "";
  }

  static TempDir* dir;
  static std::string reference;
  static std::map<std::string, std::string> refSeq;
  static std::vector<SimInput> inputs;
  static std::map<std::string, SimRead> expected;  // "input:name"
  static std::map<std::string, uint32_t> lengths;

  std::vector<std::unique_ptr<BAMHandle>> handles;
  uint32_t savedFill = 0, savedSkip = 0;
};

TempDir* ReadCacheTest::dir = nullptr;
std::string ReadCacheTest::reference;
std::map<std::string, std::string> ReadCacheTest::refSeq;
std::vector<SimInput> ReadCacheTest::inputs;
std::map<std::string, SimRead> ReadCacheTest::expected;
std::map<std::string, uint32_t> ReadCacheTest::lengths;

TEST_F(ReadCacheTest, MergedHeaderAndIndexedCount) {
  ReadCache rc(raw());
  const ReadFileHeader* h = rc.getHeader();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->contigs.size(), 4u);
  EXPECT_STREQ(h->contigs[0].name, "c1");
  // The first index is the input, the second the merged contig id, and the value is the contig's
  // id within that input.
  EXPECT_EQ(h->inputTids[1][3], -1);  // c4 is not in b.bam
  long total = 0;
  for (const SimInput& in : inputs) {
    // idxstats ends with a "*" line that counts the unplaced reads in its last column, so adding
    // both columns covers every record in the file.
    std::istringstream st(testutil::run_output("samtools idxstats '" + in.path + "'"));
    std::string name;
    long len, mapped, unmapped;
    while (st >> name >> len >> mapped >> unmapped) total += mapped + unmapped;
  }
  EXPECT_EQ(rc.indexedReadCount(), total);
  // Checks samtools against the simulation as well: 4000 + 150 + 20 and 3000 + 100 + 20 records
  // make 7290.
  EXPECT_EQ(total, static_cast<long>(inputs[0].reads.size() + inputs[1].reads.size()));
}

// Coverage of the handed-out reads equals samtools depth, for several window
// schedules, read-ahead settings, and the builder cache as well as a clone.
TEST_F(ReadCacheTest, CoverageMatchesSamtoolsDepth) {
  auto want = samtools_depth();
  FAHandle fa(reference.c_str());
  struct Case {
    const char* what;
    uint32_t fill, skip;
    bool clone;
    // A negative value also means random steps, but with a single base about one time in four.
    // Positive values are fixed steps, and 0 gives steps of 1 to 4000.
    int step;  // 0: random steps
  };
  const Case cases[] = {
      {"steps of 1000, builder cache", 0, 8192, false, 1000},
      {"random steps, clone", 0, 8192, true, 0},
      {"read-ahead of 5000, clone", 5000, 8192, true, 0},
      {"no skipping, single bases at times", 0, 0, true, -1},
  };
  for (const Case& c : cases) {
    MIN_FILL_SIZE = c.fill;
    MIN_SKIP_DIST = c.skip;
    ReadCache rc(raw());
    // Declared after rc, so the clone is destroyed before the cache it was made from.
    std::unique_ptr<ReadCache> copy(c.clone ? rc.clone(&fa) : nullptr);
    ReadCache& use = c.clone ? *copy : rc;
    // Seeded anew for each case, so the two cases with step 0 walk identical windows and differ
    // only in the read-ahead.
    std::mt19937 rng(7);
    Walk w = walk(use, [&](Locus) -> Locus {
      if (c.step > 0) return c.step;
      if (c.step < 0 && rng() % 4 == 0) return 1;
      return 1 + rng() % 4000;
    });
    EXPECT_EQ(w.problem, "") << c.what;
    EXPECT_EQ(first_difference(w.depth, want), "") << c.what;
    // Makes sure that a matching result rests on a real number of reads.
    EXPECT_GT(w.handedOut, 5000u) << c.what;
  }
}

// Window moves: ends at or before the window end read nothing, a backward
// start clears, small gaps continue reading without a seek, large ones
// start afresh, and MIN_FILL_SIZE reads ahead.
TEST_F(ReadCacheTest, AdvanceFollowsTheSettings) {
  MIN_FILL_SIZE = 0;
  MIN_SKIP_DIST = 8192;
  ReadCache rc(raw());
  // A reference to the live counters of the first input, so later comparisons see each change the
  // cache causes.
  BAMHandle::Stats& a = handles[0]->stats;
  ASSERT_TRUE(rc.setContig("c1"));
  rc.advance(0, 1000);
  EXPECT_EQ(rc.windowEnd(), 1000u);
  int64_t fills = a.fills;
  size_t held = rc.size();
  EXPECT_GT(held, 0u);
  // Both ends lie at or before 1000, so only the window start moves. The size stays the same too:
  // advance on its own evicts nothing here, whereas FetchRangesAndEviction shows reads leaving
  // after a fetch.
  rc.advance(500, 1000);
  rc.advance(600, 800);
  EXPECT_EQ(a.fills, fills) << "nothing read for an end inside the window";
  EXPECT_EQ(rc.windowStart(), 600u);
  EXPECT_EQ(rc.size(), held);

  // A gap below MIN_SKIP_DIST: read on from 1000 without seeking; what ends
  // at or before 5000 is skipped.
  int64_t seeks = a.seeks, skipped = a.skipped;
  // The gap runs from 1000 to 5000, 4000 bases, which is less than 8192.
  rc.advance(5000, 6000);
  EXPECT_EQ(a.seeks, seeks);
  EXPECT_GT(a.skipped, skipped);
  std::list<Read*> all;
  rc.fetchAll(0, all);
  size_t before = 0;
  // Counts only reads that start and end inside the gap. One from 4990 to 5010 reaches into the
  // new window and may be cached.
  for (const Read* r : all) before += r->pos >= 1000 && r->pos < 5000 && r->end <= 5000;
  EXPECT_EQ(before, 0u) << "reads wholly in the gap are never added";

  // A gap beyond MIN_SKIP_DIST starts afresh at the new start.
  seeks = a.seeks;
  // The gap from 6000 to 20000 is 14000 bases, more than 8192, so a seek is expected.
  rc.advance(20000, 21000);
  EXPECT_GT(a.seeks, seeks);
  EXPECT_EQ(rc.windowEnd(), 21000u);

  // Backwards: cleared and refilled from the new start.
  rc.advance(100, 300);
  EXPECT_EQ(rc.windowStart(), 100u);
  EXPECT_EQ(rc.windowEnd(), 300u);
  all.clear();
  rc.fetchAll(0, all);
  // Reads of the old window around 20000 would fail this if the cache had not been cleared.
  for (const Read* r : all) EXPECT_LT(r->pos, 300u) << r->name;

  rc.clear();
  rc.advance(0, 1000);
  EXPECT_EQ(rc.windowEnd(), 1000u);
  MIN_FILL_SIZE = 10000;
  // The new end is the larger of the requested end and the old end plus MIN_FILL_SIZE: max(1100,
  // 1000 + 10000) = 11000. The next call asks for exactly 11000 and so changes nothing.
  rc.advance(1000, 1100);
  EXPECT_EQ(rc.windowEnd(), 11000u);
  rc.advance(2000, 11000);
  EXPECT_EQ(rc.windowEnd(), 11000u);
  MIN_FILL_SIZE = 0;
  // With read-ahead off again the end follows the request: max(11100, 11000 + 0) = 11100.
  rc.advance(11000, 11100);
  EXPECT_EQ(rc.windowEnd(), 11100u);
  rc.clear();
  MIN_FILL_SIZE = 10000;
  rc.advance(0, 1000);
  EXPECT_EQ(rc.windowEnd(), 10000u) << "after a clear the end is 0 + MIN_FILL_SIZE";
}

TEST_F(ReadCacheTest, FetchRangesAndEviction) {
  ReadCache rc(raw());
  // A read of no reference length on c2, in either input.
  const SimRead* zero = nullptr;
  int zeroInput = -1;
  // The outer condition ends the search after the first hit, since break leaves only the inner
  // loop. A CIGAR that ends in S and has no M is a pure soft clip. Requiring a position above 2000
  // keeps p - 2000, used below, from falling under zero.
  for (int k = 0; k < 2 && !zero; ++k)
    for (const SimRead& r : inputs[k].reads)
      if (r.contig == "c2" && r.cigar.back() == 'S' && r.cigar.find('M') == std::string::npos && r.pos > 2000) {
        zero = &r;
        zeroInput = k;
        break;
      }
  ASSERT_TRUE(zero);
  Locus p = zero->pos - 1;
  ASSERT_TRUE(rc.setContig("c2"));
  rc.advance(p - 1000, p + 1000);
  std::list<Read*> out;
  EXPECT_GT(rc.fetch(p, p + 1, 0, out), 0);
  bool found = false;
  // Input and name are both compared, so a read from the other file cannot stand in for the one
  // searched for.
  for (const Read* r : out) found |= r->input == zeroInput && zero->name == r->name && r->end == r->pos;
  EXPECT_TRUE(found) << "a read with pos == end is fetched for a range holding pos";

  // Ranges outside the window: 0, out untouched.
  out.assign(1, nullptr);
  EXPECT_EQ(rc.fetch(p - 2000, p - 1000, 0, out), 0);
  EXPECT_EQ(rc.fetch(p + 1000, p + 3000, 0, out), 0);
  EXPECT_EQ(out.size(), 1u);
  out.clear();

  // The mask tests the whole flag word.
  rc.fetch(p - 1000, p + 1000, BAM_FREVERSE, out);
  for (const Read* r : out) EXPECT_FALSE(r->flag & BAM_FREVERSE);
  out.clear();

  // Moving the start on and fetching evicts what ends at or before it; a
  // read that reaches past the start stays even behind evicted ones.
  rc.advance(p + 500, p + 1000);
  rc.fetch(p + 900, p + 1000, 0, out);
  std::list<Read*> all;
  rc.fetchAll(0, all);
  // A read of no reference length is treated as covering the one base at its position. With pos
  // and end at 700 it counts as ending at 701, so it stays while the start is at or before 700.
  for (const Read* r : all) EXPECT_GT(r->end == r->pos ? r->pos + 1 : r->end, p + 500) << r->name;
  // Written as i + 1 < size because size() - 1 would wrap on an empty list.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    auto a = std::next(all.begin(), i), b = std::next(a);
    EXPECT_LE((*a)->pos, (*b)->pos) << "cached reads stay in start order";
  }
  int ahead = 0;
  // Here nothing may start at or beyond the window end. The same count is taken again below with
  // MIN_FILL_SIZE at 5000, where such reads must appear.
  rc.advance(p + 500, p + 3000);
  all.clear();
  rc.fetchAll(0, all);
  for (const Read* r : all) ahead += r->pos >= p + 3000;
  EXPECT_EQ(ahead, 0);
  size_t n = rc.size();
  EXPECT_GT(n, 0u);
  MIN_FILL_SIZE = 5000;
  rc.advance(p + 2900, p + 3100);  // reads ahead to p + 8000
  all.clear();
  rc.fetchAll(0, all);
  for (const Read* r : all) ahead += r->pos >= p + 3100;
  EXPECT_GT(ahead, 0);
  // The null result is expected for this name. The call still takes effect: it empties the cache
  // and leaves no current contig.
  EXPECT_EQ(rc.setContig("NO_COOR"), nullptr);
  EXPECT_EQ(rc.size(), 0u);
  EXPECT_EQ(rc.currentContig(), -1);
  out.clear();
  rc.advance(0, 1000);
  EXPECT_EQ(rc.fetch(0, 1000, 0, out), 0) << "no contig, no reads";
}

// The reads without coordinates of both inputs, in batches.
TEST_F(ReadCacheTest, NoCoorBatches) {
  ReadCache rc(raw());
  std::list<Read*> out;
  // Loading part of a contig first shows that the switch to NO_COOR works from a cache in use. The
  // record count is taken after that, so the final difference covers only the unplaced reads.
  ASSERT_TRUE(rc.setContig("c3"));
  rc.advance(0, 3000);
  EXPECT_EQ(rc.setContig("NO_COOR"), nullptr);
  const int64_t taken = rc.recordCount();
  std::vector<int> batches;
  std::multiset<std::string> names;
  for (;;) {
    int n = rc.fetchNoCoor(100);
    batches.push_back(n);
    if (n == 0) break;
    out.clear();
    // fetchAll returning exactly n shows that a batch replaces the one before it and does not pile
    // up on it.
    EXPECT_EQ(rc.fetchAll(0, out), n);
    const Read* prev = nullptr;
    for (const Read* r : out) {
      EXPECT_EQ(r->tid, -1);
      EXPECT_EQ(r->input, r->name[1] == 'a' ? 0 : 1) << r->name;
      // Reads of both inputs must come out merged in the order of the library's own record
      // comparison, with equal records allowed. prev starts at null for each batch, so the order
      // is checked within batches only.
      if (prev) { EXPECT_LE(bam1_core_compare(&static_cast<const BAMRead*>(prev)->bam, &static_cast<const BAMRead*>(r)->bam, true, 0), 0); }
      prev = r;
      names.insert(r->name);
    }
    // Ends the test if fetchNoCoor does not get to 0, instead of looping on.
    ASSERT_LT(batches.size(), 10u);
  }
  // 150 and 100 unplaced reads make 250, so the batches hold 100, 100 and 50, and an empty one
  // marks the end.
  EXPECT_EQ(batches, (std::vector<int>{100, 100, 50, 0}));
  // A multiset, so a read handed out twice is noticed as well as a lost one.
  std::multiset<std::string> want;
  for (const SimInput& in : inputs) {
    std::istringstream st(testutil::run_output("samtools view '" + in.path + "' '*' | cut -f1"));
    std::string n;
    while (st >> n) want.insert(n);
  }
  EXPECT_EQ(names, want);
  EXPECT_EQ(rc.recordCount() - taken, 250);
}

// A read filter that drops reads ending in 7, swaps reads ending in 3 for
// copies and asks for spare bytes; counts its deletions through the cache.
class SwapFilter : public ReadFilter {
 public:
  SwapFilter() : ReadFilter("SwapFilter") {}
  Read* apply(Read* r) override {
    char last = r->name[strlen(r->name) - 1];
    // A null result drops the read; the tests then expect no name ending in 7.
    if (last == '7') return nullptr;
    if (last == '3') {
      // The constructor receives just the record and the read group, so the merged contig ids and
      // the extra flags are carried over by hand. Without these lines check_read could find the
      // ids wrong on swapped reads.
      BAMRead* copy = new BAMRead(&static_cast<BAMRead*>(r)->bam, r->rg, 0);
      copy->tid = r->tid;
      copy->mtid = r->mtid;
      copy->xflag = r->xflag;
      return copy;
    }
    return r;
  }
  // FiltersAndRecordTransforms checks that the record buffers really have these 16 bytes to spare.
  int extraBytes(const ReadGroup*, const bam1_t*) override { return 16; }
  ReadTransform* clone(FAHandle*) const override { return new SwapFilter(*this); }
};

// A record transform that gives records of one name an impossible mate
// contig and drops records ending in 5, noting the inputs it saw.
class BreakMate : public RawReadFilter {
 public:
  explicit BreakMate(std::string victim) : RawReadFilter("BreakMate"), victim(std::move(victim)) {}
  bam1_t* apply(bam1_t* b, int input) override {
    // Noted before any record is dropped, so an input counts as seen even if its records all end
    // in 5.
    seen.insert(input);
    std::string n = bam1_qname(b);
    if (n.back() == '5') return nullptr;
    // The merged header has 4 contigs, so id 99 is out of bounds and the cache must reject the
    // record. An empty victim matches no read name, which leaves only the dropping.
    if (n == victim) b->core.mtid = 99;
    return b;
  }
  // The copy starts with an empty seen set, so the original's set shows just the records that went
  // through the original.
  RawReadFilter* clone(FAHandle*) override { return new BreakMate(victim); }
  std::string victim;
  std::set<int> seen;
};

class BreakMateModifier : public ReadHeaderModifier {
 public:
  explicit BreakMateModifier(std::string victim) : victim(std::move(victim)) {}
  bool modify(const char*, std::map<std::string, std::string>&, int) override { return false; }
  // Keeps a plain pointer to the transform it hands out, so that a test can look at seen while the
  // cache is alive.
  RawReadFilter* createReadTransform() override { return made = new BreakMate(victim); }
  std::string victim;
  BreakMate* made = nullptr;
};

// A record filter added to a built cache (after the modifiers' transforms)
// applies to every record read from then on, in the cache and its clones.
TEST_F(ReadCacheTest, RecordFilterAddedLater) {
  ReadCache rc(raw());
  // The pointer is kept after the filter is handed to the cache and is read again at the end,
  // while rc still exists.
  auto* f = new BreakMate("");
  rc.addRecordFilter(f);
  // Cloned after the filter was added, so the clone has to carry its own copy of it.
  std::unique_ptr<ReadCache> copy(rc.clone(nullptr));
  size_t want = 0;
  for (const SimInput& in : inputs)
    for (const SimRead& r : in.reads)
      if (r.contig == "c1" && r.name.back() != '5') ++want;
  for (ReadCache* c : {&rc, copy.get()}) {
    ASSERT_TRUE(c->setContig("c1"));
    c->advance(0, lengths["c1"]);
    std::list<Read*> out;
    c->fetch(0, lengths["c1"], 0, out);
    for (const Read* r : out) EXPECT_NE(r->name[strlen(r->name) - 1], '5') << r->name;
    EXPECT_EQ(out.size(), want);
  }
  EXPECT_FALSE(f->seen.empty());
}

TEST_F(ReadCacheTest, FiltersAndRecordTransforms) {
  // A mapped c1 read of input 1 with its mate on another contig.
  const SimRead* victim = nullptr;
  // The victim must get as far as the mate check: names ending in 5 are dropped by BreakMate
  // before it sets the mate, and names ending in 7 are what SwapFilter drops. A position above
  // 3000 leaves room for a first window full of sound reads.
  for (const SimRead& r : inputs[1].reads)
    if (r.contig == "c1" && r.mateContig != "*" && r.mateContig != "c1" && r.name.back() != '5' &&
        r.name.back() != '7' && r.pos > 3000) {
      victim = &r;
      break;
    }
  ASSERT_TRUE(victim);
  auto* mod = new BreakMateModifier(victim->name);
  ReadCache rc(raw(), std::vector<ReadHeaderModifier*>{mod});
  // The transform has to exist once the constructor returns, before any contig is chosen.
  ASSERT_TRUE(mod->made);
  std::vector<ReadFilter*> filters{new SwapFilter()};
  rc.setReadFilters(filters);
  // The cache takes the filters out of the vector, so the caller no longer holds them.
  EXPECT_TRUE(filters.empty());

  std::unique_ptr<ReadCache> copy(rc.clone(nullptr));
  for (ReadCache* c : {&rc, copy.get()}) {
    ASSERT_TRUE(c->setContig("c1"));
    // The victim's 0-based start. The window [0, stop) ends just before it, so this first part
    // must pass without an exception.
    Locus stop = victim->pos - 1;
    c->advance(0, stop);
    std::list<Read*> out;
    c->fetch(0, stop, 0, out);
    int swapped = 0;
    for (const Read* r : out) {
      std::string n = r->name;
      EXPECT_NE(n.back(), '5') << n;
      EXPECT_NE(n.back(), '7') << n;
      // Swapped copies go through the same check, which covers the fields SwapFilter copied by
      // hand.
      EXPECT_EQ(check_read(r, *c->getHeader(), c->currentContig()), "");
      const BAMRead* b = dynamic_cast<const BAMRead*>(r);
      ASSERT_TRUE(b);
      if (n.back() == '3') {
        ++swapped;
      } else {
        // Copies are left out because SwapFilter allocated them itself, without asking for spare
        // bytes.
        EXPECT_GE(b->bam.m_data, b->bam.data_len + 16 + r->len) << "spare bytes for the filters";
      }
    }
    EXPECT_GT(swapped, 0);
    std::string path = c->getHeader()->inputs[1]->path;
    try {
      // This window takes in the victim, so the exception must come from advance and not from a
      // later fetch. The message gives the position 1-based, as in SAM.
      c->advance(stop, victim->pos + 2000);
      FAIL() << "no exception";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), "Error: Corrupt bam: read " + victim->name + " at c1:" + std::to_string(victim->pos) +
                                           " has out of bound mate tid 99 in bam file " + path + "\n");
    }
  }
  EXPECT_EQ(mod->made->seen, (std::set<int>{0, 1}));
}

// Read-group lookups pass their errors through.
TEST_F(ReadCacheTest, UnknownReadGroupThrows) {
  TempDir d;
  // r2 names a read group that the header does not list, while r1 is sound. The lines are already
  // in coordinate order, so converting and indexing is enough and no sort is needed.
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g\tSM:s\n"
                    "r1\t0\tc1\t10\t30\t5M\t*\t0\t0\tACGTA\tIIIII\tRG:Z:g\n"
                    "r2\t0\tc1\t20\t30\t5M\t*\t0\t0\tACGTA\tIIIII\tRG:Z:other\n";
  testutil::write_file(d.file("x.sam"), sam);
  ASSERT_EQ(testutil::run("samtools view -b -o '" + d.file("x.bam") + "' '" + d.file("x.sam") +
                          "' && samtools index '" + d.file("x.bam") + "'"),
            0);
  std::unique_ptr<BAMHandle> h(openReadFile(d.file("x.bam").c_str(), nullptr, true));
  ReadCache rc(std::vector<BAMHandle*>{h.get()});
  ASSERT_TRUE(rc.setContig("c1"));
  try {
    rc.advance(0, 1000);
    FAIL() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Read r2 from "), std::string::npos) << e.what();
  }
  // The cache stays usable after the exception: r1 was added before the failure and must still be
  // there.
  std::list<Read*> out;
  rc.fetchAll(0, out);
  ASSERT_EQ(out.size(), 1u) << "the reads before the failure stay";
  EXPECT_STREQ(out.front()->name, "r1");
}

// The read group comes from the first RG field wherever it stands among the
// aux fields, also behind a string that looks like one, and with two RG
// fields the first counts; a list whose nodes go back to the cache fills
// again with the same reads.
TEST(ReadCacheReadGroups, FromTheFirstRGFieldAnywhere) {
  TempDir d;
  struct Row {
    const char* aux;
    const char* group;
  };
  const Row rows[] = {
      {"RG:Z:g1\tNM:i:0", "g1"},
      {"NM:i:0\tMD:Z:5\tRG:Z:g2", "g2"},
      {"XX:Z:RGZg1\tRG:Z:g2", "g2"},
      {"AS:i:5\tRG:Z:g2\tXS:i:1\tRG:Z:g1", "g2"},
      {"BB:B:c,1,2,3\tRG:Z:g1", "g1"},
      {"RG:Z:g1", "g1"},
      {"XA:A:x\tRG:Z:g2\tZZ:Z:RG", "g2"},
      {"RG:Z:g2", "g2"},
  };
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n@RG\tID:g1\tSM:s1\n@RG\tID:g2\tSM:s2\n";
  // Starts are 10, 20, up to 80, so the reads come back in table order and the i-th read belongs
  // to row i.
  for (size_t i = 0; i < std::size(rows); ++i)
    sam += "r" + std::to_string(i) + "\t0\tc1\t" + std::to_string(10 + 10 * i) + "\t30\t5M\t*\t0\t0\tACGTA\tIIIII\t" +
           rows[i].aux + "\n";
  testutil::write_file(d.file("x.sam"), sam);
  ASSERT_EQ(testutil::run("samtools view -b -o '" + d.file("x.bam") + "' '" + d.file("x.sam") +
                          "' && samtools index '" + d.file("x.bam") + "'"),
            0);
  std::unique_ptr<BAMHandle> h(openReadFile(d.file("x.bam").c_str(), nullptr, true));
  ReadCache master(std::vector<BAMHandle*>{h.get()});
  std::unique_ptr<ReadCache> rc(master.clone(nullptr));
  ASSERT_TRUE(rc->setContig("c1"));
  rc->advance(0, 1000);
  std::list<Read*> out;
  // Later rounds fetch the same window without another advance, so recycle must give back only the
  // list nodes and leave the cached reads in place.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(rc->fetch(0, 1000, 0, out), static_cast<int>(std::size(rows)));
    size_t i = 0;
    for (const Read* r : out) {
      ASSERT_NE(r->rg, nullptr) << r->name;
      EXPECT_STREQ(r->rg->id, rows[i].group) << r->name;
      EXPECT_EQ(std::string(r->name), "r" + std::to_string(i));
      ++i;
    }
    rc->recycle(out);
    EXPECT_TRUE(out.empty());
    if (round == 1) {
      // A part of the range, then one node given back on its own.
      ASSERT_EQ(rc->fetch(20, 45, 0, out), 3);
      EXPECT_STREQ(out.front()->name, "r1");
      rc->recycle(out, out.begin());
      ASSERT_EQ(out.size(), 2u);
      EXPECT_STREQ(out.front()->name, "r2");
      // Emptied by hand this time, so the last round fills the list again after nodes left it in
      // both ways.
      out.clear();
    }
  }
}

// A cache without inputs has no header, and each call must return null or 0 instead of failing.
// The same goes for a clone of it.
TEST(ReadCacheEmpty, NothingToRead) {
  ReadCache rc;
  EXPECT_EQ(rc.getHeader(), nullptr);
  EXPECT_EQ(rc.setContig("c1"), nullptr);
  rc.advance(0, 100);
  std::list<Read*> out;
  EXPECT_EQ(rc.fetch(0, 100, 0, out), 0);
  EXPECT_EQ(rc.fetchNoCoor(10), 0);
  EXPECT_EQ(rc.indexedReadCount(), 0);
  std::unique_ptr<ReadCache> c(rc.clone(nullptr));
  EXPECT_EQ(c->fetchNoCoor(10), 0);
}

TEST(ReadCacheSettings, ParsedBase10AndClamped) {
  struct Case {
    const char* fill;
    const char* skip;
    uint32_t wantFill, wantSkip;
  };
  // Unset values give the defaults 0 and 8192. Negative numbers become 0 and too large ones
  // UINT32_MAX. Parsing stops at the first character that is no digit, so "12abc" gives 12 and
  // "0x10" gives 0, and "010" is 10 because a leading zero does not mean octal.
  const Case cases[] = {
      {nullptr, nullptr, 0, 8192}, {"100", "0", 100, 0},        {"-5", "-1", 0, 0},
      {"12abc", " 7", 12, 7},      {"abc", "0x10", 0, 0},      {"010", "99999999999", 10, UINT32_MAX},
  };
  for (const Case& c : cases) {
    ReadCacheSettings s = parseReadCacheSettings(c.fill, c.skip);
    EXPECT_EQ(s.minFillSize, c.wantFill) << (c.fill ? c.fill : "unset");
    EXPECT_EQ(s.minSkipDist, c.wantSkip) << (c.skip ? c.skip : "unset");
  }
}

// Runs only in the children of SettingsFromEnvironment: walks windows of 500
// every 1500 bases through a clone and prints the settings and a digest of
// every read handed out.
TEST(ReadCacheSettingsChild, Walk) {
  const char* a = getenv("READCACHE_CHILD_A");
  const char* b = getenv("READCACHE_CHILD_B");
  // In an ordinary run of the whole binary the variables are unset and the test skips itself.
  if (!a || !b) GTEST_SKIP() << "child of SettingsFromEnvironment";
  // Prints the globals as they stand at start-up, which lets the parent see what was parsed from
  // the environment.
  printf("settings %u %u\n", MIN_FILL_SIZE, MIN_SKIP_DIST);
  std::unique_ptr<BAMHandle> ha(openReadFile(a, nullptr, true)), hb(openReadFile(b, nullptr, true));
  uint64_t digest = 1469598103934665603ull;
  long n = 0;
  {
    ReadCache rc(std::vector<BAMHandle*>{ha.get(), hb.get()});
    std::unique_ptr<ReadCache> c(rc.clone(nullptr));
    std::list<Read*> out;
    for (const Contig& k : rc.getHeader()->contigs) {
      c->setContig(k.name);
      for (Locus s = 0; s < k.length; s += 1500) {
        // Windows of 500 leave gaps of 1000 bases, below the default MIN_SKIP_DIST of 8192 but
        // above a setting of 0. The parent's seek counts rest on this.
        c->advance(s, s + 500);
        out.clear();
        c->fetch(s, s + 500, 0, out);
        for (const Read* r : out) {
          char key[128];
          // The window start is part of the key, so the digest also depends on which window
          // returned a read, and a read in two windows enters twice.
          snprintf(key, sizeof key, "%u|%s|%d|%d|%u|%d|", s, r->name, r->input, r->tid, r->pos, r->mtid);
          // Each byte is mixed into the running value, which makes the digest depend on the order
          // of the reads as well as on their content.
          for (const char* p = key; *p; ++p) digest = (digest ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
          ++n;
        }
      }
    }
  }
  printf("digest %016llx %ld\n", static_cast<unsigned long long>(digest), n);
  fflush(stdout);
}

struct ChildRun {
  std::string settings;
  std::string digest;
  // Sums over the statistics lines of both inputs, whereas statLines counts the lines themselves.
  long fills = 0, seeks = 0, fetched = 0;
  int statLines = 0;
};

// MIN_FILL_SIZE and MIN_SKIP_DIST come from the environment at start-up:
// the same reads whatever their values, fewer fills with read-ahead, many
// more seeks without skipping (BAMCACHE_DUMPSTAT counts them).
TEST_F(ReadCacheTest, SettingsFromEnvironment) {
  char exe[4096];
  // readlink adds no terminating zero, so one byte is kept free and the end is set by hand.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  exe[len] = '\0';
  auto run_child = [&](const std::string& env) {
    // -u first removes settings inherited from the parent's environment, then env adds the ones
    // under test. The gtest filter restricts the child to the Walk test, so it does not start
    // children of its own. stderr is joined in so that the statistics are caught on either stream.
    std::string cmd = "env -u MIN_FILL_SIZE -u MIN_SKIP_DIST BAMCACHE_DUMPSTAT=1 READCACHE_CHILD_A='" +
                      inputs[0].path + "' READCACHE_CHILD_B='" + inputs[1].path + "' " + env + " '" + exe +
                      "' --gtest_filter=ReadCacheSettingsChild.Walk 2>&1";
    std::istringstream text(testutil::run_output(cmd));
    ChildRun r;
    std::string line;
    while (std::getline(text, line)) {
      if (line.rfind("settings ", 0) == 0) r.settings = line.substr(9);
      if (line.rfind("digest ", 0) == 0) r.digest = line.substr(7);
      long f, s, fs, rec, sk, dr, fe;
      // Counts a line only if all seven numbers parse. Fills, seeks and the last number are kept,
      // the other four are read just to get past them.
      if (sscanf(line.c_str(), "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld", &f, &s, &fs, &rec, &sk,
                 &dr, &fe) == 7) {
        ++r.statLines;
        r.fills += f;
        r.seeks += s;
        r.fetched += fe;
      }
    }
    return r;
  };
  ChildRun plain = run_child("");
  ChildRun noSkip = run_child("MIN_SKIP_DIST=0");
  // The read-ahead is longer than any contig, so the first fill takes in a whole contig. The
  // negative distance is clamped to 0.
  ChildRun ahead = run_child("MIN_FILL_SIZE=100000000 MIN_SKIP_DIST=-3");
  EXPECT_EQ(plain.settings, "0 8192");
  EXPECT_EQ(noSkip.settings, "0 0");
  EXPECT_EQ(ahead.settings, "100000000 0");
  ASSERT_FALSE(plain.digest.empty());
  EXPECT_EQ(noSkip.digest, plain.digest);
  EXPECT_EQ(ahead.digest, plain.digest);
  for (const ChildRun* r : {&plain, &noSkip, &ahead}) {
    EXPECT_EQ(r->statLines, 2) << "one line per input";
    // Settings may change how the files are read, but not how many reads are handed out.
    EXPECT_EQ(r->fetched, plain.fetched);
  }
  // 7 contig/input pairs; each window of 1500 is one fill per input.
  EXPECT_EQ(ahead.fills, 7);
  // The walk makes 20 + 8 + 14 + 4 = 46 windows over the first input's contigs and 42 over the
  // second's, 88 together, so 50 leaves a margin.
  EXPECT_GT(plain.fills, 50);
  EXPECT_EQ(noSkip.fills, plain.fills);
  // Skipping small gaps reads on without seeking; without it nearly every
  // window seeks back to its index chunk.
  EXPECT_LE(plain.seeks, 7);
  EXPECT_LE(ahead.seeks, 7);
  EXPECT_GT(noSkip.seeks, plain.fills / 2);
}

}  // namespace
