"""Instruction counts (valgrind's callgrind) for pack and unpack of each document,
of the small message, and of the one-call workloads (60,000 ints, 3,000 records).

Counts repeat exactly on a noisy machine (each child runs with PYTHONHASHSEED=0).
Each figure is the difference between a run doing the operation 3n times and a
run doing it n times, over 2n, so that start-up and loading cancel out; n is 1
for a document and 1000 for the small message (over fewer calls the allocator's
warm-up shows in the figure). The collector is off in the timed calls.

Then the per-call decode goal rows (small map, RPC array, 3,000 mixed records,
60,000 ints) against every peer installed, msgspec and ormsgpack.

The streaming row of large payloads counts, per payload, unpackb over each item
and the Unpacker fed in 64 KiB pieces and on a BytesIO, with the instructions
spent in memcpy and memmove, and in memset, beside the total (callgrind's
per-function counts).

    python bench/instructions.py [out.json] [--goal-only]
"""

import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import gc, sys, json
sys.path.insert(0, {here!r})
import workloads
name, lib, op, times = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
named = dict(small=workloads.small_message, rpc_array=workloads.rpc_array, **workloads.ONE_CALL)
doc = named[name]() if name in named else workloads.documents()[name]
if lib == "quoril":
    import quoril
    pack, unpack = quoril.packb, quoril.unpackb
elif lib == "ormsgpack":
    import ormsgpack
    pack, unpack = ormsgpack.packb, ormsgpack.unpackb
else:
    import msgspec
    pack, unpack = msgspec.msgpack.Encoder().encode, msgspec.msgpack.Decoder().decode
data = pack(doc)
fn = (lambda: pack(doc)) if op == "pack" else (lambda: unpack(data))
fn()
gc.disable()
for _ in range(times):
    fn()
"""

# Rows counted with every peer, unpack only: name -> calls per run.
UNPACK_ROWS = {"small": 1000, "rpc_array": 1000, "records_3k": 1, "ints_60k": 1}


STREAM_CHILD = r"""
import io, sys
sys.path.insert(0, {here!r})
from workloads import mib_payloads
import quoril
how, times = sys.argv[1], int(sys.argv[2])
packed = [quoril.packb(v) for v in mib_payloads()]
wire = b"".join(packed)
pieces = [wire[i : i + 65536] for i in range(0, len(wire), 65536)]

def unpackb():
    for b in packed:
        quoril.unpackb(b)

def feed():
    u = quoril.Unpacker(max_buffer_size=0)
    for piece in pieces:
        u.feed(piece)
        for _ in u:
            pass

def file():
    for _ in quoril.Unpacker(io.BytesIO(wire)):
        pass

fn = {{"unpackb": unpackb, "Unpacker.feed": feed, "Unpacker(file)": file}}[how]
fn()
for _ in range(times):
    fn()
