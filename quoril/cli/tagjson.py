"""The JSON form of MessagePack values, both ways: the tagged forms that `dump` writes for the
values JSON has no form for, and their reading back by `encode`."""

import base64
import binascii
import datetime
import json
import math
import re

from quoril import ExtType, Timestamp
from quoril.cli.common import plural

# JsonWriter writes in pieces of about PIECE_ROOM characters at most; a container's first
# piece is tried with FIRST_RUN items.
PIECE_ROOM = 256 * 1024
FIRST_RUN = 64
# Containers are split into pieces this many levels deep at most; below that an item is
# encoded whole, as json.dumps would. Wide maps and arrays near the top are what make a
# large object, and each level split costs a Python frame and a walk of up to a piece.
SPLIT_LEVELS = 4

# Keys that make a one-key JSON object a tagged value. A map that uses any of them as a key is
# written in the "$map" form, so a plain JSON object never holds one.
TAG_BIN = "$bin"
TAG_EXT = "$ext"
TAG_TIMESTAMP = "$timestamp"
TAG_FLOAT = "$float"
TAG_MAP = "$map"
TAG_ELIDED = "$elided"
TAGS = frozenset({TAG_BIN, TAG_EXT, TAG_TIMESTAMP, TAG_FLOAT, TAG_MAP, TAG_ELIDED})
_CONTAINERS = (list, tuple, dict)

# [0-9], not \d, which takes any Unicode digit (and int() reads those too). The datetime
# checks the other fields' ranges; the offset's are checked here.
_RFC3339 = re.compile(
    r"([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt ]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]{1,9}))?"
    r"([Zz]|[+-](?:[01][0-9]|2[0-3]):[0-5][0-9])"
)
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.UTC)


def _b64(data):
    return base64.b64encode(data).decode("ascii")


def _timestamp_json(ts):
    seconds, nanoseconds = ts.seconds, ts.nanoseconds
    if not -62135596800 <= seconds <= 253402300799:
        return {TAG_TIMESTAMP: [seconds, nanoseconds]}
    dt = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=seconds)
    text = (
        f"{dt.year:04d}-{dt.month:02d}-{dt.day:02d}T{dt.hour:02d}:{dt.minute:02d}:{dt.second:02d}"
    )
    if nanoseconds:
        text += f".{nanoseconds:09d}".rstrip("0")
    return {TAG_TIMESTAMP: text + "Z"}


def _float_json(x):
    return {TAG_FLOAT: "nan" if x != x else ("inf" if x > 0 else "-inf")}


def leaf_json(obj):
    """The JSON form of a value JSON cannot hold (also json.dumps's ``default``)."""
    t = type(obj)
    if t is bytes:
        return {TAG_BIN: _b64(obj)}
    if t is Timestamp:
        return _timestamp_json(obj)
    if t is float:
        return _float_json(obj)
    raise TypeError(f"no JSON form for {t.__name__}")


def dump_ext(code, data):
    return {TAG_EXT: [code, _b64(data)]}


def dump_map(pairs):
    if all(type(k) is str and k not in TAGS for k, _ in pairs):
        plain = dict(pairs)
        if len(plain) == len(pairs):
            return plain
    return {TAG_MAP: pairs}  # json writes the (key, value) tuples as arrays


def _is_tag(obj):
    return len(obj) == 1 and next(iter(obj)) in TAGS


def jsonable(obj, depth, max_depth, max_items):
    """A copy of a decoded object ready for json.dumps: non-finite floats replaced, and
    containers beyond ``max_depth`` or items beyond ``max_items`` elided."""
    t = type(obj)
    if t is float:
        return obj if math.isfinite(obj) else _float_json(obj)
    if t is tuple:  # a pair of a "$map" form, when JsonWriter has a run of them made ready
        return [jsonable(x, depth, max_depth, max_items) for x in obj]
    if t is list:
        if max_depth is not None and depth >= max_depth:
            return {TAG_ELIDED: f"array of {plural(len(obj), 'item')}"}
        shown = obj if max_items is None else obj[:max_items]
        out = [jsonable(x, depth + 1, max_depth, max_items) for x in shown]
        if len(shown) < len(obj):
            out.append({TAG_ELIDED: f"{plural(len(obj) - len(shown), 'more item')}"})
        return out
    if t is dict:
        if _is_tag(obj):
            key, value = next(iter(obj.items()))
            if key != TAG_MAP:
                return obj
            if max_depth is not None and depth >= max_depth:
                return {TAG_ELIDED: f"map of {plural(len(value), 'entry')}"}
            shown = value if max_items is None else value[:max_items]
            out = [
                [
                    jsonable(k, depth + 1, max_depth, max_items),
                    jsonable(v, depth + 1, max_depth, max_items),
                ]
                for k, v in shown
            ]
            if len(shown) < len(value):
                out.append({TAG_ELIDED: f"{plural(len(value) - len(shown), 'more entry')}"})
            return {TAG_MAP: out}
        if max_depth is not None and depth >= max_depth:
            return {TAG_ELIDED: f"map of {plural(len(obj), 'entry')}"}
        out = {}
        for i, (k, v) in enumerate(obj.items()):
            if max_items is not None and i == max_items:
                out[TAG_ELIDED] = f"{plural(len(obj) - max_items, 'more entry')}"
                break
            out[k] = jsonable(v, depth + 1, max_depth, max_items)
        return out
    return obj


