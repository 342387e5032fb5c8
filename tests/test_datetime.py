import datetime as dt
import json
import zoneinfo

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vornide
from vornide import dumps

NAIVE_UTC = vornide.OPT_NAIVE_UTC
UTC_Z = vornide.OPT_UTC_Z
OMIT_US = vornide.OPT_OMIT_MICROSECONDS
UTC = dt.timezone.utc


def text(value, option=0):
    out = dumps(value, option=option)
    assert out[:1] == b'"' and out[-1:] == b'"'
    return out[1:-1].decode()


BASE = dt.datetime(2024, 1, 2, 3, 4, 5)


TEXT_CASES = [
        (BASE, 0, "2024-01-02T03:04:05"),
        (BASE, NAIVE_UTC, "2024-01-02T03:04:05+00:00"),
        (BASE, NAIVE_UTC | UTC_Z, "2024-01-02T03:04:05Z"),
        (BASE, UTC_Z, "2024-01-02T03:04:05"),
        (BASE.replace(microsecond=120), 0, "2024-01-02T03:04:05.000120"),
        (BASE.replace(microsecond=120), OMIT_US, "2024-01-02T03:04:05"),
        (BASE.replace(tzinfo=UTC), 0, "2024-01-02T03:04:05+00:00"),
        (BASE.replace(tzinfo=UTC), UTC_Z, "2024-01-02T03:04:05Z"),
        (BASE.replace(tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30))), 0, "2024-01-02T03:04:05-05:30"),
        (BASE.replace(tzinfo=dt.timezone(dt.timedelta(seconds=3725))), UTC_Z, "2024-01-02T03:04:05+01:02:05"),
        (BASE.replace(tzinfo=dt.timezone(dt.timedelta(microseconds=1))), OMIT_US, "2024-01-02T03:04:05+00:00:00.000001"),
        (BASE.replace(tzinfo=dt.timezone(-dt.timedelta(hours=1, seconds=30))), 0, "2024-01-02T03:04:05-01:00:30"),
        (dt.date(5, 6, 7), NAIVE_UTC | UTC_Z | OMIT_US, "0005-06-07"),
        (dt.time(23, 59, 59, 999999), NAIVE_UTC, "23:59:59.999999"),
        (dt.time(1, 2, 3, tzinfo=UTC), UTC_Z, "01:02:03+00:00"),
        (dt.time(1, 2, 3, 4, tzinfo=dt.timezone(dt.timedelta(hours=-3))), OMIT_US, "01:02:03-03:00"),
        (dt.datetime(1, 1, 1), 0, "0001-01-01T00:00:00"),
        (dt.datetime(9999, 12, 31, 23, 59, 59, 999999), 0, "9999-12-31T23:59:59.999999"),
]


@pytest.mark.parametrize("value, option, expected", TEXT_CASES)
def test_date_time_text(value, option, expected):
    assert text(value, option) == expected


# Datetimes in lists and tuples take their own path through the array writer.
@pytest.mark.parametrize("value, option, expected", TEXT_CASES)
def test_date_time_text_in_arrays(value, option, expected):
    quoted = b'"' + expected.encode() + b'"'
    for array in ([value, value], (value, 1, value)):
        items = [quoted if item is value else b"1" for item in array]
        assert dumps(array, option=option) == b"[" + b",".join(items) + b"]"
    indented = dumps([value, value], option=option | vornide.OPT_INDENT_2)
    assert indented == b"[\n  " + quoted + b",\n  " + quoted + b"\n]"


def test_dates_inside_containers():
    doc = {"when": [dt.date(2020, 2, 29), dt.time(0, 0)], "at": BASE}
    assert dumps(doc) == b'{"when":["2020-02-29","00:00:00"],"at":"2024-01-02T03:04:05"}'


def test_zoneinfo_zones_and_fold():
    ny = zoneinfo.ZoneInfo("America/New_York")
    assert text(dt.datetime(2024, 7, 1, 12, tzinfo=ny)) == "2024-07-01T12:00:00-04:00"
    assert text(dt.datetime(2024, 1, 1, 12, tzinfo=ny)) == "2024-01-01T12:00:00-05:00"
    ambiguous = dt.datetime(2024, 11, 3, 1, 30, tzinfo=ny)
    assert text(ambiguous) == "2024-11-03T01:30:00-04:00"
    assert text(ambiguous.replace(fold=1)) == "2024-11-03T01:30:00-05:00"
    kolkata = zoneinfo.ZoneInfo("Asia/Kolkata")
    assert text(dt.datetime(2024, 1, 1, tzinfo=kolkata)) == "2024-01-01T00:00:00+05:30"
    assert text(dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("UTC")), UTC_Z) == "2024-01-01T00:00:00Z"


