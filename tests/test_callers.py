"""Hostile callers: hooks and `default` functions that re-enter or mutate, sources whose
`read` misbehaves, options changed after they were given, subclasses whose protocols lie,
nested calls. Every call gives its documented result or a clear exception; output is never
miscounted; cases that could crash run in a child process."""

import gc
import io
import weakref

import pytest

from conftest import h, run_child
from quoril import (
    ExtraData,
    ExtType,
    FormatError,
    OutOfData,
    Packer,
    StackError,
    Unpacker,
    packb,
    unpackb,
)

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


# File sources: read_bytes.

READ_BYTES_SOURCE = r"""
import sys
from quoril import Unpacker

method = sys.argv[1]

class Source:
    def __init__(self):
        self.data = bytes(range(1, 60))
        self.armed = False

    def read(self, n):
        if self.armed:
            self.armed = False
            try:
                result = CALLS[method]()
                print("entered", repr(result))
            except RuntimeError as exc:
                print("refused", exc)
        out, self.data = self.data[:n], self.data[n:]
        return out

src = Source()
u = Unpacker(src, read_size=4)
big = bytes(16 << 20)
CALLS = {
    "unpack": u.unpack, "skip": u.skip, "next": lambda: next(u),
    "read_array_header": u.read_array_header, "read_map_header": u.read_map_header,
    "feed": lambda: u.feed(b"\x00"), "read_bytes": lambda: u.read_bytes(1),
    "init": lambda: u.__init__(src, read_size=4),
    "init_big": lambda: u.__init__(read_size=len(big), max_buffer_size=len(big)),
    "tell": u.tell,
}
print("first", u.unpack())
src.armed = True
try:
    print("read_bytes", u.read_bytes(6).hex())
except Exception as exc:
    print("read_bytes", type(exc).__name__)
print("tell", u.tell())
try:
    print("then", u.unpack(), u.tell())
except Exception as exc:
    print("then", type(exc).__name__)
"""

READ_BYTES_CALLS = [
    ("unpack", UNPACK_REENTRY),
    ("skip", UNPACK_REENTRY),
    ("next", UNPACK_REENTRY),
    ("read_array_header", UNPACK_REENTRY),
    ("read_map_header", UNPACK_REENTRY),
    ("feed", FEED_REENTRY),
    ("read_bytes", READ_BYTES_REENTRY),
    ("init", INIT_REENTRY),
    ("init_big", INIT_REENTRY),
]


@child
@pytest.mark.parametrize("method, message", READ_BYTES_CALLS, ids=[c[0] for c in READ_BYTES_CALLS])
def test_read_bytes_source_cannot_reenter(method, message):
    out = run_child(READ_BYTES_SOURCE, method).splitlines()
    # 01 is decoded, 02 03 04 are buffered, 05 06 07 come from the source.
    assert out == ["first 1", f"refused {message}", "read_bytes 020304050607", "tell 7", "then 8 8"]


@child
def test_read_bytes_source_may_ask_the_position():
    out = run_child(READ_BYTES_SOURCE, "tell").splitlines()
    assert out[0] == "first 1" and out[1].startswith("entered ")
    assert out[2:] == ["read_bytes 020304050607", "tell 7", "then 8 8"]


class Stream:
    """Serves `data`; `fault(n)` may replace one read's result (or raise)."""

    def __init__(self, data, fault=None):
        self.data = data
        self.fault = fault

    def read(self, n):
        if self.fault is not None:
            fault, self.fault = self.fault, None
            return fault(n)
        out, self.data = self.data[:n], self.data[n:]
        return out


def boom(n):
    raise OSError("read failed")


class BytesChild(bytes):
    pass


