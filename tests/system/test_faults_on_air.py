"""What a client is told went on air is what the unit took, through faults: Corvane stopped (a
stall) while a program is fed; a fed data service's stream size changed in the active
configuration and back; Corvane or Brenmoor stopped while data is fed. The unit here gives up on a
request it has waited on for two seconds (the run command's unit after five), so the stalls are
short: three seconds leaves part of the requests in them given up, eight all of a program's."""

from __future__ import annotations

import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_audio import AUDIO_FEED, EXAMPLES, FEED, SERVICE_PASSWORD, put_on_air, stop_with_feeds  # noqa: E402
from test_system import (PYTHON, System, assert_ended_cleanly, command, create_provider, create_service,  # noqa: E402
                         wait_until)

import live_report  # noqa: E402

COUNT = re.compile(r"confirmed on air: (\d+) PDUs, (\d+) whole frames")
GIVE_UP_S = 2.0
PROGRAM_STALLS = (3.0, 8.0)
# At three times real time: a data feed lasts long enough for each fault to strike in its midst.
DATA_SPEED = 3.0


def program_state(system: System) -> dict:
    return dict(system.sim.pace.programs.get(1) or {"pdus": 0, "late": 0})


def stalled(system: System, name: str, seconds: float):
    proc = next(p for n, p, _ in system.procs if n == name)
    os.kill(proc.pid, signal.SIGSTOP)
    try:
        time.sleep(seconds)
    finally:
        os.kill(proc.pid, signal.SIGCONT)


