"""Standard decoders read the SBR payloads: the probe carries them in ADTS frames around a silent
core (so the decoded high band comes from the SBR data alone), ffmpeg and faad decode them, and the
decoded high band is measured against the input."""

import os
import subprocess
import wave

import numpy as np
import pytest

BINARY_DIR = os.environ.get("KESTROM_BINARY_DIR", "build-test")
PROBE = os.path.join(BINARY_DIR, "tests", "encoder", "sbr", "sbr_adts_probe")
RATE = 44100


def encode(tmp_path, kind, channels, frames, *extra):
    out = tmp_path / f"{kind}-{channels}-{'-'.join(map(str, extra))}.aac"
    result = subprocess.run([PROBE, str(out), kind, str(channels), str(frames), *map(str, extra)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    words = result.stdout.split()
    crossover, stop = float(words[1]), float(words[4])
    pcm = np.fromfile(str(out) + ".pcm", dtype=np.int16).reshape(-1, channels).astype(float)
    return out, pcm, crossover, stop


def read_wav(path):
    with wave.open(str(path)) as w:
        assert w.getframerate() == RATE
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
        return data.reshape(-1, w.getnchannels()).astype(float)


def decode_ffmpeg(path, channels):
    wav = path.with_suffix(".ffmpeg.wav")
    result = subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(path), "-ac", str(channels), str(wav)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return read_wav(wav)


def decode_faad(path):
    wav = path.with_suffix(".faad.wav")
    result = subprocess.run(["faad", "-q", "-o", str(wav), str(path)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "error" not in (result.stdout + result.stderr).lower()
    return read_wav(wav)


def band_db(x, lo, hi):
    x = x[len(x) // 3: len(x) - 4096]  # steady state: past the start-up, before the tail
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    f = np.fft.rfftfreq(len(x), 1 / RATE)
    return 10 * np.log10(spectrum[(f >= lo) & (f < hi)].mean() + 1e-12)


def sbr_bands(crossover, stop):
    edges = np.linspace(crossover + 300, stop - 300, 4)
    return list(zip(edges[:-1], edges[1:]))


# "unbalanced" has its second channel 12 dB below the first: level and balance must both hold. The
# last two rows send the header's optional fields (frequency scale, noise bands).
@pytest.mark.parametrize("kind, channels, extra", [("noise", 1, ()), ("unbalanced", 2, (40000, 1)),
                                                   ("unbalanced", 2, (40000, 2)), ("unbalanced", 2, (40000, 3)),
                                                   ("noise", 2, (40000, 3)), ("noise", 1, (9000,)),
                                                   ("noise", 2, (64000, 1))])
def test_noise_high_band_comes_back_at_its_level(tmp_path, kind, channels, extra):
    frames = 40
    path, pcm, crossover, stop = encode(tmp_path, kind, channels, frames, *extra)
    for decoded in (decode_ffmpeg(path, channels), decode_faad(path)):
        assert abs(len(decoded) - frames * 2048) <= 2048
        assert decoded.shape[1] >= channels
        for c in range(channels):
            for lo, hi in sbr_bands(crossover, stop):
                # Over a silent core the decoder rebuilds a noise-like band from the noise floor
                # alone: half the band's energy (-3 dB) for white noise.
                difference = band_db(decoded[:, c], lo, hi) - band_db(pcm[:, c], lo, hi)
                assert -6.0 < difference < -1.0, (c, lo, hi, difference)
            # Nothing below the crossover (the core is silent) or above the stop frequency.
            assert band_db(decoded[:, c], 200, crossover - 500) < band_db(pcm[:, c], 200, crossover - 500) - 50
            if stop + 800 < 21000:
                assert band_db(decoded[:, c], stop + 800, 21000) < band_db(pcm[:, c], stop + 800, 21000) - 50


def test_levels_follow_the_input(tmp_path):
    loud, loud_pcm, crossover, stop = encode(tmp_path, "noise", 1, 30)
    quiet, quiet_pcm, _, _ = encode(tmp_path, "quiet-noise", 1, 30)
    a, b = decode_ffmpeg(loud, 1)[:, 0], decode_ffmpeg(quiet, 1)[:, 0]
    for lo, hi in sbr_bands(crossover, stop):
        assert abs((band_db(a, lo, hi) - band_db(b, lo, hi)) - 20.0) < 1.5


def test_tone_is_rebuilt_as_a_sinusoid(tmp_path):
    path, _, crossover, _ = encode(tmp_path, "tone", 1, 40, 44000)
    assert crossover < 9000
    decoded = decode_ffmpeg(path, 1)[:, 0]
    x = decoded[len(decoded) // 3: len(decoded) - 4096]
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    f = np.fft.rfftfreq(len(x), 1 / RATE)
    peak = f[np.argmax(spectrum)]
    assert abs(peak - 9000) < 400  # the decoder places it at the centre of the tone's QMF channel
    assert band_db(decoded, 8700, 9400) > band_db(decoded, 10000, 14000) + 30


@pytest.mark.parametrize("kind, channels", [("silence", 1), ("silence", 2), ("clicks", 2), ("sweep", 1),
                                            ("square", 2)])
def test_every_signal_decodes_cleanly(tmp_path, kind, channels):
    path, _, _, _ = encode(tmp_path, kind, channels, 30)
    for decoded in (decode_ffmpeg(path, channels), decode_faad(path)):
        assert abs(len(decoded) - 30 * 2048) <= 2048
        if kind == "silence":
            assert np.abs(decoded).max() <= 1


def test_panning_extension_decodes_cleanly(tmp_path):
    # Two unrelated channels coded as one with the panning data in the extended data (id 0), which
    # ffmpeg skips. faad reads id 0 as a stereo tool of its own and changes its output channel
    # count mid-stream, so it is no judge of this extension.
    path, pcm, crossover, stop = encode(tmp_path, "noise", 2, 30, 24000, 4)
    mix = 0.5 * (pcm[:, 0] + pcm[:, 1])
    for decoded in (decode_ffmpeg(path, 1),):
        assert abs(len(decoded) - 30 * 2048) <= 2048
        for lo, hi in sbr_bands(crossover, stop):
            difference = band_db(decoded[:, 0], lo, hi) - band_db(mix, lo, hi)
            assert -6.0 < difference < -1.0, (lo, hi, difference)