@pytest.mark.parametrize(
    "fault, exc",
    [
        (boom, OSError),
        (lambda n: None, TypeError),
        (lambda n: 7, TypeError),
        (lambda n: "text", TypeError),
        (lambda n: [1], TypeError),
        (lambda n: object(), TypeError),
    ],
    ids=["raises", "None", "int", "str", "list", "object"],
)
def test_failed_read_bytes_leaves_the_stream_as_it_was(fault, exc):
    src = Stream(bytes(range(1, 20)))
    u = Unpacker(src, read_size=4)
    assert u.unpack() == 1
    src.fault = fault
    with pytest.raises(exc):
        u.read_bytes(6)
    assert u.tell() == 1
    assert u.read_bytes(6) == h("02 03 04 05 06 07") and u.tell() == 7
    assert u.unpack() == 8 and u.tell() == 8


@pytest.mark.parametrize(
    "result",
    [
        bytearray(b"\x05\x06\x07"),
        memoryview(b"\x05\x06\x07"),
        BytesChild(b"\x05\x06\x07"),
        b"\x05\x06\x07\x08\x09",
    ],
    ids=["bytearray", "memoryview", "bytes subclass", "more than asked"],
)
def test_read_bytes_takes_what_the_source_gives(result):
    src = Stream(bytes(range(1, 5)) + h("0a 0b"))
    u = Unpacker(src, read_size=4)
    assert u.unpack() == 1
    src.fault = lambda n: result
    got = u.read_bytes(6)
    assert type(got) is bytes and got == h("02 03 04") + bytes(result)
    assert u.tell() == 1 + len(got)
    assert list(u) == [10, 11]


# File sources: refills while decoding.

OBJECTS = [[1, "two", {"three": b"3"}], "x" * 20, {"k": [None] * 5}, 2**40, 7]
WIRE = b"".join(packb(o) for o in OBJECTS)


class ScriptedSource:
    """Serves WIRE `size` bytes at a time; at read number `at` it runs `action(n)` instead
    and returns what that gives (or raises)."""

    def __init__(self, at, action, size=3):
        self.data, self.at, self.action, self.size, self.calls = WIRE, at, action, size, 0

    def read(self, n):
        call, self.calls = self.calls, self.calls + 1
        if call == self.at:
            return self.action(min(n, self.size), self)
        n = min(n, self.size)
        out, self.data = self.data[:n], self.data[n:]
        return out


def take(n, src):
    out, src.data = src.data[:n], src.data[n:]
    return out


READS = len(WIRE) // 3 + 3

WRONG_RESULTS = [
    ("str", lambda n, s: "ab", TypeError),
    ("memoryview", lambda n, s: memoryview(b"ab"), TypeError),
    ("int", lambda n, s: 5, TypeError),
    ("list", lambda n, s: [1], TypeError),
    ("raises", lambda n, s: boom(n), OSError),
    ("bool raises", lambda n, s: RaisingBool(b"\x01"), ZeroDivisionError),
]


class RaisingBool(bytes):
    def __bool__(self):
        raise ZeroDivisionError("truth of a read result")


@pytest.mark.parametrize("name, action, exc", WRONG_RESULTS, ids=[w[0] for w in WRONG_RESULTS])
def test_wrong_read_results_at_every_call(name, action, exc):
    for at in range(READS):
        u = Unpacker(ScriptedSource(at, action), read_size=3)
        got, errors = [], 0
        while True:
            try:
                got.extend(u)
                break
            except exc:
                errors += 1
                assert errors == 1
        assert got == OBJECTS, (name, at)
        assert u.tell() == len(WIRE)


@pytest.mark.parametrize(
    "action",
    [lambda n, s: BytesChild(take(n, s)), lambda n, s: take(n, s) + take(n, s)],
    ids=["bytes subclass", "more than asked"],
)
def test_accepted_read_results_at_every_call(action):
    for at in range(READS):
        u = Unpacker(ScriptedSource(at, action), read_size=3)
        assert list(u) == OBJECTS and u.tell() == len(WIRE)


class FalsyBytes(bytes):
    def __bool__(self):
        return False


