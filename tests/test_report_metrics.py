import math

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import kelvora.backtest._portfolio_engine as pe

NAN = float("nan")
INF = float("inf")


# --- formatting ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "pct", "points", "num"),
    [
        (0.05, "5.00%", "0.05%", "0.05"),
        (5.0, "500.00%", "5.00%", "5.00"),
        (-0.031, "-3.10%", "-0.03%", "-0.03"),
        (1.234, "123.40%", "1.23%", "1.23"),
        (1, "100.00%", "1.00%", "1.00"),
        (np.float32(0.5), "50.00%", "0.50%", "0.50"),
        ("0.05", "5.00%", "0.05%", "0.05"),
        (-0.0, "-0.00%", "-0.00%", "-0.00"),
        (INF, "inf%", "inf%", "inf"),
        (-INF, "-inf%", "-inf%", "-inf"),
        (None, "--", "--", "--"),
        (NAN, "--", "--", "--"),
        (np.nan, "--", "--", "--"),
        (np.float64("nan"), "--", "--", "--"),
        (pd.NA, "--", "--", "--"),
        (pd.NaT, "--", "--", "--"),
    ],
)
def test_formatters_default_digits(value, pct, points, num):
    assert pe._format_pct(value) == pct
    assert pe._format_pct_points(value) == points
    assert pe._format_num(value) == num


@pytest.mark.parametrize(
    ("func", "value", "digits", "expected"),
    [
        ("_format_pct", 0.12345, 1, "12.3%"),
        ("_format_pct", 0.125, 0, "12%"),  # half to even on the stored double
        ("_format_num", 2.5, 0, "2"),
        ("_format_num", 3.6, 0, "4"),
        ("_format_num", 1.23456, 4, "1.2346"),
        ("_format_pct_points", 12.3456, 1, "12.3%"),
        ("_format_num", 1.5, 2.9, "1.50"),  # whole numbers go through int()
        ("_format_num", 1.5, True, "1.5"),
        ("_format_pct", None, 0, "--"),
        ("_format_num", NAN, 4, "--"),
        ("_format_pct_points", pd.NA, -1, "--"),  # the missing test comes first
    ],
)
def test_formatters_digits(func, value, digits, expected):
    assert getattr(pe, func)(value, digits) == expected
    assert getattr(pe, func)(value=value, digits=digits) == expected


@pytest.mark.parametrize("func", ["_format_pct", "_format_pct_points", "_format_num"])
@pytest.mark.parametrize(
    ("value", "digits", "error", "match"),
    [
        (0.1, "2", TypeError, r"^Argument 'digits' has incorrect type \(expected int, got str\)$"),
        (0.1, None, TypeError, r"^Argument 'digits' has incorrect type \(expected int, got NoneType\)$"),
        (None, "2", TypeError, r"Argument 'digits'"),
        (0.1, -1, ValueError, None),
        ("abc", 2, ValueError, None),
        (object(), 2, TypeError, None),
    ],
)
def test_formatters_refuse(func, value, digits, error, match):
    with pytest.raises(error, match=match):
        getattr(pe, func)(value, digits)


@pytest.mark.parametrize(
    ("annual_excess", "expected"),
    [
        (pd.Series({2021: 0.1234, 2022: NAN, 2023: -0.05}), "2021: 12.34% | 2023: -5.00%"),
        (pd.Series({2023: 0.01, 2021: 0.02}), "2023: 1.00% | 2021: 2.00%"),
        ({2022: 0.5, 2020: None, 2021: INF}, "2022: 50.00% | 2021: inf%"),
        (pd.Series([0.1], index=pd.Index([2024], dtype="int64")), "2024: 10.00%"),
        (None, "--"),
        (pd.Series([], dtype=float), "--"),
        ({}, "--"),
        (pd.Series({2021: NAN, 2022: NAN}), "--"),
    ],
)
def test_format_annual_excess(annual_excess, expected):
    assert pe._format_annual_excess(annual_excess) == expected


