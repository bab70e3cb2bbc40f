"""Strategy backtest engine: VWAP kernel, result table, statistics, pipeline and record."""

import dataclasses
import math
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from engine_oracle import assert_same_result, reference_pipeline, reference_sharpe, reference_vwap

from kelvora.backtest import _core
from kelvora.backtest import _portfolio_engine as pe

MARKET_NAMES = (
    "can_buy_stock",
    "cant_sell_stock",
    "split_factor",
    "dividend_factor",
    "close_price",
    "prev_close",
    "buy_price",
    "sell_price",
)




def random_market(seed, n_days=60, n_stocks=25, order="F", hostile=True):
    """Weights and eight market matrices on shared dates and instruments."""
    rng = np.random.default_rng(seed)
    dates = pd.date_range("2021-01-04", periods=n_days, freq="B")
    cols = [f"{600000 + k:06d}.SH" for k in range(n_stocks)]

    def frame(values):
        values = np.asfortranarray(values) if order == "F" else np.ascontiguousarray(values)
        return pd.DataFrame(values, index=dates, columns=cols, copy=False)

    close = 10.0 * np.exp(np.cumsum(rng.normal(0, 0.02, (n_days, n_stocks)), axis=0))
    prev = np.vstack([close[:1], close[:-1]])
    buy = close * rng.uniform(0.98, 1.02, close.shape)
    sell = close * rng.uniform(0.98, 1.02, close.shape)
    weights = rng.uniform(-0.02, 0.08, (n_days, n_stocks))
    weights[rng.random(weights.shape) < 0.3] = np.nan
    weights[rng.integers(0, n_days, 4)] = np.nan  # whole rows without signal
    split = np.full(close.shape, np.nan)
    split[rng.random(close.shape) < 0.02] = 2.0
    dividend = np.full(close.shape, np.nan)
    dividend[rng.random(close.shape) < 0.03] = 0.15
    if hostile:
        weights[rng.random(weights.shape) < 0.01] = np.inf
        prev[rng.random(prev.shape) < 0.02] = np.nan
        prev[rng.random(prev.shape) < 0.01] = 0.0
        prev[rng.random(prev.shape) < 0.01] = -3.0
        close[rng.random(close.shape) < 0.02] = np.nan
        buy[rng.random(buy.shape) < 0.02] = np.nan
        sell[rng.random(sell.shape) < 0.02] = np.nan
        sell[rng.random(sell.shape) < 0.002] = np.inf
        split[rng.random(split.shape) < 0.002] = -np.inf
        dividend[rng.random(dividend.shape) < 0.002] = np.inf
    can_buy = rng.random(close.shape) > 0.1
    cant_sell = rng.random(close.shape) < 0.1
    market = dict(
        can_buy_stock=frame(can_buy), cant_sell_stock=frame(cant_sell), split_factor=frame(split),
        dividend_factor=frame(dividend), close_price=frame(close), prev_close=frame(prev),
        buy_price=frame(buy), sell_price=frame(sell),
    )
    return frame(weights), market


FLAG_GAPS = ["whole", "gapped", "nan-cells", "none-cells"]


