"""Plain numpy / pandas transcriptions of the backtest: the oracle the engine tests compare the
native module against, and the reference the engine benchmark times it against."""

from __future__ import annotations

import numpy as np
import pandas as pd

TRADING_DAYS_PER_YEAR = 252


def reference_vwap(signal_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                   close_price, prev_close, buy_price, sell_price,
                   total_money=1e8, fee=1e-4, rule_fee=5e-4, lot_size=200):
    """Daily VWAP returns, date by date over whole rows, as numpy would naturally be written."""
    signal = signal_matrix.shift(1)
    # Only the rows before the first and after the last weighted one are left out: an all-NaN
    # row between them is a day on which every target is 0 shares.
    weighted = np.flatnonzero(signal.notna().any(axis=1).to_numpy())
    signal = signal.iloc[weighted[0]:weighted[-1] + 1] if len(weighted) else signal.iloc[:0]
    if signal.shape[0] == 0 or signal.shape[1] == 0:
        return pd.Series([], dtype=float)
    idx, cols = signal.index, signal.columns

    def floats(df):
        return df.reindex(index=idx, columns=cols).to_numpy(dtype=float)

    def flags(df):
        # A flag the matrix lacks (a date, an instrument, a NaN or None cell) reads as False,
        # as the README says: the instrument may not be bought and may be sold that day.
        aligned = df.reindex(index=idx, columns=cols)
        if (aligned.dtypes == bool).all():
            return aligned.to_numpy(dtype=bool)
        return np.where(aligned.isna().to_numpy(), False, aligned.to_numpy(dtype=float, na_value=np.nan) != 0)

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


def reference_total(tb):
    total = tb.dropna().copy()
    if total.empty:
        return total
    total["extra_daily_return"] = total["daily_return"] - total["composite_bars_return"]
    nav = total["daily_return"].cumsum() + 1
    total["long"] = nav / nav.iloc[0]
    if "close" in total.columns:
        first_close = total["close"].iloc[0]
        if first_close != 0:
            total["close_net_value"] = total["close"] / first_close
        else:
            total["close_net_value"] = total["composite_bars_return"].cumsum() + 1
    else:
        proxy = total["composite_bars_return"].cumsum() + 1
        total["close"] = proxy
        total["close_net_value"] = proxy / proxy.iloc[0]
    total["max_drowdown"] = total["long"] - total["long"].expanding().max()
    extra_cum = total["extra_daily_return"].cumsum()
    total["extra_return"] = extra_cum - extra_cum.iloc[0]
    extra_nav = total["extra_return"] + 1
    total["extra_max_drowdown"] = extra_nav - extra_nav.expanding().max()
    return total


def reference_sharpe(returns, periods=252):
    values = pd.Series(returns, dtype=float).dropna().to_numpy()
    if values.size < 2:
        return float("nan")
    std = values.std(ddof=1)
    if not np.isfinite(std) or std == 0:
        return float("nan")
    return float(values.mean() / std * np.sqrt(periods))


