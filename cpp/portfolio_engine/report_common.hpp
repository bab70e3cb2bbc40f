// Helpers shared by the report and chart functions of the engine module.
//
// The chart code calls the module's own functions through the module namespace at
// call time, so that a caller who replaces one (a test observing a panel, a user
// restyling the table) is honoured, exactly as a global lookup would be.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace kelvora::engine {

namespace py = pybind11;

inline constexpr const char *kEngineModuleName = "kelvora.backtest._portfolio_engine";

// The engine module as the importer sees it (the entry in sys.modules).
inline py::module_ engine_module() { return py::module_::import(kEngineModuleName); }

// A name of the module namespace, looked up now: functions, constants, the lock and the
// names the module imported (pd, np, safe_sharpe, _with_datetime_index, ...).
inline py::object engine_attr(const char *name) { return engine_module().attr(name); }

// The host's truth value of an object (a pandas `empty` flag, a `compact` argument).
inline bool truth(py::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// matplotlib with the off-screen backend selected, then pyplot. Done on every chart call
// so that loading the module never needs the plotting library.
inline py::module_ import_pyplot() {
    py::module_ mpl = py::module_::import("matplotlib");
    mpl.attr("use")("Agg");
    return py::module_::import("matplotlib.pyplot");
}

// Holds the module's plot lock for one scope and releases it on every way out. The lock
// is read from the namespace when the scope opens and the same object is released.
class PlotLockScope {
  public:
    PlotLockScope() : lock_(engine_attr("_MATPLOTLIB_PLOT_LOCK")) {
        // A blocking RLock acquire releases the GIL while it waits.
        lock_.attr("__enter__")();
    }
    PlotLockScope(const PlotLockScope &) = delete;
    PlotLockScope &operator=(const PlotLockScope &) = delete;

    // Releasing on the normal path lets an error of the release itself reach the caller.
    void release() {
        if (!held_) return;
        held_ = false;
        lock_.attr("__exit__")(py::none(), py::none(), py::none());
    }

    ~PlotLockScope() {
        if (!held_) return;
        held_ = false;
        // Unwinding from an error: the pending Python error is held by the exception
        // object, so the interpreter's error indicator is clear here and the call is safe.
        try {
            lock_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (py::error_already_set &) {
            // The original error is the one the caller must see.
        }
    }

  private:
    py::object lock_;
    bool held_ = true;
};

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
