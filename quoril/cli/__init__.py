"""The ``quoril`` command: look inside MessagePack files and streams.

    quoril dump [FILE|-]           one line of JSON for each top-level object
    quoril validate [FILE|-] ...   exit 0 when each input is whole, valid MessagePack
    quoril stats [FILE|-] ...      counts and sizes by type, the deepest nesting
    quoril encode [FILE|-]         JSON to MessagePack on stdout

The input is read in pieces through an :class:`~quoril.Unpacker`, so a file of any size runs
in memory bounded by its largest object. The JSON forms of the values JSON has no form for
are described in ``quoril dump --help``.
"""

import argparse
import io
import os
import sys

import quoril
from quoril.cli import dump, encode, stats, validate
from quoril.cli.common import (
    BAD_TIMESTAMP,
    BAD_UTF8,
    MALFORMED,
    TOO_DEEP,
    TRUNCATED,
    BadInput,
    Failure,
    Usage,
)
from quoril.cli.encode import INT_RANGE
from quoril.cli.input import ITEM_LIMIT, Run

# The reasons and limits are the contract that tests and callers read from here.
__all__ = [
    "BAD_TIMESTAMP",
    "BAD_UTF8",
    "INT_RANGE",
    "ITEM_LIMIT",
    "MALFORMED",
    "TOO_DEEP",
    "TRUNCATED",
    "main",
]

PROG = "quoril"
COMMANDS = {"dump": dump.run, "validate": validate.run, "stats": stats.run, "encode": encode.run}


def _count(text):
    try:
        n = int(text)
    except ValueError:
        n = -1
    if n < 0:
        raise argparse.ArgumentTypeError(f"not a count: {text!r}")
    return n


class _ArgumentParser(argparse.ArgumentParser):
    def error(self, message):
        raise Usage(f"{self.prog}: {message} (see {self.prog} --help)")


def _parser():
    parser = _ArgumentParser(
        prog=PROG,
        description="Look inside MessagePack files and streams.",
        epilog="FILE is a path, or - (the default) for standard input.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {quoril.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, help_text, epilog=None, several=False):
        sub = commands.add_parser(
            name,
            help=help_text,
            description=help_text,
            epilog=epilog,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        if several:
            sub.add_argument(
                "files",
                nargs="*",
                default=["-"],
                metavar="FILE",
                help="the inputs, each reported in turn (default: - for standard input)",
            )
        else:
            sub.add_argument(
                "file",
                nargs="?",
                default="-",
                metavar="FILE",
                help="the input (default: - for standard input)",
            )
        return sub

    dump_cmd = command("dump", "Write each top-level object as one line of JSON.", dump.EPILOG)
    dump_cmd.add_argument("--pretty", action="store_true", help="indent the JSON")
    dump_cmd.add_argument(
        "--offsets", action="store_true", help="start each object with its byte offset and a tab"
    )
    dump_cmd.add_argument(
        "--max-depth", type=_count, metavar="N", help="elide containers nested more than N deep"
    )
    dump_cmd.add_argument(
        "--max-items", type=_count, metavar="N", help="show the first N items of each array and map"
    )

    command(
        "validate",
        "Check that the input is a sequence of whole, valid objects.\n"
        "Exit 0 if it is; else print the offset and reason of its first problem, exit 1.\n"
        "With several inputs, each is reported and the exit status is the worst.",
        validate.EPILOG,
        several=True,
    )

    stats_cmd = command(
        "stats", "Count the objects and their bytes by type; the deepest nesting.", several=True
    )
    stats_cmd.add_argument("--json", action="store_true", help="write the figures as JSON")

    encode_cmd = command("encode", "Turn JSON into MessagePack on standard output.", encode.EPILOG)
    encode_cmd.add_argument(
        "--lines", action="store_true", help="one JSON document per line (blank lines are skipped)"
    )
    encode_cmd.add_argument(
        "--use-single-float", action="store_true", help="write floats as 32-bit floats"
    )
    encode_cmd.add_argument(
        "--use-bin-type",
        action=argparse.BooleanOptionalAction,
        default=True,
        help="write bytes as bin (the default) or, with --no-use-bin-type, as raw str",
    )
    encode_cmd.add_argument(
        "--sort-keys",
        action="store_true",
        help="write each map's keys in the bytewise order of their packed forms, so that "
        "equal maps give equal bytes",
    )
    encode_cmd.add_argument(
        "--datetime",
        action="store_true",
        help="write strings that are RFC 3339 date-times with an offset "
        "(2024-05-01T12:00:00Z) as Timestamps",
    )
    return parser


def main(argv=None, *, stdin=None, stdout=None, stderr=None):
    """Runs the command line ``argv`` (default: sys.argv[1:]); returns the exit status.

    ``stdin`` and ``stdout`` are binary streams, ``stderr`` a text stream (default: the
    process's own).
    """
    # Any of the three may be missing: a process started with it closed has None there.
    stdin = getattr(sys.stdin, "buffer", None) if stdin is None else stdin
    stdout = getattr(sys.stdout, "buffer", None) if stdout is None else stdout
    stderr = (sys.stderr or open(os.devnull, "w")) if stderr is None else stderr
    if stdout is None:
        stdout = open(os.devnull, "wb")
    try:
        args = _parser().parse_args(argv)
    except Usage as exc:
        stderr.write(f"{exc}\n")
        return exc.status
    names = args.files if "files" in args else [args.file]
    status = 0
    for index, name in enumerate(names):
        one, go_on = _run_one(args, name, index, stdin, stdout, stderr)
        status = max(status, one)
        if not go_on:
            break
    return status


def _run_one(args, name, index, stdin, stdout, stderr):
    """Runs the command on one input: (its exit status, whether to go on to the next)."""
    run = None

    def fail(text, status):
        if run is not None:
            run.clear_progress()
        stderr.write(f"{text}\n")
        return status, True

    try:
        run = Run(args, name, index, stdin, stdout, stderr)
        status = COMMANDS[args.command](run)
        stdout.flush()
        return status, True
    except Failure as exc:
        _flush_quietly(stdout)
        if isinstance(exc, BadInput):
            return fail(f"{PROG}: {run.name}: {exc}", exc.status)
        return fail(f"{PROG}: {exc}", exc.status)
    except BrokenPipeError:
        # The reader went away (``| head``): stop quietly, and keep the interpreter's final
        # flush of stdout from reporting it again.
        _silence_stdout(stdout)
        return 1, False
    except OSError as exc:
        return fail(f"{PROG}: cannot write the output: {exc.strerror or exc}", 1)
    except Exception as exc:  # noqa: BLE001 - a command line reports, it never shows a traceback
        return fail(f"{PROG}: unexpected error: {type(exc).__name__}: {exc}", 1)
    except KeyboardInterrupt:
        return fail(f"{PROG}: interrupted", 130)[0], False
    finally:
        if run is not None:
            run.close()


def _flush_quietly(stream):
    try:
        stream.flush()
    except BrokenPipeError:
        _silence_stdout(stream)


def _silence_stdout(stream):
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, fd)
    os.close(devnull)
