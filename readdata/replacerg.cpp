// Read-group replacement: the header modifier and its record transform.

#include "readdata/replacerg.h"

#include <cstring>

#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/bam.h"
#include "readdata/headerline.h"

// Parses one OLD=TAGS option up front, then applies it in two places: modify swaps the tags of the
// matching header line, and the transform from createReadTransform retags the records. Both test
// the same input index and old ID, which keeps header and records in step. The transform holds its
// own copies of the IDs, so it does not depend on the modifier's lifetime.
ReadHeaderModifier::~ReadHeaderModifier() = default;

std::string unescapeString(const char* text) {
  std::string out;
  if (!text) return out;
  size_t n = strlen(text);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    // A backslash at the very end has no partner and stays as text. Pairs are consumed left to
    // right, so two backslashes followed by t give one backslash and a t, not a TAB.
    if (c == '\\' && i + 1 < n) {
      char e = text[i + 1];
      if (e == 't' || e == 'n' || e == '\\' || e == '\r') {
        out += e == 't' ? '\t' : e == 'n' ? '\n' : e;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

ReadGroupModifier::ReadGroupModifier(const char* option, int index)
    : inputIndex(static_cast<uint32_t>(index)), changesId(false) {
  if (!option) throw InvalidArgument(err_msg("%s: Empty option\n", "replace_rg"));
  text = unescapeString(option);
  // Only the first '=' splits, so tag values may contain '=' but the old ID cannot.
  size_t eq = text.find('=');
  if (eq == std::string::npos) throw InvalidArgument(err_msg("%s: Invalid option \"%s\"\n", "replace_rg", option));
  oldId = text.substr(0, eq);
  split_map(text.c_str() + eq + 1, "\t", ":", tags);
  auto id = tags.find("ID");
  if (id == tags.end())
    throw InvalidArgument(err_msg("%s: Invalid option \"%s\", no ID for readgroup %s\n", "replace_rg", option,
                                  oldId.c_str()));
  // The tags go into an output header verbatim: refuse anything that is no
  // valid header attribute (a newline or other control byte in a value, a
  // field without ':', a malformed name).
  for (const auto& kv : tags) {
    if (!isValidAttrName(kv.first) || !isValidAttrValue(kv.second))
      throw InvalidArgument(err_msg("%s: Invalid option \"%s\"\n", "replace_rg", option));
  }
  newId = id->second;
  changesId = newId != oldId;
}

ReadGroupModifier::~ReadGroupModifier() = default;

bool ReadGroupModifier::modify(const char* recordType, std::map<std::string, std::string>& lineTags,
                               int index) {
  if (!recordType || strcmp(recordType, "RG") != 0) return false;
  if (index < 0 || static_cast<uint32_t>(index) != inputIndex) return false;
  auto id = lineTags.find("ID");
  if (id == lineTags.end() || id->second != oldId) return false;
  if (lineTags == tags) return false;
  // The whole map is replaced, not merged: with A=ID:B, a line holding ID:A and SM:x loses its SM.
  lineTags = tags;
  return true;
}

RawReadFilter* ReadGroupModifier::createReadTransform() {
  // Records name their group by ID alone, so changes to other tags need no record pass.
  if (!changesId) return nullptr;
  return new ReadGroupReadTransform(oldId, newId, inputIndex);
}

ReadGroupReadTransform::ReadGroupReadTransform(const std::string& from, const std::string& to, uint32_t index)
    : RawReadFilter("ReadGroupReadTransform"), oldId(from), newId(to), inputIndex(index) {}

ReadGroupReadTransform::~ReadGroupReadTransform() = default;

bam1_t* ReadGroupReadTransform::apply(bam1_t* record, int index) {
  if (index < 0 || static_cast<uint32_t>(index) != inputIndex) return record;
  uint8_t* rg = bam1_aux_find(record, "RG");
  if (rg) {
    const char* value = bam1_aux_string(rg);
    if (!value || oldId != value) return record;
    // The old field goes first, or the append below would leave two RG tags.
    bam1_aux_remove(record, rg);
  } else if (!oldId.empty()) {
    return record;
  }
  // The length counts the terminating NUL of a Z field: "B" gives 2.
  bam1_aux_append(record, "RG", 'Z', static_cast<int>(newId.size() + 1),
                  reinterpret_cast<const uint8_t*>(newId.c_str()));
  return record;
}

RawReadFilter* ReadGroupReadTransform::clone(FAHandle*) {
  return new ReadGroupReadTransform(oldId, newId, inputIndex);
}
