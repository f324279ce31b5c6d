// Out-of-core sorter: contig groups, temporary files per group, the sorted
// output with and without a pool against bcftools sort and tabix, and
// errors of group tasks.
#include "readdata/vcf/vcfsorter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/outputfile.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecordstream.h"
#include "readdata/vcf/vcfwriter_test_util.h"
#include "support/test_pool.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Drives the out-of-core sorter from small generated inputs to its final file. names and
// contig_list build the contigs and shuffled_vcf the input text; the tests then use VcfSorter
// directly, to look at its groups, or go through sortAndMergeVcf. Input lines are spread over
// temporary files by contig group, and closing the sorter sorts and joins these into the output.
// After success and failure alike the tests check that the work folder is empty.
std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("c" + std::to_string(i));
  return v;
}

// The names are handed over as plain char pointers, so the callers keep the string vector alive
// for as long as the contig list.
std::vector<Contig> contig_list(const std::vector<std::string>& n) {
  std::vector<Contig> v;
  for (const std::string& s : n) v.push_back({s.c_str(), 0, 10000000});
  return v;
}

TEST(VcfSorter, ContigGroups) {
  std::vector<std::string> n300 = names(300), n5 = names(5);
  std::vector<Contig> c300 = contig_list(n300), c5 = contig_list(n5);
  VcfSorter big("Sort", &c300, "out.vcf", 1000000, 256);
  // 300 contigs are 44 too many for 256 groups, so the first 44 groups take two neighbours each.
  // That covers contigs 0 to 87.
  for (int k = 0; k < 44; k++) {
    EXPECT_EQ(big.groupOf[static_cast<size_t>(2 * k)], k);
    EXPECT_EQ(big.groupOf[static_cast<size_t>(2 * k + 1)], k);
  }
  // The other 212 contigs get a group each: contig 88 goes to group 44 and contig 299 to group
  // 255. Groups stay in contig order, so their outputs can be joined one after another.
  for (int c = 88; c < 300; c++) EXPECT_EQ(big.groupOf[static_cast<size_t>(c)], c - 44);
  EXPECT_EQ(big.groups.size(), 256u);
  big.groups.clear();  // nothing to merge
  VcfSorter small("Sort", &c5, "out.vcf", 1000000, 256);
  for (int c = 0; c < 5; c++) EXPECT_EQ(small.groupOf[static_cast<size_t>(c)], c);
  // The group table has its full size even when only five groups can receive lines.
  EXPECT_EQ(small.groups.size(), 256u);
  small.groups.clear();
}

// Returns the header plus the records in random order, and puts the sorted records into
// sorted_body, which must not be null.
std::string shuffled_vcf(const std::vector<Contig>& contigs, int n, unsigned seed, std::string* sorted_body) {
  std::mt19937 rng(seed);
  struct L {
    int c, pos;
    std::string t;
  };
  std::vector<L> lines;
  for (int i = 0; i < n; i++) {
    int c = static_cast<int>(rng() % contigs.size());
    int pos = 1 + static_cast<int>(rng() % 100000);
    // The contig comes from a random earlier record and the position from the latest one, so the
    // two records tie only when they are on the same contig.
    if (rng() % 8 == 0 && !lines.empty()) {
      c = lines[rng() % lines.size()].c;
      pos = lines.back().pos;
    }
    std::string info = rng() % 15 == 0 ? "END=" + std::to_string(pos + 3000) : "DP=" + std::to_string(rng() % 50);
    lines.push_back({c, pos,
                     std::string(contigs[static_cast<size_t>(c)].name) + "\t" + std::to_string(pos) + "\t.\t" +
                         std::string(1 + rng() % 3, 'A') + "\tC\t" + std::to_string(rng() % 90) + "\t.\t" + info + "\n"});
  }
  std::string header = "##fileformat=VCFv4.2\n##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
                       "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n";
  for (const Contig& c : contigs) header += "##contig=<ID=" + std::string(c.name) + ",length=10000000>\n";
  header += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::string text = header;
  // The text is put together before the sort below, which reorders lines in place.
  for (const L& l : lines) text += l.t;
  // Contig index, then position, then the bytes of the line, so that tied records have one fixed
  // order.
  std::sort(lines.begin(), lines.end(), [](const L& a, const L& b) {
    return a.c != b.c ? a.c < b.c : a.pos != b.pos ? a.pos < b.pos : a.t < b.t;
  });
  sorted_body->clear();
  for (const L& l : lines) *sorted_body += l.t;
  return text;
}

