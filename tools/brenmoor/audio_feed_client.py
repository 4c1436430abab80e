#!/usr/bin/python3
"""Feed a Kestrom audio service from a WAV file, with program-service data (PSD) alongside.

Logs in on Brenmoor's client port with the audio service's account, opens its service and answers
every GetData request with the next 8192 bytes of PCM (2048 stereo sample frames at 44100 Hz,
16-bit; the two channels of each frame are sent right first, the order Corvane takes them in).
PSD text goes out as an ID3v2.3 tag with a title frame, as the first answer and then again every
--psd-every seconds of audio. With --realtime the answers keep to the audio's own pace, otherwise
they go as fast as Corvane takes them (it holds up to about ten seconds of the program ahead of
the unit: four PDUs of 32 frames queued and up to 96 frames more being packed). The last block of
the file is as short as the file leaves it. At the end of the file (after --loop passes) it sends
CloseSession and waits for Corvane's word, passed on by Brenmoor, that the unit has taken the
program's last PDU; meanwhile it hears how much the unit has taken. Only that word is success: a
session that ends any other way (Corvane or Brenmoor gone, the system stopped, the session closed)
is a failure, told with the reason and how much the unit took.
Ctrl-C stops it: it says what it had delivered and exits with 130.

The password is read from the file named by --password-file, else from the environment variable
KESTROM_PASSWORD, else asked for on the terminal; it never appears on the command line.

Examples:
  KESTROM_PASSWORD=secret audio_feed_client.py --port 1010 --login radio2 --psd "Morning show" music.wav
  audio_feed_client.py --port 1010 --login radio2 --password-file pw.txt --realtime --loop 0 music.wav

Exit status: 0 all audio delivered and confirmed on air, 1 the session ended before that (or the
program could not go on air, or the connection failed while the session ran), 2 usage error (the
command line, a WAV or password file that cannot be read or used, no password), 3 the session
could not be opened (no connection, login or session refused), 130 stopped with Ctrl-C.
"""

from __future__ import annotations

import argparse
import os
import signal
import struct
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from feed_client import (CLOSE_SESSION, ENVELOPE, Link, SessionError, fault_text, get_data, login,  # noqa: E402
                         open_session, read_password)

BLOCK = 8192  # bytes of PCM per answer: 2048 stereo 16-bit sample frames
RATE = 44100


FORMAT_NAMES = {1: "PCM", 3: "floating-point", 6: "A-law", 7: "mu-law"}
WAVE_FORMAT_EXTENSIBLE = 0xFFFE
NEEDED = f"16-bit PCM at {RATE} Hz, mono or stereo"


