/*
 * Parses flag options into bit masks and keeps or drops reads by them. Text is split into pieces,
 * each a number or an abbreviation from the table, and their bits are combined with OR.
 * ReadFlagFilter looks up the masked flag in a set of listed values, while AlgoFlagFilterModifier
 * reduces ordered pass and drop rules to one mode and one mask. parseReadFlagMask uses the same
 * rule parser but folds the rules again onto a default mask, so the rules must outlive parsing.
 */
#include "readdata/flagfilter.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/read.h"

// The row with a null abbreviation ends the table; the loops over it stop there, so new rows go
// before it.
const FlagTableEntry FlagTable[] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
    {nullptr, 0, nullptr},
};

namespace {

// The twelve flag bits of the table together; foldFlagRules takes a rule with exactly these bits
// as one for all flags.
constexpr uint32_t kAllFlags = 0xFFF;

bool equalsIgnoreCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
    if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
    if (x != y) return false;
    if (!x) return true;
  }
}

// The bits of one piece: a number, else a table abbreviation; -1 when it is
// neither or does not fit a non-negative 32-bit int.
int64_t flagPieceValue(const std::string& piece) {
  const unsigned lo = 0, hi = UINT_MAX;
  unsigned v = 0;
  int64_t value = -1;
  // The number is tried first and the table only when that fails. The range goes up to UINT_MAX,
  // so 2147483648 is within it and is refused only by the INT32_MAX test below.
  if (parseUIntInRange(piece.c_str(), &lo, &hi, &v) == 0) {
    value = v;
  } else {
    for (const FlagTableEntry* e = FlagTable; e->abbr; ++e)
      if (equalsIgnoreCase(e->abbr, piece.c_str())) {
        value = e->bit;
        break;
      }
  }
  if (value < 0 || value > INT32_MAX) return -1;
  return value;
}

void printFlagTable() {
  fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
  fprintf(stderr, "  --------------------------------------------------------------------\n");
  for (const FlagTableEntry* e = FlagTable; e->abbr; ++e)
    fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, e->abbr, e->bit, e->descr);
  fprintf(stderr, "\n");
}

}  // namespace

// The text PAIRED+0x4 gives 5. On failure the result is -1 and *out holds the bits of the pieces
// before the bad one; a null text is read as empty.
int parseFlagBits(const char* text, unsigned* out) {
  *out = 0;
  std::vector<std::string> pieces;
  split_by_string(text ? text : "", "+", pieces);
  for (const std::string& p : pieces) {
    int64_t v = flagPieceValue(p);
    if (v < 0) return -1;
    *out |= static_cast<unsigned>(v);
  }
  return 0;
}

// In mode 1 a read passes when none of the mask bits is set, in mode 0 when at least one is. Rules
// apply in order, and one for all flags starts afresh with an empty mask, discarding what came
// before, m included. From mask 0, drop=UNMAP+DUP,pass=DUP stays in mode 1 with 0x4, and
// drop=all,pass=READ1 ends in mode 0 with 0x40.
std::pair<uint8_t, uint32_t> foldFlagRules(const std::vector<FlagRule>& rules, uint32_t m) {
  uint8_t mode = 1;
  for (const FlagRule& r : rules) {
    if (r.bits == kAllFlags) {
      mode = r.pass ? 1 : 0;
      m = 0;
    } else if (mode == 1) {
      if (r.pass)
        m &= ~r.bits;
      else
        m |= r.bits;
    } else {
      if (r.pass)
        m |= r.bits;
      else
        m &= ~r.bits;
    }
  }
  return {mode, m};
}

int parseReadFlagMask(int defaultMask, const char* value, int fixedBits) {
  AlgoFlagFilterModifier parser("read_flag_mask");
  if (!parser.parseOptions(value))
    throw InvalidArgument(err_msg("%s: Invalid value \"%s\"\n", "read_flag_mask", value ? value : ""));
  int result = defaultMask;
  // A null value leaves no rules, and the default mask is returned unchanged.
  if (!parser.rules.empty()) {
    auto [mode, folded] = foldFlagRules(parser.rules, static_cast<uint32_t>(defaultMask));
    // Only a mask is returned, without its mode, so a mode 0 mask is inverted within the twelve
    // bits: drop=all,pass=0x40 gives 0xFBF.
    uint32_t m = mode == 1 ? folded : (~folded & kAllFlags);
    uint32_t fixed = static_cast<uint32_t>(fixedBits);
    // Bits in fixedBits keep their default whatever the rules say: with default 0x4 and fixed 0x4,
    // pass=UNMAP still returns 0x4.
    result = static_cast<int>((static_cast<uint32_t>(defaultMask) & fixed) | (m & ~fixed));
  }
  if (getenv("PRINT_READ_FLAG_MASK")) {
    char text[32];
    read_flags_to_text(static_cast<uint32_t>(result), text);
    fprintf(stderr, "%s: %s\n", "read_flag_mask", text);
  }
  return result;
}

void printReadFlagBits(int, char**) { printFlagTable(); }

void printFlagOptionHelp(const char* optionName) {
  fprintf(stderr,
          "  %s option supports any combinations of drop and pass,\n"
          "  separated by ',', while drop/pass value could be 'all' or \n"
          "  combination of bam flags separated by '+'.\n"
          "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n",
          optionName);
  printFlagTable();
}