def gap_flags(market, gaps, seed=0):
    """The market with flag matrices that lack some flags: "gapped" ones miss dates and
    instruments (each matrix others), "nan-cells" hold floats with NaN cells, "none-cells"
    objects with None cells. A missing flag means: may not buy, may sell."""
    if gaps == "whole":
        return market
    rng = np.random.default_rng(seed)
    out = dict(market)
    for name in ("can_buy_stock", "cant_sell_stock"):
        flags = market[name]
        if gaps == "gapped":
            keep_rows = rng.random(len(flags.index)) > 0.2
            keep_cols = rng.permutation(len(flags.columns))[: len(flags.columns) * 3 // 4]
            out[name] = flags.iloc[keep_rows, np.sort(keep_cols)]
        else:
            holes = rng.random(flags.shape) < 0.2
            kind, hole = (float, np.nan) if gaps == "nan-cells" else (object, None)
            out[name] = flags.astype(kind).mask(holes, hole)
    return out


def one_stock(weights, dates=None, **market):
    """One instrument "A"; market values default to a flat price of 10 and no blocks."""
    n = len(weights)
    dates = dates if dates is not None else pd.date_range("2022-03-01", periods=n, freq="B")

    def col(name, default):
        value = market.get(name, default)
        return pd.DataFrame({"A": np.broadcast_to(value, n).copy()}, index=dates)

    frames = dict(
        can_buy_stock=col("can_buy_stock", True), cant_sell_stock=col("cant_sell_stock", False),
        split_factor=col("split_factor", np.nan), dividend_factor=col("dividend_factor", np.nan),
        close_price=col("close_price", 10.0), prev_close=col("prev_close", 10.0),
        buy_price=col("buy_price", 10.0), sell_price=col("sell_price", 10.0),
    )
    return pd.DataFrame({"A": np.asarray(weights, dtype=float)}, index=dates), frames


def snapshot(obj):
    return obj.copy(deep=True)


# --------------------------------------------------------------------------------------------
# VWAP kernel
# --------------------------------------------------------------------------------------------
class TestVwapKernel:
    @pytest.mark.parametrize("flags", FLAG_GAPS)
    @pytest.mark.parametrize("order", ["F", "C"])
    @pytest.mark.parametrize("seed", range(6))
    def test_matches_numpy_transcription(self, seed, order, flags):
        weights, market = random_market(seed, order=order)
        market = gap_flags(market, flags, seed)
        got = pe.calc_strategy_vwap_daily_return(weights, **market)
        want = reference_vwap(weights, **market)
        pd.testing.assert_index_equal(got.index, want.index)
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-10, atol=1e-12)
        assert got.dtype == np.float64 and got.name is None

    def test_matches_with_scalars_and_mixed_orders(self):
        weights, market = random_market(11, n_days=40, n_stocks=70, order="C")
        # A market matrix with the other memory order, and one covering more dates and columns
        # in another order, so it has to be reordered rather than viewed.
        market["close_price"] = pd.DataFrame(np.asfortranarray(market["close_price"].to_numpy()),
                                             index=weights.index, columns=weights.columns)
        wide = market["split_factor"].reindex(columns=list(weights.columns[::-1]) + ["X.SZ"])
        market["split_factor"] = wide.iloc[::-1]
        kwargs = dict(total_money=5e7, fee=3e-4, rule_fee=1e-3, lot_size=100)
        got = pe.calc_strategy_vwap_daily_return(weights, **market, **kwargs)
        want = reference_vwap(weights, **market, **kwargs)
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-10, atol=1e-12)

    def test_non_float_weights_take_the_general_path(self):
        weights, market = random_market(3, hostile=False)
        as_object = weights.astype(object)
        got = pe.calc_strategy_vwap_daily_return(as_object, **market)
        want = reference_vwap(weights, **market)
        np.testing.assert_allclose(got.to_numpy(), want.to_numpy(), rtol=1e-10, atol=1e-12)

    def test_inputs_are_not_modified(self):
        weights, market = random_market(5)
        before = {k: snapshot(v) for k, v in market.items()}
        w_before = snapshot(weights)
        pe.calc_strategy_vwap_daily_return(weights, **market)
        pd.testing.assert_frame_equal(weights, w_before)
        for k, v in market.items():
            pd.testing.assert_frame_equal(v, before[k])

    @pytest.mark.parametrize("weights", [
        [0.25],
        [np.nan, np.nan, np.nan, 0.25],
    ], ids=["single-row", "only-last-row"])
    def test_empty_series_without_calling_market_alignment(self, weights, monkeypatch):
        signal, market = one_stock(weights)
        called = []
        monkeypatch.setattr(pe, "_build_market_arrays", lambda *a: called.append(a))
        got = pe.calc_strategy_vwap_daily_return(signal, **market)
        assert got.empty and got.dtype == np.float64
        assert called == []

    def test_empty_columns(self):
        signal = pd.DataFrame(index=pd.date_range("2022-01-03", periods=3))
        got = pe.calc_strategy_vwap_daily_return(signal, *[signal] * 8)
        assert got.empty

    @pytest.mark.parametrize("prev_close, shares", [(10.0, 2_500_000), (7.0, 3_571_400)])
    def test_whole_lot_targets(self, prev_close, shares):
        # Bought on the second date at close == buy price: the commission alone is booked.
        signal, market = one_stock([0.25, 0.25], prev_close=prev_close, close_price=10.0, buy_price=10.0)
        got = pe.calc_strategy_vwap_daily_return(signal, **market)
        assert list(got.index) == [signal.index[1]]
        assert got.iloc[0] == pytest.approx(shares * -0.001 / 1e8, rel=1e-12)

    def test_sale_cost_and_day_without_signal(self):
        # Bought on day 2, held on day 3 (no move); the all-NaN weight row sells everything on
        # day 4 at 10 against a previous close of 10, and day 5 has nothing left to trade.
        signal, market = one_stock([0.25, 0.25, np.nan, 0.0, 0.0])
        got = pe.calc_strategy_vwap_daily_return(signal, **market)
        assert list(got.index) == list(signal.index[1:])
        np.testing.assert_allclose(got.to_numpy(), [2_500_000 * -0.001 / 1e8, 0.0, 2_500_000 * -0.006 / 1e8, 0.0],
                                   rtol=1e-12)

    # Instrument A at weight 1.0 (10 000 000 shares at 10), B at 0.0; A's price doubles on the
    # third date, when it sells for 18. No costs. Rows of NaN stand for all-NaN weight rows.
    @pytest.mark.parametrize("a_weights, kept, returns", [
        # Between weighted rows: a day without signal, A is sold at that day's sale price.
        ([1.0, np.nan, 1.0, 1.0, 1.0], [1, 2, 3, 4], [0.0, 0.8, 0.0, 0.0]),
        # The same day written as a hold.
        ([1.0, 1.0, 1.0, 1.0, 1.0], [1, 2, 3, 4], [0.0, 1.0, 0.0, 0.0]),
        # Before the first and after the last weighted row: left out as ever.
        ([np.nan, 1.0, 1.0, np.nan, np.nan], [2, 3], [0.0, 0.0]),
        ([1.0, 1.0, np.nan, np.nan, np.nan], [1, 2], [0.0, 1.0]),
        ([np.nan, 1.0, np.nan, 1.0, np.nan], [2, 3, 4], [0.0, 0.0, 0.0]),
    ], ids=["interior", "held", "leading-trailing", "trailing", "leading-interior"])
    @pytest.mark.parametrize("dtype", [float, object], ids=["float", "object"])
    def test_rows_without_any_weight(self, a_weights, kept, returns, dtype):
        dates = pd.date_range("2022-03-01", periods=5, freq="B")
        a = np.array(a_weights)
        weights = pd.DataFrame({"A": a, "B": np.where(np.isnan(a), np.nan, 0.0)}, index=dates)
        close = pd.DataFrame({"A": [10.0, 10.0, 20.0, 20.0, 20.0], "B": 10.0}, index=dates)
        sell = close.copy()
        sell.iloc[2, 0] = 18.0
        market = dict(can_buy_stock=close > 0, cant_sell_stock=close < 0, split_factor=close * np.nan,
                      dividend_factor=close * np.nan, close_price=close,
                      prev_close=close.shift().fillna(10.0), buy_price=close, sell_price=sell)
        costs = dict(fee=0.0, rule_fee=0.0)
        got = pe.calc_strategy_vwap_daily_return(weights.astype(dtype), **market, **costs)
        assert list(got.index) == list(dates[kept])
        np.testing.assert_allclose(got.to_numpy(), returns, rtol=1e-12, atol=1e-15)
        pd.testing.assert_series_equal(got, reference_vwap(weights, **market, **costs), check_freq=False,
                                       check_exact=False, rtol=1e-12, atol=1e-15)
        # A day without signal is the day written as 0.0 in every cell, to the bit.
        first, last = kept[0] - 1, kept[-1] - 1
        zeros = weights.copy()
        zeros.iloc[first:last + 1] = zeros.iloc[first:last + 1].fillna(0.0)
        as_zero = pe.calc_strategy_vwap_daily_return(zeros, **market, **costs)
        np.testing.assert_array_equal(got.to_numpy().view(np.int64), as_zero.to_numpy().view(np.int64))

    def test_blocked_sale_keeps_earning_until_allowed(self):
        close = np.array([10.0, 10.0, 11.0, 12.0])
        prev = np.array([10.0, 10.0, 10.0, 11.0])
        signal, market = one_stock([0.25, 0.0, 0.0, 0.0], close_price=close, prev_close=prev,
                                   buy_price=10.0, sell_price=close,
                                   cant_sell_stock=np.array([False, False, True, False]))
        got = pe.calc_strategy_vwap_daily_return(signal, **market).to_numpy()
        n = 2_500_000
        # Day 3: the sale is blocked and the shares earn the move; day 4: sold at 12 from 11.
        np.testing.assert_allclose(got, [n * -0.001 / 1e8, n * 1.0 / 1e8, n * (12.0 * 0.9994 - 11.0) / 1e8])

    def test_negative_weight_and_split(self):
        # -0.00011 of 1e8 at 10.0 is -5.5 lots: floor gives -6 lots, a short of 1 200 shares.
        # The short is opened by a sale on day 2 and, held, earns the split-adjusted move on day 3.
        signal, market = one_stock([-0.00011] * 3, close_price=np.array([10.0, 10.0, 6.0]),
                                   split_factor=np.array([np.nan, np.nan, 2.0]))
        got = pe.calc_strategy_vwap_daily_return(signal, **market).to_numpy()
        np.testing.assert_allclose(got, [1200 * (10.0 * 0.9994 - 10.0) / 1e8, -1200 * (2.0 * 6.0 - 10.0) / 1e8],
                                   rtol=1e-12)

    def test_dividends_reach_held_and_sold_shares_not_bought_ones(self):
        signal, market = one_stock([0.25, 0.25, 0.0, 0.0], dividend_factor=np.array([np.nan, 0.7, 0.5, 0.3]))
        got = pe.calc_strategy_vwap_daily_return(signal, **market).to_numpy()
        n = 2_500_000
        np.testing.assert_allclose(got, [n * -0.001 / 1e8, n * 0.5 / 1e8, n * (10.0 * 0.9994 - 10.0 + 0.3) / 1e8],
                                   rtol=1e-12)

    @pytest.mark.parametrize("prev_close", [np.nan, 0.0, -1.0, np.inf])
    def test_unusable_previous_close_sells_position(self, prev_close):
        pcs = np.array([10.0, 10.0, prev_close])
        signal, market = one_stock([0.25, 0.25, 0.25], prev_close=pcs)
        got = pe.calc_strategy_vwap_daily_return(signal, **market).to_numpy()
        # Target 0 on day 3: the 2.5M shares are sold; the coefficient uses prev_close as given.
        with np.errstate(all="ignore"):
            coeff = np.nan_to_num(10.0 * 0.9994 - prev_close, nan=0.0)
            want = 2_500_000 * coeff / 1e8
        assert got[-1] == pytest.approx(want, rel=1e-12)

    @pytest.mark.parametrize("arg, value, expected", [
        ("lot_size", "200", "Argument 'lot_size' has incorrect type (expected int, got str)"),
        ("lot_size", None, "Argument 'lot_size' has incorrect type (expected int, got NoneType)"),
    ])
    def test_lot_size_type(self, arg, value, expected):
        signal, market = one_stock([0.25, 0.25])
        with pytest.raises(TypeError) as exc:
            pe.calc_strategy_vwap_daily_return(signal, **market, **{arg: value})
        assert str(exc.value) == expected

    @pytest.mark.parametrize("arg", ["total_money", "fee", "rule_fee"])
    def test_float_scalars_refuse_non_numbers(self, arg):
        signal, market = one_stock([0.25, 0.25])
        with pytest.raises(TypeError):
            pe.calc_strategy_vwap_daily_return(signal, **market, **{arg: None})

    def test_numbers_are_converted(self):
        signal, market = one_stock([0.25, 0.25])
        got = pe.calc_strategy_vwap_daily_return(signal, **market, total_money=np.float32(1e8), fee=0,
                                                 rule_fee=True, lot_size=200.9)
        assert got.iloc[0] == pytest.approx(0.0)

    def test_object_text_weights_raise_clearly(self):
        signal, market = one_stock([0.25, 0.25, 0.25])
        signal = signal.astype(object)
        signal.iloc[0, 0] = "x"
        with pytest.raises(ValueError):
            pe.calc_strategy_vwap_daily_return(signal, **market)

    def test_market_not_a_frame_raises(self):
        signal, market = one_stock([0.25, 0.25])
        market["close_price"] = market["close_price"].to_numpy()
        with pytest.raises(TypeError, match="DataFrame"):
            pe.calc_strategy_vwap_daily_return(signal, **market)

    def test_market_arrays_of_wrong_shape_raise(self, monkeypatch):
        signal, market = one_stock([0.25, 0.25, 0.25])
        real = _core._build_market_arrays

        def short(*args):
            arrays = dict(real(*args))
            arrays["close_arr"] = arrays["close_arr"][:1]
            return arrays

        monkeypatch.setattr(pe, "_build_market_arrays", short)
        with pytest.raises(ValueError, match="close_arr"):
            pe.calc_strategy_vwap_daily_return(signal, **market)

    def test_frame_values_not_matching_its_dates_raise(self):
        # A frame type whose float values have fewer rows than its index: refused, not read past.
        class Short(pd.DataFrame):
            @property
            def _constructor(self):
                return Short

            def to_numpy(self, dtype=None, **kwargs):
                full = pd.DataFrame.to_numpy(self, dtype=dtype, **kwargs)
                return full.astype(object) if dtype is None else full[:1]

        signal, market = one_stock([0.25] * 40)
        with pytest.raises(ValueError, match="do not match"):
            pe.calc_strategy_vwap_daily_return(Short(signal), **market)

    @pytest.mark.parametrize("portfolio", ["dense", "dense-hostile", "sparse", "sparse-overflowing"])
    def test_row_major_copy_gives_the_column_major_bits(self, portfolio):
        # Large enough for the kernel to spread its work over several threads, which read the
        # row-major copy across its rows. Every date's sums must get the same bits.
        hostile = portfolio == "dense-hostile"
        weights, market = random_market(12, n_days=1100, n_stocks=2000, order="F", hostile=hostile)
        if portfolio.startswith("sparse"):
            # A few names at a time, held for a while: most instrument-days idle.
            rng = np.random.default_rng(5)
            held = rng.random(weights.shape) < 0.004
            for _ in range(4):
                held[1:] |= held[:-1] & (rng.random(weights.shape)[1:] < 0.8)
            values = np.where(held, weights.to_numpy(), np.nan)
            if portfolio == "sparse-overflowing":
                # A target too large for a double: the holding turns infinite, its sale NaN, and
                # it stays NaN on every later date, however flat the instrument looks.
                values[400, 7] = 1e305
                market["can_buy_stock"].iloc[401, 7] = True
            weights = pd.DataFrame(np.asfortranarray(values), index=weights.index, columns=weights.columns,
                                   copy=False)
        by_columns = pe.calc_strategy_vwap_daily_return(weights, **market)
        as_rows = {name: pd.DataFrame(np.ascontiguousarray(frame.to_numpy()), index=frame.index,
                                      columns=frame.columns, copy=False) for name, frame in market.items()}
        w_rows = pd.DataFrame(np.ascontiguousarray(weights.to_numpy()), index=weights.index, columns=weights.columns,
                              copy=False)
        by_rows = pe.calc_strategy_vwap_daily_return(w_rows, **as_rows)
        assert weights.to_numpy().flags.f_contiguous and w_rows.to_numpy().flags.c_contiguous
        np.testing.assert_array_equal(by_columns.to_numpy().view(np.int64), by_rows.to_numpy().view(np.int64))
        if portfolio in ("dense", "sparse"):
            # (With huge and infinite values the inner products' order decides where an
            # overflow turns into NaN, so only the finite markets compare with numpy's.)
            np.testing.assert_allclose(by_columns.to_numpy(), reference_vwap(weights, **market).to_numpy(),
                                       rtol=1e-10, atol=1e-12)

    def test_concurrent_calls_agree(self):
        # The loop runs without the GIL: two threads at once must both finish with the same answer.
        weights, market = random_market(9, n_days=200, n_stocks=300)
        results = [None, None]

        def run(k):
            results[k] = pe.calc_strategy_vwap_daily_return(weights, **market)

        threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        pd.testing.assert_series_equal(results[0], results[1])


