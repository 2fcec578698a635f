"""The daemon's folders include one another's headers only downwards: the
network I/O module includes nothing of the control servers' folder (it
tells of a removed endpoint through a hook the control server sets). Each
quoted include is resolved the way the compiler does for the daemon's
sources (the including file's folder, the daemon's folders, include/); one
that resolves into a folder its includer must not reach is reported."""
import os
import re
import sys

SOURCE = os.environ.get("TEMPUS_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# (includer's folder, folder it must not include from)
FORBIDDEN = [
    ("tempusd/io", "tempusd/control"),
]
FOLDERS = ["core", "io", "config", "control", "refclock", "autokey"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def resolve(top, including, target):
    """Where the compiler finds target, relative to top, or None."""
    bases = [os.path.dirname(including), "tempusd"]
    bases += [os.path.join("tempusd", f) for f in FOLDERS] + ["include"]
    for base in bases:
        path = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(top, path)):
            return path
    return None


def violations(top):
    found = []
    for area, banned in FORBIDDEN:
        for folder, _, names in os.walk(os.path.join(top, area)):
            for name in sorted(names):
                if not name.endswith(SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(folder, name), top)
                with open(os.path.join(top, rel), encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        path = resolve(top, rel, m.group(1))
                        if path is not None and path.startswith(banned + os.sep):
                            found.append(f"{rel}:{number}: includes {path}")
    return found


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else SOURCE
    found = violations(top)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the daemon's layering")
        return 1
    print("no daemon folder includes a header of a folder it must not reach")
    return 0


if __name__ == "__main__":
    sys.exit(main())
