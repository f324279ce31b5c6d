// Outputs under a temporary name beside them: put in place when finished,
// removed when abandoned, at exit, at quick_exit and on a terminating signal;
// non-regular paths written directly; stale indexes removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/exitcleanup.h"
#include "readdata/outputfile.h"
#include "support/test_util.h"

using testutil::file_exists;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

using testutil::list_dir;

OutputFile* g_unfinished = nullptr;

// Runs body in a child; returns its wait status.
int inChild(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

TEST(OutputFile, RegularOutputAppearsOnlyWhenFinished) {
  TempDir dir;
  const std::string out = dir.file("out.bam");
  {
    OutputFile f(out);
    EXPECT_FALSE(f.direct());
    EXPECT_EQ(f.target(), out);
    const std::string p = f.path();
    EXPECT_EQ(p.rfind(dir.path() + "/.out.bam.", 0), 0u) << p;
    // Created exclusively, with the mode of a normal output.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    write_file(p, "data");
    EXPECT_FALSE(file_exists(out));
    f.finish();
    EXPECT_FALSE(file_exists(p));
  }
  EXPECT_EQ(read_file(out), "data");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bam"});
}

TEST(OutputFile, AbandonedOutputLeavesOlderFileIntact) {
  TempDir dir;
  const std::string out = dir.file("out.bam");
  write_file(out, "older");
  write_file(out + ".bai", "older index");
  {
    OutputFile f(out);
    std::string idx = f.addIndex(out + ".bai");
    write_file(f.path(), "newer");
    write_file(idx, "newer index");
  }
  {
    OutputFile f(out);
    f.discard();
    f.finish();  // nothing left to put in place
  }
  EXPECT_EQ(read_file(out), "older");
  EXPECT_EQ(read_file(out + ".bai"), "older index");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
}

TEST(OutputFile, NonRegularPathsAreWrittenDirectly) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link.bam");
  write_file(dir.file("real.bam"), "x");
  ASSERT_EQ(symlink("real.bam", link.c_str()), 0);
  for (const std::string& p : {std::string("-"), fifo, std::string("/dev/null"), link}) {
    OutputFile f(p);
    EXPECT_TRUE(f.direct()) << p;
    EXPECT_EQ(f.path(), p == "-" ? "/dev/stdout" : p);  // "-" is standard output
    f.finish();
  }
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"link.bam", "pipe", "real.bam"}));
  EXPECT_EQ(read_file(dir.file("real.bam")), "x");
}

TEST(OutputFile, MissingDirectoryIsAnError) {
  TempDir dir;
  const std::string out = dir.file("no/such/out.bam");
  try {
    OutputFile f(out);
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Failed to open file " + out + ", No such file or directory\n");
  }
}

TEST(OutputFile, IndexGoesInPlaceAndStaleIndexesGo) {
  TempDir dir;
  const std::string out = dir.file("out.bam");
  for (const char* stale : {"out.bam.bai", "out.bai", "out.bam.crai", "out.bam.tbi"}) write_file(dir.file(stale), "old");
  write_file(dir.file("other.bam.bai"), "keep");
  OutputFile f(out);
  std::string idx = f.addIndex(out + ".csi");
  std::string skipped = f.addIndex(dir.file("never.bai"));
  write_file(f.path(), "bam");
  write_file(idx, "csi");
  f.skipIndex(skipped);
  EXPECT_FALSE(file_exists(skipped));
  f.finish();
  EXPECT_EQ(read_file(out), "bam");
  EXPECT_EQ(read_file(out + ".csi"), "csi");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"other.bam.bai", "out.bam", "out.bam.csi"}));
}

