#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_stock, "kelvora._stock", m) { (void)m; }
