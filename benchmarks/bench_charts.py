"""Both report charts, native against a plain matplotlib / pandas version of the same drawing.

    python benchmarks/bench_charts.py [--days 2500] [--repeat 3] [--out DIR]

For each layout, draws and saves the performance chart and the weekly net value chart of a
seeded 2,500-day backtest, once through the native module and once through the plain Python
transcriptions below, all in one process, and prints the best time of each, their ratio
(plain / native) and the share of each time that is spent outside matplotlib's own calls:
the chart body's own work (the derived series, rolling windows, yearly sums, formatting,
the orchestration of the calls) rather than matplotlib building artists, laying them out,
rendering and writing the file.

The plain versions use the module's report helpers (style, per-year metrics, formatters,
the yearly metrics table) exactly as the native bodies do, so the comparison is between the
chart bodies. The native performance chart also measures its text to keep long table cells,
bar labels and crowded tick labels apart, which the plain transcription does not do.
"""

from __future__ import annotations

import argparse
import functools
import inspect
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

import matplotlib

matplotlib.use("Agg")

import matplotlib.axes
import matplotlib.axis
import matplotlib.backends.backend_agg
import matplotlib.figure
import matplotlib.gridspec
import matplotlib.legend
import matplotlib.patches
import matplotlib.pyplot as plt
import matplotlib.spines
import matplotlib.table
import matplotlib.text
from matplotlib.ticker import PercentFormatter

from kelvora.backtest import _portfolio_engine as pe


# ------------------------------------------------------------------------------------------
# Plain transcriptions of the two chart bodies
# ------------------------------------------------------------------------------------------
def _zero(ax):
    ax.axhline(0, color="#94a3b8", linewidth=0.8)


def _merged_legend(ax, twin, **kwargs):
    lines_1, labels_1 = ax.get_legend_handles_labels()
    lines_2, labels_2 = twin.get_legend_handles_labels()
    ax.legend(lines_1 + lines_2, labels_1 + labels_2, **kwargs)


