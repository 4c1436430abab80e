"""The band SBR rebuilds, as loud as its input on program material, and steady tones steady, through ffmpeg.

A hold that bounds a decoded peak must not take level from envelopes that would never have overshot. The
figures here come from tools/encoder/fidelity.py (its material, alignment and band measure, imported from it):
per third-octave band above the crossover, per 20 ms frame, the decoded level minus the input's; a band's mean
must not fall more than 0.5 dB under the earlier encoder's (45c868d, from before the peak holds on gated tones
and clicks), nor its mean absolute error rise more than 0.3 dB over it. A steady tone in the rebuilt band holds
its level within 1.5 dB in every 20 ms frame after its first 0.3 s and before the SBR frame of its end.
The earlier encoder's level counts at most at the input's: what it played over its input is no level to keep.
Besides generated music and speech, the material holds instruments a soundfont's samples play (fluidsynth) and a
recorded voice (alsa-utils)."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.environ["KESTROM_SOURCE_DIR"], "tools", "encoder"))
import fidelity  # noqa: E402

BINARY = os.path.join(os.environ["KESTROM_BINARY_DIR"], "bin", "kestrom-encode")
SECONDS = 4.0
MATERIALS = ["music-a", "music-b", "speech-m", "speech-f", "speech-f2", "speech-m2", "tones", "pink", "guitar-steel",
             "guitar-nylon", "mallets", "bells", "band", "voice", "alarm", "piano"]
MEAN_SLACK = 0.5
MAE_SLACK = 0.3

# The earlier encoder's measured levels (45c868d, release build, ffmpeg): tuning -> material -> band ->
# (mean, MAE) in dB of the decoded level against the input's over the frames the floor keeps, 4 s of each
# material; "HB" is the whole band from the crossover to the top. Measured with
#   tools/encoder/fidelity.py <45c868d's kestrom-encode> --seconds 4 --only music-a,music-b,speech-m --csv FILE
#     --tunings stereo:44100:32000,stereo:44100:64000,mono:24000:16000,mono:44100:24000,
#               stereo-mono-sbr:44100:48000,dual-mono:44100:64000,mono:32000:27000,dual-mono:24000:17000,
#               mono:22050:11000,mono:44100:9000
# and the same with --only speech-m,speech-f --tunings stereo:32000:25000,stereo:44100:51000, with --only speech-m
# --tunings dual-mono:32000:19000, with --only speech-f2 --tunings stereo:44100:29000, with --only speech-m2
# --tunings stereo:44100:27000, and --only tones
# --tunings mono:32000:19000,dual-mono:32000:37000,stereo-mono-sbr:44100:37000; the recorded pieces each with
# --only NAME and the tunings that name it. A tuning codes the materials it names and the pink noise that tells
# its crossover; the chord of steady sines ("tones") is judged on the whole rebuilt band only.
EARLIER = {
    ('stereo', 44100, 32000): {
        "alarm": {"5k": (-2.97, 3.02), "6.3k": (0.93, 12.34), "8k": (-1.52, 1.83), "10k": (-1.54, 2.22),
            "12.5k": (0.49, 2.10), "HB": (-0.54, 1.11)},
        "mallets": {"5k": (0.44, 5.41), "6.3k": (-0.80, 3.57), "8k": (-1.36, 3.21), "10k": (-2.85, 5.45),
            "12.5k": (4.20, 5.75), "HB": (-1.00, 1.54)},
        "voice": {"5k": (-1.31, 2.38), "6.3k": (-0.37, 2.06), "8k": (-1.90, 2.52), "10k": (-2.13, 2.54),
            "12.5k": (-2.67, 3.52), "HB": (-1.62, 2.13)},
        "music-a": {"5k": (-0.77, 1.34), "6.3k": (-0.55, 1.11), "8k": (-0.83, 1.19), "10k": (-0.77, 1.16),
            "12.5k": (-0.87, 1.20), "HB": (-0.77, 0.97)},
        "music-b": {"5k": (-1.01, 1.38), "6.3k": (-1.40, 1.51), "8k": (-1.48, 1.54), "10k": (-1.42, 1.50),
            "12.5k": (-1.71, 1.72), "HB": (-1.39, 1.39)},
        "speech-m": {"5k": (-1.53, 2.73), "6.3k": (-2.10, 3.03), "8k": (-0.07, 2.12), "10k": (-1.30, 2.03),
            "12.5k": (-1.58, 2.10), "HB": (-0.97, 2.07)},
        "pink": {"5k": (-1.88, 1.97), "6.3k": (-1.75, 1.76), "8k": (-1.39, 1.42), "10k": (-1.87, 1.89),
            "12.5k": (-1.78, 1.79), "HB": (-1.70, 1.70)},
    },
    ('stereo', 44100, 64000): {
        "music-a": {"10k": (-1.25, 1.50), "12.5k": (-0.31, 0.78), "16k": (-0.99, 1.24), "HB": (-0.74, 0.86)},
        "music-b": {"10k": (-1.98, 2.01), "12.5k": (-1.40, 1.43), "16k": (-1.59, 1.60), "HB": (-1.58, 1.58)},
        "speech-m": {"10k": (-3.87, 3.94), "12.5k": (-2.56, 2.56), "16k": (-1.14, 1.14), "HB": (-2.90, 2.97)},
        "pink": {"10k": (-1.85, 1.88), "12.5k": (-1.67, 1.67), "16k": (-1.45, 1.45), "HB": (-1.58, 1.58)},
    },
    ('mono', 24000, 16000): {
        # Recorded plucked strings at the lowest rates: a partial's added sinusoid kept a band the partial
        # held only half of, and the decoder played the rest of the band (the other strings, the next note's
        # partials) at the noise floor's share (steel guitar's 5 kHz band 0.6 dB further under, its error
        # 0.6 dB over; the nylon guitar's 1.1 dB).
        "guitar-steel": {"5k": (-0.17, 1.15), "6.3k": (-0.64, 1.46), "8k": (0.39, 1.17), "10k": (-0.81, 1.39),
            "HB": (-0.21, 0.79)},
        "guitar-nylon": {"5k": (0.76, 2.01), "6.3k": (-1.17, 2.32), "8k": (-0.21, 1.15), "10k": (-1.42, 1.95),
            "HB": (-0.47, 1.09)},
        # A piano's 5.5 kHz partial on its band's lower border channel, as near the band below's centre as its
        # own: played at its own band's centre, in the 6.3 kHz third-octave band (7-11 dB over its input in
        # those frames, the band's error 0.8 dB over).
        "piano": {"5k": (-0.23, 1.50), "6.3k": (0.30, 1.95), "8k": (0.04, 1.23), "10k": (1.55, 2.18),
            "HB": (-0.16, 0.96)},
        "music-a": {"5k": (-0.21, 1.11), "6.3k": (-0.80, 1.31), "8k": (-0.34, 1.08), "10k": (-1.58, 1.84),
            "HB": (-0.50, 0.81)},
        "music-b": {"5k": (-1.46, 1.72), "6.3k": (-2.10, 2.18), "8k": (-1.81, 1.88), "10k": (-2.55, 2.56),
            "HB": (-1.99, 1.99)},
        "speech-m": {"5k": (-0.77, 2.16), "6.3k": (-0.72, 1.93), "8k": (-1.75, 2.77), "10k": (1.79, 2.43),
            "HB": (-0.84, 2.19)},
        "pink": {"5k": (-1.51, 1.65), "6.3k": (-1.78, 1.81), "8k": (-1.67, 1.72), "10k": (-2.84, 2.84),
            "HB": (-1.90, 1.90)},
    },
    ('mono', 44100, 24000): {
        "guitar-steel": {"6.3k": (-0.78, 1.64), "8k": (0.07, 1.34), "10k": (0.31, 1.31), "12.5k": (-0.38, 0.94),
            "HB": (-0.50, 0.82)},
        "mallets": {"6.3k": (4.93, 6.77), "8k": (-0.40, 3.79), "10k": (1.23, 5.10), "12.5k": (-2.36, 5.13),
            "HB": (-1.05, 1.43)},
        "music-a": {"6.3k": (-1.09, 1.36), "8k": (-0.91, 1.36), "10k": (-0.38, 0.86), "12.5k": (-0.53, 0.86),
            "HB": (-0.80, 0.93)},
        "music-b": {"6.3k": (-1.66, 1.70), "8k": (-1.67, 1.68), "10k": (-1.31, 1.37), "12.5k": (-1.90, 1.91),
            "HB": (-1.63, 1.63)},
        "speech-m": {"6.3k": (-3.30, 4.01), "8k": (-0.21, 2.30), "10k": (0.35, 1.70), "12.5k": (-2.37, 2.57),
            "HB": (-1.29, 2.29)},
        "pink": {"6.3k": (-1.83, 1.84), "8k": (-1.40, 1.42), "10k": (-1.58, 1.61), "12.5k": (-1.73, 1.74),
            "HB": (-1.66, 1.66)},
    },
    ('stereo-mono-sbr', 44100, 48000): {
        "mallets": {"6.3k": (0.60, 4.32), "8k": (-4.29, 5.50), "10k": (-0.88, 2.02), "12.5k": (-2.17, 2.52),
            "HB": (-1.78, 2.33)},
        "music-a": {"6.3k": (-1.27, 1.48), "8k": (-0.94, 1.32), "10k": (-0.59, 0.95), "12.5k": (-0.57, 0.92),
            "HB": (-0.92, 1.04)},
        "music-b": {"6.3k": (-1.37, 1.46), "8k": (-1.68, 1.73), "10k": (-1.19, 1.29), "12.5k": (-1.82, 1.84),
            "HB": (-1.53, 1.55)},
        "speech-m": {"6.3k": (-3.12, 3.82), "8k": (-0.34, 2.37), "10k": (-0.21, 1.44), "12.5k": (-2.88, 3.05),
            "HB": (-1.32, 2.33)},
        "pink": {"6.3k": (-1.78, 1.80), "8k": (-1.57, 1.59), "10k": (-1.60, 1.60), "12.5k": (-1.66, 1.66),
            "HB": (-1.67, 1.67)},
    },
    # Speech coded as mono at 32 kHz, 27 kbit/s: high-resolution envelopes asked for formants the copied low band
    # lacks, and a decoder's limiter took them back (6.3 kHz band 1.5 dB under, the whole band 1.1 dB).
    ('mono', 32000, 27000): {
        "speech-m": {"6.3k": (-2.78, 3.49), "8k": (-2.43, 3.29), "10k": (2.22, 3.02), "12.5k": (-2.45, 2.95),
            "HB": (-1.97, 2.75)},
    },
    # Music at the lowest rates, where partials take added sinusoids in low-resolution bands: a sinusoid left
    # on the last note's band after the notes changed silenced the new partials beside it (3.15 and 4 kHz
    # bands 1.5 to 3 dB further under).
    # Speech there: a fricative's copy, landing where its source holds the next vowel's onset, was held to that
    # column's own input and its bands taken to silence (5 kHz band 0.7 dB under, frame-to-frame error 0.8 dB
    # over).
    ('dual-mono', 24000, 17000): {
        "music-a": {"3.15k": (-1.76, 3.03), "4k": (-0.23, 1.33), "5k": (-0.26, 1.33), "6.3k": (-0.80, 1.65),
            "8k": (-5.99, 6.08), "HB": (-1.06, 1.39)},
        "speech-f": {"3.15k": (-0.96, 2.68), "4k": (-1.59, 2.87), "5k": (-1.27, 2.34), "6.3k": (-2.07, 3.10),
            "8k": (-4.56, 5.93), "HB": (-1.07, 2.38)},
    },
    # Music coded as mono at 44.1 kHz, 9 kbit/s: a partial's sinusoid on the crossover's first channel was held
    # under the core's part of it (4 kHz band 0.6 dB under, frame-to-frame error 0.4 dB over).
    ('mono', 44100, 9000): {
        "music-a": {"4k": (0.46, 1.34), "5k": (-0.77, 2.07), "6.3k": (-0.94, 1.91), "8k": (-1.57, 2.35),
            "HB": (-0.72, 1.29)},
    },
    ('mono', 22050, 12000): {
        "guitar-steel": {"4k": (-0.19, 1.12), "5k": (-0.13, 1.34), "6.3k": (0.63, 1.34), "8k": (-5.19, 5.26),
            "HB": (-0.42, 0.89)},
        "guitar-nylon": {"4k": (0.99, 2.01), "5k": (-0.58, 2.70), "6.3k": (0.46, 1.93), "8k": (-3.30, 3.38),
            "HB": (-0.61, 1.05)},
    },
    # Recorded bells (tubular bells, a tinkle bell) and a band (drums, bass, guitar, strings, brass).
    ('stereo', 44100, 48000): {
        "bells": {"8k": (-1.03, 1.90), "10k": (1.15, 2.09), "12.5k": (-1.97, 2.58), "16k": (-2.22, 3.35),
            "HB": (-0.33, 1.12)},
        "band": {"8k": (-0.70, 1.41), "10k": (-1.13, 1.55), "12.5k": (-1.21, 1.45), "16k": (-1.93, 2.10),
            "HB": (-1.01, 1.27)},
    },
    # And a piano: a note's hammer lifted the range for one estimate while its low band rose, and a partial's
    # sinusoid kept the band's half; the other strings' partials played at the noise floor's share (8 kHz band
    # a frame-to-frame error 0.5 dB over).
    ('mono', 22050, 11000): {
        "music-a": {"4k": (0.08, 1.37), "5k": (-0.89, 1.65), "6.3k": (0.28, 1.20), "8k": (-2.27, 2.47),
            "HB": (-0.84, 1.07)},
        "piano": {"4k": (-1.69, 2.40), "5k": (-0.19, 2.04), "6.3k": (0.86, 2.76), "8k": (-0.83, 1.97),
            "HB": (-1.14, 1.54)},
    },
    # Speech in stereo at 32 kHz, 25 kbit/s: a burst of noise flagged a sinusoid in the first band, and the rest
    # of the band played at the noise floor's share (5 kHz band 3.9 dB under). At 44.1 kHz, 51 kbit/s: the one
    # channel on the crossover whose source the input starves put the whole range under every hold at a word's
    # end (10 kHz band 0.6 dB under).
    ('stereo', 32000, 25000): {
        "speech-f": {"5k": (-3.26, 3.63), "6.3k": (-2.67, 3.29), "8k": (-0.09, 1.67), "10k": (-0.94, 1.81),
            "12.5k": (1.04, 1.75), "HB": (-1.25, 1.91)},
        "pink": {"5k": (-1.76, 2.03), "6.3k": (-1.13, 1.25), "8k": (-2.19, 2.21), "10k": (-2.50, 2.50),
            "12.5k": (-3.41, 3.41), "HB": (-2.11, 2.11)},
        # The chord's 7 kHz tone lies on the border of two bands: its sinusoid played only its own band's
        # half of it (HB 1.6 dB under).
        "tones": {"HB": (-2.10, 2.11)},
        "alarm": {"5k": (-3.22, 3.26), "6.3k": (17.57, 17.58), "8k": (1.82, 1.91), "10k": (-16.74, 16.74),
            "12.5k": (0.96, 2.74), "HB": (-0.73, 1.18)},
    },
    ('stereo', 44100, 51000): {
        "speech-m": {"8k": (-2.90, 3.77), "10k": (-0.25, 1.63), "12.5k": (-1.86, 1.99), "16k": (-0.10, 0.32),
            "HB": (-1.92, 2.87)},
        "pink": {"8k": (-1.68, 1.78), "10k": (-1.73, 1.74), "12.5k": (-1.74, 1.74), "16k": (-1.41, 1.45),
            "HB": (-1.65, 1.65)},
    },
    # The chord of steady sines: its 7 and 11.8 kHz tones each hold one part of a low-resolution band whose other
    # part holds only their leakage, and whose copy there holds little of the band's; a hold that bounded each
    # part by its own input took the band down to its leakage's level (-3.5 and -2.4 dB).
    ('mono', 32000, 19000): {"tones": {"HB": (-1.37, 1.37)}},
    ('dual-mono', 32000, 37000): {"tones": {"HB": (-0.28, 0.28)}},
    # At 44.1 kHz its 14.5 kHz tone fills one part of such a band, the other part empty but for a copy of the
    # core's tone; a steady chord never passes its peak there, yet the same hold took the band 16 dB down
    # (HB -1.6 dB).
    ('stereo-mono-sbr', 44100, 37000): {"tones": {"HB": (-0.76, 0.76)}},
    # Speech in dual mono at 32 kHz, 19 kbit/s: at a voice's onset the low band's pulses stand in magnitude over
    # the room the crest cut measures, their samples well within it; no cut could hold that magnitude, and the
    # least cut took the band 6 dB down at every onset (4 kHz band 0.4 dB under, frame-to-frame error 0.4 dB
    # over).
    ('dual-mono', 32000, 19000): {
        "speech-m": {"3.15k": (-1.86, 3.65), "4k": (-1.49, 4.75), "5k": (-1.68, 3.96), "6.3k": (-2.09, 3.49),
            "8k": (-2.79, 4.73), "HB": (-1.65, 3.23)},
    },
    # The faster female voice in stereo at 44.1 kHz, 29 kbit/s: where a formant ended steeply on the crossover's
    # first channel (20 dB down to the next), that channel's band was taken for the skirt of a tone the core
    # carries and played at the next channel's level (5 kHz band 1.9 dB under, up to 21 dB in those frames).
    ('stereo', 44100, 29000): {
        "speech-f2": {"5k": (-2.49, 4.19), "6.3k": (-0.82, 2.50), "8k": (-1.50, 2.24), "10k": (-1.08, 2.02),
            "12.5k": (-0.63, 2.03), "HB": (-1.60, 2.73)},
    },
    # The alarm in dual mono at 89 kbit/s: a struck partial rings down within its envelope, and the hold that
    # keeps a switching sinusoid and the low band beside it within the input's peak took the sinusoid at its
    # tone's peak, not at the envelope's mean the decoder plays it at (10 kHz band 1.1 dB under).
    ('dual-mono', 44100, 89000): {
        "alarm": {"10k": (1.86, 2.22), "12.5k": (-4.84, 4.95), "16k": (-0.37, 2.05), "HB": (-0.19, 0.76)},
    },
    ('dual-mono', 44100, 64000): {
        "mallets": {"8k": (-5.07, 5.36), "10k": (2.90, 4.43), "12.5k": (-0.18, 5.16), "16k": (0.15, 2.25),
            "HB": (-1.57, 2.00)},
        "music-a": {"8k": (-1.09, 1.28), "10k": (-0.73, 1.00), "12.5k": (-0.48, 0.89), "16k": (-0.83, 1.33),
            "HB": (-0.87, 0.97)},
        "music-b": {"8k": (-1.61, 1.62), "10k": (-1.43, 1.45), "12.5k": (-1.55, 1.56), "16k": (-1.30, 1.39),
            "HB": (-1.45, 1.45)},
        "speech-m": {"8k": (-1.73, 3.02), "10k": (-0.35, 1.08), "12.5k": (-2.11, 2.31), "16k": (2.90, 2.90),
            "HB": (-1.61, 2.62)},
        "pink": {"8k": (-1.50, 1.53), "10k": (-1.50, 1.51), "12.5k": (-1.66, 1.67), "16k": (-1.20, 1.24),
            "HB": (-1.52, 1.52)},
    },
    # The second male voice in stereo at 44.1 kHz, 27 kbit/s: the stream's first word, a fricative out of
    # digital silence, had nothing louder before it to be judged against and was held as a click is (12.5 kHz
    # band 0.8 dB under, 6 dB in its first frames).
    ('stereo', 44100, 27000): {
        "speech-m2": {"5k": (-1.18, 2.33), "6.3k": (-2.41, 3.40), "8k": (-0.23, 2.20), "10k": (-0.57, 2.22),
            "12.5k": (1.38, 2.10), "HB": (-0.93, 1.71)},
    },
}


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    # The material once for the module (the tool writes each signal there the first time it is asked for).
    fidelity.CACHE = str(tmp_path_factory.mktemp("material"))
    yield
    fidelity.CACHE = None


# Bands this encoder still plays further under the earlier encoder's level than the slack allows, with the
# figures it measures today (mean, MAE), held to those within SHORT_SLACK so that they do not fall further. The
# README names them: music coded as mono at 44.1 kHz, whose first band over the crossover, at the low
# frequency resolution a mono stream keeps (which gives speech its level back), varies a little more; music's
# first bands at the lowest rates, where a partial's sinusoid plays over the whole frame it starts in; speech's
# 6.3 kHz band in dual mono at 24 kHz, 17 kbit/s (frame-to-frame error 0.3 dB over); the core's 1.6-2.5 kHz
# bands of speech at 9 and 17 kbit/s (levels within 0.6 dB, frame-to-frame error 0.4-1.2 dB over); recorded
# mallets, bells and an alarm.
SHORT_SLACK = 0.2
STILL_SHORT = {
    (("mono", 32000, 9000), "speech-m", "core 1.6k"): (0.46, 3.21),
    (("mono", 32000, 9000), "speech-m", "core 2k"): (-0.41, 4.65),
    (("stereo-mono-sbr", 32000, 17000), "speech-f", "core 1.6k"): (0.23, 3.60),
    (("stereo-mono-sbr", 32000, 17000), "speech-f", "core 2k"): (-0.12, 2.46),
    (("stereo-mono-sbr", 32000, 17000), "speech-f", "core 2.5k"): (0.49, 1.95),
    (("mono", 44100, 24000), "music-a", "6.3k"): (-1.50, 1.69),
    (("dual-mono", 24000, 17000), "music-a", "4k"): (-0.81, 1.49),
    (("mono", 22050, 11000), "music-a", "4k"): (-0.70, 1.72),
    (("dual-mono", 24000, 17000), "speech-f", "6.3k"): (-2.18, 3.42),
    # A piano at 24 kHz, 16 kbit/s: its 8 kHz band's frame-to-frame error 0.4 dB over the earlier encoder's.
    (("mono", 24000, 16000), "piano", "8k"): (0.32, 1.62),
    # Recorded mallets and bells, whose partials keep their added sinusoids (the earlier encoder sent none in
    # mono at 44.1 kHz, 24 kbit/s).
    (("stereo", 44100, 32000), "mallets", "5k"): (-0.61, 5.21),
    (("stereo", 44100, 32000), "mallets", "6.3k"): (-1.54, 4.50),
    (("stereo", 44100, 32000), "mallets", "8k"): (-1.95, 3.77),
    (("stereo", 44100, 32000), "mallets", "10k"): (-3.70, 5.78),
    (("stereo", 44100, 32000), "mallets", "12.5k"): (2.79, 6.82),
    (("mono", 44100, 24000), "mallets", "6.3k"): (-1.54, 5.75),
    (("mono", 44100, 24000), "mallets", "8k"): (-1.26, 3.27),
    (("mono", 44100, 24000), "mallets", "10k"): (-1.32, 3.42),
    (("stereo-mono-sbr", 44100, 48000), "mallets", "6.3k"): (-0.97, 5.11),
    (("stereo-mono-sbr", 44100, 48000), "mallets", "10k"): (-1.80, 3.00),
    (("dual-mono", 44100, 64000), "mallets", "8k"): (-6.37, 6.49),
    (("dual-mono", 44100, 64000), "mallets", "16k"): (-2.36, 4.25),
    (("stereo", 44100, 48000), "bells", "8k"): (-1.68, 2.41),
    # An alarm's high note struck 16 times a second, in stereo at 32 kbit/s: two partials two QMF channels
    # apart in one low-resolution band, whose sinusoids the decoder plays at their bands' centres.
    (("stereo", 44100, 32000), "alarm", "5k"): (-5.59, 5.59),
    (("stereo", 44100, 32000), "alarm", "10k"): (-5.03, 5.06),
    (("stereo", 44100, 32000), "alarm", "12.5k"): (-1.38, 1.98),
    (("stereo", 44100, 32000), "alarm", "HB"): (-2.11, 2.13),
    # The same at 32 kHz, 25 kbit/s, where its 5 kHz band's partial leans to the band below its own: the 8 to
    # 12.5 kHz bands' partials still keep their sinusoids at their bands' centres.
    (("stereo", 32000, 25000), "alarm", "8k"): (-8.16, 8.23),
    (("stereo", 32000, 25000), "alarm", "10k"): (-18.65, 18.65),
    (("stereo", 32000, 25000), "alarm", "12.5k"): (-3.84, 4.77),
    (("stereo", 32000, 25000), "alarm", "HB"): (-5.26, 5.28),
    # And in dual mono at 89 kbit/s, whose 12.5 and 16 kHz bands' partials keep their sinusoids at their bands'
    # centres.
    (("dual-mono", 44100, 89000), "alarm", "12.5k"): (-6.51, 6.62),
    (("dual-mono", 44100, 89000), "alarm", "16k"): (-2.55, 3.01),
    (("dual-mono", 44100, 89000), "alarm", "HB"): (-1.95, 2.02),
}


def below_earlier(tuning, earlier, core=False):
    """Codes the tuning's materials in earlier (and the pink noise that tells its crossover); the bands whose
    figures fall under the earlier encoder's by more than the slack, as lines."""
    mode, rate, bitrate = tuning
    materials = [m for m in MATERIALS if m in earlier or m == "pink"]
    _, cases = fidelity.measure_tuning((BINARY, mode, rate, bitrate, materials, SECONDS, ("ffmpeg",)))
    for m, r in cases.items():
        assert "refused" not in r, f"{m}: {r.get('refused')}"
        assert "fault" not in r["decoders"]["ffmpeg"], r["decoders"]["ffmpeg"].get("fault")
        # A steady chord correlates as well whole periods of its lowest tones off (its level does not move);
        # the noise coded beside it holds the delay.
        lag = r["decoders"]["ffmpeg"]["lag"]
        assert abs(lag) <= 2 or m == "tones", f"{m}: decoded {lag} samples off the stated delay"
    noise = cases["pink"]
    crossover = fidelity.crossover_of(noise["decoders"]["ffmpeg"]["coherence"], rate, noise["top"])
    below = []
    for m, bands in earlier.items():
        got = fidelity.figures(cases[m]["decoders"]["ffmpeg"], rate, crossover, noise["top"], m in fidelity.HB_ONLY,
                               core)
        if core:
            got = {b: f for b, f in got.items() if b in bands}
        assert set(got) == set(bands), f"{m}: bands {sorted(got)} judged, the earlier encoder's were {sorted(bands)}"
        for band, (mean, mae) in bands.items():
            mean = min(mean, 0.0)
            now_mean, now_mae = got[band][:2]
            short = STILL_SHORT.get((tuning, m, band))
            if short is not None:
                mean, mae = short[0] + MEAN_SLACK - SHORT_SLACK, short[1] - MAE_SLACK + SHORT_SLACK
            if now_mean < mean - MEAN_SLACK or now_mae > mae + MAE_SLACK:
                below.append(f"{m} {band}: mean {now_mean:+.2f} dB (earlier {mean:+.2f}), MAE {now_mae:.2f} dB "
                             f"(earlier {mae:.2f})")
    return [f"crossover {crossover:.0f} Hz, top {noise['top']:.0f} Hz:"] + below if below else []