void printReadFlagFilterHelp(const char* name) {
  fprintf(stderr, "%s option:\n", name);
  fprintf(stderr, "\n  --read_filter %s,mask:v1[,v2,v3...]\n\n", name);
  fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n", name);
  fprintf(stderr, "  that reads will pass through if (mask & flag) is one of the listed values.\n");
  fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", name);
  fprintf(stderr, "  Examples:\n");
  fprintf(stderr, "  1. Proper paired reads only\n");
  fprintf(stderr, "\t--read_filter %s,0x2:0x2\n", name);
  fprintf(stderr, "  2. No unmapped or mate unmapped\n");
  fprintf(stderr, "\t--read_filter %s,12:0\n", name);
  fprintf(stderr, "\n  BAM flag description:\n");
  printFlagTable();
}

void printReadFlagMaskHelp() {
  fprintf(stderr, "  --read_flag_mask drop=xxx,pass=yyy\n\n");
  printFlagOptionHelp("read_flag_mask");
}

// ---------------------------------------------------------------- ReadFlagFilter

Read* ReadFlagFilter::apply(Read* read) {
  // The masked flag must equal a listed value exactly: with 0x3:0x1,0x3 a flag of 0x43 gives 0x3
  // and passes, while 0x42 gives 0x2 and is dropped.
  uint32_t x = mask & read->flagWord();
  return values.count(x) ? read : nullptr;
}

bool ReadFlagFilter::parseOptions(const char* options) {
  if (!options) return true;
  auto invalid = [&] {
    fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", name.c_str(), options);
    return false;
  };
  std::vector<std::string> parts;
  split_by_string(options, ":", parts);
  unsigned m = 0;
  if (parts.size() != 2 || parseFlagBits(parts[0].c_str(), &m) != 0) return invalid();
  mask = m;
  std::vector<std::string> items;
  split_by_string(parts[1].c_str(), ",", items);
  for (const std::string& item : items) {
    unsigned v = 0;
    if (parseFlagBits(item.c_str(), &v) != 0) return invalid();
    // A value with a bit outside the mask could never equal a masked flag, so it is refused
    // instead of being stored.
    if (v & ~mask) {
      fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n", name.c_str(), v);
      return false;
    }
    values.insert(v);
  }
  return true;
}

ReadTransform* ReadFlagFilter::clone(FAHandle*) const { return new ReadFlagFilter(name, mask, values); }

// ---------------------------------------------------------------- AlgoFlagFilterModifier

Read* AlgoFlagFilterModifier::apply(Read* read) {
  uint32_t x = mask & read->flagWord();
  bool keep = mode == 1 ? x == 0 : x != 0;
  return keep ? read : nullptr;
}

// Goes on after a bad key or piece, so one run reports them all. False is returned only at the
// end, with mode and mask still set from the rules gathered.
bool AlgoFlagFilterModifier::parseOptions(const char* options) {
  if (!options) return true;
  rules.clear();
  std::vector<std::pair<std::string, std::string>> pairs;
  split_pairs(options, ",", "=", pairs);
  // With no pairs, mode 1 and an empty mask let every read through.
  if (pairs.empty()) {
    mode = 1;
    mask = 0;
    return true;
  }
  bool ok = true;
  for (const auto& [key, value] : pairs) {
    if (key != "pass" && key != "drop") {
      fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
      continue;
    }
    bool pass = key == "pass";
    std::vector<std::string> pieces;
    split_by_string(value.c_str(), "+", pieces);
    if (pieces.empty()) {
      fprintf(stderr, "%s: Empty %s\n", name.c_str(), key.c_str());
      ok = false;
      rules.push_back({pass, 0});
      continue;
    }
    uint16_t bits = 0;
    for (const std::string& p : pieces) {
      if (p == "all") {
        if (pieces.size() == 1) {
          bits = 0xFFFF;
        } else {
          fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n", name.c_str());
          ok = false;
        }
        continue;
      }
      int64_t v = flagPieceValue(p);
      if (v < 0) {
        fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), p.c_str());
        ok = false;
        continue;
      }
      bits |= static_cast<uint16_t>(v);
    }
    // Cut to the twelve known bits, which turns the 0xFFFF of "all" into the value that
    // foldFlagRules looks for.
    rules.push_back({pass, static_cast<uint32_t>(bits) & kAllFlags});
  }
  auto [m, k] = foldFlagRules(rules, 0);
  mode = m;
  mask = k;
  return ok;
}

ReadTransform* AlgoFlagFilterModifier::clone(FAHandle*) const { return new AlgoFlagFilterModifier(*this); }

void AlgoFlagFilterModifier::printHelp(const char* name) {
  fprintf(stderr, "%s option:\n", name);
  fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name);
  printFlagOptionHelp(name);
}

namespace {
// These objects serve through their constructors, which run during static initialisation; no code
// here refers to them by name.
TemplateReadFilterBuilder<AlgoFlagFilterModifier> algoFlagBuilder("AlgoFlagFilterModifier", "__INTERNAL__");
TemplateReadFilterBuilder<ReadFlagFilter> readFlagBuilder("ReadFlagFilter", "__INTERNAL__");
TemplateReadFilterBuilder<MalformedReadFilter> malformedBuilder("MalformedReadFilter", "__INTERNAL__");
TemplateReadFilterBuilder<WellformedReadFilter> wellformedBuilder("WellformedReadFilter", "__INTERNAL__");
TemplateReadFilterBuilder<BadCigarReadFilter> badCigarBuilder("BadCigarReadFilter", "__INTERNAL__");
TemplateReadFilterBuilder<GoodCigarReadFilter> goodCigarBuilder("GoodCigarReadFilter", "__INTERNAL__");
}  // namespace
