"""The Tarvex control link, byte for byte: every request the C++ side sends is compared with an
independent encoder written here with `struct`, and every reply rendering with its expected text."""

from __future__ import annotations

import socket
import struct
import time

import pytest

import control_link as cl

HEADER = struct.Struct("<I32s16s16sIIII8s80sI")


def name_field(name: str) -> bytes:
    # The unit reads a 0-ended name of at most 31 characters in a 32-byte field.
    return name.encode()[:31].ljust(32, b"\0")


def expected_header(msg_id: int, name: str, module: str, body_len: int) -> dict:
    return {
        "msg_id": msg_id,
        "msg_name": name_field(name),
        "dst_module": module.encode().ljust(16, b"\0"),
        "src_name": socket.gethostname().encode()[:15].ljust(16, b"\0"),
        "rsp_expected": 1,
        "body_len": body_len,
        "reserved": b"\0" * 8,
        "body_ptr": 0,
    }


def check_request(rec: cl.Received, msg_id: int, name: str, module: str, body: bytes):
    (mid, raw_name, raw_module, raw_src, rsp, blen, sec, usec, reserved, time_text, body_ptr) = \
        HEADER.unpack(rec.header)
    want = expected_header(msg_id, name, module, len(body))
    got = {"msg_id": mid, "msg_name": raw_name, "dst_module": raw_module, "src_name": raw_src,
           "rsp_expected": rsp, "body_len": blen, "reserved": reserved, "body_ptr": body_ptr}
    assert got == want
    assert rec.body == body
    assert abs(sec - time.time()) < 30 and usec < 1_000_000
    text = time.strftime("%a %b %d %H:%M:%S %Y\n", time.localtime(sec)).encode()
    assert time_text == text.ljust(80, b"\0")


def bw_entry(no, total, mpa, fixed, sis=0, obtain=0, opp=0, mpa_sup=1, scal=0, tscal=0, totals=(), rate=0.0,
             robust=0, latency=0.0) -> bytes:
    t = (list(totals) + [0, 0, 0, 0])[:4]
    return (struct.pack("<4I", no, total, mpa, fixed) + bytes([sis, obtain, opp, mpa_sup, scal, tscal, 0, 0])
            + struct.pack("<4II", *t, len(totals)) + struct.pack("<f", rate) + struct.pack("<I", robust)
            + struct.pack("<f", latency))


def l2_entry(no, total, mpa, fixed, sis=0, obtain=0, opp=0) -> bytes:
    return struct.pack("<4I", no, total, mpa, fixed) + bytes([sis, obtain, opp]) + b"\0" * 5


def three_channels():
    return [
        cl.BwChannel(1, 1000, 600, 300, total_size_scalable=1, allowed_totals=(1000, 1200, 1400),
                     rate=96.5, robustness=2, latency=1.25, scalable=1),
        cl.BwChannel(2, 800, 0, 500, opp_config_active=1, rate=48.0, latency=2.5),
        cl.BwChannel(4, 200, 0, 200, sis_flag=1),
    ]


@pytest.fixture
def linked(harness, unit):
    """A harness whose link is up with a unit of three channels, platform known."""

    def make(**state):
        state.setdefault("channels", three_channels())
        link = unit(cl.UnitState(**state))
        ok, _, port = harness.call(f"tarvex Connect 127.0.0.1 {link.port} 0")
        assert ok
        assert link.conduit == ("127.0.0.1", int(port))
        return link

    return make


def test_registration_is_byte_exact(harness, unit):
    link = unit()
    ok, _, port = harness.call(f"tarvex Connect 127.0.0.1 {link.port} 0")
    assert ok
    body = b"127.0.0.1".ljust(20, b"\0") + struct.pack("<I", int(port))
    check_request(link.messages()[0], 2, "CMDX_CTRL_REG_RSP_CONDUIT_ID", "cmdx.x", body)


