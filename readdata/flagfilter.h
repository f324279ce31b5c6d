// Selection of reads by their flag bits: the SAM flag table, the drop/pass
// rules of the option read_flag_mask (parseReadFlagMask) and of the filter
// AlgoFlagFilterModifier, the mask:values filter ReadFlagFilter with its
// presets, and their help texts.
//
// The combined flag value of a read is its SAM flag in bits 0-15 and its
// extended flag byte in bits 16-23 (Read::flagWord()).
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "readdata/ReadFilter.h"

// One SAM flag of the table; the table ends with an entry of null abbr.
struct FlagTableEntry {
  const char* abbr;
  uint32_t bit;
  const char* descr;
};
extern const FlagTableEntry FlagTable[];

// "A+B+..." of numbers (strtoul base 0) and flag abbreviations (any case)
// ORed into *out. 0 on success (an empty text gives 0), -1 when a piece is
// neither or reaches 0x80000000.
int parseFlagBits(const char* text, unsigned* out);

struct FlagRule {
  bool pass;      // a "pass" rule; false for "drop"
  uint32_t bits;  // 12 bits
};

// Folds rules into (mode, mask) starting from mask m. Mode 1: drop the reads
// having a mask bit; mode 0: keep only the reads having one. A rule of all
// 12 bits resets: mode = its pass, mask 0.
std::pair<uint8_t, uint32_t> foldFlagRules(const std::vector<FlagRule>& rules, uint32_t m);

// The new read-flag mask of an algorithm from its option read_flag_mask
// ("drop=A+B,pass=C,..."), starting from defaultMask; bits in fixedBits keep
// their default state. Throws InvalidArgument ("read_flag_mask: Invalid
// value ...") after the parser's own messages. With PRINT_READ_FLAG_MASK in
// the environment the result is printed as flag letters.
int parseReadFlagMask(int defaultMask, const char* value, int fixedBits);

// The help topic "read_flag_bits" (arguments unused): the flag table.
void printReadFlagBits(int argc = 0, char** argv = nullptr);
// The drop/pass syntax block for an option, followed by the flag table.
void printFlagOptionHelp(const char* optionName);
// Help of ReadFlagFilter and its preset variants.
void printReadFlagFilterHelp(const char* name);
// Help block of the option read_flag_mask.
void printReadFlagMaskHelp();

// Keeps a read when (mask & combined flag) is one of the values.
// Options "mask:v1[,v2,...]" replace the mask and add values.
class ReadFlagFilter : public ReadFilter {
 public:
  explicit ReadFlagFilter(const std::string& name, uint32_t mask = 0, std::set<uint32_t> values = {})
      : ReadFilter(name), mask(mask), values(std::move(values)) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name) { printReadFlagFilterHelp(name); }

  uint32_t mask;
  std::set<uint32_t> values;
};

// Reads that are malformed or have an N operation.
class MalformedReadFilter : public ReadFlagFilter {
 public:
  explicit MalformedReadFilter(const std::string& name)
      : ReadFlagFilter(name, 0x220000, {0x220000, 0x200000, 0x20000}) {}
};
// Reads that are neither malformed nor have an N operation.
class WellformedReadFilter : public ReadFlagFilter {
 public:
  explicit WellformedReadFilter(const std::string& name) : ReadFlagFilter(name, 0x220000, {0}) {}
};
// Reads whose CIGAR fails the consistency check.
class BadCigarReadFilter : public ReadFlagFilter {
 public:
  explicit BadCigarReadFilter(const std::string& name) : ReadFlagFilter(name, 0x100000, {0x100000}) {}
};
// Reads whose CIGAR passes it.
class GoodCigarReadFilter : public ReadFlagFilter {
 public:
  explicit GoodCigarReadFilter(const std::string& name) : ReadFlagFilter(name, 0x100000, {0}) {}
};

// The drop/pass rules as a filter: "drop=A+B,pass=C,..." in order.
class AlgoFlagFilterModifier : public ReadFilter {
 public:
  explicit AlgoFlagFilterModifier(const std::string& name) : ReadFilter(name) {}
  Read* apply(Read* read) override;
  bool parseOptions(const char* options) override;
  ReadTransform* clone(FAHandle* reference) const override;
  static void printHelp(const char* name);

  std::vector<FlagRule> rules;
  uint8_t mode = 1;
  uint32_t mask = 0;
};
