"""Waiting, with a time bound, for a condition that another process or
thread brings about: the one polling loop of the tests."""

import time


def wait_for(predicate, timeout=20.0, step=0.1):
    """Calls predicate every step seconds until it gives a true value or
    timeout seconds have passed; returns its last value (true when it held
    in time)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()
