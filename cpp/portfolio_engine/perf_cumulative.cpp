// The cumulative return panel and the excess return panel: lines on the main axes, the
// drawdowns as shaded areas on a right-hand twin axes.
#include "perf_chart.hpp"

namespace kelvora::engine::perf {

using namespace pybind11::literals;

namespace {

// Passes a plain float array to `fill_between` instead of the Series itself; the Series index
// still supplies the x values.
py::object as_floats(py::handle series) {
    return series.attr("to_numpy")("dtype"_a = py::module_::import("builtins").attr("float"));
}

// Shades between the series and zero; `style` is unpacked as keyword arguments to `fill_between`.
void fill_to_zero(py::handle ax, py::handle series, py::dict style) {
    ax.attr("fill_between")(series.attr("index"), as_floats(series), 0, **style);
}

// Styling shared by both drawdown twins. Turning their grid off leaves only the main axes' grid
// lines.
void style_twin(const Chart &c, py::handle twin) {
    twin.attr("set_ylabel")("Drawdown", "fontsize"_a = c.pick(10, 9));
    twin.attr("yaxis").attr("set_major_formatter")(percent(c));
    twin.attr("grid")(false);
    hide_top_spine(twin);
}

} // namespace

// Draws the strategy as a solid line and the benchmark as a dashed line on the main axes, with
// both drawdowns shaded on a twin. The twin is stored in `ax_cum_dd` for the later label fitting.
void draw_cumulative_panel(Chart &c) {
    const py::object &ax = c.ax_cum;
    ax.attr("plot")(c.strategy_cum.attr("index"), c.strategy_cum, "color"_a = "#2563eb", "linewidth"_a = 2.4,
                    "label"_a = "Strategy");
    ax.attr("plot")(c.benchmark_cum.attr("index"), c.benchmark_cum, "color"_a = "#111827", "linewidth"_a = 1.7,
                    "linestyle"_a = "--", "label"_a = c.benchmark_name);

    // The drawdown areas sit behind the lines: the twin goes one step down and the main
    // axes' background is dropped so the areas show through it.
    py::object twin = ax.attr("twinx")();
    // One step below the main axes' z-order, so the twin is drawn first and its areas lie under
    // the lines.
    twin.attr("set_zorder")(ax.attr("get_zorder")() - py::int_(1));
    ax.attr("patch").attr("set_visible")(false);
    fill_to_zero(twin, c.strategy_dd,
                 py::dict("color"_a = "#bfdbfe", "alpha"_a = 0.28, "zorder"_a = 0, "label"_a = "Strategy Drawdown"));
    fill_to_zero(twin, c.benchmark_dd,
                 py::dict("color"_a = "#d1d5db", "alpha"_a = 0.24, "zorder"_a = 0,
                          "label"_a = c.benchmark_name + py::str(" Drawdown")));

    zero_line(ax);
    ax.attr("set_title")("Cumulative Return", "fontsize"_a = c.pick(12.5, 11.5));
    ax.attr("set_ylabel")("Return");
    ax.attr("yaxis").attr("set_major_formatter")(percent(c));
    style_twin(c, twin);
    // One legend lists the main axes' lines first, then the twin's shaded areas.
    merged_legend(ax, twin,
                  py::dict("loc"_a = "upper left", "frameon"_a = true, "framealpha"_a = 0.92,
                           "fontsize"_a = c.pick(9.0, 8.2)));
    // `separate_top_panel_labels` reads this twin's y label to check it against the excess panel's
    // left-hand label.
    c.ax_cum_dd = twin;
}

// This is the same layout as the cumulative panel, but with only the excess series. Here the twin
// is not moved below the main axes and the main background stays visible.
void draw_excess_panel(Chart &c) {
    const py::object &ax = c.ax_excess;
    ax.attr("plot")(c.excess_cum.attr("index"), c.excess_cum, "color"_a = "#ef4444", "linewidth"_a = 2.2,
                    "label"_a = "Excess Return");
    py::object twin = ax.attr("twinx")();
    fill_to_zero(twin, c.excess_dd, py::dict("color"_a = "#fecaca", "alpha"_a = 0.34, "label"_a = "Excess Drawdown"));

    zero_line(ax);
    ax.attr("set_title")("Excess Return & Drawdown", "fontsize"_a = c.pick(12.5, 11.5));
    ax.attr("set_ylabel")("Excess Return");
    ax.attr("yaxis").attr("set_major_formatter")(percent(c));
    style_twin(c, twin);
    merged_legend(ax, twin,
                  py::dict("loc"_a = "upper left", "frameon"_a = true, "framealpha"_a = 0.92,
                           "fontsize"_a = c.pick(9.0, 8.0)));
    // Kept on the record next to its counterpart `ax_cum_dd`.
    c.ax_excess_2 = twin;
}

} // namespace kelvora::engine::perf
