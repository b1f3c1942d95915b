"""Hostile hooks: `default` and the decoder's hooks re-entering every method, decoding or
packing again to any depth, looking at or mutating partly built containers, and holding a
stalled Unpacker in a cycle. Every call gives its documented result or a clear exception;
cases that could crash run in a child process."""

import gc
import io
import weakref

import pytest

from callers import (
    PACK_REENTRY,
    REENTRY_CALLS,
    Marker,
    child,
)
from conftest import h, run_child
from quoril import (
    ExtType,
    OutOfData,
    Packer,
    Unpacker,
    packb,
    unpackb,
)

# Nesting: hooks that decode or pack again.

NESTING = r"""
import sys, threading
import quoril
from quoril import ExtType, Unpacker, packb, unpackb

kind, where, depth = sys.argv[1], sys.argv[2], int(sys.argv[3])

class Node:
    # Made one level at a time by `default`: a deep chain of objects would itself overflow
    # a small stack when freed.
    def __init__(self, depth):
        self.depth = depth

def build():
    value = None
    for _ in range(depth):
        if kind in ("ext_hook", "unpacker", "unpacker_source"):
            value = ExtType(1, packb(value))
        elif kind == "object_hook":
            value = {"p": packb(value)}
        elif kind == "list_hook":
            value = [packb(value)]
    return value

def ext_hook(code, data):
    return unpackb(data, ext_hook=ext_hook)

def via_unpacker(code, data):
    u = Unpacker(ext_hook=via_unpacker)
    u.feed(data)
    return u.unpack()

def via_source(code, data):
    import io
    return Unpacker(io.BytesIO(data), ext_hook=via_source).unpack()

def object_hook(d):
    return unpackb(d["p"], object_hook=object_hook) if "p" in d else d

def list_hook(items):
    if len(items) == 1 and isinstance(items[0], bytes):
        return unpackb(items[0], list_hook=list_hook)
    return items

def inner(node):
    return Node(node.depth - 1) if node.depth > 1 else None

def default(node):
    return packb(inner(node), default=default)

def packer_default(node):
    return quoril.Packer(default=packer_default).pack(inner(node))

def run():
    value = build() if kind not in ("packb", "packer") else Node(depth)
    try:
        if kind == "ext_hook":
            ok = unpackb(packb(value), ext_hook=ext_hook) is None
        elif kind == "unpacker":
            ok = via_unpacker(0, packb(value)) is None
        elif kind == "unpacker_source":
            ok = via_source(0, packb(value)) is None
        elif kind == "object_hook":
            ok = unpackb(packb(value), object_hook=object_hook) is None
        elif kind == "list_hook":
            ok = unpackb(packb(value), list_hook=list_hook) is None
        elif kind == "packb":
            out = packb(value, default=default)
            for _ in range(depth + 1):
                out = unpackb(out)
            ok = out is None
        else:
            out = quoril.Packer(default=packer_default).pack(value)
            for _ in range(depth + 1):
                out = unpackb(out)
            ok = out is None
        print("ok" if ok else "wrong value")
    except RecursionError:
        print("RecursionError")

if where == "thread":
    threading.stack_size(256 * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
"""

NESTING_KINDS = [
    "ext_hook",
    "object_hook",
    "list_hook",
    "unpacker",
    "unpacker_source",
    "packb",
    "packer",
]


@child
@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("kind", NESTING_KINDS)
def test_nested_calls_end_in_recursion_error_or_succeed(kind, where):
    out = run_child(NESTING, kind, where, 2000).split()
    assert out in (["ok"], ["RecursionError"])


@child
@pytest.mark.parametrize("kind", NESTING_KINDS)
def test_moderate_nesting_succeeds(kind):
    assert run_child(NESTING, kind, "main", 50).split() == ["ok"]


# Hooks and default re-entering every method.

HOOKS = {
    "object_hook": ("81 a1 61 01", {"a": 1}),
    "object_pairs_hook": ("81 a1 61 01", [("a", 1)]),
    "list_hook": ("92 01 02", [1, 2]),
    "ext_hook": ("d4 05 78", ExtType(5, b"x")),
}


