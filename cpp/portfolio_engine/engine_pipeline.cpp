#include "engine.hpp"

namespace kelvora::engine {

void register_smoothing(py::module_ &) {}
void register_pipeline(py::module_ &) {}

} // namespace kelvora::engine
