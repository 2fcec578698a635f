// The NTP fixed-point formats: the 64-bit l_fp and the 16.16 s_fp/u_fp.
#ifndef NTP_FP_H
#define NTP_FP_H

#include "ntp_types.h"

// 64-bit fixed point, seconds first. The seconds have an unsigned view
// (time stamps, seconds since 1900 modulo 2^32) and a signed view
// (intervals); both spellings of the fields are provided.
struct l_fp {
    union {
        union {
            u_int32 Xl_ui;
            int32 Xl_i;
        } Ul_i;
        u_int32 l_ui;
        int32 l_i;
    };
    union {
        u_int32 l_uf;
        u_int32 l_f;
    };
};

typedef int32 s_fp;   // signed 16.16
typedef u_int32 u_fp; // unsigned 16.16

#endif
