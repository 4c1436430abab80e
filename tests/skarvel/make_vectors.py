#!/usr/bin/python3
"""Writes vectors.txt: key, length, scrambled packet (plaintext byte i = 7i + 3 mod 256)."""

import os

from skarvel_ref import KEYS, LENGTHS, plaintext, scramble

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.txt"), "w") as f:
    f.write("# key length scrambled; made with python3-cryptography by make_vectors.py\n")
    for key in KEYS:
        for n in LENGTHS:
            f.write(f"{key.hex()} {n} {scramble(key, plaintext(n)).hex()}\n")
