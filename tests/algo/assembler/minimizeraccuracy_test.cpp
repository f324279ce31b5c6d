// Candidates of the minimizer aligner judged against simulated truth sets
// and against minimap2 (PAF, no base-level alignment) on a seeded 5 Mb
// reference with planted repeats; near-perfect pairs judged against the
// alignment path of minimap2 -c --eqx. Runs the bench program
// minimizer_tool, which is built with the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/algo/assembler/minimizer_cigar.h"
#include "support/test_util.h"

namespace {

using testutil::run;

std::string tool() { return std::string(PELMORIX_BINARY_DIR) + "/bench/minimizer_tool"; }

// One record type holds simulated truth, minimap2 placements and our candidates, so right() can
// compare them directly. Positions are 0-based and the span is half-open. On the minus strand the
// read's first base lies at the high end: a span of 100 to 250 gives first = 249.
struct Place {
  std::string contig;
  char strand = '+';
  long first = 0;           // reference position of the read's first base
  long begin = 0, end = 0;  // reference span
};

// Empty fields in the middle are kept, so column numbers stay valid, but a separator at the very
// end adds no field: "a;b;" gives two entries and an empty string gives none. The candidate lists,
// split at ';', rely on this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// Sums the operations that consume reference bases. For 10S5M2I3D4M the result is 5 + 3 + 4 = 12.
long refLength(const std::string& cigar) {
  long n = 0, len = 0;
  for (char c : cigar) {
    if (isdigit(static_cast<unsigned char>(c))) {
      n = n * 10 + (c - '0');
      continue;
    }
    if (c == 'M' || c == 'D' || c == 'N' || c == '=' || c == 'X') len += n;
    // The count is cleared after every operation, counted or not. Without this 10S5M would be read
    // as 105 matches.
    n = 0;
  }
  return len;
}

// Truth of art_illumina's SAM, keyed by the FASTQ name (with /1 or /2).
std::map<std::string, Place> samTruth(const std::string& path) {
  std::map<std::string, Place> t;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '@') continue;
    auto f = split(line, '\t');
    int flag = std::stoi(f[1]);
    Place p;
    p.contig = f[2];
    // SAM positions are 1-based, while PAF, MAF and our output count from 0.
    p.begin = std::stol(f[3]) - 1;
    p.end = p.begin + refLength(f[5]);
    // Flag bit 16 marks a reverse-strand read and bit 128 the second mate. Flag 147 (128 + 16 + 2
    // + 1) therefore gives strand '-' and a key ending in "/2".
    p.strand = (flag & 16) ? '-' : '+';
    p.first = p.strand == '+' ? p.begin : p.end - 1;
    t[f[0] + ((flag & 128) ? "/2" : "/1")] = p;
  }
  return t;
}

// Truth of pbsim's MAF files.
void mafTruth(const std::string& path, std::map<std::string, Place>& t) {
  std::ifstream in(path);
  std::string line;
  // The 's' lines of an alignment come in twos, the reference first and the read second. The
  // reference line is kept here until its read line supplies the name and strand.
  Place ref;
  bool have_ref = false;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line[0] != 's') continue;
    std::istringstream ls(line);
    std::string s, name, strand;
    long start, size;
    ls >> s >> name >> start >> size >> strand;
    if (!have_ref) {
      ref.contig = name;
      ref.begin = start;
      ref.end = start + size;
      have_ref = true;
    } else {
      // The strand that matters is the one on the read line. It decides which end of the reference
      // span holds the read's first base.
      ref.strand = strand[0];
      ref.first = ref.strand == '+' ? ref.begin : ref.end - 1;
      // Entries are added to the caller's map, so the truth of several MAF files can be gathered
      // by repeated calls.
      t[name] = ref;
      have_ref = false;
    }
  }
}

