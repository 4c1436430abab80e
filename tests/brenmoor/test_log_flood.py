"""A connection flood against Brenmoor with its records going to the real Nimbrel, whose files are
limited to one of 1 MB a day: every refused connection is accounted for (sent in full or counted
in a summary), and the records from before the flood are still in the day's log."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import socket
import subprocess
import threading

from conftest import BINARY_DIR, Brenmoor, FakeAdministrator, FakeCorvane, free_port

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