"""
STREAM_PAYLOADS = 24


def copying(out):
    """Instructions in memcpy and memmove, and in memset, from callgrind_annotate's
    per-function counts."""
    text = subprocess.run(
        ["callgrind_annotate", "--threshold=100", "--inclusive=no", out],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    totals = {"memcpy": 0, "memset": 0}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s.*:\S*mem(p?cpy|move|set)\S*", line)
        if m:
            kind = "memset" if m.group(2) == "set" else "memcpy"
            totals[kind] += int(m.group(1).replace(",", ""))
    return totals


def count(script, args, memcpy=False):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                f"--callgrind-out-file={out}",
                sys.executable,
                "-P",
                script,
                *args,
            ],
            check=True,
            capture_output=True,
            # Hash randomisation moves a document's counts by a few percent from run to run.
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        with open(out) as f:
            for line in f:
                m = re.match(r"(?:summary|totals):\s+(\d+)", line)
                if m:
                    return (int(m.group(1)), copying(out)) if memcpy else int(m.group(1))
    raise RuntimeError("no total in callgrind output")


def stream_counts(results):
    """Per payload of the large-payload stream: instructions, and those in memcpy and in
    memset (a payload read in place is zeroed before the source's readinto sees it)."""
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(STREAM_CHILD.format(here=HERE))
        script = f.name
    try:
        row = {"memcpy": {}, "memset": {}}
        for how in ("unpackb", "Unpacker.feed", "Unpacker(file)"):
            once, copied_once = count(script, [how, "1"], memcpy=True)
            thrice, copied_thrice = count(script, [how, "3"], memcpy=True)
            row[how] = (thrice - once) // (2 * STREAM_PAYLOADS)
            for kind in ("memcpy", "memset"):
                row[kind][how] = (copied_thrice[kind] - copied_once[kind]) // (2 * STREAM_PAYLOADS)
    finally:
        os.unlink(script)
    results["mib_payloads/stream"] = row
    base, base_copy = row["unpackb"], row["memcpy"]["unpackb"]
    print(
        f"{'mib_payloads':>13} {'stream':>7} | per payload: "
        + " | ".join(
            f"{k} {instructions(row[k])} ({row[k] / base:.2f}), "
            f"memcpy {row['memcpy'][k]:,} ({row['memcpy'][k] / base_copy:.2f}), "
            f"memset {row['memset'][k]:,}"
            for k in ("unpackb", "Unpacker.feed", "Unpacker(file)")
        ),
        flush=True,
    )


def instructions(v):
    return f"{v / 1e6:8.2f} M instructions" if v >= 100_000 else f"{v:8d} instructions"


def peers():
    found = []
    for name in ("msgspec", "ormsgpack"):
        try:
            __import__(name)
            found.append(name)
        except ImportError:
            pass
    return found


def count_row(script, name, op, libs, n):
    """Instructions per call of each library: runs of 3n and n calls, over 2n."""
    row = {}
    for lib in libs:
        once = count(script, [name, lib, op, str(n)])
        thrice = count(script, [name, lib, op, str(3 * n)])
        row[lib] = (thrice - once) // (2 * n)
    return row


def print_row(name, op, row):
    cheapest = min((v, k) for k, v in row.items() if k != "quoril") if len(row) > 1 else None
    ratio = f"  {cheapest[1]}/quoril {cheapest[0] / row['quoril']:.2f}" if cheapest else ""
    print(
        f"{name:>13} {op:>7} | "
        + " | ".join(f"{k} {instructions(v)}" for k, v in row.items())
        + ratio,
        flush=True,
    )


def main():
    libs = ["quoril"]
    if "msgspec" in peers():
        libs.append("msgspec")
    results = {}
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(CHILD.format(here=HERE))
        script = f.name
    goal_only = "--goal-only" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--goal-only"]
    try:
        rows = ("small", "twitter", "citm_catalog", "canada", "ints_60k", "records_3k")
        for name in () if goal_only else rows:
            n = 1000 if name == "small" else 1
            for op in ("pack", "unpack"):
                row = {}
                for lib in libs:
                    once = count(script, [name, lib, op, str(n)])
                    thrice = count(script, [name, lib, op, str(3 * n)])
                    row[lib] = (thrice - once) // (2 * n)
                results[f"{name}/{op}"] = row
                ratio = (
                    f"  msgspec/quoril {row['msgspec'] / row['quoril']:.2f}"
                    if "msgspec" in row
                    else ""
                )
                print(
                    f"{name:>13} {op:>7} | "
                    + " | ".join(f"{k} {instructions(v)}" for k, v in row.items())
                    + ratio,
                    flush=True,
                )
        # The per-call decode goals, against every peer (the cheapest one is the goal).
        for name, n in UNPACK_ROWS.items():
            row = count_row(script, name, "unpack", ["quoril", *peers()], n)
            results[f"{name}/unpack goal"] = row
            print_row(name, "unpack", row)
    finally:
        os.unlink(script)
    if not goal_only:
        stream_counts(results)
    if args:
        with open(args[0], "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
