// Read-name sets in memory and in LMDB, and the read-name filter's options
// and decisions. LMDB's own tools (mdb_dump, mdb_stat) and python3-lmdb
// judge the stored form.
#include "readdata/filter/ReadNameFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/filter_test_util.h"
#include "readdata/read_test_util.h"
#include "support/test_util.h"

using filtertest::capture;
using filtertest::make;
using testutil::TempDir;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The names of a database as mdb_dump -n -p prints its keys.
std::set<std::string> dumpedNames(const std::string& db) {
  // Dumps the keys with LMDB's own tool, so the comparison does not rest on StringMdbSet reading
  // back its own writes. -n opens the path as a plain file instead of a directory, and -p prints
  // printable bytes as they are.
  int st = 0;
  std::string out = testutil::run_output("mdb_dump -n -p '" + db + "'", &st);
  EXPECT_EQ(st, 0);
  // After the header ("HEADER=END"), keys and empty values alternate, each a
  // line starting with a space.
  std::set<std::string> names;
  size_t at = out.find("HEADER=END\n");
  EXPECT_NE(at, std::string::npos);
  // "HEADER=END" and its newline are 11 bytes, so at now stands on the first key line.
  at += 11;
  bool key = true;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl - at);
    at = nl + 1;
    if (line == "DATA=END") break;
    // The names dumped here hold printable characters without backslashes, so the text after the
    // leading space is the name itself.
    if (key) names.insert(line.substr(1));
    key = !key;
  }
  return names;
}

// Returns the entry count as text: from "Entries: 150000" it gives "150000", as the label with its
// blank is 9 bytes. Output without the label gives "", which equals no count, so the caller's
// check fails.
std::string mdbStatEntries(const std::string& db) {
  std::string out = testutil::run_output("mdb_stat -n '" + db + "'");
  size_t at = out.find("Entries: ");
  if (at == std::string::npos) return "";
  return out.substr(at + 9, out.find('\n', at) - at - 9);
}

}  // namespace

TEST(StringHashSet, AddContainsAndLoad) {
  TempDir tmp;
  StringHashSet s;
  EXPECT_TRUE(s.add("a"));
  // A repeated name also returns true: the result tells that the name is in the set, not that it
  // is new. The size shows that it was stored once.
  EXPECT_TRUE(s.add("a"));
  EXPECT_EQ(s.size(), 1u);
  // Blank lines add the empty name, a leading blank keeps a following '#',
  // CRLF ends are removed, a first-byte '#' skips the line, a last line
  // without newline counts.
  testutil::write_file(tmp.file("n.txt"), "r1\n\n  #r2\t\n#comment\nr3\r\n\tr4  \nr5");
  EXPECT_TRUE(s.load(tmp.file("n.txt").c_str()));
  for (const char* n : {"", "#r2", "r1", "r3", "r4", "r5", "a"}) EXPECT_TRUE(s.contains(n)) << n;
  for (const char* n : {"#comment", "comment", "r3\r", " r4", "r"}) EXPECT_FALSE(s.contains(n)) << n;
  // Six names come from the file (r1, the empty name, #r2, r3, r4, r5) and "a" was there before,
  // so load adds to a set and does not clear it.
  EXPECT_EQ(s.size(), 7u);
  // A missing file is told by the return value alone. The message a user sees comes from the
  // filter, as its option cases check.
  std::string err = capture([&] { EXPECT_FALSE(s.load(tmp.file("missing.txt").c_str())); });
  EXPECT_EQ(err, "");

  // Many names over several blocks, and one longer than a block.
  StringHashSet big;
  // The tail of 0 to 12 x's varies the lengths. For i = 199999 the remainder is 7, so the stored
  // name ends in seven x's and the bare "name_199999" checked below must be absent.
  for (int i = 0; i < 200000; ++i) big.add(("name_" + std::to_string(i) + std::string(i % 13, 'x')).c_str());
  std::string huge(1 << 21, 'h');
  big.add(huge.c_str());
  EXPECT_EQ(big.size(), 200001u);
  EXPECT_TRUE(big.contains(("name_199999" + std::string(199999 % 13, 'x')).c_str()));
  EXPECT_FALSE(big.contains("name_199999"));
  EXPECT_TRUE(big.contains(huge.c_str()));
  EXPECT_FALSE(big.contains("name_200000"));
}

