#!/usr/bin/python3
"""Generates the SBR encoder's tables (SbrTables.h/.cpp) from the standard's table files.

Reads sbr_huffman.txt, sbr_qmf_prototype.txt and sbr_start_offsets.txt, checks each (entry counts,
complete prefix codes, the prototype's symmetry, increasing offset rows) and writes:
- the ten Huffman tables as code and length arrays indexed by value + LAV;
- the 325 analysis window values the QMF bank folds with (see below);
- the start-channel offset rows, plus the codec's own row for other rates.

Analysis window: the bank keeps its history oldest sample first, so the standard's newest-first
window c[n] becomes w(s) = c[639 - s] on history position s. Stored per phase j (0..63) and block b
(0..4) as P[5j + b] = w(128b + j), which by the prototype's symmetry is tap c[j + 1 + 128b]; then
P[320 + b] = w(128b + 127) = c[512 - 128b] (where the symmetry has its sign flips) and P[324] = 0.

Usage: gen_sbr_tables.py [--tables DIR] [--out DIR]
  DIR defaults: ../shared/tables relative to the source root, and src/encoder/sbr.
"""

import argparse
import os
import sys
from fractions import Fraction

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

HUFFMAN = [  # name, LAV
    ("t_huffman_env_1_5dB", 60),
    ("f_huffman_env_1_5dB", 60),
    ("t_huffman_env_bal_1_5dB", 24),
    ("f_huffman_env_bal_1_5dB", 24),
    ("t_huffman_env_3_0dB", 31),
    ("f_huffman_env_3_0dB", 31),
    ("t_huffman_env_bal_3_0dB", 12),
    ("f_huffman_env_bal_3_0dB", 12),
    ("t_huffman_noise_3_0dB", 31),
    ("t_huffman_noise_bal_3_0dB", 12),
]

# The codec's own offsets for SBR rates the standard's rows do not cover.
OWN_OFFSET_ROW = [0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 13, 16, 20, 24, 28, 33]


def default_tables():
    """The shared table folder beside the source tree (or beside a folder holding it)."""
    folder = ROOT
    while True:
        candidate = os.path.join(os.path.dirname(folder), "shared", "tables")
        if os.path.isdir(candidate) or os.path.dirname(folder) == folder:
            return candidate
        folder = os.path.dirname(folder)


def data_lines(path):
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line and not line.startswith("#"):
                yield number, line


def load_huffman(tables):
    path = os.path.join(tables, "sbr_huffman.txt")
    found = {name: {} for name, _ in HUFFMAN}
    for number, line in data_lines(path):
        fields = line.split(" ")
        if len(fields) != 4 or fields[0] not in found:
            raise SystemExit(f"{path}:{number}: unexpected line {line!r}")
        name, index, code, length = fields[0], int(fields[1]), int(fields[2], 16), int(fields[3])
        if index in found[name]:
            raise SystemExit(f"{path}:{number}: {name} repeats index {index}")
        found[name][index] = (code, length)
    result = {}
    for name, lav in HUFFMAN:
        entries = found[name]
        if sorted(entries) != list(range(2 * lav + 1)):
            raise SystemExit(f"{path}: {name} has {len(entries)} entries, expected {2 * lav + 1}")
        codes = [entries[i] for i in range(2 * lav + 1)]
        for index, (code, length) in enumerate(codes):
            if length < 1 or length > 32 or code >> length:
                raise SystemExit(f"{path}: {name} codeword {index} does not fit its length {length}")
        if sum(Fraction(1, 2 ** length) for _, length in codes) != 1:
            raise SystemExit(f"{path}: {name} does not fill the code space (Kraft sum is not 1)")
        words = sorted(format(code, f"0{length}b") for code, length in codes)
        for a, b in zip(words, words[1:]):
            if b.startswith(a):
                raise SystemExit(f"{path}: {name} codeword {a} is a prefix of {b}")
        result[name] = codes
    return result


