"""Who may use the command port, against the real program: a local process of another user that
resets its connection right after its introduction and a command (so that its socket is gone when
Administrator asks who it is) never gets a session, and a remote host that kestromCfg.xml does not
name for Corvane or Brenmoor is refused (a second network namespace joined by a veth pair gives a
truly remote address), while the named one is served. The database files are owner-only."""

from __future__ import annotations

import os
import re
import secrets
import signal
import socket
import sqlite3
import stat
import subprocess
import time

import pytest

from conftest import PROGRAM, Peer
from log_receiver import LogReceiver

CONN_RESP = "<AdminConnResp><Version>2.0</Version></AdminConnResp>"
NOBODY = "65534"

# The attacker's command: a provider that must never appear.
RACE_COMMAND = ('<admin:Command xmlns:admin="urn:admin"><CreateServiceProvider><Name>race-made</Name>'
                '</CreateServiceProvider></admin:Command>')

# Run as another user: connect, send the introduction and the command, wait 0-60 us, reset.
RACE_PEER = r"""
import random, socket, struct, sys, time
port, limit, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
payload = b'<AdminConnReq clientType="AdminClient"/>\0' + sys.argv[4].encode() + b'\0'
reset = struct.pack("ii", 1, 0)
tries = 0
end = time.monotonic() + seconds
while tries < limit and time.monotonic() < end:
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(payload)
        wait = random.random() * 60e-6
        began = time.perf_counter()
        while time.perf_counter() - began < wait:
            pass
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, reset)
    except OSError:
        pass
    finally:
        s.close()
    tries += 1
print(tries)
"""


def config(admin_ip: str = "127.0.0.1", cv_ip: str = "127.0.0.1", bn_ip: str = "") -> str:
    bn = f' ip="{bn_ip}"' if bn_ip else ""
    return (f'<KVB><Administrator ip="{admin_ip}" port="0" xPort="0"/><CV ip="{cv_ip}" port="1000"/>'
            f'<BN port="1010"{bn}/><Database dataSource="./kestrom.db" catalog=""/>'
            f'<Tarvex ip="127.0.0.1" ctrlPort="9" protocol="TCP" port="10100"/></KVB>')


@pytest.fixture
def logs(workdir):
    receiver = LogReceiver()
    (workdir / "loggerCfg.xml").write_text(
        f'<Log ip="127.0.0.1" port="{receiver.port}"><Logger name="Administrator" level="DEBUG1" '
        f'exclusive="false"/></Log>')
    yield receiver
    receiver.close()


class Administrator:
    def __init__(self, workdir, logs, listen_ip="127.0.0.1"):
        self.proc = subprocess.Popen([str(PROGRAM), "--no-tarvex-check"], cwd=workdir, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.port = int(logs.wait_for(rf"command port listening on {re.escape(listen_ip)}:(\d+)").group(1))

    def stop(self) -> tuple[int, str]:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            _, err = self.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        return self.proc.returncode, err


def count_records(lines: list[str], text: str) -> int:
    """Records of one kind, the summarised ones ("N more like this ...") counted in."""
    total = 0
    for line in lines:
        if text not in line:
            continue
        more = re.search(r"\[(\d+) more like this in the last \d+ ms", line)
        total += int(more.group(1)) if more else 1
    return total


def test_reset_race_of_another_user_gets_no_session(workdir, logs):
    (workdir / "kestromCfg.xml").write_text(config())
    admin = Administrator(workdir, logs)
    try:
        race = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                               "/usr/bin/python3", "-c", RACE_PEER, str(admin.port), "20000", "25", RACE_COMMAND],
                              cwd="/", capture_output=True, text=True, timeout=120)
        assert race.returncode == 0, race.stderr
        tries = int(race.stdout.strip())
        assert tries >= 1000, race.stdout

        # This system's own user is still served, after every raced connection was dealt with.
        own = Peer(admin.port, "AdminClient")
        assert own.recv(timeout=60) == CONN_RESP
        own.send('<admin:Command xmlns:admin="urn:admin"><GetServiceProviders/></admin:Command>')
        answer = own.recv(timeout=60)
        own.close()
        assert "race-made" not in answer
        logs.wait_for("remote administration client connected", 10)
        time.sleep(0.5)
        lines = list(logs.lines)
        sessions = count_records(lines, "remote administration client connected")
        refused = {kind: count_records(lines, text) for kind, text in [
            ("owner unknown", "a local peer whose user cannot be told"),
            ("other user", f"runs as user {NOBODY}"),
        ]}
        print(f"reset race: {tries} tries, {sessions - 1} sessions accepted, refused: {refused}")
        assert sessions == 1, "a raced connection got a session"
        assert not any("handshake answer could not be written" in line for line in lines)
        with sqlite3.connect(workdir / "kestrom.db") as db:
            assert db.execute("SELECT count(*) FROM service_provider WHERE sp_name = 'race-made'").fetchone()[0] == 0
    finally:
        code, err = admin.stop()
    assert code == 0, err