@pytest.mark.parametrize(("value", "error"), [(5, TypeError), ([0.1], AttributeError)])
def test_format_annual_excess_refuses_non_mappings(value, error):
    with pytest.raises(error):
        pe._format_annual_excess(value)


# --- period and per-year metrics ----------------------------------------------------------


@pytest.mark.parametrize(
    ("returns", "expected"),
    [
        (None, (NAN, NAN, NAN)),
        ([], (NAN, NAN, NAN)),
        ([-0.01, 0.02], (0.01, 0.01, 126.0)),
        ([0.01, -0.03, 0.01], (-0.01, 0.03, -28.0)),
        ([0.01, 0.02], (0.03, 0.0, NAN)),
        ([-0.01], (-0.01, 0.01, -252.0)),
        ([-1e-12], (-1e-12, 1e-12, NAN)),  # a drawdown of exactly 1e-12 is no drawdown
        ([0.02, -0.01, NAN, -0.02], (-0.01, 0.03, -0.01 / 3 * 252 / 0.03)),
    ],
)
def test_period_return_drawdown_calmar(returns, expected):
    series = None if returns is None else pd.Series(returns, dtype=float)
    result = pe._period_return_drawdown_calmar(series)
    assert isinstance(result, tuple) and len(result) == 3
    assert result == pytest.approx(expected, nan_ok=True, abs=1e-15, rel=1e-12)
    assert pe._period_return_drawdown_calmar(daily_return=series) == pytest.approx(result, nan_ok=True)


@pytest.mark.parametrize("dtype", ["Float64", "double[pyarrow]"])
@pytest.mark.parametrize(
    ("returns", "expected"),
    [
        ([None, None], (0.0, NAN, NAN)),  # their reductions answer pd.NA here, not NaN
        ([0.01, None, -0.02], (-0.01, 0.02, -63.0)),
    ],
)
def test_period_return_drawdown_calmar_nullable(dtype, returns, expected):
    result = pe._period_return_drawdown_calmar(pd.Series(returns, dtype=dtype))
    assert result == pytest.approx(expected, nan_ok=True, rel=1e-12)


def _daily(dates, strategy, excess):
    index = pd.DatetimeIndex(pd.to_datetime(dates))
    strategy = pd.Series(strategy, index=index, dtype=float)
    excess = pd.Series(excess, index=index, dtype=float)
    return pd.DataFrame(
        {"daily_return": strategy, "composite_bars_return": strategy - excess, "extra_daily_return": excess}
    )


YEARLY_COLUMNS = [
    "strategy_return",
    "strategy_sharpe",
    "strategy_max_dd",
    "strategy_calmar",
    "excess_return",
    "excess_sharpe",
    "excess_max_dd",
    "excess_calmar",
]


def test_yearly_metrics_years_sorted_and_each_figure_per_year():
    # Rows out of order across three calendar years.
    daily = _daily(
        ["2023-03-01", "2021-06-01", "2022-01-03", "2021-06-02", "2023-03-02", "2021-06-03"],
        [0.01, -0.01, 0.03, 0.02, -0.02, 0.005],
        [0.0, 0.01, -0.01, -0.02, 0.01, 0.002],
    )
    table = pe._calc_yearly_performance_metrics(daily)
    assert list(table.columns) == YEARLY_COLUMNS
    assert table.index.name == "year"
    assert list(table.index) == [2021, 2022, 2023]

    for year in (2021, 2022, 2023):
        rows = daily[daily.index.year == year]
        for side, column in (("strategy", "daily_return"), ("excess", "extra_daily_return")):
            ret, dd, calmar = pe._period_return_drawdown_calmar(rows[column])
            got = table.loc[year]
            assert got[f"{side}_return"] == pytest.approx(ret)
            assert got[f"{side}_max_dd"] == pytest.approx(dd)
            assert got[f"{side}_calmar"] == pytest.approx(calmar, nan_ok=True)
            assert got[f"{side}_sharpe"] == pytest.approx(pe.safe_sharpe(rows[column]), nan_ok=True)

    # 2021 strategy: -0.01, 0.02, 0.005 -> cumulative -0.01, 0.01, 0.015; drawdown 0.01 from the start.
    assert table.loc[2021, "strategy_return"] == pytest.approx(0.015)
    assert table.loc[2021, "strategy_max_dd"] == pytest.approx(0.01)
    assert table.loc[2021, "strategy_calmar"] == pytest.approx(0.005 * 252 / 0.01)


