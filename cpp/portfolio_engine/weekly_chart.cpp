// The weekly net value chart: strategy, benchmark and excess net values at week ends,
// their drawdowns and the yearly metrics table, saved as one image.
#include "args.hpp"
#include "report.hpp"
#include "report_common.hpp"

namespace kelvora::engine {

namespace {

using namespace pybind11::literals;
namespace args = kelvora::args;

void check_weekly_args(py::handle strategy_name, py::handle plot_title, py::handle image_kind,
                       py::handle benchmark_name) {
    args::require_str(strategy_name, "strategy_name");
    args::require_str(plot_title, "plot_title", true);
    args::require_str(image_kind, "image_kind");
    args::require_str(benchmark_name, "benchmark_name");
}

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
constexpr WeeklyLayout kWideLayout{18.8, 8.6, 15, 0.965, 11, 1, 170};

py::list floats(std::initializer_list<double> values) {
    py::list r;
    for (double v : values) r.append(v);
    return r;
}

py::object full_slice() { return glue::steal(PySlice_New(nullptr, nullptr, nullptr)); }

py::object cell(py::handle grid, py::object row, py::object col) {
    return grid[py::make_tuple(std::move(row), std::move(col))];
}

// A difference of net values, not divided by the peak; missing weeks stay missing.
py::object drawdown(py::handle nav) { return nav - nav.attr("cummax")(); }

py::object plot_weekly_net_value_unlocked(const py::object &total, const py::object &strategy_name,
                                          const py::object &plot_title, const py::object &save_path,
                                          const py::object &image_kind, const py::object &benchmark_name) {
    check_weekly_args(strategy_name, plot_title, image_kind, benchmark_name);

    py::module_ plt = import_pyplot();
    py::object percent_formatter = py::module_::import("matplotlib.ticker").attr("PercentFormatter");
    glue::global("_configure_strategy_plot_style")(plt);

    py::object weekly = glue::global("_build_weekly_net_value_frame")(total);
    if (glue::truthy(weekly.attr("empty"))) return py::none();

    py::list daily_columns;
    for (const char *c : {"daily_return", "composite_bars_return", "extra_daily_return"}) daily_columns.append(c);
    py::object daily = glue::global("_with_datetime_index")(total)[daily_columns].attr("copy")();
    py::object yearly_metrics = glue::global("_calc_yearly_performance_metrics")(daily);

    py::object strategy_nav = weekly["long"];
    py::object benchmark_nav = weekly["close_net_value"];
    py::object excess_nav = weekly["extra_net_value"];
    py::object strategy_dd = drawdown(strategy_nav);
    py::object benchmark_dd = drawdown(benchmark_nav);
    py::object excess_dd = drawdown(excess_nav);

    const bool is_long = PyUnicode_CompareWithASCIIString(image_kind.ptr(), "large") != 0;
    const WeeklyLayout &layout = is_long ? kLongLayout : kWideLayout;

    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(layout.fig_width, layout.fig_height),
                                        "constrained_layout"_a = false);
    FigureCloser closer(plt, fig);

