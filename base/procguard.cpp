// Process guards: fatal-signal and terminate handlers; system facts.
#include "base/procguard.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>
#include <execinfo.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/exitcleanup.h"

namespace {

// ---- async-signal-safe output --------------------------------------------
// The crash report is assembled line by line in a stack buffer and written
// with write(2): no stdio, no allocation on the signal path.

class SigLine {
 public:
  SigLine& str(const char* s) {
    while (*s && n_ < sizeof buf_ - 1) buf_[n_++] = *s++;
    return *this;
  }
  // Left-justified text padded to width.
  SigLine& str_left(const char* s, size_t width) {
    size_t start = n_;
    str(s);
    while (n_ - start < width && n_ < sizeof buf_ - 1) buf_[n_++] = ' ';
    return *this;
  }
  SigLine& dec(long v, size_t width = 0) {
    char tmp[24];
    size_t k = 0;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[k++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    size_t start = n_;
    if (v < 0) put('-');
    while (k) put(tmp[--k]);
    while (n_ - start < width) put(' ');
    return *this;
  }
  // Zero-padded lower-case hexadecimal of at least `digits` digits.
  SigLine& hex(unsigned long v, int digits) {
    char tmp[16];
    int k = 0;
    do {
      tmp[k++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    while (k < digits) tmp[k++] = '0';
    while (k) put(tmp[--k]);
    return *this;
  }
  // As printf's %p.
  SigLine& ptr(const void* p) {
    if (p == nullptr) return str("(nil)");
    return str("0x").hex(reinterpret_cast<unsigned long>(p), 1);
  }
  void flush() {
    size_t off = 0;
    while (off < n_) {
      ssize_t w = ::write(STDERR_FILENO, buf_ + off, n_ - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    n_ = 0;
  }

 private:
  void put(char c) {
    if (n_ < sizeof buf_ - 1) buf_[n_++] = c;
  }
  char buf_[256];
  size_t n_ = 0;
};

void reg64(SigLine& l, const char* name, unsigned long v) {
  l.str(" ").str_left(name, 6).str(" ").hex(v, 16).str("\n").flush();
}

void dump_registers(const ucontext_t* uc) {
  SigLine l;
  l.str("Registers:\n").flush();
#if defined(__aarch64__)
  const auto& mc = uc->uc_mcontext;
  for (int i = 0; i < 31; ++i) l.str(" x").dec(i, 5).str(" ").hex(mc.regs[i], 16).str("\n").flush();
  reg64(l, "sp", mc.sp);
  reg64(l, "pc", mc.pc);
  l.str(" ").str_left("cpsr", 6).str(" ").hex(mc.pstate & 0xffffffffUL, 8).str("\n").flush();
#elif defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  static const struct {
    const char* name;
    int index;
  } regs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
              {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10},
              {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
              {"rsp", REG_RSP}, {"rip", REG_RIP}};
  for (const auto& r : regs) reg64(l, r.name, static_cast<unsigned long>(g[r.index]));
  l.str(" ").str_left("eflags", 6).str(" ").hex(static_cast<unsigned long>(g[REG_EFL]) & 0xffffffffUL, 8).str("\n").flush();
#else
  (void)uc;
#endif
}

const int kFatalSignals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};

}  // namespace

void crash_signal_handler(int sig, siginfo_t* info, void* context) {
  SigLine l;
  if (info != nullptr) {
    l.str("Signal ").dec(sig).str(":\n").flush();
    l.str(" code   ").dec(info->si_code).str("\n").flush();
    l.str(" addr   ").ptr(info->si_addr).str("\n").flush();
  }
  if (context != nullptr) dump_registers(static_cast<const ucontext_t*>(context));

  void* frames[256];
  int n = backtrace(frames, 256);
  if (n > 0) {
    l.str("Backtrace:\n").flush();
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
  }

  // The run's temporary files and unfinished outputs go, from the paths
  // listed in advance (the removal is async-signal-safe).
  ExitCleanup::run();

  // Back to the default action; returning repeats the fault (or abort
  // raises again) and the process ends the usual way.
  restore_default_action(sig);
}

void restore_default_action(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void terminate_handler() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) abort();
  // Memory or threads that ran out are the run's limits, not a fault of
  // the program: the run ends with its one line and status 255, its
  // temporary files removed, without an abort or a core.
  if (isResourceExhaustion(ep)) ExitCleanup::fail(exceptionText(ep), 255);

  std::string text;
  const std::type_info* type = abi::__cxa_current_exception_type();
  try {
    std::rethrow_exception(ep);
  } catch (const std::system_error& e) {
    text = e.what();
    if (text.empty()) text = e.code().message();
    type = &typeid(e);
  } catch (const std::exception& e) {
    text = e.what();
    type = &typeid(e);
  } catch (...) {
  }

  const char* raw = type != nullptr ? type->name() : "";
  if (*raw == '*') ++raw;
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  fprintf(stderr, "Uncaught exception \"%s\": %s\n", status == 0 && demangled ? demangled : raw, text.c_str());
  fflush(stderr);
  free(demangled);
  // The run ends here: its temporary outputs and folders go as on any other
  // early end.
  ExitCleanup::run();
  abort();
}

void install_resource_guards() {
  // A write beyond the file-size limit fails with EFBIG and is reported by
  // the writer like any other write error, instead of the signal ending the
  // run silently with its temporary files and outputs left behind.
  signal(SIGXFSZ, SIG_IGN);
  // Threads made from now on (std::thread takes the default attributes)
  // get a stack of their own size: the stack limit (ulimit -s), which the
  // C library would otherwise take as the size, does not reach them.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
}

namespace {

struct MainCall {
  int (*body)(int, char**);
  int argc;
  char** argv;
  int status;
};

void* run_main_call(void* arg) {
  auto* call = static_cast<MainCall*>(arg);
  call->status = call->body(call->argc, call->argv);
  return nullptr;
}

}  // namespace

int run_with_own_stack(int (*body)(int, char**), int argc, char** argv) {
  MainCall call{body, argc, argv, 0};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0 &&
              pthread_create(&thread, &attr, run_main_call, &call) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) return body(argc, argv);
  pthread_join(thread, nullptr);
  return call.status;
}

void install_crash_handlers() {
  // Load the unwinder now; it must not be loaded from inside a handler.
  void* none[1];
  backtrace(none, 0);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = crash_signal_handler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);

