// Registration of the report and chart functions of the engine module, one call per source
// file: the formatting, metrics and tables (report_metrics.cpp), the performance chart
// (performance_chart.cpp, its panels in perf_*.cpp) and the weekly chart (weekly_chart.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace kelvora::engine {

// _format_pct, _format_pct_points, _format_num, _format_annual_excess,
// _period_return_drawdown_calmar, _calc_yearly_performance_metrics,
// _configure_strategy_plot_style, _draw_yearly_metrics_table, _build_weekly_net_value_frame
void register_report_metrics(pybind11::module_ &m);

// plot_strategy_performance, _plot_strategy_performance_unlocked
void register_performance_chart(pybind11::module_ &m);

// plot_weekly_net_value, _plot_weekly_net_value_unlocked
void register_weekly_chart(pybind11::module_ &m);

} // namespace kelvora::engine
