import math
import threading
import time

import matplotlib

matplotlib.use("Agg")

import matplotlib.colors
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from chart_helpers import (
    LOCK,
    Shots,
    legend_labels,
    lock_held_elsewhere,
    lock_is_free,
    record_saves,
    unified_table,
)
from matplotlib.ticker import PercentFormatter
from PIL import Image

import kelvora.backtest._portfolio_engine as pe

# No CJK font on a bare machine: a Chinese benchmark label then draws as boxes, with a
# warning.
pytestmark = [
    pytest.mark.filterwarnings("ignore:Glyph .* missing from font"),
    pytest.mark.usefixtures("no_figures_left"),
]

# Infinite values make numpy warn where +inf meets -inf (in sums and running sums) and
# matplotlib warn while it takes the bars' data limits.
non_finite_warnings = pytest.mark.filterwarnings(
    "ignore:invalid value encountered in (dot|accumulate|reduceat):RuntimeWarning"
)

STATS = {
    "annual_return": 12.3456,
    "long_sharp": 1.234,
    "max_dd": 0.1523,
    "benchmark_annual_return": 8.5,
    "benchmark_sharp": 0.61,
    "extra_annual_return": 4.2,
    "extra_sharp": 0.9,
    "extra_max_dd": 0.08,
    "return_corr": 0.8567,
    "win_rate": 0.55,
    "excess_win_rate": 0.52,
    "holding_count": 37.6,
    "turnover": 0.1234,
}


def random_table(days=320, seed=11, start="2022-09-01"):
    rng = np.random.default_rng(seed)
    index = pd.bdate_range(start, periods=days).strftime("%Y-%m-%d")  # text dates, as the engine gets them
    return unified_table(rng.normal(6e-4, 0.012, days), rng.normal(2e-4, 0.011, days), index)


def table_from_excess(excess, start="2024-01-02"):
    """Strategy returns equal to the wanted excess, benchmark flat."""
    index = pd.bdate_range(start, periods=len(excess))
    return unified_table(excess, np.zeros(len(excess)), index)


@pytest.fixture(scope="module")
def total():
    return random_table()


def draw(tmp_path, captured, total, stats=STATS, name="chart.png", **kwargs):
    path = tmp_path / name
    result = pe.plot_strategy_performance(total, stats, save_path=str(path), **kwargs)
    assert result == {"main": str(path)}
    (shot,) = captured[-1:]
    return shot["fig"], shot


@pytest.fixture(scope="module", params=["large", "long"])
def drawn(request, tmp_path_factory, total):
    """One chart per layout, its figure kept for reading back the artists."""
    saved = Shots()
    path = tmp_path_factory.mktemp("drawn") / "chart.png"
    with pytest.MonkeyPatch.context() as mp:
        record_saves(mp, saved)
        pe.plot_strategy_performance(
            total, STATS, save_path=path, image_kind=request.param, rolling_window=3, benchmark_name="000852"
        )
    (shot,) = saved
    return {"fig": shot["fig"], "shot": shot, "path": path, "is_long": request.param != "large"}


def axes_of(fig):
    """The eight panel axes in creation order, then the twins."""
    names = ["cards", "cum", "excess", "year", "rolling", "drawdown", "table", "yearly_table"]
    found = dict(zip(names, fig.axes[:8]))
    found["twins"] = fig.axes[8:]
    return found


def twin_of(fig, ax):
    (twin,) = [other for other in fig.axes[8:] if other.get_shared_x_axes().joined(other, ax)]
    return twin


def texts(ax):
    return [t.get_text() for t in ax.texts]


def is_percent(axis):
    fmt = axis.get_major_formatter()
    return isinstance(fmt, PercentFormatter) and fmt.xmax == 1.0


def summary_cells(fig):
    table = axes_of(fig)["table"].tables[0]
    return table, table.get_celld()





# --- the written image -------------------------------------------------------------------


# Pixels are inches times dpi, truncated by the Agg canvas (21.5 x 165 = 3547.5).
@pytest.mark.parametrize(
    ("image_kind", "inches", "dpi", "pixels"),
    [
        ("large", (21.5, 12.6), 165, (3547, 2079)),
        ("long", (15.5, 34.0), 145, (2247, 4930)),
        # Other spellings get the long layout, whose written image the case above opens.
        ("Large", (15.5, 34.0), 145, None),
        (" large", (15.5, 34.0), 145, None),
        ("", (15.5, 34.0), 145, None),
    ],
)
def test_png_size_follows_layout(tmp_path, captured, total, image_kind, inches, dpi, pixels):
    captured.write = pixels is not None
    fig, shot = draw(tmp_path, captured, total, image_kind=image_kind)
    assert tuple(fig.get_size_inches()) == pytest.approx(inches)
    assert shot["kwargs"]["dpi"] == dpi
    assert shot["kwargs"]["facecolor"] == fig.get_facecolor()
    assert shot["locked"]
    if pixels is not None:
        with Image.open(tmp_path / "chart.png") as img:
            assert img.format == "PNG"
            assert img.size == pixels


