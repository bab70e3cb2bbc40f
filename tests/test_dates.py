"""The one wire form of every date the query services send."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest

from kelvora.dates import normalize_date


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (20240105, "2024-01-05"),
        (np.int64(20240105), "2024-01-05"),
        ("2024-01-05", "2024-01-05"),
        ("20240105", "2024-01-05"),
        (" 2024-01-05\n", "2024-01-05"),
        (dt.date(2024, 1, 5), "2024-01-05"),
        (dt.datetime(2024, 1, 5, 23, 59, 59), "2024-01-05"),
        # The day where the value lives, not the day in UTC.
        (dt.datetime(2024, 1, 5, 1, 0, tzinfo=dt.timezone(dt.timedelta(hours=8))), "2024-01-05"),
        (pd.Timestamp("2024-01-05 15:00"), "2024-01-05"),
        (pd.Timestamp("2024-01-05 01:00", tz="Asia/Shanghai"), "2024-01-05"),
        (20240229, "2024-02-29"),
    ],
)
def test_accepted_forms(value, expected):
    assert normalize_date(value) == expected


@pytest.mark.parametrize(
    "value",
    [
        20230229,  # no leap day that year
        20241301,
        2024015,  # seven digits
        202401050,
        -20240105,
        "2024-1-5",
        "2024/01/05",
        "2024-01-05T10:00",
        "",
        "２０２４０１０５",  # full-width digits are not a date to the server
        "2024-02-30",
        pd.NaT,
    ],
)
def test_values_naming_no_day_are_value_errors(value):
    with pytest.raises(ValueError):
        normalize_date(value)


@pytest.mark.parametrize("value", [None, True, 20240105.0, b"20240105", [2024, 1, 5], np.datetime64("2024-01-05")])
def test_other_kinds_are_type_errors(value):
    with pytest.raises(TypeError, match=type(value).__name__):
        normalize_date(value)
