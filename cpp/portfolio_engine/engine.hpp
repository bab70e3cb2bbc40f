// Registration and shared internals of the strategy backtest engine: weight smoothing, the
// VWAP kernel, the unified result table with its statistics, and the backtest pipeline.
#pragma once

#include "strided.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace kelvora::engine {

namespace py = pybind11;

// A numpy array's buffer as a strided view of its first two axes, read as T as it stands: the
// caller has checked the dimensions and the item type.
template <typename T> StridedView<T> strided_view(const py::array &a) {
    return {static_cast<const char *>(a.data()), a.strides(0), a.strides(1), a.shape(0), a.shape(1)};
}

// _smooth_strategy_weights
void register_smoothing(py::module_ &m);
// calc_strategy_vwap_daily_return
void register_vwap(py::module_ &m);
// _build_total_backtesting_frame, calc_strategy_stats
void register_result_table(py::module_ &m);
// run_strategy_backtest_core
void register_pipeline(py::module_ &m);
// _gather_matrix: the market alignment's copy of a matrix to the weights' dates and columns
void register_gather(py::module_ &m);

// The eight market matrices as the caller passed them, in the order of the public signature.
struct MarketFrames {
    py::object can_buy_stock, cant_sell_stock, split_factor, dividend_factor, close_price, prev_close, buy_price,
        sell_price;
};

// The capital that sizes every target, the two cost rates and the shares per lot.
struct TradeCosts {
    double total_money;
    double fee;
    double rule_fee;
    long long lot_size;
};

// C++ entry points the pipeline calls directly (same behaviour as the bound functions).
py::object vwap_daily_return(py::handle module, py::handle signal_matrix, const MarketFrames &market,
                             const TradeCosts &costs);
// ValueError naming `argument` unless the pandas index `index` is strictly increasing (so also
// free of duplicates); anything that is not a pandas index passes unchecked.
void require_increasing_dates(py::handle index, const std::string &argument);
py::object build_total_backtesting_frame(py::handle module, py::object total_backtesting);
py::dict strategy_stats(py::handle module, py::object total_frame, py::object signal_df);
py::dict empty_stats();

// Scans over a float64 matrix read in place through its strides (GIL released inside).
// The frame's values as a float64 array without a copy, or None when the frame is not a
// DataFrame whose every column is float64.
py::object float_frame_values(py::handle module, py::handle frame);
// One flag per row / per column: does it hold any value that is not NaN?
std::vector<char> rows_with_value(const py::array &values);
std::vector<char> columns_with_value(const py::array &values);
// Mean count of finite entries per row, and half the mean summed absolute change between
// consecutive rows with NaN read as 0 and infinities as the largest finite doubles.
struct WeightFigures {
    double holding_count;
    double turnover;
};
WeightFigures weight_figures(const py::array &values);

} // namespace kelvora::engine
