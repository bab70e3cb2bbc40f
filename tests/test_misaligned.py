"""The engine reads frames over buffers at any address.

A numpy array need not be aligned: a frame built without a copy over
``np.frombuffer(buf, offset=1)``, or over a field of a packed record array, hands the engine
float64 cells at odd addresses. Every kernel that reads the caller's buffer in place (the VWAP
kernel on both of its paths, the scans of the weight matrix, the gather of a wider market)
must give exactly the results of aligned copies of the same matrices. Under the
``-fsanitize=undefined`` build that CI runs these tests against (see .ci/run), a load that
assumes alignment stops the process here.
"""

import numpy as np
import pandas as pd
import pytest

from engine_oracle import assert_same_result

from kelvora.backtest import _portfolio_engine as pe

MARKET = ("can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor", "close_price", "prev_close",
          "buy_price", "sell_price")

# How the odd-address copy of a matrix is laid out: contiguous columns (pandas' own layout) or
# rows, one byte past an aligned address; or the value field of a packed record (tag byte
# first, nine bytes a record), records in either order.
LAYOUTS = ["offset-F", "offset-C", "record-F", "record-C"]


def market_values(seed, n_days, n_stocks):
    """Weights and the eight market matrices as plain arrays, with NaN, blocks, splits, dividends."""
    rng = np.random.default_rng(seed)
    close = 10.0 * np.exp(np.cumsum(rng.normal(0, 0.02, (n_days, n_stocks)), axis=0))
    prev = np.vstack([close[:1], close[:-1]])
    prev[rng.random(prev.shape) < 0.01] = np.nan
    weights = rng.uniform(-0.01, 0.05, (n_days, n_stocks))
    weights[rng.random(weights.shape) < 0.4] = np.nan
    weights[rng.integers(0, n_days, 3)] = np.nan  # whole dates without a signal
    split = np.where(rng.random(close.shape) < 0.01, 2.0, np.nan)
    dividend = np.where(rng.random(close.shape) < 0.02, 0.1, np.nan)
    values = dict(
        can_buy_stock=rng.random(close.shape) > 0.1, cant_sell_stock=rng.random(close.shape) < 0.1,
        split_factor=split, dividend_factor=dividend, close_price=close, prev_close=prev,
        buy_price=close * rng.uniform(0.98, 1.02, close.shape),
        sell_price=close * rng.uniform(0.98, 1.02, close.shape),
    )
    return weights, values


def at_odd_address(values, layout):
    """A copy of ``values`` whose cells start at odd addresses, laid out as ``layout``."""
    kind, order = layout.split("-")
    if kind == "offset":
        size = values.size * values.itemsize
        buf = np.zeros(size + 64, dtype=np.uint8)
        start = (-buf.ctypes.data) % 64 + 1  # one byte past a 64-byte boundary
        out = np.frombuffer(buf, dtype=values.dtype, offset=start, count=values.size)
        out = out.reshape(values.shape, order=order)
    else:
        packed = np.dtype([("tag", np.uint8), ("value", values.dtype)])  # no padding: itemsize 1 + 8
        out = np.zeros(values.shape, dtype=packed, order=order)["value"]
    out[...] = values
    return out


def aligned_copy(values, layout):
    return np.array(values, order=layout.split("-")[1])


def frame(values, dates, columns, misaligned):
    df = pd.DataFrame(values, index=dates, columns=columns, copy=False)
    if misaligned and values.dtype == np.float64:
        # The frame must hand out the odd-address buffer itself, or this test checks nothing.
        held = df.to_numpy()
        assert np.shares_memory(held, values) and not held.flags.aligned
    return df


def frames(values, layout, misaligned, dates, columns):
    """Frames over ``values`` (name to array): odd-address copies, or aligned ones."""
    place = at_odd_address if misaligned else aligned_copy
    return {name: frame(place(v, layout), dates, columns, misaligned) for name, v in values.items()}


