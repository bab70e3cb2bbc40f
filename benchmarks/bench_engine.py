"""Backtest engine against plain numpy / pandas versions of the same computation.

    python benchmarks/bench_engine.py [--days 2500] [--stocks 5000] [--repeat 3]

Prints, for the VWAP kernel and for the whole pipeline without charts, the time of the plain
version, the time of the native one, their ratio and the peak memory each allocated (traced
with tracemalloc, which sees numpy's and pandas' buffers). Everything runs in one process on
one seeded synthetic market whose matrices are already aligned.

Then the same backtest on the memory layouts users' frames come in, alternated in one process:
all column-major (frames pandas 3 copies from a 2-D array), all row-major (``pivot`` and
``unstack`` results, what is derived from them, and under pandas 2.2 every frame built from a
2-D array), column-major prices beside row-major flag and factor matrices (built from a scalar,
``pd.DataFrame(True, index=dates, columns=codes)``), and the weights alone row-major. It prints
the median time of the kernel and of the pipeline in each layout, its ratio to the
all-column-major time and the plain versions' time over it, and checks that every layout
gives the bit-identical result. The market's portfolio holds about 2% of the instruments,
drawn afresh every day; the layouts are then timed again on denser portfolios of the same
market (``--denser``, the shares of instruments held, rebalanced every 20 dates), since every
instrument-day held costs the kernel reads of the market matrices, which a column-major
matrix keeps in one run of memory for a position held over many days and a row-major one
spreads over as many cache lines.

Then the real-market case: the same weights on a wider market (more dates before the
weights' first one, more instruments, columns in another order), so that every market matrix
has to be gathered to the weights' dates and instruments, against the same backtest on the
pre-aligned matrices, alternated with the wider market laid out row-major. It prints their
ratios, the peak memory each adds and the size of the aligned copies, checks that the results are bit-identical, and times
the VWAP kernel on the pre-aligned matrices as a multiple of one read pass over the weight
matrix (numpy summing it), with the share of instrument-days held or traded.

The plain versions (``reference_vwap``, ``reference_pipeline``) live in
``tests/engine_oracle.py``, where the tests compare the native module against them.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np
import pandas as pd

from timing import alternated, measure, median_of_alternated, traced_peak

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from engine_oracle import assert_same_result, reference_pipeline, reference_vwap  # noqa: E402


# ------------------------------------------------------------------------------------------
# Synthetic market
# ------------------------------------------------------------------------------------------
def synthetic_market(n_days, n_stocks, seed=7):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2015-01-05", periods=n_days)
    cols = [f"{k:06d}.SZ" for k in range(n_stocks)]

    def frame(values):
        # Column-major, as pandas 3 lays out a frame it copies from a 2-D array, whatever the
        # pandas version: the other layouts are timed against this one.
        return pd.DataFrame(np.asfortranarray(values), index=dates, columns=cols, copy=False)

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


def weights_holding(market, share, hold_days=20, seed=3):
    """A portfolio on the market's dates and instruments that holds ``share`` of the
    instruments, equally weighted: a fresh random set every ``hold_days`` dates, carried
    forward in between, as a monthly rebalance would (1.0 holds every instrument every day),
    column-major."""
    close = market["close_price"]
    n_days, n_stocks = close.shape
    rng = np.random.default_rng(seed)
    picks = rng.random((-(-n_days // hold_days), n_stocks)) < share
    # Every instrument is held at some time: the pipeline drops a column without any weight,
    # and the market would then be gathered, which the real-market case times on its own.
    picks[0, ~picks.any(axis=0)] = True
    held = np.repeat(picks, hold_days, axis=0)[:n_days]
    values = np.where(held, 1.0 / max(1.0, share * n_stocks), np.nan)
    return pd.DataFrame(np.asfortranarray(values), index=close.index, columns=close.columns, copy=False)


def laid_out(frame, order):
    """The same frame over a new buffer in memory order "F" (each instrument's dates
    contiguous) or "C" (each date's instruments contiguous)."""
    values = np.array(frame.to_numpy(), order=order)
    return pd.DataFrame(values, index=frame.index, columns=frame.columns, copy=False)


FLAG_AND_FACTOR = ("can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor")

# name -> (layout of the weights, layout of each market matrix)
LAYOUTS = {
    "all column-major": ("F", lambda name: "F"),
    "all row-major (pivot, pandas 2.2)": ("C", lambda name: "C"),
    "flags/factors from a scalar": ("F", lambda name: "C" if name in FLAG_AND_FACTOR else "F"),
    "weights alone row-major": ("C", lambda name: "F"),
}


def layout_case(pe, weights, market, benchmarks, args, plain=None, title="layouts"):
    """``plain``: the plain versions' times of the kernel and the pipeline, when they ran."""
    cases = {}
    for name, (weights_order, market_order) in LAYOUTS.items():
        cases[name] = (laid_out(weights, weights_order),
                       {k: laid_out(v, market_order(k)) for k, v in market.items()})
    base = next(iter(cases))
    ref_kernel = pe.calc_strategy_vwap_daily_return(*cases[base][:1], **cases[base][1])
    ref_pipeline = pe.run_strategy_backtest_core(cases[base][0], **cases[base][1], benchmark_dict=benchmarks,
                                                 plot_image_kind=None)
    kernels, pipelines = {}, {}
    for name, (w, m) in cases.items():
        got = pe.calc_strategy_vwap_daily_return(w, **m)
        assert np.array_equal(got.to_numpy(), ref_kernel.to_numpy()), name
        assert_same_result(pe.run_strategy_backtest_core(w, **m, benchmark_dict=benchmarks, plot_image_kind=None),
                           ref_pipeline)
        kernels[name] = lambda w=w, m=m: pe.calc_strategy_vwap_daily_return(w, **m)
        pipelines[name] = lambda w=w, m=m: pe.run_strategy_backtest_core(w, **m, benchmark_dict=benchmarks,
                                                                        plot_image_kind=None)
    t_kernel = median_of_alternated(kernels, args.repeat + 6)
    t_pipeline = median_of_alternated(pipelines, args.repeat + 4)
    print(f"\n{title}\n(median times, ratio to all column-major; results bit-identical in every layout)")
    against = f"{'plain/kernel':>14}{'plain/pipeline':>16}" if plain else ""
    print(f"{'':36}{'kernel ms':>10}{'ratio':>7}{'pipeline ms':>13}{'ratio':>7}{against}")
    for name in cases:
        line = (f"{name:36}{t_kernel[name] * 1e3:10.1f}{t_kernel[name] / t_kernel[base]:7.2f}"
                f"{t_pipeline[name] * 1e3:13.1f}{t_pipeline[name] / t_pipeline[base]:7.2f}")
        if plain:
            line += f"{plain[0] / t_kernel[name]:14.1f}{plain[1] / t_pipeline[name]:16.1f}"
        print(line)


def wide_market(market, extra_days, extra_stocks, seed=11, layout="F"):
    """The same market inside a wider one: ``extra_days`` dates before its first one,
    ``extra_stocks`` more instruments, and the columns in a shuffled order, each matrix in
    memory order ``layout``. Every cell of the original dates and instruments holds the
    original value."""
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
        out = np.empty((len(dates), len(cols)), dtype=values.dtype, order=layout)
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


def real_market_case(pe, weights, market, benchmarks, args):
    wide = wide_market(market, args.extra_days, args.extra_stocks)
    wide_rows = wide_market(market, args.extra_days, args.extra_stocks, layout="C")
    n_days, n_stocks = market["close_price"].shape
    print(f"\nreal market: the same weights on {n_days + args.extra_days} dates x "
          f"{n_stocks + args.extra_stocks} instruments, columns shuffled")

    def on(frames):
        return lambda: pe.run_strategy_backtest_core(weights, **frames, benchmark_dict=benchmarks,
                                                     plot_image_kind=None)

    assert_same_result(on(wide)(), on(market)())
    assert_same_result(on(wide_rows)(), on(market)())
    m_aligned, m_wide = traced_peak(on(market)), traced_peak(on(wide))
    m_rows = traced_peak(on(wide_rows))
    times = alternated({"aligned": on(market), "wide": on(wide), "wide, row-major": on(wide_rows)},
                       args.repeat + 2)
    t_aligned, t_wide, t_rows = times["aligned"], times["wide"], times["wide, row-major"]
    rows, cols = n_days - 1, n_stocks  # the kernel's dates: the weights shifted by one row
    copies = (6 * 8 + 2 * 1) * rows * cols
    print(f"{'pipeline, no charts':22}{'aligned s':>10}{'wide s':>10}{'ratio':>8}"
          f"{'aligned peak MiB':>18}{'wide peak MiB':>15}{'added MiB':>11}")
    print(f"{'':22}{t_aligned:10.3f}{t_wide:10.3f}{t_wide / t_aligned:8.2f}{m_aligned / 2**20:18.1f}"
          f"{m_wide / 2**20:15.1f}{(m_wide - m_aligned) / 2**20:11.1f}")
    print(f"the wider market row-major: {t_rows:.3f} s, {t_rows / t_wide:.2f}x the column-major one, "
          f"{t_rows / t_aligned:.2f}x the pre-aligned backtest; peak {m_rows / 2**20:.1f} MiB")
    print(f"results bit-identical; the aligned copies (six float, two boolean matrices of "
          f"{rows:,} x {cols:,}) take {copies / 2**20:,.1f} MiB")

    values = weights.to_numpy()
    times = alternated({"read": lambda: values.sum(),
                        "kernel": lambda: pe.calc_strategy_vwap_daily_return(weights, **market)},
                       args.repeat + 4)
    t_read, t_kernel = times["read"], times["kernel"]
    print(f"VWAP kernel on the aligned market: {t_kernel * 1e3:.1f} ms, "
          f"{t_kernel / t_read:.1f}x one read pass over the weight matrix ({t_read * 1e3:.1f} ms); "
          f"{active_share(weights):.1%} of instrument-days held or traded")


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
    return rows[0][1], rows[1][1]


def main():
    from kelvora.backtest import _portfolio_engine as pe

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--extra-days", type=int, default=500)
    parser.add_argument("--extra-stocks", type=int, default=300)
    parser.add_argument("--denser", default="0.06,0.2,1.0",
                        help="shares of the instruments held each day by the denser portfolios whose layouts "
                             "are timed too, comma-separated; empty for none")
    parser.add_argument("--only-real-market", action="store_true",
                        help="skip the plain versions and the layouts, run only the real-market case")
    parser.add_argument("--only-layouts", action="store_true",
                        help="skip the plain versions and the real-market case, run only the layouts")
    args = parser.parse_args()

    weights, market, benchmarks = synthetic_market(args.days, args.stocks)
    inputs_mb = (weights.memory_usage().sum() + sum(m.memory_usage().sum() for m in market.values())) / 2**20
    print(f"market: {args.days} dates x {args.stocks} instruments, inputs {inputs_mb:,.0f} MiB")
    plain = None
    if not (args.only_real_market or args.only_layouts):
        plain = plain_case(pe, weights, market, benchmarks, args)
    if not args.only_real_market:
        def title(w):
            return (f"layouts, {np.isfinite(w.to_numpy()).mean():.0%} of the instruments held each day "
                    f"({active_share(w):.1%} of instrument-days held or traded)")

        layout_case(pe, weights, market, benchmarks, args, plain, title=title(weights))
        for share in (float(x) for x in args.denser.split(",") if x.strip()):
            dense = weights_holding(market, share)
            layout_case(pe, dense, market, benchmarks, args, title=title(dense))
    if not args.only_layouts:
        real_market_case(pe, weights, market, benchmarks, args)


if __name__ == "__main__":
    main()
