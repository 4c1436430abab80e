"""Floods that Brenmoor logs: a connection flood with its records going to the real Nimbrel, whose
files are limited to one of 1 MB a day (every refused connection is accounted for, sent in full or
counted in a summary, and the records from before the flood are still in the day's log), and a
burst of correct logins whose clients close on their answer (what the log says of them is so, and
bounded)."""

from __future__ import annotations

import math
import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import threading
import time

from conftest import LOGIN_WAIT, BINARY_DIR, Brenmoor, Client, FakeAdministrator, FakeCorvane, free_port
from flood_process import wait_while_progress

NIMBREL = BINARY_DIR / "bin" / "nimbrel"
CONNECTIONS = 20000  # about 2 MB as one line each: twice what the day's files may hold
THREADS = 8
REFUSAL = "Error, Size returned from socket.read --> -50"


def nimbrel_config(port: int) -> str:
    return ('<?xml version="1.0"?>\n'
            f'<Log ip="127.0.0.1" port="{port}">\n'
            "  <Server>\n"
            "    <LogDirectory>logs</LogDirectory>\n"
            "    <LogFileName>kestrom.log</LogFileName>\n"
            "    <MaxFileSize>1</MaxFileSize>\n"
            "    <MaxFilesPerDay>1</MaxFilesPerDay>\n"
            "    <NumberOfDaysToLog>2</NumberOfDaysToLog>\n"
            '    <LogForward enable="false" ip="127.0.0.1" port="9"/>\n'
            "  </Server>\n"
            "</Log>\n")


def flood(port: int, count: int, source: str, done: list):
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0)) as s:
            s.sendall(b"not an envelope\0")
            # Refused unanswered: the broker closes (a reset counts as closed too).
            try:
                while s.recv(4096):
                    pass
            except ConnectionResetError:
                pass
        done.append(1)


