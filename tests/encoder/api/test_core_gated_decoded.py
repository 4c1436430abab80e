"""Gated tones through the core coder alone (no SBR), as standard decoders play them.

A tone switched hard on and off puts clicks at its edges into bands far above it. Each case is
drawn from a seeded generator: tone frequency, gate lengths, level, how the two channels are gated,
channel mode, coding rate and bit rate; each stream is decoded by ffmpeg and faad to float, so that
a burst over full scale shows, and its peak is held against the input's."""
import os
import subprocess

import numpy as np
import pytest
import scipy.io.wavfile as wavfile

RATE = 44100
BINARY = os.path.join(os.environ["KESTROM_BINARY_DIR"], "bin", "kestrom-encode")
CODING_RATES = [44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]
MODES = ["mono", "stereo", "dual-mono"]
CASES = 30


def gated_case(seed):
    """One case of the class: its input (44.1 kHz, one or two channels) and its coding settings."""
    rng = np.random.default_rng(seed)
    rate = int(rng.choice(CODING_RATES))
    mode = MODES[int(rng.integers(len(MODES)))]
    channels = 1 if mode == "mono" else 2
    # The core codes 8000 bit/s per channel and up; stay under what the coding rate carries.
    bitrate = int(rng.uniform(8000 * channels, max(8000 * channels, 2.1 * rate))) // 1000 * 1000
    freq = float(rng.uniform(500.0, min(8000.0, 0.3 * rate)))
    on = float(rng.uniform(0.02, 0.2))
    off = float(rng.uniform(0.02, 0.3))
    level = float(rng.uniform(-30.0, -3.0))
    t = np.arange(int(1.5 * RATE)) / RATE
    tone = 10 ** (level / 20) * np.sin(2 * np.pi * freq * t + rng.uniform(0, 2 * np.pi))

    def gate(shift):
        return ((t + shift) % (on + off)) >= off

    arrangement = ["same", "apart", "one"][seed % 3] if channels == 2 else "same"
    if arrangement == "same":
        x = np.stack([tone * gate(0.0)] * channels, 1)
    elif arrangement == "apart":
        x = np.stack([tone * gate(0.0), tone * gate((on + off) * rng.uniform(0.2, 0.8))], 1)
    else:
        x = np.stack([tone * gate(0.0), np.zeros_like(t)], 1)
    name = f"{freq:.0f}Hz {on * 1000:.0f}/{off * 1000:.0f}ms {level:.1f}dB {arrangement} {rate} {mode} {bitrate}"
    return x, rate, mode, bitrate, name


def wide_sweep_gates(seed):
    """A sweep over two octaves or more in short gates (30-100 ms), each gate sweeping it anew after a
    pause of 30-150 ms, at 8-20 kbit/s per channel: within one window it spreads over many bands."""
    rng = np.random.default_rng(seed)
    rate = int(rng.choice(CODING_RATES))
    mode = MODES[int(rng.integers(len(MODES)))]
    channels = 1 if mode == "mono" else 2
    low = (8000 if rate < 44100 else 9000) * channels
    bitrate = int(rng.uniform(low, max(low, min(20000 * channels, 2.1 * rate)))) // 1000 * 1000
    top = 0.45 * rate
    lo = float(np.exp(rng.uniform(np.log(200.0), np.log(top / 4))))
    hi = float(np.exp(rng.uniform(np.log(4 * lo), np.log(top))))
    f0, f1 = (lo, hi) if rng.integers(2) else (hi, lo)
    on = float(rng.uniform(0.03, 0.1))
    off = float(rng.uniform(0.03, 0.15))
    level = float(rng.uniform(-30.0, -3.0))
    t = np.arange(int(1.5 * RATE)) / RATE
    k = np.log(f1 / f0) / on

    def gates(shift):
        u = (t + shift) % (on + off) - off
        return np.where(u >= 0, np.sin(2 * np.pi * f0 * np.expm1(k * np.maximum(u, 0)) / k), 0.0)

    arrangement = ["same", "apart", "one"][seed % 3] if channels == 2 else "same"
    a = 10 ** (level / 20) * gates(0.0)
    if arrangement == "same":
        x = np.stack([a] * channels, 1)
    elif arrangement == "apart":
        x = np.stack([a, 10 ** (level / 20) * gates((on + off) * rng.uniform(0.2, 0.8))], 1)
    else:
        x = np.stack([a, np.zeros_like(t)], 1)
    name = (f"{f0:.0f}->{f1:.0f}Hz {on * 1000:.0f}/{off * 1000:.0f}ms {level:.1f}dB {arrangement} {rate} {mode} "
            f"{bitrate}")
    return x, rate, mode, bitrate, name


