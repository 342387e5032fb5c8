import collections
import enum
import json
import math
import sys
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vornide
from cases import ESCAPE_SPECIALS, F64_TEXTS, escape_sweep, escaped
from vornide import dumps

# ---------------------------------------------------------------- integers


@pytest.mark.parametrize(
    "value, text",
    [
        (0, b"0"),
        (-1, b"-1"),
        (7, b"7"),
        (10, b"10"),
        (99, b"99"),
        (100, b"100"),
        (-9223372036854775808, b"-9223372036854775808"),
        (9223372036854775807, b"9223372036854775807"),
        (9223372036854775808, b"9223372036854775808"),
        (18446744073709551615, b"18446744073709551615"),
    ]
    + [(10**k, str(10**k).encode()) for k in range(20)]
    + [(10**k - 1, str(10**k - 1).encode()) for k in range(1, 20)]
    + [(-(10**k), str(-(10**k)).encode()) for k in range(19)],
)
def test_int_text(value, text):
    assert dumps(value) == text
    # Elements of compact arrays take their own path for small ints.
    assert dumps([value, value]) == b"[" + text + b"," + text + b"]"
    assert dumps((value,)) == b"[" + text + b"]"


@pytest.mark.parametrize(
    "value, option, message",
    [
        (-9223372036854775809, 0, "Integer exceeds 64-bit range"),
        (18446744073709551616, 0, "Integer exceeds 64-bit range"),
        (-(2**100), 0, "Integer exceeds 64-bit range"),
        (2**100, 0, "Integer exceeds 64-bit range"),
        (9007199254740992, vornide.OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
        (-9007199254740992, vornide.OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
        (2**63, vornide.OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
        (2**70, vornide.OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
        (-(2**70), vornide.OPT_STRICT_INTEGER, "Integer exceeds 53-bit range"),
    ],
)
def test_int_range_errors(value, option, message):
    with pytest.raises(TypeError) as info:
        dumps([value], option=option)
    assert str(info.value) == message
    assert info.value.__context__ is None  # no OverflowError left pending


# Ints beyond the compact range are read from their internal digits
# (30 bits each): the edges of every digit count near 2^64 on both sides.
WIDE_EDGES = sorted(
    {e + d for e in (2**30, 2**60, 2**63, 2**64, 2**90) for d in (-1, 0, 1)}
    | {2**64 - 2**30, 2**64 - 2**30 - 1, 2**64 - 2**60, 2**63 + 2**30, 2**64 + 2**30}
)


def int_reference(value):
    if -(2**63) <= value < 2**64:
        return str(value).encode()
    return "Integer exceeds 64-bit range"


def int_outcome(value, option=0):
    try:
        return dumps(value, option=option)
    except TypeError as exc:
        assert exc.__context__ is None
        return str(exc)


@pytest.mark.parametrize("value", WIDE_EDGES + [-v for v in WIDE_EDGES])
def test_wide_int_edges(value):
    assert int_outcome(value) == int_reference(value)
    if isinstance(int_reference(value), bytes):
        assert dumps([0, value]) == b"[0," + int_reference(value) + b"]"
    expected_strict = str(value).encode() if abs(value) < 2**53 else "Integer exceeds 53-bit range"
    assert int_outcome(value, vornide.OPT_STRICT_INTEGER) == expected_strict


@settings(max_examples=500, deadline=None)
@given(st.integers(min_value=-(2**66), max_value=2**66) | st.integers(min_value=2**63 - 2**40, max_value=2**64 + 2**40))
def test_wide_int_matches_reference(value):
    assert int_outcome(value) == int_reference(value)


def test_strict_integer_bounds_are_inclusive():
    top = 9007199254740991
    assert dumps([top, -top], option=vornide.OPT_STRICT_INTEGER) == b"[9007199254740991,-9007199254740991]"


def test_bool_is_not_an_int_and_int_subclasses_are():
    class Color(enum.IntEnum):
        RED = 3

    class Big(int):
        pass

    assert dumps([True, False]) == b"[true,false]"
    assert dumps([Color.RED, Big(2**64 - 1)]) == b"[3,18446744073709551615]"
    with pytest.raises(TypeError, match="^Type is not JSON serializable: Color$"):
        dumps(Color.RED, option=vornide.OPT_PASSTHROUGH_SUBCLASS)
    assert dumps(Color.RED, option=vornide.OPT_PASSTHROUGH_SUBCLASS, default=int) == b"3"


# ---------------------------------------------------------------- floats

@pytest.mark.parametrize("value, text", F64_TEXTS)
def test_float_text(value, text):
    assert dumps(value) == text.encode()


def _with_digits(rng, digits, integer_digits):
    """A double whose shortest text has `digits` significant digits, the
    first `integer_digits` of them before the point."""
    while True:
        text = str(rng.randrange(10 ** (digits - 1), 10**digits))
        x = float(text[:integer_digits] + "." + text[integer_digits:])
        if len(repr(x).replace(".", "").rstrip("0")) == digits:
            return x


def test_float_text_every_point_position_in_long_digits():
    # Nine to seventeen digits with the point after any of them: longer
    # digit runs than one word holds, so the point lands in either of the
    # words they are written in, or between them.
    import random

    from float_text import f64_text

    rng = random.Random(9)
    values = [
        sign * _with_digits(rng, digits, integer_digits)
        for digits in range(9, 18)
        for integer_digits in range(1, min(digits, 16))
        for sign in (1, -1)
        for _ in range(3)
    ]
    assert dumps(values).decode() == "[" + ",".join(f64_text(x) for x in values) + "]"
    for x in values:
        assert dumps(x).decode() == f64_text(x)


def test_short_decimals_and_full_precision_in_turn():
    # Floats written with few digits are tested for a short decimal first,
    # as long as recent ones passed that test; long runs of each kind, and
    # the edges of the range the test covers (first digit at 10^-8 to
    # 10^36), must read the same as one float at a time.
    import random

    from float_text import f64_text

    rng = random.Random(11)

    def short():
        n = rng.randrange(1, 16)
        first = rng.randrange(-11, 40)
        return float(f"{rng.randrange(10 ** (n - 1), 10**n)}e{first - n + 1}")

    def full():
        return rng.random() * 10.0 ** rng.randrange(-11, 40)

    runs = [full() for _ in range(1500)] + [short() for _ in range(1500)]
    runs += [-x for x in runs[:700]] + [full() for _ in range(1500)]
    assert dumps(runs).decode() == "[" + ",".join(f64_text(x) for x in runs) + "]"
    pairs = [[short(), short()] for _ in range(1200)] + [[full(), full()] for _ in range(1200)]
    expected = "[" + ",".join(f"[{f64_text(a)},{f64_text(b)}]" for a, b in pairs) + "]"
    assert dumps(pairs).decode() == expected
    # One float at a time (dict members), alternating kinds.
    members = {f"k{i}": short() if i % 3 else full() for i in range(3000)}
    expected = "{" + ",".join(f'"{k}":{f64_text(v)}' for k, v in members.items()) + "}"
    assert dumps(members).decode() == expected


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf, -math.nan])
def test_non_finite_floats_are_null(value):
    assert dumps([value]) == b"[null]"


class _F(float):
    pass


# Lists of a few floats inside arrays (coordinates) have a writer of their
# own; around it, everything that must not take it.
SHORT_FLOAT_LISTS = [
    [[1.5]],
    [[1.5, -2.25], [0.1, 0.0003], [1e300, -0.0]],
    [[1.0, 2.0, 3.0], [0.5, 0.25, 0.125, 0.0625]],
    [[1.0, 2.0, 3.0, 4.0, 5.0], [-65.61361699999998, 43.42027300000001]],
    [[math.nan, math.inf], [-math.inf, 2.5]],
    [[1.5, 2], [2, 1.5], [1.5, None], [1.5, "x"], [1.5, [2.5]]],
    [[], [1.5], (1.5, 2.5), {"a": [1.5, 2.5]}],
    [[[1.5, 2.5], [3.5, 4.5]], [[-1.0, 1.0]]],
    # Coordinate pairs are taken two at a time; what may follow one.
    [[1.5, -2.25], [0.1, 0.0003], [1e300, -0.0], [2.5, 3.5], [4.5, 5.5]],
    [[1.5, 2.5], [math.nan, 1.0], [1.0, math.inf], [0.5, 0.25], [-math.inf, math.nan]],
    [[1.5, 2.5], [3.5, 4.5, 5.5], [1.5, 2.5], [3.5], [1.5, 2.5], [3.5, 4]],
    [[1.5, 2.5], (3.5, 4.5), [1.5, 2.5], [None, 4.5], [1.5, 2.5], []],
]


@pytest.mark.parametrize("value", SHORT_FLOAT_LISTS)
def test_short_float_lists_in_arrays(value):
    expected = json.dumps(value, separators=(",", ":")).replace("NaN", "null")
    expected = expected.replace("-Infinity", "null").replace("Infinity", "null")
    assert dumps(value) == expected.encode()
    indented = json.dumps(value, indent=2).replace("NaN", "null")
    indented = indented.replace("-Infinity", "null").replace("Infinity", "null")
    assert dumps(value, option=vornide.OPT_INDENT_2) == indented.encode()


# Runs of floats in an array are converted four at a time; a run's length,
# what breaks it, where a non-finite value sits in a group of four and
# whether the run opens the array all change which writer takes each float.
_RUN_FLOATS = [0.696468466152, -65.61361699999998, 1e-7, 5e-324, 2.0**53, -0.0, 123.0, 1e300]
_RUN_BREAKS = [1, None, "x", True, [2.5], _F(1.5), math.nan, math.inf, 2**40]


def _element_text(x):
    # Each element on its own: a top-level value never takes the run writer.
    return dumps(x, default=float).decode()


@pytest.mark.parametrize("length", range(1, 10))
def test_float_runs_match_single_floats(length):
    run = [_RUN_FLOATS[k % len(_RUN_FLOATS)] * (k + 1) for k in range(length)]
    cases = [run, [7] + run, run + [7]]
    for at in range(length):
        for brk in _RUN_BREAKS:
            cases.append(run[:at] + [brk] + run[at + 1 :])
    for value in cases:
        expected = "[" + ",".join(_element_text(x) for x in value) + "]"
        assert dumps(value, default=float).decode() == expected, value


@pytest.mark.slow
@settings(max_examples=1500, deadline=None)
@given(
    st.lists(
        st.integers(min_value=0, max_value=2**64 - 1).map(
            lambda bits: __import__("struct").unpack("<d", bits.to_bytes(8, "little"))[0]
        )
        | st.sampled_from([1, None]),
        max_size=12,
    )
)
def test_float_runs_of_any_bit_patterns_match_single_floats(value):
    assert dumps(value).decode() == "[" + ",".join(_element_text(x) for x in value) + "]"
    assert dumps(tuple(value)) == dumps(value)


def test_short_float_list_with_a_float_subclass_goes_to_default():
    assert dumps([[1.5, _F(2.5)]], default=lambda f: "F") == b'[[1.5,"F"]]'
    assert dumps([[0.5, 1.5], [_F(2.5), 3.5]], default=lambda f: "F") == b'[[0.5,1.5],["F",3.5]]'
    with pytest.raises(TypeError, match="^Type is not JSON serializable: _F$"):
        dumps([[_F(2.5), 1.5]])


def test_float_subclass_is_not_a_number():
    class F(float):
        pass

    with pytest.raises(TypeError, match="^Type is not JSON serializable: F$"):
        dumps(F(1.5))
    assert dumps(F(1.5), default=float) == b"1.5"


@pytest.mark.slow
@settings(max_examples=3000, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False))
def test_float_text_matches_repr_relayout(x):
    from float_text import f64_text

    assert dumps(x).decode() == f64_text(x)


@pytest.mark.slow
@settings(max_examples=3000, deadline=None)
@given(st.integers(min_value=0, max_value=2**64 - 1))
def test_float_bit_patterns_round_trip(bits):
    import struct

    x = struct.unpack("<d", struct.pack("<Q", bits))[0]
    if not math.isfinite(x):
        assert dumps(x) == b"null"
        return
    from float_text import f64_text

    text = dumps(x).decode()
    assert text == f64_text(x)
    assert float(text) == x and math.copysign(1, float(text)) == math.copysign(1, x)


# ---------------------------------------------------------------- dict tables


class _Record:
    def __init__(self):
        self.x = 1
        self.y = [2.5]


class _Dict(dict):
    pass


def _deleted_every_third(n):
    d = {f"k{i}": i for i in range(n)}
    for i in range(0, n, 3):
        del d[f"k{i}"]
    return d


# The encoder walks a dict's entries itself where the table allows it:
# tables of str keys and of any keys, with deleted entries, resized, split
# (an instance's attributes) and of a subclass.
DICT_TABLES = [
    {},
    {"a": 1},
    {f"k{i}": i for i in range(200)},
    _deleted_every_third(50),
    dict.fromkeys(["a", "b", "c"]),
    vars(_Record()),
    _Dict(a=1, b=[2]),
    {**_deleted_every_third(10), "z": {"nested": _deleted_every_third(7)}},
]


@pytest.mark.parametrize("value", DICT_TABLES)
def test_dict_tables(value):
    expected = json.dumps(value, separators=(",", ":")).encode()
    assert dumps(value) == expected
    assert dumps(value, option=vornide.OPT_SORT_KEYS) == json.dumps(
        value, separators=(",", ":"), sort_keys=True
    ).encode()


def test_dict_table_made_general_by_a_key_since_deleted():
    # A table that once held another type of key keeps the general entry
    # layout (hash, key, value) after that key is gone.
    d = {1: "a", "b": 2, "c": [None]}
    del d[1]
    assert dumps(d) == b'{"b":2,"c":[null]}'
    assert dumps({"z": d}, option=vornide.OPT_SORT_KEYS) == b'{"z":{"b":2,"c":[null]}}'


# ---------------------------------------------------------------- strings


@pytest.mark.parametrize(
    "value, text",
    [
        ("", b'""'),
        ("a/b", b'"a/b"'),
        ("\x7f", b'"\x7f"'),
        ('"', b'"\\""'),
        ("\\", b'"\\\\"'),
        ("\x1b", b'"\\u001b"'),
        ("\x00", b'"\\u0000"'),
        ("\x0b", b'"\\u000b"'),
        ("é€\u2028🔥", '"é€\u2028🔥"'.encode()),
        ("".join(map(chr, range(32))), escaped("".join(map(chr, range(32))))),
    ],
)
def test_string_text(value, text):
    assert dumps(value) == text


def test_control_characters_use_the_short_escapes():
    text = dumps("".join(map(chr, range(32)))).decode()
    for short in ("\\b", "\\t", "\\n", "\\f", "\\r"):
        assert short in text
    assert text.count("\\u00") == 27


def test_escape_at_every_position_agrees_with_the_definition():
    for s in escape_sweep(ESCAPE_SPECIALS):
        assert dumps(s) == escaped(s), s


@pytest.mark.slow
@settings(max_examples=2000, deadline=None)
@given(st.text(alphabet=st.characters(blacklist_categories=("Cs",))))
def test_strings_agree_with_the_definition(s):
    assert dumps(s) == escaped(s)
    assert dumps({s: s}) == b"{" + escaped(s) + b":" + escaped(s) + b"}"


def test_outputs_of_changing_sizes_on_one_thread():
    # After a large output the next one is written into a bytes object sized
    # from it: smaller and larger ones, one past the size a thread keeps, and
    # one failing halfway must all give the bytes (or the error) as ever.
    def doc(n):  # about n bytes of output
        return {"k": ["x" * 1000] * (n // 1004), "tail": list(range(n % 1000))}

    for n in [100, 20_000, 200_000, 2_000_000, 30_000, 3_000_000, 5, 40 << 20, 50_000, 17_000]:
        value = doc(n)
        assert dumps(value) == json.dumps(value, separators=(",", ":")).encode(), n
    dumps(doc(300_000))
    with pytest.raises(TypeError):
        dumps([doc(500_000), object()])
    value = [doc(40_000), 1]
    assert dumps(value) == json.dumps(value, separators=(",", ":")).encode()


def test_long_string_with_many_escapes_grows_correctly():
    s = ("ab\"c\\\x01" * 5000) + "tail"
    assert dumps(s) == escaped(s)
    assert dumps([s, s]) == b"[" + escaped(s) + b"," + escaped(s) + b"]"


def test_non_ascii_string_through_api_then_cache():
    s = "".join(["ü", "ber", "-", "日本"])  # built at run time: no UTF-8 cache yet
    first = dumps(s)
    second = dumps(s)
    assert first == second == '"über-日本"'.encode()


@pytest.mark.parametrize("container", [lambda s: s, lambda s: [s], lambda s: {s: 1}, lambda s: {"k": s}])
def test_lone_surrogate_is_refused(container):
    with pytest.raises(TypeError) as info:
        dumps(container("a\ud800b"))
    assert str(info.value) == "str is not valid UTF-8: surrogates not allowed"
    assert info.value.__context__ is None


def test_str_subclass():
    class Color(enum.StrEnum):
        RED = "red"

    class S(str):
        pass

    assert dumps([Color.RED, S("x\n")]) == b'["red","x\\n"]'
    assert dumps({S("k"): 1}) == b'{"k":1}'
    with pytest.raises(TypeError, match="^Type is not JSON serializable: Color$"):
        dumps(Color.RED, option=vornide.OPT_PASSTHROUGH_SUBCLASS)


# ---------------------------------------------------------------- containers

INDENT = vornide.OPT_INDENT_2


@pytest.mark.parametrize(
    "value, plain, indented",
    [
        ({}, b"{}", b"{}"),
        ([], b"[]", b"[]"),
        ((), b"[]", b"[]"),
        ((1, "x"), b'[1,"x"]', b'[\n  1,\n  "x"\n]'),
        ([[], {}], b"[[],{}]", b"[\n  [],\n  {}\n]"),
        (
            {"a": [1, 2], "b": {}},
            b'{"a":[1,2],"b":{}}',
            b'{\n  "a": [\n    1,\n    2\n  ],\n  "b": {}\n}',
        ),
    ],
)
def test_container_text(value, plain, indented):
    assert dumps(value) == plain
    assert dumps(value, option=INDENT) == indented
    assert json.loads(indented) == json.loads(plain)


def _single_path(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


def _nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf, 1.5, {"k": [0.25, leaf]}]
    return leaf


@pytest.mark.parametrize(
    "doc",
    [
        {"a": [1, {"b": [None, True, "x"], "c": {}}, []], "d": "e"},
        [0.5, -1e300, 1, 2.0, "x", 3.25],
        # Indents of 14 to 20 spaces and beyond straddle the writer's
        # 16-space stores; floats take their own path inside arrays.
        _nested(7, [1.0, 2.5]),
        _nested(12, [[], {}, 0.1]),
        _single_path(20, [0.1, -0.0, "y", 3]),
    ],
)
def test_indentation_matches_stdlib(doc):
    assert dumps(doc, option=INDENT).decode() == json.dumps(doc, indent=2, ensure_ascii=False)


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"b": 1, "a": 2, "aa": 3, "B": 4}, b'{"B":4,"a":2,"aa":3,"b":1}'),
        ({"é": 1, "z": 2}, '{"z":2,"é":1}'.encode()),
        ({"\U00010000": 1, "\uffff": 2}, '{"\uffff":2,"\U00010000":1}'.encode()),
        ({"b": {"d": 1, "c": 2}, "a": [{"z": 1, "y": 2}]}, b'{"a":[{"y":2,"z":1}],"b":{"c":2,"d":1}}'),
    ],
)
def test_sort_keys_by_utf8_bytes(value, expected):
    assert dumps(value, option=vornide.OPT_SORT_KEYS) == expected


