#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(formula_guard, "kelvora.daily_factor_engine.formula_guard", m) { (void)m; }
