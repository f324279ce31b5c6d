// CIGAR utilities of the assembler: trimming a CIGAR to a read or reference
// window, projecting a read-to-haplotype CIGAR onto the reference, and
// moving indels to their leftmost equivalent place.
#pragma once

#include <utility>
#include <vector>

#include "algo/assembler/Cigar.h"

// Reduces the CIGAR in place to the read window [start, end). Deletions at
// the window's start and right after its last kept operation are kept.
// Operators other than M, I, D, S, = and X are not allowed.
void trimCigar(Cigar& cigar, int start, int end);

// Copies the part of cigar over the read window [start, end) into out and
// sets [refStart, refEnd) to the reference span of that window. Deletions
// are kept only when they lie strictly inside the window.
void trimCigar(const Cigar& cigar, int start, int end, Cigar& out, int& refStart, int& refEnd);

// The same over the reference window [refStart, refEnd): copies that part
// into out and sets [readStart, readEnd) to its read span.
void trimCigarToRef(const Cigar& cigar, int refStart, int refEnd, Cigar& out, int& readStart,
                    int& readEnd);

struct CigarUtils {
  // Projects a read's CIGAR against its haplotype (the read starting at
  // haplotype position hapStart) through the haplotype's CIGAR against the
  // reference. out gets the read's CIGAR against the reference; the result is
  // the read's start on the reference relative to the haplotype's.
  static int projectCigar(const Cigar& readToHap, const Cigar& hapToRef, int hapStart, Cigar& out);

  // Moves every indel that directly follows an M (after the previous indel)
  // as far left inside that M as the bases allow. ref and read are the
  // sequences, refIndex and readIndex the positions where the CIGAR starts.
  // With checkRef an insertion only moves over read bases that match the
  // reference. result may be the same object as cigar.
  static void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int refLen, const char* read,
                                         int readLen, int refIndex, int readIndex, Cigar& result,
                                         bool checkRef);

  // The CIGAR of an assembled haplotype against its reference: from the
  // reference's first base to its last, without soft clips, indels left
  // aligned. False when no such alignment was found.
  static bool computePaddedCigar(const char* ref, int refLen, const char* alt, int altLen, Cigar& out);
  // The same for many haplotypes against one reference, in input order; an
  // empty Cigar where none was found. Batches of 16 or more share one
  // reference set-up and the stitched alignment, so their CIGARs can differ
  // from those of the single computation where several are equally good.
  static std::vector<Cigar> computePaddedCigars(const char* ref, int refLen,
                                                const std::vector<std::pair<const char*, int>>& alts);
};
