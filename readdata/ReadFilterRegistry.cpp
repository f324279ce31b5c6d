/*
 * Maps filter names to builders and turns option strings into configured filters. Builder objects
 * enter and remove themselves, while creation and help find them by name in the same map, which
 * holds plain pointers and does not own them.
 */
#include "readdata/ReadFilterRegistry.h"

#include <cstdio>
#include <cstring>

#include "readdata/ReadFilter.h"

ReadFilterBuilder::~ReadFilterBuilder() = default;

ReadFilterRegistry& readFilterRegistry() {
  // Built inside the first registering builder's constructor, the map is destroyed after that
  // builder, so unregistering at exit still finds it alive.
  static ReadFilterRegistry registry;
  return registry;
}

void registerReadFilterBuilder(const char* name, ReadFilterBuilder* builder) { readFilterRegistry()[name] = builder; }

void unregisterReadFilterBuilder(const char* name, ReadFilterBuilder* builder) {
  ReadFilterRegistry& reg = readFilterRegistry();
  auto it = reg.find(name);
  // When two builders used one name, destroying the replaced one must not remove its successor's
  // entry.
  if (it != reg.end() && it->second == builder) reg.erase(it);
}

ReadFilterBuilder* findReadFilterBuilder(const std::string& name) {
  ReadFilterRegistry& reg = readFilterRegistry();
  auto it = reg.find(name);
  return it == reg.end() ? nullptr : it->second;
}

ReadFilter* createFilterFromString(const char* text) {
  if (!text) text = "";
  const char* comma = strchr(text, ',');
  // "Name,a=1,b=2" splits into "Name" and "a=1,b=2". The options pointer refers into text, not to
  // a copy.
  std::string name = comma ? std::string(text, comma - text) : std::string(text);
  const char* options = comma ? comma + 1 : nullptr;
  ReadFilterBuilder* builder = findReadFilterBuilder(name);
  if (!builder) {
    fprintf(stderr, "Unknown ReadFilter %s\n", name.c_str());
    return nullptr;
  }
  return builder->create(name.c_str(), options);
}

void listReadFilters(int argc, char** argv) {
  if (argc <= 1) {
    fprintf(stderr, "\nAvailable read filters:\n");
    for (const auto& [name, builder] : readFilterRegistry())
      if (builder && builder->isPublic()) fprintf(stderr, "  %s\n", name.c_str());
    fprintf(stderr, "\nFor specific read filter help information, type\n");
    fprintf(stderr, "  driver --help read_filter read_filter_name\n");
    return;
  }
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    ReadFilterBuilder* builder = findReadFilterBuilder(argv[i]);
    if (builder) builder->help(argv[i]);
  }
}

void printReadFilterUsage(const char* name, const char* params) {
  fprintf(stderr, "%s option:\n", name);
  // params brings its own leading comma, so an empty one prints the bare name.
  fprintf(stderr, "\n  --read_filter %s%s\n", name, params);
  fprintf(stderr, "\n");
}
