"""The input of every command: opening it, the progress bar, and reading its top-level objects
through an Unpacker, with the offset and reason of the first problem."""

import codecs
import collections
import io
import os
import re
import stat
import time

from quoril import BufferFull, OutOfData, Unpacker, unpackb
from quoril.cli.common import (
    BAD_TIMESTAMP,
    BAD_UTF8,
    MALFORMED,
    NEST_LIMIT,
    TOO_DEEP,
    TRUNCATED,
    BadInput,
    Failure,
)

READ_SIZE = 64 * 1024
# The decoder makes room for a container's items when it reads the count, before they arrive;
# beyond this many the object is walked first, so that only a count the input bears out is
# trusted.
ITEM_LIMIT = 1 << 14
PROGRESS_MIN_SIZE = 4 * 1024 * 1024
_LIMIT = re.compile(r"exceeds max_\w+_len")


class _Progress:
    """A bar on stderr, redrawn at most ten times a second."""

    WIDTH = 30

    def __init__(self, stream, total):
        self._stream = stream
        self._total = total
        self._drawn = -1
        self._last = 0.0

    def update(self, done):
        done = min(done, self._total)  # the file may grow while it is read
        permille = done * 1000 // self._total
        now = time.monotonic()
        if permille == self._drawn or (now - self._last < 0.1 and done < self._total):
            return
        self._drawn, self._last = permille, now
        filled = self.WIDTH * permille // 1000
        self._stream.write(
            f"\r[{'#' * filled}{'.' * (self.WIDTH - filled)}] {permille / 10:5.1f}% "
            f"{done / 2**20:.1f}/{self._total / 2**20:.1f} MiB"
        )
        self._stream.flush()

    def clear(self):
        if self._drawn >= 0:
            self._stream.write("\r\x1b[K")
            self._stream.flush()
            self._drawn = -1


class _Source:
    """The input as the Unpacker's ``file_like``.

    It counts what it hands out (for the progress bar and to tell a truncated object from the
    end of the input) and, when the input cannot seek, keeps the chunks from ``keep_from`` on,
    so that the object that failed can be read again to find its exact problem.
    """

    def __init__(self, stream, progress=None, before_read=None):
        self._stream = stream
        self._read = getattr(stream, "read1", stream.read)
        try:
            self._seekable = stream.seekable()
        except (AttributeError, OSError, ValueError):
            self._seekable = False
        self._base = stream.tell() if self._seekable else 0
        self._progress = progress
        self._before_read = before_read
        self._kept = collections.deque()
        self._pending = collections.deque()  # read but not yet handed out, in order
        self.offset = 0
        self.keep_from = 0
        self.output_error = None

    def read(self, n):
        if self._before_read is not None:
            try:
                self._before_read()
            except OSError as exc:
                self.output_error = exc
                raise
        chunk = self._pending.popleft() if self._pending else self._read(n)
        if not self._seekable:
            kept = self._kept
            while kept and kept[0][0] + len(kept[0][1]) <= self.keep_from:
                kept.popleft()
            if chunk:
                kept.append((self.offset, chunk))
        self.offset += len(chunk)
        if self._progress is not None:
            self._progress.update(self.offset)
        return chunk

    def chunks_from(self, offset):
        """The input's bytes from ``offset`` on, in pieces, for a walk; the Unpacker reading
        this source is done with by then."""
        if self._seekable:
            self._stream.seek(self._base + offset)
        else:
            # What the Unpacker read past ``offset`` goes back in front of what it had not.
            self._pending.extendleft(
                reversed(
                    [
                        chunk[max(0, offset - start) :]
                        for start, chunk in self._kept
                        if start + len(chunk) > offset
                    ]
                )
            )
            self._kept.clear()
        return self._drain()

    def _drain(self):
        pending = self._pending
        while pending:
            yield pending.popleft()
        while chunk := self._read(READ_SIZE):
            yield chunk

    def restart(self, offset, leftover):
        """Hands out the input from ``offset`` on, where a walk stopped; ``leftover`` is what
        the walk read beyond it."""
        self.offset = self.keep_from = offset
        if self._seekable:
            self._stream.seek(self._base + offset)
        elif leftover:
            self._pending.appendleft(leftover)


