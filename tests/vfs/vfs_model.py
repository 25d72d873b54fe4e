#!/usr/bin/env python3
"""An independent model of the package file (".vfs") for tests, written from the format's
description in docs/package-format.md. It builds packages (worked examples, and hostile ones for
the tests that need them) and parses packages our code wrote, checking every rule it knows.

Command line (each writes its result file, then exits 0; any failure exits 1 with the reason on
stderr):
    vfs_model.py build SPEC.json OUT.vfs      a package from a spec (see build_package)
    vfs_model.py parse IN.vfs OUT.json        header, entries with resolved links, file bytes
    vfs_model.py inflate IN OUT               zlib stream -> bytes
    vfs_model.py deflate IN OUT               bytes -> zlib stream at the default level
    vfs_model.py unlzma86 IN OUT              Lzma86 data -> bytes (filter byte 0; with byte 1,
                                              Python's branch filter keeps the last 4 bytes
                                              back, since the stream has no end mark, and the
                                              size check then refuses)
    vfs_model.py lzma86 IN OUT [SIZE]         bytes -> Lzma86 data with an end mark; SIZE, when
                                              given, is written as the unpacked size instead
    vfs_model.py coder KEY IN OUT             bytes -> letters of the coder alphabet KEY
    vfs_model.py check IN.vfs SPEC.json       IN holds what SPEC describes: the same entries in
                                              the same order and tree, with the same bytes
"""
import json
import lzma
import struct
import sys
import zlib

HEADER_SIZE = 156
BLOCK_AREA_START = 156
HEAD_TAG = 0x68656164
FREE_TAG = 0x66726565
TAIL_TAG = 0x7461696C
MAGIC = 0x20736676
RECORD_FIXED = 60  # tag, name length, 52-byte field block
BLOCK_HEADER = 16
KIND_FILE = 1
KIND_DIR = 2

# The letter coder's alphabets by key id: part of the format.
CODER_ALPHABETS = [
    "KXMBQDVRHTZLCPWF",
    "GNSYAEJOUBIDKRMT",
    "PLZHWCQFXVNEAYGS",
    "DRTMIKBOJWUFZLHC",
    "YVAGNXSEPQJDTKWO",
]

# magic, info A, unit size, info B, free units, first free, FDT offset, reserved 38,
# data filter, FDT filter id, FDT key id, reserved 87.
HEADER_FORMAT = "<7I38sBBB87s"
assert struct.calcsize(HEADER_FORMAT) == HEADER_SIZE
FIELDS_FORMAT = "<8I16sI"  # file size, stored size, kind, first block, parent, next, previous,
assert struct.calcsize(FIELDS_FORMAT) == 52  # first child, reserved, tail


class FormatError(Exception):
    pass


# ---- filters --------------------------------------------------------------------------------

def coder_encode(data, key):
    alphabet = CODER_ALPHABETS[key]
    return "".join(alphabet[b >> 4] + alphabet[b & 15] for b in data).encode("ascii")


def coder_decode(text, key):
    alphabet = CODER_ALPHABETS[key]
    text = text.split(b"\0", 1)[0]
    out = bytearray()
    for i in range(0, len(text) // 2 * 2, 2):
        hi, lo = chr(text[i]), chr(text[i + 1])
        out.append(alphabet.index(hi) * 16 + alphabet.index(lo) if hi in alphabet and lo in alphabet else 0)
    return bytes(out)


def lzma86_encode(data, stated_size=None):
    # The "alone" layout is the Lzma86 layout without its first byte (0: no branch filter).
    alone = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE))
    alone[5:13] = struct.pack("<Q", len(data) if stated_size is None else stated_size)
    return b"\0" + bytes(alone)


