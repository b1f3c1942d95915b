"""Writes the example files that docs/cli.md's transcript reads: calls.mp, three calls; cut.mp,
the same cut inside the third; bad.mp, the same with a byte the format never uses in the second.

    python docs/examples/make.py
"""

import math
import pathlib

from quoril import ExtType, Packer, Timestamp

HERE = pathlib.Path(__file__).resolve().parent


def calls():
    packer = Packer()
    first = packer.pack(
        {
            "id": 1,
            "method": "get",
            "params": {"key": b"\x00\x01"},
            "at": Timestamp(1_700_000_000, 250_000_000),
        }
    )
    second = packer.pack(
        {
            "id": 2,
            "method": "put",
            "params": {"key": b"k", "value": [1.5, None, True, math.nan]},
            "at": Timestamp(1_700_000_001, 0),
        }
    )
    # A map with an int key, which JSON objects cannot hold.
    third = (
        packer.pack_map_header(3)
        + b"".join(
            packer.pack(x)
            for x in ("id", 3, "error", {"code": -32601, "message": "no such method"}, 7)
        )
        + packer.pack(ExtType(42, b"raw"))
    )
    return first, second, third


def main():
    first, second, third = calls()
    whole = first + second + third
    (HERE / "calls.mp").write_bytes(whole)
    (HERE / "cut.mp").write_bytes(whole[: len(first) + len(second) + 10])
    bad = bytearray(whole)
    bad[len(first) + 4] = 0xC1  # the 1 of "id": 2
    (HERE / "bad.mp").write_bytes(bytes(bad))


if __name__ == "__main__":
    main()
