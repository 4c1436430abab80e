"""kestrom-encode refuses what it cannot encode, clearly and without leaving an output behind, and
writes only what its output names: a file, a device or pipe, the file a symlink names, or stdout."""
import os
import re
import stat
import threading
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
    ("bit rate above the frame sizes", tone, ["--mode", "mono", "--no-sbr", "--bitrate", "96814"],
     "without SBR, mode mono at 44100 Hz takes 8097 to 96813 bit/s"),
    ("bit rate below the frame sizes", tone, ["--mode", "mono", "--no-sbr", "--bitrate", "8096"],
     "takes 8097 to 96813 bit/s"),
    ("bit rate above them at 32000 Hz", tone, ["--rate", "32000", "--no-sbr", "--mode", "mono", "--bitrate", "70251"],
     "without SBR, mode mono at 32000 Hz takes 8000 to 70250 bit/s"),
    ("stereo mode on mono input", lambda p: tone(p, channels=1), ["--mode", "stereo"],
     "mode stereo needs two input channels; the file has one"),
    ("dual mono on mono input", lambda p: tone(p, channels=1), ["--mode", "dual-mono"], "needs two input channels"),
    ("no stereo SBR tuning", tone, ["--rate", "24000", "--bitrate", "48000"],
     "SBR has no tuning for mode stereo at 24000 Hz (try --no-sbr, another mode or rate)"),
    ("panning without SBR", tone, ["--mode", "panning", "--no-sbr"], "mode panning needs SBR"),
    ("panning in ADIF", tone, ["--mode", "panning", "--transport", "adif"],
     "mode panning cannot be carried in ADIF: the ADIF header's program configuration has no element layout"),
    ("coding rate not coded", tone, ["--rate", "30000"], "coding rate 30000 Hz is not one of"),
    ("coding rate above the input", tone, ["--rate", "48000"], "coding rate 48000 Hz is not one of"),
    ("SBR at a rate without tuning", tone, ["--rate", "16000", "--mode", "mono", "--bitrate", "12000"],
     "SBR has no tuning for mode mono at 16000 Hz"),
    ("core below its range", tone, ["--rate", "16000", "--no-sbr", "--bitrate", "10000"],
     "bit rate 10000 bit/s with mode stereo at 16000 Hz without SBR is refused: without SBR, mode stereo at "
     "16000 Hz takes 16000 to 35125 bit/s"),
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


SBR_RATES = [44100, 32000, 24000, 22050]
MODES = ["mono", "stereo", "stereo-mono-sbr", "panning", "dual-mono"]
# Every mode, coding rate and SBR use (panning has no meaning without SBR).
RANGE_CASES = [(mode, rate, True) for mode in MODES for rate in SBR_RATES] + [
    (mode, rate, False) for mode in MODES if mode != "panning" for rate in SBR_RATES + [16000, 12000, 11025, 8000]]


def one_refusal(result):
    """The one line a refused bit rate gets, and the range it names (None when it names none)."""
    assert result.returncode == 1, result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1, result.stderr
    found = re.search(r" is refused: (?:with|without) SBR, mode \S+ at \d+ Hz takes (\d+) to (\d+) bit/s$", lines[0])
    return lines[0], (int(found[1]), int(found[2])) if found else None


@pytest.mark.parametrize("mode,rate,sbr", RANGE_CASES,
                         ids=[f"{m}-{r}-{'sbr' if s else 'core'}" for m, r, s in RANGE_CASES])
