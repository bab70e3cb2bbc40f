#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_quota, "kelvora._quota", m) { (void)m; }
