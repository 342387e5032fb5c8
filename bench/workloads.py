"""Extra encoder workloads, run only when asked for by name (--workload).

datetimes: 100,000 naive datetimes, and 100,000 aware ones (UTC, and a
zoneinfo zone), against msgspec and json.dumps with an isoformat default.
numpy: 10**6 values of float64, float32, int64, bool and datetime64, 1-D and
2-D, against encoders that first convert with arr.tolist().
A vornide TypeError means "not supported yet"; a missing numpy skips cleanly.
"""

from __future__ import annotations

import datetime
import json
from typing import Any

from libs import Form, Unavailable, describe, vornide_dumps

COUNT_DATETIMES = 100_000
COUNT_NUMPY = 1_000_000
ZONE = "Europe/Berlin"  # has daylight saving, so offsets vary across the list


def _isoformat(value: Any) -> str:
    return value.isoformat()


def _json_isoformat(module):
    dumps = module.dumps
    return lambda obj: dumps(obj, default=_isoformat)


def _tolist(make):
    def wrap(module):
        function = make(module)
        return lambda arr: function(arr.tolist())

    return wrap


DATETIME_FORMS = [
    Form("vornide", "vornide", "vornide", "vornide.dumps(obj) -> bytes", "obj", vornide_dumps(None)),
    Form("msgspec", "msgspec", "msgspec.json", "msgspec.json.encode(obj) -> bytes", "obj", lambda m: m.encode),
    Form(
        "json-str", "json", "json", "json.dumps(obj, default=lambda o: o.isoformat()) -> str", "obj",
        _json_isoformat,
    ),
]

NUMPY_FORMS = [
    Form(
        "vornide", "vornide", "vornide", "vornide.dumps(arr, option=OPT_SERIALIZE_NUMPY) -> bytes", "obj",
        vornide_dumps("OPT_SERIALIZE_NUMPY"),
    ),
    Form(
        "msgspec", "msgspec", "msgspec.json", "msgspec.json.encode(arr.tolist()) -> bytes", "obj",
        _tolist(lambda m: m.encode),
    ),
    Form(
        "json-str", "json", "json", "json.dumps(arr.tolist(), default=lambda o: o.isoformat()) -> str", "obj",
        _tolist(_json_isoformat),
    ),
]

WORKLOADS = {
    "datetimes": ["datetimes-naive", "datetimes-utc", "datetimes-zoneinfo"],
    "numpy": [
        f"numpy-{dtype}-{shape}"
        for dtype in ("float64", "float32", "int64", "bool", "datetime64")
        for shape in ("1d", "2d")
    ],
}


def forms(doc: str) -> list[Form]:
    return DATETIME_FORMS if doc.startswith("datetimes-") else NUMPY_FORMS


def build(doc: str) -> Any:
    """Makes the object a workload document names; raises Unavailable if it cannot."""
    if doc.startswith("datetimes-"):
        return _datetimes(doc.removeprefix("datetimes-"))
    _, dtype, shape = doc.split("-")
    return _array(dtype, shape)


def _datetimes(kind: str) -> list[datetime.datetime]:
    start = datetime.datetime(2024, 1, 1)
    # A step of 5 min 15 s over a whole year, varied microseconds, and every
    # tenth value on a whole second (encoders may omit the fraction there).
    values = [
        start + datetime.timedelta(seconds=315 * i, microseconds=(i * 300_007) % 1_000_000 if i % 10 else 0)
        for i in range(COUNT_DATETIMES)
    ]
    if kind == "naive":
        return values
    values = [v.replace(tzinfo=datetime.UTC) for v in values]
    if kind == "utc":
        return values
    try:
        import zoneinfo

        zone = zoneinfo.ZoneInfo(ZONE)
    except Exception as exc:  # no system tz database and no tzdata package
        raise Unavailable(f"zoneinfo {ZONE}: {describe(exc)}") from exc
    # Converted from UTC instants, as real data is: no local time falls in a
    # daylight-saving gap, and the repeated hour carries fold=1 where due.
    return [v.astimezone(zone) for v in values]


def _array(dtype: str, shape: str):
    try:
        import numpy as np
    except Exception as exc:
        raise Unavailable("numpy: " + describe(exc)) from exc
    rng = np.random.default_rng(20240101)
    if dtype in ("float64", "float32"):
        arr = (rng.standard_normal(COUNT_NUMPY) * 1000.0).astype(dtype)
    elif dtype == "int64":
        arr = rng.integers(-(2**53), 2**53, COUNT_NUMPY, dtype=np.int64)
    elif dtype == "bool":
        arr = rng.random(COUNT_NUMPY) < 0.5
    else:  # seconds since 2000, spread over ~30 years
        seconds = rng.integers(0, 10**9, COUNT_NUMPY).astype("timedelta64[s]")
        arr = np.datetime64("2000-01-01T00:00:00", "s") + seconds
    return arr.reshape(1000, 1000) if shape == "2d" else arr


def inputs_for(doc: str) -> dict[str, Any]:
    return {"obj": build(doc)}


def classify_error(form: Form, exc: BaseException) -> str:
    """A vornide build that refuses the type has not implemented it yet."""
    if form.library == "vornide" and isinstance(exc, (TypeError, NotImplementedError)):
        return "unsupported"
    return "error"


def check(doc: str, out: Any, obj: Any) -> str:
    text = out.decode() if isinstance(out, (bytes, bytearray)) else out
    try:
        back = json.loads(text)
    except ValueError as exc:
        return "output is not JSON: " + describe(exc)
    if doc.startswith("datetimes-"):
        # Wall time and offset, not ==: aware datetimes in a repeated hour
        # never compare equal across time zones (PEP 495).
        same = len(back) == len(obj) and all(
            (p := datetime.datetime.fromisoformat(s)).replace(tzinfo=None) == d.replace(tzinfo=None)
            and p.utcoffset() == d.utcoffset()
            for s, d in zip(back, obj)
        )
        return "ok" if same else "datetimes differ"
    import numpy as np

    if obj.dtype.kind == "M":
        flat = [datetime.datetime.fromisoformat(s).replace(tzinfo=None) for s in np.ravel(np.array(back))]
        back = np.array(flat, dtype=obj.dtype).reshape(obj.shape)
    else:
        back = np.array(back, dtype=obj.dtype)
    return "ok" if back.shape == obj.shape and bool((back == obj).all()) else "array differs"
