// Record streams and the sorted VCF-format writer: shuffled records sorted
// through per-worker run buffers and the run merge, judged by bcftools sort
// and tabix; merge determinism, skipped and corrupted lines, errors raised
// on the producer threads.
#include "readdata/vcf/vcfsort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/filehandle.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter_test_util.h"
#include "support/test_pool.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Sends VCF lines through the sorted writer's buffers and merge, then checks the result against an
// in-memory sort of the same lines. The generated path runs from make_lines through buffer_lines
// into a run table, which mergeVcfTempFiles turns into one output; body_of strips the header so
// that the rest can be compared with expected_body. The edge and corruption tests skip the buffers
// and hand small files to mergeVcfTempFileList. Run files stay on disk after a merge, so a test
// may merge the same table again and must delete the files when it has finished.
const std::vector<Contig> kContigs = {{"chr1", 0, 5000000}, {"chr2", 0, 5000000}, {"chrX", 0, 5000000}};

// The contig lines name the same contigs in the same order as kContigs. There is no FORMAT or
// sample column, so the records built below stop at INFO.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##contig=<ID=chr1,length=5000000>\n##contig=<ID=chr2,length=5000000>\n##contig=<ID=chrX,length=5000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Contig index and position are kept beside the text so that the reference sort compares numbers
// without parsing the line.
struct Line {
  int contig;
  int pos;
  std::string text;  // with its newline
};

// Seeded records with tied positions, indels and long deletions with END.
std::vector<Line> make_lines(int n, unsigned seed) {
  // A fixed seed gives the same lines on each run of a build, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<Line> out;
  for (int i = 0; i < n; i++) {
    int c = static_cast<int>(rng() % 3);
    int pos = 1 + static_cast<int>(rng() % 200000);
    // Only the position is copied, not the contig, so the pair ties fully when the earlier record
    // happens to lie on contig c too. The emptiness test keeps the modulo from dividing by zero on
    // the first round.
    if (rng() % 10 == 0 && !out.empty()) pos = out[rng() % out.size()].pos;  // ties
    // One base repeated one to four times. The length decides how far a record reaches: POS 100
    // with GGG covers 100 to 102.
    std::string ref(1 + rng() % 4, "ACGT"[rng() % 4]);
    std::string info = "DP=" + std::to_string(rng() % 100);
    std::string alt = "T";
    // About one record in twenty reaches 500 to 20499 bases past POS, so a region query has to
    // find records that start far before the region.
    if (rng() % 20 == 0) {
      alt = "<DEL>";
      info = "END=" + std::to_string(pos + 500 + rng() % 20000) + ";" + info;
    }
    std::string text = std::string(kContigs[static_cast<size_t>(c)].name) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\t" +
                       alt + "\t" + std::to_string(rng() % 100) + "\t.\t" + info + "\n";
    out.push_back({c, pos, text});
  }
  return out;
}

// Takes the lines by value, so the caller's shuffled order survives. Contigs compare by index
// rather than by name, and full ties fall back to the text, which makes the expected output
// unique.
std::string expected_body(std::vector<Line> lines) {
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    if (a.contig != b.contig) return a.contig < b.contig;
    if (a.pos != b.pos) return a.pos < b.pos;
    return a.text < b.text;
  });
  std::string s;
  for (const Line& l : lines) s += l.text;
  return s;
}

// Workers' buffers: lines dealt round-robin, then finished; the combined
// run table.
VcfRunTable buffer_lines(const std::vector<Line>& lines, int workers, int64_t threshold, const std::string& tmpdir) {
  std::vector<std::unique_ptr<VcfLineRecordHelper>> helpers;
  for (int w = 0; w < workers; w++)
    helpers.emplace_back(new VcfLineRecordHelper("Sort", "/out/calls.vcf.gz", tmpdir, threshold));
  for (size_t i = 0; i < lines.size(); i++) {
    const Line& l = lines[i];
    helpers[i % helpers.size()]->addLine(l.contig, l.pos, l.text.c_str(), static_cast<int>(l.text.size()));
  }
  VcfRunTable all;
  // finish() comes before runs is read, so that lines still buffered are in the table. Ranges are
  // appended per path, so a path that is already present keeps its earlier ranges.
  for (auto& h : helpers) {
    h->finish();
    for (auto& [path, ranges] : h->runs) all[path].insert(all[path].end(), ranges.begin(), ranges.end());
  }
  return all;
}

