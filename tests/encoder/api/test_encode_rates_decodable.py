"""kestrom-encode without SBR and at the lower coding rates, decoded by standard decoders.

Every stream must decode at its coding rate (faad plays a stream coded at 24000 Hz or below without
SBR at twice the rate), line up with the input by the delay the encoder states, keep the low band,
hold its bit rate (the reservoir starts full, so over the file the stream spends at most its bit
rate plus one reservoir, and fill keeps it from falling short) and keep every frame within the decoder's buffer. The input
resampler is checked through the decoded sound: a tone keeps its frequency and level, and a tone
above the new Nyquist frequency leaves nothing behind (no alias in the coded band)."""
import os
import subprocess

import numpy as np
import pytest
import scipy.io.wavfile as wavfile
import scipy.signal as signal

RATE = 44100
SECONDS = 3.0
BINARY = os.path.join(os.environ["KESTROM_BINARY_DIR"], "bin", "kestrom-encode")
DECODER_SBR_DELAY = 962  # a decoder's SBR filter banks, output samples

# coding rate, SBR, channels, mode, bit rate, low-band SNR floor (dB)
CASES = [
    (44100, True, 2, "stereo", 48000, 12.0),
    (32000, True, 2, "stereo", 48000, 12.0),
    (24000, True, 1, "mono", 14000, 8.0),
    (22050, True, 1, "mono", 14000, 8.0),
    (44100, False, 2, "stereo", 96000, 15.0),
    (32000, False, 2, "stereo", 64000, 15.0),
    (24000, False, 2, "stereo", 48000, 12.0),
    (22050, False, 1, "mono", 32000, 15.0),
    (16000, False, 1, "mono", 24000, 12.0),
    (8000, False, 1, "mono", 12000, 8.0),
]
DECODERS = [("adts", "ffmpeg", "aac"), ("loas", "ffmpeg", "loas"), ("adts", "faad", "")]


def music(channels, seed=11):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    rng = np.random.default_rng(seed)
    out = []
    for c in range(channels):
        x = 0.2 * np.sin(2 * np.pi * (440 + 110 * c) * t) + 0.1 * np.sin(2 * np.pi * 1250 * t)
        x += 0.05 * np.sin(2 * np.pi * 2600 * t) * (1 + np.sin(2 * np.pi * 1.5 * t))
        x += signal.lfilter([1.0], [1.0, -0.9], 0.01 * rng.standard_normal(n))
        out.append(x)
    return np.stack(out, 1)


def write_wav(path, x):
    wavfile.write(path, RATE, np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16))


