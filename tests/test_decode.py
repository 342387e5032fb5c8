import ctypes
import gc
import json
import math
import os
import subprocess
import sys
import threading
import weakref
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vornide
from leaks import assert_no_leak
from vornide import JSONDecodeError, loads

DATA = Path(__file__).resolve().parent.parent / "bench" / "data"
CORPUS = sorted(DATA.glob("*.json"))

# ---------------------------------------------------------------- input acceptance


class B(bytes):
    pass


class BA(bytearray):
    pass


class S(str):
    pass


@pytest.mark.parametrize(
    "doc",
    [b"[1]", bytearray(b"[1]"), memoryview(b"[1]"), "[1]", B(b"[1]"), BA(b"[1]"), S("[1]"),
     memoryview(b"x[1]x")[1:-1]],
    ids=["bytes", "bytearray", "memoryview", "str", "bytes-sub", "bytearray-sub", "str-sub", "slice"],
)
def test_accepted_inputs(doc):
    assert loads(doc) == [1]


def test_strided_memoryview_is_refused_by_the_buffer_protocol():
    with pytest.raises(BufferError):
        loads(memoryview(b"[1, 2]")[::2])


def test_released_memoryview():
    view = memoryview(b"[1]")
    view.release()
    with pytest.raises(ValueError):
        loads(view)


@pytest.mark.parametrize("doc", [1, None, 1.5, [b"[]"], object()])
def test_wrong_input_type(doc):
    with pytest.raises(JSONDecodeError) as info:
        loads(doc)
    err = info.value
    assert isinstance(err, ValueError)
    assert (err.msg, err.doc, err.pos) == ("Input must be bytes, bytearray, memoryview, or str", "", 0)


def test_str_with_lone_surrogate():
    doc = '["\ud800"]'
    with pytest.raises(JSONDecodeError) as info:
        loads(doc)
    assert info.value.msg == "str is not valid UTF-8: surrogates not allowed"
    assert info.value.doc is doc
    assert info.value.pos == 0


@pytest.mark.parametrize("doc", [b"", "", b" \t\r\n", "   "])
def test_empty_documents(doc):
    with pytest.raises(JSONDecodeError) as info:
        loads(doc)
    assert info.value.msg == "Input is a zero-length, empty document"
    assert info.value.pos == 0


def test_form_feed_is_not_whitespace():
    with pytest.raises(JSONDecodeError) as info:
        loads(b"\x0c")
    assert info.value.msg != "Input is a zero-length, empty document"


# ---------------------------------------------------------------- values


@pytest.mark.parametrize(
    "doc, expected",
    [
        ("1", 1),
        ('"a"', "a"),
        ("true", True),
        ("false", False),
        ("null", None),
        ("[]", []),
        ("{}", {}),
        (" 1 ", 1),
        ("18446744073709551615", 18446744073709551615),
        ("-9223372036854775808", -9223372036854775808),
        ("-0", 0),
        ("1e-400", 0.0),
        ('{"a":1,"a":2}', {"a": 2}),
        ('[1,[2,[3]],{"k":[{}]}]', [1, [2, [3]], {"k": [{}]}]),
        # Runs of scalars before, between and after nested values.
        ('[1,"a",[],2.5,{},null,[true],false]', [1, "a", [], 2.5, {}, None, [True], False]),
        ('{"a":1,"b":[2],"c":"x","d":{"e":null,"f":{}},"g":-3}',
         {"a": 1, "b": [2], "c": "x", "d": {"e": None, "f": {}}, "g": -3}),
        ('{"a":1,"b":{},"a":[2],"c":3,"b":4}', {"a": [2], "b": 4, "c": 3}),
        # Short lists of scalars inside lists (coordinates), beside the
        # shapes that are not taken as such: empty, five elements, a
        # nested container, the last element of the tape.
        ('[[1.5,-2.5],[3,"x"],[true,false,null,0.5],[[1]],[],[1,2,3,4,5],[{}],[9]]',
         [[1.5, -2.5], [3, "x"], [True, False, None, 0.5], [[1]], [], [1, 2, 3, 4, 5], [{}], [9]]),
        ('[[[0.1,0.2],[0.3,0.4]],{"p":[1.0,2.0]},[["a"]]]',
         [[[0.1, 0.2], [0.3, 0.4]], {"p": [1.0, 2.0]}, [["a"]]]),
        ('"\\u00e9\\ud83d\\udd25\\"\\\\\\/\\b\\f\\n\\r\\t"', 'é🔥"\\/\b\f\n\r\t'),
        ('"é€🔥"', "é€🔥"),
    ],
)
def test_values(doc, expected):
    result = loads(doc)
    assert result == expected and type(result) is type(expected)


