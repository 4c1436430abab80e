"""Every command an operator types: --help prints the usage and exits 0, starting nothing (no lock,
no log, no build, no file); an unknown option ends every program, script and tool with exit code 2;
the windowed programs without a display say that one is needed and end with exit code 2 instead of
aborting."""
from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

import pytest

from test_system import BINARY_DIR, SANITIZER_REPORT, SOURCE_DIR

sys.path.insert(0, str(SOURCE_DIR / "tests" / "common"))
from xvfb_display import Xvfb, window_asan_options  # noqa: E402

PROGRAMS = ["administrator", "corvane", "brenmoor", "pellorm", "tavisk", "nimbrel", "kestrom-encode"]
SCRIPTS = ["run", "demo", "run-config", "pg-test-server", "test", "fuzz", "setup"]


def shebang_files() -> list[pathlib.Path]:
    """What the README runs directly: every script, tool and example with a #! line."""
    found = [SOURCE_DIR / "scripts" / s for s in SCRIPTS]
    for pattern in ("tools/*/*.py", "examples/*.py"):
        found += [p for p in sorted(SOURCE_DIR.glob(pattern)) if p.read_bytes().startswith(b"#!")]
    return found


def user_env(tmp_path: pathlib.Path, **extra: str) -> dict[str, str]:
    """The operator's environment: no display unless given, no test settings; locks and run
    folders inside tmp_path, where anything started would show."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM") and not k.startswith("KESTROM_")}
    env.update(KESTROM_RUN_DIR=str(tmp_path / "locks"), KESTROM_RUN_DIR_WORK=str(tmp_path / "run"),
               KESTROM_RUN_BUILD=str(BINARY_DIR), KESTROM_BUILD_DIR=str(tmp_path / "build"),
               KESTROM_TEST_BUILD=str(tmp_path / "build"), KESTROM_FUZZ_BUILD=str(tmp_path / "build"),
               XDG_CONFIG_HOME=str(tmp_path / "config"), **extra)
    return env


def left_behind(tmp_path: pathlib.Path) -> list[str]:
    return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.name != "work")


def run(args: list[str], tmp_path: pathlib.Path, env: dict[str, str]) -> subprocess.CompletedProcess:
    work = tmp_path / "work"
    work.mkdir(exist_ok=True)
    (tmp_path / "locks").mkdir(exist_ok=True)
    # A build, a test run or a started system would take far longer than this.
    return subprocess.run(args, cwd=work, env=env, capture_output=True, text=True, timeout=60)


def assert_usage_only(done: subprocess.CompletedProcess, tmp_path: pathlib.Path) -> None:
    said = done.stdout + done.stderr
    assert done.returncode == 0, said
    assert "usage" in done.stdout.lower(), said
    assert not SANITIZER_REPORT.search(done.stderr), said
    # No lock taken, no log, no database, no file named after the option: nothing was started.
    assert left_behind(tmp_path) == ["locks"], said
    assert not list((tmp_path / "work").iterdir()), said


@pytest.mark.parametrize("program", PROGRAMS)
def test_every_programs_help_prints_the_usage_and_starts_nothing(tmp_path, program):
    done = run([str(BINARY_DIR / "bin" / program), "--help"], tmp_path, user_env(tmp_path))
    assert_usage_only(done, tmp_path)
    assert done.stdout.startswith(f"usage: {program}"), done.stdout


@pytest.mark.parametrize("path", shebang_files(), ids=lambda p: str(p.relative_to(SOURCE_DIR)))
def test_every_script_and_tool_runs_directly_and_its_help_starts_nothing(tmp_path, path):
    assert os.access(path, os.X_OK), f"{path} is not executable"
    done = run([str(path), "--help"], tmp_path, user_env(tmp_path))
    assert_usage_only(done, tmp_path)


def test_the_client_tools_help_examples_use_the_port_the_run_listens_on(tmp_path):
    """A tool that talks to Brenmoor's client port shows that port of the run's defaults in its
    examples, so that an example typed as shown reaches the running system."""
    bn_port = re.search(r'"KESTROM_BN_PORT": (\d+)', (SOURCE_DIR / "scripts" / "run-config").read_text()).group(1)
    examples = 0
    for path in shebang_files():
        if path.parent.parent != SOURCE_DIR / "tools":
            continue
        done = run([str(path), "--help"], tmp_path, user_env(tmp_path))
        if "Brenmoor's client port" not in done.stdout:
            continue
        shown = re.findall(r"--port (\d+)", done.stdout)
        assert set(shown) <= {bn_port}, (path.name, shown, bn_port)
        examples += len(shown)
    assert examples, "no example of a tool that talks to Brenmoor's client port"


@pytest.mark.parametrize("args", [[], ["start"], ["stop"], ["begin", "x"], ["start", "a", "b"]])
def test_pg_test_server_without_its_arguments_prints_the_usage(tmp_path, args):
    done = run([str(SOURCE_DIR / "scripts" / "pg-test-server"), *args], tmp_path, user_env(tmp_path))
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.startswith("usage: pg-test-server start|stop DIR"), done.stderr


def test_the_windowed_programs_help_starts_nothing_on_a_display_either(tmp_path):
    display = Xvfb()
    try:
        env = user_env(tmp_path, DISPLAY=display.display, QT_QPA_PLATFORM="xcb", ASAN_OPTIONS=window_asan_options())
        for program in ("tavisk", "pellorm", "administrator", "corvane", "brenmoor"):
            done = run([str(BINARY_DIR / "bin" / program), "--help"], tmp_path, env)
            assert_usage_only(done, tmp_path)
    finally:
        display.stop()


def free_display() -> str:
    """A display name no X server answers on."""
    for number in range(4711, 4800):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return f":{number}"
    raise AssertionError("no free display number")


# What each windowed program is started with, and what its line must name besides the display.
WINDOWED = [("pellorm", [], "pellorm backup|restore|save|merge"), ("tavisk", [], "scripts/run"),
            ("administrator", ["--window"], "headless"), ("corvane", ["--window"], "headless"),
            ("brenmoor", ["--window"], "headless")]


@pytest.mark.parametrize("display", ["none", "unreachable"])
@pytest.mark.parametrize("program,args,advice", WINDOWED, ids=[w[0] for w in WINDOWED])
def test_without_a_display_a_windowed_program_says_so_and_ends_with_2(tmp_path, display, program, args, advice):
    env = user_env(tmp_path) if display == "none" else user_env(tmp_path, DISPLAY=free_display())
    done = run([str(BINARY_DIR / "bin" / program), *args], tmp_path, env)
    said = done.stdout + done.stderr
    assert done.returncode == 2, said  # not 134: no abort
    assert f"{program}: " in done.stderr and "display" in done.stderr, said
    assert advice in done.stderr, said
    assert not SANITIZER_REPORT.search(said), said
    assert not (tmp_path / "locks" / "TaviskMutex.lock").exists(), said


# An option a program does not know: its usage on standard error and exit status 2, nothing started.
# Nimbrel keeps its service manager's rule: any argument but -Install ends it at once with 0.
# (kestrom-encode, a tool that takes file names, answers an unknown option in its own words.)
UNKNOWN = [[program, option, 0 if program == "nimbrel" else 2]
           for program in PROGRAMS if program != "kestrom-encode"
           for option in ("--bogus", "-x", "window", "--help=yes")]


@pytest.mark.parametrize("program,option,status", UNKNOWN, ids=[f"{p} {o}" for p, o, _ in UNKNOWN])
def test_an_unknown_option_gives_the_usage_and_starts_nothing(tmp_path, program, option, status):
    done = run([str(BINARY_DIR / "bin" / program), option], tmp_path, user_env(tmp_path))
    said = done.stdout + done.stderr
    assert done.returncode == status, said
    assert done.stderr.startswith(f"usage: {program}"), said
    assert done.stdout == "", said
    assert not SANITIZER_REPORT.search(said), said
    assert left_behind(tmp_path) == ["locks"], said
    assert not list((tmp_path / "work").iterdir()), said


# What a script or tool does not take: an unknown option ends each with exit status 2 and its usage on
# standard error, like the programs, before it builds, writes or starts anything. So do the scripts'
# other usage errors (a missing argument or setting, options that do not go together).
MISUSES = [(path, ["--bogus"], True) for path in shebang_files()] + [
    (SOURCE_DIR / "scripts" / script, args, usage) for script, args, usage in [
        ("run", ["--demo", "--bogus"], True), ("run", ["--console"], False), ("run-config", [], True),
        ("run-config", ["bogus", "x"], True), ("run-config", ["write"], True),
        ("run-config", ["wait-listen", "x", "1"], True), ("run-config", ["address", "1", "2", "sctp"], True),
        ("demo", ["a", "b"], True), ("demo", [], False)]]


@pytest.mark.parametrize("path,args,usage", MISUSES,
                         ids=[" ".join([str(m[0].relative_to(SOURCE_DIR)), *m[1]]) for m in MISUSES])
def test_a_script_or_tool_given_what_it_does_not_take_ends_with_2_and_starts_nothing(tmp_path, path, args, usage):
    done = run([str(path), *args], tmp_path, user_env(tmp_path))
    said = done.stdout + done.stderr
    assert done.returncode == 2, said
    assert not usage or "usage" in done.stderr.lower(), said
    assert done.stderr and done.stdout == "", said
    assert left_behind(tmp_path) == ["locks"], said
    assert not list((tmp_path / "work").iterdir()), said


def test_an_unknown_option_after_a_known_one_is_refused_too(tmp_path):
    for program, known in (("administrator", "--headless"), ("corvane", "--headless"), ("brenmoor", "--headless")):
        done = run([str(BINARY_DIR / "bin" / program), known, "--bogus"], tmp_path, user_env(tmp_path))
        assert done.returncode == 2, done.stdout + done.stderr
        assert done.stderr.startswith(f"usage: {program}"), done.stderr
        assert left_behind(tmp_path) == ["locks"], done.stderr
