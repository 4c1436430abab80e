"""Round trips: what the framing units produce, decoded independently back to what went in."""

import json
import os
import subprocess

import pytest

import kdecode as k

DRIVER = os.environ.get("CORVANE_FRAMING_DRIVER", "")


def run_driver(tmp_path, *args):
    if not DRIVER:
        pytest.fail("CORVANE_FRAMING_DRIVER is not set")
    subprocess.run([DRIVER, args[0], str(tmp_path), *map(str, args[1:])], check=True, timeout=120)
    with open(tmp_path / "manifest.json") as f:
        return json.load(f)


@pytest.mark.parametrize("seed", [1, 7])
def test_rls_blocks_carry_every_packet_once_in_order(tmp_path, seed):
    m = run_driver(tmp_path, "rls", seed)
    data = (tmp_path / "blocks.bin").read_bytes()
    total = m["total_size"]
    assert len(data) == m["blocks"] * total
    dec = k.RlsChannelDecoder(m["packet_size"], m["stream_size"], total)
    for i in range(m["blocks"]):
        dec.feed_block(data[i * total:(i + 1) * total])

    assert k.decode_control_message(dec.control_message()) == (m["packet_size"], m["stream_size"])
    for s in dec.streams:
        assert s.deframer.errors == []

    by_port = {}
    for stream_type, s in enumerate(dec.streams):
        for f in s.frames:
            by_port.setdefault(f.port, []).append((stream_type, f))
    assert sorted(by_port) == sorted(p["port"] for p in m["pipes"])
    for p in m["pipes"]:
        got = by_port[p["port"]]
        assert all(t == p["stream_type"] for t, _ in got)
        frames = [f for _, f in got]
        assert [f.seq for f in frames] == list(range(1, len(p["packets"]) + 1))
        payloads = []
        for f in frames:
            if p["ca"]:
                assert f.type == 0x26 and f.key_seq == p["key_seq"] and f.ecm.hex() == p["ecm"]
                payloads.append(k.descramble(bytes.fromhex(p["cw"]), f.payload).hex())
            else:
                assert f.type == 0x21
                payloads.append(f.payload.hex())
        assert payloads == p["packets"]
    assert sorted(m["removed"]) == [100, 200]


def test_a_unit_that_takes_up_a_running_channel_finds_its_place(tmp_path):
    """The unit restarted while Corvane ran on: its receiver meets the channel mid-stream, with the
    counter byte far from 0, and must read on from the next marker without an error."""
    import tarvex_decode
    from tarvex_sim import ChannelSpec

    m = run_driver(tmp_path, "rls", 3)
    data = (tmp_path / "blocks.bin").read_bytes()
    total = m["total_size"]
    spec = ChannelSpec(0, total, m["packet_size"], m["stream_size"], total)
    join = 0x49 if m["blocks"] > 0x49 + 20 else m["blocks"] // 2 | 1
    assert m["blocks"] - join >= 20, m["blocks"]
    channel = tarvex_decode._RlsChannel(k, spec)
    errors = []
    channel.new_configuration(1, 0, errors)
    for i in range(join, m["blocks"]):
        channel.feed_block(data[i * total:(i + 1) * total], f"block {i}", errors)
    channel.check_control(0, errors)
    for s in channel.streams:
        if s is not None:
            errors += s.deframer.errors
            assert s.resyncs == []
    assert errors == []
    assert channel.counting and channel.counter == m["blocks"] & 0xFF

    # From its first whole frame on, each plain service reads on in order, nothing lost.
    read = 0
    for p in (p for p in m["pipes"] if not p["ca"]):
        frames = [f for s in channel.streams if s is not None for f in s.frames if f.port == p["port"]]
        seqs = [f.seq for f in frames]
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs))) if seqs else True
        assert all(f.payload.hex() == p["packets"][f.seq - 1] for f in frames)
        read += len(frames)
    assert read > 0


def test_rls_stream_starts_with_marker_and_pads_with_flags():
    # A type-0 stream with nothing to send: marker, 251 flags, then 4 flags and the marker again.
    stream = k.RLS_MARKER + bytes([0x7E]) * 255 + k.RLS_MARKER + bytes([0x7E]) * 10
    s = k.RlsStream(1)
    s.feed(stream)
    assert s.frames == [] and s.deframer.errors == []
    with pytest.raises(k.DecodeError):
        k.RlsStream(1).feed(bytes([0x7E]) * 5)


