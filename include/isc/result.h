// Result codes of the portability layer.
#ifndef ISC_RESULT_H
#define ISC_RESULT_H

#include "ntp_types.h"

// Zero alone means success, so a non-zero test catches the other outcomes.
typedef u_int32 isc_result_t;

#define ISC_R_SUCCESS 0
#define ISC_R_NOMEMORY 1
#define ISC_R_NOTFOUND 23
#define ISC_R_FAILURE 25
#define ISC_R_NOTIMPLEMENTED 27
// Normal end of an interface iteration, not an error.
#define ISC_R_NOMORE 29
#define ISC_R_UNEXPECTED 34
#define ISC_R_IGNORE 36
#define ISC_R_MASKNONCONTIG 37

#endif
