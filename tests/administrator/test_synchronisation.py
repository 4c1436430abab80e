"""Synchronisations over real sockets: fake Corvane and Brenmoor on the command port, the simulated
Tarvex's control link, the real database. The exact message order, the unit scenarios as a table,
the start-up check, and the golden Configuration documents."""

from __future__ import annotations

import dataclasses
import pathlib
import re
import struct

import pytest

import control_link as cl
from log_receiver import LogReceiver
from conftest import (FAST_TIMINGS, FakeBrenmoor, FakeCorvane, open_database, pg_data_source, write_kestrom_cfg)

GOLDEN = pathlib.Path(__file__).parent / "golden"


def channels(ch1=(18272, 16384, 18272), ch3=(9216, 0, 9216)):
    return [cl.BwChannel(1, *ch1), cl.BwChannel(3, *ch3), cl.BwChannel(6, 400, 0, 400, sis_flag=1)]


def unit_state(**extra) -> cl.UnitState:
    state = dict(version="2.4.0", current_mode=3, dynamic=False, channels=channels())
    state.update(extra)
    return cl.UnitState(**state)


@pytest.fixture
def core(harness, workdir, unit):
    """A started core on the seeded database, linked to a unit; returns (command port, unit)."""

    def make(state: cl.UnitState, dynamic: bool = False, data_source: str = "./kestrom.db", timings=FAST_TIMINGS):
        link = unit(state)
        write_kestrom_cfg(workdir, tarvex_port=link.port, data_source=data_source)
        open_database(harness, data_source, activate=f"1 {1 if dynamic else 0}")
        assert harness.call(timings)[0]
        assert harness.call(f"core tarvex-address 127.0.0.1 {link.port} 0")[0]
        assert harness.call("core reply-timeout 300")[0]
        ok, _, port = harness.call("core start")
        assert ok
        return int(port), link

    return make


def test_message_order_of_a_dynamic_synchronisation(core, harness):
    # P1 grows from 17000 to 18272, P3 shrinks from 10000 to 9216
    port, link = core(unit_state(dynamic=True, ack_sequence=[0, 1],
                                 channels=channels(ch1=(17000, 16384, 17000), ch3=(10000, 0, 10000))), dynamic=True)
    ok, _, answer = harness.call("core check")
    assert answer == "0 1 <Fault><faultstring>Not synchronized - bandwidth mismatch</faultstring></Fault>"
    cv = FakeCorvane(port)
    bn = FakeBrenmoor(port)
    assert cv.wait_for(1) == ["KvbConfig"]
    link.received.clear()

    ok, _, status = harness.call("core sync", timeout=60)
    assert ok and status == "OK"
    cv.wait_for(6)

    events = [(t, f"CV {name}") for t, name, _ in cv.log[1:]]
    events += [(t, f"BN {name}") for t, name, _ in bn.log]
    events += [(r.at, "Tarvex " + cl.MESSAGES[(r.module, r.msg_id)]) for r in link.received
               if r.module == "bwamtx.x" and r.msg_id in (0, 1)]
    order = [e for _, e in sorted(events)]
    assert order == [
        "CV RescaleChannel", "CV GetReady", "BN GetReady", "CV IsReady",
        "Tarvex BWAMTX_CTRL_UI_BW_CFG_ID", "Tarvex BWAMTX_CTRL_UI_BW_ACK_ID", "Tarvex BWAMTX_CTRL_UI_BW_ACK_ID",
        "CV KvbConfig", "CV RescaleChannel"]
    texts = [text for _, _, text in cv.log[1:]]
    assert re.fullmatch(r'<AdminCommand name="RescaleChannel"><Channel id="3"/><Time t="-?\d+"/></AdminCommand>',
                        texts[0])
    assert texts[1] == '<AdminCommand name="GetReady"/>'
    assert texts[2] == '<AdminCommand name="IsReady"/>'
    assert texts[3].startswith('<AdminCommand name="KvbConfig">\r\n<Configuration id="1" mode="3"')
    assert re.fullmatch(r'<AdminCommand name="RescaleChannel"><Channel id="1"/><Time t="-?\d+"/></AdminCommand>',
                        texts[4])
    assert bn.log[0][2] == '<AdminCommand name="GetReady"/>'

    # the pushed layout: the database's sizes over the unit's entries
    (body,) = [r.body for r in link.received if r.module == "bwamtx.x" and r.msg_id == 0]
    assert struct.unpack_from("<I4I", body, 0) == (3, 1, 18272, 16384, 18272)
    assert struct.unpack_from("<4I", body, 4 + 56) == (3, 9216, 0, 9216)
    cv.close()
    bn.close()


