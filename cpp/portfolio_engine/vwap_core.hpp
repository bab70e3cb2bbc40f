// The numeric core of the VWAP daily return kernel: plain loops over strided buffers, run
// without the GIL and without any Python object. engine_vwap.cpp extracts the buffers, checks
// the arguments, allocates the scratch and wraps the result.
#pragma once

#include "strided.hpp"

#include <cstddef>
#include <cstdint>

namespace kelvora::engine {

// The matrices, all in the weight matrix's kept dates and columns: n_days x n_stocks, except
// `signal`, whose row signal_rows[i] holds the weights traded on kept date i.
struct VwapInputs {
    StridedView<double> signal;
    const std::ptrdiff_t *signal_rows = nullptr;
    StridedView<double> prev_close, close, buy_price, sell_price, split, dividend;
    StridedView<std::uint8_t> can_buy, cant_sell; // numpy bool: one byte, 0 or 1
    std::ptrdiff_t n_days = 0;
    std::ptrdiff_t n_stocks = 0;
    double total_money = 0, fee = 0, rule_fee = 0, lot_size = 0;
};

// How one call is worked, and the scratch it needs: `finite_words` words and `start_holdings`
// doubles, allocated by the caller.
struct VwapPlan {
    int workers;                   // threads, the calling one included
    std::ptrdiff_t n_ranges;       // runs of dates worked on in parallel
    std::ptrdiff_t finite_words;   // one bit per instrument-day: is the weight finite?
    std::ptrdiff_t start_holdings; // each instrument's holding at the start of each run
};
VwapPlan vwap_plan(std::ptrdiff_t n_days, std::ptrdiff_t n_stocks);

struct VwapScratch {
    std::uint64_t *finite; // plan.finite_words
    double *starts;        // plan.start_holdings
};

// The daily returns of the kept dates into `out` (n_days values). `sums` holds 5 * n_days
// zeros on entry: sums[5 * i + k] becomes the k-th inner product of date i, its terms added
// in column order. Touches no Python object: call it with the GIL released.
void vwap_kernel(const VwapInputs &in, const VwapPlan &plan, const VwapScratch &scratch, double *sums, double *out);

} // namespace kelvora::engine
