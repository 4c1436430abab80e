"""Conditional access and service information end to end at the broker: the real Brenmoor with
the ECM generator peer and the tools' feed client, against a fake Administrator and a Corvane
stand-in that keeps the frame clock (frame numbers to camPort), takes cainfo answers and content
and pulls the service-information image."""

import hashlib
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (FEED, PYTHON, SOURCE_DIR, Brenmoor, FakeAdministrator, NulReader, wait_for)

sys.path.insert(0, str(SOURCE_DIR / "tools" / "ecmg"))
import ecmg_peer  # noqa: E402
import sigdecode  # noqa: E402

FRAME_S = 0.025  # one frame number every 25 ms: a 90 s key period (60 frames) lasts 1.5 s
PROVIDER_ID, CA_SERVICE_ID, UNIT_ID = "SPX1", 4660, 17


def strip_ns(text: bytes) -> ET.Element:
    text = re.sub(rb"<(/?)[A-Za-z_][\w.-]*:", rb"<\1", text)
    return ET.fromstring(re.sub(rb'\sxmlns:[\w.-]+="[^"]*"', b"", text))


class CaCorvane:
    """Corvane's pipe listener and frame clock as Brenmoor sees them. Data pipes are pulled at a
    steady pace; each content answer is noted with the key Corvane would scramble it with."""

    def __init__(self, pace: float = 0.012):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.cam_port = None
        self.pace = pace
        self.alfn = 1000
        self.running = True
        self.lock = threading.Lock()
        self.pipes = []  # dicts: request, cainfo list, content, uses
        self.sig_images = []  # (time, image)
        threading.Thread(target=self._accept, daemon=True).start()

    def start_clock(self, cam_port: int):
        self.cam_port = cam_port
        threading.Thread(target=self._clock, daemon=True).start()

    def _clock(self):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        while self.running:
            with self.lock:
                self.alfn += 1
                value = self.alfn
            out.sendto(struct.pack("<I", value), ("127.0.0.1", self.cam_port))
            time.sleep(FRAME_S)
        out.close()

    def _accept(self):
        while self.running:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def now(self):
        with self.lock:
            return self.alfn

    def _serve(self, sock):
        reader = NulReader(sock)
        try:
            request = ET.fromstring(reader.document())
            is_sig = request.find("DataConfig/DestinationService") is not None and \
                request.find("DataConfig/ca") is not None
            pipe = {"request": request, "sig": is_sig, "cainfo": [], "content": hashlib.sha256(),
                    "bytes": 0, "uses": [], "closed": False, "keys": None, "level": None}
            self.pipes.append(pipe)
            bw = request.findtext("DataConfig/BW") or "8192"
            get = f'<GetData expectBW="{bw}"><lastResult errorCode="0">NO ERROR</lastResult></GetData>'
            while self.running:
                sock.sendall(get.encode() + b"\0")
                doc = reader.document(timeout=30)
                if doc is None:
                    break
                root = strip_ns(doc)
                msg = root.find("Kestrom-Message")
                if msg.find("CloseSession") is not None:
                    pipe["closed"] = True
                    break
                resp = msg.find("CommandResponse")
                if resp is not None and resp.get("type") == "cainfo":
                    keys = resp.find("cakeys")
                    pipe["keys"] = [dict(k.attrib) for k in keys.findall("key")]
                    pipe["level"] = int(keys.get("caLevel"))
                    pipe["cainfo"].append((self.now(), pipe["level"], pipe["keys"]))
                    continue
                binary = root.find(".//Binary")
                size = int(binary.get("size")) if binary is not None else 0
                data = reader.bytes(size) if size else b""
                if pipe["sig"]:
                    self.sig_images.append((time.monotonic(), data))
                    time.sleep(0.1)
                    continue
                pipe["content"].update(data)
                pipe["bytes"] += size
                pipe["uses"].append((self.now(), self._key_in_force(pipe)))
                time.sleep(self.pace)
        except (OSError, TimeoutError, EOFError, ET.ParseError):
            pass
        finally:
            sock.close()

    def _key_in_force(self, pipe):
        """The key Corvane scrambles with at this frame: the first unless it expired while the
        second has not."""
        keys = pipe["keys"]
        if not keys:
            return None
        now = self.now()
        first = keys[0]
        if now > int(first["alfnExpiration"]) and len(keys) > 1 and now <= int(keys[1]["alfnExpiration"]):
            first = keys[1]
        return dict(first, expired=now > int(first["alfnExpiration"]))

    def stop(self):
        self.running = False
        self.listener.close()


