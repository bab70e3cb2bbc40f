// kelvora._signer: the three signature headers of one API request.
//
// The server rebuilds the sign string from the request it receives, so every byte of it is a
// wire contract. All cryptography comes from the host's hashlib/hmac and the nonce from its
// secrets module; this file only assembles text around them. The signing secret is used as
// the HMAC key and nothing else: it is never kept, returned or put into a header.
#include "args.hpp"
#include "glue.hpp"
#include "module_init.hpp"

#include <initializer_list>

namespace py = pybind11;
namespace glue = kelvora::glue;

namespace {

// The host functions the signer calls on every request, looked up once at import, and the
// attribute names it uses, made once.
struct Host {
    py::object sha256;      // hashlib.sha256
    py::object hmac_new;    // hmac.new
    py::object token_bytes; // secrets.token_bytes
    py::object time_time;   // time.time
    py::object urlencode;   // urllib.parse.urlencode
    py::object urlparse;    // urllib.parse.urlparse
    py::object sorted;      // builtins.sorted
    py::str upper{"upper"}, items{"items"}, hexdigest{"hexdigest"}, path{"path"}, query{"query"};
    py::str root{"/"}, line_feed{"\n"};
};

Host &host() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Host> storage;
    return storage
        .call_once_and_store_result([] {
            Host h;
            h.sha256 = glue::from_import("hashlib", "sha256");
            h.hmac_new = glue::from_import("hmac", "new");
            h.token_bytes = glue::from_import("secrets", "token_bytes");
            h.time_time = glue::from_import("time", "time");
            h.urlencode = glue::from_import("urllib.parse", "urlencode");
            h.urlparse = glue::from_import("urllib.parse", "urlparse");
            h.sorted = glue::from_import("builtins", "sorted");
            return h;
        })
        .get_stored();
}

py::object call(py::handle fn, std::initializer_list<PyObject *> args) {
    return glue::steal(PyObject_Vectorcall(fn.ptr(), const_cast<PyObject *const *>(args.begin()), args.size(), nullptr));
}

py::object call_method(py::handle obj, py::handle name) {
    return glue::steal(PyObject_CallMethodNoArgs(obj.ptr(), name.ptr()));
}

py::object get_attr(py::handle obj, py::handle name) { return glue::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// body has already been checked to be exact bytes or None. hexdigest() is lower-case hex.
py::object body_hash_of(py::handle body) {
    if (body.is_none() || PyBytes_GET_SIZE(body.ptr()) == 0) return glue::steal(PyUnicode_New(0, 0));
    Host &h = host();
    return call_method(call(h.sha256, {body.ptr()}), h.hexdigest);
}

py::object body_hash(const py::object &body) {
    kelvora::args::require_bytes(body, "body", /*optional=*/true);
    return body_hash_of(body);
}

// The random source is whatever secrets.token_bytes was when the module was imported; a
// stand-in may hand back any bytes-like object, and anything else is refused rather than
// read as bytes.
py::str hex_text(py::handle random_bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    glue::BufferView view;
    if (!view.try_acquire(random_bytes)) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "token_bytes() must return a bytes-like object, not '%.200s'",
                     Py_TYPE(random_bytes.ptr())->tp_name);
        throw py::error_already_set();
    }
    const auto *data = reinterpret_cast<const unsigned char *>(view.data());
    const Py_ssize_t size = view.size();
    PyObject *out = PyUnicode_New(2 * size, 127);
    if (out == nullptr) throw py::error_already_set();
    auto *text = static_cast<char *>(PyUnicode_DATA(out));
    for (Py_ssize_t i = 0; i < size; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return py::reinterpret_steal<py::str>(out);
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
    py::object parts = call(h.urlparse, {path.ptr()});
    py::object clean_path = get_attr(parts, h.path);
    if (PyUnicode_GET_LENGTH(clean_path.ptr()) == 0) clean_path = h.root;
    py::object query;
    if (!params.is_none() && PyDict_GET_SIZE(params.ptr()) > 0) {
        // Replaces the URL's own query; keys of mixed kinds fail in the sort.
        query = call(h.urlencode, {call(h.sorted, {call_method(params, h.items).ptr()}).ptr()});
    } else {
        query = get_attr(parts, h.query);
    }

    py::object timestamp = glue::steal(PyObject_Str(glue::host_int(call(h.time_time, {})).ptr()));
    py::object nonce = hex_text(call(h.token_bytes, {py::int_(32).ptr()}));

    py::object fields = py::make_tuple(call_method(method, h.upper), clean_path, query, timestamp, nonce,
                                       body_hash_of(body));
    // The key is encoded before the message, so a secret that is not UTF-8 text is the error
    // reported even when the sign string has the same fault.
    py::object key = glue::steal(PyUnicode_AsUTF8String(sign_secret.ptr()));
    // Joined first and encoded as a whole, so an encoding fault names its place in the string
    // that is signed.
    py::object sign_string = glue::steal(PyUnicode_Join(h.line_feed.ptr(), fields.ptr()));
    py::object message = glue::steal(PyUnicode_AsUTF8String(sign_string.ptr()));
    py::object signature = call_method(call(h.hmac_new, {key.ptr(), message.ptr(), h.sha256.ptr()}), h.hexdigest);

    py::dict headers;
    headers["X-Timestamp"] = timestamp;
    headers["X-Nonce"] = nonce;
    headers["X-Signature"] = signature;
    return headers;
}

} // namespace

KELVORA_MODULE(_signer, "kelvora._signer", m) {
    m.attr("hashlib") = py::module_::import("hashlib");
    m.attr("hmac") = py::module_::import("hmac");
    m.attr("secrets") = py::module_::import("secrets");
    m.attr("time") = py::module_::import("time");
    glue::from_import_into(m, "urllib.parse", {"urlencode", "urlparse"});
    host();

    m.def("_body_hash", &body_hash, py::arg("body"),
          "SHA-256 of the request body as 64 lower-case hex digits; \"\" for None or empty bytes.");
    m.def("sign_request", &sign_request, py::arg("sign_secret"), py::arg("method"), py::arg("path"),
          py::arg("body") = py::none(), py::kw_only(), py::arg("params") = py::none(),
          "Make the X-Timestamp, X-Nonce and X-Signature headers of one request.");
}