# --------------------------------------------------------------------------------------------
# Unified result table and statistics
# --------------------------------------------------------------------------------------------
WORKED = pd.DataFrame(
    {"daily_return": [0.01, 0.02, -0.01], "composite_bars_return": [0.005, 0.0, 0.01]},
    index=pd.date_range("2023-01-02", periods=3),
)
DERIVED = ["extra_daily_return", "long", "close_net_value", "max_drowdown", "extra_return", "extra_max_drowdown"]
COMPUTED_KEYS = ["annual_return", "long_sharp", "max_dd", "benchmark_annual_return", "benchmark_sharp",
                 "extra_annual_return", "extra_sharp", "extra_max_dd", "return_corr", "win_rate",
                 "excess_win_rate", "holding_count", "turnover"]
EMPTY_KEYS = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp", "extra_max_dd",
              "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate", "excess_win_rate",
              "holding_count", "turnover"]


class TestResultTable:
    def test_worked_values(self):
        total = pe._build_total_backtesting_frame(WORKED)
        np.testing.assert_allclose(total["long"], [1.0, 1.03 / 1.01, 1.02 / 1.01])
        np.testing.assert_allclose(total["max_drowdown"], [0.0, 0.0, 1.02 / 1.01 - 1.03 / 1.01], atol=1e-15)
        np.testing.assert_allclose(total["extra_daily_return"], [0.005, 0.02, -0.02])
        np.testing.assert_allclose(total["extra_return"], [0.0, 0.02, 0.0], atol=1e-15)
        np.testing.assert_allclose(total["extra_max_drowdown"], [0.0, 0.0, -0.02], atol=1e-15)
        # No close column: the proxy is 1 + cumulative benchmark return, appended.
        np.testing.assert_allclose(total["close"], [1.005, 1.005, 1.015])
        np.testing.assert_allclose(total["close_net_value"], np.array([1.005, 1.005, 1.015]) / 1.005)
        stats = pe.calc_strategy_stats(total, None)
        assert list(stats) == COMPUTED_KEYS
        assert stats["annual_return"] == pytest.approx((1.02 / 1.01 - 1) / (3 / 252) * 100)
        assert stats["annual_return"] == pytest.approx(83.168, abs=1e-3)
        assert math.isnan(stats["holding_count"]) and math.isnan(stats["turnover"])
        assert all(type(v) is float for k, v in stats.items() if k not in ("long_sharp", "benchmark_sharp",
                                                                              "extra_sharp"))

    @pytest.mark.parametrize("columns, expected", [
        (["daily_return", "close", "composite_bars_return"],
         ["daily_return", "close", "composite_bars_return"] + DERIVED),
        (["daily_return", "composite_bars_return", "close"],
         ["daily_return", "composite_bars_return", "close"] + DERIVED),
        (["daily_return", "composite_bars_return"],
         ["daily_return", "composite_bars_return", "extra_daily_return", "long", "close", "close_net_value",
          "max_drowdown", "extra_return", "extra_max_drowdown"]),
        (["daily_return", "composite_bars_return", "long", "note"],
         ["daily_return", "composite_bars_return", "long", "note", "extra_daily_return", "close",
          "close_net_value", "max_drowdown", "extra_return", "extra_max_drowdown"]),
    ])
    def test_column_order(self, columns, expected):
        frame = pd.DataFrame({c: [0.01, 0.02] for c in columns})
        frame["close"] = 1.0 if "close" in columns else None
        if "close" not in columns:
            frame = frame.drop(columns="close")
        assert list(pe._build_total_backtesting_frame(frame).columns) == expected

    def test_close_starting_at_zero(self):
        frame = WORKED.assign(close=[0.0, 1.0, 2.0])
        total = pe._build_total_backtesting_frame(frame)
        np.testing.assert_allclose(total["close_net_value"], [1.005, 1.005, 1.015])

    def test_incomplete_rows_dropped_and_input_kept(self):
        frame = WORKED.copy()
        frame.iloc[1, 1] = np.nan
        before = frame.copy()
        total = pe._build_total_backtesting_frame(frame)
        assert list(total.index) == [frame.index[0], frame.index[2]]
        pd.testing.assert_frame_equal(frame, before)

    @pytest.mark.parametrize("frame", [
        pd.DataFrame({"daily_return": [np.nan], "composite_bars_return": [0.1]}),
        pd.DataFrame({"daily_return": [], "composite_bars_return": []}),
        pd.DataFrame(),
    ], ids=["all-rows-incomplete", "no-rows", "no-columns"])
    def test_empty(self, frame):
        total = pe._build_total_backtesting_frame(frame)
        assert total.empty and list(total.columns) == list(frame.columns)
        stats = pe.calc_strategy_stats(total, pd.DataFrame({"A": [0.5]}))
        assert list(stats) == EMPTY_KEYS and all(math.isnan(v) for v in stats.values())

    # pandas 2.2 computes the correlation of one pair through numpy, which warns.
    @pytest.mark.filterwarnings("ignore:Degrees of freedom")
    def test_single_row(self):
        total = pe._build_total_backtesting_frame(WORKED.iloc[:1])
        assert total[["long", "extra_return", "max_drowdown", "extra_max_drowdown"]].iloc[0].tolist() == [1, 0, 0, 0]
        stats = pe.calc_strategy_stats(total, None)
        for key in ("annual_return", "extra_annual_return", "max_dd", "extra_max_dd"):
            assert stats[key] == 0.0

    def test_without_benchmark(self):
        frame = WORKED.assign(composite_bars_return=0.0, close=1.0)
        total = pe._build_total_backtesting_frame(frame)
        assert (total["extra_daily_return"] == total["daily_return"]).all()
        assert (total["close_net_value"] == 1.0).all()
        stats = pe.calc_strategy_stats(total, None)
        assert stats["benchmark_annual_return"] == 0.0 and math.isnan(stats["return_corr"])

    @pytest.mark.filterwarnings("ignore:invalid value encountered")
    def test_infinite_return_reaches_curves_not_sharpe(self):
        frame = pd.DataFrame({"daily_return": [0.01, np.inf, 0.02, -0.01],
                              "composite_bars_return": [0.0, 0.01, 0.02, 0.0]})
        total = pe._build_total_backtesting_frame(frame)
        assert np.isinf(total["long"].iloc[-1])
        stats = pe.calc_strategy_stats(total, None)
        assert np.isinf(stats["annual_return"])
        assert stats["long_sharp"] == pytest.approx(reference_sharpe([0.01, 0.02, -0.01]))
        assert stats["win_rate"] == pytest.approx(2 / 3)

    @pytest.mark.parametrize("rows, holding_count, turnover", [
        ([[0.5, 0.5], [0.5, np.nan], [np.nan, 1.0]], 4 / 3, 0.5),
        ([[0.5, np.inf]], 1.0, np.nan),
        # -inf counts as the most negative double: a change of about the largest double.
        ([[0.2, np.nan], [-np.inf, 0.2]], 1.0, np.finfo(float).max / 2.0),
    ])
    @pytest.mark.parametrize("order", ["F", "C"])
    def test_weight_figures(self, rows, holding_count, turnover, order):
        values = np.array(rows, dtype=float, order=order)
        signal = pd.DataFrame(values, columns=["A", "B"], copy=False)
        stats = pe.calc_strategy_stats(pe._build_total_backtesting_frame(WORKED), signal)
        assert stats["holding_count"] == pytest.approx(holding_count)
        assert stats["turnover"] == pytest.approx(turnover, nan_ok=True)

    @pytest.mark.parametrize("signal", [None, pd.DataFrame(columns=["A"], dtype=float)], ids=["none", "no-rows"])
    def test_weight_figures_missing(self, signal):
        stats = pe.calc_strategy_stats(pe._build_total_backtesting_frame(WORKED), signal)
        assert math.isnan(stats["holding_count"]) and math.isnan(stats["turnover"])

    def test_integer_weights_and_text_weights(self):
        total = pe._build_total_backtesting_frame(WORKED)
        stats = pe.calc_strategy_stats(total, pd.DataFrame({"A": [1, 0], "B": [0, 1]}))
        assert stats["holding_count"] == 2.0 and stats["turnover"] == 1.0
        with pytest.raises(ValueError):
            pe.calc_strategy_stats(total, pd.DataFrame({"A": ["x", "y"]}))

    def test_missing_column_raises_key_error(self):
        with pytest.raises(KeyError):
            pe._build_total_backtesting_frame(pd.DataFrame({"daily_return": [0.01]}))
        with pytest.raises(KeyError):
            pe.calc_strategy_stats(pd.DataFrame({"daily_return": [0.01]}), None)


