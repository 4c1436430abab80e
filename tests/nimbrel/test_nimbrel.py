"""The nimbrel program end to end: records from the real logger client and raw datagrams from this
peer (malformed ones too) become lines of the log file; start, second start, stop and install."""
import errno
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from listen_ports import free_port  # noqa: E402

BUILD = os.environ.get("KESTROM_BINARY_DIR", "build-test")
NIMBREL = os.path.join(BUILD, "bin", "nimbrel")
PROBE = os.path.join(BUILD, "tests", "common", "kestrom_log_probe")
LINE = re.compile(rb"^(\d\d):(\d\d):(\d\d):(\d\d\d):([IEWD#]):(.*)$")
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak)Sanitizer|runtime error:")


def config(port, forward_port=9, enable="false", level="DEBUG3", max_size="1"):
    return (
        '<?xml version="1.0"?>\n'
        f'<Log ip="127.0.0.1" port="{port}">\n'
        "  <Server>\n"
        "    <LogDirectory>logs</LogDirectory>\n"
        "    <LogFileName>kestrom.log</LogFileName>\n"
        f"    <MaxFileSize>{max_size}</MaxFileSize>\n"
        "    <MaxFilesPerDay>3</MaxFilesPerDay>\n"
        "    <NumberOfDaysToLog>2</NumberOfDaysToLog>\n"
        f'    <LogForward enable="{enable}" ip="127.0.0.1" port="{forward_port}"/>\n'
        "  </Server>\n"
        f'  <Logger name="Corvane" level="{level}" exclusive="false"/>\n'
        "</Log>\n"
    )


def environment(tmp_path):
    env = dict(os.environ)
    env.pop("JOURNAL_STREAM", None)  # entries are echoed on stderr, where the test reads them
    env["KESTROM_RUN_DIR"] = str(tmp_path / "run")
    return env


class Service:
    """The service on a port chosen here, written into its loggerCfg.xml by make_config(port). The
    port may be taken by a parallel test before the service binds it: then it starts again on a
    new one."""

    def __init__(self, folder, env, make_config=lambda port: config(port)):
        self.folder = folder
        for _ in range(5):
            self.port = free_port()
            (folder / "loggerCfg.xml").write_text(make_config(self.port))
            self.proc = subprocess.Popen([NIMBREL], cwd=folder, env=env, stderr=subprocess.PIPE)
            line = self.proc.stderr.readline()
            if b"Nimbrel started" in line:
                return
            said = line + self.proc.stderr.read()
            self.proc.wait(timeout=30)
            assert b"Address already in use" in said, said
        raise AssertionError("the service found its port taken five times")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=30)
        self.stderr = self.proc.stderr.read().decode(errors="replace")
        assert not SANITIZER_REPORT.search(self.stderr), self.stderr
        assert "Nimbrel stopped" in self.stderr, self.stderr
        return rc

    def lines(self):
        with open(os.path.join(self.folder, "logs", "kestrom.log"), "rb") as f:
            return f.read().split(b"\n")[:-1]


@pytest.fixture
def service(tmp_path):
    svc = Service(tmp_path, environment(tmp_path))
    yield svc
    if svc.proc.poll() is None:
        svc.proc.kill()
        svc.proc.wait()


def datagram(text, kind=0, msg_id=0, nul=True):
    return msg_id.to_bytes(4, "little") + bytes(172) + bytes([kind]) + text + (b"\0" if nul else b"")


