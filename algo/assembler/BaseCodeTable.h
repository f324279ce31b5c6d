// The one 256-entry base-code table of the assembler and the aligners:
// 0-3 for A, C, G, T in either case, 5 for the pad letter Z/z, 4 for every
// other byte. A code above 3 is no base. Constant from compile time on, so
// every thread may read it without set-up.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::array<uint32_t, 256> base_code_table = [] {
  std::array<uint32_t, 256> t{};
  for (auto& v : t) v = 4;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = 3;
  t['Z'] = t['z'] = 5;
  return t;
}();
