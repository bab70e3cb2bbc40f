// Arguments that do not bind, reported as the host reports them: part of the glue, kept in a
// header of its own because it is the one large piece of it. glue.hpp includes it, so every
// module that includes the glue has it.
#pragma once

#include "glue.hpp"

// ---- arguments that do not bind: the host's errors -------------------------------------
//
// A call pybind11 cannot bind fails with "incompatible function arguments" followed by the
// repr of every argument passed (kilobytes for a few DataFrames) and never names the missing
// or misspelt argument. Each function of a module therefore gets a check in front of its
// entry point, installed when the module's body has run: it binds the call's arguments by
// position and name as the host binds them for a Python function with the same signature,
// and when they do not bind raises the host's TypeError, in the host's order (unexpected or
// repeated keywords as they come, then too many positional arguments, then missing ones).
// A call that binds reaches the original entry point untouched. The function objects stay
// the same objects, with the same name, docstring and signature.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::glue {

namespace binding {

// -- private interfaces, each reached from this one place --

// pybind11 keeps a function's parameters in its function record, the object a function it
// made holds as its self; the record and the way to recognise it live in pybind11's detail
// namespace only.
using Record = py::detail::function_record;

inline const Record *record_of(PyObject *self) { return py::detail::function_record_ptr_from_PyObject(self); }

// The record of a function already known to be pybind11's, without the type test, on every call.
inline const Record &known_record(PyObject *self) {
    return *reinterpret_cast<py::detail::function_record_PyObject *>(self)->cpp_func_rec;
}

// The entry point pybind11 gives every function it makes, a protected member of cpp_function
// that a derived class may name. Each extension has its own copy, so comparing with it also
// tells this module's functions from another module's.
struct Pybind11Entry : py::cpp_function {
    static constexpr auto entry = &py::cpp_function::dispatcher;
};

// A builtin function's or method descriptor's pointer to its PyMethodDef, which the host
// follows to the entry point at each call: a field of CPython's structures, with no API to
// set it.
inline PyMethodDef *&method_def(PyCFunctionObject *fn) { return fn->m_ml; }
inline PyMethodDef *&method_def(PyMethodDescrObject *descr) { return descr->d_method; }

// -- the parameters of one function --
//
// size() parameters, the first positional() of them positional (the rest keyword-only), the
// first positional_only() of those positional-only.

struct RecordParams {
    const Record &rec;
    std::size_t size() const { return rec.nargs; }
    std::size_t positional() const { return rec.nargs_pos; }
    std::size_t positional_only() const { return rec.nargs_pos_only; }
    bool has_default(std::size_t i) const { return i < rec.args.size() && rec.args[i].value; }
    // A parameter bound without py::arg is called what the docstring's signature calls it.
    std::string name(std::size_t i) const {
        if (i < rec.args.size() && rec.args[i].name != nullptr) return rec.args[i].name;
        if (i == 0 && rec.is_method) return "self";
        return "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
    }
    bool named(std::size_t i, std::string_view keyword) const {
        if (i < rec.args.size() && rec.args[i].name != nullptr) return rec.args[i].name == keyword;
        return name(i) == keyword;
    }
};

// A C-API function's parameters as the host reads its text signature.
struct SignatureParams {
    std::vector<std::string> names;
    std::vector<bool> defaults;
    std::size_t npos = 0;
    std::size_t nposonly = 0;
    std::size_t size() const { return names.size(); }
    std::size_t positional() const { return npos; }
    std::size_t positional_only() const { return nposonly; }
    bool has_default(std::size_t i) const { return defaults[i]; }
    const std::string &name(std::size_t i) const { return names[i]; }
    bool named(std::size_t i, std::string_view keyword) const { return names[i] == keyword; }
};

// Which parameters have a value: a bit each, on the stack for the usual number of them, so
// that a call with keywords allocates nothing.
class Bound {
public:
    explicit Bound(std::size_t n) {
        if (n > 64) many_.assign(n, 0);
    }
    bool operator[](std::size_t i) const { return many_.empty() ? ((few_ >> i) & 1u) != 0 : many_[i] != 0; }
    void set(std::size_t i) {
        if (many_.empty()) few_ |= std::uint64_t{1} << i;
        else many_[i] = 1;
    }

private:
    std::uint64_t few_ = 0;
    std::vector<char> many_;
};

// -- the host's messages --

[[noreturn]] inline void fail() { throw py::error_already_set(); }

// 'a' / 'a' and 'b' / 'a', 'b', and 'c': each name as its repr.
inline py::str name_list(const std::vector<std::string> &names) {
    std::vector<py::object> reprs;
    for (const std::string &n : names) reprs.push_back(steal(PyObject_Repr(py::str(n).ptr())));
    const std::size_t len = reprs.size();
    if (len == 1) return py::reinterpret_borrow<py::str>(reprs[0]);
    py::str tail = steal<py::str>(PyUnicode_FromFormat(len == 2 ? "%U and %U" : ", %U, and %U",
                                                       reprs[len - 2].ptr(), reprs[len - 1].ptr()));
    if (len == 2) return tail;
    py::list head;
    for (std::size_t i = 0; i + 2 < len; ++i) head.append(reprs[i]);
    return steal<py::str>(PyUnicode_Concat(py::str(", ").attr("join")(head).ptr(), tail.ptr()));
}

template <class Params>
[[noreturn]] void raise_missing(const Params &p, const py::str &qualname, const Bound &bound,
                                std::size_t from, std::size_t to, const char *kind) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < to; ++i)
        if (!bound[i] && !p.has_default(i)) names.push_back(p.name(i));
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", qualname.ptr(),
                 static_cast<Py_ssize_t>(names.size()), kind, names.size() == 1 ? "" : "s",
                 name_list(names).ptr());
    fail();
}

