"""Whether a program holds its named lock, seen from a test."""

from __future__ import annotations

import fcntl
import pathlib


def held(path: pathlib.Path) -> bool:
    if not path.exists():
        return False
    # A shared lock, as every probe takes it: the programs take theirs exclusively, and a start
    # that meets only a probe waits for it instead of ending as a second instance.
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        return False
