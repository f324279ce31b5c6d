// Read-group replacement (the option replace_rg): one read group of one
// input is rewritten on the fly. A ReadGroupModifier changes the @RG line
// whose ID matches while the merged header is built; when the ID itself
// changes, its ReadGroupReadTransform rewrites the RG tag of every record of
// that input that carried the old ID.
//
// Option text: OLD=TAGS, where TAGS are TAB-separated name:value items that
// must hold ID (a TAB is typed as backslash-t). An empty OLD gives an input
// without read groups the new read group.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "readdata/ReadFilter.h"

// Consulted by the merged header for every header line of every input.
class ReadHeaderModifier {
 public:
  ReadHeaderModifier() = default;
  virtual ~ReadHeaderModifier();
  ReadHeaderModifier(const ReadHeaderModifier&) = delete;
  ReadHeaderModifier& operator=(const ReadHeaderModifier&) = delete;

  // May rewrite the tag map of a header line of type recordType ("RG", ...)
  // of input inputIndex; true when it did (the caller re-renders the line).
  virtual bool modify(const char* recordType, std::map<std::string, std::string>& lineTags, int inputIndex) = 0;
  // The record transform this modifier needs, or null; owned by the caller.
  virtual RawReadFilter* createReadTransform() = 0;
};

class ReadGroupModifier : public ReadHeaderModifier {
 public:
  // Throws InvalidArgument for a null option, an option without '=', new
  // tags without ID, or new tags that are no valid header attributes.
  ReadGroupModifier(const char* option, int inputIndex);
  ~ReadGroupModifier() override;

  bool modify(const char* recordType, std::map<std::string, std::string>& lineTags, int inputIndex) override;
  RawReadFilter* createReadTransform() override;

  uint32_t inputIndex;                       // the input whose header and records change
  bool changesId;                            // newId differs from oldId
  std::string text;                          // the option after unescapeString
  std::string oldId;                         // before the first '='
  std::string newId;                         // the ID among the new tags
  std::map<std::string, std::string> tags;   // the new @RG tags
};

// Gives the records of one input that carry oldId (or, with an empty oldId,
// those without an RG tag) the RG tag newId, as their last aux field.
class ReadGroupReadTransform : public RawReadFilter {
 public:
  ReadGroupReadTransform(const std::string& oldId, const std::string& newId, uint32_t inputIndex);
  ~ReadGroupReadTransform() override;

  // Never null: no record is dropped.
  bam1_t* apply(bam1_t* record, int inputIndex) override;
  RawReadFilter* clone(FAHandle* reference) override;

  std::string oldId;
  std::string newId;
  uint32_t inputIndex;
};

// Backslash escapes of an option text: \t TAB, \n newline, \\ backslash,
// backslash + CR a CR. Any other backslash is kept as it is.
std::string unescapeString(const char* text);