SIMPLE_REQUESTS = [
    ("UseDefaultConfig 13", 1, "CMTX_CTRL_USE_DEFAULT_CFG_ID", "cmtx.x", struct.pack("<I", 13)),
    ("UseDefaultConfig 65541", 1, "CMTX_CTRL_USE_DEFAULT_CFG_ID", "cmtx.x", struct.pack("<I", 5)),
    ("UseSavedConfig 7", 2, "CMTX_CTRL_USE_SAVED_CFG_ID", "cmtx.x", struct.pack("<I", 7)),
    ("SaveConfig", 4, "CMTX_CTRL_SAVE_CFG_ID", "cmtx.x", b""),
    ("Shutdown 0", 0x80000001, "SYSMSG_CTRL_SHUTDOWN_ID", "admx.x", b"\0\1\0\0"),
    ("Shutdown 1", 0x80000001, "SYSMSG_CTRL_SHUTDOWN_ID", "admx.x", b"\1\0\0\0"),
    ("Shutdown 2", 0x80000001, "SYSMSG_CTRL_SHUTDOWN_ID", "admx.x", b"\0\0\1\0"),
    ("Shutdown 3", 0x80000001, "SYSMSG_CTRL_SHUTDOWN_ID", "admx.x", b"\0\0\0\1"),
    ("Shutdown 9", 0x80000001, "SYSMSG_CTRL_SHUTDOWN_ID", "admx.x", b"\0\0\0\0"),
    ("GetVersion", 0, "VERX_CTRL_VERSION_ID", "verx.x", b""),
    ("GetL2Status", 4, "L2SMXTX_CTRL_STATUS_ID", "l2smxtx.x", b""),
    ("GetStationInfo", 0, "SISTX_GET_STATION_INFO_ID", "sistx.x", b""),
    ("GetConfigStatus", 0, "CMTX_CTRL_STATUS_ID", "cmtx.x", b""),
    ("GetBandwidthAck", 1, "BWAMTX_CTRL_UI_BW_ACK_ID", "bwamtx.x", b""),
]


@pytest.mark.parametrize("command,msg_id,name,module,body", SIMPLE_REQUESTS, ids=[r[0] for r in SIMPLE_REQUESTS])
def test_simple_requests_are_byte_exact(linked, harness, command, msg_id, name, module, body):
    link = linked()
    ok, _, _ = harness.call(f"tarvex {command}")
    assert ok
    check_request(link.messages()[-1], msg_id, name, module, body)


def test_long_message_name_is_cut_to_31_characters(linked, harness):
    link = linked(version="2.4.0")
    ok, _, _ = harness.call('tarvex SetAllServiceInfo <Services/>')
    assert ok
    rec = link.messages("sistx.x", 8)[0]
    assert rec.header[4:36] == b"SISTX_SET_STATION_ALL_SERV_INFO" + b"\0"


def test_replies_render_as_documents(linked, harness):
    linked(configurations={1: ("Factory MP1", 1, 1), 3: ("", 0, 0), 5: ("Evening & night", 0, 1)},
           current_config=5, station={"country_code": 840, "fcc_id": 123456, "short": "WKST", "long": "Kestrom FM",
                                      "append_fm": 7})
    cases = {
        "GetConfigStatus": '<CMTX_CTRL_STATUS><Platform id="3" desc="PLAT_G1_TARVEX"/>'
                           '<Configuration id="1" desc="Factory MP1" protect="1" saved="1" current="0"/>'
                           '<Configuration id="5" desc="Evening &amp; night" protect="0" saved="1" current="1"/>'
                           '</CMTX_CTRL_STATUS>',
        "GetStationInfo": '<StationInfo append_fm="-1" fcc_id="123456" station_name_short="WKST" '
                          'station_name_long="Kestrom FM" country_code="840"/>',
        "GetL2Status": '<Channels current_mode="1" num_active_channels="3">'
                       '<Channel channel_no="1" total_size="1000" mpa_size="600" fixed_size="300" obtain_data_ext="0" '
                       'opp_config_active="0" opp_size="0" sis_flag="0"/>'
                       '<Channel channel_no="2" total_size="800" mpa_size="0" fixed_size="500" obtain_data_ext="0" '
                       'opp_config_active="1" opp_size="300" sis_flag="0"/>'
                       '<Channel channel_no="4" total_size="200" mpa_size="0" fixed_size="200" obtain_data_ext="0" '
                       'opp_config_active="0" opp_size="0" sis_flag="1"/></Channels>',
        "GetVersion": "<VersionInfo><IRSS>2.3.0</IRSS><BWAMTX>1.4.2</BWAMTX></VersionInfo>",
        "GetSystemStatus": '<SUITX_CTRL_STATUS isPresent="1"><SystemOperational>1</SystemOperational>'
                           '</SUITX_CTRL_STATUS>',
        "GetBandwidthStatus":
            '<Channels current_mode="1" dynamic="0" num_active_channels="3">'
            '<Channel channel_no="1" total_size="1000" mpa_size="600" fixed_size="300" obtain_data_ext="0" '
            'opp_config_active="0" opp_size="0" sis_flag="0" isMpaSupported="1" isScalable="1" '
            'isTotalSizeScalable="1" channelRate="96.5" channelRobustness="2" channelLatency="1.25">'
            '<TotalSizeRange totalSizeCount="3"><TotalSize>1000</TotalSize><TotalSize>1200</TotalSize>'
            '<TotalSize>1400</TotalSize></TotalSizeRange></Channel>'
            '<Channel channel_no="2" total_size="800" mpa_size="0" fixed_size="500" obtain_data_ext="0" '
            'opp_config_active="1" opp_size="300" sis_flag="0" isMpaSupported="1" isScalable="0" '
            'isTotalSizeScalable="0" channelRate="48" channelRobustness="0" channelLatency="2.5"/>'
            '<Channel channel_no="4" total_size="200" mpa_size="0" fixed_size="200" obtain_data_ext="0" '
            'opp_config_active="0" opp_size="0" sis_flag="1" isMpaSupported="1" isScalable="0" '
            'isTotalSizeScalable="0" channelRate="0" channelRobustness="0" channelLatency="0"/></Channels>',
    }
    for command, want in cases.items():
        ok, _, xml = harness.call(f"tarvex {command}")
        assert ok, command
        assert xml == want, command


