// kelvora.backtest._parcel: the backtest benchmark data package.
//
// The package is a zip archive served at an address that the API hands out. It is fetched
// with a plain GET into a part file that survives an interruption (the next call resumes it
// with a Range request), then unpacked into the store folder once every member path has
// been checked to stay inside that folder.
//
// Everything here talks to Python libraries (httpx, tqdm, zipfile, pathlib, shutil) whose
// exact behaviour matters, so the code drives them through the object protocol. Names are
// looked up in the module namespace at call time, as a Python module's globals would be,
// so a caller's replacement of a constant or a helper is honoured.
#include "args.hpp"
#include "module_init.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/detail/exception_translation.h>

#include <utility>

namespace py = pybind11;
using namespace py::literals;

namespace {

// The module's namespace. Borrowed: the module object is kept alive for the whole process
// by the initialisation record, and with it its dict.
py::handle g_ns;

py::object global(const char *name) {
    PyObject *v = PyDict_GetItemString(g_ns.ptr(), name); // borrowed, never raises
    if (v == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

bool truthy(const py::handle &v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// Any C++ exception that escaped a body becomes the Python error it stands for, so that
// __exit__ can be shown the error in flight like the `with` statement would.
[[noreturn]] void rethrow_as_python() {
    try {
        throw;
    } catch (py::error_already_set &) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
        throw py::error_already_set();
    }
}

// `with cm as value: body(value)`, with the statement's semantics: the methods are looked up
// on the type, __exit__ gets the error in flight (or three Nones) and a true result
// suppresses that error. Used for every resource here, so each one is released on every
// exit path, in reverse order of opening.
template <class Body>
void with_block(const py::object &cm, Body &&body) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(cm.ptr()));
    py::object enter = py::getattr(type, "__enter__", py::none());
    py::object exit = py::getattr(type, "__exit__", py::none());
    if (enter.is_none() || exit.is_none()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(cm.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object value = enter(cm);
    try {
        try {
            body(value);
        } catch (...) {
            rethrow_as_python();
        }
    } catch (py::error_already_set &e) {
        // An error raised here in C++ has no traceback yet.
        py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
        py::object suppress = exit(cm, e.type(), e.value(), trace);
        if (truthy(suppress)) {
            return;
        }
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
}

// `raise cls(message) from cause`, or `raise cls(message, cause=cause) from cause`.
[[noreturn]] void raise_from(const py::object &cls, const py::object &message, const py::object &cause,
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

[[noreturn]] void raise_plain(const py::object &cls, const py::object &message) {
    py::object err = cls(message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

py::object steal_or_throw(PyObject *o) {
    if (o == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(o);
}

py::object host_int(const py::handle &v) { return steal_or_throw(PyNumber_Long(v.ptr())); }

bool equal(const py::handle &a, const py::handle &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// f"{prefix}{value}"
py::str concat(const char *prefix, const py::handle &value) {
    return py::str(py::str(prefix) + py::str(value));
}

// ---------------------------------------------------------------------------------------
// The transfer.

void copy_body(const py::object &response, const py::object &file, const py::object &bar) {
    // One chunk at a time: memory stays at one chunk whatever the package size.
    py::object chunks = steal_or_throw(
        PyObject_GetIter(response.attr("iter_bytes")(global("_DOWNLOAD_CHUNK_SIZE")).ptr()));
    py::object write = file.attr("write");
    py::object update = bar.attr("update");
    while (PyObject *raw = PyIter_Next(chunks.ptr())) {
        py::object chunk = py::reinterpret_steal<py::object>(raw);
        steal_or_throw(PyObject_CallOneArg(write.ptr(), chunk.ptr()));
        Py_ssize_t n = PyObject_Length(chunk.ptr());
        if (n < 0) {
            throw py::error_already_set();
        }
        py::int_ size(n);
        steal_or_throw(PyObject_CallOneArg(update.ptr(), size.ptr()));
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
}

void stream_download(const py::object &url, const py::object &dest) {
    kelvora::args::require_str(url, "url");

    py::object resume_pos = py::int_(0);
    if (truthy(dest.attr("exists")())) {
        resume_pos = dest.attr("stat")().attr("st_size");
    }
    py::dict headers;
    if (truthy(steal_or_throw(PyObject_RichCompare(resume_pos.ptr(), py::int_(0).ptr(), Py_GT)))) {
        headers["Range"] = py::str(py::str("bytes=") + py::str(resume_pos) + py::str("-"));
    }

    py::object httpx = global("httpx");
    try {
        py::object stream = httpx.attr("stream")("GET", url, "headers"_a = headers,
                                                 "timeout"_a = global("_DOWNLOAD_TIMEOUT"),
                                                 "follow_redirects"_a = true);
        with_block(stream, [&](const py::object &response) {
            // The status is checked before the file is opened, so an error status leaves
            // the part file exactly as it was.
            response.attr("raise_for_status")();
            bool resumed = equal(response.attr("status_code"), py::int_(206));
            const char *mode = resumed ? "ab" : "wb";
            py::object already = resumed ? resume_pos : py::object(py::int_(0));
            py::object length = response.attr("headers").attr("get")("Content-Length", 0);
            py::object remaining = truthy(length) ? host_int(length) : py::object(py::int_(0));
            py::object total = py::none();
            if (truthy(remaining)) {
                total = steal_or_throw(PyNumber_Add(already.ptr(), remaining.ptr()));
            }
            with_block(dest.attr("open")(mode), [&](const py::object &file) {
                py::object bar = global("tqdm")(
                    "total"_a = total, "initial"_a = already, "unit"_a = "B", "unit_scale"_a = true,
                    "unit_divisor"_a = 1024, "desc"_a = "下载基准数据",
                    "bar_format"_a = "{desc} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{rate_fmt}]",
                    "mininterval"_a = 1.0);
                with_block(bar, [&](const py::object &entered) { copy_body(response, file, entered); });
            });
        });
    } catch (py::error_already_set &e) {
        // Whatever was written before a failure stays on disk (the file is closed, and so
        // flushed, by now); the next call resumes from its size.
        if (e.matches(httpx.attr("HTTPStatusError"))) {
            py::object err = e.value();
            py::object code = err.attr("response").attr("status_code");
            raise_from(global("NetworkError"), concat("下载回测基准数据失败: HTTP ", code), err, true);
        }
        if (e.matches(httpx.attr("HTTPError"))) {
            raise_from(global("NetworkError"), py::str("下载回测基准数据失败: 网络错误"), e.value(), true);
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------
// Unpacking and flattening.

// The name that extraction writes a member under, relative to the target folder: zipfile
// reads the name with the platform's separators and drops a drive and every empty, "." and
// ".." component. Resolving the name as listed lets a ".." climb back out of a link that
// points elsewhere ("link/../store/x" resolves inside the store), while zipfile writes
// "link/store/x", through the link; so the place written is checked as well.
py::object written_name(const py::handle &member) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object sep = os_path.attr("sep");
    py::object name = member.attr("replace")("/", sep);
    py::object altsep = os_path.attr("altsep");
    if (!altsep.is_none()) {
        name = name.attr("replace")(altsep, sep);
    }
    name = os_path.attr("splitdrive")(name)[py::int_(1)];
    py::object curdir = os_path.attr("curdir");
    py::object pardir = os_path.attr("pardir");
    py::list kept;
    for (py::handle part : name.attr("split")(sep)) {
        if (truthy(part) && !equal(part, curdir) && !equal(part, pardir)) {
            kept.append(part);
        }
    }
    return sep.attr("join")(kept);
}

void extract_zip(const py::object &archive, const py::object &store_dir) {
    py::object resolved_root = store_dir.attr("resolve")();
    py::object zipfile = global("zipfile");
    try {
        with_block(zipfile.attr("ZipFile")(archive), [&](const py::object &zf) {
            // Every name is checked before anything is written, so a refused archive leaves
            // the store folder as it was. Resolving follows symbolic links that already exist
            // in the store, and the ancestor test compares whole path components: a sibling
            // folder whose name merely starts with the store's name is outside.
            auto inside = [&](const py::handle &name) {
                py::object joined = steal_or_throw(PyNumber_TrueDivide(store_dir.ptr(), name.ptr()));
                py::object target = joined.attr("resolve")();
                if (equal(target, resolved_root)) {
                    return true;
                }
                int r = PySequence_Contains(target.attr("parents").ptr(), resolved_root.ptr());
                if (r < 0) {
                    throw py::error_already_set();
                }
                return r == 1;
            };
            py::object names = zf.attr("namelist")();
            for (py::handle member : names) {
                if (!inside(member) || !inside(written_name(member))) {
                    raise_plain(global("ZelvikError"), concat("回测基准数据包含非法路径条目: ", member));
                }
            }
            // Every call unpacks over the files of the last one, and extractall finds a damaged
            // member only while it writes it, after truncating the older good copy. Reading every
            // member once first (checking its CRC) finds the damage while nothing is written yet.
            py::object chunk_size = py::int_(1 << 20);
            for (py::handle info : zf.attr("infolist")()) {
                if (truthy(info.attr("is_dir")())) {
                    continue;
                }
                with_block(zf.attr("open")(info), [&](const py::object &member) {
                    py::object read = member.attr("read");
                    while (truthy(read(chunk_size))) {
                    }
                });
            }
            zf.attr("extractall")(store_dir);
        });
    } catch (py::error_already_set &e) {
        if (e.matches(zipfile.attr("BadZipFile"))) {
            raise_from(global("ZelvikError"), py::str("回测基准数据包损坏,无法解压"), e.value(), false);
        }
        throw;
    }
}

void flatten_single_subdir(const py::object &store_dir) {
    py::list entries;
    for (py::handle item : store_dir.attr("iterdir")()) {
        if (!truthy(item.attr("name").attr("startswith")("."))) {
            entries.append(item);
        }
    }
    if (entries.size() != 1) {
        return;
    }
    py::object nested = entries[0];
    if (!truthy(nested.attr("is_dir")())) {
        return;
    }
    py::object marker = steal_or_throw(PyNumber_TrueDivide(store_dir.ptr(), py::str("metadata.pkl").ptr()));
    if (truthy(marker.attr("exists")())) {
        return;
    }
    py::object move = global("shutil").attr("move");
    for (py::handle item : nested.attr("iterdir")()) {
        py::object target = steal_or_throw(PyNumber_TrueDivide(store_dir.ptr(), item.attr("name").ptr()));
        move(py::str(item), py::str(target));
    }
    nested.attr("rmdir")();
}

// ---------------------------------------------------------------------------------------
// The public operation.

py::object answer_value(const py::object &answer, const char *key, const py::object &fallback) {
    py::object source = truthy(answer) ? answer : py::object(py::dict());
    return source.attr("get")(key, fallback).attr("strip")();
}

py::object download_benchmark_package(const py::object &http, const py::object &store_dir) {
    py::object answer = http.attr("get")(global("_BENCHMARK_DATA_PATH"));

    py::object url = answer_value(answer, "download_url", py::str(""));
    if (!truthy(url)) {
        raise_plain(global("ZelvikError"), py::str("服务端未返回有效的回测基准数据下载地址"));
    }
    py::object zip_type = global("_CONTENT_TYPE_ZIP");
    py::object content_type = answer_value(answer, "content_type", zip_type);
    if (!truthy(content_type)) {
        content_type = zip_type;
    }
    if (!equal(content_type, zip_type)) {
        raise_plain(global("ZelvikError"), concat("不支持的回测基准数据包格式: ", content_type));
    }

    // Nothing on disk is touched before the answer has been accepted.
    py::object store = global("Path")(store_dir).attr("expanduser")();
    store.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object temp = steal_or_throw(
        PyNumber_TrueDivide(store.attr("parent").ptr(), global("_TEMP_DIR_NAME").ptr()));
    temp.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object part = steal_or_throw(PyNumber_TrueDivide(temp.ptr(), global("_PART_FILE_NAME").ptr()));

    py::object logger = global("logger");
    logger.attr("info")("开始下载回测基准数据包");
    global("_stream_download")(url, part);
    global("_extract_zip")(part, store);
    part.attr("unlink")("missing_ok"_a = true);
    logger.attr("info")("回测基准数据包下载完成");
    return store;
}

} // namespace

KELVORA_MODULE(_parcel, "kelvora.backtest._parcel", m) {
    m.doc() = "Download, safe unpacking and flattening of the backtest benchmark data package.";
    g_ns = m.attr("__dict__");

    m.attr("shutil") = py::module_::import("shutil");
    m.attr("zipfile") = py::module_::import("zipfile");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::object type_checking = py::module_::import("typing").attr("TYPE_CHECKING");
    m.attr("TYPE_CHECKING") = type_checking;
    m.attr("httpx") = py::module_::import("httpx");
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    py::module_ http_module = py::module_::import("kelvora._http");
    m.attr("API_PREFIX") = http_module.attr("API_PREFIX");
    if (truthy(type_checking)) {
        m.attr("HttpClient") = http_module.attr("HttpClient");
    }
    py::module_ exceptions = py::module_::import("kelvora.exceptions");
    m.attr("NetworkError") = exceptions.attr("NetworkError");
    m.attr("ZelvikError") = exceptions.attr("ZelvikError");
    m.attr("logger") = py::module_::import("kelvora.logger").attr("logger");

    m.attr("_BENCHMARK_DATA_PATH") =
        py::str(py::str(m.attr("API_PREFIX")) + py::str("/backtest-data/benchmark-data"));
    m.attr("_CONTENT_TYPE_ZIP") = py::str("application/zip");
    m.attr("_DOWNLOAD_TIMEOUT") = m.attr("httpx").attr("Timeout")(300.0, "connect"_a = 10.0);
    m.attr("_DOWNLOAD_CHUNK_SIZE") = py::int_(1048576);
    m.attr("_TEMP_DIR_NAME") = py::str("temp");
    m.attr("_PART_FILE_NAME") = py::str("benchmark.part");

    m.def("download_benchmark_package", &download_benchmark_package, py::arg("http"), py::arg("store_dir"),
          "Fetch the benchmark data package (resuming an interrupted transfer), unpack it into\n"
          "store_dir and return the store folder as a Path.");
    m.def("_stream_download", &stream_download, py::arg("url"), py::arg("dest"),
          "GET url into dest, resuming from dest's size with a Range request, with a progress bar.");
    m.def("_extract_zip", &extract_zip, py::arg("archive"), py::arg("store_dir"),
          "Unpack archive into store_dir after checking that no member lands outside it.");
    m.def("flatten_single_subdir", &flatten_single_subdir, py::arg("store_dir"),
          "Lift the content of a single nested folder into store_dir, unless metadata.pkl is\n"
          "already there.");
}