// minimap2 primary placements with their MAPQ.
void pafPrimary(const std::string& path, std::map<std::string, std::pair<Place, int>>& out) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, '\t');
    // The twelve fixed PAF columns must be present before they are indexed below. The tag tp:A:P
    // marks a primary alignment; secondary ones are skipped.
    if (f.size() < 12 || f[4] == "*" || line.find("tp:A:P") == std::string::npos) continue;
    Place p;
    p.contig = f[5];
    p.strand = f[4][0];
    long qs = std::stol(f[2]);
    p.begin = std::stol(f[7]);
    p.end = std::stol(f[8]);
    // The alignment may start qs bases into the read, so the position is extended back to the
    // read's first base. With qs = 20, a plus hit beginning at 1000 gives 980, and a minus hit
    // ending at 1130 gives 1129 + 20 = 1149. Without this step clipped reads would miss the
    // 10-base tolerance of right().
    p.first = p.strand == '+' ? p.begin - qs : p.end - 1 + qs;
    // If a read has several primary lines, the last one in the file stays.
    out[f[0]] = {p, std::stoi(f[11])};
  }
}

// Our candidates per read name: contig,strand,pos;...
// Lines of one run (label) of the tool's --runs output.
std::map<std::string, std::vector<Place>> ourCandidates(const std::string& path, const std::string& label,
                                                        const std::map<std::string, long>& lens) {
  std::map<std::string, std::vector<Place>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The tab is part of the comparison, because one label can be the beginning of another: "hq"
    // must not pick up the lines of "hqmulti".
    if (line.compare(0, label.size() + 1, label + "\t") != 0) continue;
    auto f = split(line.substr(label.size() + 1), '\t');
    // The entry is made before the column check, so a read without candidates appears with an
    // empty list.
    std::vector<Place>& v = out[f[0]];
    if (f.size() < 3) continue;
    // Reads missing from lens are taken as 150 bases long, the length simulated in the short-read
    // test, which passes an empty map.
    long len = lens.count(f[0]) ? lens.at(f[0]) : 150;
    for (auto& c : split(f[2], ';')) {
      auto g = split(c, ',');
      Place p;
      p.contig = g[0];
      p.strand = g[1][0];
      p.first = std::stol(g[2]);
      // The tool reports the position of the read's first base, so on the minus strand the span
      // extends downwards: first = 249 and length 150 give 100 to 250.
      p.begin = p.strand == '+' ? p.first : p.first - len + 1;
      p.end = p.begin + len;
      v.push_back(p);
    }
  }
  return out;
}

// Expects four-line FASTQ records. The name loses its '@' and whatever follows the first blank, so
// "@r1 x" becomes "r1"; a name without a blank is kept whole because the count then exceeds the
// string.
std::map<std::string, long> readLengths(const std::string& fq) {
  std::map<std::string, long> m;
  std::ifstream in(fq);
  std::string name, seq, plus, qual;
  while (std::getline(in, name) && std::getline(in, seq) && std::getline(in, plus) && std::getline(in, qual))
    m[name.substr(1, name.find_first_of(" \t") - 1)] = long(seq.size());
  return m;
}

// Short reads must place their first base within 10 bases of the truth. Long reads need an overlap
// of at least half the true span, since insertions and deletions shift the computed ends: for a
// truth of 1000 to 9000, a candidate at 4000 to 12000 overlaps by 5000 of 8000 and passes.
// Disjoint spans give a negative overlap and fail.
bool right(const Place& c, const Place& truth, bool long_read) {
  if (c.contig != truth.contig || c.strand != truth.strand) return false;
  if (!long_read) return std::labs(c.first - truth.first) <= 10;
  long ov = std::min(c.end, truth.end) - std::max(c.begin, truth.begin);
  return ov * 2 >= truth.end - truth.begin;
}

