// driver --read_filter ReadNameFilter end to end: samtools view -N picks the
// same reads from the input, for text name lists and for LMDB sets written
// by python3-lmdb.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>

#include "driver/filter/filter_cli_util.h"
#include "driver/readfilter_sim.h"

using namespace filtercli;

namespace {

// The input is built once and shared by the tests, which only read it and write outputs under
// other names. A null tmp means samtools is absent; ready and haveDb record whether the two build
// steps worked.
class ReadNameCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves tmp null, which SetUp later turns into the missing-tool report for
    // each test.
    if (!testutil::have_tool("samtools")) return;
    tmp = new TempDir;
    std::mt19937 rng(77);
    std::string ref(100000, 'A');
    for (char& c : ref) c = "ACGT"[rng() % 4];
    std::string fa = ">chr1\n";
    for (size_t i = 0; i < ref.size(); i += 70) fa += ref.substr(i, 70) + "\n";
    testutil::write_file(tmp->file("ref.fa"), fa);
    // No read of the input is a duplicate yet, so the marked ones are the
    // named ones.
    std::istringstream in(filtersim::generateSam(4242, 1500, &ref));
    std::string sam, line;
    // A set holds each name once however many records carry it, so the list below picks whole read
    // names, with all their records.
    std::set<std::string> names;
    while (std::getline(in, line)) {
      if (line[0] != '@') {
        size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        // Clears the duplicate bit and keeps the rest: 1123 becomes 99, while 99 stays as it is.
        // The mark_dup checks rely on no input record having the bit.
        int flag = std::stoi(line.substr(t1 + 1, t2 - t1 - 1)) & ~1024;
        line = line.substr(0, t1 + 1) + std::to_string(flag) + line.substr(t2);
        names.insert(line.substr(0, t1));
      }
      sam += line + "\n";
    }
    testutil::write_file(tmp->file("sim.sam"), sam);
    // Every third name, and a few that no read has.
    std::string list = "# listed reads\n";
    int i = 0;
    // Takes names 0, 3, 6 and so on in sorted order, so ten names would give four listed ones.
    for (const std::string& n : names)
      if (i++ % 3 == 0) list += n + "\n";
    list += "absent_1\nabsent_2\n";
    testutil::write_file(tmp->file("names.txt"), list);
    // The result is only stored here; SetUp asserts it, so a failed build fails each test.
    ready = run("cd " + quote(tmp->path()) +
                " && samtools faidx ref.fa && samtools sort --no-PG -o sim.bam sim.sam 2>/dev/null"
                " && samtools index sim.bam") == 0;
    // Stores each listed name as a key with an empty value, skipping the comment line, so the set
    // equals the text list. With subdir=False the database is a single file, and lock=False leaves
    // no lock file beside it.
    haveDb = run("/usr/bin/python3 -c 'import lmdb\ne=lmdb.open(\"" + tmp->file("names.db") +
                 "\",subdir=False,lock=False)\nwith e.begin(write=True) as t:\n"
                 " for l in open(\"" + tmp->file("names.txt") + "\"):\n"
                 "  l=l.strip()\n  if l and l[0]!=\"#\": t.put(l.encode(),b\"\")\n' 2>/dev/null") == 0;
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }
  void SetUp() override {
    if (!tmp) PELMORIX_TOOL_MISSING() << "samtools is needed";
    ASSERT_TRUE(ready);
  }
  static std::string path(const std::string& n) { return tmp->file(n); }
  // The args go to the shell as they are, so callers must quote the paths inside them.
  static std::string records(const std::string& bam, const std::string& args = "") {
    int st = 0;
    std::string out = run_output("samtools view " + args + " " + quote(bam), &st);
    EXPECT_EQ(st, 0);
    return out;
  }
  // The filter is not quoted here. Callers quote just the path, and the shell joins
  // 'names.txt',exclude=true into one word.
  static Outcome readWriter(const std::string& filter, const std::string& out, int threads = 2) {
    return runDriver(tmp->path(), "-t " + std::to_string(threads) + " -r " + quote(path("ref.fa")) + " -i " +
                                      quote(path("sim.bam")) + " --read_filter " + filter + " --algo ReadWriter " +
                                      quote(out));
  }

  static TempDir* tmp;
  static bool ready;
  static bool haveDb;
};
TempDir* ReadNameCli::tmp = nullptr;
bool ReadNameCli::ready = false;
bool ReadNameCli::haveDb = false;

