"""Reads back every SBR value of an ADTS stream as a decoder would and lists each one that leaves its
range or that a reader cannot undo.

Shares nothing with the encoder: its own bit reader, the core's elements walked with the Huffman
codebooks read from the standard's table files, the SBR frequency band tables derived from each header
by the decoder's rules, and the panning extension (extension id 0) decoded from its own code tables.

Use: sbr_stream_check.py FILE.aac [...]; prints one line per fault, exit status 1 when any is found.
"""

import math
import os
import sys

import numpy as np

TABLES_DIR = os.environ.get("KESTROM_TABLES_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "shared", "tables")

WINDOW = 24  # bits held by each entry of the look-ahead array
ADTS_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]
SCE, CPE, CCE, LFE, DSE, PCE, FIL, END = range(8)
EIGHT_SHORT = 2
EXT_SBR_DATA, EXT_SBR_DATA_CRC = 13, 14
TIME_SLOTS = 16  # per 1024-sample core frame


class StreamError(Exception):
    """The stream cannot be read on from here (a field no reader accepts)."""


# ---------------------------------------------------------------------------------------------------
# Bits


class Bits:
    """MSB-first reader over a whole file; each position's next 24 bits are precomputed."""

    def __init__(self, data):
        bits = np.unpackbits(np.frombuffer(data, dtype=np.uint8)).astype(np.uint32)
        self.size = len(bits)
        padded = np.concatenate([bits, np.zeros(WINDOW, dtype=np.uint32)])
        window = np.zeros(self.size + 1, dtype=np.uint32)
        for i in range(WINDOW):
            window |= padded[i:i + self.size + 1] << np.uint32(WINDOW - 1 - i)
        self.window = window.tolist()
        self.pos = 0
        self.limit = self.size  # reads past this are an overrun of the current element

    def read(self, n):
        if n == 0:
            return 0
        if self.pos + n > self.limit:
            raise StreamError(f"read of {n} bits at bit {self.pos} passes the end at {self.limit}")
        if n <= WINDOW:
            value = self.window[self.pos] >> (WINDOW - n)
            self.pos += n
            return value
        value = 0
        while n > 0:
            step = min(n, WINDOW)
            value = (value << step) | (self.window[self.pos] >> (WINDOW - step))
            self.pos += step
            n -= step
        return value

    def huff(self, table):
        """Decodes one codeword with a (lookup, width) table: entry = length << 16 | symbol."""
        lookup, width = table
        if self.pos >= self.limit:
            raise StreamError(f"codeword at bit {self.pos} starts past the end at {self.limit}")
        entry = lookup[self.window[self.pos] >> (WINDOW - width)]
        if entry < 0:
            raise StreamError(f"no codeword matches at bit {self.pos}")
        self.pos += entry >> 16
        if self.pos > self.limit:
            raise StreamError(f"codeword at bit {self.pos} passes the end at {self.limit}")
        return entry & 0xFFFF

    def align(self, start):
        self.pos += (-(self.pos - start)) % 8


def build_lookup(codes):
    """codes: list of (symbol, codeword, length); symbol < 65536. Returns (lookup, width)."""
    width = max(length for _, _, length in codes)
    assert width <= WINDOW
    lookup = np.full(1 << width, -1, dtype=np.int64)
    for symbol, code, length in codes:
        lo = code << (width - length)
        lookup[lo:lo + (1 << (width - length))] = (length << 16) | symbol
    return lookup.tolist(), width


def table_lines(name):
    with open(os.path.join(TABLES_DIR, name)) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                yield line.split()


# ---------------------------------------------------------------------------------------------------
# Tables


