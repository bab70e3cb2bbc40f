// calc_strategy_vwap_daily_return: the binding of the VWAP kernel (vwap_core.cpp). Here the
// weight matrix is shifted and its empty rows dropped, the market matrices are aligned and
// checked, their buffers handed to the kernel as strided views, the scratch allocated, and the
// kernel run without the GIL.
#include "engine.hpp"
#include "glue.hpp"

#include "args.hpp"
#include "vwap_core.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::engine {

using namespace pybind11::literals;

namespace {

py::array as_float_array(py::handle np, py::handle value) {
    py::array a = py::reinterpret_borrow<py::object>(np.attr("asarray")(value));
    if (!a.dtype().is(py::dtype::of<double>())) {
        a = np.attr("asarray")(value, "dtype"_a = np.attr("float64"));
    }
    return a;
}

py::array as_bool_array(py::handle np, py::handle value) {
    py::array a = py::reinterpret_borrow<py::object>(np.attr("asarray")(value));
    if (!a.dtype().is(py::dtype::of<bool>())) {
        a = a.attr("astype")(np.attr("bool_"));
    }
    return a;
}

std::string shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        if (k) s += ",";
        s += std::to_string(a.shape(k));
    }
    return s + ")";
}

} // namespace

py::object vwap_daily_return(py::handle module, py::object signal_matrix, py::object can_buy_stock,
                             py::object cant_sell_stock, py::object split_factor, py::object dividend_factor,
                             py::object close_price, py::object prev_close, py::object buy_price,
                             py::object sell_price, double total_money, double fee, double rule_fee,
                             long long lot_size) {
    py::object np = module.attr("np");
    py::object pd = module.attr("pd");
    py::object float64 = np.attr("float64");

    // The weights shifted by one row, all-NaN rows dropped. For a float frame this is
    // done on the caller's buffer, without building the shifted copy.
    py::object pnl_index;
    py::object columns;
    py::array signal_arr;
    std::vector<std::ptrdiff_t> signal_rows;
    bool fast = false;
    py::object values = float_frame_values(module, signal_matrix);
    if (!values.is_none()) {
        fast = true;
        signal_arr = values;
        columns = signal_matrix.attr("columns");
        if (signal_arr.shape(1) > 0) {
            const std::vector<char> has = rows_with_value(signal_arr);
            // Kept date k reads the weights of row k - 1, the row before it.
            for (size_t k = 1; k < has.size(); ++k) {
                if (has[k - 1]) signal_rows.push_back(static_cast<std::ptrdiff_t>(k - 1));
            }
        }
        py::array_t<py::ssize_t> date_pos(static_cast<py::ssize_t>(signal_rows.size()));
        for (size_t k = 0; k < signal_rows.size(); ++k) date_pos.mutable_data()[k] = signal_rows[k] + 1;
        pnl_index = signal_matrix.attr("index").attr("take")(date_pos);
    }
    if (!fast) {
        py::object signal = signal_matrix.attr("shift")(1).attr("dropna")("how"_a = "all");
        pnl_index = signal.attr("index");
        columns = signal.attr("columns");
        if (py::len(pnl_index) > 0 && py::len(columns) > 0) {
            signal_arr = as_float_array(
                np, signal.attr("to_numpy")("dtype"_a = float64, "na_value"_a = np.attr("nan")));
            // The kernel reads one row per kept date: a frame type whose values disagree with
            // its own index and columns is refused here, not read past its end.
            if (signal_arr.ndim() != 2 || signal_arr.shape(0) != static_cast<py::ssize_t>(py::len(pnl_index)) ||
                signal_arr.shape(1) != static_cast<py::ssize_t>(py::len(columns))) {
                throw py::value_error("the weight matrix's values of shape " + shape_text(signal_arr) +
                                      " do not match its dates and columns");
            }
            signal_rows.resize(static_cast<size_t>(py::len(pnl_index)));
            for (size_t k = 0; k < signal_rows.size(); ++k) signal_rows[k] = static_cast<std::ptrdiff_t>(k);
        } else {
            signal_rows.clear();
        }
    }
    if (signal_rows.empty() || py::len(columns) == 0) {
        return pd.attr("Series")(py::list(), "dtype"_a = float64);
    }

    py::object market = module.attr("_build_market_arrays")(pnl_index, columns, can_buy_stock, cant_sell_stock,
                                                            split_factor, dividend_factor, close_price,
                                                            prev_close, buy_price, sell_price);
    py::array prev_close_arr = as_float_array(np, market["prev_close_arr"]);
    py::array can_buy_arr = as_bool_array(np, market["can_buy_arr"]);
    py::array cant_sell_arr = as_bool_array(np, market["cant_sell_arr"]);
    py::array close_arr = as_float_array(np, market["close_arr"]);
    py::array buy_price_arr = as_float_array(np, market["buy_price_arr"]);
    py::array sell_price_arr = as_float_array(np, market["sell_price_arr"]);
    py::array split_arr = as_float_array(np, market["split_arr"]);
    py::array dividend_arr = as_float_array(np, market["dividend_arr"]);

    const py::ssize_t n_days = static_cast<py::ssize_t>(signal_rows.size());
    const py::ssize_t n_stocks = signal_arr.shape(1);
    const std::pair<const char *, const py::array *> named[] = {
        {"prev_close_arr", &prev_close_arr}, {"can_buy_arr", &can_buy_arr},       {"cant_sell_arr", &cant_sell_arr},
        {"close_arr", &close_arr},           {"buy_price_arr", &buy_price_arr},   {"sell_price_arr", &sell_price_arr},
        {"split_arr", &split_arr},           {"dividend_arr", &dividend_arr}};
    for (const auto &[name, arr] : named) {
        if (arr->ndim() != 2 || arr->shape(0) != n_days || arr->shape(1) != n_stocks) {
            throw py::value_error(std::string("market array '") + name + "' has shape " + shape_text(*arr) +
                                  ", expected (" + std::to_string(n_days) + "," + std::to_string(n_stocks) +
                                  ") to match the weight matrix");
        }
    }

    VwapInputs in;
    in.signal = strided_view<double>(signal_arr);
    in.signal_rows = signal_rows.data();
    in.prev_close = strided_view<double>(prev_close_arr);
    in.close = strided_view<double>(close_arr);
    in.buy_price = strided_view<double>(buy_price_arr);
    in.sell_price = strided_view<double>(sell_price_arr);
    in.split = strided_view<double>(split_arr);
    in.dividend = strided_view<double>(dividend_arr);
    in.can_buy = strided_view<std::uint8_t>(can_buy_arr);
    in.cant_sell = strided_view<std::uint8_t>(cant_sell_arr);
    in.n_days = n_days;
    in.n_stocks = n_stocks;
    in.total_money = total_money;
    in.fee = fee;
    in.rule_fee = rule_fee;
    in.lot_size = static_cast<double>(lot_size);

    py::array_t<double> result(n_days);
    double *out = result.mutable_data();
    // Scratch through numpy, so that memory tracing sees it like any other buffer.
    py::array_t<double> sums = np.attr("zeros")(5 * n_days, "dtype"_a = float64);
    double *sums_data = sums.mutable_data();
    const VwapPlan plan = vwap_plan(n_days, n_stocks);
    py::array_t<std::uint64_t> finite_bits = np.attr("empty")(plan.finite_words, "dtype"_a = np.attr("uint64"));
    py::array_t<double> starts = np.attr("empty")(plan.start_holdings, "dtype"_a = float64);
    const VwapScratch scratch{finite_bits.mutable_data(), starts.mutable_data()};
    {
        py::gil_scoped_release release;
        vwap_kernel(in, plan, scratch, sums_data, out);
    }
    return pd.attr("Series")(result, "index"_a = pnl_index);
}

