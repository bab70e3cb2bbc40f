"""Strategy backtest engine: VWAP kernel, result table, statistics, pipeline and record."""

import dataclasses
import math
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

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


# --------------------------------------------------------------------------------------------
# A plain numpy transcription of the daily VWAP loop, row by row, kept deliberately naive.
# --------------------------------------------------------------------------------------------
def reference_vwap(signal_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                   close_price, prev_close, buy_price, sell_price,
                   total_money=1e8, fee=1e-4, rule_fee=5e-4, lot_size=200):
    signal = signal_matrix.shift(1).dropna(how="all")
    if signal.shape[0] == 0 or signal.shape[1] == 0:
        return pd.Series([], dtype=float)
    idx, cols = signal.index, signal.columns

    def floats(df):
        return df.reindex(index=idx, columns=cols).to_numpy(dtype=float)

    def flags(df):
        return df.reindex(index=idx, columns=cols).to_numpy(dtype=bool)

    pc, can_buy, cant_sell = floats(prev_close), flags(can_buy_stock), flags(cant_sell_stock)
    close, buy, sell_px = floats(close_price), floats(buy_price), floats(sell_price)
    split, dividend = floats(split_factor), floats(dividend_factor)
    signal_arr = signal.to_numpy(dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        raw = (total_money * signal_arr) / (pc * lot_size)
    valid = np.isfinite(signal_arr) & np.isfinite(pc) & (pc > 0)
    with np.errstate(all="ignore"):
        target = np.where(valid, np.floor(raw) * lot_size, 0.0)
        real = np.zeros(len(cols))
        cash = np.zeros(len(idx))
        for i in range(len(idx)):
            diff = target[i] - real
            real_buy = np.where((diff > 0) & can_buy[i], diff, 0.0)
            sell = np.where((diff < 0) & ~cant_sell[i], -diff, 0.0)
            hold = real - sell
            real = hold + real_buy
            split_eff = np.where(np.isnan(split[i]), 1.0, split[i])
            div_eff = np.nan_to_num(dividend[i], nan=0.0)
            buy_coeff = np.nan_to_num(close[i] - buy[i] * (fee + 1.0), nan=0.0)
            hold_coeff = np.nan_to_num(split_eff * close[i] - pc[i], nan=0.0)
            sell_coeff = np.nan_to_num(split_eff * sell_px[i] * ((1.0 - fee) - rule_fee) - pc[i], nan=0.0)
            cash[i] = (real_buy @ buy_coeff + hold @ hold_coeff + hold @ div_eff
                       + sell @ sell_coeff + sell @ div_eff)
    return pd.Series(cash / total_money, index=idx)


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
    @pytest.mark.parametrize("order", ["F", "C"])
    @pytest.mark.parametrize("seed", range(6))
    def test_matches_numpy_transcription(self, seed, order):
        weights, market = random_market(seed, order=order)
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

    def test_sale_cost_and_skipped_date(self):
        # Bought on day 2, held on day 3 (no move), an all-NaN weight row makes day 4 absent,
        # and day 5 sells everything at 10 against a previous close of 10.
        signal, market = one_stock([0.25, 0.25, np.nan, 0.0, 0.0])
        got = pe.calc_strategy_vwap_daily_return(signal, **market)
        assert list(got.index) == list(signal.index[[1, 2, 4]])
        np.testing.assert_allclose(got.to_numpy(), [2_500_000 * -0.001 / 1e8, 0.0, 2_500_000 * -0.006 / 1e8],
                                   rtol=1e-12)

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

    def test_releases_the_gil(self):
        # Two threads on a large enough problem must both finish and agree.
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