def test_falsy_read_result_ends_the_source():
    u = Unpacker(ScriptedSource(1, lambda n, s: FalsyBytes(take(n, s))), read_size=3)
    with pytest.raises(OutOfData):
        u.unpack()
    assert u.tell() == 3
    u.feed(WIRE[3:])  # the source has ended, so feeding is allowed
    assert list(u) == OBJECTS and u.tell() == len(WIRE)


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


@pytest.mark.parametrize("name, call, message", REENTRY_CALLS, ids=[c[0] for c in REENTRY_CALLS])
def test_source_reentering_at_every_read_is_refused(name, call, message):
    for at in range(READS):
        seen, holder = [], []

        def action(n, src, seen=seen, holder=holder):
            with pytest.raises(RuntimeError) as info:
                call(holder[0])
            seen.append(str(info.value))
            seen.append(holder[0].tell() >= 0)
            return take(n, src)

        src = ScriptedSource(at, action)
        u = Unpacker(src, read_size=3)
        holder.append(u)
        assert list(u) == OBJECTS and u.tell() == len(WIRE)
        assert seen == ([message, True] if at < src.calls else []), at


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


# Options changed after they were given.

OPTIONS = r"""
import sys, gc
from quoril import Packer, Unpacker, packb, unpackb

api = sys.argv[1]
ba = bytearray(b"replace")

def mangle():
    # Moves and then refills the storage with another handler's name: a copy taken at
    # the start is the only way to keep "replace".
    ba.clear()
    ba.extend(b"z" * 100000)
    gc.collect()
    ba[:] = b"ignore"

if api == "Packer":
    p = Packer(unicode_errors=ba)
    mangle()
    print(p.pack("\ud800").hex())
    p2 = Packer(unicode_errors=bytearray(b"replace"))
    gc.collect()
    print(p2.pack("\ud800").hex())
elif api == "Unpacker":
    u = Unpacker(unicode_errors=ba)
    mangle()
    u.feed(bytes.fromhex("a1 ff"))
    print(ascii(u.unpack()))
    u2 = Unpacker(unicode_errors=bytearray(b"replace"))
    gc.collect()
    u2.feed(bytes.fromhex("a1 ff"))
    print(ascii(u2.unpack()))
elif api == "packb":
    def default(o):
        mangle()
        return "\udc80"
    print(packb(["\ud800", object(), "\ud800"], unicode_errors=ba, default=default).hex())
elif api == "unpackb":
    def hook(x):
        mangle()
        return x
    print(ascii(unpackb(bytes.fromhex("93 a1 ff 90 a1 ff"), unicode_errors=ba, list_hook=hook)))
elif api == "Unpacker_hook":
    def hook(x):
        mangle()
        return x
    u = Unpacker(unicode_errors=ba, list_hook=hook)
    u.feed(bytes.fromhex("93 a1 ff 90 a1 ff"))
    print(ascii(u.unpack()))
"""


@child
@pytest.mark.parametrize(
    "api, expected",
    [
        ("Packer", ["a13f", "a13f"]),
        ("Unpacker", ["'\\ufffd'", "'\\ufffd'"]),
        ("packb", ["93a13fa13fa13f"]),
        ("unpackb", ["['\\ufffd', [], '\\ufffd']"]),
        ("Unpacker_hook", ["['\\ufffd', [], '\\ufffd']"]),
    ],
)
def test_bytearray_options_are_copied_when_taken(api, expected):
    assert run_child(OPTIONS, api).splitlines() == expected


def test_hook_that_makes_itself_uncallable():
    class Hook:
        def __call__(self, items):
            del Hook.__call__
            return items

    u = Unpacker(list_hook=Hook())
    u.feed(h("91 01 91 02 05"))
    assert u.unpack() == [1]
    with pytest.raises(TypeError):
        u.unpack()
    assert u.unpack() == 5


# Every header announces exactly the items that follow.


def raises_or_decodes(call, allowed, message=None):
    """The call fails with RuntimeError, or its output decodes as one item into one of the
    values that were really there."""
    try:
        out = call()
    except RuntimeError as exc:
        if message is not None:
            assert str(exc) == message
        return None
    assert decode_whole(out) in allowed
    return out


