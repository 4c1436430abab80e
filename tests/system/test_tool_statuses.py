"""The tools' exit statuses as their help states them: a usage error (the command line, a file named
on it that cannot be used, no password) ends every tool with 2, before anything is sent; a client
whose session cannot be opened ends with 3; and each tool's help says both."""
from __future__ import annotations

import pathlib
import socket
import struct
import subprocess

import pytest

from test_usage import user_env
from test_system import SANITIZER_REPORT, SOURCE_DIR

TOOLS = SOURCE_DIR / "tools"


def wav(path: pathlib.Path) -> str:
    """One second of 16-bit stereo silence at 44100 Hz."""
    pcm = bytes(4 * 44100)
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 4 * 44100, 4, 16)
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
                     + b"data" + struct.pack("<I", len(pcm)) + pcm)
    return str(path)


def run(args: list[str], tmp_path: pathlib.Path, env: dict[str, str]) -> subprocess.CompletedProcess:
    # Standard input is no terminal: a tool without a password says so instead of asking.
    (tmp_path / "locks").mkdir(exist_ok=True)
    return subprocess.run(args, cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60)


class Peers:
    """A port that refuses connections (bound, never listening) and one that takes them and never
    answers; both held for the test's length so that no other test listens there."""

    def __init__(self):
        self.closed_sock = socket.socket()
        self.closed_sock.bind(("127.0.0.1", 0))
        self.silent_sock = socket.socket()
        self.silent_sock.bind(("127.0.0.1", 0))
        self.silent_sock.listen(16)
        self.closed = str(self.closed_sock.getsockname()[1])
        self.silent = str(self.silent_sock.getsockname()[1])

    def close(self):
        self.closed_sock.close()
        self.silent_sock.close()


