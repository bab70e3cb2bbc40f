// The weekly net value chart: strategy, benchmark and excess net values at week ends,
// their drawdowns and the yearly metrics table, saved as one image.
#include "report.hpp"
#include "report_common.hpp"

namespace kelvora::engine {

namespace {

using namespace pybind11::literals;

// Sizes and placement that differ between the two image kinds: the figure size in inches for
// figsize, the suptitle's font size and height as a fraction of the figure, the drawdown panel's
// title size and legend column count, and the dpi that savefig writes at.
struct WeeklyLayout {
    double fig_width;
    double fig_height;
    double title_size;
    double title_y;
    double drawdown_title_size;
    int drawdown_legend_columns;
    int dpi;
};

// Long: one column, the table under the drawdown. Wide: net values across the top, the
// drawdown and the compact table side by side below.
constexpr WeeklyLayout kLongLayout{15.5, 12.4, 16, 0.975, 12, 3, 145};
// Despite its name, image_kind "large" selects this layout and not kLongLayout (see is_long
// below); every other kind gets the long one.
constexpr WeeklyLayout kWideLayout{18.8, 8.6, 15, 0.965, 11, 1, 170};

// Turns C++ doubles into a Python list, the form the gridspec ratio keywords are passed in.
py::list floats(std::initializer_list<double> values) {
    py::list r;
    for (double v : values) r.append(v);
    return r;
}

// The Python slice `:`. Used as a column index in cell(), it makes the panel span every column of
// that grid row.
py::object full_slice() { return glue::steal(PySlice_New(nullptr, nullptr, nullptr)); }

// grid[row, col] as Python writes it: a gridspec is indexed with one (row, col) tuple, not with
// two subscripts.
py::object cell(py::handle grid, py::object row, py::object col) {
    return grid[py::make_tuple(std::move(row), std::move(col))];
}

// A difference of net values, not divided by the peak; missing weeks stay missing.
py::object drawdown(py::handle nav) { return nav - nav.attr("cummax")(); }

// The three weekly net values and their drawdowns.
struct WeeklySeries {
    // Net values and drawdowns share the weekly frame's index, which is used as the x values of
    // every curve.
    py::object strategy_nav, benchmark_nav, excess_nav;
    py::object strategy_dd, benchmark_dd, excess_dd;
};

// Reads the "long", "close_net_value" and "extra_net_value" columns. A drawdown is the net value
// minus its running maximum, so net values 1.0, 1.2, 1.1 give 0, 0, -0.1.
WeeklySeries weekly_series(py::handle weekly) {
    WeeklySeries s;
    s.strategy_nav = weekly["long"];
    s.benchmark_nav = weekly["close_net_value"];
    s.excess_nav = weekly["extra_net_value"];
    s.strategy_dd = drawdown(s.strategy_nav);
    s.benchmark_dd = drawdown(s.benchmark_nav);
    s.excess_dd = drawdown(s.excess_nav);
    return s;
}

// The per-year metrics of the daily returns (not the weekly samples).
py::object yearly_metrics_of(py::handle total) {
    // Takes the three daily return columns of total after _with_datetime_index, then a copy of
    // that selection, which is what _calc_yearly_performance_metrics receives.
    py::list daily_columns;
    for (const char *c : {"daily_return", "composite_bars_return", "extra_daily_return"}) daily_columns.append(c);
    py::object daily = glue::global("_with_datetime_index")(total)[daily_columns].attr("copy")();
    return glue::global("_calc_yearly_performance_metrics")(daily);
}

// The three panels. yearly_table is a plain axes that _draw_yearly_metrics_table fills.
struct WeeklyAxes {
    py::object nav, dd, yearly_table;
};

// Long: a 3x1 grid with rows in the ratio 3.1 : 1.45 : 1.9. Wide: a 2x2 grid whose top row holds
// only the net values, with the drawdown and the table below in a 2.55 : 1.2 width ratio. In both,
// the drawdown shares its x axis with the net values. Only the wide grid sets its own margins
// here.
WeeklyAxes create_axes(py::handle fig, bool is_long) {
    WeeklyAxes ax;
    if (is_long) {
        py::object grid = fig.attr("add_gridspec")(3, 1, "height_ratios"_a = floats({3.1, 1.45, 1.9}),
                                                   "hspace"_a = 0.34);
        ax.nav = fig.attr("add_subplot")(cell(grid, py::int_(0), py::int_(0)));
        ax.dd = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(0)), "sharex"_a = ax.nav);
        ax.yearly_table = fig.attr("add_subplot")(cell(grid, py::int_(2), py::int_(0)));
    } else {
        py::object grid = fig.attr("add_gridspec")(
            2, 2, "width_ratios"_a = floats({2.55, 1.2}), "height_ratios"_a = floats({2.35, 1.55}),
            "hspace"_a = 0.26, "wspace"_a = 0.16, "left"_a = 0.055, "right"_a = 0.985, "top"_a = 0.9,
            "bottom"_a = 0.08);
        ax.nav = fig.attr("add_subplot")(cell(grid, py::int_(0), full_slice()));
        ax.dd = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(0)), "sharex"_a = ax.nav);
        ax.yearly_table = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(1)));
    }
    return ax;
}