def pair_tones_apart(seed):
    """A stereo pair at 17-19 kbit/s, 44.1 kHz, each channel its own tone in regular gates of its own
    (40-120 ms): the second 4-10 % above the first in frequency and 15-22 dB under it, so that a band
    where the two meet is coded in mid and side while its side holds much of the quieter channel's tone."""
    rng = np.random.default_rng(seed)
    freq = float(rng.uniform(500.0, 900.0))
    ratio = float(rng.uniform(1.04, 1.1))
    apart = float(rng.uniform(15.0, 22.0))
    level = float(rng.uniform(-6.0, -3.0))
    bitrate = int(rng.integers(17, 20)) * 1000
    t = np.arange(int(1.2 * RATE)) / RATE

    def gated(f, db, phase):
        on, off = rng.uniform(0.04, 0.12, 2)
        return 10 ** (db / 20) * np.sin(2 * np.pi * f * t + phase) * (((t + rng.uniform(0, 0.1)) % (on + off)) < on)

    x = np.stack([gated(freq, level, 0.0), gated(freq * ratio, level - apart, 1.0)], 1)
    name = f"{freq:.0f}Hz x{ratio:.3f} {apart:.1f}dB apart {level:.1f}dB 44100 stereo {bitrate}"
    return x, 44100, "stereo", bitrate, name


def encode_core(tmp_path, x, rate, mode, bitrate):
    """The input as 16-bit samples, and its stream as the core alone codes it."""
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    src = tmp_path / "in.wav"
    wavfile.write(src, RATE, pcm)
    out = tmp_path / "out.aac"
    run = subprocess.run([BINARY, "--transport", "adts", "--no-sbr", "--bitrate", str(bitrate), "--mode", mode,
                          "--rate", str(rate), str(src), str(out)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return pcm, out


def decode_float(path, decoder):
    wav = str(path) + f".{decoder}.wav"
    if decoder == "ffmpeg":
        run = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "aac", "-i", str(path), "-c:a", "pcm_f32le",
                              "-f", "wav", wav], capture_output=True, text=True)
        assert run.returncode == 0 and run.stderr.strip() == "", run.stderr
    else:
        run = subprocess.run(["faad", "-q", "-b", "4", "-o", wav, str(path)], capture_output=True, text=True)
        assert run.returncode == 0 and "error" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
    _, y = wavfile.read(wav)
    return y.astype(float)


def thirty_ms_gates(shift):
    """A 3 kHz tone in 30 ms gates, the right channel's gates `shift` seconds earlier, stereo at 24 kHz
    and 24 kbit/s."""
    t = np.arange(int(1.5 * RATE)) / RATE
    x = 0.5 * np.sin(2 * np.pi * 3000 * t)
    x = np.stack([x * ((t % 0.06) >= 0.03), x * (((t + shift) % 0.06) >= 0.03)], 1)
    return x, 24000, "stereo", 24000, f"3000Hz 30/30ms -6.0dB shifted {shift * 1000:.0f}ms 24000 stereo 24000"


# Cases of the generator whose long windows' filters gathered the tone's noise at a gate edge more
# sharply than the tone's energy lies there (+3.1 to +5.6 dB before the filters were judged by it).
GATE_EDGE_SEEDS = [117, 209, 285]
# Cases whose lone channel's long, start or stop window kept a filter at well under a bit per line: the
# noise the quantised lines really left stood over a tone ending near the window's edge (+3.8 to
# +6.6 dB, clipping, before the filter was judged after quantisation).
CODED_NOISE_SEEDS = [50, 119, 166, 249, 289, 1251]
# The same in stereo pairs, where the decoder turns mid/side back before its filter (+3.6 to +4.5 dB
# before a pair's filters were judged after quantisation).
PAIR_CODED_NOISE_SEEDS = [4447, 4612, 4912, 5031]
# Cases whose onset's short frame was granted a small share of its demand while the reservoir stood
# full (its PE placed low in the long frames' range): at well under a bit per line the short windows
# left noise at the tone's level just after the gate opened (+3.0 to +4.8 dB before such a frame could
# take up to a third of its demand from the reservoir's upper half).
SHORT_FRAME_RESERVOIR_SEEDS = [3127, 8121, 8211, 8263, 8334, 20236, 20301, 30122, 30131, 30149, 30181, 30309,
                               40054, 40170]