    py::object ax_nav, ax_dd, ax_yearly_table;
    if (is_long) {
        py::object grid = fig.attr("add_gridspec")(3, 1, "height_ratios"_a = floats({3.1, 1.45, 1.9}),
                                                   "hspace"_a = 0.34);
        ax_nav = fig.attr("add_subplot")(cell(grid, py::int_(0), py::int_(0)));
        ax_dd = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(0)), "sharex"_a = ax_nav);
        ax_yearly_table = fig.attr("add_subplot")(cell(grid, py::int_(2), py::int_(0)));
    } else {
        py::object grid = fig.attr("add_gridspec")(
            2, 2, "width_ratios"_a = floats({2.55, 1.2}), "height_ratios"_a = floats({2.35, 1.55}),
            "hspace"_a = 0.26, "wspace"_a = 0.16, "left"_a = 0.055, "right"_a = 0.985, "top"_a = 0.9,
            "bottom"_a = 0.08);
        ax_nav = fig.attr("add_subplot")(cell(grid, py::int_(0), full_slice()));
        ax_dd = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(0)), "sharex"_a = ax_nav);
        ax_yearly_table = fig.attr("add_subplot")(cell(grid, py::int_(1), py::int_(1)));
    }

    py::object title_text = strategy_name;
    if (!plot_title.is_none() && PyUnicode_GET_LENGTH(plot_title.ptr()) > 0) title_text = plot_title;
    py::str suptitle = py::str("{} | Benchmark {} | Weekly Net Value").format(title_text, benchmark_name);
    fig.attr("suptitle")(suptitle, "fontsize"_a = layout.title_size, "y"_a = layout.title_y,
                         "fontweight"_a = "bold", "color"_a = "#111827");

    ax_nav.attr("plot")(strategy_nav.attr("index"), strategy_nav, "color"_a = "#2563eb", "linewidth"_a = 2.4,
                        "label"_a = "Strategy");
    ax_nav.attr("plot")(benchmark_nav.attr("index"), benchmark_nav, "linestyle"_a = "--", "color"_a = "#111827",
                        "linewidth"_a = 1.8, "label"_a = benchmark_name);
    ax_nav.attr("plot")(excess_nav.attr("index"), excess_nav, "color"_a = "#ef4444", "linewidth"_a = 2.0,
                        "alpha"_a = 0.92, "label"_a = "Excess");
    ax_nav.attr("axhline")(1.0, "color"_a = "#94a3b8", "linewidth"_a = 0.9);
    ax_nav.attr("set_ylabel")("Net Value");
    if (is_long) ax_nav.attr("set_title")("Weekly Net Value");
    ax_nav.attr("legend")("loc"_a = "best", "frameon"_a = true, "framealpha"_a = 0.92);

    py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFloat_Type));
    ax_dd.attr("fill_between")(strategy_dd.attr("index"), strategy_dd.attr("to_numpy")("dtype"_a = float_type), 0,
                               "color"_a = "#bfdbfe", "alpha"_a = 0.58, "label"_a = "Strategy Drawdown");
    ax_dd.attr("plot")(benchmark_dd.attr("index"), benchmark_dd, "color"_a = "#111827", "linewidth"_a = 1.25,
                       "alpha"_a = 0.76, "label"_a = py::str("{} Drawdown").format(benchmark_name));
    ax_dd.attr("plot")(excess_dd.attr("index"), excess_dd, "color"_a = "#ef4444", "linewidth"_a = 1.45,
                       "alpha"_a = 0.86, "label"_a = "Excess Drawdown");
    ax_dd.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
    ax_dd.attr("set_title")("Weekly Drawdown", "fontsize"_a = layout.drawdown_title_size);
    ax_dd.attr("set_ylabel")("Drawdown");
    ax_dd.attr("yaxis").attr("set_major_formatter")(percent_formatter(1.0));
    ax_dd.attr("legend")("loc"_a = "lower left", "frameon"_a = true, "framealpha"_a = 0.92,
                         "ncols"_a = layout.drawdown_legend_columns);

    glue::global("_draw_yearly_metrics_table")(ax_yearly_table, yearly_metrics, "compact"_a = !is_long);

    for (const py::object &ax : {ax_nav, ax_dd}) {
        ax.attr("grid")(true, "color"_a = "#e5e7eb", "linewidth"_a = 0.75, "alpha"_a = 0.84);
        py::object spines = ax.attr("spines");
        spines["top"].attr("set_visible")(false);
        spines["right"].attr("set_visible")(false);
    }

    if (is_long) {
        fig.attr("subplots_adjust")("left"_a = 0.065, "right"_a = 0.965, "top"_a = 0.94, "bottom"_a = 0.055);
    }
    // The file format follows the suffix; the folder must exist already.
    fig.attr("savefig")(save_path, "dpi"_a = layout.dpi, "facecolor"_a = fig.attr("get_facecolor")());
    closer.close();
    return py::none();
}

py::dict plot_weekly_net_value(const py::object &total, const py::object &strategy_name,
                               const py::object &plot_title, const py::object &save_path,
                               const py::object &image_kind, const py::object &benchmark_name) {
    check_weekly_args(strategy_name, plot_title, image_kind, benchmark_name);
    with_plot_lock([&] {
        glue::global("_plot_weekly_net_value_unlocked")("total"_a = total, "strategy_name"_a = strategy_name,
                                                        "plot_title"_a = plot_title, "save_path"_a = save_path,
                                                        "image_kind"_a = image_kind,
                                                        "benchmark_name"_a = benchmark_name);
    });
    py::dict result;
    result["weekly_net_value"] = py::str(save_path);
    return result;
}

} // namespace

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
