// kelvora._calendar: trading dates of the A-share market.
#include "args.hpp"
#include "module_init.hpp"
#include "service.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace svc = kelvora::service;

namespace {

py::object to_date(py::handle ns, py::handle s) {
    kelvora::args::require_str(s, "s");
    return svc::global(ns, "date").attr("fromisoformat")(s);
}

py::object normalize(py::handle ns, py::handle value) { return svc::global(ns, "normalize_date")(value); }

py::list get_trading_dates(py::handle ns, py::object self, py::object start_date, py::object end_date) {
    py::dict params;
    params["start_date"] = normalize(ns, start_date);
    params["end_date"] = normalize(ns, end_date);
    py::object answer =
        self.attr("_http").attr("get")(svc::api_path(ns, "/calendar/trading-dates"), "params"_a = params);
    py::object items = PyList_Check(answer.ptr()) ? answer : answer.attr("get")("items", py::list());
    py::list out;
    for (py::handle item : items) out.append(to_date(ns, item));
    return out;
}

// The n-th trading date before or after a date; `n` is sent as given, 0 and negatives too.
py::object shifted_trading_date(py::handle ns, py::object self, py::object current_date, py::object n,
                                const char *suffix) {
    py::int_ steps = kelvora::args::to_int(n, "n");
    py::dict params;
    params["date"] = normalize(ns, current_date);
    params["n"] = py::str(steps);
    py::object answer = self.attr("_http").attr("get")(svc::api_path(ns, suffix), "params"_a = params);
    if (PyDict_Check(answer.ptr())) return to_date(ns, answer["date"]);
    return to_date(ns, answer);
}

bool is_trading_date(py::handle ns, py::object self, py::object current_date) {
    py::dict params;
    params["date"] = normalize(ns, current_date);
    py::object answer =
        self.attr("_http").attr("get")(svc::api_path(ns, "/calendar/is-trading-date"), "params"_a = params);
    if (PyDict_Check(answer.ptr())) return svc::truthy(answer.attr("get")("is_trading", false));
    return svc::truthy(answer);
}

} // namespace

KELVORA_MODULE(_calendar, "kelvora._calendar", m) {
    m.attr("date") = svc::from_import("datetime", "date");
    m.attr("API_PREFIX") = svc::from_import("kelvora._http", "API_PREFIX");
    m.attr("HttpClient") = svc::from_import("kelvora._http", "HttpClient");
    m.attr("DateLike") = svc::from_import("kelvora.dates", "DateLike");
    m.attr("normalize_date") = svc::from_import("kelvora.dates", "normalize_date");

    py::handle ns = svc::module_dict(m);
    m.def(
        "_to_date", [ns](py::object s) { return to_date(ns, s); }, py::arg("s"),
        "ISO date text to a datetime.date.");

    py::object cls = svc::make_class(m, "CalendarService", "Trading calendar of the A-share market.");
    svc::def_http_init(cls);
    svc::def_method(
        cls, "get_trading_dates",
        [ns](py::object self, py::object start_date, py::object end_date) {
            return get_trading_dates(ns, self, start_date, end_date);
        },
        py::arg("start_date"), py::arg("end_date"),
        "Trading dates from start_date to end_date, both included, in the server's order.");
    svc::def_method(
        cls, "get_previous_trading_date",
        [ns](py::object self, py::object current_date, py::object n) {
            return shifted_trading_date(ns, self, current_date, n, "/calendar/previous");
        },
        py::arg("current_date"), py::arg("n") = 1, "The n-th trading date before current_date.");
    svc::def_method(
        cls, "get_next_trading_date",
        [ns](py::object self, py::object current_date, py::object n) {
            return shifted_trading_date(ns, self, current_date, n, "/calendar/next");
        },
        py::arg("current_date"), py::arg("n") = 1, "The n-th trading date after current_date.");
    svc::def_method(
        cls, "is_trading_date",
        [ns](py::object self, py::object current_date) { return is_trading_date(ns, self, current_date); },
        py::arg("current_date"), "Whether current_date is a trading date.");
}