// Drops everything up to the end of the #CHROM line; text without such a line is returned
// unchanged.
std::string body_of(const std::string& vcf) {
  size_t p = vcf.find("\n#CHROM");
  return p == std::string::npos ? vcf : vcf.substr(vcf.find('\n', p + 1) + 1);
}

TEST(VcfSorter, SortsWithAndWithoutPool) {
  TempDir tmp;
  std::string work = tmp.file("work");
  mkdir(work.c_str(), 0755);
  std::vector<std::string> n = names(7);
  std::vector<Contig> contigs = contig_list(n);
  std::string sortedBody;
  std::string text = shuffled_vcf(contigs, 30000, 3, &sortedBody);
  // Two inputs, the second ending without a newline.
  size_t cut = text.find('\n', text.size() / 2) + 1;
  testutil::write_file(tmp.file("in1.vcf"), text.substr(0, cut));
  // The added c0 record brings the total to 30001. The length leaves out the final newline, so the
  // last record ends with the file.
  testutil::write_file(tmp.file("in2.vcf"), "c0\t77\t.\tA\tC\t.\t.\t.\n" + text.substr(cut, text.size() - cut - 1));
  std::string out1 = tmp.file("nopool.vcf.gz"), out2 = tmp.file("pool.vcf.gz");
  sortAndMergeVcf("Sort", contigs, {tmp.file("in1.vcf"), tmp.file("in2.vcf")}, out1.c_str(), work, nullptr, nullptr);
  EXPECT_EQ(testutil::run_output("ls -A " + work), "");
  {
    // The pool lives only for this one call and is gone before the folder is listed and the
    // outputs are compared.
    testutil::Pool pool(4);
    sortAndMergeVcf("Sort", contigs, {tmp.file("in1.vcf"), tmp.file("in2.vcf")}, out2.c_str(), work, nullptr, &pool.pool);
  }
  EXPECT_EQ(testutil::run_output("ls -A " + work), "");
  // Compares the compressed bytes, so the pool may change neither the records nor the way they are
  // packed into blocks.
  EXPECT_EQ(testutil::read_file(out1), testutil::read_file(out2));
  std::string got = vcftest::gunzip(out1);
  // The header is the first input's.
  EXPECT_NE(got.find("##contig=<ID=c6,length=10000000>\n"), std::string::npos);
  // Every record once, sorted; the last line without newline is its own.
  std::string body = body_of(got);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 30001);
  std::vector<std::string> ls;
  size_t p = 0;
  while (p < body.size()) {
    size_t e = body.find('\n', p);
    ls.push_back(body.substr(p, e - p));
    p = e + 1;
  }
  // Sorts a copy by numbers parsed from the text: for "c3\t77" stoi stops at the tab and gives 3,
  // and stol gives 77. If the copy equals the original, the output was already in order; the count
  // above covers lost or doubled records.
  std::vector<std::string> sortedLs = ls;
  std::stable_sort(sortedLs.begin(), sortedLs.end(), [](const std::string& a, const std::string& b) {
    int ca = std::stoi(a.substr(1)), cb = std::stoi(b.substr(1));
    long pa = std::stol(a.substr(a.find('\t') + 1)), pb = std::stol(b.substr(b.find('\t') + 1));
    return ca != cb ? ca < cb : pa != pb ? pa < pb : a < b;
  });
  EXPECT_EQ(ls, sortedLs);
  if (testutil::have_tool("tabix")) {
    testutil::run("cp " + out1 + " " + tmp.file("ref.vcf.gz") + " && tabix -p vcf " + tmp.file("ref.vcf.gz"));
    for (const char* r : {"c0:1-5000", "c3:40000-45000", "c6:99000-100000"})
      EXPECT_EQ(testutil::run_output("tabix " + out1 + " " + r), testutil::run_output("tabix " + tmp.file("ref.vcf.gz") + " " + r))
          << r;
  }
}

