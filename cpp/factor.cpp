// kelvora._factor: factor values (streamed Arrow IPC) and the factor catalogue.
#include "glue.hpp"
#include "module_init.hpp"
#include "service.hpp"
#include "streamed_query.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;
namespace svc = kelvora::service;

namespace {

// Fetches factor values from the "/factors/stream" endpoint through svc::streamed_frame, passing
// ukeys and factor as query parameters alongside the date range.
py::object get_factors(py::object self, py::object ukeys, py::object factor, py::object start_date,
                       py::object end_date) {
    py::object schema; // the columns are fixed, whatever the stream said
    py::object values = svc::streamed_frame(self, "/factors/stream", {{"ukeys", ukeys}, {"factor", factor}},
                                            {"factor", "ukeys"}, start_date, end_date, schema);
    // When streamed_frame hands back no object, an empty frame with the four fixed columns is
    // returned instead.
    if (values) return values;
    return glue::global("pd").attr("DataFrame")("columns"_a = svc::str_list({"date", "ukey", "value", "factor"}));
}

// Fetches the factor catalogue and keeps, for each entry, only the keys named in
// _PUBLIC_FACTOR_META_FIELDS.
py::list list_factors(py::object self) {
    py::object data = self.attr("_http").attr("get")(svc::api_path("/factors"));
    py::object raw = svc::list_or_items(data, "factors");
    // The field tuple is looked up in the module namespace at each call, so replacing the module
    // attribute changes which keys are copied.
    py::object fields = glue::global("_PUBLIC_FACTOR_META_FIELDS");
    py::list out;
    for (py::handle item : raw) {
        py::dict entry;
        for (py::handle k : fields) {
            // A missing key is left out rather than set to None, and an entry with none of the
            // keys still appears as an empty dict.
            if (glue::contains(item, k)) entry[k] = item[k];
        }
        out.append(entry);
    }
    return out;
}

} // namespace

KELVORA_MODULE(_factor, "kelvora._factor", m) {
    svc::def_streamed_query_names(m);
    m.attr("__all__") = svc::str_list({"FactorService"});
    // This tuple is what list_factors reads on every call.
    m.attr("_PUBLIC_FACTOR_META_FIELDS") = py::make_tuple("factorname", "startDate", "endDate");

    py::object cls = svc::make_class(m, "FactorService",
                                     "Factor values of instruments and the catalogue of factors.");
    glue::def_method(
        cls, "get_factors", &get_factors, py::arg("ukeys") = py::none(), py::arg("factor") = py::none(), py::arg("start_date") = py::none(),
        py::arg("end_date") = py::none(),
        "Factor values over a date range as one DataFrame with the columns date, ukey, value, factor.");
    glue::def_method(
        cls, "list_factors", &list_factors,
        "The factor catalogue: one dict per factor with factorname, startDate, endDate as sent.");
}
