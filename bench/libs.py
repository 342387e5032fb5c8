"""The libraries under test and the exact call form timed for each of them.

Every peer is imported lazily, by name, so that this module also loads inside
an isolated sub-interpreter where most extension modules refuse to import; a
library that does not import is a reported result, never a crash.
"""

from __future__ import annotations

import importlib
import json
from dataclasses import dataclass
from typing import Any, Callable

# Import name -> distribution name (for the version report). Exactly these
# libraries are compared; `json` is the standard library.
LIBRARIES = {
    "vornide": "vornide",
    "json": None,
    "msgspec": "msgspec",
    "ujson": "ujson",
    "rapidjson": "python-rapidjson",
    "yyjson": "yyjson",
    "simdjson": "pysimdjson",
}


class Unavailable(Exception):
    """An input cannot be built here (say, numpy is missing); the message says why."""


@dataclass(frozen=True)
class Form:
    """One timed call: `make(module)` returns a one-argument callable.

    `arg` names the input it takes: "bytes" (the document), "str" (the
    document decoded), "obj" (what json.loads makes of it), "marshal" (the
    object marshalled), "view" (a memoryview of the document).
    `make` is None when the library has no such call; `note` says why.
    """

    key: str
    library: str
    module: str
    label: str
    arg: str
    make: Callable[[Any], Callable[[Any], Any]] | None
    role: str = "library"  # "library", "proxy" (marshal) or "floor" (memcpy)
    note: str = ""


def _attr(name: str) -> Callable[[Any], Callable[[Any], Any]]:
    return lambda module: getattr(module, name)


def _simdjson_loads(module):
    # One parser per process, reused as its documentation recommends;
    # recursive=True builds real dicts and lists instead of lazy proxies.
    parse = module.Parser().parse
    return lambda data: parse(data, recursive=True)


def _yyjson_loads(module):
    document = module.Document
    return lambda data: document(data).as_obj


def _yyjson_dumps(flags=None):
    def make(module):
        document = module.Document
        if flags is None:
            return lambda obj: document(obj).dumps()
        flag = getattr(module.WriterFlags, flags)
        return lambda obj: document(obj).dumps(flags=flag)

    return make


def vornide_dumps(option: str | None):
    """vornide.dumps, with the named OPT_* flag if given (a missing flag is "unsupported")."""
    def make(module):
        dumps = module.dumps
        if option is None:
            return dumps
        value = getattr(module, option)
        return lambda obj: dumps(obj, option=value)

    return make


def _json_utf8(**kwargs):
    def make(module):
        dumps = module.dumps
        return lambda obj: dumps(obj, ensure_ascii=False, **kwargs).encode()

    return make


def _kwargs(name: str, **kwargs):
    def make(module):
        function = getattr(module, name)
        return lambda obj: function(obj, **kwargs)

    return make


def _msgspec_indent(module):
    encode, format_ = module.encode, module.format
    return lambda obj: format_(encode(obj), indent=2)


def _simdjson_parse(module):
    # Parse only: simdjson's own tape and a lazy proxy over it, no Python
    # values. The proxy is dropped before the next call, as re-use requires.
    parse = module.Parser().parse
    return lambda data: parse(data)


_COMPACT = {"separators": (",", ":")}
_NO_SIMDJSON_ENCODER = "no encoder of its own (simdjson.dumps is json.dumps)"

LOADS = [
    Form("vornide", "vornide", "vornide", "vornide.loads(bytes)", "bytes", _attr("loads")),
    Form("json-str", "json", "json", "json.loads(str)", "str", _attr("loads")),
    Form("json-bytes", "json", "json", "json.loads(bytes)", "bytes", _attr("loads")),
    Form("msgspec", "msgspec", "msgspec.json", "msgspec.json.decode(bytes)", "bytes", _attr("decode")),
    Form("ujson", "ujson", "ujson", "ujson.loads(bytes)", "bytes", _attr("loads")),
    Form("rapidjson", "rapidjson", "rapidjson", "rapidjson.loads(bytes)", "bytes", _attr("loads")),
    Form("yyjson", "yyjson", "yyjson", "yyjson.Document(bytes).as_obj", "bytes", _yyjson_loads),
    Form(
        "simdjson", "simdjson", "simdjson",
        "simdjson.Parser().parse(bytes, recursive=True), parser reused", "bytes", _simdjson_loads,
    ),
    Form("marshal", "marshal", "marshal", "marshal.loads(bytes) [limit proxy]", "marshal", _attr("loads"), "proxy"),
    Form("memcpy", "memcpy", "builtins", "bytes(memoryview(doc)) [memcpy floor]", "view", _attr("bytes"), "floor"),
]