FLOAT_CASES = [
        ("18446744073709551616", 1.8446744073709552e19),
        ("-9223372036854775809", -9.223372036854776e18),
        ("-0.0", -0.0),
        ("1E2", 100.0),
        ("2.5e-3", 0.0025),
        ("123456789012345678901234567890", 1.2345678901234568e29),
        # Either side of 15 significant digits, where the conversion changes
        # method: small and zero values with 16 and more digits, the largest
        # 15-digit ones, and 16 digits above and below 2^53.
        ("0.000000000000001", 1e-15),
        ("-0.0000000000000000", -0.0),
        ("0.00000000000000000", 0.0),
        ("1.000000000000000", 1.0),
        ("99999999999999.9", 99999999999999.9),
        ("-0.99999999999999", -0.99999999999999),
        ("9.007199254740993", 9.007199254740993),
        ("9007199254740.991", 9007199254740.991),
        ("9078.254179105733", 9078.254179105733),  # digits above 2^53:
        ("9139962.084340797", 9139962.084340797),  # not exact as a double
        ("0.9999999999999999", 0.9999999999999999),
        ("-437.2818239182736", -437.2818239182736),
        # Exponents of every length and sign, after short and 17-digit
        # significands: one and two digits are read with the significand,
        # longer ones by the general scanner.
        ("1.25e7", 1.25e7),
        ("-1.25E+12", -1.25e12),
        ("1.5e05", 1.5e5),
        ("1.2345678901234567e-5", 1.2345678901234567e-5),
        ("-9.8765432109876543e-15", -9.8765432109876543e-15),
        ("1.2345678901234567E+11", 1.2345678901234567e11),
        ("4.5e100", 4.5e100),
        ("-4.5e-100", -4.5e-100),
        ("1.2345678901234567e-123", 1.2345678901234567e-123),
        ("2.5e0007", 2.5e7),
        ("7e-1", 0.7),
]


def _same_float(result, expected):
    return (type(result) is float and result == expected
            and math.copysign(1, result) == math.copysign(1, expected))


@pytest.mark.parametrize("doc, expected", FLOAT_CASES)
def test_floats(doc, expected):
    assert _same_float(loads(doc), expected)


def test_floats_in_arrays_and_members():
    # Floats alone, in runs of floats, between other values and as members
    # are read by different loops of the builder.
    texts = [doc for doc, _ in FLOAT_CASES]
    values = [v for _, v in FLOAT_CASES]
    run = loads("[" + ",".join(texts) + "]")
    mixed = loads("[" + ",".join(f'{t},"s",[{t}],{t}' for t in texts) + "]")
    members = loads("{" + ",".join(f'"k{i}":{t}' for i, t in enumerate(texts)) + "}")
    for i, expected in enumerate(values):
        assert _same_float(run[i], expected)
        assert _same_float(mixed[4 * i], expected) and _same_float(mixed[4 * i + 3], expected)
        assert _same_float(mixed[4 * i + 2][0], expected)
        assert _same_float(members[f"k{i}"], expected)


def test_duplicate_key_keeps_first_key_object_and_position():
    result = loads('{"a":1,"b":2,"a":3}')
    assert list(result.items()) == [("a", 3), ("b", 2)]


def test_nesting_limit():
    assert loads("[" * 1024 + "]" * 1024) is not None
    with pytest.raises(JSONDecodeError) as info:
        loads("[" * 1025 + "]" * 1025)
    assert info.value.msg == "depth limit exceeded"
    assert info.value.pos == 1024
    deep = '{"a":' * 1024 + "1" + "}" * 1024
    assert loads(deep) is not None


def test_large_array():
    n = 3_000_000
    result = loads(b"[" + b"0," * (n - 1) + b"0]")
    assert len(result) == n and result[-1] == 0


@pytest.mark.parametrize("path", CORPUS, ids=lambda p: p.name)
def test_corpus_matches_stdlib(path):
    raw = path.read_bytes()
    expected = json.loads(raw)
    assert loads(raw) == expected
    assert loads(raw.decode()) == expected
    assert loads(bytearray(raw)) == expected


