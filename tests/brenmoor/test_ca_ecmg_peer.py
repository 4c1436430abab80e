"""The ECM generator peer against a broker stand-in on 127.0.0.1: login, answers, updates."""

import json
import os
import re
import socket
import stat
import subprocess
import sys
import threading

import pytest

from conftest import SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tools" / "ecmg"))
import ecmg_peer  # noqa: E402

PEER = str(SOURCE_DIR / "tools" / "ecmg" / "ecmg_peer.py")


class Broker:
    """Accepts one generator, checks its login and lets the test send requests."""

    def __init__(self, account="ecmg"):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.account = account
        self.conn = None
        self.buf = b""
        self.login = None
        self.ready = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(10)
        self.login = self.read()
        ok = '<LoginResponse result="ok" accountType="%s"><Version>2.0</Version></LoginResponse>' % self.account
        self.conn.sendall(ecmg_peer.envelope(ok))
        self.ready.set()

    def read(self):
        while b"\0" not in self.buf:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.buf += data
        text, self.buf = self.buf.split(b"\0", 1)
        return text.decode()

    def get_ecm(self, number, count, sp="SP01", sid=7, bu=3):
        self.conn.sendall(ecmg_peer.envelope(
            f'<ecmg:Command xmlns:ecmg="urn:ecmg"><GetECM number="{number}"><serviceProviderID>{sp}'
            f"</serviceProviderID><serviceID>{sid}</serviceID><broadcastUnitID>{bu}</broadcastUnitID>"
            f"<NumberOfRequestedECMs>{count}</NumberOfRequestedECMs></GetECM></ecmg:Command>", response=True))
        return self.read()

    def close(self):
        if self.conn:
            self.conn.close()
        self.listener.close()


def parse_answer(text):
    assert text.startswith("<Sonavex-Envelope><Kestrom-Message>"), text
    assert '<ecmg:CommandResponse xmlns:ecmg="urn:ecmg" name="GetECM">' in text
    period = int(re.search(r"<CryptoPeriodInSeconds>(\d+)</CryptoPeriodInSeconds>", text).group(1))
    keys = re.findall(r"<EntitlementControl><ECM>([^<]*)</ECM><CW>([^<]*)</CW></EntitlementControl>", text)
    return period, keys


def run_peer(broker, tmp_path, *extra):
    pwfile = tmp_path / "pw"
    pwfile.write_text("ecmg-secret\n")
    return subprocess.Popen([sys.executable, PEER, "--port", str(broker.port), "--login", "ecmg",
                             "--password-file", str(pwfile), *extra],
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_help_documents_the_peer():
    out = subprocess.run([sys.executable, PEER, "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    for word in ("GetECM", "--period", "--update-after", "--record", "KESTROM_ECMG_PASSWORD"):
        assert word in out.stdout


def test_answers_with_fresh_control_words_and_records_them(tmp_path):
    broker = Broker()
    record = tmp_path / "keys.jsonl"
    peer = run_peer(broker, tmp_path, "--period", "120", "--ecm-bytes", "20", "--record", str(record),
                    "--commands")
    try:
        assert broker.ready.wait(10)
        assert "<Login><Uid>ecmg</Uid><Pwd>ecmg-secret</Pwd></Login>" in broker.login
        period, keys = parse_answer(broker.get_ecm(0, 3))
        assert period == 120 and len(keys) == 3
        for ecm, cw in keys:
            assert re.fullmatch(r"0x[0-9A-F]{40}", ecm), ecm
            assert re.fullmatch(r"0x[0-9A-F]{32}", cw), cw  # 16 bytes: what the scrambler takes
        _, more = parse_answer(broker.get_ecm(1, 1))
        assert len(more) == 1
        cws = [cw for _, cw in keys + more]
        assert len(set(cws)) == 4, "every control word is fresh"

        peer.stdin.write("update SP01 7 3\n")
        peer.stdin.flush()
        update = broker.read()
        assert ("<ecmg:Command xmlns:ecmg=\"urn:ecmg\"><updateECM><serviceProviderID>SP01</serviceProviderID>"
                "<serviceID>7</serviceID><broadcastUnitID>3</broadcastUnitID></updateECM>") in update
        peer.stdin.write("close\n")
        peer.stdin.flush()
        assert "<CloseSession/>" in broker.read()
        assert peer.wait(10) == 0
        log = peer.stderr.read()
        for _, cw in keys + more:
            assert cw[2:] not in log and cw[2:].lower() not in log, "no control word in the log"
        assert stat.S_IMODE(os.stat(record).st_mode) == 0o600
        recorded = [json.loads(line) for line in record.read_text().splitlines()]
        assert ["0x" + r["cw"] for r in recorded] == cws
        assert recorded[0]["service"] == 7 and recorded[0]["provider"] == "SP01"
    finally:
        peer.kill()
        broker.close()


def test_update_after_and_silence(tmp_path):
    broker = Broker()
    peer = run_peer(broker, tmp_path, "--update-after", "1", "--silent-after", "1")
    try:
        assert broker.ready.wait(10)
        _, keys = parse_answer(broker.get_ecm(0, 2, sp="ABCD", sid=9, bu=1))
        assert len(keys) == 2
        assert "<serviceProviderID>ABCD</serviceProviderID><serviceID>9</serviceID>" in broker.read()
        broker.conn.sendall(ecmg_peer.envelope('<ecmg:Command xmlns:ecmg="urn:ecmg"><GetECM number="1">'
                                               "<serviceProviderID>ABCD</serviceProviderID><serviceID>9"
                                               "</serviceID><broadcastUnitID>1</broadcastUnitID>"
                                               "<NumberOfRequestedECMs>1</NumberOfRequestedECMs></GetECM>"
                                               "</ecmg:Command>"))
        broker.conn.settimeout(1.0)
        with pytest.raises(socket.timeout):
            broker.read()
    finally:
        peer.kill()
        peer.wait(10)
        broker.close()


def test_refused_login_ends_with_an_error(tmp_path):
    broker = Broker(account="service")
    peer = run_peer(broker, tmp_path)
    try:
        assert peer.wait(20) == 3  # the session could not be opened
        assert "not 'ecmg'" in peer.stderr.read()
    finally:
        peer.kill()
        broker.close()