TEST(VcfSorter, TemporaryFilesAndEdges) {
  TempDir tmp;
  std::vector<std::string> n = names(3);
  std::vector<Contig> contigs = contig_list(n);
  {
    // At most 10 lines per temporary file, and 2 groups for 3 contigs, so c0 and c1 share group 0
    // and c2 has group 1 to itself.
    VcfSorter s("Sort", &contigs, tmp.file("out.vcf"), 10, 2);
    // Set before addFile, which opens the first temporary file.
    s.tmpDir = tmp.path();
    std::string in;
    // Eleven records with positions from 100 down to 90, one more than a file takes.
    for (int i = 0; i < 11; i++) in += "c0\t" + std::to_string(100 - i) + "\t.\tA\tC\t.\t.\t.\n";
    in += "other\t5\t.\tA\tC\t.\t.\t.\n#x\nnotab\n";
    testutil::write_file(tmp.file("in.vcf"), in);
    s.addFile(tmp.file("in.vcf").c_str());
    // Only the eleven c0 lines count. The unknown contig, the # line and the line without a tab
    // are dropped without an error.
    ASSERT_EQ(s.groups[0].size(), 2u);
    EXPECT_EQ(s.groups[0][0].lines, 10);  // the 10th line still went here
    EXPECT_EQ(s.groups[0][1].lines, 1);   // the 11th opened ordinal 1
    EXPECT_NE(s.groups[0][1].path.find("out.vcf_tmp_0_1_"), std::string::npos) << s.groups[0][1].path;
    // No line names c2, so its group never opened a file.
    EXPECT_TRUE(s.groups[1].empty());
    VCFHeader h;
    h.setContigs(contigs, nullptr);
    s.setHeader(h);
    // The header has to be set by now, because close() writes the whole output.
    s.close();
    std::string body = body_of(testutil::read_file(tmp.file("out.vcf")));
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 11);
    // The smallest position, 90, was the last line read and sat alone in the second file, so
    // finding it first shows that both files were merged.
    EXPECT_EQ(body.compare(0, 5, "c0\t90"), 0);
  }
  EXPECT_EQ(testutil::run_output("ls -A " + tmp.path() + " | grep -v -e '^in.vcf$' -e '^out.vcf' | wc -l"), "0\n");

  // No input and no header: an empty output.
  sortAndMergeVcf("Sort", contigs, {}, tmp.file("empty.vcf").c_str(), tmp.path(), nullptr, nullptr);
  EXPECT_EQ(testutil::read_file(tmp.file("empty.vcf")), "");
}

TEST(VcfSorter, FailingGroupTask) {
  TempDir tmp;
  std::string work = tmp.file("work");
  mkdir(work.c_str(), 0755);
  std::vector<std::string> n = names(4);
  std::vector<Contig> contigs = contig_list(n);
  // The c2 line is longer than a record may be, so sorting its group fails, while the other groups
  // hold only valid lines.
  std::string in = "c1\t5\t.\tA\tC\t.\t.\t.\nc2\t5\t.\tA\tC\t.\t.\t" + std::string(vcfMaxLen(), 'x') + "\n";
  for (int i = 0; i < 100; i++) in += "c" + std::to_string(i % 4) + "\t" + std::to_string(i + 1) + "\t.\tA\tC\t.\t.\t.\n";
  testutil::write_file(tmp.file("in.vcf"), in);
  for (bool withPool : {false, true}) {
    // Built in both rounds but handed over only in the second; the first round sorts on the
    // calling thread.
    testutil::Pool pool(3);
    std::string err = vcftest::error_of([&] {
      sortAndMergeVcf("Sort", contigs, {tmp.file("in.vcf")}, tmp.file("o.vcf").c_str(), work, nullptr,
                      withPool ? &pool.pool : nullptr);
    });
    EXPECT_NE(err.find("is corrupted"), std::string::npos) << err;
    // A failed sort has to remove the temporary files of all groups, including those that had no
    // error.
    EXPECT_EQ(testutil::run_output("ls -A " + work), "") << withPool;
    EXPECT_FALSE(testutil::file_exists(tmp.file("o.vcf")));
  }
}


