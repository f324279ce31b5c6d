/*
 * Finds tandem repeats by comparing each base with the one a unit length before it, and lowers the
 * qualities in their middle. apply first scans the whole read and collects (start, span) pairs in
 * repeats, then masks from that list and empties it for the next read. parseOptions sets the unit
 * and span limits the scan uses.
 */
#include "readdata/trimrepeat.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/read.h"

namespace {

// A decimal value that must be consumed whole and be non-negative as a
// 32-bit signed number; an empty value reads as 0.
bool parseNonNegative(const std::string& value, int32_t* out) {
  char* end = nullptr;
  long v = strtol(value.c_str(), &end, 10);
  // strtol stops at the first character it cannot use, so 12x is refused.
  if (*end != '\0') return false;
  int32_t x = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(v)));
  if (x < 0) return false;
  *out = x;
  return true;
}

}  // namespace

bool TrimRepeat::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> items;
  parse_key_values(options, items, ',', '=');
  bool ok = true;
  for (const auto& [key, value] : items) {
    if (key == "max_repeat_unit" || key == "min_repeat_span") {
      int32_t* field = key == "max_repeat_unit" ? &max_repeat_unit : &min_repeat_span;
      // The field is written only on success; a bad value leaves the earlier setting.
      if (!parseNonNegative(value, field)) {
        fprintf(stderr, "%s: option %s invalid value %s\n", name.c_str(), key.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "rgid") {
      rgid = value;
    } else {
      fprintf(stderr, "%s: unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
    }
  }
  return ok;
}

Read* TrimRepeat::apply(Read* read) {
  if (!rgid.empty() && (!read->rg || !read->rg->id || rgid != read->rg->id)) return read;
  // The qualities are overwritten in the read's own buffer.
  uint8_t* quals = const_cast<uint8_t*>(read->getQuals());
  const uint8_t* bases = read->getBases();
  const uint64_t len = read->getLength() > 0 ? static_cast<uint64_t>(read->getLength()) : 0;
  if (!quals || !bases || len == 0) return read;
  const uint64_t unitMax = static_cast<uint32_t>(max_repeat_unit);
  const uint64_t spanMin = static_cast<uint32_t>(min_repeat_span);

  uint64_t n = 0;
  while (n < len) {
    uint64_t next = n + 1;
    if (len >= n + spanMin) {
      // Units past the read's end cannot end inside it; stop there.
      for (uint64_t i = 1; i <= unitMax && n + i < len; ++i) {
        // Extends while bases keep period i; the span includes the first unit. In GACACACACTG, n =
        // 1 and i = 2 stop at j = 9 with span 8.
        uint64_t j = n + i;
        while (j < len && bases[j] == bases[j - i]) ++j;
        if (j >= len) continue;  // runs to the end
        uint64_t span = j - n;
        if (span < spanMin) continue;
        if (n > 0 && j + 1 < len) repeats.emplace_back(static_cast<uint32_t>(n), static_cast<uint32_t>(span));
        // Resumes i - 1 bases before the breaking base, here at 8, so an overlapping repeat can
        // still be found. As j is at least n + i, the scan always advances.
        next = j - i + 1;
        // The shortest unit that qualifies wins.
        break;
      }
    }
    n = next;
  }

  // With spanMin 6, h is 3: the repeat (1, 8) has only positions 4 and 5 lowered, and a span of
  // exactly 6 has nothing left between its ends.
  const uint64_t h = spanMin / 2;
  for (const auto& [start, span] : repeats) {
    if (span <= 2 * h) continue;
    for (uint64_t p = start + h; p < start + span - h; ++p) quals[p] = 3;
  }
  // Needed because the masking loop walks the whole list; leftovers would be applied to the next
  // read.
  repeats.clear();
  return read;
}

void TrimRepeat::printHelp(const char* name) {
  printReadFilterUsage(name, ",max_repeat_unit=INT,min_repeat_span=INT,rgid=RG");
}

namespace {
TemplateReadFilterBuilder<TrimRepeat> trimRepeatBuilder("TrimRepeat", "__INTERNAL__");
}  // namespace
