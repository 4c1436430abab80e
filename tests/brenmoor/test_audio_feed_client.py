"""The audio feed client: which WAV files it takes and what it says about the others, and the
reason it shows when Brenmoor ends the session with a fault."""

from __future__ import annotations

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import PYTHON, SOURCE_DIR, NulReader, envelope

sys.path.insert(0, str(SOURCE_DIR / "tools" / "brenmoor"))
import audio_feed_client  # noqa: E402

AUDIO_FEED = SOURCE_DIR / "tools" / "brenmoor" / "audio_feed_client.py"
PCM_GUID_TAIL = bytes.fromhex("000000001000800000aa00389b71")


def wav(tag=1, channels=2, rate=44100, bits=16, frames=4096, sub=None, data: bytes | None = None) -> bytes:
    """A WAV file; with sub the header is WAVE_FORMAT_EXTENSIBLE with that sub-format code."""
    align = channels * bits // 8
    if data is None:
        data = bytes(range(256)) * (frames * align // 256) + bytes(frames * align % 256)
    fmt = struct.pack("<HHIIHH", tag if sub is None else 0xFFFE, channels, rate, rate * align, align, bits)
    if sub is not None:
        fmt += struct.pack("<HHI", 22, bits, 3) + struct.pack("<H", sub) + PCM_GUID_TAIL
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


REFUSED = [
    ("24-bit PCM", wav(bits=24), "the file is 24-bit PCM, 44100 Hz, 2 channels"),
    ("32-bit float", wav(tag=3, bits=32), "the file is 32-bit floating-point, 44100 Hz, 2 channels"),
    ("extensible float", wav(bits=32, sub=3), "32-bit floating-point (WAVE_FORMAT_EXTENSIBLE), 44100 Hz"),
    ("extensible 24-bit", wav(bits=24, sub=1), "24-bit PCM (WAVE_FORMAT_EXTENSIBLE), 44100 Hz, 2 channels"),
    ("48 kHz", wav(rate=48000), "the file is 16-bit PCM, 48000 Hz, 2 channels"),
    ("six channels", wav(channels=6), "16-bit PCM, 44100 Hz, 6 channels"),
    ("8-bit mono", wav(channels=1, bits=8), "the file is 8-bit PCM, 44100 Hz, 1 channel;"),
    ("not a WAV", b"ID3\x03\x00" + bytes(100), "not a WAV file"),
]


@pytest.mark.parametrize("name,content,what", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_wav_it_cannot_feed_is_named_with_what_is_needed(tmp_path, name, content, what):
    path = tmp_path / "in.wav"
    path.write_bytes(content)
    # Refused before any connection: the port is never used.
    done = subprocess.run([PYTHON, str(AUDIO_FEED), "--port", "9", "--login", "radio", str(path)],
                          env=dict(os.environ, KESTROM_PASSWORD="x"), capture_output=True, text=True, timeout=60)
    assert done.returncode == 2, done.stderr
    assert what in done.stderr, done.stderr
    assert str(path) in done.stderr
    if name != "not a WAV":
        assert "needs 16-bit PCM at 44100 Hz, mono or stereo" in done.stderr, done.stderr


def test_mono_and_extensible_pcm_are_taken(tmp_path):
    samples = struct.pack("<4h", 1, -2, 300, -32768)
    mono = tmp_path / "mono.wav"
    mono.write_bytes(wav(channels=1, data=samples))
    assert audio_feed_client.read_wav(str(mono)) == struct.pack("<8h", 1, 1, -2, -2, 300, 300, -32768, -32768)
    stereo = tmp_path / "ext.wav"
    stereo.write_bytes(wav(sub=1, data=samples + b"\x01"))  # a cut-off last sample frame is dropped
    assert audio_feed_client.read_wav(str(stereo)) == samples


def open_session(sock, service_type: str) -> NulReader:
    """A broker's side of the login and the session's opening, both accepted; returns the reader
    for what the client sends next."""
    reader = NulReader(sock)
    reader.document()  # Login
    sock.sendall(envelope('<LoginResponse result="ok" accountType="service">'
                          f'<Service id="7" type="{service_type}"/></LoginResponse>').encode() + b"\0")
    reader.document()  # OpenSession
    sock.sendall(envelope('<OpenSessionResponse result="ok"/>').encode() + b"\0")
    return reader


GET_DATA = envelope('<content:Command xmlns:content="urn:content"><GetData expectBW="8192"/>'
                    '</content:Command>').encode() + b"\0"


class OneClientBroker:
    """Brenmoor's client port for one client; a subclass's _serve plays the broker's side."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()


class FakeBroker(OneClientBroker):
    """Brenmoor's client port for one audio client: accepts the login and the session, asks for
    data twice and then ends the session with a fault."""

    def _serve(self):
        sock, _ = self.listener.accept()
        with sock:
            reader = open_session(sock, "audio")
            for _ in range(2):
                sock.sendall(GET_DATA)
                header = reader.document()
                size = int(header.split(b'size="')[1].split(b'"')[0])
                reader.bytes(size)
            sock.sendall(envelope("<CloseSession><Fault><faultcode>-1</faultcode><faultstring>Connection to "
                                  "Corvane lost</faultstring></Fault></CloseSession>").encode() + b"\0")
            try:
                reader.document(timeout=10)
            except (TimeoutError, OSError):
                pass
        self.listener.close()


def test_a_close_with_a_fault_shows_the_reason(tmp_path):
    path = tmp_path / "music.wav"
    path.write_bytes(wav(frames=44100))
    broker = FakeBroker()
    done = subprocess.run([PYTHON, str(AUDIO_FEED), "--port", str(broker.port), "--login", "radio", str(path)],
                          env=dict(os.environ, KESTROM_PASSWORD="x"), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stderr
    assert "session closed by Brenmoor after 2 audio blocks: Connection to Corvane lost" in done.stderr, done.stderr


def on_air(pdus: int, frames: int, complete: bool) -> bytes:
    return envelope('<content:Command xmlns:content="urn:content">'
                    f'<OnAir pdus="{pdus}" frames="{frames}" seconds="{frames * 2048 / 44100:.1f}" '
                    f'complete="{"true" if complete else "false"}"/></content:Command>').encode() + b"\0"


class EndingBroker(OneClientBroker):
    """Brenmoor's client port for one audio client that takes the whole file, takes its
    CloseSession and then ends as `ending` says, after the on-air notices `notices`."""

    def __init__(self, notices: list, ending: str):
        self.notices, self.ending = notices, ending
        super().__init__()

    def _serve(self):
        sock, _ = self.listener.accept()
        with sock:
            reader = open_session(sock, "audio")
            while True:
                sock.sendall(GET_DATA)
                header = reader.document()
                if b"CloseSession" in header:
                    break
                reader.bytes(int(header.split(b'size="')[1].split(b'"')[0]))
            for notice in self.notices:
                sock.sendall(notice)
            if self.ending == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.ending == "fault":
                sock.sendall(envelope("<CloseSession><Fault><faultcode>-1</faultcode><faultstring>Session ended: "
                                      "Brenmoor is stopping; confirmed on air: 2 PDUs, 60 whole frames (2.8 s of "
                                      "audio)</faultstring></Fault></CloseSession>").encode() + b"\0")
            elif self.ending == "wait":
                try:
                    reader.document(timeout=30)
                except (TimeoutError, OSError, EOFError):
                    pass
        self.listener.close()


ENDINGS = [
    # Only the confirmation that the unit took the last PDU is success.
    ("confirmed", [on_air(1, 30, False), on_air(3, 94, True)], "wait", 0,
     "all audio on air: 6 blocks (0.2 s of audio); confirmed on air: 3 PDUs, 94 whole frames (4.4 s of audio)"),
    ("closed after progress", [on_air(1, 30, False), on_air(2, 61, False)], "close", 1,
     "Brenmoor closed the session before the program was confirmed on air; confirmed on air: 2 PDUs, "
     "61 whole frames (2.8 s of audio)"),
    ("closed at once", [], "close", 1,
     "Brenmoor closed the session before the program was confirmed on air; nothing confirmed on air"),
    ("reset", [on_air(1, 30, False)], "reset", 1,
     "failed before the program was confirmed on air"),
    ("fault", [on_air(2, 60, False)], "fault", 1,
     "session closed by Brenmoor after 6 blocks (0.2 s of audio): Session ended: Brenmoor is stopping; "
     "confirmed on air: 2 PDUs, 60 whole frames"),
]


@pytest.mark.parametrize("name,notices,ending,status,said", ENDINGS, ids=[c[0] for c in ENDINGS])
def test_on_air_is_said_only_on_the_confirmation_of_the_last_pdu(tmp_path, name, notices, ending, status, said):
    path = tmp_path / "music.wav"
    path.write_bytes(wav(frames=11000))  # five whole blocks and a short one
    broker = EndingBroker(notices, ending)
    done = subprocess.run([PYTHON, str(AUDIO_FEED), "--port", str(broker.port), "--login", "radio", str(path)],
                          env=dict(os.environ, KESTROM_PASSWORD="x"), capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    assert said in done.stderr, done.stderr
    if status != 0:
        assert "all audio on air" not in done.stderr


class HangingBroker(OneClientBroker):
    """Brenmoor's client port that logs the client in, asks for content `asks` times and then
    waits: the client sits there until it is stopped."""

    def __init__(self, service_type: str, asks: int = 2):
        self.service_type, self.asks = service_type, asks
        self.answered = threading.Event()
        self.closed = threading.Event()
        super().__init__()

    def _serve(self):
        sock, _ = self.listener.accept()
        with sock:
            reader = open_session(sock, self.service_type)
            for _ in range(self.asks):
                sock.sendall(GET_DATA)
                header = reader.document()
                size = int(header.split(b'size="')[1].split(b'"')[0])
                reader.bytes(size)
            self.answered.set()
            try:
                while reader.document(timeout=30):
                    pass
            except (TimeoutError, OSError, EOFError):
                pass
            self.closed.set()
        self.listener.close()


def wait_asleep(pid: int, seconds: float) -> bool:
    """True once the process has been seen sleeping twice in a row, 20 ms apart."""
    deadline, seen = time.monotonic() + seconds, 0
    while time.monotonic() < deadline:
        state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        seen = seen + 1 if state == "S" else 0
        if seen >= 2:
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("client", ["audio", "data"])
def test_ctrl_c_stops_the_client_cleanly_saying_what_it_delivered(tmp_path, client):
    if client == "audio":
        path = tmp_path / "music.wav"
        path.write_bytes(wav(frames=44100))
        tool, said = AUDIO_FEED, "after 2 audio blocks (0.1 s of audio) delivered"
    else:
        path = tmp_path / "news.txt"
        path.write_bytes(b"traffic news " * 5000)
        tool, said = SOURCE_DIR / "tools" / "brenmoor" / "feed_client.py", "after 16384 bytes in 2 answers delivered"
    broker = HangingBroker(client)
    proc = subprocess.Popen([PYTHON, str(tool), "--port", str(broker.port), "--login", "radio", str(path)],
                            env=dict(os.environ, KESTROM_PASSWORD="x"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert broker.answered.wait(30)
        # The broker has the last answer's bytes before the client has counted them: stop it once it
        # sleeps waiting for the next request.
        assert wait_asleep(proc.pid, 10), "the client did not settle to wait for the next request"
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130, err
    assert "stopped with Ctrl-C " + said in err, err
    assert "Traceback" not in err, err
    # The connection is closed on the way out.
    assert broker.closed.wait(10)


class ResettingBroker(OneClientBroker):
    """Brenmoor's client port for one client that is still feeding: after two answers and an
    on-air notice it resets the connection with the client's next answer unread."""

    def __init__(self, service_type: str):
        self.service_type = service_type
        super().__init__()

    def _serve(self):
        sock, _ = self.listener.accept()
        with sock:
            reader = open_session(sock, self.service_type)
            for notice in (b"", on_air(2, 60, False)):
                # The answer after the notice shows the client has read the notice.
                sock.sendall(notice + GET_DATA)
                header = reader.document()
                reader.bytes(int(header.split(b'size="')[1].split(b'"')[0]))
            sock.sendall(GET_DATA)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.listener.close()


FEED = SOURCE_DIR / "tools" / "brenmoor" / "feed_client.py"
RESETS = [
    ("audio", AUDIO_FEED, r"the connection to Brenmoor failed before the program was confirmed on air \(.*\); "
     r"confirmed on air: 2 PDUs, 60 whole frames \(2\.8 s of audio\)$"),
    # The third answer may still be written before the reset is seen.
    ("data", FEED, r"the connection to Brenmoor failed after (16384 bytes in 2|24576 bytes in 3) answers \("),
]


@pytest.mark.parametrize("kind,tool,said", RESETS, ids=[c[0] for c in RESETS])
def test_a_reset_while_the_client_feeds_is_a_failed_session_with_its_count(tmp_path, kind, tool, said):
    """Brenmoor resets the connection before the client's CloseSession: the client ends as for
    any other early end (status 1, not a connection error), saying how much went."""
    path = tmp_path / "in.wav"
    path.write_bytes(wav(frames=44100))  # more blocks than the broker asks for
    broker = ResettingBroker(kind)
    done = subprocess.run([PYTHON, str(tool), "--port", str(broker.port), "--login", "radio", str(path)],
                          env=dict(os.environ, KESTROM_PASSWORD="x"), capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stderr
    assert re.search(said, done.stderr.strip().splitlines()[-1]), done.stderr