// The output fails on the first group while the pool still sorts the later
// ones: the merge waits for them before it cleans up, so none of them makes
// a file in the work folder (or touches the sorter) after the error left.
TEST(VcfSorter, FailingOutputWaitsForTheGroupTasks) {
  TempDir tmp;
  std::string work = tmp.file("work");
  mkdir(work.c_str(), 0755);
  const int kContigs = 24;
  std::vector<std::string> n = names(kContigs);
  std::vector<Contig> contigs = contig_list(n);
  // The first group is larger than the output's buffer, so its copy meets
  // the full device at once.
  std::string in;
  // Positions run downwards, so each group really needs sorting. The first contig's 40000 lines
  // come to roughly 800 KB, the others have a tenth as many lines.
  for (int c = 0; c < kContigs; c++)
    for (int i = c == 0 ? 40000 : 4000; i > 0; i--) in += n[c] + "\t" + std::to_string(i) + "\t.\tA\tC\t.\t.\t.\n";
  testutil::write_file(tmp.file("in.vcf"), in);
  const std::string out = tmp.file("full.vcf");
  // Writes to /dev/full fail for lack of space. The link gives the device a name in the test's own
  // folder.
  ASSERT_EQ(symlink("/dev/full", out.c_str()), 0);
  {
    // A single worker leaves most of the 24 group tasks waiting when the output fails.
    testutil::Pool pool(1);
    std::string err = vcftest::error_of(
        [&] { sortAndMergeVcf("Sort", contigs, {tmp.file("in.vcf")}, out.c_str(), work, nullptr, &pool.pool); });
    EXPECT_NE(err.find("Failed to write"), std::string::npos) << err;
  }
  // Looked at after the pool is gone, so a file made by a late task would show up here.
  EXPECT_EQ(testutil::run_output("ls -A " + work), "");
  EXPECT_EQ(testutil::run_output("ls -A " + tmp.path()), "full.vcf\nin.vcf\nwork\n");
}


// While a run defers its outputs, the sorter's group files (read back by the
// sorter itself) are still put in place; only the final output waits for
// the commit.
TEST(VcfSorter, SortsWhileOutputsAreDeferred) {
  TempDir tmp;
  std::vector<std::string> n = names(2);
  std::vector<Contig> contigs = contig_list(n);
  testutil::write_file(tmp.file("in.vcf"), "c1\t5\t.\tA\tC\t.\t.\t.\nc0\t9\t.\tA\tC\t.\t.\t.\nc0\t3\t.\tA\tC\t.\t.\t.\n");
  const std::string out = tmp.file("out.vcf.gz");
  OutputFile::deferUntilRunEnd(true);
  // The switch is static and would carry over into later tests. The destructor resets it even when
  // an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { OutputFile::deferUntilRunEnd(false); }
  } restore;
  VCFHeader h;
  h.setContigs(contigs, nullptr);
  sortAndMergeVcf("Sort", contigs, {tmp.file("in.vcf")}, out.c_str(), tmp.path(), &h, nullptr);
  // The sort has finished, but its output may not be visible under its own name before the commit.
  EXPECT_FALSE(testutil::file_exists(out));
  OutputFile::commitAll();
  ASSERT_TRUE(testutil::file_exists(out));
  EXPECT_EQ(testutil::run_output("bcftools view -H '" + out + "' | cut -f 1,2"), "c0\t3\nc0\t9\nc1\t5\n");
  // Position 9 lies in the region and 3 does not. The query needs the index, so that was committed
  // as well.
  EXPECT_EQ(testutil::run_output("tabix '" + out + "' c0:4-20 | cut -f 2"), "9\n");
}

}  // namespace
