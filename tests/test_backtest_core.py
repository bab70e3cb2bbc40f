"""Factor-group core services that the strategy engine imports."""

import math

import numpy as np
import pandas as pd
import pytest

from kelvora.backtest._core import _build_market_arrays, _with_datetime_index, safe_sharpe

KEYS = ["prev_close_arr", "can_buy_arr", "cant_sell_arr", "close_arr", "buy_price_arr", "sell_price_arr",
        "split_arr", "dividend_arr"]
DATES = pd.date_range("2024-01-01", periods=6)
COLS = ["A", "B", "C"]


def market(dates=DATES, cols=COLS, flags=(True, False)):
    n, m = len(dates), len(cols)
    values = np.arange(n * m, dtype=float).reshape(n, m) + 1.0
    floats = pd.DataFrame(values, index=dates, columns=cols)
    can_buy = pd.DataFrame(np.full((n, m), flags[0]), index=dates, columns=cols)
    cant_sell = pd.DataFrame(np.full((n, m), flags[1]), index=dates, columns=cols)
    return [can_buy, cant_sell, floats, floats * 2, floats * 3, floats * 4, floats * 5, floats * 6]


class TestBuildMarketArrays:
    def test_keys_and_contiguous_selection_are_views(self):
        frames = market()
        out = _build_market_arrays(DATES[1:5], pd.Index(COLS[1:]), *frames)
        assert list(out) == KEYS
        close = frames[4]
        np.testing.assert_array_equal(out["close_arr"], close.iloc[1:5, 1:].to_numpy())
        for key in KEYS:
            assert out[key].shape == (4, 2)
        assert np.shares_memory(out["close_arr"], close.to_numpy())
        assert out["can_buy_arr"].dtype == np.bool_ and out["split_arr"].dtype == np.float64

    def test_reordered_and_missing_labels(self):
        frames = market()
        dates = pd.DatetimeIndex([DATES[3], DATES[0], pd.Timestamp("2030-01-01")])
        cols = pd.Index(["C", "Z", "A"])
        out = _build_market_arrays(dates, cols, *frames)
        close = out["close_arr"]
        assert close[0, 0] == frames[4].loc[DATES[3], "C"] and close[1, 2] == frames[4].loc[DATES[0], "A"]
        assert np.isnan(close[2]).all() and np.isnan(close[:, 1]).all()
        # Absent flags: may not buy, may sell.
        assert not out["can_buy_arr"][2].any() and not out["can_buy_arr"][:, 1].any()
        assert not out["cant_sell_arr"][2].any()
        assert out["can_buy_arr"][0, 0] and out["can_buy_arr"][1, 2]

    def test_flags_with_missing_values(self):
        frames = market(flags=(True, True))
        frames[0] = frames[0].astype(object)
        frames[0].iloc[0, 0] = None
        frames[1] = frames[1].astype(float)
        frames[1].iloc[0, 0] = np.nan
        out = _build_market_arrays(DATES, pd.Index(COLS), *frames)
        assert not out["can_buy_arr"][0, 0] and out["can_buy_arr"][0, 1]
        assert not out["cant_sell_arr"][0, 0] and out["cant_sell_arr"][0, 1]

    def test_empty_matrices_read_as_missing(self):
        frames = market()
        frames[0] = pd.DataFrame()
        frames[4] = pd.DataFrame(index=DATES)
        out = _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)
        assert out["close_arr"].shape == (5, 3) and np.isnan(out["close_arr"]).all()
        assert out["can_buy_arr"].shape == (5, 3) and not out["can_buy_arr"].any()

    def test_callers_data_untouched(self):
        frames = market()
        copies = [f.copy() for f in frames]
        _build_market_arrays(pd.DatetimeIndex([DATES[2], pd.Timestamp("2031-01-01")]), pd.Index(["B", "Q"]), *frames)
        for f, c in zip(frames, copies):
            pd.testing.assert_frame_equal(f, c)

    @pytest.mark.parametrize("bad, error", [
        (lambda f: f.to_numpy(), TypeError),
        (lambda f: pd.concat([f, f.iloc[:1]]), Exception),  # duplicate dates cannot be aligned
        (lambda f: f.astype(object).where(f > 3, "x"), ValueError),
    ], ids=["array", "duplicate-dates", "text"])
    def test_bad_matrices(self, bad, error):
        frames = market()
        frames[4] = bad(frames[4])
        with pytest.raises(error):
            _build_market_arrays(DATES[1:], pd.Index(COLS), *frames)


class TestSafeSharpe:
    @pytest.mark.parametrize("values", [[], [0.01], [0.02, 0.02, 0.02], [np.nan, 0.01]])
    def test_nan_when_undefined(self, values):
        assert math.isnan(safe_sharpe(pd.Series(values, dtype=float)))

    def test_value_and_periods(self):
        s = pd.Series([0.01, -0.02, 0.03, 0.005])
        want = s.mean() / s.std(ddof=1)
        assert safe_sharpe(s) == pytest.approx(want * math.sqrt(252))
        assert safe_sharpe(s, periods=52) == pytest.approx(want * math.sqrt(52))


def test_with_datetime_index_is_a_copy():
    frame = pd.DataFrame({"daily_return": [0.1, 0.2]}, index=["2024-01-05", "2024-01-08"])
    out = _with_datetime_index(frame)
    assert isinstance(out.index, pd.DatetimeIndex) and list(out.columns) == ["daily_return"]
    out.iloc[0, 0] = 9.0
    assert frame.iloc[0, 0] == 0.1 and frame.index[0] == "2024-01-05"
