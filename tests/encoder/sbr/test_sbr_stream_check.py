"""Every SBR value kestrom-encode writes is read back by an independent checker (sbr_stream_check.py)
and must lie in its range after a reader undoes the deltas.

The corpus is generated: each channel on its own draws gated tones, sweeps, noise and clicks at random
frequencies, gate lengths and levels; each clip draws its mode, coding rate and bit rate. The seeds are
fixed so that a failure reproduces. The checker itself is shown to catch each kind of fault on small
hand-built frames."""
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.io.wavfile as wavfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sbr_stream_check as check  # noqa: E402

RATE = 44100
BINARY = os.path.join(os.environ.get("KESTROM_BINARY_DIR", "build-test"), "bin", "kestrom-encode")
MODES = ["mono", "stereo", "stereo-mono-sbr", "panning", "dual-mono"]
CODING_RATES = [44100, 32000, 24000, 22050]


@pytest.fixture(scope="module")
def tables():
    return check.Tables()


# ---------------------------------------------------------------------------------------------------
# The corpus


def gate(rng, n, longest=0.5):
    """Hard on/off gates of random lengths down to 30 ms."""
    on, off = rng.uniform(0.03, longest, 2) * RATE
    period = int(on + off)
    phase = int(rng.integers(0, period))
    return (((np.arange(n) + phase) % period) < on).astype(float)


def component(rng, n):
    t = np.arange(n) / RATE
    kind = rng.choice(["gated tone", "tone", "sweep", "noise", "gated noise", "clicks"])
    if kind in ("gated tone", "tone"):
        x = np.sin(2 * np.pi * rng.uniform(500, 20000) * t + rng.uniform(0, 2 * np.pi))
        return x * gate(rng, n) if kind == "gated tone" else x
    if kind == "sweep":
        f0, f1 = np.exp(rng.uniform(np.log(300), np.log(20000), 2))
        length = rng.uniform(0.2, 1.0) * n / RATE
        f = f0 * (f1 / f0) ** np.minimum(t / length, 1)
        return np.sin(2 * np.pi * np.cumsum(f) / RATE)
    x = rng.standard_normal(n) / 3
    if kind == "noise":
        return x
    if kind == "gated noise":
        return x * gate(rng, n)
    clicks = np.zeros(n)
    for start in rng.integers(0, n, int(rng.integers(2, 12))):
        width = int(rng.uniform(0.0005, 0.01) * RATE)
        clicks[start:start + width] = x[start:start + width] * 3
    return clicks


def channel(rng, n):
    if rng.uniform() < 0.1:
        return np.zeros(n)
    x = sum(component(rng, n) * 10 ** (rng.uniform(-40, -3) / 20) for _ in range(int(rng.integers(1, 4))))
    peak = np.max(np.abs(x))
    return x * (0.99 / peak) if peak > 0.99 else x


def gated_against_steady(rng, n):
    """One channel's tone gated, the other's steady (the two may swap)."""
    t = np.arange(n) / RATE
    f = rng.uniform(5000, 18000)
    tone = np.sin(2 * np.pi * f * t)
    pair = [tone * 10 ** (rng.uniform(-12, -3) / 20) * gate(rng, n), tone * 10 ** (rng.uniform(-12, -3) / 20)]
    return np.stack(pair[::-1] if rng.uniform() < 0.5 else pair, axis=1)


def encode(tmp_path, x, mode, rate, bitrate):
    src = tmp_path / "in.wav"
    wavfile.write(src, RATE, np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16))
    out = tmp_path / "out.aac"
    run = subprocess.run([BINARY, "--transport", "adts", "--bitrate", str(bitrate), "--mode", mode, "--rate",
                          str(rate), str(src), str(out)], capture_output=True, text=True, timeout=300)
    return run, out


