// The three smaller panels of the performance chart: yearly return bars, rolling excess
// stability with its twin win-rate axis, and the drawdown panel.
#include "perf_chart.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvora::engine::perf {

using namespace pybind11::literals;

namespace {

// Python's `float`, used as the dtype so `to_numpy` returns float64 values.
py::object float_type() { return py::module_::import("builtins").attr("float"); }

// `ensure` converts the numpy result to a double array instead of requiring it to already be one.
py::array_t<double> float_array(py::handle values) {
    return py::array_t<double>::ensure(values.attr("to_numpy")("dtype"_a = float_type()));
}

// Largest absolute value of the whole frame, NaN cells ignored; NaN when every cell is
// NaN (numpy's nanmax without its all-NaN warning).
double nan_abs_max(const py::array_t<double> &cells) {
    // `unchecked<2>` reads a two-dimensional array without bounds checks; a DataFrame's `to_numpy`
    // gives rows by columns.
    auto v = cells.unchecked<2>();
    // Starting at NaN makes an all-NaN frame return NaN. For example, cells [NaN, -0.3, 0.1] give
    // 0.3.
    double best = std::numeric_limits<double>::quiet_NaN();
    for (py::ssize_t i = 0; i < v.shape(0); ++i) {
        for (py::ssize_t j = 0; j < v.shape(1); ++j) {
            double a = std::fabs(v(i, j));
            if (std::isnan(a)) continue;
            // The first non-NaN cell replaces the NaN start value, since no comparison with NaN is
            // true.
            if (std::isnan(best) || a > best) best = a;
        }
    }
    return best;
}

// Share of a rolling window's days with a strictly positive value. pandas hands each
// window over as a plain float array (raw=True); NaN is not positive.
double positive_share(py::array_t<double, py::array::forcecast> window) {
    auto v = window.unchecked<1>();
    // An empty window has no share and gives NaN.
    if (v.shape(0) == 0) return std::numeric_limits<double>::quiet_NaN();
    py::ssize_t positive = 0;
    // Example: [0.01, -0.02, NaN, 0.0, 0.03] has two positive values, giving 2 / 5 = 0.4. Zero and
    // NaN do not count.
    for (py::ssize_t i = 0; i < v.shape(0); ++i) positive += v(i) > 0.0 ? 1 : 0;
    return static_cast<double>(positive) / static_cast<double>(v.shape(0));
}

// Keyword arguments for a framed, nearly opaque legend, shared by the lower panels.
py::dict framed_legend(const char *loc, double fontsize) {
    return py::dict("loc"_a = loc, "fontsize"_a = fontsize, "frameon"_a = true, "framealpha"_a = 0.92);
}

// Reads an integer global set during module initialisation, such as `ROLLING_STABILITY_DAYS`, by
// name.
long long module_constant(const char *name) { return glue::global(name).cast<long long>(); }

} // namespace

// Draws three bars per year: strategy, benchmark and excess. Each excess bar gets a vertical value
// label, and that label is recorded in `year_labels` so `fit_yearly_labels` can later widen the y
// limits to hold it.
void draw_yearly_panel(Chart &c) {
    const py::object &ax = c.ax_year;
    const py::object &yearly = c.yearly;
    const py::ssize_t n = row_count(yearly);
    // With no rows only a placeholder is drawn; the zero line, title and percent ticks below still
    // apply.
    if (n == 0) {
        ax.attr("text")(0.5, 0.5, "No yearly data", "transform"_a = ax.attr("transAxes"), "ha"_a = "center",
                        "va"_a = "center");
    } else {
        py::object x = py::module_::import("numpy").attr("arange")(n);
        // Year k's bars are centred at k - 0.26, k and k + 0.26, so each group spans 0.78 and
        // leaves a gap before the next year.
        const double width = 0.26;
        // This is a Python float, so `x - w` and `x + w` are numpy array arithmetic.
        py::object w = py::float_(width);
        ax.attr("bar")(x - w, yearly["daily_return"], width, "label"_a = "Strategy", "color"_a = "#2563eb",
                       "alpha"_a = 0.86);
        ax.attr("bar")(x, yearly["composite_bars_return"], width, "label"_a = c.benchmark_name, "color"_a = "#111827",
                       "alpha"_a = 0.72);
        py::object excess_bars = ax.attr("bar")(x + w, yearly["extra_daily_return"], width, "label"_a = "Excess",
                                                "color"_a = "#ef4444", "alpha"_a = 0.82);

        // The array is kept by name: a column that is not float64 already gives a fresh copy,
        // which the view below must not outlive.
        const py::array_t<double> annual_excess_values = float_array(yearly["extra_daily_return"]);
        auto excess = annual_excess_values.unchecked<1>();
        // The offset scales with the largest absolute value in any yearly column, not just the
        // excess one. With a maximum of 0.4 the offset is 0.01; with 0.08 it would be 0.002, which
        // is raised to 0.003.
        const double label_offset = yearly_label_offset(nan_abs_max(float_array(yearly)));
        const double bar_label_fs = c.pick(8.2, 7.6);
        py::object format_pct = glue::global("_format_pct");
        py::ssize_t i = 0;
        // The bar container yields rectangles in row order, so `i` keeps each bar paired with its
        // value. The break stops at the shorter of the two.
        for (py::handle bar : excess_bars) {
            if (i >= excess.shape(0)) break;
            const double value = excess(i++);
            // A NaN year gets no label and no entry in `year_labels`.
            if (std::isnan(value)) continue;
            // A zero excess counts as upward and is labelled above the bar.
            const bool up = value >= 0;
            const double label_y = up ? value + label_offset : value - label_offset;
            // The label is centred on the bar's own geometry rather than recomputed from `x`.
            const double bx = bar.attr("get_x")().cast<double>() + bar.attr("get_width")().cast<double>() / 2;
            py::object label = ax.attr("text")(bx, label_y, format_pct(value), "ha"_a = "center",
                                               "va"_a = up ? "bottom" : "top", "fontsize"_a = bar_label_fs,
                                               "color"_a = "#991b1b", "rotation"_a = 90);
            c.year_labels.append(py::make_tuple(label, label_y, up));
        }

        // A 22% y margin leaves room for the rotated labels before the final fitting step.
        ax.attr("margins")("y"_a = 0.22);
        ax.attr("set_xticks")(x);
        // The year index becomes string tick labels; the long layout tilts them 45° and
        // right-aligns them.
        ax.attr("set_xticklabels")(yearly.attr("index").attr("astype")(py::module_::import("builtins").attr("str")),
                                   "rotation"_a = c.is_long ? 45 : 0, "ha"_a = c.is_long ? "right" : "center");
        ax.attr("legend")(**framed_legend("best", c.pick(9.0, 8.0)));
    }
    zero_line(ax);
    ax.attr("set_title")("Yearly Return", "fontsize"_a = c.pick(12.5, 11.5));
    ax.attr("yaxis").attr("set_major_formatter")(percent(c));
}

