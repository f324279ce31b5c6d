#include "base/exitcleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "base/http/url.h"
#include "base/exception.h"

namespace {

constexpr int kSlots = 1024;
constexpr size_t kPathMax = 4096;

enum SlotState { kFree = 0, kBusy = 1, kLive = 2 };

// Fixed storage, so that a signal handler can walk it without locks or
// allocation. A slot is written only while it is kBusy. The paths live
// apart from the states, so that a walk touches only the pages in use, in
// a block mapped when the handlers are installed (or at the first
// registration), so that no leak checker scans its 4 MB as a global.
struct Slot {
  std::atomic<int> state{kFree};
  int kind = 0;
  pid_t owner = 0;
  char* path = nullptr;
};

char* g_paths = nullptr;  // kSlots paths of kPathMax bytes
Slot g_slots[kSlots];
std::atomic<bool> g_closed{false};
// Creation sections open in this process.
std::atomic<int> g_sections{0};
std::once_flag g_handlersOnce;
// The termination signal being handled, 0 when none.
std::atomic<int> g_signal{0};

// Ends the process by sig with its default action.
void dieBySignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// A thread that exits while a termination signal is being handled (a worker
// whose temporary files the handler has just removed, say) ends the process
// by that signal too, so the status always says what stopped the run.
void runAtExit() {
  ExitCleanup::run();
  if (int sig = g_signal.load()) dieBySignal(sig);
}

// Removes everything inside the directory open as dirFd; async-signal-safe.
// Returns the number of entries removed.
int clearDirectory(int dirFd, int depth) {
  alignas(8) char buf[4096];
  int total = 0;
  // Entries removed under the reading position may hide others: read again
  // from the start until a pass removes nothing.
  for (int removed = 1; removed > 0;) {
    removed = 0;
    lseek(dirFd, 0, SEEK_SET);
    long n;
    while ((n = syscall(SYS_getdents64, dirFd, buf, sizeof buf)) > 0) {
      for (long at = 0; at < n;) {
        // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
        unsigned short reclen;
        memcpy(&reclen, buf + at + 16, sizeof reclen);
        unsigned char type = static_cast<unsigned char>(buf[at + 18]);
        const char* name = buf + at + 19;
        at += reclen;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        if (type != DT_DIR) {
          if (unlinkat(dirFd, name, 0) == 0) {
            ++removed;
            continue;
          }
          if (errno != EISDIR) continue;
        }
        if (depth < 32) {
          int sub = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) {
            clearDirectory(sub, depth + 1);
            close(sub);
          }
        }
        if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0) ++removed;
      }
    }
    total += removed;
  }
  return total;
}

// A descriptor kept in reserve for the removal: a run that failed because
// it ran out of descriptors (ulimit -n) still opens its folders to empty
// them.
std::atomic<int> g_spareFd{-1};

int openDirectory(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    int spare = g_spareFd.exchange(-1);
    if (spare >= 0) {
      close(spare);
      fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  return fd;
}

void removePath(const Slot& s) {
  if (s.kind == ExitCleanup::File) {
    unlink(s.path);
    return;
  }
  int fd = openDirectory(s.path);
  if (fd >= 0) {
    clearDirectory(fd, 0);
    close(fd);
  }
  rmdir(s.path);
}

void onSignal(int sig) {
  int saved = errno;
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  ExitCleanup::run();
  dieBySignal(sig);
  errno = saved;
}

}  // namespace

namespace {

// Maps the table and registers the exit handlers, once.
void setUpTable() {
  std::call_once(g_handlersOnce, [] {
    void* block = mmap(nullptr, kSlots * kPathMax, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    // Memory that ran out like any other allocation's.
    if (block == MAP_FAILED) throw std::bad_alloc();
    g_paths = static_cast<char*>(block);
    g_spareFd.store(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    atexit(runAtExit);
    at_quick_exit(runAtExit);
  });
}

}  // namespace

int ExitCleanup::add(const char* path, Kind kind) {
  size_t len = strlen(path);
  if (len >= kPathMax) throw RuntimeError(err_msg("File name too long: %s\n", path));
  setUpTable();
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kBusy)) continue;
    Slot& s = g_slots[i];
    s.path = g_paths + i * kPathMax;
    memcpy(s.path, path, len + 1);
    s.kind = kind;
    s.owner = getpid();
    s.state.store(kLive);
    return i;
  }
  throw RuntimeError(err_msg("Too many temporary files open for %s\n", path));
}

void ExitCleanup::drop(int id) {
  if (id < 0 || id >= kSlots) return;
  g_slots[id].state.store(kFree);
}