// Counters ending in _conf are divided by confident, those ending in _all and mm_right by reads. A
// zero denominator gives a rate of 0, so describe() can also print an empty result.
struct Rates {
  size_t reads = 0, confident = 0;
  size_t in_cand_conf = 0, first_conf = 0, agree_conf = 0;
  size_t in_cand_all = 0, first_all = 0, mm_right = 0;
  double rate(size_t a, size_t b) const { return b ? double(a) / double(b) : 0; }
};

// Walks over the truth, not over the results, so a read that either program failed to report still
// counts against it.
Rates judge(const std::map<std::string, Place>& truth, const std::map<std::string, std::vector<Place>>& ours,
            const std::map<std::string, std::pair<Place, int>>& mm, bool long_read) {
  Rates r;
  for (auto& [name, t] : truth) {
    ++r.reads;
    // A shared empty list lets c be a reference in both cases without copying candidates.
    static const std::vector<Place> none;
    auto it = ours.find(name);
    const std::vector<Place>& c = it == ours.end() ? none : it->second;
    bool in = false;
    for (auto& p : c) in = in || right(p, t, long_read);
    bool first = !c.empty() && right(c[0], t, long_read);
    r.in_cand_all += in;
    r.first_all += first;
    auto m = mm.find(name);
    // A read that minimap2 did not place has already been counted in the totals over all reads; it
    // just cannot be confident.
    if (m == mm.end()) continue;
    r.mm_right += right(m->second.first, t, long_read);
    if (m->second.second < 30) continue;
    ++r.confident;
    r.in_cand_conf += in;
    r.first_conf += first;
    // Here the yardstick is minimap2's placement instead of the truth, with the same tolerance.
    // For long reads the overlap is thus measured against half of minimap2's span.
    r.agree_conf += !c.empty() && right(c[0], m->second.first, long_read);
  }
  return r;
}

std::string describe(const Rates& r) {
  char buf[400];
  snprintf(buf, sizeof buf,
           "reads %zu, minimap2 MAPQ>=30 %zu: truth among candidates %.4f, first is truth %.4f, first agrees with "
           "minimap2 %.4f; all reads: truth among candidates %.4f, first %.4f, minimap2 primary right %.4f",
           r.reads, r.confident, r.rate(r.in_cand_conf, r.confident), r.rate(r.first_conf, r.confident),
           r.rate(r.agree_conf, r.confident), r.rate(r.in_cand_all, r.reads), r.rate(r.first_all, r.reads),
           r.rate(r.mm_right, r.reads));
  return buf;
}

// The ASSERT leaves this helper but not the calling test, so the remaining runs are still judged
// and reported.
void expectShortOrHifi(const Rates& r, const std::string& what) {
  SCOPED_TRACE(what + ": " + describe(r));
  std::cerr << what << ": " << describe(r) << "\n";
  // Demands that more than half of the reads are confident, so the rates below cannot rest on a
  // handful of reads.
  ASSERT_GT(r.confident, r.reads / 2);
  EXPECT_GE(r.rate(r.in_cand_conf, r.confident), 0.995);
  EXPECT_GE(r.rate(r.first_conf, r.confident), 0.99);
  EXPECT_GE(r.rate(r.agree_conf, r.confident), 0.99);
  // Compares plain counts over the same truth set: our lists must hold the true place at least as
  // often as minimap2's primary hit is right.
  EXPECT_GE(r.in_cand_all, r.mm_right);
}

// The reference is generated once and shared by the suite through one temporary directory. Tests
// therefore write under distinct names (sr_, hifi, clr, near). Setup stores its outcome in ok, and
// the tests that read ref.fa assert it first.
class MinimizerAccuracy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testutil::TempDir();
    std::string d = dir->path();
    ok = run(tool() + " genref " + d + "/ref.fa 5 20241217") == 0;
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string f(const std::string& n) { return dir->file(n); }
  static testutil::TempDir* dir;
  static bool ok;
};
testutil::TempDir* MinimizerAccuracy::dir = nullptr;
bool MinimizerAccuracy::ok = false;

