"""Hostile wire data met by the decoder: after a failed item the next one is the next real
one, and headers presize only what the input can hold."""

import io

import pytest

from callers import (
    child,
)
from conftest import h, run_child
from quoril import (
    FormatError,
    OutOfData,
    StackError,
    Unpacker,
)

# After a decoding error, the next item is the next real one.


def raise_value(*args):
    raise KeyError("hook refused")


# (id, options, wire, first error, tell after it, what follows)
AFTER_ERRORS = [
    ("utf-8", {}, "a2 ff fe 05 06", UnicodeDecodeError, 3, [5, 6]),
    ("utf-8 key", {}, "81 a1 ff 01 05", UnicodeDecodeError, 4, [5]),
    ("utf-8 nested", {}, "92 a1 ff 91 01 05", UnicodeDecodeError, 5, [5]),
    ("max_str_len", {"max_str_len": 1}, "a2 61 62 05", ValueError, 3, [5]),
    ("max_bin_len", {"max_bin_len": 1}, "c4 02 61 62 05", ValueError, 4, [5]),
    ("max_array_len nested", {"max_array_len": 1}, "91 92 01 02 05", ValueError, 4, [5]),
    ("max_map_len", {"max_map_len": 0}, "81 a1 61 01 05", ValueError, 4, [5]),
    ("max_ext_len", {"max_ext_len": 0}, "d4 05 00 05", ValueError, 3, [5]),
    ("object_hook raises", {"object_hook": raise_value}, "92 81 a1 61 01 02 05", KeyError, 6, [5]),
    ("list_hook raises", {"list_hook": raise_value}, "92 01 02 05", KeyError, 3, [5]),
    ("ext_hook raises", {"ext_hook": raise_value}, "91 d4 01 00 05", KeyError, 4, [5]),
    ("timestamp length", {}, "d5 ff 00 00 05", ValueError, 4, [5]),
    ("timestamp nanoseconds", {}, "92 d7 ff ff ff ff ff 00 00 00 00 01 05", ValueError, 12, [5]),
    ("strict_map_key", {}, "81 01 02 05", ValueError, 3, [5]),
    ("strict_map_key nested", {}, "82 a1 61 81 01 02 a1 62 03 05", ValueError, 9, [5]),
    ("unhashable key", {"strict_map_key": False}, "81 91 01 02 05", TypeError, 4, [5]),
    ("two failures", {}, "a1 ff 91 a1 fe 05", UnicodeDecodeError, 2, [UnicodeDecodeError, 5]),
]


def outcomes(u, data, piece):
    """Feeds `data` in pieces and reads all it can after each; errors are recorded by type."""
    got, tells = [], []
    for i in range(0, len(data), piece):
        u.feed(data[i : i + piece])
        for _ in range(len(data) + 2):  # an error that repeats in place must not spin
            try:
                got.append(u.unpack())
            except OutOfData:
                break
            except Exception as exc:  # noqa: BLE001 - the type is the result
                got.append(type(exc))
            tells.append(u.tell())
    return got, tells


@pytest.mark.parametrize("piece", [1000, 1, 2, 3])
@pytest.mark.parametrize(
    "name, options, wire, exc, tell_after, rest", AFTER_ERRORS, ids=[row[0] for row in AFTER_ERRORS]
)
def test_failed_item_is_skipped_whole(name, options, wire, exc, tell_after, rest, piece):
    data = h(wire)
    got, tells = outcomes(Unpacker(**options), data, piece)
    assert got == [exc] + rest
    assert tells[-1] == len(data)
    if piece == 1000:
        assert tells[0] == tell_after


@pytest.mark.parametrize(
    "name, options, wire, exc, tell_after, rest", AFTER_ERRORS, ids=[row[0] for row in AFTER_ERRORS]
)
def test_failed_item_is_skipped_whole_from_a_source(name, options, wire, exc, tell_after, rest):
    data = h(wire)
    u = Unpacker(io.BytesIO(data), read_size=1, **options)
    got = []
    for _ in range(len(data) + 2):
        try:
            got.append(u.unpack())
        except OutOfData:
            break
        except Exception as exc_:  # noqa: BLE001
            got.append(type(exc_))
    assert got == [exc] + rest and u.tell() == len(data)


def test_no_hook_runs_inside_a_failed_item():
    calls = []

    def record(x):
        calls.append(x)
        return x

    u = Unpacker(list_hook=record, object_hook=record)
    u.feed(h("93 a1 ff 91 01 81 a1 61 02 91 05"))
    with pytest.raises(UnicodeDecodeError):
        u.unpack()
    assert u.unpack() == [5] and calls == [[5]]


@pytest.mark.parametrize(
    "wire, exc, offset",
    [
        ("92 01 c1 05", FormatError, 2),
        ("91 91 c1", FormatError, 2),
        ("91" * 1024 + "90", StackError, 1024),
        ("81 a1 61" * 1024 + "90", StackError, 3072),
    ],
    ids=["FormatError", "FormatError nested", "StackError", "StackError maps"],
)
def test_format_and_stack_errors_are_sticky(wire, exc, offset):
    u = Unpacker()
    u.feed(h(wire))
    for _ in range(3):
        with pytest.raises(exc):
            u.unpack()
        assert u.tell() == offset


# Presizing and partly built containers.

PRESIZE = r"""
import sys, tracemalloc
from quoril import OutOfData, Unpacker, unpackb

shape, api = sys.argv[1], sys.argv[2]
header = {"tuple": "dd 01 00 00 00", "list": "dd 01 00 00 00", "pairs": "df 01 00 00 00",
          "dict": "df 01 00 00 00"}[shape]
options = {"tuple": {"use_list": False}, "list": {}, "pairs": {"object_pairs_hook": list},
           "dict": {"strict_map_key": False}}[shape]
data = bytes.fromhex(header * 4)
tracemalloc.start()
if api == "Unpacker":
    u = Unpacker(**options)
    u.feed(data)
    try:
        u.unpack()
    except OutOfData:
        pass
else:
    try:
        unpackb(data, max_array_len=2**31 - 1, max_map_len=2**31 - 1, **options)
    except ValueError:
        pass
print(tracemalloc.get_traced_memory()[1] // 1024)
"""


@child
@pytest.mark.parametrize("api", ["Unpacker", "unpackb"])
@pytest.mark.parametrize("shape", ["tuple", "list", "pairs", "dict"])
def test_headers_presize_only_what_the_input_can_hold(shape, api):
    peak_kib = int(run_child(PRESIZE, shape, api))
    assert peak_kib < 4096, f"{peak_kib} KiB for 20 bytes"


@pytest.mark.parametrize("options", [{}, {"use_list": False}, {"object_pairs_hook": list}])
def test_containers_grow_as_items_arrive(options):
    u = Unpacker(**options, strict_map_key=False)
    pairs = "object_pairs_hook" in options
    u.feed(h("de 01 2c") if pairs else h("dc 01 2c"))
    items = bytes(range(100)) * 6 if pairs else bytes(range(100)) * 3
    for i in range(len(items)):
        with pytest.raises(OutOfData):
            u.unpack()
        u.feed(items[i : i + 1])
    got = u.unpack()
    if pairs:
        assert got == [(k, k + 1) for k in range(0, 100, 2)] * 6
    else:
        assert got == (list if not options else tuple)(range(100)) * 3
