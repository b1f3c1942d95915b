"""What every command shares: its failures, the reasons a MessagePack input is refused, and
the wording of counts."""

NEST_LIMIT = 1024

MALFORMED = "malformed byte 0xc1"
TRUNCATED = "truncated object at end of input"
BAD_UTF8 = "invalid UTF-8 in a str"
TOO_DEEP = f"nesting too deep (more than {NEST_LIMIT} containers)"
BAD_TIMESTAMP = "invalid timestamp"


class Failure(Exception):
    """Ends the command with one line on stderr and the given exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class Usage(Failure):
    def __init__(self, message):
        super().__init__(message, 2)


class BadInput(Failure):
    """The input is not (whole, valid) MessagePack: the offset and reason of its first problem."""

    def __init__(self, offset, reason):
        super().__init__(f"offset {offset}: {reason}")
        self.offset = offset
        self.reason = reason


def plural(n, word):
    if n == 1:
        return f"{n} {word}"
    return f"{n} {word[:-1]}ies" if word.endswith("y") else f"{n} {word}s"
