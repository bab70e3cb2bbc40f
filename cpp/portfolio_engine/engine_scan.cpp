// Whole-matrix scans of the weight matrix, done in place on the caller's buffer: a float64
// DataFrame hands out its values as a Fortran-ordered view, so each scan walks columns when
// they are contiguous and rows otherwise.
#include "engine.hpp"
#include "glue.hpp"
#include "strided.hpp"

#include <cmath>
#include <limits>

namespace kelvora::engine {

namespace {

StridedView<double> strided(const py::array &a) {
    if (a.ndim() != 2 || !a.dtype().is(py::dtype::of<double>())) {
        throw py::value_error("expected a two-dimensional float64 array");
    }
    return strided_view<double>(a);
}

} // namespace

py::object float_frame_values(py::handle module, py::handle frame) {
    py::object pd = module.attr("pd");
    if (!py::isinstance(frame, pd.attr("DataFrame"))) return py::none();
    // Every column float64, as `(frame.dtypes == np.float64).all()` asks, without building a
    // Series of thousands of comparisons on every call: numpy's float64 dtype is one shared
    // object, so identity answers for nearly every column and equality decides the rest.
    py::object float64 = module.attr("np").attr("dtype")("float64");
    py::array dtypes = py::reinterpret_borrow<py::object>(frame.attr("dtypes").attr("to_numpy")());
    if (dtypes.ndim() != 1 || dtypes.dtype().kind() != 'O') return py::none();
    const auto *column_dtypes = static_cast<PyObject *const *>(dtypes.data());
    const py::ssize_t stride = dtypes.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
    for (py::ssize_t j = 0; j < dtypes.shape(0); ++j) {
        PyObject *dtype = column_dtypes[j * stride];
        if (dtype == float64.ptr()) continue;
        if (!glue::compare(dtype, Py_EQ, float64)) return py::none();
    }
    py::array values = py::reinterpret_borrow<py::object>(frame.attr("to_numpy")());
    if (values.ndim() != 2 || !values.dtype().is(py::dtype::of<double>())) return py::none();
    return values;
}

namespace {

// One flag per row of `w`: does it hold any value that is not NaN? Walks the buffer in its
// own order, so a column scan is this on the transposed view.
std::vector<char> lines_with_value(const StridedView<double> &w) {
    std::vector<char> has(static_cast<size_t>(w.rows), 0);
    py::gil_scoped_release release;
    if (w.column_major()) {
        // Most rows find a value in the first few columns; only the rest are scanned further.
        std::vector<py::ssize_t> pending;
        pending.reserve(static_cast<size_t>(w.rows));
        for (py::ssize_t i = 0; i < w.rows; ++i) pending.push_back(i);
        for (py::ssize_t j = 0; j < w.cols && !pending.empty(); ++j) {
            size_t keep = 0;
            for (py::ssize_t i : pending) {
                if (!std::isnan(w(i, j))) {
                    has[static_cast<size_t>(i)] = 1;
                } else {
                    pending[keep++] = i;
                }
            }
            pending.resize(keep);
        }
    } else {
        for (py::ssize_t i = 0; i < w.rows; ++i) {
            for (py::ssize_t j = 0; j < w.cols; ++j) {
                if (!std::isnan(w(i, j))) {
                    has[static_cast<size_t>(i)] = 1;
                    break;
                }
            }
        }
    }
    return has;
}

} // namespace

std::vector<char> rows_with_value(const py::array &values) { return lines_with_value(strided(values)); }

std::vector<char> columns_with_value(const py::array &values) {
    return lines_with_value(strided(values).transposed());
}

WeightFigures weight_figures(const py::array &values) {
    const StridedView<double> w = strided(values);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    WeightFigures out{nan, nan};
    if (w.rows == 0) return out;
    py::gil_scoped_release release;
    std::vector<long long> finite(static_cast<size_t>(w.rows), 0);
    std::vector<double> change(static_cast<size_t>(w.rows), 0.0);
    // Per row, the columns are added in column order whichever way the buffer is walked.
    if (w.column_major()) {
        for (py::ssize_t j = 0; j < w.cols; ++j) {
            double prev = 0.0;
            for (py::ssize_t i = 0; i < w.rows; ++i) {
                const double v = w(i, j);
                finite[static_cast<size_t>(i)] += std::isfinite(v) ? 1 : 0;
                const double z = nan_to_num(v);
                if (i > 0) change[static_cast<size_t>(i)] += std::fabs(z - prev);
                prev = z;
            }
        }
    } else {
        for (py::ssize_t i = 0; i < w.rows; ++i) {
            long long count = 0;
            double sum = 0.0;
            for (py::ssize_t j = 0; j < w.cols; ++j) {
                const double v = w(i, j);
                count += std::isfinite(v) ? 1 : 0;
                if (i > 0) sum += std::fabs(nan_to_num(v) - nan_to_num(w(i - 1, j)));
            }
            finite[static_cast<size_t>(i)] = count;
            change[static_cast<size_t>(i)] = sum;
        }
    }
    long long total = 0;
    for (long long c : finite) total += c;
    out.holding_count = static_cast<double>(total) / static_cast<double>(w.rows);
    if (w.rows > 1) {
        double sum = 0.0;
        for (py::ssize_t i = 1; i < w.rows; ++i) sum += change[static_cast<size_t>(i)];
        out.turnover = sum / static_cast<double>(w.rows - 1) / 2.0;
    }
    return out;
}

} // namespace kelvora::engine