def axes(n_days, n_stocks):
    return pd.date_range("2020-01-02", periods=n_days, freq="B"), [f"{600000 + k:06d}.SH" for k in range(n_stocks)]


def both_ways(values, layout, dates, columns):
    return frames(values, layout, True, dates, columns), frames(values, layout, False, dates, columns)


def bits(series):
    return series.to_numpy(dtype=np.float64).view(np.int64)


def run_vwap(f):
    return pe.calc_strategy_vwap_daily_return(f["weights"], **{name: f[name] for name in MARKET})


def run_pipeline(weights, f):
    return pe.run_strategy_backtest_core(weights, **{name: f[name] for name in MARKET}, plot_image_kind=None)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_vwap_kernel(layout):
    weights, values = market_values(1, 70, 23)
    odd, aligned = both_ways({"weights": weights, **values}, layout, *axes(70, 23))
    got, want = run_vwap(odd), run_vwap(aligned)
    assert len(want) > 50
    pd.testing.assert_index_equal(got.index, want.index)
    np.testing.assert_array_equal(bits(got), bits(want))


def test_vwap_kernel_threaded_columns():
    # Large enough for the column-major kernel to work on several threads.
    weights, values = market_values(2, 600, 1900)
    odd, aligned = both_ways({"weights": weights, **values}, "offset-F", *axes(600, 1900))
    np.testing.assert_array_equal(bits(run_vwap(odd)), bits(run_vwap(aligned)))


@pytest.mark.parametrize("layout", LAYOUTS)
def test_pipeline(layout):
    # The pipeline also scans the weight matrix in place: its dates and instruments with a
    # value, its holding count and turnover.
    weights, values = market_values(3, 90, 17)
    odd, aligned = both_ways({"weights": weights, **values}, layout, *axes(90, 17))
    got, want = run_pipeline(odd["weights"], odd), run_pipeline(aligned["weights"], aligned)
    assert len(want.daily_return) > 60
    assert_same_result(got, want)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_wide_market_gather(layout):
    # Market matrices over more dates and instruments, in another column order, are gathered
    # to the weights' dates and instruments from their odd-address buffers.
    weights, values = market_values(4, 80, 19)
    dates, columns = axes(80, 19)
    rng = np.random.default_rng(9)
    wide_dates = pd.date_range(end=dates[0] - pd.Timedelta(days=1), periods=12, freq="B").append(dates)
    names = columns + [f"{k:06d}.SZ" for k in range(7)]
    wide_columns = [names[k] for k in rng.permutation(len(names))]

    def widen(v):
        out = pd.DataFrame(v, index=dates, columns=columns).reindex(index=wide_dates, columns=wide_columns)
        return out.to_numpy(dtype=v.dtype, na_value=False if v.dtype == bool else np.nan)

    odd, aligned = both_ways({name: widen(v) for name, v in values.items()}, layout, wide_dates, wide_columns)
    w = pd.DataFrame(weights, index=dates, columns=columns)
    assert_same_result(run_pipeline(w, odd), run_pipeline(w, aligned))
    rows, cols = np.arange(12, 92), np.arange(len(wide_columns))[::-1]
    for name in ("close_price", "can_buy_stock"):
        np.testing.assert_array_equal(pe._gather_matrix(odd[name].to_numpy(), rows, cols, 0),
                                      pe._gather_matrix(aligned[name].to_numpy(), rows, cols, 0))


def test_gather_positions_at_odd_addresses():
    # The gather's row and column positions are read through a plain pointer too.
    values = np.arange(42.0).reshape(6, 7, order="F")
    rows, cols = np.array([5, -1, 0, 2]), np.array([6, 1, 1, -1, 3])
    got = pe._gather_matrix(values, at_odd_address(rows, "offset-C"), at_odd_address(cols, "offset-C"), np.nan)
    np.testing.assert_array_equal(got, pe._gather_matrix(values, rows, cols, np.nan))
