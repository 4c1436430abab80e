"""The SBR band as standard decoders rebuild it from kestrom-encode's streams, frame by frame.

Whole-file averages hide what matters here: a high band one frame late, a burst at an onset, a band
raised next to a tone, noise put into the wrong channel. Every check below is per burst, per frame
or per channel, against the input. ffmpeg reads ADTS and LOAS, faad ADTS; both decode to float so
that a burst above full scale shows."""
import os
import subprocess

import numpy as np
import pytest
import scipy.io.wavfile as wavfile
import scipy.signal as signal

RATE = 44100
DELAY = 6144  # encoder and decoder, measured with an impulse (ffmpeg)
FAAD_LEAD = 2048  # faad drops its first decoded frame
FRAME = 2048
BINARY = os.path.join(os.environ["KESTROM_BINARY_DIR"], "bin", "kestrom-encode")
DECODERS = [("adts", "ffmpeg", "aac"), ("loas", "ffmpeg", "loas"), ("adts", "faad", "")]


def encode(tmp_path, x, transport, mode="stereo", bitrate=48000):
    src = tmp_path / "in.wav"
    wavfile.write(src, RATE, np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16))
    out = tmp_path / f"out.{transport}"
    run = subprocess.run([BINARY, "--transport", transport, "--layout", "standard", "--bitrate", str(bitrate),
                          "--mode", mode, str(src), str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return out


def decode_float(path, decoder, fmt="aac"):
    """The decoder's float output as it stands: its rate and samples."""
    wav = str(path) + f".{decoder}.wav"
    if decoder == "ffmpeg":
        run = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", fmt, "-i", str(path), "-c:a", "pcm_f32le",
                              "-f", "wav", wav], capture_output=True, text=True)
        assert run.returncode == 0 and run.stderr.strip() == "", run.stderr
    else:
        run = subprocess.run(["faad", "-q", "-b", "4", "-o", wav, str(path)], capture_output=True, text=True)
        assert run.returncode == 0 and "error" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
    rate, y = wavfile.read(wav)
    return rate, y.astype(float)


def decode(path, decoder, fmt, length):
    """Float output aligned with the input (the coder's and decoder's delay taken off)."""
    rate, y = decode_float(path, decoder, fmt)
    assert rate == RATE  # the decoder found the SBR data
    if y.ndim == 1:
        y = y[:, None]
    delay = DELAY - (FAAD_LEAD if decoder == "faad" else 0)
    y = y[delay : delay + length]
    assert len(y) == length, "the decoded stream is shorter than its input"
    return y


def bandpass(x, lo, hi):
    sos = signal.butter(8, [lo / (RATE / 2), hi / (RATE / 2)], btype="band", output="sos")
    return signal.sosfiltfilt(sos, x, axis=0)


def db(power):
    return 10 * np.log10(np.maximum(power, 1e-12))


def burst_layout(seconds):
    """Where the bursts below start, each burst's length and its shape (sharp-edged or decaying), in order."""
    n = int(seconds * RATE)
    starts = list(range(int(0.35 * RATE), n - int(0.3 * RATE), int(0.43 * RATE)))
    for i, s in enumerate(starts):
        length = [300, 900, 2500, 150][i % 4]
        yield s, length, np.exp(-np.arange(length) / (length / 3)) if i % 2 else np.ones(length)


def bursts(seconds=4.0, seed=11):
    """Short noise bursts of different lengths, some sharp-edged, some decaying, over silence."""
    rng = np.random.default_rng(seed)
    x = np.zeros((int(seconds * RATE), 2))
    layout = list(burst_layout(seconds))
    for s, length, shape in layout:
        x[s : s + length] = 0.15 * rng.standard_normal((length, 2)) * shape[:, None]
    return x, [s for s, _, _ in layout]


def gated_tone(freq, amp=0.5, on=1.0, off=1.0, repeats=2):
    seg = np.concatenate([np.zeros(int(off * RATE)), amp * np.sin(2 * np.pi * freq * np.arange(int(on * RATE)) / RATE)])
    x = np.tile(seg, repeats)
    return np.stack([x, x], 1)


