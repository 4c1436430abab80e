"""corvane's start-up: the configuration file, the database, Administrator, one instance only."""

import os

import pytest

from corvane_peers import START_LIMIT, FakeAdministrator, Station, configuration, wait_until

CHANNELS = [(1, 400, 0, 420)]


def run_to_end(station, limit=START_LIMIT):
    station.start()
    assert wait_until(lambda: station.proc.poll() is not None, limit)
    return station.finish()


@pytest.mark.parametrize("omit,message", [
    ("CV", "Initialization Error - <CV> element not found!"),
    ("Administrator", "Initialization Error - <Administrator> element not found!"),
    ("Database", "Initialization Error - <Database> element not found!"),
    ("Tarvex", "Initialization Error - <Tarvex> element not found!"),
])
def test_missing_element(tmp_path, omit, message):
    admin = FakeAdministrator(configuration(CHANNELS))
    station = Station(tmp_path, admin.port, omit=omit)
    try:
        code, err = run_to_end(station)
        assert code == 1 and message in err
        assert wait_until(lambda: station.log.has(message), 5)
        # Nothing past the failing step ran.
        assert admin.introductions == []
    finally:
        admin.close()
        station.close()


def test_missing_root_and_missing_file(tmp_path):
    station = Station(tmp_path, None)
    try:
        with open(os.path.join(station.dir, "kestromCfg.xml"), "w") as f:
            f.write("<Config/>")
        code, err = run_to_end(station)
        assert code == 1 and "Initialization Error - <KVB> root element not found!" in err
        os.remove(os.path.join(station.dir, "kestromCfg.xml"))
        code, err = run_to_end(station)
        assert code == 1 and "kestromCfg.xml file not found!" in err
    finally:
        station.close()


def test_database_unreachable(tmp_path):
    admin = FakeAdministrator(configuration(CHANNELS))
    station = Station(tmp_path, admin.port, db=str(tmp_path / "no-such-folder" / "kestrom.db"))
    try:
        code, err = run_to_end(station)
        assert code == 1 and "Data Source Connection Error:0x" in err
        assert wait_until(lambda: station.log.has("CV - Data Source Connection Error:0x"), 5)
        assert admin.introductions == []
    finally:
        admin.close()
        station.close()


def test_no_administrator(tmp_path):
    station = Station(tmp_path, None)
    try:
        code, err = run_to_end(station)
        assert code == 1 and "Initialization Error - Can not connect to Admin Module!" in err
    finally:
        station.close()


def test_second_instance_exits(tmp_path):
    admin = FakeAdministrator(configuration(CHANNELS))
    first = Station(tmp_path / "a", admin.port)
    second = Station(tmp_path / "b", admin.port)
    second.run_dir = first.run_dir
    try:
        first.start()
        assert first.listening()
        code, err = run_to_end(second)
        assert code == 2 and "Corvane is already running..!! Please check the task manager" in err
        assert first.proc.poll() is None
        code, err = first.finish()
        assert code == 0, err
    finally:
        admin.close()
        first.close()
        second.close()