void draw_title(py::handle fig, const WeeklyLayout &layout, py::handle strategy_name, py::handle plot_title,
                py::handle benchmark_name) {
    // plot_title replaces strategy_name only when it is not None and has at least one character;
    // an empty string falls back to the name.
    py::handle title_text = strategy_name;
    if (!plot_title.is_none() && PyUnicode_GET_LENGTH(plot_title.ptr()) > 0) title_text = plot_title;
    // For example, a title "Alpha" with benchmark "X" reads "Alpha | Benchmark X | Weekly Net
    // Value".
    py::str suptitle = py::str("{} | Benchmark {} | Weekly Net Value").format(title_text, benchmark_name);
    fig.attr("suptitle")(suptitle, "fontsize"_a = layout.title_size, "y"_a = layout.title_y,
                         "fontweight"_a = "bold", "color"_a = "#111827");
}

// Strategy is drawn solid, the benchmark dashed and labelled with its name, excess in red, plus a
// reference line at net value 1.0. Only the long layout titles this panel; the wide one relies on
// the suptitle.
void draw_net_values(py::handle ax, const WeeklySeries &s, py::handle benchmark_name, bool is_long) {
    ax.attr("plot")(s.strategy_nav.attr("index"), s.strategy_nav, "color"_a = "#2563eb", "linewidth"_a = 2.4,
                    "label"_a = "Strategy");
    ax.attr("plot")(s.benchmark_nav.attr("index"), s.benchmark_nav, "linestyle"_a = "--", "color"_a = "#111827",
                    "linewidth"_a = 1.8, "label"_a = benchmark_name);
    ax.attr("plot")(s.excess_nav.attr("index"), s.excess_nav, "color"_a = "#ef4444", "linewidth"_a = 2.0,
                    "alpha"_a = 0.92, "label"_a = "Excess");
    ax.attr("axhline")(1.0, "color"_a = "#94a3b8", "linewidth"_a = 0.9);
    ax.attr("set_ylabel")("Net Value");
    if (is_long) ax.attr("set_title")("Weekly Net Value");
    ax.attr("legend")("loc"_a = "best", "frameon"_a = true, "framealpha"_a = 0.92);
}

// The strategy drawdown is shaded down to zero from a float numpy array. The other two drawdowns
// are plotted as lines. PercentFormatter(1.0) treats 1.0 as 100%, so a drawdown of -0.1 is
// labelled -10%.
void draw_drawdowns(py::handle ax, const WeeklySeries &s, py::handle benchmark_name, const WeeklyLayout &layout,
                    py::handle percent_formatter) {
    ax.attr("fill_between")(s.strategy_dd.attr("index"),
                            s.strategy_dd.attr("to_numpy")("dtype"_a = glue::type_object(PyFloat_Type)), 0,
                            "color"_a = "#bfdbfe", "alpha"_a = 0.58, "label"_a = "Strategy Drawdown");
    ax.attr("plot")(s.benchmark_dd.attr("index"), s.benchmark_dd, "color"_a = "#111827", "linewidth"_a = 1.25,
                    "alpha"_a = 0.76, "label"_a = py::str("{} Drawdown").format(benchmark_name));
    ax.attr("plot")(s.excess_dd.attr("index"), s.excess_dd, "color"_a = "#ef4444", "linewidth"_a = 1.45,
                    "alpha"_a = 0.86, "label"_a = "Excess Drawdown");
    ax.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
    ax.attr("set_title")("Weekly Drawdown", "fontsize"_a = layout.drawdown_title_size);
    ax.attr("set_ylabel")("Drawdown");
    ax.attr("yaxis").attr("set_major_formatter")(percent_formatter(1.0));
    // ncols is 3 in the long layout and 1 in the wide one.
    ax.attr("legend")("loc"_a = "lower left", "frameon"_a = true, "framealpha"_a = 0.92,
                      "ncols"_a = layout.drawdown_legend_columns);
}