@pytest.mark.parametrize("transport,decoder,fmt", DECODERS)
def test_high_band_follows_the_bursts_in_time(tmp_path, transport, decoder, fmt):
    # Each burst's high band must come back where the burst is, with about its energy: a high band
    # late or early by a frame leaves the burst without it (and puts it into the silence after).
    x, starts = bursts()
    y = decode(encode(tmp_path, x, transport), decoder, fmt, len(x))
    hi_in, hi_out = bandpass(x, 7000, 14000), bandpass(y, 7000, 14000)
    lo_out = bandpass(y, 500, 4000)
    for s in starts:
        win = slice(s - 256, s + 2500 + 512)
        e_in = db(np.mean(hi_in[win] ** 2))
        e_out = db(np.mean(hi_out[win] ** 2))
        assert abs(e_out - e_in) < 4.0, f"burst at {s}: high band {e_out - e_in:+.1f} dB against the input"
        # The high band's energy centre sits where the low band's does (both decoded).
        t = np.arange(win.start, win.stop)
        w_hi = np.sum(hi_out[win] ** 2, axis=1)
        w_lo = np.sum(lo_out[win] ** 2, axis=1)
        centre_hi = np.sum(t * w_hi) / np.sum(w_hi)
        centre_lo = np.sum(t * w_lo) / np.sum(w_lo)
        assert abs(centre_hi - centre_lo) < 384, f"burst at {s}: high band {centre_hi - centre_lo:+.0f} samples off"
        # Nothing of it a frame later, in the silence.
        after = slice(s + 2500 + 2048, s + 2500 + 4096)
        assert db(np.mean(hi_out[after] ** 2)) < e_in - 25.0, f"burst at {s}: high band rings a frame later"


def paired_bursts(seed, partner, seconds=4.0):
    """The bursts above in the first channel, Gaussian; in the second, bursts of the same times, lengths and
    power, Gaussian too or uniform (samples that peak low beside their energy)."""
    rng = np.random.default_rng(seed)
    x = np.zeros((int(seconds * RATE), 2))
    layout = list(burst_layout(seconds))
    for s, length, shape in layout:
        gaussian, uniform, other = rng.standard_normal(length), rng.uniform(-1, 1, length), rng.standard_normal(length)
        x[s : s + length, 0] = 0.15 * gaussian * shape
        x[s : s + length, 1] = 0.15 * (np.sqrt(3) * uniform if partner == "uniform" else other) * shape
    return x, [s for s, _, _ in layout]


@pytest.mark.parametrize("seed", range(5))
def test_a_channel_keeps_its_high_band_beside_a_low_crest_partner(tmp_path, seed):
    # A pair's channels share the cut their magnitudes ask for, but the deeper hold of samples that peak low
    # is the channel's own: a Gaussian burst beside a uniform one keeps about the high band it has beside a
    # Gaussian one (the partner's hold, taken for both, left it 2.7-4.3 dB lower).
    levels = {}
    for partner in ("gaussian", "uniform"):
        x, starts = paired_bursts(seed, partner)
        y = decode(encode(tmp_path, x, "adts"), "ffmpeg", "aac", len(x))
        hi_in, hi_out = bandpass(x[:, 0], 7000, 14000), bandpass(y[:, 0], 7000, 14000)
        levels[partner] = np.mean([db(np.mean(hi_out[s - 256 : s + 3012] ** 2)) - db(np.mean(hi_in[s - 256 : s + 3012] ** 2))
                                   for s in starts])
    assert levels["gaussian"] - levels["uniform"] < 2.2, levels


# Decaying 20 ms bursts of bursts(seed) (seed, burst) whose own envelope took only a channel's hold of samples
# peaking under their magnitude (by chance: the noise is Gaussian): the body after that envelope was judged as a
# click again and took its crest cut on top of its hold against the burst's peak (0 and 11: 4.2-5.4 dB under).
BODY_AFTER_A_LOW_CREST_HOLD = [(0, 1), (11, 1), (17, 5), (28, 5), (40, 5), (46, 5), (77, 5)]


