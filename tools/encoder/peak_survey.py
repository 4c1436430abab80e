#!/usr/bin/python3
"""The decoded peak of gated tones and clicks the encoder's tests never drew, across every mode, coding
rate and bit rate it accepts.

  tools/encoder/peak_survey.py BINARY FIRST LAST [--jobs N] [--against BINARY] [--sbr SHARE] [--tones SHARE]
                               [--uniform SHARE] [--shapes NAME,...] [--tonal KINDS]

Each seed from FIRST to LAST - 1 draws one case: with or without SBR, a channel mode, a coding rate and a
bit rate anywhere in the range the encoder takes (half of the draws without SBR at 20 kbit/s a channel
or under), and per channel a tone of 150 Hz to 0.46 of the coding rate in hard gates of 30 ms up (random
or regular, up to 50, 100 or 400 ms) or clicks (white noise, high-passed and decaying, or Hann-shaped,
0.5-30 ms; the noise Gaussian, or uniform for a quarter of the seeds), the other channel the same,
silent, content of its own or the same shifted in time, each at -30 to -1 dBFS. Both ffmpeg and faad
decode each stream to float; a channel more than 3 dB over its input's peak, a sample that clips where
the input peaks at -3 dBFS or below, or a decoder's complaint marks the case. Prints the cases marked,
worst first, and the count; with --against, the same seeds through the other binary beside them. Exit
status 1 when any case is marked, 2 usage error (the command line).

With --shapes (a list of the names in SHAPES, or "all"), every click draw is one of those shapes instead: single-sample impulses and impulse pairs, rectangular pulses and
steps, decaying sinusoids ("pings", 200 Hz-16 kHz), noise band-limited low (well inside any core) or high
(the top of the coded band), pink or brown noise, short chirps, noise clicks over a quiet steady bed, or
noise clicks in fast runs 5-20 ms apart; the configuration a seed draws stays the one it draws without
the option.

With --tonal (a comma list of the kinds below, or "all"), each seed draws one of those kinds and every tone
of that seed is of the kind, not a plain sine: a chord of 2-4 sines; a square, sawtooth or triangle wave
with its harmonics up to 20 kHz; a sine with raised-cosine edges of 1-10 ms; a sine in gates of exactly
30-40 ms; tremolo; vibrato; a sweep (up or down, 30 ms to 1.2 s long, repeating) in gates; a sine stepping
between two levels 3-30 dB apart; a gated sine over a steady noise bed 20-50 dB under it; two sines gated
alternately in one channel or across the two. --tones still shares the draws between tones and clicks
(--tones 1 draws tones only). The configuration a seed draws is the same with or without --tonal, and
without it every case is as before. A count of the cases drawn and marked per kind, with and
without SBR, follows the list. Not part of the test command
(the peak corpora there hold fixed seeds); a survey over seeds no test holds."""
import argparse
import os
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np
import scipy.io.wavfile as wavfile

RATE = 44100
SECONDS = 1.2
SBR_RANGES = {
    "mono": {44100: (9000, 64000), 32000: (8000, 64000), 24000: (9000, 16000), 22050: (9000, 16000)},
    "stereo": {44100: (25000, 96000), 32000: (24000, 70000)},
    "stereo-mono-sbr": {44100: (17000, 96000), 32000: (16000, 70000), 24000: (17000, 32000),
                        22050: (17000, 32000)},
    "dual-mono": {44100: (17000, 96000), 32000: (16000, 70000), 24000: (17000, 32000), 22050: (17000, 32000)},
}
CORE_RATES = [44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000]
# The least bit rate the core takes per channel at each coding rate (it refuses less: a frame must hold
# its own side information).
CORE_LEAST = {44100: 9000}