def test_a_connection_flood_leaves_the_days_earlier_records(folder, db):
    log_dir = folder / "nimbrel"
    log_dir.mkdir()
    log_port = free_port(socket.SOCK_DGRAM)
    (log_dir / "loggerCfg.xml").write_text(nimbrel_config(log_port))
    env = dict(os.environ, KESTROM_RUN_DIR=str(log_dir / "run"))
    env.pop("JOURNAL_STREAM", None)
    nimbrel = subprocess.Popen([str(NIMBREL)], cwd=log_dir, env=env, stderr=subprocess.PIPE)
    admin = FakeAdministrator()
    corvane = FakeCorvane()
    try:
        assert b"Nimbrel started" in nimbrel.stderr.readline()
        bn_dir = folder / "bn"
        (bn_dir / "run").mkdir(parents=True)
        bn = Brenmoor(bn_dir, db, admin.port, corvane.port, log_port=log_port)
        bn.wait_listening()
        done: list = []
        threads = [threading.Thread(target=flood, args=(bn.port, CONNECTIONS // THREADS, f"127.0.3.{i + 1}", done))
                   for i in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(done) == CONNECTIONS
        # Brenmoor's logger sends what it still counts before it closes.
        assert bn.stop() == 0, bn.proc.stderr.read()
    finally:
        admin.kill()
        if nimbrel.poll() is None:
            nimbrel.send_signal(signal.SIGTERM)
        nimbrel.wait(timeout=60)

    lines = []
    for path in sorted(pathlib.Path(log_dir / "logs").rglob("*")):
        if path.is_file():
            lines += path.read_bytes().decode("latin-1").splitlines()
    text = "\n".join(lines)
    assert "Brenmoor started" in text, text[:2000]
    assert "Brenmoor stopped" in text
    full = sum(1 for line in lines if line.endswith("[" + REFUSAL + "]"))
    counted = [int(n) for n in re.findall(r"\[(\d+) more like this in the last \d+ ms; the last: " + re.escape(REFUSAL),
                                          text)]
    assert full + sum(counted) == CONNECTIONS, (full, counted)
    assert len(lines) < 2000, len(lines)


RECORD = re.compile(r": \d{4}: \[(.*)\]$", re.S)
SUMMARY = re.compile(r"(\d+) more like this in the last \d+ ms; the last: (.*)$", re.S)
# The lines a session logs when its client left right after the login answer, by kind.
PER_CONNECTION = {
    "ReadXML error": re.compile(r"Error, ReadXML error -?\d+ ?$"),
    "New connection failed": re.compile(r"New connection from \S+ failed ?$"),
}


def records(log) -> list[tuple[float, str]]:
    """(the sender's time, the record's text) of every record received."""
    out = []
    for _, data in list(log.arrivals):
        seconds, microseconds = struct.unpack_from("<II", data, 76)
        found = RECORD.search(data[177:].rstrip(b"\0").decode("latin-1"))
        if found:
            out.append((seconds + microseconds / 1e6, found.group(1)))
    return out


def of_kind(texts: list[tuple[float, str]], pattern: re.Pattern) -> tuple[list[float], int]:
    """The times of a kind's records sent in full, and how many its summaries counted."""
    full = sorted(when for when, t in texts if pattern.match(t))
    counted = 0
    for _, t in texts:
        summary = SUMMARY.match(t)
        if summary and pattern.match(summary.group(2)):
            counted += int(summary.group(1))
    return full, counted


def test_logins_that_close_on_their_answer_are_logged_as_they_are_and_bounded(station):
    s = station
    accounts = [("feeder1", "pass-one"), ("feeder2", "pass-two")]
    for i in range(4):
        s.db.add_data_service(f"Burst{i}", f"burst{i}", f"pass-burst{i}")
        accounts.append((f"burst{i}", f"pass-burst{i}"))
    stop = threading.Event()
    answered = {"ok": 0, "other": 0}
    lock = threading.Lock()

    def logins(name: str, password: str):
        while not stop.is_set():
            c = Client(s.bn.port)
            try:
                answer = c.login(name, password)
            finally:
                c.close()
            with lock:
                answered["ok" if answer is not None and answer.get("result") == "ok" else "other"] += 1

    threads = [threading.Thread(target=logins, args=a, daemon=True) for a in accounts]
    started = time.monotonic()
    for t in threads:
        t.start()
    try:
        # Several seconds of them, and enough that a second has more than a few; each waits for a
        # password check, so a loaded machine only takes longer.
        wait_while_progress(lambda: answered["ok"], 60, "logins closed on their ok answer")
        time.sleep(max(0.0, 3 - (time.monotonic() - started)))
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=LOGIN_WAIT)
    ok = answered["ok"]
    figures = f"{ok} logins closed on their ok answer ({answered['other']} other answers)"

    # Each such login's session ends by itself, and a kind's count comes within a second of its
    # last record; what is still counted goes out as Brenmoor stops.
    def accounted() -> bool:
        texts = records(s.bn.log)
        return all(len(full) + counted >= ok for full, counted in (of_kind(texts, p) for p in PER_CONNECTION.values()))

    deadline = time.monotonic() + 30
    while not accounted() and time.monotonic() < deadline:
        time.sleep(0.1)
    assert s.bn.stop() == 0, s.bn.proc.stderr.read()
    texts = records(s.bn.log)

    # Their sessions started: none of them did not.
    wrong = [t for _, t in texts if "did not start" in t]
    assert not wrong, (figures, len(wrong), wrong[:3])

    for kind, pattern in PER_CONNECTION.items():
        full, counted = of_kind(texts, pattern)
        # Every such login's line is there, in full or counted.
        assert len(full) + counted == ok, (kind, figures, len(full), counted)
        # At most three in full in any second. The records' times are taken as they are sent, a
        # little after they were let through, later still on a loaded machine: no more than three
        # within half a second, and no more than three a second over the burst.
        crowded = [(a, b) for a, b in zip(full, full[3:]) if b - a < 0.5]
        assert not crowded, (kind, figures, len(full), crowded[:3])
        if full:
            assert len(full) <= 3 * (math.ceil(full[-1] - full[0]) + 1), (kind, figures, len(full))
