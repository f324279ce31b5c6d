// Option table of one command: entries, the getopt_long tables built from
// them, the parser and the usage printer.
//
// Entries without help text are accepted by the parser but not listed by
// usage(), which is how hidden options are made.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

class OptionSet {
 public:
  // One option descriptor. Tables of entries are static arrays ending with
  // an entry whose name is null.
  struct Entry {
    const char* name;    // long name without the dashes (not owned)
    int argKind;         // 0 no argument, 1 required, 2 optional (getopt_long)
    char letter;         // short form, 0 when there is none
    const char* help;    // null: accepted but not listed
  };

  // A group of rows several commands share, or a command's own rows.
  using Rows = std::vector<Entry>;
  // The rows of the blocks one after the other, closed by the null entry
  // (the form addTable takes).
  static Rows compose(std::initializer_list<Rows> blocks);

  OptionSet() = default;
  // One entry per element of a getopt_long array (up to the null name), with
  // the low byte of val as short letter and no help text.
  explicit OptionSet(const struct option* longopts);
  ~OptionSet();
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  void add(const Entry& entry);
  // Appends the entries of a table that ends with a null name.
  void addTable(const Entry* table);

  // Exactly what getopt_long returns: the short letter of a recognised
  // option, 0 for a long-only option (its entry index in *index), '?' for an
  // unknown option or a missing argument, -1 after the last option. The first
  // call after a reset builds the tables and restarts the scan at argv[1].
  int parse(int argc, char** argv, int* index);

  // Prints the header (printf format, may be null) and every entry that has
  // a help text, the text starting at column 24. Nothing at all when the set
  // has no entries.
  void usage(FILE* out, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // Drops the built tables; the entries stay.
  void reset();

  const std::vector<Entry>& getEntries() const { return entries; }
  const std::string& getShortOptions() const { return shortOptions; }
  const struct option* getLongOptions() const { return longOptions; }

 private:
  void build();

  std::vector<Entry> entries;
  std::string shortOptions;
  struct option* longOptions = nullptr;
};
