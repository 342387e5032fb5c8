"""numpy arrays and scalars under OPT_SERIALIZE_NUMPY.

numpy is a test dependency only: every test that builds numpy values asks for
the `np` fixture, which skips when numpy is not installed. The type-cache tests
at the end use stand-in modules and run without numpy.
"""

import datetime as dt
import gc
import math
import random
import sys

import pytest

import vornide
from leaks import assert_no_leak
from vornide import dumps

NUMPY = vornide.OPT_SERIALIZE_NUMPY
INDENT = vornide.OPT_INDENT_2
NAIVE_UTC = vornide.OPT_NAIVE_UTC
UTC_Z = vornide.OPT_UTC_Z
OMIT_US = vornide.OPT_OMIT_MICROSECONDS
STRICT = vornide.OPT_STRICT_INTEGER

NOTE = "vornide can't write this numpy object natively: "
NOT_CONTIGUOUS = "numpy array is not C contiguous; use ndarray.tolist() in default"
NOT_NATIVE = "numpy array is not native-endianness"
UNSUPPORTED = "unsupported datatype in numpy array"
GENERIC = "unsupported numpy.datetime64 unit: generic"
RANGE = "outside 0000-01-01T00:00:00 \u2026 9999-12-31T23:59:59.999999"

# numpy's flag bits as the array interface reports them: OWNDATA and
# WRITEBACKIFCOPY are cleared, NOTSWAPPED is added for native byte order.
OWNDATA, WRITEBACKIFCOPY, NOTSWAPPED = 0x4, 0x2000, 0x200


@pytest.fixture(scope="module")
def np():
    return pytest.importorskip("numpy")


def encode(value, option=0, **kwargs):
    return dumps(value, option=NUMPY | option, **kwargs)


def refusal(value, option=0, **kwargs):
    with pytest.raises(TypeError) as info:
        encode(value, option, **kwargs)
    return info.value


def interface_flags(array):
    return (array.flags.num & ~(OWNDATA | WRITEBACKIFCOPY)) | NOTSWAPPED


def f32_text(x):
    from vornide import _testing

    return _testing.format_f32(x) if math.isfinite(x) else "null"


def nested_text(nested, leaf, indent=False, depth=0):
    """JSON text of nested lists, laid out as the list writer does."""
    if not isinstance(nested, list):
        return leaf(nested)
    if not nested:
        return "[]"
    if not indent:
        return "[" + ",".join(nested_text(x, leaf) for x in nested) + "]"
    pad = "\n" + "  " * (depth + 1)
    inner = ",".join(pad + nested_text(x, leaf, True, depth + 1) for x in nested)
    return "[" + inner + "\n" + "  " * depth + "]"


# --- arrays -----------------------------------------------------------------


ARRAY_CASES = [
    (lambda np: np.array([1, 2, 3], dtype=np.int64), b"[1,2,3]"),
    (lambda np: np.array([[1, 2], [3, 4]], dtype=np.uint8), b"[[1,2],[3,4]]"),
    (lambda np: np.array([True, False]), b"[true,false]"),
    (lambda np: np.array([0, 2, 255], dtype=np.uint8).view(np.bool_), b"[false,true,true]"),
    (lambda np: np.array([1.5, np.nan, np.inf, -np.inf, -0.0]), b"[1.5,null,null,null,-0.0]"),
    (lambda np: np.array([0.1], dtype=np.float32), b"[0.1]"),
    (lambda np: np.array([0.1], dtype=np.float16), b"[0.099975586]"),
    (lambda np: np.array([np.nan, np.inf, -0.0, 65504], dtype=np.float16), b"[null,null,-0.0,65504.0]"),
    (lambda np: np.array([2**-24, -(2**-14)], dtype=np.float16), b"[5.9604645e-8,-0.000061035156]"),
    (lambda np: np.array([1 / 3, 16777216, 1e-6, 1e-7, 1e12, 1e13], dtype=np.float32),
     b"[0.33333334,16777216.0,0.000001,1e-7,1000000000000.0,1e+13]"),
    (lambda np: np.array([np.finfo(np.float32).max, 1e-45, np.nan, -np.inf], dtype=np.float32),
     b"[3.4028235e+38,1e-45,null,null]"),
    (lambda np: np.array([-128, 127], dtype=np.int8), b"[-128,127]"),
    (lambda np: np.array([-32768, 32767], dtype=np.int16), b"[-32768,32767]"),
    (lambda np: np.array([-(2**31), 2**31 - 1], dtype=np.int32), b"[-2147483648,2147483647]"),
    (lambda np: np.array([-(2**63), 2**63 - 1], dtype=np.int64),
     b"[-9223372036854775808,9223372036854775807]"),
    (lambda np: np.array([0, 255], dtype=np.uint8), b"[0,255]"),
    (lambda np: np.array([0, 65535], dtype=np.uint16), b"[0,65535]"),
    (lambda np: np.array([0, 2**32 - 1], dtype=np.uint32), b"[0,4294967295]"),
    (lambda np: np.array([0, 2**64 - 1], dtype=np.uint64), b"[0,18446744073709551615]"),
    (lambda np: np.zeros((2, 0)), b"[[],[]]"),
    (lambda np: np.zeros((0, 3)), b"[]"),
    (lambda np: np.zeros((0,), dtype=np.int8), b"[]"),
    (lambda np: np.zeros((2, 0, 3), dtype=np.bool_), b"[[],[]]"),
    (lambda np: np.full((1, 1, 1), 7, dtype=np.int16), b"[[[7]]]"),
    (lambda np: np.zeros((0,), dtype="M8"), b"[]"),
    (lambda np: np.zeros((3, 0), dtype="M8[ns]"), b"[[],[],[]]"),
    # A size-1 dimension counts as contiguous whatever its stride.
    (lambda np: np.arange(10)[::5][:1], b"[0]"),
    (lambda np: np.arange(12).reshape(3, 4)[:1, :], b"[[0,1,2,3]]"),
]


@pytest.mark.parametrize("build, expected", ARRAY_CASES)
def test_array_text(np, build, expected):
    assert encode(build(np)) == expected


