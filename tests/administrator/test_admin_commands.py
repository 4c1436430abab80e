"""The thirty remote administration commands sent by the tools' client to a running Administrator on
a fresh seeded database, through the real Brenmoor ("brenmoor") or on the command port itself
("direct", with a fake Brenmoor link), with the simulated Tarvex and a fake Corvane around it."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import time

import pytest

from admin_station import MP2_IN_STEP, MP2_P3_EMPTY, SOURCE_DIR, Link, Station, answer_parts, unit_state

ADMIN_PASSWORD = "Adm1nFirst"
NEW_ADMIN_PASSWORD = "Adm1nSecond"
SERVICE_PASSWORD = "JazzPw77"


@pytest.fixture
def station(tmp_path):
    stations = []

    def make(channels=MP2_P3_EMPTY, via="direct"):
        s = Station(tmp_path, unit_state(channels), ADMIN_PASSWORD, via_brenmoor=(via == "brenmoor"))
        stations.append(s)
        return s

    yield make
    for s in stations:
        s.close()
        assert not s.unit.errors, s.unit.errors


def run(client, inner, name, root):
    """One command: the answer's name and its child's tag as expected; the child."""
    answer = client.command(inner)
    got_name, child = answer_parts(answer)
    assert got_name == name, answer
    assert child is not None and child.tag == root, answer
    return child


def config_doc(tag: str, config_attrs: str, audio_size: int, data_size: int, s: dict) -> str:
    return (f'<{tag}><Config {config_attrs}>'
            '<Service id="1" type="audio" progID="0"><Stream id="0" size="16384" channel="1"/></Service>'
            f'<Service id="{s["jazz"]}" type="audio" progID="1">'
            f'<Stream id="0" size="{audio_size}" channel="3"/></Service>'
            f'<Service id="{s["traffic"]}" type="data">'
            f'<Stream id="0" size="{data_size}" channel="1" qosName="Standard-Stream" rlsPort="5001"/></Service>'
            f'</Config></{tag}>')


def service_doc(tag: str, sp: int, name: str, kind: str, genre: int, mime: str, login: str, ca: str,
                extra: str = "") -> str:
    return (f"<{tag}{extra}><ServiceProviderID>{sp}</ServiceProviderID><Name>{name}</Name><Type>{kind}</Type>"
            f"<GenreID>{genre}</GenreID><Mime>{mime}</Mime><Login>{login}</Login><Pwd>{SERVICE_PASSWORD}</Pwd>"
            f"<CaLevelName>{ca}</CaLevelName></{tag}>")


@pytest.mark.parametrize("via", ["brenmoor", "direct"])
def test_all_thirty_commands_in_a_station_session(station, via):
    st = station(MP2_P3_EMPTY, via)
    client = st.client()
    s: dict = {}
    seen: set = set()

    def cmd(inner, root):
        name = re.match(r"<(\w+)", inner).group(1)
        seen.add(name)
        return run(client, inner, name, root)

    # Reference data of the seeded database.
    assert cmd("<GetDatabaseBuildInfo/>", "DatabaseBuildInfo").attrib == {"major": "3", "minor": "1",
                                                                           "revision": "0"}
    assert {e.get("name") for e in cmd("<GetServiceTypes/>", "ServiceTypes")} == {"audio", "data"}
    assert cmd("<GetGenres/>", "Genres").find("Genre[@name='Jazz']") is not None
    mimes = cmd("<GetMimeTypes/>", "MimeTypes")
    audio_mime = mimes.find("MimeType[@type='audio']").get("name")
    data_mime = mimes.find("MimeType[@name='application/x-sonavex-std/traffic']").get("name")
    assert [e.get("name") for e in cmd("<GetCaLevels/>", "CaLevels")] == ["None", "Basic", "Premium"]
    assert "Standard-Packet" in {e.get("name") for e in cmd("<GetQosTypes/>", "QosTypes")}
    accounts = cmd("<GetLoginAccounts/>", "LoginAccounts")
    admin = accounts.find("LoginAccount[@login='admin']")
    # the stored hashes never leave for a remote client
    assert admin.get("type") == "admin" and admin.get("password") is None
    assert "MP2" in {e.get("name") for e in cmd("<GetBaseConfigurations/>", "BaseConfigurations")}
    base = cmd('<GetBaseConfiguration id="2"/>', "BaseConfiguration")
    assert [c.get("name") for c in base.find("Channels")] == ["P1", "P3"]
    assert base.find("Services/Service[@name='MPS']") is not None

    # Service providers and services.
    assert cmd("<GetServiceProviders/>", "ServiceProviders").find("ServiceProvider/Name").text == "Self"
    sp = cmd("<CreateServiceProvider><Name>Acme</Name></CreateServiceProvider>", "ServiceProvider")
    s["sp"] = int(sp.get("id"))
    assert sp.find("Name").text == "Acme"
    sp = cmd(f'<UpdateServiceProvider id="{s["sp"]}"><Name>Acme Radio</Name></UpdateServiceProvider>',
             "ServiceProvider")
    assert sp.find("Name").text == "Acme Radio"
    # Quotes and commas are part of a name, not of a statement.
    quoted = cmd("<CreateServiceProvider><Name>Rock', Pop</Name></CreateServiceProvider>", "ServiceProvider")
    assert quoted.find("Name").text == "Rock', Pop"
    renamed = cmd(f'<UpdateServiceProvider id="{quoted.get("id")}"><Name>A\', \'B</Name></UpdateServiceProvider>',
                  "ServiceProvider")
    assert renamed.find("Name").text == "A', 'B"
    temp = cmd("<CreateServiceProvider><Name>Temp</Name></CreateServiceProvider>", "ServiceProvider").get("id")
    assert cmd(f'<DeleteServiceProvider id="{temp}"/>', "Delete").text == "ok"

    jazz = cmd(service_doc("CreateService", s["sp"], "Jazz", "audio", 6, audio_mime, "jazz", "None"), "Service")
    s["jazz"] = int(jazz.get("id"))
    traffic = cmd(service_doc("CreateService", s["sp"], "Traffic", "data", 10, data_mime, "traffic", "None"),
                  "Service")
    s["traffic"] = int(traffic.get("id"))
    spare = cmd(service_doc("CreateService", s["sp"], "Spare", "data", 11, data_mime, "spare", "None"), "Service")
    services = cmd(f'<GetServices spID="{s["sp"]}"/>', "Services")
    assert [e.find("Name").text for e in services] == ["Jazz", "Traffic", "Spare"]
    assert cmd(f'<DeleteService id="{spare.get("id")}"/>', "Delete").text == "ok"

    # Bandwidth conversions: the answers are the database's rules.
    size = cmd('<ConvertBitrateToSize type="audio"><Bitrate>24000</Bitrate><Rate>1</Rate>'
               "<QosName>Standard-Stream</QosName></ConvertBitrateToSize>", "Size")
    assert int(size.text) == 241 + 32 * -(-24000 * 2048 // (44100 * 8))
    bitrate = cmd('<ConvertSizeToBitrate type="data"><Size>504</Size><Rate>1</Rate>'
                  "<QosName>Standard-Stream</QosName></ConvertSizeToBitrate>", "Bitrate")
    assert int(bitrate.text) == 504 * 8 * 44100 // 65536

    # Configurations: verify, create, select, read back.
    channels = cmd(config_doc("VerifyConfiguration", 'name="Day" baseConfigID="2"', 2000, 500, s), "Channels")
    assert channels.find("Channel[@name='P3']").get("used") == "2000"
    created = cmd(config_doc("CreateConfiguration", 'name="Day" baseConfigID="2"', 2000, 500, s), "Configuration")
    s["day"] = int(created.get("id"))
    night = cmd(config_doc("CreateConfiguration", 'name="Night" baseConfigID="2"', 1800, 400, s),
                "Configuration").get("id")
    listed = cmd("<GetConfigurations/>", "Configurations")
    assert {e.get("name"): e.get("selected") for e in listed} == {"Day": "0", "Night": "0"}
    assert cmd(f'<SelectConfiguration id="{s["day"]}" dynamic="no"/>', "Selected").text == "yes"
    active = cmd('<GetConfiguration id="0"/>', "Configuration")
    assert active.get("id") == str(s["day"]) and active.get("modeName") == "MP2"
    assert active.find(f"Services/Service[@id='{s['jazz']}']/Stream").get("size") == "2000"

    # The unit: P3 still empty, so out of step until a synchronisation.
    tarvex = cmd("<GetTarvexConfig/>", "TarvexConfig")
    assert tarvex.attrib == {"dynamic": "no", "mode": "2", "modeName": "MP2"}
    fault = cmd("<CheckSynchronization/>", "Fault")
    assert fault.find("faultstring").text == "Not synchronized - bandwidth mismatch"
    assert cmd("<Synchronize/>", "Sync").text == "yes"
    assert {c.channel_no: c.fixed_size for c in st.unit.state.channels} == {1: 18272, 3: 4608}
    assert len(st.cv.commands("GetReady")) == 1 and st.brenmoor_get_ready_count() == 1
    assert cmd("<CheckSynchronization/>", "Sync").text == "yes"

    # A change of the active configuration reaches Corvane; the inactive one's does not.
    before = len(st.cv.commands("SyncConfiguration"))
    update = cmd(config_doc("UpdateConfiguration", f'combinedID="{s["day"]}"', 2200, 500, s), "Update")
    assert update.get("isActive") == "true" and update.text == "ok"
    sync = st.cv.wait_for("SyncConfiguration", before + 1)[-1]
    assert re.search(rf'<Service id="{s["jazz"]}"[^>]*>\s*<Stream id="0" size="2200"', sync), sync
    # The same content again changes nothing; an inactive configuration is not Corvane's business.
    update = cmd(config_doc("UpdateConfiguration", f'combinedID="{s["day"]}"', 2200, 500, s), "Update")
    assert update.get("isActive") == "true"
    update = cmd(config_doc("UpdateConfiguration", f'combinedID="{night}"', 1900, 400, s), "Update")
    assert update.get("isActive") == "false"
    time.sleep(0.2)
    assert len(st.cv.commands("SyncConfiguration")) == before + 1
    assert cmd(f'<DeleteConfiguration id="{night}"/>', "Delete").text == "ok"

    # A service's conditional access change reaches Brenmoor with the whole answer.
    update = cmd(service_doc("UpdateService", s["sp"], "Jazz", "audio", 6, audio_mime, "jazz", "Premium",
                             f' id="{s["jazz"]}"'), "Update")
    assert update.get("isCaChanged") == "true"
    st.wait_ca_update(s["jazz"])

    changed = cmd(f"<ChangePassword><Login>admin</Login><OldPwd>{ADMIN_PASSWORD}</OldPwd>"
                  f"<NewPwd>{NEW_ADMIN_PASSWORD}</NewPwd></ChangePassword>", "ChangePassword")
    assert changed.get("login") == "admin" and changed.text == "ok"

    assert len(seen) == 30, sorted(seen)
    client.close()
    if via == "brenmoor":
        st.log.wait_for(r"New GARROW session\(\d+\) opened")

    # No password, clear or hashed, in any log line.
    log = st.log.text()
    assert "ParseMessage-command" in log and "ParseMessage-response" in log
    for secret in (ADMIN_PASSWORD, NEW_ADMIN_PASSWORD, SERVICE_PASSWORD, "$pbkdf2-sha256$"):
        assert secret not in log, secret


@pytest.mark.parametrize("via", ["brenmoor", "direct"])
def test_unknown_command_and_faults_keep_the_session(station, via):
    st = station(MP2_IN_STEP, via)
    client = st.client()
    cases = [
        # (command, expected name attribute, expected fault string pattern)
        ("<Foo/>", "Foo", r"^Unknown Command:Foo$"),
        ("<GetConfiguration/>", None, r"^COM Error:.*attribute id of GetConfiguration is missing"),
        ('<GetConfiguration id="abc"/>', None, r"^COM Error:.*id of GetConfiguration is \"abc\", not a decimal"),
        ("<ConvertBitrateToSize type=\"audio\"><Bitrate>1</Bitrate><Rate>1</Rate></ConvertBitrateToSize>", None,
         r"^COM Error:.*QosName of ConvertBitrateToSize is missing"),
        ("<CreateServiceProvider/>", None, r"^COM Error:.*Name of CreateServiceProvider is missing"),
        ('<DeleteService id="1"/>', "DeleteService", r"own service"),
    ]
    for inner, name, pattern in cases:
        got_name, child = answer_parts(client.command(inner))
        assert got_name == name, inner
        assert child.tag == "Fault", inner
        assert re.search(pattern, child.find("faultstring").text), (inner, child.find("faultstring").text)
    # An empty command document is relayed too.
    got_name, child = answer_parts(client.command('<admin:Command xmlns:admin="urn:admin"/>'))
    assert got_name is None and child.find("faultstring").text.startswith("COM Error:")
    # The session still serves.
    assert run(client, "<GetCaLevels/>", "GetCaLevels", "CaLevels") is not None


def test_command_port_answers_what_is_no_command(station):
    """Texts that Brenmoor would not relay, sent on the command port itself."""
    st = station(MP2_IN_STEP)
    link = Link(st.port)
    link.send('<AdminConnReq clientType="AdminClient"/>')
    assert link.recv() == "<AdminConnResp><Version>2.0</Version></AdminConnResp>"
    for raw in ("this is not XML", "<Other/>", "<admin:Command xmlns:admin='urn:admin'><Get"):
        link.send(raw)
        got_name, child = answer_parts(link.recv())
        assert got_name is None and child.find("faultstring").text.startswith("COM Error:"), raw
    link.send('<admin:Command xmlns:admin="urn:admin"><GetGenres/></admin:Command>')
    assert answer_parts(link.recv())[0] == "GetGenres"


def test_conversion_type_defaults_to_data_with_a_warning(station):
    st = station(MP2_IN_STEP)
    client = st.client()
    body = "<Size>504</Size><Rate>1</Rate><QosName>Standard-Stream</QosName>"
    as_data = run(client, f'<ConvertSizeToBitrate type="data">{body}</ConvertSizeToBitrate>', "ConvertSizeToBitrate",
                  "Bitrate").text
    as_other = run(client, f'<ConvertSizeToBitrate type="video">{body}</ConvertSizeToBitrate>',
                   "ConvertSizeToBitrate", "Bitrate").text
    assert as_other == as_data
    st.log.wait_for(r"ConvertBitrateToSize type=video is Not Valid, defaulting to 'data'")
    # An audio size below the frame bounds: the procedure's code comes back as the fault code.
    fault = run(client, '<ConvertSizeToBitrate type="audio"><Size>10</Size><Rate>1</Rate><QosName/>'
                "</ConvertSizeToBitrate>", "ConvertSizeToBitrate", "Fault")
    assert fault.find("faultcode").text == "3"


@pytest.mark.parametrize("via", ["brenmoor", "direct"])
def test_long_command_is_read_whole(station, via):
    """A command far larger than one read of the command port (2048 bytes) or of the relay (9216)
    is taken whole."""
    st = station(MP2_IN_STEP, via)
    client = st.client()
    name = "N" * 50
    padding = "<!--" + "x" * 40000 + "-->"
    answer = client.command(f"<CreateServiceProvider>{padding}<Name>{name}</Name></CreateServiceProvider>")
    got_name, child = answer_parts(answer)
    assert got_name == "CreateServiceProvider" and child.find("Name").text == name


def test_active_configuration_update_waits_for_the_unit_in_step(station):
    """With the unit out of step, a change of the active configuration is not sent to Corvane."""
    st = station(MP2_P3_EMPTY)
    client = st.client()
    sp = run(client, "<CreateServiceProvider><Name>P</Name></CreateServiceProvider>", "CreateServiceProvider",
             "ServiceProvider").get("id")
    mime = "application/x-sonavex-std/traffic"
    sid = run(client, service_doc("CreateService", sp, "T", "data", 10, mime, "t1", "None"), "CreateService",
              "Service").get("id")
    doc = ('<{tag}><Config {attrs}><Service id="{sid}" type="data"><Stream id="0" size="{size}" channel="1" '
           'qosName="Standard-Stream" rlsPort="6000"/></Service></Config></{tag}>')
    cid = run(client, doc.format(tag="CreateConfiguration", attrs='name="C" baseConfigID="2"', sid=sid, size=300),
              "CreateConfiguration", "Configuration").get("id")
    run(client, f'<SelectConfiguration id="{cid}" dynamic="Yes"/>', "SelectConfiguration", "Selected")
    # Only the exact "yes" is dynamic.
    assert run(client, "<GetConfigurations/>", "GetConfigurations", "Configurations")[0].get("selected") == "1"
    cv_before = len(st.cv.messages)
    update = run(client, doc.format(tag="UpdateConfiguration", attrs=f'combinedID="{cid}"', sid=sid, size=400),
                 "UpdateConfiguration", "Update")
    assert update.get("isActive") == "true"
    time.sleep(0.3)
    assert st.cv.commands("SyncConfiguration") == [] and len(st.cv.messages) == cv_before


def test_tool_sends_commands_from_the_command_line_and_files(station, tmp_path):
    st = station(MP2_IN_STEP, "brenmoor")
    command_file = tmp_path / "levels.xml"
    command_file.write_text('<?xml version="1.0"?>\n<admin:Command xmlns:admin="urn:admin"><GetCaLevels/>'
                            "</admin:Command>\n")
    tool = [sys.executable, str(SOURCE_DIR / "tools" / "admin" / "admin_command.py")] + st.tool_args()
    env = dict(os.environ, KESTROM_PASSWORD=ADMIN_PASSWORD)
    done = subprocess.run(tool + ["-c", "GetConfiguration id=0", "-f", str(command_file), "-c", "<GetQosTypes/>"],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    names = re.findall(r'<admin:CommandResponse xmlns:admin="urn:admin" name="(\w+)"', done.stdout)
    assert names == ["GetConfiguration", "GetCaLevels", "GetQosTypes"], done.stdout

    # The one-command client it wraps, on the same command file.
    one = [sys.executable, str(SOURCE_DIR / "tools" / "brenmoor" / "admin_client.py"), "--port", str(st.bn_port),
           "--login", "admin", str(command_file)]
    done = subprocess.run(one, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert answer_parts(done.stdout.strip())[0] == "GetCaLevels", done.stdout

    # A fault in an answer sets the exit status; a wrong password ends before any command.
    done = subprocess.run(tool + ["-c", "<Foo/>"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and "Unknown Command:Foo" in done.stdout

    # The one-command client too: the answer is printed, and a Fault in it is a failure, whether
    # Administrator refused the command or the relay refused the message.
    faults = [('<admin:Command xmlns:admin="urn:admin"><Foo/></admin:Command>', "Unknown Command:Foo"),
              ('<admin:Command xmlns:admin="urn:admin"><GetConfiguration/></admin:Command>',
               "attribute id of GetConfiguration is missing"),
              ('<admin:Command xmlns:admin="urn:admin" name="GetServiceProviders"/>',
               "admin:Command holds no command element"),
              ("<GetGenres/>", "COM Error:no admin:Command element")]
    for command, fault in faults:
        done = subprocess.run(one[:-1] + ["-"], input=command, env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 1, (command, done.stdout, done.stderr)
        assert fault in done.stdout and fault in done.stderr, (command, done.stdout, done.stderr)

    env["KESTROM_PASSWORD"] = "wrong"
    done = subprocess.run(tool + ["-c", "<GetGenres/>"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 3 and "login refused" in done.stderr and done.stdout == ""
    done = subprocess.run(one, env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 3 and "login refused" in done.stderr and done.stdout == ""


def test_the_one_command_clients_help_example_runs_as_printed(station, tmp_path):
    """The example of admin_client.py's help, typed into a shell in the source folder, with the
    station's port and password for the placeholders."""
    st = station(MP2_IN_STEP, "brenmoor")
    client = SOURCE_DIR / "tools" / "brenmoor" / "admin_client.py"
    shown = subprocess.run([str(client), "--help"], capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    example = shown.stdout.split("Example:\n", 1)[1].split("\n\n", 1)[0]
    command = " ".join(line.strip() for line in example.splitlines())
    assert "--port 1010" in command and "KESTROM_PASSWORD=secret" in command, command
    command = command.replace("--port 1010", f"--port {st.bn_port}").replace(
        "KESTROM_PASSWORD=secret", f"KESTROM_PASSWORD={ADMIN_PASSWORD}")
    env = {k: v for k, v in os.environ.items() if k != "KESTROM_PASSWORD"}
    done = subprocess.run(["bash", "-c", "set -o pipefail; " + command], cwd=SOURCE_DIR, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (command, done.stdout, done.stderr)
    name, child = answer_parts(done.stdout.strip())
    assert name == "GetServiceProviders" and child.tag == "ServiceProviders", done.stdout


def test_only_an_admin_login_reaches_the_commands(station):
    """A service account's session on Brenmoor carries no administration command to Administrator."""
    st = station(MP2_IN_STEP, "brenmoor")
    client = st.client()
    sp = run(client, "<CreateServiceProvider><Name>P</Name></CreateServiceProvider>", "CreateServiceProvider",
             "ServiceProvider").get("id")
    run(client, service_doc("CreateService", sp, "T", "data", 10, "application/x-sonavex-std/traffic", "svc1",
                            "None"), "CreateService", "Service")
    client.close()
    commands_before = st.log.text().count("ParseMessage-command")

    link = Link(st.bn_port)
    link.send("<Sonavex-Envelope><Kestrom-Message><Login><Uid>svc1</Uid>"
              f"<Pwd>{SERVICE_PASSWORD}</Pwd></Login></Kestrom-Message></Sonavex-Envelope>")
    # The password check is slow on purpose: on a loaded machine it takes seconds.
    assert 'accountType="service"' in link.recv(timeout=60)
    try:
        link.send('<Sonavex-Envelope><Kestrom-Message><admin:Command xmlns:admin="urn:admin">'
                  "<GetLoginAccounts/></admin:Command></Kestrom-Message></Sonavex-Envelope>")
        answer = link.recv(timeout=1.5)
    except (AssertionError, OSError):
        answer = None
    assert answer is None or "CommandResponse" not in answer
    assert st.log.text().count("ParseMessage-command") == commands_before
