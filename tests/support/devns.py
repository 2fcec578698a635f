"""A device namespace for reference-clock tests.

A holder process owns a private mount namespace and a private IPC
namespace. Inside them:
  - /dev is a tmpfs of its own with a private devpts (/dev/pts, /dev/ptmx)
    and the few character devices programs expect (/dev/null, /dev/zero,
    /dev/full, /dev/random, /dev/urandom, /dev/tty);
  - /etc and /var/spool are overlays whose upper layers live in a tmpfs of
    the namespace, so that /etc/ntp and /var/spool/lock exist inside only;
  - System V shared memory segments (the SHM clock's) are the namespace's.
The host's /dev, /etc, /var and IPC keys are never touched. The namespaces
end with the holder.

Python:
    with DeviceNamespace() as dns:
        master, slave_name = dns.open_pty()          # a pty of the namespace
        dns.symlink("gps0", slave_name)              # /dev/gps0 -> pts/N
        runner = Runner(clock=..., devns=dns)        # programs start inside
        dns.run(["ipcs", "-m"])                      # a command inside

Paths of the namespace are reached from outside as dns.path("/dev/x")
(through /proc/<holder>/root).
"""

import fcntl
import os
import struct
import subprocess
import sys
from waiting import wait_for  # noqa: F401 (the device tests call devns.wait_for)

UNSHARE = "/usr/bin/unshare"
NSENTER = "/usr/bin/nsenter"
TIOCGPTN = 0x80045430
TIOCSPTLCK = 0x40045431

# Runs inside the new namespaces as root; prints "ready" and then waits
# for its standard input to close.
_HOLDER = r"""
import os, subprocess, sys
def sh(*a):
    subprocess.run(a, check=True)
scratch = sys.argv[1]
sh("mount", "-t", "tmpfs", "-o", "mode=755", "devns-scratch", scratch)
sh("mount", "-t", "tmpfs", "-o", "mode=755,nosuid", "devns-dev", "/dev")
os.mkdir("/dev/pts")
sh("mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620,gid=5", "devpts", "/dev/pts")
os.symlink("pts/ptmx", "/dev/ptmx")
for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7),
                           ("random", 1, 8), ("urandom", 1, 9), ("tty", 5, 0)):
    os.mknod("/dev/" + name, 0o20666, os.makedev(major, minor))
    os.chmod("/dev/" + name, 0o666)
os.mkdir("/dev/shm")
sh("mount", "-t", "tmpfs", "-o", "mode=1777", "devns-shm", "/dev/shm")
for lower, sub in (("/etc", "etc"), ("/var/spool", "spool")):
    up, work = os.path.join(scratch, sub, "up"), os.path.join(scratch, sub, "work")
    os.makedirs(up)
    os.makedirs(work)
    sh("mount", "-t", "overlay", "-o", f"lowerdir={lower},upperdir={up},workdir={work}",
       "devns-" + sub, lower)
os.makedirs("/etc/ntp", exist_ok=True)
os.makedirs("/var/spool/lock", exist_ok=True)
print("ready", flush=True)
sys.stdin.read()
"""


class DeviceNamespace:
    def __init__(self, timeout=10.0):
        import tempfile
        # An empty directory on the host, used only as a mount point inside.
        self._scratch = tempfile.mkdtemp(prefix="devns-")
        self.proc = subprocess.Popen(
            [UNSHARE, "--mount", "--ipc", "--propagation", "private", "--",
             sys.executable, "-c", _HOLDER, self._scratch],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        self.pid = self.proc.pid
        line = self.proc.stdout.readline()
        if line.strip() != "ready":
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.close()
            raise RuntimeError(f"the device namespace did not come up: {line!r} {err}")
        self._ptys = []

    # -- entering --
    def enter_prefix(self):
        """The command prefix that runs a program inside the namespace."""
        return [NSENTER, f"--mount=/proc/{self.pid}/ns/mnt", f"--ipc=/proc/{self.pid}/ns/ipc",
                "--"]

    def run(self, argv, timeout=30, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        return subprocess.run(self.enter_prefix() + [str(a) for a in argv], timeout=timeout,
                              **kw)

    def popen(self, argv, **kw):
        kw.setdefault("start_new_session", True)
        return subprocess.Popen(self.enter_prefix() + [str(a) for a in argv], **kw)

    def path(self, inside):
        """The outside path of a path of the namespace."""
        return f"/proc/{self.pid}/root" + inside

    # -- devices --
    def symlink(self, name, target):
        """/dev/<name> -> target (a path inside, such as pts/3 or /dev/pts/3)."""
        link = self.path("/dev/" + name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)
        return "/dev/" + name

    def open_pty(self):
        """A new pty of the namespace: (master descriptor, slave path inside)."""
        master = os.open(self.path("/dev/pts/ptmx"), os.O_RDWR | os.O_NOCTTY)
        fcntl.ioctl(master, TIOCSPTLCK, struct.pack("i", 0))
        n = struct.unpack("i", fcntl.ioctl(master, TIOCGPTN, struct.pack("i", 0)))[0]
        self._ptys.append(master)
        return master, f"/dev/pts/{n}"

    def close(self):
        for fd in self._ptys:
            try:
                os.close(fd)
            except OSError:
                pass
        self._ptys = []
        if self.proc is not None:
            if self.proc.poll() is None:
                try:
                    self.proc.stdin.close()
                except OSError:
                    pass
                try:
                    self.proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    os.kill(self.proc.pid, 9)
                    self.proc.wait()
            for s in (self.proc.stdout, self.proc.stderr):
                if s:
                    s.close()
            self.proc = None
        if self._scratch:
            try:
                os.rmdir(self._scratch)
            except OSError:
                pass
            self._scratch = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def devshim_path():
    """The device shim (tests/support/devshim), preloaded after the clock shim."""
    import simclock
    return os.path.join(simclock.build_dir(), "tests", "support", "devshim",
                        "libdevshim_preload.so")


def make_file(dns, name, data=b""):
    """A regular file /dev/<name> of the namespace (a PPS source of the device shim)."""
    os.makedirs(os.path.dirname(dns.path("/dev/" + name)), exist_ok=True)
    with open(dns.path("/dev/" + name), "wb") as f:
        f.write(data)
    return "/dev/" + name
