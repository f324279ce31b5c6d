/*
 * Exercises the IOHandle family on files, a pipe, a FIFO, ar archives and memory, comparing what a
 * handle returns with bytes the test already holds. Constructors report failure through error(),
 * refused calls return -1 or a null pointer, and the tests check the recorded errno value beside
 * the result. On a POSIXIOHandle a recorded error also turns a later close() into -1, so the order
 * of calls inside a test matters. Steps build on the position and buffer left by the step before,
 * and inserting a read or seek shifts every expectation after it.
 */
#include "readdata/filehandle.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Reads until a call returns 0 or less, then checks that it was 0, so an error in mid-stream fails
// the test instead of passing for a short file. Callers vary step to make the reads fall at
// different places relative to the handle's own buffer.
std::string read_all(IOHandle* h, size_t step = 4096) {
  std::string out;
  std::vector<char> buf(step);
  ssize_t n;
  while ((n = h->read(buf.data(), step)) > 0) out.append(buf.data(), static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  return out;
}

// Makes a single read call and trims the result to the count returned, so fewer than n bytes come
// back near the end. A failed read is reported and gives an empty string.
std::string read_n(IOHandle* h, size_t n) {
  std::string out(n, '\0');
  ssize_t got = h->read(out.data(), n);
  EXPECT_GE(got, 0);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

TEST(POSIXIOHandle, WriteThenReadBack) {
  TempDir dir;
  std::string path = dir.file("f");
  std::string text = testutil::random_bytes(50000, 1);
  {
    POSIXIOHandle out(path.c_str(), "w");
    ASSERT_EQ(out.error(), 0);
    // 50000 bytes in steps of 7000 make seven full writes and a last one of 1000, which the min()
    // cuts to size.
    for (size_t i = 0; i < text.size(); i += 7000) {
      size_t k = std::min<size_t>(7000, text.size() - i);
      ASSERT_EQ(out.write(text.data() + i, k), static_cast<ssize_t>(k));
    }
    // Asking for the position works on a writer and counts the bytes written so far; a seek to
    // another place is refused with EBADF.
    EXPECT_EQ(out.seek(0, SEEK_CUR), static_cast<off_t>(text.size()));
    EXPECT_EQ(out.seek(0, SEEK_SET), -1);
    EXPECT_EQ(out.error(), EBADF);
    char c;
    EXPECT_EQ(out.read(&c, 1), -1);
    EXPECT_EQ(out.clone(), nullptr);
    EXPECT_EQ(out.close(), -1);  // the errors above stay recorded
  }
  // The refused calls cost no data: the file is complete although close() returned -1. The block
  // above had to end first, so that the writer is gone before the file is read.
  EXPECT_EQ(testutil::read_file(path), text);

  POSIXIOHandle in(path.c_str(), "r");
  ASSERT_EQ(in.error(), 0);
  EXPECT_EQ(in.size(), static_cast<off_t>(text.size()));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(in.mtime(), st.st_mtime);
  EXPECT_EQ(read_all(&in, 3333), text);
  // Writing to a reader records EBADF, and that is why the close() below returns -1 although all
  // the reads succeeded.
  EXPECT_EQ(in.write("x", 1), -1);
  EXPECT_EQ(in.error(), EBADF);
  EXPECT_EQ(in.flush(), -1);
  EXPECT_EQ(in.close(), -1);
  char c;
  EXPECT_EQ(in.read(&c, 1), -1);
  EXPECT_EQ(in.mtime(), -1);
}

TEST(POSIXIOHandle, SeekTargetsAndBufferWindow) {
  TempDir dir;
  std::string path = dir.file("f");
  std::string text = testutil::random_bytes(40000, 2);
  testutil::write_file(path, text);
  POSIXIOHandle in(path.c_str(), "r");
  const off_t size = static_cast<off_t>(text.size());

  // The end itself is a valid target, where a read gives nothing; one byte further is EINVAL.
  EXPECT_EQ(in.seek(size, SEEK_SET), size);
  EXPECT_EQ(read_n(&in, 10), "");
  EXPECT_EQ(in.seek(size + 1, SEEK_SET), -1);
  EXPECT_EQ(in.error(), EINVAL);
  EXPECT_EQ(in.seek(-1, SEEK_SET), -1);
  EXPECT_EQ(in.seek(-5, SEEK_END), size - 5);
  // Position 39995 of 40000 leaves 5 bytes, so a request for 10 comes back short.
  EXPECT_EQ(read_n(&in, 10), text.substr(text.size() - 5));
  EXPECT_EQ(in.seek(100, SEEK_SET), 100);
  EXPECT_EQ(in.seek(50, SEEK_CUR), 150);
  // This read fills the buffer from 150. The window ends at 16534, so it spans 16384 bytes, and
  // the offsets below depend on that size.
  EXPECT_EQ(read_n(&in, 4), text.substr(150, 4));
  EXPECT_EQ(in.seek(0, 99), -1);

  // The buffer now holds [150, 16534). Move the descriptor behind the
  // handle's back: seeks inside the window must not touch it.
  int fd = in.descriptor();
  // 30000 lies outside the window, so bytes fetched through the descriptor would differ from the
  // buffered ones expected next.
  ASSERT_EQ(lseek(fd, 30000, SEEK_SET), 30000);
  EXPECT_EQ(in.seek(200, SEEK_SET), 200);
  EXPECT_EQ(read_n(&in, 8), text.substr(200, 8));
  // The last byte of the window, 16534 - 1, must still come from the buffer.
  EXPECT_EQ(in.seek(16533, SEEK_SET), 16533);
  EXPECT_EQ(read_n(&in, 1), text.substr(16533, 1));
  // Seeking to the window's end drops the buffer without lseek, so the next
  // read comes from wherever the descriptor is.
  EXPECT_EQ(in.seek(16534, SEEK_SET), 16534);
  // The handle reports 16534 but delivers the bytes at 30000, which shows that no lseek took
  // place. Only a test that moves the descriptor itself sees this mismatch.
  EXPECT_EQ(read_n(&in, 6), text.substr(30000, 6));
  // Outside the window the descriptor really moves.
  EXPECT_EQ(in.seek(5, SEEK_SET), 5);
  EXPECT_EQ(read_n(&in, 6), text.substr(5, 6));
}

TEST(POSIXIOHandle, PipeReadsSequentiallyAndCannotSeek) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text = "first line\nsecond line\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Without this close the pipe would never report its end, and the last getline below would
  // block.
  close(fds[1]);
  POSIXIOHandle in(fds[0], 0);
  EXPECT_EQ(in.size(), -1);
  EXPECT_EQ(read_n(&in, 6), "first ");
  // The position is counted from the bytes handed out, so it is known even where the descriptor
  // cannot seek.
  EXPECT_EQ(in.seek(0, SEEK_CUR), 6);
  EXPECT_EQ(in.seek(0, SEEK_SET), -1);
  EXPECT_EQ(in.error(), EBADF);
  EXPECT_EQ(in.seek(0, SEEK_END), -1);
  char* line = nullptr;
  size_t cap = 0;
  // Continues after "first ", so only the 5 bytes of "line\n" are left of the first line. The
  // count includes the delimiter, and the end of input gives 0, not the -1 of the C library's
  // getline.
  EXPECT_EQ(in.getline(&line, &cap, '\n'), 5);
  EXPECT_STREQ(line, "line\n");
  EXPECT_EQ(in.getline(&line, &cap, '\n'), 12);
  EXPECT_EQ(in.getline(&line, &cap, '\n'), 0);
  // The line buffer is reused across the calls and belongs to the caller, who frees it once.
  free(line);
}

// An adopted descriptor (standard input or output redirected to a file) is
// used from where its owner left it: `(echo HEADER; prog -) > f` keeps the
// header, and a reader after a consumed first line reads on from there.
TEST(POSIXIOHandle, AdoptedDescriptorIsNeverRewound) {
  TempDir dir;
  const std::string path = dir.file("f");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "HEADER\n", 7), 7);
  {
    POSIXIOHandle out(fd, 1);
    // The starting position is taken from the descriptor's offset, here the 7 bytes of "HEADER\n".
    EXPECT_EQ(out.seek(0, SEEK_CUR), 7);
    EXPECT_EQ(out.write("data", 4), 4);
  }
  // No flush or close was called, so the 4 bytes can only have got here through the handle's
  // destructor.
  EXPECT_EQ(testutil::read_file(path), "HEADER\ndata");

  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char first[7];
  ASSERT_EQ(read(fd, first, 7), 7);
  POSIXIOHandle in(fd, 0);
  EXPECT_EQ(in.seek(0, SEEK_CUR), 7);
  EXPECT_EQ(read_all(&in), "data");
  // A file the handle opens itself still starts at its beginning.
  POSIXIOHandle own(path.c_str(), "r");
  EXPECT_EQ(read_all(&own), "HEADER\ndata");
}

