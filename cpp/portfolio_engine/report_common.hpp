// Helpers shared by the statistics, report and chart functions of the engine module.
//
// The chart code calls the module's own functions through glue::global at call time, so
// that a caller who replaces one (a test observing a panel, a user restyling the table) is
// honoured, exactly as a global lookup would be.
#pragma once

#include "args.hpp"
#include "glue.hpp"

#include <pybind11/pybind11.h>

#include <limits>
#include <utility>

namespace kelvora::engine {

namespace py = pybind11;

// A figure that cannot be computed, as numpy and pandas answer it.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `values.replace([np.inf, -np.inf], np.nan)`: an infinite value is read as missing, so the
// figures taken afterwards skip it as they skip NaN instead of turning infinite themselves.
inline py::object infinities_to_nan(py::handle values) {
    py::list infinities;
    infinities.append(py::float_(std::numeric_limits<double>::infinity()));
    infinities.append(py::float_(-std::numeric_limits<double>::infinity()));
    return values.attr("replace")(infinities, py::module_::import("numpy").attr("nan"));
}

// The finite values of a column: infinities and NaN dropped.
inline py::object finite_values(py::handle column) { return infinities_to_nan(column).attr("dropna")(); }

// matplotlib with the off-screen backend selected, then pyplot. Done on every chart call
// so that loading the module never needs the plotting library.
inline py::module_ import_pyplot() {
    py::module_ mpl = py::module_::import("matplotlib");
    mpl.attr("use")("Agg");
    return py::module_::import("matplotlib.pyplot");
}

// `with _MATPLOTLIB_PLOT_LOCK: body()`. The lock is read from the namespace when the block
// opens and the same object is released; a blocking RLock acquire releases the GIL while it
// waits.
template <class Body>
void with_plot_lock(Body &&body) {
    glue::with_block(glue::global("_MATPLOTLIB_PLOT_LOCK"), [&](py::handle) { body(); });
}

// Declared types of the text arguments both charts take, tested in parameter order; the
// first failure is reported.
inline void check_chart_texts(py::handle strategy_name, py::handle plot_title, py::handle image_kind,
                              py::handle benchmark_name) {
    args::require_str(strategy_name, "strategy_name");
    args::require_str(plot_title, "plot_title", /*optional=*/true);
    args::require_str(image_kind, "image_kind");
    args::require_str(benchmark_name, "benchmark_name");
}

// The public chart entries, once their arguments are checked: the chart body `body` drawn
// with `kwargs` under the plot lock, and {path_key: str(save_path)} as the answer. The body is
// looked up once the lock is held, so a thread that waited for it calls the body that stands
// in the namespace when its turn comes.
inline py::dict draw_locked(const char *body, const char *path_key, const py::dict &kwargs) {
    with_plot_lock([&] { glue::global(body)(**kwargs); });
    py::dict result;
    result[path_key] = py::str(kwargs["save_path"]);
    return result;
}

// Closes a pyplot figure when a drawing or saving step fails, so a failed chart leaves no
// figure registered with pyplot. The success path closes the figure itself.
class FigureCloser {
  public:
    FigureCloser(py::object plt, py::object fig) : plt_(std::move(plt)), fig_(std::move(fig)) {}
    FigureCloser(const FigureCloser &) = delete;
    FigureCloser &operator=(const FigureCloser &) = delete;

    // Close now, on the success path: an error of close itself reaches the caller.
    void close() {
        if (fig_.is_none()) return;
        py::object fig = std::move(fig_);
        fig_ = py::none();
        plt_.attr("close")(fig);
    }

    ~FigureCloser() {
        if (fig_.is_none()) return;
        try {
            plt_.attr("close")(fig_);
        } catch (py::error_already_set &) {
        }
    }

  private:
    py::object plt_;
    py::object fig_;
};

} // namespace kelvora::engine
