"""The whole encoder (SBR on, standard layout) through kestrom-encode, decoded by standard decoders.

ffmpeg reads ADTS and LOAS, faad ADTS. Each stream must decode without error at the input rate
(the decoder found the SBR data), last at least as long as the input plus the encoder's delay, keep
the low band (SNR after aligning the delay) and rebuild the high band's energies on stationary
signals."""
import os
import subprocess

import numpy as np
import pytest
import scipy.io.wavfile as wavfile
import scipy.signal as signal

RATE = 44100
SECONDS = 3.0
DELAY = 6144  # encoder and decoder, measured with an impulse (ffmpeg)
FAAD_LEAD = 2048  # faad drops its first decoded frame
BINARY = os.path.join(os.environ["KESTROM_BINARY_DIR"], "bin", "kestrom-encode")
HIGH_BANDS = [(7000, 9000), (9000, 11500), (11500, 14000)]


def make(kind, channels, seed=7):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    rng = np.random.default_rng(seed)
    out = []
    for c in range(channels):
        if kind == "white":
            x = 0.1 * rng.standard_normal(n)
        elif kind == "pink":
            w = rng.standard_normal(n)
            b, a = [0.049922035, -0.095993537, 0.050612699, -0.004408786], [1, -2.494956002, 2.017265875, -0.522189400]
            x = signal.lfilter(b, a, w)
            x = 0.15 * x / np.std(x)
        elif kind == "tones-noise":
            x = 0.2 * np.sin(2 * np.pi * (440 + 220 * c) * t) + 0.1 * np.sin(2 * np.pi * 1250 * t) + 0.03 * rng.standard_normal(n)
        elif kind == "sweep":
            x = 0.3 * np.sin(2 * np.pi * (100 * t + 600 * t * t))
        elif kind == "transients":
            x = 0.05 * np.sin(2 * np.pi * 330 * t)
            for s in range(int(0.2 * RATE), n, int(0.37 * RATE)):
                x[s : s + 400] += 0.5 * rng.standard_normal(400) * np.exp(-np.arange(400) / 80)
        else:
            x = np.zeros(n)
        out.append(x)
    return np.stack(out, 1)