TEST(StringMdbSet, GrowsPastItsMapAndReadsBack) {
  if (!testutil::have_tool("mdb_dump") || !testutil::have_tool("mdb_stat")) PELMORIX_TOOL_MISSING() << "lmdb-utils needed";
  TempDir tmp;
  const std::string db = tmp.file("names.db");
  std::set<std::string> added;
  {
    // The writer lives in this inner scope and is gone before the reader and the LMDB tools open
    // the file. The database is opened with MDB_NOLOCK, under which LMDB does not keep readers and
    // writers apart.
    StringMdbSet s(db, "w", 10485760);
    EXPECT_EQ(s.mapSize(), 10485760u);
    // About 30 MiB of pages: the map doubles twice or more.
    for (int i = 0; i < 150000; ++i) {
      // The largest product, 149999 * 7919 = 1187842081, fits an int. The number makes each name
      // distinct, and the longest name stays well below LMDB's default key limit of 511 bytes.
      std::string n = "read:" + std::to_string(i * 7919) + ":" + std::string(60 + i % 50, 'a' + i % 26);
      EXPECT_TRUE(s.add(n.c_str()));
      added.insert(n);
    }
    EXPECT_TRUE(s.add(added.begin()->c_str()));  // present: unchanged
    // The call still reports success. StringHashSet differs here: it does store the empty name.
    EXPECT_TRUE(s.add(""));                        // never stored
    EXPECT_EQ(s.size(), added.size());
    // 40 MiB is the size after two doublings, 10 to 20 to 40, and the remainder check below holds
    // the map to whole multiples of its first size.
    EXPECT_GE(s.mapSize(), 40u << 20);
    EXPECT_EQ(s.mapSize() % 10485760, 0u);
  }
  // No lock file beside it, no subdirectory.
  EXPECT_FALSE(testutil::file_exists(db + "-lock"));
  StringMdbSet r(db, "r", 10485760);
  EXPECT_EQ(r.size(), added.size());
  for (const std::string& n : added) ASSERT_TRUE(r.contains(n.c_str())) << n;
  // "read:1" begins many stored names, such as the one for 20 * 7919 = 158380, so this shows that
  // a lookup needs the whole key.
  EXPECT_FALSE(r.contains("read:1"));
  EXPECT_FALSE(r.contains(""));
  // find returns a status in which 0 means present, the reverse of contains.
  EXPECT_EQ(r.find(added.begin()->c_str()), 0);
  EXPECT_NE(r.find("nothing"), 0);
  EXPECT_EQ(dumpedNames(db), added);
  EXPECT_EQ(mdbStatEntries(db), std::to_string(added.size()));
}

TEST(StringMdbSet, OtherMembers) {
  TempDir tmp;
  const std::string db = tmp.file("m.db");
  StringMdbSet s;
  s.reopen(db, "w", 1 << 20);
  std::vector<std::string> list;
  for (int i = 0; i < 20000; ++i) list.push_back("n" + std::to_string(i) + std::string(40, 'z'));
  // The names alone take 908890 bytes, and with LMDB's entry headers added they no longer fit the
  // map of 1048576 bytes.
  EXPECT_TRUE(s.addAll(list));  // grows past 1 MiB and stores the list again
  EXPECT_EQ(s.size(), list.size());
  EXPECT_GT(s.mapSize(), 1u << 20);
  // remove gives 0 for a name it deleted and -1 for one that is not there.
  EXPECT_EQ(s.remove(list[5].c_str()), 0);
  EXPECT_EQ(s.remove(list[5].c_str()), -1);
  EXPECT_FALSE(s.contains(list[5].c_str()));
  EXPECT_EQ(s.size(), list.size() - 1);
  // load fills it from a text file, one transaction a name.
  testutil::write_file(tmp.file("more.txt"), "x1\n#x2\n x3 \n");
  EXPECT_TRUE(s.load(tmp.file("more.txt").c_str()));
  EXPECT_TRUE(s.contains("x1") && s.contains("x3") && !s.contains("#x2"));
  s.close();
  // A second close must do nothing, and the destructor still runs after it.
  s.close();
}

TEST(StringMdbSet, FailuresPrintTheCallAndThrow) {
  TempDir tmp;
  // The exception is caught inside the lambda, so capture returns normally with the printed text.
  std::string err = capture([&] {
    try {
      StringMdbSet s(tmp.file("missing.db"), "r", 10485760);
      ADD_FAILURE() << "opened a missing database";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "mdb failed");
    }
  });
  EXPECT_TRUE(has(err, "readdata/ReadNameFilter:")) << err;
  EXPECT_TRUE(has(err, ": mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): "
                       "No such file or directory\n"))
      << err;
  // A key beyond LMDB's limit is an error, not a name reported as stored.
  StringMdbSet w(tmp.file("w.db"), "w", 10485760);
  // 600 bytes exceed LMDB's default limit of 511, so mdb_put itself refuses the key.
  std::string longName(600, 'n');
  err = capture([&] {
    try {
      w.add(longName.c_str());
      ADD_FAILURE() << "stored a key beyond the limit";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "mdb failed");
    }
  });
  EXPECT_TRUE(has(err, ": mdb_put(txn, dbi, &key, &data, MDB_NODUPDATA): ")) << err;
  // The failed put left nothing behind, and the set still answers after the throw.
  EXPECT_EQ(w.size(), 0u);
}

