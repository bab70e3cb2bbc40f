// kelvora._composite_bars: daily bars of market indices (streamed Arrow IPC).
#include "glue.hpp"
#include "module_init.hpp"
#include "service.hpp"
#include "streamed_query.hpp"

namespace py = pybind11;
namespace glue = kelvora::glue;
namespace svc = kelvora::service;

namespace {

py::object get_composite_bars(py::object self, py::object ukeys, py::object fields, py::object start_date,
                              py::object end_date) {
    py::object schema;
    py::object bars = svc::streamed_frame(self, "/composite-bars/stream", {{"ukeys", ukeys}, {"fields", fields}},
                                          {"ukeys", "fields"}, start_date, end_date, schema);
    if (bars) return bars;
    // No schema either: the client's stream scope swallowed an error before the stream
    // began. The columns are then unknown, so the caller gets a frame without any.
    if (schema.is_none()) return glue::global("pd").attr("DataFrame")();
    return schema.attr("empty_table")().attr("to_pandas")();
}

} // namespace

KELVORA_MODULE(_composite_bars, "kelvora._composite_bars", m) {
    svc::def_streamed_query_names(m);

    py::object cls = svc::make_class(m, "CompositeBarsService", "Daily bars of market indices.");
    glue::def_method(
        cls, "get_composite_bars", &get_composite_bars, py::arg("ukeys"), py::arg("fields") = py::none(), py::arg("start_date") = py::none(),
        py::arg("end_date") = py::none(),
        "Index bars over a date range as one DataFrame; the columns are those the server sends.");
}
