"""The service-information image built over a real database decodes to the database's services."""

import os
import sqlite3
import subprocess

import pytest

from conftest import BINARY_DIR
import sigdecode

PROVIDER = "pr_add_ServiceProvider 'Acme Radio'"
JAZZ = ("pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Jazz One</Name>"
        "<Type>audio</Type><GenreID>6</GenreID><Mime>application/x-sonavex-std/audio/vqx</Mime>"
        "<Login>jazz1</Login><Pwd>pw-jazz</Pwd><CaLevelName>Premium</CaLevelName>"
        "<CaNoAccessMessage>Jazz for subscribers</CaNoAccessMessage></CreateService>'")
TRAFFIC = ("pr_create_service '<CreateService><ServiceProviderID>2</ServiceProviderID><Name>Traffic</Name>"
           "<Type>data</Type><GenreID>10</GenreID><Mime>application/x-sonavex-std/traffic</Mime>"
           "<Login>traf</Login><Pwd>pw-traf</Pwd><CaLevelName>None</CaLevelName></CreateService>'")
SERVICES = ('<Service id="1" type="audio" progID="0"><Stream id="0" size="16384" channel="1"/></Service>'
            '<Service id="3" type="audio" progID="1"><Stream id="0" size="4833" channel="3"/></Service>'
            '<Service id="4" type="data"><Stream id="0" size="2000" channel="3" qosName="Standard-Packet" '
            'rlsPort="100"/></Service>'
            '<Service id="2" type="data"><Stream id="0" size="500" channel="1" qosName="Standard-Packet" '
            'rlsPort="12"/></Service>')
CONFIG = ("pr_create_configuration '<CreateConfiguration><Config name=\"Evening\" baseConfigID=\"3\">"
          + SERVICES + "</Config></CreateConfiguration>'")
ACTIVATE = "pr_activate_configuration 1, 'true'"
TRAFFIC_PREMIUM = ("pr_update_service '<UpdateService id=\"4\"><ServiceProviderID>2</ServiceProviderID>"
                   "<Name>Traffic</Name><Type>data</Type><GenreID>10</GenreID>"
                   "<Mime>application/x-sonavex-std/traffic</Mime><Login>traf</Login><Pwd></Pwd>"
                   "<CaLevelName>Premium</CaLevelName><CaNoAccessMessage>Pay for traffic</CaNoAccessMessage>"
                   "</UpdateService>'")


class Driver:
    def __init__(self, path):
        exe = os.path.join(str(BINARY_DIR), "tests", "brenmoor", "brenmoor_sig_driver")
        self.proc = subprocess.Popen([exe, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        assert answer, f"driver ended on {line!r}"
        return answer

    def sql(self, statement):
        answer = self.ask("SQL " + statement)
        assert answer.startswith("OK") and "<Fault>" not in answer, answer
        return answer[3:]

    def image(self, line):
        answer = self.ask(line)
        assert answer.startswith("IMAGE "), answer
        return bytes.fromhex(answer[6:])

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(10) == 0


def db_services(path):
    """The active configuration's services straight from the tables, SIG left out."""
    con = sqlite3.connect(path)
    rows = con.execute(
        "SELECT s.service_id, s.service_name, s.service_type, s.genre_id, s.ca_level_id,"
        " s.ca_no_access_message, s.change_track_num, m.mime_hash, cs.prog_id, cs.rls_port"
        " FROM service s JOIN mime_type m ON m.mime_type_id = s.mime_type_id"
        " JOIN config_service cs ON cs.service_id = s.service_id"
        " JOIN kestrom_config k ON k.config_id = cs.config_id"
        " WHERE k.selected > 0 AND s.service_name <> 'SIG' ORDER BY s.service_id").fetchall()
    con.close()
    return rows


def check_matches(image, path):
    decoded = sigdecode.decode(image)
    rows = db_services(path)
    assert [s.service_id for s in decoded] == [r[0] for r in rows]
    for s, (sid, name, stype, genre, level, msg, ctn, mime_hash, prog, port) in zip(decoded, rows):
        assert s.audio == (stype == "audio"), sid
        assert s.name == name[:16]
        assert s.genre == genre
        assert s.change_track == ctn % 256, name
        if s.audio:
            assert s.prog_id == prog
            assert s.mime_hash == 0
        else:
            assert s.rls_port == port
            assert s.mime_hash == int(mime_hash, 16)
        if level == -1:
            assert s.no_access is None and not s.keys and not s.ca_marker
        else:
            assert s.no_access == (msg or "")[:60]
            if s.audio:
                assert [k.kind for k in s.keys] == ["current", "next"]
            else:
                assert s.ca_marker
    return decoded


@pytest.fixture
def driver(tmp_path):
    path = str(tmp_path / "kestrom.db")
    d = Driver(path)
    d.path = path
    yield d
    d.close()


def test_empty_database_gives_the_placeholder(driver):
    assert driver.image("BUILD") == b"\xf8"
    assert sigdecode.decode(b"\xf8") == []


def test_image_decodes_to_the_services_and_follows_changes(driver):
    for statement in (PROVIDER, JAZZ, TRAFFIC, CONFIG, ACTIVATE):
        driver.sql(statement)
    image = driver.image("BUILD")
    decoded = check_matches(image, driver.path)
    jazz = next(s for s in decoded if s.name == "Jazz One")
    assert [k.ecm for k in jazz.keys] == [b"", b""], "no keys yet"

    # Keys patch the audio record in place and move its change tracking number on.
    ecm1, ecm2 = "A1" * 16, "B2" * 16
    image = driver.image(f"KEYS 3 1 {0x1FFFF0} {ecm1} {0x20002C} {ecm2}")
    jazz2 = next(s for s in sigdecode.decode(image) if s.service_id == 3)
    assert jazz2.change_track == (jazz.change_track + 1) % 256
    cur, nxt = jazz2.keys
    assert (cur.start, cur.stop, cur.ecm) == (0x1FFFF0, (0x1FFFF0 + 59) & 0x1FFFFF, bytes.fromhex(ecm1))
    assert (nxt.stop, nxt.ecm) == ((0x20002C + 59) & 0x1FFFFF, bytes.fromhex(ecm2))
    check_matches(image, driver.path)  # the number went to the database too

    # The traffic service comes under conditional access: the rebuilt record carries its CA part.
    driver.sql(TRAFFIC_PREMIUM)
    before = next(s for s in sigdecode.decode(image) if s.service_id == 4)
    image = driver.image("CALEVEL 4 1")
    decoded = check_matches(image, driver.path)
    traffic = next(s for s in decoded if s.service_id == 4)
    assert traffic.ca_marker and traffic.no_access == "Pay for traffic"
    assert traffic.change_track != before.change_track
    assert image != b"" and len(image) <= 18272
