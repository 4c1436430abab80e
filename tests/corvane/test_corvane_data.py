"""corvane end to end: data services from a fake broker through Corvane to the simulated Tarvex,
taken apart by the independent decoder."""

import os
import xml.etree.ElementTree as ET

import pytest

from corvane_peers import (FakeBrokerPipe, RunningStation, create_data_pipe, data_answer, kdecode, key_answer,
                           snapshot_decode, tarvex_sim, wait_until)

# Channel 1 (index 0) carries a packet and a stream service, channel 2 a scrambled packet service.
CHANNELS = [(1, 400, 400, 820), (2, 400, 0, 420)]
SPECS = {
    0: tarvex_sim.ChannelSpec(0, 4000, 400, 400, 820),
    1: tarvex_sim.ChannelSpec(1, 4000, 400, 0, 420),
}


@pytest.fixture
def running(tmp_path):
    # Every level, so that the check for control words in log lines sees every line.
    run = RunningStation(tmp_path, CHANNELS, SPECS, log_level="DEBUG3")
    yield run
    code, err = run.close()
    assert code == 0, err


def test_packet_and_stream_services_arrive_byte_exact_and_in_order(running):
    station, admin, sim = running.station, running.admin, running.sim
    assert admin.introductions == [b'<AdminConnReq clientType="CV"/>']
    packets = [bytes([i]) * (10 + i) + b"\x7e\x7d" + os.urandom(20) for i in range(12)]
    stream = os.urandom(1500) + b"\x7e" * 100
    chunks = [stream[i : i + 230] for i in range(0, len(stream), 230)]
    pkt = FakeBrokerPipe(station.cv_port, create_data_pipe(1, 100, 100),
                         [data_answer(p, i) for i, p in enumerate(packets)], pieces=3)
    stm = FakeBrokerPipe(station.cv_port, create_data_pipe(1, 120, 200, qos="Standard-Stream"),
                         [data_answer(c, i) for i, c in enumerate(chunks)])
    try:
        got = running.wait_for_frames(100, len(packets))
        assert [f.payload for f in got] == packets
        assert [f.seq for f in got] == list(range(1, len(packets) + 1))
        assert all(f.type == 0x21 for f in got)

        def stream_done():
            frames = running.frames_on(200)
            return b"".join(f.payload for f in frames) == stream

        assert wait_until(stream_done, 30, 0.2)
        frames = running.frames_on(200)
        assert all(len(kdecode.hdlc_escape(f.payload)) <= 120 for f in frames)
        assert [f.seq for f in frames] == list(range(1, len(frames) + 1))
        assert pkt.requests[0].startswith(b'<GetData expectBW="100"><lastResult errorCode="0">NO ERROR')
        assert not snapshot_decode(sim, SPECS).errors
    finally:
        pkt.close()
        stm.close()


def test_scrambled_service_descrambles_with_the_chosen_words(running):
    station, admin, sim = running.station, running.admin, running.sim
    cw1, cw2 = os.urandom(16), os.urandom(16)
    ecm1, ecm2 = os.urandom(20), os.urandom(34)
    # The first key runs out a few frames in; the second one then takes over.
    keys = key_answer(2, [(7, 4, cw1, ecm1), (8, 0x7FFFFFFF, cw2, ecm2)])
    packets = [os.urandom(30 + i) for i in range(16)]
    answers = [keys] + [data_answer(p, i) for i, p in enumerate(packets[:8])]
    pipe = FakeBrokerPipe(station.cv_port, create_data_pipe(2, 100, 300, ca=True, level=2), answers)
    try:
        assert wait_until(lambda: pipe.done(), 20)
        # The rest goes out once the first key has expired.
        assert wait_until(lambda: any(r.alfn > 5 for r in list(sim.report.responses)), 30, 0.1)
        pipe.answers.extend(data_answer(p, i + 8) for i, p in enumerate(packets[8:]))
        got = running.wait_for_frames(300, len(packets))
        assert len(got) == len(packets)
        words = {7: (cw1, ecm1), 8: (cw2, ecm2)}
        plain = []
        for f in got:
            assert f.type == 0x26
            cw, ecm = words[f.key_seq]
            assert f.ecm == ecm
            plain.append(kdecode.descramble(cw, f.payload))
        assert plain == packets
        assert {f.key_seq for f in got[8:]} == {8}
        assert not any(cw1.hex() in r or cw2.hex() in r or ecm1.hex() in r for r in station.log.records)
    finally:
        pipe.close()