TEST(POSIXIOHandle, ClonesReadIndependently) {
  TempDir dir;
  std::string path = dir.file("f");
  std::string text = testutil::random_bytes(40000, 3);
  testutil::write_file(path, text);
  POSIXIOHandle in(path.c_str(), "r");
  EXPECT_EQ(read_n(&in, 20000), text.substr(0, 20000));
  std::unique_ptr<IOHandle> a(in.clone());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_shared());
  EXPECT_EQ(a->size(), in.size());
  // The clone starts at offset 0, not at the 20000 its source has reached.
  EXPECT_EQ(read_n(a.get(), 100), text.substr(0, 100));
  std::unique_ptr<IOHandle> b(a->clone());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->seek(39990, SEEK_SET), 39990);
  // Only 10 bytes follow 39990. The next read from a continues at 100, unmoved by b's seek,
  // because clones do not share a position.
  EXPECT_EQ(read_n(b.get(), 100), text.substr(39990));
  EXPECT_EQ(read_n(a.get(), 100), text.substr(100, 100));
  // Closing clones leaves the descriptor to its owner.
  EXPECT_EQ(b->close(), 0);
  b.reset();
  a.reset();
  // The owner carries on at 20000 after both clones have read, and been destroyed, on the same
  // descriptor.
  EXPECT_EQ(read_all(&in), text.substr(20000));
  EXPECT_EQ(in.close(), 0);
}

