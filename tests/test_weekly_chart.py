import threading
import time

import numpy as np
import pandas as pd
import pytest
from chart_helpers import LOCK, legend_labels, lock_held_elsewhere, lock_is_free, unified_table
from PIL import Image

import kelvora.backtest._portfolio_engine as pe

# No CJK font on a bare machine: the benchmark label then draws as boxes, with a warning.
pytestmark = [
    pytest.mark.filterwarnings("ignore:Glyph .* missing from font"),
    pytest.mark.usefixtures("no_figures_left"),
]


def random_table(days=420, seed=7, start="2022-03-01"):
    """A unified result table built the way the engine builds it, from seeded returns."""
    rng = np.random.default_rng(seed)
    index = pd.bdate_range(start, periods=days)
    strategy = rng.normal(0.0006, 0.012, days)
    benchmark = rng.normal(0.0002, 0.011, days)
    return unified_table(strategy, benchmark, index)


@pytest.fixture(scope="module")
def total():
    return random_table()


def chart_axes(fig):
    ax_nav, ax_dd, ax_table = fig.axes
    return ax_nav, ax_dd, ax_table


# Pixels are figure inches times dpi, truncated by the Agg canvas (15.5 x 145 = 2247.5).
WIDE_PIXELS = (3196, 1462)
LONG_PIXELS = (2247, 1798)


@pytest.mark.parametrize(
    ("image_kind", "size", "dpi", "pixels", "is_long"),
    [
        ("large", (18.8, 8.6), 170, WIDE_PIXELS, False),
        ("long", (15.5, 12.4), 145, LONG_PIXELS, True),
        # Other spellings get the long layout, whose written image the case above opens.
        ("LARGE", (15.5, 12.4), 145, None, True),
        ("", (15.5, 12.4), 145, None, True),
    ],
)
def test_layouts_png(tmp_path, total, captured, image_kind, size, dpi, pixels, is_long):
    path = tmp_path / "weekly.png"
    captured.write = pixels is not None
    result = pe.plot_weekly_net_value(total, save_path=str(path), image_kind=image_kind)
    assert result == {"weekly_net_value": str(path)}

    if pixels is not None:
        with Image.open(path) as img:
            assert img.format == "PNG"
            assert img.size == pixels

    (shot,) = captured
    fig = shot["fig"]
    assert shot["size"] == pytest.approx(size)
    assert shot["kwargs"]["dpi"] == dpi
    assert shot["kwargs"]["facecolor"] == fig.get_facecolor()
    ax_nav, ax_dd, ax_table = chart_axes(fig)

    title = fig._suptitle
    assert title.get_text() == "strategy | Benchmark 000852 | Weekly Net Value"
    assert title.get_fontsize() == (16 if is_long else 15)
    assert title.get_position()[1] == (0.975 if is_long else 0.965)
    assert title.get_fontweight() == "bold" and title.get_color() == "#111827"

    assert ax_nav.get_title() == ("Weekly Net Value" if is_long else "")
    assert ax_nav.get_ylabel() == "Net Value"
    assert legend_labels(ax_nav) == ["Strategy", "000852", "Excess"]
    assert ax_dd.get_title() == "Weekly Drawdown"
    assert ax_dd.title.get_fontsize() == (12 if is_long else 11)
    assert ax_dd.get_ylabel() == "Drawdown"
    assert legend_labels(ax_dd) == ["Strategy Drawdown", "000852 Drawdown", "Excess Drawdown"]
    assert ax_dd.get_legend()._ncols == (3 if is_long else 1)
    assert ax_dd.get_shared_x_axes().joined(ax_nav, ax_dd)

    cells = ax_table.tables[0].get_celld()
    assert cells[0, 1].get_text().get_text() == ("Strategy Return" if is_long else "Ret")
    years = sorted({d.year for d in total.index})
    assert [cells[r, 0].get_text().get_text() for r in range(1, len(years) + 1)] == [str(y) for y in years]

    # Margins: the grid holds them in the wide layout, subplots_adjust in the long one.
    gs = ax_nav.get_subplotspec().get_gridspec()
    if is_long:
        assert (gs.nrows, gs.ncols) == (3, 1)
        params = fig.subplotpars
        assert (params.left, params.right, params.top, params.bottom) == (0.065, 0.965, 0.94, 0.055)
    else:
        assert (gs.nrows, gs.ncols) == (2, 2)
        assert (gs.left, gs.right, gs.top, gs.bottom) == (0.055, 0.985, 0.9, 0.08)
        assert ax_nav.get_subplotspec().colspan == range(0, 2)


