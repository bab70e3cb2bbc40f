// Bounds of the offsets of one variable-length Arrow array, checked over raw buffers.
//
// pyarrow's IPC reader takes a record batch's offsets as the stream states them. A value
// slot whose offsets lie beyond the data buffer, or run backwards, is read later as if it
// were text: the conversion to pandas then copies heap memory into the frame, or faults.
// This is the plain loop that refuses such a slot before any conversion looks at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvora::arrow_offsets {

// What is wrong at which slot: `index` counts from the array's first offset.
struct Violation {
    std::int64_t index;
    std::int64_t value;
    enum Kind { Negative, Decreasing, PastEnd } kind;
};

// offsets[0..count] (count + 1 entries) must start at or after 0, never decrease and end at
// or before `limit`, the length of what they index. One pass without a branch per slot; the
// slot at fault, the first one out of bounds or out of order, is looked for only once that
// pass has found something wrong.
template <class Offset>
std::optional<Violation> check(const Offset *offsets, std::int64_t count, std::int64_t limit) {
    bool ordered = true;
    for (std::int64_t i = 0; i < count; ++i) ordered &= offsets[i] <= offsets[i + 1];
    // Ordered, so the first entry is the smallest and the last the largest.
    if (ordered && offsets[0] >= 0 && static_cast<std::int64_t>(offsets[count]) <= limit) return std::nullopt;
    for (std::int64_t i = 0; i <= count; ++i) {
        const auto value = static_cast<std::int64_t>(offsets[i]);
        if (value < 0) return Violation{i, value, Violation::Negative};
        if (value > limit) return Violation{i, value, Violation::PastEnd};
        if (i > 0 && offsets[i] < offsets[i - 1]) return Violation{i, value, Violation::Decreasing};
    }
    return std::nullopt; // not reached: the pass above found a fault
}

} // namespace kelvora::arrow_offsets