# (tool, arguments, password in the environment, status, what standard error says). "{closed}" and
# "{silent}" are the two ports, "{tmp}" the test's folder, "{wav}" a good WAV file there.
CASES = [
    ("admin/admin_command.py", ["--bogus"], True, 2, "usage: "),
    ("admin/admin_command.py", ["--port", "{silent}"], True, 2, "give at least one command"),
    ("admin/admin_command.py", ["--port", "{silent}", "-f", "{tmp}/missing.xml"], True, 2, "cannot read"),
    ("admin/admin_command.py", ["--port", "{silent}", "-c", "GetConfiguration id"], True, 2, "is not name=value"),
    ("admin/admin_command.py", ["--port", "{silent}", "-c", "<GetGenres/>"], False, 2, "no password"),
    ("admin/admin_command.py", ["--port", "{closed}", "-c", "<GetGenres/>"], True, 3, "cannot connect"),
    ("brenmoor/admin_client.py", ["--bogus"], True, 2, "usage: "),
    ("brenmoor/admin_client.py", ["--port", "{silent}", "--login", "admin", "{tmp}/missing.xml"], True, 2,
     "No such file"),
    ("brenmoor/admin_client.py", ["--port", "{silent}", "--login", "admin", "{tmp}/text.xml"], True, 2,
     "not an XML document"),
    ("brenmoor/admin_client.py", ["--port", "{silent}", "--login", "admin", "{tmp}/command.xml"], False, 2,
     "no password"),
    ("brenmoor/admin_client.py", ["--port", "{closed}", "--login", "admin", "{tmp}/command.xml"], True, 3,
     "cannot connect"),
    ("brenmoor/feed_client.py", ["--bogus"], True, 2, "usage: "),
    ("brenmoor/feed_client.py", ["--port", "{silent}", "--login", "t", "--packet-size", "0", "{tmp}/text.xml"],
     True, 2, "--packet-size takes"),
    ("brenmoor/feed_client.py", ["--port", "{silent}", "--login", "t", "{tmp}/text.xml"], False, 2, "no password"),
    ("brenmoor/feed_client.py", ["--port", "{silent}", "--login", "t", "--password-file", "{tmp}/missing"],
     False, 2, "No such file"),
    ("brenmoor/feed_client.py", ["--port", "{closed}", "--login", "t", "{tmp}/text.xml", "{tmp}/missing"], True, 2,
     "No such file"),
    ("brenmoor/feed_client.py", ["--port", "{silent}", "--login", "t", "--packets", "{tmp}"], True, 2,
     "Is a directory"),
    ("brenmoor/feed_client.py", ["--port", "{closed}", "--login", "t", "{tmp}/text.xml"], True, 3,
     "Connection refused"),
    ("brenmoor/audio_feed_client.py", ["--bogus"], True, 2, "usage: "),
    ("brenmoor/audio_feed_client.py", ["--port", "{silent}", "--login", "r", "--loop", "-1", "{wav}"], True, 2,
     "--loop takes"),
    ("brenmoor/audio_feed_client.py", ["--port", "{silent}", "--login", "r", "{tmp}/missing.wav"], True, 2,
     "No such file"),
    ("brenmoor/audio_feed_client.py", ["--port", "{silent}", "--login", "r", "{tmp}/text.xml"], True, 2,
     "not a WAV file"),
    ("brenmoor/audio_feed_client.py", ["--port", "{silent}", "--login", "r", "{wav}"], False, 2, "no password"),
    ("brenmoor/audio_feed_client.py", ["--port", "{closed}", "--login", "r", "{wav}"], True, 3,
     "Connection refused"),
    ("ecmg/ecmg_peer.py", ["--bogus"], True, 2, "usage: "),
    ("ecmg/ecmg_peer.py", ["--port", "{silent}", "--login", "e", "--ecm-bytes", "8"], True, 2, "--ecm-bytes takes"),
    ("ecmg/ecmg_peer.py", ["--port", "{silent}", "--login", "e"], False, 2, "no password"),
    ("ecmg/ecmg_peer.py", ["--port", "{closed}", "--login", "e"], True, 3, "Connection refused"),
    ("tarvex/control_link.py", ["--bogus"], True, 2, "usage: "),
    ("tarvex/control_link.py", ["--state", "{tmp}/missing.json"], True, 2, "No such file"),
    ("tarvex/control_link.py", ["--state", "{tmp}/text.xml"], True, 2, "is no unit state"),
    ("tarvex/tarvex_sim.py", ["--bogus"], True, 2, "usage: "),
    ("tarvex/tarvex_sim.py", ["--port", "0", "--expect", "1,x"], True, 2, "is not a comma list of numbers"),
    ("tarvex/tarvex_sim.py", ["--port", "0", "--control-port", "0", "--unit-state", "{tmp}/missing.json"], True, 2,
     "No such file"),
    ("encoder/fidelity.py", ["/bin/true", "--rates", "44100,x"], True, 2, "--rates takes a comma list"),
    ("encoder/peak_survey.py", ["{tmp}/missing", "0", "1"], True, 2, "is not an executable"),
]


@pytest.fixture
def peers():
    p = Peers()
    yield p
    p.close()


@pytest.mark.parametrize("tool,args,password,status,said", CASES,
                         ids=[f"{c[0]} {' '.join(c[1])}" for c in CASES])
def test_a_tools_exit_status_is_the_one_its_help_gives(tmp_path, peers, tool, args, password, status, said):
    (tmp_path / "text.xml").write_text("not a command\n")
    (tmp_path / "command.xml").write_text('<admin:Command xmlns:admin="urn:admin"><GetGenres/></admin:Command>\n')
    values = dict(closed=peers.closed, silent=peers.silent, tmp=str(tmp_path), wav=wav(tmp_path / "in.wav"))
    env = user_env(tmp_path)
    if password:
        env.update(KESTROM_PASSWORD="secret", KESTROM_ECMG_PASSWORD="secret")
    done = run([str(TOOLS / tool), *(a.format(**values) for a in args)], tmp_path, env)
    assert done.returncode == status, done.stdout + done.stderr
    assert said in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and not SANITIZER_REPORT.search(done.stderr), done.stderr


STATED = sorted({c[0] for c in CASES})


@pytest.mark.parametrize("tool", STATED)
def test_every_tools_help_states_the_usage_status(tmp_path, tool):
    done = run([str(TOOLS / tool), "--help"], tmp_path, user_env(tmp_path))
    assert done.returncode == 0, done.stderr
    text = " ".join(done.stdout.split())
    assert "2 usage error" in text, text
    if tool.startswith(("admin/", "brenmoor/", "ecmg/")):
        assert "3 the session could not be opened" in text or "3 when the session could not be opened" in text, text
