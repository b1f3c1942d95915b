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


# Packed in one call each: the output grows from nothing to hundreds of KB.
ONE_CALL = {
    "ints_60k": lambda: int_array(60_000),
    "records_3k": lambda: rpc_messages(3_000),
}


# Workloads whose fixed cost per call is the figure that matters: run.py prints ns per call.
PER_CALL = ("small", "rpc_10k")


def all_workloads():
    """name -> (value, is_batch); a batch is packed and unpacked one call per message."""
    out = {"small": (small_message(), False)}
    out.update({name: (doc, False) for name, doc in documents().items()})
    out["rpc_10k"] = (rpc_messages(), True)
    out["binary"] = (binary_records(), False)
    out["int_array"] = (int_array(), False)
    out["float_array"] = (float_array(), False)
    out.update({name: (make(), False) for name, make in ONE_CALL.items()})
    return out