# --------------------------------------------------------------------------------------------
# Smoothing
# --------------------------------------------------------------------------------------------
class TestSmoothing:
    @pytest.mark.parametrize("window", [0, 1, -3, 1.9, True])
    def test_no_smoothing_returns_the_argument(self, window):
        frame = pd.DataFrame({"A": [0.1, np.nan]})
        assert pe._smooth_strategy_weights(frame, window) is frame

    def test_rolling_mean(self):
        frame = pd.DataFrame({"A": [0.3, np.nan, 0.3, 0.6], "B": [0.3, -0.3, 0.0, 0.6]})
        got = pe._smooth_strategy_weights(frame, 3)
        assert list(got.index) == [2, 3]
        np.testing.assert_allclose(got["A"], [0.2, 0.3])
        # B's three-row mean on row 2 is exactly 0: no signal there.
        assert math.isnan(got["B"].iloc[0]) and got["B"].iloc[1] == pytest.approx(0.1)
        assert frame["A"].isna().sum() == 1  # the argument is untouched

    def test_rolling_window_type(self):
        with pytest.raises(TypeError, match=r"Argument 'rolling_window' has incorrect type \(expected int, got str\)"):
            pe._smooth_strategy_weights(pd.DataFrame({"A": [0.1]}), "3")


# --------------------------------------------------------------------------------------------
# Pipeline and record
# --------------------------------------------------------------------------------------------
def benchmarks_for(dates, seed=0):
    rng = np.random.default_rng(seed)
    return {
        "000852": pd.Series(rng.normal(0.0, 0.01, len(dates)), index=dates),
        "000300": pd.Series(rng.normal(0.0, 0.01, len(dates)), index=dates),
    }


def assert_stats_equal(got, want):
    assert list(got) == list(want)
    np.testing.assert_allclose(np.array(list(got.values()), dtype=float),
                               np.array(list(want.values()), dtype=float), rtol=1e-9, atol=1e-12)


def assert_empty_result(result, name="strategy"):
    assert isinstance(result, pe._PortfolioEngineResult)
    assert result.strategy_name == name
    assert result.daily_return is result.cumulative_return
    assert result.daily_return.empty and result.daily_return.dtype == np.float64
    assert list(result.stats) == EMPTY_KEYS and all(math.isnan(v) for v in result.stats.values())
    assert result.benchmark_summary.shape == (0, 0)
    assert result.plot_paths == {}


