/*
 * Checks an ar archive reader and a pair of zlib buffer functions against real, handmade and
 * damaged input. Archives are built as strings by ar_header and ar_member, or by the system's ar,
 * then written to a temporary directory and opened with ar_open. From there ar_next_member fills
 * an ArMember, ar_read delivers that member's bytes, and ar_close ends the session. A return of 0
 * with a null name marks the end of the archive, while -1 is an error. The zlib test at the end
 * uses no archive at all.
 */
#include "base/ar.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

using testutil::TempDir;

namespace {

// One 60-byte member header; fields are space-padded to their widths.
std::string ar_header(const std::string& name, const std::string& size,
                      const std::string& mtime = "1700000000") {
  // resize also cuts, so an overlong value can't shift the later fields: 16+12+6+6+8+10 plus the
  // two-byte end marker is always 60.
  auto field = [](std::string s, size_t w) {
    s.resize(w, ' ');
    return s;
  };
  return field(name, 16) + field(mtime, 12) + field("0", 6) + field("0", 6) +
         field("100644", 8) + field(size, 10) + "`\n";
}

std::string ar_member(const std::string& name, const std::string& data) {
  std::string s = ar_header(name, std::to_string(data.size())) + data;
  // Headers start at even offsets. The size field keeps the true odd length, so the reader has to
  // step over this byte itself.
  if (data.size() & 1) s += '\n';
  return s;
}

struct Entry {
  std::string name;
  std::string data;
};

// Reads every member of the archive, in chunks of `chunk` bytes.
std::vector<Entry> read_all(const std::string& path, size_t chunk = 7) {
  std::vector<Entry> out;
  ArFile* ar = ar_open(path.c_str(), "r");
  EXPECT_NE(ar, nullptr) << strerror(errno);
  if (!ar) return out;
  ArMember m;
  while (true) {
    // End of archive and failure both leave the loop, but only failure has a nonzero rc and is
    // reported.
    int rc = ar_next_member(ar, &m);
    EXPECT_EQ(rc, 0) << strerror(errno);
    if (rc != 0 || !m.name) break;
    Entry e{std::string(m.name, m.name_length), {}};
    std::vector<char> buf(chunk);
    int64_t got;
    while ((got = ar_read(ar, &m, buf.data(), buf.size())) > 0) e.data.append(buf.data(), size_t(got));
    // The inner loop stops on 0 or on a negative result; only 0 means the member was read to its
    // end.
    EXPECT_EQ(got, 0);
    EXPECT_EQ(e.data.size(), size_t(m.size));
    out.push_back(std::move(e));
  }
  EXPECT_EQ(ar_close(ar), 0);
  return out;
}

}  // namespace

// Members of an archive made by the system's ar tool read back exactly as
// "ar p" prints them: long names from the "//" table, odd sizes with their
// pad byte, an empty member.
TEST(ArTest, MatchesArTool) {
  if (!testutil::have_tool("ar")) PELMORIX_TOOL_MISSING() << "ar not installed";
  TempDir dir;
  // The order matters: ar stores members in command-line order, and the loop below compares by
  // index. Names go into the shell command unquoted, so they must stay free of spaces and shell
  // characters.
  const std::vector<Entry> files = {
      {"odd5.txt", "hello"},
      {"model_bundle_member_with_long_name.json", testutil::random_bytes(1001, 7)},
      {"empty", ""},
      {"another_quite_long_name.bin", testutil::random_text(4096, 3)},
      {"last", "xyz"},
  };
  std::string cmd = "cd " + dir.path() + " && ar rc bundle.a";
  for (const auto& f : files) {
    testutil::write_file(dir.file(f.name), f.data);
    cmd += " " + f.name;
  }
  ASSERT_EQ(testutil::run(cmd), 0);

  // One byte at a time, then a size that splits members unevenly (1001 bytes is ten chunks and one
  // byte over), then a buffer larger than the biggest member, 4096.
  for (size_t chunk : {size_t(1), size_t(100), size_t(65536)}) {
    auto got = read_all(dir.file("bundle.a"), chunk);
    ASSERT_EQ(got.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(got[i].name, files[i].name);
      int st = -1;
      std::string ref =
          testutil::run_output("cd " + dir.path() + " && ar p bundle.a " + files[i].name, &st);
      ASSERT_EQ(st, 0);
      EXPECT_EQ(got[i].data, ref) << files[i].name;
      EXPECT_EQ(got[i].data, files[i].data) << files[i].name;
    }
  }
}

