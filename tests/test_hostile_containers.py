"""Lying containers: subclasses whose length, iteration or size conversion disagree, and
`default` functions that mutate what is being packed. Every header announces exactly the
items that follow, and a failed pack leaves nothing behind."""

import pytest

from callers import (
    Marker,
    decode_whole,
)
from conftest import h
from quoril import (
    ExtraData,
    ExtType,
    Packer,
    Unpacker,
    packb,
)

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