# ---------------------------------------------------------------- key cache and strings


def test_keys_are_shared_between_documents():
    first = loads('{"name":1}')
    second = loads('{"name":2}')
    assert next(iter(first)) is next(iter(second))
    a, b = loads('[{"id":1},{"id":2}]')
    assert next(iter(a)) is next(iter(b))


def test_key_cache_limits():
    long_key = "k" * 64
    assert next(iter(loads('{"%s":1}' % long_key))) is next(iter(loads('{"%s":1}' % long_key)))
    longer = "k" * 65
    assert next(iter(loads('{"%s":1}' % longer))) is not next(iter(loads('{"%s":1}' % longer)))
    assert next(iter(loads('{"éé":1}'))) is not next(iter(loads('{"éé":1}')))
    assert next(iter(loads('{"":1}'))) == ""


def test_string_values_are_not_shared():
    a, b = loads('["xy","xy"]')
    assert a == b and a is not b


def test_colliding_keys_evict_each_other():
    # Many distinct keys: every slot is reused; results stay correct.
    keys = [f"key{i}" for i in range(5000)]
    doc = "{" + ",".join(f'"{k}":{i}' for i, k in enumerate(keys)) + "}"
    for _ in range(2):
        assert loads(doc) == {k: i for i, k in enumerate(keys)}


# A str caches its hash in the `hash` field of its PyASCIIObject header, after
# the object header (reference count and type) and the length: -1 until the
# hash is first computed. (A free-threaded build has a longer object header;
# test_str_hash_field_reader checks the offset.)
_STR_HASH_OFFSET = 2 * ctypes.sizeof(ctypes.c_void_p) + ctypes.sizeof(ctypes.c_ssize_t)


def str_hash_field(s: str) -> int:
    """The hash cached in the str object itself, -1 when none is."""
    assert type(s) is str
    return ctypes.c_ssize_t.from_address(id(s) + _STR_HASH_OFFSET).value


def test_str_hash_field_reader():
    fresh = "".join(["pre", "hashed"])  # built at run time: never hashed
    assert str_hash_field(fresh) == -1
    value = hash(fresh)
    assert value != -1 and str_hash_field(fresh) == value


def test_cached_keys_are_hashed_already():
    first = next(iter(loads('{"prehashed":1}')))
    second = next(iter(loads('{"prehashed":2}')))
    assert second is first
    # The field must hold the hash an equal fresh str gets, or every lookup
    # with such a str would miss. (Inserting the key into its dict stores the
    # hash too, so from here a key that make_key left unhashed looks the same.)
    assert str_hash_field(first) == hash("".join(["pre", "hashed"]))


