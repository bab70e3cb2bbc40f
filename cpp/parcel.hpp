// kelvora.backtest._parcel: what its three units share.
//
//   parcel.cpp           the module body and the public operation download_benchmark_package
//   parcel_transfer.cpp  _stream_download: the resumable GET into the part file
//   parcel_unpack.cpp    _extract_zip (checked, staged unpacking) and flatten_single_subdir
//   parcel_staging.cpp   the staging folders' marker, and the removal of abandoned ones
#pragma once

#include "glue.hpp"

#include <pybind11/pybind11.h>

namespace kelvora::parcel {

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;

// `raise cls(message) from cause`, or `raise cls(message, cause=cause) from cause`.
[[noreturn]] inline void raise_from(py::handle cls, py::handle message, const py::object &cause,
                                    bool cause_keyword) {
    py::object err = cause_keyword ? cls(message, "cause"_a = cause) : cls(message);
    // Both calls steal a reference. The context is set after the error: setting the error
    // chains it to whatever the caller happens to be handling, while inside an `except`
    // clause the context is the error being handled, which here is the cause.
    PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
    throw py::error_already_set();
}

[[noreturn]] inline void raise_plain(py::handle cls, py::handle message) {
    py::object err = cls(message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

// f"{prefix}{value}"
inline py::str concat(const char *prefix, py::handle value) {
    return py::str(py::str(prefix) + py::str(value));
}

// folder / name, as pathlib joins them.
inline py::object join(py::handle folder, py::handle name) {
    return glue::steal(PyNumber_TrueDivide(folder.ptr(), name.ptr()));
}

// The module's functions, each bound under its Python name in parcel.cpp.
void stream_download(const py::object &url, const py::object &dest);     // _stream_download
void extract_zip(const py::object &archive, const py::object &store_dir); // _extract_zip
void flatten_single_subdir(const py::object &store_dir);

} // namespace kelvora::parcel