// Plots the rolling, annualised Sharpe ratio of daily excess returns, with the rolling share of
// positive days on a twin axis. When too few rows exist for a window, it shows a placeholder
// instead.
void draw_rolling_panel(const Chart &c) {
    const py::object &ax = c.ax_rolling;
    const long long rows = static_cast<long long>(row_count(c.daily));
    const long long full_window = module_constant("ROLLING_STABILITY_DAYS");
    long long rolling_days = full_window;
    // Example: 40 rows give max(5, 40 / 3 = 13) = 13 days, and 10 rows give max(5, 3) = 5. With 3
    // rows the 5-day window exceeds the rows, so the placeholder is drawn.
    if (rows < full_window) {
        const long long min_window = module_constant("MIN_ROLLING_STABILITY_DAYS");
        rolling_days = std::max(min_window, rows / 3);
    }

    // A one-day window has no standard deviation, so at least two days are required.
    if (rows >= rolling_days && rolling_days > 1) {
        py::object excess = c.daily["extra_daily_return"];
        py::object rolling_mean = excess.attr("rolling")(rolling_days).attr("mean")();
        py::object rolling_std = excess.attr("rolling")(rolling_days).attr("std")();
        // sqrt(252) ≈ 15.87 scales the daily mean/std ratio to a yearly one.
        const double annualise = std::pow(static_cast<double>(module_constant("TRADING_DAYS_PER_YEAR")), 0.5);
        py::object rolling_sharpe = (rolling_mean / rolling_std) * py::float_(annualise);
        // `positive_share` is wrapped as a Python callable; `raw=True` makes pandas hand each
        // window over as a numpy array.
        py::object rolling_win =
            excess.attr("rolling")(rolling_days).attr("apply")(py::cpp_function(&positive_share), "raw"_a = true);

        // The window length goes into the legend text, for example "60D Excess Sharpe".
        const std::string days = std::to_string(rolling_days);
        ax.attr("plot")(rolling_sharpe.attr("index"), rolling_sharpe, "color"_a = "#7c3aed", "linewidth"_a = 2.0,
                        "label"_a = days + "D Excess Sharpe");
        zero_line(ax);
        // The win rate is a 0–1 share, so it gets its own axis with percent ticks instead of
        // sharing the Sharpe scale.
        py::object twin = ax.attr("twinx")();
        twin.attr("plot")(rolling_win.attr("index"), rolling_win, "color"_a = "#16a34a", "linewidth"_a = 1.6,
                          "alpha"_a = 0.8, "label"_a = days + "D Win Rate");
        twin.attr("yaxis").attr("set_major_formatter")(percent(c));
        twin.attr("grid")(false);
        hide_top_spine(twin);
        merged_legend(ax, twin, framed_legend("best", c.pick(9.0, 7.8)));
    } else {
        ax.attr("text")(0.5, 0.5, "Not enough data", "transform"_a = ax.attr("transAxes"), "ha"_a = "center",
                        "va"_a = "center");
    }
    ax.attr("set_title")("Rolling Excess Stability", "fontsize"_a = c.pick(12.5, 11.5));
}

// Shades the strategy drawdown and draws the excess drawdown as a line; the benchmark drawdown is
// not drawn in this panel.
void draw_drawdown_panel(const Chart &c) {
    const py::object &ax = c.ax_drawdown;
    ax.attr("fill_between")(c.strategy_dd.attr("index"), c.strategy_dd.attr("to_numpy")("dtype"_a = float_type()), 0,
                            "color"_a = "#bfdbfe", "alpha"_a = 0.62, "label"_a = "Strategy Drawdown");
    ax.attr("plot")(c.excess_dd.attr("index"), c.excess_dd, "color"_a = "#ef4444", "linewidth"_a = 1.7,
                    "label"_a = "Excess Drawdown");
    zero_line(ax);
    ax.attr("set_title")("Drawdown", "fontsize"_a = c.pick(12.5, 11.5));
    ax.attr("yaxis").attr("set_major_formatter")(percent(c));
    ax.attr("legend")(**framed_legend("lower left", c.pick(9.0, 8.0)));
}

} // namespace kelvora::engine::perf