DUMPS = [
    Form("vornide", "vornide", "vornide", "vornide.dumps(obj) -> bytes", "obj", vornide_dumps(None)),
    Form("json-str", "json", "json", "json.dumps(obj) -> str, ASCII", "obj", _attr("dumps")),
    Form(
        "json-bytes", "json", "json",
        'json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode() -> bytes', "obj",
        _json_utf8(**_COMPACT),
    ),
    Form("msgspec", "msgspec", "msgspec.json", "msgspec.json.encode(obj) -> bytes", "obj", _attr("encode")),
    Form(
        "ujson", "ujson", "ujson",
        "ujson.dumps(obj, ensure_ascii=False, escape_forward_slashes=False) -> str", "obj",
        _kwargs("dumps", ensure_ascii=False, escape_forward_slashes=False),
    ),
    Form(
        "rapidjson", "rapidjson", "rapidjson", "rapidjson.dumps(obj, ensure_ascii=False) -> str", "obj",
        _kwargs("dumps", ensure_ascii=False),
    ),
    Form("yyjson", "yyjson", "yyjson", "yyjson.Document(obj).dumps() -> str", "obj", _yyjson_dumps()),
    Form("simdjson", "simdjson", "simdjson", "pysimdjson", "obj", None, note=_NO_SIMDJSON_ENCODER),
    Form("marshal", "marshal", "marshal", "marshal.dumps(obj) [limit proxy]", "obj", _attr("dumps"), "proxy"),
    Form("memcpy", "memcpy", "builtins", "bytes(memoryview(doc)) [memcpy floor]", "view", _attr("bytes"), "floor"),
]

DUMPS_INDENT = [
    Form(
        "vornide", "vornide", "vornide", "vornide.dumps(obj, option=OPT_INDENT_2) -> bytes", "obj",
        vornide_dumps("OPT_INDENT_2"),
    ),
    Form("json-str", "json", "json", "json.dumps(obj, indent=2) -> str, ASCII", "obj", _kwargs("dumps", indent=2)),
    Form(
        "json-bytes", "json", "json", "json.dumps(obj, indent=2, ensure_ascii=False).encode() -> bytes", "obj",
        _json_utf8(indent=2),
    ),
    Form(
        "msgspec", "msgspec", "msgspec.json", "msgspec.json.format(msgspec.json.encode(obj), indent=2) -> bytes",
        "obj", _msgspec_indent,
    ),
    Form(
        "ujson", "ujson", "ujson",
        "ujson.dumps(obj, indent=2, ensure_ascii=False, escape_forward_slashes=False) -> str", "obj",
        _kwargs("dumps", indent=2, ensure_ascii=False, escape_forward_slashes=False),
    ),
    Form(
        "rapidjson", "rapidjson", "rapidjson", "rapidjson.dumps(obj, indent=2, ensure_ascii=False) -> str", "obj",
        _kwargs("dumps", indent=2, ensure_ascii=False),
    ),
    Form(
        "yyjson", "yyjson", "yyjson", "yyjson.Document(obj).dumps(flags=WriterFlags.PRETTY_TWO_SPACES) -> str",
        "obj", _yyjson_dumps("PRETTY_TWO_SPACES"),
    ),
    Form("simdjson", "simdjson", "simdjson", "pysimdjson", "obj", None, note=_NO_SIMDJSON_ENCODER),
]

DUMPS_SORTED = [
    Form(
        "vornide", "vornide", "vornide", "vornide.dumps(obj, option=OPT_SORT_KEYS) -> bytes", "obj",
        vornide_dumps("OPT_SORT_KEYS"),
    ),
    Form(
        "json-str", "json", "json", "json.dumps(obj, sort_keys=True) -> str, ASCII", "obj",
        _kwargs("dumps", sort_keys=True),
    ),
    Form(
        "json-bytes", "json", "json",
        'json.dumps(obj, sort_keys=True, ensure_ascii=False, separators=(",", ":")).encode() -> bytes', "obj",
        _json_utf8(sort_keys=True, **_COMPACT),
    ),
    Form(
        "msgspec", "msgspec", "msgspec.json", 'msgspec.json.encode(obj, order="sorted") -> bytes', "obj",
        _kwargs("encode", order="sorted"),
    ),
    Form(
        "ujson", "ujson", "ujson",
        "ujson.dumps(obj, sort_keys=True, ensure_ascii=False, escape_forward_slashes=False) -> str", "obj",
        _kwargs("dumps", sort_keys=True, ensure_ascii=False, escape_forward_slashes=False),
    ),
    Form(
        "rapidjson", "rapidjson", "rapidjson", "rapidjson.dumps(obj, sort_keys=True, ensure_ascii=False) -> str",
        "obj", _kwargs("dumps", sort_keys=True, ensure_ascii=False),
    ),
    Form("yyjson", "yyjson", "yyjson", "yyjson", "obj", None, note="no sorted-keys writer option"),
    Form("simdjson", "simdjson", "simdjson", "pysimdjson", "obj", None, note=_NO_SIMDJSON_ENCODER),
]

# The parsers alone: no Python values are built. vornide's private hook parses
# exactly as loads does (same kernel, the same copy into per-thread buffers
# reused across calls) and returns the tape's record count; simdjson's parse
# builds its tape and returns a lazy proxy. Both include one Python call.
PARSE = [
    Form(
        "vornide", "vornide", "vornide._testing", "vornide._testing.parse_only(bytes) [parser alone]", "bytes",
        _attr("parse_only"),
    ),
    Form(
        "simdjson", "simdjson", "simdjson", "simdjson.Parser().parse(bytes), lazy proxy, parser reused", "bytes",
        _simdjson_parse,
    ),
    Form("memcpy", "memcpy", "builtins", "bytes(memoryview(doc)) [memcpy floor]", "view", _attr("bytes"), "floor"),
]