// The kernel copy between two files: the source's buffered bytes go first,
// the writer's pending bytes stay in front, both positions move on, reads
// and writes after it continue at the right places, a clone source (read at
// explicit offsets) works as well, and a copy past the source's end stops
// there.
TEST(POSIXIOHandle, KernelCopyKeepsBothPositions) {
  TempDir dir;
  const std::string text = testutil::random_bytes(100000, 5);
  const std::string src = dir.file("src");
  testutil::write_file(src, text);
  struct Case {
    size_t skip;     // bytes read from the source first (some stay buffered)
    size_t copy;     // bytes asked for
    bool clone;      // copy from a clone of the source
    size_t expect;   // bytes copied
  };
  // The skips put the source in different states: nothing read yet, a copy larger than the buffer,
  // a skip of exactly 16384 bytes, and a copy of 100 bytes soon after a small read. The last case
  // asks for 20000 bytes with 10000 left.
  const Case cases[] = {
      {0, 100000, false, 100000}, {10, 50000, false, 50000}, {16384, 1, false, 1},
      {5000, 100, false, 100},    {7, 60000, true, 60000},   {90000, 20000, false, 10000},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    const std::string out = dir.file("out" + std::to_string(k++));
    POSIXIOHandle in(src.c_str(), "r");
    std::unique_ptr<IOHandle> owned;
    POSIXIOHandle* from = &in;
    if (c.clone) {
      owned.reset(in.clone());
      // clone() returns the base type, but kernel_copy_from needs a POSIXIOHandle; owned keeps the
      // clone alive while from points at it.
      from = dynamic_cast<POSIXIOHandle*>(owned.get());
      ASSERT_NE(from, nullptr);
    }
    EXPECT_EQ(read_n(from, c.skip), text.substr(0, c.skip));
    POSIXIOHandle w(out.c_str(), "w");
    ASSERT_EQ(w.write("head", 4), 4);
    // "head" may still be pending in the writer here and has to reach the file before the copied
    // bytes. For skip 10 and copy 50000 the writer then stands at 50004 and the source at 50010.
    EXPECT_EQ(w.kernel_copy_from(from, static_cast<int64_t>(c.copy)), static_cast<int64_t>(c.expect));
    EXPECT_EQ(w.seek(0, SEEK_CUR), static_cast<off_t>(4 + c.expect));
    EXPECT_EQ(from->seek(0, SEEK_CUR), static_cast<off_t>(c.skip + c.expect));
    // Where the copy reached the end of the source, substr starts exactly at the text's size,
    // which is allowed and gives an empty string.
    EXPECT_EQ(read_n(from, 3), text.substr(c.skip + c.expect, 3));
    ASSERT_EQ(w.write("tail", 4), 4);
    EXPECT_EQ(w.close(), 0);
    EXPECT_EQ(testutil::read_file(out), "head" + text.substr(c.skip, c.expect) + "tail");
  }
}