def read_wav(path: str) -> bytes:
    """Interleaved 16-bit stereo PCM at 44100 Hz (a mono file is doubled into both channels).
    The RIFF chunks are read here: the standard module knows neither the extensible header nor
    how to name what a refused file holds."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file (no RIFF/WAVE header); needs {NEEDED}")
    fmt = pcm = None
    pos = 12
    while pos + 8 <= len(data):
        chunk, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt " and fmt is None:
            fmt = body
        elif chunk == b"data" and pcm is None:
            pcm = body
        pos += 8 + size + (size & 1)
    if fmt is None or len(fmt) < 16:
        raise ValueError(f"{path}: the WAV file has no format chunk; needs {NEEDED}")
    tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", fmt)
    code = tag
    if tag == WAVE_FORMAT_EXTENSIBLE:
        # The extensible header names the coding in the first two bytes of its sub-format.
        code = struct.unpack_from("<H", fmt, 24)[0] if len(fmt) >= 26 else 0
    name = FORMAT_NAMES.get(code, f"format {code:#06x}")
    if tag == WAVE_FORMAT_EXTENSIBLE:
        name += " (WAVE_FORMAT_EXTENSIBLE)"
    if code != 1 or bits != 16 or rate != RATE or channels not in (1, 2):
        raise ValueError(f"{path}: the file is {bits}-bit {name}, {rate} Hz, {channels} channel"
                         f"{'' if channels == 1 else 's'}; the feed needs {NEEDED}")
    if pcm is None:
        raise ValueError(f"{path}: the WAV file has no data chunk")
    pcm = pcm[:len(pcm) - len(pcm) % (2 * channels)]  # a cut-off last sample frame is dropped
    if channels == 1:
        samples = struct.unpack(f"<{len(pcm) // 2}h", pcm)
        pcm = struct.pack(f"<{2 * len(samples)}h", *(s for v in samples for s in (v, v)))
    return pcm


def swap_channels(block: bytes) -> bytes:
    out = bytearray(len(block))
    out[0::4], out[1::4], out[2::4], out[3::4] = block[2::4], block[3::4], block[0::4], block[1::4]
    return bytes(out)


def id3_tag(text: str) -> bytes:
    """A minimal ID3v2.3 tag: one TIT2 (title) frame in ISO-8859-1, or UTF-16 when needed."""
    try:
        body = b"\x00" + text.encode("latin-1")
    except UnicodeEncodeError:
        body = b"\x01" + text.encode("utf-16")
    frame = b"TIT2" + struct.pack(">I", len(body)) + b"\x00\x00" + body
    size = len(frame)
    synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    return b"ID3\x03\x00\x00" + synchsafe + frame


def audio_answer(seq: int, payload: bytes) -> str:
    return ENVELOPE.format(
        '<content:CommandResponse xmlns:content="urn:content" type="audio">'
        f'<Binary format="pcm" size="{len(payload)}" seqNum="{seq}" offset="1" audioGain="0"/>'
        '</content:CommandResponse>')


def psd_answer(seq: int, payload: bytes) -> str:
    return ENVELOPE.format(
        '<content:CommandResponse xmlns:content="urn:content" type="psd">'
        f'<Binary format="id3v2.3" size="{len(payload)}" seqNum="{seq}" offset="1"/>'
        '</content:CommandResponse>')


def seconds(pcm_bytes: int) -> float:
    return pcm_bytes / 4 / RATE


def feed(args, progress: dict) -> int:
    pcm = read_wav(args.wav)
    # Every sample goes: the last block is as short as the file leaves it.
    blocks = [swap_channels(pcm[i:i + BLOCK]) for i in range(0, len(pcm), BLOCK)]
    if not blocks:
        raise ValueError(f"{args.wav}: the WAV file holds no audio")
    psd = id3_tag(args.psd) if args.psd is not None else None
    psd_period = max(1, round(args.psd_every * RATE / (BLOCK // 4))) if args.psd_every > 0 else 0
    link = Link(args.host, args.port, args.timeout)
    try:
        answer = login(link, args.login, read_password(args), "service")
        service = answer.find("Service")
        if service is None or service.get("type") != "audio":
            raise SessionError("the account's service is not an audio service")
        open_session(link, int(service.get("id")), "Default")
        if not args.quiet:
            print(f"session open for audio service {service.get('id')}", file=sys.stderr)
        link.sock.settimeout(None)
        try:
            return feed_session(link, args, progress, blocks, psd, psd_period)
        except OSError as e:
            # Reset or refused write while the session runs: a failure told as every other end,
            # with what Brenmoor said before and the last count Corvane confirmed.
            return connection_failed(link, e, progress)
        except (ET.ParseError, SessionError) as e:
            print(f"the session with Brenmoor broke before the program was confirmed on air ({e}); "
                  f"{confirmed_text(progress)}", file=sys.stderr)
            return 1
    finally:
        link.close()


def feed_session(link: Link, args, progress: dict, blocks: list, psd: bytes | None, psd_period: int) -> int:
    seq = sent = 0
    progress["blocks"] = progress["bytes"] = 0
    passes = 0
    index = 0
    psd_due = psd is not None
    start = time.monotonic()
    while True:
        request = link.receive()
        if request is None:
            print(f"Brenmoor closed the session after {sent} audio blocks; {confirmed_text(progress)}",
                  file=sys.stderr)
            return 1
        notice = on_air_notice(request)
        if notice is not None:
            # Corvane's word of how much the unit has taken so far.
            progress["on_air"] = notice
            if not args.quiet:
                print(f"so far {confirmed_text(progress)}", file=sys.stderr)
            continue
        if request.tag == "CloseSession":
            # The broker ends the session and says why in its fault.
            print(f"session closed by Brenmoor after {sent} audio blocks: {fault_text(request)}",
                  file=sys.stderr)
            return 1
        if get_data(request) is None:
            continue
        if psd_due:
            link.send(psd_answer(seq & 0xFFFF, psd), psd)
            seq += 1
            psd_due = False
            continue
        if index == len(blocks):
            passes += 1
            if args.loop > 0 and passes >= args.loop:
                link.send(CLOSE_SESSION)
                return await_on_air(link, args, progress)
            index = 0
        if args.realtime:
            due = start + sent * (BLOCK // 4) / RATE
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        link.send(audio_answer(seq & 0xFFFF, blocks[index]), blocks[index])
        seq += 1
        sent += 1
        progress["blocks"] = sent
        progress["bytes"] += len(blocks[index])
        index += 1
        if psd is not None and psd_period and sent % psd_period == 0:
            psd_due = True


def on_air_notice(message: ET.Element) -> ET.Element | None:
    """Corvane's confirmation of how much of the program the unit took, as Brenmoor passes it on."""
    if message.tag != "{urn:content}Command":
        return None
    return message.find("OnAir")


