// calc_strategy_vwap_daily_return: the binding of the VWAP kernel (vwap_core.cpp). Here the
// weight matrix is shifted and its leading and trailing empty rows dropped, the market
// matrices are aligned and checked, their buffers handed to the kernel as strided views, the
// scratch allocated, and the kernel run without the GIL.
#include "engine.hpp"
#include "glue.hpp"

#include "args.hpp"
#include "vwap_core.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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

// The weights shifted down by one row, without the rows before the first and after the last
// one that holds a weight: the dates that get a return, the instruments, and for each kept
// date the row of `values` that holds the weights it trades on. An all-NaN row between weighted
// rows stays: it is a day without signal (every target 0 shares), not a day that did not
// happen, and the positions carried into it earn or lose that day's move.
struct ShiftedSignal {
    py::object pnl_index;
    py::object columns;
    py::array values;
    std::vector<std::ptrdiff_t> rows;

    bool empty() const { return rows.empty() || py::len(columns) == 0; }
};

// The first and one past the last position whose flag is set, among the first `n`; an empty
// span when none is.
std::pair<size_t, size_t> weighted_span(const std::vector<char> &has, size_t n) {
    size_t first = 0;
    while (first < n && !has[first]) ++first;
    size_t end = n;
    while (end > first && !has[end - 1]) --end;
    return {first, end};
}

// For a float frame the shift is done on the caller's buffer, without building the shifted copy.
bool shift_in_place(py::handle module, py::handle signal_matrix, ShiftedSignal &s) {
    py::object values = float_frame_values(module, signal_matrix);
    if (values.is_none()) return false;
    s.values = values;
    s.columns = signal_matrix.attr("columns");
    if (s.values.shape(1) > 0 && s.values.shape(0) > 1) {
        const std::vector<char> has = rows_with_value(s.values);
        // Kept date k reads the weights of row k - 1, the row before it; the last row is
        // traded on no date.
        const auto [first, end] = weighted_span(has, has.size() - 1);
        for (size_t r = first; r < end; ++r) s.rows.push_back(static_cast<std::ptrdiff_t>(r));
    }
    py::array_t<py::ssize_t> date_pos(static_cast<py::ssize_t>(s.rows.size()));
    for (size_t k = 0; k < s.rows.size(); ++k) date_pos.mutable_data()[k] = s.rows[k] + 1;
    s.pnl_index = signal_matrix.attr("index").attr("take")(date_pos);
    return true;
}

void shift_with_pandas(py::handle np, py::handle signal_matrix, ShiftedSignal &s) {
    py::object shifted = signal_matrix.attr("shift")(1);
    // Which rows hold a value, as `dropna(how="all")` judges them.
    py::array flags = py::reinterpret_borrow<py::object>(np.attr("asarray")(
        shifted.attr("notna")().attr("any")("axis"_a = 1), "dtype"_a = np.attr("bool_")));
    if (flags.ndim() != 1) throw py::value_error("the weight matrix's rows could not be told apart");
    std::vector<char> has(static_cast<size_t>(flags.shape(0)));
    for (size_t k = 0; k < has.size(); ++k) {
        has[k] = *static_cast<const bool *>(flags.data(static_cast<py::ssize_t>(k)));
    }
    const auto [first, end] = weighted_span(has, has.size());
    py::object signal =
        shifted.attr("iloc")[py::slice(static_cast<py::ssize_t>(first), static_cast<py::ssize_t>(end), 1)];
    s.pnl_index = signal.attr("index");
    s.columns = signal.attr("columns");
    if (py::len(s.pnl_index) == 0 || py::len(s.columns) == 0) return;
    s.values = as_float_array(np, signal.attr("to_numpy")("dtype"_a = np.attr("float64"), "na_value"_a = np.attr("nan")));
    // The kernel reads one row per kept date: a frame type whose values disagree with its own
    // index and columns is refused here, not read past its end.
    if (s.values.ndim() != 2 || s.values.shape(0) != static_cast<py::ssize_t>(py::len(s.pnl_index)) ||
        s.values.shape(1) != static_cast<py::ssize_t>(py::len(s.columns))) {
        throw py::value_error("the weight matrix's values of shape " + shape_text(s.values) +
                              " do not match its dates and columns");
    }
    s.rows.resize(static_cast<size_t>(py::len(s.pnl_index)));
    for (size_t k = 0; k < s.rows.size(); ++k) s.rows[k] = static_cast<std::ptrdiff_t>(k);
}

ShiftedSignal shift_signal(py::handle module, py::handle signal_matrix) {
    ShiftedSignal s;
    if (!shift_in_place(module, signal_matrix, s)) shift_with_pandas(module.attr("np"), signal_matrix, s);
    return s;
}

