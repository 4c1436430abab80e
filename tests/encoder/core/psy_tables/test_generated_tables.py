"""The committed band, window and TNS tables are exactly what the generators write today."""
import os
import subprocess
import sys

SOURCE = os.environ.get("KESTROM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
GENERATORS = os.path.join(SOURCE, "tools", "gentables")
CORE = os.path.join(SOURCE, "src", "encoder", "core")
SHARED_SWB = os.path.join(os.environ.get("KESTROM_TABLES_DIR", os.path.join(SOURCE, "..", "shared", "tables")),
                          "aac_swb_offsets.txt")


def read(path):
    with open(path, encoding="ascii") as f:
        return f.read()


def test_window_and_tns_tables_are_current(tmp_path):
    mdct, tns = tmp_path / "MdctTables.cpp", tmp_path / "TnsTables.cpp"
    subprocess.run([sys.executable, os.path.join(GENERATORS, "gen_psy_tables.py"), str(mdct), str(tns)], check=True)
    assert read(mdct) == read(os.path.join(CORE, "MdctTables.cpp"))
    assert read(tns) == read(os.path.join(CORE, "TnsTables.cpp"))


def test_band_tables_match_the_committed_file(tmp_path):
    source = os.environ.get("KESTROM_SWB_OFFSETS", SHARED_SWB)
    # The test command provides the standard tables: their absence fails the test.
    assert os.path.exists(source), f"standard offsets file {source} not present"
    out = tmp_path / "SwbTables.cpp"
    subprocess.run([sys.executable, os.path.join(GENERATORS, "gen_swb.py"), source, str(out)], check=True)
    assert read(out) == read(os.path.join(CORE, "SwbTables.cpp"))


def test_band_generator_refuses_a_broken_table(tmp_path):
    bad = tmp_path / "bad.txt"
    bad.write_text("22050 long 2 0 512 1000\n", encoding="ascii")
    result = subprocess.run([sys.executable, os.path.join(GENERATORS, "gen_swb.py"), str(bad), str(tmp_path / "x.cpp")],
                            capture_output=True, text=True)
    assert result.returncode != 0
    assert "partition" in result.stderr