@pytest.mark.parametrize(("image_kind", "width", "height"), [("large", "1548pt", "907.2pt"), ("long", "1116pt", "2448pt")])
def test_svg_suffix_writes_svg(tmp_path, total, image_kind, width, height):
    path = tmp_path / "chart.svg"
    assert pe.plot_strategy_performance(total, STATS, save_path=path, image_kind=image_kind) == {"main": str(path)}
    head = path.read_text()[:2000]
    assert head.startswith("<?xml")
    assert f'width="{width}"' in head and f'height="{height}"' in head


def test_default_path_and_title(tmp_path, monkeypatch, captured, total):
    monkeypatch.chdir(tmp_path)
    captured.write = True
    assert pe.plot_strategy_performance(total, STATS) == {"main": "./strategy_backtest.png"}
    with Image.open(tmp_path / "strategy_backtest.png") as img:
        assert img.size == (3547, 2079)  # "large" by default
    fig = captured[0]["fig"]
    assert fig._suptitle.get_text() == "strategy | Benchmark 000852 | Strategy Performance"


# --- layout and frame ---------------------------------------------------------------------


WIDE_CELLS = {
    "cards": ((0, 1), (0, 3)),
    "cum": ((1, 2), (0, 2)),
    "excess": ((1, 2), (2, 3)),
    "year": ((2, 3), (0, 1)),
    "rolling": ((2, 3), (1, 2)),
    "drawdown": ((2, 3), (2, 3)),
    "table": ((3, 4), (0, 1)),
    "yearly_table": ((3, 4), (1, 3)),
}
LONG_CELLS = {
    "cards": ((0, 1), (0, 2)),
    "cum": ((1, 2), (0, 2)),
    "excess": ((2, 3), (0, 2)),
    "year": ((3, 4), (0, 1)),
    "rolling": ((3, 4), (1, 2)),
    "drawdown": ((4, 5), (0, 2)),
    "table": ((5, 6), (0, 2)),
    "yearly_table": ((6, 7), (0, 2)),
}


def test_grid_and_panel_cells(drawn):
    fig = drawn["fig"]
    found = axes_of(fig)
    grid = found["cum"].get_subplotspec().get_gridspec()
    if drawn["is_long"]:
        assert (grid.nrows, grid.ncols) == (7, 2)
        assert grid.get_height_ratios() == [0.7, 3.2, 3.0, 2.7, 2.7, 1.5, 2.0]
        assert grid.get_width_ratios() == [1, 1]
        assert (grid.hspace, grid.wspace) == (0.42, 0.22)
        sp = fig.subplotpars
        assert (sp.left, sp.right, sp.top, sp.bottom) == (0.06, 0.94, 0.965, 0.035)
        cells = LONG_CELLS
    else:
        assert (grid.nrows, grid.ncols) == (4, 3)
        assert grid.get_height_ratios() == [0.78, 2.75, 2.35, 1.95]
        assert grid.get_width_ratios() == [1.12, 1.12, 1.0]
        assert (grid.hspace, grid.wspace) == (0.3, 0.24)
        assert (grid.left, grid.right, grid.top, grid.bottom) == (0.045, 0.955, 0.915, 0.045)
        cells = WIDE_CELLS
    for name, (rows, cols) in cells.items():
        spec = found[name].get_subplotspec()
        assert (spec.rowspan.start, spec.rowspan.stop) == rows, name
        assert (spec.colspan.start, spec.colspan.stop) == cols, name
    assert len(found["twins"]) == 3  # cumulative, excess and rolling panels


def test_title(drawn):
    title = drawn["fig"]._suptitle
    assert title.get_text() == "strategy | Benchmark 000852 | Strategy Performance"
    assert title.get_fontsize() == (17 if drawn["is_long"] else 15)
    assert title.get_position()[1] == (0.986 if drawn["is_long"] else 0.975)
    assert title.get_fontweight() == "bold"
    assert title.get_color() == "#111827"


@pytest.mark.parametrize(
    ("plot_title", "strategy_name", "expected"),
    [
        (None, "alpha", "alpha | Benchmark 中证1000 | Strategy Performance"),
        ("", "alpha", "alpha | Benchmark 中证1000 | Strategy Performance"),
        ("My run", "alpha", "My run | Benchmark 中证1000 | Strategy Performance"),
    ],
)
def test_title_falls_back_to_strategy_name(tmp_path, captured, plot_title, strategy_name, expected):
    fig, _ = draw(
        tmp_path, captured, random_table(days=30), plot_title=plot_title, strategy_name=strategy_name,
        benchmark_name="中证1000",
    )
    assert fig._suptitle.get_text() == expected


