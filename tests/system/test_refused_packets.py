"""Packets that cannot go on air are refused to the client that sent them: a packet service fed
packets larger than its size, and packets that fitted until a synchronisation shrank the size. The
feed client's exit status and counts are held against what the simulated unit took."""

from __future__ import annotations

import pathlib
import random
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_faults_on_air import Unit  # noqa: E402
from test_system import (FEED, PYTHON, SERVICE_PASSWORD, System, assert_ended_cleanly, command,  # noqa: E402
                         create_provider, create_service, wait_until)

ACCEPTED = re.compile(r"accepted: (\d+) bytes in (\d+) packets")
REFUSED = re.compile(r"refused: (\d+) bytes in (\d+) packets")
NAMED = re.compile(r"packet (\d+) \(([^)]*)\) of \d+ bytes refused")


def packet_stream(size: int) -> str:
    return f'<Stream id="0" size="{size}" channel="3" qosName="Standard-Packet" rlsPort="5001"/>'


def packet_service(system: System, size: int) -> tuple[str, str]:
    """A packet service "Ticker" (login ticker) of the size on P3's RLS port 5001, active and
    synchronised; its configuration and service ids."""
    session = system.admin()
    try:
        provider = create_provider(session, "Ticker House")
        service = create_service(session, provider, "Ticker", "data", "traffic", SERVICE_PASSWORD, login="ticker")
        config = command(session, '<CreateConfiguration><Config name="Day" baseConfigID="2">'
                         f'<Service id="{service}" type="data">{packet_stream(size)}</Service></Config>'
                         "</CreateConfiguration>", "Configuration").get("id")
        assert command(session, f'<SelectConfiguration id="{config}" dynamic="no"/>', "Selected").text == "yes"
        assert command(session, "<Synchronize/>", "Sync").text == "yes"
    finally:
        session.close()
    return config, service


def resize(system: System, config: str, service: str, size: int):
    """The active configuration's packet size changed, and a synchronisation: the broker opens its
    sessions' pipes again with the new size."""
    session = system.admin()
    try:
        update = command(session, f'<UpdateConfiguration><Config combinedID="{config}"><Service id="{service}" '
                         f'type="data">{packet_stream(size)}</Service></Config></UpdateConfiguration>', "Update")
        assert update.text == "ok", ET.tostring(update)
        assert command(session, "<Synchronize/>", "Sync").text == "yes"
    finally:
        session.close()


def start_feed(system: System, folder: pathlib.Path, packets: list[bytes], name: str):
    sources = []
    for i, p in enumerate(packets):
        path = folder / f"{name}-{i:03d}.bin"
        path.write_bytes(p)
        sources.append(str(path))
    password = folder / "pw"
    password.write_text(SERVICE_PASSWORD + "\n")
    log = folder / f"{name}.log"
    feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(system.bn_port), "--login", "ticker",
                             "--password-file", str(password), "--timeout", "60", "--packets", *sources],
                            stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
    return feed, log


def counts(said: str) -> tuple[int, int, int, int]:
    """(bytes, packets) accepted and refused as the client's closing lines give them."""
    accepted = ACCEPTED.findall(said)
    refused = REFUSED.findall(said)
    a = tuple(int(v) for v in accepted[-1]) if accepted else (-1, -1)
    r = tuple(int(v) for v in refused[-1]) if refused else (0, 0)
    return (*a, *r)


def test_packets_that_cannot_go_on_air_are_refused_to_the_client(tmp_path):
    system = System(tmp_path)
    feeds = []
    try:
        config, service = packet_service(system, 700)
        system.sim.speed = 3.0
        unit = Unit(system)
        failures = []

        # Larger than the service's size: none can go, each is refused with the sizes.
        feed, log = start_feed(system, tmp_path, [random.Random(i).randbytes(1100) for i in range(20)], "large")
        feeds.append(feed)
        code = feed.wait(180)
        said = log.read_text()
        took = len(unit.content())
        a_bytes, a_packets, r_bytes, r_packets = counts(said)
        print(f"1100 into 700: exit {code}; accepted {a_bytes} in {a_packets}, refused {r_bytes} in {r_packets}; "
              f"the unit took {took}")
        if (code, a_bytes, a_packets, r_bytes, r_packets, took) != (1, 0, 0, 22000, 20, 0):
            failures.append(f"1100 into 700: exit {code}, the unit took {took}: {said}")
        if "\nall input delivered" in said or "Packet size(1100 bytes) exceeds bandwidth size(700 bytes)" not in said:
            failures.append(f"1100 into 700 said: {said}")

        # 900 bytes fit until the size shrinks to 700 with packets queued and on their way. At the
        # unit's own pace the feed lasts long enough for the synchronisation to strike in its midst.
        resize(system, config, service, 900)
        system.sim.speed = 1.0
        packets = [random.Random(100 + i).randbytes(900) for i in range(150)]
        before = len(unit.content())
        feed, log = start_feed(system, tmp_path, packets, "shrunk")
        feeds.append(feed)
        assert wait_until(lambda: len(unit.content()) >= before + 10 * 900 or feed.poll() is not None, 240, 0.05), (
            log.read_text())
        resize(system, config, service, 700)
        code = feed.wait(240)
        said = log.read_text()
        a_bytes, a_packets, r_bytes, r_packets = counts(said)
        wait_until(lambda: len(unit.content()) - before >= a_bytes, 60, 0.2)
        time.sleep(1.0)  # nothing more comes
        took = len(unit.content()) - before
        moved = re.findall(r"(\d+) queued packet\(s\) larger than the new bandwidth", system.log.text())
        print(f"900 across 900 -> 700: exit {code}; accepted {a_bytes} in {a_packets}, refused {r_bytes} in "
              f"{r_packets}; the unit took {took}; refused when they moved: {moved}")
        on_air = unit.content()[before:]
        if (code != 1 or a_bytes != took or a_packets + r_packets != len(packets) or r_packets == 0 or
                a_bytes + r_bytes != 900 * len(packets)):
            failures.append(f"900 across 900 -> 700: exit {code}, the unit took {took}: {said}")
        # What went on air is the packets accepted, whole and in order, and the refusals name the others.
        accepted = [p for p in packets if p in on_air]
        if b"".join(accepted) != on_air:
            failures.append(f"900 across 900 -> 700: on air is not the accepted packets in order ({len(accepted)})")
        # Named as the operator counts them, from 1, with the file each came from.
        named = sorted((int(n), pathlib.Path(f).name) for n, f in NAMED.findall(said))
        missing = [(i + 1, f"shrunk-{i:03d}.bin") for i, p in enumerate(packets) if p not in on_air]
        if named != missing:
            failures.append(f"900 across 900 -> 700: refusals named {named}, not on air {missing}")
        assert not failures, f"{failures}\n{system.log.text()[-30000:]}"
    finally:
        for feed in feeds:
            if feed.poll() is None:
                feed.kill()
                feed.wait(10)
        codes = system.stop()
    assert_ended_cleanly(system, codes)