OPERATIONS = {
    "loads": LOADS,
    "dumps": DUMPS,
    "dumps_indent": DUMPS_INDENT,
    "dumps_sorted": DUMPS_SORTED,
    "parse": PARSE,
}

OPERATION_TITLES = {
    "loads": "loads: decode the document's bytes",
    "dumps": "dumps: encode the object json.loads makes of the document",
    "dumps_indent": "dumps with two-space indentation",
    "dumps_sorted": "dumps with sorted keys",
    "parse": "parse only: the parser alone, no Python values built (GB/s = document bytes per second)",
}


def import_module(name: str) -> tuple[Any, str | None]:
    """Returns (module, None) or (None, a one-line reason it did not import)."""
    try:
        return importlib.import_module(name), None
    except Exception as exc:  # ImportError, or anything a broken build raises
        return None, describe(exc)


def describe(exc: BaseException) -> str:
    first_line = (str(exc).strip().splitlines() or [""])[0]
    return f"{type(exc).__name__}: {first_line}" if first_line else type(exc).__name__


def bind(form: Form) -> tuple[Callable[[Any], Any] | None, str, str]:
    """Returns (callable, status, detail); status is "ok", "missing" or "n/a"."""
    if form.make is None:
        return None, "n/a", form.note
    module, error = import_module(form.module)
    if module is None:
        return None, "missing", error
    try:
        return form.make(module), "ok", ""
    except AttributeError as exc:  # e.g. an option this build does not have yet
        return None, "unsupported", describe(exc)


def library_versions() -> dict[str, dict[str, str | None]]:
    """Version (or import error) of every library, as imported in this process."""
    import importlib.metadata

    report = {}
    for name, distribution in LIBRARIES.items():
        module, error = import_module(name)
        version = None
        if module is not None:
            version = getattr(module, "__version__", None)
            if distribution:
                try:
                    version = importlib.metadata.version(distribution)
                except importlib.metadata.PackageNotFoundError:
                    pass  # e.g. vornide put on the path as a plain build tree
        report[name] = {"version": version, "error": error}
    report["vornide"]["build"] = build_stamp()
    return report


def build_stamp(name: str = "vornide") -> str | None:
    """Path and modification time of the package's extension module, if any.

    Lets the report notice a rebuild between two measurement processes.
    """
    import glob
    import os
    import time

    module, _ = import_module(name)
    if module is None or not getattr(module, "__file__", None):
        return None
    binaries = glob.glob(os.path.join(os.path.dirname(module.__file__), "*.so"))
    binaries += glob.glob(os.path.join(os.path.dirname(module.__file__), "*.pyd"))
    if not binaries:
        return None
    newest = max(binaries, key=os.path.getmtime)
    return f"{newest} @ {time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(os.path.getmtime(newest)))}"


def inputs_for(data: bytes) -> dict[str, Any]:
    """The inputs every call form takes, made from the document's bytes."""
    import marshal

    text = data.decode()
    obj = json.loads(text)
    return {"bytes": data, "str": text, "obj": obj, "marshal": marshal.dumps(obj), "view": memoryview(data)}


def _text(out: Any) -> str:
    return out.decode() if isinstance(out, (bytes, bytearray)) else out


def check(op: str, form: Form, out: Any, inputs: dict[str, Any]) -> str:
    """Compares one call's result with the standard library's reading of the document."""
    obj = inputs["obj"]
    if form.role == "floor":
        return "ok" if out == inputs["bytes"] else "copy differs"
    if op == "loads":
        return "ok" if out == obj else "decoded value differs from json.loads"
    if op == "parse":
        if isinstance(out, int):  # vornide: the tape's record count
            return "ok" if out > 0 else "parse fault"
        value = out.as_dict() if hasattr(out, "as_dict") else out.as_list() if hasattr(out, "as_list") else out
        return "ok" if value == obj else "parsed value differs from json.loads"
    if form.role == "proxy":
        import marshal

        return "ok" if marshal.loads(out) == obj else "marshal round trip differs"
    try:
        text = _text(out)
        back = json.loads(text)
    except ValueError as exc:
        return "output is not JSON: " + describe(exc)
    if back != obj:
        return "output decodes to a different value"
    if op == "dumps_sorted" and json.dumps(back) != json.dumps(obj, sort_keys=True):
        return "keys not sorted"
    if op == "dumps_indent" and isinstance(obj, (dict, list)) and obj:
        second = text.split("\n", 2)[1] if "\n" in text else ""
        if not (second.startswith("  ") and not second.startswith("   ")):
            return "not indented by two spaces"
    return "ok"


def output_size(out: Any) -> int | None:
    if isinstance(out, (bytes, bytearray)):
        return len(out)
    if isinstance(out, str):
        return len(out.encode())
    return None
