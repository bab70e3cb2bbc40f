#include "report.hpp"

namespace kelvora::engine {

void register_report_metrics(pybind11::module_ &) {}

} // namespace kelvora::engine
