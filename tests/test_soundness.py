"""The core stays sound where the interpreter's own limits or a caller's shortcuts would
otherwise reach it: small thread stacks, a thread-state dict cleared under a running
decoder, and objects whose __init__ never ran."""

import pytest

from conftest import h, run_child
from quoril import BufferFull, OutOfData, Packer, Unpacker


def child(test):
    test = pytest.mark.no_refleak(reason="runs a child interpreter")(test)
    return pytest.mark.thread_unsafe(reason="runs child interpreters")(test)


# Deep nesting on a small C stack: the value packs, or RecursionError; never a crash.

DEEP_PACK = r"""
import sys, threading
import quoril

kind, api, stack_kib, depth = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

class Pairs(dict):
    def items(self):  # Python code between every two levels
        return list(super().items())

class Node:
    def __init__(self, depth):
        self.depth = depth

def default(node):
    return [Node(node.depth - 1) if node.depth > 1 else None]

def build():
    if kind == "default":
        return Node(depth), b"\x91" * depth + b"\xc0"
    value = None
    for _ in range(depth):
        value = {"list": lambda v: [v], "tuple": lambda v: (v,),
                 "dict_subclass": lambda v: Pairs(k=v)}[kind](value)
    head = b"\x81\xa1k" if kind == "dict_subclass" else b"\x91"
    return value, head * depth + b"\xc0"

# Freed on the main thread at exit: CPython's own deallocation of 1,000 nested dict
# subclasses overflows a 256 KiB stack on some machines (3.13t on aarch64), quoril or not.
kept = []

def run():
    value, expected = build()
    kept.append(value)
    try:
        if api == "packb":
            out = quoril.packb(value, default=default)
        else:
            out = quoril.Packer(default=default).pack(value)
        print("ok" if out == expected else "wrong bytes")
    except RecursionError:
        print("RecursionError")
    except ValueError as exc:
        print("ValueError", exc)

if stack_kib:
    threading.stack_size(stack_kib * 1024)
    t = threading.Thread(target=run)
    t.start()
    t.join()
else:
    run()
"""

DEEP_KINDS = ["list", "tuple", "dict_subclass", "default"]


@child
@pytest.mark.parametrize("api", ["packb", "Packer.pack"])
@pytest.mark.parametrize("kind", DEEP_KINDS)
@pytest.mark.parametrize("stack_kib", [256, 512])
def test_deep_nesting_on_a_small_stack_packs_or_raises(kind, api, stack_kib):
    out = run_child(DEEP_PACK, kind, api, stack_kib, 1000).strip()
    assert out in ("ok", "RecursionError")


@child
@pytest.mark.parametrize("api", ["packb", "Packer.pack"])
@pytest.mark.parametrize("kind", DEEP_KINDS)
def test_deep_nesting_within_the_limit_packs_on_the_main_thread(kind, api):
    assert run_child(DEEP_PACK, kind, api, 0, 1000).strip() == "ok"


@child
@pytest.mark.parametrize("kind", DEEP_KINDS)
def test_nesting_past_the_limit_is_a_value_error_on_the_main_thread(kind):
    assert run_child(DEEP_PACK, kind, "packb", 0, 1100).strip() == (
        "ValueError recursion limit exceeded."
    )


# A hook that clears the thread-state dict, where the thread's key cache is kept.

CLEARED_STATE = r"""
import ctypes, sys, io
from quoril import Unpacker, packb, unpackb

api = sys.argv[1]
# A borrowed reference: read as an address, so that ctypes does not release it.
ctypes.pythonapi.PyThreadState_GetDict.restype = ctypes.c_void_p

ctypes.pythonapi.PyMem_Malloc.restype = ctypes.c_void_p
ctypes.pythonapi.PyMem_Malloc.argtypes = [ctypes.c_size_t]

def clear(value):
    ctypes.cast(ctypes.pythonapi.PyThreadState_GetDict(), ctypes.py_object).value.clear()
    # Blocks the size of the cache, with garbage where a freed cache's slots were.
    for _ in range(4):
        ctypes.memset(ctypes.pythonapi.PyMem_Malloc(4096), 0x41, 4096)
    unpackb(packb({"other%d" % i: i for i in range(40)}))  # a new cache in its place
    return value

doc = [{"key%d" % i: i for i in range(20)} for _ in range(30)]
wire = packb(doc)
for _ in range(3):
    if api == "unpackb":
        got = unpackb(wire, object_hook=clear)
    elif api == "Unpacker":
        u = Unpacker(object_hook=clear)
        u.feed(wire)
        got = u.unpack()
    else:
        got = Unpacker(io.BytesIO(wire), object_hook=clear, read_size=64).unpack()
    assert got == doc
print("ok")
"""


@child
@pytest.mark.parametrize("api", ["unpackb", "Unpacker", "Unpacker_source"])
def test_hook_clearing_the_thread_state_dict(api):
    assert run_child(CLEARED_STATE, api).strip() == "ok"


# Objects whose __init__ never ran.


class ForgetfulPacker(Packer):
    def __init__(self, **options):
        pass  # no super().__init__()


def uninitialised_packers():
    return [Packer.__new__(Packer), ForgetfulPacker(), ForgetfulPacker(use_bin_type=False)]


@pytest.mark.parametrize("index", range(3))
@pytest.mark.parametrize(
    "obj, wire",
    [
        (b"ab", "c4 02 61 62"),
        ("ab", "a2 61 62"),
        (1.5, "cb 3f f8 00 00 00 00 00 00"),
        ([1, {"a": None}], "92 01 81 a1 61 c0"),
    ],
)
def test_packer_without_init_packs_with_the_defaults(index, obj, wire):
    packer = uninitialised_packers()[index]
    assert packer.pack(obj) == h(wire)  # autoreset: the bytes are returned
    assert packer.bytes() == b""
    assert packer.pack_array_header(2) == h("92")
    assert packer.pack_ext_type(1, b"x") == h("d4 01 78")


def test_packer_without_init_refuses_unsupported_values():
    with pytest.raises(TypeError, match="can not serialize 'object' object"):
        Packer.__new__(Packer).pack(object())


class ForgetfulUnpacker(Unpacker):
    def __init__(self, *args, **options):
        pass


@pytest.mark.parametrize("make", [lambda: Unpacker.__new__(Unpacker), ForgetfulUnpacker])
def test_unpacker_without_init_holds_nothing_and_takes_nothing(make):
    unpacker = make()
    with pytest.raises(BufferFull):
        unpacker.feed(h("01"))
    unpacker.feed(b"")
    with pytest.raises(OutOfData):
        unpacker.unpack()
    with pytest.raises(OutOfData):
        unpacker.skip()
    with pytest.raises(OutOfData):
        unpacker.read_array_header()
    assert list(unpacker) == []
    assert unpacker.read_bytes(4) == b""
    assert unpacker.tell() == 0
    # Initialising later makes it a working Unpacker.
    Unpacker.__init__(unpacker)
    unpacker.feed(h("92 01 c0"))
    assert unpacker.unpack() == [1, None]
