"""Hostile input: extreme nesting and sizes, broken UTF-8 everywhere, and
callbacks that attack the container being written.

Each case ends in the exception the module documents for it (or the exact
result), and repeating it leaves nothing behind.
"""

from __future__ import annotations

import datetime
import json
from pathlib import Path

import pytest

import vornide
from leaks import assert_no_leak

DATA = Path(__file__).resolve().parent.parent / "bench" / "data"
DEEP = 10**6


def _nested_lists(n):
    root = []
    node = root
    for _ in range(n):
        child = []
        node.append(child)
        node = child
    return root


def _nested_dicts(n):
    root = {}
    node = root
    for _ in range(n):
        child = {}
        node["a"] = child
        node = child
    return root


def _decode_error(doc):
    with pytest.raises(vornide.JSONDecodeError) as info:
        vornide.loads(doc)
    return info.value


# ------------------------------------------------------------------ nesting

@pytest.mark.parametrize("build", [_nested_lists, _nested_dicts], ids=["lists", "dicts"])
def test_dumps_million_deep(build):
    value = build(DEEP)
    for opt in (None, vornide.OPT_INDENT_2, vornide.OPT_SORT_KEYS):
        with pytest.raises(TypeError, match="^Recursion limit reached$"):
            vornide.dumps(value, option=opt)

    def attempt():
        with pytest.raises(TypeError):
            vornide.dumps(value)

    assert_no_leak(attempt, rounds=400, warmup=40)