TEST_F(MinimizerAccuracy, ShortReadPairs) {
  ASSERT_TRUE(ok);
  if (!testutil::have_tool("art_illumina") || !testutil::have_tool("minimap2")) PELMORIX_TOOL_MISSING() << "art_illumina or minimap2 missing";
  ASSERT_EQ(run("cd " + dir->path() + " && art_illumina -ss HS25 -sam -i ref.fa -p -l 150 -f 0.12 -m 400 -s 50 -o sr_ "
                "-rs 11 > art.log 2>&1 && cat sr_1.fq sr_2.fq > sr.fq"), 0);
  ASSERT_EQ(run("minimap2 -x sr -t 2 " + f("ref.fa") + " " + f("sr_1.fq") + " " + f("sr_2.fq") + " > " + f("mm.paf") +
                " 2>/dev/null"), 0);
  auto truth = samTruth(f("sr_.sam"));
  std::map<std::string, std::pair<Place, int>> mm;
  pafPrimary(f("mm.paf"), mm);
  // Left empty on purpose of the fallback in ourCandidates: these reads are simulated with -l 150.
  std::map<std::string, long> lens;
  // The single searches run on an index saved and loaded again.
  ASSERT_EQ(run(tool() + " index " + f("ref.fa") + " " + f("ref.idx") + " 2>/dev/null"), 0);
  ASSERT_EQ(run(tool() + " search " + f("ref.fa") + " " + f("sr.fq") + " --load " + f("ref.idx") +
                " -t 3 --runs hqmulti,hough,hq > " + f("single.txt") + " 2>/dev/null"), 0);
  for (const char* s : {"hqmulti", "hough", "hq"})
    expectShortOrHifi(judge(truth, ourCandidates(f("single.txt"), s, lens), mm, false), std::string("single ") + s);
  ASSERT_EQ(run(tool() + " search " + f("ref.fa") + " " + f("sr_1.fq") + " " + f("sr_2.fq") +
                " -t 2 --runs m1,m2,m4,m0 > " + f("pairs.txt") + " 2>/dev/null"), 0);
  for (const char* m : {"m1", "m2", "m4", "m0"})
    expectShortOrHifi(judge(truth, ourCandidates(f("pairs.txt"), m, lens), mm, false), std::string("pairs ") + m);
  // The same output at another thread count (from the saved index).
  ASSERT_EQ(run(tool() + " search " + f("ref.fa") + " " + f("sr_1.fq") + " " + f("sr_2.fq") + " --load " +
                f("ref.idx") + " -t 1 --runs m1,m2,m4,m0 > " + f("pairs1.txt") + " 2>/dev/null"), 0);
  // A byte comparison also covers the order of reads and candidates, so results must depend
  // neither on the thread count nor on whether the index was built or loaded.
  EXPECT_EQ(testutil::read_file(f("pairs.txt")), testutil::read_file(f("pairs1.txt")));
}