def test_synchronisation_without_brenmoor_and_with_a_silent_corvane(core, harness):
    port, link = core(unit_state())
    assert harness.call("core check")[0]
    cv = FakeCorvane(port, answer=False)
    cv.wait_for(1)
    ok, _, status = harness.call("core sync", timeout=60)
    # each unanswered wait ends at its limit (3 s here) and the synchronisation goes on, but with
    # no Brenmoor to feed the services it is no success
    assert ok and status == "Sync Error"
    assert cv.wait_for(4) == ["KvbConfig", "GetReady", "IsReady", "KvbConfig"]
    cv.close()


def test_a_corvane_not_ready_to_be_reconfigured_fails_the_synchronisation(core, harness):
    port, link = core(unit_state())
    assert harness.call("core check")[0]
    cv = FakeCorvane(port, is_ready=b"<CvStatus>NotReady</CvStatus>")
    cv.wait_for(1)
    ok, _, status = harness.call("core sync", timeout=60)
    # the unit is still brought in step, but the synchronisation does not pass for a success
    assert status == "Sync Error"
    assert cv.wait_for(4) == ["KvbConfig", "GetReady", "IsReady", "KvbConfig"]
    cv.close()


def test_a_surplus_answer_does_not_pass_for_the_next_one(core, harness):
    port, link = core(unit_state())
    assert harness.call("core check")[0]
    # GetReady answered twice, IsReady only after a while
    cv = FakeCorvane(port, answers=2, delays={"IsReady": 1.0})
    bn = FakeBrenmoor(port)
    cv.wait_for(1)
    ok, _, status = harness.call("core sync", timeout=60)
    bn.close()
    assert ok and status == "OK"
    cv.wait_for(4)
    is_ready_received = [t for t, name, _ in cv.log if name == "IsReady"][0]
    is_ready_answered = [t for t, name in cv.answered if name == "IsReady"][0]
    # the unit is left alone until Corvane has really answered IsReady
    early = [r for r in link.received if is_ready_received < r.at < is_ready_answered]
    assert early == []
    assert any(r.at > is_ready_answered for r in link.received)
    cv.close()


def test_work_request_during_a_synchronisation_is_served_after_it(core, harness):
    port, link = core(unit_state())
    assert harness.call("core check")[0]
    cv = FakeCorvane(port)
    bn = FakeBrenmoor(port, answer=False)
    cv.wait_for(1)
    harness.send("core sync")
    bn.wait_for("GetReady")
    bn.work_request()
    bn.send('<AdminCommandRsp clientType="BN" result="ok"/>')
    ok_line = harness.answer(timeout=60)
    assert ok_line == "ok 0 OK"
    rsp = bn.wait_for("AdminWorkRsp")
    assert rsp and 'status="pass"' in rsp[0]
    cv.close()
    bn.close()


def test_synchronisation_reconnects_a_restarted_control_link(core, harness):
    port, link = core(unit_state())
    assert harness.call("core check")[2] == "0 0 <Sync>yes</Sync>"
    cv = FakeCorvane(port)
    bn = FakeBrenmoor(port)
    cv.wait_for(1)
    # The unit's control link restarts: same port, no memory of where replies go.
    link.stop()
    again = cl.ControlLink(unit_state(), port=link.port)
    again.start()
    try:
        ok, _, status = harness.call("core sync", timeout=60)
        assert ok and status == "OK"
        assert again.names()[0] == "CMDX_CTRL_REG_RSP_CONDUIT_ID"
    finally:
        again.stop()
        cv.close()
        bn.close()
    assert not again.errors, again.errors