@pytest.mark.parametrize("outer", ["unpack", "next", "source"])
@pytest.mark.parametrize("hook_name", HOOKS)
def test_decoder_hooks_reentering_every_method(hook_name, outer):
    wire, value = HOOKS[hook_name]
    seen = []

    def hook(*args):
        for _name, call, message in REENTRY_CALLS:
            with pytest.raises(RuntimeError) as info:
                call(u)
            seen.append(str(info.value) == message)
        seen.append(0 <= u.tell() < len(data))
        if hook_name == "ext_hook":
            return ExtType(*args)
        return args[0] if hook_name != "object_pairs_hook" else list(args[0])

    data = h(wire) + h("05")
    if outer == "source":
        u = Unpacker(io.BytesIO(data), read_size=2, **{hook_name: hook})
    else:
        u = Unpacker(**{hook_name: hook})
        u.feed(data)
    first = u.unpack() if outer != "next" else next(u)
    assert first == value
    assert seen == [True] * (len(REENTRY_CALLS) + 1)
    assert u.unpack() == 5 and u.tell() == len(data)


PACKER_CALLS = [
    lambda p: p.pack(1),
    lambda p: p.pack_map_pairs([(1, 2)]),
    lambda p: p.pack_ext_type(1, b"a"),
    lambda p: p.pack_array_header(1),
    lambda p: p.pack_map_header(1),
    lambda p: p.reset(),
]


@pytest.mark.parametrize("outer", ["pack", "pack_map_pairs"])
def test_default_reentering_every_packer_method(outer):
    seen = []

    def default(o):
        for call in PACKER_CALLS:
            with pytest.raises(RuntimeError) as info:
                call(p)
            seen.append(str(info.value) == PACK_REENTRY)
        with pytest.raises(RuntimeError):
            p.__init__()
        with pytest.raises(BufferError):
            memoryview(p)
        return o.n

    p = Packer(default=default)
    if outer == "pack":
        assert p.pack([Marker(3), 4]) == h("92 03 04")
    else:
        assert p.pack_map_pairs([(Marker(3), 4), (5, Marker(6))]) == h("82 03 04 05 06")
    assert set(seen) == {True}
    assert p.pack(7) == h("07")


def test_datetime_offset_reentering_the_packer():
    import datetime

    class Tz(datetime.tzinfo):
        def utcoffset(self, dt):
            p.pack(1)

    p = Packer(datetime=True)
    with pytest.raises(RuntimeError, match=PACK_REENTRY):
        p.pack([datetime.datetime(2000, 1, 1, tzinfo=Tz())])
    assert p.pack(2) == h("02")


def test_int_subclass_comparison_reenters_and_mutates():
    class Sneaky(int):
        def __gt__(self, other):
            with pytest.raises(RuntimeError):
                p.pack(0)
            box.clear()
            return int(self) > other

    box = [Sneaky(5), 6, 7]
    p = Packer()
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        p.pack(box)
    assert p.pack(1) == h("01")


def test_nested_calls_on_other_objects_are_allowed():
    inner = Packer()

    def default(m):
        return ExtType(1, inner.pack([m.n, packb({"n": m.n})]))

    def ext_hook(code, data):
        values = unpackb(data)
        return (values[0], unpackb(values[1]))

    out = packb([Marker(1), {"k": Marker(2)}], default=default)
    assert unpackb(out, ext_hook=ext_hook) == [(1, {"n": 1}), {"k": (2, {"n": 2})}]


PARTLY_BUILT = r"""
import gc, sys
from quoril import Unpacker, packb, unpackb

case = sys.argv[1]

def show_all():
    for o in gc.get_objects():
        if type(o) in (list, tuple, dict) and len(o) < 64:
            repr(o)
            for _ in (o.items() if type(o) is dict else o):
                pass

def hook(x):
    show_all()
    return x

doc = [1, [2, (3, {"k": [4]})], "s", {"m": [5, 6]}, 7]
wire = packb(doc)
if case == "list_hook":
    print(unpackb(wire, list_hook=hook))
elif case == "tuple list_hook":
    print(unpackb(wire, list_hook=hook, use_list=False))
elif case == "object_hook":
    print(unpackb(wire, object_hook=hook))
elif case == "object_pairs_hook":
    print(unpackb(wire, object_pairs_hook=hook))
elif case == "ext_hook":
    ext_wire = packb([1, [2, (3,)], __import__("quoril").ExtType(1, b"x"), 4])
    print(unpackb(ext_wire, ext_hook=lambda c, d: hook(d), use_list=False))
elif case == "stalled":
    u = Unpacker(use_list=False)
    u.feed(wire[:-3])
    try:
        u.unpack()
    except Exception as exc:
        print(type(exc).__name__)
    show_all()
    u.feed(wire[-3:])
    print(u.unpack())
elif case.startswith("mutate"):
    def grab(x):
        for o in gc.get_objects():
            if type(o) is list and len(o) > 0 and type(o[0]) is str and o[0] == "MARK-partly":
                if case == "mutate clear":
                    o.clear()
                elif case == "mutate extend":
                    o.extend(range(50))
                else:
                    o.append(o)
        return x
    got = unpackb(packb(["MARK-partly", [1], 2, 3, [4]]), list_hook=grab)
    print(type(got).__name__)
"""


