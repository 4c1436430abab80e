"""Independent decoder of the service-information (SIG) image, written from its byte layout.

Every record is a header (tag 0x40 audio or 0x41 data, service id, change tracking number)
followed by descriptors, each a tag and a length byte that counts itself and the rest of the
descriptor. A key descriptor without an ECM is followed by 32 zero bytes its length does not count.
"""

from __future__ import annotations

from dataclasses import dataclass, field


class SigError(Exception):
    pass


@dataclass
class Key:
    kind: str  # "current" or "next"
    start: int | None
    stop: int
    seq: int
    ecm: bytes


@dataclass
class Service:
    audio: bool
    service_id: int
    change_track: int
    name: str = ""
    prog_id: int | None = None
    rls_port: int | None = None
    genre: int = 0
    flag: int = 0
    mime_hash: int = 0
    no_access: str | None = None
    keys: list[Key] = field(default_factory=list)
    ca_marker: bool = False  # data services under conditional access end in 0x03 0x01


def _u16(b, i):
    return b[i] | b[i + 1] << 8


def _u32(b, i):
    return b[i] | b[i + 1] << 8 | b[i + 2] << 16 | b[i + 3] << 24


def _need(b, i, n, what):
    if i + n > len(b):
        raise SigError(f"{what} runs past the image end at {i}")


def decode(image: bytes) -> list[Service]:
    if image == b"\xf8":
        return []
    out: list[Service] = []
    i = 0
    while i < len(image):
        tag = image[i]
        if tag not in (0x40, 0x41):
            raise SigError(f"record tag {tag:#x} at {i}")
        _need(image, i, 4, "record header")
        svc = Service(tag == 0x40, _u16(image, i + 1), image[i + 3])
        i += 4
        while i < len(image) and image[i] not in (0x40, 0x41):
            t = image[i]
            if svc.ca_marker:
                raise SigError(f"bytes after the CA marker at {i}")
            if t == 0x03 and not svc.audio:
                _need(image, i, 2, "CA marker")
                if image[i + 1] != 0x01:
                    raise SigError(f"CA marker 03 {image[i + 1]:02x} at {i}")
                svc.ca_marker = True
                i += 2
                continue
            _need(image, i, 2, "descriptor")
            length = image[i + 1]
            _need(image, i, 1 + length, f"descriptor {t:#x}")
            body = image[i + 2:i + 1 + length]
            if t == 0x69:
                if body[:1] != b"\0":
                    raise SigError("name descriptor without its zero byte")
                svc.name = body[1:].decode("latin-1")
            elif t == 0x66:
                if length != 12 or not svc.audio:
                    raise SigError(f"audio component length {length}")
                svc.prog_id, svc.genre, svc.flag = body[1], _u16(body, 2), body[4]
                svc.mime_hash = _u32(body, 7)
            elif t == 0x67:
                if length != 13 or svc.audio:
                    raise SigError(f"data component length {length}")
                svc.rls_port, svc.genre, svc.flag = _u16(body, 1), _u16(body, 3), body[5]
                svc.mime_hash = _u32(body, 8)
            elif t == 0x63:
                if body[:2] != b"\0\0":
                    raise SigError("no-access descriptor without its zero bytes")
                svc.no_access = body[2:].decode("latin-1")
            elif t == 0x62:
                if not svc.audio:
                    raise SigError("key descriptor in a data record")
                if body[0] == 0x03:
                    e = length - 11
                    key = Key("current", _u32(body, 1), _u32(body, 5), body[9], bytes(body[10:10 + e]))
                elif body[0] == 0x02:
                    e = length - 7
                    key = Key("next", None, _u32(body, 1), body[5], bytes(body[6:6 + e]))
                else:
                    raise SigError(f"key descriptor kind {body[0]:#x}")
                if e < 0:
                    raise SigError(f"key descriptor length {length}")
                svc.keys.append(key)
                if e == 0:
                    pad = image[i + 1 + length:i + 1 + length + 32]
                    if pad != bytes(32):
                        raise SigError("empty key descriptor without its 32 zero bytes")
                    i += 32
            else:
                raise SigError(f"unknown descriptor {t:#x} at {i}")
            i += 1 + length
        out.append(svc)
    ids = [s.service_id for s in out]
    if ids != sorted(ids):
        raise SigError(f"records not in ascending service id: {ids}")
    return out
