// Normalisation of "one name or several" arguments of the streamed query services.
#pragma once

#include "glue.hpp"

#include <pybind11/pybind11.h>

namespace kelvora::service {

namespace py = pybind11;

// None stays None; one text (a str subclass too) becomes a one-element list; any other
// iterable becomes a new list of its items, unchecked. A non-iterable is the host's
// TypeError from list().
inline py::object to_str_list(py::handle value) {
    if (value.is_none()) return py::none();
    if (PyUnicode_Check(value.ptr())) {
        py::list one(1);
        one[0] = py::reinterpret_borrow<py::object>(value);
        return one;
    }
    return glue::steal(PySequence_List(value.ptr()));
}

// Registers the module's `_to_str_list(value)`.
inline void def_to_str_list(py::module_ &m) {
    m.def(
        "_to_str_list", [](py::object value) { return to_str_list(value); }, py::arg("value"),
        "None stays None, one text becomes a one-element list, any other iterable a list.");
}

} // namespace kelvora::service
