// Helpers shared by the report and chart functions of the engine module.
//
// The chart code calls the module's own functions through glue::global at call time, so
// that a caller who replaces one (a test observing a panel, a user restyling the table) is
// honoured, exactly as a global lookup would be.
#pragma once

#include "glue.hpp"

#include <pybind11/pybind11.h>

#include <utility>

namespace kelvora::engine {

namespace py = pybind11;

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
