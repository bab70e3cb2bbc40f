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
// Large column-major inputs are worked on a few threads (see column_major_kernel), with the
// same sums to the last bit.
#include "engine.hpp"

#include "args.hpp"
#include "parallel.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <bit>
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

struct Rates {
    double total_money, lot, buy_rate, sell_rate;
};

// One instrument on one date. Returns false when the instrument is flat and stays flat: then
// every product is a zero (the coefficients are finite by construction), adding it leaves
// each running sum unchanged, and the prices need not be read at all. Most instruments of a
// real portfolio are flat on most dates.
inline bool trade(const KernelInputs &in, const Rates &r, py::ssize_t i, py::ssize_t j, double &held,
                  double (&p)[5]) {
    const double w = in.signal(in.signal_rows[i], j);
    double target = 0.0;
    double pc = 0.0;
    bool pc_read = false;
    if (std::isfinite(w)) {
        pc = in.prev_close(i, j);
        pc_read = true;
        if (std::isfinite(pc) && pc > 0) {
            const double raw = (r.total_money * w) / (pc * r.lot);
            target = std::floor(raw) * r.lot;
        }
    }
    if (target == 0.0 && held == 0.0) {
        held = 0.0;
        return false;
    }
    if (!pc_read) pc = in.prev_close(i, j);
    const double diff = target - held;
    const double real_buy = (diff > 0 && in.can_buy(i, j)) ? diff : 0.0;
    const double sell = (diff < 0 && !in.cant_sell(i, j)) ? -diff : 0.0;
    const double hold = held - sell;
    held = hold + real_buy;

    const double close = in.close(i, j);
    const double split_raw = in.split(i, j);
    const double split = std::isnan(split_raw) ? 1.0 : split_raw;
    const double dividend = nan_to_num(in.dividend(i, j));
    const double buy_coeff = nan_to_num(close - in.buy_price(i, j) * r.buy_rate);
    const double hold_coeff = nan_to_num(split * close - pc);
    const double sell_coeff = nan_to_num(split * in.sell_price(i, j) * r.sell_rate - pc);
    p[0] = real_buy * buy_coeff;
    p[1] = hold * hold_coeff;
    p[2] = hold * dividend;
    p[3] = sell * sell_coeff;
    p[4] = sell * dividend;
    return true;
}

// The five inner products of each date added left to right, divided by the capital.
void daily_returns_from_sums(const KernelInputs &in, const double *sums, double *out) {
    for (py::ssize_t i = 0; i < in.n_days; ++i) {
        const double *s = sums + 5 * i;
        const double cash = (((s[0] + s[1]) + s[2]) + s[3]) + s[4];
        out[i] = cash / in.total_money;
    }
}

// One instrument's column of every matrix, each read through its own row stride.
struct Column {
    struct Stream {
        const char *base;
        py::ssize_t stride;
        template <typename T> T at(py::ssize_t i) const {
            return *reinterpret_cast<const T *>(base + i * stride);
        }
    };
    Stream weight, prev_close, close, buy_price, sell_price, split, dividend, can_buy, cant_sell;

    Column(const KernelInputs &in, py::ssize_t j) {
        auto col = [j](const auto &v) { return Stream{v.base + j * v.col_stride, v.row_stride}; };
        weight = col(in.signal);
        prev_close = col(in.prev_close);
        close = col(in.close);
        buy_price = col(in.buy_price);
        sell_price = col(in.sell_price);
        split = col(in.split);
        dividend = col(in.dividend);
        can_buy = col(in.can_buy);
        cant_sell = col(in.cant_sell);
    }
};

// The dates of one instrument whose weight is finite, one bit each: bit i % 64 of
// words[i / 64]. Only these dates can give a flat instrument a target.
void finite_weights(const KernelInputs &in, const Column &c, std::uint64_t *words) {
    const py::ssize_t *rows = in.signal_rows;
    for (py::ssize_t i0 = 0; i0 < in.n_days; i0 += 64) {
        const int n = static_cast<int>(std::min<py::ssize_t>(64, in.n_days - i0));
        std::uint64_t bits = 0;
        for (int k = 0; k < n; ++k) {
            bits |= static_cast<std::uint64_t>(std::isfinite(c.weight.at<double>(rows[i0 + k]))) << k;
        }
        words[i0 / 64] = bits;
    }
}

