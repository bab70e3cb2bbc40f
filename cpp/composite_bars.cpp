// kelvora._composite_bars: daily bars of market indices (streamed Arrow IPC).
#include "glue.hpp"
#include "module_init.hpp"
#include "service.hpp"
#include "str_list.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;
namespace svc = kelvora::service;

namespace {

// A key goes into the body only when its list has items or its date is given, so that
// the server applies its own default for what is left out.
py::dict bars_body(py::handle ukeys, py::handle fields, py::handle start_date, py::handle end_date) {
    py::object ids_list = svc::to_str_list(ukeys);
    py::object fields_list = svc::to_str_list(fields);
    py::dict body;
    if (glue::truthy(ids_list)) body["ukeys"] = ids_list;
    if (glue::truthy(fields_list)) body["fields"] = fields_list;
    if (!start_date.is_none()) body["start_date"] = glue::global("normalize_date")(start_date);
    if (!end_date.is_none()) body["end_date"] = glue::global("normalize_date")(end_date);
    return body;
}

py::object get_composite_bars(py::object self, py::object ukeys, py::object fields, py::object start_date,
                              py::object end_date) {
    py::dict body = bars_body(ukeys, fields, start_date, end_date);
    py::object result =
        glue::global("stream_decode")(self.attr("_http"), svc::api_path("/composite-bars/stream"), body);
    auto [frames, schema] = glue::unpack2(result);
    if (glue::truthy(frames)) return glue::global("pd").attr("concat")(frames, "ignore_index"_a = true);
    // No schema either: the client's stream scope swallowed an error before the stream
    // began. The columns are then unknown, so the caller gets a frame without any.
    if (schema.is_none()) return glue::global("pd").attr("DataFrame")();
    return schema.attr("empty_table")().attr("to_pandas")();
}

} // namespace

KELVORA_MODULE(_composite_bars, "kelvora._composite_bars", m) {
    m.attr("Any") = glue::from_import("typing", "Any");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("stream_decode") = glue::from_import("kelvora._download", "stream_decode");
    m.attr("API_PREFIX") = glue::from_import("kelvora._http", "API_PREFIX");
    m.attr("HttpClient") = glue::from_import("kelvora._http", "HttpClient");
    m.attr("DateLike") = glue::from_import("kelvora.dates", "DateLike");
    m.attr("normalize_date") = glue::from_import("kelvora.dates", "normalize_date");

    svc::def_to_str_list(m);

    py::object cls = svc::make_class(m, "CompositeBarsService", "Daily bars of market indices.");
    svc::def_http_init(cls);
    svc::def_method(
        cls, "get_composite_bars", &get_composite_bars, py::arg("ukeys"), py::arg("fields") = py::none(), py::arg("start_date") = py::none(),
        py::arg("end_date") = py::none(),
        "Index bars over a date range as one DataFrame; the columns are those the server sends.");
}