@pytest.mark.parametrize("seed,burst", BODY_AFTER_A_LOW_CREST_HOLD)
def test_a_burst_body_keeps_its_high_band_after_a_low_crest_hold(tmp_path, seed, burst):
    x, starts = bursts(seed=seed)
    body = slice(starts[burst] + 300, starts[burst] + 1200)
    hi_in = bandpass(x, 7000, 14000)
    for transport, decoder, fmt in DECODERS:
        y = decode(encode(tmp_path, x, transport), decoder, fmt, len(x))
        under = db(np.mean(hi_in[body] ** 2)) - db(np.mean(bandpass(y, 7000, 14000)[body] ** 2))
        assert under < 4.0, f"{transport} {decoder}: the burst's body's high band {under:.1f} dB under the input"


@pytest.mark.parametrize("decoder", ["ffmpeg", "faad"])
def test_a_long_burst_body_keeps_its_high_band(tmp_path, decoder):
    # The 57 ms bursts of bursts() over eight seeds: past the burst's own envelope its body is held against
    # the burst's peak, the copies' sum with the low band sample by sample. Held by each block's strongest
    # low band plus its strongest copy, the bodies came back 3.8 dB under the input on average, 5.8 at worst.
    under = []
    for seed in range(8):
        x, starts = bursts(seed=seed)
        y = decode(encode(tmp_path, x, "adts"), decoder, "aac", len(x))
        hi_in, hi_out = bandpass(x, 7000, 14000), bandpass(y, 7000, 14000)
        for s in starts[2::4]:
            body = slice(s + 300, s + 2500)
            under.append(db(np.mean(hi_in[body] ** 2)) - db(np.mean(hi_out[body] ** 2)))
    assert np.mean(under) < 3.5 and max(under) < 5.0, np.round(under, 1)