def test_series_styles_and_values(tmp_path, total, captured):
    pe.plot_weekly_net_value(total, save_path=tmp_path / "w.png", benchmark_name="中证1000")
    ax_nav, ax_dd, _ = chart_axes(captured[0]["fig"])
    weekly = pe._build_weekly_net_value_frame(total)

    strategy, benchmark, excess, level = ax_nav.get_lines()
    expected = [
        (strategy, "#2563eb", 2.4, None, "-", "Strategy", weekly["long"]),
        (benchmark, "#111827", 1.8, None, "--", "中证1000", weekly["close_net_value"]),
        (excess, "#ef4444", 2.0, 0.92, "-", "Excess", weekly["extra_net_value"]),
    ]
    for line, color, width, alpha, style, label, values in expected:
        assert (line.get_color(), line.get_linewidth(), line.get_alpha()) == (color, width, alpha)
        assert (line.get_linestyle(), line.get_label()) == (style, label)
        np.testing.assert_allclose(line.get_ydata(), values.to_numpy())
    assert level.get_ydata()[0] == 1.0 and level.get_color() == "#94a3b8" and level.get_linewidth() == 0.9

    (area,) = ax_dd.collections
    assert area.get_label() == "Strategy Drawdown"
    assert area.get_alpha() == 0.58
    bench_dd, excess_dd, zero = ax_dd.get_lines()
    assert (bench_dd.get_label(), bench_dd.get_color(), bench_dd.get_linewidth(), bench_dd.get_alpha()) == (
        "中证1000 Drawdown",
        "#111827",
        1.25,
        0.76,
    )
    assert (excess_dd.get_color(), excess_dd.get_linewidth(), excess_dd.get_alpha()) == ("#ef4444", 1.45, 0.86)
    dd = weekly["extra_net_value"] - weekly["extra_net_value"].cummax()
    np.testing.assert_allclose(excess_dd.get_ydata(), dd.to_numpy())
    assert (dd <= 0).all()
    assert zero.get_ydata()[0] == 0 and zero.get_linewidth() == 0.8
    assert ax_dd.yaxis.get_major_formatter()(-0.05, 0) == "-5%"

    for ax in (ax_nav, ax_dd):
        assert not ax.spines["top"].get_visible() and not ax.spines["right"].get_visible()
        assert ax.xaxis.get_gridlines()[0].get_visible()


@pytest.mark.parametrize(
    ("plot_title", "strategy_name", "expected"),
    [
        (None, "alpha", "alpha | Benchmark 000852 | Weekly Net Value"),
        ("", "alpha", "alpha | Benchmark 000852 | Weekly Net Value"),
        ("动量 A", "alpha", "动量 A | Benchmark 000852 | Weekly Net Value"),
    ],
)
def test_title(tmp_path, total, captured, plot_title, strategy_name, expected):
    pe.plot_weekly_net_value(total, strategy_name, plot_title, tmp_path / "w.png")
    assert captured[0]["fig"]._suptitle.get_text() == expected


def test_svg_follows_suffix_and_path_object_comes_back_as_text(tmp_path, total):
    path = tmp_path / "weekly.svg"
    result = pe.plot_weekly_net_value(total=total, save_path=path, image_kind="large")
    assert result == {"weekly_net_value": str(path)}
    head = path.read_text()[:1000]
    assert "<svg" in head
    assert 'width="1353.6pt"' in head and 'height="619.2pt"' in head  # 18.8 x 8.6 in at 72 pt/in


def test_nan_and_infinite_values_draw(tmp_path, total, captured):
    bad = total.copy()
    bad.iloc[5, bad.columns.get_loc("daily_return")] = np.inf
    bad.iloc[6, bad.columns.get_loc("extra_daily_return")] = -np.inf
    bad.iloc[7:12, bad.columns.get_loc("long")] = np.nan
    bad.iloc[20, bad.columns.get_loc("close_net_value")] = np.inf
    # A year with a single gaining day: no drawdown, so its Calmar cells read "--".
    bad.loc[pd.Timestamp("2024-01-02")] = bad.iloc[-1]
    bad.loc[pd.Timestamp("2024-01-02"), ["daily_return", "extra_daily_return"]] = 0.01
    path = tmp_path / "w.png"
    captured.write = True  # rendered and encoded too, not only laid out
    pe.plot_weekly_net_value(bad, save_path=path, image_kind="long")
    with Image.open(path) as img:
        img.load()
    cells = chart_axes(captured[0]["fig"])[2].tables[0].get_celld()
    last = max(r for r, _ in cells)
    assert cells[last, 0].get_text().get_text() == "2024"
    assert cells[last, 4].get_text().get_text() == "--"
    assert cells[last, 8].get_text().get_text() == "--"


@pytest.mark.parametrize(
    "table",
    [
        random_table(days=30).iloc[:0],
        random_table(days=30).assign(long=np.nan, close_net_value=np.inf, extra_return=-np.inf),
    ],
    ids=["empty", "no-present-net-value"],
)
def test_nothing_to_draw(tmp_path, captured, table):
    path = tmp_path / "w.png"
    assert pe.plot_weekly_net_value(table, save_path=path) == {"weekly_net_value": str(path)}
    assert pe._plot_weekly_net_value_unlocked(table, "s", None, path, "long", "b") is None
    assert not path.exists()
    assert captured == []
    assert lock_is_free(LOCK)