def test_a_stalled_corvane_says_on_air_only_what_the_unit_took(tmp_path):
    """Twelve seconds of a program fed, Corvane stopped while the unit takes it: the client's
    count is the unit's, and no PDU goes in an answer the unit had given up on."""
    system = System(tmp_path)
    feeds = []
    try:
        put_on_air(system, EXAMPLES / "audio-service.xml")
        system.sim.response_timeout = GIVE_UP_S
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        failures = []
        for stall in PROGRAM_STALLS:
            before = program_state(system)
            log = tmp_path / f"feed-{stall}.log"
            feed = subprocess.Popen([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", "radio",
                                     "--password-file", str(password), "--loop", "4", str(EXAMPLES / "music.wav")],
                                    stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
            feeds.append(feed)
            assert wait_until(lambda: program_state(system)["pdus"] > before["pdus"] or feed.poll() is not None,
                              240, 0.1), f"{log.read_text()}\n{system.log.text()[-20000:]}"
            stalled(system, "corvane", stall)
            code = feed.wait(180)
            assert system.sim.wait_settled(60)
            said = log.read_text()
            after = program_state(system)
            took = after["pdus"] - before["pdus"]
            late = after.get("late", 0) - before.get("late", 0)
            counts = COUNT.findall(said)
            claimed = int(counts[-1][0]) if counts else 0
            print(f"stall {stall} s: client exit {code}, claimed {claimed} PDUs; the unit took {took}, "
                  f"{late} more came after it had given up; client: {said.splitlines()[-1]}")
            # What the client was told is what the unit took, and the program is not cut short by
            # answers the unit would not take.
            if claimed != took or late != 0 or code != 0 or "all audio on air" not in said:
                failures.append(f"stall {stall} s: client exit {code} claiming {claimed} PDUs, the unit took {took} "
                                f"and {late} more too late: {said.strip().splitlines()[-1]}")
        assert not failures, f"{failures}\n{system.log.text()[-20000:]}"
    finally:
        codes = stop_with_feeds(system, feeds)
    assert_ended_cleanly(system, codes)


class Unit:
    """The unit's data per service as it arrives, whatever layout a configuration gives P3."""

    def __init__(self, system: System):
        self.monitor = live_report.LiveMonitor({}, keep_content=True)
        self.system = system
        system.sim._on_response = self.monitor.take

    def content(self) -> bytes:
        with self.monitor._lock:
            return bytes(self.monitor.content.get((2, 5001), b""))

    def stream_size(self) -> int | None:
        with self.monitor._lock:
            channel = self.monitor.channels.get(2)
            return channel.layout[1] if channel is not None and channel.layout else None

    def errors(self) -> int:
        with self.monitor._lock:
            return sum(c.errors for c in self.monitor.channels.values())


def update_stream_size(system: System, config: str, service: str, size: int):
    session = system.admin()
    try:
        update = command(session, f'<UpdateConfiguration><Config combinedID="{config}"><Service id="{service}" '
                         f'type="data"><Stream id="0" size="{size}" channel="3" qosName="Standard-Stream" '
                         'rlsPort="5001"/></Service></Config></UpdateConfiguration>', "Update")
        assert update.text == "ok", ET.tostring(update)
    finally:
        session.close()


def strike(system: System, unit: Unit, fault: str, config: str, service: str):
    if fault.startswith("stream size"):
        update_stream_size(system, config, service, 600)
        # The unit takes the new layout from Corvane's frames, and a while later the old one again.
        assert wait_until(lambda: unit.stream_size() == 600, 60, 0.1), (unit.stream_size(), system.log.text())
        time.sleep(1.0)
        update_stream_size(system, config, service, 1200)
        assert wait_until(lambda: unit.stream_size() == 1200, 60, 0.1), (unit.stream_size(), system.log.text())
    else:
        name, _, seconds = fault.split()[:3]
        stalled(system, name, float(seconds))


FAULTS = ["stream size 1200 to 600 and back", "corvane stopped 3 s", "brenmoor stopped 3 s"]


def test_every_byte_a_data_client_was_told_was_delivered_reaches_the_unit(tmp_path):
    """A data client feeds 200,030 bytes while each fault strikes: what it says it delivered is
    what the unit took, byte for byte."""
    system = System(tmp_path)
    feeds = []
    try:
        session = system.admin()
        try:
            provider = create_provider(session, "Traffic House")
            service = create_service(session, provider, "Traffic", "data", "traffic", SERVICE_PASSWORD,
                                     login="traffic")
            config = command(
                session,
                '<CreateConfiguration><Config name="Day" baseConfigID="2">'
                f'<Service id="{service}" type="data"><Stream id="0" size="1200" channel="3" '
                'qosName="Standard-Stream" rlsPort="5001"/></Service></Config></CreateConfiguration>',
                "Configuration").get("id")
            assert command(session, f'<SelectConfiguration id="{config}" dynamic="no"/>', "Selected").text == "yes"
            assert command(session, "<Synchronize/>", "Sync").text == "yes"
        finally:
            session.close()
        system.sim.speed = DATA_SPEED
        system.sim.response_timeout = GIVE_UP_S
        unit = Unit(system)
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        expected = b""
        failures = []
        for number, fault in enumerate(FAULTS):
            errors = unit.errors()
            content = random.Random(number).randbytes(200030)
            source = tmp_path / f"feed-{number}.bin"
            source.write_bytes(content)
            log = tmp_path / f"feed-{number}.log"
            feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(system.bn_port), "--login", "traffic",
                                     "--password-file", str(password), "--timeout", "60", str(source)],
                                    stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
            feeds.append(feed)
            assert wait_until(lambda: len(unit.content()) >= len(expected) + 12000 or feed.poll() is not None,
                              240, 0.1), f"{log.read_text()}\n{system.log.text()[-20000:]}"
            assert feed.poll() is None, log.read_text()
            strike(system, unit, fault, config, service)
            code = feed.wait(240)
            said = log.read_text()
            expected += content
            wait_until(lambda: unit.content() == expected, 60, 0.2)
            got = unit.content()
            took = len(got) - (len(expected) - len(content))
            print(f"{fault}: client exit {code}: {said.strip().splitlines()[-1]}; the unit took {took} of "
                  f"{len(content)} bytes, {unit.errors() - errors} decode errors")
            if code != 0 or got != expected:
                failures.append(f"{fault}: client exit {code} ({said.strip().splitlines()[-1]}), the unit took "
                                f"{took} of {len(content)} bytes")
                expected = got  # the next fault is judged on its own
        assert not failures, f"{failures}\n{system.log.text()[-30000:]}"
        assert unit.errors() == 0
    finally:
        codes = stop_with_feeds(system, feeds)
    assert_ended_cleanly(system, codes)
