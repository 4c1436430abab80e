"""Stereo pairs whose channels lie apart in level, through every stereo configuration, as standard
decoders play them: each channel's decoded peak against its own input's.

Each seed draws a configuration (stereo or stereo with mono SBR at their SBR rates, or the core alone at
any coding rate and bit rate it takes) and a pair: one tone in both channels at any phase between them,
two band-limited noises partly in common, or a chord with decaying notes; steady or gated; the second
channel 0 to 30 dB under the first, on either side. At low rates the core narrows the image of a pair
by scaling its side, which carries part of the louder channel into the quieter one: no channel may
play more than 3 dB over its own input's peak (ffmpeg and faad, decoded to float)."""
import os
import subprocess

import numpy as np
import pytest
import scipy.io.wavfile as wavfile
import scipy.signal as signal

RATE = 44100
SECONDS = 1.2
BINARY = os.path.join(os.environ["KESTROM_BINARY_DIR"], "bin", "kestrom-encode")
# Channel mode -> coding rate -> bit rates coded with SBR.
SBR_RATES = {
    "stereo": {44100: [32000, 48000, 64000, 96000], 32000: [24000, 32000, 48000, 64000]},
    "stereo-mono-sbr": {44100: [24000, 32000, 48000, 64000], 32000: [16000, 24000, 32000, 48000, 64000],
                        24000: [24000, 32000], 22050: [24000, 32000]},
}
# Coding rate -> the highest bit rate of a stereo pair without SBR.
CORE_TOP = {44100: 96813, 32000: 70250, 24000: 52687, 22050: 48406, 16000: 35125, 12000: 26343, 11025: 24203,
            8000: 17562}


def pick_config(rng):
    k = rng.random()
    if k >= 0.5:
        rate = int(rng.choice(list(CORE_TOP)))
        bitrate = int(rng.uniform(16000, CORE_TOP[rate] * 0.98)) // 1000 * 1000
        return "stereo", rate, bitrate, False
    mode = "stereo" if k < 0.35 else "stereo-mono-sbr"
    rates = sorted(SBR_RATES[mode])
    rate = rates[rng.integers(len(rates))]
    bitrates = SBR_RATES[mode][rate]
    return mode, rate, bitrates[rng.integers(len(bitrates))], True


def gate_mask(rng, n):
    mask = np.zeros(n)
    longest = rng.choice([0.08, 0.4])
    pos = int(rng.uniform(0.05, 0.3) * RATE)
    while pos < n:
        on = int(rng.uniform(0.03, longest) * RATE)
        mask[pos : pos + on] = 1.0
        pos += on + int(rng.uniform(0.03, longest) * RATE)
    return mask


def pair_apart(seed):
    """One case: the pair (44.1 kHz), its coding settings and which channel is the quieter."""
    rng = np.random.default_rng(seed)
    mode, rate, bitrate, sbr = pick_config(rng)
    n = int(SECONDS * RATE)
    t = np.arange(n) / RATE
    kind = ["tone", "noise", "chord"][rng.integers(3)]
    top = 0.45 * rate
    if kind == "tone":
        f = rng.uniform(80, top) if rng.random() < 0.5 else rng.uniform(80, min(top, rate * 0.25))
        phase = rng.uniform(0, 2 * np.pi)
        between = rng.choice([0.0, np.pi, rng.uniform(0, 2 * np.pi)])
        a = np.sin(2 * np.pi * f * t + phase)
        b = np.sin(2 * np.pi * f * t + phase + between)
        what = f"tone {f:.0f} Hz"
    elif kind == "noise":
        common = rng.standard_normal(n)
        own = rng.standard_normal(n)
        mix = rng.uniform(0, 1)
        lo, hi = sorted(rng.uniform(50, top, 2))
        sos = signal.butter(4, [lo / (RATE / 2), max(hi, lo + 200) / (RATE / 2)], btype="band", output="sos")
        a = signal.sosfilt(sos, common)
        b = signal.sosfilt(sos, mix * common + (1 - mix) * own)
        what = f"noise {lo:.0f}-{hi:.0f} Hz, {mix:.2f} in common"
    else:
        root = rng.uniform(80, 600)
        notes = root * np.array([1, 1.26, 1.5, 2, 2.52])[: rng.integers(3, 6)]
        a = np.zeros(n)
        b = np.zeros(n)
        for note in notes:
            for h in range(1, 6):
                if note * h < top:
                    phase = rng.uniform(0, 2 * np.pi)
                    a += np.sin(2 * np.pi * note * h * t + phase) / h
                    b += rng.uniform(0.5, 1) * np.sin(2 * np.pi * note * h * t + phase + rng.uniform(-0.5, 0.5)) / h
        envelope = np.exp(-((t * rng.uniform(1.5, 4)) % 1.0) * rng.uniform(1, 5))
        a *= envelope
        b *= envelope
        what = f"chord on {root:.0f} Hz"
    gated = rng.random() < 0.4
    if gated:
        mask = gate_mask(rng, n)
        a *= mask
        b *= mask if rng.random() < 0.7 else gate_mask(rng, n)
    apart = rng.uniform(0, 30)
    a /= max(np.max(np.abs(a)), 1e-9)
    b /= max(np.max(np.abs(b)), 1e-9)
    level = 10 ** (rng.uniform(-12, -1) / 20)
    x = np.stack([a * level, b * level * 10 ** (-apart / 20)], 1)
    quiet = 1
    if rng.random() < 0.5:
        x = x[:, ::-1]
        quiet = 0
    what += f", {'gated' if gated else 'steady'}, channels {apart:.1f} dB apart"
    return x, mode, rate, bitrate, sbr, what, quiet