# Cases whose frame, over its bit cap, had its global gain raised past the scalefactors' estimate: a band
# left at values of 1 and 2 had lines at 0.6-0.7 of a step rounded up to whole steps, its decoded energy
# up to 6 dB over the input's (+4.1 dB before such a band's rounded-up lines were set back while that
# brought its energy closer to the input's).
RAISED_GAIN_ROUNDING_SEEDS = [60478]
# A pair's run of short frames at a low rate, the tone steady through most short windows: those windows
# kept the filter found on their whitened lines, which gathered the window's coding noise at one time of
# its 256 samples while the tone was no louder there, and the noise stood over the tone's peak (+4.1 dB
# before a short window's filter was judged, as a long window's is, by where it puts the noise in time).
SHORT_WINDOW_FILTER_SEEDS = [3112]
# Pairs at 22.05 and 24 kHz, 16-18 kbit/s, their tones gated apart: a short window with the gate's edge
# near its middle kept a filter that passed the check on its whitened lines, while the noise its quantised
# lines really left gathered just before the edge and stood over the tone (+3.0 to +3.2 dB before a
# short window's filter was judged after quantisation, as a long window's is).
SHORT_WINDOW_CODED_NOISE_SEEDS = [15025, 75166]
# Sweeps over two octaves or more in short gates at low rates: within one window a sweep spreads about
# evenly over many bands. Over sixteen in a long window, the bands a little over the share that holds a
# band lay anywhere on its path and those beyond them were no part of it; in a group of short windows no
# band was held at all. The unheld bands went to 1 dB SNR or to holes, and the sweep's noise stood over
# its peak (+3.3 to +6.5 dB before the path ran on over every band beside it over its share of the
# budget, in short windows too).
WIDE_SWEEP_SEEDS = [28, 43, 51, 83, 144]


@pytest.mark.parametrize("seed", ["30ms", "30ms-apart"] + list(range(CASES)) + GATE_EDGE_SEEDS + CODED_NOISE_SEEDS
                         + PAIR_CODED_NOISE_SEEDS + SHORT_FRAME_RESERVOIR_SEEDS + RAISED_GAIN_ROUNDING_SEEDS
                         + SHORT_WINDOW_FILTER_SEEDS + SHORT_WINDOW_CODED_NOISE_SEEDS
                         + [f"wide{s}" for s in WIDE_SWEEP_SEEDS])
def test_gated_tone_peak_stays_with_the_input(tmp_path, seed):
    # Both decoders play nothing more than 3 dB over the input's peak, and nothing clips where the
    # input peaks at -3 dBFS or below.
    if seed == "30ms":
        x, rate, mode, bitrate, name = thirty_ms_gates(0.0)
    elif seed == "30ms-apart":
        x, rate, mode, bitrate, name = thirty_ms_gates(0.02)
    elif str(seed).startswith("wide"):
        x, rate, mode, bitrate, name = wide_sweep_gates(int(seed[len("wide"):]))
    else:
        x, rate, mode, bitrate, name = gated_case(seed)
    pcm, out = encode_core(tmp_path, x, rate, mode, bitrate)
    peak_in = 20 * np.log10(np.max(np.abs(pcm)) / 32767)
    for decoder in ("ffmpeg", "faad"):
        y = decode_float(out, decoder)
        peak_out = 20 * np.log10(np.max(np.abs(y)))
        print("FIGURES core gated peak", name, decoder, round(peak_out - peak_in, 2))
        over = peak_out - peak_in
        assert over <= 3.0, f"{name}, {decoder}: decoded peak {over:+.1f} dB over the input's"
        if peak_in <= -3.0:
            assert np.count_nonzero(np.abs(y) >= 1.0) == 0, f"{name}, {decoder}: samples clip"