def lzma86_decode(stored):
    if len(stored) < 14:
        raise FormatError("lzma86 header cut")
    size = struct.unpack_from("<Q", stored, 6)[0]
    if stored[0] == 0:
        # As "alone" data with an unknown size the decoder needs no end mark: cut at the size.
        alone = stored[1:6] + b"\xff" * 8 + stored[14:]
        out = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(alone, max_length=size)
    elif stored[0] == 1:
        props = stored[1]
        lc, rest = props % 9, props // 9
        filters = [{"id": lzma.FILTER_X86},
                   {"id": lzma.FILTER_LZMA1, "lc": lc, "lp": rest % 5, "pb": rest // 5,
                    "dict_size": struct.unpack_from("<I", stored, 2)[0]}]
        out = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=filters).decompress(stored[14:], max_length=size)
    else:
        raise FormatError("lzma86 filter byte %d" % stored[0])
    if len(out) != size:
        raise FormatError("lzma86 gave %d bytes, header says %d" % (len(out), size))
    return out


def data_filter(header):
    """'zlib', 'lzma' or None, from info B and the data filter byte."""
    if header["info_b"] == 2:
        return "lzma"
    return {0: "zlib", 1: "lzma"}.get(header["data_filter"])


def fdt_filtered(header):
    """The table is filtered when the coder (id 1) takes the key (0-4)."""
    return header["fdt_filter_id"] == 1 and header["fdt_key_id"] <= 4


def encode_data(kind, data):
    if kind == "zlib":
        return zlib.compress(data)
    if kind == "lzma":
        return lzma86_encode(data)
    return data


def decode_data(kind, stored):
    if kind == "zlib":
        return zlib.decompress(stored)
    if kind == "lzma":
        return lzma86_decode(stored)
    return stored


# ---- header ---------------------------------------------------------------------------------

HEADER_KEYS = ["magic", "info_a", "unit_size", "info_b", "free_units", "first_free", "fdt_offset",
               "reserved1", "data_filter", "fdt_filter_id", "fdt_key_id", "reserved2"]


def new_header():
    return {"magic": MAGIC, "info_a": 0, "unit_size": 512, "info_b": 0, "free_units": 0, "first_free": 0,
            "fdt_offset": 0, "reserved1": bytes(38), "data_filter": 0, "fdt_filter_id": 1, "fdt_key_id": 0,
            "reserved2": bytes(87)}


def pack_header(h):
    return struct.pack(HEADER_FORMAT, *[h[k] for k in HEADER_KEYS])


def unpack_header(raw):
    if len(raw) < HEADER_SIZE:
        raise FormatError("header cut: %d bytes" % len(raw))
    return dict(zip(HEADER_KEYS, struct.unpack_from(HEADER_FORMAT, raw)))


# ---- building -------------------------------------------------------------------------------

def units_for(n, unit):
    return (n + BLOCK_HEADER + unit - 1) // unit