def activate_with_sig(db, services):
    """A configuration on base MP2 holding the data services and the service information."""
    streams = "".join(
        f'<Service id="{sid}" type="data"><Stream id="0" size="{size}" channel="3" qosName="Standard-Stream"'
        f' rlsPort="{port}"/></Service>' for sid, size, port in services)
    streams += ('<Service id="2" type="data"><Stream id="0" size="300" channel="3" qosName="Standard-Packet"'
                ' rlsPort="12"/></Service>')
    answer = db.run("pr_create_configuration '<CreateConfiguration><Config name=\"ca\" baseConfigID=\"2\">"
                    f"{streams}</Config></CreateConfiguration>'")
    config = ET.fromstring(answer)
    assert config.tag == "Configuration", answer
    db.run(f"pr_activate_configuration {config.get('id')}, 'false'")


def update_ca(db, sid, name, login, level, message, ids=""):
    xml = (f"<UpdateService id=\"{sid}\"><ServiceProviderID>{db.provider}</ServiceProviderID><Name>{name}</Name>"
           "<Type>data</Type><GenreID>0</GenreID><Mime>application/x-sonavex-std/traffic</Mime>"
           f"<Login>{login}</Login><Pwd></Pwd><CaLevelName>{level}</CaLevelName>"
           f"{f'<CaNoAccessMessage>{message}</CaNoAccessMessage>' if message else ''}{ids}</UpdateService>")
    answer = db.run(f"pr_update_service '{xml}'")
    assert "ok" in answer, answer


# The service's identifiers at the generator, as its operator assigned them.
CA_IDENTIFIERS = (f"<CaServiceProviderID>{PROVIDER_ID}</CaServiceProviderID><CaServiceID>{CA_SERVICE_ID}"
                  f"</CaServiceID><CaBroadcastUnitID>{UNIT_ID}</CaBroadcastUnitID>")


def set_ca_identifiers(db, sid):
    """Gives the service CA_IDENTIFIERS with UpdateService, its other settings as they are."""
    services = ET.fromstring(db.run(f"pr_get_services {db.provider}"))
    svc = next(s for s in services.findall("Service") if s.get("id") == str(sid))
    update_ca(db, sid, svc.findtext("Name"), svc.findtext("Login"), svc.findtext("CaLevelName"),
              svc.findtext("CaNoAccessMessage"), CA_IDENTIFIERS)


@pytest.fixture
def ca_station(folder, db):
    class Station:
        pass

    s = Station()
    s.db = db
    s.svc = db.add_data_service("Tickets", "tickets1", "pass-one", ca="Premium")
    s.plain = db.add_data_service("Weather", "feeder2", "pass-two")
    update_ca(db, s.svc, "Tickets", "tickets1", "Premium", "Subscribe for tickets", CA_IDENTIFIERS)
    activate_with_sig(db, [(s.svc, 1000, 101), (s.plain, 500, 102)])
    s.admin = FakeAdministrator()
    s.corvane = CaCorvane()
    s.bn = Brenmoor(folder, db, s.admin.port, s.corvane.port)
    # Corvane's frame numbers go to the camPort Brenmoor's configuration names.
    s.corvane.start_clock(int(ET.parse(folder / "kestromCfg.xml").getroot().find("BN").get("camPort")))
    s.bn.wait_listening()
    wait_for(lambda: s.admin.bn is not None, 10, "the heartbeat link")
    yield s
    s.corvane.stop()
    ended_before = s.bn.proc.poll() is not None
    code = s.bn.stop()
    s.admin.kill()
    if not ended_before:
        assert code == 0, s.bn.proc.stderr.read()


def sig_image_after(corvane, since):
    def newest():
        images = [img for t, img in corvane.sig_images if t > since]
        return images[-1] if images else None
    return wait_for(newest, 15, "a service-information image")


