// Opening outputs for writing: a new file is made, a file with data is
// emptied, an empty one is used as it is, and what is not a regular file is
// opened as O_TRUNC would have opened it.

#include "base/exitcleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/test_util.h"

namespace {

off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void put(int fd, const char* text) {
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  close(fd);
}

}  // namespace

TEST(ExitCleanup, OpenForWritingEmptiesOnlyWhatHoldsData) {
  testutil::TempDir dir;
  const std::string fresh = dir.file("new.txt");
  put(ExitCleanup::openForWriting(fresh.c_str()), "abc");
  EXPECT_EQ(testutil::read_file(fresh), "abc");

  // Shorter data over longer data leaves nothing of the old bytes.
  testutil::write_file(fresh, std::string(100000, 'x'));
  put(ExitCleanup::openForWriting(fresh.c_str()), "de");
  EXPECT_EQ(testutil::read_file(fresh), "de");

  const std::string empty = dir.file("empty.txt");
  testutil::write_file(empty, "");
  int fd = ExitCleanup::openForWriting(empty.c_str());
  EXPECT_EQ(size_of(empty), 0);
  put(fd, "f");
  EXPECT_EQ(testutil::read_file(empty), "f");

  // Not regular files: a device opens, a folder does not.
  fd = ExitCleanup::openForWriting("/dev/null");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  errno = 0;
  EXPECT_LT(ExitCleanup::openForWriting(dir.path().c_str()), 0);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(ExitCleanup::fopenForWriting(dir.file("no/such/dir").c_str()), nullptr);
}
