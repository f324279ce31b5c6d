// Reference genome: a FASTA file read through its .fai index.
//
// One FAHandle is opened for the run; every thread that fetches bases takes
// its own copy, which shares the parsed index and reads through a file handle
// of its own. Lower-case (soft-masked) bases come back in upper case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/locus.h"

class IOHandle;

// One line of a .fai file.
struct FaiEntry {
  int32_t ordinal;     // position of the contig in FaiIndex::names
  uint32_t length;     // bases in the contig
  uint32_t lineBases;  // bases per full sequence line
  uint32_t lineWidth;  // bytes per full sequence line, terminator included
  uint64_t offset;     // file offset of the contig's first base
};

class FaiIndex {
 public:
  // 0 on success, -1 on failure (the reason is printed on standard error).
  int load(const char* path);

  const FaiEntry* find(const char* name) const {
    auto it = entries.find(std::string_view(name));
    return it == entries.end() ? nullptr : &it->second;
  }

  std::string path;                                        // the .fai file
  std::vector<std::string> names;                          // .fai line order
  std::map<std::string, FaiEntry, std::less<>> entries;    // by contig name
};

// "hg38", "b37", "b36", "hg19", "hg18" or "unknown" for a header line or a
// file name (static strings).
const char* guessGenomeBuild(const char* text);

class FAHandle {
 public:
  // Opens the FASTA and loads its index; throws InvalidArgument on failure.
  explicit FAHandle(const char* path);
  // Per-thread copy: shares the index, opens its own reader of the file.
  FAHandle(const FAHandle& other);
  FAHandle& operator=(const FAHandle&) = delete;
  ~FAHandle();

  // Bases [start, end) of the contig into buf (room for end - start bytes,
  // no terminator). Returns the count (clipped at the contig end), 0 for an
  // empty or out-of-range request, -1 for an unknown contig or a failure.
  // Every stretch read is checked against the index: a line end where the
  // index puts a base, or a base where it puts a line end, throws
  // RuntimeError "FASTA index %s does not match %s at %s:%u (re-make it with
  // samtools faidx)" naming the first base out of place.
  int getSequence(const char* contig, Locus start, Locus end, char* buf);

  // Appends the contigs in index order, skipping names already in byName.
  // The names stay valid while any handle sharing this index lives.
  void getContigs(std::vector<Contig>& contigs, std::map<std::string, int>& byName) const;

  const FaiIndex& getIndex() const { return *index; }
  const std::string& getPath() const { return path; }

  std::string path;    // the FASTA path as given
  std::string build;   // guessed genome build
  bool clone = false;  // true in a per-thread copy

 private:
  // Reports a contig cut short; returns -1.
  int truncated(const char* contig) const;
  [[noreturn]] void indexMismatch(const char* contig, Locus base) const;

  std::shared_ptr<const FaiIndex> index;
  IOHandle* file = nullptr;
};
