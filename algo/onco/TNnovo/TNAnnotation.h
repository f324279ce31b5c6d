// The per-site evidence Tolvane's small-variant detector hands its own
// annotators (AnnotationContextTNnovo), with the result fields site calling
// reads back, and the rules of those annotators that are plain functions:
// the allele a read is assigned to, the pair orientation of a read, the
// read-name code of ReadHash and the tandem-repeat counts of an indel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"

class Read;

namespace tnnovo {

struct AnnotationContextTNnovo : AnnotationContext {
  const std::vector<uint32_t>* clipstatus = nullptr;
  uint32_t mask = 0x80;  // CLIP_ANNOTATE
  int besti = 0, bestj = 0;
  int called = 0;  // the called ALT, 0-based (the other ALTs have length 0)
  int tumorSample = -1, normalSample = -1;
  // The site's debug switches (read position, QSS, AD lines).
  bool debugPositions = false, debugQss = false, debugDepth = false;

  // Results for site calling.
  mutable int normalAltQss = 0, normalAltCount = 0;
  mutable double medianLeft = -1, medianRight = -1, madLeft = -1, madRight = -1;
  mutable int repeatUnitLength = 0;
  mutable std::string repeatUnit;
  mutable int refRepeats = 0, altRepeats = 0;

  size_t columns() const { return alts->size() + 1; }
  const double* row(size_t r) const { return readAlleleLL + r * columns(); }
  // The window is given to the annotators for sample: its read is the
  // sample's, column 0 is a number and its status carries the mask.
  bool annotated(size_t r, int sample) const;
};

// The allele column a row is assigned to: the best column (a later one
// replaces it only when greater by more than 1e-6) when it beats the
// runner-up by more than 0.2; -1 otherwise.
int assignedAllele(const double* row, int columns);

// Pair orientation from the flags: +1 F1R2, -1 F2R1, 0 none.
int pairOrientation(const Read& read);

// The five-letter code of a read name (h = h * 131 + byte, Base64 letters of
// its five low 6-bit groups).
void readHashCode(const char* name, char out[6]);

// Tandem-repeat unit and counts of the indel ref -> alt at p; context: the
// reference after the first REF base, rem bases. False when nothing is
// reported.
bool tandemRepeat(const char* ref, int rl, const char* alt, int al, const char* context, int rem, std::string& unit,
                  int& refCount, int& altCount);

}  // namespace tnnovo
