// The substitutes a test links in place of neighbouring functions (the
// seams, listed by name per module, tempus_seams in cmake/Tempus.cmake).
// A substitute is written with C linkage under the name
// TEMPUS_WRAP(function), and once in the program TEMPUS_SEAM_OF(function)
// checks that it has the function's very type, result included:
//
//     extern "C" void TEMPUS_WRAP(report_event)(int code, peer *p, const char *text) { ... }
//     TEMPUS_SEAM_OF(report_event);
//
// The function itself stays reachable as TEMPUS_REAL(function), declared
// the same way:
//
//     extern "C" void TEMPUS_REAL(clock_update)(peer *p);
//
// The build finds the linker symbol of each seam (tempus_seams.h, written
// into the build tree) and fails to link when the function no longer
// exists under it, when the program has no substitute for it, and when no
// TEMPUS_SEAM_OF checked the substitute: a function whose parameters
// changed is found under its new symbol, and only that check tells that
// the substitute is now of another type.
#ifndef TESTS_SUPPORT_SEAM_H
#define TESTS_SUPPORT_SEAM_H

#include <type_traits>

#include "tempus_seams.h"

#define TEMPUS_SEAM_PASTE_(a, b) a##b
#define TEMPUS_SEAM_PASTE(a, b) TEMPUS_SEAM_PASTE_(a, b)
#define TEMPUS_WRAP(function) TEMPUS_SEAM_PASTE(__wrap_, TEMPUS_SEAM_SYMBOL_##function)
#define TEMPUS_REAL(function) TEMPUS_SEAM_PASTE(__real_, TEMPUS_SEAM_SYMBOL_##function)

// A format attribute is no part of a function's type, and comparing the
// types of such functions is what is meant: the compiler's note that the
// attribute is dropped from the template argument is silenced for the
// test sources that check seams.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#define TEMPUS_SEAM_OF(function)                                                         \
    static_assert(std::is_same_v<decltype(&function), decltype(&TEMPUS_WRAP(function))>, \
                  "the substitute for " #function " does not have its type");            \
    extern "C" const char TEMPUS_SEAM_PASTE(tempus_seam_checked_, TEMPUS_SEAM_SYMBOL_##function) = 0

#endif
