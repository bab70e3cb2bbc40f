// kelvora._stock: the platform's full instrument list.
#include "args.hpp"
#include "glue.hpp"
#include "module_init.hpp"
#include "service.hpp"

namespace py = pybind11;
using namespace py::literals;
namespace glue = kelvora::glue;
namespace svc = kelvora::service;

namespace {

// Refuses anything but a list, then builds one row per instrument dict, adds any missing column
// filled with pd.NA and returns exactly the INSTRUMENT_COLUMNS in their order.
py::object to_dataframe(py::handle items) {
    kelvora::args::require_list(items, "items");
    py::object pd = glue::global("pd");
    py::object columns = glue::global("INSTRUMENT_COLUMNS");
    // An empty list gives zero rows that still carry all three columns.
    if (PyList_GET_SIZE(items.ptr()) == 0) return pd.attr("DataFrame")("columns"_a = columns);
    py::object df = pd.attr("DataFrame")(items);
    for (py::handle col : columns) {
        if (!glue::contains(df.attr("columns"), col)) df[col] = pd.attr("NA");
    }
    // Selecting by the column list drops any extra keys and fixes the order, e.g. {"symbol": "A",
    // "x": 1} becomes ukey=NA, industry_name=NA, symbol="A".
    return df[columns];
}

py::object list_stocks(py::object self) {
    py::object data = self.attr("_http").attr("get")(svc::api_path("/stocks"));
    // Whatever list_or_items returns for the "stocks" key must be a list, or to_dataframe raises.
    return to_dataframe(svc::list_or_items(data, "stocks"));
}

} // namespace

KELVORA_MODULE(_stock, "kelvora._stock", m) {
    m.attr("pd") = py::module_::import("pandas");
    glue::from_import_into(m, "kelvora._http", {"API_PREFIX", "HttpClient"});

    m.attr("INSTRUMENT_COLUMNS") = svc::str_list({"ukey", "industry_name", "symbol"});

    m.def(
        "_to_dataframe", [](py::object items) { return to_dataframe(items); }, py::arg("items"),
        "A list of instrument dicts as a DataFrame with exactly the INSTRUMENT_COLUMNS.");

    py::object cls = svc::make_class(m, "StockService", "The platform's full instrument list.");
    glue::def_method(cls, "list_stocks", &list_stocks,
                    "Every instrument as a DataFrame with the columns ukey, industry_name, symbol.");
}