def _long_key(i, n, lead="k"):
    """A distinct key of n characters."""
    return (lead + f"{i:05d}-" * (n // 6 + 2))[:n]


# Keys longer than the key cache takes get their hash from the decoder
# itself, computed for a window of keys ahead; these documents cross its
# edges: the cache's limit, keys too few to search for, more keys than one
# window, and keys the window has to pass over or leave to CPython.
LONG_KEY_DOCS = {
    "many": {_long_key(i, 65 + i % 40): i for i in range(300)},
    "at-the-limit": {**{_long_key(i, 64): i for i in range(10)},
                     **{_long_key(i, 65, "b"): [i] for i in range(10)}},
    "few": {_long_key(i, 100): i for i in range(3)},
    "mixed": [
        {_long_key(i, 90, "é" if i % 3 == 0 else "k"): {"v": "x" * 100},
         _long_key(i, 70, "q\n\\\""): ["y" * 80, {_long_key(i, 5000): None}],
         "short": i}
        for i in range(40)
    ],
    # records of one key order: from the third on, the shape's own key
    # objects are used, and the window's entries for them are passed over
    "records": [{_long_key(j, 70 + j): i for j in range(8)} for i in range(20)],
    "long-values": [{"x" * 70: _long_key(i, 90)} for i in range(20)],
}


def _dicts(value):
    if isinstance(value, dict):
        yield value
        for v in value.values():
            yield from _dicts(v)
    elif isinstance(value, list):
        for v in value:
            yield from _dicts(v)


@pytest.mark.parametrize("ensure_ascii", [False, True])
@pytest.mark.parametrize("doc", LONG_KEY_DOCS.values(), ids=LONG_KEY_DOCS.keys())
def test_long_keys_carry_the_hash_hash_gives(doc, ensure_ascii):
    got = loads(json.dumps(doc, ensure_ascii=ensure_ascii))
    assert _items_in_order(got) == _items_in_order(doc)
    for d in _dicts(got):
        for key in d:
            fresh = "".join([key[:1], key[1:]])
            assert str_hash_field(key) == hash(fresh), key
            assert d[fresh] is d[key]


def test_long_key_hashes_follow_the_hash_seed(tmp_path):
    # The hash key is chosen per process; a fixed seed (0 disables the
    # randomisation) must be followed as well as a random one.
    script = tmp_path / "seeded.py"
    script.write_text(
        "import json, vornide\n"
        "keys = [('k%05d-' % i) * 15 + 'é' * (i % 2) for i in range(200)]\n"
        "got = vornide.loads(json.dumps(dict.fromkeys(keys, 1)))\n"
        "assert all(got[''.join([k[:1], k[1:]])] == 1 for k in keys)\n"
        "assert [hash(k) for k in got] == [hash(''.join([k[:1], k[1:]])) for k in keys]\n"
    )
    for seed in ("0", "1", "4242"):
        env = {**os.environ, "PYTHONHASHSEED": seed}
        subprocess.run([sys.executable, str(script)], env=env, check=True)


# ---------------------------------------------------------------- dicts of records


def _items_in_order(value):
    """The value with every dict as its list of items: equality then checks key order."""
    if isinstance(value, dict):
        return [(k, _items_in_order(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [_items_in_order(v) for v in value]
    return value


def _record(keys, start=0):
    return {k: (start + i if i % 3 else [start, {"n": i}]) for i, k in enumerate(keys)}


SEVEN = [f"field{i}" for i in range(7)]
# A key order becomes a template the second time a dict of it completes, so
# the cases lead with two records of the order that later records follow or
# leave.
TWICE = [_record(SEVEN), _record(SEVEN, 1)]
RECORD_CASES = {
    # one shape throughout, with container values among the scalars
    "same": [_record(SEVEN, i) for i in range(5)],
    # a record differs in its first, a middle, its last key, or misses one
    "first-differs": TWICE + [_record(["other"] + SEVEN[1:]), _record(SEVEN)],
    "middle-differs": TWICE + [_record(SEVEN[:3] + ["x"] + SEVEN[4:]), _record(SEVEN)],
    "last-differs": TWICE + [_record(SEVEN[:6] + ["x"]), _record(SEVEN)],
    "container-member-differs": TWICE + [_record(SEVEN[:3] + ["x"] + SEVEN[4:], 1)],
    "shorter": TWICE + [_record(SEVEN[:6]), _record(SEVEN)],
    "reordered": TWICE + [_record(SEVEN[::-1]), _record(SEVEN)],
    # the deviating record comes second and is the one sighted twice
    "deviant-sighted-twice": [_record(SEVEN), _record(SEVEN[:3] + ["x"] + SEVEN[4:]),
                              _record(SEVEN)],
    # the sizes around the range that may follow a shape
    "sizes": [_record([f"k{i}" for i in range(n)]) for n in (5, 6, 64, 65) for _ in range(2)],
    # more shapes than are kept, then the first ones again
    "many-shapes": [_record([f"s{j}_{i}" for i in range(8)]) for j in range(40)] * 2,
    # nested records of their own shape
    "nested": [{**_record(SEVEN), "inner": [_record(SEVEN[::-1], j) for j in range(3)]}
               for _ in range(3)],
    # long and non-ASCII keys, which the key cache does not keep
    "uncached-keys": [_record(["é" + k for k in SEVEN] + ["k" * 80]) for _ in range(3)],
}


@pytest.mark.parametrize("records", RECORD_CASES.values(), ids=RECORD_CASES.keys())
def test_records_keep_their_keys_in_order(records):
    doc = json.dumps(records)
    assert _items_in_order(loads(doc)) == _items_in_order(json.loads(doc))


def _dict_tracking(value):
    """gc.is_tracked of every dict, in document order."""
    if isinstance(value, dict):
        return [gc.is_tracked(value)] + [t for v in value.values() for t in _dict_tracking(v)]
    if isinstance(value, list):
        return [t for v in value for t in _dict_tracking(v)]
    return []


@pytest.mark.parametrize("records", RECORD_CASES.values(), ids=RECORD_CASES.keys())
def test_records_are_tracked_as_the_stdlib_tracks_them(records):
    # Values are stored into template copies without PyDict_SetItem, which is
    # where CPython keeps a dict's tracking right: a dict holding a list or
    # dict must be tracked, or a cycle made through it later is never
    # collected. Scalar-only records are compared too.
    doc = json.dumps(records + [dict.fromkeys(SEVEN, 1) for _ in range(3)])
    assert _dict_tracking(loads(doc)) == _dict_tracking(json.loads(doc))


def test_cycle_through_a_record_is_collected():
    class Sentinel:
        pass

    records = loads(json.dumps([_record(SEVEN, i) for i in range(4)]))
    probe = records[3]  # copied from the template the first two left
    sentinel = Sentinel()
    alive = weakref.ref(sentinel)
    # dict -> list -> dict, through stores into the list only, which leave
    # the dict's tracking as loads made it
    probe["field0"].extend([probe, sentinel])
    del records, probe, sentinel
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize(
    "doc",
    [
        # a repeated key: the record has fewer members than the shape
        '[{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6},{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6},'
        '{"a":1,"b":2,"c":3,"d":4,"e":5,"a":7}]',
        '[{"a":1,"b":2,"c":3,"d":4,"e":5,"a":7},{"a":1,"b":2,"c":3,"d":4,"e":5,"a":7},'
        '{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6}]',
        '[{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6},{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6},'
        '{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"a":[0]}]',
        # the first dict of a key order is dropped by a repeated key of its
        # parent before records of that order follow
        '{"x":{"' + 'a' * 80 + '":1,"b":2,"c":3,"d":4,"e":5,"f":6},"x":0,"y":['
        + ",".join(['{"' + 'a' * 80 + '":1,"b":2,"c":3,"d":4,"e":5,"f":6}'] * 3) + "]}",
    ],
)
def test_records_with_repeated_keys(doc):
    assert _items_in_order(loads(doc)) == _items_in_order(json.loads(doc))


def test_record_dicts_are_the_size_a_member_by_member_fill_gives():
    # A table allocated up front for the member count holds general entries
    # (hash, key, value) and lookups by str take the slow path; the dicts
    # must be the ones the standard library makes.
    for n in (1, 5, 6, 11, 12, 21, 22, 64, 65, 200):
        doc = json.dumps([_record([f"m{i}" for i in range(n)]) for _ in range(3)])
        ours, theirs = loads(doc), json.loads(doc)
        assert [sys.getsizeof(d) for d in ours] == [sys.getsizeof(d) for d in theirs], n


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(st.sampled_from("abcdefghij"), min_size=0, max_size=12), max_size=12))
def test_records_from_few_keys_match_stdlib(key_lists):
    # Key lists drawn from ten letters repeat, overlap and differ at every
    # position; repeated letters within a list are repeated keys.
    doc = "[" + ",".join(
        "{" + ",".join(f'"{k}":{i if i % 2 else [i]}' for i, k in enumerate(keys)) + "}"
        for keys in key_lists) + "]"
    assert _items_in_order(loads(doc)) == _items_in_order(json.loads(doc))


# ---------------------------------------------------------------- errors

ERRORS = [
    ("[1,]", "invalid JSON (InternalError(TapeError))", 3),
    ("[1 2]", "unexpected character, expected a JSON value", 3),
    ('{"a" 1}', "expected ':' after object key", 5),
    ('{"a":1,}', "object key must be a string", 7),
    ("{1:2}", "unexpected character, expected a JSON value", 1),
    ("[", "unexpected character", 0),
    ("[1,", "unexpected character", 2),
    ("tru", "unexpected character, expected a JSON value", 0),
    ("nulls", "unexpected character, expected a JSON value", 0),
    ("NaN", "invalid JSON (InternalError(TapeError))", 0),
    ("Infinity", "invalid JSON (InternalError(TapeError))", 0),
    ("1 2", "unexpected content after document", 0),
    ("[1] 2", "invalid JSON (InternalError(TapeError))", 2),
    ('"abc', "unexpected character", 0),
    ("01", "invalid number", 1),
    ("01234567890123456789", "invalid number", 1),
    ("-01234567890123456", "invalid number", 2),
    ("12345678901234567x", "invalid number", 17),
    ("-", "invalid number", 1),
    ("1e400", "invalid number", 0),
    ("-1e400", "invalid number", 0),
    ("1.", "invalid number", 2),
    ('"a\\qb"', "invalid escape sequence in string", 2),
    ('"\\ud800"', "invalid unicode code point (lone surrogate?) in string", 1),
    ('"é" x', "unexpected content after document", 0),
    ('["é", x]', "invalid JSON (InternalError(TapeError))", 6),
    ('["a\x01"]', "unexpected character", 0),
    ('{"a":}', "invalid JSON (InternalError(TapeError))", 5),
]


@pytest.mark.parametrize("doc, msg, pos", ERRORS)
def test_error_messages_and_positions(doc, msg, pos):
    with pytest.raises(JSONDecodeError) as info:
        loads(doc)
    err = info.value
    assert (err.msg, err.pos) == (msg, pos)
    assert err.doc == doc
    with pytest.raises(JSONDecodeError) as info:
        loads(doc.encode())
    assert (info.value.msg, info.value.pos) == (msg, pos)


def test_error_text_and_lines():
    with pytest.raises(JSONDecodeError) as info:
        loads("[1,]")
    assert str(info.value) == "invalid JSON (InternalError(TapeError)): line 1 column 4 (char 3)"
    with pytest.raises(JSONDecodeError) as info:
        loads("[\n1,\n]")
    assert (info.value.pos, info.value.lineno, info.value.colno) == (5, 3, 1)


def test_invalid_utf8_document_is_replaced_in_doc():
    with pytest.raises(JSONDecodeError) as info:
        loads(b'"\xff"')
    assert (info.value.msg, info.value.pos) == ("input is not valid UTF-8", 0)
    assert info.value.doc == '"\ufffd"'


# ---------------------------------------------------------------- agreement with the standard library

json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(alphabet=st.characters(blacklist_categories=("Cs",))),
    lambda children: st.lists(children, max_size=8)
    | st.dictionaries(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=10), children, max_size=8),
    max_leaves=50,
)


@pytest.mark.slow
@settings(max_examples=700, deadline=None)
@given(json_values, st.sampled_from([None, 1, 2]), st.booleans())
def test_stdlib_documents_decode_equal(value, indent, ensure_ascii):
    text = json.dumps(value, indent=indent, ensure_ascii=ensure_ascii)
    expected = json.loads(text)
    assert loads(text) == expected
    assert loads(text.encode()) == expected


@pytest.mark.slow
@settings(max_examples=3000, deadline=None)
@given(
    st.from_regex(r"-?(0|[1-9][0-9]{0,30})(\.[0-9]{1,30})?([eE][-+]?[0-9]{1,3})?", fullmatch=True)
)
def test_number_texts_match_python(text):
    if "." in text or "e" in text or "E" in text or not (-(2**63) <= int(text) < 2**64):
        try:
            expected = float(text)
        except OverflowError:
            expected = None
        if expected is None or math.isinf(expected):
            with pytest.raises(JSONDecodeError):
                loads(text)
            return
        result = loads(text)
        assert type(result) is float and result == expected
        assert math.copysign(1, result) == math.copysign(1, expected)
    else:
        result = loads(text)
        assert result == int(text) and type(result) is int


@settings(max_examples=1500, deadline=None)
@given(st.binary(max_size=40))
def test_arbitrary_bytes_never_crash_and_agree_on_validity(raw):
    try:
        expected = json.loads(raw.decode("utf-8"))
        valid = True
    except (UnicodeDecodeError, ValueError, RecursionError):
        valid = False
    try:
        result = loads(raw)
    except JSONDecodeError:
        assert not valid or _stdlib_is_lenient(expected)
        return
    assert valid
    assert result == expected or _nan_equal(result, expected)


def _stdlib_is_lenient(value):
    """Whether the standard library accepted what is a fault here: NaN,
    Infinity and -Infinity, numbers whose exponent overflows to infinity (all
    of which give a non-finite float) and \\u escapes of lone surrogates."""
    if isinstance(value, float):
        return not math.isfinite(value)
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, list):
        return any(_stdlib_is_lenient(v) for v in value)
    if isinstance(value, dict):
        return any(_stdlib_is_lenient(k) or _stdlib_is_lenient(v) for k, v in value.items())
    return False