TEST_F(MinimizerAccuracy, LongReads) {
  ASSERT_TRUE(ok);
  if (!testutil::have_tool("pbsim") || !testutil::have_tool("minimap2")) PELMORIX_TOOL_MISSING() << "pbsim or minimap2 missing";
  // Each kind pairs a pbsim error model with the matching minimap2 preset. The name also serves as
  // file prefix and selects the set of thresholds below.
  struct Kind {
    const char* name;
    const char* pbsim;
    const char* preset;
  } kinds[] = {{"hifi", "--data-type CCS --model_qc /usr/share/pbsim/models/model_qc_ccs", "map-hifi"},
               {"clr", "--data-type CLR --accuracy-mean 0.90 --model_qc /usr/share/pbsim/models/model_qc_clr", "map-pb"}};
  for (auto& k : kinds) {
    std::string n = k.name;
    ASSERT_EQ(run("cd " + dir->path() + " && pbsim " + k.pbsim + " --depth 0.3 --length-mean 8000 --length-sd 3000 "
                  "--length-min 2000 --length-max 15000 --seed 5 --prefix " + n + " ref.fa > " + n + ".log 2>&1"), 0);
    // pbsim writes numbered files per reference sequence. The joined file ends in .fq, so the
    // .fastq pattern cannot match it.
    ASSERT_EQ(run("cd " + dir->path() + " && cat " + n + "_0*.fastq > " + n + ".fq"), 0);
    std::map<std::string, Place> truth;
    for (auto& name : testutil::list_dir(dir->path()))
      if (name.rfind(n + "_0", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".maf")
        mafTruth(f(name), truth);
    ASSERT_GT(truth.size(), 100u);
    ASSERT_EQ(run(std::string("minimap2 -x ") + k.preset + " -t 2 " + f("ref.fa") + " " + f(n + ".fq") + " > " +
                  f(n + ".paf") + " 2>/dev/null"), 0);
    std::map<std::string, std::pair<Place, int>> mm;
    pafPrimary(f(n + ".paf"), mm);
    // Real lengths are needed here. With the 150-base fallback, a candidate span could never cover
    // half of a read of 2000 bases or more.
    auto lens = readLengths(f(n + ".fq"));
    ASSERT_EQ(run(tool() + " search " + f("ref.fa") + " " + f(n + ".fq") + " -t 3 --runs hqmulti,hough,hq > " +
                  f(n + ".txt") + " 2>/dev/null"), 0);
    for (const char* s : {"hqmulti", "hough", "hq"}) {
      Rates r = judge(truth, ourCandidates(f(n + ".txt"), s, lens), mm, true);
      if (n == "hifi") {
        expectShortOrHifi(r, n + " " + s);
      } else {
        std::cerr << "clr " << s << ": " << describe(r) << "\n";
        // For the noisy reads only the presence of the true place among the candidates is
        // required; its rank and the agreement with minimap2 are printed but not tested.
        EXPECT_GE(r.rate(r.in_cand_all, r.reads), 0.95) << describe(r);
      }
    }
  }
}

// Near-perfect pairs lie on minimap2's alignment path of the read to its
// haplotype, and the CIGAR built from them consumes both sequences.
TEST_F(MinimizerAccuracy, NearPerfectPairsOnMinimap2Path) {
  if (!testutil::have_tool("minimap2")) PELMORIX_TOOL_MISSING() << "minimap2 missing";
  ASSERT_EQ(run(tool() + " simnear " + f("haps.fa") + " " + f("reads.fa") + " 300 77"), 0);
  ASSERT_EQ(run(tool() + " near " + f("haps.fa") + " " + f("reads.fa") + " -t 2 > " + f("near.txt") + " 2>/dev/null"), 0);
  ASSERT_EQ(run(tool() + " near " + f("haps.fa") + " " + f("reads.fa") + " -t 1 > " + f("near1.txt") + " 2>/dev/null"), 0);
  EXPECT_EQ(testutil::read_file(f("near.txt")), testutil::read_file(f("near1.txt")));
  // Each read against all haplotypes in one run; its own haplotype (same
  // name) is the one judged.
  std::vector<std::string> names;
  {
    std::ifstream in(f("haps.fa"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] == '>') names.push_back(line.substr(1));
  }
  ASSERT_EQ(run("minimap2 -c --eqx -x asm20 -t 2 " + f("haps.fa") + " " + f("reads.fa") + " > " + f("near.paf") +
                " 2>/dev/null"), 0);
  // Alignment path of each pair: (ref, read) positions of aligned bases.
  std::map<std::string, std::set<std::pair<long, long>>> path;
  {
    std::ifstream in(f("near.paf"));
    std::string line;
    while (std::getline(in, line)) {
      auto c = split(line, '\t');
      // Keeps primary forward alignments of a read to the haplotype of the same name. Hits on
      // other haplotypes would describe a different pair of sequences than the one the tool
      // aligned.
      if (c.size() < 12 || c[4] != "+" || c[0] != c[5] || line.find("tp:A:P") == std::string::npos) continue;
      std::string cg;
      for (auto& t : c)
        if (t.rfind("cg:Z:", 0) == 0) cg = t.substr(5);
      // PAF columns 3 and 8 give the start on read and reference, which is where the CIGAR begins.
      // Starting at 0 would shift the path of a clipped alignment.
      long q = std::stol(c[2]), r = std::stol(c[7]), n = 0;
      auto& s = path[c[0]];
      for (char ch : cg) {
        if (isdigit(static_cast<unsigned char>(ch))) {
          n = n * 10 + (ch - '0');
          continue;
        }
        // Walks base by base: '=' and 'X' record a pair and advance both, 'D' advances the
        // reference and 'I' the read. From (5,5), 2=1D1= records (5,5), (6,6) and (8,7).
        for (long i = 0; i < n; ++i) {
          if (ch == '=' || ch == 'X') s.insert({r, q});
          if (ch != 'I') ++r;
          if (ch != 'D') ++q;
        }
        n = 0;
      }
    }
  }
  // Requires a path for more than nine tenths of the haplotypes, because reads without one are
  // left out of the on-path rate.
  ASSERT_GT(path.size(), names.size() * 9 / 10);
  std::map<std::string, std::pair<long, long>> lens;
  {
    // Sequence lines are added up under the last header, so FASTA records may be wrapped. The
    // result holds the haplotype length first and the read length second, the order used with
    // cigarFromPairs.
    std::map<std::string, long> hl, rl;
    for (auto* m : {&hl, &rl}) {
      std::ifstream in(f(m == &hl ? "haps.fa" : "reads.fa"));
      std::string line, name;
      while (std::getline(in, line))
        if (!line.empty() && line[0] == '>')
          name = line.substr(1);
        else
          (*m)[name] += long(line.size());
    }
    for (auto& [n, l] : hl) lens[n] = {l, rl[n]};
  }
  size_t pairs = 0, on_path = 0, judged_reads = 0;
  std::ifstream in(f("near.txt"));
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    auto c = split(line, '\t');
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[1], "1") << c[0];
    if (c.size() < 3) continue;
    std::vector<std::pair<long, long>> pr;
    for (auto& t : split(c[2], ';')) {
      auto ab = split(t, ':');
      pr.emplace_back(std::stol(ab[0]), std::stol(ab[1]));
    }
    // Pairs must rise strictly on both sequences; a repeated or crossing pair could not be turned
    // into one CIGAR.
    for (size_t i = 1; i < pr.size(); ++i) {
      EXPECT_GT(pr[i].first, pr[i - 1].first) << c[0];
      EXPECT_GT(pr[i].second, pr[i - 1].second) << c[0];
    }
    int ref_used = 0, alt_used = 0;
    minimizertest::cigarFromPairs(pr, int(lens[c[0]].first), int(lens[c[0]].second), &ref_used, &alt_used);
    EXPECT_EQ(ref_used, lens[c[0]].first) << c[0];
    EXPECT_EQ(alt_used, lens[c[0]].second) << c[0];
    auto p = path.find(c[0]);
    // A read without a minimap2 path has still passed the order and CIGAR checks above.
    if (p == path.end()) continue;
    ++judged_reads;
    for (auto& x : pr) {
      ++pairs;
      on_path += p->second.count(x);
    }
  }
  EXPECT_EQ(lines, names.size());
  // Printed before the assertion on pairs, so the division is guarded for a run that gave none.
  std::cerr << "near-perfect: " << judged_reads << " reads, " << pairs << " pairs, on minimap2's path "
            << double(on_path) / double(std::max<size_t>(pairs, 1)) << "\n";
  ASSERT_GT(pairs, 10000u);
  // One pair in a thousand may leave the path, for example 20 of 20000.
  EXPECT_GE(double(on_path), 0.999 * double(pairs));
}

}  // namespace