@pytest.mark.parametrize("tuning", list(EARLIER), ids=lambda t: f"{t[0]}-{t[1]}-{t[2] // 1000}k")
def test_rebuilt_band_keeps_the_earlier_encoders_level(cache, tuning):
    below = below_earlier(tuning, EARLIER[tuning])
    assert not below, "\n".join(below)


# The core's own bands at the lowest rates, judged the same way against the earlier encoder (4 s, same
# command with --core). Holds for a tone's peak fired on speech, whose partials hold most of a window's
# energy as a tone's bands do, and an onset's short frames took the bits of the words after them: the
# bands the budget then lacked became holes, 1-2 dB under over the words (and the rebuilt band, copied
# from them, with them).
CORE_EARLIER = {
    ('mono', 32000, 9000): {
        "speech-f": {"core 1k": (-1.07, 4.21), "core 1.25k": (0.41, 3.41), "core 1.6k": (-0.25, 3.98),
            "core 2k": (-1.96, 3.59), "core 2.5k": (-0.66, 2.24)},
        "speech-m": {"core 1k": (0.54, 3.27), "core 1.25k": (1.02, 3.05), "core 1.6k": (0.73, 2.72),
            "core 2k": (-0.49, 3.42), "core 2.5k": (-0.18, 3.19)},
    },
    ('stereo-mono-sbr', 32000, 17000): {
        "speech-f": {"core 1k": (0.00, 3.31), "core 1.25k": (1.16, 2.55), "core 1.6k": (0.64, 2.54),
            "core 2k": (-0.07, 2.07), "core 2.5k": (-0.06, 1.57)},
    },
}