// The eight market matrices aligned to the kept dates and the instruments, as arrays the
// kernel can read: float64 and bool, each of the weights' shape.
struct MarketArrays {
    py::array prev_close, can_buy, cant_sell, close, buy_price, sell_price, split, dividend;
};

MarketArrays align_market(py::handle module, const ShiftedSignal &signal, const MarketFrames &m) {
    py::object np = module.attr("np");
    // Looked up at call time, so that a replacement in the module namespace is honoured.
    py::object market = module.attr("_build_market_arrays")(signal.pnl_index, signal.columns, m.can_buy_stock,
                                                            m.cant_sell_stock, m.split_factor, m.dividend_factor,
                                                            m.close_price, m.prev_close, m.buy_price, m.sell_price);
    MarketArrays a;
    a.prev_close = as_float_array(np, market["prev_close_arr"]);
    a.can_buy = as_bool_array(np, market["can_buy_arr"]);
    a.cant_sell = as_bool_array(np, market["cant_sell_arr"]);
    a.close = as_float_array(np, market["close_arr"]);
    a.buy_price = as_float_array(np, market["buy_price_arr"]);
    a.sell_price = as_float_array(np, market["sell_price_arr"]);
    a.split = as_float_array(np, market["split_arr"]);
    a.dividend = as_float_array(np, market["dividend_arr"]);

    const auto n_days = static_cast<py::ssize_t>(signal.rows.size());
    const py::ssize_t n_stocks = signal.values.shape(1);
    const std::pair<const char *, const py::array *> named[] = {
        {"prev_close_arr", &a.prev_close}, {"can_buy_arr", &a.can_buy},       {"cant_sell_arr", &a.cant_sell},
        {"close_arr", &a.close},           {"buy_price_arr", &a.buy_price},   {"sell_price_arr", &a.sell_price},
        {"split_arr", &a.split},           {"dividend_arr", &a.dividend}};
    for (const auto &[name, arr] : named) {
        if (arr->ndim() != 2 || arr->shape(0) != n_days || arr->shape(1) != n_stocks) {
            throw py::value_error(std::string("market array '") + name + "' has shape " + shape_text(*arr) +
                                  ", expected (" + std::to_string(n_days) + "," + std::to_string(n_stocks) +
                                  ") to match the weight matrix");
        }
    }
    return a;
}

// Runs the kernel without the GIL; its scratch comes from numpy, so that memory tracing sees it
// like any other buffer.
py::array_t<double> run_kernel(py::handle np, const ShiftedSignal &signal, const MarketArrays &a,
                               const TradeCosts &costs) {
    VwapInputs in;
    in.signal = strided_view<double>(signal.values);
    in.signal_rows = signal.rows.data();
    in.prev_close = strided_view<double>(a.prev_close);
    in.close = strided_view<double>(a.close);
    in.buy_price = strided_view<double>(a.buy_price);
    in.sell_price = strided_view<double>(a.sell_price);
    in.split = strided_view<double>(a.split);
    in.dividend = strided_view<double>(a.dividend);
    in.can_buy = strided_view<std::uint8_t>(a.can_buy);
    in.cant_sell = strided_view<std::uint8_t>(a.cant_sell);
    in.n_days = static_cast<py::ssize_t>(signal.rows.size());
    in.n_stocks = signal.values.shape(1);
    in.total_money = costs.total_money;
    in.fee = costs.fee;
    in.rule_fee = costs.rule_fee;
    in.lot_size = static_cast<double>(costs.lot_size);

    py::object float64 = np.attr("float64");
    py::array_t<double> result(in.n_days);
    py::array_t<double> sums = np.attr("zeros")(5 * in.n_days, "dtype"_a = float64);
    const VwapPlan plan = vwap_plan(in.n_days, in.n_stocks);
    py::array_t<std::uint64_t> finite_bits = np.attr("empty")(plan.finite_words, "dtype"_a = np.attr("uint64"));
    py::array_t<double> starts = np.attr("empty")(plan.start_holdings, "dtype"_a = float64);
    const VwapScratch scratch{finite_bits.mutable_data(), starts.mutable_data()};
    double *sums_data = sums.mutable_data();
    double *out = result.mutable_data();
    {
        py::gil_scoped_release release;
        vwap_kernel(in, plan, scratch, sums_data, out);
    }
    return result;
}

// The names of the kinds of label an index holds (str, Timestamp, ...), in order of first
// appearance: read only to word an error.
std::vector<std::string> label_kinds(py::handle index) {
    std::vector<std::string> kinds;
    for (py::handle label : index) {
        std::string kind = py::str(py::type::handle_of(label).attr("__name__"));
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(std::move(kind));
    }
    return kinds;
}

