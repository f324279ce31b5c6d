// Primer trimming with the Smith-Waterman refinement that the algorithm
// layer registers: a soft-clipped primer placed by alignment moves the
// insert boundary to the first base after it, at either end; without the
// refinement such reads stay unmatched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <string>

#include "readdata/filter/TrimPrimer.h"
#include "readdata/filter/rewrite_test_util.h"
#include "readdata/filter_test_util.h"
#include "support/test_util.h"

using filtertest::capture;
using filtertest::make;
using rewritetest::Reference;

TEST(TrimPrimerAlignment, SoftClippedPrimers) {
  ASSERT_NE(primerAligner(), nullptr);
  Reference ref;
  // PCR [100, 300), insert [120, 280); a second amplicon whose left primer
  // has only 3 bases, which is never aligned.
  testutil::write_file(ref.dir.file("amp.txt"), "chr1 100 300 a b c 120 280\nchr1 500 700 a b c 503 680\n");
  const std::string& s = ref.chr1;
  const std::string tail = "GATTACAGAT";  // bases before the primer that the reference lacks
  struct Case {
    const char* what;
    int pos1;
    std::string cigar;
    std::string seq;
    const char* options;
    std::string expect;  // empty: dropped (unmatched)
    uint32_t pos;
  };
  const Case cases[] = {
      {"whole left primer clipped", 121, "20S180M", s.substr(100, 200), "", "20S160M20S", 120},
      {"left primer behind a foreign tail", 121, "30S180M", tail + s.substr(100, 200), "", "30S160M20S", 120},
      {"primer with a mismatch", 121, "20S180M", s.substr(100, 9) + (s[109] == 'A' ? "C" : "A") + s.substr(110, 190), "",
       "20S160M20S", 120},
      {"right primer clipped", 101, "180M20S", s.substr(100, 200), "", "20S160M20S", 120},
      {"no refinement", 121, "20S180M", s.substr(100, 200), ",advanced_match=0", "", 0},
      {"primer of 3 bases", 521, "20S180M", s.substr(500, 200), "", "", 0},
  };
  for (const Case& c : cases) {
    std::string text = "TrimPrimerReadTransform,calc_stat=0,clip=soft,amplicon_table=" + ref.dir.file("amp.txt") + c.options;
    auto f = make(text.c_str());
    ASSERT_NE(f, nullptr) << c.what;
    ASSERT_TRUE(f->setup(&ref.header, ref.fasta.get(), nullptr));
    std::unique_ptr<ReadTransform> copy(f->clone(ref.fasta.get()));
    auto r = ref.read(readtest::sam_line("s", 0, c.pos1, c.cigar, c.seq));
    std::unique_ptr<Read> out(copy->apply(r.get()));
    if (c.expect.empty()) {
      EXPECT_EQ(out, nullptr) << c.what;
      out.release();
      continue;
    }
    ASSERT_NE(out, nullptr) << c.what;
    EXPECT_EQ(out->getCigarString(), c.expect) << c.what;
    EXPECT_EQ(out->pos, c.pos) << c.what;
  }
}

// dbg_amplicon_sw, read once at start-up, prints every primer alignment:
// checked in a child run of this program with the variable set.
TEST(TrimPrimerAlignment, DebugLines) {
  Reference ref;
  testutil::write_file(ref.dir.file("amp.txt"), "chr1 100 300 a b c 120 280\n");
  const std::string& s = ref.chr1;
  const std::string tail = "GATTACAGAT";
  if (!getenv("dbg_amplicon_sw")) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    int st = 0;
    std::string err = testutil::run_output("dbg_amplicon_sw=1 '" + std::string(self) +
                                               "' --gtest_filter=TrimPrimerAlignment.DebugLines 2>&1 >/dev/null",
                                           &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err, "L 20\ts new cigar 20M wr1 10 match len 20\n" + tail + s.substr(100, 20) + "\n" +
                       std::string(10, ' ') + s.substr(100, 20) + "\n");
    return;
  }
  auto f = make(("TrimPrimerReadTransform,calc_stat=0,amplicon_table=" + ref.dir.file("amp.txt")).c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->setup(&ref.header, ref.fasta.get(), nullptr));
  auto r = ref.read(readtest::sam_line("s", 0, 121, "30S180M", tail + s.substr(100, 200)));
  delete f->apply(r.get());
}
