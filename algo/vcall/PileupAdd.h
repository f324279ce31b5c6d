// The additions of the pileup caller's pass: for each position of a run of
// consecutive positions, the G genotype values of one table entry are added
// onto that position's row of G doubles. One version per instruction set of
// the SIMD layer (PileupAdd_<set>.cpp) and the scalar twin; every version
// adds lane by lane, so all give the same bits.
#pragma once

#include <cstdint>

#include "base/simd.h"

namespace pileup {

// rows: n rows of G doubles, one after the other (row k at rows + k * G);
// values[k]: the G doubles to add onto row k, or null to leave it as it is.
using AddRowsFn = void (*)(double* rows, const double* const* values, uint32_t n, int G);

// Every version; best() is the one the pileup pass uses.
const simd::Kernels<AddRowsFn>& addRowsKernels();

void addRowsScalar(double* rows, const double* const* values, uint32_t n, int G);
#if defined(__x86_64__)
void addRowsSse41(double* rows, const double* const* values, uint32_t n, int G);
void addRowsAvx2(double* rows, const double* const* values, uint32_t n, int G);
#elif defined(__aarch64__)
void addRowsNeon(double* rows, const double* const* values, uint32_t n, int G);
#endif

}  // namespace pileup
