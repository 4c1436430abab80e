"""The audio pipe against a broker peer: PCM, PSD and control words in, PDUs out, decoded apart.

The driver runs the pipe with a stand-in encoder whose frames are cut from each 8192-byte PCM block
(core: the first max - i % 7 bytes, enhanced: the last max - i % 5 bytes, after the channel swap),
so every frame that must come out is known here.
"""

import os
import random
import socket
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "tarvex"))
import kdecode as k  # noqa: E402

DRIVER = os.environ.get("CORVANE_AUDIO_PIPE_DRIVER", "")
ENVELOPE = "<Sonavex-Envelope><Kestrom-Message>{}</Kestrom-Message></Sonavex-Envelope>"
CW1 = bytes(range(16))
CW2 = bytes(range(16, 32))
PSD = b"ID3\x03\x00TIT2 \x7e flag \x7d escape " + bytes(range(40))


def pcm_answer(seq, data):
    body = (f'<content:CommandResponse type="audio"><Binary format="pcm" size="{len(data)}" offset="1" '
            f'seqNum="{seq}" audioGain="0"/></content:CommandResponse>')
    return ENVELOPE.format(body).encode() + b"\0" + data


def psd_answer(seq, data):
    body = (f'<content:CommandResponse type="psd"><Binary format="id3v2.3" size="{len(data)}" offset="1" '
            f'seqNum="{seq}"/></content:CommandResponse>')
    return ENVELOPE.format(body).encode() + b"\0" + data


def cainfo_answer(keys=2, cw1=CW1.hex(), cw2=CW2.hex()):
    items = f'<key seqNum="1" alfnExpiration="100000" ecm="00" cw="{cw1}"/>'
    items += f'<key seqNum="2" alfnExpiration="200000" ecm="00" cw="{cw2}"/>'
    body = (f'<content:CommandResponse type="cainfo"><cakeys noOfKeys="{keys}" caLevel="1">{items}</cakeys>'
            f'</content:CommandResponse>')
    return ENVELOPE.format(body).encode() + b"\0"