// The keys of a run table are the file paths, so one unlink per key is enough however many ranges
// a file holds.
void remove_runs(const VcfRunTable& runs) {
  for (const auto& kv : runs) unlink(kv.first.c_str());
}

// Text after the #CHROM line. For "##a\n#CHROM\tPOS\nchr1" the match is at 3, the line's newline
// at 14, and the result starts at 15. Without such a line the whole text comes back, and a file
// that holds only a header gives an empty string.
std::string body_of(const std::string& vcf) {
  size_t p = vcf.find("\n#CHROM");
  return p == std::string::npos ? vcf : vcf.substr(vcf.find('\n', p + 1) + 1);
}

VCFHeader header() {
  VCFHeader h;
  MemoryIOHandle in(kHeader, strlen(kHeader));
  h.read(&in);
  return h;
}

TEST(VcfSort, ShuffledRecordsAgainstBcftoolsSortAndTabix) {
  TempDir tmp;
  std::string runsDir = tmp.file("runs");
  // The runs get a folder of their own, so the listing after the merge shows leftovers and nothing
  // else.
  mkdir(runsDir.c_str(), 0755);
  std::vector<Line> lines = make_lines(60000, 1);
  // Each of the four workers gets 15000 lines, far more than the threshold lets it hold at once.
  VcfRunTable runs = buffer_lines(lines, 4, 100000, runsDir);
  size_t nruns = 0;
  for (auto& kv : runs) nruns += kv.second.size();
  EXPECT_EQ(runs.size(), 4u);  // one file per worker
  // More ranges than files means that at least one file holds several runs, so reading runs from
  // the middle of a file is covered too.
  EXPECT_GT(nruns, 4u);
  VCFHeader h = header();
  std::string out = tmp.file("sorted.vcf.gz");
  testutil::Pool pool(4);
  mergeVcfTempFiles("Sort", kContigs, runs, out.c_str(), &h, 8, &pool.pool);
  remove_runs(runs);
  EXPECT_EQ(testutil::run_output("ls -A " + runsDir), "");
  std::string got = body_of(vcftest::gunzip(out));
  EXPECT_EQ(got, expected_body(lines));

  if (testutil::have_tool("bcftools")) {
    // bcftools sort agrees where positions are unique, and as a multiset of
    // lines per position where they tie.
    std::string unsorted = tmp.file("unsorted.vcf");
    std::string text = kHeader;
    for (const Line& l : lines) text += l.text;
    testutil::write_file(unsorted, text);
    std::string theirs = testutil::run_output("bcftools sort " + unsorted + " 2>/dev/null | bcftools view -H");
    std::string ours = testutil::run_output("bcftools view -H " + out);
    // Cuts the text into groups of neighbouring lines that share CHROM and POS; for "chr1\t5\t."
    // the key is "chr1\t5". The order of the groups still counts, while the multiset ignores the
    // order inside a tie. The input must end in a newline, or the search for the next one fails.
    auto groups = [](const std::string& s) {
      std::vector<std::multiset<std::string>> g;
      std::string key;
      size_t p = 0;
      while (p < s.size()) {
        size_t e = s.find('\n', p);
        std::string l = s.substr(p, e - p);
        p = e + 1;
        std::string k = l.substr(0, l.find('\t', l.find('\t') + 1));
        if (g.empty() || k != key) g.emplace_back();
        key = k;
        g.back().insert(l);
      }
      return g;
    };
    EXPECT_EQ(groups(ours), groups(theirs));
  }
  if (testutil::have_tool("tabix")) {
    // tabix indexes a copy under another name, which leaves the index written by the merge in
    // place for the comparison.
    testutil::run("cp " + out + " " + tmp.file("ref.vcf.gz") + " && tabix -p vcf " + tmp.file("ref.vcf.gz"));
    for (const char* r : {"chr1:1000-1500", "chr2:50000-52000", "chrX:150000-150100", "chr1:199990-200000"})
      EXPECT_EQ(testutil::run_output("tabix " + out + " " + r), testutil::run_output("tabix " + tmp.file("ref.vcf.gz") + " " + r))
          << r;
  }
}

