"""How every end-to-end test script ends: `systest.main()` in place of
`unittest.main()`.

CTest reads the exit status: 0 passes, 77 (SKIP_RETURN_CODE of the
system tier) is reported as skipped, anything else fails. unittest alone
exits 0 when every case skipped, so a script whose cases all skip would
show as passed. Here a case skips only for what the machine lacks (root,
a package, a locale), and the status follows:
- any failure or error, or no case run at all: 1;
- every case skipped: 77, with the skipped cases and their reasons named;
- some passed and some skipped: 0, with the skipped cases named.
"""

import sys
import unittest

SKIPPED = 77


class _Result(unittest.TextTestResult):
    """unittest's text result that also keeps the cases that passed."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.passed = []

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed.append(test)


class _Runner(unittest.TextTestRunner):
    resultclass = _Result


def exit_status(result, out=sys.stderr):
    """The exit status of a finished run (see the module's text); names the
    skipped cases on out."""
    if not result.wasSuccessful():
        return 1
    ran = len(result.passed) + len(result.expectedFailures)
    if ran == 0 and not result.skipped:
        print("no test case ran", file=out)
        return 1
    if result.skipped:
        head = "every case skipped" if ran == 0 else f"{len(result.skipped)} case(s) skipped"
        print(f"{head}:", file=out)
        for test, reason in result.skipped:
            print(f"  skipped {test}: {reason}", file=out)
    return SKIPPED if ran == 0 else 0


def main(module="__main__", **kw):
    """unittest.main with the exit status above; takes unittest.main's
    keyword arguments (verbosity, ...)."""
    prog = unittest.main(module=module, testRunner=_Runner, exit=False, **kw)
    sys.exit(exit_status(prog.result))
