// Included first in every C++ file that GCC compiles (see CMakeLists.txt).
//
// GCC's middle end reports -Wrestrict, -Wstringop-overflow,
// -Wstringop-overread and -Warray-bounds at lines of the standard library's
// own headers for std::string and std::vector code it has inlined into ours:
// assigning a one-character literal to a string, or appending
// std::to_string() to a literal, is enough (known false positives of GCC 12,
// which cannot be silenced at our lines because GCC checks the line of the
// library header). Including those headers here, once, inside a region that
// ignores exactly these four warnings silences them at the library's lines
// only: the same warnings reported at a line of our own code still show.
#pragma once
#if defined(__GNUC__) && !defined(__clang__) && defined(__cplusplus)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#pragma GCC diagnostic pop
#endif