TEST(VcfSort, MergeIsDeterministic) {
  TempDir tmp;
  // One worker and one run of more text than a batch holds, and three
  // workers with many runs.
  std::vector<Line> lines = make_lines(60000, 2);
  VcfRunTable runs = buffer_lines(lines, 1, int64_t{1} << 30, tmp.path());
  VcfRunTable many = buffer_lines(lines, 3, 100000, tmp.path());
  // insert keeps the existing entry when a key is already there, so this relies on the two tables
  // having different paths.
  runs.insert(many.begin(), many.end());
  VCFHeader h = header();
  std::string first;
  // Zero threads without a pool comes first and sets the reference bytes for the other thread
  // counts.
  for (int threads : {0, 1, 4, 8}) {
    testutil::Pool pool(2);
    std::string out = tmp.file("t" + std::to_string(threads) + ".vcf.gz");
    mergeVcfTempFiles("Sort", kContigs, runs, out.c_str(), &h, threads, threads ? &pool.pool : nullptr);
    std::string bytes = testutil::read_file(out);
    if (first.empty()) {
      // Both tables were made from the same lines, so each line is expected twice. Checking the
      // content once is enough, since the later outputs must equal the first byte for byte.
      std::vector<Line> twice = lines;
      twice.insert(twice.end(), lines.begin(), lines.end());
      EXPECT_EQ(body_of(vcftest::gunzip(out)), expected_body(twice));
    }
    if (first.empty())
      first = bytes;
    else
      EXPECT_EQ(bytes, first) << threads << " threads";
  }
  remove_runs(runs);
}

TEST(VcfSort, StreamEdges) {
  TempDir tmp;
  // Whole files, each sorted: unknown contigs and "#" lines inside are
  // skipped, a last line without newline stays a record of its own.
  std::string a = tmp.file("a.vcf"), b = tmp.file("b.vcf");
  testutil::write_file(a, std::string(kHeader) + "chr1\t5\t.\tA\tC\t.\t.\t.\n#comment\nchrUn\t6\t.\tA\tC\t.\t.\t.\n"
                                                 "chr1\t100\t.\tACGT\tA\t.\t.\t.\nchr2\t7\t.\tA\tC\t.\t.\t.");
  testutil::write_file(b, "chrUn\t1\t.\tA\tC\t.\t.\t.\nchr1\t0\t.\tA\tC\t.\t.\t.\nchr1\t100\t.\tACGT\tA\t.\t.\tX\n"
                          "chr1\t300\t.\tA\t<DEL>\t.\t.\tEND=900\n");
  std::string out = tmp.file("m.vcf");
  // With a null header the first file has to supply it, and b has none. The two records at
  // chr1:100 differ only in INFO, where "." sorts before "X".
  mergeVcfTempFileList("Sort", kContigs, {a, b}, out.c_str(), nullptr, 0, nullptr);
  EXPECT_EQ(body_of(testutil::read_file(out)),
            "chr1\t0\t.\tA\tC\t.\t.\t.\n"
            "chr1\t5\t.\tA\tC\t.\t.\t.\n"
            "chr1\t100\t.\tACGT\tA\t.\t.\t.\n"
            "chr1\t100\t.\tACGT\tA\t.\t.\tX\n"
            "chr1\t300\t.\tA\t<DEL>\t.\t.\tEND=900\n"
            "chr2\t7\t.\tA\tC\t.\t.\t.\n");
  // The header came from the first file; the index spans REF and END.
  std::unique_ptr<GenomeIndex> idx(GenomeIndex::create(out.c_str(), GenomeIndex::Param()));
  ASSERT_TRUE(idx->load(out.c_str()));
  GenomeIndex::ContigIndex* ci = idx->getContigIndex("chr1");
  ASSERT_NE(ci, nullptr);
  GenomeIndex::ChunkList chunks;
  EXPECT_TRUE(ci->query(102, 103, chunks));  // POS 100 with four bases: [99, 103)
  chunks.clear();
  // END=900 makes the span [299, 900). By its single REF base the record would end at 300 and this
  // query would miss it.
  EXPECT_TRUE(ci->query(850, 860, chunks));  // the deletion up to END
  idx->releaseContigIndex(ci);

  // Empty run tables: nothing at all, or only the header.
  mergeVcfTempFiles("Sort", kContigs, {}, tmp.file("e1.vcf").c_str(), nullptr, 0, nullptr);
  EXPECT_EQ(testutil::read_file(tmp.file("e1.vcf")), "");
  VCFHeader h = header();
  mergeVcfTempFiles("Sort", kContigs, {}, tmp.file("e2.vcf").c_str(), &h, 4, nullptr);
  EXPECT_EQ(body_of(testutil::read_file(tmp.file("e2.vcf"))), "");
  // 21 is the length of the first header line with its newline.
  EXPECT_EQ(testutil::read_file(tmp.file("e2.vcf")).compare(0, 21, "##fileformat=VCFv4.2\n"), 0);
}

