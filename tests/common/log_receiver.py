"""Nimbrel's place for the tests: receives the programs' log datagrams on 127.0.0.1 (the port goes
into their loggerCfg.xml) and keeps each record's text."""

from __future__ import annotations

import re
import socket
import threading
import time

LOG_HEADER = 176  # the datagram's fixed header; the record's kind byte and 0-ended text follow


class LogReceiver:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.lines: list[str] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data = self.sock.recv(70000)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self.lines.append(data[LOG_HEADER + 1:].split(b"\0", 1)[0].decode("latin-1"))

    def text(self) -> str:
        with self._lock:
            return "\n".join(self.lines)

    def clear(self):
        with self._lock:
            self.lines = []

    def wait_for(self, pattern: str, timeout: float = 300.0) -> re.Match:
        # Generous: start-up under ASan hashes a fresh database's passwords slowly; a line that
        # comes sooner ends the wait sooner.
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                lines = list(self.lines)
            for line in lines:
                m = re.search(pattern, line)
                if m:
                    return m
            if time.monotonic() >= deadline:
                raise AssertionError(f"no log line matching {pattern!r} within {timeout} s; the last: {lines[-30:]}")
            time.sleep(0.05)

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()
