"""Shared services of the factor-group backtests: market matrix alignment and small statistics.

The strategy engine (``kelvora.backtest._portfolio_engine``) imports the three services below
when it is initialised. ``_build_market_arrays`` sits on the backtest's hot path: at a few
thousand dates by a few thousand instruments the market matrices are about a gigabyte, so it
hands back views of the caller's data whenever the requested dates are a contiguous run of a
matrix's rows and the requested columns a contiguous run of its columns. Anything else is
copied by the engine's native gather into a new array of the matrix's own memory order, at
memory speed, with missing dates and instruments filled.
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["_build_market_arrays", "_with_datetime_index", "safe_sharpe"]

# Order of the returned mapping; the engine reads it by key.
_FLOAT_KEYS = ("close_arr", "prev_close_arr", "buy_price_arr", "sell_price_arr", "split_arr", "dividend_arr")


def _positions(labels: pd.Index, wanted: pd.Index) -> np.ndarray:
    """Positions of ``wanted`` in ``labels`` (-1 where missing); refuses duplicate labels like reindex."""
    if labels.equals(wanted):
        return np.arange(len(wanted), dtype=np.intp)
    return labels.get_indexer(wanted)


def _label_kind(labels: pd.Index) -> str:
    """What a user recognises the labels by: their type (str, Timestamp, int), "absent" for
    none, or the types of an object index that holds several. Only read to word an error."""
    if len(labels) == 0:
        return "absent"
    if labels.dtype != object:
        return type(labels[:1].tolist()[0]).__name__
    kinds = list(dict.fromkeys(type(label).__name__ for label in labels))
    return kinds[0] if len(kinds) == 1 else f"of mixed kinds ({', '.join(kinds)})"


def _shown(label: Any) -> str:
    # Text quoted, so that a stray blank or a prefix shows.
    return repr(label) if isinstance(label, str) else str(label)


def _zone(labels: pd.DatetimeIndex) -> str:
    return "without a time zone" if labels.tz is None else f"in time zone {labels.tz}"


def _time_of_day(labels: pd.DatetimeIndex) -> str:
    present = labels[labels.notna()]
    off_midnight = present[present != present.normalize()]
    if len(off_midnight) == 0:
        return "at midnight"
    return f"with a time of day ({off_midnight[0]:%H:%M:%S} on {off_midnight[0]:%Y-%m-%d})"


def _sharing_nothing(labels: pd.Index, wanted: pd.Index, axis: str) -> str:
    """How a matrix's labels differ from the weights', when none of them is among the weights'."""
    mine, theirs = _label_kind(labels), _label_kind(wanted)
    if mine != theirs:
        return f"its {axis}s are {mine}, the weights' are {theirs}"
    # Labels of one type that still never match: say what tells them apart.
    if isinstance(labels, pd.DatetimeIndex) and isinstance(wanted, pd.DatetimeIndex):
        if str(labels.tz) != str(wanted.tz):
            return f"its {axis}s are {mine} {_zone(labels)}, the weights' are {mine} {_zone(wanted)}"
        mine_time, their_time = _time_of_day(labels), _time_of_day(wanted)
        if mine_time != their_time:
            return f"its {axis}s are {mine} {mine_time}, the weights' are {mine} {their_time}"
    return (
        f"both are {mine}, but none of its {axis}s is one of the weights' (its first is "
        f"{_shown(labels[:1].tolist()[0])}, the weights' first is {_shown(wanted[:1].tolist()[0])})"
    )


class _Positions:
    """Positions of the requested labels in each matrix's axis, with the slice that selects
    them when they are a run, looked up once per distinct axis: the matrices of one market
    usually share their dates and their instruments."""

    def __init__(self, wanted: pd.Index, axis: str):
        self._wanted = wanted
        self._axis = axis
        self._known: list[tuple[pd.Index, np.ndarray, slice | None, bool]] = []

    def __call__(self, labels: pd.Index, name: str) -> tuple[np.ndarray, slice | None]:
        """Refuses, naming the matrix ``name``, an axis that shares no label with the wanted
        ones: that is almost always a mistake (text dates read from a file beside Timestamp
        weights, a transposed matrix, another market's codes) that would otherwise run as a
        backtest on nothing but missing values."""
        for known, pos, run, shared in self._known:
            if known is labels or known.equals(labels):
                break
        else:
            pos = _positions(labels, self._wanted)
            run = _contiguous(pos)
            shared = len(self._wanted) == 0 or run is not None or bool((pos >= 0).any())
            self._known.append((labels, pos, run, shared))
        if not shared:
            raise ValueError(
                f"{name} shares no {self._axis} with the weights: "
                f"{_sharing_nothing(labels, self._wanted, self._axis)}"
            )
        return pos, run