class LyingList(list):
    def __iter__(self):
        return iter([1, 2, 3])


class ShortList(list):
    def __iter__(self):
        return iter([])


class LyingTuple(tuple):
    def __iter__(self):
        return iter([1, 2, 3])


class ShortTuple(tuple):
    def __iter__(self):
        yield self[0]


class GrowingItems(dict):
    def items(self):
        return [(1, 2), (3, 4)]


class ShrinkingItems(dict):
    def items(self):
        return []


class GeneratedItems(dict):
    def items(self):
        yield from [(1, 2), (3, 4), (5, 6)]


class LongDict(dict):
    def __len__(self):
        return 3


class ShortDict(dict):
    def __len__(self):
        return 0


LIARS = [
    ("LyingList", LyingList([1]), [[1], [1, 2, 3]]),
    ("ShortList", ShortList([1, 2]), [[], [1, 2]]),
    ("LyingTuple", LyingTuple((1,)), [[1], [1, 2, 3]]),
    ("ShortTuple", ShortTuple((1, 2)), [[1], [1, 2]]),
    ("GrowingItems", GrowingItems({1: 2}), [{1: 2}, {1: 2, 3: 4}]),
    ("ShrinkingItems", ShrinkingItems({1: 2}), [{}, {1: 2}]),
    ("GeneratedItems", GeneratedItems({1: 2}), [{1: 2}, {1: 2, 3: 4, 5: 6}]),
    ("LongDict", LongDict({1: 2}), [{1: 2}]),
    ("ShortDict", ShortDict({1: 2}), [{}, {1: 2}]),
]


@pytest.mark.parametrize("name, obj, allowed", LIARS, ids=[row[0] for row in LIARS])
def test_lying_containers_never_miscount(name, obj, allowed):
    raises_or_decodes(lambda: packb(obj), allowed)
    raises_or_decodes(lambda: packb([obj, "end"]), [[a, "end"] for a in allowed])
    raises_or_decodes(lambda: packb({"k": obj, "z": 0}), [{"k": a, "z": 0} for a in allowed])


@pytest.mark.parametrize(
    "obj, message",
    [
        (LyingList([1]), "LyingList changed size during iteration"),
        (ShortList([1, 2]), "ShortList changed size during iteration"),
        (LyingTuple((1,)), "LyingTuple changed size during iteration"),
        (GrowingItems({1: 2}), "dictionary keys changed during iteration"),
    ],
    ids=["LyingList", "ShortList", "LyingTuple", "GrowingItems"],
)
def test_lying_containers_are_named(obj, message):
    with pytest.raises(RuntimeError) as info:
        Packer().pack([obj])
    assert str(info.value) == message


def mutating_default(container, mutate):
    def default(o):
        mutate(container)
        return o.n

    return default


def swap_visited(d):
    del d["a"]
    d["c"] = 2


def swap_unvisited(d):
    del d["b"]
    d["c"] = 2


DICT_MUTATIONS = [
    ("swap a visited key", swap_visited, "dictionary keys changed during iteration"),
    ("add a key", lambda d: d.update(c=2), "dictionary changed size during iteration"),
    ("drop a key", lambda d: d.pop("b"), "dictionary changed size during iteration"),
    ("clear", lambda d: d.clear(), "dictionary changed size during iteration"),
]


@pytest.mark.parametrize(
    "name, mutate, message", DICT_MUTATIONS, ids=[m[0] for m in DICT_MUTATIONS]
)
@pytest.mark.parametrize("nested", [False, True], ids=["value", "inside a value"])
def test_default_mutating_the_dict_being_packed(name, mutate, message, nested):
    d = {"a": [Marker(0)] if nested else Marker(0), "b": 1}
    with pytest.raises(RuntimeError) as info:
        packb(d, default=mutating_default(d, mutate))
    assert str(info.value) == message