// The first date in [i, end) with a finite weight, or end.
inline py::ssize_t next_finite(const std::uint64_t *words, py::ssize_t i, py::ssize_t end) {
    while (i < end) {
        const std::uint64_t bits = words[i / 64] >> (i % 64);
        if (bits != 0) return std::min(end, i + std::countr_zero(bits));
        i = (i / 64 + 1) * 64;
    }
    return end;
}

// Asks for the cache lines of one date of one instrument ahead of their use: the dates an
// instrument trades on are far apart, and without this each of them waits for memory in turn.
// Always inlined: GCC drops calls to a function that only prefetches, as having no effect.
template <bool Book>
[[gnu::always_inline]] inline void prefetch_cell(const KernelInputs &in, const Column &c, py::ssize_t i) {
#if defined(__GNUC__)
    __builtin_prefetch(c.prev_close.base + i * c.prev_close.stride);
    __builtin_prefetch(c.can_buy.base + i * c.can_buy.stride);
    __builtin_prefetch(c.cant_sell.base + i * c.cant_sell.stride);
    __builtin_prefetch(c.weight.base + in.signal_rows[i] * c.weight.stride);
    if constexpr (Book) {
        __builtin_prefetch(c.close.base + i * c.close.stride);
        __builtin_prefetch(c.buy_price.base + i * c.buy_price.stride);
        __builtin_prefetch(c.sell_price.base + i * c.sell_price.stride);
        __builtin_prefetch(c.split.base + i * c.split.stride);
        __builtin_prefetch(c.dividend.base + i * c.dividend.stride);
    }
#else
    (void)in, (void)c, (void)i;
#endif
}

// One instrument over the dates [begin, end), holding `held` shares before `begin`; returns
// the holding after the last of them. With Book, each date's five products are added to that
// date's running sums; without, only the holding is followed (it depends on the weight, the
// previous close and the two flags alone).
//
// Most instruments of a real portfolio are flat on most dates: while flat, the loop jumps to
// the next finite weight through the bits and reads nothing else. A flat instrument that
// stays flat contributes five zeros (the coefficients are finite by construction), and adding
// a zero leaves every running sum as it was, so skipping it changes no bit.
template <bool Book>
double walk_column(const KernelInputs &in, const Rates &r, const Column &c, const std::uint64_t *finite,
                   py::ssize_t begin, py::ssize_t end, double held, double *sums, bool *nonfinite = nullptr) {
    // A few finite weights ahead of the current date, their cells already asked for.
    constexpr int lookahead = 4;
    py::ssize_t ahead = begin;
    auto advance = [&] {
        ahead = next_finite(finite, ahead + 1, end);
        if (ahead < end) prefetch_cell<Book>(in, c, ahead);
    };
    ahead = next_finite(finite, begin, end);
    if (ahead < end) prefetch_cell<Book>(in, c, ahead);
    for (int k = 1; k < lookahead && ahead < end; ++k) advance();

    for (py::ssize_t i = begin; i < end; ++i) {
        if (held == 0.0) {
            i = next_finite(finite, i, end);
            if (i == end) break;
        }
        const double pc = c.prev_close.at<double>(i);
        double target = 0.0;
        if ((finite[i / 64] >> (i % 64)) & 1) {
            if (ahead < end) advance();
            const double w = c.weight.at<double>(in.signal_rows[i]);
            if (std::isfinite(pc) && pc > 0) target = std::floor((r.total_money * w) / (pc * r.lot)) * r.lot;
        }
        if (target == 0.0 && held == 0.0) continue;
        const double diff = target - held;
        const double real_buy = (diff > 0 && c.can_buy.at<std::uint8_t>(i)) ? diff : 0.0;
        const double sell = (diff < 0 && !c.cant_sell.at<std::uint8_t>(i)) ? -diff : 0.0;
        const double hold = held - sell;
        held = hold + real_buy;
        if constexpr (Book) {
            if (!std::isfinite(held)) *nonfinite = true;
            const double close = c.close.at<double>(i);
            const double split_raw = c.split.at<double>(i);
            const double split = std::isnan(split_raw) ? 1.0 : split_raw;
            const double dividend = nan_to_num(c.dividend.at<double>(i));
            const double buy_coeff = nan_to_num(close - c.buy_price.at<double>(i) * r.buy_rate);
            const double hold_coeff = nan_to_num(split * close - pc);
            const double sell_coeff = nan_to_num(split * c.sell_price.at<double>(i) * r.sell_rate - pc);
            double *s = sums + 5 * i;
            s[0] += real_buy * buy_coeff;
            s[1] += hold * hold_coeff;
            s[2] += hold * dividend;
            s[3] += sell * sell_coeff;
            s[4] += sell * dividend;
        }
    }
    return held;
}

