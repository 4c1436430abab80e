"""Reference scrambler written from the packet format alone (python3-cryptography's AES-128)."""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def aes_block(key: bytes, block: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def scramble(key: bytes, packet: bytes) -> bytes:
    n = len(packet)
    iv = bytearray(16)
    iv[7] = n & 0xFF
    x = aes_block(key, bytes(iv))
    if n < 16:
        return bytes(p ^ k for p, k in zip(packet, x))
    full, r = divmod(n, 16)
    out = bytearray(packet)
    prev = x
    for b in range(full):
        blk = bytes(a ^ c for a, c in zip(out[16 * b:16 * b + 16], prev))
        out[16 * b:16 * b + 16] = aes_block(key, blk)
        prev = bytes(out[16 * b:16 * b + 16])
    if r:
        c = bytes(out[16 * (full - 1):16 * full])
        tail = bytes(out[16 * full:])
        out[16 * (full - 1):16 * full] = aes_block(key, tail + c[r:])
        out[16 * full:] = c[:r]
    return bytes(out)


LENGTHS = [1, 5, 15, 16, 17, 31, 32, 33, 261, 1500]
KEYS = [bytes(16), bytes(range(16)), bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")]


def plaintext(n: int) -> bytes:
    return bytes((i * 7 + 3) & 0xFF for i in range(n))