// A light grid and no top or right frame on both plot panels.
void finish_axes(const WeeklyAxes &ax) {
    // Only the net value and drawdown panels; the table axes is left as _draw_yearly_metrics_table
    // set it.
    for (const py::object *panel : {&ax.nav, &ax.dd}) {
        panel->attr("grid")(true, "color"_a = "#e5e7eb", "linewidth"_a = 0.75, "alpha"_a = 0.84);
        py::object spines = panel->attr("spines");
        spines["top"].attr("set_visible")(false);
        spines["right"].attr("set_visible")(false);
    }
}

// The order is fixed: validate the texts, load pyplot and the plot style, build the weekly frame,
// then create the figure. An empty frame therefore returns before any figure exists.
py::object plot_weekly_net_value_unlocked(const py::object &total, const py::object &strategy_name,
                                          const py::object &plot_title, const py::object &save_path,
                                          const py::object &image_kind, const py::object &benchmark_name) {
    check_chart_texts(strategy_name, plot_title, image_kind, benchmark_name);

    py::module_ plt = import_pyplot();
    py::object percent_formatter = py::module_::import("matplotlib.ticker").attr("PercentFormatter");
    glue::global("_configure_strategy_plot_style")(plt);

    py::object weekly = glue::global("_build_weekly_net_value_frame")(total);
    // No weeks: nothing is drawn or saved, and the result is None.
    if (glue::truthy(weekly.attr("empty"))) return py::none();
    py::object yearly_metrics = yearly_metrics_of(total);
    const WeeklySeries series = weekly_series(weekly);

    // The comparison returns 0 on equality, so "large" gives is_long false (the wide layout) and
    // e.g. "long" gives true.
    const bool is_long = PyUnicode_CompareWithASCIIString(image_kind.ptr(), "large") != 0;
    const WeeklyLayout &layout = is_long ? kLongLayout : kWideLayout;

    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(layout.fig_width, layout.fig_height),
                                        "constrained_layout"_a = false);
    // The closer is made right after the figure and is closed explicitly once the image is saved.
    FigureCloser closer(plt, fig);
    const WeeklyAxes ax = create_axes(fig, is_long);
    draw_title(fig, layout, strategy_name, plot_title, benchmark_name);
    draw_net_values(ax.nav, series, benchmark_name, is_long);
    draw_drawdowns(ax.dd, series, benchmark_name, layout, percent_formatter);
    glue::global("_draw_yearly_metrics_table")(ax.yearly_table, yearly_metrics, "compact"_a = !is_long);
    finish_axes(ax);

    if (is_long) {
        // The long grid was built without margins, so they are set here; the wide grid already
        // carries its own.
        fig.attr("subplots_adjust")("left"_a = 0.065, "right"_a = 0.965, "top"_a = 0.94, "bottom"_a = 0.055);
    }
    // The file format follows the suffix; the folder must exist already.
    fig.attr("savefig")(save_path, "dpi"_a = layout.dpi, "facecolor"_a = fig.attr("get_facecolor")());
    closer.close();
    return py::none();
}

// Validates the texts before anything else. It then hands draw_locked the name of the registered
// unlocked function, the result key "weekly_net_value" and every argument as a keyword dict. The
// unlocked function repeats the check because Python can call it directly.
py::dict plot_weekly_net_value(const py::object &total, const py::object &strategy_name,
                               const py::object &plot_title, const py::object &save_path,
                               const py::object &image_kind, const py::object &benchmark_name) {
    check_chart_texts(strategy_name, plot_title, image_kind, benchmark_name);
    return draw_locked("_plot_weekly_net_value_unlocked", "weekly_net_value",
                       py::dict("total"_a = total, "strategy_name"_a = strategy_name, "plot_title"_a = plot_title,
                                "save_path"_a = save_path, "image_kind"_a = image_kind,
                                "benchmark_name"_a = benchmark_name));
}

} // namespace

// The public function gets defaults for every argument but total, so by default image_kind "large"
// draws the wide layout. The unlocked one must be given all six.
void register_weekly_chart(py::module_ &m) {
    m.def("plot_weekly_net_value", &plot_weekly_net_value, py::arg("total"),
          py::arg("strategy_name") = py::str("strategy"), py::arg("plot_title") = py::none(),
          py::arg("save_path") = py::str("./strategy_weekly_net_value.png"),
          py::arg("image_kind") = py::str("large"), py::arg("benchmark_name") = py::str("000852"),
          "Draw the weekly net value chart and save it to save_path; returns {'weekly_net_value': path}.");
    m.def("_plot_weekly_net_value_unlocked", &plot_weekly_net_value_unlocked, py::arg("total"),
          py::arg("strategy_name"), py::arg("plot_title"), py::arg("save_path"), py::arg("image_kind"),
          py::arg("benchmark_name"),
          "Draw and save the weekly net value chart; the caller holds _MATPLOTLIB_PLOT_LOCK.");
}

} // namespace kelvora::engine