def test_chart_axes_finish(drawn):
    found = axes_of(drawn["fig"])
    for name in ["cum", "excess", "year", "rolling", "drawdown"]:
        ax = found[name]
        assert not ax.spines["top"].get_visible() and not ax.spines["right"].get_visible(), name
        gridline = ax.xaxis.get_gridlines()[0]
        assert gridline.get_visible(), name
        assert gridline.get_color() == "#e5e7eb" and gridline.get_linewidth() == 0.75 and gridline.get_alpha() == 0.84
    for twin in found["twins"]:
        assert not twin.spines["top"].get_visible()
        assert twin.spines["right"].get_visible()
        assert not any(line.get_visible() for line in twin.yaxis.get_gridlines())
    for name in ["cards", "table", "yearly_table"]:
        assert not found[name].axison, name


# --- cards --------------------------------------------------------------------------------

CARD_LABELS = [
    "Strategy Ann.", "Strategy Sharpe", "Strategy Max DD", "Excess Ann.", "Excess Sharpe",
    "Excess Max DD", "Strategy Win", "Excess Win", "Turnover",
]


def card_texts(fig):
    ax = axes_of(fig)["cards"]
    return ax.texts[0::2], ax.texts[1::2]


def test_cards(drawn):
    values, labels = card_texts(drawn["fig"])
    assert [t.get_text() for t in labels] == CARD_LABELS
    assert [t.get_text() for t in values] == [
        "12.35%", "1.23", "15.23%", "4.20%", "0.90", "8.00%", "55.00%", "52.00%", "12.34%"
    ]
    for i, (value, label) in enumerate(zip(values, labels)):
        x = (i + 0.5) / 9
        assert value.get_position() == pytest.approx((x, 0.58))
        assert label.get_position() == pytest.approx((x, 0.16))
    value, label = values[0], labels[0]
    assert value.get_fontsize() == (13.0 if drawn["is_long"] else 12.2)
    assert label.get_fontsize() == (8.5 if drawn["is_long"] else 8.0)
    assert value.get_fontweight() == "bold" and value.get_color() == "#0f172a"
    assert label.get_color() == "#64748b" and label.get_bbox_patch() is None
    box = value.get_bbox_patch()
    assert box.get_facecolor() == matplotlib.colors.to_rgba("white")
    assert box.get_edgecolor() == matplotlib.colors.to_rgba("#d6dbe6")
    assert box.get_linewidth() == 1.0
    assert value.get_transform() == axes_of(drawn["fig"])["cards"].transAxes


@pytest.mark.parametrize(
    ("stats", "expected"),
    [
        ({}, ["--"] * 9),
        ({k: v for k, v in STATS.items() if k != "turnover"}, ["12.35%", "1.23", "15.23%", "4.20%", "0.90", "8.00%", "55.00%", "52.00%", "--"]),
        ({**STATS, "annual_return": float("nan"), "long_sharp": float("inf")}, ["--", "inf", "15.23%", "4.20%", "0.90", "8.00%", "55.00%", "52.00%", "12.34%"]),
    ],
    ids=["empty", "no-turnover", "nan-and-inf"],
)
def test_cards_missing_values(tmp_path, captured, stats, expected):
    fig, _ = draw(tmp_path, captured, random_table(days=30), stats=stats)
    values, _ = card_texts(fig)
    assert [t.get_text() for t in values] == expected


# --- cumulative and excess panels ---------------------------------------------------------


def test_cumulative_panel(drawn):
    fig = drawn["fig"]
    ax = axes_of(fig)["cum"]
    twin = twin_of(fig, ax)
    assert legend_labels(ax) == ["Strategy", "000852", "Strategy Drawdown", "000852 Drawdown"]
    legend = ax.get_legend()
    assert legend._loc == 2  # upper left
    assert legend.get_frame_on() and legend.get_frame().get_alpha() == 0.92
    assert legend.get_texts()[0].get_fontsize() == (9.0 if drawn["is_long"] else 8.2)
    strategy, benchmark, zero = ax.get_lines()
    assert (strategy.get_color(), strategy.get_linewidth(), strategy.get_linestyle()) == ("#2563eb", 2.4, "-")
    assert (benchmark.get_color(), benchmark.get_linewidth(), benchmark.get_linestyle()) == ("#111827", 1.7, "--")
    assert (zero.get_color(), zero.get_linewidth(), tuple(zero.get_ydata())) == ("#94a3b8", 0.8, (0, 0))
    assert strategy.get_ydata()[0] == 0.0  # long starts at 1.0
    # The drawdown areas sit behind the lines.
    assert twin.get_zorder() == ax.get_zorder() - 1
    assert not ax.patch.get_visible()
    areas = twin.collections
    assert [a.get_label() for a in areas] == ["Strategy Drawdown", "000852 Drawdown"]
    assert [a.get_zorder() for a in areas] == [0, 0]
    assert [a.get_alpha() for a in areas] == [0.28, 0.24]
    assert ax.get_title() == "Cumulative Return"
    assert ax.title.get_fontsize() == (12.5 if drawn["is_long"] else 11.5)
    assert ax.get_ylabel() == "Return" and twin.get_ylabel() == "Drawdown"
    assert twin.yaxis.label.get_fontsize() == (10 if drawn["is_long"] else 9)
    assert is_percent(ax.yaxis) and is_percent(twin.yaxis)