template <class Params>
[[noreturn]] void raise_too_many(const Params &p, const py::str &qualname, const Bound &bound,
                                 std::size_t given) {
    const std::size_t npos = p.positional();
    std::size_t defaults = 0, kwonly_given = 0;
    for (std::size_t i = 0; i < npos; ++i) defaults += p.has_default(i) ? 1 : 0;
    for (std::size_t i = npos; i < p.size(); ++i) kwonly_given += bound[i] ? 1 : 0;
    auto count = [](std::size_t n) { return static_cast<Py_ssize_t>(n); };
    py::str takes = defaults ? steal<py::str>(PyUnicode_FromFormat("from %zd to %zd", count(npos - defaults), count(npos)))
                             : steal<py::str>(PyUnicode_FromFormat("%zd", count(npos)));
    const bool plural = defaults != 0 || npos != 1;
    py::str kwonly = kwonly_given
                         ? steal<py::str>(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                               given != 1 ? "s" : "", count(kwonly_given),
                                                               kwonly_given != 1 ? "s" : ""))
                         : py::str("");
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", qualname.ptr(),
                 takes.ptr(), plural ? "s" : "", count(given), kwonly.ptr(),
                 given == 1 && !kwonly_given ? "was" : "were");
    fail();
}

// A keyword that names no parameter: the positional-only parameters it names, if any.
template <class Params>
void raise_positional_only_as_keyword(const Params &p, const py::str &qualname, PyObject *const *keywords,
                                      Py_ssize_t nkw) {
    py::list names;
    for (std::size_t i = 0; i < p.positional_only(); ++i) {
        const py::str name(p.name(i));
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            const int same = PyObject_RichCompareBool(name.ptr(), keywords[k], Py_EQ);
            if (same < 0) fail();
            if (same) names.append(keywords[k]);
        }
    }
    if (names.empty()) return;
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 qualname.ptr(), py::str(", ").attr("join")(names).ptr());
    fail();
}

// A keyword that names no parameter. From 3.13 on the host suggests the parameter it most
// likely meant, found among those that may be named, by the interpreter's own measure (which
// only its _suggestions module exposes).
template <class Params>
[[noreturn]] void raise_unexpected_keyword(const Params &p, const py::str &qualname, PyObject *keyword) {
#if PY_VERSION_HEX >= 0x030D0000
    if (p.size() > p.positional_only()) {
        py::list candidates;
        for (std::size_t i = p.positional_only(); i < p.size(); ++i) candidates.append(py::str(p.name(i)));
        PyObject *suggestion = nullptr;
        if (PyObject *module = PyImport_ImportModule("_suggestions")) {
            suggestion = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates.ptr(), keyword);
            Py_DECREF(module);
        }
        if (suggestion == nullptr) PyErr_Clear(); // as the host: no suggestion rather than another error
        if (suggestion != nullptr && suggestion != Py_None) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                         qualname.ptr(), keyword, suggestion);
            Py_DECREF(suggestion);
            fail();
        }
        Py_XDECREF(suggestion);
    }
#else
    (void)p;
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname.ptr(), keyword);
    fail();
}