TEST(POSIXIOHandle, OpenAndWriteFailures) {
  TempDir dir;
  POSIXIOHandle missing(dir.file("none").c_str(), "r");
  EXPECT_EQ(missing.error(), ENOENT);
  char c;
  EXPECT_EQ(missing.read(&c, 1), -1);

  // A full device: the failure shows at flush and close.
  POSIXIOHandle full("/dev/full", "w");
  ASSERT_EQ(full.error(), 0);
  std::string block(20000, 'z');
  // A small write succeeds because it only fills the buffer; the device's ENOSPC appears once
  // flush passes the bytes on.
  EXPECT_EQ(full.write(block.data(), 100), 100);
  EXPECT_EQ(full.flush(), -1);
  EXPECT_EQ(full.error(), ENOSPC);
  EXPECT_EQ(full.close(), -1);

  // A query open of a FIFO returns at once.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // Nobody has the FIFO open for writing, so an ordinary blocking open for reading would wait here
  // forever.
  POSIXIOHandle fifo(dir.file("fifo").c_str(), "q");
  EXPECT_EQ(fifo.error(), 0);
  EXPECT_EQ(fifo.size(), -1);
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::have_tool("ar")) PELMORIX_TOOL_MISSING() << "ar not installed";
    // "ab" stands before "abc" so that a lookup matching only a prefix would stop too early.
    // Several sizes are odd (5, 5 and 40001), which makes ar add a pad byte, and names over 15
    // characters go to the long-name table.
    members = {
        {"ab", "short"},
        {"abc", "the member after its prefix\n"},
        {"odd.txt", "12345"},
        {"a_long_member_name_of_23.txt", "long name body\n"},
        {"big.bin", testutil::random_bytes(40001, 4)},
        {"another_long_member_name.json", "{}"},
    };
    std::string list;
    for (auto& m : members) {
      testutil::write_file(dir.file(m.first), m.second);
      list += " '" + m.first + "'";
    }
    // The U modifier makes ar store real timestamps; in deterministic mode the time set by touch
    // would be stored as 0 and the mtime check would fail.
    ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && touch -d @1600000000 odd.txt && ar rcU models.a" + list), 0);
    archive = dir.file("models.a");
  }
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> members;
  std::string archive;
};

