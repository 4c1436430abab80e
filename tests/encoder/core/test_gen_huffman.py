"""The generated Huffman tables in the source tree match a fresh run of the generator, and the
generator refuses table files that are not complete prefix codes."""

import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.environ.get("KESTROM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
GENERATOR = os.path.join(SOURCE, "tools", "gentables", "gen_huffman.py")
TABLES = os.environ.get("KESTROM_TABLES_DIR", os.path.join(SOURCE, "..", "shared", "tables"))
CORE = os.path.join(SOURCE, "src", "encoder", "core")
FILES = ("aac_spectral_huffman.txt", "aac_scalefactor_huffman.txt")


def tables_or_skip():
    # The test command provides the standard tables: their absence fails the test.
    missing = [f for f in FILES if not os.path.exists(os.path.join(TABLES, f))]
    assert not missing, f"standard tables {missing} not available in {os.path.abspath(TABLES)}"


def run(tables, out):
    return subprocess.run([sys.executable, GENERATOR, "--tables", str(tables), "--out", str(out)],
                          capture_output=True, text=True)


def test_committed_tables_match_the_generator(tmp_path):
    tables_or_skip()
    result = run(TABLES, tmp_path)
    assert result.returncode == 0, result.stderr
    for name in ("HuffmanTables.h", "HuffmanTables.cpp"):
        with open(tmp_path / name) as fresh, open(os.path.join(CORE, name)) as committed:
            assert fresh.read() == committed.read(), f"{name} differs from the generator's output"


@pytest.mark.parametrize("edit, message", [
    # Book 1 index 0 given the codeword of index 1: no longer prefix-free and Kraft's sum breaks.
    (lambda line: "1 0 1f1 9" if line.startswith("1 0 ") else line, "book 1"),
    # A missing entry.
    (lambda line: None if line.startswith("11 288 ") else line, "book 11"),
    # A codeword longer than its length.
    (lambda line: "2 5 fff 3" if line.startswith("2 5 ") else line, "book 2"),
])
def test_broken_tables_are_refused(tmp_path, edit, message):
    tables_or_skip()
    src = tmp_path / "tables"
    src.mkdir()
    shutil.copy(os.path.join(TABLES, FILES[1]), src / FILES[1])
    with open(os.path.join(TABLES, FILES[0])) as f:
        lines = [edit(line.rstrip("\n")) for line in f]
    (src / FILES[0]).write_text("\n".join(line for line in lines if line is not None) + "\n")
    result = run(src, tmp_path)
    assert result.returncode != 0
    assert message in result.stderr
    assert not (tmp_path / "HuffmanTables.cpp").exists()