// Scratch of the column-major path, sized by the caller.
struct ColumnScratch {
    std::uint64_t *finite; // words_per_column(n_days) words per instrument
    double *starts;        // n_ranges * n_stocks holdings
    py::ssize_t n_ranges;
};

py::ssize_t words_per_column(py::ssize_t n_days) { return (n_days + 63) / 64; }

// The last date in [begin, end) after which the instrument is flat whatever it held before,
// as long as that was a finite number of shares: no weight, so a target of 0, and neither the
// sale of a long position nor the buy-back of a short one blocked. -1 when there is none.
py::ssize_t last_flat_date(const Column &c, const std::uint64_t *finite, py::ssize_t begin, py::ssize_t end) {
    for (py::ssize_t d = end - 1; d >= begin; --d) {
        const bool weight = (finite[d / 64] >> (d % 64)) & 1;
        if (!weight && c.can_buy.at<std::uint8_t>(d) && !c.cant_sell.at<std::uint8_t>(d)) return d;
    }
    return -1;
}

// Every matrix has contiguous columns (pandas' own layout): each instrument's dates are read
// as plain sequential streams. A first parallel pass over the instruments reads the weights
// once, marks the finite ones and finds each holding at the start of every run of dates. The
// runs are then worked on in parallel, each owning its dates' running sums and adding the
// instruments in column order, so every sum is exactly the one of a single pass.
//
// The holding at the start of a run is followed from the last date before it on which the
// instrument surely ended flat, mostly the day just before, instead of through every trade
// since the first date. That is exact unless some holding became infinite or NaN (weights or
// prices so extreme that a target overflows): the booking pass sees every holding, and when
// one was not finite, both passes run again with each holding followed from the first date.
void column_major_kernel(const KernelInputs &in, const Rates &r, double *sums, int workers,
                         const ColumnScratch &scratch) {
    const py::ssize_t n_days = in.n_days, n_stocks = in.n_stocks, n_ranges = scratch.n_ranges;
    const py::ssize_t words = words_per_column(n_days);
    auto range_begin = [&](py::ssize_t t) { return n_days * t / n_ranges; };
    auto holdings_at_run_starts = [&](bool from_flat_dates) {
        const py::ssize_t per_task = 64;
        parallel_for((n_stocks + per_task - 1) / per_task, workers, [&](std::ptrdiff_t task) {
            const py::ssize_t j1 = std::min(n_stocks, (task + 1) * per_task);
            for (py::ssize_t j = task * per_task; j < j1; ++j) {
                const Column c(in, j);
                std::uint64_t *finite = scratch.finite + j * words;
                if (from_flat_dates) finite_weights(in, c, finite);
                double held = 0.0;
                scratch.starts[j] = held;
                for (py::ssize_t t = 1; t < n_ranges; ++t) {
                    py::ssize_t from = range_begin(t - 1);
                    const py::ssize_t flat = from_flat_dates ? last_flat_date(c, finite, from, range_begin(t)) : -1;
                    if (flat >= 0) {
                        from = flat + 1;
                        held = 0.0;
                    }
                    held = walk_column<false>(in, r, c, finite, from, range_begin(t), held, nullptr);
                    scratch.starts[t * n_stocks + j] = held;
                }
            }
        });
    };
    auto book_runs = [&] {
        std::vector<char> nonfinite(static_cast<size_t>(n_ranges), 0);
        parallel_for(n_ranges, workers, [&](std::ptrdiff_t t) {
            const py::ssize_t begin = range_begin(t), end = range_begin(t + 1);
            bool seen = false;
            for (py::ssize_t j = 0; j < n_stocks; ++j) {
                walk_column<true>(in, r, Column(in, j), scratch.finite + j * words, begin, end,
                                  scratch.starts[t * n_stocks + j], sums, &seen);
            }
            nonfinite[static_cast<size_t>(t)] = seen;
        });
        return std::find(nonfinite.begin(), nonfinite.end(), 1) != nonfinite.end();
    };
    holdings_at_run_starts(true);
    if (book_runs() && n_ranges > 1) {
        std::fill(sums, sums + 5 * n_days, 0.0);
        holdings_at_run_starts(false);
        book_runs();
    }
}