def test_float64_arrays_of_short_and_full_precision_values(np):
    # The float writer tests for a short decimal first while recent values
    # passed that test; long stretches of each kind in one array and in rows.
    import random

    rng = random.Random(5)
    short = [round(rng.uniform(-1e6, 1e6), rng.randrange(0, 9)) for _ in range(3000)]
    full = [rng.uniform(-1e6, 1e6) for _ in range(3000)]
    values = full + short + full[:1000]
    arr = np.array(values, dtype=np.float64)
    assert encode(arr) == dumps(values)
    assert encode(arr.reshape(-1, 7)) == dumps(arr.reshape(-1, 7).tolist())


def test_arrays_nested_in_containers(np):
    value = {"a": [np.arange(3), {"b": np.zeros((2, 2), dtype=np.bool_)}], "c": np.array([])}
    assert encode(value) == b'{"a":[[0,1,2],{"b":[[false,false],[false,false]]}],"c":[]}'


def test_indented_array_at_top_level(np):
    text = encode(np.array([[1, 2], [3, 4]]), INDENT)
    assert text == b"[\n  [\n    1,\n    2\n  ],\n  [\n    3,\n    4\n  ]\n]"


def test_strict_integer_does_not_apply(np):
    assert encode(np.array([2**63 - 1, -(2**63)]), STRICT) == b"[9223372036854775807,-9223372036854775808]"
    assert encode(np.array([2**64 - 1], dtype=np.uint64), STRICT) == b"[18446744073709551615]"


def test_unaligned_and_read_only_buffers(np):
    raw = bytearray(8 * 5 + 1)
    for dtype, values in [
        ("f8", [1.5, -2.25, 1e300, 0.1, 3.0]),
        ("i8", [1, -2, 2**62, -(2**63), 0]),
        ("f4", [0.5, 0.25, -1.0, 2.0, 8.0]),
        ("u2", [1, 2, 3, 65535, 0]),
    ]:
        source = np.array(values, dtype=dtype)
        raw[1 : 1 + source.nbytes] = source.tobytes()
        view = np.frombuffer(bytes(raw), dtype=dtype, count=5, offset=1)
        assert not view.flags.aligned and not view.flags.writeable
        assert encode(view) == encode(source)
    times = np.array([0, 86_400, -1], dtype="M8[s]")
    raw[1 : 1 + times.nbytes] = times.tobytes()
    view = np.frombuffer(bytes(raw), dtype="M8[s]", count=3, offset=1)
    assert encode(view) == b'["1970-01-01T00:00:00","1970-01-02T00:00:00","1969-12-31T23:59:59"]'


def test_ndarray_subclass_is_not_written_natively(np):
    class Sub(np.ndarray):
        pass

    sub = np.arange(3).view(Sub)
    err = refusal(sub)
    assert str(err) == "Type is not JSON serializable: Sub"
    assert encode(sub, default=lambda o: o.tolist()) == b"[0,1,2]"
    masked = np.ma.masked_array([1, 2], mask=[False, True])
    assert str(refusal(masked)) == "Type is not JSON serializable: MaskedArray"


def test_without_the_option_numpy_values_go_to_default(np):
    with pytest.raises(TypeError, match="^Type is not JSON serializable: numpy.ndarray$"):
        dumps(np.arange(3))
    with pytest.raises(TypeError, match="^Type is not JSON serializable: numpy.float64$"):
        dumps(np.float64(1.5))
    assert dumps(np.float64(1.5), default=float) == b"1.5"
    assert encode(np.float64(1.5)) == b"1.5"


# --- scalars ----------------------------------------------------------------


SCALAR_CASES = [
    (lambda np: np.int64(2**60), STRICT, b"1152921504606846976"),
    (lambda np: np.uint64(2**64 - 1), 0, b"18446744073709551615"),
    (lambda np: np.int8(-128), 0, b"-128"),
    (lambda np: np.int16(-32768), 0, b"-32768"),
    (lambda np: np.int32(-(2**31)), 0, b"-2147483648"),
    (lambda np: np.int64(-(2**63)), 0, b"-9223372036854775808"),
    (lambda np: np.uint8(255), 0, b"255"),
    (lambda np: np.uint16(65535), 0, b"65535"),
    (lambda np: np.uint32(2**32 - 1), 0, b"4294967295"),
    (lambda np: np.bool_(True), 0, b"true"),
    (lambda np: np.bool_(False), 0, b"false"),
    (lambda np: np.float64(1.5), 0, b"1.5"),
    (lambda np: np.float64(-0.0), 0, b"-0.0"),
    (lambda np: np.float64(np.nan), 0, b"null"),
    (lambda np: np.float32(0.1), 0, b"0.1"),
    (lambda np: np.float32(-np.inf), 0, b"null"),
    (lambda np: np.float16(0.1), 0, b"0.099975586"),
    (lambda np: np.float16(np.nan), 0, b"null"),
    (lambda np: np.datetime64("2021-01-01", "D"), 0, b'"2021-01-01T00:00:00"'),
    (lambda np: np.datetime64("NaT", "ns"), 0, b"null"),
    (lambda np: np.array([np.iinfo(np.int64).min]).view("M8")[0], 0, b"null"),
]


@pytest.mark.parametrize("build, option, expected", SCALAR_CASES)
def test_scalar_text(np, build, option, expected):
    assert encode(build(np), option) == expected


def test_scalars_in_containers_and_as_keys_are_values_only(np):
    value = [np.int32(1), {"x": np.float32(0.5)}, (np.bool_(False),)]
    assert encode(value) == b'[1,{"x":0.5},[false]]'


# --- refusals ---------------------------------------------------------------


def flags_detail(array):
    return f"flags={interface_flags(array):#x}, shape={array.shape!r}"


