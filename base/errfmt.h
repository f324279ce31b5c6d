// The process-wide registry of error formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

struct ErrFmtTextHash {
  size_t operator()(const char* s) const noexcept {
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) h = h * 131 + *p;
    return static_cast<size_t>(h);
  }
};
struct ErrFmtTextEq {
  bool operator()(const char* a, const char* b) const noexcept { return std::strcmp(a, b) == 0; }
};

class ErrFmtRegistry {
 public:
  // numbered_table: null-terminated list of "N) text" entries.
  explicit ErrFmtRegistry(const char* const* numbered_table);
  // The collected formats of the linker section, start to stop.
  void addSites(const char* const* begin, const char* const* end);
  void print(FILE* out) const;

  // Whole numbered entry for a format text, or null.
  const char* lookup(const char* fmt) const {
    if (numbered.empty()) return nullptr;
    auto it = numbered.find(fmt);
    return it == numbered.end() ? nullptr : it->second;
  }
  int siteCount(const char* fmt) const {
    auto it = site_counts.find(fmt);
    return it == site_counts.end() ? 0 : it->second;
  }
  size_t distinctFormats() const { return site_counts.size(); }

  std::unordered_map<const char*, const char*, ErrFmtTextHash, ErrFmtTextEq> numbered;
  std::unordered_map<const char*, int, ErrFmtTextHash, ErrFmtTextEq> site_counts;
};

// The global registry (built before main from the shipped, empty table).
ErrFmtRegistry& err_fmt_registry();

// Formats through an explicit registry (used by the global formatters and tests).
const char* err_msg_with(const ErrFmtRegistry& reg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* err_fmt_with(const ErrFmtRegistry& reg, const char* fmt);

// Levenshtein distance over the full lengths of two texts.
size_t levenshtein(const char* a, const char* b);
// The same over a[0, la) and b[0, lb), with work as the row buffers (kept
// between calls, so a loop allocates once).
size_t levenshtein(const char* a, size_t la, const char* b, size_t lb, std::vector<size_t>& work);
