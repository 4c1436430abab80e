"""A program whose channel is rescaled while it plays: corvane drains it, asks the broker for a new
pipe and puts the old pipe's last PDUs on air while the new one fills. Each pipe confirms what the
unit took of its own PDUs, the old one until it closes: the two counts add up to the unit's."""

import math
import socket
import struct
import threading
import time

import pytest
import xml.etree.ElementTree as ET

from corvane_peers import RunningStation, envelope, read_until_nul, tarvex_sim, wait_until

PDU_SIZE = 2000
CHANNELS = [(1, 0, 0, 0)]  # P1, the primary channel of mode 1, for audio alone
SPECS = {0: tarvex_sim.ChannelSpec(0, PDU_SIZE)}
CREATE = (f'<CreateDataPipe type="audio" genreID="1"><ca>false</ca><caLevel>0</caLevel><Source protocol="Default"/>'
          f'<AudioConfig programID="1" codecMode="0"><stream type="core" channelID="1" pduSize="{PDU_SIZE}"/>'
          "</AudioConfig></CreateDataPipe>").encode() + b"\0"


def tone(blocks: int) -> bytes:
    samples = (int(8000 * math.sin(2 * math.pi * 440 * n / 44100)) for n in range(2048 * blocks))
    return b"".join(struct.pack("<hh", s, s) for s in samples)


class AudioPipe:
    """The broker's side of one audio pipe: answers every GetData with the next 8192 bytes of PCM
    (the CloseSession once `blocks` went), and keeps the latest OnAir notice and the Reconnect."""

    def __init__(self, port: int, blocks: int, gap: float = 0.0):
        self.gap = gap
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.pcm = tone(1)
        self.blocks = blocks
        self.sent = 0
        self.on_air: dict[str, str] = {}
        self.reconnect = threading.Event()
        self.ended = threading.Event()
        self._pending = bytearray()
        self.sock.sendall(CREATE)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            msg = read_until_nul(self.sock, self._pending, 3600)
            if msg is None:
                self.ended.set()
                return
            root = ET.fromstring(msg)
            if root.tag == "OnAir":
                self.on_air = dict(root.attrib)
            elif root.tag == "Reconnect":
                self.reconnect.set()
            elif root.tag == "GetData" and not self.reconnect.is_set():
                if self.sent == self.blocks:
                    self.sock.sendall(envelope("<CloseSession/>") + b"\0")
                    continue
                self.sent += 1
                if self.gap:
                    time.sleep(self.gap)  # a feeder slower than the unit takes its PDUs
                body = (f'<content:CommandResponse type="audio"><Binary format="pcm" size="{len(self.pcm)}" '
                        f'offset="1" seqNum="{self.sent - 1}" audioGain="0"/></content:CommandResponse>')
                self.sock.sendall(envelope(body) + b"\0" + self.pcm)

    def pdus(self) -> int:
        return int(self.on_air.get("pdus", 0))


# A feeder that keeps ahead and one starved by a slow source: a starved pipe builds each PDU as soon
# as it holds the frame threshold, so what a PDU leaves behind is the same every time.
@pytest.mark.parametrize("gap", [0.0, 0.03], ids=["fed", "starved"])
def test_the_replaced_pipes_counts_add_up_to_the_units(tmp_path, gap):
    run = RunningStation(tmp_path, CHANNELS, SPECS, speed=4.0)
    try:
        port = run.station.cv_port
        old = AudioPipe(port, 1 << 30, gap)
        assert wait_until(lambda: old.pdus() >= 2 or old.ended.is_set(), 120, 0.1), run.station.log.records[-20:]
        assert not old.ended.is_set(), ("the pipe ended before the rescale", run.station.log.records[-20:])
        run.admin.send_command("RescaleChannel", '<Channel id="1"/>')
        # It drains once its frames held make whole PDUs: a matter of where the count stands.
        assert wait_until(lambda: old.reconnect.is_set() or old.ended.is_set(), 300, 0.1), \
            ("no Reconnect after the rescale", run.station.log.records[-20:])
        assert old.reconnect.is_set(), ("the pipe ended without a Reconnect", run.station.log.records[-20:])
        new = AudioPipe(port, 40)
        # The old pipe closes once its last PDU went on air and the new one took its place.
        assert old.ended.wait(120), run.station.log.records[-20:]
        assert wait_until(lambda: new.on_air.get("complete") == "true" or new.ended.is_set(), 240, 0.1)
        assert new.on_air.get("complete") == "true", (new.on_air, run.station.log.records[-20:])
        # Corvane's word follows the response at once; the unit reads its link in its own time.
        assert run.sim.wait_settled(60), "the unit did not take the responses Corvane sent"
        unit = run.sim.pace.programs[1]["pdus"]
        # A response the unit refused (late, out of turn, corrupt) is not counted by it: its errors say which.
        assert old.pdus() > 0 and new.pdus() > 0 and old.pdus() + new.pdus() == unit, \
            (old.on_air, new.on_air, unit, run.sim.report.unanswered, run.sim.report.errors[-5:])
    finally:
        code, err = run.close()
    assert code == 0, err
