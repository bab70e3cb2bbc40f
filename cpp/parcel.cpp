// kelvora.backtest._parcel: the backtest benchmark data package.
//
// The package is a zip archive served at an address that the API hands out. It is fetched
// with a plain GET into a part file that survives an interruption (the next call resumes it
// with a Range request; parcel_transfer.cpp), then unpacked once every member path has been
// checked to stay inside the store folder: into a staging folder first, and moved into the
// store only when every member has been written, so a failure leaves the store as it was
// (parcel_unpack.cpp). A part file whose archive turns out damaged or unsafe is dropped, so
// the next call fetches afresh.
//
// Everything here talks to Python libraries (httpx, tqdm, zipfile, pathlib, shutil) whose
// exact behaviour matters, so the code drives them through the object protocol. Names are
// looked up in the module namespace at call time, as a Python module's globals would be,
// so a caller's replacement of a constant or a helper is honoured. Every resource (the
// response, each file, the progress bar, the archive) is held through glue::with_block, so
// each one is released on every way out, in reverse order of opening.
#include "parcel.hpp"

#include "module_init.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;
namespace parcel = kelvora::parcel;

namespace {

using parcel::concat;
using parcel::join;
using parcel::raise_plain;

py::object answer_value(py::handle answer, const char *key, py::handle fallback) {
    py::object source = glue::truthy(answer) ? py::reinterpret_borrow<py::object>(answer) : py::dict();
    return source.attr("get")(key, fallback).attr("strip")();
}

py::object download_benchmark_package(const py::object &http, const py::object &store_dir) {
    py::object answer = http.attr("get")(glue::global("_BENCHMARK_DATA_PATH"));

    py::object url = answer_value(answer, "download_url", py::str(""));
    if (!glue::truthy(url)) {
        raise_plain(glue::global("ZelvikError"), py::str("服务端未返回有效的回测基准数据下载地址"));
    }
    py::object zip_type = glue::global("_CONTENT_TYPE_ZIP");
    py::object content_type = answer_value(answer, "content_type", zip_type);
    if (!glue::truthy(content_type)) {
        content_type = zip_type;
    }
    if (!glue::compare(content_type, Py_EQ, zip_type)) {
        raise_plain(glue::global("ZelvikError"), concat("不支持的回测基准数据包格式: ", content_type));
    }

    // Nothing on disk is touched before the answer has been accepted.
    py::object store = glue::global("Path")(store_dir).attr("expanduser")();
    store.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object temp = join(store.attr("parent"), glue::global("_TEMP_DIR_NAME"));
    temp.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object part = join(temp, glue::global("_PART_FILE_NAME"));

    py::object logger = glue::global("logger");
    logger.attr("info")("开始下载回测基准数据包");
    glue::global("_stream_download")(url, part);
    try {
        glue::global("_extract_zip")(part, store);
    } catch (py::error_already_set &e) {
        // A complete archive that is damaged or unsafe will not get better: resuming it would
        // ask for the bytes after its end forever. The next call fetches the package afresh.
        // Any other failure (the file system, an interruption) leaves it to be unpacked again.
        if (e.matches(glue::global("ZelvikError"))) {
            try {
                part.attr("unlink")("missing_ok"_a = true);
            } catch (py::error_already_set &failed) {
                PyException_SetContext(failed.value().ptr(), e.value().inc_ref().ptr());
                throw;
            }
        }
        throw;
    }
    part.attr("unlink")("missing_ok"_a = true);
    logger.attr("info")("回测基准数据包下载完成");
    return store;
}

} // namespace

KELVORA_MODULE(_parcel, "kelvora.backtest._parcel", m) {
    m.doc() = "Download, safe unpacking and flattening of the backtest benchmark data package.";

    m.attr("shutil") = py::module_::import("shutil");
    m.attr("zipfile") = py::module_::import("zipfile");
    glue::from_import_into(m, "pathlib", {"Path"});
    glue::from_import_into(m, "typing", {"TYPE_CHECKING"});
    m.attr("httpx") = py::module_::import("httpx");
    glue::from_import_into(m, "tqdm", {"tqdm"});
    glue::from_import_into(m, "kelvora._http", {"API_PREFIX"});
    if (glue::truthy(m.attr("TYPE_CHECKING"))) {
        glue::from_import_into(m, "kelvora._http", {"HttpClient"});
    }
    glue::from_import_into(m, "kelvora.exceptions", {"NetworkError", "ZelvikError"});
    glue::from_import_into(m, "kelvora.logger", {"logger"});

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
    m.def("_stream_download", &parcel::stream_download, py::arg("url"), py::arg("dest"),
          "GET url into dest, resuming from dest's size with a Range request, with a progress bar.");
    m.def("_extract_zip", &parcel::extract_zip, py::arg("archive"), py::arg("store_dir"),
          "Unpack archive into store_dir after checking that no member lands outside it.");
    m.def("flatten_single_subdir", &parcel::flatten_single_subdir, py::arg("store_dir"),
          "Lift the content of a single nested folder into store_dir, unless metadata.pkl is\n"
          "already there.");
}
