"""Shared by the test_hostile_* files: the re-entry messages, the calls that re-enter an
Unpacker, and small markers for hostile callers."""

import pytest

from quoril import unpackb

PACK_REENTRY = "Packer cannot be called recursively while packing is in progress"
UNPACK_REENTRY = "Unpacker cannot be called recursively while unpacking is in progress"
FEED_REENTRY = "Unpacker.feed() cannot be called while unpacking is in progress"
INIT_REENTRY = "Unpacker.__init__() cannot be called while unpacking is in progress"
READ_BYTES_REENTRY = "Unpacker.read_bytes() cannot be called while unpacking is in progress"


def child(test):
    """Marks a test that runs a child interpreter: once under the leak hunt, in one thread."""
    test = pytest.mark.no_refleak(reason="runs a child interpreter")(test)
    return pytest.mark.thread_unsafe(reason="runs child interpreters")(test)


class Marker:
    """Unsupported by the packer, so packing one calls `default`: the hook's way in."""

    def __init__(self, n=0):
        self.n = n


def decode_whole(data):
    """Decodes `data` as exactly one item: a header that miscounts its items leaves
    bytes over (ExtraData) or runs out (ValueError), so it cannot pass."""
    return unpackb(data, strict_map_key=False)


REENTRY_CALLS = [
    ("unpack", lambda u: u.unpack(), UNPACK_REENTRY),
    ("skip", lambda u: u.skip(), UNPACK_REENTRY),
    ("next", lambda u: next(u), UNPACK_REENTRY),
    ("read_array_header", lambda u: u.read_array_header(), UNPACK_REENTRY),
    ("read_map_header", lambda u: u.read_map_header(), UNPACK_REENTRY),
    ("feed", lambda u: u.feed(b"\x01"), FEED_REENTRY),
    ("read_bytes", lambda u: u.read_bytes(1), READ_BYTES_REENTRY),
    ("__init__", lambda u: u.__init__(), INIT_REENTRY),
]
