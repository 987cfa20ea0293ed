#!/usr/bin/env python3
"""Writes the test archives into a folder and prints, as JSON, what an independent reader makes of
each: python's zipfile decides which entries can be opened and read, xml.etree which documents
are well-formed. Usage: make_archives.py <folder>."""
import io
import json
import os
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zipfile


def doc(section, marker, extra=""):
    return f'<?xml version="1.0"?><{section}><Marker>{marker}</Marker>{extra}</{section}>'.encode()


def build(entries):
    """entries: (name, bytes, compression) -> zip bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method in entries:
            z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
    return buf.getvalue()


def patch_headers(data, entry_name, field_offset_local, field_offset_central, value_fmt, value):
    """Rewrites one field of an entry in both its local header and its central directory record."""
    out = bytearray(data)
    name = entry_name.encode()
    pos = 0
    while True:
        pos = out.find(b"PK\x03\x04", pos)
        if pos < 0:
            break
        n = struct.unpack_from("<H", out, pos + 26)[0]
        if out[pos + 30:pos + 30 + n] == name:
            struct.pack_into(value_fmt, out, pos + field_offset_local, value)
        pos += 4
    pos = 0
    while True:
        pos = out.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        n = struct.unpack_from("<H", out, pos + 28)[0]
        if out[pos + 46:pos + 46 + n] == name:
            struct.pack_into(value_fmt, out, pos + field_offset_central, value)
        pos += 4
    return bytes(out)


ENTRY_CAP = 64 << 20
S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
PNT = "Tav.Orb.Pnt.Config"
SIM = "Tav.Orb.Sim.Config"


def archives(folder):
    made = {}
    made["mixed.zip"] = build([
        ("a.xml", doc(PNT, "a"), D),
        ("docs/", b"", S),
        ("docs/readme.txt", doc(PNT, "readme"), S),
        ("sub/B.XML", doc(SIM, "B"), S),
        ("c.xml", b"", S),
        ("broken.xml", b"<Tav.Orb.Pnt.Config><Marker>x</Marker>", D),
        ("notxml.xml", b"\x00\x01 plain bytes", S),
        ("deep/er/E.Xml", doc(PNT, "E"), D),
    ])
    made["placeholders.zip"] = build([
        ("p.xml", doc(PNT, "{%Friendly name%}-{%Friendly name%}-{%Alarm department%}{%Equipment sequence no%}"), D),
    ])
    crc = build([("good.xml", doc(PNT, "good"), S), ("bad.xml", doc(PNT, "bad"), D), ("after.xml", doc(SIM, "after"), S)])
    made["crc.zip"] = patch_headers(crc, "bad.xml", 14, 16, "<I", 0x12345678)
    unknown = build([("first.xml", doc(PNT, "first"), S), ("odd.xml", doc(PNT, "odd"), S)])
    made["method.zip"] = patch_headers(unknown, "odd.xml", 8, 10, "<H", 77)
    # Inflates past the per-entry cap (64 MiB); tiny when deflated.
    made["big.zip"] = build([("small.xml", doc(PNT, "small"), S), ("big.xml", b" " * (ENTRY_CAP + 1), D)])
    truncated = build([("a.xml", doc(PNT, "a"), S), ("b.xml", doc(PNT, "b"), S)])
    made["truncated.zip"] = truncated[:-30]
    for name, data in made.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    # The zip tool's encryption; python can list such an archive but not read the entry.
    src = os.path.join(folder, "secret.xml")
    with open(src, "wb") as f:
        f.write(doc(PNT, "secret"))
    subprocess.run(["zip", "-q", "-j", "-P", "pw", os.path.join(folder, "encrypted.zip"), src], check=True)
    os.remove(src)
    made["encrypted.zip"] = None
    return sorted(made)


def oracle(path):
    """What must be read: either the error the load ends with (which entry), or the documents
    (section, marker) in archive order."""
    try:
        z = zipfile.ZipFile(path)
    except zipfile.BadZipFile:
        return {"error": "zip open: "}
    docs = []
    with z:
        for index, info in enumerate(z.infolist()):
            if info.flag_bits & 0x1 or info.compress_type not in (S, D):
                return {"error": f"zip entry {index}: "}
            if info.file_size > ENTRY_CAP:
                return {"error": f"zip entry {index}: "}
            if info.file_size == 0 or not info.filename.lower().endswith(".xml"):
                continue
            try:
                data = z.read(info)
            except zipfile.BadZipFile:
                continue
            try:
                text = data.decode("utf-8")
                for k, v in (("{%Alarm department%}", "000"), ("{%Equipment sequence no%}", "01"),
                             ("{%Friendly name%}", "Machine")):
                    text = text.replace(k, v)
                data = text.encode()
            except UnicodeDecodeError:
                pass
            try:
                root = ET.fromstring(data)
            except ET.ParseError:
                continue
            docs.append([root.tag, root.findtext("Marker") or ""])
    return {"docs": docs}


def main():
    folder = sys.argv[1]
    names = archives(folder)
    print(json.dumps({name: oracle(os.path.join(folder, name)) for name in names}))


if __name__ == "__main__":
    main()
