/*
 * Supplies the pass-through defaults that filters inherit and the bounded number parsing for their
 * option parsers. parseUIntOption hands the text to parseUIntInRange and turns a non-zero return
 * code into a message on standard error, with rangeText wording the bounds.
 */
#include "readdata/ReadFilter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

ReadFilter::~ReadFilter() = default;

bool ReadFilter::parseOptions(const char* options) { return !options || !*options; }

bool ReadFilter::setup(const ReadFileHeader*, FAHandle*, thread_coop*) { return true; }

int ReadFilter::extraBytes(const ReadGroup*, const bam1_t*) { return 0; }

RawReadFilter::~RawReadFilter() = default;

bool RawReadFilter::parseOptions(const char*) { return true; }

bool RawReadFilter::setup(const ReadFileHeader*, FAHandle*, thread_coop*) { return true; }

int parseUIntInRange(const char* text, const unsigned* min, const unsigned* max, unsigned* out) {
  if (!text) return EINVAL;
  char* end = nullptr;
  int saved = errno;
  // strtoul reports overflow only through errno, so it is cleared first; the caller's value is put
  // back once the result is noted.
  errno = 0;
  unsigned long value = strtoul(text, &end, 0);
  bool overflow = errno == ERANGE;
  errno = saved;
  if (end == text) return EINVAL;
  // The comparison runs on the unsigned long, before the narrowing cast below. With bounds 1 and
  // 10, "12" stores 10 and "0" stores 1.
  if (overflow || value > *max) {
    *out = *max;
    return ERANGE;
  }
  if (value < *min) {
    *out = *min;
    return ERANGE;
  }
  *out = static_cast<unsigned>(value);
  return 0;
}

std::string rangeText(unsigned min, unsigned max) {
  char buf[64];
  snprintf(buf, sizeof buf, "out of range [%u, %u]", min, max);
  return buf;
}

bool parseUIntOption(const std::string& filter, const std::string& key, const std::string& value, unsigned min,
                     unsigned max, unsigned* out) {
  int rc = parseUIntInRange(value.c_str(), &min, &max, out);
  if (rc == 0) return true;
  if (rc == ERANGE)
    fprintf(stderr, "%s: %s val %s is %s\n", filter.c_str(), key.c_str(), value.c_str(), rangeText(min, max).c_str());
  else
    fprintf(stderr, "%s: Invalid %s value %s\n", filter.c_str(), key.c_str(), value.c_str());
  return false;
}
