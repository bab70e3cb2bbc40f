// Daily VWAP returns of one portfolio, the numeric core.
//
// The weights of row T-1 are traded on date T: whole-lot share targets sized on a fixed
// capital, buys and sales that can be blocked per instrument and day, split and dividend
// adjustment of held shares, commission on both sides and duty on sales. No cash account and
// no compounding: every day is sized on the same capital.
//
// Every instrument's holding evolves on its own; only the day's money result sums across
// instruments. The loop therefore runs over instruments outside and dates inside, keeping one
// running sum per date for each of the five inner products. Each of these sums receives its
// terms in column order and the five are added left to right at the end, which is the
// arithmetic of a date-by-date loop over whole rows. So every layout, and every number of
// threads, gives the same sums to the last bit.
//
// Frames arrive in either memory order, and mixed: pandas copies a 2-D array column-major,
// while pivot and unstack results, frames built from a scalar and everything pandas 2.2 builds
// are row-major. Every matrix is read in place through its own strides, the one plan below
// serves all of them, and only the loops whose reads one order would scatter (the scan of the
// weights, the prefetches) look at the strides.
//
// One instrument-day is computed by the same two functions, share_target and settle,
// whatever the pass that reaches it.
#include "vwap_core.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvora::engine {

namespace {

using Index = std::ptrdiff_t;

struct Rates {
    double total_money, lot, buy_rate, sell_rate;
};

// ---- one instrument on one date ------------------------------------------------------------

// The whole-lot share target of a finite weight: none unless the previous close is a usable
// price.
inline double share_target(const Rates &r, double weight, double prev_close) {
    if (std::isfinite(prev_close) && prev_close > 0) {
        return std::floor((r.total_money * weight) / (prev_close * r.lot)) * r.lot;
    }
    return 0.0;
}

// Trades `held` shares towards `target` as far as the day's flags allow. With Book, adds the
// day's five products to the date's running sums `s`; without, only the holding is followed
// (it depends on the weight, the previous close and the two flags alone). `Cell` reads the
// instrument-day's market values: can_buy(), cant_sell(), close(), buy_price(), sell_price(),
// split(), dividend().
//
// Callers skip an instrument that is flat and stays flat (target and holding both 0), and a
// product whose share count is 0 is not added either: its coefficient is finite by
// construction, so the product is a zero, and adding a zero leaves a running sum as it was (a
// sum that starts at +0 never becomes -0). The prices behind a product that is not added are
// not read at all: a day that only buys reads neither the sale price nor the split and
// dividend, a day that only sells reads no buy price. Most instruments of a real portfolio
// are flat on most dates, and most of the rest only buy or only sell.
template <bool Book, class Cell>
inline void settle(const Cell &cell, const Rates &r, double target, double pc, double &held, double *s) {
    const double diff = target - held;
    const double real_buy = (diff > 0 && cell.can_buy()) ? diff : 0.0;
    const double sell = (diff < 0 && !cell.cant_sell()) ? -diff : 0.0;
    const double hold = held - sell;
    held = hold + real_buy;
    if constexpr (Book) {
        const bool buys = real_buy != 0.0, holds = hold != 0.0, sells = sell != 0.0;
        const double close = (buys || holds) ? cell.close() : 0.0;
        double split = 1.0, dividend = 0.0;
        if (holds || sells) {
            const double split_raw = cell.split();
            split = std::isnan(split_raw) ? 1.0 : split_raw;
            dividend = nan_to_num(cell.dividend());
        }
        if (buys) s[0] += real_buy * nan_to_num(close - cell.buy_price() * r.buy_rate);
        if (holds) {
            s[1] += hold * nan_to_num(split * close - pc);
            s[2] += hold * dividend;
        }
        if (sells) {
            s[3] += sell * nan_to_num(split * cell.sell_price() * r.sell_rate - pc);
            s[4] += sell * dividend;
        }
    }
}

// The five inner products of each date added left to right, divided by the capital.
void daily_returns_from_sums(const VwapInputs &in, const double *sums, double *out) {
    for (Index i = 0; i < in.n_days; ++i) {
        const double *s = sums + 5 * i;
        const double cash = (((s[0] + s[1]) + s[2]) + s[3]) + s[4];
        out[i] = cash / in.total_money;
    }
}

// ---- one instrument at a time ---------------------------------------------------------------

// One instrument's column of every matrix, each read through its own row stride.
struct Column {
    const Index *signal_rows;
    StridedLine<double> weight, prev_close, close, buy_price, sell_price, split, dividend;
    StridedLine<std::uint8_t> can_buy, cant_sell;

