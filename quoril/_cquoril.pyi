# Types of the native core; quoril/__init__.py re-exports the public names.
import datetime as datetime
from collections.abc import Buffer, Callable, Collection
from typing import (
    Any,
    Generic,
    Literal,
    NoReturn,
    Protocol,
    Self,
    TypeAlias,
    TypeVar,
    overload,
    type_check_only,
)

from typing_extensions import disjoint_base

from .exceptions import BufferFull as BufferFull
from .exceptions import ExtraData as ExtraData
from .exceptions import FormatError as FormatError
from .exceptions import OutOfData as OutOfData
from .exceptions import StackError as StackError
from .ext import ExtType

@type_check_only
class _Readable(Protocol):
    def read(self, n: int, /) -> bytes: ...

_ErrorHandler: TypeAlias = str | bytes | bytearray | None
_Default: TypeAlias = Callable[[Any], object] | None
_ObjectHook: TypeAlias = Callable[[dict[Any, Any]], object] | None
_PairsHook: TypeAlias = Callable[[list[tuple[Any, Any]]], object] | None
_ListHook: TypeAlias = Callable[[list[Any]], object] | Callable[[tuple[Any, ...]], object] | None
_ExtHook: TypeAlias = Callable[[int, bytes], object]
# 0 Timestamp, 1 float seconds, 2 int nanoseconds, 3 aware datetime (UTC).
_TimestampMode: TypeAlias = Literal[0, 1, 2, 3]

__test__: dict[str, Any]

# What the writing methods return: bytes with autoreset (the default), None without.
_Out = TypeVar("_Out", bound=bytes | None, default=bytes | None)

@disjoint_base
class Packer(Generic[_Out]):
    """Packs Python objects to MessagePack, keeping one output block across calls.

    With ``autoreset`` on (the default) each writing method returns the bytes it wrote.
    With ``autoreset=False`` the writing methods return None and the output accumulates
    until ``bytes()``, ``getbuffer()`` or the buffer protocol reads it and ``reset()``
    clears it. Each method holds the Packer's critical section: a call made while it is
    packing (from ``default``, or from another thread meanwhile) raises RuntimeError.
    A Packer cannot be pickled.

    :param default: called with each object quoril cannot pack; what it returns is packed
        in its place. It may raise (TypeError, say) to refuse the object.
    :param use_single_float: floats are written as 32-bit floats instead of 64-bit ones.
    :param use_bin_type: bytes and bytearray are written as bin, and str may use str8;
        off, bytes are written as raw str, as in the format's first version.
    :param strict_types: only the exact built-in types are packed directly; their
        subclasses, and tuples (otherwise arrays), go to ``default``.
    :param datetime: aware ``datetime.datetime`` objects are packed as Timestamps
        (extension -1); a naive one is refused with ValueError.
    :param unicode_errors: the error handler for encoding str to UTF-8; None is
        ``'strict'``. Only matters for str holding lone surrogates.
    :param buf_size: the size in bytes of the first output block, which grows as needed.
    :param sort_keys: write the keys of every map in the bytewise order of their packed
        forms (the order deterministic CBOR uses), so that equal maps give equal bytes
        however they were built; off by default.
    :param autoreset: each writing method returns its bytes and clears the buffer; off,
        the output accumulates (see above).
    """

    @overload
    def __init__(
        self: Packer[bytes],
        *,
        default: _Default = None,
        use_single_float: bool = False,
        autoreset: Literal[True] = True,
        use_bin_type: bool = True,
        strict_types: bool = False,
        datetime: bool = False,
        unicode_errors: _ErrorHandler = None,
        buf_size: int = 262144,
        sort_keys: bool = False,
    ) -> None: ...
    @overload
    def __init__(
        self: Packer[None],
        *,
        default: _Default = None,
        use_single_float: bool = False,
        autoreset: Literal[False],
        use_bin_type: bool = True,
        strict_types: bool = False,
        datetime: bool = False,
        unicode_errors: _ErrorHandler = None,
        buf_size: int = 262144,
        sort_keys: bool = False,
    ) -> None: ...
    @overload
    def __init__(
        self: Packer[bytes | None],
        *,
        default: _Default = None,
        use_single_float: bool = False,
        autoreset: bool,
        use_bin_type: bool = True,
        strict_types: bool = False,
        datetime: bool = False,
        unicode_errors: _ErrorHandler = None,
        buf_size: int = 262144,
        sort_keys: bool = False,
    ) -> None: ...
    def pack(self, obj: object) -> _Out:
        """Pack ``obj``: a MessagePack value written to the buffer.

        :param obj: the object to pack."""
    def pack_ext_type(self, typecode: int, data: bytes | bytearray | str) -> _Out:
        """Pack an extension value from its type code and payload.

        :param typecode: the extension type, -128 to 127 (0 to 127 are the application's).
        :param data: the payload; an ASCII str stands for its bytes."""
    def pack_array_header(self, size: int) -> _Out:
        """Write an array header only; the ``size`` items are packed by the calls that follow.

        :param size: the number of items, at most 2**32-1."""
    def pack_map_header(self, size: int) -> _Out:
        """Write a map header only; the ``size`` keys and values are packed by the calls that follow.

        :param size: the number of pairs, at most 2**32-1."""  # noqa: E501 - the first line
    def pack_map_pairs(self, pairs: Collection[tuple[object, object]]) -> _Out:
        """Pack a map from a sized collection of (key, value) pairs, in their order.

        A collection whose length and iteration disagree raises RuntimeError and
        leaves the buffer as it was.

        :param pairs: the pairs; ``len(pairs)`` and ``for k, v in pairs`` must agree."""
    def reset(self) -> None:
        """Clear the buffer (for ``autoreset=False``)."""
    def bytes(self) -> bytes:
        """A copy of what the buffer holds."""
    def getbuffer(self) -> memoryview:
        """A memoryview of the buffer, without copying; writing while it is held raises BufferError."""  # noqa: E501
    def __buffer__(self, flags: int, /) -> memoryview: ...
    def __release_buffer__(self, buffer: memoryview, /) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