def _contiguous(pos: np.ndarray) -> slice | None:
    """The slice that selects ``pos`` when it is an increasing run without gaps, else None."""
    n = len(pos)
    if n == 0:
        return slice(0, 0)
    start = int(pos[0])
    if start < 0 or int(pos[-1]) - start != n - 1:
        return None
    if n > 1 and not bool(np.all(np.diff(pos) == 1)):
        return None
    return slice(start, start + n)


def _require_frame(frame: Any) -> pd.DataFrame:
    # Alignment works on labels; a bare array has none to align by.
    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"market matrix must be a pandas DataFrame, got {type(frame).__name__}")
    return frame


def _frame_values(frame: pd.DataFrame, dtype: np.dtype) -> np.ndarray:
    """The frame's values as ``dtype`` without a copy where they already have it.

    Missing values of nullable or object columns become NaN; text that is no number raises.
    """
    values = frame.to_numpy()
    if values.dtype == dtype:
        return values
    return frame.to_numpy(dtype=np.float64, na_value=np.nan)


def _select(values: np.ndarray, rows: tuple[np.ndarray, slice | None], cols: tuple[np.ndarray, slice | None],
            fill) -> np.ndarray:
    (row_pos, row_slice), (col_pos, col_slice) = rows, cols
    if values.shape[0] == 0 or values.shape[1] == 0:
        # Nothing to take from: every requested cell is missing.
        return np.full((len(row_pos), len(col_pos)), fill, dtype=values.dtype)
    if row_slice is not None and col_slice is not None:
        return values[row_slice, col_slice]
    # A copy in the source's memory order, each run of consecutive dates of an instrument
    # copied at once and on a few threads: numpy's take along the columns of a column-major
    # matrix walks it across its rows and hands back a row-major array. Imported here because
    # the engine module imports this one while it initialises.
    from kelvora.backtest._portfolio_engine import _gather_matrix

    return _gather_matrix(values, row_pos, col_pos, fill)


def _axes(frame: pd.DataFrame, dates: _Positions, columns: _Positions, name: str):
    return dates(frame.index, name), columns(frame.columns, name)


def _align_float(frame: Any, dates: _Positions, columns: _Positions, name: str) -> np.ndarray:
    frame = _require_frame(frame)
    rows, cols = _axes(frame, dates, columns, name)
    return _select(_frame_values(frame, np.dtype(np.float64)), rows, cols, np.nan)


def _align_flag(frame: Any, dates: _Positions, columns: _Positions, missing: bool, name: str) -> np.ndarray:
    """Boolean matrix aligned to the dates and columns; absent or missing flags read as ``missing``."""
    frame = _require_frame(frame)
    rows, cols = _axes(frame, dates, columns, name)
    values = frame.to_numpy()
    if values.dtype != np.bool_:
        numeric = _frame_values(frame, np.dtype(np.float64))
        values = np.where(np.isnan(numeric), missing, numeric != 0)
    return _select(values, rows, cols, missing)


def _build_market_arrays(
    dates,
    columns,
    can_buy_stock,
    cant_sell_stock,
    split_factor,
    dividend_factor,
    close_price,
    prev_close,
    buy_price,
    sell_price,
) -> dict[str, np.ndarray]:
    """Align the eight market matrices to ``dates`` (rows) and ``columns``.

    Returns read-only-safe arrays keyed "prev_close_arr", "can_buy_arr", "cant_sell_arr",
    "close_arr", "buy_price_arr", "sell_price_arr", "split_arr", "dividend_arr". Prices and
    factors are float64 with NaN where the matrix has no value. A date or instrument missing
    from a flag matrix means "may not buy" and "may sell". The arrays may be views of the
    caller's data: never write into them.

    A matrix that shares no date or no instrument with the requested ones raises ValueError
    naming it and saying how its labels differ. ``close_price`` is checked too: the pipeline
    aligns the weights to it before asking for anything, so only a direct caller can meet that
    error (weights that share nothing with it are the pipeline's empty result).
    """
    dates = _Positions(pd.Index(dates), "date")
    columns = _Positions(pd.Index(columns), "instrument")
    return {
        "prev_close_arr": _align_float(prev_close, dates, columns, "prev_close"),
        "can_buy_arr": _align_flag(can_buy_stock, dates, columns, False, "can_buy_stock"),
        "cant_sell_arr": _align_flag(cant_sell_stock, dates, columns, False, "cant_sell_stock"),
        "close_arr": _align_float(close_price, dates, columns, "close_price"),
        "buy_price_arr": _align_float(buy_price, dates, columns, "buy_price"),
        "sell_price_arr": _align_float(sell_price, dates, columns, "sell_price"),
        "split_arr": _align_float(split_factor, dates, columns, "split_factor"),
        "dividend_arr": _align_float(dividend_factor, dates, columns, "dividend_factor"),
    }