def decode(path, decoder):
    wav = f"{path}.{decoder}.wav"
    if decoder == "ffmpeg":
        cmd = ["ffmpeg", "-v", "error", "-y", "-f", "aac", "-i", str(path), "-c:a", "pcm_f32le", "-f", "wav", wav]
    else:
        cmd = ["faad", "-q", "-b", "4", "-o", wav, str(path)]
    run = subprocess.run(cmd, capture_output=True, text=True)
    assert run.returncode == 0 and "error" not in (run.stdout + run.stderr).lower(), run.stdout + run.stderr
    _, y = wavfile.read(wav)
    return y.astype(float).reshape(len(y), -1)


# Fixed seeds, each its own configuration and pair: stereo and stereo with mono SBR at 44.1 and 32 kHz,
# the core alone from 8 to 44.1 kHz; tones, noises and chords, steady and gated.
SEEDS = [1002, 1025, 1030, 1035, 1059, 1060, 1069, 1091, 1093, 1131, 1157, 1209, 1238]


@pytest.mark.parametrize("seed", SEEDS)
def test_each_channel_of_a_pair_apart_keeps_its_peak(tmp_path, seed):
    x, mode, rate, bitrate, sbr, what, quiet = pair_apart(seed)
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    src, out = tmp_path / "in.wav", tmp_path / "out.aac"
    wavfile.write(src, RATE, pcm)
    args = [BINARY, "--transport", "adts", "--bitrate", str(bitrate), "--mode", mode, "--rate", str(rate)]
    run = subprocess.run(args + ([] if sbr else ["--no-sbr"]) + [str(src), str(out)], capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    peak_in = 20 * np.log10(np.maximum(np.max(np.abs(pcm), axis=0), 1) / 32767)
    faults = []
    for decoder in ("ffmpeg", "faad"):
        y = decode(out, decoder)
        assert y.shape[1] == 2, y.shape
        for c in range(2):
            over = 20 * np.log10(max(np.max(np.abs(y[:, c])), 1e-9)) - peak_in[c]
            clipped = np.count_nonzero(np.abs(y[:, c]) >= 1.0)
            role = "quieter" if c == quiet else "louder"
            print("FIGURES pair", what, rate, mode, bitrate, "sbr" if sbr else "core", decoder, role,
                  round(over, 2), clipped)
            if over > 3.0:
                faults.append(f"{decoder} {role} channel: {over:+.1f} dB over its input's peak")
            if peak_in[c] <= -3.0 and clipped:
                faults.append(f"{decoder} {role} channel: {clipped} samples clip")
    where = f"{rate} Hz {mode}{'' if sbr else ' without SBR'} {bitrate} bit/s"
    assert not faults, f"{what} at {where}: " + "; ".join(faults)
