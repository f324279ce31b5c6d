// Distances between cell barcodes and UMIs: Hamming, base-count and a
// bounded edit distance that may leave a short tail of either string
// unaligned (dangling ends), with the duplex form for two-part UMIs.
#pragma once

#include <cstdint>

struct BarcodeDistance {
  // When the base counts differ by more than 2 * count_limit in total (with
  // count_filter), the distance is count_limit + 1.
  int32_t count_limit = 0;
  // 0: Hamming only (strings of different lengths cannot be compared);
  // positive: edit distance reported as max_dist + 1 once it must exceed
  // max_dist; negative: edit distance without limit.
  int32_t max_dist = 0;
  // Nonzero: up to min(min(la, lb) / 2 - 1, max_dist + 2) trailing bases of
  // one string may stay unaligned, each one dropped lowering the distance.
  int32_t dangling = 0;
  int32_t count_filter = 0;

  // Result when two strings cannot be compared.
  static constexpr int32_t kIncomparable = 2147483647;

  // Bytes are compared exactly (no case folding; N is a byte like others).
  static int32_t distance(const BarcodeDistance& p, const char* a, int la, const char* b, int lb);
  // With duplex, a and b are NUL-terminated and split at their first '-':
  // the larger of the distances of the two halves (kIncomparable when
  // either string has no '-'). Without it, distance.
  static int32_t duplexDistance(const BarcodeDistance& p, const char* a, int la, const char* b, int lb,
                                bool duplex);
};

// Class of a byte for the base counts: A C G T -> 0 1 2 3, anything else 4.
extern const uint8_t base_code[256];

int32_t hammingDistance(const char* a, const char* b, int len);
// Adds the classes of seq into counts (not cleared first).
void countBases(const char* seq, int len, int32_t counts[5]);
int32_t baseCountDistance(const int32_t a[5], const int32_t b[5]);