def clip(tmp_path, seed):
    """Draws a clip and a setting the encoder accepts; returns the stream and what was drawn."""
    rng = np.random.default_rng(seed)
    n = int(rng.uniform(1.5, 3.0) * RATE)
    kind = rng.choice(["mixed", "gated against steady"], p=[0.7, 0.3])
    x = gated_against_steady(rng, n) if kind != "mixed" else np.stack([channel(rng, n), channel(rng, n)], axis=1)
    mode = MODES[seed % len(MODES)]  # every mode as often, whatever its range of bit rates
    for _ in range(100):
        rate = int(rng.choice(CODING_RATES))
        bitrate = int(rng.integers(8000, 96001))  # any rate the tuning may hold, not only round ones
        signal = x[:, :1] if mode == "mono" else x
        run, out = encode(tmp_path, signal, mode, rate, bitrate)
        if run.returncode == 0:
            return out, f"seed {seed}: {kind}, {mode} at {rate} Hz, {bitrate} bit/s"
        assert "refused" in run.stderr or "outside" in run.stderr, run.stderr
    raise AssertionError(f"seed {seed}: no setting accepted in 100 draws")


def checked(tables, path, what):
    checker = check.Checker(tables)
    try:
        faults = checker.check_file(path)
    except check.StreamError as e:
        faults = checker.faults + [("stream", str(e))]
    assert checker.counts.get("grid", 0) > 0, f"{what}: no SBR frame read"
    return faults, checker.counts


SEEDS = list(range(1, 41))


@pytest.mark.parametrize("seed", SEEDS)
def test_every_sbr_value_in_range(tmp_path, tables, seed):
    path, what = clip(tmp_path, seed)
    faults, _ = checked(tables, path, what)
    assert not faults, what + "\n" + "\n".join(text for _, text in faults[:12])


# Panning data on tones gated alike in both channels at 32 kHz: each gap leaves both channels silent, so
# the frames there carry no level differences or decorrelation, and the next burst's must not be coded
# as time differences over them.
@pytest.mark.parametrize("seed", range(101, 113))
def test_panning_indices_in_range_on_gated_tones(tmp_path, tables, seed):
    rng = np.random.default_rng(seed)
    n = 3 * RATE
    t = np.arange(n) / RATE
    g = gate(rng, n, longest=0.2)
    x = np.stack([np.sin(2 * np.pi * rng.uniform(1000, 15000) * t) * 10 ** (rng.uniform(-20, -3) / 20) * g
                  for _ in range(2)], axis=1)
    bitrate = int(rng.choice([24000, 28000, 32000]))
    run, path = encode(tmp_path, x, "panning", 32000, bitrate)
    assert run.returncode == 0, run.stderr
    faults, counts = checked(tables, path, f"seed {seed}")
    assert counts.get("panning frames", 0) > 0
    assert not faults, f"seed {seed}, {bitrate} bit/s\n" + "\n".join(text for _, text in faults[:12])


# ---------------------------------------------------------------------------------------------------
# The checker on hand-built frames: one silent core channel and an SBR payload with one fault each


class Writer:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        self.bits += [(value >> (n - 1 - i)) & 1 for i in range(n)]

    def code(self, table_codes, symbol):
        code, length = table_codes[symbol]
        self.put(code, length)

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def codes_of(name):
    """Codeword and length by value, read from the table file on its own."""
    rows = [line.split() for line in open(os.path.join(check.TABLES_DIR, "sbr_huffman.txt"))
            if line.strip() and not line.startswith("#") and line.split()[0] == name]
    lav = (len(rows) - 1) // 2
    return {int(i) - lav: (int(c, 16), int(n)) for _, i, c, n in rows}


PAN_ID_CODES = {name: {v: (int(c, 2), len(c)) for v, c in table.items()} for name, table in check.PAN_CODES.items()}


def adts_frame(payload_bits):
    """A silent mono core frame at 22050 Hz carrying payload_bits (a list of 0/1) in an SBR fill element."""
    body = Writer()
    body.put(0, 3)  # SCE
    body.put(0, 4)
    body.put(100, 8)  # global gain
    body.put(0, 1)
    body.put(0, 2)
    body.put(0, 1)
    body.put(0, 6)  # max_sfb 0: nothing coded
    body.put(0, 1)
    body.put(0, 3)  # no pulses, TNS or gain control
    size = (4 + len(payload_bits) + 7) // 8
    body.put(6, 3)  # FIL
    if size < 15:
        body.put(size, 4)
    else:
        body.put(15, 4)
        body.put(size - 14, 8)
    body.put(13, 4)
    body.bits += payload_bits + [0] * (8 * size - 4 - len(payload_bits))
    body.put(7, 3)
    raw = body.bytes()
    head = Writer()
    length = 7 + len(raw)
    for value, n in [(0xFFF, 12), (0, 1), (0, 2), (1, 1), (1, 2), (7, 4), (0, 1), (1, 3), (0, 4), (length, 13),
                     (0x7FF, 11), (0, 2)]:
        head.put(value, n)
    return head.bytes() + raw


