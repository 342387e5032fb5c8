"""Fast JSON that is safe in per-interpreter-GIL sub-interpreters."""

# Everything is defined, with its documentation, in the extension's stub;
# these are explicit re-exports.
from .vornide import (
    JSONDecodeError as JSONDecodeError,
    JSONEncodeError as JSONEncodeError,
    OPT_APPEND_NEWLINE as OPT_APPEND_NEWLINE,
    OPT_INDENT_2 as OPT_INDENT_2,
    OPT_NAIVE_UTC as OPT_NAIVE_UTC,
    OPT_NON_STR_KEYS as OPT_NON_STR_KEYS,
    OPT_OMIT_MICROSECONDS as OPT_OMIT_MICROSECONDS,
    OPT_PASSTHROUGH_DATACLASS as OPT_PASSTHROUGH_DATACLASS,
    OPT_PASSTHROUGH_DATETIME as OPT_PASSTHROUGH_DATETIME,
    OPT_PASSTHROUGH_SUBCLASS as OPT_PASSTHROUGH_SUBCLASS,
    OPT_SERIALIZE_DATACLASS as OPT_SERIALIZE_DATACLASS,
    OPT_SERIALIZE_NUMPY as OPT_SERIALIZE_NUMPY,
    OPT_SERIALIZE_UUID as OPT_SERIALIZE_UUID,
    OPT_SORT_KEYS as OPT_SORT_KEYS,
    OPT_STRICT_INTEGER as OPT_STRICT_INTEGER,
    OPT_UTC_Z as OPT_UTC_Z,
    dumps as dumps,
    loads as loads,
    __version__ as __version__,
    _dict_fastpath as _dict_fastpath,
    _key_hash_fastpath as _key_hash_fastpath,
    _str_fastpath as _str_fastpath,
)

__all__ = [
    "JSONDecodeError",
    "JSONEncodeError",
    "OPT_APPEND_NEWLINE",
    "OPT_INDENT_2",
    "OPT_NAIVE_UTC",
    "OPT_NON_STR_KEYS",
    "OPT_OMIT_MICROSECONDS",
    "OPT_PASSTHROUGH_DATACLASS",
    "OPT_PASSTHROUGH_DATETIME",
    "OPT_PASSTHROUGH_SUBCLASS",
    "OPT_SERIALIZE_DATACLASS",
    "OPT_SERIALIZE_NUMPY",
    "OPT_SERIALIZE_UUID",
    "OPT_SORT_KEYS",
    "OPT_STRICT_INTEGER",
    "OPT_UTC_Z",
    "dumps",
    "loads",
]
