// The performance chart: its public entry, which holds the plot lock, and the chart body,
// which sets up matplotlib, derives the series, lays out the figure and saves it. The
// panels themselves live in the perf_*.cpp files.
#include "args.hpp"
#include "perf_chart.hpp"
#include "report.hpp"
#include "report_common.hpp"

#include <pybind11/stl.h>

namespace kelvora::engine {

namespace py = pybind11;
using namespace pybind11::literals;

namespace perf {

// Returns the value stored under key as an owned reference, or None when the key is absent. A
// lookup error, such as a key's comparison raising, is rethrown rather than read as absent.
py::object Chart::stat(const char *key) const {
    // The caller's dict: a key of its own whose comparison fails raises, as dict.get would.
    PyObject *v = PyDict_GetItemWithError(stats.ptr(), py::str(key).ptr()); // borrowed
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Draws a horizontal reference line at y = 0.
void zero_line(py::handle ax) { ax.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8); }

// PercentFormatter with xmax 1.0 shows a fraction as a percentage, so 0.25 reads as 25%.
py::object percent(const Chart &c) { return c.percent_fmt(1.0); }

void hide_top_spine(py::handle ax) { ax.attr("spines")["top"].attr("set_visible")(false); }

// Concatenates the handles and labels of the axes and its twin, in that order, into one legend on
// ax. kwargs are forwarded unchanged.
void merged_legend(py::handle ax, py::handle twin, py::dict kwargs) {
    auto [lines_1, labels_1] = glue::unpack2(ax.attr("get_legend_handles_labels")());
    auto [lines_2, labels_2] = glue::unpack2(twin.attr("get_legend_handles_labels")());
    ax.attr("legend")(lines_1 + lines_2, labels_1 + labels_2, **kwargs);
}

// For a DataFrame or Series, len is its row count.
py::ssize_t row_count(py::handle frame) { return py::len(frame); }

} // namespace perf

namespace {

// Figure size in inches, title font size, title height as a figure fraction, and the dpi used when
// saving.
struct Layout {
    double fig_w, fig_h, title_fs, title_y;
    double dpi;
};

// kLong is the tall layout, chosen for any image_kind other than "large". kWide is used for
// "large".
constexpr Layout kLong{15.5, 34.0, 17, 0.986, 145};
constexpr Layout kWide{21.5, 12.6, 15, 0.975, 165};

// Declared types of the chart arguments. The whole number is converted first, then the
// others are tested in parameter order; the first failure is reported.
py::int_ check_chart_args(py::handle stats, py::handle strategy_name, py::handle plot_title, py::handle image_kind,
                          py::handle benchmark_name, py::handle rolling_window) {
    // rolling_window is converted before the other checks, so its error is reported first. The
    // converted int is returned for the caller to pass on.
    py::int_ window = args::to_int(rolling_window, "rolling_window");
    args::require_dict(stats, "stats");
    check_chart_texts(strategy_name, plot_title, image_kind, benchmark_name);
    return window;
}

// Cumulative returns are net values minus 1, so a long value of 1.25 gives 0.25. The benchmark
// drawdown is the net value minus its running maximum: 1.0, 1.2, 0.9 gives 0, 0, -0.3.
void derive_series(perf::Chart &c) {
    const py::object &df = c.plot_df;
    // The column is wrapped in py::object so that the subtraction runs Python's operator.
    c.strategy_cum = py::object(df["long"]) - py::int_(1);
    py::object close_nv = df["close_net_value"];
    c.benchmark_cum = close_nv - py::int_(1);
    c.excess_cum = df["extra_return"];
    c.strategy_dd = df["max_drowdown"];
    py::object bench_nv = df["close_net_value"];
    c.benchmark_dd = bench_nv - bench_nv.attr("expanding")().attr("max")();
    c.excess_dd = df["extra_max_drowdown"];
    py::list daily_cols;
    for (const char *col : {"daily_return", "composite_bars_return", "extra_daily_return"}) daily_cols.append(col);
    // The list selects a DataFrame of the three daily columns. The copy keeps the later grouping
    // apart from plot_df.
    c.daily = df[daily_cols].attr("copy")();
    // Sums the daily returns by calendar year. The summary table's Annual Excess row reads the
    // extra_daily_return column of this result.
    c.yearly = c.daily.attr("groupby")(c.daily.attr("index").attr("year")).attr("sum")();
    c.yearly_metrics = glue::global("_calc_yearly_performance_metrics")(c.daily);
}

// The long layout is a 7 x 2 grid: the cards, cumulative, excess, drawdown and both tables span
// both columns, and the yearly and rolling panels share row 3. The wide layout is 4 x 3:
// cumulative spans two columns beside excess, and the yearly table spans columns 1 and 2.
void create_axes(perf::Chart &c, py::handle plt) {
    using py::make_tuple;
    // A (row, slice) tuple indexes the GridSpec, so span(0, 2) covers columns 0 and 1.
    auto span = [](py::ssize_t from, py::ssize_t to) { return py::slice(from, to, 1); };
    const Layout &lay = c.is_long ? kLong : kWide;
    c.fig = plt.attr("figure")("figsize"_a = make_tuple(lay.fig_w, lay.fig_h), "constrained_layout"_a = false);
    py::object grid;
    if (c.is_long) {
        grid = c.fig.attr("add_gridspec")(7, 2, "height_ratios"_a = std::vector<double>{0.7, 3.2, 3.0, 2.7, 2.7, 1.5, 2.0},
                                         "hspace"_a = 0.42, "wspace"_a = 0.22);
    } else {
        grid = c.fig.attr("add_gridspec")(4, 3, "height_ratios"_a = std::vector<double>{0.78, 2.75, 2.35, 1.95},
                                         "width_ratios"_a = std::vector<double>{1.12, 1.12, 1.0}, "hspace"_a = 0.3,
                                         "wspace"_a = 0.24, "left"_a = 0.045, "right"_a = 0.955, "top"_a = 0.915,
                                         "bottom"_a = 0.045);
    }
    auto add = [&](py::handle cell) { return c.fig.attr("add_subplot")(grid[cell]); };
    if (c.is_long) {
        c.ax_cards = add(make_tuple(0, span(0, 2)));
        c.ax_cum = add(make_tuple(1, span(0, 2)));
        c.ax_excess = add(make_tuple(2, span(0, 2)));
        c.ax_year = add(make_tuple(3, 0));
        c.ax_rolling = add(make_tuple(3, 1));
        c.ax_drawdown = add(make_tuple(4, span(0, 2)));
        c.ax_table = add(make_tuple(5, span(0, 2)));
        c.ax_yearly_table = add(make_tuple(6, span(0, 2)));
    } else {
        c.ax_cards = add(make_tuple(0, span(0, 3)));
        c.ax_cum = add(make_tuple(1, span(0, 2)));
        c.ax_excess = add(make_tuple(1, 2));
        c.ax_year = add(make_tuple(2, 0));
        c.ax_rolling = add(make_tuple(2, 1));
        c.ax_drawdown = add(make_tuple(2, 2));
        c.ax_table = add(make_tuple(3, 0));
        c.ax_yearly_table = add(make_tuple(3, span(1, 3)));
    }
}

// Only the five plot panels get the grid and lose their top and right spines. The cards axes and
// table axes are not touched.
void finish_chart_axes(const perf::Chart &c) {
    for (const py::object *ax : {&c.ax_cum, &c.ax_excess, &c.ax_year, &c.ax_rolling, &c.ax_drawdown}) {
        ax->attr("grid")(true, "color"_a = "#e5e7eb", "linewidth"_a = 0.75, "alpha"_a = 0.84);
        py::object spines = ax->attr("spines");
        spines["top"].attr("set_visible")(false);
        spines["right"].attr("set_visible")(false);
    }
}

py::none plot_unlocked(py::object total, py::object stats, py::object strategy_name, py::object plot_title,
                       py::object save_path, py::object image_kind, py::object benchmark_name,
                       py::object rolling_window) {
    // The arguments are checked again because this body is also registered for direct calls.
    py::int_ window = check_chart_args(stats, strategy_name, plot_title, image_kind, benchmark_name, rolling_window);

    py::module_ plt = import_pyplot();

    perf::Chart c;
    c.percent_fmt = py::module_::import("matplotlib.ticker").attr("PercentFormatter");
    glue::global("_configure_strategy_plot_style")(plt);

    c.plot_df = glue::global("_with_datetime_index")(total);
    // An empty frame returns None before any figure is created, so nothing is saved.
    if (glue::truthy(c.plot_df.attr("empty"))) return py::none();

    c.stats = py::reinterpret_borrow<py::dict>(stats);
    c.benchmark_name = benchmark_name;
    c.rolling_window = window;
    derive_series(c);
    // Only the exact string "large" selects the wide layout.
    c.is_long = !py::str(image_kind).equal(py::str("large"));

    create_axes(c, plt);
    // A figure that failed half way is closed too, so that repeated failures leave nothing
    // behind in pyplot's registry; the error itself reaches the caller unchanged.
    FigureCloser closer(plt, c.fig);
    const Layout &lay = c.is_long ? kLong : kWide;
    // Falls back to strategy_name when plot_title is None or empty.
    py::object title_text = glue::truthy(plot_title) ? plot_title : strategy_name;
    c.fig.attr("suptitle")(title_text + py::str(" | Benchmark ") + benchmark_name + py::str(" | Strategy Performance"),
                           "fontsize"_a = lay.title_fs, "y"_a = lay.title_y, "fontweight"_a = "bold",
                           "color"_a = "#111827");
    // The panels are drawn in a fixed order. The summary table must exist before fit_summary_table
    // runs below.
    perf::draw_cards(c);
    perf::draw_cumulative_panel(c);
    perf::draw_excess_panel(c);
    perf::draw_yearly_panel(c);
    perf::draw_rolling_panel(c);
    perf::draw_drawdown_panel(c);
    perf::draw_summary_table(c);
    perf::draw_yearly_metrics_table(c);
    finish_chart_axes(c);
    // The long layout's margins are set here, while the wide layout takes its margins from its
    // gridspec.
    if (c.is_long) {
        c.fig.attr("subplots_adjust")("left"_a = 0.06, "right"_a = 0.94, "top"_a = 0.965, "bottom"_a = 0.035);
    }
    // Text is measured with the Agg canvas's renderer; a canvas without one (a backend
    // that refused to switch) saves the figure as drawn.
    py::object canvas = c.fig.attr("canvas");
    // hasattr's semantics: only a missing attribute means "no renderer"; other errors stand.
    PyObject *get_renderer = PyObject_GetAttrString(canvas.ptr(), "get_renderer");
    if (get_renderer == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    // These fitting passes run after all drawing because they measure text that has already been
    // drawn.
    if (get_renderer != nullptr) {
        // Takes ownership of the new reference from PyObject_GetAttrString and calls it to obtain
        // the renderer.
        py::object renderer = py::reinterpret_steal<py::object>(get_renderer)();
        perf::fit_summary_table(c, renderer);
        perf::fit_yearly_labels(c, renderer);
        perf::thin_crowded_date_ticks(c, renderer);
        perf::separate_top_panel_labels(c, renderer);
    }
    // Saves at the layout's dpi with the figure's own face colour.
    c.fig.attr("savefig")(save_path, "dpi"_a = lay.dpi, "facecolor"_a = c.fig.attr("get_facecolor")());
    // Closing on this path lets an error from close reach the caller.
    closer.close();
    return py::none();
}

py::dict plot_entry(py::object total, py::object stats, py::object strategy_name, py::object plot_title,
                    py::object save_path, py::object image_kind, py::object benchmark_name, py::object rolling_window) {
    // Checking before draw_locked makes a type error raise without waiting for the plot lock. The
    // converted window is what the body receives.
    py::int_ window = check_chart_args(stats, strategy_name, plot_title, image_kind, benchmark_name, rolling_window);
    // The result is {'main': str(save_path)}. It is returned even when the body saved nothing
    // because the frame was empty.
    return draw_locked("_plot_strategy_performance_unlocked", "main",
                       py::dict("total"_a = total, "stats"_a = stats, "strategy_name"_a = strategy_name,
                                "plot_title"_a = plot_title, "save_path"_a = save_path, "image_kind"_a = image_kind,
                                "benchmark_name"_a = benchmark_name, "rolling_window"_a = window));
}

} // namespace

// The public entry has defaults, while the unlocked body requires every argument by name or
// position.
void register_performance_chart(py::module_ &m) {
    m.def("plot_strategy_performance", &plot_entry, py::arg("total"), py::arg("stats"),
          py::arg("strategy_name") = py::str("strategy"), py::arg("plot_title") = py::none(),
          py::arg("save_path") = py::str("./strategy_backtest.png"), py::arg("image_kind") = py::str("large"),
          py::arg("benchmark_name") = py::str("000852"), py::arg("rolling_window") = py::int_(0),
          "Draw the strategy performance chart into save_path under the plot lock; returns {'main': path}.");
    m.def("_plot_strategy_performance_unlocked", &plot_unlocked, py::arg("total"), py::arg("stats"),
          py::arg("strategy_name"), py::arg("plot_title"), py::arg("save_path"), py::arg("image_kind"),
          py::arg("benchmark_name"), py::arg("rolling_window"),
          "Chart body of plot_strategy_performance; the caller must hold _MATPLOTLIB_PLOT_LOCK.");
}

} // namespace kelvora::engine
