// Internal invariants of the assembler. A failed check prints the condition,
// the source file and line and the function, then aborts, in every build
// type: these mark inputs the assembler never produces, not user errors.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void asm_check_failed(const char* cond, const char* file, int line, const char* func) {
  fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
  fflush(stderr);
  abort();
}

#define ASM_CHECK(cond) \
  ((cond) ? (void)0 : asm_check_failed(#cond, __FILE__, __LINE__, __PRETTY_FUNCTION__))

// The same, naming the given function (for helpers shared by several
// functions).
#define ASM_CHECK_IN(cond, func) ((cond) ? (void)0 : asm_check_failed(#cond, __FILE__, __LINE__, func))
