// Read kinds of the haplotype BAM: haplotypes shown as reads (HapRead),
// reads placed with a new alignment (RealignedRead) and generated reads
// that own their data (GenRead).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/Haplotype.h"
#include "readdata/read.h"

// A haplotype as a read: the template's fields, name "HAPLOTYPE", the
// haplotype's bases (not owned) and CIGAR (not owned), quality 40 per base,
// mapping quality 60, no flags, no mate.
class HapRead : public Read {
 public:
  HapRead(const Haplotype& haplotype, const Read& templ);
  std::vector<uint8_t> qualStore;
};

// A read, or the window of it a caller used, with a new alignment. The
// CIGAR is owned; `clip` is the clip it was built from, as passed in.
class RealignedRead : public Read {
 public:
  // The clip's window [c.soff, c.eoff) of c.read placed at start with cigar
  // (leading deletions move the start; '=' and 'X' kept). With
  // softClipEdgeInsertions a first or last I becomes S. c becomes the new
  // read's window (soff 0, the new start and end); c.read still names the
  // source read.
  RealignedRead(ReadClip& c, int start, const Cigar& cigar, int haplotypeIndex, bool softClipEdgeInsertions);
  // The clip's window with the clip's own placement: from c.sloc, the source
  // CIGAR cut to [c.soff, c.eoff) ('=' and 'X' as M, equal neighbours
  // merged, deletions at the window edges dropped). Read bases the clip lays
  // on the reference but the source does not align become M: soft clips in
  // the window, a trailing insertion at the aligned end e0, the bases after
  // an operation at e0 that would run past c.eloc, and, when s0 lies after
  // the read's start, the bases up to the operation that ends at s0. A clip
  // whose leading soft clip was laid to end at s0 moves down to the read's
  // own frame first. Geometry that disagrees with the CIGAR stops the run.
  // With softClipEdgeInsertions a first or last I becomes S. haplotypeIndex
  // -1.
  RealignedRead(const ReadClip& c, bool softClipEdgeInsertions);
  RealignedRead(const RealignedRead&) = delete;
  RealignedRead& operator=(const RealignedRead&) = delete;

  // Read::toBam without the pairing (no mate, flags of a single read), then
  // the read group's ID as "RG" when the read has one.
  void toBam(bam1_t* out) override;

  std::vector<uint32_t> cigarStore;
  int haplotypeIndex = -1;
  ReadClip clip;

 private:
  void pointInto(const ReadClip& c);
  void softClipEdges();
};

// A generated read owning its name, bases, qualities and CIGAR; the
// template's contig and read group, mapping quality 60, no flags, no mate.
class GenRead : public Read {
 public:
  GenRead(const Read& templ, const char* name, int length, const char* bases, const char* quals, int start,
          int end, const Cigar& cigar);
  GenRead(const GenRead&) = delete;
  GenRead& operator=(const GenRead&) = delete;

  std::string nameStore;
  std::vector<uint8_t> baseStore, qualStore;
  std::vector<uint32_t> cigarStore;
};

struct BamHeaderSpec;
class BamWriter;
class ReadFileHeader;
struct bam_header_t;

// Order of haplotype-BAM records: contig, start, forward strand first, name,
// flag, mapping quality, mate contig, mate position, insert size (<0, 0, >0).
int compareBamRecord(const bam1_t* a, const bam1_t* b);

// Collects haplotype-BAM records of the engines and merges their part files
// into one coordinate-sorted, indexed BAM. Each engine writes into its own
// copy (open on its part file, push records, flush up to a region start,
// close); the main writer merges each part in shard order and closes.
//
// Records are calloc'd bam1_t with malloc'd data; pushing one (addRecord)
// hands it over. With skipRepeatedRegions (the default), records carry a
// "ZH" tag "A<start>_<end>_..." naming their active region, and a part's
// leading records of regions starting before the end of the last region of
// the previous part are dropped.
class HapBamWriter {
 public:
  HapBamWriter(const ReadFileHeader* inputHeader, const BamHeaderSpec& description,
               const std::map<std::string, std::string>& options);
  HapBamWriter(const HapBamWriter& other);
  HapBamWriter& operator=(const HapBamWriter&) = delete;
  virtual ~HapBamWriter();
  // The writer of an algorithm's haplotype BAM: the input header with the
  // @PG line of program and commandLine, default options.
  static std::unique_ptr<HapBamWriter> forAlgo(const ReadFileHeader* inputHeader, const std::string& program,
                                               const std::string& commandLine);

  void open(const char* path);
  void addRecord(bam1_t* record);
  // Writes the pending records that start before position.
  void flush(int position);
  // Merges one part file (then deletes it); records from endPos on wait.
  void merge(const char* partPath, int endPos);
  int close();

  std::vector<bam1_t*> pending;  // min-heap under compareBamRecord
  bam_header_t* header = nullptr;
  std::map<std::string, std::string> options;
  BamWriter* writer = nullptr;
  bool isCopy = false;
  int currentTid = -2;
  int heldMax = 0;
  int lastRegionEnd = 0;
  const ReadFileHeader* inputHeader = nullptr;
  bool skipRepeatedRegions = true;

 private:
  void writeOne(bam1_t* record);
};
