"""Backtest engine against plain numpy / pandas versions of the same computation.

    python benchmarks/bench_engine.py [--days 2500] [--stocks 5000] [--repeat 3]

Prints, for the VWAP kernel and for the whole pipeline without charts, the time of the plain
version, the time of the native one, their ratio and the peak memory each allocated (traced
with tracemalloc, which sees numpy's and pandas' buffers). Everything runs in one process on
one seeded synthetic market whose matrices are already aligned.

Then the real-market case: the same weights on a wider market (more dates before the
weights' first one, more instruments, columns in another order), so that every market matrix
has to be gathered to the weights' dates and instruments, against the same backtest on the
pre-aligned matrices, the two alternated. It prints their ratio, the peak memory each adds
and the size of the aligned copies, checks that the results are bit-identical, and times
the VWAP kernel on the pre-aligned matrices as a multiple of one read pass over the weight
matrix (numpy summing it), with the share of instrument-days held or traded.

The plain versions (``reference_vwap``, ``reference_pipeline``) are also what the tests
compare the native module against.
"""

from __future__ import annotations

import argparse
import gc
import time
import tracemalloc

import numpy as np
import pandas as pd

TRADING_DAYS_PER_YEAR = 252


# ------------------------------------------------------------------------------------------
# Plain transcriptions
# ------------------------------------------------------------------------------------------
def reference_vwap(signal_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                   close_price, prev_close, buy_price, sell_price,
                   total_money=1e8, fee=1e-4, rule_fee=5e-4, lot_size=200):
    """Daily VWAP returns, date by date over whole rows, as numpy would naturally be written."""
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


# ------------------------------------------------------------------------------------------
# Synthetic market
# ------------------------------------------------------------------------------------------
def synthetic_market(n_days, n_stocks, seed=7):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2015-01-05", periods=n_days)
    cols = [f"{k:06d}.SZ" for k in range(n_stocks)]

    def frame(values):
        return pd.DataFrame(values, index=dates, columns=cols)

    close = 10.0 * np.exp(np.cumsum(rng.normal(0.0, 0.02, (n_days, n_stocks)), axis=0))
    prev = np.vstack([close[:1], close[:-1]])
    vwap = close * rng.uniform(0.99, 1.01, close.shape)
    split = np.where(rng.random(close.shape) < 0.0005, 1.3, np.nan)
    dividend = np.where(rng.random(close.shape) < 0.001, 0.2, np.nan)
    score = rng.random(close.shape)
    weights = np.where(score > 0.98, 1.0 / (0.02 * n_stocks), np.nan)  # about 2% of the universe
    market = dict(
        can_buy_stock=frame(rng.random(close.shape) > 0.02),
        cant_sell_stock=frame(rng.random(close.shape) < 0.02),
        split_factor=frame(split),
        dividend_factor=frame(dividend),
        close_price=frame(close),
        prev_close=frame(prev),
        buy_price=frame(vwap),
        sell_price=frame(vwap),
    )
    benchmarks = {
        "000852": pd.Series(rng.normal(0.0003, 0.012, n_days), index=dates),
        "000300": pd.Series(rng.normal(0.0002, 0.010, n_days), index=dates),
    }
    return frame(weights), market, benchmarks


def wide_market(market, extra_days, extra_stocks, seed=11):
    """The same market inside a wider one: ``extra_days`` dates before its first one,
    ``extra_stocks`` more instruments, and the columns in a shuffled order. Every cell of the
    original dates and instruments holds the original value."""
    rng = np.random.default_rng(seed)
    close = market["close_price"]
    n_days, n_stocks = close.shape
    dates = pd.bdate_range(end=close.index[0], periods=extra_days + 1)[:-1].append(close.index)
    names = list(close.columns) + [f"{k:06d}.SH" for k in range(600000, 600000 + extra_stocks)]
    order = rng.permutation(len(names))
    cols = pd.Index([names[k] for k in order])
    # Where each original column lands among the shuffled ones.
    where = np.empty(len(names), dtype=np.intp)
    where[order] = np.arange(len(names))
    inside = where[:n_stocks]
    wide = {}
    for name, frame in market.items():
        values = frame.to_numpy()
        out = np.empty((len(dates), len(cols)), dtype=values.dtype, order="F")
        if values.dtype == np.bool_:
            out[...] = rng.random(out.shape) < 0.5
        else:
            out[...] = 10.0 * rng.uniform(0.5, 1.5, out.shape)
        out[extra_days:, inside] = values
        wide[name] = pd.DataFrame(out, index=dates, columns=cols, copy=False)
    return wide


def active_share(weights):
    """Share of instrument-days on which a position is held or traded: a weight on the day
    before (a target) or on the day before that (a position to sell)."""
    has = np.isfinite(weights.to_numpy())
    active = has[:-1].copy()
    active[1:] |= has[:-2]
    return float(active.mean())


def traced_peak(fn):
    gc.collect()
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak


