// The unified result table, built once from the joined daily table and read by the statistics
// and both charts, and the statistics dictionary. Both work on a few thousand rows of dates
// and go through pandas so that cumulative sums, expanding maxima and correlation are
// pandas' own; only the whole-matrix figures of the weight matrix are native scans.
#include "engine.hpp"
#include "glue.hpp"
#include "report_common.hpp"

#include <cmath>

namespace kelvora::engine {

using namespace pybind11::literals;

namespace {

py::object first(py::handle series) { return series.attr("iloc")[py::int_(0)]; }
py::object last(py::handle series) { return series.attr("iloc")[py::int_(-1)]; }

py::object share_positive(py::handle values) {
    if (py::len(values) == 0) return py::float_(kNaN);
    return py::float_(values.attr("__gt__")(0).attr("mean")().cast<double>());
}

} // namespace

py::dict empty_stats() {
    py::dict d;
    for (const char *key : {"annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp",
                            "extra_max_dd", "benchmark_annual_return", "benchmark_sharp", "return_corr",
                            "win_rate", "excess_win_rate", "holding_count", "turnover"}) {
        d[key] = kNaN;
    }
    return d;
}

py::object build_total_backtesting_frame(py::handle /*module*/, py::object total_backtesting) {
    py::object total = total_backtesting.attr("dropna")();
    if (total.attr("empty").cast<bool>()) return total;

    // The derived columns are computed first and assigned in one assign() call, in the order
    // of their first assignment: a name the table already has is overwritten in its place, a
    // new one is appended. (Assigning item by item from native code trips pandas 2.2's
    // chained-assignment heuristic, which counts references to the frame.)
    py::dict derived;
    py::object daily = total["daily_return"];
    py::object benchmark = total["composite_bars_return"];
    py::object extra_daily = daily - benchmark;
    derived["extra_daily_return"] = extra_daily;
    py::object strategy_nav = py::object(daily.attr("cumsum")()) + py::int_(1);
    py::object nav = strategy_nav / first(strategy_nav);
    derived["long"] = nav;

    if (total.attr("columns").contains("close")) {
        py::object close = total["close"];
        py::object first_close = first(close);
        if (first_close.not_equal(py::int_(0))) {
            derived["close_net_value"] = close / first_close;
        } else {
            derived["close_net_value"] = py::object(benchmark.attr("cumsum")()) + py::int_(1);
        }
    } else {
        py::object close_proxy = py::object(benchmark.attr("cumsum")()) + py::int_(1);
        derived["close"] = close_proxy;
        derived["close_net_value"] = close_proxy / first(close_proxy);
    }
    derived["max_drowdown"] = nav - nav.attr("expanding")().attr("max")();
    py::object extra_cum = extra_daily.attr("cumsum")();
    py::object extra_return = extra_cum - first(extra_cum);
    derived["extra_return"] = extra_return;
    py::object extra_nav = extra_return + py::int_(1);
    derived["extra_max_drowdown"] = extra_nav - extra_nav.attr("expanding")().attr("max")();
    total = total.attr("assign")(**derived);
    return total;
}

py::dict strategy_stats(py::handle module, py::object total_frame, py::object signal_df) {
    py::object total = total_frame.attr("dropna")();
    if (py::len(total) == 0) return empty_stats();

    py::object np = module.attr("np");
    py::object safe_sharpe = module.attr("safe_sharpe");
    py::object periods = module.attr("TRADING_DAYS_PER_YEAR");

    py::object daily = finite_values(total["daily_return"]);
    py::object benchmark_daily = finite_values(total["composite_bars_return"]);
    py::object extra_daily = finite_values(total["extra_daily_return"]);
    const double trading_years = static_cast<double>(py::len(total)) / periods.cast<double>();
    py::object benchmark_total_return = last(total["close_net_value"]) - py::int_(1);

    double holding_count = kNaN;
    double turnover = kNaN;
    if (!signal_df.is_none() && py::len(signal_df) > 0) {
        py::object values = float_frame_values(module, signal_df);
        if (values.is_none()) {
            if (py::isinstance(signal_df, module.attr("pd").attr("DataFrame"))) {
                values = signal_df.attr("to_numpy")("dtype"_a = np.attr("float64"), "na_value"_a = np.attr("nan"));
            } else {
                values = np.attr("asarray")(signal_df, "dtype"_a = np.attr("float64"));
            }
        }
        py::array arr = values;
        if (arr.ndim() != 2) throw py::value_error("the weight matrix must be two-dimensional");
        const WeightFigures figures = weight_figures(arr);
        holding_count = figures.holding_count;
        turnover = figures.turnover;
    }

    auto annual = [&](py::handle total_return) {
        return py::float_(total_return.cast<double>() / trading_years * 100.0);
    };
    py::dict stats;
    stats["annual_return"] = annual(last(total["long"]) - py::int_(1));
    stats["long_sharp"] = safe_sharpe(daily, "periods"_a = periods);
    stats["max_dd"] = py::float_(std::fabs(total["max_drowdown"].attr("min")().cast<double>()));
    stats["benchmark_annual_return"] = annual(benchmark_total_return);
    stats["benchmark_sharp"] = safe_sharpe(benchmark_daily, "periods"_a = periods);
    stats["extra_annual_return"] = annual(last(total["extra_return"]));
    stats["extra_sharp"] = safe_sharpe(extra_daily, "periods"_a = periods);
    stats["extra_max_dd"] = py::float_(std::fabs(total["extra_max_drowdown"].attr("min")().cast<double>()));
    {
        // A constant column (no benchmark joined) has no correlation: NaN, without numpy's
        // division warnings that pandas 2.2 lets through.
        glue::with_block(np.attr("errstate")("divide"_a = "ignore", "invalid"_a = "ignore"), [&](py::handle) {
            stats["return_corr"] =
                py::float_(total["daily_return"].attr("corr")(total["composite_bars_return"]).cast<double>());
        });
    }
    stats["win_rate"] = share_positive(daily);
    stats["excess_win_rate"] = share_positive(extra_daily);
    stats["holding_count"] = holding_count;
    stats["turnover"] = turnover;
    return stats;
}

void register_result_table(py::module_ &m) {
    m.def(
        "_build_total_backtesting_frame",
        [](py::object total_backtesting) {
            return build_total_backtesting_frame(glue::this_module(), total_backtesting);
        },
        py::arg("total_backtesting"),
        "The unified result table: complete rows of the joined daily table with the net value,\n"
        "drawdown and excess columns derived once for the statistics and the charts.");
    m.def(
        "calc_strategy_stats",
        [](py::object total_frame, py::object signal_df) {
            return strategy_stats(glue::this_module(), total_frame, signal_df);
        },
        py::arg("total_frame"), py::arg("signal_df"),
        "The 13-key statistics dictionary of a unified result table and its weight matrix.");
}

} // namespace kelvora::engine
