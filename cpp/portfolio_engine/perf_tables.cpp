// The bottom band of the performance chart: the summary table and the yearly metrics table.
#include "perf_chart.hpp"

namespace kelvora::engine::perf {

using namespace pybind11::literals;

namespace {

// Builds one table row as a two-item list: the label as a Python str, then the value as given,
// whether that is ready text or an object such as benchmark_name.
py::list row(const char *label, py::handle value) {
    py::list r;
    r.append(py::str(label));
    r.append(value);
    return r;
}

// Every value text is made before the table is drawn, so a formatter's error leaves no
// half-filled table behind.
py::list summary_rows(const Chart &c) {
    py::object index = c.plot_df.attr("index");
    py::object fmt_pct = glue::global("_format_pct"), fmt_points = glue::global("_format_pct_points"),
               fmt_num = glue::global("_format_num");
    py::list rows;
    // Joins the first and last index dates, for example "2020-01-02 ~ 2023-12-29". An empty frame
    // never gets here, because plot_unlocked returns before any drawing.
    rows.append(row("Date Range", index.attr("min")().attr("strftime")("%Y-%m-%d") + py::str(" ~ ") +
                                      index.attr("max")().attr("strftime")("%Y-%m-%d")));
    rows.append(row("Trading Days", py::str(py::int_(row_count(c.plot_df)))));
    rows.append(row("Rolling Window", py::str(c.rolling_window)));
    rows.append(row("Benchmark", c.benchmark_name));
    rows.append(row("Benchmark Ann.", fmt_points(c.stat("benchmark_annual_return"))));
    rows.append(row("Benchmark Sharpe", fmt_num(c.stat("benchmark_sharp"))));
    rows.append(row("Return Corr.", fmt_num(c.stat("return_corr"))));
    // The average holding count is shown with zero decimals, so 12.6 becomes "13".
    rows.append(row("Avg Holding", fmt_num(c.stat("holding_count"), "digits"_a = 0)));
    rows.append(row("Turnover", fmt_pct(c.stat("turnover"))));
    rows.append(row("Excess Win Rate", fmt_pct(c.stat("excess_win_rate"))));
    py::object annual_excess;
    // With no yearly rows, an empty float Series is passed in. _format_annual_excess answers "--"
    // for a length of zero, so the row still has text.
    if (row_count(c.yearly) >= 1) {
        annual_excess = c.yearly["extra_daily_return"];
    } else {
        annual_excess = py::module_::import("pandas").attr("Series")("dtype"_a = py::module_::import("builtins").attr("float"));
    }
    rows.append(row("Annual Excess", glue::global("_format_annual_excess")(annual_excess)));
    return rows;
}

} // namespace

void draw_summary_table(Chart &c) {
    py::list rows = summary_rows(c);
    const py::object &ax = c.ax_table;
    ax.attr("axis")("off");
    py::list widths;
    // In either choice the two widths add up to 1.0 (0.26 + 0.74 or 0.4 + 0.6), so the columns
    // fill the table's width.
    widths.append(c.pick(0.26, 0.4));
    widths.append(c.pick(0.74, 0.6));
    py::object table = ax.attr("table")("cellText"_a = rows, "colLabels"_a = py::make_tuple("Metric", "Value"),
                                        "loc"_a = "center", "cellLoc"_a = "left", "colLoc"_a = "left",
                                        "colWidths"_a = widths);
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(c.pick(9.4, 8.6));
    table.attr("scale")(1.0, c.pick(1.28, 1.18));
    // Cell keys are (row, column) and row 0 is the header built from colLabels. Body rows
    // alternate: odd rows are white and even rows are light, so row 1 is white and row 2 is
    // "#f8fafc".
    for (auto item : table.attr("get_celld")().attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        const long long r = py::reinterpret_borrow<py::tuple>(pair[0])[0].cast<long long>();
        py::object cell = pair[1];
        cell.attr("set_edgecolor")("#e2e8f0");
        if (r == 0) {
            cell.attr("set_text_props")("weight"_a = "bold", "color"_a = "#0f172a");
            cell.attr("set_facecolor")("#eef2ff");
        } else {
            cell.attr("set_facecolor")(r % 2 == 1 ? "white" : "#f8fafc");
        }
    }
    // The table is kept on the chart so that fit_summary_table can resize it after the renderer
    // has measured its text.
    c.summary_table = table;
}

void draw_yearly_metrics_table(const Chart &c) {
    // The compact labels and sizes are used exactly when the chart is in the wide layout (is_long
    // is false).
    glue::global("_draw_yearly_metrics_table")(c.ax_yearly_table, c.yearly_metrics, "compact"_a = !c.is_long);
}

} // namespace kelvora::engine::perf