def test_yearly_metrics_unusable_values():
    daily = _daily(
        ["2020-05-04", "2020-05-05", "2021-05-04", "2021-05-05", "2022-05-04"],
        # 2020: only infinities and NaN on both sides -> no row.
        # 2021: strategy present, excess unusable -> excess columns NaN.
        # 2022: strategy infinite, excess present.
        [INF, NAN, 0.01, -INF, INF],
        [NAN, -INF, NAN, INF, -0.02],
    )
    table = pe._calc_yearly_performance_metrics(daily)
    assert list(table.index) == [2021, 2022]
    row = table.loc[2021]
    assert row["strategy_return"] == pytest.approx(0.01)
    assert math.isnan(row["excess_return"]) and math.isnan(row["excess_max_dd"]) and math.isnan(row["excess_calmar"])
    expected_sharpe = pe.safe_sharpe(pd.Series([], dtype=float))
    assert row["excess_sharpe"] == pytest.approx(expected_sharpe, nan_ok=True)
    assert table.loc[2022, "excess_return"] == pytest.approx(-0.02)
    assert math.isnan(table.loc[2022, "strategy_return"])


@pytest.mark.parametrize(
    "daily",
    [
        _daily([], [], []),
        _daily(["2021-01-04", "2022-01-04"], [NAN, INF], [-INF, NAN]),
    ],
)
def test_yearly_metrics_empty(daily):
    table = pe._calc_yearly_performance_metrics(daily)
    assert table.empty and len(table.columns) == 0 and table.index.name is None


@pytest.mark.parametrize(
    ("daily", "error"),
    [
        (_daily(["2021-01-04"], [0.1], [0.1]).drop(columns="extra_daily_return"), KeyError),
        (pd.DataFrame({"daily_return": [0.1], "extra_daily_return": [0.1]}), AttributeError),
    ],
)
def test_yearly_metrics_errors(daily, error):
    with pytest.raises(error):
        pe._calc_yearly_performance_metrics(daily)


# --- chart style ---------------------------------------------------------------------------

FONTS = [
    "Helvetica Neue",
    "Arial",
    "PingFang SC",
    "Noto Sans CJK SC",
    "Source Han Sans SC",
    "WenQuanYi Micro Hei",
    "SimHei",
    "Arial Unicode MS",
    "DejaVu Sans",
]

STYLE = {
    "font.sans-serif": FONTS,
    "axes.unicode_minus": False,
    "axes.titleweight": "bold",
    "figure.facecolor": "white",
    "axes.facecolor": "#fbfbfd",
}


class _Style:
    def __init__(self, error):
        self.error = error
        self.used = []

    def use(self, name):
        self.used.append(name)
        if self.error is not None:
            raise self.error


class _FakePlt:
    def __init__(self, error=None, with_style=True):
        if with_style:
            self.style = _Style(error)
        self.rcParams = {}


@pytest.mark.parametrize(
    "fake",
    [_FakePlt(), _FakePlt(OSError("no such sheet")), _FakePlt(ValueError("bad")), _FakePlt(with_style=False)],
    ids=["sheet", "missing-sheet", "other-error", "no-style-attribute"],
)
def test_style_settings_applied_whatever_the_sheet(fake):
    assert pe._configure_strategy_plot_style(fake) is None
    assert fake.rcParams == STYLE
    assert list(fake.rcParams) == list(STYLE)
    if hasattr(fake, "style"):
        assert fake.style.used == ["seaborn-v0_8-whitegrid"]