def mono_payload(first, env_dirs=(0, 0), env=None, noise=(10, []), pan=None):
    """Header (when first), FIXFIX with two low-resolution envelopes at 3 dB, the given values."""
    env = env or ((40, Z), (40, Z))
    w = Writer()
    w.put(1 if first else 0, 1)
    if first:
        for value, n in [(1, 1), (5, 4), (9, 4), (0, 3), (0, 2), (1, 1), (0, 1), (2, 2), (1, 1), (0, 2)]:
            w.put(value, n)
    w.put(0, 1)
    w.put(0, 2)
    w.put(1, 2)
    w.put(0, 1)
    for d in env_dirs:
        w.put(d, 1)
    w.put(0, 1)  # noise direction (one noise floor per envelope pair)
    w.put(0, 1)
    w.put(0, 2)  # inverse filtering, one noise band
    f_env, t_env, f_noise = codes_of("f_huffman_env_3_0dB"), codes_of("t_huffman_env_3_0dB"), codes_of(
        "f_huffman_env_3_0dB")
    for d, (start, deltas) in zip(env_dirs, env):
        if d == 0:
            w.put(start, 6)
            for v in deltas:
                w.code(f_env, v)
        else:
            for v in [start] + deltas:
                w.code(t_env, v)
    for n in range(2):
        w.put(noise[0], 5)
        for v in noise[1]:
            w.code(f_noise, v)
    w.put(0, 1)  # no added sinusoids
    if pan is None:
        w.put(0, 1)
    else:
        ext = Writer()
        ext.put(0, 2)
        ext.put(0, 1)  # no decorrelation values
        ext.put(0 if pan[1] is None else 1, 1)
        if pan[1] is not None:
            ext.put(pan[0], 1)
            table = PAN_ID_CODES["iid_time" if pan[0] else "iid_freq"]
            for v in pan[1]:
                ext.code(table, v)
        size = (len(ext.bits) + 7) // 8
        w.put(1, 1)
        w.put(size, 4)
        w.bits += ext.bits + [0] * (8 * size - len(ext.bits))
    return w.bits


Z = [0] * 7  # the header's eight low-resolution bands: a start value and seven deltas


@pytest.mark.parametrize("name, frames, fault", [
    ("clean stream", [mono_payload(True), mono_payload(False, (1, 1), ((0, Z), (0, Z)))], None),
    ("envelope led below 0 by a frequency delta", [mono_payload(True, env=((2, [-3] + Z[1:]), (2, Z)))],
     "env"),
    ("envelope led past 63 by time deltas",
     [mono_payload(True, env=((60, Z), (60, Z))),
      mono_payload(False, (1, 1), ((3, Z), (1, Z)))], "env"),
    ("time delta in the first frame after a header",
     [mono_payload(True, (1, 0), ((0, Z), (40, Z)))], "env"),
    ("noise floor start 31 is outside 0..30", [mono_payload(True, noise=(31, []))], "noise"),
    ("level difference index led to -8 by a time delta",
     [mono_payload(True, pan=(0, [-7] + [0] * 19)), mono_payload(False, pan=(1, [-1] + [0] * 19))], "panning iid"),
    ("level difference index -8 by a frequency delta",
     [mono_payload(True, pan=(0, [-4, -4] + [0] * 18))], "panning iid"),
    ("level differences time coded over a frame without them",
     [mono_payload(True, pan=(0, [1] + [0] * 19)), mono_payload(False, pan=(0, None)),
      mono_payload(False, pan=(1, [1] + [0] * 19))], "panning iid"),
    ("level differences all in range", [mono_payload(True, pan=(0, [7, -14] + [0] * 18)),
                                        mono_payload(False, pan=(1, [-14, 14] + [0] * 18))], None),
])
def test_checker_finds_each_kind_of_fault(tmp_path, tables, name, frames, fault):
    path = tmp_path / "built.aac"
    path.write_bytes(b"".join(adts_frame(bits) for bits in frames))
    faults, _ = checked(tables, path, name)
    kinds = {kind for kind, _ in faults}
    assert kinds == ({fault} if fault else set()), [text for _, text in faults]