@pytest.mark.parametrize(
    ("kwargs", "name", "got"),
    [
        ({"strategy_name": 1}, "strategy_name", "int"),
        ({"strategy_name": None}, "strategy_name", "NoneType"),
        ({"plot_title": b"t"}, "plot_title", "bytes"),
        ({"image_kind": None}, "image_kind", "NoneType"),
        ({"benchmark_name": 852}, "benchmark_name", "int"),
        ({"benchmark_name": type("Name", (str,), {})("000852")}, "benchmark_name", "Name"),
    ],
)
def test_argument_types_refused_before_the_lock(tmp_path, total, kwargs, name, got):
    message = rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"
    # Another thread holds the lock: a refusal that came after taking it would hang here.
    with lock_held_elsewhere(LOCK), pytest.raises(TypeError, match=message):
        pe.plot_weekly_net_value(total, save_path=tmp_path / "w.png", **kwargs)
    args = {"strategy_name": "s", "plot_title": None, "image_kind": "large", "benchmark_name": "b"} | kwargs
    with pytest.raises(TypeError, match=message):
        pe._plot_weekly_net_value_unlocked(total, save_path=tmp_path / "w.png", **args)
    assert not (tmp_path / "w.png").exists()


def test_unlocked_takes_exactly_six_arguments(tmp_path, total):
    with pytest.raises(TypeError):
        pe._plot_weekly_net_value_unlocked(total, "s", None, tmp_path / "w.png", "large")


@pytest.mark.parametrize(
    ("make_table", "make_path", "error"),
    [
        (lambda t: t, lambda d: d / "missing" / "w.png", FileNotFoundError),
        (lambda t: t.drop(columns="extra_daily_return"), lambda d: d / "w.png", KeyError),
    ],
    ids=["missing-folder", "missing-column"],
)
def test_failure_reaches_caller_and_frees_lock(tmp_path, total, make_table, make_path, error):
    path = make_path(tmp_path)
    with pytest.raises(error):
        pe.plot_weekly_net_value(make_table(total), save_path=path)
    assert lock_is_free(LOCK)
    assert not path.exists()
    assert not (tmp_path / "missing").exists()


def test_reentrant_under_held_lock(tmp_path, total):
    with LOCK:
        pe.plot_weekly_net_value(total, save_path=tmp_path / "w.png")
    assert (tmp_path / "w.png").stat().st_size > 0


def test_two_threads_draw_one_after_the_other(tmp_path, total, monkeypatch):
    events = []
    original = pe._plot_weekly_net_value_unlocked

    def recorded(**kwargs):
        events.append(("start", kwargs["save_path"]))
        time.sleep(0.05)  # widen the window in which an unguarded second call would start
        original(**kwargs)
        events.append(("end", kwargs["save_path"]))

    monkeypatch.setattr(pe, "_plot_weekly_net_value_unlocked", recorded)
    paths = [tmp_path / f"w{i}.png" for i in range(2)]
    errors = []

    def draw(path, kind):
        try:
            pe.plot_weekly_net_value(total, save_path=path, image_kind=kind)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=draw, args=(p, k)) for p, k in zip(paths, ["large", "long"])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    kinds = [kind for kind, _ in events]
    assert kinds == ["start", "end", "start", "end"]
    assert events[0][1] == events[1][1] and events[2][1] == events[3][1]
    for path, size in zip(paths, [WIDE_PIXELS, LONG_PIXELS]):
        with Image.open(path) as img:
            img.load()
            assert img.size == size


def yyyymmdd(table):
    """The table dated as A-share tables date their rows: integers YYYYMMDD."""
    return table.set_axis(pd.Index(table.index.strftime("%Y%m%d").astype(np.int64)))


def test_integer_dates_draw_the_weeks_of_the_timestamp_dates(tmp_path, total, captured):
    # Read as nanoseconds after 1970 they gave one week at most, so nothing was drawn.
    pe.plot_weekly_net_value(total, save_path=tmp_path / "t.png")
    pe.plot_weekly_net_value(yyyymmdd(total), save_path=tmp_path / "i.png")
    by_time, by_int = (chart_axes(shot["fig"]) for shot in captured)
    for ax_time, ax_int in zip(by_time[:2], by_int[:2]):
        for line_time, line_int in zip(ax_time.get_lines(), ax_int.get_lines()):
            np.testing.assert_array_equal(line_int.get_xdata(), line_time.get_xdata())
            np.testing.assert_array_equal(line_int.get_ydata(), line_time.get_ydata())
    strategy = by_int[0].get_lines()[0]
    assert len(strategy.get_xdata()) > 80 and pd.Timestamp(strategy.get_xdata()[0]).year == 2022
    cells = by_int[2].tables[0].get_celld()
    assert [cells[r, 0].get_text().get_text() for r in (1, 2)] == ["2022", "2023"]


def test_integer_date_that_is_no_date_is_named(tmp_path, total, captured):
    dated = yyyymmdd(total)
    dated = dated.set_axis(dated.index.where(np.arange(len(dated)) != 4, 20231301))
    with pytest.raises(ValueError, match="^date label 20231301 is not a calendar date"):
        pe.plot_weekly_net_value(dated, save_path=tmp_path / "w.png")
    assert captured == [] and lock_is_free(LOCK)
