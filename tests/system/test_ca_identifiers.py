"""Two services under conditional access with the real programs and the project's ECM generator:
one with identifiers the generator's operator assigned (set with CreateService), one with the
defaults (its provider's and its own id, the station's broadcast unit of kestromCfg.xml). The
generator is asked for each by its own identifiers, and an updateECM for one reaches that one only."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from test_system import (ECMG_PASSWORD, FEED, PYTHON, assert_ended_cleanly, SOURCE_DIR, System,  # noqa: E402
                         command, wait_until)

sys.path.insert(0, str(SOURCE_DIR / "tools" / "ecmg"))
import ecmg_peer  # noqa: E402

STATION_UNIT = 23
PASSWORD = "Keyed-Pw-5"


class StationSystem(System):
    """The system as scripts/run starts it, after the station engineer gave the broadcast unit in
    kestromCfg.xml (Brenmoor logs at its usual level, where the generator's updates show)."""

    def _start(self, name: str, port: int):
        if name == "administrator":
            cfg = self.folder / "kestromCfg.xml"
            cfg.write_text(re.sub(r"<BN ", f'<BN broadcastUnitID="{STATION_UNIT}" ', cfg.read_text(), count=1))
            assert '<Logger name="Brenmoor" level="INFO"' in (self.folder / "loggerCfg.xml").read_text()
        super()._start(name, port)


def ca_service(provider: str, name: str, login: str, ids: str = "") -> str:
    return (f"<CreateService><ServiceProviderID>{provider}</ServiceProviderID><Name>{name}</Name><Type>data</Type>"
            "<GenreID>0</GenreID><Mime>application/x-sonavex-std/traffic</Mime>"
            f"<Login>{login}</Login><Pwd>{PASSWORD}</Pwd><CaLevelName>Premium</CaLevelName>{ids}</CreateService>")


def test_two_keyed_services_reach_the_generator_by_their_own_identifiers(tmp_path):
    system = StationSystem(tmp_path)
    gen = ecmg_peer.EcmGenerator("127.0.0.1", system.bn_port, "ecmg", ECMG_PASSWORD, log=lambda text: None)
    feeds = []
    try:
        session = system.admin()
        try:
            provider = command(session, "<CreateServiceProvider><Name>Keyed House</Name></CreateServiceProvider>",
                               "ServiceProvider").get("id")
            alpha = command(session, ca_service(provider, "Alpha", "alpha",
                                                "<CaServiceProviderID>GEN7</CaServiceProviderID>"
                                                "<CaServiceID>501</CaServiceID><CaBroadcastUnitID>9</CaBroadcastUnitID>"),
                            "Service").get("id")
            beta = command(session, ca_service(provider, "Beta", "beta"), "Service").get("id")
            shown = {s.get("id"): (s.findtext("CaServiceProviderID"), s.findtext("CaServiceID"),
                                   s.findtext("CaBroadcastUnitID"))
                     for s in command(session, f'<GetServices spID="{provider}"/>', "Services")}
            # A service with identifiers of its own that is in no configuration: it has no keys.
            command(session, ca_service(provider, "Gamma", "gamma",
                                        "<CaServiceProviderID>GEN8</CaServiceProviderID>"
                                        "<CaServiceID>502</CaServiceID>"), "Service")
            # An update without the service's type (only an identifier given) is refused for
            # what it lacks, not as a change of type.
            refused = command(session, f'<UpdateService id="{beta}"><CaServiceID>6</CaServiceID></UpdateService>',
                              "Fault").findtext("faultstring")
            assert "gives no ServiceProviderID, Name, Type, GenreID, Mime, Login" in refused, refused
            assert "cannot change" not in refused, refused
            config = command(
                session,
                '<CreateConfiguration><Config name="Keyed" baseConfigID="2">'
                f'<Service id="{alpha}" type="data"><Stream id="0" size="1000" channel="3" '
                'qosName="Standard-Stream" rlsPort="5001"/></Service>'
                f'<Service id="{beta}" type="data"><Stream id="0" size="1000" channel="3" '
                'qosName="Standard-Stream" rlsPort="5002"/></Service></Config></CreateConfiguration>',
                "Configuration").get("id")
            assert command(session, f'<SelectConfiguration id="{config}" dynamic="no"/>', "Selected").text == "yes"
            assert command(session, "<Synchronize/>", "Sync").text == "yes"
        finally:
            session.close()
        # The administrator shows the identifiers in force: assigned, or the defaults.
        alpha_ids = ("GEN7", 501, 9)
        beta_ids = (provider, int(beta), STATION_UNIT)
        assert shown == {alpha: ("GEN7", "501", "9"), beta: (provider, beta, str(STATION_UNIT))}

        gen.connect()
        gen.start()
        password = tmp_path / "pw"
        password.write_text(PASSWORD + "\n")
        for login in ("alpha", "beta"):
            # Each client holds its session open (standard input stays open) while the keys flow.
            feeds.append(subprocess.Popen([PYTHON, str(FEED), "--port", str(system.bn_port), "--login", login,
                                           "--password-file", str(password), "--quiet", "-"],
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=open(tmp_path / f"{login}.log", "wb")))

        def asked() -> set:
            return {(r.provider, r.service, r.unit) for r in list(gen.requests)}

        assert wait_until(lambda: {alpha_ids, beta_ids} <= asked(), 120, 0.2), (
            f"{asked()}\n{system.log.text()[-20000:]}")
        assert asked() == {alpha_ids, beta_ids}

        # An update for Alpha: the broker takes it for Alpha alone and asks again for Alpha's keys.
        before = len([r for r in list(gen.requests) if (r.provider, r.service, r.unit) == alpha_ids])
        assert gen.send_update(*alpha_ids)
        assert wait_until(lambda: "received update ECM for [GEN7:501:9]" in system.log.text(), 30, 0.2), (
            system.log.text()[-20000:])
        assert wait_until(lambda: len([r for r in list(gen.requests)
                                       if (r.provider, r.service, r.unit) == alpha_ids]) > before, 30, 0.2)
        # An update for identifiers no service has is ignored and says so; one for a service that
        # has no keys running names it.
        assert gen.send_update("NONE", 4, 4)
        assert wait_until(lambda: "Update ECM for [NONE:4:4] is ignored" in system.log.text(), 30, 0.2)
        assert "Update ECM for [NONE:4:4] is ignored: no service has these identifiers" in system.log.text()
        assert "[NONE:4:4] is ignored. Because service is not active" not in system.log.text()
        assert gen.send_update("GEN8", 502, STATION_UNIT)
        assert wait_until(lambda: "Update ECM for [GEN8:502:23] is ignored" in system.log.text(), 30, 0.2)
        assert ("Update ECM for [GEN8:502:23] is ignored. Because service is not active (service 'Gamma' has no "
                "session under conditional access)") in system.log.text()
        updates = re.findall(r"received update ECM for \[[^\]]*\]", system.log.text())
        assert updates == ["received update ECM for [GEN7:501:9]"], updates
    finally:
        for feed in feeds:
            feed.stdin.close()
            try:
                feed.wait(30)
            except subprocess.TimeoutExpired:
                feed.kill()
                feed.wait()
        gen.stop()
        codes = system.stop()
    assert_ended_cleanly(system, codes)


def test_assigned_identifiers_never_block_a_later_service(tmp_path):
    """Services given the generator identifiers that the next services would take by default (the
    provider's id as its text, the ids the next rows get): every later CreateService under that
    provider still succeeds, each with identifiers no other service has; an assignment of
    identifiers a service already holds is still refused."""
    system = System(tmp_path)
    try:
        session = system.admin()
        try:
            provider = command(session, "<CreateServiceProvider><Name>Ahead House</Name></CreateServiceProvider>",
                               "ServiceProvider").get("id")
            first = int(command(session, ca_service(provider, "First", "first"), "Service").get("id"))
            # The next rows are first+1, first+2, ...: two assignments reach ahead of the defaults,
            # one of them with the provider's default text given outright.
            command(session, ca_service(provider, "AheadA", "aheada", f"<CaServiceID>{first + 3}</CaServiceID>"),
                    "Service")
            command(session, ca_service(provider, "AheadB", "aheadb",
                                        f"<CaServiceProviderID>{provider}</CaServiceProviderID>"
                                        f"<CaServiceID>{first + 4}</CaServiceID>"), "Service")
            later = [command(session, ca_service(provider, f"Later{n}", f"later{n}"), "Service").get("id")
                     for n in range(4)]
            services = command(session, f'<GetServices spID="{provider}"/>', "Services")
            shown = {s.get("id"): (s.findtext("CaServiceProviderID")[:4], s.findtext("CaServiceID"),
                                   s.findtext("CaBroadcastUnitID")) for s in services}
            assert len(shown) == 7 and all(id_ in shown for id_ in later), shown
            assert len(set(shown.values())) == len(shown), shown
            # Taking identifiers a service holds is refused when it is asked, naming that service.
            taken = shown[later[0]]
            refused = command(session, ca_service(provider, "Copy", "copy", f"<CaServiceID>{taken[1]}</CaServiceID>"),
                              "Fault")
            assert "are already those of service 'Later0'" in refused.findtext("faultstring"), ET.tostring(refused)
        finally:
            session.close()
    finally:
        codes = system.stop()
    assert codes == {"brenmoor": 0, "corvane": 0, "administrator": 0}, {n: system.output(n) for n in codes}
