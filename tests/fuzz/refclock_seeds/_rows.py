"""Row numbers of the driver fuzz target, read from its table.

The first octet of every fuzz input picks a row of fuzz_refclock_targets[]
(tests/fuzz/fuzz_refclock_targets.cpp); seeds name their row instead of
counting it, so rows can be added anywhere in the table.
"""
import os
import re

_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz_refclock_targets.cpp")


def _names():
    with open(_TABLE, encoding="utf-8") as f:
        text = f.read()
    start = text.index("fuzz_refclock_targets[] = {")
    body = text[start:text.index("};", start)]
    return re.findall(r'^\s*\{"([^"]+)",', body, re.M)


_ROWS = {name: i for i, name in enumerate(_names())}


def row(name):
    """The row number of the target registered as name."""
    return _ROWS[name]


def write(corpus, seed, target, data):
    """Writes one seed for the named target: its row octet, then data."""
    with open(os.path.join(corpus, seed), "wb") as f:
        f.write(bytes([row(target)]) + data)
