// VCF 4.1 text of the structural-variant core: the header (two variants),
// imprecise lines (INV, DEL, DUP), insertion lines and breakend pairs, with
// their identifiers and counters and the normal-sample column.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "readdata/locus.h"

namespace tnsv {

struct SplitReadCandidate;

// The output the lines go to. normalColumn is fixed by writeSvHeader: on
// when a normal sample name is given.
struct SvOutput {
  FILE* file = nullptr;
  bool normalColumn = false;
};

// With one contig line per given contig.
void writeSvHeader(SvOutput& out, bool synMode, const std::string& tumorSample, const std::string& normalSample,
                   const std::vector<Contig>& contigs = {});

// QUAL (the score rounded half up) and FILTER ("PASS" or "q<t>").
int svQual(double score);
std::string svFilter(double score, double threshold);

// lo = min(a, b), end = max(a, b) + 1. Written only when mateContig is "="
// or the contig; otherwise, with report set, the line (mate contig after
// the contig) goes to standard error. Returns the counter + 1.
int writeImpreciseRecord(const SvOutput& out, const char* type, const char* contig, int a, int b, int counter,
                         char refBase, bool report, const char* mateContig);
// "ins_<counter>" line; a negative reference count is written as 0.
int writeInsertionRecord(const SvOutput& out, const char* contig, int pos, char refBase, double score,
                         double threshold, int refCount, int altCount, int counter);
// The two lines bnd_<counter> and bnd_<counter + 1>; returns counter + 2.
uint32_t writeBreakendPair(const SvOutput& out, bool joinBefore, bool bracketRight, const std::string& ins1,
                           const std::string& ins2, const char* contig1, const char* contig2, int pos1, double score,
                           double threshold, int pos2, char ref1, char ref2, int alt1, int depth1, int alt2,
                           int depth2, uint32_t counter);

// Imprecise lines of split-read candidates within [minSize, maxSize]:
// inversions from min/max of the two positions; deletions (x < y) and
// duplications from the overlap offset. Return the SV counter.
int writeInversionCandidates(const std::vector<SplitReadCandidate>& list, const SvOutput& out, const char* type,
                             int counter, int minSize, int maxSize, bool report);
int writeDelDupCandidates(const std::vector<SplitReadCandidate>& list, const SvOutput& out, int counter, int minSize,
                          int maxSize);

}  // namespace tnsv