// Every index name that could sit beside an output, with and without other
// data files there: an output removes only the stale indexes that name it
// (its own name plus the suffixes of its kind, and the stem forms of BAM and
// CRAM while no other data file has that stem), never the index of another
// file that is there (an input beside it, or a neighbour).
TEST(OutputFile, RemovesOnlyTheStaleIndexesOfItsOwnName) {
  struct Case {
    const char* output;
    std::vector<std::string> others;   // data files beside it
    std::vector<std::string> removed;  // of the neighbour names below
  } cases[] = {
      {"out.bam", {}, {"out.bam.bai", "out.bam.csi", "out.bam.crai", "out.bam.tbi", "out.bam.idx", "out.bai",
                       "out.csi"}},
      {"out.bam", {"out.cram"}, {"out.bam.bai", "out.bam.csi", "out.bam.crai", "out.bam.tbi", "out.bam.idx"}},
      // out.bam.crai is the stem form of the index of out.bam.cram.
      {"out.bam", {"out.bam.cram"}, {"out.bam.bai", "out.bam.csi", "out.bam.tbi", "out.bam.idx", "out.bai",
                                     "out.csi"}},
      {"out.cram", {}, {"out.cram.crai", "out.cram.bai", "out.cram.csi", "out.cram.tbi", "out.cram.idx", "out.crai"}},
      {"out.cram", {"out.bam"}, {"out.cram.crai", "out.cram.bai", "out.cram.csi", "out.cram.tbi", "out.cram.idx"}},
      {"v.vcf.gz", {}, {"v.vcf.gz.tbi", "v.vcf.gz.csi", "v.vcf.gz.bai", "v.vcf.gz.crai", "v.vcf.gz.idx"}},
      {"v.vcf", {}, {"v.vcf.idx", "v.vcf.tbi", "v.vcf.csi", "v.vcf.bai", "v.vcf.crai"}},
      // An input CRAM and the BAM written from it under its name.
      {"in.cram.bam", {"in.cram"}, {"in.cram.bam.bai", "in.cram.bam.csi", "in.cram.bam.crai", "in.cram.bam.tbi",
                                    "in.cram.bam.idx"}},
      // A CRAM written beside the BAM it was made from.
      {"sample.cram", {"sample.bam"}, {"sample.cram.crai", "sample.cram.bai", "sample.cram.csi", "sample.cram.tbi",
                                       "sample.cram.idx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " beside " + std::to_string(c.others.size()) + " other files");
    TempDir dir;
    const std::string out = c.output;
    std::string stem = out.substr(0, out.rfind('.'));
    std::vector<std::string> present = c.others;
    for (const std::string& base : {out, stem})
      for (const char* s : {".bai", ".csi", ".crai", ".tbi", ".idx"}) present.push_back(base + s);
    for (const std::string& d : c.others)
      for (const char* s : {".bai", ".csi", ".crai", ".tbi"}) present.push_back(d + s);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    for (const std::string& f : present) write_file(dir.file(f), "old");
    OutputFile f(dir.file(out));
    write_file(f.path(), "new");
    f.finish();
    std::vector<std::string> want = {out};
    for (const std::string& n : present)
      if (std::find(c.removed.begin(), c.removed.end(), n) == c.removed.end()) want.push_back(n);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list_dir(dir.path()), want);
  }
}

TEST(OutputFile, DeferredOutputsWaitForTheRunsEnd) {
  TempDir dir;
  const std::string a = dir.file("a.bam"), b = dir.file("b.bam");
  OutputFile::deferUntilRunEnd();
  {
    OutputFile fa(a), fb(b);
    write_file(fa.path(), "A");
    write_file(fb.path(), "B");
    fa.finish();
    fb.finish();
  }
  EXPECT_FALSE(file_exists(a));
  EXPECT_FALSE(file_exists(b));
  OutputFile::commitAll();
  OutputFile::deferUntilRunEnd(false);
  EXPECT_EQ(read_file(a), "A");
  EXPECT_EQ(read_file(b), "B");
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

// A process that ends early, by each way out the program takes, removes its
// temporary outputs and its temporary directory with what is inside.
TEST(OutputFile, EarlyEndsRemoveTemporaries) {
  struct Case {
    const char* name;
    std::function<void()> end;
    bool signaled;
    int code;
  };
  const std::vector<Case> cases = {
      {"exit", [] { exit(1); }, false, 1},
      {"quick_exit", [] { quick_exit(255); }, false, 255},
      {"SIGTERM", [] { raise(SIGTERM); }, true, SIGTERM},
      {"SIGINT", [] { raise(SIGINT); }, true, SIGINT},
      {"SIGHUP", [] { kill(getpid(), SIGHUP); }, true, SIGHUP},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string out = dir.file("out.bam"), tmp = dir.file("job1");
    write_file(out, "older");
    int st = inChild([&] {
      ExitCleanup::installSignalHandlers();
      mkdir(tmp.c_str(), 0700);
      ExitCleanup::add(tmp.c_str(), ExitCleanup::Directory);
      mkdir((tmp + "/sub").c_str(), 0700);
      write_file(tmp + "/piece_1.bam", "p");
      write_file(tmp + "/sub/deep", "d");
      g_unfinished = new OutputFile(out);  // never deleted: the process ends first
      g_unfinished->addIndex(out + ".bai");
      write_file(g_unfinished->path(), "partial");
      c.end();
      _exit(99);
    });
    if (c.signaled) {
      ASSERT_TRUE(WIFSIGNALED(st)) << c.name;
      EXPECT_EQ(WTERMSIG(st), c.code) << c.name;
    } else {
      ASSERT_TRUE(WIFEXITED(st)) << c.name;
      EXPECT_EQ(WEXITSTATUS(st), c.code) << c.name;
    }
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.bam"}) << c.name;
    EXPECT_EQ(read_file(out), "older") << c.name;
  }
}

// Once the exit clean-up has begun (a signal or a failing thread), an output
// finished afterwards is not put in place: neither its data nor its index.
TEST(OutputFile, NothingGoesInPlaceOnceTheCleanUpHasBegun) {
  TempDir dir;
  const std::string out = dir.file("out.bam");
  int st = inChild([&] {
    OutputFile f(out);
    const std::string idx = f.addIndex(out + ".bai");
    write_file(f.path(), "bam");
    write_file(idx, "bai");
    ExitCleanup::run();
    try {
      f.finish();
    } catch (const RuntimeError& e) {
      _exit(std::string(e.what()).find("not put in place: the run is ending") != std::string::npos ? 7 : 8);
    }
    _exit(9);
  });
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

// A stream has no index beside it: OutputFile hands out no name for one
// ("/dev/null.bai", a FIFO's ".bai"); an index named elsewhere is kept.
TEST(OutputFile, StreamsHaveNoIndexBesideThem) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.bam");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {std::string("/dev/null"), std::string("/dev/stdout"), fifo}) {
    OutputFile f(p);
    EXPECT_TRUE(f.isStream()) << p;
    EXPECT_EQ(f.addIndex(p + ".bai"), "") << p;
    f.finish();
  }
  EXPECT_FALSE(file_exists("/dev/null.bai"));
  EXPECT_FALSE(file_exists("/dev/stdout.bai"));
  OutputFile f("-");
  const std::string named = f.addIndex(dir.file("named.bai"));
  ASSERT_NE(named, "");
  write_file(named, "index");
  f.finish();
  EXPECT_EQ(read_file(dir.file("named.bai")), "index");
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"named.bai", "pipe.bam"}));
  // A regular file under /dev (tmpfs at /dev/shm) is an ordinary output.
  char shm[] = "/dev/shm/outputfile_XXXXXX";
  const int fd = mkstemp(shm);
  if (fd >= 0) {
    close(fd);
    const std::string p = shm;
    {
      OutputFile g(p);
      EXPECT_FALSE(g.isStream());
      EXPECT_NE(g.addIndex(p + ".bai"), "");
    }
    EXPECT_FALSE(file_exists(p + ".bai"));
    unlink(p.c_str());
  }
}