class FixedTz(dt.tzinfo):
    def __init__(self, result):
        self.result = result

    def utcoffset(self, value):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result

    def dst(self, value):
        return None

    def tzname(self, value):
        return "X"


class Delta(dt.timedelta):
    pass


def test_tzinfo_returning_none_is_naive():
    value = BASE.replace(tzinfo=FixedTz(None))
    assert text(value) == "2024-01-02T03:04:05"
    assert text(value, NAIVE_UTC) == "2024-01-02T03:04:05+00:00"
    assert text(dt.time(1, tzinfo=FixedTz(None)), NAIVE_UTC) == "01:00:00"


def test_timedelta_subclass_offset_needs_no_fallback():
    assert text(BASE.replace(tzinfo=FixedTz(Delta(hours=2)))) == "2024-01-02T03:04:05+02:00"
    assert text(dt.time(1, tzinfo=FixedTz(Delta(minutes=-90)))) == "01:00:00-01:30"


@pytest.mark.parametrize(
    "result, cause_type",
    [(3600, TypeError), (-dt.timedelta(days=1), ValueError), (dt.timedelta(days=1), ValueError)],
)
def test_bad_utcoffset_results_use_the_interpreter_validation(result, cause_type):
    value = BASE.replace(tzinfo=FixedTz(result))
    with pytest.raises(TypeError) as info:
        dumps([value])
    assert str(info.value).startswith(f"datetime.utcoffset() raised {cause_type.__name__}: ")
    assert type(info.value.__cause__) is cause_type
    with pytest.raises(TypeError) as info:
        dumps(dt.time(1, tzinfo=FixedTz(result)))
    assert str(info.value).startswith(f"time.utcoffset() raised {cause_type.__name__}: ")


@pytest.mark.parametrize(
    "exc, message",
    [
        (ValueError("bad"), "datetime.utcoffset() raised ValueError: bad"),
        (ValueError(), "datetime.utcoffset() raised ValueError"),
        (KeyError("k"), "datetime.utcoffset() raised KeyError: 'k'"),
        (ValueError("nul\0inside"), "vornide: error"),
    ],
)
def test_utcoffset_raising(exc, message):
    with pytest.raises(TypeError) as info:
        dumps({"a": BASE.replace(tzinfo=FixedTz(exc))})
    assert str(info.value) == message
    assert info.value.__cause__ is exc


def test_subclasses_are_not_dates():
    class D(dt.datetime):
        pass

    value = D(2024, 1, 2)
    with pytest.raises(TypeError, match="^Type is not JSON serializable: D$"):
        dumps(value)
    assert dumps(value, default=lambda v: "sub") == b'"sub"'


def test_passthrough_datetime():
    for value in (BASE, dt.date(2024, 1, 2), dt.time(1)):
        with pytest.raises(TypeError, match="^Type is not JSON serializable: "):
            dumps(value, option=vornide.OPT_PASSTHROUGH_DATETIME)
        out = dumps(value, option=vornide.OPT_PASSTHROUGH_DATETIME, default=lambda v: v.isoformat())
        assert out == b'"' + value.isoformat().encode() + b'"'
        out = dumps([value], option=vornide.OPT_PASSTHROUGH_DATETIME, default=lambda v: v.isoformat())
        assert out == b'["' + value.isoformat().encode() + b'"]'


def test_tzinfo_that_mutates_the_container():
    doc = []

    class Clearing(dt.tzinfo):
        def utcoffset(self, value):
            doc.clear()
            return dt.timedelta(0)

    doc.extend([BASE.replace(tzinfo=Clearing()), "gone"])
    assert dumps(doc) == b'["2024-01-02T03:04:05+00:00"]'


