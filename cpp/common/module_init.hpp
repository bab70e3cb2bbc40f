// One-time module initialisation shared by every extension module of the package.
//
// The module body runs at most once per process. A repeated import in the same
// interpreter (after the module was dropped from sys.modules, or through importlib)
// yields the module object created first, without running the body again. Handing
// any other module object to the exec slot is refused with RuntimeError, and an import
// from a second interpreter is refused with ImportError before anything is imported,
// because the body keeps Python objects that belong to the first interpreter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace kelvora::glue {
// Gives the module's functions the host's errors for arguments that do not bind (glue_arguments.hpp).
inline void install_argument_checks(pybind11::module_ &m);
} // namespace kelvora::glue

namespace kelvora::detail {

// What pybind11's own module macros do before any binding code runs: find or create the
// interpreter's pybind11 internals (type registry, exception translators). Our PyInit_* is
// written by hand, so it has to do the same; the call lives in pybind11's detail namespace,
// and this is the one place that reaches it.
inline void prepare_pybind11() { pybind11::detail::ensure_internals(); }

using ModuleBody = void (*)(pybind11::module_ &);

struct ModuleInit {
    // One extension module per shared library, built with hidden visibility: this is that
    // module's record. The exec slot may be handed a module object that has no def at all.
    static inline ModuleInit *instance = nullptr;

    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    const char *qualname;
    ModuleBody body;
    PyInterpreterState *interp = nullptr;
    PyObject *module = nullptr; // strong reference, kept for the life of the process
    bool done = false;

    ModuleInit(const char *short_name, const char *qualified_name, ModuleBody fn)
        : def{PyModuleDef_HEAD_INIT, short_name, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
          slots{{Py_mod_create, reinterpret_cast<void *>(&create)},
                {Py_mod_exec, reinterpret_cast<void *>(&exec)},
                {0, nullptr}},
          qualname(qualified_name), body(fn) {
        def.m_slots = slots;
        instance = this;
    }

    PyObject *init() {
        PYBIND11_CHECK_PYTHON_VERSION
        return PyModuleDef_Init(&def);
    }

    static PyObject *create(PyObject *spec, PyModuleDef *) {
        ModuleInit *self = instance;
        PyInterpreterState *current = PyInterpreterState_Get();
        if (self->interp == nullptr) {
            self->interp = current;
        } else if (self->interp != current) {
            PyErr_Format(PyExc_ImportError,
                         "module '%s' can be imported into one interpreter per process only; "
                         "it was first imported into another interpreter",
                         self->qualname);
            return nullptr;
        }
        if (self->module != nullptr) {
            Py_INCREF(self->module);
            return self->module;
        }
        PyObject *name = PyObject_GetAttrString(spec, "name");
        if (name == nullptr) {
            return nullptr;
        }
        PyObject *mod = PyModule_NewObject(name);
        Py_DECREF(name);
        if (mod == nullptr) {
            return nullptr;
        }
        Py_INCREF(mod);
        self->module = mod;
        return mod;
    }

    static int exec(PyObject *mod) {
        ModuleInit *self = instance;
        if (mod != self->module) {
            PyErr_Format(PyExc_RuntimeError,
                         "module '%s' is already initialised; re-initialising it with another "
                         "module object is not supported",
                         self->qualname);
            return -1;
        }
        if (self->done) {
            return 0;
        }
        try {
            prepare_pybind11();
            auto m = pybind11::reinterpret_borrow<pybind11::module_>(mod);
            self->body(m);
            ::kelvora::glue::install_argument_checks(m);
            self->done = true;
            return 0;
        } catch (pybind11::error_already_set &e) {
            // The host's own error (a missing dependency, say) is what the importer sees.
            e.restore();
        } catch (pybind11::builtin_exception &e) {
            e.set_error();
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_ImportError, e.what());
        }
        return -1;
    }
};

} // namespace kelvora::detail

// KELVORA_MODULE(formula_guard, "kelvora.daily_factor_engine.formula_guard", m) { ...body... }
#define KELVORA_MODULE(name, qualname, variable)                                                  \
    static void kelvora_module_body_##name(::pybind11::module_ &);                                \
    static ::kelvora::detail::ModuleInit kelvora_module_init_##name{                              \
        #name, qualname, &kelvora_module_body_##name};                                            \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name();                                         \
    extern "C" PYBIND11_EXPORT PyObject *PyInit_##name() {                                        \
        return kelvora_module_init_##name.init();                                                 \
    }                                                                                             \
    static void kelvora_module_body_##name(::pybind11::module_ & variable)

// The definition of install_argument_checks, wherever this header is included first.
#include "glue.hpp"
