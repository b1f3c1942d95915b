"""Benchmark workloads: the JSON documents in bench/data and seeded generated data."""

import json
import pathlib
import random

DATA_DIR = pathlib.Path(__file__).resolve().parent / "data"
NAMES = ("canada", "citm_catalog", "twitter")


def documents():
    # A missing document is an error here, not a workload quietly left out.
    return {
        name: json.loads((DATA_DIR / f"{name}.json").read_text(encoding="utf-8")) for name in NAMES
    }


def rpc_messages(count=10_000, seed=1):
    rng = random.Random(seed)
    methods = ["get", "put", "list", "delete", "watch"]
    return [
        {
            "id": i,
            "method": rng.choice(methods),
            "params": {"key": f"user:{rng.randrange(10**6)}", "limit": rng.randrange(100)},
            "score": rng.random(),
            "ok": rng.random() < 0.5,
            "error": None,
        }
        for i in range(count)
    ]


def binary_records(seed=2):
    rng = random.Random(seed)
    sizes = [1024 * 2**k for k in range(11)]  # 1 KiB .. 1 MiB
    return [{"name": f"blob{i}", "size": n, "data": rng.randbytes(n)} for i, n in enumerate(sizes)]


def int_array(n=200_000, seed=3):
    rng = random.Random(seed)
    return [rng.randrange(-(2**40), 2**40) for _ in range(n)]


def float_array(n=200_000, seed=4):
    rng = random.Random(seed)
    return [rng.uniform(-1e6, 1e6) for _ in range(n)]


def mib_payloads(count=24, size=1 << 20, seed=5):
    """Large bins to stream: each payload one copy, or three, decides the time."""
    block = random.Random(seed).randbytes(size)
    # Rotations of one block: distinct payloads, made quickly under callgrind too.
    return [block[i:] + block[:i] for i in range(count)]


# Workloads that only the streaming rows take, against unpackb one item at a time.
STREAM_ONLY = {"mib_payloads": mib_payloads}


def small_message():
    # One RPC request, the shape most MessagePack traffic has; timed one call each.
    return {"m": "get", "id": 5, "ok": True, "t": 1.25, "k": None}


def shared_flat(n=100_000):
    # A flat list of ints and strs, the shape two threads packing one object show worst.
    return [i * 7919 if i % 2 else f"item-{i}" for i in range(n)]


def rpc_array():
    # An RPC request as an array (msgpack-rpc's shape): type, id, method, params.
    return [0, 17, "nvim_buf_get_lines", [1, 0, -1, True]]


def mixed_records(count=3_000, seed=5):
    """Records holding every common kind of value: small and large ints, floats, short
    and non-ASCII text, bytes, booleans, None, a nested list and a nested map."""
    rng = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zêta", "ηta"]
    return [
        {
            "id": i,
            "uid": rng.randrange(2**40),
            "name": f"{rng.choice(words)}-{rng.randrange(10**4)}",
            "active": rng.random() < 0.5,
            "score": rng.random() * 100,
            "balance": rng.randrange(-(10**6), 10**6),
            "tags": [rng.choice(words) for _ in range(rng.randrange(4))],
            "address": {"city": rng.choice(words), "zip": f"{rng.randrange(10**5):05d}"},
            "avatar": rng.randbytes(16),
            "note": None if rng.random() < 0.7 else "x" * rng.randrange(80),
        }
        for i in range(count)
    ]


# Packed in one call each: the output grows from nothing to hundreds of KB.
ONE_CALL = {
    "ints_60k": lambda: int_array(60_000),
    "records_3k": mixed_records,
}


# Workloads whose fixed cost per call is the figure that matters: run.py prints ns per call.
PER_CALL = ("small", "rpc_array", "rpc_10k")

# The per-call decode rows whose instruction counts bench/instructions.py compares with
# every peer: name -> value.
UNPACK_GOAL_ROWS = ("small", "rpc_array", "records_3k", "ints_60k")


def all_workloads():
    """name -> (value, is_batch); a batch is packed and unpacked one call per message."""
    out = {"small": (small_message(), False), "rpc_array": (rpc_array(), False)}
    out.update({name: (doc, False) for name, doc in documents().items()})
    out["rpc_10k"] = (rpc_messages(), True)
    out["binary"] = (binary_records(), False)
    out["int_array"] = (int_array(), False)
    out["float_array"] = (float_array(), False)
    out.update({name: (make(), False) for name, make in ONE_CALL.items()})
    return out