    Column(const VwapInputs &in, Index j)
        : signal_rows(in.signal_rows), weight(in.signal.column(j)), prev_close(in.prev_close.column(j)),
          close(in.close.column(j)), buy_price(in.buy_price.column(j)), sell_price(in.sell_price.column(j)),
          split(in.split.column(j)), dividend(in.dividend.column(j)), can_buy(in.can_buy.column(j)),
          cant_sell(in.cant_sell.column(j)) {}
};

// Date i of one instrument's column.
struct ColumnCell {
    const Column &c;
    Index i;

    double weight() const { return c.weight[c.signal_rows[i]]; }
    double prev_close() const { return c.prev_close[i]; }
    bool can_buy() const { return c.can_buy[i]; }
    bool cant_sell() const { return c.cant_sell[i]; }
    double close() const { return c.close[i]; }
    double buy_price() const { return c.buy_price[i]; }
    double sell_price() const { return c.sell_price[i]; }
    double split() const { return c.split[i]; }
    double dividend() const { return c.dividend[i]; }
};

// The dates of one instrument whose weight is finite, one bit each: bit i % 64 of
// words[i / 64]. Only these dates can give a flat instrument a target.
void finite_weights(Index n_days, const Column &c, std::uint64_t *words) {
    const Index *rows = c.signal_rows;
    for (Index i0 = 0; i0 < n_days; i0 += 64) {
        const int n = static_cast<int>(std::min<Index>(64, n_days - i0));
        std::uint64_t bits = 0;
        for (int k = 0; k < n; ++k) {
            bits |= static_cast<std::uint64_t>(std::isfinite(c.weight[rows[i0 + k]])) << k;
        }
        words[i0 / 64] = bits;
    }
}

// finite_weights for every instrument on the 64 dates from i0 (or up to the last date), when
// the weights' rows are contiguous: each row is read as one sequential run of memory, where one
// instrument's dates lie a whole row apart. `bits` holds n_stocks words.
void finite_weights_rows(const VwapInputs &in, Index i0, Index words_per_col, std::uint64_t *bits,
                         std::uint64_t *words) {
    const int n = static_cast<int>(std::min<Index>(64, in.n_days - i0));
    std::fill(bits, bits + in.n_stocks, std::uint64_t{0});
    for (int k = 0; k < n; ++k) {
        const StridedLine<double> row = in.signal.row(in.signal_rows[i0 + k]);
        for (Index j = 0; j < in.n_stocks; ++j) bits[j] |= static_cast<std::uint64_t>(std::isfinite(row[j])) << k;
    }
    for (Index j = 0; j < in.n_stocks; ++j) words[j * words_per_col + i0 / 64] = bits[j];
}

// The first date in [i, end) with a finite weight, or end.
inline Index next_finite(const std::uint64_t *words, Index i, Index end) {
    while (i < end) {
        const std::uint64_t bits = words[i / 64] >> (i % 64);
        if (bits != 0) return std::min(end, i + std::countr_zero(bits));
        i = (i / 64 + 1) * 64;
    }
    return end;
}

// Asks for the cache lines of one date of one instrument ahead of their use: the dates an
// instrument trades on are far apart, and without this each of them waits for memory in turn.
// A date with a weight mostly buys; the date after it mostly sells what was bought, and its
// cells share the cache lines only when the instrument's dates are contiguous, so each gets
// the lines its trade reads. Always inlined: GCC drops calls to a function that only
// prefetches, as having no effect.
template <typename T> [[gnu::always_inline]] inline void prefetch_at(const StridedLine<T> &line, Index i) {
#if defined(__GNUC__)
    __builtin_prefetch(line.address(i));
#else
    (void)line, (void)i;
#endif
}

template <bool Book> [[gnu::always_inline]] inline void prefetch_cell(const Column &c, Index i, Index end) {
    prefetch_at(c.weight, c.signal_rows[i]);
    prefetch_at(c.prev_close, i);
    prefetch_at(c.can_buy, i);
    prefetch_at(c.cant_sell, i);
    if constexpr (Book) {
        prefetch_at(c.close, i);
        prefetch_at(c.buy_price, i);
    }
    if (i + 1 < end) {
        prefetch_at(c.prev_close, i + 1);
        prefetch_at(c.cant_sell, i + 1);
        if constexpr (Book) {
            prefetch_at(c.sell_price, i + 1);
            prefetch_at(c.split, i + 1);
            prefetch_at(c.dividend, i + 1);
        }
    }
}

// One instrument over the dates [begin, end), holding `held` shares before `begin`; returns
// the holding after the last of them. With Book, each date's five products are added to that
// date's running sums, and a holding that turns infinite or NaN sets *nonfinite.
//
// While the instrument is flat, the loop jumps to the next finite weight through the bits and
// reads nothing else.
template <bool Book>
double walk_column(const Rates &r, const Column &c, const std::uint64_t *finite, Index begin, Index end, double held,
                   double *sums, bool *nonfinite = nullptr) {
    // A few finite weights ahead of the current date, their cells already asked for.
    constexpr int lookahead = 4;
    Index ahead = begin;
    auto ask = [&](Index i) { prefetch_cell<Book>(c, i, end); };
    auto advance = [&] {
        ahead = next_finite(finite, ahead + 1, end);
        if (ahead < end) ask(ahead);
    };
    ahead = next_finite(finite, begin, end);
    if (ahead < end) ask(ahead);
    for (int k = 1; k < lookahead && ahead < end; ++k) advance();

    for (Index i = begin; i < end; ++i) {
        if (held == 0.0) {
            i = next_finite(finite, i, end);
            if (i == end) break;
        }
        const ColumnCell cell{c, i};
        const double pc = cell.prev_close();
        double target = 0.0;
        if ((finite[i / 64] >> (i % 64)) & 1) {
            if (ahead < end) advance();
            target = share_target(r, cell.weight(), pc);
        }
        if (target == 0.0 && held == 0.0) continue;
        if constexpr (Book) {
            settle<true>(cell, r, target, pc, held, sums + 5 * i);
            if (!std::isfinite(held)) *nonfinite = true;
        } else {
            settle<false>(cell, r, target, pc, held, nullptr);
        }
    }
    return held;
}

Index words_per_column(Index n_days) { return (n_days + 63) / 64; }

// The last date in [begin, end) after which the instrument is flat whatever it held before,
// as long as that was a finite number of shares: no weight, so a target of 0, and neither the
// sale of a long position nor the buy-back of a short one blocked. -1 when there is none.
Index last_flat_date(const Column &c, const std::uint64_t *finite, Index begin, Index end) {
    for (Index d = end - 1; d >= begin; --d) {
        const bool weight = (finite[d / 64] >> (d % 64)) & 1;
        if (!weight && c.can_buy[d] && !c.cant_sell[d]) return d;
    }
    return -1;
}

// A first parallel pass reads the weights once, marks the finite ones and finds each
// instrument's holding at the start of every run of dates. The runs are then worked on in
// parallel, each owning its dates' running sums and adding the instruments in column order,
// so every sum is exactly the one of a single pass. An instrument is read only on the dates
// it holds or trades on, whichever way its dates lie in memory.
//
// The holding at the start of a run is followed from the last date before it on which the
// instrument surely ended flat, mostly the day just before, instead of through every trade
// since the first date. That is exact unless some holding became infinite or NaN (weights or
// prices so extreme that a target overflows): the booking pass sees every holding, and when
// one was not finite, both passes run again with each holding followed from the first date.
void runs_kernel(const VwapInputs &in, const Rates &r, const VwapPlan &plan, const VwapScratch &scratch,
                         double *sums) {
    const Index n_days = in.n_days, n_stocks = in.n_stocks, n_ranges = plan.n_ranges;
    const int workers = plan.workers;
    const Index words = words_per_column(n_days);
    auto range_begin = [&](Index t) { return n_days * t / n_ranges; };
    const bool weight_rows = !in.signal.column_major();
    auto holdings_at_run_starts = [&](bool from_flat_dates) {
        const Index per_task = 64;
        if (from_flat_dates && weight_rows) {
            // 64 dates of every instrument at a time.
            parallel_for(words, workers, [&](std::ptrdiff_t task) {
                std::vector<std::uint64_t> bits(static_cast<size_t>(n_stocks));
                finite_weights_rows(in, task * 64, words, bits.data(), scratch.finite);
            });
        }
        parallel_for((n_stocks + per_task - 1) / per_task, workers, [&](std::ptrdiff_t task) {
            const Index j0 = task * per_task, j1 = std::min(n_stocks, (task + 1) * per_task);
            for (Index j = j0; j < j1; ++j) {
                const Column c(in, j);
                std::uint64_t *finite = scratch.finite + j * words;
                if (from_flat_dates && !weight_rows) finite_weights(n_days, c, finite);
                double held = 0.0;
                scratch.starts[j] = held;
                for (Index t = 1; t < n_ranges; ++t) {
                    Index from = range_begin(t - 1);
                    const Index flat = from_flat_dates ? last_flat_date(c, finite, from, range_begin(t)) : -1;
                    if (flat >= 0) {
                        from = flat + 1;
                        held = 0.0;
                    }
                    held = walk_column<false>(r, c, finite, from, range_begin(t), held, nullptr);
                    scratch.starts[t * n_stocks + j] = held;
                }
            }
        });
    };
    auto book_runs = [&] {
        std::vector<char> nonfinite(static_cast<size_t>(n_ranges), 0);
        parallel_for(n_ranges, workers, [&](std::ptrdiff_t t) {
            const Index begin = range_begin(t), end = range_begin(t + 1);
            bool seen = false;
            for (Index j = 0; j < n_stocks; ++j) {
                walk_column<true>(r, Column(in, j), scratch.finite + j * words, begin, end,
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

} // namespace

VwapPlan vwap_plan(std::ptrdiff_t n_days, std::ptrdiff_t n_stocks) {
    // Threads pay from about a million instrument-days on; two runs of dates per thread keep
    // them busy when one is slowed down.
    const int workers =
        worker_count(static_cast<double>(n_days) * static_cast<double>(n_stocks) * 8.0, 8.0 * (1 << 20));
    const Index n_ranges = workers > 1 ? std::min<Index>(2 * workers, std::max<Index>(n_days / 16, 1)) : 1;
    return {workers, n_ranges, words_per_column(n_days) * n_stocks, n_ranges * n_stocks};
}

// Never inlined: merged by link-time optimisation into the binding's large function, the
// loops below lose their registers and run measurably slower.
[[gnu::noinline]] void vwap_kernel(const VwapInputs &in, const VwapPlan &plan, const VwapScratch &scratch,
                                   double *sums, double *out) {
    // The two rate factors are formed once per call, in exactly these groupings.
    const Rates rates{in.total_money, in.lot_size, in.fee + 1.0, (1.0 - in.fee) - in.rule_fee};

    runs_kernel(in, rates, plan, scratch, sums);
    daily_returns_from_sums(in, sums, out);
}

} // namespace kelvora::engine