def alternated(fns, repeat):
    """Best time of each function, the functions run in turn so that machine noise hits all."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            gc.collect()
            t0 = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def assert_same_result(a, b):
    pd.testing.assert_series_equal(a.daily_return, b.daily_return, check_exact=True)
    pd.testing.assert_series_equal(a.cumulative_return, b.cumulative_return, check_exact=True)
    pd.testing.assert_frame_equal(a.benchmark_summary, b.benchmark_summary, check_exact=True)
    assert a.stats.keys() == b.stats.keys()
    for key in a.stats:
        assert np.array_equal(a.stats[key], b.stats[key], equal_nan=True), key


def real_market_case(pe, weights, market, benchmarks, args):
    wide = wide_market(market, args.extra_days, args.extra_stocks)
    n_days, n_stocks = market["close_price"].shape
    print(f"\nreal market: the same weights on {n_days + args.extra_days} dates x "
          f"{n_stocks + args.extra_stocks} instruments, columns shuffled")

    def on(frames):
        return lambda: pe.run_strategy_backtest_core(weights, **frames, benchmark_dict=benchmarks,
                                                     plot_image_kind=None)

    assert_same_result(on(wide)(), on(market)())
    m_aligned, m_wide = traced_peak(on(market)), traced_peak(on(wide))
    t_aligned, t_wide = alternated([on(market), on(wide)], args.repeat + 2)
    rows, cols = n_days - 1, n_stocks  # the kernel's dates: the weights shifted by one row
    copies = (6 * 8 + 2 * 1) * rows * cols
    print(f"{'pipeline, no charts':22}{'aligned s':>10}{'wide s':>10}{'ratio':>8}"
          f"{'aligned peak MiB':>18}{'wide peak MiB':>15}{'added MiB':>11}")
    print(f"{'':22}{t_aligned:10.3f}{t_wide:10.3f}{t_wide / t_aligned:8.2f}{m_aligned / 2**20:18.1f}"
          f"{m_wide / 2**20:15.1f}{(m_wide - m_aligned) / 2**20:11.1f}")
    print(f"results bit-identical; the aligned copies (six float, two boolean matrices of "
          f"{rows:,} x {cols:,}) take {copies / 2**20:,.1f} MiB")

    values = weights.to_numpy()
    t_read, t_kernel = alternated([lambda: values.sum(),
                                   lambda: pe.calc_strategy_vwap_daily_return(weights, **market)],
                                  args.repeat + 4)
    print(f"VWAP kernel on the aligned market: {t_kernel * 1e3:.1f} ms, "
          f"{t_kernel / t_read:.1f}x one read pass over the weight matrix ({t_read * 1e3:.1f} ms); "
          f"{active_share(weights):.1%} of instrument-days held or traded")


def measure(fn, repeat):
    gc.collect()
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best, peak


def plain_case(pe, weights, market, benchmarks, args):
    ref = reference_vwap(weights, **market)
    got = pe.calc_strategy_vwap_daily_return(weights, **market)
    np.testing.assert_allclose(got.to_numpy(), ref.to_numpy(), rtol=1e-10, atol=1e-12)

    rows = []
    t_ref, m_ref = measure(lambda: reference_vwap(weights, **market), max(1, args.repeat - 2))
    t_nat, m_nat = measure(lambda: pe.calc_strategy_vwap_daily_return(weights, **market), args.repeat)
    rows.append(("VWAP kernel", t_ref, t_nat, m_ref, m_nat))

    def native_pipeline():
        return pe.run_strategy_backtest_core(weights, **market, benchmark_dict=benchmarks, plot_image_kind=None)

    def plain_pipeline():
        return reference_pipeline(weights, **market, benchmark_dict=benchmarks)

    t_ref, m_ref = measure(plain_pipeline, max(1, args.repeat - 2))
    t_nat, m_nat = measure(native_pipeline, args.repeat)
    rows.append(("pipeline, no charts", t_ref, t_nat, m_ref, m_nat))

    print(f"{'':22}{'plain s':>10}{'native s':>10}{'ratio':>8}{'plain peak MiB':>16}{'native peak MiB':>17}")
    for name, tr, tn, mr, mn in rows:
        print(f"{name:22}{tr:10.3f}{tn:10.3f}{tr / tn:8.1f}{mr / 2**20:16.1f}{mn / 2**20:17.1f}")
    print("peak = memory allocated beyond the inputs while the call ran (tracemalloc); the native figures "
          "leave out a few small per-date index vectors (about 50 KiB at 2,500 dates).")


def main():
    from kelvora.backtest import _portfolio_engine as pe

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--extra-days", type=int, default=500)
    parser.add_argument("--extra-stocks", type=int, default=300)
    parser.add_argument("--only-real-market", action="store_true",
                        help="skip the plain versions, run only the real-market case")
    args = parser.parse_args()

    weights, market, benchmarks = synthetic_market(args.days, args.stocks)
    inputs_mb = (weights.memory_usage().sum() + sum(m.memory_usage().sum() for m in market.values())) / 2**20
    print(f"market: {args.days} dates x {args.stocks} instruments, inputs {inputs_mb:,.0f} MiB")
    if not args.only_real_market:
        plain_case(pe, weights, market, benchmarks, args)
    real_market_case(pe, weights, market, benchmarks, args)


if __name__ == "__main__":
    main()