def test_version_list_stops_at_not_found_and_trims_names(linked, harness):
    linked(version="2.4.1", extra_version_fields=[("SISTX   ", "3.1  "), ("BAD NAME", "x"), ("L2", "<not found>"),
                                                  ("AFTER", "1")])
    ok, _, xml = harness.call("tarvex GetVersion")
    assert ok
    # a name that is not an XML name is left out rather than breaking the document
    assert xml == "<VersionInfo><IRSS>2.4.1</IRSS><SISTX>3.1</SISTX></VersionInfo>"
    ok, _, state = harness.call("tarvex State")
    assert state == "1 2.4.1 0"  # link up, version stored, platform not yet asked


def test_set_bandwidth_config_overrides_only_given_fields(linked, harness):
    link = linked()
    assert harness.call("tarvex GetSystemStatus")[0]  # learns the platform
    doc = ('<Channels><Channel channel_no="1" total_size="1200" fixed_size="" opp_config_active="1"/>'
           '<Channel channel_no="2" mpa_size="100" fixed_size="400" obtain_data_ext="1"/>'
           '<Channel channel_no="9" total_size="5"/></Channels>')
    ok, _, _ = harness.call(f"tarvex SetBandwidthConfig {doc}")
    assert ok
    body = (struct.pack("<I", 3)
            + bw_entry(1, 1200, 600, 300, opp=1, scal=1, tscal=1, totals=(1000, 1200, 1400), rate=96.5, robust=2,
                       latency=1.25)
            + bw_entry(2, 800, 100, 400, obtain=1, opp=1, rate=48.0, latency=2.5)
            + bw_entry(4, 200, 0, 200, sis=1)
            + b"\0" * (56 * 7))
    check_request(link.messages("bwamtx.x", 0)[0], 0, "BWAMTX_CTRL_UI_BW_CFG_ID", "bwamtx.x", body)


def test_bandwidth_status_needs_a_served_platform(linked, harness):
    link = linked(platform=1)
    ok, _, _ = harness.call("tarvex GetConfigStatus")
    assert not ok  # G3 exciter refused: link closed
    ok, _, _ = harness.call("tarvex GetBandwidthStatus")
    assert not ok
    assert harness.call("tarvex State")[2].startswith("0 ")
    assert link.messages("bwamtx.x") == []


def test_set_bit_rate_config(linked, harness):
    link = linked()
    doc = ('<Channels num_active_channels="3"><Channel channel_no="2" total_size="999" mpa_size="10" '
           'opp_config_active="0"/></Channels>')
    assert harness.call(f"tarvex SetBitRateConfig {doc}")[0]
    body = (struct.pack("<I", 3) + l2_entry(1, 1000, 600, 300) + l2_entry(2, 800, 10, 500, opp=0)
            + l2_entry(4, 200, 0, 200, sis=1) + b"\0" * (24 * 7))
    check_request(link.messages("l2smxtx.x", 3)[0], 3, "L2SMXTX_CTRL_SET_BIT_RATE_CFG_ID", "l2smxtx.x", body)

    # a document that lists fewer channels than the unit has sends nothing
    ok, _, _ = harness.call('tarvex SetBitRateConfig <Channels num_active_channels="2"/>')
    assert not ok
    assert len(link.messages("l2smxtx.x", 3)) == 1


