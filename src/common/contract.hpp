// DMCHECK_EXPECTS(condition): a precondition whose breach would give a silent wrong answer
// (a kernel that writes nothing past its largest exponent, a loop that truncates a group).
// Checked in Debug builds (NDEBUG not defined) and where DMCHECK_CONTRACTS is defined (the
// optimised sanitizer builds of scripts/test); a failed one prints its file, line and
// condition to standard error and aborts. Elsewhere it compiles to nothing: the condition is
// not evaluated, so it may sit at the entry of a measured kernel. Never inside a hot loop.
//
// A macro with no function of its own: the objects compiled for AVX-512 or BMI2 use it, and
// may define no external symbol but their entry points (tests/isa_symbols_test.sh).
#pragma once

#if !defined(NDEBUG) || defined(DMCHECK_CONTRACTS)
#include <cstdio>
#include <cstdlib>

#define DMCHECK_CONTRACTS_ON 1
#define DMCHECK_EXPECTS(condition)                                                            \
  ((condition) ? void(0)                                                                      \
               : (std::fprintf(stderr, "dmcheck: %s:%d: precondition failed: %s\n", __FILE__, \
                               __LINE__, #condition),                                         \
                  std::abort()))
#else
#define DMCHECK_CONTRACTS_ON 0
// sizeof: the condition still compiles (names stay checked) but is never evaluated.
#define DMCHECK_EXPECTS(condition) static_cast<void>(sizeof(!(condition)))
#endif