def configuration(rng, sbr_share):
    if rng.random() < sbr_share:
        mode = list(SBR_RANGES)[rng.integers(len(SBR_RANGES))]
        rate = sorted(SBR_RANGES[mode])[rng.integers(len(SBR_RANGES[mode]))]
        lo, hi = SBR_RANGES[mode][rate]
        sbr = True
    else:
        mode = ["mono", "stereo", "dual-mono"][rng.integers(3)]
        rate = CORE_RATES[rng.integers(len(CORE_RATES))]
        channels = 1 if mode == "mono" else 2
        lo = CORE_LEAST.get(rate, 8000) * channels
        hi = max(lo, int(2.1 * rate))
        if rng.random() < 0.5:
            hi = max(lo, min(hi, 20000 * channels))
        sbr = False
    return sbr, mode, rate, int(rng.integers(lo // 1000, hi // 1000 + 1)) * 1000


def gates(rng, n, longest):
    if rng.random() < 0.4:
        on, off = rng.uniform(0.03, longest), rng.uniform(0.03, longest)
        t = np.arange(n) / RATE + rng.uniform(0, on + off)
        return ((t % (on + off)) < on).astype(float)
    mask = np.zeros(n)
    pos = int(rng.uniform(0.02, 0.3) * RATE)
    while pos < n:
        on = int(rng.uniform(0.03, longest) * RATE)
        mask[pos : pos + on] = 1.0
        pos += on + int(rng.uniform(0.03, longest) * RATE)
    return mask


def clicks(rng, n, uniform):
    x = np.zeros(n)
    pos = int(rng.uniform(0.02, 0.2) * RATE)
    shape = rng.integers(3)
    while pos < n - 2000:
        length = int(rng.uniform(0.0005, 0.03) * RATE)
        click = rng.uniform(-1.0, 1.0, length) if uniform else rng.standard_normal(length)
        if shape == 1:
            click = np.diff(np.concatenate([[0.0], click])) * np.exp(-np.arange(length) / (length / 5))
        elif shape == 2:
            click *= np.hanning(length)
        x[pos : pos + length] = click / np.max(np.abs(click))
        pos += length + int(rng.uniform(0.03, 0.4) * RATE)
    return x, ("uniform " if uniform else "") + ["white", "high-passed", "hann"][shape] + " clicks"


def _noise(rng, length, uniform):
    return rng.uniform(-1.0, 1.0, length) if uniform else rng.standard_normal(length)


def _coloured(rng, length, uniform, slope):
    # White noise shaped by f^-slope/2 in power: 1 pink, 2 brown.
    spectrum = np.fft.rfft(_noise(rng, length, uniform))
    f = np.arange(len(spectrum), dtype=float)
    f[0] = 1.0
    return np.fft.irfft(spectrum / f ** (slope / 2), length)


def _band(rng, length, uniform, lo, hi):
    # Noise with nothing outside lo..hi Hz, a brick-wall cut over a padded block so the click's edges
    # bring nothing back in.
    pad = length + 4096
    spectrum = np.fft.rfft(_noise(rng, pad, uniform))
    f = np.fft.rfftfreq(pad, 1 / RATE)
    spectrum[(f < lo) | (f > hi)] = 0
    return np.fft.irfft(spectrum, pad)[2048 : 2048 + length] * np.hanning(length)


def _envelope(rng, click):
    # The noise shapes' outline: flat, decaying or Hann.
    length = len(click)
    kind = rng.integers(3)
    if kind == 1:
        return click * np.exp(-np.arange(length) / (length / 5))
    if kind == 2:
        return click * np.hanning(length)
    return click


def shaped_click(rng, shape, uniform, rate):
    """One click of the named shape, peak not yet set."""
    length = max(int(rng.uniform(0.0005, 0.03) * RATE), 4)
    if shape == "impulse":
        return np.array([rng.choice([-1.0, 1.0])])
    if shape == "pair":
        gap = int(rng.integers(1, 200))
        click = np.zeros(gap + 1)
        click[0], click[gap] = rng.choice([-1.0, 1.0]), rng.choice([-1.0, 1.0]) * rng.uniform(0.3, 1.0)
        return click
    if shape == "rect":
        return np.full(max(int(rng.uniform(0.0001, 0.03) * RATE), 1), rng.choice([-1.0, 1.0]))
    if shape == "ping":
        f = np.exp(rng.uniform(np.log(200.0), np.log(16000.0)))
        decay = rng.uniform(0.001, 0.03) * RATE
        t = np.arange(int(5 * decay) + 1)
        return np.sin(2 * np.pi * f * t / RATE + rng.uniform(0, 2 * np.pi)) * np.exp(-t / decay)
    if shape == "low":
        # All of it inside the core's band at any coding rate the survey draws.
        return _band(rng, length + 64, uniform, 0.0, rng.uniform(300.0, min(4000.0, 0.2 * rate)))
    if shape == "high":
        # All of it at the top of the coded band (the rebuilt range with SBR).
        lo = rng.uniform(0.25, 0.4) * min(rate, RATE)
        return _band(rng, length + 64, uniform, lo, min(rate, RATE) / 2)
    if shape in ("pink", "brown"):
        return _envelope(rng, _coloured(rng, length, uniform, 1 if shape == "pink" else 2))
    if shape == "chirp":
        f0, f1 = np.exp(rng.uniform(np.log(100.0), np.log(16000.0), 2))
        t = np.arange(length) / RATE
        duration = length / RATE
        if rng.random() < 0.5:
            phase = 2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * duration))
        else:
            k = np.log(f1 / f0) / duration
            phase = 2 * np.pi * f0 * (np.expm1(k * t) / k if abs(k) > 1e-9 else t)
        return np.sin(phase + rng.uniform(0, 2 * np.pi)) * np.hanning(length)
    return _envelope(rng, _noise(rng, length, uniform))  # "bed" and "run" place white noise clicks


