#include "driver/GFAGraph/GFAMap.h"

#include "base/procguard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace GFA {

namespace {

// The live mappings the fault handler guards. A slot is claimed, then its
// range set, then marked live; the handler reads only live slots.
struct Guard {
  std::atomic<bool> claimed{false};
  std::atomic<bool> live{false};
  std::atomic<uintptr_t> lo{0};
  std::atomic<uintptr_t> hi{0};
  std::atomic<bool> hit{false};
};
constexpr int kGuards = 16;
Guard guards[kGuards];
struct sigaction previous_bus;
uintptr_t page_bytes = 4096;
std::once_flag install_once;

void on_bus(int sig, siginfo_t* info, void* context) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
  for (Guard& g : guards) {
    if (!g.live.load(std::memory_order_acquire)) continue;
    const uintptr_t lo = g.lo.load(std::memory_order_relaxed), hi = g.hi.load(std::memory_order_relaxed);
    if (addr < lo || addr >= hi) continue;
    // Zero pages from the lost one to the end of the mapping; the read
    // that faulted is repeated over them.
    const uintptr_t from = addr & ~(page_bytes - 1);
    if (mmap(reinterpret_cast<void*>(from), hi - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      g.hit.store(true, std::memory_order_relaxed);
      return;
    }
    break;
  }
  // Not a mapping of ours: the handler installed before, or the default
  // action (returning repeats the fault, which then ends the process).
  if (previous_bus.sa_flags & SA_SIGINFO) {
    if (previous_bus.sa_sigaction != nullptr) {
      previous_bus.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previous_bus.sa_handler != SIG_DFL && previous_bus.sa_handler != SIG_IGN) {
    previous_bus.sa_handler(sig);
    return;
  }
  restore_default_action(sig);
}

void install_bus_handler() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) page_bytes = static_cast<uintptr_t>(page);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_bus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &previous_bus);
}

}  // namespace

bool MappedText::map(int fd, bool populate) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  std::call_once(install_once, install_bus_handler);
  int slot = -1;
  for (int i = 0; i < kGuards && slot < 0; ++i) {
    bool free_slot = false;
    if (guards[i].claimed.compare_exchange_strong(free_slot, true)) slot = i;
  }
  if (slot < 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t span = (size + page_bytes - 1) / page_bytes * page_bytes + page_bytes;
  // The whole span as zero pages first, then the file over its front.
  void* region = mmap(nullptr, span, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region != MAP_FAILED &&
      mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | (populate ? MAP_POPULATE : 0), fd, 0) == MAP_FAILED) {
    munmap(region, span);
    region = MAP_FAILED;
  }
  if (region == MAP_FAILED) {
    guards[slot].claimed.store(false);
    return false;
  }
  Guard& g = guards[slot];
  g.lo.store(reinterpret_cast<uintptr_t>(region), std::memory_order_relaxed);
  g.hi.store(reinterpret_cast<uintptr_t>(region) + span, std::memory_order_relaxed);
  g.hit.store(false, std::memory_order_relaxed);
  g.live.store(true, std::memory_order_release);
  base_ = static_cast<char*>(region);
  size_ = size;
  span_ = span;
  slot_ = slot;
  return true;
}

bool MappedText::changed() const { return slot_ >= 0 && guards[slot_].hit.load(std::memory_order_relaxed); }

MappedText::~MappedText() {
  if (slot_ < 0) return;
  guards[slot_].live.store(false, std::memory_order_release);
  munmap(base_, span_);
  guards[slot_].claimed.store(false, std::memory_order_release);
}

}  // namespace GFA
