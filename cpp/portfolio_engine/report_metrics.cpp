// Value formatting, period and per-year metrics, the chart style, the yearly metrics
// table and the weekly net value table of the engine module.
//
// The figures here are tiny (a handful of years, a few hundred weeks), so the work is
// done by pandas and matplotlib themselves: their NaN handling, grouping and resampling
// are what the numbers and the charts must agree with.
#include "args.hpp"
#include "report.hpp"
#include "report_common.hpp"

#include <array>
#include <cmath>

namespace kelvora::engine {

namespace {

using namespace pybind11::literals;
namespace args = kelvora::args;

const char *const kMissingText = "--";

py::object pandas() { return py::module_::import("pandas"); }

// None, NaN and the pandas missing markers. Floats (numpy's float64 included) and plain
// ints are answered here, as isna would, because the charts format many of them; anything
// else goes through pandas' isna.
bool is_missing(py::handle value) {
    PyObject *o = value.ptr();
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    if (PyLong_CheckExact(o)) return false;
    return glue::truthy(pandas().attr("isna")(value));
}

py::str concat(py::handle a, py::handle b) { return glue::steal<py::str>(PyUnicode_Concat(a.ptr(), b.ptr())); }

// The host's float() of the value, then format() with ".<digits><kind>".
py::str format_present(py::handle value, const py::int_ &digits, const char *kind) {
    py::object number = glue::steal(PyNumber_Float(value.ptr()));
    py::str spec = concat(concat(py::str("."), py::str(digits)), py::str(kind));
    return glue::steal<py::str>(PyObject_Format(number.ptr(), spec.ptr()));
}

py::str format_pct(const py::object &value, const py::object &digits) {
    py::int_ d = args::to_int(digits, "digits");
    if (is_missing(value)) return py::str(kMissingText);
    return format_present(value, d, "%");
}

py::str format_pct_points(const py::object &value, const py::object &digits) {
    py::int_ d = args::to_int(digits, "digits");
    if (is_missing(value)) return py::str(kMissingText);
    return concat(format_present(value, d, "f"), py::str("%"));
}

py::str format_num(const py::object &value, const py::object &digits) {
    py::int_ d = args::to_int(digits, "digits");
    if (is_missing(value)) return py::str(kMissingText);
    return format_present(value, d, "f");
}

py::str format_annual_excess(const py::object &annual_excess) {
    if (annual_excess.is_none()) return py::str(kMissingText);
    Py_ssize_t n = PyObject_Length(annual_excess.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return py::str(kMissingText);

    py::object fmt = glue::global("_format_pct");
    py::list parts;
    for (py::handle item : annual_excess.attr("items")()) {
        py::object year = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (is_missing(value)) continue;
        parts.append(concat(concat(py::str(year), py::str(": ")), py::str(fmt(value))));
    }
    if (parts.empty()) return py::str(kMissingText);
    return py::str(" | ").attr("join")(parts);
}

double as_double(py::handle v) { return args::to_double(v); }

// A reduction of a nullable or Arrow-backed series with nothing present answers pd.NA,
// which has no float value: read it as NaN like numpy's missing reductions.
double as_double_or_nan(py::handle v) { return is_missing(v) ? kNaN : as_double(v); }

py::tuple period_return_drawdown_calmar(const py::object &daily_return) {
    if (daily_return.is_none()) return py::make_tuple(kNaN, kNaN, kNaN);
    Py_ssize_t n = PyObject_Length(daily_return.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return py::make_tuple(kNaN, kNaN, kNaN);

    double period_return = as_double_or_nan(daily_return.attr("sum")());
    double annualized = as_double_or_nan(daily_return.attr("mean")()) *
                        as_double(glue::global("TRADING_DAYS_PER_YEAR"));

    // Returns are summed, not compounded, and the starting level 0 is a peak: a loss
    // from the first day on is a drawdown.
    py::object cumulative = daily_return.attr("cumsum")();
    py::object peak = cumulative.attr("cummax")().attr("clip")("lower"_a = 0.0);
    py::object drawdown = cumulative - peak;
    double max_drawdown = std::fabs(as_double_or_nan(drawdown.attr("min")()));

    double calmar = kNaN;
    if (!std::isnan(max_drawdown) && max_drawdown > 1e-12) calmar = annualized / max_drawdown;
    return py::make_tuple(period_return, max_drawdown, calmar);
}

py::object calc_yearly_performance_metrics(const py::object &daily) {
    py::object pd = pandas();
    py::object period_metrics = glue::global("_period_return_drawdown_calmar");
    py::object safe_sharpe = glue::global("safe_sharpe");

    py::list rows;
    py::object groups = daily.attr("groupby")(daily.attr("index").attr("year"));
    for (py::handle group : groups) {
        py::object year = group[py::int_(0)];
        py::object frame = group[py::int_(1)];
        py::object strategy_daily = finite_values(frame["daily_return"]);
        py::object excess_daily = finite_values(frame["extra_daily_return"]);
        if (py::len(strategy_daily) == 0 && py::len(excess_daily) == 0) continue;

        py::tuple strategy = period_metrics(strategy_daily);
        py::tuple excess = period_metrics(excess_daily);
        py::dict row;
        row["year"] = py::int_(year);
        row["strategy_return"] = strategy[0];
        row["strategy_sharpe"] = safe_sharpe(strategy_daily);
        row["strategy_max_dd"] = strategy[1];
        row["strategy_calmar"] = strategy[2];
        row["excess_return"] = excess[0];
        row["excess_sharpe"] = safe_sharpe(excess_daily);
        row["excess_max_dd"] = excess[1];
        row["excess_calmar"] = excess[2];
        rows.append(row);
    }
    if (rows.empty()) return pd.attr("DataFrame")();
    return pd.attr("DataFrame")(rows).attr("set_index")("year").attr("sort_index")();
}

void configure_strategy_plot_style(const py::object &plt) {
    // A missing base sheet (older or newer matplotlib) must not stop a chart.
    try {
        plt.attr("style").attr("use")("seaborn-v0_8-whitegrid");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object rc = plt.attr("rcParams");
    py::list fonts;
    for (const char *name : {"Helvetica Neue", "Arial", "PingFang SC", "Noto Sans CJK SC",
                             "Source Han Sans SC", "WenQuanYi Micro Hei", "SimHei",
                             "Arial Unicode MS", "DejaVu Sans"}) {
        fonts.append(name);
    }
    rc["font.sans-serif"] = fonts;
    rc["axes.unicode_minus"] = false;
    rc["axes.titleweight"] = "bold";
    rc["figure.facecolor"] = "white";
    rc["axes.facecolor"] = "#fbfbfd";
}

struct MetricColumn {
    const char *column;
    bool percent; // _format_pct, else _format_num
};

constexpr std::array<MetricColumn, 8> kMetricColumns{{
    {"strategy_return", true},
    {"strategy_sharpe", false},
    {"strategy_max_dd", true},
    {"strategy_calmar", false},
    {"excess_return", true},
    {"excess_sharpe", false},
    {"excess_max_dd", true},
    {"excess_calmar", false},
}};

constexpr std::array<const char *, 9> kFullLabels{
    "Year",          "Strategy Return", "Strategy Sharpe", "Strategy Max DD", "Strategy Calmar",
    "Excess Return", "Excess Sharpe",   "Excess Max DD",   "Excess Calmar"};
constexpr std::array<const char *, 9> kCompactLabels{"Year",  "Ret",  "Sharpe", "MaxDD", "Calmar",
                                                     "ExRet", "ExSh", "ExDD",   "ExCal"};
constexpr std::array<double, 9> kFullWidths{0.08,  0.115, 0.115, 0.115, 0.115,
                                            0.115, 0.115, 0.115, 0.115};
constexpr std::array<double, 9> kCompactWidths{0.09, 0.11, 0.11, 0.12, 0.11,
                                               0.12, 0.11, 0.11, 0.12};

struct TableForm {
    const std::array<const char *, 9> &labels;
    const std::array<double, 9> &widths;
    double font_size;
    double scale_y;
    double title_size;
    double title_pad;
};

const TableForm kFullForm{kFullLabels, kFullWidths, 8.4, 1.24, 11.5, 8};
const TableForm kCompactForm{kCompactLabels, kCompactWidths, 7.8, 1.22, 10.2, 4};

const char *const kTableInk = "#0f172a";

// The row height is fixed in points, so a backtest of more than about ten years would
// run the table out of its axes, over the title and the panel above. Such a table is
// squeezed to the axes height, and its text shrunk only when the rows get too low for it.
void fit_rows_to_axes(py::handle ax, py::handle table, size_t n_rows, double font_size) {
    py::object cells = table.attr("get_celld")();
    double height = 0.0; // in axes fractions: the table lives in the axes' coordinates
    for (size_t r = 0; r < n_rows; ++r) {
        height += as_double(cells[py::make_tuple(r, 0)].attr("get_height")());
    }
    if (!(height > 1.0)) return;
    table.attr("scale")(1.0, 1.0 / height);

    // The axes box in display pixels at the figure's dpi; read this way it also holds for
    // an axes on a subfigure, which has no size of its own.
    double axes_points = as_double(ax.attr("bbox").attr("height")) * 72.0 /
                         as_double(ax.attr("figure").attr("dpi"));
    double fitting = axes_points / static_cast<double>(n_rows) / 1.3;
    if (fitting < font_size) table.attr("set_fontsize")(fitting);
}

void draw_yearly_metrics_table(const py::object &ax, const py::object &yearly_metrics,
                               const py::object &compact) {
    ax.attr("axis")("off");
    if (py::len(yearly_metrics) == 0) {
        ax.attr("text")(0.5, 0.5, "No yearly metric data", "transform"_a = ax.attr("transAxes"),
                        "horizontalalignment"_a = "center", "verticalalignment"_a = "center");
        return;
    }

    // Columns are read whole (a table without one of them raises pandas' key error), then
    // formatted cell by cell with the module's formatters.
    py::object fmt_pct = glue::global("_format_pct");
    py::object fmt_num = glue::global("_format_num");
    std::array<py::list, 8> values;
    for (size_t j = 0; j < kMetricColumns.size(); ++j) {
        values[j] = yearly_metrics[kMetricColumns[j].column].attr("tolist")();
    }
    py::list years = yearly_metrics.attr("index").attr("tolist")();

    py::list rows;
    for (size_t i = 0; i < years.size(); ++i) {
        py::list row;
        row.append(py::str(py::int_(years[i])));
        for (size_t j = 0; j < kMetricColumns.size(); ++j) {
            const py::object &fmt = kMetricColumns[j].percent ? fmt_pct : fmt_num;
            row.append(fmt(values[j][i]));
        }
        rows.append(row);
    }

    const TableForm &form = glue::truthy(compact) ? kCompactForm : kFullForm;
    py::list labels, widths;
    for (size_t j = 0; j < form.labels.size(); ++j) {
        labels.append(form.labels[j]);
        widths.append(form.widths[j]);
    }

    py::object table = ax.attr("table")("cellText"_a = rows, "colLabels"_a = labels, "loc"_a = "center",
                                        "cellLoc"_a = "center", "colLoc"_a = "center",
                                        "colWidths"_a = widths);
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(form.font_size);
    table.attr("scale")(1.0, form.scale_y);
    fit_rows_to_axes(ax, table, years.size() + 1, form.font_size);

    for (py::handle item : table.attr("get_celld")().attr("items")()) {
        py::tuple key = item[py::int_(0)];
        py::object cell = item[py::int_(1)];
        long row = key[0].cast<long>();
        long col = key[1].cast<long>();
        cell.attr("set_edgecolor")("#e2e8f0");
        if (row == 0) {
            cell.attr("set_text_props")("weight"_a = "bold", "color"_a = kTableInk);
            cell.attr("set_facecolor")("#eef2ff");
            continue;
        }
        cell.attr("set_facecolor")(row % 2 == 1 ? "white" : "#f8fafc");
        if (col >= 1 && col <= 4) {
            cell.attr("set_text_props")("color"_a = "#1d4ed8");
        } else if (col >= 5 && col <= 8) {
            cell.attr("set_text_props")("color"_a = "#b91c1c");
        }
    }
    ax.attr("set_title")("Yearly Strategy & Excess Metrics", "fontsize"_a = form.title_size,
                         "pad"_a = form.title_pad, "color"_a = kTableInk);
}

py::object build_weekly_net_value_frame(const py::object &total) {
    py::object pd = pandas();
    py::object plot_df = glue::global("_with_datetime_index")(total);
    if (glue::truthy(plot_df.attr("empty"))) return pd.attr("DataFrame")();

    py::list columns;
    for (const char *c : {"long", "close_net_value", "extra_return"}) columns.append(c);
    py::object weekly = infinities_to_nan(plot_df[columns])
                            .attr("resample")("W-FRI")
                            .attr("last")()
                            .attr("dropna")("how"_a = "all");
    if (glue::truthy(weekly.attr("empty"))) return weekly;

    // Through assign, not item assignment: pandas 2.2 takes a column set from native code
    // (no caller frame holding a reference) for chained assignment and warns.
    weekly = weekly.attr("assign")("extra_net_value"_a = py::object(weekly["extra_return"]) + py::int_(1));
    py::list present;
    for (const char *c : {"long", "close_net_value", "extra_net_value"}) present.append(c);
    return weekly.attr("dropna")("subset"_a = present, "how"_a = "all");
}

} // namespace

void register_report_metrics(py::module_ &m) {
    m.def("_format_pct", &format_pct, py::arg("value"), py::arg("digits") = py::int_(2),
          "A ratio as per cent text (0.05 -> '5.00%'); '--' for a missing value.");
    m.def("_format_pct_points", &format_pct_points, py::arg("value"), py::arg("digits") = py::int_(2),
          "A value in percentage points as per cent text (5.0 -> '5.00%'); '--' for a missing value.");
    m.def("_format_num", &format_num, py::arg("value"), py::arg("digits") = py::int_(2),
          "A number in fixed point (1.234 -> '1.23'); '--' for a missing value.");
    m.def("_format_annual_excess", &format_annual_excess, py::arg("annual_excess"),
          "Per-year excess returns as 'year: pct | year: pct', missing years left out.");
    m.def("_period_return_drawdown_calmar", &period_return_drawdown_calmar, py::arg("daily_return"),
          "(summed return, maximum drawdown, Calmar ratio) of a run of daily returns.");
    m.def("_calc_yearly_performance_metrics", &calc_yearly_performance_metrics, py::arg("daily"),
          "Per-year return, Sharpe, drawdown and Calmar of the strategy and its excess.");
    m.def("_configure_strategy_plot_style", &configure_strategy_plot_style, py::arg("plt"),
          "Apply the report's chart style to matplotlib's global settings.");
    m.def("_draw_yearly_metrics_table", &draw_yearly_metrics_table, py::arg("ax"),
          py::arg("yearly_metrics"), py::kw_only(), py::arg("compact") = py::bool_(false),
          "Draw the per-year metrics table on an axes (compact labels and sizes on request).");
    m.def("_build_weekly_net_value_frame", &build_weekly_net_value_frame, py::arg("total"),
          "Sample the unified result table at week ends (W-FRI).");
}

} // namespace kelvora::engine