TEST_F(ReadNameCli, KeepsDropsAndMarksWhatSamtoolsNames) {
  const std::string input = path("sim.bam");
  const std::string all = records(input);
  const std::string named = records(input, "-N " + quote(path("names.txt")));
  // The records that samtools leaves out of its selection.
  const std::string others = records(input, "-N " + quote(path("names.txt")) + " -o /dev/null -U /dev/stdout");
  // Guards against empty selections. About a third of the names are listed, so the remaining
  // records must outnumber the named ones.
  ASSERT_GT(named.size(), 1000u);
  ASSERT_GT(others.size(), named.size());
  std::vector<std::string> lists = {path("names.txt")};
  // Without the Python module the LMDB half is left out; with it, a database that could not be
  // written is a failure and not a silent skip.
  if (run("/usr/bin/python3 -c 'import lmdb' 2>/dev/null") == 0) {
    ASSERT_TRUE(haveDb);
    lists.push_back(path("names.db"));
  }
  int serial = 0;
  for (const std::string& list : lists) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(list + " -t " + std::to_string(threads));
      // The three runs below reuse this path, so each output is checked before the next run
      // overwrites it.
      const std::string out = path("o" + std::to_string(serial++) + ".bam");
      Outcome o = readWriter("ReadNameFilter,read_name_file=" + quote(list), out, threads);
      ASSERT_EQ(o.status, 0) << o.err;
      // Compares the full record text, so order, flags and tags must survive as well as the choice
      // of reads.
      EXPECT_EQ(records(out), named);

      o = readWriter("ReadNameFilter,read_name_file=" + quote(list) + ",exclude=true", out, threads);
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(records(out), others);

      // With mark_dup the listed reads stay in the output and get flag 1024, so the total count
      // must equal the input's.
      o = readWriter("ReadNameFilter,read_name_file=" + quote(list) + ",exclude=true,mark_dup", out, threads);
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(run("samtools quickcheck " + quote(out)), 0);
      EXPECT_EQ(records(out, "-c"), records(input, "-c"));
      // The condition yields lists[0] in either case: samtools needs the text list even when the
      // driver read the LMDB set.
      EXPECT_EQ(records(out, "-c -f 1024"), records(input, "-c -N " + quote(list == lists[0] ? list : lists[0])));
      // Marked records differ from the input in the flag alone.
      EXPECT_EQ(records(out, "-F 1024"), others);
    }
  }
}

TEST_F(ReadNameCli, FaultsEndTheRunWithStatusOne) {
  struct Case {
    std::string filter;
    std::string err;
  };
  // The two missing files differ in suffix and are expected to fail with different messages, one
  // from LMDB and one from opening a text file. The last case gives a valid read_name, so the
  // fault lies in the include value.
  const Case cases[] = {
      {"ReadNameFilter,read_name_file=" + quote(path("missing.db")),
       "mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): No such file or "
       "directory\n"},
      {"ReadNameFilter,read_name_file=" + quote(path("missing.txt")),
       "Error: ReadNameFilter: Failed to open file " + path("missing.txt") + ", No such file or directory\n"},
      {"ReadNameFilter,include=Yes,read_name=x", "Error: ReadNameFilter: Invalid include value Yes\n"},
  };
  // All cases share this path, so a file left by one would also fail the cases after it.
  const std::string out = path("bad.bam");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Outcome o = readWriter(c.filter, out);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(has(o.err, c.err)) << o.err;
    EXPECT_FALSE(testutil::file_exists(out));
  }
  Outcome o = readWriter("ReadNameFilter,read_name_file=" + quote(path("missing.db")), out);
  EXPECT_TRUE(has(o.err, "mdb failed")) << o.err;
}

}  // namespace