TEST(StringMdbSet, ReadsADatabaseWrittenByPythonLmdb) {
  if (testutil::run("/usr/bin/python3 -c 'import lmdb' 2>/dev/null") != 0) PELMORIX_TOOL_MISSING() << "python3-lmdb needed";
  TempDir tmp;
  const std::string db = tmp.file("py.db");
  // subdir=False and lock=False match the flags StringMdbSet opens with, and leaving the with
  // block commits the names. The shell gets the script in single quotes, so its Python strings use
  // double quotes.
  ASSERT_EQ(testutil::run("/usr/bin/python3 -c 'import lmdb\n"
                          "e=lmdb.open(\"" + db + "\",subdir=False,lock=False,map_size=1<<24)\n"
                          "with e.begin(write=True) as t:\n"
                          " [t.put((\"p%d\"%i).encode(),b\"\") for i in range(5000)]\n'"),
            0);
  StringMdbSet r(db, "r", 10485760);
  EXPECT_EQ(r.size(), 5000u);
  EXPECT_TRUE(r.contains("p0") && r.contains("p4999"));
  EXPECT_FALSE(r.contains("p5000"));
}

namespace {

// r1 to r6 are spread over the lists while r0 and r7 are in none, so the results tell listed reads
// from unlisted ones. U.DB holds plain text despite its ending.
struct Fixture {
  TempDir tmp;
  Fixture() {
    testutil::write_file(tmp.file("a.txt"), "r1\nr2\n");
    testutil::write_file(tmp.file("b.txt"), "r3\n");
    testutil::write_file(tmp.file("c.txt"), "r4\n");
    testutil::write_file(tmp.file("U.DB"), "r5\n");
    // This writer is local to the constructor, so it is gone before a filter opens d.db.
    StringMdbSet db(tmp.file("d.db"), "w", 1 << 20);
    db.add("r6");
  }
  std::string f(const char* n) const { return tmp.file(n); }
};

// The names among r0..r7 (flag 0, or 1024 when marked) that pass.
std::string decisions(ReadFilter* f) {
  std::string out;
  for (int i = 0; i <= 7; ++i) {
    std::string n = "r" + std::to_string(i);
    // Each name gets a fresh read, since marking sets the flag on the read passed in.
    auto read = readtest::simple_read(100, "10M", 10, 0, n);
    Read* r = f->apply(read.get());
    if (!r) continue;
    EXPECT_EQ(r, read.get());
    out += n + (r->flag & 1024 ? "d" : "") + " ";
  }
  return out;
}

}  // namespace

