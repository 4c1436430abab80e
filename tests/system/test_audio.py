"""An audio service on air with the real programs: the example audio service fed from the example
WAV file comes out at the simulated unit as the encoder frames kestrom-encode writes from the same
PCM with the same settings, in order, none missing or repeated, with the PSD text exact (programs
to their last sample: test_audio_programs.py); a killed and restarted feed client resumes the program while Corvane runs
on; at the unit's own pace a program beside a data service never runs dry."""

from __future__ import annotations

import copy
import errno
import os
import pathlib
import re
import signal
import subprocess
import sys
import time
import wave

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_system import (BINARY_DIR, ECMG_PASSWORD, PYTHON, assert_ended_cleanly, SOURCE_DIR, System,  # noqa: E402
                         command, create_provider, create_service, tarvex_sim, wait_until)

sys.path.insert(0, str(SOURCE_DIR / "tools" / "brenmoor"))
import audio_feed_client  # noqa: E402
import kdecode as kd  # noqa: E402

sys.path.insert(0, str(SOURCE_DIR / "tools" / "ecmg"))
import ecmg_peer  # noqa: E402

EXAMPLES = SOURCE_DIR / "examples"
AUDIO_FEED = SOURCE_DIR / "tools" / "brenmoor" / "audio_feed_client.py"
FEED = SOURCE_DIR / "tools" / "brenmoor" / "feed_client.py"
ADMIN = SOURCE_DIR / "tools" / "admin" / "admin_command.py"
SERVICE_PASSWORD = "Radio-Pw-24"
PSD_TEXT = "Radio Two \u2013 morning music ~ {7E} \x7d"
PDU_SIZE = 9216
FRAME_BYTES = (PDU_SIZE - 16 - 112 - 113) // 32  # 280: what the PDU leaves each of its 32 frames


