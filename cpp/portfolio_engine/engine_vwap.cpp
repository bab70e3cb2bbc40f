#include "engine.hpp"

namespace kelvora::engine {

void register_vwap(py::module_ &) {}

} // namespace kelvora::engine
