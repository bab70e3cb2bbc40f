// Building blocks of the query services: plain Python classes whose methods are C++
// functions, the shared constructor, the API paths the services ask for and the shapes of
// their answers. The generic protocol glue they use (module globals, truth values, imports,
// classes made by type()) is in glue.hpp.
#pragma once

#include "glue.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>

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

// A service's answer that is either the list itself or a dict holding it: the dict's "items",
// else its `other_key` when one is named, else an empty list. `get` is looked up once, as
// `getter = data.get` would.
inline py::object list_or_items(py::handle answer, const char *other_key = nullptr) {
    if (PyList_Check(answer.ptr())) return py::reinterpret_borrow<py::object>(answer);
    py::object get = answer.attr("get");
    py::object fallback = other_key == nullptr ? py::list() : get(other_key, py::list());
    return get("items", fallback);
}

// The constructor every service shares: the client is kept as `_http`, unchecked.
inline PyObject *http_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"http", nullptr};
    PyObject *http = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__init__", const_cast<char **>(kwlist), &http)) {
        return nullptr;
    }
    if (PyObject_SetAttrString(self, "_http", http) < 0) return nullptr;
    Py_RETURN_NONE;
}

inline PyMethodDef http_init_def = glue::init_method(
    &http_init, "__init__($self, /, http)\n--\n\nKeep ``http``, the package's HttpClient, as ``self._http``.");

// class `name`: a plain class deriving from object only, defined in module `m`, whose
// constructor keeps the client.
inline py::object make_class(py::module_ &m, const char *name, const char *doc) {
    return glue::make_class(m, name, py::make_tuple(glue::type_object(PyBaseObject_Type)), doc, http_init_def);
}

} // namespace kelvora::service
