// Signatures of LongReadSV: aligned blocks of one alignment record, the
// signatures derived from them, the interning table of read names, and the
// line format shared by the signature and candidate files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/locus.h"

// One aligned piece of one alignment record. Reverse-strand records count
// read offsets along the read as sequenced (qry_start > qry_end).
struct SvAlignBlock {
  int32_t tid;
  uint32_t ref_start, ref_end;
  int32_t qry_start, qry_end;
};

// One alignment record as blocks in the order of the read as sequenced.
struct SvReadAlign {
  std::vector<SvAlignBlock> blocks;
  std::string name;
  int32_t qry_len = 0;
};

// Alignment records kept flat: one array of records, one of blocks, one of
// NUL-ended names, so that holding them costs no allocation per record. One
// store holds the records of one shard (offsets within it are 32-bit).
struct SvAlignStore {
  struct Rec {
    uint32_t name = 0;   // offset in names
    uint32_t block = 0;  // first block in blocks
    uint32_t nblocks = 0;
    int32_t qry_len = 0;
  };
  std::vector<Rec> recs;
  std::vector<SvAlignBlock> blocks;
  std::vector<char> names;
  // Where the names are once a ReadNameBuffer has taken them over (the
  // store then takes no more records).
  const char* namesAt = nullptr;

  size_t size() const { return recs.size(); }
  bool empty() const { return recs.empty(); }
  // Throws RuntimeError when the store's names or blocks would pass 2^32.
  void add(const SvReadAlign& a);
  // Gives back the spare capacity of the three arrays.
  void shrink();
  void clear();
  const char* name(const Rec& r) const { return (namesAt ? namesAt : names.data()) + r.name; }
  const SvAlignBlock* blocksOf(const Rec& r) const { return blocks.data() + r.block; }
};

struct SvBreakend {
  int32_t tid = 0;
  uint32_t pos = 0;
  bool strand = false;  // true: "+"
};

struct SvEdgeSignature {
  SvBreakend bnds[2];
  int32_t svlen = 0;
  bool junction = false;  // "S"; false: a segment "R"
  int64_t read = 0;       // index in the ReadNameBuffer

  // Breakend 0 first.
  void normalize();
};

// Three-way comparison of the leading fields (breakends, svlen, junction).
int compareEdge(const SvEdgeSignature& a, const SvEdgeSignature& b);

// Read names interned once; the pointers stay valid for the buffer's life.
// The names are kept in large blocks, NUL-ended; the lookup map is built
// only for what intern() needs.
class ReadNameBuffer {
 public:
  ReadNameBuffer() = default;
  ReadNameBuffer(const ReadNameBuffer&) = delete;
  ReadNameBuffer& operator=(const ReadNameBuffer&) = delete;

  int64_t intern(const std::string& name);
  // Appends a name the buffer does not hold yet, without a lookup (the
  // caller knows it is new); a later intern() finds it.
  int64_t addNew(const char* name, size_t len);
  // Takes over the names of a store (which then reads them where they
  // are); addHeld() adds one of them, new to the buffer, without a copy.
  void adopt(SvAlignStore& store);
  int64_t addHeld(const char* name);
  const char* name(int64_t index) const { return byIndex[static_cast<size_t>(index)]; }
  size_t size() const { return byIndex.size(); }

 private:
  const char* store(const char* name, size_t len);

  std::vector<std::unique_ptr<char[]>> blocks;
  std::deque<std::vector<char>> adopted;
  size_t blockUsed = 0, blockCap = 0;
  std::map<std::string_view, int64_t> byName;  // the names byIndex[0, indexed)
  size_t indexed = 0;
  std::deque<const char*> byIndex;
};

// Replaces every separator by a NUL; the pieces in order, empty ones too.
std::vector<char*> splitInPlace(char* text, char sep);
// Columns 0 to 7 of a signature or candidate line, without a line end.
void printEdge(FILE* out, const SvEdgeSignature& e, const std::vector<Contig>& contigs);
// The eight leading fields from the columns of a line.
bool parseEdgeColumns(const std::map<std::string, int>& contigIndex, const std::vector<char*>& cols,
                      SvEdgeSignature& out, int line);
// One signature-file line (with its line end) into out.
bool parseSignatureLine(const std::map<std::string, int>& contigIndex, char* line, int len, SvEdgeSignature& out,
                        int lineNo, ReadNameBuffer& names);

// A text file written under a temporary name and put in place by finish();
// write errors and the close are checked.
class SvTextOut {
 public:
  // who prefixes the messages; openMsg is the text after who when the
  // temporary file cannot be opened (the path follows it).
  SvTextOut(const std::string& who, const std::string& path, const char* openMsg, bool binary = false);
  ~SvTextOut();
  SvTextOut(const SvTextOut&) = delete;
  SvTextOut& operator=(const SvTextOut&) = delete;
  FILE* fp() const { return f; }
  void finish();

 private:
  struct Impl;
  Impl* impl;
  FILE* f = nullptr;
  std::string who, target;
};