def encode(tmp_path, x, rate, sbr, mode, bitrate, transport):
    src = tmp_path / "in.wav"
    write_wav(src, x)
    out = tmp_path / f"out.{transport}"
    args = [BINARY, "--transport", transport, "--bitrate", str(bitrate), "--mode", mode, "--rate", str(rate)]
    if not sbr:
        args.append("--no-sbr")
    run = subprocess.run(args + [str(src), str(out)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert f"coding rate {rate} Hz, SBR {'on' if sbr else 'off'}" in run.stderr, run.stderr
    delay = int(run.stderr.split("delay ")[1].split(" ")[0])
    stated = int(run.stderr.split(" bit/s (")[0].rsplit(" ", 1)[1])
    return out, delay, stated


def decode(path, decoder, fmt):
    wav = str(path) + f".{decoder}.wav"
    if decoder == "ffmpeg":
        run = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", fmt, "-i", str(path), "-f", "wav", wav],
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0 and run.stderr.strip() == "", run.stderr
    else:
        run = subprocess.run(["faad", "-q", "-o", wav, str(path)], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0 and "error" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
    rate, y = wavfile.read(wav)
    if y.ndim == 1:
        y = y[:, None]
    return rate, y.astype(float) / 32768.0


def frames_of(data, transport):
    """Sizes in bytes of the stream's frames, from the ADTS or LOAS headers."""
    sizes = []
    at = 0
    while at + 7 <= len(data):
        if transport == "adts":
            assert data[at] == 0xFF and data[at + 1] & 0xF0 == 0xF0, f"no ADTS sync at {at}"
            size = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        else:
            assert data[at] == 0x56 and data[at + 1] & 0xE0 == 0xE0, f"no LOAS sync at {at}"
            size = 3 + (((data[at + 1] & 0x1F) << 8) | data[at + 2])
        assert size > 0
        sizes.append(size)
        at += size
    assert at == len(data)
    return sizes


def output_rate_and_delay(rate, sbr, delay, decoder):
    """The decoder's output rate and where the input starts in its output."""
    if decoder == "ffmpeg":
        return rate, delay
    if sbr:
        return rate, delay - 2048  # faad drops its first frame (1024 core samples)
    if rate <= 24000:
        # faad assumes SBR at these rates: twice the rate, behind its own SBR filter banks.
        return 2 * rate, 2 * (delay - 1024) + DECODER_SBR_DELAY
    return rate, delay - 1024


def resampled(x, rate):
    g = np.gcd(RATE, rate)
    return signal.resample_poly(x, rate // g, RATE // g, axis=0)


def lowband(x, rate):
    sos = signal.butter(8, min(3000, 0.35 * rate) / (rate / 2), output="sos")
    return signal.sosfiltfilt(sos, x, axis=0)


@pytest.mark.parametrize("transport,decoder,fmt", DECODERS)
@pytest.mark.parametrize("rate,sbr,channels,mode,bitrate,snr_floor", CASES)
def test_standard_decoders_read_every_coding_rate(tmp_path, transport, decoder, fmt, rate, sbr, channels, mode,
                                                  bitrate, snr_floor):
    x = music(channels)
    path, delay, stated = encode(tmp_path, x, rate, sbr, mode, bitrate, transport)
    out_rate, start = output_rate_and_delay(rate, sbr, delay, decoder)
    got_rate, y = decode(path, decoder, fmt)
    assert got_rate == out_rate

    # Bit rate and worst frame from the stream itself.
    sizes = frames_of(path.read_bytes(), transport)
    block = 2048 if sbr else 1024
    seconds = len(sizes) * block / rate
    measured = 8 * sum(sizes) / seconds
    reservoir = min(6144 * channels, 8 * stated * block // rate)
    assert 0.99 * stated <= measured <= stated + (reservoir + 8 * len(sizes)) / seconds, measured
    worst = max(sizes)
    assert 8 * worst <= 6144 * channels + 8 * stated * block // rate

    ref = resampled(x, out_rate)
    assert len(y) >= len(ref) + start - block * out_rate // rate
    y = y[start : start + len(ref), :channels]
    ref = ref[: len(y)]
    lo_ref, lo_out = lowband(ref, out_rate), lowband(y, out_rate)
    edge = int(0.3 * out_rate)
    err = lo_out[edge:-edge] - lo_ref[edge:-edge]
    snr = 10 * np.log10(np.sum(lo_ref[edge:-edge] ** 2) / np.sum(err ** 2))
    print("FIGURES", rate, "SBR" if sbr else "core", mode, transport, decoder, f"snr {snr:.1f} dB",
          f"rate {measured:.0f} of {stated} bit/s", f"worst frame {worst} bytes")
    assert snr > snr_floor, f"low-band SNR {snr:.1f} dB"


@pytest.mark.parametrize("transport,decoder,fmt", DECODERS)
@pytest.mark.parametrize("rate,sbr,channels,mode,bitrate,snr_floor", CASES)
def test_a_click_comes_out_after_the_stated_delay(tmp_path, transport, decoder, fmt, rate, sbr, channels, mode,
                                                  bitrate, snr_floor):
    x = np.zeros((RATE, channels))
    x[10000, :] = 0.9
    path, delay, _ = encode(tmp_path, x, rate, sbr, mode, bitrate, transport)
    out_rate, start = output_rate_and_delay(rate, sbr, delay, decoder)
    _, y = decode(path, decoder, fmt)
    peak = int(np.argmax(np.abs(lowband(y[:, 0], out_rate))))
    expected = 10000 * out_rate / RATE + start
    # The delay is stated in whole samples: the resampler's fraction of a sample, and twice that
    # where faad doubles the rate.
    slack = 0.5 if rate == RATE else (1.0 if out_rate == rate else 1.5)
    assert abs(peak - expected) <= slack, f"click at {peak}, expected {expected:.1f}"


def tone_figures(y, rate):
    """Frequency (Hz, interpolated peak) and RMS level (dB) of the strongest tone."""
    w = np.hanning(len(y))
    spec = np.abs(np.fft.rfft(y * w))
    k = int(np.argmax(spec[1:])) + 1
    a, b, c = np.log(spec[k - 1 : k + 2])
    frequency = (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(y)
    return frequency, 20 * np.log10(np.sqrt(np.mean(y ** 2)))


@pytest.mark.parametrize("rate,sbr,mode,bitrate,frequency", [
    (32000, True, "stereo", 48000, 1000.0),
    (32000, False, "stereo", 64000, 3000.0),
    (24000, False, "stereo", 48000, 1000.0),
    (22050, True, "mono", 14000, 2500.0),
    (8000, False, "mono", 12000, 700.0),
])
def test_resampled_tone_keeps_frequency_and_level(tmp_path, rate, sbr, mode, bitrate, frequency):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    channels = 2 if mode == "stereo" else 1
    x = np.stack([0.25 * np.sin(2 * np.pi * frequency * t)] * channels, 1)
    path, delay, _ = encode(tmp_path, x, rate, sbr, mode, bitrate, "adts")
    got_rate, y = decode(path, "ffmpeg", "aac")
    assert got_rate == rate
    y = y[delay + rate // 2 : delay + int(2.5 * rate), 0]
    f, level = tone_figures(y, rate)
    assert abs(f - frequency) < 0.05, f"{f:.3f} Hz"
    assert abs(level - 20 * np.log10(0.25 / np.sqrt(2))) < 0.5, f"{level:.2f} dB"


@pytest.mark.parametrize("rate,sbr,mode,bitrate,frequency", [
    (32000, True, "stereo", 48000, 20000.0),  # would fold to 12000 Hz, inside the SBR band
    (24000, False, "stereo", 48000, 17000.0),  # would fold to 7000 Hz, inside the core band
    (22050, False, "mono", 32000, 15000.0),  # would fold to 7050 Hz
    (8000, False, "mono", 12000, 5000.0),  # would fold to 3000 Hz
])
def test_nothing_folds_back_from_above_the_new_nyquist(tmp_path, rate, sbr, mode, bitrate, frequency):
    n = int(RATE * SECONDS)
    t = np.arange(n) / RATE
    channels = 2 if mode == "stereo" else 1
    # A quiet tone in the band marks where the signal is; the loud one above must vanish.
    x = np.stack([0.5 * np.sin(2 * np.pi * frequency * t) + 0.005 * np.sin(2 * np.pi * 500 * t)] * channels, 1)
    path, delay, _ = encode(tmp_path, x, rate, sbr, mode, bitrate, "adts")
    got_rate, y = decode(path, "ffmpeg", "aac")
    assert got_rate == rate
    y = y[delay + rate // 2 : delay + int(2.5 * rate), 0]
    f, p = signal.welch(y, rate, nperseg=4096)
    alias = abs(rate - frequency)
    near = (f > alias - 200) & (f < alias + 200)
    alias_db = 10 * np.log10(np.sum(p[near]) * (f[1] - f[0]) + 1e-20)
    # The loud tone stands at -9 dB RMS; its alias must stay 60 dB below it.
    assert alias_db < -69.0, f"alias at {alias:.0f} Hz: {alias_db:.1f} dB"
