"""corvane's control link to Administrator, and what it logs of a unit that sends garbage."""

import re
import socket
import time

import pytest

from corvane_peers import (ANSWER, START_LIMIT, FakeAdministrator, FakeBrokerPipe, RunningStation, Station,
                           configuration, create_data_pipe, tarvex_sim, wait_until)

CHANNELS = [(1, 400, 0, 420)]
SPECS = {0: tarvex_sim.ChannelSpec(0, 4000, 400, 0, 420)}
READY = b"<CvStatus>Ready</CvStatus>"


@pytest.fixture
def running(tmp_path):
    run = RunningStation(tmp_path, CHANNELS, SPECS)
    yield run
    code, err = run.close()
    assert code == 0, err


def test_two_commands_in_one_write_are_served_in_order(running):
    running.admin.send_raw(b'<AdminCommand name="GetReady"/>\0<AdminCommand name="IsReady"/>\0')
    assert wait_until(lambda: len(running.admin.received) >= 2, 20)
    assert running.admin.received[:2] == [READY, READY]
    # Logged before the answer, but the record's datagram is taken by a thread of its own here.
    assert wait_until(lambda: running.station.log.has("Ready To Reconfig"), 10)


def test_commands_split_over_reads_are_joined(running):
    running.admin.send_command("SyncConfiguration", configuration(CHANNELS), pieces=7)
    running.admin.send_command("GetReady", pieces=5)
    running.admin.send_command("Reboot", pieces=2)
    assert wait_until(lambda: running.admin.received == [READY], 10)
    assert wait_until(lambda: running.station.log.has('got AdminCommand "SyncConfiguration"'), 5)
    assert wait_until(lambda: running.station.log.has(
        'received "Reboot" command. It is either invalid or not fully supported'), 5)


def test_lost_link_is_reported_and_made_again(running):
    running.admin.conn.close()
    assert wait_until(lambda: running.station.log.has("Admin Communication Failed!"), 10)
    pipe = FakeBrokerPipe(running.station.cv_port, create_data_pipe(1, 100, 100))
    try:
        assert wait_until(lambda: pipe.requests, 10)
    finally:
        pipe.close()
    assert running.station.proc.poll() is None
    # Corvane introduces itself again and serves the new link.
    assert wait_until(lambda: len(running.admin.introductions) == 2, 20)
    assert running.admin.introductions[1] == b'<AdminConnReq clientType="CV"/>'
    running.admin.send_command("GetReady")
    assert wait_until(lambda: running.admin.received == [READY], 10)
    assert wait_until(lambda: running.station.log.has("control link to Administrator ended; connecting again"), 10)


def test_message_past_the_bound_ends_the_link(running):
    running.admin.send_raw(b"<" + b"a" * (4 * 1024 * 1024 + 16))
    assert wait_until(lambda: running.station.log.has("Admin Communication Failed!"), 20)
    assert running.station.proc.poll() is None
    assert wait_until(lambda: len(running.admin.introductions) == 2, 20)


def test_second_corvane_on_a_busy_pipe_port_fails_before_introducing_itself(running, tmp_path):
    second = Station(tmp_path / "second", running.admin.port, cv_port=running.station.cv_port)
    try:
        second.start()
        assert wait_until(lambda: second.proc.poll() is not None, START_LIMIT)
        code, err = second.finish()
        assert code == 3
        assert (f"Initialization Error - Corvane cannot listen for pipes on 127.0.0.1:{running.station.cv_port}: "
                "Address already in use: another program holds it") in err
    finally:
        second.close()
    # The running Corvane kept its link and its port.
    assert len(running.admin.introductions) == 1
    running.admin.send_command("GetReady")
    assert wait_until(lambda: running.admin.received == [READY], 10)
    pipe = FakeBrokerPipe(running.station.cv_port, create_data_pipe(1, 100, 110))
    try:
        assert wait_until(lambda: pipe.requests, 10)
    finally:
        pipe.close()


def test_other_version_in_the_answer_ends_the_link(tmp_path):
    admin = FakeAdministrator(configuration(CHANNELS), answer=ANSWER.replace(b"2.0", b"2.1"))
    station = Station(tmp_path, admin.port)
    try:
        station.start()
        code, err = station.finish(limit=30) if wait_until(lambda: station.proc.poll() is not None, START_LIMIT) else (None, "")
        assert code == 1
        assert "Admin Communication Failed" in err
        assert "Initialization Error - Can not connect to Admin Module!" in err
    finally:
        admin.close()
        station.close()


def test_garbage_from_the_unit_is_counted_not_logged_line_by_line(tmp_path):
    # A unit of our own on the frame link: it answers the registrations, then sends 64 KiB that are
    # no request, 20 bytes (one request header) at a time as Corvane reads them.
    unit = socket.socket()
    unit.bind(("127.0.0.1", 0))
    unit.listen(1)
    unit.settimeout(START_LIMIT)
    admin = FakeAdministrator(configuration(CHANNELS))
    station = Station(tmp_path, admin.port, unit.getsockname()[1], log_level="INFO")
    station.start()
    try:
        conn, _ = unit.accept()
        stream = tarvex_sim._Stream(conn)
        registered = 0
        deadline = time.monotonic() + START_LIMIT
        while registered < len(CHANNELS) and time.monotonic() < deadline:
            stream.fill(0.1)
            while (msg := stream.next_message()) is not None:
                if msg[0] == "reg" and msg[1] != tarvex_sim.OPENING_CHANNEL:
                    conn.sendall(tarvex_sim.REGISTRATION_REPLY.pack(tarvex_sim.MSG_REGISTRATION, msg[1], 0, 1))
                    registered += 1
        assert registered == len(CHANNELS)
        headers = 65536 // 20
        conn.sendall(b"\xee" * (20 * headers))

        def accounted() -> int:
            records = list(station.log.records)
            full = sum(1 for r in records if "[Wrong msgID in Indication]" in r)
            counted = sum(int(m.group(1)) for r in records
                          if (m := re.search(r"\[(\d+) more like this in the last \d+ ms; the last: Wrong msgID", r)))
            return full + counted

        assert wait_until(lambda: accounted() == headers, 30), accounted()
        lines = [r for r in station.log.records if "Wrong msgID" in r]
        assert len(lines) <= 10, len(lines)
        conn.close()
    finally:
        code, err = station.finish()
        station.close()
        admin.close()
        unit.close()
    assert code == 0, err