def _quiet_corr(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(a.corr(b))


def reference_stats(total_frame, signal_df):
    total = total_frame.dropna()
    if len(total) == 0:
        return None

    def clean(s):
        return s.replace([np.inf, -np.inf], np.nan).dropna()

    daily, bench, extra = (clean(total[c]) for c in ("daily_return", "composite_bars_return", "extra_daily_return"))
    years = len(total) / TRADING_DAYS_PER_YEAR
    holding_count = turnover = float("nan")
    if signal_df is not None and len(signal_df) > 0:
        values = signal_df.to_numpy(dtype=float)
        holding_count = float(np.isfinite(values).sum(axis=1).mean())
        if values.shape[0] > 1:
            zeros = np.nan_to_num(values, nan=0.0)
            turnover = float(np.abs(np.diff(zeros, axis=0)).sum(axis=1).mean() / 2.0)
    return {
        "annual_return": (total["long"].iloc[-1] - 1) / years * 100,
        "long_sharp": reference_sharpe(daily),
        "max_dd": abs(total["max_drowdown"].min()),
        "benchmark_annual_return": (total["close_net_value"].iloc[-1] - 1) / years * 100,
        "benchmark_sharp": reference_sharpe(bench),
        "extra_annual_return": total["extra_return"].iloc[-1] / years * 100,
        "extra_sharp": reference_sharpe(extra),
        "extra_max_dd": abs(total["extra_max_drowdown"].min()),
        "return_corr": _quiet_corr(total["daily_return"], total["composite_bars_return"]),
        "win_rate": float((daily > 0).mean()) if len(daily) else float("nan"),
        "excess_win_rate": float((extra > 0).mean()) if len(extra) else float("nan"),
        "holding_count": holding_count,
        "turnover": turnover,
    }


def reference_pipeline(strategy_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                       close_price, prev_close, buy_price, sell_price, benchmark_dict=None,
                       benchmark_names="000852", rolling_window=0, total_money=1e8, fee=1e-4, rule_fee=5e-4):
    """The backtest pipeline without charts in plain pandas; None where it has nothing to compute."""
    work = strategy_matrix.loc[strategy_matrix.index.intersection(close_price.index)]
    work = work[work.columns.intersection(close_price.columns)].dropna(axis=1, how="all")
    if rolling_window > 1:
        work = work.fillna(0.0).rolling(rolling_window).mean().dropna(how="all")
        work = work.where(work != 0)
    valid = work.dropna(how="all")
    if valid.empty:
        return None
    ret = reference_vwap(work, can_buy_stock, cant_sell_stock, split_factor, dividend_factor, close_price,
                         prev_close, buy_price, sell_price, total_money, fee, rule_fee)
    if ret.empty:
        return None
    ret = ret[ret.index <= valid.index.max()]
    strat = pd.DataFrame({"daily_return": ret})
    if benchmark_dict is not None and benchmark_names in benchmark_dict:
        bm = benchmark_dict[benchmark_names].astype(float).replace([np.inf, -np.inf], np.nan).fillna(0.0)
        bm_frame = pd.DataFrame({"close": 1.0 + bm.cumsum()})
        bm_frame["composite_bars_return"] = bm
        bm_frame = bm_frame[bm_frame.index >= strat.index.min()]
        bm_frame = bm_frame[bm_frame.index <= strat.index.max()]
        tb = pd.concat([strat, bm_frame], axis=1, join="inner")
    else:
        tb = strat.copy()
        tb["composite_bars_return"] = 0.0
        tb["close"] = 1.0
    if tb.empty:
        return None
    total = reference_total(tb)
    stats = reference_stats(total, work)
    rows = []
    for name, series in (benchmark_dict or {}).items():
        aligned = series.reindex(total.index).dropna()
        common = total.index.intersection(aligned.index)
        if len(common) == 0:
            continue
        excess = total["daily_return"].loc[common] - aligned.loc[common]
        cum = excess.cumsum()
        rows.append({
            "benchmark_name": name,
            "benchmark_annual_return": aligned.loc[common].mean() * TRADING_DAYS_PER_YEAR,
            "excess_annual_return": excess.mean() * TRADING_DAYS_PER_YEAR,
            "excess_sharpe": reference_sharpe(excess),
            "excess_max_dd": (cum - cum.cummax()).min(),
        })
    return total, stats, pd.DataFrame(rows)


def assert_same_result(a, b):
    """Two backtest results equal to the last bit."""
    pd.testing.assert_series_equal(a.daily_return, b.daily_return, check_exact=True)
    pd.testing.assert_series_equal(a.cumulative_return, b.cumulative_return, check_exact=True)
    pd.testing.assert_frame_equal(a.benchmark_summary, b.benchmark_summary, check_exact=True)
    assert a.stats.keys() == b.stats.keys()
    for key in a.stats:
        assert np.array_equal(a.stats[key], b.stats[key], equal_nan=True), key
