"""quoril stats: the objects and their bytes by type, and the deepest nesting."""

import json

from quoril import ExtType, Timestamp
from quoril.cli.common import plural
from quoril.cli.input import MapPairs

TYPE_NAMES = {
    type(None): "nil",
    bool: "bool",
    int: "int",
    float: "float",
    str: "str",
    bytes: "bin",
    list: "array",
    MapPairs: "map",
    ExtType: "ext",
    Timestamp: "timestamp",
}
TYPE_ORDER = ["map", "array", "str", "bin", "int", "float", "bool", "nil", "ext", "timestamp"]


def _walk_stats(container, values):
    """Counts the values inside ``container`` by type into ``values``; returns its depth."""
    depth = 0
    level = [container]
    while level:
        depth += 1
        inner = []
        add = inner.append
        for x in level:
            if type(x) is MapPairs:
                for pair in x:
                    for y in pair:
                        t = type(y)
                        values[t] += 1
                        if t is list or t is MapPairs:
                            add(y)
            else:
                for y in x:
                    t = type(y)
                    values[t] += 1
                    if t is list or t is MapPairs:
                        add(y)
        level = inner
    return depth


def run(run):
    values = dict.fromkeys(TYPE_NAMES, 0)
    per_type = {}
    count = total = deepest = 0
    deepest_at = None
    for start, end, obj in run.objects(object_pairs_hook=MapPairs):
        count += 1
        size = end - start
        total = end
        name = TYPE_NAMES[type(obj)]
        entry = per_type.get(name)
        if entry is None:
            entry = per_type[name] = {"objects": 0, "bytes": 0, "largest": 0, "largest_at": start}
        entry["objects"] += 1
        entry["bytes"] += size
        if size > entry["largest"]:
            entry["largest"], entry["largest_at"] = size, start
        t = type(obj)
        values[t] += 1
        if t is list or t is MapPairs:
            depth = _walk_stats(obj, values)
            if depth > deepest:
                deepest, deepest_at = depth, start
    by_name = {TYPE_NAMES[t]: n for t, n in values.items()}
    rows = []
    for name in TYPE_ORDER:
        if name in per_type or by_name[name]:
            entry = per_type.get(name, {"objects": 0, "bytes": 0, "largest": 0, "largest_at": None})
            rows.append({"type": name, **entry, "values": by_name[name]})
    several = len(run.args.files) > 1
    if run.args.json:
        report = {
            **({"file": run.name} if several else {}),
            "objects": count,
            "bytes": total,
            "deepest_nesting": deepest,
            "deepest_at": deepest_at,
            "types": rows,
        }
        run.stdout.write(json.dumps(report, indent=2).encode() + b"\n")
        return 0
    lines = [""] if run.index else []  # a blank line between reports
    lines += [
        f"{run.name}: {plural(count, 'object')} in {plural(total, 'byte')}; "
        f"deepest nesting {deepest}"
        + (f" (object at offset {deepest_at})" if deepest_at is not None else "")
    ]
    if rows:
        header = ("type", "objects", "bytes", "largest", "at offset", "values")
        table = [header] + [
            (
                r["type"],
                str(r["objects"]),
                str(r["bytes"]),
                str(r["largest"]) if r["objects"] else "-",
                str(r["largest_at"]) if r["objects"] else "-",
                str(r["values"]),
            )
            for r in rows
        ]
        widths = [max(len(row[i]) for row in table) for i in range(len(header))]
        lines.append("")
        for row in table:
            lines.append(
                "  ".join(
                    [row[0].ljust(widths[0])]
                    + [cell.rjust(w) for cell, w in zip(row[1:], widths[1:])]
                )
            )
    run.stdout.write(("\n".join(lines) + "\n").encode())
    return 0


# [0-9], not \d, which takes any Unicode digit (and int() reads those too). The datetime
# checks the other fields' ranges; the offset's are checked here.
