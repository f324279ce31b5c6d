/*
 * Masks secrets one blank-separated word at a time and copies the blanks through unchanged. Within
 * a word, URL passwords are masked first, then parameter values after the first '?'. Both passes
 * edit the same string, so a replacement must also correct the position from which its scan goes
 * on.
 */
#include "base/cmdline.h"

#include <cctype>
#include <cstring>

namespace {

constexpr const char* kMask = "***";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool nameIsSecret(const std::string& name) {
  std::string lower;
  lower.reserve(name.size());
  for (unsigned char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
  return lower.find("signature") != std::string::npos || lower.find("credential") != std::string::npos ||
         lower.find("security-token") != std::string::npos;
}

// One word of the command line (no blanks inside).
std::string redactWord(const std::string& w) {
  std::string out = w;

  // user:password@ in the authority of every URL of the word.
  size_t from = 0;
  for (;;) {
    size_t sep = out.find("://", from);
    if (sep == std::string::npos) break;
    size_t auth = sep + 3;
    size_t authEnd = out.find_first_of("/?#", auth);
    if (authEnd == std::string::npos) authEnd = out.size();
    // The last '@' of the authority ends the password, so one that itself holds '@' is masked
    // whole.
    size_t at = out.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
    if (at != std::string::npos && at >= auth && at < authEnd) {
      size_t colon = out.find(':', auth);
      if (colon != std::string::npos && colon < at && at > colon + 1) {
        out.replace(colon + 1, at - colon - 1, kMask);
        authEnd = colon + 1 + strlen(kMask) + (authEnd - at);
      }
    }
    from = authEnd;
  }

  // Secret query parameters: in the query of a URL every value (a token may
  // have any name), elsewhere the values of the secret names.
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  const size_t scheme = out.find("://");
  const bool inUrl = scheme != std::string::npos && scheme < q;
  size_t pos = q + 1;
  while (pos <= out.size()) {
    size_t end = out.find_first_of("&#", pos);
    if (end == std::string::npos) end = out.size();
    size_t eq = out.find('=', pos);
    // Splitting at the first '=' masks any later '=' along with the value; an empty value gets no
    // mask.
    if (eq != std::string::npos && eq < end && end > eq + 1 && (inUrl || nameIsSecret(out.substr(pos, eq - pos)))) {
      out.replace(eq + 1, end - eq - 1, kMask);
      end = eq + 1 + strlen(kMask);
    }
    // A '#' ends the query, so the fragment is not searched for parameters.
    if (end >= out.size() || out[end] == '#') break;
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string redactCommandLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t j = i;
    while (j < text.size() && !isSpace(text[j])) ++j;
    out += redactWord(text.substr(i, j - i));
    i = j;
  }
  return out;
}
