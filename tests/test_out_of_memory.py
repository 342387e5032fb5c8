"""Running out of memory inside dumps is a MemoryError, never another error or an abort.

Each case is run once per allocation it makes, with exactly that allocation failing
(CPython's test hook `_testcapi.set_nomemory`). Every run must end with the value's
normal outcome (its bytes, or its error with the exact message) or with MemoryError.
"""

import datetime

import _testcapi
import pytest

import vornide

# Enough to cover every allocation one case makes; later runs fail nothing.
SWEEP = 60

LONG_NAME = "Unserializable" + "X" * 300


class LongNamed:
    pass


LongNamed.__name__ = LONG_NAME
LongNamed.__qualname__ = LONG_NAME


class BadOffset(datetime.tzinfo):
    def utcoffset(self, dt):
        raise ValueError("offset of " + "y" * 300)


class StrSubclass(str):
    pass


def raising_default(obj):
    raise ValueError("no")


def run_with_failing_allocation(call, n):
    """call() with allocation n + 1 (counted from here) failing."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        return call()
    except BaseException as exc:  # noqa: BLE001 - MemoryError, or the case's own error
        return exc
    finally:
        _testcapi.remove_mem_hooks()


def non_ascii(i):
    # Built at run time, so its UTF-8 form is not cached yet: dumps has to make it.
    return "\u00e9" * 40 + str(i)


# (id, make the argument for run i, expected: None for bytes, else the exception type,
# its message, and the messages a MemoryError raised inside user code gives, which the
# encoder reports as that code's own error)
CASES = [
    ("str value", lambda i: non_ascii(i), None),
    # Outputs large enough to be written straight into their bytes object,
    # of alternating sizes, so that the larger one outgrows the object sized
    # from the smaller one before it.
    ("large output", lambda i: ["x" * 1000] * (20 if i % 2 else 60) + [non_ascii(i)], None),
    ("str key", lambda i: {non_ascii(i): 1}, None),
    ("sorted str key", lambda i: ({non_ascii(i): 1, "a": 2}, vornide.OPT_SORT_KEYS), None),
    ("str subclass", lambda i: StrSubclass(non_ascii(i)), None),
    (
        "long type name",
        lambda i: LongNamed(),
        (TypeError, "Type is not JSON serializable: " + LONG_NAME, set()),
    ),
    (
        "default raises",
        lambda i: (LongNamed(), None, raising_default),
        (TypeError, "Type is not JSON serializable: " + LONG_NAME, set()),
    ),
    (
        "utcoffset raises",
        lambda i: datetime.datetime(2024, 1, 2, tzinfo=BadOffset()),
        (
            TypeError,
            "datetime.utcoffset() raised ValueError: offset of " + "y" * 300,
            {"datetime.utcoffset() raised MemoryError"},
        ),
    ),
    (
        "too many arguments",
        lambda i: (1, None, 0, 0),
        (TypeError, "dumps() takes at most 3 positional arguments (4 given)", set()),
    ),
]


def call_for(arg):
    if isinstance(arg, tuple) and len(arg) == 2:  # (value, option)
        return lambda: vornide.dumps(arg[0], option=arg[1])
    if isinstance(arg, tuple) and len(arg) == 3:  # (value, option, default)
        return lambda: vornide.dumps(arg[0], default=arg[2])
    if isinstance(arg, tuple):  # positional arguments as given
        return lambda: vornide.dumps(*arg)
    return lambda: vornide.dumps(arg)


@pytest.mark.parametrize(("make", "expected"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_failing_allocation_is_memory_error(make, expected):
    calls = [call_for(make(i)) for i in range(SWEEP)]
    memory_errors = 0
    for n, call in enumerate(calls):
        outcome = run_with_failing_allocation(call, n)
        if isinstance(outcome, MemoryError):
            memory_errors += 1
            continue
        if expected is None:
            assert isinstance(outcome, bytes), (n, outcome)
            assert outcome == call(), n  # the same text as without a failure
        else:
            error_type, message, also = expected
            assert type(outcome) is error_type, (n, outcome)
            assert str(outcome) == message or str(outcome) in also, (n, outcome)
    assert memory_errors > 0  # the sweep did reach the allocations of the case
    # Nothing fails once the sweep is past the case's last allocation.
    last = run_with_failing_allocation(calls[-1], SWEEP)
    if expected is None:
        assert isinstance(last, bytes), last
    else:
        assert type(last) is expected[0] and str(last) == expected[1], last
