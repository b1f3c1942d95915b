"""quoril encode: JSON to MessagePack."""

import json
import re

from quoril import Packer
from quoril.cli.common import NEST_LIMIT, TOO_DEEP, Failure
from quoril.cli.tagjson import BadTag, Decoder, pack_with_pairs

EPILOG = """\
The tagged forms that `dump` writes ($bin, $ext, $timestamp, $float, $map) are turned back
into the values they stand for, so `quoril dump F | quoril encode --lines` rebuilds F.
"""


INT_RANGE = "integer out of MessagePack's range (-2**63 to 2**64-1)"
# The packer's words for an int beyond 64 bits and for nesting beyond its allowance (1025
# containers): encode finds where they are in the JSON, which the packer cannot say.
PACKER_INT_RANGE = "Integer value out of range"
PACKER_TOO_DEEP = "recursion limit exceeded."

# The strings, brackets and numbers of a JSON text; enough to find a place in a text that parsed
# (or parsed up to that place).
_JSON_TOKEN = re.compile(
    r'"[^"\\]*(?:\\.[^"\\]*)*"|(?P<open>[\[{])|(?P<close>[\]}])'
    r"|(?P<int>-?[0-9]+)(?![0-9.eE])|-?[0-9][0-9.eE+-]*"
)


def _too_deep_at(text):
    """The offset of the first container nested more than NEST_LIMIT deep, or None."""
    depth = 0
    for m in _JSON_TOKEN.finditer(text):
        if m.lastgroup == "open":
            depth += 1
            if depth > NEST_LIMIT:
                return m.start()
        elif m.lastgroup == "close":
            depth -= 1
    return None


def _big_int_at(text):
    """The offset of the first integer that MessagePack cannot hold, or None."""
    for m in _JSON_TOKEN.finditer(text):
        if m.lastgroup == "int":
            # The length first: int() refuses a text of too many digits.
            if len(m.group().lstrip("-")) > 20 or not -(2**63) <= int(m.group()) < 2**64:
                return m.start()
    return None


_PACKER_PROBLEMS = {
    PACKER_INT_RANGE: (INT_RANGE, _big_int_at),
    PACKER_TOO_DEEP: (TOO_DEEP, _too_deep_at),
}


def run(run):
    args = run.args
    options = {
        "use_single_float": args.use_single_float,
        "use_bin_type": args.use_bin_type,
        "sort_keys": args.sort_keys,
    }
    packer = Packer(**options)
    pairs_packer = Packer(autoreset=False, **options)
    key_bytes = None
    if args.sort_keys:
        # A key may itself hold a map to sort: each key is packed by a Packer of its own.
        def key_bytes(key):
            return pack_with_pairs(Packer(autoreset=False, **options), key, key_bytes)

    decoder = Decoder(args.datetime)
    out = run.stdout
    if getattr(out, "isatty", lambda: False)():
        raise Failure("refusing to write MessagePack to a terminal; redirect standard output")

    def refuse(text, where, message, at=None):
        """The failure for ``text``, line ``where`` of the input (None: all of it), with the
        line and column of offset ``at`` when that is known."""
        if at is not None:
            line = text.count("\n", 0, at) + 1 if where is None else where
            column = at - text.rfind("\n", 0, at)
            message = f"line {line} column {column}: {message}"
        elif where is not None:
            message = f"line {where}: {message}"
        return Failure(f"{run.name}: {message}")

    def encode(text, where):
        try:
            doc = decoder.decode(text)
        except json.JSONDecodeError as exc:
            message = exc.msg
            if message == "Extra data" and not args.lines:
                message += " (a second JSON document: --lines reads one per line)"
            raise refuse(text, where, message, exc.pos) from None
        except BadTag as exc:
            raise refuse(text, where, str(exc)) from None
        except RecursionError:
            at = _too_deep_at(text)
            raise refuse(
                text, where, "nesting too deep for the JSON parser" if at is None else TOO_DEEP, at
            ) from None
        except ValueError:
            at = _big_int_at(text)  # int() refused its digits
            if at is None:
                raise
            raise refuse(text, where, INT_RANGE, at) from None
        try:
            if decoder.has_pairs:
                return pack_with_pairs(pairs_packer, doc, key_bytes)
            return packer.pack(doc)
        except (TypeError, ValueError, OverflowError) as exc:
            pairs_packer.reset()
            message, find = _PACKER_PROBLEMS.get(str(exc), (None, None))
            at = find(text) if find is not None else None
            if at is None:
                raise refuse(text, where, f"cannot encode: {exc}") from None
            raise refuse(text, where, message, at) from None

    stream = _ReadErrors(run.stream, run.name)
    done = 0
    if args.lines:
        for number, raw in enumerate(stream, 1):
            done += len(raw)
            if run.progress is not None:
                run.progress.update(done)
            text = _text(raw, run.name, number)
            if text.strip():
                out.write(encode(text, number))
    else:
        raw = stream.read()
        if run.progress is not None:
            run.progress.update(len(raw))
        text = _text(raw, run.name, None)
        if not text.strip():
            raise Failure(f"{run.name}: no JSON document")
        out.write(encode(text, None))
    return 0


class _ReadErrors:
    """The input, reporting its read errors as such (an OSError that escapes is the output's)."""

    def __init__(self, stream, name):
        self._stream, self._name = stream, name

    def _fail(self, exc):
        return Failure(f"cannot read {self._name}: {exc.strerror or exc}")

    def read(self):
        try:
            return self._stream.read()
        except OSError as exc:
            raise self._fail(exc) from None

    def __iter__(self):
        lines = iter(self._stream)
        while True:
            try:
                line = next(lines)
            except StopIteration:
                return
            except OSError as exc:
                raise self._fail(exc) from None
            yield line


def _text(raw, name, line):
    try:
        return raw.decode("utf-8-sig" if line in (None, 1) else "utf-8")
    except UnicodeDecodeError as exc:
        where = f"line {line}: " if line is not None else ""
        raise Failure(f"{name}: {where}invalid UTF-8 at byte {exc.start}") from None
