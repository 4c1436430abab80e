"""The program as a whole: start-up checks, the link to Administrator, remote administration."""

import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import (ADMIN_CLIENT, ADMIN_PASSWORD, PYTHON, Brenmoor, Client, FakeAdministrator, FakeCorvane,
                      full_backlog_listener,
                      NulReader, free_port, wait_for)


def admin_command(port, command, password=ADMIN_PASSWORD, login="admin"):
    env = dict(os.environ, KESTROM_PASSWORD=password)
    return subprocess.run([PYTHON, str(ADMIN_CLIENT), "--port", str(port), "--login", login, "--timeout", "15"],
                          input=command, capture_output=True, text=True, env=env, timeout=60)


@pytest.mark.parametrize("peer", ["refused", "unanswered"])
def test_administrator_down_at_start_ends_brenmoor(folder, db, peer):
    listener, fillers, holder = None, [], None
    if peer == "refused":
        # Bound but not listening: a connection is refused, and no other test can listen there.
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        port = holder.getsockname()[1]
    else:
        listener = full_backlog_listener(fillers)
        port = listener.getsockname()[1]
    try:
        bn = Brenmoor(folder, db, port, free_port())
        code = bn.proc.wait(timeout=60)
        # Timed between the program's own records, so that a slow start (ASan, a loaded machine)
        # does not count against the connect bound.
        started = wait_for(lambda: bn.log.arrival(b"Brenmoor started"), 10, "the start record")
        failed = wait_for(lambda: bn.log.arrival(b"Failed to connect to Admin Server"), 10, "the failure record")
        elapsed = failed - started
        bn.stop()
    finally:
        for f in fillers:
            f.close()
        for s in (listener, holder):
            if s:
                s.close()
    assert code == 1, "a start that cannot reach Administrator is a failure"
    assert "Failed to connect to Admin Server" in bn.proc.stderr.read()
    # The 2 s connect bound, plus the client port's start before it; an unbounded connect to a
    # silent peer would take the kernel's SYN retries, about two minutes.
    assert elapsed < 2.0 + 2.0, elapsed
    if peer == "unanswered":
        assert elapsed >= 1.9, elapsed


def test_administrator_killed_later_ends_brenmoor(station):
    s = station
    s.admin.kill()
    assert s.bn.proc.wait(timeout=10) == 1, "losing Administrator is a failure"
    stderr = s.bn.proc.stderr.read()
    assert "Error, Admin Disconnect" in stderr
    assert "Sanitizer" not in stderr


def test_remote_administration_relay(station):
    s = station
    command = '<admin:Command xmlns:admin="urn:admin" name="GetServiceProviders"><GetServiceProviders/></admin:Command>'
    result = admin_command(s.bn.port, command)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().startswith('<admin:CommandResponse xmlns:admin="urn:admin" name="GetServiceProviders"')
    assert s.admin.commands == [command.encode()]
    # A service account logs in right but gets no administration session: said as such.
    result = admin_command(s.bn.port, command, password="pass-one", login="feeder1")
    assert result.returncode == 3
    assert "account 'feeder1' is of type 'service', not admin" in result.stderr
    assert s.admin.commands == [command.encode()]
    # Administrator no longer reachable for new sessions: the fixed refusal.
    s.admin.stop_listening()
    result = admin_command(s.bn.port, command)
    assert result.returncode == 3
    assert "Connection to Admin Server failed" in result.stderr
    assert ADMIN_PASSWORD.encode() not in bytes(s.bn.log.records)