SHAPES = ["impulse", "pair", "rect", "step", "ping", "low", "high", "pink", "brown", "chirp", "bed", "run"]


def shaped_clicks(rng, n, uniform, rate, shapes):
    shape = shapes[rng.integers(len(shapes))]
    x = np.zeros(n)
    pos = int(rng.uniform(0.02, 0.2) * RATE)
    if shape == "step":
        # A level held for 30-400 ms, then back to nothing (or to the other sign).
        level = rng.choice([-1.0, 1.0])
        while pos < n - 2000:
            hold = int(rng.uniform(0.03, 0.4) * RATE)
            x[pos : pos + hold] = level
            level = -level if rng.random() < 0.5 else level
            pos += hold + int(rng.uniform(0.03, 0.4) * RATE) * (rng.random() < 0.7)
        return x, "steps"
    while pos < n - 2000:
        burst = int(rng.integers(3, 21)) if shape == "run" else 1
        for _ in range(burst):
            click = shaped_click(rng, shape, uniform, rate)[: n - pos]
            x[pos : pos + len(click)] = click / max(np.max(np.abs(click)), 1e-12)
            pos += len(click) + (int(rng.uniform(0.005, 0.02) * RATE) if shape == "run" else 0)
            if pos >= n:
                break
        pos += int(rng.uniform(0.03, 0.4) * RATE)
    what = ("uniform " if uniform and shape in ("low", "high", "pink", "brown", "bed", "run") else "") + shape
    if shape == "bed":
        # Under the clicks, a quiet tone or noise 15-40 dB down, steady through the whole signal.
        under = 10 ** (-rng.uniform(15, 40) / 20)
        if rng.random() < 0.5:
            f = np.exp(rng.uniform(np.log(100.0), np.log(0.4 * rate)))
            x += under * np.sin(2 * np.pi * f * np.arange(n) / RATE + rng.uniform(0, 2 * np.pi))
            what += f" clicks over a {f:.0f} Hz tone"
        else:
            x += under * _noise(rng, n, uniform) / 3
            what += " clicks over noise"
        return x, what
    return x, what + " clicks"


TONAL_KINDS = ["chord", "square", "sawtooth", "triangle", "soft", "exact", "tremolo", "vibrato", "sweep", "step",
               "bed", "alternate"]


def frequency(rng, rate, lo=150.0):
    return np.exp(rng.uniform(np.log(lo), np.log(0.46 * rate)))


def exact_gates(rng, n, longest):
    # Every gate the same length, of 30-40 ms to the sample: the shortest gate the issue names and a little over.
    on, mask = int(rng.uniform(0.03, 0.04) * RATE), np.zeros(n)
    pos = int(rng.uniform(0.02, 0.3) * RATE)
    while pos < n:
        mask[pos : pos + on] = 1.0
        pos += on + int(rng.uniform(0.03, longest) * RATE)
    return mask, on


