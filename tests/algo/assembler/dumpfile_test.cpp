/*
 * Checks that dump names are reduced to one path component, and that opening one creates a file in
 * the working directory or returns null when a link or directory has that name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "algo/assembler/DumpFile.h"
#include "support/test_util.h"
#include "support/workdir_fixture.h"

namespace {

// Replacement is per byte, so the two-byte \xc3\xa9 gives two underscores; a dot is replaced only
// in first place.
TEST(DumpFile, SafeNames) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"chr1:100-200_K25.dot", "chr1:100-200_K25.dot"},
      {"../../etc/passwd", "_._.._etc_passwd"},
      {".hidden", "_hidden"},
      {"a b\tc\nd;$(x)", "a_b_c_d___x_"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"\xc3\xa9", "__"},
      {"", "_"},
  };
  for (const Case& c : cases) EXPECT_EQ(dumpFileName(c.in), c.want) << c.in;
}

class DumpFileDir : public testutil::InTempWorkDir {};

TEST_F(DumpFileDir, WritesInTheWorkingDirectory) {
  FILE* f = openDumpFile("split_chr1:1-10/x.dot");
  ASSERT_NE(f, nullptr);
  fputs("digraph {}\n", f);
  // Closing flushes the buffered text, which the read below depends on.
  fclose(f);
  EXPECT_EQ(testutil::read_file(dir.file("split_chr1:1-10_x.dot")), "digraph {}\n");
}

TEST_F(DumpFileDir, NeverFollowsALinkAndSkipsWhatCannotOpen) {
  testutil::write_file(dir.file("target"), "keep");
  ASSERT_EQ(symlink("target", "g.dot"), 0);
  EXPECT_EQ(openDumpFile("g.dot"), nullptr);
  // Unchanged content shows the target was not truncated before the open was refused.
  EXPECT_EQ(testutil::read_file(dir.file("target")), "keep");
  ASSERT_EQ(mkdir("adir", 0755), 0);
  EXPECT_EQ(openDumpFile("adir"), nullptr);
}

}  // namespace
