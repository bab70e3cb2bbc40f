// The small pieces of Python-protocol glue every module needs, each written once and each
// behaving as the host's own statement or builtin does: truth value, `in`, int(), two-item
// unpacking, `from ... import`, a module global read at call time, and the `with` statement.
//
// Conventions: a py::handle parameter is borrowed for the duration of the call; a
// `const py::object &` parameter is one the callee keeps a reference to. Every failure is
// the host's error, raised as py::error_already_set.
#pragma once

#include "module_init.hpp"

#include <pybind11/pybind11.h>
// try_translate_exceptions, used by translate_current_exception() only.
#include <pybind11/detail/exception_translation.h>

#include <utility>

namespace kelvora::glue {

namespace py = pybind11;

// ---- private interfaces, each reached from this one place ----------------------------------

// A name in the type's method resolution order, as the interpreter looks up a special method
// (no instance dict, no metaclass): CPython's _PyType_Lookup, which 3.11 offers no public
// equivalent of. Borrowed, or null when no class of the MRO defines it; never raises.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// Sets the Python error that pybind11's registered translators make of the C++ exception
// being handled (builtin_exception, std::exception, the modules' own translators), as it
// would when the exception left a bound function. pybind11 exposes this step only in its
// detail namespace. Call it from inside a catch block only.
inline void translate_current_exception() { py::detail::try_translate_exceptions(); }

// ---- basic protocol --------------------------------------------------------------------

// A new reference returned by the C API, or its pending error raised.
template <class T = py::object>
T steal(PyObject *result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<T>(result);
}

// The host's truth value (`if v:`), its error passed on.
inline bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `item in container` as the host evaluates it.
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The host's int(v): 2.9 gives 2, decimal text is parsed, and its own errors stand.
inline py::int_ host_int(py::handle v) { return steal<py::int_>(PyNumber_Long(v.ptr())); }

// `a, b = value` as the host unpacks it: through the iterator protocol, reading at most one
// item past the second, with the host's errors and messages.
inline std::pair<py::object, py::object> unpack2(py::handle value) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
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

// ---- the module's own namespace --------------------------------------------------------

// The extension module this code is linked into. Every extension is its own shared library
// built with hidden visibility, so ModuleInit's record is that module's; the module object
// is kept alive for the life of the process, and with it its namespace.
inline py::handle this_module() { return ::kelvora::detail::ModuleInit::instance->module; }

inline py::handle module_namespace() { return PyModule_GetDict(this_module().ptr()); }

// A module global read at call time, as a function of a Python module reads one, so that a
// caller's replacement is honoured; NameError when someone removed it.
inline py::object global(const char *name) {
    PyObject *v = PyDict_GetItemWithError(module_namespace().ptr(), py::str(name).ptr()); // borrowed
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// ---- the with statement ----------------------------------------------------------------

// A special method of `obj`, found on its type and bound to it as the with statement does;
// a null object when the type has none.
inline py::object lookup_special(py::handle obj, const char *name) {
    py::str key(name);
    PyObject *found = type_lookup(Py_TYPE(obj.ptr()), key.ptr()); // borrowed
    if (found == nullptr) return py::object();
    auto attr = py::reinterpret_borrow<py::object>(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return attr;
    return steal(get(found, obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}

// Runs one error through the scope's exit, as a with statement does: the error is the one
// being handled while the exit runs, so the exit sees it in sys.exc_info() and an error the
// exit raises carries it as its __context__. Returns true when the exit suppressed it;
// otherwise the original error is the caller's to propagate.
inline bool exit_with_error(py::handle exit, py::error_already_set &err) {
    py::object type = err.type(), value = err.value(), trace = err.trace();
    if (!value) value = py::none();
    // An error raised in C++ has no traceback yet.
    if (!trace) trace = py::none();
    PyObject *handled = PyErr_GetHandledException();
    PyErr_SetHandledException(value.ptr());
    PyObject *result = PyObject_CallFunctionObjArgs(exit.ptr(), type.ptr(), value.ptr(), trace.ptr(), nullptr);
    PyErr_SetHandledException(handled);
    Py_XDECREF(handled);
    return truthy(steal(result));
}

// `with cm as value: body(value)`, with the statement's semantics: __enter__ and __exit__
// looked up on the type (with its two refusals), __exit__ given the error in flight or
// three Nones, and a true result suppressing that error. A C++ exception that leaves the
// body is first made the Python error it stands for, so __exit__ is shown it too.
template <class Body>
void with_block(py::handle cm, Body &&body) {
    py::object enter = lookup_special(cm, "__enter__");
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object exit = lookup_special(cm, "__exit__");
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(cm.ptr())->tp_name);
        throw py::error_already_set();
    }
    const py::object value = enter();
    try {
        try {
            body(value);
        } catch (py::error_already_set &) {
            throw;
        } catch (...) {
            translate_current_exception();
            throw py::error_already_set();
        }
    } catch (py::error_already_set &err) {
        if (exit_with_error(exit, err)) return;
        throw;
    }
    steal(PyObject_CallFunctionObjArgs(exit.ptr(), Py_None, Py_None, Py_None, nullptr));
}

} // namespace kelvora::glue
