// The shared parts of the streamed query services (factor values, index bars): the "one name
// or several" arguments, the request body and the call through the module's stream_decode.
#pragma once

#include "glue.hpp"
#include "service.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace kelvora::service {

namespace py = pybind11;

// None stays None; one text (a str subclass too) becomes a one-element list; any other
// iterable becomes a new list of its items, unchecked. A non-iterable is the host's
// TypeError from list().
inline py::object to_str_list(py::handle value) {
    if (value.is_none()) return py::none();
    if (PyUnicode_Check(value.ptr())) {
        py::list one(1);
        one[0] = py::reinterpret_borrow<py::object>(value);
        return one;
    }
    return glue::steal(PySequence_List(value.ptr()));
}

// What the body of a streamed query module starts with: the names its imports bind (typing's
// Any, pandas, stream_decode, the API prefix and client, the date helpers) and its
// `_to_str_list(value)`.
inline void def_streamed_query_names(py::module_ &m) {
    glue::from_import_into(m, "typing", {"Any"});
    m.attr("pd") = py::module_::import("pandas");
    glue::from_import_into(m, "kelvora._download", {"stream_decode"});
    glue::from_import_into(m, "kelvora._http", {"API_PREFIX", "HttpClient"});
    glue::from_import_into(m, "kelvora.dates", {"DateLike", "normalize_date"});
    m.def(
        "_to_str_list", [](py::object value) { return to_str_list(value); }, py::arg("value"),
        "None stays None, one text becomes a one-element list, any other iterable a list.");
}

// One "one name or several" argument of a query and the body key it goes under.
struct QueryArg {
    const char *key;
    py::handle value;
};

// The request body: each argument made a list by to_str_list in the order given (the order in
// which their errors surface), put into the body in `body_order`, then the two dates through
// the module's normalize_date. A key goes in only when its list has items or its date is
// given, so that the server applies its own default for what is left out.
inline py::dict query_body(std::initializer_list<QueryArg> args, std::initializer_list<const char *> body_order,
                           py::handle start_date, py::handle end_date) {
    py::dict lists;
    for (const QueryArg &arg : args) lists[arg.key] = to_str_list(arg.value);
    py::dict body;
    for (const char *key : body_order) {
        py::object items = lists[key];
        if (glue::truthy(items)) body[key] = items;
    }
    if (!start_date.is_none()) body["start_date"] = glue::global("normalize_date")(start_date);
    if (!end_date.is_none()) body["end_date"] = glue::global("normalize_date")(end_date);
    return body;
}

// POSTs `body` to API_PREFIX + `suffix` through the service's client and the module's
// stream_decode (both read at call time); its answer unpacked as (frames, schema).
inline std::pair<py::object, py::object> stream_query(py::handle self, const char *suffix, py::handle body) {
    py::object result = glue::global("stream_decode")(self.attr("_http"), api_path(suffix), body);
    return glue::unpack2(result);
}

// The decoded frames as one DataFrame, renumbered from 0.
inline py::object concat_frames(py::handle frames) {
    return glue::global("pd").attr("concat")(frames, py::arg("ignore_index") = true);
}

// The whole query: the body of `args` and the two dates, streamed from API_PREFIX + `suffix`.
// The answer's frames as one DataFrame, or a null object when it held none; then `schema` is
// the stream's schema, or None when the stream never began.
inline py::object streamed_frame(py::handle self, const char *suffix, std::initializer_list<QueryArg> args,
                                 std::initializer_list<const char *> body_order, py::handle start_date,
                                 py::handle end_date, py::object &schema) {
    auto [frames, answer_schema] = stream_query(self, suffix, query_body(args, body_order, start_date, end_date));
    if (glue::truthy(frames)) return concat_frames(frames);
    schema = std::move(answer_schema);
    return py::object();
}

} // namespace kelvora::service