def test_failed_synchronisation_logs_its_status_and_reason(core, harness, workdir):
    logs = LogReceiver()
    (workdir / "loggerCfg.xml").write_text(
        f'<Log ip="127.0.0.1" port="{logs.port}"><Logger name="Administrator" level="INFO" exclusive="false"/></Log>')
    assert harness.call("core logger")[0]
    port, link = core(unit_state(dynamic=True, ack_sequence=[0, 2], channels=channels(ch3=(9216, 0, 8000))),
                      dynamic=True)
    assert harness.call("core check")[0]
    cv = FakeCorvane(port)
    cv.wait_for(1)
    ok, _, status = harness.call("core sync", timeout=60)
    assert ok and status == "Sync Error"
    cv.close()
    try:
        logs.wait_for(r'Synchronize failed with status "Sync Error": the Tarvex did not acknowledge', timeout=10)
    finally:
        logs.close()


@pytest.mark.parametrize("linked, reason", [
    ("BN", "Corvane is not linked to Administrator and did not get the configuration"),
    ("CV", "Brenmoor is not linked to Administrator"),
])
def test_synchronisation_fails_with_its_reason_when_a_program_is_not_linked(core, harness, workdir, linked, reason):
    logs = LogReceiver()
    (workdir / "loggerCfg.xml").write_text(
        f'<Log ip="127.0.0.1" port="{logs.port}"><Logger name="Administrator" level="INFO" exclusive="false"/></Log>')
    assert harness.call("core logger")[0]
    port, link = core(unit_state())
    assert harness.call("core check")[0]
    peer = FakeCorvane(port) if linked == "CV" else FakeBrenmoor(port)
    if linked == "CV":
        peer.wait_for(1)
    ok, _, status = harness.call("core sync", timeout=60)
    peer.close()
    try:
        assert ok and status == "Sync Error"
        logs.wait_for('Synchronize failed with status "Sync Error": ' + re.escape(reason), timeout=10)
    finally:
        logs.close()


@dataclasses.dataclass
class Scenario:
    name: str
    state: dict
    dynamic: bool
    status: str
    bw_configs: int = 0
    shutdowns: int = 0
    default_config: int | None = None
    timings: str = FAST_TIMINGS


IN_STEP = dict(channels=channels())
SCENARIOS = [
    Scenario("in-step", {}, False, "OK"),
    Scenario("mode-mismatch-restart",
             dict(current_mode=1, restart_delay=0.3, operational_delay=0.3,
                  default_configs={6: (3, False, channels())}), False, "OK", shutdowns=1, default_config=6),
    Scenario("dynamic-mode-mismatch-restart",
             dict(current_mode=5, dynamic=True, default_configs={24: (3, True, channels())}),
             True, "OK", shutdowns=1, default_config=24),
    Scenario("dynamic-size-change-acknowledged",
             dict(dynamic=True, ack_sequence=[0, 0, 1], channels=channels(ch3=(9216, 0, 8000))), True, "OK",
             bw_configs=1),
    Scenario("static-size-change-restart",
             dict(channels=channels(ch3=(9216, 0, 8000)), restart_delay=0.2), False, "OK", bw_configs=1,
             shutdowns=1),
    Scenario("acknowledgement-failed",
             dict(dynamic=True, ack_sequence=[0, 2], channels=channels(ch3=(9216, 0, 8000))), True, "Sync Error",
             bw_configs=1),
    # a refused static layout leaves the unit running on its old one
    Scenario("static-acknowledgement-failed",
             dict(ack_sequence=[0, 2], channels=channels(ch3=(9216, 0, 8000))), False, "Sync Error",
             bw_configs=1),
    Scenario("acknowledgement-never-comes",
             dict(dynamic=True, ack_sequence=[0], channels=channels(ch3=(9216, 0, 8000))), True, "Sync Error",
             bw_configs=1, timings="core timings 20 600 100 6000 3000 500"),
    Scenario("unsupported-version-after-restart",
             dict(current_mode=1, version_after_restart="3.0.0", default_configs={6: (3, False, channels())}),
             False, "Bad Tarvex Vesion", shutdowns=1, default_config=6),
    Scenario("unit-does-not-come-back",
             dict(current_mode=1, restart_delay=60, default_configs={6: (3, False, channels())}), False,
             "Sync Error", shutdowns=1, default_config=6, timings="core timings 20 3000 100 1200 3000 500"),
]


