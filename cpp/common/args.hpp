// Argument checks shared by every public function of the package.
//
// Text, bytes, dict and list parameters take the exact built-in type only (a subclass
// is refused), None only where the parameter is optional. Whole-number parameters take
// anything the host's int() takes from a number, floats anything float() takes. Declare
// such parameters as py::object so that these checks, not pybind11's overload
// resolution, decide what is accepted and what the error says.
#pragma once

#include "glue.hpp"

#include <pybind11/pybind11.h>

namespace kelvora::args {

namespace py = pybind11;

[[noreturn]] inline void raise_type(const char *name, const char *expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

inline void require_str(py::handle v, const char *name, bool optional = false) {
    if (PyUnicode_CheckExact(v.ptr()) || (optional && v.is_none())) return;
    raise_type(name, "str", v);
}

inline void require_bytes(py::handle v, const char *name, bool optional = false) {
    if (PyBytes_CheckExact(v.ptr()) || (optional && v.is_none())) return;
    raise_type(name, "bytes", v);
}

inline void require_dict(py::handle v, const char *name, bool optional = false) {
    if (PyDict_CheckExact(v.ptr()) || (optional && v.is_none())) return;
    raise_type(name, "dict", v);
}

inline void require_list(py::handle v, const char *name, bool optional = false) {
    if (PyList_CheckExact(v.ptr()) || (optional && v.is_none())) return;
    raise_type(name, "list", v);
}

// The host's int() of a number: 2.9 gives 2, True gives 1. Text and bytes are refused even
// though int() would parse them, because the parameter is declared as a number.
inline py::int_ to_int(py::handle v, const char *name) {
    PyObject *o = v.ptr();
    if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::int_>(v);
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || nb == nullptr ||
        (nb->nb_int == nullptr && nb->nb_index == nullptr)) {
        raise_type(name, "int", v);
    }
    return glue::host_int(v);
}

inline long long to_long_long(py::handle v, const char *name) {
    py::int_ i = to_int(v, name);
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// The host's float(): its own TypeError or ValueError stands.
inline double to_double(py::handle v) {
    double r = PyFloat_AsDouble(v.ptr());
    if (r == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

} // namespace kelvora::args
