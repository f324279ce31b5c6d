// GCC 12 at -O3 reports -Wrestrict, -Wstringop-overflow, -Wstringop-overread
// and -Warray-bounds warnings inside the standard library's string and vector
// code it inlines into ours (e.g. "r" + std::to_string(i), s = "."), for
// lengths no object can have: a known fault of that compiler's analysis of
// the inlined code, not of the calls. GCC_STRING_FALSE_POSITIVE_BEGIN and
// GCC_STRING_FALSE_POSITIVE_END silence those four warnings around one
// statement where it reports them; other compilers, and every other warning,
// are unaffected.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define GCC_STRING_FALSE_POSITIVE_BEGIN                        \
  _Pragma("GCC diagnostic push")                               \
  _Pragma("GCC diagnostic ignored \"-Wrestrict\"")             \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")    \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")    \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")
#define GCC_STRING_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define GCC_STRING_FALSE_POSITIVE_BEGIN
#define GCC_STRING_FALSE_POSITIVE_END
#endif
