#!/usr/bin/env python3
"""Writes layout-1 checkpoint archives from JSON descriptions.

usage: make_checkpoint_archive.py JSON, an object of output path to SPEC

SPEC: {"gzip": bool, "entries": [{"name": str, "type": "file"|"dir"|"symlink",
            "data": str, "pax": {str: str}, "extents": [[offset, length], ...] | null,
            "length": int}]}
An entry with "extents" is sparse: its data is the extent bytes back to back (filled with "x"),
its size record "length" and its map record the extents.
"""
import io
import json
import sys
import tarfile


def write(out, spec):
    mode = "w:gz" if spec.get("gzip") else "w"
    with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as tar:
        for e in spec["entries"]:
            info = tarfile.TarInfo(e["name"])
            info.mtime = 1700000000
            pax = dict(e.get("pax", {}))
            data = e.get("data", "").encode()
            extents = e.get("extents")
            if e.get("many_extents"):
                n = e["many_extents"]
                extents = [[2 * i, 1] for i in range(n)]
                e["length"] = 2 * n
            if extents is not None:
                pax["VOSTREL.corvalod.sparse.size"] = str(e["length"])
                pax["VOSTREL.corvalod.sparse.map"] = ",".join(f"{o}:{n}" for o, n in extents)
                data = b"".join(bytes([ord("a") + i % 26]) * n for i, (o, n) in enumerate(extents))
            info.pax_headers = pax
            kind = e.get("type", "file")
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = "vmstate"
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    for out, spec in json.loads(sys.argv[1]).items():
        write(out, spec)
