// The process-wide registry of read filters and transforms: filter class
// name -> builder, in byte-wise name order. Filter units enter their builder
// from a static initialiser (one TemplateReadFilterBuilder object per filter
// class); the registry is created on first use, so it exists before the
// first registration, and is only read once main runs, without locks.
//
// Option strings name a filter and, after the first ',', its options:
// "Name" (options absent: a null text) or "Name,key=value,..." (everything
// after the comma, unchanged; a lone comma gives an empty text). Most
// filters cut their options with split_map(",", "="): keys visited in sorted
// order, the last value of a repeated key winning, an item without '=' with
// an empty value.
#pragma once

#include <map>
#include <memory>
#include <string>

class ReadFilter;

class ReadFilterBuilder {
 public:
  virtual ~ReadFilterBuilder();
  // A new filter called name, configured from the option text (the text
  // after the first ',' of the filter string, null when there was none);
  // null when the options are rejected (the filter says why on standard
  // error, every fault of the text). Owned by the caller.
  virtual ReadFilter* create(const char* name, const char* options) = 0;
  // The filter's usage on standard error, with name for every %s.
  virtual void help(const char* name) = 0;
  // Whether the filter is shown by the listing.
  virtual bool isPublic() const = 0;
};

using ReadFilterRegistry = std::map<std::string, ReadFilterBuilder*>;
ReadFilterRegistry& readFilterRegistry();

// A later registration of the name wins.
void registerReadFilterBuilder(const char* name, ReadFilterBuilder* builder);
// Removes the entry when it still points to the builder.
void unregisterReadFilterBuilder(const char* name, ReadFilterBuilder* builder);
// Exact-name lookup (case matters); null when absent.
ReadFilterBuilder* findReadFilterBuilder(const std::string& name);

// The usual help text of a filter: "<name> option:", then the filter string
// with its options (params: "" or ",key=VALUE,..."), then a blank line.
void printReadFilterUsage(const char* name, const char* params);

// Registers X under a name for the life of the process. X provides
//   X(const std::string& name)          the filter with its defaults,
//   bool parseOptions(const char*)      (the ReadFilter virtual),
//   static void printHelp(const char* name)  its whole help text.
// create always runs X's parser, also on an absent (null) text, so that
// filters that need options can refuse to be made without them.
// A category that is empty or does not begin with '_' makes the filter
// public (listed); "__INTERNAL__" hides it from the listing only.
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
 public:
  TemplateReadFilterBuilder(const char* name, const char* category = nullptr)
      : category(category ? category : ""), registeredName(name) {
    registerReadFilterBuilder(name, this);
  }
  ~TemplateReadFilterBuilder() override { unregisterReadFilterBuilder(registeredName.c_str(), this); }

  ReadFilter* create(const char* name, const char* options) override {
    // Owned here until the options are accepted, also when parsing throws.
    std::unique_ptr<X> filter(new X(name ? name : ""));
    if (!filter->parseOptions(options)) return nullptr;
    return filter.release();
  }
  void help(const char* name) override { X::printHelp(name); }
  bool isPublic() const override { return category.empty() || category[0] != '_'; }

  std::string category;

 private:
  std::string registeredName;
};

// The filter of an option string "Name[,options]": prints "Unknown ReadFilter
// %s\n" (the name) on standard error and gives null when the name is not
// registered; otherwise the builder's create (null when the options are
// rejected).
ReadFilter* createFilterFromString(const char* text);

// Printer of the help topic "read_filter" (argv[0] is the topic). Without
// further words: the names of the public filters in registry order; with
// words: the help of each registered name among them (hidden filters
// included), unknown words skipped. All on standard error.
void listReadFilters(int argc, char** argv);
