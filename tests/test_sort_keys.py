"""sort_keys: every map's keys in the bytewise order of their packed forms, so that equal
maps give equal bytes however they were built."""

import collections
import io
import tracemalloc

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quoril
from conftest import h
from quoril import Packer, packb, unpackb


class Mapping(dict):
    """A dict subclass: packed through its items(), which lists the pairs backwards."""

    def items(self):
        return list(reversed(list(super().items())))


@pytest.mark.parametrize(
    "value, wire",
    [
        ({}, "80"),
        ({"b": 1, "a": 2}, "82 a1 61 02 a1 62 01"),
        # A shorter key's header sorts first: the order deterministic CBOR gives.
        ({"aa": 1, "b": 2}, "82 a1 62 02 a2 61 61 01"),
        # Keys of every type, by their packed bytes: 01, a1 61, c4 01 61, cc c8, ff.
        ({-1: 0, 200: 0, b"a": 0, "a": 0, 1: 0}, "85 01 00 a1 61 00 c4 01 61 00 cc c8 00 ff 00"),
        ({(2,): 0, (1, 2): 0}, "82 91 02 00 92 01 02 00"),
        # Nested maps, in lists too.
        (
            {"z": {"y": 1, "x": 2}, "a": [{"d": 3, "c": 4}]},
            "82 a1 61 91 82 a1 63 04 a1 64 03 a1 7a 82 a1 78 02 a1 79 01",
        ),
        (Mapping(b=1, a=2), "82 a1 61 02 a1 62 01"),
        (collections.OrderedDict([("b", 1), ("a", 2)]), "82 a1 61 02 a1 62 01"),
    ],
)
def test_keys_in_the_order_of_their_packed_bytes(value, wire):
    assert packb(value, sort_keys=True) == h(wire)
    assert Packer(sort_keys=True).pack(value) == h(wire)
    stream = io.BytesIO()
    quoril.pack(value, stream, sort_keys=True)
    assert stream.getvalue() == h(wire)


def test_off_by_default_and_insertion_order_kept():
    assert packb({"b": 1, "a": 2}) == h("82 a1 62 01 a1 61 02")
    assert Packer().pack({"b": 1, "a": 2}) == h("82 a1 62 01 a1 61 02")


def test_options_apply_to_the_keys_packed_for_sorting():
    # Without the bin type, "a" and b"a" pack alike; the tie goes by the value's bytes.
    value = {"a": 2, b"a": 1}
    assert packb(value, sort_keys=True, use_bin_type=False) == h("82 a1 61 01 a1 61 02")
    assert packb({1.5: 0, 0.5: 0}, sort_keys=True, use_single_float=True) == h(
        "82 ca 3f 00 00 00 00 ca 3f c0 00 00 00"
    )


class Point:
    pass


def test_default_replacements_are_sorted_too():
    out = packb({"k": Point()}, sort_keys=True, default=lambda p: {"y": 2, "x": 1})
    assert out == h("81 a1 6b 82 a1 78 01 a1 79 02")


def test_reinit_turns_it_off():
    packer = Packer(sort_keys=True)
    packer.__init__()
    assert packer.pack({"b": 1, "a": 2}) == h("82 a1 62 01 a1 61 02")


@pytest.mark.no_refleak(reason="hypothesis keeps state across runs")
@settings(max_examples=100, deadline=None)
@given(
    st.dictionaries(
        st.text(max_size=8) | st.integers(-(2**63), 2**64 - 1) | st.binary(max_size=4),
        st.integers(0, 9) | st.text(max_size=4),
        max_size=12,
    ),
    st.randoms(),
)
def test_equal_dicts_give_equal_bytes(d, rnd):
    items = list(d.items())
    rnd.shuffle(items)
    shuffled = dict(items)
    out = packb(d, sort_keys=True)
    assert packb(shuffled, sort_keys=True) == out
    assert unpackb(out, strict_map_key=False) == d


@pytest.mark.parametrize(
    "bad, exc, message",
    [
        ({"a": 1, object(): 2}, TypeError, "can not serialize 'object' object"),
        ({"a": 1, 2**64: 2}, OverflowError, "Integer value out of range"),
    ],
)
def test_unpackable_key_fails_and_writes_nothing(bad, exc, message):
    packer = Packer(sort_keys=True, autoreset=False)
    packer.pack(1)
    with pytest.raises(exc, match=message):
        packer.pack([b"x" * 100, bad])
    unsorted = Packer(autoreset=False)
    unsorted.pack(1)
    with pytest.raises(exc):
        unsorted.pack([b"x" * 100, bad])
    assert packer.bytes() == unsorted.bytes()  # as any failed pack leaves it
    assert packb(bad, sort_keys=True, default=lambda o: 0) is not None


class Marker:
    pass


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda d: d.__setitem__("new", 0), "dictionary changed size during iteration"),
        (lambda d: (d.pop("a"), d.__setitem__("c", 0)), "dictionary keys changed during iteration"),
    ],
)
def test_dict_changed_while_sorted_fails(mutate, message):
    d = {"a": 1, "b": Marker()}

    def default(obj):
        mutate(d)
        return 0

    with pytest.raises(RuntimeError, match=message):
        packb(d, sort_keys=True, default=default)


def test_value_replaced_while_sorted_packs_as_taken():
    d = {"a": Marker(), "b": 1}

    def default(obj):
        d["b"] = 2
        return 0

    assert packb(d, sort_keys=True, default=default) == h("82 a1 61 00 a1 62 01")


class Lying(dict):
    def items(self):
        return [("a", 1)]


def test_mapping_whose_items_lie_fails():
    with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
        packb(Lying(a=1, b=2), sort_keys=True)


class Claims(dict):
    def __len__(self):
        return 10**8


@pytest.mark.thread_unsafe(reason="measures process-wide memory with tracemalloc")
def test_length_that_lies_reserves_nothing():
    tracemalloc.start()
    try:
        with pytest.raises(RuntimeError, match="dictionary keys changed during iteration"):
            packb(Claims(a=1), sort_keys=True)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 20
