// Waiting, with a time bound, for a condition that a signal, a thread or
// another process brings about: the tests' one polling loop (the Python
// tests have the same in waiting.py).
#ifndef TESTS_SUPPORT_WAITING_H
#define TESTS_SUPPORT_WAITING_H

#include <ctime>

namespace waiting {

// Seconds on the monotonic clock.
inline double monotonic_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Checks pred every step seconds, sleeping between (signals come in),
// until it holds or seconds have passed; whether it held.
template <typename Pred>
bool wait_for(Pred pred, double seconds, double step = 0.01)
{
    const double end = monotonic_now() + seconds;
    const timespec nap = {static_cast<time_t>(step),
                          static_cast<long>((step - static_cast<time_t>(step)) * 1e9)};
    while (!pred() && monotonic_now() < end)
        nanosleep(&nap, nullptr);
    return pred();
}

}  // namespace waiting

#endif