def test_style_does_not_swallow_base_exceptions():
    with pytest.raises(KeyboardInterrupt):
        pe._configure_strategy_plot_style(_FakePlt(KeyboardInterrupt()))


def test_style_on_pyplot():
    with matplotlib.rc_context():
        pe._configure_strategy_plot_style(plt=plt)
        rc = matplotlib.rcParams
        assert rc["font.sans-serif"] == FONTS
        assert rc["axes.unicode_minus"] is False
        assert rc["axes.titleweight"] == "bold"
        assert rc["figure.facecolor"] == "white"
        assert rc["axes.facecolor"] == "#fbfbfd"
        # The base sheet is in force beneath the settings.
        assert rc["axes.grid"] is True


# --- yearly metrics table ------------------------------------------------------------------

FULL_LABELS = [
    "Year",
    "Strategy Return",
    "Strategy Sharpe",
    "Strategy Max DD",
    "Strategy Calmar",
    "Excess Return",
    "Excess Sharpe",
    "Excess Max DD",
    "Excess Calmar",
]
COMPACT_LABELS = ["Year", "Ret", "Sharpe", "MaxDD", "Calmar", "ExRet", "ExSh", "ExDD", "ExCal"]
FULL_WIDTHS = [0.08] + [0.115] * 8
COMPACT_WIDTHS = [0.09, 0.11, 0.11, 0.12, 0.11, 0.12, 0.11, 0.11, 0.12]


@pytest.fixture
def ax():
    fig, axes = plt.subplots()
    yield axes
    plt.close(fig)


def _yearly(*rows):
    frame = pd.DataFrame(rows, columns=["year", *YEARLY_COLUMNS]).set_index("year")
    return frame


def _rgba(color):
    return matplotlib.colors.to_rgba(color)


def test_table_cells_texts_and_colours(ax):
    yearly = _yearly(
        (2021, 0.1234, 1.5, 0.05, 2.0, -0.02, -0.4, 0.031, NAN),
        (2022, NAN, INF, 0.0, NAN, 0.01, 0.2, 0.0, -1.25),
        (2023, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0),
    )
    pe._draw_yearly_metrics_table(ax, yearly)
    assert not ax.axison
    assert len(ax.tables) == 1
    cells = ax.tables[0].get_celld()
    text = {key: cell.get_text().get_text() for key, cell in cells.items()}
    assert [text[0, c] for c in range(9)] == FULL_LABELS
    assert [text[1, c] for c in range(9)] == ["2021", "12.34%", "1.50", "5.00%", "2.00", "-2.00%", "-0.40", "3.10%", "--"]
    assert [text[2, c] for c in range(9)] == ["2022", "--", "inf", "0.00%", "--", "1.00%", "0.20", "0.00%", "-1.25"]
    assert set(cells) == {(r, c) for r in range(4) for c in range(9)}

    default_text = matplotlib.rcParams["text.color"]
    for (row, col), cell in cells.items():
        assert cell.get_edgecolor() == _rgba("#e2e8f0")
        assert cell.get_text().get_fontsize() == 8.4
        if row == 0:
            assert cell.get_facecolor() == _rgba("#eef2ff")
            assert cell.get_text().get_color() == "#0f172a"
            assert cell.get_text().get_fontweight() == "bold"
            assert cell.get_width() == pytest.approx(FULL_WIDTHS[col])
            continue
        assert cell.get_facecolor() == _rgba("white" if row % 2 else "#f8fafc")
        expected_ink = default_text if col == 0 else "#1d4ed8" if col <= 4 else "#b91c1c"
        assert cell.get_text().get_color() == expected_ink

    assert ax.get_title() == "Yearly Strategy & Excess Metrics"
    assert ax.title.get_fontsize() == 11.5
    assert ax.title.get_color() == "#0f172a"


