// Haplotype: a base string placed on the reference by a GenomeLoc and a
// CIGAR; Event: one difference between a haplotype and the reference
// haplotype of its region; HaplotypeInfo: a candidate found by a path search
// before it is placed. Also the base-code table shared by the assembler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/BaseCodeTable.h"
#include "algo/assembler/Cigar.h"
#include "algo/assembler/GenomeLoc.h"

// Code of every byte (see BaseCodeTable.h): 0-3 for A, C, G, T in either
// case, 5 for the pad letter Z/z, 4 for anything else.
inline constexpr const auto& kBaseCode = base_code_table;
// Letters by code; kBaseLetters[4] ('N') is the letter that splits reads.
inline constexpr char kBaseLetters[] = "ACGTNDZ";
inline constexpr char kPadLetter = 'Z';

inline int baseCode(char c) { return static_cast<int>(kBaseCode[static_cast<uint8_t>(c)]); }
inline bool isValidBase(char c) { return baseCode(c) <= 3; }

class Haplotype;

// One given alternate allele of a region: reference bases [pos, pos + refLength)
// replaced by the altLength bases at alt (altLength > 0).
struct GivenAllele {
  int32_t pos = 0;
  uint32_t refLength = 0;
  const char* alt = nullptr;
  size_t altLength = 0;
};

struct Event {
  static constexpr int32_t SUBSTITUTION = 0;  // one base or a run of merged bases
  static constexpr int32_t INSERTION = 1;
  static constexpr int32_t DELETION = 2;
  static constexpr int32_t END_CLIP = 3;      // soft clip at either end

  int32_t type = 0;
  GenomeLoc loc;                          // on the reference haplotype's contig
  const Haplotype* haplotype = nullptr;   // carries the alternate allele
  int32_t offset = 0;                     // first alternate base in the haplotype
  int32_t length = 0;                     // number of alternate bases

  std::string altBases() const;
};

class Haplotype {
 public:
  Haplotype() = default;
  // A haplotype over bases owned elsewhere.
  Haplotype(const char* bases, size_t length, const GenomeLoc& loc, bool isRef, double score = 0,
            Cigar cigar = Cigar());
  virtual ~Haplotype();
  // Copies own their bases when the source does.
  Haplotype(const Haplotype& other);
  Haplotype& operator=(const Haplotype& other);

  // The reference haplotype of a region: isRef, score 0 and one M operation
  // of stop - start bases (0M when stop is not above start).
  static Haplotype reference(const char* bases, const GenomeLoc& loc);
  // The haplotypes of given alleles inside ref's region [s, e) (each with
  // s <= pos and pos + refLength <= e): ref's bases with the allele put in,
  // all written into buffer (resized here to the sum of their lengths; the
  // haplotypes point into it and do not own it), ref's location, score 0.
  // CIGAR: one M of e - s for equal lengths, else M (pos - s + min) then I or
  // D of the length difference, then M of what is left (kept when 0).
  static std::vector<Haplotype> givenAlleles(const Haplotype& ref, const std::vector<GivenAllele>& alleles,
                                             std::vector<char>& buffer);
  // A new haplotype that owns a NUL-terminated copy of bases.
  static Haplotype* makeOwned(const char* bases, size_t length, const GenomeLoc& loc, bool isRef, double score,
                              const Cigar& cigar);
  Haplotype* ownedCopy() const { return makeOwned(bases, length, loc, isRef, score, cigar); }

  // Appends this haplotype's events against ref in CIGAR order. With gap
  // above 0, mismatches closer than gap positions form one event.
  void getEvents(const Haplotype& ref, std::vector<Event>& out, int gap) const;
  // The same walk without testing bases for validity.
  void getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& out, int gap) const;

  std::string toString(bool withScore) const;
  // Writes the text form and the events against ref (no line end).
  void printEvents(FILE* out, const Haplotype& ref, bool withScore) const;

  char* bases = nullptr;
  size_t length = 0;
  GenomeLoc loc;
  bool isRef = false;
  bool ownsBases = false;
  double score = 0;
  Cigar cigar;

 private:
  void events(const Haplotype& ref, std::vector<Event>& out, int gap, bool check, const char* func) const;
  void releaseBases();
};

struct HaplotypeInfo {
  double score = 0;
  std::string bases;
  bool isRef = false;
  bool is_start = false;  // begins at the start of the reference window
  bool is_end = false;    // ends at the end of the reference window

  HaplotypeInfo() = default;
  HaplotypeInfo(double s, std::string b, bool ref = false, bool start = false, bool end = false)
      : score(s), bases(std::move(b)), isRef(ref), is_start(start), is_end(end) {}

  std::string toString() const;
};
