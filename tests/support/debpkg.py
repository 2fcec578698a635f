"""Debian packages the tests run, fetched and unpacked into the build tree
by scripts/fetch-deb.sh, never installed.

    root = debpkg.unpacked("gpsd", ["gpsd", "libbluetooth3", ...])
    env = {"LD_LIBRARY_PATH": debpkg.library_path(root)}
    debpkg.missing_libraries(os.path.join(root, "usr/sbin/gpsd"), env)  # []
"""

import glob
import os
import subprocess

import simclock


class FetchError(RuntimeError):
    """apt-get download or the unpacking failed (no archive at hand)."""


def _source_dir():
    return os.environ.get("TEMPUS_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def unpacked(name, packages, timeout=600):
    """The directory the packages are unpacked into (BUILD/name/root),
    fetched on first use; FetchError when that fails."""
    script = os.path.join(_source_dir(), "scripts", "fetch-deb.sh")
    dest = os.path.join(simclock.build_dir(), name)
    try:
        res = subprocess.run([script, dest, *packages], capture_output=True, text=True,
                             timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise FetchError(f"{script}: {e}") from e
    root = res.stdout.strip().splitlines()[-1] if res.stdout.strip() else ""
    if res.returncode != 0 or not os.path.isdir(root):
        raise FetchError(f"{' '.join(packages)}: {res.stderr.strip()}")
    return root


def library_path(root):
    """LD_LIBRARY_PATH for programs of the unpacked root: every directory
    of it that holds shared libraries."""
    dirs = sorted({os.path.dirname(p) for p in glob.glob(os.path.join(root, "**", "lib*.so*"),
                                                          recursive=True)})
    return ":".join(dirs)


def missing_libraries(binary, env):
    """The shared libraries the dynamic loader does not find for binary
    with env's LD_LIBRARY_PATH (empty when it finds them all)."""
    res = subprocess.run(["ldd", binary], capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, **env))
    return [line.split()[0] for line in res.stdout.splitlines() if "not found" in line]