// Runs without the GIL: plain loops over the buffers, nothing of Python. `sums` holds
// 5 * n_days zeros on entry: sums[5 * i + k] is the k-th inner product of date i, its terms
// added in column order.
void vwap_kernel(const KernelInputs &in, double *sums, double *out, int workers, const ColumnScratch &scratch) {
    const py::ssize_t n_days = in.n_days;
    const py::ssize_t n_stocks = in.n_stocks;
    // The two rate factors are formed once per call, in exactly these groupings.
    const Rates rates{in.total_money, in.lot_size, in.fee + 1.0, (1.0 - in.fee) - in.rule_fee};

    int column_major = 0;
    for (bool c : {in.signal.column_major(), in.prev_close.column_major(), in.close.column_major(),
                   in.buy_price.column_major(), in.sell_price.column_major(), in.split.column_major(),
                   in.dividend.column_major(), in.can_buy.column_major(), in.cant_sell.column_major()}) {
        column_major += c ? 1 : 0;
    }
    // One instrument at a time when the columns are contiguous, whole rows when the rows
    // are, and cache-sized blocks for a mixture.
    const py::ssize_t block =
        column_major == 9 ? 1 : column_major == 0 ? std::max<py::ssize_t>(n_stocks, 1) : 64;

    if (block == 1) {
        column_major_kernel(in, rates, sums, workers, scratch);
        daily_returns_from_sums(in, sums, out);
        return;
    }
    std::vector<double> real_target(static_cast<size_t>(std::min(block, n_stocks)), 0.0);
    double p[5];
    for (py::ssize_t j0 = 0; j0 < n_stocks; j0 += block) {
        const py::ssize_t j1 = std::min(n_stocks, j0 + block);
        std::fill(real_target.begin(), real_target.end(), 0.0);
        for (py::ssize_t i = 0; i < n_days; ++i) {
            double *s = sums + 5 * i;
            for (py::ssize_t j = j0; j < j1; ++j) {
                if (trade(in, rates, i, j, real_target[static_cast<size_t>(j - j0)], p)) {
                    s[0] += p[0];
                    s[1] += p[1];
                    s[2] += p[2];
                    s[3] += p[3];
                    s[4] += p[4];
                }
            }
        }
    }
    daily_returns_from_sums(in, sums, out);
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
    py::object values = float_frame_values(module, signal_matrix);
    if (!values.is_none()) {
        fast = true;
        signal_arr = values;
        columns = signal_matrix.attr("columns");
        if (signal_arr.shape(1) > 0) {
            const std::vector<char> has = rows_with_value(signal_arr);
            // Kept date k reads the weights of row k - 1, the row before it.
            for (size_t k = 1; k < has.size(); ++k) {
                if (has[k - 1]) signal_rows.push_back(static_cast<py::ssize_t>(k - 1));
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
    // Scratch through numpy, so that memory tracing sees it like any other buffer.
    py::array_t<double> sums = np.attr("zeros")(5 * n_days, "dtype"_a = float64);
    double *sums_data = sums.mutable_data();
    // Threads pay from about a million instrument-days on; two runs of dates per thread keep
    // them busy when one is slowed down.
    const int workers =
        worker_count(static_cast<double>(n_days) * static_cast<double>(n_stocks) * 8.0, 8.0 * (1 << 20));
    const py::ssize_t n_ranges =
        workers > 1 ? std::min<py::ssize_t>(2 * workers, std::max<py::ssize_t>(n_days / 16, 1)) : 1;
    py::array_t<std::uint64_t> finite_bits =
        np.attr("empty")(words_per_column(n_days) * n_stocks, "dtype"_a = np.attr("uint64"));
    py::array_t<double> starts = np.attr("empty")(n_ranges * n_stocks, "dtype"_a = float64);
    const ColumnScratch scratch{finite_bits.mutable_data(), starts.mutable_data(), n_ranges};
    {
        py::gil_scoped_release release;
        vwap_kernel(in, sums_data, out, workers, scratch);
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