def test_a_refusal_names_the_range_taken_and_its_edges_encode(tmp_path, mode, rate, sbr):
    # One refusal names the bit rates that the frame sizes, the core's rates per channel and, with SBR,
    # its tunings all take: the rates beside it are refused naming the same range, its edges encode.
    src = tone(tmp_path / "in.wav", seconds=0.1)
    out = tmp_path / "o.adts"
    options = ["--mode", mode, "--rate", rate] + ([] if sbr else ["--no-sbr"])
    line, taken = one_refusal(run(*options, "--bitrate", 1, src, out))
    if taken is None:
        assert sbr and f"SBR has no tuning for mode {mode} at {rate} Hz" in line, line
        for bit_rate in (16000, 32000, 64000):
            assert one_refusal(run(*options, "--bitrate", bit_rate, src, out)) == (
                line.replace("bit rate 1 bit/s", f"bit rate {bit_rate} bit/s"), None)
        return
    low, high = taken
    state = f"SBR {'on' if sbr else 'off'}"
    for bit_rate in (low - 1, high + 1):
        again, named = one_refusal(run(*options, "--bitrate", bit_rate, src, out))
        assert named == taken, again
    for bit_rate in (low, high):
        result = run(*options, "--bitrate", bit_rate, src, out)
        assert result.returncode == 0, (bit_rate, result.stderr)
        assert f"coding rate {rate} Hz, {state}" in result.stderr and out.stat().st_size > 0, result.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "o.adts"]


@pytest.mark.parametrize("rate", ["24000", "22050", "12000", "11025"])
@pytest.mark.parametrize("mode,channels", [("mono", 1), ("stereo", 2), ("dual-mono", 2)])
def test_the_cores_smallest_rate_per_channel_is_taken_at_every_coding_rate(tmp_path, rate, mode, channels):
    # These coding rates do not divide a frame's bits evenly: rounded down, 8000 bit/s per channel
    # fell a fraction of a bit under the core's minimum and was refused.
    src = tone(tmp_path / "in.wav", seconds=0.1)
    least = 8000 * channels
    taken = run("--no-sbr", "--rate", rate, "--mode", mode, "--bitrate", least, src, tmp_path / "o.adts")
    assert taken.returncode == 0, taken.stderr
    refused = run("--no-sbr", "--rate", rate, "--mode", mode, "--bitrate", least - 1, src, tmp_path / "o.adts")
    assert f"Hz takes {least} to " in refused.stderr, refused.stderr


@pytest.mark.parametrize("arguments,message", [
    (["--frobnicate", "IN", "OUT"], 'unknown option "--frobnicate"'),
    (["IN", "-x", "OUT"], 'unknown option "-x"'),
    (["IN", "OUT", "--bitrate"], "--bitrate needs a value"),
    (["--mode", "quad", "IN", "OUT"], 'unknown mode "quad"'),
    (["--bitrate", "lots", "IN", "OUT"], "is not a number of bits per second"),
    (["--rate", "-1", "IN", "OUT"], "is not a number of hertz"),
    (["--transport", "mp4", "IN", "OUT"], "unknown transport"),
    ([], "needs IN.wav and OUT"),
    (["IN", "OUT", "c"], "needs IN.wav and OUT"),
])
def test_a_command_line_it_cannot_read_ends_with_status_2(tmp_path, arguments, message):
    files = {"IN": tone(tmp_path / "in.wav", seconds=0.1), "OUT": tmp_path / "out.adts"}
    result = run(*[files.get(a, a) for a in arguments])
    assert result.returncode == 2, result.stderr
    assert message in result.stderr, result.stderr
    if "option" in message:
        assert "usage: kestrom-encode" in result.stderr and result.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["in.wav"]


def adts_frames(data):
    """The raw data blocks of an ADTS stream without CRC."""
    blocks, at = [], 0
    while at < len(data):
        assert data[at] == 0xFF and data[at + 1] & 0xF6 == 0xF0, at
        length = (data[at + 3] & 3) << 11 | data[at + 4] << 3 | data[at + 5] >> 5
        blocks.append(data[at + 7 : at + length])
        at += length
    return blocks


