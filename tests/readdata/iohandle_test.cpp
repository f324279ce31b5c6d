/*
 * Checks how I/O handles are opened, read, written, repositioned and copied, using temporary
 * files, in-memory data and two small test handles. The opening tests look at which handle type a
 * path yields and which errno a failure leaves behind. The buffering tests go through
 * StringSource, whose counters show whether a read or seek was served from the buffer or had to go
 * back to the source. RecordingSink does the same for output, so a test can see how formatted text
 * was split into writes. Return values are checked beside contents, because short reads, errors
 * and the end of data are told apart by them.
 */
#include "readdata/iohandle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/s3file.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// A buffered reader over a string that counts how often it touches its
// source; its seek is built on reposition like the network handles.
class StringSource : public BufferIOHandle {
 public:
  StringSource(std::string text, size_t cap) : BufferIOHandle(0, cap), text_(std::move(text)) {}
  IOHandle* clone() override { return nullptr; }
  IOHandle* open_same_kind(const char*, const char*) override { return nullptr; }
  int close() override { return 0; }
  // Only two forms are accepted: asking for the position with (0, SEEK_CUR), and an absolute
  // target from 0 up to and including the text's size. reposition's result is added to moves, so a
  // seek that stays inside the buffered window must contribute 0.
  off_t seek(off_t off, int whence) override {
    if (off == 0 && whence == SEEK_CUR) return tell();
    if (whence != SEEK_SET || off < 0 || off > static_cast<off_t>(text_.size())) return fail(EINVAL);
    moves += reposition(off);
    return off;
  }
  int flush() override { return fail(EINVAL); }
  // offset is the source position just past the buffered bytes, so the window runs from offset -
  // available to offset. The subtraction cannot wrap, because seek refuses targets beyond the text
  // and k never carries offset past its end. At the end k is 0, and returning 0 with nothing
  // available means end of data.
  int fill() override {
    ++fills;
    // The attempt is counted before it fails, and the flag stays set, so later fills fail too
    // until a test clears it.
    if (fail_next) return fail(EIO);
    size_t k = std::min(capacity, text_.size() - static_cast<size_t>(offset));
    memcpy(buffer, text_.data() + offset, k);
    cursor = buffer;
    available = k;
    offset += static_cast<int64_t>(k);
    return 0;
  }
  int fills = 0;
  int moves = 0;
  bool fail_next = false;

 private:
  std::string text_;
};

// A growable buffer that records the size of every write it receives.
class RecordingSink : public MallocIOHandle {
 public:
  ssize_t write(const void* buf, size_t n) override {
    // Recorded before forwarding, so a zero-length write leaves an entry as well.
    writes.push_back(n);
    return MallocIOHandle::write(buf, n);
  }
  std::string text() const { return std::string(data, static_cast<size_t>(length)); }
  std::vector<size_t> writes;
};

// Runs a block with the working directory set to dir.
class ChdirGuard {
 public:
  // getcwd with a null buffer allocates the result, which the destructor must free.
  explicit ChdirGuard(const std::string& dir) : old_(getcwd(nullptr, 0)) { EXPECT_EQ(chdir(dir.c_str()), 0); }
  ~ChdirGuard() {
    // The working directory belongs to the whole process. If it cannot be restored, later tests
    // would resolve relative paths in the wrong place, so the run stops here.
    if (chdir(old_) != 0) abort();
    free(old_);
  }

 private:
  char* old_;
};

std::string read_all(IOHandle* h) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = h->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // The loop ends on 0 as well as on a negative result; this check separates a clean end of data
  // from a read error.
  EXPECT_EQ(n, 0);
  return out;
}

