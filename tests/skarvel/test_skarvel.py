"""Skarvel against the reference scrambler, and the decoder's descrambler against Skarvel."""

import os
import random
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("KESTROM_SOURCE_DIR", ""), "tools", "tarvex"))

import kdecode  # noqa: E402
from skarvel_ref import KEYS, LENGTHS, aes_block, plaintext, scramble  # noqa: E402

DRIVER = os.environ.get("SKARVEL_SCRAMBLE_DRIVER", "")


def run(pairs):
    if not DRIVER:
        pytest.fail("SKARVEL_SCRAMBLE_DRIVER is not set")
    text = "".join(f"{k.hex()} {p.hex()}\n" for k, p in pairs)
    out = subprocess.run([DRIVER], input=text, capture_output=True, text=True, check=True, timeout=60).stdout
    return [bytes.fromhex(line) for line in out.split()]


def test_reference_block_cipher_is_fips197():
    key = bytes(range(16))
    assert aes_block(key, bytes.fromhex("00112233445566778899aabbccddeeff")).hex() == "69c4e0d86a7b0430d8cdb78070b4c55a"


def test_named_lengths_match_reference():
    pairs = [(k, plaintext(n)) for k in KEYS for n in LENGTHS]
    for (k, p), got in zip(pairs, run(pairs)):
        assert got == scramble(k, p), (k.hex(), len(p))


def test_random_packets_match_reference_and_descramble():
    rng = random.Random(5)
    pairs = []
    for _ in range(300):
        n = rng.randint(1, 600)
        pairs.append((rng.randbytes(16), rng.randbytes(n)))
    got = run(pairs)
    assert len(got) == len(pairs)
    for (k, p), c in zip(pairs, got):
        assert len(c) == len(p)
        assert c == scramble(k, p)
        assert kdecode.descramble(k, c) == p
