"""tempusd as a process, end to end: the root check, the command line, the
--wait-sync parent, termination and debug-level signals, the privilege drop
seen in /proc, and the scheduling priority seen by the scheduler. Every
start goes through the test runner (own namespace, simulated clock, no
right to set the host's clock)."""

import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import systest
import testnet
from tempus_runner import Runner, program
from waiting import wait_for

CAP_NET_BIND_SERVICE = 10
CAP_SYS_TIME = 25
KEPT_CAPS = (1 << CAP_NET_BIND_SERVICE) | (1 << CAP_SYS_TIME)


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def proc_status(pid, task=None):
    path = f"/proc/{pid}/status" if task is None else f"/proc/{pid}/task/{task}/status"
    fields = {}
    for line in read_text(path).splitlines():
        key, _, val = line.partition(":")
        fields[key] = val.strip()
    return fields


class DaemonCase(unittest.TestCase):
    """A fresh namespace and simulated clock per test, a configuration file
    with nothing in it but a comment, and a log file."""

    def setUp(self):
        self.tempusd = program("tempusd")
        self.dir = tempfile.mkdtemp(prefix="tempusd-process-")
        os.chmod(self.dir, 0o755)
        self.conf = os.path.join(self.dir, "ntp.conf")
        with open(self.conf, "w") as f:
            f.write("# nothing configured\n")
        self.log = os.path.join(self.dir, "daemon.log")
        self.runner = Runner()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.runner.close)

    def args(self, *extra, log=True):
        argv = [self.tempusd, "-c", self.conf]
        if log:
            argv += ["-l", self.log]
        return argv + list(extra)

    def start(self, *extra):
        return self.runner.start(self.args(*extra), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)

    def log_text(self):
        return read_text(self.log)

    def wait_log(self, pattern, timeout=15.0):
        rx = re.compile(pattern)
        return wait_for(lambda: rx.search(self.log_text()), timeout, 0.05)

    def wait_running(self):
        # The restart is reported and the main loop entered right after the
        # configuration: the routing-socket line is the last start-up line.
        self.assertTrue(self.wait_log(r"Command line:"), self.log_text())
        time.sleep(1.0)

    def daemon_pids(self):
        return testnet._pids_in(self.runner.netns)


class RootCheckTest(DaemonCase):
    def test_non_root_is_refused_on_the_terminal_with_status_1(self):
        res = self.runner.run(self.args("-n", log=False), user="nobody", timeout=30)
        self.assertEqual(res.returncode, 1, res.stdout + res.stderr)
        uid = pwd.getpwnam("nobody").pw_uid
        self.assertIn(f"must be run as root, not uid {uid}", res.stdout + res.stderr)