def test_default_growing_the_items_list_of_a_dict_subclass():
    pairs = [(1, Marker(0)), (2, 3)]

    class ItemsList(dict):
        def items(self):
            return pairs

    out = raises_or_decodes(
        lambda: packb(
            ItemsList({1: 0, 2: 3}), default=mutating_default(pairs, lambda lst: lst.append((9, 9)))
        ),
        [{1: 0, 2: 3}],
        message="dictionary keys changed during iteration",
    )
    assert out is None


def test_default_swapping_an_unvisited_key():
    d = {"a": Marker(0), "b": 1}
    raises_or_decodes(
        lambda: packb(d, default=mutating_default(d, swap_unvisited)), [{"a": 0, "c": 2}]
    )


def replace_next(lst):
    lst[1] = "x"


def swap_rest(lst):
    lst[1:] = [Marker(1), "y", [3]]


@pytest.mark.parametrize(
    "mutate, expected",
    [(replace_next, [0, "x", [2], [3]]), (swap_rest, [0, 1, "y", [3]])],
    ids=["replaces the next item", "replaces the rest"],
)
def test_default_replacing_unvisited_list_items(mutate, expected):
    # Items after the one whose hook runs are read once the hook is done, on
    # every build: nested containers taken ahead must not hide the change.
    seen = []
    lst = [Marker(0), [1], [2], [3]]

    def default(o):
        seen.append(o.n)
        if o.n == 0:
            mutate(lst)
        return o.n

    assert decode_whole(packb(lst, default=default)) == expected
    assert seen == [n for n in (0, 1) if n == 0 or mutate is swap_rest]


@pytest.mark.thread_unsafe(reason="registers a process-wide codec error handler")
def test_unicode_error_handler_replacing_an_unvisited_list_item():
    import codecs

    lst = [{"\udc80": 1}, [1], [2]]

    def handler(exc):
        lst[1] = "x"
        return "?", exc.end

    codecs.register_error("quoril-test-replace-next", handler)
    out = packb(lst, unicode_errors="quoril-test-replace-next")
    assert decode_whole(out) == [{"?": 1}, "x", [2]]


@pytest.mark.parametrize(
    "mutate",
    [lambda pairs: pairs.append((9, 9)), lambda pairs: pairs.pop(), lambda pairs: pairs.clear()],
    ids=["grows", "shrinks", "clears"],
)
def test_pairs_list_changing_size_while_packed(mutate):
    pairs = [(1, Marker(0)), (2, 3)]
    p = Packer(default=mutating_default(pairs, mutate), autoreset=False)
    p.pack(5)
    with pytest.raises(RuntimeError) as info:
        p.pack_map_pairs(pairs)
    assert str(info.value) == "list changed size during iteration"
    assert p.bytes() == h("05")


class LyingPairs:
    def __init__(self, length, pairs):
        self.length, self.pairs = length, pairs

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.pairs)


@pytest.mark.parametrize(
    "pairs, allowed",
    [
        (LyingPairs(1, [(1, 2), (3, 4)]), [{1: 2}, {1: 2, 3: 4}]),
        (LyingPairs(3, [(1, 2)]), [{1: 2}]),
        (LyingPairs(2, []), [{}]),
    ],
    ids=["more than its len", "fewer", "none"],
)
def test_pairs_whose_len_lies(pairs, allowed):
    p = Packer(autoreset=False)
    p.pack(5)
    try:
        p.pack_map_pairs(pairs)
    except RuntimeError:
        assert p.bytes() == h("05")
        return
    assert p.bytes()[:1] == h("05") and decode_whole(p.bytes()[1:]) in allowed


def test_pair_items_mutated_while_packed():
    pair = [1, Marker(0)]
    pairs = [pair, (2, 3)]

    def default(o):
        pair[0] = "other"
        pair.append("x")
        return 7

    assert decode_whole(Packer(default=default).pack_map_pairs(pairs)) == {1: 7, 2: 3}


class LyingBytes(bytes):
    def __len__(self):
        return 1


