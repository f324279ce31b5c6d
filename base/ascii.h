#pragma once
// Byte-level ASCII helpers for loops that run once per base, where a call
// into the C library's locale-aware functions per byte would dominate.

#include <cstdint>

// The upper case of a byte as the "C" locale's toupper gives it: a-z become
// A-Z, every other byte is returned unchanged.
constexpr uint8_t ascii_upper(uint8_t c) { return uint8_t(c - 'a') < 26u ? uint8_t(c - ('a' - 'A')) : c; }
