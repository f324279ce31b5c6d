// The read wrapper of indel realignment and the scoring helpers that the
// consensus search shares.
//
// AlignedRead carries a read's tentative new alignment (start, CIGAR,
// mapping quality) and its two mismatch scores, decides whether the new
// alignment replaces the old one, computes its edit distance and builds the
// rewritten record, which keeps the former CIGAR in "OC" and, when the read
// moved, the former 1-based position in "OP".
//
// Consensus is one candidate sequence over the reference window of a
// target: the reference with exactly one insertion or deletion applied.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "algo/assembler/Cigar.h"
#include "readdata/bam.h"
#include "readdata/read.h"

class AlignedRead {
 public:
  AlignedRead(Read* read, int leadingSoftClip, int trailingSoftClip);
  virtual ~AlignedRead();
  AlignedRead(const AlignedRead&) = delete;
  AlignedRead& operator=(const AlignedRead&) = delete;

  // newCigar = the read's CIGAR without its end clips.
  void loadUnclippedCigar();
  // newCigar = c with the read's end clips put back.
  void setCigar(const Cigar& c);
  // Whether the new alignment replaces the old one; drops a cached record.
  bool finalizeUpdate(int maxMove);
  // md and nm of the new alignment against reference (NUL-terminated, its
  // first character at referenceStart).
  void computeMdAndNm(const char* reference, int referenceStart);
  // The rewritten record. With release the caller owns it (bam1_free);
  // without, later calls return the same record.
  bam1_t* toBam(bool release);

  Read* read;
  int leadingSoftClip;
  int trailingSoftClip;
  bam1_t* cachedRecord = nullptr;
  std::string md;
  int nm = 0;
  int newStart = -1;
  Cigar newCigar;
  int realignedMappingQual;
  int mismatchScore = 0;
  int alignedScore = 0;
};

// "*" for no operation, else "%d%c" per operation.
void printCigar(FILE* out, int count, const bam_cigar_t* ops);
// One SAM-like line without newline; tags follow with withTags.
void printBamRecord(FILE* out, const bam1_t* b, bool withTags);

// Quality sum of the mismatches of the read's unclipped bases placed without
// gaps at its start + shift against text (index 0 = position textStart);
// bases past the text end cost 99 each. Only A, C, G and T count as
// comparable. Once the sum passes cap the result is some value above cap.
int mismatchQualSum(const Read& r, const char* text, int textLen, int textStart, int lead, int trail, int shift,
                    int cap);
// The kernel: quality sum over n positions where both bytes are A, C, G or T
// and differ; stops (returning a value above cap) once the sum passes cap.
using MismatchQualKernel = int (*)(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap);
int mismatchQualScalar(const uint8_t* read, const uint8_t* qual, const uint8_t* text, int n, int cap);
MismatchQualKernel mismatchQualKernel();

// Quality sum of the mismatches of the read's own aligned blocks against
// refText (index 0 = position refStart).
unsigned alignedMismatchSum(const Read& r, const char* refText, int refLen, int refStart);

// Moves the single indel of g left as far as the bases allow (see the
// realigner for the rule); any other CIGAR is copied.
void leftAlignIndel(const Cigar& g, const char* ref, int refLen, const char* read, int refIndex, int readIndex,
                    Cigar& out);

struct Consensus {
  int offset = 0;
  int mismatchSum = 0;
  Cigar cigar;
  std::string bases;
};

// The reference window with the known event (start b, REF length refLen,
// ALT alt) applied. RuntimeError when the lengths agree.
void createConsensus(const std::string& refText, int windowStart, int b, int refLen, const char* alt, Consensus& k);
// The reference window with the read's one indel applied; false when the
// read does not give one.
bool consensusFromRead(const std::string& refText, int windowStart, const AlignedRead& a, Consensus& k);