class Broker:
    """Answers each GetData: first the given opening answers, then PCM in chunks of 5000 bytes."""

    def __init__(self, pcm, opening):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.pcm = pcm
        self.opening = list(opening)
        self.requests = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        conn, _ = self.server.accept()
        conn.settimeout(30)
        buf = b""
        pos = 0
        seq = 0
        with conn:
            while True:
                while b"\0" not in buf:
                    try:
                        chunk = conn.recv(65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    buf += chunk
                text, _, buf = buf.partition(b"\0")
                self.requests.append(text.decode())
                if self.opening:
                    kind, payload = self.opening.pop(0)
                    if kind == "psd":
                        conn.sendall(psd_answer(seq, payload))
                        seq += 1
                    else:
                        conn.sendall(payload)
                    continue
                chunk = self.pcm[pos:pos + 5000]
                pos += len(chunk)
                if not chunk:
                    chunk = bytes(5000)
                try:
                    conn.sendall(pcm_answer(seq, chunk))
                except OSError:
                    return
                seq += 1


def expected_frames(pcm, max_core, max_enh):
    core, enh = [], []
    for i in range(len(pcm) // 8192):
        block = bytearray(pcm[i * 8192:(i + 1) * 8192])
        for j in range(0, 8192, 4):
            block[j:j + 2], block[j + 2:j + 4] = block[j + 2:j + 4], block[j:j + 2]
        core.append(bytes(block[:max_core - i % 7]))
        if max_enh:
            n = max_enh - i % 5
            enh.append(bytes(block[8192 - n:]))
    return core, enh


def run_pipe(tmp_path, mode, core_pdu, enh_pdu, ca, core_pdus, order, opening):
    if not DRIVER:
        pytest.fail("CORVANE_AUDIO_PIPE_DRIVER is not set")
    rng = random.Random(mode * 31 + core_pdu)
    # Enough blocks for every PDU asked for and for what the pipe holds ahead.
    pcm = rng.randbytes(8192 * (core_pdus + 5) * 32)
    broker = Broker(pcm, opening)
    out = tmp_path / "pdus.bin"
    res = subprocess.run([DRIVER, str(broker.port), str(mode), str(core_pdu), str(enh_pdu), str(int(ca)),
                          str(core_pdus), order, str(out)], capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    pdus = k.split_pdus(out.read_bytes())
    streams = {0: k.PduReassembler(), 1: k.PduReassembler()}
    psd = bytearray()
    for p in pdus:
        assert all(s == 0 for s in p.syndromes)
        streams[p.stream].feed(p)
        if p.stream == 0:
            psd += p.psd
    return pcm, pdus, streams, psd, broker, res.stdout


@pytest.mark.parametrize("order", ["core-first", "enhanced-first"])
def test_core_and_enhanced_frames_arrive_in_order_whatever_order_the_unit_asks(tmp_path, order):
    # Mode 10, core 3000 and enhanced 1000 bytes: 86 and 239 bytes per frame.
    pcm, pdus, streams, psd, broker, _ = run_pipe(tmp_path, 10, 3000, 1000, False, 6, order,
                                                  [("psd", PSD)])
    core, enh = expected_frames(pcm, 86, 239)
    got_core = [f.data for f in streams[0].frames]
    got_enh = [f.data for f in streams[1].frames]
    assert len(got_core) >= 5 * 32 and got_core == core[:len(got_core)]
    assert len(got_enh) >= 5 * 32 and got_enh == enh[:len(got_enh)]
    assert sum(1 for p in pdus if p.stream == 0) == 6
    assert sum(1 for p in pdus if p.stream == 1) == 48
    deframer = k.HdlcDeframer()
    deframer.feed(bytes(psd))
    assert deframer.frames, deframer.errors
    assert {(f.port, f.payload) for f in deframer.frames} == {(0x5203, PSD)}
    assert all(r.startswith('<GetData expectBW="8192"><lastResult errorCode="0">NO ERROR') for r in broker.requests)


def test_keyed_program_descrambles_to_the_same_frames(tmp_path):
    opening = [("raw", cainfo_answer())]
    pcm, pdus, streams, _, _, _ = run_pipe(tmp_path, 0, 6000, 0, True, 4, "core-first", opening)
    core, _ = expected_frames(pcm, 179, 0)
    got = streams[0].frames
    assert len(got) >= 3 * 32
    for i, f in enumerate(got):
        n = min(len(f.data), 64)
        assert f.data != core[i]
        assert k.descramble(CW1, f.data[:n]) + f.data[n:] == core[i]


@pytest.mark.parametrize("answer", [
    cainfo_answer(keys=1),
    cainfo_answer(cw1=CW1.hex() + "00"),      # 34 digits: refused, never cut
    cainfo_answer(cw2="zz" * 16),
])
def test_refused_keys_are_not_stored(tmp_path, answer):
    pcm, pdus, streams, _, _, _ = run_pipe(tmp_path, 0, 6000, 0, True, 2, "core-first", [("raw", answer)])
    # No key was taken, so the CA level stays 0 and the frames are not scrambled with any part of it.
    core, _ = expected_frames(pcm, 179, 0)
    got = [f.data for f in streams[0].frames]
    assert got and got == core[:len(got)]


def test_overlong_psd_is_refused_and_the_last_good_one_stays(tmp_path):
    huge = b"\x7e" * 6000  # escapes to 12000 bytes, beyond the 10240-byte frame buffer
    pcm, pdus, streams, psd, _, _ = run_pipe(tmp_path, 0, 6000, 0, False, 6, "core-first",
                                             [("psd", PSD), ("psd", huge)])
    deframer = k.HdlcDeframer()
    deframer.feed(bytes(psd))
    assert [f.payload for f in deframer.frames] and {f.payload for f in deframer.frames} == {PSD}
    assert {f.seq for f in deframer.frames} == {0}
    core, _ = expected_frames(pcm, 179, 0)
    got = [f.data for f in streams[0].frames]
    assert got == core[:len(got)] and len(got) >= 5 * 32