def harmonic_wave(rng, n, rate, shape):
    f = np.exp(rng.uniform(np.log(60.0), np.log(0.46 * rate / 3)))
    t, phase = np.arange(n) / RATE, rng.uniform(0, 2 * np.pi)
    x = np.zeros(n)
    for k in range(1, int(20000 / f) + 1):
        if shape == "square" and k % 2:
            x += np.sin(k * (2 * np.pi * f * t + phase)) / k
        elif shape == "sawtooth":
            x += (-1) ** (k + 1) * np.sin(k * (2 * np.pi * f * t + phase)) / k
        elif shape == "triangle" and k % 2:
            x += (-1) ** ((k - 1) // 2) * np.sin(k * (2 * np.pi * f * t + phase)) / k**2
    return x, f


def tonal(rng, n, rate, kind, longest):
    """One gated tonal signal of the kind and what it is; for two sines gated across the channels, the
    other channel's part too."""
    t = np.arange(n) / RATE

    def sine(f):
        return np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi))

    mask, on = exact_gates(rng, n, longest) if kind == "exact" else (gates(rng, n, longest), None)
    if kind == "chord":
        fs = [frequency(rng, rate) for _ in range(rng.integers(2, 5))]
        return sum(rng.uniform(0.3, 1.0) * sine(f) for f in fs) * mask, "chord " + "/".join(f"{f:.0f}" for f in fs) + " Hz", None
    if kind in ("square", "sawtooth", "triangle"):
        x, f = harmonic_wave(rng, n, rate, kind)
        return x * mask, f"{kind} {f:.0f} Hz", None
    f = frequency(rng, rate)
    if kind == "soft":
        ramp = int(rng.uniform(0.001, 0.01) * RATE)
        edge = np.hanning(ramp + 2)[1:-1]
        return sine(f) * np.convolve(mask, edge / edge.sum(), "same"), f"tone {f:.0f} Hz, {1000 * ramp / RATE:.1f} ms edges", None
    if kind == "exact":
        return sine(f) * mask, f"tone {f:.0f} Hz in {1000 * on / RATE:.1f} ms gates", None
    if kind == "tremolo":
        rate_hz, depth = rng.uniform(2, 20), rng.uniform(0.3, 1.0)
        swing = 1 - depth * (0.5 - 0.5 * np.cos(2 * np.pi * rate_hz * t + rng.uniform(0, 2 * np.pi)))
        return sine(f) * swing * mask, f"tone {f:.0f} Hz, tremolo {rate_hz:.1f} Hz {depth:.2f} deep", None
    if kind == "vibrato":
        rate_hz, width = rng.uniform(3, 8), rng.uniform(0.005, 0.06)
        bend = width * f / rate_hz * np.sin(2 * np.pi * rate_hz * t + rng.uniform(0, 2 * np.pi))
        return np.sin(2 * np.pi * f * t + bend + rng.uniform(0, 2 * np.pi)) * mask, f"tone {f:.0f} Hz, vibrato {rate_hz:.1f} Hz {100 * width:.1f} %", None
    if kind == "sweep":
        g = frequency(rng, rate)
        while abs(np.log(g / f)) < np.log(2):
            g = frequency(rng, rate)
        span = np.exp(rng.uniform(np.log(0.03), np.log(SECONDS)))
        inst = f * (g / f) ** ((t % span) / span)
        return np.sin(np.cumsum(2 * np.pi * inst / RATE) + rng.uniform(0, 2 * np.pi)) * mask, f"sweep {f:.0f}-{g:.0f} Hz over {1000 * span:.0f} ms", None
    if kind == "step":
        low = 10 ** (-rng.uniform(3, 30) / 20)
        return sine(f) * (low + (1 - low) * mask), f"tone {f:.0f} Hz stepping {-20 * np.log10(low):.1f} dB", None
    if kind == "bed":
        under = rng.uniform(20, 50)
        return sine(f) * mask + 10 ** (-under / 20) * rng.standard_normal(n) / 3, f"tone {f:.0f} Hz over a noise bed {under:.0f} dB under", None
    g = frequency(rng, rate)
    if rng.random() < 0.5:
        return sine(f) * mask + sine(g) * (1 - mask), f"tones {f:.0f} and {g:.0f} Hz alternating", None
    return sine(f) * mask, f"tone {f:.0f} Hz alternating with {g:.0f} Hz across the channels", sine(g) * (1 - mask)