AS_LISTS = "[1, [2, [3, {'k': [4]}]], 's', {'m': [5, 6]}, 7]"
AS_TUPLES = "(1, (2, (3, {'k': (4,)})), 's', {'m': (5, 6)}, 7)"
LOOKED_AT = {
    "list_hook": [AS_LISTS],
    "tuple list_hook": [AS_TUPLES],
    "object_hook": [AS_LISTS],
    "object_pairs_hook": ["[1, [2, [3, [('k', [4])]]], 's', [('m', [5, 6])], 7]"],
    "ext_hook": ["(1, (2, (3,)), b'x', 4)"],
    "stalled": ["OutOfData", AS_TUPLES],
}


@child
@pytest.mark.parametrize("case", LOOKED_AT)
def test_partly_built_containers_are_safe_to_look_at(case):
    assert run_child(PARTLY_BUILT, case).splitlines() == LOOKED_AT[case]


@child
@pytest.mark.parametrize("case", ["mutate clear", "mutate extend", "mutate append itself"])
def test_partly_built_list_mutated_by_a_hook(case):
    assert run_child(PARTLY_BUILT, case).split() == ["list"]


class ReenteringExport:
    """Bytes for feed() whose buffer export first runs `action`."""

    def __init__(self, action, data):
        self.action, self.data = action, data

    def __buffer__(self, flags):
        self.action()
        return memoryview(self.data)

    def __release_buffer__(self, view):
        view.release()


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda u: u.feed(h("03 04")), [[1, 3], 4, 2, 5]),
        (lambda u: pytest.raises(OutOfData, u.unpack), [[1, 2], 5]),
        (lambda u: u.__init__(), [2, 5]),
    ],
    ids=["feeds", "unpacks", "re-initialises"],
)
def test_feed_whose_buffer_export_reenters(action, expected):
    u = Unpacker()
    u.feed(h("92 01"))
    with pytest.raises(OutOfData):
        u.unpack()
    u.feed(ReenteringExport(lambda: action(u), h("02 05")))
    assert list(u) == expected


# Garbage collection through a stalled Unpacker.


class Holder:
    """A hook's result that refers back to the Unpacker."""


STALLED = [
    ("array slot", "92 80", "object_hook", {}),
    ("tuple slot", "92 80", "object_hook", {"use_list": False}),
    ("pending key", "81 80", "object_hook", {"strict_map_key": False}),
    ("dict value", "82 a1 61 80", "object_hook", {}),
    ("pairs list", "82 a1 61 80", "object_pairs_hook", {}),
    ("ext result", "93 01 d4 01 00", "ext_hook", {}),
    ("list_hook result", "92 90", "list_hook", {}),
]


@pytest.mark.parametrize("name, wire, hook_name, options", STALLED, ids=[s[0] for s in STALLED])
def test_stalled_unpacker_in_a_cycle_dies(name, wire, hook_name, options):
    refs = []

    def hook(*args):
        held = Holder()
        held.u = box.pop()
        refs.append(weakref.ref(held))
        return held

    box = []
    u = Unpacker(**{hook_name: hook}, **options)
    box.append(u)
    u.feed(h(wire))
    with pytest.raises(OutOfData):
        u.unpack()
    del u, hook
    gc.collect()
    # The only path back to the Unpacker runs through what its decoder holds.
    assert len(refs) == 1 and refs[0]() is None


def test_reinit_releases_the_old_hooks_in_parameter_order():
    released = []

    class Hook:
        def __init__(self, name):
            self.name = name

        def __call__(self, *args):
            return args[-1]

        def __del__(self):
            released.append(self.name)

    unpacker = Unpacker(
        object_hook=Hook("object_hook"), list_hook=Hook("list_hook"), ext_hook=Hook("ext_hook")
    )
    unpacker.__init__()
    assert released == ["object_hook", "list_hook", "ext_hook"]