class _End(Exception):
    pass


class _Reader:
    """Bytes from a chunk iterator, taken in counted pieces; ``offset`` is that of the next byte.

    With ``record`` it keeps what it reads, so that ``taken()`` can return the bytes walked.
    """

    def __init__(self, chunks, offset, record=False):
        self._chunks = chunks
        self._buf = b""
        self._pos = 0
        self._start = offset
        self._record = [] if record else None
        self.offset = offset

    def _pull(self):
        chunk = next(self._chunks, None)
        if chunk is None:
            raise _End
        if self._record is not None:
            self._record.append(chunk)
        return chunk

    def take(self, n):
        while len(self._buf) - self._pos < n:
            self._buf = self._buf[self._pos :] + self._pull()
            self._pos = 0
        piece = self._buf[self._pos : self._pos + n]
        self._pos += n
        self.offset += n
        return piece

    def skip(self, n, sink=None):
        while n:
            if self._pos == len(self._buf):
                self._buf, self._pos = self._pull(), 0
            piece = self._buf[self._pos : self._pos + n]
            self._pos += len(piece)
            self.offset += len(piece)
            n -= len(piece)
            if sink is not None:
                sink(piece)

    def taken(self):
        data = b"".join(self._record)
        self._record = None
        return memoryview(data)[: self.offset - self._start]

    def leftover(self):
        """What was read beyond the bytes taken."""
        return self._buf[self._pos :]


class _Utf8Check:
    """Checks text fed in pieces that may split a character."""

    def __init__(self):
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self._ok = True

    def __call__(self, piece):
        if self._ok:
            try:
                self._decoder.decode(piece)
            except UnicodeDecodeError:
                self._ok = False

    def valid(self):
        self(b"")
        if self._ok:
            try:
                self._decoder.decode(b"", True)
            except UnicodeDecodeError:
                self._ok = False
        return self._ok


def _check_timestamp(data):
    if len(data) == 8:
        return int.from_bytes(data, "big") >> 34 <= 999_999_999
    if len(data) == 12:
        return int.from_bytes(data[:4], "big") <= 999_999_999
    return len(data) == 4


def _find_problem(reader):
    """Walks one object byte by byte; the (offset, reason) of its first problem, or None.

    The decoder stops at the first problem without saying where inside the object it is; this
    walk says where, in the order the decoder meets them.
    """
    start = reader.offset
    remaining = [1]
    try:
        while remaining:
            if not remaining[-1]:
                remaining.pop()
                continue
            remaining[-1] -= 1
            at = reader.offset
            b = reader.take(1)[0]
            if b <= 0x7F or b >= 0xE0 or b in (0xC0, 0xC2, 0xC3):
                continue
            if b == 0xC1:
                return at, MALFORMED
            if b <= 0x9F or 0xDC <= b <= 0xDF:
                if len(remaining) > NEST_LIMIT:
                    return at, TOO_DEEP
                if b <= 0x9F:
                    n = b & 0x0F
                else:
                    n = int.from_bytes(reader.take(2 if b in (0xDC, 0xDE) else 4), "big")
                remaining.append(n * 2 if b <= 0x8F or b >= 0xDE else n)
            elif b <= 0xBF or 0xD9 <= b <= 0xDB:
                n = b & 0x1F if b <= 0xBF else int.from_bytes(reader.take(1 << (b - 0xD9)), "big")
                check = _Utf8Check()
                reader.skip(n, check)
                if not check.valid():
                    return at, BAD_UTF8
            elif b <= 0xC6:
                reader.skip(int.from_bytes(reader.take(1 << (b - 0xC4)), "big"))
            elif b <= 0xC9 or 0xD4 <= b <= 0xD8:
                if b <= 0xC9:
                    n = int.from_bytes(reader.take(1 << (b - 0xC7)), "big")
                else:
                    n = 1 << (b - 0xD4)
                code = reader.take(1)[0]
                if code == 0xFF:
                    if n > 12 or not _check_timestamp(reader.take(n)):
                        reader.skip(n if n > 12 else 0)
                        return at, BAD_TIMESTAMP
                else:
                    reader.skip(n)
            else:
                reader.skip(
                    {
                        0xCA: 4,
                        0xCB: 8,
                        0xCC: 1,
                        0xCD: 2,
                        0xCE: 4,
                        0xCF: 8,
                        0xD0: 1,
                        0xD1: 2,
                        0xD2: 4,
                        0xD3: 8,
                    }[b]
                )
    except _End:
        return start, TRUNCATED
    return None