# (document, message, position): the 1025th opening bracket is the fault,
# whatever follows it; a run of closing brackets cannot start a value.
DEEP_DOCUMENTS = [
    (b"[" * DEEP, "depth limit exceeded", 1024),
    (b"[" * DEEP + b"]" * DEEP, "depth limit exceeded", 1024),
    (b'{"a":' * DEEP, "depth limit exceeded", 5 * 1024),
    (b'{"a":' * DEEP + b"1" + b"}" * DEEP, "depth limit exceeded", 5 * 1024),
    (b'[{"a":' * (DEEP // 2), "depth limit exceeded", 6 * 512),
    (b"]" * DEEP, "invalid JSON (InternalError(TapeError))", 0),
    (b"}" * DEEP, "invalid JSON (InternalError(TapeError))", 0),
    (b"[" * 1024 + b"]" * 1024 + b"]" * DEEP, "invalid JSON (InternalError(TapeError))", 2047),
]


@pytest.mark.parametrize("doc,msg,pos", DEEP_DOCUMENTS, ids=range(len(DEEP_DOCUMENTS)))
def test_loads_million_deep(doc, msg, pos):
    for form in (doc, doc.decode(), bytearray(doc), memoryview(doc)):
        err = _decode_error(form)
        assert (err.msg, err.pos) == (msg, pos)

    def attempt():
        with pytest.raises(vornide.JSONDecodeError):
            vornide.loads(doc)

    assert_no_leak(attempt, rounds=40, warmup=5)


def test_loads_at_the_depth_limit_builds_everything():
    doc = b"[" * 1024 + b"]" * 1024
    value = vornide.loads(doc)
    depth = 0
    while value:
        (value,) = value
        depth += 1
    assert depth == 1023 and value == []
    assert_no_leak(lambda: vornide.loads(doc), rounds=400, warmup=40)


# ------------------------------------------------------------------ big strings

BIG = 100 * 10**6

# Texts of 100 MB and more: plain ASCII, two-byte and four-byte UTF-8, and
# text that is mostly escapes (the output is six times the input).
BIG_TEXTS = [
    ("ascii", lambda: "x" * BIG),
    ("latin1", lambda: "é" * (BIG // 2)),
    ("astral", lambda: "🎉" * (BIG // 4)),
    ("escapes", lambda: "\x01\"\\\n" * (BIG // 40)),
]


@pytest.mark.soak
@pytest.mark.parametrize("name,make", BIG_TEXTS, ids=[t[0] for t in BIG_TEXTS])
def test_hundred_megabyte_strings(name, make):
    text = make()
    expected = json.dumps(text, ensure_ascii=False, separators=(",", ":")).encode()
    # The stdlib writes \u0001; the module writes the same escapes.
    written = vornide.dumps(text)
    assert written == expected
    assert vornide.loads(written) == text
    doc = b'{"k":[' + written + b"]}"
    assert vornide.loads(doc) == {"k": [text]}
    del written, doc
    assert vornide.dumps([text, {"k": text}]) == b"[" + expected + b',{"k":' + expected + b"}]"


# ------------------------------------------------------------------ broken UTF-8

def _real_document(which: str) -> bytes:
    statuses = json.loads((DATA / "twitter.json").read_text(encoding="utf-8"))["statuses"]
    value = statuses[0]["user"] if which == "user" else statuses[:2]
    doc = json.dumps(value, ensure_ascii=False).encode()
    assert any(b >= 0x80 for b in doc)  # the corruption meets multi-byte text too
    return doc


# Byte runs that are never valid where they are put: a byte that never
# occurs in UTF-8, a stray continuation byte, a cut three-byte sequence, an
# overlong slash, an encoded surrogate, a code point above U+10FFFF.
CORRUPTIONS = [b"\xff", b"\x80", b"\xe4\xb8", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"]


def _loads_error(doc):
    try:
        vornide.loads(doc)
    except vornide.JSONDecodeError as exc:
        return exc
    raise AssertionError(f"no JSONDecodeError for {doc!r:.100}")


@pytest.mark.parametrize("which", ["user", pytest.param("statuses", marks=pytest.mark.soak)])
def test_invalid_utf8_at_every_offset(which):
    doc = _real_document(which)
    checked = 0
    for bad in CORRUPTIONS:
        for i in range(len(doc) + 1):
            for broken in (doc[:i] + bad + doc[i:], doc[:i] + bad + doc[i + len(bad):]):
                try:
                    text = broken.decode("utf-8")
                except UnicodeDecodeError:
                    pass
                else:
                    # Replacing bytes inside a character can leave valid text;
                    # then the stdlib's value is the answer, or its error.
                    try:
                        expected = json.loads(text)
                    except json.JSONDecodeError:
                        _loads_error(broken)
                    else:
                        assert vornide.loads(broken) == expected
                    continue
                err = _loads_error(broken)
                assert (err.msg, err.pos) == ("input is not valid UTF-8", 0), (bad, i)
                assert err.doc == broken.decode("utf-8", "replace")
                checked += 1
    assert checked > 10 * len(doc)
    broken = doc[:100] + b"\xff" + doc[100:]
    assert_no_leak(lambda: pytest.raises(vornide.JSONDecodeError, vornide.loads, broken),
                   rounds=400, warmup=40)


# ------------------------------------------------------------------ 4 GiB + 1

def _available_memory() -> int:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


@pytest.mark.soak
def test_document_over_four_gib():
    size = (1 << 32) + 1
    # The input itself, and the str of the document that the error carries.
    need = 2 * size + (2 << 30)
    if _available_memory() < need:
        pytest.skip(f"needs {need >> 30} GiB of free memory for a {size}-byte document and "
                    f"its text; {_available_memory() >> 30} GiB available")
    doc = bytearray(b" ") * (size - 1) + b"1"
    err = _decode_error(doc)
    assert err.pos == 0
    assert err.msg.startswith("input is too large (") and err.msg.endswith(" limit: 4 GiB)")
    assert len(err.doc) == size


# ------------------------------------------------------------------ callbacks

class Unknown:
    pass


class Boom(Exception):
    pass


def _default_raises(o):
    raise Boom("no")


def _cases():
    """(id, call, expected bytes or (exception type, message, cause type))."""
    cases = []

    cases.append(("default-raises", lambda: vornide.dumps([Unknown()], default=_default_raises),
                  (TypeError, "Type is not JSON serializable: Unknown", Boom)))
    cases.append(("default-raises-keyboardinterrupt",
                  lambda: vornide.dumps({"a": Unknown()},
                                        default=lambda o: (_ for _ in ()).throw(KeyboardInterrupt)),
                  (TypeError, "Type is not JSON serializable: Unknown", KeyboardInterrupt)))
    cases.append(("default-returns-itself", lambda: vornide.dumps(Unknown(), default=lambda o: o),
                  (TypeError, "default serializer exceeds recursion limit", None)))

    def returns_container():
        box = [Unknown()]
        return vornide.dumps(box, default=lambda o: box)

    cases.append(("default-returns-the-container", returns_container,
                  (TypeError, "Recursion limit reached", None)))

    def clears_list():
        box = [Unknown(), 1, 2]
        return vornide.dumps(box, default=lambda o: (box.clear(), "x")[1])

    cases.append(("default-clears-list", clears_list, b'["x"]'))

    def grows_list():
        box = [Unknown(), 1]
        return vornide.dumps(box, default=lambda o: (box.append(7), "x")[1])

    cases.append(("default-grows-list", grows_list, b'["x",1,7]'))

    def drops_element():
        box = [Unknown(), 1, 2]
        # The element being written loses its last reference from the list.
        return vornide.dumps(box, default=lambda o: (box.pop(0), repr(type(o).__name__))[1])

    cases.append(("default-drops-its-element", drops_element, b'["\'Unknown\'",2]'))

    def clears_dict():
        box = {"a": Unknown(), "b": 1}
        return vornide.dumps(box, default=lambda o: (box.clear(), "x")[1])

    cases.append(("default-clears-dict", clears_dict, b'{"a":"x"}'))

    def clears_sorted_dict():
        box = {"b": 1, "a": Unknown(), "c": [2]}
        return vornide.dumps(box, default=lambda o: (box.clear(), "x")[1],
                             option=vornide.OPT_SORT_KEYS)

    cases.append(("default-clears-dict-sorted", clears_sorted_dict, b'{"a":"x","b":1,"c":[2]}'))

    def replaces_values():
        inner = [1, 2]
        box = {"a": Unknown(), "b": inner}
        # Overwriting a value in place keeps the dict's size: iteration goes on.
        return vornide.dumps(box, default=lambda o: (box.__setitem__("b", "new"), "x")[1])

    cases.append(("default-replaces-next-value", replaces_values, b'{"a":"x","b":"new"}'))

    # The encoder reads a dict's entries itself; a callback that resizes the
    # table, deletes the next member or turns the keys general must leave it
    # reading the new table from the same place, as PyDict_Next would.
    def grows_dict():
        box = {"a": Unknown(), "b": 1}
        extend = lambda o: (box.update({f"k{i}": i for i in range(3)}), "x")[1]  # noqa: E731
        return vornide.dumps(box, default=extend)

    cases.append(("default-grows-dict", grows_dict, b'{"a":"x","b":1,"k0":0,"k1":1,"k2":2}'))

    def deletes_next_member():
        box = {"a": Unknown(), "b": 1, "c": 2}
        return vornide.dumps(box, default=lambda o: (box.pop("b"), "x")[1])

    cases.append(("default-deletes-next-member", deletes_next_member, b'{"a":"x","c":2}'))

    def makes_keys_general():
        box = {"a": Unknown(), "b": 1}
        return vornide.dumps(box, default=lambda o: (box.__setitem__(5, 6), box.pop(5), "x")[2])

    cases.append(("default-makes-dict-keys-general", makes_keys_general, b'{"a":"x","b":1}'))

    class Record:
        pass

    def mutates_instance_dict():
        record = Record()
        record.a = Unknown()
        record.b = 1
        members = vars(record)
        return vornide.dumps(members, default=lambda o: (setattr(record, "c", 2), "x")[1])

    cases.append(("default-grows-instance-dict", mutates_instance_dict, b'{"a":"x","b":1,"c":2}'))

    def nested_dumps():
        box = [Unknown(), [1]]
        return vornide.dumps(box, default=lambda o: vornide.dumps(box, default=lambda p: None).decode())

    cases.append(("default-calls-dumps-on-the-container", nested_dumps, b'["[null,[1]]",[1]]'))

    class RaisingOffset(datetime.tzinfo):
        def utcoffset(self, dt):
            raise Boom("bad offset")

    cases.append(("utcoffset-raises",
                  lambda: vornide.dumps([datetime.datetime(2020, 1, 1, tzinfo=RaisingOffset())]),
                  (TypeError, "datetime.utcoffset() raised Boom: bad offset", Boom)))
    cases.append(("time-utcoffset-raises",
                  lambda: vornide.dumps({"t": datetime.time(1, tzinfo=RaisingOffset())}),
                  (TypeError, "time.utcoffset() raised Boom: bad offset", Boom)))

    class SelfOffset(datetime.tzinfo):
        def utcoffset(self, dt):
            return self

    cases.append(("utcoffset-returns-itself",
                  lambda: vornide.dumps([datetime.datetime(2020, 1, 1, tzinfo=SelfOffset())]),
                  (TypeError, None, TypeError)))

    class ClearingOffset(datetime.tzinfo):
        """Empties the container it was put in, then answers."""

        def __init__(self, offset):
            self.box = None
            self.offset = offset

        def utcoffset(self, dt):
            if self.box is not None:
                self.box.clear()
                self.box = None  # the zone is no longer in the cycle it made
            return self.offset

    def clears_from_utcoffset():
        zone = ClearingOffset(datetime.timedelta(hours=1))
        zone.box = box = [datetime.datetime(2020, 1, 1, tzinfo=zone), 5]
        return vornide.dumps(box)

    cases.append(("utcoffset-clears-list", clears_from_utcoffset,
                  b'["2020-01-01T00:00:00+01:00"]'))

    def clears_dict_from_utcoffset():
        zone = ClearingOffset(None)
        zone.box = box = {"when": datetime.datetime(2020, 1, 1, tzinfo=zone), "n": [1]}
        return vornide.dumps(box, option=vornide.OPT_SORT_KEYS)

    cases.append(("utcoffset-clears-sorted-dict", clears_dict_from_utcoffset,
                  b'{"n":[1],"when":"2020-01-01T00:00:00"}'))
    return cases


CALLBACK_CASES = _cases()


@pytest.mark.parametrize("name,call,expected", CALLBACK_CASES, ids=[c[0] for c in CALLBACK_CASES])
def test_callbacks_that_attack(name, call, expected):
    def check():
        if isinstance(expected, bytes):
            assert call() == expected
            return
        exc_type, message, cause = expected
        try:
            call()
        except exc_type as exc:
            assert message is None or str(exc) == message
            assert type(exc.__cause__) is cause if cause else exc.__cause__ is None
        else:
            raise AssertionError(f"no {exc_type.__name__} raised")

    check()
    assert_no_leak(check, rounds=1000, warmup=200)


def test_callback_inserting_keys_while_written():
    # Growing a dict while it is iterated may rehash it; the walk must stay
    # in bounds and write valid JSON, whatever members it then sees.
    for grow in (1, 8, 100):
        box = {"a": Unknown(), "b": 1}

        def default(o, box=box, grow=grow):
            for i in range(grow):
                box[f"new{i}"] = i
            return "x"

        text = vornide.dumps(box, default=default)
        value = json.loads(text)
        assert value["a"] == "x" and set(value) <= set(box)
