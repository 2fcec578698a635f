// Mutexes of the portability layer.
#ifndef ISC_MUTEX_H
#define ISC_MUTEX_H

#include <pthread.h>

#include "isc/result.h"

typedef pthread_mutex_t isc_mutex_t;

// Initialises mp with default attributes: ISC_R_SUCCESS, ISC_R_NOMEMORY
// (unreported), or ISC_R_UNEXPECTED after an unexpected-error report that
// names file and line.
isc_result_t isc__mutex_init(isc_mutex_t *mp, const char *file, unsigned int line);

#define isc_mutex_init(mp) isc__mutex_init((mp), __FILE__, __LINE__)
// Takes, releases and destroys a mutex: ISC_R_SUCCESS or ISC_R_UNEXPECTED.
#define isc_mutex_lock(mp) ((pthread_mutex_lock((mp)) == 0) ? ISC_R_SUCCESS : ISC_R_UNEXPECTED)
#define isc_mutex_unlock(mp) ((pthread_mutex_unlock((mp)) == 0) ? ISC_R_SUCCESS : ISC_R_UNEXPECTED)
#define isc_mutex_destroy(mp) \
    ((pthread_mutex_destroy((mp)) == 0) ? ISC_R_SUCCESS : ISC_R_UNEXPECTED)

#endif