def test_stereo_with_mono_sbr_without_sbr_says_what_it_codes(tmp_path):
    # Without SBR the mode keeps what it changes in the core: the pair's channels choose their
    # windows on their own (no common window, so no mid/side), where the layout can say so.
    src = tone(tmp_path / "in.wav", seconds=0.5)
    streams, notes = {}, {}
    for layout in ("standard", "compact"):
        for mode in ("stereo", "stereo-mono-sbr"):
            out = tmp_path / f"{mode}-{layout}.adts"
            result = run("--no-sbr", "--layout", layout, "--mode", mode, src, out)
            assert result.returncode == 0, result.stderr
            streams[mode, layout] = out.read_bytes()
            notes[mode, layout] = [line for line in result.stderr.splitlines() if "has no SBR to tune" in line]
    assert notes["stereo", "standard"] == notes["stereo", "compact"] == []
    assert notes["stereo-mono-sbr", "standard"] == [
        "kestrom-encode: mode stereo-mono-sbr without SBR has no SBR to tune as mono; it codes the pair with each "
        "channel choosing its own windows, without mid/side stereo"]
    assert notes["stereo-mono-sbr", "compact"] == [
        "kestrom-encode: mode stereo-mono-sbr without SBR has no SBR to tune as mono; in the compact layout, which "
        "gives a pair one window choice, it codes as mode stereo"]
    # Each standard frame opens with its channel pair element: 3 bits of kind (1), 4 of tag, then the
    # common window flag.
    for mode, common in (("stereo", 1), ("stereo-mono-sbr", 0)):
        firsts = {block[0] for block in adts_frames(streams[mode, "standard"])}
        assert firsts == {0x20 | common}, (mode, firsts)
    assert streams["stereo-mono-sbr", "compact"] == streams["stereo", "compact"]
    # With SBR it is stereo whose SBR is tuned as mono: nothing to say.
    result = run("--mode", "stereo-mono-sbr", src, tmp_path / "sbr.adts")
    assert result.returncode == 0 and "has no SBR to tune" not in result.stderr, result.stderr


def test_missing_input_and_arguments(tmp_path):
    # An input it cannot use is a refusal (1), as its help says; only the command line is usage (2).
    result = run(tmp_path / "none.wav", tmp_path / "out.adts")
    assert result.returncode == 1 and "none.wav" in result.stderr
    assert run().returncode == 2
    assert not os.path.exists(tmp_path / "out.adts")
    assert "Exit status: 0 encoded; 1 refused" in run("--help").stdout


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


def encoded(tmp_path, src, out, *options):
    result = run(*options, src, out)
    assert result.returncode == 0, result.stderr
    return result


def reference(tmp_path, src):
    """The bytes of the same encoding into a new regular file, in a folder of its own."""
    folder = tmp_path / "reference"
    folder.mkdir()
    encoded(tmp_path, src, folder / "out.adts")
    data = (folder / "out.adts").read_bytes()
    assert len(data) > 0
    return data


@pytest.mark.parametrize("out,shown", [("-", b"standard output"), ("/dev/stdout", b"/dev/stdout")])
def test_standard_output_is_written(tmp_path, out, shown):
    # "-", and /dev/stdout, a link to the pipe the frames go through.
    src = tone(tmp_path / "in.wav")
    expected = reference(tmp_path, src)
    result = subprocess.run([BINARY, str(src), out], capture_output=True, timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected
    assert shown in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "reference"]


def test_a_pipe_is_written_and_stays_a_pipe(tmp_path):
    src = tone(tmp_path / "in.wav")
    expected = reference(tmp_path, src)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    received = []
    reader = threading.Thread(target=lambda: received.append(open(pipe, "rb").read()))
    reader.start()
    try:
        encoded(tmp_path, src, pipe)
    finally:
        if reader.is_alive():
            open(pipe, "wb").close()  # let the reader end if the encoder never opened the pipe
        reader.join(timeout=60)
    assert received == [expected]
    assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["in.wav", "pipe", "reference"]


def test_a_device_is_written_and_stays_a_device(tmp_path):
    src = tone(tmp_path / "in.wav")
    if os.geteuid() == 0:
        # A copy of the null device where a replaced node harms nothing.
        device = tmp_path / "null"
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        names = ["in.wav", "null"]
    else:
        device = "/dev/null"
        names = ["in.wav"]
    before = os.stat(device).st_rdev
    encoded(tmp_path, src, device)
    after = os.lstat(device)
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == before
    assert sorted(os.listdir(tmp_path)) == names


