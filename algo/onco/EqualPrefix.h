// The number of leading bytes two byte strings share: the evidence pass
// asks it for every run of read bases against the reference. One version
// per instruction set behind the dispatch point of base/simd.h; tests
// compare every back end with the scalar one.
#pragma once

#include <cstdint>

#include "base/simd.h"

namespace onco {

// The number of leading bytes of a and b (n at most) that are equal.
using EqualPrefixFn = int (*)(const uint8_t* a, const uint8_t* b, int n);

int equalPrefixScalar(const uint8_t* a, const uint8_t* b, int n);
int equalPrefixSse41(const uint8_t* a, const uint8_t* b, int n);
int equalPrefixAvx2(const uint8_t* a, const uint8_t* b, int n);
int equalPrefixNeon(const uint8_t* a, const uint8_t* b, int n);

const simd::Kernels<EqualPrefixFn>& equalPrefixKernels();

}  // namespace onco
