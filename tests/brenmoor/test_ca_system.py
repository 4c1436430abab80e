"""Conditional access and service information through the whole chain: the tools' feed client and
the ECM generator peer log in on the real Brenmoor, which keys the service and feeds the
service-information image into the real Corvane, which answers the simulated Tarvex. What the
Tarvex receives is taken apart by the independent decoders: the service descrambles with the
generator's control words to exactly the input, and the image decodes to the database's services.
Administrator's command port is played by fakes (one for each program)."""

import os
import re
import socket
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from conftest import (FEED, PYTHON, SOURCE_DIR, FakeAdministrator, start_brenmoor_and_corvane, wait_for)
from test_ca_e2e import activate_with_sig, set_ca_identifiers, update_ca

sys.path.insert(0, str(SOURCE_DIR / "tools" / "ecmg"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "corvane"))
import ecmg_peer  # noqa: E402
import corvane_peers  # noqa: E402
import sigdecode  # noqa: E402

tarvex_sim = corvane_peers.tarvex_sim
kdecode = corvane_peers.kdecode

# Channel 3 of the configuration: the keyed stream service and the
# service-information packet service (port 12).
CHANNEL = (3, 400, 200, 620)
SPEC = {2: tarvex_sim.ChannelSpec(2, 4000, 400, 200, 620)}
SPEED = 50.0  # frame numbers 50 times faster than the unit's 1.486 s: a 60-frame key lasts 1.8 s


@pytest.fixture
def chain(folder, db):
    class Chain:
        pass

    c = Chain()
    c.db = db
    c.svc = db.add_data_service("Tickets", "tickets1", "pass-one", ca="Premium")
    update_ca(db, c.svc, "Tickets", "tickets1", "Premium", "Subscribe for tickets")
    activate_with_sig(db, [(c.svc, 100, 101)])
    set_ca_identifiers(db, c.svc)

    c.sim = tarvex_sim.TarvexSim(channels=SPEC, frames=100000, speed=SPEED, expect_channels=(2,), deadline=600)
    sim_port = c.sim.bind()
    c.sim.start()
    c.cv_admin = corvane_peers.FakeAdministrator(corvane_peers.configuration([CHANNEL]))
    bn_dir = folder / "brenmoor"
    (bn_dir / "run").mkdir(parents=True)
    c.bn_admin = FakeAdministrator()
    cv_dir = folder / "corvane"
    cv_dir.mkdir()

    def station(cv_port):
        return corvane_peers.Station(cv_dir, c.cv_admin.port, sim_port, db=db.data_source, cv_port=cv_port,
                                     log_level="DEBUG3")
    c.bn, c.cv = start_brenmoor_and_corvane(bn_dir, db, c.bn_admin.port, station)
    c.bn.wait_listening()
    wait_for(lambda: c.bn_admin.bn is not None, 10, "the heartbeat link")
    yield c
    code_bn_before = c.bn.proc.poll()
    c.sim.stop()
    c.sim.join(5)
    code_cv, err_cv = c.cv.finish()
    c.cv_admin.close()
    c.cv.close()
    code_bn = c.bn.stop()
    c.bn_admin.kill()
    assert code_cv == 0, err_cv
    if code_bn_before is None:
        assert code_bn == 0, c.bn.proc.stderr.read()


def frames_on(c, port):
    report = corvane_peers.snapshot_decode(c.sim, SPEC)
    return [f for _, _, f in report.hdlc if f.port == port]