class Tables:
    def __init__(self):
        self.sf = build_lookup([(int(i), int(c, 16), int(n)) for i, c, n in table_lines("aac_scalefactor_huffman.txt")])
        books = {}
        for book, index, code, length in table_lines("aac_spectral_huffman.txt"):
            books.setdefault(int(book), []).append((int(index), int(code, 16), int(length)))
        # Each spectral entry's symbol holds the sign bits that follow the codeword (unsigned books)
        # and, for book 11, which of the pair is an escape: symbol = signs | escapes << 4.
        self.spectral = {}
        for book, entries in books.items():
            coded = []
            for index, code, length in entries:
                values = self.book_values(book, index)
                signs = 0 if book in (1, 2, 5, 6) else sum(1 for v in values if v != 0)
                escapes = sum(1 << i for i, v in enumerate(values) if book == 11 and v == 16)
                coded.append((signs | escapes << 4, code, length))
            self.spectral[book] = (build_lookup(coded), 4 if book <= 4 else 2)
        sbr = {}
        lavs = {}
        for name, index, code, length in table_lines("sbr_huffman.txt"):
            sbr.setdefault(name, []).append((int(index), int(code, 16), int(length)))
        for name, entries in sbr.items():
            lavs[name] = (len(entries) - 1) // 2
            sbr[name] = build_lookup(entries)
        self.sbr = sbr
        self.sbr_lav = lavs
        self.swb = {}
        for rate, window, n, *offsets in table_lines("aac_swb_offsets.txt"):
            self.swb[(int(rate), window)] = [int(o) for o in offsets]
        self.start_offsets = []
        for row, rates, *offsets in table_lines("sbr_start_offsets.txt"):
            self.start_offsets.append([int(o) for o in offsets])
        self.pan = {name: build_lookup([(v + 32, int(code, 2), len(code)) for v, code in table.items()])
                    for name, table in PAN_CODES.items()}

    @staticmethod
    def book_values(book, index):
        if book in (1, 2):
            return [index // 27 - 1, index // 9 % 3 - 1, index // 3 % 3 - 1, index % 3 - 1]
        if book in (3, 4):
            return [index // 27, index // 9 % 3, index // 3 % 3, index % 3]
        if book in (5, 6):
            return [index // 9 - 4, index % 9 - 4]
        mod = {7: 8, 8: 8, 9: 13, 10: 13, 11: 17}[book]
        return [index // mod, index % mod]


def pan_table(text):
    return {int(v): c for v, c in (pair.split(":") for pair in text.split(","))}


# The panning extension's own codes: level differences and decorrelation, by direction.
PAN_CODES = {
    "iid_time": pan_table(
        "-14:111111111111111000,-13:111111111111111001,-12:111111111111111010,-11:111111111111111011,"
        "-10:111111111111100,-9:1111111111111100,-8:11111111111100,-7:1111111111100,-6:111111111100,"
        "-5:11111111100,-4:11111110,-3:111110,-2:1110,-1:10,0:0,1:110,2:11110,3:1111110,4:111111110,"
        "5:11111111101,6:111111111101,7:1111111111101,8:11111111111101,9:1111111111111101,"
        "10:111111111111101,11:111111111111111100,12:111111111111111101,13:111111111111111110,"
        "14:111111111111111111"),
    "iid_freq": pan_table(
        "-14:1111111111111100,-13:111111111111010,-12:1111111111111101,-11:111111111111011,"
        "-10:1111111111100,-9:11111111111010,-8:111111111100,-7:111111110,-6:111111100,-5:11111100,"
        "-4:1111100,-3:111100,-2:11100,-1:10,0:0,1:110,2:11101,3:111101,4:1111101,5:11111101,"
        "6:111111101,7:1111111110,8:111111111101,9:11111111111011,10:11111111111100,"
        "11:111111111111100,12:1111111111111110,13:111111111111101,14:1111111111111111"),
    "icc_time": pan_table(
        "-7:11111110,-6:1111110,-5:1111100,-4:111100,-3:11100,-2:1100,-1:100,0:0,1:101,2:1101,"
        "3:11101,4:111101,5:1111101,6:111111110,7:111111111"),
    "icc_freq": pan_table(
        "-7:1111110,-6:1111111,-5:111101,-4:111100,-3:11011,-2:1100,-1:1011,0:0,1:1010,2:11010,"
        "3:11100,4:111010,5:111011,6:111110,7:100"),
}
PAN_IID_BANDS, PAN_ICC_BANDS = 20, 8


# ---------------------------------------------------------------------------------------------------
# SBR frequency band tables, as a decoder derives them from the header


def nint(x):
    return int(math.floor(x + 0.5))


def geometric_steps(start, stop, bands):
    edges = [nint(start * (stop / start) ** (k / bands)) for k in range(bands + 1)]
    return [edges[k + 1] - edges[k] for k in range(bands)]


def band_tables(tables, fs, h):
    """Returns (f_low, f_high, f_noise) or raises StreamError naming the header field at fault."""
    if fs < 32000:
        start_min_hz, stop_min_hz, row = 3000, 6000, {16000: 0, 22050: 1, 24000: 2}.get(fs)
    elif fs < 64000:
        start_min_hz, stop_min_hz, row = 4000, 8000, 3 if fs == 32000 else 4
    else:
        start_min_hz, stop_min_hz, row = 5000, 10000, 5
    if row is None:
        raise StreamError(f"no SBR start table for {fs} Hz")
    start_min = nint(start_min_hz * 128 / fs)
    stop_min = nint(stop_min_hz * 128 / fs)
    k0 = start_min + tables.start_offsets[row][h["start_freq"]]
    if h["stop_freq"] < 14:
        steps = sorted(geometric_steps(stop_min, 64, 13))
        k2 = min(64, stop_min + sum(steps[:h["stop_freq"]]))
    else:
        k2 = min(64, (2 if h["stop_freq"] == 14 else 3) * k0)
    if not 0 < k0 < k2:
        raise StreamError(f"bs_start_freq {h['start_freq']} / bs_stop_freq {h['stop_freq']}: k0 {k0} not below k2 {k2}")
    limit = 48 if fs <= 32000 else 45 if fs <= 44100 else 35
    if k2 - k0 > limit:
        raise StreamError(f"bs_start_freq/bs_stop_freq: k2 - k0 = {k2 - k0} over {limit} at {fs} Hz")
    if h["freq_scale"] == 0:
        dk = h["alter_scale"] + 1
        n = 2 * ((k2 - k0) // (dk * 2))
        if n <= 0:
            raise StreamError("linear master table without bands")
        steps = [dk] * n
        diff = k2 - (k0 + n * dk)
        k, incr = (0, 1) if diff < 0 else (n - 1, -1)
        while diff != 0:
            steps[k] -= incr
            k += incr
            diff += incr
        master = [k0]
        for s in steps:
            master.append(master[-1] + s)
    else:
        bands = {1: 12, 2: 10, 3: 8}[h["freq_scale"]]
        warp = 1.3 if h["alter_scale"] else 1.0
        two_regions = k2 / k0 > 2.2449
        k1 = 2 * k0 if two_regions else k2
        n0 = 2 * nint(bands * math.log(k1 / k0) / (2 * math.log(2)))
        if n0 <= 0:
            raise StreamError("log master table without bands in its first region")
        steps0 = sorted(geometric_steps(k0, k1, n0))
        master = [k0]
        for s in steps0:
            master.append(master[-1] + s)
        if two_regions:
            n1 = 2 * nint(bands * math.log(k2 / k1) / (2 * math.log(2) * warp))
            steps1 = sorted(geometric_steps(k1, k2, n1))
            if n1 > 0 and steps1[0] < steps0[-1]:
                change = steps0[-1] - steps1[0]
                steps1[0] += change
                steps1[-1] -= change
                steps1.sort()
            for s in steps1:
                master.append(master[-1] + s)
    if any(b <= a for a, b in zip(master, master[1:])):
        raise StreamError(f"master band table not increasing: {master}")
    n_master = len(master) - 1
    if h["xover_band"] >= n_master:
        raise StreamError(f"bs_xover_band {h['xover_band']} not below the master table's {n_master} bands")
    f_high = master[h["xover_band"]:]
    n_high = len(f_high) - 1
    n_low = n_high // 2 + (n_high & 1)
    f_low = [f_high[0]] + [f_high[2 * k - (n_high & 1)] for k in range(1, n_low + 1)]
    kx, m = f_high[0], f_high[-1] - f_high[0]
    if kx > 32 or kx + m > 64 or m > 48:
        raise StreamError(f"SBR range kx {kx}, M {m} outside what a decoder holds")
    if h["noise_bands"] == 0:
        n_noise = 1
    else:
        n_noise = max(1, nint(h["noise_bands"] * math.log(k2 / kx) / math.log(2)))
    if n_noise > 5:
        raise StreamError(f"bs_noise_bands {h['noise_bands']} gives {n_noise} noise bands (at most 5)")
    index = [0]
    for k in range(1, n_noise + 1):
        index.append(index[-1] + (n_low - index[-1]) // (n_noise + 1 - k))
    f_noise = [f_low[i] for i in index]
    return f_low, f_high, f_noise


# ---------------------------------------------------------------------------------------------------
# The check


class Channel:
    """What a decoder keeps of one SBR channel from frame to frame."""

    def __init__(self):
        self.env = None  # last envelope's values and its frequency resolution
        self.env_res = None
        self.amp_res = None
        self.noise = None
        self.trail = None  # last frame's trailing border, in the frame's own slots


class Element:
    def __init__(self):
        self.header = None
        self.tables = None
        self.channels = [Channel(), Channel()]
        self.pan_prev = {"iid": [0] * PAN_IID_BANDS, "icc": [0] * PAN_ICC_BANDS}
        self.frames = 0


class Checker:
    def __init__(self, tables=None):
        self.tables = tables or Tables()
        self.faults = []
        self.counts = {}  # element kind -> values read
        self.where = ""

    def fault(self, kind, text):
        self.faults.append((kind, f"{self.where}: {kind}: {text}"))

    def count(self, kind, n=1):
        self.counts[kind] = self.counts.get(kind, 0) + n

    # -- the stream

    def check_file(self, path):
        with open(path, "rb") as f:
            data = f.read()
        self.check_adts(data, os.path.basename(path))
        return self.faults

    def check_adts(self, data, name="stream"):
        bits = Bits(data)
        elements = {}
        frame = 0
        while bits.pos < bits.size:
            start = bits.pos
            self.where = f"{name} frame {frame}"
            bits.limit = bits.size
            if bits.size - start < 56 or bits.read(12) != 0xFFF:
                raise StreamError(f"{self.where}: no ADTS sync at byte {start // 8}")
            bits.read(1 + 2)
            protection_absent = bits.read(1)
            profile = bits.read(2)
            rate_index = bits.read(4)
            bits.read(1)
            bits.read(3)  # channel configuration
            bits.read(4)
            length = bits.read(13)
            bits.read(11)
            blocks = bits.read(2)
            if profile != 1 or rate_index >= len(ADTS_RATES) or blocks != 0 or length < 7:
                raise StreamError(f"{self.where}: ADTS header (profile {profile}, rate index {rate_index}, "
                                  f"{blocks + 1} blocks, length {length}) not of this coder")
            if not protection_absent:
                bits.read(16)
            end = start + 8 * length
            if end > bits.size:
                raise StreamError(f"{self.where}: frame length {length} passes the end of the file")
            bits.limit = end
            carried = self.raw_data_block(bits, ADTS_RATES[rate_index], elements)
            # A frame without an element's SBR data leaves the decoder's deltas one frame behind.
            missing = sorted(i for i, e in elements.items() if e.frames > 0 and i not in carried)
            if missing:
                self.fault("payload", f"no SBR data for channel element(s) {missing}")
            bits.align(start)
            if bits.pos != end:
                self.fault("transport", f"raw data block ends at byte {(bits.pos - start) // 8} of {length}")
            bits.pos = end
            frame += 1
        return self.faults

    def raw_data_block(self, bits, fs, elements):
        last = None
        index = 0
        carried = set()
        while True:
            kind = bits.read(3)
            if kind == END:
                return carried
            if kind in (SCE, LFE):
                bits.read(4)
                self.channel_stream(bits, fs, None)
                last = (kind, index)
                index += 1
            elif kind == CPE:
                bits.read(4)
                if bits.read(1):
                    info = self.ics_info(bits, fs)
                    ms = bits.read(2)
                    if ms == 3:
                        raise StreamError(f"{self.where}: reserved ms_mask_present")
                    if ms == 1:
                        bits.read(len(info["groups"]) * info["max_sfb"])
                    self.channel_stream(bits, fs, info)
                    self.channel_stream(bits, fs, info)
                else:
                    self.channel_stream(bits, fs, None)
                    self.channel_stream(bits, fs, None)
                last = (kind, index)
                index += 1
            elif kind == DSE:
                bits.read(4)
                align = bits.read(1)
                count = bits.read(8)
                if count == 255:
                    count += bits.read(8)
                if align:
                    bits.align(0)
                bits.pos += 8 * count
            elif kind == FIL:
                count = bits.read(4)
                if count == 15:
                    count += bits.read(8) - 1
                end = bits.pos + 8 * count
                if end > bits.limit:
                    raise StreamError(f"{self.where}: fill element of {count} bytes passes the frame's end")
                if count > 0:
                    ext = bits.read(4)
                    if ext in (EXT_SBR_DATA, EXT_SBR_DATA_CRC):
                        if last is None:
                            self.fault("transport", "SBR fill element before any channel element")
                        else:
                            element = elements.setdefault(last[1], Element())
                            carried.add(last[1])
                            outer = bits.limit
                            bits.limit = end
                            try:
                                self.sbr_payload(bits, fs * 2, last[0] == CPE, ext == EXT_SBR_DATA_CRC, element)
                            except StreamError as e:
                                self.fault("payload", str(e))
                                element.header = None  # no reader can go on with this element's state
                            bits.limit = outer
                bits.pos = end
            else:
                raise StreamError(f"{self.where}: element {kind} is not written by this coder")

    def ics_info(self, bits, fs):
        if bits.read(1):
            raise StreamError(f"{self.where}: ics_reserved_bit set")
        sequence = bits.read(2)
        bits.read(1)
        if sequence == EIGHT_SHORT:
            max_sfb = bits.read(4)
            grouping = bits.read(7)
            groups = [1]
            for i in range(7):
                if grouping & (1 << (6 - i)):
                    groups[-1] += 1
                else:
                    groups.append(1)
            offsets = self.tables.swb[(fs, "short")]
        else:
            max_sfb = bits.read(6)
            if bits.read(1):
                raise StreamError(f"{self.where}: predictor data in a low-complexity stream")
            groups = [1]
            offsets = self.tables.swb[(fs, "long")]
        if max_sfb > len(offsets) - 1:
            raise StreamError(f"{self.where}: max_sfb {max_sfb} over {len(offsets) - 1} bands")
        return {"short": sequence == EIGHT_SHORT, "max_sfb": max_sfb, "groups": groups, "offsets": offsets}

    def channel_stream(self, bits, fs, common):
        bits.read(8)  # global gain
        info = common or self.ics_info(bits, fs)
        short = info["short"]
        max_sfb = info["max_sfb"]
        # Sections
        books = []
        sect_bits = 3 if short else 5
        escape = (1 << sect_bits) - 1
        for _ in info["groups"]:
            group = []
            while len(group) < max_sfb:
                book = bits.read(4)
                if book == 12:
                    raise StreamError(f"{self.where}: reserved section codebook 12")
                length = 0
                while True:
                    step = bits.read(sect_bits)
                    length += step
                    if step != escape:
                        break
                if len(group) + length > max_sfb:
                    raise StreamError(f"{self.where}: section passes max_sfb")
                group += [book] * length
            books.append(group)
        # Scale factors
        noise_first = True
        for group in books:
            for book in group:
                if book == 0:
                    continue
                if book == 13 and noise_first:
                    noise_first = False
                    bits.read(9)
                else:
                    bits.huff(self.tables.sf)
        if bits.read(1):  # pulses
            if short:
                raise StreamError(f"{self.where}: pulse data in a short window")
            count = bits.read(2) + 1
            bits.read(6 + count * 9)
        if bits.read(1):  # temporal noise shaping
            windows = 8 if short else 1
            for _ in range(windows):
                filters = bits.read(1 if short else 2)
                if filters:
                    resolution = bits.read(1)
                    for _ in range(filters):
                        bits.read(4 if short else 6)
                        order = bits.read(3 if short else 5)
                        if order:
                            bits.read(1)
                            compress = bits.read(1)
                            bits.read(order * (resolution + 3 - compress))
        if bits.read(1):
            raise StreamError(f"{self.where}: gain control in a low-complexity stream")
        # Spectral data: every codeword skipped with its sign and escape bits
        offsets = info["offsets"]
        for g, group in enumerate(books):
            windows = info["groups"][g]
            for sfb, book in enumerate(group):
                if book == 0 or book > 11:
                    continue
                (lookup, dim) = self.tables.spectral[book]
                count = (offsets[sfb + 1] - offsets[sfb]) * windows // dim
                for _ in range(count):
                    symbol = bits.huff(lookup)
                    bits.pos += symbol & 15
                    escapes = symbol >> 4
                    while escapes:
                        if escapes & 1:
                            n = 0
                            while bits.read(1):
                                n += 1
                                if n > 8:
                                    raise StreamError(f"{self.where}: escape prefix too long")
                            bits.read(n + 4)
                        escapes >>= 1
                if bits.pos > bits.limit:
                    raise StreamError(f"{self.where}: spectral data passes the frame's end")

    # -- SBR

    def sbr_payload(self, bits, fs, pair, crc, element):
        if crc:
            bits.read(10)
        if bits.read(1):
            self.sbr_header(bits, fs, element)
        if element.header is None:
            return  # a decoder waits for a header
        if pair:
            self.sbr_pair(bits, element)
        else:
            self.sbr_single(bits, element)
        element.frames += 1
        left = bits.limit - bits.pos
        if left >= 8:
            self.fault("payload", f"{left} bits left after the SBR data in its fill element")

    def sbr_header(self, bits, fs, element):
        h = {}
        h["amp_res"] = bits.read(1)
        h["start_freq"] = bits.read(4)
        h["stop_freq"] = bits.read(4)
        h["xover_band"] = bits.read(3)
        reserved = bits.read(2)
        extra1, extra2 = bits.read(1), bits.read(1)
        if extra1:
            h["freq_scale"], h["alter_scale"], h["noise_bands"] = bits.read(2), bits.read(1), bits.read(2)
        else:
            h["freq_scale"], h["alter_scale"], h["noise_bands"] = 2, 1, 2  # the defaults
        if extra2:
            bits.read(2 + 2 + 1 + 1)
        self.count("header")
        if reserved:
            self.fault("header", f"bs_reserved {reserved}")
        try:
            tables = band_tables(self.tables, fs, h)
        except StreamError as e:
            self.fault("header", str(e))
            element.header = None
            return
        if element.header != h:
            # A changed header restarts the decoder: nothing is carried over.
            element.channels = [Channel(), Channel()]
        element.header, element.tables = h, tables

    def sbr_single(self, bits, element):
        if bits.read(1):
            bits.read(4)
        ch = element.channels[0]
        grid = self.grid(bits, element, ch, "")
        dirs = self.dtdf(bits, grid)
        self.invf(bits, element)
        self.envelope(bits, element, ch, grid, dirs[0], "env", False)
        self.noise(bits, element, ch, grid, dirs[1], "noise", False)
        self.harmonics(bits, element)
        self.extended(bits, element)

    def sbr_pair(self, bits, element):
        if bits.read(1):
            bits.read(8)
        coupling = bits.read(1)
        c0, c1 = element.channels
        if coupling:
            grid0 = self.grid(bits, element, c0, " ch0")
            grid1 = dict(grid0)
            self.copy_grid(c1, grid0)
            dirs0 = self.dtdf(bits, grid0)
            dirs1 = self.dtdf(bits, grid1)
            self.invf(bits, element)
            self.envelope(bits, element, c0, grid0, dirs0[0], "coupled env level", False)
            self.noise(bits, element, c0, grid0, dirs0[1], "coupled noise level", False)
            self.envelope(bits, element, c1, grid1, dirs1[0], "coupled env balance", True)
            self.noise(bits, element, c1, grid1, dirs1[1], "coupled noise balance", True)
        else:
            grid0 = self.grid(bits, element, c0, " ch0")
            grid1 = self.grid(bits, element, c1, " ch1")
            dirs0 = self.dtdf(bits, grid0)
            dirs1 = self.dtdf(bits, grid1)
            self.invf(bits, element)
            self.invf(bits, element)
            self.envelope(bits, element, c0, grid0, dirs0[0], "env", False)
            self.envelope(bits, element, c1, grid1, dirs1[0], "env", False)
            self.noise(bits, element, c0, grid0, dirs0[1], "noise", False)
            self.noise(bits, element, c1, grid1, dirs1[1], "noise", False)
        self.harmonics(bits, element)
        self.harmonics(bits, element)
        self.extended(bits, element)

    def copy_grid(self, ch, grid):
        ch.trail = grid["borders"][-1] - TIME_SLOTS

    def grid(self, bits, element, ch, label):
        amp_res = element.header["amp_res"]
        frame_class = bits.read(2)
        self.count("grid")
        if frame_class == 0:  # FIXFIX
            n_env = 1 << bits.read(2)
            res = [bits.read(1)] * n_env
            if n_env > 4:
                self.fault("grid", f"FIXFIX with {n_env} envelopes{label}")
                raise StreamError("grid cannot be read on")
            if n_env == 1:
                amp_res = 0
            borders = [TIME_SLOTS * i // n_env for i in range(n_env + 1)]
            pointer = 0
        else:
            lead, trail = 0, TIME_SLOTS
            rel_lead, rel_trail = [], []
            if frame_class == 1:
                trail += bits.read(2)
                rel_trail = [2 * bits.read(2) + 2 for _ in range(bits.read(2))]
            elif frame_class == 2:
                lead = bits.read(2)
                rel_lead = [2 * bits.read(2) + 2 for _ in range(bits.read(2))]
            else:
                lead = bits.read(2)
                trail += bits.read(2)
                n_lead, n_trail = bits.read(2), bits.read(2)
                rel_lead = [2 * bits.read(2) + 2 for _ in range(n_lead)]
                rel_trail = [2 * bits.read(2) + 2 for _ in range(n_trail)]
            n_env = len(rel_lead) + len(rel_trail) + 1
            if n_env > 5:
                self.fault("grid", f"{n_env} envelopes{label}")
                raise StreamError("grid cannot be read on")
            pointer = bits.read(math.ceil(math.log2(n_env + 1)))
            res = [bits.read(1) for _ in range(n_env)]
            if frame_class == 1:
                res.reverse()  # FIXVAR sends them from the last envelope back
            borders = [lead]
            for r in rel_lead:
                borders.append(borders[-1] + r)
            tail = [trail]
            for r in rel_trail:
                tail.insert(0, tail[0] - r)
            borders += tail
            if pointer > n_env + 1:
                self.fault("grid", f"bs_pointer {pointer} over {n_env + 1}{label}")
        if any(b <= a for a, b in zip(borders, borders[1:])):
            self.fault("grid", f"borders {borders} not increasing{label}")
        if ch.trail is not None and borders[0] != ch.trail:
            self.fault("grid", f"first border {borders[0]} does not meet the last frame's {ch.trail}{label}")
        ch.trail = borders[-1] - TIME_SLOTS
        return {"res": res, "borders": borders, "amp_res": amp_res, "n_noise": 1 if n_env == 1 else 2}

    def dtdf(self, bits, grid):
        env = [bits.read(1) for _ in grid["res"]]
        noise = [bits.read(1) for _ in range(grid["n_noise"])]
        return env, noise

    def invf(self, bits, element):
        bits.read(2 * (len(element.tables[2]) - 1))

    def harmonics(self, bits, element):
        if bits.read(1):
            n_high = len(element.tables[1]) - 1
            bits.read(n_high)
            self.count("sinusoids", n_high)

    def envelope(self, bits, element, ch, grid, dirs, kind, balance):
        amp_res = grid["amp_res"]
        f_low, f_high, _ = element.tables
        if grid["amp_res"] == 0:
            names, start_bits, hi = ("env_1_5dB", 6 if balance else 7, 48 if balance else 127)
        else:
            names, start_bits, hi = ("env_3_0dB", 5 if balance else 6, 24 if balance else 63)
        suffix = names.replace("env_", "env_bal_") if balance else names
        t_table, f_table = "t_huffman_" + suffix, "f_huffman_" + suffix
        delta = 2 if balance else 1
        for e, res in enumerate(grid["res"]):
            edges = f_high if res else f_low
            n = len(edges) - 1
            if dirs[e] == 0:
                lav = self.tables.sbr_lav[f_table]
                values = [delta * bits.read(start_bits)]
                for _ in range(1, n):
                    values.append(values[-1] + delta * (bits.huff(self.tables.sbr[f_table]) - lav))
            else:
                lav = self.tables.sbr_lav[t_table]
                if ch.env is None:
                    self.fault(kind, f"envelope {e} time-coded with no earlier envelope to add to")
                    previous = [0] * n
                else:
                    if ch.amp_res is not None and ch.amp_res != amp_res and e == 0:
                        self.fault(kind, f"envelope {e} time-coded across a change of amplitude resolution")
                    prev_edges = f_high if ch.env_res else f_low
                    previous = [ch.env[self.lower_band(prev_edges, edges[k])] for k in range(n)]
                values = [previous[k] + delta * (bits.huff(self.tables.sbr[t_table]) - lav) for k in range(n)]
            self.count(kind, n)
            bad = [v for v in values if not 0 <= v <= hi]
            if bad:
                self.fault(kind, f"envelope {e} ({'time' if dirs[e] else 'frequency'} coded) values {values} "
                                 f"outside 0..{hi}")
            ch.env, ch.env_res, ch.amp_res = values, res, amp_res

    @staticmethod
    def lower_band(edges, freq):
        """Index of the band of `edges` that holds QMF band `freq`."""
        for i in range(len(edges) - 1):
            if edges[i] <= freq < edges[i + 1]:
                return i
        return len(edges) - 2

    def noise(self, bits, element, ch, grid, dirs, kind, balance):
        n = len(element.tables[2]) - 1
        hi = 24 if balance else 30
        delta = 2 if balance else 1
        f_table = "f_huffman_env_bal_3_0dB" if balance else "f_huffman_env_3_0dB"
        t_table = "t_huffman_noise_bal_3_0dB" if balance else "t_huffman_noise_3_0dB"
        for e in range(grid["n_noise"]):
            if dirs[e] == 0:
                lav = self.tables.sbr_lav[f_table]
                values = [delta * bits.read(5)]
                for _ in range(1, n):
                    values.append(values[-1] + delta * (bits.huff(self.tables.sbr[f_table]) - lav))
            else:
                lav = self.tables.sbr_lav[t_table]
                if ch.noise is None:
                    self.fault(kind, f"noise floor {e} time-coded with no earlier floor to add to")
                    previous = [0] * n
                else:
                    previous = ch.noise
                values = [previous[k] + delta * (bits.huff(self.tables.sbr[t_table]) - lav) for k in range(n)]
            self.count(kind, n)
            bad = [v for v in values if not 0 <= v <= hi]
            if bad:
                self.fault(kind, f"noise floor {e} ({'time' if dirs[e] else 'frequency'} coded) values {values} "
                                 f"outside 0..{hi}")
            ch.noise = values

    def extended(self, bits, element):
        if not bits.read(1):
            return
        size = bits.read(4)
        if size == 15:
            size += bits.read(8)
        end = bits.pos + 8 * size
        if end > bits.limit:
            raise StreamError(f"extended data of {size} bytes passes the fill element's end")
        left = 8 * size
        while left > 7:
            start = bits.pos
            ext_id = bits.read(2)
            if ext_id == 0:
                self.panning(bits, element)
            else:
                self.fault("extension", f"extension id {ext_id} is not written by this coder")
                bits.pos = end
            left -= bits.pos - start
            if left < 0:
                raise StreamError(f"extension data passes its {size} bytes")
            if ext_id == 0 and left >= 8:
                self.fault("extension", f"{left} bits left after the panning data in {size} bytes")
            break
        bits.pos = end

    def panning(self, bits, element):
        icc_present, iid_present = bits.read(1), bits.read(1)
        self.count("panning frames")
        for kind, present, bands, lo in (("icc", icc_present, PAN_ICC_BANDS, 0),
                                         ("iid", iid_present, PAN_IID_BANDS, -7)):
            hi = 7
            if not present:
                element.pan_prev[kind] = None  # zeros to one reader, held to another
                continue
            time_coded = bits.read(1)
            table = self.tables.pan[f"{kind}_{'time' if time_coded else 'freq'}"]
            deltas = [bits.huff(table) - 32 for _ in range(bands)]
            if time_coded:
                if element.pan_prev[kind] is None:
                    self.fault(f"panning {kind}", "time coded after a frame that did not carry it")
                values = [p + d for p, d in zip(element.pan_prev[kind] or [0] * bands, deltas)]
            else:
                values = [deltas[0]]
                for d in deltas[1:]:
                    values.append(values[-1] + d)
            self.count(f"panning {kind}", bands)
            bad = [v for v in values if not lo <= v <= hi]
            if bad:
                self.fault(f"panning {kind}", f"{'time' if time_coded else 'frequency'} coded indices {values} "
                                              f"outside {lo}..{hi}")
            element.pan_prev[kind] = values


def main(paths):
    tables = Tables()
    status = 0
    for path in paths:
        checker = Checker(tables)
        try:
            faults = checker.check_file(path)
        except StreamError as e:
            faults = checker.faults + [("stream", str(e))]
        for _, text in faults:
            print(text)
        status |= 1 if faults else 0
        print(f"{path}: {len(faults)} faults; values read: {checker.counts}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