def test_excess_panel(drawn):
    fig = drawn["fig"]
    ax = axes_of(fig)["excess"]
    twin = twin_of(fig, ax)
    assert legend_labels(ax) == ["Excess Return", "Excess Drawdown"]
    assert ax.get_legend()._loc == 2
    assert ax.get_legend().get_texts()[0].get_fontsize() == (9.0 if drawn["is_long"] else 8.0)
    line = ax.get_lines()[0]
    assert (line.get_color(), line.get_linewidth()) == ("#ef4444", 2.2)
    (area,) = twin.collections
    assert area.get_alpha() == 0.34
    assert area.get_zorder() == 1  # matplotlib's default for a filled area
    assert twin.get_zorder() == 0 and ax.patch.get_visible()
    assert ax.get_title() == "Excess Return & Drawdown"
    assert ax.get_ylabel() == "Excess Return" and twin.get_ylabel() == "Drawdown"
    assert is_percent(ax.yaxis) and is_percent(twin.yaxis)


# --- yearly, rolling and drawdown panels --------------------------------------------------


def test_yearly_panel(drawn):
    ax = axes_of(drawn["fig"])["year"]
    assert legend_labels(ax) == ["Strategy", "000852", "Excess"]
    assert len(ax.patches) == 6  # two years of three bars
    assert [t.get_text() for t in ax.get_xticklabels()] == ["2022", "2023"]
    tick = ax.get_xticklabels()[0]
    if drawn["is_long"]:
        assert (tick.get_rotation(), tick.get_horizontalalignment()) == (45.0, "right")
    else:
        assert (tick.get_rotation(), tick.get_horizontalalignment()) == (0.0, "center")
    assert ax.get_title() == "Yearly Return" and is_percent(ax.yaxis)
    for label in ax.texts:
        assert label.get_rotation() == 90 and label.get_color() == "#991b1b"
        assert label.get_fontsize() == (8.2 if drawn["is_long"] else 7.6)


def year_table(cells):
    """One day per (date, strategy return, benchmark return)."""
    index = pd.to_datetime([d for d, _, _ in cells])
    return unified_table([s for _, s, _ in cells], [b for _, _, b in cells], index)


@pytest.mark.parametrize(
    ("cells", "labels"),
    [
        # Largest yearly value 0.2: offset 0.005.
        (
            [("2021-06-01", 0.1, 0.15), ("2022-06-01", 0.2, 0.17)],
            [("-5.00%", -0.055, "top"), ("3.00%", 0.035, "bottom")],
        ),
        # Largest 0.08: 0.002 is below the floor of 0.003.
        ([("2021-06-01", 0.08, 0.05)], [("3.00%", 0.033, "bottom")]),
        # Exactly zero counts as non-negative.
        ([("2021-06-01", 0.04, 0.04)], [("0.00%", 0.003, "bottom")]),
        # An infinite cell: offset 0.003; +inf - inf is NaN, which gets no label.
        pytest.param(
            [("2021-06-01", 0.05, 0.03), ("2022-06-01", float("inf"), 0.01), ("2023-03-01", float("inf"), 0.0),
             ("2023-06-01", 0.0, float("inf"))],
            [("2.00%", 0.023, "bottom"), ("inf%", float("inf"), "bottom")],
            marks=non_finite_warnings,
        ),
    ],
    ids=["offset-0.005", "offset-floor", "zero", "non-finite"],
)
def test_yearly_value_labels(tmp_path, captured, cells, labels):
    fig, _ = draw(tmp_path, captured, year_table(cells), image_kind="long")
    ax = axes_of(fig)["year"]
    got = [(t.get_text(), t.get_position()[1], t.get_verticalalignment()) for t in ax.texts]
    assert [g[0] for g in got] == [want[0] for want in labels]
    assert [g[1] for g in got] == pytest.approx([want[1] for want in labels])
    assert [g[2] for g in got] == [want[2] for want in labels]
    bars = ax.containers[2]
    for text, bar in zip(ax.texts, bars):
        assert text.get_position()[0] == pytest.approx(bar.get_x() + bar.get_width() / 2)