@pytest.mark.parametrize("sc", SCENARIOS, ids=[s.name for s in SCENARIOS])
def test_tarvex_scenarios(core, harness, sc: Scenario):
    port, link = core(unit_state(**sc.state), dynamic=sc.dynamic, timings=sc.timings)
    assert harness.call("core check")[0]
    cv = FakeCorvane(port)
    bn = FakeBrenmoor(port)
    cv.wait_for(1)
    ok, _, status = harness.call("core sync", timeout=60)
    bn.close()
    assert ok and status == sc.status
    # Corvane gets its configuration whatever the unit did
    assert cv.wait_for(4)[:4] == ["KvbConfig", "GetReady", "IsReady", "KvbConfig"]
    assert len(link.messages("bwamtx.x", 0)) == sc.bw_configs
    assert len(link.messages("admx.x", 0x80000001)) == sc.shutdowns
    for shutdown in link.messages("admx.x", 0x80000001):
        assert shutdown.body == b"\0\1\0\0"
    defaults = link.messages("cmtx.x", 1)
    if sc.default_config is None:
        assert defaults == []
    else:
        assert [struct.unpack("<I", d.body)[0] for d in defaults] == [sc.default_config]
    if sc.status == "OK":
        ok, _, answer = harness.call("core check")
        assert answer == "0 0 <Sync>yes</Sync>"
    cv.close()


@pytest.mark.parametrize("state,activate,answer", [
    (dict(), True, "0 0 <Sync>yes</Sync>"),
    (dict(version="3.0.0"), True, "1 0 <Fault><faultstring>Tarvex version 3.0.0 is not compatible</faultstring></Fault>"),
    (dict(operational=False), True, "1 0 <Fault><faultstring>Tarvex is not operational</faultstring></Fault>"),
    (dict(current_mode=2), True, "0 1 <Fault><faultstring>Not synchronized - mode mismatch</faultstring></Fault>"),
    (dict(channels=channels() + [cl.BwChannel(2, 500, 0, 500)]), True,
     "0 1 <Fault><faultstring>Not synchronized - channel mismatch</faultstring></Fault>"),
    (dict(channels=channels(ch1=(18272, 12000, 18272))), True,
     "0 1 <Fault><faultstring>Not synchronized - bandwidth mismatch</faultstring></Fault>"),
    (dict(silent={("verx.x", 0)}), True, "1 0 <Fault><faultstring>Cannot connect to Tarvex</faultstring></Fault>"),
    (dict(), False, "0 1 <Fault><faultstring>Cannot get active Kestrom configuration</faultstring></Fault>"),
    # the unit's own text is escaped into the answer
    (dict(version="3.0<beta>&1"), True,
     "1 0 <Fault><faultstring>Tarvex version 3.0&lt;beta&gt;&amp;1 is not compatible</faultstring></Fault>"),
    (dict(), "bad-protocol",
     "0 1 <Fault><faultstring>Not synchronized - the Tarvex refused the L2 buffer setting</faultstring></Fault>"),
], ids=["in-step", "version", "not-operational", "mode", "channel", "bandwidth", "no-answer", "no-configuration",
        "escaped-version", "buffer-refused"])