TEST(ReadNameFilter, OptionsAndDecisions) {
  Fixture fx;
  const std::string a = fx.f("a.txt"), b = fx.f("b.txt"), c = fx.f("c.txt"), d = fx.f("d.db");
  struct Case {
    std::string options;
    std::string kept;  // "" with ok=false: not created
    bool ok;
    std::string err;
  };
  // A semicolon starts a new list with its own options. With a.txt included and r1 excluded, r1 is
  // dropped by the exclude list, r2 passes by the include list, and the rest are in neither.
  // mark_dup works by being present: mark_dup=false gives r1d as well.
  const Case cases[] = {
      {"", "r0 r1 r2 r3 r4 r5 r6 r7 ", true, ""},
      {",", "r0 r1 r2 r3 r4 r5 r6 r7 ", true, ""},
      {",read_name=r1|r3", "r1 r3 ", true, ""},
      {",read_name=r1,exclude=true", "r0 r2 r3 r4 r5 r6 r7 ", true, ""},
      {",read_name=r1,exclude=true,mark_dup", "r0 r1d r2 r3 r4 r5 r6 r7 ", true, ""},
      {",read_name=r1,exclude=true,mark_dup=false", "r0 r1d r2 r3 r4 r5 r6 r7 ", true, ""},
      // The exclude lists are asked first; a read in neither list is dropped.
      {",read_name_file=" + a + ";read_name=r1,exclude=true", "r2 ", true, ""},
      {",read_name=r1,exclude=TRUE", "r0 r2 r3 r4 r5 r6 r7 ", true, ""},
      // "exclude" sorts before "include": include decides.
      {",read_name=r1,include=false,exclude=false", "r0 r2 r3 r4 r5 r6 r7 ", true, ""},
      {",read_name=r1,exclude=true,include=true", "r1 ", true, ""},
      {",read_name=r1,include=TRUE", "r1 ", true, ""},
      {",read_name_file=" + a + "|" + b + "|" + d, "r1 r2 r3 r6 ", true, ""},
      {",read_name_file=" + d + ",exclude=true,mark_dup", "r0 r1 r2 r3 r4 r5 r6d r7 ", true, ""},
      // Only lower-case ".db" names a database.
      {",read_name_file=" + fx.f("U.DB"), "r5 ", true, ""},
      {",read_name=r1,include=Yes", "", false, "Error: ReadNameFilter: Invalid include value Yes\n"},
      {",read_name=", "", false, "Error: ReadNameFilter: Empty read_name param\n"},
      {",read_name_file=", "", false, "Error: ReadNameFilter: Empty read_name_file param\n"},
      {",bogus=1,read_name=r1", "", false, "Error: ReadNameFilter: Unknown option bogus\n"},
      {",read_name_file=" + a + "|" + fx.f("nope.txt") + "|" + c, "", false,
       "Error: ReadNameFilter: Failed to open file " + fx.f("nope.txt") + ", No such file or directory\n"},
      // Every fault is reported.
      {",include=no,read_name=;exclude=maybe,x=1", "", false,
       "Error: ReadNameFilter: Invalid include value no\nError: ReadNameFilter: Empty read_name param\n"
       "Error: ReadNameFilter: Invalid exclude value maybe\nError: ReadNameFilter: Unknown option x\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.options);
    std::string err;
    auto f = make(("ReadNameFilter" + k.options).c_str(), &err);
    EXPECT_EQ(err, k.err);
    ASSERT_EQ(f != nullptr, k.ok);
    if (!f) continue;
    EXPECT_EQ(decisions(f.get()), k.kept);
    // A per-thread copy decides the same with the shared sets.
    std::unique_ptr<ReadFilter> copy(f->clone(nullptr));
    EXPECT_EQ(decisions(copy.get()), k.kept);
  }
}

TEST(ReadNameFilter, TheSecondOfThreeFilesMissingLoadsOnlyTheFirst) {
  Fixture fx;
  ReadNameFilter f("ReadNameFilter");
  std::string opts = "read_name_file=" + fx.f("a.txt") + "|" + fx.f("nope.txt") + "|" + fx.f("c.txt");
  std::string err = capture([&] { EXPECT_FALSE(f.parseOptions(opts.c_str())); });
  EXPECT_TRUE(has(err, "nope.txt")) << err;
  // Loading stops at the first file that fails: the set from a.txt stays, and c.txt, though it
  // exists, is not loaded. The ASSERT guards the index below.
  ASSERT_EQ(f.includeSets.size(), 1u);
  EXPECT_TRUE(f.includeSets[0]->contains("r1"));
  EXPECT_FALSE(f.includeSets[0]->contains("r4"));
}

TEST(ReadNameFilter, AMissingDatabaseThrowsFromCreate) {
  TempDir tmp;
  std::string err = capture([&] {
    try {
      // A missing text list gives a printed message and a null filter, but a missing .db file
      // throws, so a caller has to handle both.
      createFilterFromString(("ReadNameFilter,read_name_file=" + tmp.file("gone.db")).c_str());
      ADD_FAILURE() << "created";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "mdb failed");
    }
  });
  EXPECT_TRUE(has(err, "mdb_env_open(")) << err;
}

TEST(ReadNameFilter, MarksAReadThatOwnsNoRecord) {
  auto f = make("ReadNameFilter,read_name=r1,exclude=true,mark_dup");
  ASSERT_TRUE(f);
  auto owned = readtest::simple_read(100, "10M", 10, 0, "r1");
  owned->getBases();
  Read plain(*owned);  // a plain Read over the same fields
  Read* r = f->apply(&plain);
  ASSERT_NE(r, nullptr);
  // This has to stop the test on failure: the unique_ptr below takes ownership and would otherwise
  // delete plain, which lives on the stack.
  ASSERT_NE(r, &plain);
  std::unique_ptr<Read> made(r);
  EXPECT_EQ(r->flag, 1024);
  EXPECT_STREQ(r->name, "r1");
  EXPECT_EQ(r->pos, owned->pos);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getBases()), 10), std::string(10, 'A'));
}