// Binds `given` positional arguments and the keyword names `keywords` to the parameters `p` as
// the host binds a call of a Python function (CPython's initialize_locals); raises its error
// when they do not bind. `qualname()` names the function in the message.
template <class Params, class Qualname>
void check(const Params &p, const Qualname &qualname, Py_ssize_t given_args, PyObject *const *keywords,
           Py_ssize_t nkw) {
    const std::size_t n = p.size(), npos = p.positional();
    const auto given = static_cast<std::size_t>(given_args);
    if (nkw == 0 && given <= npos) {
        std::size_t i = given;
        while (i < n && p.has_default(i)) ++i;
        if (i == n) return; // the common call: nothing more to look at
    }
    Bound bound(n);
    for (std::size_t i = 0, end = std::min(given, npos); i < end; ++i) bound.set(i);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = keywords[k];
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", qualname().ptr());
            fail();
        }
        // The whole keyword, embedded NULs included: "digits\0" names no parameter.
        std::size_t j = n;
        Py_ssize_t size = 0;
        if (const char *text = PyUnicode_AsUTF8AndSize(keyword, &size)) {
            const std::string_view whole(text, static_cast<std::size_t>(size));
            for (j = p.positional_only(); j < n && !p.named(j, whole); ++j) {
            }
        } else {
            PyErr_Clear(); // not encodable (a lone surrogate), so no parameter's name
        }
        if (j == n) {
            const py::str name = qualname();
            raise_positional_only_as_keyword(p, name, keywords, nkw);
            raise_unexpected_keyword(p, name, keyword);
        }
        if (bound[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname().ptr(), keyword);
            fail();
        }
        bound.set(j);
    }
    if (given > npos) raise_too_many(p, qualname(), bound, given);
    for (std::size_t i = given; i < npos; ++i)
        if (!bound[i] && !p.has_default(i)) raise_missing(p, qualname(), bound, 0, npos, "positional");
    for (std::size_t i = npos; i < n; ++i)
        if (!bound[i] && !p.has_default(i)) raise_missing(p, qualname(), bound, npos, n, "keyword-only");
}

// -- pybind11's functions --

// The host's qualified name: a method (or any function whose scope is a class) is Class.name.
inline py::str record_qualname(const Record &rec) {
    if (rec.scope && PyType_Check(rec.scope.ptr()))
        return steal<py::str>(PyUnicode_FromFormat("%S.%s", rec.scope.attr("__qualname__").ptr(), rec.name));
    return py::str(rec.name);
}

