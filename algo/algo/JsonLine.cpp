/*
 * Stateless helpers: one turns a stream's next line into a JSON value, the other cuts text at a
 * separator.
 */
#include "algo/algo/JsonLine.h"
#include "base/jsonparse.h"

void readJsonLine(std::istream& in, nlohmann::json& out) {
  std::string line;
  std::getline(in, line);
  out = parseJsonBounded(line, "a JSON line");
}

std::vector<std::string> splitAt(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t p = 0;
  // Ends after a trailing separator, so "a,b," gives just a and b.
  while (p < text.size()) {
    const size_t q = text.find(sep, p);
    if (q == std::string::npos) {
      out.push_back(text.substr(p));
      break;
    }
    out.push_back(text.substr(p, q - p));
    p = q + 1;
  }
  return out;
}
