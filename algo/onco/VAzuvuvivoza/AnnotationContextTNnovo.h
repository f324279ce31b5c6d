// The per-site view of the first-generation tumor/normal caller's own five
// annotators (VAzuvuvivozaAnnotators.cpp), and the best-allele rule they
// share with its site calling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"

struct AnnotationContextTNnovo : AnnotationContext {
  explicit AnnotationContextTNnovo(const std::vector<uint32_t>& flags) : readFlags(flags) {}

  int32_t normalSample = -1;  // -1 in tumor-only mode
  int32_t tumorSample = -1;
  Allele siteRefAllele;                    // the site's reference allele (longest of its entries)
  Allele eventAlt;                         // the reported allele as its map entry gave it
  const std::vector<uint32_t>& readFlags;  // the region's clip status words
  uint32_t readFlagMask = 0x80;            // bits a read needs (the annotated bit)
  int32_t chosenAlt = 0;                   // the reported alternate (row entry chosenAlt + 1)

  // Outputs for the engine.
  int32_t normalAltQualSum = 0;
  int32_t normalAltDepth = 0;
  double readPositionStats[4] = {0, 0, 0, 0};  // median left, median right, MAD left, MAD right
  std::string repeatUnit;
  int32_t repeatCounts[2] = {0, 0};  // reference, alternate
};

namespace vazu {

// The best and second best of a row of A values (index 0 the reference):
// a later value replaces one only when it exceeds it by more than margin;
// second is -1 when A is 1.
void bestTwo(const double* row, size_t A, double margin, int& best, int& second);
// The allele a read is counted for: best by the rule above with margin
// 0.000001, when best minus second best is above 0.2; -1 otherwise.
int informativeAllele(const double* row, size_t A);

// The tandem-repeat values of a site: R the reference allele, A the
// reported allele as its entry gave it, W the reference bases after the
// anchor base (from position + 1 to the window end). False when nothing is
// annotated; unit, refCount, altCount otherwise.
bool tandemRepeat(const std::string& R, const std::string& A, const std::string& W, std::string& unit, int& refCount,
                  int& altCount);

}  // namespace vazu
