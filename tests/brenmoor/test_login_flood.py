"""Wrong-password floods on the client port, through the real program and database: they keep no
one else out, and they do not grow the event table without bound."""

import pathlib
import socket
import sys
import threading
import time
import xml.etree.ElementTree as ET

from conftest import ADMIN_PASSWORD, PYTHON, SOURCE_DIR, Client, NulReader
from flood_process import FloodProcess, wait_while_progress

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from machine_pace import slowdown, work_seconds  # noqa: E402

LOOPS = (pathlib.Path(__file__).resolve().parent / "wrong_password_loops.py").read_text()
NOBODY = 65534

COMMAND = '<admin:Command xmlns:admin="urn:admin"><GetGenres/></admin:Command>'


def client_from(port: int, source: str, timeout: float = 30) -> Client:
    c = Client.__new__(Client)
    c.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    c.reader = NulReader(c.sock)
    return c


class LongNameLoops:
    """One thread per address: log in with a new name each time (longer than any account's, so
    that no password check slows the flood), read the answer, again."""

    def __init__(self, port: int, addresses: list[str]):
        self.port = port
        self.stop = threading.Event()
        self.answers = [0] * len(addresses)
        self.threads = [threading.Thread(target=self._run, args=(i, a), daemon=True)
                        for i, a in enumerate(addresses)]
        for t in self.threads:
            t.start()

    def _run(self, i, address):
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                c = client_from(self.port, address)
                answer = c.login(f"{i:03d}{n:018d}x", "wrong-password")
                if answer is not None and answer.get("result") == "error":
                    self.answers[i] += 1
                c.close()
            except (OSError, TimeoutError, ET.ParseError):
                time.sleep(0.05)

    def attempts(self) -> int:
        return sum(self.answers)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=40)


def admin_login_and_command(port: int, connects: list | None = None) -> tuple[bool, float]:
    """A correct admin login from 127.0.0.1 and one command through the relay: whether it worked, and
    how long it took (connects, when given, gets how long the connect alone took)."""
    started = time.monotonic()
    try:
        c = client_from(port, "127.0.0.1", timeout=10)
    except (OSError, TimeoutError):
        return False, time.monotonic() - started
    if connects is not None:
        connects.append(time.monotonic() - started)
    try:
        answer = c.login("admin", ADMIN_PASSWORD)
        if answer is None or answer.get("result") != "ok":
            return False, time.monotonic() - started
        c.send(COMMAND)
        response = c.receive(timeout=10)
        ok = response is not None and response.tag.endswith("CommandResponse")
        return ok, time.monotonic() - started
    except (OSError, TimeoutError, ET.ParseError):
        return False, time.monotonic() - started
    finally:
        c.close()


def test_wrong_password_loops_keep_no_one_out(station):
    s = station
    s.db.add_data_service("Other", "other1", "pass-other")

    def twenty(paces: list):
        results = []
        for _ in range(20):
            results.append(admin_login_and_command(s.bn.port))
            paces.append(work_seconds())
            time.sleep(0.1)
        return results

    quiet_paces: list = []
    quiet = twenty(quiet_paces)
    # Loops as another local user from the client's own address against other accounts, and from
    # 125 other addresses.
    pairs = [("127.0.0.1", name) for name in ("feeder1", "feeder2", "other1", "ecmg", "nobody", "admin2")]
    pairs += [(f"127.0.0.{i}", ("feeder1", "ecmg", "nobody")[i % 3]) for i in range(2, 127)]
    loops = FloodProcess(PYTHON, LOOPS, [str(s.bn.port)] + [f"{a}:{n}" for a, n in pairs], NOBODY,
                         f"{len(pairs)} wrong-password loops")
    try:
        # Every loop has been refused at least once: all of them are at work. Each first refusal
        # waits for a password check, so a loaded machine takes longer: waited for while they come.
        going = loops.wait_ready()
        busy_paces: list = []
        busy = twenty(busy_paces)
    finally:
        stats = loops.finish()
    assert stats, loops.trouble
    quiet_ok = sum(1 for ok, took in quiet if ok and took < 1.0)
    busy_ok = sum(1 for ok, took in busy if ok and took < 1.0)
    # Under the sanitizers the flood's connections (a thread each) still cost the listener time that
    # a login waits through: 2 s, not 1 s, is the allowance there, times how much slower the machine
    # ran with the loops than before them (the loops and whatever runs beside the test load it).
    slower = slowdown(quiet_paces, busy_paces)
    busy_allowed = sum(1 for ok, took in busy if ok and took < 2.0 * slower)
    figures = (f"correct login with a command within 1 s: {quiet_ok}/20 without the loops "
               f"(slowest {max(t for _, t in quiet):.3f} s), {busy_ok}/20 with {len(pairs)} wrong-password loops "
               f"from 126 addresses (slowest {max(t for _, t in busy):.3f} s); {stats.get('answers')} wrong "
               f"logins answered, longest answer wait {stats.get('longest_wait', 0):.1f} s; the machine "
               f"{slower:.2f} times slower with the loops, which took {going:.0f} s to be refused once each")
    print(figures)
    (s.bn.folder / "login-figures.txt").write_text(figures + "\n")
    assert quiet_ok == 20, quiet
    assert busy_allowed == 20, (figures, busy)
    # The loops were really held back: answers of repeated failures waited.
    assert stats["longest_wait"] >= 0.9, figures


def test_login_flood_adds_a_bounded_number_of_event_rows(station):
    s = station
    before = len(s.db.events())
    addresses = [f"127.0.3.{i}" for i in range(1, 61)]
    started = time.monotonic()
    loops = LongNameLoops(s.bn.port, addresses)
    try:
        # One source (the user the tests run as): after its first failures its answers wait, so
        # the flood comes at the pace of those waits.
        wait_while_progress(loops.attempts, 300, "wrong logins from 60 addresses")
    finally:
        loops.finish()
    attempts = loops.attempts()
    seconds = time.monotonic() - started
    # Rows are written by the summary's own clock: the last one within a period after the flood.
    time.sleep(1.5)
    events = s.db.events()[before:]
    texts = [t for _, t in events]
    # Unsummarised each attempt would add two rows. Summarised: a few of each kind in full a second,
    # then per kind one row a second at most.
    bound = 2 * len(addresses) + 2 * (int(seconds) + 3)
    assert len(events) <= bound, (len(events), bound, attempts, seconds)
    assert any(t.startswith("Failed login: ") and " from 127.0.3." in t for t in texts), texts[:5]
    summaries = [t for t in texts if " more in " in t]
    assert summaries, texts[-10:]
    # What the summaries count and the rows written in full add up to every event of the flood.
    counted = sum(int(t.split(" ", 1)[0]) for t in summaries)
    full = len(events) - len(summaries)
    assert counted + full >= 2 * attempts, (counted, full, attempts)
    print(f"{attempts} wrong logins from {len(addresses)} addresses in {seconds:.1f} s: {len(events)} event rows "
          f"({len(summaries)} summaries counting {counted})")
