/*
 * Checks GzipHandle from both sides: it reads streams made by the gzip tool, and the streams it
 * writes are judged by that tool and by its own reader. Other cases cover empty, cut and damaged
 * input, refused operations and handles made from an existing one. open_gz layers the handle over
 * a plain IOHandle, and read_all drains it while keeping the final result apart from the data. A
 * writer has to be closed or destroyed before its file is checked, because that is what finishes
 * the stream.
 */
#include "readdata/gzhandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/support/test_util.h"

using testutil::TempDir;

namespace {

// A failed open is recorded as a test failure and gives null, so callers assert on the result
// before they use it. Readers pass the default level -1 as well.
std::unique_ptr<GzipHandle> open_gz(const std::string& path, const char* mode, int level = -1) {
  IOHandle* inner = IOHandle::open(path.c_str(), mode);
  EXPECT_NE(inner, nullptr) << path << ": " << strerror(errno);
  if (!inner) return nullptr;
  auto h = std::make_unique<GzipHandle>(inner, level);
  EXPECT_EQ(h->error(), 0);
  return h;
}

// Reads the whole stream in pieces of `chunk` bytes. *last gets the final
// read result (0 at a clean end, -1 on error).
std::string read_all(IOHandle* h, size_t chunk, ssize_t* last) {
  std::string out, buf(chunk, '\0');
  ssize_t got;
  while ((got = h->read(buf.data(), chunk)) > 0) out.append(buf.data(), size_t(got));
  *last = got;
  return out;
}

bool have_gzip() { return testutil::have_tool("gzip"); }

}  // namespace

