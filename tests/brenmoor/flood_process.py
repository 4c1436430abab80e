"""A flood run from a script's text in a process of its own (as another local user), watched over
its standard output: while it gets going the script prints "progress ..." lines, once it runs
"ready", and after its standard input closes its figures as one JSON line.

Waits on it last as long as it makes progress: a loaded machine only takes longer, and a flood
that stalls fails the wait at once with what it waited for, how far it got and for how long
nothing moved, instead of a later step failing on what the flood did not do."""

from __future__ import annotations

import json
import os
import select
import subprocess
import time

# How long a flood may go without a new progress line before its wait fails, at least; a flood
# whose steps come slowly (a loaded machine) is given four times its longest step so far.
STALL = 60.0
STEP_FACTOR = 4.0


class FloodProcess:
    def __init__(self, python: str, text: str, args: list[str], user: int | None, what: str):
        """what: the flood as a failure names it ("131 wrong-password loops")."""
        self.what = what
        self.proc = subprocess.Popen([python, "-c", text] + args, user=user, cwd="/", stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.started = time.monotonic()
        self.progress = "nothing yet"
        self.trouble = ""
        self._buffer = b""

    def _line(self, timeout: float) -> str | None:
        """The next line within timeout; None when none came, "" at the end of the output."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                rest, self._buffer = self._buffer, b""
                return rest.decode(errors="replace").strip()
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode(errors="replace").strip() or self._line(max(0.0, deadline - time.monotonic()))

    def wait_ready(self, stall: float = STALL) -> float:
        """Waits for "ready" as long as progress lines keep coming; the seconds it took. Fails
        naming the flood, its last progress and the time without any when it stalls or ends."""
        last = time.monotonic()
        longest_step = 0.0
        while True:
            allowed = max(stall, STEP_FACTOR * longest_step)
            line = self._line(max(0.0, last + allowed - time.monotonic()))
            now = time.monotonic()
            if line == "ready":
                return now - self.started
            if line is None or line == "":
                ended = "" if line is None else f"; it ended (status {self.proc.poll()})"
                raise AssertionError(
                    f"{self.what} did not get going: {self.progress} after {now - self.started:.0f} s, "
                    f"nothing new for {now - last:.0f} s (allowed {allowed:.0f} s){ended}")
            if line.startswith("progress "):
                self.progress = line[len("progress "):]
                longest_step = max(longest_step, now - last)
                last = now

    def finish(self, timeout: float = 120.0) -> dict:
        """Ends the flood; its figures, or {} with the reason in trouble (never raises, so that a
        failure of the test body stays the failure shown)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        figures: dict = {}
        while not figures:
            line = self._line(max(0.0, deadline - time.monotonic()))
            if line is None or line == "":
                self.trouble = (f"{self.what} gave no figures "
                                f"{'within %.0f s of its stop' % timeout if line is None else 'before it ended'}")
                break
            if line.startswith("{"):
                try:
                    figures = json.loads(line)
                except ValueError:
                    self.trouble = f"{self.what} gave figures that are not JSON: {line[:200]}"
                    break
        try:
            self.proc.wait(timeout=max(1.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            self.trouble = self.trouble or f"{self.what} did not end within {timeout:.0f} s of its stop"
        self.proc.stdout.close()
        return figures


def wait_while_progress(count, target: int, what: str, stall: float = STALL) -> float:
    """Waits until count() reaches target as long as it keeps growing; the seconds it took. Fails
    naming what, how far it got and how long it stood still when it stalls."""
    started = last = time.monotonic()
    seen = count()
    longest_step = 0.0
    while seen < target:
        now = time.monotonic()
        allowed = max(stall, STEP_FACTOR * longest_step)
        if now - last > allowed:
            raise AssertionError(f"{what}: {seen} of {target} after {now - started:.0f} s, none more for "
                                 f"{now - last:.0f} s (allowed {allowed:.0f} s)")
        time.sleep(0.05)
        value = count()
        if value > seen:
            longest_step = max(longest_step, time.monotonic() - last)
            seen, last = value, time.monotonic()
    return time.monotonic() - started
