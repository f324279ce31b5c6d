// Memory for the per-segment tables of a graph (nodes, segment ids): an
// arena of blocks that double in size, where blocks of 2 MiB or more are
// asked for as huge pages, so that a large graph fills its tables with a
// few hundred first-touch faults fewer. Freed memory is not reused: the
// blocks go back when the last allocator sharing the arena is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace GFA {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  // bytes aligned to align (a power of two up to 4096).
  void* take(size_t bytes, size_t align) {
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(at_) + align - 1) & ~(uintptr_t(align) - 1));
    if (at_ == nullptr || p + bytes > end_) p = grow(bytes);
    at_ = p + bytes;
    return p;
  }

 private:
  char* grow(size_t bytes);
  struct Block {
    void* base;
    size_t size;
  };
  std::vector<Block> blocks_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  size_t next_ = size_t(256) << 10;
};

// Asks for the whole 2 MiB pages inside [p, p + bytes) as huge pages
// (advice only).
void adviseHuge(void* p, size_t bytes);

template <class T>
struct ArenaAlloc {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  ArenaAlloc() : arena(std::make_shared<Arena>()) {}
  template <class U>
  ArenaAlloc(const ArenaAlloc<U>& other) noexcept : arena(other.arena) {}
  // A copied container takes an arena of its own.
  ArenaAlloc select_on_container_copy_construction() const { return ArenaAlloc(); }
  T* allocate(size_t n) { return static_cast<T*>(arena->take(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) noexcept {}
  template <class U>
  bool operator==(const ArenaAlloc<U>& other) const noexcept {
    return arena == other.arena;
  }
  std::shared_ptr<Arena> arena;
};

}  // namespace GFA