def encode(tmp_path, x, transport, mode):
    src = tmp_path / "in.wav"
    wavfile.write(src, RATE, np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16))
    out = tmp_path / f"out.{transport}"
    run = subprocess.run([BINARY, "--transport", transport, "--layout", "standard", "--bitrate", "48000",
                          "--mode", mode, str(src), str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "SBR on" in run.stderr
    return out


def decode(path, decoder, fmt):
    wav = str(path) + f".{decoder}.wav"
    if decoder == "ffmpeg":
        run = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", fmt, "-i", str(path), "-f", "wav", wav],
                             capture_output=True, text=True)
        assert run.returncode == 0 and run.stderr.strip() == "", run.stderr
    else:
        run = subprocess.run(["faad", "-q", "-o", wav, str(path)], capture_output=True, text=True)
        assert run.returncode == 0 and "error" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
    rate, y = wavfile.read(wav)
    if y.ndim == 1:
        y = y[:, None]
    return rate, y.astype(float) / 32768.0


def lowband(x):
    sos = signal.butter(8, 3000 / (RATE / 2), output="sos")
    return signal.sosfiltfilt(sos, x, axis=0)


def band_db(x, lo, hi):
    f, p = signal.welch(x, RATE, nperseg=2048, axis=0)
    sel = (f >= lo) & (f < hi)
    return 10 * np.log10(np.sum(p[sel], axis=0) + 1e-20)


# signal, channels, mode, low-band SNR floor (dB), check the high band
CASES = [
    ("white", 2, "stereo", 3.0, True),
    ("pink", 2, "stereo", 10.0, True),
    ("tones-noise", 2, "stereo", 15.0, False),
    ("sweep", 2, "stereo", 15.0, False),
    ("transients", 2, "stereo", 6.0, False),
    ("white", 1, "mono", 3.0, True),
    ("pink", 2, "mono", 10.0, True),
    ("pink", 2, "stereo-mono-sbr", 10.0, True),
    ("tones-noise", 1, "mono", 15.0, False),
    ("pink", 2, "dual-mono", 8.0, True),
]
RESULTS = []


@pytest.mark.parametrize("transport,decoder,fmt", [("adts", "ffmpeg", "aac"), ("loas", "ffmpeg", "loas"),
                                                   ("adts", "faad", "")])
@pytest.mark.parametrize("kind,channels,mode,snr_floor,high", CASES)
def test_standard_decoders_read_the_whole_encoder(tmp_path, transport, decoder, fmt, kind, channels, mode,
                                                  snr_floor, high):
    x = make(kind, channels)
    if mode == "mono":
        ref = x.mean(axis=1, keepdims=True)
    else:
        ref = x
    path = encode(tmp_path, x, transport, mode)
    rate, y = decode(path, decoder, fmt)
    assert rate == RATE  # SBR found: output at the input rate, not the 22050 Hz core rate
    out_channels = ref.shape[1]
    assert y.shape[1] >= out_channels
    delay = DELAY - (FAAD_LEAD if decoder == "faad" else 0)
    assert len(y) >= len(x) + delay - 2048
    y = y[delay : delay + len(x), :out_channels]
    if y.shape[1] == 1 and ref.shape[1] == 1 and y.shape[0] < ref.shape[0]:
        ref = ref[: y.shape[0]]
    lo_ref, lo_out = lowband(ref), lowband(y)
    edge = int(0.3 * RATE)
    err = lo_out[edge:-edge] - lo_ref[edge:-edge]
    line = [kind, mode, transport, decoder]
    if kind == "silence":
        assert np.abs(y).max() < 4 / 32768
        return
    snr = 10 * np.log10(np.sum(lo_ref[edge:-edge] ** 2) / np.sum(err ** 2))
    line.append(round(float(snr), 1))
    assert snr > snr_floor, f"low-band SNR {snr:.1f} dB"
    if high:
        worst = 0.0
        for lo, hi in HIGH_BANDS:
            diff = band_db(y[edge:-edge], lo, hi) - band_db(ref[edge:-edge], lo, hi)
            worst = max(worst, float(np.max(np.abs(diff))))
        line.append(round(worst, 1))
        assert worst < 4.0, f"high band off by {worst:.1f} dB"
    print("FIGURES", line)


def test_silence_decodes_silent(tmp_path):
    path = encode(tmp_path, make("silence", 2), "adts", "stereo")
    rate, y = decode(path, "ffmpeg", "aac")
    assert rate == RATE and np.abs(y).max() < 4 / 32768


def test_panning_mode_reaches_ffmpeg_as_its_mono_mix(tmp_path):
    # Standard decoders do not apply the panning data: ffmpeg plays the mono core with its SBR band
    # in both channels (faad stops inside such a stream, so the README names the mode).
    x = make("tones-noise", 2)
    x[:, 1] *= 0.25
    path = encode(tmp_path, x, "adts", "panning")
    rate, y = decode(path, "ffmpeg", "aac")
    assert rate == RATE
    y = lowband(y[DELAY : DELAY + len(x)])
    mix = lowband(x.mean(axis=1))
    edge = int(0.3 * RATE)
    for c in range(y.shape[1]):
        err = y[edge:-edge, c] - mix[edge:-edge]
        assert 10 * np.log10(np.sum(mix[edge:-edge] ** 2) / np.sum(err ** 2)) > 15.0


def test_impulse_delay(tmp_path):
    x = np.zeros((RATE, 2))
    x[10000, :] = 0.9
    path = encode(tmp_path, x, "adts", "stereo")
    _, y = decode(path, "ffmpeg", "aac")
    peak = int(np.argmax(np.abs(lowband(y[:, 0]))))
    assert abs(peak - 10000 - DELAY) <= 2


def speech_like(seconds=4.0, seed=3):
    """Voiced syllables (a gliding pulse train through changing formants), fricatives and pauses."""
    rng = np.random.default_rng(seed)
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    f0 = 140 + 40 * np.sin(2 * np.pi * 0.7 * t) + 20 * np.sin(2 * np.pi * 2.3 * t)
    pulses = (np.diff(np.floor(np.cumsum(f0) / RATE), prepend=0) > 0).astype(float)
    formants = [(700, 1200, 2600), (300, 2300, 3000), (500, 900, 2400), (400, 1700, 2500), (600, 1000, 2700)]
    x = np.zeros(n)
    syllable = int(0.16 * RATE)
    for k, s in enumerate(range(0, n, syllable)):
        e = min(n, s + syllable)
        y = pulses[s:e] + 0.05 * rng.standard_normal(e - s)
        if k % 4 == 3:
            y = 0.3 * rng.standard_normal(e - s)
        for f in formants[k % 5]:
            b, a = signal.iirpeak(f, 8, RATE)
            y = signal.lfilter(b, a, y)
        envelope = np.sin(np.pi * np.arange(e - s) / (e - s)) ** 0.5
        x[s:e] = y * envelope * (0.02 if k % 7 == 6 else 1.0)
    return 0.25 * x / np.max(np.abs(x))


def channel_snrs(tmp_path, x, options, name):
    src = tmp_path / f"{name}.wav"
    wavfile.write(src, RATE, np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16))
    out = tmp_path / f"{name}.adts"
    run = subprocess.run([BINARY, "--transport", "adts", "--mode", "dual-mono", *options, str(src), str(out)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    _, y = decode(out, "ffmpeg", "aac")
    ref = lowband(x)
    got = lowband(y[:, :2])
    # Align on the first channel (the delay differs with and without SBR).
    lag = int(np.argmax(signal.correlate(got[:, 0], ref[:, 0], mode="full"))) - (len(ref) - 1)
    got = got[lag : lag + len(ref)]
    edge = int(0.3 * RATE)
    ref, got = ref[edge : len(got) - edge], got[edge : len(got) - edge]
    return [float(10 * np.log10(np.sum(ref[:, c] ** 2) / np.sum((got[:, c] - ref[:, c]) ** 2))) for c in range(2)]


@pytest.mark.parametrize("options", [["--bitrate", "48000"], ["--no-sbr", "--bitrate", "96000"]],
                         ids=["sbr-48000", "core-96000"])
def test_dual_mono_codes_both_positions_alike(tmp_path, options):
    # Each element of dual mono has half the bits, whether it comes first or second in the frame.
    speech, other = speech_like(), 0.7 * speech_like(seed=9)
    same = channel_snrs(tmp_path, np.stack([speech, speech], 1), options, "same")
    first = channel_snrs(tmp_path, np.stack([speech, other], 1), options, "first")[0]
    second = channel_snrs(tmp_path, np.stack([other, speech], 1), options, "second")[1]
    print("FIGURES dual mono", options, "same signal:", [round(v, 1) for v in same],
          "speech first/second:", round(first, 1), round(second, 1))
    assert min(same) > 6.0 and min(first, second) > 6.0
    assert abs(same[0] - same[1]) <= 1.0, same
    assert abs(first - second) <= 1.0, (first, second)