def test_a_symlink_is_followed_to_the_file_it_names(tmp_path):
    src = tone(tmp_path / "in.wav")
    expected = reference(tmp_path, src)
    (tmp_path / "store").mkdir()
    (tmp_path / "links").mkdir()
    target = tmp_path / "store" / "real.adts"
    target.write_bytes(b"earlier")
    os.chmod(target, 0o640)
    link = tmp_path / "links" / "out.adts"
    os.symlink("../store/real.adts", link)
    # A chain of two links, the second dangling: the file it names is created.
    os.symlink("../links/later.adts", tmp_path / "links" / "hop.adts")
    os.symlink("../store/new.adts", tmp_path / "links" / "later.adts")
    encoded(tmp_path, src, link)
    encoded(tmp_path, src, tmp_path / "links" / "hop.adts")
    assert os.readlink(link) == "../store/real.adts"
    assert target.read_bytes() == expected
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640  # the replaced file's mode is kept
    assert (tmp_path / "store" / "new.adts").read_bytes() == expected
    assert sorted(os.listdir(tmp_path / "store")) == ["new.adts", "real.adts"]
    assert sorted(os.listdir(tmp_path / "links")) == ["hop.adts", "later.adts", "out.adts"]


def test_a_regular_file_is_replaced_only_when_finished(tmp_path):
    src = tone(tmp_path / "in.wav")
    out = tmp_path / "out.adts"
    out.write_bytes(b"earlier")
    os.chmod(out, 0o600)
    encoded(tmp_path, src, out)
    data = out.read_bytes()
    assert data != b"earlier" and len(data) > 0
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600
    fresh = tmp_path / "fresh.adts"
    encoded(tmp_path, src, fresh)
    assert fresh.read_bytes() == data
    assert stat.S_IMODE(os.stat(fresh).st_mode) == 0o666 & ~current_umask()
    assert sorted(os.listdir(tmp_path)) == ["fresh.adts", "in.wav", "out.adts"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_folder_or_a_missing_folder_is_refused(tmp_path):
    src = tone(tmp_path / "in.wav")
    (tmp_path / "folder").mkdir()
    result = run(src, tmp_path / "folder")
    assert result.returncode == 1 and "is a directory" in result.stderr
    result = run(src, tmp_path / "none" / "out.adts")
    assert result.returncode == 1 and "cannot create" in result.stderr and "none/out.adts" in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["folder", "in.wav"]
    assert os.listdir(tmp_path / "folder") == []


def feed_through_pipe(pipe, data):
    """Writes data into a named pipe from a thread, in small pieces as a producer would."""
    def write():
        try:
            with open(pipe, "wb") as f:
                for at in range(0, len(data), 1000):
                    f.write(data[at : at + 1000])
                    f.flush()
        except BrokenPipeError:
            pass
    writer = threading.Thread(target=write)
    writer.start()
    return writer


@pytest.mark.parametrize("lie", [False, True], ids=["whole", "data cut short"])
def test_input_read_from_a_pipe_in_pieces(tmp_path, lie):
    # Long enough for several read blocks, a length no block or frame divides.
    src = tone(tmp_path / "in.wav", seconds=2.345)
    data = src.read_bytes()
    if lie:
        data = data[: len(data) // 2]
    else:
        expected = reference(tmp_path, src)
    pipe = tmp_path / "in.pipe"
    os.mkfifo(pipe)
    writer = feed_through_pipe(pipe, data)
    out = tmp_path / "out.adts"
    result = run(pipe, out)
    writer.join(timeout=60)
    if lie:
        assert result.returncode != 0
        assert "in.pipe: data chunk claims" in result.stderr and "the input ends after" in result.stderr
        assert not out.exists()
    else:
        assert result.returncode == 0, result.stderr
        assert out.read_bytes() == expected
