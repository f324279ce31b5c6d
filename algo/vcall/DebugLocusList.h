// The text of the dbgloc setting that selects debug output by locus.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

// "item,item,...[#level]": the non-empty items in order; level is the number
// after '#', 1 when there is none.
inline std::vector<std::string> splitDebugLocusList(const char* value, int& level) {
  std::vector<std::string> items;
  level = 1;
  std::string text(value);
  const size_t hash = text.find('#');
  if (hash != std::string::npos) {
    level = int(strtol(text.c_str() + hash + 1, nullptr, 10));
    text.resize(hash);
  }
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(from, comma - from);
    from = comma + 1;
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}
