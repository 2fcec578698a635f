// Message catalogue lookup for the portability layer's fixed words. No
// catalogue is ever opened, so every lookup yields its default text.
#ifndef ISC_MSGCAT_H
#define ISC_MSGCAT_H

#include "ntp_types.h"

#define ISC_MSGCAT_MAGIC 0x4d436174U  // "MCat"

struct isc_msgcat {
    u_int32 magic;  // ISC_MSGCAT_MAGIC in a valid catalogue
};
typedef struct isc_msgcat isc_msgcat_t;

// The process-wide catalogue handle; stays null.
extern isc_msgcat_t *isc_msgcat;

#define ISC_MSGSET_GENERAL 1
#define ISC_MSG_FAILED 101      // "failed"
#define ISC_MSG_FATALERROR 110  // "fatal error"

// The text of message `message` in set `set`; here always default_text.
const char *isc_msgcat_get(isc_msgcat_t *msgcat, int set, int message, const char *default_text);

#endif
