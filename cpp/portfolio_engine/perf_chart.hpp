// The performance chart's drawing state and its panel routines.
//
// The chart body derives every series once, creates the figure and its axes, and hands
// this record to one routine per panel. The record only borrows what the body owns; it
// never outlives one chart call.
#pragma once

#include "glue.hpp"

#include <pybind11/pybind11.h>

#include <cmath>
#include <initializer_list>

namespace kelvora::engine::perf {

namespace py = pybind11;

struct Chart {
    py::object percent_fmt;  // matplotlib.ticker.PercentFormatter
    py::object fig;
    bool is_long = false;

    py::object ax_cards, ax_cum, ax_excess, ax_year, ax_rolling, ax_drawdown, ax_table, ax_yearly_table;
    py::object ax_cum_dd, ax_excess_2; // right-hand twins of the two top panels
    py::object summary_table;
    py::list year_labels; // (text artist, anchor y, drawn upwards) of each excess bar label

    py::dict stats;
    py::object benchmark_name;
    py::object rolling_window; // already a Python int

    py::object plot_df;
    py::object strategy_cum, benchmark_cum, excess_cum;
    py::object strategy_dd, benchmark_dd, excess_dd;
    py::object daily, yearly, yearly_metrics;

    // Sizes that differ between the two layouts.
    double pick(double long_value, double wide_value) const { return is_long ? long_value : wide_value; }
    // stats.get(key): a missing key is None, which the formatters print as "--".
    py::object stat(const char *key) const;
};

// Small drawing helpers shared by the panels.
void zero_line(py::handle ax);
py::object percent(const Chart &c);
void hide_top_spine(py::handle ax);
// One legend on `ax` listing its own entries and then those of its twin.
void merged_legend(py::handle ax, py::handle twin, py::dict kwargs);
py::ssize_t row_count(py::handle frame);

// Panels, in drawing order.
void draw_cards(const Chart &c);
void draw_cumulative_panel(Chart &c);
void draw_excess_panel(Chart &c);
void draw_yearly_panel(Chart &c);
void draw_rolling_panel(const Chart &c);
void draw_drawdown_panel(const Chart &c);
void draw_summary_table(Chart &c);
void draw_yearly_metrics_table(const Chart &c);

// Last touches once the figure has its final geometry, just before saving (perf_fit.cpp):
// keep long table texts inside their column, the yearly bar labels inside their panel,
// date tick labels apart, and the y labels that meet between the two top panels of the
// wide layout apart.
void fit_summary_table(const Chart &c, py::handle renderer);
void fit_yearly_labels(const Chart &c, py::handle renderer);
void thin_crowded_date_ticks(const Chart &c, py::handle renderer);
void separate_top_panel_labels(const Chart &c, py::handle renderer);

// The offset that keeps a bar's value label off the bar: 2.5 % of the tallest bar of the
// panel, at least 0.003; 0.003 when the tallest bar is not a finite number.
inline double yearly_label_offset(double max_abs_yearly) {
    if (!std::isfinite(max_abs_yearly)) return 0.003;
    double scaled = max_abs_yearly * 0.025;
    return scaled > 0.003 ? scaled : 0.003;
}

} // namespace kelvora::engine::perf
