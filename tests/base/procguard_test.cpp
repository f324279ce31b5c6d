/*
 * Checks crash reporting, clean-up on crashes and the functions that describe the system. Each
 * crash runs in a forked child with its standard error sent to a file; the parent then examines
 * how the child ended and what it wrote. The handlers must print their report, remove the paths
 * registered with ExitCleanup and still let the process die by the original signal. The system
 * facts are compared with what uname, getauxval and the clock report directly.
 */
#include "base/procguard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/exitcleanup.h"
#include "support/test_util.h"

namespace {

// status is the raw value from waitpid, to be read with the W... macros.
struct ChildResult {
  int status = 0;
  std::string err;
};

// Runs body in a child with the crash handlers installed and its standard
// error going to a file; returns how it ended and what it printed.
template <typename F>
ChildResult run_child(F body) {
  testutil::TempDir dir;
  const std::string path = dir.file("stderr.txt");
  // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
  // output and could print it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
    install_crash_handlers();
    body();
    // Reached only when body returns without crashing, which the killed_by checks then report.
    // _exit skips destructors and exit handlers, so the child does not remove the parent's
    // TempDir.
    _exit(0);
  }
  ChildResult r;
  // Once the child has ended its report is complete, so the file is read only after this.
  waitpid(pid, &r.status, 0);
  r.err = testutil::read_file(path);
  return r;
}

// Left out of the sanitizers so that the store raises the real fault. volatile keeps the store
// from being optimised away.
__attribute__((no_sanitize("address", "undefined"), noinline)) void poke(volatile int* p) { *p = 1; }

[[gnu::noinline]] void throw_invalid() { throw InvalidArgument("unknown option --frobnicate"); }
[[gnu::noinline]] void throw_int() { throw 42; }
// An exception leaving a noexcept function ends in std::terminate.
void escape_invalid() noexcept { throw_invalid(); }
void escape_int() noexcept { throw_int(); }

bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// True when text holds "\n" + label + `digits` lower-case hex digits + "\n".
bool has_hex_line(const std::string& text, const std::string& label, size_t digits) {
  // The leading newline ties the label to the start of a line, so a label on the very first line
  // of text is not found.
  const std::string key = "\n" + label;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t p = at + key.size();
    // Needs room for the digits and the newline after them. As that newline must follow at once, a
    // number with more or fewer digits does not match.
    if (p + digits >= text.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < digits && ok; ++i) ok = isdigit(text[p + i]) || (text[p + i] >= 'a' && text[p + i] <= 'f');
    if (ok && text[p + digits] == '\n') return true;
  }
  return false;
}

TEST(CrashHandler, SegfaultPrintsReportAndDiesBySignal) {
  // A mapped page without permissions faults at a known address with SEGV_ACCERR; an unmapped
  // address would give SEGV_MAPERR.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  ChildResult r = run_child([page] { poke(static_cast<volatile int*>(page)); });
  munmap(page, 4096);

  EXPECT_TRUE(killed_by(r.status, SIGSEGV)) << r.status;
  char head[128];
  snprintf(head, sizeof head, "Signal 11:\n code   %d\n addr   %p\nRegisters:\n", SEGV_ACCERR, page);
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
#if defined(__x86_64__)
  const std::vector<std::string> names = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "r8",  "r9",
                                          "r10", "r11", "r12", "r13", "r14", "r15", "rsp", "rip"};
  // Names are padded to six characters and followed by a space, so "r8" is looked up as " r8
  // ". Sixteen digits are a full 64-bit register.
  for (const auto& n : names) EXPECT_TRUE(has_hex_line(r.err, " " + n + std::string(6 - n.size(), ' ') + " ", 16)) << n;
  EXPECT_TRUE(has_hex_line(r.err, " eflags ", 8)) << r.err;
  EXPECT_LT(r.err.find(" rip    "), r.err.find(" eflags "));
