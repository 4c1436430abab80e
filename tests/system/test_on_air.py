"""A program is on air only when Corvane says the unit took its last PDU: a client waiting for
that word when Corvane is killed, when Brenmoor is killed, or when the system is stopped ends
with a failure and the count the unit itself took; the unit reports a program cut short; and
each refusal of a program or a service names its cause."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_audio import (ADMIN, AUDIO_FEED, EXAMPLES, FEED, PDU_SIZE, SERVICE_PASSWORD,  # noqa: E402
                        program_frames, put_on_air)
from test_audio_programs import music_pcm  # noqa: E402
from test_system import (PYTHON, assert_ended_cleanly, System, command, create_provider, create_service, tarvex_sim,  # noqa: E402
                         wait_until)

COUNT = re.compile(r"confirmed on air: (\d+) PDUs, (\d+) whole frames")


def unit_pdus(system: System) -> int:
    state = system.sim.pace.programs.get(1)
    return state["pdus"] if state else 0


def last_count(text: str) -> tuple[int, int] | None:
    found = COUNT.findall(text)
    return (int(found[-1][0]), int(found[-1][1])) if found else None


ENDINGS = ["corvane killed", "brenmoor killed", "system stopped", "corvane killed while it feeds"]


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_client_waiting_for_its_program_hears_the_units_count_when_the_system_goes(tmp_path, ending):
    system = System(tmp_path)
    killed = {}
    try:
        put_on_air(system, EXAMPLES / "audio-service.xml")
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        log = tmp_path / "feed.log"
        # Twelve seconds of audio: Corvane holds about ten ahead of the unit, so the client has
        # delivered it all and waits while the unit still takes the program's PDUs. Or without end,
        # so that the client still feeds.
        feeding = ending.endswith("while it feeds")
        feed = subprocess.Popen([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", "radio",
                                 "--password-file", str(password), "--loop", "0" if feeding else "4",
                                 str(EXAMPLES / "music.wav")], stdout=subprocess.DEVNULL, stderr=open(log, "wb"))
        assert wait_until(lambda: (feeding or "waiting until it is on air" in log.read_text()) and
                          unit_pdus(system) >= 1 or feed.poll() is not None, 240, 0.2), (
            f"{log.read_text()}\n{system.log.text()[-20000:]}")
        assert feed.poll() is None, log.read_text()
        # The unit stops asking at its next frame number, so that its count stands still while the
        # system goes; the client has heard that count once Corvane's word came through.
        system.sim.hold_after = system.sim.alfn
        assert wait_until(lambda: system.sim._hold_logged, 60, 0.1)
        # The responses to what it asked before the hold may still be on their way to it.
        assert system.sim.wait_settled(60)
        pdus = unit_pdus(system)
        assert wait_until(lambda: last_count(log.read_text()) is not None and
                          last_count(log.read_text())[0] == pdus, 60, 0.1), (pdus, log.read_text())
        assert "program on air to its end" not in system.log.text()
        if ending == "system stopped":
            killed = system.stop(keep_log=True)
        else:
            name = ending.split()[0]
            proc = next(p for n, p, _ in system.procs if n == name)
            proc.send_signal(signal.SIGKILL)
            proc.wait(30)
        assert feed.wait(60) == 1, log.read_text()
        said = log.read_text()
        assert "all audio on air" not in said, said
        frames = len(program_frames(system, raw=True)[0])
        # What the client says went on air is what the unit took: PDUs, and the whole frames in them.
        assert last_count(said.splitlines()[-1]) == (pdus, frames), said
        if feeding:
            assert "waiting until it is on air" not in said
            assert "Connection to CV lost" in said, said
        elif ending == "corvane killed":
            assert "Connection to CV ended before it confirmed the program on air" in said, said
            # The unit says so too: the program stopped without its final, short PDU.
            assert wait_until(lambda: system.sim.report.cut_short, 30, 0.1)
            assert "error: program 1 on P2 cut short: the link to Corvane ended" in system.sim.report.cut_short[0]
        elif ending == "brenmoor killed":
            assert "before the program was confirmed on air" in said, said
        else:
            assert "Session ended: Brenmoor is stopping" in said, said
    finally:
        codes = system.stop()
    codes.update(killed)
    expected = {"brenmoor": 0, "corvane": 0, "administrator": 0}
    if ending != "system stopped":
        expected[ending.split()[0]] = -signal.SIGKILL
    assert_ended_cleanly(system, codes, expected)


def test_refusals_name_their_cause(tmp_path):
    """A data service that the active configuration does not carry, a program whose configuration
    was selected but never synchronised with the unit, and a program taken off air by selecting
    a configuration without it: each client is told why in those words."""
    system = System(tmp_path)
    try:
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        env = dict(os.environ, KESTROM_PASSWORD="Sys-Admin-1", KESTROM_SERVICE_PASSWORD=SERVICE_PASSWORD)
        # The program's configuration is selected; the unit is not synchronised with it.
        setup = subprocess.run([PYTHON, str(ADMIN), "--port", str(system.bn_port), "-f", str(EXAMPLES / "provider.xml"),
                                "-f", str(EXAMPLES / "data-service.xml"), "-f", str(EXAMPLES / "audio-service.xml"),
                                "-f", str(EXAMPLES / "configuration-audio-mp5.xml"), "-f", str(EXAMPLES / "select.xml")],
                               env=env, capture_output=True, text=True, timeout=300)
        assert setup.returncode == 0, setup.stdout + setup.stderr
        one = music_pcm(1.0, name="one.wav", folder=tmp_path)

        def client(tool: pathlib.Path, login: str, *more: str) -> list:
            return [PYTHON, str(tool), "--port", str(system.bn_port), "--login", login, "--password-file",
                    str(password), *more, str(one)]

        data = subprocess.run(client(FEED, "traffic"), capture_output=True, text=True, timeout=300)
        assert data.returncode == 3, data.stderr
        assert "Service Traffic is not in the active configuration" in data.stderr, data.stderr
        assert "not a number from 1 to 9" not in data.stderr
        audio = subprocess.run(client(AUDIO_FEED, "radio"), capture_output=True, text=True, timeout=300)
        assert audio.returncode == 3, audio.stderr
        assert "synchronise first" in audio.stderr, audio.stderr
        assert "does not fit" not in audio.stderr and "invalid mode id" not in audio.stderr

        # Synchronised, the program goes on air; then a configuration without it is selected and
        # synchronised while it plays.
        synced = subprocess.run([PYTHON, str(ADMIN), "--port", str(system.bn_port), "-c", "<Synchronize/>"],
                                env=env, capture_output=True, text=True, timeout=300)
        assert "<Sync>yes</Sync>" in synced.stdout, synced.stdout + synced.stderr
        system.sim.speed = 2.0
        system.specs[1] = system.sim.channels[1] = tarvex_sim.ChannelSpec(1, PDU_SIZE)
        log = tmp_path / "feed.log"
        feed = subprocess.Popen(client(AUDIO_FEED, "radio", "--loop", "0"), stdout=subprocess.DEVNULL,
                                stderr=open(log, "wb"))
        assert wait_until(lambda: unit_pdus(system) >= 1 or feed.poll() is not None, 240, 0.2), log.read_text()
        # Once Corvane is ready for the synchronisation, the unit takes the new layout at the next
        # word of the control link (P2 no longer the program's: it asks the 4000 bytes its state
        # leaves) and answers only after it asked for P2 in that layout (at most 1.5 s later), as a
        # unit that reconfigures does; Corvane's configuration comes after that. The program is
        # gone for that reason, not for a unit out of step.
        switched = []
        ready_before = system.log.text().count("Ready To Reconfig")
        serve = system.unit.serve_datagram

        def unit_switches(*datagram):
            if not switched and system.log.text().count("Ready To Reconfig") > ready_before:
                system.specs[1] = system.sim.channels[1] = tarvex_sim.ChannelSpec(1, 4000)
                switched.append(True)
                wait_until(lambda: "name:SPS-1" in system.log.text().split("Ready To Reconfig")[-1], 1.5, 0.05)
            return serve(*datagram)

        system.unit.serve_datagram = unit_switches
        session = system.admin()
        try:
            other = command(session, '<CreateConfiguration><Config name="Without" baseConfigID="5"/>'
                            '</CreateConfiguration>', "Configuration").get("id")
            assert command(session, f'<SelectConfiguration id="{other}" dynamic="no"/>', "Selected").text == "yes"
            assert command(session, "<Synchronize/>", "Sync").text == "yes"
        finally:
            session.close()
        assert feed.wait(120) == 1, log.read_text()
        said = log.read_text()
        assert switched
        # The unit asked for P2 in that second: the program waited for the configuration.
        assert "waits for the configuration of the synchronisation under way" in system.log.text()
        assert "the configuration changed while on air: program 1 is not in the active configuration" in said, said
        assert "does not fit" not in said and "all audio on air" not in said, said
        assert "synchronise first" not in said, said
        assert COUNT.search(said), said
    finally:
        codes = system.stop()
    assert_ended_cleanly(system, codes)


def test_the_units_report_takes_the_layout_afresh_after_a_synchronisation(tmp_path):
    """A data service on P3 whose stream shrinks from 1200 to 1000 bytes with the next
    configuration: the channel's RLS block keeps its size, its streams do not. The unit's report
    decodes both configurations' blocks without an error, with the layout each one gives."""
    import live_report  # noqa: PLC0415 (beside the simulator, on its path)

    system = System(tmp_path)
    feed = None
    try:
        monitor = live_report.LiveMonitor({}, pace=system.sim.pace)
        system.sim._on_response = monitor.take
        session = system.admin()

        def select(name: str, size: int) -> dict:
            config = command(
                session,
                f'<CreateConfiguration><Config name="{name}" baseConfigID="5"><Service id="{service}" type="data">'
                f'<Stream id="0" size="{size}" channel="3" qosName="Standard-Stream" rlsPort="5001"/></Service>'
                '</Config></CreateConfiguration>', "Configuration").get("id")
            assert command(session, f'<SelectConfiguration id="{config}" dynamic="no"/>', "Selected").text == "yes"
            assert command(session, "<Synchronize/>", "Sync").text == "yes"
            p3 = command(session, '<GetConfiguration id="0"/>', "Configuration").find("Channels/Channel[@id='3']")
            return {"packet": int(p3.findtext("DataSize/PacketSize")), "stream": int(p3.findtext("DataSize/StreamSize")),
                    "total": int(p3.findtext("DataSize/TotalSize"))}

        try:
            provider = create_provider(session, "Layout House")
            service = create_service(session, provider, "traffic", "data", "traffic", SERVICE_PASSWORD)
            first = select("Wide", 1200)
            password = tmp_path / "pw"
            password.write_text(SERVICE_PASSWORD + "\n")
            log = tmp_path / "feed.log"

            def start_feed() -> subprocess.Popen:
                return subprocess.Popen([PYTHON, str(FEED), "--port", str(system.bn_port), "--login", "traffic",
                                         "--password-file", str(password), "--timeout", "120", "-"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=open(log, "ab"))

            feed = start_feed()

            def carried(least: int) -> bool:
                assert feed.poll() is None, log.read_text()
                feed.stdin.write(b"traffic report " * 40 + b"\n")
                feed.stdin.flush()
                snap = monitor.snapshot()
                return sum(s["bytes"] for s in snap["services"] if s["port"] == 5001) >= least

            assert wait_until(lambda: carried(2000), 120, 0.2), monitor.snapshot()
            assert monitor.snapshot()["channels"]["P3"]["layout"] == first
            # The client comes back for the new configuration (an answer in flight across the
            # broker's reopening of the pipe is another matter).
            feed.kill()
            feed.wait(10)
            second = select("Narrow", 1000)
            assert second["total"] == first["total"] and second["stream"] != first["stream"], (first, second)
            feed = start_feed()
            before = sum(s["bytes"] for s in monitor.snapshot()["services"] if s["port"] == 5001)
            assert wait_until(lambda: carried(before + 4000), 120, 0.2), monitor.snapshot()
            p3 = monitor.snapshot()["channels"]["P3"]
            assert p3["layout"] == second and p3["decode_errors"] == 0, p3
        finally:
            session.close()
    finally:
        if feed is not None and feed.poll() is None:
            feed.kill()
            feed.wait(10)
        codes = system.stop()
    assert_ended_cleanly(system, codes)