def _json_size(values, limit, margin=0, indent=0):
    """About how many characters the JSON of ``values`` takes, with all they hold, or None
    once that passes ``limit``: 8 for each value, its indentation (``margin`` for these values,
    ``indent`` more a level in), and the length of a str, bin or key."""
    size = 0
    level = values
    while level:
        size += (8 + margin) * len(level)
        margin += indent
        inner = []
        for x in level:
            t = type(x)
            if t is str or t is bytes:
                size += len(x)
            elif t is dict:
                size += sum(map(len, x))
                if size + 8 * len(x) > limit:
                    return None
                inner += x.values()
            elif t is list or t is tuple:
                if size + 8 * len(x) > limit:
                    return None
                inner += x
        if size > limit:
            return None
        level = inner
    return size


class JsonWriter:
    """Writes an object's JSON, the text json.dumps makes of it, in pieces of about
    PIECE_ROOM characters at most: json encodes each run of items that fits in one, and a
    container too large for one is opened and closed here, its items written in turn."""

    def __init__(self, write, indent):
        self._write = write
        self._encoder = json.JSONEncoder(
            ensure_ascii=False,
            allow_nan=False,
            check_circular=False,
            indent=indent,
            default=leaf_json,
        )
        self._indent = None if indent is None else " " * indent
        self._width = indent or 0

    def _encode(self, obj):
        try:
            return self._encoder.encode(obj)
        except ValueError:  # a NaN or an infinity, which JSON has no number for
            return self._encoder.encode(jsonable(obj, 0, None, None))

    def _put(self, text):
        self._write(text.encode("utf-8"))

    def _size(self, obj, level):
        return _json_size([obj], PIECE_ROOM, self._width * level, self._width)

    def write(self, obj, level=0):
        if (
            level < SPLIT_LEVELS
            and type(obj) in _CONTAINERS
            and obj
            and self._size(obj, level) is None
        ):
            self._write_container(obj, level)
            return
        text = self._encode(obj)
        if level and self._indent is not None:
            text = text.replace("\n", "\n" + self._indent * level)
        self._put(text)

    def _write_container(self, obj, level):
        is_dict = type(obj) is dict
        items = list(obj) if is_dict else obj  # a dict's keys
        if self._indent is None:
            separator, before_item, close = ", ", "", "}" if is_dict else "]"
        else:
            # json indents from level 0; a piece of it goes in deeper
            margin = "\n" + self._indent * level
            separator, before_item = ",", margin + self._indent
            close = margin + ("}" if is_dict else "]")
        self._put("{" if is_dict else "[")
        i, step = 0, FIRST_RUN
        while i < len(items):
            run = items[i : i + step]
            if is_dict:
                run = {k: obj[k] for k in run}
            size = self._size(run, level)
            if size is not None:
                # Without its brackets, and the line break before the closing one.
                text = self._encode(run)[1 : -1 if self._indent is None else -2]
                if self._indent is not None:
                    text = text.replace("\n", margin)
                self._put(separator + text if i else text)
                i += len(run)
                # The next run is to fill about half a piece, if its items are like these.
                step = max(1, len(run) * (PIECE_ROOM // 2) // size)
            elif len(run) > 1:
                step = len(run) // 2
            else:
                head = before_item
                if is_dict:
                    head += self._encoder.encode(items[i]) + ": "
                self._put(separator + head if i else head)
                self.write(obj[items[i]] if is_dict else items[i], level + 1)
                i += 1
        self._put(close)


def _parse_rfc3339(text):
    """The Timestamp for an RFC 3339 date-time with an offset, or None for any other text."""
    m = _RFC3339.fullmatch(text)
    if m is None:
        return None
    year, month, day, hour, minute, second = (int(g) for g in m.groups()[:6])
    try:
        dt = datetime.datetime(year, month, day, hour, minute, second, tzinfo=datetime.UTC)
    except ValueError:
        return None
    delta = dt - _EPOCH
    seconds = delta.days * 86400 + delta.seconds
    zone = m.group(8)
    if zone not in "Zz":
        offset = int(zone[1:3]) * 3600 + int(zone[4:6]) * 60
        seconds -= offset if zone[0] == "+" else -offset
    nanoseconds = int((m.group(7) or "").ljust(9, "0"))
    return Timestamp(seconds, nanoseconds)


class BadTag(ValueError):
    pass


class Pairs:
    """A map from a "$map" form whose keys a dict cannot hold (unhashable or equal keys)."""

    __slots__ = ("pairs",)

    def __init__(self, pairs):
        self.pairs = pairs


def _unb64(text, tag):
    if type(text) is not str:
        raise BadTag(f'"{tag}" wants a base64 string')
    try:
        return base64.b64decode(text, validate=True)
    except binascii.Error:
        raise BadTag(f'"{tag}" wants a base64 string') from None


def _untag(key, value):
    if key == TAG_BIN:
        return _unb64(value, key)
    if key == TAG_EXT:
        if (
            type(value) is not list
            or len(value) != 2
            or type(value[0]) is not int
            or not -128 <= value[0] <= 127
        ):
            raise BadTag('"$ext" wants [code from -128 to 127, base64 data]')
        return ExtType(value[0], _unb64(value[1], key))
    if key == TAG_TIMESTAMP:
        ts = None
        try:
            if type(value) is str:
                ts = _parse_rfc3339(value)
            elif type(value) is list and len(value) == 2 and all(type(v) is int for v in value):
                ts = Timestamp(*value)
        except ValueError:
            ts = None
        if ts is None:
            raise BadTag('"$timestamp" wants an RFC 3339 date-time or [seconds, nanoseconds]')
        return ts
    if key == TAG_FLOAT:
        special = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}
        if type(value) is not str or value not in special:
            raise BadTag('"$float" wants "nan", "inf" or "-inf"')
        return special[value]
    if key == TAG_MAP:
        if type(value) is not list or not all(type(p) is list and len(p) == 2 for p in value):
            raise BadTag('"$map" wants a list of [key, value] pairs')
        try:
            plain = dict(value)
        except TypeError:
            plain = None
        if plain is not None and len(plain) == len(value):
            return plain
        return Pairs([tuple(p) for p in value])
    raise BadTag(
        '"$elided" marks abbreviated output (--max-depth, --max-items), which cannot be encoded'
    )


class Decoder:
    """JSON text to the values to pack, with the tagged forms turned back into theirs."""

    def __init__(self, datetimes):
        self.datetimes = datetimes
        self.has_pairs = False
        self._json = json.JSONDecoder(object_pairs_hook=self._object)

    def _object(self, pairs):
        if len(pairs) == 1 and pairs[0][0] in TAGS:
            value = _untag(*pairs[0])
            if type(value) is Pairs:
                self.has_pairs = True
            return value
        for key, _ in pairs:
            if key in TAGS:
                if key == TAG_ELIDED:
                    _untag(key, None)
                raise BadTag(f'an object with "{key}" and other keys (a tag stands alone)')
        return dict(pairs)

    def decode(self, text):
        self.has_pairs = False
        doc = self._json.decode(text)
        if self.datetimes:
            doc = _convert_datetimes(doc)
        return doc


def _convert_datetimes(doc):
    if type(doc) is str:
        return _parse_rfc3339(doc) or doc
    stack = [doc]
    while stack:
        x = stack.pop()
        t = type(x)
        if t is list or t is dict:
            for k, y in enumerate(x) if t is list else x.items():
                if type(y) is str:
                    ts = _parse_rfc3339(y)
                    if ts is not None:
                        x[k] = ts
                elif type(y) in (list, dict, Pairs):
                    stack.append(y)
        elif t is Pairs:
            x.pairs = [(k, _parse_rfc3339(v) or v if type(v) is str else v) for k, v in x.pairs]
            stack.extend(v for _, v in x.pairs if type(v) in (list, dict, Pairs))
    return doc


def pack_with_pairs(packer, doc, key_bytes=None):
    """Packs a document holding Pairs maps, which packb cannot see into, header by header;
    with ``key_bytes``, each map's pairs in the order of their keys' packed bytes."""
    stack = [iter((doc,))]
    while stack:
        for x in stack[-1]:
            t = type(x)
            if t is list:
                packer.pack_array_header(len(x))
                stack.append(iter(x))
                break
            if t is dict or t is Pairs:
                pairs = list(x.items()) if t is dict else x.pairs
                if key_bytes is not None:
                    pairs = sorted(pairs, key=lambda kv: key_bytes(kv[0]))
                packer.pack_map_header(len(pairs))
                stack.append(iter([v for kv in pairs for v in kv]))
                break
            packer.pack(x)
        else:
            stack.pop()
    data = packer.bytes()
    packer.reset()
    return data