void register_vwap(py::module_ &m) {
    m.def(
        "calc_strategy_vwap_daily_return",
        [](py::object signal_matrix, py::object can_buy_stock, py::object cant_sell_stock, py::object split_factor,
              py::object dividend_factor, py::object close_price, py::object prev_close, py::object buy_price,
              py::object sell_price, py::object total_money, py::object fee, py::object rule_fee,
              py::object lot_size) {
            const double money = args::to_double(total_money);
            const double fee_rate = args::to_double(fee);
            const double duty_rate = args::to_double(rule_fee);
            const long long lot = args::to_long_long(lot_size, "lot_size");
            return vwap_daily_return(glue::this_module(), signal_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                                     close_price, prev_close, buy_price, sell_price, money, fee_rate, duty_rate, lot);
        },
        py::arg("signal_matrix"), py::arg("can_buy_stock"), py::arg("cant_sell_stock"), py::arg("split_factor"),
        py::arg("dividend_factor"), py::arg("close_price"), py::arg("prev_close"), py::arg("buy_price"),
        py::arg("sell_price"), py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
        py::arg("lot_size") = 200,
        "Daily returns (ratios of total_money) of trading each row's target weights on the next date at\n"
        "the given buy and sell prices, in whole lots, with blocks, splits, dividends and costs.");
}

} // namespace kelvora::engine