def safe_sharpe(returns, periods: int = 252) -> float:
    """Annualised Sharpe ratio: mean over sample standard deviation times sqrt(periods).

    NaN for fewer than two values, a zero or non-finite deviation.
    """
    values = np.asarray(pd.Series(returns, dtype=np.float64).dropna(), dtype=np.float64)
    if values.size < 2:
        return float("nan")
    with np.errstate(invalid="ignore", over="ignore"):
        std = float(np.std(values, ddof=1))
        if not math.isfinite(std) or std == 0.0:
            return float("nan")
        return float(np.mean(values) / std * math.sqrt(periods))


# The resolution of pandas' own date ranges (nanoseconds under pandas 2, microseconds from
# pandas 3 on): integer dates are given it, so that a table dated 20240105 and one dated by
# Timestamps come out alike.
_DATE_UNIT = pd.date_range("2000-01-03", periods=1).unit


def _from_yyyymmdd(index: pd.Index) -> pd.DatetimeIndex:
    """Integer labels read as YYYYMMDD, as ``kelvora.dates`` reads an integer date; a missing
    label becomes NaT. A label that names no calendar day raises ValueError naming it."""
    missing = np.asarray(index.isna(), dtype=bool)
    raw = index.to_numpy()
    if raw.dtype.kind not in "iu":
        # Python ints of an object index (any size) or a nullable integer index.
        raw = np.where(missing, 10000101, index.to_numpy(dtype=object))
    in_range = ~missing & (raw >= 10000101) & (raw <= 99991231)
    number = np.where(in_range, raw, 10000101).astype(np.int64)
    year, month_day = np.divmod(number, 10000)
    month, day = np.divmod(month_day, 100)
    ok = in_range & (month >= 1) & (month <= 12) & (day >= 1)
    month_start = np.where(ok, (year - 1970) * 12 + month - 1, 0).astype("datetime64[M]")
    days = month_start.astype("datetime64[D]") + np.where(ok, day - 1, 0).astype("timedelta64[D]")
    # A day past the month's end lands in the next month.
    ok &= days.astype("datetime64[M]") == month_start
    bad = np.flatnonzero(~ok & ~missing)
    if len(bad):
        label = index[bad[0]]
        raise ValueError(
            f"date label {int(label)} is not a calendar date: integer dates are read as YYYYMMDD, like 20240105"
        )
    days[missing] = np.datetime64("NaT", "D")
    out = pd.DatetimeIndex(days, name=index.name)
    try:
        return out.as_unit(_DATE_UNIT)
    except pd.errors.OutOfBoundsDatetime:
        # Beyond what the finer unit holds (nanoseconds end in 2262): kept in seconds.
        return out


def _with_datetime_index(frame: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``frame`` indexed by its dates as date-times.

    Integer labels, in an integer index or as the ints of an object index, are dates written
    YYYYMMDD (20240105), the way A-share tables date their rows and ``kelvora.dates`` reads an
    integer date, never nanoseconds after 1970; one that names no calendar day raises
    ValueError naming it. Any other index goes through ``pd.to_datetime``.
    """
    out = frame.copy()
    index = out.index
    if pd.api.types.is_integer_dtype(index.dtype):
        out.index = _from_yyyymmdd(index)
    elif index.dtype == object and pd.api.types.infer_dtype(index, skipna=True) == "integer":
        out.index = _from_yyyymmdd(index)
    elif index.dtype == object and pd.api.types.infer_dtype(index, skipna=False) == "mixed-integer":
        # Ints beside labels of other kinds: each int read as YYYYMMDD, the rest as pandas reads them.
        is_int = np.fromiter(
            (isinstance(label, numbers.Integral) and not isinstance(label, bool) for label in index),
            dtype=bool, count=len(index),
        )
        labels = index.to_numpy(dtype=object, copy=True)
        labels[is_int] = _from_yyyymmdd(pd.Index(labels[is_int], dtype=object)).to_numpy(dtype=object)
        out.index = pd.to_datetime(pd.Index(labels, dtype=object, name=index.name))
    else:
        out.index = pd.to_datetime(index)
    return out
