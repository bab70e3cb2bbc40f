// kelvora._factor: factor values (streamed Arrow IPC) and the factor catalogue.
#include "module_init.hpp"
#include "service.hpp"
#include "str_list.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace svc = kelvora::service;

namespace {

// A key goes into the body only when its list has items or its date is given, so that
// the server applies its own default for what is left out.
py::dict factor_body(py::handle ns, py::handle ukeys, py::handle factor, py::handle start_date,
                     py::handle end_date) {
    py::object ids_list = svc::to_str_list(ukeys);
    py::object factor_list = svc::to_str_list(factor);
    py::dict body;
    if (svc::truthy(factor_list)) body["factor"] = factor_list;
    if (svc::truthy(ids_list)) body["ukeys"] = ids_list;
    if (!start_date.is_none()) body["start_date"] = svc::global(ns, "normalize_date")(start_date);
    if (!end_date.is_none()) body["end_date"] = svc::global(ns, "normalize_date")(end_date);
    return body;
}

py::object get_factors(py::handle ns, py::object self, py::object ukeys, py::object factor,
                       py::object start_date, py::object end_date) {
    py::dict body = factor_body(ns, ukeys, factor, start_date, end_date);
    py::object result = svc::global(ns, "stream_decode")(self.attr("_http"),
                                                         svc::api_path(ns, "/factors/stream"), body);
    auto [frames, schema] = svc::unpack2(result);
    (void)schema;
    py::object pd = svc::global(ns, "pd");
    if (svc::truthy(frames)) return pd.attr("concat")(frames, "ignore_index"_a = true);
    return pd.attr("DataFrame")("columns"_a = svc::str_list({"date", "ukey", "value", "factor"}));
}

py::list list_factors(py::handle ns, py::object self) {
    py::object data = self.attr("_http").attr("get")(svc::api_path(ns, "/factors"));
    py::object raw;
    if (PyList_Check(data.ptr())) {
        raw = data;
    } else {
        py::object getter = data.attr("get");
        py::object factors = getter("factors", py::list());
        raw = getter("items", factors);
    }
    py::object fields = svc::global(ns, "_PUBLIC_FACTOR_META_FIELDS");
    py::list out;
    for (py::handle item : raw) {
        py::dict entry;
        for (py::handle k : fields) {
            if (svc::contains(item, k)) entry[k] = item[k];
        }
        out.append(entry);
    }
    return out;
}

} // namespace

KELVORA_MODULE(_factor, "kelvora._factor", m) {
    m.attr("Any") = svc::from_import("typing", "Any");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("stream_decode") = svc::from_import("kelvora._download", "stream_decode");
    m.attr("API_PREFIX") = svc::from_import("kelvora._http", "API_PREFIX");
    m.attr("HttpClient") = svc::from_import("kelvora._http", "HttpClient");
    m.attr("DateLike") = svc::from_import("kelvora.dates", "DateLike");
    m.attr("normalize_date") = svc::from_import("kelvora.dates", "normalize_date");
    m.attr("__all__") = svc::str_list({"FactorService"});

    m.attr("_PUBLIC_FACTOR_META_FIELDS") = py::make_tuple("factorname", "startDate", "endDate");
    svc::def_to_str_list(m);

    py::handle ns = svc::module_dict(m);
    py::object cls = svc::make_class(m, "FactorService",
                                     "Factor values of instruments and the catalogue of factors.");
    svc::def_http_init(cls);
    svc::def_method(
        cls, "get_factors",
        [ns](py::object self, py::object ukeys, py::object factor, py::object start_date,
             py::object end_date) { return get_factors(ns, self, ukeys, factor, start_date, end_date); },
        py::arg("ukeys") = py::none(), py::arg("factor") = py::none(), py::arg("start_date") = py::none(),
        py::arg("end_date") = py::none(),
        "Factor values over a date range as one DataFrame with the columns date, ukey, value, factor.");
    svc::def_method(
        cls, "list_factors", [ns](py::object self) { return list_factors(ns, self); },
        "The factor catalogue: one dict per factor with factorname, startDate, endDate as sent.");
}
