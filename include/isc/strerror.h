// Error numbers as text, serialised by one lock.
#ifndef ISC_STRERROR_H
#define ISC_STRERROR_H

#include <cstddef>

#define ISC_STRERRORSIZE 128  // the buffer size callers pass

// Writes the system's text for num (or "Unknown error: <num>") into buf,
// cut to size bytes.
void isc__strerror(int num, char *buf, size_t size);

#endif