def test_default_importing_datetime_late(python_subprocess):
    out = python_subprocess(
        """
        import sys
        assert "_datetime" not in sys.modules and "datetime" not in sys.modules
        import vornide
        class Later: pass
        def default(obj):
            import datetime
            return [datetime.date(2021, 3, 4), datetime.time(5, 6)]
        print(vornide.dumps([Later(), Later()], default=default).decode())
        """
    )
    assert out.strip() == '[["2021-03-04","05:06:00"],["2021-03-04","05:06:00"]]'


def reshape(value, option):
    """isoformat() reshaped by the options: the oracle for the writer."""
    s = value.replace(microsecond=0).isoformat() if option & OMIT_US else value.isoformat()
    if isinstance(value, dt.datetime) and value.utcoffset() is None and option & NAIVE_UTC:
        s += "+00:00"
    if isinstance(value, dt.datetime) and option & UTC_Z and s.endswith("+00:00"):
        s = s[:-6] + "Z"
    return s


offsets = st.integers(min_value=-86399999999, max_value=86399999999).map(
    lambda us: dt.timezone(dt.timedelta(microseconds=us))
)


@pytest.mark.slow
@settings(max_examples=1500, deadline=None)
@given(
    st.datetimes(timezones=st.none() | offsets | st.just(UTC)),
    st.sampled_from([0, NAIVE_UTC, UTC_Z, OMIT_US, NAIVE_UTC | UTC_Z | OMIT_US]),
)
def test_datetimes_match_isoformat(value, option):
    assert text(value, option) == reshape(value, option)
    assert dumps([value], option=option) == b'["' + reshape(value, option).encode() + b'"]'


@settings(max_examples=500, deadline=None)
@given(st.times(timezones=st.none() | offsets), st.sampled_from([0, OMIT_US]))
def test_times_match_isoformat(value, option):
    assert text(value, option) == reshape(value, option)


# Offsets that repeat and change within one list: whole minutes either side
# of zero, seconds and microseconds, zero, UTC itself and naive.
FEW_OFFSETS = [
    dt.timezone(dt.timedelta(minutes=m, seconds=s, microseconds=us))
    for m, s, us in [(60, 0, 0), (120, 0, 0), (-330, 0, 0), (-60, 0, 0), (60, 30, 0), (60, 0, 5), (0, 0, 0)]
] + [UTC, None]


@settings(max_examples=300, deadline=None)
@given(
    st.lists(st.datetimes(timezones=st.sampled_from(FEW_OFFSETS)), max_size=12),
    st.sampled_from([0, NAIVE_UTC, UTC_Z, NAIVE_UTC | UTC_Z | OMIT_US]),
)
def test_datetime_runs_with_changing_offsets(values, option):
    expected = "[" + ",".join(f'"{reshape(v, option)}"' for v in values) + "]"
    assert dumps(values, option=option) == expected.encode()
    assert dumps(tuple(values), option=option) == expected.encode()


class Stamp(dt.datetime):
    pass


# Runs of datetimes broken by other values: whatever ends a run (an aware
# value, a date, a subclass, a number) is written by the general path and the
# next run starts after it.
@settings(max_examples=300, deadline=None)
@given(
    st.lists(
        st.one_of(
            st.datetimes(timezones=st.sampled_from(FEW_OFFSETS)),
            st.dates(),
            st.integers(min_value=-(2**63), max_value=2**63 - 1),
            st.datetimes().map(lambda v: Stamp(v.year, v.month, v.day, v.hour, v.minute, v.second,
                                               v.microsecond)),
        ),
        max_size=12,
    ),
    st.sampled_from([0, NAIVE_UTC, UTC_Z, NAIVE_UTC | UTC_Z | OMIT_US]),
)
def test_datetime_runs_broken_by_other_values(values, option):
    def one(v):
        if isinstance(v, Stamp):
            return '"stamp"'
        if isinstance(v, int):
            return str(v)
        return f'"{reshape(v, option) if isinstance(v, dt.datetime) else v.isoformat()}"'

    expected = ("[" + ",".join(one(v) for v in values) + "]").encode()
    assert dumps(values, option=option, default=lambda v: "stamp") == expected
    assert dumps(tuple(values), option=option, default=lambda v: "stamp") == expected


class SlotTz(dt.tzinfo):
    # No instance __dict__: the encoder may resolve utcoffset once per type.
    __slots__ = ()

    def utcoffset(self, value):
        return dt.timedelta(hours=1)


