"""The generated SBR tables in the source tree match a fresh run of the generator, and the generator
refuses table files it cannot trust."""

import os
import shutil
import subprocess

SOURCE = os.environ.get("KESTROM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
GENERATOR = os.path.join(SOURCE, "tools", "gentables", "gen_sbr_tables.py")
SBR = os.path.join(SOURCE, "src", "encoder", "sbr")
FILES = ("sbr_huffman.txt", "sbr_qmf_prototype.txt", "sbr_start_offsets.txt")


def tables_dir():
    folder = os.path.abspath(SOURCE)
    while os.path.dirname(folder) != folder:
        candidate = os.path.join(os.path.dirname(folder), "shared", "tables")
        if os.path.isdir(candidate):
            return candidate
        folder = os.path.dirname(folder)
    raise AssertionError(f"standard tables not found above {SOURCE}")


def run(tables, out):
    return subprocess.run(["/usr/bin/python3", GENERATOR, "--tables", str(tables), "--out", str(out)],
                          capture_output=True, text=True)


def test_committed_tables_match_the_generator(tmp_path):
    result = run(tables_dir(), tmp_path)
    assert result.returncode == 0, result.stderr
    for name in ("SbrTables.h", "SbrTables.cpp"):
        with open(tmp_path / name) as fresh, open(os.path.join(SBR, name)) as committed:
            assert fresh.read() == committed.read(), f"{name} differs from the generator's output"


def broken_copy(tmp_path, name, edit):
    src = tmp_path / "tables"
    src.mkdir()
    for f in FILES:
        shutil.copy(os.path.join(tables_dir(), f), src / f)
    lines = (src / name).read_text().splitlines()
    (src / name).write_text("\n".join(line for line in map(edit, lines) if line is not None) + "\n")
    return src


def test_incomplete_huffman_table_is_refused(tmp_path):
    src = broken_copy(tmp_path, FILES[0], lambda l: None if l.startswith("t_huffman_noise_3_0dB 5 ") else l)
    result = run(src, tmp_path)
    assert result.returncode != 0 and "t_huffman_noise_3_0dB" in result.stderr
    assert not (tmp_path / "SbrTables.cpp").exists()


def test_asymmetric_prototype_is_refused(tmp_path):
    seen = []

    def first_only(line):  # c[2] changes, its mirror c[638] keeps the old value
        if line == "-0.0005617692" and not seen:
            seen.append(line)
            return "0.5"
        return line

    src = broken_copy(tmp_path, FILES[1], first_only)
    result = run(src, tmp_path)
    assert result.returncode != 0 and "symmetry" in result.stderr