class CommandLineTest(DaemonCase):
    def test_help_lists_the_whole_table(self):
        res = self.runner.run([self.tempusd, "--help"])
        self.assertEqual(res.returncode, 0, res.stderr)
        text = res.stdout
        self.assertRegex(text.splitlines()[0], r"^tempusd - NTP daemon program - Ver\. ")
        for short, arg, long_name, shown in (
                ("4", "no ", "ipv4", "Force IPv4 DNS name resolution"),
                ("d", "no ", "debug-level", "Increase debug verbosity level"),
                ("D", "Num", "set-debug-level", "Set the debug verbosity level"),
                ("I", "Str", "interface", "Listen on an interface name or address"),
                ("U", "Num", "updateinterval",
                 "interval in seconds between scans for new or dropped interfaces"),
                ("w", "Num", "wait-sync", "Seconds to wait for first clock sync"),
                ("x", "no ", "slew", "Slew up to 600 seconds")):
            self.assertRegex(text, r"(?m)^   -%s %s %s +%s$" % (
                re.escape(short), arg, re.escape(long_name), re.escape(shown)))
        for long_only in ("saveconfigquit", "var", "dvar"):
            self.assertRegex(text, r"(?m)^      Str %s +\S" % long_only)
        # Options that can be given many times, and the conflicts.
        self.assertRegex(text, r"-t Str trustedkey +Trusted key number\n\t+- may appear multiple")
        self.assertRegex(text, r"-n no  nofork +Do not fork\n\t+- prohibits the option 'wait-sync'")
        self.assertNotIn("unavailable", text)

    def test_version(self):
        res = self.runner.run([self.tempusd, "--version"])
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertRegex(res.stdout, r"^tempusd \d+\.\d+\.\d+@\S+-o .*\(\d+\)\n$")

    def test_usage_errors_end_before_start_up(self):
        for argv in (["--no-such-option"], ["-n", "-w", "5"], ["-q", "-w", "5"],
                     ["-4", "-6"], ["-D", "many"], ["-M"]):
            with self.subTest(argv=argv):
                res = self.runner.run(self.args(*argv, log=False), timeout=30)
                self.assertNotEqual(res.returncode, 0)
                self.assertNotIn("Starting", res.stdout + res.stderr)

    def test_negative_update_interval_is_a_usage_error_after_start_up(self):
        res = self.runner.run(self.args("-n", "-U", "-5", log=False), timeout=60)
        self.assertEqual(res.returncode, 2, res.stdout + res.stderr)
        self.assertIn("command line interface update interval -5 must not be negative\n",
                      res.stderr)
        self.assertIn("Usage:", res.stdout + res.stderr)

    def test_start_up_logs_version_and_command_line(self):
        p = self.start("-n", "extra.server.example")
        self.wait_running()
        # The handlers: termination and debug signals caught, SIGPIPE ignored.
        st = proc_status(p.pid)
        caught, ignored = int(st["SigCgt"], 16), int(st["SigIgn"], 16)
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGBUS,
                    signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGIO):
            self.assertTrue(caught & (1 << (sig - 1)), sig)
        self.assertTrue(ignored & (1 << (signal.SIGPIPE - 1)))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(15), 0)
        text = self.log_text()
        self.assertRegex(text, r"tempusd\[\d+\]: tempusd \d+\.\d+\.\d+@\S+-o .*: Starting\n")
        self.assertIn("Command line: %s -c %s -l %s -n extra.server.example\n"
                      % (self.tempusd, self.conf, self.log), text)


class AppliedOptionsTest(DaemonCase):
    def test_bad_values_are_reported_and_the_daemon_runs_on(self):
        p = self.start("-n", "-t", "0", "-t", "65536", "-t", "-1", "-t", "65535", "-t", "7x",
                       "-r", "0.004")
        self.wait_running()
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(15), 0)
        text = self.log_text()
        for bad in ("0", "65536", "-1", "7x"):
            self.assertIn("command line trusted key %s is invalid\n" % bad, text)
        self.assertNotIn("command line trusted key 65535 is invalid", text)

    def test_undecodable_broadcast_delay(self):
        p = self.start("-n", "-r", "soon")
        self.wait_running()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(15), 0)
        self.assertIn("command line broadcast delay value soon undecodable\n", self.log_text())


class WaitSyncTest(DaemonCase):
    def test_parent_times_out_with_status_145(self):
        began = time.monotonic()
        res = self.runner.run(self.args("-w", "2"), timeout=60)
        elapsed = time.monotonic() - began
        self.assertEqual(res.returncode, 145, res.stderr)
        self.assertEqual(res.stderr, "tempusd: -w/--wait-sync 2 timed out.\n")
        self.assertGreaterEqual(elapsed, 1.5)
        # The detached child goes on running in the namespace.
        self.assertTrue(wait_for(self.daemon_pids, 5, 0.05))

    def test_wait_overrides_the_foreground_of_a_debug_level(self):
        res = self.runner.run(self.args("-d", "-w", "1"), timeout=60)
        self.assertEqual(res.returncode, 145, res.stderr)
        self.assertIn("tempusd: -w/--wait-sync 1 timed out.\n", res.stderr)

    def test_parent_fails_when_the_child_dies_before_it_synchronises(self):
        began = time.monotonic()
        res = self.runner.run(self.args("-w", "20", "-u", "no-such-user-here"), timeout=60)
        elapsed = time.monotonic() - began
        self.assertNotEqual(res.returncode, 0)
        self.assertEqual(res.returncode, 255, res.stderr)
        self.assertLess(elapsed, 15)
        self.assertIn("Cannot find user `no-such-user-here'", self.log_text())

    def test_zero_wait_detaches_and_the_parent_succeeds_at_once(self):
        res = self.runner.run(self.args("-w", "0"), timeout=30)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertTrue(wait_for(self.daemon_pids, 5, 0.05))
        pid = self.daemon_pids()[0]
        # A new session of its own, standard descriptors on /dev/null.
        self.assertEqual(os.getsid(pid), pid)
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")