def _nan_equal(a, b):
    return json.dumps(a) == json.dumps(b)


# ---------------------------------------------------------------- memory, threads, interpreters


LEAK_PROBES = [
    ("[" + ",".join(['{"k":[1,2,"x"]}'] * 50) + ",]").encode(),  # fault after many values
    "[" + ",".join(['{"k":[1,2,"x"]}'] * 50) + ",]",  # the same as str: the error keeps the argument
    b'["\xff"' + b" " * 600 + b"]",  # not UTF-8: the error's document is a new str
    b"",  # empty
]


@pytest.mark.parametrize("doc", LEAK_PROBES, ids=["bytes", "str", "not-utf8", "empty"])
def test_failed_decodes_leak_nothing(doc):
    def fail():
        try:
            loads(doc)
        except JSONDecodeError:
            pass
        else:
            raise AssertionError("the probe decoded")

    assert_no_leak(fail)


def test_decoded_documents_leak_nothing():
    doc = json.dumps(
        [{"id": i, "name": "n%d" % i, "k" * 70: -(2**63), "t": "é" * i, "f": i / 7, "u": 2**64 + i}
         for i in range(20)]
    ).encode()
    assert_no_leak(lambda: loads(doc))
    # The cached keys are shared by every document: each one handed out is a
    # reference the caller owns and gives back.
    key = next(iter(loads(doc)[0]))
    before = sys.getrefcount(key)
    for _ in range(1000):
        loads(doc)
    assert sys.getrefcount(key) == before