def load_prototype(tables):
    path = os.path.join(tables, "sbr_qmf_prototype.txt")
    c = [float(line) for _, line in data_lines(path)]
    if len(c) != 640:
        raise SystemExit(f"{path}: {len(c)} coefficients, expected 640")
    if c[0] != 0.0:
        raise SystemExit(f"{path}: c[0] is not 0")
    for i in range(1, 320):
        expected = -c[i] if i in (128, 256) else c[i]
        if abs(c[640 - i] - expected) > 1e-12:
            raise SystemExit(f"{path}: c[{640 - i}] breaks the prototype's symmetry")
    return c


def analysis_window(c):
    p = [0.0] * 325
    for j in range(64):
        for b in range(5):
            p[5 * j + b] = c[j + 1 + 128 * b]
            if p[5 * j + b] != c[639 - (128 * b + j)]:
                raise SystemExit(f"prototype tap {j + 1 + 128 * b} is not symmetric")
    for b in range(4):
        p[320 + b] = c[639 - (128 * b + 127)]
    return p


def load_offsets(tables):
    path = os.path.join(tables, "sbr_start_offsets.txt")
    rows = {}
    for number, line in data_lines(path):
        fields = line.split(" ")
        if len(fields) != 18:
            raise SystemExit(f"{path}:{number}: expected 18 fields, got {len(fields)}")
        values = [int(v) for v in fields[2:]]
        if any(b <= a for a, b in zip(values, values[1:])):
            raise SystemExit(f"{path}:{number}: offsets do not increase")
        rows[int(fields[0])] = values
    if sorted(rows) != list(range(6)):
        raise SystemExit(f"{path}: expected rows 0..5")
    return [rows[i] for i in range(6)] + [OWN_OFFSET_ROW]


def ints(values, fmt, per_line):
    lines = []
    for start in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt(v) for v in values[start:start + per_line]) + ",")
    return "\n".join(lines)


def generate(huffman, window, offsets):
    banner = "// Generated by tools/gentables/gen_sbr_tables.py from the standard's SBR tables. Do not edit.\n"
    header = banner + """#pragma once

#include <cstdint>

// One SBR Huffman table: codeword (right-aligned) and length by value + lav.
struct SbrHuffTable
{
    const uint32_t* codes;
    const uint8_t* lengths;
    int lav;
    int entries;
};

"""
    for name, _ in HUFFMAN:
        header += f"extern const SbrHuffTable {name};\n"
    header += """
// Analysis window folded per phase: P[5j + b] (j = 0..63, b = 0..4), P[320 + b] (b = 0..3), P[324] = 0.
extern const float kSbrQmfWindow[325];

// Start-channel offsets by start index; rows 0..5 for 16000, 22050, 24000, 32000, 44100..64000 and
// 88200/96000 Hz, row 6 for any other rate.
extern const int8_t kSbrStartOffsets[7][16];
"""
    source = banner + '#include "SbrTables.h"\n'
    for name, lav in HUFFMAN:
        codes = huffman[name]
        n = 2 * lav + 1
        source += f"\nstatic const uint32_t kCodes_{name}[{n}] = {{\n"
        source += ints([c for c, _ in codes], lambda v: f"0x{v:05x}", 8) + "\n};\n"
        source += f"static const uint8_t kLengths_{name}[{n}] = {{\n"
        source += ints([l for _, l in codes], str, 16) + "\n};\n"
        source += f"const SbrHuffTable {name} = {{kCodes_{name}, kLengths_{name}, {lav}, {n}}};\n"
    source += "\nconst float kSbrQmfWindow[325] = {\n"
    source += ints(window, lambda v: f"{v:.10f}f", 5) + "\n};\n"
    source += "\nconst int8_t kSbrStartOffsets[7][16] = {\n"
    for row in offsets:
        source += "    {" + ", ".join(str(v) for v in row) + "},\n"
    source += "};\n"
    return header, source


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tables", default=default_tables())
    parser.add_argument("--out", default=os.path.join(ROOT, "src", "encoder", "sbr"))
    args = parser.parse_args()
    huffman = load_huffman(args.tables)
    window = analysis_window(load_prototype(args.tables))
    offsets = load_offsets(args.tables)
    header, source = generate(huffman, window, offsets)
    for name, text in (("SbrTables.h", header), ("SbrTables.cpp", source)):
        with open(os.path.join(args.out, name), "w", encoding="ascii") as f:
            f.write(text)
    print(f"wrote SbrTables.h and SbrTables.cpp to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
