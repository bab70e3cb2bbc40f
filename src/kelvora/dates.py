"""Date values accepted by the query services, and their one wire form."""

from __future__ import annotations

import datetime as _dt
import numbers as _numbers
import re as _re
from typing import Union

__all__ = ["DateLike", "normalize_date"]

# pandas Timestamps are datetime subclasses, so they need no entry of their own and this
# module need not import pandas.
DateLike = Union[int, str, _dt.date, _dt.datetime]

_DASHED = _re.compile(r"([0-9]{4})-([0-9]{2})-([0-9]{2})")
_COMPACT = _re.compile(r"([0-9]{4})([0-9]{2})([0-9]{2})")


def _from_parts(year: str, month: str, day: str, shown: object) -> str:
    try:
        return _dt.date(int(year), int(month), int(day)).isoformat()
    except ValueError:
        raise ValueError(f"not a calendar date: {shown!r}") from None


def normalize_date(value: DateLike) -> str:
    """Return ``value`` as "YYYY-MM-DD" text, the form the API takes.

    Accepted: an integer YYYYMMDD (20240105), text "YYYY-MM-DD" or "YYYYMMDD" (surrounding
    blanks ignored), a ``datetime.date``, a ``datetime.datetime`` or a pandas ``Timestamp``
    (its own calendar day; the time of day and any time zone are dropped).
    Anything else raises ``TypeError``; a value of an accepted kind that names no real
    calendar day raises ``ValueError``.
    """
    if isinstance(value, _dt.datetime):
        # pandas' NaT is a datetime too, and the only one not equal to itself.
        if value != value:
            raise ValueError("a missing date (NaT) has no calendar day")
        return _dt.date(value.year, value.month, value.day).isoformat()
    if isinstance(value, _dt.date):
        return value.isoformat()
    if isinstance(value, str):
        text = value.strip()
        match = _DASHED.fullmatch(text) or _COMPACT.fullmatch(text)
        if match is None:
            raise ValueError(f"date text must be YYYY-MM-DD or YYYYMMDD, got {value!r}")
        return _from_parts(*match.groups(), value)
    # True and False are ints to the host but never dates to a caller.
    if isinstance(value, _numbers.Integral) and not isinstance(value, bool):
        number = int(value)
        if not 10000101 <= number <= 99991231:
            raise ValueError(f"integer date must be YYYYMMDD, got {number!r}")
        text = f"{number:08d}"
        return _from_parts(text[:4], text[4:6], text[6:], number)
    raise TypeError(
        "date must be an int YYYYMMDD, str, datetime.date, datetime.datetime or "
        f"pandas.Timestamp, got {type(value).__name__}"
    )
