/*
 * Keeps one list of option rows and derives from it both the getopt_long tables and the help
 * listing. The first parse() builds the tables, and adding rows drops them, so the next parse()
 * sees the new rows and starts a fresh scan. The scan position lives in getopt's globals, not in
 * the object.
 */
#include "algo/algo/OptionSet.h"

#include <cstdarg>
#include <cstring>

namespace {

// Column at which every help text starts.
constexpr int kHelpColumn = 24;

void printSpaces(FILE* out, int n) {
  if (n > 0) fprintf(out, "%*s", n, "");
}

}  // namespace

OptionSet::Rows OptionSet::compose(std::initializer_list<Rows> blocks) {
  Rows all;
  for (const Rows& b : blocks) all.insert(all.end(), b.begin(), b.end());
  // addTable stops at the first null name, so the blocks must not carry a terminator of their own.
  all.push_back(Entry{nullptr, 0, 0, nullptr});
  return all;
}

OptionSet::OptionSet(const struct option* longopts) {
  for (const struct option* o = longopts; o && o->name; ++o)
    entries.push_back(Entry{o->name, o->has_arg, static_cast<char>(o->val & 0xff), nullptr});
  reset();
}

OptionSet::~OptionSet() { reset(); }

void OptionSet::add(const Entry& entry) {
  entries.push_back(entry);
  reset();
}

void OptionSet::addTable(const Entry* table) {
  for (const Entry* e = table; e && e->name; ++e) entries.push_back(*e);
  reset();
}

void OptionSet::reset() {
  delete[] longOptions;
  longOptions = nullptr;
  shortOptions.clear();
}

void OptionSet::build() {
  longOptions = new struct option[entries.size() + 1];
  size_t k = 0;
  for (const Entry& e : entries) {
    // A row without a letter stays out of the short string; its val of 0 is what getopt_long then
    // returns.
    if (e.letter) {
      shortOptions += e.letter;
      if (e.argKind == 1) shortOptions += ':';
      else if (e.argKind == 2) shortOptions += "::";
    }
    longOptions[k].name = e.name;
    longOptions[k].has_arg = e.argKind;
    longOptions[k].flag = nullptr;
    // Without the unsigned cast a letter of 0xff could become -1, which reads as the end of the
    // options.
    longOptions[k].val = static_cast<unsigned char>(e.letter);
    ++k;
  }
  longOptions[k] = {nullptr, 0, nullptr, 0};
}

int OptionSet::parse(int argc, char** argv, int* index) {
  if (!longOptions) {
    build();
    // optind 0 makes getopt_long start over completely at argv[1]: besides
    // the position it also forgets a half-scanned group of short options
    // left by an earlier scan (which may point into another argument vector).
    optind = 0;
  }
  return getopt_long(argc, argv, shortOptions.c_str(), longOptions, index);
}

void OptionSet::usage(FILE* out, const char* fmt, ...) {
  if (entries.empty()) return;
  if (fmt) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
  }
  for (const Entry& e : entries) {
    if (!e.help) continue;
    int w = e.letter ? fprintf(out, "  -%c, --%s", e.letter, e.name) : fprintf(out, "      --%s", e.name);
    // The name part must leave at least one space before the text. "bam_compression" gives w = 8 +
    // 15 = 23 and one space; "output_flag_filter" gives 26, so its text moves to the next line.
    if (w > kHelpColumn - 1) {
      fputc('\n', out);
      printSpaces(out, kHelpColumn);
    } else {
      printSpaces(out, kHelpColumn - w);
    }
    const char* text = e.help;
    for (;;) {
      const char* nl = strchr(text, '\n');
      size_t len = nl ? static_cast<size_t>(nl - text) : strlen(text);
      fwrite(text, 1, len, out);
      fputc('\n', out);
      if (!nl) break;
      text = nl + 1;
      printSpaces(out, kHelpColumn);
    }
  }
}