@disjoint_base
class Unpacker:
    """Decodes a stream of MessagePack objects, fed in pieces or read from a file.

    Objects come out of ``unpack()`` or iteration. Pieces may split objects anywhere.
    When a value cannot be built (invalid UTF-8, a limit, a hook that raises), the
    whole top-level object it belongs to is dropped and the next read starts after
    it. Malformed input (FormatError) and nesting too deep (StackError) stay where
    they failed. Each method holds the Unpacker's critical section; a call made while
    it is decoding (from a hook, or from another thread meanwhile) raises RuntimeError.
    An Unpacker cannot be pickled.

    :param file_like: where to read from: anything with ``read(n)`` returning bytes.
        None (the default) means the input comes from ``feed()``.
    :param read_size: how many bytes one ``read()`` asks for; 0 means
        min(1 MiB, ``max_buffer_size``).
    :param object_hook: called with each decoded map as a dict; its result replaces it.
    :param list_hook: called with each decoded array (a list, or a tuple with
        ``use_list=False``); its result replaces it.
    :param use_list: arrays become lists; False makes them tuples, which can be map keys.
    :param raw: str values come out as bytes, undecoded.
    :param timestamp: what a Timestamp (extension -1) becomes: 0 a ``Timestamp``,
        1 a float of seconds, 2 an int of nanoseconds, 3 an aware UTC ``datetime``.
    :param strict_map_key: map keys may only be str or bytes; False accepts any hashable
        key (a hostile input could otherwise build keys that are costly to hash).
    :param unicode_errors: the error handler for decoding str from UTF-8; None is
        ``'strict'``.
    :param object_pairs_hook: called with each decoded map as a list of (key, value)
        pairs; its result replaces it. It cannot be given with ``object_hook``.
    :param max_buffer_size: the most unread input held at once, in bytes; 0 means
        2**31-1.
    :param ext_hook: called as ``ext_hook(code, data)`` for each extension value other
        than a Timestamp; its result replaces it.
    :param max_str_len: the longest str accepted, in bytes. For each ``max_*_len``,
        -1 (the default) means ``max_buffer_size`` (half of it for maps).
    :param max_bin_len: the longest bin accepted, in bytes.
    :param max_array_len: the most items an array may declare.
    :param max_map_len: the most pairs a map may declare.
    :param max_ext_len: the longest extension payload accepted, in bytes.
    """

    def __init__(
        self,
        file_like: _Readable | None = None,
        *,
        read_size: int = 0,
        use_list: bool = True,
        raw: bool = False,
        timestamp: _TimestampMode = 0,
        strict_map_key: bool = True,
        object_hook: _ObjectHook = None,
        object_pairs_hook: _PairsHook = None,
        list_hook: _ListHook = None,
        unicode_errors: _ErrorHandler = None,
        max_buffer_size: int = 104857600,
        ext_hook: _ExtHook = ExtType,
        max_str_len: int = -1,
        max_bin_len: int = -1,
        max_array_len: int = -1,
        max_map_len: int = -1,
        max_ext_len: int = -1,
    ) -> None: ...
    def feed(self, next_bytes: Buffer) -> None:
        """Append bytes to the input; refused when the Unpacker reads from a file.

        Raises BufferFull when the unread input would exceed ``max_buffer_size``.

        :param next_bytes: any buffer: bytes, bytearray, memoryview."""
    def unpack(self) -> Any:
        """Decode and return the next object.

        Raises OutOfData when the input ends before a whole object."""
    def skip(self) -> None:
        """Pass over the next object without building it.

        Raises OutOfData when the input ends before a whole object."""
    def read_array_header(self) -> int:
        """Read an array header and return its item count; the items follow as objects.

        Raises ValueError when the next object is not an array."""
    def read_map_header(self) -> int:
        """Read a map header and return its pair count; keys and values follow as objects.

        Raises ValueError when the next object is not a map."""
    def read_bytes(self, nbytes: int) -> bytes:
        """Read up to ``nbytes`` raw bytes from the input, as they are, without decoding.

        :param nbytes: the most bytes to return; fewer come back at the end of the input."""
    def tell(self) -> int:
        """The offset of the next object: the bytes consumed from the input so far."""
    def __iter__(self) -> Self:
        """The Unpacker itself: iteration decodes objects until the input runs out."""
    def __next__(self) -> Any:
        """The next object; StopIteration when the input holds no whole object."""
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, state: object, /) -> NoReturn: ...