def test_sort_keys_without_option_keeps_insertion_order():
    assert dumps({"b": 1, "a": 2}) == b'{"b":1,"a":2}'


@pytest.mark.parametrize("option", [0, vornide.OPT_SORT_KEYS, INDENT])
@pytest.mark.parametrize("key", [1, None, (1,), 1.5, b"k"])
def test_dict_key_must_be_str(key, option):
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps({"a": 1, key: 2}, option=option)


def test_sorted_keys_are_all_checked_before_any_value():
    value = {"k": object(), 2: 3}
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps(value, option=vornide.OPT_SORT_KEYS)
    with pytest.raises(TypeError, match="^Type is not JSON serializable: object$"):
        dumps(value)


def _fresh_keys(*names):
    # Distinct str objects, not interned: the encoder may recognise a dict
    # by the identity of its key objects.
    return ["".join([name[0], name[1:]]) for name in names]


SHAPE_NAMES = ["id", "name", "é-accent", "active", "zeta", "\U0001f600", "alpha", "Beta"]


def _records(count, names, order=None):
    keys = _fresh_keys(*names)
    rows = []
    for i in range(count):
        picked = keys if order is None else [keys[j] for j in order(i, len(keys))]
        rows.append({key: i * 10 + n for n, key in enumerate(picked)})
    return rows


