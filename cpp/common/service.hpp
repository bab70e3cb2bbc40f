// Building blocks of the query services: plain Python classes whose methods are C++
// functions, the shared constructor, and the API paths the services ask for. The generic
// protocol glue they use (module globals, truth values, imports) is in glue.hpp.
#pragma once

#include "glue.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace kelvora::service {

namespace py = pybind11;

// The module's API_PREFIX as an f-string renders it, followed by `suffix`.
inline py::str api_path(const char *suffix) {
    py::str prefix = glue::steal<py::str>(PyObject_Format(glue::global("API_PREFIX").ptr(), nullptr));
    return glue::steal<py::str>(PyUnicode_Concat(prefix.ptr(), py::str(suffix).ptr()));
}

// A new list of texts.
inline py::list str_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *s : items) out.append(py::str(s));
    return out;
}

// class `name`: a plain class deriving from object only, defined in module `m`.
inline py::object make_class(py::module_ &m, const char *name, const char *doc) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object base = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    py::object cls = type(name, py::make_tuple(base), ns);
    m.attr(name) = cls;
    return cls;
}

// Binds `f` as an ordinary method of the plain class `cls`: `self` comes first, the
// remaining parameters are the py::arg extras, positional or keyword.
template <typename Func, typename... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function fn(std::forward<Func>(f), py::name(name), py::is_method(cls), extra...);
    cls.attr(name) = fn;
}

// The constructor every service shares: the client is kept as `_http`, unchecked.
// Written against the C API because pybind11 treats any function named __init__ as the
// constructor of one of its own types, which a plain class is not.
inline PyObject *http_init(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"self", "http", nullptr};
    PyObject *self = nullptr;
    PyObject *http = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:__init__", const_cast<char **>(kwlist), &self, &http)) {
        return nullptr;
    }
    if (PyObject_SetAttrString(self, "_http", http) < 0) return nullptr;
    Py_RETURN_NONE;
}

inline PyMethodDef http_init_def = {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&http_init)),
                                    METH_VARARGS | METH_KEYWORDS,
                                    "__init__(self, http)\n--\n\nKeep ``http``, the package's HttpClient, as "
                                    "``self._http``."};

inline void def_http_init(py::handle cls) {
    py::object fn = glue::steal(PyCFunction_NewEx(&http_init_def, nullptr, nullptr));
    cls.attr("__init__") = glue::steal(PyInstanceMethod_New(fn.ptr()));
}

} // namespace kelvora::service
