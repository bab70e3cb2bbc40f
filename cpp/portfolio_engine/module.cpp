/*
 * Sets up the Python module that holds the portfolio engine. It imports the Python libraries and
 * the `_core` helpers it needs into the module's namespace. It also defines the plotting lock and
 * the trading-day and rolling-window constants, and builds the `_PortfolioEngineResult` record
 * class. The `register_*` calls then add the engine, report and chart functions to that module.
 * The chart code reads these globals back by the same names, for example `ROLLING_STABILITY_DAYS`
 * in the rolling panel.
 */
#include "engine.hpp"
#include "glue.hpp"
#include "module_init.hpp"
#include "report.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

KELVORA_MODULE(_portfolio_engine, "kelvora.backtest._portfolio_engine", m) {
    // Imports. The plotting library is deliberately absent: the chart bodies import it when
    // they draw, so the engine and the statistics work on machines without it.
    m.attr("contextlib") = py::module_::import("contextlib");
    // Stored as a module attribute so the `RLock` below, and any later code, can reach it through
    // `m`.
    m.attr("threading") = py::module_::import("threading");
    py::object dataclasses = py::module_::import("dataclasses");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    kelvora::glue::from_import_into(m, "pathlib", {"Path"});
    m.attr("np") = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    m.attr("pd") = pd;
    // Binds each listed name from `kelvora.backtest._core` as an attribute of this module, like a
    // Python `from ... import`.
    kelvora::glue::from_import_into(m, "kelvora.backtest._core",
                                    {"_build_market_arrays", "_with_datetime_index", "safe_sharpe"});

    // The plotting library's global state is shared by the whole process: one figure at a time.
    m.attr("_MATPLOTLIB_PLOT_LOCK") = m.attr("threading").attr("RLock")();

    // The rolling panel annualises its Sharpe ratio by the square root of this: sqrt(252) ≈ 15.87.
    m.attr("TRADING_DAYS_PER_YEAR") = py::int_(252);
    m.attr("ROLLING_STABILITY_DAYS") = py::int_(60);
    // Histories shorter than 60 rows use a window of max(5, rows / 3): for 40 rows that is max(5,
    // 13) = 13 days.
    m.attr("MIN_ROLLING_STABILITY_DAYS") = py::int_(5);

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object dict_t = builtins.attr("dict");
    // These are the (name, type) pairs given to `make_dataclass`; their order is the order of the
    // generated constructor's parameters.
    py::list fields;
    fields.append(py::make_tuple("strategy_name", str_t));
    fields.append(py::make_tuple("daily_return", pd.attr("Series")));
    fields.append(py::make_tuple("cumulative_return", pd.attr("Series")));
    fields.append(py::make_tuple("stats", dict_t));
    fields.append(py::make_tuple("benchmark_summary", pd.attr("DataFrame")));
    // Subscripting the builtin `dict` with `(str, str)` gives the generic alias `dict[str, str]`
    // as the field's annotation.
    fields.append(py::make_tuple("plot_paths", dict_t[py::make_tuple(str_t, str_t)]));
    py::object record = dataclasses.attr("make_dataclass")("_PortfolioEngineResult", fields);
    // Without this the class would report the module of `make_dataclass` instead of this one.
    record.attr("__module__") = m.attr("__name__");
    record.attr("__doc__") = py::str(
        "Result of one strategy backtest: daily returns, net value, statistics, benchmark "
        "summary and the chart paths.");
    m.attr("_PortfolioEngineResult") = record;

    kelvora::engine::register_smoothing(m);
    kelvora::engine::register_vwap(m);
    kelvora::engine::register_result_table(m);
    kelvora::engine::register_pipeline(m);

    kelvora::engine::register_report_metrics(m);
    kelvora::engine::register_performance_chart(m);
    kelvora::engine::register_weekly_chart(m);

    kelvora::engine::register_gather(m);
}
