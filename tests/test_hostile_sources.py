"""Hostile sources: file-like objects whose `read` re-enters the Unpacker, returns what is
not bytes, raises, or changes between calls, and Unpackers re-initialised around them.
Every call gives its documented result or a clear exception; cases that could crash run
in a child process."""

import io

import pytest

from callers import (
    FEED_REENTRY,
    INIT_REENTRY,
    READ_BYTES_REENTRY,
    REENTRY_CALLS,
    UNPACK_REENTRY,
    child,
)
from conftest import h, run_child
from quoril import (
    OutOfData,
    Unpacker,
    packb,
)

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


KEPT_VIEW_NO_MEMORY = r"""
import _testcapi
from quoril import Unpacker, packb

payload = bytes([1]) * 40000  # each byte of it is also an item: the int 1
wire = packb(payload) + packb("after")
kept = []

class Source:
    def __init__(self):
        self.data = wire

    def read(self, n):
        out, self.data = self.data[: min(n, 100)], self.data[min(n, 100) :]
        return out

    def readinto(self, view):
        out, self.data = self.data[: len(view)], self.data[len(view) :]
        view[: len(out)] = out
        kept.append(view)
        n = len(out)
        _testcapi.set_nomemory(0, 1)  # the copy that protects the payload from the view fails
        return n

u = Unpacker(Source(), read_size=1000)
try:
    u.unpack()
except MemoryError:
    print("MemoryError")
finally:
    _testcapi.remove_mem_hooks()
got = u.unpack()
kept[0][:5] = b"XXXXX"
print("payload", got == payload, u.tell() == len(packb(payload)))
print("next", u.unpack())
"""


@child
def test_failed_copy_for_a_kept_view_leaves_the_item_to_resume():
    assert run_child(KEPT_VIEW_NO_MEMORY).splitlines() == [
        "MemoryError",
        "payload True True",
        "next after",
    ]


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


# File sources with readinto: a large bin's payload is read in place.

BLOB = bytes(range(256)) * 160  # 40 KiB
PAYLOAD_OBJECTS = [BLOB, 7, [BLOB[:30_000], "x"], {"k": BLOB}, "end"]
PAYLOAD_WIRE = b"".join(packb(o) for o in PAYLOAD_OBJECTS)


