// Weight smoothing and the backtest pipeline: align the weight matrix to the price matrix,
// smooth it, run the VWAP kernel, join the primary benchmark, build the unified result table,
// the statistics and the per-benchmark summary, and draw the two charts on request.
//
// The weight matrix is the one large object that passes through here. It is selected, copied
// or scanned only when something actually has to change: a matrix that already has the price
// matrix's dates and columns and no all-NaN column reaches the kernel as the caller's own
// frame (never written to).
#include "engine.hpp"

#include "args.hpp"
#include "glue.hpp"
#include "report_common.hpp"

#include <vector>

namespace kelvora::engine {

using namespace pybind11::literals;

namespace {

py::object smooth(py::handle strategy_matrix, py::handle rolling_window) {
    if (glue::compare(rolling_window, Py_LE, py::int_(1))) return py::reinterpret_borrow<py::object>(strategy_matrix);
    py::object mean = strategy_matrix.attr("fillna")(0.0).attr("rolling")(rolling_window).attr("mean")();
    py::object kept = mean.attr("dropna")("how"_a = "all");
    return kept.attr("where")(kept.attr("__ne__")(0));
}

// Positions where the flag is set, as an index array for Index.take.
py::array_t<py::ssize_t> positions(const std::vector<char> &flags) {
    std::vector<py::ssize_t> pos;
    for (size_t k = 0; k < flags.size(); ++k) {
        if (flags[k]) pos.push_back(static_cast<py::ssize_t>(k));
    }
    py::array_t<py::ssize_t> out(static_cast<py::ssize_t>(pos.size()));
    std::copy(pos.begin(), pos.end(), out.mutable_data());
    return out;
}

struct Signal {
    py::object work;      // work_matrix
    bool empty = true;    // valid_signal has no row or no column
    py::object last_date; // largest date of valid_signal's index
};

// Row and column alignment to the price matrix, smoothing, the rows with a weight.
Signal align_signal(py::handle module, py::handle strategy_matrix, py::handle close_price,
                    py::handle rolling_window) {
    py::object index = strategy_matrix.attr("index");
    py::object rows = index.attr("intersection")(close_price.attr("index"));
    // The weight matrix itself when the selection would keep every row as it is. Selecting by
    // label also names the rows after the intersection under pandas 2.2, which drops a name
    // the price matrix does not share: then the selection is made as such.
    const bool same_rows = rows.attr("equals")(index).cast<bool>() &&
                           glue::truthy(rows.attr("names").attr("__eq__")(index.attr("names")));
    py::object aligned = same_rows ? py::reinterpret_borrow<py::object>(strategy_matrix)
                                   : strategy_matrix.attr("loc")[rows];
    py::object cols = aligned.attr("columns");
    py::object common = cols.attr("intersection")(close_price.attr("columns"));
    if (!common.attr("equals")(cols).cast<bool>()) aligned = aligned[common];

    py::object values = float_frame_values(module, aligned);
    if (!values.is_none()) {
        const std::vector<char> has = columns_with_value(values.cast<py::array>());
        bool all = true;
        for (char c : has) all = all && c;
        if (!all) aligned = aligned.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                  positions(has))];
    } else {
        aligned = aligned.attr("dropna")("axis"_a = 1, "how"_a = "all");
    }

    Signal s;
    s.work = smooth(aligned, rolling_window);
    values = float_frame_values(module, s.work);
    py::object valid_index;
    if (!values.is_none()) {
        py::array arr = values;
        if (arr.shape(1) > 0) valid_index = s.work.attr("index").attr("take")(positions(rows_with_value(arr)));
    } else {
        py::object valid = s.work.attr("dropna")("how"_a = "all");
        if (py::len(valid.attr("columns")) > 0) valid_index = valid.attr("index");
    }
    if (valid_index && py::len(valid_index) > 0) {
        s.empty = false;
        s.last_date = valid_index.attr("max")();
    }
    return s;
}

py::object empty_result(py::handle module, py::handle strategy_name, const py::dict &stats) {
    py::object pd = module.attr("pd");
    py::object empty = pd.attr("Series")(py::list(), "dtype"_a = module.attr("np").attr("float64"));
    return module.attr("_PortfolioEngineResult")(strategy_name, empty, empty, stats, pd.attr("DataFrame")(),
                                                 py::dict());
}