class Namespace:
    """A network namespace joined to this one by a veth pair: from inside, connections arrive with
    an address that is not this host's own. The inside end has two addresses."""

    def __init__(self):
        tag = secrets.token_hex(3)
        self.name = f"kestrom-{tag}"
        self.outer, inner = f"ko{tag}", f"ki{tag}"
        taken = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True, check=True).stdout
        while True:
            net = f"10.{secrets.randbelow(50) + 200}.{secrets.randbelow(256)}"
            if f" {net}." not in taken:
                break
        self.host, self.named, self.unnamed = f"{net}.1", f"{net}.2", f"{net}.3"
        steps = [
            ["ip", "netns", "add", self.name],
            ["ip", "link", "add", self.outer, "type", "veth", "peer", "name", inner],
            ["ip", "link", "set", inner, "netns", self.name],
            ["ip", "addr", "add", f"{self.host}/29", "dev", self.outer],
            ["ip", "link", "set", self.outer, "up"],
            ["ip", "netns", "exec", self.name, "ip", "addr", "add", f"{self.named}/29", "dev", inner],
            ["ip", "netns", "exec", self.name, "ip", "addr", "add", f"{self.unnamed}/29", "dev", inner],
            ["ip", "netns", "exec", self.name, "ip", "link", "set", inner, "up"],
        ]
        try:
            for step in steps:
                done = subprocess.run(step, capture_output=True, text=True)
                assert done.returncode == 0, f"{' '.join(step)}: {done.stderr}"
        except BaseException:
            self.close()
            raise

    def introduce(self, source: str, port: int) -> str:
        """Connects from source inside, introduces itself as a remote administration client and
        tells what came back: the answer, or how the connection ended."""
        script = ("import socket, sys\n"
                  "s = socket.socket(); s.settimeout(20); s.bind((sys.argv[1], 0)); s.connect((sys.argv[2], "
                  "int(sys.argv[3])))\n"
                  "s.sendall(b'<AdminConnReq clientType=\"AdminClient\"/>\\0')\n"
                  "try:\n    print(repr(s.recv(100)))\n"
                  "except (ConnectionResetError, TimeoutError) as e:\n    print(type(e).__name__)\n")
        done = subprocess.run(["ip", "netns", "exec", self.name, "/usr/bin/python3", "-c", script, source, self.host,
                               str(port)], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def close(self):
        subprocess.run(["ip", "link", "del", self.outer], capture_output=True)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


def test_remote_host_not_named_in_the_configuration_is_refused(workdir, logs):
    ns = Namespace()
    try:
        (workdir / "kestromCfg.xml").write_text(config(admin_ip=ns.host, cv_ip=ns.named))
        admin = Administrator(workdir, logs, listen_ip=ns.host)
        try:
            assert ns.introduce(ns.unnamed, admin.port) in ("b''", "ConnectionResetError")
            logs.wait_for(rf"command port: connection from {re.escape(ns.unnamed)}:\d+ refused: a remote host that "
                          r"kestromCfg.xml names for neither Corvane nor Brenmoor", 10)
            # The host named for Corvane is served.
            assert ns.introduce(ns.named, admin.port) == repr((CONN_RESP + "\0").encode())
        finally:
            code, err = admin.stop()
        assert code == 0, err
    finally:
        ns.close()


def mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def test_database_files_are_owner_only(workdir, logs):
    (workdir / "kestromCfg.xml").write_text(config())
    db = workdir / "kestrom.db"
    old = os.umask(0o022)
    try:
        # A new database: made owner-only, its journal files too.
        admin = Administrator(workdir, logs)
        try:
            assert {p.name: mode(p) for p in workdir.glob("kestrom.db*")} == {
                "kestrom.db": 0o600, "kestrom.db-wal": 0o600, "kestrom.db-shm": 0o600}
        finally:
            code, err = admin.stop()
        assert code == 0, err
        assert "narrowed" not in err

        # A database made readable by all (as before), held open meanwhile so that its journal
        # files are there too: the program narrows all three and says so.
        os.chmod(db, 0o644)
        holder = sqlite3.connect(db)
        holder.execute("PRAGMA journal_mode=WAL")
        holder.execute("CREATE TABLE IF NOT EXISTS held (x)")
        for suffix in ("-wal", "-shm"):
            os.chmod(f"{db}{suffix}", 0o644)
        try:
            logs.clear()
            admin = Administrator(workdir, logs)
            try:
                for name in ("kestrom.db", "kestrom.db-wal", "kestrom.db-shm"):
                    assert mode(workdir / name) == 0o600, name
                    logs.wait_for(rf"database file: \S*{re.escape(name)} was mode 0644: narrowed to 0600", 10)
            finally:
                code, err = admin.stop()
        finally:
            holder.close()
        assert code == 0, err
        assert "kestrom.db was mode 0644: narrowed to 0600" in err
    finally:
        os.umask(old)