@pytest.mark.parametrize("grow", [True, False], ids=["grows", "clears"])
def test_ext_type_code_mutating_the_data(grow):
    data = bytearray(b"abc")

    class Code:
        def __index__(self):
            if grow:
                data.extend(b"x" * 300)
            else:
                data.clear()
            return 5

        __int__ = __index__

    p = Packer(autoreset=False)
    try:
        p.pack_ext_type(Code(), data)
    except (BufferError, RuntimeError, ValueError):
        assert p.bytes() == b""
        return
    p.pack(1)
    u = Unpacker()
    u.feed(p.bytes())
    assert list(u) == [ExtType(5, bytes(data)), 1]


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda d: Packer().pack_ext_type(5, d), ExtType(5, b"abcdef")),
        (lambda d: packb(ExtType(5, d)), ExtType(5, b"abcdef")),
        (lambda d: packb([ExtType(5, d), 1]), [ExtType(5, b"abcdef"), 1]),
    ],
    ids=["pack_ext_type", "ExtType", "ExtType in a list"],
)
def test_ext_data_whose_len_lies(call, expected):
    assert decode_whole(call(LyingBytes(b"abcdef"))) == expected


# A failing pack_map_pairs leaves nothing behind.

FAILING_PAIRS = [
    ("unsupported value", [(1, 2), (3, object())], TypeError),
    ("not a pair", [(1, 2), (3,)], ValueError),
    ("default raises", [(1, Marker())], ZeroDivisionError),
    ("too deep", [(1, 2), (3, None)], ValueError),
]


def zero_default(o):
    if isinstance(o, Marker):
        raise ZeroDivisionError("no")
    raise TypeError("not a Marker")


@pytest.mark.parametrize("name, pairs, exc", FAILING_PAIRS, ids=[f[0] for f in FAILING_PAIRS])
def test_failed_pack_map_pairs_rolls_back(name, pairs, exc):
    if name == "too deep":
        deep = []
        for _ in range(1100):
            deep = [deep]
        pairs = [(1, 2), (3, deep)]
    p = Packer(autoreset=False, default=zero_default)
    p.pack(5)
    with pytest.raises(exc):
        p.pack_map_pairs(pairs)
    assert p.bytes() == h("05")
    p = Packer(default=zero_default)
    with pytest.raises(exc):
        p.pack_map_pairs(pairs)
    assert p.pack(6) == h("06")
    assert p.pack_map_pairs([(1, 2)]) == h("81 01 02")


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


# Re-initialising.


