// The bottom band of the performance chart: the summary table and the yearly metrics table.
#include "perf_chart.hpp"

namespace kelvora::engine::perf {

using namespace pybind11::literals;

namespace {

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
    py::object fmt_pct = c.fn("_format_pct"), fmt_points = c.fn("_format_pct_points"), fmt_num = c.fn("_format_num");
    py::list rows;
    rows.append(row("Date Range", index.attr("min")().attr("strftime")("%Y-%m-%d") + py::str(" ~ ") +
                                      index.attr("max")().attr("strftime")("%Y-%m-%d")));
    rows.append(row("Trading Days", py::str(py::int_(row_count(c.plot_df)))));
    rows.append(row("Rolling Window", py::str(c.rolling_window)));
    rows.append(row("Benchmark", c.benchmark_name));
    rows.append(row("Benchmark Ann.", fmt_points(c.stat("benchmark_annual_return"))));
    rows.append(row("Benchmark Sharpe", fmt_num(c.stat("benchmark_sharp"))));
    rows.append(row("Return Corr.", fmt_num(c.stat("return_corr"))));
    rows.append(row("Avg Holding", fmt_num(c.stat("holding_count"), "digits"_a = 0)));
    rows.append(row("Turnover", fmt_pct(c.stat("turnover"))));
    rows.append(row("Excess Win Rate", fmt_pct(c.stat("excess_win_rate"))));
    py::object annual_excess;
    if (row_count(c.yearly) >= 1) {
        annual_excess = c.yearly["extra_daily_return"];
    } else {
        annual_excess = py::module_::import("pandas").attr("Series")("dtype"_a = py::module_::import("builtins").attr("float"));
    }
    rows.append(row("Annual Excess", c.fn("_format_annual_excess")(annual_excess)));
    return rows;
}

} // namespace

void draw_summary_table(Chart &c) {
    py::list rows = summary_rows(c);
    const py::object &ax = c.ax_table;
    ax.attr("axis")("off");
    py::list widths;
    widths.append(c.pick(0.26, 0.4));
    widths.append(c.pick(0.74, 0.6));
    py::object table = ax.attr("table")("cellText"_a = rows, "colLabels"_a = py::make_tuple("Metric", "Value"),
                                        "loc"_a = "center", "cellLoc"_a = "left", "colLoc"_a = "left",
                                        "colWidths"_a = widths);
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(c.pick(9.4, 8.6));
    table.attr("scale")(1.0, c.pick(1.28, 1.18));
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
    c.summary_table = table;
}

void fit_summary_table(const Chart &c, py::handle renderer) {
    if (!c.summary_table) return;
    py::object celld = c.summary_table.attr("get_celld")();
    py::object axes_box = c.ax_table.attr("get_window_extent")(renderer);
    const double axes_px = axes_box.attr("width").cast<double>();
    const double axes_h_px = axes_box.attr("height").cast<double>();
    const double pad = py::module_::import("matplotlib.table").attr("Cell").attr("PAD").cast<double>();
    py::str sep(" | ");
    const auto rows = static_cast<long long>(py::len(celld)) / 2;
    for (long long r = 1; r < rows; ++r) {
        py::object cell = celld[py::make_tuple(r, 1)];
        py::object text = cell.attr("get_text")();
        py::str content = text.attr("get_text")();
        py::object props = text.attr("get_fontproperties")();
        auto width_of = [&](py::handle s) {
            return renderer.attr("get_text_width_height_descent")(s, props, "ismath"_a = false)[py::int_(0)]
                .cast<double>();
        };
        // The cell's own width, less the text's inset on both sides.
        const double avail = cell.attr("get_width")().cast<double>() * axes_px * (1.0 - 2.0 * pad);
        if (width_of(content) <= avail) continue;
        // A per-year list that runs past its column breaks between years; each line
        // keeps as many years as fit.
        py::list parts = content.attr("split")(sep);
        py::list lines;
        py::object line = py::none();
        for (py::handle part : parts) {
            if (line.is_none()) {
                line = py::reinterpret_borrow<py::object>(part);
                continue;
            }
            py::object longer = line + sep + part;
            if (width_of(longer) <= avail) {
                line = longer;
            } else {
                lines.append(line);
                line = py::reinterpret_borrow<py::object>(part);
            }
        }
        if (!line.is_none()) lines.append(line);
        if (py::len(lines) < 2) continue;
        text.attr("set_text")(py::str("\n").attr("join")(lines));
        // Each added line gets one line's height (1.2 times the font size), in the
        // axes-fraction units the table measures its rows in.
        const double line_px = renderer.attr("points_to_pixels")(text.attr("get_fontsize")()).cast<double>() * 1.2;
        const double extra = (static_cast<double>(py::len(lines)) - 1.0) * line_px / axes_h_px;
        for (long long col = 0; col < 2; ++col) {
            py::object row_cell = celld[py::make_tuple(r, col)];
            row_cell.attr("set_height")(row_cell.attr("get_height")().cast<double>() + extra);
        }
    }
}

void draw_yearly_metrics_table(const Chart &c) {
    c.fn("_draw_yearly_metrics_table")(c.ax_yearly_table, c.yearly_metrics, "compact"_a = !c.is_long);
}

} // namespace kelvora::engine::perf
