#include "report.hpp"

namespace kelvora::engine {

void register_weekly_chart(pybind11::module_ &) {}

} // namespace kelvora::engine
