/*
 * Supplies the arena with blocks mapped straight from the system and asks for huge pages where a
 * block is large enough. grow runs when the current block can't hold a request, and the destructor
 * unmaps the blocks together.
 */
#include "driver/GFAGraph/GFAArena.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace GFA {

namespace {
constexpr size_t kHuge = size_t(2) << 20;
constexpr size_t kMaxBlock = size_t(64) << 20;
}  // namespace

char* Arena::grow(size_t bytes) {
  // Keeps the doubling below from overflowing.
  if (bytes > (SIZE_MAX >> 2)) throw std::bad_alloc();
  size_t size = next_;
  while (size < bytes) size *= 2;
  // Room for the record is made before mapping, so push_back can't throw and leak the block.
  blocks_.reserve(blocks_.size() + 1);
  char* base;
  if (size < kHuge) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base = static_cast<char*>(p);
    next_ = kHuge;
  } else {
    // A block of whole huge pages: map one huge page more and cut the
    // unaligned ends off.
    size = (size + kHuge - 1) & ~(kHuge - 1);
    void* p = mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* raw = static_cast<char*>(p);
    // If raw lies 0.5 MiB past a 2 MiB boundary, base is raw + 1.5 MiB; 1.5 MiB is cut in front
    // and 0.5 MiB behind.
    base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHuge - 1) & ~(uintptr_t(kHuge) - 1));
    if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
    if (raw + kHuge > base) munmap(base + size, static_cast<size_t>(raw + kHuge - base));
    // Advice only: without huge pages the block still works.
    madvise(base, size, MADV_HUGEPAGE);
    next_ = std::min(size * 2, kMaxBlock);
  }
  blocks_.push_back({base, size});
  end_ = base + size;
  return base;
}

void adviseHuge(void* p, size_t bytes) {
  // Rounds inward, so neighbouring memory is not advised; a range without a whole huge page is
  // skipped.
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(uintptr_t(kHuge) - 1);
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(uintptr_t(kHuge) - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

Arena::~Arena() {
  for (const Block& b : blocks_) munmap(b.base, b.size);
}

}  // namespace GFA
