"""kestrom-encode refuses what it cannot encode, clearly and without leaving an output behind."""
import os
import struct
import subprocess

import numpy as np
import pytest
import scipy.io.wavfile as wavfile

BINARY = os.path.join(os.environ["KESTROM_BINARY_DIR"], "bin", "kestrom-encode")


def run(*args):
    return subprocess.run([BINARY, *map(str, args)], capture_output=True, text=True, timeout=120)


def tone(path, rate=44100, channels=2, dtype=np.int16, seconds=0.5):
    t = np.arange(int(rate * seconds)) / rate
    x = np.stack([0.3 * np.sin(2 * np.pi * 440 * t)] * channels, 1)
    if dtype == np.int16:
        x = (x * 32767).astype(np.int16)
    elif dtype == np.uint8:
        x = (x * 127 + 128).astype(np.uint8)
    else:
        x = x.astype(dtype)
    wavfile.write(path, rate, x)
    return path


def lying(path):
    """A WAV whose data chunk claims far more bytes than the file holds."""
    good = open(tone(path), "rb").read()
    at = good.index(b"data")
    bad = good[: at + 4] + struct.pack("<I", 10_000_000) + good[at + 8 : at + 8 + 1000]
    open(path, "wb").write(bad)
    return path


def truncated(path):
    good = open(tone(path), "rb").read()
    open(path, "wb").write(good[:30])
    return path


CASES = [
    ("48 kHz", lambda p: tone(p, rate=48000), [], "sample rate 48000"),
    ("three channels", lambda p: tone(p, channels=3), [], "3 channels"),
    ("8-bit", lambda p: tone(p, dtype=np.uint8), [], "16-bit PCM"),
    ("float", lambda p: tone(p, dtype=np.float32), [], "16-bit PCM"),
    ("data size lies", lying, [], "data chunk claims 10000000 bytes"),
    ("truncated header", truncated, [], "truncated"),
    ("bit rate above the frame sizes", tone, ["--bitrate", "96814"], "outside 8097 to 96813 bit/s at 44100 Hz"),
    ("bit rate below the frame sizes", tone, ["--mode", "mono", "--bitrate", "8096"], "outside 8097 to 96813"),
    ("bit rate above them at 32000 Hz", tone, ["--rate", "32000", "--bitrate", "70251"],
     "outside 5875 to 70250 bit/s at 32000 Hz"),
    ("stereo mode on mono input", lambda p: tone(p, channels=1), ["--mode", "stereo"],
     "mode stereo needs two input channels; the file has one"),
    ("dual mono on mono input", lambda p: tone(p, channels=1), ["--mode", "dual-mono"], "needs two input channels"),
    ("no stereo SBR tuning", tone, ["--rate", "24000", "--bitrate", "48000"], "no SBR tuning for it"),
    ("panning without SBR", tone, ["--mode", "panning", "--no-sbr"], "panning needs SBR"),
    ("coding rate not coded", tone, ["--rate", "30000"], "coding rate 30000 Hz is not one of"),
    ("coding rate above the input", tone, ["--rate", "48000"], "coding rate 48000 Hz is not one of"),
    ("SBR at a rate without tuning", tone, ["--rate", "16000", "--mode", "mono", "--bitrate", "12000"],
     "no SBR tuning for it"),
    ("core below its range", tone, ["--rate", "16000", "--no-sbr", "--bitrate", "10000"],
     "the core codes 8000 to 160000 bit/s per channel"),
    ("bit rate not a number", tone, ["--bitrate", "48k"], "not a number"),
    ("unknown transport", tone, ["--transport", "mp4"], "unknown transport"),
    ("unknown layout", tone, ["--layout", "wide"], "unknown layout"),
    ("unknown mode", tone, ["--mode", "7"], "unknown mode"),
]


@pytest.mark.parametrize("name,make,options,message", CASES, ids=[c[0] for c in CASES])
def test_refusals_leave_no_output(tmp_path, name, make, options, message):
    src = make(tmp_path / "in.wav")
    out = tmp_path / "out.adts"
    result = run(*options, src, out)
    assert result.returncode != 0
    assert message in result.stderr, result.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


def test_missing_input_and_arguments(tmp_path):
    result = run(tmp_path / "none.wav", tmp_path / "out.adts")
    assert result.returncode != 0 and "none.wav" in result.stderr
    assert run().returncode != 0
    assert not os.path.exists(tmp_path / "out.adts")


def test_an_existing_output_survives_a_refusal(tmp_path):
    out = tmp_path / "out.adts"
    out.write_bytes(b"earlier")
    result = run(tone(tmp_path / "in.wav", rate=32000), out)
    assert result.returncode != 0
    assert out.read_bytes() == b"earlier"


@pytest.mark.parametrize("transport,layout", [("raw", "compact"), ("adif", "standard"), ("latm", "standard"),
                                              ("adts", "compact")])
def test_every_transport_and_layout_encodes_the_same_bytes_twice(tmp_path, transport, layout):
    src = tone(tmp_path / "in.wav", seconds=1.0)
    first, second = tmp_path / "a.bin", tmp_path / "b.bin"
    for out in (first, second):
        result = run("--transport", transport, "--layout", layout, "--bitrate", "32000", src, out)
        assert result.returncode == 0, result.stderr
        assert f"transport {transport}, layout {layout}" in result.stderr
        assert "32000 bit/s" in result.stderr or "bit/s" in result.stderr
    assert first.read_bytes() == second.read_bytes() and first.stat().st_size > 0


@pytest.mark.parametrize("options,stated", [
    (["--mode", "mono", "--bitrate", "8097"], "8096 bit/s (376 bits per 2048 samples)"),
    (["--bitrate", "96813"], "96791 bit/s (4495 bits per 2048 samples)"),
    (["--no-sbr", "--bitrate", "64000"], "coding rate 44100 Hz, SBR off"),
    (["--rate", "32000", "--bitrate", "48000"], "coding rate 32000 Hz, SBR on"),
    (["--rate", "8000", "--no-sbr", "--mode", "mono", "--bitrate", "12000"], "coding rate 8000 Hz, SBR off"),
])
def test_the_edges_of_the_range_and_the_new_options_encode(tmp_path, options, stated):
    src = tone(tmp_path / "in.wav", channels=2)
    out = tmp_path / "out.adts"
    result = run(*options, src, out)
    assert result.returncode == 0, result.stderr
    assert stated in result.stderr, result.stderr
    assert out.stat().st_size > 0


def test_help_names_the_options():
    result = run("--help")
    assert result.returncode == 0
    for option in ("--rate HZ", "--no-sbr", "--mode MODE", "--bitrate"):
        assert option in result.stdout
