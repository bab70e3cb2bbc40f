// Read-only views over numpy buffers as numpy's own inner loops see them: a base pointer and
// byte strides, nothing of Python. pandas hands out a float64 frame's values as a
// Fortran-ordered view and C-ordered arrays arrive too, so every loop reads its input in
// place through these strides rather than copying it to one order first.
//
// A numpy array need not be aligned (a frame over np.frombuffer(buf, offset=1), a field of a
// packed record array), so every cell is loaded through std::memcpy, never by dereferencing
// a cast pointer, which would be undefined there. Where the cell is aligned the compiler emits
// the same single load.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace kelvora::engine {

// The T stored at `p`, whatever its alignment.
template <typename T> inline T load(const char *p) {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// One line of a matrix (a column or a row), cell k at base + k * stride.
template <typename T> struct StridedLine {
    const char *base = nullptr;
    std::ptrdiff_t stride = 0;

    T operator[](std::ptrdiff_t k) const { return load<T>(base + k * stride); }
    const char *address(std::ptrdiff_t k) const { return base + k * stride; }
};

// A 2-D matrix of `rows` x `cols` cells, cell (i, j) at base + i * row_stride + j * col_stride.
template <typename T> struct StridedView {
    const char *base = nullptr;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 0;

    T operator()(std::ptrdiff_t i, std::ptrdiff_t j) const {
        return load<T>(base + i * row_stride + j * col_stride);
    }
    StridedLine<T> row(std::ptrdiff_t i) const { return {base + i * row_stride, col_stride}; }
    StridedLine<T> column(std::ptrdiff_t j) const { return {base + j * col_stride, row_stride}; }
    // The same cells with rows and columns swapped: rows of the result are columns of this.
    StridedView transposed() const { return {base, col_stride, row_stride, cols, rows}; }
    // Rows lie closer together than columns: each column is a contiguous run of dates.
    bool column_major() const { return std::abs(row_stride) < std::abs(col_stride); }
};

// numpy's nan_to_num with nan=0.0: NaN -> 0, +inf -> DBL_MAX, -inf -> -DBL_MAX.
inline double nan_to_num(double x) {
    if (std::isnan(x)) return 0.0;
    if (std::isinf(x)) return x > 0 ? DBL_MAX : -DBL_MAX;
    return x;
}

} // namespace kelvora::engine
