// The substitutes a test links in place of neighbouring functions (the
// seams listed per test target, tempus_seams in cmake/Tempus.cmake) are
// written with C linkage under the linker's name for the function. The
// build checks that the function exists under that name;
// TEMPUS_SEAM_OF(function, substitute) also checks, where the substitute
// is written, that it has the function's very type, result included.
#ifndef TESTS_SUPPORT_SEAM_H
#define TESTS_SUPPORT_SEAM_H

#include <type_traits>

// A format attribute is no part of a function's type, and comparing the
// types of such functions is what is meant: the compiler's note that the
// attribute is dropped from the template argument is silenced for the
// test sources that check seams.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#define TEMPUS_SEAM_OF(function, substitute)                                  \
    static_assert(std::is_same_v<decltype(&function), decltype(&substitute)>, \
                  #substitute " does not have the type of " #function)

#endif
