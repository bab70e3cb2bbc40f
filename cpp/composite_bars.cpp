#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_composite_bars, "kelvora._composite_bars", m) { (void)m; }