// What is wrong with labels that are unique but not strictly increasing, and what to do about it,
// as the end of the message: where the first two labels stand that are out of order; or, when
// the labels cannot be compared with each other at all (text beside Timestamps), that they have
// no order, since sort_index() would fail on them too.
std::string order_fault(py::handle index) {
    const std::string sort = "sort them with sort_index()";
    try {
        py::object later = index[py::slice(py::int_(1), py::none(), py::none())];
        py::object earlier = index[py::slice(py::none(), py::int_(-1), py::none())];
        py::array ok = py::reinterpret_borrow<py::object>(later.attr("__gt__")(earlier.attr("to_numpy")()));
        py::array bad = glue::this_module().attr("np").attr("flatnonzero")(ok.attr("__invert__")());
        if (bad.size() == 0) return sort;
        py::object k = bad.attr("__getitem__")(0);
        return sort + " (" + std::string(py::str(later[k])) + " after " + std::string(py::str(earlier[k])) + ")";
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) return sort;
        std::string why;
        const std::vector<std::string> kinds = label_kinds(index);
        if (kinds.size() > 1) {
            why = "its labels are of mixed kinds (";
            for (size_t k = 0; k < kinds.size(); ++k) why += (k ? ", " : "") + kinds[k];
            why += ")";
        } else {
            why = "its labels cannot be compared with each other (" + std::string(py::str(e.value())) + ")";
        }
        return why + ", so they have no order to sort by: give every date one kind, such as Timestamp "
                     "(pd.to_datetime)";
    }
}

} // namespace

void require_increasing_dates(py::handle index, const std::string &argument) {
    // Only a pandas index has an order to check; anything else fails where it is first used.
    if (!py::isinstance(index, glue::this_module().attr("pd").attr("Index"))) return;
    // Both properties are computed once and cached by the index.
    if (glue::truthy(index.attr("is_monotonic_increasing")) && glue::truthy(index.attr("is_unique"))) return;
    if (!glue::truthy(index.attr("is_unique"))) {
        py::object repeated = index[index.attr("duplicated")()];
        throw py::value_error("dates of " + argument + " must be strictly increasing; " +
                              std::string(py::str(repeated[py::int_(0)])) +
                              " appears more than once: remove the duplicated dates");
    }
    throw py::value_error("dates of " + argument + " must be strictly increasing; " + order_fault(index));
}

py::object vwap_daily_return(py::handle module, py::handle signal_matrix, const MarketFrames &market,
                             const TradeCosts &costs) {
    const ShiftedSignal signal = shift_signal(module, signal_matrix);
    if (signal.empty()) return module.attr("pd").attr("Series")(py::list(), "dtype"_a = module.attr("np").attr("float64"));
    // Rows taken in any other order would trade each day on another day's weights.
    require_increasing_dates(signal_matrix.attr("index"), "signal_matrix");
    const MarketArrays arrays = align_market(module, signal, market);
    py::array_t<double> returns = run_kernel(module.attr("np"), signal, arrays, costs);
    return module.attr("pd").attr("Series")(returns, "index"_a = signal.pnl_index);
}

void register_vwap(py::module_ &m) {
    m.def(
        "calc_strategy_vwap_daily_return",
        [](py::object signal_matrix, py::object can_buy_stock, py::object cant_sell_stock, py::object split_factor,
              py::object dividend_factor, py::object close_price, py::object prev_close, py::object buy_price,
              py::object sell_price, py::object total_money, py::object fee, py::object rule_fee,
              py::object lot_size) {
            const TradeCosts costs{args::to_double(total_money), args::to_double(fee), args::to_double(rule_fee),
                                   args::to_long_long(lot_size, "lot_size")};
            const MarketFrames market{can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                                      close_price,   prev_close,      buy_price,    sell_price};
            return vwap_daily_return(glue::this_module(), signal_matrix, market, costs);
        },
        py::arg("signal_matrix"), py::arg("can_buy_stock"), py::arg("cant_sell_stock"), py::arg("split_factor"),
        py::arg("dividend_factor"), py::arg("close_price"), py::arg("prev_close"), py::arg("buy_price"),
        py::arg("sell_price"), py::arg("total_money") = 1e8, py::arg("fee") = 1e-4, py::arg("rule_fee") = 5e-4,
        py::arg("lot_size") = 200,
        "Daily returns (ratios of total_money) of trading each row's target weights on the next date at\n"
        "the given buy and sell prices, in whole lots, with blocks, splits, dividends and costs.");
}

} // namespace kelvora::engine