class TestPipeline:
    @pytest.mark.parametrize("flags", FLAG_GAPS)
    @pytest.mark.parametrize("bench", ["none", "both", "other-only"])
    @pytest.mark.parametrize("window", [0, 3])
    @pytest.mark.parametrize("order", ["F", "C"])
    def test_matches_plain_pipeline(self, bench, window, order, flags):
        weights, market = random_market(21, n_days=80, n_stocks=30, order=order, hostile=False)
        market = gap_flags(market, flags)
        bms = {"none": None, "both": benchmarks_for(weights.index),
               "other-only": {"000300": benchmarks_for(weights.index)["000300"]}}[bench]
        result = pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, rolling_window=window,
                                               plot_image_kind=None)
        total, stats, summary = reference_pipeline(weights, **market, benchmark_dict=bms,
                                                         rolling_window=window)
        pd.testing.assert_series_equal(result.daily_return, total["daily_return"], rtol=1e-10, atol=1e-12)
        pd.testing.assert_series_equal(result.cumulative_return, total["long"], rtol=1e-10, atol=1e-12)
        assert result.daily_return.name == "daily_return" and result.cumulative_return.name == "long"
        assert_stats_equal(result.stats, stats)
        if bench == "none":
            assert result.benchmark_summary.shape == (0, 0)
        else:
            assert list(result.benchmark_summary.columns) == ["benchmark_name", "benchmark_annual_return",
                                                              "excess_annual_return", "excess_sharpe",
                                                              "excess_max_dd"]
            pd.testing.assert_frame_equal(result.benchmark_summary, summary, rtol=1e-9)

    @pytest.mark.filterwarnings("ignore::RuntimeWarning")  # infinite returns reach the statistics
    @pytest.mark.parametrize("order", ["F", "C"])
    def test_wide_market_gives_the_aligned_markets_bits(self, order):
        # Real market matrices hold the whole universe over more dates, in their own column
        # order; the weights cover part of it. Alignment must hand the kernel the same values.
        weights, market = random_market(31, n_days=120, n_stocks=60, order=order)
        rng = np.random.default_rng(8)
        dates = pd.date_range(end=weights.index[0] - pd.Timedelta(days=1), periods=30, freq="B").append(
            weights.index).append(pd.date_range(weights.index[-1] + pd.Timedelta(days=1), periods=10, freq="B"))
        names = list(weights.columns) + [f"{k:06d}.SZ" for k in range(25)]
        cols = pd.Index([names[k] for k in rng.permutation(len(names))])

        def widen(frame):
            inside = dates.isin(frame.index)[:, None] & cols.isin(frame.columns)[None, :]
            dtype = frame.dtypes.iloc[0]
            noise = rng.random(inside.shape) < 0.5 if dtype == bool else rng.uniform(5, 15, inside.shape)
            values = np.where(inside, frame.reindex(index=dates, columns=cols).to_numpy(), noise).astype(dtype)
            values = np.asfortranarray(values) if order == "F" else np.ascontiguousarray(values)
            return pd.DataFrame(values, index=dates, columns=cols, copy=False)

        wide = {name: widen(frame) for name, frame in market.items()}
        bms = benchmarks_for(weights.index)
        aligned = pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, plot_image_kind=None)
        result = pe.run_strategy_backtest_core(weights, **wide, benchmark_dict=bms, plot_image_kind=None)
        assert_same_result(result, aligned)
        assert len(result.daily_return) > 100

    def test_cut_after_last_weight_row(self):
        weights, market = random_market(4, n_days=30, n_stocks=10, hostile=False)
        weights.iloc[20:] = np.nan
        result = pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None)
        assert result.daily_return.index.max() == weights.index[19]

    @pytest.mark.parametrize("order", ["F", "C"])
    def test_smoothed_cash_period_is_booked(self, order):
        # The strategy goes to cash for ten rows: smoothing turns the zero weights into all-NaN
        # rows, which must sell the positions and keep their dates, exactly as zeros would.
        weights, market = random_market(12, n_days=40, n_stocks=8, order=order, hostile=False)
        weights = weights.abs().fillna(0.05)
        weights.iloc[15:25] = 0.0
        result = pe.run_strategy_backtest_core(weights, **market, rolling_window=3, plot_image_kind=None)
        zeros = weights.rolling(3).mean().dropna(how="all")
        as_zeros = pe.run_strategy_backtest_core(zeros, **market, plot_image_kind=None)
        assert pe._smooth_strategy_weights(weights, 3).iloc[16:23].isna().all(axis=None)
        assert list(result.daily_return.index) == list(weights.index[3:])
        np.testing.assert_array_equal(result.daily_return.to_numpy().view(np.int64),
                                      as_zeros.daily_return.to_numpy().view(np.int64))

    def test_alignment_drops_dates_and_columns_missing_from_close(self):
        weights, market = random_market(6, n_days=40, n_stocks=12, hostile=False)
        extra = weights.copy()
        extra["ZZZ.SH"] = 0.05
        extra.loc[pd.Timestamp("2030-01-01")] = 0.05
        full = pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None)
        padded = pe.run_strategy_backtest_core(extra, **market, plot_image_kind=None)
        # The padded weights' selected dates carry no frequency; the values and dates must agree.
        pd.testing.assert_series_equal(full.daily_return, padded.daily_return, check_freq=False)
        assert_stats_equal(full.stats, padded.stats)

    @staticmethod
    def _empty_cases():
        def no_shared_date(w, m):
            m["close_price"] = m["close_price"].set_axis(m["close_price"].index + pd.Timedelta(days=3650))
            return w, m, {}

        def no_shared_column(w, m):
            m["close_price"] = m["close_price"].add_prefix("X")
            return w, m, {}

        def all_nan(w, m):
            return w * np.nan, m, {}

        def one_weight_date(w, m):
            w = w * np.nan
            w.iloc[5, :3] = 0.1
            return w, m, {}

        def window_longer_than_rows(w, m):
            return w, m, {"rolling_window": len(w) + 1}

        def single_row(w, m):
            return w.iloc[:1], m, {}

        def primary_outside_range(w, m):
            bm = pd.Series(0.01, index=w.index + pd.Timedelta(days=3650))
            return w, m, {"benchmark_dict": {"000852": bm}}

        def empty_frame(w, m):
            return pd.DataFrame(), m, {}

        return [no_shared_date, no_shared_column, all_nan, one_weight_date, window_longer_than_rows,
                single_row, primary_outside_range, empty_frame]

    @pytest.mark.parametrize("case", _empty_cases.__func__(), ids=lambda f: f.__name__)
    def test_empty_result(self, case, monkeypatch):
        weights, market = random_market(8, n_days=30, n_stocks=8, hostile=False)
        weights, market, kwargs = case(weights, market)
        calls = []
        monkeypatch.setattr(pe, "plot_strategy_performance", lambda **kw: calls.append(kw), raising=False)
        monkeypatch.setattr(pe, "plot_weekly_net_value", lambda **kw: calls.append(kw), raising=False)
        result = pe.run_strategy_backtest_core(weights, **market, **kwargs, strategy_name="s1",
                                               plot_save_path="never.png")
        assert_empty_result(result, "s1")
        assert calls == []

    def test_primary_benchmark_with_gaps_and_infinities(self):
        weights, market = random_market(12, n_days=30, n_stocks=10, hostile=False)
        base = pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None)
        dates = base.daily_return.index
        bm = pd.Series(0.001, index=weights.index)
        bm[dates[3]] = np.nan
        bm[dates[5]] = np.inf
        partial = pd.Series(0.002, index=dates[:10])
        outside = pd.Series(0.002, index=dates + pd.Timedelta(days=3650))
        bms = {"000852": bm, "partial": partial, "outside": outside}
        result = pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, plot_image_kind=None)
        # The primary's NaN and inf dates stay, with a benchmark return of 0.
        pd.testing.assert_index_equal(result.daily_return.index, dates)
        summary = result.benchmark_summary
        assert summary["benchmark_name"].tolist() == ["000852", "partial"]
        assert np.isinf(summary["benchmark_annual_return"].iloc[0])
        assert summary["benchmark_annual_return"].iloc[1] == pytest.approx(0.002 * 252)
        want_excess = (base.daily_return.iloc[:10] - 0.002).mean() * 252
        assert summary["excess_annual_return"].iloc[1] == pytest.approx(want_excess)

    def test_excess_drawdown_in_summary(self):
        weights, market = random_market(13, n_days=30, n_stocks=10, hostile=False)
        base = pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None)
        dates = base.daily_return.index[:3]
        bm = base.daily_return.iloc[:3] - np.array([0.01, -0.02, 0.005])
        result = pe.run_strategy_backtest_core(weights, **market, benchmark_dict={"x": pd.Series(bm, index=dates)},
                                               plot_image_kind=None)
        assert result.benchmark_summary["excess_max_dd"].iloc[0] == pytest.approx(-0.02)

    def test_benchmark_dict_emptied_during_summary(self):
        # Library code run for one entry empties the dict: the loop fails as a host loop does,
        # and never reads the entry it no longer holds.
        weights, market = random_market(18, n_days=20, n_stocks=5, hostile=False)
        bms = {}

        class Emptying(pd.Series):
            @property
            def _constructor(self):
                return pd.Series

            def reindex(self, *args, **kwargs):
                bms.clear()
                return pd.Series(self).reindex(*args, **kwargs)

        bms["".join(["bench", "mark"])] = Emptying(0.001, index=weights.index)
        bms["other"] = pd.Series(0.001, index=weights.index)
        with pytest.raises(RuntimeError, match="changed size"):
            pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, plot_image_kind=None)

    def test_dates_named_as_label_selection_names_them(self):
        # Under pandas 2.2 selecting rows by an intersection takes the intersection's name.
        weights, market = random_market(19, n_days=20, n_stocks=5, hostile=False)
        weights = weights.rename_axis("date")
        rows = weights.index.intersection(market["close_price"].index)
        result = pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None)
        assert result.daily_return.index.name == weights.loc[rows].index.name

    def test_arguments_not_modified(self):
        weights, market = random_market(14, n_days=40, n_stocks=10)
        bms = benchmarks_for(weights.index)
        bms["000852"].iloc[4] = np.inf
        bms["000852"].iloc[6] = np.nan
        copies = {k: snapshot(v) for k, v in market.items()}
        w_copy, bm_copies = snapshot(weights), {k: snapshot(v) for k, v in bms.items()}
        pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, rolling_window=3, plot_image_kind=None)
        pd.testing.assert_frame_equal(weights, w_copy)
        for k in market:
            pd.testing.assert_frame_equal(market[k], copies[k])
        assert list(bms) == ["000852", "000300"]
        for k in bms:
            pd.testing.assert_series_equal(bms[k], bm_copies[k])

    def test_record_is_a_plain_dataclass(self):
        cls = pe._PortfolioEngineResult
        assert dataclasses.is_dataclass(cls) and cls.__module__ == "kelvora.backtest._portfolio_engine"
        assert [f.name for f in dataclasses.fields(cls)] == ["strategy_name", "daily_return", "cumulative_return",
                                                             "stats", "benchmark_summary", "plot_paths"]
        assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(cls))
        a = cls("s", 1, 2, {}, None, {})
        assert a == cls(strategy_name="s", daily_return=1, cumulative_return=2, stats={}, benchmark_summary=None,
                        plot_paths={})
        a.strategy_name = "t"
        assert repr(a).startswith("_PortfolioEngineResult(strategy_name='t'")


