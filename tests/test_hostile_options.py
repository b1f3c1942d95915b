"""Options changed after they were given: mutable option objects and hooks that change
themselves. What an Unpacker or Packer took is what it keeps using."""

import pytest

from callers import (
    child,
)
from conftest import h, run_child
from quoril import (
    Unpacker,
)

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
