#!/usr/bin/env python3
"""Renders native/icons/icon.svg into every icon file the program ships.

Needs rsvg-convert (Debian: librsvg2-bin). Output is deterministic for one rsvg version.
"""
import os
import struct
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
icons = os.path.join(here, "..", "icons")
svg = os.path.join(icons, "icon.svg")
root = os.path.join(here, "..", "..")


def png(size):
    return subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), svg],
                          check=True, capture_output=True).stdout


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(chunks):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in chunks)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    sizes = {s: png(s) for s in (16, 32, 48, 64, 128, 256, 512)}
    write(os.path.join(icons, "32x32.png"), sizes[32])
    write(os.path.join(icons, "128x128.png"), sizes[128])
    write(os.path.join(icons, "128x128@2x.png"), sizes[256])
    write(os.path.join(icons, "icon.ico"), ico([(s, sizes[s]) for s in (16, 32, 48, 256)]))
    write(os.path.join(icons, "icon.icns"),
          icns([(b"icp4", sizes[16]), (b"icp5", sizes[32]), (b"icp6", sizes[64]),
                (b"ic07", sizes[128]), (b"ic08", sizes[256]), (b"ic09", sizes[512])]))
    write(os.path.join(root, "src", "icon.png"), sizes[256])
    return 0


if __name__ == "__main__":
    sys.exit(main())
