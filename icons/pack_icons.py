#!/usr/bin/env python3
"""Writes ICO and ICNS containers around ready-made PNG images, in the order given.

  pack_icons.py ico OUT.ico A.png B.png ...
  pack_icons.py icns OUT.icns TYPE=A.png TYPE=B.png ...   (TYPE: ic07, ic08, ...)
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def read_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        sys.exit(f"{path}: not a PNG file")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    # Icon containers promise 32-bit images: 8-bit RGBA.
    if (depth, colour) != (8, 6):
        sys.exit(f"{path}: not 8-bit RGBA (depth {depth}, colour type {colour})")
    if width != height or width > 1024:
        sys.exit(f"{path}: {width}x{height} is not a square icon size")
    return width, data


def write_ico(out, paths):
    images = [read_png(p) for p in paths]
    if max(w for w, _ in images) > 256:
        sys.exit("ICO images are 256 px at most")
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for width, data in images:
        side = width % 256  # 256 is written as 0
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    with open(out, "wb") as f:
        f.write(header + entries + blobs)


def write_icns(out, entries):
    body = b""
    for entry in entries:
        kind, _, path = entry.partition("=")
        if len(kind) != 4 or not path:
            sys.exit(f"{entry}: expected TYPE=FILE.png")
        _, data = read_png(path)
        body += kind.encode("ascii") + struct.pack(">I", 8 + len(data)) + data
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


def main(argv):
    if len(argv) < 4 or argv[1] not in ("ico", "icns"):
        sys.exit(__doc__)
    (write_ico if argv[1] == "ico" else write_icns)(argv[2], argv[3:])


if __name__ == "__main__":
    main(sys.argv)