def high_band_bursts(seconds=6.0, seed=5):
    """Steady noise under 3 kHz (under every crossover) with bursts of 8-11 kHz noise, 15 to 40 ms long,
    at random distances: the decoded high band is the low band's copy shaped by the envelopes alone."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    low = signal.sosfiltfilt(signal.butter(8, 3000 / (RATE / 2), output="sos"), rng.standard_normal(n))
    high = bandpass(rng.standard_normal(n), 8000, 11000)
    mask = np.zeros(n)
    starts = []
    pos = int(0.3 * RATE)
    while pos < n - int(0.3 * RATE):
        length = int(rng.uniform(0.015, 0.04) * RATE)
        mask[pos : pos + length] = 1.0
        starts.append((pos, length))
        pos += length + int(rng.uniform(0.05, 0.12) * RATE)
    return 0.05 * low + 0.25 * high * mask, starts


@pytest.mark.parametrize("mode,bitrate", [("mono", 12000), ("mono", 20000), ("mono", 64000), ("stereo", 32000),
                                          ("stereo", 96000)])
def test_envelopes_play_where_they_were_measured(tmp_path, mode, bitrate):
    # The downsampler's length follows the core's bandwidth, so the bit rate: the SBR input must be held
    # back by that length and the core's delay, nothing else, or every envelope plays early or late by
    # a rate-dependent amount (up to 150 samples), the gain of a click's envelope on the samples before
    # it. Each burst's decoded high band is centred where the input's is; the grid's slots place a
    # single burst's borders up to a slot off either way, the mean over the bursts must be centred.
    x, starts = high_band_bursts()
    stereo = np.stack([x, x], 1) if mode == "stereo" else x[:, None]
    out = encode(tmp_path, stereo, "adts", mode, bitrate)
    hi_in = bandpass(x, 8000, 11000)
    for decoder in ("ffmpeg", "faad"):
        hi_out = bandpass(decode(out, decoder, "aac", len(x))[:, 0], 8000, 11000)
        offsets = []
        for s, length in starts:
            t = np.arange(s - 1024, s + length + 1024)
            w_in, w_out = hi_in[t] ** 2, hi_out[t] ** 2
            offsets.append(np.sum(t * w_out) / np.sum(w_out) - np.sum(t * w_in) / np.sum(w_in))
        mean = float(np.mean(offsets))
        print("FIGURES envelope timing", mode, bitrate, decoder, round(mean, 1))
        # Stereo at 32 kbit/s: bursts over a steady low band take no hold and no sinusoid, and a burst
        # shorter than its envelope plays spread over it (-50 samples, ffmpeg; each burst's level as before).
        bound = 60.0 if (mode, bitrate) == ("stereo", 32000) else 40.0
        assert abs(mean) < bound, f"{decoder}: the high band's bursts play {mean:+.0f} samples off the input's"


@pytest.mark.parametrize("transport,decoder,fmt", DECODERS)
@pytest.mark.parametrize("signal_name", ["tone9k", "tone12k", "bursts"])
def test_no_burst_above_the_input_peak(tmp_path, transport, decoder, fmt, signal_name):
    # Tones switched on and off in the high band, whose low band holds nothing but the switching
    # click, and noise bursts: a decoder that rebuilds such a band from the click alone (the added
    # sinusoid missing, or the neighbour band's energy left in) plays a burst far above the input.
    x = {"tone9k": lambda: gated_tone(9000), "tone12k": lambda: gated_tone(12000, 0.7),
         "bursts": lambda: bursts()[0]}[signal_name]()
    y = decode(encode(tmp_path, x, transport), decoder, fmt, len(x))
    peak_in = 20 * np.log10(np.max(np.abs(x)))
    peak_out = 20 * np.log10(np.max(np.abs(y)))
    print("FIGURES peak", signal_name, transport, decoder, round(peak_in, 1), round(peak_out, 1))
    assert peak_out < peak_in + 3.0, f"decoded peak {peak_out:.1f} dBFS for an input peaking at {peak_in:.1f} dBFS"
    # Nothing before the first onset beyond the reach of the filter banks (640-tap QMF prototype).
    onset = int(np.argmax(np.max(np.abs(x), axis=1) > 1e-3))
    assert np.max(np.abs(y[: onset - 512])) < 10 ** (-50 / 20), "sound before the onset"


def gate(freq, on, off, amp=0.5, seconds=2.0):
    """A tone switched hard on and off: on for `on` seconds after every `off` seconds of silence."""
    t = np.arange(int(seconds * RATE)) / RATE
    x = amp * np.sin(2 * np.pi * freq * t) * ((t % (on + off)) >= off)
    return np.stack([x, x], 1)


def gate_apart(freq, on, off, amp=0.5, seconds=3.0):
    """A tone gated on the left and, a third of a period later, on the right."""
    t = np.arange(int(seconds * RATE)) / RATE
    period = on + off
    x = amp * np.sin(2 * np.pi * freq * t)
    return np.stack([x * ((t % period) >= off), x * (((t + period / 3) % period) >= off)], 1)


def beside_gate(freq, on, off, seconds=1.8):
    """The same tone steady in the right channel, gated hard on and off in the left."""
    t = np.arange(int(seconds * RATE)) / RATE
    x = np.sin(2 * np.pi * freq * t)
    return np.stack([0.5 * x * ((t % (on + off)) < on), 0.45 * x], 1)


def gate_beside_steady(freq, other, on, off, seconds=2.0):
    """A tone gated hard on the left (on for `on` seconds after `off` of silence), another steady on the right."""
    t = np.arange(int(seconds * RATE)) / RATE
    return np.stack([0.5 * np.sin(2 * np.pi * freq * t) * ((t % (on + off)) >= off),
                     0.4 * np.sin(2 * np.pi * other * t)], 1)


def random_gates_beside_steady(freq, other, seed, seconds=2.0):
    """A tone in hard gates of random lengths (30 to 150 ms, 30 to 200 ms apart) on the left, another
    steady on the right."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    g = np.zeros(n)
    pos = int(rng.uniform(0.05, 0.2) * RATE)
    while pos < n:
        on = int(rng.uniform(0.03, 0.15) * RATE)
        g[pos : pos + on] = 1.0
        pos += on + int(rng.uniform(0.03, 0.2) * RATE)
    return np.stack([0.5 * np.sin(2 * np.pi * freq * t) * g, 0.4 * np.sin(2 * np.pi * other * t)], 1)