def unpackb(
    packed: Buffer,
    *,
    object_hook: _ObjectHook = None,
    list_hook: _ListHook = None,
    use_list: bool = True,
    raw: bool = False,
    timestamp: _TimestampMode = 0,
    strict_map_key: bool = True,
    unicode_errors: _ErrorHandler = None,
    object_pairs_hook: _PairsHook = None,
    ext_hook: _ExtHook = ExtType,
    max_str_len: int = -1,
    max_bin_len: int = -1,
    max_array_len: int = -1,
    max_map_len: int = -1,
    max_ext_len: int = -1,
) -> Any:
    """Decode ``packed``, which must hold exactly one object.

    Raises ExtraData when bytes follow the object, ValueError when the input ends
    inside it (``"Unpack failed: incomplete input"``, or ``"N exceeds max_array_len(M)"``
    when a header announces more items than the input could hold), FormatError when
    it is not MessagePack, and StackError when it nests over 1024 deep.

    :param packed: the input: bytes or any buffer.
    :param object_hook: called with each decoded map as a dict; its result replaces it.
    :param list_hook: called with each decoded array (a list, or a tuple with
        ``use_list=False``); its result replaces it.
    :param use_list: arrays become lists; False makes them tuples, which can be map keys.
    :param raw: str values come out as bytes, undecoded.
    :param timestamp: what a Timestamp (extension -1) becomes: 0 a ``Timestamp``,
        1 a float of seconds, 2 an int of nanoseconds, 3 an aware UTC ``datetime``.
    :param strict_map_key: map keys may only be str or bytes; False accepts any hashable
        key (a hostile input could otherwise build keys that are costly to hash).
    :param unicode_errors: the error handler for decoding str from UTF-8; None is
        ``'strict'``.
    :param object_pairs_hook: called with each decoded map as a list of (key, value)
        pairs; its result replaces it. It cannot be given with ``object_hook``.
    :param ext_hook: called as ``ext_hook(code, data)`` for each extension value other
        than a Timestamp; its result replaces it.
    :param max_str_len: the longest str accepted, in bytes. For each ``max_*_len``,
        -1 (the default) means ``len(packed)`` (half of it for maps).
    :param max_bin_len: the longest bin accepted, in bytes.
    :param max_array_len: the most items an array may declare.
    :param max_map_len: the most pairs a map may declare.
    :param max_ext_len: the longest extension payload accepted, in bytes.
    """

def default_read_extended_type(typecode: int, data: bytes) -> NoReturn: ...
def _packb(
    obj: object,
    /,
    *,
    default: _Default = None,
    use_single_float: bool = False,
    use_bin_type: bool = True,
    strict_types: bool = False,
    datetime: bool = False,
    unicode_errors: _ErrorHandler = None,
    buf_size: int = 262144,
    sort_keys: bool = False,
) -> bytes:
    """Pack ``obj`` and return the bytes.

    The same as ``Packer(**options).pack(obj)``, without keeping a Packer.

    :param obj: the object to pack.
    :param default: called with each object quoril cannot pack; what it returns is packed
        in its place. It may raise (TypeError, say) to refuse the object.
    :param use_single_float: floats are written as 32-bit floats instead of 64-bit ones.
    :param use_bin_type: bytes and bytearray are written as bin, and str may use str8;
        off, bytes are written as raw str, as in the format's first version.
    :param strict_types: only the exact built-in types are packed directly; their
        subclasses, and tuples (otherwise arrays), go to ``default``.
    :param datetime: aware ``datetime.datetime`` objects are packed as Timestamps
        (extension -1); a naive one is refused with ValueError.
    :param unicode_errors: the error handler for encoding str to UTF-8; None is
        ``'strict'``. Only matters for str holding lone surrogates.
    :param buf_size: the size in bytes of the first output block, which grows as needed.
    :param sort_keys: write the keys of every map in the bytewise order of their packed
        forms (the order deterministic CBOR uses), so that equal maps give equal bytes
        however they were built; off by default.
    """