inline PyObject *checked_pybind11_entry(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Record &rec = known_record(self);
    // An overload added later is pybind11's to choose among; the check was for one signature.
    if (rec.next == nullptr) {
        try {
            check(RecordParams{rec}, [&] { return record_qualname(rec); }, PyVectorcall_NARGS(nargsf),
                  kwnames ? PySequence_Fast_ITEMS(kwnames) : nullptr, kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        } catch (...) {
            translate_current_exception();
            return nullptr;
        }
    }
    return Pybind11Entry::entry(self, args, nargsf, kwnames);
}

template <class F>
PyCFunction as_pycfunction(F *f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// pybind11 makes a PyMethodDef of its own for every function, and the host reads its entry
// point at each call: the check takes the entry's place. A function with overloads or with
// *args or **kwargs is left to pybind11.
inline void check_pybind11_function(PyCFunctionObject *fn) {
    PyMethodDef *def = method_def(fn);
    if (def->ml_meth != as_pycfunction(Pybind11Entry::entry) || def->ml_flags != (METH_FASTCALL | METH_KEYWORDS))
        return;
    const Record *rec = record_of(fn->m_self);
    if (rec == nullptr || rec->next != nullptr || rec->has_args || rec->has_kwargs) return;
    def->ml_meth = as_pycfunction(&checked_pybind11_entry);
}

// -- C-API methods (METH_VARARGS | METH_KEYWORDS) of the module's classes --
//
// Their entry point is handed no trace of which function was called, so each checked one gets
// an entry of its own from a small fixed set, and a PyMethodDef of ours (the original's name,
// flags and docstring, so its name and signature stay) that its function object points to.

struct CMethod {
    PyCFunctionWithKeywords original;
    PyMethodDef def;
    SignatureParams params;
    std::string qualname;
    bool self_apart; // a method descriptor is handed its instance apart from the arguments
};

inline constexpr std::size_t c_method_capacity = 8;
// Never freed: a function object reads its PyMethodDef for as long as the process runs.
inline std::array<CMethod *, c_method_capacity> c_methods{};

inline PyObject *checked_c_call(const CMethod &m, PyObject *self, PyObject *args, PyObject *kwargs) {
    try {
        py::object keys;
        if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) keys = steal(PyDict_Keys(kwargs)); // in call order
        check(m.params, [&] { return py::str(m.qualname); }, PyTuple_GET_SIZE(args) + (m.self_apart ? 1 : 0),
              keys ? PySequence_Fast_ITEMS(keys.ptr()) : nullptr, keys ? PyList_GET_SIZE(keys.ptr()) : 0);
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
    return m.original(self, args, kwargs);
}

template <std::size_t I>
PyObject *c_method_entry(PyObject *self, PyObject *args, PyObject *kwargs) {
    return checked_c_call(*c_methods[I], self, args, kwargs);
}

template <std::size_t... I>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(I)> c_method_entries(std::index_sequence<I...>) {
    return {{&c_method_entry<I>...}};
}

inline constexpr auto c_entries = c_method_entries(std::make_index_sequence<c_method_capacity>{});

// The parameters inspect.signature reads from the text signature; false when there is none or
// it has *args or **kwargs.
inline bool read_signature(py::handle fn, SignatureParams &out) {
    py::module_ inspect = py::module_::import("inspect");
    py::object sig;
    try {
        sig = inspect.attr("signature")(fn);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
    py::object kinds = inspect.attr("Parameter"), empty = kinds.attr("empty");
    for (py::handle param : sig.attr("parameters").attr("values")()) {
        py::object kind = param.attr("kind");
        const bool posonly = kind.equal(kinds.attr("POSITIONAL_ONLY"));
        if (!posonly && !kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD")) && !kind.equal(kinds.attr("KEYWORD_ONLY")))
            return false;
        const bool positional = posonly || kind.equal(kinds.attr("POSITIONAL_OR_KEYWORD"));
        out.names.push_back(param.attr("name").cast<std::string>());
        const py::object default_value = param.attr("default");
        out.defaults.push_back(!default_value.is(empty));
        out.npos += positional ? 1 : 0;
        out.nposonly += posonly ? 1 : 0;
    }
    return true;
}

// `def` is the function object's own pointer to its PyMethodDef.
inline void check_c_method(PyMethodDef *&def, py::handle fn, py::handle cls, bool self_apart) {
    if (def->ml_flags != (METH_VARARGS | METH_KEYWORDS)) return;
    std::size_t free = c_method_capacity;
    for (std::size_t i = c_method_capacity; i-- > 0;) {
        if (c_methods[i] == nullptr) free = i;
        else if (def == &c_methods[i]->def) return; // met before, under another name
    }
    if (free == c_method_capacity) return;
    SignatureParams params;
    if (!read_signature(fn, params) || (self_apart && params.npos == 0)) return;
    py::str qualname = steal<py::str>(PyUnicode_FromFormat("%S.%s", cls.attr("__qualname__").ptr(), def->ml_name));
    auto *m = new CMethod{reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(def->ml_meth)),
                          *def, std::move(params), qualname.cast<std::string>(), self_apart};
    m->def.ml_meth = as_pycfunction(c_entries[free]);
    c_methods[free] = m;
    def = &m->def;
}

// -- finding the functions --

// A builtin function: pybind11's (found anywhere in the module), or a C-API function with no
// self of its own stored in one of the module's classes.
inline void check_function(py::handle fn, py::handle cls) {
    if (!PyCFunction_Check(fn.ptr())) return;
    auto *f = reinterpret_cast<PyCFunctionObject *>(fn.ptr());
    if (method_def(f)->ml_meth == as_pycfunction(Pybind11Entry::entry)) check_pybind11_function(f);
    else if (cls && f->m_self == nullptr) check_c_method(method_def(f), fn, cls, false);
}

inline void check_member(py::handle cls, py::handle member) {
    PyObject *v = member.ptr();
    if (PyInstanceMethod_Check(v)) {
        check_function(PyInstanceMethod_GET_FUNCTION(v), cls);
    } else if (Py_IS_TYPE(v, &PyStaticMethod_Type) || Py_IS_TYPE(v, &PyClassMethod_Type)) {
        check_function(member.attr("__func__"), cls);
    } else if (Py_IS_TYPE(v, &PyMethodDescr_Type)) {
        auto *d = reinterpret_cast<PyMethodDescrObject *>(v);
        if (reinterpret_cast<PyObject *>(d->d_common.d_type) == cls.ptr()) check_c_method(method_def(d), member, cls, true);
    } else {
        check_function(member, cls);
    }
}

} // namespace binding

// Installs the checks on the functions of module `m` and on the methods of the classes it
// defined. Runs once, at the end of the module's initialisation, before anyone else holds
// the functions (a builtin function's hash follows its entry point).
inline void install_argument_checks(py::module_ &m) {
    const py::object name = m.attr("__name__");
    for (auto item : py::reinterpret_borrow<py::dict>(PyModule_GetDict(m.ptr()))) {
        py::handle value = item.second;
        if (!PyType_Check(value.ptr())) {
            binding::check_function(value, py::handle());
        } else if (py::getattr(value, "__module__", py::none()).equal(name)) {
            for (py::handle member : value.attr("__dict__").attr("values")()) binding::check_member(value, member);
        }
    }
}

} // namespace kelvora::glue