def test_records_of_the_logger_client_become_stamped_lines(service, tmp_path):
    # The client reads the service's address from a configuration of its own.
    client = tmp_path / "client"
    client.mkdir()
    (client / "loggerCfg.xml").write_text(config(service.port))
    result = subprocess.run(
        [PROBE, "Corvane", "0x1|12|src/a.cpp|hello", "0x10000|13|b.cpp|it failed", "0x4|14|c.cpp|detail"],
        cwd=client, capture_output=True, timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert service.stop() == 0
    parsed = [LINE.match(line) for line in service.lines()]
    assert all(parsed), service.lines()
    assert [(m.group(5), m.group(6)) for m in parsed] == [
        (b"I", b"        Corvane: a.cpp: 0012: [hello]"),
        (b"E", b"        Corvane: b.cpp: 0013: [it failed]"),
        (b"D", b"        Corvane: c.cpp: 0014: [detail]"),
    ]
    now = time.localtime()
    assert abs(int(parsed[0].group(1)) * 60 + int(parsed[0].group(2)) - (now.tm_hour * 60 + now.tm_min)) <= 1


def test_raw_datagrams_and_malformed_ones(service):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = ("127.0.0.1", service.port)
    for d in [
        datagram(b"abc", kind=2),
        datagram(b"odd kind", kind=7),
        datagram(b"not a log record", msg_id=5),
        bytes(10),                           # short
        bytes(176),                          # header alone
        datagram(b"no terminator", nul=False),
        datagram(b"x" * 20000),              # larger than any record the client sends
        datagram(b"two\nlines\x1b[31m"),
        datagram(b"after the bad ones", kind=3),
    ]:
        s.sendto(d, target)
    s.close()
    time.sleep(0.3)
    assert service.proc.poll() is None, "a bad datagram must not end the service"
    assert service.stop() == 0
    texts = [LINE.match(line).group(5, 6) for line in service.lines()]
    assert (b"W", b"abc") in texts
    assert (b"#", b"odd kind") in texts
    assert (b"I", b"two\\nlines\\x1b[31m") in texts
    assert (b"D", b"after the bad ones") in texts
    # At most one report a second: the four may come as one line or be split over several.
    reports = [re.fullmatch(rb"(\d+) malformed log datagrams dropped", t) for level, t in texts if level == b"W"]
    assert sum(int(m.group(1)) for m in reports if m) == 4, texts
    assert not any(b"not a log record" in t for _, t in texts)
    assert len([m for m in reports if not m]) + len([t for level, t in texts if level != b"W"]) == 4, texts


def test_stop_writes_every_record_received(service):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    count = 6000
    for i in range(count):
        s.sendto(datagram(b"record %d" % i), ("127.0.0.1", service.port))
        if i % 500 == 499:
            time.sleep(0.005)  # a pace the receiver keeps under the sanitizers too
    s.close()
    assert service.stop() == 0
    texts = [line.split(b":", 5)[5] for line in service.lines()]
    assert texts == [b"record %d" % i for i in range(count)]


def flood(port, sender, count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(count):
        while True:
            try:
                s.sendto(datagram(b"flood %d %d" % (sender, i)), ("127.0.0.1", port))
                break
            except (BlockingIOError, InterruptedError):
                pass
            except OSError as e:
                if e.errno != errno.ENOBUFS:
                    raise
    s.close()


DROPPED = re.compile(rb"^(\d+) records dropped")


def test_records_dropped_at_a_full_socket_are_reported(tmp_path):
    # The service is held still while four senders (each from an address of its own) flood it, so
    # the flood is past what its socket holds; every record sent is then either written or counted.
    # No roll-over in between.
    service = Service(tmp_path, environment(tmp_path), lambda port: config(port, max_size="100"))
    try:
        senders, each = 4, 30000
        os.kill(service.proc.pid, signal.SIGSTOP)
        try:
            procs = [multiprocessing.Process(target=flood, args=(service.port, n, each)) for n in range(senders)]
            for p in procs:
                p.start()
            for p in procs:
                p.join(120)
                assert p.exitcode == 0
        finally:
            os.kill(service.proc.pid, signal.SIGCONT)
        sent = senders * each

        def tally():
            written = reported = reports = 0
            for line in service.lines():
                text = line.split(b":", 5)[5]
                if text.startswith(b"flood "):
                    written += 1
                else:
                    m = DROPPED.match(text)
                    assert m and line.split(b":")[4] == b"W", line
                    reported += int(m.group(1))
                    reports += 1
            return written, reported, reports

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and sum(tally()[:2]) < sent:
            time.sleep(0.2)
        written, reported, reports = tally()
        assert written + reported == sent, (written, reported)
        assert reported > 0, "the flood did not overflow the socket"
        assert reports <= 3, f"{reports} drop reports for one flood: at most one a second"
        assert service.stop() == 0
        assert tally() == (written, reported, reports)
        assert len(list((tmp_path / "logs").glob("??-??-????"))) == 0
    finally:
        if service.proc.poll() is None:
            os.kill(service.proc.pid, signal.SIGCONT)
            service.proc.kill()
            service.proc.wait()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def test_an_idle_service_sleeps(service):
    # The receiver once polled its socket every 50 microseconds; now every thread blocks.
    before = cpu_ticks(service.proc.pid)
    time.sleep(1.5)
    used = cpu_ticks(service.proc.pid) - before
    assert used <= os.sysconf("SC_CLK_TCK") // 10, f"{used} clock ticks in 1.5 s while idle"
    assert service.stop() == 0


def test_forwarded_lines_are_the_written_lines(tmp_path):
    console = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    console.bind(("127.0.0.1", 0))
    console.settimeout(5)
    svc = Service(tmp_path, environment(tmp_path), lambda port: config(port, console.getsockname()[1], enable="true"))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for text in (b"first", b"second"):
        s.sendto(datagram(text), ("127.0.0.1", svc.port))
    got = [console.recv(70000) for _ in range(2)]
    assert svc.stop() == 0
    assert got == [line + b"\n" for line in svc.lines()]


def test_a_missing_configuration_fails_the_start(tmp_path):
    result = subprocess.run([NIMBREL], cwd=tmp_path, env=environment(tmp_path), capture_output=True, timeout=30)
    assert result.returncode == 1
    assert b"loggerCfg.xml file not found in " + str(tmp_path).encode() in result.stderr


def test_a_second_instance_is_refused(service, tmp_path):
    result = subprocess.run([NIMBREL], cwd=tmp_path, env=environment(tmp_path), capture_output=True, timeout=30)
    assert result.returncode == 3
    assert b"already running" in result.stderr
    assert service.stop() == 0


def test_a_taken_log_address_fails_the_start(tmp_path):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", 0))
    (tmp_path / "loggerCfg.xml").write_text(config(holder.getsockname()[1]))
    result = subprocess.run([NIMBREL], cwd=tmp_path, env=environment(tmp_path), capture_output=True, timeout=30)
    holder.close()
    assert result.returncode == 3
    assert b"LogMsgThread msg socket failure" in result.stderr


def test_a_second_nimbrel_on_the_same_log_port_fails_and_the_first_keeps_its_records(service, tmp_path):
    other = tmp_path / "other"
    other.mkdir()
    (other / "loggerCfg.xml").write_text(config(service.port))
    result = subprocess.run([NIMBREL], cwd=other, env=environment(other), capture_output=True, timeout=30)
    assert result.returncode == 3
    assert f"cannot bind 127.0.0.1:{service.port}: Address already in use".encode() in result.stderr
    # Refused before the writer: the copy's log folder is not made.
    assert not (other / "logs").exists()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(datagram(b"still the first one's"), ("127.0.0.1", service.port))
    assert service.stop() == 0
    assert any(b"still the first one's" in line for line in service.lines())


def install(tmp_path, *args, cwd=None):
    env = environment(tmp_path)
    env["KESTROM_SYSTEMD_UNIT_DIR"] = str(tmp_path / "units")
    (tmp_path / "units").mkdir(exist_ok=True)
    return subprocess.run([NIMBREL, *args], cwd=cwd or tmp_path, env=env, capture_output=True, timeout=30)


def unit_text(tmp_path):
    return (tmp_path / "units" / "KestromNimbrel.service").read_text()


@pytest.mark.parametrize("argument", ["-Install", "/install", "--install", "-INSTALL"])
def test_install_writes_the_unit(tmp_path, argument):
    result = install(tmp_path, argument)
    assert result.returncode == 0, result.stderr
    unit = unit_text(tmp_path)
    assert f"ExecStart={os.path.realpath(NIMBREL)}\n" in unit
    assert f"WorkingDirectory={tmp_path}\n" in unit
    assert "Description=Quandrel's Kestrom status logging service\n" in unit
    assert "WantedBy=multi-user.target" in unit
    assert "{{" not in unit
    assert b"not enabled" in result.stdout


def test_install_with_further_arguments_leaves_the_description_out(tmp_path):
    assert install(tmp_path, "-Install", "extra").returncode == 0
    assert "Description=KestromNimbrel\n" in unit_text(tmp_path)


def test_other_arguments_do_nothing(tmp_path):
    result = install(tmp_path, "-Remove")
    assert result.returncode == 0
    assert not (tmp_path / "units" / "KestromNimbrel.service").exists()
    assert not (tmp_path / "logs").exists()


def test_install_refuses_a_folder_a_unit_file_cannot_name(tmp_path):
    odd = tmp_path / "with space"
    odd.mkdir()
    result = install(tmp_path, "-Install", cwd=odd)
    assert result.returncode == 1
    assert b"working directory" in result.stderr
    assert not (tmp_path / "units" / "KestromNimbrel.service").exists()
