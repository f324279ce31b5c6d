/*
 * Turns a format text into a message, either through a table of numbered texts or by putting
 * "Error: " in front of it, and counts the places that use each format. Modules hand in their
 * format pointers while they load, and print later lists the collected texts by number. Messages
 * are built in one buffer per thread, so a result holds until that thread formats again.
 */
#include "base/errfmt.h"

#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/http/url.h"

namespace {

// The numbered table that ships: empty.
const char* const kNumberedTable[] = {nullptr};

thread_local char t_errbuf[kErrMsgBufSize];

struct CaseLess {
  bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

// An argument must not point into this thread's buffer, that is, be an earlier result: the buffer
// is overwritten before the arguments are read.
const char* vformat(const ErrFmtRegistry& reg, const char* fmt, va_list ap) {
  char* buf = t_errbuf;
  if (const char* entry = reg.lookup(fmt)) {
    vsnprintf(buf, kErrMsgBufSize, entry, ap);
    return buf;
  }
  // "Error: " + format verbatim, then the formatted text right after it.
  int n = snprintf(buf, kErrMsgBufSize, "Error: %s", fmt);
  size_t used = n < 0 ? 0 : static_cast<size_t>(n);
  if (used >= kErrMsgBufSize - 1) {
    // The prefixed format fills the buffer: nothing is left to format into.
    // Return the prefixed (cut) format; it is terminated.
    buf[kErrMsgBufSize - 1] = '\0';
    return buf;
  }
  // The prefixed format stays in the buffer and serves as the format, so the output must start
  // past its terminator. With "bad %d\n" and 7, used is 14 and "Error: bad 7\n" is written from
  // offset 15, with 4081 bytes of room.
  char* out = buf + used + 1;
  size_t room = kErrMsgBufSize - used - 1;
  vsnprintf(out, room, buf, ap);
  return out;
}

}  // namespace

// Keys and values point into the table's own strings, which must outlive the registry. "12) text"
// is stored under "text"; of two entries with equal text the later one is kept.
ErrFmtRegistry::ErrFmtRegistry(const char* const* table) {
  for (const char* const* e = table; e && *e; ++e) {
    const char* p = std::strchr(*e, ')');
    if (!p) continue;
    const char* key = p + 1;
    if (*key) ++key;  // the blank after ')'
    numbered[key] = *e;
  }
}

void ErrFmtRegistry::addSites(const char* const* begin, const char* const* end) {
  for (const char* const* p = begin; p && p < end; ++p) {
    if (*p) ++site_counts[*p];
  }
}

size_t levenshtein(const char* a, const char* b) {
  std::vector<size_t> work;
  return levenshtein(a, std::strlen(a), b, std::strlen(b), work);
}

// Keeps two rows of the distance table: prev[j] is the distance from the first i - 1 characters of
// a to the first j of b. For "ab" and "b" the rows run 0 1, then 1 1, then 2 1, giving 1.
size_t levenshtein(const char* a, size_t la, const char* b, size_t lb, std::vector<size_t>& work) {
  work.resize(2 * (lb + 1));
  size_t* prev = work.data();
  size_t* cur = prev + lb + 1;
  for (size_t j = 0; j <= lb; ++j) prev[j] = j;
  for (size_t i = 1; i <= la; ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= lb; ++j) {
      size_t sub = prev[j - 1] + (a[i - 1] != b[j - 1]);
      size_t del = prev[j] + 1, ins = cur[j - 1] + 1;
      cur[j] = std::min(sub, std::min(del, ins));
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev; with la 0 it is still the initial row, giving lb.
  return prev[lb];
}

void ErrFmtRegistry::print(FILE* out) const {
  std::map<int, std::set<const char*, CaseLess>> by_number;
  for (const auto& [key, entry] : numbered) {
    const char* d = entry;
    while (*d && (*d < '0' || *d > '9')) ++d;
    int num = *d ? static_cast<int>(std::strtol(d, nullptr, 10)) : -1;
    by_number[num].insert(key);
  }
  std::vector<std::pair<int, const char*>> counted;
  counted.reserve(site_counts.size());
  for (const auto& [text, count] : site_counts) counted.emplace_back(count, text);
  // The sets below ignore case and keep the first spelling inserted, so the most used spelling
  // goes in first.
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& x, const auto& y) { return x.first > y.first; });
  for (const auto& [count, text] : counted) {
    if (!lookup(text)) by_number[-1].insert(text);
  }
  for (const auto& [num, texts] : by_number) {
    if (num < 0) continue;
    for (const char* t : texts) std::fprintf(out, "%d\t%s", num, t);
  }
  static const long top = [] {
    const char* v = std::getenv("match_error_format_top");
    return v ? std::strtol(v, nullptr, 10) : 1L;
  }();
  auto it = by_number.find(-1);
  if (it == by_number.end()) return;
  for (const char* t : it->second) {
    std::fprintf(out, "%d\t%s", -1, t);
    if (numbered.empty()) continue;
    std::map<size_t, const char*> nearest;
    for (const auto& [key, entry] : numbered) {
      // Holds one key per distance, the first met, and drops the farthest once more than top are
      // held.
      nearest.emplace(levenshtein(t, key), key);
      while (nearest.size() > static_cast<size_t>(top < 0 ? 0 : top)) nearest.erase(std::prev(nearest.end()));
    }
    for (const auto& [dist, key] : nearest) std::fprintf(stderr, "???\t%s", key);
  }
}

ErrFmtRegistry& err_fmt_registry() {
  static ErrFmtRegistry reg(kNumberedTable);
  return reg;
}

void err_fmt_add_module(const char* const* begin, const char* const* end) {
  // A local static, because modules may call this from their initializers before this file's own
  // have run.
  static std::set<const char* const*> added;
  if (!begin || begin == end || !added.insert(begin).second) return;
  err_fmt_registry().addSites(begin, end);
}

namespace {
// Build the registry before main, while only one thread runs.
const bool kRegistryBuilt = (err_fmt_registry(), true);
}  // namespace

const char* err_msg_with(const ErrFmtRegistry& reg, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* r = vformat(reg, fmt, ap);
  va_end(ap);
  return r;
}

const char* err_fmt_with(const ErrFmtRegistry& reg, const char* fmt) {
  if (const char* entry = reg.lookup(fmt)) return entry;
  snprintf(t_errbuf, kErrMsgBufSize, "Error: %s", fmt);
  return t_errbuf;
}

const char* err_msg_impl(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* r = vformat(err_fmt_registry(), fmt, ap);
  va_end(ap);
  // Messages show object URLs without their user part and query.
  if (strstr(r, "://")) {
    // Needs its own string, since r points into the buffer that is rewritten next.
    const std::string shown = shown_urls(r);
    snprintf(t_errbuf, kErrMsgBufSize, "%s", shown.c_str());
    return t_errbuf;
  }
  return r;
}

const char* err_fmt_impl(const char* fmt) { return err_fmt_with(err_fmt_registry(), fmt); }

void print_error_formats(FILE* out) { err_fmt_registry().print(out); }
