// Daily VWAP returns of one portfolio.
//
// The weights of row T-1 are traded on date T: whole-lot share targets sized on a fixed
// capital, buys and sales that can be blocked per instrument and day, split and dividend
// adjustment of held shares, commission on both sides and duty on sales. No cash account and
// no compounding: every day is sized on the same capital.
//
// Every instrument's holding evolves on its own; only the day's money result sums across
// instruments. The loop therefore runs over blocks of instruments outside and dates inside,
// keeping one running sum per date for each of the five inner products. Each of these sums
// receives its terms in column order and the five are added left to right at the end, which
// is the arithmetic of a date-by-date loop over whole rows. Market matrices arrive as pandas
// hands them out (Fortran-ordered views) or C-ordered; both are read in place through their
// strides, one instrument column at a time for the former and one row at a time for the latter.
#include "engine.hpp"

#include "args.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::engine {

using namespace pybind11::literals;

namespace {

// A read-only 2-D view over a numpy buffer, addressed by byte strides.
template <typename T> struct View {
    const char *base = nullptr;
    py::ssize_t row_stride = 0;
    py::ssize_t col_stride = 0;

    T operator()(py::ssize_t i, py::ssize_t j) const {
        return *reinterpret_cast<const T *>(base + i * row_stride + j * col_stride);
    }
    // Rows lie closer together than columns: each column is a contiguous run of dates.
    bool column_major() const { return std::abs(row_stride) < std::abs(col_stride); }
};

template <typename T> View<T> view_of(const py::array &a) {
    View<T> v;
    v.base = static_cast<const char *>(a.data());
    v.row_stride = a.strides(0);
    v.col_stride = a.strides(1);
    return v;
}

// numpy's nan_to_num with nan=0.0: NaN -> 0, +inf -> DBL_MAX, -inf -> -DBL_MAX.
inline double nan_to_num(double x) {
    if (std::isnan(x)) return 0.0;
    if (std::isinf(x)) return x > 0 ? DBL_MAX : -DBL_MAX;
    return x;
}

struct KernelInputs {
    View<double> signal; // rows addressed through signal_rows
    const py::ssize_t *signal_rows = nullptr;
    View<double> prev_close, close, buy_price, sell_price, split, dividend;
    View<std::uint8_t> can_buy, cant_sell; // numpy bool: one byte, 0 or 1
    py::ssize_t n_days = 0;
    py::ssize_t n_stocks = 0;
    double total_money = 0, fee = 0, rule_fee = 0, lot_size = 0;
};

// Runs without the GIL: plain loops over the buffers, nothing of Python.
void vwap_kernel(const KernelInputs &in, double *out) {
    const py::ssize_t n_days = in.n_days;
    const py::ssize_t n_stocks = in.n_stocks;
    // Formed once per call, in exactly these groupings.
    const double buy_rate = in.fee + 1.0;
    const double sell_rate = (1.0 - in.fee) - in.rule_fee;
    const double total_money = in.total_money;
    const double lot = in.lot_size;

    int column_major = 0;
    for (bool c : {in.signal.column_major(), in.prev_close.column_major(), in.close.column_major(),
                   in.buy_price.column_major(), in.sell_price.column_major(), in.split.column_major(),
                   in.dividend.column_major(), in.can_buy.column_major(), in.cant_sell.column_major()}) {
        column_major += c ? 1 : 0;
    }
    // One instrument at a time when the columns are contiguous, whole rows when the rows
    // are, and cache-sized blocks for a mixture.
    py::ssize_t block = column_major == 9 ? 1 : column_major == 0 ? std::max<py::ssize_t>(n_stocks, 1) : 64;

    std::vector<double> s_buy(n_days, 0.0), s_hold(n_days, 0.0), s_hold_div(n_days, 0.0),
        s_sell(n_days, 0.0), s_sell_div(n_days, 0.0);
    std::vector<double> real_target(static_cast<size_t>(std::min(block, n_stocks)), 0.0);

    for (py::ssize_t j0 = 0; j0 < n_stocks; j0 += block) {
        const py::ssize_t j1 = std::min(n_stocks, j0 + block);
        std::fill(real_target.begin(), real_target.end(), 0.0);
        for (py::ssize_t i = 0; i < n_days; ++i) {
            const py::ssize_t src = in.signal_rows[i];
            double a_buy = s_buy[i], a_hold = s_hold[i], a_hold_div = s_hold_div[i], a_sell = s_sell[i],
                   a_sell_div = s_sell_div[i];
            for (py::ssize_t j = j0; j < j1; ++j) {
                const double w = in.signal(src, j);
                const double pc = in.prev_close(i, j);
                double target = 0.0;
                if (std::isfinite(w) && std::isfinite(pc) && pc > 0) {
                    const double raw = (total_money * w) / (pc * lot);
                    target = std::floor(raw) * lot;
                }
                double &held = real_target[static_cast<size_t>(j - j0)];
                const double diff = target - held;
                const double real_buy = (diff > 0 && in.can_buy(i, j)) ? diff : 0.0;
                const double sell = (diff < 0 && !in.cant_sell(i, j)) ? -diff : 0.0;
                const double hold = held - sell;
                held = hold + real_buy;

                const double close = in.close(i, j);
                const double split_raw = in.split(i, j);
                const double split = std::isnan(split_raw) ? 1.0 : split_raw;
                const double dividend = nan_to_num(in.dividend(i, j));
                const double buy_coeff = nan_to_num(close - in.buy_price(i, j) * buy_rate);
                const double hold_coeff = nan_to_num(split * close - pc);
                const double sell_coeff = nan_to_num(split * in.sell_price(i, j) * sell_rate - pc);

                a_buy += real_buy * buy_coeff;
                a_hold += hold * hold_coeff;
                a_hold_div += hold * dividend;
                a_sell += sell * sell_coeff;
                a_sell_div += sell * dividend;
            }
            s_buy[i] = a_buy;
            s_hold[i] = a_hold;
            s_hold_div[i] = a_hold_div;
            s_sell[i] = a_sell;
            s_sell_div[i] = a_sell_div;
        }
    }
    for (py::ssize_t i = 0; i < n_days; ++i) {
        const double cash = (((s_buy[i] + s_hold[i]) + s_hold_div[i]) + s_sell[i]) + s_sell_div[i];
        out[i] = cash / total_money;
    }
}

// Positions of the rows of the shifted weight matrix that survive dropping all-NaN rows:
// kept row k (a position in the original matrix, >= 1) reads its weights from row k - 1.
std::vector<py::ssize_t> kept_rows_after_shift(const View<double> &w, py::ssize_t n_rows, py::ssize_t n_cols) {
    std::vector<char> has_value(static_cast<size_t>(n_rows), 0);
    if (w.column_major()) {
        std::vector<py::ssize_t> pending;
        pending.reserve(static_cast<size_t>(n_rows));
        for (py::ssize_t i = 0; i < n_rows; ++i) pending.push_back(i);
        for (py::ssize_t j = 0; j < n_cols && !pending.empty(); ++j) {
            size_t keep = 0;
            for (py::ssize_t i : pending) {
                if (!std::isnan(w(i, j))) {
                    has_value[static_cast<size_t>(i)] = 1;
                } else {
                    pending[keep++] = i;
                }
            }
            pending.resize(keep);
        }
    } else {
        for (py::ssize_t i = 0; i < n_rows; ++i) {
            for (py::ssize_t j = 0; j < n_cols; ++j) {
                if (!std::isnan(w(i, j))) {
                    has_value[static_cast<size_t>(i)] = 1;
                    break;
                }
            }
        }
    }
    std::vector<py::ssize_t> kept;
    for (py::ssize_t k = 1; k < n_rows; ++k) {
        if (has_value[static_cast<size_t>(k - 1)]) kept.push_back(k);
    }
    return kept;
}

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

