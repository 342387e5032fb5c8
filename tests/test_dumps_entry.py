import pytest

import vornide


def f(obj):
    return None


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: vornide.dumps(), "dumps() missing required argument 'obj' (pos 1)"),
        (lambda: vornide.dumps(obj=1), "dumps() missing required argument 'obj' (pos 1)"),
        (
            lambda: vornide.dumps(1, None, None, None),
            "dumps() takes at most 3 positional arguments (4 given)",
        ),
        (
            lambda: vornide.dumps(1, f, default=f),
            "dumps() got an unexpected or duplicate keyword argument",
        ),
        (
            lambda: vornide.dumps(1, None, 0, option=0),
            "dumps() got an unexpected or duplicate keyword argument",
        ),
        (lambda: vornide.dumps(1, indent=2), "dumps() got an unexpected or duplicate keyword argument"),
        (lambda: vornide.dumps(1, default=1, option="x"), "default must be a callable"),
        (lambda: vornide.dumps(1, 1), "default must be a callable"),
        (lambda: vornide.dumps(1, option=4096), "Invalid opts"),
        (lambda: vornide.dumps(1, option=-1), "Invalid opts"),
        (lambda: vornide.dumps(1, option=2**70), "Invalid opts"),
        (lambda: vornide.dumps(1, option=-(2**70)), "Invalid opts"),
        (lambda: vornide.dumps(1, option=1.0), "Invalid opts"),
        (lambda: vornide.dumps(1, option="1"), "Invalid opts"),
        (
            lambda: vornide.dumps(1, option=vornide.OPT_NON_STR_KEYS),
            "vornide does not support OPT_NON_STR_KEYS",
        ),
    ],
)
def test_argument_and_option_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message
    assert info.value.__cause__ is None
    assert info.value.__context__ is None  # no OverflowError left behind


@pytest.mark.parametrize(
    "call",
    [
        lambda: vornide.dumps(1, None, 0),
        lambda: vornide.dumps(1, default=None, option=None),
        lambda: vornide.dumps(1, option=None, default=None),
        lambda: vornide.dumps(1, None, option=0),
        lambda: vornide.dumps(1, default=f),
        lambda: vornide.dumps(1, option=vornide.OPT_PASSTHROUGH_DATACLASS),
        lambda: vornide.dumps(1, option=vornide.OPT_SERIALIZE_DATACLASS | vornide.OPT_SERIALIZE_UUID),
    ],
)
def test_accepted_argument_forms(call):
    assert call() == b"1"


def test_option_values():
    assert vornide.dumps([1], option=True) == b"[\n  1\n]"
    assert vornide.dumps([1], option=4095 & ~4) == b"[\n  1\n]\n"

    class MyInt(int):
        pass

    assert vornide.dumps([], option=MyInt(vornide.OPT_APPEND_NEWLINE)) == b"[]\n"


@pytest.mark.parametrize(
    "obj, expected",
    [(None, b"null"), (True, b"true"), (False, b"false"), ([], b"[]"), ({}, b"{}")],
)
def test_append_newline(obj, expected):
    assert vornide.dumps(obj) == expected
    assert vornide.dumps(obj, option=vornide.OPT_APPEND_NEWLINE) == expected + b"\n"


def test_result_is_exact_bytes_of_written_length():
    for n in range(0, 200):
        obj = "x" * n
        out = vornide.dumps(obj)
        assert type(out) is bytes
        assert out == b'"' + b"x" * n + b'"'


@pytest.mark.parametrize("size", [62, 63, 64, 4094, 4095, 4096, 8190])
def test_newline_at_every_buffer_boundary(size):
    # A fresh thread starts with a fresh output buffer; sizes around its
    # starting capacity and its doublings must still get their line feed.
    import threading

    results = []

    def work():
        results.append(vornide.dumps("y" * size, option=vornide.OPT_APPEND_NEWLINE))
        results.append(vornide.dumps("y" * size))

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert results == [b'"' + b"y" * size + b'"\n', b'"' + b"y" * size + b'"']


def test_large_document_on_a_fresh_thread_then_again():
    import threading

    doc = [["item %d" % i, i, i / 7, None, True] for i in range(20000)]
    expected = vornide.dumps(doc)
    results = []

    def work():
        results.append(vornide.dumps(doc))
        results.append(vornide.dumps(doc))
        results.append(vornide.dumps(None))

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert results == [expected, expected, b"null"]