ISSUE_CASES = [
    # (build, message, detail or None)
    (lambda np: np.array(5), UNSUPPORTED, lambda np: f"0-d array, dtype.str='{np.dtype('i8').str}'"),
    (lambda np: np.array([1.0]).astype(np.dtype("f8").newbyteorder()), NOT_NATIVE,
     lambda np: f"dtype.str='{np.dtype('f8').newbyteorder().str}'"),
    (lambda np: np.array([1j]), UNSUPPORTED, lambda np: f"dtype.str='{np.dtype('c16').str}'"),
    (lambda np: np.zeros(2, dtype="c8"), UNSUPPORTED, lambda np: f"dtype.str='{np.dtype('c8').str}'"),
    (lambda np: np.array([None]), UNSUPPORTED, lambda np: "dtype.str='|O'"),
    (lambda np: np.array(["ab"]), UNSUPPORTED, lambda np: f"dtype.str='{np.dtype('U2').str}'"),
    (lambda np: np.array([b"ab"]), UNSUPPORTED, lambda np: "dtype.str='|S2'"),
    (lambda np: np.zeros(2, dtype="V3"), UNSUPPORTED, lambda np: "dtype.str='|V3'"),
    (lambda np: np.zeros(2, dtype="m8[s]"), UNSUPPORTED, lambda np: f"dtype.str='{np.dtype('m8[s]').str}'"),
    # numpy reports no flag bits at all for arrays with fields, so a
    # structured array fails the layout test first.
    (lambda np: np.zeros(2, dtype=[("a", "i4")]), NOT_CONTIGUOUS, lambda np: "flags=0x0, shape=(2,)"),
    # Empty arrays are refused by dtype like any other.
    (lambda np: np.zeros(0, dtype="c16"), UNSUPPORTED, lambda np: f"dtype.str='{np.dtype('c16').str}'"),
    # The tests run in order: layout first, then byte order, then rank, then dtype.
    (lambda np: np.zeros((3, 3), dtype="c16")[:, ::2], NOT_CONTIGUOUS, None),
    (lambda np: np.zeros(3, dtype=np.dtype("c16").newbyteorder()), NOT_NATIVE,
     lambda np: f"dtype.str='{np.dtype('c16').newbyteorder().str}'"),
    (lambda np: np.array(1j), UNSUPPORTED, lambda np: f"0-d array, dtype.str='{np.dtype('c16').str}'"),
    (lambda np: np.array(1.0).astype(np.dtype("f8").newbyteorder()), NOT_NATIVE,
     lambda np: f"dtype.str='{np.dtype('f8').newbyteorder().str}'"),
    (lambda np: np.array(np.datetime64(0, "s")), UNSUPPORTED,
     lambda np: f"0-d array, dtype.str='{np.dtype('M8[s]').str}'"),
    (lambda np: np.zeros(3, dtype=np.dtype("M8[s]").newbyteorder()), NOT_NATIVE,
     lambda np: f"dtype.str='{np.dtype('M8[s]').newbyteorder().str}'"),
]


@pytest.mark.parametrize("build, message, detail", ISSUE_CASES)
def test_refused_array_without_default(np, build, message, detail):
    array = build(np)
    err = refusal(array)
    assert str(err) == message
    assert err.__cause__ is None
    if detail is None:
        detail_text = flags_detail(array)
    else:
        detail_text = detail(np)
    assert err.__notes__ == [f"{NOTE}{message} ({detail_text})"]


NON_CONTIGUOUS = [
    lambda np: np.arange(10)[::2],
    lambda np: np.arange(10)[::-1],
    lambda np: np.zeros((2, 3), order="F"),
    lambda np: np.arange(24, dtype=np.int8).reshape(2, 3, 4)[:, :, 1:3],
    lambda np: np.arange(12.0).reshape(3, 4).T,
    lambda np: np.broadcast_to(np.arange(3), (4, 3)),
    lambda np: np.arange(10).astype("M8[D]")[::3],
]


@pytest.mark.parametrize("build", NON_CONTIGUOUS)
def test_non_contiguous_arrays(np, build):
    array = build(np)
    err = refusal(array)
    assert str(err) == NOT_CONTIGUOUS
    assert err.__notes__ == [f"{NOTE}{NOT_CONTIGUOUS} ({flags_detail(array)})"]
    assert flags_detail(array).startswith("flags=0x")
    # default receives the array itself and writes its nested list instead.
    assert encode([1, array, 2], default=lambda o: o.tolist()) == dumps([1, array.tolist(), 2])


def test_fortran_order_example(np):
    err = refusal(np.zeros((2, 3), order="F"))
    (note,) = err.__notes__
    assert note.startswith(f"{NOTE}{NOT_CONTIGUOUS} (flags=0x")
    assert note.endswith(", shape=(2, 3))")


def test_default_that_raises_gets_the_note(np):
    array = np.arange(10)[::2]

    def failing(value):
        assert value is array
        raise ValueError("no")

    err = refusal([array], default=failing)
    assert str(err) == "Type is not JSON serializable: numpy.ndarray"
    assert isinstance(err.__cause__, ValueError)
    assert err.__notes__ == [f"{NOTE}{NOT_CONTIGUOUS} ({flags_detail(array)})"]


def test_default_depth_limit_adds_no_note(np):
    err = refusal(np.arange(10)[::2], default=lambda o: o)
    assert str(err) == "default serializer exceeds recursion limit"
    assert err.__cause__ is None
    assert getattr(err, "__notes__", None) is None


def test_default_result_replaces_the_whole_array(np):
    array = np.array([0, np.iinfo(np.int64).min, 2**62], dtype="M8[s]")
    seen = []

    def default(value):
        seen.append(value)
        return [9]

    assert encode([1, array, 2], default=default) == b"[1,[9],2]"
    assert len(seen) == 1 and seen[0] is array
    err = refusal([1, array, 2])
    assert str(err) == f"unrepresentable numpy.datetime64: {2**62} seconds"
    assert err.__notes__ == [f"{NOTE}unrepresentable numpy.datetime64: {2**62} seconds ({RANGE})"]


def test_refusal_deep_inside_an_indented_array(np):
    array = np.zeros((3, 2, 2), dtype="M8[D]")
    array[2, 1, 1] = np.datetime64(2932897, "D")  # 10000-01-01
    assert encode({"k": array}, INDENT, default=lambda o: "x") == b'{\n  "k": "x"\n}'
    err = refusal(array, INDENT)
    assert str(err) == "unrepresentable numpy.datetime64: 2932897 days"


