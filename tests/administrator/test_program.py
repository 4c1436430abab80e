"""The administrator program itself, headless in a temporary folder: start-up, the ModuleStatus
stamp, a second instance, a bad database, the command port on the configured address, and no
password in any log line."""

from __future__ import annotations

import os
import re
import signal
import socket
import sqlite3
import subprocess
import time

import pytest

import control_link as cl
from conftest import PROGRAM, Peer, write_kestrom_cfg
from log_receiver import LogReceiver


@pytest.fixture
def logs(workdir):
    receiver = LogReceiver()
    (workdir / "loggerCfg.xml").write_text(
        f'<Log ip="127.0.0.1" port="{receiver.port}"><Logger name="Administrator" level="DEBUG3" '
        f'exclusive="false"/></Log>')
    yield receiver
    receiver.close()


def start(workdir, *args) -> subprocess.Popen:
    return subprocess.Popen([str(PROGRAM), *args], cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def stop(proc: subprocess.Popen) -> tuple[int, str]:
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        _, err = proc.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
    return proc.returncode, err


def report_time(db) -> str:
    with sqlite3.connect(db) as conn:
        return conn.execute("SELECT report_time FROM ModuleStatus WHERE module_id = 3").fetchone()[0]


def test_headless_start_stamp_and_second_instance(workdir, logs, unit):
    link = unit(cl.UnitState(version="2.4.0"))
    write_kestrom_cfg(workdir, tarvex_port=link.port)
    first = start(workdir, "--status-period-ms", "200")
    try:
        port = int(logs.wait_for(r"command port listening on 127\.0\.0\.1:(\d+)").group(1))
        logs.wait_for(r"Kestrom database version 3\.1\.0")
        # the start-up check reached the unit and found no active configuration
        logs.wait_for(r"Cannot get active Kestrom configuration")
        assert link.messages("verx.x", 0)

        before = report_time(workdir / "kestrom.db")
        deadline = time.monotonic() + 15
        while report_time(workdir / "kestrom.db") == before and time.monotonic() < deadline:
            time.sleep(0.1)
        assert report_time(workdir / "kestrom.db") != before

        cv = Peer(port, "CV")
        assert cv.recv() == "<AdminConnResp><Version>2.0</Version></AdminConnResp>"
        assert cv.recv().startswith('<AdminCommand name="KvbConfig">')
        cv.close()

        second = start(workdir)
        code, err = stop_wait(second)
        assert code == 3
        assert "Administrator is already running! Please check the task manager" in err
        assert first.poll() is None
    finally:
        code, err = stop(first)
    assert code == 0, err
    # the first password of a new database is shown once on standard error, never logged
    shown = re.findall(r'first password of account "admin": (\S+)', err)
    assert len(shown) == 1
    assert not any(shown[0] in line for line in logs.lines)


def test_second_administrator_on_the_same_command_port_fails_and_leaves_the_first(workdir, logs, unit):
    link = unit(cl.UnitState(version="2.4.0"))
    write_kestrom_cfg(workdir, tarvex_port=link.port)
    first = start(workdir)
    try:
        port = int(logs.wait_for(r"command port listening on 127\.0\.0\.1:(\d+)").group(1))
        # Another folder and instance lock: only the port is shared.
        other = workdir / "second"
        (other / "run").mkdir(parents=True)
        write_kestrom_cfg(other, data_source=str(workdir / "kestrom.db"), tarvex_port=link.port, admin_port=str(port))
        second = subprocess.Popen([str(PROGRAM)], cwd=other, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, env=dict(os.environ, KESTROM_RUN_DIR=str(other / "run")))
        code, err = stop_wait(second)
        assert code == 3
        assert (f"Initialization Error - the command port 127.0.0.1:{port} cannot be opened: "
                "Address already in use") in err
        assert first.poll() is None
        cv = Peer(port, "CV")
        assert cv.recv() == "<AdminConnResp><Version>2.0</Version></AdminConnResp>"
        cv.close()
    finally:
        code, err = stop(first)
    assert code == 0, err


# Generous: a start on a fresh database hashes its first passwords, slowly under the sanitizers on a
# loaded machine; an end that comes sooner costs nothing.
def stop_wait(proc: subprocess.Popen, timeout: float = 300) -> tuple[int, str]:
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError("program did not end")
    return proc.returncode, err


@pytest.mark.parametrize("data_source", [
    "/nonexistent-folder/kestrom.db",
    "postgresql://kestrom:SeCrEt-Pw1@127.0.0.1:1/kestrom",
])
def test_bad_database_ends_the_program(workdir, logs, data_source):
    write_kestrom_cfg(workdir, data_source=data_source)
    code, err = stop_wait(start(workdir))
    assert code == 1
    assert "Data Source Connection Error:0x" in err
    logs.wait_for(r"Administrator - Data Source Connection Error:0x[0-9A-F]+")
    time.sleep(0.2)
    assert not any("SeCrEt-Pw1" in line for line in logs.lines)
    assert "SeCrEt-Pw1" not in err


def test_command_port_listens_on_the_configured_address_only(workdir, logs):
    write_kestrom_cfg(workdir)
    proc = start(workdir, "--no-tarvex-check")
    try:
        port = int(logs.wait_for(r"command port listening on 127\.0\.0\.1:(\d+)").group(1))
        # Administrator's own listeners, whatever their port: a parallel test's listener on another
        # address may hold the same port number (the kernel gives a port in use on one address to
        # a socket bound to another).
        rows = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout.splitlines()
        local = [row.split()[3] for row in rows if f"pid={proc.pid}," in row]
        assert local == [f"127.0.0.1:{port}"], rows
    finally:
        code, err = stop(proc)
    assert code == 0, err


def test_passwords_stay_out_of_the_log(harness, workdir, logs, unit):
    from conftest import FakeBrenmoor, open_database

    link = unit(cl.UnitState(version="2.4.0"))
    write_kestrom_cfg(workdir, tarvex_port=link.port)
    assert harness.call("core logger")[0]
    open_database(harness, "./kestrom.db")
    ok, _, answer = harness.call(
        "core sql pr_create_service '<CreateService><ServiceProviderID>1</ServiceProviderID><Name>Leak</Name>"
        "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime><Login>leak</Login>"
        "<Pwd>TopSecret9</Pwd><CaLevelName>None</CaLevelName></CreateService>'")
    assert ok and "Fault" not in answer
    ok, _, answer = harness.call(
        "core sql pr_update_account_password '<ChangePassword><Login>leak</Login><OldPwd>TopSecret9</OldPwd>"
        "<NewPwd>Other-Secret7</NewPwd></ChangePassword>'")
    assert ok and "Fault" not in answer
    assert harness.call(f"core tarvex-address 127.0.0.1 {link.port} 0")[0]
    assert harness.call("core start")[0]
    logs.wait_for(r"sql:query=.*pr_update_account_password")
    time.sleep(0.2)
    leaked = [line for line in logs.lines if "TopSecret9" in line or "Other-Secret7" in line]
    assert leaked == []


@pytest.mark.parametrize("case", ["port-in-use", "port-not-a-number", "xport-not-a-number", "ctrlport-not-a-number"])
def test_start_up_ends_without_a_usable_port(workdir, logs, case):
    busy = socket.create_server(("127.0.0.1", 0))
    taken = busy.getsockname()[1]
    try:
        if case == "port-in-use":
            write_kestrom_cfg(workdir, admin_port=str(taken))
            expected = f"Initialization Error - the command port 127.0.0.1:{taken} cannot be opened"
        elif case == "port-not-a-number":
            write_kestrom_cfg(workdir, admin_port="16OO")
            expected = 'Initialization Error - <Administrator> port "16OO" in kestromCfg.xml is not a port number'
        elif case == "xport-not-a-number":
            (workdir / "kestromCfg.xml").write_text(
                '<KVB><Administrator ip="127.0.0.1" port="0" xPort="-5"/><Database dataSource="./kestrom.db"/>'
                '<Tarvex ip="127.0.0.1" ctrlPort="9"/></KVB>')
            expected = 'Initialization Error - <Administrator> xPort "-5" in kestromCfg.xml is not a port number'
        else:
            (workdir / "kestromCfg.xml").write_text(
                '<KVB><Administrator ip="127.0.0.1" port="0" xPort="0"/><Database dataSource="./kestrom.db"/>'
                '<Tarvex ip="127.0.0.1" ctrlPort="70000"/></KVB>')
            expected = 'Initialization Error - <Tarvex> ctrlPort "70000" in kestromCfg.xml is not a port number'
        code, err = stop_wait(start(workdir, "--no-tarvex-check"))
        # A port another program holds refuses the start; the faulty settings fail it.
        assert code == (3 if case == "port-in-use" else 1), err
        assert expected in err
        logs.wait_for(re.escape(expected))
    finally:
        busy.close()