class SlotZone(zoneinfo.ZoneInfo):
    __slots__ = ()

    def utcoffset(self, value):
        return dt.timedelta(hours=-3)


class ShadowedTz(dt.tzinfo):
    def utcoffset(self, value):
        return dt.timedelta(hours=1)


class StaticTz(dt.tzinfo):
    __slots__ = ()
    utcoffset = staticmethod(lambda value: dt.timedelta(minutes=30))


def test_utcoffset_as_attribute_lookup_finds_it():
    shadowed = ShadowedTz()
    shadowed.utcoffset = lambda value: dt.timedelta(hours=2)
    cases = [
        (SlotTz(), "+01:00"),
        (SlotZone("Europe/Berlin"), "-03:00"),
        (shadowed, "+02:00"),
        (StaticTz(), "+00:30"),
        (zoneinfo.ZoneInfo("Asia/Kolkata"), "+05:30"),
        (dt.timezone(dt.timedelta(hours=-4)), "-04:00"),
    ]
    values = [dt.datetime(2024, 1, 1, tzinfo=tz) for tz, _ in cases for _ in range(2)]
    expected = [f'"2024-01-01T00:00:00{offset}"' for _, offset in cases for _ in range(2)]
    assert dumps(values) == ("[" + ",".join(expected) + "]").encode()


def test_utcoffset_replaced_during_the_call():
    class Tz(dt.tzinfo):
        __slots__ = ()

        def utcoffset(self, value):
            # The first call replaces the method for the values after it.
            Tz.utcoffset = lambda self, value: dt.timedelta(hours=2)
            return dt.timedelta(hours=1)

    tz = Tz()
    values = [dt.datetime(2024, 1, 1, tzinfo=tz)] * 3
    assert dumps(values) == b'["2024-01-01T00:00:00+01:00","2024-01-01T00:00:00+02:00","2024-01-01T00:00:00+02:00"]'


def test_utcoffset_replaced_on_a_base_class_during_the_call():
    class Base(dt.tzinfo):
        __slots__ = ()

        def utcoffset(self, value):
            return dt.timedelta(hours=1)

    class Child(Base):
        __slots__ = ()

    def default(obj):
        Base.utcoffset = lambda self, value: dt.timedelta(hours=5)
        return "changed"

    when = dt.datetime(2024, 1, 1, tzinfo=Child())
    assert dumps([when, object(), when], default=default) == (
        b'["2024-01-01T00:00:00+01:00","changed","2024-01-01T00:00:00+05:00"]'
    )


class CountingTz(dt.tzinfo):
    def __init__(self):
        self.calls = 0

    def utcoffset(self, value):
        self.calls += 1
        return dt.timedelta(hours=3)


@pytest.mark.parametrize("option", [0, vornide.OPT_SORT_KEYS, vornide.OPT_INDENT_2])
def test_utcoffset_runs_once_per_value_after_a_long_prefix(option):
    # The encoder may start without holding what it iterates and start over
    # when it first meets a tzinfo whose utcoffset may run Python code; that
    # code must still run exactly once per value, and its effects on the
    # containers around it must be survived.
    tz = CountingTz()
    records = [{"n": i, "at": dt.datetime(2024, 1, 1, i % 24, tzinfo=dt.UTC), "x": [i, str(i)]} for i in range(200)]
    doc = {"records": records, "late": [dt.datetime(2024, 5, 1, tzinfo=tz), dt.time(1, 2, tzinfo=tz)]}
    expected = dumps(json.loads(dumps(doc)), option=option)
    for _ in range(3):
        tz.calls = 0
        assert dumps(doc, option=option) == expected
        assert tz.calls == 2


def test_utcoffset_that_empties_the_document_late():
    class Emptying(dt.tzinfo):
        def utcoffset(self, value):
            doc["records"].clear()
            doc.clear()
            return dt.timedelta(0)

    doc = {"records": [{"k": [1.5, "s"]} for _ in range(50)]}
    doc["zz"] = {"when": dt.datetime(2024, 1, 1, tzinfo=Emptying()), "after": ["x"] * 3}
    head = dumps({"records": doc["records"]})[:-1]
    out = dumps(doc)
    assert out == head + b',"zz":{"when":"2024-01-01T00:00:00+00:00","after":["x","x","x"]}}'
