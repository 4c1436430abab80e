"""Independent check of the log datagram: a real UDP receiver decodes what the logger client sends
and compares every byte of the header and body with the layout the log service expects."""
import os
import socket
import struct
import subprocess
import time

import pytest

HEADER = struct.Struct("<I32s16s16sIIII8s80sI")
PROBE = os.path.join(os.environ.get("KESTROM_BINARY_DIR", "build-test"), "tests", "common", "kestrom_log_probe")


@pytest.fixture
def receiver():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(5)
    yield sock
    sock.close()


def write_config(directory, port, level="DEBUG3", exclusive="false", name="Corvane"):
    with open(os.path.join(directory, "loggerCfg.xml"), "w") as f:
        f.write(
            '<?xml version="1.0"?>\n'
            f'<Log ip="127.0.0.1" port="{port}">\n'
            '  <Server LogDirectory="logs" LogFileName="kestrom.log" MaxFileSize="1"/>\n'
            f'  <Logger name="{name}" level="{level}" exclusive="{exclusive}"/>\n'
            "</Log>\n"
        )


def run_probe(directory, component, records):
    return subprocess.run(
        [PROBE, component] + records, cwd=directory, capture_output=True, text=True, timeout=60
    )


def receive_all(sock, count):
    out = []
    for _ in range(count):
        out.append(sock.recv(70000))
    sock.settimeout(0.2)
    try:
        extra = sock.recv(70000)
        pytest.fail(f"unexpected extra datagram: {extra[:200]!r}")
    except socket.timeout:
        pass
    return out


def decode(datagram):
    assert len(datagram) >= HEADER.size
    (msg_id, msg_name, dst, src, rsp, body_len, sec, usec, reserved, time_text, body_ptr) = HEADER.unpack_from(
        datagram
    )
    return {
        "msg_id": msg_id,
        "msg_name": msg_name,
        "dst": dst,
        "src": src,
        "rsp": rsp,
        "body_len": body_len,
        "sec": sec,
        "usec": usec,
        "reserved": reserved,
        "time_text": time_text,
        "body_ptr": body_ptr,
        "body": datagram[HEADER.size :],
    }


def expected_text(component, source, line, text):
    return ("%15s: %s: %04d: [%s]" % (component, source, line, text)).encode("latin-1")


def test_header_is_176_bytes():
    assert HEADER.size == 176


def test_datagram_bytes(receiver, tmp_path):
    port = receiver.getsockname()[1]
    write_config(str(tmp_path), port)
    records = [
        ("0x1", 42, r"C:\Projects\Core\Corvane\MuxThread.cpp", "first record"),
        ("0x10000", 7, "/src/corvane/ControlThread.cpp", "Admin Communication Failed!"),
        ("0x20000", 8, "Warn.cpp", "percent %s %d stays text"),
        ("0x3", 9999, "Debug.cpp", ""),
        ("0xff", 12345, "Always.cpp", "always"),
    ]
    before = time.time()
    result = run_probe(str(tmp_path), "Corvane", ["|".join(str(x) for x in r) for r in records])
    after = time.time()
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["00000000"] * len(records)

    kinds = [0, 1, 2, 3, 3]
    datagrams = receive_all(receiver, len(records))
    for (flags, line, source, text), kind, datagram in zip(records, kinds, datagrams):
        h = decode(datagram)
        record = expected_text("Corvane", source.replace("\\", "/").rsplit("/", 1)[-1], line, text)
        assert h["msg_id"] == 0
        assert h["msg_name"] == b"LOGX_PRINT_ID" + b"\0" * 19
        assert h["dst"] == b"Fennick.exe" + b"\0" * 5
        assert h["src"] == b"Corvane" + b"\0" * 9
        assert h["rsp"] == 0
        assert h["body_len"] == len(record) + 3
        assert len(datagram) == 176 + h["body_len"]
        assert h["reserved"] == b"\0" * 8
        assert h["time_text"] == b"\0" * 80
        assert h["body_ptr"] == 0
        assert int(before) <= h["sec"] <= int(after) + 1
        assert 0 <= h["usec"] <= 999999
        assert h["body"] == bytes([kind]) + record + b"\0\0"


def test_long_text_and_long_component(receiver, tmp_path):
    port = receiver.getsockname()[1]
    component = "AdministratorConsole"
    write_config(str(tmp_path), port, level="INFO", name=component)
    result = run_probe(str(tmp_path), component, ["1|3|Big.cpp|" + "x" * 5000])
    assert result.returncode == 0, result.stderr
    (datagram,) = receive_all(receiver, 1)
    h = decode(datagram)
    assert h["src"] == b"AdministratorCo\0"
    record = expected_text("AdministratorCo", "Big.cpp", 3, "x" * 4095)
    assert h["body"] == b"\0" + record + b"\0\0"


def test_filtered_and_late_records_send_nothing(receiver, tmp_path):
    port = receiver.getsockname()[1]
    write_config(str(tmp_path), port, level="DEBUG2", exclusive="true")
    result = run_probe(
        str(tmp_path),
        "Corvane",
        ["1|1|a.cpp|info", "0|2|a.cpp|flags zero", "3|3|a.cpp|debug2", "shutdown", "0x10000|4|a.cpp|late"],
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["00000000", "00000000", "00000000", "BAD00001"]
    (datagram,) = receive_all(receiver, 1)
    assert decode(datagram)["body"] == b"\3" + expected_text("Corvane", "a.cpp", 3, "debug2") + b"\0\0"


def test_missing_configuration_fails_init(tmp_path):
    result = run_probe(str(tmp_path), "Corvane", ["1|1|a.cpp|never"])
    assert result.returncode == 2