def test_generic_unit_values(np):
    generic = np.array([5, np.iinfo(np.int64).min]).view("M8")
    err = refusal(generic)
    assert str(err) == GENERIC
    assert err.__notes__ == [
        f"{NOTE}{GENERIC} (value=5; a generic-unit datetime64 has no unit, so its value has no meaning)"
    ]
    assert encode(generic[1:]) == b"[null]"
    assert encode(generic[1]) == b"null"
    assert encode(np.zeros((0,), dtype="M8")) == b"[]"
    assert encode(generic, default=lambda o: "g") == b'"g"'


def test_refusals_leave_no_references_behind(np):
    array = np.arange(10)[::2]
    times = np.array([0, 2**62], dtype="M8[s]")
    scalar = np.datetime64(8030, "Y")
    before = [sys.getrefcount(x) for x in (array, times, scalar)]
    for _ in range(200):
        for value in (array, times, scalar):
            with pytest.raises(TypeError):
                encode(value)
            encode([value], default=lambda o: None)
            with pytest.raises(TypeError):
                encode(value, default=lambda o: 1 / 0)
    # The loop variable holds the last value; the last exception's traceback
    # holds default's frame, and so the value, in a cycle.
    del value
    gc.collect()
    assert [sys.getrefcount(x) for x in (array, times, scalar)] == before


def test_refusals_do_not_leak_memory(np):
    values = [np.arange(10)[::2], np.array([1j]), np.array([0, 2**62], dtype="M8[s]"), np.array(5)]

    def churn():
        for value in values:
            try:
                encode(value)
            except TypeError:
                pass
            try:
                encode(value, default=lambda o: 1 / 0)
            except TypeError:
                pass

    # The refusal texts are built in C++ memory that tracemalloc cannot see.
    assert_no_leak(churn, rounds=1000, warmup=300)


# --- random arrays against tolist() -----------------------------------------


SHAPES = [(0,), (1,), (7,), (3, 4), (2, 0, 3), (4, 0), (2, 3, 4), (1, 1, 1, 5), (1030,), (3, 1, 2)]
INT_DTYPES = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8"]


def random_array(np, rng, dtype, shape):
    dtype = np.dtype(dtype)
    size = math.prod(shape)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        values = rng.integers(info.min, info.max, size=size, dtype=dtype, endpoint=True)
        # Make the extremes and small values common.
        picks = rng.integers(0, 6, size=size)
        values[picks == 0] = info.min
        values[picks == 1] = info.max
        values[picks == 2] = values[picks == 2] % 100
    elif dtype.kind == "b":
        values = rng.integers(0, 256, size=size, dtype=np.uint8).view(np.bool_)
    else:
        width = {2: np.uint16, 4: np.uint32, 8: np.uint64}[dtype.itemsize]
        values = rng.integers(0, np.iinfo(width).max, size=size, dtype=width, endpoint=True).view(dtype)
        picks = rng.integers(0, 8, size=size)
        values[picks == 0] = 0.0
        values[picks == 1] = -0.0
        values[picks == 2] = np.inf
        values[picks == 3] = rng.uniform(-6e4, 6e4, size=int((picks == 3).sum())).astype(dtype)
    return values.reshape(shape)


def leaf_text_for(dtype):
    if dtype.kind == "f" and dtype.itemsize < 8:
        return f32_text
    return None


def expected_text(array, indent=False):
    leaf = leaf_text_for(array.dtype)
    if leaf is None:
        return dumps(array.tolist(), option=INDENT if indent else 0)
    return nested_text(array.tolist(), leaf, indent).encode()


@pytest.mark.parametrize("dtype", INT_DTYPES + ["?", "f2", "f4", "f8"])
def test_random_arrays_match_tolist(np, dtype):
    rng = np.random.default_rng(sum(map(ord, dtype)))
    for shape in SHAPES:
        for _ in range(3):
            array = random_array(np, rng, dtype, shape)
            assert encode(array) == expected_text(array), (dtype, shape)
            assert encode(array, INDENT) == expected_text(array, indent=True), (dtype, shape)


@pytest.mark.parametrize("dtype", INT_DTYPES + ["?", "f8"])
def test_random_arrays_at_depth_with_indent(np, dtype):
    rng = np.random.default_rng(7)
    for shape in [(2, 3), (0,), (2, 0), (3,), (2, 2, 2)]:
        array = random_array(np, rng, dtype, shape)
        doc = {"a": [1, {"b": array}], "c": array}
        ref = {"a": [1, {"b": array.tolist()}], "c": array.tolist()}
        assert encode(doc, INDENT) == dumps(ref, option=INDENT)
        assert encode(doc) == dumps(ref)


def test_every_float16_value(np):
    halves = np.arange(2**16, dtype=np.uint16).view(np.float16)
    texts = [f32_text(x) for x in halves.tolist()]
    assert encode(halves) == ("[" + ",".join(texts) + "]").encode()
    assert [encode(h).decode() for h in halves[::97]] == texts[::97]


