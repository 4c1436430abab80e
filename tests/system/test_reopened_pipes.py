"""A pipe opened again under a running session: a data client whose answer is still owed when
Brenmoor reopens its pipe for a synchronisation loses nothing and raises no error."""

from __future__ import annotations

import copy
import itertools
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_audio import FEED, SERVICE_PASSWORD, put_program_and_traffic_on_air  # noqa: E402
from test_system import PYTHON, assert_ended_cleanly, System, command, tarvex_sim, wait_until  # noqa: E402


def data_on_air(system: System) -> bytes:
    snapshot = copy.copy(system.sim.report)
    snapshot.responses = list(system.sim.report.responses)
    decoded = tarvex_sim.decode(snapshot, system.specs)
    return b"".join(f.payload for ch, _, f in decoded.hdlc if ch == 2 and f.port == 5001)


def synchronise(system: System):
    session = system.admin()
    try:
        assert command(session, "<Synchronize/>", "Sync").text == "yes"
    finally:
        session.close()


def test_an_answer_owed_across_a_reopened_pipe_goes_to_the_new_pipe(tmp_path):
    """The client fed from standard input holds Corvane's request while its input is empty; a
    synchronisation reopens the pipe; its answer then serves the new pipe's first request. Every
    byte reaches the unit once, in order, and Corvane never sees an answer it did not ask for."""
    system = System(tmp_path)
    feed = None
    try:
        put_program_and_traffic_on_air(system, "Reopen")
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        log = tmp_path / "feed.log"
        feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(system.bn_port), "--login", "traffic",
                                 "--password-file", str(password), "--timeout", "120", "-"],
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
        lines = (f"traffic line {n:06d}\n".encode() for n in itertools.count())
        sent = bytearray()

        def write(count: int):
            chunk = b"".join(itertools.islice(lines, count))
            sent.extend(chunk)
            feed.stdin.write(chunk)
            feed.stdin.flush()

        write(100)
        # All of it on air: Corvane's queue is empty and its next request waits at the client,
        # which waits for its input.
        assert wait_until(lambda: data_on_air(system) == sent or feed.poll() is not None, 120, 0.5), (
            log.read_text(), len(data_on_air(system)), len(sent))
        assert feed.poll() is None, log.read_text()
        mark = len(system.log.text())
        synchronise(system)
        assert wait_until(lambda: "Finished reconfiguring data pipe" in system.log.text()[mark:], 60, 0.2), (
            system.log.text()[mark:])
        # The owed answer and several more, each as large as a request lets it be.
        write(600)
        feed.stdin.close()
        assert feed.wait(120) == 0, log.read_text()
        assert wait_until(lambda: data_on_air(system) == sent, 120, 0.5), (len(data_on_air(system)), len(sent))
        text = system.log.text()
        assert "without a GetData request" not in text, text[mark:]
    finally:
        if feed is not None and feed.poll() is None:
            feed.kill()
            feed.wait(10)
        codes = system.stop()
    assert_ended_cleanly(system, codes)