  std::set_terminate(terminate_handler);
}

// ---- system facts -------------------------------------------------------------

namespace {

void append(char* buf, size_t cap, size_t& used, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* buf, size_t cap, size_t& used, const char* fmt, ...) {
  if (used >= cap - 1) return;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf + used, cap - used, fmt, ap);
  va_end(ap);
  if (n > 0) used = std::min(cap - 1, used + static_cast<size_t>(n));
}

}  // namespace

const char* system_info_text() {
  static char text[1024];
  static const bool built = [] {
    size_t used = 0;
    text[0] = '\0';
    struct utsname u;
    if (uname(&u) == 0) append(text, sizeof text, used, "os version: %s %s\n", u.sysname, u.release);
    unsigned long hw1 = 0, hw2 = 0;
#if defined(__linux__)
    hw1 = getauxval(AT_HWCAP);
#if defined(AT_HWCAP2)
    hw2 = getauxval(AT_HWCAP2);
#endif
#endif
    if (hw1 != 0) {
      append(text, sizeof text, used, "  features: %08x %08x\n", static_cast<unsigned>(hw1 & 0xffffffffUL),
             static_cast<unsigned>(hw2 & 0xffffffffUL));
#if defined(__aarch64__)
      // Bit 11: the kernel emulates reads of the identification registers.
      if (hw1 & (1UL << 11)) {
        unsigned long midr;
        asm volatile("mrs %0, MIDR_EL1" : "=r"(midr));
        append(text, sizeof text, used, "   main id: %08x\n", static_cast<unsigned>(midr & 0xffffffffUL));
      }
#endif
    }
    return true;
  }();
  (void)built;
  return text;
}

const char* arch_name() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
#error "unsupported architecture"
#endif
}

double wall_time() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 0.000001;
}

uint64_t peak_rss() {
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

long current_rss() {
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0;
  int got = fscanf(f, "%*s%ld", &pages);
  fclose(f);
  if (got != 1) return 0;
  return pages * sysconf(_SC_PAGESIZE);
}

int usable_cpu_count() {
  // Masks of machines with more processors than a cpu_set_t holds are
  // asked for with a larger set.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t(1) << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, bytes, set) == 0) {
      const int n = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

int check_zlib_version() {
  // Deliberately mismatched arguments: zlib only checks them and returns.
  return deflateInit_(nullptr, -1, "1.2.7", 1279549);
}
