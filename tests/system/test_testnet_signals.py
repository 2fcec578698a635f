"""Ending what a test network holds: the signals the clean-up sends reach
the processes inside the namespace and nothing outside it, also when a pid
listed a moment ago has since been given to a process elsewhere."""

import os
import signal
import subprocess
import unittest

import systest
import testnet
from waiting import wait_for


@unittest.skipUnless(os.geteuid() == 0, "network namespaces need root")
class NamespaceSignals(unittest.TestCase):
    def setUp(self):
        self.netns = testnet.create_netns("sig")
        self.addCleanup(testnet.delete_netns, self.netns)

    def sleeper(self, inside):
        argv = ["sleep", "60"]
        if inside:
            argv = ["ip", "netns", "exec", self.netns, "sleep", "60"]
        p = subprocess.Popen(argv)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        return p

    def wait_gone(self, p):
        try:
            return p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return None

    def test_a_stale_listing_spares_a_process_outside(self):
        # The listing named both: one is inside, the other stands for a
        # process that took the number of one that ended.
        inside, outside = self.sleeper(True), self.sleeper(False)
        self.assertTrue(wait_for(lambda: inside.pid in testnet._pids_in(self.netns), 10, 0.02))
        sent = testnet._signal_listed(self.netns, [inside.pid, outside.pid], signal.SIGTERM)
        self.assertEqual(sent, 1)
        self.assertEqual(self.wait_gone(inside), -signal.SIGTERM)
        self.assertIsNone(outside.poll(), "a process outside the namespace was signalled")

    def test_delete_ends_what_is_inside_and_nothing_else(self):
        inside, outside = self.sleeper(True), self.sleeper(False)
        self.assertTrue(wait_for(lambda: inside.pid in testnet._pids_in(self.netns), 10, 0.02))
        testnet.delete_netns(self.netns)
        self.assertEqual(self.wait_gone(inside), -signal.SIGTERM)
        self.assertFalse(testnet.netns_exists(self.netns))
        self.assertIsNone(outside.poll())

    def test_an_ended_pid_is_passed_over(self):
        p = self.sleeper(False)
        p.kill()
        p.wait()
        self.assertEqual(testnet._signal_listed(self.netns, [p.pid], signal.SIGTERM), 0)


if __name__ == "__main__":
    systest.main()