class IntoSource:
    """Serves PAYLOAD_WIRE through read and readinto, at most `size` bytes a call; at
    readinto number `at` it runs `action(view, source)` instead and returns what that
    gives (or raises)."""

    def __init__(self, at=-1, action=None, size=1 << 30):
        self.data, self.at, self.action, self.size = PAYLOAD_WIRE, at, action, size
        self.asks, self.intos = [], 0

    def take(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out

    def read(self, n):
        self.asks.append(n)
        return self.take(min(n, self.size))

    def readinto(self, view):
        self.asks.append(len(view))
        call, self.intos = self.intos, self.intos + 1
        if call == self.at:
            return self.action(view, self)
        out = self.take(min(len(view), self.size))
        view[: len(out)] = out
        return len(out)


@pytest.mark.parametrize("size", [1, 999, 1 << 30])
@pytest.mark.parametrize("read_size", [1000, 50_000, 1 << 20])
def test_payloads_read_in_place(read_size, size):
    src = IntoSource(size=size)
    u = Unpacker(src, read_size=read_size)
    got, ends = [], []
    for obj in u:
        got.append(obj)
        ends.append(u.tell())
    assert got == PAYLOAD_OBJECTS
    assert ends == [len(b"".join(packb(o) for o in PAYLOAD_OBJECTS[: i + 1])) for i in range(5)]
    assert max(src.asks) <= read_size
    assert src.intos > 0 or read_size > len(PAYLOAD_WIRE)


def garbage_bytesio():
    return io.BytesIO(b"\xc1" * len(PAYLOAD_WIRE))


class OwnRead(io.BytesIO):
    """A BytesIO whose read serves other data: its inherited readinto must not be used."""

    def __init__(self):
        super().__init__(b"\xc1" * len(PAYLOAD_WIRE))
        self.mine = PAYLOAD_WIRE

    def read(self, n=-1):
        out, self.mine = self.mine[:n], self.mine[n:]
        return out


def shadowed_read():
    src = garbage_bytesio()
    src.read = Stream(PAYLOAD_WIRE).read
    return src


class ReadintoElsewhere:
    """readinto defined by a class other than read's."""

    def readinto(self, view):
        raise AssertionError("readinto of another class used")


class ReadOnTop(ReadintoElsewhere):
    def __init__(self):
        self.data = PAYLOAD_WIRE

    def read(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out


class ReadintoProperty:
    def __init__(self):
        self.data = PAYLOAD_WIRE

    def read(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out

    @property
    def readinto(self):
        raise AssertionError("a readinto that is not a method looked up")


class ReadintoRefused(ReadintoProperty):
    def readinto(self, view):
        raise AssertionError("a readinto whose lookup raises called")

    def __getattribute__(self, name):
        if name == "readinto":
            raise PermissionError("readinto is not for you")
        return object.__getattribute__(self, name)


class ReadintoForeign(ReadintoProperty):
    readinto = io.BytesIO.readinto  # a descriptor that does not apply here


@pytest.mark.parametrize(
    "make",
    [
        OwnRead,
        shadowed_read,
        ReadOnTop,
        ReadintoProperty,
        ReadintoRefused,
        ReadintoForeign,
        lambda: Stream(PAYLOAD_WIRE),
    ],
    ids=[
        "subclass overrides read",
        "instance read",
        "other class",
        "property",
        "lookup raises",
        "descriptor of another class",
        "no readinto",
    ],
)
def test_payloads_read_through_read_when_readinto_is_not_reads_twin(make):
    assert list(Unpacker(make(), read_size=1000)) == PAYLOAD_OBJECTS


LOOKUP_REBINDS = r"""
import gc, sys, warnings
from quoril import Unpacker, packb

how = sys.argv[1]
warnings.simplefilter("ignore", RuntimeWarning)

class Base:
    pass

class Other:
    def read(self, n):
        return b""

class Key:
    # Looked up beside "readinto" and "read" in the class dict: its __eq__ runs mid-search.
    armed = True

    def __hash__(self):
        return hash("readinto")

    def __eq__(self, other):
        if Key.armed:
            Key.armed = False
            if how == "bases":
                Src.__bases__ = (Other,)
            else:
                src.__class__ = Other
            gc.collect()
            junk = [(i, i + 1, i + 2) for i in range(20000)]
        return False

def read(self, n):
    out, self.data = self.data[:n], self.data[n:]
    return out

Src = type("Src", (Base,), {"read": read, Key(): 1})
src = Src()
src.data = packb([1, b"x" * 20000])
if how == "class":
    del Src
got = list(Unpacker(src, read_size=1000))
print("decoded", got == [[1, b"x" * 20000]])
"""


@child
@pytest.mark.parametrize("how", ["bases", "class"])
def test_readinto_lookup_survives_the_class_changing_under_it(how):
    # A dict key's __eq__ reassigns __bases__ or __class__ while the classes are searched.
    assert run_child(LOOKUP_REBINDS, how).splitlines() == ["decoded True"]


def test_payloads_from_a_bytesio_and_a_file(tmp_path):
    assert list(Unpacker(io.BytesIO(PAYLOAD_WIRE), read_size=1000)) == PAYLOAD_OBJECTS
    path = tmp_path / "payloads.mp"
    path.write_bytes(PAYLOAD_WIRE)
    for buffering in (0, -1):
        with open(path, "rb", buffering=buffering) as f:
            assert list(Unpacker(f, read_size=1000)) == PAYLOAD_OBJECTS


def short_into(view, src):
    out = src.take(1)
    view[:1] = out
    return len(out)


@pytest.mark.parametrize(
    "action",
    [short_into, lambda v, s: 0, lambda v, s: None],
    ids=["one byte", "zero", "None"],
)
def test_readinto_short_or_ended(action):
    # Zero or None ends the source, as an empty read does: the rest is fed instead.
    for at in range(6):
        src = IntoSource(at, action)
        u = Unpacker(src, read_size=1000)
        got = list(u)
        if len(got) < 5:
            u.feed(src.data)
            got += list(u)
        assert got == PAYLOAD_OBJECTS, at
        assert u.tell() == len(PAYLOAD_WIRE)


class ClaimsUnwritten:
    """Serves a bin 32 header and the payload's last byte through read; its readinto
    writes `written` bytes of "w" and claims the whole view."""

    def __init__(self, n, written):
        self.data, self.written = h("c6") + n.to_bytes(4, "big") + b"Z", written

    def read(self, n):
        out, self.data = self.data[: min(n, 5)], self.data[min(n, 5) :]
        return out

    def readinto(self, view):
        view[: self.written] = b"w" * self.written
        return len(view)


class BytesIOClaimsUnwritten(io.BytesIO):
    """The same lie from a BytesIO subclass: the exact type's readinto is trusted to write
    what it reports, a subclass's is not."""

    def __init__(self, n, written):
        super().__init__(h("c6") + n.to_bytes(4, "big") + b"Z")
        self.written = written

    def read(self, n=-1):
        return super().read(min(n, 5))

    def readinto(self, view):
        view[: self.written] = b"w" * self.written
        return len(view)


@pytest.mark.parametrize("source", [ClaimsUnwritten, BytesIOClaimsUnwritten])
@pytest.mark.parametrize("written", [0, 100])
@pytest.mark.parametrize("read_size", [4096, 1 << 16])
def test_readinto_claiming_unwritten_bytes_exposes_no_stale_memory(source, written, read_size):
    n = 1 << 16
    calls = -(-(n - 1) // read_size)
    expected = (b"w" * written + bytes(read_size - written)) * calls
    for _ in range(20):
        stale = bytes(bytearray(b"SECRET!!" * (n // 8)))
        del stale  # a freed block of the payload's size, for the allocator to hand back
        got = Unpacker(source(n, written), read_size=read_size).unpack()
        assert got == expected[: n - 1] + b"Z"


def raise_oserror(view, src):
    raise OSError("readinto failed")


@pytest.mark.parametrize(
    "action, exc, intact",
    [
        (raise_oserror, OSError, True),
        (lambda v, s: -1, ValueError, True),
        (lambda v, s: len(v) + 1, ValueError, True),
        (lambda v, s: 2**70, OverflowError, True),
        (lambda v, s: "3", TypeError, True),
        (lambda v, s: 1.0, TypeError, True),
    ],
    ids=["raises", "negative", "more than the buffer", "huge", "str", "float"],
)
def test_readinto_that_fails_or_lies(action, exc, intact):
    for at in range(4):
        src = IntoSource(at, action)
        u = Unpacker(src, read_size=1000)
        got, errors = [], 0
        while True:
            try:
                got.extend(u)
                break
            except exc as e:
                if exc is ValueError:
                    assert "readinto() returned" in str(e)
                errors += 1
                assert errors == 1
        # Nothing was taken from the source by the failing call.
        assert got == PAYLOAD_OBJECTS and u.tell() == len(PAYLOAD_WIRE), at


@pytest.mark.parametrize("name, call, message", REENTRY_CALLS, ids=[c[0] for c in REENTRY_CALLS])
def test_readinto_reentering_is_refused(name, call, message):
    seen, holder = [], []

    def action(view, src):
        with pytest.raises(RuntimeError) as info:
            call(holder[0])
        seen.append(str(info.value))
        out = src.take(len(view))
        view[: len(out)] = out
        return len(out)

    u = Unpacker(IntoSource(0, action), read_size=1000)
    holder.append(u)
    assert list(u) == PAYLOAD_OBJECTS and seen == [message]


KEPT_VIEW = r"""
import gc, sys
from quoril import Unpacker, packb

how = sys.argv[1]
blob = bytes(range(256)) * 160
wire = packb(blob) + packb([blob, 1])
kept = []

class Source:
    def __init__(self):
        self.data = wire

    def read(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out

    def readinto(self, view):
        out, self.data = self.data[: len(view)], self.data[len(view) :]
        view[: len(out)] = out
        if how == "view":
            kept.append(view)
        elif how == "slice":
            kept.append(view[10:])
        elif how == "copy":
            kept.append(memoryview(view))
        elif how == "exporter":
            kept.append(view.obj)
        elif how == "cast":
            kept.append(view.cast("B"))
        elif how == "release":
            exporter = view.obj
            view.release()
            kept.append(exporter)
        elif how == "count writes":
            kept.append(view)
            return WritingCount(view, len(out))
        return len(out)

class WritingCount:
    # The count a readinto returns, which writes through the view it kept when read.
    def __init__(self, view, n):
        self.view, self.n = view, n

    def __index__(self):
        self.view[:5] = b"XXXXX"
        return self.n

got = list(Unpacker(Source(), read_size=1000))
print("decoded", got == [blob, [blob, 1]])
for k in kept:
    try:
        target = memoryview(k) if how in ("exporter", "release") else k
        target[:5] = b"XXXXX"
        print("wrote")
    except (BufferError, ValueError, TypeError) as exc:
        print("refused", type(exc).__name__)
print("unchanged", got == [blob, [blob, 1]])
del kept[:]
gc.collect()
print("done")
"""


@child
@pytest.mark.parametrize(
    "how", ["view", "slice", "copy", "exporter", "cast", "release", "count writes"]
)
def test_readinto_keeping_its_buffer_changes_no_value(how):
    out = run_child(KEPT_VIEW, how).splitlines()
    assert out[0] == "decoded True"
    assert out[-2:] == ["unchanged True", "done"]
    if how in ("exporter", "release"):
        assert set(out[1:-2]) == {"refused BufferError"}


@pytest.mark.thread_unsafe(reason="measures process-wide memory with tracemalloc")
@pytest.mark.parametrize(
    "header, options",
    [
        (h("c6 7f ff ff ff"), {"max_buffer_size": 1 << 20}),
        (h("c6 00 10 00 00"), {"max_bin_len": 1000}),
    ],
    ids=["beyond max_buffer_size", "beyond max_bin_len"],
)
def test_payload_header_beyond_the_limits_reserves_nothing(header, options):
    import tracemalloc

    class Source(IntoSource):
        def __init__(self):
            super().__init__()
            self.data = header + bytes(20_000)

    tracemalloc.start()
    try:
        with pytest.raises(OutOfData):
            Unpacker(Source(), read_size=4096, **options).unpack()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 200_000