def test_yearly_value_labels_of_whole_number_columns(tmp_path, captured):
    # Integer sums are copied to floats for the labels; enough years that the copy is a
    # heap block of its own, which a label must not read after it is freed.
    years = 200
    ints = np.arange(1, years + 1, dtype=np.int64)
    index = pd.to_datetime([f"{1800 + i}-06-01" for i in range(years)])
    total = pd.DataFrame({column: np.zeros(years, np.int64) for column in random_table(days=2).columns}, index=index)
    total["daily_return"] = total["extra_daily_return"] = ints
    total["long"] = total["close_net_value"] = 1
    fig, _ = draw(tmp_path, captured, total, stats={})
    assert texts(axes_of(fig)["year"]) == [f"{v * 100}.00%" for v in ints]


@pytest.mark.parametrize(
    ("rows", "window"),
    [(300, 60), (60, 60), (59, 19), (15, 5), (14, 5), (5, 5), (4, None), (1, None)],
)
def test_rolling_window(tmp_path, captured, rows, window):
    fig, _ = draw(tmp_path, captured, random_table(days=rows))
    ax = axes_of(fig)["rolling"]
    assert ax.get_title() == "Rolling Excess Stability"
    if window is None:
        assert texts(ax) == ["Not enough data"]
        assert len(fig.axes) == 10  # no twin for this panel
        return
    twin = twin_of(fig, ax)
    assert legend_labels(ax) == [f"{window}D Excess Sharpe", f"{window}D Win Rate"]
    sharpe = ax.get_lines()[0].get_ydata()
    assert np.isnan(sharpe[: window - 1]).all() and np.isfinite(sharpe[window - 1 :]).all()
    assert is_percent(twin.yaxis) and not is_percent(ax.yaxis)


def test_rolling_values(tmp_path, captured):
    excess = [0.01, -0.02, 0.0, 0.03, 0.02]
    fig, _ = draw(tmp_path, captured, table_from_excess(excess))
    ax = axes_of(fig)["rolling"]
    twin = twin_of(fig, ax)
    sharpe, win = ax.get_lines()[0], twin.get_lines()[0]
    s = pd.Series(excess)
    assert sharpe.get_ydata()[-1] == pytest.approx(s.mean() / s.std() * math.sqrt(252))
    assert win.get_ydata()[-1] == pytest.approx(0.6)
    assert (sharpe.get_color(), sharpe.get_linewidth()) == ("#7c3aed", 2.0)
    assert (win.get_color(), win.get_linewidth(), win.get_alpha()) == ("#16a34a", 1.6, 0.8)


def test_drawdown_panel(drawn):
    ax = axes_of(drawn["fig"])["drawdown"]
    assert legend_labels(ax) == ["Strategy Drawdown", "Excess Drawdown"]
    assert ax.get_legend()._loc == 3  # lower left
    (area,) = ax.collections
    assert area.get_alpha() == 0.62
    assert area.get_facecolor()[0][:3] == pytest.approx(matplotlib.colors.to_rgb("#bfdbfe"))
    line = ax.get_lines()[0]
    assert (line.get_color(), line.get_linewidth()) == ("#ef4444", 1.7)
    assert ax.get_title() == "Drawdown" and is_percent(ax.yaxis)


# --- tables -------------------------------------------------------------------------------


def test_summary_table(drawn):
    table, cells = summary_cells(drawn["fig"])
    rows = [[cells[r, c].get_text().get_text() for c in range(2)] for r in range(12)]
    assert rows == [
        ["Metric", "Value"],
        ["Date Range", "2022-09-01 ~ 2023-11-22"],
        ["Trading Days", "320"],
        ["Rolling Window", "3"],
        ["Benchmark", "000852"],
        ["Benchmark Ann.", "8.50%"],
        ["Benchmark Sharpe", "0.61"],
        ["Return Corr.", "0.86"],
        ["Avg Holding", "38"],
        ["Turnover", "12.34%"],
        ["Excess Win Rate", "52.00%"],
        ["Annual Excess", rows[11][1]],
    ]
    assert rows[11][1].startswith("2022: ") and " | 2023: " in rows[11][1]
    long = drawn["is_long"]
    assert [cells[1, 0].get_width(), cells[1, 1].get_width()] == ([0.26, 0.74] if long else [0.4, 0.6])
    assert cells[1, 0].get_text().get_fontsize() == (9.4 if long else 8.6)
    for (r, _), cell in cells.items():
        assert cell.get_edgecolor() == matplotlib.colors.to_rgba("#e2e8f0")
        fill = "#eef2ff" if r == 0 else ("white" if r % 2 else "#f8fafc")
        assert cell.get_facecolor() == matplotlib.colors.to_rgba(fill)
        assert cell.get_text().get_horizontalalignment() == "left"
    header = cells[0, 1].get_text()
    assert header.get_fontweight() == "bold" and header.get_color() == "#0f172a"


