"""The support library, the portability layer, the shared headers and the
programs other than the daemon include no header of the daemon's: none
under tempusd/ and not the daemon's own include/tempusd.h. Each quoted
include is resolved the way the compiler does for these sources (the
including file's folder, then include/); one that resolves into the daemon,
or names a daemon header and resolves nowhere else, is reported.

Inside the daemon, the network I/O module includes nothing of the control
servers' folder: it tells of a removed endpoint through a hook the control
server sets. A daemon source's include is resolved through its own folder,
the daemon's folders and include/."""
import os
import re
import sys

SOURCE = os.environ.get("TEMPUS_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKED = ["include", "libntp", "lib", "peerquery", "privctl", "clockprobe", "clockstep", "util"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
# Inside the daemon: (includer's folder, folder it must not include from).
DAEMON_FORBIDDEN = [("tempusd/io", "tempusd/control")]
DAEMON_FOLDERS = ["tempusd"] + [os.path.join("tempusd", f) for f in
                                ("core", "io", "config", "control", "refclock", "autokey")]


def daemon_headers(top):
    """The daemon's headers as paths relative to top."""
    found = {os.path.join("include", "tempusd.h")}
    for folder, _, names in os.walk(os.path.join(top, "tempusd")):
        for name in names:
            if name.endswith((".h", ".hpp")):
                found.add(os.path.relpath(os.path.join(folder, name), top))
    return found


def resolve(top, including, target, folders=()):
    """Where the compiler finds target, relative to top, or None."""
    for base in (os.path.dirname(including), *folders, "include"):
        path = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(top, path)):
            return path
    return None


def quoted_includes(top, area):
    """(file relative to top, line number, target) of every quoted include below area."""
    for folder, _, names in os.walk(os.path.join(top, area)):
        for name in sorted(names):
            if not name.endswith(SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(folder, name), top)
            with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        yield rel, number, m.group(1)


def violations(top):
    daemon = daemon_headers(top)
    daemon_names = {os.path.basename(p) for p in daemon}
    own = os.path.join("include", "tempusd.h")
    found = []
    for area in CHECKED:
        for rel, number, target in quoted_includes(top, area):
            if rel == own:
                continue
            path = resolve(top, rel, target)
            if path in daemon or (path is None and os.path.basename(target) in daemon_names):
                found.append(f"{rel}:{number}: includes the daemon's {target}")
    for area, banned in DAEMON_FORBIDDEN:
        for rel, number, target in quoted_includes(top, area):
            path = resolve(top, rel, target, DAEMON_FOLDERS)
            if path is not None and path.startswith(banned + os.sep):
                found.append(f"{rel}:{number}: includes {path}, against the daemon's layering")
    return found


def main():
    if len(sys.argv) > 1:
        top = sys.argv[1]
    else:
        top = SOURCE
    found = violations(top)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layering")
        return 1
    print("no daemon header is included outside the daemon, nor a control server's by the I/O module")
    return 0


if __name__ == "__main__":
    sys.exit(main())
