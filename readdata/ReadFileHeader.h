// ReadFileHeader: the one header seen for all read inputs together.
//
// Each input has its own contig numbering, read groups, program records and
// comments. The merged header numbers the contigs in first-seen order and
// keeps per input the translation between its own contig numbers and the
// merged ones, merges the read groups into one table with sample numbers,
// cross-checks the @SQ lines (and those of the reference dictionary of a CRAM
// input), collects the @RG, @PG, @CO and other lines an output header needs,
// and checks the shape of every input header. Problems are printed one per
// line on standard error ("Error: ...") and the constructor then throws one
// RuntimeError "Invalid input BAM files".
//
// After construction (and an optional checkContigs) the header is read-only;
// remapTids and getReadGroup may then be called from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/locus.h"

class BAMHandle;
class ReadFileHeader;
class ReadHeaderModifier;

// What the inputs said about one contig (by SN).
struct SqEntry {
  std::string line;                           // first @SQ line seen for the SN
  std::map<std::string, std::string> attrs;   // merged attributes, first value wins
};

// One @PG line and the number of the input whose header held it.
struct PgSource {
  std::string line;
  int32_t input;
};

// One read group of a merged header.
struct ReadGroup {
  const char* id = nullptr;                   // valid as long as the header
  std::map<std::string, std::string> attrs;   // the @RG attributes (no PG)
  const char* sample = nullptr;               // SM (a key of sampleMap), null if none
  const char* platform = nullptr;             // PL in attrs, or null
  const char* center = nullptr;               // CN
  const char* library = nullptr;              // LB
  const char* unit = nullptr;                 // PU
  int32_t index = 0;                          // position in readGroups
  int32_t sampleIndex = -1;                   // number of sample, -1 when none
  int32_t input = -1;                         // the input (of inputs) that first defined it
  const ReadFileHeader* header = nullptr;     // the header holding this entry
};

class ReadFileHeader {
 public:
  // Merges the headers of all inputs (read first when a handle holds none).
  // modifiers may be null; they are consulted for every header line. With
  // sharedReadGroups non-zero one read-group table serves all inputs (an ID
  // may repeat only with identical attributes); with zero each input has its
  // own, and a differing redefinition gets an ID with a "-dup-N" suffix.
  // Throws RuntimeError ("Failed to read %s: %s", "Invalid input BAM files").
  ReadFileHeader(const std::vector<BAMHandle*>& inputs, const std::vector<ReadHeaderModifier*>* modifiers,
                 int sharedReadGroups);
  ~ReadFileHeader();
  ReadFileHeader(const ReadFileHeader&) = delete;
  ReadFileHeader& operator=(const ReadFileHeader&) = delete;

  // Reorders the merged contigs into reference order and rebuilds the
  // translations; unless skipOrderCheck, every input must list its contigs
  // in reference order. 0, or -1 after printing what is wrong.
  int checkContigs(const std::vector<Contig>& reference, int skipOrderCheck);
  // Rewrites tid and mtid of a record of input `input` into merged numbers.
  // Records whose contig cannot be translated are left alone; an
  // untranslatable mate contig throws RuntimeError ("Corrupt bam: ...").
  void remapTids(bam1_t* record, int input) const;
  // The read group named by the record's RG tag (shared mode only); throws
  // RuntimeError when the tag is missing or unknown.
  const ReadGroup* getReadGroup(const bam1_t* record, int input) const;
  // One contig order consistent with every input's own order, applied with
  // checkContigs (order check skipped). 0, or -1 when the orders conflict.
  int deriveContigOrder();

  std::vector<BAMHandle*> inputs;                       // not owned
  std::vector<std::vector<int32_t>> inputTids;          // [input][merged] -> input tid or -1
  std::vector<std::vector<const char*>> inputNames;     // [input][input tid] -> name
  std::map<std::string, int32_t> contigIndex;           // name -> merged number
  std::vector<Contig> contigs;                          // merged order; names are keys of contigIndex
  std::map<std::string, std::string> sqM5;              // SN -> first M5 seen
  std::map<std::string, SqEntry> sqEntries;             // SN -> merged @SQ facts
  std::map<std::string, int32_t> readGroupIndex;        // ID -> position in readGroups (shared mode)
  std::vector<ReadGroup> readGroups;
  std::vector<std::string> rgLines;                     // one per distinct read group
  std::vector<std::string> pgLines;                     // distinct @PG lines, first-seen order
  std::vector<std::string> coLines;                     // distinct @CO lines
  std::vector<std::string> otherLines;                  // distinct lines of other tags
  std::vector<PgSource> pgRecords;                      // every @PG line with its input
  std::map<std::string, int32_t> sampleMap;             // SM -> sample number
  std::vector<const char*> samples;                     // by sample number (keys of sampleMap)
  std::vector<std::map<std::string, std::string>> rgRenames;  // per input: old ID -> merged ID

 private:
  struct Builder;
  friend struct Builder;
  // Points id, platform, center, library and unit of every read group at
  // the values in its own attrs.
  void bindReadGroups();
};

// When at least one input is CRAM: builds and discards a per-input merged
// header over all inputs, so that its checks run and its error is raised.
void validateCramHeaders(const std::vector<BAMHandle*>& inputs);

// Removes every string equal to an earlier one; first occurrences stay.
void removeDuplicateLines(std::vector<std::string>& lines);

// The long-read marks of the header's read groups, by read-group index: the
// integer of the "LR" attribute (clamped to 32 bits), 0 where it is absent
// or 0. Empty when no group carries a non-zero mark.
std::vector<int32_t> longReadGroupTable(const ReadFileHeader& header);
