"""The input of every command: opening it, the progress bar, and reading its top-level objects
through an Unpacker, with the offset and reason of the first problem."""

import collections
import io
import os
import stat
import time

from quoril import FormatError, OutOfData, StackError, Unpacker, unpackb
from quoril.cli.common import (
    BAD_TIMESTAMP,
    BAD_UTF8,
    MALFORMED,
    TOO_DEEP,
    TRUNCATED,
    BadInput,
    Failure,
)

READ_SIZE = 64 * 1024
# The decoder makes room for a container's items when it reads the count, before they arrive;
# beyond this many the object is skipped first, so that only a count the input bears out is
# trusted.
ITEM_LIMIT = 1 << 14
PROGRESS_MIN_SIZE = 4 * 1024 * 1024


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
        """The input's bytes from ``offset`` on, in pieces, to read again; the Unpacker reading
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
        """Hands out the input from ``offset`` on, where a reading again stopped; ``leftover``
        is what it read beyond it."""
        self.offset = self.keep_from = offset
        if self._seekable:
            self._stream.seek(self._base + offset)
        elif leftover:
            self._pending.appendleft(leftover)


class _Replay:
    """A chunk iterator as a ``file_like``, keeping what it hands out."""

    def __init__(self, chunks):
        self._chunks = chunks
        self._rest = b""
        self.kept = []

    def read(self, n):
        chunk = self._rest or next(self._chunks, b"")
        chunk, self._rest = chunk[:n], chunk[n:]
        self.kept.append(chunk)
        return chunk


def _value_problem(data, start, stop):
    """The (offset, reason) of the first str or Timestamp in ``data`` (the input from offset
    ``start``) that the core refuses to build before offset ``stop``, or None.

    The core says which leaf fails and the Unpacker's methods say where it is: containers are
    opened with their headers, so a hostile count reserves nothing, and each leaf is unpacked.
    """
    unpacker = Unpacker(max_buffer_size=0, strict_map_key=False)
    unpacker.feed(data)
    remaining = [1]
    while remaining:
        if not remaining[-1]:
            remaining.pop()
            continue
        remaining[-1] -= 1
        at = start + unpacker.tell()
        if at >= stop:
            return None
        try:
            remaining.append(unpacker.read_array_header())
            continue
        except OutOfData:
            return None
        except ValueError:
            pass
        try:
            remaining.append(2 * unpacker.read_map_header())
            continue
        except ValueError:
            pass
        try:
            unpacker.unpack()
        except UnicodeDecodeError:
            return at, BAD_UTF8
        except (OutOfData, FormatError, StackError):
            return None
        except ValueError:
            # With the default ext_hook, the timestamp extension is the only other leaf that
            # can refuse its bytes.
            return at, BAD_TIMESTAMP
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

    def __init__(self, args, file, index, stdin, stdout, stderr):
        self.args = args
        self.file = file
        self.index = index  # among the inputs of a command that takes several
        self.stdout = stdout
        self.stderr = stderr
        self.stream, self.name, self.size = _open_input(file, stdin)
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
        if self.file != "-":
            self.stream.close()

    def objects(self, flush_output=False, **options):
        """Yields (offset, end offset, object) for each top-level object; BadInput at the first
        problem, after the objects before it."""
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
                    raise BadInput(start, TRUNCATED) from None
                except FormatError:
                    raise BadInput(origin + unpacker.tell(), MALFORMED) from None
                except StackError:
                    raise BadInput(origin + unpacker.tell(), TOO_DEEP) from None
                except OSError as exc:
                    if exc is source.output_error:
                        raise
                    raise Failure(f"cannot read {self.name}: {exc.strerror or exc}") from None
                except Exception:  # noqa: BLE001 - the object is read again below
                    pass
                else:
                    yield start, origin + unpacker.tell(), obj
                    continue
                unpacker = None  # its buffer may be large, and it is done with
                end, obj, leftover = _read_again(source.chunks_from(start), start, options)
                yield start, end, obj
                origin = end
                source.restart(origin, leftover)
                break


def _read_again(chunks, start, options):
    """Reads the object at ``start`` again, from its bytes: (its end, the object, what was read
    beyond it), or BadInput at its first problem.

    The Unpacker refused it, for a problem in a value or because it is beyond the counts and
    sizes that Unpacker takes in. skip() finds where it ends, or its malformed byte, the
    container too deep, or its truncation; then the real length bounds every count in it.
    """
    replay = _Replay(chunks)
    skipper = Unpacker(replay, read_size=READ_SIZE, max_buffer_size=0)
    problem = None
    try:
        skipper.skip()
    except FormatError:
        problem = start + skipper.tell(), MALFORMED
    except StackError:
        problem = start + skipper.tell(), TOO_DEEP
    except OutOfData:
        problem = start, TRUNCATED
    except Exception as exc:  # noqa: BLE001 - beyond even the largest buffer
        raise BadInput(start, f"cannot decode the object ({exc})") from None
    data = b"".join(replay.kept)
    if problem is not None:
        # A str or Timestamp the decoder meets before the problem skip() found comes first.
        stop = start + len(data) if problem[1] == TRUNCATED else problem[0]
        raise BadInput(*(_value_problem(data, start, stop) or problem))
    size = skipper.tell()
    skipper = None
    whole = memoryview(data)[:size]
    try:
        obj = unpackb(whole, strict_map_key=False, **options)
    except Exception as exc:  # noqa: BLE001 - reported as the object's problem
        problem = _value_problem(whole, start, start + size)
        raise BadInput(*(problem or (start, f"cannot decode the object ({exc})"))) from None
    return start + size, obj, data[size:]