def test_keyed_service_descrambles_to_the_input_and_sig_follows_a_ca_level_change(chain, folder):
    c = chain
    gen = ecmg_peer.EcmGenerator("127.0.0.1", c.bn.port, "ecmg", "Ecmg-pass1", update_after=3,
                                 log=lambda text: None)
    gen.connect()
    gen.start()
    # The content trickles in over several key periods (60 frame numbers each).
    content = os.urandom(100 * 1000)
    env = dict(os.environ, KESTROM_PASSWORD="pass-one")
    feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(c.bn.port), "--login", "tickets1", "--quiet", "-"],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        period_s = 60 * 1.486 / SPEED
        pieces = 200
        step = len(content) // pieces
        for i in range(pieces):
            feed.stdin.write(content[i * step:(i + 1) * step])
            feed.stdin.flush()
            time.sleep(4.5 * period_s / pieces)
        # The service-information image at the Tarvex, then a CA level change while the service
        # is on air: the image follows.
        sig = wait_for(lambda: frames_on(c, 12), 20, "service-information frames")
        assert all(f.type == 0x21 for f in sig)
        records = {r.service_id: r for r in sigdecode.decode(sig[-1].payload)}
        assert set(records) == {c.svc}
        before = records[c.svc]
        assert before.name == "Tickets" and before.rls_port == 101
        assert before.ca_marker and before.no_access == "Subscribe for tickets"
        update_ca(c.db, c.svc, "Tickets", "tickets1", "Basic", "Basic tickets only")
        c.bn_admin.send(f'<AdminCommand name="UpdateCaService"><Update serviceId="{c.svc}" isCaChanged="true"/>'
                        "</AdminCommand>")

        def changed():
            rec = {r.service_id: r for r in sigdecode.decode(frames_on(c, 12)[-1].payload)}[c.svc]
            return rec if rec.no_access == "Basic tickets only" else None
        after = wait_for(changed, 20, "the changed image at the Tarvex")
        assert after.ca_marker and after.change_track != before.change_track
        feed.stdin.close()
        assert feed.wait(60) == 0, feed.stderr.read()

        def all_there():
            frames = frames_on(c, 101)
            return frames if sum(len(f.payload) for f in frames) >= len(content) else None
        deadline = time.monotonic() + 60
        while not (frames := all_there()):
            assert time.monotonic() < deadline, "the whole content did not reach the Tarvex"
            assert c.bn.proc.poll() is None and c.cv.proc.poll() is None
            time.sleep(1.0)
    finally:
        feed.kill()
        feed.wait(10)
    by_ecm = {bytes.fromhex(k.ecm): bytes.fromhex(k.cw) for k in gen.keys_for()}
    plain = b""
    used = set()
    for f in frames:
        if f.type == 0x21:
            # After the change to level 0 Corvane no longer scrambles.
            plain += f.payload
            continue
        assert f.type == 0x26
        cw = by_ecm.get(bytes(f.ecm))
        assert cw is not None, "a frame under an ECM the generator never made"
        used.add(cw)
        plain += kdecode.descramble(cw, f.payload)
    assert plain[:len(content)] == content
    assert len(used) >= 4, "the content spanned several key periods"
    assert gen.answers >= 4, "the update brought one more request"

    gen.stop()


# ---------------------------------------------------------------------------------------------
# The same chain with the real Administrator on the command port of both programs.

def data_sizes(config_text: str, channel: int):
    """Packet, stream and total data size of a channel in Administrator's KvbConfig."""
    root = ET.fromstring(config_text)
    for ch in root.iter("Channel"):
        if ch.get("id") == str(channel):
            d = ch.find("DataSize")
            return int(d.findtext("PacketSize")), int(d.findtext("StreamSize")), int(d.findtext("TotalSize"))
    raise AssertionError(f"channel {channel} not in {config_text[:300]}")


def registered_channels(config_text: str) -> tuple:
    """0-based indexes of the channels Corvane registers with the unit: every channel of the
    configuration with a fixed size, audio-only channels included."""
    root = ET.fromstring(config_text)
    return tuple(sorted(int(ch.get("id")) - 1 for ch in root.iter("Channel") if ch.findtext("FixedSize") != "0"))