@pytest.mark.parametrize("version,protocol,ok,sent", [
    ("2.3.0", "TCP", True, 0x14),
    ("3.0.0", "UDP", True, 1),
    ("0.0.0", "UDP", True, 1),
    ("2.2.4", "TCP", True, 0x14),
    ("2.2.3", "TCP", True, None),
    ("2.3.0", "tcp", False, None),
    (None, "TCP", False, None),
])
def test_set_l2_buffer(linked, harness, version, protocol, ok, sent):
    link = linked(version=version or "2.3.0")
    if version is not None:
        assert harness.call("tarvex GetVersion")[0]
    assert harness.call(f"tarvex SetL2Buffer {protocol}")[0] is ok
    msgs = link.messages("l2smxtx.x", 8)
    if sent is None:
        assert msgs == []
    else:
        check_request(msgs[0], 8, "L2SMXTX_CTRL_SET_BUFFER_ID", "l2smxtx.x", struct.pack("<I", sent))


def test_all_service_info_body(linked, harness):
    link = linked(version="2.4.0", mps_genre=0x00050006)
    assert harness.call("tarvex GetVersion")[0]
    doc = ('<Services><Service name="MPS" type="audio" progId="0" genre="1"/>'
           '<Service name="SPS-1" type="audio" progId="1" genre="12" caLevel="2"/>'
           '<Service name="Traffic" type="data" genre="7" mimeHash="0x1abc" caLevel="0"/>'
           '<Service name="Other" type="video" genre="3"/>'
           '<Service name="Weather" type="data" genre="8" mimeHash="nonsense" caLevel="1"/></Services>')
    assert harness.call(f"tarvex SetAllServiceInfo {doc}")[0]
    body = bytearray(252)
    body[0:4] = struct.pack("<HH", 0x0006, 0x0005)
    body[8:20] = struct.pack("<IHHB3x", 1, 12, 0, 1)
    body[108:114] = struct.pack("<HHBx", 7, 0xABC, 0)
    body[114:120] = struct.pack("<HHBx", 8, 0, 1)
    check_request(link.messages("sistx.x", 8)[0], 8, "SISTX_SET_STATION_ALL_SERV_INFO_ID", "sistx.x", bytes(body))

    # an audio service without progId fails the whole operation without sending
    assert not harness.call('tarvex SetAllServiceInfo <Services><Service type="audio" genre="1"/></Services>')[0]
    assert len(link.messages("sistx.x", 8)) == 1

    ok, _, xml = harness.call("tarvex GetServiceInfo")
    assert ok and xml == f'<Services><Service name="MPS" type="audio" progId="0" genre="{0x00050006}"/></Services>'


def test_older_unit_gets_no_service_messages(linked, harness):
    link = linked(version="2.3.5")
    assert harness.call("tarvex GetVersion")[0]
    assert harness.call("tarvex SetAllServiceInfo <Services/>")[0]
    ok, _, xml = harness.call("tarvex GetServiceInfo")
    assert ok and xml == '<Services><Service name="MPS" type="audio" progId="0" genre="0"/></Services>'
    assert link.messages("sistx.x") == []


@pytest.mark.parametrize("state,command,link_stays_up", [
    ({"silent": {("verx.x", 0)}}, "GetVersion", True),
    ({"return_codes": {("verx.x", 0): 2}}, "GetVersion", True),
    ({"reply_from": "127.0.0.2"}, "GetVersion", True),
    ({"return_codes": {("bwamtx.x", 1): 2}}, "GetBandwidthAck", True),
], ids=["silent", "return-code-2", "foreign-source", "ack-failed"])
def test_failed_exchanges(harness, unit, state, command, link_stays_up):
    link = unit(cl.UnitState(**state))
    if "reply_from" in state:
        # the registration itself must be answered from the right address: register first
        link.state.reply_from = None
        spoof, link._spoof = link._spoof, None
        assert harness.call(f"tarvex Connect 127.0.0.1 {link.port} 0")[0]
        link._spoof = spoof
    else:
        assert harness.call(f"tarvex Connect 127.0.0.1 {link.port} 0")[0]
    assert harness.call("tarvex Timeout 300")[0]
    ok, _, text = harness.call(f"tarvex {command}")
    assert not ok
    if command == "GetBandwidthAck":
        assert text == "2"
    assert harness.call("tarvex State")[2].startswith("1 " if link_stays_up else "0 ")


