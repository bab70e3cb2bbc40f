// kelvora._quota: the current user's data traffic quota.
#include "glue.hpp"
#include "module_init.hpp"
#include "service.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;
namespace svc = kelvora::service;

namespace {

// Only the known fields, each coerced to its declared type (int() parses text as decimal too), in the record's own order.
// Keys the server did not send stay absent rather than defaulting to zero.
py::dict get_quota(py::object self) {
    py::object data = self.attr("_http").attr("get")(svc::api_path("/quota"));
    py::dict result;
    if (!PyDict_Check(data.ptr())) return result;
    for (py::handle key : glue::global("_PUBLIC_INT_FIELDS")) {
        if (glue::contains(data, key)) result[key] = glue::host_int(data[key]);
    }
    if (glue::contains(data, py::str("remaining_days"))) {
        py::object days = data["remaining_days"];
        result["remaining_days"] = days.is_none() ? py::object(py::none()) : glue::host_int(days);
    }
    if (glue::contains(data, py::str("license_type"))) result["license_type"] = py::str(data["license_type"]);
    return result;
}

} // namespace

KELVORA_MODULE(_quota, "kelvora._quota", m) {
    py::object typed_dict = glue::from_import("typing", "TypedDict");
    m.attr("TypedDict") = typed_dict;
    glue::from_import_into(m, "kelvora._http", {"API_PREFIX", "HttpClient"});

    m.attr("_PUBLIC_INT_FIELDS") =
        py::make_tuple("daily_quota_bytes", "daily_used_bytes", "extra_quota_bytes", "available_bytes");

    py::object int_type = glue::type_object(PyLong_Type);
    py::object str_type = glue::type_object(PyUnicode_Type);
    py::object optional_int = glue::from_import("typing", "Optional")[int_type];
    py::dict fields;
    fields["daily_quota_bytes"] = int_type;
    fields["daily_used_bytes"] = int_type;
    fields["extra_quota_bytes"] = int_type;
    fields["available_bytes"] = int_type;
    fields["remaining_days"] = optional_int;
    fields["license_type"] = str_type;
    py::object quota = typed_dict("Quota", fields, "total"_a = false);
    // Made from C++, the record has no calling frame to take its module from.
    quota.attr("__module__") = m.attr("__name__");
    quota.attr("__doc__") = "The user's traffic quota; every key is optional.";
    m.attr("Quota") = quota;

    py::object cls = svc::make_class(m, "QuotaService", "The current user's data traffic quota.");
    glue::def_method(cls, "get_quota", &get_quota,
                    "The quota as a Quota record holding only the fields the server sent.");
}
