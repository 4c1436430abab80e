"""A dynamic synchronisation through the simulated unit with the real programs: the unit comes back
from its dynamic start configuration in the mode asked for, with that mode's channels, and a later
dynamic synchronisation while a program is on air rescales the program's channel while the
program goes on reaching the unit."""

from __future__ import annotations

import pathlib
import re
import signal
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_system import (PYTHON, SANITIZER_REPORT, SOURCE_DIR, System, command, control_link,  # noqa: E402
                         create_provider, create_service, tarvex_sim, wait_until)

AUDIO_FEED = SOURCE_DIR / "tools" / "brenmoor" / "audio_feed_client.py"
MUSIC = SOURCE_DIR / "examples" / "music.wav"
SERVICE_PASSWORD = "Radio-Pw-53"
PDU_SIZE = 9216
RESCALED = re.compile(r"Synchronize:: ReScale CV Channel (\d+),")


def synchronise(system: System, config: str):
    session = system.admin()
    try:
        assert command(session, f'<SelectConfiguration id="{config}" dynamic="yes"/>', "Selected").text == "yes"
        assert command(session, "<Synchronize/>", "Sync").text == "yes"
    finally:
        session.close()


def test_dynamic_synchronisation_keeps_the_unit_in_step_and_rescales_the_programs_channel(tmp_path):
    system = System(tmp_path)
    feed = None
    try:
        # Twice real time; P2, the primary channel of MP5, is asked once per frame number.
        system.sim.speed = 2.0
        session = system.admin()
        try:
            provider = create_provider(session, "Dyn House")
            service = create_service(session, provider, "radio", "audio", "audio/vqx", SERVICE_PASSWORD)
            configs = [command(
                session,
                f'<CreateConfiguration><Config name="{name}" baseConfigID="5">'
                f'<Service id="{service}" type="audio" progID="1"><Stream id="0" size="{PDU_SIZE}" channel="2"/>'
                '</Service></Config></CreateConfiguration>', "Configuration").get("id")
                for name in ("Morning", "Noon")]
        finally:
            session.close()

        # From the unit's fixed MP2 to a dynamic MP5: its dynamic start configuration and a restart.
        synchronise(system, configs[0])
        unit = system.unit.state
        assert (unit.current_mode, unit.dynamic) == (5, True)
        asked = [int.from_bytes(m.body[:4], "little") for m in system.unit.messages(control_link.CMTX, 1)]
        assert asked == [25]
        assert {c.channel_no: c.fixed_size for c in unit.channels}.get(2) == PDU_SIZE
        system.specs[1] = system.sim.channels[1] = tarvex_sim.ChannelSpec(1, PDU_SIZE)

        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        log = tmp_path / "feed.log"
        with open(log, "ab") as out:
            feed = subprocess.Popen([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", "radio",
                                     "--password-file", str(password), "--loop", "0", str(MUSIC)],
                                    stdout=out, stderr=subprocess.STDOUT)

        def on_air() -> int:
            """The program's PDUs as the unit counted them."""
            return system.sim.pace.programs.get(1, {}).get("pdus", 0)

        def failure(what: str) -> str:
            return f"{what}: {on_air()} PDUs\n{log.read_text()}\n{system.log.text()[-20000:]}"

        assert wait_until(lambda: on_air() >= 4, 240, 0.2), failure("the program did not reach the unit")

        # Another dynamic configuration while the program is on air: no restart, the channels rescaled.
        before = len(RESCALED.findall(system.log.text()))
        synchronise(system, configs[1])
        assert (unit.current_mode, unit.dynamic) == (5, True)
        assert [int.from_bytes(m.body[:4], "little") for m in system.unit.messages(control_link.CMTX, 1)] == [25]

        def rescaled() -> set[int]:
            return {int(n) for n in RESCALED.findall(system.log.text())[before:]}

        # The log records travel on their own: awaited, not taken for granted with the answer.
        assert wait_until(lambda: 2 in rescaled(), 60, 0.1), failure(f"rescaled {rescaled()}")
        assert rescaled() <= {c.channel_no for c in unit.channels}, failure(f"rescaled {rescaled()}")

        # The rescaled program's pipe is replaced once its queued PDUs went out (a few): PDUs well
        # beyond those come through the new pipe.
        after = on_air()
        assert wait_until(lambda: on_air() >= after + 8, 240, 0.2), failure(f"the program stopped at {after}")
        assert feed.poll() is None, failure("the feed client ended")
    finally:
        if feed is not None and feed.poll() is None:
            feed.send_signal(signal.SIGKILL)
            feed.wait(10)
        codes = system.stop()
    assert codes == {"brenmoor": 0, "corvane": 0, "administrator": 0}, {n: system.output(n) for n in codes}
    for name in codes:
        assert not SANITIZER_REPORT.search(system.output(name)), system.output(name)
