#include "engine.hpp"

namespace kelvora::engine {

void register_result_table(py::module_ &) {}

} // namespace kelvora::engine