def test_parallel_threads_decode_correctly():
    raw = (DATA / "twitter.json").read_bytes()
    expected = json.loads(raw)
    errors = []

    def work():
        try:
            for _ in range(5):
                assert loads(raw) == expected
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_parallel_subinterpreters_decode_correctly():
    from concurrent.futures import InterpreterPoolExecutor

    raw = (DATA / "citm_catalog.json").read_bytes()
    expected = json.loads(raw)
    with InterpreterPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(vornide.loads, [raw] * 4))
    assert all(r == expected for r in results)


@pytest.fixture
def young_collection_scheduled():
    """A low threshold, so that the few objects a failing loads allocates
    schedule a collection of the young generation."""
    threshold = gc.get_threshold()
    gc.collect()
    gc.set_threshold(1)
    yield
    gc.set_threshold(*threshold)
    gc.enable()


def test_reentrant_decode_from_a_finalizer(young_collection_scheduled):
    # The collector runs only where the interpreter checks for pending work,
    # between bytecodes; loads runs no bytecode while it parses and builds. Its
    # one stretch of Python code is the exception's __init__ (in json.decoder),
    # which a failing loads calls while it still holds the thread's parse
    # buffers. A finalizer that runs there and calls loads again must get
    # buffers of its own, and the outer error must come out unchanged.
    inside = []
    inner_doc = json.dumps({"inner": [list(range(100))] * 100, "s": "x" * 5000})

    class Trigger:
        def __del__(self):
            caller = sys._getframe(1).f_code
            results = [loads(inner_doc)]
            try:
                loads(b"[1,2,")
            except JSONDecodeError as exc:
                results.append((exc.msg, exc.pos))
            inside.append((caller is json.JSONDecodeError.__init__.__code__, results))

    try:
        loads(b"[1,2,")
    except JSONDecodeError as exc:
        expected_inner_error = (exc.msg, exc.pos)
    outer = b'{"a":[1,2,"' + b"x" * 100_000 + b'",]}'
    # Garbage cycles with finalizers, made with the collector off, so that
    # nothing collects them before loads does: no Python code (and so no
    # context manager) between enabling the collector and the call.
    gc.disable()
    for _ in range(200):
        t = Trigger()
        t.self = t
    del t
    gc.enable()
    try:
        loads(outer)
    except JSONDecodeError as exc:
        outer_error = (exc.msg, exc.pos)
    assert outer_error == ("invalid JSON (InternalError(TapeError))", len(outer) - 2)
    assert len(inside) == 200
    expected_inner = json.loads(inner_doc)
    for in_loads, results in inside:
        assert in_loads, "the finalizer ran outside loads"
        assert results == [expected_inner, expected_inner_error]
    # The thread's buffers are free again.
    assert loads(outer.replace(b",]", b"]")) == {"a": [1, 2, "x" * 100_000]}