def test_bad_port_and_second_instance(folder, db):
    admin = FakeAdministrator()
    try:
        bad = Brenmoor(folder, db, admin.port, free_port(), bn_port="15x0")
        assert bad.proc.wait(timeout=20) != 0
        assert 'port attribute of BN in kestromCfg.xml is not a port number: "15x0"' in bad.proc.stderr.read()
        bad.stop()
        before = db.status().get(1, "")
        first = Brenmoor(folder, db, admin.port, free_port())
        first.wait_listening()
        # Brenmoor stamps its module status row as soon as its link to Administrator is up.
        wait_for(lambda: db.status().get(1, "") not in ("", before), 10, "the module status stamp")
        # A start whose chosen port a parallel test took first was made again on the same database,
        # and each start records its event: what follows is counted from the start that holds.
        held = [t for _, t in db.events()]
        assert "Brenmoor started" in held, held
        second = subprocess.run([str(first.proc.args[0])], cwd=folder, capture_output=True, text=True, timeout=20,
                                env=dict(os.environ, KESTROM_RUN_DIR=str(folder / "run")))
        assert second.returncode == 3 and "already running" in second.stderr
        assert first.proc.poll() is None
        assert first.stop() == 0
        # The refused second instance recorded nothing; the first recorded its stop.
        events = [t for _, t in db.events()]
        after = events[len(held):]
        assert events[:len(held)] == held and "Brenmoor started" not in after and after[-1:] == [
            "Brenmoor stopped"], events
    finally:
        admin.kill()


@pytest.mark.parametrize("kind", ["client", "frame-number"])
def test_port_in_use_ends_start_up(folder, db, kind):
    admin = FakeAdministrator()
    if kind == "client":
        busy = socket.create_server(("0.0.0.0", 0))
    else:
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        busy.bind(("127.0.0.1", 0))
    taken = busy.getsockname()[1]
    try:
        if kind == "client":
            bn = Brenmoor(folder, db, admin.port, free_port(), bn_port=str(taken))
            expected = f"Error, the client port {taken} cannot be opened"
        else:
            bn = Brenmoor(folder, db, admin.port, free_port(), cam_port=taken)
            expected = f"Error, the frame-number port cannot be opened: 127.0.0.1:{taken}: Address already in use"
        assert bn.proc.wait(timeout=30) == 3
        assert expected in bn.proc.stderr.read()
        bn.stop()
    finally:
        busy.close()
        admin.kill()


def test_second_brenmoor_on_the_frame_number_port_fails_before_introducing_itself(station, tmp_path):
    s = station
    other = tmp_path / "second"
    (other / "run").mkdir(parents=True)
    second = Brenmoor(other, s.db, s.admin.port, s.corvane.port, cam_port=s.bn.cam_port)
    assert second.proc.wait(timeout=30) == 3
    assert (f"Error, the frame-number port cannot be opened: 127.0.0.1:{s.bn.cam_port}: Address already in use"
            in second.proc.stderr.read())
    second.stop()
    # Administrator never heard of the second one; the first keeps its link and serves it.
    assert len(s.admin.sockets) == 1
    s.admin.drain()
    s.admin.send('<AdminCommand name="GetReady"/>')
    s.admin.expect(b"<AdminCommandRsp", timeout=10)
    c = Client(s.bn.port)
    assert c.login("feeder1", "pass-one").get("result") == "ok"
    c.close()


def test_client_port_listens_again_at_once_after_a_stop(folder, db):
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    try:
        first = Brenmoor(folder, db, admin.port, corvane.port)
        first.wait_listening()
        wait_for(lambda: admin.bn is not None, 30, "the heartbeat link")
        # A connection Brenmoor closed first leaves its side of it lingering on the port.
        refused = socket.create_connection(("127.0.0.1", first.port), timeout=10)
        refused.sendall(b"not a message\0")
        refused.settimeout(30)
        while refused.recv(65536):  # its answer, then its close
            pass
        refused.close()
        assert first.stop() == 0
        link = admin.bn
        again = Brenmoor(folder, db, admin.port, corvane.port, bn_port=str(first.port))
        again.wait_listening()
        # Stopped once fully started (a stop during start-up is another matter).
        wait_for(lambda: admin.bn is not link, 30, "the new heartbeat link")
        assert again.stop() == 0
    finally:
        admin.kill()