TEST(GzipHandleTest, ReadsConcatenatedMembers) {
  if (!have_gzip()) PELMORIX_TOOL_MISSING() << "gzip not installed";
  TempDir dir;
  const std::string a = testutil::random_text(150000, 1);
  const std::string b = testutil::random_bytes(70001, 2);
  testutil::write_file(dir.file("a"), a);
  testutil::write_file(dir.file("b"), b);
  // The second gzip appends to the first one's output, so m.gz holds two complete members back to
  // back. A reader that stopped after the first would return 150000 of the 220001 bytes.
  ASSERT_EQ(testutil::run("cd " + dir.path() + " && gzip -c a > m.gz && gzip -c b >> m.gz"), 0);

  // Pieces of 1000 bytes need many calls per member, while 1 << 20 is more than both members
  // together, so one request can span the boundary.
  for (size_t chunk : {size_t(1000), size_t(1 << 20)}) {
    auto h = open_gz(dir.file("m.gz"), "r");
    ASSERT_TRUE(h);
    ssize_t last = 0;
    std::string got = read_all(h.get(), chunk, &last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(h->error(), 0);
    EXPECT_TRUE(got == a + b) << "read " << got.size() << " bytes";
    EXPECT_EQ(h->close(), 0);
  }

  // Line by line, as list readers use it.
  testutil::write_file(dir.file("lines"), "ACGT\nTTGA\nlast-no-newline");
  ASSERT_EQ(testutil::run("cd " + dir.path() + " && gzip -c lines > l.gz && gzip -c lines >> l.gz"), 0);
  auto h = open_gz(dir.file("l.gz"), "r");
  ASSERT_TRUE(h);
  // Starting from null and 0 lets getline allocate and grow the buffer, which the caller frees
  // after the loop.
  char* line = nullptr;
  size_t cap = 0;
  std::string joined;
  int n, count = 0;
  while ((n = h->getline(&line, &cap, '\n')) > 0) {
    joined.append(line, size_t(n));
    ++count;
  }
  free(line);
  EXPECT_EQ(joined, "ACGT\nTTGA\nlast-no-newlineACGT\nTTGA\nlast-no-newline");
  // Each copy has three lines, but the unterminated last line of the first copy runs on into the
  // ACGT of the second, so 3 + 3 - 1 = 5.
  EXPECT_EQ(count, 5);
}

TEST(GzipHandleTest, EmptyInputIsCleanEnd) {
  TempDir dir;
  testutil::write_file(dir.file("empty.gz"), "");
  auto h = open_gz(dir.file("empty.gz"), "r");
  ASSERT_TRUE(h);
  char buf[16];
  EXPECT_EQ(h->read(buf, sizeof buf), 0);
  // The end is repeatable: reading again after it gives 0 once more, not an error.
  EXPECT_EQ(h->read(buf, sizeof buf), 0);
  EXPECT_EQ(h->error(), 0);
  EXPECT_EQ(h->close(), 0);
}

TEST(GzipHandleTest, WrittenStreamPassesGzip) {
  if (!have_gzip()) PELMORIX_TOOL_MISSING() << "gzip not installed";
  TempDir dir;
  struct Case {
    const char* name;
    std::string data;
    // Bytes per write call. It is the loop's step, so it must be above zero even for the case
    // without data.
    size_t piece;
    int level;
  };
  const Case cases[] = {
      {"ten.gz", "0123456789", 10, -1},
      {"empty.gz", "", 1, -1},
      {"text.gz", testutil::random_text(500000, 5), 777, 6},
      // Incompressible data in one large write: the final piece of the
      // stream is bigger than one compressed buffer.
      {"random.gz", testutil::random_bytes(300000, 9), 300000, 9},
      {"stored.gz", testutil::random_bytes(100000, 4), 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    auto h = open_gz(path, "w", c.level);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->is_write());
    for (size_t i = 0; i < c.data.size(); i += c.piece) {
      // The last piece may be short: text.gz takes 643 writes of 777 bytes and one of 389.
      // empty.gz takes none, so close alone has to produce a valid stream.
      size_t n = std::min(c.piece, c.data.size() - i);
      ASSERT_EQ(h->write(c.data.data() + i, n), ssize_t(n));
    }
    ASSERT_EQ(h->close(), 0);
    h.reset();
    EXPECT_EQ(testutil::run("gzip -t " + path), 0);
    int st = -1;
    std::string back = testutil::run_output("gzip -dc " + path, &st);
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(back == c.data) << back.size() << " vs " << c.data.size();

    // And our own reader agrees.
    auto r = open_gz(path, "r");
    ASSERT_TRUE(r);
    ssize_t last = 0;
    EXPECT_TRUE(read_all(r.get(), 65536, &last) == c.data);
    EXPECT_EQ(last, 0);
  }
}

TEST(GzipHandleTest, DestructorFinishesStream) {
  if (!have_gzip()) PELMORIX_TOOL_MISSING() << "gzip not installed";
  TempDir dir;
  std::string path = dir.file("d.gz");
  {
    // There is no close call here. Leaving the scope destroys the handle, which has to write out
    // and finish the stream before gzip reads it.
    auto h = open_gz(path, "w");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->printf("%s %d\n", "line", 42), 8);
  }
  EXPECT_EQ(testutil::run_output("gzip -dc " + path), "line 42\n");
}

