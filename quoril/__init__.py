"""quoril: a fast, thread-safe MessagePack serializer.

>>> import quoril
>>> quoril.unpackb(quoril.packb({"a": [1, 2.5, None]}))
{'a': [1, 2.5, None]}
"""

from ._cquoril import Packer, Unpacker, unpackb
from ._cquoril import _packb as packb
from .exceptions import (
    BufferFull,
    ExtraData,
    FormatError,
    OutOfData,
    QuorilError,
    StackError,
    UnpackException,
)
from .ext import ExtType, Timestamp

# typing.TYPE_CHECKING without importing typing at run time.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Final, Protocol, TypedDict, Unpack, type_check_only

    from ._cquoril import (
        _Default,
        _ErrorHandler,
        _ExtHook,
        _ListHook,
        _ObjectHook,
        _PairsHook,
        _TimestampMode,
    )

    @type_check_only
    class _Writable(Protocol):
        def write(self, data: bytes, /) -> object: ...

    @type_check_only
    class _ReadableAll(Protocol):
        def read(self) -> bytes: ...

    # The keyword options of packb and unpackb, which pack and unpack pass on.
    class _PackOptions(TypedDict, total=False):
        default: _Default
        use_single_float: bool
        use_bin_type: bool
        strict_types: bool
        datetime: bool
        unicode_errors: _ErrorHandler
        buf_size: int
        sort_keys: bool

    class _UnpackOptions(TypedDict, total=False):
        object_hook: _ObjectHook
        list_hook: _ListHook
        use_list: bool
        raw: bool
        timestamp: _TimestampMode
        strict_map_key: bool
        unicode_errors: _ErrorHandler
        object_pairs_hook: _PairsHook
        ext_hook: _ExtHook
        max_str_len: int
        max_bin_len: int
        max_array_len: int
        max_map_len: int
        max_ext_len: int


__version__: "Final" = "0.1.0"

__all__ = [
    "BufferFull",
    "ExtType",
    "ExtraData",
    "FormatError",
    "OutOfData",
    "Packer",
    "QuorilError",
    "StackError",
    "Timestamp",
    "UnpackException",
    "Unpacker",
    "pack",
    "packb",
    "unpack",
    "unpackb",
]


def pack(o: object, stream: "_Writable", **kwargs: "Unpack[_PackOptions]") -> None:
    """Pack ``o`` and write the bytes to ``stream`` with one ``write`` call.

    :param o: the object to pack.
    :param stream: a binary stream: anything with ``write(bytes)``.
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
    stream.write(packb(o, **kwargs))


def unpack(stream: "_ReadableAll", **kwargs: "Unpack[_UnpackOptions]") -> "Any":
    """Read all of ``stream`` and decode the one object it holds, as ``unpackb`` does.

    For a stream of several objects, or one too large to read whole, use ``Unpacker``.

    :param stream: a binary stream: anything with ``read()`` returning bytes.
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
        -1 (the default) means the input's length (half of it for maps).
    :param max_bin_len: the longest bin accepted, in bytes.
    :param max_array_len: the most items an array may declare.
    :param max_map_len: the most pairs a map may declare.
    :param max_ext_len: the longest extension payload accepted, in bytes.
    """
    return unpackb(stream.read(), **kwargs)


dumps = packb
loads = unpackb
