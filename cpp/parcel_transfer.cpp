// kelvora.backtest._parcel, the transfer: `_stream_download` fetches the package's address
// into the part file with a plain GET, resuming a part file left by an earlier call with a
// Range request, and shows a progress bar while the body arrives.
#include "parcel.hpp"

#include "args.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::parcel {

namespace {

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

// The complete length N of a "Content-Range: bytes */N" value (the unit in any letter case,
// blanks around the parts), as its decimal digits without leading zeros; nothing for any
// other form.
std::optional<std::string> unsatisfied_range_length(std::string text) {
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
        return std::nullopt;
    }
    i += unit.size();
    while (i < text.size() && blank(text[i])) {
        ++i;
    }
    if (text.compare(i, 2, "*/") != 0) {
        return std::nullopt;
    }
    std::string digits = text.substr(i + 2);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::size_t first = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    return digits.substr(first);
}

// A 416 answer to a Range request that starts at the file's end, stating ("bytes */N") that
// the whole representation is exactly as long as the file: the file already holds all of it.
bool states_complete_length(py::handle response, py::handle size) {
    py::object value = response.attr("headers").attr("get")("Content-Range");
    if (value.is_none()) {
        return false;
    }
    std::optional<std::string> digits = unsatisfied_range_length(py::str(value).cast<std::string>());
    // A length with more digits than any file size has cannot be the file's, and is not
    // converted: the host refuses to convert more than a few thousand digits at all.
    if (!digits || digits->size() > std::numeric_limits<long long>::digits10 + 1) {
        return false;
    }
    py::object length = glue::steal(PyLong_FromString(digits->c_str(), nullptr, 10));
    return glue::compare(length, Py_EQ, size);
}

// The body of a success answer into dest: appended after resume_pos for a 206, else written
// from the start; the progress bar counts from where the file then ends.
void write_body(py::handle response, py::handle dest, const py::object &resume_pos) {
    bool resumed = glue::compare(response.attr("status_code"), Py_EQ, py::int_(206));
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
        if (ranged && glue::compare(response.attr("status_code"), Py_EQ, py::int_(416))) {
            outcome = states_complete_length(response, resume_pos) ? Fetched::already_complete : Fetched::start_over;
            return;
        }
        // The status is checked before the file is opened, so an error status leaves
        // the part file exactly as it was.
        response.attr("raise_for_status")();
        write_body(response, dest, resume_pos);
    });
    return outcome;
}

} // namespace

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

} // namespace kelvora::parcel