def test_keys_from_the_generator_reach_corvane_across_periods_and_an_update(ca_station, folder):
    s = ca_station
    gen = ecmg_peer.EcmGenerator("127.0.0.1", s.bn.port, "ecmg", "Ecmg-pass1", update_after=4,
                                 log=lambda text: None)
    gen.connect()
    gen.start()
    content = os.urandom(600 * 1000)
    (folder / "content.bin").write_bytes(content)
    env = dict(os.environ, KESTROM_PASSWORD="pass-one")
    feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(s.bn.port), "--login", "tickets1", "--quiet",
                             str(folder / "content.bin")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert feed.wait(120) == 0, feed.stderr.read()
    finally:
        feed.kill()
    pipe = wait_for(lambda: next((p for p in s.corvane.pipes if not p["sig"] and p["closed"]), None), 20,
                    "the closed data pipe")
    gen.stop()

    # The pipe was opened under conditional access and its first answer carried the generator's
    # first two keys.
    assert pipe["request"].findtext("ca") == "true"
    assert pipe["request"].findtext("caLevel") == "1"
    issued = {k.cw: k for k in gen.keys_for()}
    assert (gen.requests[0].provider, gen.requests[0].service, gen.requests[0].unit) == (PROVIDER_ID, CA_SERVICE_ID,
                                                                                       UNIT_ID)
    assert gen.requests[0].count == 3
    first = pipe["cainfo"][0][2]
    assert [k["cw"] for k in first] == [k.cw for k in gen.issued[:2]]
    assert [k["ecm"] for k in first] == [k.ecm for k in gen.issued[:2]]
    assert all(len(k["cw"]) == 32 for _, _, keys in pipe["cainfo"] for k in keys)

    # Several periods: new keys came as the old ones expired, all of them the generator's.
    assert len(pipe["cainfo"]) >= 4, pipe["cainfo"]
    for _, level, keys in pipe["cainfo"]:
        assert level == 1
        for k in keys:
            assert k["cw"] in issued, "a control word the generator never handed out"
    expirations = sorted({int(k["alfnExpiration"]) for _, _, keys in pipe["cainfo"] for k in keys})
    assert len(expirations) >= 4
    # The update made the generator ask again for the same service.
    assert gen.answers >= 5
    assert all(r.service == CA_SERVICE_ID for r in gen.requests)

    # The content arrived byte for byte, and every piece had a key in force that had not expired.
    assert pipe["bytes"] == len(content)
    assert pipe["content"].hexdigest() == hashlib.sha256(content).hexdigest()
    assert pipe["uses"] and all(k is not None and k["cw"] in issued and not k["expired"]
                                for _, k in pipe["uses"])
    used = {k["cw"] for _, k in pipe["uses"]}
    assert len(used) >= 3, "content spanned several key periods"

    # No control word or ECM in Brenmoor's log.
    log = bytes(s.bn.log.records)
    for cw, k in issued.items():
        assert cw.encode() not in log and k.ecm.encode() not in log


def test_service_information_follows_the_database_and_a_ca_level_change(ca_station, folder):
    s = ca_station
    gen = ecmg_peer.EcmGenerator("127.0.0.1", s.bn.port, "ecmg", "Ecmg-pass1", log=lambda text: None)
    gen.connect()
    gen.start()
    image = sig_image_after(s.corvane, 0)
    sig_pipe = next(p for p in s.corvane.pipes if p["sig"])
    assert sig_pipe["request"].get("type") == "data"
    assert sig_pipe["request"].findtext("DataConfig/DestinationService") == "12"
    records = {r.service_id: r for r in sigdecode.decode(image)}
    assert set(records) == {s.svc, s.plain}
    tickets = records[s.svc]
    assert tickets.name == "Tickets" and tickets.rls_port == 101
    assert tickets.ca_marker and tickets.no_access == "Subscribe for tickets"
    assert records[s.plain].no_access is None and not records[s.plain].ca_marker

    # A client opens the service: the manager registers it. Then the CA level changes.
    env = dict(os.environ, KESTROM_PASSWORD="pass-one")
    feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(s.bn.port), "--login", "tickets1", "--quiet", "-"],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    feeding = threading.Event()

    def trickle():
        # Content keeps coming, so Corvane keeps asking (and can be told the new level).
        while not feeding.is_set():
            try:
                feed.stdin.write(os.urandom(200))
                feed.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            time.sleep(0.05)
    threading.Thread(target=trickle, daemon=True).start()
    try:
        pipe = wait_for(lambda: next((p for p in s.corvane.pipes if not p["sig"] and p["cainfo"]), None), 20,
                        "the data pipe's first keys")
        update_ca(s.db, s.svc, "Tickets", "tickets1", "Basic", "Basic tickets only")
        changed_at = time.monotonic()
        s.admin.send(f'<AdminCommand name="UpdateCaService"><Update serviceId="{s.svc}" isCaChanged="true"/>'
                     "</AdminCommand>")

        def changed():
            img = sig_image_after(s.corvane, changed_at)
            rec = {r.service_id: r for r in sigdecode.decode(img)}[s.svc]
            return rec if rec.no_access == "Basic tickets only" else None
        rec = wait_for(changed, 15, "the rebuilt image")
        assert rec.change_track != tickets.change_track
        # The data pipe hands the new level to Corvane with its current keys.
        wait_for(lambda: pipe["cainfo"][-1][1] == 0, 15, "cainfo with the new level")
    finally:
        feeding.set()
        time.sleep(0.1)
        feed.stdin.close()
        feed.wait(30)
        gen.stop()
