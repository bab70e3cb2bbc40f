"""Backtest a simple momentum strategy on a seeded synthetic A-share market.

    python examples/backtest_demo.py [--out DIR] [--layout wide|long] [--no-charts]

The market has a few hundred instruments over about three years of trading days: prices are
random walks held inside the ±10% daily limit, suspended instruments cannot be bought (and
do not move), a close at the lower limit blocks sales and one at the upper limit blocks buys,
and a few instruments split or pay a cash dividend. Two benchmarks come with it: an
equal-weight index of the whole market ("000852") and one of its first fifty instruments
("000300").

The strategy holds the thirty instruments with the best twenty-day return, equal-weighted,
rebalanced every day. One call of ``run_strategy_backtest_core`` trades it at the day's VWAP
and prints the statistics dictionary and the benchmark summary; unless ``--no-charts`` is
given, the performance chart and the weekly net value chart are written to ``--out``.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np
import pandas as pd

from kelvora.backtest._portfolio_engine import run_strategy_backtest_core

N_STOCKS = 300
N_DAYS = 750
HOLD = 30
LOOKBACK = 20
LIMIT = 0.10


def synthetic_market(seed: int = 20240601):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2021-01-04", periods=N_DAYS)
    codes = [f"{600000 + k:06d}.SH" if k % 2 else f"{k:06d}.SZ" for k in range(N_STOCKS)]

    # Daily moves: a market factor plus each instrument's own noise and drift.
    market = rng.normal(0.0003, 0.011, N_DAYS)
    beta = rng.uniform(0.6, 1.4, N_STOCKS)
    drift = rng.normal(0.0002, 0.0006, N_STOCKS)
    moves = market[:, None] * beta + drift + rng.normal(0.0, 0.02, (N_DAYS, N_STOCKS))

    # Suspensions: a few runs of days on which an instrument neither trades nor moves.
    suspended = np.zeros((N_DAYS, N_STOCKS), dtype=bool)
    for _ in range(60):
        k, start = rng.integers(N_STOCKS), rng.integers(N_DAYS)
        suspended[start:start + rng.integers(1, 15), k] = True
    moves[suspended] = 0.0
    moves = np.clip(moves, -LIMIT, LIMIT)

    # Corporate actions: splits (ten for ten) and cash dividends on a few ex-dates.
    split = np.full((N_DAYS, N_STOCKS), np.nan)
    dividend = np.full((N_DAYS, N_STOCKS), np.nan)
    for _ in range(8):
        split[rng.integers(1, N_DAYS), rng.integers(N_STOCKS)] = 2.0
    for _ in range(40):
        dividend[rng.integers(1, N_DAYS), rng.integers(N_STOCKS)] = round(rng.uniform(0.05, 0.6), 2)

    close = np.empty((N_DAYS, N_STOCKS))
    prev_close = np.empty((N_DAYS, N_STOCKS))
    level = rng.uniform(4.0, 60.0, N_STOCKS)
    for t in range(N_DAYS):
        prev_close[t] = level
        # Ex-date: the price opens split and net of the dividend, then moves.
        base = level / np.where(np.isnan(split[t]), 1.0, split[t]) - np.nan_to_num(dividend[t])
        level = np.round(np.maximum(base, 0.5) * (1.0 + moves[t]), 2)
        close[t] = level

    spread = rng.uniform(-0.004, 0.004, (N_DAYS, N_STOCKS))
    vwap = np.round(close * (1.0 + spread), 2)
    at_upper = moves >= LIMIT - 1e-12
    at_lower = moves <= -LIMIT + 1e-12

    def frame(values):
        return pd.DataFrame(values, index=dates, columns=codes)

    matrices = dict(
        can_buy_stock=frame(~suspended & ~at_upper),
        cant_sell_stock=frame(suspended | at_lower),
        split_factor=frame(split),
        dividend_factor=frame(dividend),
        close_price=frame(close),
        prev_close=frame(prev_close),
        buy_price=frame(vwap),
        sell_price=frame(vwap),
    )
    daily = frame(moves)
    benchmarks = {
        "000852": daily.mean(axis=1),
        "000300": daily.iloc[:, :50].mean(axis=1),
    }
    return matrices, benchmarks


def momentum_weights(close: pd.DataFrame) -> pd.DataFrame:
    """Equal weights on the best LOOKBACK-day performers of each day, NaN elsewhere."""
    momentum = close.pct_change(LOOKBACK, fill_method=None)
    rank = momentum.rank(axis=1, ascending=False, method="first")
    return pd.DataFrame(np.where(rank <= HOLD, 1.0 / HOLD, np.nan), index=close.index, columns=close.columns)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=Path("./out"), help="folder for the chart images (./out)")
    parser.add_argument("--layout", default="wide", choices=("wide", "long"), help='chart layout: "wide" (default) or "long"')
    parser.add_argument("--no-charts", action="store_true", help="skip the two chart images")
    args = parser.parse_args()

    matrices, benchmarks = synthetic_market()
    weights = momentum_weights(matrices["close_price"])

    save_path = None
    if not args.no_charts:
        args.out.mkdir(parents=True, exist_ok=True)
        save_path = args.out / "strategy_backtest.png"

    result = run_strategy_backtest_core(
        weights,
        **matrices,
        benchmark_dict=benchmarks,
        benchmark_names="000852",
        plot_image_kind="large" if args.layout == "wide" else args.layout,
        plot_save_path=save_path,
        strategy_name="momentum_top30",
        plot_title=f"Momentum top {HOLD}, synthetic market",
    )

    print(f"{result.strategy_name}: {len(result.daily_return)} trading days, "
          f"{result.daily_return.index[0]:%Y-%m-%d} to {result.daily_return.index[-1]:%Y-%m-%d}, "
          f"final net value {result.cumulative_return.iloc[-1]:.4f}")
    print("\nStatistics (annual values in percentage points):")
    for key, value in result.stats.items():
        print(f"  {key:<24}{value:>12.4f}")
    print("\nBenchmark summary (ratios):")
    with pd.option_context("display.width", 120, "display.float_format", "{:.4f}".format):
        print(result.benchmark_summary.to_string(index=False))
    if result.plot_paths:
        print("\nCharts:")
        for name, path in result.plot_paths.items():
            print(f"  {name}: {path}")


if __name__ == "__main__":
    main()