py::object benchmark_summary(py::handle module, py::handle total, py::handle benchmark_dict) {
    py::object pd = module.attr("pd");
    if (benchmark_dict.is_none() || py::len(benchmark_dict) == 0) return pd.attr("DataFrame")();
    py::object periods = module.attr("TRADING_DAYS_PER_YEAR");
    py::object safe_sharpe = module.attr("safe_sharpe");
    py::object index = total.attr("index");
    py::object daily = total["daily_return"];
    py::list rows;
    // Through the host's items() iterator: each name and Series is an owned reference (the
    // library calls below may run code that empties the dict), and a dict that changes size
    // meanwhile fails as a host loop over it would.
    for (py::handle item : py::iter(benchmark_dict.attr("items")())) {
        auto [name, series] = glue::unpack2(item);
        py::object bm_aligned = series.attr("reindex")(index).attr("dropna")();
        py::object common_idx = index.attr("intersection")(bm_aligned.attr("index"));
        if (py::len(common_idx) == 0) continue;
        py::object bm_common = bm_aligned.attr("loc")[common_idx];
        py::object excess_daily = py::object(daily.attr("loc")[common_idx]) - bm_common;
        py::object excess_cum = excess_daily.attr("cumsum")();
        py::dict row;
        row["benchmark_name"] = name;
        row["benchmark_annual_return"] = bm_common.attr("mean")() * periods;
        row["excess_annual_return"] = excess_daily.attr("mean")() * periods;
        row["excess_sharpe"] = safe_sharpe(excess_daily, "periods"_a = periods);
        row["excess_max_dd"] = (excess_cum - excess_cum.attr("cummax")()).attr("min")();
        rows.append(row);
    }
    return pd.attr("DataFrame")(rows);
}

// The arguments after the nine matrices, converted and checked.
struct Settings {
    py::object benchmark_dict;
    py::object benchmark_names;
    py::int_ rolling_window;
    TradeCosts costs;
    py::object plot_image_kind;
    py::object plot_save_path;
    py::object strategy_name;
    py::object plot_title;
};

// The entry of the primary benchmark, or a null object when no benchmark is joined.
py::object primary_benchmark(const Settings &s) {
    if (s.benchmark_dict.is_none() || !glue::contains(s.benchmark_dict, s.benchmark_names)) return py::object();
    return s.benchmark_dict[s.benchmark_names];
}

// Both are read in their own order (the weights of one row trade on the next row's date, the
// benchmark's net value is a running sum), so a caller's reversed or shuffled dates would give a
// plausible backtest that looks ahead. Refused, not sorted: such data has a bug upstream too.
void require_ordered_inputs(py::handle strategy_matrix, py::handle bm, const Settings &s) {
    require_increasing_dates(strategy_matrix.attr("index"), "strategy_matrix");
    if (bm) {
        require_increasing_dates(py::getattr(bm, "index", py::none()),
                                 "benchmark_dict[" + std::string(py::repr(s.benchmark_names)) + "]");
    }
}

// The strategy returns joined with the primary benchmark's returns and net value, or
// with a flat benchmark when there is none.
py::object join_primary_benchmark(py::handle module, const py::object &strategy_frame, py::handle bm) {
    if (!bm) {
        // A copy of the strategy frame, the benchmark columns added in this order.
        return strategy_frame.attr("assign")("composite_bars_return"_a = 0.0).attr("assign")("close"_a = 1.0);
    }
    py::object pd = module.attr("pd");
    py::object bm_daily =
        infinities_to_nan(bm.attr("astype")(py::module_::import("builtins").attr("float"))).attr("fillna")(0.0);
    py::dict close_column;
    close_column["close"] = py::float_(1.0) + bm_daily.attr("cumsum")();
    py::object bm_frame = pd.attr("DataFrame")(close_column).attr("assign")("composite_bars_return"_a = bm_daily);
    py::object strategy_index = strategy_frame.attr("index");
    bm_frame = bm_frame[bm_frame.attr("index").attr("__ge__")(strategy_index.attr("min")())];
    bm_frame = bm_frame[bm_frame.attr("index").attr("__le__")(strategy_index.attr("max")())];
    return pd.attr("concat")(py::make_tuple(strategy_frame, bm_frame), "axis"_a = 1, "join"_a = "inner");
}

// Both charts, drawn only when a layout and a path are given; the paths are reported
// whether or not a file was written.
py::dict draw_charts(py::handle module, const py::object &total, const py::dict &stats, const Settings &s) {
    py::dict plot_paths;
    if (s.plot_image_kind.is_none() || s.plot_save_path.is_none()) return plot_paths;
    py::object main_path = module.attr("Path")(s.plot_save_path);
    py::object weekly_name =
        py::object(main_path.attr("stem")) + py::str("_weekly_net_value") + py::object(main_path.attr("suffix"));
    py::object weekly_path = main_path.attr("with_name")(weekly_name);
    // Looked up at call time, so that a replacement in the module namespace is honoured.
    module.attr("plot_strategy_performance")(
        "total"_a = total, "stats"_a = stats, "strategy_name"_a = s.strategy_name, "plot_title"_a = s.plot_title,
        "save_path"_a = main_path, "image_kind"_a = s.plot_image_kind, "benchmark_name"_a = s.benchmark_names,
        "rolling_window"_a = s.rolling_window);
    module.attr("plot_weekly_net_value")("total"_a = total, "strategy_name"_a = s.strategy_name,
                                         "plot_title"_a = s.plot_title, "save_path"_a = weekly_path,
                                         "image_kind"_a = s.plot_image_kind, "benchmark_name"_a = s.benchmark_names);
    plot_paths["main"] = py::str(main_path);
    plot_paths["weekly_net_value"] = py::str(weekly_path);
    return plot_paths;
}