@pytest.mark.parametrize(
    "doc",
    [
        # One shape over and over, nested in another that repeats as well.
        [{"row": rec, "tags": {"x": 1, "b": 2}} for rec in _records(20, SHAPE_NAMES)],
        # The same key objects in another insertion order in every record.
        _records(12, SHAPE_NAMES, order=lambda i, n: [(j + i) % n for j in range(n)]),
        # Same sizes and the same key objects, one key swapped for another.
        _records(3, SHAPE_NAMES) + _records(3, SHAPE_NAMES[:-1] + ["gamma"]) + _records(3, SHAPE_NAMES),
        # More shapes of one size at one depth than are remembered at once.
        [rec for n in range(6) for rec in _records(2, [f"k{n}-{j}" for j in range(5)])] * 2,
        # Two, three and many keys, and shapes below the remembered depths.
        [_records(3, ["b", "a"]), _records(3, ["c", "b", "a"]), _records(3, [f"k{j:03}" for j in range(65)])],
        [[[[[[[[[[rec]]]]]]]]] for rec in _records(3, SHAPE_NAMES)],
    ],
    ids=["nested", "reordered", "one-key-differs", "many-shapes", "sizes", "deep"],
)
def test_sorted_output_for_repeated_shapes(doc):
    expected = json.dumps(doc, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()
    assert dumps(doc, option=vornide.OPT_SORT_KEYS) == expected
    indented = json.dumps(doc, ensure_ascii=False, indent=2, sort_keys=True).encode()
    assert dumps(doc, option=vornide.OPT_SORT_KEYS | INDENT) == indented


def test_sorted_shapes_keep_no_references():
    keys = _fresh_keys(*SHAPE_NAMES)
    doc = [dict.fromkeys(keys, 1) for _ in range(5)]
    before = [sys.getrefcount(key) for key in keys]
    dumps(doc, option=vornide.OPT_SORT_KEYS)
    # A dict with a key that is not a str, after a remembered shape.
    bad = [dict.fromkeys(keys, 1), {**dict.fromkeys(keys[:-1], 1), 7: 1}]
    with pytest.raises(TypeError, match="^Dict key must be str$"):
        dumps(bad, option=vornide.OPT_SORT_KEYS)
    del bad
    assert [sys.getrefcount(key) for key in keys] == before


def test_sorted_shape_outlives_keys_dropped_by_default():
    # default() empties the record already written, which drops its keys,
    # and makes a record of keys of the same lengths, allocated so that they
    # are likely to land where the dropped keys were, inserted in an order
    # that is not their sorted order. It must be sorted from its own keys.
    old_names = [f"k{j}" for j in range(8)]
    new_names = [f"n{7 - j}" for j in range(8)]
    doc = [dict.fromkeys(_fresh_keys(*old_names), 0), {**dict.fromkeys(_fresh_keys(*old_names), 0), "zz": object()}, None]

    def default(obj):
        doc[0].clear()
        keys = _fresh_keys(*reversed(new_names))
        keys.reverse()
        doc[2] = dict.fromkeys(keys, 5)
        return "x"

    expected = json.dumps(
        [dict.fromkeys(old_names, 0), {**dict.fromkeys(old_names, 0), "zz": "x"}, dict.fromkeys(new_names, 5)],
        separators=(",", ":"), sort_keys=True,
    ).encode()
    assert dumps(doc, default=default, option=vornide.OPT_SORT_KEYS) == expected


def test_dict_and_list_subclasses_are_read_from_storage():
    class D(dict):
        def items(self):
            raise AssertionError

        def __iter__(self):
            raise AssertionError

    class L(list):
        def __iter__(self):
            raise AssertionError

        def __getitem__(self, i):
            raise AssertionError

    assert dumps(D(a=1)) == b'{"a":1}'
    assert dumps(L([1, 2])) == b"[1,2]"
    assert dumps(collections.OrderedDict(b=1, a=2)) == b'{"b":1,"a":2}'
    assert dumps(collections.OrderedDict(b=1, a=2), option=vornide.OPT_SORT_KEYS) == b'{"a":2,"b":1}'
    with pytest.raises(TypeError, match="^Type is not JSON serializable: D$"):
        dumps(D(a=1), option=vornide.OPT_PASSTHROUGH_SUBCLASS)


def test_named_tuple_is_not_an_array():
    P = collections.namedtuple("P", "x y")
    with pytest.raises(TypeError, match="^Type is not JSON serializable: P$"):
        dumps(P(1, 2))
    assert dumps(P(1, 2), default=list) == b"[1,2]"


def nested(depth, make):
    value = make()
    for _ in range(depth - 1):
        value = [value]
    return value


@pytest.mark.parametrize("innermost", [list, dict, tuple, lambda: [1], lambda: [1.5, -0.0]])
def test_nesting_limit(innermost):
    assert dumps(nested(254, innermost)).startswith(b"[" * 253)
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps(nested(255, innermost))


def test_self_reference_hits_the_recursion_limit():
    a = []
    a.append(a)
    d = {}
    d["d"] = d
    for value in (a, d):
        with pytest.raises(TypeError, match="^Recursion limit reached$"):
            dumps(value)


# ---------------------------------------------------------------- default hook


def test_unsupported_type_without_default():
    with pytest.raises(TypeError) as info:
        dumps(object())
    assert str(info.value) == "Type is not JSON serializable: object"
    assert info.value.__cause__ is None
    u = uuid.UUID(int=1)
    with pytest.raises(TypeError, match="^Type is not JSON serializable: UUID$"):
        dumps(u)
    assert dumps(u, default=str) == b'"00000000-0000-0000-0000-000000000001"'


@pytest.mark.parametrize("exc", [ValueError("bad"), KeyboardInterrupt(), TypeError("t")])
def test_exception_in_default_becomes_cause(exc):
    def default(obj):
        raise exc

    with pytest.raises(TypeError) as info:
        dumps([1, {"a": object()}], default=default)
    assert str(info.value) == "Type is not JSON serializable: object"
    assert info.value.__cause__ is exc
    assert info.value.__suppress_context__


def test_default_depth_limit():
    calls = 0

    def default(obj):
        nonlocal calls
        calls += 1
        return obj

    with pytest.raises(TypeError) as info:
        dumps(object(), default=default)
    assert str(info.value) == "default serializer exceeds recursion limit"
    assert info.value.__cause__ is None
    assert calls == 255


def test_default_returning_a_list_hits_the_container_limit_first():
    with pytest.raises(TypeError, match="^Recursion limit reached$"):
        dumps(object(), default=lambda o: [o])


def test_nested_default_results():
    class A:
        pass

    class B:
        pass

    seen = []

    def default(obj):
        seen.append(type(obj).__name__)
        if isinstance(obj, A):
            return {"inner": B()}
        if isinstance(obj, B):
            return ["b", 1.5]
        raise ValueError

    assert dumps([A(), A()], default=default) == b'[{"inner":["b",1.5]},{"inner":["b",1.5]}]'
    assert seen == ["A", "B", "A", "B"]

    def failing(obj):
        if isinstance(obj, A):
            return {"inner": B()}
        raise ValueError("no")

    with pytest.raises(TypeError, match="^Type is not JSON serializable: B$"):
        dumps(A(), default=failing)


# ---------------------------------------------------------------- user code mutating containers


def test_default_that_clears_the_list_being_written():
    items = []

    class Clear:
        pass

    def default(obj):
        items.clear()
        return "cleared"

    items.extend([1, Clear(), object(), "never"])
    assert dumps(items, default=default) == b'[1,"cleared"]'


def test_default_that_drops_the_dict_member_being_written():
    class Drop:
        pass

    doc = {}

    def default(obj):
        doc.clear()
        return [str(i) for i in range(3)]

    doc["key-" + "x" * 30] = Drop()
    assert dumps(doc, default=default) == b'{"key-' + b"x" * 30 + b'":["0","1","2"]}'


def test_default_that_mutates_sorted_dict():
    doc = {}

    def default(obj):
        doc.clear()
        return "gone"

    doc.update(b=object(), a=object())
    assert dumps(doc, default=default, option=vornide.OPT_SORT_KEYS) == b'{"a":"gone","b":"gone"}'


def test_default_that_calls_dumps_again():
    def default(obj):
        return dumps({"nested": [1, 2]}).decode()

    assert dumps([object()], default=default) == b'["{\\"nested\\":[1,2]}"]'


# ---------------------------------------------------------------- reference counts on failure


@pytest.mark.parametrize(
    "make, option",
    [
        (lambda: [1, "x", object()], 0),
        (lambda: {"a": [1.5], "b": object()}, 0),
        (lambda: {"a": [1.5], "b": object()}, vornide.OPT_SORT_KEYS),
        (lambda: {"a": 1, 2: 3}, vornide.OPT_SORT_KEYS),
        (lambda: [2**70], 0),
        (lambda: ["\ud800"], 0),
        (lambda: ({"k\ud800": 1},), vornide.OPT_SORT_KEYS),
    ],
)
def test_failed_calls_leak_no_references(make, option):
    value = make()
    members = list(value.values()) if isinstance(value, dict) else list(value)
    keys = list(value) if isinstance(value, dict) else []
    before = [sys.getrefcount(x) for x in [value, *members, *keys]]
    for default in (None, lambda o: (_ for _ in ()).throw(ValueError())):
        for _ in range(3):
            with pytest.raises(TypeError):
                dumps(value, default=default, option=option)
    after = [sys.getrefcount(x) for x in [value, *members, *keys]]
    assert before == after


def test_default_results_are_released():
    class Tracked:
        pass

    result = ["payload"]
    before = sys.getrefcount(result)
    for _ in range(10):
        dumps([Tracked()], default=lambda o: result)
        dumps({"k": Tracked()}, default=lambda o: result, option=vornide.OPT_SORT_KEYS)
    assert sys.getrefcount(result) == before


# ---------------------------------------------------------------- agreement with the standard library

json_leaves = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.text(alphabet=st.characters(blacklist_categories=("Cs",)))
)
json_trees = st.recursive(
    json_leaves,
    lambda children: st.lists(children, max_size=6)
    | st.tuples(children, children)
    | st.dictionaries(st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=8), children, max_size=6),
    max_leaves=40,
)


@pytest.mark.slow
@settings(max_examples=1000, deadline=None)
@given(json_trees)
def test_output_is_byte_identical_to_stdlib(tree):
    expected = json.dumps(tree, ensure_ascii=False, separators=(",", ":")).encode()
    assert dumps(tree) == expected
    expected_sorted = json.dumps(tree, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    # The stdlib sorts by code point, which is UTF-8 byte order.
    assert dumps(tree, option=vornide.OPT_SORT_KEYS) == expected_sorted.encode()
    assert dumps(tree, option=INDENT) == json.dumps(tree, ensure_ascii=False, indent=2).encode()


@pytest.mark.slow
@settings(max_examples=500, deadline=None)
@given(st.recursive(st.floats(allow_nan=False, allow_infinity=False) | json_leaves, lambda c: st.lists(c, max_size=5), max_leaves=30))
def test_round_trip_through_stdlib(tree):
    assert json.loads(dumps(tree)) == json.loads(json.dumps(tree))