class MapPairs(list):
    """A decoded map as its list of (key, value) pairs: any keys, duplicates kept."""

    __slots__ = ()


def _open_input(name, stdin):
    if name == "-":
        if stdin is None:
            raise Failure("no standard input to read")
        try:
            st = os.fstat(stdin.fileno())
            size = st.st_size - stdin.tell() if stat.S_ISREG(st.st_mode) else None
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            size = None
        return stdin, "<stdin>", size
    try:
        stream = open(name, "rb")
    except OSError as exc:
        raise Failure(f"cannot open {name}: {exc.strerror or exc}") from None
    st = os.fstat(stream.fileno())
    return stream, name, st.st_size if stat.S_ISREG(st.st_mode) else None


class Run:
    """What one command needs: its streams, its input and the progress bar."""

    def __init__(self, args, stdin, stdout, stderr):
        self.args = args
        self.stdout = stdout
        self.stderr = stderr
        self.stream, self.name, self.size = _open_input(args.file, stdin)
        self.progress = None
        if (
            self.size is not None
            and self.size > PROGRESS_MIN_SIZE
            and getattr(stderr, "isatty", lambda: False)()
        ):
            self.progress = _Progress(stderr, self.size)

    def clear_progress(self):
        if self.progress is not None:
            self.progress.clear()

    def close(self):
        self.clear_progress()
        if self.args.file != "-":
            self.stream.close()

    def objects(self, flush_output=False, values=True, **options):
        """Yields (offset, end offset, object) for each top-level object; BadInput at the first
        problem, after the objects before it. Without ``values`` the objects are None where
        that saves decoding them twice."""
        source = _Source(self.stream, self.progress, self.stdout.flush if flush_output else None)
        limits = {"max_array_len": ITEM_LIMIT, "max_map_len": ITEM_LIMIT}
        if self.size is not None:
            limits = {
                "max_array_len": min(self.size, ITEM_LIMIT),
                "max_map_len": min(self.size // 2, ITEM_LIMIT),
            }
        origin = 0
        while True:
            unpacker = Unpacker(
                source, read_size=READ_SIZE, strict_map_key=False, **limits, **options
            )
            while True:
                start = origin + unpacker.tell()
                source.keep_from = start
                try:
                    obj = unpacker.unpack()
                except OutOfData:
                    if source.offset == start:
                        return
                    error = None
                except OSError as exc:
                    if exc is source.output_error:
                        raise
                    raise Failure(f"cannot read {self.name}: {exc.strerror or exc}") from None
                except Exception as exc:  # noqa: BLE001 - every decoding error is located below
                    error = exc
                else:
                    yield start, origin + unpacker.tell(), obj
                    continue
                unpacker = None  # its buffer may be large, and it is done with
                reader = _Reader(source.chunks_from(start), start, record=values)
                problem = _find_problem(reader)
                if problem is not None:
                    raise BadInput(*problem)
                if error is None:
                    raise BadInput(start, TRUNCATED)
                if not (isinstance(error, BufferFull) or _LIMIT.search(str(error))):
                    raise BadInput(start, f"cannot decode the object ({error})")
                # Whole and valid, but beyond what the Unpacker takes in: decode it from its
                # bytes, whose real length now bounds every count in it, and go on after it.
                obj = None
                if values:
                    try:
                        obj = unpackb(reader.taken(), strict_map_key=False, **options)
                    except Exception as exc:  # noqa: BLE001 - reported as the object's problem
                        raise BadInput(start, f"cannot decode the object ({exc})") from None
                yield start, reader.offset, obj
                origin = reader.offset
                source.restart(origin, reader.leftover())
                break