def kestrom_encode(tmp_path: pathlib.Path, wav: pathlib.Path = EXAMPLES / "music.wav", count: list | None = None) -> bytes:
    """The raw frames kestrom-encode writes from a WAV file, back to back, coded to FRAME_BYTES as
    the pipe asks; count, when given, receives the number of frames it wrote."""
    bitrate = -(-FRAME_BYTES * 8 * 44100 // 2048)  # the smallest rate that gives FRAME_BYTES * 8 bits
    out = tmp_path / (wav.stem + ".raw")
    done = subprocess.run([str(BINARY_DIR / "bin" / "kestrom-encode"), "--transport", "raw", "--layout", "compact",
                           "--mode", "stereo", "--bitrate", str(bitrate), str(wav), str(out)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    if count is not None:
        count.append(int(re.search(r": (\d+) frames,", done.stderr).group(1)))
    return out.read_bytes()


def program_frames(system: System, raw: bool = False) -> tuple[list, list]:
    """The core frames of program 1 in the order the unit received them, in runs: a new pipe
    starts a new run (its PDU counters start again). And the program's PSD frames."""
    report = system.sim.report
    snapshot = copy.copy(report)
    snapshot.responses = list(report.responses)
    runs: list[list[bytes]] = []
    ra = None
    deframer = kd.HdlcDeframer()
    for r in snapshot.ok_responses():
        if not r.audio_pdu_count:
            continue
        for pdu in kd.split_pdus(r.audio_area):
            assert all(s == 0 for s in pdu.syndromes)
            if pdu.opcodes.get(2, (0, 0))[0] != 1 or pdu.stream != 0:
                continue
            if pdu.psd:
                deframer.feed(pdu.psd)
            try:
                if ra is None:
                    raise kd.DecodeError("first PDU")
                ra.feed(pdu)
            except kd.DecodeError:
                if ra is not None:
                    runs.append([f.data for f in ra.frames])
                ra = kd.PduReassembler()
                if pdu.cont_first:  # the rest of a frame whose start went with the old pipe
                    pdu.packets = pdu.packets[1:]
                    pdu.cont_first = False
                ra.feed(pdu)
    if ra is not None:
        runs.append([f.data for f in ra.frames])
    if raw:
        return ra.frames if ra is not None else [], deframer.frames
    return runs, deframer.frames


def start_feed(system: System, password: pathlib.Path, log: pathlib.Path, login: str = "radio") -> subprocess.Popen:
    return subprocess.Popen([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", login,
                             "--password-file", str(password), "--psd", PSD_TEXT, "--loop", "0",
                             str(EXAMPLES / "music.wav")], stdout=open(log, "ab"), stderr=subprocess.STDOUT)


def put_on_air(system: System, service: pathlib.Path):
    """The README's commands: provider, audio service, configuration on MP5, selection, sync."""
    # At twice real time; the unit asks P2, MP5's primary channel, once per frame number.
    system.sim.speed = 2.0
    setup = subprocess.run(
        [PYTHON, str(ADMIN), "--port", str(system.bn_port), "-f", str(EXAMPLES / "provider.xml"),
         "-f", str(service), "-f", str(EXAMPLES / "configuration-audio-mp5.xml"),
         "-f", str(EXAMPLES / "select.xml"), "-c", "<Synchronize/>"],
        env=dict(os.environ, KESTROM_PASSWORD="Sys-Admin-1", KESTROM_SERVICE_PASSWORD=SERVICE_PASSWORD),
        capture_output=True, text=True, timeout=300)
    assert setup.returncode == 0, setup.stdout + setup.stderr
    assert "<Sync>yes</Sync>" in setup.stdout, setup.stdout
    # P2 of MP5 carries the program's 9216-byte PDUs.
    system.specs[1] = system.sim.channels[1] = tarvex_sim.ChannelSpec(1, PDU_SIZE)


def put_program_and_traffic_on_air(system: System, name: str) -> dict[str, str]:
    """On MP5: the audio service "radio" as program 1 on P2 and the data service "traffic" on P3's
    port 5001, selected and synchronised; the two services' ids by type."""
    session = system.admin()
    try:
        provider = create_provider(session, f"{name} House")
        ids = {}
        for login, kind, mime in (("radio", "audio", "audio/vqx"), ("traffic", "data", "traffic")):
            ids[kind] = create_service(session, provider, login, kind, mime, SERVICE_PASSWORD)
        config = command(
            session,
            f'<CreateConfiguration><Config name="{name}" baseConfigID="5">'
            f'<Service id="{ids["audio"]}" type="audio" progID="1"><Stream id="0" size="9216" channel="2"/>'
            f'</Service><Service id="{ids["data"]}" type="data"><Stream id="0" size="1200" channel="3" '
            'qosName="Standard-Stream" rlsPort="5001"/></Service></Config></CreateConfiguration>',
            "Configuration").get("id")
        assert command(session, f'<SelectConfiguration id="{config}" dynamic="no"/>', "Selected").text == "yes"
        assert command(session, "<Synchronize/>", "Sync").text == "yes"
        active = command(session, '<GetConfiguration id="0"/>', "Configuration")
    finally:
        session.close()
    p3 = active.find("Channels/Channel[@id='3']")
    system.specs[2] = system.sim.channels[2] = tarvex_sim.ChannelSpec(
        2, int(p3.findtext("FixedSize")), int(p3.findtext("DataSize/PacketSize")),
        int(p3.findtext("DataSize/StreamSize")), int(p3.findtext("DataSize/TotalSize")))
    system.specs[1] = system.sim.channels[1] = tarvex_sim.ChannelSpec(1, PDU_SIZE)
    return ids


def stop_with_feeds(system, feeds) -> dict:
    """Ends the feed clients a test left running, then the programs; their exit codes."""
    for feed in feeds:
        if feed.poll() is None:
            feed.send_signal(signal.SIGKILL)
            feed.wait(10)
    return system.stop()


def test_fed_audio_service_reaches_the_unit_as_the_encoders_frames(tmp_path):
    expected = kestrom_encode(tmp_path)
    blocks = 3 * 44100 // 2048  # the example's whole blocks: 64 frames
    system = System(tmp_path)
    feed = None
    try:
        put_on_air(system, EXAMPLES / "audio-service.xml")
        corvane_pid = next(p.pid for n, p, _ in system.procs if n == "corvane")

        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        log = tmp_path / "feed.log"
        started = time.monotonic()
        feed = start_feed(system, password, log)
        first_seen = None

        def first_run_complete() -> bool:
            nonlocal first_seen
            runs, _ = program_frames(system)
            if runs and runs[0] and first_seen is None:
                first_seen = time.monotonic()
            return bool(runs) and len(runs[0]) >= blocks + 32

        assert wait_until(first_run_complete, 240, 0.5), (
            f"{[len(r) for r in program_frames(system)[0]]}\n{log.read_text()}\n{system.log.text()[-20000:]}")
        runs, psd = program_frames(system)
        got = runs[0]
        # The first pass over the file is the encoder's output byte for byte: raw frames carry no
        # length, so the frames in order, none missing or repeated, are the file's first bytes.
        first = b"".join(got[:blocks])
        assert all(got[:blocks]) and first == expected[:len(first)]
        assert {(f.port, f.payload) for f in psd} == {(0x5201, audio_feed_client.id3_tag(PSD_TEXT))}
        print(f"first frame at the unit {first_seen - started:.2f} s after the feed started")

        # The client goes away without a word and comes back: the program resumes, Corvane runs on.
        feed.send_signal(signal.SIGKILL)
        feed.wait(10)
        before = sum(len(r) for r in runs)
        feed = start_feed(system, password, log)

        def resumed() -> bool:
            r, _ = program_frames(system)
            return len(r) >= 2 and len(r[-1]) >= blocks

        assert wait_until(resumed, 240, 0.5), (
            f"{[len(r) for r in program_frames(system)[0]]} after {before}\n{log.read_text()}\n"
            f"{system.log.text()[-20000:]}")
        runs, _ = program_frames(system)
        # A new pipe, a new encoder: the frames of the file from its start again.
        again = b"".join(runs[-1][:blocks])
        assert again == first
        assert next(p.pid for n, p, _ in system.procs if n == "corvane") == corvane_pid
        assert [n for n, p, _ in system.procs if p.poll() is not None] == []
    finally:
        if feed is not None and feed.poll() is None:
            feed.send_signal(signal.SIGKILL)
            feed.wait(10)
        codes = system.stop()
    assert_ended_cleanly(system, codes)


def test_keyed_audio_service_descrambles_with_the_generators_control_words(tmp_path):
    expected = kestrom_encode(tmp_path)
    blocks = 3 * 44100 // 2048
    keyed = tmp_path / "keyed-audio-service.xml"
    keyed.write_text((EXAMPLES / "audio-service.xml").read_text().replace(
        "<CaLevelName>None</CaLevelName>", "<CaLevelName>Premium</CaLevelName>").replace(
        "<Login>radio</Login>", "<Login>keyed</Login>"))
    system = System(tmp_path)
    feed = None
    gen = ecmg_peer.EcmGenerator("127.0.0.1", system.bn_port, "ecmg", ECMG_PASSWORD, log=lambda text: None)
    try:
        put_on_air(system, keyed)
        # The generator logs in once the unit is in step: its session start asks Administrator to
        # push the active services, which would wait on the synchronisation's exchanges.
        gen.connect()
        gen.start()
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        feed = start_feed(system, password, tmp_path / "feed.log", login="keyed")
        assert wait_until(lambda: len(program_frames(system, raw=True)[0]) >= blocks, 240, 0.5), (
            f"{(tmp_path / 'feed.log').read_text()}\n{system.log.text()[-20000:]}")
        frames, _ = program_frames(system, raw=True)
        keys = [bytes.fromhex(k.cw.removeprefix("0x")) for k in gen.keys_for()]
        assert keys
        # Each frame's first 64 bytes went out scrambled with one of the generator's control words
        # (the one in force at the frame's alfn); descrambled, the frames are the encoder's output.
        offset = 0
        for f in frames[:blocks]:
            n = min(len(f.data), 64)
            want = expected[offset:offset + len(f.data)]
            assert f.data != want
            assert any(kd.descramble(cw, f.data[:n]) + f.data[n:] == want for cw in keys), offset
            offset += len(f.data)
        # Control words never reach a log line.
        log = system.log.text().lower()
        assert not [cw for cw in keys if cw.hex() in log]
    finally:
        if feed is not None and feed.poll() is None:
            feed.send_signal(signal.SIGKILL)
            feed.wait(10)
        gen.stop()
        codes = system.stop()
    assert_ended_cleanly(system, codes)


def test_a_program_and_a_data_service_at_the_units_own_pace_never_run_dry(tmp_path):
    """Real time, as the unit asks: P2 (MP5's primary channel, the program's 9216-byte PDUs) once
    per frame number, P1 and P3 (the data service) at every block count. Once the program started,
    every request on P2 carries its PDU: no underrun at the unit, no "not enough data" in Corvane."""
    system = System(tmp_path)
    feeds = []
    try:
        system.sim.speed = 1.0
        ids = put_program_and_traffic_on_air(system, "Pace")

        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        feeds.append(start_feed(system, password, tmp_path / "audio.log"))
        feeds.append(subprocess.Popen([PYTHON, str(SOURCE_DIR / "tools" / "brenmoor" / "feed_client.py"), "--port",
                                       str(system.bn_port), "--login", "traffic", "--password-file", str(password),
                                       "--timeout", "120", "-"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))

        def pdus() -> int:
            return sum(r.audio_pdu_count for r in list(system.sim.report.responses) if not r.empty and r.ch == 1)

        # The program starts with about four PDUs queued; 16 frame numbers (24 s) on air after that.
        assert wait_until(lambda: pdus() >= 1, 120, 0.5), system.log.text()[-20000:]
        started = pdus()
        deadline = time.monotonic() + 300
        while pdus() < started + 16 and not system.sim.report.underruns:
            assert time.monotonic() < deadline, f"{pdus() - started} PDUs since the start\n{system.log.text()[-20000:]}"
            assert feeds[0].poll() is None, (tmp_path / "audio.log").read_text()
            feeds[1].stdin.write(b"traffic report " * 8 + b"\n")
            feeds[1].stdin.flush()
            time.sleep(0.5)  # the data client's own pace
        assert system.sim.report.underruns == [], system.log.text()[-20000:]
        asked = [r for r in list(system.sim.report.responses) if r.ch == 1 and r.epoch == len(system.sim.report.registrations)]
        assert {r.bc for r in asked} == {0}
        assert "not enough data" not in system.log.text()
        snapshot = copy.copy(system.sim.report)
        snapshot.responses = list(system.sim.report.responses)
        decoded = tarvex_sim.decode(snapshot, system.specs)
        assert any(ch == 2 and f.port == 5001 for ch, _, f in decoded.hdlc), decoded.errors

        # And back from MP5 to MP2: the unit knows MP2's default configuration too.
        session = system.admin()
        try:
            back = command(
                session,
                '<CreateConfiguration><Config name="Back" baseConfigID="2">'
                f'<Service id="{ids["data"]}" type="data"><Stream id="0" size="1200" channel="3" '
                'qosName="Standard-Stream" rlsPort="5001"/></Service></Config></CreateConfiguration>',
                "Configuration").get("id")
            assert command(session, f'<SelectConfiguration id="{back}" dynamic="no"/>', "Selected").text == "yes"
            assert command(session, "<Synchronize/>", "Sync").text == "yes"
        finally:
            session.close()
        assert system.unit.state.current_mode == 2
    finally:
        codes = stop_with_feeds(system, feeds)
    assert_ended_cleanly(system, codes)


def one_second_of_music(path: pathlib.Path) -> pathlib.Path:
    with wave.open(str(EXAMPLES / "music.wav"), "rb") as w:
        params, pcm = w.getparams(), w.readframes(44100)
    with wave.open(str(path), "wb") as w:
        w.setparams(params)
        w.writeframes(pcm)
    return path


def frame_link_down(system: System):
    """The unit goes away (a restart) as far as Corvane's frame link goes."""
    system.sim.stop()
    system.sim.join(10)


def frame_link_up(system: System):
    """The unit back on the frame link's port, asking as before."""
    sim = tarvex_sim.TarvexSim(port=system.ports["KESTROM_TARVEX_PORT"], channels=system.specs, frames=1000000,
                               speed=10.0, extra_channels=(0, 2), deadline=600, response_timeout=30.0)
    sim.mode_of = lambda: system.unit.state.current_mode
    sim.bind(wait_free=30)
    sim.start()
    system.sim = sim


def control_link_keeper(system: System) -> tarvex_sim.TarvexSim:
    """The unit's control link, answering on its port while the frame link comes and goes."""
    keeper = tarvex_sim.TarvexSim(port=0)
    deadline = time.monotonic() + 30
    while True:
        try:
            keeper.add_datagram_service(system.ports["KESTROM_TARVEX_CTRL_PORT"],
                                        lambda *a: system.unit.serve_datagram(*a))
            return keeper
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_sessions_opened_at_once_after_a_restart_go_on_air_once_the_unit_asks(tmp_path):
    """The station restarts the programs while the unit is still on its way back, and the
    providers' clients reconnect at once: both sessions are accepted with the configuration
    Administrator handed over (not refused until the frame link is up), nothing spins while the
    unit is away, and the program and every data byte reach the unit once it asks. Then the unit
    restarts while the system runs: a program opened meanwhile is told why within a bounded time
    when the unit does not come back, and goes on air when it does."""
    system = System(tmp_path)
    keeper = None
    feeds: list[subprocess.Popen] = []
    try:
        put_program_and_traffic_on_air(system, "Restart")
        content = bytes(range(256)) * 8 + b"\x7e\x7d" * 300 + os.urandom(4000)
        traffic = tmp_path / "traffic.bin"
        traffic.write_bytes(content)
        music = one_second_of_music(tmp_path / "one.wav")
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")

        def audio_feed(name: str) -> subprocess.Popen:
            feeds.append(subprocess.Popen([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", "radio",
                                           "--password-file", str(password), str(music)],
                                          stdout=subprocess.DEVNULL, stderr=open(tmp_path / name, "wb")))
            return feeds[-1]

        # The programs and the unit's frame link go down; the programs come back first.
        sim, system.sim = system.sim, None
        try:
            codes = system.stop(keep_log=True)
        finally:
            system.sim = sim
        assert_ended_cleanly(system, codes)
        frame_link_down(system)
        keeper = control_link_keeper(system)
        mark = len(system.log.text())
        for name, port in (("administrator", "KESTROM_ADMIN_PORT"), ("corvane", "KESTROM_CV_PORT"),
                           ("brenmoor", "KESTROM_BN_PORT")):
            system._start(name, system.ports[port])
        # At once, as a client that reconnects does.
        audio = audio_feed("audio.log")
        data = subprocess.Popen([PYTHON, str(FEED), "--port", str(system.bn_port), "--login", "traffic",
                                 "--password-file", str(password), str(traffic)],
                                stdout=subprocess.DEVNULL, stderr=open(tmp_path / "data.log", "wb"))
        feeds.append(data)

        def since(text: str) -> str:
            return text[mark:]

        accepted = (re.compile(r"AudioService \[ch:P2 name:SPS-1 bw: \d+\] LWM \d+ Started"),
                    re.compile(r"DataService \[ch:P3 port:5001 [^\]]*\] Started"))
        assert wait_until(lambda: all(a.search(since(system.log.text())) for a in accepted) or
                          audio.poll() is not None or data.poll() is not None, 120, 0.2), since(system.log.text())
        assert audio.poll() is None and data.poll() is None, (
            f"{(tmp_path / 'audio.log').read_text()}\n{(tmp_path / 'data.log').read_text()}")
        # Corvane logs the start before its answer travels back through Brenmoor to the client.
        assert wait_until(lambda: "session open for audio service" in (tmp_path / "audio.log").read_text() or
                          audio.poll() is not None, 60, 0.2), (tmp_path / "audio.log").read_text()
        assert audio.poll() is None, (tmp_path / "audio.log").read_text()
        # Nothing spins while the pipes wait for the unit.
        pids = {n: p.pid for n, p, _ in system.procs}
        before = {n: cpu_seconds(pid) for n, pid in pids.items()}
        started = time.monotonic()
        time.sleep(3)
        wall = time.monotonic() - started
        used = {n: cpu_seconds(pid) - before[n] for n, pid in pids.items()}
        assert all(u < wall / 3 for u in used.values()), f"{used} CPU seconds in {wall:.1f} s"
        log = since(system.log.text())
        assert "successfully  connected with Tarvex" not in log, "the unit was reached before the sessions opened"
        assert "invalid mode id" not in log, log

        frame_link_up(system)
        assert audio.wait(120) == 0, (tmp_path / "audio.log").read_text()
        assert "all audio on air: 22 blocks (1.0 s of audio)" in (tmp_path / "audio.log").read_text()
        assert data.wait(120) == 0, (tmp_path / "data.log").read_text()

        def data_on_air() -> bytes:
            snapshot = copy.copy(system.sim.report)
            snapshot.responses = list(system.sim.report.responses)
            decoded = tarvex_sim.decode(snapshot, system.specs)
            return b"".join(f.payload for ch, _, f in decoded.hdlc if ch == 2 and f.port == 5001)

        assert wait_until(lambda: data_on_air() == content, 60, 0.5), f"{len(data_on_air())} of {len(content)} bytes"
        assert wait_until(lambda: len(program_frames(system, raw=True)[0]) >= 22, 60, 0.5)

        # The unit restarts while everything runs. A program opened while it is away: the unit
        # never comes for it, and its client is told so; the next one goes on air when it does.
        mark = len(system.log.text())
        frame_link_down(system)
        assert wait_until(lambda: "Kestrom Disconnected with Tarvex" in since(system.log.text()), 30, 0.2)
        waiting = audio_feed("waiting.log")
        assert waiting.wait(120) == 1, (tmp_path / "waiting.log").read_text()
        told = (tmp_path / "waiting.log").read_text()
        assert "session open for audio service" in told, told
        assert "the unit took none of the program's PDUs for 30 s" in told, told
        again = audio_feed("again.log")
        assert wait_until(lambda: "session open for audio service" in (tmp_path / "again.log").read_text() or
                          again.poll() is not None, 60, 0.2), (tmp_path / "again.log").read_text()
        frame_link_up(system)
        assert again.wait(120) == 0, (tmp_path / "again.log").read_text()
        assert "all audio on air: 22 blocks (1.0 s of audio)" in (tmp_path / "again.log").read_text()
        assert "invalid mode id" not in system.log.text()
    finally:
        codes = stop_with_feeds(system, feeds)
        if keeper is not None:
            keeper.stop()
            keeper.join(5)
    assert_ended_cleanly(system, codes)
