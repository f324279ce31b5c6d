// Cigar: an alignment as BAM-encoded operations (length << 4 | operator, the
// operators in "MIDNSHP=XB" order).
//
// Builders append through add(), which merges an operation into the last one
// when both have the same operator. Lengths are held in 28 bits; parsing
// refuses any text whose lengths, alone or merged, do not fit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bam.h"

class Cigar : public std::vector<uint32_t> {
 public:
  static constexpr uint32_t kMaxLength = (1u << 28) - 1;

  Cigar() = default;
  // Parses CIGAR text; a malformed text gives an empty Cigar.
  explicit Cigar(const char* text);
  explicit Cigar(const std::string& text) : Cigar(text.c_str()) {}

  static uint32_t encode(uint32_t len, uint32_t op) { return bam_cigar_gen(len, op); }
  static uint32_t opOf(uint32_t c) { return bam_cigar_op(c); }
  static uint32_t lenOf(uint32_t c) { return bam_cigar_oplen(c); }
  static bool consumesRead(uint32_t op) { return bam_cigar_type(op) & 1; }
  static bool consumesRef(uint32_t op) { return bam_cigar_type(op) & 2; }

  uint32_t op(size_t i) const { return opOf((*this)[i]); }
  uint32_t len(size_t i) const { return lenOf((*this)[i]); }

  // Appends one operation, merged into the last one when the operator is the
  // same (a merge that would pass kMaxLength starts a new operation).
  void add(uint32_t op, uint32_t len);
  void add(uint32_t c) { add(opOf(c), lenOf(c)); }
  // Appends without merging (a zero length is kept too).
  void append(uint32_t op, uint32_t len) { push_back(encode(len, op)); }

  int getReferenceLength() const;
  int getReadLength() const;
  bool hasN() const;
  std::string toString() const;
  // Keeps the part of the alignment that covers query positions [start,
  // end) (operations consuming no query inside it stay); returns the number
  // of reference bases before the first kept query base.
  int clipQuery(int start, int end);
};