class FalsySource:
    def __init__(self, data):
        self.data = data

    def read(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out

    def __bool__(self):
        return False


def test_reinit_with_a_falsy_source_never_reads_the_old_one():
    old = Stream(h("01 02 03"))
    u = Unpacker(old, read_size=1)
    assert u.unpack() == 1
    u.__init__(FalsySource(h("07")), read_size=1)
    try:
        got = list(u)
    except AssertionError:
        got = None
    assert got in ([7], [], None)
    assert old.data == h("02 03")
    u.__init__()
    u.feed(h("05"))
    assert u.unpack() == 5 and old.data == h("02 03")


def test_reinit_without_a_source_forgets_the_old_one():
    old = Stream(h("01 02 03"))
    u = Unpacker(old, read_size=1)
    assert u.unpack() == 1
    u.__init__(None)
    assert list(u) == [] and old.data == h("02 03")
    u.feed(h("04"))
    assert list(u) == [4]


class RaisingTruth:
    def read(self, n):
        return b""

    def __bool__(self):
        raise ZeroDivisionError("truth of a source")


def test_source_whose_truth_raises():
    u = Unpacker()
    try:
        u.__init__(RaisingTruth())
    except ZeroDivisionError:
        pass
    else:
        assert list(u) == []  # taken without a truth test: an empty source
    u.__init__()
    u.feed(h("01"))
    assert u.unpack() == 1


REINIT_FROM_INIT = r"""
import sys
from quoril import OutOfData, Unpacker

how, call = sys.argv[1], sys.argv[2]
CALLS = {
    "unpack": lambda: u.unpack(), "skip": lambda: u.skip(), "next": lambda: next(u),
    "read_bytes": lambda: u.read_bytes(2), "feed": lambda: u.feed(b"\x09" * 40),
    "init": lambda: u.__init__(read_size=64), "read_array_header": lambda: u.read_array_header(),
}

poked = []

def poke():
    if poked:
        return
    poked.append(1)
    try:
        print("nested", repr(CALLS[call]()))
    except Exception as exc:
        print("nested", type(exc).__name__)

class Source:
    def __init__(self):
        self.data = b"\x07"

    def __bool__(self):
        if how == "bool":
            poke()
        return True

    def __getattribute__(self, name):
        if name == "read" and how == "read":
            poke()
        return object.__getattribute__(self, name)

    def read(self, n):
        out, self.data = self.data[:n], b""
        return out

u = Unpacker(read_size=64)
u.feed(b"\x01\x02\x03")
u.__init__(Source(), read_size=64)
print("after", list(u))
"""

NESTED_IN_INIT = ["unpack", "skip", "next", "read_bytes", "feed", "init", "read_array_header"]


@child
@pytest.mark.parametrize("call", NESTED_IN_INIT)
@pytest.mark.parametrize("how", ["bool", "read"])
def test_calls_from_inside_init_see_no_freed_buffer(how, call):
    lines = run_child(REINIT_FROM_INIT, how, call).splitlines()
    nested, after = lines[0].split(" ", 1)[1], lines[-1]
    # Refused, or served from the old stream; never bytes from a released block.
    assert nested in (
        "RuntimeError",
        "OutOfData",
        "ValueError",
        "AssertionError",
        "None",
        "StopIteration",
        "1",
        "b''",
        "b'\\x01\\x02'",
    )
    assert after == "after [7]"


@pytest.mark.thread_unsafe(reason="measures process-wide memory with tracemalloc")
def test_init_reentered_from_the_sources_truth_leaks_nothing():
    import tracemalloc

    class Source:
        def __bool__(self):
            try:
                u.__init__(read_size=64)
            except RuntimeError:
                pass
            return True

        def read(self, n):
            return b""

    u = Unpacker(read_size=64)
    for _ in range(20):
        u.__init__(Source(), read_size=64)
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(500):
            u.__init__(Source(), read_size=64)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 500 * 32


# Sizes and counts.


class Size:
    """An integer argument whose conversion runs code against the Unpacker."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


def test_negative_sizes_are_value_errors():
    u = Unpacker()
    u.feed(h("01 02"))
    with pytest.raises(ValueError, match="nbytes"):
        u.read_bytes(-1)
    assert u.tell() == 0 and u.read_bytes(2) == h("01 02")
    for size in (-1, -(2**40)):
        with pytest.raises(ValueError, match="read_size"):
            Unpacker(read_size=size)
    u = Unpacker(read_size=4)
    with pytest.raises(ValueError, match="read_size"):
        u.__init__(read_size=-1)


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda u: u.feed(h("03 04")), h("01 02 03")),
        (lambda u: u.__init__(), b""),
        (lambda u: u.unpack(), h("02")),
    ],
    ids=["feeds", "re-initialises", "unpacks"],
)
def test_read_bytes_size_whose_conversion_acts(action, expected):
    u = Unpacker()
    u.feed(h("01 02"))
    assert u.read_bytes(Size(3, lambda: action(u))) == expected


def test_header_sizes_whose_conversion_packs():
    p = Packer(autoreset=False)
    p.pack(1)

    class Count:
        def __int__(self):
            p.pack(2)
            return 2

        __index__ = __int__

    p.pack_array_header(Count())
    p.pack_map_header(Count())
    assert p.bytes() == h("01 02 92 02 82")


def test_miscounted_output_is_refused_by_the_checker():
    # The checker above relies on these.
    with pytest.raises(ExtraData):
        decode_whole(h("91 01 02"))
    with pytest.raises(ValueError):
        decode_whole(h("92 01"))