@pytest.mark.parametrize(
    ("compact", "labels", "widths", "font_size", "title_size"),
    [
        (1, COMPACT_LABELS, COMPACT_WIDTHS, 7.8, 10.2),
        (True, COMPACT_LABELS, COMPACT_WIDTHS, 7.8, 10.2),
        (0, FULL_LABELS, FULL_WIDTHS, 8.4, 11.5),
        ("", FULL_LABELS, FULL_WIDTHS, 8.4, 11.5),
    ],
)
def test_table_forms(ax, compact, labels, widths, font_size, title_size):
    yearly = _yearly((2024, 0.1, 1.0, 0.05, 2.0, 0.01, 0.5, 0.02, 0.5))
    pe._draw_yearly_metrics_table(ax, yearly, compact=compact)
    cells = ax.tables[0].get_celld()
    assert [cells[0, c].get_text().get_text() for c in range(9)] == labels
    assert [cells[0, c].get_width() for c in range(9)] == pytest.approx(widths)
    assert {cell.get_text().get_fontsize() for cell in cells.values()} == {font_size}
    assert ax.title.get_fontsize() == title_size
    assert cells[1, 0].get_facecolor() == _rgba("white")


def test_table_empty_metrics_draws_note_only(ax):
    pe._draw_yearly_metrics_table(ax, pd.DataFrame(), compact=True)
    assert not ax.axison
    assert len(ax.tables) == 0
    assert ax.get_title() == ""
    (note,) = ax.texts
    assert note.get_text() == "No yearly metric data"
    assert note.get_position() == (0.5, 0.5)
    assert note.get_transform() is ax.transAxes
    assert (note.get_horizontalalignment(), note.get_verticalalignment()) == ("center", "center")


@pytest.mark.parametrize(("years", "squeezed"), [(10, False), (16, True), (40, True)])
def test_table_of_many_years_stays_inside_its_axes(years, squeezed):
    # The table cell of the wide weekly chart: about 2.4 inches high.
    fig = plt.figure(figsize=(18.8, 8.6))
    try:
        ax = fig.add_axes((0.7, 0.08, 0.28, 0.28))
        yearly = _yearly(*[(2000 + i, 0.1, 1.0, 0.05, 2.0, 0.01, 0.5, 0.02, 0.5) for i in range(years)])
        pe._draw_yearly_metrics_table(ax, yearly, compact=True)
        cells = ax.tables[0].get_celld()
        heights = [cells[r, 0].get_height() for r in range(years + 1)]
        assert sum(heights) <= 1.0 + 1e-9
        sizes = {cell.get_text().get_fontsize() for cell in cells.values()}
        assert len(sizes) == 1
        row_points = heights[0] * 0.28 * 8.6 * 72
        assert bool(sum(heights) == pytest.approx(1.0)) == squeezed
        if not squeezed:
            assert sizes == {7.8}
        assert sizes.pop() < row_points  # every row is higher than its text
        fig.canvas.draw()
        top = max(c.get_window_extent().y1 for c in cells.values())
        assert top <= ax.get_window_extent().y1 + 1
        assert ax.title.get_window_extent().y0 >= top
    finally:
        plt.close(fig)


def test_table_of_many_years_on_a_subfigure():
    fig = plt.figure(figsize=(10, 6))
    try:
        ax = fig.subfigures(1, 2)[0].add_subplot()
        yearly = _yearly(*[(1990 + i, 0.1, 1.0, 0.05, 2.0, 0.01, 0.5, 0.02, 0.5) for i in range(30)])
        pe._draw_yearly_metrics_table(ax, yearly)
        cells = ax.tables[0].get_celld()
        assert sum(cells[r, 0].get_height() for r in range(31)) == pytest.approx(1.0)
    finally:
        plt.close(fig)


