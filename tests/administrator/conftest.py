"""Shared fixtures of Administrator's Python tests: the C++ harness as a child process, the
simulated Tarvex's control link, and fake Corvane and Brenmoor peers on 127.0.0.1."""

from __future__ import annotations

import os
import pathlib
import queue
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("KESTROM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("KESTROM_BINARY_DIR", SOURCE_DIR / "build-test"))
sys.path.insert(0, str(SOURCE_DIR / "tools" / "tarvex"))

import control_link  # noqa: E402

HARNESS = BINARY_DIR / "tests" / "administrator" / "admin_harness"
PROGRAM = BINARY_DIR / "bin" / "administrator"


class Harness:
    """admin_harness: one command line in, one answer line out."""

    def __init__(self, cwd: pathlib.Path, env: dict | None = None):
        self.proc = subprocess.Popen([str(HARNESS)], cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env)
        self._lines: queue.Queue = queue.Queue()
        self.stderr: list[str] = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines.put), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True).start()

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line.rstrip("\n"))

    def send(self, command: str):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def answer(self, timeout: float = 20.0) -> str:
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"harness gave no answer within {timeout} s; stderr: {self.stderr[-20:]}")

    def call(self, command: str, timeout: float = 20.0) -> tuple[bool, int, str]:
        self.send(command)
        line = self.answer(timeout)
        status, _, rest = line.partition(" ")
        code, _, text = rest.partition(" ")
        assert status in ("ok", "fail"), line
        return status == "ok", int(code) if code.lstrip("-").isdigit() else 0, text.replace("\\n", "\n")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    run = tmp_path / "run"
    run.mkdir()
    monkeypatch.setenv("KESTROM_RUN_DIR", str(run))
    return tmp_path


@pytest.fixture
def harness(workdir):
    h = Harness(workdir)
    yield h
    h.close()


@pytest.fixture
def unit():
    links = []

    def make(state: control_link.UnitState | None = None) -> control_link.ControlLink:
        link = control_link.ControlLink(state or control_link.UnitState())
        link.start()
        links.append(link)
        return link

    yield make
    for link in links:
        link.stop()
        assert not link.errors, link.errors


class Peer:
    """A fake Corvane or Brenmoor on the command port: NUL-ended XML messages over TCP."""

    def __init__(self, port: int, client_type: str | None, connect_timeout: float = 5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=connect_timeout)
        self.buf = b""
        if client_type is not None:
            self.send(f'<AdminConnReq clientType="{client_type}"/>')

    def send(self, text: str | bytes):
        self.sock.sendall((text.encode() if isinstance(text, str) else text) + b"\0")

    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def recv(self, timeout: float = 10.0) -> str | None:
        """Next NUL-ended message; None when the peer closed."""
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no message within {timeout} s (have {self.buf!r})")
            r, _, _ = select.select([self.sock], [], [], left)
            if not r:
                continue
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buf += data
        msg, _, self.buf = self.buf.partition(b"\0")
        return msg.decode()

    def closed_within(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))
            if r:
                try:
                    data = self.sock.recv(65536)
                except ConnectionResetError:
                    return True
                if not data:
                    return True
                self.buf += data
        return False

    def close(self):
        self.sock.close()
