// kelvora._calendar: trading dates of the A-share market.
#include "args.hpp"
#include "glue.hpp"
#include "module_init.hpp"
#include "service.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;
namespace svc = kelvora::service;

namespace {

py::object to_date(py::handle s) {
    kelvora::args::require_str(s, "s");
    return glue::global("date").attr("fromisoformat")(s);
}

// The module global is looked up at each call, so a caller who replaces
// kelvora._calendar.normalize_date changes every query below.
py::object normalize(py::handle value) { return glue::global("normalize_date")(value); }

// Each item that svc::list_or_items yields from the answer goes through to_date, so a non-text
// item fails with TypeError instead of being passed on.
py::list get_trading_dates(py::object self, py::object start_date, py::object end_date) {
    py::dict params;
    params["start_date"] = normalize(start_date);
    params["end_date"] = normalize(end_date);
    py::object answer =
        self.attr("_http").attr("get")(svc::api_path("/calendar/trading-dates"), "params"_a = params);
    py::list out;
    for (py::handle item : svc::list_or_items(answer)) out.append(to_date(item));
    return out;
}

// The n-th trading date before or after a date; `n` is sent as given, 0 and negatives too.
py::object shifted_trading_date(py::handle self, py::handle current_date, py::handle n, const char *suffix) {
    // to_int refuses text and bytes, but 2.9 becomes 2 and True becomes 1; the query then carries
    // the decimal text of that whole number.
    py::int_ steps = kelvora::args::to_int(n, "n");
    py::dict params;
    params["date"] = normalize(current_date);
    params["n"] = py::str(steps);
    py::object answer = self.attr("_http").attr("get")(svc::api_path(suffix), "params"_a = params);
    // A dict answer must carry a "date" key, or indexing it raises KeyError; any other answer is
    // taken as the date text itself.
    if (PyDict_Check(answer.ptr())) return to_date(answer["date"]);
    return to_date(answer);
}

bool is_trading_date(py::object self, py::object current_date) {
    py::dict params;
    params["date"] = normalize(current_date);
    py::object answer =
        self.attr("_http").attr("get")(svc::api_path("/calendar/is-trading-date"), "params"_a = params);
    // A dict answer without "is_trading" counts as False; any other answer stands by its own truth
    // value.
    if (PyDict_Check(answer.ptr())) return glue::truthy(answer.attr("get")("is_trading", false));
    return glue::truthy(answer);
}

} // namespace

// The imports come before the definitions, so the names that glue::global reads at call time are
// bound before any method can run.
KELVORA_MODULE(_calendar, "kelvora._calendar", m) {
    glue::from_import_into(m, "datetime", {"date"});
    glue::from_import_into(m, "kelvora._http", {"API_PREFIX", "HttpClient"});
    glue::from_import_into(m, "kelvora.dates", {"DateLike", "normalize_date"});

    m.def(
        "_to_date", [](py::object s) { return to_date(s); }, py::arg("s"), "ISO date text to a datetime.date.");

    py::object cls = svc::make_class(m, "CalendarService", "Trading calendar of the A-share market.");
    glue::def_method(cls, "get_trading_dates", &get_trading_dates, py::arg("start_date"), py::arg("end_date"),
                    "Trading dates from start_date to end_date, both included, in the server's order.");
    // Both shift methods share one body and differ only in the endpoint suffix.
    glue::def_method(
        cls, "get_previous_trading_date",
        [](py::object self, py::object current_date, py::object n) {
            return shifted_trading_date(self, current_date, n, "/calendar/previous");
        },
        py::arg("current_date"), py::arg("n") = 1, "The n-th trading date before current_date.");
    glue::def_method(
        cls, "get_next_trading_date",
        [](py::object self, py::object current_date, py::object n) {
            return shifted_trading_date(self, current_date, n, "/calendar/next");
        },
        py::arg("current_date"), py::arg("n") = 1, "The n-th trading date after current_date.");
    glue::def_method(cls, "is_trading_date", &is_trading_date, py::arg("current_date"),
                    "Whether current_date is a trading date.");
}