def test_summary_table_edge_values(tmp_path, captured):
    one_day = unified_table([0.01], [0.0], pd.to_datetime(["2024-03-05"]))
    fig, _ = draw(tmp_path, captured, one_day, stats={}, rolling_window=0)
    _, cells = summary_cells(fig)
    values = [cells[r, 1].get_text().get_text() for r in range(1, 12)]
    assert values == ["2024-03-05 ~ 2024-03-05", "1", "0", "000852"] + ["--"] * 6 + ["2024: 1.00%"]


@pytest.mark.parametrize(("rolling_window", "shown"), [(2.9, "2"), (True, "1"), (np.int64(20), "20")])
def test_rolling_window_is_a_whole_number(tmp_path, captured, rolling_window, shown):
    fig, _ = draw(tmp_path, captured, random_table(days=30), rolling_window=rolling_window)
    _, cells = summary_cells(fig)
    assert cells[3, 1].get_text().get_text() == shown


@pytest.mark.parametrize("image_kind", ["large", "long"])
def test_long_annual_excess_stays_in_its_cell(tmp_path, captured, image_kind):
    def probe(fig, renderer):
        table, cells = summary_cells(fig)
        return {
            "text": cells[11, 1].get_text().get_text(),
            "cell": cells[11, 1].get_window_extent(renderer),
            "text_box": cells[11, 1].get_text().get_window_extent(renderer),
            "table": table.get_window_extent(renderer),
            "above": axes_of(fig)["drawdown" if image_kind == "long" else "year"].get_tightbbox(renderer),
            "below": axes_of(fig)["yearly_table"].get_tightbbox(renderer),
        }

    captured.probe = probe
    total = random_table(days=3000, start="2010-01-04")
    _, shot = draw(tmp_path, captured, total, image_kind=image_kind)
    got = shot["probe"]
    dates = pd.to_datetime(total.index)
    yearly = total["extra_daily_return"].groupby(dates.year).sum()
    assert "\n" in got["text"]
    assert got["text"].replace("\n", " | ") == pe._format_annual_excess(yearly)
    cell, text = got["cell"], got["text_box"]
    assert cell.x0 <= text.x0 and text.x1 <= cell.x1
    assert cell.y0 <= text.y0 and text.y1 <= cell.y1
    # The grown table stays clear of the panel above it and of the figure's bottom edge.
    assert got["table"].y1 < got["above"].y0
    assert got["table"].y0 > 0
    if image_kind == "long":
        assert got["table"].y0 > got["below"].y1


def test_yearly_metrics_table_call(tmp_path, captured, monkeypatch):
    calls = []
    original = pe._draw_yearly_metrics_table

    def observe(ax, yearly_metrics, *, compact=False):
        calls.append((ax, list(yearly_metrics.index), compact))
        return original(ax, yearly_metrics, compact=compact)

    monkeypatch.setattr(pe, "_draw_yearly_metrics_table", observe)
    for kind, compact in [("large", True), ("long", False)]:
        fig, _ = draw(tmp_path, captured, random_table(days=320), image_kind=kind)
        ax, years, got = calls[-1]
        assert ax is axes_of(fig)["yearly_table"]
        assert (years, got) == ([2022, 2023], compact)


def test_module_functions_are_looked_up_at_call_time(tmp_path, captured, monkeypatch):
    monkeypatch.setattr(pe, "_format_pct", lambda value, digits=2: "P")
    fig, _ = draw(tmp_path, captured, random_table(days=30))
    values, _ = card_texts(fig)
    assert values[2].get_text() == "P"  # "Strategy Max DD"


# --- layout checks by eye, kept as tests ---------------------------------------------------


def test_top_panel_labels_do_not_overlap(tmp_path, captured):
    def probe(fig, renderer):
        found = axes_of(fig)
        right = twin_of(fig, found["cum"]).yaxis
        left = found["excess"].yaxis
        right.get_tightbbox(renderer)  # lays the labels out beside their tick labels
        left.get_tightbbox(renderer)
        return right.label.get_window_extent(renderer).overlaps(left.label.get_window_extent(renderer))

    captured.probe = probe
    # Drawdown ticks with decimals are the widest case for the gap between the panels.
    _, shot = draw(tmp_path, captured, random_table(days=300))
    assert not shot["probe"]