TEST_F(ArchiveTest, MembersMatchArPrint) {
  // The archive really uses the GNU long-name table.
  ASSERT_EQ(testutil::read_file(archive).compare(0, 10, "!<arch>\n//"), 0);
  for (auto& m : members) {
    SCOPED_TRACE(m.first);
    int status = -1;
    // What ar itself prints serves as an independent reference, and is first checked against the
    // bytes that went in.
    std::string expected = testutil::run_output("ar p '" + archive + "' '" + m.first + "'", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected, m.second);
    ArchiveIOHandle h((archive + "/" + m.first).c_str(), "r");
    ASSERT_EQ(h.error(), 0);
    EXPECT_EQ(h.size(), static_cast<off_t>(m.second.size()));
    EXPECT_EQ(read_all(&h, 1000), expected);
    EXPECT_EQ(h.close(), 0);
  }
  ArchiveIOHandle odd((archive + "/odd.txt").c_str(), "r");
  EXPECT_EQ(odd.mtime(), 1600000000);
  char buf[100];
  EXPECT_EQ(odd.read(buf, sizeof buf), 5);  // no pad byte
  EXPECT_EQ(odd.read(buf, sizeof buf), 0);

  // Through the line reader as well.
  ArchiveIOHandle text((archive + "/abc").c_str(), "r");
  char* line = nullptr;
  size_t cap = 0;
  EXPECT_EQ(text.getline(&line, &cap, '\n'), 28);
  EXPECT_STREQ(line, "the member after its prefix\n");
  free(line);
}

TEST_F(ArchiveTest, FailuresAndUnsupportedOperations) {
  struct Case {
    std::string path;
    const char* mode;
    int err;
  };
  // A path is the archive, a slash and the member name. "models.a" has no slash and "/models.a"
  // has nothing before it, so neither names an archive.
  const std::vector<Case> cases = {
      {archive + "/a", "r", ENOENT},             // only a prefix of "ab"
      {archive + "/odd", "r", ENOENT},           // only a prefix of "odd.txt"
      {archive + "/a_long_member", "r", ENOENT},  // only a prefix of a long name
      {archive + "/odd.txt", "w", EINVAL},
      {"models.a", "r", ENOENT},
      {"/models.a", "r", ENOENT},
      {dir.file("absent.a") + "/ab", "r", ENOENT},
      {dir.file("ab") + "/x", "r", EINVAL},      // not an archive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that the errno check below sees a value set by this constructor, not one left by
    // the previous case.
    errno = 0;
    ArchiveIOHandle h(c.path.c_str(), c.mode);
    EXPECT_EQ(h.error(), c.err);
    EXPECT_EQ(errno, c.err);
    char b;
    EXPECT_EQ(h.read(&b, 1), -1);
  }
  ArchiveIOHandle h((archive + "/abc").c_str(), "r");
  ASSERT_EQ(h.error(), 0);
  EXPECT_EQ(h.clone(), nullptr);
  // Even asking for the position is refused here, unlike on the POSIX handle.
  EXPECT_EQ(h.seek(0, SEEK_CUR), -1);
  EXPECT_EQ(h.error(), EINVAL);
  EXPECT_EQ(h.flush(), -1);
  EXPECT_EQ(h.write("x", 1), -1);
}