// An existing output that the user may not write is refused, naming it, and
// stays as it was; root may replace it (as with access(W_OK)).
TEST(OutputFile, WriteProtectedOutputsAreRefused) {
  TempDir dir;
  const std::string out = dir.file("prot.bam");
  write_file(out, "older");
  ASSERT_EQ(chmod(out.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  int st = inChild([&] {
    // Root's own run replaces it; an unprivileged one is refused.
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(5);
    try {
      OutputFile f(out);
    } catch (const RuntimeError& e) {
      _exit(std::string(e.what()) == "Error: Failed to open file " + out + ", Permission denied\n" ? 7 : 8);
    }
    _exit(9);
  });
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 7);
  EXPECT_EQ(read_file(out), "older");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"prot.bam"});
  if (geteuid() == 0) {
    OutputFile f(out);
    write_file(f.path(), "newer");
    f.finish();
    EXPECT_EQ(read_file(out), "newer");
  }
}

// The data and its index go in place under a lock on the output's folder,
// so a second process putting the same name in place waits for it: two runs
// writing one name never leave the data of one beside the index of the
// other.
TEST(OutputFile, RenamesWaitForTheFoldersLock) {
  TempDir dir;
  const std::string out = dir.file("same.vcf.gz");
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    OutputFile f(out);
    const std::string idx = f.addIndex(out + ".tbi");
    write_file(f.path(), "data B");
    write_file(idx, "index B");
    f.finish();
    _exit(0);
  }
  // The child is ready to rename but must not while the lock is held.
  for (int i = 0; i < 50 && list_dir(dir.path()).size() < 2; ++i) usleep(10000);
  usleep(200000);
  EXPECT_FALSE(file_exists(out));
  EXPECT_FALSE(file_exists(out + ".tbi"));
  flock(fd, LOCK_UN);
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(read_file(out), "data B");
  EXPECT_EQ(read_file(out + ".tbi"), "index B");
}

// Entries belong to the process that listed them.
TEST(OutputFile, ChildDoesNotRemoveParentsFiles) {
  TempDir dir;
  OutputFile f(dir.file("out.bam"));
  int st = inChild([] { exit(3); });
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_TRUE(file_exists(f.path()));
}

}  // namespace