def _rls_encode(data: bytes, counter: int = 0) -> tuple[bytes, int]:
    """A marker before every 255 bytes, as an encoder whose marker counter stands at counter."""
    out = bytearray()
    for b in data:
        if counter == 0:
            out += k.RLS_MARKER
        out.append(b)
        counter = (counter + 1) % 255
    return bytes(out), counter


def _frame(port: int, seq: int, payload: bytes) -> bytes:
    raw = bytes([0x21, port & 0xFF, port >> 8, seq & 0xFF, seq >> 8]) + payload
    fcs = k.fcs16(raw) ^ 0xFFFF
    return bytes([0x7E]) + k.hdlc_escape(raw + bytes([fcs & 0xFF, fcs >> 8]))


def test_rls_stream_finds_its_markers_again_after_an_encoder_restart():
    # The old encoder stops in the middle of a frame and of its marker period; the new one starts
    # its own period with a marker. Only the cut frame is lost.
    old = b"".join(_frame(40, s, bytes(range(s, s + 90))) for s in range(1, 5))
    old_bytes, counter = _rls_encode(old)
    assert counter != 0
    cut = old_bytes[: len(old_bytes) - 50]
    new, _ = _rls_encode(b"\x7e" * 3 + b"".join(_frame(40, s, bytes(range(s, s + 90))) for s in range(1, 4)) + b"\x7e")
    s = k.RlsStream(1)
    for i in range(0, len(cut + new), 37):  # arbitrary block cuts
        s.feed((cut + new)[i:i + 37])
    assert [f.seq for f in s.frames] == [1, 2, 3, 1, 2, 3]
    assert len(s.resyncs) == 1
    assert s.deframer.errors == []


def expected_key(m, alfn):
    return bytes.fromhex(m["cw1"] if alfn <= m["exp1"] else m["cw2"])


@pytest.mark.parametrize("mode,ca", [(0, False), (0, True), (10, False), (10, True), (13, False), (13, True)])
def test_pdus_rebuild_every_frame(tmp_path, mode, ca):
    m = run_driver(tmp_path, "pdu", mode, int(ca), 11 + mode)
    data = (tmp_path / "pdus.bin").read_bytes()
    pdus = k.split_pdus(data)
    assert [p.length for p in pdus] == m["lengths"]

    streams = {0: k.PduReassembler(), 1: k.PduReassembler()}
    core_psd = bytearray()
    last_alfn = None
    for p in pdus:
        assert p.codec_mode == mode
        size = m["core_pdu_size"] if p.stream == 0 else m["enhanced_pdu_size"]
        assert p.length <= size
        ops = p.opcodes
        assert ops[2][0] == m["program"] & 7
        if p.stream == 0:
            assert ops[4] == (1 if ca else 0, m["genre"])
            core_psd += p.psd
            if ca:
                assert ops[1] == (0,)
                flag, level, alfn = ops[16]
                assert (flag, level) == (1, m["level"])
                if last_alfn is not None:
                    assert alfn in (last_alfn, last_alfn + 1)
                last_alfn = alfn
            else:
                assert 16 not in ops and 1 not in ops
        else:
            assert set(ops) == {2}
            assert set(p.psd) <= {0x7E}
        streams[p.stream].feed(p)

    core = streams[0].frames
    got = []
    for f in core:
        b = f.data
        if ca:
            n = min(len(b), 64)
            b = k.descramble(expected_key(m, f.alfn), b[:n]) + b[n:]
        got.append(b.hex())
    assert got == m["core"]
    assert [f.data.hex() for f in streams[1].frames] == m["enh"]

    # The PSD area carries the framed program-service data as a carousel.
    frame = bytes.fromhex(m["psd_frame"])
    assert len(core_psd) > len(frame)
    assert all(b == frame[i % len(frame)] for i, b in enumerate(core_psd))
    d = k.HdlcDeframer()
    d.feed(core_psd)
    assert d.errors == [] and d.frames
    assert all(f.payload.hex() == m["psd_payload"] and f.port == 0x5203 for f in d.frames)
    if ca:
        assert last_alfn > m["exp1"]  # the second key took over during the run


def test_pdu_decoder_rejects_corruption(tmp_path):
    run_driver(tmp_path, "pdu", 0, 0, 3)
    data = bytearray((tmp_path / "pdus.bin").read_bytes())
    first = k.decode_pdu(bytes(data))
    for pos in (2, 20, first.header_length + 3):
        bad = bytearray(data)
        bad[pos] ^= 0x01
        with pytest.raises(k.DecodeError):
            k.decode_pdu(bytes(bad))
