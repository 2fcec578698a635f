"""Test networks: hosts in network namespaces of a test's own.

Every namespace a test makes is named after the test process and a
counter (so parallel test runs never collide), is recorded here the moment
it exists, and is deleted again, with every process left inside it, by
close(), at interpreter exit, or on SIGTERM, SIGINT and SIGHUP. A test that
fails therefore leaves no namespace, no hosts file and no process behind.

A TestNet is N hosts on one shared link: each host is a namespace with an
eth0 (a veth whose other end sits on a bridge in a switch namespace),
an IPv4 and an IPv6 address, and its own /etc/hosts naming every host
(`ip netns exec` bind-mounts /etc/netns/<name>/hosts over /etc/hosts).
"""

import atexit
import itertools
import os
import shutil
import signal
import subprocess
import threading
import time

_counter = itertools.count()
_lock = threading.RLock()
_namespaces = []        # created by this process, in creation order
_processes = []         # Popen objects whose process groups are ours to end
_callbacks = []         # further clean-up (temporary clock files, ...)
_installed = False


def unique_name(tag="n"):
    """A namespace name no other test process can be using."""
    return f"tp{tag}{os.getpid()}x{next(_counter)}"


def _run(argv, check=True):
    res = subprocess.run(argv, capture_output=True, text=True)
    if check and res.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {res.stderr.strip()}")
    return res


def _ip(*args, check=True):
    return _run(["ip", *args], check=check)


def _on_signal(sig, _frame):
    cleanup_all()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


def _install():
    global _installed
    with _lock:
        if _installed:
            return
        _installed = True
        atexit.register(cleanup_all)
        if threading.current_thread() is threading.main_thread():
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                if signal.getsignal(sig) in (signal.SIG_DFL, signal.default_int_handler, None):
                    signal.signal(sig, _on_signal)


def register_cleanup(fn):
    """Runs fn at clean-up (exit or a terminating signal) unless unregistered first."""
    _install()
    with _lock:
        _callbacks.append(fn)


def unregister_cleanup(fn):
    with _lock:
        if fn in _callbacks:
            _callbacks.remove(fn)


def register_process(proc):
    """Records a started process (its own session) to be ended at clean-up."""
    _install()
    with _lock:
        _processes.append(proc)


