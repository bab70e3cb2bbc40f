// kelvora._signer: the three signature headers of one API request.
//
// The server rebuilds the sign string from the request it receives, so every byte of it is a
// wire contract. All cryptography comes from the host's hashlib/hmac and the nonce from its
// secrets module; this file only assembles text around them. The signing secret is used as
// the HMAC key and nothing else: it is never kept, returned or put into a header.
#include "args.hpp"
#include "module_init.hpp"

#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// The host functions the signer calls on every request, looked up once at import.
struct Host {
    py::object sha256;       // hashlib.sha256
    py::object hmac_digest;  // hmac.digest (one-shot HMAC)
    py::object token_bytes;  // secrets.token_bytes
    py::object time_time;    // time.time
    py::object urlencode;    // urllib.parse.urlencode
    py::object urlparse;     // urllib.parse.urlparse
    py::object sorted;       // builtins.sorted
    py::str sha256_name;     // "sha256"
};

Host &host() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Host> storage;
    return storage
        .call_once_and_store_result([] {
            Host h;
            h.sha256 = py::module_::import("hashlib").attr("sha256");
            h.hmac_digest = py::module_::import("hmac").attr("digest");
            h.token_bytes = py::module_::import("secrets").attr("token_bytes");
            h.time_time = py::module_::import("time").attr("time");
            auto parse = py::module_::import("urllib.parse");
            h.urlencode = parse.attr("urlencode");
            h.urlparse = parse.attr("urlparse");
            h.sorted = py::module_::import("builtins").attr("sorted");
            h.sha256_name = py::str("sha256");
            return h;
        })
        .get_stored();
}

std::string to_hex(const char *data, Py_ssize_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(static_cast<size_t>(size) * 2, '\0');
    for (Py_ssize_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        out[2 * i] = digits[byte >> 4];
        out[2 * i + 1] = digits[byte & 0x0F];
    }
    return out;
}

std::string bytes_to_hex(const py::handle &b) {
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) != 0) throw py::error_already_set();
    return to_hex(data, size);
}

// UTF-8 of a text; lone surrogates raise the host's UnicodeEncodeError.
std::string utf8(const py::handle &text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
}

// body has already been checked to be exact bytes or None.
std::string body_hash_of(const py::handle &body) {
    if (body.is_none() || PyBytes_GET_SIZE(body.ptr()) == 0) return {};
    py::object digest = host().sha256(body).attr("digest")();
    return bytes_to_hex(digest);
}

py::str body_hash(const py::object &body) {
    kelvora::args::require_bytes(body, "body", /*optional=*/true);
    return py::str(body_hash_of(body));
}

py::dict sign_request(const py::object &sign_secret, const py::object &method, const py::object &path,
                      const py::object &body, const py::object &params) {
    kelvora::args::require_str(sign_secret, "sign_secret");
    kelvora::args::require_str(method, "method");
    kelvora::args::require_str(path, "path");
    kelvora::args::require_bytes(body, "body", /*optional=*/true);
    kelvora::args::require_dict(params, "params", /*optional=*/true);
    Host &h = host();

    // Only the path and the query of the parsed URL take part; scheme, host, ";"-parameters
    // and fragment do not.
    py::object parts = h.urlparse(path);
    py::object clean_path = parts.attr("path");
    if (PyUnicode_GET_LENGTH(clean_path.ptr()) == 0) clean_path = py::str("/");
    py::object query = parts.attr("query");
    if (!params.is_none() && PyDict_GET_SIZE(params.ptr()) > 0) {
        // Replaces the URL's own query; keys of mixed kinds fail in the sort.
        query = h.urlencode(h.sorted(params.attr("items")()));
    }

    PyObject *whole = PyNumber_Long(h.time_time().ptr());
    if (whole == nullptr) throw py::error_already_set();
    py::str timestamp(py::reinterpret_steal<py::object>(whole));
    py::str nonce(bytes_to_hex(h.token_bytes(32)));

    std::string sign_string = utf8(method.attr("upper")());
    sign_string += '\n';
    sign_string += utf8(clean_path);
    sign_string += '\n';
    sign_string += utf8(query);
    sign_string += '\n';
    sign_string += utf8(timestamp);
    sign_string += '\n';
    sign_string += utf8(nonce);
    sign_string += '\n';
    sign_string += body_hash_of(body);

    PyObject *key = PyUnicode_AsUTF8String(sign_secret.ptr());
    if (key == nullptr) throw py::error_already_set();
    py::object mac = h.hmac_digest(py::reinterpret_steal<py::object>(key), py::bytes(sign_string), h.sha256_name);

    py::dict headers;
    headers["X-Timestamp"] = timestamp;
    headers["X-Nonce"] = nonce;
    headers["X-Signature"] = py::str(bytes_to_hex(mac));
    return headers;
}

} // namespace

KELVORA_MODULE(_signer, "kelvora._signer", m) {
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("hmac") = py::module_::import("hmac");
    m.attr("secrets") = py::module_::import("secrets");
    m.attr("time") = py::module_::import("time");
    auto parse = py::module_::import("urllib.parse");
    m.attr("urlencode") = parse.attr("urlencode");
    m.attr("urlparse") = parse.attr("urlparse");
    host();

    m.def("_body_hash", &body_hash, py::arg("body"),
          "SHA-256 of the request body as 64 lower-case hex digits; \"\" for None or empty bytes.");
    m.def("sign_request", &sign_request, py::arg("sign_secret"), py::arg("method"), py::arg("path"),
          py::arg("body") = py::none(), py::kw_only(), py::arg("params") = py::none(),
          "Make the X-Timestamp, X-Nonce and X-Signature headers of one request.");
}
