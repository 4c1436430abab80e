"""The decoder's own checks against values fixed by the formats, independent of the C++ side."""

import os

import pytest

import kdecode as k

SRC = os.environ.get("KESTROM_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))


@pytest.mark.parametrize("fn,expected", [
    (k.crc32_link, 0xD63FA26B),
    (k.crc8, 0xF7),
    (lambda d: k.fcs16(d) ^ 0xFFFF, 0x906E),
])
def test_check_values(fn, expected):
    assert fn(b"123456789") == expected


def test_hdlc_example_frame_and_escaping():
    assert k.hdlc_escape(bytes([0x7E, 0x7D, 0x41])) == bytes([0x7D, 0x5E, 0x7D, 0x5D, 0x41])
    frame = bytes([0x7E, 0x21, 0x05, 0x00, 0x01, 0x00, 0x41, 0xC1, 0x59])
    d = k.HdlcDeframer()
    d.feed(frame + b"\x7e\x7e")
    assert d.errors == []
    assert [(f.type, f.port, f.seq, f.payload) for f in d.frames] == [(0x21, 5, 1, b"A")]
    bad = bytearray(frame)
    bad[6] ^= 1
    d = k.HdlcDeframer()
    d.feed(bytes(bad) + b"\x7e")
    assert d.frames == [] and d.errors == ["bad FCS"]


def test_control_message_example():
    msg = bytes.fromhex("7e000000640000000000fa267e7e7e7e7e7e")
    assert k.decode_control_message(msg) == (100, 0)
    with pytest.raises(k.DecodeError):
        k.decode_control_message(msg[:10] + b"\x00" + msg[11:])


def test_reed_solomon_generator_roots():
    # g(x) = prod (x - alpha^j), j = 1..8, is a codeword: its syndromes vanish.
    g = [1]
    for j in range(1, 9):
        root = k.GF_EXP[j]
        nxt = [0] * (len(g) + 1)
        for i, c in enumerate(g):
            nxt[i + 1] ^= c
            nxt[i] ^= k.gf_mul(c, root)
        g = nxt
    assert [k.GF_LOG[c] for c in g] == [36, 203, 3, 220, 253, 211, 240, 176, 0]
    assert k.rs_syndromes(bytes(g) + bytes(96 - 9)) == [0] * 8


def test_descramble_inverts_the_known_vectors():
    with open(os.path.join(SRC, "tests", "skarvel", "vectors.txt")) as f:
        rows = [line.split() for line in f if not line.startswith("#")]
    assert rows
    for key, n, scrambled in rows:
        plain = bytes((i * 7 + 3) & 0xFF for i in range(int(n)))
        assert k.descramble(bytes.fromhex(key), bytes.fromhex(scrambled)) == plain


def test_expansion_fields():
    # opcode 2 (program 3), opcode 4 (CA, genre 0x55), opcode 16 (level 2, alfn 0x1ABCDE)
    alfn = 0x1ABCDE
    d2, d3, d4 = alfn >> 16, (alfn >> 8) & 0xFF, alfn & 0xFF
    op16 = [0x40 | 8 | 2, ((d2 << 2) & 0x7F) | (d3 >> 6), ((d3 << 1) & 0x7F) | (d4 >> 7), d4 & 0x7F]
    raw = [0x16, 0x28 | (0x55 >> 7), 0x55 & 0x7F] + op16
    exp = bytes([b | 0x80 for b in raw[:-1]] + [raw[-1]])
    assert k.decode_expansion(exp) == {2: (3, 0), 4: (1, 0x55), 16: (1, 2, alfn)}