def confirmed_text(progress: dict) -> str:
    on_air = progress.get("on_air")
    if on_air is None:
        return "nothing confirmed on air"
    return (f"confirmed on air: {on_air.get('pdus')} PDUs, {on_air.get('frames')} whole frames "
            f"({on_air.get('seconds')} s of audio)")


def await_on_air(link: Link, args, progress: dict) -> int:
    """After the CloseSession: Corvane puts the program's last PDUs on air (one per frame number of
    the unit) and says so through Brenmoor; any other end is a failure, told with how much went."""
    delivered = f"{progress['blocks']} blocks ({seconds(progress['bytes']):.1f} s of audio)"
    if not args.quiet:
        print(f"all audio delivered: {delivered}; waiting until it is on air", file=sys.stderr)
    while True:
        try:
            message = link.receive()
        except OSError as e:
            return connection_failed(link, e, progress)
        if message is None:
            print(f"Brenmoor closed the session before the program was confirmed on air; {confirmed_text(progress)}",
                  file=sys.stderr)
            return 1
        if message.tag == "CloseSession":
            print(f"session closed by Brenmoor after {delivered}: {fault_text(message)}", file=sys.stderr)
            return 1
        notice = on_air_notice(message)
        if notice is None:
            continue
        progress["on_air"] = notice
        if notice.get("complete") != "true" and not args.quiet:
            print(f"so far {confirmed_text(progress)}", file=sys.stderr)
        if notice.get("complete") == "true":
            if not args.quiet:
                print(f"all audio on air: {delivered}; {confirmed_text(progress)}", file=sys.stderr)
            return 0


def connection_failed(link: Link, error: OSError, progress: dict) -> int:
    """The connection failed before Corvane's word that the program is on air. What Brenmoor sent
    before it (a later count, its reason for ending the session) may still wait to be read: it is
    read, briefly, and the failure told with the last count confirmed."""
    reason = None
    try:
        link.sock.settimeout(1.0)
        while True:
            message = link.receive()
            if message is None:
                break
            notice = on_air_notice(message)
            if notice is not None:
                progress["on_air"] = notice
            elif message.tag == "CloseSession":
                reason = fault_text(message)
    except (OSError, ET.ParseError, SessionError):
        pass
    on_air = progress.get("on_air")
    if on_air is not None and on_air.get("complete") == "true":
        # The word came before the failure: the program is on air.
        print(f"all audio on air; {confirmed_text(progress)}", file=sys.stderr)
        return 0
    said = f": {reason}" if reason else ""
    print(f"the connection to Brenmoor failed before the program was confirmed on air ({error}){said}; "
          f"{confirmed_text(progress)}", file=sys.stderr)
    return 1


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("wav", help="16-bit PCM WAV file at 44100 Hz")
    parser.add_argument("--host", default="127.0.0.1", help="Brenmoor's address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, required=True, help="Brenmoor's client port (BN port)")
    parser.add_argument("--login", required=True, help="the audio service account's login name")
    parser.add_argument("--password-file", help="file whose first line is the password")
    parser.add_argument("--psd", help="PSD text (sent as the title of an ID3v2.3 tag)")
    parser.add_argument("--psd-every", type=float, default=0.0, help="send the PSD again every this many seconds")
    parser.add_argument("--realtime", action="store_true", help="keep to the audio's own pace")
    parser.add_argument("--loop", type=int, default=1, help="play the file this many times (0: without end)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for login answers")
    parser.add_argument("--quiet", action="store_true", help="no progress lines on stderr")
    args = parser.parse_args(argv)
    if args.loop < 0:
        parser.error(f"--loop takes 0 (without end) or a number of passes, not {args.loop}")
    progress = {"blocks": 0, "bytes": 0}
    try:
        return feed(args, progress)
    except KeyboardInterrupt:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print(f"audio_feed_client: stopped with Ctrl-C after {progress['blocks']} audio blocks "
              f"({seconds(progress['bytes']):.1f} s of audio) delivered; {confirmed_text(progress)}",
              file=sys.stderr)
        return 130
    except (SessionError, ET.ParseError) as e:
        print(f"audio_feed_client: {e}", file=sys.stderr)
        return 3
    except OSError as e:
        print(f"audio_feed_client: {e}", file=sys.stderr)
        # A file's error names the file: the command line's; the others are the connection's.
        return 2 if e.filename is not None else 3
    except (ValueError, struct.error, EOFError) as e:
        print(f"audio_feed_client: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
