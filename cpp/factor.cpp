// kelvora._factor: factor values (streamed Arrow IPC) and the factor catalogue.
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
py::dict factor_body(py::handle ukeys, py::handle factor, py::handle start_date, py::handle end_date) {
    py::object ids_list = svc::to_str_list(ukeys);
    py::object factor_list = svc::to_str_list(factor);
    py::dict body;
    if (glue::truthy(factor_list)) body["factor"] = factor_list;
    if (glue::truthy(ids_list)) body["ukeys"] = ids_list;
    if (!start_date.is_none()) body["start_date"] = glue::global("normalize_date")(start_date);
    if (!end_date.is_none()) body["end_date"] = glue::global("normalize_date")(end_date);
    return body;
}

py::object get_factors(py::object self, py::object ukeys, py::object factor, py::object start_date,
                       py::object end_date) {
    py::dict body = factor_body(ukeys, factor, start_date, end_date);
    py::object result = glue::global("stream_decode")(self.attr("_http"), svc::api_path("/factors/stream"), body);
    auto [frames, schema] = glue::unpack2(result);
    (void)schema;
    py::object pd = glue::global("pd");
    if (glue::truthy(frames)) return pd.attr("concat")(frames, "ignore_index"_a = true);
    return pd.attr("DataFrame")("columns"_a = svc::str_list({"date", "ukey", "value", "factor"}));
}

py::list list_factors(py::object self) {
    py::object data = self.attr("_http").attr("get")(svc::api_path("/factors"));
    py::object raw;
    if (PyList_Check(data.ptr())) {
        raw = data;
    } else {
        py::object getter = data.attr("get");
        py::object factors = getter("factors", py::list());
        raw = getter("items", factors);
    }
    py::object fields = glue::global("_PUBLIC_FACTOR_META_FIELDS");
    py::list out;
    for (py::handle item : raw) {
        py::dict entry;
        for (py::handle k : fields) {
            if (glue::contains(item, k)) entry[k] = item[k];
        }
        out.append(entry);
    }
    return out;
}

} // namespace

KELVORA_MODULE(_factor, "kelvora._factor", m) {
    m.attr("Any") = glue::from_import("typing", "Any");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("stream_decode") = glue::from_import("kelvora._download", "stream_decode");
    m.attr("API_PREFIX") = glue::from_import("kelvora._http", "API_PREFIX");
    m.attr("HttpClient") = glue::from_import("kelvora._http", "HttpClient");
    m.attr("DateLike") = glue::from_import("kelvora.dates", "DateLike");
    m.attr("normalize_date") = glue::from_import("kelvora.dates", "normalize_date");
    m.attr("__all__") = svc::str_list({"FactorService"});

    m.attr("_PUBLIC_FACTOR_META_FIELDS") = py::make_tuple("factorname", "startDate", "endDate");
    svc::def_to_str_list(m);

    py::object cls = svc::make_class(m, "FactorService",
                                     "Factor values of instruments and the catalogue of factors.");
    svc::def_http_init(cls);
    svc::def_method(
        cls, "get_factors", &get_factors, py::arg("ukeys") = py::none(), py::arg("factor") = py::none(), py::arg("start_date") = py::none(),
        py::arg("end_date") = py::none(),
        "Factor values over a date range as one DataFrame with the columns date, ukey, value, factor.");
    svc::def_method(
        cls, "list_factors", &list_factors,
        "The factor catalogue: one dict per factor with factorname, startDate, endDate as sent.");
}
