// The filter interfaces that the read cache applies to every read and raw
// record, and the bounded number parser of the filters' option parsers.
//
// A ReadFilter looks at one read and keeps it (possibly edited in place),
// replaces it with a read of its own making, or drops it (null). It never
// destroys the read it was given: when the result differs from the argument
// the caller destroys the argument, and a replacement first receives the
// argument's input index. The chain never passes null to a filter.
//
// Each worker thread reads through its own clones, so apply is never called
// on one object from two threads at once and filters may keep per-thread
// scratch state without locks.
//
// What the read cache does with a chain, per raw record:
//   1. the RawReadFilters in order, each apply(record, input index); null
//      drops the record;
//   2. the record's read group, and the sum of extraBytes(group, record)
//      over the ReadFilters of the chain;
//   3. a BAMRead over the record with that many extra bytes, so that filters
//      can append tags in place without moving the record;
//   4. the ReadFilters in order, each apply(read): on a different result the
//      old read is destroyed and a replacement receives the old read's input
//      index; null ends the chain and drops the record;
//   5. the surviving read goes into the cache.
// A record stream that hands records onward runs steps 1 to 4, writes the
// surviving read back into its record (Read::toBam) and destroys the read.
//
// Life of a filter: created on the main thread (create parses its options),
// setup once before any read passes and before any clone is made, cloned per
// worker with that worker's reference handle; every clone is destroyed
// before the filter it came from. The owner of a chain (the read cache after
// setReadFilters, an algorithm's own cache) destroys its filters.
#pragma once

#include <string>

struct bam1_t;
class FAHandle;
class Read;
class ReadFileHeader;
struct ReadGroup;
class thread_coop;

class ReadFilter;
// A transform is a filter that rewrites rather than drops; same interface.
using ReadTransform = ReadFilter;

class ReadFilter {
 public:
  explicit ReadFilter(const std::string& name) : name(name) {}
  virtual ~ReadFilter();

  // The read to go on with (the argument or a replacement), or null to drop.
  virtual Read* apply(Read* read) = 0;
  // Parses the text after the first ',' of the filter string (null when
  // there was no ','). The default accepts only an absent or empty text.
  virtual bool parseOptions(const char* options);
  // Called once, after creation and before any read passes or any clone is
  // made. The default accepts.
  virtual bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool);
  // Spare bytes this filter needs in the data block of the read built from
  // record (group may be null when the record has none). Default 0.
  virtual int extraBytes(const ReadGroup* group, const bam1_t* record);
  // A copy for another thread, bound to that thread's reference; it carries
  // the name and every parsed setting.
  virtual ReadTransform* clone(FAHandle* reference) const = 0;

  // Set at creation; every message of the filter starts with it and ": ".
  std::string name;

 protected:
  ReadFilter(const ReadFilter&) = default;
  ReadFilter& operator=(const ReadFilter&) = default;
};

// A transform of raw records, for places where no read object exists yet.
class RawReadFilter {
 public:
  RawReadFilter() = default;
  explicit RawReadFilter(const std::string& name) : name(name) {}
  virtual ~RawReadFilter();

  // The record to go on with (edited in place, or another), or null to drop.
  // inputIndex is the number of the input the record came from.
  virtual bam1_t* apply(bam1_t* record, int inputIndex) = 0;
  // The defaults accept.
  virtual bool parseOptions(const char* options);
  virtual bool setup(const ReadFileHeader* header, FAHandle* reference, thread_coop* pool);
  // An independent copy for another thread (the read cache passes null).
  virtual RawReadFilter* clone(FAHandle* reference) = 0;

  std::string name;

 protected:
  RawReadFilter(const RawReadFilter&) = default;
  RawReadFilter& operator=(const RawReadFilter&) = default;
};

// Reads an unsigned number as strtoul with base 0 does (leading blanks and
// a sign accepted, "0x" hexadecimal, a leading 0 octal; characters after
// the number are not checked). Returns 0 and stores the value when it lies
// in [*min, *max]; 22 when no digit was read (out untouched); 34 when the
// value lies outside the bounds or overflows, storing the violated bound (a
// leading '-' gives a huge value, so it clamps to *max).
int parseUIntInRange(const char* text, const unsigned* min, const unsigned* max, unsigned* out);

// "out of range [min, max]", both printed with %u.
std::string rangeText(unsigned min, unsigned max);

// One unsigned option of a filter through parseUIntInRange, printing the
// common messages on standard error: "%s: Invalid %s value %s\n" when no
// number was read, "%s: %s val %s is %s\n" (with rangeText) when it is out
// of range (the violated bound is then stored). True when the value was
// accepted.
bool parseUIntOption(const std::string& filter, const std::string& key, const std::string& value, unsigned min,
                     unsigned max, unsigned* out);
