"""What every Python test session shares: an environment of its own, and no process left behind.

The README has a user set variables in their shell (first passwords, a database, ports, run
folders, passwords for the tools); a test that inherited them would test the user's settings
instead of its own. They are cleared before any test runs; a test that wants one sets it.

Every process a test starts carries marks in its environment (children and their children inherit
them, also when they leave their parent's session): the session's and the test's own. A test that
fails has what it started and left running killed as it ends, so that nothing of it runs on
beside the tests after it. Whatever still runs with the session's mark once the session ends was
left behind by a test: it is killed, named, and the session fails."""

from __future__ import annotations

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "common"))
from leftovers import kill_marked, new_mark  # noqa: E402

# The variables the README tells a user to set, and the database password libpq reads.
USER_VARIABLES = (
    "KESTROM_INITIAL_ADMIN_PASSWORD", "KESTROM_INITIAL_ECMG_PASSWORD", "KESTROM_DB_URI",
    "KESTROM_ADMIN_PORT", "KESTROM_ADMIN_XPORT", "KESTROM_CV_PORT", "KESTROM_BN_PORT", "KESTROM_CAM_PORT",
    "KESTROM_TARVEX_PORT", "KESTROM_TARVEX_CTRL_PORT", "KESTROM_LOG_PORT", "KESTROM_LOG_FORWARD_PORT",
    "KESTROM_RUN_DIR_WORK", "KESTROM_RUN_NO_BUILD", "KESTROM_RUN_BUILD", "KESTROM_RUN_DIR", "KESTROM_PROGRAM_DIR",
    "KESTROM_PG_BINDIR", "KESTROM_PASSWORD", "KESTROM_ECMG_PASSWORD", "KESTROM_SERVICE_PASSWORD", "PGPASSWORD",
)
for _name in USER_VARIABLES:
    os.environ.pop(_name, None)

# Not named KESTROM_...: tests that start a program with none of those variables keep it.
_mark = new_mark("TEST_SESSION_MARK")
_name, _value = _mark.split("=", 1)
os.environ[_name] = _value


TEST_MARK = "TEST_CASE_MARK"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        item.kestrom_failed = True


@pytest.fixture(autouse=True)
def _no_process_outlives_a_failed_test(request):
    # Set after the fixtures of wider scope started theirs, which later tests still use.
    mark = new_mark(TEST_MARK)
    os.environ[TEST_MARK] = mark.split("=", 1)[1]
    yield
    os.environ.pop(TEST_MARK, None)
    if getattr(request.node, "kestrom_failed", False):
        killed = kill_marked(mark)
        if killed:
            print("\nprocesses the failed test started and left running (killed now):\n  " + "\n  ".join(killed),
                  file=sys.stderr)


def pytest_sessionfinish(session, exitstatus):
    # A process a test stopped may still be on its way out: a short grace first.
    killed = kill_marked(_mark, grace=5)
    if killed:
        text = ("\nprocesses a test started were still running when the tests ended (killed now):\n  " +
                "\n  ".join(killed))
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line(text, red=True)
        else:
            print(text, file=sys.stderr)
        session.exitstatus = 1