# Pairs of tones a band or two apart, one per channel and 15-22 dB apart, at 9 kbit/s a channel: in the
# band where they meet, coded in mid and side, the side held much of the quieter channel's tone and was
# held for its peak, yet dropped under a short budget as lying under the mid's floor; the decoder played
# the mid in both channels, and the quieter channel took half the louder one's band (+3.5 to +6.1 dB
# before a part held for its channel's peak was kept).
PAIR_TONES_APART_SEEDS = [7, 14, 19]
# Pairs whose band where the tones meet was coded in mid and side, the side held for the quieter
# channel's peak and the mid, under a sixteenth of the louder channel's energy, not held: left at 1 dB SNR,
# the mid's noise, played in both channels, stood over the quieter channel's tone (+3.4 to +5.4 dB before
# a mid or side part beside one held for its channel's peak was held to the same noise).
PAIR_MID_NOISE_SEEDS = [18, 48, 52, 67, 138]
# Pairs whose band where the tones meet was coded in mid and side, the mid under a quarter of the side and
# held to the side's noise: the pair's floors, relaxed by how far the side stood over the mid, lifted the
# mid's floor over its energy, and the mid was dropped; in the stop window after the louder channel's onset
# the quieter channel's tone kept 8 dB SNR (+4.3 to +5.1 dB before a part held for its channel's peak kept
# its floor).
PAIR_MID_FLOOR_RELAXED_SEEDS = [0, 42, 70, 181]
# Pairs whose held part of a mid/side band, or whose quieter channel's tone held through a short frame,
# was made a hole by the pass that drops the faintest bands to meet the budget: a mid so dropped in the
# short window where the quieter tone began left the side alone in both channels (+5.1 dB once the mid
# kept its floor in the pass before), and a tone dropped in some of a short frame's groups and coded in
# others left the coded window's aliasing uncancelled (+4.0 to +4.3 dB) before a held band was dropped
# whole: both parts of a mid/side band, every group of a short frame.
PAIR_HELD_HOLE_SEEDS = [21, 94, 141]
# Pairs whose short frame at an onset had faint bands weighted by the pre-echo control (their thresholds
# held to the quiet before the onset) made holes at twice their own energy, under the energy the budget
# weighs: those bands stayed coded at 10-17 dB SNR while their bits were counted as freed, the frame
# overran its budget by up to two thirds, and the quantiser took the bits from the tone's bands, which kept
# 12-17 dB SNR where the gate opened (+3.1 to +3.2 dB before a hole's threshold stood over the weighted
# energy).
PAIR_WEIGHTED_HOLE_SEEDS = [11, 35, 295]
# A pair whose band where the tones meet was coded in mid and side in a stop window, both parts held: the
# mid for the louder channel's peak, the side for the quieter one's. The mid kept the louder channel's
# noise budget, and the decoder played it over the quieter tone (+3.2 dB before both parts kept the lower
# of the two budgets).
PAIR_BOTH_PARTS_HELD_SEEDS = [597]
# Pairs whose quieter channel's tone lay in a band coded in mid and side beside the louder tone's leakage,
# where neither part was that tone's as the peak passes saw them: in the mid, under the louder channel's
# share for a peak, its side next to nothing; or in a side that carried the leakage too, held to that larger
# energy while the decoder played both parts' noise in the channel. The quieter channel decoded its tone at
# 3-11 dB SNR in a long, stop or short window near a gate's edge (+3.2 to +4.6 dB before such a band was
# held by the channel's own energies, both parts at half its noise).
PAIR_DECODED_TONE_SEEDS = [920, 1205, 1525, 1879, 2344]


@pytest.mark.parametrize("seed", PAIR_TONES_APART_SEEDS + PAIR_MID_NOISE_SEEDS + PAIR_MID_FLOOR_RELAXED_SEEDS
                         + PAIR_HELD_HOLE_SEEDS + PAIR_WEIGHTED_HOLE_SEEDS + PAIR_BOTH_PARTS_HELD_SEEDS
                         + PAIR_DECODED_TONE_SEEDS)
def test_each_channel_of_a_pair_of_tones_apart_keeps_its_own_peak(tmp_path, seed):
    # The quieter channel is held against its own input's peak, not the louder one's.
    x, rate, mode, bitrate, name = pair_tones_apart(seed)
    pcm, out = encode_core(tmp_path, x, rate, mode, bitrate)
    for decoder in ("ffmpeg", "faad"):
        y = decode_float(out, decoder)
        for c in range(2):
            over = 20 * np.log10(np.max(np.abs(y[:, c])) / (np.max(np.abs(pcm[:, c])) / 32767))
            print("FIGURES core pair tones apart peak", name, decoder, c, round(over, 2))
            assert over <= 3.0, f"{name}, {decoder}, channel {c}: decoded peak {over:+.1f} dB over its input's"