TEST(ArTest, PadByteAndMemberFields) {
  TempDir dir;
  std::string path = dir.file("pad.a");
  // The first header begins at offset 8 and its data at 68. The data ends at 73, where the pad
  // byte sits, so the second header is at 74.
  testutil::write_file(path, "!<arch>\n" + ar_member("five/", "12345") + ar_member("next/", "abcdef"));
  ArFile* ar = ar_open(path.c_str(), "r");
  ASSERT_NE(ar, nullptr);
  ArMember m;
  ASSERT_EQ(ar_next_member(ar, &m), 0);
  EXPECT_EQ(std::string(m.name, m.name_length), "five");
  EXPECT_EQ(m.size, 5);
  EXPECT_EQ(m.mtime, 1700000000);
  char buf[100];
  // The buffer has room for 100 bytes, yet the read must stop at the member's end and not run into
  // the next header.
  EXPECT_EQ(ar_read(ar, &m, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  EXPECT_EQ(ar_read(ar, &m, buf, sizeof buf), 0);  // the pad byte is not data
  ASSERT_EQ(ar_next_member(ar, &m), 0);
  EXPECT_EQ(std::string(m.name, m.name_length), "next");
  EXPECT_EQ(ar_read(ar, &m, buf, sizeof buf), 6);
  ASSERT_EQ(ar_next_member(ar, &m), 0);
  EXPECT_EQ(m.name, nullptr);
  EXPECT_EQ(m.name_length, 0);
  EXPECT_EQ(ar_close(ar), 0);
}

TEST(ArTest, NamesAndSkippedMembers) {
  TempDir dir;
  const std::string long23 = "abcdefghijklmnopqrstuvw";  // 23 characters
  ASSERT_EQ(long23.size(), 23u);
  // Each table entry ends in "/\n". The first takes 23 + 2 = 25 bytes, so the second name starts
  // at offset 25 and its member is called "/25".
  std::string table = long23 + "/\n" + "second_long_name_here.x/\n";
  // Seven members go in and four come out: "/", "//" and "/SYM64/" are consumed without being
  // returned. "sixteen_chars_xx" fills the whole name field and so has no closing slash, while in
  // "sp ace/" the slash ends the name and the inner space is kept.
  std::string body = "!<arch>\n" + ar_member("/", "symbols") + ar_member("//", table) +
                     ar_member("/0", "first") + ar_member("/SYM64/", "skip me") +
                     ar_member("/" + std::to_string(long23.size() + 2), "second!") +
                     ar_member("sixteen_chars_xx", "full") + ar_member("sp ace/", "s");
  std::string path = dir.file("names.a");
  testutil::write_file(path, body);
  auto got = read_all(path);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, long23);
  EXPECT_EQ(got[0].data, "first");
  EXPECT_EQ(got[1].name, "second_long_name_here.x");
  EXPECT_EQ(got[1].data, "second!");
  EXPECT_EQ(got[2].name, "sixteen_chars_xx");
  EXPECT_EQ(got[3].name, "sp ace");
}

TEST(ArTest, MagicOnlyArchiveIsEmpty) {
  TempDir dir;
  std::string path = dir.file("empty.a");
  testutil::write_file(path, "!<arch>\n");
  ArFile* ar = ar_open(path.c_str(), "r");
  ASSERT_NE(ar, nullptr);
  ArMember m;
  // Preset to a non-null value so that the null seen below must have been stored by the call.
  m.name = "x";
  EXPECT_EQ(ar_next_member(ar, &m), 0);
  EXPECT_EQ(m.name, nullptr);
  EXPECT_EQ(ar_next_member(ar, &m), 0);  // stays at the end
  EXPECT_EQ(m.name, nullptr);
  ar_close(ar);
}

// Malformed archives: the first bad header gives EINVAL and leaves the
// archive unusable for every later call.
TEST(ArTest, MalformedHeadersMakeArchiveUnusable) {
  struct Case {
    const char* what;
    std::string body;
  };
  // Placed before and after each bad part. The first copy shows that reading works up to the
  // fault; the second shows that the reader doesn't recover by finding a later valid header.
  const std::string good = ar_member("ok/", "data");
  // The table "name/\n" has 6 bytes, so offset 6 is the first one outside it. In "newline first",
  // offset 0 lands on the newline itself, leaving no name or slash before it. "name/ " has an even
  // length, so ar_member adds no pad newline that could be mistaken for a terminator.
  const std::vector<Case> cases = {
      {"letter in size", ar_header("bad/", "12a4") + "xxxx"},
      {"size overflow", ar_header("big/", "9999999999")},
      {"bad end marker", ar_header("bad/", "4").replace(58, 2, "XX") + "data"},
      {"long name without table", ar_header("/0", "4") + "data"},
      {"offset beyond table", ar_member("//", "name/\n") + ar_header("/6", "4") + "data"},
      {"no slash before newline", ar_member("//", "name\n") + ar_header("/0", "4") + "data"},
      {"newline first", ar_member("//", "\nname/\n") + ar_header("/0", "4") + "data"},
      {"no newline", ar_member("//", "name/ ") + ar_header("/0", "4") + "data"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file("bad.a");
    testutil::write_file(path, "!<arch>\n" + good + c.body + good);
    ArFile* ar = ar_open(path.c_str(), "r");
    ASSERT_NE(ar, nullptr);
    ArMember m;
    ASSERT_EQ(ar_next_member(ar, &m), 0);
    EXPECT_EQ(std::string(m.name, m.name_length), "ok");
    errno = 0;
    // The four data bytes of "ok" were never read, so this call has to skip them before it reaches
    // the bad part. In the table cases it also takes in "//" before failing on the member after
    // it.
    EXPECT_EQ(ar_next_member(ar, &m), -1);
    EXPECT_EQ(errno, EINVAL);
    // A remaining count of -1 is the mark of an unusable archive.
    EXPECT_EQ(ar->remaining, -1);
    char buf[8];
    EXPECT_EQ(ar_read(ar, &m, buf, sizeof buf), -1);
    EXPECT_EQ(ar_next_member(ar, &m), -1);
    ar_close(ar);
  }
}

TEST(ArTest, TruncatedArchive) {
  TempDir dir;
  std::string path = dir.file("cut.a");
  // "one/" has 10 data bytes and needs no pad, so the second header starts at 8 + 60 + 10 = 78.
  // The first cut leaves 30 bytes of that header; the second leaves 4 of the 10 data bytes.
  std::string full = "!<arch>\n" + ar_member("one/", "0123456789") + ar_member("two/", "abc");
  // Cut inside the second header: a short header read is an error.
  testutil::write_file(path, full.substr(0, 8 + 60 + 10 + 30));
  ArFile* ar = ar_open(path.c_str(), "r");
  ASSERT_NE(ar, nullptr);
  ArMember m;
  ASSERT_EQ(ar_next_member(ar, &m), 0);
  EXPECT_EQ(ar_next_member(ar, &m), -1);
  ar_close(ar);

  // Cut inside member data: ar_read fails and the archive is unusable.
  testutil::write_file(path, full.substr(0, 8 + 60 + 4));
  ar = ar_open(path.c_str(), "r");
  ASSERT_NE(ar, nullptr);
  ASSERT_EQ(ar_next_member(ar, &m), 0);
  char buf[16];
  // Four bytes are present, but the result is -1 and not a short count, so a caller can't take the
  // cut for a normal end.
  EXPECT_EQ(ar_read(ar, &m, buf, sizeof buf), -1);
  EXPECT_EQ(ar_next_member(ar, &m), -1);
  ar_close(ar);
}

// A long-name table claiming 2 GB in a 69-byte archive: refused after the
// bytes that are there, never allocated up front.
TEST(ArTest, LongNameTableLargerThanTheArchive) {
  TempDir dir;
  std::string path = dir.file("claim.a");
  // The 46 spaces fill the rest of the name field and leave mtime, owner, group and mode blank,
  // which puts the size at offset 48. The claimed size is one below the largest 32-bit signed
  // value.
  std::string hdr = "//" + std::string(46, ' ') + "2147483646" + "\x60\n";
  ASSERT_EQ(hdr.size(), 60u);
  testutil::write_file(path, "!<arch>\n" + hdr + "a");
  ASSERT_EQ(testutil::read_file(path).size(), 69u);
  ArFile* ar = ar_open(path.c_str(), "r");
  ASSERT_NE(ar, nullptr);
  ArMember m;
  EXPECT_EQ(ar_next_member(ar, &m), -1);
  EXPECT_EQ(ar_next_member(ar, &m), -1);
  ar_close(ar);
}

TEST(ArTest, OpenAndMisuse) {
  TempDir dir;
  std::string path = dir.file("x.a");
  errno = 0;
  // The file doesn't exist yet, so EINVAL rather than ENOENT shows that the mode is rejected
  // before the missing file is noticed.
  EXPECT_EQ(ar_open(path.c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ar_open(dir.file("missing.a").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);

  testutil::write_file(path, "!<arch");  // short magic
  errno = 0;
  EXPECT_EQ(ar_open(path.c_str(), "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Full length with one wrong letter, so the content of the magic is compared and not just its
  // size.
  testutil::write_file(path, "!<arkh>\n");
  errno = 0;
  EXPECT_EQ(ar_open(path.c_str(), "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);

  // Writing gives an archive with just the magic; reading calls are refused.
  ArFile* w = ar_open(path.c_str(), "w");
  ASSERT_NE(w, nullptr);
  ArMember m;
  char buf[4];
  errno = 0;
  EXPECT_EQ(ar_next_member(w, &m), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(ar_read(w, &m, buf, 4), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ar_close(w), 0);
  EXPECT_EQ(testutil::read_file(path), "!<arch>\n");

  // Opens the archive just written, which also shows that a file holding only the magic is
  // accepted for reading.
  ArFile* r = ar_open(path.c_str(), "r");
  ASSERT_NE(r, nullptr);
  errno = 0;
  EXPECT_EQ(ar_next_member(r, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
  errno = 0;
  EXPECT_EQ(ar_read(r, nullptr, buf, 4), -1);
  EXPECT_EQ(errno, EFAULT);
  ar_close(r);
}

TEST(ZlibBufferTest, RoundTripAndFailures) {
  // Both vectors are reused throughout, so the comparisons below also depend on each call
  // replacing old contents instead of appending.
  std::vector<char> packed, unpacked;
  // No input at all is a failure, unlike the compressed form of an empty text tested at the end.
  EXPECT_FALSE(zlib_inflate_to_vector("", 0, unpacked));

  const std::string text = testutil::random_text(1 << 20, 11);
  ASSERT_TRUE(zlib_deflate_to_vector(text.data(), text.size(), packed));
  ASSERT_GT(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);  // zlib wrapper, not gzip
  EXPECT_LT(packed.size(), text.size());
  ASSERT_TRUE(zlib_inflate_to_vector(packed.data(), packed.size(), unpacked));
  EXPECT_EQ(std::string(unpacked.begin(), unpacked.end()), text);
  // A limit: exactly the text's size passes; one byte less stops.
  EXPECT_TRUE(zlib_inflate_to_vector(packed.data(), packed.size(), unpacked, text.size()));
  EXPECT_FALSE(zlib_inflate_to_vector(packed.data(), packed.size(), unpacked, text.size() - 1));
  // After a refusal the output still holds bytes, here more than the limit, so callers must go by
  // the return value and not by the vector.
  EXPECT_GT(unpacked.size(), text.size() - 1);
  // The text is 1048576 bytes. Ending below 100000 shows that inflation stops soon after passing
  // the limit, not after unpacking everything.
  EXPECT_FALSE(zlib_inflate_to_vector(packed.data(), packed.size(), unpacked, 1000));
  EXPECT_LT(unpacked.size(), size_t(100000));

  // Cut short, or damaged: false.
  EXPECT_FALSE(zlib_inflate_to_vector(packed.data(), packed.size() - 10, unpacked));
  std::vector<char> damaged = packed;
  // XOR with a nonzero value is certain to change the byte, whatever it held.
  damaged[damaged.size() / 2] ^= 0x55;
  damaged[damaged.size() / 2 + 1] ^= 0x55;
  EXPECT_FALSE(zlib_inflate_to_vector(damaged.data(), damaged.size(), unpacked));

  // The empty text compresses to a valid stream that inflates to nothing.
  ASSERT_TRUE(zlib_deflate_to_vector("", 0, packed));
  ASSERT_TRUE(zlib_inflate_to_vector(packed.data(), packed.size(), unpacked));
  EXPECT_TRUE(unpacked.empty());
}