def test_reply_of_wrong_length_fails(linked, harness):
    link = linked()
    original = link._version
    link._version = lambda body, now: original(body, now)[:2000]
    assert not harness.call("tarvex GetVersion")[0]


def test_stale_replies_are_drained_before_a_request(linked, harness):
    link = linked()
    # two left-over datagrams of an earlier exchange arrive before the next request
    stale = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stale.bind(("127.0.0.1", 0))
    link._sock.sendto(HEADER.pack(0, b"VERX_CTRL_VERSION_ID", b"verx.x", b"t", 0, 2052, 0, 0, b"\0" * 8, b"", 0),
                      link.conduit)
    link._sock.sendto(b"\0" * 2052, link.conduit)
    stale.close()
    time.sleep(0.1)
    ok, _, xml = harness.call("tarvex GetBandwidthAck")
    assert ok and xml == "1"


def test_operations_fail_without_link(harness, unit):
    unit()
    for command in ("GetVersion", "GetBandwidthStatus", "Shutdown 0", "SetL2Buffer TCP", "GetServiceInfo"):
        assert not harness.call(f"tarvex {command}")[0], command


def test_tarvex_sim_program_answers_the_control_link(harness, workdir):
    """tarvex-sim as the end-to-end tests run it: frame link and control link in one process, the
    unit state from a JSON file."""
    import json
    import subprocess
    import sys

    from conftest import SOURCE_DIR

    state = {"version": "2.2.7", "platform": 2, "current_mode": 5, "dynamic": True,
             "channels": [{"channel_no": 1, "total_size": 18272, "mpa_size": 12288, "fixed_size": 18272}]}
    (workdir / "unit.json").write_text(json.dumps(state))
    port_file = workdir / "control.port"
    sim = subprocess.Popen([sys.executable, str(SOURCE_DIR / "tools" / "tarvex" / "tarvex_sim.py"), "--port", "0",
                            "--control-port", "0", "--control-port-file", str(port_file), "--unit-state",
                            str(workdir / "unit.json"), "--deadline", "30"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        while not port_file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        port = int(port_file.read_text())
        assert harness.call(f"tarvex Connect 127.0.0.1 {port} 0")[0]
        assert harness.call("tarvex GetVersion")[2] == "<VersionInfo><IRSS>2.2.7</IRSS><BWAMTX>1.4.2</BWAMTX></VersionInfo>"
        assert harness.call("tarvex GetSystemStatus")[0]
        ok, _, xml = harness.call("tarvex GetBandwidthStatus")
        assert ok and xml.startswith('<Channels current_mode="5" dynamic="1" num_active_channels="1">')
    finally:
        sim.kill()
        sim.wait()


# Default configuration asked -> the mode, dynamic flag and channel numbers the unit of the station
# that scripts/run writes comes back with, from its fixed MP2 (or the mode given).
DEFAULT_CONFIGURATIONS = [
    (None, 4, 1, False, [1]),
    (None, 8, 5, False, [1, 2, 3]),
    (None, 13, 10, False, [1, 2]),
    (None, 24, 2, True, [1, 3]),
    (5, 24, 1, True, [1]),
    (None, 25, 5, True, [1, 2, 3]),
    (None, 26, 10, True, [1, 2]),
]


def test_unit_comes_back_from_a_default_configuration_with_its_modes_channels(harness, unit, workdir):
    import subprocess
    import sys

    from conftest import SOURCE_DIR

    written = subprocess.run([sys.executable, str(SOURCE_DIR / "scripts" / "run-config"), "write",
                              str(workdir / "station")], capture_output=True, text=True, timeout=60)
    assert written.returncode == 0, written.stderr
    for start, number, mode, dynamic, channels in DEFAULT_CONFIGURATIONS:
        state = cl.load_state(str(workdir / "station" / "tarvex-unit.json"))
        state.current_mode = start or state.current_mode
        link = unit(state)
        assert harness.call(f"tarvex Connect 127.0.0.1 {link.port} 0")[0]
        assert harness.call(f"tarvex UseDefaultConfig {number}")[0]
        assert harness.call("tarvex Shutdown 0")[0]

        def came_back():
            return (link.state.current_mode, link.state.dynamic, [c.channel_no for c in link.state.channels])
        # The unit answers the restart request, then restarts: its state changes after the answer.
        deadline = time.monotonic() + 30
        while came_back() != (mode, dynamic, channels) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert came_back() == (mode, dynamic, channels), (start, number)