@pytest.fixture
def admin_chain(folder, db):
    from conftest import BINARY_DIR
    sys.path.insert(0, str(SOURCE_DIR / "tools" / "tarvex"))
    import control_link
    program = BINARY_DIR / "bin" / "administrator"
    if not program.exists():
        pytest.fail("the administrator program is not built")

    class Chain:
        pass

    c = Chain()
    c.db = db
    c.svc = db.add_data_service("Tickets", "tickets1", "pass-one", ca="Premium")
    activate_with_sig(db, [(c.svc, 100, 101)])
    set_ca_identifiers(db, c.svc)

    c.unit = control_link.ControlLink(control_link.UnitState())
    c.unit.start()
    admin_dir = folder / "administrator"
    (admin_dir / "run").mkdir(parents=True)
    # Port 0: Administrator takes a free command port and names it in its log.
    (admin_dir / "kestromCfg.xml").write_text(
        '<KVB><Administrator ip="127.0.0.1" port="0" xPort="0"/>'
        f'<Database dataSource="{db.data_source}" catalog=""/>'
        f'<Tarvex ip="127.0.0.1" ctrlPort="{c.unit.port}" protocol="TCP" port="10100"/></KVB>')
    admin_log = corvane_peers.LogReceiver()
    (admin_dir / "loggerCfg.xml").write_text(
        f'<?xml version="1.0"?>\n<Log ip="127.0.0.1" port="{admin_log.port}">\n'
        '  <Logger name="Administrator" level="INFO" exclusive="false"/>\n</Log>\n')
    c.admin = subprocess.Popen([str(program), "--no-tarvex-check"], cwd=admin_dir, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, KESTROM_RUN_DIR=str(admin_dir / "run")))

    def listening_port():
        assert c.admin.poll() is None, f"administrator ended: {c.admin.stderr.read()}"
        found = [re.search(r"command port listening on 127\.0\.0\.1:(\d+)", r) for r in list(admin_log.records)]
        return next((int(m.group(1)) for m in found if m), None)
    admin_port = wait_for(listening_port, 120, "Administrator's command port")
    c.admin_log = admin_log

    # Introduce as Corvane once to read the configuration Administrator will give it.
    def introduce():
        try:
            s = socket.create_connection(("127.0.0.1", admin_port), timeout=1)
        except OSError:
            return None
        s.sendall(b'<AdminConnReq clientType="CV"/>\0')
        data = b""
        s.settimeout(10)
        while data.count(b"\0") < 2:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data
    reply = wait_for(introduce, 20, "Administrator's command port")
    config = reply.split(b"\0")[1].decode()
    packet, stream, total = data_sizes(config, 3)
    if total <= packet + stream:
        c.admin.terminate()
        c.admin.wait(30)
        c.unit.stop()
        pytest.skip(f"Administrator's configuration gives channel 3 TotalSize {total} = PacketSize {packet} + "
                    f"StreamSize {stream}, which leaves Corvane no control channel: Corvane refuses the channel")
    c.spec = {2: tarvex_sim.ChannelSpec(2, 4000, packet, stream, total)}

    # Administrator's configuration holds the mode's other channels too (P1 of MP2): the unit asks
    # once all of them are registered.
    expect = registered_channels(config)
    assert 2 in expect, config
    c.sim = tarvex_sim.TarvexSim(channels=c.spec, frames=100000, speed=SPEED, expect_channels=expect, deadline=600)
    sim_port = c.sim.bind()
    c.sim.start()
    bn_dir = folder / "brenmoor"
    (bn_dir / "run").mkdir(parents=True)
    cv_dir = folder / "corvane"
    cv_dir.mkdir()
    c.bn, c.cv = start_brenmoor_and_corvane(
        bn_dir, db, admin_port,
        lambda cv_port: corvane_peers.Station(cv_dir, admin_port, sim_port, db=db.data_source, cv_port=cv_port))
    c.bn.wait_listening()
    # Content goes on air only once the unit asks for frames; the test's key periods count from there.
    wait_for(lambda: c.sim.report.responses, 30, "the unit asking Corvane for frames")
    yield c
    bn_before = c.bn.proc.poll()
    c.sim.stop()
    c.sim.join(5)
    code_cv, err_cv = c.cv.finish()
    c.cv.close()
    code_bn = c.bn.stop()
    c.admin.terminate()
    try:
        code_admin = c.admin.wait(30)
    except subprocess.TimeoutExpired:
        c.admin.kill()
        code_admin = c.admin.wait()
    c.unit.stop()
    c.admin_log.close()
    assert code_cv == 0, err_cv
    assert code_admin == 0, c.admin.stderr.read()
    if bn_before is None:
        assert code_bn == 0, c.bn.proc.stderr.read()


def test_with_the_real_administrator(admin_chain, folder):
    c = admin_chain
    gen = ecmg_peer.EcmGenerator("127.0.0.1", c.bn.port, "ecmg", "Ecmg-pass1", log=lambda text: None)
    gen.connect()
    gen.start()
    content = os.urandom(60 * 1000)
    env = dict(os.environ, KESTROM_PASSWORD="pass-one")
    feed = subprocess.Popen([PYTHON, str(FEED), "--port", str(c.bn.port), "--login", "tickets1", "--quiet", "-"],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        period_s = 60 * 1.486 / SPEED
        step = len(content) // 100
        for i in range(100):
            try:
                feed.stdin.write(content[i * step:(i + 1) * step])
                feed.stdin.flush()
            except BrokenPipeError:
                raise AssertionError(f"the feed client ended: {feed.stderr.read()}")
            time.sleep(3.0 * period_s / 100)
        sig = wait_for(lambda: [f for _, _, f in corvane_peers.snapshot_decode(c.sim, c.spec).hdlc
                                if f.port == 12], 20, "service-information frames")
        feed.stdin.close()
        assert feed.wait(60) == 0, feed.stderr.read()

        def all_there():
            frames = [f for _, _, f in corvane_peers.snapshot_decode(c.sim, c.spec).hdlc if f.port == 101]
            return frames if sum(len(f.payload) for f in frames) >= len(content) else None
        deadline = time.monotonic() + 60
        while not (frames := all_there()):
            assert time.monotonic() < deadline, "the whole content did not reach the Tarvex"
            time.sleep(1.0)
    finally:
        feed.kill()
        feed.wait(10)
        gen.stop()
    by_ecm = {bytes.fromhex(k.ecm): bytes.fromhex(k.cw) for k in gen.keys_for()}
    plain = b""
    for f in frames:
        assert f.type == 0x26
        plain += kdecode.descramble(by_ecm[bytes(f.ecm)], f.payload)
    assert plain[:len(content)] == content
    assert len({bytes(f.ecm) for f in frames}) >= 3
    records = {r.service_id: r for r in sigdecode.decode(sig[-1].payload)}
    assert set(records) == {c.svc} and records[c.svc].ca_marker
