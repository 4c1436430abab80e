"""A private X display for the window tests that run a program's window: Xvfb on the first free
display number (it tells which through -displayfd)."""

from __future__ import annotations

import os
import subprocess


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        assert number, "Xvfb did not start"
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def window_asan_options() -> str:
    """ASAN_OPTIONS for a program with a window on the display: the X keyboard library reads
    counted strings that strict_string_checks takes for unterminated ones, so that one check is off."""
    asan = ":".join(o for o in os.environ.get("ASAN_OPTIONS", "").split(":")
                    if o and not o.startswith("strict_string_checks"))
    return asan + ":strict_string_checks=0"