def test_a_requested_stop_logs_information_not_errors(folder, db):
    """The operator's Stop (SIGTERM from the console) is no fault: the listener's end is logged at
    information level, and nothing of the stop comes as an error record."""
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    try:
        bn = Brenmoor(folder, db, admin.port, corvane.port)
        bn.wait_listening()
        wait_for(lambda: admin.bn is not None, 30, "the heartbeat link")
        wait_for(lambda: b"Brenmoor running:" in bn.log.records, 30, "the running record")
        asked = time.monotonic()
        bn.proc.terminate()
        assert bn.proc.wait(timeout=30) == 0, bn.proc.stderr.read()
        wait_for(lambda: b"Brenmoor stopped" in bn.log.records, 10, "the stop record")
        at_stop = [data for t, data in list(bn.log.arrivals) if t >= asked]
        kind = {0: "information", 1: "error", 2: "warning", 3: "debug"}
        listener = [data for data in at_stop if b"Connection Thread Exception 0" in data]
        assert listener, [data[177:] for data in at_stop]
        assert all(kind.get(data[176]) == "information" for data in listener)
        errors = [data[177:].rstrip(b"\0") for data in at_stop if kind.get(data[176]) == "error"]
        assert errors == [], errors
        bn.stop()
    finally:
        admin.kill()


def test_administrator_messages_that_change_nothing(station):
    s = station
    s.admin.drain()
    # Each of these is logged and dropped; none is answered and the link stays up. Two of them
    # come in one write: both are read.
    s.admin.send('<AdminWorkRsp clientType="BN" action="SyncActiveServices" status="fail"/>')
    s.admin.bn.sendall(b'<AdminCommand name="UpdateCaService"><Update serviceId="3" isCaChanged="True"/>'
                       b'</AdminCommand>\0<AdminCommand name="IsReady"/>\0')
    s.admin.send('<AdminCommand name="KvbConfig"/>')
    s.admin.send("not xml")
    s.admin.send('<AdminCommand name="GetReady"/>')
    assert s.admin.expect(b"<", timeout=20).startswith(b"<AdminCommandRsp")
    # The log datagrams travel apart from the answer, so a loaded machine may deliver them later.
    wait_for(lambda: bytes(s.bn.log.records).count(b"It is either invalid or not fully supported") >= 2, 10,
             "both refusals in the log")
    log = bytes(s.bn.log.records)
    assert b"AdminWorkRsp status failed" in log
    assert b"received <AdminCommand" in log
    assert log.count(b"It is either invalid or not fully supported") == 2
    assert s.bn.proc.poll() is None


def test_commands_behind_the_connect_answer_are_served(folder, db):
    # Administrator may send commands right behind its answer to the connect request; Brenmoor then
    # reads them in the same read as that answer, and nothing more comes to wake it for them.
    admin = FakeAdministrator(behind_answer=b'<AdminCommand name="IsReady"/>\0<AdminCommand name="GetReady"/>\0')
    bn = Brenmoor(folder, db, admin.port, free_port())
    try:
        assert admin.expect(b"<AdminCommandRsp", timeout=20)
        assert bn.proc.poll() is None
    finally:
        admin.kill()
        bn.stop()


def test_get_ready_is_answered_while_a_session_is_still_opening(station):
    s = station
    from conftest import Client
    c = Client(s.bn.port)
    assert c.login("feeder1", "pass-one").get("result") == "ok"
    # No OpenSession yet: that session is not in its relay loop and cannot answer.
    s.admin.drain()
    started = time.monotonic()
    s.admin.send('<AdminCommand name="GetReady"/>')
    s.admin.expect(b"<AdminCommandRsp", timeout=10)
    assert time.monotonic() - started < 2.0
    c.close()


