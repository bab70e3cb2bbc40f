// kelvora.backtest._parcel: the backtest benchmark data package.
//
// The package is a zip archive served at an address that the API hands out. It is fetched
// with a plain GET into a part file that survives an interruption (the next call resumes it
// with a Range request), then unpacked once every member path has been checked to stay
// inside the store folder: into a staging folder first, and moved into the store only when
// every member has been written, so a failure leaves the store as it was. A part file whose
// archive turns out damaged or unsafe is dropped, so the next call fetches afresh.
//
// Everything here talks to Python libraries (httpx, tqdm, zipfile, pathlib, shutil) whose
// exact behaviour matters, so the code drives them through the object protocol. Names are
// looked up in the module namespace at call time, as a Python module's globals would be,
// so a caller's replacement of a constant or a helper is honoured. Every resource (the
// response, each file, the progress bar, the archive) is held through glue::with_block, so
// each one is released on every way out, in reverse order of opening.
#include "args.hpp"
#include "glue.hpp"
#include "module_init.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;

namespace {

// `raise cls(message) from cause`, or `raise cls(message, cause=cause) from cause`.
[[noreturn]] void raise_from(py::handle cls, py::handle message, const py::object &cause,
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

[[noreturn]] void raise_plain(py::handle cls, py::handle message) {
    py::object err = cls(message);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// f"{prefix}{value}"
py::str concat(const char *prefix, py::handle value) {
    return py::str(py::str(prefix) + py::str(value));
}

// ---------------------------------------------------------------------------------------
// The transfer.

void copy_body(py::handle response, py::handle file, py::handle bar) {
    // One chunk at a time: memory stays at one chunk whatever the package size.
    py::object chunks = glue::steal(
        PyObject_GetIter(response.attr("iter_bytes")(glue::global("_DOWNLOAD_CHUNK_SIZE")).ptr()));
    py::object write = file.attr("write");
    py::object update = bar.attr("update");
    while (PyObject *raw = PyIter_Next(chunks.ptr())) {
        py::object chunk = py::reinterpret_steal<py::object>(raw);
        glue::steal(PyObject_CallOneArg(write.ptr(), chunk.ptr()));
        Py_ssize_t n = PyObject_Length(chunk.ptr());
        if (n < 0) {
            throw py::error_already_set();
        }
        py::int_ size(n);
        glue::steal(PyObject_CallOneArg(update.ptr(), size.ptr()));
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
}

// A 416 answer to a Range request that starts at the file's end, stating ("bytes */N") that
// the whole representation is exactly as long as the file: the file already holds all of it.
bool states_complete_length(py::handle response, py::handle size) {
    py::object value = response.attr("headers").attr("get")("Content-Range");
    if (value.is_none()) {
        return false;
    }
    std::string text = py::str(value).cast<std::string>();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.back())) {
        text.pop_back();
    }
    std::size_t i = 0;
    while (i < text.size() && blank(text[i])) {
        ++i;
    }
    constexpr std::string_view unit = "bytes";
    if (text.size() - i <= unit.size() ||
        !std::equal(unit.begin(), unit.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }) ||
        !blank(text[i + unit.size()])) {
        return false;
    }
    i += unit.size();
    while (i < text.size() && blank(text[i])) {
        ++i;
    }
    if (text.compare(i, 2, "*/") != 0) {
        return false;
    }
    std::string digits = text.substr(i + 2);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    py::object length = glue::steal(PyLong_FromString(digits.c_str(), nullptr, 10));
    return equal(length, size);
}

enum class Fetched { body, already_complete, start_over };

// One GET of url into dest: a Range request from resume_pos when that is above 0.
Fetched fetch(py::handle url, py::handle dest, const py::object &resume_pos) {
    py::dict headers;
    bool ranged = glue::truthy(glue::steal(PyObject_RichCompare(resume_pos.ptr(), py::int_(0).ptr(), Py_GT)));
    if (ranged) {
        headers["Range"] = py::str(py::str("bytes=") + py::str(resume_pos) + py::str("-"));
    }
    Fetched outcome = Fetched::body;
    py::object stream = glue::global("httpx").attr("stream")("GET", url, "headers"_a = headers,
                                                            "timeout"_a = glue::global("_DOWNLOAD_TIMEOUT"),
                                                            "follow_redirects"_a = true);
    glue::with_block(stream, [&](py::handle response) {
        // Nothing ties the part file to a version of the package, so a 416 to its range means
        // either that it is complete or that the package changed since it was begun (it may
        // even be longer than the new package). Only the first is worth unpacking.
        if (ranged && equal(response.attr("status_code"), py::int_(416))) {
            outcome = states_complete_length(response, resume_pos) ? Fetched::already_complete : Fetched::start_over;
            return;
        }
        // The status is checked before the file is opened, so an error status leaves
        // the part file exactly as it was.
        response.attr("raise_for_status")();
        bool resumed = equal(response.attr("status_code"), py::int_(206));
        const char *mode = resumed ? "ab" : "wb";
        py::object already = resumed ? resume_pos : py::object(py::int_(0));
        py::object length = response.attr("headers").attr("get")("Content-Length", 0);
        py::object remaining = glue::truthy(length) ? glue::host_int(length) : py::object(py::int_(0));
        py::object total = py::none();
        if (glue::truthy(remaining)) {
            total = glue::steal(PyNumber_Add(already.ptr(), remaining.ptr()));
        }
        glue::with_block(dest.attr("open")(mode), [&](py::handle file) {
            py::object bar = glue::global("tqdm")(
                "total"_a = total, "initial"_a = already, "unit"_a = "B", "unit_scale"_a = true,
                "unit_divisor"_a = 1024, "desc"_a = "下载基准数据",
                "bar_format"_a = "{desc} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{rate_fmt}]",
                "mininterval"_a = 1.0);
            glue::with_block(bar, [&](py::handle entered) { copy_body(response, file, entered); });
        });
    });
    return outcome;
}

void stream_download(const py::object &url, const py::object &dest) {
    kelvora::args::require_str(url, "url");

    py::object resume_pos = py::int_(0);
    if (glue::truthy(dest.attr("exists")())) {
        resume_pos = dest.attr("stat")().attr("st_size");
    }

    py::object httpx = glue::global("httpx");
    try {
        if (fetch(url, dest, resume_pos) == Fetched::start_over) {
            // Its bytes belong to another version of the package: fetch the whole of it anew,
            // so that even a failure of the fresh request leaves no stale bytes to resume.
            dest.attr("unlink")("missing_ok"_a = true);
            fetch(url, dest, py::int_(0));
        }
    } catch (py::error_already_set &e) {
        // Whatever was written before a failure stays on disk (the file is closed, and so
        // flushed, by now); the next call resumes from its size.
        if (e.matches(httpx.attr("HTTPStatusError"))) {
            py::object err = e.value();
            py::object code = err.attr("response").attr("status_code");
            raise_from(glue::global("NetworkError"), concat("下载回测基准数据失败: HTTP ", code), err, true);
        }
        if (e.matches(httpx.attr("HTTPError"))) {
            raise_from(glue::global("NetworkError"), py::str("下载回测基准数据失败: 网络错误"), e.value(), true);
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------
// Unpacking and flattening.

// The name a member is written under, relative to the folder it is unpacked into, formed as
// zipfile's extraction forms it: the platform's separators, no drive, and no empty, "." or
// ".." component.
py::object written_name(py::handle member) {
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
        if (glue::truthy(part) && !equal(part, curdir) && !equal(part, pardir)) {
            kept.append(part);
        }
    }
    return sep.attr("join")(kept);
}

py::object join(py::handle folder, py::handle name) {
    return glue::steal(PyNumber_TrueDivide(folder.ptr(), name.ptr()));
}

// The ancestor test compares whole path components: a sibling folder whose name merely
// starts with the store's name is outside.
bool within(py::handle target, py::handle root) {
    if (equal(target, root)) {
        return true;
    }
    return glue::contains(target.attr("parents"), root);
}

[[noreturn]] void raise_os_error(PyObject *type, int code, py::handle path) {
    errno = code;
    PyErr_SetFromErrnoWithFilenameObject(type, py::str(path).ptr());
    throw py::error_already_set();
}

struct Member {
    py::object info;
    py::object written; // the name relative to a folder that extraction writes it under
    py::object target;  // where it goes in the store, resolved
    bool is_dir;
};

// A folder of the store where the archive has a file, or a file where the archive needs a
// folder, would stop the moves halfway; so would two members that disagree in the same way.
// All of them are refused before anything is unpacked, with the error that writing the member
// would have met.
void refuse_clashes(py::handle root, const std::vector<Member> &members) {
    py::object os_path = py::module_::import("os").attr("path");
    py::object exists = os_path.attr("exists");
    py::object isdir = os_path.attr("isdir");
    py::dict planned; // path -> True for a folder, False for a file
    auto planned_kind = [&](const py::str &key) -> PyObject * {
        PyObject *kind = PyDict_GetItemWithError(planned.ptr(), key.ptr());
        if (kind == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return kind;
    };
    auto need_folder = [&](py::handle path, PyObject *error, int code) {
        py::str key(path);
        PyObject *kind = planned_kind(key);
        if (kind == nullptr) {
            if (glue::truthy(exists(key)) && !glue::truthy(isdir(key))) {
                raise_os_error(error, code, key);
            }
            planned[key] = true;
        } else if (kind == Py_False) {
            raise_os_error(error, code, key);
        }
    };
    need_folder(root, PyExc_NotADirectoryError, ENOTDIR);
    for (const Member &m : members) {
        // Targets are resolved, so every folder above one is a real folder or not there yet.
        if (!equal(m.target, root)) {
            std::vector<py::object> above;
            for (py::handle p : m.target.attr("parents")) {
                if (equal(p, root)) {
                    break;
                }
                above.push_back(py::reinterpret_borrow<py::object>(p));
            }
            for (auto it = above.rbegin(); it != above.rend(); ++it) {
                need_folder(*it, PyExc_NotADirectoryError, ENOTDIR);
            }
        }
        if (m.is_dir) {
            need_folder(m.target, PyExc_FileExistsError, EEXIST);
            continue;
        }
        py::str key(m.target);
        PyObject *kind = planned_kind(key);
        if (kind == Py_True || (kind == nullptr && glue::truthy(isdir(key)))) {
            raise_os_error(PyExc_IsADirectoryError, EISDIR, key);
        }
        planned[key] = false;
    }
}

// Where the members wait until every one of them has been written. The moves into the store
// must be renames within one file system: the temp folder beside the store normally, a hidden
// folder inside the store when the store is a file system of its own (a mount point) or the
// temp folder cannot be made.
struct Staging {
    py::object folder;
    py::object made_temp; // the temp folder when this call created it, else None

    explicit Staging(py::handle root) : made_temp(py::none()) {
        py::module_ os = py::module_::import("os");
        py::object mkdtemp = py::module_::import("tempfile").attr("mkdtemp");
        py::str prefix(".unpack-");
        py::object temp = join(root.attr("parent"), glue::global("_TEMP_DIR_NAME"));
        try {
            bool had_temp = glue::truthy(temp.attr("exists")());
            temp.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
            if (!had_temp) {
                made_temp = temp;
            }
            auto existing = py::reinterpret_borrow<py::object>(root);
            while (!glue::truthy(existing.attr("exists")())) {
                existing = existing.attr("parent");
            }
            if (equal(os.attr("stat")(temp).attr("st_dev"), os.attr("stat")(existing).attr("st_dev"))) {
                folder = mkdtemp("prefix"_a = prefix, "dir"_a = py::str(temp));
                return;
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) {
                throw;
            }
        }
        drop_temp();
        root.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
        folder = mkdtemp("prefix"_a = prefix, "dir"_a = py::str(root));
    }

    void drop_temp() noexcept {
        if (made_temp.is_none()) {
            return;
        }
        try {
            made_temp.attr("rmdir")();
        } catch (py::error_already_set &) {
            // Not empty (another caller's part file arrived meanwhile): it stays.
        }
        made_temp = py::none();
    }

    void remove() noexcept {
        try {
            py::module_::import("shutil").attr("rmtree")(folder, "ignore_errors"_a = true);
        } catch (py::error_already_set &) {
            // An interruption while removing: what is left lies outside the store.
        }
        drop_temp();
    }
};

// One read of the member: zipfile checks its CRC as the end is read, so damage shows here,
// while only the staging copy has been written.
void copy_member(py::handle zf, py::handle info, py::handle path) {
    static constexpr Py_ssize_t chunk_size = 1 << 20;
    py::object open = py::module_::import("io").attr("open");
    glue::with_block(zf.attr("open")(info), [&](py::handle source) {
        glue::with_block(open(path, "wb"), [&](py::handle target) {
            py::object read = source.attr("read");
            py::object write = target.attr("write");
            py::int_ chunk(chunk_size);
            for (;;) {
                py::object data = glue::steal(PyObject_CallOneArg(read.ptr(), chunk.ptr()));
                Py_ssize_t n = PyObject_Length(data.ptr());
                if (n < 0) {
                    throw py::error_already_set();
                }
                if (n == 0) {
                    break;
                }
                glue::steal(PyObject_CallOneArg(write.ptr(), data.ptr()));
            }
        });
    });
}

// Every member is written into the staging folder first; only when all of them are there do
// they move into the store, each by a rename that replaces the older copy whole. A damaged
// member, a full disk or an interruption leaves the store as it was.
void unpack_staged(py::handle zf, py::handle root, const std::vector<Member> &members) {
    Staging staging(root);
    try {
        py::module_ os = py::module_::import("os");
        py::object os_path = os.attr("path");
        py::object makedirs = os.attr("makedirs");
        std::vector<py::object> staged(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member &m = members[i];
            py::object path = os_path.attr("join")(staging.folder, m.written);
            if (m.is_dir) {
                makedirs(path, "exist_ok"_a = true);
                continue;
            }
            makedirs(os_path.attr("dirname")(path), "exist_ok"_a = true);
            copy_member(zf, m.info, path);
            staged[i] = path;
        }
        // A name listed twice was written twice, the later copy winning; it moves once, in
        // the later member's turn, as extracting in archive order would have left it.
        std::vector<bool> moves(members.size(), false);
        py::set seen;
        for (std::size_t i = members.size(); i-- > 0;) {
            if (!members[i].is_dir && !seen.contains(members[i].written)) {
                if (PySet_Add(seen.ptr(), members[i].written.ptr()) != 0) throw py::error_already_set();
                moves[i] = true;
            }
        }
        py::object replace = os.attr("replace");
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member &m = members[i];
            if (m.is_dir) {
                makedirs(m.target, "exist_ok"_a = true);
            } else if (moves[i]) {
                makedirs(m.target.attr("parent"), "exist_ok"_a = true);
                replace(staged[i], m.target);
            }
        }
    } catch (...) {
        staging.remove();
        throw;
    }
    staging.remove();
}

void extract_zip(const py::object &archive, const py::object &store_dir) {
    // The store is resolved once, and every member is both checked and written below that one
    // folder. zipfile's own extraction writes under the store's text with ".." dropped, which
    // for a store spelled through a link and ".." is another folder than the one resolved.
    py::object root = store_dir.attr("resolve")();
    py::object zipfile = glue::global("zipfile");
    try {
        glue::with_block(zipfile.attr("ZipFile")(archive), [&](py::handle zf) {
            // Every name is checked before anything is written, so a refused archive leaves
            // the store folder as it was. Resolving follows symbolic links that already exist
            // in the store. A ".." can climb back out of a link that points elsewhere
            // ("link/../store/x" resolves inside the store) while extraction drops it and
            // writes through the link, so the name as listed and the place written are both
            // checked, and the member goes to the place checked.
            std::vector<Member> members;
            for (py::handle info : zf.attr("infolist")()) {
                py::object name = info.attr("filename");
                py::object written = written_name(name);
                py::object target = join(root, written).attr("resolve")();
                if (!within(join(root, name).attr("resolve")(), root) || !within(target, root)) {
                    raise_plain(glue::global("ZelvikError"), concat("回测基准数据包含非法路径条目: ", name));
                }
                members.push_back({py::reinterpret_borrow<py::object>(info), written, target,
                                   glue::truthy(info.attr("is_dir")())});
            }
            refuse_clashes(root, members);
            unpack_staged(zf, root, members);
        });
    } catch (py::error_already_set &e) {
        // A broken deflate stream surfaces as zlib's error or an early end of data rather
        // than as BadZipFile; it is the same damage.
        if (e.matches(zipfile.attr("BadZipFile")) || e.matches(py::module_::import("zlib").attr("error")) ||
            e.matches(PyExc_EOFError)) {
            raise_from(glue::global("ZelvikError"), py::str("回测基准数据包损坏,无法解压"), e.value(), false);
        }
        throw;
    }
}

void flatten_single_subdir(const py::object &store_dir) {
    py::list entries;
    for (py::handle item : store_dir.attr("iterdir")()) {
        if (!glue::truthy(item.attr("name").attr("startswith")("."))) {
            entries.append(item);
        }
    }
    if (entries.size() != 1) {
        return;
    }
    py::object nested = entries[0];
    if (!glue::truthy(nested.attr("is_dir")())) {
        return;
    }
    py::object marker = glue::steal(PyNumber_TrueDivide(store_dir.ptr(), py::str("metadata.pkl").ptr()));
    if (glue::truthy(marker.attr("exists")())) {
        return;
    }
    py::object move = glue::global("shutil").attr("move");
    for (py::handle item : nested.attr("iterdir")()) {
        py::object target = glue::steal(PyNumber_TrueDivide(store_dir.ptr(), item.attr("name").ptr()));
        move(py::str(item), py::str(target));
    }
    nested.attr("rmdir")();
}

// ---------------------------------------------------------------------------------------
// The public operation.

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
    if (!equal(content_type, zip_type)) {
        raise_plain(glue::global("ZelvikError"), concat("不支持的回测基准数据包格式: ", content_type));
    }

    // Nothing on disk is touched before the answer has been accepted.
    py::object store = glue::global("Path")(store_dir).attr("expanduser")();
    store.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object temp = glue::steal(
        PyNumber_TrueDivide(store.attr("parent").ptr(), glue::global("_TEMP_DIR_NAME").ptr()));
    temp.attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
    py::object part = glue::steal(PyNumber_TrueDivide(temp.ptr(), glue::global("_PART_FILE_NAME").ptr()));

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
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    py::object type_checking = py::module_::import("typing").attr("TYPE_CHECKING");
    m.attr("TYPE_CHECKING") = type_checking;
    m.attr("httpx") = py::module_::import("httpx");
    m.attr("tqdm") = py::module_::import("tqdm").attr("tqdm");
    py::module_ http_module = py::module_::import("kelvora._http");
    m.attr("API_PREFIX") = http_module.attr("API_PREFIX");
    if (glue::truthy(type_checking)) {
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