TEST(GzipHandleTest, TruncatedOrDamagedStreamIsAnError) {
  if (!have_gzip()) PELMORIX_TOOL_MISSING() << "gzip not installed";
  TempDir dir;
  const std::string text = testutil::random_text(200000, 3);
  testutil::write_file(dir.file("t"), text);
  ASSERT_EQ(testutil::run("cd " + dir.path() + " && gzip -c t > t.gz"), 0);
  const std::string gz = testutil::read_file(dir.file("t.gz"));
  ASSERT_GT(gz.size(), 200u);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string damaged = gz;
  // XOR with a nonzero value changes each of these 40 bytes. Starting at 100 leaves the short gzip
  // header intact, so the damage lies in what follows it.
  for (size_t i = 100; i < 140; ++i) damaged[i] ^= 0xA5;
  // A gzip trailer is eight bytes, so cutting four leaves the compressed data complete but the
  // trailer not; the fixed header is ten bytes, so five end inside it.
  const Case cases[] = {
      {"last 100 bytes missing", gz.substr(0, gz.size() - 100)},
      {"trailer cut", gz.substr(0, gz.size() - 4)},
      {"header cut", gz.substr(0, 5)},
      {"second member cut", gz + gz.substr(0, gz.size() / 2)},
      {"damaged", damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::write_file(dir.file("bad.gz"), c.bytes);
    auto h = open_gz(dir.file("bad.gz"), "r");
    ASSERT_TRUE(h);
    ssize_t last = 0;
    std::string got = read_all(h.get(), 1000, &last);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(h->error(), EIO);
    // What was delivered before the error is the true data.
    std::string whole = text + text;
    // The text is doubled because the cut second member can deliver data beyond the first copy.
    // Comparing only got.size() bytes makes this a prefix check.
    EXPECT_TRUE(got == whole.substr(0, got.size()));
    // The read error carries over to close, so a caller that looks only at close still learns of
    // it.
    EXPECT_EQ(h->close(), -1);
  }
}

TEST(GzipHandleTest, UnsupportedOperations) {
  TempDir dir;
  std::string path = dir.file("x.gz");
  auto w = open_gz(path, "w");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->seek(0, SEEK_CUR), -1);
  EXPECT_EQ(w->error(), EINVAL);
  EXPECT_EQ(w->clone(), nullptr);
  char c;
  EXPECT_EQ(w->read(&c, 1), -1);
  EXPECT_EQ(w->error(), EBADF);
  // The refused calls above do not disable the writer. This write also gives the reader below a
  // valid stream.
  ASSERT_EQ(w->write("abc", 3), 3);
  w->close();

  auto r = open_gz(path, "r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seek(0, SEEK_CUR), -1);
  EXPECT_EQ(r->error(), EINVAL);
  EXPECT_EQ(r->write("x", 1), -1);
  EXPECT_EQ(r->error(), EBADF);
  // The size is that of the compressed file on disk, not of the three bytes it unpacks to.
  EXPECT_EQ(r->size(), IOHandle::file_size(path.c_str()));

  GzipHandle orphan(nullptr, -1);
  EXPECT_EQ(orphan.read(&c, 1), -1);
  EXPECT_EQ(orphan.error(), EBADF);
  EXPECT_EQ(orphan.size(), -1);
  EXPECT_EQ(orphan.open_same_kind(path.c_str(), "r"), nullptr);

  errno = 0;
  // Level 10 lies just past the range 0 to 9. The failure shows in both error() and errno, which
  // is cleared first so that an older value cannot pass the check.
  GzipHandle bad_level(IOHandle::open(dir.file("y.gz").c_str(), "w"), 10);
  EXPECT_EQ(bad_level.error(), ENOMEM);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(GzipHandleTest, OpenSameKindTakesLevelFromMode) {
  if (!have_gzip()) PELMORIX_TOOL_MISSING() << "gzip not installed";
  TempDir dir;
  auto first = open_gz(dir.file("first.gz"), "w");
  ASSERT_TRUE(first);
  const std::string data = testutil::random_text(50000, 8);
  // The character after w picks the level, whatever level the first handle has. The caller owns
  // the returned handles.
  std::unique_ptr<IOHandle> stored(first->open_same_kind(dir.file("u.gz").c_str(), "wu"));
  std::unique_ptr<IOHandle> best(first->open_same_kind(dir.file("9.gz").c_str(), "w9"));
  ASSERT_TRUE(stored && best);
  ASSERT_EQ(stored->write(data.data(), data.size()), ssize_t(data.size()));
  ASSERT_EQ(best->write(data.data(), data.size()), ssize_t(data.size()));
  ASSERT_EQ(stored->close(), 0);
  ASSERT_EQ(best->close(), 0);
  // Stored data still needs gzip's header, block headers and trailer, so the file is larger than
  // its content.
  EXPECT_GT(testutil::read_file(dir.file("u.gz")).size(), data.size());  // level 0 stores
  EXPECT_LT(testutil::read_file(dir.file("9.gz")).size(), data.size());
  EXPECT_EQ(testutil::run_output("gzip -dc " + dir.file("u.gz")), data);
  EXPECT_EQ(testutil::run_output("gzip -dc " + dir.file("9.gz")), data);
}