def build_package(spec):
    """spec: {"header": {field: value...}, "entries": [{"path": "d\\a.txt", "data": "hex"} or
    {"path": "d\\", "dir": true}], "names": "ansi code page", "patches": [{"at": offset, "hex":
    bytes}]}. Entries are created in order, missing folders first, each file's bytes appended as one
    block; records in creation order. Patches then overwrite (or extend) the finished bytes, for
    hostile packages."""
    header = new_header()
    for key, value in spec.get("header", {}).items():
        header[key] = bytes.fromhex(value) if key.startswith("reserved") else value
    unit = header["unit_size"]
    codepage = spec.get("names", "cp1252")
    kind = data_filter(header)
    records = []  # dicts: name, fields, parent index
    by_path = {}
    blocks = bytearray()

    def entry(path, is_dir):
        if path in by_path:
            return by_path[path]
        parent_path, _, name = path.rpartition("\\")
        parent = entry(parent_path, True) if parent_path else None
        records.append({"name": name.encode(codepage), "parent": parent, "kind": KIND_DIR if is_dir else KIND_FILE,
                        "file_size": 0, "stored_size": 0, "first_block": 0,
                        "reserved": bytes(16)})
        by_path[path] = len(records) - 1
        return by_path[path]

    for e in spec["entries"]:
        path = e["path"].rstrip("\\")
        index = entry(path, e.get("dir", False) or e["path"].endswith("\\"))
        if "data" in e:
            data = bytes.fromhex(e["data"])
            stored = encode_data(kind, data)
            r = records[index]
            r["file_size"], r["stored_size"] = len(data), len(stored)
            if not stored:
                continue  # nothing to store: no block
            start = BLOCK_AREA_START + len(blocks)
            used = units_for(len(stored), unit)
            block = struct.pack("<4I", HEAD_TAG, used, 0, len(stored)) + stored
            blocks += block + bytes(used * unit - len(block))
            r["first_block"] = start

    header["fdt_offset"] = BLOCK_AREA_START + len(blocks) if blocks else spec.get("fdt_offset_without_blocks", 0)
    out = bytearray(pack_header(header)) + blocks
    if header["fdt_offset"] == 0:
        return apply_patches(bytes(out), spec)
    out += bytes(header["fdt_offset"] - len(out))
    positions, p = [], header["fdt_offset"] + 4
    for r in records:
        positions.append(p)
        p += RECORD_FIXED + len(r["name"])

    def link(i):
        return 0 if i is None else positions[i]

    table = bytearray(struct.pack("<i", len(records)))
    filtered = fdt_filtered(header)
    for i, r in enumerate(records):
        siblings = [j for j, s in enumerate(records) if s["parent"] == r["parent"]]
        at = siblings.index(i)
        children = [j for j, s in enumerate(records) if s["parent"] == i]
        fields = struct.pack(FIELDS_FORMAT, r["file_size"], r["stored_size"], r["kind"], r["first_block"],
                             link(r["parent"]), link(siblings[at + 1] if at + 1 < len(siblings) else None),
                             link(siblings[at - 1] if at > 0 else None), link(children[0] if children else None),
                             r["reserved"], TAIL_TAG)
        plain = struct.pack("<II", HEAD_TAG, len(r["name"])) + r["name"] + fields
        if filtered:
            encoded = coder_encode(plain, header["fdt_key_id"])
            table += struct.pack("<II", len(encoded), len(plain)) + encoded
        else:
            table += plain
    return apply_patches(bytes(out + table), spec)


def apply_patches(raw, spec):
    raw = bytearray(raw)
    for patch in spec.get("patches", []):
        data = bytes.fromhex(patch["hex"])
        end = patch["at"] + len(data)
        raw += bytes(max(0, end - len(raw)))
        raw[patch["at"]:end] = data
    return bytes(raw)


# ---- parsing --------------------------------------------------------------------------------

def parse_package(raw, codepage="cp1252"):
    header = unpack_header(raw)
    result = {"header": {k: (v.hex() if isinstance(v, bytes) else v) for k, v in header.items()}, "entries": []}
    fdt = header["fdt_offset"]
    if fdt == 0:
        return result
    if 0 < fdt < BLOCK_AREA_START:
        raise FormatError("FDT offset %d inside the header" % fdt)
    if fdt + 4 > len(raw):
        raise FormatError("FDT offset %d past the end" % fdt)
    count = struct.unpack_from("<i", raw, fdt)[0]
    if count < 0:
        raise FormatError("negative count")
    at, position = fdt + 4, fdt + 4
    entries, positions = [], {}
    for _ in range(count):
        if fdt_filtered(header):
            if at + 8 > len(raw):
                raise FormatError("filtered record cut")
            e, d = struct.unpack_from("<II", raw, at)
            if at + 8 + e > len(raw):
                raise FormatError("encoded record cut")
            plain = coder_decode(raw[at + 8:at + 8 + e], header["fdt_key_id"])
            at += 8 + e
            if len(plain) != d:
                raise FormatError("decoded %d bytes, record says %d" % (len(plain), d))
        else:
            plain = raw[at:]
        if len(plain) < RECORD_FIXED:
            raise FormatError("record cut")
        tag, n = struct.unpack_from("<II", plain)
        if tag != HEAD_TAG:
            raise FormatError("record without the head tag")
        if RECORD_FIXED + n > len(plain) or (fdt_filtered(header) and RECORD_FIXED + n != len(plain)):
            raise FormatError("record does not hold its name")
        f = struct.unpack_from(FIELDS_FORMAT, plain, 8 + n)
        if f[9] != TAIL_TAG:
            raise FormatError("record without the tail tag")
        if not fdt_filtered(header):
            at += RECORD_FIXED + n
        positions[position] = len(entries)
        entries.append({"name": plain[8:8 + n].decode(codepage), "position": position, "file_size": f[0],
                        "stored_size": f[1], "kind": f[2], "first_block": f[3],
                        "links": {"parent": f[4], "next": f[5], "previous": f[6], "first_child": f[7]},
                        "reserved": f[8].hex()})
        position += RECORD_FIXED + n
    for e in entries:
        for name, value in e["links"].items():
            if value and (value < fdt + 4 or value not in positions):
                raise FormatError("link %s=%d names no record" % (name, value))
        e["resolved"] = {name: (positions[v] if v else None) for name, v in e["links"].items()}
    unit, kind = header["unit_size"], data_filter(header)
    for e in entries:
        if e["kind"] & 1:
            stored = read_chain(raw, header, e["first_block"], e["stored_size"])
            e["data"] = decode_data(kind, stored).hex()
    result["entries"] = entries
    result["table_end"] = at
    return result