class SignalTest(DaemonCase):
    def test_termination_signals_end_with_the_exit_line_and_status_0(self):
        for sig, name in ((signal.SIGTERM, "Terminated"), (signal.SIGHUP, "Hangup"),
                          (signal.SIGINT, "Interrupt")):
            with self.subTest(sig=sig):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                p = self.start("-n")
                self.wait_running()
                p.send_signal(sig)
                self.assertEqual(p.wait(15), 0)
                self.assertIn("tempusd exiting on signal %d (%s)\n" % (sig, name),
                              self.log_text())

    def test_debug_level_moves_with_usr1_and_usr2(self):
        p = self.start("-n")
        self.wait_running()
        p.send_signal(signal.SIGUSR2)  # at 0: nothing changes, nothing logged
        time.sleep(0.3)
        for _ in range(3):
            p.send_signal(signal.SIGUSR1)
            time.sleep(0.2)
        p.send_signal(signal.SIGUSR2)
        self.assertTrue(self.wait_log(r"debug lowered to 2\n"), self.log_text())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(15), 0)
        moves = re.findall(r"debug (raised|lowered) to (\d+)", self.log_text())
        self.assertEqual(moves, [("raised", "1"), ("raised", "2"), ("raised", "3"),
                                 ("lowered", "2")])

    def test_debug_options_act_in_command_line_order(self):
        for argv, raised in ((["-d", "-d"], 3), (["-D", "5", "-d"], 7), (["-d", "-D", "5"], 6)):
            with self.subTest(argv=argv):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                p = self.start(*argv)
                self.wait_running()
                p.send_signal(signal.SIGUSR1)
                self.assertTrue(self.wait_log(r"debug raised to \d+\n"), self.log_text())
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(15), 0)
                self.assertEqual(re.findall(r"debug raised to (\d+)", self.log_text()),
                                 [str(raised)])

    def test_debug_level_stops_at_255(self):
        p = self.start("-D", "253")
        self.wait_running()
        for _ in range(4):
            p.send_signal(signal.SIGUSR1)
            time.sleep(0.2)
        self.assertTrue(self.wait_log(r"debug raised to 255\n"), self.log_text())
        time.sleep(0.5)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(15), 0)
        moves = re.findall(r"debug raised to (\d+)", self.log_text())
        self.assertEqual(moves, ["254", "255"])