def test_last_result_codes_and_sequence_gaps(running):
    station, admin, sim = running.station, running.admin, running.sim
    answers = [
        data_answer(b"a" * 20, 5),
        data_answer(b"b" * 20, 6),
        data_answer(b"c" * 20, 8),  # gap: 7 expected
        data_answer(b"d" * 101, 9),  # larger than the bandwidth
    ]
    pipe = FakeBrokerPipe(station.cv_port, create_data_pipe(1, 50, 400), answers)
    # Escaping can only break the largest frame when the bandwidth allows packets above half of it.
    wide = FakeBrokerPipe(station.cv_port, create_data_pipe(2, 5000, 401), [data_answer(b"\x7e" * 4500, 0)])
    try:
        assert wait_until(lambda: len(pipe.requests) >= 6 and len(wide.requests) >= 2, 20)
        results = [r.split(b"<lastResult ")[1] for r in pipe.requests[:6]]
        assert results[:4] == [b'errorCode="0">NO ERROR</lastResult></GetData>'] * 4
        assert results[4] == b'errorCode="1">Packet size(101 bytes) exceeds bandwidth size(50 bytes)</lastResult></GetData>'
        # An empty answer is reported as code 3 in the next request.
        assert results[5] == b'errorCode="3">packet size less than min hdlc frame size 1 byte</lastResult></GetData>'
        assert wide.requests[1].split(b"<lastResult ")[1] == (
            b'errorCode="2">Packet size(4500 bytes) escaped to 9000 bytes which exceeds max hdlc frame '
            b'size(8192 bytes)</lastResult></GetData>')
        # Each refused packet is named as well, by its number and sizes, for the broker to tell the client.

        def refused(request: bytes) -> list:
            return [(e.get("seqNum"), e.get("size"), e.get("bandwidth"), e.get("errorCode"), e.text)
                    for e in ET.fromstring(request).findall("Refused")]

        assert [refused(r) for r in pipe.requests[:6]] == [[]] * 4 + [
            [("9", "101", "50", "1", "Packet size(101 bytes) exceeds bandwidth size(50 bytes)")],
            [("4", "0", "50", "3", "packet size less than min hdlc frame size 1 byte")]]
        assert refused(wide.requests[1]) == [("0", "4500", "5000", "2", "Packet size(4500 bytes) escaped to 9000 "
                                              "bytes which exceeds max hdlc frame size(8192 bytes)")]
        assert wait_until(lambda: station.log.has("sequence number mismatch (actual) 8 != 7 (expected)"), 5), (
            [r for r in station.log.records if "mismatch" in r], f"{station.log.drops()} records dropped")
        got = running.wait_for_frames(400, 3)
        assert [f.payload for f in got] == [b"a" * 20, b"b" * 20, b"c" * 20]
    finally:
        pipe.close()
        wide.close()


def test_a_restarted_unit_reads_the_running_channel_on_without_errors(running):
    """The unit restarts while Corvane runs on: Corvane's RLS encoders and block counter do not start
    afresh, so the new unit's receiver finds its place on its own (markers, control message,
    counter byte) and reads every later packet."""
    station, sim = running.station, running.sim
    first = [bytes([i]) * 30 + os.urandom(10) for i in range(20)]
    pkt = FakeBrokerPipe(station.cv_port, create_data_pipe(1, 100, 100),
                         [data_answer(p, i) for i, p in enumerate(first)])
    try:
        assert [f.payload for f in running.wait_for_frames(100, len(first))] == first
        # Far into the counter's cycle: at least 20 frame numbers of 8 blocks each.
        assert wait_until(lambda: sim.report.last_alfn >= 21, 120, 0.2)
        assert not snapshot_decode(sim, SPECS).errors
        port = sim.port
        sim.stop()
        sim.join(10)

        restarted = tarvex_sim.TarvexSim(port=port, channels=SPECS, frames=100000, speed=20.0,
                                         expect_channels=tuple(sorted(SPECS)), deadline=600)
        restarted.bind(wait_free=30)
        restarted.start()
        running.sim = restarted
        second = [bytes([100 + i]) * 25 + os.urandom(10) for i in range(20)]
        pkt.answers += [data_answer(p, len(first) + i) for i, p in enumerate(second)]

        def all_read() -> bool:
            got = [f.payload for f in running.frames_on(100)]
            return bool(got) and got[-1] == second[-1]

        assert wait_until(all_read, 120, 0.2), [f.payload[:1] for f in running.frames_on(100)]
        # What lies before the first marker the new unit sees (at most one marker period, 255
        # bytes: a few of these packets) cannot be placed; from there on every packet, in order.
        got = [f.payload for f in running.frames_on(100)]
        assert got == second[len(second) - len(got):] and len(got) >= len(second) - 8, [g[:1] for g in got]
        decoded = snapshot_decode(restarted, SPECS)
        assert decoded.errors == [] and decoded.resyncs == []
        assert restarted.report.connections == 1 and restarted.report.errors == []
    finally:
        pkt.close()
