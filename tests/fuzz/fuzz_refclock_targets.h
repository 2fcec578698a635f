// The reference clock drivers the driver fuzz target exercises. A driver
// that parses what its device sends registers here with one row: its clock
// type, the unit and mode to start it with, and how input reaches it.
#ifndef TESTS_FUZZ_REFCLOCK_TARGETS_H
#define TESTS_FUZZ_REFCLOCK_TARGETS_H

#include <cstddef>
#include <cstdint>

struct peer;

enum class fuzz_feed {
    readings,  // the input is split into device readings for clock_recv
    custom,    // the row's feed function takes the input itself
};

struct fuzz_refclock_target {
    const char *name;
    int type;
    int unit;
    unsigned mode;  // the server line's mode (the association's ttl)
    fuzz_feed feed;
    // For custom feeds: hands one chunk of input to the running clock.
    void (*custom)(struct peer *peer, const uint8_t *data, size_t size);
    // Optional: makes what the driver's start needs (a device, a segment).
    void (*prepare)(int unit);
};

// The rows, in fuzz_refclock_targets.cpp.
extern const fuzz_refclock_target fuzz_refclock_targets[];
extern const size_t fuzz_refclock_ntargets;

#endif