@pytest.mark.parametrize("image_kind", ["large", "long"])
def test_date_tick_labels_do_not_overlap(tmp_path, captured, image_kind):
    def probe(fig, renderer):
        found = axes_of(fig)
        crowded = []
        for name in ["cum", "excess", "rolling", "drawdown"]:
            boxes = sorted(
                (t.get_window_extent(renderer) for t in found[name].get_xticklabels() if t.get_text()),
                key=lambda b: b.x0,
            )
            if any(a.x1 > b.x0 for a, b in zip(boxes, boxes[1:])):
                crowded.append(name)
        return crowded

    captured.probe = probe
    _, shot = draw(tmp_path, captured, random_table(days=300), image_kind=image_kind)
    assert shot["probe"] == []


def test_bar_labels_stay_inside_their_panel(tmp_path, captured):
    def probe(fig, renderer):
        ax = axes_of(fig)["year"]
        box = ax.get_window_extent(renderer)
        return [
            t.get_text()
            for t in ax.texts
            if not (box.y0 <= t.get_window_extent(renderer).y0 and t.get_window_extent(renderer).y1 <= box.y1)
        ]

    captured.probe = probe
    _, shot = draw(tmp_path, captured, year_table([("2021-06-01", 0.0, 0.47), ("2022-06-01", 0.52, 0.0)]))
    assert shot["probe"] == []


# --- entry: arguments, empty tables, errors, lock -----------------------------------------


class Dict(dict):
    pass


class Str(str):
    pass


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"stats": []}, "Argument 'stats' has incorrect type (expected dict, got list)"),
        ({"stats": Dict()}, "Argument 'stats' has incorrect type (expected dict, got Dict)"),
        ({"stats": None}, "Argument 'stats' has incorrect type (expected dict, got NoneType)"),
        ({"strategy_name": 1}, "Argument 'strategy_name' has incorrect type (expected str, got int)"),
        ({"strategy_name": Str("x")}, "Argument 'strategy_name' has incorrect type (expected str, got Str)"),
        ({"plot_title": b"t"}, "Argument 'plot_title' has incorrect type (expected str, got bytes)"),
        ({"image_kind": None}, "Argument 'image_kind' has incorrect type (expected str, got NoneType)"),
        ({"benchmark_name": 852}, "Argument 'benchmark_name' has incorrect type (expected str, got int)"),
        ({"rolling_window": "5"}, "Argument 'rolling_window' has incorrect type (expected int, got str)"),
        ({"rolling_window": None}, "Argument 'rolling_window' has incorrect type (expected int, got NoneType)"),
        # The whole number is converted before the other checks.
        ({"rolling_window": "5", "stats": []}, "Argument 'rolling_window' has incorrect type (expected int, got str)"),
    ],
)
@pytest.mark.parametrize("func", ["plot_strategy_performance", "_plot_strategy_performance_unlocked"])
def test_argument_types(tmp_path, total, func, kwargs, message):
    args = {
        "total": total, "stats": STATS, "strategy_name": "s", "plot_title": None,
        "save_path": str(tmp_path / "x.png"), "image_kind": "large", "benchmark_name": "b", "rolling_window": 0,
    }
    args.update(kwargs)
    # Refused before the lock is taken: another thread holding it does not block the error.
    with lock_held_elsewhere(LOCK), pytest.raises(TypeError) as info:
        getattr(pe, func)(**args)
    assert str(info.value) == message
    assert not (tmp_path / "x.png").exists()


def test_body_takes_all_eight_arguments(tmp_path, total):
    with pytest.raises(TypeError):
        pe._plot_strategy_performance_unlocked(total, STATS)
    with LOCK:
        assert pe._plot_strategy_performance_unlocked(
            total, STATS, "s", None, str(tmp_path / "b.png"), "long", "b", 0
        ) is None
    with Image.open(tmp_path / "b.png") as img:
        assert img.size == (2247, 4930)


@pytest.mark.parametrize(
    "empty",
    [random_table().iloc[:0], pd.DataFrame()],
    ids=["no-rows", "no-columns"],
)
def test_empty_table_writes_nothing(tmp_path, monkeypatch, empty):
    monkeypatch.chdir(tmp_path)
    assert pe.plot_strategy_performance(empty, {}) == {"main": "./strategy_backtest.png"}
    path = tmp_path / "p.png"
    assert pe.plot_strategy_performance(empty, STATS, save_path=path) == {"main": str(path)}
    assert list(tmp_path.iterdir()) == []
    assert plt.get_fignums() == []
    assert matplotlib.get_backend().lower() == "agg"


def test_path_object_comes_back_as_text(tmp_path, total):
    path = tmp_path / "chart.png"
    result = pe.plot_strategy_performance(total, STATS, save_path=path)
    assert result == {"main": str(path)} and type(result["main"]) is str
    assert path.stat().st_size > 0