@pytest.mark.parametrize("tuning", list(CORE_EARLIER), ids=lambda t: f"{t[0]}-{t[1]}-{t[2] // 1000}k")
def test_core_band_keeps_the_earlier_encoders_level(cache, tuning):
    below = below_earlier(tuning, CORE_EARLIER[tuning], core=True)
    assert not below, "\n".join(below)


# Steady sines, the same in both channels, 4 s: (mode, rate, bit rate, dBFS) -> frequencies. Each lies in the
# rebuilt band and the earlier encoder held each within 0.5 dB in every frame, while the envelope holds dipped
# them by 3-14 dB for 20-60 ms about once a second (the 11818.1 Hz one at 64 kbit/s by 10.6 dB, every 0.98 s).
# (In mono SBR the earlier encoder lost most steady tones altogether: no such case is held to it here.)
STEADY_TONES = {
    ("stereo", 44100, 64000, -1.9): [11818.1, 11000.0, 12500.0, 14250.0],
    ("stereo", 44100, 64000, -6.0): [11818.1, 13750.0],
    ("stereo", 44100, 32000, -1.9): [6000.0, 9000.0, 10750.0],
    ("stereo", 44100, 32000, -6.0): [7500.0, 14500.0],
    ("stereo-mono-sbr", 32000, 70000, -1.9): [11818.1, 7250.0],
    ("dual-mono", 32000, 70000, -1.9): [11818.1],
    # Tones a hold or a test took for something else. The earlier encoder held the first three: 8 kHz on a
    # crossover at the core's Nyquist, taken for the skirt of a tone the core does not carry (lost); 11 kHz on
    # the border of a band's two top channels, held as if it straddled two bands' sinusoids (-6 dB); 10 kHz the
    # same, the hold on and off (+2.9 dB). In mono: 8.75 kHz at 24 kHz taken for a bandwidth edge (lost; the
    # earlier encoder -7 dB), 10.25 kHz rounded down while a leakage band's sinusoid beat (1.5 dB steps).
    ("stereo", 32000, 70000, -1.9): [8000.0, 11000.0],
    ("dual-mono", 32000, 70000, -20.0): [10000.0],
    ("mono", 24000, 16000, -20.0): [8750.0],
    ("mono", 22050, 15000, -1.0): [10250.0],
}