def end_process(proc, sig=signal.SIGTERM, timeout=5.0):
    """Ends a process we started, and its process group; returns its status."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=timeout)
    with _lock:
        if proc in _processes:
            _processes.remove(proc)
    return proc.returncode


def create_netns(tag="n"):
    """A new namespace with its loopback up; returns its name."""
    _install()
    name = unique_name(tag)
    with _lock:
        _ip("netns", "add", name)
        _namespaces.append(name)
    _ip("-n", name, "link", "set", "lo", "up")
    return name


def write_hosts(netns, text):
    """Gives the namespace its own /etc/hosts (seen under `ip netns exec`)."""
    d = os.path.join("/etc/netns", netns)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "hosts"), "w") as f:
        f.write(text)


def _pids_in(netns):
    res = _ip("netns", "pids", netns, check=False)
    return [int(p) for p in res.stdout.split() if p.isdigit()]


def _same_netns(pid, netns):
    try:
        mine = os.stat(f"/proc/{pid}/ns/net")
        want = os.stat(os.path.join("/run/netns", netns))
    except OSError:
        return False
    return (mine.st_dev, mine.st_ino) == (want.st_dev, want.st_ino)


def _signal_listed(netns, pids, sig):
    """Sends sig to those of pids still inside netns; returns how many.

    A pid listed a moment ago may since have ended and been given to a
    process elsewhere (another test's, say). Each pid is first pinned with
    a pidfd, then checked to be inside the namespace, and signalled through
    the pidfd: a process that ends after the check is not replaced by
    another under the same number."""
    sent = 0
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            if _same_netns(pid, netns):
                signal.pidfd_send_signal(fd, sig)
                sent += 1
        except ProcessLookupError:
            pass
        finally:
            os.close(fd)
    return sent


def signal_netns(netns, sig):
    """Sends sig to every process inside the namespace; returns how many."""
    return _signal_listed(netns, _pids_in(netns), sig)


def delete_netns(name):
    """Ends every process inside the namespace, then removes it and its files."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if signal_netns(name, sig) == 0:
            break
        deadline = time.monotonic() + 2.0
        while _pids_in(name) and time.monotonic() < deadline:
            time.sleep(0.02)
    _ip("netns", "del", name, check=False)
    shutil.rmtree(os.path.join("/etc/netns", name), ignore_errors=True)
    with _lock:
        if name in _namespaces:
            _namespaces.remove(name)


def cleanup_all():
    """Ends every process and removes every namespace this process made."""
    with _lock:
        procs = list(_processes)
        names = list(reversed(_namespaces))
        callbacks = list(reversed(_callbacks))
        _callbacks.clear()
    for p in procs:
        try:
            end_process(p, timeout=2.0)
        except Exception:
            pass
    for n in names:
        try:
            delete_netns(n)
        except Exception:
            pass
    for fn in callbacks:
        try:
            fn()
        except Exception:
            pass


def netns_exists(name):
    return os.path.exists(os.path.join("/run/netns", name))


class Host:
    def __init__(self, name, netns, ipv4, ipv6, index):
        self.name, self.netns, self.ipv4, self.ipv6, self.index = name, netns, ipv4, ipv6, index

    def __repr__(self):
        return f"Host({self.name}, {self.netns}, {self.ipv4}, {self.ipv6})"


class TestNet:
    """N hosts on one link. Use as a context manager, or call close()."""

    def __init__(self, hosts=2, ipv4_net="10.123.0", ipv6_net="fd00:7e57::", extra_hosts=""):
        names = [f"host{i + 1}" for i in range(hosts)] if isinstance(hosts, int) else list(hosts)
        self.hosts = []
        self._names = []
        try:
            self.switch = create_netns("s")
            self._names.append(self.switch)
            _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
            _ip("-n", self.switch, "link", "set", "br0", "up")
            for i, name in enumerate(names):
                self.hosts.append(self._add_host(i, name, ipv4_net, ipv6_net))
            hosts_text = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost\n"
            for h in self.hosts:
                hosts_text += f"{h.ipv4}\t{h.name}\n{h.ipv6}\t{h.name}\n"
            hosts_text += extra_hosts
            for h in self.hosts:
                write_hosts(h.netns, hosts_text)
        except BaseException:
            self.close()
            raise

    def _add_host(self, i, name, ipv4_net, ipv6_net):
        ns = create_netns("h")
        self._names.append(ns)
        # No duplicate-address wait: the addresses are usable at once.
        for key in ("all", "default"):
            _run(["ip", "netns", "exec", ns, "sysctl", "-qw", f"net.ipv6.conf.{key}.accept_dad=0"], check=False)
        _ip("-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", f"p{i}", "netns", self.switch)
        _ip("-n", self.switch, "link", "set", f"p{i}", "master", "br0", "up")
        ipv4 = f"{ipv4_net}.{i + 1}"
        ipv6 = f"{ipv6_net}{i + 1:x}"
        _ip("-n", ns, "addr", "add", f"{ipv4}/24", "dev", "eth0")
        _ip("-n", ns, "-6", "addr", "add", f"{ipv6}/64", "dev", "eth0", "nodad")
        _ip("-n", ns, "link", "set", "eth0", "up")
        return Host(name, ns, ipv4, ipv6, i)

    def host(self, name):
        for h in self.hosts:
            if h.name == name:
                return h
        raise KeyError(name)

    def exec(self, host, argv, **kw):
        """Runs a helper program (never one of the clock programs) inside host."""
        h = host if isinstance(host, Host) else self.host(host)
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 30)
        return subprocess.run(["ip", "netns", "exec", h.netns, *argv], **kw)

    def popen(self, host, argv, **kw):
        """Starts a helper program inside host; it is ended at clean-up."""
        h = host if isinstance(host, Host) else self.host(host)
        kw.setdefault("start_new_session", True)
        p = subprocess.Popen(["ip", "netns", "exec", h.netns, *argv], **kw)
        register_process(p)
        return p

    def runner(self, host, clock, **kw):
        """A test runner that starts our programs inside host on the clock."""
        import tempus_runner
        h = host if isinstance(host, Host) else self.host(host)
        return tempus_runner.Runner(clock=clock, netns=h.netns, **kw)

    def close(self):
        for n in reversed(self._names):
            delete_netns(n)
        self._names = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