def read_chain(raw, header, first, size):
    unit, fdt = header["unit_size"], header["fdt_offset"]
    out, cur, seen = bytearray(), first, set()
    while cur != 0:
        if cur in seen or cur < BLOCK_AREA_START or cur >= fdt or (cur - BLOCK_AREA_START) % unit:
            raise FormatError("chain broken at %d" % cur)
        seen.add(cur)
        tag, units, nxt, n = struct.unpack_from("<4I", raw, cur)
        if tag != HEAD_TAG or units == 0 or cur + units * unit > fdt:
            raise FormatError("bad block at %d" % cur)
        if n > size - len(out) or n > units * unit - BLOCK_HEADER:
            raise FormatError("block at %d holds too much" % cur)
        out += raw[cur + BLOCK_HEADER:cur + BLOCK_HEADER + n]
        cur = nxt
    if len(out) != size:
        raise FormatError("chain ends after %d of %d bytes" % (len(out), size))
    return bytes(out)


def check_package(raw, spec):
    """Compares a package (its blocks and filtered bytes may differ) with the model's own build."""
    ours, model = parse_package(raw), parse_package(build_package(spec))
    for key, value in spec.get("header", {}).items():
        if ours["header"][key] != value:
            raise FormatError("header %s: %r, spec %r" % (key, ours["header"][key], value))
    compared = ["name", "kind", "file_size", "resolved", "reserved", "data"]
    got = [{k: e.get(k) for k in compared} for e in ours["entries"]]
    want = [{k: e.get(k) for k in compared} for e in model["entries"]]
    if len(got) != len(want):
        raise FormatError("%d entries, expected %d" % (len(got), len(want)))
    for i, (g, w) in enumerate(zip(got, want)):
        for k in compared:
            if g[k] != w[k]:
                raise FormatError("entry %d (%s) %s: %.80r, expected %.80r" % (i, w["name"], k, g[k], w[k]))


def main(argv):
    command = argv[1]
    if command == "build":
        spec = json.load(open(argv[2]))
        open(argv[3], "wb").write(build_package(spec))
    elif command == "parse":
        result = parse_package(open(argv[2], "rb").read(), *(argv[4:5]))
        json.dump(result, open(argv[3], "w"), indent=1)
    elif command == "inflate":
        open(argv[3], "wb").write(zlib.decompress(open(argv[2], "rb").read()))
    elif command == "deflate":
        open(argv[3], "wb").write(zlib.compress(open(argv[2], "rb").read()))
    elif command == "unlzma86":
        open(argv[3], "wb").write(lzma86_decode(open(argv[2], "rb").read()))
    elif command == "lzma86":
        size = int(argv[4]) if len(argv) > 4 else None
        open(argv[3], "wb").write(lzma86_encode(open(argv[2], "rb").read(), size))
    elif command == "check":
        check_package(open(argv[2], "rb").read(), json.load(open(argv[3])))
    elif command == "coder":
        open(argv[4], "wb").write(coder_encode(open(argv[3], "rb").read(), int(argv[2])))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    try:
        main(sys.argv)
    except (FormatError, zlib.error, lzma.LZMAError, ValueError, KeyError) as e:
        sys.stderr.write("%s: %s\n" % (type(e).__name__, e))
        sys.exit(1)