def test_missing_folder_error_reaches_caller(tmp_path, total, captured):
    path = tmp_path / "no" / "such" / "chart.png"
    captured.write = True  # the error comes from writing the file
    with pytest.raises(FileNotFoundError):
        pe.plot_strategy_performance(total, STATS, save_path=path)
    assert lock_is_free(LOCK)
    assert not path.parent.exists()
    assert plt.get_fignums() == []
    # Another chart proceeds afterwards.
    captured.write = False
    ok = tmp_path / "ok.png"
    assert pe.plot_strategy_performance(total, STATS, save_path=ok) == {"main": str(ok)}


def test_missing_column_error_reaches_caller(tmp_path, total):
    with pytest.raises(KeyError, match="extra_return"):
        pe.plot_strategy_performance(total.drop(columns="extra_return"), STATS, save_path=tmp_path / "x.png")
    assert lock_is_free(LOCK)
    assert list(tmp_path.iterdir()) == []


def test_lock_is_reentrant_for_its_holder(tmp_path, total, captured):
    with LOCK:
        pe.plot_strategy_performance(total, STATS, save_path=tmp_path / "a.png")
    assert [shot["locked"] for shot in captured] == [True]
    assert lock_is_free(LOCK)


def test_two_threads_draw_one_after_the_other(tmp_path, total, monkeypatch):
    spans = []
    original = pe._plot_strategy_performance_unlocked

    def observe(**kwargs):
        start = time.perf_counter()
        original(**kwargs)
        spans.append((start, time.perf_counter()))

    monkeypatch.setattr(pe, "_plot_strategy_performance_unlocked", observe)
    errors = []
    barrier = threading.Barrier(2)

    def run(name, kind):
        try:
            barrier.wait(10)
            pe.plot_strategy_performance(total, STATS, save_path=tmp_path / name, image_kind=kind)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=("a.png", "large")), threading.Thread(target=run, args=("b.png", "long"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    (a_start, a_end), (b_start, b_end) = sorted(spans)
    assert a_end <= b_start
    for name, size in [("a.png", (3547, 2079)), ("b.png", (2247, 4930))]:
        with Image.open(tmp_path / name) as img:
            img.load()
            assert img.size == size


def test_waiting_caller_draws_with_the_body_of_its_turn(tmp_path, total, monkeypatch):
    calls = []
    path = tmp_path / "a.png"
    worker = threading.Thread(target=pe.plot_strategy_performance, args=(total, STATS), kwargs={"save_path": path})
    with LOCK:
        worker.start()
        time.sleep(0.3)  # the worker is now waiting for the lock
        monkeypatch.setattr(pe, "_plot_strategy_performance_unlocked", lambda **kwargs: calls.append(kwargs["save_path"]))
    worker.join(60)
    assert calls == [path]
    assert not path.exists()


@non_finite_warnings
@pytest.mark.parametrize("image_kind", ["large", "long"])
def test_non_finite_values_draw(tmp_path, captured, image_kind):
    total = random_table(days=200)
    total.iloc[20, total.columns.get_loc("daily_return")] = np.inf
    total.iloc[21, total.columns.get_loc("extra_daily_return")] = -np.inf
    total.iloc[30, total.columns.get_loc("long")] = np.inf
    total.iloc[31, total.columns.get_loc("max_drowdown")] = -np.inf
    total.iloc[40, total.columns.get_loc("extra_return")] = np.nan
    total.iloc[41, total.columns.get_loc("close_net_value")] = np.nan
    stats = {key: float("nan") for key in STATS}
    captured.write = True  # rendered and encoded too, not only laid out
    fig, _ = draw(tmp_path, captured, total, stats=stats, image_kind=image_kind)
    with Image.open(tmp_path / "chart.png") as img:
        img.load()
    _, cells = summary_cells(fig)
    assert "inf%" in cells[11, 1].get_text().get_text()


def test_integer_dates_are_read_as_yyyymmdd(tmp_path, captured, total):
    # Read as nanoseconds after 1970 they gave the summary "1970-01-01 ~ 1970-01-01" and one year.
    dated = total.set_axis(pd.Index(pd.to_datetime(total.index).strftime("%Y%m%d").astype(np.int64)))
    fig, _ = draw(tmp_path, captured, dated)
    _, cells = summary_cells(fig)
    assert cells[1, 1].get_text().get_text() == "2022-09-01 ~ 2023-11-22"
    assert cells[11, 1].get_text().get_text().startswith("2022: ")
    years = axes_of(fig)["yearly_table"].tables[0].get_celld()
    assert [years[r, 0].get_text().get_text() for r in (1, 2)] == ["2022", "2023"]
    cum_time = axes_of(draw(tmp_path, captured, total)[0])["cum"].get_lines()[0]
    np.testing.assert_array_equal(axes_of(fig)["cum"].get_lines()[0].get_xdata(), cum_time.get_xdata())