DATE_MISTAKES = {
    "reversed": lambda f: f.iloc[::-1],
    "shuffled": lambda f: f.iloc[np.random.default_rng(0).permutation(len(f))],
    "duplicated": lambda f: pd.concat([f.iloc[:10], f.iloc[9:]]),
}


class TestDatesOutOfOrder:
    """Rows are traded in the order they come in: reversed, shuffled or repeated dates would
    trade each day on another day's weights, a plausible result that looks ahead."""

    @pytest.mark.parametrize("mistake", DATE_MISTAKES.values(), ids=DATE_MISTAKES)
    @pytest.mark.parametrize("entry, argument", [
        (pe.run_strategy_backtest_core, "strategy_matrix"),
        (pe.calc_strategy_vwap_daily_return, "signal_matrix"),
    ], ids=["pipeline", "kernel"])
    def test_weights_refused_before_the_market_is_read(self, mistake, entry, argument, monkeypatch):
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)

        def must_not_run(*args):
            raise AssertionError("market aligned before the order check")

        monkeypatch.setattr(pe, "_build_market_arrays", must_not_run)
        kwargs = {"plot_image_kind": None} if entry is pe.run_strategy_backtest_core else {}
        with pytest.raises(ValueError, match=f"^dates of {argument} must be strictly increasing; "):
            entry(mistake(weights), **market, **kwargs)

    @pytest.mark.parametrize("mistake", DATE_MISTAKES.values(), ids=DATE_MISTAKES)
    def test_primary_benchmark_refused(self, mistake):
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)
        bms = benchmarks_for(weights.index)
        bms["000852"] = mistake(bms["000852"])
        with pytest.raises(ValueError, match=r"^dates of benchmark_dict\['000852'\] must be strictly increasing"):
            pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, plot_image_kind=None)

    def test_other_benchmarks_are_matched_by_date(self):
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)
        bms = benchmarks_for(weights.index)
        shuffled = dict(bms, **{"000300": DATE_MISTAKES["shuffled"](bms["000300"])})
        want = pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, plot_image_kind=None)
        got = pe.run_strategy_backtest_core(weights, **market, benchmark_dict=shuffled, plot_image_kind=None)
        pd.testing.assert_frame_equal(got.benchmark_summary, want.benchmark_summary)

    def test_messages_say_where_and_what_to_do(self):
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)
        with pytest.raises(ValueError, match=r"sort them with sort_index\(\) \(2021-02-11 00:00:00 after 2021-02-12"):
            pe.calc_strategy_vwap_daily_return(weights.iloc[::-1], **market)
        with pytest.raises(ValueError, match=r"; 2021-01-15 00:00:00 appears more than once"):
            pe.calc_strategy_vwap_daily_return(DATE_MISTAKES["duplicated"](weights), **market)

    @pytest.mark.parametrize("entry, argument", [
        (pe.run_strategy_backtest_core, "strategy_matrix"),
        (pe.calc_strategy_vwap_daily_return, "signal_matrix"),
    ], ids=["pipeline", "kernel"])
    def test_labels_of_mixed_kinds_are_not_told_to_sort(self, entry, argument):
        # sort_index() raises TypeError on text beside Timestamps: the message must not send a user there.
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)
        mixed = pd.Index([d.strftime("%Y-%m-%d") if k % 5 == 3 else d for k, d in enumerate(weights.index)],
                         dtype=object)
        with pytest.raises(TypeError):
            weights.set_axis(mixed).sort_index()
        kwargs = {"plot_image_kind": None} if entry is pe.run_strategy_backtest_core else {}
        with pytest.raises(ValueError) as caught:
            entry(weights.set_axis(mixed), **market, **kwargs)
        assert str(caught.value) == (
            f"dates of {argument} must be strictly increasing; its labels are of mixed kinds (Timestamp, str), "
            "so they have no order to sort by: give every date one kind, such as Timestamp (pd.to_datetime)")

    def test_mixed_kinds_in_the_primary_benchmark(self):
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)
        bms = benchmarks_for(weights.index)
        bm = bms["000852"]
        bms["000852"] = bm.set_axis(pd.Index([bm.index[0].strftime("%Y-%m-%d")] + list(bm.index[1:]), dtype=object))
        with pytest.raises(ValueError, match=r"^dates of benchmark_dict\['000852'\] must be strictly increasing; "
                                             r"its labels are of mixed kinds \(str, Timestamp\)"):
            pe.run_strategy_backtest_core(weights, **market, benchmark_dict=bms, plot_image_kind=None)

    def test_timestamps_that_cannot_be_compared(self):
        # One type name, yet no order: the message quotes why.
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)
        zoned = pd.Index([d.tz_localize("UTC") if k == 4 else d for k, d in enumerate(weights.index)], dtype=object)
        with pytest.raises(ValueError, match=r"^dates of signal_matrix must be strictly increasing; its labels "
                                             r"cannot be compared with each other \(.*tz-naive and tz-aware"):
            pe.calc_strategy_vwap_daily_return(weights.set_axis(zoned), **market)

    def test_nothing_to_trade_is_still_the_empty_result(self):
        weights, market = random_market(12, n_days=30, n_stocks=6, hostile=False)
        reversed_nan = weights.iloc[::-1] * np.nan
        assert_empty_result(pe.run_strategy_backtest_core(reversed_nan, **market, plot_image_kind=None))
        assert pe.calc_strategy_vwap_daily_return(reversed_nan, **market).empty