def test_status_stamp_keeps_its_time_under_steady_link_traffic(folder, db):
    admin = FakeAdministrator()
    # Read before the start: the first stamp is due a second after it, and on a loaded machine
    # Brenmoor may reach it before the link is seen here.
    before = db.status().get(1, "")
    bn = Brenmoor(folder, db, admin.port, free_port())
    flooding = threading.Event()
    try:
        wait_for(lambda: admin.bn is not None, 10, "the heartbeat link")
        flooding.set()

        def flood():
            batch = b'<AdminCommand name="Noise"/>\0' * 200
            while flooding.is_set():
                try:
                    admin.bn.sendall(batch)
                except OSError:
                    return
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        # The first stamp is due a second after start: it must come while the link stays busy.
        wait_for(lambda: db.status().get(1, "") not in ("", before), 8, "the status stamp under traffic")
        assert sender.is_alive()
    finally:
        flooding.clear()
        admin.kill()
        bn.stop()


def test_client_port_listens_on_the_bn_ip(folder, db):
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    try:
        bad = Brenmoor(folder, db, admin.port, corvane.port, bn_ip="not-an-address")
        assert bad.proc.wait(timeout=20) != 0
        assert 'ip attribute of BN in kestromCfg.xml is not an IPv4 address: "not-an-address"' in bad.proc.stderr.read()
        bad.stop()
        bn = Brenmoor(folder, db, admin.port, corvane.port, bn_ip="127.0.0.2")
        bn.wait_listening()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", bn.port), timeout=2)
        c = Client.__new__(Client)
        c.sock = socket.create_connection(("127.0.0.2", bn.port), timeout=10)
        c.reader = NulReader(c.sock)
        assert c.login("admin", ADMIN_PASSWORD).get("result") == "ok"
        c.close()
        assert bn.stop() == 0, bn.proc.stderr.read()
    finally:
        admin.kill()


def sig_pipes(corvane):
    return [p for p in corvane.pipes if p.request.findtext("DataConfig/DestinationService") == "12"]


@pytest.mark.parametrize("active", ["none", "without SIG"])
def test_brenmoor_serves_until_a_configuration_brings_the_service_information(folder, db, active):
    # A new database has no active configuration; a station may run one without SIG. Either way
    # Brenmoor serves, and the service information follows the configurations Administrator makes
    # active (each announced by its GetReady).
    from test_ca_e2e import activate_with_sig
    svc = db.add_data_service("Traffic", "feeder1", "pass-one")
    if active == "without SIG":
        db.activate([(svc, 1000, 101)])
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    bn = Brenmoor(folder, db, admin.port, corvane.port)
    try:
        bn.wait_listening()
        wait_for(lambda: admin.bn is not None, 10, "the heartbeat link")
        wait_for(lambda: bn.log.arrival(b"Service information waits"), 10, "the waiting record")
        c = Client(bn.port)
        assert c.login("admin", ADMIN_PASSWORD).get("result") == "ok"
        c.close()
        assert bn.proc.poll() is None
        assert sig_pipes(corvane) == []

        def reconfigure():
            admin.drain()
            admin.send('<AdminCommand name="GetReady"/>')
            admin.expect(b"<AdminCommandRsp", timeout=30)

        activate_with_sig(db, [(svc, 1000, 101)])
        reconfigure()
        pipe = wait_for(lambda: (sig_pipes(corvane) or [None])[0], 20, "the service-information pipe")
        wait_for(lambda: pipe.answers >= 1, 20, "an image for Corvane")
        assert bn.log.arrival(b"SIG Thread started")

        db.activate([(svc, 1000, 101)], name="without SIG again")
        reconfigure()
        assert pipe.ended.wait(20), "the service-information pipe stays open"
        wait_for(lambda: bn.log.arrival(b"Service information stopped"), 10, "the stopping record")
        # No new pipe while the configuration lacks SIG: reconnecting waits for the next one.
        assert len(sig_pipes(corvane)) == 1
        assert bn.proc.poll() is None
        assert bn.stop() == 0, bn.proc.stderr.read()
    finally:
        bn.stop()
        admin.kill()
