"""quoril dump: each top-level object as one line of JSON."""

import json
import sys

from quoril.cli.common import NEST_LIMIT
from quoril.cli.tagjson import TAGS, JsonWriter, dump_ext, dump_map, jsonable, leaf_json

# The JSON of an object of more bytes than this is written in pieces.
STREAM_MIN = 1024 * 1024

EPILOG = f"""\
JSON values come out as themselves; the others as one-key objects:
  bin             {{"$bin": "<base64>"}}
  ext             {{"$ext": [<code>, "<base64>"]}}
  Timestamp       {{"$timestamp": "1970-01-01T00:00:00.5Z"}} (UTC, up to 9 fraction digits;
                  [<seconds>, <nanoseconds>] outside the years 1 to 9999)
  NaN, Infinity   {{"$float": "nan"}}, {{"$float": "inf"}}, {{"$float": "-inf"}}
  other maps      {{"$map": [[<key>, <value>], ...]}} for a map whose keys are not all distinct
                  strings, or that has a key from {", ".join(sorted(TAGS))}
Abbreviated output marks what it leaves out with "$elided"; `encode` refuses it.
"""


def run(run):
    args = run.args
    indent = 2 if args.pretty else None
    simple = args.max_depth is None and args.max_items is None
    out = run.stdout
    writer = JsonWriter(out.write, indent)
    if sys.getrecursionlimit() < 3 * NEST_LIMIT:
        sys.setrecursionlimit(3 * NEST_LIMIT)  # jsonable recurses once per level
    for start, end, obj in run.objects(
        flush_output=True, object_pairs_hook=dump_map, ext_hook=dump_ext
    ):
        if not simple:
            obj = jsonable(obj, 0, args.max_depth, args.max_items)
        if args.offsets:
            out.write(f"{start}\t".encode())
        if end - start > STREAM_MIN:
            writer.write(obj)
        else:
            try:
                text = json.dumps(
                    obj,
                    ensure_ascii=False,
                    allow_nan=False,
                    check_circular=False,
                    indent=indent,
                    default=leaf_json,
                )
            except ValueError:
                text = json.dumps(
                    jsonable(obj, 0, None, None),
                    ensure_ascii=False,
                    allow_nan=False,
                    check_circular=False,
                    indent=indent,
                    default=leaf_json,
                )
            out.write(text.encode("utf-8"))
        out.write(b"\n")
    return 0