void ExitCleanup::removeNow(int id) {
  if (id < 0 || id >= kSlots) return;
  Slot& s = g_slots[id];
  int expected = kLive;
  if (s.state.compare_exchange_strong(expected, kBusy)) {
    removePath(s);
    s.state.store(kFree);
  }
}

ExitCleanup::Section::Section() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  g_sections.fetch_add(1);
}

ExitCleanup::Section::~Section() {
  g_sections.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void ExitCleanup::run() {
  g_closed.store(true);
  // A thread in a creation section finishes it first: it either lists its
  // path, which the walk below then finds, or sees `closed` and removes it.
  for (int i = 0; i < 100000 && g_sections.load() > 0; ++i) {
    struct timespec pause = {0, 10000};
    nanosleep(&pause, nullptr);
  }
  pid_t self = getpid();
  // Files first, so that a directory listed after its files empties cleanly.
  for (int pass = File; pass <= Directory; ++pass) {
    for (Slot& s : g_slots) {
      if (s.state.load() != kLive || s.kind != pass || s.owner != self) continue;
      int expected = kLive;
      if (!s.state.compare_exchange_strong(expected, kBusy)) continue;
      removePath(s);
      s.state.store(kFree);
    }
  }
  // A removal that another thread has under way (a signal arriving while a
  // failing thread cleans up) ends before the process may end.
  for (int i = 0; i < 100000; ++i) {
    bool busy = false;
    for (const Slot& s : g_slots)
      if (s.state.load() == kBusy) {
        busy = true;
        break;
      }
    if (!busy) break;
    struct timespec pause = {0, 10000};
    nanosleep(&pause, nullptr);
  }
}

bool ExitCleanup::closed() { return g_closed.load(); }

std::string exceptionText(std::exception_ptr e) {
  std::string text;
  try {
    if (e) std::rethrow_exception(e);
    text = "Error: unknown exception";
  } catch (const Exception& ex) {
    text = ex.what();
  } catch (const std::bad_alloc&) {
    text = "Error: out of memory";
  } catch (const std::system_error& ex) {
    // The C++ library raises EAGAIN only where a thread cannot be made.
    if (ex.code() == std::errc::resource_unavailable_try_again)
      text = "Error: cannot create thread: " + ex.code().message();
    else
      text = std::string("Error: ") + ex.what();
  } catch (const std::exception& ex) {
    text = std::string("Error: ") + ex.what();
  } catch (...) {
    text = "Error: unknown exception";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // A write beyond ulimit -f fails with EFBIG (SIGXFSZ is ignored): say
  // which limit stopped it.
  struct rlimit fsize;
  if (text.find(strerror(EFBIG)) != std::string::npos && getrlimit(RLIMIT_FSIZE, &fsize) == 0 &&
      fsize.rlim_cur != RLIM_INFINITY)
    text += " (the file-size limit, ulimit -f, is " + std::to_string(static_cast<unsigned long long>(fsize.rlim_cur)) +
            " bytes)";
  // Object URLs without their user part and query.
  return shown_urls(text);
}

bool isResourceExhaustion(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& ex) {
    return ex.code() == std::errc::resource_unavailable_try_again;
  } catch (...) {
  }
  return false;
}

void ExitCleanup::fail(const std::string& text, int status) {
  static std::atomic<bool> failing{false};
  if (failing.exchange(true)) {
    // Another thread is ending the process; this one must not race it
    // through the exit handlers.
    for (;;) pause();
  }
  std::string line = text + "\n";
  fflush(stderr);
  for (size_t off = 0; off < line.size();) {
    ssize_t w = write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  quick_exit(status);
}

namespace {

// Empties a regular file just opened for writing, as O_TRUNC would. O_TRUNC
// is not used because ext4 takes any truncation to size 0, even of a file
// that is empty already, as a file being replaced, and then makes the last
// close wait while it allocates and starts writing back everything written
// since. Outputs are mostly written into new empty temporary files, and
// those are left as they are.
int emptied(int fd) {
  if (fd < 0) return fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size == 0)) return fd;
  if (ftruncate(fd, 0) == 0) return fd;
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

}  // namespace

int ExitCleanup::openForWriting(const char* path) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return emptied(fd);
  // Checked and created inside a section, so that run either waits for the
  // new file (and removes it with its folder) or the file is never made.
  Section section;
  if (closed()) {
    errno = ECANCELED;
    return -1;
  }
  return emptied(open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
}

FILE* ExitCleanup::fopenForWriting(const char* path) {
  int fd = openForWriting(path);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return f;
}

void ExitCleanup::installSignalHandlers() {
  // The table now, while memory is there: a run never makes a file it
  // could not list for removal.
  setUpTable();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sigaddset(&sa.sa_mask, SIGPIPE);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
}
