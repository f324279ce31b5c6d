// Intervals, interval texts and interval lists.
//
// An interval text is "contig", "contig:pos", "contig:start-end",
// "contig:start+length" or "contig:start-" with 1-based positions; the last
// ':' separates the contig name, so names may contain ':' when a position is
// given. "NO_COOR" names the pseudo-contig of unmapped reads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/locus.h"

class IOHandle;

// End value of an interval that runs to the end of its contig, and the length
// of a contig whose length is not known.
constexpr Locus kLocusMax = 0xFFFFFFFFu;

struct Interval {
  const char* contig = nullptr;  // not owned
  Locus start = 0;               // 0-based first position
  Locus end = 0;                 // 0-based position after the last; kLocusMax = contig end

  // Parses one interval text. On success the text is cut at its last ':' so
  // that contig (which points into the text) holds the name alone.
  bool parse(char* text);
  // "contig:start+1-end", or the bare name for "NO_COOR".
  std::string toString() const;
};

// One interval of a list; it begins with the fields of Interval.
struct IntervalListEntry : Interval {
  uint8_t strand = 0;  // 1 for the minus strand (Picard-style lists)
  std::string name;    // BED 4th / Picard 5th column, or empty

  // Joins another entry's name into this one ("a|b").
  void mergeName(const IntervalListEntry& other);
};

// Contig name -> intervals; each interval's contig points to its map key.
using IntervalMap = std::map<std::string, std::vector<Interval>>;

// The names of the contigs a run knows (name -> index), which region texts
// and interval files are read against.
using ContigNames = std::map<std::string, int>;

// Reads one region text against the contig names: a text that is exactly
// the name of a contig is that whole contig, even when the name holds ':';
// otherwise the text is read as Interval::parse reads it, and its contig
// must be among the names ("NO_COOR" always is). A text that reads both
// ways (contigs "chr1" and "chr1:2", text "chr1:2") is refused as
// ambiguous, naming both readings and how to write each ("chr1:2:" for the
// contig, "chr1:2-2" for the position). On success the text is cut as
// Interval::parse cuts it and out's contig points into it; on failure error
// holds the reason, naming where the text came from (such as "--shard" or
// "targets.txt at line 7"), in one line without a newline, and the text is
// unchanged.
bool parseRegionText(char* text, const ContigNames& names, Interval& out, std::string& error,
                     const std::string& where);

// Comma-separated interval texts into out. The text is cut in place and must
// outlive out. False (with a message on standard error) on the first bad text.
// With names, each text is read by parseRegionText and the messages name
// where (such as "--shard").
bool parseIntervalString(char* text, IntervalMap& out, const ContigNames* names = nullptr,
                         const char* where = nullptr);

enum {
  INTERVAL_KIND_TEXT = 1,
  INTERVAL_KIND_PICARD = 2,
  INTERVAL_KIND_BED = 4,
  INTERVAL_KIND_VCF = 8,
};

// Cuts a line in place into columns; the result is the number of columns.
// Both first strip leading and trailing white space. Tab columns: every TAB
// separates, empty columns are kept. Blank columns: TAB or space separates,
// a run of spaces counts as one, and an empty column ends the split.
int splitTabColumns(char* line, std::vector<char*>& columns);
int splitBlankColumns(char* line, std::vector<char*>& columns);

class IntervalList {
 public:
  IntervalList() = default;
  IntervalList(const IntervalList&) = delete;
  IntervalList& operator=(const IntervalList&) = delete;
  IntervalList(IntervalList&&) = default;
  IntervalList& operator=(IntervalList&&) = default;
  ~IntervalList() = default;

  // Comma-separated interval texts as entries (the text is copied first).
  // With knownContigs set, where names the option in messages.
  bool add(const char* text, const char* where = nullptr);
  // Loads one interval file (BED, Picard-style list, VCF or interval texts);
  // takes ownership of handle when one is given.
  bool open(const char* path, IOHandle* handle = nullptr);
  // Entries that select at least one base.
  uint64_t selectingEntryCount() const;

  // Sorts each contig's entries and merges overlapping or adjacent ones,
  // dropping empty entries.
  void normalize();
  // Widens (positive) or narrows (negative) every non-empty entry.
  void pad(int padding);
  // Cuts entries of at least 2 * size into pieces of [size, 2 * size);
  // size 0 leaves the list alone.
  void split(uint64_t size);
  // Moves each overlap between neighbours to its midpoint.
  void splitOverlaps();
  // 1: every list contig is among contigs with a matching length; 0: some
  // list contig is absent; -1: a length differs (reported on standard error).
  int checkContigs(const std::vector<Contig>& contigs) const;
  // Appends every entry as an Interval under its contig name.
  void getIntervals(IntervalMap& out) const;
  // Copies the entries of lists that carry names (BED, Picard), sorted per
  // contig; false for lists that do not.
  bool getEntries(std::map<std::string, std::vector<IntervalListEntry>>& out) const;
  // The same copies in each contig's current order (not sorted), so that
  // checks over them see the entries as the file and the edits left them.
  bool exportByContig(std::map<std::string, std::vector<IntervalListEntry>>& out) const;

  // Index of the contig, entering it with length (kLocusMax: unknown) if new.
  int addContig(const char* name, Locus length);
  // Appends an entry to the list of a contig index.
  void addEntry(int index, const IntervalListEntry& entry);

  // File kind detection and the per-kind loaders, reading from the handle's start.
  int detectKind(IOHandle* handle);
  bool loadText(IOHandle* handle);
  bool loadBed(IOHandle* handle);
  bool loadPicard(IOHandle* handle);
  bool loadVcf(IOHandle* handle);

  int kinds = 0;                                        // OR of INTERVAL_KIND_*
  std::vector<Contig> contigs;                          // first-appearance order
  std::map<std::string, int> contigIndex;               // owns the contig names
  std::vector<std::vector<IntervalListEntry>> lists;    // indexed like contigs
  uint64_t entryCount = 0;                              // updated by open
  // When set (not owned), region texts are read by parseRegionText against
  // these names, and every data line of a file must name one of them: a
  // line naming another contig fails the load, naming the contig, the file
  // and the line.
  const ContigNames* knownContigs = nullptr;

 private:
  void countEntries();
  // False (with the message) when knownContigs is set and lacks name.
  bool checkKnown(const char* name, int line) const;
  std::string loadingPath_;  // the file being loaded, for messages
};