class TestMarketSharingNothing:
    """Seen from the pipeline: a market matrix with text dates beside Timestamp weights used to
    run as if every one of its values were missing."""

    @pytest.mark.parametrize("name", [n for n in MARKET_NAMES if n != "close_price"])
    def test_text_dates_refused(self, name):
        weights, market = random_market(13, n_days=30, n_stocks=6, hostile=False)
        market[name] = market[name].set_axis(market[name].index.strftime("%Y-%m-%d"))
        with pytest.raises(ValueError, match=f"^{name} shares no date with the weights: its dates are str"):
            pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None)

    @pytest.mark.parametrize("mistake, message", [
        (lambda f: f.set_axis(f.index.strftime("%Y-%m-%d")), "date with the weights: its dates are str"),
        (lambda f: f.add_prefix("X"), "instrument with the weights"),
    ], ids=["text-dates", "other-codes"])
    @pytest.mark.parametrize("name", MARKET_NAMES)
    def test_kernel_refuses_each_matrix(self, name, mistake, message):
        # close_price as well: read as all missing it gave a full, plausible series of returns.
        weights, market = random_market(13, n_days=30, n_stocks=6, hostile=False)
        market[name] = mistake(market[name])
        with pytest.raises(ValueError, match=f"^{name} shares no {message}"):
            pe.calc_strategy_vwap_daily_return(weights, **market)

    @pytest.mark.parametrize("mistake", [
        lambda f: f.set_axis(f.index.strftime("%Y-%m-%d")),
        lambda f: f.add_prefix("X"),
    ], ids=["text-dates", "other-codes"])
    def test_pipeline_weights_sharing_nothing_with_close_are_the_empty_result(self, mistake, monkeypatch):
        weights, market = random_market(13, n_days=30, n_stocks=6, hostile=False)
        market["close_price"] = mistake(market["close_price"])

        def must_not_run(*args):
            raise AssertionError("the kernel ran on weights that share nothing with close_price")

        monkeypatch.setattr(pe, "_build_market_arrays", must_not_run)
        assert_empty_result(pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None))

    def test_partial_coverage_reads_as_missing(self):
        weights, market = random_market(13, n_days=30, n_stocks=6, hostile=False)
        market["buy_price"] = market["buy_price"].iloc[5:, 2:]
        result = pe.run_strategy_backtest_core(weights, **market, plot_image_kind=None)
        assert len(result.daily_return) > 20


class TestPipelineArguments:
    @pytest.mark.parametrize("kwargs, message", [
        ({"rolling_window": "3"}, "Argument 'rolling_window' has incorrect type (expected int, got str)"),
        ({"benchmark_dict": []}, "Argument 'benchmark_dict' has incorrect type (expected dict, got list)"),
        ({"benchmark_dict": type("BenchDict", (dict,), {})()},
         "Argument 'benchmark_dict' has incorrect type (expected dict, got BenchDict)"),
        ({"benchmark_names": None}, "Argument 'benchmark_names' has incorrect type (expected str, got NoneType)"),
        ({"plot_image_kind": 1}, "Argument 'plot_image_kind' has incorrect type (expected str, got int)"),
        ({"strategy_name": b"s"}, "Argument 'strategy_name' has incorrect type (expected str, got bytes)"),
        ({"plot_title": 1.5}, "Argument 'plot_title' has incorrect type (expected str, got float)"),
        # The first failure in the stated order is the one reported.
        ({"plot_title": 1, "benchmark_dict": [], "rolling_window": None},
         "Argument 'rolling_window' has incorrect type (expected int, got NoneType)"),
        ({"plot_title": 1, "strategy_name": 2, "plot_image_kind": 3},
         "Argument 'plot_image_kind' has incorrect type (expected str, got int)"),
        ({"benchmark_names": 1, "benchmark_dict": ()},
         "Argument 'benchmark_dict' has incorrect type (expected dict, got tuple)"),
    ])
    def test_type_errors_before_any_work(self, kwargs, message):
        # The matrices are not even frames: the checks must come first.
        with pytest.raises(TypeError) as exc:
            pe.run_strategy_backtest_core(*[None] * 9, **kwargs)
        assert str(exc.value) == message

    @pytest.mark.parametrize("name", ["total_money", "fee", "rule_fee"])
    def test_float_conversion_precedes_type_checks(self, name):
        with pytest.raises(TypeError) as exc:
            pe.run_strategy_backtest_core(*[None] * 9, benchmark_dict=[], **{name: object()})
        assert "Argument" not in str(exc.value)

    def test_numbers_are_converted(self):
        weights, market = random_market(15, n_days=30, n_stocks=8, hostile=False)
        a = pe.run_strategy_backtest_core(weights, **market, rolling_window=np.int64(2), total_money=np.float32(1e8),
                                          plot_image_kind=None)
        b = pe.run_strategy_backtest_core(weights, **market, rolling_window=2.7, total_money=100_000_000,
                                          plot_image_kind=None)
        pd.testing.assert_series_equal(a.daily_return, b.daily_return)

    def test_positional_parameters(self):
        weights, market = random_market(16, n_days=20, n_stocks=5, hostile=False)
        args = [weights, *market.values(), None, "000852", 0, 1e8, 1e-4, 5e-4, None, None, "pos", None]
        assert pe.run_strategy_backtest_core(*args).strategy_name == "pos"
        with pytest.raises(TypeError):
            pe.run_strategy_backtest_core(*args, None)


@pytest.fixture(scope="module")
def chart_market():
    return random_market(17, n_days=30, n_stocks=8, hostile=False)