TEST(IOHandleOpen, NetworkSchemesRefuseWithoutSending) {
  // Write modes and malformed URLs fail before any request or credential look-up.
  struct Case {
    const char* url;
    const char* mode;
    int err;
  };
  const Case cases[] = {
      {"s3://bucket/key.bam", "w", EROFS}, {"s3://bucket", "r", ENOENT},
      {"s3:///key", "r", ENOENT},          {"s3://bucket/", "r", ENOENT},
      {"oss://bucket/key", "wb", EROFS},   {"oss://", "r", ENOENT},
      {"http://example.org/a.bam", "w", EROFS}, {"http://", "r", ENOENT},
      {"http://:80/x", "r", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case so that a code left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(IOHandle::open(c.url, c.mode), nullptr);
    EXPECT_EQ(errno, c.err);
  }
  // The constructors leave the same code in the handle.
  HTTPFile h("http://example.org/x", "w");
  EXPECT_EQ(h.error(), EROFS);
  OSSFile o("oss://b", "r");
  EXPECT_EQ(o.error(), ENOENT);
}

TEST(IOHandleOpen, PrefixesAreCaseSensitive) {
  TempDir dir;
  std::string abs = dir.file("data.txt");
  testutil::write_file(abs, "mapped bytes");

  std::unique_ptr<IOHandle> mapped(IOHandle::open(("mmap://" + abs).c_str(), "r"));
  ASSERT_TRUE(mapped);
  EXPECT_NE(dynamic_cast<MemmapIOHandle*>(mapped.get()), nullptr);
  EXPECT_EQ(read_all(mapped.get()), "mapped bytes");

  // In capitals the prefixes are plain relative paths: "MMAP://f" is the file
  // f in the directory "MMAP:", "S3://b/k" the file k in "S3:/b".
  ChdirGuard cd(dir.path());
  ASSERT_EQ(mkdir("MMAP:", 0755), 0);
  testutil::write_file("MMAP:/f", "local file");
  ASSERT_EQ(mkdir("S3:", 0755), 0);
  ASSERT_EQ(mkdir("S3:/b", 0755), 0);
  testutil::write_file("S3:/b/k", "not an object");
  std::unique_ptr<IOHandle> upper(IOHandle::open("MMAP://f", "r"));
  ASSERT_TRUE(upper);
  EXPECT_NE(dynamic_cast<POSIXIOHandle*>(upper.get()), nullptr);
  EXPECT_EQ(read_all(upper.get()), "local file");
  std::unique_ptr<IOHandle> s3(IOHandle::open("S3://b/k", "r"));
  ASSERT_TRUE(s3);
  EXPECT_EQ(read_all(s3.get()), "not an object");
  // The path after "mmap://" is used as it is, relative or not.
  std::unique_ptr<IOHandle> rel(IOHandle::open("mmap://MMAP:/f", "r"));
  ASSERT_TRUE(rel);
  EXPECT_EQ(read_all(rel.get()), "local file");
}

TEST(IOHandleOpen, MissingFileKeepsErrno) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(IOHandle::open(dir.file("absent").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(IOHandle::open(("mmap://" + dir.file("absent")).c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(IOHandle::file_size(dir.file("absent").c_str()), -1);
  testutil::write_file(dir.file("sized"), std::string(12345, 'x'));
  EXPECT_EQ(IOHandle::file_size(dir.file("sized").c_str()), 12345);
  EXPECT_EQ(IOHandle::file_size(("mmap://" + dir.file("sized")).c_str()), 12345);
  // A FIFO is probed without blocking and has no size.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(IOHandle::file_size(dir.file("fifo").c_str()), -1);
}

TEST(IOHandleOpen, MaybeBgzfWrapsOnlyTheGzExtension) {
  TempDir dir;
  // A directory whose own name ends in ".gz" shows that only the end of the whole path counts:
  // "d.gz/plain" stays unwrapped.
  ASSERT_EQ(mkdir(dir.file("d.gz").c_str(), 0755), 0);
  struct Case {
    const char* name;
    bool wrapped;
  };
  const Case cases[] = {
      {"a.gz", true},    {"a.vcf.gz", true},  {".gz", true},         {"a.gzip", false},
      {"a.GZ", false},   {"a.gz.txt", false}, {"d.gz/plain", false}, {"d.gz/x.gz", true},
      {"agz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    // The files are empty, so the choice of wrapper can rest on the name alone and opening must
    // succeed without any BGZF data.
    testutil::write_file(path, "");
    std::unique_ptr<IOHandle> h(IOHandle::open_maybe_bgzf(path.c_str(), "r"));
    ASSERT_TRUE(h);
    auto* bgzf = dynamic_cast<BGZFHandle*>(h.get());
    EXPECT_EQ(bgzf != nullptr, c.wrapped);
    if (bgzf) {
      EXPECT_NE(dynamic_cast<POSIXIOHandle*>(bgzf->inner_handle()), nullptr);
    }
  }
  EXPECT_EQ(IOHandle::open_maybe_bgzf(dir.file("missing.gz").c_str(), "r"), nullptr);
}

TEST(IOHandleOpen, MaybeBgzfWriterProducesWhatBgzipReads) {
  if (!testutil::have_tool("bgzip")) PELMORIX_TOOL_MISSING() << "bgzip not installed";
  TempDir dir;
  std::string path = dir.file("out.txt.gz");
  // A BGZF block holds at most 64 KiB of input, so 100000 bytes need more than one block.
  std::string text = testutil::random_text(100000, 7);
  {
    std::unique_ptr<IOHandle> h(IOHandle::open_maybe_bgzf(path.c_str(), "w"));
    ASSERT_TRUE(h);
    ASSERT_EQ(h->write(text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The file must be complete before bgzip reads it, so the handle is closed here and the result
    // checked for late write errors.
    EXPECT_EQ(h->close(), 0);
  }
  int status = -1;
  EXPECT_EQ(testutil::run_output("bgzip -dc '" + path + "'", &status), text);
  EXPECT_EQ(status, 0);
}

TEST(IOHandleText, VprintfWritesOnceAtTheStackLimitAndBeyond) {
  // With its terminator, a text of 1023 characters takes exactly 1024 bytes, and one of 1024 needs
  // a byte more.
  for (size_t n : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(5000)}) {
    SCOPED_TRACE(n);
    RecordingSink sink;
    std::string body(n, 'a');
    EXPECT_EQ(sink.printf("%s", body.c_str()), static_cast<int>(n));
    // The braces build a list with the single element n, not n zeros. An empty result is therefore
    // expected to make one write of size 0.
    EXPECT_EQ(sink.writes, std::vector<size_t>{n});
    EXPECT_EQ(sink.text(), body);
  }
  // The long path formats from a fresh copy of the arguments.
  RecordingSink sink;
  std::string body(2000, 'b');
  // "|42|tail" adds 1 + 2 + 1 + 4 = 8 characters to the 2000.
  EXPECT_EQ(sink.printf("%s|%d|%s", body.c_str(), 42, "tail"), 2000 + 8);
  EXPECT_EQ(sink.text(), body + "|42|tail");
}

TEST(IOHandleText, GetlineGrowsByDoublingAndReportsRealCapacity) {
  struct Case {
    size_t line;  // bytes, newline included
    size_t capacity;
  };
  // Capacity starts at 4096 and doubles until the line and its terminator fit: 4095 + 1 still fits
  // in 4096, 4096 + 1 needs 8192, and 10001 needs 16384.
  const Case cases[] = {{1, 4096}, {4095, 4096}, {4096, 8192}, {8191, 8192}, {10000, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string line = testutil::random_text(c.line - 1, 3);
    // Random text may contain newlines, which would end the line early, so they are replaced
    // before the real one is appended.
    for (char& ch : line)
      if (ch == '\n') ch = 'n';
    line += '\n';
    std::string text = line + "next\n";
    MemoryIOHandle in(text.data(), text.size());
    char* buf = nullptr;
    size_t cap = 0;
    ASSERT_EQ(in.getline(&buf, &cap, '\n'), static_cast<int>(c.line));
    EXPECT_EQ(cap, c.capacity);
    EXPECT_EQ(std::string(buf), line);
    EXPECT_EQ(in.getline(&buf, &cap, '\n'), 5);
    EXPECT_STREQ(buf, "next\n");
    // At the end of the data the result is 0 and the buffer becomes an empty string, while its
    // capacity is kept for reuse.
    EXPECT_EQ(in.getline(&buf, &cap, '\n'), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(cap, c.capacity);
    free(buf);
  }
}

TEST(IOHandleText, GetlineEdges) {
  std::string text = "no newline at end";
  MemoryIOHandle in(text.data(), text.size());
  char* buf = nullptr;
  size_t cap = 0;
  EXPECT_EQ(in.getline(nullptr, &cap, '\n'), -1);
  EXPECT_EQ(in.getline(&buf, nullptr, '\n'), -1);
  // The whole text still comes back, so the two refused calls consumed nothing.
  EXPECT_EQ(in.getline(&buf, &cap, '\n'), static_cast<int>(text.size()));
  EXPECT_EQ(std::string(buf), text);
  free(buf);

  // A caller's buffer too small for one byte is replaced, not overrun.
  std::string two = "ab\n";
  MemoryIOHandle in2(two.data(), two.size());
  // The buffer comes from malloc because getline may replace it, and the caller releases whatever
  // it ends up with through free.
  buf = static_cast<char*>(malloc(1));
  cap = 1;
  EXPECT_EQ(in2.getline(&buf, &cap, '\n'), 3);
  EXPECT_EQ(cap, 4096u);
  EXPECT_STREQ(buf, "ab\n");
  free(buf);

  // A read error ends the line like the end of the data; error() tells.
  StringSource bad(std::string(100, 'x'), 64);
  bad.fail_next = true;
  buf = nullptr;
  cap = 0;
  EXPECT_EQ(bad.getline(&buf, &cap, '\n'), 0);
  EXPECT_EQ(bad.error(), EIO);
  // A buffer was allocated even though nothing was read, so the caller has to free it after an
  // error too.
  EXPECT_EQ(cap, 4096u);
  free(buf);
}

TEST(BufferIOHandle, ZeroByteTransfersDoNotTouchTheSource) {
  StringSource src("abcdef", 4);
  char c;
  EXPECT_EQ(src.read(&c, 0), 0);
  EXPECT_EQ(src.read_until(&c, 0, '\n'), 0);
  EXPECT_EQ(src.fills, 0);

  TempDir dir;
  POSIXIOHandle out(dir.file("w").c_str(), "w");
  EXPECT_EQ(out.write("", 0), 0);
  EXPECT_EQ(out.seek(0, SEEK_CUR), 0);
  EXPECT_EQ(out.close(), 0);
  EXPECT_EQ(testutil::read_file(dir.file("w")), "");
}

TEST(BufferIOHandle, ReadUntilStopsAfterDelimiterAcrossFills) {
  // Fills of 4 bytes cut this text into "abc;", "defg", "hij;" and "klm": the first delimiter ends
  // a fill exactly, and the second token spans two fills.
  StringSource src("abc;defghij;klm", 4);
  char buf[32];
  EXPECT_EQ(src.read_until(buf, sizeof buf, ';'), 4);
  EXPECT_EQ(std::string(buf, 4), "abc;");
  EXPECT_EQ(src.read_until(buf, sizeof buf, ';'), 8);
  EXPECT_EQ(std::string(buf, 8), "defghij;");
  EXPECT_EQ(src.read_until(buf, 2, ';'), 2);  // n reached first
  // The limit of 2 took "kl", so only "m" is left. It is returned without a delimiter because the
  // data ends, and the next call gives 0.
  EXPECT_EQ(src.read_until(buf, sizeof buf, ';'), 1);
  EXPECT_EQ(src.read_until(buf, sizeof buf, ';'), 0);
  // Wrong mode.
  char w;
  EXPECT_EQ(src.write(&w, 1), -1);
  EXPECT_EQ(src.error(), EBADF);
}

TEST(BufferIOHandle, RepositionMovesInsideTheWindowWithoutIO) {
  std::string text = testutil::random_text(200, 11);
  StringSource src(text, 64);
  char buf[64];
  ASSERT_EQ(src.read(buf, 10), 10);  // window [0, 64)
  EXPECT_EQ(src.fills, 1);
  EXPECT_EQ(src.seek(3, SEEK_SET), 3);
  EXPECT_EQ(src.moves, 0);
  ASSERT_EQ(src.read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), text.substr(3, 5));
  // Position 63 is the last byte of the window, so the read that follows must not trigger a second
  // fill.
  EXPECT_EQ(src.seek(63, SEEK_SET), 63);
  ASSERT_EQ(src.read(buf, 1), 1);
  EXPECT_EQ(buf[0], text[63]);
  EXPECT_EQ(src.fills, 1);
  // The window's end (the source offset) drops the buffer but needs no move.
  EXPECT_EQ(src.seek(64, SEEK_SET), 64);
  EXPECT_EQ(src.moves, 0);
  EXPECT_EQ(src.seek(150, SEEK_SET), 150);
  EXPECT_EQ(src.moves, 1);
  ASSERT_EQ(src.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), text.substr(150, 4));
  // The fill at 150 took the remaining 50 bytes, leaving the source at 200. With 4 of them read,
  // 46 are unread, and the reported position is 200 - 46 = 154.
  EXPECT_EQ(src.seek(0, SEEK_CUR), 154);
}

TEST(BufferIOHandle, SetBufferSizeKeepsUnreadBytes) {
  TempDir dir;
  std::string text = testutil::random_bytes(70000, 5);
  testutil::write_file(dir.file("in"), text);
  for (size_t n : {size_t(65536), size_t(10), size_t(0)}) {
    SCOPED_TRACE(n);
    POSIXIOHandle in(dir.file("in").c_str(), "r");
    char head[100];
    ASSERT_EQ(in.read(head, sizeof head), 100);
    EXPECT_EQ(in.set_buffer_size(n), 0);
    // The logical position must not shift, whatever has already been read ahead from the file.
    EXPECT_EQ(in.seek(0, SEEK_CUR), 100);
    EXPECT_EQ(std::string(head, 100) + read_all(&in), text);
  }
  // A writer flushes what it holds before the buffer changes.
  POSIXIOHandle out(dir.file("out").c_str(), "w");
  ASSERT_EQ(out.write(text.data(), 100), 100);
  EXPECT_EQ(out.set_buffer_size(50), 0);
  // The remaining 69900 bytes far exceed the new 50-byte buffer, so this also covers writes larger
  // than the buffer.
  ASSERT_EQ(out.write(text.data() + 100, text.size() - 100), static_cast<ssize_t>(text.size() - 100));
  EXPECT_EQ(out.seek(0, SEEK_CUR), static_cast<off_t>(text.size()));
  EXPECT_EQ(out.close(), 0);
  EXPECT_EQ(testutil::read_file(dir.file("out")), text);
}

TEST(IOHandleCopy, DefaultCopyFromResults) {
  std::string text = testutil::random_bytes(5000, 9);
  MemoryIOHandle src(text.data(), text.size());
  {
    MallocIOHandle dst;
    // The qualified name bypasses virtual dispatch, so the base class version runs even if the
    // destination overrides it. The range is half-open: 3 to 3003 copies 3000 bytes. The results
    // checked in this test are 0 for success, -1 for a null source, -2 for trouble on the source
    // side and -3 for a failed write.
    EXPECT_EQ(dst.IOHandle::copy_from(&src, 3, 3003, nullptr), 0);
    EXPECT_EQ(std::string(dst.data, static_cast<size_t>(dst.length)), text.substr(3, 3000));
  }
  {
    MallocIOHandle dst;
    EXPECT_EQ(dst.IOHandle::copy_from(&src, 77, 77, nullptr), 0);
    EXPECT_EQ(dst.length, 0);
  }
  {
    // The source ends before the range does.
    MallocIOHandle dst;
    EXPECT_EQ(dst.IOHandle::copy_from(&src, 4000, 6000, nullptr), -2);
    // A failed copy is not rolled back: bytes 4000 to 4999 stay in the destination, so callers
    // cannot take -2 to mean that nothing was written.
    EXPECT_EQ(dst.length, 1000);
  }
  {
    // A source that cannot seek.
    ChainIOHandle chain({&src});
    MallocIOHandle dst;
    EXPECT_EQ(dst.IOHandle::copy_from(&chain, 0, 10, nullptr), -2);
    EXPECT_EQ(dst.length, 0);
    // begin == end copies nothing, even from there.
    EXPECT_EQ(dst.IOHandle::copy_from(&chain, 5, 5, nullptr), 0);
  }
  {
    // Reading fails.
    StringSource bad("abcdef", 4);
    bad.fail_next = true;
    MallocIOHandle dst;
    // The seek to 0 succeeds and the first fill fails, yet the code is the same -2 as for a source
    // that cannot seek.
    EXPECT_EQ(dst.IOHandle::copy_from(&bad, 0, 4, nullptr), -2);
  }
  {
    // Writing fails: a read-only destination.
    MemoryIOHandle dst(text.data(), text.size());
    EXPECT_EQ(dst.IOHandle::copy_from(&src, 0, 10, nullptr), -3);
    // The reason for a failed write is kept in the destination handle, not in the source.
    EXPECT_EQ(dst.error(), EBADF);
  }
  MallocIOHandle dst;
  EXPECT_EQ(dst.IOHandle::copy_from(nullptr, 0, 10, nullptr), -1);
  EXPECT_EQ(dst.error(), EINVAL);
}

}  // namespace
