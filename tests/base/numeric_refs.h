// Reader of data/numeric_refs.csv, the reference values made with scipy
// (see data/make_numeric_refs.py).
#pragma once

#include <string>
#include <vector>

#include "support/test_util.h"

namespace numrefs {

// Rows whose first field is kind, split at commas (kind dropped).
inline std::vector<std::vector<std::string>> rows(const std::string& kind) {
  std::string text = testutil::read_file(std::string(PELMORIX_SOURCE_DIR) + "/tests/base/data/numeric_refs.csv");
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
      size_t c = line.find(',', s);
      f.push_back(line.substr(s, c == std::string::npos ? std::string::npos : c - s));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    if (f.size() > 1 && f[0] == kind) out.emplace_back(f.begin() + 1, f.end());
  }
  return out;
}

inline double num(const std::string& s) { return std::stod(s); }

}  // namespace numrefs
