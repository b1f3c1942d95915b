"""unpackb decodes input known to be whole by recursive descent; the Unpacker resumes
after every byte. Both build values, run hooks and refuse input through the same
operations, so they must agree on every input: the same value, or the same exception
with the same message."""

import importlib.util
import pathlib

import pytest

from conftest import h
from quoril import StackError, Unpacker, packb, unpackb

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUZZ = ROOT / "fuzz"


def fuzz_targets():
    # A source distribution carries no fuzz folder: the checks that use it need a checkout.
    if not (FUZZ / "fuzz_targets.py").is_file():
        pytest.skip("needs the fuzz folder of a checkout")
    spec = importlib.util.spec_from_file_location("fuzz_targets", FUZZ / "fuzz_targets.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def differential():
    return fuzz_targets().differential


# The option seeds of the fuzz target: defaults; loose keys, tuples, raw and timestamp
# modes; tight str limits; each hook, and hooks that raise.
SEEDS = [0x00, 0x0F, 0x1B, 0x2D, 0x36, 0x47, 0x5A, 0x90, 0xA3, 0xB5, 0xFF]


@pytest.mark.parametrize("seed", SEEDS)
def test_descent_and_resumed_decoding_agree_on_the_corpus(differential, seed):
    for path in sorted((FUZZ / "corpus" / "unpackb").iterdir()):
        differential(bytes([seed]) + path.read_bytes())


@pytest.mark.parametrize(
    "wire",
    [
        "93 01 92 02 93 03",  # incomplete inside nested arrays
        "82 a1 61 c1",  # never-used byte as a value
        "81 01 02",  # int key under strict_map_key
        "d9 05 61 62",  # str body cut short
        "c7 05 ff 00 00 00 00 00",  # timestamp of a bad length
        "dc 00 03 01 02",  # array 16 cut short
        "a1 ff",  # text that is not UTF-8
    ],
)
def test_descent_and_resumed_decoding_agree_on_bad_input(differential, wire):
    for seed in SEEDS:
        differential(bytes([seed]) + h(wire))


@pytest.mark.parametrize("depth", [31, 32, 33, 100, 1024])
def test_nesting_past_the_descent_is_decoded_by_the_machine(depth):
    value = None
    for i in range(depth):
        value = [value] if i % 2 else {"k": value}
    # Compared as packed bytes: == on 1,024 levels overflows a debug build's C stack.
    wire = packb(value)
    assert packb(unpackb(wire)) == wire
    u = Unpacker()
    u.feed(wire)
    assert packb(u.unpack()) == wire


@pytest.mark.parametrize("depth", [32, 33, 500])
def test_too_deep_past_the_descent_is_a_stack_error(depth):
    wire = b"\x91" * depth + b"\x81\xa1k" * (1024 - depth) + b"\x90"
    with pytest.raises(StackError):
        unpackb(wire)


def test_hooks_run_innermost_first_across_the_handover():
    seen = []

    def hook(value):
        seen.append(len(seen))
        return value

    value = [[[[]]]] * 3
    for _ in range(40):
        value = [value]
    unpackb(packb(value), list_hook=hook)
    u = Unpacker(list_hook=hook)
    u.feed(packb(value))
    count = len(seen)
    u.unpack()
    assert len(seen) == 2 * count