    // Step 1, the shift by one row and the removal of all-NaN rows. For a float frame this is
    // done on the caller's buffer, without building the shifted copy.
    py::object pnl_index;
    py::object columns;
    py::array signal_arr;
    std::vector<py::ssize_t> signal_rows;
    bool fast = false;
    if (py::isinstance(signal_matrix, pd.attr("DataFrame")) &&
        signal_matrix.attr("dtypes").attr("__eq__")(float64).attr("all")().cast<bool>()) {
        py::array values = py::reinterpret_borrow<py::object>(signal_matrix.attr("to_numpy")());
        if (values.ndim() == 2 && values.dtype().is(py::dtype::of<double>())) {
            fast = true;
            signal_arr = values;
            columns = signal_matrix.attr("columns");
            const py::ssize_t n_rows = values.shape(0), n_cols = values.shape(1);
            if (n_cols > 0) {
                View<double> w = view_of<double>(values);
                {
                    py::gil_scoped_release release;
                    signal_rows = kept_rows_after_shift(w, n_rows, n_cols);
                }
                for (auto &k : signal_rows) --k; // the row whose weights are traded
            }
            py::array_t<py::ssize_t> positions(static_cast<py::ssize_t>(signal_rows.size()));
            std::copy(signal_rows.begin(), signal_rows.end(), positions.mutable_data());
            // The kept dates are the dates of the rows after the source rows.
            py::array_t<py::ssize_t> date_pos(static_cast<py::ssize_t>(signal_rows.size()));
            for (size_t k = 0; k < signal_rows.size(); ++k) date_pos.mutable_data()[k] = signal_rows[k] + 1;
            pnl_index = signal_matrix.attr("index").attr("take")(date_pos);
        }
    }
    if (!fast) {
        py::object signal = signal_matrix.attr("shift")(1).attr("dropna")("how"_a = "all");
        pnl_index = signal.attr("index");
        columns = signal.attr("columns");
        if (py::len(pnl_index) > 0 && py::len(columns) > 0) {
            signal_arr = signal.attr("to_numpy")("dtype"_a = float64, "na_value"_a = np.attr("nan"));
            signal_rows.resize(static_cast<size_t>(py::len(pnl_index)));
            for (size_t k = 0; k < signal_rows.size(); ++k) signal_rows[k] = static_cast<py::ssize_t>(k);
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

    KernelInputs in;
    in.signal = view_of<double>(signal_arr);
    in.signal_rows = signal_rows.data();
    in.prev_close = view_of<double>(prev_close_arr);
    in.close = view_of<double>(close_arr);
    in.buy_price = view_of<double>(buy_price_arr);
    in.sell_price = view_of<double>(sell_price_arr);
    in.split = view_of<double>(split_arr);
    in.dividend = view_of<double>(dividend_arr);
    in.can_buy = view_of<std::uint8_t>(can_buy_arr);
    in.cant_sell = view_of<std::uint8_t>(cant_sell_arr);
    in.n_days = n_days;
    in.n_stocks = n_stocks;
    in.total_money = total_money;
    in.fee = fee;
    in.rule_fee = rule_fee;
    in.lot_size = static_cast<double>(lot_size);

    py::array_t<double> result(n_days);
    double *out = result.mutable_data();
    {
        py::gil_scoped_release release;
        vwap_kernel(in, out);
    }
    return pd.attr("Series")(result, "index"_a = pnl_index);
}

void register_vwap(py::module_ &m) {
    py::handle mod = m;
    m.def(
        "calc_strategy_vwap_daily_return",
        [mod](py::object signal_matrix, py::object can_buy_stock, py::object cant_sell_stock, py::object split_factor,
              py::object dividend_factor, py::object close_price, py::object prev_close, py::object buy_price,
              py::object sell_price, py::object total_money, py::object fee, py::object rule_fee,
              py::object lot_size) {
            const double money = args::to_double(total_money);
            const double fee_rate = args::to_double(fee);
            const double duty_rate = args::to_double(rule_fee);
            const long long lot = args::to_long_long(lot_size, "lot_size");
            return vwap_daily_return(mod, signal_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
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