py::object run_backtest(py::handle module, py::handle strategy_matrix, const MarketFrames &market,
                        const Settings &s) {
    Signal signal = align_signal(module, strategy_matrix, market.close_price, s.rolling_window);
    py::dict stats_if_empty = empty_stats();
    // Weights that leave nothing to trade are the empty result whatever their order.
    if (signal.empty) return empty_result(module, s.strategy_name, stats_if_empty);
    const py::object bm = primary_benchmark(s);
    require_ordered_inputs(strategy_matrix, bm, s);

    py::object returns = vwap_daily_return(module, signal.work, market, s.costs);
    if (py::len(returns) == 0) return empty_result(module, s.strategy_name, stats_if_empty);

    // The return of the day after the last weight row is not the strategy's.
    returns = returns.attr("loc")[returns.attr("index").attr("__le__")(signal.last_date)];
    py::dict strategy_columns;
    strategy_columns["daily_return"] = returns;
    py::object total_backtesting =
        join_primary_benchmark(module, module.attr("pd").attr("DataFrame")(strategy_columns), bm);
    if (total_backtesting.attr("empty").cast<bool>()) return empty_result(module, s.strategy_name, stats_if_empty);

    py::object total = build_total_backtesting_frame(module, total_backtesting);
    py::dict stats = strategy_stats(module, total, signal.work);
    py::object summary = benchmark_summary(module, total, s.benchmark_dict);
    py::dict plot_paths = draw_charts(module, total, stats, s);
    return module.attr("_PortfolioEngineResult")(s.strategy_name, total["daily_return"], total["long"], stats,
                                                 summary, plot_paths);
}

} // namespace

void register_smoothing(py::module_ &m) {
    m.def(
        "_smooth_strategy_weights",
        [](py::object strategy_matrix, py::object rolling_window) {
            return smooth(strategy_matrix, args::to_int(rolling_window, "rolling_window"));
        },
        py::arg("strategy_matrix"), py::arg("rolling_window"),
        "The weight matrix itself for a window of 1 or less; else the rolling mean over that many rows\n"
        "with missing weights read as 0, rows without a full window dropped and zero means as NaN.");
}

void register_pipeline(py::module_ &m) {
    m.def(
        "run_strategy_backtest_core",
        [](py::object strategy_matrix, py::object can_buy_stock, py::object cant_sell_stock,
              py::object split_factor, py::object dividend_factor, py::object close_price, py::object prev_close,
              py::object buy_price, py::object sell_price, py::object benchmark_dict, py::object benchmark_names,
              py::object rolling_window, py::object total_money, py::object fee, py::object rule_fee,
              py::object plot_image_kind, py::object plot_save_path, py::object strategy_name,
              py::object plot_title) {
            // Conversions first, then the type checks; nothing is computed before all have passed.
            Settings s;
            s.rolling_window = args::to_int(rolling_window, "rolling_window");
            // The lot size is left at the kernel's default of 200 shares.
            s.costs = {args::to_double(total_money), args::to_double(fee), args::to_double(rule_fee), 200};
            args::require_dict(benchmark_dict, "benchmark_dict", true);
            args::require_str(benchmark_names, "benchmark_names");
            args::require_str(plot_image_kind, "plot_image_kind", true);
            args::require_str(strategy_name, "strategy_name");
            args::require_str(plot_title, "plot_title", true);
            s.benchmark_dict = benchmark_dict;
            s.benchmark_names = benchmark_names;
            s.plot_image_kind = plot_image_kind;
            s.plot_save_path = plot_save_path;
            s.strategy_name = strategy_name;
            s.plot_title = plot_title;
            const MarketFrames market{can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                                      close_price,   prev_close,      buy_price,    sell_price};
            return run_backtest(glue::this_module(), strategy_matrix, market, s);
        },
        py::arg("strategy_matrix"), py::arg("can_buy_stock"), py::arg("cant_sell_stock"), py::arg("split_factor"),
        py::arg("dividend_factor"), py::arg("close_price"), py::arg("prev_close"), py::arg("buy_price"),
        py::arg("sell_price"), py::arg("benchmark_dict") = py::none(), py::arg("benchmark_names") = "000852",
        py::arg("rolling_window") = 0, py::arg("total_money") = 1e8, py::arg("fee") = 0.0001,
        py::arg("rule_fee") = 0.0005, py::arg("plot_image_kind") = "large", py::arg("plot_save_path") = py::none(),
        py::arg("strategy_name") = "strategy", py::arg("plot_title") = py::none(),
        "Backtest one strategy given as a daily target-weight matrix and return a _PortfolioEngineResult\n"
        "with the daily returns, the net value, the statistics, the benchmark summary and the chart paths.");
}

} // namespace kelvora::engine