TEST(MemoryIOHandle, ReadSeekAndClone) {
  const char bytes[] = "ab;cd";
  // The length 5 leaves out the string's terminating zero byte.
  MemoryIOHandle m(bytes, 5);
  EXPECT_EQ(m.size(), 5);
  EXPECT_EQ(m.seek(6, SEEK_SET), -1);
  EXPECT_EQ(m.error(), EINVAL);
  EXPECT_EQ(m.seek(-1, SEEK_SET), -1);
  EXPECT_EQ(m.seek(5, SEEK_SET), 5);
  EXPECT_EQ(m.seek(-2, SEEK_END), 3);
  char buf[16];
  EXPECT_EQ(m.read_until(buf, sizeof buf, ';'), 2);  // no delimiter left
  EXPECT_EQ(std::string(buf, 2), "cd");
  EXPECT_EQ(m.read(buf, sizeof buf), 0);
  EXPECT_EQ(m.seek(0, SEEK_SET), 0);
  // The delimiter counts and is delivered: "ab;" is 3 bytes, and the position ends up just past
  // it.
  EXPECT_EQ(m.read_until(buf, sizeof buf, ';'), 3);
  EXPECT_EQ(m.seek(0, SEEK_CUR), 3);
  EXPECT_EQ(m.write("x", 1), -1);
  EXPECT_EQ(m.error(), EBADF);

  std::unique_ptr<IOHandle> c(m.clone());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_shared());
  // The clone reads from the start although m stands at 3, and m afterwards still has its own 2
  // bytes left.
  EXPECT_EQ(read_all(c.get()), "ab;cd");
  EXPECT_EQ(m.read(buf, sizeof buf), 2);
}

TEST(MallocIOHandle, GrowsOnWriteAndSeek) {
  MallocIOHandle m;
  EXPECT_EQ(m.write("0123456789", 10), 10);
  // Seeking past the end is allowed on this handle, unlike on the memory reader. The gap from 10
  // to 19 is filled with zero bytes, and "z" at offset 20 makes the length 21.
  EXPECT_EQ(m.seek(20, SEEK_SET), 20);
  EXPECT_EQ(m.write("z", 1), 1);
  ASSERT_EQ(m.length, 21);
  EXPECT_EQ(std::string(m.data, 21), std::string("0123456789") + std::string(10, '\0') + "z");
  EXPECT_EQ(m.seek(2, SEEK_SET), 2);
  // Overwriting inside the data replaces bytes and leaves the length alone.
  EXPECT_EQ(m.write("AB", 2), 2);
  EXPECT_EQ(m.length, 21);
  EXPECT_EQ(std::string(m.data, 4), "01AB");
  EXPECT_EQ(m.seek(-1, SEEK_END), 20);
  char c;
  EXPECT_EQ(m.read(&c, 1), -1);
  EXPECT_EQ(m.error(), EBADF);
  EXPECT_EQ(m.clone(), nullptr);
  EXPECT_EQ(m.resize(3), 0);
  // The position was 20, beyond the new length of 3, so resize pulled it back.
  EXPECT_EQ(m.seek(0, SEEK_CUR), 3);  // position clamped
  // Many small writes keep data and length in step with the store.
  MallocIOHandle big;
  std::string text = testutil::random_bytes(100000, 8);
  // 100000 bytes make 100 writes of 999 and a last one of 100. The data pointer is read only after
  // the loop, since growing the store may move it.
  for (size_t i = 0; i < text.size(); i += 999) big.write(text.data() + i, std::min<size_t>(999, text.size() - i));
  EXPECT_EQ(std::string(big.data, static_cast<size_t>(big.length)), text);
}

TEST(MemmapIOHandle, MapsReadOnly) {
  TempDir dir;
  std::string path = dir.file("m");
  std::string text = testutil::random_bytes(30000, 6);
  testutil::write_file(path, text);
  MemmapIOHandle m(path.c_str(), "r");
  ASSERT_EQ(m.error(), 0);
  EXPECT_EQ(m.size(), 30000);
  EXPECT_EQ(read_all(&m), text);
  std::unique_ptr<IOHandle> c(m.clone());
  // m has been read to its end, yet its clone delivers the whole text from offset 0.
  EXPECT_EQ(read_all(c.get()), text);
  EXPECT_EQ(m.resize(40000), -1);
  EXPECT_EQ(m.error(), EBADF);

  // Write mode is refused before the file is touched.
  errno = 0;
  MemmapIOHandle w(path.c_str(), "w");
  EXPECT_EQ(w.error(), EINVAL);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testutil::read_file(path), text);
  // IOHandle::open gives a null pointer where the constructor gives an object with an error set,
  // so callers find the reason in errno.
  EXPECT_EQ(IOHandle::open(("mmap://" + path).c_str(), "w"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testutil::read_file(path), text);

  testutil::write_file(dir.file("empty"), "");
  MemmapIOHandle empty(dir.file("empty").c_str(), "r");
  // An empty file cannot be mapped: mmap rejects length 0 with EINVAL.
  EXPECT_EQ(empty.error(), EINVAL);
  MemmapIOHandle missing(dir.file("none").c_str(), "r");
  EXPECT_EQ(missing.error(), ENOENT);
}