TEST(VcfSort, CorruptRunsFailOnTheMergingThread) {
  TempDir tmp;
  // Each bad line follows a valid record, so the file opens normally and the error comes up while
  // the stream is being read. 3000000000 is above the largest 32-bit signed value, 2147483647.
  const struct {
    const char* what;
    std::string line;
  } cases[] = {
      {"no tab after POS", "chr1\t12"},
      {"POS not a number", "chr1\t1x\t.\tA\tC\n"},
      {"POS of 3000000000", "chr1\t3000000000\t.\tA\tC\t.\t.\t.\n"},
      {"no REF", "chr1\t5\t.\n"},
      {"a line of VCF_MAX_LEN bytes", "chr1\t5\t.\tA\tC\t.\t.\t" + std::string(vcfMaxLen(), 'x') + "\n"},
  };
  for (const auto& c : cases) {
    std::string run = tmp.file("run.vcf");
    testutil::write_file(run, "chr1\t1\t.\tA\tC\t.\t.\t.\n" + c.line);
    // With 8 threads the error may arise away from the caller, yet error_of must still catch it on
    // the calling thread.
    for (int threads : {0, 8}) {
      std::string err = vcftest::error_of([&] {
        mergeVcfTempFileList("Sort", kContigs, {run, run, run, run}, tmp.file("o.vcf").c_str(), nullptr, threads,
                             nullptr);
      });
      EXPECT_NE(err.find("Sort: " + run + " is corrupted"), std::string::npos) << c.what << ": " << err;
    }
  }
  // A missing run file.
  std::string err = vcftest::error_of(
      [&] { mergeVcfTempFileList("Sort", kContigs, {tmp.file("gone")}, tmp.file("o.vcf").c_str(), nullptr, 0, nullptr); });
  EXPECT_NE(err.find("Sort: Cannot not open file"), std::string::npos) << err;
  // The corrupted cases above wrote to this path as well, so the check also shows that none of
  // them left an output.
  EXPECT_FALSE(testutil::file_exists(tmp.file("o.vcf")));
}

// Suffixes multiply by powers of 1024. 1G still fits an int, while 2G would be 2147483648, one
// more than fits, and gives the default of 1048576, as do null, zero, negative and unknown-suffix
// values.
TEST(VcfSort, Settings) {
  EXPECT_EQ(parseVcfMaxLen(nullptr), 1048576);
  EXPECT_EQ(parseVcfMaxLen("4096"), 4096);
  EXPECT_EQ(parseVcfMaxLen("2k"), 2048);
  EXPECT_EQ(parseVcfMaxLen("3M"), 3 * 1048576);
  EXPECT_EQ(parseVcfMaxLen("1G"), 1073741824);
  EXPECT_EQ(parseVcfMaxLen("2G"), 1048576);
  EXPECT_EQ(parseVcfMaxLen("5x"), 1048576);
  EXPECT_EQ(parseVcfMaxLen("0"), 1048576);
  EXPECT_EQ(parseVcfMaxLen("-4"), 1048576);
}

}  // namespace
