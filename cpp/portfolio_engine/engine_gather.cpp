// Gathering one market matrix to the weight matrix's dates and instruments.
//
// Real market matrices cover the whole universe over many years; a strategy's weights cover
// some of its instruments, in their own order, over a later run of dates. The gather copies
// the requested cells into a new array of the source's own memory order: from a
// column-major source every requested instrument's run of consecutive dates is one memcpy,
// from a row-major one each date's requested instruments are loaded from one source row,
// and the kernel reads the copy in that order. Missing dates and
// instruments get the fill value. At a few thousand by a few thousand cells the copy is bound
// by memory and by the page faults of the fresh array, so it runs on a few threads, without
// the GIL.
#include "engine.hpp"
#include "glue.hpp"
#include "parallel.hpp"
#include "strided.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kelvora::engine {

using namespace pybind11::literals;

namespace {

// Output cells [at, at + len) of a line come from source cells [from, from + len) of the
// source line, or are filled when from < 0.
struct Run {
    py::ssize_t at, from, len;
};

std::vector<Run> runs_of(const py::ssize_t *pos, py::ssize_t n) {
    std::vector<Run> runs;
    for (py::ssize_t k = 0; k < n;) {
        py::ssize_t end = k + 1;
        if (pos[k] < 0) {
            while (end < n && pos[end] < 0) ++end;
            runs.push_back({k, -1, end - k});
        } else {
            while (end < n && pos[end] == pos[end - 1] + 1) ++end;
            runs.push_back({k, pos[k], end - k});
        }
        k = end;
    }
    return runs;
}

// The source read along its lines: a line is a column of a column-major matrix (a row of
// a row-major one), and row k of the view returned is line k.
template <typename T> StridedView<T> lines_of(const py::array &values, bool column_major) {
    const StridedView<T> v = strided_view<T>(values);
    return column_major ? v.transposed() : v;
}

template <typename T>
void gather_lines(const StridedView<T> &src, const std::vector<Run> &runs, const py::ssize_t *cell_pos,
                  const py::ssize_t *line_pos, py::ssize_t n_lines, py::ssize_t line_len, T fill, T *out,
                  int workers) {
    // Cells in another order than the source's (the columns of a row-major matrix, shuffled)
    // make runs of one cell: those are loaded one by one rather than copied run by run.
    const bool by_cell = static_cast<py::ssize_t>(runs.size()) * 4 > line_len;
    const bool all_present = std::none_of(cell_pos, cell_pos + line_len, [](py::ssize_t p) { return p < 0; });
    // Blocks of lines large enough to amortise the hand-out, small enough to balance.
    const py::ssize_t per_task = std::max<py::ssize_t>(1, (1 << 18) / std::max<py::ssize_t>(line_len, 1));
    const py::ssize_t tasks = (n_lines + per_task - 1) / per_task;
    parallel_for(tasks, workers, [&](std::ptrdiff_t task) {
        const py::ssize_t first = task * per_task;
        const py::ssize_t last = std::min(n_lines, first + per_task);
        for (py::ssize_t k = first; k < last; ++k) {
            T *dst = out + k * line_len;
            if (line_pos[k] < 0) {
                std::fill(dst, dst + line_len, fill);
                continue;
            }
            const StridedLine<T> line = src.row(line_pos[k]);
            if (by_cell) {
#if defined(__GNUC__)
                // The cells are read out of order, which the processor cannot stream: the next
                // line is asked for whole while this one is read.
                if (k + 1 < last && line_pos[k + 1] >= 0) {
                    const StridedLine<T> next = src.row(line_pos[k + 1]);
                    const std::ptrdiff_t span = src.cols * next.stride;
                    for (std::ptrdiff_t b = 0; b < span; b += 64) __builtin_prefetch(next.address(0) + b);
                }
#endif
                if (all_present && line.stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
                    for (py::ssize_t c = 0; c < line_len; ++c) dst[c] = load<T>(line.base + cell_pos[c] * sizeof(T));
                } else {
                    for (py::ssize_t c = 0; c < line_len; ++c) {
                        dst[c] = cell_pos[c] < 0 ? fill : load<T>(line.address(cell_pos[c]));
                    }
                }
                continue;
            }
            for (const Run &r : runs) {
                if (r.from < 0) {
                    std::fill(dst + r.at, dst + r.at + r.len, fill);
                } else if (line.stride == static_cast<std::ptrdiff_t>(sizeof(T))) {
                    std::memcpy(dst + r.at, line.address(r.from), static_cast<size_t>(r.len) * sizeof(T));
                } else {
                    // Copied as bytes: a numpy array need not be aligned.
                    for (py::ssize_t c = 0; c < r.len; ++c) {
                        std::memcpy(dst + r.at + c, line.address(r.from + c), sizeof(T));
                    }
                }
            }
        }
    });
}

// Positions as a contiguous, aligned intp vector, each in [-1, size). They are read through a
// plain pointer, so positions at an odd address are copied (ascontiguousarray keeps them there).
py::array_t<py::ssize_t, py::array::c_style> positions_arg(py::handle np, py::handle value, py::ssize_t size,
                                                          const char *what) {
    py::array_t<py::ssize_t, py::array::c_style> pos = np.attr("require")(
        np.attr("ascontiguousarray")(value, "dtype"_a = np.attr("intp")), "requirements"_a = "A");
    if (pos.ndim() != 1) throw py::value_error(std::string(what) + " positions must be one-dimensional");
    const py::ssize_t *p = pos.data();
    for (py::ssize_t k = 0; k < pos.shape(0); ++k) {
        if (p[k] < -1 || p[k] >= size) {
            throw py::index_error(std::string(what) + " position " + std::to_string(p[k]) + " is out of range for " +
                                  std::to_string(size) + " " + what);
        }
    }
    return pos;
}

py::array gather_matrix(py::handle module, py::object values_arg, py::object rows_arg, py::object cols_arg,
                        py::object fill_arg) {
    py::object np = module.attr("np");
    py::array values = py::reinterpret_borrow<py::object>(np.attr("asarray")(values_arg));
    if (values.ndim() != 2) throw py::value_error("expected a two-dimensional market matrix");
    const bool is_float = values.dtype().is(py::dtype::of<double>());
    const bool is_bool = values.dtype().is(py::dtype::of<bool>());
    if (!is_float && !is_bool) throw py::type_error("expected a float64 or bool market matrix");
    auto rows = positions_arg(np, rows_arg, values.shape(0), "rows");
    auto cols = positions_arg(np, cols_arg, values.shape(1), "columns");
    const double fill_value = is_float ? fill_arg.cast<double>() : 0.0;
    const bool fill_flag = is_bool && py::bool_(fill_arg).cast<bool>();

    const py::ssize_t n_rows = rows.shape(0), n_cols = cols.shape(0);
    // The copy keeps the source's memory order: contiguous dates stay contiguous.
    const bool column_major = std::abs(values.strides(0)) <= std::abs(values.strides(1));
    py::array out = np.attr("empty")(py::make_tuple(n_rows, n_cols), "dtype"_a = values.dtype(),
                                     "order"_a = column_major ? "F" : "C");
    if (n_rows == 0 || n_cols == 0) return out;

    const py::ssize_t *line_pos = column_major ? cols.data() : rows.data();
    const py::ssize_t *cell_pos = column_major ? rows.data() : cols.data();
    const py::ssize_t n_lines = column_major ? n_cols : n_rows;
    const py::ssize_t line_len = column_major ? n_rows : n_cols;
    void *dst = out.mutable_data();
    const StridedView<double> float_lines = is_float ? lines_of<double>(values, column_major) : StridedView<double>{};
    const StridedView<std::uint8_t> flag_lines =
        is_bool ? lines_of<std::uint8_t>(values, column_major) : StridedView<std::uint8_t>{};
    const double bytes = static_cast<double>(n_rows) * static_cast<double>(n_cols) * values.itemsize();
    {
        py::gil_scoped_release release;
        const std::vector<Run> runs = runs_of(cell_pos, line_len);
        const int workers = worker_count(bytes, 2.0 * (1 << 20));
        if (is_float) {
            gather_lines<double>(float_lines, runs, cell_pos, line_pos, n_lines, line_len, fill_value,
                                 static_cast<double *>(dst), workers);
        } else {
            gather_lines<std::uint8_t>(flag_lines, runs, cell_pos, line_pos, n_lines, line_len, fill_flag ? 1 : 0,
                                       static_cast<std::uint8_t *>(dst), workers);
        }
    }
    return out;
}

} // namespace

void register_gather(py::module_ &m) {
    m.def(
        "_gather_matrix",
        [](py::object values, py::object rows, py::object columns, py::object fill) {
            return gather_matrix(glue::this_module(), values, rows, columns, fill);
        },
        py::arg("values"), py::arg("rows"), py::arg("columns"), py::arg("fill"),
        "A new array of values[rows][:, columns] in the memory order of `values` (float64 or bool);\n"
        "position -1 selects a missing date or instrument, which gets `fill`.");
}

} // namespace kelvora::engine