def test_table_calling_forms(ax):
    yearly = _yearly((2024, 0.1, 1.0, 0.05, 2.0, 0.01, 0.5, 0.02, 0.5))
    with pytest.raises(TypeError):
        pe._draw_yearly_metrics_table(ax, yearly, True)  # compact is keyword-only
    with pytest.raises(KeyError):
        pe._draw_yearly_metrics_table(ax, yearly.drop(columns="excess_calmar"))
    with pytest.raises(TypeError):
        pe._draw_yearly_metrics_table(ax, None)
    assert pe._draw_yearly_metrics_table(ax=ax, yearly_metrics=yearly) is None


# --- weekly net value table ---------------------------------------------------------------


def _total(dates, long, close_net_value, extra_return):
    return pd.DataFrame(
        {"long": long, "close_net_value": close_net_value, "extra_return": extra_return},
        index=pd.Index(dates),
    )


# Under pandas 2.2 a column set the wrong way from native code warns of chained assignment.
@pytest.mark.filterwarnings("error")
def test_weekly_frame_groups_by_friday_week():
    total = _total(
        ["2024-01-08", "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12", "2024-01-13", "2024-01-15"],
        [1.00, 1.01, 1.02, 1.03, 1.04, 1.05, 1.06],
        [1.00, 0.99, 0.98, 0.97, 0.96, 0.95, 0.94],
        [0.00, 0.02, 0.04, 0.06, 0.08, 0.10, 0.12],
    )
    weekly = pe._build_weekly_net_value_frame(total)
    assert list(weekly.columns) == ["long", "close_net_value", "extra_return", "extra_net_value"]
    assert list(weekly.index) == [pd.Timestamp("2024-01-12"), pd.Timestamp("2024-01-19")]
    assert weekly["long"].tolist() == [1.04, 1.06]
    assert weekly["close_net_value"].tolist() == [0.96, 0.94]
    assert weekly["extra_net_value"].tolist() == pytest.approx([1.08, 1.12])


def test_weekly_frame_passes_over_missing_and_infinite_values():
    total = _total(
        ["2024-01-08", "2024-01-12", "2024-01-15", "2024-01-16", "2024-01-22", "2024-02-02"],
        [1.0, INF, 1.1, NAN, NAN, 1.3],
        [1.0, 1.01, -INF, NAN, NAN, NAN],
        [0.0, 0.5, NAN, 0.2, NAN, NAN],
    )
    weekly = pe._build_weekly_net_value_frame(total)
    # The week of 2024-01-26 has no present value: no row.
    assert list(weekly.index) == pd.to_datetime(["2024-01-12", "2024-01-19", "2024-02-02"]).tolist()
    assert weekly["long"].tolist() == [1.0, 1.1, 1.3]  # infinity on Friday: the last finite value before it
    assert weekly["close_net_value"].tolist()[:1] == [1.01]
    assert np.isnan(weekly["close_net_value"].tolist()[1:]).all()
    assert weekly["extra_return"].tolist()[:2] == [0.5, 0.2]
    assert weekly["extra_net_value"].tolist()[:2] == [1.5, 1.2]
    assert np.isnan(weekly.loc["2024-02-02", "extra_net_value"])


@pytest.mark.parametrize(
    ("total", "columns"),
    [
        (_total([], [], [], []), []),
        (pd.DataFrame(), []),
        (
            _total(["2024-01-08", "2024-01-16"], [NAN, INF], [-INF, NAN], [NAN, NAN]),
            ["long", "close_net_value", "extra_return"],
        ),
    ],
    ids=["no-rows", "no-columns", "nothing-present"],
)
def test_weekly_frame_empty(total, columns):
    weekly = pe._build_weekly_net_value_frame(total)
    assert weekly.empty
    assert list(weekly.columns) == columns


def test_weekly_frame_leaves_input_alone():
    total = _total(["2024-01-08", "2024-01-09"], [1.0, INF], [1.0, 1.0], [0.0, NAN])
    before = total.copy()
    pe._build_weekly_net_value_frame(total=total)
    pd.testing.assert_frame_equal(total, before)
