// A scripted clock seam: each kind of call succeeds or fails as the test
// says, and every set or slew is recorded. The clock reads a fixed time.
#ifndef SCRIPTED_SYSCLOCK_H
#define SCRIPTED_SYSCLOCK_H

#include <ctime>
#include <vector>

namespace scripted {

enum class call { clock_settime, settimeofday, adjtime };

struct record {
    call what;
    long long sec;     // the time set, or the slew asked for
    long long subsec;  // ns (clock_settime) or us (settimeofday, adjtime)
    bool old_wanted;   // adjtime: the caller asked for the outstanding slew
};

// errno each call fails with; 0 lets it succeed.
extern int settime_errno;
extern int settimeofday_errno;
extern int adjtime_errno;
// What every reading returns.
extern struct timespec now;
// The calls since the last clear.
extern std::vector<record> calls;

}  // namespace scripted

#endif