def castanets(seconds=2.5, seed=3, amp=0.5):
    """Short, high-passed, decaying clicks at irregular distances, a little softer on the right."""
    rng = np.random.default_rng(seed)
    x = np.zeros((int(seconds * RATE), 2))
    pos = int(0.1 * RATE)
    while pos < len(x) - 3000:
        n = int(rng.integers(200, 1500))
        click = np.diff(np.concatenate([[0.0], rng.standard_normal(n)])) * np.exp(-np.arange(n) / (n / 6))
        click *= amp / np.max(np.abs(click))
        x[pos : pos + n] += np.stack([click, 0.8 * click], 1)
        pos += int(rng.integers(int(0.06 * RATE), int(0.3 * RATE)))
    return x


def sweep(seconds=4.0, f0=100.0, f1=18000.0, log=False):
    """A steady linear (or logarithmic) sweep, faded in and out over 10 ms (a hard end is a gated tone's case)."""
    t = np.arange(int(seconds * RATE)) / RATE
    if log:
        k = np.log(f1 / f0) / seconds
        x = 0.5 * np.sin(2 * np.pi * f0 * (np.exp(k * t) - 1) / k)
    else:
        x = 0.5 * np.sin(2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds)))
    fade = np.linspace(0.0, 1.0, RATE // 100)
    x[: len(fade)] *= fade
    x[-len(fade) :] *= fade[::-1]
    return np.stack([x, x], 1)


PEAK_SIGNALS = {
    "gate12k-200ms": lambda: gate(12000, 0.2, 0.3),
    "gate12k-500ms": lambda: gate(12000, 0.5, 0.3),
    "gate15k-200ms": lambda: gate(15000, 0.2, 0.3),
    "gate9k-200ms": lambda: gate(9000, 0.2, 0.3),
    "gate9k-50ms": lambda: gate(9000, 0.05, 0.1),
    "gate5k-50ms": lambda: gate(5000, 0.05, 0.1),
    "gate12k-50ms": lambda: gate(12000, 0.05, 0.1),
    "gate15k-50ms": lambda: gate(15000, 0.05, 0.1),
    "gate15k-500ms": lambda: gate(15000, 0.5, 0.3),
    "gate5k-200ms": lambda: gate(5000, 0.2, 0.3),
    "gate5k-500ms": lambda: gate(5000, 0.5, 0.3),
    "gate9k-500ms": lambda: gate(9000, 0.5, 0.3),
    "gate9k-apart": lambda: gate_apart(9000, 0.2, 0.2),
    "castanets": castanets,
    "sweep": sweep,
    "castanets-s5": lambda: castanets(seed=5),
    "castanets-hot": lambda: castanets(seed=7, amp=0.7),
    "sweep-fast": lambda: sweep(1.5, 200.0, 20000.0),
    "sweep-down": lambda: sweep(4.0, 18000.0, 100.0),
    "sweep-log": lambda: sweep(5.0, 50.0, 20000.0, log=True),
    "sweep-slow": lambda: sweep(2.0, 4000.0, 7000.0),
    "beside-gate14k": lambda: beside_gate(14000, 0.3, 0.3),
    "beside-gate12k": lambda: beside_gate(12000, 0.3, 0.3),
    "beside-gate11k": lambda: beside_gate(11000, 0.3, 0.3),
    "beside-gate8300": lambda: beside_gate(8300, 0.1, 0.2),
    "gate5376-beside8242": lambda: gate_beside_steady(5376, 8242, 0.047, 0.083),
    "gates5376-random": lambda: random_gates_beside_steady(5376, 8242, 25),
}

# signal, coding rate, mode, bit rate: a few of the grid of rates, modes and bit rates with SBR.
# A case whose decoded peak gave way to the rebuilt band's level on music and speech (the README names it),
# with the bound it is held to instead: a 5.4 kHz tone gated beside a steady 8.2 kHz one, whose envelopes
# read as program material (a steady bed never quiet): +3.4 dB.
FIDELITY_FIRST = {("gate5376-beside8242", 44100, "stereo-mono-sbr", 46000): 3.6}
PEAK_CASES = [
    ("gate12k-200ms", 44100, "mono", 24000),
    ("gate12k-500ms", 44100, "mono", 48000),
    ("gate15k-200ms", 44100, "stereo-mono-sbr", 64000),
    ("gate9k-200ms", 32000, "stereo", 48000),
    ("gate9k-200ms", 44100, "mono", 12000),
    ("gate12k-200ms", 44100, "stereo", 32000),
    ("gate9k-50ms", 44100, "dual-mono", 64000),
    ("gate5k-50ms", 24000, "mono", 12000),
    ("gate12k-50ms", 32000, "stereo", 64000),
    # A tone switching on or off: the low band's click beside the sinusoid (also where the switch falls
    # at a frame's start), the tone's flagged neighbour in a low-resolution envelope, the sinusoid's
    # level rounded up beside the click.
    ("gate9k-50ms", 44100, "stereo", 32000),
    ("gate12k-50ms", 44100, "stereo", 64000),
    ("gate9k-500ms", 44100, "dual-mono", 64000),
    ("gate9k-apart", 44100, "stereo-mono-sbr", 64000),
    ("gate5k-500ms", 44100, "stereo", 32000),
    # A tone just above the crossover: the core plays the low part of its click.
    ("gate5k-200ms", 44100, "mono", 12000),
    ("castanets", 44100, "stereo", 96000),
    ("castanets", 22050, "dual-mono", 32000),
    ("sweep", 44100, "mono", 48000),
    ("sweep", 32000, "stereo", 64000),
    # Two patches copy one click's low band: the copies peak together.
    ("castanets-s5", 44100, "mono", 48000),
    ("sweep-fast", 32000, "mono", 12000),
    ("sweep-fast", 32000, "dual-mono", 32000),
    ("sweep-down", 44100, "mono", 12000),
    ("sweep-log", 44100, "mono", 48000),
    ("sweep-slow", 24000, "mono", 12000),
    ("gate5k-500ms", 32000, "mono", 48000),
    ("castanets-hot", 44100, "mono", 48000),
    ("gate15k-500ms", 32000, "dual-mono", 64000),
    # At 32 kHz whole-kilohertz tones sit on QMF channel borders: a tone over a silent low band (its
    # source holds only leakage), on the border of two bands, or near the top of the range.
    ("gate9k-50ms", 32000, "stereo", 32000),
    ("gate12k-50ms", 32000, "mono", 24000),
    ("gate9k-50ms", 32000, "mono", 48000),
    ("gate15k-50ms", 32000, "dual-mono", 64000),
    ("gate15k-500ms", 32000, "stereo-mono-sbr", 64000),
    # A transient's low-resolution band spreads its energy evenly: the part of a click's spread far
    # from the tone must not take more than the input holds there.
    ("gate12k-500ms", 32000, "dual-mono", 64000),
    ("gate12k-50ms", 32000, "stereo-mono-sbr", 64000),
    ("castanets", 44100, "stereo", 64000),
    ("gate5k-50ms", 44100, "mono", 24000),
    ("sweep", 44100, "mono", 12000),
    # A fast sweep entering the rebuilt range: the bands it enters hold their source's energy where
    # the core still plays it, just below.
    ("sweep-fast", 32000, "mono", 24000),
    # A tone over a starved low band while the other channel switches its own: the core's stereo coding
    # leaks that click into this channel's low band, which the decoder copies up beside the sinusoid.
    ("gate9k-apart", 32000, "stereo-mono-sbr", 32000),
    # A fast sweep at the lowest rate, after its onset's short blocks: the core must not code the
    # passage at 14 dB SNR while the reservoir stands full.
    ("sweep-fast", 44100, "mono", 12000),
    # A tone gated just above the crossover: the core plays the low part of its click, which the
    # decoder's sinusoid meets in any phase.
    ("gate5k-50ms", 44100, "dual-mono", 32000),
    # One channel steady while the other switches the same tone, coded as a coupled pair where both
    # sound: the second channel's values after a coupled frame, and a tone on the border of two bands
    # whose added sinusoid each channel places in its own band.
    ("beside-gate14k", 44100, "stereo", 48000),
    ("beside-gate12k", 44100, "stereo", 48000),
    ("beside-gate11k", 32000, "stereo", 32000),
    ("beside-gate8300", 44100, "stereo", 48000),
    # A tone just under the crossover switched on at one frame's end and off in the next, at a bit rate
    # between the usual steps: the next frame points at the switch-off, and the onset's click carried
    # into its first envelope must still be judged as a click there (uncut, its copy summed with the
    # core's onset: +3.2 dB).
    ("gate5376-beside8242", 44100, "stereo-mono-sbr", 46000),
    # The same tone in random gates: the core spreads a switch over its short block, its tone at full
    # level where the input's low band still rises; the click's copies must leave room for it there
    # (+3.4 dB).
    ("gates5376-random", 44100, "stereo-mono-sbr", 46000),
]


@pytest.mark.parametrize("signal_name,rate,mode,bitrate", PEAK_CASES)
def test_decoded_peak_stays_with_the_input(tmp_path, signal_name, rate, mode, bitrate):
    # Gated high tones, clicks and a sweep at several coding rates, modes and bit rates: in both
    # decoders no channel plays more than 3 dB above its own input's peak, and none clips where its
    # input peaks at -3 dBFS or below.
    x = PEAK_SIGNALS[signal_name]()
    if mode == "mono":
        x = x[:, :1]
    src = tmp_path / "in.wav"
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    wavfile.write(src, RATE, pcm)
    out = tmp_path / "out.aac"
    run = subprocess.run([BINARY, "--transport", "adts", "--bitrate", str(bitrate), "--mode", mode, "--rate",
                          str(rate), str(src), str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    peak_in = 20 * np.log10(np.max(np.abs(pcm), axis=0) / 32767)
    for decoder in ("ffmpeg", "faad"):
        _, y = decode_float(out, decoder)
        y = y.reshape(len(y), -1)
        # A decoder may play a mono stream on two channels, both the one coded.
        assert y.shape[1] == pcm.shape[1] or pcm.shape[1] == 1, y.shape
        for c in range(y.shape[1]):
            ref = peak_in[min(c, pcm.shape[1] - 1)]
            over = 20 * np.log10(np.max(np.abs(y[:, c]))) - ref
            print("FIGURES peak table", signal_name, rate, mode, bitrate, decoder, c, round(over, 1))
            bound = FIDELITY_FIRST.get((signal_name, rate, mode, bitrate), 3.0)
            assert over <= bound, f"{decoder} channel {c}: decoded peak {over:+.1f} dB over its input's"
            if ref <= -3.0:
                assert np.count_nonzero(np.abs(y[:, c]) >= 1.0) == 0, f"{decoder} channel {c}: samples clip"


def stft_power(x):
    f, _, z = signal.stft(x, RATE, nperseg=FRAME, noverlap=0, boundary=None, padded=False, axis=0)
    return f, np.abs(z) ** 2  # [frequency, channel, frame]


@pytest.mark.parametrize("transport,decoder,fmt", DECODERS)
def test_high_band_energy_per_frame_beside_a_tone(tmp_path, transport, decoder, fmt):
    # 12 kHz tone bursts at varied onsets over a quiet floor: the added sinusoid and the envelope
    # compensation of its neighbour band act here. In every frame well inside a burst the decoded
    # 6-16 kHz energy stays with the input's (a neighbour band raised to the tone's level breaks it).
    rng = np.random.default_rng(5)
    n = 4 * RATE
    t = np.arange(n) / RATE
    x = np.zeros(n)
    for k, s in enumerate(np.arange(0.3, 3.6, 0.55)):
        a = int((s + 0.013 * k) * RATE)
        x[a : a + int(0.3 * RATE)] += 0.3 * np.sin(2 * np.pi * 12000 * t[a : a + int(0.3 * RATE)])
    x += 0.003 * signal.sosfilt(signal.butter(4, 500 / (RATE / 2), btype="high", output="sos"), rng.standard_normal(n))
    x = np.stack([x, x], 1)
    y = decode(encode(tmp_path, x, transport), decoder, fmt, n)
    f, px = stft_power(x[:, :1])
    _, py = stft_power(y[:, :1])
    sel = (f >= 6000) & (f < 16000)
    e_in = db(np.sum(px[sel, 0], axis=0))
    e_out = db(np.sum(py[sel, 0], axis=0))
    on = e_in > e_in.max() - 10
    steady = on.copy()
    steady[1:] &= on[:-1]
    steady[:-1] &= on[1:]
    assert np.count_nonzero(steady) > 20
    diff = (e_out - e_in)[steady]
    print("FIGURES tone12k per-frame", transport, decoder, round(float(diff.min()), 1), round(float(diff.max()), 1))
    assert np.all(np.abs(diff) < 2.5), f"frames {np.flatnonzero(np.abs(diff) >= 2.5)}: {diff[np.abs(diff) >= 2.5]} dB"


@pytest.mark.parametrize("transport,decoder,fmt", DECODERS)
def test_noise_floor_stays_in_its_channel(tmp_path, transport, decoder, fmt):
    # Harmonic tones below the crossover in both channels; above it the left channel goes on with
    # tones while the right one mixes in noise. The noise floor the encoder sends for the pair
    # (coupled as level and balance in some frames) must leave the left high band tonal and the
    # right one noisy: a balance sent the wrong way round puts the right's noise into the left.
    rng = np.random.default_rng(9)
    n = 4 * RATE
    t = np.arange(n) / RATE

    def harmonics(lo, hi, amp):
        z = np.zeros(n)
        for k in range(int(np.ceil(lo / 441.0)), int(hi / 441.0) + 1):
            z += amp * np.sin(2 * np.pi * 441.0 * k * t + rng.uniform(0, 2 * np.pi))
        return z

    low = harmonics(200, 5000, 0.03)
    tonal = harmonics(5500, 15000, 0.01)
    noise = signal.sosfilt(signal.butter(8, [5500 / (RATE / 2), 15000 / (RATE / 2)], btype="band", output="sos"),
                           rng.standard_normal(n))
    noise *= np.std(tonal) / np.std(noise)
    x = np.stack([low + tonal, low + 0.8 * tonal + 0.2 * noise], 1)
    y = decode(encode(tmp_path, x, transport), decoder, fmt, n)

    def flatness(z):
        f, p = signal.welch(z[RATE // 2 : -RATE // 2], RATE, nperseg=8192, axis=0)
        q = p[(f >= 6500) & (f < 13000)]
        return 10 * np.log10(np.exp(np.mean(np.log(q + 1e-30), axis=0)) / np.mean(q, axis=0))

    fin, fout = flatness(x), flatness(y)
    print("FIGURES flatness", transport, decoder, np.round(fin, 1), np.round(fout, 1))
    assert fout[0] < -35.0, f"left high band flatness {fout[0]:.1f} dB: noise where the input has tones"
    assert fout[1] > fout[0] + 15.0, "the right high band is no noisier than the left"