def content(rng, n, rate, tone_share, uniform, kind=None, shapes=None):
    """One channel's content, what it is, and for two sines gated across the channels the other's part."""
    if rng.random() < tone_share:
        if kind:
            return tonal(rng, n, rate, kind, rng.choice([0.05, 0.1, 0.4]))
        f = np.exp(rng.uniform(np.log(150.0), np.log(0.46 * rate)))
        mask = gates(rng, n, rng.choice([0.05, 0.1, 0.4]))
        return np.sin(2 * np.pi * f * np.arange(n) / RATE + rng.uniform(0, 2 * np.pi)) * mask, f"tone {f:.0f} Hz", None
    if shapes:
        return *shaped_clicks(rng, n, uniform, rate, shapes), None
    return *clicks(rng, n, uniform), None


def draw(seed, sbr_share=0.5, tone_share=0.65, uniform_share=0.25, kinds=None, shapes=None):
    rng = np.random.default_rng(seed)
    # Whether the clicks' noise is uniform (as a sound tool's white noise is) or Gaussian, drawn apart so
    # that a seed's other draws stay as they were.
    uniform = np.random.default_rng([seed, 1]).random() < uniform_share
    # The tonal kind likewise, so that a seed draws the same kind whatever else is asked.
    kind = kinds[np.random.default_rng([seed, 2]).integers(len(kinds))] if kinds else None
    sbr, mode, rate, bitrate = configuration(rng, sbr_share)
    n = int(SECONDS * RATE)
    a, what, partner = content(rng, n, rate, tone_share, uniform, kind, shapes)
    arrangement = rng.integers(4)
    if partner is not None:
        b = partner
    elif arrangement == 0:
        b, what = a.copy(), what + " in both"
    elif arrangement == 1:
        b, what = np.zeros(n), what + " beside silence"
    elif arrangement == 2:
        b, other = content(rng, n, rate, tone_share, uniform, kind, shapes)[:2]
        what += " beside " + other
    else:
        b, what = np.roll(a, int(rng.uniform(0.01, 0.2) * RATE)), what + " in both, shifted"
    x = np.stack([a, b], 1) if rng.random() < 0.5 else np.stack([b, a], 1)
    x = x * 10 ** (rng.uniform(-30, -1, 2) / 20) / np.maximum(np.max(np.abs(x), axis=0), 1e-9)
    if mode == "mono":
        x = x[:, :1]
    return x, sbr, mode, rate, bitrate, what, kind


def decode(path, decoder):
    wav = f"{path}.{decoder}.wav"
    if decoder == "ffmpeg":
        cmd = ["ffmpeg", "-v", "error", "-y", "-f", "aac", "-i", path, "-c:a", "pcm_f32le", "-f", "wav", wav]
    else:
        cmd = ["faad", "-q", "-b", "4", "-o", wav, path]
    run = subprocess.run(cmd, capture_output=True, text=True)
    complaint = (run.stdout + run.stderr).strip() if run.returncode or (run.stdout + run.stderr).strip() else ""
    if not os.path.exists(wav):
        return None, complaint or f"{decoder} wrote nothing"
    _, y = wavfile.read(wav)
    return y.astype(float).reshape(len(y), -1), complaint


