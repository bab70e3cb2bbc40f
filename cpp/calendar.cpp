#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_calendar, "kelvora._calendar", m) { (void)m; }
