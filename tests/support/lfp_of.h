// An l_fp from its two words, for test fixtures (its nested unions make a
// braced pair ambiguous to some compilers).
#pragma once

#include "ntp_fp.h"

inline l_fp lfp_of(u_int32 secs, u_int32 frac)
{
    l_fp v{};
    v.l_ui = secs;
    v.l_uf = frac;
    return v;
}