// A handle whose reads always fail.
class FailingReader : public MemoryIOHandle {
 public:
  FailingReader() : MemoryIOHandle("", 0) {}
  // Records EIO on this object, which lets the chain test tell whose error was set.
  ssize_t read(void*, size_t) override { return fail(EIO); }
  ssize_t read_until(void*, size_t, char) override { return fail(EIO); }
};

TEST(ChainIOHandle, ReadsHandlesInTurn) {
  std::string a = "abcd", b = testutil::random_text(100, 9);
  // Clears stray delimiters so that the ';' put at index 50 is the only one in b.
  for (char& ch : b)
    if (ch == '\n' || ch == ';') ch = 'x';
  b[50] = ';';
  {
    MemoryIOHandle h1(a.data(), a.size()), h2(b.data(), b.size());
    ChainIOHandle chain({&h1, &h2});
    char buf[200];
    // One read crosses from the first handle into the second: 4 + 100 bytes.
    EXPECT_EQ(chain.read(buf, sizeof buf), 104);
    EXPECT_EQ(std::string(buf, 104), a + b);
    EXPECT_EQ(chain.read(buf, sizeof buf), 0);
    EXPECT_EQ(chain.read(buf, 0), 0);
  }
  {
    MemoryIOHandle empty("", 0), h1(a.data(), a.size()), h2(b.data(), b.size());
    ChainIOHandle chain({&empty, &h1, &h2});
    char buf[200];
    // The empty handle is passed over, and the search runs on across the boundary: 4 bytes of a
    // plus 51 of b, delimiter included. The next call finds no delimiter and stops at its limit of
    // 10.
    EXPECT_EQ(chain.read_until(buf, sizeof buf, ';'), 55);
    EXPECT_EQ(std::string(buf, 55), a + b.substr(0, 51));
    EXPECT_EQ(chain.read_until(buf, 10, ';'), 10);
    EXPECT_EQ(chain.seek(0, SEEK_CUR), -1);
    EXPECT_EQ(chain.error(), EINVAL);
    EXPECT_EQ(chain.size(), -1);
    EXPECT_EQ(chain.write("x", 1), -1);
    EXPECT_EQ(chain.clone(), nullptr);
    // close empties the list and leaves the handles alone.
    EXPECT_EQ(chain.close(), 0);
    EXPECT_EQ(chain.read(buf, sizeof buf), 0);
    // h2 is still usable and stands where the chain left it: 100 - 51 - 10 = 39 bytes remain.
    EXPECT_EQ(h2.read(buf, sizeof buf), 39);
  }
  {
    MemoryIOHandle h1(a.data(), a.size());
    FailingReader bad;
    ChainIOHandle chain({&h1, &bad});
    char buf[16];
    // The 16-byte request outlasts the 4 bytes of h1 and reaches the failing handle, and its
    // failure overrides the bytes already read. The error code stays on that handle, so the
    // chain's own error() is 0.
    EXPECT_EQ(chain.read(buf, sizeof buf), -1);
    EXPECT_EQ(chain.error(), 0);
    EXPECT_EQ(bad.error(), EIO);
  }
}

}  // namespace