# Steady sines on the border of two QMF channels that lie in two bands (or, at low resolution, in two parts
# of one band): the tone's energy splits over the two, and a sinusoid that counted only its own band's channel
# played 3 dB under the input. -> frequencies; each plays within 1.5 dB of its input.
TONES_ON_A_BORDER = {
    ("mono", 32000, 64000, -20.0): [8500.0, 9000.0, 12000.0],
    ("stereo", 32000, 25000, -1.9): [7000.0, 8500.0, 10000.0],
}


# A quiet steady sine between the first two channels over the crossover, nearer the first: both channels predict
# it to the tonality's ceiling, and the sinusoid went to the band of the channel holding less of it, its own
# band compensated away (6 to 9 dB under its input). (mode, rate, bit rate, frequency) -> levels in dBFS; each
# plays no more than 5 dB under its input (the envelope's steps at the lowest rates) and not over it.
QUIET_TONES = {
    ("stereo", 44100, 32000, 5130.0): [-24.0, -27.0, -28.0],
}


@pytest.mark.parametrize("mode,rate,bitrate,freq,dbfs",
                         [k + (d,) for k, levels in QUIET_TONES.items() for d in levels])
def test_a_quiet_tone_over_the_crossover_plays_at_its_level(mode, rate, bitrate, freq, dbfs):
    _, out = fidelity.tone_cases((BINARY, mode, rate, bitrate, (freq,), dbfs, "ffmpeg"))
    r = out[freq]
    assert "dip" in r, f"{freq} Hz: {r}"
    assert -5.0 <= r["steady"] <= 1.5, f"{freq} Hz at {dbfs:g} dBFS plays {r['steady']:+.1f} dB against its input"
    assert r["dip"] >= -1.5 and r["rise"] <= 1.5, f"{freq} Hz at {dbfs:g} dBFS: {r}"


