"""Fast JSON that is safe in per-interpreter-GIL sub-interpreters."""

import json
from collections.abc import Callable
from typing import Any, Final

__version__: Final[str]
_str_fastpath: Final[bool]
_dict_fastpath: Final[bool]
_key_hash_fastpath: Final[bool]

class JSONDecodeError(json.JSONDecodeError):
    """Raised by `loads` for every document it rejects.

    A subclass of `json.JSONDecodeError`, hence of `ValueError`, with the same
    `msg`, `doc`, `pos`, `lineno` and `colno` attributes. `pos` counts
    characters, also for bytes input. An argument of the wrong type is
    reported this way too (not as `TypeError`).
    """

JSONEncodeError = TypeError
"""What `dumps` raises: the built-in `TypeError` itself.

Unsupported types, keys that are not `str`, integers out of range, lone
surrogates, nesting deeper than 254 containers and bad arguments all raise
it; an exception raised by `default` becomes its `__cause__`.
"""

OPT_APPEND_NEWLINE: Final = 1024
"""Append a line feed after the document: `dumps([], option=OPT_APPEND_NEWLINE) == b"[]\\n"`."""
OPT_INDENT_2: Final = 1
"""Indent by two spaces per level, one element per line, with `": "` after keys."""
OPT_NAIVE_UTC: Final = 2
"""Write a `datetime` without `tzinfo` as UTC (`+00:00`, or `Z` with `OPT_UTC_Z`).

Dates and times are not affected."""
OPT_NON_STR_KEYS: Final = 4
"""Refused: `dumps` raises `TypeError` "vornide does not support OPT_NON_STR_KEYS"."""
OPT_OMIT_MICROSECONDS: Final = 8
"""Leave out the microseconds of `datetime` and `time` values."""
OPT_PASSTHROUGH_DATACLASS: Final = 2048
"""Accepted and does nothing: dataclass instances always go to `default`."""
OPT_PASSTHROUGH_DATETIME: Final = 512
"""Do not write `datetime`, `date` and `time` natively; send them to `default`."""
OPT_PASSTHROUGH_SUBCLASS: Final = 256
"""Do not write subclasses of `str`, `int`, `dict` and `list` as their base type; send them to `default`."""
OPT_SERIALIZE_DATACLASS: Final = 0
"""Accepted and does nothing (its value is 0): dataclass instances go to `default`."""
OPT_SERIALIZE_NUMPY: Final = 16
"""Write numpy arrays and scalars (bool, integer, float16/32/64 and datetime64)."""
OPT_SERIALIZE_UUID: Final = 0
"""Accepted and does nothing (its value is 0): `uuid.UUID` values go to `default`."""
OPT_SORT_KEYS: Final = 32
"""Sort the keys of every dict by their UTF-8 bytes."""
OPT_STRICT_INTEGER: Final = 64
"""Refuse integers outside the 53-bit range, +-(2**53 - 1), that JavaScript reads exactly."""
OPT_UTC_Z: Final = 128
"""Write a zero UTC offset of a `datetime` as `Z` instead of `+00:00`."""

def dumps(
    obj: Any,
    /,
    default: Callable[[Any], Any] | None = None,
    option: int | None = None,
) -> bytes:
    """Serialize obj to JSON bytes.

    Writes UTF-8 JSON for `str`, `int`, `float`, `bool`, `None`, `dict`,
    `list` and `tuple`, subclasses of `str`, `int`, `dict` and `list`, and
    `datetime`, `date` and `time` values (RFC 3339 text). Everything else is
    handed to `default`, whose result is written in its place; without
    `default`, or when `default` raises, `TypeError` ("Type is not JSON
    serializable: NAME") is raised.

    NaN and infinities are written as `null`. Integers must fit in 64 bits
    (signed or unsigned). Dict keys must be `str`. At most 254 containers may
    be nested. `option` is a bitwise OR of the `OPT_*` constants.
    """

def loads(obj: bytes | bytearray | memoryview | str, /) -> Any:
    """Deserialize JSON from bytes, bytearray, memoryview, or str.

    The input holds exactly one UTF-8 JSON document, nested at most 1024
    deep. Objects become `dict` (a repeated key keeps its last value), arrays
    `list`. Integers from -2**63 to 2**64 - 1 become `int`, larger ones and
    every number with a fraction or exponent become `float`. `NaN` and
    `Infinity` are not accepted. Raises `JSONDecodeError` for anything else.
    """
