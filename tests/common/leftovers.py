"""Processes a test started and left behind, found by a mark in their environment.

A mark put in the environment a test gives to what it starts is inherited by every descendant,
also by one that starts a session of its own or outlives its parent (a run command's programs,
a program's helpers), where a process group or the parent's list of children loses it."""

from __future__ import annotations

import os
import signal
import time
import uuid


def new_mark(name: str) -> str:
    return f"{name}={os.getpid()}-{uuid.uuid4().hex}"


def marked(mark: str) -> list[int]:
    """The processes (other than this one) whose environment holds mark ("NAME=VALUE"); a zombie
    has no environment left and is not among them."""
    wanted = mark.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def describe(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f"process {pid}: " + f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()[:200]
    except OSError:
        return f"process {pid}"


def kill_marked(mark: str, grace: float = 0.0) -> list[str]:
    """Waits up to grace seconds for the marked processes to end by themselves, then kills the
    rest; returns what was killed."""
    deadline = time.monotonic() + grace
    left = marked(mark)
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = marked(mark)
    named = [describe(pid) for pid in left]
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return named
