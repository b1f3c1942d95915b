"""quoril validate: whether the input is a sequence of whole, valid objects."""

from quoril.cli.common import (
    BAD_TIMESTAMP,
    BAD_UTF8,
    MALFORMED,
    TOO_DEEP,
    TRUNCATED,
    BadInput,
    plural,
)
from quoril.cli.input import MapPairs

REASONS = [
    (MALFORMED, "the offset of that byte"),
    (TRUNCATED, "where the incomplete top-level object starts"),
    (BAD_UTF8, "where that str starts (its header byte)"),
    (TOO_DEEP, "where the first container too deep starts"),
    (BAD_TIMESTAMP, "where that ext starts"),
    ("cannot decode the object (...)", "where the top-level object starts"),
]
EPILOG = "The reasons, and the offset each reports:\n" + "".join(
    f"  {reason:45}{offset}\n" for reason, offset in REASONS
)


def run(run):
    count = end = 0
    try:
        for _, stop, _ in run.objects(object_pairs_hook=MapPairs):
            count, end = count + 1, stop
    except BadInput as problem:
        run.clear_progress()
        run.stdout.write(f"{run.name}: offset {problem.offset}: {problem.reason}\n".encode())
        return 1
    run.stdout.write(
        f"{run.name}: valid, {plural(count, 'object')}, {plural(end, 'byte')}\n".encode()
    )
    return 0
