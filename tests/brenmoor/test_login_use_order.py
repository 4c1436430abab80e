"""Checks are given by use: 40 local users, each in a right-password loop on its own service account,
and the administrator (root, as the tests run), who logs in now and then, is never behind them. Two
checks run at once, so the loops' pace gives one check's time in the same run; the administrator's
login with a command must be answered within 10 of them (0.4 s in a release build, where a check
takes about 40 ms). Taken in turn among sources, it waited one check behind every looping user, 20
checks' time and more."""

import os
import pathlib
import select
import subprocess
import time

import pytest

from conftest import PYTHON, Database, Station
from user_login_loops import figures
from test_login_flood import admin_login_and_command

LOOPS = pathlib.Path(__file__).resolve().parent / "user_login_loops.py"
USERS = 40
FIRST_UID = 30000
# A quarter of the created cost: a check still outweighs everything else a login costs, under the
# sanitizers too, and the loops go round in seconds.
HASH_COST = 30000
CHECKS = 10
PROBES = 3


@pytest.fixture
def station(folder):
    db = Database("sqlite", folder, hash_cost=HASH_COST)
    for i in range(USERS):
        db.add_data_service(f"Loop {i}", f"loop{i}", "pass-loop")
    s = Station(folder, db)
    try:
        yield s
        s.end()
    finally:
        db.close()


def test_users_in_right_password_loops_keep_the_administrator_in(station):
    s = station
    floor_ok, floor = admin_login_and_command(s.bn.port)
    assert floor_ok, "the administrator's login without the loops failed"
    loops = subprocess.Popen([PYTHON, str(LOOPS), "loop", str(s.bn.port), str(FIRST_UID), str(USERS), "loop",
                              "pass-loop", "1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    busy = []
    rounds = []  # (round, when every user had had that many answers)
    try:
        for probe in range(1, PROBES + 1):
            # Every user has had a check more than the administrator before each of its logins: the
            # administrator is the rarer source however slow the machine.
            while not rounds or rounds[-1][0] <= probe:
                ready, _, _ = select.select([loops.stdout], [], [], 180)
                assert ready, f"the loops did not go round {probe + 1} times"
                line = loops.stdout.readline().strip()
                assert line, "the loops ended"
                rounds.append((1 if line == "ready" else int(line.split()[1]), time.monotonic()))
            busy.append(admin_login_and_command(s.bn.port))
    finally:
        stats = figures(loops)
    # A round is a check of every user, two at a time.
    check = 2 * (rounds[-1][1] - rounds[0][1]) / (USERS * (rounds[-1][0] - rounds[0][0]))
    allowance = CHECKS * check
    figure = (f"administrator's logins with a command beside {USERS} users in right-password loops: "
              f"{sum(ok for ok, _ in busy)}/{PROBES} ok, slowest {max(t for _, t in busy):.3f} s, allowance "
              f"{allowance:.3f} s ({CHECKS} checks of {check:.3f} s); without the loops {floor:.3f} s; the "
              f"loops' logins: {stats}; load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(figure)
    assert all(ok for ok, _ in busy), figure
    assert all(took < allowance for _, took in busy), (figure, busy)
    # The loops were at work and logged in: right passwords, sessions opened and closed.
    assert stats.get("ok", 0) >= USERS, figure
