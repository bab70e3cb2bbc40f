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
    """What a user recognises a label by: the type of the first one (str, Timestamp, int)."""
    if len(labels) == 0:
        return "absent"
    return type(labels[:1].tolist()[0]).__name__


class _Positions:
    """Positions of the requested labels in each matrix's axis, with the slice that selects
    them when they are a run, looked up once per distinct axis: the matrices of one market
    usually share their dates and their instruments."""

    def __init__(self, wanted: pd.Index, axis: str):
        self._wanted = wanted
        self._axis = axis
        self._known: list[tuple[pd.Index, np.ndarray, slice | None, bool]] = []

    def __call__(self, labels: pd.Index, name: str | None = None) -> tuple[np.ndarray, slice | None]:
        """``name`` asks for the check that the axis shares at least one label with the wanted
        ones: a matrix that shares none is almost always a mistake (text dates read from a file
        beside Timestamp weights, a transposed matrix, another market's codes) that would
        otherwise run as a backtest on nothing but missing values."""
        for known, pos, run, shared in self._known:
            if known is labels or known.equals(labels):
                break
        else:
            pos = _positions(labels, self._wanted)
            run = _contiguous(pos)
            shared = len(self._wanted) == 0 or run is not None or bool((pos >= 0).any())
            self._known.append((labels, pos, run, shared))
        if name is not None and not shared:
            raise ValueError(
                f"{name} shares no {self._axis} with the weights: its {self._axis}s are "
                f"{_label_kind(labels)}, the weights' are {_label_kind(self._wanted)}"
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


def _axes(frame: pd.DataFrame, dates: _Positions, columns: _Positions, name: str | None):
    return dates(frame.index, name), columns(frame.columns, name)


def _align_float(frame: Any, dates: _Positions, columns: _Positions, name: str | None) -> np.ndarray:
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

    A matrix other than ``close_price`` that shares no date or no instrument with the
    requested ones raises ValueError naming it. ``close_price`` is exempt: the pipeline aligns
    the weights to it first, and a weight matrix that shares nothing with it is its empty result.
    """
    dates = _Positions(pd.Index(dates), "date")
    columns = _Positions(pd.Index(columns), "instrument")
    return {
        "prev_close_arr": _align_float(prev_close, dates, columns, "prev_close"),
        "can_buy_arr": _align_flag(can_buy_stock, dates, columns, False, "can_buy_stock"),
        "cant_sell_arr": _align_flag(cant_sell_stock, dates, columns, False, "cant_sell_stock"),
        "close_arr": _align_float(close_price, dates, columns, None),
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


def _with_datetime_index(frame: pd.DataFrame) -> pd.DataFrame:
    """A copy of ``frame`` indexed by its dates as date-times."""
    out = frame.copy()
    out.index = pd.to_datetime(out.index)
    return out
