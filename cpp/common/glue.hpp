// The small pieces of Python-protocol glue every module needs, each written once and each
// behaving as the host's own statement or builtin does: truth value, `in`, comparisons, int(),
// two-item unpacking, `from ... import`, a bytes-like object's memory, a class made by type(),
// a module global read at call time, and the `with` statement.
//
// Conventions for parameters throughout the package: a helper that only uses an object during
// the call takes a py::handle (borrowed), or a const reference to the pybind11 type it needs
// (const py::array &, say); one that keeps it past the call takes a py::object by value and
// moves it into place. The functions bound with pybind11, and the C++ entry points
// that stand in for them, take py::object, by value or by const reference alike (pybind11 holds
// the reference for the call either way), so that the checks of args.hpp, not pybind11's
// overload matching, decide what is accepted. Every failure is the host's error, raised as
// py::error_already_set.
#pragma once

#include "module_init.hpp"

#include <pybind11/pybind11.h>
// try_translate_exceptions, used by translate_current_exception() only.
#include <pybind11/detail/exception_translation.h>

#include <initializer_list>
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

// Shrinks or grows a bytes object that no one else has seen yet (`bytes` holds its only
// reference): CPython's _PyBytes_Resize, the one way to hand out a buffer filled in place
// without copying it. On failure the object is freed, `bytes` is null and the error raised.
inline void resize_new_bytes(PyObject *&bytes, Py_ssize_t size) {
    if (_PyBytes_Resize(&bytes, size) != 0) throw py::error_already_set();
}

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

// `name` of the imported module `mod` (called `module`), as `from module import name` reads
// it: a missing name is the host's ImportError, not AttributeError.
inline py::object imported_name(py::handle mod, const char *module, const char *name) {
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

// `from module import name`.
inline py::object from_import(const char *module, const char *name) {
    return imported_name(py::module_::import(module), module, name);
}

// `from module import a, b, ...` at the top of module `m`: each name bound in m's namespace.
inline void from_import_into(py::module_ &m, const char *module, std::initializer_list<const char *> names) {
    py::module_ mod = py::module_::import(module);
    for (const char *name : names) m.attr(name) = imported_name(mod, module, name);
}

// `a <op> b` (op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE) taken as a truth value, as
// the host does in an `if`: identical objects are equal without asking them.
inline bool compare(py::handle a, int op, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// ---- a bytes-like object's memory --------------------------------------------------------

// The memory of a bytes-like object, viewed without a copy while this holder lives: the buffer
// protocol's acquire, and its release on every way out. An empty holder views nothing
// (data() null, size() 0).
class BufferView {
  public:
    BufferView() = default;
    // `obj`'s memory; an object without one is the host's error (TypeError, BufferError).
    explicit BufferView(py::handle obj, int flags = PyBUF_SIMPLE) {
        if (!try_acquire(obj, flags)) throw py::error_already_set();
    }
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView &) = delete;
    BufferView &operator=(const BufferView &) = delete;

    // For an empty holder: views `obj`'s memory, or returns false with the host's error set,
    // for callers that report the refusal in their own words.
    bool try_acquire(py::handle obj, int flags = PyBUF_SIMPLE) {
        if (PyObject_GetBuffer(obj.ptr(), &view_, flags) != 0) return false;
        held_ = true;
        return true;
    }

    const char *data() const { return static_cast<const char *>(view_.buf); }
    Py_ssize_t size() const { return view_.len; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// ---- plain Python classes -------------------------------------------------------------------

// The Python object of a C API type (`type`, `object`, `int`, ...).
inline py::object type_object(PyTypeObject &type) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&type));
}

// The method table entry of a class's __init__ written against the C API: `fn` receives the
// instance first and the call's arguments after it, and `doc` opens with the signature,
// "__init__($self, /, ...)\n--\n\n".
inline PyMethodDef init_method(PyCFunctionWithKeywords fn, const char *doc) {
    return {"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

// `class name(*bases)` as a class statement in module `m` makes it, through the host's type(),
// bound as m.name. Its __init__ is `init`, a method descriptor of the class as a C type's
// methods are (so inspect.signature reads the class's signature from it): pybind11 takes any
// cpp_function named __init__ for the constructor of one of its own types and would write
// into the instance as if it were one, which a class made by type() is not. Other methods are
// bound with def_method. `init` must outlive the class (a static).
inline py::object make_class(py::module_ &m, const char *name, py::handle bases, const char *doc,
                             PyMethodDef &init) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    py::object cls = type_object(PyType_Type)(name, bases, ns);
    cls.attr("__init__") = steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &init));
    m.attr(name) = cls;
    return cls;
}

// The attribute that names a method's first parameter `self`, positional or keyword, as a
// Python method's is (`Cls.method(self=obj)` binds). pybind11 names it only on meeting a
// py::arg, so a method without other parameters would keep a nameless self that no keyword
// reaches. Give it after py::is_method.
struct named_self {};

} // namespace kelvora::glue

template <>
struct pybind11::detail::process_attribute<kelvora::glue::named_self>
    : process_attribute_default<kelvora::glue::named_self> {
    static void init(const kelvora::glue::named_self &, function_record *r) { append_self_arg_if_needed(r); }
};

namespace kelvora::glue {

// Binds `f` as an ordinary method of `cls`, a class made by make_class: `self` comes first,
// positional or keyword, and the remaining parameters are the py::arg extras.
template <typename Func, typename... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    cls.attr(name) = py::cpp_function(std::forward<Func>(f), py::name(name), py::is_method(cls), named_self{}, extra...);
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

// Arguments that do not bind: the host's errors (install_argument_checks).
#include "glue_arguments.hpp"