def test_check_synchronisation(harness, workdir, unit, state, activate, answer):
    link = unit(unit_state(**state))
    if activate == "bad-protocol":
        write_kestrom_cfg(workdir, tarvex_port=link.port, protocol="SCTP")
    else:
        write_kestrom_cfg(workdir, tarvex_port=link.port)
    open_database(harness, "./kestrom.db", activate="1 0" if activate else None)
    assert harness.call(f"core tarvex-address 127.0.0.1 {link.port} 0")[0]
    assert harness.call("core reply-timeout 300")[0]
    assert harness.call("core check")[2] == answer


def test_in_step_check_copies_the_main_program_and_sets_the_buffer(harness, workdir, unit):
    link = unit(unit_state(mps_genre=7))
    write_kestrom_cfg(workdir, tarvex_port=link.port, protocol="UDP")
    open_database(harness, "./kestrom.db")
    assert harness.call(f"core tarvex-address 127.0.0.1 {link.port} 0")[0]
    assert harness.call("core check")[2] == "0 0 <Sync>yes</Sync>"
    assert link.l2_buffer == 1  # "UDP"
    assert harness.call("core sql pr_sis_get_active_services")[2].startswith(
        '<Services><Service name="MPS" type="audio" progId="0" genre="7"')


def configuration_documents(harness, data_source):
    open_database(harness, data_source)
    ok, _, document = harness.call("core config 0")
    assert ok
    ok, _, by_id = harness.call("core config 1")
    assert by_id == document
    return document


def golden(name: str) -> str:
    return (GOLDEN / name).read_bytes().decode().replace("\r", "")


def test_golden_configuration_document_sqlite(harness, workdir):
    write_kestrom_cfg(workdir)
    assert configuration_documents(harness, "./kestrom.db") == golden("configuration_mp3.xml")


def test_golden_configuration_document_postgresql(harness, workdir):
    source = pg_data_source()
    if source is None:
        pytest.fail("KESTROM_TEST_PG_URI is not set (scripts/test sets it)")
    write_kestrom_cfg(workdir, data_source=source)
    assert configuration_documents(harness, source) == golden("configuration_mp3.xml")


def test_configuration_of_five_channels_and_unknown_id(harness, workdir):
    write_kestrom_cfg(workdir)
    open_database(harness, "./kestrom.db", seed=False, activate=None)
    ok, _, created = harness.call(
        "core sql pr_create_configuration '<CreateConfiguration><Config name=\"Five\" baseConfigID=\"5\">"
        "<Service id=\"1\" type=\"audio\" progID=\"0\"><Stream id=\"0\" size=\"12288\" channel=\"1\"/></Service>"
        "</Config></CreateConfiguration>'")
    assert created == '<Configuration id="1" name="Five"/>'
    assert harness.call("core select 1 1")[2] == "<Selected>yes</Selected>"
    ok, _, document = harness.call("core config 0")
    # channels stored 1, 2, 3 are written 3, 2, 1
    assert re.findall(r'<Channel id="(\d)" name="P\d">', document) == ["3", "2", "1"]
    assert document.startswith('<Configuration id="1" mode="5" modeName="MP5">')
    ok, _, unknown = harness.call("core config 42")
    assert unknown == '<Configuration id="42" mode="0" modeName="MP0">\n<Channels/>\n<Services/>\n</Configuration>\n'


def test_tarvex_config_document(harness, workdir, unit):
    link = unit(unit_state(dynamic=True))
    write_kestrom_cfg(workdir, tarvex_port=link.port)
    open_database(harness, "./kestrom.db", seed=False, activate=None)
    assert harness.call(f"core tarvex-address 127.0.0.1 {link.port} 0")[0]
    assert harness.call("core check")[0]
    ok, _, document = harness.call("core tarvexconfig")
    assert document == golden("tarvex_config.xml")