def test_float32_texts_are_numpys_shortest_digits(np):
    rng = np.random.default_rng(32)
    values = rng.integers(0, 2**32, size=20000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    values = values[np.isfinite(values)]
    out = encode(values).decode()[1:-1].split(",")
    for value, text in zip(values.tolist(), out):
        assert np.float32(float(text)) == np.float32(value)
        mantissa = np.format_float_scientific(np.float32(value), unique=True).split("e")[0]
        digits = mantissa.lstrip("-").replace(".", "").rstrip("0").lstrip("0") or "0"
        ours = text.lstrip("-").split("e")[0].replace(".", "").lstrip("0").rstrip("0") or "0"
        assert ours == digits, (value, text, mantissa)


@pytest.mark.parametrize("dtype", ["?", "f2", "f4", "f8", "i8", "u1", "M8[s]"])
def test_block_boundaries(np, dtype):
    """Rows across the 1024-element reservation blocks, at shifted output offsets."""
    rng = np.random.default_rng(1024)
    for length in [1, 2, 1023, 1024, 1025, 2047, 2048, 2049, 3073]:
        if dtype.startswith("M8"):
            array = rng.integers(-62135596800, 253402300799, size=length).astype(dtype)
            if length > 2:
                array[1] = np.datetime64("NaT", "s")
            expected = dumps(array.astype("M8[us]").tolist())
        else:
            array = random_array(np, rng, dtype, (length,))
            expected = expected_text(array)
        for prefix in ["", "x" * 5, "y" * 1000]:
            assert encode([prefix, array]) == b'["' + prefix.encode() + b'",' + expected + b"]"
        assert encode(array.reshape(1, length)) == b"[" + expected + b"]"


def test_large_arrays(np):
    rng = np.random.default_rng(5)
    ints = rng.integers(-(2**63), 2**63 - 1, size=100_000, dtype=np.int64)
    assert encode(ints) == dumps(ints.tolist())
    floats = rng.standard_normal(100_000) * 10.0 ** rng.integers(-300, 300, size=100_000)
    assert encode(floats) == dumps(floats.tolist())
    assert encode(floats.reshape(100, 1000)) == dumps(floats.reshape(100, 1000).tolist())


# --- datetime64 -------------------------------------------------------------


US_PER_DAY = 86_400_000_000
MIN_US = -719_528 * US_PER_DAY  # 0000-01-01T00:00:00
MAX_US = 2_932_897 * US_PER_DAY - 1  # 9999-12-31T23:59:59.999999
US_PER_UNIT = {
    "W": 7 * US_PER_DAY,
    "D": US_PER_DAY,
    "h": 3_600_000_000,
    "m": 60_000_000,
    "s": 1_000_000,
    "ms": 1_000,
    "us": 1,
}
UNITS_PER_US = {"ns": 10**3, "ps": 10**6, "fs": 10**9, "as": 10**12}
UNIT_NAMES = {
    "Y": "years", "M": "months", "W": "weeks", "D": "days", "h": "hours", "m": "minutes",
    "s": "seconds", "ms": "milliseconds", "us": "microseconds", "ns": "nanoseconds",
    "ps": "picoseconds", "fs": "femtoseconds", "as": "attoseconds",
}
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
NAT = INT64_MIN
EPOCH_ORDINAL = dt.date(1970, 1, 1).toordinal()
DAYS_PER_400_YEARS = 146_097


def civil_date(days):
    """(year, month, day) of a day count since 1970-01-01, year 0 included.

    The proleptic Gregorian calendar repeats every 400 years, so a date of
    year 0 is found 400 years later by the standard library and moved back.
    """
    ordinal = days + EPOCH_ORDINAL
    if ordinal >= 1:
        date = dt.date.fromordinal(ordinal)
        return date.year, date.month, date.day
    later = dt.date.fromordinal(ordinal + DAYS_PER_400_YEARS)
    return later.year - 400, later.month, later.day


def datetime_text(year, month, day, us_of_day=0, option=0):
    hours, rest = divmod(us_of_day, 3_600_000_000)
    minutes, rest = divmod(rest, 60_000_000)
    seconds, micro = divmod(rest, 1_000_000)
    text = f"{year:04d}-{month:02d}-{day:02d}T{hours:02d}:{minutes:02d}:{seconds:02d}"
    if micro and not option & OMIT_US:
        text += f".{micro:06d}"
    if option & NAIVE_UTC:
        text += "Z" if option & UTC_Z else "+00:00"
    return text


def expected_datetime64(count, multiplier, unit, option=0):
    """The text of count units of `multiplier` `unit`, None when unrepresentable."""
    if count == NAT:
        return "null"
    v = count * multiplier
    if unit in ("Y", "M"):
        years, month = divmod(v, 12) if unit == "M" else (v, 0)
        year = 1970 + years
        return f'"{datetime_text(year, month + 1, 1, 0, option)}"' if 0 <= year <= 9999 else None
    us = v * US_PER_UNIT[unit] if unit in US_PER_UNIT else v // UNITS_PER_US[unit]
    if not MIN_US <= us <= MAX_US:
        return None
    days, rest = divmod(us, US_PER_DAY)
    return f'"{datetime_text(*civil_date(days), rest, option)}"'


def unit_count_range(unit):
    """Smallest and largest representable count of a unit with multiplier 1."""
    if unit == "Y":
        return -1970, 8029
    if unit == "M":
        return -1970 * 12, 8030 * 12 - 1
    if unit in US_PER_UNIT:
        per = US_PER_UNIT[unit]
        return -(-MIN_US // per), MAX_US // per
    per = UNITS_PER_US[unit]
    return max(MIN_US * per, INT64_MIN + 1), min((MAX_US + 1) * per - 1, INT64_MAX)


def numpy_text(np, value):
    """numpy's own text at microsecond precision, without a zero fraction."""
    text = np.datetime_as_string(value, unit="us")
    if text == "NaT":
        return "null"
    return '"' + text.removesuffix(".000000") + '"'


DATETIME64_CASES = [
    # (count builder, dtype, option, text between the quotes)
    (lambda np: np.datetime64("2021-01-01", "D"), 0, "2021-01-01T00:00:00"),
    (lambda np: np.datetime64("2021-01-01T12:30:45.123456789", "ns"), 0, "2021-01-01T12:30:45.123456"),
    (lambda np: np.datetime64(-1, "ns"), 0, "1969-12-31T23:59:59.999999"),
    (lambda np: np.datetime64(-1, "M"), 0, "1969-12-01T00:00:00"),
    (lambda np: np.datetime64(0, "Y"), NAIVE_UTC, "1970-01-01T00:00:00+00:00"),
    (lambda np: np.datetime64(0, "s"), NAIVE_UTC | UTC_Z, "1970-01-01T00:00:00Z"),
    (lambda np: np.datetime64(0, "s"), UTC_Z, "1970-01-01T00:00:00"),
    (lambda np: np.datetime64(5, "10us"), 0, "1970-01-01T00:00:00.000050"),
    (lambda np: np.datetime64(5, "10us"), OMIT_US, "1970-01-01T00:00:00"),
    (lambda np: np.datetime64("0000-01-01", "D"), 0, "0000-01-01T00:00:00"),
    (lambda np: np.datetime64("9999-12-31T23:59:59.999999", "us"), 0, "9999-12-31T23:59:59.999999"),
    (lambda np: np.datetime64("2000-02-29", "D"), 0, "2000-02-29T00:00:00"),
    (lambda np: np.datetime64("0000-02-29", "D"), 0, "0000-02-29T00:00:00"),
    (lambda np: np.datetime64("1900-03-01T00:00:00.5", "ms"), vornide.OPT_PASSTHROUGH_DATETIME,
     "1900-03-01T00:00:00.500000"),
    (lambda np: np.datetime64(-1, "as"), NAIVE_UTC | OMIT_US, "1969-12-31T23:59:59+00:00"),
    (lambda np: np.datetime64(1, "W"), 0, "1970-01-08T00:00:00"),
]


@pytest.mark.parametrize("build, option, expected", DATETIME64_CASES)
def test_datetime64_text(np, build, option, expected):
    value = build(np)
    assert encode(value, option) == f'"{expected}"'.encode()
    assert encode(np.array([value, value]), option) == f'["{expected}","{expected}"]'.encode()


UNREPRESENTABLE_CASES = [
    (lambda np: np.datetime64(8030, "Y"), "unrepresentable numpy.datetime64: 8030 years"),
    (lambda np: np.datetime64(-1971, "Y"), "unrepresentable numpy.datetime64: -1971 years"),
    (lambda np: np.datetime64(8030 * 12, "M"), "unrepresentable numpy.datetime64: 96360 months"),
    (lambda np: np.datetime64(-719529, "D"), "unrepresentable numpy.datetime64: -719529 days"),
    (lambda np: np.datetime64(2932897, "D"), "unrepresentable numpy.datetime64: 2932897 days"),
    (lambda np: np.datetime64(MAX_US + 1, "us"),
     f"unrepresentable numpy.datetime64: {MAX_US + 1} microseconds"),
    (lambda np: np.datetime64(2**62, "10us"),
     f"unrepresentable numpy.datetime64: {2**62} microseconds \u00d7 10"),
    (lambda np: np.datetime64(INT64_MAX, "W"), f"unrepresentable numpy.datetime64: {INT64_MAX} weeks"),
    (lambda np: np.datetime64(-(2**62), "us"), f"unrepresentable numpy.datetime64: {-(2**62)} microseconds"),
]


@pytest.mark.parametrize("build, message", UNREPRESENTABLE_CASES)
def test_unrepresentable_datetime64(np, build, message):
    value = build(np)
    for refused in (value, np.array([value])):
        err = refusal(refused)
        assert str(err) == message
        assert err.__notes__ == [f"{NOTE}{message} ({RANGE})"]
        assert encode([refused], default=lambda o: "d") == b'["d"]'


@pytest.mark.parametrize("unit", list(UNIT_NAMES))
def test_random_datetime64_counts(np, unit):
    rng = random.Random(f"dt64-{unit}")
    lo, hi = unit_count_range(unit)
    counts = [lo, hi, 0, -1, 1, NAT] + [rng.randint(lo, hi) for _ in range(2000)]
    array = np.array(counts, dtype=f"M8[{unit}]")
    expected = [expected_datetime64(c, 1, unit) for c in counts]
    assert encode(array) == ("[" + ",".join(expected) + "]").encode()
    assert expected == [numpy_text(np, v) for v in array]
    for value, text in list(zip(array, expected))[:200]:
        assert encode(value) == text.encode()
    option = NAIVE_UTC | OMIT_US
    assert encode(array[:300], option) == (
        "[" + ",".join(expected_datetime64(c, 1, unit, option) for c in counts[:300]) + "]"
    ).encode()
    # One step outside the range, at any position, refuses the whole array.
    for outside in (lo - 1, hi + 1):
        if INT64_MIN < outside <= INT64_MAX:
            bad = np.array(counts[:50] + [outside] + counts[50:60], dtype=f"M8[{unit}]")
            assert str(refusal(bad)) == f"unrepresentable numpy.datetime64: {outside} {UNIT_NAMES[unit]}"


MULTIPLIERS = ["100ns", "7D", "3M", "250ms", "13Y", "10us", "5W", "90m", "3600s", "6h",
               "1000000as", "2147483647as", "2147483647ns", "1000fs", "7ps"]


@pytest.mark.parametrize("spec", MULTIPLIERS)
def test_datetime64_multipliers_exactly(np, spec):
    multiplier = int(spec.rstrip("YMWDhmsunpfa"))
    unit = spec[len(str(multiplier)):]
    rng = random.Random(spec)
    lo, hi = unit_count_range(unit)
    # Counts whose value lands inside the range, near its ends, and anywhere.
    counts = [0, -1, 1, NAT, lo // multiplier, hi // multiplier, -(-lo // multiplier), INT64_MAX]
    counts += [rng.randint(lo, hi) // multiplier for _ in range(300)]
    counts += [rng.randint(INT64_MIN + 1, INT64_MAX) for _ in range(50)]
    counts = [max(INT64_MIN, min(INT64_MAX, c)) for c in counts]
    array = np.array(counts, dtype=f"M8[{spec}]")
    written = []
    for value, count in zip(array, counts):
        expected = expected_datetime64(count, multiplier, unit)
        if expected is None:
            message = f"unrepresentable numpy.datetime64: {count} {UNIT_NAMES[unit]} \u00d7 {multiplier}"
            assert str(refusal(value)) == message
        else:
            assert encode(value) == expected.encode()
            written.append(count)
    assert len(written) > 250
    good = np.array(written, dtype=f"M8[{spec}]")
    texts = [expected_datetime64(c, multiplier, unit) for c in written]
    assert encode(good) == ("[" + ",".join(texts) + "]").encode()


def test_datetime64_beyond_numpys_own_conversion(np):
    # numpy's own conversion to microseconds overflows here; the encoder's
    # 128-bit arithmetic does not.
    array = np.array([10**17, -(10**17), INT64_MAX], dtype="M8[1000000as]")
    with pytest.raises(OverflowError):
        np.datetime_as_string(array[:1], unit="us")
    texts = [expected_datetime64(c, 10**6, "as") for c in array.view("i8").tolist()]
    assert encode(array) == ("[" + ",".join(texts) + "]").encode()
    assert encode(array[0]) == b'"1970-01-02T03:46:40"'


def test_indented_datetime64_arrays(np):
    rng = np.random.default_rng(64)
    array = rng.integers(-62135596800, 253402300799, size=(3, 2, 2)).astype("M8[s]")
    array[0, 0, 0] = np.datetime64("NaT", "s")
    doc = [{"t": array}]
    ref = [{"t": array.astype("M8[us]").tolist()}]
    for option in (INDENT, INDENT | NAIVE_UTC, INDENT | NAIVE_UTC | UTC_Z):
        assert encode(doc, option) == dumps(ref, option=option)


# --- interfaces of a stand-in numpy module (needs numpy, own process) ---------


STAND_IN_PROBE = r"""
import ctypes, datetime, json, sys, types
import numpy as np
import vornide

O = vornide.OPT_SERIALIZE_NUMPY
NAMES = ["ndarray", "float64", "float32", "float16", "int8", "int16", "int32", "int64",
         "uint8", "uint16", "uint32", "uint64", "bool_", "datetime64"]


class Proxy:
    # Registered as numpy.ndarray: hands out a real array's capsule, so the
    # memory it describes is real, and a dtype text of the test's choosing.
    def __init__(self, array, dtype_str=None, struct=None, dtype_error=None):
        self.array, self.dtype_str, self.struct, self.dtype_error = array, dtype_str, struct, dtype_error

    @property
    def __array_struct__(self):
        if isinstance(self.struct, BaseException):
            raise self.struct
        return self.array.__array_struct__ if self.struct is None else self.struct

    @property
    def dtype(self):
        if self.dtype_error is not None:
            raise self.dtype_error
        return self.array.dtype if self.dtype_str is None else types.SimpleNamespace(str=self.dtype_str)


def stand_in(**replaced):
    module = types.ModuleType("numpy")
    for name in NAMES:
        setattr(module, name, replaced.get(name, getattr(np, name)))
    return module


def run(value, **kwargs):
    calls = []
    if "default" in kwargs:
        inner = kwargs["default"]
        kwargs["default"] = lambda o: calls.append(1) or inner(o)
    try:
        return ["ok", vornide.dumps(value, option=O, **kwargs).decode(), len(calls)]
    except BaseException as e:
        cause = type(e.__cause__).__name__ if e.__cause__ is not None else None
        return [type(e).__name__, str(e), getattr(e, "__notes__", None), cause, len(calls)]


sys.modules["numpy"] = stand_in(ndarray=Proxy)
seconds = np.array([0, 1, -1], dtype="M8[s]")
results = {}
for text in ["<M8[0s]", "<M8[us2]", "<M8[Dx]", "<m8[s]", "<M8[]", "<M8[", "M8[s]", "<M8[s",
             "<M8[9223372036854775808s]", "<M8[ss]", "<M8[S]", "<M8[10]", "<M8[-5s]", "<M8[ s]",
             "x", "", "<M8[y]", "<M8[Ms]", "<M8[s]x", "<M8x"]:
    results["reject " + text] = run(Proxy(seconds, text))
for text in ["<M8[s]", "=M8[s]", ">M8[s]", "|M8[s]", "<M8[007s]", "<M8[9223372036854775807as]",
             "<M8[9223372036854775807s]", "<M8", "<M8[M]", "<M8[m]"]:
    results["accept " + text] = run(Proxy(seconds, text))
    results["accept NaT " + text] = run(Proxy(np.array(["NaT"], dtype="M8[s]"), text))
results["huge 128-bit"] = run(Proxy(np.array([2**62], dtype="M8[s]"), "<M8[9223372036854775807as]"))
results["dtype raises"] = run(Proxy(np.array([1.0]).astype(">f8"), dtype_error=RuntimeError("dtype")),
                              default=str)
results["dtype raises datetime"] = run(Proxy(seconds, dtype_error=KeyError("k")), default=str)
results["dtype not needed"] = run(Proxy(np.arange(3), dtype_error=RuntimeError("unused")))
results["dtype not needed empty"] = run(Proxy(np.zeros((2, 0), dtype="M8"), dtype_error=RuntimeError("x")))
results["dtype str not text"] = run(Proxy(np.array([1j]), dtype_str=5), default=str)
results["struct raises"] = run(Proxy(seconds, struct=KeyError("s")), default=str)
results["struct not capsule"] = run(Proxy(seconds, struct=5), default=str)
results["struct named capsule"] = run(Proxy(seconds, struct=datetime.datetime_CAPI), default=str)

# A capsule without a name over a record whose version word is not 2.
record = (ctypes.c_int * 16)(3)
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
results["struct version"] = run(Proxy(seconds, struct=new_capsule(ctypes.addressof(record), None, None)))


class Plain:
    pass


sys.modules["numpy"] = stand_in(float32=Plain)
# Instances of Plain are too small to hold a float32 after their header.
results["small scalar"] = run(Plain(), default=lambda o: "plain")
results["small scalar no default"] = run([Plain()])
results["real float32 now unknown"] = run(np.float32(2.5))
print(json.dumps(results))
"""

RANGE_DETAIL = f"({RANGE})"
HUGE_SECONDS = "unrepresentable numpy.datetime64: 1 seconds \u00d7 9223372036854775807"
HUGE_ATTOSECONDS = f"unrepresentable numpy.datetime64: {2**62} attoseconds \u00d7 9223372036854775807"
GENERIC_ZERO = f"{GENERIC} (value=0; a generic-unit datetime64 has no unit, so its value has no meaning)"

STAND_IN_EXPECTED = {
    "accept <M8[s]": ["ok", '["1970-01-01T00:00:00","1970-01-01T00:00:01","1969-12-31T23:59:59"]', 0],
    "accept =M8[s]": ["ok", '["1970-01-01T00:00:00","1970-01-01T00:00:01","1969-12-31T23:59:59"]', 0],
    "accept >M8[s]": ["ok", '["1970-01-01T00:00:00","1970-01-01T00:00:01","1969-12-31T23:59:59"]', 0],
    "accept |M8[s]": ["ok", '["1970-01-01T00:00:00","1970-01-01T00:00:01","1969-12-31T23:59:59"]', 0],
    "accept <M8[007s]": ["ok", '["1970-01-01T00:00:00","1970-01-01T00:00:07","1969-12-31T23:59:53"]', 0],
    "accept <M8[9223372036854775807as]": [
        "ok", '["1970-01-01T00:00:00","1970-01-01T00:00:09.223372","1969-12-31T23:59:50.776627"]', 0],
    "accept <M8[9223372036854775807s]": [
        "TypeError", HUGE_SECONDS, [f"{NOTE}{HUGE_SECONDS} {RANGE_DETAIL}"], None, 0],
    "accept <M8": ["TypeError", GENERIC, [f"{NOTE}{GENERIC_ZERO}"], None, 0],
    "accept <M8[M]": ["ok", '["1970-01-01T00:00:00","1970-02-01T00:00:00","1969-12-01T00:00:00"]', 0],
    "accept <M8[m]": ["ok", '["1970-01-01T00:00:00","1970-01-01T00:01:00","1969-12-31T23:59:00"]', 0],
    "huge 128-bit": [
        "TypeError", HUGE_ATTOSECONDS, [f"{NOTE}{HUGE_ATTOSECONDS} {RANGE_DETAIL}"], None, 0],
    "dtype raises": ["RuntimeError", "dtype", None, None, 0],
    "dtype raises datetime": ["KeyError", "'k'", None, None, 0],
    "dtype not needed": ["ok", "[0,1,2]", 0],
    "dtype not needed empty": ["ok", "[[],[]]", 0],
    "dtype str not text": ["TypeError", "bad argument type for built-in operation", None, None, 0],
    "struct raises": ["KeyError", "'s'", None, None, 0],
    "struct not capsule": ["TypeError", "numpy array is malformed", None, "ValueError", 0],
    "struct named capsule": ["TypeError", "numpy array is malformed", None, "ValueError", 0],
    "struct version": ["TypeError", "numpy array is malformed", None, None, 0],
    "small scalar": ["ok", '"plain"', 1],
    "small scalar no default": ["TypeError", "Type is not JSON serializable: Plain", None, None, 0],
    "real float32 now unknown": ["TypeError", "Type is not JSON serializable: numpy.float32", None, None, 0],
}


def test_numpy_interfaces_through_a_stand_in_module(np, python_subprocess):
    import json

    results = json.loads(python_subprocess(STAND_IN_PROBE))
    for key, value in results.items():
        if key.startswith("reject "):
            text = key.removeprefix("reject ")
            message = f"unsupported numpy.datetime64 dtype: {text}"
            assert value == ["TypeError", message, [NOTE + message], None, 0], key
        elif key.startswith("accept NaT "):
            assert value == ["ok", "[null]", 0], key
        else:
            assert value == STAND_IN_EXPECTED[key], key
    assert len(results) == 20 + 2 * 10 + len(STAND_IN_EXPECTED) - 10


# --- the per-interpreter numpy type cache (no numpy needed) ---------------------


CACHE_PROBE = """
import sys, types
import vornide

O = vornide.OPT_SERIALIZE_NUMPY
NAMES = ["ndarray", "float64", "float32", "float16", "int8", "int16", "int32", "int64",
         "uint8", "uint16", "uint32", "uint64", "bool_", "datetime64"]


class F64(float):
    # Laid out as numpy.float64 is: a float's header and its double.
    pass


class Unrelated:
    pass


def stand_in(**replaced):
    module = types.ModuleType("numpy")
    for name in NAMES:
        setattr(module, name, replaced.get(name, type(name, (), {})))
    return module


def run(value, option=O):
    try:
        return vornide.dumps(value, option=option, default=lambda o: "d:" + type(o).__name__)
    except TypeError as e:
        return str(e)


out = []
out.append(run(F64(TAG)))                  # no numpy registered: default
first = stand_in(float64=F64)
sys.modules["numpy"] = first
out.append(run(F64(TAG)))                  # found: written as a float64 scalar
out.append(run(F64(TAG), option=0))        # without the option: default
out.append(run(Unrelated()))               # not one of the fourteen: default
sys.modules["numpy"] = object()
out.append(run(Unrelated()))               # the miss looks again: not a module, block emptied
out.append(run(F64(TAG)))                  # so the float64 stand-in is unknown now
sys.modules["numpy"] = stand_in()          # a module whose float64 is another class
out.append(run(F64(TAG)))
missing = stand_in(float64=F64)
del missing.datetime64
sys.modules["numpy"] = missing             # a module lacking one name: absent
out.append(run(F64(TAG)))
sys.modules["numpy"] = first               # the first module again: found again
out.append(run(F64(TAG)))
queue.put(out)
"""


def test_numpy_type_cache_is_per_interpreter():
    from concurrent import interpreters

    queue = interpreters.create_queue()
    outputs = []
    for tag in ("1.5", "-2.25"):
        interp = interpreters.create()
        try:
            interp.prepare_main(queue=queue)
            interp.exec(CACHE_PROBE.replace("TAG", tag))
            outputs.append(queue.get(timeout=20))
        finally:
            interp.close()
    for tag, out in zip(("1.5", "-2.25"), outputs):
        d = b'"d:F64"'
        assert out == [d, tag.encode(), d, b'"d:Unrelated"', b'"d:Unrelated"', d, d, d, tag.encode()]
    # This interpreter's own cache is untouched by the stand-ins.
    if "numpy" in sys.modules:
        np = sys.modules["numpy"]
        assert encode(np.float64(1.5)) == b"1.5"