class PrivilegeDropTest(DaemonCase):
    def check_every_thread(self, pid, uid, gid):
        tasks = os.listdir(f"/proc/{pid}/task")
        self.assertTrue(tasks)
        for task in tasks:
            st = proc_status(pid, task)
            with self.subTest(task=task):
                self.assertEqual(st["Uid"].split(), [str(uid)] * 4)
                self.assertEqual(st["Gid"].split(), [str(gid)] * 4)
                prm = int(st["CapPrm"], 16)
                # The runner already took the right to set the clock away.
                self.assertEqual(prm & ~KEPT_CAPS, 0, st["CapPrm"])
                self.assertEqual(int(st["CapEff"], 16), prm if task == str(pid) else 0)
                self.assertEqual(int(st["CapInh"], 16), 0)
                self.assertEqual(int(st["CapAmb"], 16), 0)
                self.assertEqual(st["NoNewPrivs"], "1")
                if task == str(pid):
                    self.assertEqual(prm, 1 << CAP_NET_BIND_SERVICE)
                    self.assertEqual(int(st["CapBnd"], 16) & ~KEPT_CAPS, 0, st["CapBnd"])

    def dropped(self, pid):
        return proc_status(pid).get("NoNewPrivs") == "1"

    def test_user_group_and_jail(self):
        jail = os.path.join(self.dir, "jail")
        os.mkdir(jail)
        os.chmod(jail, 0o755)
        nobody = pwd.getpwnam("nobody")
        nogroup = grp.getgrnam("nogroup")
        p = self.start("-n", "-u", "nobody:nogroup", "-i", jail)
        self.assertTrue(wait_for(lambda: self.dropped(p.pid), 15, 0.05), proc_status(p.pid))
        self.check_every_thread(p.pid, nobody.pw_uid, nogroup.gr_gid)
        self.assertEqual(os.readlink(f"/proc/{p.pid}/root"), jail)
        # Locked in memory, and still able to grow: a burst beyond the
        # receive-buffer pool makes it allocate after the drop.
        self.assertGreater(int(proc_status(p.pid)["VmLck"].split()[0]), 0)
        burst = ("import socket\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "for i in range(300):\n"
                 "    s.sendto(bytes(48), ('127.0.0.1', 123))\n")
        subprocess.run(["ip", "netns", "exec", self.runner.netns, "/usr/bin/python3", "-c",
                        burst], check=True, timeout=30)
        time.sleep(1.0)
        self.assertIsNone(p.poll())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(15), 0)

    def test_user_alone_takes_its_primary_group(self):
        nobody = pwd.getpwnam("nobody")
        p = self.start("-n", "-u", str(nobody.pw_uid))
        self.assertTrue(wait_for(lambda: self.dropped(p.pid), 15, 0.05), proc_status(p.pid))
        self.check_every_thread(p.pid, nobody.pw_uid, nobody.pw_gid)
        self.assertEqual(os.readlink(f"/proc/{p.pid}/root"), "/")

    def test_jail_alone_stays_root_without_its_rights(self):
        jail = os.path.join(self.dir, "jail")
        os.mkdir(jail)
        p = self.start("-n", "-i", jail)
        self.assertTrue(wait_for(lambda: self.dropped(p.pid), 15, 0.05), proc_status(p.pid))
        self.check_every_thread(p.pid, 0, 0)
        self.assertEqual(os.readlink(f"/proc/{p.pid}/root"), jail)

    def test_unknown_accounts_end_with_status_255(self):
        for who, message in (("nobody:no-such-group-here", "Cannot find group `no-such-group-here'"),
                             ("12abc", "Cannot find user `12abc'"),
                             ("4000000", "Cannot find user ID 4000000")):
            with self.subTest(who=who):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                res = self.runner.run(self.args("-n", "-u", who), timeout=60)
                self.assertEqual(res.returncode, 255)
                self.assertIn(message + "\n", self.log_text())


class PriorityTest(DaemonCase):
    def policy(self, pid):
        return os.sched_getscheduler(pid), os.sched_getparam(pid).sched_priority

    def test_priority_is_left_alone_without_n_or_p(self):
        p = self.start("-n")
        self.wait_running()
        self.assertEqual(self.policy(p.pid), (os.SCHED_OTHER, 0))
        self.assertEqual(os.getpriority(os.PRIO_PROCESS, p.pid), 0)

    def test_nice_and_priority_options(self):
        top = os.sched_get_priority_max(os.SCHED_FIFO)
        low = os.sched_get_priority_min(os.SCHED_FIFO)
        for extra, want in ((["-N"], top), (["-P", "10"], 10), (["-P", "500"], top),
                            (["-P", "0"], low)):
            with self.subTest(extra=extra):
                p = self.start("-n", *extra)
                self.wait_running()
                self.assertEqual(self.policy(p.pid), (os.SCHED_FIFO, want))
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(15), 0)


if __name__ == "__main__":
    systest.main()