#elif defined(__aarch64__)
  for (int i = 0; i < 31; ++i) {
    char label[16];
    snprintf(label, sizeof label, " x%-5d ", i);
    EXPECT_TRUE(has_hex_line(r.err, label, 16)) << label;
  }
  EXPECT_TRUE(has_hex_line(r.err, " sp     ", 16));
  EXPECT_TRUE(has_hex_line(r.err, " pc     ", 16));
  EXPECT_TRUE(has_hex_line(r.err, " cpsr   ", 8)) << r.err;
#endif
  EXPECT_LT(r.err.find("Registers:\n"), r.err.find("Backtrace:\n"));
  // At least a few symbolised frames follow.
  const size_t bt = r.err.find("Backtrace:\n");
  ASSERT_NE(bt, std::string::npos);
  // The count includes the newline of the "Backtrace:" line itself, so four means at least three
  // lines after it.
  EXPECT_GE(std::count(r.err.begin() + bt, r.err.end(), '\n'), 4) << r.err;
}

TEST(CrashHandler, EscapedExceptionIsNamedThenAborts) {
  ChildResult r = run_child([] { escape_invalid(); });
  EXPECT_TRUE(killed_by(r.status, SIGABRT)) << r.status;
  // The terminate handler names the exception first; the abort that follows then produces the
  // signal report.
  EXPECT_EQ(r.err.rfind("Uncaught exception \"InvalidArgument\": unknown option --frobnicate\nSignal 6:\n", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find("Backtrace:\n"), std::string::npos);

  r = run_child([] { escape_int(); });
  EXPECT_TRUE(killed_by(r.status, SIGABRT)) << r.status;
  // An int has no what() text, so nothing follows the colon and space.
  EXPECT_EQ(r.err.rfind("Uncaught exception \"int\": \nSignal 6:\n", 0), 0u) << r.err;

  // No exception is active here, so the report must begin directly with the signal.
  r = run_child([] { std::terminate(); });
  EXPECT_TRUE(killed_by(r.status, SIGABRT)) << r.status;
  EXPECT_EQ(r.err.find("Uncaught exception"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.rfind("Signal 6:\n", 0), 0u) << r.err;
}

TEST(CrashHandler, EscapedExceptionRemovesWhatTheRunWouldRemoveAtExit) {
  testutil::TempDir dir;
  const std::string file = dir.file("out.vcf.partial"), folder = dir.file("run-tmp");
  ChildResult r = run_child([&] {
    testutil::write_file(file, "partial");
    ExitCleanup::add(file.c_str(), ExitCleanup::File);
    mkdir(folder.c_str(), 0700);
    // A file inside means that a plain rmdir would fail; the clean-up has to remove the contents
    // too.
    testutil::write_file(folder + "/piece", "x");
    ExitCleanup::add(folder.c_str(), ExitCleanup::Directory);
    escape_invalid();
  });
  EXPECT_TRUE(killed_by(r.status, SIGABRT)) << r.status;
  EXPECT_EQ(r.err.rfind("Uncaught exception \"InvalidArgument\": unknown option --frobnicate\n", 0), 0u) << r.err;
  EXPECT_FALSE(testutil::file_exists(file));
  EXPECT_FALSE(testutil::file_exists(folder));
}

// A crash (SIGSEGV, SIGBUS, SIGABRT) or a broken pipe removes the paths
// listed in advance, and the process still ends by that signal.
TEST(CrashHandler, CrashSignalsAndBrokenPipesRemoveListedPaths) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  // A mapping of an empty file: touching it is a bus error.
  testutil::TempDir mapped;
  const std::string empty = mapped.file("empty");
  testutil::write_file(empty, "");
  int fd = open(empty.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The file has no bytes, so the whole page lies past its end. mmap succeeds, and the mapping
  // outlives the descriptor closed below.
  void* bus = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(bus, MAP_FAILED);
  struct Case {
    const char* what;
    int sig;
    std::function<void()> crash;
  };
  const Case cases[] = {
      {"segfault", SIGSEGV, [page] { poke(static_cast<volatile int*>(page)); }},
      {"bus error", SIGBUS, [bus] { poke(static_cast<volatile int*>(bus)); }},
      {"abort", SIGABRT, [] { abort(); }},
      {"broken pipe", SIGPIPE,
       [] {
         // run_child installs only the crash handlers; the broken pipe case also needs the ones
         // ExitCleanup installs.
         ExitCleanup::installSignalHandlers();
         int fds[2];
         // An ordinary exit status, so a failed pipe() cannot be mistaken for death by SIGPIPE.
         if (pipe(fds) != 0) _exit(3);
         // With the read end closed no reader is left, so the write raises SIGPIPE.
         close(fds[0]);
         (void)!write(fds[1], "x", 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    const std::string file = dir.file("out.bam.partial"), folder = dir.file("job1");
    // The paths are registered in the child, so the parent's own clean-up list stays unchanged.
    ChildResult r = run_child([&] {
      testutil::write_file(file, "partial");
      ExitCleanup::add(file.c_str(), ExitCleanup::File);
      mkdir(folder.c_str(), 0700);
      testutil::write_file(folder + "/part_1_abcdef", "x");
      ExitCleanup::add(folder.c_str(), ExitCleanup::Directory);
      c.crash();
    });
    EXPECT_TRUE(killed_by(r.status, c.sig)) << r.status << " " << r.err;
    EXPECT_FALSE(testutil::file_exists(file));
    EXPECT_FALSE(testutil::file_exists(folder));
  }
  munmap(page, 4096);
  munmap(bus, 4096);
}

TEST(SystemFacts, InfoText) {
  const char* text = system_info_text();
  EXPECT_EQ(system_info_text(), text);  // built once
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  const std::string s = text;
  EXPECT_EQ(s.rfind(std::string("os version: ") + u.sysname + " " + u.release + "\n", 0), 0u) << s;
  const unsigned long hw1 = getauxval(AT_HWCAP), hw2 = getauxval(AT_HWCAP2);
  // Without capability bits the text consists of the version line alone.
  if (hw1 == 0) {
    EXPECT_EQ(s, std::string("os version: ") + u.sysname + " " + u.release + "\n");
  } else {
    char line[64];
    // Only the low 32 bits of each word are printed, as eight digits.
    snprintf(line, sizeof line, "\n  features: %08x %08x\n", static_cast<unsigned>(hw1), static_cast<unsigned>(hw2));
    EXPECT_NE(s.find(line), std::string::npos) << s;
  }
#if !defined(__aarch64__)
  EXPECT_EQ(s.find("main id"), std::string::npos) << s;
#endif
}

TEST(SystemFacts, ArchTimeAndMemory) {
#if defined(__x86_64__)
  EXPECT_STREQ(arch_name(), "x86_64");
#elif defined(__aarch64__)
  EXPECT_STREQ(arch_name(), "aarch64");
#endif
  const double now = wall_time();
  // time() drops the fraction of a second, so two readings taken together can differ by almost 1;
  // 2 leaves room for a delay.
  EXPECT_NEAR(now, static_cast<double>(time(nullptr)), 2.0);

  const long before = current_rss();
  EXPECT_GT(before, 0);
  const size_t n = 64u << 20;
  // Filling with ones writes to all the pages, so the 64 MiB are resident and not merely reserved.
  std::vector<char> block(n, 1);
  EXPECT_GE(peak_rss(), static_cast<uint64_t>(n));
  EXPECT_GE(current_rss(), static_cast<long>(n));
  // Reads the block after the measurements, so it is still in use while they are taken.
  EXPECT_EQ(block[n / 2], 1);

  EXPECT_EQ(check_zlib_version(), Z_VERSION_ERROR);
}

}  // namespace