class TestCharts:
    @pytest.fixture
    def recorders(self, monkeypatch):
        calls = []
        monkeypatch.setattr(pe, "plot_strategy_performance", lambda **kw: calls.append(("main", kw)) or "ignored",
                            raising=False)
        monkeypatch.setattr(pe, "plot_weekly_net_value", lambda **kw: calls.append(("weekly", kw)) or "ignored",
                            raising=False)
        return calls

    @pytest.mark.parametrize("save_path, main, weekly", [
        ("out/bt.png", "out/bt.png", "out/bt_weekly_net_value.png"),
        ("out/bt", "out/bt", "out/bt_weekly_net_value"),
        ("a.tar.gz", "a.tar.gz", "a.tar_weekly_net_value.gz"),
        ("./bt.png", "bt.png", "bt_weekly_net_value.png"),
        (Path("/tmp/x/y.svg"), "/tmp/x/y.svg", "/tmp/x/y_weekly_net_value.svg"),
    ])
    def test_paths_and_calls(self, recorders, chart_market, save_path, main, weekly):
        weights, mk = chart_market
        result = pe.run_strategy_backtest_core(weights, **mk, benchmark_names="000300", rolling_window=2,
                                               plot_image_kind="long", plot_save_path=save_path,
                                               strategy_name="alpha", plot_title="T")
        assert result.plot_paths == {"main": main, "weekly_net_value": weekly}
        assert list(result.plot_paths) == ["main", "weekly_net_value"]
        (k1, main_kw), (k2, weekly_kw) = recorders
        assert (k1, k2) == ("main", "weekly")
        assert list(main_kw) == ["total", "stats", "strategy_name", "plot_title", "save_path", "image_kind",
                                 "benchmark_name", "rolling_window"]
        assert list(weekly_kw) == ["total", "strategy_name", "plot_title", "save_path", "image_kind",
                                   "benchmark_name"]
        assert main_kw["save_path"] == Path(main) and isinstance(main_kw["save_path"], Path)
        assert weekly_kw["save_path"] == Path(weekly) and isinstance(weekly_kw["save_path"], Path)
        assert main_kw["stats"] is result.stats
        assert main_kw["total"] is weekly_kw["total"]
        assert list(main_kw["total"].columns) == ["daily_return", "composite_bars_return", "close"] + DERIVED
        for kw in (main_kw, weekly_kw):
            assert (kw["strategy_name"], kw["plot_title"], kw["image_kind"], kw["benchmark_name"]) == \
                ("alpha", "T", "long", "000300")
        assert main_kw["rolling_window"] == 2 and type(main_kw["rolling_window"]) is int

    @pytest.mark.parametrize("kind, path", [(None, "a.png"), ("large", None)])
    def test_no_charts_without_kind_or_path(self, recorders, chart_market, kind, path):
        weights, mk = chart_market
        result = pe.run_strategy_backtest_core(weights, **mk, plot_image_kind=kind, plot_save_path=path)
        assert recorders == [] and result.plot_paths == {}
        assert not result.daily_return.empty

    def test_path_without_name_fails_before_drawing(self, recorders, chart_market):
        weights, mk = chart_market
        with pytest.raises(ValueError):
            pe.run_strategy_backtest_core(weights, **mk, plot_save_path="")
        assert recorders == []

    def test_chart_error_propagates(self, monkeypatch, chart_market):
        weights, mk = chart_market

        def boom(**kw):
            raise RuntimeError("disk full")

        monkeypatch.setattr(pe, "plot_strategy_performance", boom, raising=False)
        with pytest.raises(RuntimeError, match="disk full"):
            pe.run_strategy_backtest_core(weights, **mk, plot_save_path="x.png")


def integer_dated(frame):
    """The frame or Series dated as A-share tables date their rows: integers YYYYMMDD."""
    return frame.set_axis(pd.Index(frame.index.strftime("%Y%m%d").astype(np.int64)))


@pytest.fixture(scope="module")
def backtests():
    """One backtest dated by Timestamps and the same one dated by integers: each record and the
    unified result table its charts were given."""
    weights, market = random_market(23, n_days=400, n_stocks=20, hostile=False)
    bms = benchmarks_for(weights.index)
    out = {}
    for kind, date in [("timestamps", lambda f: f), ("integers", integer_dated)]:
        calls = []
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(pe, "plot_strategy_performance", lambda **kw: calls.append(kw))
            mp.setattr(pe, "plot_weekly_net_value", lambda **kw: calls.append(kw))
            result = pe.run_strategy_backtest_core(
                date(weights), **{k: date(v) for k, v in market.items()},
                benchmark_dict={k: date(v) for k, v in bms.items()}, rolling_window=3, plot_save_path="bt.png")
        main, weekly = calls
        assert main["total"] is weekly["total"]
        out[kind] = result, main["total"]
    return out


class TestIntegerDates:
    """A backtest dated 20240105 and so on gives the numbers and the charts of the same backtest
    dated by Timestamps; the charts used to read the integers as nanoseconds after 1970."""

    def test_same_numbers(self, backtests):
        (by_time, _), (by_int, _) = backtests["timestamps"], backtests["integers"]
        pd.testing.assert_series_equal(by_int.daily_return, integer_dated(by_time.daily_return), check_exact=True)
        assert_stats_equal(by_int.stats, by_time.stats)
        pd.testing.assert_frame_equal(by_int.benchmark_summary, by_time.benchmark_summary, check_exact=True)

    def test_same_chart_inputs(self, backtests):
        (_, by_time), (_, by_int) = backtests["timestamps"], backtests["integers"]
        assert by_int.index.dtype == np.int64
        plot_time, plot_int = pe._with_datetime_index(by_time), pe._with_datetime_index(by_int)
        # The Timestamp-dated index may keep its date range's frequency; charts do not read it.
        pd.testing.assert_frame_equal(plot_int, plot_time, check_exact=True, check_freq=False)
        assert plot_int.index.min().year == 2021 and plot_int.index.max().year == 2022
        weekly = pe._build_weekly_net_value_frame(by_int)
        pd.testing.assert_frame_equal(weekly, pe._build_weekly_net_value_frame(by_time), check_exact=True,
                                      check_freq=False)
        assert len(weekly) > 70
        daily_columns = ["daily_return", "composite_bars_return", "extra_daily_return"]
        yearly = pe._calc_yearly_performance_metrics(plot_int[daily_columns].copy())
        pd.testing.assert_frame_equal(yearly, pe._calc_yearly_performance_metrics(plot_time[daily_columns].copy()),
                                      check_exact=True)
        assert yearly.index.tolist() == [2021, 2022]


# --------------------------------------------------------------------------------------------
# Module state
# --------------------------------------------------------------------------------------------
class TestModuleState:
    def test_constants_and_lock(self):
        assert (pe.TRADING_DAYS_PER_YEAR, pe.ROLLING_STABILITY_DAYS, pe.MIN_ROLLING_STABILITY_DAYS) == (252, 60, 5)
        assert isinstance(pe._MATPLOTLIB_PLOT_LOCK, type(threading.RLock()))
        with pe._MATPLOTLIB_PLOT_LOCK:
            with pe._MATPLOTLIB_PLOT_LOCK:  # re-entrant
                pass
        assert pe.Path is Path and pe.np is np and pe.pd is pd
        assert pe.safe_sharpe is _core.safe_sharpe and pe._with_datetime_index is _core._with_datetime_index

    def test_namespace_order(self):
        names = list(vars(pe))
        state = ["contextlib", "threading", "dataclass", "Path", "np", "pd", "_build_market_arrays",
                 "_with_datetime_index", "safe_sharpe", "_MATPLOTLIB_PLOT_LOCK", "TRADING_DAYS_PER_YEAR",
                 "ROLLING_STABILITY_DAYS", "MIN_ROLLING_STABILITY_DAYS", "_PortfolioEngineResult",
                 "_smooth_strategy_weights", "calc_strategy_vwap_daily_return", "_build_total_backtesting_frame",
                 "calc_strategy_stats", "run_strategy_backtest_core", "_format_pct", "_format_pct_points",
                 "_format_num", "_format_annual_excess", "_period_return_drawdown_calmar",
                 "_calc_yearly_performance_metrics", "_configure_strategy_plot_style", "_draw_yearly_metrics_table",
                 "_build_weekly_net_value_frame", "plot_strategy_performance", "_plot_strategy_performance_unlocked",
                 "plot_weekly_net_value", "_plot_weekly_net_value_unlocked"]
        present = [n for n in names if n in state]
        assert present == [n for n in state if n in names]
        assert state[:19] == present[:19]

    def test_initialising_does_not_import_matplotlib(self):
        import subprocess
        import sys
        code = ("import sys; import kelvora.backtest._portfolio_engine as m; "
                "assert 'matplotlib' not in sys.modules, 'matplotlib imported'")
        subprocess.run([sys.executable, "-c", code], check=True)

    def test_missing_core_service_is_an_import_error(self):
        import subprocess
        import sys
        code = ("import sys, types; import kelvora.backtest; "
                "core = types.ModuleType('kelvora.backtest._core'); "
                "core._build_market_arrays = core._with_datetime_index = print; "
                "sys.modules['kelvora.backtest._core'] = core\n"
                "try:\n    import kelvora.backtest._portfolio_engine\n"
                "except ImportError as e:\n    assert 'safe_sharpe' in str(e), e\n"
                "else:\n    raise SystemExit('imported without safe_sharpe')")
        subprocess.run([sys.executable, "-c", code], check=True)
