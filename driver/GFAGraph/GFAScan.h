// Line scanning of the GFA reader: from `from` on, the TABs of the line
// that starts at `line` are noted in tabs (offsets from line) until its
// newline, which is returned; data_end (a NUL the data ends in) when the
// line goes on past the data. A NUL inside the data ends the line's text:
// its offset from line goes to nul (when still kNoNul) and later TABs are
// not noted.
// The scans take 64-byte blocks at a time (the buffer starts aligned to 64
// bytes and holds 64 more bytes after the data) and go through a block's
// TABs, newlines and NULs as the bits of a mask: one hard-to-predict branch
// per long field instead of one per field. The block marks are a vector
// kernel (one version per instruction set, GFAScan_*.cpp, picked through
// base/simd.h); tests compare every version with the scalar one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/simd.h"

namespace GFA::scan {

constexpr size_t kNoNul = SIZE_MAX;

using ScanLine = char* (*)(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs);

char* scanLineScalar(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs);
char* scanLineSse41(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs);
char* scanLineAvx2(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs);
char* scanLineNeon(char* from, char* data_end, char* line, size_t& nul, std::vector<size_t>& tabs);

const simd::Kernels<ScanLine>& scanLineKernels();

// The first candidate mark at or after from (a byte below 11 as a signed
// byte: TAB, newline, NUL, and the bytes the scans pass over), found a
// 64-byte block at a time. A NUL must follow, readable to the end of its
// block (as for ScanLine).
using NextMark = const char* (*)(const char* from);

const char* nextMarkScalar(const char* from);
const char* nextMarkSse41(const char* from);
const char* nextMarkAvx2(const char* from);
const char* nextMarkNeon(const char* from);

const simd::Kernels<NextMark>& nextMarkKernels();

// Receives the lines of a whole text: a line's bytes [begin, begin + len)
// (without its newline), the offset of its first NUL (kNoNul: none) and the
// offsets of its TABs before that NUL.
class LineSink {
 public:
  virtual void line(const char* begin, size_t len, size_t nul, const std::vector<size_t>& tabs) = 0;

 protected:
  ~LineSink() = default;
};

// Gives every line of [data, data_end) to sink in one pass over the marks
// (no restart per line). data_end is followed by a NUL, or by other bytes
// and then a NUL, readable to the end of that NUL's 64-byte block; a last
// line without a newline ends at data_end. Same block rules as ScanLine.
using ScanText = void (*)(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink);

void scanTextScalar(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink);
void scanTextSse41(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink);
void scanTextAvx2(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink);
void scanTextNeon(const char* data, const char* data_end, std::vector<size_t>& tabs, LineSink& sink);

const simd::Kernels<ScanText>& scanTextKernels();

// A 64-byte block's candidate marks as bits, over the byte lanes I8 of one
// back end (block aligned to the lane width): every byte below 11 as a
// signed byte, which takes in the TABs, newlines and NULs with one compare,
// and also bytes 1 to 8 and 0x80 to 0xFF, which the scans pass over.
template <class I8>
__attribute__((always_inline)) inline uint64_t blockMarks(const char* block) {
  const I8 eleven = I8::set1(11);
  uint64_t m = 0;
  for (int k = 0; k < 64 / I8::lanes; ++k) {
    const I8 v = I8::load_aligned(reinterpret_cast<const int8_t*>(block + I8::lanes * k));
    m |= uint64_t(movemask(cmplt(v, eleven))) << (I8::lanes * k);
  }
  return m;
}

// Walks the marks of the blocks from `from` on (mask(block) gives a block's
// marks as bits).
template <class Mask>
__attribute__((always_inline)) inline char* scanMarks(char* from, char* data_end, char* line, size_t& nul,
                                                      std::vector<size_t>& tabs, Mask mask) {
  char* block = from - (reinterpret_cast<uintptr_t>(from) & 63);
  uint64_t m = mask(block) & (~uint64_t(0) << (from - block));
  for (;;) {
    while (!m) {
      block += 64;
      m = mask(block);
    }
    char* q = block + __builtin_ctzll(m);
    m &= m - 1;
    if (q >= data_end) return data_end;
    if (*q == '\n') return q;
    if (*q == 0) {
      if (nul == kNoNul) nul = static_cast<size_t>(q - line);
    } else if (*q == '\t' && nul == kNoNul) {
      tabs.push_back(static_cast<size_t>(q - line));
    }
  }
}

// The first mark at or after from (mask(block) gives a block's marks).
template <class Mask>
__attribute__((always_inline)) inline const char* nextMarkBlocks(const char* from, Mask mask) {
  const char* block = from - (reinterpret_cast<uintptr_t>(from) & 63);
  uint64_t m = mask(block) & (~uint64_t(0) << (from - block));
  while (!m) {
    block += 64;
    m = mask(block);
  }
  return block + __builtin_ctzll(m);
}

// The marks of a whole text, line after line.
template <class Mask>
__attribute__((always_inline)) inline void scanTextMarks(const char* data, const char* data_end,
                                                         std::vector<size_t>& tabs, LineSink& sink, Mask mask) {
  const char* line = data;
  size_t nul = kNoNul;
  tabs.clear();
  const char* block = data - (reinterpret_cast<uintptr_t>(data) & 63);
  uint64_t m = mask(block) & (~uint64_t(0) << (data - block));
  while (line < data_end) {
    while (!m) {
      block += 64;
      m = mask(block);
    }
    const char* q = block + __builtin_ctzll(m);
    m &= m - 1;
    if (q >= data_end) {
      sink.line(line, static_cast<size_t>(data_end - line), nul, tabs);
      return;
    }
    if (*q == '\n') {
      sink.line(line, static_cast<size_t>(q - line), nul, tabs);
      line = q + 1;
      nul = kNoNul;
      tabs.clear();
    } else if (*q == 0) {
      if (nul == kNoNul) nul = static_cast<size_t>(q - line);
    } else if (*q == '\t' && nul == kNoNul) {
      tabs.push_back(static_cast<size_t>(q - line));
    }
  }
}

}  // namespace GFA::scan