def survey(job):
    binary, seed, sbr_share, tone_share, uniform_share, kinds, shapes = job
    x, sbr, mode, rate, bitrate, what, kind = draw(seed, sbr_share, tone_share, uniform_share, kinds, shapes)
    case = f"{seed}: {'SBR' if sbr else 'no SBR'} {mode} {rate} Hz {bitrate} bit/s, {what}"
    with tempfile.TemporaryDirectory() as tmp:
        pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
        src, out = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.aac")
        wavfile.write(src, RATE, pcm)
        cmd = [binary, "--transport", "adts", "--bitrate", str(bitrate), "--mode", mode, "--rate", str(rate)]
        run = subprocess.run(cmd + ([] if sbr else ["--no-sbr"]) + [src, out], capture_output=True, text=True)
        if run.returncode:
            return seed, case, float("inf"), [run.stderr.strip()], kind, sbr
        peak_in = 20 * np.log10(np.maximum(np.max(np.abs(pcm), axis=0), 1) / 32767)
        worst, faults = -np.inf, []
        for decoder in ("ffmpeg", "faad"):
            y, complaint = decode(out, decoder)
            if complaint:
                faults.append(f"{decoder}: {complaint[:200]}")
            if y is None:
                continue
            for c in range(y.shape[1]):
                ref = peak_in[min(c, pcm.shape[1] - 1)]
                over = 20 * np.log10(max(np.max(np.abs(y[:, c])), 1e-9)) - ref
                worst = max(worst, over)
                clipped = np.count_nonzero(np.abs(y[:, c]) >= 1.0) if ref <= -3.0 else 0
                if over > 3.0:
                    faults.append(f"{decoder} channel {c} {over:+.2f} dB")
                if clipped:
                    faults.append(f"{decoder} channel {c} {clipped} samples clip")
        return seed, case, worst, faults, kind, sbr


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("first", type=int)
    parser.add_argument("last", type=int)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--against", help="another kestrom-encode, run on the same seeds")
    parser.add_argument("--sbr", type=float, default=0.5, help="share of the draws with SBR (0.5)")
    parser.add_argument("--tones", type=float, default=0.65, help="share of gated tones against clicks (0.65)")
    parser.add_argument("--uniform", type=float, default=0.25,
                        help="share of the seeds whose clicks are uniform noise, not Gaussian (0.25)")
    parser.add_argument("--shapes", help="draw the clicks from these shapes instead (comma-separated, or all): "
                        + ", ".join(SHAPES))
    parser.add_argument("--tonal", help="tones of these kinds, not plain sines: a comma list of "
                        + ", ".join(TONAL_KINDS) + ", or all")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error(f"--jobs takes 1 or more, not {args.jobs}")
    for name, share in (("--sbr", args.sbr), ("--tones", args.tones), ("--uniform", args.uniform)):
        if not 0.0 <= share <= 1.0:
            parser.error(f"{name} takes a share from 0 to 1, not {share:g}")
    for b in [args.binary] + ([args.against] if args.against else []):
        if not os.access(b, os.X_OK):
            parser.error(f"{b} is not an executable")
    shapes = None
    if args.shapes:
        shapes = SHAPES if args.shapes == "all" else args.shapes.split(",")
        unknown = [s for s in shapes if s not in SHAPES]
        if unknown:
            parser.error(f"unknown shape {', '.join(unknown)}; the shapes are {', '.join(SHAPES)}")
    kinds = None
    if args.tonal:
        kinds = TONAL_KINDS if args.tonal == "all" else args.tonal.split(",")
        if unknown := [k for k in kinds if k not in TONAL_KINDS]:
            parser.error(f"no tonal kind {', '.join(unknown)}; the kinds are {', '.join(TONAL_KINDS)}")
    seeds = range(args.first, args.last)
    with Pool(args.jobs) as pool:
        results = {b: {s: r for s, *r in pool.map(survey, [(b, s, args.sbr, args.tones, args.uniform, kinds, shapes)
                                                           for s in seeds])}
                   for b in [args.binary] + ([args.against] if args.against else [])}
    marked = sorted((s for s in seeds if results[args.binary][s][2]), key=lambda s: -results[args.binary][s][1])
    for s in marked:
        case, worst, faults, _, _ = results[args.binary][s]
        line = f"{case}: {worst:+.2f} dB; " + "; ".join(faults)
        if args.against:
            line += f" (against: {results[args.against][s][1]:+.2f} dB)"
        print(line)
    print(f"{len(marked)} of {len(seeds)} cases marked")
    if args.against:
        other = sum(1 for s in seeds if results[args.against][s][2])
        print(f"against {args.against}: {other} of {len(seeds)} cases marked")
    if kinds:
        print("kind        SBR     drawn  marked  worst")
        for kind in kinds:
            for sbr in (True, False):
                rows = [r for r in results[args.binary].values() if r[3] == kind and r[4] == sbr]
                if rows:
                    print(f"{kind:<11} {'yes' if sbr else 'no':<6} {len(rows):>6} {sum(1 for r in rows if r[2]):>7}"
                          f"  {max(r[1] for r in rows):+.2f} dB")
    return 1 if marked else 0


if __name__ == "__main__":
    sys.exit(main())