def reference_performance_chart(total, stats, strategy_name, plot_title, save_path, image_kind,
                                benchmark_name, rolling_window):
    pe._configure_strategy_plot_style(plt)
    plot_df = pe._with_datetime_index(total)
    if plot_df.empty:
        return
    strategy_cum = plot_df["long"] - 1
    benchmark_cum = plot_df["close_net_value"] - 1
    excess_cum = plot_df["extra_return"]
    strategy_dd = plot_df["max_drowdown"]
    benchmark_dd = plot_df["close_net_value"] - plot_df["close_net_value"].expanding().max()
    excess_dd = plot_df["extra_max_drowdown"]
    daily = plot_df[["daily_return", "composite_bars_return", "extra_daily_return"]].copy()
    yearly = daily.groupby(daily.index.year).sum()
    yearly_metrics = pe._calc_yearly_performance_metrics(daily)
    is_long = image_kind != "large"
    pick = (lambda a, b: a) if is_long else (lambda a, b: b)

    if is_long:
        fig = plt.figure(figsize=(15.5, 34.0), constrained_layout=False)
        grid = fig.add_gridspec(7, 2, height_ratios=[0.7, 3.2, 3.0, 2.7, 2.7, 1.5, 2.0], hspace=0.42, wspace=0.22)
        cells = [(0, slice(0, 2)), (1, slice(0, 2)), (2, slice(0, 2)), (3, 0), (3, 1), (4, slice(0, 2)),
                 (5, slice(0, 2)), (6, slice(0, 2))]
    else:
        fig = plt.figure(figsize=(21.5, 12.6), constrained_layout=False)
        grid = fig.add_gridspec(4, 3, height_ratios=[0.78, 2.75, 2.35, 1.95], width_ratios=[1.12, 1.12, 1.0],
                                hspace=0.3, wspace=0.24, left=0.045, right=0.955, top=0.915, bottom=0.045)
        cells = [(0, slice(0, 3)), (1, slice(0, 2)), (1, 2), (2, 0), (2, 1), (2, 2), (3, 0), (3, slice(1, 3))]
    ax_cards, ax_cum, ax_excess, ax_year, ax_rolling, ax_drawdown, ax_table, ax_yearly_table = (
        fig.add_subplot(grid[cell]) for cell in cells
    )
    title_text = plot_title if plot_title else strategy_name
    fig.suptitle(f"{title_text} | Benchmark {benchmark_name} | Strategy Performance", fontsize=pick(17, 15),
                 y=pick(0.986, 0.975), fontweight="bold", color="#111827")

    ax_cards.axis("off")
    cards = [
        ("Strategy Ann.", pe._format_pct_points(stats.get("annual_return"))),
        ("Strategy Sharpe", pe._format_num(stats.get("long_sharp"))),
        ("Strategy Max DD", pe._format_pct(stats.get("max_dd"))),
        ("Excess Ann.", pe._format_pct_points(stats.get("extra_annual_return"))),
        ("Excess Sharpe", pe._format_num(stats.get("extra_sharp"))),
        ("Excess Max DD", pe._format_pct(stats.get("extra_max_dd"))),
        ("Strategy Win", pe._format_pct(stats.get("win_rate"))),
        ("Excess Win", pe._format_pct(stats.get("excess_win_rate"))),
        ("Turnover", pe._format_pct(stats.get("turnover"))),
    ]
    for i, (label, value) in enumerate(cards):
        x = (i + 0.5) / len(cards)
        ax_cards.text(x, 0.58, value, transform=ax_cards.transAxes, ha="center", va="center",
                      fontsize=pick(13.0, 12.2), fontweight="bold", color="#0f172a",
                      bbox={"boxstyle": "round,pad=0.30", "facecolor": "white", "edgecolor": "#d6dbe6",
                            "linewidth": 1.0})
        ax_cards.text(x, 0.16, label, transform=ax_cards.transAxes, ha="center", va="center",
                      fontsize=pick(8.5, 8.0), color="#64748b")

    ax_cum.plot(strategy_cum.index, strategy_cum, color="#2563eb", linewidth=2.4, label="Strategy")
    ax_cum.plot(benchmark_cum.index, benchmark_cum, color="#111827", linewidth=1.7, linestyle="--",
                label=benchmark_name)
    ax_cum_dd = ax_cum.twinx()
    ax_cum_dd.set_zorder(ax_cum.get_zorder() - 1)
    ax_cum.patch.set_visible(False)
    ax_cum_dd.fill_between(strategy_dd.index, strategy_dd.to_numpy(dtype=float), 0, color="#bfdbfe", alpha=0.28,
                           zorder=0, label="Strategy Drawdown")
    ax_cum_dd.fill_between(benchmark_dd.index, benchmark_dd.to_numpy(dtype=float), 0, color="#d1d5db",
                           alpha=0.24, zorder=0, label=f"{benchmark_name} Drawdown")
    _zero(ax_cum)
    ax_cum.set_title("Cumulative Return", fontsize=pick(12.5, 11.5))
    ax_cum.set_ylabel("Return")
    ax_cum.yaxis.set_major_formatter(PercentFormatter(1.0))
    for ax, twin, fs in [(ax_cum, ax_cum_dd, pick(9.0, 8.2))]:
        twin.set_ylabel("Drawdown", fontsize=pick(10, 9))
        twin.yaxis.set_major_formatter(PercentFormatter(1.0))
        twin.grid(False)
        twin.spines["top"].set_visible(False)
        _merged_legend(ax, twin, loc="upper left", frameon=True, framealpha=0.92, fontsize=fs)

    ax_excess.plot(excess_cum.index, excess_cum, color="#ef4444", linewidth=2.2, label="Excess Return")
    ax_excess_2 = ax_excess.twinx()
    ax_excess_2.fill_between(excess_dd.index, excess_dd.to_numpy(dtype=float), 0, color="#fecaca", alpha=0.34,
                             label="Excess Drawdown")
    _zero(ax_excess)
    ax_excess.set_title("Excess Return & Drawdown", fontsize=pick(12.5, 11.5))
    ax_excess.set_ylabel("Excess Return")
    ax_excess.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax_excess_2.set_ylabel("Drawdown", fontsize=pick(10, 9))
    ax_excess_2.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax_excess_2.grid(False)
    ax_excess_2.spines["top"].set_visible(False)
    _merged_legend(ax_excess, ax_excess_2, loc="upper left", frameon=True, framealpha=0.92, fontsize=pick(9.0, 8.0))

    if len(yearly) == 0:
        ax_year.text(0.5, 0.5, "No yearly data", transform=ax_year.transAxes, ha="center", va="center")
    else:
        x = np.arange(len(yearly))
        width = 0.26
        ax_year.bar(x - width, yearly["daily_return"], width, label="Strategy", color="#2563eb", alpha=0.86)
        ax_year.bar(x, yearly["composite_bars_return"], width, label=benchmark_name, color="#111827", alpha=0.72)
        excess_bars = ax_year.bar(x + width, yearly["extra_daily_return"], width, label="Excess", color="#ef4444",
                                  alpha=0.82)
        annual_excess_values = yearly["extra_daily_return"].to_numpy(dtype=float)
        max_abs_yearly = np.nanmax(np.abs(yearly.to_numpy(dtype=float)))
        label_offset = max(max_abs_yearly * 0.025, 0.003) if np.isfinite(max_abs_yearly) else 0.003
        for bar, value in zip(excess_bars, annual_excess_values):
            if pd.isna(value):
                continue
            label_y = value + label_offset if value >= 0 else value - label_offset
            ax_year.text(bar.get_x() + bar.get_width() / 2, label_y, pe._format_pct(value), ha="center",
                         va="bottom" if value >= 0 else "top", fontsize=pick(8.2, 7.6), color="#991b1b",
                         rotation=90)
        ax_year.margins(y=0.22)
        ax_year.set_xticks(x)
        ax_year.set_xticklabels(yearly.index.astype(str), rotation=pick(45, 0), ha=pick("right", "center"))
        ax_year.legend(loc="best", fontsize=pick(9.0, 8.0), frameon=True, framealpha=0.92)
    _zero(ax_year)
    ax_year.set_title("Yearly Return", fontsize=pick(12.5, 11.5))
    ax_year.yaxis.set_major_formatter(PercentFormatter(1.0))

    rows = len(daily)
    days = pe.ROLLING_STABILITY_DAYS if rows >= pe.ROLLING_STABILITY_DAYS else max(
        pe.MIN_ROLLING_STABILITY_DAYS, rows // 3)
    if rows >= days and days > 1:
        excess = daily["extra_daily_return"]
        rolling_sharpe = (excess.rolling(days).mean() / excess.rolling(days).std()) * pe.TRADING_DAYS_PER_YEAR ** 0.5
        rolling_win = excess.rolling(days).apply(lambda v: np.mean(v > 0), raw=True)
        ax_rolling.plot(rolling_sharpe.index, rolling_sharpe, color="#7c3aed", linewidth=2.0,
                        label=f"{days}D Excess Sharpe")
        _zero(ax_rolling)
        ax_rolling_2 = ax_rolling.twinx()
        ax_rolling_2.plot(rolling_win.index, rolling_win, color="#16a34a", linewidth=1.6, alpha=0.8,
                          label=f"{days}D Win Rate")
        ax_rolling_2.yaxis.set_major_formatter(PercentFormatter(1.0))
        ax_rolling_2.grid(False)
        ax_rolling_2.spines["top"].set_visible(False)
        _merged_legend(ax_rolling, ax_rolling_2, loc="best", fontsize=pick(9.0, 7.8), frameon=True, framealpha=0.92)
    else:
        ax_rolling.text(0.5, 0.5, "Not enough data", transform=ax_rolling.transAxes, ha="center", va="center")
    ax_rolling.set_title("Rolling Excess Stability", fontsize=pick(12.5, 11.5))

    ax_drawdown.fill_between(strategy_dd.index, strategy_dd.to_numpy(dtype=float), 0, color="#bfdbfe", alpha=0.62,
                             label="Strategy Drawdown")
    ax_drawdown.plot(excess_dd.index, excess_dd, color="#ef4444", linewidth=1.7, label="Excess Drawdown")
    _zero(ax_drawdown)
    ax_drawdown.set_title("Drawdown", fontsize=pick(12.5, 11.5))
    ax_drawdown.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax_drawdown.legend(loc="lower left", fontsize=pick(9.0, 8.0), frameon=True, framealpha=0.92)

    summary_rows = [
        ["Date Range", f"{plot_df.index.min():%Y-%m-%d} ~ {plot_df.index.max():%Y-%m-%d}"],
        ["Trading Days", str(len(plot_df))],
        ["Rolling Window", str(rolling_window)],
        ["Benchmark", benchmark_name],
        ["Benchmark Ann.", pe._format_pct_points(stats.get("benchmark_annual_return"))],
        ["Benchmark Sharpe", pe._format_num(stats.get("benchmark_sharp"))],
        ["Return Corr.", pe._format_num(stats.get("return_corr"))],
        ["Avg Holding", pe._format_num(stats.get("holding_count"), digits=0)],
        ["Turnover", pe._format_pct(stats.get("turnover"))],
        ["Excess Win Rate", pe._format_pct(stats.get("excess_win_rate"))],
        ["Annual Excess", pe._format_annual_excess(
            yearly["extra_daily_return"] if len(yearly) else pd.Series(dtype=float))],
    ]
    ax_table.axis("off")
    table = ax_table.table(cellText=summary_rows, colLabels=["Metric", "Value"], loc="center", cellLoc="left",
                           colLoc="left", colWidths=pick([0.26, 0.74], [0.4, 0.6]))
    table.auto_set_font_size(False)
    table.set_fontsize(pick(9.4, 8.6))
    table.scale(1.0, pick(1.28, 1.18))
    for (r, _c), cell in table.get_celld().items():
        cell.set_edgecolor("#e2e8f0")
        if r == 0:
            cell.set_text_props(weight="bold", color="#0f172a")
            cell.set_facecolor("#eef2ff")
        else:
            cell.set_facecolor("white" if r % 2 == 1 else "#f8fafc")
    pe._draw_yearly_metrics_table(ax_yearly_table, yearly_metrics, compact=not is_long)

    for ax in (ax_cum, ax_excess, ax_year, ax_rolling, ax_drawdown):
        ax.grid(True, color="#e5e7eb", linewidth=0.75, alpha=0.84)
        ax.spines["top"].set_visible(False)
        ax.spines["right"].set_visible(False)
    if is_long:
        fig.subplots_adjust(left=0.06, right=0.94, top=0.965, bottom=0.035)
    fig.savefig(save_path, dpi=pick(145, 165), facecolor=fig.get_facecolor())
    plt.close(fig)


def reference_weekly_chart(total, strategy_name, plot_title, save_path, image_kind, benchmark_name):
    pe._configure_strategy_plot_style(plt)
    weekly = pe._build_weekly_net_value_frame(total)
    if weekly.empty:
        return
    daily = pe._with_datetime_index(total)[["daily_return", "composite_bars_return", "extra_daily_return"]].copy()
    yearly_metrics = pe._calc_yearly_performance_metrics(daily)
    navs = [weekly["long"], weekly["close_net_value"], weekly["extra_net_value"]]
    strategy_dd, benchmark_dd, excess_dd = (s - s.expanding().max() for s in navs)
    is_long = image_kind != "large"
    if is_long:
        fig = plt.figure(figsize=(15.5, 12.4), constrained_layout=False)
        grid = fig.add_gridspec(3, 1, height_ratios=[3.1, 1.45, 1.9], hspace=0.34)
        cells = [grid[0, 0], grid[1, 0], grid[2, 0]]
    else:
        fig = plt.figure(figsize=(18.8, 8.6), constrained_layout=False)
        grid = fig.add_gridspec(2, 2, width_ratios=[2.55, 1.2], height_ratios=[2.35, 1.55], hspace=0.26,
                                wspace=0.16, left=0.055, right=0.985, top=0.9, bottom=0.08)
        cells = [grid[0, :], grid[1, 0], grid[1, 1]]
    ax_nav = fig.add_subplot(cells[0])
    ax_dd = fig.add_subplot(cells[1], sharex=ax_nav)
    ax_yearly_table = fig.add_subplot(cells[2])
    title_text = plot_title if plot_title else strategy_name
    fig.suptitle(f"{title_text} | Benchmark {benchmark_name} | Weekly Net Value", fontsize=16 if is_long else 15,
                 y=0.975 if is_long else 0.965, fontweight="bold", color="#111827")
    ax_nav.plot(navs[0].index, navs[0], color="#2563eb", linewidth=2.4, label="Strategy")
    ax_nav.plot(navs[1].index, navs[1], color="#111827", linewidth=1.8, linestyle="--", label=benchmark_name)
    ax_nav.plot(navs[2].index, navs[2], color="#ef4444", linewidth=2.0, alpha=0.92, label="Excess")
    ax_nav.axhline(1.0, color="#94a3b8", linewidth=0.9)
    ax_nav.set_ylabel("Net Value")
    if is_long:
        ax_nav.set_title("Weekly Net Value")
    ax_nav.legend(loc="best", frameon=True, framealpha=0.92)
    ax_dd.fill_between(strategy_dd.index, strategy_dd.to_numpy(dtype=float), 0, color="#bfdbfe", alpha=0.58,
                       label="Strategy Drawdown")
    ax_dd.plot(benchmark_dd.index, benchmark_dd, color="#111827", linewidth=1.25, alpha=0.76,
               label=f"{benchmark_name} Drawdown")
    ax_dd.plot(excess_dd.index, excess_dd, color="#ef4444", linewidth=1.45, alpha=0.86, label="Excess Drawdown")
    ax_dd.axhline(0, color="#94a3b8", linewidth=0.8)
    ax_dd.set_title("Weekly Drawdown", fontsize=12 if is_long else 11)
    ax_dd.set_ylabel("Drawdown")
    ax_dd.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax_dd.legend(loc="lower left", frameon=True, framealpha=0.92, ncol=3 if is_long else 1)
    pe._draw_yearly_metrics_table(ax_yearly_table, yearly_metrics, compact=not is_long)
    for ax in (ax_nav, ax_dd):
        ax.grid(True, color="#e5e7eb", linewidth=0.75, alpha=0.84)
        ax.spines["top"].set_visible(False)
        ax.spines["right"].set_visible(False)
    if is_long:
        fig.subplots_adjust(left=0.065, right=0.965, top=0.94, bottom=0.055)
    fig.savefig(save_path, dpi=145 if is_long else 170, facecolor=fig.get_facecolor())
    plt.close(fig)


# ------------------------------------------------------------------------------------------
# Time spent inside matplotlib
# ------------------------------------------------------------------------------------------
class MatplotlibClock:
    """Wraps the matplotlib entry points the chart bodies use and adds up the time of the
    outermost calls, so that nested calls are counted once."""

    CLASSES = [
        matplotlib.figure.Figure, matplotlib.axes.Axes, matplotlib.axis.Axis, matplotlib.axis.XAxis,
        matplotlib.axis.YAxis, matplotlib.spines.Spine, matplotlib.table.Table, matplotlib.table.Cell,
        matplotlib.text.Text, matplotlib.patches.Rectangle, matplotlib.legend.Legend,
        matplotlib.gridspec.GridSpec, matplotlib.backends.backend_agg.RendererAgg,
        matplotlib.backends.backend_agg.FigureCanvasAgg,
    ]

    def __init__(self):
        self.inside = 0.0
        self._depth = 0
        self._saved = []

    def _wrap(self, func):
        clock = self

        @functools.wraps(func)
        def timed(*args, **kwargs):
            if clock._depth:
                return func(*args, **kwargs)
            clock._depth += 1
            start = time.perf_counter()
            try:
                return func(*args, **kwargs)
            finally:
                clock.inside += time.perf_counter() - start
                clock._depth -= 1

        return timed

    def __enter__(self):
        # Each method is wrapped where it is defined, so identity checks between a class's
        # and its base's method (matplotlib makes some) still hold.
        done = set()
        for cls in self.CLASSES:
            for klass in cls.__mro__:
                if not klass.__module__.startswith("matplotlib"):
                    continue
                for name, func in list(vars(klass).items()):
                    if not inspect.isfunction(func) or (klass, name) in done:
                        continue
                    if name.startswith("__") and name != "__init__":
                        continue
                    done.add((klass, name))
                    self._saved.append((klass, name, func))
                    setattr(klass, name, self._wrap(func))
        for module, name in [(plt, "figure"), (plt, "close"), (matplotlib, "use")]:
            self._saved.append((module, name, getattr(module, name)))
            setattr(module, name, self._wrap(getattr(module, name)))
        return self

    def __exit__(self, *exc):
        for owner, name, original in reversed(self._saved):
            setattr(owner, name, original)
        self._saved.clear()


def best_run_with_matplotlib_share(repeat, func):
    """Best wall time of `repeat` runs, with the matplotlib share of that run."""
    best = None
    for _ in range(repeat):
        with MatplotlibClock() as clock:
            start = time.perf_counter()
            func()
            elapsed = time.perf_counter() - start
        if best is None or elapsed < best[0]:
            best = (elapsed, clock.inside)
    return best


def backtest_table(days, seed=20240601):
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range("2014-01-02", periods=days)
    benchmark = rng.normal(0.0003, 0.011, days)
    strategy = 0.9 * benchmark + rng.normal(0.0003, 0.006, days)
    joined = pd.DataFrame(
        {"daily_return": strategy, "close": 4000.0 * np.cumprod(1.0 + benchmark), "composite_bars_return": benchmark},
        index=dates,
    )
    total = pe._build_total_backtesting_frame(joined)
    return total, pe.calc_strategy_stats(total, None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--days", type=int, default=2500)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--out", type=Path, default=None, help="keep the images in this folder")
    args = parser.parse_args()

    total, stats = backtest_table(args.days)
    print(f"unified result table: {len(total)} trading days, {total.index[0]:%Y-%m-%d} to {total.index[-1]:%Y-%m-%d}")
    with tempfile.TemporaryDirectory() as tmp:
        out = args.out or Path(tmp)
        out.mkdir(parents=True, exist_ok=True)

        def native(kind):
            def run():
                pe.plot_strategy_performance(total, stats, save_path=out / f"native_{kind}.png", image_kind=kind,
                                             rolling_window=5)
                pe.plot_weekly_net_value(total, save_path=out / f"native_{kind}_weekly.png", image_kind=kind)
            return run

        def plain(kind):
            def run():
                with pe._MATPLOTLIB_PLOT_LOCK:
                    matplotlib.use("Agg")
                    reference_performance_chart(total, stats, "strategy", None, out / f"plain_{kind}.png", kind,
                                                "000852", 5)
                with pe._MATPLOTLIB_PLOT_LOCK:
                    matplotlib.use("Agg")
                    reference_weekly_chart(total, "strategy", None, out / f"plain_{kind}_weekly.png", kind,
                                           "000852")
            return run

        native("large")()  # warm-up: imports, font cache
        print(f"{'both charts':22}{'plain s':>10}{'native s':>10}{'ratio':>8}"
              f"{'plain outside mpl':>19}{'native outside mpl':>20}")
        for kind, label in [("large", "wide layout"), ("long", "long layout")]:
            t_plain, in_plain = best_run_with_matplotlib_share(args.repeat, plain(kind))
            t_native, in_native = best_run_with_matplotlib_share(args.repeat, native(kind))
            print(f"{label:22}{t_plain:10.3f}{t_native:10.3f}{t_plain / t_native:8.2f}"
                  f"{(t_plain - in_plain) / t_plain:18.1%} {(t_native - in_native) / t_native:19.1%}")


if __name__ == "__main__":
    main()
