"""Audio programs one after the other with the real programs: each file's last, short block goes
on air, the unit receives exactly the frames kestrom-encode writes from the same PCM, the silence
between two programs is no underrun, and a program whose PDUs cannot fit the unit's request ends
its client's session with the reason and how much went on air."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import wave

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_audio import (AUDIO_FEED, EXAMPLES, PDU_SIZE, SERVICE_PASSWORD, kestrom_encode,  # noqa: E402
                        program_frames, put_on_air)
from test_system import PYTHON, assert_ended_cleanly, System, tarvex_sim, wait_until  # noqa: E402


def music_pcm(seconds: float | None = None, loops: int = 1, name: str = "fed.wav", folder: pathlib.Path = None) -> pathlib.Path:
    """The PCM the feed client delivers from the example file: its first `seconds` (all of it
    when None), `loops` times over, as a WAV file of its own."""
    with wave.open(str(EXAMPLES / "music.wav"), "rb") as w:
        params = w.getparams()
        pcm = w.readframes(w.getnframes() if seconds is None else int(seconds * params.framerate))
    path = folder / name
    with wave.open(str(path), "wb") as w:
        w.setparams(params)
        w.writeframes(pcm * loops)
    return path


def all_program_frames(system: System) -> list[bytes]:
    """Every core frame of program 1 the unit received, the runs of all pipes one after the other."""
    runs, _ = program_frames(system)
    return [f for run in runs for f in run]


def test_programs_in_a_row_reach_the_unit_as_the_encoders_frames_to_the_last_sample(tmp_path):
    """Four programs one after the other on the same service, as the feed client sends them:
    0.5 s, 1 s, the example file, and the example file with --loop 3. Each file's last block is
    short, and each client waits until its program is on air. The unit receives exactly the frames
    kestrom-encode writes from the same PCM - the same count, the same bytes - and the silence
    between two programs is no underrun."""
    feeds = [("0.5 s", music_pcm(0.5, name="half.wav", folder=tmp_path), 1),
             ("1 s", music_pcm(1.0, name="one.wav", folder=tmp_path), 1),
             ("music.wav", EXAMPLES / "music.wav", 1),
             ("music.wav --loop 3", EXAMPLES / "music.wav", 3)]
    expected, counts = [], []
    for name, wav, loops in feeds:
        count: list = []
        source = wav if loops == 1 else music_pcm(loops=loops, name="music3.wav", folder=tmp_path)
        expected.append(kestrom_encode(tmp_path, source, count))
        counts.append(count[0])
    system = System(tmp_path)
    try:
        put_on_air(system, EXAMPLES / "audio-service.xml")
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        for index, (name, wav, loops) in enumerate(feeds):
            with wave.open(str(wav), "rb") as w:
                blocks = -(-w.getnframes() * 4 // 8192) * loops  # the last block of each pass is short
            done = subprocess.run([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", "radio",
                                   "--password-file", str(password), "--loop", str(loops), str(wav)],
                                  capture_output=True, text=True, timeout=400)
            assert done.returncode == 0, f"{name}: {done.stderr}\n{system.log.text()[-5000:]}"
            assert f"all audio on air: {blocks} blocks" in done.stderr, done.stderr
            total = sum(counts[: index + 1])
            assert wait_until(lambda: len(all_program_frames(system)) >= total, 60, 0.5), (
                f"{name}: {len(all_program_frames(system))} of {total} frames\n{system.log.text()[-20000:]}")
        frames = all_program_frames(system)
        print("frames per program (unit = kestrom-encode):", dict(zip([f[0] for f in feeds], counts)))
        assert len(frames) == sum(counts)
        offset = 0
        for (name, _, _), want, data in zip(feeds, counts, expected):
            got = b"".join(frames[offset:offset + want])
            differ = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), min(len(got), len(data)))
            assert got == data, f"{name}: {len(got)} bytes against {len(data)}, differing from byte {differ}"
            offset += want
        assert system.sim.report.underruns == [], system.sim.report.underruns
        assert system.log.text().count("end of program:") == len(feeds)
    finally:
        codes = system.stop()
    assert_ended_cleanly(system, codes)


def test_a_program_whose_pdus_cannot_fit_ends_its_session_with_the_reason(tmp_path):
    """The unit asks for fewer bytes on P2 than the program's PDU holds (as a unit left in another
    mode does): the pipe ends at the first PDU, Corvane says so once, and the feed client hears
    why and how much went on air, and exits 1."""
    system = System(tmp_path)
    try:
        put_on_air(system, EXAMPLES / "audio-service.xml")
        system.specs[1] = system.sim.channels[1] = tarvex_sim.ChannelSpec(1, 4000)
        password = tmp_path / "pw"
        password.write_text(SERVICE_PASSWORD + "\n")
        done = subprocess.run([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", "radio",
                               "--password-file", str(password), str(music_pcm(1.0, name="one.wav", folder=tmp_path))],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 1, done.stderr
        said = re.search(r"session closed by Brenmoor after 22 blocks \(1\.0 s of audio\): Session ended by CV: "
                         r"program 1: its PDU of (\d+) bytes does not fit the 4000 bytes the unit asks for on P2: "
                         r"the unit is not in step with the active configuration, synchronise first; "
                         r"confirmed on air: 0 PDUs, 0 whole frames \(0\.0 s of audio\), of 1 PDUs and (\d+) frames",
                         done.stderr)
        assert said and int(said.group(1)) > 4000, done.stderr
        assert "all audio on air" not in done.stderr
        # Said once, not per PDU; nothing of it went to the unit.
        assert wait_until(lambda: "cannot go on air" in system.log.text(), 10)
        assert system.log.text().count("too big") == 1, system.log.text()[-5000:]
        assert all_program_frames(system) == []
        # A program that fits goes on air again on the same service afterwards.
        system.specs[1] = system.sim.channels[1] = tarvex_sim.ChannelSpec(1, PDU_SIZE)
        again = subprocess.run([PYTHON, str(AUDIO_FEED), "--port", str(system.bn_port), "--login", "radio",
                                "--password-file", str(password), str(tmp_path / "one.wav")],
                               capture_output=True, text=True, timeout=300)
        assert again.returncode == 0 and "all audio on air: 22 blocks" in again.stderr, again.stderr
    finally:
        codes = system.stop()
    assert_ended_cleanly(system, codes)
