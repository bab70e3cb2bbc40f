// Building blocks of the query services: plain Python classes whose methods are C++
// functions, module-level imports made the way the host's `from ... import` makes them,
// and module globals read at call time so that a caller's replacement is honoured.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace kelvora::service {

namespace py = pybind11;

// `from module import name`: a missing name is the host's ImportError, not AttributeError.
inline py::object from_import(const char *module, const char *name) {
    py::module_ mod = py::module_::import(module);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v == nullptr) {
        // Only a missing name becomes ImportError; any other error of the lookup stands.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// A module global by name at call time, NameError when someone removed it.
inline py::object global(py::handle ns, const char *name) {
    PyObject *v = PyDict_GetItemWithError(ns.ptr(), py::str(name).ptr()); // borrowed
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// The module's API_PREFIX as an f-string renders it, followed by `suffix`.
inline py::str api_path(py::handle ns, const char *suffix) {
    PyObject *s = PyObject_Format(global(ns, "API_PREFIX").ptr(), nullptr);
    if (s == nullptr) throw py::error_already_set();
    py::str prefix = py::reinterpret_steal<py::str>(s);
    PyObject *joined = PyUnicode_Concat(prefix.ptr(), py::str(suffix).ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

// The host's truth value, its error passed on.
inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `k in container` as the host evaluates it.
inline bool contains(py::handle container, py::handle k) {
    int r = PySequence_Contains(container.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `a, b = value` as the host unpacks it, with the host's errors.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object out[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(iter.ptr());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(out[0]), std::move(out[1])};
}

// A new list of texts.
inline py::list str_list(std::initializer_list<const char *> items) {
    py::list out;
    for (const char *s : items) out.append(py::str(s));
    return out;
}

// The module's namespace, alive for the life of the process (the module is never freed).
inline py::handle module_dict(py::module_ &m) { return PyModule_GetDict(m.ptr()); }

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
void def_method(py::object &cls, const char *name, Func &&f, const Extra &...extra) {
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

inline void def_http_init(py::object &cls) {
    py::object fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&http_init_def, nullptr, nullptr));
    if (!fn) throw py::error_already_set();
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    cls.attr("__init__") = method;
}

} // namespace kelvora::service