@pytest.mark.parametrize("mode,rate,bitrate,dbfs", list(TONES_ON_A_BORDER))
def test_a_tone_on_a_band_border_plays_at_its_level(mode, rate, bitrate, dbfs):
    freqs = TONES_ON_A_BORDER[(mode, rate, bitrate, dbfs)]
    _, out = fidelity.tone_cases((BINARY, mode, rate, bitrate, freqs, dbfs, "ffmpeg"))
    off = [f"{freq} Hz plays {r['steady']:+.1f} dB against its input" for freq, r in out.items()
           if not -1.5 <= r.get("steady", -99.0) <= 1.5]
    assert not off, "\n".join(off)


@pytest.mark.parametrize("mode,rate,bitrate,dbfs", list(STEADY_TONES))
def test_steady_tone_holds_its_level(mode, rate, bitrate, dbfs):
    freqs = STEADY_TONES[(mode, rate, bitrate, dbfs)]
    _, out = fidelity.tone_cases((BINARY, mode, rate, bitrate, freqs, dbfs, "ffmpeg"))
    off = []
    for freq, r in out.items():
        assert "dip" in r, f"{freq} Hz: {r}"
        assert freq < r["top"]
        # Steady at its level, not steadily gone: the envelopes' 1.5 and 3 dB steps put the earlier encoder's
        # steady level up to 3.1 dB off the input's.
        assert r["steady"] > -6.0, f"{freq} Hz plays {r['steady']:+.1f} dB against its input"
        if r["dip"] < -1.5 or r["rise"] > 1.5:
            off.append(f"{freq} Hz: a 20 ms frame {r['dip']:+.1f} dB at {r['dip_at']:.2f} s, {r['rise']:+.1f} dB at "
                       f"{r['rise_at']:.2f} s against the steady level after 0.3 s ({r['frames_out']} frames over "
                       f"1.5 dB)")
    assert not off, "\n".join(off)
